// The migration tracking table on real SQLite files: creating it once, recording versions each
// in a committed transaction of its own with the connection's previous transaction put back,
// reading the current version and the history, and the failures.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "Dorv.Logging.h"
#include "Dorv.Migration.h"
#include "SQLDB.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// Compared word for word with the logged statement, so a change to the table's definition has to
// be made here too.
const char* const kCreate =
    "CREATE TABLE _dorv_migrations (ID INTEGER PRIMARY KEY, Version INTEGER NOT NULL, AppliedAt TEXT NOT NULL, "
    "Description TEXT)";

// Gives each test a fresh database file, a connection whose executed statements are logged, and a
// transaction standing for the one the application already had. The tests check the tracker from
// two sides: the statements it sent, and what a second connection can see.
class DvMigrationTable : public testing::Test {
protected:
  void SetUp() override {
    // Builder errors are logged through the global logger: give every test a fresh one.
    TDvLogger::ClearInstance();
    Conn = Open();
    // Only execute events are kept, so Executed holds the statement texts in the order they were
    // sent.
    Conn->SetOnLog([this](TSQLConnection*, TDBEventType aType, const std::string& aMsg) {
      if (aType == detExecute) Executed.push_back(aMsg);
    });
    Current = new TSQLTransaction(nullptr);
    // Both links are needed: the transaction has to know its connection, and the connection has to
    // take it as its current one.
    Current->SetDataBase(Conn);
    Conn->SetTransaction(Current);
    Tracker.SetConnection(Conn);
  }

  void TearDown() override {
    // The transaction goes before the connection it is attached to.
    Current->Free();
    Conn->Free();
    TDvLogger::ClearInstance();
  }

  // Only creates a connection and names its file; the caller must free it. Each call uses the same
  // file, which is how Committed sees the work of the test's connection.
  TSQLite3Connection* Open() {
    auto* conn = new TSQLite3Connection();
    conn->SetDatabaseName(Dir.File("migrations.db"));
    return conn;
  }

  // Rows of a query on a second connection (so only committed work shows), columns joined by "|".
  std::vector<std::string> Committed(const std::string& aSQL) {
    TSQLite3Connection* other = Open();
    std::vector<std::string> rows;
    {
      // The inner block ends the query and the transaction before the connection they use is
      // freed.
      TSQLTransaction trans;
      trans.SetDataBase(other);
      TSQLQuery q;
      q.SetDataBase(other);
      q.SetTransaction(&trans);
      q.SetSQL(aSQL);
      q.Open();
      for (; !q.Eof(); q.Next()) {
        std::string row;
        // Columns 1 and "Initial schema creation" become "1|Initial schema creation"; a one-column
        // row has no separator.
        for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Fields()->Items(i)->AsString();
        rows.push_back(row);
      }
      q.Close();
      // Ends the read, so that it holds no lock on the file when the test's connection writes
      // next.
      trans.Commit();
    }
    other->Free();
    return rows;
  }

