// The connection contract on every engine: parameters, typed values both ways, errors,
// RowsAffected, transactions, statement reuse and table names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>  // result code constants only

#include <array>
#include <clocale>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "SysUtils.h"
#include "TestEngines.h"

namespace {

using ::testing::HasSubstr;

// Gives each test an open connection with a transaction object of its own. The tests create tables
// with the same few names, such as t, and do not drop them, so they count on a database without
// another test's tables.
class EngineConnTest : public TEngineTest {
protected:
  void SetUp() override {
    TEngineTest::SetUp();
    GlobalDBLogHook = nullptr;
    Conn = Db->NewConnection();
    // The connection owns this transaction and frees it, so Trans is a plain pointer that is valid
    // only as long as Conn lives.
    Trans = new TSQLTransaction(Conn.get());
    Conn->SetTransaction(Trans);
    Conn->Open();
  }
  void TearDown() override { GlobalDBLogHook = nullptr; }

  // The text of the current engine: one entry per engine, in the order of TTestEngineKind.
  template <class T>
  const T& ByEngine(const std::array<T, 4>& aTexts) const {
    // The index is the engine's enumeration value, so for PostgreSQL the second entry is taken. A
    // list with fewer than four entries would still compile and leave the last ones empty.
    return aTexts[static_cast<size_t>(Kind())];
  }
  // A lower-case unquoted name as the engine reports it.
  std::string Folded(const std::string& aName) const {
    // Firebird folds unquoted names to upper case, so "z" is reported as "Z". The other engines
    // get the name back unchanged, which is right only for names written in lower case.
    return Kind() == TTestEngineKind::Firebird3 ? UpperCase(aName) : aName;
  }
  // What a SELECT without a table needs on this engine.
  std::string NoTable() const { return Kind() == TTestEngineKind::Firebird3 ? " FROM RDB$DATABASE" : ""; }

  // Tests rely on no transaction being left open by this: some check that Trans is inactive, or
  // start another transaction, directly after it.
  void Exec(const std::string& aSQL, TSQLConnection* aConn = nullptr) { ExecCommit(aConn ? *aConn : *Conn, aSQL); }
  // Reading runs in the connection's transaction, which stays open afterwards. Tests that go on to
  // write elsewhere or to look again for newer data commit after the call.
  std::string Scalar(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    return ScalarText(aConn ? *aConn : *Conn, aSQL);
  }

  // Opens an independent connection to the same database, to see what others see or to compete for
  // locks. Its transaction is owned by it and reached through Transaction().
  std::unique_ptr<TSQLConnection> Second() {
    auto c = Db->NewConnection();
    c->SetTransaction(new TSQLTransaction(c.get()));
    // With no waiting time a locked SQLite database answers at once instead of holding up the
    // test. The setting is added before Open, so that it is there when the connection is made.
    if (Kind() == TTestEngineKind::SQLite) c->Params()->Add("busy_timeout=0");
    c->Open();
    return c;
  }

