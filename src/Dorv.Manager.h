// The persistence manager: the one object through which an application saves, loads and deletes
// its mapped objects, with events, audit fields, soft delete, optimistic versions, relations,
// many-to-many associations, cascade delete, nested transactions and change tracking; and the
// small types it shares with applications and the rest of the framework.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "DB.h"
#include "Dorv.ChangeTracking.h"
#include "Dorv.Connections.h"
#include "Dorv.Criteria.h"
#include "Dorv.Fields.h"
#include "Dorv.ListReg.h"
#include "Dorv.M2M.h"
#include "Dorv.Migration.h"
#include "Dorv.Proxy.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "Dorv.Sql.h"
#include "Dorv.Transaction.h"
#include "Dorv.Types.h"
#include "SQLDB.h"

class TDvManager;
class TDvJournal;

// ---------------------------------------------------------------------------------------------
// Shared types

// The state an application object reports about itself; the ordinals appear in messages.
enum TObjectPersistenceState : uint8_t { opsClean, opsKey, opsNew, opsUpdate, opsDelete, opsDeleted };
DV_ENUM(TObjectPersistenceState, opsClean, opsKey, opsNew, opsUpdate, opsDelete, opsDeleted)

inline constexpr const char* IID_IDvPersistenceState = "{84DE4D96-0D52-0DC1-3129-1C576A55493A}";

// Implemented by mapped classes that keep their own persistence state.
class IDvPersistenceState {
public:
  virtual TObjectPersistenceState GetPersistenceState() = 0;
  virtual void SetPersistenceState(TObjectPersistenceState aValue) = 0;

protected:
  ~IDvPersistenceState() = default;
};

// Events: Sender is always the manager.
using TDvSaveEvent = std::function<void(TObject* Sender, TObject* aObject, TObjectPersistenceState aState)>;
using TDvObjectEvent = std::function<void(TObject* Sender, TObject* aObject)>;

enum TDvTimestampKind : uint8_t { tkLocal, tkUTC };
DV_ENUM(TDvTimestampKind, tkLocal, tkUTC)

enum TDvUserIDKind : uint8_t { ukNone, ukNumerical, ukString, ukObject };
DV_ENUM(TDvUserIDKind, ukNone, ukNumerical, ukString, ukObject)

// The value of a version property as read before an update.
struct TDvVersionValue {
  TTypeKind Kind = tkUnknown;
  int64_t IntValue = 0;
  std::string StrValue;
};

inline constexpr const char* IID_IDvConnectionResolver = "{F2A8C5D1-7E3B-4F9A-B6D2-1A4E8C3F5B70}";

// Chooses the connection of every operation of the manager; nil means no answer. The manager
// passes nil as aContext.
class IDvConnectionResolver {
public:
  virtual TSQLConnection* ResolveConnection(TObject* aContext) = 0;

protected:
  ~IDvConnectionResolver() = default;
};

// Who the current user is and how time stamps are taken, for the audit fields. The identity
// setters keep UserIDKind in step with the identity last given.
class TDvAuditInfo : public TPersistent {
public:
  TDvAuditInfo() = default;

  int64_t NumericalID() const { return FNumericalID; }
  void SetNumericalID(int64_t aValue);
  const std::string& StringID() const { return FStringID; }
  void SetStringID(const std::string& aValue);
  // Not owned.
  TObject* ObjectID() const { return FObjectID; }
  void SetObjectID(TObject* aValue);
  TDvUserIDKind UserIDKind() const { return FUserIDKind; }
  void SetUserIDKind(TDvUserIDKind aValue) { FUserIDKind = aValue; }
  TDvTimestampKind TimestampKind() const { return FTimestampKind; }
  void SetTimestampKind(TDvTimestampKind aValue) { FTimestampKind = aValue; }

  // From another audit info: the five fields as stored, bypassing the setters.
  void Assign(TPersistent* aSource) override;

