/*
 * Keeps the many-to-many associations between registered classes and answers lookups by class.
 * RegisterManyToMany checks an association against the class registry, appends it to a collection
 * that this component owns and creates on first use, and takes it out again if a later step fails.
 * The lookups walk that collection and hand out pointers to its items. Both classes need a
 * persister in the class registry before they can be associated.
 */
#include "Dorv.M2M.h"

#include "Dorv.Consts.h"
#include "Dorv.Logging.h"

// ---------------------------------------------------------------------------------------------
// TDvManyToManyDef

void TDvManyToManyDef::Assign(TPersistent* aSource) {
  if (auto* src = dynamic_cast<TDvManyToManyDef*>(aSource)) {
    FClassA = src->FClassA;
    FClassB = src->FClassB;
    FJunctionTable = src->FJunctionTable;
    FForeignKeyA = src->FForeignKeyA;
    FForeignKeyB = src->FForeignKeyB;
    FDBCascade = src->FDBCascade;
    FListPropertyNameA = src->FListPropertyNameA;
    FListPropertyNameB = src->FListPropertyNameB;
    return;
  }
  TCollectionItem::Assign(aSource);
}

// ---------------------------------------------------------------------------------------------
// TDvManyToManyRegistry

DV_SERVICE_SLOT(TDvManyToManyRegistry, dmoM2M, SErrM2MRegistryCreated, false)

TDvManyToManyRegistry* DvM2MRegistry() { return TDvManyToManyRegistry::Instance(); }

TDvManyToManyRegistry::TDvManyToManyRegistry(TComponent* aOwner) : TDvBaseComponent(aOwner) {}

TDvManyToManyRegistry::~TDvManyToManyRegistry() { FreeAndNil(FDefs); }

void TDvManyToManyRegistry::AfterConstruction() {
  TDvBaseComponent::AfterConstruction();
  // Creates the list now, when a descendant's CreateDefs can be reached; a call from the
  // constructor would run the base version.
  Defs();
}

TDvManyToManyDefs* TDvManyToManyRegistry::Defs() const {
  if (!FDefs) FDefs = CreateDefs();
  return FDefs;
}

TDvRegistry* TDvManyToManyRegistry::Registry() const { return FRegistry ? FRegistry : DvRegistry(); }

void TDvManyToManyRegistry::SetRegistry(TDvRegistry* aValue) {
  if (aValue == FRegistry) return;
  if (FRegistry) RemoveFreeNotification(FRegistry);
  FRegistry = aValue;
  if (FRegistry) FreeNotification(FRegistry);
}

void TDvManyToManyRegistry::Notification(TComponent* aComponent, TOperation aOperation) {
  TDvBaseComponent::Notification(aComponent, aOperation);
  if (aOperation == opRemove && aComponent != nullptr &&
      aComponent == static_cast<TComponent*>(FRegistry))
    FRegistry = nullptr;
}

TDvManyToManyDef* TDvManyToManyRegistry::RegisterManyToMany(
    TClass aClassA, TClass aClassB, const std::string& aJunctionTable, const std::string& aForeignKeyA,
    const std::string& aForeignKeyB, bool aDBCascade, const std::string& aListPropertyNameA,
    const std::string& aListPropertyNameB) {
  static const char* const kOp = "RegisterManyToMany";
  if (!aClassA) RaiseError(kOp, SErrM2MNilClassA);
  if (!aClassB) RaiseError(kOp, SErrM2MNilClassB);
  // Roles are told apart by class identity, so a class linked to itself would leave no way to
  // choose between column A and column B.
  if (aClassA == aClassB) RaiseError(kOp, SErrM2MSelfRelation, {aClassA->ClassName()});
  if (aJunctionTable.empty()) RaiseError(kOp, SErrM2MEmptyJunctionTable);
  if (aForeignKeyA.empty()) RaiseError(kOp, SErrM2MEmptyForeignKeyA);
  if (aForeignKeyB.empty()) RaiseError(kOp, SErrM2MEmptyForeignKeyB);
  TDvRegistry* registry = Registry();
  // Checked against the registry in force at this moment; assigning another one later does not
  // check existing definitions again.
  if (!registry->FindPersister(aClassA))
    RaiseError(kOp, SErrM2MClassANotRegistered, {aClassA->ClassName()});
  if (!registry->FindPersister(aClassB))
    RaiseError(kOp, SErrM2MClassBNotRegistered, {aClassB->ClassName()});
  // The lookup ignores order, so once A and B are linked, registering B with A is refused too.
  if (IndexOfDef(aClassA, aClassB) >= 0)
    RaiseError(kOp, SErrDuplicateM2M, {aClassA->ClassName(), aClassB->ClassName()});

  TDvManyToManyDefs* defs = Defs();
  // The collection creates and owns the item; the caller gets a pointer it must not free.
  auto* def = static_cast<TDvManyToManyDef*>(defs->Add());
  try {
    def->SetClassA(aClassA);
    def->SetClassB(aClassB);
    def->SetJunctionTable(aJunctionTable);
    def->SetForeignKeyA(aForeignKeyA);
    def->SetForeignKeyB(aForeignKeyB);
    def->SetDBCascade(aDBCascade);
    def->SetListPropertyNameA(aListPropertyNameA);
    def->SetListPropertyNameB(aListPropertyNameB);

    // A failing log sink is a failed registration too: the definition goes with it.
    TDvLogger* logger = GetLogger();
    if (logger && logger->IsKindActive(lkInfo))
      logger->LogInfo(this, "Registered M2M: %s <-> %s via %s",
                      {aClassA->ClassName(), aClassB->ClassName(), aJunctionTable});
  } catch (...) {
    // Without this a failed registration would leave its item behind, and a retry would be refused
    // as a duplicate.
    defs->Delete(def->Index());
    throw;
  }
  return def;
}

int TDvManyToManyRegistry::IndexOfDef(TClass aClassA, TClass aClassB) const {
  const TDvManyToManyDefs* defs = Defs();
  // Runs backward so that the latest definition of a pair wins, should the collection ever hold
  // two.
  for (int i = defs->Count() - 1; i >= 0; --i) {
    const TDvManyToManyDef* def = defs->GetDef(i);
    if ((def->ClassA() == aClassA && def->ClassB() == aClassB) ||
        (def->ClassA() == aClassB && def->ClassB() == aClassA))
      return i;
  }
  return -1;
}

TDvManyToManyDef* TDvManyToManyRegistry::FindDef(TClass aClassA, TClass aClassB) const {
  const int i = IndexOfDef(aClassA, aClassB);
  return i >= 0 ? GetDef(i) : nullptr;
}

// The array is a copy of pointers, so the caller can loop over it while definitions are added.
TDvManyToManyDefArray TDvManyToManyRegistry::FindDefsForClass(TClass aClass) const {
  TDvManyToManyDefArray result;
  const TDvManyToManyDefs* defs = Defs();
  for (int i = 0; i < defs->Count(); ++i) {
    TDvManyToManyDef* def = defs->GetDef(i);
    if (def->ClassA() == aClass || def->ClassB() == aClass) result.push_back(def);
  }
  return result;
}
