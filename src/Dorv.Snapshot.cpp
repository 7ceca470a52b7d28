#include "Dorv.Snapshot.h"

#include <memory>
#include <typeinfo>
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

TObject* TDvSnapshotManager::CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) {
  auto state = std::make_unique<TDvVariantState>();
  state->Values = DorvCapturePropertyValues(AObject, AFieldMap);
  return state.release();
}

namespace {

// AState as a snapshot state, or nil.
TDvVariantState* VariantStateOf(TObject* AState) {
  if (AState && typeid(*AState) == typeid(TDvVariantState)) return static_cast<TDvVariantState*>(AState);
  return dynamic_cast<TDvVariantState*>(AState);
}

}  // namespace

bool TDvSnapshotManager::UpdateState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap) {
  auto* state = VariantStateOf(AState);
  if (!state) return false;
  // Captured aside first, so that a failing read leaves the state as it was; a capture made
  // while reading (by a property's own code) gets an array of its own.
  if (FScratchInUse) {
    TDvVariantArray values;
    DorvCapturePropertyValuesInto(values, AObject, AFieldMap);
    state->Values.swap(values);
    return true;
  }
  FScratchInUse = true;
  try {
    DorvCapturePropertyValuesInto(FScratch, AObject, AFieldMap);
  } catch (...) {
    FScratchInUse = false;
    throw;
  }
  FScratchInUse = false;
  state->Values.swap(FScratch);
  return true;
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
  const TDvVariantArray& was = state->Values;
  std::vector<const std::string*> changed;
  size_t i = 0;
  for (TDvFieldMap* fm : *AFieldMap) {
    const bool update = fm->HasOption(foInUpdate);
    if (update && i < was.size()) {
      if (DorvFieldDiffers(was[i], AObject, fm)) {
        // Sorted as they come, the first of equal names first.
        const std::string* name = &fm->GetPropertyName();
        auto at = changed.end();
        while (at != changed.begin() && CompareText(**(at - 1), *name) > 0) --at;
        changed.insert(at, name);
      }
    } else if (update || fm->HasOption(foInKey)) {
      DorvCapturePropertyValue(AObject, fm);
    }
    ++i;
  }
  for (size_t k = 0; k < changed.size(); ++k)
    if (k == 0 || !SameText(*changed[k - 1], *changed[k])) ANames.Add(*changed[k]);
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