  std::unique_ptr<TSQLConnection> Conn;
  TSQLTransaction* Trans = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Parameters both ways

struct TTypedCase {
  const char* Name;
  // The column of table v that the case writes and reads. Set fills the parameter for it, and
  // Check receives the field read back.
  const char* Column;
  std::function<void(TParam*)> Set;
  std::function<void(const TField*)> Check;
};

TEST_P(EngineConnTest, TypedValuesTravelBothWays) {
  // Types differ by engine where a common name is missing. MariaDB's plain DATETIME keeps no
  // fraction of a second, so the three digits are asked for to let the 250 milliseconds below
  // survive.
  Exec("CREATE TABLE v (id INTEGER NOT NULL PRIMARY KEY, i BIGINT, f DOUBLE PRECISION, b BOOLEAN, d " +
       ByEngine<std::string>({"DATETIME", "TIMESTAMP(3)", "DATETIME(3)", "TIMESTAMP"}) + ", s VARCHAR(200), m " +
       ByEngine<std::string>({"TEXT", "TEXT", "LONGTEXT", "BLOB SUB_TYPE TEXT"}) + ", x " +
       ByEngine<std::string>({"BLOB", "BYTEA", "LONGBLOB", "BLOB"}) + ")");
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 30, 250);
  // The text mixes single and double quotes, something that looks like a parameter, and characters
  // of two and three bytes in UTF-8, so faulty quoting or a wrong character set would change it.
  const std::string text = "h\xc3\xa9llo 'q' \"d\" :x \xe2\x82\xac";
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would be empty.
  const std::string bytes("\x00\x01\xfe\xff", 4);
  // The integer cases sit on the edges of their types. (1 << 53) + 1 is 9007199254740993, the
  // first whole number a double cannot hold; passed through one on its way, it would come back as
  // 9007199254740992.
  const TTypedCase cases[] = {
      {"integer min", "i", [](TParam* p) { p->SetAsInteger(INT32_MIN); },
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), INT32_MIN); }},
      {"int64 min", "i", [](TParam* p) { p->SetAsLargeInt(INT64_MIN); },
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), INT64_MIN); }},
      {"int64 max", "i", [](TParam* p) { p->SetAsLargeInt(INT64_MAX); },
       [](const TField* f) {
         EXPECT_EQ(f->AsLargeInt(), INT64_MAX);
         EXPECT_EQ(f->AsString(), "9223372036854775807");
       }},
      {"int64 above 32 bits", "i", [](TParam* p) { p->SetAsLargeInt((int64_t(1) << 53) + 1); },
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), (int64_t(1) << 53) + 1); }},
      {"variant int64", "i", [](TParam* p) { p->SetValue(Variant(int64_t(-7))); },
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), -7); }},
      {"float", "f", [](TParam* p) { p->SetAsFloat(3.141592653589793); },
       [](const TField* f) { EXPECT_EQ(f->AsFloat(), 3.141592653589793); }},
      {"true", "b", [](TParam* p) { p->SetAsBoolean(true); }, [](const TField* f) { EXPECT_TRUE(f->AsBoolean()); }},
      {"false", "b", [](TParam* p) { p->SetAsBoolean(false); }, [](const TField* f) { EXPECT_FALSE(f->AsBoolean()); }},
      {"date-time to the millisecond", "d", [when](TParam* p) { p->SetAsDateTime(when); },
       [](const TField* f) {
         // The decoded parts are compared, not the date-time values, because a date-time is a
         // floating-point number of days and may differ in its last bits after the trip.
         int y, mo, d, h, mi, s, ms;
         DecodeDateTime(f->AsDateTime(), y, mo, d, h, mi, s, ms);
         EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, ms}), std::vector<int>({2024, 2, 29, 13, 45, 30, 250}));
       }},
      {"UTF-8 string", "s", [text](TParam* p) { p->SetAsString(text); },
       [text](const TField* f) { EXPECT_EQ(f->AsString(), text); }},
      {"empty string", "s", [](TParam* p) { p->SetAsString(""); },
       [](const TField* f) {
         // An empty string is a value of its own and must not turn into NULL on the way, although
         // both read as "".
         EXPECT_FALSE(f->IsNull());
         EXPECT_EQ(f->AsString(), "");
       }},
      {"memo", "m", [](TParam* p) { p->SetAsMemo(std::string(100000, 'm') + "\xc3\xa9"); },
       [](const TField* f) { EXPECT_EQ(f->AsString(), std::string(100000, 'm') + "\xc3\xa9"); }},
      {"blob", "x", [bytes](TParam* p) { p->SetAsBlob(bytes); },
       [bytes](const TField* f) { EXPECT_EQ(f->AsString(), bytes); }},
  };
  // Shared by all runs, so each inserted row has its own key and the SELECT after it finds exactly
  // that row, also in the loop over the NULLs.
  int id = 0;
  // Writes one row through a parameter and reads it back in the same, still uncommitted
  // transaction. The column name is put into the SQL text because a parameter can stand only for a
  // value.
  auto run = [&](const std::string& aColumn, const std::function<void(TParam*)>& aSet,
                 const std::function<void(const TField*)>& aCheck) {
    TSQLQuery ins, sel;
    ins.SetDataBase(Conn.get());
    ins.SetSQL("INSERT INTO v (id, " + aColumn + ") VALUES (:id, :x)");
    ins.ParamByName("id")->SetAsInteger(++id);
    aSet(ins.ParamByName("x"));
    ins.ExecSQL();
    sel.SetDataBase(Conn.get());
    sel.SetSQL("SELECT " + aColumn + " AS x FROM v WHERE id = :id");
    sel.ParamByName("id")->SetAsInteger(id);
    sel.Open();
    // A failed ASSERT leaves only this lambda, so the cases after it still run.
    ASSERT_FALSE(sel.Eof());
    aCheck(sel.FieldByName("x"));
    sel.Close();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The check that the field is not NULL is added here for all cases, because a lost value could
    // otherwise pass, for example as 0 or false.
    run(c.Column, c.Set, [&](const TField* f) {
      EXPECT_FALSE(f->IsNull());
      c.Check(f);
    });
  }
  // NULL of every type, by clearing.
  const std::pair<const char*, TFieldType> typed[] = {{"i", ftInteger}, {"i", ftLargeint}, {"f", ftFloat},
                                                      {"b", ftBoolean}, {"d", ftDateTime}, {"s", ftString},
                                                      {"m", ftMemo},    {"x", ftBlob}};
  // Column i comes up twice, once as ftInteger and once as ftLargeint, so that a NULL of either
  // integer type is bound.
  for (const auto& [column, type] : typed) {
    SCOPED_TRACE(FieldTypeName(type));
    run(
        column,
        [type = type](TParam* p) {
          // A value is set first so that Clear has something to take away; the run must then bind
          // NULL and not the "1".
          p->SetAsString("1");
          p->SetDataType(type);
          p->Clear();
        },
        [](const TField* f) {
          EXPECT_TRUE(f->IsNull());
          // NULL reads as 0 and as an empty text without raising, so code that must tell it from a
          // real zero has to ask IsNull.
          EXPECT_EQ(f->AsLargeInt(), 0);
          EXPECT_EQ(f->AsString(), "");
          EXPECT_TRUE(f->Value().IsNull());
        });
  }
  Trans->Commit();
  // Values were bound, not spliced into the text: the quotes and ":x" came back unchanged above,
  // and a parameter compares as a value.
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT count(*) AS n FROM v WHERE s = :s");
  q.ParamByName("s")->SetAsString(text);
  q.Open();
  // Just one of the rows holds this text, the one from the UTF-8 case; rows where s is NULL do not
  // match an equality.
  EXPECT_EQ(q.FieldByName("n")->AsInteger(), 1);
}

TEST_P(EngineConnTest, ParametersInLiteralsAndCommentsAreNoParameters) {
  Exec("CREATE TABLE t (a VARCHAR(10))");
  Exec("INSERT INTO t VALUES ('Y')");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // Of the four names behind a colon only :y is a parameter. :x is inside a string, :w in a
  // comment that the line break ends, and :v in a block comment.
  q.SetSQL("SELECT ':x' AS lit, a FROM t WHERE a = :y -- :w\n /* :v */");
  ASSERT_EQ(q.Params()->Count(), 1);
  EXPECT_EQ(q.Params()->Items(0)->Name(), "y");
  q.ParamByName("y")->SetAsString("Y");
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("lit")->AsString(), ":x");
  EXPECT_EQ(q.FieldByName("a")->AsString(), "Y");
}

TEST_P(EngineConnTest, NamesBindWithoutRegardToCaseAndOnce) {
  Exec("CREATE TABLE n (a INTEGER, b INTEGER, s VARCHAR(10))");
  Exec("INSERT INTO n VALUES (5, 1, 'a')");
  Exec("INSERT INTO n VALUES (1, 5, 'b')");
  Exec("INSERT INTO n VALUES (2, 3, 'c')");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // The three spellings are one parameter and it is set once. With 5 the first row matches by a,
  // the second by b and the third by 2 + 3, so the count is 3 only if the value reached all three
  // places.
  q.SetSQL("SELECT count(*) AS s FROM n WHERE a = :Id OR b = :ID OR a + b = :id");
  ASSERT_EQ(q.Params()->Count(), 1);
  q.ParamByName("iD")->SetAsInteger(5);
  q.Open();
  EXPECT_EQ(q.FieldByName("S")->AsInteger(), 3);

  // Names with "$" or letters beyond ASCII bind whole.
  TSQLQuery r;
  r.SetDataBase(Conn.get());
  // The literal is split before the last letter because "e" is a hexadecimal digit and would
  // otherwise be read as part of the escape \x9F.
  r.SetSQL("SELECT count(*) AS s FROM n WHERE s = :amount$ OR s = :Gr\xC3\xB6\xC3\x9F" "e");
  ASSERT_EQ(r.Params()->Count(), 2);
  r.ParamByName("amount$")->SetAsString("a");
  r.ParamByName("Gr\xC3\xB6\xC3\x9F" "e")->SetAsString("c");
  r.Open();
  EXPECT_EQ(r.FieldByName("s")->AsInteger(), 2);
}

