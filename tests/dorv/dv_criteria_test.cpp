// Criteria builder: condition and ordering texts with their parameter lists, the AND/OR
// grouping, name checks, errors, sub-criteria ownership, paging values per dialect, and criteria
// run as real queries on a SQLite file.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.Criteria.h"
#include "Dorv.Driver.h"
#include "Dorv.Sql.h"
#include "SQLDB.h"
#include "TestEngines.h"
#include "TestSupport.h"

namespace {

using TBuild = std::function<void(TDvCriteria&)>;

// "p1=18 ftInteger, p2=%an% ftString"
std::string ParamsText(const TParams* aParams) {
  // Entries are joined in list order, so a comparison of this text checks order, name, value and
  // type at once. An empty list gives "", which is what the null tests expect. A parameter with
  // empty text shows nothing after the equals sign, as in "p13= ftString".
  std::string s;
  for (const TParam* p : *aParams) {
    if (!s.empty()) s += ", ";
    s += p->Name() + "=" + p->AsString() + " " + FieldTypeName(p->DataType());
  }
  return s;
}

// Builds a sub-criteria inside an expression. The result is a temporary unique_ptr, so it can go
// straight into AddAnd or AddOr, which take ownership. The builder numbers its own values from p1;
// the receiver shifts them when it merges.
std::unique_ptr<TDvCriteria> Sub(const TBuild& aBuild) {
  auto sub = std::make_unique<TDvCriteria>();
  aBuild(*sub);
  return sub;
}

// The criteria read the unsafe-name patterns from the global SQL builder: every test starts
// with a fresh one of the standard class.
class DvCriteria : public testing::Test {
protected:
  void SetUp() override {
    // Both calls are needed: the first drops a builder left from earlier use, the second puts the
    // standard class back for the next one that gets created.
    TDvSQLBuilder::ClearInstance();
    TDvSQLBuilder::SetInstanceClass(nullptr);
    // AddField takes the column first and the name used in criteria second, so "Email" renders as
    // cust_email and "Born" as born_on. "Active" is deliberately absent from this list: conditions
    // on it go through the rule for unknown names and keep their spelling.
    Map.AddField("ID", "ID");
    Map.AddField("Age", "Age");
    Map.AddField("Name", "Name");
    Map.AddField("cust_email", "Email");
    Map.AddField("born_on", "Born");
  }
  void TearDown() override {
    // The builder is global state that outlives the fixture. Without this reset the stricter class
    // installed by PatternsComeFromTheGlobalBuilder would stay in force for whatever runs next in
    // the same process.
    TDvSQLBuilder::ClearInstance();
    TDvSQLBuilder::SetInstanceClass(nullptr);
  }

  // Runs aBuild on a fresh criteria and expects a plain exception with aMessage.
  void ExpectRaise(const TBuild& aBuild, const std::string& aMessage, bool aRender = false) {
    // Passing requires three things: an exception, exactly this message, and exactly the class
    // Exception. The database handler stands before the general one, because a handler for the
    // base class placed first would take the derived exception too. The ClassName check then rules
    // out other descendants.
    TDvCriteria c;
    try {
      aBuild(c);
      // Errors in value lists and sub-criteria come from the build call itself, so those tests
      // leave aRender false. Names are checked while the texts are produced, so name tests pass
      // true. A case with a bad ordering has no condition: the first call then returns "" and the
      // second one raises.
      if (aRender) {
        c.ToWhereSQL(&Map);
        c.ToOrderBySQL(&Map);
      }
      ADD_FAILURE() << "no exception; expected " << aMessage;
    } catch (const EDatabaseError& e) {
      ADD_FAILURE() << "database error instead of a plain exception: " << e.Message();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), aMessage);
      EXPECT_STREQ(e.ClassName(), "Exception");
    }
  }

  // The test framework constructs a new fixture for each test, so entries a test adds here, such
  // as "first name" or "x;y", do not reach other tests.
  TDvFieldMapList Map;
};

// ---------------------------------------------------------------------------------------------
// Condition texts and parameters

struct TTextCase {
  // One row of a table for CheckTexts. An empty Where text has a meaning of its own: the criteria
  // must then also report that it has no condition.
  const char* Name;
  TBuild Build;
  const char* Where;
  const char* Params;
};

// Builds one criteria per row and compares the rendered text, the parameter list and
// HasWhereClause. Values enter the list while the criteria is built; rendering only writes their
// markers. SCOPED_TRACE adds the row's name to a failure, as the line number alone would be the
// same for every row.
void CheckTexts(const std::vector<TTextCase>& aCases, const TDvFieldMapList* aMap) {
  for (const TTextCase& c : aCases) {
    SCOPED_TRACE(c.Name);
    TDvCriteria crit;
    c.Build(crit);
    EXPECT_EQ(crit.ToWhereSQL(aMap), c.Where);
    EXPECT_EQ(ParamsText(crit.Params()), c.Params);
    // The conversion to std::string makes this a comparison of contents. Comparing the char
    // pointer with a literal directly would compare addresses.
    EXPECT_EQ(crit.HasWhereClause(), std::string(c.Where) != "");
    // Rendering leaves the criteria as it was.
    EXPECT_EQ(crit.ToWhereSQL(aMap), c.Where);
  }
}

