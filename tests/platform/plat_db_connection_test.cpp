// Connection classes, object lifetimes, the log hook and the run-time loading of SQLite.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// ---------------------------------------------------------------------------------------------
// The connection classes are known by their names

struct TKindCase {
  // Create returns a bare pointer made with new; the test puts it into a unique_ptr at once, so
  // each case works on a fresh object and frees it.
  std::function<TSQLConnection*()> Create;
  const char* ClassName;
  const char* OpenMessage;
};

TEST(ConnectionKinds, HaveTheirClassNamesAndRefuseToOpen) {
  const TKindCase cases[] = {
      {[] { return new TIBConnection(); }, "TIBConnection",
       "TIBConnection: the Firebird client library is not available in this build"},
      {[] { return new TMySQL57Connection(); }, "TMySQL57Connection",
       "TMySQL57Connection: the MySQL client library is not available in this build"},
      {[] { return new TMySQL80Connection(); }, "TMySQL80Connection",
       "TMySQL80Connection: the MySQL client library is not available in this build"},
      {[] { return new TMSSQLConnection(); }, "TMSSQLConnection",
       "TMSSQLConnection: the SQL Server client library is not available in this build"},
      {[] { return new TOracleConnection(); }, "TOracleConnection",
       "TOracleConnection: the Oracle client library is not available in this build"},
      {[] { return new TSQLConnector(); }, "TSQLConnector", "TSQLConnector: no connector type set"},
      {[] {
         // Setting a type changes only the refusal: the message then quotes the type's name
         // instead of saying that none is set. The class name stays TSQLConnector in both cases.
         auto* c = new TSQLConnector();
         c->SetConnectorType("PostgreSQL");
         return c;
       },
       "TSQLConnector", "TSQLConnector: connector type \"PostgreSQL\" is not available in this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ClassName);
    std::unique_ptr<TSQLConnection> conn(c.Create());
    EXPECT_EQ(conn->ClassName(), c.ClassName);
    EXPECT_TRUE(conn->InheritsFrom(TSQLConnection::StaticClass()));
    EXPECT_TRUE(conn->InheritsFrom(TComponent::StaticClass()));
    conn->SetDatabaseName("db");
    conn->SetPassword("secret");
    // The transaction lives on the stack and has no owner, so it is detached from the connection
    // at the end of each pass instead of being freed by it.
    TSQLTransaction t;
    conn->SetTransaction(&t);
    try {
      conn->Open();
      FAIL() << "no exception";
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), c.OpenMessage);
    }
    EXPECT_FALSE(conn->Connected());
    // Starting a transaction needs an open connection, so it must fail just like Open, and the
    // failed start must not leave the transaction marked active.
    EXPECT_THROW(t.StartTransaction(), EDatabaseError);
    EXPECT_FALSE(t.Active());
    conn->SetTransaction(nullptr);
  }
}

TEST(ConnectionKinds, ClassReferencesCreateThem) {
  EXPECT_TRUE(TSQLConnection::StaticClass()->IsAbstract());
  EXPECT_EQ(TSQLite3Connection::StaticClass()->ClassName(), "TSQLite3Connection");
  EXPECT_EQ(TSQLite3Connection::StaticClass()->ClassParent(), TSQLConnection::StaticClass());
  TComponent owner;
  // Creation through the class reference passes the owner on. The owner holds c and c in turn is
  // given as the owner of t, so nothing is deleted by hand here.
  TComponent* c = TSQLite3Connection::StaticClass()->CreateComponent(&owner);
  ASSERT_NE(dynamic_cast<TSQLite3Connection*>(c), nullptr);
  EXPECT_EQ(c->Owner(), &owner);
  TComponent* t = TSQLTransaction::StaticClass()->CreateComponent(c);
  EXPECT_EQ(t->ClassName(), "TSQLTransaction");
  EXPECT_EQ(TSQLQuery::StaticClass()->ClassName(), "TSQLQuery");
}

// ---------------------------------------------------------------------------------------------
// Lifetimes: whichever object goes first, the others forget it

TEST(Lifetime, FreeingTheConnectionDetachesItsTransactionsAndQueries) {
  TTempDir dir;
  // The connection is on the heap because it has to die while the transaction and the query on the
  // stack are still alive.
  auto* conn = new TSQLite3Connection();
  conn->SetDatabaseName(dir.File("life.db"));
  TSQLTransaction t;
  conn->SetTransaction(&t);
  TSQLQuery q;
  q.SetDataBase(conn);
  q.SetSQL("SELECT 1 AS x");
  // The query was given no transaction of its own. Opening it opens the connection and starts the
  // connection's transaction, which is why t is active on the next line.
  q.Open();
  EXPECT_TRUE(t.Active());
  delete conn;
  EXPECT_EQ(t.DataBase(), nullptr);
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(q.DataBase(), nullptr);
  EXPECT_FALSE(q.Active());
  EXPECT_THROW(q.FieldByName("x")->IsNull(), EDatabaseError);  // closed: nothing to read
  // Without a database the query must raise when it is reopened; a pointer kept to the deleted
  // connection would be used here.
  EXPECT_THROW(q.Open(), EDatabaseError);
}