TEST_P(EngineConnTest, ExtraParametersAreIgnoredAndMissingOnesRaise) {
  Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  TParams given;
  // The given name is in upper case while the statement says :a; matching by name must ignore the
  // difference.
  given.CreateParam(ftUnknown, "A")->SetAsInteger(1);
  given.CreateParam(ftUnknown, "b")->SetAsString("one");
  given.CreateParam(ftUnknown, "unused")->SetAsInteger(99);
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t (a, b) VALUES (:a, :b)");
  // Assign replaces the query's whole list, so it now holds three parameters for a statement that
  // uses two.
  q.Params()->Assign(&given);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1);

  // After Assign replaced the parameters, a name the statement needs is missing.
  given.Delete(1);
  // The list now holds "A" and "unused": two parameters for two placeholders. A comparison of the
  // counts would pass, so the missing one can be found only by its name.
  q.Params()->Assign(&given);
  try {
    q.ExecSQL();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter \"b\" not found");
  }
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
}

TEST_P(EngineConnTest, PositionalParametersRaise) {
  Exec("CREATE TABLE t (a INTEGER)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // A question mark has no name that a value could be matched to, so it is refused on each engine,
  // even where the database itself would take it.
  q.SetSQL("SELECT a FROM t WHERE a = ?");
  EXPECT_THROW(q.Open(), EDatabaseError);
}

// ---------------------------------------------------------------------------------------------
// Errors carry the database's message

TEST_P(EngineConnTest, DatabaseErrorsCarryTheDatabaseMessage) {
  Exec("CREATE TABLE Product (ID INTEGER NOT NULL PRIMARY KEY, Name VARCHAR(20) NOT NULL)");
  Exec("INSERT INTO Product VALUES (1, 'a')");
  struct {
    const char* SQL;
    std::array<const char*, 4> Message;  // SQLite's in full, a telling part of the others'
    // These are SQLite's extended result codes, which tell a primary key violation from a NOT NULL
    // violation; the plain code would be the same for both.
    int SQLiteCode;
  } cases[] = {
      {"INSERT INTO Product VALUES (1, 'b')",
       {"UNIQUE constraint failed: Product.ID", DuplicateKeyMessage(TTestEngineKind::PostgreSQL),
        "Duplicate entry '1' for key 'PRIMARY'", DuplicateKeyMessage(TTestEngineKind::Firebird3)},
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"INSERT INTO Product VALUES (2, NULL)",
       {"NOT NULL constraint failed: Product.Name", "violates not-null constraint", "Column 'Name' cannot be null",
        "validation error for column \"PRODUCT\".\"NAME\""},
       SQLITE_CONSTRAINT_NOTNULL},
      {"SELEC 1",
       {"near \"SELEC\": syntax error", "syntax error at or near \"SELEC\"", "You have an error in your SQL syntax",
        "Token unknown"},
       SQLITE_ERROR},
      {"SELECT * FROM Nope",
       {"no such table: Nope", "relation \"nope\" does not exist", "Nope' doesn't exist", "Table unknown"},
       SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SQL);
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(c.SQL);
    try {
      // ExecSQL prepares and runs in one call, so it raises both for the texts that cannot be
      // prepared and for the rows that a constraint refuses.
      q.ExecSQL();
      FAIL() << "no exception";
    } catch (const EDatabaseError& e) {
      if (Kind() == TTestEngineKind::SQLite) {
        EXPECT_STREQ(e.what(), ByEngine(c.Message));
        // The error is caught as its base class; the code is available only from the derived one.
        // The ASSERT stops before a null pointer would be used.
        const auto* withCode = dynamic_cast<const ESQLDatabaseError*>(&e);
        ASSERT_NE(withCode, nullptr);
        EXPECT_EQ(withCode->ErrorCode(), c.SQLiteCode);
      } else {
        // The servers put more text around the message, so only a telling part is looked for.
        EXPECT_THAT(e.what(), HasSubstr(ByEngine(c.Message)));
      }
    }
    // A failed statement leaves the transaction to roll back (some engines refuse all else).
    Trans->Rollback();
  }
  // The failed statements left the connection usable.
  EXPECT_EQ(Scalar("SELECT count(*) FROM Product"), "1");
}

// ---------------------------------------------------------------------------------------------
// RowsAffected

TEST_P(EngineConnTest, RowsAffectedCountsDMLOnly) {
  Exec("CREATE TABLE r (a INTEGER)");
  // WITH in front of an INSERT is run on these two engines only. The case adds a row where it
  // runs, which is why the final DELETE expects 4 rows on them and 3 on the others.
  const bool withDML = Kind() == TTestEngineKind::SQLite || Kind() == TTestEngineKind::PostgreSQL;
  // Rows is the expected count, with -1 for a statement that has none. The cases build on each
  // other: 1 row, then a + 1 and a + 2 from it make 3, all of which the two updates after it
  // touch. Their order cannot be changed freely.
  struct {
    std::string SQL;
    int64_t Rows;
    bool Run;
  } cases[] = {
      {"INSERT INTO r VALUES (1)", 1, true},
      {"INSERT INTO r SELECT a + 1 FROM r UNION ALL SELECT a + 2 FROM r", 2, true},
      {"UPDATE r SET a = a * 10", 3, true},
      {"UPDATE r SET a = a", 3, true},  // rows found, also where nothing changed
      {"UPDATE r SET a = 0 WHERE a < 0", 0, true},
      {"SELECT * FROM r", -1, true},
      {"CREATE TABLE r2 (b INTEGER)", -1, true},  // not the count of the previous statement
      {"WITH w(x) AS (SELECT 7) INSERT INTO r SELECT x FROM w", 1, withDML},  // where WITH leads DML
      {"DELETE FROM r", withDML ? 4 : 3, true},
  };
  // One query object runs all the cases, so a count left over from the statement before would be
  // noticed.
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  for (const auto& c : cases) {
    if (!c.Run) continue;
    q.SetSQL(c.SQL);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), c.Rows) << c.SQL;
  }
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_P(EngineConnTest, CommitAndRollbackAsSeenFromASecondConnection) {
  Exec("CREATE TABLE t (a INTEGER)");
  auto other = Second();
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (1)");
  EXPECT_FALSE(Trans->Active());
  q.ExecSQL();  // starts the transaction
  EXPECT_TRUE(Trans->Active());
  // The uncommitted row must be invisible to the second connection, which therefore still counts
  // 0.
  EXPECT_EQ(Scalar("SELECT count(*) FROM t", other.get()), "0");
  // The reader's transaction has to end first. On SQLite its lock can stand in the way of the
  // commit, and on the servers it may keep its old view of the data and go on showing 0.
  other->Transaction()->Commit();
  Trans->Commit();
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT count(*) FROM t", other.get()), "1");
  other->Transaction()->Commit();

  // The same query runs a second time and starts a new transaction by itself. Rolled back, its row
  // is seen by neither connection and both still count 1.
  q.ExecSQL();
  Trans->Rollback();
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT count(*) FROM t", other.get()), "1");
  other->Transaction()->Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
  Trans->Commit();
}

