// Database client libraries opened at run time, so that nothing links them at build time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "DB.h"

// One opened client library. Engine classes derive from it and fill their function tables
// with Need in their constructors.
class TClientLibrary {
public:
  TClientLibrary(const TClientLibrary&) = delete;
  TClientLibrary& operator=(const TClientLibrary&) = delete;

  const std::string& LoadedName() const { return FLoadedName; }

protected:
  // Opens the first of aNames that loads. When none does, raises EDatabaseError naming them:
  // "Cannot load the <aWhat> "<first>" (also tried "<second>", ...): <reason>".
  TClientLibrary(std::string aWhat, const std::vector<std::string>& aNames);
  ~TClientLibrary();

  // The function of that name; raises EDatabaseError "The <aWhat> "<name>" lacks <function>
  // (<aNeeded>)" when the library has none.
  void* Need(const char* aFunction, const char* aNeeded) const;

private:
  std::string FWhat;
  void* FHandle = nullptr;
  std::string FLoadedName;
};

// The process-wide copy of a library that connections use: made on the first Get (a failed
// load is tried again by the next call), kept until the process ends (connections and the
// library's own threads may outlive static objects).
template <class TLibrary>
class TSharedLibrary {
public:
  template <class TMake>
  TLibrary& Get(TMake&& aMake) {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FLibrary) FLibrary = aMake();
    return *FLibrary;
  }
  bool Loaded() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLibrary != nullptr;
  }

private:
  std::mutex FLock;
  TLibrary* FLibrary = nullptr;  // never freed
};
