// Catalog introspection. SQLite runs for real on a file: tables, columns, keys, indexes and
// foreign keys, the framework's tables left out, and the comparison with the registries that
// created the schema. MySQL, PostgreSQL and Firebird 3 have no server here: a connection that
// records every statement sent answers each exact catalog text with rows of a SQLite table
// shaped like the catalog's result, so the texts and the reading of the rows are both checked.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Dorv.DDL.h"
#include "Dorv.Driver.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "Dorv.Schema.h"
#include "DvSchemaTestModel.h"
#include "SQLDB.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// A SQLite connection that keeps every statement it is asked to run (its own BEGIN and COMMIT
// aside). A statement found in Script is answered by running its replacement instead; while
// Strict is set, any other statement fails. It keeps no idle statements, so every run is seen.
class TScriptedConnection : public TSQLite3Connection {
public:
  explicit TScriptedConnection(TComponent* aOwner = nullptr) : TSQLite3Connection(aOwner) {
    SetStatementCacheSize(0);
  }
  // Closes while this object is still a TScriptedConnection. In the base destructor C++ would no
  // longer dispatch virtual calls to the overrides here.
  ~TScriptedConnection() override { CloseForDestruction(); }

  // Maps the exact text of a statement to the SQL run in its place. A single different space in
  // the driver's text misses the entry and, under Strict, fails.
  std::map<std::string, std::string> Script;
  std::vector<std::string> Sent;
  bool Strict = false;

  DV_CLASS(TScriptedConnection, TSQLite3Connection);

protected:
  TSQLCursor* DoPrepareCursor(const std::string& aSQL) override {
    // The order of the checks matters. The connection's own statements go straight through,
    // unrecorded; anything else is recorded before the lookup, so a statement that then fails
    // still appears in Sent. A replacement is handed to the base class directly, so Sent holds the
    // original text and the replacement is not looked up again.
    if (RunningInternal()) return TSQLite3Connection::DoPrepareCursor(aSQL);
    Sent.push_back(aSQL);
    auto it = Script.find(aSQL);
    if (it != Script.end()) return TSQLite3Connection::DoPrepareCursor(it->second);
    if (Strict) throw EDatabaseError("unscripted statement: " + aSQL);
    return TSQLite3Connection::DoPrepareCursor(aSQL);
  }
};

// Deleter for objects from the class library, which are released through Free rather than delete.
// The tests use it for both drivers and schemas, so a failed assertion or an exception does not
// leave them behind.
struct TFree {
  void operator()(TObject* aObj) const { aObj->Free(); }
};
using TSchemaPtr = std::unique_ptr<TDvSchemaInfo, TFree>;

TDvColumnInfo Col(const std::string& aName, const std::string& aType, bool aNullable,
                  const std::string& aDefault = "", int32_t aMaxLength = 0) {
  return TDvColumnInfo{aName, aType, aNullable, aDefault, aMaxLength};
}

TDvIndexInfo Idx(const std::string& aName, bool aUnique, const TUTF8StringArray& aColumns) {
  return TDvIndexInfo{aName, aColumns, aUnique};
}

TDvFKInfo FK(const std::string& aName, const std::string& aColumn, const std::string& aRefTable,
             const std::string& aRefColumn, const std::string& aOnDelete) {
  return TDvFKInfo{aName, aColumn, aRefTable, aRefColumn, aOnDelete};
}

// Compares field by field with EXPECT, so one run reports each part of a table that differs, and
// the trace names the table, which the failing array alone would not show.
void ExpectTable(const TDvTableInfo& aActual, const TDvTableInfo& aExpected) {
  SCOPED_TRACE("table " + aExpected.TableName);
  EXPECT_EQ(aActual.TableName, aExpected.TableName);
  EXPECT_EQ(aActual.Columns, aExpected.Columns);
  EXPECT_EQ(aActual.PrimaryKey, aExpected.PrimaryKey);
  EXPECT_EQ(aActual.Indexes, aExpected.Indexes);
  EXPECT_EQ(aActual.ForeignKeys, aExpected.ForeignKeys);
}

void ExpectTables(const TDvSchemaInfo& aSchema, const std::vector<TDvTableInfo>& aExpected) {
  // Stops this helper when the counts differ, because the loop below indexes both lists by the
  // same position. ASSERT leaves the helper only; the calling test goes on.
  ASSERT_EQ(aSchema.Tables.size(), aExpected.size());
  for (size_t i = 0; i < aExpected.size(); ++i) ExpectTable(aSchema.Tables[i], aExpected[i]);
}

TDvTableInfo Table(const std::string& aName, const TDvColumnInfoArray& aColumns, const TUTF8StringArray& aKey,
                   const TDvIndexInfoArray& aIndexes, const TDvFKInfoArray& aFKs) {
  return TDvTableInfo{aName, aColumns, aKey, aIndexes, aFKs};
}

class DvIntrospect : public testing::Test {
protected:
  // Puts a connection on a fresh file and makes Trans its current transaction, because
  // introspection runs on the transaction the connection holds.
  void SetUp() override {
    Conn = new TScriptedConnection();
    Conn->SetDatabaseName(Dir.File("catalog.db"));
    Trans = new TSQLTransaction(nullptr);
    Trans->SetDataBase(Conn);
    Conn->SetTransaction(Trans);
  }

  void TearDown() override {
    Trans->Free();
    Conn->Free();
  }

