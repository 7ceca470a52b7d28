#include "Dorv.Persister.RTTI.h"

#include <cstdint>
#include <limits>

#include "DB.h"
#include "Dorv.Consts.h"
#include "Dorv.Json.h"
#include "Dorv.Nullable.h"
#include "Dorv.Variants.h"

namespace {

constexpr uint32_t kSupportedKinds = 0x10C8EBA;

// Enumerations and sets are read through the map's type information, the property's own when
// the map has none.
const TTypeInfo* TypeOf(const TDvFieldMap* aFieldMap, PPropInfo aProp) {
  return aFieldMap->PropertyTypeInfo() ? aFieldMap->PropertyTypeInfo() : aProp->PropType;
}

// The bits a set of aSetType may hold.
uint64_t SetMask(const TTypeInfo* aSetType) {
  const TTypeInfo* e = aSetType ? aSetType->CompType : nullptr;
  if (!e || e->MaxValue < 0) return 0;
  if (e->MaxValue >= 31) return 0xFFFFFFFFull;
  return (uint64_t(1) << (e->MaxValue + 1)) - 1;
}

void SetIntParam(TParam* aParam, int64_t aValue) {
  if (aValue >= std::numeric_limits<int32_t>::min() && aValue <= std::numeric_limits<int32_t>::max())
    aParam->SetAsInteger(static_cast<int32_t>(aValue));
  else
    aParam->SetAsLargeInt(aValue);  // a LongWord or a 32-member set: kept whole
}

}  // namespace

bool TRTTIPersister::IsSupportedTypeKind(TTypeKind aKind) {
  const unsigned k = static_cast<unsigned>(aKind);
  return k < 32 && ((kSupportedKinds >> k) & 1u) != 0;
}

void TRTTIPersister::RaiseError(const std::string& aOperation, const std::string& aReason) const {
  DorvRaiseError(EFieldMap::StaticClass(), ClassName(), aOperation, aReason);
}

void TRTTIPersister::RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) const {
  DorvRaiseError(EFieldMap::StaticClass(), ClassName(), aOperation, Format(aFmt, aArgs));
}

PPropInfo TRTTIPersister::PropertyOf(const TObject* aInstance, const TDvFieldMap* aFieldMap,
                                     const std::string& aOperation) const {
  if (!aInstance) RaiseError(aOperation, SErrNilArgument, {"Instance"});
  if (!aFieldMap) RaiseError(aOperation, SErrNilArgument, {"aFieldMap"});
  const std::string name = aFieldMap->GetPropertyName();
  PPropInfo prop = GetPropInfo(aInstance, name);
  if (!prop) RaiseError(aOperation, SErrUnknownProperty, {aInstance->ClassName(), name});
  return prop;
}

// ---------------------------------------------------------------------------------------------

void TRTTIPersister::PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) {
  if (!aClass || !aMap) return;
  const bool nullableClass = aClass->Implements<IDorvNullable>();
  for (PPropInfo prop : GetPropList(aClass)) {
    if (!IsSupportedTypeKind(prop->Kind())) {
      if (aMap->SkipUnknownTypes()) continue;
      RaiseError("PopulateFieldMap", SErrUnsupportedPropertyType, {prop->Name});
    }
    TDvFieldMap* fm = aMap->AddField(prop->Name, prop->Name, aMap->DefaultFieldOptions());
    fm->SetTypeInfo(prop->PropType);
    fm->SetPropInfo(prop);
    if (nullableClass || prop->StoredKind != skConstant) fm->SetOptions(fm->Options() + TDvFieldOptions{foNullable});
  }
}

// ---------------------------------------------------------------------------------------------