// A COMMIT the database refuses leaves the transaction active: committing again fails again,
// rolling back ends it, and nothing of it was stored.
TEST_P(EngineConnTest, FailedCommitLeavesTheTransactionActive) {
  // The fixture's connection is open already, and foreign_keys has to be set before opening, so
  // this test makes a connection of its own.
  auto c = Db->NewConnection();
  if (Kind() == TTestEngineKind::SQLite) c->Params()->Add("foreign_keys=on");
  auto* t = new TSQLTransaction(c.get());
  c->SetTransaction(t);
  // These statements create the child table with a foreign key that is checked only at the commit.
  // An empty list means that the engine has no such check, and the test is skipped before anything
  // is opened.
  const std::vector<std::string> setup = CheckedAtCommitDDL(Kind(), "child", "pid", "parent");
  if (setup.empty()) GTEST_SKIP() << Engine().Name << " checks every constraint when the statement runs";
  c->Open();
  Exec("CREATE TABLE parent (ID INTEGER NOT NULL PRIMARY KEY)", c.get());
  for (const std::string& s : setup) Exec(s, c.get());
  TSQLQuery q;
  q.SetDataBase(c.get());
  // The parent table is empty, so 42 points to no row. The insert itself still succeeds, because
  // the check waits for the commit.
  q.SetSQL("INSERT INTO child VALUES (1, 42)");
  q.ExecSQL();
  try {
    t->Commit();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    if (Kind() == TTestEngineKind::SQLite) {
      EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    }
    EXPECT_THAT(e.what(), HasSubstr(CheckedAtCommitMessage(Kind())));
  }
  // The object must follow the database here: were it marked as finished, the caller could no
  // longer roll back what is still pending.
  EXPECT_TRUE(t->Active());
  EXPECT_THROW(t->Commit(), EDatabaseError);
  t->Rollback();
  EXPECT_FALSE(t->Active());
  EXPECT_EQ(Scalar("SELECT count(*) FROM child", c.get()), "0");
  // The transaction that the count started commits without trouble, so nothing of the refused work
  // is left in it.
  t->Commit();
}

