// A database client library loaded at run time by name; nothing links it at build time.
#pragma once

#include <string>
#include <vector>

class TClientLibrary {
public:
  // Tries aNames in order. aWhat names the library in messages ("SQLite library"); when none
  // loads, raises EDatabaseError "Cannot load the <what> "<first>" (also tried "<second>", ...):
  // <reason>".
  TClientLibrary(const std::vector<std::string>& aNames, const std::string& aWhat);
  ~TClientLibrary();
  TClientLibrary(const TClientLibrary&) = delete;
  TClientLibrary& operator=(const TClientLibrary&) = delete;

  const std::string& LoadedName() const { return FLoadedName; }

  // The address of a function of the library; raises EDatabaseError "The <what> "<name>" lacks
  // <symbol> (<aNeeded>)" when it has none.
  void* Need(const char* aSymbol, const char* aNeeded) const;

  // Sets aFunction to the library's function of that name (as Need).
  template <class F>
  void Load(F& aFunction, const char* aSymbol, const char* aNeeded) const {
    aFunction = reinterpret_cast<F>(Need(aSymbol, aNeeded));
  }

private:
  void* FHandle = nullptr;
  std::string FLoadedName;
  std::string FWhat;
};
