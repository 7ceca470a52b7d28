/*
 * Holds the definitions that tie an instance class to its persister class, field map, table name
 * and key, and finds them by instance class. RegisterPersister adds a definition, lets a temporary
 * persister fill its field map and then settles the primary key; if a step raises, the definition
 * is removed again. Lookups use an index and a remembered last result, both good only as long as
 * the generation count of TPersisterDefs stands still, so a change to the list or to a
 * definition's instance class must bump it.
 */
#include "Dorv.Registry.h"

#include <typeinfo>

#include "Dorv.Consts.h"
#include "Dorv.Logging.h"

// ---------------------------------------------------------------------------------------------
// TDvPersister

TDvPersister* TDvPersister::CreatePersister(TDvPersisterClass aClass) {
  // No class gives no persister and no error, so callers that may pass nil must test the result.
  if (!aClass) return nullptr;
  if (!aClass->InheritsFrom(TDvPersister::StaticClass()))
    DorvRaiseError(EDorvRegistry::StaticClass(), "TDvPersister", "CreatePersister",
                   SErrNotAPersisterClass, {aClass->ClassName()});
  TObject* obj = aClass->Create();
  auto* persister = dynamic_cast<TDvPersister*>(obj);
  if (!persister) {
    // The object was made but is of no use as a persister, so it is freed before the error leaves.
    if (obj) obj->Free();
    DorvRaiseError(EDorvRegistry::StaticClass(), "TDvPersister", "CreatePersister",
                   SErrNotAPersisterClass, {aClass->ClassName()});
  }
  return persister;
}

namespace {

// The class name without its first character when the name is longer than one character and
// that character is "T" or "t"; otherwise the whole name.
std::string ShortClassName(const std::string& aName) {
  if (aName.size() > 1 && (aName[0] == 'T' || aName[0] == 't')) return aName.substr(1);
  return aName;
}

}  // namespace

// TCustomer gives Customer. A class named just T gives an empty name here, where ShortClassName
// would keep the letter.
std::string TDvPersister::DefaultTableName(TClass aClass) {
  if (!aClass) return std::string();
  const std::string& name = aClass->ClassName();
  if (!name.empty() && (name[0] == 'T' || name[0] == 't')) return name.substr(1);
  return name;
}

// ---------------------------------------------------------------------------------------------
// TPersisterDef

TPersisterDef::TPersisterDef() : FOptions(new TStringList()) {}

TPersisterDef::~TPersisterDef() {
  FreeAndNil(FFieldMap);
  FreeAndNil(FOptions);
}

// The definition owns its map and frees the one it replaces. Setting the same map again must do
// nothing, as it would otherwise be freed while still in use.
void TPersisterDef::SetFieldMap(TDvFieldMapList* aValue) {
  if (aValue == FFieldMap) return;
  TDvFieldMapList* old = FFieldMap;
  FFieldMap = aValue;
  if (old) old->Free();
}

TStrings* TPersisterDef::Options() {
  if (!FOptions) FOptions = new TStringList();
  return FOptions;
}

void TPersisterDef::SetOptions(TStrings* aValue) { Options()->Assign(aValue); }

void TPersisterDef::SetInstanceClass(TClass aValue) {
  if (aValue == FInstanceClass) return;
  FInstanceClass = aValue;
  // The registry's index is keyed by instance class, so this change makes it stale just as adding
  // or deleting a definition does.
  TPersisterDefs::Bump();
}

void TPersisterDefs::Notify(TCollectionItem* aItem, TCollectionNotification aAction) {
  TCollection::Notify(aItem, aAction);
  Bump();
}

void TPersisterDef::SetPersisterClass(TDvPersisterClass aValue) {
  if (aValue && !aValue->InheritsFrom(TDvPersister::StaticClass()))
    RaiseError("SetPersisterClass", SErrNotAPersisterClass, {aValue->ClassName()});
  FPersisterClass = aValue;
}

// An explicit name wins, then the persister's answer, then the rule of DefaultTableName. The
// result refers to a string inside the definition, so copy it if the definition may change or go.
const std::string& TPersisterDef::GetTableName() const {
  if (!FTableName.empty()) return FTableName;
  // A persister class that cannot be made (the abstract base) answers with the base rule.
  if (FPersisterClass && FInstanceClass && !FPersisterClass->IsAbstract()) {
    // Asking means creating a persister, so the answer is kept for the pair of classes it was
    // given for; a change of either class asks again.
    if (FTableNameCacheFor != FPersisterClass || FTableNameCacheClass != FInstanceClass) {
      TDvPersister* persister = TDvPersister::CreatePersister(FPersisterClass);
      std::string name;
      try {
        name = persister->GetTableName(FInstanceClass);
      } catch (...) {
        persister->Free();
        throw;
      }
      persister->Free();
      FTableNameCache = name;
      FTableNameCacheFor = FPersisterClass;
      FTableNameCacheClass = FInstanceClass;
    }
    // An empty answer is remembered as well, but leads on to the default name.
    if (!FTableNameCache.empty()) return FTableNameCache;
  }
  if (FDefaultTableNameFor != FInstanceClass) {
    FDefaultTableName = TDvPersister::DefaultTableName(FInstanceClass);
    FDefaultTableNameFor = FInstanceClass;
  }
  return FDefaultTableName;
}

