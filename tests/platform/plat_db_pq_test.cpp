// The PostgreSQL connection on a real server, named by DORV_PG_HOST, DORV_PG_PORT, DORV_PG_USER,
// DORV_PG_PASSWORD and DORV_PG_DATABASE. Each test works in a schema of its own.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PQConn.h"
#include "TestSupport.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Statement texts (no server needed)

TEST(PQStatementText, NumbersNamesOutsideLiteralsCommentsAndCasts) {
  // In is the text as a caller writes it and Out the text sent on. Slots lists the parameter names
  // in the order of their numbers, and Empty tells whether nothing but blanks, comments and
  // semicolons was found. Names match without regard to case and keep their first spelling, so
  // ":a, :b, :A" gives $1, $2, $1 with slots a and b. In "a:b" a space goes in before $1, because
  // "a$1" would be read as one identifier. A "$1" already in the text takes slot 1, which makes
  // the following :a $2.
  struct {
    const char* In;
    const char* Out;
    std::vector<std::string> Slots;
    bool Empty;
  } cases[] = {
      {"SELECT :a, :b, :A", "SELECT $1, $2, $1", {"a", "b"}, false},
      {"SELECT :x::int, x::text FROM t", "SELECT $1::int, x::text FROM t", {"x"}, false},
      {"SELECT ':a', \"b:c\", `d:e`, [f:g] FROM t WHERE h = :h", "SELECT ':a', \"b:c\", `d:e`, [f:g] FROM t WHERE h = $1",
       {"h"}, false},
      {"SELECT 'it''s :a', E'it\\'s :b', e'\\\\' || :c", "SELECT 'it''s :a', E'it\\'s :b', e'\\\\' || $1", {"c"}, false},
      {"SELECT $$ :a $$, $fn$ it's :b $fn$, :c", "SELECT $$ :a $$, $fn$ it's :b $fn$, $1", {"c"}, false},
      {"SELECT 1 -- :a\n, /* :b /* :c */ :d */ :e", "SELECT 1 -- :a\n, /* :b /* :c */ :d */ $1", {"e"}, false},
      {"SELECT a$b, :amount$, :Gr\xC3\xB6\xC3\x9F" "e", "SELECT a$b, $1, $2", {"amount$", "Gr\xC3\xB6\xC3\x9F" "e"}, false},
      {"SELECT a:b, f(x := :y)", "SELECT a $1, f(x := $2)", {"b", "y"}, false},
      {"SELECT $1, :a", "SELECT $1, $2", {"", "a"}, false},
      {"SELECT Name$1 FROM t", "SELECT Name$1 FROM t", {}, false},
      {"  -- nothing\n /* here */ ; ", "  -- nothing\n /* here */ ; ", {}, true},
      {"SELECT 'unterminated :a", "SELECT 'unterminated :a", {}, false},
  };
  for (const auto& c : cases) {
    // Puts the input text into the message of a failing check, since the three comparisons below
    // look the same for each case.
    SCOPED_TRACE(c.In);
    const TPQStatementText t = PQStatementText(c.In);
    EXPECT_EQ(t.SQL, c.Out);
    EXPECT_EQ(t.Slots, c.Slots);
    EXPECT_EQ(t.Empty, c.Empty);
  }
  // With standard_conforming_strings off, plain strings take backslash escapes as well.
  EXPECT_EQ(PQStatementText("SELECT 'a\\' :b', :c", true).Slots, std::vector<std::string>{"c"});
}

// A state made of digits is read as a decimal number, and one with letters as base 36: "0A000" is
// 10 * 36^3 = 466560, and "42P01" is 4 * 36^4 + 2 * 36^3 + 25 * 36^2 + 1 = 6844177. An empty
// state, or one with another character such as "-", gives 0.
TEST(PQErrorCodes, ComeFromTheSQLState) {
  EXPECT_EQ(TPQConnection::ErrorCodeOf("23505"), 23505);
  EXPECT_EQ(TPQConnection::ErrorCodeOf("0A000"), 466560);  // base 36
  EXPECT_EQ(TPQConnection::ErrorCodeOf("42P01"), 6844177);
  EXPECT_EQ(TPQConnection::ErrorCodeOf(""), 0);
  EXPECT_EQ(TPQConnection::ErrorCodeOf("12-45"), 0);
}

// ---------------------------------------------------------------------------------------------
// The server

struct TPGSettings {
  std::string Host, Port, User, Password, Database;
  // Joined with commas in the order of the lookups in PGSettings. It stays empty when all five
  // have a value, which is what REQUIRE_PG tests.
  std::string Missing;  // the variables that are not set
};

// Reads the environment anew at each call and never fails by itself: a variable without a value is
// noted in Missing, and the caller decides what to do. With host and user unset, Missing becomes
// "DORV_PG_HOST, DORV_PG_USER".
TPGSettings PGSettings() {
  TPGSettings s;
  auto get = [&](const char* aName, std::string& aValue) {
    const char* v = std::getenv(aName);
    // A variable set to nothing counts as not set. The password check in the failed-open test
    // relies on this, because searching a message for an empty password would succeed at position
    // 0.
    if (v && *v)
      aValue = v;
    else
      s.Missing += (s.Missing.empty() ? "" : ", ") + std::string(aName);
  };
  get("DORV_PG_HOST", s.Host);
  get("DORV_PG_PORT", s.Port);
  get("DORV_PG_USER", s.User);
  get("DORV_PG_PASSWORD", s.Password);
  get("DORV_PG_DATABASE", s.Database);
  return s;
}

// A macro rather than a function, because FAIL() returns from the function it stands in; inside a
// helper it would leave just the helper and the test would run on. For the same reason it fits
// only functions that return void. It brings its own braces, so no semicolon follows it.
#define REQUIRE_PG(settings)                                                                     \
  if (!(settings).Missing.empty()) {                                                             \
    FAIL() << "No PostgreSQL server for this test: " << (settings).Missing                       \
           << " not set (make test starts a private server; or point them at one of yours)";     \
  }

