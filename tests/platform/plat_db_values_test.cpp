// Parameters, in-memory fields, field lists and SQL text scanning (no database needed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <ostream>

#include "DB.h"
#include "SQLDB.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Parameter names in SQL text

struct TNamesCase {
  // The text doubles as the failure message, so a failing row identifies itself without a separate
  // name.
  const char* SQL;
  // Expected names without the colon, in order of first occurrence and in the spelling met first.
  // Names differing only in case count as one: ":p, :P, :q, :p" gives p and q.
  std::vector<std::string> Names;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of TNamesCase. Without it the test parameter would be printed as raw bytes.
void PrintTo(const TNamesCase& aCase, std::ostream* aOut) { *aOut << '"' << aCase.SQL << '"'; }

class ParamNames : public ::testing::TestWithParam<TNamesCase> {};

// Vector equality makes the check strict about order and spelling as well as about which names are
// found.
TEST_P(ParamNames, AreFoundOutsideLiteralsAndComments) {
  EXPECT_EQ(ExtractSQLParamNames(GetParam().SQL), GetParam().Names) << GetParam().SQL;
}

// A doubled quote stays inside its literal, so 'it''s :x' hides :x. "::" is a cast and ":=" an
// assignment, neither starting a name, while in ":p::text" the name ends before the cast. An
// unclosed literal or comment hides the rest of the text. Names may begin with a digit or
// underscore and may hold "$" and UTF-8 bytes. The last literal is split before "e" because "e" is
// a hex digit and would otherwise be read into the \x9F escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamNames,
    ::testing::Values(
        TNamesCase{"SELECT * FROM t WHERE a=:a AND b=:B", {"a", "B"}},
        TNamesCase{"UPDATE t SET k=:id, v=:v WHERE k=:ID", {"id", "v"}},
        TNamesCase{"SELECT ':x', \"a:y\", `:z`, [w:v] FROM t WHERE c=:c", {"c"}},
        TNamesCase{"SELECT 'it''s :x', :y", {"y"}},
        TNamesCase{"SELECT \"a\"\":x\", :y", {"y"}},
        TNamesCase{"SELECT 1 -- :x\n, :y", {"y"}},
        TNamesCase{"SELECT /* :x\n :w */ :y", {"y"}},
        TNamesCase{"SELECT a::int, :p::text FROM t", {"p"}},
        TNamesCase{"SELECT :a_1, :2b, :_c", {"a_1", "2b", "_c"}},
        TNamesCase{"SELECT :p, :P, :q, :p", {"p", "q"}},
        TNamesCase{"BEGIN x := 1; END", {}},
        TNamesCase{"SELECT ':' || ':'", {}},
        TNamesCase{"SELECT ':x", {}},
        TNamesCase{"SELECT 1 /* :x", {}},
        TNamesCase{"SELECT :a-:b", {"a", "b"}},
        TNamesCase{"INSERT INTO t VALUES (:amount$, :Gr\xC3\xB6\xC3\x9F" "e)", {"amount$", "Gr\xC3\xB6\xC3\x9F" "e"}}));