// A statement that makes the database roll the transaction back ends the work done so far: the
// next statement and the commit say so instead of starting afresh. Each engine gets there its
// own way: a trigger on SQLite, a deadlock on MariaDB, a ROLLBACK statement on Firebird.
// PostgreSQL keeps a transaction whose statement failed open but refuses all but its rollback:
// the commit fails and leaves it active.
TEST_P(EngineConnTest, ATransactionTheDatabaseEndedIsNotSilentlyReplaced) {
  Exec("CREATE TABLE t (v VARCHAR(10))");
  // Table k only serves to provoke the failure: its first row for the duplicate key on PostgreSQL,
  // and both rows for the deadlock on MariaDB. What was lost or kept is read from t.
  Exec("CREATE TABLE k (id INTEGER NOT NULL PRIMARY KEY, n INTEGER)");
  Exec("INSERT INTO k VALUES (1, 0)");
  Exec("INSERT INTO k VALUES (2, 0)");
  if (Kind() == TTestEngineKind::SQLite)
    Exec("CREATE TRIGGER no_bad BEFORE INSERT ON t WHEN new.v = 'bad' BEGIN SELECT RAISE(ROLLBACK, 'bad row'); END");
  auto run = [&](TSQLConnection* aConn, const std::string& aSQL) {
    TSQLQuery q;
    q.SetDataBase(aConn);
    q.SetSQL(aSQL);
    q.ExecSQL();
  };
  auto insert = [&](const std::string& aValue) {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL("INSERT INTO t VALUES (:v)");
    q.ParamByName("v")->SetAsString(aValue);
    q.ExecSQL();
  };
  // The statement after which the database has ended the transaction.
  auto endIt = [&] {
    switch (Kind()) {
      case TTestEngineKind::SQLite:
        // This value fires the trigger, whose RAISE(ROLLBACK) undoes the whole transaction and not
        // just this insert.
        insert("bad");
        break;
      case TTestEngineKind::PostgreSQL:
        run(Conn.get(), "INSERT INTO k VALUES (1, 1)");
        break;
      case TTestEngineKind::MariaDB: {
        // The other transaction has done more, so this one is the deadlock's victim.
        auto other = Second();
        // From here on the other connection holds the lock on row 2, while the next line gives the
        // lock on row 1 to this one.
        for (int i = 0; i < 20; ++i) run(other.get(), "UPDATE k SET n = n + 1 WHERE id = 2");
        run(Conn.get(), "UPDATE k SET n = n + 1 WHERE id = 1");
        // This update waits for row 1 and would block the test, so it runs on a thread of its own.
        // The next update asks for row 2 and closes the circle; whichever of the two arrives
        // first, the result is a deadlock, so no pause is needed.
        auto blocked = std::async(std::launch::async, [&] { run(other.get(), "UPDATE k SET n = n + 1 WHERE id = 1"); });
        try {
          run(Conn.get(), "UPDATE k SET n = n + 1 WHERE id = 2");
        } catch (...) {
          // The database has rolled this connection back, which frees row 1 and lets the waiting
          // update finish. Only after get() is the other connection no longer in use by the thread
          // and can be rolled back here. The error is then passed on to the caller.
          blocked.get();
          other->Transaction()->Rollback();
          throw;
        }
        blocked.get();
        other->Transaction()->Rollback();
        break;
      }
      case TTestEngineKind::Firebird3:
        // Firebird rolls back by itself only when the attachment goes; a ROLLBACK statement run
        // through a query ends the transaction behind the connection's back as well.
        run(Conn.get(), "ROLLBACK");
        break;
    }
  };
  const std::string ended = "The transaction was ended by the database (its work is lost); roll it back before going on";
  // Both ways out are tried one after the other on the same connection, so the second pass also
  // shows that the first left nothing behind.
  for (const bool commitFirst : {true, false}) {
    SCOPED_TRACE(commitFirst ? "commit" : "rollback");
    // Starts the transaction and stands for the work that will be lost.
    insert("Ann");
    if (Kind() == TTestEngineKind::Firebird3)
      endIt();
    else
      EXPECT_THROW(endIt(), EDatabaseError);
    try {
      // Were this insert to start a new transaction without a word, "Cy" would be stored while
      // "Ann" is missing, and the caller would take the two for one unit of work.
      insert("Cy");
      FAIL() << "a new transaction was started";
    } catch (const EDatabaseError& e) {
      // PostgreSQL rolls an aborted transaction back at once: ended by the database as well.
      if (Kind() != TTestEngineKind::MariaDB) {
        // On MariaDB it is enough that the insert raises; the wording is compared on the other
        // three engines.
        EXPECT_EQ(e.Message(), ended);
      }
    }
    if (commitFirst) {
      try {
        // The commit must not report success, because there is nothing left that it could store.
        Trans->Commit();
        FAIL() << "the commit reported success";
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), ended);
      }
    } else {
      Trans->Rollback();
    }
    // Here the failed commit ends the transaction object too, unlike a commit that the database
    // refuses, after which the transaction is still open.
    EXPECT_FALSE(Trans->Active());
    // Then the connection is usable again.
    insert("Dee");
    Trans->Commit();
    // Each pass keeps just its "Dee", so the count is 1 after the first and 2 after the second.
    // The next line counts all rows and so proves that "Ann", "bad" and "Cy" are not there.
    EXPECT_EQ(Scalar("SELECT count(*) FROM t WHERE v = 'Dee'"), commitFirst ? "1" : "2");
    EXPECT_EQ(Scalar("SELECT count(*) FROM t"), commitFirst ? "1" : "2");
  }
}

TEST_P(EngineConnTest, SeveralTransactionObjectsShareOneConnection) {
  Exec("CREATE TABLE t (a INTEGER)");
  TSQLTransaction t2;
  t2.SetDataBase(Conn.get());
  Trans->StartTransaction();
  try {
    // A connection carries one transaction at a time. The refused start must leave t2 inactive and
    // the running transaction untouched.
    t2.StartTransaction();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    if (Kind() == TTestEngineKind::SQLite) {
      EXPECT_STREQ(e.what(), "cannot start a transaction within a transaction");
    }
  }
  EXPECT_FALSE(t2.Active());
  EXPECT_TRUE(Trans->Active());
  EXPECT_THROW(Trans->StartTransaction(), EDatabaseError);
  Trans->Commit();

  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // The query's own transaction goes before that of the connection: running it starts t2 and
  // leaves Trans inactive.
  q.SetTransaction(&t2);
  q.SetSQL("INSERT INTO t VALUES (1)");
  q.ExecSQL();
  EXPECT_TRUE(t2.Active());
  EXPECT_FALSE(Trans->Active());
  t2.Commit();
  // The count runs in Trans, which can start only because t2 has been committed before it.
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
  Trans->Commit();
}

TEST_P(EngineConnTest, TransactionFreedWhileActiveRollsBack) {
  Exec("CREATE TABLE t (a INTEGER)");
  // This row is committed beforehand, so the count at the end tells the outcomes apart: 1 means
  // that the insert through t2 was rolled back, 2 that it was stored.
  Exec("INSERT INTO t VALUES (0)");
  // No owner is given, because the test deletes the object itself at the moment it chooses.
  auto* t2 = new TSQLTransaction();
  t2->SetDataBase(Conn.get());
  TSQLQuery sel, ins;
  for (TSQLQuery* q : {&sel, &ins}) {
    q->SetDataBase(Conn.get());
    q->SetTransaction(t2);
  }
  sel.SetSQL("SELECT a FROM t");
  sel.Open();  // an open query on the transaction when it goes
  ins.SetSQL("INSERT INTO t VALUES (1)");
  ins.ExecSQL();
  EXPECT_TRUE(t2->Active());
  delete t2;
  EXPECT_FALSE(sel.Active());
  EXPECT_EQ(sel.Transaction(), nullptr);
  EXPECT_EQ(ins.Transaction(), nullptr);
  // The connection must forget the object as well, or its next statement would use a deleted
  // transaction.
  EXPECT_EQ(Conn->ActiveTransaction(), nullptr);
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
  Trans->Commit();
}

TEST_P(EngineConnTest, ReplacingAnActiveTransactionRaises) {
  TSQLTransaction other;
  Trans->StartTransaction();
  try {
    Conn->SetTransaction(&other);
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot replace the transaction of a connection while it is active");
  }
  // The refusal comes before anything is changed: the connection keeps its transaction, and the
  // new one has not been attached.
  EXPECT_EQ(Conn->Transaction(), Trans);
  EXPECT_EQ(other.DataBase(), nullptr);
  Trans->Commit();
  // Allowed now that the active transaction is finished. Trans is merely unlinked; the connection
  // still owns it and frees it later.
  Conn->SetTransaction(&other);
  EXPECT_EQ(Conn->Transaction(), &other);
  EXPECT_EQ(other.DataBase(), Conn.get());
  Conn->SetTransaction(nullptr);
  // A query needs a transaction, its own or the connection's. With neither it raises on opening
  // instead of reading outside one.
  EXPECT_THROW(
      {
        TSQLQuery q;
        q.SetDataBase(Conn.get());
        q.SetSQL("SELECT 1 AS one" + NoTable());
        q.Open();
      },
      EDatabaseError);
}

