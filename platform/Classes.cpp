/*
 * Implements the basic object classes: persistent objects with observers, components that own one
 * another, collections of numbered items, and lists of strings and objects. Components and
 * collection items point back to their owner and leave its list when destroyed, so owners take
 * elements off one at a time during teardown. Virtual hooks report insertions and removals to
 * derived classes. Assignment tries the destination first: a class that does not know the source's
 * type falls back to TPersistent::Assign, which asks the source to copy itself over and ends in an
 * EConvertError if it cannot.
 */
#include "Classes.h"

#include <algorithm>

namespace {

// Never returns, so the code after a failed range check is not reached and may index directly.
[[noreturn]] void ListIndexError(int aIndex) {
  throw EListError(Format("List index (%d) out of bounds", {aIndex}));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPersistent

TPersistent::~TPersistent() {
  // Each observer is taken off the list before it is told, and the list itself is walked: an
  // observer may detach itself or another one (by freeing it) while being told.
  while (FFirstObserver) {
    IFPObserver* o = FFirstObserver;
    FPODetachObserver(o);
    // The destructors of the derived classes have already run here, so an observer can use the
    // pointer to recognise the object but not to read its derived part.
    o->FPOObservedChanged(this, ooFree, nullptr);
  }
}

// The first observer is kept apart from the vector, so an object with a single observer needs no
// vector storage. The vector holds entries only while FFirstObserver is set.
bool TPersistent::Observes(const IFPObserver* aObserver) const {
  return aObserver == FFirstObserver ||
         std::find(FMoreObservers.begin(), FMoreObservers.end(), aObserver) != FMoreObservers.end();
}

// The fallback for destinations that do not recognise the source: the roles are swapped and the
// source is asked to write itself into this object.
void TPersistent::Assign(TPersistent* aSource) {
  if (aSource) {
    aSource->AssignTo(this);
    return;
  }
  throw EConvertError("Cannot assign a nil to a " + ClassName());
}

void TPersistent::AssignTo(TPersistent* aDest) {
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + (aDest ? aDest->ClassName() : std::string("nil")));
}

// Null and repeated observers are ignored, so an observer is told once per notification however
// often it was attached.
void TPersistent::FPOAttachObserver(IFPObserver* aObserver) {
  if (!aObserver || Observes(aObserver)) return;
  if (!FFirstObserver)
    FFirstObserver = aObserver;  // the others are empty too
  else
    FMoreObservers.push_back(aObserver);
}

void TPersistent::FPODetachObserver(IFPObserver* aObserver) {
  if (!aObserver) return;
  if (aObserver == FFirstObserver) {
    if (FMoreObservers.empty()) {
      FFirstObserver = nullptr;
    } else {
      // The oldest of the others moves up, which keeps both the order and the rule that the vector
      // is empty when there is no first observer. With A first and B, C behind it, detaching A
      // leaves B first and C behind.
      FFirstObserver = FMoreObservers.front();
      FMoreObservers.erase(FMoreObservers.begin());
    }
    return;
  }
  FMoreObservers.erase(std::remove(FMoreObservers.begin(), FMoreObservers.end(), aObserver), FMoreObservers.end());
}

void TPersistent::FPONotifyObservers(TObject* aSender, TFPObservedOperation aOperation, void* aData) {
  if (!FFirstObserver) return;
  // Told in order from a copy, each only while still attached: an observer may detach others.
  std::vector<IFPObserver*> observers;
  observers.reserve(1 + FMoreObservers.size());
  observers.push_back(FFirstObserver);
  observers.insert(observers.end(), FMoreObservers.begin(), FMoreObservers.end());
  // Observes compares addresses only, so an observer that was detached and freed during the loop
  // is skipped without being touched. One attached during the loop is not in the copy and waits
  // for the next notification.
  for (IFPObserver* o : observers)
    if (Observes(o)) o->FPOObservedChanged(aSender, aOperation, aData);
}

// ---------------------------------------------------------------------------------------------
// TComponent

TClass TComponent::StaticClass() {
  // Built once, on the first call, and never deleted, so the class pointer stays valid until the
  // program ends.
  static const TClassInfo* const sInfo = new TClassInfo(
      "TComponent", &TPersistent::StaticClass, true, ::dv_rtti::NewFn<TComponent>(), &::dv_rtti::ThrowPtr<TComponent>,
      std::vector<TPropInfo>{::dv_rtti::ReadWrite<TComponent>("Name", &TComponent::Name, &TComponent::SetName)});
  return sInfo;
}

TComponent::TComponent(TComponent* aOwner) {
  // The owner's Notification runs inside this call, before the constructors of derived classes, so
  // the owner sees a plain TComponent at this point.
  if (aOwner) aOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Set first because RemoveComponent reads it: a component that leaves during this teardown
  // causes no opRemove notification here.
  FDestroying = true;
  // Tell everyone linked to us, then free what we own. The list itself is walked, one link
  // taken off at a time: a notified component may free another linked one, which then drops
  // its own link from it.
  while (!FFreeNotifies.empty()) {
    TComponent* c = FFreeNotifies.front();
    FFreeNotifies.erase(FFreeNotifies.begin());
    // Links are held on both sides. The other component must forget this one before it is told, or
    // its own destructor would later call an object that is gone.
    c->DropFreeLink(this);
    c->Notification(this, opRemove);
  }
  // Frees the owned components last added first.
  while (!FComponents.empty()) {
    TComponent* c = FComponents.back();
    FComponents.pop_back();
    // Cleared before the Free, so the component's destructor does not come back to remove itself
    // from this list.
    c->FOwner = nullptr;
    Notification(c, opRemove);
    c->Free();
  }
  // Applies when a component is destroyed on its own; if the owner is freeing it, FOwner is
  // already null.
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::SetName(const std::string& aName) { FName = aName; }

TComponent* TComponent::Components(int aIndex) const {
  if (aIndex < 0 || aIndex >= ComponentCount()) ListIndexError(aIndex);
  return FComponents[static_cast<size_t>(aIndex)];
}

TComponent* TComponent::FindComponent(std::string_view aName) const {
  // Components without a name have an empty one, so an empty search would otherwise return the
  // first of them.
  if (aName.empty()) return nullptr;
  for (TComponent* c : FComponents)
    if (SameText(c->Name(), aName)) return c;
  return nullptr;
}

// A component has at most one owner. When it moves, the old owner drops it and is notified before
// the new one lists it; inserting it again under the same owner does nothing.
void TComponent::InsertComponent(TComponent* aComponent) {
  if (!aComponent || aComponent->FOwner == this) return;
  if (aComponent->FOwner) aComponent->FOwner->RemoveComponent(aComponent);
  FComponents.push_back(aComponent);
  aComponent->FOwner = this;
  Notification(aComponent, opInsert);
}

// Only ends the ownership and does not free the component. One that is not in the list is ignored.
void TComponent::RemoveComponent(TComponent* aComponent) {
  auto it = std::find(FComponents.begin(), FComponents.end(), aComponent);
  if (it == FComponents.end()) return;
  FComponents.erase(it);
  aComponent->FOwner = nullptr;
  if (!FDestroying) Notification(aComponent, opRemove);
}

// Keeps the list free of duplicates, so a linked component is told once when this one goes.
void TComponent::AddFreeLink(TComponent* aComponent) {
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), aComponent) == FFreeNotifies.end())
    FFreeNotifies.push_back(aComponent);
}

