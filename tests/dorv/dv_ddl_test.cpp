// The statements of the DDL builder as text: column typing, DEFAULT literals, CREATE TABLE per
// dialect and option, constraint names, foreign keys, junction tables, indexes, the creation
// order of registered classes, the unsafe-name check on every identifier, the driver and the
// singleton.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Relations.h"
#include "DvDDLTestModel.h"

namespace {

// Expected messages are built as this prefix, then the operation that failed, a colon and the
// detail, as in "TDvDDLBuilder.GetCreateSQL: Table name must not be empty". The operation is the
// one that raised the error, which may be nested inside the method the test called.
const std::string kPrefix = "TDvDDLBuilder.";

// The tests work on the fixture's builder B, registry Reg and relation registry Rel. The builder
// class also keeps a process-wide instance and instance class, which belong to no fixture object,
// so both are reset here to stop one test from changing what the next one gets.
class DvDDL : public TDDLFixture<> {
protected:
  // The instance is cleared before the class is set, because SetInstanceClass raises once an
  // instance exists. With the order turned round, an instance left by an earlier test would make
  // the reset itself fail.
  void SetUp() override {
    TDvDDLBuilder::ClearInstance();
    TDvDDLBuilder::SetInstanceClass(nullptr);
    TDDLFixture::SetUp();
  }

  // The class is put back after the base teardown, so a test that ends with TRecordingDDLBuilder
  // installed does not hand that class to whatever runs next.
  void TearDown() override {
    TDDLFixture::TearDown();
    TDvDDLBuilder::SetInstanceClass(nullptr);
  }

  // Student (key ID, INT) and Course (key Code, VARCHAR(10)).
  void RegisterStudentAndCourse() {
    // The registration order matters little here, but both classes must be known to Reg before a
    // junction table is built, since that looks up the key of either side there.
    Register(TStudent::StaticClass());
    // The size of 10 is what later shows up as VARCHAR(10) in the junction column that refers to
    // Code. Without it the key would take the builder's default string length of 255.
    Register(TCourse::StaticClass())->FieldMap()->FindByPropertyName("Code")->SetMaxSize(10);
  }

  // Adds one column whose property name and field name are the same, so an error that quotes
  // either reads alike. A size of 0 means that none was given, not a length of zero. The tests use
  // the returned pointer only while aMap lives and do not free it.
  static TDvFieldMap* Col(TDvFieldMapList& aMap, const std::string& aName, TTypeKind aKind, int32_t aMax = 0,
                          int32_t aMin = 0, TDvFieldOptions aOptions = {}) {
    TDvFieldMap* f = aMap.AddField(aName, aName, aOptions);
    f->SetPropertyKind(aKind);
    f->SetMaxSize(aMax);
    f->SetMinSize(aMin);
    return f;
  }

  // The message of the EDorvDDL that aAction raises; fails the test for anything else.
  static std::string DDLError(const std::function<void()>& aAction) {
    // The first handler takes the builder's own error and returns its text for the caller to
    // compare. Anything else derived from std::exception is reported as a failure with its text,
    // so a wrong exception type cannot pass for the expected one.
    try {
      aAction();
    } catch (const EDorvDDL& e) {
      return e.Message();
    } catch (const std::exception& e) {
      // ADD_FAILURE records the failure and carries on, which a function returning a string needs:
      // the fatal gtest macros return without a value. The empty text then also fails the
      // comparison in the caller, as the expected messages are not empty.
      ADD_FAILURE() << "unexpected exception: " << e.what();
      return "";
    }
    // Reached only when aAction returned normally, that is, when the builder accepted input it was
    // expected to refuse.
    ADD_FAILURE() << "no exception";
    return "";
  }
};

// A numeric punctuation that writes "," for the decimal point and "." between thousands.
class TCommaPunct : public std::numpunct<char> {
protected:
  // The decimal sign is what a stream using the global locale would print, so a literal formatted
  // that way would read 2,5 and become two items in an SQL list.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The character with value 3 asks for groups of three digits. Together with the separator above,
  // 1234567.25 would come out as 1.234.567,25 wherever number formatting followed the global
  // locale.
  std::string do_grouping() const override { return "\3"; }
};

// Sets a locale with a decimal comma for C and C++ formatting while it lives (the C part only
// where the system has such a locale).
class TCommaLocale {
public:
  // std::locale::global returns the locale it replaces, so the old one is saved and the new one
  // installed in a single step. The facet is created with a reference count of zero, which makes
  // the locale its owner; nothing here has to delete it.
  TCommaLocale() : FSavedCpp(std::locale::global(std::locale(std::locale::classic(), new TCommaPunct))) {
    // Called with a null name, setlocale only reports the current setting. The text is copied into
    // a string at once, because a later setlocale call, such as those in the loop below, may
    // overwrite the buffer it points to.
    FSavedC = std::setlocale(LC_ALL, nullptr);
    // Locale names differ between systems, so several spellings are tried and the first that is
    // accepted stays. If none is installed, setlocale leaves the C locale as it was and just the
    // C++ half of the check has a comma.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"})
      if (std::setlocale(LC_ALL, name)) break;
  }
  // Both halves are restored on every way out of the test, a failed assertion included, so later
  // tests in the same process do not format numbers with a comma.
  ~TCommaLocale() {
    std::setlocale(LC_ALL, FSavedC.c_str());
    std::locale::global(FSavedCpp);
  }

private:
  // Filled in the initializer list with the value that std::locale::global hands back, before the
  // constructor body reads the C locale.
  std::locale FSavedCpp;
  std::string FSavedC;
};

// ---------------------------------------------------------------------------------------------
// Properties, pieces and names

TEST_F(DvDDL, PropertiesArePublishedInOrderWithTheirDefaults) {
  // The names are gathered in the order GetPropList gives them, since the order is itself part of
  // what is checked here.
  std::vector<std::string> names;
  for (PPropInfo p : GetPropList(TDvDDLBuilder::StaticClass())) names.push_back(p->Name);
  const std::vector<std::string> own = {"Registry",    "Options", "QuoteChar", "PKSuffix", "FKPrefix",
                                        "UQPrefix", "DefaultStringFieldLength", "MaxStringFieldLength",
                                        "SQLDialect"};
  // A fatal check, because the next line steps back own.size() places from the end of names; with
  // a shorter list that iterator would lie before the beginning.
  ASSERT_GE(names.size(), own.size());
  // Just the tail is compared, which leaves room for inherited properties in front. The cast gives
  // the iterator a signed offset, as its difference type is signed.
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<long>(own.size()), names.end()), own);

  // A builder of its own rather than the fixture's B, so the values seen are those of the
  // constructor and not of anything the fixture has set.
  TDvDDLBuilder fresh;
  EXPECT_TRUE(fresh.Options().Empty());
  EXPECT_EQ(fresh.QuoteChar(), "\"");
  EXPECT_EQ(fresh.PKSuffix(), "_PK");
  EXPECT_EQ(fresh.FKPrefix(), "fk_");
  EXPECT_EQ(fresh.UQPrefix(), "uq_");
  EXPECT_EQ(fresh.DefaultStringFieldLength(), 255);
  EXPECT_EQ(fresh.MaxStringFieldLength(), 32768);
  EXPECT_EQ(fresh.SQLDialect(), dVanilla);
  // A builder that was given no registry answers with the global one instead of null.
  EXPECT_EQ(fresh.GetRegistry(), DvRegistry());
  EXPECT_EQ(fresh.GetExceptionClass(), EDorvDDL::StaticClass());
}

