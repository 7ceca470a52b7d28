/*
 * Converts Variants to JSON text with VariantToJSON and back with JSONToVariant, then checks the
 * text, the resulting type codes, the array bounds and the exact error messages. Most tests walk a
 * table of cases under SCOPED_TRACE, so a failure names its row. The helpers at the top build one-
 * and two-dimensional source arrays and turn a thrown EDorvJson into its text, which lets errors
 * be compared as plain strings. The two directions are mostly checked against the same literal
 * text instead of against each other. One test calls the lower-level steps directly: measuring the
 * depth, checking the shape, then writing or filling dimension by dimension.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Dorv.Variants.h"

namespace {

// Runs aFn and returns the text of the EDorvJson it throws. Another exception type is not caught
// here and so fails the calling test. A call that throws nothing yields a marker text that matches
// none of the expected messages.
std::string Message(const std::function<void()>& aFn) {
  try {
    aFn();
  } catch (const EDorvJson& e) {
    return e.Message();
  }
  return "(no EDorvJson)";
}

// Builds a one-dimensional array from a list, starting at aLow. Five items with aLow 5 get the
// bounds 5..9. An empty list gives the bounds 0..-1, which is how an array without elements is
// written.
Variant Array1(std::initializer_list<Variant> aItems, int64_t aLow = 0) {
  Variant r = Variant::CreateArray({{aLow, aLow + static_cast<int64_t>(aItems.size()) - 1}});
  int64_t i = aLow;
  // The index is the array's own index, not a position from 0, so it must start at aLow and
  // advance once per item.
  for (const Variant& v : aItems) r.PutElement({i++}, v);
  return r;
}

// A rows x cols array of the integers 1, 2, ... in row-major order.
Variant Grid(int64_t aRows, int64_t aCols) {
  // Bounds are inclusive, hence the - 1: Grid(2, 3) has the bounds 0..1 and 0..2 and holds 1 to 6.
  Variant r = Variant::CreateArray({{0, aRows - 1}, {0, aCols - 1}});
  int32_t k = 1;
  for (int64_t i = 0; i < aRows; ++i)
    for (int64_t j = 0; j < aCols; ++j) r.PutElement({i, j}, Variant(k++));
  return r;
}

// Searches nested arrays as well as the top level. Null does not count as Empty: an Empty element
// is one that was never given a value, so a hit in a parsed array means that the reader left a
// slot unfilled.
bool HasEmpty(const Variant& v) {
  if (v.IsEmpty()) return true;
  if (!v.IsArray()) return false;
  for (const Variant& e : v.ArrayData()->Items)
    if (HasEmpty(e)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------

struct TScalarCase {
  const char* Name;
  Variant Value;
  std::string JSON;
  uint16_t BackType;  // type code after JSONToVariant
};

// JSON text carries no source type, so the type that comes back is chosen from the text alone. A
// smallint -7 returns as varInteger, a longword 4294967295 as varInt64 because it exceeds
// 2147483647, and a currency or single as varDouble.
TEST(DvVariants, ScalarsToJSONAndBack) {
  // Floating-point values are written with 17 significant digits and an exponent. This also keeps
  // 2.0 a double on the way back, where a plain "2" would read as an integer. The rounding happens
  // in the source type first: a currency holds 1.23456 as 1.2346, whose nearest double prints as
  // 1.2345999999999999E+000.
  const TScalarCase cases[] = {
      {"empty", Variant(), "null", varNull},
      {"null", Variant::Null(), "null", varNull},
      {"int32", Variant(int32_t(42)), "42", varInteger},
      {"int32 min", Variant(std::numeric_limits<int32_t>::min()), "-2147483648", varInteger},
      {"smallint", Variant::OfType(varSmallint, Variant(int32_t(-7))), "-7", varInteger},
      {"shortint", Variant::OfType(varShortInt, Variant(int32_t(-128))), "-128", varInteger},
      {"byte", Variant::OfType(varByte, Variant(int32_t(255))), "255", varInteger},
      {"word", Variant::OfType(varWord, Variant(int32_t(65535))), "65535", varInteger},
      {"longword", Variant::OfType(varLongWord, Variant(int64_t(4294967295LL))), "4294967295", varInt64},
      {"int64 beyond 32 bits", Variant(int64_t(2147483648LL)), "2147483648", varInt64},
      {"int64 min", Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808", varInt64},
      {"int64 2^53+1", Variant(int64_t(9007199254740993LL)), "9007199254740993", varInt64},
      {"double", Variant(1.5), "1.5000000000000000E+000", varDouble},
      {"double negative small", Variant(-2.25e-10), "-2.2500000000000000E-010", varDouble},
      {"double integral", Variant(2.0), "2.0000000000000000E+000", varDouble},
      {"double zero", Variant(0.0), "0.0000000000000000E+000", varDouble},
      {"double large", Variant(1e300), "1.0000000000000001E+300", varDouble},
      {"single", Variant::OfType(varSingle, Variant(0.5)), "5.0000000000000000E-001", varDouble},
      {"single holds a single's precision", Variant::OfType(varSingle, Variant(0.1)), "1.0000000149011612E-001",
       varDouble},
      {"currency", Variant::OfType(varCurrency, Variant(12.5)), "1.2500000000000000E+001", varDouble},
      {"currency holds four decimals", Variant::OfType(varCurrency, Variant(1.23456)), "1.2345999999999999E+000",
       varDouble},
      {"typed array starts at zero", Variant::CreateArray({{0, 2}}, varInteger), "[0, 0, 0]",
       static_cast<uint16_t>(varArray | varVariant)},
      {"true", Variant(true), "true", varBoolean},
      {"false", Variant(false), "false", varBoolean},
      {"string", Variant("a\"b\\c/d"), R"("a\"b\\c/d")", varOleStr},
      {"olestr", Variant::OfType(varOleStr, Variant("x")), "\"x\"", varOleStr},
      {"control characters", Variant("l1\nl2\t\r\b\f\x01\x1f"), R"("l1\nl2\t\r\b\f\u0001\u001F")", varOleStr},
      {"UTF-8", Variant("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", varOleStr},
      {"empty string", Variant(""), "\"\"", varOleStr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(VariantToJSON(c.Value), c.JSON);
    // Reads the expected text, not the text just written, so an error in one direction cannot hide
    // one in the other.
    const Variant back = JSONToVariant(c.JSON);
    EXPECT_EQ(back.VType(), c.BackType);
    // Empty is written as null and returns as Null, and VarSameValue holds those two to be
    // different, so that row is checked by type code alone.
    if (!c.Value.IsEmpty()) {
      EXPECT_TRUE(VarSameValue(back, c.Value)) << VariantToJSON(back);
    }
  }
  // A value that its type cannot hold is refused, not wrapped.
  EXPECT_THROW(Variant::OfType(varSmallint, Variant(int32_t(100000))), EVariantTypeCastError);
  EXPECT_THROW(Variant::OfType(varByte, Variant(int32_t(-1))), EVariantTypeCastError);
}

// An integer gets the narrower of varInteger and varInt64 that holds it: 2147483647 stays
// varInteger, while -2147483649 needs varInt64. An exponent or a fraction makes a double even when
// the value is whole, as in 1e2. Empty text reads as Null, whereas text of blanks alone is an
// error (see BadJSON).
TEST(DvVariants, JSONNumbersKeepTheirWidth) {
  struct TCase {
    std::string JSON;
    uint16_t Type;
    std::string Text;  // AsString of an integer result
  };
  const TCase cases[] = {
      {"", varNull, ""},
      {"null", varNull, ""},
      {" null ", varNull, ""},
      {"0", varInteger, "0"},
      {"2147483647", varInteger, "2147483647"},
      {"-2147483649", varInt64, "-2147483649"},
      {"9223372036854775807", varInt64, "9223372036854775807"},
      // Beyond 64 bits: a double, never a truncated integer.
      {"9223372036854775808", varDouble, ""},
      {"-9223372036854775809", varDouble, ""},
      {"18446744073709551616", varDouble, ""},
      {"1e2", varDouble, ""},
      {"-0.5", varDouble, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.JSON);
    const Variant v = JSONToVariant(c.JSON);
    EXPECT_EQ(v.VType(), c.Type);
    if (c.Type == varDouble) {
      // Compared exactly: the reader must arrive at the same double as std::stod, not at a near
      // one.
      EXPECT_EQ(v.AsDouble(), std::stod(c.JSON));
    } else {
      // The null rows pass through here too and rely on AsString giving an empty text for Null.
      EXPECT_EQ(v.AsString(), c.Text);
    }
  }
}

// The message ends with the numeric type code of the value that was refused, so 7 stands for a
// date both on its own and inside an array.
TEST(DvVariants, UnsupportedTypesNameTheirCode) {
  struct TCase {
    const char* Name;
    Variant Value;
    std::string Message;
  };
  const TCase cases[] = {
      {"date", Variant(TDateTime(45000.25)), "Dorv.Variants.VariantToJSON: Unsupported variant type: 7"},
      {"qword", Variant(uint64_t(5)), "Dorv.Variants.VariantToJSON: Unsupported variant type: 21"},
      {"ustring", Variant::OfType(varUString, Variant("u")), "Dorv.Variants.VariantToJSON: Unsupported variant type: 258"},
      {"date in an array", Array1({Variant(int32_t(1)), Variant(TDateTime(1.0))}),
       "Dorv.Variants.VariantToJSON: Unsupported variant type: 7"},
      {"a number put into a date array", [] {
         // The element type belongs to the array: the plain number 1.5 becomes a date when stored
         // here, and the writer then refuses it with code 7.
         Variant a = Variant::CreateArray({{0, 0}}, varDate);
         a.PutElement({0}, Variant(1.5));
         return a;
       }(),
       "Dorv.Variants.VariantToJSON: Unsupported variant type: 7"},
      {"NaN", Variant(std::nan("")), "Dorv.Variants.VariantToJSON: Unsupported floating-point value: Nan"},
      {"+Inf", Variant(std::numeric_limits<double>::infinity()),
       "Dorv.Variants.VariantToJSON: Unsupported floating-point value: +Inf"},
      {"-Inf single", Variant::OfType(varSingle, Variant(-std::numeric_limits<double>::infinity())),
       "Dorv.Variants.VariantToJSON: Unsupported floating-point value: -Inf"},
      {"NaN in a grid", [] {
         Variant g = Grid(2, 2);
         // The bad value sits in the last cell, so three good numbers come before it and the error
         // has to surface from the inner dimension.
         g.PutElement({1, 1}, Variant(std::nan("")));
         return g;
       }(),
       "Dorv.Variants.VariantToJSON: Unsupported floating-point value: Nan"},
      {"bad UTF-8", Variant("\xC0\xAF"),
       "Dorv.Variants.VariantToJSON: Cannot write a JSON string that is not valid UTF-8 (byte 192 at offset 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Message([&] { VariantToJSON(c.Value); }), c.Message);
  }
}

// ---------------------------------------------------------------------------------------------
// Arrays

TEST(DvVariants, OneDimensionalArrays) {
  // The low bound is 5 on purpose. JSON has no place for bounds, so the elements 5..9 must come
  // back as 0..4.
  const Variant mixed = Array1({Variant(int32_t(1)), Variant("a"), Variant(true), Variant::Null(), Variant(0.5)}, 5);
  const std::string text = VariantToJSON(mixed);
  EXPECT_EQ(text, R"([1, "a", true, null, 5.0000000000000000E-001])");
  const Variant back = JSONToVariant(text);
  ASSERT_EQ(back.DimCount(), 1);
  EXPECT_EQ(back.LowBound(1), 0);  // bounds always start at 0
  EXPECT_EQ(back.HighBound(1), 4);
  EXPECT_EQ(back.GetElement({0}).VType(), varInteger);
  EXPECT_EQ(back.GetElement({1}).VType(), varOleStr);
  EXPECT_TRUE(back.GetElement({3}).IsNull());
  EXPECT_EQ(back.GetElement({4}).AsDouble(), 0.5);

  // A high bound one below the low bound means zero elements, and "[]" reads back to the same
  // pair.
  const Variant empty = Variant::CreateArray({{0, -1}});
  EXPECT_EQ(VariantToJSON(empty), "[]");
  const Variant e = JSONToVariant("[]");
  ASSERT_EQ(e.DimCount(), 1);
  EXPECT_EQ(e.LowBound(1), 0);
  EXPECT_EQ(e.HighBound(1), -1);
  // The type code of an array is the array flag combined with its element type, here varVariant,
  // so that elements can differ in type.
  EXPECT_EQ(e.VType(), varArray | varVariant);
}

struct TArrayCase {
  const char* Name;
  Variant Value;
  std::string JSON;
  // One low/high pair for each dimension after reading. The low bounds are 0 whatever the source
  // used.
  std::vector<std::pair<int64_t, int64_t>> BackBounds;
};

TEST(DvVariants, MultiDimensionalArraysRoundTrip) {
  // Bounds starting at 1 show that the writer walks from each dimension's own low bound. The loops
  // fill 1 to 8 with the last index running fastest, the order in which the JSON lists them.
  Variant cube = Variant::CreateArray({{1, 2}, {1, 2}, {1, 2}});
  int32_t k = 1;
  for (int64_t i = 1; i <= 2; ++i)
    for (int64_t j = 1; j <= 2; ++j)
      for (int64_t l = 1; l <= 2; ++l) cube.PutElement({i, j, l}, Variant(k++));
  const TArrayCase cases[] = {
      {"2x3", Grid(2, 3), "[[1, 2, 3], [4, 5, 6]]", {{0, 1}, {0, 2}}},
      {"3x1", Grid(3, 1), "[[1], [2], [3]]", {{0, 2}, {0, 0}}},
      {"1x2", Grid(1, 2), "[[1, 2]]", {{0, 0}, {0, 1}}},
      {"2x2x2 from bounds 1", cube, "[[[1, 2], [3, 4]], [[5, 6], [7, 8]]]", {{0, 1}, {0, 1}, {0, 1}}},
      {"2x0", Variant::CreateArray({{0, 1}, {0, -1}}), "[[], []]", {{0, 1}, {0, -1}}},
      {"1x2x0", Variant::CreateArray({{0, 0}, {0, 1}, {3, 2}}), "[[[], []]]", {{0, 0}, {0, 1}, {0, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(VariantToJSON(c.Value), c.JSON);
    const Variant back = JSONToVariant(c.JSON);
    // Must stop the test on a mismatch, because the loop below indexes BackBounds by the
    // dimensions found.
    ASSERT_EQ(back.DimCount(), static_cast<int>(c.BackBounds.size()));
    for (int d = 1; d <= back.DimCount(); ++d) {
      // Dimensions are numbered from 1 and the vector from 0, hence d - 1.
      EXPECT_EQ(back.LowBound(d), c.BackBounds[static_cast<size_t>(d - 1)].first);
      EXPECT_EQ(back.HighBound(d), c.BackBounds[static_cast<size_t>(d - 1)].second);
    }
    // Items is the flat storage of all dimensions, so sources with different low bounds can be
    // compared position by position. A 2x3 array has 6 items and a 2x0 array has none, which is
    // why the bounds need their own check above.
    EXPECT_EQ(back.ArrayData()->Items.size(), c.Value.ArrayData()->Items.size());
    for (size_t i = 0; i < back.ArrayData()->Items.size(); ++i)
      EXPECT_TRUE(VarSameValue(back.ArrayData()->Items[i], c.Value.ArrayData()->Items[i]));
    EXPECT_EQ(VariantToJSON(back), c.JSON);
  }
  // A zero-length first dimension has no rows to show the others.
  EXPECT_EQ(VariantToJSON(Variant::CreateArray({{0, -1}, {0, 2}})), "[]");
}

// When sub-arrays differ in length or depth, the result is one-dimensional and each element is
// converted on its own by the same rule. In "[[[1], [2]], [[3, 4], [5, 6]]]" the lengths differ
// only at the third level, so the outer array has two elements, one 2x1 and one 2x2.
TEST(DvVariants, IrregularArraysBecomeNestedVariants) {
  struct TCase {
    const char* Name;
    std::string JSON;
    int64_t Count;                 // elements of the one-dimensional result
    std::vector<int> ElementDims;  // DimCount of each element (0: a scalar)
  };
  const TCase cases[] = {
      {"ragged", "[[1, 2], [3]]", 2, {1, 1}},
      {"longer last", "[[1], [2, 3]]", 2, {1, 1}},
      // The deeper arrays differ between branches: each branch is an array of its own shape.
      {"ragged at depth", "[[[1], [2]], [[3, 4], [5, 6]]]", 2, {2, 2}},
      {"ragged at depth, first longer", "[[[1, 2], [3, 4]], [[5], [6]]]", 2, {2, 2}},
      {"mixed depth", "[[1, 2], [[3], 4]]", 2, {1, 1}},
      {"array then scalar", "[[1, 2], 3]", 2, {1, 0}},
      {"scalar then array", "[1, [2, 3]]", 2, {0, 1}},
      {"empty then full", "[[], [1]]", 2, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Variant v = JSONToVariant(c.JSON);
    ASSERT_EQ(v.DimCount(), 1);
    // The low bound is 0, so the high bound plus one is the count. It must hold before the loop
    // indexes ElementDims.
    ASSERT_EQ(v.HighBound(1) + 1, c.Count);
    for (int64_t i = 0; i < c.Count; ++i) EXPECT_EQ(v.GetElement({i}).DimCount(), c.ElementDims[static_cast<size_t>(i)]);
    // The text comparison alone could miss an unfilled slot, since Empty and Null are both written
    // as null.
    EXPECT_FALSE(HasEmpty(v));
    // Written back, the text is the same.
    std::string compact = c.JSON;
    EXPECT_EQ(VariantToJSON(v), compact);
  }
  // The deeper branches keep their own values.
  const Variant v = JSONToVariant("[[[1], [2]], [[3, 4], [5, 6]]]");
  // This element is the 2x2 array [[3, 4], [5, 6]], so its index {1, 0} is the 5.
  const Variant& second = v.GetElement({1});
  EXPECT_EQ(second.HighBound(1), 1);
  EXPECT_EQ(second.HighBound(2), 1);
  EXPECT_EQ(second.GetElement({1, 0}).AsInteger(), 5);
}

TEST(DvVariants, ArraysInsideArrays) {
  // An element that holds an array is written as a nested array.
  const Variant v = Array1({Grid(1, 2), Variant(int32_t(3)), Array1({})});
  // The 1x2 grid brings two levels of brackets of its own inside the outer pair, and the element
  // built from an empty list brings "[]".
  EXPECT_EQ(VariantToJSON(v), "[[[1, 2]], 3, []]");
}

// Calls the parts of the conversion one at a time. GetArrayDepth has to come first, as
// IsRectangularArray needs the depth and one length slot for each level.
TEST(DvVariants, Steps) {
  auto parse = [](const std::string& s) { return ParseJSON(s); };
  struct TDepthCase {
    std::string JSON;
    int Depth;
    bool Rectangular;
    std::vector<int64_t> Lengths;
  };
  // Depth is that of the deepest branch, so "[[1], 2]" has depth 2. Lengths keeps the first length
  // met at each level even when the check fails: "[[1, 2], [3]]" reports {2, 2} although its
  // second row has one element.
  const TDepthCase cases[] = {
      {"[1, 2]", 1, true, {2}},
      {"[[1], 2]", 2, false, {2, 1}},
      {"[[1, 2], [3, 4], [5, 6]]", 2, true, {3, 2}},
      {"[[1, 2], [3]]", 2, false, {2, 2}},
      {"[[[]], [[]]]", 3, true, {2, 1, 0}},
      {"[[[1]], [[2, 3]]]", 3, false, {2, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.JSON);
    auto j = parse(c.JSON);
    // The cast is unchecked, so each text in the table must be an array.
    const auto* a = static_cast<const TJSONArray*>(j.get());
    EXPECT_EQ(GetArrayDepth(a), c.Depth);
    // -1 marks a level not measured yet. 0 could not serve, as it is a real length: "[[[]], [[]]]"
    // ends in 0. The level passed below starts at 0, while the writing and filling steps start at
    // dimension 1.
    std::vector<int64_t> lengths(static_cast<size_t>(c.Depth), -1);
    EXPECT_EQ(IsRectangularArray(a, c.Depth, lengths, 0), c.Rectangular);
    EXPECT_EQ(lengths, c.Lengths);
  }

  // Writing starts from an empty index vector, whereas FillMultiDimArray below is given one
  // already sized to the number of dimensions.
  std::vector<int64_t> idx;
  EXPECT_EQ(VariantArrayToJSON(Grid(2, 2), 1, 2, idx), "[[1, 2], [3, 4]]");

  Variant target = Variant::CreateArray({{0, 1}, {0, 1}});
  auto j = parse("[1, 2]");
  std::vector<int64_t> fillIdx(2);
  // The target has two dimensions but "[1, 2]" has only one, so the first element is a scalar
  // where a row is needed, and the error names dimension 2.
  EXPECT_EQ(Message([&] { FillMultiDimArray(target, static_cast<const TJSONArray*>(j.get()), 1, 2, fillIdx); }),
            "Dorv.Variants.FillMultiDimArray: Expected JSON array at dimension 2 but got scalar");
  auto k = parse("[[5, 6], [7, 8]]");
  // The target and index vector are used again after the failed call, so what that call left in
  // them must not affect this fill.
  FillMultiDimArray(target, static_cast<const TJSONArray*>(k.get()), 1, 2, fillIdx);
  EXPECT_EQ(target.GetElement({1, 0}).AsInteger(), 7);
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST(DvVariants, BadJSON) {
  struct TCase {
    const char* Name;
    std::string JSON;
    std::string Message;
  };
  // Whole messages are compared, including the parser's own wording and column, so a change in the
  // parser's texts shows up here. An object is refused at whatever depth it appears. The 100000
  // brackets must be stopped by the nesting limit before recursion can exhaust the stack.
  const TCase cases[] = {
      {"object", "{}", "Dorv.Variants.JSONToVariant: Unsupported JSON type for variant conversion"},
      {"object in an array", "[1, {\"a\": 1}]", "Dorv.Variants.JSONToVariant: Unsupported JSON type for variant conversion"},
      {"object in a grid", "[[1, {}], [2, 3]]", "Dorv.Variants.JSONToVariant: Unsupported JSON type for variant conversion"},
      {"blank", "  ", "Dorv.Variants.JSONToVariant: Failed to parse JSON: GetJSON returned nil"},
      {"garbage", "nul",
       "Dorv.Variants.JSONToVariant: Failed to parse JSON: parse error at line 1, column 4: syntax error while "
       "parsing value - invalid literal; last read: 'nul'"},
      {"unclosed", "[1, 2",
       "Dorv.Variants.JSONToVariant: Failed to parse JSON: parse error at line 1, column 6: syntax error while "
       "parsing array - unexpected end of input; expected ']'"},
      {"out of range", "1e400", "Dorv.Variants.JSONToVariant: Failed to parse JSON: number overflow parsing '1e400'"},
      {"deep", std::string(100000, '[') + std::string(100000, ']'),
       "Dorv.Variants.JSONToVariant: Failed to parse JSON: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Message([&] { JSONToVariant(c.JSON); }), c.Message);
  }
  // A null pointer is reported like an unsupported JSON type instead of being dereferenced.
  EXPECT_EQ(Message([] { JSONDataToVariant(nullptr); }),
            "Dorv.Variants.JSONToVariant: Unsupported JSON type for variant conversion");
}

TEST(DvVariants, NestingLimits) {
  // 512 levels of nested arrays read and write; the depth is kept.
  const std::string deepest = std::string(512, '[') + std::string(512, ']');
  const Variant v = JSONToVariant(deepest);
  // The 511 outer levels have one element each and the innermost has none. That shape is
  // rectangular, so it becomes one array of 512 dimensions.
  EXPECT_EQ(v.DimCount(), 512);
  EXPECT_EQ(VariantToJSON(v), deepest);

  // Variants nested deeper than JSON may go are refused, not written.
  Variant nested = Array1({Variant(int32_t(1))});
  // Each turn wraps the previous value in a new one-element array, giving 521 levels in all. Every
  // array here has a single dimension, so the writer must count levels across nested variants and
  // not just the dimensions of one array.
  for (int i = 0; i < 520; ++i) {
    Variant outer = Variant::CreateArray({{0, 0}});
    outer.PutElement({0}, nested);
    nested = std::move(outer);
  }
  EXPECT_EQ(Message([&] { VariantToJSON(nested); }), "Dorv.Variants.VariantToJSON: Arrays nested deeper than 512 levels");
}

}  // namespace
