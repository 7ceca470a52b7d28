// The schema model and the comparison of the registries with an in-memory live schema: the
// type helpers, the order of the difference items over all eleven kinds, the tables that are
// never reported, index and foreign-key claiming, and the errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "Dorv.Schema.h"
#include "DvSchemaTestModel.h"

namespace {

// A wider key and a table named like a junction table, for the cases below.
class TSchemaTicket : public TPersistent {
public:
  // A 64-bit key, needed to show how the type of an auto-increment key depends on the dialect.
  int64_t ID = 0;
  int64_t Serial = 0;
  DV_PUBLISH(TSchemaTicket, TPersistent, DV_PROP(ID), DV_PROP(Serial));
};

// Its default table name, SchemaEnrollment, is also registered as a junction table in the
// foreign-key test, so one table plays both parts.
class TSchemaEnrollment : public TPersistent {
public:
  int32_t ID = 0;
  int32_t StudentID = 0;
  int32_t CourseID = 0;
  DV_PUBLISH(TSchemaEnrollment, TPersistent, DV_PROP(ID), DV_PROP(StudentID), DV_PROP(CourseID));
};

TDvColumnInfo Col(const std::string& aName, const std::string& aType, bool aNullable) {
  TDvColumnInfo c;
  c.ColumnName = aName;
  c.DataType = aType;
  c.IsNullable = aNullable;
  return c;
}

// The columns may stay empty because the comparison cases here match indexes by name.
TDvIndexInfo Idx(const std::string& aName, const TUTF8StringArray& aColumns = {}) {
  TDvIndexInfo i;
  i.IndexName = aName;
  i.Columns = aColumns;
  return i;
}

// The referenced column is fixed to ID; lookups in these tests go by constraint name, or by column
// and referenced table.
TDvFKInfo FK(const std::string& aName, const std::string& aColumn, const std::string& aRefTable) {
  TDvFKInfo f;
  f.ConstraintName = aName;
  f.ColumnName = aColumn;
  f.ReferencedTable = aRefTable;
  f.ReferencedColumn = "ID";
  return f;
}

// The primary key is left empty, and callers that need one set it afterwards. Without it a key
// column's nullability is compared like any other, which is why many tables below declare ID as
// nullable.
TDvTableInfo Table(const std::string& aName, const TDvColumnInfoArray& aColumns = {},
                   const TDvIndexInfoArray& aIndexes = {}, const TDvFKInfoArray& aFKs = {}) {
  TDvTableInfo t;
  t.TableName = aName;
  t.Columns = aColumns;
  t.Indexes = aIndexes;
  t.ForeignKeys = aFKs;
  return t;
}

// Index and foreign-key drops carry the live name in aDetail; table items leave both the column
// and the detail empty.
TDvSchemaDiffItem Item(TSchemaDiffKind aKind, const std::string& aTable, const std::string& aColumn = "",
                       const std::string& aDetail = "") {
  return TDvSchemaDiffItem{aKind, aTable, aColumn, aDetail};
}

// Compares private registries, not the global ones, with a live schema built by hand, so no
// database is involved. A test registers classes, fills Actual and calls Compare, and may change
// any of them and compare again.
class DvSchemaCompare : public testing::Test {
protected:
  // The logger comes first because the others are given it, and the registry comes before the
  // relation registries and the builder that point to it.
  void SetUp() override {
    Logger = new TDvLogger();
    Reg = new TDvRegistry();
    Reg->SetLogger(Logger);
    Rel = new TDvRelationRegistry();
    Rel->SetLogger(Logger);
    Rel->SetRegistry(Reg);
    M2M = new TDvManyToManyRegistry();
    M2M->SetLogger(Logger);
    M2M->SetRegistry(Reg);
    Builder = new TDvDDLBuilder();
    Builder->SetLogger(Logger);
    Builder->SetRegistry(Reg);
    Actual = new TDvSchemaInfo();
  }

  // Frees in the reverse order of creation, so no object outlives one it points to.
  void TearDown() override {
    Actual->Free();
    Builder->Free();
    M2M->Free();
    Rel->Free();
    Reg->Free();
    Logger->Free();
  }

  // Tables get their default names, the class name without its leading T, so TSchemaCustomer is
  // looked for as SchemaCustomer.
  TPersisterDef* Register(TClass aClass) { return Reg->RegisterPersister(aClass, TRTTIPersister::StaticClass()); }

  // The class must be registered and the property mapped, as neither lookup is checked here.
  TDvFieldMap* Field(TClass aClass, const char* aProperty) {
    return Reg->FindPersister(aClass)->FieldMap()->FindByPropertyName(aProperty);
  }

