// Schema creation, introspection, comparison and migration on every engine: a model with a
// relation, a junction table, indexes, a unique column, a required class-valued property and a
// property of every supported kind is created through the manager, read back from the catalog,
// compared clean, changed, migrated to version 2 and compared clean again, with its rows intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Dorv.DDL.h"
#include "Dorv.Migration.h"
#include "Dorv.Schema.h"
#include "DvManagerTestSupport.h"
#include "TestEngines.h"

using namespace dvtest;

namespace {

enum TRtLevel : uint8_t { rlLow, rlMid, rlHigh };
DV_ENUM(TRtLevel, rlLow, rlMid, rlHigh)

class TRtCustomerV1 : public TStateObject {
public:
  // The object owns Tags, which its initializer allocates, so instances are held by pointer or
  // reference and not copied.
  ~TRtCustomerV1() override { delete Tags; }
  int32_t ID = 0;
  std::string Name;
  int32_t Score = 0;
  // NewCustomer stores values from 5000000001 up, beyond 32 bits, so a narrowed column or
  // parameter shows when the rows are reloaded.
  int64_t Serial = 0;
  double Balance = 0;
  bool Active = false;
  TDateTime Born = 0;
  TRtLevel Level = rlLow;
  TSet<TRtLevel> Levels;
  Variant Extra;
  TStringList* Tags = new TStringList();
  // Eleven published properties become eleven columns, the count the test expects from
  // introspection. A property added here also belongs in that count and in Describe.
  DV_PUBLISH(TRtCustomerV1, TStateObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Score), DV_PROP(Serial),
             DV_PROP(Balance), DV_PROP(Active), DV_PROP(Born), DV_PROP(Level), DV_PROP(Levels), DV_PROP(Extra),
             DV_PROP(Tags));
};


// RegisterModel sets no table name for this class, so it gets the default, the class name without
// its leading T: RtOrder.
class TRtOrder : public TStateObject {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  double Total = 0;
  DV_PUBLISH(TRtOrder, TStateObject, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(Total));
};

class TRtTag : public TStateObject {
public:
  int32_t ID = 0;
  std::string Label;
  DV_PUBLISH(TRtTag, TStateObject, DV_PROP(ID), DV_PROP(Label));
};

// Version 2 of the tag: one property more.
class TRtTagV2 : public TRtTag {
public:
  int32_t Weight = 0;
  // Only Weight is listed; ID and Label are already published by TRtTag.
  DV_PUBLISH(TRtTagV2, TRtTag, DV_PROP(Weight));
};

// Class-valued columns typed like the customer's (required) key; only Owner is NOT NULL.
class TRtInvoice : public TStateObject {
public:
  int64_t ID = 0;
  TRtCustomerV1* Owner = nullptr;
  TRtCustomerV1* Referrer = nullptr;
  DV_PUBLISH(TRtInvoice, TStateObject, DV_PROP(ID), DV_PROP(Owner), DV_PROP(Referrer));
};

// A table named like the framework's prefix seen through LIKE's wildcards ("_dorv_").
class TRtLookalike : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TRtLookalike, TStateObject, DV_PROP(ID));
};

// New in version 2.
class TRtNote : public TStateObject {
public:
  int32_t ID = 0;
  std::string Text;
  DV_PUBLISH(TRtNote, TStateObject, DV_PROP(ID), DV_PROP(Text));
};

using TRows = std::vector<std::string>;

// Writes one line per item, with the kind as its enum number. No differences give an empty string,
// so a comparison with "" prints the unexpected items when it fails.
std::string DiffText(const TDvSchemaDiffArray& aDiffs) {
  std::string r;
  for (const TDvSchemaDiffItem& d : aDiffs)
    r += std::to_string(static_cast<int>(d.Kind)) + " " + d.TableName + "." + d.ColumnName + " " + d.Detail + "\n";
  return r;
}

