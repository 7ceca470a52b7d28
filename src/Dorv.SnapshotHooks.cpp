#include "Dorv.SnapshotHooks.h"

#include <algorithm>
#include <memory>

#include "Dorv.Consts.h"
#include "Dorv.Json.h"
#include "Dorv.Persister.RTTI.h"

namespace {

PPropInfo PropertyOf(const TObject* AInstance, const TDvFieldMap* AField) {
  PPropInfo prop = DvFieldMapProperty(AInstance, AField);
  if (!prop) throw EPropertyError(Format(SErrUnknownProperty, {AInstance->ClassName(), AField->GetPropertyName()}));
  return prop;
}

// The property's accessor straight when the checked reader would call it (the property found is
// the object's own, so only its kind is checked); else the checked reader, with its error.
int64_t OrdOf(const TObject* AInstance, PPropInfo AProp) {
  return AProp->Accessor && IsOrdinalKind(AProp->Kind()) ? AProp->Accessor->GetOrd(AInstance)
                                                         : GetOrdProp(AInstance, AProp);
}
double FloatOf(const TObject* AInstance, PPropInfo AProp) {
  return AProp->Accessor && AProp->Kind() == tkFloat ? AProp->Accessor->GetFloat(AInstance)
                                                     : GetFloatProp(AInstance, AProp);
}
std::string StrOf(const TObject* AInstance, PPropInfo AProp) {
  return AProp->Accessor && IsStringKind(AProp->Kind()) ? AProp->Accessor->GetStr(AInstance)
                                                        : GetStrProp(AInstance, AProp);
}

Variant ReadValue(const TObject* AInstance, const TDvFieldMap* AField) {
  PPropInfo prop = PropertyOf(AInstance, AField);

  switch (AField->PropertyKind()) {
    case tkInteger:
    case tkEnumeration:
    case tkSet:
    case tkBool:
    case tkInt64:
      return Variant(static_cast<int64_t>(OrdOf(AInstance, prop)));
    case tkFloat:
      return Variant(FloatOf(AInstance, prop));
    case tkSString:
    case tkAString:
    case tkWString:
    case tkUString:
      return Variant(StrOf(AInstance, prop));
    case tkVariant:
      return GetVariantProp(AInstance, prop);
    case tkClass: {
      const TObject* value = GetObjectProp(AInstance, prop);
      if (!value) return Variant::Null();
      if (const auto* strings = dynamic_cast<const TStrings*>(value)) return Variant(strings->Text());
      return Variant(DvSerializer()->Serialize(value));
    }
    default:
      return Variant();
  }
}

// The string kinds the capture reads as strings.
bool IsCapturedText(TTypeKind aKind) {
  return aKind == tkSString || aKind == tkAString || aKind == tkWString || aKind == tkUString;
}

// Whether a captured element and a current one differ, by the rule of DorvComputeDirtyFields.
bool Differ(const Variant& aWas, const Variant& aNow) {
  if (aWas.IsEmpty() && aNow.IsEmpty()) return false;
  if (aWas.IsNull() && aNow.IsNull()) return false;
  if (aWas.IsEmpty() || aNow.IsEmpty() || aWas.IsNull() || aNow.IsNull()) return true;
  return !VarSameValue(aWas, aNow);
}

}  // namespace

Variant DorvCapturePropertyValue(const TObject* AInstance, const TDvFieldMap* AField) {
  return ReadValue(AInstance, AField);
}

bool DorvFieldDiffers(const Variant& AOriginal, const TObject* AInstance, const TDvFieldMap* AField) {
  if (IsCapturedText(AField->PropertyKind())) {
    // A text kept in a field is compared where it is.
    PPropInfo prop = PropertyOf(AInstance, AField);
    const std::string* text = prop->Accessor && IsCapturedText(prop->Kind()) ? prop->Accessor->StrField(AInstance) : nullptr;
    if (text && AOriginal.IsStr()) return AOriginal.AsString() != *text;
    if (text && (AOriginal.IsEmpty() || AOriginal.IsNull())) return true;
  }
  return Differ(AOriginal, ReadValue(AInstance, AField));
}

void DorvCapturePropertyValuesInto(TDvVariantArray& AValues, const TObject* AInstance, TDvFieldMapList* AFieldMap) {
  if (!AFieldMap) {
    AValues.clear();
    return;
  }
  if (!AInstance) throw EPropertyError(Format(SErrNilArgument, {"AInstance"}));
  AValues.resize(static_cast<size_t>(AFieldMap->Count()));
  size_t i = 0;
  for (TDvFieldMap* fm : *AFieldMap) {
    if (fm->HasOption(foInKey) || fm->HasOption(foInUpdate))
      AValues[i] = ReadValue(AInstance, fm);
    else
      AValues[i] = Variant();
    ++i;
  }
}

TDvVariantArray DorvCapturePropertyValues(const TObject* AInstance, TDvFieldMapList* AFieldMap) {
  TDvVariantArray result;
  if (!AFieldMap) return result;
  if (!AInstance) throw EPropertyError(Format(SErrNilArgument, {"AInstance"}));
  result.resize(static_cast<size_t>(AFieldMap->Count()));
  size_t i = 0;
  for (TDvFieldMap* fm : *AFieldMap) {
    if (fm->HasOption(foInKey) || fm->HasOption(foInUpdate)) result[i] = ReadValue(AInstance, fm);
    ++i;
  }
  return result;
}

TStringList* DorvComputeDirtyFields(const TDvVariantArray& AOriginal, const TDvVariantArray& ACurrent,
                                    TDvFieldMapList* AFieldMap, const TUTF8StringArray& AMarkedDirty) {
  auto result = std::make_unique<TStringList>();
  result->SetCaseSensitive(false);
  result->SetDuplicates(dupIgnore);
  result->SetSorted(true);

  if (AFieldMap) {
    const size_t common = std::min(AOriginal.size(), ACurrent.size());
    size_t i = 0;
    for (TDvFieldMap* fm : *AFieldMap) {
      if (i >= common) break;
      if (fm->HasOption(foInUpdate)) {
        if (Differ(AOriginal[i], ACurrent[i])) result->Add(fm->GetPropertyName());
      }
      ++i;
    }
  }
  for (const std::string& name : AMarkedDirty) result->Add(name);
  return result.release();
}
