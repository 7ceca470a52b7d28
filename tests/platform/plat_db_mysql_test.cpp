// What is particular to the MariaDB connection: its library, its settings, the server's own
// types, its scanning of statement texts, DDL that commits, and what ends a transaction there.
// The connection contract over all engines is in plat_db_engine_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MySQLConn.h"
#include "TestEngines.h"

namespace {

// Server error codes the tests expect.
constexpr int kAccessDenied = 1045;
constexpr int kDuplicateEntry = 1062;
constexpr int kBadNull = 1048;
constexpr int kSyntaxError = 1064;
constexpr int kNoSuchTable = 1146;
constexpr int kLockWaitTimeout = 1205;

// Compared whole with the message of the refused Commit in
// TransactionStatementsRunAsSQLEndTheTransaction, so a change of wording in the connection code
// has to be made here too.
const char* const kEnded = "The transaction was ended by the database (its work is lost); roll it back before going on";

const TTestEngine& MariaDB() { return TestEngine(TTestEngineKind::MariaDB); }

// Each test gets its own database object and one open connection, Conn, whose transaction is
// Trans. The helpers work on Conn unless another connection is passed, which is how a test brings
// in a second session. Tests of the suite MySQLLibrary do without the fixture, so they open no
// connection.
class MySQLTest : public ::testing::Test {
protected:
  void SetUp() override {
    GlobalDBLogHook = nullptr;
    try {
      // A failure to set up the database is turned into a fatal test failure: FAIL() returns from
      // SetUp, and GoogleTest then skips the test body, which would otherwise use a null Conn.
      // TearDown still runs.
      Db = std::make_unique<TTestDatabase>(MariaDB());
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    Conn = Connect();
    Trans = Conn->Transaction();
  }
  // The hook is global and one test sets it to a lambda that refers to its own locals. Clearing it
  // here keeps a later connection from calling into variables that are gone.
  void TearDown() override { GlobalDBLogHook = nullptr; }

  // A connection of the test's database with a transaction of its own, open.
  std::unique_ptr<TMySQLConnectionBase> Connect() {
    std::unique_ptr<TMySQLConnectionBase> c = std::make_unique<TMySQL80Connection>();
    Db->Configure(*c);
    // The transaction is attached before Open and reached afterwards through Transaction(). The
    // tests hold plain pointers to it and never delete it.
    c->SetTransaction(new TSQLTransaction(c.get()));
    c->Open();
    return c;
  }

  void Table(const std::string& aName, const std::string& aColumns) {
    Conn->ExecuteDirect("CREATE TABLE " + aName + " (" + aColumns + ")");
  }
  // Runs one statement in the connection's transaction and commits it.
  void Exec(const std::string& aSQL, TSQLConnection* aConn = nullptr) { ExecCommit(aConn ? *aConn : *Conn, aSQL); }
  // Runs one statement in the connection's transaction, which stays open.
  void Run(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    // The query object goes at the end of the call while the transaction stays open. Nothing is
    // started explicitly: the DDL test expects Active() to be true after a plain INSERT through
    // here.
    TSQLQuery q;
    q.SetDataBase(aConn ? aConn : Conn.get());
    q.SetSQL(aSQL);
    q.ExecSQL();
  }
  std::string Scalar(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    return ScalarText(aConn ? *aConn : *Conn, aSQL);
  }
  // What another connection sees, in a transaction of its own that ends at once.
  std::string Seen(const std::string& aSQL) {
    // A new connection for each call has no earlier read of its own, so it cannot be looking at an
    // old snapshot. Work that Conn has not committed does not show up in the result.
    auto other = Connect();
    std::string r = Scalar(aSQL, other.get());
    other->Transaction()->Commit();
    return r;
  }

  // Members are destroyed in reverse order of declaration. Declared below Conn, the database
  // object would be destroyed while the connection still exists.
  std::unique_ptr<TTestDatabase> Db;  // goes after the connections
  std::unique_ptr<TMySQLConnectionBase> Conn;
  // Points to the transaction attached to Conn, so it must not be used once Conn is gone.
  TSQLTransaction* Trans = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The client library is loaded at run time, never linked

TEST(MySQLLibrary, IsNotLinkedIntoThePrograms) {
  const std::string out = LddOfThisProgram();
  // The two checks that follow look for something absent, which an empty output would satisfy as
  // well. This one makes sure there is real output to search.
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;  // ldd did run
  EXPECT_EQ(out.find("libmariadb"), std::string::npos) << out;
  EXPECT_EQ(out.find("libmysqlclient"), std::string::npos) << out;
}

TEST_F(MySQLTest, LibraryIsLoadedWhenTheFirstConnectionOpens) {
  // The fixture opened a connection: the library is there now, by its soname.
  EXPECT_TRUE(TMySQLLibrary::DefaultLoaded());
  EXPECT_GE(CountLoadedLibraries("libmariadb"), 1);
  // The name and the version check both tie the test to major version 3 of the client library;
  // another major version would fail here.
  EXPECT_EQ(TMySQLLibrary::Default().LoadedName(), "libmariadb.so.3");
  EXPECT_EQ(TMySQLLibrary::Default().Version().substr(0, 2), "3.");
  EXPECT_NE(Conn->ServerVersion().find("MariaDB"), std::string::npos) << Conn->ServerVersion();
}

TEST(MySQLLibrary, NothingIsLoadedBeforeAConnectionOpens) {
  // The default library is shared by the whole process. Once another test has opened a connection,
  // the question asked here can no longer be answered, so the test is skipped and not failed.
  if (TMySQLLibrary::DefaultLoaded()) GTEST_SKIP() << "an earlier test of this process opened a connection";
  EXPECT_EQ(CountLoadedLibraries("libmariadb"), 0);
  TMySQL57Connection idle;  // creating and setting up a connection loads nothing
  idle.SetDatabaseName("db");
  idle.Params()->Add("port=3306");
  EXPECT_FALSE(TMySQLLibrary::DefaultLoaded());
  EXPECT_EQ(CountLoadedLibraries("libmariadb"), 0);
}

TEST(MySQLLibrary, AMissingLibraryIsNamedInTheError) {
  try {
    // The constructor itself loads the library, so the error comes from this line. FAIL() below
    // returns from the test and throws nothing, so the catch cannot swallow it.
    TMySQLLibrary lib("libdorv-missing-mariadb.so.3");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    const std::string msg = e.what();
    const std::string prefix = "Cannot load the MariaDB client library \"libdorv-missing-mariadb.so.3\": ";
    // What follows the colon is left uncompared; it is put in the failure output instead.
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  }
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(MySQLTest, BothKindsOpenOnTheServerAndReportItsRefusal) {
  // Factories and not objects, so that each pass starts with a connection that has never been
  // opened. The unique_ptr in the loop takes over the raw pointer.
  const std::function<TMySQLConnectionBase*()> kinds[] = {[] { return new TMySQL57Connection(); },
                                                          [] { return new TMySQL80Connection(); }};
  for (const auto& create : kinds) {
    std::unique_ptr<TMySQLConnectionBase> c(create());
    SCOPED_TRACE(c->ClassName());
    EXPECT_TRUE(c->InheritsFrom(TMySQLConnectionBase::StaticClass()));
    Db->Configure(*c);
    c->Open();
    EXPECT_TRUE(c->Connected());
    EXPECT_NE(c->Handle(), nullptr);
    c->Close();
    EXPECT_EQ(c->Handle(), nullptr);

    // The same object is opened again after a successful session, so the new password has to be
    // used and nothing may be kept from the first login.
    c->SetPassword("not-the-password-77");
    try {
      c->Open();
      FAIL() << "no exception";
    } catch (const ESQLDatabaseError& e) {
      const std::string msg = e.what();
      const std::string prefix = "Cannot connect to the database \"" + Db->DatabaseName() + "\": Access denied for user";
      // The comparison stops after the word "user", since the server goes on with the account and
      // the client host, which differ between machines.
      EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
      EXPECT_EQ(e.ErrorCode(), kAccessDenied);
      EXPECT_EQ(msg.find("not-the-password-77"), std::string::npos);
    }
    EXPECT_FALSE(c->Connected());
  }
}

TEST_F(MySQLTest, SocketOrHostAndPortAndBadSettings) {
  // Each way of reaching the server that the settings give.
  const std::string socket = EngineSetting("DORV_MYSQL_SOCKET"), host = EngineSetting("DORV_MYSQL_HOST"),
                    port = EngineSetting("DORV_MYSQL_PORT");
  // An empty setting skips its block, so on a machine with neither a socket nor a host configured,
  // just the bad values below are tested.
  if (!socket.empty()) {
    TMySQL80Connection c;
    Db->Configure(c);
    // With the host emptied and the parameters cleared, the socket path is the one way to the
    // server that this connection is given.
    c.SetHostName("");
    c.Params()->Clear();
    c.Params()->Add("socket=" + socket);
    c.Open();
    EXPECT_TRUE(c.Connected());
  }
  if (!host.empty()) {
    TMySQL80Connection c;
    Db->Configure(c);
    // Clearing removes connection parameters set by Configure, so that a port among them cannot
    // stand in for the property being tested.
    c.Params()->Clear();
    if (!port.empty()) c.SetPort(std::stoi(port));  // the Port property, without Params
    c.Open();
    EXPECT_TRUE(c.Connected());
  }
  // A port has to lie in 1 to 65535, so 0 and 70000 miss it on either side. The other values are
  // not numbers, or are a negative timeout.
  for (const char* bad : {"port=0", "port=70000", "port=x", "connect_timeout=-1", "read_timeout=soon"}) {
    SCOPED_TRACE(bad);
    TMySQL80Connection c;
    Db->Configure(c);
    c.Params()->Add(bad);
    // The part before the equals sign is the name expected in the message: "port=70000" has it at
    // position 4, which gives "port".
    const std::string name = std::string(bad).substr(0, std::string(bad).find('='));
    try {
      c.Open();
      FAIL() << "no exception";
    } catch (const EDatabaseError& e) {
      // The message is compared whole: it names the parameter but does not repeat the value.
      EXPECT_EQ(e.Message(), "Invalid value for connection parameter \"" + name + "\"");
    }
    EXPECT_FALSE(c.Connected());
  }
}

TEST_F(MySQLTest, ClientCharacterSetIsUTF8UnlessSaidOtherwise) {
  // CharSet is the connection's property and Param an entry in Params, with nullptr for none.
  // Where both are given the entry wins: latin1 with charset=utf8mb4 ends up as utf8mb4. The
  // spellings "UTF8" and "utf-8" have to become utf8mb4, because the server's three-byte utf8
  // cannot hold characters of four bytes.
  const struct {
    const char* CharSet;
    const char* Param;
    const char* Expected;
  } cases[] = {
      {"", nullptr, "utf8mb4"},
      {"UTF8", nullptr, "utf8mb4"},
      {"utf-8", nullptr, "utf8mb4"},
      {"latin1", nullptr, "latin1"},
      {"latin1", "charset=utf8mb4", "utf8mb4"},
      {"", "charset=latin1", "latin1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.CharSet) + " / " + (c.Param ? c.Param : "-"));
    TMySQL80Connection conn;
    Db->Configure(conn);
    conn.SetCharSet(c.CharSet);
    if (c.Param) conn.Params()->Add(c.Param);
    // Nothing here calls Open: the query run by Scalar has to open the connection by itself, with
    // the settings made so far.
    conn.SetTransaction(new TSQLTransaction(&conn));
    // The server is asked for its own view of the session, so a character set that was stored in
    // the object but not sent would be noticed.
    EXPECT_EQ(Scalar("SELECT @@character_set_client", &conn), c.Expected);
  }
  // Four-byte characters travel whole in the default one.
  EXPECT_EQ(Scalar("SELECT CONCAT('\xF0\x9F\x98\x80', 'x')"), "\xF0\x9F\x98\x80x");
}

// ---------------------------------------------------------------------------------------------
// Parameters both ways

struct TRoundTrip {
  const char* Name;
  // Pasted into the statement text as it stands, so it has to be a column name of mt_v.
  const char* Column;
  // Fills the parameter :x of the INSERT.
  std::function<void(TParam*)> Set;
  // Gets the field of a separate SELECT that reads the same row back.
  std::function<void(const TField*)> Check;
};

TEST_F(MySQLTest, TheServersTypesTravelBothWays) {
  Table("mt_v",
        "id INT PRIMARY KEY, i BIGINT, f DOUBLE, s FLOAT, b BOOLEAN, dt DATETIME(3), d DATE, t TIME(3), "
        "vc VARCHAR(100), tx LONGTEXT, bl LONGBLOB, dc DECIMAL(12,4), d0 DECIMAL(20,0)");
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 30, 250);
  // The time of day is not midnight, so a fraction applied with the wrong sign for a negative day
  // number would change the value and be caught.
  const TDateTime early = EncodeDateTime(1850, 7, 1, 6, 30, 0, 5);  // before the day numbers' origin
  // The length is given because the literal would otherwise end at its NUL and leave just "a".
  const std::string withNul("a\0b", 3);
  // The float case guards against widening: 0.1 in single precision becomes about 0.10000000149 as
  // a double, yet the text has to read "0.1". Values compared with EXPECT_EQ on doubles must come
  // back bit for bit.
  const TRoundTrip cases[] = {
      {"float column", "s", [](TParam* p) { p->SetAsFloat(0.1); },
       [](const TField* f) { EXPECT_EQ(f->AsString(), "0.1"); }},
      {"true", "b", [](TParam* p) { p->SetAsBoolean(true); },
       [](const TField* f) {
         // BOOLEAN is TINYINT(1) on the server, so the value can be read as the number 1 too, but
         // the variant has to say boolean and not integer.
         EXPECT_TRUE(f->AsBoolean());
         EXPECT_EQ(f->AsLargeInt(), 1);
         EXPECT_EQ(f->Value().VType(), varBoolean);
       }},
      {"false", "b", [](TParam* p) { p->SetAsBoolean(false); },
       [](const TField* f) {
         EXPECT_FALSE(f->AsBoolean());
         EXPECT_EQ(f->Value().VType(), varBoolean);
       }},
      {"date-time", "dt", [when](TParam* p) { p->SetAsDateTime(when); },
       [when](const TField* f) {
         EXPECT_EQ(f->AsDateTime().Value, when.Value);
         EXPECT_EQ(f->Value().VType(), varDate);
       }},
      {"date-time before 1899", "dt", [early](TParam* p) { p->SetAsDateTime(early); },
       [early](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, early.Value); }},
      {"date", "d",
       [when](TParam* p) {
         // The value still carries 13:45:30.250 when the type is set to ftDate. What comes back
         // has to be the day alone, equal to EncodeDate(2024, 2, 29).
         p->SetAsDateTime(when);
         p->SetDataType(ftDate);
       },
       [](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, EncodeDate(2024, 2, 29).Value); }},
      {"time", "t",
       [](TParam* p) {
         p->SetAsDateTime(EncodeTime(13, 45, 30, 250));
         p->SetDataType(ftTime);
       },
       [](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, EncodeTime(13, 45, 30, 250).Value); }},
      {"string", "vc", [](TParam* p) { p->SetAsString("h\xc3\xa9llo 'q' \"d\" \\ :x \xF0\x9F\x98\x80"); },
       [](const TField* f) { EXPECT_EQ(f->AsString(), "h\xc3\xa9llo 'q' \"d\" \\ :x \xF0\x9F\x98\x80"); }},
      {"string with NUL", "vc", [withNul](TParam* p) { p->SetAsString(withNul); },
       [withNul](const TField* f) { EXPECT_EQ(f->AsString(), withNul); }},
      {"decimal", "dc", [](TParam* p) { p->SetAsFloat(12.5); },
       [](const TField* f) {
         // 12.5 has an exact binary form, so it can pass through DECIMAL(12,4) and back and still
         // be compared for equality.
         EXPECT_EQ(f->ValueRef().Kind, dvkFloat);
         EXPECT_EQ(f->AsFloat(), 12.5);
       }},
      {"whole decimal", "d0", [](TParam* p) { p->SetAsLargeInt(INT64_MAX); },
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), INT64_MAX); }},
  };
  // Column d0 has the field type ftFloat, yet the case "whole decimal" above expects INT64_MAX
  // from it, 9223372036854775807. A double would round that to 2 to the power 63, so a whole
  // decimal's value must not pass through one.
  const struct {
    const char* Column;
    TFieldType Type;
  } types[] = {{"i", ftLargeint}, {"f", ftFloat}, {"s", ftFloat},   {"b", ftBoolean}, {"dt", ftDateTime},
               {"d", ftDate},     {"t", ftTime},  {"vc", ftString}, {"tx", ftMemo},   {"bl", ftBlob},
               {"dc", ftFloat},   {"d0", ftFloat}};
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSQLQuery ins, sel;
    ins.SetDataBase(Conn.get());
    ins.SetSQL("INSERT INTO mt_v (id, " + std::string(c.Column) + ") VALUES (:id, :x)");
    // The id goes up once per case and the SELECT uses it unchanged, so each case reads its own
    // row. The second loop goes on counting, which keeps the primary key unique.
    ins.ParamByName("id")->SetAsInteger(++id);
    c.Set(ins.ParamByName("x"));
    ins.ExecSQL();
    sel.SetDataBase(Conn.get());
    sel.SetSQL("SELECT " + std::string(c.Column) + " FROM mt_v WHERE id = :id");
    sel.ParamByName("id")->SetAsInteger(id);
    sel.Open();
    ASSERT_FALSE(sel.Eof());
    EXPECT_FALSE(sel.Fields()->Items(0)->IsNull());
    c.Check(sel.Fields()->Items(0));
  }
  // NULL of every type, by clearing; and each column's field type.
  for (const auto& t : types) {
    SCOPED_TRACE(t.Column);
    TSQLQuery ins, sel;
    ins.SetDataBase(Conn.get());
    ins.SetSQL("INSERT INTO mt_v (id, " + std::string(t.Column) + ") VALUES (:id, :x)");
    ins.ParamByName("id")->SetAsInteger(++id);
    TParam* x = ins.ParamByName("x");
    // The parameter first holds a text, so Clear has to turn a real value into NULL. The type is
    // set in between, so the NULL is sent for a parameter declared with the column's type.
    x->SetAsString("not null");
    x->SetDataType(t.Type);
    x->Clear();
    ins.ExecSQL();
    sel.SetDataBase(Conn.get());
    sel.SetSQL("SELECT " + std::string(t.Column) + " FROM mt_v WHERE id = :id");
    sel.ParamByName("id")->SetAsInteger(id);
    sel.Open();
    ASSERT_FALSE(sel.Eof());
    const TField* f = sel.Fields()->Items(0);
    // Names are compared instead of enum values so that a failure prints something readable.
    EXPECT_EQ(FieldTypeName(f->DataType()), FieldTypeName(t.Type));
    EXPECT_TRUE(f->IsNull());
    EXPECT_EQ(f->AsString(), "");
    EXPECT_TRUE(f->Value().IsNull());
  }
  Trans->Commit();
}