  std::vector<std::string> Tables() {
    return Committed("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  }

  // Runs a statement in a transaction of its own on the test's connection.
  void Exec(const std::string& aSQL) {
    TSQLTransaction trans;
    trans.SetDataBase(Conn);
    // The transaction is passed explicitly, so the connection's current one is neither used nor
    // replaced.
    Conn->ExecuteDirect(aSQL, &trans);
    trans.Commit();
  }

  // Keeps the statements that begin with aPrefix, in the order sent; rfind from position 0 can
  // match only at the start. Letter case matters.
  std::vector<std::string> Statements(const std::string& aPrefix) const {
    std::vector<std::string> result;
    for (const std::string& s : Executed)
      if (s.rfind(aPrefix, 0) == 0) result.push_back(s);
    return result;
  }

  TTempDir Dir;
  TSQLite3Connection* Conn = nullptr;
  TSQLTransaction* Current = nullptr;
  TDvMigrationTracker Tracker;
  std::vector<std::string> Executed;
};

// ---------------------------------------------------------------------------------------------

TEST_F(DvMigrationTable, WithoutTheTableNothingIsCreated) {
  EXPECT_EQ(Tracker.GetTableName(), "_dorv_migrations");
  EXPECT_FALSE(Tracker.HasMigrationTable());
  EXPECT_EQ(Tracker.GetCurrentVersion(), 0);
  EXPECT_TRUE(Tracker.GetMigrationHistory().empty());
  EXPECT_TRUE(Tables().empty());
  // Looking for the version or the history must not create the table as a side effect.
  EXPECT_TRUE(Statements("CREATE").empty());
}

TEST_F(DvMigrationTable, EnsureCreatesTheTableOnce) {
  Tracker.EnsureMigrationTable();
  Tracker.EnsureMigrationTable();
  // Two calls but one CREATE: the second call finds the table and sends none.
  EXPECT_EQ(Statements("CREATE"), std::vector<std::string>({kCreate}));
  EXPECT_EQ(Tables(), std::vector<std::string>({"_dorv_migrations"}));
  // The connection's current transaction is back in place.
  EXPECT_EQ(Conn->Transaction(), Current);
  // An empty table has version 0.
  EXPECT_TRUE(Tracker.HasMigrationTable());
  EXPECT_EQ(Tracker.GetCurrentVersion(), 0);
  EXPECT_TRUE(Tracker.GetMigrationHistory().empty());
}

TEST_F(DvMigrationTable, TableInAnotherLetterCaseCountsAsPresent) {
  Exec("CREATE TABLE _DORV_MIGRATIONS (ID INTEGER PRIMARY KEY, Version INTEGER NOT NULL, AppliedAt TEXT NOT NULL, "
       "Description TEXT)");
  // Drops whatever the set-up statement logged, so a CREATE found below could only come from the
  // tracker.
  Executed.clear();
  EXPECT_TRUE(Tracker.HasMigrationTable());
  Tracker.EnsureMigrationTable();
  EXPECT_TRUE(Statements("CREATE").empty());
  // SQLite treats table names that differ only in letter case as the same, so the existing table
  // is used and keeps its spelling.
  EXPECT_EQ(Tables(), std::vector<std::string>({"_DORV_MIGRATIONS"}));
}

// Each version row runs in a committed transaction of its own; the largest version is the
// current one, and the history is in version order.
TEST_F(DvMigrationTable, VersionsRecordedInTheirOwnTransactionsReadBack) {
  Tracker.EnsureMigrationTable();
  // Recorded out of order on purpose: insertion order is 3, 1, 2, so a history that merely
  // followed the row IDs would fail below.
  for (int version : {3, 1, 2}) {
    TSQLTransaction* during = nullptr;
    DvRunInCommittedTransaction(Conn, [&] {
      during = Conn->Transaction();
      EXPECT_TRUE(during && during->Active());
      Tracker.RecordMigration(version, "Migration to version " + std::to_string(version));
    });
    // Only the addresses are compared; the transaction that ran the step is not used again after
    // the call.
    EXPECT_NE(during, Current);
    EXPECT_EQ(Conn->Transaction(), Current);
    EXPECT_FALSE(Current->Active());
    // Neither the step's own transaction nor the previous one is left open.
    EXPECT_EQ(Conn->ActiveTransaction(), nullptr);
  }
  EXPECT_EQ(Committed("SELECT Version FROM _dorv_migrations ORDER BY ID"),
            std::vector<std::string>({"3", "1", "2"}));

  EXPECT_EQ(Tracker.GetCurrentVersion(), 3);
  const TDvMigrationArray history = Tracker.GetMigrationHistory();
  ASSERT_EQ(history.size(), 3u);
  // Checks the form and not the value, because the stamp comes from the clock. regex_match needs
  // the whole text to fit, as "2024-01-02 03:04:05" does.
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_EQ(history[i].Version, static_cast<int32_t>(i + 1));
    EXPECT_EQ(history[i].Description, "Migration to version " + std::to_string(i + 1));
    EXPECT_TRUE(std::regex_match(history[i].AppliedAt, stamp)) << history[i].AppliedAt;
  }
  // The logged text holds parameter names and not values, so three different versions give three
  // identical statements.
  EXPECT_EQ(Statements("INSERT"),
            std::vector<std::string>(3, "INSERT INTO _dorv_migrations (Version, AppliedAt, Description) VALUES "
                                        "(:Version, :AppliedAt, :Description)"));
  // One call so far means one statement. This has to come before the second GetCurrentVersion
  // below, which would add another.
  EXPECT_EQ(Statements("SELECT MAX"), std::vector<std::string>({"SELECT MAX(Version) FROM _dorv_migrations"}));
  EXPECT_EQ(Statements("SELECT Version"),
            std::vector<std::string>({"SELECT Version, AppliedAt, Description FROM _dorv_migrations ORDER BY Version"}));

  // A lower version recorded later does not lower the current one.
  DvRunInCommittedTransaction(Conn, [&] { Tracker.RecordMigration(2, "again"); });
  EXPECT_EQ(Tracker.GetCurrentVersion(), 3);
}

// The swap commits work pending on the connection's transaction before its own, and on failure
// rolls its own work back and still puts the previous transaction back.
TEST_F(DvMigrationTable, CommittedSwapCommitsPendingWorkAndUndoesAFailure) {
  Tracker.EnsureMigrationTable();
  Exec("CREATE TABLE Audit (Note TEXT)");
  // Started by hand so that the Audit row is uncommitted when the swap begins.
  Current->StartTransaction();
  Conn->ExecuteDirect("INSERT INTO Audit VALUES ('pending')");

  try {
    DvRunInCommittedTransaction(Conn, [&] {
      // The insert succeeds before the exception, so there is real work to roll back; version 7
      // must not be found afterwards.
      Tracker.RecordMigration(7, "doomed");
      throw EDatabaseError("step failed");
    });
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "step failed");
  }
  EXPECT_EQ(Conn->Transaction(), Current);
  EXPECT_EQ(Conn->ActiveTransaction(), nullptr);
  // The pending row survives the failure because it was committed before the step began. A caller
  // cannot undo such work by making the step throw.
  EXPECT_EQ(Committed("SELECT Note FROM Audit"), std::vector<std::string>({"pending"}));
  EXPECT_TRUE(Committed("SELECT Version FROM _dorv_migrations").empty());

