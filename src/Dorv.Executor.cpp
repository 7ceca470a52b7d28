#include "Dorv.Executor.h"

#include <algorithm>
#include <memory>

#include "Dorv.Consts.h"
#include "Dorv.Driver.h"
#include "Dorv.Logging.h"
#include "Dorv.Sql.h"

DV_SERVICE_SLOT(TDvExecutor, dmoExecutor, SErrExecutorCreated, true)

TDvExecutor* DvExecutor() { return TDvExecutor::Instance(); }

namespace {

std::string ExceptionText(const std::exception& e) {
  if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->Message();
  return e.what();
}

}  // namespace

TDvExecutor::TDvExecutor(TComponent* aOwner) : TDvBaseComponent(aOwner) {}

TDvExecutor::~TDvExecutor() = default;

// ---------------------------------------------------------------------------------------------
// Queries of a call
//
// A call runs its statement in a query on the connection's current transaction, with the call's
// text and fresh parameters, and closes it when it ends (also on failure), the prepared statement
// going back to the connection. The query of a finished call is kept for the next call of the
// same text on the same connection, with what
// the call found out: which parameter each field map binds and which result column each mapped
// field reads. Both are compared with the next call's field maps and result before they are
// used again. A call that finds the kept query busy (a call made from inside another one) gets
// a query of its own, freed when it ends.

class TDvExecutor::TQueryPool {
public:
  struct TSlot {
    std::unique_ptr<TSQLQuery, TFreeObject> Query;
    TSQLConnection* Conn = nullptr;  // compared only: the query forgets a connection that goes
    bool InUse = false;
    // Parameter index per field map of the last bound map (-1: none), with its field names.
    std::vector<std::string> BindNames;
    std::vector<int> BindIndex;
    const TDvFieldMapList* BindMap = nullptr;  // the map of the binding and its stamp then
    uint64_t BindStamp = 0;
    // What binding from an object does with the binding above, in map order: the maps bound
    // (parameter index) and those to report (-1), for the stamp and flags of the call that made
    // it; made again for a map without a stamp.
    struct TBindStep {
      TDvFieldMap* Map;
      int Index;
    };
    std::vector<TBindStep> BindSteps;  // for BindMap at BindStamp
    bool BindStepsSkipAutoInc = false;
    bool BindStepsWarn = false;
    // The result fields of the last run, their names, and per field map whether it was mapped
    // (with its name), and the field each mapped one read.
    std::vector<TField*> Fields;
    std::vector<std::string> FieldNames;
    std::vector<std::pair<std::string, bool>> MapKey;
    // Per mapped field map in map order, the map and the field it reads; the maps are those
    // of ColumnsMap.
    TDvExecutor::TColumnMap Columns;
    const TDvFieldMapList* ColumnsMap = nullptr;  // the map of MapKey and its stamp then
    uint64_t ColumnsStamp = 0;
    const TFields* FieldList = nullptr;  // the list of Fields and its generation then
    uint64_t FieldGeneration = 0;
    bool ColumnsValid = false;
  };

