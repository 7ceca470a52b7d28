/*
 * Lets code fill and read a list knowing only its class: the registry maps list classes to
 * manipulators, and a manipulator checks the list it is handed before working on it. A lookup
 * climbs from the class through its parents, and its answer is kept until the generation of the
 * definitions moves on. The registry owns the definitions and each definition owns its
 * manipulator, so freeing the registry frees them too. Instance() adds the default manipulators
 * when it has to create the registry.
 */
#include "Dorv.ListReg.h"

#include "Dorv.Consts.h"

namespace {

// The list handed to a manipulator, as its own list class.
template <class L>
L* CheckedList(const TDvListManipulator* aManipulator, const char* aOperation, TObject* aList) {
  // Must come first, as the class comparison below already calls a method of the list.
  if (!aList)
    DorvRaiseError(EDorvListReg::StaticClass(), aManipulator->ClassName(), aOperation,
                   SErrManipulatorNilList);
  // The list class itself is the common case; its subclasses go through the cast.
  if (aList->ClassType() == L::StaticClass()) return static_cast<L*>(aList);
  L* list = dynamic_cast<L*>(aList);
  if (!list)
    DorvRaiseError(EDorvListReg::StaticClass(), aManipulator->ClassName(), aOperation,
                   SErrManipulatorWrongList, {aList->ClassName(), L::StaticClass()->ClassName()});
  return list;
}

// Being [[noreturn]], it lets the base operations with a result end without a return statement.
[[noreturn]] void AbstractCalled() { throw EAbstractError("Abstract method called"); }

}  // namespace

// ---------------------------------------------------------------------------------------------

void TDvListManipulator::AddItem(TObject*, TObject*) { AbstractCalled(); }
void TDvListManipulator::ClearList(TObject*) { AbstractCalled(); }
int32_t TDvListManipulator::ItemCount(TObject*) { AbstractCalled(); }
TObject* TDvListManipulator::GetItem(TObject*, int32_t) { AbstractCalled(); }

void TDvFPListManipulator::AddItem(TObject* aList, TObject* aItem) {
  CheckedList<TFPList>(this, "AddItem", aList)->Add(aItem);
}
void TDvFPListManipulator::ClearList(TObject* aList) {
  CheckedList<TFPList>(this, "ClearList", aList)->Clear();
}
int32_t TDvFPListManipulator::ItemCount(TObject* aList) {
  return CheckedList<TFPList>(this, "ItemCount", aList)->Count();
}
TObject* TDvFPListManipulator::GetItem(TObject* aList, int32_t aIndex) {
  return CheckedList<TFPList>(this, "GetItem", aList)->Items(aIndex);
}

void TDvObjectListManipulator::AddItem(TObject* aList, TObject* aItem) {
  CheckedList<TObjectList>(this, "AddItem", aList)->Add(aItem);
}
void TDvObjectListManipulator::ClearList(TObject* aList) {
  CheckedList<TObjectList>(this, "ClearList", aList)->Clear();
}
int32_t TDvObjectListManipulator::ItemCount(TObject* aList) {
  return CheckedList<TObjectList>(this, "ItemCount", aList)->Count();
}
TObject* TDvObjectListManipulator::GetItem(TObject* aList, int32_t aIndex) {
  return CheckedList<TObjectList>(this, "GetItem", aList)->Items(aIndex);
}

void TDvFPObjectListManipulator::AddItem(TObject* aList, TObject* aItem) {
  CheckedList<TFPObjectList>(this, "AddItem", aList)->Add(aItem);
}
void TDvFPObjectListManipulator::ClearList(TObject* aList) {
  CheckedList<TFPObjectList>(this, "ClearList", aList)->Clear();
}
int32_t TDvFPObjectListManipulator::ItemCount(TObject* aList) {
  return CheckedList<TFPObjectList>(this, "ItemCount", aList)->Count();
}
TObject* TDvFPObjectListManipulator::GetItem(TObject* aList, int32_t aIndex) {
  return CheckedList<TFPObjectList>(this, "GetItem", aList)->Items(aIndex);
}

// ---------------------------------------------------------------------------------------------

TDvListDef::~TDvListDef() { FreeAndNil(FManipulator); }

// Another class can change the answer for any class below it, so the generation has to move and
// drop the registry's cached indexes. A definition outside a TDvListDefs has no such cache, and
// the cast then gives null.
void TDvListDef::SetListClass(TClass aValue) {
  FListClass = aValue;
  if (auto* defs = dynamic_cast<TDvListDefs*>(Collection())) defs->Changed();
}