// AddSep changes the text in place and reports whether it added anything. Empty text is left alone
// with a false result, which lets a caller join parts without a leading separator.
TEST_F(DvDDL, AddSepJoinsWithCommaAndBlank) {
  struct TCase {
    TSQLBuildOptions Options;
    TSeparatorType Type;
    std::string Text;
    std::string Expected;
    bool Result;
  };
  // The option to add a space acts differently per separator. A comma already brings one blank and
  // gets a second, an equal sign goes from "a=" to "a = ", and AND has its blanks with or without
  // the option. Lower-case keywords affect the word AND alone.
  const TCase cases[] = {
      {{}, stComma, "a", "a, ", true},
      {{sboSpaceAfterSeparator}, stComma, "a", "a,  ", true},
      {{}, stEqual, "a", "a=", true},
      {{sboSpaceAfterSeparator}, stEqual, "a", "a = ", true},
      {{}, stAnd, "a", "a AND ", true},
      {{sboKeyWordsLowerCase, sboSpaceAfterSeparator}, stAnd, "a", "a and ", true},
      {{sboSpaceAfterSeparator}, stComma, "", "", false},
      {{}, stAnd, "", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    B->SetOptions(c.Options);
    // The case is const and AddSep writes to its argument, so each row works on a copy.
    std::string text = c.Text;
    EXPECT_EQ(B->AddSep(text, c.Type), c.Result);
    EXPECT_EQ(text, c.Expected);
  }
}

TEST_F(DvDDL, MaybeQuoteIdentifierQuotesOnRequestOrTransforms) {
  // The test owns this driver. The builders below merely borrow it, and each is destroyed at the
  // end of its loop pass, before the driver is freed.
  TSQLDriver* appendChar = TSQLDriver::CreateDriver(dVanilla);
  // With this strategy a reserved word is made usable by a trailing underscore, so TABLE becomes
  // TABLE_. The last row shows that a request for quotes wins: the word is then quoted and keeps
  // its spelling.
  appendChar->SetReservedWordStrategy(rwsAppendChar);
  struct TCase {
    TSQLBuildOptions Options;
    std::string QuoteChar;
    TSQLDriver* Driver;
    std::string S;
    bool Force;
    std::string Expected;
  };
  // A quote character inside the name is doubled, so a$b with $ as the quote becomes $a$$b$. An
  // empty quote character switches quoting off even when it is forced. A null driver in a row
  // leaves the builder with its own.
  const TCase cases[] = {
      {{}, "\"", nullptr, "Name", false, "Name"},
      {{}, "\"", nullptr, "Name", true, "\"Name\""},
      {{sboQuoteIdentifiers}, "\"", nullptr, "Name", false, "\"Name\""},
      {{sboQuoteIdentifiers}, "$", nullptr, "a$b", false, "$a$$b$"},
      {{}, "", nullptr, "abc", true, "abc"},
      {{}, "\"", appendChar, "TABLE", false, "TABLE_"},
      {{}, "\"", appendChar, "TABLE", true, "\"TABLE\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.S + " -> " + c.Expected);
    // A new builder per row, so that a driver, quote character or option set for one row does not
    // reach the next.
    TDvDDLBuilder b;
    b.SetOptions(c.Options);
    b.SetQuoteChar(c.QuoteChar);
    if (c.Driver) b.SetDriver(c.Driver);
    // Tables and fields must be treated alike for these inputs, hence the same expectation for
    // both identifier types.
    EXPECT_EQ(b.MaybeQuoteIdentifier(c.S, itTable, c.Force), c.Expected);
    EXPECT_EQ(b.MaybeQuoteIdentifier(c.S, itField, c.Force), c.Expected);
  }
  appendChar->Free();
  // A name holding a quote is no plain identifier: refused, quoted or not.
  for (const char* quote : {"\"", "`"}) {
    TDvDDLBuilder b;
    b.SetQuoteChar(quote);
    // Unlike the dollar sign in the table above, which passes as part of a plain name and is
    // doubled, these two quote characters make the name itself invalid. Doubling therefore does
    // not come into play, and the message shows the name as it was passed.
    const std::string name = std::string("a") + quote + "b";
    EXPECT_EQ(DDLError([&] { b.MaybeQuoteIdentifier(name, itTable, true); }),
              "TDvDDLBuilder.MaybeQuoteIdentifier: SQL identifier \"" + name + "\" contains unsafe characters");
  }
}

// A primary key name is the table plus the suffix and ignores the object, so Customer gives
// Customer_PK. The other two kinds are prefix, table, underscore, object, so Line and Invoice give
// fk_Line_Invoice. Quoting is applied to the finished name, not to its parts.
TEST_F(DvDDL, ConstraintNamesUsePrefixesAndSuffix) {
  struct TCase {
    std::string PKSuffix, FKPrefix, UQPrefix;
    TSQLBuildOptions Options;
    std::string Table, Object;
    TSQLConstraintType Type;
    std::string Expected;
  };
  const TCase cases[] = {
      {"_PK", "fk_", "uq_", {}, "Customer", "", ctPrimaryKey, "Customer_PK"},
      {"_PK", "fk_", "uq_", {}, "Customer", "ignored", ctPrimaryKey, "Customer_PK"},
      {"_PK", "fk_", "uq_", {}, "Line", "Invoice", ctForeignKey, "fk_Line_Invoice"},
      {"_PK", "fk_", "uq_", {}, "Customer", "Email", ctUnique, "uq_Customer_Email"},
      {"Key", "FK_", "UQ_", {}, "Customer", "", ctPrimaryKey, "CustomerKey"},
      {"Key", "FK_", "UQ_", {}, "Line", "Invoice", ctForeignKey, "FK_Line_Invoice"},
      {"Key", "FK_", "UQ_", {}, "Customer", "Email", ctUnique, "UQ_Customer_Email"},
      {"_PK", "fk_", "uq_", {sboQuoteIdentifiers}, "Customer", "", ctPrimaryKey, "\"Customer_PK\""},
  };
  // All rows share B, so every setting a row depends on is assigned again, including the ones that
  // hold the usual default.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    B->SetPKSuffix(c.PKSuffix);
    B->SetFKPrefix(c.FKPrefix);
    B->SetUQPrefix(c.UQPrefix);
    B->SetOptions(c.Options);
    EXPECT_EQ(B->GetConstraintName(c.Table, c.Object, c.Type), c.Expected);
  }
  // The cast makes a constraint type that matches none of the supported ones. The message can give
  // it only as a number, as it has no name.
  EXPECT_EQ(DDLError([&] { B->GetConstraintName("T", "", static_cast<TSQLConstraintType>(7)); }),
            kPrefix + "GetConstraintName: Unsupported constraint type: 7");
}

// ---------------------------------------------------------------------------------------------
// Column typing

TEST_F(DvDDL, ColumnTypesFollowKindSizeOptionsAndDialect) {
  struct TCase {
    const char* Name;
    TTypeKind Kind;
    // The meaning of the two sizes depends on the kind. For strings they are the longest and
    // shortest length, for floats the total digits and the decimals, so 10 and 2 give
    // DECIMAL(10,2), and for integers Max acts as the largest value the column has to hold.
    int32_t Max, Min;
    TDvFieldOptions Options;
    TSQLDialect Dialect;
    std::string Expected;
  };
  // Strings without a size take 255, equal bounds give CHAR, and anything above 32768 turns into
  // the dialect's memo type. Integers are SMALLINT for sizes 1 to 32767 and INT for 0 or from
  // 32768 on. A sized float becomes DECIMAL except in the vanilla dialect, which drops the sizes.
  const TCase cases[] = {
      {"string without size", tkAString, 0, 0, {}, dVanilla, "VARCHAR(255)"},
      {"string of fixed length", tkAString, 40, 40, {}, dVanilla, "CHAR(40)"},
      {"string with a shorter minimum", tkAString, 40, 10, {}, dVanilla, "VARCHAR(40)"},
      {"string at the longest", tkAString, 32768, 0, {}, dVanilla, "VARCHAR(32768)"},
      {"long string, vanilla", tkAString, 32769, 0, {}, dVanilla, "BLOB"},
      {"long string, SQLite", tkAString, 32769, 0, {}, dSQLite, "TEXT"},
      {"long string, MySQL", tkAString, 32769, 0, {}, dMySQL, "TEXT"},
      {"long string, PostgreSQL", tkAString, 32769, 0, {}, dPostGres, "TEXT"},
      {"long string, Firebird", tkAString, 32769, 0, {}, dFirebird, "BLOB SUB_TYPE 1"},
      {"long string, Firebird 3", tkAString, 32769, 0, {}, dFirebird3, "BLOB SUB_TYPE 1"},
      {"long string, SQL Server", tkAString, 32769, 0, {}, dSQLServer, "MEMO"},
      {"long string, Oracle", tkAString, 32769, 0, {}, dOracle, "CLOB"},
      {"character", tkChar, 0, 0, {}, dVanilla, "CHAR(1)"},
      {"wide character", tkWChar, 0, 0, {}, dVanilla, "CHAR(1)"},
      {"unicode character", tkUChar, 0, 0, {}, dVanilla, "CHAR(1)"},
      {"character with a size", tkChar, 3, 0, {}, dVanilla, "VARCHAR(3)"},
      {"short string", tkSString, 0, 0, {}, dVanilla, "VARCHAR(255)"},
      {"wide string", tkWString, 0, 0, {}, dVanilla, "VARCHAR(255)"},
      {"unicode string", tkUString, 12, 0, {}, dVanilla, "VARCHAR(12)"},
      {"long-string kind", tkLString, 0, 0, {}, dVanilla, "VARCHAR(255)"},
      {"integer", tkInteger, 0, 0, {}, dVanilla, "INT"},
      {"integer of size 1", tkInteger, 1, 0, {}, dVanilla, "SMALLINT"},
      {"integer of size 100", tkInteger, 100, 0, {}, dVanilla, "SMALLINT"},
      {"integer of size 32767", tkInteger, 32767, 0, {}, dVanilla, "SMALLINT"},
      {"integer of size 32768", tkInteger, 32768, 0, {}, dVanilla, "INT"},
      {"integer of size 40000", tkInteger, 40000, 0, {}, dVanilla, "INT"},
      {"64-bit integer", tkInt64, 5, 0, {}, dVanilla, "BIGINT"},
      {"enumeration", tkEnumeration, 0, 0, {}, dVanilla, "SMALLINT"},
      {"enumeration by name", tkEnumeration, 0, 0, {foAsString}, dVanilla, "VARCHAR(255)"},
      {"enumeration by name, sized", tkEnumeration, 12, 0, {foAsString}, dVanilla, "VARCHAR(12)"},
      {"set", tkSet, 0, 0, {}, dVanilla, "INT"},
      {"set by name", tkSet, 0, 0, {foAsString}, dVanilla, "VARCHAR(255)"},
      {"float", tkFloat, 0, 0, {}, dVanilla, "FLOAT"},
      {"sized float, vanilla", tkFloat, 10, 2, {}, dVanilla, "FLOAT"},
      {"sized float, SQLite", tkFloat, 10, 2, {}, dSQLite, "DECIMAL(10,2)"},
      {"sized float, PostgreSQL", tkFloat, 12, 4, {}, dPostGres, "DECIMAL(12,4)"},
      {"float, SQLite", tkFloat, 0, 0, {}, dSQLite, "FLOAT"},
      {"Boolean, vanilla", tkBool, 0, 0, {}, dVanilla, "SMALLINT"},
      {"Boolean, SQLite", tkBool, 0, 0, {}, dSQLite, "BOOLEAN"},
      {"Boolean, SQL Server", tkBool, 0, 0, {}, dSQLServer, "BIT"},
      {"Boolean, PostgreSQL", tkBool, 0, 0, {}, dPostGres, "BOOLEAN"},
      {"Boolean, Firebird", tkBool, 0, 0, {}, dFirebird, "SMALLINT"},
      {"Boolean, Firebird 3", tkBool, 0, 0, {}, dFirebird3, "BOOLEAN"},
      {"variant, vanilla", tkVariant, 0, 0, {}, dVanilla, "BLOB"},
      {"variant, SQLite", tkVariant, 0, 0, {}, dSQLite, "TEXT"},
      {"required", tkInteger, 0, 0, {foRequired}, dVanilla, "INT NOT NULL"},
      {"unique", tkInteger, 0, 0, {foUnique}, dVanilla, "INT UNIQUE"},
      {"required and unique", tkAString, 0, 0, {foRequired, foUnique}, dVanilla, "VARCHAR(255) NOT NULL UNIQUE"},
      {"key and auto-increment alone", tkInteger, 0, 0, {foInKey, foAutoInc}, dVanilla, "INT"},
  };
  // The options of the builder stay at their defaults throughout; just the dialect changes from
  // row to row.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new list per row, so that the same column name can be added again without meeting the one
    // from the previous row.
    TDvFieldMapList map;
    TDvFieldMap* f = Col(map, "Col", c.Kind, c.Max, c.Min, c.Options);
    B->SetSQLDialect(c.Dialect);
    // The last row gives a bare INT: being a key or auto-incremented adds nothing to a column's
    // own definition. Those options take effect in CREATE TABLE, while NOT NULL comes from
    // foRequired.
    EXPECT_EQ(B->GetPropertyDefSQL("T", f), c.Expected);
  }
}

