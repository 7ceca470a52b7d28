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

TComponent* DvChangeTrackerHost() { return gHostFunc ? gHostFunc() : nullptr; }

namespace {

// The trackers alive now. Never destroyed: a tracker may outlive the static objects.
std::vector<TDvObjectStateTracker*>& LiveTrackers() {
  static auto* trackers = new std::vector<TDvObjectStateTracker*>();
  return *trackers;
}

}  // namespace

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

TDvFieldMapList* BuildChangedFieldMapList(TDvFieldMapList* AFieldMap, const TUTF8StringArray& ANames) {
  auto* result = new TDvFieldMapList();
  if (!AFieldMap) return result;
  try {
    for (TDvFieldMap* fm : *AFieldMap) {
      bool take = fm->HasOption(foInKey) || fm->HasOption(foVersion);
      if (!take && fm->HasOption(foInUpdate)) {
        const std::string prop = fm->GetPropertyName();
        take = std::any_of(ANames.begin(), ANames.end(),
                           [&prop](const std::string& n) { return SameText(n, prop); });
      }
      if (take) result->Add()->Assign(fm);
    }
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

void TDvObjectStateTracker::BeforeDestruction() {
  Shutdown();
  TDvBaseComponent::BeforeDestruction();
}

void TDvObjectStateTracker::Shutdown() noexcept {
  if (FShutDown) return;
  FShutDown = true;
  std::erase(LiveTrackers(), this);
  // The tracker is going away whatever a callback raises: every link must be gone afterwards.
  try {
    SetManager(nullptr);
  } catch (...) {
  }
  while (!FEntries.empty()) {
    try {
      DropEntry(static_cast<int>(FEntries.size()) - 1, true, true);
    } catch (...) {
    }
  }
}

void TDvObjectStateTracker::ReleaseState(TObject* AState, TObject* AObject) {
  (void)AState;
  (void)AObject;
}

TDvStateEntry* TDvObjectStateTracker::Entries(int AIndex) const {
  if (AIndex < 0 || AIndex >= EntryCount())
    throw EListError(Format("List index (%d) out of bounds", {AIndex}));
  return FEntries[static_cast<size_t>(AIndex)];
}

int TDvObjectStateTracker::IndexOfAddress(const void* AAddress) const {
  auto it = std::find(FEntryPtrs.begin(), FEntryPtrs.end(), AAddress);
  return it == FEntryPtrs.end() ? -1 : static_cast<int>(it - FEntryPtrs.begin());
}

int TDvObjectStateTracker::FindEntryIndex(TObject* AObject) {
  if (!AObject) return -1;
  const int i = IndexOfAddress(AObject);
  if (i < 0) return -1;
  if (AObject->ClassType() != FEntries[static_cast<size_t>(i)]->TrackedClass()) {
    // The entry's object was freed unseen and another class now lives at its address.
    DropEntry(i, false, false);
    return -1;
  }
  return i;
}

TDvStateEntry* TDvObjectStateTracker::FindEntry(TObject* AObject) {
  const int i = FindEntryIndex(AObject);
  return i >= 0 ? FEntries[static_cast<size_t>(i)] : nullptr;
}

void TDvObjectStateTracker::DropEntry(int AIndex, bool ARelease, bool ADetach) {
  const auto idx = static_cast<size_t>(AIndex);
  TDvStateEntry* entry = FEntries[idx];
  FEntryPtrs.erase(FEntryPtrs.begin() + AIndex);
  FEntries.erase(FEntries.begin() + AIndex);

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

void TDvObjectStateTracker::Capture(TObject* AObject, TDvFieldMapList* AFieldMap) {
  if (!AObject || !IsClassTracked(AObject->ClassType())) return;
  TObject* state = CreateState(AObject, AFieldMap);
  try {
    const int i = FindEntryIndex(AObject);
    if (!state) {
      if (i >= 0) DropEntry(i, true, true);
      return;
    }
    if (i >= 0) {
      TDvStateEntry* entry = FEntries[static_cast<size_t>(i)];
      TObject* old = entry->FState;
      entry->FState = state;
      state = nullptr;
      entry->FMarked = TDvChangeNames();
      if (old) old->Free();
      return;
    }
    if (FMaxEntries > 0)
      while (!FEntries.empty() && static_cast<int64_t>(FEntries.size()) >= FMaxEntries)
        DropEntry(0, true, true);
    auto* entry = new TDvStateEntry(AObject, state);
    state = nullptr;
    FEntryPtrs.push_back(AObject);
    FEntries.push_back(entry);
    entry->FObserved = AttachObserver(AObject);
  } catch (...) {
    if (state) state->Free();
    throw;
  }
}

void TDvObjectStateTracker::Discard(TObject* AObject) {
  const int i = FindEntryIndex(AObject);
  if (i >= 0) DropEntry(i, true, true);
}

bool TDvObjectStateTracker::GetChanges(TObject* AObject, TDvFieldMapList* AFieldMap,
                                       TUTF8StringArray& ANames) {
  ANames.clear();
  TDvStateEntry* entry = FindEntry(AObject);
  if (!entry) return false;
  // Copied first: the entry must not be touched once a subclass's comparison has run.
  const TUTF8StringArray marked = entry->FMarked.FNames;
  TDvChangeNames names;
  CompareState(entry->FState, AObject, AFieldMap, names);
  for (const std::string& n : marked) names.Add(n);
  ANames = names.ToArray();
  return true;
}

void TDvObjectStateTracker::MarkDirty(TObject* AObject, const std::string& APropertyName) {
  if (TDvStateEntry* entry = FindEntry(AObject)) entry->FMarked.Add(APropertyName);
}

void TDvObjectStateTracker::PurgeAll() {
  while (!FEntries.empty()) DropEntry(static_cast<int>(FEntries.size()) - 1, true, true);
}

void TDvObjectStateTracker::FPOObservedChanged(TObject* aSender, TFPObservedOperation aOperation,
                                               void* aData) {
  (void)aData;
  if (aOperation != ooFree || !aSender) return;
  // The sender is being destroyed: compare its address only, never call it.
  if (static_cast<TObject*>(FManager) == aSender) FManager = nullptr;
  const int i = IndexOfAddress(aSender);
  if (i >= 0) DropEntry(i, false, false);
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
  FManager = AValue;
  WatchHost(AValue);
  if (auto* host = dynamic_cast<IDvChangeTrackerHost*>(AValue)) host->AttachChangeTracker(this);
}

void TDvObjectStateTracker::Notification(TComponent* AComponent, TOperation Operation) {
  TDvBaseComponent::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent && AComponent == FManager) {
    // The host is going away: forget it without calling its interface.
    FManager = nullptr;
    AComponent->FPODetachObserver(this);
  }
}