TEST_F(DvCriteria, EveryOperatorAndValueType) {
  // The half is exact in binary, so the value prints as 45000.5 with no rounding digits. TDateTime
  // has to be a type distinct from double here: this value must arrive as ftDateTime, while the
  // plain 2.5 in the same table must arrive as ftFloat.
  const TDateTime day = 45000.5;
  // The C++ type of the argument picks the parameter type, not the size of the number: 7LL is
  // small and still becomes ftLargeint. The unsigned value 4000000000 lies above 2147483647, the
  // largest signed 32-bit number, so it also needs ftLargeint. The marker number is the value's
  // position in the list, and IN uses one marker per element: three values give :p1,:p2,:p3.
  CheckTexts(
      {
          {"=", [](TDvCriteria& c) { c.Where("Age", opEqual, 1); }, "Age = :p1", "p1=1 ftInteger"},
          {"<>", [](TDvCriteria& c) { c.Where("Age", opNotEqual, 1); }, "Age <> :p1", "p1=1 ftInteger"},
          {"<", [](TDvCriteria& c) { c.Where("Age", opLess, 1); }, "Age < :p1", "p1=1 ftInteger"},
          {"<=", [](TDvCriteria& c) { c.Where("Age", opLessOrEqual, 1); }, "Age <= :p1", "p1=1 ftInteger"},
          {">", [](TDvCriteria& c) { c.Where("Age", opGreater, 1); }, "Age > :p1", "p1=1 ftInteger"},
          {">=", [](TDvCriteria& c) { c.Where("Age", opGreaterOrEqual, 1); }, "Age >= :p1", "p1=1 ftInteger"},
          {"like", [](TDvCriteria& c) { c.Where("Name", opLike, "J%"); }, "Name LIKE :p1", "p1=J% ftString"},
          {"not like", [](TDvCriteria& c) { c.Where("Name", opNotLike, "J%"); }, "Name NOT LIKE :p1",
           "p1=J% ftString"},
          {"contains wraps the value", [](TDvCriteria& c) { c.Where("Name", opContains, std::string("an")); },
           "Name LIKE :p1", "p1=%an% ftString"},
          {"contains as a literal", [](TDvCriteria& c) { c.Where("Name", opContains, "an"); }, "Name LIKE :p1",
           "p1=%an% ftString"},
          {"only contains wraps", [](TDvCriteria& c) { c.Where("Name", opEqual, std::string("an")); },
           "Name = :p1", "p1=an ftString"},
          // Value types pick the parameter type; a literal text is a string, never a Boolean.
          {"int64", [](TDvCriteria& c) { c.Where("ID", opEqual, int64_t{5000000000}); }, "ID = :p1",
           "p1=5000000000 ftLargeint"},
          {"long long", [](TDvCriteria& c) { c.Where("ID", opEqual, 7LL); }, "ID = :p1", "p1=7 ftLargeint"},
          {"unsigned", [](TDvCriteria& c) { c.Where("ID", opEqual, 4000000000u); }, "ID = :p1",
           "p1=4000000000 ftLargeint"},
          {"short", [](TDvCriteria& c) { c.Where("ID", opEqual, static_cast<short>(-3)); }, "ID = :p1",
           "p1=-3 ftInteger"},
          {"double", [](TDvCriteria& c) { c.Where("Age", opGreater, 2.5); }, "Age > :p1", "p1=2.5 ftFloat"},
          {"bool", [](TDvCriteria& c) { c.Where("Active", opEqual, true); }, "Active = :p1", "p1=True ftBoolean"},
          {"date-time", [day](TDvCriteria& c) { c.Where("Born", opLess, day); }, "born_on < :p1",
           "p1=45000.5 ftDateTime"},
          {"literal", [](TDvCriteria& c) { c.Where("Name", opEqual, "an"); }, "Name = :p1", "p1=an ftString"},
          {"string_view", [](TDvCriteria& c) { c.Where("Name", opEqual, std::string_view("an")); },
           "Name = :p1", "p1=an ftString"},
          {"char", [](TDvCriteria& c) { c.Where("Name", opEqual, 'x'); }, "Name = :p1", "p1=x ftString"},
          // The other node kinds.
          {"is null", [](TDvCriteria& c) { c.WhereIsNull("Born"); }, "born_on IS NULL", ""},
          {"is not null", [](TDvCriteria& c) { c.WhereIsNotNull("Born"); }, "born_on IS NOT NULL", ""},
          {"in", [](TDvCriteria& c) { c.WhereIn("ID", {1, 2, 3}); }, "ID IN (:p1,:p2,:p3)",
           "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"not in", [](TDvCriteria& c) { c.WhereNotIn("ID", {1, 2, 3}); }, "ID NOT IN (:p1,:p2,:p3)",
           "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"in, one value", [](TDvCriteria& c) { c.WhereIn("Name", {"a"}); }, "Name IN (:p1)", "p1=a ftString"},
          {"in, array", [](TDvCriteria& c) { c.WhereIn("ID", TConstArgs{7, 8}); }, "ID IN (:p1,:p2)",
           "p1=7 ftInteger, p2=8 ftInteger"},
          {"in, date-times", [day](TDvCriteria& c) { c.WhereIn("Born", {day, TDateTime(45001)}); },
           "born_on IN (:p1,:p2)", "p1=45000.5 ftDateTime, p2=45001 ftDateTime"},
          {"not in, date-times", [day](TDvCriteria& c) { c.WhereNotIn("Born", TDateTimeArray{day}); },
           "born_on NOT IN (:p1)", "p1=45000.5 ftDateTime"},
          {"between", [](TDvCriteria& c) { c.WhereBetween("Age", {18, 65}); }, "Age BETWEEN :p1 AND :p2",
           "p1=18 ftInteger, p2=65 ftInteger"},
          {"between, mixed", [](TDvCriteria& c) { c.WhereBetween("Name", TConstArgs{"a", 'm'}); },
           "Name BETWEEN :p1 AND :p2", "p1=a ftString, p2=m ftString"},
          {"between, date-times", [day](TDvCriteria& c) { c.WhereBetween("Born", day, TDateTime(45100)); },
           "born_on BETWEEN :p1 AND :p2", "p1=45000.5 ftDateTime, p2=45100 ftDateTime"},
      },
      &Map);
}

TEST_F(DvCriteria, ArrayElementsAreTypedByTheirSource) {
  TDvCriteria c;
  std::string ansi = "ansi";
  // Each element keeps its own type even within one list. Wide and UTF-16 texts are converted to
  // UTF-8: U+00FC becomes the bytes C3 BC, and U+1F600, a surrogate pair in UTF-16, becomes the
  // four bytes F0 9F 98 80. A null char pointer gives an empty string value, not a missing one, so
  // thirteen elements still produce thirteen markers.
  c.WhereIn("Name", {7, int64_t{-9000000000}, false, 'c', 1.25, 2.5L, "pchar", ansi, std::string_view("view"),
                     TConstArg::ShortString("short"), std::wstring(L"w\u00fc"), std::u16string(u"\u20ac\U0001F600"),
                     static_cast<const char*>(nullptr)});
  EXPECT_EQ(c.ToWhereSQL(&Map), "Name IN (:p1,:p2,:p3,:p4,:p5,:p6,:p7,:p8,:p9,:p10,:p11,:p12,:p13)");
  EXPECT_EQ(ParamsText(c.Params()),
            "p1=7 ftInteger, p2=-9000000000 ftLargeint, p3=False ftBoolean, p4=c ftString, p5=1.25 ftFloat, "
            "p6=2.5 ftFloat, p7=pchar ftString, p8=ansi ftString, p9=view ftString, p10=short ftString, "
            "p11=w\xc3\xbc ftString, p12=\xe2\x82\xac\xf0\x9f\x98\x80 ftString, p13= ftString");
}

// A pointer that is not a narrow text has no comparison form: it would otherwise arrive as a
// Boolean value.
template <class V>
concept ComparableValue = requires(TDvCriteria c, V v) {
  // The concept holds only when all three calls compile. A positive assertion below therefore
  // covers Where, AddAnd and AddOr together, while a negative one is already met when one of them
  // rejects the type.
  c.Where("f", opEqual, v);
  c.AddAnd("f", opEqual, v);
  c.AddOr("f", opEqual, v);
};
// These are compile-time checks, so an overload that starts to accept or reject the wrong type
// stops the build instead of failing a test.
static_assert(ComparableValue<const char*> && ComparableValue<char*> && ComparableValue<bool>);
static_assert(!ComparableValue<const wchar_t*> && !ComparableValue<TObject*> && !ComparableValue<const int*>);

TEST_F(DvCriteria, EachPrefixAddsEveryForm) {
  // Every AddAnd and AddOr member, each combined with the condition built so far.
  TDvCriteria a;
  // The chain starts with a null test, which takes no value, so numbering begins at the first
  // AddAnd. The two null tests in the middle take no number either, which is why the list after
  // :p7 continues with :p8. Each BETWEEN takes two, ending at :p15. A chain of AND alone needs no
  // parentheses.
  a.WhereIsNull("Name")
      ->AddAnd("Age", opEqual, 1)
      ->AddAnd("ID", opEqual, int64_t{2})
      ->AddAnd("Name", opEqual, std::string("s"))
      ->AddAnd("Age", opEqual, 1.5)
      ->AddAnd("Active", opEqual, false)
      ->AddAnd("Born", opEqual, TDateTime(3))
      ->AddAnd("Name", opContains, "x")
      ->AddAndIsNull("Name")
      ->AddAndIsNotNull("Name")
      ->AddAndIn("ID", {4})
      ->AddAndIn("Born", TDateTimeArray{5})
      ->AddAndNotIn("ID", {6})
      ->AddAndNotIn("Born", TDateTimeArray{7})
      ->AddAndBetween("Age", {8, 9})
      ->AddAndBetween("Born", TDateTime(10), TDateTime(11));
  EXPECT_EQ(a.ToWhereSQL(&Map),
            "Name IS NULL AND Age = :p1 AND ID = :p2 AND Name = :p3 AND Age = :p4 AND Active = :p5 AND "
            "born_on = :p6 AND Name LIKE :p7 AND Name IS NULL AND Name IS NOT NULL AND ID IN (:p8) AND "
            "born_on IN (:p9) AND ID NOT IN (:p10) AND born_on NOT IN (:p11) AND Age BETWEEN :p12 AND :p13 "
            "AND born_on BETWEEN :p14 AND :p15");
  EXPECT_EQ(ParamsText(a.Params()),
            "p1=1 ftInteger, p2=2 ftLargeint, p3=s ftString, p4=1.5 ftFloat, p5=False ftBoolean, "
            "p6=3 ftDateTime, p7=%x% ftString, p8=4 ftInteger, p9=5 ftDateTime, p10=6 ftInteger, "
            "p11=7 ftDateTime, p12=8 ftInteger, p13=9 ftInteger, p14=10 ftDateTime, p15=11 ftDateTime");

  TDvCriteria o;
  // The same forms with OR, but with varied operators and with both ways of passing a list, in
  // braces and as a TConstArgs. The numbering must come out exactly as in the AND chain, since the
  // connecting operator has no influence on the values.
  o.WhereIsNotNull("Name")
      ->AddOr("Age", opNotEqual, 1)
      ->AddOr("ID", opLess, int64_t{2})
      ->AddOr("Name", opLike, std::string("s%"))
      ->AddOr("Age", opGreater, 1.5)
      ->AddOr("Active", opEqual, true)
      ->AddOr("Born", opGreaterOrEqual, TDateTime(3))
      ->AddOr("Name", opNotLike, 'z')
      ->AddOrIsNull("Name")
      ->AddOrIsNotNull("Name")
      ->AddOrIn("ID", {4})
      ->AddOrIn("Born", TDateTimeArray{5})
      ->AddOrNotIn("ID", TConstArgs{6})
      ->AddOrNotIn("Born", TDateTimeArray{7})
      ->AddOrBetween("Age", TConstArgs{8, 9})
      ->AddOrBetween("Born", TDateTime(10), TDateTime(11));
  EXPECT_EQ(o.ToWhereSQL(&Map),
            "Name IS NOT NULL OR Age <> :p1 OR ID < :p2 OR Name LIKE :p3 OR Age > :p4 OR Active = :p5 OR "
            "born_on >= :p6 OR Name NOT LIKE :p7 OR Name IS NULL OR Name IS NOT NULL OR ID IN (:p8) OR "
            "born_on IN (:p9) OR ID NOT IN (:p10) OR born_on NOT IN (:p11) OR Age BETWEEN :p12 AND :p13 "
            "OR born_on BETWEEN :p14 AND :p15");
  EXPECT_EQ(ParamsText(o.Params()),
            "p1=1 ftInteger, p2=2 ftLargeint, p3=s% ftString, p4=1.5 ftFloat, p5=True ftBoolean, "
            "p6=3 ftDateTime, p7=z ftString, p8=4 ftInteger, p9=5 ftDateTime, p10=6 ftInteger, "
            "p11=7 ftDateTime, p12=8 ftInteger, p13=9 ftInteger, p14=10 ftDateTime, p15=11 ftDateTime");
}

TEST_F(DvCriteria, ChainsGroupsAndNegation) {
  // Each added condition takes the whole condition built so far as its left operand. SQL binds AND
  // tighter than OR, so parentheses are needed only when that left operand is an OR and the new
  // operator is AND. "a AND b", then OR c, reads correctly as it stands; "a OR b", then AND c,
  // would turn into a OR (b AND c) without them.
  CheckTexts(
      {
          {"and", [](TDvCriteria& c) { c.Where("Age", opGreater, 18)->AddAnd("Name", opContains, "an"); },
           "Age > :p1 AND Name LIKE :p2", "p1=18 ftInteger, p2=%an% ftString"},
          {"and chain", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddAnd("b", opEqual, 2)->AddAnd("c", opEqual, 3); },
           "a = :p1 AND b = :p2 AND c = :p3", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"or chain", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->AddOr("c", opEqual, 3); },
           "a = :p1 OR b = :p2 OR c = :p3", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"and then or", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddAnd("b", opEqual, 2)->AddOr("c", opEqual, 3); },
           "a = :p1 AND b = :p2 OR c = :p3", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          // An OR under an AND keeps its meaning through parentheses.
          {"or then and", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->AddAnd("c", opEqual, 3); },
           "(a = :p1 OR b = :p2) AND c = :p3", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"or, or, and, and",
           [](TDvCriteria& c) {
             // Parentheses appear once. The first AddAnd finds an OR on its left and encloses it;
             // the second finds an AND and adds nothing. Hence (a OR b OR c) AND d AND e.
             c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->AddOr("c", opEqual, 3)->AddAnd("d", opEqual, 4)->AddAnd(
                 "e", opEqual, 5);
           },
           "(a = :p1 OR b = :p2 OR c = :p3) AND d = :p4 AND e = :p5",
           "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger, p4=4 ftInteger, p5=5 ftInteger"},
          {"or, and, or, and",
           [](TDvCriteria& c) {
             // Step by step: a OR b; then (a OR b) AND c; then (a OR b) AND c OR d, where an AND
             // under an OR needs nothing; then the whole is an OR under an AND and is enclosed
             // again.
             c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->AddAnd("c", opEqual, 3)->AddOr("d", opEqual, 4)->AddAnd(
                 "e", opEqual, 5);
           },
           "((a = :p1 OR b = :p2) AND c = :p3 OR d = :p4) AND e = :p5",
           "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger, p4=4 ftInteger, p5=5 ftInteger"},
          {"add on empty becomes the condition", [](TDvCriteria& c) { c.AddOr("a", opEqual, 1)->AddAnd("b", opEqual, 2); },
           "a = :p1 AND b = :p2", "p1=1 ftInteger, p2=2 ftInteger"},
          // Sub-criteria: parameters renumbered after the receiver's, the condition in parentheses.
          {"and sub",
           [](TDvCriteria& c) {
             // Alone, the sub-criteria would use :p1 and :p2. The receiver already holds one
             // value, so both shift by one to :p2 and :p3. The parentheses around a merged
             // condition do not depend on its operators; a single BETWEEN merged into an empty
             // criteria gets them as well.
             c.Where("a", opEqual, 1)->AddAnd(Sub([](TDvCriteria& s) { s.Where("x", opEqual, 2)->AddOr("y", opEqual, 3); }));
           },
           "a = :p1 AND (x = :p2 OR y = :p3)", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"or sub",
           [](TDvCriteria& c) {
             // An IN list refers to a run of values, so the start of the run must shift with the
             // rest: "u" and "v" move from p1 and p2 to p2 and p3, and the comparison after them
             // from p3 to p4.
             c.Where("a", opEqual, 1)->AddOr(Sub([](TDvCriteria& s) { s.WhereIn("x", {"u", "v"})->AddAnd("y", opEqual, 4); }));
           },
           "a = :p1 OR (x IN (:p2,:p3) AND y = :p4)", "p1=1 ftInteger, p2=u ftString, p3=v ftString, p4=4 ftInteger"},
          {"sub into empty", [](TDvCriteria& c) { c.AddAnd(Sub([](TDvCriteria& s) { s.WhereBetween("x", {1, 2}); })); },
           "(x BETWEEN :p1 AND :p2)", "p1=1 ftInteger, p2=2 ftInteger"},
          {"between sub after the receiver's values",
           [](TDvCriteria& c) {
             // Two kinds of parentheses meet here: those around the left side come from the OR
             // under an AND, those on the right from the merge. The receiver holds two values, so
             // the bounds 5 and 9 become :p3 and :p4 and the two date-times :p5 and :p6.
             c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->AddAnd(Sub([](TDvCriteria& s) {
               s.WhereBetween("x", {5, 9})->AddOrBetween("y", TDateTime(1), TDateTime(2));
             }));
           },
           "(a = :p1 OR b = :p2) AND (x BETWEEN :p3 AND :p4 OR y BETWEEN :p5 AND :p6)",
           "p1=1 ftInteger, p2=2 ftInteger, p3=5 ftInteger, p4=9 ftInteger, p5=1 ftDateTime, p6=2 ftDateTime"},
          {"sub of a sub",
           [](TDvCriteria& c) {
             // The shifts add up over the levels. The inner values start as p1 and p2, stay so in
             // the middle criteria because it holds no values, and become p2 and p3 in the outer
             // one, which holds one.
             c.Where("a", opEqual, 1)->AddOr(Sub([](TDvCriteria& s) {
               s.WhereIsNull("x")->AddAnd(Sub([](TDvCriteria& t) { t.Where("y", opEqual, 2)->AddOr("z", opEqual, 3); }));
             }));
           },
           "a = :p1 OR (x IS NULL AND (y = :p2 OR z = :p3))", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"sub with a replaced condition keeps all its values",
           [](TDvCriteria& c) {
             // The second Where drops the condition on x but not its value, so the sub-criteria
             // arrives with two values and one marker. Both must be copied: the marker shifts by
             // the receiver's count alone, from :p2 to :p3, and would point at the wrong value if
             // the unused one were left out.
             c.Where("a", opEqual, 1)->AddAnd(Sub([](TDvCriteria& s) { s.Where("x", opEqual, 2)->Where("y", opEqual, 3)->Not_(); }));
           },
           "a = :p1 AND (NOT (y = :p3))", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
          {"sub parameter types survive",
           [](TDvCriteria& c) {
             // The merge has to carry the parameter type along with the value. Had values been
             // copied as text, the Boolean and the date-time would arrive as strings.
             c.AddAnd(Sub([](TDvCriteria& s) {
               s.Where("a", opEqual, int64_t{5})->AddAnd("b", opEqual, true)->AddAnd("c", opEqual, TDateTime(2.5))->AddAnd(
                   "d", opEqual, 0.5);
             }));
           },
           "(a = :p1 AND b = :p2 AND c = :p3 AND d = :p4)",
           "p1=5 ftLargeint, p2=True ftBoolean, p3=2.5 ftDateTime, p4=0.5 ftFloat"},
          // Negation.
          {"not", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->Not_(); }, "NOT (a = :p1)", "p1=1 ftInteger"},
          {"not of a chain", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->Not_(); },
           "NOT (a = :p1 OR b = :p2)", "p1=1 ftInteger, p2=2 ftInteger"},
          {"not, then and", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->Not_()->AddAnd("b", opEqual, 2); },
           "NOT (a = :p1) AND b = :p2", "p1=1 ftInteger, p2=2 ftInteger"},
          {"twice", [](TDvCriteria& c) { c.WhereIsNull("a")->Not_()->Not_(); }, "NOT (NOT (a IS NULL))", ""},
          {"not on empty", [](TDvCriteria& c) { c.Not_(); }, "", ""},
          // Where replaces the condition; the old values stay.
          {"where again", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->Where("b", opEqual, 2); }, "b = :p2",
           "p1=1 ftInteger, p2=2 ftInteger"},
          {"where after a chain", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->WhereIsNull("c")->AddAnd("d", opEqual, 3); },
           "c IS NULL AND d = :p3", "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger"},
      },
      &Map);
}