bool TPersisterDef::HasKeyFields() const { return FFieldMap && FFieldMap->FindPrimaryKeyField(); }

// Tries four sources in order: fields already marked as key, IDvPrimaryKey on the class, a
// property ID, and the short class name followed by ID. The first hit ends the search.
void TPersisterDef::ResolvePrimaryKey() {
  if (!FFieldMap) RaiseError("ResolvePrimaryKey", SErrNoPrimaryKey, {"(no field map)", ""});
  FHasIDvPrimaryKey = false;
  if (FFieldMap->FindPrimaryKeyField()) return;
  if (FInstanceClass && FInstanceClass->Implements<IDvPrimaryKey>()) {
    // The objects supply their key themselves, so no field is marked.
    FHasIDvPrimaryKey = true;
    return;
  }
  if (TDvFieldMap* fm = FFieldMap->FindByPropertyName("ID")) {
    fm->SetOptions(fm->Options() + TDvFieldOptions{foInKey});
    return;
  }
  if (FInstanceClass) {
    const std::string shortName = ShortClassName(FInstanceClass->ClassName());
    // For TCustomer this looks for CustomerID.
    if (TDvFieldMap* fm = FFieldMap->FindByPropertyName(shortName + "ID")) {
      fm->SetOptions(fm->Options() + TDvFieldOptions{foInKey});
      return;
    }
    RaiseError("ResolvePrimaryKey", SErrNoPrimaryKey, {FInstanceClass->ClassName(), shortName});
  }
  RaiseError("ResolvePrimaryKey", SErrNoPrimaryKey, {"(unknown)", ""});
}

void TPersisterDef::Assign(TPersistent* aSource) {
  auto* src = dynamic_cast<TPersisterDef*>(aSource);
  if (!src) {
    TCollectionItem::Assign(aSource);
    return;
  }
  if (src == this) return;
  FCacheSQL = src->FCacheSQL;
  FHasIDvPrimaryKey = src->FHasIDvPrimaryKey;
  if (src->FOptions)
    Options()->Assign(src->FOptions);
  else
    FreeAndNil(FOptions);
  // Bumps only on a real change, because each bump makes the registry build its index again.
  if (FInstanceClass != src->FInstanceClass) {
    FInstanceClass = src->FInstanceClass;
    TPersisterDefs::Bump();
  }
  FPersisterClass = src->FPersisterClass;
  FDeleteSQL = src->FDeleteSQL;
  FInsertSQL = src->FInsertSQL;
  FInstanceSQL = src->FInstanceSQL;
  FListSQL = src->FListSQL;
  FUpdateSQL = src->FUpdateSQL;
  FTableName = src->FTableName;
  if (src->FFieldMap) {
    // A new map takes the source's item class, so that the copied fields are of the same class; a
    // map already present is kept and only refilled.
    if (!FFieldMap) FFieldMap = new TDvFieldMapList(src->FFieldMap->ItemClass());
    FFieldMap->SetDefaultFieldOptions(src->FFieldMap->DefaultFieldOptions());
    FFieldMap->Assign(src->FFieldMap);
  } else {
    FreeAndNil(FFieldMap);
  }
}

void TPersisterDef::DoRaiseError(const std::string& aOperation, const std::string& aReason) const {
  DorvRaiseError(EDorvRegistry::StaticClass(), ClassName(), aOperation, aReason);
}

void TPersisterDef::RaiseError(const std::string& aOperation, const std::string& aReason) const {
  // Should DoRaiseError return, the next line raises all the same, so callers may rely on never
  // coming back.
  DoRaiseError(aOperation, aReason);
  DorvRaiseError(EDorvRegistry::StaticClass(), ClassName(), aOperation, aReason);
}

void TPersisterDef::RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) const {
  RaiseError(aOperation, Format(aFmt, aArgs));
}

// ---------------------------------------------------------------------------------------------
// TDvRegistry

DV_SERVICE_SLOT(TDvRegistry, dmoRegistry, SErrRegistryCreated, false)

TDvRegistry* DvRegistry() { return TDvRegistry::Instance(); }

TDvRegistry::TDvRegistry(TComponent* aOwner) : TDvBaseComponent(aOwner) {}

