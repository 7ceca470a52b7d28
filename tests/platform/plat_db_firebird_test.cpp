// The Firebird connection on real database files of the test run's Firebird engine (embedded,
// or the server DORV_FB_HOST; see TestEngines.h).
#include <gtest/gtest.h>
#include <ibase.h>  // error code constants only
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dorv.Driver.h"
#include "IBConn.h"
#include "TestEngines.h"

namespace {

// AKilledAttachmentEndsItsTransaction compares this text whole, so a change of wording in the
// connection's message has to be repeated here.
const char* const kEnded =
    "The transaction was ended by the database (its work is lost); roll it back before going on";

// A database of the test's own; nullptr, the test failed with the reason, when the engine is
// not reachable.
std::unique_ptr<TTestDatabase> NewFirebirdDatabase() {
  // ADD_FAILURE records the failure but does not leave the function, and the ASSERT macros cannot
  // be used in a function that returns a value. So the caller learns of the failure from nullptr
  // and must stop with its own ASSERT_TRUE.
  try {
    return std::make_unique<TTestDatabase>(TestEngine(TTestEngineKind::Firebird3));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return nullptr;
  }
}

// A name for a database file beside aDb's that does not exist yet.
std::string NewDatabasePath(const TTestDatabase& aDb, const std::string& aSuffix) {
  // Built from the name of the test's own database, so two test databases do not share a path:
  // x.fdb with the suffix "created" gives x.fdb.created.fdb. The function only makes the name; it
  // does not look at the disk.
  return aDb.DatabaseName() + "." + aSuffix + ".fdb";
}

void RemoveDatabase(const std::string& aPath) {
  // With an error_code argument, remove reports a failure there instead of throwing. The code is
  // not read, so a file that is missing or cannot be removed does not fail the test.
  std::error_code ec;
  std::filesystem::remove(aPath, ec);
}

// Gives each test a database of its own with one configured, open connection and one transaction,
// so tests may reuse table names such as t. Db is declared first and therefore destroyed last,
// after the connections to it.
class FirebirdTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The hook is global to the process. It is cleared before and after each test because a hook
    // may refer to a test's local variables.
    GlobalDBLogHook = nullptr;
    Db = NewFirebirdDatabase();
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs. TearDown
    // must therefore cope with Conn being null and Others being empty.
    ASSERT_TRUE(Db);
    Conn = std::make_unique<TIBConnection>();
    Db->Configure(*Conn);
    // The fixture keeps only a raw pointer and does not delete it. Do not use Trans once Conn has
    // been reset.
    Trans = new TSQLTransaction(Conn.get());
    Conn->SetTransaction(Trans);
    Conn->Open();
  }
  void TearDown() override {
    GlobalDBLogHook = nullptr;
    // The extra connections go first, then the main one. Db is left to the fixture's destructor,
    // so the database is still there while connections close.
    Others.clear();
    Conn.reset();
  }

  // Runs one statement in the connection's transaction and commits it.
  void Exec(const std::string& aSQL) { ExecCommit(*Conn, aSQL); }
  void ExecAll(const std::vector<std::string>& aSQL) {
    // Each statement is committed before the next, because Firebird DDL takes effect at commit: an
    // INSERT can then use the table that the statement before it created.
    for (const std::string& s : aSQL) Exec(s);
  }
  // The rows of a query in the connection's transaction.
  std::vector<std::string> Rows(const std::string& aSQL) {
    // This helper does not end the transaction itself, so tests that go on to change a table or
    // finish their work call Trans->Commit() after it.
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(aSQL);
    q.Open();
    return ReadRows(q);
  }
  std::string Scalar(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    // A null aConn means the fixture's own connection; pass the result of Second() to see the data
    // as another attachment does.
    return ScalarText(aConn ? *aConn : *Conn, aSQL);
  }

  // Another connection to the same database, open.
  TIBConnection* Second() {
    // The connection gets its own transaction, so it sees only what the first one has committed.
    // Others owns it, and the returned pointer stays valid when the vector grows because the
    // connection itself lives on the heap. It ends with TearDown.
    auto c = std::make_unique<TIBConnection>();
    Db->Configure(*c);
    c->SetTransaction(new TSQLTransaction(c.get()));
    c->Open();
    Others.push_back(std::move(c));
    return Others.back().get();
  }

  std::unique_ptr<TTestDatabase> Db;
  std::unique_ptr<TIBConnection> Conn;
  TSQLTransaction* Trans = nullptr;
  std::vector<std::unique_ptr<TIBConnection>> Others;
};