// A contains-value matches its own characters: "%", "_" and the escape character "!" are
// escaped, and only such a comparison names its escape character. A LIKE pattern of the caller
// stays a pattern.
TEST_F(DvCriteria, ContainsValuesMatchLiterally) {
  // Escaping comes first and wrapping second, so the outer percent signs stay wildcards. For
  // "!%_%" the characters become "!!", "!%", "!_" and "!%", and the wrapped value is "%!!!%!_!%%".
  // The ESCAPE clause belongs to the single comparison: "an" has nothing to escape and gets none,
  // even next to comparisons that do. A backslash is an ordinary character here, since "!" does
  // the escaping.
  CheckTexts(
      {
          {"percent", [](TDvCriteria& c) { c.Where("Name", opContains, "50%"); }, "Name LIKE :p1 ESCAPE '!'",
           "p1=%50!%% ftString"},
          {"underscore", [](TDvCriteria& c) { c.Where("Name", opContains, "a_b"); }, "Name LIKE :p1 ESCAPE '!'",
           "p1=%a!_b% ftString"},
          {"the escape character", [](TDvCriteria& c) { c.Where("Name", opContains, "wow!"); },
           "Name LIKE :p1 ESCAPE '!'", "p1=%wow!!% ftString"},
          {"all of them", [](TDvCriteria& c) { c.Where("Name", opContains, std::string("!%_%")); },
           "Name LIKE :p1 ESCAPE '!'", "p1=%!!!%!_!%% ftString"},
          {"other characters unchanged", [](TDvCriteria& c) { c.Where("Name", opContains, "a\\b'c"); },
           "Name LIKE :p1", "p1=%a\\b'c% ftString"},
          {"in a chain, with AddAnd and AddOr",
           [](TDvCriteria& c) {
             // The flag for escaping must be kept per condition: of the three comparisons in this
             // chain only the second and third name the escape character.
             c.Where("Name", opContains, "an")->AddAnd("Email", opContains, "x_y")->AddOr("Name", opContains, "%");
           },
           "Name LIKE :p1 AND cust_email LIKE :p2 ESCAPE '!' OR Name LIKE :p3 ESCAPE '!'",
           "p1=%an% ftString, p2=%x!_y% ftString, p3=%!%% ftString"},
          {"merged from a sub-criteria",
           [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddAnd(Sub([](TDvCriteria& s) { s.Where("b", opContains, "5%"); })); },
           "a = :p1 AND (b LIKE :p2 ESCAPE '!')", "p1=1 ftInteger, p2=%5!%% ftString"},
          {"like keeps the caller's pattern", [](TDvCriteria& c) { c.Where("Name", opLike, "50%"); }, "Name LIKE :p1",
           "p1=50% ftString"},
          {"not like too", [](TDvCriteria& c) { c.Where("Name", opNotLike, "a_%"); }, "Name NOT LIKE :p1",
           "p1=a_% ftString"},
      },
      &Map);
}

