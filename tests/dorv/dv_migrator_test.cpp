// The schema migrator on real SQLite files: creating a schema at version 1, migrating created
// and older databases (introspect, compare, filter, generate, run, record), custom steps for
// their exact pair of versions in committed transactions of their own, dry runs, scripts, the
// log lines, and failures that leave the recorded version as it was.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Migration.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "DvSchemaTestModel.h"
#include "SQLDB.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// Version 1 and version 2 of one table "Product".
class TMigProductV1 : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  bool Active = false;
  DV_PUBLISH(TMigProductV1, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(Active));
};

class TMigProductV2 : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  bool Active = false;
  std::string Sku;
  DV_PUBLISH(TMigProductV2, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(Active), DV_PROP(Sku));
};

class TMigCustomer : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TMigCustomer, TPersistent, DV_PROP(ID), DV_PROP(Name));
};

class TMigInvoice : public TPersistent {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  std::string Note;
  DV_PUBLISH(TMigInvoice, TPersistent, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(Note));
};

// A class-valued column typed like the key of the class it holds.
class TMigPet : public TPersistent {
public:
  int32_t ID = 0;
  TMigCustomer* Owner = nullptr;
  DV_PUBLISH(TMigPet, TPersistent, DV_PROP(ID), DV_PROP(Owner));
};

// A SQLite connection whose class name names no dialect: it is taken for the vanilla one.
class TPlainConnection : public TSQLite3Connection {
public:
  using TSQLite3Connection::TSQLite3Connection;
  ~TPlainConnection() override { CloseForDestruction(); }
  DV_CLASS(TPlainConnection, TSQLite3Connection);
};

// The registries a migrator works with; none of them is a global service.
struct TModel {
  TDvRegistry Reg;
  TDvRelationRegistry Rel;
  TDvManyToManyRegistry M2M;
  TModel() {
    Rel.SetRegistry(&Reg);
    M2M.SetRegistry(&Reg);
  }
  TPersisterDef* Map(TClass aClass, const std::string& aTable = "") {
    TPersisterDef* def = Reg.RegisterPersister(aClass, TRTTIPersister::StaticClass());
    if (!aTable.empty()) def->SetTableName(aTable);
    return def;
  }
  void Lend(TDvSchemaMigrator& aMigrator) {
    aMigrator.SetRegistry(&Reg);
    aMigrator.SetRelationRegistry(&Rel);
    aMigrator.SetM2MRegistry(&M2M);
  }
};

using TRows = std::vector<std::string>;

const char* const kTrackingCreate =
    "CREATE TABLE _dorv_migrations (ID INTEGER PRIMARY KEY, Version INTEGER NOT NULL, AppliedAt TEXT NOT NULL, "
    "Description TEXT)";

// The older database of an application: Product with a column and an index no longer mapped,
// and a table no longer mapped.
const char* const kOlderSchema[] = {
    "CREATE TABLE Product (ID INT, Name VARCHAR(255), Active BOOLEAN, Legacy VARCHAR(255), "
    "CONSTRAINT Product_PK PRIMARY KEY(ID))",
    "CREATE INDEX IX_Product_Legacy ON Product (Legacy)",
    "CREATE TABLE OldAudit (Note TEXT)",
    "INSERT INTO Product (ID, Name, Active, Legacy) VALUES (1, 'Lamp', 1, 'L-1')"};

const char* const kAddSku = "ALTER TABLE Product ADD COLUMN Sku VARCHAR(255)";
const char* const kDropLegacyIndex = "DROP INDEX IX_Product_Legacy";
const char* const kDropLegacy = "ALTER TABLE Product DROP COLUMN Legacy";
const char* const kDropOldAudit = "DROP TABLE OldAudit";

class DvMigrator : public testing::Test {
protected:
  void SetUp() override {
    TDvLogger::ClearInstance();
    DvLogger()->SetLogKinds({lkWarning, lkError, lkInfo, lkSQL});
    // The migrator logs without sender; registries log registrations with themselves as sender.
    DvLogger()->SetOnLog([this](TObject* aSender, TLogKind aKind, const std::string& aLine) {
      if (aKind == lkError) ErrorLines.push_back(aLine);
      if (aSender) return;
      if (aKind == lkSQL) SQLLines.push_back(aLine);
      if (aKind == lkInfo) InfoLines.push_back(aLine);
    });
    Conn = Open("app.db");
    Conn->SetOnLog([this](TSQLConnection*, TDBEventType aType, const std::string& aMsg) {
      if (aType == detExecute) Executed.push_back(aMsg);
    });
    Current = new TSQLTransaction(nullptr);
    Current->SetDataBase(Conn);
    Conn->SetTransaction(Current);
  }

  void TearDown() override {
    Current->Free();
    Conn->Free();
    TDvLogger::ClearInstance();
  }

  TSQLite3Connection* Open(const std::string& aFile) {
    auto* conn = new TSQLite3Connection();
    conn->SetDatabaseName(Dir.File(aFile));
    return conn;
  }

  // Rows of a query on a second connection (only committed work shows), columns joined by "|".
  TRows Committed(const std::string& aSQL) {
    TSQLite3Connection* other = Open("app.db");
    TRows rows;
    {
      TSQLTransaction trans;
      trans.SetDataBase(other);
      TSQLQuery q;
      q.SetDataBase(other);
      q.SetTransaction(&trans);
      q.SetSQL(aSQL);
      q.Open();
      for (; !q.Eof(); q.Next()) {
        std::string row;
        for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Fields()->Items(i)->AsString();
        rows.push_back(row);
      }
      q.Close();
      trans.Commit();
    }
    other->Free();
    return rows;
  }

  TRows Objects() { return Committed("SELECT type || ' ' || name FROM sqlite_master ORDER BY type, name"); }
  TRows Columns(const std::string& aTable) {
    return Committed("SELECT name || ' ' || type FROM pragma_table_info('" + aTable + "') ORDER BY cid");
  }
  TRows History(const std::string& aTable = CMigrationTable) {
    return Committed("SELECT Version || '|' || Description FROM " + aTable + " ORDER BY ID");
  }