  // Runs one statement in a transaction of its own.
  void Exec(const std::string& aSQL) {
    // Separate from Trans, so a test can prepare data without starting the transaction it later
    // checks. Where Introspect has already started Trans, the tests commit it first, since a
    // SQLite connection holds one transaction at a time. These statements land in Sent too, which
    // is why Introspect clears that list before it calls the driver.
    TSQLTransaction trans;
    trans.SetDataBase(Conn);
    TSQLQuery q;
    q.SetDataBase(Conn);
    q.SetTransaction(&trans);
    q.SetSQL(aSQL);
    q.ExecSQL();
    trans.Commit();
  }

  // A table shaped like a catalog result (aColumns: the result's column names) holding aRows
  // (each an SQL value list); aCatalogSQL is answered with its rows.
  void Answer(const std::string& aCatalogSQL, const std::string& aColumns, const std::vector<std::string>& aRows) {
    const std::string table = "catalog_rows_" + std::to_string(++FAnswers);
    // The columns get names but no types, so SQLite stores each value as given: '255' stays text
    // and 40 stays an integer. Tests rely on this to feed a reader both forms of a number or flag.
    Exec("CREATE TABLE " + table + " (" + aColumns + ")");
    for (const std::string& row : aRows) Exec("INSERT INTO " + table + " VALUES (" + row + ")");
    // Sorting by rowid returns the rows in the order of aRows, which index rows need: a reader
    // that groups them sees them as the catalog's ORDER BY would deliver them. Selecting by
    // aColumns gives the labels the spelling used in the test.
    Conn->Script[aCatalogSQL] = "SELECT " + aColumns + " FROM " + table + " ORDER BY rowid";
  }

  // The driver's introspection with only scripted statements allowed; the statements sent are
  // left in Conn->Sent.
  TSchemaPtr Introspect(TSQLDialect aDialect) {
    std::unique_ptr<TSQLDriver, TFree> driver(TSQLDriver::CreateDriver(aDialect));
    Conn->Sent.clear();
    // SQLite's own catalog statements run for real, so nothing is scripted for it; for the other
    // dialects an unknown statement fails. An exception from the driver leaves Strict set, because
    // the reset below is then skipped.
    Conn->Strict = aDialect != dSQLite;
    TSchemaPtr schema(driver->IntrospectSchema(Conn));
    Conn->Strict = false;
    return schema;
  }

  TTempDir Dir;
  TScriptedConnection* Conn = nullptr;
  TSQLTransaction* Trans = nullptr;

private:
  int FAnswers = 0;
};

// ---------------------------------------------------------------------------------------------
// SQLite

TEST_F(DvIntrospect, SQLiteEmptyDatabaseAndFrameworkTablesGiveNoTables) {
  TSchemaPtr empty = Introspect(dSQLite);
  EXPECT_TRUE(empty->Tables.empty());
  Trans->Commit();

  Exec("CREATE TABLE _dorv_migrations (ID INTEGER PRIMARY KEY, Version INTEGER NOT NULL, AppliedAt TEXT NOT NULL, "
       "Description TEXT)");
  // The upper-case name must be hidden as well, which works because LIKE in SQLite ignores the
  // case of ASCII letters.
  Exec("CREATE TABLE _DORV_LOCKS (ID INTEGER PRIMARY KEY AUTOINCREMENT)");  // also creates sqlite_sequence
  EXPECT_TRUE(Introspect(dSQLite)->Tables.empty());
}

// The prefixes' underscores match themselves only: names merely shaped like the framework's or
// SQLite's own prefix are user tables.
TEST_F(DvIntrospect, SQLiteTableFilterTakesPrefixesLiterally) {
  // In a LIKE pattern a bare underscore matches one character, so '_dorv_%' without escapes would
  // hide AdorvXtable, with A and X in the underscore places, and 'sqlite_%' would hide sqliteXfoo.
  for (const char* name : {"AdorvXtable", "sqliteXfoo", "dorv_x", "x_dorv_", "Plain"})
    Exec(std::string("CREATE TABLE \"") + name + "\" (ID INT)");
  TSchemaPtr schema = Introspect(dSQLite);
  TUTF8StringArray names;
  for (const TDvTableInfo& t : schema->Tables) names.push_back(t.TableName);
  EXPECT_EQ(names, TUTF8StringArray({"AdorvXtable", "Plain", "dorv_x", "sqliteXfoo", "x_dorv_"}));
}