// googletest builds a new fixture object for each test, so schema, connection and transaction are
// never shared between tests. Tests work through Conn and Trans, and open further sessions with
// Connect where they need a second view of the data.
class PQTest : public ::testing::Test {
protected:
  // A fatal failure in here makes googletest skip the test body but still call TearDown, which
  // therefore has to cope with a half-finished setup.
  void SetUp() override {
    GlobalDBLogHook = nullptr;
    Settings = PGSettings();
    // On missing settings this returns with Schema still empty, the sign for TearDown that there
    // is nothing to drop.
    REQUIRE_PG(Settings)
    static int counter = 0;
    // The process id keeps test programs running at the same time on one server apart, and the
    // counter separates the tests within one process, as in dorv_test_4711_1 and dorv_test_4711_2.
    Schema = "dorv_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    {
      // A short-lived connection does this work, so Conn starts with no statements prepared and no
      // transaction used.
      auto admin = Connect(false);
      admin->ExecuteDirect("CREATE SCHEMA " + Schema);
      // ExecuteDirect runs inside the connection's transaction, so without this commit the schema
      // would be rolled back when admin goes away, and Conn would never see it.
      admin->Transaction()->Commit();
    }
    Conn = Connect();
    Trans = Conn->Transaction();
  }

  void TearDown() override {
    // Has to come first: a hook set by a test may refer to that test's local variables, which are
    // already gone, and the connection work below would call it.
    GlobalDBLogHook = nullptr;
    // Closing rolls back whatever the test left open. Locks held by such a transaction would
    // otherwise make the DROP SCHEMA below wait for them.
    Conn.reset();
    if (Schema.empty()) return;
    auto admin = Connect(false);
    // CASCADE takes the tables, views and sequences of the test along; without it the server
    // refuses to drop a schema that is not empty.
    admin->ExecuteDirect("DROP SCHEMA " + Schema + " CASCADE");
    admin->Transaction()->Commit();
  }

  // A connection with a transaction of its own, working in the test's schema.
  std::unique_ptr<TPQConnection> Connect(bool aInSchema = true, bool aOpen = true) {
    auto c = std::make_unique<TPQConnection>();
    c->SetHostName(Settings.Host);
    // The port goes through Params here, while the library test sets it through the property, so
    // both ways are used.
    c->Params()->Add("port=" + Settings.Port);
    c->SetUserName(Settings.User);
    c->SetPassword(Settings.Password);
    c->SetDatabaseName(Settings.Database);
    // The server applies this option when the session starts, so unqualified table names resolve
    // to the test's schema without a statement being run. Being a session setting, it also
    // survives rollbacks.
    if (aInSchema) c->Params()->Add("options=-c search_path=" + Schema);
    c->SetTransaction(new TSQLTransaction(c.get()));
    // With aOpen false the caller gets a fully set up but closed connection, and can change
    // settings that take effect on opening.
    if (aOpen) c->Open();
    return c;
  }

  // Runs one statement in the connection's transaction and commits it.
  void Exec(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    TSQLConnection* c = aConn ? aConn : Conn.get();
    TSQLQuery q;
    q.SetDataBase(c);
    q.SetSQL(aSQL);
    q.ExecSQL();
    // This commits the whole transaction, including anything the test had pending on the same
    // connection. A session setting such as SET TIME ZONE also needs it, since a rollback would
    // undo the setting.
    c->Transaction()->Commit();
  }

  // First column of the first row, as text ("<null>" for NULL, "<none>" without a row).
  std::string Scalar(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    TSQLQuery q;
    q.SetDataBase(aConn ? aConn : Conn.get());
    q.SetSQL(aSQL);
    // Starts a transaction if none is active and leaves it open, so that the value can be read
    // amid uncommitted work. Callers commit or roll back afterwards where that matters.
    q.Open();
    return q.Eof() ? "<none>" : q.Fields()->Items(0)->IsNull() ? "<null>" : q.Fields()->Items(0)->AsString();
  }

  // The message of what aWork raises, "" when it raises nothing.
  static std::string ErrorOf(const std::function<void()>& aWork) {
    try {
      // Exceptions of types other than EDatabaseError pass through and fail the test. Comparing
      // the result with "" is thus a check that some database error was raised, whatever its
      // wording.
      aWork();
    } catch (const EDatabaseError& e) {
      return e.Message();
    }
    return "";
  }

  TPGSettings Settings;
  // Empty until SetUp has found all settings; TearDown decides by it whether to connect again and
  // drop the schema.
  std::string Schema;
  std::unique_ptr<TPQConnection> Conn;
  // Borrowed from Conn and not deleted here. It is valid only as long as Conn exists, though it
  // stays usable when Conn is closed and opened again.
  TSQLTransaction* Trans = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The library is loaded at run time, never linked

int CountLoadedPQ() {
  int count = 0;
  // Walks the shared objects mapped into this process at the moment. The callback captures
  // nothing, so that it converts to a plain function pointer, and the counter travels through the
  // data argument instead.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && std::string(info->dlpi_name).find("libpq.so") != std::string::npos)
          ++*static_cast<int*>(data);
        // Zero means go on; another value would end the walk at the first object.
        return 0;
      },
      &count);
  return count;
}