void TComponent::DropFreeLink(TComponent* aComponent) {
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), aComponent), FFreeNotifies.end());
}

// The link is made in both directions, so whichever of the two is destroyed first can tell the
// other. A link to itself is refused, as the destructor would then notify the very object being
// destroyed.
void TComponent::FreeNotification(TComponent* aComponent) {
  if (!aComponent || aComponent == this) return;
  AddFreeLink(aComponent);
  aComponent->AddFreeLink(this);
}

void TComponent::RemoveFreeNotification(TComponent* aComponent) {
  if (!aComponent) return;
  DropFreeLink(aComponent);
  aComponent->DropFreeLink(this);
}

void TComponent::Notification(TComponent*, TOperation) {}

// ---------------------------------------------------------------------------------------------
// Collections

TCollectionItem::~TCollectionItem() {
  if (FCollection) FCollection->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* aValue) {
  if (aValue == FCollection) return;
  // Checked before the item leaves its present collection, so a refused item stays where it was.
  if (aValue && aValue->ItemClass() && !InheritsFrom(aValue->ItemClass()))
    throw EListError(Format("A %s cannot be an item of a collection of %s",
                            {ClassName(), aValue->ItemClass()->ClassName()}));
  if (FCollection) FCollection->RemoveItem(this);
  // The item goes to the end and receives a new ID from the new collection.
  if (aValue) aValue->InsertItem(this, aValue->Count());
}