TEST_P(EngineConnTest, CommitClosesOpenQueriesAndActiveFollowsTheDatabase) {
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT 1 AS one" + NoTable());
  q.Open();
  EXPECT_TRUE(q.Active());
  Trans->Commit();
  // The commit takes the result set away, so the query is closed with it; it then reports Eof, and
  // a loop over its rows simply ends.
  EXPECT_FALSE(q.Active());
  EXPECT_TRUE(q.Eof());
  // A closed query's fields have nothing to read (an open one without a row reads NULL).
  EXPECT_THROW(q.FieldByName("one")->IsNull(), EDatabaseError);

  // A COMMIT run as SQL ends the transaction behind the object's back.
  TSQLQuery c;
  c.SetDataBase(Conn.get());
  c.SetSQL("COMMIT");
  c.ExecSQL();
  EXPECT_FALSE(Trans->Active());
  // Starting a transaction that counts as active raises, so this call works only because the
  // object noticed that the COMMIT had ended it.
  Trans->StartTransaction();
  EXPECT_TRUE(Trans->Active());
  Trans->Rollback();
}

TEST_P(EngineConnTest, ClosingTheConnectionRollsBack) {
  Exec("CREATE TABLE t (a INTEGER)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (1)");
  q.ExecSQL();
  // Closing with an uncommitted insert drops that row, which is why the count after reopening is
  // 0.
  Conn->Close();
  EXPECT_FALSE(Trans->Active());
  Conn->Open();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "0");
  // The text and the database set before the closing are still in place, so the same object can be
  // run again as it is.
  q.ExecSQL();  // the query prepares again on the reopened connection
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
}

// ---------------------------------------------------------------------------------------------
// Result sets

TEST_P(EngineConnTest, EmptyResultStillHasItsFields) {
  Exec("CREATE TABLE e (a INTEGER, b VARCHAR(10))");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT a, b FROM e");
  q.Open();
  EXPECT_TRUE(q.Eof());
  ASSERT_EQ(q.FieldCount(), 2);
  // The column was created as b; finding it as "B" shows that field names are looked up without
  // regard to case on each engine.
  EXPECT_NE(q.FindField("B"), nullptr);
  // An open query without rows still has field objects, and reading them gives NULL; only a closed
  // query raises.
  EXPECT_TRUE(q.FieldByName("a")->IsNull());
}

TEST_P(EngineConnTest, OpenRefusesStatementsWithoutResult) {
  Exec("CREATE TABLE t (a INTEGER)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (1)");
  try {
    q.Open();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "The statement returns no result set; run it with ExecSQL");
  }
  EXPECT_FALSE(Trans->Active());  // nothing was started for it
  // The count shows that the insert was refused before it ran. Had it run and then been reported,
  // there would be one row.
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "0");
}

TEST_P(EngineConnTest, TextThatIsNoNumberRaisesConvertError) {
  Exec("CREATE TABLE t (a VARCHAR(10))");
  Exec("INSERT INTO t VALUES ('abc')");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT a FROM t");
  q.Open();
  try {
    q.FieldByName("a")->AsInteger();
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    // The message quotes the text and the field's name as the engine reports it, so on Firebird it
    // says "A".
    EXPECT_EQ(e.Message(), "\"abc\" is not a valid integer value for field \"" + Folded("a") + "\"");
  }
  EXPECT_THROW(q.FieldByName("a")->AsLargeInt(), EConvertError);
}

TEST_P(EngineConnTest, FloatTextUsesAPointUnderAnyLocale) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The returned pointer may be overwritten by the next setlocale call, so the name is copied
  // before the locale is changed.
  const std::string saved = old ? old : "C";
  // German writes a decimal comma. Conversions that follow the locale would print 2.5 as "2,5" and
  // stop reading "1.25" at the point, giving 1.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale on this machine";
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT 2.5E0 AS f, '1.25' AS t" + NoTable());
  q.Open();
  EXPECT_EQ(q.FieldByName("f")->AsString(), "2.5");
  EXPECT_EQ(q.FieldByName("t")->AsFloat(), 1.25);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST_P(EngineConnTest, TwoOpenQueriesOfOneTextReadIndependently) {
  Exec("CREATE TABLE t (a INTEGER)");
  for (int i = 1; i <= 3; ++i) Exec("INSERT INTO t VALUES (" + std::to_string(i) + ")");
  TSQLQuery q1, q2;
  for (TSQLQuery* q : {&q1, &q2}) {
    q->SetDataBase(Conn.get());
    q->SetSQL("SELECT a FROM t ORDER BY a");
    // The second query opens while the first is still reading. The text is the same, but each must
    // have its own position: were one statement shared, moving q1 would move q2 too.
    q->Open();
  }
  q1.Next();
  q1.Next();
  EXPECT_EQ(q1.FieldByName("a")->AsInteger(), 3);
  // q1 has moved on twice and stands on 3, while q2 is still on its first row.
  EXPECT_EQ(q2.FieldByName("a")->AsInteger(), 1);
  q2.Next();
  EXPECT_EQ(q2.FieldByName("a")->AsInteger(), 2);
}

// ---------------------------------------------------------------------------------------------
// Prepared statements

TEST_P(EngineConnTest, SameTextIsPreparedOnce) {
  Exec("CREATE TABLE t (a INTEGER)");
  std::vector<std::pair<TDBEventType, std::string>> events;
  // Set only after the table was created, so the lists hold nothing but the events of the three
  // inserts.
  Conn->SetOnLog([&](TSQLConnection*, TDBEventType t, const std::string& m) { events.emplace_back(t, m); });
  for (int i = 0; i < 3; ++i) {
    TSQLQuery q;  // a new query each time, as callers do
    q.SetDataBase(Conn.get());
    q.SetSQL("INSERT INTO t VALUES (:a)");
    q.ParamByName("a")->SetAsInteger(i);
    q.ExecSQL();
  }
  int prepares = 0, executes = 0;
  for (const auto& e : events) {
    if (e.first == detPrepare) ++prepares;
    if (e.first == detExecute) ++executes;
  }
  // The query object is gone after each round, so a single preparation means that the connection
  // kept the statement and handed it to the next query of the same text.
  EXPECT_EQ(prepares, 1);
  EXPECT_EQ(executes, 3);
  // The handler refers to a local vector, so it is removed before that goes out of scope.
  Conn->SetOnLog(nullptr);
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT sum(a) FROM t"), "3");
}

