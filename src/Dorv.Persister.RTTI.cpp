/*
 * Moves values between an object's published properties and statement parameters or result fields,
 * as a field map directs, and builds such maps from a class's properties. Both directions first
 * settle which property the map stands for on the object and whether its accessor may be called
 * directly. Properties that cannot be NULL then try a short path by storage class; what this
 * leaves goes to a general path, which handles NULL marks, text forms and range errors. The NULL
 * state of a property is kept by the object itself, through IDorvNullable or the property's stored
 * access, and the map's options decide whether it is looked at.
 */
#include "Dorv.Persister.RTTI.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "DB.h"
#include "Dorv.Consts.h"
#include "Dorv.Json.h"
#include "Dorv.Nullable.h"
#include "Dorv.Variants.h"

namespace {

// One bit for each kind, at the position of the kind's ordinal; a kind whose bit is clear gets no
// field map.
constexpr uint32_t kSupportedKinds = 0x10C8EBA;

// Enumerations and sets are read through the map's type information, the property's own when
// the map has none.
const TTypeInfo* TypeOf(const TDvFieldMap* aFieldMap, PPropInfo aProp) {
  return aFieldMap->PropertyTypeInfo() ? aFieldMap->PropertyTypeInfo() : aProp->PropType;
}

// The bits a set of aSetType may hold.
uint64_t SetMask(const TTypeInfo* aSetType) {
  // A set type names its element type in CompType. Without one, or with a negative top ordinal,
  // the mask is 0, so that for such a set ApplyPropertyOf accepts no number but 0.
  const TTypeInfo* e = aSetType ? aSetType->CompType : nullptr;
  if (!e || e->MaxValue < 0) return 0;
  // From a top ordinal of 31 on, the mask stays at 32 bits, however many members the element type
  // declares.
  if (e->MaxValue >= 31) return 0xFFFFFFFFull;
  // A top ordinal of 4 gives (1 << 5) - 1 = 31, the bits 0 to 4.
  return (uint64_t(1) << (e->MaxValue + 1)) - 1;
}

// Whether objects of aClass carry aProp as their property of its name: it is declared by aClass
// or an ancestor and not redeclared on the way down.
bool ClassCarries(TClass aClass, PPropInfo aProp) {
  const TClass declaring = aProp->DeclaringClass;
  // Climbs from the object's class towards the declaring class. Running out of ancestors means
  // that aClass does not descend from it, and the property's accessor must not be used on the
  // object.
  for (TClass c = aClass; c; c = c->ClassParent()) {
    if (c == declaring) return true;
    // A nearer class that publishes the same name hides the ancestor's property, so aProp would
    // reach the wrong one. The names compare without regard to case, as property names do.
    for (const TPropInfo& own : c->OwnProperties())
      if (SameText(own.Name, aProp->Name)) return false;
  }
  return false;
}

// Property access: straight through the accessor when the property is known to fit the object
// and the kind, else through the checked access.
int64_t OrdOf(const TObject* aObj, PPropInfo aProp, bool aDirect) {
  return aDirect ? aProp->Accessor->GetOrd(aObj) : GetOrdProp(aObj, aProp);
}
void SetOrd(TObject* aObj, PPropInfo aProp, bool aDirect, int64_t aValue) {
  if (aDirect)
    aProp->Accessor->SetOrd(aObj, aValue);
  else
    SetOrdProp(aObj, aProp, aValue);
}
int64_t Int64Of(const TObject* aObj, PPropInfo aProp, bool aDirect) {
  // The accessor has one integer channel, GetOrd and SetOrd, for Int64 too; only the checked
  // access has functions of its own for it.
  return aDirect ? aProp->Accessor->GetOrd(aObj) : GetInt64Prop(aObj, aProp);
}
void SetInt64(TObject* aObj, PPropInfo aProp, bool aDirect, int64_t aValue) {
  if (aDirect)
    aProp->Accessor->SetOrd(aObj, aValue);
  else
    SetInt64Prop(aObj, aProp, aValue);
}
double FloatOf(const TObject* aObj, PPropInfo aProp, bool aDirect) {
  return aDirect ? aProp->Accessor->GetFloat(aObj) : GetFloatProp(aObj, aProp);
}
void SetFloat(TObject* aObj, PPropInfo aProp, bool aDirect, double aValue) {
  if (aDirect)
    aProp->Accessor->SetFloat(aObj, aValue);
  else
    SetFloatProp(aObj, aProp, aValue);
}
std::string StrOf(const TObject* aObj, PPropInfo aProp, bool aDirect) {
  return aDirect ? aProp->Accessor->GetStr(aObj) : GetStrProp(aObj, aProp);
}
void SetStr(TObject* aObj, PPropInfo aProp, bool aDirect, const std::string& aValue) {
  if (aDirect)
    aProp->Accessor->SetStr(aObj, aValue);
  else
    SetStrProp(aObj, aProp, aValue);
}

// Sets a string property from a text in place. A property kept in a field takes the text
// straight; any other gets it through a buffer kept by the thread, so that the property's own
// copy is the only allocation (a setter that loads again meanwhile gets a buffer of its own).
void SetStrFromText(TObject* aObj, PPropInfo aProp, bool aDirect, std::string_view aText) {
  // StrField answers nil for a property that is not kept in a field; its setter must then run, and
  // that takes a std::string.
  if (aDirect && aProp->Accessor->StrField(aObj)) {
    aProp->Accessor->SetStrText(aObj, aText);
    return;
  }
  struct TBuffer {
    std::string Text;
    bool InUse = false;
  };
  thread_local TBuffer buffer;
  // The outer call still lends buffer.Text to a running setter by reference. Filling it again here
  // would change the text under that setter, so the nested call pays for a copy.
  if (buffer.InUse) {
    SetStr(aObj, aProp, aDirect, std::string(aText));
    return;
  }
  // Gives the buffer back in its destructor, so that a setter that raises does not leave it marked
  // as in use for the rest of the thread's life.
  struct TUse {
    TBuffer& B;
    explicit TUse(TBuffer& b) : B(b) { B.InUse = true; }
    ~TUse() {
      B.InUse = false;
      // One very long text would otherwise keep its memory for as long as the thread lives.
      // Swapping with a temporary releases it, which clear() need not do.
      if (B.Text.capacity() > 4096) std::string().swap(B.Text);
    }
  } use(buffer);
  buffer.Text.assign(aText.data(), aText.size());
  SetStr(aObj, aProp, aDirect, buffer.Text);
}

// Whether aValue lies beyond the range of a single-precision property (NaN and the infinities
// are its own values).
bool BeyondSingle(PPropInfo aProp, double aValue) {
  // Only the magnitude counts: 1e39 is beyond the limit of about 3.4e38, while 0.1, which a single
  // merely rounds, is not. A property without type information is never beyond.
  return aProp->PropType && aProp->PropType->FloatType == ftSingle && std::isfinite(aValue) &&
         std::fabs(aValue) > static_cast<double>(std::numeric_limits<float>::max());
}

// A value of the property's own storage class for a property of the map's kind that cannot be
// NULL, straight into the field or through the accessor: false, with nothing set, for any other
// value (also one beyond the property's range), which the general path then reads and reports.
bool ApplyOwnClass(TObject* aObj, TTypeKind aKind, PPropInfo aProp, const TField& aField) {
  // The accessor is used without a test, so callers must have found the property to be Direct.
  // Each case finishes its checks before it writes, which lets the caller start over on the
  // general path after a false.
  const TPropAccessor& access = *aProp->Accessor;
  using S = TPropAccessor;
  switch (aKind) {
    case tkInteger: {
      int64_t v;
      if (!aField.IntValue(v)) return false;
      const TTypeInfo* ti = aProp->PropType;
      // No error is raised here: the general path repeats the test and reports the value together
      // with the property name.
      if (ti && (v < ti->MinValue || v > ti->MaxValue)) return false;
      // A slot of exactly this type is written in place, without the accessor call; a property
      // stored in any other way goes through SetOrd.
      if (access.SlotType == S::stInt32)
        access.Slot<int32_t>(aObj) = static_cast<int32_t>(v);
      else
        access.SetOrd(aObj, v);
      return true;
    }
    case tkInt64: {
      int64_t v;
      if (!aField.IntValue(v)) return false;
      if (access.SlotType == S::stInt64)
        access.Slot<int64_t>(aObj) = v;
      else
        access.SetOrd(aObj, v);
      return true;
    }
    case tkFloat: {
      double v;
      if (!aField.FloatValue(v)) return false;
      if (access.SlotType == S::stDouble) {
        access.Slot<double>(aObj) = v;
      } else if (access.SlotType == S::stDateTime) {
        access.Slot<TDateTime>(aObj) = TDateTime(v);
      } else {
        // Double and date-time slots take any double; here the property may be a single, and a
        // value beyond it must be refused before the accessor narrows it.
        if (BeyondSingle(aProp, v)) return false;
        access.SetFloat(aObj, v);
      }
      return true;
    }
    case tkAString:
    case tkWString:
    case tkUString:
    case tkSString: {
      std::string_view t;
      if (!aField.TextValue(t)) return false;
      if (access.SlotType == S::stString && aKind != tkSString)  // a short string is cut by the accessor
        access.Slot<std::string>(aObj).assign(t.data(), t.size());
      else
        SetStrFromText(aObj, aProp, true, t);
      return true;
    }
    // Booleans, enumerations, sets, variants and objects need conversions or type information that
    // only the general path applies.
    default:
      return false;
  }
}

// The value chooses the parameter's type, not the property: 2147483647 binds as a 32-bit integer,
// 2147483648 as a 64-bit one.
void SetIntParam(TParam* aParam, int64_t aValue) {
  if (aValue >= std::numeric_limits<int32_t>::min() && aValue <= std::numeric_limits<int32_t>::max())
    aParam->SetAsInteger(static_cast<int32_t>(aValue));
  else
    aParam->SetAsLargeInt(aValue);  // a LongWord or a 32-member set: kept whole
}

// A TDateTime property binds as a date-time, which a date-time column of any database takes.
void SetFloatParam(TParam* aParam, PPropInfo aProp, double aValue) {
  // Type information is compared by address, so only a property declared with this very type binds
  // as a date-time; any other float type binds as a plain float.
  static const TTypeInfo* const dateTime = dv_rtti::TypeInfoOf<TDateTime>();
  if (aProp->PropType == dateTime)
    aParam->SetAsDateTime(TDateTime(aValue));
  else
    aParam->SetAsFloat(aValue);
}

}  // namespace