TEST(Lifetime, OwnedTransactionGoesWithItsConnection) {
  TTempDir dir;
  auto* conn = new TSQLite3Connection();
  conn->SetDatabaseName(dir.File("owned.db"));
  auto* t = new TSQLTransaction(conn);
  conn->SetTransaction(t);
  TSQLQuery q;
  q.SetDataBase(conn);
  q.SetTransaction(t);
  q.SetSQL("CREATE TABLE x (a INTEGER)");
  q.ExecSQL();
  conn->Free();  // closes (rolling back), then frees the owned transaction
  // The query outlives both objects it pointed to, so both references have to be cleared,
  // whichever of the two was freed first.
  EXPECT_EQ(q.Transaction(), nullptr);
  EXPECT_EQ(q.DataBase(), nullptr);
}

TEST(Lifetime, FreeingTheTransactionClearsTheConnectionsReference) {
  TTempDir dir;
  TSQLite3Connection conn;
  conn.SetDatabaseName(dir.File("t.db"));
  // This transaction has no owner, so the test deletes it itself. SetTransaction links both ways:
  // the connection refers to the transaction and t->DataBase() gives the connection.
  auto* t = new TSQLTransaction();
  conn.SetTransaction(t);
  EXPECT_EQ(t->DataBase(), &conn);
  delete t;
  EXPECT_EQ(conn.Transaction(), nullptr);
  // Moving a transaction to another connection clears the old connection's reference too.
  TSQLite3Connection other;
  TSQLTransaction t2;
  conn.SetTransaction(&t2);
  t2.SetDataBase(&other);
  EXPECT_EQ(conn.Transaction(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The global log hook

class LogHook : public ::testing::Test {
protected:
  // The hook is a global of the whole process and the tests put lambdas into it that refer to
  // their local variables. It is cleared on both sides of each test so that no later connection
  // calls one whose variables are gone.
  void SetUp() override { GlobalDBLogHook = nullptr; }
  void TearDown() override { GlobalDBLogHook = nullptr; }
};

TEST_F(LogHook, ReportsEventsWithoutValuesOrPasswords) {
  TTempDir dir;
  struct TEvent {
    TSQLConnection* Sender;
    TDBEventType Type;
    std::string Msg;
  };
  std::vector<TEvent> events;
  // The hook stays set until TearDown. The vector is declared before the connection, so it still
  // exists when the connection is destroyed and possibly logs.
  GlobalDBLogHook = [&](TSQLConnection* s, TDBEventType t, const std::string& m) {
    events.push_back({s, t, m});
  };
  TSQLite3Connection conn;
  conn.SetDatabaseName(dir.File("log.db"));
  conn.SetUserName("admin");
  conn.SetPassword("pw-Secret-77");
  TSQLTransaction t(&conn);
  conn.SetTransaction(&t);
  conn.Open();
  TSQLQuery q;
  q.SetDataBase(&conn);
  q.SetSQL("SELECT :v AS v");
  q.ParamByName("v")->SetAsString("TopSecretValue");
  q.Open();
  q.Close();
  t.Commit();
  t.StartTransaction();
  t.Rollback();
  conn.Close();

  // Opening the query alone gives three of the eight events: the text is prepared first, then the
  // transaction starts, then the statement runs. The logged text keeps the placeholder :v, and
  // closing the query logs nothing.
  const std::vector<std::pair<TDBEventType, std::string>> expected = {
      {detCustom, "Connecting to \"" + dir.File("log.db") + "\""},
      {detPrepare, "SELECT :v AS v"},
      {detCustom, "Start transaction"},
      {detExecute, "SELECT :v AS v"},
      {detCommit, "Commit"},
      {detCustom, "Start transaction"},
      {detRollBack, "Rollback"},
      {detCustom, "Disconnecting from \"" + dir.File("log.db") + "\""},
  };
  // The loop below indexes both vectors by the size of the first, so a difference in length has to
  // end the test here.
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Sender, &conn);
    EXPECT_EQ(DBEventTypeName(events[i].Type), DBEventTypeName(expected[i].first)) << i;
    EXPECT_EQ(events[i].Msg, expected[i].second) << i;
    EXPECT_EQ(events[i].Msg.find("TopSecretValue"), std::string::npos);
    EXPECT_EQ(events[i].Msg.find("pw-Secret-77"), std::string::npos);
  }
}

TEST_F(LogHook, FiltersByLogEventsAndReachesOnLogToo) {
  TTempDir dir;
  int hook = 0, onLog = 0;
  GlobalDBLogHook = [&](TSQLConnection*, TDBEventType t, const std::string&) {
    EXPECT_EQ(t, detExecute);
    ++hook;
  };
  TSQLite3Connection conn;
  conn.SetDatabaseName(dir.File("filter.db"));
  // Connecting, preparing, starting and committing are filtered out for the hook and for OnLog
  // alike, so the CREATE TABLE counts once in each.
  conn.SetLogEvents({detExecute});
  conn.SetOnLog([&](TSQLConnection*, TDBEventType, const std::string&) { ++onLog; });
  TSQLTransaction t(&conn);
  conn.SetTransaction(&t);
  conn.ExecuteDirect("CREATE TABLE f (a INTEGER)");
  t.Commit();
  EXPECT_EQ(hook, 1);
  EXPECT_EQ(onLog, 1);
  // The two receivers are independent: with the hook gone, the DROP TABLE takes onLog from 1 to 2
  // while hook stays at 1.
  GlobalDBLogHook = nullptr;
  conn.ExecuteDirect("DROP TABLE f");
  EXPECT_EQ(hook, 1);
  EXPECT_EQ(onLog, 2);
}

TEST(EventTypes, HaveTheirValueNames) {
  const char* names[] = {"detCustom",   "detPrepare",    "detExecute",   "detFetch",
                         "detCommit",   "detRollBack",   "detParamValue", "detActualSQL"};
  // The array follows the order of the enumeration, from detCustom as 0 to detActualSQL as 7; a
  // value added to the type needs a name here and a higher bound.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(DBEventTypeName(static_cast<TDBEventType>(i)), names[i]);
}

// ---------------------------------------------------------------------------------------------
// SQLite is loaded at run time, never linked

int CountLoadedSQLite() {
  // Counts the shared objects now mapped into this process whose file name contains libsqlite3, so
  // a library opened at run time is seen as well as a linked one.
  int count = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && std::string(info->dlpi_name).find("libsqlite3") != std::string::npos)
          ++*static_cast<int*>(data);
        // Zero tells dl_iterate_phdr to go on; another value would end the walk at this object.
        return 0;
      },
      &count);
  return count;
}