// Engines with placeholders of their own get one slot per occurrence, by the same scanning rules.
TEST(ParamPlaceholders, ReplaceEachOccurrenceOutsideLiteralsAndComments) {
  struct {
    const char* SQL;
    const char* Text;
    // One entry per occurrence, spelled as written there. ":a", ":A" and ":b" therefore fill three
    // slots, where ExtractSQLParamNames would fold the first two into one name.
    std::vector<std::string> Slots;
  } cases[] = {
      {"SELECT * FROM t WHERE a=:a AND b=:A OR c=:b", "SELECT * FROM t WHERE a=$1 AND b=$2 OR c=$3", {"a", "A", "b"}},
      {"SELECT ':x', \"a:y\" /* :z */, a::int, :p -- :q\n", "SELECT ':x', \"a:y\" /* :z */, a::int, $1 -- :q\n",
       {"p"}},
      {":p,:Gr\xC3\xB6\xC3\x9F" "e", "$1,$2", {"p", "Gr\xC3\xB6\xC3\x9F" "e"}},
      {"SELECT 1", "SELECT 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SQL);
    // Both outputs start with leftovers, so the comparisons below fail if ReplaceSQLParams appends
    // to them instead of replacing their contents.
    std::vector<std::string> slots{"stale"};
    std::vector<size_t> offsets{99};
    // The callback supplies the placeholder text for a zero-based slot, so slot 0 becomes "$1". It
    // ignores the name it is also given.
    const std::string text = ReplaceSQLParams(
        c.SQL, [](int aSlot, std::string_view) { return "$" + std::to_string(aSlot + 1); }, slots, &offsets);
    EXPECT_EQ(text, c.Text);
    EXPECT_EQ(slots, c.Slots);
    // The loop below runs over offsets alone, so a list that is too short would pass unnoticed
    // without this check.
    ASSERT_EQ(offsets.size(), slots.size());
    // Offsets are positions in the returned text: "$1,$2" has them at 0 and 3. Comparing two
    // characters is enough only up to slot nine; a row with "$10" would need a longer substring.
    for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(text.substr(offsets[i], 2), "$" + std::to_string(i + 1));
  }
}

// ---------------------------------------------------------------------------------------------
// Statement kind (decides whether RowsAffected is reported)

struct TDMLCase {
  const char* SQL;
  // Expected answer for the statement as a whole, not for each keyword that occurs in it.
  bool IsDML;
};

void PrintTo(const TDMLCase& aCase, std::ostream* aOut) { *aOut << '"' << aCase.SQL << '"'; }

class StatementKind : public ::testing::TestWithParam<TDMLCase> {};

TEST_P(StatementKind, IsDMLByLeadingKeyword) {
  EXPECT_EQ(IsDMLStatement(GetParam().SQL), GetParam().IsDML) << GetParam().SQL;
}

// Leading blanks and comments are skipped and case is ignored. After WITH the statement behind the
// common table expressions decides, so "WITH x AS (SELECT 1) DELETE" style texts count and the
// same prefix before SELECT does not. Keywords inside quotes or comments have no effect, and empty
// text is no DML.
INSTANTIATE_TEST_SUITE_P(
    Table, StatementKind,
    ::testing::Values(TDMLCase{"INSERT INTO t VALUES (1)", true}, TDMLCase{"update t set a=1", true},
                      TDMLCase{"Delete FROM t", true}, TDMLCase{"REPLACE INTO t VALUES (1)", true},
                      TDMLCase{"  -- note\n /* c */ INSERT INTO t VALUES (1)", true},
                      TDMLCase{"WITH x(a) AS (SELECT 1) INSERT INTO t SELECT a FROM x", true},
                      TDMLCase{"WITH RECURSIVE x AS (SELECT 1) DELETE FROM t WHERE a IN x", true},
                      TDMLCase{"WITH x AS (SELECT 1) SELECT * FROM x", false},
                      TDMLCase{"SELECT 'INSERT', \"UPDATE\" FROM t", false},
                      TDMLCase{"/* DELETE */ SELECT 1", false},
                      TDMLCase{"CREATE TABLE t (a INTEGER)", false},
                      TDMLCase{"CREATE TABLE t AS SELECT 1 AS a", false},
                      TDMLCase{"PRAGMA foreign_keys=ON", false}, TDMLCase{"", false}));

// ---------------------------------------------------------------------------------------------
// Declared column types

TEST(FieldTypes, FollowDeclaredTypes) {
  struct {
    const char* Decl;
    // INTEGER is expected as the 64-bit ftLargeint, not ftInteger. A size such as (40) or (10,2)
    // does not disturb the match, and an empty or unlisted type gives ftUnknown instead of an
    // exception.
    TFieldType Type;
  } cases[] = {{"INTEGER", ftLargeint}, {"BIGINT", ftLargeint},     {"SMALLINT", ftSmallint},
               {"VARCHAR(40)", ftString}, {"TEXT", ftMemo},        {"CLOB", ftMemo},
               {"BOOLEAN", ftBoolean},  {"DATETIME", ftDateTime},  {"TIMESTAMP", ftDateTime},
               {"DATE", ftDate},        {"TIME", ftTime},          {"REAL", ftFloat},
               {"DOUBLE PRECISION", ftFloat}, {"NUMERIC(10,2)", ftFloat}, {"BLOB", ftBlob}, {"BYTEA", ftBlob},
               {"", ftUnknown},         {"JSONB", ftUnknown}};
  // The declaration is streamed into the message because all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(FieldTypeFromDeclType(c.Decl), c.Type) << c.Decl;
  EXPECT_EQ(FieldTypeName(ftLargeint), "ftLargeint");
  // Inserting an enumerator ahead of ftLargeint would shift its number and fail here.
  EXPECT_EQ(static_cast<int>(ftLargeint), 25);  // the platform's ordinal
}

// ---------------------------------------------------------------------------------------------
// TParam

struct TParamCase {
  const char* Name;
  // Runs on a fresh parameter, so the resulting data type can come only from the setter.
  std::function<void(TParam&)> Set;
  TFieldType Type;
  // Takes the parameter as const, so a check can read and convert but not alter what the next step
  // relies on.
  std::function<void(const TParam&)> Check;
};

TEST(Param, TypedSettersSetDataTypeAndReadBack) {
  // A leap day with a milliseconds part; the checks compare the underlying double exactly, so any
  // rounding on the way would show.
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 45, 30, 250);
  const TParamCase cases[] = {
      {"integer", [](TParam& p) { p.SetAsInteger(INT32_MIN); }, ftInteger,
       [](const TParam& p) {
         EXPECT_EQ(p.AsInteger(), INT32_MIN);
         EXPECT_EQ(p.AsString(), "-2147483648");
         EXPECT_EQ(p.Value().VType(), varInteger);
       }},
      {"largeint", [](TParam& p) { p.SetAsLargeInt(INT64_MAX); }, ftLargeint,
       [](const TParam& p) {
         EXPECT_EQ(p.AsLargeInt(), INT64_MAX);
         EXPECT_EQ(p.Value().AsInt64(), INT64_MAX);
         // A value beyond 32 bits raises on the narrow getter instead of being cut off.
         EXPECT_THROW(p.AsInteger(), EConvertError);
       }},
      {"float", [](TParam& p) { p.SetAsFloat(0.1); }, ftFloat,
       [](const TParam& p) {
         EXPECT_EQ(p.AsFloat(), 0.1);
         // The text is the short form that reads back to the same double, not
         // "0.10000000000000001".
         EXPECT_EQ(p.AsString(), "0.1");
         EXPECT_EQ(p.Value().VType(), varDouble);
       }},
      {"boolean", [](TParam& p) { p.SetAsBoolean(true); }, ftBoolean,
       [](const TParam& p) {
         EXPECT_TRUE(p.AsBoolean());
         EXPECT_EQ(p.AsInteger(), 1);
         EXPECT_EQ(p.AsString(), "True");
         // The variant type follows the data type, while the value handed over for binding,
         // checked next, is a plain integer.
         EXPECT_EQ(p.Value().VType(), varBoolean);
         EXPECT_EQ(p.ValueRef().Kind, dvkInteger);  // binds as 1
       }},
      {"datetime", [when](TParam& p) { p.SetAsDateTime(when); }, ftDateTime,
       [when](const TParam& p) {
         EXPECT_EQ(p.AsDateTime().Value, when.Value);
         // A date-time is a day count held in a double, so reading it as a float gives the same
         // number.
         EXPECT_EQ(p.AsFloat(), when.Value);
         EXPECT_EQ(p.Value().VType(), varDate);
       }},
      {"string", [](TParam& p) { p.SetAsString("12"); }, ftString,
       [](const TParam& p) {
         EXPECT_EQ(p.AsString(), "12");
         // Text converts when it is read; the parameter itself stays a string.
         EXPECT_EQ(p.AsInteger(), 12);
         EXPECT_EQ(p.AsFloat(), 12.0);
       }},
      {"memo", [](TParam& p) { p.SetAsMemo(std::string(70000, 'm')); }, ftMemo,
       [](const TParam& p) { EXPECT_EQ(p.AsString().size(), 70000u); }},
      {"blob", [](TParam& p) { p.SetAsBlob(std::string("\x00\xff", 2)); }, ftBlob,
       [](const TParam& p) { EXPECT_EQ(p.AsBlob(), std::string("\x00\xff", 2)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TParam p;
    p.SetName("p");
    c.Set(p);
    EXPECT_EQ(p.DataType(), c.Type);
    EXPECT_FALSE(p.IsNull());
    // Has to run before Clear, which discards the value the check reads.
    c.Check(p);
    // NULL by clearing: the type stays, the value reads as 0, "" and False.
    p.Clear();
    EXPECT_TRUE(p.IsNull());
    EXPECT_EQ(p.DataType(), c.Type);
    // The getters do not raise on NULL, so only IsNull tells it apart from a real 0 or empty text.
    EXPECT_EQ(p.AsLargeInt(), 0);
    EXPECT_EQ(p.AsString(), "");
    EXPECT_FALSE(p.AsBoolean());
    EXPECT_TRUE(p.Value().IsNull());
  }
}

TEST(Param, TextThatIsNoNumberRaisesConvertError) {
  TParam p;
  p.SetName("qty");
  // Leading digits are not enough: the whole text has to be a number, so "12abc" does not read as
  // 12.
  p.SetAsString("12abc");
  try {
    p.AsInteger();
    // FAIL returns from the test function, so the checks after the try block are skipped if
    // nothing is thrown.
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    // The exact wording is compared, so a change of the message has to be made here too.
    EXPECT_STREQ(e.what(), "\"12abc\" is not a valid integer value for parameter \"qty\"");
  }
  EXPECT_THROW(p.AsFloat(), EConvertError);
  EXPECT_THROW(p.AsBoolean(), EConvertError);
  // 2 to the 40th is 1099511627776. It fits 64 bits but not 32, which leads to the range message
  // instead of the one about invalid text.
  p.SetAsLargeInt(int64_t(1) << 40);
  try {
    p.AsInteger();
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Value 1099511627776 of parameter \"qty\" is out of the 32-bit integer range");
  }
}

TEST(Param, SetValueFollowsTheVariantType) {
  struct {
    Variant V;
    TFieldType Type;
    // Variant type expected when the value is read back after SetValue.
    uint16_t BackType;
  } cases[] = {{Variant(int32_t(7)), ftInteger, varInteger},
               {Variant(int64_t(1) << 40), ftLargeint, varInt64},
               {Variant(2.5), ftFloat, varDouble},
               {Variant(true), ftBoolean, varBoolean},
               {Variant(TDateTime(45000.5)), ftDateTime, varDate},
               {Variant("txt"), ftString, varString}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Variant::TypeName(c.V.VType()));
    // A new parameter for each row keeps the type of one row from leaking into the next.
    TParam p;
    p.SetValue(c.V);
    EXPECT_EQ(p.DataType(), c.Type);
    EXPECT_EQ(p.Value().VType(), c.BackType);
    EXPECT_TRUE(VarSameValue(p.Value(), c.V));
  }
  TParam p;
  p.SetAsInteger(3);
  // A null variant carries no type of its own, so the ftInteger set before it remains.
  p.SetValue(Variant::Null());
  EXPECT_TRUE(p.IsNull());
  EXPECT_EQ(p.DataType(), ftInteger);
  // The largest unsigned 64-bit value lies above INT64_MAX and is refused. The array on the next
  // line is refused with a different exception class, so callers catching only one of them miss
  // the other.
  EXPECT_THROW(p.SetValue(Variant(uint64_t(UINT64_MAX))), EVariantError);
  EXPECT_THROW(p.SetValue(Variant::CreateArray({{0, 1}})), EConvertError);
}

// ---------------------------------------------------------------------------------------------
// TParams

TEST(Params, LookupIgnoresCaseAndMissingNamesRaise) {
  TParams ps;
  TParam* id = ps.CreateParam(ftInteger, "ID");
  ps.CreateParam(ftString, "Name");
  // Pointers are compared, so this proves that the very same parameter is returned and not an
  // equal one.
  EXPECT_EQ(ps.FindParam("id"), id);
  EXPECT_EQ(ps.ParamByName("iD"), id);
  EXPECT_EQ(id->ParamType(), ptInput);
  // FindParam answers a miss with a null pointer; ParamByName raises for the same name.
  EXPECT_EQ(ps.FindParam("nope"), nullptr);
  try {
    ps.ParamByName("nope");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter \"nope\" not found");
  }
  // Two parameters exist at this point, so 2 is the first index out of range.
  EXPECT_THROW(ps.Items(2), EListError);
  // Two parameters of one name: the first is found, also right after the one before the second.
  TParam* second = ps.CreateParam(ftInteger, "id");
  EXPECT_EQ(ps.FindParam("ID"), id);
  // Has to stay directly before the next lookup. "Name" is at index 1, so a search resuming behind
  // the last hit would reach the duplicate at index 2 before the first one at index 0.
  EXPECT_EQ(ps.FindParam("Name")->Name(), "Name");
  EXPECT_EQ(ps.FindParam("id"), id);
  // Removing the first "ID" must leave no remembered hit behind; the same name now leads to the
  // former duplicate.
  ps.Delete(0);
  EXPECT_EQ(ps.FindParam("ID"), second);
}

