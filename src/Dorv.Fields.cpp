/*
 * Keeps the maps that tie a column name to a property name, with the options and value sources of
 * each. Changes to a map go through Changed, which renews its stamp and passes the news to the
 * owning list. The list answers lookups by scanning its items, but keeps an item array and two
 * summary flags that are rebuilt on demand. Adding or removing items drops the array, and a
 * differing stamp makes the flags be worked out again.
 */
#include "Dorv.Fields.h"

#include <typeinfo>

#include "Dorv.Consts.h"

// ---------------------------------------------------------------------------------------------
// TDvFieldMap

void TDvFieldMap::Changed() {
  FStamp = NewStamp();
  if (TDvFieldMapList* list = FieldMapList()) list->Changed();
}

const std::string& TDvFieldMap::GetFieldName() const {
  return FFieldName.empty() ? GetPropertyName() : FFieldName;
}

void TDvFieldMap::SetFieldName(const std::string& aValue) {
  if (aValue != FFieldName) FFieldName = aValue;
  Changed();
}

// A nil type info leaves the property kind as it was, so the option checks go on using the last
// known kind.
void TDvFieldMap::SetTypeInfo(const TTypeInfo* aValue) {
  if (aValue == FTypeInfo) return;
  FTypeInfo = aValue;
  if (aValue) FPropertyKind = aValue->Kind;
  Changed();
}

std::string TDvFieldMap::GetReferencedPropertyName() const {
  return FReferencedPropertyName.empty() ? GetPropertyName() : FReferencedPropertyName;
}

// Null for a map that stands alone or sits in another sort of collection; callers have to allow
// for that.
TDvFieldMapList* TDvFieldMap::FieldMapList() const {
  return dynamic_cast<TDvFieldMapList*>(Collection());
}

namespace {

// Whether another item of this map's list carries aOption.
bool OtherItemHas(const TDvFieldMap* aMap, TDvFieldOption aOption) {
  const TDvFieldMapList* list = aMap->FieldMapList();
  if (!list) return false;
  for (const TDvFieldMap* item : *list)
    if (item != aMap && item->HasOption(aOption)) return true;
  return false;
}

}  // namespace

// All checks come before the assignment, so a refused set leaves the old options in place. The
// property kind must be set first, because the soft-delete and version checks read it: foVersion
// on a tkFloat map raises, while foSoftDelete on it passes the kind check.
void TDvFieldMap::SetOptions(TDvFieldOptions aValue) {
  if (aValue.Contains(foRequired) && aValue.Contains(foNullable))
    throw EFieldMap(SErrConflictingFieldOptions);
  if (aValue.Contains(foSoftDelete)) {
    if (FPropertyKind != tkFloat && FPropertyKind != tkBool)
      throw EFieldMap(Format(SErrSoftDeleteFieldType, {GetPropertyName()}));
    if (OtherItemHas(this, foSoftDelete)) throw EFieldMap(SErrDuplicateSoftDeleteField);
  }
  if (aValue.Contains(foVersion)) {
    if (FPropertyKind != tkInteger && FPropertyKind != tkSString && FPropertyKind != tkAString &&
        FPropertyKind != tkInt64)
      throw EFieldMap(Format(SErrVersionFieldType, {GetPropertyName()}));
    if (aValue.Contains(foInKey)) throw EFieldMap(Format(SErrVersionFieldInKey, {GetPropertyName()}));
    if (OtherItemHas(this, foVersion)) throw EFieldMap(SErrDuplicateVersionField);
  }
  FOptions = aValue;
  Changed();
}