// The message of what aRun raises, "" when it raises nothing; the code goes to aCode.
template <class TRun>
std::string ErrorOf(TRun&& aRun, int* aCode = nullptr) {
  // An ESQLDatabaseError hands over the engine's code, while a plain EDatabaseError sets it to 0.
  // Other exception types pass through and fail the test. When nothing is raised aCode is not
  // written, so callers start it at 0.
  try {
    aRun();
  } catch (const ESQLDatabaseError& e) {
    if (aCode) *aCode = e.ErrorCode();
    return e.Message();
  } catch (const EDatabaseError& e) {
    if (aCode) *aCode = 0;
    return e.Message();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// The client library is loaded at run time, never linked

TEST(FirebirdLibrary, IsNotLinkedIntoThePrograms) {
  const std::string out = LddOfThisProgram();
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;  // ldd did run
  // ldd lists what the program was linked with, not what it opens at run time, so the result does
  // not depend on whether an earlier test has already loaded the client.
  EXPECT_EQ(out.find("libfbclient"), std::string::npos) << out;
}

TEST(FirebirdLibrary, IsLoadedWhenTheFirstConnectionOpens) {
  // The default library belongs to the whole process, and an earlier test may have loaded it. The
  // check that an idle connection loads nothing can be made only when that has not happened, for
  // example when this test runs alone.
  if (!TIBLibrary::DefaultLoaded()) {
    TIBConnection idle;  // creating a connection loads nothing
    EXPECT_EQ(CountLoadedLibraries("libfbclient"), 0);
  }
  auto db = NewFirebirdDatabase();
  ASSERT_TRUE(db);
  {
    TIBConnection c;
    db->Configure(c);
    c.Open();
    EXPECT_TRUE(TIBLibrary::DefaultLoaded());
    EXPECT_GE(CountLoadedLibraries("libfbclient"), 1);
    EXPECT_EQ(TIBLibrary::Default().LoadedName(), "libfbclient.so.2");
    EXPECT_NE(TIBLibrary::Default().Version().find("Firebird"), std::string::npos)
        << TIBLibrary::Default().Version();
  }
}

TEST(FirebirdLibrary, AMissingLibraryIsNamedInTheError) {
  const std::string msg = ErrorOf([] { TIBLibrary lib("libdorv-missing-fbclient.so.2"); });
  // Only the start is compared, since the rest is the reason given by the system. When the message
  // is shorter than the prefix, substr returns all of it and the comparison fails normally.
  const std::string prefix = "Cannot load the Firebird client library \"libdorv-missing-fbclient.so.2\": ";
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(FirebirdOpen, CreatesTheDatabaseOnlyWhenAsked) {
  auto db = NewFirebirdDatabase();
  ASSERT_TRUE(db);
  const std::string path = NewDatabasePath(*db, "created");
  TIBConnection c;
  db->Configure(c);
  c.SetDatabaseName(path);
  int code = 0;
  const std::string msg = ErrorOf([&] { c.Open(); }, &code);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The tests use this form wherever the engine's text goes on with details that may differ.
  EXPECT_EQ(msg.rfind("Cannot open the database \"" + path + "\": I/O error during \"open\" operation", 0), 0u) << msg;
  EXPECT_EQ(code, isc_io_error);
  EXPECT_FALSE(c.Connected());
  EXPECT_FALSE(std::filesystem::exists(path));

  // The same connection object is tried again after its failed open, so the parameters have to be
  // read at each Open and the failure must leave nothing behind that blocks the second try.
  c.Params()->Add("CreateDatabase=True");
  // The default page size of Firebird 3 is 8192, so reading 16384 back shows that the parameter
  // reached the creation of the file.
  c.Params()->Add("PageSize=16384");
  c.Open();
  EXPECT_TRUE(std::filesystem::exists(path));
  // The transaction and the query stand on the stack after c, so both are destroyed before the
  // connection they use.
  TSQLTransaction t(&c);
  c.SetTransaction(&t);
  TSQLQuery q;
  q.SetDataBase(&c);
  // Both system tables hold exactly one row, so the query gives one row with the three facts. TRIM
  // is needed because system names are padded with spaces.
  q.SetSQL("SELECT MON$PAGE_SIZE, MON$SQL_DIALECT, "
           "(SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE) FROM MON$DATABASE");
  q.Open();
  EXPECT_EQ(q.Fields()->Items(0)->AsInteger(), 16384);
  EXPECT_EQ(q.Fields()->Items(1)->AsInteger(), 3);
  EXPECT_EQ(q.Fields()->Items(2)->AsString(), "UTF8");
  q.Close();
  t.Commit();
  c.Close();
  // CreateDatabase=True is still among the parameters at this point, so it must mean "create if
  // missing" and not "create each time".
  c.Open();  // the database exists now: opened, not created again
  EXPECT_TRUE(c.Connected());
  c.Close();
  // This file is not the one that db stands for, so the test removes it itself, after the
  // connection to it is closed.
  RemoveDatabase(path);
}

TEST(FirebirdOpen, RefusesBadParamValues) {
  const char* const cases[][2] = {
      {"PageSize=big", "Invalid value for connection parameter \"PageSize\""},
      {"CreateDatabase=perhaps", "Invalid value for connection parameter \"CreateDatabase\""},
      {"port=0", "Invalid value for connection parameter \"port\""},
      {"lock_timeout=-1", "Invalid value for connection parameter \"lock_timeout\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    TIBConnection conn;
    // There is no database at this path. Getting the parameter message instead of an I/O error
    // shows that the values are checked before the database is tried. The last two cases are
    // proper numbers out of range: a port starts above 0, while lock_timeout accepts 0 but nothing
    // below it.
    conn.SetDatabaseName("/nonexistent/x.fdb");
    conn.Params()->Add(c[0]);
    EXPECT_EQ(ErrorOf([&] { conn.Open(); }), c[1]);
    EXPECT_FALSE(conn.Connected());
  }
}

TEST_F(FirebirdTest, ReportsTheServerVersionWhileOpen) {
  EXPECT_EQ(Conn->ServerVersion().rfind("3.", 0), 0u) << Conn->ServerVersion();
  EXPECT_EQ(Conn->MajorVersion(), 3);
  // The engine's own answer must equal ServerVersion() character for character, so the connection
  // may not shorten or decorate the version.
  EXPECT_EQ(Conn->ServerVersion(), Scalar("SELECT RDB$GET_CONTEXT('SYSTEM', 'ENGINE_VERSION') FROM RDB$DATABASE"));
  Conn->Close();
  EXPECT_EQ(ErrorOf([&] { Conn->ServerVersion(); }), "TIBConnection: the connection is not open");
}

// The framework takes an open connection to a Firebird 3 server for the Firebird 3 dialect.
TEST_F(FirebirdTest, AnOpenConnectionIsDetectedAsTheFirebird3Dialect) {
  // The exact dialect needs the version of a live server. With only the class, or with a closed
  // connection, the answer falls back to the general dFirebird, so code that depends on Firebird 3
  // features must ask while the connection is open.
  EXPECT_EQ(DetectDialectFromConnection(Conn.get()), dFirebird3);
  EXPECT_EQ(DetectDialectFromConnection(TIBConnection::StaticClass()), dFirebird);
  Conn->Close();
  EXPECT_EQ(DetectDialectFromConnection(Conn.get()), dFirebird);
}

TEST_F(FirebirdTest, ClientCharacterSetIsUTF8UnlessSaidOtherwise) {
  // Asks the server which character set it recorded for this very attachment, so the test sees
  // what was really negotiated and not just the client's setting.
  const std::string sql =
      "SELECT TRIM(c.RDB$CHARACTER_SET_NAME) FROM MON$ATTACHMENTS a JOIN RDB$CHARACTER_SETS c "
      "ON c.RDB$CHARACTER_SET_ID = a.MON$CHARACTER_SET_ID WHERE a.MON$ATTACHMENT_ID = CURRENT_CONNECTION";
  EXPECT_EQ(Scalar(sql), "UTF8");
  // The property and the connection parameter are two ways to the same setting. Neither round
  // calls Open: the connection is opened on the way to its first read, after the setting is made.
  for (const bool byProperty : {false, true}) {
    TIBConnection c;
    Db->Configure(c);
    if (byProperty)
      c.SetCharSet("ASCII");
    else
      c.Params()->Add("CharSet=ASCII");
    c.SetTransaction(new TSQLTransaction(&c));
    EXPECT_EQ(Scalar(sql, &c), "ASCII");
  }
}

// ---------------------------------------------------------------------------------------------
// Values both ways

struct TFbValueCase {
  const char* Name;
  const char* Column;  // declared type of the column
  // Runs twice for most cases, once for the INSERT and once for the search by value, so it must
  // give the same value each time.
  std::function<void(TParam*)> Set;
  TFieldType FieldType;
  // How the value is held, checked apart from FieldType: a BOOLEAN column is ftBoolean but held as
  // dvkInteger, and dates and times are held as dvkFloat.
  TDBValueKind Kind;
  std::function<void(const TField*)> Check;
};

TEST_F(FirebirdTest, EveryTypeTravelsBothWays) {
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 30, 251);
  // In the usual TDateTime convention the day number is negative here while the time part still
  // counts forward from midnight: -1.25 is 1899-12-29 06:00. Simply adding day and fraction would
  // give a wrong time for such dates.
  const TDateTime old = EncodeDateTime(1850, 1, 1, 6, 30, 0, 1);  // before day 0
  // The literal is split after \x9F because the letter e is a hex digit and would be read as part
  // of the escape. The quotes and the :x inside the value must come back untouched, as data and
  // not as SQL.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE6\xBC\xA2\xE5\xAD\x97 'q' :x";
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  const std::string bytes("\x00\x01\xfe\xff", 4);
  std::string memo;
  // The first 7 bytes are five whole characters, G, r, two of two bytes each and e, so no
  // character is cut. 20000 times 7 gives 140000 bytes, more than the 65535 that one Firebird blob
  // segment can hold, so the blob has to travel in several pieces.
  for (int i = 0; i < 20000; ++i) memo += utf8.substr(0, 7);
  // An INTEGER column is expected as ftLargeint, like BIGINT; only SMALLINT keeps a narrower type.
  // The lambdas capture by value, so each case carries its own copy of the data.
  const TFbValueCase cases[] = {
      {"bigint max", "BIGINT", [](TParam* p) { p->SetAsLargeInt(INT64_MAX); }, ftLargeint, dvkInteger,
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), INT64_MAX); }},
      {"bigint min", "BIGINT", [](TParam* p) { p->SetAsLargeInt(INT64_MIN); }, ftLargeint, dvkInteger,
       [](const TField* f) { EXPECT_EQ(f->AsLargeInt(), INT64_MIN); }},
      {"integer", "INTEGER", [](TParam* p) { p->SetAsInteger(INT32_MIN); }, ftLargeint, dvkInteger,
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), INT32_MIN); }},
      {"smallint", "SMALLINT", [](TParam* p) { p->SetAsInteger(-32768); }, ftSmallint, dvkInteger,
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), -32768); }},
      {"integer from text", "INTEGER", [](TParam* p) { p->SetAsString("42"); }, ftLargeint, dvkInteger,
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), 42); }},
      {"double", "DOUBLE PRECISION", [](TParam* p) { p->SetAsFloat(3.141592653589793); }, ftFloat, dvkFloat,
       [](const TField* f) { EXPECT_EQ(f->AsFloat(), 3.141592653589793); }},
      {"double from integer", "DOUBLE PRECISION", [](TParam* p) { p->SetAsLargeInt(1LL << 53); }, ftFloat,
       dvkFloat, [](const TField* f) { EXPECT_EQ(f->AsFloat(), 9007199254740992.0); }},
      {"numeric", "NUMERIC(18,4)", [](TParam* p) { p->SetAsFloat(-12345.6789); }, ftFloat, dvkFloat,
       [](const TField* f) { EXPECT_EQ(f->AsFloat(), -12345.6789); }},
      {"true", "BOOLEAN", [](TParam* p) { p->SetAsBoolean(true); }, ftBoolean, dvkInteger,
       [](const TField* f) {
         EXPECT_TRUE(f->AsBoolean());
         EXPECT_EQ(f->Value().AsBoolean(), true);
       }},
      {"false", "BOOLEAN", [](TParam* p) { p->SetAsBoolean(false); }, ftBoolean, dvkInteger,
       [](const TField* f) { EXPECT_FALSE(f->AsBoolean()); }},
      {"boolean from the text 1", "BOOLEAN", [](TParam* p) { p->SetAsString("1"); }, ftBoolean, dvkInteger,
       [](const TField* f) { EXPECT_TRUE(f->AsBoolean()); }},
      {"boolean in a smallint", "SMALLINT", [](TParam* p) { p->SetAsBoolean(true); }, ftSmallint, dvkInteger,
       [](const TField* f) { EXPECT_EQ(f->AsInteger(), 1); }},
      {"timestamp", "TIMESTAMP", [when](TParam* p) { p->SetAsDateTime(when); }, ftDateTime, dvkFloat,
       [when](const TField* f) {
         // The raw numbers must be equal, not just the printed times. Firebird keeps
         // ten-thousandths of a second, so the stored value has to turn back into exactly the same
         // double.
         EXPECT_EQ(f->AsDateTime().Value, when.Value);
         EXPECT_EQ(DateTimeToISO(f->AsDateTime()), DateTimeToISO(when));
       }},
      {"timestamp before 1899", "TIMESTAMP", [old](TParam* p) { p->SetAsDateTime(old); }, ftDateTime, dvkFloat,
       [old](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, old.Value); }},
      {"timestamp from text", "TIMESTAMP", [](TParam* p) { p->SetAsString("2001-02-03 04:05:06.007"); },
       ftDateTime, dvkFloat,
       [](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, EncodeDateTime(2001, 2, 3, 4, 5, 6, 7).Value); }},
      {"date", "DATE", [when](TParam* p) { p->SetAsDateTime(when); }, ftDate, dvkFloat,
       [](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, EncodeDate(2024, 2, 29).Value); }},
      {"time", "TIME", [when](TParam* p) { p->SetAsDateTime(when); }, ftTime, dvkFloat,
       [](const TField* f) { EXPECT_EQ(f->AsDateTime().Value, EncodeTime(13, 45, 30, 251).Value); }},
      {"varchar", "VARCHAR(40)", [utf8](TParam* p) { p->SetAsString(utf8); }, ftString, dvkText,
       [utf8](const TField* f) { EXPECT_EQ(f->AsString(), utf8); }},
      {"empty varchar", "VARCHAR(40)", [](TParam* p) { p->SetAsString(""); }, ftString, dvkText,
       [](const TField* f) {
         // Firebird tells an empty string from NULL, so both checks are needed: AsString alone
         // could not show that the difference was kept.
         EXPECT_FALSE(f->IsNull());
         EXPECT_EQ(f->AsString(), "");
       }},
      {"varchar from a number", "VARCHAR(40)", [](TParam* p) { p->SetAsFloat(0.1); }, ftString, dvkText,
       [](const TField* f) { EXPECT_EQ(f->AsString(), "0.1"); }},
      {"char pads", "CHAR(5)", [](TParam* p) { p->SetAsString("\xC3\xA9t"); }, ftString, dvkText,
       [](const TField* f) { EXPECT_EQ(f->AsString(), "\xC3\xA9t   "); }},
      {"text blob", "BLOB SUB_TYPE TEXT", [memo](TParam* p) { p->SetAsMemo(memo); }, ftMemo, dvkText,
       [memo](const TField* f) { EXPECT_EQ(f->AsString(), memo); }},
      {"empty text blob", "BLOB SUB_TYPE TEXT", [](TParam* p) { p->SetAsMemo(""); }, ftMemo, dvkText,
       [](const TField* f) {
         EXPECT_FALSE(f->IsNull());
         EXPECT_EQ(f->AsString(), "");
       }},
      {"binary blob", "BLOB SUB_TYPE BINARY", [bytes](TParam* p) { p->SetAsBlob(bytes); }, ftBlob, dvkBlob,
       [bytes](const TField* f) { EXPECT_EQ(f->AsString(), bytes); }},
      {"octets", "VARCHAR(8) CHARACTER SET OCTETS", [bytes](TParam* p) { p->SetAsBlob(bytes); }, ftBlob, dvkBlob,
       [bytes](const TField* f) { EXPECT_EQ(f->AsString(), bytes); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = "v" + std::to_string(++n);
    // Each case has its own table, v1, v2 and so on, since the column type differs. Exec commits
    // the CREATE before the INSERT is prepared against it.
    Exec("CREATE TABLE " + table + " (id INTEGER NOT NULL PRIMARY KEY, x " + c.Column + ")");
    TSQLQuery ins;
    ins.SetDataBase(Conn.get());
    ins.SetSQL("INSERT INTO " + table + " (id, x) VALUES (:id, :x)");
    ins.ParamByName("id")->SetAsInteger(1);
    c.Set(ins.ParamByName("x"));
    ins.ExecSQL();
    // The second row runs the same statement with x cleared, so NULL must work for a parameter
    // that held a typed value a moment ago.
    ins.ParamByName("id")->SetAsInteger(2);
    ins.ParamByName("x")->Clear();
    ins.ExecSQL();
    Trans->Commit();

    TSQLQuery sel;
    sel.SetDataBase(Conn.get());
    sel.SetSQL("SELECT x FROM " + table + " ORDER BY id");
    sel.Open();
    // The field is looked up once and read again after Next(): it shows the query's current row,
    // first the value and then the NULL.
    const TField* f = sel.FieldByName("x");
    EXPECT_EQ(f->DataType(), c.FieldType) << FieldTypeName(f->DataType());
    EXPECT_EQ(f->ValueRef().Kind, c.Kind);
    c.Check(f);
    sel.Next();
    EXPECT_TRUE(f->IsNull());
    sel.Next();
    EXPECT_TRUE(sel.Eof());
    sel.Close();
    // Read back through a parameter of the column's type.
    TSQLQuery find;
    find.SetDataBase(Conn.get());
    find.SetSQL("SELECT id FROM " + table + " WHERE x = :x");
    // Blob columns are left out of the search by value; the OCTETS column is a VARCHAR and stays
    // in. Only row 1 can match, because a comparison with the NULL of row 2 is not true. A result
    // of -1 means that no row was found.
    if (std::string(c.Column).find("BLOB") == std::string::npos) {
      c.Set(find.ParamByName("x"));
      find.Open();
      EXPECT_EQ(find.Eof() ? -1 : find.Fields()->Items(0)->AsInteger(), 1);
      find.Close();
    }
    Trans->Commit();
  }
}

