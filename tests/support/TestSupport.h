// Shared helpers of the test suites.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with the object.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return (FPath / aName).string(); }

private:
  std::filesystem::path FPath;
};

// Whole content of a file; "" when it cannot be read.
std::string ReadFileText(const std::string& aPath);
void WriteFileText(const std::string& aPath, const std::string& aText);
// Path of a file under tests/data.
std::string TestDataFile(const std::string& aName);

// Runs a built demo program in aWorkDir; returns its exit status and fills the two outputs.
int RunDemo(const std::string& aProgram, const std::string& aWorkDir, std::string& aStdout, std::string& aStderr);

// How many of the objects loaded into this process have aPart in their file name.
int CountLoadedLibraries(const std::string& aPart);
// What ldd says of this program's file (the libraries it links).
std::string LddOfThisProgram();

// Rows of a query on a SQLite connection of its own, columns joined by "|", NULL as "NULL".
std::vector<std::string> QueryRows(const std::string& aDbFile, const std::string& aSQL);