TEST(Params, AssignCopiesNamesTypesAndValues) {
  TParams src;
  // The parameter is created as ftUnknown and becomes ftLargeint through the setter; the copy is
  // expected to carry that later type.
  src.CreateParam(ftUnknown, "a")->SetAsLargeInt(-5);
  // Gives a NULL that still has a type, so the copy can be checked for both.
  src.CreateParam(ftString, "b")->Clear();
  TParams dst;
  // Assign replaces the whole list, so this entry has to be gone afterwards, unlike with
  // AssignValues.
  dst.CreateParam(ftInteger, "old")->SetAsInteger(1);
  dst.Assign(&src);
  // Stops the test before the indexed accesses below if the count is wrong.
  ASSERT_EQ(dst.Count(), 2);
  EXPECT_EQ(dst.FindParam("old"), nullptr);
  EXPECT_EQ(dst[0]->Name(), "a");
  EXPECT_EQ(dst[0]->DataType(), ftLargeint);
  EXPECT_EQ(dst[0]->AsLargeInt(), -5);
  EXPECT_TRUE(dst[1]->IsNull());
  EXPECT_EQ(dst[1]->DataType(), ftString);
  // The copies are independent of the source.
  src[0]->SetAsLargeInt(9);
  EXPECT_EQ(dst[0]->AsLargeInt(), -5);
  EXPECT_NE(dst[0], src[0]);
  // Each copy has to belong to dst, since a parameter that is deleted takes itself out of its
  // owning list.
  EXPECT_EQ(dst[0]->Collection(), &dst);
}