TEST_F(DvIntrospect, SQLiteReadsColumnsKeysIndexesAndForeignKeys) {
  // Score has no type and must read back with an empty type text. Name's UNIQUE makes SQLite
  // create sqlite_autoindex_Customer_1, which is expected in the list, unlike the automatic index
  // behind a primary key.
  Exec("CREATE TABLE Customer (ID INTEGER PRIMARY KEY, Name VARCHAR(40) NOT NULL UNIQUE, City TEXT DEFAULT 'Graz', "
       "Score)");
  Exec("CREATE TABLE Orders (ID INTEGER PRIMARY KEY AUTOINCREMENT, CustomerID INT CONSTRAINT custom_name "
       "REFERENCES Customer(ID) ON DELETE CASCADE, Placed DATE NOT NULL DEFAULT 0)");
  Exec("CREATE INDEX ix_orders_customer_placed ON Orders (CustomerID, Placed)");
  // The key lists LineNo first although InvoiceID is declared first, so the test can tell column
  // order from key order. The two-column foreign key names no delete rule, which SQLite reports as
  // NO ACTION, and it comes back as two records under one constraint name.
  Exec("CREATE TABLE InvoiceLine (InvoiceID INT NOT NULL, LineNo INT NOT NULL, Qty INT, "
       "PRIMARY KEY (LineNo, InvoiceID), FOREIGN KEY (InvoiceID, LineNo) REFERENCES Other(A, B))");
  // A table name with an apostrophe and a column with a double quote, doubled here inside the
  // quoted identifier, check that names are quoted on the way out and read back bare: "Na""me" is
  // the column Na"me.
  Exec("CREATE TABLE \"O'Hara\" (ID INTEGER PRIMARY KEY, \"Na\"\"me\" TEXT)");
  Exec("CREATE UNIQUE INDEX \"ix\"\"q\" ON \"O'Hara\" (\"Na\"\"me\")");
  Exec("CREATE TABLE _dorv_migrations (ID INTEGER PRIMARY KEY, Version INTEGER NOT NULL)");

  TSchemaPtr schema = Introspect(dSQLite);
  // ID is expected to be nullable: SQLite's table_info sets its not-null flag from an explicit NOT
  // NULL, which the INTEGER PRIMARY KEY columns here do not have. The length inside VARCHAR(40)
  // stays part of the type text, and the separate length stays 0.
  ExpectTables(
      *schema,
      {Table("Customer",
             {Col("ID", "INTEGER", true), Col("Name", "VARCHAR(40)", false), Col("City", "TEXT", true, "'Graz'"),
              Col("Score", "", true)},
             {"ID"}, {Idx("sqlite_autoindex_Customer_1", true, {"Name"})}, {}),
       // The key comes in column order; the index backing it is not listed.
       Table("InvoiceLine", {Col("InvoiceID", "INT", false), Col("LineNo", "INT", false), Col("Qty", "INT", true)},
             {"InvoiceID", "LineNo"}, {},
             {FK("fk_invoiceline_other", "InvoiceID", "Other", "A", "NO ACTION"),
              FK("fk_invoiceline_other", "LineNo", "Other", "B", "NO ACTION")}),
       Table("O'Hara", {Col("ID", "INTEGER", true), Col("Na\"me", "TEXT", true)}, {"ID"},
             {Idx("ix\"q", true, {"Na\"me"})}, {}),
       // The constraint name is made up from the two tables whatever the definition says.
       Table("Orders", {Col("ID", "INTEGER", true), Col("CustomerID", "INT", true), Col("Placed", "DATE", false, "0")},
             {"ID"}, {Idx("ix_orders_customer_placed", false, {"CustomerID", "Placed"})},
             {FK("fk_orders_customer", "CustomerID", "Customer", "ID", "CASCADE")})});

  // The list query comes first, then for each table its columns, foreign keys and index list, and
  // one index_info for each index kept. InvoiceLine has no index_info, as its one index backs the
  // primary key and is skipped before its columns are read.
  const std::vector<std::string> sent = {
      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!' AND name NOT LIKE '!_dorv!_%' ESCAPE '!' "
      "ORDER BY name",
      "PRAGMA table_info(\"Customer\")",
      "PRAGMA foreign_key_list(\"Customer\")",
      "PRAGMA index_list(\"Customer\")",
      "PRAGMA index_info(\"sqlite_autoindex_Customer_1\")",
      "PRAGMA table_info(\"InvoiceLine\")",
      "PRAGMA foreign_key_list(\"InvoiceLine\")",
      "PRAGMA index_list(\"InvoiceLine\")",
      "PRAGMA table_info(\"O'Hara\")",
      "PRAGMA foreign_key_list(\"O'Hara\")",
      "PRAGMA index_list(\"O'Hara\")",
      "PRAGMA index_info(\"ix\"\"q\")",
      "PRAGMA table_info(\"Orders\")",
      "PRAGMA foreign_key_list(\"Orders\")",
      "PRAGMA index_list(\"Orders\")",
      "PRAGMA index_info(\"ix_orders_customer_placed\")",
  };
  EXPECT_EQ(Conn->Sent, sent);
}

TEST_F(DvIntrospect, RunsOnTheConnectionsCurrentTransaction) {
  Exec("CREATE TABLE Plain (ID INT)");
  TSchemaPtr schema = Introspect(dSQLite);
  ASSERT_EQ(schema->Tables.size(), 1u);
  // The queries started the current transaction; ending it is the caller's business.
  EXPECT_EQ(Conn->Transaction(), Trans);
  EXPECT_TRUE(Trans->Active());
  Trans->Commit();

  // Without a current transaction the platform's error passes unchanged.
  Conn->SetTransaction(nullptr);
  std::unique_ptr<TSQLDriver, TFree> driver(TSQLDriver::CreateDriver(dSQLite));
  try {
    TSchemaPtr none(driver->IntrospectSchema(Conn));
    ADD_FAILURE() << "no exception";
  } catch (const EDorv& e) {
    ADD_FAILURE() << "wrapped: " << e.Message();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Transaction not set");
  }

  for (TSQLDialect dialect : {dSQLite, dMySQL, dPostGres, dFirebird3}) {
    std::unique_ptr<TSQLDriver, TFree> d(TSQLDriver::CreateDriver(dialect));
    try {
      TSchemaPtr none(d->IntrospectSchema(nullptr));
      ADD_FAILURE() << "no exception for " << TDialectHelper::ToString(dialect);
    } catch (const EDorv& e) {
      EXPECT_EQ(e.Message(), "Connection is nil");
    }
  }
}

