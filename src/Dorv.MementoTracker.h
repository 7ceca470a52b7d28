// The memento tracker: a tracked object's state is a memento of it, so the changes reported to
// the manager are the properties the memento compares and finds changed.
#pragma once

#include "Dorv.ChangeTracking.h"
#include "Dorv.Memento.h"

// Mementos come from the object's IDvMementoSource, otherwise (when UseDefaultFactory is set)
// from DvDefaultMementoFactory; an object that gets none is not tracked. The field map is not
// consulted when comparing: a memento that compares only some properties limits a partial
// UPDATE to those. Attaches itself to the process-wide host (the manager) when created.
class TDvMementoTracker : public TDvObjectStateTracker {
public:
  explicit TDvMementoTracker(TComponent* AOwner = nullptr);

  bool UseDefaultFactory() const { return FUseDefaultFactory; }
  void SetUseDefaultFactory(bool aValue) { FUseDefaultFactory = aValue; }

  TObject* CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) override;
  void CompareState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap,
                    TDvChangeNames& ANames) override;

  DV_CLASS(TDvMementoTracker, TDvObjectStateTracker);

private:
  bool FUseDefaultFactory = true;
};