  // Without a previous transaction the connection is left without one.
  Conn->SetTransaction(nullptr);
  // The helper brings its own transaction, so recording works even though the connection has none.
  // Afterwards the connection is back to null and does not keep the helper's.
  DvRunInCommittedTransaction(Conn, [&] { Tracker.RecordMigration(1, "Initial schema creation"); });
  EXPECT_EQ(Conn->Transaction(), nullptr);
  EXPECT_EQ(Committed("SELECT Version, Description FROM _dorv_migrations"),
            std::vector<std::string>({"1|Initial schema creation"}));
}

// Recording runs on the caller's transaction and commits nothing.
TEST_F(DvMigrationTable, RecordMigrationUsesTheCurrentTransaction) {
  Tracker.EnsureMigrationTable();
  Tracker.RecordMigration(4, "uncommitted");
  // The test never started Current; recording the row did.
  EXPECT_TRUE(Current->Active());
  EXPECT_TRUE(Committed("SELECT Version FROM _dorv_migrations").empty());
  // Undoes the row, which no other connection has seen, so the version is 0 again.
  Current->Rollback();
  EXPECT_EQ(Tracker.GetCurrentVersion(), 0);

  Conn->SetTransaction(nullptr);
  try {
    // Called directly, without the helper that supplies a transaction, the insert has nothing to
    // run on. The database layer's own error comes through.
    Tracker.RecordMigration(5, "no transaction");
    ADD_FAILURE() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Transaction not set");
  }
  EXPECT_TRUE(Committed("SELECT Version FROM _dorv_migrations").empty());
}

TEST_F(DvMigrationTable, HasMigrationTableCommitsPendingWork) {
  Exec("CREATE TABLE Audit (Note TEXT)");
  Current->StartTransaction();
  Conn->ExecuteDirect("INSERT INTO Audit VALUES ('pending')");
  // Asking whether the table exists looks harmless but ends the caller's transaction: the Audit
  // row is committed and can no longer be rolled back.
  EXPECT_FALSE(Tracker.HasMigrationTable());
  EXPECT_FALSE(Current->Active());
  EXPECT_EQ(Committed("SELECT Note FROM Audit"), std::vector<std::string>({"pending"}));
}

TEST_F(DvMigrationTable, OwnTableNameIsUsedEverywhere) {
  // Replaces the default name before the first call, so creating, recording and reading should all
  // use the new one.
  Tracker.SetTableName("app_versions");
  EXPECT_EQ(Tracker.GetTableName(), "app_versions");
  Tracker.EnsureMigrationTable();
  DvRunInCommittedTransaction(Conn, [&] { Tracker.RecordMigration(2, "x"); });
  EXPECT_EQ(Tracker.GetCurrentVersion(), 2);
  EXPECT_EQ(Tracker.GetMigrationHistory().size(), 1u);
  EXPECT_EQ(Tables(), std::vector<std::string>({"app_versions"}));
  // The full texts in the order of the calls above: create, insert, largest version, history.
  const std::vector<std::string> expected = {
      "CREATE TABLE app_versions (ID INTEGER PRIMARY KEY, Version INTEGER NOT NULL, AppliedAt TEXT NOT NULL, "
      "Description TEXT)",
      "INSERT INTO app_versions (Version, AppliedAt, Description) VALUES (:Version, :AppliedAt, :Description)",
      "SELECT MAX(Version) FROM app_versions",
      "SELECT Version, AppliedAt, Description FROM app_versions ORDER BY Version"};
  std::vector<std::string> tracker;
  // Other logged statements are passed over by looking for the table name, so the comparison
  // covers only those that mention it.
  for (const std::string& s : Executed)
    if (s.find("app_versions") != std::string::npos) tracker.push_back(s);
  EXPECT_EQ(tracker, expected);
  // Looks at the whole log this time: the default name must not appear even in a statement the
  // filter left out.
  for (const std::string& s : Executed) EXPECT_EQ(s.find("_dorv_"), std::string::npos) << s;
}