TEST_F(FirebirdTest, ValuesThatDoNotFitRaiseTheEngineError) {
  Exec("CREATE TABLE t (s SMALLINT, v VARCHAR(3), b BOOLEAN)");
  struct {
    const char* Column;
    std::function<void(TParam*)> Set;
    const char* Message;
  } cases[] = {
      {"s", [](TParam* p) { p->SetAsInteger(70000); },
       "arithmetic exception, numeric overflow, or string truncation\n-numeric value is out of range"},
      {"v", [](TParam* p) { p->SetAsString("abcd"); },
       "arithmetic exception, numeric overflow, or string truncation\n-string right truncation\n-expected length "
       "3, actual 4"},
      {"b", [](TParam* p) { p->SetAsString("maybe"); }, "conversion error from string \"maybe\""},
  };
  // Each value is one its column cannot take: 70000 is above the SMALLINT limit of 32767, "abcd"
  // is longer than 3 and "maybe" is no boolean. All three run in one transaction, which the count
  // after the commit shows to have stored nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Column);
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(std::string("INSERT INTO t (") + c.Column + ") VALUES (:x)");
    c.Set(q.ParamByName("x"));
    const std::string msg = ErrorOf([&] { q.ExecSQL(); });
    EXPECT_NE(msg.find(c.Message), std::string::npos) << msg;
    EXPECT_TRUE(Trans->Active());  // a failed statement leaves the transaction as it was
  }
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t"), "0");
}

