/*
 * Holds a dynamically typed value: a type code, one union slot for numbers and Booleans, a
 * separate text, and an owned block for arrays. The type code decides which of these is
 * meaningful, so each reader tests the code before it touches the data. Typed values are built by
 * OfType, which draws on the As... conversions and refuses what the target cannot hold;
 * CreateArray and PutElement use it to keep the elements of a typed array uniform. Failed
 * conversions end in an exception instead of a default value. Element access goes through
 * FlatIndex, which turns one index per dimension into a position in a single flat vector.
 */
#include "Variants.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The type codes OfType makes, other than Empty and Null.
bool IsScalarTypeCode(uint16_t aType) {
  switch (aType) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
    case varInt64: case varQWord: case varSingle: case varDouble: case varDate: case varCurrency:
    case varBoolean: case varOleStr: case varString: case varUString:
      return true;
    default:
      return false;
  }
}

bool IsStrTypeCode(uint16_t aType) { return aType == varOleStr || aType == varString || aType == varUString; }

}  // namespace

// The array block has a single owner, so a copy duplicates all of its elements, nested arrays
// included. Changing the copy leaves the source as it was.
Variant::Variant(const Variant& o) : FType(o.FType), FData(o.FData), FStr(o.FStr) {
  if (o.FArray) FArray = std::make_unique<TVarArrayData>(*o.FArray);
}

Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    // The full copy is made before the target changes, so a failed allocation leaves the target
    // intact. It also makes it possible to assign a variant one of its own array elements, which
    // would otherwise be destroyed along with the old array.
    Variant t(o);
    *this = std::move(t);
  }
  return *this;
}

Variant Variant::Null() {
  Variant v;
  v.FType = varNull;
  return v;
}

// Converts through the As... method that suits the target, so the text "12" becomes the number 12
// for varInteger. Array codes and varVariant reach the default branch and raise. The type code is
// set last, once the data has been converted.
Variant Variant::OfType(uint16_t aType, const Variant& aValue) {
  Variant v;
  switch (aType) {
    case varEmpty:
      return v;
    case varNull:
      return Null();
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: {
      const int64_t i = aValue.AsInt64();
      // A value is held as its type can hold it: one that does not fit is refused.
      int64_t lo = INT64_MIN, hi = INT64_MAX;
      // Narrows the 64-bit range to that of the target. For varByte the range is 0 to 255, so 300
      // is refused instead of wrapping to 44; varInt64 keeps the full range.
      switch (aType) {
        case varShortInt: lo = INT8_MIN; hi = INT8_MAX; break;
        case varSmallint: lo = INT16_MIN; hi = INT16_MAX; break;
        case varInteger: lo = INT32_MIN; hi = INT32_MAX; break;
        case varByte: lo = 0; hi = UINT8_MAX; break;
        case varWord: lo = 0; hi = UINT16_MAX; break;
        case varLongWord: lo = 0; hi = UINT32_MAX; break;
        default: break;
      }
      if (i < lo || i > hi)
        throw EVariantTypeCastError(Format("Value %d does not fit variant type %s", {i, TypeName(aType)}));
      v.FData.I = i;
      break;
    }
    case varQWord:
      // A QWord is copied directly because AsInt64 raises for values above the signed maximum,
      // which are valid here.
      v.FData.U = aValue.VType() == varQWord ? aValue.FData.U : static_cast<uint64_t>(aValue.AsInt64());
      break;
    case varSingle: {
      const double d = aValue.AsDouble();
      // As with the integers: a finite value that a single cannot hold is refused.
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        throw EVariantTypeCastError(Format("Value %s does not fit variant type %s", {FloatToStr(d), TypeName(aType)}));
      // The trip through float drops the digits a single cannot keep, so 0.1 is stored as about
      // 0.100000001. Infinities and NaN pass the check above and stay what they are.
      v.FData.D = static_cast<double>(static_cast<float>(d));
      break;
    }
    // The value is still held in a double, rounded half away from zero: 1.23456 becomes 12345.6,
    // then 12346, then 1.2346.
    case varCurrency:
      // Four decimal places, as currency holds them.
      v.FData.D = std::round(aValue.AsDouble() * 10000.0) / 10000.0;
      break;
    case varDouble: case varDate:
      v.FData.D = aValue.AsDouble();
      break;
    case varBoolean:
      v.FData.B = aValue.AsBoolean();
      break;
    case varOleStr: case varString: case varUString:
      v.FStr = aValue.AsString();
      break;
    default:
      throw EVariantTypeCastError(Format("Invalid variant type %d", {static_cast<int>(aType)}));
  }
  v.FType = aType;
  return v;
}