  DV_PUBLISH(TDvAuditInfo, TPersistent,
             DV_PROP_F(TimestampKind, FTimestampKind),
             DV_PROP_F(UserIDKind, FUserIDKind),
             DV_PROP_RW(NumericalID, NumericalID, SetNumericalID),
             DV_PROP_RW(StringID, StringID, SetStringID));

private:
  int64_t FNumericalID = 0;
  std::string FStringID;
  TObject* FObjectID = nullptr;
  TDvUserIDKind FUserIDKind = ukNone;
  TDvTimestampKind FTimestampKind = tkLocal;
};

// A connection definition with the default flag. Assign is the base class's: it does not copy
// IsDefault.
class TDvConnection : public TSQLDBConnectionDef {
public:
  TDvConnection() = default;

  bool IsDefault() const { return FDefault; }
  // Setting it clears the flag of every other definition of the same TDvConnectionList.
  void SetDefault(bool aValue);

  DV_PUBLISH(TDvConnection, TSQLDBConnectionDef, DV_PROP_RW(IsDefault, IsDefault, SetDefault));

private:
  bool FDefault = false;
};

class TDvConnectionList : public TSQLDBConnectionList {
public:
  TDvConnectionList() : TSQLDBConnectionList(TDvConnection::StaticClass()) {}

  // nil for an item that is no TDvConnection; EListError out of range.
  TDvConnection* GetConnection(int aIndex) const;
  void SetConnection(int aIndex, TDvConnection* aValue) { SetConn(aIndex, aValue); }
  // A new, empty definition at the end.
  TDvConnection* AddDefinition() { return static_cast<TDvConnection*>(Add()); }

  DV_CLASS(TDvConnectionList, TSQLDBConnectionList);
};

// ---------------------------------------------------------------------------------------------

// Captures a snapshot of every item of the list.
void CaptureListSnapshots(TDvManager* AManager, TObject* AList, TDvListManipulator* AManipulator,
                          TDvFieldMapList* AFieldMap);

// The manager.
//
// Every operation that works on the database runs in a nesting level of the transaction handler
// on the default connection. Only the outermost level reaches the database; an inner rollback
// dooms the whole transaction.
//
// A failed save or delete leaves its objects as they were: the persistence state and the
// properties that the manager or the executor write (versions, audit fields, generated keys and
// values, soft-delete marks) are put back as they were before the operation. When the outermost
// level ends in a rollback or a failed commit, the objects saved or deleted within it are put back
// as they were before it began; objects that cannot report their own destruction (those not
// descended from TPersistent) are put back only when the whole transaction ran within one call
// of the manager, since the application may have freed them in between. A failed load puts
// nothing back, and a manager freed inside a transaction puts nothing back (Dorv.Journal says
// exactly what is recorded and restored).
class TDvManager : public TDvBaseComponent, public IDvChangeTrackerHost {
public:
  explicit TDvManager(TComponent* AOwner = nullptr);
  ~TDvManager() override;

  EDorvClass GetExceptionClass() const override { return EDorv::StaticClass(); }
  // Replaces the connection list by the one of the virtual CreateConnections.
  void AfterConstruction() override;

  // --- Collaborators -------------------------------------------------------------------------
  TDvConnectionList* Connections() const { return FConnections; }
  // Copies the definitions of AValue; the manager keeps its own list.
  void SetConnections(TDvConnectionList* AValue);
  IDvConnectionResolver* ConnectionResolver() const { return FConnectionResolver; }
  void SetConnectionResolver(IDvConnectionResolver* AValue) { FConnectionResolver = AValue; }
  // The assigned service, else the global one.
  TDvRegistry* GetRegistry() const;
  void SetRegistry(TDvRegistry* AValue);
  TDvSQLBuilder* GetSQLBuilder() const;
  void SetSQLBuilder(TDvSQLBuilder* AValue);
  TDvManyToManyRegistry* GetM2MRegistry() const;
  void SetM2MRegistry(TDvManyToManyRegistry* AValue);
  TDvRelationRegistry* GetRelationRegistry() const;
  void SetRelationRegistry(TDvRelationRegistry* AValue);
  TDvAuditInfo* AuditInfo() const { return FAuditInfo; }
  // Copies AValue; the manager keeps its own object.
  void SetAuditInfo(TDvAuditInfo* AValue);
  IDvChangeTracker* ChangeTracker() const { return FChangeTracker; }
  TComponent* ChangeTrackerOwner() const { return FChangeTrackerOwner; }