TEST(SQLiteLibrary, IsNotLinkedIntoThePrograms) {
  // The shell that popen starts has its own /proc/self: name this program's file instead.
  char self[4096];
  // readlink writes no terminating zero, so one byte of the buffer is kept back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  FILE* p = popen(("ldd '" + std::string(self) + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;  // ldd did run
  EXPECT_EQ(out.find("libsqlite3"), std::string::npos) << out;
}

TEST(SQLiteLibrary, IsLoadedWhenTheFirstConnectionOpens) {
  // Tests that ran earlier in the same process may have loaded the library already. Only when they
  // have not can the state before the first Open be checked; the checks after it hold either way.
  if (!TSQLite3Library::DefaultLoaded()) {
    EXPECT_EQ(CountLoadedSQLite(), 0);
    TSQLite3Connection idle;  // creating a connection loads nothing
    EXPECT_EQ(CountLoadedSQLite(), 0);
  }
  TTempDir dir;
  TSQLite3Connection c;
  c.SetDatabaseName(dir.File("first.db"));
  c.Open();
  EXPECT_TRUE(TSQLite3Library::DefaultLoaded());
  EXPECT_GE(CountLoadedSQLite(), 1);
  const std::string name = TSQLite3Library::Default().LoadedName();
  EXPECT_TRUE(name == "libsqlite3.so" || name == "libsqlite3.so.0") << name;
  EXPECT_EQ(TSQLite3Library::Default().Version().substr(0, 2), "3.");
}

TEST(SQLiteLibrary, FallsBackToTheNextName) {
  // The first name does not exist, so the constructor has to go on to the second. This object is
  // separate from TSQLite3Library::Default(), whose state does not matter here.
  TSQLite3Library lib({"libdorv-missing-a.so", TSQLite3Library::FallbackName});
  EXPECT_EQ(lib.LoadedName(), "libsqlite3.so.0");
  EXPECT_EQ(lib.Version().substr(0, 2), "3.");
}

TEST(SQLiteLibrary, NoLibraryGivesAnErrorNamingIt) {
  try {
    // Loading happens in the constructor, so the failure comes out of the declaration. Only the
    // start of the message is compared, because what follows the colon is not fixed by the test.
    TSQLite3Library lib({"libdorv-missing-a.so", "libdorv-missing-b.so.0"});
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    const std::string msg = e.what();
    const std::string prefix =
        "Cannot load the SQLite library \"libdorv-missing-a.so\" (also tried \"libdorv-missing-b.so.0\"): ";
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
  }
}

}  // namespace