// Looks at the program file instead of the running process: ldd resolves the direct and indirect
// dependencies recorded in it, so the result does not depend on which tests ran before and loaded
// the library.
TEST(PQLibrary, IsNotLinkedIntoThePrograms) {
  char self[4096];
  // readlink writes no terminating zero, hence one byte is kept back here and filled in below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The quotes keep a path with blanks in one piece, and 2>&1 puts ldd's own complaints into the
  // text shown on failure.
  FILE* p = popen(("ldd '" + std::string(self) + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // Shows that ldd really listed something. Without it, empty output or an error text would
  // satisfy the check below.
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
  EXPECT_EQ(out.find("libpq"), std::string::npos) << out;
}

TEST(PQLibrary, IsLoadedWhenTheFirstConnectionOpens) {
  const TPGSettings s = PGSettings();
  REQUIRE_PG(s)
  if (!TPQLibrary::DefaultLoaded()) {
    // These two counts make sense only while the library is not loaded yet. If an earlier test in
    // this process has opened a connection, the block is skipped.
    EXPECT_EQ(CountLoadedPQ(), 0);
    TPQConnection idle;  // creating a connection loads nothing
    EXPECT_EQ(CountLoadedPQ(), 0);
  }
  TPQConnection c;
  c.SetHostName(s.Host);
  // Throws, and so fails the test, when the port variable does not start with a number.
  c.SetPort(std::stoi(s.Port));  // the property, when Params name no port
  c.SetUserName(s.User);
  c.SetPassword(s.Password);
  c.SetDatabaseName(s.Database);
  c.Open();
  EXPECT_TRUE(c.Connected());
  EXPECT_NE(c.Handle(), nullptr);
  // libpq numbers versions as major times 10000 plus minor, so 150000 is 15.0 and later servers
  // pass.
  EXPECT_GE(c.ServerVersion(), 150000);
  EXPECT_TRUE(TPQLibrary::DefaultLoaded());
  EXPECT_GE(CountLoadedPQ(), 1);
  EXPECT_EQ(TPQLibrary::Default().LoadedName(), "libpq.so.5");
  // Stricter than the server check above: the client library must be of major version 15, while
  // the server may be newer.
  EXPECT_EQ(TPQLibrary::Default().Version().substr(0, 3), "15.");
  c.Close();
  EXPECT_EQ(c.Handle(), nullptr);
}

TEST(PQLibrary, MissingLibraryGivesAnErrorNamingIt) {
  try {
    TPQLibrary lib("libdorv-missing-pq.so.5");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    const std::string msg = e.what();
    const std::string prefix = "Cannot load the PostgreSQL client library \"libdorv-missing-pq.so.5\": ";
    // Only the fixed beginning is compared; what follows the colon is the reason for the failure,
    // and its wording is left open.
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  }
}

TEST(PQConnectionClass, KeepsItsName) {
  TPQConnection c;
  EXPECT_EQ(c.ClassName(), "TPQConnection");
  EXPECT_EQ(TPQConnection::StaticClass()->ClassParent(), TSQLConnection::StaticClass());
  TComponent owner;
  // Creates the connection through the class object alone, as code would that knows a component by
  // its class. The cast proves that an object of this very type comes back and not a plain
  // TSQLConnection.
  EXPECT_NE(dynamic_cast<TPQConnection*>(TPQConnection::StaticClass()->CreateComponent(&owner)), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(PQTest, SettingsComeFromPropertiesAndParams) {
  // No character set was given by SetUp, so this is the default. The cases below show that
  // SetCharSet replaces it and that a client_encoding entry in Params in turn beats SetCharSet.
  EXPECT_EQ(Scalar("SHOW client_encoding"), "UTF8");
  EXPECT_EQ(Scalar("SELECT current_user"), Settings.User);
  EXPECT_EQ(Scalar("SELECT current_schema()"), Schema);  // Params "options"
  Trans->Commit();
  struct {
    std::function<void(TPQConnection&)> Set;
    const char* Encoding;
  } encodings[] = {
      {[](TPQConnection& c) { c.SetCharSet("LATIN1"); }, "LATIN1"},
      {[](TPQConnection& c) {
         c.SetCharSet("LATIN1");
         c.Params()->Add("client_encoding=WIN1252");
       },
       "WIN1252"},
  };
  for (const auto& e : encodings) {
    // Opened only after Set has run, because the encoding is chosen while connecting.
    auto c = Connect(true, false);
    e.Set(*c);
    c->Open();
    EXPECT_EQ(Scalar("SHOW client_encoding", c.get()), e.Encoding);
  }
}

TEST_F(PQTest, FailedOpenGivesTheServersMessageAndNoPassword) {
  // Each case spoils one setting and names a part of the message to expect. The first one needs a
  // server that asks for a password; under trust authentication the wrong one would be let in.
  struct {
    std::function<void(TPQConnection&)> Set;
    const char* Contains;
  } cases[] = {
      {[](TPQConnection& c) { c.SetPassword("wrong-Secret-55"); }, "password authentication failed for user"},
      {[](TPQConnection& c) { c.SetDatabaseName("dorv_no_such_db"); }, "database \"dorv_no_such_db\" does not exist"},
      {[](TPQConnection& c) { c.Params()->Add("sslmod=require"); }, "invalid connection option \"sslmod\""},
      {[](TPQConnection& c) { c.Params()->Add("port=http"); }, "Invalid value for connection parameter \"port\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Contains);
    auto conn = Connect(true, false);
    // Drops the port and search path entries made by Connect, so that an entry added by the case
    // comes before the real port. In the "port=http" case there are then two port entries, and the
    // expected error shows that the first one counts.
    conn->Params()->Clear();
    c.Set(*conn);
    conn->Params()->Add("port=" + Settings.Port);
    const std::string msg = ErrorOf([&] { conn->Open(); });
    EXPECT_NE(msg.find(c.Contains), std::string::npos) << msg;
    // "Secret" is part of the wrong password in the first case; the next line looks for the real
    // one, which the other cases use. The real password must not be a word that occurs in these
    // messages.
    EXPECT_EQ(msg.find("Secret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(Settings.Password), std::string::npos) << msg;
    EXPECT_FALSE(conn->Connected());
    EXPECT_EQ(conn->Handle(), nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Values both ways

struct TRoundTrip {
  const char* Name;
  // A column of table v; it is put into the SQL text as it stands, because a column name cannot be
  // a parameter.
  const char* Column;
  std::function<void(TParam*)> Set;
  // A null pointer skips the comparison, as for the memo case with its 100000 characters.
  const char* ServerText;  // the stored value as the server writes it
  // Runs once for each of the two result forms, so it must hold for both and keep no state between
  // calls.
  std::function<void(const TField*)> Check;
};

// Every case is read twice: in binary form, and in text form (which a column of a type read
// as text only brings about); both must give the same.
TEST_F(PQTest, EveryParameterTypeTravelsBothWays) {
  Exec("CREATE TABLE v (id integer PRIMARY KEY, b boolean, i2 smallint, i4 integer, i8 bigint, f4 real, "
       "f8 double precision, n numeric(20,4), n0 numeric, t text, vc varchar(40), by bytea, ts timestamp, "
       "tz timestamptz, d date, tm time, u uuid)");
  // A leap day with a fraction of a second. The server drops trailing zeros when writing it, so
  // 250 milliseconds appear as ".25" in the expected texts.
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 30, 250);
  // Lies before 30 December 1899, day zero of a TDateTime, so the stored number is negative. This
  // is where turning days and day fractions into a time stamp and back most easily goes wrong.
  const TDateTime early = EncodeDateTime(1850, 6, 1, 6, 30, 0, 5);
  // The length is given because the data starts with a zero byte, where a constructor taking a C
  // string would stop.
  const std::string bytes("\x00\x01\xfe\xff", 4);
  const TRoundTrip cases[] = {
      {"int64 min", "i8", [](TParam* p) { p->SetAsLargeInt(INT64_MIN); }, "-9223372036854775808",
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), INT64_MIN); }},
      {"int64 max", "i8", [](TParam* p) { p->SetAsLargeInt(INT64_MAX); }, "9223372036854775807",
       [](const TField* f) {
         // A detour through a double would round this to 9223372036854775808, so the two checks
         // show that the value stays an integer all the way, also when read as text.
         EXPECT_EQ(f->AsLargeInt(), INT64_MAX);
         EXPECT_EQ(f->AsString(), "9223372036854775807");
       }},
      {"integer", "i4", [](TParam* p) { p->SetAsInteger(INT32_MIN); }, "-2147483648",
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), INT32_MIN); }},
      {"smallint", "i2", [](TParam* p) { p->SetAsInteger(-32768); }, "-32768",
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), -32768); }},
      {"text into bigint", "i8", [](TParam* p) { p->SetAsString("42"); }, "42",
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), 42); }},
      {"true", "b", [](TParam* p) { p->SetAsBoolean(true); }, "true",
       [](const TField* f) {
         EXPECT_TRUE(f->AsBoolean());
         EXPECT_EQ(f->DataType(), ftBoolean);
         EXPECT_EQ(f->Value().VType(), varBoolean);
       }},
      {"false", "b", [](TParam* p) { p->SetAsBoolean(false); }, "false",
       [](const TField* f) {
         EXPECT_FALSE(f->AsBoolean());
         EXPECT_EQ(f->AsLargeInt(), 0);
       }},
      {"integer into boolean", "b", [](TParam* p) { p->SetAsInteger(1); }, "true",
       [](const TField* f) { EXPECT_TRUE(f->AsBoolean()); }},
      {"double", "f8", [](TParam* p) { p->SetAsFloat(3.141592653589793); }, "3.141592653589793",
       [](const TField* f) { EXPECT_EQ(f->AsFloat(), 3.141592653589793); }},
      {"integer into double", "f8", [](TParam* p) { p->SetAsInteger(7); }, "7",
       [](const TField* f) { EXPECT_EQ(f->AsFloat(), 7.0); }},
      {"real", "f4", [](TParam* p) { p->SetAsFloat(1.5); }, "1.5", [](const TField* f) { EXPECT_EQ(f->AsFloat(), 1.5); }},
      {"numeric", "n", [](TParam* p) { p->SetAsFloat(12345.6789); }, "12345.6789",
       [](const TField* f) {
         EXPECT_EQ(f->AsFloat(), 12345.6789);
         // The type is ftFloat, yet the next case reads 123456789012345678 from a numeric column
         // with every digit intact. A double would give 123456789012345680, so the integer must
         // not be taken from a rounded value.
         EXPECT_EQ(f->DataType(), ftFloat);
       }},
      {"numeric without scale", "n0", [](TParam* p) { p->SetAsLargeInt(123456789012345678); }, "123456789012345678",
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), 123456789012345678); }},
      {"numeric fraction", "n0", [](TParam* p) { p->SetAsString("-0.00001234"); }, "-0.00001234",
       [](const TField* f) { EXPECT_EQ(f->AsFloat(), -0.00001234); }},
      {"UTF-8 text", "t", [](TParam* p) { p->SetAsString("h\xc3\xa9llo 'q' \"d\" :x"); }, "h\xc3\xa9llo 'q' \"d\" :x",
       [](const TField* f) { EXPECT_EQ(f->AsString(), "h\xc3\xa9llo 'q' \"d\" :x"); }},
      {"empty text", "t", [](TParam* p) { p->SetAsString(""); }, "",
       [](const TField* f) {
         // An empty string and NULL are different values to PostgreSQL, and the difference has to
         // survive both directions.
         EXPECT_FALSE(f->IsNull());
         EXPECT_EQ(f->AsString(), "");
       }},
      {"memo", "t", [](TParam* p) { p->SetAsMemo(std::string(100000, 'm')); }, nullptr,
       [](const TField* f) { EXPECT_EQ(f->AsString(), std::string(100000, 'm')); }},
      {"varchar", "vc", [](TParam* p) { p->SetAsString("Ann"); }, "Ann",
       [](const TField* f) { EXPECT_EQ(f->DataType(), ftString); }},
      {"blob", "by", [bytes](TParam* p) { p->SetAsBlob(bytes); }, "\\x0001feff",
       [bytes](const TField* f) {
         EXPECT_EQ(f->AsString(), bytes);
         EXPECT_EQ(f->DataType(), ftBlob);
       }},
      {"date-time", "ts", [when](TParam* p) { p->SetAsDateTime(when); }, "2024-02-29 13:45:30.25",
       [when](const TField* f) {
         // Compares the underlying doubles for equality, with no tolerance: the conversion has to
         // give the very value that EncodeDateTime produces.
         EXPECT_EQ(f->AsDateTime().Value, when.Value);
         EXPECT_EQ(f->DataType(), ftDateTime);
       }},
      {"date-time before 1899", "ts", [early](TParam* p) { p->SetAsDateTime(early); }, "1850-06-01 06:30:00.005",
       [early](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, early.Value); }},
      {"text into timestamp", "ts", [](TParam* p) { p->SetAsString("2001-02-03 04:05:06.007"); },
       "2001-02-03 04:05:06.007",
       [](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, EncodeDateTime(2001, 2, 3, 4, 5, 6, 7).Value); }},
      {"date-time with time zone, as UTC", "tz", [when](TParam* p) { p->SetAsDateTime(when); },
       "2024-02-29 13:45:30.25+00",
       [when](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, when.Value); }},
      {"date", "d", [](TParam* p) { p->SetAsDateTime(EncodeDate(2024, 2, 29)); }, "2024-02-29",
       [](const TField* f) {
         EXPECT_EQ(f->AsDateTime().Value, EncodeDate(2024, 2, 29).Value);
         EXPECT_EQ(f->DataType(), ftDate);
       }},
      {"time", "tm", [](TParam* p) { p->SetAsDateTime(EncodeTime(13, 45, 30, 250)); }, "13:45:30.25",
       [](const TField* f) {
         EXPECT_EQ(f->AsDateTime().Value, EncodeTime(13, 45, 30, 250).Value);
         EXPECT_EQ(f->DataType(), ftTime);
       }},
      {"uuid", "u", [](TParam* p) { p->SetAsString("{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}"); },
       "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
       [](const TField* f) { EXPECT_EQ(f->AsString(), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"); }},
  };
  // The server shows time stamps with time zone in the session's zone.
  Exec("SET TIME ZONE 'UTC'");
  // Runs on through both parts of the test, since id is the primary key and all rows stay in the
  // table.
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string col = c.Column;
    TSQLQuery ins;
    ins.SetDataBase(Conn.get());
    ins.SetSQL("INSERT INTO v (id, " + col + ") VALUES (:id, :x)");
    ins.ParamByName("id")->SetAsInteger(++id);
    c.Set(ins.ParamByName("x"));
    ins.ExecSQL();
    // The second round adds an interval column, which has no binary reading here and so turns the
    // whole result into text form. Column x is the same in both rounds, and Check must not notice
    // the difference.
    for (const char* extra : {"", ", interval '1 day' AS text_form"}) {
      SCOPED_TRACE(*extra ? "text form" : "binary form");
      TSQLQuery sel;
      sel.SetDataBase(Conn.get());
      sel.SetSQL("SELECT " + col + " AS x, " + col + "::text AS s" + extra + " FROM v WHERE id = :id");
      sel.ParamByName("id")->SetAsInteger(id);
      sel.Open();
      ASSERT_FALSE(sel.Eof());
      if (c.ServerText) {
        EXPECT_EQ(sel.FieldByName("s")->AsString(), c.ServerText);
      }
      EXPECT_FALSE(sel.FieldByName("x")->IsNull());
      c.Check(sel.FieldByName("x"));
    }
  }
  // NULL of every type, by clearing.
  const TFieldType types[] = {ftInteger, ftLargeint, ftFloat, ftBoolean, ftDateTime, ftString, ftBlob};
  for (const char* col : {"b", "i2", "i4", "i8", "f4", "f8", "n", "t", "by", "ts", "tz", "d", "tm", "u"}) {
    for (TFieldType t : types) {
      SCOPED_TRACE(std::string(col) + " " + FieldTypeName(t));
      TSQLQuery ins;
      ins.SetDataBase(Conn.get());
      ins.SetSQL("INSERT INTO v (id, " + std::string(col) + ") VALUES (:id, :x)");
      ins.ParamByName("id")->SetAsInteger(++id);
      TParam* x = ins.ParamByName("x");
      // A value is set first so that Clear has something to remove. If it survived, the server
      // would refuse it for most columns, and the text and bytea columns would no longer read as
      // null.
      x->SetAsString("not null");
      x->SetDataType(t);
      x->Clear();
      ins.ExecSQL();
      TSQLQuery sel;
      sel.SetDataBase(Conn.get());
      sel.SetSQL("SELECT " + std::string(col) + " AS x FROM v WHERE id = :id");
      sel.ParamByName("id")->SetAsInteger(id);
      sel.Open();
      ASSERT_FALSE(sel.Eof());
      EXPECT_TRUE(sel.FieldByName("x")->IsNull());
      // A null field reads as empty text; IsNull and the value's own IsNull are what tell it from
      // a stored empty string.
      EXPECT_EQ(sel.FieldByName("x")->AsString(), "");
      EXPECT_TRUE(sel.FieldByName("x")->Value().IsNull());
    }
  }
  Trans->Commit();
}