// The engine gives a parameter the type of what it meets, such as an integer column's; a value
// that type cannot hold is compared as it is, not rounded or refused.
TEST_F(FirebirdTest, AValueItsParametersTypeCannotHoldComparesUnchanged) {
  Exec("CREATE TABLE t (a INTEGER, s SMALLINT, p NUMERIC(9,2))");
  Exec("INSERT INTO t VALUES (45, 1000, 9.99)");
  // The values are chosen so that rounding would change the count. 44.5 rounded up to 45 would
  // make "a > :x" false for a = 45, and 45.4 rounded to 45 would do the same to "a < :x". 9.985
  // rounded to 9.99 would hide the row with p = 9.99, and 100000 does not fit a SMALLINT at all.
  const struct {
    const char* Where;
    std::function<void(TParam*)> Set;
    const char* Count;
  } cases[] = {
      {"a > :x", [](TParam* p) { p->SetAsFloat(44.5); }, "1"},
      {"a < :x", [](TParam* p) { p->SetAsFloat(45.4); }, "1"},
      {"a = :x", [](TParam* p) { p->SetAsFloat(45.0); }, "1"},
      {"a > :x", [](TParam* p) { p->SetAsInteger(44); }, "1"},  // the same text without the cast again
      {"a IN (:x, :y)", [](TParam* p) { p->SetAsFloat(45.5); }, "0"},
      {"a < :x", [](TParam* p) { p->SetAsFloat(1e300); }, "1"},
      {"s < :x", [](TParam* p) { p->SetAsLargeInt(100000); }, "1"},
      {"p > :x", [](TParam* p) { p->SetAsFloat(9.985); }, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Where));
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(std::string("SELECT COUNT(*) FROM t WHERE ") + c.Where);
    c.Set(q.ParamByName("x"));
    // Only the IN case has a second parameter. Rounded up to 45, the 44.5 would match the row and
    // give 1 where 0 is expected.
    if (TParam* y = q.Params()->FindParam("y")) y->SetAsFloat(44.5);
    q.Open();
    EXPECT_EQ(q.Fields()->Items(0)->AsString(), c.Count);
    q.Close();
  }
  // Where the engine takes no cast, the value is converted as the engine converts it.
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT a FROM t ROWS :n");
  q.ParamByName("n")->SetAsFloat(1.5);
  q.Open();
  // The table has a single row, so the result is the same whether 1.5 is taken as 1 or as 2; what
  // matters is that the statement runs.
  EXPECT_FALSE(q.Eof());
  q.Close();
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST_F(FirebirdTest, NamedParametersBecomePlaceholdersOutsideLiteralsAndComments) {
  Exec("CREATE TABLE t (a INTEGER, b INTEGER, s VARCHAR(20))");
  Exec("INSERT INTO t VALUES (1, 2, ':a')");
  Exec("INSERT INTO t VALUES (3, 1, 'x')");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // The same name twice fills two slots with one value; names match without regard to case.
  q.SetSQL("SELECT s FROM t /* :c */ WHERE (a = :V OR b = :v) AND s <> ':b' -- :d\n ORDER BY a");
  // :V and :v are one parameter, while :c and :d stand in comments and ':b' is a literal. With the
  // value 1, the first row matches through a = 1 and the second through b = 1.
  ASSERT_EQ(q.Params()->Count(), 1);
  q.ParamByName("v")->SetAsInteger(1);
  q.Open();
  EXPECT_EQ(q.FieldByName("S")->AsString(), ":a");
  q.Next();
  EXPECT_EQ(q.FieldByName("s")->AsString(), "x");
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();

  // A parameter that the text names but the query lost raises; a positional one too.
  q.SetSQL("SELECT a FROM t WHERE a = :a");
  // SetSQL fills the parameter list from the text, so emptying the list afterwards leaves a name
  // in the text with no value to bind. This must raise and not send NULL.
  q.Params()->Clear();
  EXPECT_EQ(ErrorOf([&] { q.Open(); }), "Parameter \"a\" not found");
  q.SetSQL("SELECT a FROM t WHERE a = ?");
  EXPECT_EQ(ErrorOf([&] { q.Open(); }), "Positional parameters are not supported; name each parameter (:name)");
  Trans->Rollback();
}

