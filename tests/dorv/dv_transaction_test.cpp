#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Dorv.Transaction.h"
#include "SQLite3Conn.h"
#include "TestEngines.h"
#include "TestSupport.h"

namespace {

// Rows of a table as another connection sees them (committed data only).
int64_t CountRows(const TTestDatabase& aDb, const std::string& aTable) {
  return std::stoll(aDb.QueryRows("SELECT COUNT(*) AS n FROM " + aTable).at(0));
}

std::string DoomedMessage() { return "Transaction was previously rolled back"; }
std::string NoLevelMessage() { return "No active transaction - call BeginTransaction first"; }

// Two databases of the engine, A and B. TEST_P cases run on every engine, TEST_F cases on SQLite.
class TransactionTest : public TEngineTest {
protected:
  void SetUp() override {
    TEngineTest::SetUp();
    DbB = std::make_unique<TTestDatabase>(Engine());
    for (const TTestDatabase* db : {Db.get(), DbB.get()}) {
      db->Execute({"CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT)",
                   "CREATE TABLE parent (id INTEGER PRIMARY KEY)"});
      db->Execute(CheckedAtCommitDDL(Kind(), "child", "parent_id", "parent"));
    }
    A = MakeConnection(*Db);
    B = MakeConnection(*DbB);
    FileA = Db->DatabaseName();
    FileB = DbB->DatabaseName();
  }

  static std::unique_ptr<TSQLConnection> MakeConnection(const TTestDatabase& aDb) {
    auto c = aDb.NewConnection();
    if (aDb.Kind() == TTestEngineKind::SQLite) c->Params()->Add("foreign_keys=on");
    return c;
  }

  static void Insert(TSQLConnection* aConn, int aId) {
    aConn->ExecuteDirect("INSERT INTO item (id, name) VALUES (" + std::to_string(aId) + ", 'x')");
  }

  TTempDir Dir;
  std::unique_ptr<TTestDatabase> DbB;
  std::string FileA, FileB;  // the databases' names: on SQLite their files
  std::unique_ptr<TSQLConnection> A, B;
};

}  // namespace

DORV_ENGINE_SUITE(TransactionTest);

