// JSON values, a strict parser and the two text writers.
//
// Values form an owning tree: an array owns its elements, an object owns its members' values and
// keeps them in the order they were added. The parser accepts RFC 8259 JSON in UTF-8 only,
// classifies integers as 32-bit, 64-bit or (beyond that) floating-point numbers and refuses
// nesting deeper than JSONMaxNestingDepth. The writers produce the same bytes for the same tree:
//
//   compact:    [1, "a", true]        { "A" : 1, "B" : [] }
//   formatted:  {
//                 "A" : 1,
//                 "B" : [
//                   2
//                 ],
//                 "C" : {}
//               }
//
// Floats are written as "d.ddddddddddddddddE+ddd" so that they stay floats when read again; NaN,
// infinities and strings that are not valid UTF-8 raise EJSON instead of producing bad text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Objects.h"

DV_DECLARE_EXCEPTION(EJSON, Exception);
DV_DECLARE_EXCEPTION(EJSONParser, EJSON);

// Deepest nesting of arrays and objects that is parsed, written or streamed.
inline constexpr int JSONMaxNestingDepth = 512;

enum TJSONtype { jtUnknown, jtNumber, jtString, jtBoolean, jtNull, jtArray, jtObject };
enum TJSONNumberType { ntFloat, ntInteger, ntInt64 };

class TJSONData : public TObject {
public:
  virtual TJSONtype JSONType() const = 0;
  virtual TJSONData* Clone() const = 0;
  // Elements of an array or member values of an object; scalars have none.
  virtual int Count() const { return 0; }
  virtual TJSONData* Items(int aIndex) const;  // EJSON when out of range
  bool IsNull() const { return JSONType() == jtNull; }

  // "[1, 2]" and "{ "A" : 1 }"; "[]" and "{}" when empty.
  std::string AsJSON() const;
  // One element or member per line, aIndentSize blanks per level, "Name" : value.
  std::string FormatJSON(int aIndentSize = 2) const;

  DV_CLASS(TJSONData, TObject);
};

class TJSONNull final : public TJSONData {
public:
  TJSONtype JSONType() const override { return jtNull; }
  TJSONData* Clone() const override { return new TJSONNull(); }
  DV_CLASS(TJSONNull, TJSONData);
};

class TJSONBoolean final : public TJSONData {
public:
  TJSONBoolean() = default;
  explicit TJSONBoolean(bool aValue) : FValue(aValue) {}
  template <class P>
  TJSONBoolean(P*) = delete;  // no pointer-to-bool surprises
  bool Value() const { return FValue; }
  void SetValue(bool aValue) { FValue = aValue; }
  TJSONtype JSONType() const override { return jtBoolean; }
  TJSONData* Clone() const override { return new TJSONBoolean(FValue); }
  DV_CLASS(TJSONBoolean, TJSONData);

private:
  bool FValue = false;
};

class TJSONString final : public TJSONData {
public:
  TJSONString() = default;
  explicit TJSONString(std::string aValue) : FValue(std::move(aValue)) {}
  const std::string& Value() const { return FValue; }
  void SetValue(std::string aValue) { FValue = std::move(aValue); }
  TJSONtype JSONType() const override { return jtString; }
  TJSONData* Clone() const override { return new TJSONString(FValue); }
  DV_CLASS(TJSONString, TJSONData);

private:
  std::string FValue;
};

class TJSONNumber : public TJSONData {
public:
  virtual TJSONNumberType NumberType() const = 0;
  // The value as a double (exact for every 32-bit integer, rounded for large 64-bit ones).
  virtual double AsFloat() const = 0;
  TJSONtype JSONType() const override { return jtNumber; }
  DV_CLASS(TJSONNumber, TJSONData);
};

class TJSONIntegerNumber final : public TJSONNumber {
public:
  TJSONIntegerNumber() = default;
  explicit TJSONIntegerNumber(int32_t aValue) : FValue(aValue) {}
  int32_t Value() const { return FValue; }
  TJSONNumberType NumberType() const override { return ntInteger; }
  double AsFloat() const override { return FValue; }
  TJSONData* Clone() const override { return new TJSONIntegerNumber(FValue); }
  DV_CLASS(TJSONIntegerNumber, TJSONNumber);

private:
  int32_t FValue = 0;
};