  // The platform's database log routed to the logger at the SQL kind.
  bool HookSQLDBLog() const { return FHookSQLDBLog; }
  void SetHookSQLDBLog(bool AValue);
  void DoSQLDBLog(TSQLConnection* Sender, TDBEventType EventType, const std::string& Msg);

  // --- Events ----------------------------------------------------------------------------------
  const TDvSaveEvent& BeforeSave() const { return FBeforeSave; }
  void SetBeforeSave(TDvSaveEvent AValue) { FBeforeSave = std::move(AValue); }
  const TDvSaveEvent& AfterSave() const { return FAfterSave; }
  void SetAfterSave(TDvSaveEvent AValue) { FAfterSave = std::move(AValue); }
  const TDvObjectEvent& AfterLoad() const { return FAfterLoad; }
  void SetAfterLoad(TDvObjectEvent AValue) { FAfterLoad = std::move(AValue); }
  const TDvObjectEvent& BeforeDelete() const { return FBeforeDelete; }
  void SetBeforeDelete(TDvObjectEvent AValue) { FBeforeDelete = std::move(AValue); }
  const TDvObjectEvent& AfterDelete() const { return FAfterDelete; }
  void SetAfterDelete(TDvObjectEvent AValue) { FAfterDelete = std::move(AValue); }

  // --- Connections and transactions ----------------------------------------------------------
  // The resolver's answer, else the connection of the definition marked default.
  TSQLConnection* GetDefaultConnection();
  // Enlists the connection with the transaction handler while a level is open.
  void RegisterConnectionForTransaction(TSQLConnection* AConn);
  virtual void BeginTransaction();
  // A failed outermost commit passes the handler's exception on unchanged.
  virtual void Commit();
  virtual void Rollback();
  virtual bool InTransaction();

  // --- Change tracker ----------------------------------------------------------------------------
  void AttachChangeTracker(TComponent* AProvider) override;
  // Forgets the tracker when AProvider is the attached one, or whichever is attached for nil.
  void DetachChangeTracker(TComponent* AProvider) override;
  void CaptureObjectSnapshot(TObject* AObject, TDvFieldMapList* AFieldMap);
  void DiscardObjectSnapshot(TObject* AObject);
  void PurgeAllSnapshots();
  // False: not tracked; True without names: tracked and unchanged.
  bool GetObjectChanges(TObject* AObject, TDvFieldMapList* AFieldMap, TUTF8StringArray& ANames);
  bool GetDirtyFields(TObject* AObject, TUTF8StringArray& AFields);
  // Appends the names to AFields (not cleared first); False for nil AFields.
  bool GetDirtyFields(TObject* AObject, TStrings* AFields);
  void InitLazyFields(TObject* AObject);

  // --- Saving ---------------------------------------------------------------------------------
  // Saves an object in the state it reports, or every item of a list.
  virtual void Save(TObject* AObject);
  // Saves as if the object had AState, with a persister and a transaction level of its own.
  virtual void Save(TObject* AObject, TObjectPersistenceState AState);
  // The work, with the caller's persister, in the caller's level.
  virtual void Save(TObject* AObject, TObjectPersistenceState AState, TDvPersister* APersister);

  // --- Loading --------------------------------------------------------------------------------
  // By the object's key; KeyOnly has no effect. APersister may be nil.
  virtual void Load(TObject* AObject, bool KeyOnly = false, TDvPersister* APersister = nullptr);
  // Appends objects of AClass for the rows matching the criteria text (the soft-delete filter
  // only when the text is empty).
  virtual void Load(TObject* AList, TClass AClass, const std::string& ACriteria);
  virtual void Load(TObject* AList, TClass AClass, TDvCriteria* ACriteria);
  // The caller's SELECT, run as it is. AParams may be nil (parameters from the object).
  virtual void LoadSQL(TObject* AObject, const std::string& ASQL, TParams* AParams);
  virtual void LoadSQL(TObject* AObject, const std::string& ASQL, const TConstArgs& AArgs);
  virtual void LoadSQL(TObject* AObject, const std::string& ASQL);
  virtual void LoadSQL(TObject* AList, TClass AClass, const std::string& ASQL, TParams* AParams);
  virtual void LoadSQL(TObject* AList, TClass AClass, const std::string& ASQL, const TConstArgs& AArgs);
  virtual void LoadSQL(TObject* AList, TClass AClass, const std::string& ASQL);
  // Name and value pairs as a new parameter list (the caller frees it); nil for none.
  static TParams* ArgsToParams(const TConstArgs& AArgs);