  // Keeps the options already set on the field and adds the new ones.
  void AddOptions(TClass aClass, const char* aProperty, TDvFieldOptions aOptions) {
    TDvFieldMap* f = Field(aClass, aProperty);
    f->SetOptions(f->Options() + aOptions);
  }

  TDvSchemaDiffArray Compare() { return TDvSchemaDiff::Compare(Reg, Rel, M2M, Actual, Builder); }

  // The fixture owns all six objects; TearDown releases them with Free.
  TDvLogger* Logger = nullptr;
  TDvRegistry* Reg = nullptr;
  TDvRelationRegistry* Rel = nullptr;
  TDvManyToManyRegistry* M2M = nullptr;
  TDvDDLBuilder* Builder = nullptr;
  TDvSchemaInfo* Actual = nullptr;
};

// ---------------------------------------------------------------------------------------------

TEST(DvSchemaModel, FindTableTakesTheFirstNameMatchIgnoringAsciiCase) {
  TDvSchemaInfo schema;
  EXPECT_EQ(schema.FindTable("Customer"), -1);
  EXPECT_FALSE(schema.TableExists("Customer"));
  // CUSTOMER and customer differ only in case, so looking for Customer has to stop at the first,
  // index 1. The last literal is split because e is a hex digit and would otherwise be read as
  // part of the escape before it.
  schema.Tables = {Table("Invoice"), Table("CUSTOMER"), Table("customer"), Table("Stra\xC3\x9F" "e")};
  EXPECT_EQ(schema.FindTable("Customer"), 1);
  EXPECT_EQ(schema.FindTable("invoice"), 0);
  // A prefix is not a match; the whole name has to agree.
  EXPECT_EQ(schema.FindTable("Custom"), -1);
  // Only ASCII letters fold: a non-ASCII letter must be spelled exactly.
  EXPECT_EQ(schema.FindTable("STRA\xC3\x9F" "E"), 3);
  EXPECT_EQ(schema.FindTable("STRASSE"), -1);
  EXPECT_TRUE(schema.TableExists("INVOICE"));
}

TEST(DvSchemaModel, TableRecordsAreValues) {
  TDvTableInfo a = Table("T", {Col("A", "INT", true)}, {Idx("ix", {"A"})}, {FK("fk", "A", "P")});
  a.PrimaryKey = {"A"};
  TDvTableInfo b = a;
  // The copy is changed at three depths: a column record, the column list inside an index, and the
  // key list. The original keeps its values only if every nested array was copied as well.
  b.Columns[0].ColumnName = "B";
  b.Indexes[0].Columns.push_back("B");
  b.PrimaryKey[0] = "B";
  EXPECT_EQ(a.Columns[0].ColumnName, "A");
  EXPECT_EQ(a.Indexes[0].Columns, TUTF8StringArray({"A"}));
  EXPECT_EQ(a.PrimaryKey, TUTF8StringArray({"A"}));
}

TEST(DvSchemaTypes, ExtractBaseTypeCutsAtTheMarkersKeepingCase) {
  // Each pair is a column definition and the type left after cutting. In the first long case the
  // text ends before " NOT ", so UNIQUE and DEFAULT go with it. "NOTE NOTHING" stays whole because
  // the blank, N, O, T in it are followed by H and not by a blank.
  const std::pair<std::string, std::string> cases[] = {
      {"INT", "INT"},
      {"VARCHAR(50) NOT NULL UNIQUE DEFAULT 'x'", "VARCHAR(50)"},
      {"  int not null", "int"},
      {"varchar(10) unique", "varchar(10)"},
      {"INT DEFAULT 7", "INT"},
      {"DECIMAL(10,2) default 2.5", "DECIMAL(10,2)"},
      // " UNIQUE" needs no blank after it; " NOT " and " DEFAULT " do.
      {"VARCHAR(9) UNIQUEX", "VARCHAR(9)"},
      {"NOTE NOTHING", "NOTE NOTHING"},
      {"INT DEFAULTS", "INT DEFAULTS"},
      // The cut text is trimmed, control characters included.
      {"\tBIGINT\n NOT NULL", "BIGINT"},
      {"", ""},
  };
  for (const auto& [def, type] : cases) EXPECT_EQ(ExtractBaseType(def), type) << def;
}

TEST(DvSchemaTypes, NormalizeAndMatchUseWholeTextAliases) {
  // Text is trimmed and upper-cased, then replaced only if all of it equals an alias. So
  // "character varying" becomes VARCHAR, while "character varying(30)" is merely upper-cased, its
  // length keeping it from matching.
  const std::pair<std::string, std::string> normalized[] = {
      {" integer ", "INT"}, {"Boolean", "BOOL"}, {"character varying", "VARCHAR"}, {"int4", "INT"},
      {"INT8", "BIGINT"},   {"int2", "SMALLINT"}, {"real", "FLOAT"}, {"double precision", "FLOAT"},
      {"clob", "TEXT"},     {"character varying(30)", "CHARACTER VARYING(30)"}, {"INTEGER(11)", "INTEGER(11)"},
      {"varchar(255)", "VARCHAR(255)"},
      // How the servers' catalogs name PostgreSQL's CHAR, MySQL's DOUBLE and Firebird's text BLOB.
      {"character", "CHAR"}, {"double", "FLOAT"}, {"BLOB SUB_TYPE 1", "BLOB"}};
  for (const auto& [type, norm] : normalized) EXPECT_EQ(NormalizeTypeName(type), norm) << type;

  // Expected is the type the model asks for, Actual the one found in the live table.
  struct TCase {
    const char* Expected;
    const char* Actual;
    bool Match;
  };
  // Both sides are normalized before they are compared. "int4" becomes INT and matches;
  // "INTEGER(11)" is no alias as a whole and stays different from INT, and a missing length also
  // counts as a difference.
  const TCase matches[] = {
      {"INT", "integer", true},
      {"INT", "int4", true},
      {"FLOAT", "double precision", true},
      {"VARCHAR(255)", "varchar(255)", true},
      {"BIGINT", "int8", true},
      {"BOOLEAN", "bool", true},
      {"VARCHAR(255)", "CHARACTER VARYING(255)", false},
      {"INT", "INTEGER(11)", false},
      {"VARCHAR(255)", "VARCHAR", false},
      {"SMALLINT", "INT", false},
  };
  for (const TCase& c : matches) EXPECT_EQ(TypesMatch(c.Expected, c.Actual), c.Match) << c.Expected << " / " << c.Actual;
}

TEST(DvSchemaTypes, InternalTablesAreTheFrameworkPrefixInAnyCase) {
  // The closing underscore belongs to the prefix: "_dorv_" alone is internal, "_dorv" is not. The
  // prefix must also stand at the start, so "x_dorv_y" is an ordinary table.
  const std::pair<const char*, bool> cases[] = {
      {"_dorv_migrations", true}, {"_DORV_MIGRATIONS", true}, {"_Dorv_x", true}, {"_dorv_", true},
      {"_dor", false},            {"_dorv", false},          {"dorv_x", false}, {"x_dorv_y", false},
      {"", false}};
  for (const auto& [name, internal] : cases) EXPECT_EQ(IsInternalTable(name), internal) << name;
}

TEST(DvSchemaTypes, ForeignKeyLookupPrefersTheConstraintName) {
  const TDvFKInfoArray fks = {FK("fk_a", "CustomerID", "Customer"), FK("FK_B", "OtherID", "Other"),
                              FK("fk_c", "CustomerID", "customer")};
  // Column and parent would lead to entry 0, but the name, matched without regard to case, points
  // to entry 1 and wins.
  EXPECT_EQ(FindFKByNameOrColumns(fks, "fk_b", "CustomerID", "Customer"), 1);
  // A name that matches nothing falls back to column and referenced table.
  EXPECT_EQ(FindFKByNameOrColumns(fks, "fk_none", "customerid", "CUSTOMER"), 0);
  // With an empty name the search goes straight to column and parent.
  EXPECT_EQ(FindFKByNameOrColumns(fks, "", "OtherID", "Other"), 1);
  // Both parts must agree: entry 1 has this column but refers to Other, so nothing is found.
  EXPECT_EQ(FindFKByNameOrColumns(fks, "", "OtherID", "Customer"), -1);
  EXPECT_EQ(FindFKByNameOrColumns({}, "fk_a", "CustomerID", "Customer"), -1);
}

// ---------------------------------------------------------------------------------------------

// One schema that yields every kind of difference, in the order the comparison promises.
TEST_F(DvSchemaCompare, ItemsComeInPassOrderOverAllKinds) {
  Register(TSchemaCustomer::StaticClass());
  Register(TSchemaInvoice::StaticClass());
  Register(TSchemaLine::StaticClass());
  Register(TSchemaStudent::StaticClass());
  Register(TSchemaCourse::StaticClass());
  // The live Name column is nullable, so this option produces the NOT NULL item.
  AddOptions(TSchemaCustomer::StaticClass(), "Name", {foRequired});
  Reg->FindPersister(TSchemaCustomer::StaticClass())->SetIndexes({{"Name", "IX_Customer_Name"}});
  Rel->RegisterRelationship(TSchemaCustomer::StaticClass(), TSchemaInvoice::StaticClass(), "CustomerID", false, "");
  // The child table SchemaLine is absent from the live schema, so this relation yields no
  // foreign-key item of its own; the item that adds the table stands for it.
  Rel->RegisterRelationship(TSchemaInvoice::StaticClass(), TSchemaLine::StaticClass(), "InvoiceID", false, "");
  M2M->RegisterManyToMany(TSchemaStudent::StaticClass(), TSchemaCourse::StaticClass(), "StudentCourse", "StudentID",
                          "CourseID", false, "", "");

  // The internal table and the two key-backed indexes must leave no trace in the result. The
  // invoice columns are spelled "int4" and " double precision " and still match INT and FLOAT, so
  // that table contributes foreign-key items only.
  Actual->Tables = {
      Table("_DORV_MIGRATIONS", {Col("ID", "INTEGER", false)}),
      Table("SchemaCustomer",
            {Col("ID", "integer", false), Col("Name", "CHARACTER VARYING(255)", true), Col("Legacy", "TEXT", true)},
            {Idx("customer_PK"), Idx("sqlite_autoindex_customer_1"), Idx("ix_old")}),
      Table("Archive", {Col("ID", "INT", true)}),
      Table("SchemaInvoice",
            {Col("ID", "INT", true), Col("CustomerID", "int4", true), Col("Total", " double precision ", true)}, {},
            {FK("fk_invoice_other", "Total", "Other")}),
      Table("SchemaStudent", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true)}),
      Table("SchemaCourse", {Col("ID", "INT", true), Col("Title", "VARCHAR(255)", true)}),
  };

  // Table items come first, then the customer's columns, with type before nullability for the same
  // column, then indexes and finally foreign keys. Within the index and foreign-key groups
  // additions precede drops. Name appears twice because its type and its nullability both differ;
  // the nullability detail states what the model wants, not what is live.
  const TDvSchemaDiffArray expected = {
      Item(sdkAddTable, "SchemaLine"),
      Item(sdkDropTable, "Archive"),
      Item(sdkAddJunctionTable, "StudentCourse"),
      // A key column without foRequired on a NOT NULL live column is reported as well.
      Item(sdkAlterColumnNullable, "SchemaCustomer", "ID", "NULL"),
      Item(sdkAlterColumnType, "SchemaCustomer", "Name", "expected=VARCHAR(255) actual=CHARACTER VARYING(255)"),
      Item(sdkAlterColumnNullable, "SchemaCustomer", "Name", "NOT NULL"),
      Item(sdkAddColumn, "SchemaCustomer", "City"),
      Item(sdkDropColumn, "SchemaCustomer", "Legacy"),
      Item(sdkAddIndex, "SchemaCustomer", "", "IX_Customer_Name"),
      Item(sdkDropIndex, "SchemaCustomer", "", "ix_old"),
      Item(sdkAddForeignKey, "SchemaInvoice", "CustomerID", "parent=SchemaCustomer"),
      Item(sdkDropForeignKey, "SchemaInvoice", "Total", "fk_invoice_other"),
  };
  EXPECT_EQ(Compare(), expected);
}

