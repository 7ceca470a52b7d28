/*
 * Holds the parent-to-child relations between registered classes and answers lookups on them from
 * either side. RegisterRelationship checks a relation against the class registry, so both classes
 * have to be registered there, the child with its field map, before the relation can be. The
 * lookups scan the definition list from end to end and compare class references by identity, so a
 * descendant does not inherit the relations of its ancestor. The list is created on demand and
 * owned by the service, while the class registry is borrowed.
 */
#include "Dorv.Relations.h"

#include "Dorv.Consts.h"

// ---------------------------------------------------------------------------------------------
// TDvRelationDef

void TDvRelationDef::Assign(TPersistent* aSource) {
  // A null source or one of another type makes the cast yield null and goes on to the inherited
  // Assign. Both class references are copied too, although they are not published properties.
  if (auto* src = dynamic_cast<TDvRelationDef*>(aSource)) {
    FParentClass = src->FParentClass;
    FChildClass = src->FChildClass;
    FForeignKeyFieldName = src->FForeignKeyFieldName;
    FConstraintName = src->FConstraintName;
    FDBCascade = src->FDBCascade;
    FListPropertyName = src->FListPropertyName;
    return;
  }
  TCollectionItem::Assign(aSource);
}

// ---------------------------------------------------------------------------------------------
// TDvRelationRegistry

DV_SERVICE_SLOT(TDvRelationRegistry, dmoRelations, SErrRelationRegistryCreated, false)

TDvRelationRegistry* DvRelationRegistry() { return TDvRelationRegistry::Instance(); }

TDvRelationRegistry::TDvRelationRegistry(TComponent* aOwner) : TDvBaseComponent(aOwner) {}

TDvRelationRegistry::~TDvRelationRegistry() { FreeAndNil(FDefs); }

void TDvRelationRegistry::AfterConstruction() {
  TDvBaseComponent::AfterConstruction();
  // Creates the list now rather than in the constructor, where the virtual CreateDefs would not
  // reach a descendant's override.
  Defs();
}

TDvRelationDefs* TDvRelationRegistry::Defs() const {
  if (!FDefs) FDefs = CreateDefs();
  return FDefs;
}

TDvRegistry* TDvRelationRegistry::Registry() const { return FRegistry ? FRegistry : DvRegistry(); }

void TDvRelationRegistry::SetRegistry(TDvRegistry* aValue) {
  if (aValue == FRegistry) return;
  // The old registry is released from the watch while FRegistry still points to it. Null is
  // allowed and brings back the global registry.
  if (FRegistry) RemoveFreeNotification(FRegistry);
  FRegistry = aValue;
  if (FRegistry) FreeNotification(FRegistry);
}

void TDvRelationRegistry::Notification(TComponent* aComponent, TOperation aOperation) {
  TDvBaseComponent::Notification(aComponent, aOperation);
  if (aOperation == opRemove && aComponent != nullptr &&
      aComponent == static_cast<TComponent*>(FRegistry))
    FRegistry = nullptr;
}

TDvRelationDef* TDvRelationRegistry::RegisterRelationship(TClass aParentClass, TClass aChildClass,
                                                          const std::string& aForeignKeyField,
                                                          bool aDBCascade,
                                                          const std::string& aListPropertyName) {
  static const char* const kOp = "RegisterRelationship";
  // A nil class is never registered; it is reported with an empty name.
  TDvRegistry* registry = Registry();
  if (!aParentClass || !registry->FindPersister(aParentClass))
    RaiseError(kOp, SErrRelationParentNotRegistered,
               {aParentClass ? aParentClass->ClassName() : std::string()});
  // childDef is dereferenced further down, so this check relies on RaiseError not returning.
  TPersisterDef* childDef = aChildClass ? registry->FindPersister(aChildClass) : nullptr;
  if (!childDef)
    RaiseError(kOp, SErrRelationChildNotRegistered,
               {aChildClass ? aChildClass->ClassName() : std::string()});
  // The pair alone decides, whatever the column: after Order/Item by ORDER_ID, a second Order/Item
  // by OLD_ORDER_ID is refused.
  if (IndexOfRelation(aParentClass, aChildClass) >= 0)
    RaiseError(kOp, SErrDuplicateRelationship, {aParentClass->ClassName(), aChildClass->ClassName()});
  TDvFieldMapList* childMap = childDef->FieldMap();
  // A child registered without a persister class has no field map and fails here like an unknown
  // column.
  if (!childMap || !childMap->FindByFieldName(aForeignKeyField))
    RaiseError(kOp, SErrRelationForeignKeyNotFound, {aForeignKeyField, aChildClass->ClassName()});

  auto* def = static_cast<TDvRelationDef*>(Defs()->Add());
  def->SetParentClass(aParentClass);
  def->SetChildClass(aChildClass);
  def->SetForeignKeyFieldName(aForeignKeyField);
  def->SetDBCascade(aDBCascade);
  def->SetListPropertyName(aListPropertyName);
  return def;
}

int TDvRelationRegistry::IndexOfRelation(TClass aParentClass, TClass aChildClass) const {
  const TDvRelationDefs* defs = Defs();
  for (int i = defs->Count() - 1; i >= 0; --i) {
    const TDvRelationDef* def = defs->GetRelation(i);
    if (def->ParentClass() == aParentClass && def->ChildClass() == aChildClass) return i;
  }
  return -1;
}

TDvRelationDefArray TDvRelationRegistry::FindChildRelations(TClass aParentClass) const {
  TDvRelationDefArray result;
  const TDvRelationDefs* defs = Defs();
  for (int i = 0; i < defs->Count(); ++i) {
    TDvRelationDef* def = defs->GetRelation(i);
    if (def->ParentClass() == aParentClass) result.push_back(def);
  }
  return result;
}

// A child with several parents yields the one registered first: with Order/Item and then
// Product/Item, asking for Item returns Order/Item.
TDvRelationDef* TDvRelationRegistry::FindParentRelation(TClass aChildClass) const {
  const TDvRelationDefs* defs = Defs();
  for (int i = 0; i < defs->Count(); ++i) {
    TDvRelationDef* def = defs->GetRelation(i);
    if (def->ChildClass() == aChildClass) return def;
  }
  return nullptr;
}
