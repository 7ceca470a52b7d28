/*
 * Moves objects between memory and the database: saves, loads, cascading deletes, relation lists
 * and schema changes. A save, load or delete looks up the class definition, gets its SQL, takes a
 * persister and runs inside RunInLevel, which opens a transaction level, commits on success, and
 * on an exception restores recorded object values and rolls back. Nested operations join the outer
 * transaction, whose end clears the journal. The manager keeps statements, map facts, a persister
 * and a changed-field list for reuse; flags and stamps decide when they may serve again. A default
 * connection must exist before these operations run.
 */
#include "Dorv.Manager.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "Dorv.Consts.h"
#include "Dorv.Driver.h"
#include "Dorv.Executor.h"
#include "Dorv.Journal.h"
#include "Dorv.Logging.h"
#include "Dorv.Persister.RTTI.h"
#include "SQLite3Conn.h"

DV_SERVICE_SLOT(TDvManager, dmoManager, SErrManagerCreated, false)

TDvManager* DvManager() { return TDvManager::Instance(); }

namespace {

// Trackers attach to the singleton when they are created.
TComponent* ManagerAsTrackerHost() { return DvManager(); }
// The comma expression installs the host function during static initialization, so that a tracker
// can find its host before a manager has been constructed. The manager's constructor installs it
// again if none is set by then.
[[maybe_unused]] const bool gTrackerHostSet = (DvSetChangeTrackerHostFunc(&ManagerAsTrackerHost), true);

// Prefers Message() for exceptions of the framework's own base class and falls back to what() for
// the others.
std::string ExceptionText(const std::exception& e) {
  if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->Message();
  return e.what();
}

// Gives "nil" for a null class, so that an error message can name a class argument that has just
// failed its check.
std::string ClassNameOf(TClass aClass) { return aClass ? aClass->ClassName() : std::string("nil"); }



std::string NewUUIDText() {
  // The text comes in braces, 38 characters long; dropping the first and last leaves the 36
  // characters of the plain form, which is then put in lower case.
  const std::string braced = GUIDToString(CreateGUID());
  return LowerCase(braced.substr(1, braced.size() - 2));
}

// Encodes one code point as UTF-8 in one to four bytes, the lead byte giving the length and each
// further byte carrying six bits. For example 0xE9 is below 0x800 and becomes C3 A9, while 0x20AC
// is below 0x10000 and becomes E2 82 AC.
std::string CodePointToUtf8(int64_t aCode) {
  std::string s;
  const auto c = static_cast<uint32_t>(aCode);
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// The routing of the database layer's log; its type tells a hook of a manager from any other.
struct TManagerDBLogHook {
  // Not owned. The manager removes its hook in its destructor, before this pointer would dangle.
  TDvManager* Manager;
  void operator()(TSQLConnection* aSender, TDBEventType aType, const std::string& aMsg) const {
    Manager->DoSQLDBLog(aSender, aType, aMsg);
  }
};

bool HookIsOf(const TDvManager* aManager) {
  // target() yields null when the hook is empty or holds another kind of callable, so a hook set
  // by other code does not pass for one of a manager. The pointer comparison then tells two
  // managers apart.
  const auto* hook = GlobalDBLogHook.target<TManagerDBLogHook>();
  return hook && hook->Manager == aManager;
}

// A platform query of the manager's own on the connection's current transaction.
TOwned<TSQLQuery> OwnQuery(TSQLConnection* aConn, const std::string& aSQL) {
  // The query has no owner component; the returned TOwned frees it, also when the statement
  // raises. Using the connection's current transaction makes the statement commit or roll back
  // together with the level around it.
  TOwned<TSQLQuery> q(new TSQLQuery(nullptr));
  q->SetDataBase(aConn);
  q->SetTransaction(aConn->Transaction());
  q->SetSQL(aSQL);
  return q;
}

// A persister that writes NULL for a date-time soft-delete property holding 0: a live row keeps
// NULL in that column, which is what the soft-delete filter looks for. Everything else goes to
// the persister it wraps.
class TSoftDeleteNullPersister final : public TDvPersister {
public:
  TSoftDeleteNullPersister(TDvPersister* aInner, std::string aPropertyName)
      : FInner(aInner), FPropertyName(std::move(aPropertyName)) {}

  std::string GetTableName(TClass aClass) const override { return FInner->GetTableName(aClass); }
  void PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) override { FInner->PopulateFieldMap(aClass, aMap); }
  bool ApplyProperty(TObject* Instance, TDvFieldMap* aFieldMap, TField* aField) override {
    return FInner->ApplyProperty(Instance, aFieldMap, aField);
  }
  bool PersistProperty(TObject* Instance, TDvFieldMap* aFieldMap, TParam* aParam) override {
    // The property name is matched without regard to case. With a null argument the wrapped
    // persister decides what happens.
    if (Instance && aFieldMap && aParam && SameText(aFieldMap->GetPropertyName(), FPropertyName)) {
      PPropInfo prop = GetPropInfo(Instance, FPropertyName);
      if (prop && prop->Kind() == tkFloat && GetFloatProp(Instance, prop) == 0) {
        // Writing the 0 itself would store a real date, and the row would then fail the "IS NULL"
        // condition that GetSoftDeleteFilter builds. The parameter keeps a date-time type although
        // it holds NULL.
        aParam->Clear();
        aParam->SetDataType(ftDateTime);
        return true;
      }
    }
    return FInner->PersistProperty(Instance, aFieldMap, aParam);
  }

  DV_CLASS(TSoftDeleteNullPersister, TDvPersister);

private:
  // Not owned: the wrapper lives within one SaveWithDef call, and the persister it wraps belongs
  // to the caller of that method.
  TDvPersister* FInner;
  std::string FPropertyName;
};


// Whether an UPDATE of the map writes any column.
bool HasUpdatableField(TDvFieldMapList* aMap) {
  for (TDvFieldMap* fm : *aMap)
    if (fm->HasOption(foInUpdate)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The registries the manager lent to schema migrators. A migrator holds its registries as plain
// references; when a lent registry is freed, every migrator that still holds it lets go of it,
// and the next schema operation lends the manager's current one.

class TDvManager::TLentRegistries final : public TComponent {
public:
  TLentRegistries() = default;

  // The template argument numbers the migrator's slot: 0 for the class registry, 1 for the
  // relations, 2 for the many-to-many registry. It keeps the three loans of one migrator apart.
  void Lend(TDvSchemaMigrator* aMigrator, TDvRegistry* aRegistry) {
    Lend<0>(aMigrator, aRegistry, &TDvSchemaMigrator::Registry, &TDvSchemaMigrator::SetRegistry);
  }
  void Lend(TDvSchemaMigrator* aMigrator, TDvRelationRegistry* aRegistry) {
    Lend<1>(aMigrator, aRegistry, &TDvSchemaMigrator::RelationRegistry, &TDvSchemaMigrator::SetRelationRegistry);
  }
  void Lend(TDvSchemaMigrator* aMigrator, TDvManyToManyRegistry* aRegistry) {
    Lend<2>(aMigrator, aRegistry, &TDvSchemaMigrator::M2MRegistry, &TDvSchemaMigrator::SetM2MRegistry);
  }

protected:
  void Notification(TComponent* aComponent, TOperation aOperation) override {
    TComponent::Notification(aComponent, aOperation);
    if (aOperation != opRemove || !aComponent) return;
    // Only pointers are compared: the component is being destroyed.
    for (TLoan& loan : FLoans)
      if (loan.Registry == aComponent && loan.Migrator != aComponent) loan.TakeBack();
    // Erased in a second pass, after the surviving migrators have let go of the registry. This
    // also drops the loans of a migrator that is itself being destroyed; the loop above does not
    // call such a migrator, since its slots no longer matter.
    std::erase_if(FLoans, [aComponent](const TLoan& loan) {
      return loan.Registry == aComponent || loan.Migrator == aComponent;
    });
  }

private:
  struct TLoan {
    // Held as a plain component pointer, so that Notification can compare it without converting an
    // object that is already being torn down.
    TComponent* Migrator;
    int Slot;
    TComponent* Registry;
    std::function<void()> TakeBack;  // clears the migrator's slot while it still holds the registry
  };

  // Shared body of the three overloads: sets the migrator's slot through the given setter, then
  // records the loan together with a closure that can undo it.
  template <int Slot, class R>
  void Lend(TDvSchemaMigrator* aMigrator, R* aRegistry, R* (TDvSchemaMigrator::*aGet)() const,
            void (TDvSchemaMigrator::*aSet)(R*)) {
    (aMigrator->*aSet)(aRegistry);
    TComponent* migrator = aMigrator;
    // One loan per migrator and slot: an earlier one is dropped before the new one is recorded,
    // and also when the new registry is null and nothing is recorded at all.
    std::erase_if(FLoans, [migrator](const TLoan& loan) { return loan.Migrator == migrator && loan.Slot == Slot; });
    if (!aRegistry) return;
    FLoans.push_back({migrator, Slot, aRegistry, [aMigrator, aRegistry, aGet, aSet] {
                        // The slot is cleared if it still holds the lent registry. If the manager
                        // lent X, the user then set Y, and X is freed, the getter returns Y and
                        // the slot stays as the user left it.
                        if ((aMigrator->*aGet)() == aRegistry) (aMigrator->*aSet)(nullptr);
                      }});
    // Both ends are watched because either can be destroyed first: a dying registry must be taken
    // back, and a dying migrator must not be called later.
    FreeNotification(aMigrator);
    FreeNotification(aRegistry);
  }

  std::vector<TLoan> FLoans;
};

// Scoped use of a persister. The manager keeps one TRTTIPersister for reuse and lends it to one
// user at a time; a nested operation, or a definition with another persister class, gets an
// instance of its own that is freed at the end of the scope.
class TDvManager::TPersisterUse {
public:
  TPersisterUse(TDvManager* aManager, TDvPersisterClass aClass) : FManager(aManager) {
    if (aClass == TRTTIPersister::StaticClass() && !aManager->FRTTIPersisterInUse) {
      // Created on first use and then kept until the manager's destructor frees it.
      if (!aManager->FRTTIPersister) aManager->FRTTIPersister = TDvPersister::CreatePersister(aClass);
      FPersister = aManager->FRTTIPersister;
      FShared = true;
      aManager->FRTTIPersisterInUse = true;
    } else {
      // Reached for another persister class, and also while an outer operation is still using the
      // kept one, whose state must not be disturbed.
      FPersister = TDvPersister::CreatePersister(aClass);
    }
  }
  ~TPersisterUse() {
    // The shared instance is handed back by clearing the flag; freeing it here would leave
    // FRTTIPersister dangling.
    if (FShared)
      FManager->FRTTIPersisterInUse = false;
    else if (FPersister)
      FPersister->Free();
  }
  // A copy would release the same persister twice.
  TPersisterUse(const TPersisterUse&) = delete;
  TPersisterUse& operator=(const TPersisterUse&) = delete;

  TDvPersister* get() const { return FPersister; }

private:
  TDvManager* FManager;
  TDvPersister* FPersister = nullptr;
  bool FShared = false;
};

// Scoped use of the manager's reusable list of changed fields. It saves building a new list for
// each tracked update when objects of the same class change the same fields one after another.
class TDvManager::TChangedMapUse {
public:
  TChangedMapUse() = default;
  ~TChangedMapUse() {
    if (FManager) FManager->FChangedMapInUse = false;
  }
  TChangedMapUse(const TChangedMapUse&) = delete;
  TChangedMapUse& operator=(const TChangedMapUse&) = delete;

  // Returns a list holding the changed items of aMap, in one of three ways: a private list if the
  // kept one is busy, the kept list if it was made from the same source items, or a newly built
  // list that becomes the kept one. The result is valid while this object lives, and the caller
  // must not free it.
  TDvFieldMapList* Take(TDvManager* aManager, TDvFieldMapList* aMap, const TUTF8StringArray& aNames) {
    // An outer save is still working with the kept list, so this one builds its own. FManager
    // stays null here, which keeps the destructor from clearing the outer save's flag.
    if (aManager->FChangedMapInUse) {
      FOwn.reset(BuildChangedFieldMapList(aMap, aNames));
      return FOwn.get();
    }
    // Flag and manager are set before anything that can throw, so that the destructor releases the
    // list on that path as well.
    aManager->FChangedMapInUse = true;
    FManager = aManager;
    TDvFieldMapList*& kept = aManager->FChangedMap;
    std::vector<TDvFieldMap*>& from = aManager->FChangedFrom;
    size_t n = 0;
    bool same = kept != nullptr;
    for (TDvFieldMap* fm : *aMap) {
      if (!same) break;
      // Unchanged items are passed over. The remaining ones are matched by position with the
      // source items remembered last time: a list made from Name and City serves again for Name
      // and City, but not for Name alone or for City followed by Name.
      if (!IsChangedFieldMapItem(fm, aNames)) continue;
      same = n < from.size() && from[n] == fm;
      ++n;
    }
    if (same && n == from.size() && kept->Count() == static_cast<int>(n)) {
      // Copies of maps unchanged since they were made, themselves untouched, are kept as they are.
      std::vector<uint64_t>& stamps = aManager->FChangedStamps;
      // Two stamps are stored per item, at 2*i for the source and at 2*i+1 for its copy, so three
      // items need six entries. A source stamp of 0 cannot vouch for anything and forces a new
      // assignment.
      bool unchanged = stamps.size() == 2 * n;
      for (size_t i = 0; unchanged && i < n; ++i) {
        const uint64_t source = from[i]->Stamp();
        unchanged = source != 0 && source == stamps[2 * i] && kept->Fields(static_cast<int>(i))->Stamp() == stamps[2 * i + 1];
      }
      if (unchanged) return kept;
      // Emptied before the copies are touched, so that old stamps cannot vouch for copies that are
      // only partly assigned.
      stamps.clear();
      try {
        // Options first cleared, so that each copy meets only the copies made before it, as
        // in a new list.
        for (TDvFieldMap* copy : *kept) copy->SetOptions({});
        for (size_t i = 0; i < n; ++i) kept->Fields(static_cast<int>(i))->Assign(from[i]);
        KeepStamps(aManager);
        return kept;
      } catch (...) {
        // A half-assigned list is of no use to the next caller; dropping it together with its
        // source items makes the next call build a new one.
        FreeAndNil(kept);
        from.clear();
        throw;
      }
    }
    // The old list and its bookkeeping go first. If building the new one throws, FChangedMap is
    // null and the next call starts from nothing.
    FreeAndNil(kept);
    from.clear();
    aManager->FChangedStamps.clear();
    kept = BuildChangedFieldMapList(aMap, aNames);
    for (TDvFieldMap* fm : *aMap)
      if (IsChangedFieldMapItem(fm, aNames)) from.push_back(fm);
    KeepStamps(aManager);
    return kept;
  }

private:
  // Notes the stamps of sources and copies right after they were made equal, which is the state
  // Take compares with later.
  static void KeepStamps(TDvManager* aManager) {
    std::vector<uint64_t>& stamps = aManager->FChangedStamps;
    stamps.clear();
    const std::vector<TDvFieldMap*>& from = aManager->FChangedFrom;
    // With unequal counts the items cannot be paired. No stamps are stored then, and since Take
    // compares the same counts, it builds a new list next time.
    if (static_cast<int>(from.size()) != aManager->FChangedMap->Count()) return;
    for (size_t i = 0; i < from.size(); ++i) {
      stamps.push_back(from[i]->Stamp());
      stamps.push_back(aManager->FChangedMap->Fields(static_cast<int>(i))->Stamp());
    }
  }

  // Set while this object holds the manager's kept list; null when nothing was taken or when FOwn
  // holds a private list.
  TDvManager* FManager = nullptr;
  TOwned<TDvFieldMapList> FOwn;
};

TDvManager::TLentRegistries& TDvManager::LentRegistries() {
  // A function-level static, so that loans stay on record after the manager that made them is
  // gone: a migrator supplied by the user may live longer than that manager.
  static TLentRegistries watcher;
  return watcher;
}

// ---------------------------------------------------------------------------------------------
// TDvAuditInfo

void TDvAuditInfo::SetNumericalID(int64_t aValue) {
  // The ID set last decides the kind, and clearing an ID resets the kind if that ID was the active
  // one. After SetNumericalID(7) and SetStringID("x") the kind is ukString; SetNumericalID(0) then
  // leaves it at ukString. Setting an unchanged value returns early and does not switch the kind.
  if (aValue == FNumericalID) return;
  FNumericalID = aValue;
  if (aValue != 0)
    FUserIDKind = ukNumerical;
  else if (FUserIDKind == ukNumerical)
    FUserIDKind = ukNone;
}

void TDvAuditInfo::SetStringID(const std::string& aValue) {
  if (aValue == FStringID) return;
  FStringID = aValue;
  if (!aValue.empty())
    FUserIDKind = ukString;
  else if (FUserIDKind == ukString)
    FUserIDKind = ukNone;
}

void TDvAuditInfo::SetObjectID(TObject* aValue) {
  if (aValue == FObjectID) return;
  // Stored as a bare pointer, neither owned nor watched: the user object has to stay alive as long
  // as saves may read its key.
  FObjectID = aValue;
  if (aValue)
    FUserIDKind = ukObject;
  else if (FUserIDKind == ukObject)
    FUserIDKind = ukNone;
}

void TDvAuditInfo::Assign(TPersistent* aSource) {
  if (auto* src = dynamic_cast<TDvAuditInfo*>(aSource)) {
    FTimestampKind = src->FTimestampKind;
    // Copied as it stands instead of being derived from the IDs, so that a source holding several
    // IDs keeps the same one active.
    FUserIDKind = src->FUserIDKind;
    FNumericalID = src->FNumericalID;
    FStringID = src->FStringID;
    FObjectID = src->FObjectID;
    return;
  }
  TPersistent::Assign(aSource);
}

// ---------------------------------------------------------------------------------------------
// TDvConnection and TDvConnectionList

void TDvConnection::SetDefault(bool aValue) {
  if (aValue == FDefault) return;
  // The other definitions of the list are cleared first, which leaves at most one default. The
  // nested calls pass false and therefore do not walk the list again. Switching the default off
  // leaves the list without one.
  if (aValue) {
    if (auto* list = dynamic_cast<TDvConnectionList*>(Collection())) {
      for (int i = 0; i < list->Count(); ++i)
        if (TDvConnection* other = list->GetConnection(i); other && other != this) other->SetDefault(false);
    }
  }
  FDefault = aValue;
}

// The result can be null for an item of another class; the loops in SetDefault and
// GetDefaultConnection test for that.
TDvConnection* TDvConnectionList::GetConnection(int aIndex) const { return DvCastOf<TDvConnection>(GetConn(aIndex)); }

// ---------------------------------------------------------------------------------------------
// Module-level helpers

void CaptureListSnapshots(TDvManager* AManager, TObject* AList, TDvListManipulator* AManipulator,
                          TDvFieldMapList* AFieldMap) {
  // Without a tracker there is nothing to capture.
  if (!AManager || !AList || !AManipulator || !AManager->ChangeTracker()) return;
  // Meant to run after a load, when the list holds the loaded items: their current values become
  // the basis for later change detection with the same field map.
  const int32_t count = AManipulator->ItemCount(AList);
  for (int32_t i = 0; i < count; ++i) AManager->CaptureObjectSnapshot(AManipulator->GetItem(AList, i), AFieldMap);
}

// ---------------------------------------------------------------------------------------------
// Construction and collaborators

TDvManager::TDvManager(TComponent* AOwner)
    : TDvBaseComponent(AOwner), FJournal(std::make_unique<TDvJournal>()) {
  // The qualified name spells out that the base version runs here: virtual calls in a constructor
  // do not reach a descendant. AfterConstruction swaps the list later.
  FConnections = TDvManager::CreateConnections();
  FAuditInfo = new TDvAuditInfo();
  // From here until the destructor there is a migrator, which the schema methods rely on when they
  // use FSchemaMigrator without a null test.
  NewOwnSchemaMigrator();
  if (!DvGetChangeTrackerHostFunc()) DvSetChangeTrackerHostFunc(&ManagerAsTrackerHost);
}

void TDvManager::AfterConstruction() {
  TDvBaseComponent::AfterConstruction();
  // A subclass may supply its own list; constructors cannot ask it. Definitions the
  // constructors added already move into it.
  if (TDvConnectionList* list = CreateConnections()) {
    for (int i = 0; i < FConnections->Count();) {
      // SetCollection moves the item out of FConnections, so the next one slides into the same
      // index. That is why the index advances for items that stay behind and not for those that
      // move.
      TCollectionItem* item = FConnections->Items(i);
      if (list->ItemClass() && !item->InheritsFrom(list->ItemClass())) {
        ++i;  // not a definition the new list can hold
        continue;
      }
      item->SetCollection(list);
    }
    // Definitions that the new list could not hold are freed along with the old one.
    FConnections->Free();
    FConnections = list;
  }
}

TDvManager::~TDvManager() {
  // The global hook holds a pointer to this manager and would call into a destroyed object if it
  // stayed. A hook that belongs to another manager is left in place.
  if (FHookSQLDBLog && HookIsOf(this)) GlobalDBLogHook = nullptr;
  FHookSQLDBLog = false;
  if (TDvSchemaMigrator* migrator = FSchemaMigrator) {
    FSchemaMigrator = nullptr;  // so that freeing it does not make a new one
    if (FOwnsSchemaMigrator)
      migrator->Free();
    else
      RemoveFreeNotification(migrator);
    FOwnsSchemaMigrator = false;
  }
  if (TTransactionHandler* handler = FTransactionHandler) {
    FTransactionHandler = nullptr;
    handler->Free();  // rolls back what is still enlisted
  }
FJournal->Clear();
  FreeAndNil(FRTTIPersister);
  FreeAndNil(FChangedMap);
  FreeAndNil(FConnections);
  FreeAndNil(FAuditInfo);
  // These collaborators are not owned; the tracker is merely told that nobody listens any more,
  // then both pointers into it are dropped.
  if (FChangeTrackerOwner) RemoveFreeNotification(FChangeTrackerOwner);
  FChangeTracker = nullptr;
  FChangeTrackerOwner = nullptr;
}

TDvConnectionList* TDvManager::CreateConnections() { return new TDvConnectionList(); }

void TDvManager::SetConnections(TDvConnectionList* AValue) {
  // Copies the definitions into the manager's own list and leaves the argument with the caller.
  // Null and the manager's own list are ignored.
  if (AValue && AValue != FConnections) FConnections->Assign(AValue);
}

void TDvManager::SetAuditInfo(TDvAuditInfo* AValue) {
  // Copied in the same way as the connections: the manager keeps its own object, and later changes
  // to the argument have no effect here.
  if (AValue && AValue != FAuditInfo) FAuditInfo->Assign(AValue);
}

// This getter and the three after it return the assigned collaborator, or the global service when
// none is assigned. They are evaluated on every call, so a replacement takes effect with the next
// operation.
TDvRegistry* TDvManager::GetRegistry() const { return FRegistry ? FRegistry : DvRegistry(); }
TDvSQLBuilder* TDvManager::GetSQLBuilder() const { return FSQLBuilder ? FSQLBuilder : DvSQLBuilder(); }
TDvManyToManyRegistry* TDvManager::GetM2MRegistry() const { return FM2MRegistry ? FM2MRegistry : DvM2MRegistry(); }
TDvRelationRegistry* TDvManager::GetRelationRegistry() const {
  return FRelationRegistry ? FRelationRegistry : DvRelationRegistry();
}

namespace {

// Replaces a collaborator that aWatcher watches by free notification.
template <class T>
void ReplaceWatched(TComponent* aWatcher, T*& aField, T* aValue) {
  // Assigned collaborators are not owned. The manager asks each to announce its destruction, and
  // Notification then clears the field so that the getter falls back to the global service. The
  // field changes between the two steps, so that exactly the current object is watched.
  if (aValue == aField) return;
  if (aField) aWatcher->RemoveFreeNotification(aField);
  aField = aValue;
  if (aField) aField->FreeNotification(aWatcher);
}

}  // namespace

void TDvManager::SetRegistry(TDvRegistry* AValue) { ReplaceWatched(this, FRegistry, AValue); }
void TDvManager::SetSQLBuilder(TDvSQLBuilder* AValue) { ReplaceWatched(this, FSQLBuilder, AValue); }
void TDvManager::SetM2MRegistry(TDvManyToManyRegistry* AValue) { ReplaceWatched(this, FM2MRegistry, AValue); }
void TDvManager::SetRelationRegistry(TDvRelationRegistry* AValue) { ReplaceWatched(this, FRelationRegistry, AValue); }

void TDvManager::Notification(TComponent* AComponent, TOperation Operation) {
  TDvBaseComponent::Notification(AComponent, Operation);
  if (Operation != opRemove || !AComponent) return;
  // Pointers are compared and nothing is called on the component, because it is already being
  // destroyed.
  if (AComponent == FRegistry)
    FRegistry = nullptr;
  else if (AComponent == FSQLBuilder)
    FSQLBuilder = nullptr;
  else if (AComponent == FM2MRegistry)
    FM2MRegistry = nullptr;
  else if (AComponent == FRelationRegistry)
    FRelationRegistry = nullptr;
  else if (AComponent == FSchemaMigrator)
    NewOwnSchemaMigrator();  // the manager is never without a migrator
  else if (AComponent == FChangeTrackerOwner) {
    // Both pointers lead to the same tracker object, one as its interface and one as the
    // component, so they have to be cleared together.
    FChangeTracker = nullptr;
    FChangeTrackerOwner = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Logging

void TDvManager::SetHookSQLDBLog(bool AValue) {
  if (AValue == FHookSQLDBLog) return;
  // Switching on takes the global hook over from whoever had it. If that was another manager, its
  // later switch-off finds in HookIsOf that the hook is no longer its own and leaves this one in
  // place.
  FHookSQLDBLog = AValue;
  if (AValue)
    GlobalDBLogHook = TManagerDBLogHook{this};
  else if (HookIsOf(this))  // a hook set by anyone else stays
    GlobalDBLogHook = nullptr;
}

void TDvManager::DoSQLDBLog(TSQLConnection* Sender, TDBEventType EventType, const std::string& Msg) {
  TDvLogger* logger = GetLogger();
  // Tested before the name is worked out, because this runs for each database event while the hook
  // is set.
  if (!logger || !logger->IsKindActive(lkSQL)) return;
  std::string name;
  // Falls back from the connection's name to its class name, and to "(nil)" for events without a
  // connection, so that the line identifies a source in each case.
  if (!Sender)
    name = "(nil)";
  else if (!Sender->Name().empty())
    name = Sender->Name();
  else
    name = Sender->ClassName();
  logger->Log(this, lkSQL, "[SQLDB] (%s) (%s): %s", {name, DBEventTypeName(EventType), Msg});
}

bool TDvManager::TraceActive() {
  TDvLogger* logger = GetLogger();
  return logger && logger->IsKindActive(lkTrace);
}

void TDvManager::Trace(std::string_view aFmt, TVarRecs aArgs) {
  // The arguments are built by the caller before this test runs. Callers that would have to ask
  // for an item count or a class name first test TraceActive themselves.
  if (TraceActive()) GetLogger()->LogTrace(this, aFmt, aArgs);
}

// ---------------------------------------------------------------------------------------------
// Connections and transactions

TSQLConnection* TDvManager::GetDefaultConnection() {
  // The resolver has the first word, and null from it means "no opinion": the definitions are then
  // searched as if there were no resolver.
  if (FConnectionResolver)
    if (TSQLConnection* conn = FConnectionResolver->ResolveConnection(nullptr)) return conn;
  TDvConnection* def = nullptr;
  // The loop ends at the first definition marked as default.
  for (int i = 0; i < FConnections->Count() && !def; ++i)
    if (TDvConnection* c = FConnections->GetConnection(i); c && c->IsDefault()) def = c;
  if (!def) RaiseError("GetDefaultConnection", SErrNoDefaultConnection);
  // Having no default definition and having one without a usable connection are reported as two
  // different errors, since they are mended in different places.
  TSQLConnection* conn = def->GetSingleConnection();
  if (!conn) RaiseError("GetDefaultConnection", SErrDefaultConnectionNil);
  return conn;
}

void TDvManager::RegisterConnectionForTransaction(TSQLConnection* AConn) {
  // Does nothing outside a transaction. Within one, the connection has to be enlisted before its
  // first statement, so that the statement takes part in the commit or rollback.
  if (FTransactionHandler) FTransactionHandler->EnsureConnection(AConn);
}

void TDvManager::BeginTransaction() {
  if (!FTransactionHandler) {
    FTransactionHandler = new TTransactionHandler();
    // Remembers whether the outermost level was opened by an operation of the manager or by the
    // user calling BeginTransaction directly. EndOutermost passes this on to the journal when it
    // restores.
    FOuterByOp = FOpDepth > 0;
  }
  FTransactionHandler->BeginTransaction();
}

void TDvManager::EndOutermost(bool aCommitted) {
  TTransactionHandler* handler = FTransactionHandler;
  // The field is cleared before the handler is freed, so that InTransaction answers false from
  // here on and nothing enlists with a handler that is going away.
  FTransactionHandler = nullptr;
  if (handler) handler->Free();
  const bool byOp = FOuterByOp;
  FOuterByOp = false;
  // Mark 0 covers the whole journal, because the entire transaction is undone. RunInLevel restores
  // from its own mark instead and leaves the entries of outer levels alone.
  if (!aCommitted) FJournal->RestoreFrom(0, byOp);
  FJournal->Clear();
  // Snapshots taken during the transaction describe rows that no longer exist in that form.
  // Without them the next update writes the full field map instead of a comparison with stale
  // values.
  if (!aCommitted) PurgeAllSnapshots();
}

void TDvManager::Commit() {
  if (!FTransactionHandler) RaiseError("Commit", SErrNoActiveTransaction);
  bool outermost = false;
  try {
    // True when this commit ended the outermost level. For an inner level nothing is cleaned up,
    // because the journal is still needed if an outer level fails later.
    outermost = FTransactionHandler->Commit();
  } catch (...) {
    // The outermost level is over either way: every connection was rolled back.
    try {
      // An error raised during the clean-up is swallowed, so that the caller gets the commit error
      // that caused it.
      EndOutermost(false);
    } catch (...) {
    }
    throw;
  }
  if (outermost) EndOutermost(true);
}

void TDvManager::Rollback() {
  if (!FTransactionHandler) RaiseError("Rollback", SErrNoActiveTransaction);
  // An inner rollback leaves the handler, the journal and the snapshots in place; they are dealt
  // with when the outermost level ends.
  if (FTransactionHandler->Rollback()) EndOutermost(false);
}

bool TDvManager::InTransaction() { return FTransactionHandler != nullptr; }

template <class F>
void TDvManager::RunInLevel(F&& aWork) {
  // Runs aWork as one transaction level with undo for objects. The depth is raised before
  // BeginTransaction, which reads it to learn that an operation, not the user, opens the level.
  TDepthScope depth(FOpDepth);
  // Taken before the work starts: the entries recorded from here on belong to this level and can
  // be undone without touching those of an outer one.
  const size_t mark = FJournal->Mark();
  BeginTransaction();
  try {
    aWork();
  } catch (...) {
    // The objects get their recorded values back before the level is rolled back, because Rollback
    // of the outermost level clears the journal.
    FJournal->RestoreFrom(mark, true);
    try {
      Rollback();
    } catch (...) {
      // the level is gone already (the work ended it); the work's error is the one to report
    }
    throw;
  }
  // A failing commit has closed the level itself and passes on as it is.
  Commit();
}

// ---------------------------------------------------------------------------------------------
// Events and hooks

void TDvManager::DoBeforeSave(TObject* AObject, TObjectPersistenceState AState) {
  if (FBeforeSave) FBeforeSave(this, AObject, AState);
}

void TDvManager::DoAfterSave(TObject* AObject, TObjectPersistenceState AState) {
  if (FAfterSave) FAfterSave(this, AObject, AState);
}

void TDvManager::DoAfterLoad(TObject* AObject) {
  if (FAfterLoad) FAfterLoad(this, AObject);
}

void TDvManager::DoBeforeDelete(TObject* AObject) {
  if (FBeforeDelete) FBeforeDelete(this, AObject);
}

void TDvManager::DoAfterDelete(TObject* AObject) {
  if (FAfterDelete) FAfterDelete(this, AObject);
}

void TDvManager::InitLazyFields(TObject* AObject) {
  // Objects that do not offer the lazy interface are passed over. The manager hands itself over,
  // so that the fields can load through it later.
  if (auto* lazy = DvCastOf<IDvLazyInit>(AObject)) lazy->InitLazyLoading(this);
}

TDateTime TDvManager::GetTimestamp() { return FAuditInfo->TimestampKind() == tkUTC ? NowUTC() : Now(); }

// Load with a text criterion looks for these as plain substrings, so a semicolon inside a quoted
// value is refused as well. A descendant that returns an empty list switches the check off; empty
// entries are ignored.
TUTF8StringArray TDvManager::GetUnsafeCriteriaPatterns() { return {";", "--", "/*"}; }

// ---------------------------------------------------------------------------------------------
// Change tracker

void TDvManager::AttachChangeTracker(TComponent* AProvider) {
  if (AProvider == FChangeTrackerOwner) return;
  if (FChangeTrackerOwner) RemoveFreeNotification(FChangeTrackerOwner);
  FChangeTrackerOwner = AProvider;
  // Cleared before the new provider is examined: one that does not implement the tracker interface
  // is still watched, but the manager then works without tracking.
  FChangeTracker = nullptr;
  if (AProvider) {
    AProvider->FreeNotification(this);
    FChangeTracker = dynamic_cast<IDvChangeTracker*>(AProvider);
  }
}

void TDvManager::DetachChangeTracker(TComponent* AProvider) {
  // Null detaches whatever tracker is attached.
  if (AProvider && AProvider != FChangeTrackerOwner) return;  // a tracker that was replaced already
  if (FChangeTrackerOwner) RemoveFreeNotification(FChangeTrackerOwner);
  FChangeTracker = nullptr;
  FChangeTrackerOwner = nullptr;
}

void TDvManager::CaptureObjectSnapshot(TObject* AObject, TDvFieldMapList* AFieldMap) {
  if (FChangeTracker) FChangeTracker->Capture(AObject, AFieldMap);
}

void TDvManager::DiscardObjectSnapshot(TObject* AObject) {
  if (FChangeTracker) FChangeTracker->Discard(AObject);
}

void TDvManager::PurgeAllSnapshots() {
  if (FChangeTracker) FChangeTracker->PurgeAll();
}

bool TDvManager::GetObjectChanges(TObject* AObject, TDvFieldMapList* AFieldMap, TUTF8StringArray& ANames) {
  // The return value and the list say different things: false means that there is no basis for a
  // comparison, true with an empty list means that nothing changed. SaveWithDef writes the full
  // map in the first case and skips the update in the second.
  ANames.clear();
  if (!FChangeTracker) return false;
  return FChangeTracker->GetChanges(AObject, AFieldMap, ANames);
}

bool TDvManager::GetDirtyFields(TObject* AObject, TUTF8StringArray& AFields) {
  AFields.clear();
  if (!AObject) return false;
  TPersisterDef* def = GetRegistry()->FindPersister(AObject->ClassType());
  // Unlike RequireDef, a class without a definition is no error here; it counts as not tracked.
  if (!def || !def->FieldMap()) return false;
  return GetObjectChanges(AObject, def->FieldMap(), AFields);
}

bool TDvManager::GetDirtyFields(TObject* AObject, TStrings* AFields) {
  if (!AFields) return false;
  TUTF8StringArray names;
  const bool result = GetDirtyFields(AObject, names);
  // Names are added to what AFields already holds, whereas the array version starts by clearing
  // its result. When the object is not tracked, AFields stays untouched.
  if (result)
    for (const std::string& n : names) AFields->Add(n);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Shared helpers of the operations

TPersisterDef* TDvManager::RequireDef(const std::string& aOperation, TClass aClass) {
  // A definition without a field map is treated like none at all, so that callers can use
  // FieldMap() without a null test.
  TPersisterDef* def = aClass ? GetRegistry()->FindPersister(aClass) : nullptr;
  if (!def || !def->FieldMap()) RaiseError(aOperation, SErrNoPersisterForClass, {ClassNameOf(aClass)});
  return def;
}

void TDvManager::CheckIdentifier(const std::string& aOperation, const std::string& aName) {
  // Table and column names are pasted into the SQL text, because SQL parameters can stand for
  // values but not for names. This check is what comes between a registered name and the
  // statement.
  if (!GetSQLBuilder()->IsSafeIdentifier(aName)) RaiseError(aOperation, SErrUnsafeIdentifier, {aName});
}

Variant TDvManager::ReadKeyValue(const std::string& aOperation, TObject* aObject, TPersisterDef* aDef) {
  TDvFieldMap* keyField = aDef->FieldMap()->FindPrimaryKeyField();
  if (!keyField) RaiseError(aOperation, SErrLoadNoKeyFields, {aObject->ClassName()});
  TOwned<TDvPersister> persister(TDvPersister::CreatePersister(aDef->PersisterClass()));
  if (!persister) RaiseError(aOperation, SErrExecutorNilPersister);
  TOwned<TParam> param(new TParam(nullptr));
  // The key goes through the class's own persister into a loose parameter, so that it has the same
  // form as the value written to the key column. That matters when it is compared with foreign
  // keys.
  persister->PersistProperty(aObject, keyField, param.get());
  return param->Value();
}

TObject* TDvManager::ListOfProperty(TObject* aParent, const std::string& aPropertyName) {
  PPropInfo prop = GetPropInfo(aParent, aPropertyName);
  // Null covers an unknown property, one that is not of a class type, one that cannot be read, and
  // one that holds no list. The callers decide whether that is an error.
  if (!prop || prop->Kind() != tkClass || !prop->CanRead) return nullptr;
  return GetObjectProp(aParent, prop);
}

// ---------------------------------------------------------------------------------------------
// Saving

void TDvManager::Save(TObject* AObject) {
  static const std::string kOp = "Save";
  if (!AObject) RaiseError(kOp, SErrExecutorNilObject);
  // Lists are recognised first, because a list object need not carry a persistence state itself;
  // its items do.
  if (TDvListManipulator* manipulator = DvListRegistry()->FindManipulator(AObject->ClassType())) {
    if (TraceActive())
      GetLogger()->LogTrace(this, "Save: begin (list %s, %d items)",
                            {AObject->ClassName(), manipulator->ItemCount(AObject)});
    // A list is saved or undone as a whole, since DoSaveList opens one level around its items.
    DoSaveList(AObject, manipulator);
    Trace("Save: end (list)", {});
    return;
  }
  auto* ps = DvCastOf<IDvPersistenceState>(AObject);
  if (!ps) RaiseError(kOp, SErrNoStateSupport, {AObject->ClassName()});
  if (TraceActive()) GetLogger()->LogTrace(this, "Save: begin (%s)", {AObject->ClassName()});
  // The state is read when the level runs and decides between insert and update in SaveWithDef.
  RunInLevel([&] { Save(AObject, ps->GetPersistenceState()); });
  Trace("Save: end", {});
}

void TDvManager::DoSaveList(TObject* AList, TDvListManipulator* AManipulator) {
  RunInLevel([&] {
    // The count is read once. An exception from one item leaves the loop and rolls back the items
    // handled before it.
    const int32_t count = AManipulator->ItemCount(AList);
    for (int32_t i = 0; i < count; ++i) {
      TObject* item = AManipulator->GetItem(AList, i);
      auto* ps = DvCastOf<IDvPersistenceState>(item);
      // Items without a persistence state are passed over, unlike in Save for a single object,
      // where this is an error.
      if (!ps) continue;
      const TObjectPersistenceState state = ps->GetPersistenceState();
      switch (state) {
        case opsNew:
        // The state read above is passed on explicitly, and each item runs in an inner level of
        // the surrounding one.
        case opsUpdate: Save(item, state); break;
        case opsDelete: Delete(item); break;
        default: break;
      }
    }
  });
}

void TDvManager::Save(TObject* AObject, TObjectPersistenceState AState) {
  static const std::string kOp = "Save";
  if (!AObject) RaiseError(kOp, SErrExecutorNilObject);
  TPersisterDef* def = RequireDef(kOp, AObject->ClassType());
  // Taken before the level and released after it, so that the persister is still there while the
  // level commits or rolls back.
  TPersisterUse persister(this, def->PersisterClass());
  // The manager's own Save with the persister finds the same definition again.
  if (ExactClass())
    RunInLevel([&] { SaveWithDef(AObject, AState, persister.get(), def); });
  else
    RunInLevel([&] { Save(AObject, AState, persister.get()); });
}

void TDvManager::Save(TObject* AObject, TObjectPersistenceState AState, TDvPersister* APersister) {
  // May be called directly, without RunInLevel around it. The statement then joins a transaction
  // if the manager has one open, and a failure rolls nothing back here.
  static const std::string kOp = "Save";
  if (!AObject) RaiseError(kOp, SErrExecutorNilObject);
  // Refused before anything runs (a versioned update would otherwise use it unchecked).
  if (!APersister) RaiseError(kOp, SErrExecutorNilPersister);
  SaveWithDef(AObject, AState, APersister, RequireDef(kOp, AObject->ClassType()));
}

// The common path of saving: record the object, run the before-event, fill audit and version
// fields, execute the statement, and then mark the object clean and take a snapshot. The steps
// that change the object come after the recording, so that a failing level can undo them.
void TDvManager::SaveWithDef(TObject* AObject, TObjectPersistenceState AState, TDvPersister* APersister,
                             TPersisterDef* ADef) {
  static const std::string kOp = "Save";
  if (!APersister) RaiseError(kOp, SErrExecutorNilPersister);
  TPersisterDef* def = ADef;
  TDvFieldMapList* map = def->FieldMap();
  const std::string table = def->GetTableName();

  TSQLConnection* conn = GetDefaultConnection();
  // Enlisted before the first statement, so that the statement belongs to the transaction.
  RegisterConnectionForTransaction(conn);
  // Recorded before the event handler, the audit fields and the version change anything. Outside a
  // transaction nothing would replay the journal, so nothing is recorded.
  if (FTransactionHandler) FJournal->Record(AObject, map);

  DoBeforeSave(AObject, AState);
  // Read after the event, which may change the map.
  const TMapFacts facts = MapFactsOf(map);
  // A manager of another class may do more in ApplyAuditFields: it is called for every save.
  if (facts.Audit || !ExactClass()) ApplyAuditFields(AObject, AState, map);
  TDvFieldMap* versionField = facts.Version;

  // A live row of a class with a date-time soft-delete field keeps NULL in that column.
  TDvPersister* persister = APersister;
  // Declared outside the if, because persister points into it until the statement has run.
  std::unique_ptr<TSoftDeleteNullPersister> softDeleteAware;
  if (TDvFieldMap* sd = facts.SoftDelete; sd && sd->PropertyKind() == tkFloat && APersister) {
    softDeleteAware = std::make_unique<TSoftDeleteNullPersister>(APersister, sd->GetPropertyName());
    persister = softDeleteAware.get();
  }

  switch (AState) {
    case opsNew: {
      // Comes before the statement, so that the first version is part of the inserted row.
      if (versionField) ApplyInitialVersion(AObject, versionField);
      TDvSQLBuilder* builder = GetSQLBuilder();
      std::shared_ptr<const std::string> kept = KeptStatement(kkInsert, builder, table, map);
      // The text depends on the table, the map and the builder, not on the object, so it can serve
      // the next insert of the same class. Holding it through a shared pointer keeps it valid even
      // if a nested save replaces the stored entry.
      if (!kept) kept = KeepStatement(kkInsert, builder, table, map, builder->GetInsertSQL(table, map->ItemsView()));
      const std::string& sql = *kept;
      // An auto-increment field takes precedence over generated ones: a map with both goes through
      // ExecuteSQLAutoInc.
      if (HasAutoIncField(map))
        DvExecutor()->ExecuteSQLAutoInc(AObject, persister, map, sql, conn);
      else if (HasGeneratedField(map))
        DvExecutor()->ExecuteSQLWithGeneration(AObject, persister, map, sql, conn);
      else
        DvExecutor()->ExecuteSQL(AObject, persister, map, sql, conn);
      break;
    }
    case opsUpdate: {
      // The manager's list of changed names, or one of its own for a save from inside another.
      TUTF8StringArray ownNames;
      // Reusing the member saves allocations for repeated updates. A save started from inside this
      // one would clear the names still in use here, so it gets the local array.
      TUTF8StringArray& names = FChangeNamesInUse ? ownNames : FChangeNames;
      TFlagScope namesUse(FChangeNamesInUse);
      const bool tracked = GetObjectChanges(AObject, map, names);
      // Tracked and nothing changed: nothing to do.
      if (tracked && names.empty()) return;
      TOwned<TDvFieldMapList> ownMap;
      TChangedMapUse changedMap;
      TDvFieldMapList* updateMap = map;
      // Without a tracked state the full map is written. With one, the statement is limited to the
      // columns that changed.
      if (tracked) updateMap = changedMap.Take(this, map, names);
      if (versionField && !versionField->HasOption(foInUpdate)) {
        // The new version must reach the row, or every later save would conflict.
        if (updateMap == map) {
          // The class definition's map is shared by every operation on the class, so the added
          // option must go on a copy. A tracked update already works on a copy and needs no second
          // one.
          ownMap.reset(new TDvFieldMapList());
          for (TDvFieldMap* fm : *map) ownMap->Add()->Assign(fm);
          updateMap = ownMap.get();
        }
        TDvFieldMap* copy = updateMap->FindVersionField();
        copy->SetOptions(copy->Options() + TDvFieldOptions{foInUpdate});
      }
      // Changed names that map to no column, on a class with neither an updatable key nor a
      // version, leave an UPDATE without columns: nothing to do either.
      if (tracked && !HasUpdatableField(updateMap)) return;
      TDvSQLBuilder* builder = GetSQLBuilder();
      std::shared_ptr<const std::string> kept = KeptStatement(kkUpdate, builder, table, updateMap);
      if (!kept)
        kept = KeepStatement(kkUpdate, builder, table, updateMap, builder->GetUpdateSQL(table, updateMap->ItemsView()));
      if (versionField) {
        const std::string column = versionField->GetFieldName();
        CheckIdentifier(kOp, column);
        // The old version has to be read before the increment. An object at version 3 is written
        // with 4 under the condition that the row still holds 3; in the other order the condition
        // would look for 4 and match nothing.
        const TDvVersionValue oldVersion = ReadVersion(AObject, versionField);
        IncrementVersion(AObject, versionField);
        // The condition is added to a copy of the kept text, which stays usable as it is. With a
        // column named ver the statement ends in "AND (ver=:_dorv_oldversion)".
        const std::string sql = *kept + " AND (" + column + "=:_dorv_oldversion)";
        ExecuteVersionedUpdate(AObject, persister, updateMap, sql, conn, oldVersion);
      } else {
        DvExecutor()->ExecuteSQL(AObject, persister, updateMap, *kept, conn);
      }
      break;
    }
    default: RaiseError(kOp, SErrUnsupportedPersistenceState, {static_cast<int>(AState)});
  }

  DoAfterSave(AObject, AState);
  // The snapshot is taken after the after-event, so values that its handler changed belong to the
  // new basis and do not count as changes later.
  if (auto* ps = DvCastOf<IDvPersistenceState>(AObject)) ps->SetPersistenceState(opsClean);
  CaptureObjectSnapshot(AObject, map);
}

// Looks for SQL text built earlier for the same kind of statement; null tells the caller to build
// it. A builder that logs SQL is asked each time, so that its log line is not lost.
std::shared_ptr<const std::string> TDvManager::KeptStatement(TKeptKind aKind, TDvSQLBuilder* aBuilder,
                                                             const std::string& aTable, const TDvFieldMapList* aMap) {
  // A manager of another class may build its pieces (the soft-delete filter) its own way.
  if (FKeptStatements.empty() || !ExactClass() || aBuilder->LogsSQL()) return nullptr;
  const uint64_t stamp = aMap->Stamp();
  // A stamp or generation of 0 means that changes cannot be detected, so an earlier text must not
  // be used.
  if (stamp == 0) return nullptr;
  const uint64_t generation = aBuilder->TextGeneration();
  if (generation == 0) return nullptr;
  for (const TKeptStatement& k : FKeptStatements)
    if (k.Kind == aKind && k.Map == aMap && k.MapStamp == stamp && k.Builder == aBuilder &&
        k.Generation == generation && k.Table == aTable)
      return k.SQL;
  return nullptr;
}

std::shared_ptr<const std::string> TDvManager::KeepStatement(TKeptKind aKind, TDvSQLBuilder* aBuilder,
                                                             const std::string& aTable,
                                                             const TDvFieldMapList* aMap, std::string aSQL) {
  // The caller gets the text in any case; whether it is also stored depends on the stamps below.
  auto sql = std::make_shared<const std::string>(std::move(aSQL));
  const uint64_t stamp = ExactClass() ? aMap->Stamp() : 0;
  const uint64_t generation = stamp != 0 ? aBuilder->TextGeneration() : 0;
  if (generation == 0) return sql;
  constexpr size_t kMaxKept = 32;
  for (TKeptStatement& k : FKeptStatements)
    if (k.Kind == aKind && k.Map == aMap) {
      // An entry for the same kind and map is overwritten in place, so a class whose changed
      // fields vary does not crowd out the others.
      k = {aKind, aBuilder, generation, aMap, stamp, aTable, sql};
      return sql;
    }
  // The list holds at most 32 entries; the one at the front, which was added first, makes room for
  // the thirty-third.
  if (FKeptStatements.size() >= kMaxKept) FKeptStatements.erase(FKeptStatements.begin());
  FKeptStatements.push_back({aKind, aBuilder, generation, aMap, stamp, aTable, sql});
  return sql;
}

const TDvManager::TMapFacts& TDvManager::MapFactsOf(TDvFieldMapList* aMap) {
  const uint64_t stamp = aMap->Stamp();
  // One entry is enough when many objects of one class are saved in a row. A stamp of 0 forces the
  // map to be searched again each time.
  if (stamp != 0 && FMapFacts.Map == aMap && FMapFacts.Stamp == stamp) return FMapFacts;
  TMapFacts facts;
  facts.Map = aMap;
  facts.Stamp = stamp;
  const TDvFieldOptions audit{foCreatedAt, foUpdatedAt, foCreatedBy, foUpdatedBy};
  // The product of two option sets is their intersection, so this asks whether a field carries at
  // least one of the four audit options.
  for (TDvFieldMap* fm : *aMap) facts.Audit = facts.Audit || !(fm->Options() * audit).Empty();
  facts.Version = aMap->FindVersionField();
  facts.SoftDelete = aMap->FindSoftDeleteField();
  FMapFacts = facts;
  return FMapFacts;
}

// ---------------------------------------------------------------------------------------------
// Versions

void TDvManager::ApplyInitialVersion(TObject* AObj, TDvFieldMap* AVersionField) {
  PPropInfo prop = GetPropInfo(AObj, AVersionField->GetPropertyName());
  if (!prop) return;
  const TTypeKind kind = AVersionField->PropertyKind();
  if (kind == tkInteger) {
    // A version the caller has set is kept; 0 counts as unset and becomes 1.
    if (GetOrdProp(AObj, prop) == 0) SetOrdProp(AObj, prop, 1);
  } else if (kind == tkInt64) {
    if (GetInt64Prop(AObj, prop) == 0) SetInt64Prop(AObj, prop, 1);
  } else if (IsStringKind(kind)) {
    // A text version has no order, it merely has to differ from the last one, so a new UUID serves
    // as the first value.
    if (GetStrProp(AObj, prop).empty()) SetStrProp(AObj, prop, NewUUIDText());
  }
}

TDvVersionValue TDvManager::ReadVersion(TObject* AObj, TDvFieldMap* AVersionField) {
  TDvVersionValue v;
  // The kind is filled in even when the property cannot be found; ExecuteVersionedUpdate uses it
  // to choose the parameter type.
  v.Kind = AVersionField->PropertyKind();
  PPropInfo prop = GetPropInfo(AObj, AVersionField->GetPropertyName());
  if (!prop) return v;
  if (v.Kind == tkInteger)
    v.IntValue = GetOrdProp(AObj, prop);
  else if (v.Kind == tkInt64)
    v.IntValue = GetInt64Prop(AObj, prop);
  else if (IsStringKind(v.Kind))
    v.StrValue = GetStrProp(AObj, prop);
  return v;
}

void TDvManager::IncrementVersion(TObject* AObj, TDvFieldMap* AVersionField) {
  PPropInfo prop = GetPropInfo(AObj, AVersionField->GetPropertyName());
  if (!prop) return;
  const TTypeKind kind = AVersionField->PropertyKind();
  if (kind == tkInteger || kind == tkInt64) {
    // A counter at the top of its type has no next value: refused before anything changes.
    const int64_t value = kind == tkInteger ? GetOrdProp(AObj, prop) : GetInt64Prop(AObj, prop);
    // The limit for tkInteger comes from the property's own type, because that kind covers several
    // widths. With a MaxValue of 255 the value 254 still becomes 255, and 255 is refused instead
    // of wrapping to 0.
    const int64_t top = kind == tkInteger && prop->PropType ? prop->PropType->MaxValue : INT64_MAX;
    if (value >= top)
      RaiseError("Save", SErrVersionAtMaximum, {AVersionField->GetPropertyName(), AObj->ClassName()});
    if (kind == tkInteger)
      SetOrdProp(AObj, prop, value + 1);
    else
      SetInt64Prop(AObj, prop, value + 1);
  } else if (IsStringKind(kind)) {
    // A fresh UUID takes the place of counting up, so there is no upper limit to check for text
    // versions.
    SetStrProp(AObj, prop, NewUUIDText());
  }
}

void TDvManager::ExecuteVersionedUpdate(TObject* AObj, TDvPersister* APers, TDvFieldMapList* AFieldMap,
                                        const std::string& ASQL, TSQLConnection* AConn,
                                        const TDvVersionValue& AOldVersion) {
  static const std::string kOp = "Save";
  // Runs the UPDATE with a query of its own instead of the executor, because it has to bind the
  // extra version parameter and look at the number of rows.
  TOwned<TSQLQuery> q = OwnQuery(AConn, ASQL);
  TParams* params = q->Params();
  for (TDvFieldMap* fm : *AFieldMap)
    if (TParam* p = params->FindParam(fm->GetFieldName())) APers->PersistProperty(AObj, fm, p);
  if (TParam* p = params->FindParam("_dorv_oldversion")) {
    // An unsigned 32-bit counter in its upper half does not fit a 32-bit integer parameter.
    if (AOldVersion.Kind == tkInteger && AOldVersion.IntValue >= INT32_MIN && AOldVersion.IntValue <= INT32_MAX)
      p->SetAsInteger(static_cast<int32_t>(AOldVersion.IntValue));
    else if (AOldVersion.Kind == tkInteger)
      p->SetAsLargeInt(AOldVersion.IntValue);
    else if (AOldVersion.Kind == tkInt64)
      p->SetAsLargeInt(AOldVersion.IntValue);
    else if (IsStringKind(AOldVersion.Kind))
      p->SetAsString(AOldVersion.StrValue);
  }
  try {
    q->ExecSQL();
  } catch (const EDorv&) {
    // Framework errors already have their final form; database errors are wrapped below under the
    // name of the operation.
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorExecFailed, {e.Message()});
  }
  // No row with this key still had the old version: another user changed or deleted it in the
  // meantime. The exception makes the surrounding level restore the object, so it shows its old
  // version again.
  if (q->RowsAffected() == 0) RaiseError(kOp, SErrConcurrencyConflict, {AObj->ClassName()});
}

// ---------------------------------------------------------------------------------------------
// Audit fields

void TDvManager::ApplyAuditFields(TObject* AObject, TObjectPersistenceState AState, TDvFieldMapList* AFieldMap) {
  // Errors are reported under this name rather than Save, also by the user-field helpers, so that
  // they point to the audit configuration.
  static const std::string kOp = "ApplyAuditFields";
  if (!AObject || !AFieldMap) return;
  const bool insert = AState == opsNew;
  bool haveStamp = false;
  TDateTime stamp;
  // The clock is read on first need and once per call, so that a creation time and a change time
  // set by the same insert are equal.
  auto timestamp = [&]() {
    if (!haveStamp) {
      stamp = GetTimestamp();
      haveStamp = true;
    }
    return stamp;
  };
  auto propOf = [&](TDvFieldMap* fm) {
    PPropInfo prop = GetPropInfo(AObject, fm->GetPropertyName());
    if (!prop) RaiseError(kOp, SErrUnknownProperty, {AObject->ClassName(), fm->GetPropertyName()});
    return prop;
  };
  for (TDvFieldMap* fm : *AFieldMap) {
    const bool required = fm->HasOption(foRequired);
    if (fm->HasOption(foCreatedAt) && insert) SetFloatProp(AObject, propOf(fm), timestamp());
    // An insert leaves the change fields alone unless they are required: a new row then has a
    // creation time but no change time. An update sets the change fields and does not touch the
    // creation fields.
    if (fm->HasOption(foUpdatedAt) && (!insert || required)) SetFloatProp(AObject, propOf(fm), timestamp());
    if (fm->HasOption(foCreatedBy) && insert) ApplyUserField(AObject, fm, "foCreatedBy");
    if (fm->HasOption(foUpdatedBy) && (!insert || required)) ApplyUserField(AObject, fm, "foUpdatedBy");
  }
}

void TDvManager::ApplyUserField(TObject* AObject, TDvFieldMap* AField, const std::string& AOptionName) {
  static const std::string kOp = "ApplyAuditFields";
  const std::string name = AField->GetPropertyName();
  // Raised when a user field is about to be written and no user is set, so a class without such
  // fields can be saved without one.
  if (FAuditInfo->UserIDKind() == ukNone) RaiseError(kOp, SErrAuditUserNotSet, {name, AOptionName});
  PPropInfo prop = GetPropInfo(AObject, name);
  if (!prop) RaiseError(kOp, SErrUnknownProperty, {AObject->ClassName(), name});
  const TTypeKind kind = AField->PropertyKind();
  // The property's type picks the conversion, independent of the kind of user ID. A numerical ID
  // of 7 goes into a text property as "7", and a text ID of "7" goes into an integer property as
  // 7.
  if (kind == tkInteger)
    SetOrdProp(AObject, prop, ResolveUserValueAsInt64(AField));
  else if (kind == tkInt64)
    SetInt64Prop(AObject, prop, ResolveUserValueAsInt64(AField));
  else if (IsStringKind(kind))
    SetStrProp(AObject, prop, ResolveUserValueAsString(AField));
  else
    RaiseError(kOp, SErrAuditUserConversion, {name, "unsupported property type"});
}

int64_t TDvManager::ResolveUserValueAsInt64(TDvFieldMap* AField) {
  static const std::string kOp = "ApplyAuditFields";
  switch (FAuditInfo->UserIDKind()) {
    case ukNumerical: return FAuditInfo->NumericalID();
    case ukString:
    case ukObject: {
      const bool fromText = FAuditInfo->UserIDKind() == ukString;
      try {
        // Text IDs, and keys of user objects taken as text, have to read as whole numbers here;
        // "anna" in an integer property raises the conversion error with the parser's message.
        return StrToInt64(fromText ? FAuditInfo->StringID() : ResolveUserValueAsString(AField));
      } catch (const std::exception& e) {
        RaiseError(kOp, SErrAuditUserConversion, {AField->GetPropertyName(), ExceptionText(e)});
      }
    }
    case ukNone: break;
  }
  return 0;
}

std::string TDvManager::ResolveUserValueAsString(TDvFieldMap* AField) {
  static const std::string kOp = "ApplyAuditFields";
  switch (FAuditInfo->UserIDKind()) {
    case ukNumerical: return IntToStr(FAuditInfo->NumericalID());
    case ukString: return FAuditInfo->StringID();
    case ukObject: {
      TObject* user = FAuditInfo->ObjectID();
      const std::string field = AField->GetPropertyName();
      if (!user) RaiseError(kOp, SErrAuditUserNoPrimaryKey, {"nil", field});
      // An object that reports its own key is asked first and needs no registration. From a
      // composite key the first value is used.
      if (auto* pk = dynamic_cast<IDvPrimaryKey*>(user)) {
        const TStringArray values = pk->GetPrimaryKeyValues(user);
        if (values.empty()) RaiseError(kOp, SErrAuditUserNoPrimaryKey, {user->ClassName(), field});
        return values.front();
      }
      TPersisterDef* def = GetRegistry()->FindPersister(user->ClassType());
      // Otherwise the key is found through the class definition. A missing definition, map, key
      // field or property leaves prop null and ends in the error below.
      TDvFieldMap* key = def && def->FieldMap() ? def->FieldMap()->FindPrimaryKeyField() : nullptr;
      PPropInfo prop = key ? GetPropInfo(user, key->GetPropertyName()) : nullptr;
      if (prop) {
        const TTypeKind kind = key->PropertyKind();
        if (kind == tkInteger) return IntToStr(GetOrdProp(user, prop));
        if (kind == tkInt64) return IntToStr(GetInt64Prop(user, prop));
        if (IsStringKind(kind)) return GetStrProp(user, prop);
      }
      RaiseError(kOp, SErrAuditUserNoPrimaryKey, {user->ClassName(), field});
    }
    case ukNone: break;
  }
  // Reached with ukNone, which ApplyUserField has already refused before it asks for a value.
  return std::string();
}

// ---------------------------------------------------------------------------------------------
// Loading

std::string TDvManager::GetSoftDeleteFilter(TDvFieldMapList* AFieldMap, const std::string& ATablePrefix) {
  static const std::string kOp = "GetSoftDeleteFilter";
  // Builds the condition that hides soft-deleted rows. An empty result means no condition, so
  // callers must test for it before adding " AND ".
  TDvFieldMap* sd = AFieldMap ? AFieldMap->FindSoftDeleteField() : nullptr;
  if (!sd) return std::string();
  std::string column = sd->GetFieldName();
  CheckIdentifier(kOp, column);
  if (!ATablePrefix.empty()) {
    CheckIdentifier(kOp, ATablePrefix);
    // Needed in joins, where the junction table could have a column of the same name; the prefix
    // "tag" turns the condition into "tag.deleted_at IS NULL".
    column = ATablePrefix + "." + column;
  }
  switch (sd->PropertyKind()) {
    case tkFloat: return column + " IS NULL";
    case tkBool: {
      // A driver with a real Boolean type compares with FALSE, the others with the number 0.
      const char* falseText = GetSQLBuilder()->GetDriver()->GetBooleanKeyword() == kwBoolean ? "FALSE" : "0";
      // A required column cannot be NULL, so one comparison is enough. Otherwise NULL counts as
      // not deleted, and the parentheses keep the OR together when the caller puts an AND next to
      // it.
      if (sd->HasOption(foRequired)) return column + " = " + falseText;
      return "(" + column + " IS NULL OR " + column + " = " + falseText + ")";
    }
    default: return std::string();
  }
}

// Gathers what the list loads need and fails early: the definition, the manipulator for this kind
// of list and the connection are settled before a level is opened.
TDvManager::TListLoad TDvManager::PrepareListLoad(const std::string& aOperation, TObject* aList, TClass aClass) {
  TListLoad load{};
  load.Def = RequireDef(aOperation, aClass);
  load.Manipulator = DvListRegistry()->FindManipulator(aList->ClassType());
  if (!load.Manipulator) RaiseError(aOperation, SErrLoadNoManipulator, {aList->ClassName()});
  load.Conn = GetDefaultConnection();
  return load;
}

template <class F>
void TDvManager::RunListLoad(const TListLoad& aLoad, TObject* aList, F&& aQuery) {
  TPersisterUse persister(this, aLoad.Def->PersisterClass());
  // Common frame of the list loads: the query runs in a level with the connection enlisted, and
  // the snapshots are taken inside it, so that a failing query or capture rolls the level back.
  RunInLevel([&] {
    RegisterConnectionForTransaction(aLoad.Conn);
    aQuery(persister.get());
    CaptureListSnapshots(this, aList, aLoad.Manipulator, aLoad.Def->FieldMap());
  });
}

std::string TDvManager::CriteriaCondition(TDvCriteria* ACriteria, TDvFieldMapList* AFieldMap) {
  std::string condition = ACriteria->HasWhereClause() ? ACriteria->ToWhereSQL(AFieldMap) : std::string();
  // Asking for deleted rows leaves the soft-delete filter out altogether.
  if (ACriteria->HasIncludeDeleted()) return condition;
  const std::string filter = GetSoftDeleteFilter(AFieldMap, std::string());
  if (filter.empty()) return condition;
  if (condition.empty()) return filter;
  // An OR at the top would otherwise take the filter into its last operand only.
  const int32_t root = ACriteria->RootNode();
  const TDvExprNodeArray& nodes = ACriteria->Nodes();
  // AND binds tighter than OR, so "a = 1 OR b = 2" has to become "(a = 1 OR b = 2) AND deleted_at
  // IS NULL". A root index outside the node array is ignored.
  if (root >= 0 && static_cast<size_t>(root) < nodes.size() && nodes[static_cast<size_t>(root)].Kind == nkLogical &&
      nodes[static_cast<size_t>(root)].LogicalOp() == loOr)
    condition = "(" + condition + ")";
  return condition + " AND " + filter;
}

void TDvManager::Load(TObject* AObject, bool KeyOnly, TDvPersister* APersister) {
  static const std::string kOp = "Load";
  (void)KeyOnly;
  if (!AObject) RaiseError(kOp, SErrExecutorNilObject);
  // The state is required before anything runs, because a loaded object must be marked clean.
  auto* ps = DvCastOf<IDvPersistenceState>(AObject);
  if (!ps) RaiseError(kOp, SErrNoStateSupport, {AObject->ClassName()});
  TPersisterDef* def = RequireDef(kOp, AObject->ClassType());
  TDvFieldMapList* map = def->FieldMap();
  TSQLConnection* conn = GetDefaultConnection();
  const std::string table = def->GetTableName();
  TDvSQLBuilder* builder = GetSQLBuilder();
  // The key condition contains parameters and not values, so one text serves each object of the
  // class.
  std::shared_ptr<const std::string> kept = KeptStatement(kkLoadByKey, builder, table, map);
  if (!kept) {
    std::string sql;
    const TDvFieldMapArray& fields = map->ItemsView();
    sql = builder->GetSelectSQL(table, fields);
    const std::string key = builder->GetWhereKey(table, fields);
    if (key.empty()) RaiseError(kOp, SErrLoadNoKeyFields, {AObject->ClassName()});
    const std::string filter = GetSoftDeleteFilter(map, std::string());
    // 7 is the length of " WHERE " and 5 that of " AND ", so the text is put together with a
    // single allocation.
    sql.reserve(sql.size() + 7 + key.size() + (filter.empty() ? 0 : 5 + filter.size()));
    sql.append(" WHERE ").append(key);
    // A soft-deleted row does not match and is reported as not found.
    if (!filter.empty()) sql.append(" AND ").append(filter);
    kept = KeepStatement(kkLoadByKey, builder, table, map, std::move(sql));
  }
  const std::string& sql = *kept;

  if (TraceActive()) GetLogger()->LogTrace(this, "Load: begin (%s)", {AObject->ClassName()});
  // Optional because TPersisterUse can be neither copied nor moved: it is constructed in place
  // when the caller brought no persister, and it lives until the method ends.
  std::optional<TPersisterUse> own;
  TDvPersister* persister = APersister;
  if (!persister) {
    own.emplace(this, def->PersisterClass());
    persister = own->get();
  }
  RunInLevel([&] {
    RegisterConnectionForTransaction(conn);
    if (!DvExecutor()->QuerySQL(AObject, persister, map, sql, conn))
      RaiseError(kOp, SErrLoadNotFound, {AObject->ClassName()});
    // State first, then the event, and the snapshot last: values that the event handler or the
    // lazy fields set are part of the basis and do not count as changes.
    ps->SetPersistenceState(opsClean);
    DoAfterLoad(AObject);
    InitLazyFields(AObject);
    CaptureObjectSnapshot(AObject, map);
  });
  Trace("Load: end", {});
}

void TDvManager::Load(TObject* AList, TClass AClass, const std::string& ACriteria) {
  static const std::string kOp = "Load";
  if (!AList) RaiseError(kOp, SErrLoadNilList);
  if (!AClass) RaiseError(kOp, SErrLoadNilClass);
  // The text goes into the statement as it is, so it is searched for the refused patterns before
  // anything else is done with it. An empty criterion loads the whole table.
  if (!ACriteria.empty())
    for (const std::string& pattern : GetUnsafeCriteriaPatterns())
      if (!pattern.empty() && ACriteria.find(pattern) != std::string::npos)
        RaiseError(kOp, SErrUnsafeCriteria, {pattern});
  const TListLoad load = PrepareListLoad(kOp, AList, AClass);
  TDvFieldMapList* map = load.Def->FieldMap();
  std::string sql = GetSQLBuilder()->GetSelectSQL(load.Def->GetTableName(), map->ItemsView());
  if (!ACriteria.empty()) {
    // A text criterion replaces the soft-delete filter. A caller who wants live rows has to say so
    // in the text, for example "city = 'Bonn' AND deleted_at IS NULL".
    sql += " WHERE " + ACriteria;
  } else {
    const std::string filter = GetSoftDeleteFilter(map, std::string());
    if (!filter.empty()) sql += " WHERE " + filter;
  }

  Trace("Load: begin (list %s)", {AClass->ClassName()});
  RunListLoad(load, AList, [&](TDvPersister* aPersister) {
    DvExecutor()->QuerySQLList(AList, load.Manipulator, AClass, aPersister, map, sql, load.Conn);
  });
  Trace("Load: end", {});
}

void TDvManager::Load(TObject* AList, TClass AClass, TDvCriteria* ACriteria) {
  static const std::string kOp = "Load";
  if (!AList) RaiseError(kOp, SErrLoadNilList);
  if (!AClass) RaiseError(kOp, SErrLoadNilClass);
  if (!ACriteria) RaiseError(kOp, SErrNilArgument, {"ACriteria"});
  const TListLoad load = PrepareListLoad(kOp, AList, AClass);
  TDvFieldMapList* map = load.Def->FieldMap();
  std::string sql = GetSQLBuilder()->GetSelectSQL(load.Def->GetTableName(), map->ItemsView());
  const std::string condition = CriteriaCondition(ACriteria, map);
  // The clauses are appended in the order SQL requires: WHERE, ORDER BY, then the driver's paging
  // text.
  if (!condition.empty()) sql += " WHERE " + condition;
  const std::string orderBy = ACriteria->ToOrderBySQL(map);
  if (!orderBy.empty()) sql += " " + orderBy;
  const int32_t limit = ACriteria->GetLimitValue();
  const int32_t offset = ACriteria->GetOffsetValue();
  // The driver is asked when at least one of the two is positive, so an offset without a limit
  // also reaches it and it has to cope with that.
  if (limit > 0 || offset > 0) {
    const std::string paging = GetSQLBuilder()->GetDriver()->GetLimitOffsetSQL(limit, offset);
    if (!paging.empty()) sql += " " + paging;
  }

  Trace("Load: begin (list criteria %s)", {AClass->ClassName()});
  RunListLoad(load, AList, [&](TDvPersister* aPersister) {
    DvExecutor()->QueryCustomSQLList(AList, load.Manipulator, AClass, aPersister, map, sql, load.Conn,
                                     ACriteria->Params());
  });
  Trace("Load: end", {});
}

void TDvManager::LoadSQL(TObject* AObject, const std::string& ASQL, TParams* AParams) {
  static const std::string kOp = "LoadSQL";
  if (!AObject) RaiseError(kOp, SErrExecutorNilObject);
  auto* ps = DvCastOf<IDvPersistenceState>(AObject);
  if (!ps) RaiseError(kOp, SErrNoStateSupport, {AObject->ClassName()});
  TPersisterDef* def = RequireDef(kOp, AObject->ClassType());
  TSQLConnection* conn = GetDefaultConnection();
  if (ASQL.empty()) RaiseError(kOp, SErrLoadSQLEmptySQL);

  Trace("LoadSQL: begin (%s)", {AObject->ClassName()});
  TDvFieldMapList* map = def->FieldMap();
  TPersisterUse persister(this, def->PersisterClass());
  RunInLevel([&] {
    RegisterConnectionForTransaction(conn);
    // The caller's SQL decides which row comes back, and the soft-delete filter is not added: this
    // is a way to read a deleted row.
    if (!DvExecutor()->QueryCustomSQL(AObject, persister.get(), map, ASQL, conn, AParams))
      RaiseError(kOp, SErrLoadNotFound, {AObject->ClassName()});
    ps->SetPersistenceState(opsClean);
    CaptureObjectSnapshot(AObject, map);
  });
  Trace("LoadSQL: end", {});
}

void TDvManager::LoadSQL(TObject* AObject, const std::string& ASQL, const TConstArgs& AArgs) {
  // The parameters exist for the length of this call and are freed afterwards, also when the load
  // raises.
  TOwned<TParams> params(ArgsToParams(AArgs));
  LoadSQL(AObject, ASQL, params.get());
}

void TDvManager::LoadSQL(TObject* AObject, const std::string& ASQL) {
  // The typed null selects the overload that takes TParams.
  LoadSQL(AObject, ASQL, static_cast<TParams*>(nullptr));
}

void TDvManager::LoadSQL(TObject* AList, TClass AClass, const std::string& ASQL, TParams* AParams) {
  static const std::string kOp = "LoadSQL";
  if (!AList) RaiseError(kOp, SErrLoadNilList);
  if (!AClass) RaiseError(kOp, SErrLoadNilClass);
  const TListLoad load = PrepareListLoad(kOp, AList, AClass);
  if (ASQL.empty()) RaiseError(kOp, SErrLoadSQLEmptySQL);

  Trace("LoadSQL: begin (list %s)", {AClass->ClassName()});
  // As with a single object, the SQL is run as given, without the soft-delete filter.
  RunListLoad(load, AList, [&](TDvPersister* aPersister) {
    DvExecutor()->QueryCustomSQLList(AList, load.Manipulator, AClass, aPersister, load.Def->FieldMap(), ASQL,
                                     load.Conn, AParams);
  });
  Trace("LoadSQL: end", {});
}

void TDvManager::LoadSQL(TObject* AList, TClass AClass, const std::string& ASQL, const TConstArgs& AArgs) {
  TOwned<TParams> params(ArgsToParams(AArgs));
  LoadSQL(AList, AClass, ASQL, params.get());
}

void TDvManager::LoadSQL(TObject* AList, TClass AClass, const std::string& ASQL) {
  LoadSQL(AList, AClass, ASQL, static_cast<TParams*>(nullptr));
}

// Turns alternating names and values into query parameters: {"id", 5, "name", "Ann"} gives an
// integer parameter id with 5 and a text parameter name with "Ann". The caller owns the result,
// which is null for an empty list.
TParams* TDvManager::ArgsToParams(const TConstArgs& AArgs) {
  static const std::string kPrefix = "TDvManager.ArgsToParams: ";
  if (AArgs.empty()) return nullptr;
  // An odd count means that the last name has no value. With it refused here, i + 1 is a valid
  // index in the loop below.
  if (AArgs.size() % 2 != 0) throw EDorv(kPrefix + SErrLoadSQLOddParamCount);
  // Held in TOwned until the end, so that the exceptions in the loop do not leak the parameters
  // made so far.
  TOwned<TParams> params(new TParams());
  for (size_t i = 0; i + 1 < AArgs.size(); i += 2) {
    const TConstArg& n = AArgs[i];
    std::string name;
    switch (n.VType()) {
      case TConstArg::vtChar:
      case TConstArg::vtString:
      case TConstArg::vtAnsiString:
      case TConstArg::vtWideString:
      case TConstArg::vtUnicodeString:
      case TConstArg::vtPChar:  // a C++ text literal
      case TConstArg::vtPWideChar: name = n.AsText(); break;
      // A single wide character arrives as a number and is encoded as UTF-8 to match the other
      // texts.
      case TConstArg::vtWideChar: name = CodePointToUtf8(n.AsInt64()); break;
      default: throw EDorv(kPrefix + SErrLoadSQLParamNameNotString);
    }
    const TConstArg& v = AArgs[i + 1];
    switch (v.VType()) {
      case TConstArg::vtInteger:
        params->CreateParam(ftInteger, name, ptInput)->SetAsInteger(static_cast<int32_t>(v.AsInt64()));
        break;
      case TConstArg::vtBoolean: params->CreateParam(ftBoolean, name, ptInput)->SetAsBoolean(v.AsBoolean()); break;
      case TConstArg::vtExtended: params->CreateParam(ftFloat, name, ptInput)->SetAsFloat(v.AsExtended()); break;
      case TConstArg::vtChar:
      case TConstArg::vtString:
      case TConstArg::vtAnsiString:
      case TConstArg::vtWideString:
      case TConstArg::vtUnicodeString:
      case TConstArg::vtPChar:
      case TConstArg::vtPWideChar: params->CreateParam(ftString, name, ptInput)->SetAsString(v.AsText()); break;
      case TConstArg::vtWideChar:
        params->CreateParam(ftString, name, ptInput)->SetAsString(CodePointToUtf8(v.AsInt64()));
        break;
      case TConstArg::vtInt64: params->CreateParam(ftLargeint, name, ptInput)->SetAsLargeInt(v.AsInt64()); break;
      default:
        // The message names the parameter, which tells the caller which pair of a long argument
        // list to look at.
        throw EDorv(kPrefix + Format("Unsupported value type %d for parameter \"%s\"",
                                     {static_cast<int>(v.VType()), name}));
    }
  }
  return params.release();
}

// ---------------------------------------------------------------------------------------------
// Deleting

void TDvManager::Delete(TObject* AObject) {
  static const std::string kOp = "Delete";
  if (!AObject) RaiseError(kOp, SErrExecutorNilObject);
  auto* ps = dynamic_cast<IDvPersistenceState*>(AObject);
  if (!ps) RaiseError(kOp, SErrNoStateSupport, {AObject->ClassName()});
  const TClass cls = AObject->ClassType();
  TPersisterDef* def = RequireDef(kOp, cls);
  if (TraceActive()) GetLogger()->LogTrace(this, "Delete: begin (%s)", {AObject->ClassName()});

  TSQLConnection* conn = GetDefaultConnection();
  TDvFieldMapList* map = def->FieldMap();
  const std::string table = def->GetTableName();
  // This field decides the whole path: with it the row stays and is marked, without it the row is
  // removed.
  TDvFieldMap* sd = map->FindSoftDeleteField();
  const std::string sql = sd ? GetSQLBuilder()->GetSoftDeleteSQL(table, map->ItemsView(), sd)
                             : GetSQLBuilder()->GetDeleteSQL(table, map->ItemsView());
  // Read through the map, since the cascades need the key's value, not its name.
  TDvFieldMap* keyField = map->FindPrimaryKeyField();
  TOwned<TDvPersister> persister(TDvPersister::CreatePersister(def->PersisterClass()));
  if (!persister) RaiseError(kOp, SErrExecutorNilPersister);

  RunInLevel([&] {
    RegisterConnectionForTransaction(conn);
    if (FTransactionHandler) {
      std::vector<TDvFieldMap*> written;
      // A soft delete writes one property of the object, so this is what has to be undone. A hard
      // delete changes no mapped property here and is recorded with an empty list.
      if (sd) written.push_back(sd);
      FJournal->Record(AObject, written);
    }
    DoBeforeDelete(AObject);

    Variant key;
    if (keyField) {
      TOwned<TParam> param(new TParam(nullptr));
      // Read after the before-event, so a key that its handler sets is the one the cascades use.
      persister->PersistProperty(AObject, keyField, param.get());
      key = param->Value();
    }
    // An auto-increment key of 0 was never handed out by the database: the object was never
    // saved, and rows holding 0 as their parent key mean "no parent". Nothing but the object's
    // own statement runs then.
    const bool neverSaved = keyField && keyField->HasOption(foAutoInc) && key.IsOrdinal() && key.AsInt64() == 0;
    if (!neverSaved) {
      std::vector<TClass> visited;
      // Children go before the parent row, so that foreign keys in the database are not violated.
      // The condition starts as the bare parameter name and grows into a nested query at deeper
      // levels.
      DeleteCascadeChildren(cls, ":pkvalue", key, false, conn, visited);
      // A soft-deleted object keeps its associations, because its row still exists.
      if (!sd) DeleteM2MJunctionRows(cls, key, conn);
    }

    if (sd) {
      const bool stamped = sd->PropertyKind() == tkFloat;
      // One reading of the clock serves both the row and the object, so that the two agree.
      const TDateTime stamp = stamped ? GetTimestamp() : TDateTime();
      TOwned<TSQLQuery> q = OwnQuery(conn, sql);
      // Every key column of the condition, also of a composite key.
      for (TDvFieldMap* fm : *map)
        if (fm->HasOption(foInKey))
          if (TParam* p = q->Params()->FindParam(fm->GetFieldName())) persister->PersistProperty(AObject, fm, p);
      if (TParam* p = q->Params()->FindParam("sdparam")) {
        if (stamped)
          p->SetAsDateTime(stamp);
        else
          p->SetAsBoolean(true);
      }
      q->ExecSQL();
      // Brings the object in line with its row after the statement has succeeded. If a later step
      // fails, the journal entry made above puts the old value back.
      if (PPropInfo prop = GetPropInfo(AObject, sd->GetPropertyName())) {
        if (stamped)
          SetFloatProp(AObject, prop, stamp);
        else
          SetOrdProp(AObject, prop, 1);
      }
    } else {
      DvExecutor()->ExecuteSQL(AObject, persister.get(), map, sql, conn);
    }

    DoAfterDelete(AObject);
    // A deleted object has no further comparison to make, so its snapshot can go.
    DiscardObjectSnapshot(AObject);
  });
  // Only after the level was committed.
  ps->SetPersistenceState(opsDeleted);
  Trace("Delete: end", {});
}

// Walks the child relations depth first and removes the rows that hang on the deleted key. The
// rows are not loaded, so no events run for them. AFKWhereExpr is what the foreign key is compared
// with: the parameter itself at the first level, a SELECT of parent keys below it.
void TDvManager::DeleteCascadeChildren(TClass AParentClass, const std::string& AFKWhereExpr,
                                       const Variant& AParamValue, bool IsSubquery, TSQLConnection* AConn,
                                       std::vector<TClass>& AVisited) {
  static const std::string kOp = "Delete";
  // AVisited holds the path from the root to the current class, not all classes seen. Two branches
  // may therefore reach the same class, while a class that reaches itself again would recurse
  // without end and is refused.
  if (std::find(AVisited.begin(), AVisited.end(), AParentClass) != AVisited.end())
    RaiseError(kOp, SErrCascadeCycleDetected, {ClassNameOf(AParentClass)});
  AVisited.push_back(AParentClass);
  struct TPop {
    std::vector<TClass>& List;
    // Removes the class from the path on each way out, the exceptions included.
    ~TPop() { List.pop_back(); }
  } pop{AVisited};

  TDvRelationRegistry* relations = GetRelationRegistry();
  for (TDvRelationDef* rel : relations->FindChildRelations(AParentClass)) {
    // The database removes these rows itself, so the relation and what lies below it are left to
    // it.
    if (rel->DBCascade()) continue;
    const TClass child = rel->ChildClass();
    TPersisterDef* def = RequireDef(kOp, child);
    TDvFieldMapList* map = def->FieldMap();
    const std::string table = def->GetTableName();
    const std::string fk = rel->ForeignKeyFieldName();
    CheckIdentifier(kOp, table);
    CheckIdentifier(kOp, fk);

    if (TDvFieldMap* key = map->FindPrimaryKeyField()) {
      const std::string keyColumn = key->GetFieldName();
      CheckIdentifier(kOp, keyColumn);
      // For an order with lines and parts, the first level gives "SELECT id FROM line WHERE
      // order_id = :pkvalue", and the parts are then matched by "line_id IN (...)" around it.
      // However deep the nesting, there is one parameter, the key of the deleted object.
      const std::string keyQuery =
          Format(IsSubquery ? "SELECT %s FROM %s WHERE %s IN (%s)" : "SELECT %s FROM %s WHERE %s = %s",
                 {keyColumn, table, fk, AFKWhereExpr});
      // Grandchildren first: their condition selects from this child table, and once its rows were
      // gone the query would find nothing.
      DeleteCascadeChildren(child, keyQuery, AParamValue, true, AConn, AVisited);
    } else if (!relations->FindChildRelations(child).empty()) {
      // Without a key column the grandchildren cannot be addressed. The error is raised rather
      // than leaving their rows behind; a child without children of its own needs no key.
      RaiseError(kOp, SErrCascadeChildNoPK, {ClassNameOf(child)});
    }

    TDvFieldMap* sd = map->FindSoftDeleteField();
    std::string sql;
    if (sd) {
      const std::string column = sd->GetFieldName();
      CheckIdentifier(kOp, column);
      sql = Format(IsSubquery ? "UPDATE %s SET %s = :sdparam WHERE %s IN (%s)"
                              : "UPDATE %s SET %s = :sdparam WHERE %s = %s",
                   {table, column, fk, AFKWhereExpr});
      // Rows deleted earlier keep the time of their first deletion.
      if (sd->PropertyKind() == tkFloat) sql += " AND " + column + " IS NULL";
    } else {
      sql = Format(IsSubquery ? "DELETE FROM %s WHERE %s IN (%s)" : "DELETE FROM %s WHERE %s = %s",
                   {table, fk, AFKWhereExpr});
    }

    // Runs one statement of this level with the parameters it contains. The error names both
    // classes, because the caller asked to delete an object of the root class and may not know the
    // relation.
    auto run = [&](const std::string& aSQL, bool aSoftDelete) {
      TOwned<TSQLQuery> q = OwnQuery(AConn, aSQL);
      // Looked up rather than required; the same value is bound at each depth.
      if (TParam* p = q->Params()->FindParam("pkvalue")) p->SetValue(AParamValue);
      if (aSoftDelete) {
        if (TParam* p = q->Params()->FindParam("sdparam")) {
          if (sd->PropertyKind() == tkFloat)
            p->SetAsDateTime(GetTimestamp());
          else
            p->SetAsBoolean(true);
        }
      }
      try {
        q->ExecSQL();
      } catch (const EDorv&) {
        throw;
      } catch (const EDatabaseError& e) {
        RaiseError(kOp, SErrCascadeDeleteFailed, {ClassNameOf(child), ClassNameOf(AParentClass), e.Message()});
      }
    };
    // Rows removed by the cascade lose their junction rows as well, or a later row that gets
    // the same key would inherit their associations.
    if (!sd)
      if (TDvFieldMap* key = map->FindPrimaryKeyField()) {
        const std::string keyQuery =
            Format(IsSubquery ? "SELECT %s FROM %s WHERE %s IN (%s)" : "SELECT %s FROM %s WHERE %s = %s",
                   {key->GetFieldName(), table, fk, AFKWhereExpr});
        // The key query is built again for the rows of this child, and the junction rows are
        // removed while those rows can still be selected.
        for (TDvManyToManyDef* def : GetM2MRegistry()->FindDefsForClass(child)) {
          if (def->DBCascade()) continue;
          // The child may be on either side of the association; its own column is the one that
          // holds its key.
          const std::string& column = def->ClassA() == child ? def->ForeignKeyA() : def->ForeignKeyB();
          CheckIdentifier(kOp, def->JunctionTable());
          CheckIdentifier(kOp, column);
          run(Format("DELETE FROM %s WHERE %s IN (%s)", {def->JunctionTable(), column, keyQuery}), false);
        }
      }
    // Last of this level: the statements above select from these rows and need them to be present.
    run(sql, sd != nullptr);
  }
}

void TDvManager::DeleteM2MJunctionRows(TClass aParentClass, const Variant& aPKValue, TSQLConnection* aConn) {
  static const std::string kOp = "Delete";
  for (TDvManyToManyDef* def : GetM2MRegistry()->FindDefsForClass(aParentClass)) {
    // Left to the database when it cascades by itself.
    if (def->DBCascade()) continue;
    // The deleted class can be either side of the definition, so the column is chosen by comparing
    // classes.
    const std::string& column = def->ClassA() == aParentClass ? def->ForeignKeyA() : def->ForeignKeyB();
    CheckIdentifier(kOp, def->JunctionTable());
    CheckIdentifier(kOp, column);
    TOwned<TSQLQuery> q = OwnQuery(aConn, Format("DELETE FROM %s WHERE %s = :pkvalue", {def->JunctionTable(), column}));
    q->ParamByName("pkvalue")->SetValue(aPKValue);
    q->ExecSQL();
  }
}

// ---------------------------------------------------------------------------------------------
// Child relations

namespace {

void MarkItemsClean(TObject* aList, TDvListManipulator* aManipulator) {
  // Rows that have just been read match the database. Items without a persistence state are passed
  // over.
  const int32_t count = aManipulator->ItemCount(aList);
  for (int32_t i = 0; i < count; ++i)
    if (auto* ps = dynamic_cast<IDvPersistenceState*>(aManipulator->GetItem(aList, i)))
      ps->SetPersistenceState(opsClean);
}

// The list property name that a class gets when none is registered: "TTag" gives "TagList".
std::string DefaultListPropertyName(TClass aItemClass) {
  std::string name = ClassNameOf(aItemClass);
  // The length test keeps a class called just "T" from ending up with an empty name.
  if (name.size() > 1 && name[0] == 'T') name.erase(0, 1);
  return name + "List";
}

// The other class of an association, seen from aClass.
TClass PartnerOf(TDvManyToManyDef* aDef, TClass aClass) {
  // A class that is not ClassA is taken to be ClassB, which holds for definitions found by a
  // lookup with aClass.
  return aDef->ClassA() == aClass ? aDef->ClassB() : aDef->ClassA();
}

}  // namespace

std::string TDvManager::ResolveChildListPropertyName(TDvRelationDef* aRelation) {
  // A registered name wins over the default derived from the child class.
  if (!aRelation->ListPropertyName().empty()) return aRelation->ListPropertyName();
  return DefaultListPropertyName(aRelation->ChildClass());
}

std::string TDvManager::ResolveM2MListPropertyName(TDvManyToManyDef* aDef, TClass aPartnerClass) {
  // ListPropertyNameA belongs to an object of class A and lists its B partners, so it is the
  // partner being class B that selects it. The line below is the mirror image.
  if (aPartnerClass == aDef->ClassB() && !aDef->ListPropertyNameA().empty()) return aDef->ListPropertyNameA();
  if (aPartnerClass == aDef->ClassA() && !aDef->ListPropertyNameB().empty()) return aDef->ListPropertyNameB();
  return DefaultListPropertyName(aPartnerClass);
}

void TDvManager::LoadListByParentKey(const std::string& aOperation, TObject* aList, TClass aItemClass,
                                     TPersisterDef* aItemDef, const std::string& aSQL, const Variant& aKey) {
  // Fills a list with the rows that aSQL selects for one parent key, replacing its contents. Child
  // and association loads both end here; they differ in their SQL, which must contain the
  // parameter pkvalue.
  TDvListManipulator* manipulator = DvListRegistry()->FindManipulator(aList->ClassType());
  if (!manipulator) RaiseError(aOperation, SErrLoadNoManipulator, {aList->ClassName()});
  // A list that owns its items frees them now: those that cannot report their destruction leave
  // every tracker first, which would otherwise keep a pointer to a freed object.
  auto* objectList = dynamic_cast<TObjectList*>(aList);
  auto* fpObjectList = dynamic_cast<TFPObjectList*>(aList);
  if ((objectList && objectList->OwnsObjects()) || (fpObjectList && fpObjectList->OwnsObjects())) {
    const int32_t count = manipulator->ItemCount(aList);
    for (int32_t i = 0; i < count; ++i) {
      TObject* item = manipulator->GetItem(aList, i);
      // Items that can be observed announce their destruction themselves, so a tracker learns of
      // it without this step.
      if (!item || dynamic_cast<IFPObserved*>(item)) continue;
      DiscardObjectSnapshot(item);
      DvForgetInEveryTracker(item);
    }
  }
  // Cleared before the query, so that loading twice does not double the items.
  manipulator->ClearList(aList);

  TOwned<TDvPersister> persister(TDvPersister::CreatePersister(aItemDef->PersisterClass()));
  TSQLConnection* conn = GetDefaultConnection();
  RegisterConnectionForTransaction(conn);
  TOwned<TParams> params(new TParams());
  // The key keeps its own variant type, whatever kind of key the parent has.
  params->CreateParam(ftUnknown, "pkvalue", ptInput)->SetValue(aKey);
  DvExecutor()->QueryCustomSQLList(aList, manipulator, aItemClass, persister.get(), aItemDef->FieldMap(), aSQL, conn,
                                   params.get());
  MarkItemsClean(aList, manipulator);
}

void TDvManager::DoLoadChildren(TObject* aParent, TDvRelationDef* aRelation, TObject* aList) {
  static const std::string kOp = "LoadChildren";
  const TClass childClass = aRelation->ChildClass();
  TPersisterDef* childDef = RequireDef(kOp, childClass);
  // The key is read and the SQL is built before the list is cleared, so an unregistered class or a
  // refused name leaves the old contents in place.
  const Variant key = ReadKeyValue(kOp, aParent, RequireDef(kOp, aParent->ClassType()));

  TDvFieldMapList* childMap = childDef->FieldMap();
  const std::string fk = aRelation->ForeignKeyFieldName();
  CheckIdentifier(kOp, fk);
  std::string sql = GetSQLBuilder()->GetSelectSQL(childDef->GetTableName(), childMap->ItemsView());
  // For a parent with key 5 and the column order_id this reads "WHERE order_id = :pkvalue", with 5
  // bound in LoadListByParentKey.
  sql += " WHERE " + fk + " = :pkvalue";
  const std::string filter = GetSoftDeleteFilter(childMap, std::string());
  if (!filter.empty()) sql += " AND " + filter;

  LoadListByParentKey(kOp, aList, childClass, childDef, sql, key);
}

TDvRelationDef* TDvManager::RequireChildRelation(const std::string& aOperation, TObject* aParent,
                                                 TClass aChildClass) {
  TDvRelationDef* relation = nullptr;
  for (TDvRelationDef* r : GetRelationRegistry()->FindChildRelations(aParent->ClassType()))
    if (r->ChildClass() == aChildClass) {
      // The first relation to the class is taken. If a child refers to the parent through two
      // foreign keys, the overload with a property name can tell them apart by their list names.
      relation = r;
      break;
    }
  // A null child class is refused here as well, so the callers can ask for its name in their trace
  // lines.
  if (!relation || !aChildClass)
    RaiseError(aOperation, SErrLoadChildrenRelationNotFound, {aParent->ClassName(), ClassNameOf(aChildClass)});
  return relation;
}

void TDvManager::LoadChildren(TObject* aParent, const std::string& aPropertyName) {
  static const std::string kOp = "LoadChildren";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  const TClass cls = aParent->ClassType();
  const TDvRelationDefArray relations = GetRelationRegistry()->FindChildRelations(cls);
  if (relations.empty()) RaiseError(kOp, SErrLoadChildrenNoRelations, {aParent->ClassName()});
  TDvRelationDef* relation = nullptr;
  if (relations.size() == 1) {
    // With one relation there is nothing to choose, so the property name is not compared with the
    // registered one; it still has to name a readable list below.
    relation = relations.front();
  } else {
    for (TDvRelationDef* r : relations)
      if (SameText(ResolveChildListPropertyName(r), aPropertyName)) {
        relation = r;
        break;
      }
    if (!relation) RaiseError(kOp, SErrLoadChildrenNoMatchingProperty, {aParent->ClassName(), aPropertyName});
  }
  // The parent must have created its list already, because it is filled and not created here.
  TObject* list = ListOfProperty(aParent, aPropertyName);
  if (!list) RaiseError(kOp, SErrLoadChildrenPropertyNotFound, {aPropertyName, aParent->ClassName()});
  Trace("LoadChildren: begin (%s, %s)", {aParent->ClassName(), aPropertyName});
  RunInLevel([&] { DoLoadChildren(aParent, relation, list); });
  Trace("LoadChildren: end", {});
}

void TDvManager::LoadChildren(TObject* aParent, TClass aChildClass, const std::string& aPropertyName) {
  static const std::string kOp = "LoadChildren";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  TDvRelationDef* relation = RequireChildRelation(kOp, aParent, aChildClass);
  // The relation comes from the class, so the property may have a name other than the registered
  // or default one.
  TObject* list = ListOfProperty(aParent, aPropertyName);
  if (!list) RaiseError(kOp, SErrLoadChildrenPropertyNotFound, {aPropertyName, aParent->ClassName()});
  Trace("LoadChildren: begin (%s, %s)", {aParent->ClassName(), aChildClass->ClassName()});
  RunInLevel([&] { DoLoadChildren(aParent, relation, list); });
  Trace("LoadChildren: end", {});
}

void TDvManager::LoadChildren(TObject* aParent, TClass aChildClass, TObject* aList) {
  static const std::string kOp = "LoadChildren";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  TDvRelationDef* relation = RequireChildRelation(kOp, aParent, aChildClass);
  // The list need not belong to the parent: it can be one that the caller keeps separately.
  if (!aList) RaiseError(kOp, SErrLoadNilList);
  Trace("LoadChildren: begin (%s, %s)", {aParent->ClassName(), aChildClass->ClassName()});
  RunInLevel([&] { DoLoadChildren(aParent, relation, aList); });
  Trace("LoadChildren: end", {});
}

void TDvManager::LoadChildren(TObject* aParent, TObject* aList) {
  static const std::string kOp = "LoadChildren";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  const TDvRelationDefArray relations = GetRelationRegistry()->FindChildRelations(aParent->ClassType());
  if (relations.empty()) RaiseError(kOp, SErrLoadChildrenNoRelations, {aParent->ClassName()});
  // Neither a class nor a property name is given, so the relation has to be the only one of the
  // parent's class.
  if (relations.size() > 1) RaiseError(kOp, SErrLoadChildrenAmbiguous, {aParent->ClassName()});
  if (!aList) RaiseError(kOp, SErrLoadNilList);
  Trace("LoadChildren: begin (%s)", {aParent->ClassName()});
  RunInLevel([&] { DoLoadChildren(aParent, relations.front(), aList); });
  Trace("LoadChildren: end", {});
}

void TDvManager::LoadAllChildren(TObject* aParent) {
  static const std::string kOp = "LoadAllChildren";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  const TDvRelationDefArray relations = GetRelationRegistry()->FindChildRelations(aParent->ClassType());
  // Having no relations is no error here, unlike in LoadChildren, which was asked for something
  // specific.
  if (relations.empty()) return;
  Trace("LoadAllChildren: begin (%s)", {aParent->ClassName()});
  RunInLevel([&] {
    // Relations without a readable list on the parent are skipped quietly. One level covers the
    // loop, so the loads commit or fail together.
    for (TDvRelationDef* r : relations)
      if (TObject* list = ListOfProperty(aParent, ResolveChildListPropertyName(r))) DoLoadChildren(aParent, r, list);
  });
  Trace("LoadAllChildren: end", {});
}

// ---------------------------------------------------------------------------------------------
// Many-to-many associations

void TDvManager::DoLoadAssociations(TObject* aParent, TDvManyToManyDef* aDef, TClass aPartnerClass, TObject* aList) {
  static const std::string kOp = "LoadAssociations";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  // Decides which junction column holds the parent's key and which the partner's. With post as
  // class A and tag as class B, loading the tags of a post compares post_id with the key and joins
  // on tag_id.
  const bool parentIsA = aParent->ClassType() == aDef->ClassA();
  const std::string parentColumn = parentIsA ? aDef->ForeignKeyA() : aDef->ForeignKeyB();
  const std::string partnerColumn = parentIsA ? aDef->ForeignKeyB() : aDef->ForeignKeyA();
  TPersisterDef* partnerDef = RequireDef(kOp, aPartnerClass);
  const Variant key = ReadKeyValue(kOp, aParent, RequireDef(kOp, aParent->ClassType()));

  TDvFieldMapList* partnerMap = partnerDef->FieldMap();
  const std::string partnerTable = partnerDef->GetTableName();
  const std::string columns =
      GetSQLBuilder()->GetSelectSQL(partnerTable, partnerMap->ItemsView(), {soFieldListOnly, soPrependTable});
  TDvFieldMap* partnerKey = partnerMap->FindPrimaryKeyField();
  if (!partnerKey) RaiseError(kOp, SErrLoadNoKeyFields, {ClassNameOf(aPartnerClass)});
  const std::string& junction = aDef->JunctionTable();
  const std::string partnerKeyColumn = partnerKey->GetFieldName();
  // Five names are pasted into the SQL by hand below, so each is checked here, before the text is
  // put together.
  for (const std::string* name : {&junction, &partnerTable, &parentColumn, &partnerColumn, &partnerKeyColumn})
    CheckIdentifier(kOp, *name);
  // For posts and tags this gives "... FROM tag INNER JOIN post_tag ON post_tag.tag_id = tag.id
  // WHERE post_tag.post_id = :pkvalue".
  std::string sql = "SELECT " + columns + " FROM " + partnerTable + " INNER JOIN " + junction + " ON " + junction +
                    "." + partnerColumn + " = " + partnerTable + "." + partnerKeyColumn + " WHERE " + junction + "." +
                    parentColumn + " = :pkvalue";
  // The filter applies to the partner table: a soft-deleted partner keeps its junction row but
  // does not appear in the list.
  const std::string filter = GetSoftDeleteFilter(partnerMap, partnerTable);
  if (!filter.empty()) sql += " AND " + filter;

  LoadListByParentKey(kOp, aList, aPartnerClass, partnerDef, sql, key);
}

TDvManyToManyDef* TDvManager::RequireM2MDef(const std::string& aOperation, TObject* aParent,
                                            TClass aAssociatedClass) {
  // The lookup ignores order, so the parent may be registered as either class of the pair.
  TDvManyToManyDef* def =
      aAssociatedClass ? GetM2MRegistry()->FindDef(aParent->ClassType(), aAssociatedClass) : nullptr;
  if (!def) RaiseError(aOperation, SErrM2MRelationNotFound, {aParent->ClassName(), ClassNameOf(aAssociatedClass)});
  return def;
}

void TDvManager::LoadAssociations(TObject* aParent, const std::string& aPropertyName) {
  static const std::string kOp = "LoadAssociations";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  const TClass cls = aParent->ClassType();
  TDvManyToManyDef* found = nullptr;
  TClass partner = nullptr;
  int matches = 0;
  for (TDvManyToManyDef* def : GetM2MRegistry()->FindDefsForClass(cls)) {
    const TClass other = PartnerOf(def, cls);
    if (SameText(ResolveM2MListPropertyName(def, other), aPropertyName)) {
      // Counting goes on after the first match, because two associations can resolve to the same
      // property name; that is reported as ambiguous instead of silently taking one.
      if (++matches == 1) {
        found = def;
        partner = other;
      }
    }
  }
  if (matches == 0) RaiseError(kOp, SErrM2MPropertyNotFound, {aPropertyName, aParent->ClassName()});
  if (matches > 1) RaiseError(kOp, SErrM2MAmbiguousProperty, {aPropertyName, aParent->ClassName()});
  TObject* list = ListOfProperty(aParent, aPropertyName);
  if (!list) RaiseError(kOp, SErrM2MPropertyNotFound, {aPropertyName, aParent->ClassName()});
  Trace("LoadAssociations: begin (%s, %s)", {aParent->ClassName(), aPropertyName});
  RunInLevel([&] { DoLoadAssociations(aParent, found, partner, list); });
  Trace("LoadAssociations: end", {});
}

void TDvManager::LoadAssociations(TObject* aParent, TClass aAssociatedClass, const std::string& aPropertyName) {
  static const std::string kOp = "LoadAssociations";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  TDvManyToManyDef* def = RequireM2MDef(kOp, aParent, aAssociatedClass);
  TObject* list = ListOfProperty(aParent, aPropertyName);
  if (!list) RaiseError(kOp, SErrM2MPropertyNotFound, {aPropertyName, aParent->ClassName()});
  // Derived from the definition and not from the argument; the two agree because the definition
  // was found by that very pair.
  const TClass partner = PartnerOf(def, aParent->ClassType());
  Trace("LoadAssociations: begin (%s, %s)", {aParent->ClassName(), aAssociatedClass->ClassName()});
  RunInLevel([&] { DoLoadAssociations(aParent, def, partner, list); });
  Trace("LoadAssociations: end", {});
}

void TDvManager::LoadAssociations(TObject* aParent, TClass aAssociatedClass, TObject* aList) {
  static const std::string kOp = "LoadAssociations";
  if (!aParent) RaiseError(kOp, SErrSerializeNilObject);
  TDvManyToManyDef* def = RequireM2MDef(kOp, aParent, aAssociatedClass);
  // Checked after the association, so a missing relation is reported first when both are wrong.
  if (!aList) RaiseError(kOp, SErrLoadNilList);
  const TClass partner = PartnerOf(def, aParent->ClassType());
  Trace("LoadAssociations: begin (%s, %s)", {aParent->ClassName(), aAssociatedClass->ClassName()});
  RunInLevel([&] { DoLoadAssociations(aParent, def, partner, aList); });
  Trace("LoadAssociations: end", {});
}

TDvManager::TAssociationKeys TDvManager::ResolveAssociationKeys(const std::string& aOperation, TObject* aObjectA,
                                                               TObject* aObjectB, TDvManyToManyDef* aDef) {
  if (!aObjectA || !aObjectB) RaiseError(aOperation, SErrSerializeNilObject);
  TAssociationKeys keys;
  // Roles by class identity: object A may be of the definition's class B.
  const bool aIsClassA = aObjectA->ClassType() == aDef->ClassA();
  // ColumnA and ValueA follow the first argument, not the definition's class A. Called with a tag
  // and a post on a post-tag definition, ColumnA is tag_id and ValueA the key of the tag.
  keys.ColumnA = aIsClassA ? aDef->ForeignKeyA() : aDef->ForeignKeyB();
  keys.ColumnB = aIsClassA ? aDef->ForeignKeyB() : aDef->ForeignKeyA();
  TPersisterDef* defA = RequireDef(aOperation, aObjectA->ClassType());
  TPersisterDef* defB = RequireDef(aOperation, aObjectB->ClassType());
  keys.ValueA = ReadKeyValue(aOperation, aObjectA, defA);
  keys.ValueB = ReadKeyValue(aOperation, aObjectB, defB);
  // Checked once here for both the insert and the delete built from these names.
  for (const std::string& name : {aDef->JunctionTable(), keys.ColumnA, keys.ColumnB}) CheckIdentifier(aOperation, name);
  return keys;
}

TSQLQuery* TDvManager::NewJunctionQuery(const std::string& aSQL, const TAssociationKeys& aKeys) {
  TSQLConnection* conn = GetDefaultConnection();
  RegisterConnectionForTransaction(conn);
  TOwned<TSQLQuery> q = OwnQuery(conn, aSQL);
  // The callers name each parameter after its column, which is what these two lookups rely on.
  q->ParamByName(aKeys.ColumnA)->SetValue(aKeys.ValueA);
  q->ParamByName(aKeys.ColumnB)->SetValue(aKeys.ValueB);
  // Ownership passes to the caller, who wraps the query in TOwned again.
  return q.release();
}

void TDvManager::DoAddAssociation(TObject* aObjectA, TObject* aObjectB, TDvManyToManyDef* aDef) {
  static const std::string kOp = "AddAssociation";
  const TAssociationKeys keys = ResolveAssociationKeys(kOp, aObjectA, aObjectB, aDef);
  const std::string& table = aDef->JunctionTable();
  // With tag_id and post_id the text reads "INSERT INTO post_tag (tag_id, post_id) VALUES
  // (:tag_id, :post_id)".
  TOwned<TSQLQuery> q(NewJunctionQuery(Format("INSERT INTO %s (%s, %s) VALUES (:%s, :%s)",
                                              {table, keys.ColumnA, keys.ColumnB, keys.ColumnA, keys.ColumnB}),
                                       keys));
  try {
    q->ExecSQL();
  } catch (const EDorv&) {
    throw;
  } catch (const EDatabaseError& e) {
    // The connection knows its database's code for a duplicate key. That case becomes an error
    // naming both objects and keys; other database errors pass on unchanged.
    if (!q->DataBase()->IsDuplicateKeyError(e)) throw;
    RaiseError(kOp, SErrM2MDuplicateAssociation,
               {aObjectA->ClassName(), VarToStr(keys.ValueA), aObjectB->ClassName(), VarToStr(keys.ValueB), table});
  }
}

void TDvManager::DoRemoveAssociation(TObject* aObjectA, TObject* aObjectB, TDvManyToManyDef* aDef) {
  static const std::string kOp = "RemoveAssociation";
  const TAssociationKeys keys = ResolveAssociationKeys(kOp, aObjectA, aObjectB, aDef);
  // Both columns are in the condition, so the other associations of the two objects stay. The
  // number of rows is not examined: removing an association that does not exist is no error.
  TOwned<TSQLQuery> q(NewJunctionQuery(Format("DELETE FROM %s WHERE %s = :%s AND %s = :%s",
                                              {aDef->JunctionTable(), keys.ColumnA, keys.ColumnA, keys.ColumnB,
                                               keys.ColumnB}),
                                       keys));
  q->ExecSQL();
}

void TDvManager::RunAssociation(const std::string& aOperation, TObject* aObjectA, TObject* aObjectB,
                                void (TDvManager::*aWork)(TObject*, TObject*, TDvManyToManyDef*)) {
  if (!aObjectA || !aObjectB) RaiseError(aOperation, SErrSerializeNilObject);
  // Found before a level is opened, so an unknown pair leaves the transaction state alone.
  TDvManyToManyDef* def = GetM2MRegistry()->FindDef(aObjectA->ClassType(), aObjectB->ClassType());
  if (!def) RaiseError(aOperation, SErrM2MRelationNotFound, {aObjectA->ClassName(), aObjectB->ClassName()});
  Trace(aOperation + ": begin (%s, %s)", {aObjectA->ClassName(), aObjectB->ClassName()});
  // The work arrives as a member pointer, so that adding and removing share the checks, the
  // lookup, the trace lines and the level.
  RunInLevel([&] { (this->*aWork)(aObjectA, aObjectB, def); });
  Trace(aOperation + ": end", {});
}

void TDvManager::AddAssociation(TObject* aObjectA, TObject* aObjectB) {
  RunAssociation("AddAssociation", aObjectA, aObjectB, &TDvManager::DoAddAssociation);
}

void TDvManager::RemoveAssociation(TObject* aObjectA, TObject* aObjectB) {
  RunAssociation("RemoveAssociation", aObjectA, aObjectB, &TDvManager::DoRemoveAssociation);
}

// ---------------------------------------------------------------------------------------------
// Schema

void TDvManager::NewOwnSchemaMigrator() {
  // Used by the constructor, by Notification when the current migrator is destroyed, and by
  // SetSchemaMigrator when a foreign one is taken away. The new migrator starts with its own
  // defaults.
  FSchemaMigrator = new TDvSchemaMigrator(this);
  FOwnsSchemaMigrator = true;
}

std::string TDvManager::GetMigrationTableName() const { return FSchemaMigrator->MigrationTableName(); }

// The name is stored in the migrator, so it is not carried over when another migrator is assigned.
void TDvManager::SetMigrationTableName(const std::string& AValue) { FSchemaMigrator->SetMigrationTableName(AValue); }

void TDvManager::SetSchemaMigrator(TDvSchemaMigrator* AValue) {
  if (AValue == FSchemaMigrator) return;
  TDvSchemaMigrator* previous = FSchemaMigrator;
  const bool ownedPrevious = FOwnsSchemaMigrator;
  if (!AValue) {
    // Null means "back to a migrator of the manager's own". If that is what is in use, it stays,
    // together with the steps registered with it.
    if (ownedPrevious) return;
    RemoveFreeNotification(previous);
    NewOwnSchemaMigrator();
    return;
  }
  // The field changes first, so that freeing the previous migrator does not make a new one.
  FSchemaMigrator = AValue;
  FOwnsSchemaMigrator = false;
  AValue->FreeNotification(this);
  if (ownedPrevious)
    previous->Free();
  else
    RemoveFreeNotification(previous);
}

void TDvManager::EnsureMigratorRegistries() {
  TDvSchemaMigrator* migrator = FSchemaMigrator;
  // A registry that the user has set on the migrator is respected; empty slots are filled from the
  // manager's current ones. The loan is recorded, so that the slot is cleared if the registry is
  // freed before the migrator.
  if (!migrator->Registry()) LentRegistries().Lend(migrator, GetRegistry());
  if (!migrator->RelationRegistry()) LentRegistries().Lend(migrator, GetRelationRegistry());
  if (!migrator->M2MRegistry()) LentRegistries().Lend(migrator, GetM2MRegistry());
}

void TDvManager::CheckNoPendingTransaction(const std::string& aOperation, TSQLConnection* aConnection) {
  // The migrator commits whatever is active on the connection: within a transaction of the
  // manager that would commit the pending work behind the later Commit or Rollback.
  if (!InTransaction() || !aConnection) return;
  if (TSQLTransaction* current = aConnection->Transaction(); current && current->Active())
    RaiseError(aOperation, SErrSchemaInTransaction);
}

void TDvManager::CreateSchema(TSQLConnection* AConnection, TSQLCreateOptions ACreateOptions,
                              TSchemaCreateOptions ASchemaOptions) {
  // Check first, then lend: a refused call leaves the migrator's registries as they were.
  CheckNoPendingTransaction("CreateSchema", AConnection);
  EnsureMigratorRegistries();
  FSchemaMigrator->CreateSchema(AConnection, ACreateOptions, ASchemaOptions);
}

void TDvManager::RegisterMigration(int32_t AFromVersion, int32_t AToVersion, const TDvMigrationStep& AStep,
                                   const std::string& ADescription) {
  // The step belongs to the migrator in use now and does not move to one assigned later, so assign
  // the migrator before registering steps.
  FSchemaMigrator->RegisterMigration(AFromVersion, AToVersion, AStep, ADescription);
}

TDvMigrationResult TDvManager::MigrateSchema(TSQLConnection* AConnection, int32_t ATargetVersion,
                                             TMigrateOptions AOptions) {
  // Applies to migrations in the same way as to CreateSchema: the manager's own transaction has to
  // be finished first.
  CheckNoPendingTransaction("MigrateSchema", AConnection);
  EnsureMigratorRegistries();
  return FSchemaMigrator->MigrateSchema(AConnection, ATargetVersion, AOptions);
}

TUTF8StringArray TDvManager::GenerateMigrationSQL(TSQLConnection* AConnection, int32_t ATargetVersion,
                                                  TMigrateOptions AOptions, TGenerateSQLOptions AGenerateOptions) {
  // Producing the SQL text passes through the same check, so it is refused as well while the
  // connection has pending work.
  CheckNoPendingTransaction("GenerateMigrationSQL", AConnection);
  EnsureMigratorRegistries();
  return FSchemaMigrator->GenerateMigrationSQL(AConnection, ATargetVersion, AOptions, AGenerateOptions);
}