class SchemaEnginesTest : public TEngineTest {
protected:
  // The base class goes first because Db is used here. The services are reset before the builder
  // and the manager are fetched, so the dialect and the default connection are set after the
  // reset.
  void SetUp() override {
    TEngineTest::SetUp();
    ResetServices();
    DvSQLBuilder()->SetSQLDialect(Dialect());
    Conn = Db->NewConnection();
    M = DvManager();
    TDvConnection* def = M->Connections()->AddDefinition();
    def->SetName("main");
    def->SetConnection(Conn.get());
    def->SetDefault(true);
  }
  // The definition made in SetUp was handed Conn as a raw pointer while the fixture kept
  // ownership, so the services are reset while the connection still exists.
  void TearDown() override {
    ResetServices();
    Conn.reset();
  }

  // Version 1 (aVersion 1) or 2 of the model in the global registries.
  void RegisterModel(int aVersion) {
    // Emptying all three registries lets one test call this twice: version 2 replaces version 1
    // instead of being added to it.
    TDvRegistry::ClearInstance();
    TDvRelationRegistry::ClearInstance();
    TDvManyToManyRegistry::ClearInstance();
    TDvRegistry* reg = DvRegistry();
    TPersisterDef* customer = reg->RegisterPersister(TRtCustomerV1::StaticClass(), TRTTIPersister::StaticClass());
    customer->SetTableName("RtCustomer");
    Options(customer, "ID", {foAutoInc, foRequired});
    Options(customer, "Name", {foRequired, foUnique});
    customer->FieldMap()->FindByPropertyName("Name")->SetMaxSize(80);
    // Each version has one index on this table, with its own column and name, so going from 1 to 2
    // means one index to add and one to drop.
    customer->SetIndexes({{aVersion == 1 ? "Score" : "Balance", aVersion == 1 ? "IX_RtCustomer_Score"
                                                                              : "IX_RtCustomer_Balance"}});
    TPersisterDef* order = reg->RegisterPersister(TRtOrder::StaticClass(), TRTTIPersister::StaticClass());
    Options(order, "ID", {foAutoInc});
    Options(order, "CustomerID", {foRequired});
    // One string names both columns; introspection has to give back an index of two columns.
    order->SetIndexes({{"CustomerID, Total", "IX_RtOrder_Customer"}});
    // The class changes with the version but the table name is fixed. With default names version 2
    // would ask for a new table and leave RtTag as surplus, instead of adding the Weight column.
    reg->RegisterPersister(aVersion == 1 ? TRtTag::StaticClass() : TRtTagV2::StaticClass(), TRTTIPersister::StaticClass())
        ->SetTableName("RtTag");
    TPersisterDef* invoice = reg->RegisterPersister(TRtInvoice::StaticClass(), TRTTIPersister::StaticClass());
    TDvFieldMap* owner = invoice->FieldMap()->FindByPropertyName("Owner");
    owner->SetReferencedPropertyName("ID");
    owner->SetOptions(owner->Options() + TDvFieldOptions{foRequired});
    invoice->FieldMap()->FindByPropertyName("Referrer")->SetReferencedPropertyName("ID");
    // In LIKE an underscore matches any one character, so "adorvx" fits "_dorv_" as a, dorv, x.
    // The test expects this table in the introspected list, which fails if internal tables are
    // filtered by an unescaped pattern.
    reg->RegisterPersister(TRtLookalike::StaticClass(), TRTTIPersister::StaticClass())->SetTableName("adorvx");
    if (aVersion == 2) {
      TPersisterDef* note = reg->RegisterPersister(TRtNote::StaticClass(), TRTTIPersister::StaticClass());
      Options(note, "ID", {foAutoInc});
    }
    DvRelationRegistry()
        ->RegisterRelationship(TRtCustomerV1::StaticClass(), TRtOrder::StaticClass(), "CustomerID", false, "")
        ->SetConstraintName("fk_rtorder_customer");
    // The tag class has to be the one registered above for the same version. The junction table
    // and its columns keep their names, so it adds nothing to the migration.
    DvM2MRegistry()->RegisterManyToMany(TRtCustomerV1::StaticClass(),
                                        aVersion == 1 ? TRtTag::StaticClass() : TRtTagV2::StaticClass(),
                                        "RtCustomerTag", "CustomerID", "TagID", false, "", "");
  }

  // Adds to the options the field already has instead of replacing them. The property must be
  // mapped, since the field found is used unchecked.
  static void Options(TPersisterDef* aDef, const char* aProperty, TDvFieldOptions aOptions) {
    TDvFieldMap* f = aDef->FieldMap()->FindByPropertyName(aProperty);
    f->SetOptions(f->Options() + aOptions);
  }