// Boolean and QWord count as ordinal but use other union members than the signed integers. Code
// that reads FData.I after this test has to deal with those two first.
bool Variant::IsOrdinal() const {
  switch (FType) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varQWord: case varBoolean:
      return true;
    default:
      return false;
  }
}

bool Variant::IsFloat() const {
  return FType == varSingle || FType == varDouble || FType == varCurrency || FType == varDate;
}

bool Variant::IsNumeric() const { return (IsOrdinal() && FType != varBoolean) || IsFloat(); }

bool Variant::IsStr() const { return IsStrTypeCode(FType); }

std::string Variant::TypeName(uint16_t aType) {
  // The mask removes the array bit, so the recursion ends after one step: 0x200C gives code 12 and
  // the name "Array of Variant".
  if (aType & varArray) return "Array of " + TypeName(aType & varTypeMask);
  switch (aType) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varQWord: return "QWord";
    case varString: return "String";
    case varUString: return "UnicodeString";
    default: return "Unknown";
  }
}

// Does not return, which is why the conversion methods can end with this call and need no value
// after it.
void Variant::CastError(uint16_t aTo) const {
  throw EVariantTypeCastError("Could not convert variant of type (" + TypeName(FType) +
                              ") into type (" + TypeName(aTo) + ")");
}

