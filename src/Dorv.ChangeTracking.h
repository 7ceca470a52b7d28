// Change tracking: the tracker contract the manager calls, the contract by which a tracker
// attaches itself to its host, the set of changed property names, the cut-down field map of an
// UPDATE that names only changed properties, and the abstract tracker that keeps one entry per
// tracked object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "Dorv.Fields.h"
#include "Dorv.Types.h"
#include "Variants.h"

// Which classes a tracker tracks: none; all but the excluded ones; the registered ones only.
// Classes are compared by identity: a subclass is a class of its own.
enum TDvTrackMode : uint8_t { tmNone = 0, tmImplicit = 1, tmExplicit = 2 };
DV_ENUM(TDvTrackMode, tmNone, tmImplicit, tmExplicit)

// Captured property values; element i belongs to field i of the field map used for the capture.
using TDvVariantArray = std::vector<Variant>;

// Property names in insertion order, unique without regard to ASCII letter case (the first
// spelling stays).
struct TDvChangeNames {
  TUTF8StringArray FNames;

  int32_t GetCount() const { return static_cast<int32_t>(FNames.size()); }
  void Add(const std::string& AName);
  void AddIf(bool AChanged, const std::string& AName) {
    if (AChanged) Add(AName);
  }
  bool Contains(const std::string& AName) const;
  TUTF8StringArray ToArray() const { return FNames; }
};

// ---------------------------------------------------------------------------------------------
// Contracts. Interfaces are found by dynamic_cast and carry no reference count.

inline constexpr const char* IID_IDvChangeTracker = "{3E5C1A47-9D82-4F16-B0C7-6A5E2D31F84B}";

class IDvChangeTracker {
public:
  // (Re)captures the object's state.
  virtual void Capture(TObject* AObject, TDvFieldMapList* AFieldMap) = 0;
  // Forgets the object.
  virtual void Discard(TObject* AObject) = 0;
  // False (and no names) when the object is not tracked; otherwise True and the names of the
  // properties that changed or were marked dirty.
  virtual bool GetChanges(TObject* AObject, TDvFieldMapList* AFieldMap, TUTF8StringArray& ANames) = 0;
  // Forces a property into the next change list of a tracked object.
  virtual void MarkDirty(TObject* AObject, const std::string& APropertyName) = 0;
  // Forgets every object.
  virtual void PurgeAll() = 0;

protected:
  ~IDvChangeTracker() = default;
};

inline constexpr const char* IID_IDvChangeTrackerHost = "{8D1B4F60-7A35-4C92-BE48-13F5A9027C6D}";

class IDvChangeTrackerHost {
public:
  // Takes AProvider as the tracker component (watched by free notification) and uses its
  // IDvChangeTracker; a provider without one leaves the host without a tracker.
  virtual void AttachChangeTracker(TComponent* AProvider) = 0;
  // Forgets the tracker when AProvider is the current tracker component; with nil, forgets
  // whichever tracker is attached. A tracker that was replaced by another one and detaches
  // later thus leaves the current one in place.
  virtual void DetachChangeTracker(TComponent* AProvider) = 0;

protected:
  ~IDvChangeTrackerHost() = default;
};

// The process-wide host that concrete trackers attach to when they are created (the manager
// sets the hook). Nil while no hook is set.
using TDvChangeTrackerHostFunc = TComponent* (*)();
void DvSetChangeTrackerHostFunc(TDvChangeTrackerHostFunc aFunc);
TDvChangeTrackerHostFunc DvGetChangeTrackerHostFunc();
TComponent* DvChangeTrackerHost();

// Every live tracker of the framework (TDvObjectStateTracker and its descendants) forgets the
// object, releasing its state while the object still lives. For objects that are about to be
// freed and cannot report their destruction; errors of a tracker's callbacks are discarded.
void DvForgetInEveryTracker(TObject* AObject) noexcept;

// A new field-map list (the caller frees it) with copies of the fields of AFieldMap, in its
// order, that are key or version fields, or updatable fields whose property name is in ANames
// (ASCII case-insensitive). Names that match no updatable field are ignored.
TDvFieldMapList* BuildChangedFieldMapList(TDvFieldMapList* AFieldMap, const TUTF8StringArray& ANames);
// Whether BuildChangedFieldMapList takes AField for ANames.
bool IsChangedFieldMapItem(const TDvFieldMap* AField, const TUTF8StringArray& ANames);

// ---------------------------------------------------------------------------------------------

// The tracker's record of one object. The object is referred to, never owned; the state is
// owned and freed with the entry.
class TDvStateEntry : public TObject {
public:
  TDvStateEntry(TObject* AObject, TObject* AState);
  ~TDvStateEntry() override;

  TObject* Obj() const { return FObj; }
  // The object's class when the entry was created.
  TClass TrackedClass() const { return FTrackedClass; }
  TObject* State() const { return FState; }
  // The tracker is registered as observer of the object's destruction.
  bool Observed() const { return FObserved; }
  // Names forced dirty since the last capture, in marking order.
  const TDvChangeNames& Marked() const { return FMarked; }

  DV_CLASS(TDvStateEntry, TObject);

private:
  friend class TDvObjectStateTracker;
  TObject* FObj;
  TClass FTrackedClass;
  TObject* FState;
  bool FObserved = false;
  TDvChangeNames FMarked;
};

