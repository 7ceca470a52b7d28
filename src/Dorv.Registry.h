// What the framework knows about each mapped class: the persister contract, the per-class
// definition (mapped class, persister class, field map, table name, key information, indexes)
// and the registry service that registers classes and finds their definitions.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "Dorv.Fields.h"
#include "Dorv.Types.h"

class TField;
class TParam;
class TPersisterDef;

using TStringArray = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// A mapped class that gives its own key values as texts. The registry counts a class that
// implements it as keyed even without a key field.

inline constexpr const char* IID_IDvPrimaryKey = "{937F69B6-B4B0-4A95-AFA6-005BD80573FD}";

class IDvPrimaryKey {
public:
  // The key values of aObject (normally the implementing object itself), the first key first.
  virtual TStringArray GetPrimaryKeyValues(TObject* aObject) = 0;
  // The names of the key values, in the same order; none by default.
  virtual TStringArray GetPrimaryKeyNames() { return {}; }
  // Sets the key of aObject from texts in the order of GetPrimaryKeyValues; ignored by default.
  virtual void SetPrimaryKeyValues(TObject* aObject, const TStringArray& aValues) {
    (void)aObject;
    (void)aValues;
  }

protected:
  ~IDvPrimaryKey() = default;
};

// ---------------------------------------------------------------------------------------------
// The persister contract: builds a class's field map and moves values between an object's
// properties and the database layer's parameters and result fields.
//
// A persister class is referred to by its class reference (TDvPersisterClass, a TClass); it must
// descend from TDvPersister, which CreatePersister and the registry check. Persisters hold no
// state: one is created for an operation and freed afterwards.

using TDvPersisterClass = TClass;

class TDvPersister : public TObject {
public:
  // Creates a persister of aClass with its default constructor: nil for a nil class,
  // EDorvRegistry for a class that is no persister, EAbstractError for an abstract one.
  static TDvPersister* CreatePersister(TDvPersisterClass aClass);
  // The base table-name rule: the class name without a leading "T" or "t".
  static std::string DefaultTableName(TClass aClass);

  // The table name of a mapped class; the base rule here.
  virtual std::string GetTableName(TClass aClass) const { return DefaultTableName(aClass); }
  // Not called by the framework; here for persisters that take options.
  virtual void ApplyOptions(TStrings* aOptions) { (void)aOptions; }
  // Fills aMap with the field maps of aClass.
  virtual void PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) = 0;
  // Result column into the object's property.
  virtual bool ApplyProperty(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField) = 0;
  // The object's property into a statement parameter.
  virtual bool PersistProperty(TObject* Instance, TDvFieldMap* aFieldMap, TParam* aParam) = 0;
  // Called once after PopulateFieldMap during registration.
  virtual void AfterRegister(TPersisterDef* aDef) { (void)aDef; }

  DV_CLASS(TDvPersister, TObject);
};

// ---------------------------------------------------------------------------------------------

class TPersisterDef : public TCollectionItem {
public:
  TPersisterDef();
  ~TPersisterDef() override;

  // Owned; nil until the registry creates it (a definition without persister class has none).
  TDvFieldMapList* FieldMap() const { return FFieldMap; }
  // Frees the current map and takes ownership of aValue (unless it is the same list).
  void SetFieldMap(TDvFieldMapList* aValue);

  bool CacheSQL() const { return FCacheSQL; }
  void SetCacheSQL(bool aValue) { FCacheSQL = aValue; }
  // True when the key resolution found no key field and the class implements IDvPrimaryKey.
  bool HasIDvPrimaryKey() const { return FHasIDvPrimaryKey; }
  void SetHasIDvPrimaryKey(bool aValue) { FHasIDvPrimaryKey = aValue; }

  // The option list, created empty when there is none; SetOptions copies the given strings.
  TStrings* Options();
  void SetOptions(TStrings* aValue);
  bool HasOptions() const { return FOptions != nullptr; }

  TClass InstanceClass() const { return FInstanceClass; }
  void SetInstanceClass(TClass aValue);
  // A class that does not descend from TDvPersister raises EDorvRegistry.
  TDvPersisterClass PersisterClass() const { return FPersisterClass; }
  void SetPersisterClass(TDvPersisterClass aValue);

  // Statement slots an application may keep; the framework neither fills nor reads them.
  const std::string& DeleteSQL() const { return FDeleteSQL; }
  void SetDeleteSQL(const std::string& aValue) { FDeleteSQL = aValue; }
  const std::string& InsertSQL() const { return FInsertSQL; }
  void SetInsertSQL(const std::string& aValue) { FInsertSQL = aValue; }
  const std::string& InstanceSQL() const { return FInstanceSQL; }
  void SetInstanceSQL(const std::string& aValue) { FInstanceSQL = aValue; }
  const std::string& ListSQL() const { return FListSQL; }
  void SetListSQL(const std::string& aValue) { FListSQL = aValue; }
  const std::string& UpdateSQL() const { return FUpdateSQL; }
  void SetUpdateSQL(const std::string& aValue) { FUpdateSQL = aValue; }