  // A slot of the text on the connection, or a new one of no text yet (aKept false).
  TSlot* Acquire(TSQLConnection* aConnection, const std::string& aSQL, bool& aKept) {
    aKept = true;
    for (size_t i = 0; i < FSlots.size(); ++i) {
      TSlot* slot = FSlots[i].get();
      if (slot->InUse || slot->Conn != aConnection || slot->Query->DataBase() != aConnection ||
          slot->Query->SQL().size() != aSQL.size() || slot->Query->SQL() != aSQL)
        continue;
      // Moved to the front, so that the slots most used are found first and the least recent
      // go first; the first two stay as they are (a statement and its follow-up take turns).
      if (i > 1) std::rotate(FSlots.begin(), FSlots.begin() + static_cast<std::ptrdiff_t>(i),
                             FSlots.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      slot->InUse = true;
      return slot;
    }
    aKept = false;
    return NewSlot(aConnection);
  }

private:
  // A slot in use of a new query on the connection, the most recent one.
  [[gnu::noinline]] TSlot* NewSlot(TSQLConnection* aConnection) {
    // Queries of connections that went away, and the least recent beyond the bound, go.
    std::erase_if(FSlots, [](const std::unique_ptr<TSlot>& s) { return !s->InUse && !s->Query->DataBase(); });
    while (FSlots.size() >= kMaxSlots && !FSlots.back()->InUse) FSlots.pop_back();
    auto slot = std::make_unique<TSlot>();
    slot->Query.reset(new TSQLQuery(nullptr));
    slot->Query->SetDataBase(aConnection);
    slot->Conn = aConnection;
    slot->InUse = true;
    FSlots.insert(FSlots.begin(), std::move(slot));
    return FSlots.front().get();
  }

  static constexpr size_t kMaxSlots = 32;
  std::vector<std::unique_ptr<TSlot>> FSlots;  // most recently used first
};

class TDvExecutor::TCallQuery {
public:
  TCallQuery(TDvExecutor* aExecutor, TSQLConnection* aConnection, const std::string& aSQL) {
    if (!aExecutor->FPool) aExecutor->FPool = std::make_unique<TQueryPool>();
    bool kept = false;
    FSlot = aExecutor->FPool->Acquire(aConnection, aSQL, kept);
    try {
      FQuery = FSlot->Query.get();
      FQuery->SetTransaction(aConnection->Transaction());
      // A kept query holds the text already.
      FQuery->SetSQL(kept ? FQuery->SQL() : aSQL);
    } catch (...) {
      Release();
      throw;
    }
  }
  ~TCallQuery() { Release(); }
  TCallQuery(const TCallQuery&) = delete;
  TCallQuery& operator=(const TCallQuery&) = delete;

  TSQLQuery* operator->() const { return FQuery; }
  TSQLQuery& Query() const { return *FQuery; }
  TQueryPool::TSlot& Slot() const { return *FSlot; }

private:
  // The statement goes back to the connection when the call ends, as a query's of its own would.
  void Release() noexcept {
    if (!FSlot) return;
    try {
      FSlot->Query->Unprepare();
    } catch (...) {
    }
    FSlot->InUse = false;
    FSlot = nullptr;
  }