TEST_F(DvSchemaCompare, EmptyRegistriesReportEveryOrdinaryTableOnly) {
  EXPECT_TRUE(Compare().empty());
  // The first three names carry the internal prefix in different cases and are skipped. "_dor" is
  // too short for it and is reported like any other table without a class.
  Actual->Tables = {Table("_DORV_MIGRATIONS"), Table("_dorv_locks"), Table("_Dorv_x"), Table("_dor"),
                    Table("Orphan")};
  const TDvSchemaDiffArray expected = {Item(sdkDropTable, "_dor"), Item(sdkDropTable, "Orphan")};
  EXPECT_EQ(Compare(), expected);
}

TEST_F(DvSchemaCompare, JunctionTablesAreNeitherSurplusNorMissingWhenPresent) {
  Register(TSchemaStudent::StaticClass());
  Register(TSchemaCourse::StaticClass());
  M2M->RegisterManyToMany(TSchemaStudent::StaticClass(), TSchemaCourse::StaticClass(), "StudentCourse", "StudentID",
                          "CourseID", false, "", "");
  // The live junction table has no CourseID column and one foreign key that no relation covers,
  // yet nothing is reported: for a pure junction table its presence is enough. The other names
  // differ from the model in case only.
  Actual->Tables = {Table("schemastudent", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true)}),
                    Table("SCHEMACOURSE", {Col("id", "INT", true), Col("title", "varchar(255)", true)}),
                    Table("STUDENTCOURSE", {Col("StudentID", "INT", false)}, {},
                          {FK("fk_any", "StudentID", "SchemaStudent")})};
  EXPECT_TRUE(Compare().empty());
}