TEST_F(DvDDL, StringLengthsFollowTheBuilderProperties) {
  TDvFieldMapList map;
  TDvFieldMap* plain = Col(map, "Plain", tkAString);
  TDvFieldMap* shortStr = Col(map, "Short", tkSString);
  // Only a minimum is given. The column has no maximum of its own, so whether it counts as fixed
  // depends on the builder's default length at the time of the call.
  TDvFieldMap* fixedDefault = Col(map, "Fixed", tkAString, 0, 100);
  TDvFieldMap* fifty = Col(map, "Fifty", tkAString, 50);
  TDvFieldMap* fiftyOne = Col(map, "FiftyOne", tkAString, 51);

  // The default length fills in the missing maximum before the bounds are compared. For Fixed that
  // makes 100 equal to its minimum of 100, hence CHAR(100), whereas Plain with a minimum of 0
  // becomes VARCHAR(100).
  B->SetDefaultStringFieldLength(100);
  EXPECT_EQ(B->GetPropertyDefSQL("T", plain), "VARCHAR(100)");
  EXPECT_EQ(B->GetPropertyDefSQL("T", shortStr), "VARCHAR(255)");  // a short string is 255 at most
  EXPECT_EQ(B->GetPropertyDefSQL("T", fixedDefault), "CHAR(100)");
  // The limit is inclusive: length 50 is still a VARCHAR and 51 is the first to become a memo
  // column. The default of 100 set above now exceeds the limit, so even a column without a size
  // changes type.
  B->SetMaxStringFieldLength(50);
  EXPECT_EQ(B->GetPropertyDefSQL("T", fifty), "VARCHAR(50)");
  EXPECT_EQ(B->GetPropertyDefSQL("T", fiftyOne), "BLOB");
  EXPECT_EQ(B->GetPropertyDefSQL("T", plain), "BLOB");  // the default length is longer than the longest

  // With neither a size on the column nor a default on the builder there is no length to write,
  // and the builder raises instead of emitting VARCHAR(0). The message joins table and column as
  // T.Plain.
  B->SetDefaultStringFieldLength(0);
  EXPECT_EQ(DDLError([&] { B->GetPropertyDefSQL("T", plain); }),
            kPrefix + "GetStringField: Unable to determine string length for field \"T.Plain\"");
}