// One connection enlisted after the first Begin, a row written after each enlistment step.
TEST_P(TransactionTest, NestingLevelsEndAtTheOutermostCommitOrRollback) {
  enum TOp { opBegin, opCommit, opRollback };
  struct TStep {
    TOp Op;
    bool Result;          // for Commit and Rollback
    const char* Raises;   // expected message, or nullptr
    int64_t RowsAfter;    // committed rows seen from outside after the step
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
  };
  const TCase cases[] = {
      {"B C", {{opBegin, false, nullptr, 0}, {opCommit, true, nullptr, 1}}},
      {"B B C C",
       {{opBegin, false, nullptr, 0}, {opBegin, false, nullptr, 0}, {opCommit, false, nullptr, 0},
        {opCommit, true, nullptr, 2}}},
      {"B B R C",
       {{opBegin, false, nullptr, 0}, {opBegin, false, nullptr, 0}, {opRollback, false, nullptr, 0},
        {opCommit, true, "doomed", 0}}},
      {"B B R R",
       {{opBegin, false, nullptr, 0}, {opBegin, false, nullptr, 0}, {opRollback, false, nullptr, 0},
        {opRollback, true, nullptr, 0}}},
      {"B B C R",
       {{opBegin, false, nullptr, 0}, {opBegin, false, nullptr, 0}, {opCommit, false, nullptr, 0},
        {opRollback, true, nullptr, 0}}},
      {"B R", {{opBegin, false, nullptr, 0}, {opRollback, true, nullptr, 0}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    A->ExecuteDirect("DELETE FROM item");
    TSQLTransaction appTransaction;
    A->SetTransaction(&appTransaction);
    TTransactionHandler h;
    int nextId = 1;
    for (const TStep& step : tc.Steps) {
      if (step.Op == opBegin) {
        h.BeginTransaction();
        h.EnsureConnection(A.get());
        Insert(A.get(), nextId++);
      } else if (step.Raises) {
        try {
          step.Op == opCommit ? h.Commit() : h.Rollback();
          ADD_FAILURE() << "no exception";
        } catch (const EDorvTransaction& e) {
          EXPECT_EQ(e.Message(), DoomedMessage());
        }
      } else {
        EXPECT_EQ(step.Op == opCommit ? h.Commit() : h.Rollback(), step.Result);
      }
      EXPECT_EQ(CountRows(*Db, "item"), step.RowsAfter);
    }
    EXPECT_FALSE(h.InTransaction());
    EXPECT_EQ(h.ConnectionCount(), 0);
    EXPECT_EQ(A->Transaction(), &appTransaction);
    EXPECT_FALSE(appTransaction.Active());
  }
}

TEST_F(TransactionTest, CommitOrRollbackWithoutLevelRaisesTheBareMessage) {
  TTransactionHandler h;
  for (bool commit : {true, false}) {
    try {
      commit ? h.Commit() : h.Rollback();
      ADD_FAILURE() << "no exception";
    } catch (const EDorvTransaction& e) {
      EXPECT_EQ(e.Message(), NoLevelMessage());
    }
    EXPECT_EQ(h.Counter(), 0);
  }
  h.BeginTransaction();
  EXPECT_TRUE(h.Commit());
  EXPECT_THROW(h.Commit(), EDorvTransaction);
}

TEST_F(TransactionTest, BeginAndCommitWithoutConnectionTouchesNoDatabase) {
  TTransactionHandler h;
  h.BeginTransaction();
  EXPECT_TRUE(h.InTransaction());
  EXPECT_TRUE(h.Commit());
  EXPECT_FALSE(h.InTransaction());
  EXPECT_FALSE(A->Connected());
  EXPECT_EQ(A->Transaction(), nullptr);
}

TEST_P(TransactionTest, EnlistingOpensTheConnectionOnceAndHandsItBack) {
  TTransactionHandler h;
  h.BeginTransaction();
  h.EnsureConnection(nullptr);
  EXPECT_EQ(h.ConnectionCount(), 0);

  ASSERT_FALSE(A->Connected());
  h.EnsureConnection(A.get());
  EXPECT_TRUE(A->Connected());
  TSQLTransaction* own = A->Transaction();
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->Active());
  Insert(A.get(), 1);

  h.BeginTransaction();
  h.EnsureConnection(A.get());  // already enlisted: same transaction, no new BEGIN
  EXPECT_EQ(A->Transaction(), own);
  EXPECT_EQ(h.ConnectionCount(), 1);
  EXPECT_FALSE(h.Commit());
  EXPECT_TRUE(h.InTransaction());
  EXPECT_TRUE(own->Active());

  EXPECT_TRUE(h.Commit());
  EXPECT_FALSE(h.InTransaction());
  EXPECT_TRUE(A->Connected());
  EXPECT_EQ(A->Transaction(), nullptr);
  EXPECT_EQ(CountRows(*Db, "item"), 1);
}

TEST_P(TransactionTest, TheApplicationsTransactionIsLeftUntouched) {
  TSQLTransaction appA, appB;
  A->SetTransaction(&appA);
  B->SetTransaction(&appB);
  TTransactionHandler h;
  h.BeginTransaction();
  h.EnsureConnection(A.get());
  h.EnsureConnection(B.get());
  EXPECT_NE(A->Transaction(), &appA);
  EXPECT_NE(B->Transaction(), &appB);
  Insert(A.get(), 1);
  Insert(B.get(), 1);
  EXPECT_FALSE(appA.Active());
  EXPECT_TRUE(h.Commit());
  EXPECT_EQ(A->Transaction(), &appA);
  EXPECT_EQ(B->Transaction(), &appB);
  EXPECT_EQ(CountRows(*Db, "item"), 1);
  EXPECT_EQ(CountRows(*DbB, "item"), 1);
}

TEST_P(TransactionTest, AnInnerRollbackDoomsBothConnections) {
  TTransactionHandler h;
  h.BeginTransaction();
  h.EnsureConnection(A.get());
  Insert(A.get(), 1);
  h.BeginTransaction();
  h.EnsureConnection(B.get());
  Insert(B.get(), 1);
  EXPECT_FALSE(h.Rollback());
  EXPECT_TRUE(h.RollbackPending());
  EXPECT_TRUE(A->Transaction()->Active());  // nothing reached the database yet
  try {
    h.Commit();
    ADD_FAILURE() << "no exception";
  } catch (const EDorvTransaction& e) {
    EXPECT_EQ(e.Message(), DoomedMessage());
  }
  EXPECT_EQ(A->Transaction(), nullptr);
  EXPECT_EQ(B->Transaction(), nullptr);
  EXPECT_EQ(h.ConnectionCount(), 0);
  EXPECT_EQ(CountRows(*Db, "item"), 0);
  EXPECT_EQ(CountRows(*DbB, "item"), 0);
}

// A check that fails at COMMIT. Connections before the failing one stay committed;
// the failing one and all later ones are rolled back; the database's own error reaches the
// caller.
TEST_P(TransactionTest, AFailedOutermostCommitRaisesTheDatabaseErrorAndRollsBackTheRest) {
  struct TCase {
    const char* Name;
    bool FailingFirst;
    int64_t RowsOfTheOther;
  };
  if (Kind() == TTestEngineKind::MariaDB) GTEST_SKIP() << "MariaDB checks every constraint when the statement runs";
  const TCase cases[] = {{"failing connection enlisted first", true, 0},
                         {"failing connection enlisted second", false, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    A->ExecuteDirect("DELETE FROM item");
    TSQLTransaction appA, appB;
    A->SetTransaction(&appA);
    B->SetTransaction(&appB);
    TTransactionHandler h;
    h.BeginTransaction();
    TSQLConnection* failing = B.get();
    TSQLConnection* other = A.get();
    if (tc.FailingFirst) {
      h.EnsureConnection(failing);
      h.EnsureConnection(other);
    } else {
      h.EnsureConnection(other);
      h.EnsureConnection(failing);
    }
    Insert(other, 1);
    failing->ExecuteDirect("INSERT INTO item (id, name) VALUES (1, 'y')");
    failing->ExecuteDirect("INSERT INTO child (id, parent_id) VALUES (1, 99)");  // no parent 99

    bool raised = false;
    try {
      h.Commit();
    } catch (const EDorv&) {
      ADD_FAILURE() << "a framework error instead of the database's";
    } catch (const EDatabaseError& e) {
      raised = true;
      EXPECT_NE(e.Message().find(CheckedAtCommitMessage(Kind())), std::string::npos) << e.Message();
    }
    EXPECT_TRUE(raised);
    EXPECT_FALSE(h.InTransaction());
    EXPECT_EQ(h.ConnectionCount(), 0);
    EXPECT_EQ(A->Transaction(), &appA);
    EXPECT_EQ(B->Transaction(), &appB);
    EXPECT_EQ(CountRows(*DbB, "item"), 0);
    EXPECT_EQ(CountRows(*DbB, "child"), 0);
    EXPECT_EQ(CountRows(*Db, "item"), tc.RowsOfTheOther);
    // Both connections are usable again.
    A->ExecuteDirect("SELECT COUNT(*) FROM item");
    B->ExecuteDirect("SELECT COUNT(*) FROM item");
    appA.Rollback();
    appB.Rollback();
  }
}

TEST_P(TransactionTest, ATransactionEndedFromOutsideIsSkippedAndHandedBack) {
  TTransactionHandler h;
  h.BeginTransaction();
  h.EnsureConnection(A.get());
  Insert(A.get(), 1);
  A->Transaction()->Commit();
  EXPECT_TRUE(h.Commit());
  EXPECT_EQ(A->Transaction(), nullptr);
  EXPECT_EQ(CountRows(*Db, "item"), 1);
}

TEST_P(TransactionTest, FreeingTheHandlerWithOpenLevelsRollsBack) {
  TSQLTransaction app;
  A->SetTransaction(&app);
  {
    TTransactionHandler h;
    h.BeginTransaction();
    h.BeginTransaction();
    h.EnsureConnection(A.get());
    Insert(A.get(), 1);
  }
  EXPECT_EQ(A->Transaction(), &app);
  EXPECT_EQ(CountRows(*Db, "item"), 0);
}

// A connection that cannot be enlisted keeps its previous transaction, and the handler's new
// transaction does not stay behind.
TEST_F(TransactionTest, AFailedEnlistmentLeavesTheConnectionAsItWas) {
  // The application's transaction is active: it cannot be replaced.
  {
    TSQLTransaction app;
    A->SetTransaction(&app);
    app.StartTransaction();
    TTransactionHandler h;
    h.BeginTransaction();
    EXPECT_THROW(h.EnsureConnection(A.get()), EDatabaseError);
    EXPECT_EQ(A->Transaction(), &app);
    EXPECT_TRUE(app.Active());
    EXPECT_EQ(h.ConnectionCount(), 0);
    EXPECT_TRUE(h.Rollback());
    EXPECT_TRUE(app.Active());
    app.Rollback();
  }
  // Starting the new transaction fails: the database is inside a transaction of its own.
  {
    TSQLTransaction app;
    A->SetTransaction(&app);
    A->SetTransaction(nullptr);
    A->ExecuteDirect("BEGIN");
    A->SetTransaction(&app);
    TTransactionHandler h;
    h.BeginTransaction();
    EXPECT_THROW(h.EnsureConnection(A.get()), EDatabaseError);
    EXPECT_EQ(A->Transaction(), &app);
    EXPECT_EQ(h.ConnectionCount(), 0);
    A->SetTransaction(nullptr);
    A->ExecuteDirect("ROLLBACK");
  }
  // Opening the connection fails.
  {
    auto broken = std::make_unique<TSQLite3Connection>();
    broken->SetDatabaseName(Dir.File("missing-dir/x.db"));
    TSQLTransaction app;
    broken->SetTransaction(&app);
    TTransactionHandler h;
    h.BeginTransaction();
    EXPECT_THROW(h.EnsureConnection(broken.get()), EDatabaseError);
    EXPECT_EQ(broken->Transaction(), &app);
    EXPECT_FALSE(broken->Connected());
    EXPECT_EQ(h.ConnectionCount(), 0);
    // The same connection can be enlisted once it opens.
    broken->SetTransaction(nullptr);
  }
}

// The handler forgets connections and transactions that are freed while it refers to them.
TEST_P(TransactionTest, FreedConnectionsAndTransactionsAreForgotten) {
  // The saved transaction is freed: the connection gets no transaction back.
  {
    auto* app = new TSQLTransaction;
    A->SetTransaction(app);
    TTransactionHandler h;
    h.BeginTransaction();
    h.EnsureConnection(A.get());
    Insert(A.get(), 1);
    app->Free();
    EXPECT_TRUE(h.Commit());
    EXPECT_EQ(A->Transaction(), nullptr);
    EXPECT_EQ(CountRows(*Db, "item"), 1);
  }
  // The handler's own transaction is freed from outside: its work is rolled back by the
  // platform, the other connection still commits, and the first gets its transaction back.
  {
    TSQLTransaction appA;
    A->SetTransaction(&appA);
    TTransactionHandler h;
    h.BeginTransaction();
    h.EnsureConnection(A.get());
    h.EnsureConnection(B.get());
    Insert(A.get(), 2);
    Insert(B.get(), 2);
    A->Transaction()->Free();
    EXPECT_TRUE(h.Commit());
    EXPECT_EQ(A->Transaction(), &appA);
    EXPECT_EQ(CountRows(*Db, "item"), 1);
    EXPECT_EQ(CountRows(*DbB, "item"), 1);
  }
  // A connection is freed while enlisted.
  {
    auto doomed = MakeConnection(*DbB);
    TTransactionHandler h;
    h.BeginTransaction();
    h.EnsureConnection(doomed.get());
    h.EnsureConnection(A.get());
    Insert(doomed.get(), 3);
    Insert(A.get(), 3);
    doomed.reset();
    EXPECT_TRUE(h.Commit());
    EXPECT_EQ(CountRows(*Db, "item"), 2);
    EXPECT_EQ(CountRows(*DbB, "item"), 1);
  }
  // The same, ended by the handler's destructor.
  {
    auto doomed = MakeConnection(*DbB);
    auto* app = new TSQLTransaction;
    doomed->SetTransaction(app);
    {
      TTransactionHandler h;
      h.BeginTransaction();
      h.EnsureConnection(doomed.get());
      app->Free();
      doomed.reset();
    }
    EXPECT_EQ(CountRows(*DbB, "item"), 1);
  }
}

// A statement that makes the database roll back the handler's transaction on one connection
// (a trigger's RAISE(ROLLBACK), an INSERT OR ROLLBACK on a taken key): the outermost commit
// reports the lost work, commits nothing anywhere and hands every connection back.
TEST_F(TransactionTest, ATransactionTheDatabaseEndedFailsTheOutermostCommitEverywhere) {
  for (const std::string& f : {FileA, FileB}) {
    TSQLite3Connection setup;
    setup.SetDatabaseName(f);
    setup.Open();
    setup.ExecuteDirect(
        "CREATE TRIGGER no_bad BEFORE INSERT ON item WHEN new.name = 'bad' BEGIN SELECT RAISE(ROLLBACK, 'bad "
        "row'); END");
    setup.ExecuteDirect("INSERT INTO item (id, name) VALUES (99, 'kept')");
  }
  const std::string ended =
      "The transaction was ended by the database (its work is lost); roll it back before going on";
  struct TCase {
    const char* Name;
    bool FailingFirst;
    const char* Statement;
  };
  const TCase cases[] = {
      {"trigger, failing connection enlisted first", true, "INSERT INTO item (id, name) VALUES (5, 'bad')"},
      {"trigger, failing connection enlisted second", false, "INSERT INTO item (id, name) VALUES (5, 'bad')"},
      {"on conflict rollback, enlisted first", true, "INSERT OR ROLLBACK INTO item (id, name) VALUES (99, 'x')"},
      {"on conflict rollback, enlisted second", false, "INSERT OR ROLLBACK INTO item (id, name) VALUES (99, 'x')"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TSQLTransaction appA, appB;
    A->SetTransaction(&appA);
    B->SetTransaction(&appB);
    TSQLConnection* failing = B.get();
    TSQLConnection* other = A.get();
    TTransactionHandler h;
    h.BeginTransaction();
    h.EnsureConnection(tc.FailingFirst ? failing : other);
    h.EnsureConnection(tc.FailingFirst ? other : failing);
    Insert(other, 1);
    Insert(failing, 1);
    EXPECT_THROW(failing->ExecuteDirect(tc.Statement), EDatabaseError);
    h.BeginTransaction();  // an inner level changes nothing
    EXPECT_FALSE(h.Commit());
    try {
      h.Commit();
      ADD_FAILURE() << "the commit reported success";
    } catch (const EDorv& e) {
      ADD_FAILURE() << "a framework error instead of the database's: " << e.Message();
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message(), ended);
    }
    EXPECT_FALSE(h.InTransaction());
    EXPECT_EQ(h.ConnectionCount(), 0);
    EXPECT_EQ(A->Transaction(), &appA);
    EXPECT_EQ(B->Transaction(), &appB);
    EXPECT_EQ(CountRows(*Db, "item"), 1);  // the row 99 of the setup only
    EXPECT_EQ(CountRows(*DbB, "item"), 1);
    // Both connections are usable again.
    A->ExecuteDirect("SELECT 1");
    B->ExecuteDirect("SELECT 1");
    appA.Rollback();
    appB.Rollback();
  }
}

// One nested transaction over a SQLite file and a PostgreSQL database: a statement of the inner
// level fails on PostgreSQL, the inner level rolls back, and neither database keeps anything.
TEST_F(TransactionTest, AnInnerFailureLeavesTheSQLiteFileAndPostgreSQLUnchanged) {
  TTestDatabase pg(TestEngine(TTestEngineKind::PostgreSQL));
  pg.Execute({"CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT)"});
  auto P = pg.NewConnection();
  TSQLTransaction appA, appP;
  A->SetTransaction(&appA);
  P->SetTransaction(&appP);
  for (const bool outerCommits : {true, false}) {
    SCOPED_TRACE(outerCommits ? "outer commit" : "outer rollback");
    TTransactionHandler h;
    h.BeginTransaction();
    h.EnsureConnection(A.get());
    Insert(A.get(), 1);
    h.BeginTransaction();
    h.EnsureConnection(P.get());
    Insert(P.get(), 1);
    Insert(A.get(), 2);
    EXPECT_THROW(Insert(P.get(), 1), EDatabaseError);  // the key is taken
    EXPECT_FALSE(h.Rollback());
    EXPECT_TRUE(h.RollbackPending());
    if (outerCommits) {
      try {
        h.Commit();
        ADD_FAILURE() << "no exception";
      } catch (const EDorvTransaction& e) {
        EXPECT_EQ(e.Message(), DoomedMessage());
      }
    } else {
      EXPECT_TRUE(h.Rollback());
    }
    EXPECT_FALSE(h.InTransaction());
    EXPECT_EQ(A->Transaction(), &appA);
    EXPECT_EQ(P->Transaction(), &appP);
    EXPECT_EQ(CountRows(*Db, "item"), 0);
    EXPECT_EQ(CountRows(pg, "item"), 0);
  }
  // Both connections work on: the same rows go in now.
  TTransactionHandler h;
  h.BeginTransaction();
  h.EnsureConnection(A.get());
  h.EnsureConnection(P.get());
  Insert(A.get(), 1);
  Insert(P.get(), 1);
  EXPECT_TRUE(h.Commit());
  EXPECT_EQ(CountRows(*Db, "item"), 1);
  EXPECT_EQ(CountRows(pg, "item"), 1);
}