// The position is searched for on each call rather than stored, so it stays right after moves and
// deletions. The result is -1 for an item without a collection.
int TCollectionItem::Index() const {
  if (!FCollection) return -1;
  auto it = std::find(FCollection->FItems.begin(), FCollection->FItems.end(), this);
  return it == FCollection->FItems.end() ? -1 : static_cast<int>(it - FCollection->FItems.begin());
}

void TCollectionItem::SetIndex(int aValue) {
  int cur = Index();
  if (cur >= 0 && cur != aValue) FCollection->MoveItem(cur, aValue);
}

TCollection::TCollection(TClass aItemClass) : FItemClass(aItemClass) {
  if (!aItemClass || !aItemClass->InheritsFrom(TCollectionItem::StaticClass()))
    throw EInvalidCast("A collection needs a TCollectionItem class");
}

TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) ListIndexError(aIndex);
  return FItems[static_cast<size_t>(aIndex)];
}

TCollectionItem* TCollection::Add() { return Insert(Count()); }

// An index equal to Count is allowed and appends.
TCollectionItem* TCollection::Insert(int aIndex) {
  if (aIndex < 0 || aIndex > Count()) ListIndexError(aIndex);
  TObject* o = FItemClass->Create();
  auto* item = dynamic_cast<TCollectionItem*>(o);
  if (!item) {
    // The created object belongs to nobody yet, so it must be freed before the exception leaves.
    delete o;
    throw EInvalidCast("Collection item class " + FItemClass->ClassName() + " did not create an item");
  }
  InsertItem(item, aIndex);
  return item;
}

// The index is not checked here: callers pass a value from 0 to Count. IDs only count upward, so
// removing an item does not make its number available to the next one.
void TCollection::InsertItem(TCollectionItem* aItem, int aIndex) {
  FItems.insert(FItems.begin() + aIndex, aItem);
  aItem->FCollection = this;
  aItem->FID = FNextID++;
  Notify(aItem, cnAdded);
  Changed();
}

void TCollection::RemoveItem(TCollectionItem* aItem) {
  auto it = std::find(FItems.begin(), FItems.end(), aItem);
  if (it == FItems.end()) return;
  // The hook runs while the item is still listed and may shift positions, so the item is looked up
  // again afterwards; it must still be there.
  Notify(aItem, cnExtracting);
  FItems.erase(std::find(FItems.begin(), FItems.end(), aItem));
  aItem->FCollection = nullptr;
  Changed();
}

// A derived class hears of the item twice: cnDeleting from here, then cnExtracting when the
// destructor calls RemoveItem.
void TCollection::Delete(int aIndex) {
  TCollectionItem* item = Items(aIndex);
  Notify(item, cnDeleting);
  delete item;  // the item's destructor removes it from the list
}

void TCollection::Clear() {
  while (!FItems.empty()) Delete(Count() - 1);
}

// The target is clamped to the list, while aFrom must be valid. With four items, moving item 0 to
// 9 gives the target 3; after the erase three items remain, and inserting at 3 puts the item last.
void TCollection::MoveItem(int aFrom, int aTo) {
  if (aTo < 0) aTo = 0;
  if (aTo >= Count()) aTo = Count() - 1;
  TCollectionItem* item = FItems[static_cast<size_t>(aFrom)];
  FItems.erase(FItems.begin() + aFrom);
  FItems.insert(FItems.begin() + aTo, item);
  Notify(item, cnExtracting);  // lets caches drop their order
  Notify(item, cnAdded);
  Changed();
}