// Nesting thousands deep renders without exhausting the stack.
TEST_F(DvCriteria, DeepNestingRenders) {
  // A renderer that called itself once per level would need 20000 nested calls for these trees, so
  // this depth guards the walk over the nodes against being turned into plain recursion.
  constexpr int kDepth = 20000;
  std::string nested;  // "NOT (" as often as deep
  // Each negation encloses everything built before it, so the opening parts all stand at the front
  // of the text and the closing parentheses all at its end. One prefix therefore serves both
  // halves of the test.
  for (int i = 0; i < kDepth; ++i) nested += "NOT (";
  TDvCriteria nots;
  nots.Where("a", opEqual, 1);
  for (int i = 0; i < kDepth; ++i) nots.Not_();
  EXPECT_EQ(nots.ToWhereSQL(&Map), nested + "a = :p1" + std::string(kDepth, ')'));

  // Negations and combinations taking turns: NOT (NOT (a = :p1) OR b = :p2) OR b = :p3 ...
  TDvCriteria mixed;
  mixed.Where("a", opEqual, 1);
  // The condition on "a" is innermost and OR never encloses its left side, so the text grows only
  // at its end: each round closes one negation and appends one comparison. "a" holds p1, so round
  // 0 adds :p2, round 1 adds :p3, and so on, hence i + 2.
  std::string expected = nested + "a = :p1";
  for (int i = 0; i < kDepth; ++i) {
    mixed.Not_()->AddOr("b", opEqual, i);
    expected += ") OR b = :p" + IntToStr(i + 2);
  }
  EXPECT_EQ(mixed.ToWhereSQL(&Map), expected);
}

TEST_F(DvCriteria, NamesResolveThroughTheFieldMap) {
  // Lookup in the map ignores case, and the column is written with the map's spelling. A name that
  // is not found passes as it is if it is a plain identifier, with at most one qualifier in front;
  // the accepted forms here include a leading underscore, "$", digits after the first character
  // and UTF-8 letters.
  const std::vector<TTextCase> cases = {
      {"mapped, any case", [](TDvCriteria& c) { c.Where("email", opEqual, "x")->AddAnd("EMAIL", opEqual, "y"); },
       "cust_email = :p1 AND cust_email = :p2", "p1=x ftString, p2=y ftString"},
      {"every node kind", [](TDvCriteria& c) {
         c.WhereIsNull("Email")->AddOrIsNotNull("email")->AddOrIn("Email", {1})->AddOrNotIn("Email", {2})->AddOrBetween(
             "Email", {3, 4});
       },
       "cust_email IS NULL OR cust_email IS NOT NULL OR cust_email IN (:p1) OR cust_email NOT IN (:p2) OR "
       "cust_email BETWEEN :p3 AND :p4",
       "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger, p4=4 ftInteger"},
      {"unknown names pass unchanged", [](TDvCriteria& c) { c.Where("Customer.city", opEqual, "x")->AddAnd("_x$1", opEqual, 1); },
       "Customer.city = :p1 AND _x$1 = :p2", "p1=x ftString, p2=1 ftInteger"},
      {"unknown, with UTF-8 letters", [](TDvCriteria& c) { c.Where("Gr\xc3\xb6\xc3\x9f" "e", opEqual, 1); },
       "Gr\xc3\xb6\xc3\x9f" "e = :p1", "p1=1 ftInteger"},
  };
  CheckTexts(cases, &Map);

  // Without a field map every name is written as given.
  TDvCriteria c;
  // "email" keeps its lower case here and "Born" does not become born_on, so a missing map means
  // no translation at all and not an error.
  c.Where("email", opEqual, "x")->AddAndIsNull("Born");
  EXPECT_EQ(c.ToWhereSQL(nullptr), "email = :p1 AND Born IS NULL");
  // A mapped column is written as the map has it, also when it is no plain identifier.
  Map.AddField("first name", "FirstName");
  // The blank in the column "first name" would be refused in a name that the map does not know, as
  // the "a b" case among the unsafe names shows. Being found in the map exempts a column from that
  // identifier rule.
  TDvCriteria f;
  f.Where("firstname", opEqual, "Ann");
  EXPECT_EQ(f.ToWhereSQL(&Map), "first name = :p1");
}

// Overloads: numbers as Between bounds go in a list, never into the date-time form.
template <class C>
concept BetweenWithTwoNumbers = requires(C& c) { c.WhereBetween("a", 1, 2); };
// One TDateTime bound is not enough: a double beside it must still be refused. The requires
// expression depends on the template parameter, so a call that does not compile makes the concept
// false instead of being a hard error.
template <class C>
concept AddOrBetweenWithTwoNumbers = requires(C& c) { c.AddOrBetween("a", 1.5, TDateTime(2)); };
template <class C>
concept BetweenWithTwoDateTimes = requires(C& c) { c.AddAndBetween("a", TDateTime(1), TDateTime(2)); };
static_assert(!BetweenWithTwoNumbers<TDvCriteria>);
static_assert(!AddOrBetweenWithTwoNumbers<TDvCriteria>);
// The counterpart of the two refusals: with two real date-times the form must remain callable.
static_assert(BetweenWithTwoDateTimes<TDvCriteria>);

// ---------------------------------------------------------------------------------------------
// Ordering

TEST_F(DvCriteria, Ordering) {
  struct TCase {
    const char* Name;
    TBuild Build;
    const char* OrderBy;
  };
  // An ordering text is split at commas and each item is trimmed; empty items vanish, so " ,
  // Age,," leaves just Age. Within an item the first blank ends the name, and only the name goes
  // through the map. The rest is written as given, with its case and inner blanks, which is why
  // "Age  DESC" keeps two blanks. A direction passed as false adds no word, while a written "asc"
  // stays.
  const TCase cases[] = {
      {"none", [](TDvCriteria&) {}, ""},
      {"descending then ascending", [](TDvCriteria& c) { c.OrderBy("Name", true)->OrderBy("Age", false); },
       "ORDER BY Name DESC, Age"},
      {"default is ascending", [](TDvCriteria& c) { c.OrderBy("Age"); }, "ORDER BY Age"},
      {"names resolved, any case", [](TDvCriteria& c) { c.OrderBy("email", true)->OrderBy("BORN"); },
       "ORDER BY cust_email DESC, born_on"},
      {"unknown names unchanged", [](TDvCriteria& c) { c.OrderBy("t.city")->OrderBy("zip", true); },
       "ORDER BY t.city, zip DESC"},
      {"several items in one call", [](TDvCriteria& c) { c.OrderBy("email asc,  Age  DESC ,Name"); },
       "ORDER BY cust_email asc, Age  DESC, Name"},
      {"nulls first and last", [](TDvCriteria& c) { c.OrderBy("Age DESC NULLS LAST")->OrderBy("Name nulls first"); },
       "ORDER BY Age DESC NULLS LAST, Name nulls first"},
      {"empty items skipped", [](TDvCriteria& c) { c.OrderBy(" , Age,,")->OrderBy(""); }, "ORDER BY Age"},
      {"only blanks and commas", [](TDvCriteria& c) { c.OrderBy(" ,"); }, ""},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TDvCriteria c;
    t.Build(c);
    EXPECT_EQ(c.ToOrderBySQL(&Map), t.OrderBy);
    // The second call must return the same text, so rendering may not consume or rewrite the
    // stored list. Ordering also contributes no parameters, which keeps the numbering of the
    // condition independent of it.
    EXPECT_EQ(c.ToOrderBySQL(&Map), t.OrderBy);
    EXPECT_EQ(c.Params()->Count(), 0);
  }
  TDvCriteria raw;
  raw.OrderBy("email", true);
  // The list stores names as the caller gave them, with DESC already appended. Names are resolved
  // on rendering, so one criteria can be rendered with different maps.
  EXPECT_EQ(raw.OrderByList(), "email DESC");
  EXPECT_EQ(raw.ToOrderBySQL(nullptr), "ORDER BY email DESC");
}

