// Object factory: creates the objects materialised from result rows, through a routine registered
// for the class or its nearest registered ancestor, or else through the class's own constructor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "Classes.h"
#include "Dorv.Types.h"

enum TDvFactoryReason { frListItem, frChild, frAssociation };
DV_ENUM(TDvFactoryReason, frListItem, frChild, frAssociation)

// What a creation routine is told about the object it creates. Refers to its objects without
// owning them; whoever creates the context frees it.
class TDvFactoryContext : public TObject {
public:
  explicit TDvFactoryContext(TDvFactoryReason aReason) : FReason(aReason) {}

  TDvFactoryReason Reason() const { return FReason; }
  TObject* ListObject() const { return FListObject; }
  void SetListObject(TObject* aValue) { FListObject = aValue; }
  TObject* OwnerObject() const { return FOwnerObject; }
  void SetOwnerObject(TObject* aValue) { FOwnerObject = aValue; }
  const std::string& PropertyName() const { return FPropertyName; }
  void SetPropertyName(const std::string& aValue) { FPropertyName = aValue; }

  DV_CLASS(TDvFactoryContext, TObject);

private:
  TDvFactoryReason FReason;
  TObject* FListObject = nullptr;
  TObject* FOwnerObject = nullptr;
  std::string FPropertyName;
};

// A routine bound to an object (any callable, typically a lambda capturing its object) and a
// plain function. Both receive the requested class and the context (which may be nil) and return
// a new object of that class.
using TDvFactoryMethod = std::function<TObject*(TClass aClass, TDvFactoryContext* aContext)>;
using TDvFactoryFunc = TObject* (*)(TClass aClass, TDvFactoryContext* aContext);

struct TDvFactoryEntry {
  TClass ForClass = nullptr;
  TDvFactoryMethod Method;
  TDvFactoryFunc Func = nullptr;
  bool IsMethod = false;
};
using TDvFactoryEntryArray = std::vector<TDvFactoryEntry>;

class TDvClassFactory : public TObject {
public:
  TDvClassFactory() = default;

  // At most one entry per class: registering again replaces the routine, whichever its form.
  // A nil class or an empty routine raises Exception.
  virtual void RegisterFactory(TClass aClass, TDvFactoryMethod aFactory);
  virtual void RegisterFactory(TClass aClass, TDvFactoryFunc aFactory);
  // Callables other than the two routine types: a capture-less lambda becomes a plain function,
  // anything else a bound routine.
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, TDvFactoryMethod> &&
             !std::is_same_v<std::decay_t<F>, TDvFactoryFunc> &&
             std::is_invocable_r_v<TObject*, F&, TClass, TDvFactoryContext*>)
  void RegisterFactory(TClass aClass, F&& aFactory) {
    if constexpr (std::is_convertible_v<F, TDvFactoryFunc>)
      RegisterFactory(aClass, static_cast<TDvFactoryFunc>(aFactory));
    else
      RegisterFactory(aClass, TDvFactoryMethod(std::forward<F>(aFactory)));
  }
  // Removes the class's own entry (ancestors are not considered); the last entry takes its place.
  virtual void UnregisterFactory(TClass aClass);
  // A new object of aClass. The result of a registered routine must be an object of aClass (or a
  // descendant); a nil result or one of another class raises Exception, and the stray object is
  // freed. A nil class raises Exception.
  virtual TObject* CreateInstance(TClass aClass, TDvFactoryContext* aContext);
  // Whether aClass or one of its ancestors has an entry.
  bool HasFactory(TClass aClass) const;

  const TDvFactoryEntryArray& Entries() const { return FEntries; }

  // The singleton, created on first use from the instance class (default TDvClassFactory) and
  // freed at program end.
  static TDvClassFactory* Instance();
  // Raises Exception "TDvClassFactory.SetInstanceClass: instance already created" once the
  // singleton exists; a class that does not descend from TDvClassFactory raises Exception too.
  // Nil makes Instance use TDvClassFactory.
  static void SetInstanceClass(TClass aClass);
  static TClass InstanceClass();
  static bool HasInstance();

  DV_CLASS(TDvClassFactory, TObject);

private:
  int32_t FindEntry(TClass aClass) const;
  int32_t FindEntryForHierarchy(TClass aClass) const;
  TDvFactoryEntry& EntryFor(TClass aClass);

  TDvFactoryEntryArray FEntries;
};

TDvClassFactory* DvFactory();