// A schema created from the registries by a SQLite builder reads back without differences; a
// registry that maps the table differently gets exactly the column items.
TEST_F(DvIntrospect, SQLiteSchemaComparesWithTheRegistries) {
  TDvLogger logger;
  TDvRegistry reg;
  reg.SetLogger(&logger);
  TDvRelationRegistry rel;
  rel.SetLogger(&logger);
  rel.SetRegistry(&reg);
  TDvManyToManyRegistry m2m;
  m2m.SetLogger(&logger);
  m2m.SetRegistry(&reg);
  TDvDDLBuilder builder;
  builder.SetLogger(&logger);
  builder.SetRegistry(&reg);
  builder.SetSQLDialect(dSQLite);

  // The explicit name lets TProductV1 here and TProductV2 below map the same table; named after
  // its class, each would get a table of its own.
  reg.RegisterPersister(TProductV1::StaticClass(), TRTTIPersister::StaticClass())->SetTableName("Product");
  TPersisterDef* customer = reg.RegisterPersister(TSchemaCustomer::StaticClass(), TRTTIPersister::StaticClass());
  customer->SetIndexes({{"Name, City", "IX_Customer_Name"}});
  TDvFieldMap* name = customer->FieldMap()->FindByPropertyName("Name");
  name->SetOptions(name->Options() + TDvFieldOptions{foRequired});
  reg.RegisterPersister(TSchemaStudent::StaticClass(), TRTTIPersister::StaticClass());
  reg.RegisterPersister(TSchemaCourse::StaticClass(), TRTTIPersister::StaticClass());
  m2m.RegisterManyToMany(TSchemaStudent::StaticClass(), TSchemaCourse::StaticClass(), "StudentCourse", "StudentID",
                         "CourseID", true, "", "");
  builder.CreateSchema(Conn, &reg, &rel, &m2m, {}, {scoIndexes, scoJunctionTables});

  TSchemaPtr live = Introspect(dSQLite);
  Trans->Commit();
  EXPECT_TRUE(TDvSchemaDiff::Compare(&reg, &rel, &m2m, live.get(), &builder).empty());

  // The second registry knows only Product, and the comparison reuses the same live schema. Four
  // tables are then unmapped and expected as drops; in Product, ID and Name match, Sku is missing
  // and Active is surplus. Array equality also fixes the order: the table drops come first, sorted
  // by name, then the added and the dropped column.
  TDvRegistry next;
  next.SetLogger(&logger);
  next.RegisterPersister(TProductV2::StaticClass(), TRTTIPersister::StaticClass())->SetTableName("Product");
  TDvRelationRegistry noRelations;
  noRelations.SetLogger(&logger);
  TDvManyToManyRegistry noM2M;
  noM2M.SetLogger(&logger);
  const TDvSchemaDiffArray expected = {
      {sdkDropTable, "SchemaCourse", "", ""},   {sdkDropTable, "SchemaCustomer", "", ""},
      {sdkDropTable, "SchemaStudent", "", ""},  {sdkDropTable, "StudentCourse", "", ""},
      {sdkAddColumn, "Product", "Sku", ""},     {sdkDropColumn, "Product", "Active", ""}};
  EXPECT_EQ(TDvSchemaDiff::Compare(&next, &noRelations, &noM2M, live.get(), &builder), expected);
}

// SQLite tables get foreign keys only inline; such a key satisfies its relation.
TEST_F(DvIntrospect, SQLiteInlineForeignKeySatisfiesItsRelation) {
  TDvLogger logger;
  TDvRegistry reg;
  reg.SetLogger(&logger);
  TDvRelationRegistry rel;
  rel.SetLogger(&logger);
  rel.SetRegistry(&reg);
  TDvManyToManyRegistry m2m;
  m2m.SetLogger(&logger);
  TDvDDLBuilder builder;
  builder.SetLogger(&logger);
  builder.SetRegistry(&reg);
  builder.SetSQLDialect(dSQLite);
  reg.RegisterPersister(TSchemaCustomer::StaticClass(), TRTTIPersister::StaticClass());
  reg.RegisterPersister(TSchemaInvoice::StaticClass(), TRTTIPersister::StaticClass());
  rel.RegisterRelationship(TSchemaCustomer::StaticClass(), TSchemaInvoice::StaticClass(), "CustomerID", true, "");

  Exec("CREATE TABLE SchemaCustomer (ID INT, Name VARCHAR(255), City VARCHAR(255), "
       "CONSTRAINT SchemaCustomer_PK PRIMARY KEY(ID))");
  Exec("CREATE TABLE SchemaInvoice (ID INT, CustomerID INT, Total FLOAT)");
  TSchemaPtr without = Introspect(dSQLite);
  Trans->Commit();
  const TDvSchemaDiffArray missing = {{sdkAddForeignKey, "SchemaInvoice", "CustomerID", "parent=SchemaCustomer"}};
  EXPECT_EQ(TDvSchemaDiff::Compare(&reg, &rel, &m2m, without.get(), &builder), missing);

  Exec("DROP TABLE SchemaInvoice");
  Exec("CREATE TABLE SchemaInvoice (ID INT, CustomerID INT REFERENCES SchemaCustomer(ID) ON DELETE CASCADE, "
       "Total FLOAT)");
  TSchemaPtr with = Introspect(dSQLite);
  Trans->Commit();
  EXPECT_TRUE(TDvSchemaDiff::Compare(&reg, &rel, &m2m, with.get(), &builder).empty());
}

// ---------------------------------------------------------------------------------------------
// MySQL, PostgreSQL and Firebird 3: the exact catalog texts, and the rows read back.

const char* const kMySQLTableList =
    "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE() AND table_type='BASE "
    "TABLE' AND table_name NOT LIKE '!_dorv!_%' ESCAPE '!' ORDER BY table_name";
// Each statement text is cut where the table name goes: the prefix ends right after the equals
// sign and the suffix starts without a space, because Stmt puts the literal and one space between
// them. The text must match the driver's character for character, since Script is searched by the
// whole string.
const char* const kMySQLColumnsPrefix =
    "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length FROM "
    "information_schema.columns WHERE table_schema=DATABASE() AND table_name=";
const char* const kMySQLColumnsSuffix =
    "ORDER BY ordinal_position";