TEST_F(DvSchemaCompare, MissingTableYieldsOnlyItsAddItem) {
  Register(TSchemaCustomer::StaticClass());
  Register(TSchemaInvoice::StaticClass());
  Rel->RegisterRelationship(TSchemaCustomer::StaticClass(), TSchemaInvoice::StaticClass(), "CustomerID", false, "");
  // The parent table is complete, so the one item left is the missing child. Its columns and its
  // foreign key are not listed separately.
  Actual->Tables = {Table("SchemaCustomer", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true),
                                              Col("City", "VARCHAR(255)", true)})};
  const TDvSchemaDiffArray expected = {Item(sdkAddTable, "SchemaInvoice")};
  EXPECT_EQ(Compare(), expected);
}

TEST_F(DvSchemaCompare, KeyBackedLiveIndexesAreNeverSurplus) {
  Register(TSchemaStudent::StaticClass());
  // "_pk" anywhere in the name, in any case, or the SQLite automatic-index prefix marks an index
  // as backing a key. "pkname" has no underscore before pk, so it counts as an ordinary index and
  // is surplus.
  Actual->Tables = {Table("SchemaStudent", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true)},
                          {Idx("customer_PK"), Idx("x_pk_y"), Idx("sqlite_autoindex_customer_1"),
                           Idx("SQLITE_AUTOINDEX_X"), Idx("pkname"), Idx("ix_student_name")})};
  // The registered name differs in case from the live ix_student_name and still claims it, even
  // though the live record lists no columns.
  Reg->FindPersister(TSchemaStudent::StaticClass())->SetIndexes({{"Name", "IX_STUDENT_NAME"}});
  const TDvSchemaDiffArray expected = {Item(sdkDropIndex, "SchemaStudent", "", "pkname")};
  EXPECT_EQ(Compare(), expected);
}

