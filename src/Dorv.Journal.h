// The manager's journal: what the operations of the current transaction changed in objects, so
// that a failure can put it back.
//
// What it records, when the manager asks it (before a save or a delete writes anything): the
// object's persistence state (when it implements IDvPersistenceState) and the values of the
// properties that the manager or the executor write on a save: versions, audit fields, generated
// keys, UUIDs, sequence and generator values, soft-delete marks. Class-valued and method
// properties are not recorded.
//
// What it puts back, newest first:
// - when one operation fails, everything recorded since that operation began (RestoreFrom its
//   mark, every object);
// - when the outermost transaction level ends in a rollback or a failed commit, everything
//   recorded in the transaction; objects that cannot report their destruction (not descended from
//   TPersistent) only when the whole transaction ran within one call of the manager, since the
//   application may have freed them in between.
// Objects that report their destruction are watched and never touched once freed, also when
// another object later lives at the same address.
//
// What it does not put back: anything of a failed load (loads write no journal), values the
// application changed itself, and nothing at all when the manager is freed inside a transaction
// (the journal goes with it).
#pragma once

#include <deque>

#include <cstddef>
#include <cstdint>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "Dorv.Fields.h"
#include "Dorv.Manager.h"

// dynamic_cast<T*>(aObj), with the answer for the object's most derived class kept: where T lies
// in an object of a class never changes, so only a new class asks the run-time type system.
template <class T>
T* DvCastOf(TObject* aObj) {
  if (!aObj) return nullptr;
  struct TLast {
    const std::type_info* Type = nullptr;
    std::ptrdiff_t Offset = 0;
    bool Found = false;
  };
  thread_local TLast last;
  const std::type_info* type = &typeid(*aObj);
  if (type != last.Type) {
    T* result = dynamic_cast<T*>(aObj);
    last.Type = type;
    last.Found = result != nullptr;
    last.Offset = result ? reinterpret_cast<char*>(result) - reinterpret_cast<char*>(aObj) : 0;
    return result;
  }
  return last.Found ? reinterpret_cast<T*>(reinterpret_cast<char*>(aObj) + last.Offset) : nullptr;
}

class TDvJournal final : public IFPObserver {
public:
  TDvJournal() = default;
  TDvJournal(const TDvJournal&) = delete;
  TDvJournal& operator=(const TDvJournal&) = delete;
  ~TDvJournal() { Clear(); }

  // The number of records so far: the mark that RestoreFrom goes back to.
  size_t Mark() const { return FEntries.size(); }

  // The persistence state of aObject and the values of aFields.
  void Record(TObject* aObject, const std::vector<TDvFieldMap*>& aFields);
  // The persistence state of aObject and the properties of aMap that a save may write.
  void Record(TObject* aObject, TDvFieldMapList* aMap);

  // Puts the entries from aMark on back, newest first, and drops them. Objects that cannot
  // report their destruction are put back only with aUnobservedToo.
  void RestoreFrom(size_t aMark, bool aUnobservedToo) noexcept;
  // Forgets everything and stops watching.
  void Clear() noexcept;

  void FPOObservedChanged(TObject* aSender, TFPObservedOperation aOperation, void*) override;

private:
  template <class Fields, class Pred>
  void RecordOf(TObject* aObject, const Fields& aFields, Pred&& aTake);

  struct TValue {
    PPropInfo Prop;
    Variant Value;
  };
  struct TEntry {
    TObject* Obj = nullptr;
    bool Observed = false;
    bool HasState = false;
    TObjectPersistenceState State = opsClean;
    uint64_t Seq = 0;       // the record's number
    size_t FirstValue = 0;  // the entry's values in FValues
    size_t ValueCount = 0;
  };
  struct TWatch {
    TObject* Obj;
    TPersistent* Observed;
    uint64_t Seq;  // the record that attached the journal
  };
  // Whether the object at aObject was freed after record aSeq.
  bool IsFreed(TObject* aObject, uint64_t aSeq) const {
    if (FFreedBefore.empty()) return false;
    auto it = FFreedBefore.find(aObject);
    return it != FFreedBefore.end() && aSeq <= it->second;
  }

  // In blocks: a long transaction grows them without moving what they hold, and a cleared
  // journal keeps no more than a block of each.
  std::deque<TEntry> FEntries;
  std::deque<TValue> FValues;
  std::deque<TWatch> FWatched;                          // the objects the journal observes
  std::unordered_map<TObject*, uint64_t> FFreedBefore;  // freed address -> the last record before
  uint64_t FSeq = 0;                                    // records so far; never goes back
};