// The join includes the table name because MySQL calls each primary key PRIMARY; schema and
// constraint name alone would bring in the key columns of other tables.
const char* const kMySQLKeyPrefix =
    "SELECT kcu.column_name FROM information_schema.table_constraints tc JOIN "
    "information_schema.key_column_usage kcu ON tc.constraint_name=kcu.constraint_name AND "
    "tc.table_schema=kcu.table_schema AND tc.table_name=kcu.table_name WHERE tc.table_schema=DATABASE() AND "
    "tc.table_name=";
const char* const kMySQLKeySuffix =
    "AND tc.constraint_type='PRIMARY KEY' ORDER BY kcu.ordinal_position";
const char* const kMySQLFKPrefix =
    "SELECT tc.constraint_name, kcu.column_name, kcu.referenced_table_name, kcu.referenced_column_name, "
    "rc.delete_rule FROM information_schema.table_constraints tc JOIN "
    "information_schema.key_column_usage kcu ON tc.constraint_name=kcu.constraint_name AND "
    "tc.table_schema=kcu.table_schema JOIN information_schema.referential_constraints rc ON "
    "tc.constraint_name=rc.constraint_name AND tc.table_schema=rc.constraint_schema WHERE "
    "tc.table_schema=DATABASE() AND tc.table_name=";
const char* const kMySQLFKSuffix =
    "AND tc.constraint_type='FOREIGN KEY'";
const char* const kMySQLIndexPrefix =
    "SELECT index_name, non_unique, column_name FROM information_schema.statistics s WHERE "
    "table_schema=DATABASE() AND table_name=";
// Leaves out the primary key by its fixed name, and indexes that belong to a unique or foreign key
// constraint, matched by equal names. Sorting by name and position keeps an index's rows together
// and its columns in order, which the grouping of rows depends on.
const char* const kMySQLIndexSuffix =
    "AND index_name<>'PRIMARY' AND NOT EXISTS (SELECT 1 FROM information_schema.table_constraints c WHERE "
    "c.table_schema=s.table_schema AND c.table_name=s.table_name AND c.constraint_name=s.index_name AND "
    "c.constraint_type IN ('UNIQUE','FOREIGN KEY')) ORDER BY index_name, seq_in_index";
const char* const kPGTableList =
    "SELECT table_name FROM information_schema.tables WHERE table_schema='public' AND table_type='BASE "
    "TABLE' AND table_name NOT LIKE '!_dorv!_%' ESCAPE '!' ORDER BY table_name";
const char* const kPGColumnsPrefix =
    "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length FROM "
    "information_schema.columns WHERE table_schema='public' AND table_name=";
const char* const kPGColumnsSuffix =
    "ORDER BY ordinal_position";
const char* const kPGKeyPrefix =
    "SELECT kcu.column_name FROM information_schema.table_constraints tc JOIN "
    "information_schema.key_column_usage kcu ON tc.constraint_name=kcu.constraint_name AND "
    "tc.table_schema=kcu.table_schema AND tc.table_name=kcu.table_name WHERE tc.table_schema='public' AND "
    "tc.table_name=";
const char* const kPGKeySuffix =
    "AND tc.constraint_type='PRIMARY KEY' ORDER BY kcu.ordinal_position";
// Reads pg_constraint, where the local and the referenced column numbers are two parallel arrays.
// Unnesting them together pairs them by position: arrays {2,3} and {1,2} give the rows (2,1,1) and
// (3,2,2), so a composite key does not turn into a cross product. The CASE turns the one-letter
// delete action into the words the other catalogs use.
const char* const kPGFKPrefix =
    "SELECT c.conname AS constraint_name, a.attname AS column_name, rt.relname AS ref_table, ra.attname AS "
    "ref_column, CASE c.confdeltype WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET "
    "DEFAULT' WHEN 'r' THEN 'RESTRICT' ELSE 'NO ACTION' END AS delete_rule FROM pg_catalog.pg_constraint c "
    "JOIN pg_catalog.pg_class t ON c.conrelid=t.oid JOIN pg_catalog.pg_namespace ns ON t.relnamespace=ns.oid "
    "JOIN pg_catalog.pg_class rt ON c.confrelid=rt.oid CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH "
    "ORDINALITY AS k(col, refcol, pos) JOIN pg_catalog.pg_attribute a ON a.attrelid=t.oid AND a.attnum=k.col "
    "JOIN pg_catalog.pg_attribute ra ON ra.attrelid=rt.oid AND ra.attnum=k.refcol WHERE ns.nspname='public' "
    "AND t.relname=";
const char* const kPGFKSuffix =
    "AND c.contype='f' ORDER BY c.conname, k.pos";
const char* const kPGIndexPrefix =
    "SELECT ic.relname AS index_name, ix.indisunique AS is_unique, a.attname AS col_name FROM "
    "pg_catalog.pg_index ix JOIN pg_catalog.pg_class tc ON ix.indrelid=tc.oid JOIN pg_catalog.pg_class "
    "ic ON ix.indexrelid=ic.oid JOIN pg_catalog.pg_namespace ns ON tc.relnamespace=ns.oid JOIN "
    "pg_catalog.pg_attribute a ON a.attrelid=tc.oid AND a.attnum=ANY(ix.indkey) WHERE "
    "ns.nspname='public' AND tc.relname=";
// Sorts the columns by their place in indkey, as the join with ANY yields them in no set order.
// The contype test is needed because a foreign key's row also names the index it refers to;
// without it, a plain unique index that is referenced would vanish from the list.
const char* const kPGIndexSuffix =
    "AND NOT ix.indisprimary AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint c   WHERE "
    "c.conindid=ix.indexrelid AND c.contype IN ('p','u')) ORDER BY ic.relname, array_position(ix.indkey, "
    "a.attnum)";
