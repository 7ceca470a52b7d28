// The manager's schema operations on real SQLite files: creating and migrating through the
// manager's own migrator, the registries it lends (only where the migrator has none) and takes
// back when they are freed, an application's migrator that is used and never freed, the
// replacement rules, and the refusal to run over a transaction the manager holds open.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "Dorv.Migration.h"
#include "DvManagerTestSupport.h"

using namespace dvtest;

namespace {

using TRows = std::vector<std::string>;

class TProductV1 : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TProductV1, TStateObject, DV_PROP(ID), DV_PROP(Name));
};

class TProductV2 : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  std::string Sku;
  DV_PUBLISH(TProductV2, TStateObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Sku));
};

const char* const kAddSku = "ALTER TABLE Product ADD COLUMN Sku VARCHAR(255)";
const char* const kInTransaction =
    "Schema operations cannot run while a transaction is open on the connection - call Commit or Rollback first";

class ManagerSchemaTest : public TManagerFixture {
protected:
  std::vector<std::string> Schema() const override { return {}; }

  static void MapProduct(TClass aClass) { RegisterClass(aClass)->SetTableName("Product"); }

  TRows Tables() { return Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"); }
  TRows Columns(const std::string& aTable) {
    return Rows("SELECT name || ' ' || type FROM pragma_table_info('" + aTable + "') ORDER BY cid");
  }
  TRows History(const std::string& aTable = CMigrationTable) {
    return Rows("SELECT Version, Description FROM " + aTable + " ORDER BY ID");
  }
  // The migrator's log lines (it logs without sender).
  TRows MigratorInfo() const { return Of(lkInfo, "(nil)"); }

  // The three registries of a migrator, compared as one.
  static std::vector<const void*> RegistriesOf(TDvSchemaMigrator* aMigrator) {
    return {aMigrator->Registry(), aMigrator->RelationRegistry(), aMigrator->M2MRegistry()};
  }
  static std::vector<const void*> Globals() { return {DvRegistry(), DvRelationRegistry(), DvM2MRegistry()}; }
  static std::vector<const void*> Unset() { return {nullptr, nullptr, nullptr}; }
};

// ---------------------------------------------------------------------------------------------
// Delegation

// The manager's own migrator creates version 1 and migrates to version 2 with a custom step,
// through the global registries; none of it opens a transaction level or writes a trace line.
TEST_F(ManagerSchemaTest, CreatesAndMigratesThroughItsOwnMigrator) {
  MapProduct(TProductV1::StaticClass());
  TDvSchemaMigrator* migrator = M->GetSchemaMigrator();
  ASSERT_NE(migrator, nullptr);
  EXPECT_EQ(migrator->Owner(), M);
  EXPECT_EQ(RegistriesOf(migrator), Unset());

  M->CreateSchema(&Conn, {}, {});
  EXPECT_EQ(Tables(), TRows({"Product", "_dorv_migrations"}));
  EXPECT_EQ(Columns("Product"), TRows({"ID INT", "Name VARCHAR(255)"}));
  EXPECT_EQ(History(), TRows({"1|Initial schema creation"}));
  EXPECT_EQ(RegistriesOf(migrator), Globals());

  // The model of version 2 lives in a new global registry: the freed one is taken back from the
  // migrator, and the next operation lends the new one.
  TDvRegistry::ClearInstance();
  EXPECT_EQ(migrator->Registry(), nullptr);
  MapProduct(TProductV2::StaticClass());
  Exec("INSERT INTO Product (ID, Name) VALUES (7, 'Lamp')");
  M->RegisterMigration(
      1, 2, [](TSQLConnection* aConn, int32_t) { aConn->ExecuteDirect("UPDATE Product SET Sku = 'SKU-' || ID"); },
      "Fill SKUs");
  ClearLog();

  const TDvMigrationResult r = M->MigrateSchema(&Conn, 2, {});
  EXPECT_EQ(r.SQL, TRows({kAddSku}));
  EXPECT_EQ(r.DiffsFound, 1);
  EXPECT_EQ(r.StatementsExecuted, 1);
  EXPECT_EQ(r.CustomStepsExecuted, 1);
  EXPECT_EQ(r.VersionBefore, 1);
  EXPECT_EQ(r.VersionAfter, 2);
  EXPECT_EQ(RegistriesOf(migrator), Globals());
  EXPECT_EQ(Rows("SELECT ID, Name, Sku FROM Product"), TRows({"7|Lamp|SKU-7"}));
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
  EXPECT_EQ(MigratorInfo(), TRows({"MigrateSchema: current version 1, target version 2",
                                   "MigrateSchema: 1 diffs found, 1 after filtering",
                                   "MigrateSchema: 1 statements executed",
                                   "MigrateSchema: executing 1 custom migration steps",
                                   "MigrateSchema: custom step 1/1: Fill SKUs"}));

  // Nothing left to change: the script of version 3 holds only the version row, written in.
  const TUTF8StringArray script = M->GenerateMigrationSQL(&Conn, 3, {}, {gsoIncludeVersionTracking});
  ASSERT_EQ(script.size(), 1u);
  EXPECT_TRUE(std::regex_match(script[0], std::regex("INSERT INTO _dorv_migrations \\(Version, AppliedAt, "
                                                     "Description\\) VALUES \\(3, '\\d{4}-\\d\\d-\\d\\d "
                                                     "\\d\\d:\\d\\d:\\d\\d', 'Migration to version 3'\\)")))
      << script[0];
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));

  EXPECT_TRUE(TraceLines().empty());
  EXPECT_FALSE(M->InTransaction());
  EXPECT_EQ(M->GetSchemaMigrator(), migrator);
}

