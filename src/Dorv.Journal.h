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
#include <utility>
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
  // The properties to record of an object of aObject's class with aFields chosen by aTake.
  template <class Fields, class Pred>
  void PropsOf(std::vector<PPropInfo>& aProps, TObject* aObject, const Fields& aFields, Pred&& aTake);
  // RecordOf for the properties in aProps.
  void RecordProps(TObject* aObject, const std::vector<PPropInfo>& aProps);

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
  // journal keeps no more than a block of each. The count is kept beside, as a deque computes
  // its size from its blocks.
  template <class T>
  class TBlocks {
  public:
    size_t size() const { return FCount; }
    T& operator[](size_t aIndex) { return FItems[aIndex]; }
    void push_back(T&& aValue) {
      FItems.push_back(std::move(aValue));
      ++FCount;
    }
    void push_back(const T& aValue) {
      FItems.push_back(aValue);
      ++FCount;
    }
    void resize(size_t aCount) {
      FItems.resize(aCount);
      FCount = aCount;
    }
    void clear() {
      FItems.clear();
      FCount = 0;
    }

  private:
    std::deque<T> FItems;
    size_t FCount = 0;
  };
  TBlocks<TEntry> FEntries;
  TBlocks<TValue> FValues;
  std::deque<TWatch> FWatched;                          // the objects the journal observes
  std::unordered_map<TObject*, uint64_t> FFreedBefore;  // freed address -> the last record before
  uint64_t FSeq = 0;                                    // records so far; never goes back
  // The properties that Record(object, map) took the last time, for that map in the state of
  // its stamp and that class of object.
  struct TMapProps {
    const TDvFieldMapList* Map = nullptr;
    uint64_t Stamp = 0;
    TClass Class = nullptr;
    std::vector<PPropInfo> Props;
  } FMapProps;
  std::vector<PPropInfo> FProps;  // a scratch list for the other cases
  int FRecording = 0;             // records under way (a property read may save again)
};
