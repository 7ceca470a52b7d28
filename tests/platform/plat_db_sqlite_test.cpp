// What is particular to SQLite: opening files, its storage classes, its statement cache. The
// connection contract that every engine keeps is in plat_db_engine_test.cpp.
#include <gtest/gtest.h>
#include <sqlite3.h>  // result code constants only

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// Runs statements against real SQLite database files in temporary directories and checks what
// comes back. The fixture opens a connection with one transaction attached; tests put TSQLQuery
// objects on that connection, commit through Trans where they wrote rows, and read the outcome
// back as one text with Scalar. The open tests need connections that are not open yet, so they
// build their own and do not use the fixture. The cache tests compare PrepareCount before and
// after a run, so statements run in between change their result.
class SQLiteTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The log hook is global, so it is cleared on both sides of a test; otherwise a hook set
    // elsewhere would also see this connection's events.
    GlobalDBLogHook = nullptr;
    Conn = std::make_unique<TSQLite3Connection>();
    Conn->SetDatabaseName(Dir.File("test.db"));
    Trans = new TSQLTransaction(Conn.get());
    // The transaction is attached before Open, so the connection has it from the start.
    Conn->SetTransaction(Trans);
    Conn->Open();
  }
  void TearDown() override { GlobalDBLogHook = nullptr; }

  // Without aConn the statement goes to the fixture's own connection; the same holds for Scalar.
  void Exec(const std::string& aSQL, TSQLConnection* aConn = nullptr) { ExecCommit(aConn ? *aConn : *Conn, aSQL); }
  std::string Scalar(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    return ScalarText(aConn ? *aConn : *Conn, aSQL);
  }

  // Dir stays declared before Conn. Members are destroyed in reverse order, so the connection goes
  // first and the directory holding its database file after it.
  TTempDir Dir;
  std::unique_ptr<TSQLite3Connection> Conn;
  TSQLTransaction* Trans = nullptr;
};

TEST(SQLiteOpen, OpeningCreatesTheFile) {
  TTempDir dir;
  const std::string path = dir.File("created.db");
  // Checked first, since a file that was already there would make the later exists() check prove
  // nothing.
  ASSERT_FALSE(std::filesystem::exists(path));
  TSQLite3Connection c;
  c.SetDatabaseName(path);
  c.Open();
  EXPECT_TRUE(c.Connected());
  EXPECT_NE(c.Handle(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(path));
  c.Close();
  EXPECT_FALSE(c.Connected());
  EXPECT_EQ(c.Handle(), nullptr);
}

TEST(SQLiteOpen, UnopenableFileGivesTheDatabaseMessage) {
  TTempDir dir;
  TSQLite3Connection c;
  // SQLite creates a missing database file but not missing parent directories, so this path cannot
  // be opened.
  c.SetDatabaseName(dir.File("no/such/dir/x.db"));
  try {
    c.Open();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open the database \"" + dir.File("no/such/dir/x.db") +
                                         "\": unable to open database file");
  }
  // A failed Open must leave the connection closed, not half open.
  EXPECT_FALSE(c.Connected());
}

