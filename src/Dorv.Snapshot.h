// Snapshot trackers: TDvSnapshotManager keeps a snapshot of every tracked object's mapped values
// in the tracker; TDvSelfTracker lets objects that implement IDvDirtyTracking keep their own.
// Both attach themselves to the process-wide host (the manager) when created.
#pragma once

#include <cstddef>
#include <vector>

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
//
// Comparisons read each property once and compare it with the kept value where it is; a new
// capture of a tracked object replaces only the kept values that differ, after every read has
// succeeded. A capture of an object made from inside a property read of its own comparison takes
// effect when the comparison is done.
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
  // The plan for AFieldMap and objects of AInstance's class, made now when none fits.
  TDvCapturePlan& PlanFor(const TDvFieldMapList* AFieldMap, const TObject* AInstance);
  // A new capture of a state of another length, made aside and then put in place.
  static void CaptureWhole(TDvVariantArray& AValues, const TObject* AInstance, TDvCapturePlan& APlan,
                           const TDvFieldMapList* AFieldMap);

  // Plans of the maps and classes used last. A property read may call back into the tracker
  // (its own code may save or load); such a call works with plans and values of its own.
  static constexpr size_t kPlans = 4;
  TDvCapturePlan FPlans[kPlans];
  size_t FNextPlan = 0;
  bool FBusy = false;
  // The new elements of the state being brought up to date, and their indexes.
  TDvVariantArray FRenewed;
  std::vector<size_t> FRenewedAt;
  // The state whose values a comparison or a capture is reading now, and the values that a capture
  // of the same object made meanwhile (from a property read) left aside: they replace the state's
  // after a comparison and after a capture that fails; a capture that succeeds replaces them.
  void Hold(TDvVariantState* AState);
  void Release(bool AApply) noexcept;
  TDvVariantState* FHeld = nullptr;
  TDvVariantArray FPending;
  bool FHasPending = false;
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