TEST_F(MySQLTest, ResultValuesOfTheServersOwnTypes) {
  Table("mt_k", "u BIGINT UNSIGNED, bits BIT(12), y YEAR, zero DATETIME, neg TIME, e ENUM('a','b')");
  // A session setting holds for one connection, so this has to run on Conn, which also does the
  // INSERT and the SELECT below.
  Run("SET SESSION sql_mode = ''");  // admits the zero date
  Exec("INSERT INTO mt_k VALUES (18446744073709551615, b'101000000001', 2024, '0000-00-00 00:00:00', '-30:15:00', 'b')");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // Plain columns next to count(*) without GROUP BY are accepted because the emptied sql_mode has
  // no ONLY_FULL_GROUP_BY. With a single row in the table their values are still definite.
  q.SetSQL("SELECT u, bits, y, zero, neg, e, count(*) AS n, 7 / 2 AS half FROM mt_k");
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("u")->AsString(), "18446744073709551615");  // beyond int64: exact text
  // Asking for an integer has to fail: wrapped into 64 signed bits the value would come out as -1.
  EXPECT_THROW(q.FieldByName("u")->AsLargeInt(), EConvertError);
  // The twelve bits 1010 0000 0001 are 0xA01. The server sends them as bytes, high byte first;
  // read the other way round they would give 0x10A.
  EXPECT_EQ(q.FieldByName("bits")->AsInteger(), 0xA01);
  EXPECT_EQ(q.FieldByName("y")->AsInteger(), 2024);
  // The zero date is no day of the calendar and so has no day number; it comes back as the
  // server's text.
  EXPECT_EQ(q.FieldByName("zero")->AsString(), "0000-00-00 00:00:00");
  // A TIME may be negative and longer than a day. 30 hours 15 minutes are 30.25 / 24 of a day, so
  // the value is about -1.26.
  EXPECT_EQ(q.FieldByName("neg")->AsFloat(), -(30 + 15 / 60.0) / 24);
  EXPECT_EQ(q.FieldByName("e")->AsString(), "b");
  EXPECT_EQ(q.FieldByName("n")->AsLargeInt(), 1);
  EXPECT_EQ(q.FieldByName("n")->DataType(), ftLargeint);
  // The server divides two integers into a decimal, so the half is kept.
  EXPECT_EQ(q.FieldByName("half")->AsFloat(), 3.5);
}

