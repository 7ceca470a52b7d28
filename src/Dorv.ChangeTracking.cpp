/*
 * Keeps a captured state for each tracked object and reports which properties differ from it.
 * Capture stores or refreshes the state, GetChanges lets the subclass compare it with the object
 * and adds the names given to MarkDirty, and Discard or a destruction notice removes the entry.
 * Entries sit in a vector in capture order, with a map from object address to slot; removal leaves
 * holes that Compact closes later, so a slot number is valid only until the next removal or
 * compaction. Subclass and host callbacks can raise or call back in, so the bookkeeping is brought
 * in order before they run. A process-wide list of live trackers lets one call forget an object
 * everywhere.
 */
#include "Dorv.ChangeTracking.h"

#include <algorithm>
#include <exception>

// ---------------------------------------------------------------------------------------------
// TDvChangeNames

bool TDvChangeNames::Contains(const std::string& AName) const {
  for (const std::string& n : FNames)
    if (SameText(n, AName)) return true;
  return false;
}

// Names are compared without regard to case, and the spelling added first is the one kept.
void TDvChangeNames::Add(const std::string& AName) {
  if (!Contains(AName)) FNames.push_back(AName);
}

// ---------------------------------------------------------------------------------------------
// Host hook

namespace {

TDvChangeTrackerHostFunc gHostFunc = nullptr;

}  // namespace

void DvSetChangeTrackerHostFunc(TDvChangeTrackerHostFunc aFunc) { gHostFunc = aFunc; }

TDvChangeTrackerHostFunc DvGetChangeTrackerHostFunc() { return gHostFunc; }

// Gives nullptr while no host function is set, so callers have to expect that there is no host.
TComponent* DvChangeTrackerHost() { return gHostFunc ? gHostFunc() : nullptr; }

namespace {

// The trackers alive now. Never destroyed: a tracker may outlive the static objects.
std::vector<TDvObjectStateTracker*>& LiveTrackers() {
  static auto* trackers = new std::vector<TDvObjectStateTracker*>();
  return *trackers;
}

}  // namespace