// Names are trimmed because Firebird pads its catalog name columns with blanks. STARTING WITH
// takes its text literally, so the underscores need no escape here, and the test for a null view
// definition keeps views out.
const char* const kFBTableList =
    "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG=0 AND RDB$VIEW_BLR IS NULL "
    "AND TRIM(RDB$RELATION_NAME) NOT STARTING WITH '_DORV_' ORDER BY RDB$RELATION_NAME";
// Translates the numeric field type to a name; a type without a WHEN branch comes through as its
// number in text form. A missing null flag is NULL, which fails the comparison with 1 and so
// yields 1, nullable.
const char* const kFBColumnsPrefix =
    "SELECT TRIM(rf.RDB$FIELD_NAME) AS col_name, TRIM(CASE f.RDB$FIELD_TYPE WHEN 7 THEN 'SMALLINT' WHEN "
    "8 THEN 'INTEGER' WHEN 16 THEN 'BIGINT' WHEN 10 THEN 'FLOAT' WHEN 27 THEN 'DOUBLE PRECISION' WHEN 37 "
    "THEN 'VARCHAR' WHEN 14 THEN 'CHAR' WHEN 12 THEN 'DATE' WHEN 13 THEN 'TIME' WHEN 35 THEN 'TIMESTAMP' "
    "WHEN 261 THEN 'BLOB' WHEN 23 THEN 'BOOLEAN' ELSE CAST(f.RDB$FIELD_TYPE AS VARCHAR(20)) END) AS "
    "data_type, CASE WHEN rf.RDB$NULL_FLAG=1 THEN 0 ELSE 1 END AS is_nullable, "
    "COALESCE(rf.RDB$DEFAULT_SOURCE,'') AS dflt_value, COALESCE(f.RDB$CHARACTER_LENGTH,0) AS max_len "
    "FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON rf.RDB$FIELD_SOURCE=f.RDB$FIELD_NAME WHERE "
    "rf.RDB$RELATION_NAME=";
const char* const kFBColumnsSuffix =
    "ORDER BY rf.RDB$FIELD_POSITION";
const char* const kFBKeyPrefix =
    "SELECT TRIM(sg.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$INDEX_SEGMENTS sg ON "
    "rc.RDB$INDEX_NAME=sg.RDB$INDEX_NAME WHERE rc.RDB$RELATION_NAME=";
const char* const kFBKeySuffix =
    "AND rc.RDB$CONSTRAINT_TYPE='PRIMARY KEY' ORDER BY sg.RDB$FIELD_POSITION";
// The last join condition ties local and referenced columns by position in their indexes. Without
// it a key of two columns would give four rows instead of two.
const char* const kFBFKPrefix =
    "SELECT TRIM(rc.RDB$CONSTRAINT_NAME) AS fk_name, TRIM(sg.RDB$FIELD_NAME) AS fk_col, "
    "TRIM(rc2.RDB$RELATION_NAME) AS ref_table, TRIM(sg2.RDB$FIELD_NAME) AS ref_col, "
    "TRIM(refc.RDB$DELETE_RULE) AS del_rule FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$INDEX_SEGMENTS sg "
    "ON rc.RDB$INDEX_NAME=sg.RDB$INDEX_NAME JOIN RDB$REF_CONSTRAINTS refc ON "
    "rc.RDB$CONSTRAINT_NAME=refc.RDB$CONSTRAINT_NAME JOIN RDB$RELATION_CONSTRAINTS rc2 ON "
    "refc.RDB$CONST_NAME_UQ=rc2.RDB$CONSTRAINT_NAME JOIN RDB$INDEX_SEGMENTS sg2 ON "
    "rc2.RDB$INDEX_NAME=sg2.RDB$INDEX_NAME AND sg.RDB$FIELD_POSITION=sg2.RDB$FIELD_POSITION WHERE "
    "rc.RDB$RELATION_NAME=";
const char* const kFBFKSuffix =
    "AND rc.RDB$CONSTRAINT_TYPE='FOREIGN KEY'";
const char* const kFBIndexPrefix =
    "SELECT TRIM(idx.RDB$INDEX_NAME) AS idx_name, idx.RDB$UNIQUE_FLAG AS is_unique, "
    "TRIM(sg.RDB$FIELD_NAME) AS col_name FROM RDB$INDICES idx JOIN RDB$INDEX_SEGMENTS sg ON "
    "idx.RDB$INDEX_NAME=sg.RDB$INDEX_NAME WHERE idx.RDB$RELATION_NAME=";
const char* const kFBIndexSuffix =
    "AND idx.RDB$SYSTEM_FLAG=0 AND NOT EXISTS (SELECT 1 FROM RDB$RELATION_CONSTRAINTS rc   WHERE "
    "rc.RDB$INDEX_NAME=idx.RDB$INDEX_NAME) ORDER BY idx.RDB$INDEX_NAME, sg.RDB$FIELD_POSITION";

// prefix + literal + " " + suffix
std::string Stmt(const char* aPrefix, const std::string& aLiteral, const char* aSuffix) {
  return aPrefix + aLiteral + " " + aSuffix;
}

// Both arrays use one order, columns, key, foreign keys, indexes, and position i of one belongs to
// position i of the other.
struct TServerTexts {
  const char* TableList;
  const char* Prefix[4];
  const char* Suffix[4];
};

// The statements for two tables, in the order they must be sent.
std::vector<std::string> Sequence(const TServerTexts& aTexts, const std::vector<std::string>& aLiterals) {
  // The list query takes place 0 and each table the next four: two names give nine texts, with
  // columns at 1 and 5, keys at 2 and 6, foreign keys at 3 and 7, indexes at 4 and 8. The tests
  // address their answers by these numbers.
  std::vector<std::string> result = {aTexts.TableList};
  for (const std::string& lit : aLiterals)
    for (int i = 0; i < 4; ++i) result.push_back(Stmt(aTexts.Prefix[i], lit, aTexts.Suffix[i]));
  return result;
}

