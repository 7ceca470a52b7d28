// Database basics: field types, statement parameters and result fields with their conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"
#include "Variants.h"

// Field types, in the platform's order.
enum TFieldType : uint8_t {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate,
  ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo,
  ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint
};
DV_ENUM(TFieldType, ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency,
        ftBCD, ftDate, ftTime, ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic,
        ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary, ftCursor, ftFixedChar, ftWideString,
        ftLargeint)
std::string FieldTypeName(TFieldType aType);  // "ftString", ...

enum TParamType : uint8_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };
DV_ENUM(TParamType, ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult)

// Storage class of one value, as the database hands it out.
enum TDBValueKind : uint8_t { dvkNull, dvkInteger, dvkFloat, dvkText, dvkBlob };

// A value seen in place: the text of dvkText and dvkBlob points into its owner's storage and
// stays valid until the owner changes.
struct TDBValueRef {
  TDBValueKind Kind = dvkNull;
  int64_t Int = 0;
  double Float = 0;
  std::string_view Text;
};

// ---------------------------------------------------------------------------------------------
// Parameters. A parameter holds NULL or one typed value; each typed setter also sets DataType.
// Getters convert: a NULL reads as 0, "" or False; a text that is no number raises EConvertError.

class TParams;

class TParam : public TPersistent {
public:
  explicit TParam(TParams* aOwner = nullptr);
  ~TParam() override;

  TParams* Collection() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aName);
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType aType) { FDataType = aType; }
  TParamType ParamType() const { return FParamType; }
  void SetParamType(TParamType aType) { FParamType = aType; }

  bool IsNull() const { return FKind == dvkNull; }
  // NULL, keeping DataType.
  void Clear();

  int32_t AsInteger() const;
  void SetAsInteger(int32_t aValue);
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t aValue);
  double AsFloat() const;
  void SetAsFloat(double aValue);
  bool AsBoolean() const;
  void SetAsBoolean(bool aValue);
  std::string AsString() const;
  void SetAsString(const std::string& aValue);
  void SetAsString(std::string&& aValue);
  void SetAsString(const char* aValue) { SetAsString(std::string(aValue ? aValue : "")); }
  std::string AsMemo() const { return AsString(); }
  void SetAsMemo(const std::string& aValue);
  TDateTime AsDateTime() const;
  void SetAsDateTime(TDateTime aValue);
  std::string AsBlob() const { return AsString(); }
  void SetAsBlob(const std::string& aBytes);

  // Null for NULL; otherwise a variant of the natural type of DataType and the value.
  Variant Value() const;
  // Empty and Null clear the value (DataType stays); other variants set value and DataType.
  void SetValue(const Variant& aValue);

  // The stored value without conversion (what binding sends to the database).
  TDBValueRef ValueRef() const {
    TDBValueRef r;
    r.Kind = FKind;
    r.Int = FInt;
    r.Float = FFloat;
    if (FKind == dvkText || FKind == dvkBlob) r.Text = FText;
    return r;
  }

  void Assign(TPersistent* aSource) override;

  DV_CLASS(TParam, TPersistent);

private:
  friend class TParams;
  std::string FName;
  TFieldType FDataType = ftUnknown;
  TParamType FParamType = ptUnknown;
  TDBValueKind FKind = dvkNull;
  int64_t FInt = 0;
  double FFloat = 0;
  std::string FText;
  TParams* FOwner = nullptr;
};

class TParams : public TPersistent {
public:
  TParams() = default;
  ~TParams() override;