// ---------------------------------------------------------------------------------------------
// State

TEST_F(DvCriteria, NewCriteriaAndPlainSettings) {
  // For the limit and the offset -1 means "not set", and a root node of -1 means "no condition".
  // Code that reads the root must test for this value before using it as an index.
  TDvCriteria c;
  EXPECT_EQ(c.ToWhereSQL(&Map), "");
  EXPECT_EQ(c.ToOrderBySQL(&Map), "");
  EXPECT_FALSE(c.HasWhereClause());
  EXPECT_FALSE(c.HasIncludeDeleted());
  EXPECT_EQ(c.GetLimitValue(), -1);
  EXPECT_EQ(c.GetOffsetValue(), -1);
  EXPECT_EQ(c.Params()->Count(), 0);
  EXPECT_EQ(c.RootNode(), -1);

  // Negating nothing adds no node but still returns the criteria itself, so a chain can go on
  // after it.
  EXPECT_EQ(c.Not_(), &c);
  EXPECT_TRUE(c.Nodes().empty());
  // The setters store what they get, a negative limit included. Deciding which values count as
  // paging is left to the code that reads them.
  EXPECT_EQ(c.IncludeDeleted()->Limit(-5)->Offset(0), &c);
  EXPECT_TRUE(c.HasIncludeDeleted());
  EXPECT_EQ(c.GetLimitValue(), -5);
  EXPECT_EQ(c.GetOffsetValue(), 0);
  c.Limit(25)->Offset(50);
  EXPECT_EQ(c.GetLimitValue(), 25);
  EXPECT_EQ(c.GetOffsetValue(), 50);
  EXPECT_EQ(c.ToWhereSQL(&Map), "");
}

TEST_F(DvCriteria, SubCriteriaIsTakenOver) {
  auto sub = std::make_unique<TDvCriteria>();
  sub->Where("x", opEqual, 2)->AddOr("y", opEqual, 3)->OrderBy("x")->Limit(4)->IncludeDeleted();
  // This pointer is used after ownership has moved to the receiver. That works only because the
  // receiver keeps the sub-criteria alive for its own lifetime; freeing it right after the merge
  // would leave the pointer dangling.
  TDvCriteria* raw = sub.get();
  TDvCriteria c;
  c.Where("a", opEqual, 1)->AddAnd(std::move(sub));
  // Later changes to the sub-criteria have no effect; only its condition and values came over.
  raw->Where("z", opEqual, 9)->AddAnd("w", opEqual, 8);
  EXPECT_EQ(c.ToWhereSQL(&Map), "a = :p1 AND (x = :p2 OR y = :p3)");
  EXPECT_EQ(ParamsText(c.Params()), "p1=1 ftInteger, p2=2 ftInteger, p3=3 ftInteger");
  EXPECT_EQ(c.ToOrderBySQL(&Map), "");
  EXPECT_EQ(c.GetLimitValue(), -1);
  EXPECT_FALSE(c.HasIncludeDeleted());
  // The merged nodes point at this criteria's nodes and values: receiver 1 node, sub 3 nodes
  // (x, y, OR), then the group and the AND.
  const TDvExprNodeArray& n = c.Nodes();
  // An ASSERT, because the lines below index up to 5 and must not run on a shorter array.
  ASSERT_EQ(n.size(), 6u);
  // Nodes refer to values by an index that starts at 0, while the markers start at 1: index 1 is
  // written as :p2. The receiver's single value occupies index 0, so x and y move from 0 and 1 to
  // 1 and 2.
  EXPECT_EQ(n[1], MakeComparisonNode("x", opEqual, 1));
  EXPECT_EQ(n[2], MakeComparisonNode("y", opEqual, 2));
  // The operands of a logical node are positions in the node array. They shift by the receiver's
  // node count, here 1, just as value indexes shift by its value count. The two counts differ in
  // general, so the two shifts must not be mixed up.
  EXPECT_EQ(n[3], MakeLogicalNode(loOr, 1, 2));
  EXPECT_EQ(n[4], MakeGroupNode(3));
  // The AND joins node 0, the receiver's earlier condition, with the group at 4. It comes last and
  // becomes the new root.
  EXPECT_EQ(n[5], MakeLogicalNode(loAnd, 0, 4));
  EXPECT_EQ(c.RootNode(), 5);
  // A criteria holding sub-criteria frees them with itself (the sanitizer checks the rest).
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST_F(DvCriteria, BetweenNeedsExactlyTwoValues) {
  struct TCase {
    TBuild Build;
    const char* Message;
  };
  const TCase cases[] = {
      {[](TDvCriteria& c) { c.WhereBetween("Age", {1, 2, 3}); }, "WhereBetween requires exactly 2 values"},
      {[](TDvCriteria& c) { c.WhereBetween("Age", {1}); }, "WhereBetween requires exactly 2 values"},
      {[](TDvCriteria& c) { c.WhereBetween("Age", TConstArgs{}); }, "WhereBetween requires exactly 2 values"},
      {[](TDvCriteria& c) { c.AddAndBetween("Age", {1, 2, 3}); }, "AddAndBetween requires exactly 2 values"},
      {[](TDvCriteria& c) { c.AddAndBetween("Age", TConstArgs{1}); }, "AddAndBetween requires exactly 2 values"},
      {[](TDvCriteria& c) { c.AddOrBetween("Age", {}); }, "AddOrBetween requires exactly 2 values"},
      {[](TDvCriteria& c) { c.AddOrBetween("Age", {"a", "b", "c"}); }, "AddOrBetween requires exactly 2 values"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Message);
    ExpectRaise([&t](TDvCriteria& c) {
      // Each case starts from one condition with one value, so an attempt that fails halfway would
      // show as a second value, a second node or a changed text. That matters most for
      // WhereBetween, which replaces the condition when it succeeds.
      c.Where("ID", opEqual, 1);
      // The inner handler inspects the criteria while it still exists, then rethrows so that
      // ExpectRaise can check the message. Without the rethrow the case would end as "no
      // exception". Names in these messages are those of the called member, so each member has to
      // pass its own name to the shared check.
      try {
        t.Build(c);
      } catch (...) {
        // Nothing was added and the condition is unchanged.
        EXPECT_EQ(c.Params()->Count(), 1);
        EXPECT_EQ(c.Nodes().size(), 1u);
        EXPECT_EQ(c.ToWhereSQL(nullptr), "ID = :p1");
        throw;
      }
    }, t.Message);
  }
}

TEST_F(DvCriteria, InNeedsAValue) {
  struct TCase {
    TBuild Build;
    const char* Message;
  };
  const TCase cases[] = {
      {[](TDvCriteria& c) { c.WhereIn("ID", {}); }, "WhereIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.WhereIn("ID", TConstArgs{}); }, "WhereIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.WhereIn("ID", TDateTimeArray{}); }, "WhereIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.WhereNotIn("ID", {}); }, "WhereNotIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.WhereNotIn("ID", TDateTimeArray{}); }, "WhereNotIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.AddAndIn("ID", TConstArgs{}); }, "AddAndIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.AddAndNotIn("ID", TDateTimeArray{}); }, "AddAndNotIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.AddOrIn("ID", TDateTimeArray{}); }, "AddOrIn requires at least 1 value"},
      {[](TDvCriteria& c) { c.AddOrNotIn("ID", {}); }, "AddOrNotIn requires at least 1 value"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Message);
    ExpectRaise([&t](TDvCriteria& c) {
      // The starting condition holds no value, so the expected count is 0 and a single leftover
      // value would be noticed. Both list types are covered, as constants and date-times arrive
      // through different overloads.
      c.WhereIsNull("ID");
      try {
        t.Build(c);
      } catch (...) {
        EXPECT_EQ(c.Params()->Count(), 0);
        EXPECT_EQ(c.Nodes().size(), 1u);
        EXPECT_EQ(c.ToWhereSQL(nullptr), "ID IS NULL");
        throw;
      }
    }, t.Message);
  }
}