TEST_F(DvMigrationTable, NullDescriptionReadsAsEmpty) {
  Tracker.EnsureMigrationTable();
  // Written as plain SQL because RecordMigration is given its description as text, while this row
  // needs a real NULL.
  Exec("INSERT INTO _dorv_migrations (Version, AppliedAt, Description) VALUES (6, '2024-01-02 03:04:05', NULL)");
  const TDvMigrationArray history = Tracker.GetMigrationHistory();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], (TDvMigrationRecord{6, "2024-01-02 03:04:05", ""}));
}

// A platform error while reading passes unchanged; the tracker's own transaction is rolled back
// so the connection is free for the next transaction.
TEST_F(DvMigrationTable, ReadErrorsPassUnchangedAndLeaveNoTransactionOpen) {
  // The table exists under the right name but has no Version column, so the presence check passes
  // and the SELECT itself fails.
  Exec("CREATE TABLE _dorv_migrations (ID INTEGER PRIMARY KEY)");
  for (const std::function<void()>& read : std::vector<std::function<void()>>{
           [&] { Tracker.GetCurrentVersion(); }, [&] { Tracker.GetMigrationHistory(); }}) {
    try {
      read();
      ADD_FAILURE() << "no exception";
    } catch (const EDorv& e) {
      // This handler comes first so that an error wrapped in an EDorv is reported as such and not
      // mistaken for the expected one.
      ADD_FAILURE() << "wrapped: " << e.Message();
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), "no such column: Version");
    }
    EXPECT_EQ(Conn->ActiveTransaction(), nullptr);
    EXPECT_EQ(Conn->Transaction(), Current);
  }
  // A write in a new transaction succeeds only if the failed reads left the connection free.
  DvRunInCommittedTransaction(Conn, [&] { Conn->ExecuteDirect("INSERT INTO _dorv_migrations (ID) VALUES (1)"); });
  EXPECT_EQ(Committed("SELECT ID FROM _dorv_migrations"), std::vector<std::string>({"1"}));
}

// The table name goes into SQL unquoted: a name holding an unsafe pattern is refused before any
// statement is sent.
TEST_F(DvMigrationTable, UnsafeTableNamesAreRefused) {
  // One name per refused pattern: a semicolon, a single quote, the two comment openers, a line
  // feed and a carriage return.
  const char* const names[] = {"x; DROP TABLE Audit", "x'y", "x -- y", "x /* y", "x\ny", "x\ry"};
  for (const char* name : names) {
    Tracker.SetTableName(name);
    // The label is also the method name expected in the message, so each operation has to report
    // itself and not a helper it calls.
    const std::pair<const char*, std::function<void()>> ops[] = {
        {"EnsureMigrationTable", [&] { Tracker.EnsureMigrationTable(); }},
        {"GetCurrentVersion", [&] { Tracker.GetCurrentVersion(); }},
        {"RecordMigration", [&] { Tracker.RecordMigration(1, "x"); }},
        {"GetMigrationHistory", [&] { Tracker.GetMigrationHistory(); }}};
    for (const auto& [op, call] : ops) {
      try {
        call();
        ADD_FAILURE() << "no exception for " << op << " with " << name;
      } catch (const EDorv& e) {
        // The handler would accept a derived class too; comparing the class name pins the exact
        // one.
        EXPECT_STREQ(e.ClassName(), "EDorv");
        EXPECT_EQ(e.Message(), std::string("TDvMigrationTracker.") + op + ": SQL identifier \"" + name +
                                   "\" contains unsafe characters");
      }
    }
  }
  // Six names times four operations, and not one statement was logged.
  EXPECT_TRUE(Executed.empty());
}

TEST_F(DvMigrationTable, MissingConnectionRaises) {
  // A tracker of its own, because the fixture's already has a connection.
  TDvMigrationTracker tracker;
  try {
    tracker.HasMigrationTable();
    ADD_FAILURE() << "no exception";
  } catch (const EDorv& e) {
    EXPECT_EQ(e.Message(), "TDvMigrationTracker.HasMigrationTable: Connection is nil");
  }
  try {
    DvRunInCommittedTransaction(nullptr, [] {});
    ADD_FAILURE() << "no exception";
  } catch (const EDorv& e) {
    // Without a class and method in front, unlike the tracker's message, since the helper is a
    // free function.
    EXPECT_EQ(e.Message(), "Connection is nil");
  }
}

}  // namespace