bool TRTTIPersister::IsSupportedTypeKind(TTypeKind aKind) {
  const unsigned k = static_cast<unsigned>(aKind);
  // The test against 32 comes first because shifting a 32-bit value by 32 or more is undefined.
  return k < 32 && ((kSupportedKinds >> k) & 1u) != 0;
}

void TRTTIPersister::RaiseError(const std::string& aOperation, const std::string& aReason) const {
  DorvRaiseError(EFieldMap::StaticClass(), ClassName(), aOperation, aReason);
}

void TRTTIPersister::RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) const {
  DorvRaiseError(EFieldMap::StaticClass(), ClassName(), aOperation, Format(aFmt, aArgs));
}

PPropInfo TRTTIPersister::LookUpProperty(const TObject* aInstance, const TDvFieldMap* aFieldMap,
                                         const std::string& aOperation) const {
  // PropertyOf does not report nil arguments itself; it comes here with them, so these two tests
  // serve both PersistProperty and ApplyProperty.
  if (!aInstance) RaiseError(aOperation, SErrNilArgument, {"Instance"});
  if (!aFieldMap) RaiseError(aOperation, SErrNilArgument, {"aFieldMap"});
  const std::string name = aFieldMap->GetPropertyName();
  PPropInfo prop = GetPropInfo(aInstance, name);
  if (!prop) RaiseError(aOperation, SErrUnknownProperty, {aInstance->ClassName(), name});
  return prop;
}