  int Count() const { return static_cast<int>(FItems.size()); }
  // EListError out of range.
  TParam* Items(int aIndex) const {
    if (static_cast<size_t>(aIndex) >= FItems.size()) IndexError(aIndex);
    return FItems[static_cast<size_t>(aIndex)];
  }
  TParam* operator[](int aIndex) const { return Items(aIndex); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // Every parameter NULL again, of unknown data type, an input; names and list stay.
  void ClearValues();

  // A new parameter at the end.
  TParam* Add();
  TParam* CreateParam(TFieldType aType, const std::string& aName, TParamType aParamType = ptInput);
  // For owners that drop and make parameter lists often: Release empties the list and hands
  // over its parameters, detached, in list order, together with the list's storage; Adopt
  // makes aItems (parameters of no list) the whole list of an empty one.
  // aDistinctNames: the caller vouches that no two names are equal (ASCII case-insensitive).
  std::vector<TParam*> Release();
  void Adopt(std::vector<TParam*>&& aItems, bool aDistinctNames = false);
  // Takes ownership; the parameter leaves its previous list.
  void AddParam(TParam* aParam);
  void RemoveParam(TParam* aParam);  // detaches without freeing
  void Delete(int aIndex);
  void Clear();

  // The first parameter of that name (ASCII case-insensitive), nullptr when none.
  TParam* FindParam(std::string_view aName) const {
    if (TParam* p = HintedParam(aName)) return p;
    return LookupParam(aName);
  }
  // As FindParam; raises EDatabaseError "Parameter "<name>" not found" when none.
  TParam* ParamByName(std::string_view aName) const {
    if (TParam* p = HintedParam(aName)) return p;
    return ParamByNameSlow(aName);
  }
  int IndexOf(const TParam* aParam) const;

  // Replaces the whole list with copies of the source's parameters (names, types, values).
  void Assign(TPersistent* aSource) override;
  // Copies the values of same-named parameters of the source; others are left as they are.
  void AssignValues(const TParams* aSource);

  // Changes with every structural change (add, remove, rename), so that users can cache
  // name lookups.
  uint64_t Version() const { return FVersion; }

  DV_CLASS(TParams, TPersistent);

private:
  friend class TParam;
  // Callers usually set parameters in statement order, spelled as in the statement: try the
  // parameter after the last one found.
  TParam* HintedParam(std::string_view aName) const {
    if (FHint >= FItems.size()) return nullptr;
    TParam* p = FItems[FHint];
    if (p->FName.size() != aName.size()) return nullptr;
    const char* a = p->FName.data();
    for (size_t i = 0; i < aName.size(); ++i)
      if (a[i] != aName[i]) return nullptr;
    if (HasDuplicateNames()) return nullptr;
    FHint = FHint + 1 < FItems.size() ? FHint + 1 : 0;
    return p;
  }
  TParam* LookupParam(std::string_view aName) const;
  TParam* ParamByNameSlow(std::string_view aName) const;
  [[noreturn]] static void IndexError(int aIndex);
  void Changed() {
    ++FVersion;
    FHint = 0;
    FDuplicatesKnown = false;
  }
  bool HasDuplicateNames() const {
    if (!FDuplicatesKnown) FindDuplicateNames();
    return FHasDuplicates;
  }
  void FindDuplicateNames() const;
  std::vector<TParam*> FItems;
  uint64_t FVersion = 1;
  mutable size_t FHint = 0;  // where the next lookup probably hits
  mutable bool FDuplicatesKnown = false;
  mutable bool FHasDuplicates = false;
};

// ---------------------------------------------------------------------------------------------
// Result fields. A field reads the value of the current row through its source; the
// conversions go by the value's storage class:
//   integer -> text: decimal; float -> text: shortest round-trip form with ".";
//   text -> integer or float: strict parse, else EConvertError;
//   integer or float -> Boolean: not 0; text -> Boolean: "true", "false", "1", "0" in any case;
//   text -> date-time: a number of days, or "yyyy-mm-dd[ hh:nn[:ss[.zzz]]]" (also with "T");
//   a float -> integer rounds to the nearest (ties to even); a value out of the target's range raises
//   EConvertError; NULL reads as 0, "", False.

class TField : public TObject {
public:
  TField(std::string aFieldName, TFieldType aDataType);
  ~TField() override;

  const std::string& FieldName() const { return FFieldName; }
  TFieldType DataType() const { return FDataType; }
  int Index() const { return FIndex; }

  bool IsNull() const { return GetKind() == dvkNull; }
  // The values' own storage class is read without a further call.
  int32_t AsInteger() const {
    const TDBValueRef v = GetValue();
    if (v.Kind == dvkInteger && v.Int >= INT32_MIN && v.Int <= INT32_MAX) return static_cast<int32_t>(v.Int);
    return ToInteger(v);
  }
  int64_t AsLargeInt() const {
    const TDBValueRef v = GetValue();
    return v.Kind == dvkInteger ? v.Int : ToLargeInt(v);
  }
  double AsFloat() const {
    const TDBValueRef v = GetValue();
    return v.Kind == dvkFloat ? v.Float : ToFloat(v);
  }
  bool AsBoolean() const;
  std::string AsString() const {
    const TDBValueRef v = GetValue();
    return v.Kind == dvkText ? std::string(v.Text) : ToText(v);
  }
  std::string AsMemo() const { return AsString(); }
  TDateTime AsDateTime() const;
  // Null for NULL; Boolean and date-time data types give those variant types.
  Variant Value() const;
  // The value of the current row without conversion; a text is valid until the row changes.
  TDBValueRef ValueRef() const { return GetValue(); }
  // Whether the value is of that storage class, then aValue is set (a NULL is of none): for
  // readers that take one storage class as it is and any other through ValueRef.
  bool IntValue(int64_t& aValue) const { return GetIntValue(aValue); }
  bool FloatValue(double& aValue) const { return GetFloatValue(aValue); }
  bool TextValue(std::string_view& aValue) const { return GetTextValue(aValue); }

