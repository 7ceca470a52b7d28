// The DDL builder's statements that change a live schema: ADD/DROP COLUMN, column type and
// nullability changes, DROP TABLE/INDEX/FOREIGN KEY per dialect, the unsafe-name check and the
// quoting of live names, the migration SQL of schema differences with its lookups and errors,
// and introspection through the driver. The statements SQLite accepts run on real SQLite files.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Relations.h"
#include "Dorv.Schema.h"
#include "DvDDLTestModel.h"
#include "SQLDB.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// Each expected builder message starts with this text, followed by the operation that raised it,
// for example "TDvDDLBuilder.GetAddColumnSQL: AField must not be nil". Messages are compared as
// whole strings, so a changed word in the builder has to be followed here. The one message checked
// without the prefix is the driver's own, in the introspection test.
const std::string kPrefix = "TDvDDLBuilder.";
// StatementFormsPerDialect runs its whole table once for each entry. A dialect absent from this
// list has no statement forms checked there, while the other tests pick their dialect themselves.
const TSQLDialect kAllDialects[] = {dVanilla, dFirebird, dFirebird3, dPostGres,
                                    dSQLServer, dMySQL, dOracle, dSQLite};

// aDialect is the dialect's identifier as the message prints it, such as "dSQLite", not a product
// name. The text says ALTER COLUMN for both the type and the nullability change; just the
// operation in front differs.
std::string NotSupported(const std::string& aOperation, const std::string& aDialect) {
  return kPrefix + aOperation + ": ALTER COLUMN is not supported by " + aDialect +
         " dialect - use recreate-table pattern";
}

// The refused name appears in the message unescaped, so a name holding a newline gives a message
// with a newline in it. The operation is MaybeQuoteIdentifier whichever statement was being built,
// which lets one expectation serve all the places that take a name.
std::string Unsafe(const std::string& aName) {
  return kPrefix + "MaybeQuoteIdentifier: SQL identifier \"" + aName + "\" contains unsafe characters";
}

// The statement aAction gives, or "error: " and the message of the EDorvDDL it raises; any other
// exception fails the test.
std::string Outcome(const std::function<std::string()>& aAction) {
  // Turning the exception into text lets a table row hold either a statement or an error in the
  // same string field, and lets both be checked with one EXPECT_EQ.
  try {
    return aAction();
  } catch (const EDorvDDL& e) {
    // The "error: " marker keeps a message from passing as a statement with the same text. Err
    // adds the same marker on the expected side, so the two must change together.
    return "error: " + std::string(e.Message());
  } catch (const std::exception& e) {
    // The failure is recorded here because an exception of another type is not an outcome that a
    // test can expect. The empty string then lets the caller's comparison run on instead of ending
    // the test.
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return "";
  }
}

std::string Err(const std::string& aMessage) { return "error: " + aMessage; }

// Fixture for the statement and migration tests, working on the builder B and the registries Reg,
// Rel and M2M. Col makes loose fields for direct calls to the builder, RegisterShop fills the
// registries for tests that need lookups, and Migration turns a list of differences into one
// comparable string. ErrorLines holds what was logged, so a test that counts its entries must
// clear it or check it before the next failing call.
class DvDDLAlter : public TDDLFixture<> {
protected:
  static TDvFieldMap* Col(TDvFieldMapList& aMap, const std::string& aName, TTypeKind aKind, int32_t aMax = 0,
                          TDvFieldOptions aOptions = {}) {
    // Property name and field name are both aName, so the column in the SQL reads as the test
    // spells it. The returned pointer belongs with aMap: tests keep the list alive while they use
    // the field and do not free it.
    TDvFieldMap* f = aMap.AddField(aName, aName, aOptions);
    f->SetPropertyKind(aKind);
    f->SetMaxSize(aMax);
    return f;
  }