TEST(Params, AssignValuesTouchesOnlyMatchingNames) {
  TParams dst;
  dst.CreateParam(ftUnknown, "Key");
  dst.CreateParam(ftUnknown, "Other")->SetAsString("keep");
  TParams src;
  src.CreateParam(ftUnknown, "KEY")->SetAsInteger(42);
  src.CreateParam(ftUnknown, "extra")->SetAsInteger(1);
  // "KEY" matches "Key" without regard to case and only the value moves, so dst keeps its own
  // spelling. "extra" has no partner and is not added; "Other" has none in src and keeps its
  // value.
  dst.AssignValues(&src);
  ASSERT_EQ(dst.Count(), 2);
  EXPECT_EQ(dst[0]->Name(), "Key");
  EXPECT_EQ(dst[0]->AsInteger(), 42);
  EXPECT_EQ(dst[1]->AsString(), "keep");
}

TEST(Params, VersionChangesWithStructure) {
  TParams ps;
  uint64_t v = ps.Version();
  TParam* p = ps.CreateParam(ftInteger, "a");
  EXPECT_NE(ps.Version(), v);
  v = ps.Version();
  p->SetAsInteger(5);  // values are no structural change
  EXPECT_EQ(ps.Version(), v);
  // A rename counts as structural because names decide which parameter a lookup finds.
  p->SetName("b");
  EXPECT_NE(ps.Version(), v);
  v = ps.Version();
  delete p;  // a freed parameter leaves its list
  // With a count of 0 the list holds no pointer to the freed object when it is destroyed at the
  // end of the test.
  EXPECT_EQ(ps.Count(), 0);
  EXPECT_NE(ps.Version(), v);
}