void TDvListDef::SetManipulator(TDvListManipulator* aValue) {
  // Setting the manipulator already held must do nothing: freeing it first would leave
  // FManipulator pointing at a dead object.
  if (aValue == FManipulator) return;
  FreeAndNil(FManipulator);
  FManipulator = aValue;
}

// ---------------------------------------------------------------------------------------------

DV_SERVICE_SLOT(TDvListRegistry, dmoListReg, SErrListRegCreated, false)

TDvListRegistry::TDvListRegistry(TComponent* aOwner) : TDvBaseComponent(aOwner), FDefs(new TDvListDefs) {}

TDvListRegistry::~TDvListRegistry() { FreeAndNil(FDefs); }

TDvListRegistry* TDvListRegistry::Instance() {
  TDvServiceSlot& slot = ServiceSlot();
  // An instance already in the slot is returned as it stands. Registering the defaults on it again
  // would fail at the first one, as TFPList would be a duplicate.
  if (slot.Current()) return static_cast<TDvListRegistry*>(slot.Current());
  auto* registry = static_cast<TDvListRegistry*>(slot.Instance());
  RegisterDefaultManipulators(registry);
  return registry;
}

int32_t TDvListRegistry::IndexOfExact(TClass aListClass) const {
  // Runs from the end, so if SetListClass has given two definitions the same class, the later one
  // wins.
  for (int32_t i = FDefs->Count() - 1; i >= 0; --i)
    if (FDefs->GetDef(i)->ListClass() == aListClass) return i;
  return -1;
}

int32_t TDvListRegistry::IndexOfListClass(TClass aListClass) const {
  // Cached values are positions in FDefs, which adding, removing or moving a definition can shift;
  // a different generation therefore empties the whole cache, not single entries.
  if (!FIndexValid || FIndexGeneration != FDefs->Generation()) {
    FIndexOf.clear();
    FIndexGeneration = FDefs->Generation();
    FIndexValid = true;
  }
  if (auto it = FIndexOf.find(aListClass); it != FIndexOf.end()) return it->second;
  int32_t found = -1;
  // With only the defaults registered, a class two levels below TObjectList misses twice, then
  // matches at index 1. The result is cached under the class asked for, -1 included; a null class
  // skips the loop and gives -1.
  for (TClass c = aListClass; c != nullptr && found < 0; c = c->ClassParent()) found = IndexOfExact(c);
  FIndexOf.emplace(aListClass, found);
  return found;
}

TDvListManipulator* TDvListRegistry::FindManipulator(TClass aListClass) const {
  int32_t idx = IndexOfListClass(aListClass);
  return idx >= 0 ? FDefs->GetDef(idx)->Manipulator() : nullptr;
}

TDvListDef* TDvListRegistry::RegisterListClass(TClass aListClass, TDvListManipulator* aManipulator) {
  if (!aListClass) {
    FreeAndNil(aManipulator);
    RaiseError("RegisterListClass", SErrNeedListClass);
  }
  if (!aManipulator) RaiseError("RegisterListClass", SErrNeedManipulator);
  // A definition owns its manipulator: one that another definition holds is not the caller's to
  // give (nor to lose when the registration fails).
  for (int32_t i = 0; i < FDefs->Count(); ++i)
    if (FDefs->GetDef(i)->Manipulator() == aManipulator)
      RaiseError("RegisterListClass", SErrManipulatorInUse, {aManipulator->ClassName()});
  // Follows the in-use check because it frees the manipulator, which must not happen to one that a
  // definition holds. The lookup climbs to ancestors only: a subclass of TObjectList is refused
  // once TObjectList is registered, while the subclass registered first does not block TObjectList
  // afterwards.
  if (IndexOfListClass(aListClass) >= 0) {
    FreeAndNil(aManipulator);
    RaiseError("RegisterListClass", SErrDuplicateListClass, {aListClass->ClassName()});
  }
  TDvListDef* def = nullptr;
  try {
    def = static_cast<TDvListDef*>(FDefs->Add());
  } catch (...) {
    // No definition owns the manipulator yet, so a failed Add would leak it.
    FreeAndNil(aManipulator);
    throw;
  }
  // The duplicate check has just cached -1 for this class; the generation change made here
  // discards that answer.
  def->SetListClass(aListClass);
  def->SetManipulator(aManipulator);
  return def;
}

void RegisterDefaultManipulators(TDvListRegistry* ARegistry) {
  ARegistry->RegisterListClass(TFPList::StaticClass(), new TDvFPListManipulator);
  ARegistry->RegisterListClass(TObjectList::StaticClass(), new TDvObjectListManipulator);
  ARegistry->RegisterListClass(TFPObjectList::StaticClass(), new TDvFPObjectListManipulator);
}

TDvListRegistry* DvListRegistry() { return TDvListRegistry::Instance(); }
