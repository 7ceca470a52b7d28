#include "Dorv.Sql.h"

#include "Dorv.Consts.h"
#include "Dorv.Logging.h"

namespace {

// aQuote + S with every aQuote doubled + aQuote.
std::string QuoteWith(const std::string& S, const std::string& aQuote) {
  std::string result = aQuote;
  if (aQuote.empty()) {
    result += S;
  } else {
    size_t start = 0;
    for (size_t pos; (pos = S.find(aQuote, start)) != std::string::npos; start = pos + aQuote.size()) {
      result.append(S, start, pos - start);
      result += aQuote;
      result += aQuote;
    }
    result.append(S, start, std::string::npos);
  }
  result += aQuote;
  return result;
}

// The column identifier, optionally behind the table identifier. The column's is made (and
// checked) first; the table identifier is made on first use only.
class TIdentifiers {
public:
  TIdentifiers(TDvSQLBuilder* aBuilder, const std::string& aTable) : FBuilder(aBuilder), FTable(aTable) {}

  const std::string& Table() {
    if (!FTableDone) {
      FTableId = FBuilder->MaybeQuoteIdentifier(FTable, itTable, false);
      FTableDone = true;
    }
    return FTableId;
  }

  std::string Column(TDvFieldMap* aField, bool aQualified) {
    if (aQualified) {
      const std::string column = FBuilder->MaybeQuoteIdentifier(aField->GetFieldName(), itField, false);
      std::string result = Table();
      result += '.';
      result += column;
      return result;
    }
    return FBuilder->MaybeQuoteIdentifier(aField->GetFieldName(), itField, false);
  }

private:
  TDvSQLBuilder* FBuilder;
  const std::string& FTable;
  std::string FTableId;
  bool FTableDone = false;
};

}  // namespace

DV_SERVICE_SLOT(TDvSQLBuilder, dmoSql, SErrSQLBuilderCreated, false)

TDvSQLBuilder* DvSQLBuilder() { return TDvSQLBuilder::Instance(); }

TDvSQLBuilder::TDvSQLBuilder(TComponent* aOwner) : TDvBaseComponent(aOwner), FQuoteChar("\"") {}

TDvSQLBuilder::~TDvSQLBuilder() = default;

// ---------------------------------------------------------------------------------------------
// Pieces

bool TDvSQLBuilder::AddSep(std::string& aText, TSeparatorType aType) {
  if (aText.empty()) return false;
  const bool spaced = FOptions.Contains(sboSpaceAfterSeparator);
  switch (aType) {
    case stAnd:
      aText += ' ';
      aText += Keyword(kwAnd);
      aText += ' ';
      break;
    case stComma:
      aText += ',';
      if (spaced) aText += ' ';
      break;
    case stEqual:
      if (spaced) aText += ' ';
      aText += '=';
      if (spaced) aText += ' ';
      break;
  }
  return true;
}

TUTF8StringArray TDvSQLBuilder::GetUnsafeIdentifierPatterns() {
  return {";", "'", "--", "/*", "\n", "\r"};
}

void TDvSQLBuilder::CheckSafeIdentifier(const std::string& S, const std::string& aOperation) {
  for (const std::string& pattern : GetUnsafeIdentifierPatterns())
    if (!pattern.empty() && S.find(pattern) != std::string::npos)
      RaiseError(aOperation, SErrUnsafeIdentifier, {S});
  // Parameters are named after columns and always written bare, so quoting is no shelter.
  if (!IsPlainSQLIdentifier(S)) RaiseError(aOperation, SErrUnsafeIdentifier, {S});
}

std::string TDvSQLBuilder::MaybeQuoteIdentifier(const std::string& S, TIdentifierType aType, bool aForce) {
  (void)aType;
  CheckSafeIdentifier(S, "MaybeQuoteIdentifier");
  if (FOptions.Contains(sboQuoteIdentifiers) || aForce) return QuoteWith(S, FQuoteChar);
  return GetDriver()->TransformIdentifier(S);
}