TEST_F(DvSchemaCompare, ForeignKeysAreClaimedByNameOrByColumnAndParent) {
  Register(TSchemaCustomer::StaticClass());
  Register(TSchemaInvoice::StaticClass());
  Register(TSchemaLine::StaticClass());
  Register(TSchemaEnrollment::StaticClass());
  // Registered first, so this is the relation that GetRelation(0) returns when its constraint name
  // is set and cleared below.
  Rel->RegisterRelationship(TSchemaCustomer::StaticClass(), TSchemaInvoice::StaticClass(), "CustomerID", false, "");
  Rel->RegisterRelationship(TSchemaInvoice::StaticClass(), TSchemaLine::StaticClass(), "InvoiceID", false, "");
  // A named constraint is found by its name even on another column.
  Rel->GetRelation(0)->SetConstraintName("fk_named");
  // A mapped class whose table is also a junction table: all its foreign keys are claimed.
  Register(TSchemaStudent::StaticClass());
  Register(TSchemaCourse::StaticClass());
  M2M->RegisterManyToMany(TSchemaStudent::StaticClass(), TSchemaCourse::StaticClass(), "SchemaEnrollment",
                          "StudentID", "CourseID", false, "", "");

  const auto cols = [](std::initializer_list<const char*> aNames) {
    TDvColumnInfoArray result;
    // Wrapping "Total" in std::string compares the characters; two const char pointers would be
    // compared by address.
    for (const char* n : aNames) result.push_back(Col(n, n == std::string("Total") ? "FLOAT" : "INT", true));
    return result;
  };
  // FK_NAMED sits on Total and refers to Elsewhere, so nothing but its name ties it to the
  // customer relation. The two keys of SchemaEnrollment belong to no registered relation and are
  // claimed through the junction registration.
  Actual->Tables = {
      Table("SchemaCustomer", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true),
                               Col("City", "VARCHAR(255)", true)}),
      Table("SchemaInvoice", cols({"ID", "CustomerID", "Total"}), {}, {FK("FK_NAMED", "Total", "Elsewhere")}),
      // Right column, wrong parent: neither claimed nor matching.
      Table("SchemaLine", cols({"ID", "InvoiceID", "Qty"}), {}, {FK("fk_line_x", "InvoiceID", "SchemaCustomer")}),
      Table("SchemaEnrollment", cols({"ID", "StudentID", "CourseID"}), {},
            {FK("fk_e1", "StudentID", "SchemaStudent"), FK("fk_e2", "CourseID", "SchemaCourse")}),
      Table("SchemaStudent", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true)}),
      Table("SchemaCourse", {Col("ID", "INT", true), Col("Title", "VARCHAR(255)", true)}),
  };
  // The key on SchemaLine.InvoiceID has another parent than the relation, so the same column
  // yields both an addition and a drop.
  const TDvSchemaDiffArray expected = {
      Item(sdkAddForeignKey, "SchemaLine", "InvoiceID", "parent=SchemaInvoice"),
      Item(sdkDropForeignKey, "SchemaLine", "InvoiceID", "fk_line_x"),
  };
  EXPECT_EQ(Compare(), expected);

  // Without its name the relation matches by column and parent only.
  Rel->GetRelation(0)->SetConstraintName("");
  // FK_NAMED now matches neither by name nor by column and parent, which adds a second pair of
  // items. Additions for both tables come before the drops for both, so the order is not table by
  // table.
  const TDvSchemaDiffArray unnamed = {
      Item(sdkAddForeignKey, "SchemaInvoice", "CustomerID", "parent=SchemaCustomer"),
      Item(sdkAddForeignKey, "SchemaLine", "InvoiceID", "parent=SchemaInvoice"),
      Item(sdkDropForeignKey, "SchemaInvoice", "Total", "FK_NAMED"),
      Item(sdkDropForeignKey, "SchemaLine", "InvoiceID", "fk_line_x"),
  };
  EXPECT_EQ(Compare(), unnamed);
}