// One query object that sets the same text again before each run, letting go of its statement
// in between (as a pool of queries does): each run starts with the parameters the text gives,
// whatever the last run did to them, and runs its own statement even when the statement cache
// was emptied or the connection reopened meanwhile.
TEST_P(EngineConnTest, AQuerySettingItsTextAgainStartsOver) {
  Exec("CREATE TABLE t (a INTEGER, b INTEGER)");
  const std::string sql = "INSERT INTO t (a, b) VALUES (:a, :b)";
  TSQLQuery q, other;
  q.SetDataBase(Conn.get());
  other.SetDataBase(Conn.get());
  // Counts the runs and is also the value written to b, so after run n there are exactly n rows
  // with b <= n, which the other query checks.
  int row = 0;
  // Another statement, which then waits idle as the newest (where a freed one may have been).
  auto runOther = [&](const std::string& aCase) {
    other.SetSQL("SELECT count(*) AS n FROM t WHERE b <= :b");
    other.ParamByName("b")->SetAsInteger(row);
    other.Open();
    EXPECT_EQ(other.FieldByName("n")->AsInteger(), row) << aCase;
    other.Unprepare();
  };
  struct TCase {
    const char* Name;
    std::function<void()> Change;  // done after the last run
  };
  const TCase cases[] = {
      {"values, types and directions",
       [&] {
         // Leaves a value and a type on the first parameter and another direction on the second;
         // none of them may survive setting the text again.
         q.ParamByName("a")->SetAsString("x");
         q.Params()->Items(1)->SetParamType(ptOutput);
       }},
      {"names swapped",
       [&] {
         // If the swapped names were kept, setting "b" would fill the first placeholder, and the
         // row would hold the number in a and NULL in b.
         q.Params()->Items(0)->SetName("b");
         q.Params()->Items(1)->SetName("a");
       }},
      {"a parameter added", [&] { q.Params()->CreateParam(ftInteger, "c")->SetAsInteger(9); }},
      {"a parameter deleted", [&] { q.Params()->Delete(0); }},
      {"the statement cache emptied",
       [&] {
         // Size 0 empties the cache and 64 allows caching again. The other statement then runs
         // first, so a query still holding on to its old statement could meet a different one in
         // its place.
         Conn->SetStatementCacheSize(0);
         Conn->SetStatementCacheSize(64);
         runOther("the statement cache emptied");
       }},
      {"the connection reopened",
       [&] {
         // The commit comes first because closing rolls back, and the rows of the earlier runs are
         // still needed for the final comparison.
         Trans->Commit();
         Conn->Close();
         Conn->Open();
         runOther("the connection reopened");
       }},
  };
  std::string expected;
  auto run = [&](const std::string& aCase) {
    // The text equals the one already set, and yet it must not be skipped: the parameters have to
    // be built anew from it, unnamed leftovers and changes included.
    q.SetSQL(sql);
    ASSERT_EQ(q.Params()->Count(), 2) << aCase;
    const char* names[] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
      const TParam* p = q.Params()->Items(i);
      EXPECT_EQ(p->Name(), names[i]) << aCase;
      EXPECT_TRUE(p->IsNull()) << aCase;
      EXPECT_EQ(p->DataType(), ftUnknown) << aCase;
      EXPECT_EQ(p->ParamType(), ptInput) << aCase;
    }
    ++row;
    q.ParamByName("b")->SetAsInteger(row);  // :a stays NULL
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 1) << aCase;
    // Lets go of the statement while the query object lives on, so the next run has to obtain one
    // again.
    q.Unprepare();
    runOther(aCase);
    expected += "null/" + std::to_string(row) + " ";
  };
  // The run without any change gives the baseline; the six cases follow, so seven rows are
  // expected, from "null/1" to "null/7".
  run("first run");
  for (const TCase& c : cases) {
    c.Change();
    run(c.Name);
  }
  Trans->Commit();
  TSQLQuery check;
  check.SetDataBase(Conn.get());
  check.SetSQL("SELECT a, b FROM t ORDER BY b");
  check.Open();
  std::string seen;
  for (; !check.Eof(); check.Next())
    seen += (check.FieldByName("a")->IsNull() ? std::string("null") : check.FieldByName("a")->AsString()) + "/" +
            check.FieldByName("b")->AsString() + " ";
  EXPECT_EQ(seen, expected);
}

TEST_P(EngineConnTest, CachedStatementsFollowSchemaChanges) {
  Exec("CREATE TABLE s (a INTEGER)");
  Exec("INSERT INTO s VALUES (1)");
  // Puts the text into the statement cache while the table has one column. The same text is used
  // after each change below.
  EXPECT_EQ(Scalar("SELECT * FROM s"), "1");
  // The read has to end before the table is altered, since an open transaction can keep a lock on
  // it.
  Trans->Commit();
  Exec(ByEngine<std::string>({"ALTER TABLE s ADD COLUMN b VARCHAR(10) DEFAULT 'bee' NOT NULL",
                              "ALTER TABLE s ADD COLUMN b VARCHAR(10) DEFAULT 'bee' NOT NULL",
                              "ALTER TABLE s ADD COLUMN b VARCHAR(10) DEFAULT 'bee' NOT NULL",
                              "ALTER TABLE s ADD b VARCHAR(10) DEFAULT 'bee' NOT NULL"}));
  {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL("SELECT * FROM s");
    q.Open();
    // A cached statement that kept its old description would still give one column here.
    ASSERT_EQ(q.FieldCount(), 2);
    EXPECT_EQ(q.FieldByName("b")->AsString(), "bee");
  }
  Trans->Commit();
  Exec("DROP TABLE s");
  // The new table has the same name but its columns are in another order and of other types. With
  // the old layout, the first column would be taken for a and the number read from "zed".
  Exec("CREATE TABLE s (z VARCHAR(10), a INTEGER)");
  Exec("INSERT INTO s VALUES ('zed', 5)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT * FROM s");
  q.Open();
  ASSERT_EQ(q.FieldCount(), 2);
  EXPECT_EQ(q.Fields()->Items(0)->FieldName(), Folded("z"));
  EXPECT_EQ(q.FieldByName("a")->AsInteger(), 5);
  q.Close();
  Trans->Commit();
  Exec("DROP TABLE s");
  // With the table gone the cached statement must not answer from what it knew; it has to raise
  // like a newly prepared one.
  EXPECT_THROW(Scalar("SELECT * FROM s"), EDatabaseError);
  Trans->Rollback();
}

