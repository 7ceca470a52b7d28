#include "Dorv.Snapshot.h"

#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "Dorv.Consts.h"

namespace {

// Adds the names of a comparison result in its order and frees it, also on failure.
void AddAll(TStringList* AList, TDvChangeNames& ANames) {
  std::unique_ptr<TStringList> list(AList);
  for (int i = 0; i < list->Count(); ++i) ANames.Add(list->Get(i));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDvSnapshotManager

TDvSnapshotManager::TDvSnapshotManager(TComponent* AOwner) : TDvObjectStateTracker(AOwner) {
  AttachToDefaultHost();
}

namespace {

// AState as a snapshot state, or nil.
TDvVariantState* VariantStateOf(TObject* AState) {
  if (AState && &typeid(*AState) == &typeid(TDvVariantState)) return static_cast<TDvVariantState*>(AState);
  return dynamic_cast<TDvVariantState*>(AState);
}

// Names in the order of the sorted, case-insensitive list of a comparison: sorted as they come,
// the first of equal names first; added once each.
class TSortedNames {
public:
  void Insert(const std::string& AName) {
    if (FCount == kInline && FMore.empty()) FMore.assign(FInline, FInline + kInline);
    if (!FMore.empty()) {
      auto at = FMore.end();
      while (at != FMore.begin() && CompareText(**(at - 1), AName) > 0) --at;
      FMore.insert(at, &AName);
    } else {
      size_t at = FCount;
      for (; at > 0 && CompareText(*FInline[at - 1], AName) > 0; --at) FInline[at] = FInline[at - 1];
      FInline[at] = &AName;
    }
    ++FCount;
  }
  void AddTo(TDvChangeNames& ANames) const {
    const std::string* const* names = FMore.empty() ? FInline : FMore.data();
    for (size_t k = 0; k < FCount; ++k)
      if (k == 0 || !SameText(*names[k - 1], *names[k])) ANames.Add(*names[k]);
  }

private:
  static constexpr size_t kInline = 16;
  const std::string* FInline[kInline];  // the first FCount are set
  size_t FCount = 0;
  std::vector<const std::string*> FMore;
};

bool IsCaptured(const TDvFieldMap* AField) { return AField->HasOption(foInKey) || AField->HasOption(foInUpdate); }

}  // namespace

TDvCapturePlan& TDvSnapshotManager::PlanFor(const TDvFieldMapList* AFieldMap, const TObject* AInstance) {
  const TClass cls = AInstance->ClassType();
  TDvCapturePlan* plan = nullptr;
  for (TDvCapturePlan& p : FPlans)
    if (p.IsFor(AFieldMap, cls)) {
      if (!p.Stale()) return p;
      plan = &p;
    }
  if (!plan) {
    plan = &FPlans[FNextPlan];
    FNextPlan = (FNextPlan + 1) % kPlans;
  }
  plan->Make(AFieldMap, AInstance);
  return *plan;
}

void TDvSnapshotManager::CaptureWhole(TDvVariantArray& AValues, const TObject* AInstance, TDvCapturePlan& APlan,
                                      const TDvFieldMapList* AFieldMap) {
  AValues.clear();
  AValues.reserve(static_cast<size_t>(AFieldMap->Count()));
  size_t i = 0;
  for (const TDvFieldMap* fm : *AFieldMap) {
    AValues.push_back(IsCaptured(fm) ? APlan.Read(i, fm, AInstance) : Variant());
    ++i;
  }
}

// What DorvCapturePropertyValues gives, read by the plan of the map.
TObject* TDvSnapshotManager::CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) {
  auto state = std::make_unique<TDvVariantState>();
  if (FBusy || !AFieldMap) {
    state->Values = DorvCapturePropertyValues(AObject, AFieldMap);
    return state.release();
  }
  if (!AObject) throw EPropertyError(Format(SErrNilArgument, {"AInstance"}));
  TDvCapturePlan& plan = PlanFor(AFieldMap, AObject);
  TFlagScope busy(FBusy);
  CaptureWhole(state->Values, AObject, plan, AFieldMap);
  return state.release();
}

// The state ends up as a new capture would make it: each key and updatable property is read in
// map order (with the capture's errors), and only the elements that differ from the new ones are
// replaced, after every read has succeeded, so that a failing read leaves the state as it was.
bool TDvSnapshotManager::UpdateState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap) {
  auto* state = VariantStateOf(AState);
  if (!state) return false;
  if (FBusy) {
    TDvVariantArray values = DorvCapturePropertyValues(AObject, AFieldMap);
    if (state == FHeld) {
      // Read now by the comparison or capture that this call comes from.
      FPending.swap(values);
      FHasPending = true;
    } else {
      state->Values.swap(values);
    }
    return true;
  }
  TDvVariantArray& values = state->Values;
  if (!AFieldMap) {
    values.clear();
    return true;
  }
  if (!AObject) throw EPropertyError(Format(SErrNilArgument, {"AInstance"}));
  TDvCapturePlan& plan = PlanFor(AFieldMap, AObject);
  TFlagScope busy(FBusy);
  Hold(state);
  try {
    const size_t n = static_cast<size_t>(AFieldMap->Count());
    if (values.size() != n) {
      TDvVariantArray whole;
      CaptureWhole(whole, AObject, plan, AFieldMap);
      values.swap(whole);
    } else {
      if (FRenewed.size() < n) FRenewed.resize(n);
      FRenewedAt.clear();
      size_t i = 0;
      for (const TDvFieldMap* fm : *AFieldMap) {
        if (IsCaptured(fm)) {
          if (plan.Renew(i, fm, values[i], AObject, FRenewed[i])) FRenewedAt.push_back(i);
        } else if (!values[i].IsEmpty()) {
          FRenewed[i] = Variant();
          FRenewedAt.push_back(i);
        }
        ++i;
      }
      for (size_t at : FRenewedAt) values[at] = std::move(FRenewed[at]);
    }
  } catch (...) {
    Release(true);
    throw;
  }
  Release(false);
  return true;
}

