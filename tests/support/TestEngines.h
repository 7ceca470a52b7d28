// The database engines the SQL suites run on, and a fresh database of one of them per test.
//
// A suite over all engines:
//
//   class FooTest : public TEngineTest { ... };          // Db: the test's own empty database
//   TEST_P(FooTest, Bar) { auto c = Db->NewConnection(); ... }
//   DORV_ENGINE_SUITE(FooTest);                          // FooTest.Bar/SQLite, .../PostgreSQL, ...
//   TEST_F(FooTest, Baz) { ... }                         // FooTest.Baz, on SQLite only
//
// SQLite runs on a file in a temporary directory. PostgreSQL and MariaDB get a database created
// for the test (and dropped after it) on the server named by DORV_PG_* / DORV_MYSQL_*; Firebird 3
// a database file of its own in DORV_FB_DIR (embedded, or on the server DORV_FB_HOST). The
// variables come from the environment, else from the file that scripts/test-engines wrote for the
// test run. A test whose engine is not reachable fails with the reason.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Dorv.Driver.h"
#include "SQLDB.h"
#include "TestSupport.h"

enum class TTestEngineKind { SQLite, PostgreSQL, MariaDB, Firebird3 };

struct TTestEngine {
  TTestEngineKind Kind;
  const char* Name;             // "SQLite", "PostgreSQL", "MariaDB", "Firebird3"
  TSQLDialect Dialect;          // the dialect the framework uses on it
  const char* ConnectionClass;  // the platform's connection class
  std::unique_ptr<TSQLConnection> (*NewConnection)();  // unconfigured, closed
};

// All engines, in the order above.
const std::vector<const TTestEngine*>& TestEngines();
const TTestEngine& TestEngine(TTestEngineKind aKind);

// An engine setting (DORV_PG_HOST, ...) from the environment or the engine file; "" when unset.
std::string EngineSetting(const char* aName);

// DDL written with SQLite's column types, in the engine's own words. Translated (whole upper-case
// words only): INTEGER PRIMARY KEY [AUTOINCREMENT] (a key the database fills in when the INSERT
// gives none; explicit keys are accepted), TEXT, REAL, BLOB and DATETIME.
std::string EngineDDL(TTestEngineKind aKind, const std::string& aSQL);

// What makes the key column of a table from EngineDDL's INTEGER PRIMARY KEY hand out aNext as its
// next value, after rows with explicit keys went in: nothing on SQLite and MariaDB, which go on
// after the highest key; a restart of the identity on PostgreSQL and Firebird.
std::vector<std::string> NextKeySQL(TTestEngineKind aKind, const std::string& aTable, const std::string& aColumn,
                                    int64_t aNext);

// A telling part of the engine's message for a table that does not exist, and for a row whose
// primary or unique key is taken (SQLite's: "UNIQUE constraint failed").
std::string NoTableMessage(TTestEngineKind aKind, const std::string& aTable);
const char* DuplicateKeyMessage(TTestEngineKind aKind);

// A table aTable (ID, aColumn) whose rows need a row of aParent (ID) that the database checks
// only at COMMIT: a deferred foreign key on SQLite (with foreign_keys=on) and PostgreSQL, a
// trigger on the commit on Firebird. Empty on MariaDB, which checks every key at once. The
// refusal's message holds CheckedAtCommitMessage.
std::vector<std::string> CheckedAtCommitDDL(TTestEngineKind aKind, const std::string& aTable,
                                            const std::string& aColumn, const std::string& aParent);
const char* CheckedAtCommitMessage(TTestEngineKind aKind);

// A freshly created, empty database of one engine for one test; it goes with the object.
class TTestDatabase {
public:
  // Raises std::runtime_error with the reason when the engine is not reachable.
  explicit TTestDatabase(const TTestEngine& aEngine);
  ~TTestDatabase();
  TTestDatabase(const TTestDatabase&) = delete;
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  const TTestEngine& Engine() const { return FEngine; }
  TSQLDialect Dialect() const { return FEngine.Dialect; }
  TTestEngineKind Kind() const { return FEngine.Kind; }
  // Database name as connections get it (a file path for SQLite and Firebird).
  const std::string& DatabaseName() const { return FDatabaseName; }
  // Sets HostName, DatabaseName, UserName, Password and the Params the engine needs ("port=<n>").
  void Configure(TSQLConnection& aConnection) const;
  // A connection of the engine's class, configured and closed.
  std::unique_ptr<TSQLConnection> NewConnection() const;
  // Rows of a query on a connection of its own, columns joined by "|", NULL as "NULL".
  std::vector<std::string> QueryRows(const std::string& aSQL) const;
  // Runs statements (EngineDDL applied; on Firebird a multi-row INSERT ... VALUES as one INSERT
  // per row) on a connection of its own, each committed at once.
  void Execute(const std::vector<std::string>& aSQL) const;

private:
  const TTestEngine& FEngine;
  std::unique_ptr<TTempDir> FDir;  // SQLite
  std::string FDatabaseName;
  bool FCreated = false;  // a server database or a Firebird file to remove
};

// Fixture of a suite over all engines: Db is the test's own database. TEST_P cases of it run on
// every engine; TEST_F cases (what is particular to SQLite) run on SQLite alone.
class TEngineTest : public ::testing::TestWithParam<const TTestEngine*> {
protected:
  void SetUp() override { Db = std::make_unique<TTestDatabase>(Engine()); }
  const TTestEngine& Engine() const {
    return ::testing::UnitTest::GetInstance()->current_test_info()->value_param() ? *GetParam()
                                                                                  : TestEngine(TTestEngineKind::SQLite);
  }
  TTestEngineKind Kind() const { return Engine().Kind; }
  TSQLDialect Dialect() const { return Engine().Dialect; }

  std::unique_ptr<TTestDatabase> Db;
};

// What gtest prints for a parameter.
inline void PrintTo(const TTestEngine* aEngine, std::ostream* aOut) { *aOut << aEngine->Name; }

// Parameter names: the engine's name.
std::string TestEngineName(const ::testing::TestParamInfo<const TTestEngine*>& aInfo);

#define DORV_ENGINE_SUITE(Suite) \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::ValuesIn(TestEngines()), TestEngineName)