// Result columns are read by their type; values that no platform type holds come as text.
TEST_F(PQTest, ResultColumnsFollowTheirTypes) {
  // Type is the field type the column must report and Text its value as a string. An int4 reports
  // ftLargeint, and types without a counterpart, such as jsonb, interval, arrays and oid, report
  // ftUnknown and keep the server's text. An infinite timestamp keeps the type ftDateTime but can
  // be read as the text "infinity". The char(2) value comes back padded, as "z ".
  struct {
    const char* Expr;
    TFieldType Type;
    const char* Text;
  } cases[] = {
      {"1::int2", ftSmallint, "1"},
      {"2::int4", ftLargeint, "2"},
      {"3::int8", ftLargeint, "3"},
      {"true", ftBoolean, "1"},
      {"0.5::float4", ftFloat, "0.5"},
      {"'NaN'::float8", ftFloat, "nan"},
      {"'-Infinity'::float8", ftFloat, "-inf"},
      {"1.50::numeric(5,2)", ftFloat, "1.5"},
      {"'NaN'::numeric", ftFloat, "nan"},
      {"'x'::text", ftMemo, "x"},
      {"'y'::varchar(3)", ftString, "y"},
      {"'z'::char(2)", ftString, "z "},
      {"'{\"a\": 1}'::jsonb", ftUnknown, "{\"a\": 1}"},
      {"'\\x41'::bytea", ftBlob, "A"},
      {"'infinity'::timestamp", ftDateTime, "infinity"},
      {"'2 days'::interval", ftUnknown, "2 days"},
      {"ARRAY[1, 2]", ftUnknown, "{1,2}"},
      {"'pg_class'::regclass::oid", ftUnknown, "1259"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Expr);
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    // Each expression gets a statement of its own. In a common SELECT, one column that comes only
    // as text would switch the others to text form too, and their binary reading would go
    // untested.
    q.SetSQL(std::string("SELECT ") + c.Expr + " AS v");
    q.Open();
    EXPECT_EQ(q.FieldByName("v")->DataType(), c.Type);
    EXPECT_EQ(q.FieldByName("v")->AsString(), c.Text);
  }
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST_F(PQTest, ParametersAreScannedAsTheServerReadsTheText) {
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT ':a' AS a, E'tab\\there' AS b, $$ :c $$ AS c, /* :d /* :e */ */ :x::int + 1 AS x, "
           ":X::int * 2 AS y, \"t:u\".n AS z FROM (SELECT 5 AS n) AS \"t:u\" -- :f");
  // Setting x once serves both :x and :X, which become the same $1: 41 + 1 = 42 and 41 * 2 = 82.
  // The other colons stand in literals, comments or a quoted name and ask for no value.
  q.ParamByName("x")->SetAsString("41");
  q.Open();
  EXPECT_EQ(q.FieldByName("a")->AsString(), ":a");
  EXPECT_EQ(q.FieldByName("b")->AsString(), "tab\there");
  EXPECT_EQ(q.FieldByName("c")->AsString(), " :c ");
  EXPECT_EQ(q.FieldByName("x")->AsInteger(), 42);
  EXPECT_EQ(q.FieldByName("y")->AsInteger(), 82);
  EXPECT_EQ(q.FieldByName("z")->AsInteger(), 5);
  q.Close();
  // Prepared on the server, the name used twice being one parameter.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE '%$1::int + 1 AS x, "
                   "$1::int * 2 AS y%' AND parameter_types::text = '{integer}'"),
            "1");
  Trans->Commit();
}