// CreateSchema, MigrateSchema and GenerateMigrationSQL lend the manager's registries (its own
// ones, or the global services when it has none) to each slot the migrator has unset; a registry
// the application gave the migrator stays; RegisterMigration lends nothing.
TEST_F(ManagerSchemaTest, LendsTheManagersRegistriesOnlyWhereTheMigratorHasNone) {
  struct TCase {
    const char* Name;
    std::function<void(TDvManager*, TSQLConnection*)> Run;
    bool Lends;
  };
  const TCase cases[] = {
      {"CreateSchema", [](TDvManager* m, TSQLConnection* c) { m->CreateSchema(c, {}, {}); }, true},
      {"MigrateSchema", [](TDvManager* m, TSQLConnection* c) { m->MigrateSchema(c, 1, {}); }, true},
      {"GenerateMigrationSQL", [](TDvManager* m, TSQLConnection* c) { m->GenerateMigrationSQL(c, 1, {}, {}); }, true},
      {"RegisterMigration",
       [](TDvManager* m, TSQLConnection*) { m->RegisterMigration(1, 2, [](TSQLConnection*, int32_t) {}, ""); }, false},
  };
  for (const TCase& c : cases) {
    for (const bool ownRegistries : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (ownRegistries ? " with own registries" : " with the globals"));
      TDvManager::ClearInstance();
      M = DvManager();
      TDvRegistry reg;
      TDvRelationRegistry rel;
      TDvManyToManyRegistry m2m;
      if (ownRegistries) {
        M->SetRegistry(&reg);
        M->SetRelationRegistry(&rel);
        M->SetM2MRegistry(&m2m);
      }
      const std::vector<const void*> expected =
          ownRegistries ? std::vector<const void*>{&reg, &rel, &m2m} : Globals();
      TDvSchemaMigrator* migrator = M->GetSchemaMigrator();
      EXPECT_EQ(RegistriesOf(migrator), Unset());

      c.Run(M, &Conn);
      EXPECT_EQ(RegistriesOf(migrator), c.Lends ? expected : Unset());

      // A registry the application sets on the migrator is kept; the others are lent.
      TDvRegistry appReg;
      migrator->SetRegistry(&appReg);
      migrator->SetM2MRegistry(nullptr);
      c.Run(M, &Conn);
      EXPECT_EQ(migrator->Registry(), &appReg);
      EXPECT_EQ(migrator->RelationRegistry(), c.Lends ? expected[1] : nullptr);
      EXPECT_EQ(migrator->M2MRegistry(), c.Lends ? expected[2] : nullptr);
      migrator->SetRegistry(nullptr);
      TDvManager::ClearInstance();  // before the local registries
    }
  }
}

