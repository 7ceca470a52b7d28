/*
 * Builds SELECT, INSERT, UPDATE, DELETE and soft-delete texts with named parameters from a table
 * name and its field maps, and keeps finished texts for reuse. Each statement method opens a probe
 * on the cache: a hit is logged and returned, a miss is assembled from AddSep, Keyword and the
 * identifier helpers, then stored and logged. GetWhereKey follows the same path without logging,
 * and UPDATE, DELETE and soft delete call it for their conditions. Before a probe reads the cache,
 * the builder's options, quote and driver state are compared with those the texts were built
 * under, and a difference empties it. Only a builder of exactly this class with a built-in driver
 * keeps texts, since overridden methods could answer differently.
 */
#include "Dorv.Sql.h"

#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.Logging.h"

namespace {

// The patterns of GetUnsafeIdentifierPatterns of this class.
const char* const kUnsafePatterns[] = {";", "'", "--", "/*", "\n", "\r"};

// skWhereKey must stay last: its value plus one sizes the FLast array, which is indexed by kind.
enum TStatementKind : uint8_t { skSelect, skInsert, skUpdate, skDelete, skSoftDelete, skWhereKey };

// FNV-1a over the inputs of a statement.
class THash {
public:
  void Add(std::string_view aText) {
    for (char c : aText) Byte(static_cast<unsigned char>(c));
    Byte(0xFF);  // a byte no UTF-8 text holds: keeps "ab"+"c" apart from "a"+"bc"
  }
  // The width is fixed at four bytes, low byte first, so no end mark is needed as for text.
  void Add(uint32_t aValue) {
    for (int i = 0; i < 4; ++i) Byte((aValue >> (8 * i)) & 0xFF);
  }
  // Where size_t is narrower than 64 bits the upper bits are dropped. A collision costs only an
  // extra comparison, because a probe compares the whole key after the hash.
  size_t Value() const { return static_cast<size_t>(FValue); }

private:
  void Byte(unsigned aByte) { FValue = (FValue ^ aByte) * 1099511628211ull; }
  uint64_t FValue = 14695981039346656037ull;
};


// The column identifier, optionally behind the table identifier. The column's is made (and
// checked) first; the table identifier is made on first use only.
class TIdentifiers {
public:
  // aTable is held by reference, so the object must not outlive the string given to it.
  TIdentifiers(TDvSQLBuilder* aBuilder, const std::string& aTable) : FBuilder(aBuilder), FTable(aTable) {}

  const std::string& Table() {
    if (!FTableDone) {
      FTableId = FBuilder->MaybeQuoteIdentifier(FTable, itTable, false);
      FTableDone = true;
    }
    return FTableId;
  }

