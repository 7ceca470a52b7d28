// The persister that works on published properties: builds a class's field map from them and
// moves values between properties and statement parameters or result fields.
#pragma once

#include <string>
#include <string_view>

#include "Dorv.Fields.h"
#include "Dorv.Registry.h"
#include "Dorv.Types.h"

struct TDBValueRef;

// Column forms by property kind:
//   integers and Booleans: numbers; enumerations and sets: ordinal / bits, or with foAsString
//   the value name / "[a,b]"; floats and date-times: the float (date-times as day numbers);
//   strings: text; variants: JSON text; a string list: its text; any other object: its JSON
//   text (no object: NULL).
// NULL: only with foNullable, marked either through IDorvNullable on the object, or by the
// property's "stored" access (a Boolean field is written back on load, a method only read).
// A value that does not fit its property (beyond an integer's range, an ordinal outside an
// enumeration, set bits beyond its members) raises EFieldMap; nothing is truncated.
class TRTTIPersister : public TDvPersister {
public:
  // The kinds with a column form: integer, enumeration, float, set, the string kinds, variant,
  // class, Boolean and Int64.
  static bool IsSupportedTypeKind(TTypeKind aKind);

  void PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) override;
  bool ApplyProperty(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField) override;
  bool PersistProperty(TObject* Instance, TDvFieldMap* aFieldMap, TParam* aParam) override;

  // EFieldMap with "TRTTIPersister.<operation>: <reason>"; nothing is logged.
  [[noreturn]] void RaiseError(const std::string& aOperation, const std::string& aReason) const;
  [[noreturn]] void RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) const;

  DV_CLASS(TRTTIPersister, TDvPersister);

private:
  // The property a field map stands for on an object: the map's own when the object's class
  // carries it, else the one its name finds. Direct: the property is of the map's kind, so that
  // its accessor may be called as it is.
  struct TPropRef {
    PPropInfo Prop;
    bool Direct;
  };
  TPropRef PropertyOf(const TObject* aInstance, const TDvFieldMap* aFieldMap,
                      const std::string& aOperation) const;
  // The general forms of PersistProperty and ApplyProperty (aValue: the field's value as read).
  [[gnu::noinline]] bool PersistPropertyOf(TObject* Instance, TDvFieldMap* aFieldMap, TParam* aParam, TPropRef aRef);
  bool ApplyPropertyOf(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField, const TPropRef& aRef,
                       const TDBValueRef& aValue);
  // The same after the field's value is read (kept out of ApplyProperty's common path).
  [[gnu::noinline]] bool ApplyPropertyOf(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField, TPropRef aRef);
  // The property by the map's name; raises for nil arguments and an unknown name.
  PPropInfo LookUpProperty(const TObject* aInstance, const TDvFieldMap* aFieldMap,
                           const std::string& aOperation) const;
};

// The property aFieldMap stands for on aInstance, as GetPropInfo finds it by the map's property
// name (nil when the class has none): the map's own when the object's class carries it, without
// a search by name.
PPropInfo DvFieldMapProperty(const TObject* aInstance, const TDvFieldMap* aFieldMap);