TEST_F(DvCriteria, UnsupportedArrayElementsRaiseAtTheElement) {
  static int sTarget = 0;
  TObject obj;
  const TConstArg unsupported[] = {
      TConstArg(static_cast<const void*>(&sTarget)), TConstArg(nullptr), TConstArg(&obj),
      TConstArg(TObject::StaticClass()), TConstArg(L'w'), TConstArg(u'x'), TConstArg(L"pw"),
      TConstArg::Currency(15000), TConstArg(Variant(1)), TConstArg::Interface(&sTarget),
      TConstArg(uint64_t{1}), TConstArg(1ul)};
  // Paired with the array above by position, so both need the same length and order. The codes are
  // checked twice: against VType, and as the number at the end of the message.
  const int codes[] = {5, 5, 7, 8, 9, 9, 10, 12, 13, 14, 17, 17};
  for (size_t i = 0; i < std::size(unsupported); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(unsupported[i].VType(), codes[i]);
    // A copy under a short name, so that the same unsupported value can stand in the middle of one
    // list and at the head of another.
    const TConstArg bad = unsupported[i];
    const std::string message = "Unsupported array of const element type: " + std::to_string(codes[i]);
    // The values before the bad element stay; no node is added; the condition is unchanged.
    auto expectState = [](TDvCriteria& c, const char* aParams) {
      EXPECT_EQ(ParamsText(c.Params()), aParams);
      EXPECT_EQ(c.Nodes().size(), 1u);
      EXPECT_EQ(c.ToWhereSQL(nullptr), "a IS NULL");
    };
    ExpectRaise([&](TDvCriteria& c) {
      c.WhereIsNull("a");
      try {
        // Values are appended one at a time, so 1 and "b" are already in the list when the third
        // element raises, and the 3 behind it is never reached. The count checks for BETWEEN and
        // IN differ: they raise before anything is appended.
        c.AddAndIn("ID", TConstArgs{1, "b", bad, 3});
      } catch (...) {
        expectState(c, "p1=1 ftInteger, p2=b ftString");
        throw;
      }
    }, message);
    ExpectRaise([&](TDvCriteria& c) {
      c.WhereIsNull("a");
      try {
        // The list has two elements, so it passes the count check and fails on the type of the
        // first one. Nothing was appended before it, hence the empty parameter text.
        c.AddOrBetween("ID", TConstArgs{bad, 3});
      } catch (...) {
        expectState(c, "");
        throw;
      }
    }, message);
  }
}

TEST_F(DvCriteria, SubCriteriaMustHaveACondition) {
  ExpectRaise([](TDvCriteria& c) { c.AddAnd(std::make_unique<TDvCriteria>()); },
              "AddAnd requires a sub-criteria with a condition");
  // A null pointer is reported with the same message as a criteria without a condition, and the
  // receiver's existing condition does not change that.
  ExpectRaise([](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddOr(nullptr); },
              "AddOr requires a sub-criteria with a condition");
  // An ordering alone is no condition, and negating an empty criteria creates none, so this one is
  // refused as well.
  ExpectRaise([](TDvCriteria& c) { c.AddOr(Sub([](TDvCriteria& s) { s.OrderBy("x")->Not_(); })); },
              "AddOr requires a sub-criteria with a condition");
  // A refused sub-criteria leaves the receiver as it was.
  TDvCriteria c;
  c.Where("a", opEqual, 1);
  EXPECT_THROW(c.AddAnd(Sub([](TDvCriteria& s) { s.IncludeDeleted(); })), Exception);
  EXPECT_EQ(c.ToWhereSQL(nullptr), "a = :p1");
  EXPECT_EQ(c.Nodes().size(), 1u);
  // A criteria cannot take itself over; it stays with its owner.
  auto self = std::make_unique<TDvCriteria>();
  self->Where("a", opEqual, 1);
  TDvCriteria* s = self.get();
  try {
    // For a moment two unique_ptr objects own the same criteria. AddAnd must give up its pointer
    // before it raises; otherwise the exception would destroy the object through the argument, and
    // self would read and later free it a second time.
    s->AddAnd(std::unique_ptr<TDvCriteria>(s));
    ADD_FAILURE() << "self merge accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "AddAnd cannot merge a criteria into itself");
  }
  EXPECT_EQ(self->ToWhereSQL(nullptr), "a = :p1");
}

TEST_F(DvCriteria, UnsafeNamesRaiseWhenRendered) {
  struct TCase {
    const char* Name;
    TBuild Build;
    const char* Message;
  };
  // Two checks run in a fixed order. The builder's patterns come first: "Name; DROP TABLE x" also
  // has blanks, yet it is reported as a bad SQL identifier. Then an unmapped name must be a plain
  // identifier. In an ordering the item is split at its first blank beforehand, so the same text
  // is reported there as "Name;" only. A tab does not split, so "Name" and "DESC" joined by one
  // count as a single bad name.
  const TCase cases[] = {
      // The SQL builder's patterns apply to every name.
      {"semicolon", [](TDvCriteria& c) { c.Where("Name; DROP TABLE x", opEqual, 1); },
       "SQL identifier \"Name; DROP TABLE x\" contains unsafe characters"},
      {"comment", [](TDvCriteria& c) { c.WhereIsNull("a--"); }, "SQL identifier \"a--\" contains unsafe characters"},
      {"block comment", [](TDvCriteria& c) { c.WhereIn("a/*", {1}); }, "SQL identifier \"a/*\" contains unsafe characters"},
      {"quote", [](TDvCriteria& c) { c.WhereBetween("a'", {1, 2}); }, "SQL identifier \"a'\" contains unsafe characters"},
      {"line feed", [](TDvCriteria& c) { c.WhereIsNotNull("a\nb"); }, "SQL identifier \"a\nb\" contains unsafe characters"},
      // An unknown name must be a plain identifier, optionally qualified.
      {"expression", [](TDvCriteria& c) { c.Where("1=1 OR Name", opEqual, 1); }, "Unsafe criteria field name \"1=1 OR Name\""},
      {"blank", [](TDvCriteria& c) { c.Where("a b", opEqual, 1); }, "Unsafe criteria field name \"a b\""},
      {"empty", [](TDvCriteria& c) { c.Where("", opEqual, 1); }, "Unsafe criteria field name \"\""},
      {"digit first", [](TDvCriteria& c) { c.Where("9a", opEqual, 1); }, "Unsafe criteria field name \"9a\""},
      {"two dots", [](TDvCriteria& c) { c.Where("s.t.c", opEqual, 1); }, "Unsafe criteria field name \"s.t.c\""},
      {"trailing dot", [](TDvCriteria& c) { c.Where("t.", opEqual, 1); }, "Unsafe criteria field name \"t.\""},
      {"parenthesis", [](TDvCriteria& c) { c.Where("lower(Name)", opEqual, 1); }, "Unsafe criteria field name \"lower(Name)\""},
      {"quoted", [](TDvCriteria& c) { c.Where("\"Name\"", opEqual, 1); }, "Unsafe criteria field name \"\"Name\"\""},
      {"deep in a chain", [](TDvCriteria& c) { c.Where("a", opEqual, 1)->AddOr("b", opEqual, 2)->AddAnd("c)", opEqual, 3); },
       "Unsafe criteria field name \"c)\""},
      {"inside a sub-criteria", [](TDvCriteria& c) { c.AddAnd(Sub([](TDvCriteria& s) { s.WhereIsNull("x OR 1"); }))->Not_(); },
       "Unsafe criteria field name \"x OR 1\""},
      // Ordering: names as above; the suffix only ASC or DESC, then NULLS FIRST or LAST.
      {"order name", [](TDvCriteria& c) { c.OrderBy("Name; DROP TABLE x"); }, "SQL identifier \"Name;\" contains unsafe characters"},
      {"order expression", [](TDvCriteria& c) { c.OrderBy("(SELECT"); }, "Unsafe criteria field name \"(SELECT\""},
      {"order name with a tab", [](TDvCriteria& c) { c.OrderBy("Name\tDESC"); }, "Unsafe criteria field name \"Name\tDESC\""},
      {"order suffix", [](TDvCriteria& c) { c.OrderBy("Name DESC; DROP TABLE x"); },
       "Unsafe criteria order suffix \"DESC; DROP TABLE x\""},
      {"order subquery", [](TDvCriteria& c) { c.OrderBy("Age (SELECT 1)"); }, "Unsafe criteria order suffix \"(SELECT 1)\""},
      {"two directions", [](TDvCriteria& c) { c.OrderBy("Age ASC DESC"); }, "Unsafe criteria order suffix \"ASC DESC\""},
      {"nulls alone", [](TDvCriteria& c) { c.OrderBy("Age DESC NULLS"); }, "Unsafe criteria order suffix \"DESC NULLS\""},
      {"nulls before the direction", [](TDvCriteria& c) { c.OrderBy("Age NULLS LAST DESC"); },
       "Unsafe criteria order suffix \"NULLS LAST DESC\""},
      {"collation", [](TDvCriteria& c) { c.OrderBy("Name COLLATE NOCASE"); }, "Unsafe criteria order suffix \"COLLATE NOCASE\""},
      {"later item", [](TDvCriteria& c) { c.OrderBy("Age")->OrderBy("Name", true)->OrderBy("x y"); },
       "Unsafe criteria order suffix \"y\""},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    ExpectRaise(t.Build, t.Message, true);
  }
}

TEST_F(DvCriteria, MappedColumnsPassTheBuildersCheck) {
  // Being in the map lifts the plain-identifier rule but not the builder's patterns, and these are
  // applied to the column, not to the name the caller used: the message shows "x;y" and not
  // "evil". The ordering case has a valid suffix, so the column alone causes its error.
  Map.AddField("x;y", "Evil");
  ExpectRaise([](TDvCriteria& c) { c.Where("evil", opEqual, 1); }, "SQL identifier \"x;y\" contains unsafe characters", true);
  ExpectRaise([](TDvCriteria& c) { c.OrderBy("Evil DESC"); }, "SQL identifier \"x;y\" contains unsafe characters", true);
}

