// Shared helpers of the test suites.
#pragma once

#include <signal.h>
#include <sys/resource.h>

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

// Limits the size of files this process may write, for the life of the object.
class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t aBytes) {
    getrlimit(RLIMIT_FSIZE, &FOld);
    FOldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit r = FOld;
    r.rlim_cur = aBytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FOld);
    signal(SIGXFSZ, FOldHandler);
  }

private:
  rlimit FOld{};
  sighandler_t FOldHandler;
};

// Whole content of a file; "" when it cannot be read.
std::string ReadFileText(const std::string& aPath);
void WriteFileText(const std::string& aPath, const std::string& aText);
// Path of a file under tests/data.
std::string TestDataFile(const std::string& aName);

// Runs a built demo program in aWorkDir; returns its exit status and fills the two outputs.
int RunDemo(const std::string& aProgram, const std::string& aWorkDir, std::string& aStdout, std::string& aStderr);

class TSQLConnection;

// Runs one statement in aConnection's transaction and commits it.
void ExecCommit(TSQLConnection& aConnection, const std::string& aSQL);
// First column of the first row of a query in aConnection's current transaction, as text
// ("<null>" for NULL, "<none>" without a row).
std::string ScalarText(TSQLConnection& aConnection, const std::string& aSQL);

class TSQLQuery;
// The rows of an open query from the current one on, columns joined by "|", NULL as "NULL".
std::vector<std::string> ReadRows(TSQLQuery& aQuery);

// Rows of a query on a SQLite connection of its own, columns joined by "|", NULL as "NULL".
std::vector<std::string> QueryRows(const std::string& aDbFile, const std::string& aSQL);
// The same on aConnection (closed or open, with no transaction of its own), in a transaction of
// the call's own.
std::vector<std::string> QueryRows(TSQLConnection& aConnection, const std::string& aSQL);

// What ldd reports for the running program (its linked libraries).
std::string LddOfThisProgram();
// How many shared objects loaded into this process have aNamePart in their file name.
int CountLoadedLibraries(const std::string& aNamePart);