TEST_F(PQTest, MissingPositionalAndExtraParameters) {
  Exec("CREATE TABLE t (a integer, b text)");
  // Parameters are found by name, not by position or case: "A" fills :a, and "unused" is passed
  // over without an error.
  TParams given;
  given.CreateParam(ftUnknown, "A")->SetAsInteger(1);
  given.CreateParam(ftUnknown, "b")->SetAsString("one");
  given.CreateParam(ftUnknown, "unused")->SetAsInteger(99);
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t (a, b) VALUES (:a, :b)");
  q.Params()->Assign(&given);
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1);
  // Indexes start at 0, so this removes "b" and leaves "A" and "unused". The statement itself is
  // unchanged and now lacks a value.
  given.Delete(1);
  q.Params()->Assign(&given);
  EXPECT_EQ(ErrorOf([&] { q.ExecSQL(); }), "Parameter \"b\" not found");
  TSQLQuery p;
  p.SetDataBase(Conn.get());
  p.SetSQL("SELECT $1::int AS v");
  EXPECT_EQ(ErrorOf([&] { p.Open(); }), "Positional parameters are not supported; name each parameter (:name)");
  // This commit goes through, which it would not in an aborted transaction. Both refusals above
  // were therefore made on the client side, without a failed statement on the server.
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST_F(PQTest, DatabaseErrorsCarryTheServersMessageAndState) {
  Exec("CREATE TABLE product (id integer PRIMARY KEY, name text NOT NULL)");
  Exec("INSERT INTO product VALUES (1, 'a')");
  // Where the server sends a detail, the message is its primary text, a colon and the detail, as
  // in the two constraint cases; otherwise it is the primary text alone. The last case shows that
  // one query cannot carry two statements.
  struct {
    const char* SQL;
    const char* Message;
    const char* State;
  } cases[] = {
      {"INSERT INTO product VALUES (1, 'b')",
       "duplicate key value violates unique constraint \"product_pkey\": Key (id)=(1) already exists.", "23505"},
      {"INSERT INTO product VALUES (2, NULL)",
       "null value in column \"name\" of relation \"product\" violates not-null constraint: Failing row contains (2, "
       "null).",
       "23502"},
      {"INSERT INTO product VALUES (5000000000, 'c')", "integer out of range", "22003"},
      {"SELEC 1", "syntax error at or near \"SELEC\"", "42601"},
      {"SELECT * FROM nope", "relation \"nope\" does not exist", "42P01"},
      {"INSERT INTO product VALUES (3, 'c'); INSERT INTO product VALUES (4, 'd')",
       "cannot insert multiple commands into a prepared statement", "42601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SQL);
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(c.SQL);
    try {
      q.ExecSQL();
      FAIL() << "no exception";
    } catch (const ESQLDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.Message);
      EXPECT_EQ(e.SQLState(), c.State);
      // ErrorCode is the state turned into a number by the function tested near the top, so 23505
      // stays 23505 and "42P01" becomes 6844177.
      EXPECT_EQ(e.ErrorCode(), TPQConnection::ErrorCodeOf(c.State));
      EXPECT_EQ(Conn->IsDuplicateKeyError(e), std::string(c.State) == "23505");
    }
    // Needed after each case: a failed statement aborts the transaction, and the next case would
    // get the error about that instead of its own.
    Trans->Rollback();
  }
  // A value bound to a parameter of a narrower type is refused by the server, not cut.
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO product VALUES (:id, 'x')");
  // 2^40 is 1099511627776, far above the integer limit of 2147483647. Cutting it to 32 bits would
  // give 0 and insert a row without complaint.
  q.ParamByName("id")->SetAsLargeInt(int64_t(1) << 40);
  EXPECT_EQ(ErrorOf([&] { q.ExecSQL(); }), "value \"1099511627776\" is out of range for type integer");
  Trans->Rollback();
  q.ParamByName("id")->SetAsFloat(2.5);
  EXPECT_EQ(ErrorOf([&] { q.ExecSQL(); }), "invalid input syntax for type integer: \"2.5\"");
  Trans->Rollback();
  q.SetSQL("  -- nothing here\n");
  // No rollback follows this one, and the count below still works in the same transaction: the
  // text is refused before anything is sent.
  EXPECT_EQ(ErrorOf([&] { q.ExecSQL(); }), "The SQL text holds no statement");
  EXPECT_EQ(Scalar("SELECT count(*) FROM product"), "1");
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(PQTest, CommitAndRollbackAsSeenFromASecondConnection) {
  Exec("CREATE TABLE t (a integer)");
  auto other = Connect();
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (1)");
  // Opening the connection starts no transaction, and the one used by Exec has been committed.
  EXPECT_FALSE(Trans->Active());
  q.ExecSQL();  // starts the transaction
  EXPECT_TRUE(Trans->Active());
  // The second session does not see the row, as it is not committed yet. Had the insert run
  // outside a transaction, the count would be 1 already.
  EXPECT_EQ(Scalar("SELECT count(*) FROM t", other.get()), "0");
  // Ends the transaction that the count started, so that the next count begins a new one and sees
  // the latest commits under any isolation level.
  other->Transaction()->Commit();
  Trans->Commit();
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT count(*) FROM t", other.get()), "1");
  other->Transaction()->Commit();
  q.ExecSQL();
  Trans->Rollback();
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT count(*) FROM t", other.get()), "1");
  // Closing the connection rolls back.
  q.ExecSQL();
  // The row just inserted is still uncommitted here. The count from the other session stays 1,
  // which shows that closing does not commit.
  Conn->Close();
  EXPECT_FALSE(Trans->Active());
  other->Transaction()->Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t", other.get()), "1");
  Conn->Open();
  q.ExecSQL();  // prepared again on the new session
  Trans->Commit();
  // The two rows are those of the first commit and of the one after reopening; the insert rolled
  // back and the one lost by Close are missing.
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "2");
  Trans->Commit();
}