// The patterns are the builder's own: an application builder that refuses more is obeyed.
class TStrictSQLBuilder : public TDvSQLBuilder {
public:
  using TDvSQLBuilder::TDvSQLBuilder;
  // Extends the inherited list instead of replacing it, so the standard patterns stay in force and
  // "#" comes on top.
  TUTF8StringArray GetUnsafeIdentifierPatterns() override {
    TUTF8StringArray patterns = TDvSQLBuilder::GetUnsafeIdentifierPatterns();
    patterns.push_back("#");
    return patterns;
  }
  DV_CLASS(TStrictSQLBuilder, TDvSQLBuilder);
};

TEST_F(DvCriteria, PatternsComeFromTheGlobalBuilder) {
  // "#" is not part of a plain identifier, so the column has to be in the map to get as far as the
  // builder's patterns. The standard builder accepts it, which the first rendering shows.
  Map.AddField("tag#1", "Tag");
  TDvCriteria c;
  c.Where("Tag", opEqual, 1);
  EXPECT_EQ(c.ToWhereSQL(&Map), "tag#1 = :p1");
  // The first rendering has already used the global builder. It must be dropped before the new
  // class can take effect; changing the class alone would leave the existing object in use. The
  // fixture's TearDown undoes this.
  TDvSQLBuilder::ClearInstance();
  TDvSQLBuilder::SetInstanceClass(TStrictSQLBuilder::StaticClass());
  ExpectRaise([](TDvCriteria& k) { k.Where("Tag", opEqual, 1); }, "SQL identifier \"tag#1\" contains unsafe characters", true);
}

// ---------------------------------------------------------------------------------------------
// Paging: the loader appends the dialect's clause when the limit or the offset is above 0.

std::string PagingSQL(const TDvCriteria& aCriteria, TSQLDialect aDialect) {
  // Unset (-1), 0 and other negative values are treated alike, and if neither value is above 0 no
  // driver is created at all.
  if (aCriteria.GetLimitValue() <= 0 && aCriteria.GetOffsetValue() <= 0) return "";
  std::unique_ptr<TSQLDriver> driver(TSQLDriver::CreateDriver(aDialect));
  // Both values go to the driver unchanged, so with only one of them set the driver still receives
  // -1, 0 or another negative number for the other and has to leave that part out.
  return driver->GetLimitOffsetSQL(aCriteria.GetLimitValue(), aCriteria.GetOffsetValue());
}