  // --- Deleting -------------------------------------------------------------------------------
  virtual void Delete(TObject* AObject);

  // --- Child relations and many-to-many associations ------------------------------------------
  virtual void LoadChildren(TObject* aParent, const std::string& aPropertyName);
  virtual void LoadChildren(TObject* aParent, TClass aChildClass, const std::string& aPropertyName);
  virtual void LoadChildren(TObject* aParent, TClass aChildClass, TObject* aList);
  virtual void LoadChildren(TObject* aParent, TObject* aList);
  virtual void LoadAllChildren(TObject* aParent);
  virtual void LoadAssociations(TObject* aParent, const std::string& aPropertyName);
  virtual void LoadAssociations(TObject* aParent, TClass aAssociatedClass, const std::string& aPropertyName);
  virtual void LoadAssociations(TObject* aParent, TClass aAssociatedClass, TObject* aList);
  virtual void AddAssociation(TObject* aObjectA, TObject* aObjectB);
  virtual void RemoveAssociation(TObject* aObjectA, TObject* aObjectB);

  // --- Hooks for subclasses -------------------------------------------------------------------
  virtual TDvConnectionList* CreateConnections();
  virtual TUTF8StringArray GetUnsafeCriteriaPatterns();
  virtual void DoBeforeSave(TObject* AObject, TObjectPersistenceState AState);
  virtual void DoAfterSave(TObject* AObject, TObjectPersistenceState AState);
  virtual void DoAfterLoad(TObject* AObject);
  virtual void DoBeforeDelete(TObject* AObject);
  virtual void DoAfterDelete(TObject* AObject);
  virtual void DoSaveList(TObject* AList, TDvListManipulator* AManipulator);
  virtual TDateTime GetTimestamp();
  virtual void ApplyAuditFields(TObject* AObject, TObjectPersistenceState AState, TDvFieldMapList* AFieldMap);
  // The condition that hides soft-deleted rows; empty without a soft-delete field.
  virtual std::string GetSoftDeleteFilter(TDvFieldMapList* AFieldMap, const std::string& ATablePrefix);

  // --- Schema ---------------------------------------------------------------------------------
  // The schema work is the migrator's. These operations open no transaction level and run
  // nothing through the transaction handler: the migrator commits each statement by itself.
  // CreateSchema, MigrateSchema and GenerateMigrationSQL first give the migrator the manager's
  // registries where it has none, and refuse to run while a transaction of the manager is open
  // on the connection, since the migrator would commit the work pending there.
  virtual void CreateSchema(TSQLConnection* AConnection, TSQLCreateOptions ACreateOptions,
                            TSchemaCreateOptions ASchemaOptions);
  virtual void RegisterMigration(int32_t AFromVersion, int32_t AToVersion, const TDvMigrationStep& AStep,
                                 const std::string& ADescription);
  virtual TDvMigrationResult MigrateSchema(TSQLConnection* AConnection, int32_t ATargetVersion,
                                           TMigrateOptions AOptions);
  virtual TUTF8StringArray GenerateMigrationSQL(TSQLConnection* AConnection, int32_t ATargetVersion,
                                                TMigrateOptions AOptions, TGenerateSQLOptions AGenerateOptions);
  // Sets each of the migrator's three registries that is unset to the manager's (the global
  // service when the manager has none of its own). A registry lent this way that is freed later
  // is taken back from the migrator, so that the next operation lends the current one.
  void EnsureMigratorRegistries();
  // The table name lives in the migrator: replacing the migrator changes what is reported.
  std::string GetMigrationTableName() const;
  void SetMigrationTableName(const std::string& AValue);
  // Never nil: the manager's own migrator unless the application supplied one. An application's
  // migrator is not freed by the manager; when it is freed, the manager makes one of its own.
  TDvSchemaMigrator* GetSchemaMigrator() const { return FSchemaMigrator; }
  // nil gives the manager a migrator of its own again (a new one when it used the
  // application's); the manager's own migrator is freed when another one is set.
  void SetSchemaMigrator(TDvSchemaMigrator* AValue);