TEST_F(DvSchemaCompare, RelationsWithAnUnregisteredClassAreSkipped) {
  Register(TSchemaCustomer::StaticClass());
  Register(TSchemaInvoice::StaticClass());
  Rel->RegisterRelationship(TSchemaCustomer::StaticClass(), TSchemaInvoice::StaticClass(), "CustomerID", false, "");
  // The relation has no constraint name here, so fk_x is claimed through its column and its parent
  // table.
  Actual->Tables = {Table("SchemaCustomer", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true),
                                              Col("City", "VARCHAR(255)", true)}),
                    Table("SchemaInvoice", {Col("ID", "INT", true), Col("CustomerID", "INT", true),
                                             Col("Total", "FLOAT", true)}, {},
                          {FK("fk_x", "CustomerID", "SchemaCustomer")})};
  EXPECT_TRUE(Compare().empty());
  // With either class unknown to the registry the relation neither asks for its foreign key nor
  // claims the live one.
  const TDvSchemaDiffArray expected = {Item(sdkDropForeignKey, "SchemaInvoice", "CustomerID", "fk_x")};
  // TSchemaTicket is never registered in this test, which makes the parent unknown.
  Rel->GetRelation(0)->SetParentClass(TSchemaTicket::StaticClass());
  EXPECT_EQ(Compare(), expected);
  // The parent is put back before the child is replaced, so each side is tested alone.
  Rel->GetRelation(0)->SetParentClass(TSchemaCustomer::StaticClass());
  Rel->GetRelation(0)->SetChildClass(TSchemaTicket::StaticClass());
  EXPECT_EQ(Compare(), expected);
}

TEST_F(DvSchemaCompare, ColumnTypesFollowTheBuildersDialect) {
  Register(TSchemaTicket::StaticClass());
  TDvSchemaInfo& s = *Actual;
  // Both properties are 64 bits wide and both live columns are INTEGER, so being an auto-increment
  // key is what separates them.
  s.Tables = {Table("SchemaTicket", {Col("ID", "INTEGER", true), Col("Serial", "INTEGER", true)})};
  // An auto-increment key is created as INTEGER whatever its width; a plain wide column is not.
  AddOptions(TSchemaTicket::StaticClass(), "ID", {foAutoInc});
  // Serial is expected as BIGINT, which is no alias of INTEGER, while ID raises nothing.
  const TDvSchemaDiffArray expected = {
      Item(sdkAlterColumnType, "SchemaTicket", "Serial", "expected=BIGINT actual=INTEGER")};
  EXPECT_EQ(Compare(), expected);

  Register(TProductV1::StaticClass());
  s.Tables.push_back(
      Table("ProductV1", {Col("ID", "INT", true), Col("Name", "VARCHAR(255)", true), Col("Active", "BOOLEAN", true)}));
  // The live BOOLEAN matches this dialect's type for Active, so the product table adds no item.
  Builder->SetSQLDialect(dSQLite);
  EXPECT_EQ(Compare(), expected);
  Builder->SetSQLDialect(dVanilla);
  // The registries and the live tables are unchanged; only the dialect moved, and with it the
  // expected type of Active, from BOOLEAN to SMALLINT.
  const TDvSchemaDiffArray vanilla = {
      Item(sdkAlterColumnType, "SchemaTicket", "Serial", "expected=BIGINT actual=INTEGER"),
      Item(sdkAlterColumnType, "ProductV1", "Active", "expected=SMALLINT actual=BOOLEAN")};
  EXPECT_EQ(Compare(), vanilla);
}