TEST(SQLiteOpen, ParamsApplyOnlyPlainPragmaValues) {
  struct {
    const char* Line;
    const char* Error;  // nullptr: opens
  } cases[] = {
      {"foreign_keys=on", nullptr},
      {"journal_mode = WAL", nullptr},
      {"busy_timeout=250", nullptr},
      {"unknown_setting=whatever", nullptr},  // other connection kinds' settings are ignored
      {"foreign_keys=on; DROP TABLE t", "Invalid value for connection parameter \"foreign_keys\""},
      {"synchronous=", "Invalid value for connection parameter \"synchronous\""},
      {"busy_timeout=soon", "Invalid value for connection parameter \"busy_timeout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    // Directory and connection are new for each case, so no setting or failed open reaches the
    // next one.
    TTempDir dir;
    TSQLite3Connection conn;
    conn.SetDatabaseName(dir.File("p.db"));
    conn.Params()->Add(c.Line);
    if (!c.Error) {
      conn.Open();
      EXPECT_TRUE(conn.Connected());
      continue;
    }
    try {
      conn.Open();
      FAIL() << "no exception";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.Error);
    }
    EXPECT_FALSE(conn.Connected());
    // The error must also leave no SQLite handle behind, even if the file had been opened before
    // the value was refused.
    EXPECT_EQ(conn.Handle(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Parameters both ways

struct TRoundTrip {
  const char* Name;
  // Set fills the insert parameter and Check examines the field read back. Between them the test
  // compares typeof() with StorageClass, so a value that survives only by conversion to another
  // class still fails.
  std::function<void(TParam*)> Set;
  const char* StorageClass;  // typeof() in the database
  std::function<void(const TField*)> Check;
};

TEST_F(SQLiteTest, EveryParameterTypeTravelsBothWays) {
  // Column x has no declared type, so SQLite applies no conversion to it and typeof() shows the
  // class that was really bound.
  Exec("CREATE TABLE v (id INTEGER PRIMARY KEY, x)");
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 30, 250);
  // The explicit length keeps the bytes after the NUL; without it the string would end at "a". The
  // byte string below needs its length for the same reason.
  const std::string withNul("a\0b", 3);
  const std::string bytes("\x00\x01\xfe\xff", 4);
  // The integer cases catch a detour through double. For example, 2^53 + 1 is 9007199254740993,
  // which a double would round to 9007199254740992.
  const TRoundTrip cases[] = {
      {"integer min", [](TParam* p) { p->SetAsInteger(INT32_MIN); }, "integer",
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), INT32_MIN); }},
      {"int64 min", [](TParam* p) { p->SetAsLargeInt(INT64_MIN); }, "integer",
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), INT64_MIN); }},
      {"int64 max", [](TParam* p) { p->SetAsLargeInt(INT64_MAX); }, "integer",
       [](const TField* f) {
         EXPECT_EQ(f->AsLargeInt(), INT64_MAX);
         // As a double this value would round up to 9223372036854775808, so the exact digits show
         // that the text is made from the integer.
         EXPECT_EQ(f->AsString(), "9223372036854775807");
       }},
      {"int64 above 32 bits", [](TParam* p) { p->SetAsLargeInt((int64_t(1) << 53) + 1); }, "integer",
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), (int64_t(1) << 53) + 1); }},
      {"float", [](TParam* p) { p->SetAsFloat(3.141592653589793); }, "real",
       [](const TField* f) { EXPECT_EQ(f->AsFloat(), 3.141592653589793); }},
      {"true", [](TParam* p) { p->SetAsBoolean(true); }, "integer",
       [](const TField* f) {
         EXPECT_TRUE(f->AsBoolean());
         // SQLite has no boolean storage class; true is kept as the integer 1 and false as 0.
         EXPECT_EQ(f->AsLargeInt(), 1);
       }},
      {"false", [](TParam* p) { p->SetAsBoolean(false); }, "integer",
       [](const TField* f) {
         EXPECT_FALSE(f->AsBoolean());
         EXPECT_EQ(f->AsLargeInt(), 0);
       }},
      {"date-time", [when](TParam* p) { p->SetAsDateTime(when); }, "real",
       [when](const TField* f) {
         EXPECT_EQ(f->AsDateTime().Value, when.Value);
         // A date-time is stored as its plain floating-point Value, so it must come back exactly
         // equal, with no tolerance.
         EXPECT_EQ(f->AsFloat(), when.Value);
       }},
      {"string", [](TParam* p) { p->SetAsString("h\xc3\xa9llo 'q' \"d\" :x"); }, "text",
       [](const TField* f) { EXPECT_EQ(f->AsString(), "h\xc3\xa9llo 'q' \"d\" :x"); }},
      {"string with NUL", [withNul](TParam* p) { p->SetAsString(withNul); }, "text",
       [withNul](const TField* f) { EXPECT_EQ(f->AsString(), withNul); }},
      {"empty string", [](TParam* p) { p->SetAsString(""); }, "text",
       [](const TField* f) {
         // An empty string is a text of length zero and must not turn into NULL on the way.
         EXPECT_FALSE(f->IsNull());
         EXPECT_EQ(f->AsString(), "");
       }},
      {"memo", [](TParam* p) { p->SetAsMemo(std::string(100000, 'm')); }, "text",
       [](const TField* f) { EXPECT_EQ(f->AsString(), std::string(100000, 'm')); }},
      {"blob", [bytes](TParam* p) { p->SetAsBlob(bytes); }, "blob",
       [bytes](const TField* f) { EXPECT_EQ(f->AsString(), bytes); }},
      {"variant int64", [](TParam* p) { p->SetValue(Variant(int64_t(-7))); }, "integer",
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), -7); }},
  };
  const TFieldType types[] = {ftInteger, ftLargeint, ftFloat, ftBoolean, ftDateTime, ftString, ftBlob};
  // The counter runs on through both loops: the 14 values take ids 1 to 14 and the 7 NULL rows
  // take 15 to 21, so the primary key never repeats.
  int id = 0;
  // Both queries are reused for all rows, so a value left over from the previous round would show
  // up as a wrong result.
  TSQLQuery ins, sel;
  ins.SetDataBase(Conn.get());
  ins.SetSQL("INSERT INTO v (id, x) VALUES (:id, :x)");
  sel.SetDataBase(Conn.get());
  sel.SetSQL("SELECT x, typeof(x) AS t FROM v WHERE id = :id");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ins.ParamByName("id")->SetAsInteger(++id);
    c.Set(ins.ParamByName("x"));
    ins.ExecSQL();
    sel.ParamByName("id")->SetAsInteger(id);
    sel.Open();
    ASSERT_FALSE(sel.Eof());
    EXPECT_EQ(sel.FieldByName("t")->AsString(), c.StorageClass);
    EXPECT_FALSE(sel.FieldByName("x")->IsNull());
    c.Check(sel.FieldByName("x"));
    // The result set is closed before the next round changes :id, and the next Open then runs the
    // query with the new value.
    sel.Close();
  }
  // NULL of every type, by clearing.
  for (TFieldType t : types) {
    SCOPED_TRACE(FieldTypeName(t));
    ins.ParamByName("id")->SetAsInteger(++id);
    TParam* x = ins.ParamByName("x");
    // A real value is set first, so that Clear has something to remove and the NULL cannot simply
    // come from an untouched parameter.
    x->SetAsString("not null");
    x->SetDataType(t);
    x->Clear();
    ins.ExecSQL();
    sel.ParamByName("id")->SetAsInteger(id);
    sel.Open();
    ASSERT_FALSE(sel.Eof());
    EXPECT_EQ(sel.FieldByName("t")->AsString(), "null");
    EXPECT_TRUE(sel.FieldByName("x")->IsNull());
    // A NULL field reads as 0 and as an empty string, so IsNull is what tells it from a stored 0
    // or "".
    EXPECT_EQ(sel.FieldByName("x")->AsLargeInt(), 0);
    EXPECT_EQ(sel.FieldByName("x")->AsString(), "");
    EXPECT_TRUE(sel.FieldByName("x")->Value().IsNull());
    sel.Close();
  }
  Trans->Commit();
}