void TDvSnapshotManager::Hold(TDvVariantState* AState) {
  FHeld = AState;
  FHasPending = false;
}

void TDvSnapshotManager::Release(bool AApply) noexcept {
  if (FHasPending) {
    if (AApply) FHeld->Values.swap(FPending);
    FPending.clear();
    FHasPending = false;
  }
  FHeld = nullptr;
}

// What DorvComputeDirtyFields gives for the captured values and a capture made now, without
// making the capture: each key and updatable property is read in map order (with the capture's
// errors), the updatable ones compared as they are read; the names come sorted as the list would
// hold them.
void TDvSnapshotManager::CompareState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap,
                                      TDvChangeNames& ANames) {
  auto* state = VariantStateOf(AState);
  if (!state || !AFieldMap) return;
  if (!AObject) throw EPropertyError(Format(SErrNilArgument, {"AInstance"}));
  TDvCapturePlan own;
  if (FBusy) own.Make(AFieldMap, AObject);
  TDvCapturePlan& plan = FBusy ? own : PlanFor(AFieldMap, AObject);
  TFlagScope busy(FBusy);
  // A nested comparison leaves the hold of the outer call in place.
  struct THold {
    TDvSnapshotManager* Owner;
    THold(TDvSnapshotManager* AOwner, TDvVariantState* AState) : Owner(AOwner) { AOwner->Hold(AState); }
    ~THold() { Owner->Release(true); }
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
  };
  std::optional<THold> hold;
  if (!FHeld) hold.emplace(this, state);
  const TDvVariantArray& was = state->Values;
  TSortedNames changed;
  size_t i = 0;
  for (TDvFieldMap* fm : *AFieldMap) {
    const bool update = fm->HasOption(foInUpdate);
    if (update && i < was.size()) {
      if (plan.Differs(i, fm, was[i], AObject)) changed.Insert(fm->GetPropertyName());
    } else if (update || fm->HasOption(foInKey)) {
      plan.Touch(i, fm, AObject);
    }
    ++i;
  }
  changed.AddTo(ANames);
}

// ---------------------------------------------------------------------------------------------
// TDvSelfTracker

TDvSelfTracker::TDvSelfTracker(TComponent* AOwner) : TDvObjectStateTracker(AOwner) {
  AttachToDefaultHost();
}

TDvSelfTracker::~TDvSelfTracker() {
  // Reached without BeforeDestruction (a plain delete): the objects must still forget their
  // snapshots, which only this class's ReleaseState does.
  while (EntryCount() > 0) {
    try {
      DropEntry(EntryCount() - 1, true, true);
    } catch (...) {
    }
  }
}

TObject* TDvSelfTracker::CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) {
  auto* tracking = dynamic_cast<IDvDirtyTracking*>(AObject);
  if (!tracking) return nullptr;
  tracking->StoreSnapshot(DorvCapturePropertyValues(AObject, AFieldMap));
  auto* state = new TDvSelfState();
  state->Tracking = tracking;
  return state;
}

void TDvSelfTracker::CompareState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap,
                                  TDvChangeNames& ANames) {
  auto* state = dynamic_cast<TDvSelfState*>(AState);
  if (!state || !state->Tracking) return;
  TDvVariantArray snapshot;
  if (!state->Tracking->RetrieveSnapshot(snapshot)) {
    if (AFieldMap)
      for (TDvFieldMap* fm : *AFieldMap)
        if (fm->HasOption(foInUpdate)) ANames.Add(fm->GetPropertyName());
    return;
  }
  const TUTF8StringArray marked = state->Tracking->GetMarkedDirty();
  const TDvVariantArray current = DorvCapturePropertyValues(AObject, AFieldMap);
  AddAll(DorvComputeDirtyFields(snapshot, current, AFieldMap, marked), ANames);
}

void TDvSelfTracker::ReleaseState(TObject* AState, TObject* AObject) {
  (void)AObject;
  if (auto* state = dynamic_cast<TDvSelfState*>(AState))
    if (state->Tracking) state->Tracking->ClearSnapshot();
}

void TDvSelfTracker::MarkDirty(TObject* AObject, const std::string& APropertyName) {
  if (auto* tracking = dynamic_cast<IDvDirtyTracking*>(AObject)) tracking->MarkDirty(APropertyName);
}