  // Runs statements in a transaction of their own on the test's connection.
  void Exec(const std::vector<std::string>& aStatements) {
    TSQLTransaction trans;
    trans.SetDataBase(Conn);
    for (const std::string& s : aStatements) Conn->ExecuteDirect(s, &trans);
    trans.Commit();
  }
  void BuildOlderDatabase() {
    Exec(std::vector<std::string>(std::begin(kOlderSchema), std::end(kOlderSchema)));
    Executed.clear();
  }
  // Writes version rows the way a migration does.
  void RecordVersions(const std::vector<int32_t>& aVersions) {
    TDvMigrationTracker tracker(Conn, "");
    tracker.EnsureMigrationTable();
    for (int32_t v : aVersions)
      DvRunInCommittedTransaction(Conn,
                                  [&] { tracker.RecordMigration(v, "Migration to version " + std::to_string(v)); });
    Executed.clear();
  }

  // The statements sent that change something (catalog and tracking-table reads left out).
  TRows Changes() const {
    TRows result;
    for (const std::string& s : Executed)
      if (s.rfind("SELECT", 0) != 0 && s.rfind("PRAGMA", 0) != 0) result.push_back(s);
    return result;
  }

  // The connection's transactions as they were before the operation.
  void ExpectTransactionsRestored() {
    EXPECT_EQ(Conn->Transaction(), Current);
    EXPECT_EQ(Conn->ActiveTransaction(), nullptr);
  }

  static std::string Info(const std::string& aMsg) { return "[Info] ((nil)) " + aMsg; }
  static std::string SQLLine(const std::string& aMsg) { return "[SQL] ((nil)) " + aMsg; }

  TTempDir Dir;
  TSQLite3Connection* Conn = nullptr;
  TSQLTransaction* Current = nullptr;
  TRows Executed, InfoLines, SQLLines, ErrorLines;
};

template <class E>
std::string MessageOf(const std::function<void()>& aCall, std::string* aClassName = nullptr) {
  try {
    aCall();
  } catch (const E& e) {
    if (aClassName) *aClassName = e.ClassName();
    return e.Message();
  }
  ADD_FAILURE() << "no exception";
  return "";
}

// ---------------------------------------------------------------------------------------------
// Creating and migrating

// CreateSchema records version 1; a later model adds a column in version 2; each statement and
// version row commits, and the connection's own transaction is back in place after each call.
TEST_F(DvMigrator, CreatesAtVersionOneThenMigratesAddedColumn) {
  TModel v1;
  v1.Map(TMigProductV1::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  v1.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  ExpectTransactionsRestored();
  EXPECT_EQ(Objects(), TRows({"index sqlite_autoindex_Product_1", "table Product", "table _dorv_migrations"}));
  // Column types are those of the connection's dialect.
  EXPECT_EQ(Columns("Product"), TRows({"ID INT", "Name VARCHAR(255)", "Active BOOLEAN"}));
  EXPECT_EQ(History(), TRows({"1|Initial schema creation"}));
  EXPECT_TRUE(InfoLines.empty());

  TModel v2;
  v2.Map(TMigProductV2::StaticClass(), "Product");
  v2.Lend(migrator);
  Executed.clear();
  const TDvMigrationResult r = migrator.MigrateSchema(Conn, 2, {});
  EXPECT_EQ(r.SQL, TRows({kAddSku}));
  EXPECT_EQ(r.DiffsFound, 1);
  EXPECT_EQ(r.StatementsExecuted, 1);
  EXPECT_EQ(r.CustomStepsExecuted, 0);
  EXPECT_EQ(r.VersionBefore, 1);
  EXPECT_EQ(r.VersionAfter, 2);
  ExpectTransactionsRestored();
  EXPECT_EQ(Columns("Product"), TRows({"ID INT", "Name VARCHAR(255)", "Active BOOLEAN", "Sku VARCHAR(255)"}));
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
  EXPECT_EQ(Changes(), TRows({kAddSku, "INSERT INTO _dorv_migrations (Version, AppliedAt, Description) VALUES "
                                       "(:Version, :AppliedAt, :Description)"}));
  EXPECT_EQ(InfoLines, TRows({Info("MigrateSchema: current version 1, target version 2"),
                              Info("MigrateSchema: 1 diffs found, 1 after filtering"),
                              Info("MigrateSchema: 1 statements executed")}));
  EXPECT_TRUE(SQLLines.empty());  // no preview asked for
  EXPECT_TRUE(ErrorLines.empty());

  // Nothing left to change: the next version only gets its row.
  const TDvMigrationResult again = migrator.MigrateSchema(Conn, 3, {});
  EXPECT_EQ(again.DiffsFound, 0);
  EXPECT_TRUE(again.SQL.empty());
  EXPECT_EQ(again.StatementsExecuted, 0);
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2", "3|Migration to version 3"}));
}

// A schema the migrator creates is the schema its comparison expects, class-valued columns
// included (typed through the migrator's registry, not the global one), whatever the field kinds.
TEST_F(DvMigrator, CreatedSchemaComparesWithoutDifferences) {
  TModel model;
  model.Map(TMigProductV1::StaticClass(), "Product");
  model.Map(TMigCustomer::StaticClass());
  model.Map(TMigPet::StaticClass())->FieldMap()->FindByPropertyName("Owner")->SetReferencedPropertyName("ID");
  model.M2M.RegisterManyToMany(TMigCustomer::StaticClass(), TMigProductV1::StaticClass(), "CustomerProduct",
                               "CustomerID", "ProductID", true, "", "");
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {scoIndexes, scoJunctionTables});
  EXPECT_EQ(Columns("MigPet"), TRows({"ID INT", "Owner INT"}));
  EXPECT_EQ(Objects(), TRows({"index sqlite_autoindex_CustomerProduct_1", "index sqlite_autoindex_MigCustomer_1",
                              "index sqlite_autoindex_MigPet_1", "index sqlite_autoindex_Product_1",
                              "table CustomerProduct", "table MigCustomer", "table MigPet", "table Product",
                              "table _dorv_migrations"}));

  const TDvMigrationResult r = migrator.MigrateSchema(Conn, 2, {moAllowDropColumn, moAllowDropTable});
  EXPECT_EQ(r.DiffsFound, 0);
  EXPECT_TRUE(r.SQL.empty());
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
}