// A parameter's column takes the type of the value bound to it, run after run.
TEST_F(MySQLTest, ParameterColumnsFollowTheBoundValues) {
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT :v AS v");
  q.ParamByName("v")->SetAsInteger(5);
  q.Open();
  EXPECT_EQ(q.FieldByName("v")->ValueRef().Kind, dvkInteger);
  EXPECT_EQ(q.FieldByName("v")->AsInteger(), 5);
  // The query is opened again without a Close and with the same text. Result handling set up for
  // the integer of the first run must not be reused for a string, then a float, then NULL.
  q.ParamByName("v")->SetAsString("abc");
  q.Open();
  EXPECT_EQ(q.FieldByName("v")->AsString(), "abc");
  q.ParamByName("v")->SetAsFloat(2.5);
  q.Open();
  EXPECT_EQ(q.FieldByName("v")->ValueRef().Kind, dvkFloat);
  EXPECT_EQ(q.FieldByName("v")->AsFloat(), 2.5);
  q.ParamByName("v")->Clear();
  q.Open();
  EXPECT_TRUE(q.FieldByName("v")->IsNull());
}

TEST_F(MySQLTest, NamesOutsideLiteralsCommentsAndQuotedNamesAreParameters) {
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // Of all the names with a colon just :y is a parameter. The escaped quotes matter: a scanner
  // that ended the literal at the backslashed quote in 'it\'s :z' would take :z for a parameter.
  // The # and -- comments run to the end of the line, so the text after each line break counts
  // again.
  q.SetSQL(
      "SELECT ':x' AS a, :y AS b, 'it\\'s :z' AS c, \"dq \\\" :w\" AS d, 1 AS `:v` # :u\n"
      ", 2 AS e -- :t\n /* :s */");
  q.ParamByName("y")->SetAsString("Y");
  q.Open();
  EXPECT_EQ(q.FieldByName("a")->AsString(), ":x");
  EXPECT_EQ(q.FieldByName("b")->AsString(), "Y");
  EXPECT_EQ(q.FieldByName("c")->AsString(), "it's :z");
  EXPECT_EQ(q.FieldByName("d")->AsString(), "dq \" :w");
  // The backquoted alias keeps its colon as part of the column's name.
  EXPECT_EQ(q.FieldByName(":v")->AsInteger(), 1);
  EXPECT_EQ(q.FieldByName("e")->AsInteger(), 2);
}

