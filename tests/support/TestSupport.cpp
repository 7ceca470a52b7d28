/*
 * Helpers for scratch files, demo programs, query results as text and the libraries of the running
 * process. The SQL helpers differ in whose transaction they use: QueryRows brings its own and
 * detaches it afterwards, while ExecCommit commits the one already attached to the connection and
 * ScalarText commits nothing.
 */
#include "TestSupport.h"

#include "SQLite3Conn.h"

#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

TTempDir::TTempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("dorv-test-" + std::to_string(rd()));
    // False means the directory already exists, so another number is tried; other errors throw.
    if (std::filesystem::create_directory(p)) {
      FPath = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TTempDir::~TTempDir() {
  // With an error code, remove_all reports failures without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(FPath, ec);
}

std::string ReadFileText(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFileText(const std::string& aPath, const std::string& aText) {
  std::ofstream f(aPath, std::ios::binary | std::ios::trunc);
  f << aText;
}

std::string TestDataFile(const std::string& aName) { return std::string(DORV_TEST_DATA_DIR) + "/" + aName; }

#include <sys/wait.h>
#include <cstdlib>

int RunDemo(const std::string& aProgram, const std::string& aWorkDir, std::string& aStdout, std::string& aStderr) {
  const std::string out = aWorkDir + "/.stdout", err = aWorkDir + "/.stderr";
  // The quotes allow spaces in paths, but not a single quote. aWorkDir must be absolute, as the
  // redirections are resolved after the cd. Input from /dev/null keeps a demo from waiting for the
  // terminal.
  const std::string cmd = "cd '" + aWorkDir + "' && '" + std::string(DORV_DEMO_DIR) + "/" + aProgram + "' >'" + out +
                          "' 2>'" + err + "' </dev/null";
  int status = std::system(cmd.c_str());
  aStdout = ReadFileText(out);
  aStderr = ReadFileText(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A row of 1, NULL and x becomes "1|NULL|x". Separators inside values are not escaped, and the
// query is left at its end.
std::vector<std::string> ReadRows(TSQLQuery& aQuery) {
  std::vector<std::string> rows;
  for (; !aQuery.Eof(); aQuery.Next()) {
    std::string row;
    for (int i = 0; i < aQuery.FieldCount(); ++i) {
      if (i) row += "|";
      TField* f = aQuery.Fields()->Items(i);
      row += f->IsNull() ? std::string("NULL") : f->AsString();
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<std::string> QueryRows(const std::string& aDbFile, const std::string& aSQL) {
  TSQLite3Connection c;
  c.SetDatabaseName(aDbFile);
  return QueryRows(c, aSQL);
}

std::vector<std::string> QueryRows(TSQLConnection& aConnection, const std::string& aSQL) {
  TSQLTransaction t;
  // The transaction is local, so it has to be detached again before it goes out of scope. The
  // connection ends up with none, whatever it had before.
  aConnection.SetTransaction(&t);
  TSQLQuery q;
  q.SetDataBase(&aConnection);
  q.SetTransaction(&t);
  q.SetSQL(aSQL);
  q.Open();
  std::vector<std::string> rows = ReadRows(q);
  q.Close();
  t.Commit();
  aConnection.SetTransaction(nullptr);
  return rows;
}

void ExecCommit(TSQLConnection& aConnection, const std::string& aSQL) {
  TSQLQuery q;
  q.SetDataBase(&aConnection);
  // A transaction must already be attached, since it is dereferenced below; the commit also covers
  // earlier pending work in it.
  q.SetTransaction(aConnection.Transaction());
  q.SetSQL(aSQL);
  q.ExecSQL();
  aConnection.Transaction()->Commit();
}

std::string ScalarText(TSQLConnection& aConnection, const std::string& aSQL) {
  TSQLQuery q;
  q.SetDataBase(&aConnection);
  q.SetSQL(aSQL);
  q.Open();
  // Eof is tested first, because without a row there is no value to look at.
  std::string r = q.Eof() ? "<none>" : q.Fields()->Items(0)->IsNull() ? "<null>" : q.Fields()->Items(0)->AsString();
  q.Close();
  return r;
}

#include <link.h>
#include <cstdio>
#include <unistd.h>

std::string LddOfThisProgram() {
  // The shell that popen starts has its own /proc/self: name this program's file instead.
  char self[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  FILE* p = popen(("ldd '" + std::string(self) + "' 2>&1").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

int CountLoadedLibraries(const std::string& aNamePart) {
  struct TSearch {
    const std::string& Part;
    int Count;
  } search{aNamePart, 0};
  // The callback cannot capture, so the search travels through the data pointer; returning 0
  // continues the walk. The name compared is the full path, so a matching directory counts too.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<TSearch*>(data);
        if (info->dlpi_name && std::string(info->dlpi_name).find(s->Part) != std::string::npos) ++s->Count;
        return 0;
      },
      &search);
  return search.Count;
}