// ---------------------------------------------------------------------------------------------
// Fields: conversions by storage class

struct TFieldCase {
  const char* Name;
  std::function<void(TMemoryField&)> Set;
  // Takes the base class, so the conversions are exercised through the TField interface.
  std::function<void(const TField&)> Check;
};

TEST(MemoryField, ConvertsByStorageClass) {
  const TFieldCase cases[] = {
      {"integer", [](TMemoryField& f) { f.SetAsLargeInt(7); },
       [](const TField& f) {
         EXPECT_EQ(f.AsString(), "7");
         EXPECT_EQ(f.AsFloat(), 7.0);
         EXPECT_TRUE(f.AsBoolean());
         EXPECT_EQ(f.AsInteger(), 7);
       }},
      {"large integer", [](TMemoryField& f) { f.SetAsLargeInt(INT64_MIN); },
       [](const TField& f) {
         EXPECT_EQ(f.AsLargeInt(), INT64_MIN);
         EXPECT_EQ(f.AsString(), "-9223372036854775808");
         EXPECT_THROW(f.AsInteger(), EConvertError);
       }},
      {"float", [](TMemoryField& f) { f.SetAsFloat(2.5); },
       [](const TField& f) {
         EXPECT_EQ(f.AsString(), "2.5");
         EXPECT_EQ(f.AsInteger(), 2);  // nearest, ties to even
         EXPECT_TRUE(f.AsBoolean());
       }},
      {"float out of range", [](TMemoryField& f) { f.SetAsFloat(1e30); },
       [](const TField& f) {
         // 1e30 is far above the 64-bit limit of about 9.2e18, so the conversion raises; reading
         // it as text still works.
         EXPECT_THROW(f.AsLargeInt(), EConvertError);
         EXPECT_EQ(f.AsString(), "1e+30");
       }},
      {"zero float", [](TMemoryField& f) { f.SetAsFloat(0.0); },
       [](const TField& f) { EXPECT_FALSE(f.AsBoolean()); }},
      {"integer text", [](TMemoryField& f) { f.SetAsString("-12"); },
       [](const TField& f) {
         EXPECT_EQ(f.AsInteger(), -12);
         EXPECT_EQ(f.AsFloat(), -12.0);
       }},
      {"float text", [](TMemoryField& f) { f.SetAsString("1.5"); },
       [](const TField& f) {
         EXPECT_EQ(f.AsFloat(), 1.5);
         // Text with a fraction is not rounded to an integer, although the stored float 2.5 above
         // is.
         EXPECT_THROW(f.AsInteger(), EConvertError);
       }},
      {"word text", [](TMemoryField& f) { f.SetAsString("abc"); },
       [](const TField& f) {
         EXPECT_THROW(f.AsInteger(), EConvertError);
         EXPECT_THROW(f.AsLargeInt(), EConvertError);
         EXPECT_THROW(f.AsFloat(), EConvertError);
         EXPECT_THROW(f.AsBoolean(), EConvertError);
         EXPECT_THROW(f.AsDateTime(), EConvertError);
         // Read after the failed conversions to show that they leave the stored text alone.
         EXPECT_EQ(f.AsString(), "abc");
       }},
      {"Boolean texts", [](TMemoryField& f) { f.SetAsString("TRUE"); },
       [](const TField& f) { EXPECT_TRUE(f.AsBoolean()); }},
      {"false text", [](TMemoryField& f) { f.SetAsString("False"); },
       [](const TField& f) { EXPECT_FALSE(f.AsBoolean()); }},
      {"zero text", [](TMemoryField& f) { f.SetAsString("0"); },
       [](const TField& f) { EXPECT_FALSE(f.AsBoolean()); }},
      {"date text", [](TMemoryField& f) { f.SetAsString("2024-02-29 13:45:30.250"); },
       [](const TField& f) {
         EXPECT_EQ(f.AsDateTime().Value, EncodeDateTime(2024, 2, 29, 13, 45, 30, 250).Value);
       }},
      {"date-only text", [](TMemoryField& f) { f.SetAsString("1899-12-30"); },
       [](const TField& f) { EXPECT_EQ(f.AsDateTime().Value, 0.0); }},
      {"ISO text with T", [](TMemoryField& f) { f.SetAsString("2000-01-01T06:00"); },
       [](const TField& f) { EXPECT_EQ(f.AsDateTime().Value, EncodeDateTime(2000, 1, 1, 6, 0, 0, 0).Value); }},
      {"bad date text", [](TMemoryField& f) { f.SetAsString("2024-13-01"); },
       [](const TField& f) { EXPECT_THROW(f.AsDateTime(), EConvertError); }},
      {"day number", [](TMemoryField& f) { f.SetAsDateTime(TDateTime(45351.75)); },
       [](const TField& f) {
         // Day 45351 counted from 1899-12-30 is 2024-02-29, and .75 of a day is 18:00. The
         // fraction is exact in binary, so plain equality holds.
         EXPECT_EQ(f.AsDateTime().Value, 45351.75);
         EXPECT_EQ(f.AsFloat(), 45351.75);
       }},
      {"null", [](TMemoryField& f) { f.Clear(); },
       [](const TField& f) {
         EXPECT_TRUE(f.IsNull());
         EXPECT_EQ(f.AsInteger(), 0);
         EXPECT_EQ(f.AsString(), "");
         EXPECT_FALSE(f.AsBoolean());
         EXPECT_EQ(f.AsFloat(), 0.0);
         EXPECT_TRUE(f.Value().IsNull());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TMemoryField f("F");
    // Earlier content that a setter or Clear failed to replace would show up in the check, above
    // all in the "null" row.
    f.SetAsString("previous");
    c.Set(f);
    c.Check(f);
  }
}

TEST(MemoryField, ConversionErrorsNameTheField) {
  TMemoryField f("Qty", ftInteger);
  // An integer field accepts this text without complaint; the error comes only when it is read as
  // a number.
  f.SetAsString("ten");
  try {
    f.AsInteger();
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "\"ten\" is not a valid integer value for field \"Qty\"");
  }
  f.SetAsString("maybe");
  try {
    f.AsBoolean();
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "\"maybe\" is not a valid Boolean value for field \"Qty\"");
  }
}