PPropInfo DvFieldMapProperty(const TObject* aInstance, const TDvFieldMap* aFieldMap) {
  // Unlike PropertyOf this never raises: nil arguments give nil, as an unknown name does according
  // to the header.
  if (!aInstance || !aFieldMap) return nullptr;
  if (PPropInfo prop = aFieldMap->PropInfo()) {
    const TClass cls = aInstance->ClassType();
    const std::string& name = aFieldMap->GetPropertyName();
    // The name is tested besides the class, so a map whose name no longer matches its PropInfo
    // falls back to the search. The exact comparisons come first as the cheap and usual case.
    if ((prop->DeclaringClass == cls || ClassCarries(cls, prop)) && (prop->Name == name || SameText(prop->Name, name)))
      return prop;
  }
  return GetPropInfo(aInstance, aFieldMap->GetPropertyName());
}

inline TRTTIPersister::TPropRef TRTTIPersister::PropertyOf(const TObject* aInstance, const TDvFieldMap* aFieldMap,
                                                           const std::string& aOperation) const {
  // A nil argument leaves prop nil, which leads to LookUpProperty and its error. Past that call
  // both arguments are known to be set, so the last line may use aFieldMap.
  PPropInfo prop = aInstance && aFieldMap ? aFieldMap->PropInfo() : nullptr;
  if (prop) {
    const TClass cls = aInstance->ClassType();
    // A map made for one class may be used with an object of another. A property that this
    // object's class does not carry is dropped and looked up again by name.
    if (prop->DeclaringClass != cls && !ClassCarries(cls, prop)) prop = nullptr;
  }
  if (!prop) prop = LookUpProperty(aInstance, aFieldMap, aOperation);
  // When the map's kind differs from the property's, the switches below pick their case by the
  // map, and the accessor might not serve that case; the checked functions are used then.
  return {prop, prop->Accessor != nullptr && prop->Kind() == aFieldMap->PropertyKind()};
}