  // The caller owns the builder and releases it with Free. It takes the registry current at the
  // time of the call, so a new one is made after each RegisterModel.
  TDvDDLBuilder* NewBuilder() {
    auto* b = new TDvDDLBuilder(nullptr);
    b->SetSQLDialect(Dialect());
    b->SetRegistry(DvRegistry());
    return b;
  }

  // The live schema, read on a transaction of its own.
  TDvSchemaInfo* Introspect(TDvDDLBuilder* aBuilder) {
    TDvSchemaInfo* schema = nullptr;
    // The schema leaves the lambda through the captured pointer and then belongs to the caller,
    // who releases it with Free.
    DvRunInCommittedTransaction(Conn.get(), [&] { schema = aBuilder->IntrospectSchema(Conn.get()); });
    return schema;
  }

  // The differences between the live schema and the registries. SQLite cannot add a foreign key
  // to an existing table, and has none of the relation: that item is expected there.
  TDvSchemaDiffArray Compare() {
    std::unique_ptr<TDvDDLBuilder, void (*)(TDvDDLBuilder*)> builder(NewBuilder(), [](TDvDDLBuilder* b) { b->Free(); });
    std::unique_ptr<TDvSchemaInfo, void (*)(TDvSchemaInfo*)> live(Introspect(builder.get()),
                                                                  [](TDvSchemaInfo* s) { s->Free(); });
    TDvSchemaDiffArray diffs =
        TDvSchemaDiff::Compare(DvRegistry(), DvRelationRegistry(), DvM2MRegistry(), live.get(), builder.get());
    if (Kind() == TTestEngineKind::SQLite) {
      const auto it = std::find_if(diffs.begin(), diffs.end(), [](const TDvSchemaDiffItem& d) {
        return d.Kind == sdkAddForeignKey && d.TableName == "RtOrder" && d.ColumnName == "CustomerID";
      });
      EXPECT_NE(it, diffs.end()) << DiffText(diffs);
      // Erasing end() is undefined, so when the item is missing the expectation above fails and
      // the list stays as it is.
      if (it != diffs.end()) diffs.erase(it);
    }
    return diffs;
  }

  // SQLite gets no scoForeignKeys, which is why Compare expects the order's foreign key to be
  // reported as missing there.
  TSchemaCreateOptions SchemaOptions() const {
    if (Kind() == TTestEngineKind::SQLite) return {scoIndexes, scoJunctionTables};
    return {scoIndexes, scoForeignKeys, scoJunctionTables};
  }

  // Each value is derived from aN, so rows differ and can be predicted. For 2: Score 20, Serial
  // 5000000002, Balance 2469.1357802468, Active false, Born in 1992, Level rlMid, one tag "t2".
  // The caller owns the result.
  TRtCustomerV1* NewCustomer(const std::string& aName, int aN) {
    auto* c = new TRtCustomerV1();
    c->Name = aName;
    c->Score = 10 * aN;
    c->Serial = int64_t(5000000000) + aN;
    c->Balance = 1234.5678901234 * aN;
    c->Active = aN % 2 == 1;
    c->Born = EncodeDateTime(1990 + aN, 3, 4, 5, 6, 7, 89);
    c->Level = aN % 2 ? rlHigh : rlMid;
    c->Levels = TSet<TRtLevel>{rlLow, rlHigh};
    c->Extra = Variant(int32_t(aN));
    c->Tags->Add("t" + std::to_string(aN));
    return c;
  }

  // Flattens a customer to one text, so rows saved and rows loaded compare as strings. Floats go
  // through DvFloatToStr because std::to_string prints six decimals and would hide a loss further
  // down in Balance.
  static std::string Describe(const TRtCustomerV1& c) {
    return std::to_string(c.ID) + "|" + c.Name + "|" + std::to_string(c.Score) + "|" + std::to_string(c.Serial) +
           "|" + DvFloatToStr(c.Balance) + "|" + (c.Active ? "T" : "F") + "|" + DvFloatToStr(c.Born) + "|" +
           std::to_string(c.Level) + "|" + std::to_string(c.Levels.Bits()) + "|" + VarToStr(c.Extra) + "|" +
           Trim(c.Tags->Text());
  }

