#include "Dorv.Executor.h"

#include <memory>

#include "Dorv.Consts.h"
#include "Dorv.Driver.h"
#include "Dorv.Logging.h"
#include "Dorv.Sql.h"

DV_SERVICE_SLOT(TDvExecutor, dmoExecutor, SErrExecutorCreated, true)

TDvExecutor* DvExecutor() { return TDvExecutor::Instance(); }

namespace {

struct TFreeObject {
  void operator()(TObject* aObj) const {
    if (aObj) aObj->Free();
  }
};

std::string ExceptionText(const std::exception& e) {
  if (auto* ex = dynamic_cast<const Exception*>(&e)) return ex->Message();
  return e.what();
}

bool IsSequenceStringKind(TTypeKind aKind) {
  return aKind == tkSString || aKind == tkAString || aKind == tkWString || aKind == tkUString;
}

}  // namespace

TDvExecutor::TDvExecutor(TComponent* aOwner) : TDvBaseComponent(aOwner) {}

TDvExecutor::~TDvExecutor() {
  for (TCachedQuery* e : FQueries) {
    e->Query->Free();
    delete e;
  }
  FQueries.clear();
}

// ---------------------------------------------------------------------------------------------
// Queries of a call

// The query of one call: on the connection's current transaction, with the call's SQL text and
// fresh parameters; handed back closed when the call ends.
class TDvExecutor::TQueryLease {
public:
  TQueryLease(TDvExecutor* aOwner, TSQLConnection* aConnection, const std::string& aSQL)
      : FOwner(aOwner), FEntry(aOwner->AcquireQuery(aConnection, aSQL)) {}
  ~TQueryLease() { FOwner->ReleaseQuery(FEntry); }
  TQueryLease(const TQueryLease&) = delete;
  TQueryLease& operator=(const TQueryLease&) = delete;
  TSQLQuery* get() const { return FEntry->Query; }
  TSQLQuery* operator->() const { return FEntry->Query; }

private:
  TDvExecutor* FOwner;
  TCachedQuery* FEntry;
};

TDvExecutor::TCachedQuery* TDvExecutor::AcquireQuery(TSQLConnection* AConnection, const std::string& ASQL) {
  TCachedQuery* found = nullptr;
  for (size_t i = 0; i < FQueries.size();) {
    TCachedQuery* e = FQueries[i];
    if (e->Query->DataBase() != e->Connection) {
      // The connection was freed (which detaches its queries): the entry is of no use.
      if (!e->InUse) {
        e->Query->Free();
        delete e;
        FQueries.erase(FQueries.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
    } else if (!found && !e->InUse && e->Connection == AConnection && e->SQL == ASQL) {
      found = e;
    }
    ++i;
  }

  if (found) {
    TSQLQuery* q = found->Query;
    q->Close();
    q->SetTransaction(AConnection->Transaction());
    TParams* params = q->Params();
    if (params->Version() != found->ParamsVersion) {
      // Replaced by a parameter list of a caller: derive them from the text again.
      q->SetSQL(ASQL);
      found->ParamsVersion = params->Version();
    } else {
      for (TParam* p : *params) {
        p->Clear();
        p->SetDataType(ftUnknown);
      }
    }
  } else {
    std::unique_ptr<TSQLQuery, TFreeObject> q(new TSQLQuery(nullptr));
    q->SetDataBase(AConnection);
    q->SetTransaction(AConnection->Transaction());
    q->SetSQL(ASQL);
    if (FQueries.size() >= kMaxCachedQueries) {
      auto oldest = FQueries.end();
      for (auto it = FQueries.begin(); it != FQueries.end(); ++it)
        if (!(*it)->InUse && (oldest == FQueries.end() || (*it)->LastUse < (*oldest)->LastUse)) oldest = it;
      if (oldest != FQueries.end()) {
        (*oldest)->Query->Free();
        delete *oldest;
        FQueries.erase(oldest);
      }
    }
    FQueries.reserve(FQueries.size() + 1);
    auto entry = std::make_unique<TCachedQuery>();
    entry->Connection = AConnection;
    entry->SQL = ASQL;
    entry->ParamsVersion = q->Params()->Version();
    entry->Query = q.release();
    found = entry.get();
    FQueries.push_back(entry.release());
  }
  found->InUse = true;
  found->LastUse = ++FUseClock;
  return found;
}

void TDvExecutor::ReleaseQuery(TCachedQuery* AEntry) noexcept {
  try {
    AEntry->Query->Close();
  } catch (...) {
  }
  AEntry->InUse = false;
}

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
    const std::string name = fm->GetFieldName();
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
  std::unique_ptr<TDvFactoryContext, TFreeObject> ownContext;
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
    AQuery->Next();
  }
}