class TJSONInt64Number final : public TJSONNumber {
public:
  TJSONInt64Number() = default;
  explicit TJSONInt64Number(int64_t aValue) : FValue(aValue) {}
  int64_t Value() const { return FValue; }
  TJSONNumberType NumberType() const override { return ntInt64; }
  double AsFloat() const override { return static_cast<double>(FValue); }
  TJSONData* Clone() const override { return new TJSONInt64Number(FValue); }
  DV_CLASS(TJSONInt64Number, TJSONNumber);

private:
  int64_t FValue = 0;
};

class TJSONFloatNumber final : public TJSONNumber {
public:
  TJSONFloatNumber() = default;
  explicit TJSONFloatNumber(double aValue) : FValue(aValue) {}
  double Value() const { return FValue; }
  TJSONNumberType NumberType() const override { return ntFloat; }
  double AsFloat() const override { return FValue; }
  TJSONData* Clone() const override { return new TJSONFloatNumber(FValue); }
  DV_CLASS(TJSONFloatNumber, TJSONNumber);

private:
  double FValue = 0;
};

// A TJSONIntegerNumber when aValue fits 32 bits, else a TJSONInt64Number.
TJSONNumber* CreateJSONInteger(int64_t aValue);

class TJSONArray final : public TJSONData {
public:
  TJSONArray() = default;
  ~TJSONArray() override;

  TJSONtype JSONType() const override { return jtArray; }
  TJSONData* Clone() const override;
  int Count() const override { return static_cast<int>(FItems.size()); }
  TJSONData* Items(int aIndex) const override;

  // Takes ownership of aValue (nil is refused); returns its index.
  int Add(TJSONData* aValue);
  int Add(std::unique_ptr<TJSONData> aValue) { return Add(aValue.release()); }
  void Delete(int aIndex);
  TJSONData* Extract(int aIndex);  // removed, not freed: the caller owns it
  void Clear();

  DV_CLASS(TJSONArray, TJSONData);

private:
  std::vector<std::unique_ptr<TJSONData>> FItems;
};

class TJSONObject final : public TJSONData {
public:
  TJSONObject() = default;
  ~TJSONObject() override;

  TJSONtype JSONType() const override { return jtObject; }
  TJSONData* Clone() const override;
  int Count() const override { return static_cast<int>(FMembers.size()); }
  TJSONData* Items(int aIndex) const override;
  const std::string& Names(int aIndex) const;

  // Takes ownership of aValue (nil is refused). A name that is already present gets the new
  // value in its old place (the last of duplicate members wins). Returns the member's index.
  int Add(const std::string& aName, TJSONData* aValue);
  int Add(const std::string& aName, std::unique_ptr<TJSONData> aValue) {
    return Add(aName, aValue.release());
  }
  // Index of a member by exact name, or with ASCII case ignored; -1 when absent.
  int IndexOfName(std::string_view aName, bool aCaseInsensitive = false) const;
  TJSONData* Find(std::string_view aName, bool aCaseInsensitive = false) const;
  void Delete(int aIndex);
  TJSONData* Extract(int aIndex);
  void Clear();

  DV_CLASS(TJSONObject, TJSONData);

private:
  struct TMember {
    std::string Name;
    std::unique_ptr<TJSONData> Value;
  };
  std::vector<TMember> FMembers;
  std::unordered_map<std::string, size_t> FIndex;
};

// Parses aText. Returns nil when the text holds nothing but blanks; raises EJSONParser with a
// readable message (position included) on any error. The caller owns the result.
TJSONData* GetJSON(std::string_view aText);
std::unique_ptr<TJSONData> ParseJSON(std::string_view aText);

// aText as a quoted JSON string literal: '"' and '\' escaped, control characters as \b, \f,
// \n, \r, \t or \u00XX, everything else as it is. Text that is not valid UTF-8 raises EJSON.
std::string StringToJSONLiteral(std::string_view aText);
// A float as a JSON number token; NaN and infinities raise EJSON.
std::string FloatToJSONNumber(double aValue);