  std::unique_ptr<TSQLConnection> Conn;
  TDvManager* M = nullptr;
};

TEST_P(SchemaEnginesTest, CreateCompareMigrateCompareRoundTrip) {
  RegisterModel(1);
  // This also records version 1: the migration below starts from it, and the history lists
  // "Initial schema creation" first.
  M->CreateSchema(Conn.get(), {}, SchemaOptions());

  // Introspection gives back what was created.
  {
    std::unique_ptr<TDvDDLBuilder, void (*)(TDvDDLBuilder*)> builder(NewBuilder(), [](TDvDDLBuilder* b) { b->Free(); });
    std::unique_ptr<TDvSchemaInfo, void (*)(TDvSchemaInfo*)> live(Introspect(builder.get()),
                                                                  [](TDvSchemaInfo* s) { s->Free(); });
    TRows tables;
    // Names are upper-cased and sorted because engines differ in how they fold and order them.
    for (const TDvTableInfo& t : live->Tables) tables.push_back(UpperCase(t.TableName));
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, TRows({"ADORVX", "RTCUSTOMER", "RTCUSTOMERTAG", "RTINVOICE", "RTORDER", "RTTAG"}));
    const TDvTableInfo& customer = live->Tables[static_cast<size_t>(live->FindTable("RtCustomer"))];
    EXPECT_EQ(customer.Columns.size(), 11u);
    ASSERT_EQ(customer.PrimaryKey.size(), 1u);
    EXPECT_TRUE(SameText(customer.PrimaryKey[0], "ID"));
    const TDvColumnInfo& name = customer.Columns[static_cast<size_t>(FindColumnInTable(customer.Columns, "Name"))];
    EXPECT_FALSE(name.IsNullable);
    if (Kind() != TTestEngineKind::SQLite) {
      EXPECT_EQ(name.MaxLength, 80);
    }
    EXPECT_GE(FindIndexByName(customer.Indexes, "IX_RtCustomer_Score"), 0);
    const TDvTableInfo& order = live->Tables[static_cast<size_t>(live->FindTable("RtOrder"))];
    const int32_t ix = FindIndexByName(order.Indexes, "IX_RtOrder_Customer");
    // A fatal check, since the next line uses ix as an index and -1 would reach outside the array.
    ASSERT_GE(ix, 0);
    EXPECT_EQ(order.Indexes[static_cast<size_t>(ix)].Columns.size(), 2u);
    if (Kind() != TTestEngineKind::SQLite) {
      ASSERT_EQ(order.ForeignKeys.size(), 1u);
      EXPECT_TRUE(SameText(order.ForeignKeys[0].ConstraintName, "fk_rtorder_customer"));
      EXPECT_TRUE(SameText(order.ForeignKeys[0].ReferencedTable, "RtCustomer"));
    }
  }
  // An unchanged model compares clean, also a second time.
  EXPECT_EQ(DiffText(Compare()), "");
  EXPECT_EQ(DiffText(Compare()), "");

  // Rows of version 1.
  TRows before;
  // The apostrophes in the names must survive the trip through SQL. The three rows get the IDs 1
  // to 3, on which the loading loop at the end relies.
  for (int n = 1; n <= 3; ++n) {
    std::unique_ptr<TRtCustomerV1> c(NewCustomer("Customer '" + std::to_string(n) + "'", n));
    M->Save(c.get());
    EXPECT_GT(c->ID, 0);
    // Described after Save, when the generated ID is in the object; the ID is part of the text
    // compared later.
    before.push_back(Describe(*c));
  }

  // Version 2: a new class, a new property of the tag, a new index, a removed index.
  RegisterModel(2);
  // The registries now hold version 2 while the database is still at version 1. The four
  // statements create RtNote, add Weight to RtTag, create the Balance index and drop the Score
  // index.
  const TUTF8StringArray planned = M->GenerateMigrationSQL(Conn.get(), 2, {}, {});
  EXPECT_EQ(planned.size(), 4u) << [&] {
    std::string s;
    for (const std::string& p : planned) s += p + "\n";
    return s;
  }();
  // A dry run changes nothing.
  const TDvMigrationResult dry = M->MigrateSchema(Conn.get(), 2, {moDryRun});
  EXPECT_EQ(dry.SQL, planned);
  // The same four differences are still open, so the dry run executed none of its SQL.
  EXPECT_EQ(Compare().size(), 4u);

  const TDvMigrationResult r = M->MigrateSchema(Conn.get(), 2, {});
  EXPECT_EQ(r.VersionBefore, 1);
  EXPECT_EQ(r.VersionAfter, 2);
  EXPECT_EQ(r.StatementsExecuted, 4);
  EXPECT_EQ(DiffText(Compare()), "");
  EXPECT_EQ(DiffText(Compare()), "");

  TDvSchemaMigrator* migrator = M->GetSchemaMigrator();
  // The tracker is the caller's to delete, while the migrator stays with the manager.
  std::unique_ptr<TDvMigrationTracker> tracker(migrator->CreateTracker(Conn.get()));
  TRows history;
  for (const TDvMigrationRecord& h : tracker->GetMigrationHistory())
    history.push_back(std::to_string(h.Version) + " " + h.Description);
  EXPECT_EQ(history, TRows({"1 Initial schema creation", "2 Migration to version 2"}));
  EXPECT_EQ(tracker->GetCurrentVersion(), 2);

  // The rows of version 1 are all there, unchanged.
  TRows after;
  for (int n = 1; n <= 3; ++n) {
    // Only the key is set before Load; everything else in the text has to come from the database.
    TRtCustomerV1 c;
    c.ID = n;
    M->Load(&c);
    after.push_back(Describe(c));
  }
  EXPECT_EQ(after, before);
}