// The ":v" of a body are its variables: nothing to bind. An executed procedure gives one row.
TEST_F(FirebirdTest, PSQLBodiesKeepTheirVariables) {
  Conn->ExecuteDirect(
      "CREATE PROCEDURE twice (x INTEGER) RETURNS (y INTEGER) AS DECLARE v INTEGER; "
      "BEGIN v = :x * 2; y = :v; END");
  Trans->Commit();
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // The procedure has no SUSPEND, so it is executed and not selected from, and its output values
  // come as a single row: 21 * 2 gives 42, and the next step is Eof.
  q.SetSQL("EXECUTE PROCEDURE twice(:x)");
  q.ParamByName("x")->SetAsInteger(21);
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("Y")->AsInteger(), 42);
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  Trans->Commit();
}

TEST_F(FirebirdTest, ExecuteBlockTakesParametersInItsHeaderOnly) {
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // Only the :x after the equals sign in the header is bound. After AS, :x and :v are the block's
  // own variables, and ':x' is plain text that must come back as written.
  q.SetSQL("EXECUTE BLOCK (x INTEGER = :x) RETURNS (y INTEGER, s VARCHAR(10)) AS DECLARE v INTEGER; "
           "BEGIN v = :x * 2; y = :v; s = ':x'; SUSPEND; END");
  q.ParamByName("x")->SetAsInteger(21);
  q.Open();
  EXPECT_EQ(q.FieldByName("y")->AsInteger(), 42);
  EXPECT_EQ(q.FieldByName("s")->AsString(), ":x");
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(FirebirdTest, CommitAndRollbackAsSeenFromASecondConnection) {
  Exec("CREATE TABLE t (a INTEGER)");
  TIBConnection* other = Second();
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (1)");
  q.ExecSQL();
  EXPECT_TRUE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t", other), "0");  // read committed: not yet
  // Ends the transaction that the count began, so the next count is taken in a new one.
  other->Transaction()->Commit();
  Trans->Rollback();
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t", other), "0");
  other->Transaction()->Commit();
  // The query survives the rollback: executing it again starts a new transaction by itself,
  // without being set up afresh.
  q.ExecSQL();
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t", other), "1");
}

TEST_F(FirebirdTest, FailedCommitLeavesTheTransactionActive) {
  // A trigger on transaction commit runs inside the commit and can refuse it by raising. It only
  // looks for negative values, so the commits of the set-up statements pass.
  ExecAll({"CREATE TABLE t (a INTEGER)", "CREATE EXCEPTION refused 'the commit is refused'",
           "CREATE TRIGGER check_t ON TRANSACTION COMMIT AS BEGIN "
           "IF (EXISTS (SELECT 1 FROM t WHERE a < 0)) THEN EXCEPTION refused; END"});
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (-1)");
  q.ExecSQL();
  int code = 0;
  const std::string msg = ErrorOf([&] { Trans->Commit(); }, &code);
  EXPECT_EQ(msg.rfind("exception 1\n-REFUSED\n-the commit is refused", 0), 0u) << msg;
  EXPECT_EQ(code, isc_except);
  EXPECT_TRUE(Trans->Active());
  // A rollback does not fire the commit trigger, so it is the way out after a refused commit, and
  // the row with -1 goes with it.
  Trans->Rollback();
  EXPECT_FALSE(Trans->Active());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t"), "0");
  Trans->Commit();
}

// A COMMIT run as a statement ends the transaction with its work kept: nothing to report. (A
// ROLLBACK statement is reported as the database's doing: see the engine contract.)
TEST_F(FirebirdTest, ACommitStatementEndsTheTransactionQuietly) {
  Exec("CREATE TABLE t (v VARCHAR(10))");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES ('Eve')");
  q.ExecSQL();
  Conn->ExecuteDirect("COMMIT");
  EXPECT_FALSE(Trans->Active());
  // The transaction object must have noticed the COMMIT statement, or this insert would run on a
  // transaction that is over. The count of 2 below shows that both inserts were kept.
  q.ExecSQL();
  EXPECT_TRUE(Trans->Active());
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t WHERE v = 'Eve'"), "2");
  Trans->Commit();
}

TEST_F(FirebirdTest, AKilledAttachmentEndsItsTransaction) {
  Exec("CREATE TABLE t (a INTEGER)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t VALUES (1)");
  q.ExecSQL();
  TIBConnection* other = Second();
  // Naming every attachment but its own reaches the first connection without having to know its
  // id.
  other->ExecuteDirect("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  other->Transaction()->Commit();
  int code = 0;
  EXPECT_EQ(ErrorOf([&] { q.ExecSQL(); }, &code), "connection shutdown");
  EXPECT_EQ(code, isc_att_shutdown);
  // The failed statement brought the engine's own error. The commit after it must not look
  // successful, because the insert is lost, so it raises as well.
  EXPECT_EQ(ErrorOf([&] { Trans->Commit(); }), kEnded);
  EXPECT_FALSE(Trans->Active());
  // The attachment is gone, so a new one is needed. The table is still there because its creation
  // was committed earlier; the row was not.
  Conn->Close();
  Conn->Open();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t"), "0");
}

TEST_F(FirebirdTest, LockTimeoutZeroGivesUpAtOnceAndKeepsTheTransaction) {
  Exec("CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, n INTEGER)");
  Exec("INSERT INTO t VALUES (1, 0)");
  TIBConnection* other = Second();
  // Second() returns an open connection, and the setting is taken up when a connection opens. It
  // is closed here and opens again when theirs first executes.
  other->Close();
  other->Params()->Add("lock_timeout=0");
  TSQLQuery mine, theirs;
  mine.SetDataBase(Conn.get());
  mine.SetSQL("UPDATE t SET n = n + 1 WHERE id = 1");
  mine.ExecSQL();
  theirs.SetDataBase(other);
  theirs.SetSQL("UPDATE t SET n = n + 10 WHERE id = 1");
  const std::string msg = ErrorOf([&] { theirs.ExecSQL(); });
  EXPECT_EQ(msg.rfind("deadlock\n-update conflicts with concurrent update", 0), 0u) << msg;
  EXPECT_TRUE(other->Transaction()->Active());
  other->Transaction()->Rollback();
  Trans->Commit();
  // The value is 0 + 1. Had the other update gone through as well, it would be 11.
  EXPECT_EQ(Scalar("SELECT n FROM t"), "1");
}

// DDL takes effect at commit; the connection's idle statements do not hold a table against it.
TEST_F(FirebirdTest, DDLWorksWithThePreparedStatementsOfTheConnection) {
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("CREATE TABLE t (a INTEGER)");
  q.ExecSQL();
  q.SetSQL("INSERT INTO t (a) VALUES (1)");
  // The table is not committed yet, so the INSERT cannot be prepared. The failure must not stick
  // to the query, since the same object runs the same text successfully after the commit.
  EXPECT_NE(ErrorOf([&] { q.ExecSQL(); }).find("Table unknown\n-T"), std::string::npos);
  Trans->Commit();
  q.ExecSQL();
  Trans->Commit();
  EXPECT_EQ(Rows("SELECT * FROM t"), (std::vector<std::string>{"1"}));
  Trans->Commit();
  // SELECT * and the INSERT wait prepared in the cache; the table changes under them.
  Exec("ALTER TABLE t ADD b VARCHAR(5)");
  // The kept statement was described with one column. Two columns in the result show that it was
  // prepared again after the change.
  EXPECT_EQ(Rows("SELECT * FROM t"), (std::vector<std::string>{"1|NULL"}));
  q.ExecSQL();
  Trans->Commit();
  Exec("DROP TABLE t");
  TStringList names;
  Conn->GetTableNames(&names);
  EXPECT_EQ(names.Count(), 0);
  Trans->Commit();
  // Also when the drop runs on its own, and with a query still prepared on the table.
  Exec("CREATE TABLE u (a INTEGER)");
  TSQLQuery held;
  held.SetDataBase(Conn.get());
  held.SetSQL("SELECT a FROM u");
  // This query is prepared but not open. The drop has to let go of such an idle statement; one
  // with an open cursor is a different case, not tested here.
  held.Prepare();
  Conn->ExecuteDirect("DROP TABLE u");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'U'"),
            (std::vector<std::string>{"0"}));
  // Firebird carries out the drop at this commit, and that is where a statement still holding the
  // table would make it fail.
  Trans->Commit();
}

TEST_F(FirebirdTest, StatementsWithoutATransactionCommitOnTheirOwn) {
  // With no transaction to join, each statement must be committed by the connection itself. The
  // second statement already needs the table of the first, and the other connection sees the row
  // without a Commit in this test.
  Conn->SetTransaction(nullptr);
  Conn->ExecuteDirect("CREATE TABLE t (a INTEGER)");
  Conn->ExecuteDirect("INSERT INTO t VALUES (5)");
  TStringList names;
  Conn->GetTableNames(&names);
  EXPECT_EQ(names.CommaText(), "T");
  TIBConnection* other = Second();
  EXPECT_EQ(Scalar("SELECT a FROM t", other), "5");
  Conn->SetTransaction(Trans);
  EXPECT_FALSE(Trans->Active());
}

// ---------------------------------------------------------------------------------------------
// Results

TEST_F(FirebirdTest, RowsAffectedCountsDMLOnly) {
  Exec("CREATE TABLE t (a INTEGER)");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  // The cases build on each other, so their order matters: 2 + 1 rows make 3, the update changes
  // all 3, and no row holds 9, so that case inserts a fourth for the last DELETE to remove. 0
  // means that nothing matched; -1 means that the statement has no count.
  const std::pair<const char*, int64_t> cases[] = {
      {"INSERT INTO t SELECT 1 FROM RDB$DATABASE UNION ALL SELECT 2 FROM RDB$DATABASE", 2},
      {"INSERT INTO t VALUES (3)", 1},
      {"UPDATE t SET a = a + 1", 3},
      {"UPDATE OR INSERT INTO t (a) VALUES (9) MATCHING (a)", 1},
      {"DELETE FROM t WHERE a > 100", 0},
      {"DELETE FROM t", 4},
      {"SELECT * FROM t", -1},
      {"CREATE TABLE u (b INTEGER)", -1},
  };
  for (const auto& [sql, count] : cases) {
    SCOPED_TRACE(sql);
    q.SetSQL(sql);
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), count);
  }
  Trans->Commit();
}

