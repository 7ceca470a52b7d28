// Variants: Empty, Null, scalars with the platform's type codes, and N-dimensional arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SysUtils.h"

// Type codes; the numbers appear in messages.
enum : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varCurrency = 6,
  varDate = 7,
  varOleStr = 8,
  varBoolean = 11,
  varVariant = 12,
  varShortInt = 16,
  varByte = 17,
  varWord = 18,
  varLongWord = 19,
  varInt64 = 20,
  varQWord = 21,
  varString = 256,
  varUString = 258,
  varTypeMask = 0x0FFF,
  varArray = 0x2000,
};

DV_DECLARE_EXCEPTION(EVariantBadIndexError, EVariantError);
DV_DECLARE_EXCEPTION(EVariantTypeCastError, EVariantError);

struct TVarArrayBound {
  int64_t LowBound = 0;
  int64_t ElementCount = 0;
};

class Variant;

// Element storage of a variant array: row-major, the first dimension outermost.
struct TVarArrayData {
  std::vector<TVarArrayBound> Bounds;
  std::vector<Variant> Items;
};

class Variant {
public:
  Variant() = default;  // Empty
  Variant(int32_t v) : FType(varInteger) { FData.I = v; }
  Variant(int64_t v) : FType(varInt64) { FData.I = v; }
  Variant(long long v) : FType(varInt64) { FData.I = static_cast<int64_t>(v); }
  Variant(uint64_t v) : FType(varQWord) { FData.U = v; }
  Variant(double v) : FType(varDouble) { FData.D = v; }
  Variant(bool v) : FType(varBoolean) { FData.B = v; }
  Variant(TDateTime v) : FType(varDate) { FData.D = v.Value; }
  Variant(const std::string& v) : FType(varString), FStr(v) {}
  Variant(std::string&& v) : FType(varString), FStr(std::move(v)) {}
  Variant(const char* v) : FType(varString), FStr(v ? v : "") {}

  Variant(const Variant& o);
  Variant(Variant&& o) noexcept = default;
  Variant& operator=(const Variant& o);
  Variant& operator=(Variant&& o) noexcept = default;

  // A scalar of an explicit type code (e.g. varSmallint, varOleStr, varSingle, varCurrency).
  static Variant OfType(uint16_t aType, const Variant& aValue);
  static Variant Null();

  uint16_t VType() const { return FType; }
  bool IsEmpty() const { return FType == varEmpty; }
  bool IsNull() const { return FType == varNull; }
  bool IsArray() const { return (FType & varArray) != 0; }
  bool IsNumeric() const;  // integer or float codes
  bool IsOrdinal() const;  // integer codes and Boolean
  bool IsFloat() const;    // single, double, currency, date
  bool IsStr() const;      // varString, varOleStr, varUString

  // Conversions; an impossible conversion (Null, Empty to number, an unparsable text, an array)
  // raises EVariantTypeCastError naming both types.
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  std::string AsString() const;  // Null and Empty give ""
  // The text of a string variant without a copy; nil for any other type.
  const std::string* StrPtr() const { return IsStr() ? &FStr : nullptr; }
  TDateTime AsDateTime() const { return TDateTime(AsDouble()); }

  // Arrays. Each bound pair is (low, high); high = low - 1 makes a zero-length dimension.
  static Variant CreateArray(const std::vector<std::pair<int64_t, int64_t>>& aBounds,
                             uint16_t aElemType = varVariant);
  int DimCount() const;
  int64_t LowBound(int aDim) const;   // dimensions count from 1
  int64_t HighBound(int aDim) const;
  const Variant& GetElement(const std::vector<int64_t>& aIndices) const;
  void PutElement(const std::vector<int64_t>& aIndices, const Variant& aValue);
  const TVarArrayData* ArrayData() const { return FArray.get(); }

  // Name of a type code for messages, e.g. "Integer", "String", "Null".
  static std::string TypeName(uint16_t aType);

private:
  size_t FlatIndex(const std::vector<int64_t>& aIndices) const;
  [[noreturn]] void CastError(uint16_t aTo) const;

  uint16_t FType = varEmpty;
  union {
    int64_t I;
    uint64_t U;
    double D;
    bool B;
  } FData{0};
  std::string FStr;
  std::unique_ptr<TVarArrayData> FArray;
};

inline Variant Null() { return Variant::Null(); }
inline Variant Unassigned() { return Variant(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsArray(const Variant& v) { return v.IsArray(); }
inline uint16_t VarType(const Variant& v) { return v.VType(); }
inline std::string VarToStr(const Variant& v) { return v.AsString(); }

// Same value: equal basic kinds by value; numbers across widths by value; strings exactly;
// arrays element by element with equal bounds; Empty equals Empty and Null equals Null.
bool VarSameValue(const Variant& a, const Variant& b);