const TServerTexts kMySQL{kMySQLTableList,
                          {kMySQLColumnsPrefix, kMySQLKeyPrefix, kMySQLFKPrefix, kMySQLIndexPrefix},
                          {kMySQLColumnsSuffix, kMySQLKeySuffix, kMySQLFKSuffix, kMySQLIndexSuffix}};
const TServerTexts kPG{kPGTableList,
                       {kPGColumnsPrefix, kPGKeyPrefix, kPGFKPrefix, kPGIndexPrefix},
                       {kPGColumnsSuffix, kPGKeySuffix, kPGFKSuffix, kPGIndexSuffix}};
const TServerTexts kFB{kFBTableList,
                       {kFBColumnsPrefix, kFBKeyPrefix, kFBFKPrefix, kFBIndexPrefix},
                       {kFBColumnsSuffix, kFBKeySuffix, kFBFKSuffix, kFBIndexSuffix}};

TEST_F(DvIntrospect, MySQLCatalog) {
  // The result labels come in upper case, as MySQL 8 gives them.
  const std::vector<std::string> sent = Sequence(kMySQL, {"'Customer'", "'O''Ha\\\\ra'"});
  // The second table is called O'Ha\ra. In the catalog statements its backslash is doubled, since
  // MySQL reads a backslash in a string as an escape, while this row goes into SQLite, where it
  // stands for itself and only the apostrophe is doubled.
  Answer(sent[0], "TABLE_NAME", {"'Customer'", "'O''Ha\\ra'"});
  const char* const columns = "COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, CHARACTER_MAXIMUM_LENGTH";
  const char* const fks =
      "CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME, DELETE_RULE";
  // The length arrives once as a number, 40, and once as the text '255'; both must read as
  // integers. The default of Name contains its own quotes, and they must be kept.
  Answer(sent[1], columns,
         {"'ID','int','NO',NULL,NULL", "'Name','varchar','YES','''anon''',40", "'City','varchar','yes',NULL,'255'",
          "'Notes','longtext','YES',NULL,4294967295"});
  Answer(sent[2], "COLUMN_NAME", {"'ID'"});
  Answer(sent[3], fks, {});
  // The flag is inverted: 1 means not unique, 0 means unique, and here 0 comes as a number and as
  // text.
  Answer(sent[4], "INDEX_NAME, NON_UNIQUE, COLUMN_NAME",
         {"'ix_city_name',1,'City'", "'ix_city_name',1,'Name'", "'uq_name',0,'Name'", "'UQ_NAME','0','City'"});
  Answer(sent[5], columns, {"'ID','int','NO',NULL,NULL", "'CustomerID','int','YES',NULL,NULL"});
  Answer(sent[6], "COLUMN_NAME", {"'ID'"});
  Answer(sent[7], fks, {"'fk_ohara_customer','CustomerID','Customer','ID','CASCADE'"});
  Answer(sent[8], "INDEX_NAME, NON_UNIQUE, COLUMN_NAME", {});

  TSchemaPtr schema = Introspect(dMySQL);
  EXPECT_EQ(Conn->Sent, sent);
  ExpectTables(
      *schema,
      {Table("Customer",
             // "YES" exactly means nullable; a length beyond 32 bits is clamped.
             {Col("ID", "int", false), Col("Name", "varchar", true, "'anon'", 40), Col("City", "varchar", false, "", 255),
              Col("Notes", "longtext", true, "", INT32_MAX)},
             {"ID"},
             // Index rows are grouped by a change of name, case included.
             {Idx("ix_city_name", false, {"City", "Name"}), Idx("uq_name", true, {"Name"}),
              Idx("UQ_NAME", true, {"City"})},
             {}),
       Table("O'Ha\\ra", {Col("ID", "int", false), Col("CustomerID", "int", true)}, {"ID"}, {},
             {FK("fk_ohara_customer", "CustomerID", "Customer", "ID", "CASCADE")})});
}

TEST_F(DvIntrospect, PostgreSQLCatalog) {
  const std::vector<std::string> sent = Sequence(kPG, {"'customer'", "'O''Ha\\ra'"});
  Answer(sent[0], "table_name", {"'customer'", "'O''Ha\\ra'"});
  const char* const columns = "column_name, data_type, is_nullable, column_default, character_maximum_length";
  const char* const fks = "constraint_name, column_name, ref_table, ref_column, delete_rule";
  Answer(sent[1], columns,
         {"'id','integer','NO','nextval(''customer_id_seq''::regclass)',NULL",
          "'name','character varying','YES',NULL,40", "'code','character','Yes',NULL,3"});
  Answer(sent[2], "column_name", {"'id'"});
  Answer(sent[3], fks, {});
  // Uniqueness comes as 'f', 't' or the number 1, and the reader must take both the letter t and 1
  // as true.
  Answer(sent[4], "index_name, is_unique, col_name",
         {"'ix_customer_city_name','f','city'", "'ix_customer_city_name','f','name'", "'ix_customer_code','t','code'",
          "'ix_customer_lower',1,'name'"});
  Answer(sent[5], columns, {"'id','integer','NO',NULL,NULL", "'customer_id','integer','YES',NULL,NULL"});
  Answer(sent[6], "column_name", {"'id'"});
  Answer(sent[7], fks, {"'fk_ohara_customer','customer_id','customer','id','NO ACTION'"});
  Answer(sent[8], "index_name, is_unique, col_name", {});

  TSchemaPtr schema = Introspect(dPostGres);
  EXPECT_EQ(Conn->Sent, sent);
  ExpectTables(*schema,
               {Table("customer",
                      {Col("id", "integer", false, "nextval('customer_id_seq'::regclass)"),
                       Col("name", "character varying", true, "", 40), Col("code", "character", false, "", 3)},
                      {"id"},
                      {Idx("ix_customer_city_name", false, {"city", "name"}), Idx("ix_customer_code", true, {"code"}),
                       Idx("ix_customer_lower", true, {"name"})},
                      {}),
                Table("O'Ha\\ra", {Col("id", "integer", false), Col("customer_id", "integer", true)}, {"id"}, {},
                      {FK("fk_ohara_customer", "customer_id", "customer", "id", "NO ACTION")})});
}