// A lent registry that is freed leaves no dangling reference in the migrator it was lent to,
// also when that migrator has been replaced in the meantime.
TEST_F(ManagerSchemaTest, AFreedLentRegistryIsTakenBackFromEveryMigrator) {
  auto* reg = new TDvRegistry(nullptr);
  M->SetRegistry(reg);
  TDvSchemaMigrator* own = M->GetSchemaMigrator();
  M->CreateSchema(&Conn, {}, {});
  EXPECT_EQ(own->Registry(), reg);

  reg->Free();
  EXPECT_EQ(own->Registry(), nullptr);
  EXPECT_EQ(own->RelationRegistry(), DvRelationRegistry());  // not freed, kept
  M->MigrateSchema(&Conn, 2, {});
  EXPECT_EQ(own->Registry(), DvRegistry());  // the manager's registry is now the global one

  // An application's migrator gets the globals, is replaced, and still loses the freed ones.
  TDvSchemaMigrator app(nullptr);
  M->SetSchemaMigrator(&app);
  M->GenerateMigrationSQL(&Conn, 2, {}, {});
  EXPECT_EQ(RegistriesOf(&app), Globals());
  M->SetSchemaMigrator(nullptr);
  EXPECT_EQ(RegistriesOf(M->GetSchemaMigrator()), Unset());  // a new migrator of its own
  TDvRegistry::ClearInstance();
  TDvManyToManyRegistry::ClearInstance();
  EXPECT_EQ(app.Registry(), nullptr);
  EXPECT_EQ(app.M2MRegistry(), nullptr);
  EXPECT_EQ(app.RelationRegistry(), DvRelationRegistry());
}

// ---------------------------------------------------------------------------------------------
// The migrator in place