// ---------------------------------------------------------------------------------------------

void TRTTIPersister::PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) {
  if (!aClass || !aMap) return;
  const bool nullableClass = aClass->Implements<IDorvNullable>();
  for (PPropInfo prop : GetPropList(aClass)) {
    if (!IsSupportedTypeKind(prop->Kind())) {
      // Without SkipUnknownTypes one unsupported property stops the whole map; fields added before
      // it stay in aMap, which is the caller's to discard.
      if (aMap->SkipUnknownTypes()) continue;
      RaiseError("PopulateFieldMap", SErrUnsupportedPropertyType, {prop->Name});
    }
    // Column and property start out with the same name.
    TDvFieldMap* fm = aMap->AddField(prop->Name, prop->Name, aMap->DefaultFieldOptions());
    fm->SetTypeInfo(prop->PropType);
    fm->SetPropInfo(prop);
    // A property can be NULL when the class keeps the marks or when its stored access is a field
    // or method, which can differ from object to object. The option also keeps the property off
    // the short paths, which know nothing of NULL.
    if (nullableClass || prop->StoredKind != skConstant) fm->SetOptions(fm->Options() + TDvFieldOptions{foNullable});
  }
}

// ---------------------------------------------------------------------------------------------

namespace {
// Built once, because PropertyOf takes a std::string and a literal would make a temporary for
// every property of every row.
const std::string kPersistOp = "PersistProperty";
const std::string kApplyOp = "ApplyProperty";
}  // namespace

