// Snapshot trackers: TDvSnapshotManager keeps a snapshot of every tracked object's mapped values
// in the tracker; TDvSelfTracker lets objects that implement IDvDirtyTracking keep their own.
// Both attach themselves to the process-wide host (the manager) when created.
#pragma once

#include "Dorv.ChangeTracking.h"
#include "Dorv.SnapshotHooks.h"

inline constexpr TDvTrackMode smNone = tmNone;
inline constexpr TDvTrackMode smImplicit = tmImplicit;
inline constexpr TDvTrackMode smExplicit = tmExplicit;

// The snapshot tracker's state of one object: its captured values.
class TDvVariantState : public TObject {
public:
  TDvVariantArray Values;
  DV_CLASS(TDvVariantState, TObject);
};

// The self-tracking tracker's state of one object: the object's own interface (not owned).
class TDvSelfState : public TObject {
public:
  IDvDirtyTracking* Tracking = nullptr;
  DV_CLASS(TDvSelfState, TObject);
};

// Every object of a tracked class gets an entry holding its key and updatable values; changes
// are the updatable properties whose values differ, in alphabetical order, followed by the names
// marked through MarkDirty. Dropping an entry never reaches into the object.
class TDvSnapshotManager : public TDvObjectStateTracker {
public:
  explicit TDvSnapshotManager(TComponent* AOwner = nullptr);

  TObject* CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) override;
  void CompareState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap,
                    TDvChangeNames& ANames) override;
  // A new capture of a tracked object fills its state's values again.
  bool UpdateState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap) override;

  DV_CLASS(TDvSnapshotManager, TDvObjectStateTracker);

private:
  TDvVariantArray FScratch;  // the values of the last state brought up to date
  bool FScratchInUse = false;
};

// Objects implementing IDvDirtyTracking receive their snapshot on every capture and keep their
// own forced-dirty names; other objects are not tracked. An object without a snapshot reports
// every updatable property as changed. Releasing an entry (discard, purge, eviction) clears the
// object's snapshot, so an object that cannot report its destruction must be purged before it
// is freed.
class TDvSelfTracker : public TDvObjectStateTracker {
public:
  explicit TDvSelfTracker(TComponent* AOwner = nullptr);
  ~TDvSelfTracker() override;

  TObject* CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) override;
  void CompareState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap,
                    TDvChangeNames& ANames) override;
  void ReleaseState(TObject* AState, TObject* AObject) override;
  // Forwarded to the object's own MarkDirty; needs no entry.
  void MarkDirty(TObject* AObject, const std::string& APropertyName) override;

  DV_CLASS(TDvSelfTracker, TDvObjectStateTracker);
};
