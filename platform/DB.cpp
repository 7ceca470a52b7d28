/*
 * Converts database values between integer, float, Boolean, text, date-time and variant forms, and
 * keeps them in named parameters and fields held by owning lists. A value travels as a
 * TDBValueRef, whose kind tells which member counts; one set of conversion functions serves both
 * parameters and fields and gets a context only for error messages. Names are compared without
 * regard to ASCII case. The parameter list finds them by a scan, the field list by a scan or a
 * hash index that is rebuilt whenever fields are added or adopted. Both lists remember the
 * position after the last hit.
 */
#include "DB.h"

#include <algorithm>
#include <cmath>

// The null pointer is there for its type alone, which selects the enumeration's type information.
std::string FieldTypeName(TFieldType aType) {
  return GetEnumName(DvEnumTypeInfo(static_cast<TFieldType*>(nullptr)), aType);
}

namespace {

// Only A to Z are folded, whatever the locale, so the bytes of multi-byte characters have to match
// exactly.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool SameName(std::string_view a, std::string_view b) {
  // Equal sizes are required first, which also keeps the index into b within bounds.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

// FNV-1a over the folded bytes. It must fold exactly as SameName does: LookupField compares hashes
// before names, so "Id" and "ID" need the same hash or one would not be found by the other.
uint32_t DBNameHash(std::string_view aName) {
  uint32_t h = 2166136261u;
  for (char c : aName) {
    h ^= static_cast<uint8_t>(Lower(c));
    h *= 16777619u;
  }
  return h;
}

// ---------------------------------------------------------------------------------------------
// Conversions shared by parameters and fields.

namespace {

// Name is a reference, so a context may live no longer than the string it names. The callers build
// one as a temporary for a single conversion.
struct TConvContext {
  const char* What;  // "field" or "parameter"
  const std::string& Name;
};

[[noreturn]] void ConvertError(const TConvContext& c, std::string_view aText, const char* aTarget) {
  throw EConvertError(Format("\"%s\" is not a valid %s value for %s \"%s\"",
                             {aText, aTarget, c.What, c.Name}));
}

[[noreturn]] void RangeError(const TConvContext& c, const std::string& aValue, const char* aTarget) {
  throw EConvertError(Format("Value %s of %s \"%s\" is out of the %s range",
                             {aValue, c.What, c.Name, aTarget}));
}

int64_t FloatToInt64(const TConvContext& c, double d) {
  // Rounded to the nearest, ties to even, as variants convert.
  const double r = std::nearbyint(d);
  // The upper bound is exclusive because 2^63 itself does not fit. The test is negated so that
  // NaN, for which both comparisons are false, is refused too instead of reaching the cast, which
  // would be undefined.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
    RangeError(c, FloatToStr(d), "64-bit integer");
  return static_cast<int64_t>(r);
}

int64_t ToInt64(const TDBValueRef& v, const TConvContext& c) {
  switch (v.Kind) {
    // A null reads as zero here, so a caller that must tell the two apart has to look at the kind.
    case dvkNull: return 0;
    case dvkInteger: return v.Int;
    case dvkFloat: return FloatToInt64(c, v.Float);
    case dvkText:
    case dvkBlob: {
      int64_t r = 0;
      if (!TryStrToInt64(v.Text, r)) ConvertError(c, v.Text, "integer");
      return r;
    }
  }
  return 0;
}

int32_t ToInt32(const TDBValueRef& v, const TConvContext& c) {
  // Goes through 64 bits so that the range is checked after rounding: 2147483647.6 becomes
  // 2147483648 and is refused, while 2147483647.4 is accepted.
  int64_t r = ToInt64(v, c);
  if (r < INT32_MIN || r > INT32_MAX) RangeError(c, IntToStr(r), "32-bit integer");
  return static_cast<int32_t>(r);
}

double ToDouble(const TDBValueRef& v, const TConvContext& c) {
  switch (v.Kind) {
    case dvkNull: return 0;
    // Integers beyond 2^53 in magnitude may lose their lowest digits here.
    case dvkInteger: return static_cast<double>(v.Int);
    case dvkFloat: return v.Float;
    case dvkText:
    case dvkBlob: {
      double r = 0;
      if (!TryStrToFloat(v.Text, r)) ConvertError(c, v.Text, "floating-point");
      return r;
    }
  }
  return 0;
}

bool ToBool(const TDBValueRef& v, const TConvContext& c) {
  switch (v.Kind) {
    case dvkNull: return false;
    case dvkInteger: return v.Int != 0;
    // Not rounded first: 0.4 is true, although ToInt64 would make it 0.
    case dvkFloat: return v.Float != 0;
    case dvkText:
    case dvkBlob:
      // Text is stricter than numbers: the integer 2 is true, but the text "2" raises
      // EConvertError, as does empty text.
      if (SameText(v.Text, "true") || v.Text == "1") return true;
      if (SameText(v.Text, "false") || v.Text == "0") return false;
      ConvertError(c, v.Text, "Boolean");
  }
  return false;
}

std::string ToString(const TDBValueRef& v) {
  switch (v.Kind) {
    case dvkNull: return std::string();
    case dvkInteger: return IntToStr(v.Int);
    case dvkFloat: return FloatToStr(v.Float);
    case dvkText:
    case dvkBlob: return std::string(v.Text);
  }
  return std::string();
}

// Reads exactly aCount digits. aPos and aValue change only on success, so a failed call leaves the
// caller's position where it was.
bool ParseDigits(std::string_view s, size_t& aPos, size_t aCount, int& aValue) {
  if (aPos + aCount > s.size()) return false;
  int r = 0;
  for (size_t i = 0; i < aCount; ++i) {
    char ch = s[aPos + i];
    if (ch < '0' || ch > '9') return false;
    r = r * 10 + (ch - '0');
  }
  aPos += aCount;
  aValue = r;
  return true;
}

// "yyyy-mm-dd[( |T)hh:nn[:ss[.z...]]]", optionally followed by "Z".
bool TryParseISODateTime(std::string_view s, TDateTime& aValue) {
  size_t p = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, ms = 0;
  // Each size test must come before the s[p++] that reads and steps over a separator. Widths are
  // fixed, so "2024-3-05" fails: the month would be read from "3-".
  if (!ParseDigits(s, p, 4, y) || p >= s.size() || s[p++] != '-' || !ParseDigits(s, p, 2, mo) ||
      p >= s.size() || s[p++] != '-' || !ParseDigits(s, p, 2, d))
    return false;
  if (p < s.size()) {
    if (s[p] != ' ' && s[p] != 'T') return false;
    ++p;
    if (!ParseDigits(s, p, 2, h) || p >= s.size() || s[p++] != ':' || !ParseDigits(s, p, 2, mi))
      return false;
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!ParseDigits(s, p, 2, se)) return false;
      if (p < s.size() && s[p] == '.') {
        ++p;
        size_t start = p;
        // The first decimal counts 100 ms, the next 10, then 1. After the third digit scale is 0,
        // so further digits are accepted but cut off, not rounded: ".5" gives 500 and ".1239"
        // gives 123.
        int scale = 100;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          ms += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        if (p == start) return false;
      }
    }
    // The "Z" is skipped without shifting the time to another zone. It is accepted only after a
    // time: "2024-03-05Z" already failed at the separator test above.
    if (p < s.size() && s[p] == 'Z') ++p;
    if (p != s.size()) return false;
  }
  // Only the digit layout has been checked so far. A date or time that EncodeDateTime refuses
  // becomes a plain false, which lets ToDateTime raise the error that names the field or
  // parameter.
  try {
    aValue = EncodeDateTime(y, mo, d, h, mi, se, ms);
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

TDateTime ToDateTime(const TDBValueRef& v, const TConvContext& c) {
  switch (v.Kind) {
    case dvkNull: return TDateTime(0);
    case dvkInteger: return TDateTime(static_cast<double>(v.Int));
    case dvkFloat: return TDateTime(v.Float);
    case dvkText:
    case dvkBlob: {
      double r = 0;
      // A plain number is tried first and taken as a day count, so the text "2024" means day 2024
      // and not a year.
      if (TryStrToFloat(v.Text, r)) return TDateTime(r);
      TDateTime dt;
      if (TryParseISODateTime(v.Text, dt)) return dt;
      ConvertError(c, v.Text, "date-time");
    }
  }
  return TDateTime(0);
}

bool IsDateType(TFieldType t) { return t == ftDate || t == ftTime || t == ftDateTime; }

Variant ToVariant(const TDBValueRef& v, TFieldType aType, const TConvContext& c) {
  switch (v.Kind) {
    case dvkNull: return Variant::Null();
    case dvkInteger:
      if (aType == ftBoolean) return Variant(v.Int != 0);
      if (IsDateType(aType)) return Variant(TDateTime(static_cast<double>(v.Int)));
      // The declared type picks a 32-bit variant only when the value fits. An ftInteger value of
      // 3000000000 falls through and stays a 64-bit variant rather than being cut.
      if ((aType == ftInteger || aType == ftSmallint || aType == ftWord || aType == ftAutoInc) &&
          v.Int >= INT32_MIN && v.Int <= INT32_MAX)
        return Variant(static_cast<int32_t>(v.Int));
      return Variant(v.Int);
    case dvkFloat:
      if (IsDateType(aType)) return Variant(TDateTime(v.Float));
      return Variant(v.Float);
    case dvkText:
    case dvkBlob:
      // Text under a Boolean type goes through ToBool and can therefore raise; other text is
      // returned as it is, even under a numeric or date type.
      if (aType == ftBoolean) return Variant(ToBool(v, c));
      return Variant(std::string(v.Text));
  }
  return Variant::Null();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TParam

TParam::TParam(TParams* aOwner) {
  // The parameter enters the list by itself, and from then on the list deletes it.
  if (aOwner) aOwner->AddParam(this);
}

TParam::~TParam() {
  // Lets a parameter be deleted directly without leaving its pointer in the list. List methods
  // that delete parameters clear FOwner beforehand, so this step is then skipped.
  if (FOwner) FOwner->RemoveParam(this);
}

void TParam::SetName(const std::string& aName) {
  if (FName == aName) return;
  FName = aName;
  if (FOwner) FOwner->Changed();
}

// Drops the value alone. FDataType and FParamType stay, so a null parameter still has a type.
void TParam::Clear() {
  FKind = dvkNull;
  FInt = 0;
  FFloat = 0;
  if (FText.capacity() > 256)
    std::string().swap(FText);  // the storage of a large value is not kept
  else
    FText.clear();
}

int32_t TParam::AsInteger() const { return ToInt32(ValueRef(), {"parameter", FName}); }
int64_t TParam::AsLargeInt() const { return ToInt64(ValueRef(), {"parameter", FName}); }
double TParam::AsFloat() const { return ToDouble(ValueRef(), {"parameter", FName}); }
bool TParam::AsBoolean() const { return ToBool(ValueRef(), {"parameter", FName}); }
TDateTime TParam::AsDateTime() const { return ToDateTime(ValueRef(), {"parameter", FName}); }

std::string TParam::AsString() const {
  // Booleans are stored as the integers 1 and 0; without this case they would read as "1" and "0".
  if (FKind == dvkInteger && FDataType == ftBoolean) return FInt ? "True" : "False";
  return ToString(ValueRef());
}

// Like the other setters, writes the type, the kind and the one matching member. The remaining
// members keep old contents, so FKind has to be consulted before any of them is read.
void TParam::SetAsInteger(int32_t aValue) {
  FDataType = ftInteger;
  FKind = dvkInteger;
  FInt = aValue;
}

void TParam::SetAsLargeInt(int64_t aValue) {
  FDataType = ftLargeint;
  FKind = dvkInteger;
  FInt = aValue;
}

void TParam::SetAsFloat(double aValue) {
  FDataType = ftFloat;
  FKind = dvkFloat;
  FFloat = aValue;
}

void TParam::SetAsBoolean(bool aValue) {
  FDataType = ftBoolean;
  FKind = dvkInteger;
  FInt = aValue ? 1 : 0;
}

void TParam::SetAsString(const std::string& aValue) {
  FDataType = ftString;
  FKind = dvkText;
  FText = aValue;
}

void TParam::SetAsString(std::string&& aValue) {
  FDataType = ftString;
  FKind = dvkText;
  FText = std::move(aValue);
}

// Stored just like a string; only FDataType tells the two apart.
void TParam::SetAsMemo(const std::string& aValue) {
  FDataType = ftMemo;
  FKind = dvkText;
  FText = aValue;
}

// A date-time is kept as its day number in FFloat; ToVariant turns it back into a date because of
// the data type.
void TParam::SetAsDateTime(TDateTime aValue) {
  FDataType = ftDateTime;
  FKind = dvkFloat;
  FFloat = aValue.Value;
}

void TParam::SetAsBlob(const std::string& aBytes) {
  FDataType = ftBlob;
  FKind = dvkBlob;
  FText = aBytes;
}

Variant TParam::Value() const { return ToVariant(ValueRef(), FDataType, {"parameter", FName}); }

void TParam::SetValue(const Variant& aValue) {
  const uint16_t t = aValue.VType();
  if (aValue.IsArray())
    throw EConvertError(Format("Cannot assign a variant array to parameter \"%s\"", {FName}));
  switch (t) {
    case varEmpty:
    // Clear leaves FDataType alone, so assigning null keeps the type of the previous value.
    case varNull: Clear(); return;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord: SetAsInteger(aValue.AsInteger()); return;
    // Unsigned 32-bit values go the 64-bit way because those above 2147483647 do not fit
    // AsInteger.
    case varLongWord:
    case varInt64: SetAsLargeInt(aValue.AsInt64()); return;
    case varQWord: {
      // AsInt64 refuses values above the signed range.
      SetAsLargeInt(aValue.AsInt64());
      return;
    }
    case varSingle:
    case varDouble:
    case varCurrency: SetAsFloat(aValue.AsDouble()); return;
    case varDate: SetAsDateTime(aValue.AsDateTime()); return;
    case varBoolean: SetAsBoolean(aValue.AsBoolean()); return;
    case varString:
    case varUString:
    case varOleStr: SetAsString(aValue.AsString()); return;
    default:
      throw EConvertError(Format("Cannot assign a variant of type %s to parameter \"%s\"",
                                 {Variant::TypeName(t), FName}));
  }
}

void TParam::Assign(TPersistent* aSource) {
  if (auto* p = dynamic_cast<TParam*>(aSource)) {
    if (p == this) return;
    // SetName instead of a plain copy, so that the list owning this parameter learns of a changed
    // name. The owner itself is not copied.
    SetName(p->FName);
    FDataType = p->FDataType;
    FParamType = p->FParamType;
    FKind = p->FKind;
    FInt = p->FInt;
    FFloat = p->FFloat;
    FText = p->FText;
    return;
  }
  TPersistent::Assign(aSource);
}

// ---------------------------------------------------------------------------------------------
// TParams

TParams::~TParams() {
  for (TParam* p : FItems) {
    // Cut first, or the destructor would call RemoveParam and erase from the vector this loop is
    // walking.
    p->FOwner = nullptr;
    delete p;
  }
}

namespace {
[[noreturn]] void ListIndexError(int aIndex) {
  throw EListError(Format("List index (%d) out of bounds", {aIndex}));
}
}  // namespace

void TParams::IndexError(int aIndex) { ListIndexError(aIndex); }

// Names and positions stay, so the same list can be filled again. The hint goes back to the first
// parameter, where a refill in list order starts.
void TParams::ClearValues() {
  for (TParam* p : FItems) {
    p->Clear();
    p->FDataType = ftUnknown;
    p->FParamType = ptInput;
  }
  FHint = 0;
}

// Not lost when the result is ignored: the constructor has already put the parameter into this
// list, which owns it.
TParam* TParams::Add() { return new TParam(this); }

TParam* TParams::CreateParam(TFieldType aType, const std::string& aName, TParamType aParamType) {
  TParam* p = Add();
  // Set directly: Add has just called Changed, and nothing looks up names between the two.
  p->FName = aName;
  p->FDataType = aType;
  p->FParamType = aParamType;
  return p;
}

// Hands ownership to the caller, who must delete the parameters or pass them to a list, for
// example with Adopt.
std::vector<TParam*> TParams::Release() {
  std::vector<TParam*> items;
  items.swap(FItems);
  for (TParam* p : items) p->FOwner = nullptr;
  Changed();
  return items;
}

void TParams::Adopt(std::vector<TParam*>&& aItems, bool aDistinctNames) {
  if (!FItems.empty()) throw EListError("Adopt needs an empty parameter list");
  // All items are checked before the first one is altered, so a refusal leaves both this list and
  // aItems as they were.
  for (TParam* p : aItems)
    if (!p || p->FOwner) throw EListError("Adopt takes parameters of no list");
  for (TParam* p : aItems) p->FOwner = this;
  FItems.swap(aItems);
  Changed();
  // The caller vouches for distinct names; nothing verifies it here. This spares the pairwise
  // comparison in FindDuplicateNames, but a wrong promise records a list with duplicates as having
  // none.
  if (aDistinctNames) {
    FDuplicatesKnown = true;
    FHasDuplicates = false;
  }
}

void TParams::AddParam(TParam* aParam) {
  if (!aParam || aParam->FOwner == this) return;
  // Taken out of its former list first, so that two lists never both own, and later delete, the
  // same parameter.
  if (aParam->FOwner) aParam->FOwner->RemoveParam(aParam);
  FItems.push_back(aParam);
  aParam->FOwner = this;
  Changed();
}

// Only detaches: the parameter is not freed and belongs to the caller afterwards. A parameter that
// is not in this list is left alone.
void TParams::RemoveParam(TParam* aParam) {
  auto it = std::find(FItems.begin(), FItems.end(), aParam);
  if (it == FItems.end()) return;
  FItems.erase(it);
  aParam->FOwner = nullptr;
  Changed();
}

void TParams::Delete(int aIndex) {
  TParam* p = Items(aIndex);
  RemoveParam(p);
  delete p;
}

void TParams::Clear() {
  std::vector<TParam*> items;
  // The list is already empty while the parameters are destroyed, so it never holds a pointer to a
  // deleted one.
  items.swap(FItems);
  for (TParam* p : items) {
    p->FOwner = nullptr;
    delete p;
  }
  Changed();
}

TParam* TParams::LookupParam(std::string_view aName) const {
  const size_t n = FItems.size();
  for (size_t i = 0; i < n; ++i)
    if (SameName(FItems[i]->FName, aName)) {
      // Remembers the position after the hit, wrapping at the end: in a list of three, finding
      // index 1 sets 2 and finding index 2 sets 0. A miss leaves the hint unchanged.
      FHint = i + 1 < n ? i + 1 : 0;
      return FItems[i];
    }
  return nullptr;
}

// Compares each name with those before it, which is quadratic, and stores the answer with
// FDuplicatesKnown. For a, b, A the match is found at i = 2, j = 0.
void TParams::FindDuplicateNames() const {
  FHasDuplicates = false;
  for (size_t i = 0; !FHasDuplicates && i < FItems.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (SameName(FItems[i]->FName, FItems[j]->FName)) {
        FHasDuplicates = true;
        break;
      }
  FDuplicatesKnown = true;
}

TParam* TParams::ParamByNameSlow(std::string_view aName) const {
  TParam* p = LookupParam(aName);
  if (!p) throw EDatabaseError(Format("Parameter \"%s\" not found", {aName}));
  return p;
}

int TParams::IndexOf(const TParam* aParam) const {
  auto it = std::find(FItems.begin(), FItems.end(), aParam);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TParams::Assign(TPersistent* aSource) {
  if (auto* src = dynamic_cast<TParams*>(aSource)) {
    // Must come before Clear, which would delete the very parameters to be copied.
    if (src == this) return;
    Clear();
    for (TParam* p : src->FItems) Add()->Assign(p);
    return;
  }
  TPersistent::Assign(aSource);
}

void TParams::AssignValues(const TParams* aSource) {
  if (!aSource || aSource == this) return;
  for (TParam* p : aSource->FItems)
    if (TParam* mine = FindParam(p->FName)) {
      // Assign overwrites everything, so this list's own spelling of the name and its parameter
      // type are saved and put back; the value and the data type come from the source. Parameters
      // without a counterpart keep their values.
      std::string name = mine->FName;
      TParamType pt = mine->FParamType;
      mine->Assign(p);
      mine->SetName(name);
      mine->FParamType = pt;
    }
}

// ---------------------------------------------------------------------------------------------
// TField

TField::TField(std::string aFieldName, TFieldType aDataType)
    : FFieldName(std::move(aFieldName)), FDataType(aDataType), FNameHash(DBNameHash(FFieldName)) {}

TField::~TField() = default;

// Reports the value without converting it: null, float and text all give false, and aValue is then
// left untouched.
bool TField::GetIntValue(int64_t& aValue) const {
  const TDBValueRef v = GetValue();
  if (v.Kind != dvkInteger) return false;
  aValue = v.Int;
  return true;
}

bool TField::GetFloatValue(double& aValue) const {
  const TDBValueRef v = GetValue();
  if (v.Kind != dvkFloat) return false;
  aValue = v.Float;
  return true;
}

// Blobs give false as well. The result is a view, not a copy; for a TMemoryField it refers to
// FText and holds only until the field is changed or destroyed.
bool TField::GetTextValue(std::string_view& aValue) const {
  const TDBValueRef v = GetValue();
  if (v.Kind != dvkText) return false;
  aValue = v.Text;
  return true;
}

int32_t TField::ToInteger(const TDBValueRef& v) const { return ToInt32(v, {"field", FFieldName}); }
int64_t TField::ToLargeInt(const TDBValueRef& v) const { return ToInt64(v, {"field", FFieldName}); }
double TField::ToFloat(const TDBValueRef& v) const { return ToDouble(v, {"field", FFieldName}); }
std::string TField::ToText(const TDBValueRef& v) const { return ToString(v); }
bool TField::AsBoolean() const { return ToBool(GetValue(), {"field", FFieldName}); }
TDateTime TField::AsDateTime() const { return ToDateTime(GetValue(), {"field", FFieldName}); }
Variant TField::Value() const { return ToVariant(GetValue(), FDataType, {"field", FFieldName}); }

// ---------------------------------------------------------------------------------------------
// TMemoryField

TMemoryField::TMemoryField(std::string aFieldName, TFieldType aDataType)
    : TField(std::move(aFieldName), aDataType) {}

void TMemoryField::Clear() {
  FKind = dvkNull;
  FInt = 0;
  FFloat = 0;
  FText.clear();
}

// Unlike a parameter, a field keeps the data type given at construction; the setters change only
// the kind and the value.
void TMemoryField::SetAsInteger(int32_t aValue) { SetAsLargeInt(aValue); }

void TMemoryField::SetAsLargeInt(int64_t aValue) {
  FKind = dvkInteger;
  FInt = aValue;
}

void TMemoryField::SetAsFloat(double aValue) {
  FKind = dvkFloat;
  FFloat = aValue;
}

void TMemoryField::SetAsBoolean(bool aValue) { SetAsLargeInt(aValue ? 1 : 0); }

void TMemoryField::SetAsString(const std::string& aValue) {
  FKind = dvkText;
  FText = aValue;
}

void TMemoryField::SetAsDateTime(TDateTime aValue) { SetAsFloat(aValue.Value); }

void TMemoryField::SetAsBlob(const std::string& aBytes) {
  FKind = dvkBlob;
  FText = aBytes;
}

void TMemoryField::SetValue(const Variant& aValue) {
  // A temporary parameter does the work, so fields accept the same variant types as parameters. If
  // it raises, no member of this field has changed yet.
  TParam p;
  p.SetName(FieldName());
  p.SetValue(aValue);
  TDBValueRef r = p.ValueRef();
  FKind = r.Kind;
  FInt = r.Int;
  FFloat = r.Float;
  // Copied while p still exists, as r.Text is only a view.
  FText.assign(r.Text.data(), r.Text.size());
}

TDBValueRef TMemoryField::GetValue() const {
  TDBValueRef r;
  r.Kind = FKind;
  r.Int = FInt;
  r.Float = FFloat;
  // Setting a number leaves the old text in FText, so it is passed on only for the kinds that use
  // it.
  if (FKind == dvkText || FKind == dvkBlob) r.Text = FText;
  return r;
}

// ---------------------------------------------------------------------------------------------
// TFields

TFields::~TFields() { Clear(); }

void TFields::Changed() { FGeneration = NewStamp(); }

void TFields::IndexError(int aIndex) { ListIndexError(aIndex); }

void TFields::Add(TField* aField) {
  if (!aField) return;
  // Count before the insertion is the position the field is about to get.
  aField->FIndex = Count();
  FItems.push_back(aField);
  // Every Add rebuilds the whole index; Adopt rebuilds it once for many fields.
  Rehash();
  Changed();
}

void TFields::Clear() {
  // An already empty list returns here and keeps its generation stamp.
  if (FItems.empty() && FSlotCount == 0) return;
  std::vector<TField*> items;
  items.swap(FItems);
  FHeapSlots.clear();
  FSlots = nullptr;
  FSlotCount = 0;
  // Cleared with the index before the fields are deleted, so that no remembered pointer outlives
  // its field.
  FExpected = nullptr;
  Changed();
  for (TField* f : items) delete f;
}

// The caller owns the returned fields. Their FIndex and FNext keep the old values until a list
// takes them in again.
std::vector<TField*> TFields::Release() {
  std::vector<TField*> items;
  items.swap(FItems);
  FHeapSlots.clear();
  FSlots = nullptr;
  FSlotCount = 0;
  FExpected = nullptr;
  Changed();
  return items;
}

void TFields::Adopt(std::vector<TField*>&& aFields) {
  if (!FItems.empty()) throw EListError("Adopt needs an empty field list");
  for (TField* f : aFields)
    if (!f) throw EListError("Adopt takes no nil field");
  FItems.swap(aFields);
  for (size_t i = 0; i < FItems.size(); ++i) FItems[i]->FIndex = static_cast<int>(i);
  Rehash();
  Changed();
}

// Recomputes everything derived from the order of the fields: the name index, FFirstOfName, FNext
// and FExpected. It must run after each insertion, before the next lookup.
void TFields::Rehash() {
  if (FItems.size() <= kLinearMax) {
    // Few fields: looked up by a scan, no index.
    FHeapSlots.clear();
    // A slot count of 0 is what tells LookupField to scan.
    FSlots = nullptr;
    FSlotCount = 0;
    for (size_t i = 0; i < FItems.size(); ++i) {
      TField* f = FItems[i];
      bool duplicate = false;
      for (size_t j = 0; j < i && !duplicate; ++j)
        duplicate = FItems[j]->FNameHash == f->FNameHash && SameText(FItems[j]->FFieldName, f->FFieldName);
      f->FFirstOfName = !duplicate;
      // The links form a ring in list order, the last field leading back to the first, and include
      // fields whose name is a duplicate.
      f->FNext = FItems[i + 1 < FItems.size() ? i + 1 : 0];
    }
    FExpected = FItems.empty() ? nullptr : FItems[0];
    return;
  }
  // A power of two, so that a mask can replace the modulo, and at least twice the number of
  // fields, so that an empty slot always remains to end a probe. For 20 fields the loop passes 8,
  // 16 and 32 and stops at 64.
  size_t size = 8;
  while (size < FItems.size() * 2) size *= 2;
  if (size <= kInlineSlots) {
    FHeapSlots.clear();
    // The slots now lie inside this object, so no heap storage is needed; only the part in use is
    // zeroed.
    FSlots = FInlineSlots;
    std::fill(FSlots, FSlots + size, 0);
  } else {
    FHeapSlots.assign(size, 0);
    FSlots = FHeapSlots.data();
  }
  FSlotCount = size;
  const size_t mask = size - 1;
  for (size_t i = 0; i < FItems.size(); ++i) {
    const TField* f = FItems[i];
    size_t s = f->FNameHash & mask;
    bool duplicate = false;
    // Linear probing: with mask 7 and a start at 6, occupied slots lead on to 7 and then to 0.
    while (FSlots[s] != 0) {
      const TField* other = FItems[static_cast<size_t>(FSlots[s] - 1)];
      if (other->FNameHash == f->FNameHash && SameText(other->FFieldName, f->FFieldName)) {
        duplicate = true;  // the first of a name wins
        break;
      }
      s = (s + 1) & mask;
    }
    FItems[i]->FFirstOfName = !duplicate;
    FItems[i]->FNext = FItems[i + 1 < FItems.size() ? i + 1 : 0];
    // Stored as index + 1 because 0 marks an empty slot. A duplicate gets no slot and can be
    // reached only by its position.
    if (!duplicate) FSlots[s] = static_cast<int32_t>(i + 1);
  }
  FExpected = FItems.empty() ? nullptr : FItems[0];
}

TField* TFields::LookupField(std::string_view aName) const {
  if (FItems.empty()) return nullptr;
  const uint32_t h = DBNameHash(aName);
  if (FSlotCount == 0) {
    for (TField* f : FItems)
      if (f->FFirstOfName && f->FNameHash == h && SameName(f->FFieldName, aName)) {
        FExpected = f->FNext;
        return f;
      }
    return nullptr;
  }
  const size_t mask = FSlotCount - 1;
  // The first empty slot proves the name absent, since entries are never removed singly: the table
  // is rebuilt or dropped as a whole.
  for (size_t s = h & mask; FSlots[s] != 0; s = (s + 1) & mask) {
    TField* f = FItems[static_cast<size_t>(FSlots[s] - 1)];
    if (f->FNameHash == h && SameName(f->FFieldName, aName)) {
      // The field after the hit is remembered as the likely next request; a miss leaves FExpected
      // as it was.
      FExpected = f->FNext;
      return f;
    }
  }
  return nullptr;
}

// For callers that require the field: raises where LookupField returns null.
TField* TFields::FieldByNameSlow(std::string_view aName) const {
  TField* f = LookupField(aName);
  if (!f) throw EDatabaseError(Format("Field \"%s\" not found", {aName}));
  return f;
}