std::string TDvSQLBuilder::Keyword(TSQLKeyWord aKeyWord) {
  std::string result = TKeywordHelper::ToString(aKeyWord);
  if (FOptions.Contains(sboKeyWordsLowerCase)) result = LowerCase(result);
  return result;
}

std::string TDvSQLBuilder::GetParamName(TDvFieldMap* F) { return F->GetFieldName(); }

TSQLWhereOptions TDvSQLBuilder::UpdateToWhereOptions(TSQLUpdateOptions aUpdateOptions) {
  TSQLWhereOptions result;
  if (aUpdateOptions.Contains(uoPrependTable)) result.Include(woPrependTable);
  return result;
}

TSQLWhereOptions TDvSQLBuilder::DeleteToWhereOptions(TSQLDeleteOptions aDeleteOptions) {
  TSQLWhereOptions result;
  if (aDeleteOptions.Contains(doPrependTable)) result.Include(woPrependTable);
  return result;
}

void TDvSQLBuilder::LogSQL(const std::string& aSQL) {
  TDvLogger* logger = GetLogger();
  if (logger && logger->IsKindActive(lkSQL)) logger->Log(this, lkSQL, aSQL);
}

// ---------------------------------------------------------------------------------------------
// Driver answers

bool TDvSQLBuilder::SupportsReturningClause() { return GetDriver()->SupportsReturningClause(); }

std::string TDvSQLBuilder::GetPostInsertValueSQL() { return GetDriver()->GetPostInsertValueSQL(); }

std::string TDvSQLBuilder::GetSequenceNextValSQL(const std::string& aSequenceName) {
  CheckSafeIdentifier(aSequenceName, "GetSequenceNextValSQL");
  return GetDriver()->GetSequenceNextValSQL(aSequenceName);
}

std::string TDvSQLBuilder::GetReturningClause(const TDvFieldMapArray& aMap) {
  if (!SupportsReturningClause()) return "";
  std::string list;
  for (TDvFieldMap* f : aMap) {
    if (!f || !f->HasOption(foAutoInc)) continue;
    AddSep(list, stComma);
    list += MaybeQuoteIdentifier(f->GetFieldName(), itField, false);
  }
  return list.empty() ? list : " RETURNING " + list;
}

// ---------------------------------------------------------------------------------------------
// Statements

std::string TDvSQLBuilder::GetWhereKey(const std::string& aTable, const TDvFieldMapArray& aMap,
                                       TSQLWhereOptions aWhereOptions) {
  const bool qualified = aWhereOptions.Contains(woPrependTable) || FOptions.Contains(sboAlwaysPrependTable);
  TIdentifiers ids(this, aTable);
  std::string result;
  for (TDvFieldMap* f : aMap) {
    if (!f || !f->HasOption(foInKey)) continue;
    AddSep(result, stAnd);
    result += '(';
    result += ids.Column(f, qualified);
    AddSep(result, stEqual);
    result += ':';
    result += GetParamName(f);
    result += ')';
  }
  return result;
}