void TCollection::Exchange(int aIndex1, int aIndex2) {
  // These two calls serve only as range checks, made before the swap so that a bad index leaves
  // the list unchanged.
  Items(aIndex1);
  Items(aIndex2);
  std::swap(FItems[static_cast<size_t>(aIndex1)], FItems[static_cast<size_t>(aIndex2)]);
  Notify(FItems[static_cast<size_t>(aIndex1)], cnExtracting);
  Notify(FItems[static_cast<size_t>(aIndex1)], cnAdded);
  Changed();
}

void TCollection::Assign(TPersistent* aSource) {
  auto* src = dynamic_cast<TCollection*>(aSource);
  if (!src) {
    TPersistent::Assign(aSource);
    return;
  }
  // Without this return, Clear would destroy the items about to be copied.
  if (src == this) return;
  Clear();
  // Makes new items and copies the contents into them, so the two collections share no item and
  // the copies get IDs from this one.
  for (TCollectionItem* it : src->FItems) Add()->Assign(it);
}

// Empties the collection without destroying the items. Until they go to PutBackItems or
// FreeTakenItems, the returned record holds the pointers and the ID counter.
TCollection::TTakenItems TCollection::TakeItems() {
  TTakenItems taken;
  taken.NextID = FNextID;
  taken.Items.resize(FItems.size());
  while (!FItems.empty()) {
    TCollectionItem* item = FItems.back();
    Notify(item, cnExtracting);
    FItems.pop_back();
    item->FCollection = nullptr;
    // The size after the pop equals the item's old position: of three items the last is taken
    // first, leaves a size of 2 and goes to slot 2, so the order is kept.
    taken.Items[FItems.size()] = item;
  }
  Changed();
  return taken;
}

// Destroys what the collection holds now and returns the taken objects themselves, with their old
// IDs and order.
void TCollection::PutBackItems(TTakenItems& aTaken) {
  Clear();
  std::vector<TCollectionItem*> items;
  // Leaves the record empty, so a later FreeTakenItems on it finds nothing to delete.
  items.swap(aTaken.Items);
  // Reserving up front means no push_back in the loop has to reallocate, and so none can fail with
  // only some items returned.
  FItems.reserve(items.size());
  for (TCollectionItem* item : items) {
    FItems.push_back(item);
    item->FCollection = this;
    Notify(item, cnAdded);
  }
  // Numbering continues as if the items had never been taken out.
  FNextID = aTaken.NextID;
  Changed();
}

void TCollection::FreeTakenItems(TTakenItems& aTaken) {
  std::vector<TCollectionItem*> items;
  items.swap(aTaken.Items);
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    Notify(*it, cnDeleting);
    delete *it;  // no longer in the collection: nothing to remove
  }
}

void TCollection::Notify(TCollectionItem*, TCollectionNotification) {}

// ---------------------------------------------------------------------------------------------
// Strings

int TStrings::IndexOf(std::string_view aValue) const {
  for (int i = 0; i < Count(); ++i)
    if (SameText(Get(i), aValue)) return i;
  return -1;
}

// Object pointers are copied along with the strings, so both lists then refer to the same objects.
void TStrings::AddStrings(const TStrings& aStrings) {
  for (int i = 0; i < aStrings.Count(); ++i) AddObject(aStrings.Get(i), aStrings.GetObject(i));
}

// Each line gets a line break, the last one too; SetText does not read that final break as an
// extra empty line.
std::string TStrings::Text() const {
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    r += Get(i);
    r += '\n';
  }
  return r;
}

void TStrings::SetText(std::string_view aText) {
  Clear();
  size_t i = 0;
  while (i < aText.size()) {
    size_t j = i;
    while (j < aText.size() && aText[j] != '\n' && aText[j] != '\r') ++j;
    Add(std::string(aText.substr(i, j - i)));
    // A carriage return followed by a line feed counts as one break, and either alone is a break
    // too. "a\r\n\nb" gives "a", an empty line and "b".
    if (j < aText.size() && aText[j] == '\r' && j + 1 < aText.size() && aText[j + 1] == '\n') ++j;
    i = j + 1;
  }
}