void TDvFieldMap::Assign(TPersistent* aSource) {
  auto* src = dynamic_cast<TDvFieldMap*>(aSource);
  if (!src) {
    TCollectionItem::Assign(aSource);
    return;
  }
  if (src == this) return;
  // The options are checked against the names and kind being copied; when they are refused,
  // those go back, and the map is as it was.
  const std::string oldFieldName = FFieldName;
  const std::string oldPropertyName = FPropertyName;
  const TTypeKind oldKind = FPropertyKind;
  // Copies the effective name: a source with no field name and property "Code" gives a copy whose
  // field name is "Code" outright, which no longer follows a later change of the property name.
  SetFieldName(src->GetFieldName());
  FPropertyName = src->FPropertyName;
  FPropertyKind = src->FPropertyKind;
  try {
    // This can raise even for a valid source: copying a foVersion map onto another map of the same
    // list finds the source itself as the duplicate.
    SetOptions(src->FOptions);
  } catch (...) {
    FFieldName = oldFieldName;
    FPropertyName = oldPropertyName;
    FPropertyKind = oldKind;
    Changed();
    throw;
  }
  // Copied only once the options are accepted, so the handler above has just the two names and the
  // kind to put back.
  FMaxBound = src->FMaxBound;
  FMinBound = src->FMinBound;
  FSequenceName = src->FSequenceName;
  FTableName = src->FTableName;
  FData = src->FData;
  FPropertyKind = src->FPropertyKind;
  FTypeInfo = src->FTypeInfo;
  FReferencedPropertyName = src->FReferencedPropertyName;
  FOnGenerateValue = src->FOnGenerateValue;
  FPropInfo = src->FPropInfo;
  FDefaultValue = src->FDefaultValue;
  // SetOptions has already signalled a change, but the sequence name and generator event copied
  // since then also count in KeepKinds, so the stamp must be renewed again.
  Changed();
}

// ---------------------------------------------------------------------------------------------
// TDvFieldMapList

TDvFieldMapList::TDvFieldMapList(TClass aItemClass) : TCollection(aItemClass) {
  // AddField casts new items to TDvFieldMap without a check, which holds only if the item class
  // descends from it.
  if (!aItemClass || !aItemClass->InheritsFrom(TDvFieldMap::StaticClass()))
    RaiseError("Create", SErrNotAFieldMapClass,
               {aItemClass ? aItemClass->ClassName() : std::string("(nil)")});
}

TDvFieldMap* TDvFieldMapList::AddField(const std::string& aFieldName, const std::string& aPropertyName,
                                       TDvFieldOptions aOptions) {
  // The comparison uses effective names and ignores case, so a map with property "Code" and no
  // field name blocks a new field "CODE".
  if (IndexOfFieldName(aFieldName) >= 0) RaiseError("Add", SDuplicateFieldName, {aFieldName});
  if (IndexOfPropertyName(aPropertyName) >= 0)
    RaiseError("Add", SDuplicatePropertyName, {aPropertyName});
  auto* item = static_cast<TDvFieldMap*>(Add());
  try {
    item->SetFieldName(aFieldName);
    item->SetPropertyName(aPropertyName);
    item->SetOptions(aOptions);
  } catch (...) {
    // A map with refused options would block its names for good; take it out again.
    Delete(item->Index());
    throw;
  }
  return item;
}

// Scans from the end, so if later renaming has made two maps share a name, the one with the higher
// index is found.
int TDvFieldMapList::IndexOfFieldName(std::string_view aFieldName) const {
  for (int i = Count() - 1; i >= 0; --i)
    if (SameText(Fields(i)->GetFieldName(), aFieldName)) return i;
  return -1;
}

TDvFieldMap* TDvFieldMapList::FindByFieldName(std::string_view aFieldName) const {
  const int i = IndexOfFieldName(aFieldName);
  return i >= 0 ? Fields(i) : nullptr;
}

int TDvFieldMapList::IndexOfPropertyName(std::string_view aPropertyName) const {
  for (int i = Count() - 1; i >= 0; --i)
    if (SameText(Fields(i)->GetPropertyName(), aPropertyName)) return i;
  return -1;
}

TDvFieldMap* TDvFieldMapList::FindByPropertyName(std::string_view aPropertyName) const {
  const int i = IndexOfPropertyName(aPropertyName);
  return i >= 0 ? Fields(i) : nullptr;
}

namespace {

TDvFieldMap* FirstWith(const TDvFieldMapList& aList, TDvFieldOption aOption) {
  for (TDvFieldMap* item : aList)
    if (item->HasOption(aOption)) return item;
  return nullptr;
}

}  // namespace