TEST(MemoryField, ValueFollowsDataType) {
  TMemoryField b("B", ftBoolean);
  b.SetAsBoolean(true);
  EXPECT_EQ(b.Value().VType(), varBoolean);
  // The Boolean reads as 1 when taken as a number, though its variant type is varBoolean.
  EXPECT_EQ(b.AsLargeInt(), 1);
  TMemoryField d("D", ftDateTime);
  d.SetAsDateTime(TDateTime(2.5));
  EXPECT_EQ(d.Value().VType(), varDate);
  TMemoryField i("I", ftInteger);
  i.SetAsInteger(3);
  EXPECT_EQ(i.Value().VType(), varInteger);
  TMemoryField l("L", ftLargeint);
  // The declared type decides the variant type, not the setter: an integer stored here comes back
  // as varInt64.
  l.SetAsInteger(3);
  EXPECT_EQ(l.Value().VType(), varInt64);
  TMemoryField v("V");
  // This field is built without a data type, so it can take a Boolean, a text and NULL in turn.
  v.SetValue(Variant(true));
  EXPECT_EQ(v.AsLargeInt(), 1);
  v.SetValue(Variant("x"));
  EXPECT_EQ(v.AsString(), "x");
  v.SetValue(Variant::Null());
  EXPECT_TRUE(v.IsNull());
}