TEST_F(FirebirdTest, ReturningRowsComeThroughOpen) {
  Exec("CREATE TABLE t (id INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, name VARCHAR(10))");
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("INSERT INTO t (name) VALUES (:name) RETURNING id");
  for (int i = 1; i <= 2; ++i) {
    q.ParamByName("name")->SetAsString("n" + std::to_string(i));
    q.Open();
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("ID")->AsInteger(), i);
    q.Next();
    EXPECT_TRUE(q.Eof());
    q.Close();
  }
  q.ParamByName("name")->SetAsString("n3");
  // ExecSQL can run a statement with RETURNING too: the row it gives is not offered, but it counts
  // as affected. The row takes id 3, which is why the last insert of this test gets 4.
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1);
  // An UPDATE that matches nothing returns no row; one that matches gives its row.
  q.SetSQL("UPDATE t SET name = 'x' WHERE id = :id RETURNING id, name");
  q.ParamByName("id")->SetAsInteger(99);
  q.Open();
  EXPECT_TRUE(q.Eof());
  q.Close();
  q.ParamByName("id")->SetAsInteger(2);
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("NAME")->AsString(), "x");
  q.Close();
  Trans->Commit();
  // Also without a transaction of the connection's.
  Conn->SetTransaction(nullptr);
  TSQLTransaction own;
  own.SetDataBase(Conn.get());
  // The connection has no transaction at this point, so the query has to use the one set on itself
  // and not look for the connection's.
  q.SetTransaction(&own);
  q.SetSQL("INSERT INTO t (name) VALUES ('n4') RETURNING id, name");
  q.Open();
  EXPECT_EQ(q.FieldByName("id")->AsInteger(), 4);
  q.Close();
  own.Commit();
  Conn->SetTransaction(Trans);
}