// Rounds fractions instead of cutting them off, and raises for Empty, Null, arrays, unreadable
// text and values outside the signed 64-bit range.
int64_t Variant::AsInt64() const {
  if (IsOrdinal()) {
    // True converts to -1, with all bits set, not to 1. AsDouble follows the same rule.
    if (FType == varBoolean) return FData.B ? -1 : 0;
    if (FType == varQWord) {
      if (FData.U > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) CastError(varInt64);
      return static_cast<int64_t>(FData.U);
    }
    return FData.I;
  }
  if (IsFloat()) {
    // In the default rounding mode ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    double r = std::nearbyint(FData.D);
    // The negated form also rejects NaN, for which both comparisons are false. The upper limit is
    // exclusive because 2^63 itself does not fit, and the largest int64_t has no exact double.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) CastError(varInt64);
    return static_cast<int64_t>(r);
  }
  if (IsStr()) {
    int64_t v;
    // Integer parsing comes first so that long numbers keep all their digits; a double is exact
    // only up to 2^53. Text such as "2.5" takes the second way and is rounded to 2.
    if (TryStrToInt64(FStr, v)) return v;
    double d;
    if (TryStrToFloat(FStr, d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<int64_t>(std::nearbyint(d));
  }
  CastError(varInt64);
}

int32_t Variant::AsInteger() const {
  int64_t v = AsInt64();
  // A value that fits 64 bits but not 32 raises with Integer as the target. A failure inside
  // AsInt64 has already been raised with Int64 as the target.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    CastError(varInteger);
  return static_cast<int32_t>(v);
}

double Variant::AsDouble() const {
  if (IsFloat()) return FData.D;
  // QWord and Boolean are read before the general ordinal case, since that one reads the signed
  // member.
  if (FType == varQWord) return static_cast<double>(FData.U);
  if (FType == varBoolean) return FData.B ? -1.0 : 0.0;
  if (IsOrdinal()) return static_cast<double>(FData.I);
  if (IsStr()) {
    double d;
    if (TryStrToFloat(FStr, d)) return d;
  }
  CastError(varDouble);
}

bool Variant::AsBoolean() const {
  if (FType == varBoolean) return FData.B;
  if (FType == varQWord) return FData.U != 0;
  if (IsOrdinal()) return FData.I != 0;
  if (IsFloat()) return FData.D != 0;
  // Text is true or false by word, in any letter case, or by number, where "0" is false and other
  // integers are true. Remaining text raises.
  if (IsStr()) {
    if (SameText(FStr, "true")) return true;
    if (SameText(FStr, "false")) return false;
    int64_t v;
    if (TryStrToInt64(FStr, v)) return v != 0;
  }
  CastError(varBoolean);
}

std::string Variant::AsString() const {
  switch (FType) {
    case varEmpty: case varNull: return "";
    case varBoolean: return FData.B ? "True" : "False";
    case varQWord: return std::to_string(FData.U);
    case varSingle: case varDouble: case varCurrency: case varDate: return FloatToStr(FData.D);
    // Strings and the signed integers end up here. An array matches neither test, because its type
    // code carries the array bit, and raises.
    default:
      if (IsStr()) return FStr;
      if (IsOrdinal()) return std::to_string(FData.I);
      CastError(varString);
  }
}

// ---------------------------------------------------------------------------------------------

Variant Variant::CreateArray(const std::vector<std::pair<int64_t, int64_t>>& aBounds, uint16_t aElemType) {
  if (aBounds.empty()) throw EVariantError("A variant array needs at least one dimension");
  Variant v;
  v.FType = static_cast<uint16_t>(varArray | aElemType);
  v.FArray = std::make_unique<TVarArrayData>();
  // Counted without overflow: each dimension's count fits its bound record and the product
  // fits the element storage, else the bounds are refused.
  const size_t limit = v.FArray->Items.max_size();
  size_t total = 1;
  for (const auto& [lo, hi] : aBounds) {
    // The test for the lowest possible value comes first because lo - 1 would overflow there.
    if (hi < lo && (lo == std::numeric_limits<int64_t>::min() || hi != lo - 1))
      throw EVariantError("Invalid variant array bounds");  // high = low - 1 is an empty dimension
    // Unsigned subtraction gives the right distance even where hi - lo would overflow as signed.
    // Bounds -2 to 3 give a span of 5 and a count of 6.
    const uint64_t span = hi < lo ? 0 : static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span >= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw EVariantError("Variant array bounds give too many elements");
    const int64_t count = hi < lo ? 0 : static_cast<int64_t>(span + 1);
    // Dividing the limit avoids the overflow that multiplying first could cause. An empty
    // dimension skips the division and makes the total 0, which it then stays.
    if (count > 0 && total > limit / static_cast<uint64_t>(count))
      throw EVariantError("Variant array bounds give too many elements");
    v.FArray->Bounds.push_back(TVarArrayBound{lo, count});
    total *= static_cast<size_t>(count);
  }
  v.FArray->Items.resize(total);
  // Elements of a type of their own start as its zero (or empty text).
  const uint16_t elem = static_cast<uint16_t>(aElemType & varTypeMask);
  if (IsScalarTypeCode(elem)) {
    // One converted zero is built and copied into all elements, so a string array starts with
    // empty text and a Boolean array with False.
    const Variant zero = OfType(elem, IsStrTypeCode(elem) ? Variant(std::string()) : Variant(int64_t{0}));
    for (Variant& item : v.FArray->Items) item = zero;
  }
  return v;
}

int Variant::DimCount() const { return FArray ? static_cast<int>(FArray->Bounds.size()) : 0; }

int64_t Variant::LowBound(int aDim) const {
  if (!FArray || aDim < 1 || aDim > DimCount()) throw EVariantBadIndexError("Variant array index out of bounds");
  return FArray->Bounds[static_cast<size_t>(aDim - 1)].LowBound;
}

// For an empty dimension the result is one below the low bound: low 0 with count 0 gives -1.
int64_t Variant::HighBound(int aDim) const {
  if (!FArray || aDim < 1 || aDim > DimCount()) throw EVariantBadIndexError("Variant array index out of bounds");
  const auto& b = FArray->Bounds[static_cast<size_t>(aDim - 1)];
  return b.LowBound + b.ElementCount - 1;
}

// Needs exactly one index per dimension. With bounds 1..2 and 0..2, the indices 2 and 1 are
// offsets 1 and 1, so the position is 1 * 3 + 1 = 4. An empty dimension rejects every index.
size_t Variant::FlatIndex(const std::vector<int64_t>& aIndices) const {
  if (!FArray) throw EVariantError("Variant is not an array");
  if (aIndices.size() != FArray->Bounds.size()) throw EVariantBadIndexError("Variant array index out of bounds");
  // Every index is checked before any is used, so that the position is computed only within
  // the bounds, whose product fits the storage.
  for (size_t d = 0; d < aIndices.size(); ++d) {
    const auto& b = FArray->Bounds[d];
    if (aIndices[d] < b.LowBound || aIndices[d] > b.LowBound + (b.ElementCount - 1))
      throw EVariantBadIndexError("Variant array index out of bounds");
  }
  size_t flat = 0;
  for (size_t d = 0; d < aIndices.size(); ++d) {
    const auto& b = FArray->Bounds[d];
    const uint64_t rel = static_cast<uint64_t>(aIndices[d]) - static_cast<uint64_t>(b.LowBound);
    flat = flat * static_cast<size_t>(b.ElementCount) + static_cast<size_t>(rel);
  }
  return flat;
}

// The reference points into the array's own storage, so it must not be used after the array
// variant is reassigned or destroyed.
const Variant& Variant::GetElement(const std::vector<int64_t>& aIndices) const {
  const size_t i = FlatIndex(aIndices);  // raises for a variant that is not an array
  return FArray->Items[i];
}

// Conversion happens before the assignment, so a refused value leaves the old element in place. An
// array is stored as it is, even where the elements have a scalar type.
void Variant::PutElement(const std::vector<int64_t>& aIndices, const Variant& aValue) {
  const size_t i = FlatIndex(aIndices);
  Variant& item = FArray->Items[i];
  const uint16_t elem = static_cast<uint16_t>(FType & varTypeMask);
  // An array of a type of its own holds its elements as that type.
  item = IsScalarTypeCode(elem) && !aValue.IsArray() ? OfType(elem, aValue) : aValue;
}

// Never raises for a mismatch of kinds: Empty, Null, arrays and Booleans are settled before the
// conversions, and text against a number is simply different, so "5" does not equal 5.
bool VarSameValue(const Variant& a, const Variant& b) {
  if (a.IsEmpty() || b.IsEmpty()) return a.IsEmpty() && b.IsEmpty();
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.IsArray() || b.IsArray()) {
    if (!a.IsArray() || !b.IsArray()) return false;
    const auto* x = a.ArrayData();
    const auto* y = b.ArrayData();
    if (x->Bounds.size() != y->Bounds.size()) return false;
    for (size_t i = 0; i < x->Bounds.size(); ++i)
      if (x->Bounds[i].LowBound != y->Bounds[i].LowBound || x->Bounds[i].ElementCount != y->Bounds[i].ElementCount)
        return false;
    // Equal bounds imply equally many items, so one index serves both vectors.
    for (size_t i = 0; i < x->Items.size(); ++i)
      if (!VarSameValue(x->Items[i], y->Items[i])) return false;
    return true;
  }
  if (a.IsStr() && b.IsStr()) return a.AsString() == b.AsString();
  if (a.VType() == varBoolean || b.VType() == varBoolean) {
    // A Boolean equals only another Boolean; True does not match -1, although it converts to it.
    if (a.VType() != b.VType()) return false;
    return a.AsBoolean() == b.AsBoolean();
  }
  if (a.IsNumeric() && b.IsNumeric()) {
    if (a.IsOrdinal() && b.IsOrdinal()) {
      // Decimal text compares signed with unsigned correctly. AsInt64 would raise for a QWord
      // above the signed maximum.
      if (a.VType() == varQWord || b.VType() == varQWord) return a.AsString() == b.AsString();
      return a.AsInt64() == b.AsInt64();
    }
    // Used as soon as one side is a float, so integer 3 equals 3.0. Large integers are rounded to
    // double precision first.
    return a.AsDouble() == b.AsDouble();
  }
  return false;
}