TEST_F(DvCriteria, PagingValuesPerDialect) {
  struct TCase {
    TSQLDialect Dialect;
    const char *Both, *LimitOnly, *OffsetOnly;
  };
  // Firebird's ROWS counts from 1 and includes both ends: skipping 20 and taking 10 gives 20 + 1 =
  // 21 to 20 + 10 = 30. SQLite and MySQL accept OFFSET only after a LIMIT, so an offset alone
  // needs a limit that does not limit: -1 for SQLite, 2^64 - 1 for MySQL. SQL Server accepts FETCH
  // only after OFFSET, hence OFFSET 0 ROWS when just the limit is set.
  const TCase cases[] = {
      {dVanilla, "LIMIT 10 OFFSET 20", "LIMIT 10", "OFFSET 20"},
      {dPostGres, "LIMIT 10 OFFSET 20", "LIMIT 10", "OFFSET 20"},
      {dSQLite, "LIMIT 10 OFFSET 20", "LIMIT 10", "LIMIT -1 OFFSET 20"},
      {dMySQL, "LIMIT 10 OFFSET 20", "LIMIT 10", "LIMIT 18446744073709551615 OFFSET 20"},
      {dFirebird, "ROWS 21 TO 30", "ROWS 1 TO 10", "ROWS 21 TO 2147483647"},
      {dFirebird3, "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY", "FETCH NEXT 10 ROWS ONLY", "OFFSET 20 ROWS"},
      {dOracle, "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY", "FETCH NEXT 10 ROWS ONLY", "OFFSET 20 ROWS"},
      {dSQLServer, "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY", "OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY", "OFFSET 20 ROWS"},
  };
  TDvCriteria both, limitOnly, offsetOnly, none, zero;
  both.Limit(10)->Offset(20);
  limitOnly.Limit(10);
  // The explicit -4 must give the same text as a limit that was never set.
  offsetOnly.Offset(20)->Limit(-4);
  zero.Limit(0)->Offset(0);
  for (const TCase& t : cases) {
    SCOPED_TRACE(TDialectHelper::ToString(t.Dialect));
    EXPECT_EQ(PagingSQL(both, t.Dialect), t.Both);
    EXPECT_EQ(PagingSQL(limitOnly, t.Dialect), t.LimitOnly);
    EXPECT_EQ(PagingSQL(offsetOnly, t.Dialect), t.OffsetOnly);
    EXPECT_EQ(PagingSQL(none, t.Dialect), "");
    EXPECT_EQ(PagingSQL(zero, t.Dialect), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Real queries on every engine: the texts parse and the bound values select the right rows, with
// each engine's paging.

class DvCriteriaOnEngines : public TEngineTest {
protected:
  void SetUp() override {
    // The base class comes first, because Db is used a few lines below.
    TEngineTest::SetUp();
    TDvSQLBuilder::ClearInstance();
    TDvSQLBuilder::SetInstanceClass(nullptr);
    Db->Execute({"CREATE TABLE person (id INTEGER PRIMARY KEY, person_name TEXT, age INTEGER, city TEXT, "
                 "born DATETIME, active BOOLEAN, score BIGINT, nick TEXT)"});
    Conn = Db->NewConnection();
    // Connection and transaction are made known to each other in both directions before the
    // connection opens, so that the queries below only need to name the connection.
    Trans = std::make_unique<TSQLTransaction>();
    Trans->SetDataBase(Conn.get());
    Conn->SetTransaction(Trans.get());
    Conn->Open();
    struct TRow {
      int Id;
      const char* Name;
      int Age;
      const char* City;
      TDateTime Born;
      bool Active;
      int64_t Score;
      const char* Nick;
    };
    // The values sit on the edges that the cases test: ages 20 and 34 are the inclusive bounds of
    // a BETWEEN, 17 is the only age below 18, and 5000000000 does not fit in 32 bits. Rows 1, 3
    // and 5 have no nick. A changed row can alter the expected ids of several cases at once.
    const TRow rows[] = {
        {1, "Anna", 17, "Oslo", EncodeDate(2000, 1, 1), true, 5000000000, nullptr},
        {2, "Johan", 34, "Rome", EncodeDate(1990, 6, 15), false, 1, "J"},
        {3, "Dana", 20, "Oslo", EncodeDate(2004, 3, 10), true, 7, nullptr},
        {4, "Ivan", 45, "Paris", EncodeDate(1979, 12, 31), true, 9, "Iv"},
        {5, "Bob", 30, "Rome", EncodeDate(1994, 7, 1), false, 3, nullptr},
        {6, "Nanami", 52, "Oslo", EncodeDate(1972, 2, 29), true, 10, "Nan"},
    };
    for (const TRow& r : rows) {
      TSQLQuery q;
      q.SetDataBase(Conn.get());
      q.SetSQL("INSERT INTO person VALUES (:id, :n, :age, :city, :born, :active, :score, :nick)");
      q.ParamByName("id")->SetAsInteger(r.Id);
      q.ParamByName("n")->SetAsString(r.Name);
      q.ParamByName("age")->SetAsInteger(r.Age);
      q.ParamByName("city")->SetAsString(r.City);
      q.ParamByName("born")->SetAsDateTime(r.Born);
      q.ParamByName("active")->SetAsBoolean(r.Active);
      q.ParamByName("score")->SetAsLargeInt(r.Score);
      // Clear leaves the parameter null, so the column becomes NULL. An empty string would be a
      // value in most databases, and the IS NULL case would miss these rows.
      if (r.Nick) q.ParamByName("nick")->SetAsString(r.Nick); else q.ParamByName("nick")->Clear();
      q.ExecSQL();
    }
    Trans->Commit();

    People.AddField("id", "ID");
    People.AddField("person_name", "Name");
    People.AddField("age", "Age");
    People.AddField("city", "City");
    People.AddField("born", "Born");
    People.AddField("active", "Active");
    People.AddField("score", "Score");
    People.AddField("nick", "Nick");
  }
  void TearDown() override {
    // A test may end after a commit, with no transaction running, so the state is checked first.
    // The connection is closed while the transaction object it refers to still exists; only then
    // are the two freed.
    if (Trans->Active()) Trans->Rollback();  // the tests only read
    Conn->Close();
    Trans.reset();
    Conn.reset();
    TDvSQLBuilder::ClearInstance();
    TDvSQLBuilder::SetInstanceClass(nullptr);
  }

  void Exec(const std::string& aSQL) {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(aSQL);
    q.ExecSQL();
  }

  // The ids of the rows a SELECT with the criteria returns, as the loader builds it; ordered by
  // id unless the criteria orders.
  std::vector<int> Ids(const TDvCriteria& aCriteria) { return IdsOf(SelectSQL(aCriteria), aCriteria.Params()); }

  // The clauses must follow in SQL's order: condition, ordering, paging. WHERE is written only if
  // there is a condition, as a bare keyword would not parse. There is an ORDER BY in every case:
  // without one the row order is undefined and the comparison with a fixed list of ids could fail
  // at random, and SQL Server allows OFFSET only after an ORDER BY.
  std::string SelectSQL(const TDvCriteria& aCriteria) {
    std::string sql = "SELECT id FROM person";
    if (aCriteria.HasWhereClause()) sql += " WHERE " + aCriteria.ToWhereSQL(&People);
    const std::string order = aCriteria.ToOrderBySQL(&People);
    sql += order.empty() ? " ORDER BY id" : " " + order;
    const std::string paging = PagingSQL(aCriteria, Dialect());
    if (!paging.empty()) sql += " " + paging;
    return sql;
  }

  std::vector<int> IdsOf(const std::string& aSQL, TParams* aParams) {
    TSQLQuery q;
    q.SetDataBase(Conn.get());
    q.SetSQL(aSQL);
    // The complete list is handed over, including values that no marker refers to. Values must
    // therefore be matched by name and not by position: after a replaced condition the text has
    // only :p2, and binding the first value to the first marker would search for 99 instead of
    // "Paris".
    q.Params()->Assign(aParams);
    q.Open();
    std::vector<int> ids;
    for (; !q.Eof(); q.Next()) ids.push_back(q.FieldByName("id")->AsInteger());
    q.Close();
    return ids;
  }

  std::unique_ptr<TSQLConnection> Conn;
  std::unique_ptr<TSQLTransaction> Trans;
  TDvFieldMapList People;
};

DORV_ENGINE_SUITE(DvCriteriaOnEngines);
// Its TEST_F cases: what runs on SQLite alone.
using DvCriteriaOnSQLite = DvCriteriaOnEngines;

TEST_P(DvCriteriaOnEngines, CriteriaSelectTheRightRows) {
  struct TCase {
    const char* Name;
    TBuild Build;
    std::vector<int> Ids;
  };
  // The expected ids follow from the rows above. "ordered and paged": without Paris the ages fall
  // in the order 6, 2, 5, 3, 1; skipping one and taking two leaves 2 and 5. "and with contains":
  // "Anna" would match "an" only where LIKE ignores case, but her age of 17 excludes her anyway,
  // so the result is the same on every engine.
  const TCase cases[] = {
      {"no condition", [](TDvCriteria&) {}, {1, 2, 3, 4, 5, 6}},
      {"and with contains", [](TDvCriteria& c) { c.Where("Age", opGreater, 18)->AddAnd("Name", opContains, "an"); },
       {2, 3, 4, 6}},
      {"or then and", [](TDvCriteria& c) { c.Where("City", opEqual, "Oslo")->AddOr("City", opEqual, "Rome")->AddAnd("Age", opGreaterOrEqual, 30); },
       {2, 5, 6}},
      {"and then or", [](TDvCriteria& c) { c.Where("City", opEqual, "Rome")->AddAnd("Age", opGreaterOrEqual, 34)->AddOr("Age", opLess, 18); },
       {1, 2}},
      {"in", [](TDvCriteria& c) { c.WhereIn("ID", {1, 3, 5}); }, {1, 3, 5}},
      {"not in, texts", [](TDvCriteria& c) { c.WhereNotIn("City", {"Oslo", std::string("Paris")}); }, {2, 5}},
      {"between", [](TDvCriteria& c) { c.WhereBetween("Age", {20, 34}); }, {2, 3, 5}},
      {"between date-times", [](TDvCriteria& c) { c.WhereBetween("Born", EncodeDate(1980, 1, 1), EncodeDate(1995, 1, 1)); },
       {2, 5}},
      {"in date-times", [](TDvCriteria& c) { c.WhereIn("Born", {EncodeDate(2000, 1, 1), EncodeDate(1979, 12, 31)}); },
       {1, 4}},
      {"date-time comparison", [](TDvCriteria& c) { c.Where("Born", opLess, EncodeDate(1980, 1, 1)); }, {4, 6}},
      {"Boolean true", [](TDvCriteria& c) { c.Where("Active", opEqual, true); }, {1, 3, 4, 6}},
      {"Boolean false", [](TDvCriteria& c) { c.Where("Active", opEqual, false); }, {2, 5}},
      {"is null", [](TDvCriteria& c) { c.WhereIsNull("Nick"); }, {1, 3, 5}},
      {"is not null and", [](TDvCriteria& c) { c.WhereIsNotNull("Nick")->AddAnd("Age", opLess, 50); }, {2, 4}},
      {"64-bit value", [](TDvCriteria& c) { c.Where("Score", opGreater, int64_t{4000000000}); }, {1}},
      {"float", [](TDvCriteria& c) { c.Where("Age", opGreater, 44.5); }, {4, 6}},
      {"like, not like", [](TDvCriteria& c) { c.Where("Name", opLike, "%a")->AddAnd("Name", opNotLike, "D%"); }, {1}},
      {"not", [](TDvCriteria& c) { c.WhereIn("City", {"Oslo"})->Not_(); }, {2, 4, 5}},
      {"sub-criteria", [](TDvCriteria& c) {
         // Rome holds only the inactive rows 2 and 5, so the first half of the inner OR selects
         // nobody among the active ones. Row 1, active and 17, comes in through the second half.
         c.Where("Active", opEqual, true)->AddAnd(Sub([](TDvCriteria& s) { s.Where("City", opEqual, "Rome")->AddOr("Age", opLess, 18); }));
       },
       {1}},
      {"replaced condition leaves an unused value", [](TDvCriteria& c) { c.Where("Age", opEqual, 99)->Where("City", opEqual, "Paris"); },
       {4}},
      {"ordered and paged", [](TDvCriteria& c) { c.Where("City", opNotEqual, "Paris")->OrderBy("Age", true)->Limit(2)->Offset(1); },
       {2, 5}},
      {"offset only", [](TDvCriteria& c) { c.OrderBy("age desc")->OrderBy("Name")->Offset(3); }, {5, 3, 1}},
      {"limit only", [](TDvCriteria& c) { c.OrderBy("City DESC")->OrderBy("ID")->Limit(3); }, {2, 5, 4}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    TDvCriteria c;
    t.Build(c);
    // The comparison includes the order of the ids, which is what makes the ordering and paging
    // cases meaningful. The complete statement is added to a failure, since its text differs
    // between dialects.
    EXPECT_EQ(Ids(c), t.Ids) << SelectSQL(c);
  }
}

// "%", "_" and "!" in a contains-value match only themselves in the database.
TEST_F(DvCriteriaOnSQLite, ContainsFindsWildcardCharactersLiterally) {
  Exec("CREATE TABLE tag (id INTEGER PRIMARY KEY, label TEXT)");
  // The rows come in pairs in which only one holds the special character: '50% off' and '500
  // units', 'a_b' and 'axb', 'wow!' and 'wow', 'x!%y' and 'x!zy'. If a character were taken as a
  // wildcard or lost in escaping, the partner would turn up in the result too.
  Exec("INSERT INTO tag VALUES (1, '50% off'), (2, '500 units'), (3, 'a_b'), (4, 'axb'), (5, 'wow!'), (6, 'wow'), "
       "(7, 'x!%y'), (8, 'x!zy')");
  Trans->Commit();
  // A map of its own for this table, as the fixture's map describes the columns of person.
  TDvFieldMapList tags;
  tags.AddField("id", "ID");
  tags.AddField("label", "Label");
  struct TCase {
    const char* Value;
    std::vector<int> Ids;
  };
  // For "50%" the pattern is "%50!%%", which needs a real percent sign after 50 and so finds row 1
  // alone; unescaped, "%50%%" would also find row 2. For "!%" the pattern "%!!!%%" needs both
  // characters in a row, which only 'x!%y' has. Plain "50" matches both rows.
  const TCase cases[] = {{"50%", {1}}, {"50", {1, 2}}, {"a_b", {3}}, {"wow!", {5}}, {"!%", {7}}, {"%", {1, 7}},
                         {"_", {3}}};
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Value);
    TDvCriteria c;
    c.Where("Label", opContains, t.Value);
    EXPECT_EQ(IdsOf("SELECT id FROM tag WHERE " + c.ToWhereSQL(&tags) + " ORDER BY id", c.Params()), t.Ids);
  }
}

TEST_P(DvCriteriaOnEngines, GroupingChangesTheRowsOfOrUnderAnd) {
  TDvCriteria c;
  // Oslo has rows 1, 3 and 6, Rome has 2 and 5. With the parentheses the age limit applies to all
  // five, and 1 (17) and 3 (20) drop out. Without them it applies to Rome alone, whose rows are 34
  // and 30 and both stay, so all five come back. The second query reuses the same parameter list,
  // so only the grouping differs.
  c.Where("City", opEqual, "Oslo")->AddOr("City", opEqual, "Rome")->AddAnd("Age", opGreaterOrEqual, 30);
  EXPECT_EQ(c.ToWhereSQL(&People), "(city = :p1 OR city = :p2) AND age >= :p3");
  EXPECT_EQ(Ids(c), (std::vector<int>{2, 5, 6}));
  // The same text without the parentheses means "Oslo, or Rome aged 30 and over": other rows.
  EXPECT_EQ(IdsOf("SELECT id FROM person WHERE city = :p1 OR city = :p2 AND age >= :p3 ORDER BY id", c.Params()),
            (std::vector<int>{1, 2, 3, 5, 6}));
}

}  // namespace