// ---------------------------------------------------------------------------------------------
// Errors carry the server's message and code

TEST_F(MySQLTest, DatabaseErrorsCarryTheServersMessageAndCode) {
  Table("mt_e", "ID INT PRIMARY KEY, Name VARCHAR(20) NOT NULL, Code VARCHAR(5), UNIQUE KEY uq_code (Code)");
  Exec("INSERT INTO mt_e VALUES (1, 'a', 'A')");
  // An empty Message means that the text is not compared, just the code. Duplicate is the answer
  // expected from IsDuplicateKeyError.
  const struct {
    const char* SQL;
    std::string Message;
    int Code;
    bool Duplicate;
  } cases[] = {
      {"INSERT INTO mt_e VALUES (1, 'b', 'B')", "Duplicate entry '1' for key 'PRIMARY'", kDuplicateEntry, true},
      {"INSERT INTO mt_e VALUES (2, 'b', 'A')", "Duplicate entry 'A' for key 'uq_code'", kDuplicateEntry, true},
      {"INSERT INTO mt_e VALUES (2, NULL, 'B')", "Column 'Name' cannot be null", kBadNull, false},
      {"SELEC 1", "", kSyntaxError, false},
      {"SELECT * FROM mt_nope", "Table '" + Db->DatabaseName() + ".mt_nope' doesn't exist", kNoSuchTable, false},
  };
  // Left uncommitted on purpose of the check at the end: "1,5" can come out just when none of the
  // refused statements took this row with it.
  Run("INSERT INTO mt_e VALUES (5, 'kept', 'K')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SQL);
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(c.SQL);
    try {
      q.ExecSQL();
      FAIL() << "no exception";
    } catch (const ESQLDatabaseError& e) {
      if (!c.Message.empty()) {
        // The server's text has to arrive whole, with nothing put before or after it.
        EXPECT_EQ(e.Message(), c.Message);
      }
      EXPECT_EQ(e.ErrorCode(), c.Code);
      EXPECT_EQ(Conn->IsDuplicateKeyError(e), c.Duplicate);
    }
    // A refused statement leaves the transaction and its work as they were.
    EXPECT_TRUE(Trans->Active());
  }
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(ID ORDER BY ID) FROM mt_e"), "1,5");
  // The same words without a server error code do not count: the decision must not rest on the
  // message text.
  EXPECT_FALSE(Conn->IsDuplicateKeyError(EDatabaseError("Duplicate entry")));
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(MySQLTest, DDLCommitsAndTheTransactionFollowsTheServer) {
  Table("mt_ddl", "a INT");
  Run("INSERT INTO mt_ddl VALUES (1)");
  EXPECT_TRUE(Trans->Active());
  // The server commits the open transaction before it runs DDL. The transaction object was not
  // told to commit, so it has to learn from the server that it is no longer active.
  Run("CREATE TABLE mt_ddl2 (b INT)");
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Seen("SELECT count(*) FROM mt_ddl"), "1");
  Trans->Commit();  // nothing left to commit

  Run("INSERT INTO mt_ddl VALUES (2)");
  EXPECT_TRUE(Trans->Active());
  // The table exists, so the statement fails, but the implicit commit comes first. Row 2 is
  // therefore kept although an exception is thrown, and the count seen from outside is 2.
  EXPECT_THROW(Run("CREATE TABLE mt_ddl2 (b INT)"), ESQLDatabaseError);
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Seen("SELECT count(*) FROM mt_ddl"), "2");
  Run("INSERT INTO mt_ddl VALUES (3)");  // a new transaction
  EXPECT_TRUE(Trans->Active());
  Trans->Rollback();
  // Row 3 is missing because it was in the transaction rolled back just above; rows 1 and 2 had
  // been committed by the two DDL statements.
  EXPECT_EQ(Seen("SELECT GROUP_CONCAT(a ORDER BY a) FROM mt_ddl"), "1,2");
}