TEST_F(PQTest, OneTransactionAtATimeOnAConnection) {
  TSQLTransaction t2;
  // Ties t2 to the connection without making it the connection's own transaction, which stays
  // Trans.
  t2.SetDataBase(Conn.get());
  Trans->StartTransaction();
  // The refused start must leave both objects as they were: t2 inactive and Trans still usable.
  // Only after Trans has ended can t2 begin.
  EXPECT_EQ(ErrorOf([&] { t2.StartTransaction(); }), "there is already a transaction in progress");
  EXPECT_FALSE(t2.Active());
  EXPECT_TRUE(Trans->Active());
  Trans->Commit();
  t2.StartTransaction();
  EXPECT_TRUE(t2.Active());
  t2.Commit();
}

// A failed statement aborts the transaction without ending it: it stays active, the server
// refuses every further statement, Commit refuses too, and Rollback ends it.
TEST_F(PQTest, AFailedStatementLeavesTheTransactionAborted) {
  Exec("CREATE TABLE t (a integer PRIMARY KEY)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (:a)");
  // Two rounds: in the first a commit is tried before the rollback, in the second the rollback
  // comes at once. Both have to end with an empty table and an inactive transaction.
  for (const bool commitFirst : {true, false}) {
    SCOPED_TRACE(commitFirst ? "commit" : "rollback");
    q.ParamByName("a")->SetAsInteger(1);
    q.ExecSQL();
    EXPECT_NE(ErrorOf([&] { q.ExecSQL(); }), "");  // duplicate key
    EXPECT_TRUE(Trans->Active());
    // The value 2 would be a valid row; it is refused only because the statement before it failed.
    q.ParamByName("a")->SetAsInteger(2);
    EXPECT_EQ(ErrorOf([&] { q.ExecSQL(); }),
              "current transaction is aborted, commands ignored until end of transaction block");
    if (commitFirst) {
      try {
        // The server answers COMMIT in an aborted transaction by rolling back without reporting an
        // error. The connection therefore has to raise one itself, or the caller would take the
        // lost work for stored.
        Trans->Commit();
        FAIL() << "the commit reported success";
      } catch (const ESQLDatabaseError& e) {
        EXPECT_EQ(e.Message(), "The transaction is aborted by a failed statement and cannot be committed; roll it back");
        EXPECT_EQ(e.SQLState(), "25P02");
      }
      EXPECT_TRUE(Trans->Active());
    }
    Trans->Rollback();
    EXPECT_FALSE(Trans->Active());
    EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "0");
    // Ends the transaction that the count opened, so that the next round starts with a fresh one.
    Trans->Commit();
  }
}

TEST_F(PQTest, FailedCommitLeavesTheTransactionActive) {
  Exec("CREATE TABLE parent (id integer PRIMARY KEY)");
  // INITIALLY DEFERRED moves the foreign key check from the INSERT to the COMMIT, which is a
  // simple way to make a commit itself fail.
  Exec("CREATE TABLE child (id integer, pid integer REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO child VALUES (1, 42)");
  q.ExecSQL();  // deferred: the violation shows at COMMIT
  try {
    Trans->Commit();
    FAIL() << "no exception";
  } catch (const ESQLDatabaseError& e) {
    EXPECT_STREQ(e.what(), "insert or update on table \"child\" violates foreign key constraint \"child_pid_fkey\": "
                           "Key (pid)=(42) is not present in table \"parent\".");
    EXPECT_EQ(e.SQLState(), "23503");
  }
  // The server has already undone the work at this point, but the object still counts as active
  // until Rollback is called. Callers can thus handle a failed commit like a failed statement.
  EXPECT_TRUE(Trans->Active());
  Trans->Rollback();
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT count(*) FROM child"), "0");
  Trans->Commit();
}