  TQueryPool::TSlot* FSlot = nullptr;
  TSQLQuery* FQuery = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Validation

void TDvExecutor::ValidateExecArgs(const char* aOperation, TObject* AInstance, TDvPersister* APersister,
                                   TDvFieldMapList* AFieldMap, const std::string& ASQL,
                                   TSQLConnection* AConnection) {
  if (!AConnection) RaiseError(aOperation, SErrExecutorNilConnection);
  if (!APersister) RaiseError(aOperation, SErrExecutorNilPersister);
  if (!AFieldMap || AFieldMap->Count() == 0) RaiseError(aOperation, SErrExecutorNilFieldMap);
  if (!AInstance) RaiseError(aOperation, SErrExecutorNilObject);
  if (ASQL.empty()) RaiseError(aOperation, SErrExecutorEmptySQL);
  if (!AConnection->Connected()) AConnection->Open();
}

void TDvExecutor::ValidateListArgs(const char* aOperation, TObject* AList, TDvListManipulator* AManipulator,
                                   TClass AClass) {
  if (!AList) RaiseError(aOperation, SErrExecutorNilList);
  if (!AManipulator) RaiseError(aOperation, SErrExecutorNilManipulator);
  if (!AClass) RaiseError(aOperation, SErrExecutorNilClass);
}

// ---------------------------------------------------------------------------------------------
// Result mapping

TDvExecutor::TColumnMap TDvExecutor::CheckColumns(const char* aOperation, TSQLQuery* AQuery,
                                                  TDvFieldMapList* AFieldMap) {
  TColumnMap columns;
  for (TDvFieldMap* fm : *AFieldMap) {
    if (!fm->HasOption(foInSelect)) continue;
    const std::string& name = fm->GetFieldName();
    TField* f = AQuery->FindField(name);
    if (!f) RaiseError(aOperation, SErrExecutorMissingColumn, {name, fm->GetPropertyName()});
    columns.emplace_back(fm, f);
  }
  return columns;
}

void TDvExecutor::MapRowToObject(const TColumnMap& AColumns, TObject* AInstance, TDvPersister* APersister) {
  for (const auto& [fm, field] : AColumns) APersister->ApplyProperty(AInstance, fm, field);
}

void TDvExecutor::MapRowsToList(TSQLQuery* AQuery, const TColumnMap& AColumns, TObject* AList,
                                TDvListManipulator* AManipulator, TClass AClass, TDvPersister* APersister,
                                TDvFactoryContext* AContext) {
  TOwned<TDvFactoryContext> ownContext;
  TDvFactoryContext* ctx = AContext;
  if (!ctx) {
    ownContext.reset(new TDvFactoryContext(frListItem));
    ownContext->SetListObject(AList);
    ctx = ownContext.get();
  }
  TDvClassFactory* factory = DvFactory();
  while (!AQuery->Eof()) {
    TObject* obj = factory->CreateInstance(AClass, ctx);
    try {
      MapRowToObject(AColumns, obj, APersister);
      AManipulator->AddItem(AList, obj);
    } catch (...) {
      obj->Free();
      throw;
    }
    // A database error on a later row is reported as on the first one.
    try {
      AQuery->Next();
    } catch (const EDorvExecutor&) {
      throw;
    } catch (const EDatabaseError& e) {
      RaiseError("QuerySQLList", SErrExecutorQueryFailed, {e.Message()});
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Statements

void TDvExecutor::BindFromObject(TCallQuery& aQuery, TObject* AInstance, TDvPersister* APersister,
                                 TDvFieldMapList* AFieldMap, bool aSkipAutoInc, bool aWarn) {
  TParams* params = aQuery->Params();
  TQueryPool::TSlot& slot = aQuery.Slot();
  // The parameters were just derived from the text, as for the call that made the binding, so
  // the same field names find the same ones.
  const uint64_t stamp = AFieldMap->Stamp();
  // The steps hold while the map's stamp (and so its names and options) and the flags do.
  const bool sameMap = stamp != 0 && slot.BindMap == AFieldMap && slot.BindStamp == stamp;
  if (!(sameMap && slot.BindStepsSkipAutoInc == aSkipAutoInc && slot.BindStepsWarn == aWarn)) {
    bool same = slot.BindNames.size() == static_cast<size_t>(AFieldMap->Count());
    if (same && !sameMap) {
      size_t i = 0;
      for (TDvFieldMap* fm : *AFieldMap)
        if (!SameNameBytes(fm->GetFieldName(), slot.BindNames[i++])) {
          same = false;
          break;
        }
    }
    if (!same) {
      slot.BindNames.clear();
      slot.BindIndex.clear();
      for (TDvFieldMap* fm : *AFieldMap) {
        const std::string& name = fm->GetFieldName();
        TParam* p = params->FindParam(name);
        slot.BindNames.push_back(name);
        slot.BindIndex.push_back(p ? params->IndexOf(p) : -1);
      }
    }
    slot.BindSteps.clear();
    size_t i = 0;
    for (TDvFieldMap* fm : *AFieldMap) {
      const int index = slot.BindIndex[i++];
      if (aSkipAutoInc && fm->HasOption(foAutoInc)) continue;
      if (index >= 0 || (aWarn && (fm->HasOption(foInInsert) || fm->HasOption(foInUpdate))))
        slot.BindSteps.push_back({fm, index});
    }
    slot.BindMap = AFieldMap;
    slot.BindStamp = stamp;
    slot.BindStepsSkipAutoInc = aSkipAutoInc;
    slot.BindStepsWarn = aWarn;
  }

  TDvLogger* logger = nullptr;
  bool warn = false;
  for (const TQueryPool::TSlot::TBindStep& step : slot.BindSteps) {
    if (step.Index >= 0) {
      APersister->PersistProperty(AInstance, step.Map, params->Items(step.Index));
      continue;
    }
    if (!logger) {
      logger = GetLogger();
      warn = logger && logger->IsKindActive(lkWarning);
    }
    if (warn)
      logger->LogWarning(this, "field \"%s\" (property \"%s\") has no matching SQL parameter - skipped",
                         {step.Map->GetFieldName(), step.Map->GetPropertyName()});
  }
}

void TDvExecutor::MapFirstRow(const char* aOperation, TCallQuery& aQuery, TObject* AInstance,
                              TDvPersister* APersister, TDvFieldMapList* AFieldMap, bool aMap) {
  TSQLQuery& q = aQuery.Query();
  TQueryPool::TSlot& slot = aQuery.Slot();
  TFields* fields = q.Fields();
  const int count = fields->Count();
  // The columns found by the last call hold while the result has the same field objects of the
  // same names and the map the same mapped names.
  bool same = slot.ColumnsValid && slot.Fields.size() == static_cast<size_t>(count) &&
              slot.MapKey.size() == static_cast<size_t>(AFieldMap->Count());
  // The same list generation holds the same field objects, whose names never change.
  const bool sameFields = same && slot.FieldList == fields && slot.FieldGeneration == fields->Generation();
  for (int i = 0; same && !sameFields && i < count; ++i) {
    TField* f = fields->Items(i);
    same = f == slot.Fields[static_cast<size_t>(i)] && SameNameBytes(f->FieldName(), slot.FieldNames[static_cast<size_t>(i)]);
  }
  const uint64_t stamp = AFieldMap->Stamp();
  const bool sameMap = stamp != 0 && slot.ColumnsMap == AFieldMap && slot.ColumnsStamp == stamp;
  if (same && !sameMap) {
    size_t i = 0;
    for (TDvFieldMap* fm : *AFieldMap) {
      const auto& [name, mapped] = slot.MapKey[i++];
      if (fm->HasOption(foInSelect) != mapped || !SameNameBytes(fm->GetFieldName(), name)) {
        same = false;
        break;
      }
    }
  }
  if (!same) {
    slot.ColumnsValid = false;
    TColumnMap columns = CheckColumns(aOperation, &q, AFieldMap);
    slot.Fields.clear();
    slot.FieldNames.clear();
    for (int i = 0; i < count; ++i) {
      slot.Fields.push_back(fields->Items(i));
      slot.FieldNames.push_back(fields->Items(i)->FieldName());
    }
    slot.MapKey.clear();
    for (TDvFieldMap* fm : *AFieldMap) slot.MapKey.emplace_back(fm->GetFieldName(), fm->HasOption(foInSelect));
    slot.Columns = std::move(columns);
    slot.ColumnsValid = true;
  } else if (!sameMap) {
    // The same mapped names in another map (or one without a stamp): its own maps read.
    size_t c = 0;
    for (TDvFieldMap* fm : *AFieldMap)
      if (fm->HasOption(foInSelect)) slot.Columns[c++].first = fm;
  }
  slot.ColumnsMap = AFieldMap;
  slot.ColumnsStamp = stamp;
  slot.FieldList = fields;
  slot.FieldGeneration = fields->Generation();
  if (!aMap) return;
  for (const auto& [fm, field] : slot.Columns) APersister->ApplyProperty(AInstance, fm, field);
}

void TDvExecutor::ExecuteSQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                             const std::string& ASQL, TSQLConnection* AConnection) {
  static const char* const kOp = "ExecuteSQL";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  TCallQuery q(this, AConnection, ASQL);
  BindFromObject(q, AInstance, APersister, AFieldMap, false, true);

  try {
    q->ExecSQL();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorExecFailed, {e.Message()});
  }
}

void TDvExecutor::ExecuteSQLWithGeneration(TObject* AInstance, TDvPersister* APersister,
                                           TDvFieldMapList* AFieldMap, const std::string& ASQL,
                                           TSQLConnection* AConnection) {
  static const char* const kOp = "ExecuteSQLWithGeneration";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  GenerateValues(kOp, AInstance, AFieldMap, AConnection);
  ExecuteSQL(AInstance, APersister, AFieldMap, ASQL, AConnection);
}

void TDvExecutor::GenerateValues(const char* aOperation, TObject* AInstance, TDvFieldMapList* AFieldMap,
                                 TSQLConnection* AConnection) {
  const char* const kOp = aOperation;
  TDvSQLBuilder* builder = DvSQLBuilder();
  const std::string className = AInstance->ClassName();

  // A sequence name goes into SQL text: refuse an unsafe one before anything runs.
  for (TDvFieldMap* fm : *AFieldMap) {
    const std::string& seq = fm->SequenceName();
    if (!seq.empty() && !builder->IsSafeIdentifier(seq)) RaiseError(kOp, SErrUnsafeIdentifier, {seq});
  }

  // UUIDs.
  for (TDvFieldMap* fm : *AFieldMap) {
    if (!fm->HasOption(foUUID)) continue;
    PPropInfo prop = GetPropInfo(AInstance, fm->GetPropertyName());
    if (!GetStrProp(AInstance, prop).empty()) continue;
    TGUID guid;
    try {
      guid = CreateGUID();
    } catch (const std::exception&) {
      RaiseError(kOp, SErrExecutorUUIDGenFailed, {fm->GetFieldName(), className});
    }
    const std::string braced = GUIDToString(guid);
    std::string text = braced.size() >= 2 ? braced.substr(1, braced.size() - 2) : std::string();
    text = FUpperCaseUUID ? UpperCase(text) : LowerCase(text);
    SetStrProp(AInstance, prop, text);
  }

  // Sequences.
  for (TDvFieldMap* fm : *AFieldMap) {
    const std::string& seq = fm->SequenceName();
    if (seq.empty()) continue;
    const std::string sql = builder->GetSequenceNextValSQL(seq);
    if (sql.empty())
      RaiseError(kOp, SErrExecutorSequenceNotSupported, {TDialectHelper::ToString(builder->SQLDialect())});

    int64_t value = 0;
    try {
      TCallQuery q(this, AConnection, sql);
      q->Open();
      if (q->Eof()) RaiseError(kOp, SErrExecutorSequenceRetrieval, {seq, className, "query returned no rows"});
      value = q->Fields()->Items(0)->AsLargeInt();
    } catch (const EDorvExecutor&) {
      throw;
    } catch (const EDatabaseError& e) {
      RaiseError(kOp, SErrExecutorSequenceRetrieval, {seq, className, e.Message()});
    }

    const TTypeKind kind = fm->PropertyKind();
    if (kind == tkInteger) {
      PPropInfo prop = GetPropInfo(AInstance, fm->GetPropertyName());
      const TTypeInfo* ti = prop && prop->Kind() == tkInteger ? prop->PropType : nullptr;
      if (ti && (value < ti->MinValue || value > ti->MaxValue))
        RaiseError(kOp, SErrExecutorSequenceRetrieval, {seq, className, "value out of range for property"});
      SetOrdProp(AInstance, prop, value);
    } else if (kind == tkInt64) {
      SetInt64Prop(AInstance, GetPropInfo(AInstance, fm->GetPropertyName()), value);
    } else if (IsStringKind(kind)) {
      SetStrProp(AInstance, GetPropInfo(AInstance, fm->GetPropertyName()), IntToStr(value));
    } else {
      RaiseError(kOp, SErrExecutorSequenceRetrieval,
                 {seq, className, "unsupported property type for sequence value"});
    }
  }

  // Generator events.
  for (TDvFieldMap* fm : *AFieldMap) {
    if (!fm->OnGenerateValue()) continue;
    TDvValueGenerateEvent generate = fm->OnGenerateValue();
    try {
      generate(AInstance, fm, AConnection);
    } catch (const std::exception& e) {
      RaiseError(kOp, SErrExecutorCustomGenFailed, {fm->GetFieldName(), className, ExceptionText(e)});
    } catch (...) {
      RaiseError(kOp, SErrExecutorCustomGenFailed, {fm->GetFieldName(), className, "unknown exception"});
    }
  }
}

void TDvExecutor::ExecuteSQLAutoInc(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                                    const std::string& ASQL, TSQLConnection* AConnection) {
  static const char* const kOp = "ExecuteSQLAutoInc";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  // Generated columns beside the database's key are filled as for any generated INSERT.
  if (HasGeneratedField(AFieldMap)) GenerateValues(kOp, AInstance, AFieldMap, AConnection);
  TDvSQLBuilder* builder = DvSQLBuilder();
  const bool returning = builder->SupportsReturningClause();

  TCallQuery q(this, AConnection, ASQL);
  BindFromObject(q, AInstance, APersister, AFieldMap, true, false);

  try {
    if (returning) {
      q->Open();
      if (q->Eof()) RaiseError(kOp, SErrExecutorAutoIncRetrieval, {AInstance->ClassName()});
      for (TDvFieldMap* fm : *AFieldMap) {
        if (!fm->HasOption(foAutoInc)) continue;
        if (TField* f = q->FindField(fm->GetFieldName())) APersister->ApplyProperty(AInstance, fm, f);
      }
    } else {
      q->ExecSQL();
      const std::string& postSQL = builder->PostInsertValueSQL();
      if (postSQL.empty()) return;
      // A query of the text runs it on the same connection and transaction, right after the
      // INSERT.
      q->Close();
      TCallQuery post(this, AConnection, postSQL);
      post->Open();
      if (post->Eof()) RaiseError(kOp, SErrExecutorAutoIncRetrieval, {AInstance->ClassName()});
      TField* value = post->Fields()->Items(0);
      for (TDvFieldMap* fm : *AFieldMap)
        if (fm->HasOption(foAutoInc)) APersister->ApplyProperty(AInstance, fm, value);
      post->Close();
    }
    q->Close();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorExecFailed, {e.Message()});
  }
}

// ---------------------------------------------------------------------------------------------
// Queries

bool TDvExecutor::DoQuerySQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                             const std::string& ASQL, TSQLConnection* AConnection, TParams* AParams) {
  static const char* const kOp = "QuerySQL";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  TCallQuery q(this, AConnection, ASQL);
  if (AParams)
    q->Params()->Assign(AParams);
  else
    BindFromObject(q, AInstance, APersister, AFieldMap, false, false);

  try {
    q->Open();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorQueryFailed, {e.Message()});
  }
  const bool found = !q->Eof();
  MapFirstRow(kOp, q, AInstance, APersister, AFieldMap, found);
  q->Close();
  return found;
}