// ---------------------------------------------------------------------------------------------
// TFields

TEST(Fields, NameLookupIgnoresCaseAndPrefersTheFirst) {
  TFields fs;
  for (int i = 0; i < 40; ++i) fs.Add(new TMemoryField("Col" + std::to_string(i)));
  // Duplicates are accepted and this one lands at index 40, behind "Col7" at index 7.
  fs.Add(new TMemoryField("col7"));  // duplicate name
  ASSERT_EQ(fs.Count(), 41);
  for (int i = 0; i < 40; ++i) {
    TField* f = fs.FindField("COL" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    // Index has to equal the order of adding, which also shows that "COL7" finds the first of the
    // two.
    EXPECT_EQ(f->Index(), i);
  }
  EXPECT_EQ(fs.FieldByName("col7")->Index(), 7);
  // The names end at "Col39"; index 40 holds the duplicate, so this name has no match.
  EXPECT_EQ(fs.FindField("Col40"), nullptr);
  EXPECT_EQ(fs.FindField(""), nullptr);
  try {
    fs.FieldByName("Nope");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field \"Nope\" not found");
  }
  EXPECT_THROW(fs.Items(41), EListError);
  // A lookup right after "Col6" meets the duplicate "col7" first in line: still the first wins.
  EXPECT_EQ(fs.FindField("Col6")->Index(), 6);
  // "Col39" sits directly before the duplicate at index 40. A search resuming behind this hit
  // would therefore meet index 40 first, while the next lookup still has to give 7.
  EXPECT_EQ(fs.FindField("Col39")->Index(), 39);
  EXPECT_EQ(fs.FindField("col7")->Index(), 7);
  fs.Clear();
  // Any lookup state kept from the earlier searches must not outlive Clear, or it would lead to a
  // removed field.
  EXPECT_EQ(fs.FindField("Col1"), nullptr);
}