TDvRegistry::~TDvRegistry() { FreeAndNil(FDefs); }

void TDvRegistry::AfterConstruction() {
  TDvBaseComponent::AfterConstruction();
  Defs();
}

TPersisterDefs* TDvRegistry::Defs() const {
  if (!FDefs) FDefs = CreateDefs();
  return FDefs;
}

int TDvRegistry::IndexOfPersister(TClass aInstanceClass) const {
  TPersisterDefs* defs = Defs();
  // A list of another class may change without telling: it is searched every time.
  if (typeid(*defs) != typeid(TPersisterDefs)) {
    // Runs backwards so that the last of several definitions for a class wins, as in the index
    // below, where a later position overwrites an earlier one.
    for (int i = defs->Count() - 1; i >= 0; --i)
      if (defs->GetDef(i)->InstanceClass() == aInstanceClass) return i;
    return -1;
  }
  // Rebuilt as a whole, since one deletion can shift the positions of all later definitions.
  if (FIndexGeneration != TPersisterDefs::Generation()) {
    FIndexOf.clear();
    for (int i = 0; i < defs->Count(); ++i) FIndexOf[defs->GetDef(i)->InstanceClass()] = i;
    FIndexGeneration = TPersisterDefs::Generation();
  }
  auto it = FIndexOf.find(aInstanceClass);
  return it == FIndexOf.end() ? -1 : it->second;
}

TPersisterDef* TDvRegistry::FindPersister(TClass aInstanceClass) const {
  // The class asked last is the common case (one class saved or loaded many times).
  if (aInstanceClass && aInstanceClass == FLastClass && FLastGeneration == TPersisterDefs::Generation())
    return FLastDef;
  const int i = IndexOfPersister(aInstanceClass);
  TPersisterDef* def = i >= 0 ? GetPersister(i) : nullptr;
  // Remembered only for the plain list, whose changes show in the generation. A nil result is kept
  // too, so repeated questions about an unregistered class stay cheap.
  if (typeid(*Defs()) == typeid(TPersisterDefs)) {
    FLastClass = aInstanceClass;
    FLastDef = def;
    FLastGeneration = TPersisterDefs::Generation();
  }
  return def;
}

TPersisterDef* TDvRegistry::RegisterPersister(TClass aInstanceClass, TDvPersisterClass aPersisterClass) {
  if (!aInstanceClass) RaiseError("RegisterClass", SErrNeedClass);
  // Only the very same class counts as a duplicate; a registered ancestor or descendant does not
  // matter.
  if (IndexOfPersister(aInstanceClass) >= 0)
    RaiseError("RegisterClass", SErrDuplicatePersister, {aInstanceClass->ClassName()});
  if (aPersisterClass && !aPersisterClass->InheritsFrom(TDvPersister::StaticClass()))
    RaiseError("RegisterClass", SErrNotAPersisterClass, {aPersisterClass->ClassName()});

  TPersisterDefs* defs = Defs();
  auto* def = static_cast<TPersisterDef*>(defs->Add());
  try {
    def->SetInstanceClass(aInstanceClass);
    def->SetPersisterClass(aPersisterClass);
    // Without a persister class the definition stays without a field map, and its key is left
    // unsettled.
    if (aPersisterClass) {
      auto* map = new TDvFieldMapList();
      // The definition owns the map from here on, so deleting the definition in the outer handler
      // frees the map too.
      def->SetFieldMap(map);
      map->SetDefaultFieldOptions({foInSelect, foInInsert, foInUpdate});
      // An unsupported published property thus makes the registration fail instead of being left
      // out.
      map->SetSkipUnknownTypes(false);
      TDvPersister* persister = TDvPersister::CreatePersister(aPersisterClass);
      try {
        persister->PopulateFieldMap(aInstanceClass, map);
        // Runs before the key is settled, so a persister can still adjust the map or mark its own
        // key fields.
        persister->AfterRegister(def);
      } catch (...) {
        persister->Free();
        throw;
      }
      persister->Free();
      // An empty map has no field to serve as key, and ResolvePrimaryKey could raise for it.
      if (map->Count() > 0) def->ResolvePrimaryKey();
    }
    // A failing log sink is a failed registration too: the definition goes with it.
    TDvLogger* logger = GetLogger();
    if (logger && logger->IsKindActive(lkInfo))
      logger->LogInfo(this, "Registered persister for class \"%s\" with %d fields",
                      {aInstanceClass->ClassName(), def->FieldMap() ? def->FieldMap()->Count() : 0});
  } catch (...) {
    // The position is asked for now, because the steps above may have moved the definition in the
    // list.
    defs->Delete(def->Index());
    throw;
  }
  return def;
}