bool TRTTIPersister::PersistProperty(TObject* Instance, TDvFieldMap* aFieldMap, TParam* aParam) {
  static const std::string kOp = "PersistProperty";
  PPropInfo prop = PropertyOf(Instance, aFieldMap, kOp);
  if (!aParam) RaiseError(kOp, SErrNilArgument, {"aParam"});
  const std::string name = aFieldMap->GetPropertyName();

  if (aFieldMap->HasOption(foNullable)) {
    if (auto* nullable = dynamic_cast<IDorvNullable*>(Instance)) {
      if (nullable->IsNull(name)) {
        aParam->Clear();
        return true;
      }
    } else if (aFieldMap->PropInfo() && !IsStoredProp(Instance, aFieldMap->PropInfo())) {
      aParam->Clear();
      return true;
    }
  }

  const bool asString = aFieldMap->HasOption(foAsString);
  switch (aFieldMap->PropertyKind()) {
    case tkInteger:
      SetIntParam(aParam, GetOrdProp(Instance, prop));
      break;
    case tkInt64:
      aParam->SetAsLargeInt(GetInt64Prop(Instance, prop));
      break;
    case tkBool:
      aParam->SetAsBoolean(GetOrdProp(Instance, prop) != 0);
      break;
    case tkEnumeration: {
      const int64_t ord = GetOrdProp(Instance, prop);
      if (asString)
        aParam->SetAsString(GetEnumName(TypeOf(aFieldMap, prop), ord));
      else
        SetIntParam(aParam, ord);
      break;
    }
    case tkSet: {
      const int64_t bits = GetOrdProp(Instance, prop);
      if (asString)
        aParam->SetAsString(SetToString(TypeOf(aFieldMap, prop), static_cast<uint32_t>(bits), true));
      else
        SetIntParam(aParam, bits);
      break;
    }
    case tkFloat:
      aParam->SetAsFloat(GetFloatProp(Instance, prop));
      break;
    case tkSString:
    case tkAString:
    case tkWString:
    case tkUString:
      aParam->SetAsString(GetStrProp(Instance, prop));
      break;
    case tkVariant:
      aParam->SetAsString(VariantToJSON(GetVariantProp(Instance, prop)));
      break;
    case tkClass: {
      TObject* obj = GetObjectProp(Instance, prop);
      if (!obj) {
        aParam->Clear();
        aParam->SetDataType(ftString);
      } else if (auto* strings = dynamic_cast<TStrings*>(obj)) {
        aParam->SetAsString(strings->Text());
      } else {
        aParam->SetAsString(DvSerializer()->Serialize(obj));
      }
      break;
    }
    default:
      RaiseError(kOp, SErrUnsupportedPropertyType, {name});
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

bool TRTTIPersister::ApplyProperty(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField) {
  static const std::string kOp = "ApplyProperty";
  PPropInfo prop = PropertyOf(Instance, aFieldMap, kOp);
  if (!aField) RaiseError(kOp, SErrNilArgument, {"aField"});
  const std::string name = aFieldMap->GetPropertyName();
  const bool nullableMap = aFieldMap->HasOption(foNullable);
  auto* nullable = dynamic_cast<IDorvNullable*>(Instance);

  if (aField->IsNull()) {
    if (nullableMap && nullable)
      nullable->SetNull(name);
    else if (nullableMap && aFieldMap->PropInfo() && aFieldMap->PropInfo()->StoredKind == skField)
      SetStoredField(Instance, aFieldMap->PropInfo(), false);

    switch (aFieldMap->PropertyKind()) {
      case tkInteger:
      case tkBool:
      case tkEnumeration:
      case tkSet:
        SetOrdProp(Instance, prop, 0);
        break;
      case tkInt64:
        SetInt64Prop(Instance, prop, 0);
        break;
      case tkFloat:
        SetFloatProp(Instance, prop, 0);
        break;
      case tkSString:
      case tkAString:
      case tkWString:
      case tkUString:
        SetStrProp(Instance, prop, std::string());
        break;
      case tkVariant:
        SetVariantProp(Instance, prop, Null());
        break;
      case tkClass:
        break;  // an object is left as it is
      default:
        RaiseError(kOp, SErrUnsupportedPropertyType, {name});
    }
    return true;
  }

  const bool asString = aFieldMap->HasOption(foAsString);
  switch (aFieldMap->PropertyKind()) {
    case tkInteger: {
      const int64_t v = aField->AsLargeInt();
      const TTypeInfo* ti = prop->PropType;
      if (ti && (v < ti->MinValue || v > ti->MaxValue)) RaiseError(kOp, SErrPropertyValueOutOfRange, {v, name});
      SetOrdProp(Instance, prop, v);
      break;
    }
    case tkInt64:
      SetInt64Prop(Instance, prop, aField->AsLargeInt());
      break;
    case tkBool:
      SetOrdProp(Instance, prop, aField->AsBoolean() ? 1 : 0);
      break;
    case tkEnumeration: {
      const TTypeInfo* ti = TypeOf(aFieldMap, prop);
      if (asString) {
        const std::string text = aField->AsString();
        const int64_t ord = text.empty() ? -1 : GetEnumValue(ti, text);
        if (ord < 0) RaiseError(kOp, SErrUnknownEnumValue, {text, name});
        SetOrdProp(Instance, prop, ord);
      } else {
        const int64_t v = aField->AsLargeInt();
        if (!ti || v < ti->MinValue || v > ti->MaxValue) RaiseError(kOp, SErrPropertyValueOutOfRange, {v, name});
        SetOrdProp(Instance, prop, v);
      }
      break;
    }
    case tkSet: {
      const TTypeInfo* ti = TypeOf(aFieldMap, prop);
      if (asString) {
        SetOrdProp(Instance, prop, StringToSet(ti, aField->AsString()));
      } else {
        const int64_t v = aField->AsLargeInt();
        if (v < 0 || (static_cast<uint64_t>(v) & ~SetMask(ti)) != 0)
          RaiseError(kOp, SErrPropertyValueOutOfRange, {v, name});
        SetOrdProp(Instance, prop, v);
      }
      break;
    }
    case tkFloat:
      SetFloatProp(Instance, prop, aField->AsFloat());
      break;
    case tkSString:
    case tkAString:
    case tkWString:
    case tkUString:
      SetStrProp(Instance, prop, aField->AsString());
      break;
    case tkVariant:
      SetVariantProp(Instance, prop, JSONToVariant(aField->AsString()));
      break;
    case tkClass: {
      TObject* obj = GetObjectProp(Instance, prop);
      if (!obj) {
        const TClass cls = prop->PropType ? prop->PropType->ClassType() : nullptr;
        if (!cls) RaiseError(kOp, SErrUnsupportedPropertyType, {name});
        obj = cls->Create();
        try {
          SetObjectProp(Instance, prop, obj);
        } catch (...) {
          obj->Free();
          throw;
        }
      }
      if (auto* strings = dynamic_cast<TStrings*>(obj))
        strings->SetText(aField->AsString());
      else
        DvSerializer()->Deserialize(aField->AsString(), obj);
      break;
    }
    default:
      RaiseError(kOp, SErrUnsupportedPropertyType, {name});
  }

  if (nullableMap) {
    if (nullable)
      nullable->ClearNull(name);
    else if (aFieldMap->PropInfo())
      SetStoredField(Instance, aFieldMap->PropInfo(), true);
  }
  return true;
}