TEST_F(FirebirdTest, ManyRowsReadInOrderAndAQueryCanStopEarly) {
  Exec("CREATE TABLE t (a INTEGER, s BLOB SUB_TYPE TEXT)");
  TSQLQuery ins;
  ins.SetDataBase(Conn.get());
  ins.SetSQL("INSERT INTO t VALUES (:a, :s)");
  for (int i = 0; i < 500; ++i) {
    ins.ParamByName("a")->SetAsInteger(i);
    ins.ParamByName("s")->SetAsString("row " + std::to_string(i));
    ins.ExecSQL();
  }
  Trans->Commit();
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  q.SetSQL("SELECT a, s FROM t ORDER BY a");
  // The first round reads all 500 rows; the second closes after 10 with rows still waiting.
  // Closing must therefore drop the unread rest without an error.
  for (int round = 0; round < 2; ++round) {
    q.Open();
    int n = 0;
    for (; !q.Eof() && (round == 0 || n < 10); q.Next(), ++n) {
      // An ASSERT stops at the first row out of order, where an EXPECT could report hundreds of
      // failures from one slip.
      ASSERT_EQ(q.FieldByName("a")->AsInteger(), n);
      if (n % 50 == 0) {
        EXPECT_EQ(q.FieldByName("s")->AsString(), "row " + std::to_string(n));
      }
    }
    EXPECT_EQ(n, round == 0 ? 500 : 10);
    q.Close();
  }
  Trans->Commit();
}