TEST_F(SQLiteTest, BooleansMatchTrueFalseAndZeroOne) {
  // The declared type BOOLEAN is what lets the field report ftBoolean below; the stored values are
  // plain integers.
  Exec("CREATE TABLE b (id INTEGER, flag BOOLEAN)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO b VALUES (:id, :flag)");
  for (int i = 1; i <= 4; ++i) {
    q.ParamByName("id")->SetAsInteger(i);
    // Even ids get true, so 2 and 4 match TRUE while 1 and 3 match 0.
    q.ParamByName("flag")->SetAsBoolean(i % 2 == 0);
    q.ExecSQL();
  }
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM b WHERE flag = TRUE"), "2,4");
  EXPECT_EQ(Scalar("SELECT group_concat(id) FROM b WHERE flag = 0"), "1,3");
  TSQLQuery s;
  s.SetDataBase(Conn.get());
  s.SetSQL("SELECT flag FROM b WHERE id = 2");
  s.Open();
  EXPECT_EQ(s.FieldByName("flag")->DataType(), ftBoolean);
  EXPECT_TRUE(s.FieldByName("flag")->AsBoolean());
  EXPECT_EQ(s.FieldByName("flag")->Value().VType(), varBoolean);
}

TEST_F(SQLiteTest, ParametersInLiteralsAndCommentsAreNoParameters) {
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // Of the five names with a colon, :y alone stands outside quotes and comments, so it alone
  // becomes a parameter.
  q.SetSQL("SELECT ':x' AS a, :y AS b, \":z\" AS c -- :w\n /* :v */");
  ASSERT_EQ(q.Params()->Count(), 1);
  EXPECT_EQ(q.Params()->Items(0)->Name(), "y");
  q.ParamByName("y")->SetAsString("Y");
  q.Open();
  EXPECT_EQ(q.FieldByName("a")->AsString(), ":x");
  EXPECT_EQ(q.FieldByName("b")->AsString(), "Y");
  EXPECT_EQ(q.FieldByName("c")->AsString(), ":z");  // an unknown identifier in double quotes is a text
}