// A lock wait timeout ends only the statement, unless the server rolls back the transaction on
// it (innodb_rollback_on_timeout): then that is reported.
TEST_F(MySQLTest, ALockWaitTimeoutEndsWhatTheServerEnds) {
  Table("mt_lw", "id INT PRIMARY KEY, v INT");
  Exec("INSERT INTO mt_lw VALUES (1, 0)");
  // Read from the server because it decides which of the two outcomes below is right.
  const bool rollsBack = Scalar("SELECT @@innodb_rollback_on_timeout") == "1";
  auto other = Connect();
  // One second instead of the server's much longer default, set in the session that is going to
  // wait.
  Run("SET SESSION innodb_lock_wait_timeout = 1", other.get());
  // This row is the evidence: it survives if just the waiting statement is ended and is lost if
  // the whole transaction is.
  Run("INSERT INTO mt_lw VALUES (2, 0)", other.get());
  // Conn now holds the lock on row 1 and must keep it until the other session has timed out; a
  // commit before that would let the second UPDATE succeed.
  Run("UPDATE mt_lw SET v = 1 WHERE id = 1");
  try {
    Run("UPDATE mt_lw SET v = 2 WHERE id = 1", other.get());
    FAIL() << "no timeout";
  } catch (const ESQLDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), kLockWaitTimeout);
  }
  // Ends Conn's transaction as well as its lock, so the count below is read in a new one and can
  // include what the other session commits.
  Trans->Commit();
  if (rollsBack) {
    // The work is already gone, so a Commit that returned normally would hide the loss.
    EXPECT_THROW(other->Transaction()->Commit(), EDatabaseError);
    EXPECT_EQ(Scalar("SELECT count(*) FROM mt_lw"), "1");
  } else {
    EXPECT_TRUE(other->Transaction()->Active());
    other->Transaction()->Commit();
    EXPECT_EQ(Scalar("SELECT count(*) FROM mt_lw"), "2");
  }
  Trans->Commit();
}

