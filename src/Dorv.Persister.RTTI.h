// The persister that works on published properties: builds a class's field map from them and
// moves values between properties and statement parameters or result fields.
#pragma once

#include <string>
#include <string_view>

#include "Dorv.Fields.h"
#include "Dorv.Registry.h"
#include "Dorv.Types.h"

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
  PPropInfo PropertyOf(const TObject* aInstance, const TDvFieldMap* aFieldMap,
                       const std::string& aOperation) const;
};