  // Customer (index IX_Customer_City) <- Invoice <- Line, registered children first; Student and
  // Course joined by StudentCourse.
  void RegisterShop() {
    Register(Reg, TLine::StaticClass());
    Register(Reg, TInvoice::StaticClass());
    // Two indexes, with the one the tests ask for in second place: a lookup of "ix_city" has to
    // pass over IX_Customer_NameCity before it reaches IX_CITY.
    Register(Reg, TCustomer::StaticClass())->SetIndexes({{"Name, City", "IX_Customer_NameCity"}, {"City", "IX_CITY"}});
    Register(Reg, TStudent::StaticClass());
    // The size shows that a junction column takes its type from the key it points to: CourseCode
    // comes out as VARCHAR(10), whereas a string field left without a size comes out as
    // VARCHAR(255).
    Register(Reg, TCourse::StaticClass())->FieldMap()->FindByPropertyName("Code")->SetMaxSize(10);
    // This relation must be registered first, because the unsafe-name test reaches it as
    // GetRelation(0). Its explicit constraint name also contrasts with the next relation, which
    // has none and gets fk_Line_Invoice, built from the child and parent tables.
    Rel->RegisterRelationship(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID", false, "")
        ->SetConstraintName("FK_Invoice_Owner");
    // The true here becomes ON DELETE CASCADE in the foreign key; the relation above passes false
    // and its statement ends after REFERENCES Customer(ID).
    Rel->RegisterRelationship(TInvoice::StaticClass(), TLine::StaticClass(), "InvoiceID", true, "");
    // With true the junction table gets a cascading foreign key to each side. With false, as for
    // Links in the first-match test, the statement has just the two columns and the primary key.
    M2M->RegisterManyToMany(TStudent::StaticClass(), TCourse::StaticClass(), "StudentCourse", "StudentID",
                            "CourseCode", true, "", "");
  }

  // Builds the SQL for aItems and joins it with newlines, one line per item in item order. aReg
  // replaces only the class registry: relations and many-to-many definitions still come from Rel
  // and M2M, which is how the lookup tests get a relation whose classes are not registered. An
  // error in one item replaces the whole text.
  std::string Migration(const TDvSchemaDiffArray& aItems, TDvRegistry* aReg = nullptr) {
    return Outcome([&] {
      const TUTF8StringArray sql = B->GenerateMigrationSQL(aItems, aReg ? aReg : Reg, Rel, M2M);
      // A wrong count is reported but the text is still returned, so the failing comparison also
      // shows which statements came out.
      if (sql.size() != aItems.size()) ADD_FAILURE() << "one statement per item expected";
      std::string joined;
      for (const std::string& s : sql) joined += (joined.empty() ? "" : "\n") + s;
      return joined;
    });
  }
};

// ---------------------------------------------------------------------------------------------
// Statements per dialect

TEST_F(DvDDLAlter, StatementFormsPerDialect) {
  TDvFieldMapList map;
  // VARCHAR(40) NOT NULL UNIQUE DEFAULT 'it''s'
  TDvFieldMap* code = Col(map, "Code", tkAString, 40, {foRequired, foUnique});
  // The apostrophe checks the escaping of defaults: the value it's has to be written 'it''s',
  // since a single quote left alone would end the literal after "it".
  code->SetDefaultValue(Variant("it's"));
  // INT NOT NULL
  TDvFieldMap* qty = Col(map, "Qty", tkInteger, 0, {foRequired});

  // One row is one builder call with its expected text by dialect. Build is a function rather than
  // a finished string because the dialect is set later, in the loop; calling the builder while the
  // table is filled would give each row the text of one dialect only.
  struct TStatement {
    const char* Name;
    std::function<std::string()> Build;
    std::string MySQL, SQLite, Other;
    // An empty text means that Firebird has no form of its own for the row. Adding a Firebird text
    // to a row is enough to make both Firebird dialects use it.
    std::string Firebird = "";  // both Firebird dialects; empty: as Other
  };
  // Texts that several dialects share are named once, so that a literal in a row marks a real
  // difference between dialects.
  const std::string addColumn = "ALTER TABLE T ADD COLUMN Code VARCHAR(40) NOT NULL UNIQUE DEFAULT 'it''s'";
  const std::string dropColumn = "ALTER TABLE T DROP COLUMN C";
  const std::string dropTable = "DROP TABLE T";
  const std::string dropIndex = "DROP INDEX IX_T_Name";
  const std::string dropConstraint = "ALTER TABLE T DROP CONSTRAINT fk_T_P";
  // The lambdas capture by reference and use code and qty, so the table is usable only inside this
  // test, while map still holds the two fields.
  const TStatement statements[] = {
      // Firebird has no COLUMN after ADD and DROP.
      {"add column", [&] { return B->GetAddColumnSQL("T", code); }, addColumn, addColumn, addColumn,
       "ALTER TABLE T ADD Code VARCHAR(40) NOT NULL UNIQUE DEFAULT 'it''s'"},
      {"drop column", [&] { return B->GetDropColumnSQL("T", "C"); }, dropColumn, dropColumn, dropColumn,
       "ALTER TABLE T DROP C"},
      // The column named is the one given; the field supplies only the bare type, but MySQL's
      // MODIFY defines the whole column, which keeps its NOT NULL and DEFAULT (not UNIQUE: that
      // would add a second index).
      {"column type of a string", [&] { return B->GetAlterColumnTypeSQL("T", "Other", code); },
       "ALTER TABLE T MODIFY COLUMN Other VARCHAR(40) NOT NULL DEFAULT 'it''s'",
       Err(NotSupported("GetAlterColumnTypeSQL", "dSQLite")), "ALTER TABLE T ALTER COLUMN Other TYPE VARCHAR(40)"},
      {"column type of a required INT", [&] { return B->GetAlterColumnTypeSQL("T", "C", qty); },
       "ALTER TABLE T MODIFY COLUMN C INT NOT NULL", Err(NotSupported("GetAlterColumnTypeSQL", "dSQLite")),
       "ALTER TABLE T ALTER COLUMN C TYPE INT"},
      {"nullable", [&] { return B->GetAlterColumnNullableSQL("T", "C", true); },
       Err(NotSupported("GetAlterColumnNullableSQL", "dMySQL")),
       Err(NotSupported("GetAlterColumnNullableSQL", "dSQLite")), "ALTER TABLE T ALTER COLUMN C DROP NOT NULL"},
      {"not nullable", [&] { return B->GetAlterColumnNullableSQL("T", "C", false); },
       Err(NotSupported("GetAlterColumnNullableSQL", "dMySQL")),
       Err(NotSupported("GetAlterColumnNullableSQL", "dSQLite")), "ALTER TABLE T ALTER COLUMN C SET NOT NULL"},
      {"drop table", [&] { return B->GetDropTableSQL("T"); }, dropTable, dropTable, dropTable},
      // No table named, MySQL included, unless one is given: MySQL then names it.
      {"drop index", [&] { return B->GetDropIndexSQL("IX_T_Name"); }, dropIndex, dropIndex, dropIndex},
      {"drop index of a table", [&] { return B->GetDropIndexSQL("IX_T_Name", "T"); }, "DROP INDEX IX_T_Name ON T",
       dropIndex, dropIndex},
      {"drop foreign key", [&] { return B->GetDropForeignKeySQL("T", "fk_T_P"); },
       "ALTER TABLE T DROP FOREIGN KEY fk_T_P", dropConstraint, dropConstraint},
  };
  for (TSQLDialect dialect : kAllDialects) {
    B->SetSQLDialect(dialect);
    for (const TStatement& st : statements) {
      SCOPED_TRACE(TDialectHelper::ToString(dialect) + ", " + st.Name);
      // True only if the row has a Firebird text. For dFirebird, "drop table" leaves it empty and
      // is compared with Other, "DROP TABLE T"; "drop column" fills it and is compared with "ALTER
      // TABLE T DROP C".
      const bool firebird = (dialect == dFirebird || dialect == dFirebird3) && !st.Firebird.empty();
      const std::string& expected = dialect == dMySQL    ? st.MySQL
                                    : dialect == dSQLite ? st.SQLite
                                    : firebird           ? st.Firebird
                                                         : st.Other;
      EXPECT_EQ(Outcome(st.Build), expected);
    }
  }
}

// Fixes the order of the builder's checks by giving calls that are wrong in two ways at once: the
// message that comes back tells which check ran first. The dialect check wins over both the
// missing field and the unsafe name.
TEST_F(DvDDLAlter, UnsupportedChangesAreLoggedAndComeBeforeAnyOtherCheck) {
  B->SetSQLDialect(dSQLite);
  // The dialect is refused before the field is looked at.
  EXPECT_EQ(Outcome([&] { return B->GetAlterColumnTypeSQL("T", "C", nullptr); }),
            Err(NotSupported("GetAlterColumnTypeSQL", "dSQLite")));
  // The count has to be taken here, before the next refused call. It proves that one refusal
  // writes one line, not one at each level it passes through.
  ASSERT_EQ(ErrorLines.size(), 1u);  // logged at the error kind
  // Only the end of the line is compared, which leaves whatever the logger puts in front of the
  // message out of the test.
  EXPECT_TRUE(ErrorLines[0].ends_with(NotSupported("GetAlterColumnTypeSQL", "dSQLite"))) << ErrorLines[0];
  // The name "x;y" would fail the unsafe-name check. Getting the dialect's message instead shows
  // that names are not looked at before the dialect is accepted.
  EXPECT_EQ(Outcome([&] { return B->GetAlterColumnNullableSQL("x;y", "C", true); }),
            Err(NotSupported("GetAlterColumnNullableSQL", "dSQLite")));

  // The builder's dialect decides, also with a borrowed driver of another dialect.
  std::unique_ptr<TSQLDriver, void (*)(TSQLDriver*)> pg(TSQLDriver::CreateDriver(dPostGres),
                                                        [](TSQLDriver* d) { d->Free(); });
  // The builder only borrows this driver; the unique_ptr above frees it at the end of the test.
  // The MySQL dialect is set after the PostgreSQL driver, so the two disagree when the next
  // statement is asked for.
  B->SetDriver(pg.get());
  B->SetSQLDialect(dMySQL);
  EXPECT_EQ(Outcome([&] { return B->GetAlterColumnNullableSQL("T", "C", false); }),
            Err(NotSupported("GetAlterColumnNullableSQL", "dMySQL")));
  // Takes the borrowed driver back while it still exists. Without this the builder, which outlives
  // the local unique_ptr, would be left with a pointer to a freed driver.
  B->SetDriver(nullptr);

  // PostgreSQL accepts a type change, so the call gets past the dialect check and reaches the one
  // for the missing field.
  B->SetSQLDialect(dPostGres);
  EXPECT_EQ(Outcome([&] { return B->GetAddColumnSQL("T", nullptr); }),
            Err(kPrefix + "GetAddColumnSQL: AField must not be nil"));
  EXPECT_EQ(Outcome([&] { return B->GetAlterColumnTypeSQL("T", "C", nullptr); }),
            Err(kPrefix + "GetAlterColumnTypeSQL: AField must not be nil"));
  // Column typing errors pass unchanged.
  TDvFieldMapList map;
  // No column type exists for this kind. The error names GetPropertyDefSQL, the step that chooses
  // the type, and not the method the test called: the outer methods let it through without
  // wrapping it.
  TDvFieldMap* bad = Col(map, "Big", tkQWord);
  EXPECT_EQ(Outcome([&] { return B->GetAddColumnSQL("T", bad); }),
            Err(kPrefix + "GetPropertyDefSQL: Unsupported object property type: \"tkQWord\""));
  EXPECT_EQ(Outcome([&] { return B->GetAlterColumnTypeSQL("T", "Big", bad); }),
            Err(kPrefix + "GetPropertyDefSQL: Unsupported object property type: \"tkQWord\""));
}

// Shows how the build options change a statement's keywords, its identifiers and its spacing. Each
// row sets its own dialect and options before building, so rows can be reordered or removed
// without affecting one another.
TEST_F(DvDDLAlter, OptionsShapeKeywordsAndIdentifiers) {
  TDvFieldMapList map;
  TDvFieldMap* name = Col(map, "Name", tkAString, 20, {foRequired});
  struct TCase {
    TSQLDialect Dialect;
    // The whole set for the row. SetOptions replaces the previous one, so a quoting row that
    // follows a lower-case row gets upper-case keywords again.
    TSQLBuildOptions Options;
    std::function<std::string()> Build;
    std::string Expected;
  };
  // The lower-case option also covers type names, giving varchar(20), but leaves identifiers as
  // given. With quoting on, a quote inside a name is doubled: a"b becomes "a""b".
  const TCase cases[] = {
      // Literal pieces (MODIFY, TYPE, SET) stay upper case.
      {dMySQL, {sboKeyWordsLowerCase}, [&] { return B->GetAlterColumnTypeSQL("T", "Name", name); },
       "alter table T MODIFY column Name varchar(20) not null"},
      {dPostGres, {sboKeyWordsLowerCase}, [&] { return B->GetAlterColumnTypeSQL("T", "Name", name); },
       "alter table T alter column Name TYPE varchar(20)"},
      {dPostGres, {sboKeyWordsLowerCase}, [&] { return B->GetAlterColumnNullableSQL("T", "Name", false); },
       "alter table T alter column Name SET not null"},
      {dOracle, {sboKeyWordsLowerCase}, [&] { return B->GetAlterColumnNullableSQL("T", "Name", true); },
       "alter table T alter column Name drop not null"},
      {dSQLite, {sboKeyWordsLowerCase}, [&] { return B->GetAddColumnSQL("T", name); },
       "alter table T add column Name varchar(20) not null"},
      {dMySQL, {sboKeyWordsLowerCase}, [&] { return B->GetDropForeignKeySQL("T", "N"); },
       "alter table T drop foreign key N"},
      {dFirebird, {sboKeyWordsLowerCase}, [&] { return B->GetDropForeignKeySQL("T", "N"); },
       "alter table T drop constraint N"},
      {dVanilla, {sboKeyWordsLowerCase}, [&] { return B->GetDropTableSQL("T") + "; " + B->GetDropIndexSQL("I"); },
       "drop table T; drop index I"},
      {dPostGres, {sboQuoteIdentifiers}, [&] { return B->GetAddColumnSQL("T", name); },
       "ALTER TABLE \"T\" ADD COLUMN \"Name\" VARCHAR(20) NOT NULL"},
      {dPostGres, {sboQuoteIdentifiers}, [&] { return B->GetAlterColumnTypeSQL("T", "Name", name); },
       "ALTER TABLE \"T\" ALTER COLUMN \"Name\" TYPE VARCHAR(20)"},
      {dSQLServer, {sboQuoteIdentifiers}, [&] { return B->GetAlterColumnNullableSQL("T", "Name", true); },
       "ALTER TABLE \"T\" ALTER COLUMN \"Name\" DROP NOT NULL"},
      {dVanilla, {sboQuoteIdentifiers}, [&] { return B->GetDropColumnSQL("T", "a\"b"); },
       "ALTER TABLE \"T\" DROP COLUMN \"a\"\"b\""},
      {dVanilla, {sboQuoteIdentifiers}, [&] { return B->GetDropTableSQL("T") + "; " + B->GetDropIndexSQL("I"); },
       "DROP TABLE \"T\"; DROP INDEX \"I\""},
      {dMySQL, {sboQuoteIdentifiers}, [&] { return B->GetDropForeignKeySQL("T", "N"); },
       "ALTER TABLE \"T\" DROP FOREIGN KEY \"N\""},
      // The separator option has nothing to separate here.
      {dVanilla, {sboSpaceAfterSeparator}, [&] { return B->GetAddColumnSQL("T", name); },
       "ALTER TABLE T ADD COLUMN Name VARCHAR(20) NOT NULL"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    B->SetSQLDialect(c.Dialect);
    B->SetOptions(c.Options);
    EXPECT_EQ(Outcome(c.Build), c.Expected);
  }
  // The driver still transforms identifiers that are not quoted.
  B->SetOptions({});
  // The dialect is set before the driver is fetched, so that the reserved-word strategy goes to
  // the driver that the next statement uses.
  B->SetSQLDialect(dPostGres);
  B->GetDriver()->SetReservedWordStrategy(rwsAppendChar);
  // Order and Select are both reserved words and each gets an underscore. This shows that the
  // table name and the column name take the same path through the driver.
  EXPECT_EQ(B->GetDropColumnSQL("Order", "Select"), "ALTER TABLE Order_ DROP COLUMN Select_");
}

// No quoting option is set in this test, so the quotes come from the names themselves: a name that
// could not stand unquoted as one identifier is quoted, and a plain one is left bare. The refusal
// of unsafe characters is a separate rule with its own test.
TEST_F(DvDDLAlter, DropStatementsQuoteLiveNamesThatAreNotPlainIdentifiers) {
  // Names read from a live catalog: unquoted, "A, Secret" would name two tables.
  struct TCase {
    std::function<std::string()> Build;
    std::string Expected;
  };
  // The rows mark the border of a plain name. A leading digit, a leading $, a letter outside
  // ASCII, a space, a comma, a dot or a tab forces quotes, while _x$1 stays bare because its $ is
  // not in front. T.x is quoted as one name, not read as table x in schema T.
  const TCase cases[] = {
      {[&] { return B->GetDropTableSQL("A, Secret"); }, "DROP TABLE \"A, Secret\""},
      {[&] { return B->GetDropTableSQL("Order Lines"); }, "DROP TABLE \"Order Lines\""},
      {[&] { return B->GetDropTableSQL("2024_data"); }, "DROP TABLE \"2024_data\""},
      {[&] { return B->GetDropTableSQL("$x"); }, "DROP TABLE \"$x\""},
      {[&] { return B->GetDropTableSQL("Größe"); }, "DROP TABLE \"Größe\""},
      {[&] { return B->GetDropTableSQL("t\tab"); }, "DROP TABLE \"t\tab\""},
      {[&] { return B->GetDropTableSQL("_x$1"); }, "DROP TABLE _x$1"},
      {[&] { return B->GetDropColumnSQL("T", "x, DROP COLUMN y"); }, "ALTER TABLE T DROP COLUMN \"x, DROP COLUMN y\""},
      {[&] { return B->GetDropColumnSQL("My T", "say \"hi\""); },
       "ALTER TABLE \"My T\" DROP COLUMN \"say \"\"hi\"\"\""},
      {[&] { return B->GetDropIndexSQL("ix name"); }, "DROP INDEX \"ix name\""},
      {[&] { return B->GetDropIndexSQL("sqlite_autoindex_T_1"); }, "DROP INDEX sqlite_autoindex_T_1"},
      {[&] { return B->GetDropForeignKeySQL("T", "fk T"); }, "ALTER TABLE T DROP CONSTRAINT \"fk T\""},
      {[&] { return B->GetDropForeignKeySQL("T.x", "fk"); }, "ALTER TABLE \"T.x\" DROP CONSTRAINT fk"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(Outcome(c.Build), c.Expected);
  }
  // The quote is the builder's own.
  B->SetQuoteChar("`");
  B->SetSQLDialect(dMySQL);
  // Changing the quote character also changes what has to be doubled: with a backtick as the
  // quote, fk`1 is written `fk``1`. The table name is quoted for its space alone.
  EXPECT_EQ(B->GetDropForeignKeySQL("Odd T", "fk`1"), "ALTER TABLE `Odd T` DROP FOREIGN KEY `fk``1`");
}

// Tries 19 places where a name enters a statement with 6 patterns each, 114 calls in all, and
// expects the same error from each. Some places take the name as an argument, others from a field,
// a relation or a mapped class. A new statement that takes a name should get a row here.
TEST_F(DvDDLAlter, EveryIdentifierIsCheckedForUnsafeCharacters) {
  RegisterShop();
  TDvFieldMapList map;
  TDvFieldMap* qty = Col(map, "Qty", tkInteger);
  // Build returns nothing because the SQL does not matter here: the call either raises the error
  // or the place fails the test.
  struct TPlace {
    const char* Name;
    TSQLDialect Dialect;
    std::function<void(const std::string&)> Build;
  };
  // Sends a single difference through the migration path, so that the check is also proven for
  // callers that do not use the statement methods directly.
  const auto item = [&](TSchemaDiffKind aKind, const std::string& aTable, const std::string& aColumn,
                        const std::string& aDetail) {
    B->GenerateMigrationSQL({{aKind, aTable, aColumn, aDetail}}, Reg, Rel, M2M);
  };
  const TPlace places[] = {
      {"add column table", dVanilla, [&](const std::string& s) { B->GetAddColumnSQL(s, qty); }},
      {"add column column", dVanilla, [&](const std::string& s) {
         // The bad name is stored in the shared field, and it stays there after the call has
         // raised. The loop below puts the good name back before the next round.
         qty->SetFieldName(s);
         B->GetAddColumnSQL("T", qty);
       }},
      {"drop column table", dVanilla, [&](const std::string& s) { B->GetDropColumnSQL(s, "C"); }},
      {"drop column column", dVanilla, [&](const std::string& s) { B->GetDropColumnSQL("T", s); }},
      {"column type table", dPostGres, [&](const std::string& s) { B->GetAlterColumnTypeSQL(s, "C", qty); }},
      {"column type column, MySQL", dMySQL, [&](const std::string& s) { B->GetAlterColumnTypeSQL("T", s, qty); }},
      {"nullable table", dOracle, [&](const std::string& s) { B->GetAlterColumnNullableSQL(s, "C", true); }},
      {"nullable column", dOracle, [&](const std::string& s) { B->GetAlterColumnNullableSQL("T", s, false); }},
      {"drop table", dVanilla, [&](const std::string& s) { B->GetDropTableSQL(s); }},
      {"drop index", dMySQL, [&](const std::string& s) { B->GetDropIndexSQL(s); }},
      {"drop foreign key table", dMySQL, [&](const std::string& s) { B->GetDropForeignKeySQL(s, "N"); }},
      {"drop foreign key constraint", dSQLite, [&](const std::string& s) { B->GetDropForeignKeySQL("T", s); }},
      {"migration: drop table", dVanilla, [&](const std::string& s) { item(sdkDropTable, s, "", ""); }},
      {"migration: drop column", dVanilla, [&](const std::string& s) { item(sdkDropColumn, "Customer", s, ""); }},
      {"migration: nullability", dPostGres,
       [&](const std::string& s) { item(sdkAlterColumnNullable, "Customer", s, "NULL"); }},
      {"migration: drop index", dVanilla, [&](const std::string& s) { item(sdkDropIndex, "Customer", "", s); }},
      {"migration: drop foreign key", dVanilla,
       [&](const std::string& s) { item(sdkDropForeignKey, "Invoice", "CustomerID", s); }},
      {"migration: relation constraint", dVanilla, [&](const std::string& s) {
         // The item itself holds only good names. The bad one comes from the registered relation,
         // so names taken from the mapping are checked as well as names taken from the item.
         Rel->GetRelation(0)->SetConstraintName(s);
         item(sdkAddForeignKey, "Invoice", "CustomerID", "parent=Customer");
       }},
      {"migration: mapped table", dVanilla, [&](const std::string& s) {
         // The same bad name goes into the mapping and into the item, because the lookup goes by
         // table name. With a name that did not match, the call would end with "No persister
         // registered" before the identifier check.
         Reg->FindPersister(TCustomer::StaticClass())->SetTableName(s);
         item(sdkAddIndex, s, "", "IX_CITY");
       }},
  };
  // These are refused outright, whereas a space or a comma merely leads to quoting. The dash and
  // slash patterns are pairs of characters, so this table says nothing about a single dash or
  // slash.
  const std::string patterns[] = {";", "'", "--", "/*", "\n", "\r"};
  for (const TPlace& place : places) {
    for (const std::string& pattern : patterns) {
      // The pattern stands between two letters, as in "x;y", so a check that looked only at the
      // start or the end of a name would be caught.
      const std::string bad = "x" + pattern + "y";
      SCOPED_TRACE(std::string(place.Name) + " holding " + pattern);
      B->SetSQLDialect(place.Dialect);
      // This and the two lines below undo what an earlier place may have left in the field, the
      // relation and the mapping. They must come before Build: otherwise a name from the previous
      // round could raise the error and hide a place that checks nothing.
      qty->SetFieldName("Qty");
      Rel->GetRelation(0)->SetConstraintName("FK_Invoice_Owner");
      Reg->FindPersister(TCustomer::StaticClass())->SetTableName("");
      // If nothing is raised, the text "no error" differs from the expected message and shows up
      // in the failure, next to the place and the pattern in the trace.
      EXPECT_EQ(Outcome([&] {
                  place.Build(bad);
                  return std::string("no error");
                }),
                Err(Unsafe(bad)));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Migration SQL

TEST_F(DvDDLAlter, MigrationSQLOfEveryKind) {
  RegisterShop();
  TPersisterDef* customer = Reg->FindPersister(TCustomer::StaticClass());
  // Makes the mapping differ from the defaults, so that the expected text shows where it is read:
  // Name gains NOT NULL DEFAULT 'n/a' in both the CREATE TABLE and the ADD COLUMN, and City
  // becomes VARCHAR(40).
  customer->FieldMap()->FindByFieldName("Name")->SetOptions({foRequired});
  customer->FieldMap()->FindByFieldName("Name")->SetDefaultValue(Variant("n/a"));
  customer->FieldMap()->FindByFieldName("City")->SetMaxSize(40);
  B->SetSQLDialect(dPostGres);
  // Names in other spellings: lookups ignore case; statements of looked-up objects use the
  // mapped spelling, the others the item's.
  const TDvSchemaDiffArray items = {
      {sdkAddTable, "CUSTOMER", "", ""},
      {sdkDropTable, "Legacy", "", ""},
      {sdkAddColumn, "customer", "NAME", ""},
      {sdkDropColumn, "Customer", "OldCol", ""},
      {sdkAlterColumnType, "Customer", "city", "expected=VARCHAR(40) actual=TEXT"},
      {sdkAlterColumnNullable, "Customer", "City", "NULL"},
      {sdkAlterColumnNullable, "Customer", "Name", "NOT NULL"},
      {sdkAlterColumnNullable, "Customer", "Name", "null"},
      {sdkAddIndex, "Customer", "", "ix_city"},
      {sdkDropIndex, "Customer", "", "IX_Old"},
      {sdkAddForeignKey, "invoice", "customerid", "parent=Customer"},
      {sdkAddForeignKey, "Line", "InvoiceID", "parent=Invoice"},
      {sdkDropForeignKey, "Invoice", "CustomerID", "fk_old"},
      {sdkAddJunctionTable, "studentcourse", "", ""},
  };
  // Statements stand in item order. The three nullability items show that the detail is compared
  // exactly: "NULL" gives DROP NOT NULL, while "NOT NULL" and also "null" give SET NOT NULL. The
  // new index and the new constraint carry the registered names, IX_CITY and FK_Invoice_Owner,
  // though the items say "ix_city" or name no constraint.
  EXPECT_EQ(Migration(items),
            "CREATE TABLE Customer (ID INT, Name VARCHAR(255) NOT NULL DEFAULT 'n/a', City VARCHAR(40), "
            "CONSTRAINT Customer_PK PRIMARY KEY(ID))\n"
            "DROP TABLE Legacy\n"
            "ALTER TABLE Customer ADD COLUMN Name VARCHAR(255) NOT NULL DEFAULT 'n/a'\n"
            "ALTER TABLE Customer DROP COLUMN OldCol\n"
            "ALTER TABLE Customer ALTER COLUMN city TYPE VARCHAR(40)\n"
            "ALTER TABLE Customer ALTER COLUMN City DROP NOT NULL\n"
            "ALTER TABLE Customer ALTER COLUMN Name SET NOT NULL\n"
            "ALTER TABLE Customer ALTER COLUMN Name SET NOT NULL\n"
            "CREATE INDEX IX_CITY ON Customer (City)\n"
            "DROP INDEX IX_Old\n"
            "ALTER TABLE Invoice ADD CONSTRAINT FK_Invoice_Owner FOREIGN KEY (CustomerID) REFERENCES Customer(ID)\n"
            "ALTER TABLE Line ADD CONSTRAINT fk_Line_Invoice FOREIGN KEY (InvoiceID) REFERENCES Invoice(ID) "
            "ON DELETE CASCADE\n"
            "ALTER TABLE Invoice DROP CONSTRAINT fk_old\n"
            "CREATE TABLE StudentCourse (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
            "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode), "
            "FOREIGN KEY (StudentID) REFERENCES Student(ID) ON DELETE CASCADE, "
            "FOREIGN KEY (CourseCode) REFERENCES Course(Code) ON DELETE CASCADE)");

  // The same list for MySQL differs in the type change and the foreign-key drop, and fails on
  // the first nullability item: no statement list at all.
  B->SetSQLDialect(dMySQL);
  // Items are picked by position: 4 is the type change and 12 the foreign-key drop. Inserting an
  // item into the list above shifts these indexes and those used for SQLite below.
  EXPECT_EQ(Migration({items[4], items[12]}),
            "ALTER TABLE Customer MODIFY COLUMN city VARCHAR(40)\nALTER TABLE Invoice DROP FOREIGN KEY fk_old");
  // Items 0 to 4 can be built for MySQL and item 5 cannot. The statements already made are dropped
  // with the error, so a caller does not get half a migration.
  EXPECT_EQ(Migration(items), Err(NotSupported("GetAlterColumnNullableSQL", "dMySQL")));
  // SQLite fails on the type change.
  B->SetSQLDialect(dSQLite);
  EXPECT_EQ(Migration(items), Err(NotSupported("GetAlterColumnTypeSQL", "dSQLite")));
  // The three items chosen, a new table, a new column and a new index, need no ALTER COLUMN, so
  // they can be built for SQLite once the refused kinds are left out.
  EXPECT_EQ(Migration({items[0], items[2], items[8]}),
            "CREATE TABLE Customer (ID INT, Name VARCHAR(255) NOT NULL DEFAULT 'n/a', City VARCHAR(40), "
            "CONSTRAINT Customer_PK PRIMARY KEY(ID))\n"
            "ALTER TABLE Customer ADD COLUMN Name VARCHAR(255) NOT NULL DEFAULT 'n/a'\n"
            "CREATE INDEX IX_CITY ON Customer (City)");
}

TEST_F(DvDDLAlter, DropItemsNeedNoMappingAndAnEmptyListGivesNoStatements) {
  // Empty registries: nothing is looked up for what is only dropped or changed in place.
  B->SetSQLDialect(dPostGres);
  // The names go straight from the item into the SQL; the index and the constraint are named by
  // the item's detail. This is needed for objects that exist only in the live schema, since a
  // mapping has no entry for them.
  EXPECT_EQ(Migration({{sdkDropTable, "Gone", "", ""},
                       {sdkDropColumn, "Gone", "Col", ""},
                       {sdkAlterColumnNullable, "Gone", "Col", "NULL"},
                       {sdkDropIndex, "Gone", "", "IX_Gone"},
                       {sdkDropForeignKey, "Gone", "Col", "fk_gone"}}),
            "DROP TABLE Gone\nALTER TABLE Gone DROP COLUMN Col\nALTER TABLE Gone ALTER COLUMN Col DROP NOT NULL\n"
            "DROP INDEX IX_Gone\nALTER TABLE Gone DROP CONSTRAINT fk_gone");
  EXPECT_TRUE(B->GenerateMigrationSQL({}, Reg, Rel, M2M).empty());
  // Relations and many-to-many definitions may be null when no item needs them. The class registry
  // may not, as the next check shows.
  EXPECT_TRUE(B->GenerateMigrationSQL({}, Reg, nullptr, nullptr).empty());
  // The registry is checked before the items are walked through, so a missing one is an error even
  // with an empty list.
  EXPECT_EQ(Outcome([&] {
              B->GenerateMigrationSQL({}, nullptr, Rel, M2M);
              return std::string();
            }),
            Err(kPrefix + "GenerateMigrationSQL: ARegistry must not be nil"));
}

TEST_F(DvDDLAlter, MigrationLookupErrors) {
  RegisterShop();
  B->SetSQLDialect(dPostGres);
  // Registries that lack the parent (Customer), both sides of the relation, or course.
  TDvRegistry* noParent = NewRegistry();
  // Only the child of the relation is registered here. The relation is therefore found through
  // Invoice, and the failure comes one step later, when its parent is wanted.
  Register(noParent, TInvoice::StaticClass());
  TDvRegistry* neither = NewRegistry();
  // Neither Customer nor Invoice is registered here, although Rel still holds their relation. The
  // search has no table name to compare for Invoice, so it ends with "No relation found" and not
  // with the message about the parent.
  Register(neither, TStudent::StaticClass());
  Register(neither, TCourse::StaticClass());
  TDvRegistry* noCourse = NewRegistry();
  // StudentCourse is still defined in M2M, so the junction lookup succeeds and the builder of the
  // junction table is the one that misses Course.
  Register(noCourse, TStudent::StaticClass());

  const std::string op = kPrefix + "GenerateMigrationSQL: ";
  // Registry is handed to Migration as it is, and a null there means the shop's own Reg.
  struct TCase {
    const char* Name;
    TDvSchemaDiffItem Item;
    TDvRegistry* Registry;
    std::string Expected;
  };
  // The messages repeat the names as the item spells them, for example "CUSTOMER", even where the
  // lookup ignored case and found the table. The two kinds cast from numbers reach the final
  // branch, which prints the number because it has no name for it.
  const TCase cases[] = {
      {"add table", {sdkAddTable, "Nowhere", "", ""}, nullptr,
       op + "No persister registered for table \"Nowhere\""},
      {"add column", {sdkAddColumn, "Nowhere", "X", ""}, nullptr, op + "No persister registered for table \"Nowhere\""},
      {"column type", {sdkAlterColumnType, "Nowhere", "X", ""}, nullptr,
       op + "No persister registered for table \"Nowhere\""},
      {"add index", {sdkAddIndex, "Nowhere", "", "IX"}, nullptr, op + "No persister registered for table \"Nowhere\""},
      {"column of add column", {sdkAddColumn, "CUSTOMER", "Zip", ""}, nullptr,
       op + "Field \"Zip\" not found in persister for table \"CUSTOMER\""},
      {"column of type change", {sdkAlterColumnType, "Customer", "Zip", ""}, nullptr,
       op + "Field \"Zip\" not found in persister for table \"Customer\""},
      {"index", {sdkAddIndex, "customer", "", "IX_Zip"}, nullptr,
       op + "Index \"IX_Zip\" not found in persister for table \"customer\""},
      {"relation column", {sdkAddForeignKey, "Invoice", "Total", "parent=Customer"}, nullptr,
       op + "No relation found for FK column \"Total\" on table \"Invoice\""},
      {"relation table", {sdkAddForeignKey, "Customer", "CustomerID", "parent=Customer"}, nullptr,
       op + "No relation found for FK column \"CustomerID\" on table \"Customer\""},
      {"parent not registered", {sdkAddForeignKey, "Invoice", "CustomerID", "parent=Customer"}, noParent,
       op + "Cannot create foreign key: parent class \"TCustomer\" not registered"},
      // A relation whose child class is not registered is passed over.
      {"neither registered", {sdkAddForeignKey, "Invoice", "CustomerID", "parent=Customer"}, neither,
       op + "No relation found for FK column \"CustomerID\" on table \"Invoice\""},
      {"junction table", {sdkAddJunctionTable, "Enrolment", "", ""}, nullptr,
       op + "No M2M definition found for junction table \"Enrolment\""},
      // The junction builder's own errors keep their operation.
      {"junction class", {sdkAddJunctionTable, "StudentCourse", "", ""}, noCourse,
       kPrefix + "GetCreateJunctionTableSQL: Cannot create junction table: ClassB \"TCourse\" not registered"},
      {"kind", {static_cast<TSchemaDiffKind>(11), "T", "", ""}, nullptr, op + "Unsupported schema diff kind: 11"},
      {"kind 15", {static_cast<TSchemaDiffKind>(15), "T", "", ""}, nullptr, op + "Unsupported schema diff kind: 15"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Lines from the previous case would otherwise add to the count checked below.
    ErrorLines.clear();
    // A good item before the failing one: the whole call fails.
    EXPECT_EQ(Migration({{sdkDropTable, "Gone", "", ""}, c.Item}, c.Registry), Err(c.Expected));
    // One line per failed call. This holds for the junction case too, where the error starts in an
    // inner method and passes through the migration without being logged again.
    ASSERT_EQ(ErrorLines.size(), 1u);
    EXPECT_TRUE(ErrorLines[0].ends_with(c.Expected)) << ErrorLines[0];
  }

  // A parent without a primary key field.
  Reg->FindPersister(TCustomer::StaticClass())->FieldMap()->FindByFieldName("ID")->SetOptions({});
  // Clearing the options takes the primary key mark off ID, so the relation and its parent are
  // found but there is no column to reference. This step comes last because it changes Reg, which
  // the table of cases relies on.
  EXPECT_EQ(Migration({{sdkAddForeignKey, "Invoice", "CustomerID", "parent=Customer"}}),
            Err(op + "Cannot create foreign key: parent class \"TCustomer\" has no primary key field"));
}

// Each lookup is given two candidates that match when case is ignored. They differ in something
// visible in the SQL, so the statement itself tells which one was taken. Registration order is
// what decides, so reordering the setup changes the expected text.
TEST_F(DvDDLAlter, MigrationLookupsTakeTheFirstMatch) {
  // The two names differ in case only, and both match "IX_DUP". The column tells them apart: Name
  // belongs to the first, City to the second.
  Register(Reg, TCustomer::StaticClass())->SetIndexes({{"Name", "IX_Dup"}, {"City", "ix_dup"}});
  // Another class on the same table, registered later: never chosen.
  TPersisterDef* person = Register(Reg, TPerson::StaticClass());
  // In lower case this still matches the table of TCustomer. If the later class were chosen, the
  // statements would spell the table "customer".
  person->SetTableName("customer");
  Register(Reg, TInvoice::StaticClass());
  Register(Reg, TLine::StaticClass());
  // Two relations on Line.InvoiceID from different parents: the first one wins.
  Rel->RegisterRelationship(TInvoice::StaticClass(), TLine::StaticClass(), "InvoiceID", false, "");
  // This relation cascades and has another parent. ON DELETE CASCADE or REFERENCES Customer in the
  // result would mean that it had been picked instead of the first.
  Rel->RegisterRelationship(TCustomer::StaticClass(), TLine::StaticClass(), "invoiceid", true, "");
  M2M->RegisterManyToMany(TCustomer::StaticClass(), TInvoice::StaticClass(), "Links", "CID", "IID", false, "", "");
  // Taking this definition would give the columns IID and LID in place of CID and IID.
  M2M->RegisterManyToMany(TInvoice::StaticClass(), TLine::StaticClass(), "LINKS", "IID", "LID", false, "", "");
  EXPECT_EQ(Migration({{sdkAddIndex, "CUSTOMER", "", "IX_DUP"},
                       {sdkAddColumn, "Customer", "City", ""},
                       {sdkAddForeignKey, "Line", "INVOICEID", "parent=Invoice"},
                       {sdkAddJunctionTable, "links", "", ""}}),
            "CREATE INDEX IX_Dup ON Customer (Name)\n"
            "ALTER TABLE Customer ADD COLUMN City VARCHAR(255)\n"
            "ALTER TABLE Line ADD CONSTRAINT fk_Line_Invoice FOREIGN KEY (InvoiceID) REFERENCES Invoice(ID)\n"
            "CREATE TABLE Links (CID INT NOT NULL, IID INT NOT NULL, CONSTRAINT Links_PK PRIMARY KEY(CID, IID))");
}

// ---------------------------------------------------------------------------------------------
// Introspection through the driver

TEST_F(DvDDLAlter, IntrospectionIsTheDriversAnswer) {
  TSQLite3Connection conn;  // never opened: the dialects below do not read a catalog
  for (TSQLDialect dialect : {dVanilla, dFirebird, dSQLServer, dOracle}) {
    SCOPED_TRACE(TDialectHelper::ToString(dialect));
    B->SetSQLDialect(dialect);
    try {
      // The call is expected to raise. Should it return a schema after all, Free releases it
      // before the failure is recorded.
      B->IntrospectSchema(&conn)->Free();
      ADD_FAILURE() << "no exception";
    } catch (const EDorvDDL& e) {
      // EDorvDDL is caught ahead of EDorv, so an error that the builder had wrapped ends as a
      // failure here and does not go on to the message check.
      ADD_FAILURE() << "raised as the builder's error: " << e.what();
    } catch (const EDorv& e) {
      EXPECT_EQ(std::string(e.Message()),
                "IntrospectSchema is not supported by " + TDialectHelper::ToString(dialect) + " dialect");
    }
  }
  // The builder logs the errors it raises itself. An empty log confirms that the four errors above
  // came from the driver and went through the builder untouched.
  EXPECT_TRUE(ErrorLines.empty());
  B->SetSQLDialect(dSQLite);
  // The builder does check the connection: this error carries its prefix and names
  // IntrospectSchema. SQLite is set because it is a dialect whose schema can be read, as the
  // migration test on a file does.
  EXPECT_EQ(Outcome([&] {
              B->IntrospectSchema(nullptr);
              return std::string();
            }),
            Err(kPrefix + "IntrospectSchema: Connection is nil"));
}

// ---------------------------------------------------------------------------------------------
// On a real SQLite file

class DvDDLAlterOnSQLite : public DvDDLAlter {
protected:
  // The base set-up has to run first, since B is used in the next line. The connection is only
  // given its file name here, and each test creates the tables it needs.
  void SetUp() override {
    DvDDLAlter::SetUp();
    B->SetSQLDialect(dSQLite);
    Conn = new TSQLite3Connection();
    Conn->SetDatabaseName(Dir.File("alter.db"));
  }

  void TearDown() override {
    // The connection goes before the base fixture is taken down. Dir is a member and is destroyed
    // after TearDown, so the connection to its file is gone by then.
    Conn->Free();
    DvDDLAlter::TearDown();
  }

  // The rows of a query, each as its column texts joined by "|".
  std::vector<std::string> Rows(const std::string& aSQL) {
    // Each query gets its own transaction, committed before the rows are returned, so that no open
    // read is left in the way of the next DDL statement. The query is declared after the
    // transaction and is therefore destroyed before it.
    TSQLTransaction trans;
    trans.SetDataBase(Conn);
    TSQLQuery q;
    q.SetDataBase(Conn);
    q.SetTransaction(&trans);
    q.SetSQL(aSQL);
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) {
      std::string row;
      // The separator is put in front of each column except the first, so a row of 1, Ann and -
      // reads "1|Ann|-". Queries that may meet a NULL use IFNULL, which makes it visible in the
      // text.
      for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Fields()->Items(i)->AsString();
      rows.push_back(row);
    }
    q.Close();
    trans.Commit();
    return rows;
  }

  // Statements go through the builder's own ExecDDL, so a refusal by SQLite arrives as an EDorvDDL
  // that Outcome can turn into text.
  void Run(const std::string& aSQL) { B->ExecDDL(Conn, aSQL); }

  std::vector<std::string> Columns(const std::string& aTable) {
    // One text per column in table order: name, type, not-null flag and default, so "Qty INT 1 7"
    // is a required INT with default 7. The column notnull is quoted because NOTNULL is an
    // operator in SQLite. aTable is put between single quotes, so it may hold spaces and commas
    // but no apostrophe.
    return Rows("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || IFNULL(dflt_value, '-') "
                "FROM pragma_table_info('" + aTable + "') ORDER BY cid");
  }

  std::vector<std::string> Objects(const std::string& aType) {
    // SQLite stores no SQL text for the indexes it makes itself for primary keys and unique
    // columns. The condition leaves those out, so the list holds only objects made by a CREATE
    // statement.
    return Rows("SELECT name FROM sqlite_master WHERE type='" + aType + "' AND sql IS NOT NULL ORDER BY name");
  }

  TTempDir Dir;
  TSQLite3Connection* Conn = nullptr;
};

TEST_F(DvDDLAlterOnSQLite, AcceptedStatementsChangeTheFile) {
  Run("CREATE TABLE Item (ID INT, Name VARCHAR(20), Old INT)");
  Run("CREATE INDEX IX_Item_Name ON Item (Name)");
  // A row is needed before the columns are added, to see what existing data gets in them.
  Run("INSERT INTO Item (ID, Name, Old) VALUES (1, 'a', 9)");

  TDvFieldMapList map;
  TDvFieldMap* qty = Col(map, "Qty", tkInteger, 0, {foRequired});
  // Required together with a default: SQLite accepts a new NOT NULL column on a table with rows
  // only if the default is not NULL. The same column without a default is refused in a later test.
  qty->SetDefaultValue(Variant(int32_t(7)));
  TDvFieldMap* active = Col(map, "Active", tkBool);
  active->SetDefaultValue(Variant(true));
  TDvFieldMap* note = Col(map, "Note", tkAString, 40);
  note->SetDefaultValue(Variant("it's"));
  const std::string statements[] = {
      B->GetAddColumnSQL("Item", qty),
      B->GetAddColumnSQL("Item", active),
      B->GetAddColumnSQL("Item", note),
      B->GetDropColumnSQL("Item", "Old"),
  };
  EXPECT_EQ(statements[0], "ALTER TABLE Item ADD COLUMN Qty INT NOT NULL DEFAULT 7");
  EXPECT_EQ(statements[1], "ALTER TABLE Item ADD COLUMN Active BOOLEAN DEFAULT TRUE");
  EXPECT_EQ(statements[2], "ALTER TABLE Item ADD COLUMN Note VARCHAR(40) DEFAULT 'it''s'");
  for (const std::string& sql : statements) Run(sql);
  // The catalog keeps a default as its SQL text, hence TRUE and 'it''s' here. The row read below
  // holds the values, 1 and it's.
  EXPECT_EQ(Columns("Item"),
            (std::vector<std::string>{"ID INT 0 -", "Name VARCHAR(20) 0 -", "Qty INT 1 7",
                                      "Active BOOLEAN 0 TRUE", "Note VARCHAR(40) 0 'it''s'"}));
  // The row already there takes the defaults.
  EXPECT_EQ(Rows("SELECT ID, Name, Qty, Active, Note FROM Item"), std::vector<std::string>{"1|a|7|1|it's"});

  // The index is dropped on its own first. SQLite removes a table's indexes along with the table,
  // so the other order would leave nothing for DROP INDEX to do.
  Run(B->GetDropIndexSQL("IX_Item_Name"));
  EXPECT_TRUE(Objects("index").empty());
  Run(B->GetDropTableSQL("Item"));
  EXPECT_TRUE(Objects("table").empty());
}

TEST_F(DvDDLAlterOnSQLite, LiveNamesThatNeedQuotesAreDroppedExactly) {
  Run("CREATE TABLE \"A, Secret\" (\"x, y\" INT, k INT)");
  // A and Secret exist so that a name split at its comma would have real tables to hit.
  Run("CREATE TABLE A (ID INT)");
  Run("CREATE TABLE Secret (ID INT)");
  Run("CREATE INDEX \"ix odd\" ON \"A, Secret\" (k)");
  Run(B->GetDropIndexSQL("ix odd"));
  // The column k stays behind on purpose: SQLite does not drop the last column of a table.
  Run(B->GetDropColumnSQL("A, Secret", "x, y"));
  EXPECT_EQ(Columns("A, Secret"), std::vector<std::string>{"k INT 0 -"});
  Run(B->GetDropTableSQL("A, Secret"));
  // Only the table of that name went; A and Secret stay.
  EXPECT_EQ(Objects("table"), (std::vector<std::string>{"A", "Secret"}));
  EXPECT_TRUE(Objects("index").empty());
}

TEST_F(DvDDLAlterOnSQLite, StatementsSQLiteRefusesFailInExecDDL) {
  Run("CREATE TABLE Item (ID INT, Name VARCHAR(20))");
  // The row matters for the NOT NULL case below, which is refused because this row would have no
  // value for the new column.
  Run("INSERT INTO Item (ID, Name) VALUES (1, 'a')");
  TDvFieldMapList map;
  TDvFieldMap* code = Col(map, "Code", tkAString, 10, {foUnique});
  TDvFieldMap* qty = Col(map, "Qty", tkInteger, 0, {foRequired});
  struct TCase {
    std::string SQL;
    std::string Expected;
  };
  // The builder makes these statements without complaint; the refusal comes when they are run. The
  // text after "ExecDDL: " is SQLite's own wording, so a library that words it otherwise changes
  // these expectations.
  const TCase cases[] = {
      {B->GetDropForeignKeySQL("Item", "fk_Item_X"), "ExecDDL: near \"CONSTRAINT\": syntax error"},
      {B->GetAddColumnSQL("Item", code), "ExecDDL: Cannot add a UNIQUE column"},
      // A NOT NULL column without a default on a table that has rows.
      {B->GetAddColumnSQL("Item", qty), "ExecDDL: Cannot add a NOT NULL column with default value NULL"},
      {B->GetDropColumnSQL("Item", "Nope"), "ExecDDL: no such column: \"Nope\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.SQL);
    EXPECT_EQ(Outcome([&] {
                Run(c.SQL);
                return std::string("ran");
              }),
              Err(kPrefix + c.Expected));
  }
  // Each refused statement has to leave the table as it was, so the columns are the two it was
  // created with.
  EXPECT_EQ(Columns("Item"), (std::vector<std::string>{"ID INT 0 -", "Name VARCHAR(20) 0 -"}));
}

// Runs the whole chain on a file: introspect, compare with the mapping, generate the SQL, run it,
// then compare again. Each kind of object has something missing or left over in the file, apart
// from separate foreign keys, which SQLite could not alter.
TEST_F(DvDDLAlterOnSQLite, MigrationOfAComparedSchemaBringsTheFileInLine) {
  Register(Reg, TCustomer::StaticClass())->SetIndexes({{"City", "IX_Customer_City"}});
  Register(Reg, TStudent::StaticClass());
  Register(Reg, TCourse::StaticClass())->FieldMap()->FindByPropertyName("Code")->SetMaxSize(10);
  M2M->RegisterManyToMany(TStudent::StaticClass(), TCourse::StaticClass(), "StudentCourse", "StudentID",
                          "CourseCode", true, "", "");
  // An older state of the file: Customer without City but with a column since given up, an
  // index nobody declares, no Student, Course or junction table, and a table no class maps.
  Run("CREATE TABLE Customer (ID INT, Name VARCHAR(255), Legacy INT, CONSTRAINT Customer_PK PRIMARY KEY(ID))");
  // No class declares this index, so it must turn up as a drop, while the declared
  // IX_Customer_City must turn up as an add.
  Run("CREATE INDEX IX_Customer_Name ON Customer (Name)");
  Run("CREATE TABLE Attic (ID INT)");
  // This row has to survive the migration, which shows that Customer is altered in place and not
  // rebuilt empty.
  Run("INSERT INTO Customer (ID, Name, Legacy) VALUES (1, 'Ann', 3)");

  // The catalog is read on the connection's transaction, committed afterwards.
  const auto compare = [&] {
    // The transaction is tied to the connection from both sides, because introspection is given
    // just the connection and has to find its transaction there.
    TSQLTransaction trans;
    trans.SetDataBase(Conn);
    Conn->SetTransaction(&trans);
    std::unique_ptr<TDvSchemaInfo, void (*)(TDvSchemaInfo*)> live(B->IntrospectSchema(Conn),
                                                                   [](TDvSchemaInfo* s) { s->Free(); });
    // The commit is conditional because the transaction may not be active at this point. It comes
    // before the comparison, which works on the schema already read.
    if (trans.Active()) trans.Commit();
    // The transaction is local to this lambda and the connection is not, so the link is cut before
    // the transaction is destroyed.
    Conn->SetTransaction(nullptr);
    return TDvSchemaDiff::Compare(Reg, Rel, M2M, live.get(), B);
  };
  const TDvSchemaDiffArray diffs = compare();
  const TUTF8StringArray sql = B->GenerateMigrationSQL(diffs, Reg, Rel, M2M);
  // The order of the list matters as much as its content: Student and Course are created before
  // StudentCourse, which refers to both, and City is added before the index on it is created.
  EXPECT_EQ(sql, (TUTF8StringArray{
                     "CREATE TABLE Student (ID INT, Name VARCHAR(255), CONSTRAINT Student_PK PRIMARY KEY(ID))",
                     "CREATE TABLE Course (Code VARCHAR(10), Title VARCHAR(255), CONSTRAINT Course_PK PRIMARY "
                     "KEY(Code))",
                     "DROP TABLE Attic",
                     "CREATE TABLE StudentCourse (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
                     "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode), "
                     "FOREIGN KEY (StudentID) REFERENCES Student(ID) ON DELETE CASCADE, "
                     "FOREIGN KEY (CourseCode) REFERENCES Course(Code) ON DELETE CASCADE)",
                     "ALTER TABLE Customer ADD COLUMN City VARCHAR(255)",
                     "ALTER TABLE Customer DROP COLUMN Legacy",
                     "CREATE INDEX IX_Customer_City ON Customer (City)",
                     "DROP INDEX IX_Customer_Name"}));
  for (const std::string& statement : sql) Run(statement);

  // An empty second comparison means that what SQLite reports for the new objects matches the
  // mapping, so a migration that has been run is not proposed again.
  EXPECT_TRUE(compare().empty());
  EXPECT_EQ(Objects("table"), (std::vector<std::string>{"Course", "Customer", "Student", "StudentCourse"}));
  EXPECT_EQ(Columns("Customer"),
            (std::vector<std::string>{"ID INT 0 -", "Name VARCHAR(255) 0 -", "City VARCHAR(255) 0 -"}));
  // City was added without a default, so the old row has NULL there, shown as "-", and keeps its
  // ID and Name.
  EXPECT_EQ(Rows("SELECT ID, Name, IFNULL(City, '-') FROM Customer"), std::vector<std::string>{"1|Ann|-"});
}

}  // namespace
