/*
 * Runs the executor's calls on real databases and checks what reaches the tables, the mapped
 * object or list, the statement log and the logger, and how errors are worded. The fixture
 * supplies a connection with its transaction, the executor singleton and field maps derived from
 * published properties. A typical test builds an INSERT from a map, hands object, persister, map,
 * text and connection to the executor, and reads the outcome back with helper queries on the same
 * connection, so uncommitted rows count too. Executor, SQL builder and driver registration are
 * shared by the whole process, so they are reset around each test, and a replaced driver has to be
 * in place before the INSERT text is built. The later tests repeat one text with other maps,
 * parameters, transactions or connections, to show that nothing kept from an earlier call leaks
 * into the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Dorv.Executor.h"
#include "Dorv.Logging.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Sql.h"
#include "Dorv.Transaction.h"
#include "SQLite3Conn.h"
#include "TestEngines.h"
#include "TestSupport.h"

namespace {

// The field maps come from the published properties, and a property's name is its column name
// until a test calls SetFieldName. Renaming a property here therefore changes the generated SQL
// and has to match the CREATE TABLE in SetUp.
class TCustomer : public TObject {
public:
  int32_t ID = 0;
  std::string Name;
  std::string Email;
  DV_PUBLISH(TCustomer, TObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Email));
};

// Holds text, 32-bit, 64-bit and boolean properties, so that a generated value can be aimed at
// different kinds of storage. Two text properties let one insert combine a UUID with another
// generated value.
class TDoc : public TObject {
public:
  std::string Code;
  int32_t Num = 0;
  int64_t Big = 0;
  std::string Ref;
  bool Flag = false;
  DV_PUBLISH(TDoc, TObject, DV_PROP(Code), DV_PROP(Num), DV_PROP(Big), DV_PROP(Ref), DV_PROP(Flag));
};

// Combines a key made by the database with two text columns, so that a single auto-increment
// insert can also need a UUID and a generator event.
class TTicket : public TObject {
public:
  int32_t ID = 0;
  std::string Ref;
  std::string Code;
  DV_PUBLISH(TTicket, TObject, DV_PROP(ID), DV_PROP(Ref), DV_PROP(Code));
};

// Adds no behaviour. Its class reference is what the singleton test uses to see which class the
// instance was created from.
class TMyExecutor : public TDvExecutor {
public:
  using TDvExecutor::TDvExecutor;
  DV_CLASS(TMyExecutor, TDvExecutor);
};

// SQLite drivers that answer differently, registered for the SQLite dialect by some tests.
class TReturningDriver : public TSQLDriverSQLite {
public:
  using TSQLDriverSQLite::TSQLDriverSQLite;
  // The SQL builder then ends the INSERT of a map with an auto-increment key in RETURNING, and the
  // key arrives as a row of the INSERT itself. SQLite understands the clause, so the statement
  // really runs.
  bool SupportsReturningClause() const override { return true; }
  DV_CLASS(TReturningDriver, TSQLDriverSQLite);
};

class TEmptyPostInsertDriver : public TSQLDriverSQLite {
public:
  using TSQLDriverSQLite::TSQLDriverSQLite;
  // A valid query whose condition is false, so it opens without an error and has no row. That
  // separates the missing row from a failing query.
  std::string GetPostInsertValueSQL() const override { return "SELECT 1 WHERE 0"; }
  DV_CLASS(TEmptyPostInsertDriver, TSQLDriverSQLite);
};

class TNoReadBackDriver : public TSQLDriverSQLite {
public:
  using TSQLDriverSQLite::TSQLDriverSQLite;
  std::string GetPostInsertValueSQL() const override { return ""; }
  DV_CLASS(TNoReadBackDriver, TSQLDriverSQLite);
};

// Each value drawn is recorded in seq_log, so that a test can tell whether the query ran.
class TSequenceDriver : public TSQLDriverSQLite {
public:
  using TSQLDriverSQLite::TSQLDriverSQLite;
  // The sequence name selects the outcome: no row, a database error, or the value 42. The last
  // text is an INSERT with RETURNING, so drawing a value yields a row to read and also leaves one
  // in seq_log that can be counted.
  std::string GetSequenceNextValSQL(const std::string& aName) const override {
    if (aName == "empty_seq") return "SELECT 1 WHERE 0";
    if (aName == "broken_seq") return "SELECT x FROM no_such_table";
    return "INSERT INTO seq_log (seq) VALUES ('" + aName + "') RETURNING 42";
  }
  DV_CLASS(TSequenceDriver, TSQLDriverSQLite);
};

// Read, inserted and updated, but not a key: the starting options of the fields that MapOf
// creates.
const TDvFieldOptions kPlain{foInSelect, foInInsert, foInUpdate};
// Without foInInsert the builder leaves the column out of the INSERT, so for Customer it writes
// (Name,Email) and the database makes the ID.
const TDvFieldOptions kAutoKey{foInKey, foInSelect, foAutoInc};

// The field maps of a class as the RTTI persister builds them, with options per property.
std::unique_ptr<TDvFieldMapList> MapOf(TClass aClass, std::vector<std::pair<std::string, TDvFieldOptions>> aOptions) {
  auto map = std::make_unique<TDvFieldMapList>();
  // Set before PopulateFieldMap, so that the fields it adds start with these options. The loop
  // below then replaces them for the properties named.
  map->SetDefaultFieldOptions(kPlain);
  TRTTIPersister().PopulateFieldMap(aClass, map.get());
  // The lookup result is used unchecked, so the name has to be a published property of the class.
  // SetOptions replaces the whole set: passing {} leaves a field with no options at all instead of
  // keeping the defaults.
  for (auto& [prop, opts] : aOptions) map->FindByPropertyName(prop)->SetOptions(opts);
  return map;
}

// Turns the outcome of a call into text, so that one comparison covers the exception's type as
// well as its message. An exception that is not EDorvExecutor gets a prefix and so cannot equal an
// expected executor message.
template <class Fn>
std::string ErrorOf(Fn&& aFn) {
  try {
    aFn();
  } catch (const EDorvExecutor& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

// Together the two patterns tell the letter cases apart: a UUID with at least one letter matches
// just one of them, and mixed case matches neither.
const std::regex kLowerUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
const std::regex kUpperUUID("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

// TEST_P cases run on every engine, TEST_F cases (SQLite's drivers and statement cache) on SQLite.
class ExecutorTest : public TEngineTest {
protected:
  // Conn is bound to what ConnHolder points to. Members are initialised in the order of their
  // declaration, so ConnHolder has to stay declared before Conn, whatever the order written here.
  ExecutorTest() : ConnHolder(Engine().NewConnection()), Conn(*ConnHolder) {}

  void SetUp() override {
    TEngineTest::SetUp();
    // An instance left by an earlier test would carry its class and settings into this one. The
    // reset also discards the builder, so the dialect has to be set after it.
    ResetServices();
    DvSQLBuilder()->SetSQLDialect(Dialect());
    // The tables are created through Db and not through Conn, which leaves Conn closed for the
    // tests that check when the executor opens it. The UNIQUE on Customer.Name gives the tests a
    // simple way to make an insert fail in the database.
    Db->Execute({"CREATE TABLE Customer (ID INTEGER PRIMARY KEY, Name TEXT UNIQUE, Email TEXT)",
                 "CREATE TABLE Doc (Code TEXT, Num INTEGER, Big BIGINT, Ref TEXT, Flag INTEGER)",
                 "CREATE TABLE seq_log (seq TEXT)",
                 "CREATE TABLE Ticket (ID INTEGER PRIMARY KEY, Ref TEXT, Code TEXT)"});
    Db->Configure(Conn);
    Conn.SetTransaction(&Tr);
    // Keeps the statement texts in the order in which they ran; other event types are dropped.
    // Statements of the executor and of the helper queries both end up here, so tests compare the
    // list before they read tables back.
    Conn.SetOnLog([this](TSQLConnection*, TDBEventType aType, const std::string& aMsg) {
      if (aType == detExecute) Executed.push_back(aMsg);
    });
    Log.SetOnLog([this](TObject*, TLogKind aKind, const std::string& aLine) {
      if (aKind == lkWarning) Warnings.push_back(aLine);
    });
    // Fetched after ResetServices, so this is a new instance. The pointer is borrowed: once a test
    // calls ClearInstance, Ex must not be used any more.
    Ex = DvExecutor();
    Ex->SetLogger(&Log);
    // The maps most tests share: a customer whose key the database makes, and a document with
    // plain columns. They are rebuilt for each test, so a test may rename fields or change options
    // in them.
    CustomerMap = MapOf(TCustomer::StaticClass(), {{"ID", kAutoKey}});
    DocMap = MapOf(TDoc::StaticClass(), {});
  }

  void TearDown() override {
    // Runs before the fixture's members are destroyed, so the executor that was given a pointer to
    // Log is gone before Log is.
    ResetServices();
    // Some tests register a factory routine that captures their local variables by reference. Left
    // registered, it would be called by a later test after those variables are gone.
    DvFactory()->UnregisterFactory(TCustomer::StaticClass());
  }

  static void ResetServices() {
    // The executor goes first, then the driver registration, then the builder. Registering nullptr
    // takes back what UseDriver set, so the next builder gives SQLite's usual answers.
    TDvExecutor::ClearInstance();
    TSQLDriver::RegisterDriver(dSQLite, nullptr);
    TDvSQLBuilder::ClearInstance();
  }

  // A driver of this class for the SQLite dialect from now on.
  static void UseDriver(TSQLDriverClass aClass) {
    // Registration comes first because the dialect is set on a new builder afterwards, and that is
    // where the new class takes effect. A builder made earlier would go on answering as before, so
    // INSERT texts built before this call do not reflect the driver.
    TSQLDriver::RegisterDriver(dSQLite, aClass);
    TDvSQLBuilder::ClearInstance();
    DvSQLBuilder()->SetSQLDialect(dSQLite);
  }

  // Reads the first column of the first row as a number without testing for a row, so it is meant
  // for queries such as COUNT(*) that give one. It runs in the connection's transaction and
  // therefore sees rows that are not committed yet.
  int64_t Scalar(const std::string& aSQL) {
    TSQLQuery q;
    q.SetDataBase(&Conn);
    q.SetSQL(aSQL);
    q.Open();
    int64_t v = q.Fields()->Items(0)->AsLargeInt();
    q.Close();
    return v;
  }

  std::string Text(const std::string& aSQL) {
    TSQLQuery q;
    q.SetDataBase(&Conn);
    q.SetSQL(aSQL);
    q.Open();
    // A missing row gets a text of its own, so that it cannot be confused with a row holding an
    // empty string.
    std::string v = q.Eof() ? "<no row>" : q.Fields()->Items(0)->AsString();
    q.Close();
    return v;
  }

  // The rows of a query in the connection's transaction, columns joined by aGlue, rows by ",".
  std::string Joined(const std::string& aSQL, const std::string& aGlue = "/") {
    TSQLQuery q;
    q.SetDataBase(&Conn);
    q.SetSQL(aSQL);
    q.Open();
    std::string v;
    for (; !q.Eof(); q.Next()) {
      if (!v.empty()) v += ",";
      // The glue goes before each column but the first. Two customers, the first without Email,
      // come out as "1/Ann/,2/Bob/bob@x": an empty value leaves its place between the separators.
      for (int i = 0; i < q.FieldCount(); ++i) v += (i ? aGlue : "") + q.Fields()->Items(i)->AsString();
    }
    q.Close();
    return v;
  }

  // The cast is to a reference, so on another engine's connection it throws std::bad_cast. It
  // belongs in TEST_F cases, which run on SQLite.
  TSQLite3Connection& SQLite() { return dynamic_cast<TSQLite3Connection&>(Conn); }

  // The platform's own message for a statement that fails.
  std::string PlatformError(const std::string& aSQL) {
    // Tests take the expected wording from here because it differs between engines. The statement
    // really fails in the current transaction, so callers that run on several engines roll back
    // before the next statement.
    TSQLQuery q;
    q.SetDataBase(&Conn);
    q.SetSQL(aSQL);
    try {
      if (IsDMLStatement(aSQL))
        q.ExecSQL();
      else
        q.Open();
    } catch (const EDatabaseError& e) {
      return e.Message();
    }
    return "no error";
  }

  // Two customers with the keys 1 and 2; the database makes 3 next.
  void AddCustomers() {
    // The keys are given explicitly, and an engine that counts keys separately does not notice
    // that. The statements from NextKeySQL set its counter, so that a generated key does not
    // collide with 1 or 2.
    Conn.ExecuteDirect("INSERT INTO Customer (ID, Name, Email) VALUES (1, 'Ann', 'ann@x')");
    Conn.ExecuteDirect("INSERT INTO Customer (ID, Name, Email) VALUES (2, 'Bob', 'bob@x')");
    for (const std::string& s : NextKeySQL(Kind(), "Customer", "ID", 3)) Conn.ExecuteDirect(s);
    // Committed so that a test can roll back after a failed statement and still find both rows.
    Tr.Commit();
  }

  // Whether the text ends in RETURNING depends on the dialect and driver in force at this moment,
  // so call it after UseDriver.
  std::string Insert(TDvFieldMapList* aMap, const std::string& aTable) {
    return DvSQLBuilder()->GetInsertSQL(aTable, aMap->AsArray());
  }

  TTempDir Dir;
  std::unique_ptr<TSQLConnection> ConnHolder;
  TSQLConnection& Conn;  // of the engine, on the test's database
  TSQLTransaction Tr;
  TDvLogger Log;
  TRTTIPersister P;
  TDvExecutor* Ex = nullptr;
  std::unique_ptr<TDvFieldMapList> CustomerMap, DocMap;
  // Tests that prepare rows with ExecuteDirect clear this list afterwards, so that it holds just
  // the executor's statements.
  std::vector<std::string> Executed;
  std::vector<std::string> Warnings;
};

}  // namespace

DORV_ENGINE_SUITE(ExecutorTest);

// ---------------------------------------------------------------------------------------------
// Arguments

TEST_F(ExecutorTest, ArgumentsAreCheckedInOrderBeforeTheConnectionOpens) {
  // The arguments of the single-object and the list calls in one record, so that one table of
  // mutations can serve both. A call reads the members it needs and ignores the rest.
  struct TArgs {
    TObject* Obj;
    TDvPersister* Pers;
    TDvFieldMapList* Map;
    std::string SQL;
    TSQLConnection* Conn;
    TObject* List;
    TDvListManipulator* Manip;
    TClass Cls;
  };
  TCustomer c;
  TFPList list;
  // A map without fields is expected to be refused in the same words as no map at all.
  TDvFieldMapList empty;
  TParams params;
  TDvListManipulator* manip = DvListRegistry()->FindManipulator(TFPList::StaticClass());
  // A set of arguments in which nothing is missing. Each case copies it and damages the copy, so
  // cases do not influence one another.
  const TArgs ok{&c, &P, CustomerMap.get(), "SELECT 1", &Conn, &list, manip, TCustomer::StaticClass()};

  using TCall = std::function<void(const TArgs&)>;
  // The name is the one used in error messages, not always the method called: the two calls with a
  // parameter list report themselves as QuerySQL and QuerySQLList.
  struct TOperation {
    std::string Name;  // as it appears in messages
    TCall Call;
    bool IsList;
  };
  const TOperation ops[] = {
      {"ExecuteSQL", [&](const TArgs& a) { Ex->ExecuteSQL(a.Obj, a.Pers, a.Map, a.SQL, a.Conn); }, false},
      {"ExecuteSQLWithGeneration",
       [&](const TArgs& a) { Ex->ExecuteSQLWithGeneration(a.Obj, a.Pers, a.Map, a.SQL, a.Conn); }, false},
      {"ExecuteSQLAutoInc", [&](const TArgs& a) { Ex->ExecuteSQLAutoInc(a.Obj, a.Pers, a.Map, a.SQL, a.Conn); },
       false},
      {"QuerySQL", [&](const TArgs& a) { Ex->QuerySQL(a.Obj, a.Pers, a.Map, a.SQL, a.Conn); }, false},
      {"QuerySQL", [&](const TArgs& a) { Ex->QueryCustomSQL(a.Obj, a.Pers, a.Map, a.SQL, a.Conn, &params); },
       false},
      {"QuerySQLList",
       [&](const TArgs& a) { Ex->QuerySQLList(a.List, a.Manip, a.Cls, a.Pers, a.Map, a.SQL, a.Conn); }, true},
      {"QuerySQLList",
       [&](const TArgs& a) {
         Ex->QueryCustomSQLList(a.List, a.Manip, a.Cls, a.Pers, a.Map, a.SQL, a.Conn, &params);
       },
       true},
  };
  // Several mutations damage two or more arguments at once while expecting a single message. The
  // message that comes out shows which argument is checked first, for example the connection
  // before the persister and the persister before the SQL text.
  struct TMutation {
    const char* What;
    std::function<void(TArgs&)> Apply;
    const char* Text;
    bool ForSingle, ForList;
  };
  const TMutation mutations[] = {
      {"no connection and no object", [](TArgs& a) { a.Conn = nullptr; a.Obj = nullptr; a.List = nullptr; },
       "Connection is nil", true, true},
      {"no connection and no persister", [](TArgs& a) { a.Conn = nullptr; a.Pers = nullptr; }, "Connection is nil",
       true, true},
      {"no persister and no SQL", [](TArgs& a) { a.Pers = nullptr; a.SQL.clear(); }, "Persister is nil", true, true},
      {"no field map", [](TArgs& a) { a.Map = nullptr; }, "FieldMap is nil or empty", true, true},
      {"empty field map", [&](TArgs& a) { a.Map = &empty; }, "FieldMap is nil or empty", true, true},
      {"no object", [](TArgs& a) { a.Obj = nullptr; a.SQL.clear(); }, "Object instance is nil", true, false},
      {"no list", [](TArgs& a) { a.List = nullptr; a.Manip = nullptr; }, "List object is nil", false, true},
      {"no manipulator", [](TArgs& a) { a.Manip = nullptr; a.Cls = nullptr; }, "List manipulator is nil", false,
       true},
      {"no class", [](TArgs& a) { a.Cls = nullptr; a.SQL.clear(); }, "Object class is nil", false, true},
      {"empty SQL", [](TArgs& a) { a.SQL.clear(); }, "SQL statement is empty", true, true},
  };
  for (const auto& op : ops) {
    for (const auto& m : mutations) {
      // Leaves out mutations of arguments the call does not take. Seven mutations apply to the
      // five single-object calls and nine to the two list calls, which makes 35 + 18 = 53 checks.
      if (op.IsList ? !m.ForList : !m.ForSingle) continue;
      TArgs a = ok;
      m.Apply(a);
      EXPECT_EQ(ErrorOf([&] { op.Call(a); }), "TDvExecutor." + op.Name + ": " + m.Text) << op.Name << ", " << m.What;
    }
  }
  // Conn was a valid argument in many of these calls and is still closed, so the arguments are
  // checked before the connection is touched.
  EXPECT_FALSE(Conn.Connected());
}

TEST_P(ExecutorTest, AClosedConnectionIsOpenedAndStaysOpen) {
  TCustomer c;
  c.Name = "Ann";
  ASSERT_FALSE(Conn.Connected());
  // The connection is closed here, so the executor has to open it. The transaction it starts is
  // the fixture's Tr, which is why Tr.Commit below ends it.
  Ex->ExecuteSQLAutoInc(&c, &P, CustomerMap.get(), Insert(CustomerMap.get(), "Customer"), &Conn);
  EXPECT_TRUE(Conn.Connected());
  Tr.Commit();
  EXPECT_TRUE(Conn.Connected());
  TCustomer back;
  // Uses the key the insert wrote back into c, so the query finds the row just when that key is
  // the stored one.
  back.ID = c.ID;
  EXPECT_TRUE(Ex->QuerySQL(&back, &P, CustomerMap.get(), "SELECT ID, Name, Email FROM Customer WHERE ID = :ID", &Conn));
  EXPECT_EQ(back.Name, "Ann");
}

// ---------------------------------------------------------------------------------------------
// Statements

TEST_P(ExecutorTest, ExecuteSQLBindsByColumnNameAndWarnsOfUnboundColumns) {
  TCustomer c;
  c.ID = 7;
  c.Name = "Ann";
  c.Email = "ann@x";
  auto map = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect, foInInsert}}});
  // The parameters :id and :NAME differ in letter case from the columns ID and Name and still have
  // to be bound. The three mapped columns have a parameter each, so no warning is due.
  Ex->ExecuteSQL(&c, &P, map.get(), "INSERT INTO Customer (ID, Name, Email) VALUES (:id, :NAME, :Email)", &Conn);
  EXPECT_TRUE(Warnings.empty());
  EXPECT_EQ(Joined("SELECT ID, Name, Email FROM Customer"), "7/Ann/ann@x");

  // A DELETE by key: every other insert or update column is reported once.
  Ex->ExecuteSQL(&c, &P, map.get(), "DELETE FROM Customer WHERE ID = :ID", &Conn);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Customer"), 0);
  // ID is bound as the key. Name and Email are insert and update columns for which the DELETE has
  // no parameter, which gives two warnings, in the order of the map.
  ASSERT_EQ(Warnings.size(), 2u);
  // The logger puts the sender's class and address in front of the text. The address is rebuilt
  // here as 16 hexadecimal digits from the executor's own pointer.
  const std::string sender = "[Warning] (TDvExecutor(" +
                             IntToHex(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Ex)), 16) + ")) ";
  EXPECT_EQ(Warnings[0], sender + "field \"Name\" (property \"Name\") has no matching SQL parameter - skipped");
  EXPECT_EQ(Warnings[1], sender + "field \"Email\" (property \"Email\") has no matching SQL parameter - skipped");

  // With the warning kind off nothing is written.
  Warnings.clear();
  // The logger drops kinds that are not switched on, so its OnLog event is not called for these
  // warnings.
  Log.SetLogKinds({lkError});
  Ex->ExecuteSQL(&c, &P, map.get(), "DELETE FROM Customer WHERE ID = :ID", &Conn);
  EXPECT_TRUE(Warnings.empty());
}

TEST_P(ExecutorTest, ADatabaseErrorIsReportedWithItsMessage) {
  AddCustomers();
  TCustomer c;
  // Key 3 is free after AddCustomers, so the duplicate Name is the one constraint this insert
  // breaks and the message is predictable.
  c.ID = 3;
  c.Name = "Ann";  // Name is unique
  auto map = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect, foInInsert}}});
  const std::string sql = "INSERT INTO Customer (ID, Name, Email) VALUES (:ID, :Name, :Email)";
  const std::string platform = PlatformError("INSERT INTO Customer (ID, Name, Email) VALUES (3, 'Ann', '')");
  // Makes sure the reference message is about the duplicate. Otherwise some unrelated error could
  // produce equal texts in the comparisons below.
  ASSERT_NE(platform.find(DuplicateKeyMessage(Kind())), std::string::npos) << platform;
  Tr.Rollback();  // some engines take no statement after a failed one until then
  EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQL(&c, &P, map.get(), sql, &Conn); }),
            "TDvExecutor.ExecuteSQL: SQL execution failed: " + platform);
  Tr.Rollback();
  EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLAutoInc(&c, &P, CustomerMap.get(), Insert(CustomerMap.get(), "Customer"), &Conn); }),
            "TDvExecutor.ExecuteSQLAutoInc: SQL execution failed: " + platform);
  // The failing auto-increment insert read no key back, so the object keeps the number it had.
  EXPECT_EQ(c.ID, 3);
}

TEST_F(ExecutorTest, AutoIncKeyIsReadBackByThePostInsertQuery) {
  TCustomer a, b;
  a.Name = "Ann";
  b.Name = "Bob";
  const std::string sql = Insert(CustomerMap.get(), "Customer");
  ASSERT_EQ(sql, "INSERT INTO Customer (Name,Email) VALUES (:Name,:Email)");
  // SQLite gives a new row the highest key plus one, so after 41 the next keys are 42 and 43. A
  // key that was not read back would show as 0 and could not pass for one of them.
  Conn.ExecuteDirect("INSERT INTO Customer (ID, Name) VALUES (41, 'first')");
  Executed.clear();
  Ex->ExecuteSQLAutoInc(&a, &P, CustomerMap.get(), sql, &Conn);
  Ex->ExecuteSQLAutoInc(&b, &P, CustomerMap.get(), sql, &Conn);
  EXPECT_EQ(a.ID, 42);
  EXPECT_EQ(b.ID, 43);
  // The key query follows its own INSERT directly. last_insert_rowid() reports the connection's
  // latest insert, so reading both keys after the second INSERT would give 43 twice.
  EXPECT_EQ(Executed, (std::vector<std::string>{sql, "SELECT last_insert_rowid()", sql, "SELECT last_insert_rowid()"}));
  EXPECT_TRUE(Tr.Active());  // the connection's transaction, neither committed nor replaced
  EXPECT_EQ(Text("SELECT Name FROM Customer WHERE ID = 43"), "Bob");
}

// Each engine's own way: RETURNING on PostgreSQL and Firebird, the post-insert query on SQLite
// and MySQL.
TEST_P(ExecutorTest, AutoIncKeyIsReadBackTheEnginesWay) {
  const std::string plain = "INSERT INTO Customer (Name,Email) VALUES (:Name,:Email)";
  const std::string sql = Insert(CustomerMap.get(), "Customer");
  std::vector<std::string> expected;
  // Settles both the INSERT text and the statements expected for two inserts: four where a second
  // query fetches the key, two where RETURNING delivers it with the INSERT.
  switch (Kind()) {
    case TTestEngineKind::SQLite:
    case TTestEngineKind::MariaDB: {
      const std::string post =
          Kind() == TTestEngineKind::SQLite ? "SELECT last_insert_rowid()" : "SELECT LAST_INSERT_ID()";
      EXPECT_EQ(sql, plain);
      expected = {plain, post, plain, post};
      break;
    }
    case TTestEngineKind::PostgreSQL:
    case TTestEngineKind::Firebird3:
      EXPECT_EQ(sql, plain + " RETURNING ID");
      expected = {sql, sql};
      break;
  }
  TCustomer a, b;
  a.Name = "Ann";
  b.Name = "Bob";
  b.Email = "bob@x";
  Ex->ExecuteSQLAutoInc(&a, &P, CustomerMap.get(), sql, &Conn);
  Ex->ExecuteSQLAutoInc(&b, &P, CustomerMap.get(), sql, &Conn);
  EXPECT_EQ(a.ID, 1);
  EXPECT_EQ(b.ID, 2);
  EXPECT_EQ(Executed, expected);
  EXPECT_TRUE(Tr.Active());  // the connection's transaction, neither committed nor replaced
  // Reads both rows back in the same transaction and shows that the keys in the objects belong to
  // the right rows. Ann has no Email, hence the empty end of her row.
  EXPECT_EQ(Joined("SELECT ID, Name, Email FROM Customer ORDER BY ID"), "1/Ann/,2/Bob/bob@x");
}

TEST_F(ExecutorTest, AutoIncKeyIsReadBackByReturning) {
  // Has to come before Insert, since it is the builder's driver that decides about the RETURNING
  // clause asserted below.
  UseDriver(SQLDriverClass<TReturningDriver>());
  const std::string sql = Insert(CustomerMap.get(), "Customer");
  ASSERT_EQ(sql, "INSERT INTO Customer (Name,Email) VALUES (:Name,:Email) RETURNING ID");
  Conn.ExecuteDirect("INSERT INTO Customer (ID, Name) VALUES (9, 'first')");
  Executed.clear();
  TCustomer c;
  c.Name = "Ann";
  c.Email = "ann@x";
  Ex->ExecuteSQLAutoInc(&c, &P, CustomerMap.get(), sql, &Conn);
  EXPECT_EQ(c.ID, 10);
  // One statement in the log: the key came from the INSERT's own row, with no query after it. With
  // 9 as the highest key, that row holds 10.
  EXPECT_EQ(Executed, std::vector<std::string>{sql});
  EXPECT_EQ(Text("SELECT Email FROM Customer WHERE ID = 10"), "ann@x");
}

TEST_F(ExecutorTest, WithoutReturningOrPostInsertQueryNoKeyIsReadBack) {
  UseDriver(SQLDriverClass<TNoReadBackDriver>());
  TCustomer c;
  c.Name = "Ann";
  Ex->ExecuteSQLAutoInc(&c, &P, CustomerMap.get(), Insert(CustomerMap.get(), "Customer"), &Conn);
  // No key to read is not an error here. The row is stored and the object's ID stays 0, in
  // contrast to the next test, where a key was asked for and no row came.
  EXPECT_EQ(c.ID, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Customer WHERE Name = 'Ann'"), 1);
}

TEST_F(ExecutorTest, AMissingKeyRowIsReported) {
  struct TCase {
    const char* Name;
    TSQLDriverClass Driver;
    std::string SQL;
  };
  // The two ways to be left without a key. In the first, WHERE 0 makes the INSERT add nothing, so
  // RETURNING has no row; in the second the row is inserted but the query for its key comes back
  // empty.
  const TCase cases[] = {
      {"RETURNING", SQLDriverClass<TReturningDriver>(), "INSERT INTO Customer (Name) SELECT :Name WHERE 0 RETURNING ID"},
      {"post-insert query", SQLDriverClass<TEmptyPostInsertDriver>(), "INSERT INTO Customer (Name) VALUES (:Name)"},
  };
  for (const auto& tc : cases) {
    UseDriver(tc.Driver);
    TCustomer c;
    c.Name = tc.Name;
    EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLAutoInc(&c, &P, CustomerMap.get(), tc.SQL, &Conn); }),
              "TDvExecutor.ExecuteSQLAutoInc: Failed to retrieve auto-increment value for class \"TCustomer\"")
        << tc.Name;
    EXPECT_EQ(c.ID, 0);
  }
}

TEST_F(ExecutorTest, AConnectionThatCannotOpenRaisesItsOwnError) {
  TSQLite3Connection broken;
  // The directory does not exist, so SQLite cannot create the file and opening the connection
  // fails before a statement runs.
  broken.SetDatabaseName(Dir.File("no-such-dir/x.db"));
  TCustomer c;
  try {
    // The arguments are otherwise complete, so the call gets past the argument checks and as far
    // as opening the connection.
    Ex->ExecuteSQL(&c, &P, CustomerMap.get(), "DELETE FROM Customer", &broken);
    ADD_FAILURE() << "no exception";
  } catch (const EDorv& e) {
    ADD_FAILURE() << "wrapped: " << e.Message();
  } catch (const EDatabaseError& e) {
    // rfind with position 0 looks at the start of the text alone, so this says that the message
    // does not carry the executor's prefix.
    EXPECT_EQ(e.Message().rfind("TDvExecutor", 0), std::string::npos) << e.Message();
  }
}

// ---------------------------------------------------------------------------------------------
// Generated values

TEST_P(ExecutorTest, EmptyUUIDFieldsGetANewUUIDInTheChosenLetterCase) {
  auto map = MapOf(TDoc::StaticClass(), {{"Code", {foInSelect, foInInsert, foUUID}}});
  const std::string sql = Insert(map.get(), "Doc");
  struct TCase {
    bool Upper;
    std::string Given;
  };
  // An empty property gets a new UUID in the letter case set on the executor. A filled one stays
  // as it is, even under the upper-case setting: "Kept-As-Is" is not changed to capitals.
  const TCase cases[] = {{false, ""}, {true, ""}, {false, "kept"}, {true, "Kept-As-Is"}};
  std::vector<std::string> seen;
  for (const auto& tc : cases) {
    // The setting belongs to the executor and stays until it is changed, so each case sets it
    // before its call.
    Ex->SetUpperCaseUUID(tc.Upper);
    TDoc d;
    d.Code = tc.Given;
    Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), sql, &Conn);
    if (!tc.Given.empty()) {
      EXPECT_EQ(d.Code, tc.Given);
    } else {
      EXPECT_TRUE(std::regex_match(d.Code, tc.Upper ? kUpperUUID : kLowerUUID)) << d.Code;
      seen.push_back(d.Code);
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Doc WHERE Code = '" + d.Code + "'"), 1) << d.Code;
  }
  ASSERT_EQ(seen.size(), 2u);
  // Compared in one letter case, because the two UUIDs were made with different settings and would
  // differ by that alone.
  EXPECT_NE(LowerCase(seen[0]), LowerCase(seen[1]));
}

// The statement of a generating insert runs through the virtual ExecuteSQL, so that a subclass
// that replaces it is used there too; the values are generated before it is called.
class TRecordingExecutor : public TDvExecutor {
public:
  using TDvExecutor::TDvExecutor;
  // One entry for each call that reaches the override, with the text and whether Code was filled
  // at that moment.
  std::vector<std::string> Calls;
  void ExecuteSQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap, const std::string& ASQL,
                  TSQLConnection* AConnection) override {
    // Looks at the object before the inherited method runs, so "set" proves that the generation
    // had already happened. The cast requires a TDoc, which is what the test passes.
    Calls.push_back(ASQL + " with Code " + (static_cast<TDoc*>(AInstance)->Code.empty() ? "empty" : "set"));
    TDvExecutor::ExecuteSQL(AInstance, APersister, AFieldMap, ASQL, AConnection);
  }
  DV_CLASS(TRecordingExecutor, TDvExecutor);
};

TEST_F(ExecutorTest, AGeneratingInsertRunsThroughTheVirtualExecuteSQL) {
  auto map = MapOf(TDoc::StaticClass(), {{"Code", {foInSelect, foInInsert, foUUID}}});
  const std::string sql = Insert(map.get(), "Doc");
  // A separate instance, not the singleton: the override can be tested without changing the class
  // DvExecutor() creates.
  TRecordingExecutor ex;
  TDoc d;
  ex.ExecuteSQLWithGeneration(&d, &P, map.get(), sql, &Conn);
  EXPECT_EQ(ex.Calls, std::vector<std::string>{sql + " with Code set"});
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Doc WHERE Code = '" + d.Code + "'"), 1);
}

TEST_F(ExecutorTest, SequencesAreNotSupportedOnSQLite) {
  // A sequence name on a field is what asks for a sequence value; the field's options stay plain.
  // SQLite's standard driver offers none, so the call fails before the INSERT and the table stays
  // empty.
  DocMap->FindByPropertyName("Num")->SetSequenceName("doc_seq");
  TDoc d;
  EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLWithGeneration(&d, &P, DocMap.get(), Insert(DocMap.get(), "Doc"), &Conn); }),
            "TDvExecutor.ExecuteSQLWithGeneration: Sequence-based generation not supported for dialect \"dSQLite\"");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Doc"), 0);
}

// A sequence on PostgreSQL, a generator on Firebird; none on SQLite and MySQL.
TEST_P(ExecutorTest, SequenceValuesComeFromTheEnginesSequence) {
  auto map = MapOf(TDoc::StaticClass(), {});
  map->FindByPropertyName("Num")->SetSequenceName("doc_seq");
  const std::string sql = Insert(map.get(), "Doc");
  TDoc d, e;
  switch (Kind()) {
    case TTestEngineKind::SQLite:
    // Engines without sequences end the test here, after checking that the refusal names their
    // dialect and that nothing was inserted.
    case TTestEngineKind::MariaDB:
      EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), sql, &Conn); }),
                "TDvExecutor.ExecuteSQLWithGeneration: Sequence-based generation not supported for dialect \"" +
                    TDialectHelper::ToString(Dialect()) + "\"");
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Doc"), 0);
      return;
    case TTestEngineKind::PostgreSQL:
      Db->Execute({"CREATE SEQUENCE doc_seq START WITH 42"});
      break;
    case TTestEngineKind::Firebird3:
      Db->Execute({"CREATE SEQUENCE doc_seq START WITH 41"});  // the first value is the one after
      break;
  }
  Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), sql, &Conn);
  Ex->ExecuteSQLWithGeneration(&e, &P, map.get(), sql, &Conn);
  EXPECT_EQ(d.Num, 42);
  EXPECT_EQ(e.Num, 43);
  // Firebird's SELECT needs a FROM, and RDB$DATABASE is its system table with a single row, so
  // exactly one value is drawn. PostgreSQL calls nextval without a table.
  const std::string next = Kind() == TTestEngineKind::PostgreSQL ? "SELECT nextval('doc_seq')"
                                                                 : "SELECT NEXT VALUE FOR doc_seq FROM RDB$DATABASE";
  // A value is drawn directly before each INSERT. The log is compared before Joined runs, as that
  // query would be added to it.
  EXPECT_EQ(Executed, (std::vector<std::string>{next, sql, next, sql}));
  EXPECT_EQ(Joined("SELECT Num FROM Doc ORDER BY Num"), "42,43");
}

TEST_F(ExecutorTest, SequenceValuesAreStoredByPropertyKind) {
  UseDriver(SQLDriverClass<TSequenceDriver>());
  struct TCase {
    const char* Property;
    std::string Expected;  // the property after the call, as text; or the error
  };
  // The same value 42 goes to a 32-bit, a 64-bit and a text property, and to a boolean one, which
  // cannot take it.
  const TCase cases[] = {
      {"Num", "42"},
      {"Big", "42"},
      {"Ref", "42"},
      {"Flag",
       "TDvExecutor.ExecuteSQLWithGeneration: Failed to retrieve sequence value for \"doc_seq\" on class "
       "\"TDoc\": unsupported property type for sequence value"},
  };
  int64_t drawn = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Property);
    auto map = MapOf(TDoc::StaticClass(), {});
    map->FindByPropertyName(tc.Property)->SetSequenceName("doc_seq");
    TDoc d;
    const std::string error = ErrorOf([&] { Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), Insert(map.get(), "Doc"), &Conn); });
    // The count also grows for Flag. The query runs before the property's type is found
    // unsuitable, so a value is used up although the insert is refused.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM seq_log"), ++drawn);  // the value is drawn in every case
    const std::string value = GetPropValue(&d, GetPropInfo(&d, tc.Property)).AsString();
    // An expectation that begins with the executor's prefix is an error text; any other is the
    // property's value, and then the call must succeed and the row must exist.
    if (tc.Expected.rfind("TDvExecutor.", 0) == 0) {
      EXPECT_EQ(error, tc.Expected);
    } else {
      EXPECT_EQ(error, "no exception");
      EXPECT_EQ(value, tc.Expected);
      // This works for the text column Ref as well: SQLite applies the column's text affinity to
      // the literal 42 and compares '42' with '42'.
      EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM Doc WHERE ") + tc.Property + " = 42"), 1);
    }
  }
}

TEST_F(ExecutorTest, SequenceQueriesThatFailOrGiveNoRowAreReported) {
  UseDriver(SQLDriverClass<TSequenceDriver>());
  // No rollback is needed after this failure, because SQLite keeps the transaction usable when a
  // statement fails to prepare.
  const std::string platform = PlatformError("SELECT x FROM no_such_table");
  struct TCase {
    std::string Sequence;
    std::string Error;
  };
  const std::string prefix = "TDvExecutor.ExecuteSQLWithGeneration: ";
  // The first two names reach the database and fail there, by giving no row or by an error whose
  // platform text is appended. The others are refused for their characters, among them a quote, a
  // line break, a space and a comma.
  const TCase cases[] = {
      {"empty_seq", prefix + "Failed to retrieve sequence value for \"empty_seq\" on class \"TDoc\": query returned no rows"},
      {"broken_seq", prefix + "Failed to retrieve sequence value for \"broken_seq\" on class \"TDoc\": " + platform},
      // Names that would change the statement are refused before anything runs.
      {"s'); DELETE FROM Doc; --", prefix + "SQL identifier \"s'); DELETE FROM Doc; --\" contains unsafe characters"},
      {"seq\nx", prefix + "SQL identifier \"seq\nx\" contains unsafe characters"},
      {"seq FROM secret", prefix + "SQL identifier \"seq FROM secret\" contains unsafe characters"},
      {"s.NEXTVAL, pw", prefix + "SQL identifier \"s.NEXTVAL, pw\" contains unsafe characters"},
  };
  for (const auto& tc : cases) {
    auto map = MapOf(TDoc::StaticClass(), {{"Code", {foInSelect, foInInsert, foUUID}}});
    map->FindByPropertyName("Num")->SetSequenceName(tc.Sequence);
    TDoc d;
    EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), Insert(map.get(), "Doc"), &Conn); }),
              tc.Error);
    EXPECT_EQ(d.Num, 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Doc"), 0);
    // None of these cases leaves a drawn value behind: the queries for empty_seq and broken_seq
    // write nothing, and the refused names are not queried.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM seq_log"), 0);
  }
  // The unsafe name is refused before the UUID pass changes the object.
  auto map = MapOf(TDoc::StaticClass(), {{"Code", {foInSelect, foInInsert, foUUID}}});
  map->FindByPropertyName("Big")->SetSequenceName("a;b");
  TDoc d;
  EXPECT_NE(ErrorOf([&] { Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), Insert(map.get(), "Doc"), &Conn); }),
            "no exception");
  // Code has foUUID and was empty, so the UUID pass would have filled it. It is still empty, which
  // puts the name check before that pass.
  EXPECT_EQ(d.Code, "");
}

TEST_F(ExecutorTest, GeneratorEventsRunLastAndTheirErrorsAreWrapped) {
  UseDriver(SQLDriverClass<TSequenceDriver>());
  // Ref has three sources of a value at once: a UUID, a sequence and an event. What the event sees
  // shows which of them held when it ran.
  auto map = MapOf(TDoc::StaticClass(), {{"Ref", {foInSelect, foInInsert, foUUID}}});
  TDvFieldMap* ref = map->FindByPropertyName("Ref");
  ref->SetSequenceName("ref_seq");
  std::vector<std::string> calls;
  ref->SetOnGenerateValue([&](TObject* aInstance, TDvFieldMap* aField, TSQLConnection* aConnection) {
    auto* d = static_cast<TDoc*>(aInstance);
    // Records the property as the event finds it, with the field's name and the connection's
    // class, to check the arguments as well as the order.
    calls.push_back(d->Ref + "|" + aField->GetFieldName() + "|" + aConnection->ClassName());
    d->Ref = "custom-" + d->Ref;
  });
  TDoc d;
  Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), Insert(map.get(), "Doc"), &Conn);
  // The UUID pass leaves a filled property alone; the sequence and the event come after it.
  ASSERT_EQ(calls.size(), 1u);
  // 42 is the sequence's value, so it was in the property when the event ran, and no UUID stood in
  // its place. The event then makes it "custom-42", and that is what the INSERT stores.
  EXPECT_EQ(calls[0], "42|Ref|TSQLite3Connection");
  EXPECT_EQ(d.Ref, "custom-42");
  EXPECT_EQ(Text("SELECT Ref FROM Doc"), "custom-42");

  // Replaces the event of the same map. The executor adds the field, the class and the original
  // message to the error, whatever type the routine threw.
  ref->SetOnGenerateValue([](TObject*, TDvFieldMap*, TSQLConnection*) { throw EConvertError("no value today"); });
  EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), Insert(map.get(), "Doc"), &Conn); }),
            "TDvExecutor.ExecuteSQLWithGeneration: Custom value generator failed for field \"Ref\" of class \"TDoc\": "
            "no value today");
  // Still the one row from the first call: a failing generator ends the call before its INSERT.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Doc"), 1);
}

// A key made by the database does not keep the other columns from being generated.
TEST_P(ExecutorTest, AutoIncInsertsGenerateTheirOtherColumnsToo) {
  auto map = MapOf(TTicket::StaticClass(), {{"ID", kAutoKey}, {"Ref", {foInSelect, foInInsert, foUUID}}});
  map->FindByPropertyName("Code")->SetOnGenerateValue([](TObject* aInstance, TDvFieldMap*, TSQLConnection*) {
    static_cast<TTicket*>(aInstance)->Code = "T-1";
  });
  // The text is built once and serves both calls: the generator event decides the value bound to
  // Code, not the statement.
  const std::string sql = Insert(map.get(), "Ticket");
  TTicket t;
  Ex->ExecuteSQLAutoInc(&t, &P, map.get(), sql, &Conn);
  EXPECT_EQ(t.ID, 1);
  EXPECT_TRUE(std::regex_match(t.Ref, kLowerUUID)) << t.Ref;
  EXPECT_EQ(t.Code, "T-1");
  // The UUID is random, so the stored row is compared with the object's own Ref. Equality shows
  // that the values were generated before the parameters were bound.
  EXPECT_EQ(Joined("SELECT Ref, Code FROM Ticket WHERE ID = 1", "|"), t.Ref + "|T-1");

  // A generator that fails stops the call before the INSERT.
  map->FindByPropertyName("Code")->SetOnGenerateValue(
      [](TObject*, TDvFieldMap*, TSQLConnection*) { throw EConvertError("no code"); });
  TTicket u;
  EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLAutoInc(&u, &P, map.get(), sql, &Conn); }),
            "TDvExecutor.ExecuteSQLAutoInc: Custom value generator failed for field \"Code\" of class \"TTicket\": "
            "no code");
  EXPECT_EQ(u.ID, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Ticket"), 1);
}

// ---------------------------------------------------------------------------------------------
// Single-row queries

TEST_P(ExecutorTest, QuerySQLMapsTheFirstRowOrLeavesTheObjectAlone) {
  AddCustomers();
  struct TCase {
    std::string SQL;
    int32_t Key;
    bool Found;
    std::string Expected;  // ID/Name/Email after the call
  };
  // The cases vary one thing each: a match, a parameter in another letter case, no match, columns
  // in another order, and SELECT *. Queries without a parameter take the first row, so ORDER BY ID
  // DESC gives 2/Bob. With key 5 nothing is found and the old values remain.
  const TCase cases[] = {
      {"SELECT ID, Name, Email FROM Customer WHERE ID = :ID", 2, true, "2/Bob/bob@x"},
      {"SELECT ID, Name, Email FROM Customer WHERE ID = :id", 1, true, "1/Ann/ann@x"},
      {"SELECT ID, Name, Email FROM Customer WHERE ID = :ID", 5, false, "5/old/old@x"},
      {"SELECT Email, Name, ID FROM Customer ORDER BY ID DESC", 0, true, "2/Bob/bob@x"},
      {"SELECT * FROM Customer ORDER BY ID", 0, true, "1/Ann/ann@x"},
  };
  for (const auto& tc : cases) {
    TCustomer c;
    // The old values differ from the stored ones, so a property the query failed to fill would
    // show in the comparison.
    c.ID = tc.Key;
    c.Name = "old";
    c.Email = "old@x";
    EXPECT_EQ(Ex->QuerySQL(&c, &P, CustomerMap.get(), tc.SQL, &Conn), tc.Found) << tc.SQL;
    EXPECT_EQ(std::to_string(c.ID) + "/" + c.Name + "/" + c.Email, tc.Expected) << tc.SQL;
  }
}

TEST_P(ExecutorTest, AMissingColumnIsReportedEvenWithoutRow) {
  AddCustomers();
  // The property Email now maps to a column "mail" that the query does not return. The messages
  // name both, the column first.
  CustomerMap->FindByPropertyName("Email")->SetFieldName("mail");
  // The second condition gives no row, but the result still has its column list. The mapping is
  // checked against that list, so a wrong map is found on an empty table too.
  for (const std::string where : {"", " WHERE 1 = 0"}) {
    TCustomer c;
    c.Name = "old";
    EXPECT_EQ(ErrorOf([&] { Ex->QuerySQL(&c, &P, CustomerMap.get(), "SELECT ID, Name, Email FROM Customer" + where, &Conn); }),
              "TDvExecutor.QuerySQL: Result set missing column \"mail\" for mapped field \"Email\"");
    // The check comes before the first property is filled: Name has a matching column and is still
    // unchanged.
    EXPECT_EQ(c.Name, "old");
    TObjectList list;
    EXPECT_EQ(ErrorOf([&] {
                Ex->QuerySQLList(&list, DvListRegistry()->FindManipulator(TObjectList::StaticClass()),
                                 TCustomer::StaticClass(), &P, CustomerMap.get(),
                                 "SELECT ID, Name, Email FROM Customer" + where, &Conn);
              }),
              "TDvExecutor.QuerySQLList: Result set missing column \"mail\" for mapped field \"Email\"");
    EXPECT_EQ(list.Count(), 0);
  }
}

TEST_P(ExecutorTest, CustomParametersReplaceBindingFromTheObject) {
  AddCustomers();
  const std::string sql = "SELECT ID, Name, Email FROM Customer WHERE ID = :ID";
  TParams params;
  // The list says 1 while the object says 2. Finding Ann shows that the list's value was bound.
  params.CreateParam(ftInteger, "ID")->SetAsInteger(1);
  TCustomer c;
  c.ID = 2;  // a parameter named like the column is not taken from the object
  EXPECT_TRUE(Ex->QueryCustomSQL(&c, &P, CustomerMap.get(), sql, &Conn, &params));
  EXPECT_EQ(c.Name, "Ann");

  // Without a parameter list the object binds them.
  c.ID = 2;
  EXPECT_TRUE(Ex->QueryCustomSQL(&c, &P, CustomerMap.get(), sql, &Conn, nullptr));
  EXPECT_EQ(c.Name, "Bob");

  // A parameter that the list does not hold.
  TParams other;
  // The list has Key but not the ID the statement asks for. The call fails and does not fall back
  // on the object, whose ID would have been available.
  other.CreateParam(ftInteger, "Key")->SetAsInteger(1);
  EXPECT_EQ(ErrorOf([&] { Ex->QueryCustomSQL(&c, &P, CustomerMap.get(), sql, &Conn, &other); }),
            "TDvExecutor.QuerySQL: Query execution failed: Parameter \"ID\" not found");
  TFPList list;
  EXPECT_EQ(ErrorOf([&] {
              Ex->QueryCustomSQLList(&list, DvListRegistry()->FindManipulator(TFPList::StaticClass()),
                                     TCustomer::StaticClass(), &P, CustomerMap.get(), sql, &Conn, &other);
            }),
            "TDvExecutor.QuerySQLList: Query execution failed: Parameter \"ID\" not found");
  EXPECT_EQ(list.Count(), 0);

  const std::string platform = PlatformError("SELECT ID FROM Nowhere");
  Tr.Rollback();  // some engines take no statement after a failed one until then
  EXPECT_EQ(ErrorOf([&] { Ex->QuerySQL(&c, &P, CustomerMap.get(), "SELECT ID FROM Nowhere", &Conn); }),
            "TDvExecutor.QuerySQL: Query execution failed: " + platform);
}

// ---------------------------------------------------------------------------------------------
// List queries

TEST_P(ExecutorTest, ListQueriesAppendNewObjectsToEachListClass) {
  AddCustomers();
  struct TCase {
    const char* Name;
    std::function<TObject*()> Make;
    bool Owns;
  };
  // Two of the lists own their items and one does not. The flag decides who frees the customers at
  // the end.
  const TCase cases[] = {
      {"TFPList", [] { return new TFPList; }, false},
      {"TObjectList", [] { return new TObjectList(true); }, true},
      {"TFPObjectList", [] { return new TFPObjectList(true); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    std::unique_ptr<TObject> list(tc.Make());
    TDvListManipulator* m = DvListRegistry()->FindManipulator(list->ClassType());
    ASSERT_NE(m, nullptr);
    // An item that is there beforehand shows that the calls append: it has to stay first, with its
    // ID of 0.
    auto* existing = new TCustomer;
    existing->Name = "existing";
    m->AddItem(list.get(), existing);

    Ex->QuerySQLList(list.get(), m, TCustomer::StaticClass(), &P, CustomerMap.get(),
                     "SELECT ID, Name, Email FROM Customer ORDER BY ID", &Conn);
    TParams params;
    params.CreateParam(ftString, "n")->SetAsString("Bob");
    Ex->QueryCustomSQLList(list.get(), m, TCustomer::StaticClass(), &P, CustomerMap.get(),
                           "SELECT ID, Name, Email FROM Customer WHERE Name = :n", &Conn, &params);

    // One existing item, two from the first query and one from the second make four.
    ASSERT_EQ(m->ItemCount(list.get()), 4);
    std::string got;
    for (int i = 0; i < 4; ++i) {
      auto* c = dynamic_cast<TCustomer*>(m->GetItem(list.get(), i));
      ASSERT_NE(c, nullptr);
      got += std::to_string(c->ID) + ":" + c->Name + ":" + c->Email + " ";
    }
    // Bob appears twice. The second query adds a further object for the same row and does not look
    // for one already in the list.
    EXPECT_EQ(got, "0:existing: 1:Ann:ann@x 2:Bob:bob@x 2:Bob:bob@x ");
    // TFPList does not free its items, so the test does it. For the owning lists this would free
    // them twice.
    if (!tc.Owns)
      for (int i = 0; i < 4; ++i) m->GetItem(list.get(), i)->Free();
  }
}

TEST_P(ExecutorTest, ListItemsComeFromTheFactoryWithAListItemContext) {
  AddCustomers();
  TObjectList list;
  std::vector<std::string> seen;
  // The routine records its context and creates the object itself; without the Create there would
  // be no item to fill.
  DvFactory()->RegisterFactory(TCustomer::StaticClass(), [&](TClass aClass, TDvFactoryContext* aContext) -> TObject* {
    seen.push_back(aClass->ClassName() + "/" + std::to_string(aContext->Reason()) + "/" +
                   (aContext->ListObject() == &list ? "list" : "other") + "/" +
                   (aContext->OwnerObject() ? "owner" : "-") + "/" + aContext->PropertyName());
    return aClass->Create();
  });
  Ex->QuerySQLList(&list, DvListRegistry()->FindManipulator(TObjectList::StaticClass()), TCustomer::StaticClass(),
                   &P, CustomerMap.get(), "SELECT ID, Name, Email FROM Customer", &Conn);
  // One call per row. The context names the list being filled, has no owner object, and its empty
  // property name leaves nothing after the last slash.
  EXPECT_EQ(seen, (std::vector<std::string>{"TCustomer/0/list/-/", "TCustomer/0/list/-/"}));
  EXPECT_EQ(list.Count(), 2);
}

// A failure while a row is mapped or appended frees the new object; earlier rows stay.
TEST_F(ExecutorTest, AFailingRowFreesItsObjectAndKeepsTheEarlierOnes) {
  AddCustomers();
  Conn.ExecuteDirect("INSERT INTO Customer (ID, Name, Email) VALUES (3, 'Cy', 'cy@x')");
  TObjectList list;
  // The manipulator for TObjectList, used throughout the test, also for the list of another class
  // below.
  TDvListManipulator* m = DvListRegistry()->FindManipulator(TObjectList::StaticClass());
  // The third row's ID is no number.
  EXPECT_THROW(Ex->QuerySQLList(&list, m, TCustomer::StaticClass(), &P, CustomerMap.get(),
                                "SELECT CASE WHEN ID = 3 THEN 'x' ELSE ID END AS ID, Name, Email FROM Customer "
                                "ORDER BY ID",
                                &Conn),
               EConvertError);
  // ORDER BY ID sorts by the computed column, where SQLite puts numbers before text, so the rows
  // come as 1, 2, 'x'. Two are complete when the conversion of 'x' fails, and the conversion error
  // comes out without the executor's prefix.
  EXPECT_EQ(list.Count(), 2);

  // A manipulator handed the wrong kind of list.
  TFPList wrong;
  EXPECT_THROW(Ex->QuerySQLList(&wrong, m, TCustomer::StaticClass(), &P, CustomerMap.get(),
                                "SELECT ID, Name, Email FROM Customer", &Conn),
               EDorvListReg);
  EXPECT_EQ(wrong.Count(), 0);

  // A database error on a later row is reported as on the first; the rows before it stay.
  TObjectList later;
  // In row 2 the expression is -9223372036854775807 - 1, the smallest 64-bit integer, whose
  // absolute value does not fit: abs reports an overflow. ORDER BY Name matters here. Ordering by
  // the computed ID would evaluate it for the whole result first, and the error would come before
  // row 1 was delivered.
  EXPECT_EQ(ErrorOf([&] {
              Ex->QuerySQLList(&later, m, TCustomer::StaticClass(), &P, CustomerMap.get(),
                               "SELECT CASE WHEN ID = 1 THEN 1 ELSE abs(-9223372036854775807 - (ID - 1)) END AS ID, "
                               "Name, Email FROM Customer ORDER BY Name",
                               &Conn);
            }),
            "TDvExecutor.QuerySQLList: Query execution failed: integer overflow");
  EXPECT_EQ(later.Count(), 1);

  // The transaction ended while the list is filled (here by a factory routine): the call fails
  // instead of filling an empty object and dropping the rest.
  DvFactory()->RegisterFactory(TCustomer::StaticClass(), [&](TClass aClass, TDvFactoryContext*) -> TObject* {
    // Runs while the query is open on its first row, so the commit ends the query under the
    // executor. The test for Active keeps a second call from committing a transaction that has
    // already ended.
    if (Conn.Transaction()->Active()) Conn.Transaction()->Commit();
    return aClass->Create();
  });
  TObjectList cut;
  EXPECT_THROW(Ex->QuerySQLList(&cut, m, TCustomer::StaticClass(), &P, CustomerMap.get(),
                                "SELECT ID, Name, Email FROM Customer ORDER BY ID", &Conn),
               EDatabaseError);
  // The object for the first row had been created but was not yet filled or appended, so the list
  // stays empty.
  EXPECT_EQ(cut.Count(), 0);
}

// A sequence value that the integer property cannot hold is the executor's error, not a silent
// or a bare one.
TEST_F(ExecutorTest, ASequenceValueBeyondThePropertysRangeIsReported) {
  class TBigSequenceDriver : public TSQLDriverSQLite {
  public:
    using TSQLDriverSQLite::TSQLDriverSQLite;
    // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1, so Num staying 0 rules out a
    // silent truncation.
    std::string GetSequenceNextValSQL(const std::string&) const override { return "SELECT 4294967297"; }
  };
  UseDriver(SQLDriverClass<TBigSequenceDriver>());
  auto map = MapOf(TDoc::StaticClass(), {});
  map->FindByPropertyName("Num")->SetSequenceName("num_seq");
  TDoc d;
  EXPECT_EQ(ErrorOf([&] { Ex->ExecuteSQLWithGeneration(&d, &P, map.get(), Insert(map.get(), "Doc"), &Conn); }),
            "TDvExecutor.ExecuteSQLWithGeneration: Failed to retrieve sequence value for \"num_seq\" on class "
            "\"TDoc\": value out of range for property");
  EXPECT_EQ(d.Num, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Doc"), 0);
}

// ---------------------------------------------------------------------------------------------
// Calls that run the same text again

TEST_P(ExecutorTest, EveryCallStartsWithFreshParameters) {
  AddCustomers();
  // Email is returned a second time under the name "other", because the first map below reads its
  // Email property from a column of that name.
  const std::string sql =
      "SELECT ID, Name, Email, Email AS other FROM Customer WHERE ID = :ID OR Name = :other ORDER BY ID";
  // This map binds :other from the Email property; the plain one leaves it unbound.
  auto bindsOther = MapOf(TCustomer::StaticClass(), {{"ID", kAutoKey}});
  bindsOther->FindByPropertyName("Email")->SetFieldName("other");
  TCustomer c;
  c.ID = 99;
  c.Email = "Ann";
  // ID 99 matches nobody and :other is "Ann", so row 1 comes back by its name.
  EXPECT_TRUE(Ex->QuerySQL(&c, &P, bindsOther.get(), sql, &Conn));
  EXPECT_EQ(c.Name, "Ann");
  // Unbound, :other is NULL again, not what the previous call bound.
  c.ID = 2;
  // With :other NULL the comparison with Name is not true and row 2 alone matches. A leftover
  // "Ann" would also match row 1, which ORDER BY ID puts first, and the call would return Ann.
  EXPECT_TRUE(Ex->QuerySQL(&c, &P, CustomerMap.get(), sql, &Conn));
  EXPECT_EQ(c.Name, "Bob");

  // The same after a call with a parameter list of its own.
  TParams params;
  params.CreateParam(ftInteger, "ID")->SetAsInteger(99);
  params.CreateParam(ftString, "other")->SetAsString("Ann");
  EXPECT_TRUE(Ex->QueryCustomSQL(&c, &P, CustomerMap.get(), sql, &Conn, &params));
  EXPECT_EQ(c.ID, 1);
  c.ID = 3;
  c.Name = "none";
  // No customer has the key 3, so nothing is found. If the list's "Ann" were still bound, row 1
  // would match and the call would return true.
  EXPECT_FALSE(Ex->QuerySQL(&c, &P, CustomerMap.get(), sql, &Conn));
  EXPECT_EQ(c.Name, "none");
}

TEST_P(ExecutorTest, EachCallRunsOnTheTransactionTheConnectionHoldsThen) {
  auto map = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect, foInInsert}}});
  const std::string sql = "INSERT INTO Customer (ID, Name, Email) VALUES (:ID, :Name, :Email)";
  TCustomer a, b;
  a.ID = 1;
  a.Name = "Ann";
  b.ID = 2;
  b.Name = "Bob";
  {
    TTransactionHandler h;
    h.BeginTransaction();
    // Puts the connection on the handler's transaction for this block, so the first insert belongs
    // to that one and goes with its rollback.
    h.EnsureConnection(&Conn);
    Ex->ExecuteSQL(&a, &P, map.get(), sql, &Conn);
    EXPECT_TRUE(h.Rollback());
  }
  // After the block the connection is back on Tr. A query still tied to the handler's transaction
  // would refer to an object that no longer exists.
  EXPECT_EQ(Conn.Transaction(), &Tr);
  Ex->ExecuteSQL(&b, &P, map.get(), sql, &Conn);
  EXPECT_TRUE(Tr.Active());
  Tr.Commit();
  // Ann's insert was rolled back with the handler, Bob's was committed with Tr, although both used
  // the same text on the same connection.
  EXPECT_EQ(Joined("SELECT Name FROM Customer"), "Bob");
}

TEST_F(ExecutorTest, AFreedConnectionIsNotUsedAgain) {
  const std::string sql = "SELECT ID, Name, Email FROM Customer WHERE ID = :ID";
  for (const std::string name : {"one", "two", "three"}) {
    // Each database stores its own name in the row. A query that still belonged to an earlier
    // connection would return the wrong name or fail.
    const std::string file = Dir.File(name + ".db");
    {
      TSQLite3Connection setup;
      setup.SetDatabaseName(file);
      setup.Open();
      setup.ExecuteDirect("CREATE TABLE Customer (ID INTEGER PRIMARY KEY, Name TEXT, Email TEXT)");
      setup.ExecuteDirect("INSERT INTO Customer VALUES (1, '" + name + "', '')");
    }
    // A new connection may be placed at the address of the one freed in the round before, so an
    // address alone does not identify a connection.
    auto conn = std::make_unique<TSQLite3Connection>();
    auto tr = std::make_unique<TSQLTransaction>();
    conn->SetDatabaseName(file);
    conn->SetTransaction(tr.get());
    TCustomer c;
    c.ID = 1;
    EXPECT_TRUE(Ex->QuerySQL(&c, &P, CustomerMap.get(), sql, conn.get()));
    EXPECT_EQ(c.Name, name);
    if (name == "two") tr.reset();    // the transaction goes first
    if (name == "three") conn.reset();  // the connection goes first
  }
  // The executor is destroyed after the connections it worked with are gone, so its cleanup must
  // not reach back to them. Ex is not valid from here on.
  TDvExecutor::ClearInstance();
}

TEST_P(ExecutorTest, AFactoryRoutineMayRunTheSameQueryWhileTheListIsFilled) {
  AddCustomers();
  const std::string sql = "SELECT ID, Name, Email FROM Customer ORDER BY ID";
  std::vector<std::string> inner;
  // The routine is called while the outer query stands on a row. It runs the same text through the
  // same executor, which must not move or close that outer query.
  DvFactory()->RegisterFactory(TCustomer::StaticClass(), [&](TClass aClass, TDvFactoryContext*) -> TObject* {
    TCustomer probe;
    Ex->QuerySQL(&probe, &P, CustomerMap.get(), sql, &Conn);
    inner.push_back(probe.Name);
    return aClass->Create();
  });
  TObjectList list;
  Ex->QuerySQLList(&list, DvListRegistry()->FindManipulator(TObjectList::StaticClass()), TCustomer::StaticClass(),
                   &P, CustomerMap.get(), sql, &Conn);
  // The inner call starts from the beginning both times and so reads the first row, Ann, twice.
  EXPECT_EQ(inner, (std::vector<std::string>{"Ann", "Ann"}));
  ASSERT_EQ(list.Count(), 2);
  // The outer query kept its position across the inner calls, so its second item is the second
  // row.
  EXPECT_EQ(static_cast<TCustomer*>(list.Items(1))->Name, "Bob");
}

// A call frees its query before it returns, also when it fails: afterwards every statement
// the connection prepared is idle in its cache, none held by a query left behind.
TEST_F(ExecutorTest, EveryCallGivesItsStatementsBackWhenItEnds) {
  AddCustomers();
  // A map whose key is inserted from the object, in contrast to CustomerMap, where the database
  // makes it.
  auto keyed = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect, foInInsert}}});
  const std::string insert = "INSERT INTO Customer (ID, Name, Email) VALUES (:ID, :Name, :Email)";
  const std::string byKey = "SELECT ID, Name, Email FROM Customer WHERE ID = :ID";
  const std::string all = "SELECT ID, Name, Email FROM Customer ORDER BY ID";
  TDvListManipulator* m = DvListRegistry()->FindManipulator(TObjectList::StaticClass());
  // The objects are shared by the cases below, so their order matters: Cy is stored as 3, and Di
  // then gets the generated key 4.
  TCustomer fresh, taken, autoKey, probe;
  fresh.ID = 3;
  fresh.Name = "Cy";
  taken.ID = 4;
  taken.Name = "Ann";  // Name is unique
  autoKey.Name = "Di";
  probe.ID = 1;
  TObjectList list;
  TFPList wrongList;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    bool Fails;
  };
  const TCase cases[] = {
      {"ExecuteSQL", [&] { Ex->ExecuteSQL(&fresh, &P, keyed.get(), insert, &Conn); }, false},
      {"ExecuteSQL failing in the database", [&] { Ex->ExecuteSQL(&taken, &P, keyed.get(), insert, &Conn); }, true},
      {"ExecuteSQLAutoInc",
       [&] { Ex->ExecuteSQLAutoInc(&autoKey, &P, CustomerMap.get(), Insert(CustomerMap.get(), "Customer"), &Conn); },
       false},
      {"ExecuteSQLAutoInc failing in the database",
       [&] { Ex->ExecuteSQLAutoInc(&taken, &P, CustomerMap.get(), Insert(CustomerMap.get(), "Customer"), &Conn); },
       true},
      {"QuerySQL", [&] { Ex->QuerySQL(&probe, &P, CustomerMap.get(), byKey, &Conn); }, false},
      {"QuerySQL missing a column",
       [&] { Ex->QuerySQL(&probe, &P, CustomerMap.get(), "SELECT ID, Name FROM Customer", &Conn); }, true},
      {"QuerySQLList", [&] { Ex->QuerySQLList(&list, m, TCustomer::StaticClass(), &P, CustomerMap.get(), all, &Conn); },
       false},
      {"QuerySQLList failing in a row",
       [&] { Ex->QuerySQLList(&wrongList, m, TCustomer::StaticClass(), &P, CustomerMap.get(), all, &Conn); }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    if (tc.Fails)
      EXPECT_ANY_THROW(tc.Call());
    else
      EXPECT_NO_THROW(tc.Call());
    // Guards the comparison below, which would also hold if nothing had been prepared.
    EXPECT_GT(SQLite().PrepareCount(), 0u);
    // A statement still held by a query would be missing from the cache, and the count would fall
    // below the number prepared. It is checked after each case, so the failing ones are covered
    // too.
    EXPECT_EQ(SQLite().CachedStatementCount(), static_cast<int>(SQLite().PrepareCount()));
  }
  // The list query runs after both successful inserts and sees Ann, Bob, Cy and Di. The failed
  // inserts added no row.
  EXPECT_EQ(list.Count(), 4);
  EXPECT_EQ(probe.Name, "Ann");
  Tr.Commit();
  EXPECT_EQ(Text("SELECT group_concat(Name) FROM Customer"), "Ann,Bob,Cy,Di");
}

// ---------------------------------------------------------------------------------------------
// Queries kept between calls: what one call found out about a text (which parameter a field map
// binds, which column a mapped field reads) is checked against the next call's field maps and
// result, and a call inside another gets a query of its own.

// A persister that runs another query of the same text while it maps a row.
class TNestingPersister : public TRTTIPersister {
public:
  // Set by the test for one nested call; while it is unset, the persister behaves like its base
  // class.
  std::function<void()> WhileMapping;
  bool ApplyProperty(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField) override {
    // Name is reached in the middle of a row, so the nested query runs while the outer one is
    // still open and its row half mapped. The outer value is stored after the nested call has
    // returned.
    if (WhileMapping && aFieldMap->GetPropertyName() == "Name") {
      auto run = std::move(WhileMapping);
      run();
    }
    return TRTTIPersister::ApplyProperty(Instance, aFieldMap, aField);
  }
  DV_CLASS(TNestingPersister, TRTTIPersister);
};

TEST_F(ExecutorTest, KeptQueriesFollowTheFieldMapsAndResultsOfEachCall) {
  AddCustomers();
  // SELECT * keeps the text the same while its columns follow the table, which the renaming step
  // further down relies on.
  const std::string byKey = "SELECT * FROM Customer WHERE ID = :ID";
  auto all = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect}}});
  TCustomer c;
  c.ID = 1;
  ASSERT_TRUE(Ex->QuerySQL(&c, &P, all.get(), byKey, &Conn));
  EXPECT_EQ(c.Name + " " + c.Email, "Ann ann@x");

  // The same text with another map: the key maps to another column and Email is not mapped.
  auto other = MapOf(TCustomer::StaticClass(), {{"ID", {foInSelect}}, {"Email", {}}});
  other->FindByPropertyName("Name")->SetFieldName("Email");
  other->FindByPropertyName("Email")->SetFieldName("ID");  // the parameter is bound from Email now
  TCustomer d;
  // The parameter :ID takes this "2" and finds row 2. The object's ID is 1 on purpose: bound from
  // there, the query would return Ann's row.
  d.Email = "2";
  d.ID = 1;
  ASSERT_TRUE(Ex->QuerySQL(&d, &P, other.get(), byKey, &Conn));
  EXPECT_EQ(d.ID, 2);
  // Name reads the column Email in this map, hence the address. A column position kept from the
  // first map would have given "Bob".
  EXPECT_EQ(d.Name, "bob@x");

  // The result of the same text changes its columns: they are looked up again.
  Tr.Commit();
  Conn.ExecuteDirect("ALTER TABLE Customer RENAME COLUMN Email TO Mail");
  Tr.Commit();
  EXPECT_EQ(ErrorOf([&] { Ex->QuerySQL(&c, &P, all.get(), byKey, &Conn); }),
            "TDvExecutor.QuerySQL: Result set missing column \"Email\" for mapped field \"Email\"");
  all->FindByPropertyName("Email")->SetFieldName("Mail");
  // Emptied first, because c still holds the address from the first call and would pass without
  // being read again.
  c.Email.clear();
  ASSERT_TRUE(Ex->QuerySQL(&c, &P, all.get(), byKey, &Conn));
  EXPECT_EQ(c.Email, "ann@x");

  // A call made while another of the same text maps its row runs in a query of its own.
  TNestingPersister nesting;
  TCustomer inner, outer;
  inner.ID = 2;
  outer.ID = 1;
  // Runs in the middle of the outer call's row. It asks for key 2 with the same text, so sharing
  // the outer query would overwrite its parameter and its row.
  nesting.WhileMapping = [&] { ASSERT_TRUE(Ex->QuerySQL(&inner, &P, all.get(), byKey, &Conn)); };
  ASSERT_TRUE(Ex->QuerySQL(&outer, &nesting, all.get(), byKey, &Conn));
  EXPECT_EQ(outer.Name + " " + inner.Name, "Ann Bob");
  // The outer and the nested call have both given their statements back, although two queries of
  // one text were in use at the same time.
  EXPECT_EQ(Conn.CachedStatementCount(), static_cast<int>(Conn.PrepareCount()));

  // A connection that goes takes its queries with it; the next one (maybe at its address) gets
  // queries of its own.
  Tr.Commit();
  // The keys differ between the rounds, so a binding or row left over from the first connection
  // would give the wrong name in the second.
  for (const auto& [id, name] : std::vector<std::pair<int32_t, std::string>>{{2, "Bob"}, {1, "Ann"}}) {
    auto other = std::make_unique<TSQLite3Connection>();
    other->SetDatabaseName(Db->DatabaseName());
    TSQLTransaction t;
    other->SetTransaction(&t);
    TCustomer e;
    e.ID = id;
    ASSERT_TRUE(Ex->QuerySQL(&e, &P, all.get(), byKey, other.get()));
    EXPECT_EQ(e.Name, name);
    t.Commit();
    // t is declared after the connection and is therefore destroyed first. It is detached so that
    // the connection does not keep a pointer to it.
    other->SetTransaction(nullptr);
  }
}

// A kept query of a text binds as each call asks: the key from the object for ExecuteSQL, not
// for ExecuteSQLAutoInc; columns reported as each call's kind and the map's options say now.
TEST_F(ExecutorTest, AKeptBindingFollowsEachCallsKindAndTheMapsOptions) {
  const std::string insert = "INSERT INTO Customer (ID, Name, Email) VALUES (:ID, :Name, :Email)";
  struct TInsert {
    const char* Name;
    bool AutoInc;
    int32_t Stored;  // the key the row gets
  };
  // The kinds alternate on one text. Given keys are stored as they are; for a generated one :ID
  // stays NULL, and SQLite uses the highest key plus one: 11 after 10, 21 after 20.
  const TInsert inserts[] = {{"given", false, 10}, {"generated", true, 11}, {"given again", false, 20},
                             {"generated again", true, 21}};
  for (const auto& tc : inserts) {
    SCOPED_TRACE(tc.Name);
    TCustomer c;
    // 50 is a decoy for the generated rows. Were it bound, the row would be stored under 50 and
    // not under 11 or 21.
    c.ID = tc.AutoInc ? 50 : tc.Stored;  // a generated key ignores the object's
    c.Name = tc.Name;
    if (tc.AutoInc)
      Ex->ExecuteSQLAutoInc(&c, &P, CustomerMap.get(), insert, &Conn);
    else
      Ex->ExecuteSQL(&c, &P, CustomerMap.get(), insert, &Conn);
    EXPECT_EQ(c.ID, tc.Stored);
    EXPECT_EQ(Text("SELECT Name FROM Customer WHERE ID = " + IntToStr(tc.Stored)), tc.Name);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM Customer"), 4);

  // One text through a query (no reports) and as a statement (the insert and update columns
  // without a parameter), the options of Email changed in between.
  const std::string byKey = "SELECT ID, Name, Email FROM Customer WHERE ID = :ID";
  auto map = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect}}});
  TCustomer probe;
  probe.ID = 10;
  struct TRun {
    const char* Name;
    bool Query;
    TDvFieldOptions EmailOptions;
    size_t Warnings;
  };
  // The statement has a parameter for ID alone. Name and Email are insert and update columns,
  // which gives two warnings; with Email only selected just Name is left. A query reports nothing.
  const TRun runs[] = {{"query", true, kPlain, 0},
                       {"statement", false, kPlain, 2},
                       {"query again", true, kPlain, 0},
                       {"statement, Email only selected", false, {foInSelect}, 1},
                       {"statement, Email written again", false, kPlain, 2}};
  for (const auto& tc : runs) {
    SCOPED_TRACE(tc.Name);
    TDvFieldMap* email = map->FindByPropertyName("Email");
    // Options are set only when they differ, so the runs with unchanged options reuse the map
    // exactly as the call before left it.
    if (!(email->Options() == tc.EmailOptions)) email->SetOptions(tc.EmailOptions);
    Warnings.clear();
    if (tc.Query)
      EXPECT_TRUE(Ex->QuerySQL(&probe, &P, map.get(), byKey, &Conn));
    else
      Ex->ExecuteSQL(&probe, &P, map.get(), byKey, &Conn);
    EXPECT_EQ(Warnings.size(), tc.Warnings);
  }
}

// A kept query of a text fills the properties of each call's maps: another map of the same
// column names (here naming other properties), and a copy of a map freed since.
TEST_F(ExecutorTest, AKeptResultMappingFillsThePropertiesOfEachCallsMap) {
  AddCustomers();
  const std::string byKey = "SELECT ID, Name, Email FROM Customer WHERE ID = :ID";
  auto plain = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect}}});
  auto swapped = MapOf(TCustomer::StaticClass(), {{"ID", {foInKey, foInSelect}}});
  // Both fields are looked up before the renaming. After the first SetPropertyName two fields
  // carry the property name Email, and a lookup by it would be ambiguous.
  TDvFieldMap* name = swapped->FindByPropertyName("Name");
  TDvFieldMap* email = swapped->FindByPropertyName("Email");
  name->SetPropertyName("Email");  // the column Name goes into the property Email
  email->SetPropertyName("Name");
  struct TCase {
    const char* Name;
    TDvFieldMapList* Map;
    const char* Read;  // Name and Email of the object
  };
  // The plain map comes back after the swapped one, to show that the second mapping does not stay
  // in force for it. The column names are the same in both maps, so they cannot tell the two
  // apart.
  const TCase cases[] = {{"plain", plain.get(), "Ann ann@x"},
                         {"swapped", swapped.get(), "ann@x Ann"},
                         {"plain again", plain.get(), "Ann ann@x"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    TCustomer c;
    c.ID = 1;
    ASSERT_TRUE(Ex->QuerySQL(&c, &P, tc.Map, byKey, &Conn));
    EXPECT_EQ(c.Name + " " + c.Email, tc.Read);
  }
  // The swapped map read last and freed: a copy of it fills the properties it names.
  TCustomer c;
  c.ID = 2;
  ASSERT_TRUE(Ex->QuerySQL(&c, &P, swapped.get(), byKey, &Conn));
  // The copy has field maps of its own. The original is freed before the next call, so anything
  // the executor kept from it must not be used to fill the object.
  TDvFieldMapList copy;
  copy.Assign(swapped.get());
  swapped.reset();
  TCustomer d;
  d.ID = 2;
  ASSERT_TRUE(Ex->QuerySQL(&d, &P, &copy, byKey, &Conn));
  // The copy keeps the swapped property names, so the column Email of row 2 lands in Name and the
  // column Name in Email.
  EXPECT_EQ(d.Name + " " + d.Email, "bob@x Bob");
}

// ---------------------------------------------------------------------------------------------
// The singleton

TEST_F(ExecutorTest, TheSingletonGoesBackToItsOwnClassAfterClearInstance) {
  // SetUp has already created an instance, and the class can be chosen only while there is none.
  // Ex is invalid from here on, so the test goes through DvExecutor().
  TDvExecutor::ClearInstance();
  TDvExecutor::SetInstanceClass(TMyExecutor::StaticClass());
  TDvExecutor* first = DvExecutor();
  EXPECT_EQ(first->ClassType(), TMyExecutor::StaticClass());
  // Refused as long as an instance exists, even for the base class. The message names the class of
  // the existing instance, here TMyExecutor.
  EXPECT_EQ(ErrorOf([] { TDvExecutor::SetInstanceClass(TDvExecutor::StaticClass()); }),
            "TMyExecutor.SetInstanceClass: An instance was already created");
  EXPECT_EQ(DvExecutor(), first);
  TDvExecutor::ClearInstance();
  // ClearInstance drops the chosen class along with the instance, so one test's choice does not
  // reach the next.
  EXPECT_EQ(DvExecutor()->ClassType(), TDvExecutor::StaticClass());
  EXPECT_FALSE(DvExecutor()->UpperCaseUUID());
  PPropInfo prop = GetPropInfo(DvExecutor(), "UpperCaseUUID");
  ASSERT_NE(prop, nullptr);
  // Sets the boolean as an ordinal through its published property, the way code that knows just
  // the property's name would, and the getter shows the change.
  SetOrdProp(DvExecutor(), prop, 1);
  EXPECT_TRUE(DvExecutor()->UpperCaseUUID());
}