// Every change of a list gives a generation no list had before, lookups none.
TEST(Fields, EachChangeGivesANewGeneration) {
  TFields a, b;
  // One record serves both lists, because a generation must be unique across lists and not just
  // within one.
  std::vector<uint64_t> seen{a.Generation()};
  // Returns whether the number is new and stores it either way, so each call is compared with all
  // numbers recorded before it.
  auto changed = [&seen](uint64_t aNow) {
    const bool fresh = std::find(seen.begin(), seen.end(), aNow) == seen.end();
    seen.push_back(aNow);
    return fresh;
  };
  a.Add(new TMemoryField("x"));
  EXPECT_TRUE(changed(a.Generation()));
  // The same change on another list must not give the same number, so a generation remembered for
  // one list cannot be mistaken for the other's.
  b.Add(new TMemoryField("x"));
  EXPECT_TRUE(changed(b.Generation()));
  const uint64_t before = a.Generation();
  a.FindField("x");
  a.Items(0);
  EXPECT_EQ(a.Generation(), before);
  // The raw pointers are now held only by this vector, so they have to be handed on to a list
  // again.
  std::vector<TField*> taken = a.Release();
  EXPECT_TRUE(changed(a.Generation()));
  // The list again holds the same fields as before Release, yet it gets a new generation instead
  // of returning to the old one.
  a.Adopt(std::move(taken));
  EXPECT_TRUE(changed(a.Generation()));
  a.Clear();
  EXPECT_TRUE(changed(a.Generation()));
}

}  // namespace