TEST_F(SQLiteTest, SecondStatementInOneTextRaisesAndRunsNothing) {
  Exec("CREATE TABLE t (a INTEGER)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // SQLite compiles one statement at a time and hands back the rest of the text, so the remainder
  // has to be examined before anything runs.
  q.SetSQL("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  try {
    q.ExecSQL();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "The SQL text holds more than one statement; only one can be run at a time");
  }
  Trans->Commit();
  // Zero rows shows that the first INSERT did not run either; the text is refused as a whole.
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "0");
  // Trailing semicolons, blanks and comments are no second statement.
  q.SetSQL("INSERT INTO t VALUES (3); -- done\n /* really */ ;  ");
  q.ExecSQL();
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
  // SQLite reports no error for a text of blanks and comments but gives no statement for it, so
  // this case needs a message of its own.
  q.SetSQL("  -- nothing here\n");
  try {
    q.ExecSQL();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "The SQL text holds no statement");
  }
}

// ---------------------------------------------------------------------------------------------
// Result sets

TEST_F(SQLiteTest, RowsAreReadInOrderWithFieldsByName) {
  Exec("CREATE TABLE Customer (id INTEGER PRIMARY KEY, Name VARCHAR(40), born DATETIME, score REAL)");
  Exec("INSERT INTO Customer VALUES (1, 'Ann', 45000.5, 1.5), (2, 'Bob', NULL, 2), (3, 'Cid', 0, NULL)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT Customer.id, Name, born, score, score * 2 AS twice FROM Customer ORDER BY id");
  q.Open();
  ASSERT_EQ(q.FieldCount(), 5);
  EXPECT_EQ(q.Fields()->Items(0)->FieldName(), "id");  // the bare column name
  // Lookup by name ignores case, here and in the lines below. An INTEGER column is reported as
  // ftLargeint, since SQLite integers can take 64 bits.
  EXPECT_EQ(q.FieldByName("ID")->DataType(), ftLargeint);
  EXPECT_EQ(q.FieldByName("name")->DataType(), ftString);
  EXPECT_EQ(q.FieldByName("BORN")->DataType(), ftDateTime);
  EXPECT_EQ(q.FieldByName("score")->DataType(), ftFloat);
  // The type comes from the column's declaration, and an expression has none.
  EXPECT_EQ(q.FieldByName("twice")->DataType(), ftUnknown);
  EXPECT_EQ(q.FindField("missing"), nullptr);
  std::vector<std::string> seen;
  for (; !q.Eof(); q.Next())
    seen.push_back(q.FieldByName("id")->AsString() + ":" + q.FieldByName("NAME")->AsString() + ":" +
                   q.FieldByName("born")->AsString() + ":" + q.FieldByName("twice")->AsString());
  // Ann's 1.5 * 2 prints as 3. Bob's NULL birth date gives an empty part, while Cid's 0 prints as
  // 0; Cid's NULL score makes the product NULL and so empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:Ann:45000.5:3", "2:Bob::4", "3:Cid:0:"}));
  q.Next();  // past the end: nothing happens
  EXPECT_TRUE(q.Eof());
}

TEST_F(SQLiteTest, ReturningRowsComeThroughOpen) {
  Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t (v) VALUES (:v) RETURNING id");
  q.ParamByName("v")->SetAsString("x");
  // An INSERT with RETURNING yields rows, so it is run with Open and read like a SELECT.
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("id")->AsLargeInt(), 1);
  // SQLite refuses to commit while a writing statement is still in progress, so the result set is
  // closed first.
  q.Close();
  EXPECT_EQ(Conn->GetInsertID(), 1);
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT v FROM t"), "x");
}

// ---------------------------------------------------------------------------------------------
// Prepared statements