// A transaction ended behind the connection's back (a ROLLBACK run as SQL, a session the server
// ended) is not silently replaced: the next statement and the commit say so.
TEST_F(PQTest, ATransactionTheDatabaseEndedIsNotSilentlyReplaced) {
  const std::string ended =
      "The transaction was ended by the database (its work is lost); roll it back before going on";
  Exec("CREATE TABLE t (v text)");
  // Uses a new query for each value and does not commit, so the tests below decide how each piece
  // of work ends.
  auto insert = [&](const std::string& aValue) {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL("INSERT INTO t VALUES (:v)");
    q.ParamByName("v")->SetAsString(aValue);
    q.ExecSQL();
  };
  insert("Ann");
  // Ends the server's transaction and drops "Ann" while Trans still counts as active.
  Conn->ExecuteDirect("ROLLBACK");
  // Without this error "Cy" would be stored in a transaction that has lost "Ann", and the caller
  // would believe both were kept together.
  EXPECT_EQ(ErrorOf([&] { insert("Cy"); }), ended);
  EXPECT_EQ(ErrorOf([&] { Trans->Commit(); }), ended);
  // Here the refused Commit also ends the transaction, unlike after a failed statement or a failed
  // deferred check: there is nothing left on the server to roll back, so the next insert starts
  // anew.
  EXPECT_FALSE(Trans->Active());
  insert("Dee");
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT string_agg(v, ',') FROM t"), "Dee");
  Trans->Commit();

  // A COMMIT run as SQL keeps the work: the next statement starts a new transaction.
  insert("Eve");
  Conn->ExecuteDirect("COMMIT");
  // Unlike after the ROLLBACK above, no error is due, as nothing was lost, and Trans becomes
  // inactive without a call to its own Commit.
  EXPECT_FALSE(Trans->Active());
  insert("Fay");
  Trans->Rollback();
  EXPECT_EQ(Scalar("SELECT string_agg(v, ',' ORDER BY v) FROM t"), "Dee,Eve");
  Trans->Commit();

  // The server ends the session while a transaction is open.
  const std::string pid = Scalar("SELECT pg_backend_pid()");
  insert("Gil");
  auto other = Connect();
  // The second argument is a waiting time in milliseconds, so the session is gone before the next
  // insert is tried. It must be run from another connection, since Conn's own session is the one
  // that ends.
  Exec("SELECT pg_terminate_backend(" + pid + ", 10000)", other.get());  // waits until it is gone
  // Only checks that an error comes, because the text depends on how the loss of the session is
  // noticed.
  EXPECT_NE(ErrorOf([&] { insert("Hal"); }), "");
  EXPECT_EQ(ErrorOf([&] { Trans->Commit(); }), ended);
  EXPECT_FALSE(Trans->Active());
  // The lost session cannot be used again, so a new one is needed. "Gil" and "Hal" are missing
  // afterwards, while the rows committed earlier are still there.
  Conn->Close();
  Conn->Open();
  EXPECT_EQ(Scalar("SELECT string_agg(v, ',' ORDER BY v) FROM t"), "Dee,Eve");
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Results, counts and table names

TEST_F(PQTest, RowsAffectedCountsDMLOnly) {
  Exec("CREATE TABLE r (a integer)");
  // The cases build on each other in one transaction, so their order matters. The first two
  // inserts give 1 + 2 = 3 rows, which the first UPDATE touches; the WITH and RETURNING inserts
  // add 1 + 2, so DELETE finds 6. A DML statement that hits nothing gives 0, while a SELECT or DDL
  // statement gives -1.
  struct {
    const char* SQL;
    int64_t Rows;
  } cases[] = {
      {"INSERT INTO r VALUES (1)", 1},
      {"INSERT INTO r SELECT a + 1 FROM r UNION ALL SELECT a + 2 FROM r", 2},
      {"UPDATE r SET a = a * 10", 3},
      {"UPDATE r SET a = 0 WHERE a < 0", 0},
      {"SELECT * FROM r", -1},
      {"CREATE TABLE r2 (b integer)", -1},
      {"WITH w(x) AS (SELECT 7) INSERT INTO r SELECT x FROM w", 1},
      {"INSERT INTO r VALUES (8), (9) RETURNING a", 2},
      {"DELETE FROM r", 6},
  };
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  for (const auto& c : cases) {
    q.SetSQL(c.SQL);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), c.Rows) << c.SQL;
  }
  Trans->Commit();
}

TEST_F(PQTest, ReturningRowsComeThroughOpen) {
  Exec("CREATE TABLE t (id serial PRIMARY KEY, v text)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t (v) VALUES (:v) RETURNING id");
  for (int i = 1; i <= 2; ++i) {
    q.ParamByName("v")->SetAsString("x");
    // Open runs the INSERT and gives the RETURNING rows as a result set. The table is new, so the
    // serial column yields 1 and then 2.
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("id")->AsLargeInt(), i);
    // Closes the result before the next round sets the parameter and opens the query again.
    q.Close();
  }
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "2");
  Trans->Commit();
}

TEST_F(PQTest, RowsAreReadInOrderAndTwoQueriesOfOneTextIndependently) {
  Exec("CREATE TABLE t (a integer, b varchar(10))");
  Exec("INSERT INTO t VALUES (1, 'one'), (2, NULL), (3, 'three')");
  // Both queries have the same text and are open at the same time, yet each must keep a row
  // position of its own.
  TSQLQuery q1, q2;
  for (TSQLQuery* q : {&q1, &q2}) {
    q->SetDataBase(Conn.get());
    q->SetSQL("SELECT a, b FROM t ORDER BY a");
    q->Open();
  }
  std::string seen;
  for (; !q1.Eof(); q1.Next()) seen += q1.FieldByName("a")->AsString() + ":" + q1.FieldByName("B")->AsString() + " ";
  // The null in row 2 reads as empty text, hence "2:" with nothing after it. Asking for "B" also
  // shows that field names match without regard to case.
  EXPECT_EQ(seen, "1:one 2: 3:three ");
  EXPECT_TRUE(q1.FieldByName("a")->IsNull());  // past the end
  // q1 has been read to its end by now, and q2 is still on its first row.
  EXPECT_EQ(q2.FieldByName("a")->AsInteger(), 1);
  q2.Next();
  EXPECT_EQ(q2.FieldByName("a")->AsInteger(), 2);
  q1.Close();
  // Ending the transaction also closes the queries that are still open in it, here q2. Its fields
  // then raise an error instead of giving old values.
  Trans->Commit();
  EXPECT_FALSE(q2.Active());
  EXPECT_THROW(q2.FieldByName("a")->IsNull(), EDatabaseError);
  TSQLQuery e;
  e.SetDataBase(Conn.get());
  e.SetSQL("SELECT a, b FROM t WHERE a < 0");
  e.Open();
  EXPECT_TRUE(e.Eof());
  // A result without rows still has its columns, and their fields can be asked and read as null.
  ASSERT_EQ(e.FieldCount(), 2);
  EXPECT_TRUE(e.FieldByName("b")->IsNull());
  e.SetSQL("INSERT INTO t VALUES (4, 'four')");
  EXPECT_EQ(ErrorOf([&] { e.Open(); }), "The statement returns no result set; run it with ExecSQL");
  Trans->Commit();
}