// An older database without tracking table: its surplus column and table are dropped only when
// the options allow it, yet always counted; a surplus index is always dropped, and before the
// columns of its table, so that SQLite can drop an indexed column.
TEST_F(DvMigrator, MigratesAnOlderDatabaseWithTheDropFilters) {
  struct TCase {
    TMigrateOptions Options;
    TRows SQL;
    TRows Objects;
    TRows ProductColumns;
  };
  const TRows withLegacy = {"ID INT", "Name VARCHAR(255)", "Active BOOLEAN", "Legacy VARCHAR(255)",
                            "Sku VARCHAR(255)"};
  const TRows withoutLegacy = {"ID INT", "Name VARCHAR(255)", "Active BOOLEAN", "Sku VARCHAR(255)"};
  const TRows allTables = {"index sqlite_autoindex_Product_1", "table OldAudit", "table Product",
                           "table _dorv_migrations"};
  const TRows noAudit = {"index sqlite_autoindex_Product_1", "table Product", "table _dorv_migrations"};
  const TCase cases[] = {
      {{}, {kAddSku, kDropLegacyIndex}, allTables, withLegacy},
      {{moAllowDropColumn}, {kAddSku, kDropLegacyIndex, kDropLegacy}, allTables, withoutLegacy},
      {{moAllowDropTable}, {kDropOldAudit, kAddSku, kDropLegacyIndex}, noAudit, withLegacy},
      {{moAllowDropColumn, moAllowDropTable}, {kDropOldAudit, kAddSku, kDropLegacyIndex, kDropLegacy}, noAudit,
       withoutLegacy},
  };
  TModel model;
  model.Map(TMigProductV2::StaticClass(), "Product");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Exec({"DROP TABLE IF EXISTS Product", "DROP TABLE IF EXISTS OldAudit", "DROP TABLE IF EXISTS _dorv_migrations"});
    BuildOlderDatabase();
    InfoLines.clear();

    TDvSchemaMigrator migrator;
    model.Lend(migrator);
    const TDvMigrationResult r = migrator.MigrateSchema(Conn, 4, c.Options);
    EXPECT_EQ(r.SQL, c.SQL);
    EXPECT_EQ(r.DiffsFound, 4);
    EXPECT_EQ(r.StatementsExecuted, static_cast<int32_t>(c.SQL.size()));
    EXPECT_EQ(r.VersionBefore, 0);
    EXPECT_EQ(r.VersionAfter, 4);
    ExpectTransactionsRestored();
    EXPECT_EQ(Objects(), c.Objects);
    EXPECT_EQ(Columns("Product"), c.ProductColumns);
    EXPECT_EQ(Committed("SELECT ID, Name FROM Product"), TRows({"1|Lamp"}));  // data kept
    EXPECT_EQ(History(), TRows({"4|Migration to version 4"}));
    ASSERT_EQ(InfoLines.size(), 3u);
    EXPECT_EQ(InfoLines[1], Info("MigrateSchema: 4 diffs found, " + std::to_string(c.SQL.size()) + " after filtering"));
  }
}