TEST_F(SQLiteTest, SameTextIsPreparedOnce) {
  Exec("CREATE TABLE t (a INTEGER)");
  std::vector<std::pair<TDBEventType, std::string>> events;
  // Logging starts after the table is created, so the events of that statement are not counted.
  Conn->SetOnLog([&](TSQLConnection*, TDBEventType t, const std::string& m) { events.emplace_back(t, m); });
  const uint64_t before = Conn->PrepareCount();
  for (int i = 0; i < 3; ++i) {
    TSQLQuery q;  // a new query each time, as callers do
    q.SetDataBase(Conn.get());
    q.SetSQL("INSERT INTO t VALUES (:a)");
    q.ParamByName("a")->SetAsInteger(i);
    q.ExecSQL();
  }
  // The first query prepares the text; the second and third are new objects but find the statement
  // in the connection's cache.
  EXPECT_EQ(Conn->PrepareCount(), before + 1);
  int prepares = 0, executes = 0;
  for (const auto& e : events) {
    if (e.first == detPrepare) ++prepares;
    if (e.first == detExecute) ++executes;
  }
  EXPECT_EQ(prepares, 1);
  EXPECT_EQ(executes, 3);
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT group_concat(a) FROM t"), "0,1,2");
  EXPECT_GT(Conn->CachedStatementCount(), 0);
  Conn->Close();
  // Closing must empty the cache, because SQLite statements belong to the connection they were
  // prepared on.
  EXPECT_EQ(Conn->CachedStatementCount(), 0);
}

// The cache keeps the most recently used statements: a text that comes back while it is among
// them is not prepared again, and each statement returns its own results. The pattern runs
// texts in an irregular order, so that statements move between the newest ones and the rest.
TEST_F(SQLiteTest, StatementCacheKeepsTheMostRecentlyUsedTexts) {
  // With 40 texts and room for 12, texts are pushed out and come back, so both hits and misses
  // occur.
  constexpr int kTexts = 40;
  constexpr int kCacheSize = 12;
  Conn->SetStatementCacheSize(kCacheSize);
  // Starting the transaction here puts BEGIN into the cache before counting begins. Otherwise the
  // first query could prepare it and upset the expected numbers.
  Trans->StartTransaction();
  std::vector<std::string> idle{"BEGIN"};  // the expected idle texts, most recent first
  ASSERT_EQ(Conn->CachedStatementCount(), 1);
  // The query lives only inside the lambda, so its statement is idle again when run returns, which
  // the counts below rely on. The constant v tells which text ran and p echoes the round, so a
  // mixed-up statement or a stale binding shows.
  auto run = [&](const std::string& aSQL, int aValue, int aRound) {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(aSQL);
    q.ParamByName("p")->SetAsInteger(aRound);
    q.Open();
    EXPECT_EQ(q.FieldByName("v")->AsInteger(), aValue) << aSQL;
    EXPECT_EQ(q.FieldByName("p")->AsInteger(), aRound) << aSQL;
  };
  auto text = [](int n) { return "SELECT " + std::to_string(n) + " AS v, :p AS p"; };
  uint32_t seed = 12345;
  for (int round = 0; round < 600; ++round) {
    // The fixed seed and the wrapping unsigned arithmetic give the same sequence on each run. In
    // round 0 the seed becomes 3554416254; shifted by 16 it is divisible by 4, so n is taken from
    // all 40 texts and is 13884438 % 40 = 38.
    seed = seed * 1103515245u + 12345u;
    // Mostly a few texts again, now and then any of them.
    const int n = (seed >> 16) % 4 == 0 ? static_cast<int>((seed >> 8) % kTexts) : static_cast<int>((seed >> 8) % 5);
    const std::string sql = text(n);
    auto it = std::find(idle.begin(), idle.end(), sql);
    const bool cached = it != idle.end();
    // The list mirrors the cache: a text in use leaves it and returns at the front after the run.
    // A thirteenth entry pushes out the last one.
    if (cached) idle.erase(it);
    const uint64_t before = Conn->PrepareCount();
    run(sql, n, round);
    ASSERT_EQ(Conn->PrepareCount(), before + (cached ? 0 : 1)) << "round " << round << ": " << sql;
    idle.insert(idle.begin(), sql);
    if (idle.size() > static_cast<size_t>(kCacheSize)) idle.pop_back();
    ASSERT_EQ(Conn->CachedStatementCount(), static_cast<int>(idle.size()));
  }
  // Shrinking drops the least recently used first.
  Conn->SetStatementCacheSize(3);
  EXPECT_EQ(Conn->CachedStatementCount(), 3);
  const uint64_t before = Conn->PrepareCount();
  // The first three texts must still be cached. Running them reorders the cache but evicts
  // nothing, so the fourth is the first that needs preparing again.
  for (size_t i = 0; i < 4; ++i) {
    const std::string sql = idle[i];
    // The number starts after the seven characters of "SELECT ", and stoi stops at the blank
    // behind it.
    run(sql, std::stoi(sql.substr(7)), 1);
    EXPECT_EQ(Conn->PrepareCount(), before + (i < 3 ? 0 : 1)) << sql;
  }
  Trans->Commit();
}