// A ROLLBACK run as SQL loses the work like one of the database; a COMMIT run as SQL does not.
TEST_F(MySQLTest, TransactionStatementsRunAsSQLEndTheTransaction) {
  Table("mt_sql", "a INT");
  Run("INSERT INTO mt_sql VALUES (1)");
  Run("COMMIT");
  EXPECT_FALSE(Trans->Active());
  // Starting and committing again shows that the COMMIT run as SQL left the object ready for use.
  Trans->StartTransaction();
  Trans->Commit();
  Run("INSERT INTO mt_sql VALUES (2)");
  Run("ROLLBACK");
  EXPECT_FALSE(Trans->Active());
  try {
    // Active() is false here just as after the DDL, yet there Commit passes quietly. The object
    // has to remember that the work was lost and not saved.
    Trans->Commit();
    FAIL() << "the commit reported success";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), kEnded);
  }
  // No Rollback comes between the refused Commit and this query, so the refusal must leave the
  // connection usable.
  EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(a) FROM mt_sql"), "1");
  Trans->Commit();
}

// START TRANSACTION inside a transaction would commit it: a second transaction object of the
// connection is refused and the first one's work stays uncommitted.
TEST_F(MySQLTest, ASecondTransactionObjectLeavesTheRunningOneAlone) {
  Table("mt_two", "a INT");
  TSQLTransaction t2;
  // Joined to the connection by SetDataBase, while Trans stays the transaction that Run uses.
  t2.SetDataBase(Conn.get());
  Run("INSERT INTO mt_two VALUES (1)");
  try {
    t2.StartTransaction();
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Cannot start a transaction within a transaction");
  }
  EXPECT_FALSE(t2.Active());
  EXPECT_TRUE(Trans->Active());
  // Had START TRANSACTION reached the server, the row would have been committed and the count
  // would be 1.
  EXPECT_EQ(Seen("SELECT count(*) FROM mt_two"), "0");
  Trans->Rollback();
}