// ---------------------------------------------------------------------------------------------
// Statements

void TDvExecutor::ExecuteSQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                             const std::string& ASQL, TSQLConnection* AConnection) {
  static const char* const kOp = "ExecuteSQL";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  TQueryLease q(this, AConnection, ASQL);

  TDvLogger* logger = nullptr;
  bool warn = false;
  TParams* params = q->Params();
  for (TDvFieldMap* fm : *AFieldMap) {
    const std::string name = fm->GetFieldName();
    if (TParam* p = params->FindParam(name)) {
      APersister->PersistProperty(AInstance, fm, p);
    } else if (fm->HasOption(foInInsert) || fm->HasOption(foInUpdate)) {
      if (!logger) {
        logger = GetLogger();
        warn = logger && logger->IsKindActive(lkWarning);
      }
      if (warn)
        logger->LogWarning(this, "field \"%s\" (property \"%s\") has no matching SQL parameter - skipped",
                           {name, fm->GetPropertyName()});
    }
  }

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
  TDvSQLBuilder* builder = DvSQLBuilder();
  const std::string className = AInstance->ClassName();

  // A sequence name goes into SQL text: refuse an unsafe one before anything runs.
  {
    TUTF8StringArray patterns;
    for (TDvFieldMap* fm : *AFieldMap) {
      const std::string& seq = fm->SequenceName();
      if (seq.empty()) continue;
      if (patterns.empty()) patterns = builder->GetUnsafeIdentifierPatterns();
      for (const std::string& pattern : patterns)
        if (!pattern.empty() && seq.find(pattern) != std::string::npos)
          RaiseError(kOp, SErrUnsafeIdentifier, {seq});
    }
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
      TQueryLease q(this, AConnection, sql);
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
      SetOrdProp(AInstance, GetPropInfo(AInstance, fm->GetPropertyName()), value);
    } else if (kind == tkInt64) {
      SetInt64Prop(AInstance, GetPropInfo(AInstance, fm->GetPropertyName()), value);
    } else if (IsSequenceStringKind(kind)) {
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

  ExecuteSQL(AInstance, APersister, AFieldMap, ASQL, AConnection);
}

void TDvExecutor::ExecuteSQLAutoInc(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                                    const std::string& ASQL, TSQLConnection* AConnection) {
  static const char* const kOp = "ExecuteSQLAutoInc";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  TDvSQLBuilder* builder = DvSQLBuilder();
  const bool returning = builder->SupportsReturningClause();

  TQueryLease q(this, AConnection, ASQL);
  TParams* params = q->Params();
  for (TDvFieldMap* fm : *AFieldMap) {
    if (fm->HasOption(foAutoInc)) continue;
    if (TParam* p = params->FindParam(fm->GetFieldName())) APersister->PersistProperty(AInstance, fm, p);
  }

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
      const std::string postSQL = builder->GetPostInsertValueSQL();
      if (postSQL.empty()) return;
      q->Close();
      // On the same connection and transaction, right after the INSERT.
      TQueryLease post(this, AConnection, postSQL);
      post->Open();
      if (post->Eof()) RaiseError(kOp, SErrExecutorAutoIncRetrieval, {AInstance->ClassName()});
      TField* value = post->Fields()->Items(0);
      for (TDvFieldMap* fm : *AFieldMap)
        if (fm->HasOption(foAutoInc)) APersister->ApplyProperty(AInstance, fm, value);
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
  TQueryLease q(this, AConnection, ASQL);
  if (AParams) {
    q->Params()->Assign(AParams);
  } else {
    TParams* params = q->Params();
    for (TDvFieldMap* fm : *AFieldMap)
      if (TParam* p = params->FindParam(fm->GetFieldName())) APersister->PersistProperty(AInstance, fm, p);
  }

  try {
    q->Open();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorQueryFailed, {e.Message()});
  }
  const bool found = !q->Eof();
  const TColumnMap columns = CheckColumns(kOp, q.get(), AFieldMap);
  if (found) MapRowToObject(columns, AInstance, APersister);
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

  TQueryLease q(this, AConnection, ASQL);
  if (AParams) q->Params()->Assign(AParams);
  try {
    q->Open();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorQueryFailed, {e.Message()});
  }
  const TColumnMap columns = CheckColumns(kOp, q.get(), AFieldMap);
  MapRowsToList(q.get(), columns, AList, AManipulator, AClass, APersister);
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