TEST_F(PQTest, TableNamesAreTheSearchPathsSortedByName) {
  Exec("CREATE TABLE zeta (id serial PRIMARY KEY)");
  Exec("CREATE TABLE \"Alpha\" (a integer)");
  Exec("CREATE TABLE a_b (a integer)");
  Exec("CREATE VIEW v AS SELECT * FROM a_b");
  Exec("CREATE TEMPORARY TABLE tmp (a integer)");
  TStringList names;
  // Must be gone after the call, which shows that GetTableNames replaces the contents of the list
  // instead of adding to it.
  names.Add("stale");
  Conn->GetTableNames(&names);
  // "Alpha" comes before "a_b" because capitals sort first in byte order. The view, the temporary
  // table and the sequence made by the serial column are left out.
  EXPECT_EQ(names.CommaText(), "Alpha,a_b,zeta");
  EXPECT_TRUE(Trans->Active());  // the listing ran in the current transaction
  // With true as second argument the system tables are added to the user's own, but temporary
  // tables are still left out.
  Conn->GetTableNames(&names, true);
  EXPECT_NE(names.IndexOf("pg_class"), -1);
  EXPECT_NE(names.IndexOf("zeta"), -1);
  EXPECT_EQ(names.IndexOf("tmp"), -1);
  Trans->Commit();
}

TEST_F(PQTest, ExecuteDirectRunsWithoutParameters) {
  Conn->ExecuteDirect("CREATE TABLE d (a integer)");
  EXPECT_TRUE(Trans->Active());
  Trans->Commit();
  Conn->SetTransaction(nullptr);
  Conn->ExecuteDirect("INSERT INTO d VALUES (1)");  // on its own: committed by the server
  // ExecuteDirect has no way to pass values, so a text with a named parameter is refused.
  EXPECT_THROW(Conn->ExecuteDirect("INSERT INTO d VALUES (:a)"), EDatabaseError);
  // Scalar and the commit below work through the connection's transaction, so it has to be put
  // back first.
  Conn->SetTransaction(Trans);
  EXPECT_EQ(Scalar("SELECT count(*) FROM d"), "1");
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Prepared statements and the log

TEST_F(PQTest, SameTextIsPreparedOnceAndFreedStatementsLeaveTheServer) {
  Exec("CREATE TABLE t (a integer)");
  // The server knows the statement by its rewritten text, with $1 in place of :a. The comparison
  // is an equality, so this counting query, which is prepared as well, does not count itself.
  const std::string count = "SELECT count(*) FROM pg_prepared_statements WHERE statement = 'INSERT INTO t VALUES ($1)'";
  // Taken as a difference, because the CREATE TABLE above has already been counted.
  const uint64_t before = Conn->PrepareCount();
  for (int i = 0; i < 3; ++i) {
    TSQLQuery q;  // a new query each time, as callers do
    q.SetDataBase(Conn.get());
    q.SetSQL("INSERT INTO t VALUES (:a)");
    q.ParamByName("a")->SetAsInteger(i);
    q.ExecSQL();
  }
  // Three query objects, one preparation: prepared statements belong to the connection and are
  // found by their text, so they outlive the query that first needed them.
  EXPECT_EQ(Conn->PrepareCount(), before + 1);
  EXPECT_EQ(Scalar(count), "1");
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT string_agg(a::text, ',' ORDER BY a) FROM t"), "0,1,2");
  Trans->Commit();
  // A statement dropped from the cache is dropped on the server before the next transaction.
  Conn->SetStatementCacheSize(0);
  // The count itself starts the next transaction, and the statement has to be gone from the server
  // by then.
  EXPECT_EQ(Scalar(count), "0");
  Trans->Commit();
}

TEST_F(PQTest, CachedStatementsFollowSchemaChanges) {
  Exec("CREATE TABLE s (a integer)");
  Exec("INSERT INTO s VALUES (1)");
  // Leaves this text in the statement cache with a single result column. The same text is used
  // again after each change below.
  EXPECT_EQ(Scalar("SELECT * FROM s"), "1");
  Trans->Commit();
  Exec("ALTER TABLE s ADD COLUMN b text DEFAULT 'bee'");
  {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL("SELECT * FROM s");
    q.Open();
    // PostgreSQL refuses to run a prepared statement whose result columns have changed, so getting
    // two columns here means the statement was prepared again, without the caller having to do
    // anything.
    ASSERT_EQ(q.FieldCount(), 2);
    EXPECT_EQ(q.FieldByName("b")->AsString(), "bee");
  }
  Trans->Commit();
  Exec("DROP TABLE s");
  Exec("CREATE TABLE s (z text, a bigint)");
  Exec("INSERT INTO s VALUES ('zed', 5)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT * FROM s");
  q.Open();
  ASSERT_EQ(q.FieldCount(), 2);
  // The new table has the old name but other columns in another order. Values decoded with the
  // remembered types, an integer first, would be wrong.
  EXPECT_EQ(q.Fields()->Items(0)->FieldName(), "z");
  EXPECT_EQ(q.FieldByName("a")->AsInteger(), 5);
  q.Close();
  Trans->Commit();
  // A change that is rolled back is followed too.
  Conn->ExecuteDirect("ALTER TABLE s DROP COLUMN z");
  // Column z is gone inside this transaction, so the first column is now a. The rollback below
  // brings z back as the first column, and the same text must follow that as well.
  EXPECT_EQ(Scalar("SELECT * FROM s"), "5");
  Trans->Rollback();
  EXPECT_EQ(Scalar("SELECT * FROM s"), "zed");
  Trans->Commit();
}

TEST_F(PQTest, LogShowsStatementsButNoValuesOrPasswords) {
  std::vector<std::pair<TDBEventType, std::string>> events;
  // The hook is global and refers to the local list of events; TearDown removes it before doing
  // anything else. Conn was opened earlier, so its connecting is not in the list.
  GlobalDBLogHook = [&](TSQLConnection*, TDBEventType t, const std::string& m) { events.emplace_back(t, m); };
  auto c = Connect(true, false);
  c->Open();
  TSQLQuery q;
  q.SetDataBase(c.get());
  q.SetSQL("SELECT :v::text AS v");
  q.ParamByName("v")->SetAsString("TopSecretValue");
  q.Open();
  EXPECT_EQ(q.FieldByName("v")->AsString(), "TopSecretValue");
  q.Close();
  c->Transaction()->Commit();
  c->Close();
  // Both the contents and the order count: preparing comes before the start of the transaction,
  // and the logged text is the caller's with :v, not the rewritten one with $1. A further event,
  // such as one for closing the query, would fail the comparison.
  const std::vector<std::pair<TDBEventType, std::string>> expected = {
      {detCustom, "Connecting to \"" + Settings.Database + "\""},
      {detPrepare, "SELECT :v::text AS v"},
      {detCustom, "Start transaction"},
      {detExecute, "SELECT :v::text AS v"},
      {detCommit, "Commit"},
      {detCustom, "Disconnecting from \"" + Settings.Database + "\""},
  };
  EXPECT_EQ(events, expected);
  // Repeats the point of the test in plain form, so that it still holds if someone adapts the
  // expected list to a changed log.
  for (const auto& e : events) {
    EXPECT_EQ(e.second.find("TopSecretValue"), std::string::npos);
    EXPECT_EQ(e.second.find(Settings.Password), std::string::npos);
  }
}

}  // namespace