// A new query of a text that another query ran starts with parameters of its own: no value,
// type or name of the earlier one carries over, and renaming them binds by the new names.
TEST_F(SQLiteTest, EachQueryOfATextStartsWithFreshParameters) {
  Exec("CREATE TABLE t (a, b)");
  const std::string sql = "INSERT INTO t VALUES (:a, :b)";
  {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(sql);
    q.ParamByName("a")->SetAsString("first");
    q.ParamByName("b")->SetAsFloat(1.5);
    // Changes the direction as well as value and type, so the next query can show that none of the
    // three is carried over.
    q.Params()->Items(0)->SetParamType(ptOutput);
    q.ExecSQL();
  }
  {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(sql);
    ASSERT_EQ(q.Params()->Count(), 2);
    for (TParam* p : *q.Params()) {
      EXPECT_TRUE(p->IsNull()) << p->Name();
      EXPECT_EQ(p->DataType(), ftUnknown) << p->Name();
      EXPECT_EQ(p->ParamType(), ptInput) << p->Name();
    }
    EXPECT_EQ(q.Params()->Items(0)->Name(), "a");
    EXPECT_EQ(q.Params()->Items(1)->Name(), "b");
    q.ParamByName("b")->SetAsInteger(2);
    q.ExecSQL();  // :a unset: NULL
  }
  {
    // The names swapped: slots still go by name.
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(sql);
    q.Params()->Items(0)->SetName("b");
    q.Params()->Items(1)->SetName("a");
    // Binding by name stores the row 10/20; binding by position would store 20/10.
    q.ParamByName("a")->SetAsInteger(10);
    q.ParamByName("b")->SetAsInteger(20);
    q.ExecSQL();
  }
  {
    // The renamed list is not handed on as the text's own; two live queries of the text have
    // parameters of their own.
    TSQLQuery q, r;
    q.SetDataBase(Conn.get());
    r.SetDataBase(Conn.get());
    q.SetSQL(sql);
    r.SetSQL(sql);
    ASSERT_EQ(q.Params()->Count(), 2);
    ASSERT_EQ(r.Params()->Count(), 2);
    EXPECT_EQ(q.Params()->Items(0)->Name(), "a");
    EXPECT_EQ(q.Params()->Items(1)->Name(), "b");
    EXPECT_EQ(r.Params()->Items(0)->Name(), "a");
    EXPECT_NE(q.Params()->Items(0), r.Params()->Items(0));
    // Both queries get their values before either runs. With a shared list, r's values would
    // replace q's and the row 3/4 would be lost.
    q.ParamByName("a")->SetAsInteger(3);
    q.ParamByName("b")->SetAsInteger(4);
    r.ParamByName("a")->SetAsInteger(5);
    r.ParamByName("b")->SetAsInteger(6);
    q.ExecSQL();
    r.ExecSQL();
  }
  {
    // The query's own text set again: fresh parameters, also after its list was renamed.
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(sql);
    for (bool renamed : {false, true}) {
      SCOPED_TRACE(renamed ? "renamed" : "as derived");
      q.ParamByName("a")->SetAsInteger(7);
      if (renamed) q.Params()->Items(0)->SetName("c");
      // Setting the text again rebuilds the list even though the text is the same: the 7 is gone,
      // and in the second pass the name c is a again.
      q.SetSQL(q.SQL());
      EXPECT_EQ(q.SQL(), sql);
      ASSERT_EQ(q.Params()->Count(), 2);
      EXPECT_EQ(q.Params()->Items(0)->Name(), "a");
      EXPECT_TRUE(q.Params()->Items(0)->IsNull());
    }
    q.ParamByName("b")->SetAsInteger(8);
    q.ExecSQL();
  }
  Trans->Commit();
  // The ifnull is needed because joining NULL with || gives NULL, and group_concat skips NULLs, so
  // rows without a would vanish from the result. The last block sets only b after its final reset,
  // which gives null/8.
  EXPECT_EQ(Scalar("SELECT group_concat(ifnull(a, 'null') || '/' || b, ' ') FROM t"),
            "first/1.5 null/2 10/20 3/4 5/6 null/8");
}

}  // namespace
