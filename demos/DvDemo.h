// What the demo programs share: console output, try/finally, the SQLite database a program runs
// its scenario against, and the frame of main that reports an exception ending the program.
#pragma once

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.Manager.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Sql.h"
#include "SQLite3Conn.h"
#include "SysUtils.h"

// One line on standard output, flushed at once so that it keeps its place among the log lines
// on standard error. A failed write raises like any other I/O error.
inline void WriteLn(const std::string& aText = "") {
  if (std::fwrite(aText.data(), 1, aText.size(), stdout) != aText.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0)
    throw EInOutError(Format("Cannot write to standard output: %s", {std::strerror(errno)}));
}

// aWork, then aFinal, which also runs when aWork raises (the exception then passes on).
template <class Work, class Final>
void TryFinally(Work&& aWork, Final&& aFinal) {
  try {
    aWork();
  } catch (...) {
    aFinal();
    throw;
  }
  aFinal();
}

// A fresh object in aVar for one step, freed when the step ends, also when it fails.
template <class T, class Work>
void WithObject(T*& aVar, Work&& aWork) {
  aVar = new T();
  TryFinally(aWork, [&] { FreeAndNil(aVar); });
}

// Fixed-point text with aDecimals decimals and "." as separator, whatever the locale.
inline std::string Fixed(double aValue, int aDecimals) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::fixed, aDecimals);
  return std::string(buf, res.ptr);
}

// A SQLite file in the working directory, made afresh for one run and deleted after it, with a
// transaction of its own for the statements run outside the manager.
class TDvDemoDatabase {
public:
  explicit TDvDemoDatabase(const char* aFileName) : FFileName(aFileName) {}
  TDvDemoDatabase(const TDvDemoDatabase&) = delete;
  TDvDemoDatabase& operator=(const TDvDemoDatabase&) = delete;

  // Deletes a file left by an earlier run and opens a new database in its place.
  void Open() {
    DeleteFile();
    FConn = new TSQLite3Connection(nullptr);
    FConn->SetDatabaseName(FFileName);
    FSetupTrans = new TSQLTransaction(FConn);
    FConn->SetTransaction(FSetupTrans);
    FConn->Open();
  }

  // Maps aClass with the RTTI persister.
  TPersisterDef* Register(TClass aClass) {
    return DvRegistry()->RegisterPersister(aClass, TRTTIPersister::StaticClass());
  }

  // The tables of the mapped classes, as the DDL builder writes them for SQLite.
  void CreateTables(std::initializer_list<TPersisterDef*> aDefs) {
    DvSQLBuilder()->SetSQLDialect(dSQLite);
    for (TPersisterDef* def : aDefs)
      ExecSQL(DvDDLBuilder()->GetCreateSQL(def->TableName(), def->FieldMap()->AsArray()));
  }

  // Runs one statement outside the manager, committed at once.
  void ExecSQL(const std::string& aSQL) {
    auto* query = new TSQLQuery(nullptr);
    TryFinally(
        [&] {
          query->SetDataBase(FConn);
          query->SetTransaction(FSetupTrans);
          query->SetSQL(aSQL);
          if (!FSetupTrans->Active()) FSetupTrans->StartTransaction();
          query->ExecSQL();
          FSetupTrans->Commit();
        },
        [&] { query->Free(); });
  }

  // A fresh manager with this database as its default connection, logging the SQL statements
  // through the logger; where the logger's lines go is the program's choice.
  void StartManager() {
    TDvManager::ClearInstance();
    TDvConnection* opConn = DvManager()->Connections()->AddDefinition();
    opConn->SetConnection(FConn);
    opConn->SetDefault(true);
    DvManager()->SetLogger(TDvLogger::Instance());
    TDvLogger::Instance()->SetLogKinds({lkSQL});
  }

  // Drops the manager and the mappings, closes the database and deletes its file.
  void Close() {
    TDvManager::ClearInstance();
    TDvRegistry::ClearInstance();
    FreeAndNil(FSetupTrans);
    if (FConn) {
      if (FConn->Connected()) FConn->Close();
      FreeAndNil(FConn);
    }
    DeleteFile();
  }

private:
  void DeleteFile() {
    std::error_code ec;
    if (std::filesystem::exists(FFileName, ec) && !std::filesystem::remove(FFileName, ec))
      throw EInOutError(Format("Cannot delete %s: %s", {FFileName, ec.message()}));
  }

  const char* FFileName;
  TSQLite3Connection* FConn = nullptr;
  TSQLTransaction* FSetupTrans = nullptr;
};

// The report of an exception that ends a program, and the program's exit code.
inline int DvDemoUnhandled(const char* aClass, const char* aMessage) {
  std::fprintf(stderr, "An unhandled exception occurred: %s: %s\n", aClass, aMessage);
  return 217;
}

// The body of main: the setup, then the scenario, after which the teardown runs also when the
// scenario fails. A failure in the setup skips the teardown. An exception that ends the program
// is reported on standard error with exit code 217.
inline int DvDemoMain(void (*aSetup)(), void (*aScenario)(), void (*aTeardown)()) {
  // A closed output pipe then fails the write instead of killing the program before teardown.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    aSetup();
    TryFinally(aScenario, aTeardown);
  } catch (const Exception& e) {
    return DvDemoUnhandled(e.ClassName(), e.Message().c_str());
  } catch (const std::exception& e) {
    return DvDemoUnhandled("std::exception", e.what());
  }
  return 0;
}
