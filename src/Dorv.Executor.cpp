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

TDvExecutor::~TDvExecutor() = default;

// ---------------------------------------------------------------------------------------------
// Queries of a call

namespace {

// The query of one call, freed when the call ends (also on failure): on the connection's
// current transaction, with the call's SQL text and fresh parameters. The connection keeps the
// prepared statement and the parse of the text's parameters for the next call.
class TCallQuery : public TSQLQuery {
public:
  TCallQuery(TSQLConnection* aConnection, const std::string& aSQL) {
    SetDataBase(aConnection);
    SetTransaction(aConnection->Transaction());
    SetSQL(aSQL);
  }
};

}  // namespace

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

void TDvExecutor::ExecuteSQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                             const std::string& ASQL, TSQLConnection* AConnection) {
  static const char* const kOp = "ExecuteSQL";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  TCallQuery q(AConnection, ASQL);

  TDvLogger* logger = nullptr;
  bool warn = false;
  TParams* params = q.Params();
  for (TDvFieldMap* fm : *AFieldMap) {
    const std::string& name = fm->GetFieldName();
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
    q.ExecSQL();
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
  {
    TUTF8StringArray patterns;
    for (TDvFieldMap* fm : *AFieldMap) {
      const std::string& seq = fm->SequenceName();
      if (seq.empty()) continue;
      if (patterns.empty()) patterns = builder->GetUnsafeIdentifierPatterns();
      for (const std::string& pattern : patterns)
        if (!pattern.empty() && seq.find(pattern) != std::string::npos)
          RaiseError(kOp, SErrUnsafeIdentifier, {seq});
      if (!IsPlainSQLIdentifier(seq)) RaiseError(kOp, SErrUnsafeIdentifier, {seq});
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
      TCallQuery q(AConnection, sql);
      q.Open();
      if (q.Eof()) RaiseError(kOp, SErrExecutorSequenceRetrieval, {seq, className, "query returned no rows"});
      value = q.Fields()->Items(0)->AsLargeInt();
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
}

void TDvExecutor::ExecuteSQLAutoInc(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                                    const std::string& ASQL, TSQLConnection* AConnection) {
  static const char* const kOp = "ExecuteSQLAutoInc";
  ValidateExecArgs(kOp, AInstance, APersister, AFieldMap, ASQL, AConnection);
  // Generated columns beside the database's key are filled as for any generated INSERT.
  if (HasGeneratedField(AFieldMap)) GenerateValues(kOp, AInstance, AFieldMap, AConnection);
  TDvSQLBuilder* builder = DvSQLBuilder();
  const bool returning = builder->SupportsReturningClause();

  TCallQuery q(AConnection, ASQL);
  TParams* params = q.Params();
  for (TDvFieldMap* fm : *AFieldMap) {
    if (fm->HasOption(foAutoInc)) continue;
    if (TParam* p = params->FindParam(fm->GetFieldName())) APersister->PersistProperty(AInstance, fm, p);
  }

  try {
    if (returning) {
      q.Open();
      if (q.Eof()) RaiseError(kOp, SErrExecutorAutoIncRetrieval, {AInstance->ClassName()});
      for (TDvFieldMap* fm : *AFieldMap) {
        if (!fm->HasOption(foAutoInc)) continue;
        if (TField* f = q.FindField(fm->GetFieldName())) APersister->ApplyProperty(AInstance, fm, f);
      }
    } else {
      q.ExecSQL();
      const std::string postSQL = builder->GetPostInsertValueSQL();
      if (postSQL.empty()) return;
      // The same query runs it on the same connection and transaction, right after the INSERT.
      q.SetSQL(postSQL);
      q.Open();
      if (q.Eof()) RaiseError(kOp, SErrExecutorAutoIncRetrieval, {AInstance->ClassName()});
      TField* value = q.Fields()->Items(0);
      for (TDvFieldMap* fm : *AFieldMap)
        if (fm->HasOption(foAutoInc)) APersister->ApplyProperty(AInstance, fm, value);
    }
    q.Close();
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
  TCallQuery q(AConnection, ASQL);
  if (AParams) {
    q.Params()->Assign(AParams);
  } else {
    TParams* params = q.Params();
    for (TDvFieldMap* fm : *AFieldMap)
      if (TParam* p = params->FindParam(fm->GetFieldName())) APersister->PersistProperty(AInstance, fm, p);
  }

  try {
    q.Open();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorQueryFailed, {e.Message()});
  }
  const bool found = !q.Eof();
  const TColumnMap columns = CheckColumns(kOp, &q, AFieldMap);
  if (found) MapRowToObject(columns, AInstance, APersister);
  q.Close();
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

  TCallQuery q(AConnection, ASQL);
  if (AParams) q.Params()->Assign(AParams);
  try {
    q.Open();
  } catch (const EDorvExecutor&) {
    throw;
  } catch (const EDatabaseError& e) {
    RaiseError(kOp, SErrExecutorQueryFailed, {e.Message()});
  }
  const TColumnMap columns = CheckColumns(kOp, &q, AFieldMap);
  MapRowsToList(&q, columns, AList, AManipulator, AClass, APersister);
  q.Close();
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