bool TRTTIPersister::PersistProperty(TObject* Instance, TDvFieldMap* aFieldMap, TParam* aParam) {
  // The property is settled before aParam is tested, so a nil instance or map is reported ahead of
  // a nil parameter.
  const TPropRef ref = PropertyOf(Instance, aFieldMap, kPersistOp);
  if (!aParam) RaiseError(kPersistOp, SErrNilArgument, {"aParam"});
  // The common kinds of a property that cannot be NULL go straight through the field or the
  // accessor.
  if (ref.Direct && !aFieldMap->HasOption(foNullable)) {
    const TPropAccessor& access = *ref.Prop->Accessor;
    using S = TPropAccessor;
    switch (aFieldMap->PropertyKind()) {
      case tkInteger:
        if (access.SlotType == S::stInt32)
          aParam->SetAsInteger(access.Slot<int32_t>(Instance));
        else
          SetIntParam(aParam, access.GetOrd(Instance));
        return true;
      case tkInt64:
        aParam->SetAsLargeInt(access.SlotType == S::stInt64 ? access.Slot<int64_t>(Instance)
                                                            : access.GetOrd(Instance));
        return true;
      case tkFloat:
        if (access.SlotType == S::stDouble)
          aParam->SetAsFloat(access.Slot<double>(Instance));
        else if (access.SlotType == S::stDateTime)
          aParam->SetAsDateTime(access.Slot<TDateTime>(Instance));
        else
          SetFloatParam(aParam, ref.Prop, access.GetFloat(Instance));
        return true;
      case tkSString:
      case tkAString:
      case tkWString:
      case tkUString:
        // A text kept in a field is copied into the parameter's own buffer.
        if (access.SlotType == S::stString)
          aParam->SetAsString(access.Slot<std::string>(Instance));
        else if (const std::string* text = access.StrField(Instance))
          aParam->SetAsString(*text);
        else
          aParam->SetAsString(access.GetStr(Instance));
        return true;
      // The remaining kinds depend on foAsString or on text forms and are bound by
      // PersistPropertyOf.
      default:
        break;
    }
  }
  return PersistPropertyOf(Instance, aFieldMap, aParam, ref);
}