// ---------------------------------------------------------------------------------------------
// Result sets and prepared statements

TEST_F(MySQLTest, OpenQueriesReadIndependentlyWhileOtherStatementsRun) {
  Table("mt_rows", "id INT PRIMARY KEY, txt LONGTEXT");
  // 70000 is more than a two-byte length can hold, and 0 is an empty text that still has to be a
  // row. The short rows after the long one show whether a buffer grown for it leaves old bytes
  // behind.
  const std::vector<size_t> sizes = {10, 300, 70000, 5, 0, 1000};
  TSQLQuery ins;
  ins.SetDataBase(Conn.get());
  ins.SetSQL("INSERT INTO mt_rows VALUES (:id, :txt)");
  for (size_t i = 0; i < sizes.size(); ++i) {
    ins.ParamByName("id")->SetAsInteger(static_cast<int>(i));
    // Each row is filled with its own letter, row 2 with 70000 times 'c', so bytes from another
    // row are noticed even where the length is right.
    ins.ParamByName("txt")->SetAsString(std::string(sizes[i], static_cast<char>('a' + i)));
    ins.ExecSQL();
  }
  TSQLQuery q1, q2;
  // Both results are open on one connection. The client protocol refuses a new statement while
  // another result is still being fetched from the server, so the rows must not be left waiting
  // there.
  for (TSQLQuery* q : {&q1, &q2}) {
    q->SetDataBase(Conn.get());
    q->SetSQL("SELECT id, txt FROM mt_rows ORDER BY id");
    q->Open();
  }
  // Rows of growing and shrinking size come whole; statements run between the reads.
  for (size_t i = 0; i < sizes.size(); ++i, q1.Next()) {
    ASSERT_FALSE(q1.Eof());
    EXPECT_EQ(q1.FieldByName("txt")->AsString(), std::string(sizes[i], static_cast<char>('a' + i))) << i;
    EXPECT_EQ(Scalar("SELECT count(*) FROM mt_rows"), IntToStr(static_cast<int64_t>(sizes.size())));
  }
  EXPECT_TRUE(q1.Eof());
  // The first query has been read to its end; the second still stands on its first row.
  EXPECT_EQ(q2.FieldByName("id")->AsInteger(), 0);
  q2.Next();
  EXPECT_EQ(q2.FieldByName("txt")->AsString(), std::string(300, 'b'));
  Trans->Commit();
}