// The servers' catalogs give a character type's length apart from its name, and make key columns
// NOT NULL whatever the field says: neither is a difference.
TEST_F(DvSchemaCompare, CatalogLengthsAndKeyColumnsGiveNoFalseDifferences) {
  Register(TSchemaCustomer::StaticClass());
  // Builds a column the way a server catalog describes it, with the bare type name and the length
  // apart. It is named Name, so a column for City has to be renamed afterwards.
  const auto live = [](const char* aType, int32_t aLength) {
    TDvColumnInfo c = Col("Name", aType, true);
    c.MaxLength = aLength;
    return c;
  };
  struct TCase {
    TDvColumnInfo Name;
    bool Match;
  };
  // The length is joined to the bare name before comparing: "character varying" with 255 becomes
  // VARCHAR(255) and matches, with 80 it does not. A length of 0 leaves plain VARCHAR, which lacks
  // the size the model asks for, and "text" stays a different type whatever its length.
  const TCase cases[] = {
      {live("character varying", 255), true},
      {live("varchar", 255), true},
      {live("VARCHAR", 255), true},
      {live("character varying", 80), false},
      {live("varchar", 0), false},
      // A type text that carries a length is compared as it stands.
      {live("CHARACTER VARYING(255)", 255), false},
      {live("text", 255), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name.DataType + "/" + std::to_string(c.Name.MaxLength));
    // ID is NOT NULL here without foRequired on the field. The primary key set below keeps that
    // from being reported, so a difference can only come from Name.
    TDvTableInfo table = Table("SchemaCustomer", {Col("ID", "integer", false), c.Name, live("VARCHAR", 255)});
    table.Columns[2].ColumnName = "City";
    table.PrimaryKey = {"ID"};
    Actual->Tables = {table};
    const TDvSchemaDiffArray diffs = Compare();
    // On a mismatch the detail quotes the live type name as the catalog gave it, without the
    // separate length.
    if (c.Match)
      EXPECT_TRUE(diffs.empty());
    else
      EXPECT_EQ(diffs, TDvSchemaDiffArray({Item(sdkAlterColumnType, "SchemaCustomer", "Name",
                                                "expected=VARCHAR(255) actual=" + c.Name.DataType)}));
  }

  // The key column, NOT NULL on the servers and nullable as SQLite reports it, is the primary
  // key's; without a live primary key its nullability is compared as any other.
  for (bool nullable : {false, true}) {
    TDvTableInfo table = Table("SchemaCustomer", {Col("ID", "integer", nullable), live("varchar", 255),
                                                  live("varchar", 255)});
    table.Columns[2].ColumnName = "City";
    // Lower case on purpose of the check: the key column ID must be recognized without regard to
    // case.
    table.PrimaryKey = {"id"};
    Actual->Tables = {table};
    EXPECT_TRUE(Compare().empty()) << nullable;
    Actual->Tables[0].PrimaryKey.clear();
    // With the key gone, a NOT NULL live column differs from the optional field and gives one
    // item; a nullable one agrees with it and gives none.
    EXPECT_EQ(Compare().size(), nullable ? 0u : 1u) << nullable;
  }
}