  DV_SERVICE_SINGLETON(TDvManager)
  DV_PUBLISH(TDvManager, TDvBaseComponent,
             DV_PROP_RW(Connections, Connections, SetConnections),
             DV_PROP_RW(Registry, GetRegistry, SetRegistry),
             DV_PROP_RW(SQLBuilder, GetSQLBuilder, SetSQLBuilder),
             DV_PROP_RW(HookSQLDBLog, HookSQLDBLog, SetHookSQLDBLog),
             DV_PROP_RW(BeforeSave, BeforeSave, SetBeforeSave),
             DV_PROP_RW(AfterSave, AfterSave, SetAfterSave),
             DV_PROP_RW(AfterLoad, AfterLoad, SetAfterLoad),
             DV_PROP_RW(BeforeDelete, BeforeDelete, SetBeforeDelete),
             DV_PROP_RW(AfterDelete, AfterDelete, SetAfterDelete),
             DV_PROP_RW(AuditInfo, AuditInfo, SetAuditInfo),
             DV_PROP_RW(MigrationTableName, GetMigrationTableName, SetMigrationTableName),
             DV_PROP_RW(SchemaMigrator, GetSchemaMigrator, SetSchemaMigrator));

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

  // Versions.
  void ApplyInitialVersion(TObject* AObj, TDvFieldMap* AVersionField);
  TDvVersionValue ReadVersion(TObject* AObj, TDvFieldMap* AVersionField);
  void IncrementVersion(TObject* AObj, TDvFieldMap* AVersionField);
  void ExecuteVersionedUpdate(TObject* AObj, TDvPersister* APers, TDvFieldMapList* AFieldMap,
                              const std::string& ASQL, TSQLConnection* AConn, const TDvVersionValue& AOldVersion);
  // Audit users.
  void ApplyUserField(TObject* AObject, TDvFieldMap* AField, const std::string& AOptionName);
  int64_t ResolveUserValueAsInt64(TDvFieldMap* AField);
  std::string ResolveUserValueAsString(TDvFieldMap* AField);

  // Deleting.
  void DeleteCascadeChildren(TClass AParentClass, const std::string& AFKWhereExpr, const Variant& AParamValue,
                             bool IsSubquery, TSQLConnection* AConn, std::vector<TClass>& AVisited);
  void DeleteM2MJunctionRows(TClass aParentClass, const Variant& aPKValue, TSQLConnection* aConn);

  // Relations and associations.
  std::string ResolveChildListPropertyName(TDvRelationDef* aRelation);
  std::string ResolveM2MListPropertyName(TDvManyToManyDef* aDef, TClass aPartnerClass);
  void DoLoadChildren(TObject* aParent, TDvRelationDef* aRelation, TObject* aList);
  void DoLoadAssociations(TObject* aParent, TDvManyToManyDef* aDef, TClass aPartnerClass, TObject* aList);
  void DoAddAssociation(TObject* aObjectA, TObject* aObjectB, TDvManyToManyDef* aDef);
  void DoRemoveAssociation(TObject* aObjectA, TObject* aObjectB, TDvManyToManyDef* aDef);

private:
  // (the journal: Dorv.Journal)
  class TLentRegistries;
  // The persister of one operation: the manager's own reusable one for the RTTI persister class,
  // which keeps no state between calls (a new one while that one is in use), a new one of any
  // other class; a new one is freed when the operation ends.
  class TPersisterUse;
  // The update map of a tracked save, as BuildChangedFieldMapList makes it: the list of the last
  // such save is kept and, for the same fields, each copied again before it is used; any other
  // selection, and a save inside another, get a new list.
  class TChangedMapUse;
  // Watches the registries lent to migrators; shared by every manager and kept past them, since a
  // migrator may outlive the manager that lent it a registry.
  static TLentRegistries& LentRegistries();

