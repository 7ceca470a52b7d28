#include "Dorv.Journal.h"

#include "Dorv.ChangeTracking.h"
#include "Dorv.Persister.RTTI.h"

namespace {

// Whether a save may write the field's property besides the application: versions, audit
// fields and the values that the executor generates or reads back.
bool IsWrittenBySave(const TDvFieldMap* aField) {
  const TDvFieldOptions o = aField->Options();
  return o.Contains(foVersion) || o.Contains(foCreatedAt) || o.Contains(foUpdatedAt) || o.Contains(foCreatedBy) ||
         o.Contains(foUpdatedBy) || o.Contains(foAutoInc) || o.Contains(foUUID) || !aField->SequenceName().empty() ||
         static_cast<bool>(aField->OnGenerateValue());
}

}  // namespace

template <class Fields, class Pred>
void TDvJournal::PropsOf(std::vector<PPropInfo>& aProps, TObject* aObject, const Fields& aFields, Pred&& aTake) {
  aProps.clear();
  for (TDvFieldMap* fm : aFields) {
    if (!aTake(fm)) continue;
    PPropInfo prop = DvFieldMapProperty(aObject, fm);
    if (!prop || !prop->CanRead || !prop->CanWrite) continue;
    const TTypeKind kind = prop->Kind();
    if (kind == tkClass || kind == tkMethod || kind == tkUnknown) continue;
    aProps.push_back(prop);
  }
}

template <class Fields, class Pred>
void TDvJournal::RecordOf(TObject* aObject, const Fields& aFields, Pred&& aTake) {
  // The scratch list of an outer call (a property read that saves) is not taken.
  std::vector<PPropInfo> own;
  std::vector<PPropInfo>& props = FRecording == 0 ? FProps : own;
  PropsOf(props, aObject, aFields, aTake);
  RecordProps(aObject, props);
}

void TDvJournal::RecordProps(TObject* aObject, const std::vector<PPropInfo>& aProps) {
  TDepthScope depth(FRecording);
  TEntry e;
  e.Obj = aObject;
  e.Seq = ++FSeq;
  e.FirstValue = FValues.size();
  if (auto* ps = DvCastOf<IDvPersistenceState>(aObject)) {
    e.HasState = true;
    e.State = ps->GetPersistenceState();
  }
  try {
    for (PPropInfo prop : aProps) {
      try {
        FValues.push_back({prop, GetPropValue(aObject, prop)});
      } catch (const Exception&) {
        // a property that cannot be read as a value is not ours to restore
      }
    }
    if (auto* p = DvCastOf<TPersistent>(aObject)) {
      e.Observed = true;
      // Attaching again is harmless (an object keeps an observer once); the list then names
      // the object twice, and detaching twice is harmless too.
      FWatched.push_back({aObject, p, e.Seq});
      try {
        p->FPOAttachObserver(this);
      } catch (...) {
        FWatched.pop_back();
        throw;
      }
    }
    e.ValueCount = FValues.size() - e.FirstValue;
    FEntries.push_back(e);
  } catch (...) {
    FValues.resize(e.FirstValue);
    throw;
  }
}

void TDvJournal::Record(TObject* aObject, const std::vector<TDvFieldMap*>& aFields) {
  RecordOf(aObject, aFields, [](const TDvFieldMap*) { return true; });
}

void TDvJournal::Record(TObject* aObject, TDvFieldMapList* aMap) {
  // Which properties a save may write depends only on the map's state and the object's class.
  const uint64_t stamp = aMap->Stamp();
  if (stamp == 0 || FRecording > 0) return RecordOf(aObject, *aMap, &IsWrittenBySave);
  const TClass cls = aObject->ClassType();
  if (FMapProps.Map != aMap || FMapProps.Stamp != stamp || FMapProps.Class != cls) {
    FMapProps.Map = nullptr;
    PropsOf(FMapProps.Props, aObject, *aMap, &IsWrittenBySave);
    FMapProps.Map = aMap;
    FMapProps.Stamp = stamp;
    FMapProps.Class = cls;
  }
  RecordProps(aObject, FMapProps.Props);
}

void TDvJournal::RestoreFrom(size_t aMark, bool aUnobservedToo) noexcept {
  for (size_t i = FEntries.size(); i > aMark; --i) {
    TEntry& e = FEntries[i - 1];
    if (!e.Obj || IsFreed(e.Obj, e.Seq) || (!e.Observed && !aUnobservedToo)) continue;
    for (size_t v = e.FirstValue; v < e.FirstValue + e.ValueCount; ++v) {
      try {
        SetPropValue(e.Obj, FValues[v].Prop, FValues[v].Value);
      } catch (...) {
      }
    }
    if (e.HasState) {
      try {
        if (auto* ps = dynamic_cast<IDvPersistenceState*>(e.Obj)) ps->SetPersistenceState(e.State);
      } catch (...) {
      }
    }
  }
  if (aMark < FEntries.size()) {
    FValues.resize(FEntries[aMark].FirstValue);
    FEntries.resize(aMark);
  }
}

void TDvJournal::Clear() noexcept {
  for (const TWatch& w : FWatched)
    if (!IsFreed(w.Obj, w.Seq)) w.Observed->FPODetachObserver(this);
  FWatched.clear();
  FEntries.clear();
  FValues.clear();
  FFreedBefore.clear();
}

void TDvJournal::FPOObservedChanged(TObject* aSender, TFPObservedOperation aOperation, void*) {
  if (aOperation != ooFree) return;
  // The entries recorded so far of an object at this address are of the freed object.
  FFreedBefore[aSender] = FSeq;
}