// An application's migrator does the work with its own table name and steps, and outlives the
// manager; the manager's own migrator was freed when it was replaced.
TEST_F(ManagerSchemaTest, AnApplicationsMigratorIsUsedAndNeverFreed) {
  TDvSchemaMigrator* own = M->GetSchemaMigrator();
  ASSERT_EQ(M->ComponentCount(), 1);
  EXPECT_EQ(M->Components(0), own);

  auto* app = new TDvSchemaMigrator(nullptr);
  app->SetMigrationTableName("app_versions");
  M->SetSchemaMigrator(app);
  EXPECT_EQ(M->GetSchemaMigrator(), app);
  EXPECT_EQ(M->ComponentCount(), 0);  // the manager's own one is gone
  EXPECT_EQ(M->GetMigrationTableName(), "app_versions");

  MapProduct(TProductV1::StaticClass());
  M->RegisterMigration(1, 2, [](TSQLConnection*, int32_t) {}, "Through the manager");
  ASSERT_EQ(app->Steps().size(), 1u);
  EXPECT_EQ(app->Steps()[0].Description, "Through the manager");
  M->CreateSchema(&Conn, {}, {});
  EXPECT_EQ(Tables(), TRows({"Product", "app_versions"}));
  EXPECT_EQ(History("app_versions"), TRows({"1|Initial schema creation"}));

  TDvManager::ClearInstance();
  // Still whole: usable on its own.
  EXPECT_EQ(app->MigrationTableName(), "app_versions");
  EXPECT_EQ(app->MigrateSchema(&Conn, 2, {}).CustomStepsExecuted, 1);
  EXPECT_EQ(History("app_versions"), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
  // A registry the manager lent it that goes later is taken back, also with the manager gone.
  ASSERT_EQ(app->Registry(), DvRegistry());
  TDvRegistry::ClearInstance();
  EXPECT_EQ(app->Registry(), nullptr);
  EXPECT_THROW(app->GenerateMigrationSQL(&Conn, 3, {}, {}), Exception);

  // A new manager starts with a new migrator of its own.
  M = DvManager();
  TDvSchemaMigrator* fresh = M->GetSchemaMigrator();
  EXPECT_NE(fresh, app);
  EXPECT_EQ(fresh->Owner(), M);
  EXPECT_EQ(M->GetMigrationTableName(), "");
  EXPECT_TRUE(fresh->Steps().empty());
  app->Free();
  EXPECT_EQ(M->GetSchemaMigrator(), fresh);
}

// Whichever way the current migrator goes, the manager is left with one of its own; setting nil
// changes nothing while it has its own; the table name is always the current migrator's.
TEST_F(ManagerSchemaTest, ReplacementRulesKeepTheManagerWithAMigrator) {
  TDvSchemaMigrator* own = M->GetSchemaMigrator();
  M->SetMigrationTableName("own_versions");
  EXPECT_EQ(own->MigrationTableName(), "own_versions");
  M->SetSchemaMigrator(nullptr);
  EXPECT_EQ(M->GetSchemaMigrator(), own);
  EXPECT_EQ(M->GetMigrationTableName(), "own_versions");

  // Freed by the application while in use: a new own migrator with an empty table name.
  auto* app = new TDvSchemaMigrator(nullptr);
  app->SetMigrationTableName("app_versions");
  M->SetSchemaMigrator(app);
  EXPECT_EQ(M->GetMigrationTableName(), "app_versions");
  app->Free();
  TDvSchemaMigrator* replacement = M->GetSchemaMigrator();
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(replacement->Owner(), M);
  EXPECT_EQ(M->GetMigrationTableName(), "");

  // The manager's own migrator freed from outside: replaced as well.
  replacement->Free();
  TDvSchemaMigrator* next = M->GetSchemaMigrator();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Owner(), M);
  EXPECT_EQ(M->ComponentCount(), 1);

  // nil after an application's migrator: a new own one, and the application's is let go.
  TDvSchemaMigrator second(nullptr);
  M->SetSchemaMigrator(&second);
  M->SetSchemaMigrator(nullptr);
  TDvSchemaMigrator* third = M->GetSchemaMigrator();
  EXPECT_NE(third, &second);
  EXPECT_EQ(third->Owner(), M);
  M->SetMigrationTableName("third_versions");
  EXPECT_EQ(second.MigrationTableName(), "");

  // The published properties reach the same places.
  SetStrProp(M, GetPropInfo(M, "MigrationTableName"), "by_property");
  EXPECT_EQ(third->MigrationTableName(), "by_property");
  SetObjectProp(M, GetPropInfo(M, "SchemaMigrator"), &second);
  EXPECT_EQ(GetObjectProp(M, GetPropInfo(M, "SchemaMigrator")), &second);
  EXPECT_EQ(GetStrProp(M, GetPropInfo(M, "MigrationTableName")), "");
  M->SetSchemaMigrator(nullptr);
}

// Freeing the manager frees its own migrator and leaves an application's migrator whole and
// unwatched (the leak and use-after-free detectors check both).
TEST_F(ManagerSchemaTest, DestroyingTheManagerFreesOnlyItsOwnMigrator) {
  {
    auto* manager = new TDvManager(nullptr);
    TDvSchemaMigrator* own = manager->GetSchemaMigrator();
    manager->SetMigrationTableName("x");
    EXPECT_EQ(own->Owner(), manager);
    manager->Free();
  }
  TDvSchemaMigrator app(nullptr);
  {
    auto* manager = new TDvManager(nullptr);
    manager->SetSchemaMigrator(&app);
    manager->SetMigrationTableName("kept");
    manager->Free();
  }
  EXPECT_EQ(app.MigrationTableName(), "kept");
}

// ---------------------------------------------------------------------------------------------
// Failures