  // Runs aWork inside one level: rolled back (and the objects it changed put back) when aWork
  // raises; a failing commit passes on unchanged.
  template <class F>
  void RunInLevel(F&& aWork);
  // The outermost level has ended: frees the handler, and unless committed, puts the journaled
  // objects back and drops every snapshot.
  void EndOutermost(bool aCommitted);

  bool TraceActive();
  void Trace(std::string_view aFmt, TVarRecs aArgs);
  // The definition of the class, with a field map; SErrNoPersisterForClass otherwise.
  TPersisterDef* RequireDef(const std::string& aOperation, TClass aClass);
  // Refuses a name that is not safe to write into SQL text.
  void CheckIdentifier(const std::string& aOperation, const std::string& aName);
  // The key of aObject through the first key field of its definition, read by a persister of the
  // definition; SErrLoadNoKeyFields without a key field.
  Variant ReadKeyValue(const std::string& aOperation, TObject* aObject, TPersisterDef* aDef);
  // The object held by the published property; nil when there is none or it is no object.
  TObject* ListOfProperty(TObject* aParent, const std::string& aPropertyName);
  std::string CriteriaCondition(TDvCriteria* ACriteria, TDvFieldMapList* AFieldMap);

  // What a list load works with, looked up (and refused) in this order: the class's definition,
  // the list's manipulator, the default connection.
  struct TListLoad {
    TPersisterDef* Def;
    TDvListManipulator* Manipulator;
    TSQLConnection* Conn;
  };
  TListLoad PrepareListLoad(const std::string& aOperation, TObject* aList, TClass aClass);
  // Runs aQuery (given a persister of the definition) in one level on the enlisted connection,
  // then captures every item of the list.
  template <class F>
  void RunListLoad(const TListLoad& aLoad, TObject* aList, F&& aQuery);

  // The relation of aParent's class to aChildClass; SErrLoadChildrenRelationNotFound otherwise.
  TDvRelationDef* RequireChildRelation(const std::string& aOperation, TObject* aParent, TClass aChildClass);
  // The association of aParent's class with aAssociatedClass; SErrM2MRelationNotFound otherwise.
  TDvManyToManyDef* RequireM2MDef(const std::string& aOperation, TObject* aParent, TClass aAssociatedClass);
  // Clears aList and fills it with the items aSQL selects for the parent key (:pkvalue), marked
  // clean.
  void LoadListByParentKey(const std::string& aOperation, TObject* aList, TClass aItemClass, TPersisterDef* aItemDef,
                           const std::string& aSQL, const Variant& aKey);

  // The junction columns and keys of an association, object A's first.
  struct TAssociationKeys {
    std::string ColumnA;
    std::string ColumnB;
    Variant ValueA;
    Variant ValueB;
  };
  // Refuses nil objects, reads both keys and checks the junction names for SQL text.
  TAssociationKeys ResolveAssociationKeys(const std::string& aOperation, TObject* aObjectA, TObject* aObjectB,
                                          TDvManyToManyDef* aDef);
  // A query of the manager's own on the default connection (enlisted) with both junction
  // parameters bound; the caller frees it.
  TSQLQuery* NewJunctionQuery(const std::string& aSQL, const TAssociationKeys& aKeys);
  // Finds the association of the two objects' classes and runs aWork on it in one level.
  void RunAssociation(const std::string& aOperation, TObject* aObjectA, TObject* aObjectB,
                      void (TDvManager::*aWork)(TObject*, TObject*, TDvManyToManyDef*));
  // A new migrator of the manager's own becomes the current one.
  void NewOwnSchemaMigrator();
  // Refuses a schema operation on a connection whose transaction the manager holds open.
  void CheckNoPendingTransaction(const std::string& aOperation, TSQLConnection* aConnection);