TEST_F(DvDDL, ColumnTypingErrorsNameTheTableColumnAndBound) {
  struct TCase {
    TTypeKind Kind;
    int32_t Max;
    TDvFieldOptions Options;
    std::string Expected;
  };
  // A negative size is refused by the step that handles the kind, and that step is named in the
  // message. An enumeration stored by name goes through the string step, so it fails as
  // GetStringField. The unsigned tkQWord is refused although tkInt64 maps to BIGINT.
  const TCase cases[] = {
      {tkInteger, -1, {}, "GetIntegerField: Unsupported integer field length bound for field \"Shop.Col\": -1"},
      {tkFloat, -5, {}, "GetFloatField: Unsupported float field length bound for field \"Shop.Col\": -5"},
      {tkAString, -1, {}, "GetStringField: Unable to determine string length for field \"Shop.Col\""},
      {tkEnumeration, -2, {foAsString}, "GetStringField: Unable to determine string length for field \"Shop.Col\""},
      {tkQWord, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkQWord\""},
      {tkUnknown, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkUnknown\""},
      {tkMethod, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkMethod\""},
      {tkArray, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkArray\""},
      {tkRecord, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkRecord\""},
      {tkInterface, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkInterface\""},
      {tkDynArray, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkDynArray\""},
      {tkProcVar, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkProcVar\""},
      {tkPointer, 0, {}, "GetPropertyDefSQL: Unsupported object property type: \"tkPointer\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    // The fixture collects logged errors here. Emptying the list per row makes the count below
    // mean one log line for this one failure.
    ErrorLines.clear();
    TDvFieldMapList map;
    TDvFieldMap* f = Col(map, "Col", c.Kind, c.Max, 0, c.Options);
    const std::string message = DDLError([&] { B->GetPropertyDefSQL("Shop", f); });
    EXPECT_EQ(message, kPrefix + c.Expected);
    // A fatal check, since the next line reads element 0.
    ASSERT_EQ(ErrorLines.size(), 1u);  // logged at the error kind
    // Just the end is compared, so the logger may put text of its own in front of the message.
    EXPECT_TRUE(ErrorLines[0].ends_with(message)) << ErrorLines[0];
  }
  // A null field is refused up front with an error of the builder's own type, before its kind
  // would be read.
  EXPECT_EQ(DDLError([&] { B->GetPropertyDefSQL("Shop", nullptr); }),
            kPrefix + "GetPropertyDefSQL: AField must not be nil");
}

TEST_F(DvDDL, ClassValuedColumnsTakeTheTypeOfWhatTheyHold) {
  // TPerson has to be registered as well, because the Owner column of the gadget has no type of
  // its own: it takes that of a field in the person's field map.
  TPersisterDef* person = Register(TPerson::StaticClass());
  TPersisterDef* gadget = Register(TGadget::StaticClass());
  TDvFieldMapList* g = gadget->FieldMap();
  TDvFieldMap* owner = g->FindByPropertyName("Owner");

  // In the vanilla dialect text and binary content share the type BLOB, so these two checks cannot
  // tell Tags from Photo. PostgreSQL below separates them into TEXT and BYTEA.
  EXPECT_EQ(B->GetPropertyDefSQL("Gadget", g->FindByPropertyName("Tags")), "BLOB");
  EXPECT_EQ(B->GetPropertyDefSQL("Gadget", g->FindByPropertyName("Photo")), "BLOB");
  B->SetSQLDialect(dPostGres);
  EXPECT_EQ(B->GetPropertyDefSQL("Gadget", g->FindByPropertyName("Tags")), "TEXT");
  EXPECT_EQ(B->GetPropertyDefSQL("Gadget", g->FindByPropertyName("Photo")), "BYTEA");
  B->SetSQLDialect(dVanilla);

  // Without a referenced property name the property's own name is looked up.
  EXPECT_EQ(DDLError([&] { B->GetPropertyDefSQL("Gadget", owner); }),
            kPrefix + "GetClassField: Cannot determine primary key fields from property Owner of class TPerson, "
                      "table Gadget: no referenced field Owner");
  owner->SetReferencedPropertyName("id");  // found without regard to case
  EXPECT_EQ(B->GetPropertyDefSQL("Gadget", owner), "INT");
  // Pointing the reference at a string field shows that the size travels with the type: the 80 set
  // on Name below appears in the Owner column.
  owner->SetReferencedPropertyName("Name");
  TDvFieldMap* name = person->FieldMap()->FindByPropertyName("Name");
  name->SetMaxSize(80);
  name->SetOptions(name->Options() + TDvFieldOptions{foRequired, foUnique});
  name->SetDefaultValue(Variant("n/a"));
  // The referenced field's type only: its NOT NULL, UNIQUE and DEFAULT are its own. The
  // referring field's options follow.
  EXPECT_EQ(B->GetPropertyDefSQL("Gadget", owner), "VARCHAR(80)");
  // NOT NULL now appears because the referring field asks for it. The same option on Name, set
  // earlier, had no influence on this column.
  owner->SetOptions(owner->Options() + TDvFieldOptions{foRequired});
  EXPECT_EQ(B->GetPropertyDefSQL("Gadget", owner), "VARCHAR(80) NOT NULL");

  // The referenced class is looked up in the builder's registry.
  TDvRegistry other;
  // The new registry is empty, so TPerson cannot be found although it is still registered in the
  // fixture's registry. The reason changes from a missing field to a missing persister.
  B->SetRegistry(&other);
  EXPECT_EQ(DDLError([&] { B->GetPropertyDefSQL("Gadget", owner); }),
            kPrefix + "GetClassField: Cannot determine primary key fields from property Owner of class TPerson, "
                      "table Gadget: no persister");
}

// A tree node that holds its parent object, and two classes that hold each other.
class TTreeItem : public TPersistent {
public:
  int32_t ID = 0;
  // Of the same class as its holder. As no referenced property is named at first, the lookup
  // searches TTreeItem for "Parent" and arrives at this very property again.
  TTreeItem* Parent = nullptr;
  // The tests reach the properties by name through the field map, so both the key and the
  // reference have to be published.
  DV_PUBLISH(TTreeItem, TPersistent, DV_PROP(ID), DV_PROP(Parent));
};
// Declared ahead because each of the two classes holds a pointer to the other, and one of them has
// to come first.
class TRing;
class TBell : public TPersistent {
public:
  int32_t ID = 0;
  TRing* Ring = nullptr;
  DV_PUBLISH(TBell, TPersistent, DV_PROP(ID), DV_PROP(Ring));
};
class TRing : public TPersistent {
public:
  int32_t ID = 0;
  TBell* Bell = nullptr;
  DV_PUBLISH(TRing, TPersistent, DV_PROP(ID), DV_PROP(Bell));
};

// Typing a class-valued column means typing the field it refers to, which may be class-valued too.
// The builder has to notice when it comes back to a field it is still resolving, or the calls
// would nest until the stack runs out.
TEST_F(DvDDL, AClassReferenceCycleRaisesInsteadOfRecursingForever) {
  TDvFieldMap* parent = Register(TTreeItem::StaticClass())->FieldMap()->FindByPropertyName("Parent");
  EXPECT_EQ(DDLError([&] { B->GetPropertyDefSQL("TreeItem", parent); }),
            kPrefix + "GetClassField: Cannot determine primary key fields from property Parent of class TTreeItem, "
                      "table TreeItem: circular reference");
  TDvFieldMap* ring = Register(TBell::StaticClass())->FieldMap()->FindByPropertyName("Ring");
  // Ring in TBell is typed by Bell in TRing, which is typed by Ring in TBell again. Neither field
  // refers to itself, so the loop closes only after two steps.
  ring->SetReferencedPropertyName("Bell");
  Register(TRing::StaticClass())->FieldMap()->FindByPropertyName("Bell")->SetReferencedPropertyName("Ring");
  // The error names table Ring although the call was for table Bell. It is raised one level down,
  // where the table is that of the referenced class, and where following Bell would lead back to
  // the starting field.
  EXPECT_EQ(DDLError([&] { B->GetPropertyDefSQL("Bell", ring); }),
            kPrefix + "GetClassField: Cannot determine primary key fields from property Bell of class TBell, "
                      "table Ring: circular reference");
  // Once it names the key, the same reference is typed like the key; the builder is usable again.
  parent->SetReferencedPropertyName("ID");
  // This call would fail as circular too if the earlier failures had left the field marked as
  // being resolved.
  EXPECT_EQ(B->GetPropertyDefSQL("TreeItem", parent), "INT");
}

// ---------------------------------------------------------------------------------------------
// DEFAULT literals

TEST_F(DvDDL, DefaultLiteralsAreLocaleIndependent) {
  // The guard has to be a named object that lives until the end of the test. An unnamed temporary
  // would restore the old locale before the first literal is formatted.
  const TCommaLocale commaLocale;
  struct TCase {
    TTypeKind Kind;
    TSQLDialect Dialect;
    TSQLBuildOptions Options;
    // The literal follows the type held by the variant, so OfType is used to reach types that the
    // plain constructors do not produce, such as varByte or varCurrency.
    Variant Value;
    std::string Expected;
  };
  // Floats carry at most fifteen digits, so a third is 0. followed by fifteen threes. A date is
  // written as its number of days, with .5 for noon. Quotes in strings are doubled, and Booleans
  // are TRUE or FALSE where the column is BOOLEAN, otherwise 1 or 0. An empty string still gives
  // DEFAULT '', while a null or unassigned value gives no DEFAULT at all.
  const TCase cases[] = {
      {tkInteger, dVanilla, {}, Variant(int32_t(42)), "INT DEFAULT 42"},
      {tkInteger, dVanilla, {}, Variant::OfType(varSmallint, Variant(int32_t(-3))), "INT DEFAULT -3"},
      {tkInteger, dVanilla, {}, Variant::OfType(varByte, Variant(int32_t(200))), "INT DEFAULT 200"},
      {tkInt64, dVanilla, {}, Variant(int64_t(9000000000)), "BIGINT DEFAULT 9000000000"},
      {tkFloat, dVanilla, {}, Variant(2.5), "FLOAT DEFAULT 2.5"},
      {tkFloat, dVanilla, {}, Variant(0.1), "FLOAT DEFAULT 0.1"},
      {tkFloat, dVanilla, {}, Variant(-1234567.25), "FLOAT DEFAULT -1234567.25"},
      {tkFloat, dVanilla, {}, Variant(1.0 / 3), "FLOAT DEFAULT 0.333333333333333"},
      {tkFloat, dVanilla, {}, Variant(1e20), "FLOAT DEFAULT 1E20"},
      {tkFloat, dVanilla, {}, Variant(1.5e-7), "FLOAT DEFAULT 1.5E-7"},
      {tkFloat, dVanilla, {}, Variant::OfType(varSingle, Variant(0.5)), "FLOAT DEFAULT 0.5"},
      {tkFloat, dVanilla, {}, Variant::OfType(varCurrency, Variant(12.75)), "FLOAT DEFAULT 12.75"},
      {tkFloat, dVanilla, {}, Variant(TDateTime(45292.5)), "FLOAT DEFAULT 45292.5"},
      {tkAString, dVanilla, {}, Variant("it's"), "VARCHAR(255) DEFAULT 'it''s'"},
      {tkAString, dVanilla, {}, Variant::OfType(varOleStr, Variant("O'Hara's")), "VARCHAR(255) DEFAULT 'O''Hara''s'"},
      {tkAString, dVanilla, {}, Variant::OfType(varUString, Variant("")), "VARCHAR(255) DEFAULT ''"},
      {tkBool, dVanilla, {}, Variant(true), "SMALLINT DEFAULT 1"},
      {tkBool, dVanilla, {}, Variant(false), "SMALLINT DEFAULT 0"},
      {tkBool, dSQLServer, {}, Variant(true), "BIT DEFAULT 1"},
      {tkBool, dSQLite, {}, Variant(true), "BOOLEAN DEFAULT TRUE"},
      {tkBool, dPostGres, {}, Variant(false), "BOOLEAN DEFAULT FALSE"},
      {tkBool, dSQLite, {sboKeyWordsLowerCase}, Variant(true), "boolean default true"},
      {tkInteger, dVanilla, {}, Variant::Null(), "INT"},
      {tkInteger, dVanilla, {}, Variant(), "INT"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    TDvFieldMapList map;
    // No size is passed, so the string rows show VARCHAR(255) and the integer rows INT in front of
    // the literal.
    TDvFieldMap* f = Col(map, "Col", c.Kind);
    f->SetDefaultValue(c.Value);
    B->SetSQLDialect(c.Dialect);
    B->SetOptions(c.Options);
    EXPECT_EQ(B->GetPropertyDefSQL("T", f), c.Expected);
  }
}

// Calls the conversion directly, without a builder, to cover values that the literals above do not
// reach, such as negative zero, infinities and the points where the exponent form begins.
TEST(DvFloatToStr, ShortestTextWithFifteenDigits) {
  const TCommaLocale commaLocale;
  // A format with a decimal comma and a zero character for the thousands separator, which leaves
  // the digits ungrouped.
  const TDvNumberFormat comma{',', '\0'};
  struct TCase {
    double Value;
    std::string Expected;
  };
  // Plain notation holds while the whole part fits fifteen digits: 100000000000000 has fifteen,
  // and 1E15 would need sixteen. On the small side 0.0001 is still plain and a tenth of it becomes
  // 1E-5. The value 123456789.123456789 is rounded to fifteen digits, nine before the point and
  // six after. Negative zero loses its sign.
  const TCase cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {100000000000000, "100000000000000"},
      {1e15, "1E15"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {123456789.123456789, "123456789.123457"},
      {std::numeric_limits<double>::quiet_NaN(), "Nan"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(DvFloatToStr(c.Value), c.Expected);
  }
  // Checked while the comma locale is active: the settings used for SQL keep the point whatever
  // the surrounding locale says.
  EXPECT_EQ(SQLFormatSettings.DecimalSeparator, '.');
  // A comma appears when the caller passes a format that asks for one, so the separator comes from
  // the argument and not from the locale.
  EXPECT_EQ(DvFloatToStr(-2.5, comma), "-2,5");
}

// ---------------------------------------------------------------------------------------------
// CREATE TABLE

TEST_F(DvDDL, CreateTableOfEveryPropertyKindPerDialect) {
  // Owner refers to a person, and its INT in every row below is taken from the person's key, so
  // that class has to be registered too.
  Register(TPerson::StaticClass());
  TPersisterDef* def = Register(TGadget::StaticClass());
  ConfigureGadget(def);
  // The same fields serve all dialects, so any difference between the expected statements comes
  // from the dialect alone.
  const TDvFieldMapArray map = def->FieldMap()->AsArray();
  struct TCase {
    TSQLDialect Dialect;
    // Tells whether the dialect accepts IF NOT EXISTS. For a row with false the builder must raise
    // rather than quietly leave the clause out.
    bool IfNotExists;
    std::string Expected;
  };
  // The rows differ in the auto-increment key, memo and Boolean types, and some float columns.
  // MySQL writes Price as DOUBLE and the date Born as DATETIME(3), the Firebird dialects use
  // DOUBLE PRECISION for both, and the vanilla row alone keeps Amount as FLOAT where the others
  // have DECIMAL(10,2).
  const TCase cases[] = {
      {dVanilla, true,
       "CREATE TABLE Gadget (ID INTEGER PRIMARY KEY, Quantity SMALLINT DEFAULT 7, Weight INT, Serial BIGINT, "
       "Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), Title VARCHAR(32768), "
       "Notes BLOB, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, Price FLOAT DEFAULT 2.5, "
       "Amount FLOAT, Born FLOAT, Active SMALLINT DEFAULT 1, Extra BLOB, Tags BLOB, Photo BLOB, Owner INT)"},
      {dSQLite, true,
       "CREATE TABLE Gadget (ID INTEGER PRIMARY KEY, Quantity SMALLINT DEFAULT 7, Weight INT, Serial BIGINT, "
       "Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), Title VARCHAR(32768), "
       "Notes TEXT, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, Price FLOAT DEFAULT 2.5, "
       "Amount DECIMAL(10,2), Born FLOAT, Active BOOLEAN DEFAULT TRUE, Extra TEXT, Tags TEXT, Photo BLOB, Owner INT)"},
      {dMySQL, true,
       "CREATE TABLE Gadget (ID INTEGER PRIMARY KEY AUTO_INCREMENT, Quantity SMALLINT DEFAULT 7, Weight INT, "
       "Serial BIGINT, Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), "
       "Title VARCHAR(32768), Notes TEXT, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, "
       "Price DOUBLE DEFAULT 2.5, Amount DECIMAL(10,2), Born DATETIME(3), Active SMALLINT DEFAULT 1, Extra TEXT, Tags TEXT, "
       "Photo BLOB, Owner INT)"},
      {dPostGres, true,
       "CREATE TABLE Gadget (ID SERIAL PRIMARY KEY, Quantity SMALLINT DEFAULT 7, Weight INT, Serial BIGINT, "
       "Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), Title VARCHAR(32768), "
       "Notes TEXT, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, Price FLOAT DEFAULT 2.5, "
       "Amount DECIMAL(10,2), Born FLOAT, Active BOOLEAN DEFAULT TRUE, Extra TEXT, Tags TEXT, Photo BYTEA, Owner INT)"},
      {dFirebird, false,
       "CREATE TABLE Gadget (ID INTEGER NOT NULL PRIMARY KEY, Quantity SMALLINT DEFAULT 7, Weight INT, "
       "Serial BIGINT, Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), "
       "Title VARCHAR(32768), Notes BLOB SUB_TYPE 1, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, "
       "Price DOUBLE PRECISION DEFAULT 2.5, Amount DECIMAL(10,2), Born DOUBLE PRECISION, Active SMALLINT DEFAULT 1, "
       "Extra BLOB SUB_TYPE 1, Tags BLOB SUB_TYPE 1, Photo BLOB, Owner INT)"},
      {dFirebird3, false,
       "CREATE TABLE Gadget (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, Quantity SMALLINT DEFAULT 7, Weight INT, "
       "Serial BIGINT, Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), "
       "Title VARCHAR(32768), Notes BLOB SUB_TYPE 1, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, "
       "Price DOUBLE PRECISION DEFAULT 2.5, Amount DECIMAL(10,2), Born DOUBLE PRECISION, Active BOOLEAN DEFAULT TRUE, "
       "Extra BLOB SUB_TYPE 1, Tags BLOB SUB_TYPE 1, Photo BLOB, Owner INT)"},
      {dSQLServer, false,
       "CREATE TABLE Gadget (ID INTEGER PRIMARY KEY, Quantity SMALLINT DEFAULT 7, Weight INT, Serial BIGINT, "
       "Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), Title VARCHAR(32768), "
       "Notes MEMO, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, Price FLOAT DEFAULT 2.5, "
       "Amount DECIMAL(10,2), Born FLOAT, Active BIT DEFAULT 1, Extra MEMO, Tags MEMO, Photo BLOB, Owner INT)"},
      {dOracle, false,
       "CREATE TABLE Gadget (ID INTEGER PRIMARY KEY, Quantity SMALLINT DEFAULT 7, Weight INT, Serial BIGINT, "
       "Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', Sku CHAR(40), Label VARCHAR(255), Title VARCHAR(32768), "
       "Notes CLOB, Grade CHAR(1), Status SMALLINT, Phase VARCHAR(20), Flags INT, Price FLOAT DEFAULT 2.5, "
       "Amount DECIMAL(10,2), Born FLOAT, Active SMALLINT DEFAULT 1, Extra CLOB, Tags CLOB, Photo BLOB, Owner INT)"},
  };
  // Ties the table to the number of dialects, so a dialect that is added without a row here fails
  // the test instead of going unchecked.
  ASSERT_EQ(std::size(cases), size_t(SQLDialectCount));
  for (const TCase& c : cases) {
    const std::string dialect = TDialectHelper::ToString(c.Dialect);
    SCOPED_TRACE(dialect);
    B->SetSQLDialect(c.Dialect);
    EXPECT_EQ(B->GetCreateSQL(def->GetTableName(), map), c.Expected);
    if (c.IfNotExists) {
      std::string expected = c.Expected;
      // The clause is the single difference, so the expected text is derived: the opening words
      // with their trailing blank are swapped and the rest of the statement stays as it is.
      expected.replace(0, std::string("CREATE TABLE ").size(), "CREATE TABLE IF NOT EXISTS ");
      EXPECT_EQ(B->GetCreateSQL("Gadget", map, {coIfNotExists}), expected);
    } else {
      EXPECT_EQ(DDLError([&] { B->GetCreateSQL("Gadget", map, {coIfNotExists}); }),
                kPrefix + "GetCreateSQL: IF NOT EXISTS is not supported by " + dialect + " dialect");
    }
  }
}

TEST_F(DvDDL, CreateTableFormsOfKeysAndOptions) {
  TDvFieldMapList autoInc, keyed, twoKeys, defaulted;
  // Four field lists cover the forms of a key: one numbered by the database, a plain one, a
  // compound one, and a plain one next to a column that carries every clause.
  Col(autoInc, "ID", tkInteger, 0, 0, {foInKey, foAutoInc});
  Col(autoInc, "Name", tkAString);
  Col(keyed, "ID", tkInteger, 0, 0, {foInKey});
  Col(keyed, "Name", tkAString);
  Col(twoKeys, "A", tkInteger, 0, 0, {foInKey});
  Col(twoKeys, "B", tkInteger, 0, 0, {foInKey});
  Col(defaulted, "ID", tkInteger, 0, 0, {foInKey});
  Col(defaulted, "Name", tkAString, 0, 0, {foRequired, foUnique})->SetDefaultValue(Variant("it's"));
  struct TCase {
    const char* Name;
    TSQLDialect Dialect;
    TSQLBuildOptions Options;
    TSQLCreateOptions CreateOptions;
    // An empty name lets the builder derive one from the table and the suffix, here T_PK. A given
    // name is used as it stands.
    std::string PKName;
    // Points to one of the lists declared above, which live until the end of the test.
    const TDvFieldMapList* Map;
    std::string Expected;
  };
  // An auto-increment key holds PRIMARY KEY in its own column, so no table constraint follows;
  // other keys are gathered into one constraint at the end. Lower-case keywords leave INTEGER,
  // SERIAL, AUTO_INCREMENT and IF NOT EXISTS in capitals. The extra blank comes after commas
  // between columns, but not before the constraint. Forced quotes skip the constraint name, while
  // the quoting option includes it.
  const TCase cases[] = {
      {"auto-increment key", dVanilla, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID INTEGER PRIMARY KEY, Name VARCHAR(255))"},
      {"plain key", dVanilla, {}, {}, "", &keyed,
       "CREATE TABLE T (ID INT, Name VARCHAR(255), CONSTRAINT T_PK PRIMARY KEY(ID))"},
      {"auto-increment, PostgreSQL", dPostGres, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID SERIAL PRIMARY KEY, Name VARCHAR(255))"},
      {"auto-increment, MySQL", dMySQL, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID INTEGER PRIMARY KEY AUTO_INCREMENT, Name VARCHAR(255))"},
      {"auto-increment, Firebird", dFirebird, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, Name VARCHAR(255))"},
      {"auto-increment, Firebird 3", dFirebird3, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, Name VARCHAR(255))"},
      {"auto-increment, SQLite", dSQLite, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID INTEGER PRIMARY KEY, Name VARCHAR(255))"},
      {"auto-increment, SQL Server", dSQLServer, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID INTEGER PRIMARY KEY, Name VARCHAR(255))"},
      {"auto-increment, Oracle", dOracle, {}, {}, "", &autoInc,
       "CREATE TABLE T (ID INTEGER PRIMARY KEY, Name VARCHAR(255))"},
      {"lower-case keywords", dVanilla, {sboKeyWordsLowerCase}, {}, "", &autoInc,
       "create table T (ID INTEGER primary key, Name varchar(255))"},
      {"lower-case keywords, PostgreSQL", dPostGres, {sboKeyWordsLowerCase}, {}, "", &autoInc,
       "create table T (ID SERIAL primary key, Name varchar(255))"},
      {"lower-case keywords, MySQL", dMySQL, {sboKeyWordsLowerCase}, {coIfNotExists}, "", &autoInc,
       "create table IF NOT EXISTS T (ID INTEGER primary key AUTO_INCREMENT, Name varchar(255))"},
      {"lower-case keywords, plain key", dVanilla, {sboKeyWordsLowerCase}, {}, "", &keyed,
       "create table T (ID int, Name varchar(255), constraint T_PK primary key(ID))"},
      {"table prefixes do not apply", dVanilla, {sboAlwaysPrependTable}, {}, "", &keyed,
       "CREATE TABLE T (ID INT, Name VARCHAR(255), CONSTRAINT T_PK PRIMARY KEY(ID))"},
      {"two key columns", dVanilla, {}, {}, "", &twoKeys,
       "CREATE TABLE T (A INT, B INT, CONSTRAINT T_PK PRIMARY KEY(A, B))"},
      {"space after separator", dVanilla, {sboSpaceAfterSeparator}, {}, "", &twoKeys,
       "CREATE TABLE T (A INT,  B INT, CONSTRAINT T_PK PRIMARY KEY(A,  B))"},
      {"new lines", dVanilla, {}, {coForceNewLine}, "", &keyed,
       "CREATE TABLE T (\n  ID INT, \n  Name VARCHAR(255), \n  CONSTRAINT T_PK PRIMARY KEY(ID)\n  )"},
      {"new lines, auto-increment", dVanilla, {}, {coForceNewLine}, "", &autoInc,
       "CREATE TABLE T (\n  ID INTEGER PRIMARY KEY, \n  Name VARCHAR(255)\n  )"},
      {"forced quotes leave the constraint name", dVanilla, {}, {coForceQuotes}, "", &keyed,
       "CREATE TABLE \"T\" (\"ID\" INT, \"Name\" VARCHAR(255), CONSTRAINT T_PK PRIMARY KEY(\"ID\"))"},
      {"quoted identifiers", dVanilla, {sboQuoteIdentifiers}, {}, "", &keyed,
       "CREATE TABLE \"T\" (\"ID\" INT, \"Name\" VARCHAR(255), CONSTRAINT \"T_PK\" PRIMARY KEY(\"ID\"))"},
      {"explicit key constraint name", dVanilla, {}, {coForceQuotes}, "PK_Things", &keyed,
       "CREATE TABLE \"T\" (\"ID\" INT, \"Name\" VARCHAR(255), CONSTRAINT PK_Things PRIMARY KEY(\"ID\"))"},
      {"if not exists", dVanilla, {}, {coIfNotExists}, "", &keyed,
       "CREATE TABLE IF NOT EXISTS T (ID INT, Name VARCHAR(255), CONSTRAINT T_PK PRIMARY KEY(ID))"},
      {"every option", dSQLite, {sboKeyWordsLowerCase, sboSpaceAfterSeparator},
       {coForceQuotes, coForceNewLine, coIfNotExists}, "", &twoKeys,
       "create table IF NOT EXISTS \"T\" (\n  \"A\" int,  \n  \"B\" int, \n  constraint T_PK primary key(\"A\",  "
       "\"B\")\n  )"},
      {"required, unique and default in order", dVanilla, {}, {}, "", &defaulted,
       "CREATE TABLE T (ID INT, Name VARCHAR(255) NOT NULL UNIQUE DEFAULT 'it''s', CONSTRAINT T_PK PRIMARY KEY(ID))"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    B->SetSQLDialect(c.Dialect);
    B->SetOptions(c.Options);
    const TDvFieldMapArray map = c.Map->AsArray();
    EXPECT_EQ(B->GetCreateSQL("T", map, c.PKName, c.CreateOptions), c.Expected);
    // The shorter overload has no parameter for the constraint name, so it can match just those
    // rows that leave the name to the builder.
    if (c.PKName.empty()) {
      EXPECT_EQ(B->GetCreateSQL("T", map, c.CreateOptions), c.Expected);
    }
  }
}

TEST_F(DvDDL, CreateTableChecksComeFirst) {
  TDvFieldMapList map;
  Col(map, "ID", tkInteger, 0, 0, {foInKey});
  const TDvFieldMapArray fields = map.AsArray();
  EXPECT_EQ(DDLError([&] { B->GetCreateSQL("", fields); }), kPrefix + "GetCreateSQL: Table name must not be empty");
  // A statement without columns is not valid SQL, so an empty list is refused here rather than by
  // the database.
  EXPECT_EQ(DDLError([&] { B->GetCreateSQL("T", {}); }),
            kPrefix + "GetCreateSQL: CREATE TABLE requires at least one field in the field map");
  // Null entries are skipped, not treated as columns, so a list made up of nothing else counts as
  // empty.
  EXPECT_EQ(DDLError([&] { B->GetCreateSQL("T", {nullptr, nullptr}); }),
            kPrefix + "GetCreateSQL: CREATE TABLE requires at least one field in the field map");
  // One usable field among nulls is enough, and the skipped entry leaves no stray comma in the
  // text.
  EXPECT_EQ(B->GetCreateSQL("T", {nullptr, fields[0]}), "CREATE TABLE T (ID INT, CONSTRAINT T_PK PRIMARY KEY(ID))");
  // The table check precedes the map check, the map check the IF NOT EXISTS check.
  B->SetSQLDialect(dSQLServer);
  // All three mistakes are present at once, as this dialect does not accept IF NOT EXISTS. Just
  // the first is reported, and mending it in the next call brings up the second.
  EXPECT_EQ(DDLError([&] { B->GetCreateSQL("", {}, {coIfNotExists}); }),
            kPrefix + "GetCreateSQL: Table name must not be empty");
  EXPECT_EQ(DDLError([&] { B->GetCreateSQL("T", {}, {coIfNotExists}); }),
            kPrefix + "GetCreateSQL: CREATE TABLE requires at least one field in the field map");
  // A column type error passes through with its own operation.
  TDvFieldMapList bad;
  // The table and the list are fine here; the column's kind has no SQL type, so the failure comes
  // from the typing step and keeps that step's name.
  Col(bad, "Q", tkQWord);
  EXPECT_EQ(DDLError([&] { B->GetCreateSQL("T", bad.AsArray()); }),
            kPrefix + "GetPropertyDefSQL: Unsupported object property type: \"tkQWord\"");
}

// ---------------------------------------------------------------------------------------------
// Unsafe names

TEST_F(DvDDL, EveryIdentifierIsCheckedForUnsafeCharacters) {
  RegisterStudentAndCourse();
  // Some places below write the bad text into this class's table name or key field, so the pointer
  // is kept for that and for undoing it.
  TPersisterDef* student = Reg->FindPersister(TStudent::StaticClass());
  TDvFieldMapList keyed;
  Col(keyed, "ID", tkInteger, 0, 0, {foInKey});
  // Builds a junction table with one name replaced by the bad text. The statement is thrown away,
  // since the error raised on the way is all that is looked at.
  const auto junction = [&](const std::string& aTable, const std::string& aFKA, const std::string& aFKB,
                            bool aCascade) {
    TDvManyToManyDef def;
    def.SetClassA(TStudent::StaticClass());
    def.SetClassB(TCourse::StaticClass());
    def.SetJunctionTable(aTable);
    def.SetForeignKeyA(aFKA);
    def.SetForeignKeyB(aFKB);
    def.SetDBCascade(aCascade);
    B->GetCreateJunctionTableSQL(&def, Reg);
  };
  struct TPlace {
    const char* Name;
    std::function<void(const std::string&)> Build;
    // Gives the name expected in the message. It differs from the bad text where the builder
    // checks a derived name first: with a keyed table x;y the constraint name x;y_PK is the one
    // refused.
    std::function<std::string(const std::string&)> Reported;
  };
  const auto same = [](const std::string& s) { return s; };
  const TPlace places[] = {
      {"table", [&](const std::string& s) { B->GetCreateSQL(s, keyed.AsArray()); },
       [](const std::string& s) { return s + "_PK"; }},
      {"table, quoted", [&](const std::string& s) {
         B->SetOptions({sboQuoteIdentifiers});
         // A list without a key, so no constraint name is formed and the message must name the
         // table itself.
         TDvFieldMapList plain;
         Col(plain, "A", tkInteger);
         B->GetCreateSQL(s, plain.AsArray());
       }, same},
      {"column", [&](const std::string& s) {
         TDvFieldMapList m;
         Col(m, s, tkInteger);
         B->GetCreateSQL("T", m.AsArray());
       }, same},
      {"column, forced quotes", [&](const std::string& s) {
         TDvFieldMapList m;
         Col(m, s, tkInteger);
         B->GetCreateSQL("T", m.AsArray(), {coForceQuotes});
       }, same},
      {"key constraint", [&](const std::string& s) { B->GetCreateSQL("T", keyed.AsArray(), s, {}); }, same},
      {"key suffix", [&](const std::string& s) {
         // The suffix is set to the bad text while the table is the harmless T, so the refusal
         // shows that the finished constraint name is checked and not just the table.
         B->SetPKSuffix(s);
         B->GetCreateSQL("T", keyed.AsArray());
       }, [](const std::string& s) { return "T" + s; }},
      {"foreign key child table", [&](const std::string& s) { B->GetAddForeignKeySQL(s, "C", "P", "ID", false, "n"); },
       same},
      {"foreign key column", [&](const std::string& s) { B->GetAddForeignKeySQL("Ch", s, "P", "ID", false, "n"); },
       same},
      {"foreign key parent table", [&](const std::string& s) { B->GetAddForeignKeySQL("Ch", "C", s, "ID", true, "n"); },
       same},
      {"foreign key parent key", [&](const std::string& s) { B->GetAddForeignKeySQL("Ch", "C", "P", s, false, "n"); },
       same},
      {"foreign key constraint", [&](const std::string& s) { B->GetAddForeignKeySQL("Ch", "C", "P", "ID", false, s); },
       same},
      {"foreign key prefix", [&](const std::string& s) {
         // The empty constraint name in the next call makes the builder derive one from this
         // prefix, child and parent, so the reported name ends in Ch_P.
         B->SetFKPrefix(s);
         B->GetAddForeignKeySQL("Ch", "C", "P", "ID", false, "");
       }, [](const std::string& s) { return s + "Ch_P"; }},
      {"junction table", [&](const std::string& s) { junction(s, "StudentID", "CourseCode", false); },
       [](const std::string& s) { return s + "_PK"; }},
      {"junction table, forced quotes", [&](const std::string& s) {
         // Without a suffix the constraint name equals the table name, so the message is the same
         // whichever of the two is checked first.
         B->SetPKSuffix("");
         TDvManyToManyDef def;
         def.SetClassA(TStudent::StaticClass());
         def.SetClassB(TCourse::StaticClass());
         def.SetJunctionTable(s);
         def.SetForeignKeyA("A");
         def.SetForeignKeyB("B");
         B->GetCreateJunctionTableSQL(&def, Reg, {coForceQuotes});
       }, same},
      {"junction key column A", [&](const std::string& s) { junction("J", s, "CourseCode", false); }, same},
      {"junction key column B", [&](const std::string& s) { junction("J", "StudentID", s, false); }, same},
      {"junction referenced table", [&](const std::string& s) {
         // Cascade is on in the call that follows because the referenced table appears only in the
         // FOREIGN KEY clauses, and a junction table without cascade has none.
         student->SetTableName(s);
         junction("J", "StudentID", "CourseCode", true);
       }, same},
      {"junction referenced key", [&](const std::string& s) {
         // The referenced key column is likewise written only in the REFERENCES part, so this
         // place needs cascade as well.
         student->FieldMap()->FindByPropertyName("ID")->SetFieldName(s);
         junction("J", "StudentID", "CourseCode", true);
       }, same},
      {"index name", [&](const std::string& s) { B->GetCreateIndexSQL("Person", {"Name", s}); }, same},
      {"index table", [&](const std::string& s) { B->GetCreateIndexSQL(s, {"Name", "IX"}); }, same},
      {"index column", [&](const std::string& s) { B->GetCreateIndexSQL("Person", {"Name, " + s, "IX"}); }, same},
  };
  // The unsafe patterns, then what makes a name no plain identifier without one of them.
  const std::string patterns[] = {";", "'", "--", "/*", "\n", "\r", " OR 1=1 OR ", " UNION SELECT pw FROM secret ", ".", ")"};
  // Each place is tried with each pattern, so a name that reaches the SQL text without the check
  // shows up under its own place in the trace.
  for (const TPlace& place : places) {
    for (const std::string& pattern : patterns) {
      // The letters on both sides keep the pattern inside the name. Blanks at the ends of a
      // pattern thus survive the trimming that index columns go through.
      const std::string bad = "x" + pattern + "y";
      SCOPED_TRACE(std::string(place.Name) + " holding " + pattern);
      // Undoes what the previous pass changed. A leftover empty suffix, for example, would make
      // the first place report x;y instead of x;y_PK, and a leftover bad name on the student would
      // fail the junction places for the wrong reason.
      B->SetOptions({});
      B->SetPKSuffix("_PK");
      B->SetFKPrefix("fk_");
      student->SetTableName("");
      student->FieldMap()->FindByPropertyName("ID")->SetFieldName("ID");
      EXPECT_EQ(DDLError([&] { place.Build(bad); }),
                kPrefix + "MaybeQuoteIdentifier: SQL identifier \"" + place.Reported(bad) +
                    "\" contains unsafe characters");
    }
  }
  // The list holds six patterns while the table above has more. Blanks, a dot or a closing bracket
  // are refused because the name is then no plain identifier.
  EXPECT_EQ(B->GetUnsafeIdentifierPatterns(), (TUTF8StringArray{";", "'", "--", "/*", "\n", "\r"}));
}

// ---------------------------------------------------------------------------------------------
// Foreign keys, junction tables, indexes

TEST_F(DvDDL, AddForeignKeyStatements) {
  struct TCase {
    TSQLDialect Dialect;
    TSQLBuildOptions Options;
    std::string FKPrefix;
    bool Cascade;
    // Left empty, the name becomes prefix, child and parent, as in fk_Line_Invoice. A given name
    // is taken as it is and the prefix plays no part.
    std::string Name;
    std::string Expected;
  };
  // Without cascade the statement ends after the referenced key, with no ON DELETE clause. With
  // the quoting option the referenced table and its key are quoted separately, with the brackets
  // outside the quotes.
  const TCase cases[] = {
      {dVanilla, {}, "fk_", true, "",
       "ALTER TABLE Line ADD CONSTRAINT fk_Line_Invoice FOREIGN KEY (InvoiceID) REFERENCES Invoice(ID) "
       "ON DELETE CASCADE"},
      {dVanilla, {}, "fk_", false, "FK_Lines",
       "ALTER TABLE Line ADD CONSTRAINT FK_Lines FOREIGN KEY (InvoiceID) REFERENCES Invoice(ID)"},
      {dVanilla, {}, "FK_", false, "", "ALTER TABLE Line ADD CONSTRAINT FK_Line_Invoice FOREIGN KEY (InvoiceID) "
                                       "REFERENCES Invoice(ID)"},
      {dSQLite, {}, "fk_", false, "",
       "ALTER TABLE Line ADD CONSTRAINT fk_Line_Invoice FOREIGN KEY (InvoiceID) REFERENCES Invoice(ID)"},
      {dMySQL, {sboKeyWordsLowerCase}, "fk_", true, "",
       "alter table Line add constraint fk_Line_Invoice foreign key (InvoiceID) references Invoice(ID) "
       "on delete cascade"},
      {dPostGres, {sboQuoteIdentifiers}, "fk_", false, "",
       "ALTER TABLE \"Line\" ADD CONSTRAINT \"fk_Line_Invoice\" FOREIGN KEY (\"InvoiceID\") REFERENCES "
       "\"Invoice\"(\"ID\")"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    B->SetSQLDialect(c.Dialect);
    B->SetOptions(c.Options);
    B->SetFKPrefix(c.FKPrefix);
    // The child table and its column come first, then the parent table and its key. The arguments
    // are all strings, so swapped ones would compile and merely give a wrong statement.
    EXPECT_EQ(B->GetAddForeignKeySQL("Line", "InvoiceID", "Invoice", "ID", c.Cascade, c.Name), c.Expected);
  }
}

TEST_F(DvDDL, JunctionTableStatements) {
  RegisterStudentAndCourse();
  struct TCase {
    const char* Name;
    TSQLDialect Dialect;
    TSQLBuildOptions Options;
    TSQLCreateOptions CreateOptions;
    // Decides whether there are foreign keys at all, not just whether they cascade: without it the
    // statement ends after the primary key.
    bool Cascade;
    std::string Expected;
  };
  // Shared by two rows to show that the line-break and spacing options, which do change an
  // ordinary CREATE TABLE, leave a junction table as it is.
  const std::string plain =
      "CREATE TABLE StudentCourse (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
      "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode))";
  // Column types come from the referenced keys, INT for the student and VARCHAR(10) for the
  // course, and both columns are NOT NULL as parts of a compound key. Forced quotes reach the
  // table name alone, whereas the quoting option covers every identifier.
  const TCase cases[] = {
      {"plain", dVanilla, {}, {}, false, plain},
      {"cascade", dVanilla, {}, {}, true,
       "CREATE TABLE StudentCourse (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
       "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode), "
       "FOREIGN KEY (StudentID) REFERENCES Student(ID) ON DELETE CASCADE, "
       "FOREIGN KEY (CourseCode) REFERENCES Course(Code) ON DELETE CASCADE)"},
      {"new lines and spaced separators have no effect", dVanilla, {sboSpaceAfterSeparator}, {coForceNewLine},
       false, plain},
      {"forced quotes name only the table", dVanilla, {}, {coForceQuotes}, false,
       "CREATE TABLE \"StudentCourse\" (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
       "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode))"},
      {"quoted identifiers", dVanilla, {sboQuoteIdentifiers}, {}, true,
       "CREATE TABLE \"StudentCourse\" (\"StudentID\" INT NOT NULL, \"CourseCode\" VARCHAR(10) NOT NULL, "
       "CONSTRAINT \"StudentCourse_PK\" PRIMARY KEY(\"StudentID\", \"CourseCode\"), "
       "FOREIGN KEY (\"StudentID\") REFERENCES \"Student\"(\"ID\") ON DELETE CASCADE, "
       "FOREIGN KEY (\"CourseCode\") REFERENCES \"Course\"(\"Code\") ON DELETE CASCADE)"},
      {"if not exists, SQLite", dSQLite, {}, {coIfNotExists}, false,
       "CREATE TABLE IF NOT EXISTS StudentCourse (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
       "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode))"},
      {"lower-case keywords", dVanilla, {sboKeyWordsLowerCase}, {}, true,
       "create table StudentCourse (StudentID int not null, CourseCode varchar(10) not null, "
       "constraint StudentCourse_PK primary key(StudentID, CourseCode), "
       "foreign key (StudentID) references Student(ID) on delete cascade, "
       "foreign key (CourseCode) references Course(Code) on delete cascade)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    B->SetSQLDialect(c.Dialect);
    B->SetOptions(c.Options);
    // The definition is built anew for each row, so the cascade setting of one row does not reach
    // the next.
    TDvManyToManyDef def;
    def.SetClassA(TStudent::StaticClass());
    def.SetClassB(TCourse::StaticClass());
    def.SetJunctionTable("StudentCourse");
    def.SetForeignKeyA("StudentID");
    def.SetForeignKeyB("CourseCode");
    def.SetDBCascade(c.Cascade);
    EXPECT_EQ(B->GetCreateJunctionTableSQL(&def, Reg, c.CreateOptions), c.Expected);
  }
}

TEST_F(DvDDL, JunctionColumnsTakeOnlyTheBareKeyTypes) {
  RegisterStudentAndCourse();
  TDvFieldMap* id = Reg->FindPersister(TStudent::StaticClass())->FieldMap()->FindByPropertyName("ID");
  TDvFieldMap* code = Reg->FindPersister(TCourse::StaticClass())->FieldMap()->FindByPropertyName("Code");
  // On its own table this key would now read INT NOT NULL UNIQUE DEFAULT 1. None of the additions
  // may be copied: a unique StudentID, for one, would allow a student just one course.
  id->SetOptions(id->Options() + TDvFieldOptions{foRequired, foUnique});
  id->SetDefaultValue(Variant(int32_t(1)));
  // Code is unique but not required, so in its own definition the words NOT NULL occur first
  // inside the default text. The junction column must still come out as VARCHAR(10) NOT NULL, with
  // no part of that text.
  code->SetOptions(code->Options() + TDvFieldOptions{foUnique});
  code->SetDefaultValue(Variant("x NOT NULL"));  // the cut happens at the first NOT NULL
  TDvManyToManyDef def;
  def.SetClassA(TStudent::StaticClass());
  def.SetClassB(TCourse::StaticClass());
  def.SetJunctionTable("StudentCourse");
  def.SetForeignKeyA("StudentID");
  def.SetForeignKeyB("CourseCode");
  const std::string expected =
      "CREATE TABLE StudentCourse (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
      "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode))";
  EXPECT_EQ(B->GetCreateJunctionTableSQL(&def, Reg), expected);
  // The keywords around the type are now in lower case, and the additions have to be dropped in
  // that spelling too.
  B->SetOptions({sboKeyWordsLowerCase});
  EXPECT_EQ(B->GetCreateJunctionTableSQL(&def, Reg),
            "create table StudentCourse (StudentID int not null, CourseCode varchar(10) not null, "
            "constraint StudentCourse_PK primary key(StudentID, CourseCode))");
}

TEST_F(DvDDL, JunctionTableErrorsComeInOrder) {
  RegisterStudentAndCourse();
  TDvFieldMap* id = Reg->FindPersister(TStudent::StaticClass())->FieldMap()->FindByPropertyName("ID");
  TDvFieldMap* code = Reg->FindPersister(TCourse::StaticClass())->FieldMap()->FindByPropertyName("Code");
  // Takes the key mark off a field without touching its other options; its partner below puts it
  // back. That way a class can lose and regain its key while it stays registered.
  const auto dropKey = [](TDvFieldMap* f) { f->SetOptions(f->Options() - TDvFieldOptions{foInKey}); };
  const auto restoreKey = [](TDvFieldMap* f) { f->SetOptions(f->Options() + TDvFieldOptions{foInKey}); };
  const std::string op = kPrefix + "GetCreateJunctionTableSQL: ";
  // The table and column names are valid in each attempt, so an error can come only from the
  // classes, their keys or the create options.
  const auto attempt = [&](TClass aA, TClass aB, TSQLCreateOptions aOptions = {}) {
    TDvManyToManyDef def;
    def.SetClassA(aA);
    def.SetClassB(aB);
    def.SetJunctionTable("J");
    def.SetForeignKeyA("A");
    def.SetForeignKeyB("B");
    return DDLError([&] { B->GetCreateJunctionTableSQL(&def, Reg, aOptions); });
  };
  // The test starts with all the mistakes in place and removes them one at a time. Each step must
  // bring up the next error, which pins the order: both classes, then both keys, then the create
  // option.
  dropKey(id);
  dropKey(code);
  // Chosen because it does not accept IF NOT EXISTS, so that error waits behind the others until
  // everything else is in order.
  B->SetSQLDialect(dSQLServer);
  EXPECT_EQ(attempt(TStranger::StaticClass(), TStranger::StaticClass(), {coIfNotExists}),
            op + "Cannot create junction table: ClassA \"TStranger\" not registered");
  EXPECT_EQ(attempt(TStudent::StaticClass(), TStranger::StaticClass(), {coIfNotExists}),
            op + "Cannot create junction table: ClassB \"TStranger\" not registered");
  // Both classes are registered now and both lack a key; side A is reported first.
  EXPECT_EQ(attempt(TStudent::StaticClass(), TCourse::StaticClass(), {coIfNotExists}),
            op + "Cannot create junction table: ClassA \"TStudent\" has no primary key field");
  restoreKey(id);
  EXPECT_EQ(attempt(TStudent::StaticClass(), TCourse::StaticClass(), {coIfNotExists}),
            op + "Cannot create junction table: ClassB \"TCourse\" has no primary key field");
  restoreKey(code);
  EXPECT_EQ(attempt(TStudent::StaticClass(), TCourse::StaticClass(), {coIfNotExists}),
            op + "IF NOT EXISTS is not supported by dSQLServer dialect");
  // A null class is reported as unregistered with an empty name instead of being dereferenced.
  EXPECT_EQ(attempt(nullptr, TCourse::StaticClass()), op + "Cannot create junction table: ClassA \"\" not registered");
}

TEST_F(DvDDL, IndexStatements) {
  struct TCase {
    TSQLBuildOptions Options;
    std::string FieldNames;
    std::string Expected;
  };
  // Names are split at commas, trimmed, and empty entries dropped, so " Name , City ," still gives
  // two columns. Keyword case and spacing options do not apply to this statement, unlike CREATE
  // TABLE; quoting does.
  const TCase cases[] = {
      {{}, "Name, City", "CREATE INDEX IX_Person ON Person (Name, City)"},
      {{}, "Name,,City", "CREATE INDEX IX_Person ON Person (Name, City)"},
      {{}, " Name , City ,", "CREATE INDEX IX_Person ON Person (Name, City)"},
      {{}, "Name", "CREATE INDEX IX_Person ON Person (Name)"},
      {{sboKeyWordsLowerCase, sboSpaceAfterSeparator}, "Name,City", "CREATE INDEX IX_Person ON Person (Name, City)"},
      {{sboQuoteIdentifiers}, "Name,City", "CREATE INDEX \"IX_Person\" ON \"Person\" (\"Name\", \"City\")"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.FieldNames);
    B->SetOptions(c.Options);
    // The second argument is a pair: the list of field names as one string, then the index name.
    EXPECT_EQ(B->GetCreateIndexSQL("Person", {c.FieldNames, "IX_Person"}), c.Expected);
  }
  // Commas and blanks alone leave no column after the split. The builder raises and names the
  // index and table, since an index over an empty list would be invalid SQL.
  for (const std::string none : {"", " , ,", ","}) {
    SCOPED_TRACE("[" + none + "]");
    EXPECT_EQ(DDLError([&] { B->GetCreateIndexSQL("Person", {none, "IX_Person"}); }),
              kPrefix + "GetCreateIndexSQL: Index \"IX_Person\" on table \"Person\" has no columns");
  }
}

// ---------------------------------------------------------------------------------------------
// Creation order

TEST_F(DvDDL, CreationOrderPutsParentsFirstInRegistrationOrder) {
  // Every class is known to the relation registry's registry; each case registers some of them
  // with the registry it hands to the builder.
  for (TClass c : {TParent::StaticClass(), TOther::StaticClass(), TChild::StaticClass(), TCustomer::StaticClass(),
                   TInvoice::StaticClass(), TLine::StaticClass(), TNode::StaticClass()})
    Register(c);
  // The column is the one in the child that points to the parent. For the order of creation only
  // the pair of classes matters.
  struct TRelation {
    TClass Parent, Child;
    const char* Column;
  };
  struct TCase {
    const char* Name;
    std::vector<TClass> Registered;
    std::vector<TRelation> Relations;
    std::vector<std::string> Expected;
  };
  const TClass parent = TParent::StaticClass(), other = TOther::StaticClass(), child = TChild::StaticClass();
  const TClass customer = TCustomer::StaticClass(), invoice = TInvoice::StaticClass(), line = TLine::StaticClass();
  const TClass node = TNode::StaticClass();
  // Classes with nothing to wait for keep their registration order, and a class joins the end of
  // the line once its parents are placed. For child, other, parent this gives TOther, TParent,
  // TChild. A relation counts only if both ends are registered in the case, and a class that
  // refers to itself waits for nothing.
  const TCase cases[] = {
      {"first in, first out", {parent, other, child}, {{parent, child, "ParentID"}}, {"TParent", "TOther", "TChild"}},
      {"a chain registered backwards",
       {line, invoice, customer},
       {{invoice, line, "InvoiceID"}, {customer, invoice, "CustomerID"}},
       {"TCustomer", "TInvoice", "TLine"}},
      {"no relations", {line, invoice, customer}, {}, {"TLine", "TInvoice", "TCustomer"}},
      {"a self-relation holds nothing back", {node, parent}, {{node, node, "ParentID"}}, {"TNode", "TParent"}},
      {"a relation with an unregistered parent is left out", {line, other}, {{invoice, line, "InvoiceID"}},
       {"TLine", "TOther"}},
      {"a child waits for its parent", {child, other, parent}, {{parent, child, "ParentID"}},
       {"TOther", "TParent", "TChild"}},
      {"nothing registered", {}, {{parent, child, "ParentID"}}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A separate registry per case, holding just the classes the case lists, in the order that the
    // result is measured against.
    TDvRegistry registry;
    for (TClass cls : c.Registered) registry.RegisterPersister(cls, TDDLTestPersister::StaticClass());
    TDvRelationRegistry relations;
    relations.SetLogger(Logger);
    // The relations use the fixture's registry, where all the classes are known. So a case can
    // record a relation whose parent is absent from the registry given to the builder.
    relations.SetRegistry(Reg);
    for (const TRelation& r : c.Relations) relations.RegisterRelationship(r.Parent, r.Child, r.Column, false, "");
    std::vector<std::string> order;
    // Class names are compared rather than class pointers, so that a failure prints a readable
    // order.
    for (TClass cls : B->GetCreationOrder(&registry, &relations)) order.push_back(cls->ClassName());
    EXPECT_EQ(order, c.Expected);
  }
  // Without a relation registry the order is the registration order.
  std::vector<std::string> order;
  for (TClass cls : B->GetCreationOrder(Reg, nullptr)) order.push_back(cls->ClassName());
  EXPECT_EQ(order, (std::vector<std::string>{"TParent", "TOther", "TChild", "TCustomer", "TInvoice", "TLine",
                                             "TNode"}));
}

TEST_F(DvDDL, CreationOrderRefusesACycle) {
  // Two classes without relations surround the pair that depends on each other. They could be
  // ordered, yet the builder must raise instead of returning a list that leaves out Alpha and
  // Beta.
  Register(TOther::StaticClass());
  Register(TAlpha::StaticClass());
  Register(TBeta::StaticClass());
  Register(TParent::StaticClass());
  Rel->RegisterRelationship(TAlpha::StaticClass(), TBeta::StaticClass(), "AlphaID", false, "");
  Rel->RegisterRelationship(TBeta::StaticClass(), TAlpha::StaticClass(), "BetaID", false, "");
  EXPECT_EQ(DDLError([&] { B->GetCreationOrder(Reg, Rel); }),
            kPrefix + "GetCreationOrder: Circular dependency detected among registered classes");
  // The registry is required, as it supplies the classes to order. The relations are optional: the
  // test above passes null for them.
  EXPECT_EQ(DDLError([&] { B->GetCreationOrder(nullptr, Rel); }),
            kPrefix + "GetCreationOrder: ARegistry must not be nil");
}

// ---------------------------------------------------------------------------------------------
// Driver, registry and singleton

TEST_F(DvDDL, DriverFollowsTheDialectUnlessBorrowed) {
  EXPECT_EQ(B->GetDriver()->ClassName(), "TSQLDriverVanilla");
  B->SetSQLDialect(dSQLite);
  EXPECT_EQ(B->GetDriver()->ClassName(), "TSQLDriverSQLite");
  EXPECT_EQ(B->MemoField(), "TEXT");
  B->SetSQLDialect(dFirebird);
  // Firebird has a separate type for text, so the memo and blob answers differ here, and both must
  // come from the new dialect's driver.
  EXPECT_EQ(B->MemoField(), "BLOB SUB_TYPE 1");
  EXPECT_EQ(B->BlobField(), "BLOB");

  // Created and later freed by the test. The builder only borrows it, and the checks below cover
  // who answers for the dialect in the meantime.
  TSQLDriver* borrowed = TSQLDriver::CreateDriver(dMySQL);
  B->SetDriver(borrowed);
  // The dialect reported is the driver's own, although the builder was last set to Firebird.
  EXPECT_EQ(B->SQLDialect(), dMySQL);
  EXPECT_EQ(B->GetDriver(), borrowed);
  B->SetSQLDialect(dOracle);  // a borrowed driver stays and answers for its own dialect
  EXPECT_EQ(B->GetDriver(), borrowed);
  // TEXT is the MySQL answer; Oracle, which was just requested, would give CLOB.
  EXPECT_EQ(B->MemoField(), "TEXT");
  // Giving the driver back makes the builder use one of its own again. It is the Oracle one, so
  // the dialect set during the loan was remembered and not lost.
  B->SetDriver(nullptr);
  EXPECT_EQ(B->GetDriver()->ClassName(), "TSQLDriverOracle");
  // Lent once more, so that the builder is freed while it still holds a borrowed driver.
  B->SetDriver(borrowed);
  B->Free();  // leaves the borrowed driver alone
  // B is replaced at once, as the fixture goes on using that pointer after the test body.
  B = new TDvDDLBuilder();
  // If the builder had freed the driver along with itself, this would be a second free of the same
  // object.
  borrowed->Free();
}

TEST_F(DvDDL, RegistryIsForgottenWhenFreed) {
  auto* other = new TDvRegistry();
  B->SetRegistry(other);
  EXPECT_EQ(B->GetRegistry(), other);
  // The registry goes away while the builder still refers to it. The builder must drop the
  // reference and fall back to the global registry, or the next call would use freed memory.
  other->Free();
  EXPECT_EQ(B->GetRegistry(), DvRegistry());
  // Null is a valid setting and stands for the global registry.
  B->SetRegistry(nullptr);
  EXPECT_EQ(B->GetRegistry(), DvRegistry());
}

TEST_F(DvDDL, SingletonKeepsItsInstanceAndClass) {
  // The first use creates the instance, and the later calls must return this same pointer.
  TDvDDLBuilder* first = DvDDLBuilder();
  EXPECT_EQ(TDvDDLBuilder::Instance(), first);
  EXPECT_EQ(first->SQLDialect(), dVanilla);
  first->SetLogger(Logger);
  try {
    // Refused because an instance of another class is already in use: callers may hold a pointer
    // to it, and a new class could not apply to it any more.
    TDvDDLBuilder::SetInstanceClass(TRecordingDDLBuilder::StaticClass());
    ADD_FAILURE() << "no exception";
  } catch (const EDorvDDL& e) {
    EXPECT_EQ(std::string(e.Message()), kPrefix + "SetInstanceClass: a SQL builder instance was already created");
  }
  // The failed attempt must leave the existing instance in place.
  EXPECT_EQ(DvDDLBuilder(), first);

  // Clearing comes first so that the class may be changed. The pointer kept in first is not used
  // after this.
  TDvDDLBuilder::ClearInstance();
  TDvDDLBuilder::SetInstanceClass(TRecordingDDLBuilder::StaticClass());
  EXPECT_EQ(DvDDLBuilder()->ClassName(), "TRecordingDDLBuilder");
  TDvDDLBuilder::ClearInstance();  // the class stays
  EXPECT_EQ(DvDDLBuilder()->ClassName(), "TRecordingDDLBuilder");
  TDvDDLBuilder::ClearInstance();
  // Null selects the standard builder class again, which also leaves the process-wide state as the
  // other tests expect it.
  TDvDDLBuilder::SetInstanceClass(nullptr);
  EXPECT_EQ(DvDDLBuilder()->ClassName(), "TDvDDLBuilder");
}

}  // namespace
