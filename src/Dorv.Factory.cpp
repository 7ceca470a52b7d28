/*
 * Makes objects for a requested class from a table of registered routines, searched from that
 * class up through its parents; when no entry matches, the class's own constructor is used.
 * Registering and unregistering touch the exact class only, while CreateInstance and HasFactory
 * also accept an ancestor's entry. The shared instance lives in a holder outside the class and is
 * made on the first call of Instance, so a different factory class has to be set before that call.
 */
#include "Dorv.Factory.h"

#include <type_traits>

#include "Dorv.Consts.h"

namespace {

// The singleton and its class. The instance is freed with the services, in module order, by
// DvFinalizeServices; the holder itself is never destroyed.
struct TFactorySingleton final : TDvServiceHolder {
  TDvClassFactory* Instance = nullptr;
  TClass InstanceClass = nullptr;

  TDvModuleOrder Order() const override { return dmoFactory; }
  bool IsAlive() const override { return Instance != nullptr; }
  // The pointer is cleared before Free, so code run by the destructor already finds HasInstance
  // false. InstanceClass stays set, and a later Instance call would build that class again.
  void ClearInstance() override {
    TDvClassFactory* p = Instance;
    Instance = nullptr;
    if (p) p->Free();
  }
  void Enlist() { EnlistForRelease(); }
};
static_assert(std::is_trivially_destructible_v<TFactorySingleton>);

TFactorySingleton& Singleton() {
  static TFactorySingleton sSingleton;
  return sSingleton;
}

[[noreturn]] void RaiseNilClass(const char* aOperation) {
  throw Exception(Format(SErrFactoryNilClass, {aOperation}));
}

}  // namespace

int32_t TDvClassFactory::FindEntry(TClass aClass) const {
  for (size_t i = 0; i < FEntries.size(); ++i)
    if (FEntries[i].ForClass == aClass) return static_cast<int32_t>(i);
  return -1;
}

// The nearest entry wins: with entries for a class and its grandparent, a request for the class's
// child gets the class's own entry.
int32_t TDvClassFactory::FindEntryForHierarchy(TClass aClass) const {
  if (FEntries.empty()) return -1;
  for (TClass c = aClass; c != nullptr; c = c->ClassParent()) {
    int32_t idx = FindEntry(c);
    if (idx >= 0) return idx;
  }
  return -1;
}

// The reference points into the vector and holds only until the next entry is added or removed, so
// callers fill it in at once.
TDvFactoryEntry& TDvClassFactory::EntryFor(TClass aClass) {
  int32_t idx = FindEntry(aClass);
  if (idx >= 0) return FEntries[static_cast<size_t>(idx)];
  FEntries.push_back(TDvFactoryEntry{});
  FEntries.back().ForClass = aClass;
  return FEntries.back();
}

void TDvClassFactory::RegisterFactory(TClass aClass, TDvFactoryMethod aFactory) {
  if (!aClass) RaiseNilClass("RegisterFactory");
  if (!aFactory) throw Exception(Format(SErrFactoryEmptyRoutine, {aClass->ClassName()}));
  TDvFactoryEntry& e = EntryFor(aClass);
  e.Method = std::move(aFactory);
  e.Func = nullptr;
  e.IsMethod = true;
}

void TDvClassFactory::RegisterFactory(TClass aClass, TDvFactoryFunc aFactory) {
  if (!aClass) RaiseNilClass("RegisterFactory");
  if (!aFactory) throw Exception(Format(SErrFactoryEmptyRoutine, {aClass->ClassName()}));
  TDvFactoryEntry& e = EntryFor(aClass);
  e.Method = nullptr;
  e.Func = aFactory;
  e.IsMethod = false;
}

void TDvClassFactory::UnregisterFactory(TClass aClass) {
  int32_t idx = FindEntry(aClass);
  if (idx < 0) return;
  size_t i = static_cast<size_t>(idx);
  // Entries shift here: removing index 0 of 3 puts the former index 2 at 0. Lookup does not depend
  // on the order, since a class has one entry at most.
  if (i != FEntries.size() - 1) FEntries[i] = std::move(FEntries.back());
  FEntries.pop_back();
}

TObject* TDvClassFactory::CreateInstance(TClass aClass, TDvFactoryContext* aContext) {
  if (!aClass) RaiseNilClass("CreateInstance");
  int32_t idx = FindEntryForHierarchy(aClass);
  if (idx >= 0) {
    // The routine is copied out: it may register or unregister entries while it runs.
    const TDvFactoryEntry& e = FEntries[static_cast<size_t>(idx)];
    TObject* obj = nullptr;
    if (e.IsMethod) {
      TDvFactoryMethod method = e.Method;
      obj = method(aClass, aContext);
    } else {
      TDvFactoryFunc func = e.Func;
      obj = func(aClass, aContext);
    }
    // The routine may have changed the table, so e is not read again after the call.
    if (!obj) throw Exception(Format(SErrFactoryNilResult, {aClass->ClassName()}));
    // An ancestor's routine can get here with a descendant requested; if it ignores aClass and
    // builds the ancestor, the result is refused.
    if (!obj->InheritsFrom(aClass)) {
      std::string got = obj->ClassName();
      obj->Free();
      throw Exception(Format(SErrFactoryWrongResult, {aClass->ClassName(), got}));
    }
    return obj;
  }
  if (aClass->IsComponent()) {
    TComponent* owner = aContext ? dynamic_cast<TComponent*>(aContext->OwnerObject()) : nullptr;
    return aClass->CreateComponent(owner);
  }
  return aClass->Create();
}

bool TDvClassFactory::HasFactory(TClass aClass) const { return FindEntryForHierarchy(aClass) >= 0; }

TDvClassFactory* TDvClassFactory::Instance() {
  TFactorySingleton& s = Singleton();
  if (!s.Instance) {
    TClass cls = s.InstanceClass ? s.InstanceClass : TDvClassFactory::StaticClass();
    TObject* obj = cls->Create();
    auto* factory = dynamic_cast<TDvClassFactory*>(obj);
    if (!factory) {
      std::string name = obj ? obj->ClassName() : cls->ClassName();
      if (obj) obj->Free();
      throw Exception(Format(SErrFactoryInstanceClass, {name}));
    }
    // Stored only after the class check, so a refused object leaves the holder empty and the next
    // call tries again.
    s.Instance = factory;
    s.Enlist();
  }
  return s.Instance;
}

void TDvClassFactory::SetInstanceClass(TClass aClass) {
  TFactorySingleton& s = Singleton();
  if (s.Instance) throw Exception(SErrFactoryInstanceCreated);
  if (aClass && !aClass->InheritsFrom(TDvClassFactory::StaticClass()))
    throw Exception(Format(SErrFactoryInstanceClass, {aClass->ClassName()}));
  s.InstanceClass = aClass;
}

TClass TDvClassFactory::InstanceClass() { return Singleton().InstanceClass; }

bool TDvClassFactory::HasInstance() { return Singleton().Instance != nullptr; }

TDvClassFactory* DvFactory() { return TDvClassFactory::Instance(); }