  DV_CLASS(TField, TObject);

protected:
  virtual TDBValueKind GetKind() const = 0;
  virtual TDBValueRef GetValue() const = 0;
  // Through GetValue; a field may read its one storage class more cheaply.
  virtual bool GetIntValue(int64_t& aValue) const;
  virtual bool GetFloatValue(double& aValue) const;
  virtual bool GetTextValue(std::string_view& aValue) const;

private:
  friend class TFields;
  int32_t ToInteger(const TDBValueRef& aValue) const;
  int64_t ToLargeInt(const TDBValueRef& aValue) const;
  double ToFloat(const TDBValueRef& aValue) const;
  std::string ToText(const TDBValueRef& aValue) const;
  std::string FFieldName;
  TFieldType FDataType;
  int FIndex = -1;
  uint32_t FNameHash = 0;
  bool FFirstOfName = true;  // no earlier field has the same name
  TField* FNext = nullptr;   // the field after this one in its list (the first after the last)
};

// A field that holds its own value: for building rows by hand and for tests of value movers.
class TMemoryField : public TField {
public:
  explicit TMemoryField(std::string aFieldName, TFieldType aDataType = ftUnknown);

  void Clear();
  void SetAsInteger(int32_t aValue);
  void SetAsLargeInt(int64_t aValue);
  void SetAsFloat(double aValue);
  void SetAsBoolean(bool aValue);  // stored as 1 or 0, as databases keep Booleans
  void SetAsString(const std::string& aValue);
  void SetAsDateTime(TDateTime aValue);  // stored as the day number
  void SetAsBlob(const std::string& aBytes);
  void SetValue(const Variant& aValue);

  DV_CLASS(TMemoryField, TField);

protected:
  TDBValueKind GetKind() const override { return FKind; }
  TDBValueRef GetValue() const override;

private:
  TDBValueKind FKind = dvkNull;
  int64_t FInt = 0;
  double FFloat = 0;
  std::string FText;
};

// An owning, ordered list of fields with a case-insensitive name index.
class TFields : public TObject {
public:
  TFields() = default;
  ~TFields() override;

  int Count() const { return static_cast<int>(FItems.size()); }
  // EListError out of range.
  TField* Items(int aIndex) const {
    if (static_cast<size_t>(aIndex) >= FItems.size()) IndexError(aIndex);
    return FItems[static_cast<size_t>(aIndex)];
  }
  TField* operator[](int aIndex) const { return Items(aIndex); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  void Add(TField* aField);  // takes ownership
  void Clear();
  // For owners that drop and make field lists often: Release empties the list and hands over
  // its fields in order (the caller owns them); Adopt makes aFields the whole list of an empty
  // one.
  std::vector<TField*> Release();
  void Adopt(std::vector<TField*>&& aFields);
  // A value that every change of the list (a field added, the list cleared, released or
  // adopted) replaces by one never used before: the same value means the same field objects.
  uint64_t Generation() const { return FGeneration; }
  // The first field of that name (ASCII case-insensitive), nullptr when none.
  TField* FindField(std::string_view aName) const {
    if (TField* f = HintedField(aName)) return f;
    return LookupField(aName);
  }
  // As FindField; raises EDatabaseError "Field "<name>" not found" when none.
  TField* FieldByName(std::string_view aName) const {
    if (TField* f = HintedField(aName)) return f;
    return FieldByNameSlow(aName);
  }

  DV_CLASS(TFields, TObject);

private:
  void Changed();
  uint64_t FGeneration = 0;
  // Rows are usually read field after field, spelled as the columns are: try the field after
  // the last one found.
  TField* HintedField(std::string_view aName) const {
    TField* f = FExpected;
    if (!f || !f->FFirstOfName || f->FFieldName.size() != aName.size()) return nullptr;
    const char* a = f->FFieldName.data();
    for (size_t i = 0; i < aName.size(); ++i)
      if (a[i] != aName[i]) return nullptr;
    FExpected = f->FNext;
    return f;
  }
  TField* LookupField(std::string_view aName) const;
  TField* FieldByNameSlow(std::string_view aName) const;
  [[noreturn]] static void IndexError(int aIndex);
  void Rehash();
  std::vector<TField*> FItems;
  // The name index, open addressing: field index + 1, 0 for free. Small tables live inside
  // the list.
  static constexpr size_t kInlineSlots = 16;
  static constexpr size_t kLinearMax = 4;
  int32_t FInlineSlots[kInlineSlots] = {};
  std::vector<int32_t> FHeapSlots;
  int32_t* FSlots = nullptr;
  size_t FSlotCount = 0;
  mutable TField* FExpected = nullptr;
};

// ASCII case-insensitive hash of a name.
uint32_t DBNameHash(std::string_view aName);