  // The explicit table name when set; otherwise the persister class's answer for the mapped
  // class when not empty; otherwise the class name without a leading "T" or "t".
  // Valid until the definition or its persister class changes.
  const std::string& GetTableName() const;
  const std::string& TableName() const { return GetTableName(); }
  // Sets the explicit table name (empty: back to the derived name).
  void SetTableName(const std::string& aValue) { FTableName = aValue; }
  const std::string& ExplicitTableName() const { return FTableName; }

  const std::string& PKConstraintName() const { return FPKConstraintName; }
  void SetPKConstraintName(const std::string& aValue) { FPKConstraintName = aValue; }
  const TDvIndexDefArray& Indexes() const { return FIndexes; }
  void SetIndexes(const TDvIndexDefArray& aValue) { FIndexes = aValue; }

  // A field map exists and one of its items has foInKey.
  bool HasKeyFields() const;

  // Marks the key field by convention (explicit foInKey, IDvPrimaryKey, "ID", "<Short>ID");
  // EDorvRegistry "TPersisterDef.ResolvePrimaryKey: ..." when none is found.
  virtual void ResolvePrimaryKey();

  // Copies everything but PKConstraintName and Indexes.
  void Assign(TPersistent* aSource) override;

  // Raises the error of DoRaiseError; should an override of it return, the same error is
  // raised here all the same, so that no caller ever comes back from RaiseError.
  [[noreturn]] void RaiseError(const std::string& aOperation, const std::string& aReason) const;
  [[noreturn]] void RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) const;
  // EDorvRegistry with "<class>.<operation>: <reason>"; nothing is logged.
  virtual void DoRaiseError(const std::string& aOperation, const std::string& aReason) const;

  DV_CLASS(TPersisterDef, TCollectionItem);

private:
  TDvFieldMapList* FFieldMap = nullptr;
  bool FCacheSQL = false;
  bool FHasIDvPrimaryKey = false;
  TStringList* FOptions = nullptr;
  TClass FInstanceClass = nullptr;
  TDvPersisterClass FPersisterClass = nullptr;
  std::string FDeleteSQL, FInsertSQL, FInstanceSQL, FListSQL;
  std::string FTableName;
  std::string FUpdateSQL;
  std::string FPKConstraintName;
  TDvIndexDefArray FIndexes;
  // The persister class's table name for the mapped class, kept while both stay the same.
  mutable TDvPersisterClass FTableNameCacheFor = nullptr;
  mutable TClass FTableNameCacheClass = nullptr;
  mutable std::string FTableNameCache;
  mutable TClass FDefaultTableNameFor = nullptr;
  mutable std::string FDefaultTableName;
};

class TPersisterDefs : public TCollection {
public:
  TPersisterDefs() : TCollection(TPersisterDef::StaticClass()) {}
  TPersisterDef* GetDef(int aIndex) const { return static_cast<TPersisterDef*>(Items(aIndex)); }
  TPersisterDef* operator[](int aIndex) const { return GetDef(aIndex); }

  // Counts every change of a definition list and of a definition's class, process-wide, so
  // that lookups kept by class know when to start over.
  static uint64_t Generation() { return FGeneration; }
  static void Bump() { ++FGeneration; }

  DV_CLASS(TPersisterDefs, TCollection);

protected:
  void Notify(TCollectionItem* aItem, TCollectionNotification aAction) override;

private:
  static inline uint64_t FGeneration = 1;
};

// ---------------------------------------------------------------------------------------------

class TDvRegistry : public TDvBaseComponent {
public:
  explicit TDvRegistry(TComponent* aOwner = nullptr);
  ~TDvRegistry() override;

  EDorvClass GetExceptionClass() const override { return EDorvRegistry::StaticClass(); }

  // The position of the last definition whose InstanceClass is exactly aInstanceClass
  // (descendants do not match); -1 when none.
  int IndexOfPersister(TClass aInstanceClass) const;
  TPersisterDef* FindPersister(TClass aInstanceClass) const;

  // Registers aInstanceClass: builds its field map through aPersisterClass (when given) and
  // resolves its key. Any failure leaves the registry as before the call.
  TPersisterDef* RegisterPersister(TClass aInstanceClass, TDvPersisterClass aPersisterClass);

  // Definitions in registration order.
  TPersisterDef* GetPersister(int aIndex) const { return Defs()->GetDef(aIndex); }
  int GetPersisterCount() const { return Defs()->Count(); }

  void AfterConstruction() override;

  DV_SERVICE_SINGLETON(TDvRegistry)
  DV_CLASS(TDvRegistry, TDvBaseComponent);

protected:
  // The definition list; a descendant may supply its own.
  virtual TPersisterDefs* CreateDefs() const { return new TPersisterDefs(); }
  TPersisterDefs* Defs() const;

private:
  mutable TPersisterDefs* FDefs = nullptr;
  // Index of the last definition of each class, kept for a list of exactly TPersisterDefs while
  // no definition list or class changes.
  mutable std::unordered_map<TClass, int> FIndexOf;
  mutable uint64_t FIndexGeneration = 0;
  // The answer of the last FindPersister, under the same condition.
  mutable TClass FLastClass = nullptr;
  mutable TPersisterDef* FLastDef = nullptr;
  mutable uint64_t FLastGeneration = 0;
};

TDvRegistry* DvRegistry();