// The object must still be alive, because Discard asks a tracked object for its class. An
// exception from one tracker is swallowed so that the others still forget the object.
void DvForgetInEveryTracker(TObject* AObject) noexcept {
  if (!AObject) return;
  // A callback may free a tracker: each one is looked up again before it is asked.
  const std::vector<TDvObjectStateTracker*> trackers = LiveTrackers();
  for (TDvObjectStateTracker* t : trackers) {
    const auto& live = LiveTrackers();
    if (std::find(live.begin(), live.end(), t) == live.end()) continue;
    try {
      t->Discard(AObject);
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------------------------------------

bool IsChangedFieldMapItem(const TDvFieldMap* AField, const TUTF8StringArray& ANames) {
  if (AField->HasOption(foInKey) || AField->HasOption(foVersion)) return true;
  if (!AField->HasOption(foInUpdate)) return false;
  const std::string& prop = AField->GetPropertyName();
  // The length test is a cheap way to skip most names before the comparison that ignores case.
  return std::any_of(ANames.begin(), ANames.end(),
                     [&prop](const std::string& n) { return n.size() == prop.size() && SameText(n, prop); });
}

// The caller owns the returned list, which holds copies of the chosen items. A null map gives an
// empty list, not nullptr.
TDvFieldMapList* BuildChangedFieldMapList(TDvFieldMapList* AFieldMap, const TUTF8StringArray& ANames) {
  auto* result = new TDvFieldMapList();
  if (!AFieldMap) return result;
  try {
    for (TDvFieldMap* fm : *AFieldMap)
      if (IsChangedFieldMapItem(fm, ANames)) result->Add()->Assign(fm);
  } catch (...) {
    result->Free();
    throw;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// TDvStateEntry

TDvStateEntry::TDvStateEntry(TObject* AObject, TObject* AState)
    : FObj(AObject), FTrackedClass(AObject ? AObject->ClassType() : nullptr), FState(AState) {}

// The entry owns its state but not the tracked object, which may already be gone by now.
TDvStateEntry::~TDvStateEntry() { FreeAndNil(FState); }

// ---------------------------------------------------------------------------------------------
// TDvObjectStateTracker

TDvObjectStateTracker::TDvObjectStateTracker(TComponent* AOwner) : TDvBaseComponent(AOwner) {
  LiveTrackers().push_back(this);
}

TDvObjectStateTracker::~TDvObjectStateTracker() {
  // Reached without BeforeDestruction (a plain delete, or freed by an owner): the same clean-up,
  // with the base class's (empty) ReleaseState.
  Shutdown();
}

// Virtual calls still reach the subclass at this point, so its ReleaseState sees each state. Once
// the base destructor runs, that override can no longer be called.
void TDvObjectStateTracker::BeforeDestruction() {
  Shutdown();
  TDvBaseComponent::BeforeDestruction();
}

// Runs its work once, whether it comes first from BeforeDestruction or from the destructor.
// FShutDown also stops SetManager from accepting a new host while callbacks run.
void TDvObjectStateTracker::Shutdown() noexcept {
  if (FShutDown) return;
  FShutDown = true;
  // Leaves the live list before any callback, so DvForgetInEveryTracker no longer reaches a
  // tracker that is being taken down.
  std::erase(LiveTrackers(), this);
  // The tracker is going away whatever a callback raises: every link must be gone afterwards.
  try {
    SetManager(nullptr);
  } catch (...) {
  }
  // DropSlot removes the slot before it calls out, so the loop makes progress even when a callback
  // raises.
  while (!FEntries.empty()) {
    try {
      DropSlot(FEntries.size() - 1, true, true);
    } catch (...) {
    }
  }
}

void TDvObjectStateTracker::ReleaseState(TObject* AState, TObject* AObject) {
  (void)AState;
  (void)AObject;
}

// The base version declines, which makes Capture build a new state. An override returns true only
// when it has brought the given state fully up to date.
bool TDvObjectStateTracker::UpdateState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap) {
  (void)AState;
  (void)AObject;
  (void)AFieldMap;
  return false;
}

// Closes the holes first so that the index counts live entries in capture order. An index may name
// another entry after a removal.
TDvStateEntry* TDvObjectStateTracker::Entries(int AIndex) const {
  if (AIndex < 0 || AIndex >= EntryCount())
    throw EListError(Format("List index (%d) out of bounds", {AIndex}));
  if (FHoles) Compact();
  return FEntries[static_cast<size_t>(AIndex)];
}

void TDvObjectStateTracker::Compact() const {
  // The remembered slot may be about to move, so the lookup cache is dropped before anything
  // shifts.
  FLastAddress = nullptr;
  size_t to = 0;
  for (size_t from = 0; from < FEntries.size(); ++from) {
    TDvStateEntry* e = FEntries[from];
    if (!e) continue;
    // Only entries behind a hole move, and order is kept: with slots A, hole, B, entry B goes from
    // 2 to 1 and its map value follows.
    if (to != from) {
      FEntries[to] = e;
      FSlots[e->FObj] = to;
    }
    ++to;
  }
  FEntries.resize(to);
  FHoles = 0;
  FFront = 0;
}

// Uses the address as a plain key and never follows it, so it also works for an object in the
// middle of its destruction. The last hit is remembered, which saves the map lookup when the same
// object is asked for repeatedly.
size_t TDvObjectStateTracker::SlotOfAddress(const void* AAddress) const {
  if (AAddress && AAddress == FLastAddress) return FLastSlot;
  auto it = FSlots.find(AAddress);
  if (it == FSlots.end()) return kNoSlot;
  FLastAddress = AAddress;
  FLastSlot = it->second;
  return FLastSlot;
}

// Reads the class of a tracked object, so unlike SlotOfAddress it needs a live one. It may also
// remove an entry, so slot numbers obtained earlier must not be reused after it.
size_t TDvObjectStateTracker::FindSlot(TObject* AObject) {
  if (!AObject) return kNoSlot;
  const size_t slot = SlotOfAddress(AObject);
  if (slot == kNoSlot) return kNoSlot;
  if (AObject->ClassType() != FEntries[slot]->TrackedClass()) {
    // The entry's object was freed unseen and another class now lives at its address.
    DropSlot(slot, false, false);
    return kNoSlot;
  }
  return slot;
}

int TDvObjectStateTracker::FindEntryIndex(TObject* AObject) {
  const size_t slot = FindSlot(AObject);
  if (slot == kNoSlot) return -1;
  if (!FHoles) return static_cast<int>(slot);
  // The entry stays where it is in memory while its slot changes, so its index is read again from
  // the map after compaction.
  TDvStateEntry* entry = FEntries[slot];
  Compact();
  return static_cast<int>(FSlots[entry->FObj]);
}

TDvStateEntry* TDvObjectStateTracker::FindEntry(TObject* AObject) {
  const size_t slot = FindSlot(AObject);
  return slot != kNoSlot ? FEntries[slot] : nullptr;
}

void TDvObjectStateTracker::DropEntry(int AIndex, bool ARelease, bool ADetach) {
  // The index counts live entries, and it matches a slot number only when there are no holes.
  if (FHoles) Compact();
  DropSlot(static_cast<size_t>(AIndex), ARelease, ADetach);
}

// ARelease hands the state to ReleaseState, and ADetach ends the observation; both are false when
// the object is already gone. The slot is cleared before either callback, so a nested call finds
// the tracker consistent and the entry absent.
void TDvObjectStateTracker::DropSlot(size_t ASlot, bool ARelease, bool ADetach) {
  TDvStateEntry* entry = FEntries[ASlot];
  FSlots.erase(entry->FObj);
  if (FLastAddress == entry->FObj) FLastAddress = nullptr;
  FEntries[ASlot] = nullptr;
  ++FHoles;
  // Trimming holes at the end keeps the last slot live, which the loops that drop from the back
  // rely on.
  while (!FEntries.empty() && !FEntries.back()) {
    FEntries.pop_back();
    --FHoles;
  }
  if (FFront > FEntries.size()) FFront = FEntries.size();
  while (FFront < FEntries.size() && !FEntries[FFront]) ++FFront;
  // Compacts only when holes are many and make up more than half: 65 holes in 129 slots qualify,
  // 65 in 130 do not. This spreads the cost of moving entries over many removals.
  if (FHoles > 64 && FHoles * 2 > FEntries.size()) Compact();

  // Both callbacks get their turn and the entry is freed even if one raises. The first exception
  // is kept and raised again at the end.
  std::exception_ptr error;
  if (ADetach && entry->FObserved) {
    try {
      DetachObserver(entry->FObj);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (ARelease) {
    try {
      ReleaseState(entry->FState, entry->FObj);
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  entry->Free();
  if (error) std::rethrow_exception(error);
}

// The result is stored in the entry's FObserved, so that DropSlot detaches only where an observer
// was attached.
bool TDvObjectStateTracker::AttachObserver(TObject* AObject) {
  // Observed whatever AutoPurge says: an object that reports its destruction must never leave a
  // dangling entry behind.
  auto* observed = dynamic_cast<IFPObserved*>(AObject);
  if (!observed) return false;
  observed->FPOAttachObserver(this);
  return true;
}

void TDvObjectStateTracker::DetachObserver(TObject* AObject) {
  if (auto* observed = dynamic_cast<IFPObserved*>(AObject)) observed->FPODetachObserver(this);
}

// Takes a new baseline for the object and clears its marks. At the limit, the front entries make
// room for a new object: with FMaxEntries 3 and three tracked, one is dropped and the count is 3
// again. Null objects and untracked classes are ignored.
void TDvObjectStateTracker::Capture(TObject* AObject, TDvFieldMapList* AFieldMap) {
  if (!AObject || !IsClassTracked(AObject->ClassType())) return;
  // An entry of the object (not a stale one) whose state the subclass brings up to date: the
  // same as a new state in its place.
  if (const size_t slot = SlotOfAddress(AObject); slot != kNoSlot) {
    TDvStateEntry* entry = FEntries[slot];
    if (AObject->ClassType() == entry->TrackedClass() && entry->FState &&
        UpdateState(entry->FState, AObject, AFieldMap)) {
      entry->FMarked.FNames.clear();
      return;
    }
  }
  // The old entry is untouched so far, so it survives if CreateState raises. The slot is looked up
  // again afterwards because subclass code may have changed the entries.
  TObject* state = CreateState(AObject, AFieldMap);
  try {
    const size_t slot = FindSlot(AObject);
    if (!state) {
      // No state from the subclass means the object is not to be tracked, so an existing entry
      // goes as well.
      if (slot != kNoSlot) DropSlot(slot, true, true);
      return;
    }
    if (slot != kNoSlot) {
      TDvStateEntry* entry = FEntries[slot];
      TObject* old = entry->FState;
      entry->FState = state;
      // The entry owns the state from here on; clearing the local pointer keeps the handler below
      // from freeing it a second time.
      state = nullptr;
      entry->FMarked = TDvChangeNames();
      if (old) old->Free();
      return;
    }
    // The oldest entries go first: a new capture of a tracked object keeps its place.
    if (FMaxEntries > 0)
      while (EntryCount() > 0 && static_cast<int64_t>(EntryCount()) >= FMaxEntries) DropSlot(FFront, true, true);
    auto* entry = new TDvStateEntry(AObject, state);
    state = nullptr;
    try {
      FEntries.push_back(entry);
      FSlots[AObject] = FEntries.size() - 1;
    } catch (...) {
      // If the map insertion fails, the vector must not keep a pointer to the entry that is freed
      // next.
      if (!FEntries.empty() && FEntries.back() == entry) FEntries.pop_back();
      entry->Free();
      throw;
    }
    entry->FObserved = AttachObserver(AObject);
  } catch (...) {
    if (state) state->Free();
    throw;
  }
}

// Does nothing for a null or untracked object.
void TDvObjectStateTracker::Discard(TObject* AObject) {
  const size_t slot = FindSlot(AObject);
  if (slot != kNoSlot) DropSlot(slot, true, true);
}

// False means the object has no entry; true with an empty array means nothing changed.
bool TDvObjectStateTracker::GetChanges(TObject* AObject, TDvFieldMapList* AFieldMap,
                                       TUTF8StringArray& ANames) {
  ANames.clear();
  TDvStateEntry* entry = FindEntry(AObject);
  if (!entry) return false;
  // Copied first: the entry must not be touched once a subclass's comparison has run.
  TUTF8StringArray marked;
  if (!entry->FMarked.FNames.empty()) marked = entry->FMarked.FNames;
  // Built in the caller's array, whose room is reused; it is left empty should the comparison
  // raise.
  TDvChangeNames names;
  names.FNames.swap(ANames);
  CompareState(entry->FState, AObject, AFieldMap, names);
  // Marked names follow the compared ones without duplicates: a comparison giving Name and marks
  // name and Age yield Name, Age.
  for (const std::string& n : marked) names.Add(n);
  ANames.swap(names.FNames);
  return true;
}

// A mark lasts until the next successful Capture and is ignored for an object without an entry.
void TDvObjectStateTracker::MarkDirty(TObject* AObject, const std::string& APropertyName) {
  if (TDvStateEntry* entry = FindEntry(AObject)) entry->FMarked.Add(APropertyName);
}

void TDvObjectStateTracker::PurgeAll() {
  while (!FEntries.empty()) DropSlot(FEntries.size() - 1, true, true);
}

void TDvObjectStateTracker::FPOObservedChanged(TObject* aSender, TFPObservedOperation aOperation,
                                               void* aData) {
  (void)aData;
  // Only destruction matters here; other notices leave the entry and its state alone.
  if (aOperation != ooFree || !aSender) return;
  // The sender is being destroyed: compare its address only, never call it.
  if (static_cast<TObject*>(FManager) == aSender) FManager = nullptr;
  // Looks up by address because FindSlot would call the dying object. For the same reason the
  // entry is dropped without release or detach.
  const size_t slot = SlotOfAddress(aSender);
  if (slot != kNoSlot) DropSlot(slot, false, false);
}

void TDvObjectStateTracker::RegisterClass(TClass AClass) {
  if (AClass && std::find(FRegisteredClasses.begin(), FRegisteredClasses.end(), AClass) ==
                    FRegisteredClasses.end())
    FRegisteredClasses.push_back(AClass);
}

void TDvObjectStateTracker::ExcludeClass(TClass AClass) {
  if (AClass && std::find(FExcludedClasses.begin(), FExcludedClasses.end(), AClass) ==
                    FExcludedClasses.end())
    FExcludedClasses.push_back(AClass);
}

// Compares exact classes, so registering or excluding a class does not extend to its descendants.
// Tracking is on by default in tmImplicit, off by default in tmExplicit and off altogether in
// tmNone.
bool TDvObjectStateTracker::IsClassTracked(TClass AClass) const {
  switch (FMode) {
    case tmImplicit:
      return std::find(FExcludedClasses.begin(), FExcludedClasses.end(), AClass) == FExcludedClasses.end();
    case tmExplicit:
      return std::find(FRegisteredClasses.begin(), FRegisteredClasses.end(), AClass) !=
             FRegisteredClasses.end();
    case tmNone:
    default:
      return false;
  }
}

// The host is watched twice: by free notification, and as an observed object, because a host
// that takes another tracker drops the shared free-notification link; the destruction notice
// still reaches this tracker then.
void TDvObjectStateTracker::WatchHost(TComponent* AHost) {
  FreeNotification(AHost);
  AHost->FPOAttachObserver(this);
}

void TDvObjectStateTracker::UnwatchHost(TComponent* AHost) {
  RemoveFreeNotification(AHost);
  AHost->FPODetachObserver(this);
}

// Leaves the old host completely before it joins the new one. If the old host raises while
// detaching, its links are still removed, the exception is passed on and the new host is not set.
void TDvObjectStateTracker::SetManager(TComponent* AValue) {
  if (AValue == FManager) return;
  if (TComponent* old = FManager) {
    std::exception_ptr error;
    if (auto* host = dynamic_cast<IDvChangeTrackerHost*>(old)) {
      try {
        host->DetachChangeTracker(this);
      } catch (...) {
        error = std::current_exception();
      }
    }
    UnwatchHost(old);
    FManager = nullptr;
    if (error) std::rethrow_exception(error);
  }
  if (!AValue || FShutDown) return;
  // Set before the host is told, so a nested call with the same host returns at once. Watching
  // also starts first, so the host's destruction is noticed from then on.
  FManager = AValue;
  WatchHost(AValue);
  if (auto* host = dynamic_cast<IDvChangeTrackerHost*>(AValue)) host->AttachChangeTracker(this);
}

void TDvObjectStateTracker::Notification(TComponent* AComponent, TOperation Operation) {
  TDvBaseComponent::Notification(AComponent, Operation);
  // Other components may report their removal here too; only the current host is of interest.
  if (Operation == opRemove && AComponent && AComponent == FManager) {
    // The host is going away: forget it without calling its interface.
    FManager = nullptr;
    AComponent->FPODetachObserver(this);
  }
}
