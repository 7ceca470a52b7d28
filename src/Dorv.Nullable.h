// Two ways for application classes to carry NULL: an object that remembers per published
// property name that the property is NULL (IDorvNullable, TDorvNullableObject), and a value type
// that wraps a plain value with a has-value flag (TNullable).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "Classes.h"
#include "SysUtils.h"

inline constexpr const char* IID_IDorvNullable = "{D4E7A2B1-9C3F-4E8A-A5D6-7B1C0E2F3A84}";

// Implemented by mapped objects; property names compare without regard to ASCII case.
class IDorvNullable {
public:
  virtual bool IsNull(const std::string& aPropertyName) = 0;
  virtual void SetNull(const std::string& aPropertyName) = 0;
  virtual void ClearNull(const std::string& aPropertyName) = 0;

protected:
  ~IDorvNullable() = default;
};

// Ready-made implementation, usable as the base class of mapped classes.
class TDorvNullableObject : public TObject, public IDorvNullable {
public:
  TDorvNullableObject();
  ~TDorvNullableObject() override;

  bool IsNull(const std::string& aPropertyName) override;
  void SetNull(const std::string& aPropertyName) override;
  void ClearNull(const std::string& aPropertyName) override;

  DV_CLASS(TDorvNullableObject, TObject);

private:
  TStringList* FNullProps;  // sorted, duplicates ignored, case-insensitive
};

// ---------------------------------------------------------------------------------------------

template <class T>
struct TNullableTraits;
template <> struct TNullableTraits<int32_t> { static constexpr const char* Name = "LongInt"; };
template <> struct TNullableTraits<int64_t> { static constexpr const char* Name = "Int64"; };
template <> struct TNullableTraits<std::string> { static constexpr const char* Name = "AnsiString"; };
template <> struct TNullableTraits<double> { static constexpr const char* Name = "Double"; };
template <> struct TNullableTraits<bool> { static constexpr const char* Name = "Boolean"; };
template <> struct TNullableTraits<TDateTime> { static constexpr const char* Name = "TDateTime"; };

// Raises EConvertError "Cannot convert Null to type <aTypeName>".
[[noreturn]] void NullableConvertError(const char* aTypeName);

// A value of T or NULL; a new value is NULL. Reading Value (or converting to T) while NULL
// raises EConvertError naming the type.
template <class T>
class TNullable {
public:
  TNullable() = default;
  TNullable(const T& aValue) : FValue(aValue), FHasValue(true) {}
  TNullable(const char* aValue)
    requires std::is_same_v<T, std::string>
      : FValue(aValue ? aValue : ""), FHasValue(true) {}

  static TNullable Empty() { return TNullable(); }

  bool IsNull() const { return !FHasValue; }
  bool HasValue() const { return FHasValue; }
  // True stores T's default value; False only clears the flag and keeps the stored value.
  void SetHasValue(bool aValue) {
    if (aValue == FHasValue) return;
    if (aValue)
      SetValue(T{});
    else
      FHasValue = false;
  }

  const T& Value() const {
    if (!FHasValue) NullableConvertError(TNullableTraits<T>::Name);
    return FValue;
  }
  void SetValue(const T& aValue) {
    FValue = aValue;
    FHasValue = true;
  }
  T ValueOrDefault() const { return FHasValue ? FValue : T{}; }
  void Clear() { SetHasValue(false); }

  // To T, as Value.
  operator T() const { return Value(); }

private:
  T FValue{};
  bool FHasValue = false;
};

using TNullableInteger = TNullable<int32_t>;
using TNullableInt64 = TNullable<int64_t>;
using TNullableString = TNullable<std::string>;
using TNullableDouble = TNullable<double>;
using TNullableBoolean = TNullable<bool>;
using TNullableDateTime = TNullable<TDateTime>;