  TDvConnectionList* FConnections = nullptr;
  IDvConnectionResolver* FConnectionResolver = nullptr;
  TDvRegistry* FRegistry = nullptr;
  TDvSQLBuilder* FSQLBuilder = nullptr;
  TDvManyToManyRegistry* FM2MRegistry = nullptr;
  TDvRelationRegistry* FRelationRegistry = nullptr;
  TDvSchemaMigrator* FSchemaMigrator = nullptr;
  bool FOwnsSchemaMigrator = false;
  TTransactionHandler* FTransactionHandler = nullptr;
  bool FHookSQLDBLog = false;
  TDvSaveEvent FBeforeSave;
  TDvSaveEvent FAfterSave;
  TDvObjectEvent FAfterLoad;
  TDvObjectEvent FBeforeDelete;
  TDvObjectEvent FAfterDelete;
  TDvAuditInfo* FAuditInfo = nullptr;
  IDvChangeTracker* FChangeTracker = nullptr;
  TComponent* FChangeTrackerOwner = nullptr;

  std::unique_ptr<TDvJournal> FJournal;
  TDvPersister* FRTTIPersister = nullptr;  // see TPersisterUse
  bool FRTTIPersisterInUse = false;
  TDvFieldMapList* FChangedMap = nullptr;    // see TChangedMapUse
  std::vector<TDvFieldMap*> FChangedFrom;    // the fields FChangedMap holds copies of
  std::vector<uint64_t> FChangedStamps;      // per copy: the source's stamp and its own, when made
  bool FChangedMapInUse = false;
  TUTF8StringArray FChangeNames;  // the changed names of a save, kept for their room
  bool FChangeNamesInUse = false;
  // What a save reads of a field map, kept with the map's stamp (see MapFactsOf).
  struct TMapFacts {
    const TDvFieldMapList* Map = nullptr;
    uint64_t Stamp = 0;
    bool Audit = false;  // some map has an audit option
    TDvFieldMap* Version = nullptr;
    TDvFieldMap* SoftDelete = nullptr;
  };
  TMapFacts FMapFacts;
  // Statements of the manager's own, kept per builder state, table and field-map state (see
  // KeptStatement).
  enum TKeptKind : uint8_t { kkInsert, kkUpdate, kkLoadByKey };
  struct TKeptStatement {
    TKeptKind Kind;
    const TDvSQLBuilder* Builder;
    uint64_t Generation;
    const TDvFieldMapList* Map;
    uint64_t MapStamp;
    std::string Table;
    std::shared_ptr<const std::string> SQL;  // held by a running statement while it runs
  };
  std::vector<TKeptStatement> FKeptStatements;
  // Whether this is a TDvManager itself, not of a class derived from it (whose overrides the
  // manager's shortcuts must not pass by); asked once, as the class of an object never changes.
  mutable int8_t FExactClass = -1;
  bool ExactClass() const {
    if (FExactClass < 0) FExactClass = typeid(*this) == typeid(TDvManager) ? 1 : 0;
    return FExactClass == 1;
  }
  // Save(AObject, AState, APersister) for the definition of AObject's class.
  void SaveWithDef(TObject* AObject, TObjectPersistenceState AState, TDvPersister* APersister, TPersisterDef* ADef);
  // The statement kept for these arguments under the builder's current state, or nil. Nil too
  // while the builder would log what it hands out: the caller builds again, and the builder
  // writes its lines.
  std::shared_ptr<const std::string> KeptStatement(TKeptKind aKind, TDvSQLBuilder* aBuilder,
                                                   const std::string& aTable, const TDvFieldMapList* aMap);
  // aSQL built for these arguments, kept when the builder and the map allow; returns it.
  std::shared_ptr<const std::string> KeepStatement(TKeptKind aKind, TDvSQLBuilder* aBuilder, const std::string& aTable,
                                                   const TDvFieldMapList* aMap, std::string aSQL);
  const TMapFacts& MapFactsOf(TDvFieldMapList* aMap);
  int FOpDepth = 0;            // manager operations running that opened a level
  bool FOuterByOp = false;     // the outermost level was opened by a manager operation
};

TDvManager* DvManager();
