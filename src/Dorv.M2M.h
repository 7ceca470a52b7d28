// Many-to-many associations between two registered classes, stored in a junction table, and the
// registry service that holds them. Lookups by a pair of classes ignore the order of the pair.
#pragma once

#include <string>
#include <vector>

#include "Classes.h"
#include "Dorv.Registry.h"
#include "Dorv.Types.h"

// One association. Classes are compared by identity.
class TDvManyToManyDef : public TCollectionItem {
public:
  TDvManyToManyDef() = default;

  TClass ClassA() const { return FClassA; }
  void SetClassA(TClass aValue) { FClassA = aValue; }
  TClass ClassB() const { return FClassB; }
  void SetClassB(TClass aValue) { FClassB = aValue; }
  const std::string& JunctionTable() const { return FJunctionTable; }
  void SetJunctionTable(const std::string& aValue) { FJunctionTable = aValue; }
  // Junction column holding the key of a ClassA object.
  const std::string& ForeignKeyA() const { return FForeignKeyA; }
  void SetForeignKeyA(const std::string& aValue) { FForeignKeyA = aValue; }
  // Junction column holding the key of a ClassB object.
  const std::string& ForeignKeyB() const { return FForeignKeyB; }
  void SetForeignKeyB(const std::string& aValue) { FForeignKeyB = aValue; }
  // The database deletes junction rows with their owners.
  bool DBCascade() const { return FDBCascade; }
  void SetDBCascade(bool aValue) { FDBCascade = aValue; }
  // List property of a ClassA object receiving its ClassB partners; empty means the default name.
  const std::string& ListPropertyNameA() const { return FListPropertyNameA; }
  void SetListPropertyNameA(const std::string& aValue) { FListPropertyNameA = aValue; }
  // List property of a ClassB object receiving its ClassA partners; empty means the default name.
  const std::string& ListPropertyNameB() const { return FListPropertyNameB; }
  void SetListPropertyNameB(const std::string& aValue) { FListPropertyNameB = aValue; }

  // From another association: all eight fields; anything else raises the assignment error.
  void Assign(TPersistent* aSource) override;

  DV_PUBLISH(TDvManyToManyDef, TCollectionItem,
             DV_PROP_RW(JunctionTable, JunctionTable, SetJunctionTable),
             DV_PROP_RW(ForeignKeyA, ForeignKeyA, SetForeignKeyA),
             DV_PROP_RW(ForeignKeyB, ForeignKeyB, SetForeignKeyB),
             DV_PROP_RW(DBCascade, DBCascade, SetDBCascade),
             DV_PROP_RW(ListPropertyNameA, ListPropertyNameA, SetListPropertyNameA),
             DV_PROP_RW(ListPropertyNameB, ListPropertyNameB, SetListPropertyNameB));

private:
  TClass FClassA = nullptr;
  TClass FClassB = nullptr;
  std::string FJunctionTable;
  std::string FForeignKeyA;
  std::string FForeignKeyB;
  bool FDBCascade = false;
  std::string FListPropertyNameA;
  std::string FListPropertyNameB;
};

class TDvManyToManyDefs : public TCollection {
public:
  TDvManyToManyDefs() : TCollection(TDvManyToManyDef::StaticClass()) {}
  TDvManyToManyDef* GetDef(int aIndex) const { return static_cast<TDvManyToManyDef*>(Items(aIndex)); }
  TDvManyToManyDef* operator[](int aIndex) const { return GetDef(aIndex); }

  DV_CLASS(TDvManyToManyDefs, TCollection);
};

// Associations handed out by a lookup; they stay owned by the registry.
using TDvManyToManyDefArray = std::vector<TDvManyToManyDef*>;

class TDvManyToManyRegistry : public TDvBaseComponent {
public:
  explicit TDvManyToManyRegistry(TComponent* aOwner = nullptr);
  ~TDvManyToManyRegistry() override;

  EDorvClass GetExceptionClass() const override { return EDorvManyToMany::StaticClass(); }
  void AfterConstruction() override;

  // The assigned class registry, or the global one when none is assigned.
  TDvRegistry* Registry() const;
  TDvRegistry* RegistryRef() const { return FRegistry; }
  // Watched by free notification: when it is destroyed, Registry falls back to the global one.
  void SetRegistry(TDvRegistry* aValue);

  int GetDefCount() const { return Defs()->Count(); }
  TDvManyToManyDef* GetDef(int aIndex) const { return Defs()->GetDef(aIndex); }

  // Checks the association and appends it; raises EDorvManyToMany and adds nothing when a check
  // fails. Logs one info line on success.
  TDvManyToManyDef* RegisterManyToMany(TClass aClassA, TClass aClassB, const std::string& aJunctionTable,
                                       const std::string& aForeignKeyA, const std::string& aForeignKeyB,
                                       bool aDBCascade, const std::string& aListPropertyNameA,
                                       const std::string& aListPropertyNameB);

  // The last association linking the two classes in either order; -1 when none.
  int IndexOfDef(TClass aClassA, TClass aClassB) const;
  TDvManyToManyDef* FindDef(TClass aClassA, TClass aClassB) const;
  // Every association in which exactly this class takes part, in registration order.
  TDvManyToManyDefArray FindDefsForClass(TClass aClass) const;

  DV_SERVICE_SINGLETON(TDvManyToManyRegistry)
  DV_PUBLISH(TDvManyToManyRegistry, TDvBaseComponent, DV_PROP_RW(Registry, Registry, SetRegistry));

protected:
  // The association list; a descendant may supply its own.
  virtual TDvManyToManyDefs* CreateDefs() const { return new TDvManyToManyDefs(); }
  TDvManyToManyDefs* Defs() const;
  void Notification(TComponent* aComponent, TOperation aOperation) override;

private:
  mutable TDvManyToManyDefs* FDefs = nullptr;
  TDvRegistry* FRegistry = nullptr;
};

TDvManyToManyRegistry* DvM2MRegistry();