TEST_F(MySQLTest, ReturningRowsComeThroughOpenAndTheInsertIDIsKept) {
  Table("mt_ret", "id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(10)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO mt_ret (v) VALUES (:v) RETURNING id, v");
  q.ParamByName("v")->SetAsString("x");
  // The INSERT is run with Open because RETURNING makes it deliver rows, here the generated id
  // together with the value.
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("id")->AsLargeInt(), 1);
  EXPECT_EQ(q.FieldByName("v")->AsString(), "x");
  q.Close();
  TSQLQuery i;
  i.SetDataBase(Conn.get());
  i.SetSQL("INSERT INTO mt_ret (v) VALUES ('y')");
  i.ExecSQL();
  // Row 1 came from the RETURNING statement, so this INSERT gets 2. The next line asks the server
  // for the same number.
  EXPECT_EQ(Conn->GetInsertID(), 2);
  EXPECT_EQ(Scalar("SELECT LAST_INSERT_ID()"), "2");
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Table names, direct execution, the log

// Sequences are tables to MariaDB, not to the listing; system tables are named with their
// schema.
TEST_F(MySQLTest, TableNamesLeaveOutSequencesAndQualifySystemTables) {
  // Created in the order b, a, so the expected "mt_a,mt_b" also shows that the listing is sorted.
  Table("mt_b", "id INT");
  Table("mt_a", "id INT");
  Conn->ExecuteDirect("CREATE SEQUENCE mt_seq");
  TStringList names;
  Conn->GetTableNames(&names);
  EXPECT_EQ(names.CommaText(), "mt_a,mt_b");
  TStringList all;
  Conn->GetTableNames(&all, true);
  // The test's own tables stay without a schema even when the system tables are listed with
  // theirs.
  EXPECT_GE(all.IndexOf("mt_a"), 0);
  EXPECT_LT(all.IndexOf("mt_seq"), 0);
  EXPECT_GE(all.IndexOf("information_schema.TABLES"), 0);
  EXPECT_GE(all.IndexOf("mysql.user"), 0);
  std::vector<std::string> sorted;
  for (int i = 0; i < all.Count(); ++i) sorted.push_back(all[i]);
  // Byte order over the whole list, with qualified and plain names mixed.
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
}

TEST_F(MySQLTest, TheLogShowsNeitherValuesNorPasswords) {
  std::vector<std::string> lines;
  // The lambda holds a reference to lines. The connection and the query are declared after it and
  // so are destroyed before it, which keeps the vector alive for events logged during their
  // destruction.
  GlobalDBLogHook = [&](TSQLConnection*, TDBEventType t, const std::string& m) {
    lines.push_back(DBEventTypeName(t) + " " + m);
  };
  TMySQL80Connection c;
  Db->Configure(c);
  // Parameter values and the actual SQL are switched on too, the events most likely to show a
  // value.
  c.SetLogEvents({detCustom, detPrepare, detExecute, detFetch, detCommit, detRollBack, detParamValue, detActualSQL});
  c.SetTransaction(new TSQLTransaction(&c));
  TSQLQuery q;
  q.SetDataBase(&c);
  q.SetSQL("SELECT :v AS v");
  q.ParamByName("v")->SetAsString("TopSecretValue");
  q.Open();
  // Proves that the value did travel to the server and back, so its absence from the log means
  // something.
  EXPECT_EQ(q.FieldByName("v")->AsString(), "TopSecretValue");
  q.Close();
  c.Transaction()->Commit();
  c.Close();
  c.SetPassword("pw-Wrong-77");
  EXPECT_THROW(c.Open(), EDatabaseError);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "detCustom Connecting to \"" + Db->DatabaseName() + "\"");
  const std::string password = EngineSetting("DORV_MYSQL_PASSWORD");
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("TopSecretValue"), std::string::npos) << l;
    // An empty password has to be left out: searching for an empty text finds it at position 0 in
    // every line, and the check would fail.
    if (!password.empty()) {
      EXPECT_EQ(l.find(password), std::string::npos) << l;
    }
    EXPECT_EQ(l.find("pw-Wrong-77"), std::string::npos) << l;
  }
}

}  // namespace
