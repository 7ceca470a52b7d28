// One-to-many relations between registered classes: which parent class owns which child class
// through which foreign-key column of the child, and the registry service that holds them.
#pragma once

#include <string>
#include <vector>

#include "Classes.h"
#include "Dorv.Registry.h"
#include "Dorv.Types.h"

// One relation. Classes are compared by identity.
class TDvRelationDef : public TCollectionItem {
public:
  TDvRelationDef() = default;

  TClass ParentClass() const { return FParentClass; }
  void SetParentClass(TClass aValue) { FParentClass = aValue; }
  TClass ChildClass() const { return FChildClass; }
  void SetChildClass(TClass aValue) { FChildClass = aValue; }
  // A column name of the child's field map (not a property name), as it was registered.
  const std::string& ForeignKeyFieldName() const { return FForeignKeyFieldName; }
  void SetForeignKeyFieldName(const std::string& aValue) { FForeignKeyFieldName = aValue; }
  // Empty after registration; the schema code forms a name itself while it stays empty.
  const std::string& ConstraintName() const { return FConstraintName; }
  void SetConstraintName(const std::string& aValue) { FConstraintName = aValue; }
  // The database deletes the children itself.
  bool DBCascade() const { return FDBCascade; }
  void SetDBCascade(bool aValue) { FDBCascade = aValue; }
  // The parent's list property that receives loaded children; empty means the default name.
  const std::string& ListPropertyName() const { return FListPropertyName; }
  void SetListPropertyName(const std::string& aValue) { FListPropertyName = aValue; }

  // From another relation: all six fields; anything else raises the assignment error.
  void Assign(TPersistent* aSource) override;

  DV_PUBLISH(TDvRelationDef, TCollectionItem,
             DV_PROP_RW(ForeignKeyFieldName, ForeignKeyFieldName, SetForeignKeyFieldName),
             DV_PROP_RW(ConstraintName, ConstraintName, SetConstraintName),
             DV_PROP_RW(DBCascade, DBCascade, SetDBCascade),
             DV_PROP_RW(ListPropertyName, ListPropertyName, SetListPropertyName));

private:
  TClass FParentClass = nullptr;
  TClass FChildClass = nullptr;
  std::string FForeignKeyFieldName;
  std::string FConstraintName;
  bool FDBCascade = false;
  std::string FListPropertyName;
};

class TDvRelationDefs : public TCollection {
public:
  TDvRelationDefs() : TCollection(TDvRelationDef::StaticClass()) {}
  TDvRelationDef* GetRelation(int aIndex) const { return static_cast<TDvRelationDef*>(Items(aIndex)); }
  TDvRelationDef* operator[](int aIndex) const { return GetRelation(aIndex); }

  DV_CLASS(TDvRelationDefs, TCollection);
};

// Relations handed out by a lookup; they stay owned by the registry.
using TDvRelationDefArray = std::vector<TDvRelationDef*>;

class TDvRelationRegistry : public TDvBaseComponent {
public:
  explicit TDvRelationRegistry(TComponent* aOwner = nullptr);
  ~TDvRelationRegistry() override;

  EDorvClass GetExceptionClass() const override { return EDorvRelation::StaticClass(); }
  void AfterConstruction() override;

  // The assigned class registry, or the global one when none is assigned.
  TDvRegistry* Registry() const;
  TDvRegistry* RegistryRef() const { return FRegistry; }
  // Watched by free notification: when it is destroyed, Registry falls back to the global one.
  void SetRegistry(TDvRegistry* aValue);

  int GetRelationCount() const { return Defs()->Count(); }
  TDvRelationDef* GetRelation(int aIndex) const { return Defs()->GetRelation(aIndex); }

  // Checks the relation against the class registry and appends it; raises EDorvRelation and
  // adds nothing when a check fails.
  TDvRelationDef* RegisterRelationship(TClass aParentClass, TClass aChildClass,
                                       const std::string& aForeignKeyField, bool aDBCascade,
                                       const std::string& aListPropertyName);

  // The last relation of exactly this pair; -1 when none.
  int IndexOfRelation(TClass aParentClass, TClass aChildClass) const;
  // Every relation of exactly this parent class, in registration order.
  TDvRelationDefArray FindChildRelations(TClass aParentClass) const;
  // The first relation of exactly this child class, in registration order; nil when none.
  TDvRelationDef* FindParentRelation(TClass aChildClass) const;

  DV_SERVICE_SINGLETON(TDvRelationRegistry)
  DV_PUBLISH(TDvRelationRegistry, TDvBaseComponent, DV_PROP_RW(Registry, Registry, SetRegistry));

protected:
  // The relation list; a descendant may supply its own.
  virtual TDvRelationDefs* CreateDefs() const { return new TDvRelationDefs(); }
  TDvRelationDefs* Defs() const;
  void Notification(TComponent* aComponent, TOperation aOperation) override;

private:
  mutable TDvRelationDefs* FDefs = nullptr;
  TDvRegistry* FRegistry = nullptr;
};

TDvRelationRegistry* DvRelationRegistry();