// The order of the kept items: each table's index drops move in front of its first column drop;
// everything else keeps its place.
TEST(DvMigrationFilter, KeepsOrderButDropsIndexesBeforeColumns) {
  const TDvSchemaDiffItem dropT{sdkDropTable, "Old", "", ""};
  const TDvSchemaDiffItem addA{sdkAddColumn, "A", "X", ""};
  const TDvSchemaDiffItem dropA1{sdkDropColumn, "A", "Y", ""};
  const TDvSchemaDiffItem dropA2{sdkDropColumn, "A", "Z", ""};
  const TDvSchemaDiffItem addIxA{sdkAddIndex, "A", "", "IX_A_X"};
  const TDvSchemaDiffItem dropIxA{sdkDropIndex, "a", "", "IX_A_Y"};  // table names ignore case
  const TDvSchemaDiffItem dropIxA2{sdkDropIndex, "A", "", "IX_A_Z"};
  const TDvSchemaDiffItem dropB{sdkDropColumn, "B", "Q", ""};
  const TDvSchemaDiffItem dropIxB{sdkDropIndex, "B", "", "IX_B"};
  const TDvSchemaDiffItem dropIxC{sdkDropIndex, "C", "", "IX_C"};
  const TDvSchemaDiffItem dropFkA{sdkDropForeignKey, "A", "Y", "fk_a"};
  const TDvSchemaDiffArray diffs = {dropT,   addA,  dropA1,  dropA2,  addIxA,  dropIxA,
                                    dropIxA2, dropB, dropIxB, dropIxC, dropFkA};
  struct TCase {
    TMigrateOptions Options;
    TDvSchemaDiffArray Expected;
  };
  const TCase cases[] = {
      {{}, {addA, addIxA, dropIxA, dropIxA2, dropIxB, dropIxC, dropFkA}},
      {{moAllowDropTable}, {dropT, addA, addIxA, dropIxA, dropIxA2, dropIxB, dropIxC, dropFkA}},
      {{moAllowDropColumn},
       {addA, dropIxA, dropIxA2, dropA1, dropA2, addIxA, dropIxB, dropB, dropIxC, dropFkA}},
      {{moAllowDropColumn, moAllowDropTable, moPreview, moDryRun},
       {dropT, addA, dropIxA, dropIxA2, dropA1, dropA2, addIxA, dropIxB, dropB, dropIxC, dropFkA}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const TDvSchemaDiffArray kept = DvFilterMigrationDiffs(diffs, cases[i].Options);
    ASSERT_EQ(kept.size(), cases[i].Expected.size());
    for (size_t j = 0; j < kept.size(); ++j) EXPECT_EQ(kept[j], cases[i].Expected[j]) << "item " << j;
  }
}

// Without a current transaction on the connection the catalog is read in one of the
// migrator's own; the connection is left without one.
TEST_F(DvMigrator, WorksOnAConnectionWithoutTransaction) {
  Conn->SetTransaction(nullptr);
  TModel v1;
  v1.Map(TMigProductV1::StaticClass(), "Product");
  TModel v2;
  v2.Map(TMigProductV2::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  v1.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  v2.Lend(migrator);
  EXPECT_EQ(migrator.GenerateMigrationSQL(Conn, 2, {}, {}), TRows({kAddSku}));
  EXPECT_EQ(migrator.MigrateSchema(Conn, 2, {}).SQL, TRows({kAddSku}));
  EXPECT_EQ(Conn->Transaction(), nullptr);
  EXPECT_EQ(Conn->ActiveTransaction(), nullptr);
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
}

// Nothing happens at or above the target: there is no downgrade.
TEST_F(DvMigrator, AtOrAboveTheTargetNothingHappens) {
  BuildOlderDatabase();  // differs from the model
  RecordVersions({3});
  TModel model;
  model.Map(TMigProductV2::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  bool stepRan = false;
  migrator.RegisterMigration(3, 2, [&](TSQLConnection*, int32_t) { stepRan = true; }, "down");
  migrator.RegisterMigration(3, 3, [&](TSQLConnection*, int32_t) { stepRan = true; }, "same");
  for (int32_t target : {3, 2}) {
    SCOPED_TRACE(target);
    InfoLines.clear();
    const TDvMigrationResult r = migrator.MigrateSchema(Conn, target, {moAllowDropColumn, moAllowDropTable});
    EXPECT_EQ(r.VersionBefore, 3);
    EXPECT_EQ(r.VersionAfter, target);
    EXPECT_EQ(r.DiffsFound, 0);
    EXPECT_EQ(r.StatementsExecuted, 0);
    EXPECT_EQ(r.CustomStepsExecuted, 0);
    EXPECT_TRUE(r.SQL.empty());
    EXPECT_EQ(InfoLines,
              TRows({Info("MigrateSchema: current version 3, target version " + std::to_string(target)),
                     Info("MigrateSchema: already at version 3, no migration needed")}));
    EXPECT_TRUE(migrator.GenerateMigrationSQL(Conn, target, {}, {gsoIncludeVersionTracking}).empty());
  }
  EXPECT_FALSE(stepRan);
  EXPECT_TRUE(Changes().empty());
  EXPECT_EQ(Columns("Product"), TRows({"ID INT", "Name VARCHAR(255)", "Active BOOLEAN", "Legacy VARCHAR(255)"}));
  EXPECT_EQ(History(), TRows({"3|Migration to version 3"}));
  ExpectTransactionsRestored();
}

// A second CreateSchema adds another version-1 row; the current version stays the largest.
TEST_F(DvMigrator, CreateSchemaAgainAddsAnotherFirstVersionRow) {
  TModel model;
  model.Map(TMigProductV1::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  migrator.MigrateSchema(Conn, 3, {});
  migrator.CreateSchema(Conn, {coIfNotExists}, {});
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "3|Migration to version 3", "1|Initial schema creation"}));
  EXPECT_EQ(migrator.MigrateSchema(Conn, 3, {}).VersionBefore, 3);
}

// ---------------------------------------------------------------------------------------------
// Dry runs and previews

TEST_F(DvMigrator, DryRunChangesNothingAndReturnsTheStatements) {
  BuildOlderDatabase();
  const TRows before = Objects();
  TModel model;
  model.Map(TMigProductV2::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  bool stepRan = false;
  migrator.RegisterMigration(0, 2, [&](TSQLConnection*, int32_t) { stepRan = true; }, "never");

  const TDvMigrationResult r = migrator.MigrateSchema(Conn, 2, {moDryRun, moAllowDropColumn});
  EXPECT_EQ(r.SQL, TRows({kAddSku, kDropLegacyIndex, kDropLegacy}));
  EXPECT_EQ(r.DiffsFound, 4);
  EXPECT_EQ(r.StatementsExecuted, 0);
  EXPECT_EQ(r.CustomStepsExecuted, 0);
  EXPECT_EQ(r.VersionBefore, 0);
  EXPECT_EQ(r.VersionAfter, 2);
  EXPECT_FALSE(stepRan);
  ExpectTransactionsRestored();

  // Only the tracking table was created, and it stays empty.
  TRows after = before;
  after.push_back("table _dorv_migrations");
  EXPECT_EQ(Objects(), after);
  EXPECT_EQ(Changes(), TRows({kTrackingCreate}));
  EXPECT_TRUE(History().empty());
  EXPECT_EQ(Columns("Product"), TRows({"ID INT", "Name VARCHAR(255)", "Active BOOLEAN", "Legacy VARCHAR(255)"}));

  EXPECT_EQ(InfoLines,
            TRows({Info("MigrateSchema: current version 0, target version 2"),
                   Info("MigrateSchema: 4 diffs found, 3 after filtering"),
                   Info("MigrateSchema: dry-run complete, 3 statements generated, 1 custom steps registered")}));
  EXPECT_EQ(SQLLines, TRows({SQLLine(kAddSku), SQLLine(kDropLegacyIndex), SQLLine(kDropLegacy)}));
}

// A preview writes each statement at the SQL kind before it runs, when that kind is active.
TEST_F(DvMigrator, PreviewLogsTheStatementsBeforeTheyRun) {
  TModel v1;
  v1.Map(TMigProductV1::StaticClass(), "Product");
  TModel v2;
  v2.Map(TMigProductV2::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  v1.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  v2.Lend(migrator);

  TRows order;
  DvLogger()->SetOnLog([&](TObject* aSender, TLogKind, const std::string& aLine) {
    if (!aSender) order.push_back(aLine);
  });
  Conn->SetOnLog([&](TSQLConnection*, TDBEventType aType, const std::string& aMsg) {
    if (aType == detExecute && aMsg.rfind("ALTER", 0) == 0) order.push_back("ran " + aMsg);
  });
  migrator.MigrateSchema(Conn, 2, {moPreview});
  EXPECT_EQ(order, TRows({Info("MigrateSchema: current version 1, target version 2"),
                          Info("MigrateSchema: 1 diffs found, 1 after filtering"), SQLLine(kAddSku),
                          std::string("ran ") + kAddSku, Info("MigrateSchema: 1 statements executed")}));

  // Without the SQL kind nothing is written at it.
  DvLogger()->SetLogKinds({lkInfo});
  v1.Lend(migrator);
  Exec({"ALTER TABLE Product DROP COLUMN Sku"});
  order.clear();
  migrator.MigrateSchema(Conn, 3, {moPreview, moAllowDropColumn});
  EXPECT_EQ(order, TRows({Info("MigrateSchema: current version 2, target version 3"),
                          Info("MigrateSchema: 0 diffs found, 0 after filtering"),
                          Info("MigrateSchema: 0 statements executed")}));
}

// ---------------------------------------------------------------------------------------------
// Custom steps

// A step runs only in a migration from exactly its from-version to exactly its to-version, in
// registration order, each in a committed transaction of its own made the connection's current
// one, and is called with the target version.
TEST_F(DvMigrator, StepsRunForTheirExactPairOfVersions) {
  TModel model;
  model.Map(TMigProductV1::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  TRows calls;
  const auto step = [&](const std::string& aName) {
    return [&, aName](TSQLConnection* aConn, int32_t aVersion) {
      EXPECT_EQ(aConn, Conn);
      TSQLTransaction* t = aConn->Transaction();
      EXPECT_TRUE(t && t != Current && t->Active());
      aConn->ExecuteDirect("INSERT INTO Product (ID, Name) VALUES (" + std::to_string(calls.size() + 1) + ", '" +
                           aName + "')");
      calls.push_back(aName + "@" + std::to_string(aVersion));
    };
  };
  migrator.RegisterMigration(1, 2, step("one-two"), "One to two");
  migrator.RegisterMigration(1, 3, step("one-three"), "Backfill");
  migrator.RegisterMigration(2, 3, step("two-three-a"), "");
  migrator.RegisterMigration(2, 3, step("two-three-b"), "Second");
  ASSERT_EQ(migrator.Steps().size(), 4u);
  EXPECT_EQ(migrator.FindMatchingSteps(2, 3).size(), 2u);
  EXPECT_TRUE(migrator.FindMatchingSteps(1, 4).empty());

  struct TCase {
    int32_t From, To;
    TRows Calls;
    TRows StepLines;
  };
  const TCase cases[] = {
      {1, 3, {"one-three@3"},
       {"MigrateSchema: executing 1 custom migration steps", "MigrateSchema: custom step 1/1: Backfill"}},
      {2, 3, {"two-three-a@3", "two-three-b@3"},
       {"MigrateSchema: executing 2 custom migration steps", "MigrateSchema: custom step 1/2: (no description)",
        "MigrateSchema: custom step 2/2: Second"}},
      {1, 2, {"one-two@2"},
       {"MigrateSchema: executing 1 custom migration steps", "MigrateSchema: custom step 1/1: One to two"}},
      {3, 4, {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.From) + " to " + std::to_string(c.To));
    Exec({"DROP TABLE IF EXISTS Product", "DROP TABLE IF EXISTS _dorv_migrations"});
    migrator.CreateSchema(Conn, {}, {});
    if (c.From > 1) RecordVersions({c.From});
    calls.clear();
    InfoLines.clear();
    // Work pending on the connection's transaction is committed, not lost.
    Current->StartTransaction();
    Conn->ExecuteDirect("INSERT INTO Product (ID, Name) VALUES (100, 'pending')");

    const TDvMigrationResult r = migrator.MigrateSchema(Conn, c.To, {});
    EXPECT_EQ(calls, c.Calls);
    EXPECT_EQ(r.CustomStepsExecuted, static_cast<int32_t>(c.Calls.size()));
    EXPECT_EQ(r.StatementsExecuted, 0);
    ExpectTransactionsRestored();
    TRows rows;
    for (size_t i = 0; i < c.Calls.size(); ++i)
      rows.push_back(std::to_string(i + 1) + "|" + c.Calls[i].substr(0, c.Calls[i].find('@')));
    rows.push_back("100|pending");
    EXPECT_EQ(Committed("SELECT ID, Name FROM Product ORDER BY ID"), rows);
    EXPECT_EQ(History().back(), std::to_string(c.To) + "|Migration to version " + std::to_string(c.To));

    TRows expectedLines = {Info("MigrateSchema: current version " + std::to_string(c.From) + ", target version " +
                                std::to_string(c.To)),
                           Info("MigrateSchema: 0 diffs found, 0 after filtering"),
                           Info("MigrateSchema: 0 statements executed")};
    for (const std::string& line : c.StepLines) expectedLines.push_back(Info(line));
    EXPECT_EQ(InfoLines, expectedLines);
  }
}

TEST_F(DvMigrator, RegisterMigrationRefusesAnEmptyStep) {
  TDvSchemaMigrator migrator;  // no registries needed
  std::string cls;
  EXPECT_EQ(MessageOf<EDorv>([&] { migrator.RegisterMigration(1, 2, nullptr, "x"); }, &cls),
            "RegisterMigration: Migration step callback is nil");
  EXPECT_EQ(cls, "EDorv");
  EXPECT_TRUE(migrator.Steps().empty());
  EXPECT_TRUE(ErrorLines.empty());  // not logged
  // Any pair is accepted, in any order and more than once.
  migrator.RegisterMigration(5, 1, [](TSQLConnection*, int32_t) {}, "");
  migrator.RegisterMigration(5, 1, [](TSQLConnection*, int32_t) {}, "again");
  EXPECT_EQ(migrator.FindMatchingSteps(5, 1).size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Failures

// A failing step: the DDL before it stays committed, the step's own work and the later steps'
// are not there, the error passes unchanged and no version is recorded.
TEST_F(DvMigrator, FailingStepLeavesTheVersionAsItWas) {
  TModel v1;
  v1.Map(TMigProductV1::StaticClass(), "Product");
  TModel v2;
  v2.Map(TMigProductV2::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  v1.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  v2.Lend(migrator);
  bool lastRan = false;
  migrator.RegisterMigration(1, 2, [](TSQLConnection* c, int32_t) {
    c->ExecuteDirect("INSERT INTO Product (ID, Name) VALUES (1, 'kept')");
  }, "first");
  migrator.RegisterMigration(1, 2, [](TSQLConnection* c, int32_t) {
    c->ExecuteDirect("INSERT INTO Product (ID, Name) VALUES (2, 'undone')");
    throw EDatabaseError("backfill failed");
  }, "second");
  migrator.RegisterMigration(1, 2, [&](TSQLConnection*, int32_t) { lastRan = true; }, "third");

  std::string cls;
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { migrator.MigrateSchema(Conn, 2, {}); }, &cls), "backfill failed");
  EXPECT_EQ(cls, "EDatabaseError");
  EXPECT_FALSE(lastRan);
  ExpectTransactionsRestored();
  EXPECT_EQ(Columns("Product").back(), "Sku VARCHAR(255)");
  EXPECT_EQ(Committed("SELECT ID, Name FROM Product ORDER BY ID"), TRows({"1|kept"}));
  EXPECT_EQ(History(), TRows({"1|Initial schema creation"}));
  EXPECT_EQ(InfoLines.back(), Info("MigrateSchema: custom step 2/3: second"));

  // Once the step is mended the migration completes; the DDL is not repeated.
  TDvSchemaMigrator next;
  v2.Lend(next);
  next.RegisterMigration(1, 2, [](TSQLConnection*, int32_t) {}, "mended");
  const TDvMigrationResult r = next.MigrateSchema(Conn, 2, {});
  EXPECT_TRUE(r.SQL.empty());
  EXPECT_EQ(r.CustomStepsExecuted, 1);
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
}

// A failing DDL statement: the statements before it stay committed, no step runs and no
// version is recorded. (SQLite has no ALTER TABLE ... ADD CONSTRAINT.)
TEST_F(DvMigrator, FailingStatementLeavesTheVersionAsItWas) {
  TModel model;
  model.Map(TMigCustomer::StaticClass());
  TPersisterDef* invoice = model.Map(TMigInvoice::StaticClass());
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  Exec({"ALTER TABLE MigInvoice DROP COLUMN Note", "ALTER TABLE MigInvoice DROP COLUMN CustomerID",
        "INSERT INTO MigInvoice (ID) VALUES (1)"});
  // SQLite refuses to add a NOT NULL column without a default to a table with rows.
  TDvFieldMap* customer = invoice->FieldMap()->FindByPropertyName("CustomerID");
  customer->SetOptions(customer->Options() + TDvFieldOptions{foRequired});
  bool stepRan = false;
  migrator.RegisterMigration(1, 2, [&](TSQLConnection*, int32_t) { stepRan = true; }, "");

  EXPECT_EQ(migrator.GenerateMigrationSQL(Conn, 2, {}, {}),
            TRows({"ALTER TABLE MigInvoice ADD COLUMN CustomerID INT NOT NULL",
                   "ALTER TABLE MigInvoice ADD COLUMN Note VARCHAR(255)"}));
  std::string cls;
  const std::string message = MessageOf<EDorvDDL>([&] { migrator.MigrateSchema(Conn, 2, {}); }, &cls);
  EXPECT_EQ(cls, "EDorvDDL");
  EXPECT_EQ(message, "TDvDDLBuilder.ExecDDL: Cannot add a NOT NULL column with default value NULL");
  EXPECT_FALSE(stepRan);
  ExpectTransactionsRestored();
  EXPECT_EQ(Columns("MigInvoice").back(), "ID INT");  // nothing was added
  EXPECT_EQ(History(), TRows({"1|Initial schema creation"}));
  // Neither the executed count nor the steps are logged.
  EXPECT_EQ(InfoLines.back(), Info("MigrateSchema: 2 diffs found, 2 after filtering"));
}

// SQLite cannot add or drop the constraint of an existing table: a relation's foreign key is
// found as a difference but left out of what a migration runs there.
TEST_F(DvMigrator, ForeignKeysAreLeftOutOfSQLiteMigrations) {
  TModel model;
  model.Map(TMigCustomer::StaticClass());
  model.Map(TMigInvoice::StaticClass());
  model.Rel.RegisterRelationship(TMigCustomer::StaticClass(), TMigInvoice::StaticClass(), "CustomerID", false, "");
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  Exec({"ALTER TABLE MigInvoice DROP COLUMN Note"});

  EXPECT_EQ(migrator.GenerateMigrationSQL(Conn, 2, {}, {}), TRows({"ALTER TABLE MigInvoice ADD COLUMN Note VARCHAR(255)"}));
  const TDvMigrationResult result = migrator.MigrateSchema(Conn, 2, {});
  EXPECT_EQ(result.DiffsFound, 2);
  EXPECT_NE(std::find(InfoLines.begin(), InfoLines.end(), Info("MigrateSchema: 2 diffs found, 1 after filtering")),
            InfoLines.end());
  EXPECT_EQ(Columns("MigInvoice").back(), "Note VARCHAR(255)");
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
  // The next run has nothing to do but the foreign key it cannot add.
  EXPECT_EQ(migrator.GenerateMigrationSQL(Conn, 3, {}, {}), TRows{});
}

// A schema creation that fails records no version; the tables made before the failure remain.
TEST_F(DvMigrator, FailingCreateSchemaRecordsNoVersion) {
  TModel model;
  model.Map(TMigCustomer::StaticClass());
  model.Map(TMigInvoice::StaticClass());
  model.Rel.RegisterRelationship(TMigCustomer::StaticClass(), TMigInvoice::StaticClass(), "CustomerID", true, "");
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  std::string cls;
  EXPECT_EQ(MessageOf<EDorvDDL>([&] { migrator.CreateSchema(Conn, {}, {scoForeignKeys}); }, &cls),
            "TDvDDLBuilder.ExecDDL: near \"CONSTRAINT\": syntax error");
  EXPECT_EQ(cls, "EDorvDDL");
  ExpectTransactionsRestored();
  EXPECT_EQ(Objects(), TRows({"index sqlite_autoindex_MigCustomer_1", "index sqlite_autoindex_MigInvoice_1",
                              "table MigCustomer", "table MigInvoice"}));
}

// Errors found before any statement runs: nothing runs but the tracking table's creation, and
// no version is recorded.
TEST_F(DvMigrator, ErrorsBeforeAnyStatementRunChangeNothing) {
  struct TCase {
    const char* Name;
    bool PlainConnection;
    std::string Message;
    std::string ClassName;
  };
  const TCase cases[] = {
      // A difference SQLite cannot express.
      {"alter type", false,
       "TDvDDLBuilder.GetAlterColumnTypeSQL: ALTER COLUMN is not supported by dSQLite dialect - use recreate-table "
       "pattern",
       "EDorvDDL"},
      // A connection whose dialect has no catalog introspection.
      {"no introspection", true, "IntrospectSchema is not supported by dVanilla dialect", "EDorv"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    TSQLite3Connection* conn = c.PlainConnection ? new TPlainConnection() : new TSQLite3Connection();
    conn->SetDatabaseName(dir.File("other.db"));
    TRows sent;
    conn->SetOnLog([&](TSQLConnection*, TDBEventType aType, const std::string& aMsg) {
      if (aType == detExecute && aMsg.rfind("SELECT", 0) != 0 && aMsg.rfind("PRAGMA", 0) != 0) sent.push_back(aMsg);
    });
    TSQLTransaction trans;
    trans.SetDataBase(conn);
    conn->SetTransaction(&trans);
    conn->ExecuteDirect("CREATE TABLE Product (ID INT, Name INT, Active BOOLEAN)");
    trans.Commit();
    sent.clear();

    TModel model;
    model.Map(TMigProductV2::StaticClass(), "Product");  // Sku to add, Name to retype
    TDvSchemaMigrator migrator;
    model.Lend(migrator);
    bool stepRan = false;
    migrator.RegisterMigration(0, 2, [&](TSQLConnection*, int32_t) { stepRan = true; }, "");
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { migrator.MigrateSchema(conn, 2, {}); }, [&] { migrator.GenerateMigrationSQL(conn, 2, {}, {}); }}) {
      std::string cls;
      EXPECT_EQ(MessageOf<EDorv>(call, &cls), c.Message);
      EXPECT_EQ(cls, c.ClassName);
      EXPECT_EQ(conn->Transaction(), &trans);
      EXPECT_EQ(conn->ActiveTransaction(), nullptr);
    }
    EXPECT_FALSE(stepRan);
    EXPECT_EQ(sent, TRows({kTrackingCreate}));
    TDvMigrationTracker tracker(conn, "");
    EXPECT_EQ(tracker.GetCurrentVersion(), 0);
    conn->SetTransaction(nullptr);
    conn->Free();
  }
}

// Each registry is required: the plain Exception names the first one missing, before the
// database is touched.
TEST_F(DvMigrator, MissingRegistriesRaiseBeforeAnyDatabaseAccess) {
  TModel model;
  struct TCase {
    TDvRegistry* Reg;
    TDvRelationRegistry* Rel;
    TDvManyToManyRegistry* M2M;
    const char* Message;
  };
  const TCase cases[] = {
      {nullptr, nullptr, nullptr, "TDvSchemaMigrator: Registry not assigned"},
      {nullptr, &model.Rel, &model.M2M, "TDvSchemaMigrator: Registry not assigned"},
      {&model.Reg, nullptr, nullptr, "TDvSchemaMigrator: RelationRegistry not assigned"},
      {&model.Reg, nullptr, &model.M2M, "TDvSchemaMigrator: RelationRegistry not assigned"},
      {&model.Reg, &model.Rel, nullptr, "TDvSchemaMigrator: M2MRegistry not assigned"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    TDvSchemaMigrator migrator;
    migrator.SetRegistry(c.Reg);
    migrator.SetRelationRegistry(c.Rel);
    migrator.SetM2MRegistry(c.M2M);
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { migrator.CheckRegistries(); }, [&] { migrator.CreateSchema(Conn, {}, {}); },
             [&] { migrator.MigrateSchema(Conn, 1, {moDryRun}); },
             [&] { migrator.GenerateMigrationSQL(Conn, 1, {}, {}); }}) {
      std::string cls;
      EXPECT_EQ(MessageOf<Exception>(call, &cls), c.Message);
      EXPECT_EQ(cls, "Exception");
    }
  }
  EXPECT_TRUE(Executed.empty());
  EXPECT_TRUE(ErrorLines.empty());
  EXPECT_TRUE(InfoLines.empty());
}

TEST_F(DvMigrator, NilConnectionRaises) {
  TModel model;
  TDvSchemaMigrator migrator;
  model.Lend(migrator);
  EXPECT_EQ(MessageOf<EDorv>([&] { migrator.MigrateSchema(nullptr, 1, {}); }),
            "TDvSchemaMigrator.MigrateSchema: Connection is nil");
  EXPECT_EQ(MessageOf<EDorv>([&] { migrator.CreateSchema(nullptr, {}, {}); }),
            "TDvSchemaMigrator.CreateSchema: Connection is nil");
  EXPECT_EQ(MessageOf<EDorv>([&] { migrator.GenerateMigrationSQL(nullptr, 1, {}, {}); }),
            "TDvSchemaMigrator.GenerateMigrationSQL: Connection is nil");
}

// ---------------------------------------------------------------------------------------------
// Scripts and the tracking table's name

// A migrator whose own comparison adds a statement: MigrateSchema runs it, a script does not.
class TExtendedMigrator : public TDvSchemaMigrator {
public:
  using TDvSchemaMigrator::TDvSchemaMigrator;
  void ComputeSchemaDiffs(TSQLConnection* AConnection, TMigrateOptions AOptions, TDvMigrationResult& AResult) override {
    TDvSchemaMigrator::ComputeSchemaDiffs(AConnection, AOptions, AResult);
    AResult.SQL.push_back("CREATE TABLE Extra (X INT)");
  }
  DV_CLASS(TExtendedMigrator, TDvSchemaMigrator);
};

// The script holds the statements and, when asked, the version row with its values written in;
// it runs nothing, and run by hand it brings the database to the target version.
TEST_F(DvMigrator, GeneratedScriptRunsNothingAndCompletesTheMigrationWhenRun) {
  BuildOlderDatabase();
  const TRows before = Objects();
  TModel model;
  model.Map(TMigProductV2::StaticClass(), "Product");
  TExtendedMigrator migrator;
  model.Lend(migrator);
  bool stepRan = false;
  migrator.RegisterMigration(0, 5, [&](TSQLConnection*, int32_t) { stepRan = true; }, "");

  EXPECT_EQ(migrator.GenerateMigrationSQL(Conn, 5, {moAllowDropColumn}, {}),
            TRows({kAddSku, kDropLegacyIndex, kDropLegacy}));
  const TRows script =
      migrator.GenerateMigrationSQL(Conn, 5, {moDryRun, moAllowDropTable}, {gsoIncludeVersionTracking});
  ASSERT_EQ(script.size(), 4u);
  EXPECT_EQ(TRows(script.begin(), script.end() - 1), TRows({kDropOldAudit, kAddSku, kDropLegacyIndex}));
  const std::regex row(
      R"(INSERT INTO _dorv_migrations \(Version, AppliedAt, Description\) VALUES \(5, '\d{4}-\d\d-\d\d \d\d:\d\d:\d\d', 'Migration to version 5'\))");
  EXPECT_TRUE(std::regex_match(script.back(), row)) << script.back();

  EXPECT_FALSE(stepRan);
  EXPECT_TRUE(InfoLines.empty());
  EXPECT_TRUE(SQLLines.empty());
  EXPECT_EQ(Changes(), TRows({kTrackingCreate}));
  TRows withTracking = before;
  withTracking.push_back("table _dorv_migrations");
  EXPECT_EQ(Objects(), withTracking);
  ExpectTransactionsRestored();

  Exec(script);
  EXPECT_EQ(History(), TRows({"5|Migration to version 5"}));
  TDvMigrationTracker tracker(Conn, "");
  EXPECT_EQ(tracker.GetCurrentVersion(), 5);
  EXPECT_TRUE(migrator.GenerateMigrationSQL(Conn, 5, {}, {gsoIncludeVersionTracking}).empty());
  EXPECT_TRUE(migrator.GenerateMigrationSQL(Conn, 6, {}, {}).empty());

  // The override takes part in a migration only.
  const TDvMigrationResult r = migrator.MigrateSchema(Conn, 6, {});
  EXPECT_EQ(r.SQL, TRows({"CREATE TABLE Extra (X INT)"}));
  EXPECT_EQ(Columns("Extra"), TRows({"X INT"}));
}

TEST_F(DvMigrator, OwnTrackingTableNameIsUsedEverywhere) {
  TModel v1;
  v1.Map(TMigProductV1::StaticClass(), "Product");
  TModel v2;
  v2.Map(TMigProductV2::StaticClass(), "Product");
  TDvSchemaMigrator migrator;
  EXPECT_EQ(migrator.GetEffectiveTableName(), "_dorv_migrations");
  migrator.SetMigrationTableName("app_versions");
  EXPECT_EQ(migrator.GetEffectiveTableName(), "app_versions");
  v1.Lend(migrator);
  migrator.CreateSchema(Conn, {}, {});
  v2.Lend(migrator);
  const TRows script = migrator.GenerateMigrationSQL(Conn, 2, {}, {gsoIncludeVersionTracking});
  ASSERT_EQ(script.size(), 2u);
  EXPECT_EQ(script[1].rfind("INSERT INTO app_versions (Version, AppliedAt, Description) VALUES (2, '", 0), 0u)
      << script[1];
  migrator.MigrateSchema(Conn, 2, {});
  EXPECT_EQ(History("app_versions"), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
  EXPECT_EQ(Objects(), TRows({"index sqlite_autoindex_Product_1", "table Product", "table app_versions"}));
  // Only the catalog's table list names the prefix (to leave framework tables out).
  for (const std::string& s : Executed) {
    if (s.find("sqlite_master") == std::string::npos) {
      EXPECT_EQ(s.find("_dorv_"), std::string::npos) << s;
    }
  }

  // The tracker refuses a name that cannot go into SQL text, before anything runs.
  migrator.SetMigrationTableName("v; DROP TABLE Product");
  Executed.clear();
  EXPECT_EQ(MessageOf<EDorv>([&] { migrator.MigrateSchema(Conn, 3, {}); }),
            "TDvMigrationTracker.EnsureMigrationTable: SQL identifier \"v; DROP TABLE Product\" contains unsafe "
            "characters");
  EXPECT_TRUE(Executed.empty());
}

// The published properties, and the registries as plain references.
TEST(DvSchemaMigratorClass, PublishesItsPropertiesAndKeepsPlainReferences) {
  TComponent owner;
  auto* migrator = static_cast<TDvSchemaMigrator*>(TDvSchemaMigrator::StaticClass()->CreateComponent(&owner));
  ASSERT_NE(migrator, nullptr);
  EXPECT_EQ(migrator->Owner(), &owner);
  TStringList names;
  for (const TPropInfo* p : GetPropList(TDvSchemaMigrator::StaticClass())) names.Add(p->Name);
  EXPECT_EQ(names.CommaText(), "Name,MigrationTableName,Registry,RelationRegistry,M2MRegistry");
  EXPECT_EQ(migrator->MigrationTableName(), "");
  EXPECT_EQ(migrator->Registry(), nullptr);
  EXPECT_EQ(migrator->RelationRegistry(), nullptr);
  EXPECT_EQ(migrator->M2MRegistry(), nullptr);
  EXPECT_TRUE(migrator->Steps().empty());
  {
    TDvRegistry reg;
    migrator->SetRegistry(&reg);
    EXPECT_EQ(migrator->Registry(), &reg);
    migrator->SetRegistry(nullptr);  // the migrator neither owns nor watches it
  }
  EXPECT_EQ(migrator->Registry(), nullptr);
}

}  // namespace