DORV_ENGINE_SUITE(SchemaEnginesTest);

// PostgreSQL names constraints per table: two tables' foreign keys of one name stay apart.
TEST(SchemaPostgreSQL, ForeignKeysOfOneNameOnTwoTablesStayApart) {
  TTestDatabase db(TestEngine(TTestEngineKind::PostgreSQL));
  std::unique_ptr<TSQLConnection> conn = db.NewConnection();
  conn->SetTransaction(new TSQLTransaction(conn.get()));
  // Both foreign keys are called fk_same but differ in column, parent and delete rule. A catalog
  // query joining on the constraint name alone would mix them, for example listing p2 under c1.
  for (const char* sql :
       {"CREATE TABLE p1 (id INTEGER PRIMARY KEY)", "CREATE TABLE p2 (id INTEGER PRIMARY KEY)",
        "CREATE TABLE c1 (id INTEGER PRIMARY KEY, p INTEGER CONSTRAINT fk_same REFERENCES p1(id) ON DELETE CASCADE)",
        "CREATE TABLE c2 (id INTEGER PRIMARY KEY, q INTEGER CONSTRAINT fk_same REFERENCES p2(id))"})
    conn->ExecuteDirect(sql);
  conn->Transaction()->Commit();
  std::unique_ptr<TDvDDLBuilder, void (*)(TDvDDLBuilder*)> builder(new TDvDDLBuilder(nullptr),
                                                                    [](TDvDDLBuilder* b) { b->Free(); });
  builder->SetSQLDialect(dPostGres);
  std::unique_ptr<TDvSchemaInfo, void (*)(TDvSchemaInfo*)> live(builder->IntrospectSchema(conn.get()),
                                                                [](TDvSchemaInfo* s) { s->Free(); });
  TRows fks;
  for (const char* table : {"c1", "c2"})
    for (const TDvFKInfo& fk : live->Tables[static_cast<size_t>(live->FindTable(table))].ForeignKeys)
      fks.push_back(std::string(table) + ": " + fk.ConstraintName + " " + fk.ColumnName + " -> " +
                    fk.ReferencedTable + "." + fk.ReferencedColumn + " " + fk.OnDelete);
  // Exactly one key per table is expected. The second was declared without a delete rule, which
  // PostgreSQL reports as NO ACTION.
  EXPECT_EQ(fks, TRows({"c1: fk_same p -> p1.id CASCADE", "c2: fk_same q -> p2.id NO ACTION"}));
}

}  // namespace