// An auto-increment key is typed alike by CREATE TABLE, ADD COLUMN, ALTER COLUMN TYPE and the
// comparison: INTEGER, or BIGINT for a 64-bit key where INTEGER holds 32 bits.
TEST_F(DvSchemaCompare, AutoIncrementKeyTypesAgreeEverywhere) {
  Register(TSchemaTicket::StaticClass());
  AddOptions(TSchemaTicket::StaticClass(), "ID", {foAutoInc});
  TDvFieldMap* id = Field(TSchemaTicket::StaticClass(), "ID");
  // AlterType is null where no ALTER statement is checked, as for SQLite.
  struct TCase {
    TSQLDialect Dialect;
    const char* LiveType;
    const char* Create;
    const char* AlterType;
  };
  // Serial, a plain 64-bit column, stays BIGINT throughout. PostgreSQL's BIGSERIAL is a shorthand
  // for creating columns only, so changing the type has to say BIGINT. MySQL's MODIFY COLUMN
  // restates the whole definition, so NOT NULL and AUTO_INCREMENT must be repeated or they would
  // be lost.
  const TCase cases[] = {
      {dSQLite, "INTEGER", "CREATE TABLE SchemaTicket (ID INTEGER PRIMARY KEY, Serial BIGINT)", nullptr},
      {dPostGres, "bigint", "CREATE TABLE SchemaTicket (ID BIGSERIAL PRIMARY KEY, Serial BIGINT)",
       "ALTER TABLE SchemaTicket ALTER COLUMN ID TYPE BIGINT"},
      {dMySQL, "bigint", "CREATE TABLE SchemaTicket (ID BIGINT PRIMARY KEY AUTO_INCREMENT, Serial BIGINT)",
       "ALTER TABLE SchemaTicket MODIFY COLUMN ID BIGINT NOT NULL AUTO_INCREMENT"},
      {dFirebird3, "BIGINT",
       "CREATE TABLE SchemaTicket (ID BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, Serial BIGINT)",
       "ALTER TABLE SchemaTicket ALTER COLUMN ID TYPE BIGINT"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(TDialectHelper::ToString(c.Dialect));
    Builder->SetSQLDialect(c.Dialect);
    TPersisterDef* def = Reg->FindPersister(TSchemaTicket::StaticClass());
    EXPECT_EQ(Builder->GetCreateSQL(def->GetTableName(), def->FieldMap()->AsArray()), c.Create);
    const std::string create = c.Create;
    // Cuts the key's definition out of the CREATE text, so ADD COLUMN is held to the same wording.
    // For SQLite "(ID " is at 26 and ", Serial" at 49, which gives 19 characters from 30: "INTEGER
    // PRIMARY KEY".
    const std::string column = create.substr(create.find("(ID ") + 4, create.find(", Serial") - create.find("(ID ") - 4);
    // Firebird's syntax is ADD without the word COLUMN.
    EXPECT_EQ(Builder->GetAddColumnSQL("SchemaTicket", id),
              std::string("ALTER TABLE SchemaTicket ADD ") + (c.Dialect == dFirebird3 ? "" : "COLUMN ") + "ID " +
                  column);
    if (c.AlterType) {
      EXPECT_EQ(Builder->GetAlterColumnTypeSQL("SchemaTicket", "ID", id), c.AlterType);
    }
    // The live key is NOT NULL and listed as the primary key, as a server reports it, and must
    // compare clean in the dialect just used.
    TDvTableInfo table = Table("SchemaTicket", {Col("ID", c.LiveType, false), Col("Serial", "BIGINT", true)});
    table.PrimaryKey = {"ID"};
    Actual->Tables = {table};
    EXPECT_TRUE(Compare().empty());
  }
}

TEST_F(DvSchemaCompare, NilArgumentsRaise) {
  // Each call passes null for one argument and valid objects for the rest, so the message must
  // name that very argument.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { TDvSchemaDiff::Compare(nullptr, Rel, M2M, Actual, Builder); }, "ARegistry"},
      {[&] { TDvSchemaDiff::Compare(Reg, nullptr, M2M, Actual, Builder); }, "ARelationRegistry"},
      {[&] { TDvSchemaDiff::Compare(Reg, Rel, nullptr, Actual, Builder); }, "AM2MRegistry"},
      {[&] { TDvSchemaDiff::Compare(Reg, Rel, M2M, nullptr, Builder); }, "AActual"},
      {[&] { TDvSchemaDiff::Compare(Reg, Rel, M2M, Actual, nullptr); }, "ADDLBuilder"},
  };
  for (const auto& [call, name] : cases) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << name;
    } catch (const EDorv& e) {
      // The handler would also accept classes derived from EDorv, so the class name is checked to
      // pin the exact type.
      EXPECT_STREQ(e.ClassName(), "EDorv");
      EXPECT_EQ(e.Message(), std::string("TDvSchemaDiff.Compare: ") + name + " must not be nil");
    }
  }
}

TEST_F(DvSchemaCompare, ColumnTypingErrorsPassUnchanged) {
  Register(TSchemaStudent::StaticClass());
  // Forces a kind the builder has no column type for, so the comparison fails while it works out
  // the expected type of Name.
  Field(TSchemaStudent::StaticClass(), "Name")->SetPropertyKind(tkQWord);
  Actual->Tables = {Table("SchemaStudent", {Col("ID", "INT", true), Col("Name", "TEXT", true)})};
  try {
    // The exception must arrive with the builder's own class and message, not wrapped or reworded
    // by the comparison.
    Compare();
    ADD_FAILURE() << "no exception";
  } catch (const EDorvDDL& e) {
    EXPECT_EQ(e.Message(), "TDvDDLBuilder.GetPropertyDefSQL: Unsupported object property type: \"tkQWord\"");
  }
}

}  // namespace