std::string TDvSQLBuilder::GetSelectSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLSelectOptions aSelectOptions) {
  const bool listOnly = aSelectOptions.Contains(soFieldListOnly);
  if (aTable.empty() && !listOnly) RaiseError("GetSelectSQL", SErrEmptyTableName);
  const bool qualified = aSelectOptions.Contains(soPrependTable) || FOptions.Contains(sboAlwaysPrependTable);
  TIdentifiers ids(this, aTable);
  std::string list;
  for (TDvFieldMap* f : aMap) {
    if (!f || !f->HasOption(foInSelect)) continue;
    AddSep(list, stComma);
    list += ids.Column(f, qualified);
  }
  std::string result;
  if (!list.empty() && !listOnly)
    result = Keyword(kwSelect) + " " + list + " " + Keyword(kwFrom) + " " + ids.Table();
  else
    result = std::move(list);
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetInsertSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLInsertOptions aInsertOptions) {
  if (aTable.empty()) RaiseError("GetInsertSQL", SErrEmptyTableName);
  const bool qualified = aInsertOptions.Contains(ioPrependTable) || FOptions.Contains(sboAlwaysPrependTable);
  TIdentifiers ids(this, aTable);
  std::string columns, values;
  for (TDvFieldMap* f : aMap) {
    if (!f || !f->HasOption(foInInsert) || f->HasOption(foAutoInc)) continue;
    AddSep(columns, stComma);
    columns += ids.Column(f, qualified);
    AddSep(values, stComma);
    values += ':';
    values += GetParamName(f);
  }
  std::string result;
  if (!columns.empty()) {
    result = Keyword(kwInsert) + " " + Keyword(kwInto) + " " + ids.Table();
    if (!aInsertOptions.Contains(ioSkipFieldList)) result += " (" + columns + ")";
    result += " " + Keyword(kwValues) + " (" + values + ")";
  }
  result += GetReturningClause(aMap);
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetUpdateSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLUpdateOptions aUpdateOptions) {
  if (aTable.empty()) RaiseError("GetUpdateSQL", SErrEmptyTableName);
  const bool qualified = aUpdateOptions.Contains(uoPrependTable) || FOptions.Contains(sboAlwaysPrependTable);
  TIdentifiers ids(this, aTable);
  std::string list;
  for (TDvFieldMap* f : aMap) {
    if (!f || !f->HasOption(foInUpdate)) continue;
    AddSep(list, stComma);
    list += ids.Column(f, qualified);
    AddSep(list, stEqual);
    list += ':';
    list += GetParamName(f);
  }
  std::string result;
  if (aUpdateOptions.Contains(uoFieldListOnly)) {
    result = std::move(list);
  } else {
    result = Keyword(kwUpdate) + " " + ids.Table() + " " + Keyword(kwSet) + " " + list;
    if (!aUpdateOptions.Contains(uoSkipWhere)) {
      const std::string where = GetWhereKey(aTable, aMap, UpdateToWhereOptions(aUpdateOptions));
      if (where.empty()) RaiseError("GetUpdateSQL", SErrUpdateNoKeyFields);
      result += " " + Keyword(kwWhere) + " " + where;
    }
  }
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetDeleteSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLDeleteOptions aDeleteOptions) {
  if (aTable.empty()) RaiseError("GetDeleteSQL", SErrEmptyTableName);
  const std::string where = GetWhereKey(aTable, aMap, DeleteToWhereOptions(aDeleteOptions));
  if (where.empty()) RaiseError("GetDeleteSQL", SErrDeleteNoKeyFields);
  const std::string result = Keyword(kwDelete) + " " + Keyword(kwFrom) + " " +
                             MaybeQuoteIdentifier(aTable, itTable, false) + " " + Keyword(kwWhere) + " " + where;
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetSoftDeleteSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                            TDvFieldMap* aSoftDeleteField) {
  if (aTable.empty()) RaiseError("GetSoftDeleteSQL", SErrEmptyTableName);
  if (!aSoftDeleteField) RaiseError("GetSoftDeleteSQL", SErrExecutorNilFieldMap);
  const std::string where = GetWhereKey(aTable, aMap, {});
  if (where.empty()) RaiseError("GetSoftDeleteSQL", SErrDeleteNoKeyFields);
  TIdentifiers ids(this, aTable);
  std::string result = Keyword(kwUpdate) + " " + ids.Table() + " " + Keyword(kwSet) + " ";
  result += ids.Column(aSoftDeleteField, FOptions.Contains(sboAlwaysPrependTable));
  result += " = :sdparam " + Keyword(kwWhere) + " " + where;
  LogSQL(result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Registry reference

void TDvRegistryRef::Set(TDvRegistry* aValue) {
  if (aValue == FRegistry) return;
  if (FRegistry) FWatcher->RemoveFreeNotification(FRegistry);
  FRegistry = aValue;
  if (FRegistry) FRegistry->FreeNotification(FWatcher);
}

void TDvRegistryRef::Notification(TComponent* aComponent, TOperation aOperation) {
  if (aOperation == opRemove && aComponent && aComponent == FRegistry) FRegistry = nullptr;
}

void TDvSQLBuilder::Notification(TComponent* aComponent, TOperation aOperation) {
  TDvBaseComponent::Notification(aComponent, aOperation);
  FRegistry.Notification(aComponent, aOperation);
}
