/*
 * Reads the mapped properties of an object into variants and tests earlier variants against the
 * object's present values. The two free routines resolve each property again on every call, while
 * a capture plan keeps the resolved property and accessor by field position and falls back to the
 * same resolving step when an entry no longer fits. Both ways end in the same reading and
 * comparing helpers, which is what keeps their results and errors alike. An element's index is its
 * field's position in the map throughout, so arrays and plans only fit the map order they were
 * made with.
 */
#include "Dorv.SnapshotHooks.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <typeinfo>

#include "Dorv.Consts.h"
#include "Dorv.Json.h"
#include "Dorv.Persister.RTTI.h"

namespace {

PPropInfo PropertyOf(const TObject* AInstance, const TDvFieldMap* AField) {
  PPropInfo prop = DvFieldMapProperty(AInstance, AField);
  if (!prop) throw EPropertyError(Format(SErrUnknownProperty, {AInstance->ClassName(), AField->GetPropertyName()}));
  return prop;
}

bool IsCapturedOrdinal(TTypeKind AKind) {
  return AKind == tkInteger || AKind == tkEnumeration || AKind == tkSet || AKind == tkBool || AKind == tkInt64;
}

// The string kinds the capture reads as strings.
bool IsCapturedText(TTypeKind AKind) {
  return AKind == tkSString || AKind == tkAString || AKind == tkWString || AKind == tkUString;
}

// The property a field is read from, and its accessor when the checked reader of the field's kind
// would call it as it is (the property found is the object's own, so only its kind matters).
struct TRead {
  PPropInfo Prop;
  const TPropAccessor* Direct;
};

// The field's kind and the property's kind can differ, so both are tested. A tkFloat field over a
// tkInteger property gets nil here, and FloatOf then goes through GetFloatProp. Variant and class
// fields end at nil too, since ReadValue fetches those without an accessor.
const TPropAccessor* DirectAccessor(PPropInfo AProp, TTypeKind AFieldKind) {
  const TPropAccessor* accessor = AProp->Accessor.get();
  if (!accessor) return nullptr;
  const TTypeKind kind = AProp->Kind();
  if (IsCapturedOrdinal(AFieldKind)) return IsOrdinalKind(kind) ? accessor : nullptr;
  if (AFieldKind == tkFloat) return kind == tkFloat ? accessor : nullptr;
  if (IsCapturedText(AFieldKind)) return IsStringKind(kind) ? accessor : nullptr;
  return nullptr;
}

TRead Resolve(const TObject* AInstance, const TDvFieldMap* AField) {
  PPropInfo prop = PropertyOf(AInstance, AField);
  return {prop, DirectAccessor(prop, AField->PropertyKind())};
}

int64_t OrdOf(const TObject* AInstance, const TRead& ARead) {
  return ARead.Direct ? ARead.Direct->GetOrd(AInstance) : GetOrdProp(AInstance, ARead.Prop);
}
double FloatOf(const TObject* AInstance, const TRead& ARead) {
  return ARead.Direct ? ARead.Direct->GetFloat(AInstance) : GetFloatProp(AInstance, ARead.Prop);
}
std::string StrOf(const TObject* AInstance, const TRead& ARead) {
  return ARead.Direct ? ARead.Direct->GetStr(AInstance) : GetStrProp(AInstance, ARead.Prop);
}
// The text of a string property kept in a field, where it is; nil for any other.
const std::string* TextOf(const TObject* AInstance, const TRead& ARead) {
  return ARead.Direct ? ARead.Direct->StrField(AInstance) : nullptr;
}

// The element of a field of kind AKind.
Variant ReadValue(const TObject* AInstance, TTypeKind AKind, const TRead& ARead) {
  if (IsCapturedOrdinal(AKind)) return Variant(static_cast<int64_t>(OrdOf(AInstance, ARead)));
  if (AKind == tkFloat) return Variant(FloatOf(AInstance, ARead));
  if (IsCapturedText(AKind)) return Variant(StrOf(AInstance, ARead));
  if (AKind == tkVariant) return GetVariantProp(AInstance, ARead.Prop);
  if (AKind == tkClass) {
    const TObject* value = GetObjectProp(AInstance, ARead.Prop);
    if (!value) return Variant::Null();
    // Must come before the serializer, which would otherwise turn a string list into JSON and make
    // it differ from elements captured as plain text.
    if (const auto* strings = dynamic_cast<const TStrings*>(value)) return Variant(strings->Text());
    return Variant(DvSerializer()->Serialize(value));
  }
  // The property is not read at all for these kinds. Two captures both hold Empty, so a change in
  // such a property is not reported.
  return Variant();
}

// Whether a captured element and a current one differ, by the rule of DorvComputeDirtyFields.
bool Differ(const Variant& AWas, const Variant& ANow) {
  if (AWas.IsEmpty() && ANow.IsEmpty()) return false;
  if (AWas.IsNull() && ANow.IsNull()) return false;
  // Pairs of Empty and pairs of Null have already returned, so one such value here means a
  // difference: Empty against Null, or Null against an empty string, gives true. VarSameValue
  // therefore sees neither.
  if (AWas.IsEmpty() || ANow.IsEmpty() || AWas.IsNull() || ANow.IsNull()) return true;
  return !VarSameValue(AWas, ANow);
}

// Differ against the element a capture would make now. The kinds a capture makes are compared
// without one where the captured element is of the same kind (for those the same-value test is
// plain equality).
bool Differs(const Variant& AWas, const TObject* AInstance, TTypeKind AKind, const TRead& ARead) {
  if (IsCapturedOrdinal(AKind)) {
    const int64_t now = OrdOf(AInstance, ARead);
    if (AWas.VType() == varInt64) return AWas.AsInt64() != now;
    return Differ(AWas, Variant(now));
  }
  if (AKind == tkFloat) {
    const double now = FloatOf(AInstance, ARead);
    // NaN equals nothing, itself included, so a captured NaN counts as changed on each comparison,
    // while 0.0 and -0.0 count as equal.
    if (AWas.VType() == varDouble) return !(AWas.AsDouble() == now);
    return Differ(AWas, Variant(now));
  }
  if (IsCapturedText(AKind)) {
    if (const std::string* text = TextOf(AInstance, ARead)) {
      if (const std::string* was = AWas.StrPtr()) return *was != *text;
      return Differ(AWas, Variant(*text));
    }
    return Differ(AWas, Variant(StrOf(AInstance, ARead)));
  }
  // For an object property this builds its full text or JSON on every comparison, as there is no
  // stored value to compare in place.
  return Differ(AWas, ReadValue(AInstance, AKind, ARead));
}

// Whether AElement is not exactly the element a capture makes now; ANew receives that element
// when it is not.
bool Renews(const Variant& AElement, const TObject* AInstance, TTypeKind AKind, const TRead& ARead, Variant& ANew) {
  // ANew is written only on the paths that return true. The test is stricter than the one for
  // differences: the variant type must match as well as the value, so an equal number held in
  // another type is still replaced.
  if (IsCapturedOrdinal(AKind)) {
    const int64_t now = OrdOf(AInstance, ARead);
    if (AElement.VType() == varInt64 && AElement.AsInt64() == now) return false;
    ANew = Variant(now);
    return true;
  }
  if (AKind == tkFloat) {
    const double now = FloatOf(AInstance, ARead);
    // Bits are compared, not values: 0.0 is replaced by -0.0 although they are equal, and a NaN
    // with the same bits is kept although it is unequal to itself.
    if (AElement.VType() == varDouble &&
        std::bit_cast<uint64_t>(AElement.AsDouble()) == std::bit_cast<uint64_t>(now))
      return false;
    ANew = Variant(now);
    return true;
  }
  if (IsCapturedText(AKind)) {
    if (const std::string* text = TextOf(AInstance, ARead)) {
      if (AElement.VType() == varString && *AElement.StrPtr() == *text) return false;
      ANew = Variant(*text);
      return true;
    }
    std::string now = StrOf(AInstance, ARead);
    if (AElement.VType() == varString && *AElement.StrPtr() == now) return false;
    ANew = Variant(std::move(now));
    return true;
  }
  Variant now = ReadValue(AInstance, AKind, ARead);
  // Variant properties skip this test and are always renewed. For the others the equal types are
  // checked first, so StrPtr is followed only when both sides hold strings.
  if (AKind != tkVariant) {
    // Empty, Null or a text.
    if (AElement.VType() == now.VType() && (!now.IsStr() || *AElement.StrPtr() == *now.StrPtr())) return false;
  }
  ANew = std::move(now);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDvCapturePlan

void TDvCapturePlan::Make(const TDvFieldMapList* AFieldMap, const TObject* AInstance) {
  Clear();
  FFields.reserve(static_cast<size_t>(AFieldMap->Count()));
  for (const TDvFieldMap* fm : *AFieldMap) {
    TField f;
    f.Map = fm;
    f.MapProp = fm->PropInfo();
    f.Kind = fm->PropertyKind();
    if (f.MapProp && &typeid(*fm) == &typeid(TDvFieldMap)) {
      // Only the item's own property, found for this class without a search by name, is kept:
      // its name is the item's as long as the item keeps it.
      if (PPropInfo prop = DvFieldMapProperty(AInstance, fm); prop == f.MapProp) {
        f.Prop = prop;
        f.Direct = DirectAccessor(prop, f.Kind);
      }
    }
    // Fields that are never captured get an entry too, which keeps the index equal to the map
    // position.
    FFields.push_back(f);
  }
  // Set last, after Clear has emptied them: if a lookup above throws, the half-built plan matches
  // no map and IsFor rejects it.
  FMap = AFieldMap;
  FClass = AInstance->ClassType();
}

void TDvCapturePlan::Clear() {
  FMap = nullptr;
  FClass = nullptr;
  FStale = false;
  FFields.clear();
}

const TDvCapturePlan::TField* TDvCapturePlan::Known(size_t AIndex, const TDvFieldMap* AField) {
  if (AIndex < FFields.size()) {
    const TField& f = FFields[AIndex];
    // The stored item is compared by address and not followed, so it may have been freed. With
    // entries for A and B and A since removed from the map, index 0 now brings B, which fails here
    // and marks the plan stale.
    if (f.Map == AField && AField->PropInfo() == f.MapProp && AField->PropertyKind() == f.Kind) {
      // Not marked stale, because making the plan again would leave this field without a property
      // just the same.
      if (!f.Prop) return nullptr;  // looked up every time, as planned
      if (&typeid(*AField) == &typeid(TDvFieldMap)) return &f;
    }
  }
  // Only a mark: the caller still gets a correct value through Resolve, and the entries stay until
  // Make or Clear runs.
  FStale = true;
  return nullptr;
}

Variant TDvCapturePlan::Read(size_t AIndex, const TDvFieldMap* AField, const TObject* AInstance) {
  const TField* f = Known(AIndex, AField);
  return ReadValue(AInstance, AField->PropertyKind(), f ? TRead{f->Prop, f->Direct} : Resolve(AInstance, AField));
}

void TDvCapturePlan::Touch(size_t AIndex, const TDvFieldMap* AField, const TObject* AInstance) {
  const TField* f = Known(AIndex, AField);
  const TRead read = f ? TRead{f->Prop, f->Direct} : Resolve(AInstance, AField);
  const TTypeKind kind = AField->PropertyKind();
  // Results are dropped; the calls are made for the errors and effects of the property readers.
  // Text kept in a field has no reader to run, so finding it is enough.
  if (IsCapturedOrdinal(kind))
    OrdOf(AInstance, read);
  else if (kind == tkFloat)
    FloatOf(AInstance, read);
  else if (!IsCapturedText(kind) || !TextOf(AInstance, read))
    ReadValue(AInstance, kind, read);
}

bool TDvCapturePlan::Differs(size_t AIndex, const TDvFieldMap* AField, const Variant& AOriginal,
                             const TObject* AInstance) {
  const TField* f = Known(AIndex, AField);
  // The leading :: is needed, since the member of the same name would otherwise hide the helper.
  return ::Differs(AOriginal, AInstance, AField->PropertyKind(),
                   f ? TRead{f->Prop, f->Direct} : Resolve(AInstance, AField));
}

bool TDvCapturePlan::Renew(size_t AIndex, const TDvFieldMap* AField, const Variant& AElement,
                           const TObject* AInstance, Variant& ANew) {
  const TField* f = Known(AIndex, AField);
  return Renews(AElement, AInstance, AField->PropertyKind(), f ? TRead{f->Prop, f->Direct} : Resolve(AInstance, AField),
                ANew);
}

// ---------------------------------------------------------------------------------------------

TDvVariantArray DorvCapturePropertyValues(const TObject* AInstance, TDvFieldMapList* AFieldMap) {
  TDvVariantArray result;
  // Tested before the instance, so a nil map gives an empty array even when AInstance is nil as
  // well.
  if (!AFieldMap) return result;
  if (!AInstance) throw EPropertyError(Format(SErrNilArgument, {"AInstance"}));
  result.resize(static_cast<size_t>(AFieldMap->Count()));
  size_t i = 0;
  for (TDvFieldMap* fm : *AFieldMap) {
    if (fm->HasOption(foInKey) || fm->HasOption(foInUpdate))
      result[i] = ReadValue(AInstance, fm->PropertyKind(), Resolve(AInstance, fm));
    // Advances for skipped fields too, leaving their elements Empty in place.
    ++i;
  }
  return result;
}

TStringList* DorvComputeDirtyFields(const TDvVariantArray& AOriginal, const TDvVariantArray& ACurrent,
                                    TDvFieldMapList* AFieldMap, const TUTF8StringArray& AMarkedDirty) {
  auto result = std::make_unique<TStringList>();
  // These settings come before the first Add, as duplicates are ignored only in a sorted list. A
  // name that is both changed and marked, even in another case, then appears once.
  result->SetCaseSensitive(false);
  result->SetDuplicates(dupIgnore);
  result->SetSorted(true);

  if (AFieldMap) {
    const size_t common = std::min(AOriginal.size(), ACurrent.size());
    size_t i = 0;
    for (TDvFieldMap* fm : *AFieldMap) {
      // With 3 original and 5 current elements, only fields 0 to 2 are compared.
      if (i >= common) break;
      if (fm->HasOption(foInUpdate)) {
        if (Differ(AOriginal[i], ACurrent[i])) result->Add(fm->GetPropertyName());
      }
      ++i;
    }
  }
  // Marked names are added even for a nil map and are not checked against its fields.
  for (const std::string& name : AMarkedDirty) result->Add(name);
  return result.release();
}