  std::string Column(TDvFieldMap* aField, bool aQualified) {
    // Table and column pass through MaybeQuoteIdentifier separately and are joined afterwards, so
    // the dot is never part of a checked or quoted name.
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

// ---------------------------------------------------------------------------------------------
// The texts a builder built, and the names it found safe. A text is kept with everything the
// build read: the statement and its options, the table, the column name and options of each
// field map (in order; nil entries contribute nothing), the soft-delete field, and the builder's
// options, quote and driver state. A lookup compares all of it, so any change gives a new build.

class TDvSQLBuilder::TStatementCache {
public:
  struct TField {
    std::string Name;
    uint32_t Options;
    // The map the entry was built from and its stamp then: the same stamp means the same name
    // and options without comparing them.
    const TDvFieldMap* Map;
    // Zero never counts as a match in Same, which then compares the name and options. The Map
    // address is only compared, never followed, so the map may be gone by then.
    uint64_t Stamp;
  };
  struct TEntry {
    uint8_t Kind;
    uint32_t StatementOptions;
    std::string Table;
    std::vector<TField> Fields;  // the soft-delete field last, for that statement
    std::string Text;
  };

  // Whether texts may be kept with aDriver; the texts are forgotten when the builder's state
  // differs from the one they were built under.
  bool Sync(const TDvSQLBuilder* aBuilder, const TSQLDriver* aDriver) {
    // The driver's class is compared as well as its address, because a new driver of another class
    // can be created where a freed one stood.
    const uint32_t options = aBuilder->FOptions.Bits();
    const std::type_info* type = &typeid(*aDriver);
    const TSQLDialect dialect = aDriver->Dialect();
    const TReservedWordStrategy strategy = aDriver->ReservedWordStrategy();
    if (!(FValid && options == FOptions && aDriver == FDriver && type == FDriverType && dialect == FDialect &&
          strategy == FStrategy && SameNameBytes(aBuilder->FQuoteChar, FQuoteChar))) {
      // The safe names survive this, as a name's safety doesn't depend on options, quote or
      // driver. Texts of the earlier state are gone for good: switching an option on, building,
      // and switching it off again means building anew.
      Clear();
      FValid = true;
      // Callers of TextGeneration that hold the earlier value see by the new one that their texts
      // may be outdated.
      FGeneration = NewStamp();
      FOptions = options;
      FDriver = aDriver;
      FDriverType = type;
      // The answer is worked out only when the state changes and is reused by later calls, which
      // return it below.
      FBuiltInDriver = IsBuiltInDriver(aDriver);
      FDialect = dialect;
      FStrategy = strategy;
      FQuoteChar = aBuilder->FQuoteChar;
    }
    return FBuiltInDriver;
  }

  void Clear() {
    FEntries.clear();
    // These pointers lead into FEntries and would dangle after the clear.
    for (const TEntry*& last : FLast) last = nullptr;
  }

  // A multimap, because different statements may share a hash; Matches picks the right one.
  std::unordered_multimap<size_t, TEntry> FEntries;
  const TEntry* FLast[skWhereKey + 1] = {};  // the entry last found or kept, per statement
  std::unordered_set<std::string> FSafeNames;
  uint64_t FGeneration = 0;  // new with every state the texts are kept under
  // Reaching the limit empties the whole cache: with 512 texts kept, storing another clears them
  // and leaves one.
  static constexpr size_t kMaxEntries = 512;
  static constexpr size_t kMaxNames = 4096;

private:
  bool FValid = false;
  uint32_t FOptions = 0;
  const TSQLDriver* FDriver = nullptr;
  const std::type_info* FDriverType = nullptr;
  bool FBuiltInDriver = false;
  TSQLDialect FDialect = dVanilla;
  TReservedWordStrategy FStrategy = rwsNone;
  std::string FQuoteChar;
};

// One lookup: the kept text of a statement, or the place to keep the text once it is built.
class TDvSQLBuilder::TCacheProbe {
public:
  // Ends in one of three states: no cache (FCache is null and Store does nothing), a hit (FHit is
  // set), or a miss with the hash ready for Store. The table and the map array are held by
  // reference, so a probe must stay within the call that made it.
  TCacheProbe(TDvSQLBuilder* aBuilder, TStatementKind aKind, uint32_t aStatementOptions, const std::string& aTable,
              const TDvFieldMapArray& aMap, const TDvFieldMap* aExtra = nullptr)
      : FKind(aKind), FStatementOptions(aStatementOptions), FTable(aTable), FMap(aMap), FExtra(aExtra) {
    if (!aBuilder->Caches()) return;
    FCache = aBuilder->FCache.get();
    // The same statement as the last time is the common case: no hash needed.
    if (const TStatementCache::TEntry* last = FCache->FLast[aKind]; last && Matches(*last)) {
      FHit = &last->Text;
      return;
    }
    THash h;
    h.Add(static_cast<uint32_t>(aKind));
    h.Add(aStatementOptions);
    h.Add(aTable);
    // Order counts, but nil entries are skipped here, in Store and in Matches alike, so {a, nil,
    // b} finds the text kept for {a, b}. The three loops must go on agreeing on this.
    for (const TDvFieldMap* f : aMap)
      if (f) {
        h.Add(f->GetFieldName());
        h.Add(f->Options().Bits());
      }
    if (aExtra) {
      h.Add(aExtra->GetFieldName());
      h.Add(aExtra->Options().Bits());
    }
    FHash = h.Value();
    auto [first, last] = FCache->FEntries.equal_range(FHash);
    for (auto it = first; it != last; ++it)
      if (Matches(it->second)) {
        FHit = &it->second.Text;
        // Remembered so that the next probe of this kind can try it before hashing.
        FCache->FLast[aKind] = &it->second;
        return;
      }
    FHashed = true;
  }

  // Null on a miss. The pointer leads into a cache entry and is good only until the cache is
  // cleared, so callers copy the text before doing anything else.
  const std::string* Hit() const { return FHit; }

  void Store(const std::string& aText) {
    if (!FCache || FHit || !FHashed) return;
    // Clearing here is harmless to this probe: it has no hit, so it points at no entry.
    if (FCache->FEntries.size() >= TStatementCache::kMaxEntries) FCache->Clear();
    TStatementCache::TEntry e{FKind, FStatementOptions, FTable, {}, aText};
    for (const TDvFieldMap* f : FMap)
      if (f) e.Fields.push_back({f->GetFieldName(), f->Options().Bits(), f, f->Stamp()});
    if (FExtra) e.Fields.push_back({FExtra->GetFieldName(), FExtra->Options().Bits(), FExtra, FExtra->Stamp()});
    // Elements of an unordered container keep their address when it rehashes, so FLast stays valid
    // until the entries are cleared.
    FCache->FLast[FKind] = &FCache->FEntries.emplace(FHash, std::move(e))->second;
  }

private:
  // i counts the non-nil fields seen. For an entry with fields a and b, a map of a, b, c fails
  // inside the loop when i reaches 2, and a map of a alone fails at the end because 1 is not 2.
  bool Matches(const TStatementCache::TEntry& aEntry) const {
    if (aEntry.Kind != FKind || aEntry.StatementOptions != FStatementOptions || !SameNameBytes(aEntry.Table, FTable))
      return false;
    size_t i = 0;
    const size_t n = aEntry.Fields.size();
    for (const TDvFieldMap* f : FMap) {
      if (!f) continue;
      if (i == n || !Same(aEntry.Fields[i], f)) return false;
      ++i;
    }
    if (FExtra) {
      if (i == n || !Same(aEntry.Fields[i], FExtra)) return false;
      ++i;
    }
    return i == n;
  }
  static bool Same(const TStatementCache::TField& aField, const TDvFieldMap* aMap) {
    if (aField.Map == aMap && aField.Stamp != 0 && aField.Stamp == aMap->Stamp()) return true;
    // Compares by content, so a different map object with the same name and options still finds
    // the text.
    return aField.Options == aMap->Options().Bits() && SameNameBytes(aField.Name, aMap->GetFieldName());
  }

  TStatementCache* FCache = nullptr;
  const std::string* FHit = nullptr;
  size_t FHash = 0;
  bool FHashed = false;
  TStatementKind FKind;
  uint32_t FStatementOptions;
  const std::string& FTable;
  const TDvFieldMapArray& FMap;
  const TDvFieldMap* FExtra;
};

bool TDvSQLBuilder::Caches() {
  // Another class may answer differently for the same state (its own patterns, keywords, names).
  const TSQLDriver* driver = FDriver.Current();
  // Without a current driver there is no state to compare, so a statement whose probe runs before
  // the driver exists is not kept. OwnClass must run before FCache is used, as it creates the
  // cache.
  if (!driver || !OwnClass()) return false;
  return FCache->Sync(this, driver);
}

// Caches comes first because its Sync may renew the generation; reading it earlier could return an
// outdated value.
uint64_t TDvSQLBuilder::TextGeneration() { return Caches() ? FCache->FGeneration : 0; }

bool TDvSQLBuilder::LogsSQL() const {
  TDvLogger* logger = GetLogger();
  return logger && logger->IsKindActive(lkSQL);
}

bool TDvSQLBuilder::OwnClass() {
  if (!FCache) {
    // The class is tested only while there is no cache; once made, the cache itself proves that
    // the test passed. A builder of a derived class gets false here each time.
    if (typeid(*this) != typeid(TDvSQLBuilder)) return false;
    FCache = std::make_unique<TStatementCache>();
  }
  return true;
}

DV_SERVICE_SLOT(TDvSQLBuilder, dmoSql, SErrSQLBuilderCreated, false)

TDvSQLBuilder* DvSQLBuilder() { return TDvSQLBuilder::Instance(); }

TDvSQLBuilder::TDvSQLBuilder(TComponent* aOwner) : TDvBaseComponent(aOwner), FQuoteChar("\"") {}

// Defined here because destroying the unique_ptr needs the complete TStatementCache, which the
// header only declares.
TDvSQLBuilder::~TDvSQLBuilder() = default;

// ---------------------------------------------------------------------------------------------
// Pieces

bool TDvSQLBuilder::AddSep(std::string& aText, TSeparatorType aType) {
  // Loops can call this before every item: the first finds the text empty and gets no separator.
  // For items a and b the result is "a,b", or "a, b" with sboSpaceAfterSeparator.
  if (aText.empty()) return false;
  const bool spaced = FOptions.Contains(sboSpaceAfterSeparator);
  switch (aType) {
    // AND is always set off by spaces, whatever the option says, as a word needs them.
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

TUTF8StringArray TDvSQLBuilder::GetUnsafeIdentifierPatterns() { return DvUnsafeIdentifierPatterns(); }

bool TDvSQLBuilder::IsSafeIdentifier(const std::string& S) {
  // The names are checked against this class's own patterns once each; another class's patterns
  // are asked for every check.
  TStatementCache* cache = OwnClass() ? FCache.get() : nullptr;
  if (cache) {
    // Only names that passed are remembered; an unsafe one goes through the full check each time.
    if (cache->FSafeNames.count(S)) return true;
    for (const char* pattern : kUnsafePatterns)
      if (S.find(pattern) != std::string::npos) return false;
  } else {
    for (const std::string& pattern : GetUnsafeIdentifierPatterns())
      if (!pattern.empty() && S.find(pattern) != std::string::npos) return false;
  }
  // Parameters are named after columns and always written bare, so quoting is no shelter.
  if (!IsPlainSQLIdentifier(S)) return false;
  if (cache) {
    // At 4096 names the set starts over, which costs only repeated checks.
    if (cache->FSafeNames.size() >= TStatementCache::kMaxNames) cache->FSafeNames.clear();
    cache->FSafeNames.insert(S);
  }
  return true;
}

void TDvSQLBuilder::CheckSafeIdentifier(const std::string& S, const std::string& aOperation) {
  if (!IsSafeIdentifier(S)) RaiseError(aOperation, SErrUnsafeIdentifier, {S});
}

std::string TDvSQLBuilder::MaybeQuoteIdentifier(const std::string& S, TIdentifierType aType, bool aForce) {
  (void)aType;
  // The check precedes both branches, so quoting doesn't let an unsafe name through and the driver
  // isn't handed one either.
  CheckSafeIdentifier(S, "MaybeQuoteIdentifier");
  if (FOptions.Contains(sboQuoteIdentifiers) || aForce) return DvQuoteWith(S, FQuoteChar);
  return GetDriver()->TransformIdentifier(S);
}

std::string TDvSQLBuilder::Keyword(TSQLKeyWord aKeyWord) {
  std::string result = TKeywordHelper::ToString(aKeyWord);
  if (FOptions.Contains(sboKeyWordsLowerCase)) result = LowerCase(result);
  return result;
}

// Fields with the same column name share one parameter. In an UPDATE, a column that is both set
// and part of the key therefore takes one bound value in both places.
std::string TDvSQLBuilder::GetParamName(TDvFieldMap* F) { return F->GetFieldName(); }

// Only the table prefix carries over; GetWhereKey looks at sboAlwaysPrependTable by itself.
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
  if (LogsSQL()) GetLogger()->Log(this, lkSQL, aSQL);
}

// ---------------------------------------------------------------------------------------------
// Driver answers

bool TDvSQLBuilder::SupportsReturningClause() { return GetDriver()->SupportsReturningClause(); }

std::string TDvSQLBuilder::GetPostInsertValueSQL() { return GetDriver()->GetPostInsertValueSQL(); }

const std::string& TDvSQLBuilder::PostInsertValueSQL() {
  const TSQLDriver* driver = GetDriver();
  const std::type_info* type = &typeid(*driver);
  if (driver == FPostInsertDriver && type == FPostInsertType) return FPostInsertSQL;
  // Clears the key before the text changes. Otherwise, after driver A's text was kept and driver
  // B's, not to be kept, overwrote it, going back to A would return B's text.
  FPostInsertDriver = nullptr;
  FPostInsertSQL = GetPostInsertValueSQL();
  if (OwnClass() && IsBuiltInDriver(driver)) {
    FPostInsertDriver = driver;
    FPostInsertType = type;
  }
  return FPostInsertSQL;
}

std::string TDvSQLBuilder::GetSequenceNextValSQL(const std::string& aSequenceName) {
  CheckSafeIdentifier(aSequenceName, "GetSequenceNextValSQL");
  return GetDriver()->GetSequenceNextValSQL(aSequenceName);
}

// The auto-increment columns are those GetInsertSQL leaves out of its list, so the clause reports
// the values the database gave them.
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
  TCacheProbe probe(this, skWhereKey, aWhereOptions.Bits(), aTable, aMap);
  if (const std::string* hit = probe.Hit()) return *hit;
  const bool qualified = aWhereOptions.Contains(woPrependTable) || FOptions.Contains(sboAlwaysPrependTable);
  TIdentifiers ids(this, aTable);
  std::string result;
  for (TDvFieldMap* f : aMap) {
    if (!f || !f->HasOption(foInKey)) continue;
    AddSep(result, stAnd);
    result += '(';
    result += ids.Column(f, qualified);
    // The text is never empty here, since the parenthesis and column were just added, so the
    // equals sign is always written.
    AddSep(result, stEqual);
    result += ':';
    result += GetParamName(f);
    result += ')';
  }
  // An empty text is kept too. A later probe still reports it as a hit, because a hit is told by
  // the pointer and not by the length.
  probe.Store(result);
  return result;
}

std::string TDvSQLBuilder::GetSelectSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLSelectOptions aSelectOptions) {
  // The probe may come before the checks below: a call that raises doesn't reach Store, so a kept
  // text has already passed them.
  TCacheProbe probe(this, skSelect, aSelectOptions.Bits(), aTable, aMap);
  if (const std::string* hit = probe.Hit()) {
    std::string text = *hit;  // a log handler may build statements of its own
    LogSQL(text);
    return text;
  }
  const bool listOnly = aSelectOptions.Contains(soFieldListOnly);
  // A bare field list may do without a table name, as there is no FROM to write.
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
  // With no selectable field the result is an empty string rather than a SELECT without columns.
  if (!list.empty() && !listOnly)
    result = Keyword(kwSelect) + " " + list + " " + Keyword(kwFrom) + " " + ids.Table();
  else
    result = std::move(list);
  probe.Store(result);
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetInsertSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLInsertOptions aInsertOptions) {
  TCacheProbe probe(this, skInsert, aInsertOptions.Bits(), aTable, aMap);
  if (const std::string* hit = probe.Hit()) {
    std::string text = *hit;  // a log handler may build statements of its own
    LogSQL(text);
    return text;
  }
  if (aTable.empty()) RaiseError("GetInsertSQL", SErrEmptyTableName);
  const bool qualified = aInsertOptions.Contains(ioPrependTable) || FOptions.Contains(sboAlwaysPrependTable);
  TIdentifiers ids(this, aTable);
  std::string columns, values;
  for (TDvFieldMap* f : aMap) {
    if (!f || !f->HasOption(foInInsert) || f->HasOption(foAutoInc)) continue;
    // Columns and values grow in the same turn, so the nth parameter always belongs to the nth
    // column.
    AddSep(columns, stComma);
    columns += ids.Column(f, qualified);
    AddSep(values, stComma);
    values += ':';
    values += GetParamName(f);
  }
  std::string result;
  if (!columns.empty()) {
    result = Keyword(kwInsert) + " " + Keyword(kwInto) + " " + ids.Table();
    // Without the field list, the database matches the values to the table's columns by position,
    // so the order of the field maps then matters.
    if (!aInsertOptions.Contains(ioSkipFieldList)) result += " (" + columns + ")";
    result += " " + Keyword(kwValues) + " (" + values + ")";
  }
  result += GetReturningClause(aMap);
  probe.Store(result);
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetUpdateSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLUpdateOptions aUpdateOptions) {
  TCacheProbe probe(this, skUpdate, aUpdateOptions.Bits(), aTable, aMap);
  if (const std::string* hit = probe.Hit()) {
    std::string text = *hit;  // a log handler may build statements of its own
    LogSQL(text);
    return text;
  }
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
  // Gives only the assignments, such as "a=:a,b=:b", without keyword, table or condition.
  if (aUpdateOptions.Contains(uoFieldListOnly)) {
    result = std::move(list);
  } else {
    result = Keyword(kwUpdate) + " " + ids.Table() + " " + Keyword(kwSet) + " " + list;
    if (!aUpdateOptions.Contains(uoSkipWhere)) {
      // This runs a probe of its own and may clear a full cache. The outer probe is on its miss
      // path and holds no entry, so it can still store afterwards.
      const std::string where = GetWhereKey(aTable, aMap, UpdateToWhereOptions(aUpdateOptions));
      // Without a key the statement would change every row. A caller who wants that must say so
      // with uoSkipWhere.
      if (where.empty()) RaiseError("GetUpdateSQL", SErrUpdateNoKeyFields);
      result += " " + Keyword(kwWhere) + " " + where;
    }
  }
  probe.Store(result);
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetDeleteSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                        TSQLDeleteOptions aDeleteOptions) {
  TCacheProbe probe(this, skDelete, aDeleteOptions.Bits(), aTable, aMap);
  if (const std::string* hit = probe.Hit()) {
    std::string text = *hit;  // a log handler may build statements of its own
    LogSQL(text);
    return text;
  }
  if (aTable.empty()) RaiseError("GetDeleteSQL", SErrEmptyTableName);
  const std::string where = GetWhereKey(aTable, aMap, DeleteToWhereOptions(aDeleteOptions));
  // DELETE has no option to leave out the condition, so a table without key fields always raises.
  if (where.empty()) RaiseError("GetDeleteSQL", SErrDeleteNoKeyFields);
  const std::string result = Keyword(kwDelete) + " " + Keyword(kwFrom) + " " +
                             MaybeQuoteIdentifier(aTable, itTable, false) + " " + Keyword(kwWhere) + " " + where;
  probe.Store(result);
  LogSQL(result);
  return result;
}

std::string TDvSQLBuilder::GetSoftDeleteSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                            TDvFieldMap* aSoftDeleteField) {
  if (aTable.empty()) RaiseError("GetSoftDeleteSQL", SErrEmptyTableName);
  if (!aSoftDeleteField) RaiseError("GetSoftDeleteSQL", SErrExecutorNilFieldMap);
  // The statement has no options, hence 0. The soft-delete field is part of the key, so two such
  // fields on one table get separate texts.
  TCacheProbe probe(this, skSoftDelete, 0, aTable, aMap, aSoftDeleteField);
  if (const std::string* hit = probe.Hit()) {
    std::string text = *hit;  // a log handler may build statements of its own
    LogSQL(text);
    return text;
  }
  // No options are passed, yet the key columns are still qualified when sboAlwaysPrependTable is
  // set.
  const std::string where = GetWhereKey(aTable, aMap, {});
  if (where.empty()) RaiseError("GetSoftDeleteSQL", SErrDeleteNoKeyFields);
  TIdentifiers ids(this, aTable);
  std::string result = Keyword(kwUpdate) + " " + ids.Table() + " " + Keyword(kwSet) + " ";
  result += ids.Column(aSoftDeleteField, FOptions.Contains(sboAlwaysPrependTable));
  // The equals sign is spaced whatever sboSpaceAfterSeparator says, as in "deleted = :sdparam".
  result += " = :sdparam " + Keyword(kwWhere) + " " + where;
  probe.Store(result);
  LogSQL(result);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Registry reference

void TDvRegistryRef::Set(TDvRegistry* aValue) {
  // Setting the same registry again must not drop and renew the notification. For a new one, the
  // old is unsubscribed first, so its later destruction no longer concerns this reference.
  if (aValue == FRegistry) return;
  if (FRegistry) FWatcher->RemoveFreeNotification(FRegistry);
  FRegistry = aValue;
  if (FRegistry) FRegistry->FreeNotification(FWatcher);
}

void TDvRegistryRef::Notification(TComponent* aComponent, TOperation aOperation) {
  // After this, Get falls back to the global registry instead of returning a destroyed one.
  if (aOperation == opRemove && aComponent && aComponent == FRegistry) FRegistry = nullptr;
}

void TDvSQLBuilder::Notification(TComponent* aComponent, TOperation aOperation) {
  TDvBaseComponent::Notification(aComponent, aOperation);
  FRegistry.Notification(aComponent, aOperation);
}