// Abstract tracker: one entry per tracked object, identified by its address together with its
// class. What a state is and how it is compared is left to subclasses (CreateState,
// CompareState, ReleaseState).
//
// Objects that can report their destruction (the persistent base class and its descendants) are
// always observed and forgotten as soon as they are freed, so the tracker never keeps a pointer
// to such an object, never calls into it afterwards, and never takes a new object at the same
// address for it. Other objects must be purged by the application before they are freed when a
// subclass's ReleaseState reaches into them.
class TDvObjectStateTracker : public TDvBaseComponent, public IDvChangeTracker, public IFPObserver {
public:
  explicit TDvObjectStateTracker(TComponent* AOwner = nullptr);
  ~TDvObjectStateTracker() override;

  EDorvClass GetExceptionClass() const override { return EDorvChangeTracking::StaticClass(); }
  // Detaches from the host and purges every entry (states released, observers detached).
  void BeforeDestruction() override;

  // Builds the state of one object; nil means that the object gets no entry.
  virtual TObject* CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) = 0;
  // Adds to ANames the names of the properties whose current value differs from the state.
  virtual void CompareState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap,
                            TDvChangeNames& ANames) = 0;
  // Called before an entry is freed on a discard, a purge, an eviction or a nil re-capture;
  // not when the object is being destroyed, nor for a stale entry, nor when a capture replaces
  // the state.
  virtual void ReleaseState(TObject* AState, TObject* AObject);
  // A capture of an object that has an entry may bring the entry's state up to date in place
  // instead of making a new one with CreateState: true when done. It must leave AState as it was
  // when it raises. The base answers false.
  virtual bool UpdateState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap);

  void Capture(TObject* AObject, TDvFieldMapList* AFieldMap) override;
  void Discard(TObject* AObject) override;
  bool GetChanges(TObject* AObject, TDvFieldMapList* AFieldMap, TUTF8StringArray& ANames) override;
  void MarkDirty(TObject* AObject, const std::string& APropertyName) override;
  void PurgeAll() override;
  void FPOObservedChanged(TObject* aSender, TFPObservedOperation aOperation, void* aData) override;

  // Kept for compatibility: objects that report their destruction are observed and forgotten
  // when freed whatever its value (True after construction).
  bool AutoPurge() const { return FAutoPurge; }
  void SetAutoPurge(bool aValue) { FAutoPurge = aValue; }
  TDvTrackMode Mode() const { return FMode; }
  void SetMode(TDvTrackMode aValue) { FMode = aValue; }
  // 0: no limit. Otherwise capturing a new object first evicts the oldest entries until fewer
  // than MaxEntries remain.
  int32_t MaxEntries() const { return FMaxEntries; }
  void SetMaxEntries(int32_t aValue) { FMaxEntries = aValue; }

  // The host component (not owned). Setting it detaches from the previous host and attaches to
  // the new one when it implements IDvChangeTrackerHost.
  TComponent* Manager() const { return FManager; }
  void SetManager(TComponent* AValue);

  void RegisterClass(TClass AClass);
  void ExcludeClass(TClass AClass);
  bool IsClassTracked(TClass AClass) const;
  // The virtual Discard.
  void Purge(TObject* AObject) { Discard(AObject); }

  int EntryCount() const { return static_cast<int>(FEntries.size() - FHoles); }
  // Entries in the order of their creation.
  TDvStateEntry* Entries(int AIndex) const;
  // The entry of AObject, or nil; a stale entry found on the way is dropped.
  TDvStateEntry* FindEntry(TObject* AObject);
  const std::vector<TClass>& RegisteredClasses() const { return FRegisteredClasses; }
  const std::vector<TClass>& ExcludedClasses() const { return FExcludedClasses; }

  DV_CLASS(TDvObjectStateTracker, TDvBaseComponent);

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;
  // SetManager with the process-wide host; for concrete trackers on creation.
  void AttachToDefaultHost() { SetManager(DvChangeTrackerHost()); }

  // The index of the object's entry (in creation order), or -1; a stale entry is dropped.
  int FindEntryIndex(TObject* AObject);
  // Removes the entry from the lists first, then detaches and releases as asked, then frees it
  // in any case; an exception of a callback passes on after that.
  void DropEntry(int AIndex, bool ARelease, bool ADetach);
  bool AttachObserver(TObject* AObject);
  void DetachObserver(TObject* AObject);

private:
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);
  // The slot of the entry of the object at AAddress, or kNoSlot.
  size_t SlotOfAddress(const void* AAddress) const;
  // As FindEntryIndex, by slot.
  size_t FindSlot(TObject* AObject);
  void DropSlot(size_t ASlot, bool ARelease, bool ADetach);
  // Closes the gaps that dropped entries left (the order stays).
  void Compact() const;
  void WatchHost(TComponent* AHost);
  void UnwatchHost(TComponent* AHost);
  void Shutdown() noexcept;

  bool FAutoPurge = true;
  TDvTrackMode FMode = tmImplicit;
  int32_t FMaxEntries = 0;
  TComponent* FManager = nullptr;
  // Entries in creation order; a dropped entry leaves a gap (nil) until the gaps are closed.
  // Every slot before FFront is a gap, and the last slot is never one.
  mutable std::vector<TDvStateEntry*> FEntries;
  mutable size_t FHoles = 0;
  mutable size_t FFront = 0;
  // The slot of each tracked object by its bare address (compared, never dereferenced), and the
  // last address found, which a save asks for twice in a row.
  mutable std::unordered_map<const void*, size_t> FSlots;
  mutable const void* FLastAddress = nullptr;
  mutable size_t FLastSlot = kNoSlot;
  std::vector<TClass> FRegisteredClasses;
  std::vector<TClass> FExcludedClasses;
  bool FShutDown = false;
};