void TDvExecutor::DoQuerySQLList(TObject* AList, TDvListManipulator* AManipulator, TClass AClass,
                                 TDvPersister* APersister, TDvFieldMapList* AFieldMap, const std::string& ASQL,
                                 TSQLConnection* AConnection, TParams* AParams) {
  static const char* const kOp = "QuerySQLList";
  if (!AConnection) RaiseError(kOp, SErrExecutorNilConnection);
  if (!APersister) RaiseError(kOp, SErrExecutorNilPersister);
  if (!AFieldMap || AFieldMap->Count() == 0) RaiseError(kOp, SErrExecutorNilFieldMap);
  ValidateListArgs(kOp, AList, AManipulator, AClass);
  if (ASQL.empty()) RaiseError(kOp, SErrExecutorEmptySQL);
  if (!AConnection->Connected()) AConnection->Open();

  TCallQuery q(this, AConnection, ASQL);
  if (AParams) q->Params()->Assign(AParams);
  try {
    q->Open();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorQueryFailed, {e.Message()});
  }
  const TColumnMap columns = CheckColumns(kOp, &q.Query(), AFieldMap);
  MapRowsToList(&q.Query(), columns, AList, AManipulator, AClass, APersister);
  q->Close();
}

bool TDvExecutor::QuerySQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                           const std::string& ASQL, TSQLConnection* AConnection) {
  return DoQuerySQL(AInstance, APersister, AFieldMap, ASQL, AConnection, nullptr);
}

bool TDvExecutor::QueryCustomSQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                                 const std::string& ASQL, TSQLConnection* AConnection, TParams* AParams) {
  return DoQuerySQL(AInstance, APersister, AFieldMap, ASQL, AConnection, AParams);
}

void TDvExecutor::QuerySQLList(TObject* AList, TDvListManipulator* AManipulator, TClass AClass,
                               TDvPersister* APersister, TDvFieldMapList* AFieldMap, const std::string& ASQL,
                               TSQLConnection* AConnection) {
  DoQuerySQLList(AList, AManipulator, AClass, APersister, AFieldMap, ASQL, AConnection, nullptr);
}

void TDvExecutor::QueryCustomSQLList(TObject* AList, TDvListManipulator* AManipulator, TClass AClass,
                                     TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                                     const std::string& ASQL, TSQLConnection* AConnection, TParams* AParams) {
  DoQuerySQLList(AList, AManipulator, AClass, APersister, AFieldMap, ASQL, AConnection, AParams);
}