TEST_F(FirebirdTest, TableNamesAreSortedTrimmedAndUserTablesOnly) {
  ExecAll({"CREATE TABLE zeta (a INTEGER)", "CREATE TABLE Alpha (a INTEGER)", "CREATE TABLE \"mixed Case\" (a INTEGER)",
           "CREATE VIEW v_alpha AS SELECT a FROM alpha"});
  TStringList names;
  Conn->GetTableNames(&names);
  // Unquoted names are stored in upper case and quoted ones as written. Capitals sort before small
  // letters, so "mixed Case" comes last, and CommaText puts it in quotes because of its space.
  EXPECT_EQ(names.CommaText(), "ALPHA,ZETA,\"mixed Case\"");
  Conn->GetTableNames(&names, true);
  EXPECT_GE(names.IndexOf("RDB$RELATIONS"), 0);
  EXPECT_GE(names.IndexOf("ZETA"), 0);
  // IndexOf gives a negative number for a name that is not in the list. Asking for system tables
  // must not bring in views.
  EXPECT_LT(names.IndexOf("V_ALPHA"), 0);
  Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST_F(FirebirdTest, ErrorsCarryTheEngineMessageAndCode) {
  ExecAll({"CREATE TABLE t (id INTEGER NOT NULL PRIMARY KEY, u INTEGER)", "CREATE UNIQUE INDEX t_u ON t (u)",
           "INSERT INTO t VALUES (1, 1)"});
  // A constraint and a plain unique index report duplicates with different codes, so
  // IsDuplicateKeyError has to know both. The first message is cut at INTEG_ because the engine
  // makes up the number that follows.
  struct {
    const char* SQL;
    int Code;
    const char* Message;  // the start of it
    bool Duplicate;
  } cases[] = {
      {"INSERT INTO t VALUES (1, 2)", isc_unique_key_violation,
       "violation of PRIMARY or UNIQUE KEY constraint \"INTEG_", true},
      {"INSERT INTO t VALUES (2, 1)", isc_no_dup,
       "attempt to store duplicate value (visible to active transactions) in unique index \"T_U\"", true},
      {"SELECT * FROM nope", isc_dsql_error,
       "Dynamic SQL Error\n-SQL error code = -204\n-Table unknown\n-NOPE\n-At line 1, column 15", false},
      {"INSERT INTO t VALUES (NULL, 3)", isc_not_valid, "validation error for column \"T\".\"ID\", value \"*** null ***\"",
       false},
  };
  TSQLQuery q;
  q.SetDataBase(Conn.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SQL);
    q.SetSQL(c.SQL);
    try {
      q.ExecSQL();
      // FAIL leaves the test at once. Without it, a statement that wrongly succeeds would pass
      // unnoticed, because the checks are all in the handler.
      FAIL() << "no exception";
    } catch (const ESQLDatabaseError& e) {
      EXPECT_EQ(e.Message().rfind(c.Message, 0), 0u) << e.Message();
      EXPECT_EQ(e.ErrorCode(), c.Code);
      EXPECT_EQ(Conn->IsDuplicateKeyError(e), c.Duplicate);
    }
  }
  EXPECT_TRUE(Trans->Active());
  Trans->Commit();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM t"), "1");
}

// ---------------------------------------------------------------------------------------------
// Statements, logging

TEST_F(FirebirdTest, SameTextIsPreparedOnceAcrossTransactions) {
  Exec("CREATE TABLE t (a INTEGER)");
  uint64_t prepared = 0;
  for (int i = 0; i <= 5; ++i) {
    // The count is taken after round 0 has prepared the text and before round 1 runs, so rounds 1
    // to 5 must add nothing. Each round makes a new query object, so the statement has to be kept
    // by the connection. The sum 0 + 1 + 2 + 3 + 4 + 5 is 15.
    if (i == 1) prepared = Conn->PrepareCount();
    TSQLQuery again;
    again.SetDataBase(Conn.get());
    again.SetSQL("INSERT INTO t VALUES (:a)");
    again.ParamByName("a")->SetAsInteger(i);
    again.ExecSQL();
    Trans->Commit();
  }
  EXPECT_EQ(Conn->PrepareCount(), prepared);
  EXPECT_EQ(Scalar("SELECT SUM(a) FROM t"), "15");
  Trans->Commit();
}

TEST_F(FirebirdTest, PasswordsNeverReachTheLog) {
  const std::string secret = "pw-s3cr3t-" + std::to_string(getpid());
  std::vector<std::string> lines;
  // The hook writes to a local vector by reference, so it has to be removed before lines goes out
  // of scope.
  GlobalDBLogHook = [&](TSQLConnection*, TDBEventType, const std::string& aMsg) { lines.push_back(aMsg); };
  TIBConnection c;
  Db->Configure(c);
  // Turns on parameter values and the actual SQL as well, the events most likely to carry the
  // secret.
  c.SetLogEvents({detCustom, detPrepare, detExecute, detFetch, detCommit, detRollBack, detParamValue, detActualSQL});
  // A real server checks the password, so there the configured one must stay, and on this
  // connection the secret travels only as a parameter value.
  if (EngineSetting("DORV_FB_HOST").empty()) c.SetPassword(secret);  // embedded: taken, not checked
  c.SetTransaction(new TSQLTransaction(&c));
  c.Open();
  TSQLQuery q;
  q.SetDataBase(&c);
  q.SetSQL("SELECT CAST(:p AS VARCHAR(40)) FROM RDB$DATABASE");
  q.ParamByName("p")->SetAsString(secret);
  q.Open();
  EXPECT_EQ(q.Fields()->Items(0)->AsString(), secret);  // the value is not logged either
  q.Close();
  c.Transaction()->Commit();
  c.Close();
  TIBConnection bad;
  Db->Configure(bad);
  // A path with no database makes the open fail, so the error text is checked for the password as
  // well as the log.
  bad.SetDatabaseName(NewDatabasePath(*Db, "missing"));
  bad.SetPassword(secret);
  const std::string msg = ErrorOf([&] { bad.Open(); });
  GlobalDBLogHook = nullptr;
  // An empty log would pass the search below without proving anything.
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  for (const std::string& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

}  // namespace