// With a key of several fields this gives only the first in list order.
TDvFieldMap* TDvFieldMapList::FindPrimaryKeyField() const { return FirstWith(*this, foInKey); }
TDvFieldMap* TDvFieldMapList::FindSoftDeleteField() const { return FirstWith(*this, foSoftDelete); }
TDvFieldMap* TDvFieldMapList::FindVersionField() const { return FirstWith(*this, foVersion); }

TDvFieldMapArray TDvFieldMapList::AsArray() const { return ItemsView(); }

// The returned reference is to the kept array, which Notify empties; code that adds or deletes
// items while looping needs the copy from AsArray.
const TDvFieldMapArray& TDvFieldMapList::ItemsView() const {
  if (!FArrayValid || static_cast<int>(FArray.size()) != Count()) {
    FArray.clear();
    FArray.reserve(static_cast<size_t>(Count()));
    for (TDvFieldMap* item : *this) FArray.push_back(item);
    FArrayValid = true;
  }
  return FArray;
}

// Counts the list itself, if of a derived class, plus each item of a derived class. A plain list
// with one derived item among five counts 1 and returns 0, which KeepKinds takes as "never reuse".
uint64_t TDvFieldMapList::CountOthers() const {
  // The class of a constructed object never changes: counted once after every change.
  FOtherItems = typeid(*this) != typeid(TDvFieldMapList) ? 1 : 0;
  for (const TDvFieldMap* item : *this)
    if (typeid(*item) != typeid(TDvFieldMap)) ++FOtherItems;
  return FOtherItems == 0 ? FStamp : 0;
}

TFieldMapEnumerator* TDvFieldMapList::GetEnumerator() const { return new TFieldMapEnumerator(this); }

void TDvFieldMapList::Notify(TCollectionItem* aItem, TCollectionNotification aAction) {
  TCollection::Notify(aItem, aAction);
  FArray.clear();
  FArrayValid = false;
  FOtherItems = -1;
  Changed();
}

void TDvFieldMapList::Assign(TPersistent* aSource) {
  TCollection::Assign(aSource);
  if (auto* src = dynamic_cast<TDvFieldMapList*>(aSource)) FSkipUnknownTypes = src->FSkipUnknownTypes;
}

void TDvFieldMapList::DoRaiseError(const std::string& aOperation, const std::string& aReason) const {
  DorvRaiseError(EFieldMap::StaticClass(), ClassName(), aOperation, aReason);
}

// The second call keeps RaiseError from returning should DoRaiseError come back; AddField and the
// constructor carry on unguarded after it.
void TDvFieldMapList::RaiseError(const std::string& aOperation, const std::string& aReason) const {
  DoRaiseError(aOperation, aReason);
  DorvRaiseError(EFieldMap::StaticClass(), ClassName(), aOperation, aReason);
}

void TDvFieldMapList::RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) const {
  RaiseError(aOperation, Format(aFmt, aArgs));
}

// Works out both flags in one pass and reuses them while the stamp is unchanged. A stamp of 0
// forces a new pass on each call. A UUID option, a sequence name or a generator event is each
// enough to count as generated.
void TDvFieldMapList::KeepKinds() const {
  const uint64_t stamp = Stamp();
  if (stamp != 0 && stamp == FKindsStamp) return;
  FHasAutoInc = false;
  FHasGenerated = false;
  for (const TDvFieldMap* fm : *this) {
    FHasAutoInc = FHasAutoInc || fm->HasOption(foAutoInc);
    FHasGenerated = FHasGenerated || fm->HasOption(foUUID) || !fm->SequenceName().empty() ||
                    static_cast<bool>(fm->OnGenerateValue());
  }
  FKindsStamp = stamp;
}

// A nil list counts as having no such field.
bool HasAutoIncField(TDvFieldMapList* AFieldMap) {
  if (!AFieldMap) return false;
  AFieldMap->KeepKinds();
  return AFieldMap->FHasAutoInc;
}

bool HasGeneratedField(TDvFieldMapList* AFieldMap) {
  if (!AFieldMap) return false;
  AFieldMap->KeepKinds();
  return AFieldMap->FHasGenerated;
}