TEST_F(DvIntrospect, Firebird3Catalog) {
  // Firebird upper-cases the result labels.
  const std::vector<std::string> sent = Sequence(kFB, {"'CUSTOMER'", "'O''HA\\RA'"});
  // The list and key queries give their single column no alias, and this made-up label does not
  // occur in the texts, so the reader must cope without knowing the name.
  Answer(sent[0], "TRIM_RESULT", {"'CUSTOMER'", "'O''HA\\RA'"});
  const char* const columns = "COL_NAME, DATA_TYPE, IS_NULLABLE, DFLT_VALUE, MAX_LEN";
  const char* const fks = "FK_NAME, FK_COL, REF_TABLE, REF_COL, DEL_RULE";
  // Nullable means exactly 1 here, so the 2 of FLAGS reads as not nullable. NULL for default and
  // length reads like the empty text and 0. The type text 261 is passed through as it comes, since
  // the translation is done in the query.
  Answer(sent[1], columns,
         {"'ID','INTEGER',0,'',0", "'NAME','VARCHAR',1,'DEFAULT ''anon''',40", "'CODE','CHAR',1,NULL,NULL",
          "'FLAGS','261',2,'',0"});
  Answer(sent[2], "TRIM_RESULT", {"'ID'"});
  Answer(sent[3], fks, {});
  // A NULL unique flag counts as not unique. NAME comes before CODE, which is not alphabetical, so
  // the test notices a reader that sorts the columns.
  Answer(sent[4], "IDX_NAME, IS_UNIQUE, COL_NAME",
         {"'IX_CUSTOMER_NAME',NULL,'NAME'", "'IX_CUSTOMER_NAME',NULL,'CODE'", "'UX_CUSTOMER_CODE',1,'CODE'"});
  Answer(sent[5], columns, {"'ID','INTEGER',0,'',0", "'CUSTOMER_ID','INTEGER',1,'',0"});
  Answer(sent[6], "TRIM_RESULT", {"'ID'"});
  Answer(sent[7], fks, {"'FK_OHARA_CUSTOMER','CUSTOMER_ID','CUSTOMER','ID','CASCADE'"});
  Answer(sent[8], "IDX_NAME, IS_UNIQUE, COL_NAME", {});

  TSchemaPtr schema = Introspect(dFirebird3);
  EXPECT_EQ(Conn->Sent, sent);
  ExpectTables(*schema,
               {Table("CUSTOMER",
                      {Col("ID", "INTEGER", false), Col("NAME", "VARCHAR", true, "DEFAULT 'anon'", 40),
                       Col("CODE", "CHAR", true), Col("FLAGS", "261", false)},
                      {"ID"},
                      {Idx("IX_CUSTOMER_NAME", false, {"NAME", "CODE"}), Idx("UX_CUSTOMER_CODE", true, {"CODE"})}, {}),
                Table("O'HA\\RA", {Col("ID", "INTEGER", false), Col("CUSTOMER_ID", "INTEGER", true)}, {"ID"}, {},
                      {FK("FK_OHARA_CUSTOMER", "CUSTOMER_ID", "CUSTOMER", "ID", "CASCADE")})});
}

// A failing catalog statement ends the introspection with the platform's own error; nothing more
// is sent (and nothing leaks).
TEST_F(DvIntrospect, FailingCatalogStatementPassesUnchanged) {
  const std::vector<std::string> sent = Sequence(kMySQL, {"'Customer'"});
  Answer(sent[0], "TABLE_NAME", {"'Customer'"});
  Answer(sent[1], "COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, CHARACTER_MAXIMUM_LENGTH",
         {"'ID','int','NO',NULL,NULL"});
  // One table gives five texts; the third, the key query, is pointed at a table that does not
  // exist, so the list and the columns succeed before the failure.
  Conn->Script[sent[2]] = "SELECT column_name FROM missing_catalog";

  // Running the replacement by itself first yields the platform's message, so the test does not
  // fix SQLite's wording; the assertion below makes sure there was one to compare with.
  std::string platformMessage;
  try {
    Exec("SELECT column_name FROM missing_catalog");
  } catch (const EDatabaseError& e) {
    platformMessage = e.Message();
  }
  ASSERT_FALSE(platformMessage.empty());

  try {
    TSchemaPtr schema = Introspect(dMySQL);
    ADD_FAILURE() << "no exception";
  } catch (const EDorv& e) {
    ADD_FAILURE() << "wrapped: " << e.Message();
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), platformMessage);
  }
  // The exception skipped the reset in Introspect, so it is made up for here.
  Conn->Strict = false;
  // Three texts went out: table list, columns and the key query that failed. The foreign key and
  // index texts at 3 and 4 must be missing.
  EXPECT_EQ(Conn->Sent, std::vector<std::string>(sent.begin(), sent.begin() + 3));
}

}  // namespace