bool TRTTIPersister::PersistPropertyOf(TObject* Instance, TDvFieldMap* aFieldMap, TParam* aParam, TPropRef aRef) {
  const std::string& kOp = kPersistOp;
  PPropInfo prop = aRef.Prop;
  const bool direct = aRef.Direct;

  if (aFieldMap->HasOption(foNullable)) {
    // IDorvNullable takes precedence: when the object implements it, the property's stored access
    // is not asked, even if the object says the property is not NULL.
    if (auto* nullable = dynamic_cast<IDorvNullable*>(Instance)) {
      if (nullable->IsNull(aFieldMap->GetPropertyName())) {
        aParam->Clear();
        return true;
      }
    } else if (aFieldMap->PropInfo() && !IsStoredProp(Instance, prop)) {
      // The "stored" access of the property whose value is bound, the object's own.
      aParam->Clear();
      return true;
    }
  }

  const bool asString = aFieldMap->HasOption(foAsString);
  // The map's kind decides the column form. Where the property is of another kind, direct is false
  // and the checked access has to cope with the difference.
  switch (aFieldMap->PropertyKind()) {
    case tkInteger:
      SetIntParam(aParam, OrdOf(Instance, prop, direct));
      break;
    case tkInt64:
      aParam->SetAsLargeInt(Int64Of(Instance, prop, direct));
      break;
    case tkBool:
      aParam->SetAsBoolean(OrdOf(Instance, prop, direct) != 0);
      break;
    case tkEnumeration: {
      const int64_t ord = OrdOf(Instance, prop, direct);
      if (asString)
        aParam->SetAsString(GetEnumName(TypeOf(aFieldMap, prop), ord));
      else
        SetIntParam(aParam, ord);
      break;
    }
    case tkSet: {
      // One bit for each member: members 0 and 2 make 1 + 4 = 5, bound as the number 5 or, with
      // foAsString, as the two names in brackets.
      const int64_t bits = OrdOf(Instance, prop, direct);
      if (asString)
        aParam->SetAsString(SetToString(TypeOf(aFieldMap, prop), static_cast<uint32_t>(bits), true));
      else
        SetIntParam(aParam, bits);
      break;
    }
    case tkFloat:
      SetFloatParam(aParam, prop, FloatOf(Instance, prop, direct));
      break;
    case tkSString:
    case tkAString:
    case tkWString:
    case tkUString:
      aParam->SetAsString(StrOf(Instance, prop, direct));
      break;
    case tkVariant:
      aParam->SetAsString(VariantToJSON(GetVariantProp(Instance, prop)));
      break;
    case tkClass: {
      TObject* obj = GetObjectProp(Instance, prop);
      if (!obj) {
        aParam->Clear();
        // There is no value to take a type from, so the NULL is given the text type that the
        // object's own text would have.
        aParam->SetDataType(ftString);
      } else if (auto* strings = dynamic_cast<TStrings*>(obj)) {
        // A string list is stored as its plain lines; this branch must come before the serializer,
        // which would take the list as an object like any other.
        aParam->SetAsString(strings->Text());
      } else {
        aParam->SetAsString(DvSerializer()->Serialize(obj));
      }
      break;
    }
    default:
      RaiseError(kOp, SErrUnsupportedPropertyType, {aFieldMap->GetPropertyName()});
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

bool TRTTIPersister::ApplyProperty(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField) {
  const TPropRef ref = PropertyOf(Instance, aFieldMap, kApplyOp);
  if (!aField) RaiseError(kApplyOp, SErrNilArgument, {"aField"});
  // A value of another storage class than the property's is read again by the general path,
  // which converts it through the field.
  if (ref.Direct && !aFieldMap->HasOption(foNullable) &&
      ApplyOwnClass(Instance, aFieldMap->PropertyKind(), ref.Prop, *aField))
    return true;
  // Reached with nothing set on the object, also after ApplyOwnClass has refused the value, so the
  // general path starts afresh.
  return ApplyPropertyOf(Instance, aFieldMap, aField, ref);
}

bool TRTTIPersister::ApplyPropertyOf(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField, TPropRef aRef) {
  return ApplyPropertyOf(Instance, aFieldMap, aField, aRef, aField->ValueRef());
}

bool TRTTIPersister::ApplyPropertyOf(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField,
                                     const TPropRef& aRef, const TDBValueRef& value) {
  const std::string& kOp = kApplyOp;
  PPropInfo prop = aRef.Prop;
  const bool direct = aRef.Direct;
  const bool nullableMap = aFieldMap->HasOption(foNullable);
  // Stays nil both for a map without foNullable and for an object without the interface; the code
  // below tells the two apart by nullableMap.
  auto* nullable = nullableMap ? dynamic_cast<IDorvNullable*>(Instance) : nullptr;

  if (value.Kind == dvkNull) {
    // A NULL for a map without foNullable is accepted too, but leaves no mark: the property just
    // gets its empty value below. A stored method is passed over, as only a field can take the
    // answer.
    if (nullableMap && nullable)
      nullable->SetNull(aFieldMap->GetPropertyName());
    else if (nullableMap && aFieldMap->PropInfo() && prop->StoredKind == skField)
      SetStoredField(Instance, prop, false);

    // The value is reset besides the mark, so that an object loaded a second time does not keep
    // the value of the earlier row.
    switch (aFieldMap->PropertyKind()) {
      case tkInteger:
      case tkBool:
      case tkEnumeration:
      case tkSet:
        SetOrd(Instance, prop, direct, 0);
        break;
      case tkInt64:
        SetInt64(Instance, prop, direct, 0);
        break;
      case tkFloat:
        SetFloat(Instance, prop, direct, 0);
        break;
      case tkSString:
      case tkAString:
      case tkWString:
      case tkUString:
        SetStr(Instance, prop, direct, std::string());
        break;
      case tkVariant:
        SetVariantProp(Instance, prop, Null());
        break;
      case tkClass:
        break;  // an object is left as it is
      default:
        RaiseError(kOp, SErrUnsupportedPropertyType, {aFieldMap->GetPropertyName()});
    }
    return true;
  }

  const bool asString = aFieldMap->HasOption(foAsString);
  switch (aFieldMap->PropertyKind()) {
    case tkInteger: {
      // An integer from the field is used as read; a value of any other kind is converted by the
      // field.
      const int64_t v = value.Kind == dvkInteger ? value.Int : aField->AsLargeInt();
      // The range is the property's own only when it is an integer; any other kind is refused by
      // the property access below.
      const TTypeInfo* ti = prop->Kind() == tkInteger ? prop->PropType : nullptr;
      // With a range of 0 to 255, the value 300 raises here, where a one-byte store would keep 44.
      if (ti && (v < ti->MinValue || v > ti->MaxValue))
        RaiseError(kOp, SErrPropertyValueOutOfRange, {v, aFieldMap->GetPropertyName()});
      SetOrd(Instance, prop, direct, v);
      break;
    }
    case tkInt64:
      SetInt64(Instance, prop, direct, value.Kind == dvkInteger ? value.Int : aField->AsLargeInt());
      break;
    case tkBool:
      // Every integer but 0 counts as true, and the property receives exactly 1.
      SetOrd(Instance, prop, direct, (value.Kind == dvkInteger ? value.Int != 0 : aField->AsBoolean()) ? 1 : 0);
      break;
    case tkEnumeration: {
      const TTypeInfo* ti = TypeOf(aFieldMap, prop);
      if (asString) {
        const std::string text = aField->AsString();
        // An empty text counts as unknown without a search, so it raises instead of choosing a
        // member.
        const int64_t ord = text.empty() ? -1 : GetEnumValue(ti, text);
        if (ord < 0) RaiseError(kOp, SErrUnknownEnumValue, {text, aFieldMap->GetPropertyName()});
        SetOrd(Instance, prop, direct, ord);
      } else {
        const int64_t v = value.Kind == dvkInteger ? value.Int : aField->AsLargeInt();
        // Without type information there is no range to test against, and every number is refused.
        if (!ti || v < ti->MinValue || v > ti->MaxValue)
          RaiseError(kOp, SErrPropertyValueOutOfRange, {v, aFieldMap->GetPropertyName()});
        SetOrd(Instance, prop, direct, v);
      }
      break;
    }
    case tkSet: {
      const TTypeInfo* ti = TypeOf(aFieldMap, prop);
      if (asString) {
        SetOrd(Instance, prop, direct, StringToSet(ti, aField->AsString()));
      } else {
        const int64_t v = value.Kind == dvkInteger ? value.Int : aField->AsLargeInt();
        // A set of members 0 to 2 has the mask 7: the value 5 passes, while 8 has a bit outside
        // the mask and raises.
        if (v < 0 || (static_cast<uint64_t>(v) & ~SetMask(ti)) != 0)
          RaiseError(kOp, SErrPropertyValueOutOfRange, {v, aFieldMap->GetPropertyName()});
        SetOrd(Instance, prop, direct, v);
      }
      break;
    }
    case tkFloat: {
      const double v = value.Kind == dvkFloat ? value.Float : aField->AsFloat();
      // FloatType is looked at only for a property that is itself a float. An infinity or NaN
      // passes, since a single can hold them.
      if (prop->Kind() == tkFloat && BeyondSingle(prop, v))
        RaiseError(kOp, SErrPropertyFloatOutOfRange, {FloatToStr(v), aFieldMap->GetPropertyName()});
      SetFloat(Instance, prop, direct, v);
      break;
    }
    case tkSString:
    case tkAString:
    case tkWString:
    case tkUString:
      // Text that the field already holds is passed on as a view, without a string made for it;
      // other kinds are first turned into text by the field.
      if (value.Kind == dvkText)
        SetStrFromText(Instance, prop, direct, value.Text);
      else
        SetStr(Instance, prop, direct, aField->AsString());
      break;
    case tkVariant:
      SetVariantProp(Instance, prop, JSONToVariant(aField->AsString()));
      break;
    case tkClass: {
      // An object already present is filled in place, so other references to it stay good.
      TObject* obj = GetObjectProp(Instance, prop);
      if (!obj) {
        // A missing object is created from the class the property is declared with, which may be
        // an ancestor of the class that was saved.
        const TClass cls = prop->PropType ? prop->PropType->ClassType() : nullptr;
        if (!cls) RaiseError(kOp, SErrUnsupportedPropertyType, {aFieldMap->GetPropertyName()});
        obj = cls->Create();
        // Until the property has accepted the new object, nobody else would free it. Afterwards it
        // is left alone, even if reading the text below raises.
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
      RaiseError(kOp, SErrUnsupportedPropertyType, {aFieldMap->GetPropertyName()});
  }

  // The NULL mark goes only after the value is set, so a conversion or range error leaves the
  // former mark in place.
  if (nullableMap) {
    if (nullable)
      nullable->ClearNull(aFieldMap->GetPropertyName());
    else if (aFieldMap->PropInfo())
      SetStoredField(Instance, prop, true);
  }
  // Failure is reported by exceptions alone; no path returns false.
  return true;
}
