// Shared pieces of the demo program suites: running a built program in a fresh directory with
// chosen redirections, masking the sender addresses of its log lines, left-over database files,
// and a fixture that runs a program's scenario in-process on a SQLite file of its own.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.Manager.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Sql.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace demotest {

// ---------------------------------------------------------------------------------------------
// Running a program.

// Runs the program in aWorkDir with the shell redirections aRedirect (stdin is /dev/null);
// answers the exit status, -1 when it did not exit normally.
inline int RunDemoRedirected(const std::string& aProgram, const std::string& aWorkDir, const std::string& aRedirect) {
  const std::string cmd = "cd '" + aWorkDir + "' && '" + std::string(DORV_DEMO_DIR) + "/" + aProgram + "' " +
                          aRedirect + " </dev/null";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output and standard error in one text, in the order they were written.
inline int RunDemoMerged(const std::string& aProgram, const std::string& aWorkDir, std::string& aOutput) {
  const std::string file = aWorkDir + "/.merged";
  const int status = RunDemoRedirected(aProgram, aWorkDir, ">'" + file + "' 2>&1");
  aOutput = ReadFileText(file);
  std::filesystem::remove(file);
  return status;
}

// Standard output only; standard error is /dev/full, so that every write there fails.
inline int RunDemoFailingStderr(const std::string& aProgram, const std::string& aWorkDir, std::string& aStdout) {
  const std::string file = aWorkDir + "/.stdout";
  const int status = RunDemoRedirected(aProgram, aWorkDir, ">'" + file + "' 2>/dev/full");
  aStdout = ReadFileText(file);
  std::filesystem::remove(file);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Reading what it printed and left.

inline std::string Joined(const std::vector<std::string>& aLines) {
  std::string text;
  for (const std::string& l : aLines) text += l + "\n";
  return text;
}

// Replaces the address in every "TDvSQLBuilder(<16 hex digits>)" by "@" and collects the
// addresses seen.
inline std::string MaskBuilderAddress(const std::string& aText, std::set<std::string>& aAddresses) {
  static const std::regex kSender("TDvSQLBuilder\\(([0-9A-F]{16})\\)");
  std::string out;
  auto last = aText.cbegin();
  for (std::sregex_iterator it(aText.begin(), aText.end(), kSender), end; it != end; ++it) {
    aAddresses.insert((*it)[1].str());
    out.append(last, (*it)[0].first);
    out += "TDvSQLBuilder(@)";
    last = (*it)[0].second;
  }
  out.append(last, aText.cend());
  return out;
}

// The text with the sender addresses masked as MaskBuilderAddress does, and the addresses seen.
struct TMasked {
  std::string Text;
  std::set<std::string> Addresses;
};

inline TMasked MaskSenders(const std::string& aText) {
  TMasked r;
  r.Text = MaskBuilderAddress(aText, r.Addresses);
  return r;
}

// The log line of a statement, with the address masked.
inline std::string Sql(const std::string& aStatement) { return "[SQL] (TDvSQLBuilder(@)) " + aStatement; }

// Names of the entries of a directory, sorted.
inline std::set<std::string> DirEntries(const std::filesystem::path& aDir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(aDir)) names.insert(e.path().filename().string());
  return names;
}


// ---------------------------------------------------------------------------------------------
// Left-over files and failures.

// Left-over files that a program must replace by a fresh database: bytes that are no database,
// and a database that already holds the table with a row of the key the program inserts.
struct TLeftOver {
  const char* Title;
  std::string CreateTable;  // empty: a file that is no database
  std::string InsertRow;
};

inline void WriteLeftOver(const TLeftOver& aLeftOver, const std::string& aFile) {
  if (aLeftOver.CreateTable.empty()) {
    WriteFileText(aFile, std::string(4096, 'x'));
    return;
  }
  TSQLite3Connection c;
  c.SetDatabaseName(aFile);
  c.Open();
  c.ExecuteDirect(aLeftOver.CreateTable);
  c.ExecuteDirect(aLeftOver.InsertRow);
}

// A file of that name left by an earlier run is replaced by a fresh database: the run succeeds
// with the usual output and removes it.
inline void ExpectLeftOverFileReplaced(const std::string& aProgram, const std::string& aExpectedStdout,
                                       std::string (*aNormalize)(const std::string&)) {
  TTempDir dir;
  WriteFileText(dir.File(aProgram + ".db"), "left over by an earlier run, not a database\n");
  std::string out, err;
  ASSERT_EQ(0, RunDemo(aProgram, dir.Path().string(), out, err)) << err;
  EXPECT_EQ(aExpectedStdout, aNormalize(out));
  EXPECT_TRUE(DirEntries(dir.Path()).empty());
}

// A failure before the scenario starts ends the program with the unhandled-exception report and
// exit code 217, before anything is printed; here the database file cannot be deleted because a
// directory of that name holds a file.
inline void ExpectSetupFailureReported(const std::string& aProgram) {
  TTempDir dir;
  const std::filesystem::path blocker = dir.Path() / (aProgram + ".db");
  std::filesystem::create_directory(blocker);
  WriteFileText((blocker / "keep").string(), "x");
  std::string out, err;
  EXPECT_EQ(217, RunDemo(aProgram, dir.Path().string(), out, err));
  EXPECT_EQ("", out);
  EXPECT_EQ(0u, err.rfind("An unhandled exception occurred: ", 0)) << err;
  EXPECT_EQ(std::set<std::string>{aProgram + ".db"}, DirEntries(dir.Path()));
}

// ---------------------------------------------------------------------------------------------
// A scenario run in-process as the programs run theirs: a SQLite file, classes registered with
// the RTTI persister and their tables created from the DDL builder's text, the manager with a
// default connection to it, and the statements the SQL builder generates collected.
class TScenarioFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ResetServices();
    DbFile = Dir.File("scenario.db");
    Conn.SetDatabaseName(DbFile);
    Conn.Open();
    DvSQLBuilder()->SetSQLDialect(dSQLite);
    TDvConnection* def = DvManager()->Connections()->AddDefinition();
    def->SetConnection(&Conn);
    def->SetDefault(true);
    DvManager()->SetLogger(DvLogger());
    DvLogger()->SetLogKinds({lkSQL});
    DvLogger()->SetOnLog([this](TObject* aSender, TLogKind, const std::string& aLine) {
      if (aSender && aSender->ClassName() == "TDvSQLBuilder") Statements.push_back(aLine.substr(aLine.find(")) ") + 3));
    });
  }

  void TearDown() override { ResetServices(); }

  static void ResetServices() {
    TDvManager::ClearInstance();
    TDvRegistry::ClearInstance();
    TDvSQLBuilder::ClearInstance();
    TDvLogger::ClearInstance();
  }

  // Registers the class and creates its table.
  void CreateTable(TClass aClass) {
    TPersisterDef* def = DvRegistry()->RegisterPersister(aClass, TRTTIPersister::StaticClass());
    Conn.ExecuteDirect(DvDDLBuilder()->GetCreateSQL(def->TableName(), def->FieldMap()->AsArray(), {}));
  }

  std::vector<std::string> Rows(const std::string& aSQL) { return QueryRows(DbFile, aSQL); }

  TTempDir Dir;
  std::string DbFile;
  TSQLite3Connection Conn;
  std::vector<std::string> Statements;
};

}  // namespace demotest