std::string TStrings::CommaText() const {
  std::string r;
  for (int i = 0; i < Count(); ++i) {
    if (i) r += ',';
    const std::string& s = Get(i);
    // Among several items an empty one is written as a pair of quotes. The items a b, x and an
    // empty string become "a b",x,"".
    bool quote = s.empty() && Count() > 1;
    for (char c : s)
      if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '"') quote = true;
    if (!quote) {
      r += s;
      continue;
    }
    r += '"';
    for (char c : s) {
      if (c == '"') r += '"';
      r += c;
    }
    r += '"';
  }
  return r;
}

// Blanks outside quotes separate items just as commas do: a b,c gives three items.
void TStrings::SetCommaText(std::string_view aText) {
  Clear();
  size_t i = 0, n = aText.size();
  auto skipBlanks = [&] {
    while (i < n && static_cast<unsigned char>(aText[i]) <= ' ') ++i;
  };
  skipBlanks();
  while (i < n) {
    std::string item;
    if (aText[i] == '"') {
      ++i;
      while (i < n) {
        if (aText[i] == '"') {
          // Inside quotes, a doubled quote stands for one quote character; a single one ends the
          // quoted part.
          if (i + 1 < n && aText[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += aText[i++];
      }
      while (i < n && aText[i] != ',' && static_cast<unsigned char>(aText[i]) > ' ') item += aText[i++];
    } else {
      while (i < n && aText[i] != ',' && static_cast<unsigned char>(aText[i]) > ' ') item += aText[i++];
    }
    Add(item);
    skipBlanks();
    if (i < n && aText[i] == ',') {
      ++i;
      skipBlanks();
      // A comma at the very end announces one more item, so "a," gives "a" and an empty string.
      if (i >= n) Add("");
    }
  }
}

std::string TStrings::Names(int aIndex) const {
  const std::string& s = Get(aIndex);
  size_t p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

int TStrings::IndexOfName(std::string_view aName) const {
  for (int i = 0; i < Count(); ++i) {
    const std::string& s = Get(i);
    size_t p = s.find('=');
    // A line without '=' has no name and is skipped, even if its whole text equals the name
    // sought.
    if (p != std::string::npos && SameText(std::string_view(s).substr(0, p), aName)) return i;
  }
  return -1;
}

// Splits at the first '=' only, so "k=v=w" has the name "k" and the value "v=w".
std::string TStrings::ValueFromIndex(int aIndex) const {
  const std::string& s = Get(aIndex);
  size_t p = s.find('=');
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

// An unknown name and an empty value both give an empty string; IndexOfName tells them apart.
std::string TStrings::Values(std::string_view aName) const {
  int i = IndexOfName(aName);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

// An empty value deletes the line instead of storing "name=", and does nothing if the name is
// absent.
void TStrings::SetValues(std::string_view aName, const std::string& aValue) {
  int i = IndexOfName(aName);
  if (aValue.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = std::string(aName) + "=" + aValue;
  if (i >= 0)
    Put(i, line);
  else
    Add(line);
}

void TStrings::Assign(TPersistent* aSource) {
  auto* src = dynamic_cast<TStrings*>(aSource);
  if (!src) {
    TPersistent::Assign(aSource);
    return;
  }
  if (src == this) return;
  Clear();
  AddStrings(*src);
}

TStringList::~TStringList() { Clear(); }

void TStringList::CheckIndex(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) ListIndexError(aIndex);
}

// Sorting, Find and IndexOf share this comparison; a binary search works only if it uses the same
// rule as the sort.
int TStringList::Compare(std::string_view a, std::string_view b) const {
  return FCaseSensitive ? CompareStr(a, b) : CompareText(a, b);
}

const std::string& TStringList::Get(int aIndex) const {
  CheckIndex(aIndex);
  return FItems[static_cast<size_t>(aIndex)].S;
}

void TStringList::Put(int aIndex, const std::string& aValue) {
  CheckIndex(aIndex);
  // New text in place could break the order that Find depends on.
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  FItems[static_cast<size_t>(aIndex)].S = aValue;
}

TObject* TStringList::GetObject(int aIndex) const {
  CheckIndex(aIndex);
  return FItems[static_cast<size_t>(aIndex)].O;
}

void TStringList::PutObject(int aIndex, TObject* aObject) {
  CheckIndex(aIndex);
  FItems[static_cast<size_t>(aIndex)].O = aObject;
}

// Binary search, valid only on sorted items. When nothing matches, aIndex is where the value
// belongs: in a, c, e a search for d compares with c, then e, and ends with aIndex 2.
bool TStringList::Find(std::string_view aValue, int& aIndex) const {
  int lo = 0, hi = Count() - 1;
  bool found = false;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = Compare(FItems[static_cast<size_t>(mid)].S, aValue);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // If duplicates are accepted, the search goes on to the left and ends at the first equal
        // item. Otherwise any match will do, and since hi is now below lo the loop stops.
        if (FDuplicates != dupAccept) lo = mid;
      }
    }
  }
  aIndex = lo;
  return found;
}

// The duplicate rule is applied only while the list is sorted; an unsorted list appends. Under
// dupIgnore the index of the existing string is returned and aObject is not stored.
int TStringList::AddObject(const std::string& aValue, TObject* aObject) {
  int idx = Count();
  if (FSorted) {
    if (Find(aValue, idx)) {
      if (FDuplicates == dupIgnore) return idx;
      if (FDuplicates == dupError) throw EListError("String list does not allow duplicates");
    }
  }
  FItems.insert(FItems.begin() + idx, TItem{aValue, aObject});
  return idx;
}

void TStringList::Insert(int aIndex, const std::string& aValue) {
  if (FSorted) throw EListError("Operation not allowed on sorted list");
  if (aIndex < 0 || aIndex > Count()) ListIndexError(aIndex);
  FItems.insert(FItems.begin() + aIndex, TItem{aValue, nullptr});
}

void TStringList::Delete(int aIndex) {
  CheckIndex(aIndex);
  // Fetched before the erase and deleted after it, so the object's destructor no longer finds
  // itself in the list.
  TObject* o = FItems[static_cast<size_t>(aIndex)].O;
  FItems.erase(FItems.begin() + aIndex);
  if (FOwnsObjects) delete o;
}

void TStringList::Clear() {
  if (FOwnsObjects)
    for (auto& it : FItems) delete it.O;
  FItems.clear();
}

int TStringList::IndexOf(std::string_view aValue) const {
  if (FSorted) {
    int i;
    return Find(aValue, i) ? i : -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (Compare(FItems[static_cast<size_t>(i)].S, aValue) == 0) return i;
  return -1;
}

void TStringList::Sort() {
  // The stable sort keeps strings that compare equal in their present order: ignoring case, b, A,
  // a becomes A, a, b.
  std::stable_sort(FItems.begin(), FItems.end(), [this](const TItem& a, const TItem& b) { return Compare(a.S, b.S) < 0; });
}

void TStringList::SetSorted(bool aValue) {
  if (aValue && !FSorted) Sort();
  FSorted = aValue;
}

void TStringList::SetCaseSensitive(bool aValue) {
  FCaseSensitive = aValue;
  // The order depends on the case rule, so it must be rebuilt or Find would search by a rule the
  // items do not follow.
  if (FSorted) Sort();
}

// ---------------------------------------------------------------------------------------------
// Lists

void TFPList::CheckIndex(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) ListIndexError(aIndex);
}
TObject* TFPList::Items(int aIndex) const {
  CheckIndex(aIndex);
  return FItems[static_cast<size_t>(aIndex)];
}
// This list neither owns nor reports its items: the pointer that was here is simply dropped.
void TFPList::Put(int aIndex, TObject* aItem) {
  CheckIndex(aIndex);
  FItems[static_cast<size_t>(aIndex)] = aItem;
}
int TFPList::Add(TObject* aItem) {
  FItems.push_back(aItem);
  return Count() - 1;
}
void TFPList::Insert(int aIndex, TObject* aItem) {
  if (aIndex < 0 || aIndex > Count()) ListIndexError(aIndex);
  FItems.insert(FItems.begin() + aIndex, aItem);
}
void TFPList::Delete(int aIndex) {
  CheckIndex(aIndex);
  FItems.erase(FItems.begin() + aIndex);
}
int TFPList::IndexOf(const TObject* aItem) const {
  auto it = std::find(FItems.begin(), FItems.end(), aItem);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}
int TFPList::Remove(const TObject* aItem) {
  int i = IndexOf(aItem);
  if (i >= 0) Delete(i);
  return i;
}
// Returns the item itself if it was listed, otherwise null, where Remove returns the index.
TObject* TFPList::Extract(TObject* aItem) {
  int i = IndexOf(aItem);
  if (i < 0) return nullptr;
  Delete(i);
  return aItem;
}

TList::~TList() { Clear(); }
void TList::CheckIndex(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) ListIndexError(aIndex);
}
TObject* TList::Items(int aIndex) const {
  CheckIndex(aIndex);
  return FItems[static_cast<size_t>(aIndex)];
}
void TList::Put(int aIndex, TObject* aItem) {
  CheckIndex(aIndex);
  TObject* old = FItems[static_cast<size_t>(aIndex)];
  FItems[static_cast<size_t>(aIndex)] = aItem;
  // Reported after the slot holds the new pointer, because the hook may free the old item. Putting
  // the same pointer back reports no deletion, so an owning list does not free an item it still
  // holds.
  if (old && old != aItem) Notify(old, lnDeleted);
  if (aItem) Notify(aItem, lnAdded);
}
int TList::Add(TObject* aItem) {
  FItems.push_back(aItem);
  if (aItem) Notify(aItem, lnAdded);
  return Count() - 1;
}
void TList::Insert(int aIndex, TObject* aItem) {
  if (aIndex < 0 || aIndex > Count()) ListIndexError(aIndex);
  FItems.insert(FItems.begin() + aIndex, aItem);
  if (aItem) Notify(aItem, lnAdded);
}
void TList::Delete(int aIndex) {
  CheckIndex(aIndex);
  TObject* old = FItems[static_cast<size_t>(aIndex)];
  FItems.erase(FItems.begin() + aIndex);
  if (old) Notify(old, lnDeleted);
}
int TList::IndexOf(const TObject* aItem) const {
  auto it = std::find(FItems.begin(), FItems.end(), aItem);
  return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}
int TList::Remove(const TObject* aItem) {
  int i = IndexOf(aItem);
  if (i >= 0) Delete(i);
  return i;
}
TObject* TList::Extract(TObject* aItem) {
  int i = IndexOf(aItem);
  if (i < 0) return nullptr;
  // Erased directly, not through Delete, so the hook receives lnExtracted and an owning
  // TObjectList does not free the item; it passes to the caller.
  FItems.erase(FItems.begin() + i);
  Notify(aItem, lnExtracted);
  return aItem;
}
void TList::Clear() {
  while (!FItems.empty()) Delete(Count() - 1);
}
void TList::Notify(TObject*, TListNotification) {}

void TObjectList::Notify(TObject* aItem, TListNotification aAction) {
  // Only lnDeleted frees: items that were added or extracted must stay alive.
  if (FOwnsObjects && aAction == lnDeleted) delete aItem;
}

TFPObjectList::~TFPObjectList() { Clear(); }
void TFPObjectList::Put(int aIndex, TObject* aItem) {
  // Fetching the old item also checks the index, so a bad one throws before anything is replaced
  // or freed.
  TObject* old = FList.Items(aIndex);
  FList.Put(aIndex, aItem);
  if (FOwnsObjects && old != aItem) delete old;
}
void TFPObjectList::Delete(int aIndex) {
  TObject* old = FList.Items(aIndex);
  // The pointer leaves the list before the object is deleted, so a destructor that looks at the
  // list does not find it there.
  FList.Delete(aIndex);
  if (FOwnsObjects) delete old;
}
int TFPObjectList::Remove(TObject* aItem) {
  int i = FList.IndexOf(aItem);
  if (i >= 0) Delete(i);
  return i;
}
// Goes through Delete, last item first, so the ownership rule is applied in one place.
void TFPObjectList::Clear() {
  while (FList.Count() > 0) Delete(FList.Count() - 1);
}