// The migrator's errors pass on as they are; the manager adds no line of its own.
TEST_F(ManagerSchemaTest, TheMigratorsErrorsPassUnchanged) {
  struct TCase {
    const char* Name;
    std::function<void()> Run;
    std::string Message;
    std::string ErrorClass;
  };
  const TCase cases[] = {
      {"step", [this] { M->RegisterMigration(1, 2, nullptr, "x"); },
       "RegisterMigration: Migration step callback is nil", "EDorv"},
      {"create", [this] { M->CreateSchema(nullptr, {}, {}); }, "TDvSchemaMigrator.CreateSchema: Connection is nil",
       "EDorv"},
      {"migrate", [this] { M->MigrateSchema(nullptr, 2, {}); }, "TDvSchemaMigrator.MigrateSchema: Connection is nil",
       "EDorv"},
      {"script", [this] { M->GenerateMigrationSQL(nullptr, 2, {}, {}); },
       "TDvSchemaMigrator.GenerateMigrationSQL: Connection is nil", "EDorv"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Run), c.Message);
    EXPECT_EQ(ErrorClassOf(c.Run), c.ErrorClass);
  }
  EXPECT_TRUE(M->GetSchemaMigrator()->Steps().empty());

  // A failing custom step: its own exception, and the version stays where it was.
  MapProduct(TProductV1::StaticClass());
  M->CreateSchema(&Conn, {}, {});
  M->RegisterMigration(1, 2, [](TSQLConnection*, int32_t) { throw EInOutError("Backfill failed"); }, "Backfill");
  EXPECT_EQ(ErrorOf([this] { M->MigrateSchema(&Conn, 2, {}); }), "Backfill failed");
  EXPECT_EQ(ErrorClassOf([this] { M->MigrateSchema(&Conn, 2, {}); }), "EInOutError");
  EXPECT_EQ(History(), TRows({"1|Initial schema creation"}));
  EXPECT_TRUE(Of(lkError, "TDvManager").empty());
}

// Inside a transaction of the manager that has work pending on the connection, the three
// operations that touch the database refuse to run (the migrator would commit that work); the
// rollback then removes it. With nothing pending on the connection they run.
TEST_F(ManagerSchemaTest, RefusesToCommitTheWorkPendingInAnOpenTransaction) {
  MapProduct(TProductV1::StaticClass());
  M->CreateSchema(&Conn, {}, {});
  struct TCase {
    const char* Operation;
    std::function<void()> Run;
  };
  const TCase cases[] = {
      {"CreateSchema", [this] { M->CreateSchema(&Conn, {}, {}); }},
      {"MigrateSchema", [this] { M->MigrateSchema(&Conn, 2, {}); }},
      {"GenerateMigrationSQL", [this] { M->GenerateMigrationSQL(&Conn, 2, {}, {}); }},
  };
  int32_t id = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Operation);
    ClearLog();
    M->BeginTransaction();
    TProductV1 item;
    item.ID = ++id;
    item.Name = "pending";
    M->Save(&item);
    const std::string expected = std::string("TDvManager.") + c.Operation + ": " + kInTransaction;
    EXPECT_EQ(ErrorOf(c.Run), expected);
    EXPECT_EQ(Of(lkError, "TDvManager"), TRows({expected}));
    EXPECT_EQ(ErrorClassOf(c.Run), "EDorv");
    ASSERT_TRUE(M->InTransaction());
    M->Rollback();
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Product"), TRows({"0"}));
    EXPECT_EQ(History(), TRows({"1|Initial schema creation"}));
  }
  EXPECT_TRUE(M->GetSchemaMigrator()->Steps().empty());

  // A level without work on the connection holds nothing the migrator could commit.
  M->BeginTransaction();
  EXPECT_EQ(M->MigrateSchema(&Conn, 2, {}).VersionBefore, 1);
  M->Commit();
  EXPECT_EQ(History(), TRows({"1|Initial schema creation", "2|Migration to version 2"}));
}

}  // namespace