// Fields that a finished query of a text leaves serve the next query of it, reading that
// query's rows; once the statement was prepared again for a changed table, they do not.
TEST_P(EngineConnTest, FieldsOfAFinishedQueryServeTheNextOneOfItsText) {
  Exec("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  Exec("INSERT INTO t VALUES (1, 'one')");
  Exec("INSERT INTO t VALUES (2, 'two')");
  const std::string sql = "SELECT * FROM t ORDER BY a";
  std::string seen;
  // Both rounds use the same text with a new query object. The second may take over the field
  // objects of the first, so it must read its own rows from the start and not what those fields
  // held last.
  for (int i = 0; i < 2; ++i) {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(sql);
    q.Open();
    ASSERT_EQ(q.FieldCount(), 2);
    for (; !q.Eof(); q.Next()) seen += q.FieldByName("b")->AsString() + IntToStr(q.FieldByName("a")->AsInteger()) + " ";
    EXPECT_TRUE(q.FieldByName("a")->IsNull());  // past the end
  }
  EXPECT_EQ(seen, "one1 two2 one1 two2 ");
  Trans->Commit();

  // The statement is prepared again by a run that builds no fields: the fields left behind are
  // of the old columns.
  const std::string all = "SELECT * FROM t";
  {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(all);
    q.Open();
    q.Close();
    Trans->Commit();
    // The column is renamed after the query is closed but while its fields are still kept for the
    // text.
    Exec(ByEngine<std::string>({"ALTER TABLE t RENAME COLUMN a TO z", "ALTER TABLE t RENAME COLUMN a TO z",
                                "ALTER TABLE t RENAME COLUMN a TO z", "ALTER TABLE t ALTER COLUMN a TO z"}));
    q.ExecSQL();
  }
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL(all);
  q.Open();
  ASSERT_EQ(q.FieldCount(), 2);
  EXPECT_EQ(q.Fields()->Items(0)->FieldName(), Folded("z"));
  EXPECT_EQ(q.FieldByName("z")->AsInteger(), 1);
  q.Close();
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Table names and direct execution

TEST_P(EngineConnTest, TableNamesAreSortedAndSystemTablesOnRequest) {
  // AUTOINCREMENT makes SQLite create its own table sqlite_sequence, which gives the listing with
  // system tables something to show.
  Exec(Kind() == TTestEngineKind::SQLite ? "CREATE TABLE zeta (id INTEGER PRIMARY KEY AUTOINCREMENT)"
                                         : "CREATE TABLE zeta (id INTEGER NOT NULL PRIMARY KEY)");
  // The mixed case and the underscore show that names are sorted by byte value. "A" comes before
  // "a", so Alpha precedes a_b; folded to lower case by PostgreSQL, the underscore comes before
  // "l" and a_b precedes alpha.
  Exec("CREATE TABLE Alpha (a INTEGER)");
  Exec("CREATE TABLE a_b (a INTEGER)");
  // A view is created to show that it is not listed among the tables.
  Exec("CREATE VIEW v AS SELECT * FROM Alpha");
  TStringList names;
  // An entry that is there before the call must be gone after it: the list is replaced, not added
  // to.
  names.Add("stale");
  Conn->GetTableNames(&names);
  // Each engine keeps unquoted names its own way.
  EXPECT_EQ(names.CommaText(), ByEngine<std::string>({"Alpha,a_b,zeta", "a_b,alpha,zeta", "Alpha,a_b,zeta",
                                                      "ALPHA,A_B,ZETA"}));
  TStringList all;
  Conn->GetTableNames(&all, true);
  if (Kind() == TTestEngineKind::SQLite) {
    EXPECT_EQ(all.CommaText(), "Alpha,a_b,sqlite_sequence,zeta");
  } else {
    // The servers' own tables differ from one installation to another, so it is only checked that
    // the user's tables are still included and that more were added.
    for (int i = 0; i < names.Count(); ++i) EXPECT_GE(all.IndexOf(names[i]), 0) << names[i];
    EXPECT_GT(all.Count(), names.Count());
  }
  EXPECT_TRUE(Trans->Active());  // the listing ran in the current transaction
  Trans->Commit();
}

TEST_P(EngineConnTest, ExecuteDirectRunsWithoutParameters) {
  Conn->ExecuteDirect("CREATE TABLE d (a INTEGER)");
  // It ran in the transaction; MariaDB commits the transaction that DDL runs in.
  EXPECT_EQ(Trans->Active(), Kind() != TTestEngineKind::MariaDB);
  // Does no harm on MariaDB, where the transaction is over already: committing an inactive
  // transaction raises nothing.
  Trans->Commit();
  Conn->SetTransaction(nullptr);
  // Unlike a query, direct execution works with no transaction set on the connection; the count of
  // 1 below shows that the row was kept.
  Conn->ExecuteDirect("INSERT INTO d VALUES (1)");  // on its own
  // Direct execution takes no values, so a text with a parameter is refused rather than run with
  // NULL in its place.
  EXPECT_THROW(Conn->ExecuteDirect("INSERT INTO d VALUES (:a)"), EDatabaseError);
  Conn->SetTransaction(Trans);
  EXPECT_EQ(Scalar("SELECT count(*) FROM d"), "1");
  Trans->Commit();
}

// Tests written with TEST_P run only once they are instantiated for a set of parameters; without
// this line none of those above would be executed.
DORV_ENGINE_SUITE(EngineConnTest);

}  // namespace
