// Run-time basics: exceptions, checked formatting, ASCII text helpers, date-time and GUIDs.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Exceptions. Each class carries its message only; `ClassName` gives the declared class name.

class Exception : public std::exception {
public:
  explicit Exception(std::string aMessage) : FMessage(std::move(aMessage)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

private:
  std::string FMessage;
};

#define DV_DECLARE_EXCEPTION(Name, Parent)                                              \
  class Name : public Parent {                                                         \
  public:                                                                              \
    using Parent::Parent;                                                              \
    const char* ClassName() const noexcept override { return #Name; }                   \
  }

DV_DECLARE_EXCEPTION(EConvertError, Exception);
DV_DECLARE_EXCEPTION(EFormatError, Exception);
DV_DECLARE_EXCEPTION(EInOutError, Exception);
DV_DECLARE_EXCEPTION(EPropertyError, Exception);
DV_DECLARE_EXCEPTION(EListError, Exception);
DV_DECLARE_EXCEPTION(EVariantError, Exception);
DV_DECLARE_EXCEPTION(EAbstractError, Exception);
DV_DECLARE_EXCEPTION(EInvalidCast, Exception);
DV_DECLARE_EXCEPTION(EDatabaseError, Exception);

// ---------------------------------------------------------------------------------------------
// Checked formatting for message templates. Only "%s", "%d" and "%%" are understood; a
// specifier that does not match its argument, or too few arguments, raise EFormatError.
// Extra arguments are ignored.

class TVarRec {
public:
  enum TKind { vkInteger, vkString, vkFloat, vkPointer };
  TVarRec(int v) : FKind(vkInteger), FInt(v) {}
  TVarRec(long v) : FKind(vkInteger), FInt(v) {}
  TVarRec(long long v) : FKind(vkInteger), FInt(v) {}
  TVarRec(unsigned v) : FKind(vkInteger), FInt(v) {}
  TVarRec(unsigned long v) : FKind(vkInteger), FInt(static_cast<int64_t>(v)) {}
  TVarRec(unsigned long long v) : FKind(vkInteger), FInt(static_cast<int64_t>(v)) {}
  TVarRec(double v) : FKind(vkFloat), FFloat(v) {}
  TVarRec(const std::string& v) : FKind(vkString), FStr(v) {}
  TVarRec(std::string_view v) : FKind(vkString), FStr(v) {}
  TVarRec(const char* v) : FKind(vkString), FStr(v ? v : "") {}
  TVarRec(const void* v) : FKind(vkPointer), FInt(static_cast<int64_t>(reinterpret_cast<uintptr_t>(v))) {}
  TVarRec(bool) = delete;  // ambiguous in messages; pass an integer or a text

  TKind Kind() const { return FKind; }
  int64_t AsInteger() const { return FInt; }
  double AsFloat() const { return FFloat; }
  const std::string& AsString() const { return FStr; }

private:
  TKind FKind;
  int64_t FInt = 0;
  double FFloat = 0;
  std::string FStr;
};

using TVarRecs = std::initializer_list<TVarRec>;

std::string Format(std::string_view aFmt, TVarRecs aArgs);
std::string Format(std::string_view aFmt, const std::vector<TVarRec>& aArgs);

// ---------------------------------------------------------------------------------------------
// ASCII-only, locale-independent text helpers.

char AsciiLower(char c);
char AsciiUpper(char c);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
int CompareStr(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);
bool StartsText(std::string_view aSub, std::string_view s);
bool ContainsText(std::string_view s, std::string_view aSub);
std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int aDigits);  // upper case, zero padded
// Whole-text integer parse; raises EConvertError with the platform's message on bad input.
int64_t StrToInt64(std::string_view s);
bool TryStrToInt64(std::string_view s, int64_t& aValue);
double StrToFloat(std::string_view s);  // "." decimal separator, any locale
bool TryStrToFloat(std::string_view s, double& aValue);
std::string FloatToStr(double v);       // shortest round-trip text, "." separator
// "d.ddddddddddddddddE+ddd": one digit, a point, sixteen digits, E, sign and three digits.
std::string FloatToScientific(double v);

// ASCII case-insensitive ordering for maps and sorted lists.
struct TTextLess {
  bool operator()(std::string_view a, std::string_view b) const { return CompareText(a, b) < 0; }
};

// ---------------------------------------------------------------------------------------------
// Date and time: days since 1899-12-30, time of day as the fraction. A distinct type, so that
// run-time type information can tell it from double.

struct TDateTime {
  double Value = 0;
  constexpr TDateTime() = default;
  constexpr TDateTime(double v) : Value(v) {}
  constexpr operator double() const { return Value; }
};

TDateTime Now();
TDateTime NowUTC();
TDateTime EncodeDate(int aYear, int aMonth, int aDay);
TDateTime EncodeTime(int aHour, int aMin, int aSec, int aMSec);
TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMin, int aSec, int aMSec);
void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour, int& aMin,
                    int& aSec, int& aMSec);
// "yyyy-mm-ddThh:nn:ss" (the logger's time stamp).
std::string DateTimeToISO(TDateTime aValue);

// ---------------------------------------------------------------------------------------------
// Stamps: a value never returned before in this process (counting from 1), by which caches tell
// that what they derived from has changed.

uint64_t NewStamp();

// ---------------------------------------------------------------------------------------------
// GUIDs from the system's random source, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.

struct TGUID {
  uint8_t Bytes[16] = {};
};
TGUID CreateGUID();
std::string GUIDToString(const TGUID& aGuid);
