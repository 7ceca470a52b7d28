#include "Dorv.SnapshotHooks.h"

#include <algorithm>
#include <memory>

#include "Dorv.Consts.h"
#include "Dorv.Json.h"

namespace {

Variant ReadValue(const TObject* AInstance, const TDvFieldMap* AField) {
  const std::string name = AField->GetPropertyName();
  PPropInfo prop = GetPropInfo(AInstance, name);
  if (!prop) throw EPropertyError(Format(SErrUnknownProperty, {AInstance->ClassName(), name}));

  switch (AField->PropertyKind()) {
    case tkInteger:
    case tkEnumeration:
    case tkSet:
    case tkBool:
    case tkInt64:
      return Variant(static_cast<int64_t>(GetOrdProp(AInstance, prop)));
    case tkFloat:
      return Variant(GetFloatProp(AInstance, prop));
    case tkSString:
    case tkAString:
    case tkWString:
    case tkUString:
      return Variant(GetStrProp(AInstance, prop));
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

}  // namespace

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
        const Variant& was = AOriginal[i];
        const Variant& now = ACurrent[i];
        bool changed;
        if (was.IsEmpty() && now.IsEmpty())
          changed = false;
        else if (was.IsNull() && now.IsNull())
          changed = false;
        else if (was.IsEmpty() || now.IsEmpty() || was.IsNull() || now.IsNull())
          changed = true;
        else
          changed = !VarSameValue(was, now);
        if (changed) result->Add(fm->GetPropertyName());
      }
      ++i;
    }
  }
  for (const std::string& name : AMarkedDirty) result->Add(name);
  return result.release();
}
