/*
 * Runs SQL through cursors that a connection subclass prepares; the subclass supplies the connect,
 * transaction and prepare steps as Do... methods. A query gets its parsed text and its cursor from
 * its connection, sees to an active transaction, binds parameters by slot, executes, and reads
 * columns through fields that point back at the cursor. Cursors, parsed texts, parameter lists and
 * fields are kept for reuse, and serial and version numbers decide whether a kept one still fits.
 * Queries and transactions enter themselves in lists of the connection, which does not delete
 * them. Closing goes in a fixed order: queries, transaction, idle cursors, then the handle.
 */
#include "SQLDB.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>

// Called after a connection's own handler, and only for the event types that this connection has
// in its FLogEvents.
TDBLogNotifyEvent GlobalDBLogHook;

std::string DBEventTypeName(TDBEventType aType) {
  return GetEnumName(DvEnumTypeInfo(static_cast<TDBEventType*>(nullptr)), aType);
}

// ---------------------------------------------------------------------------------------------
// SQL text scanning

namespace {

// Compares ASCII ranges directly, so the locale has no influence and bytes from 0x80 up are not
// name characters here.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A character of a parameter name as the database reads it: also "$" and every byte of a
// multi-byte UTF-8 character.
bool IsParamNameChar(char c) { return IsNameChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80; }

// Digits are left out, so a number in the text does not start a word for IsDMLStatement.
bool IsWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

}  // namespace

// Expects s[i] to be the opening quote and returns the index after the closing one. A doubled
// quote stays inside the string: for 'it''s' the pair at 3 and 4 is stepped over, the quote at 6
// closes, and the result is 7. An unclosed string runs to the end of the text.
size_t SkipSQLQuoted(std::string_view s, size_t i, bool aBackslashEscapes) {
  const size_t n = s.size();
  const char c = s[i];
  size_t j = i + 1;
  while (j < n) {
    if (aBackslashEscapes && s[j] == '\\') {
      // This may step past n when the backslash is the last character; the loop then ends and n is
      // returned.
      j += 2;
      continue;
    }
    if (s[j] == c) {
      if (j + 1 < n && s[j + 1] == c) {
        j += 2;
        continue;
      }
      return j + 1;
    }
    ++j;
  }
  return n;
}

size_t SkipSQLNonCode(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char c = s[i];
  if (c == '\'' || c == '"' || c == '`') return SkipSQLQuoted(s, i);
  if (c == '[') {
    size_t p = s.find(']', i + 1);
    return p == std::string_view::npos ? n : p + 1;
  }
  if (c == '-' && i + 1 < n && s[i + 1] == '-') {
    size_t p = s.find('\n', i + 2);
    return p == std::string_view::npos ? n : p + 1;
  }
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    size_t p = s.find("*/", i + 2);
    return p == std::string_view::npos ? n : p + 2;
  }
  return i;
}

namespace {

// Calls aVisit(begin, end) for each ":name" token of aSQL, in text order; begin is the index of
// the ":".
template <class TVisit>
void ScanSQLParams(std::string_view aSQL, TVisit&& aVisit) {
  const size_t n = aSQL.size();
  size_t i = 0;
  while (i < n) {
    size_t j = SkipSQLNonCode(aSQL, i);
    if (j != i) {
      i = j;
      continue;
    }
    if (aSQL[i] != ':') {
      ++i;
      continue;
    }
    // Both colons are stepped over: passing only the first would let the second start a parameter,
    // so that "x::int" would ask for one named "int".
    if (i + 1 < n && aSQL[i + 1] == ':') {  // a cast, "value::type"
      i += 2;
      continue;
    }
    j = i + 1;
    while (j < n && IsParamNameChar(aSQL[j])) ++j;
    // A ":" with no name character after it is ordinary text and gives no parameter.
    if (j > i + 1) {
      aVisit(i, j);
      i = j;
    } else {
      ++i;
    }
  }
}

}  // namespace

// Gives each name once, in the order and spelling of its first use, and compares without regard to
// case: ":a + :B + :A" gives "a" and "B".
std::vector<std::string> ExtractSQLParamNames(std::string_view aSQL) {
  std::vector<std::string> names;
  ScanSQLParams(aSQL, [&](size_t aBegin, size_t aEnd) {
    std::string_view name = aSQL.substr(aBegin + 1, aEnd - aBegin - 1);
    bool known = std::any_of(names.begin(), names.end(), [&](const std::string& s) { return SameText(s, name); });
    if (!known) names.emplace_back(name);
  });
  return names;
}

// Unlike ExtractSQLParamNames, this makes one slot for each use of a name. With "?" as
// placeholder, "x=:a or y=:a" becomes "x=? or y=?", the slot names are "a" and "a", and the
// offsets are 2 and 9. Offsets count in the returned text, not in aSQL.
std::string ReplaceSQLParams(std::string_view aSQL,
                             const std::function<std::string(int aSlot, std::string_view aName)>& aPlaceholder,
                             std::vector<std::string>& aSlotNames, std::vector<size_t>* aSlotOffsets) {
  aSlotNames.clear();
  if (aSlotOffsets) aSlotOffsets->clear();
  std::string out;
  out.reserve(aSQL.size());
  size_t done = 0;
  ScanSQLParams(aSQL, [&](size_t aBegin, size_t aEnd) {
    std::string_view name = aSQL.substr(aBegin + 1, aEnd - aBegin - 1);
    out.append(aSQL.substr(done, aBegin - done));
    if (aSlotOffsets) aSlotOffsets->push_back(out.size());
    // The number of slots so far is the zero-based number of this one, so the name is added only
    // after the call.
    out += aPlaceholder(static_cast<int>(aSlotNames.size()), name);
    aSlotNames.emplace_back(name);
    done = aEnd;
  });
  out.append(aSQL.substr(done));
  return out;
}

// The first word outside parentheses decides, unless it is WITH; then the scan goes on to the main
// verb. "WITH x AS (SELECT 1) DELETE FROM t" passes over x, AS and the parentheses and returns
// true at DELETE. Text without any word returns false.
bool IsDMLStatement(std::string_view aSQL) {
  const size_t n = aSQL.size();
  size_t i = 0;
  int depth = 0;
  bool afterWith = false;
  while (i < n) {
    size_t j = SkipSQLNonCode(aSQL, i);
    if (j != i) {
      i = j;
      continue;
    }
    const char c = aSQL[i];
    if (c == '(') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      --depth;
      ++i;
      continue;
    }
    if (!IsWordStart(c)) {
      ++i;
      continue;
    }
    j = i;
    while (j < n && (IsNameChar(aSQL[j]) || aSQL[j] == '$')) ++j;
    std::string_view word = aSQL.substr(i, j - i);
    i = j;
    // Words in parentheses belong to subqueries or column lists, so a SELECT inside a WITH clause
    // does not settle the kind of the whole statement.
    if (depth != 0) continue;
    if (SameText(word, "INSERT") || SameText(word, "UPDATE") || SameText(word, "DELETE") ||
        SameText(word, "REPLACE"))
      return true;
    if (!afterWith) {
      if (!SameText(word, "WITH")) return false;
      afterWith = true;
    } else if (SameText(word, "SELECT") || SameText(word, "VALUES")) {
      return false;
    }
  }
  return false;
}

void ClosedQueryFieldError(const std::string& aFieldName) {
  throw EDatabaseError(Format("Field \"%s\" cannot be read: its query is closed", {aFieldName}));
}

// Looks for fragments anywhere in the declared type, so lengths and prefixes do no harm:
// "varchar(20)" matches CHAR and gives ftString. The order of the tests is part of the result,
// because several names contain the fragment of a later test.
TFieldType FieldTypeFromDeclType(std::string_view aDeclType) {
  if (aDeclType.empty()) return ftUnknown;
  const std::string t = UpperCase(aDeclType);
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  if (has("BOOL")) return ftBoolean;
  // Has to come before the DATE and TIME tests, since DATETIME contains both words and TIMESTAMP
  // contains TIME.
  if (has("DATETIME") || has("TIMESTAMP")) return ftDateTime;
  if (has("DATE")) return ftDate;
  if (has("TIME")) return ftTime;
  if (has("INT")) {
    // These names also contain INT, so they are picked out before the 64-bit default below.
    if (has("SMALLINT") || has("TINYINT")) return ftSmallint;
    if (has("MEDIUMINT")) return ftInteger;
    return ftLargeint;  // INTEGER holds 64 bits in SQLite
  }
  if (has("CLOB") || has("TEXT")) return ftMemo;
  if (has("CHAR")) return ftString;
  if (has("BLOB") || has("BINARY") || has("BYTEA")) return ftBlob;
  if (has("REAL") || has("FLOA") || has("DOUB") || has("NUMERIC") || has("DECIMAL")) return ftFloat;
  if (has("GUID") || has("UUID")) return ftString;
  return ftUnknown;
}

namespace {

// Counted up before use, so the first cursor gets 1 and 0 stays free for "no cursor", as
// BuildFields uses it. A serial also tells a new cursor from a freed one that had the same
// address.
std::atomic<uint64_t> gCursorSerial{0};

// A result column read through the cursor's generic column access.
class TCursorField final : public TField {
public:
  TCursorField(const TSQLQuery* aQuery, const TSQLCursor* aCursor, int aColumn, std::string aName,
               TFieldType aType)
      : TField(std::move(aName), aType), FQuery(aQuery), FCursor(aCursor), FColumn(aColumn) {}

  const TSQLCursor* Cursor() const { return FCursor; }
  void SetQuery(const TSQLQuery* aQuery) { FQuery = aQuery; }

protected:
  // Three states: on a row the cursor answers; on a closed query this raises; on an open query
  // without a row (an empty result, or past the last row) the value is null. The cursor is touched
  // only in the first state.
  TDBValueKind GetKind() const override {
    if (FQuery->HasRow()) return FCursor->ColumnKind(FColumn);
    if (!FQuery->Active()) ClosedQueryFieldError(FieldName());
    return dvkNull;
  }
  TDBValueRef GetValue() const override {
    if (FQuery->HasRow()) return FCursor->ColumnValue(FColumn);
    if (!FQuery->Active()) ClosedQueryFieldError(FieldName());
    return TDBValueRef{};
  }

private:
  const TSQLQuery* FQuery;
  const TSQLCursor* FCursor;
  int FColumn;
};

}  // namespace

// The hash is taken from the stored FSQL, as aSQL has been moved from. TIdleCursors looks texts up
// with the same hash function, so the two have to change together.
TSQLCursor::TSQLCursor(std::string aSQL, bool aIsDML)
    : FSQL(std::move(aSQL)),
      FIsDML(aIsDML),
      FSerial(++gCursorSerial),
      FHash(std::hash<std::string_view>()(FSQL)) {}

TSQLCursor::~TSQLCursor() {
  for (TField* f : FSpareFields) delete f;
}

TField* TSQLCursor::CreateField(const TSQLQuery* aQuery, int aColumn, std::string aName, TFieldType aType) {
  return new TCursorField(aQuery, this, aColumn, std::move(aName), aType);
}

// All fields are checked before the first is changed: on false, each field still has its former
// query and the caller can delete the list.
bool TSQLCursor::AttachFields(const std::vector<TField*>& aFields, const TSQLQuery* aQuery) {
  for (TField* f : aFields) {
    auto* cf = dynamic_cast<TCursorField*>(f);
    if (!cf || cf->Cursor() != this) return false;
  }
  for (TField* f : aFields) static_cast<TCursorField*>(f)->SetQuery(aQuery);
  return true;
}

// Takes ownership of the fields. One list is kept per cursor, so an earlier one is deleted first;
// the version says for which columns the list was made.
void TSQLCursor::KeepFields(std::vector<TField*>&& aFields, uint64_t aColumnsVersion) noexcept {
  for (TField* f : FSpareFields) delete f;
  FSpareFields.clear();
  FSpareFields.swap(aFields);
  FSpareFieldsVersion = aColumnsVersion;
}

// Ownership passes to the caller and the cursor keeps nothing. The kept version number stays as it
// was, so it says nothing once the list is empty.
std::vector<TField*> TSQLCursor::TakeFields() noexcept {
  std::vector<TField*> fields;
  fields.swap(FSpareFields);
  return fields;
}

// aSlotMap[slot] is the index of a parameter in aParams. With parameters a and b and slots named
// a, b, a, the map is 0, 1, 0 and the value of a is bound twice. Indexes are not checked here, so
// the map must have been made for this very list.
void TSQLCursor::BindAll(const TParams& aParams, const std::vector<int>& aSlotMap, bool aCopy) {
  auto params = aParams.begin();
  for (size_t slot = 0; slot < aSlotMap.size(); ++slot)
    Bind(static_cast<int>(slot), params[aSlotMap[slot]]->ValueRef(), aCopy);
}

namespace {

// Takes aQuery out of aList, where it is at most once; queries mostly go in the order they came.
void RemoveQuery(std::vector<TSQLQuery*>& aList, const TSQLQuery* aQuery) {
  for (size_t i = aList.size(); i-- > 0;)
    if (aList[i] == aQuery) {
      aList.erase(aList.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The idle prepared statements of a connection, newest first: the two newest in hand, the
// others in a chain from the most recently used to the least with an index by text (open
// addressing with linear probing, at most half full). Taking and putting back allocate nothing
// once the index has grown to the cache's size.
class TIdleCursors {
public:
  // Cursors are owned while they are idle here. Take and Remove hand one over without deleting it,
  // and the caller then has to free it or put it back.
  ~TIdleCursors() { Clear(); }

  size_t Count() const { return FCount + (FHot[0] ? 1 : 0) + (FHot[1] ? 1 : 0); }
  // Whatever is in the chain was pushed out of FHot by later cursors, so its tail is older than
  // both hot entries. Returns nullptr when nothing is idle.
  TSQLCursor* Oldest() const { return FOldest ? FOldest : FHot[1] ? FHot[1] : FHot[0]; }

  // Removes and returns an idle statement of that text, nullptr when none. aHint with its
  // serial: a statement of that text that may be idle here (it is not dereferenced unless it is).
  TSQLCursor* Take(std::string_view aSQL, const TSQLCursor* aHint = nullptr, uint64_t aHintSerial = 0) {
    // Callers mostly run again what they ran last.
    if (aHint) {
      // The address is compared first: only when it equals that of a cursor held here may the hint
      // be dereferenced. The serial then rules out a new cursor that was allocated where the
      // hinted one had been freed.
      if (FHot[0] == aHint && aHint->Serial() == aHintSerial) return TakeHot0();
      if (FHot[1] == aHint && aHint->Serial() == aHintSerial) return TakeHot1();
    }
    if (FHot[0] && FHot[0]->SQL() == aSQL) return TakeHot0();
    if (FHot[1] && FHot[1]->SQL() == aSQL) return TakeHot1();
    return IndexTake(aSQL);
  }

  // Adds c as the most recently used.
  void Put(TSQLCursor* c) {
    // The older hot entry goes to the index before anything else changes. If growing the index
    // fails, the cache is as it was and c is not in it, which lets TSQLConnection::ReleaseCursor
    // delete c. After putting A, B and C, the hot ones are C and B, and A is in the chain.
    if (FHot[1]) IndexPut(FHot[1]);
    FHot[1] = FHot[0];
    FHot[0] = c;
  }

  // Removes c, which must be idle.
  void Remove(TSQLCursor* c) {
    if (c == FHot[0]) {
      FHot[0] = FHot[1];
      FHot[1] = nullptr;
    } else if (c == FHot[1]) {
      FHot[1] = nullptr;
    } else {
      IndexRemove(c);
    }
  }

  void Clear() {
    delete FHot[0];
    delete FHot[1];
    FHot[0] = FHot[1] = nullptr;
    for (TSQLCursor* c = FNewest; c;) {
      TSQLCursor* next = c->FOlder;
      delete c;
      c = next;
    }
    FNewest = FOldest = nullptr;
    FCount = 0;
    // Only the entries go; the table keeps its size, so filling it again needs no growing up to
    // there.
    FSlots.assign(FSlots.size(), nullptr);
  }

private:
  TSQLCursor* TakeHot0() {
    TSQLCursor* c = FHot[0];
    // The second entry moves up, so FHot[1] is never in use while FHot[0] is empty.
    FHot[0] = FHot[1];
    FHot[1] = nullptr;
    return c;
  }
  TSQLCursor* TakeHot1() {
    TSQLCursor* c = FHot[1];
    FHot[1] = nullptr;
    return c;
  }

  TSQLCursor* IndexTake(std::string_view aSQL) {
    // Also covers the table before its first growth, where size() - 1 would wrap around.
    if (FCount == 0) return nullptr;
    const size_t h = std::hash<std::string_view>()(aSQL);
    const size_t mask = FSlots.size() - 1;
    // Probing ends at an empty slot, which exists because the table is at most half full. The
    // stored hash is compared first, so texts are mostly compared only when they are equal.
    for (size_t i = h & mask; FSlots[i]; i = (i + 1) & mask) {
      TSQLCursor* c = FSlots[i];
      if (c->TextHash() == h && c->SQL() == aSQL) {
        Remove(c, i);
        return c;
      }
    }
    return nullptr;
  }

  [[gnu::noinline]] void IndexPut(TSQLCursor* c) {
    // Grows before inserting: 16 slots hold 8 cursors, and for the ninth (8 + 1) * 2 = 18 exceeds
    // 16, so the table goes to 32. The empty table grows to 16 on its first use in the same way.
    if ((FCount + 1) * 2 > FSlots.size()) Grow();
    const size_t mask = FSlots.size() - 1;
    size_t i = c->TextHash() & mask;
    while (FSlots[i]) i = (i + 1) & mask;
    FSlots[i] = c;
    c->FOlder = FNewest;
    c->FNewer = nullptr;
    if (FNewest) FNewest->FNewer = c;
    FNewest = c;
    if (!FOldest) FOldest = c;
    ++FCount;
  }

  // Searches by address and not by text, as several idle cursors may have the same text. c has to
  // be in the table: finding it is the only end of the search.
  void IndexRemove(TSQLCursor* c) {
    const size_t mask = FSlots.size() - 1;
    size_t i = c->TextHash() & mask;
    while (FSlots[i] != c) i = (i + 1) & mask;
    Remove(c, i);
  }

  void Remove(TSQLCursor* c, size_t aSlot) {
    // Unlink from the chain.
    if (c->FNewer) c->FNewer->FOlder = c->FOlder; else FNewest = c->FOlder;
    if (c->FOlder) c->FOlder->FNewer = c->FNewer; else FOldest = c->FNewer;
    c->FNewer = c->FOlder = nullptr;
    --FCount;
    // Backward-shift deletion keeps every probe sequence unbroken.
    const size_t mask = FSlots.size() - 1;
    size_t hole = aSlot;
    for (size_t j = (hole + 1) & mask; FSlots[j]; j = (j + 1) & mask) {
      // Example with 16 slots and the hole at 3: an entry at 5 whose home is 4 stays, since its
      // probing starts after the hole. One at 5 whose home is 3 moves to 3, because a lookup
      // starting at 3 would stop at the gap and miss it; 5 is then the new hole. The second half
      // of the test covers runs that wrap from slot 15 to 0.
      const size_t home = FSlots[j]->TextHash() & mask;
      // Move j into the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        FSlots[hole] = FSlots[j];
        hole = j;
      }
    }
    FSlots[hole] = nullptr;
  }

  void Grow() {
    // The size starts at 16 and doubles, so it stays a power of two and size - 1 works as the
    // mask. Entries are placed anew by following the chain, which itself does not change, and the
    // old table stays in use until the new one is complete.
    std::vector<TSQLCursor*> slots(FSlots.empty() ? 16 : FSlots.size() * 2, nullptr);
    const size_t mask = slots.size() - 1;
    for (TSQLCursor* c = FNewest; c; c = c->FOlder) {
      size_t i = c->TextHash() & mask;
      while (slots[i]) i = (i + 1) & mask;
      slots[i] = c;
    }
    FSlots.swap(slots);
  }

  TSQLCursor* FHot[2] = {nullptr, nullptr};  // newest first
  std::vector<TSQLCursor*> FSlots;
  TSQLCursor* FNewest = nullptr;
  TSQLCursor* FOldest = nullptr;
  size_t FCount = 0;  // in the chain
};


// ---------------------------------------------------------------------------------------------
// TSQLConnection

TSQLConnection::TSQLConnection(TComponent* aOwner)
    : TComponent(aOwner), FParams(std::make_unique<TStringList>()), FIdle(std::make_unique<TIdleCursors>()) {}

// Queries and transactions may outlive the connection, so their pointers to it are cleared; their
// own destructors then leave it alone. Closing comes first because it still needs those lists.
TSQLConnection::~TSQLConnection() {
  CloseForDestruction();
  for (auto& list : FSpareParams)
    for (TParam* p : list) delete p;
  FSpareParams.clear();
  for (TSQLQuery* q : FQueries) {
    q->FCursor = nullptr;
    q->FDataBase = nullptr;
  }
  for (TSQLTransaction* t : FTransactions) t->FDataBase = nullptr;
  FQueries.clear();
  FTransactions.clear();
  FTransaction = nullptr;
  FActiveTransaction = nullptr;
}

// Virtual calls made from a base destructor do not reach the subclass any more, so a subclass with
// a handle to release has to close in its own destructor. A second call finds the connection
// closed and does nothing.
void TSQLConnection::CloseForDestruction() noexcept {
  try {
    Close();
  } catch (...) {
  }
}

void TSQLConnection::NotConnected() const {
  throw EDatabaseError(Format("%s: the connection is not open", {ClassName()}));
}

void TSQLConnection::SetDatabaseName(const std::string& aValue) {
  if (aValue == FDatabaseName) return;
  if (FConnected)
    throw EDatabaseError("Cannot change the database name of an open connection");
  FDatabaseName = aValue;
}

void TSQLConnection::SetConnected(bool aValue) {
  if (aValue)
    Open();
  else
    Close();
}

void TSQLConnection::Open() {
  if (FConnected) return;
  if (LogActive(detCustom)) Log(detCustom, Format("Connecting to \"%s\"", {FDatabaseName}));
  DoInternalConnect();
  // Set only once the connect has succeeded; when it raises, the connection still counts as closed
  // and Open can be called again.
  FConnected = true;
}

void TSQLConnection::Close() {
  if (!FConnected) return;
  std::vector<TSQLQuery*> queries = FQueries;
  for (TSQLQuery* q : queries) {
    q->Close();
    // The cursor goes to the idle cache, which is cleared below. The query may keep fields that
    // point at that cursor, but with no row and the query closed they raise instead of reading it.
    q->ReleaseCursor();
  }
  if (TSQLTransaction* t = ActiveTransaction()) {
    try {
      RollbackFor(t);
    } catch (...) {
      // The handle is closed below, which ends the transaction anyway.
    }
  }
  FActiveTransaction = nullptr;
  if (LogActive(detCustom)) Log(detCustom, Format("Disconnecting from \"%s\"", {FDatabaseName}));
  // Set before the remaining steps, so the connection counts as closed even if the disconnect
  // raises. Idle cursors are deleted while the handle is still open, as they belong to it.
  FConnected = false;
  FIdle->Clear();
  DoInternalDisconnect();
}

void TSQLConnection::CheckConnected() {
  if (!FConnected) Open();
}

void TSQLConnection::SetTransaction(TSQLTransaction* aValue) {
  if (aValue == FTransaction) return;
  if (FTransaction && FTransaction->Active())
    throw EDatabaseError("Cannot replace the transaction of a connection while it is active");
  // Done before the assignment: moving a transaction that is active on another connection raises,
  // and FTransaction then keeps its old value.
  if (aValue && aValue->FDataBase != this) aValue->SetDataBase(this);
  FTransaction = aValue;
}

// Asks the database each time instead of relying on the pointer, so a transaction that ended on
// the server is not active here, even though FActiveTransaction may still name it. EndedByDatabase
// builds on that difference.
TSQLTransaction* TSQLConnection::ActiveTransaction() const {
  if (FActiveTransaction && FConnected && DoInTransaction()) return FActiveTransaction;
  return nullptr;
}

void TSQLConnection::Log(TDBEventType aType, const std::string& aMsg) {
  if (!FLogEvents.Contains(aType)) return;
  if (FOnLog) {
    TDBLogNotifyEvent handler = FOnLog;  // the handler may replace itself
    handler(this, aType, aMsg);
  }
  if (GlobalDBLogHook) {
    TDBLogNotifyEvent hook = GlobalDBLogHook;
    hook(this, aType, aMsg);
  }
}

namespace {
std::atomic<uint64_t> gTextSerial{0};
constexpr size_t kMaxTexts = 256;
}  // namespace

TSQLConnection::TSQLTextInfo::~TSQLTextInfo() {
  for (TParam* p : SpareParams) delete p;
}

// Makes a text outside any connection's cache, for a query that gets its SQL before its
// connection.
TSQLConnection::PSQLTextInfo TSQLConnection::ParseText(const std::string& aSQL) {
  auto info = std::make_shared<TSQLTextInfo>();
  info->SQL = aSQL;
  info->ParamNames = ExtractSQLParamNames(info->SQL);
  info->Serial = ++gTextSerial;
  return info;
}

TSQLConnection::PSQLTextInfo TSQLConnection::TextInfo(const std::string& aSQL) {
  // The texts of the last two lookups are compared first: callers mostly alternate few texts.
  if (FRecentTexts[0] && FRecentTexts[0]->SQL == aSQL) return FRecentTexts[0];
  if (FRecentTexts[1] && FRecentTexts[1]->SQL == aSQL) {
    std::swap(FRecentTexts[0], FRecentTexts[1]);
    return FRecentTexts[0];
  }
  PSQLTextInfo info;
  auto it = FTexts.find(std::string_view(aSQL));
  if (it != FTexts.end()) {
    info = it->second;
  } else {
    // Beyond the bound, the texts start over: callers of many texts lose only the parses they
    // would have saved.
    if (FTexts.size() >= kMaxTexts) FTexts.clear();
    auto parse = std::make_shared<TSQLTextInfo>();
    parse->SQL = aSQL;
    parse->ParamNames = ExtractSQLParamNames(parse->SQL);
    parse->Serial = ++gTextSerial;
    // Marks the text as this connection's. Queries leave parameters in it or take them from it
    // only while they are on the same connection, as a query moved elsewhere still holds its old
    // text.
    parse->Owner = this;
    info = std::move(parse);
    // The key is made from the record's own copy of the text, since aSQL belongs to the caller.
    // Queries share ownership of the record, so clearing the map does not take it from them.
    FTexts.emplace(std::string_view(info->SQL), info);
  }
  FRecentTexts[1] = std::move(FRecentTexts[0]);
  FRecentTexts[0] = info;
  return info;
}

TSQLCursor* TSQLConnection::AcquireCursor(const std::string& aSQL) { return AcquireCursor(aSQL, nullptr, 0); }

// The caller has the cursor to itself until it hands it to ReleaseCursor. A closed connection
// skips the cache here, and PrepareCursor opens it first.
TSQLCursor* TSQLConnection::AcquireCursor(const std::string& aSQL, const TSQLCursor* aHint, uint64_t aHintSerial) {
  if (FConnected)
    if (TSQLCursor* c = FIdle->Take(aSQL, aHint, aHintSerial)) return c;
  return PrepareCursor(aSQL, aHint, aHintSerial);
}

[[gnu::noinline]] TSQLCursor* TSQLConnection::PrepareCursor(const std::string& aSQL, const TSQLCursor* aHint,
                                                            uint64_t aHintSerial) {
  CheckConnected();
  if (TSQLCursor* c = FIdle->Take(aSQL, aHint, aHintSerial)) return c;
  if (!RunningInternal() && LogActive(detPrepare)) Log(detPrepare, aSQL);
  TSQLCursor* c = DoPrepareCursor(aSQL);
  ++FPrepareCount;
  return c;
}

// Takes the cursor over in every case, also when it raises: it is then already deleted and the
// caller must not use or free it. The cursor that makes the cache exceed its size pushes out the
// least recently used one.
void TSQLConnection::ReleaseCursor(TSQLCursor* aCursor) {
  if (!aCursor) return;
  if (!FConnected || FCacheSize == 0) {
    delete aCursor;
    return;
  }
  try {
    aCursor->MakeIdle();
    FIdle->Put(aCursor);
  } catch (...) {
    delete aCursor;
    throw;
  }
  if (FIdle->Count() > static_cast<size_t>(FCacheSize)) TrimCache();
}

// This and the next three raise for a connection class that does not override them.
void TSQLConnection::DoStartTransaction() { NotConnected(); }
void TSQLConnection::DoCommit() { NotConnected(); }
void TSQLConnection::DoRollback() { NotConnected(); }
TSQLCursor* TSQLConnection::DoPrepareCursor(const std::string&) { NotConnected(); }

bool TSQLConnection::IsDuplicateKeyError(const EDatabaseError&) const { return false; }

// A negative size counts as 0, which turns the cache off: idle cursors are deleted at once, and
// later ones as they are released.
void TSQLConnection::SetStatementCacheSize(int aValue) {
  FCacheSize = aValue < 0 ? 0 : aValue;
  TrimCache();
}

int TSQLConnection::CachedStatementCount() const { return static_cast<int>(FIdle->Count()); }

[[gnu::noinline]] void TSQLConnection::TrimCache() {
  while (FIdle->Count() > static_cast<size_t>(FCacheSize)) {
    TSQLCursor* victim = FIdle->Oldest();
    // Removed before it is deleted, because unlinking reads the cursor's hash and neighbours.
    FIdle->Remove(victim);
    delete victim;
  }
}

std::string TSQLConnection::TableListSQL(bool) const {
  throw EDatabaseError(Format("%s cannot list tables", {ClassName()}));
}

// Runs a statement of the connection's own; PrepareCursor sees the flag and does not log it. The
// flag's destructor restores the former value, so nested calls and exceptions leave it right.
void TSQLConnection::RunInternal(const std::string& aSQL) {
  struct TFlag {
    bool& F;
    bool Old;
    explicit TFlag(bool& f) : F(f), Old(f) { F = true; }
    ~TFlag() { F = Old; }
  } flag(FRunningInternal);
  TSQLCursor* c = AcquireCursor(aSQL);
  try {
    // Rows are fetched and dropped so that the statement runs to its end.
    for (bool row = c->Execute(); row; row = c->Fetch()) {
    }
  } catch (...) {
    ReleaseCursor(c);
    throw;
  }
  ReleaseCursor(c);
}

namespace {
const char* const kEndedByDatabase =
    "The transaction was ended by the database (its work is lost); roll it back before going on";
}  // namespace

// FRolledBackByDatabase has to be set too: a transaction that is merely no longer open on the
// server is not reported as lost.
bool TSQLConnection::EndedByDatabase() const {
  return FActiveTransaction && FRolledBackByDatabase && FConnected && !DoInTransaction();
}

void TSQLConnection::StartTransactionFor(TSQLTransaction* aTransaction) {
  CheckConnected();
  // A transaction the database ended on its own (a statement that rolled it back) is not
  // replaced silently: what ran in it is gone, and its owner has to learn that first.
  if (EndedByDatabase()) throw EDatabaseError(kEndedByDatabase);
  if (ActiveTransaction() == aTransaction) throw EDatabaseError("The transaction is already active");
  if (LogActive(detCustom)) Log(detCustom, "Start transaction");
  DoStartTransaction();
  // Changed only after the start succeeded, so a failed start does not make aTransaction active.
  FRolledBackByDatabase = false;
  FActiveTransaction = aTransaction;
}

void TSQLConnection::CloseQueriesOf(TSQLTransaction* aTransaction) {
  std::vector<TSQLQuery*> queries = aTransaction->FQueries;
  for (TSQLQuery* q : queries) q->Close();
}

// When the database has ended the transaction, the pointer is cleared before raising: the caller
// learns of the loss once, and a further Commit does nothing. A transaction that is not the active
// one is ignored without an error.
void TSQLConnection::CommitFor(TSQLTransaction* aTransaction) {
  if (FActiveTransaction == aTransaction && EndedByDatabase()) {
    CloseQueriesOf(aTransaction);
    FActiveTransaction = nullptr;
    throw EDatabaseError(kEndedByDatabase);
  }
  if (ActiveTransaction() != aTransaction) return;
  CloseQueriesOf(aTransaction);
  if (LogActive(detCommit)) Log(detCommit, "Commit");
  try {
    DoCommit();
  } catch (...) {
    // A failed COMMIT may leave the transaction open (deferred constraints): then it stays
    // active, so that the caller can roll it back.
    if (!DoInTransaction()) FActiveTransaction = nullptr;
    throw;
  }
  FActiveTransaction = nullptr;
}

// Here a transaction ended by the database counts as success, since its work is gone already.
// Clearing the pointer is what lets StartTransactionFor begin a new one after such a loss.
void TSQLConnection::RollbackFor(TSQLTransaction* aTransaction) {
  if (FActiveTransaction == aTransaction && EndedByDatabase()) {
    CloseQueriesOf(aTransaction);  // nothing left to roll back
    FActiveTransaction = nullptr;
    return;
  }
  if (ActiveTransaction() != aTransaction) return;
  CloseQueriesOf(aTransaction);
  if (LogActive(detRollBack)) Log(detRollBack, "Rollback");
  try {
    DoRollback();
  } catch (...) {
    if (!DoInTransaction()) FActiveTransaction = nullptr;
    throw;
  }
  FActiveTransaction = nullptr;
}

void TSQLConnection::GetTableNames(TStrings* aList, bool aSystemTables) {
  if (!aList) return;
  const std::string sql = TableListSQL(aSystemTables);
  CheckConnected();
  if (FTransaction && !FTransaction->Active()) FTransaction->StartTransaction();
  std::vector<std::string> names;
  if (LogActive(detExecute)) Log(detExecute, sql);
  TSQLCursor* c = AcquireCursor(sql);
  try {
    for (bool row = c->Execute(); row; row = c->Fetch()) names.emplace_back(c->ColumnValue(0).Text);
  } catch (...) {
    ReleaseCursor(c);
    throw;
  }
  ReleaseCursor(c);
  // The names are collected first, so aList keeps its former content when the statement fails.
  aList->Clear();
  for (const std::string& s : names) aList->Add(s);
}

void TSQLConnection::ExecuteDirect(const std::string& aSQL, TSQLTransaction* aTransaction) {
  CheckConnected();
  TSQLTransaction* t = aTransaction ? aTransaction : FTransaction;
  // An explicit transaction goes before the connection's own, and one without a database is
  // attached here. With neither, the statement runs without starting a transaction.
  if (t) {
    if (!t->FDataBase) t->SetDataBase(this);
    if (t->FDataBase != this)
      throw EDatabaseError("The transaction belongs to another connection");
  }
  TSQLCursor* c = AcquireCursor(aSQL);
  try {
    // Checked before the transaction starts, so a refused statement does not leave one open.
    if (c->ParamSlotCount() > 0)
      throw EDatabaseError("ExecuteDirect runs statements without parameters");
    if (t && !t->Active()) t->StartTransaction();
    if (LogActive(detExecute)) Log(detExecute, aSQL);
    for (bool row = c->Execute(); row; row = c->Fetch()) {
    }
  } catch (...) {
    ReleaseCursor(c);
    throw;
  }
  ReleaseCursor(c);
}

// ---------------------------------------------------------------------------------------------
// TSQLTransaction

TSQLTransaction::TSQLTransaction(TComponent* aOwner) : TComponent(aOwner) {}

// Work not committed is rolled back, and errors doing so are dropped. The queries are closed and
// detached before the transaction leaves its connection's list.
TSQLTransaction::~TSQLTransaction() {
  if (FDataBase) {
    try {
      if (Active()) Rollback();
    } catch (...) {
    }
  }
  std::vector<TSQLQuery*> queries;
  queries.swap(FQueries);
  for (TSQLQuery* q : queries) {
    q->Close();
    q->FTransaction = nullptr;
  }
  if (FDataBase) {
    auto& list = FDataBase->FTransactions;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (FDataBase->FTransaction == this) FDataBase->FTransaction = nullptr;
    if (FDataBase->FActiveTransaction == this) FDataBase->FActiveTransaction = nullptr;
    FDataBase = nullptr;
  }
}

void TSQLTransaction::SetDataBase(TSQLConnection* aValue) {
  if (aValue == FDataBase) return;
  if (Active()) throw EDatabaseError("Cannot change the database of an active transaction");
  if (FDataBase) {
    auto& list = FDataBase->FTransactions;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (FDataBase->FTransaction == this) FDataBase->FTransaction = nullptr;
    // Active() is false by now, yet the connection may still name this transaction when the
    // database has ended it, so the pointer is cleared here too.
    if (FDataBase->FActiveTransaction == this) FDataBase->FActiveTransaction = nullptr;
  }
  FDataBase = aValue;
  if (FDataBase) FDataBase->FTransactions.push_back(this);
}

bool TSQLTransaction::Active() const {
  return FDataBase && FDataBase->ActiveTransaction() == this;
}

// Setting false rolls back; keeping the work takes an explicit Commit.
void TSQLTransaction::SetActive(bool aValue) {
  if (aValue == Active()) return;
  if (aValue)
    StartTransaction();
  else
    Rollback();
}

void TSQLTransaction::StartTransaction() {
  if (!FDataBase) throw EDatabaseError("The transaction has no database");
  FDataBase->StartTransactionFor(this);
}

void TSQLTransaction::Commit() {
  if (FDataBase) FDataBase->CommitFor(this);
}

void TSQLTransaction::Rollback() {
  if (FDataBase) FDataBase->RollbackFor(this);
}

// Only the active state is retained: Commit closes the transaction's queries, and a new
// transaction follows. If Commit raises, none is started.
void TSQLTransaction::CommitRetaining() {
  if (!Active()) return;
  Commit();
  StartTransaction();
}

void TSQLTransaction::RollbackRetaining() {
  if (!Active()) return;
  Rollback();
  StartTransaction();
}

// ---------------------------------------------------------------------------------------------
// TSQLQuery

TSQLQuery::TSQLQuery(TComponent* aOwner) : TComponent(aOwner) {}

TSQLQuery::~TSQLQuery() {
  Close();
  // The cursor, fields and parameters are handed back through FDataBase, so this has to happen
  // before the query leaves the connection.
  DropFieldsAndCursor();
  DropParams();
  if (FTransaction) {
    RemoveQuery(FTransaction->FQueries, this);
    FTransaction = nullptr;
  }
  if (FDataBase) {
    RemoveQuery(FDataBase->FQueries, this);
    FDataBase = nullptr;
  }
}

void TSQLQuery::SetDataBase(TSQLConnection* aValue) {
  if (aValue == FDataBase) return;
  Close();
  DropFieldsAndCursor();
  // Has to follow the line above, because releasing the cursor sets the hint, and that hint names
  // a cursor of the old connection.
  FIdleHint = nullptr;
  if (FDataBase) RemoveQuery(FDataBase->FQueries, this);
  FDataBase = aValue;
  if (FDataBase) FDataBase->FQueries.push_back(this);
}

void TSQLQuery::ChangeTransaction(TSQLTransaction* aValue) {
  Close();
  if (FTransaction) RemoveQuery(FTransaction->FQueries, this);
  FTransaction = aValue;
  if (FTransaction) FTransaction->FQueries.push_back(this);
}

// Setting the same text with its parameter list untouched keeps the cursor, the fields and the
// list. Once a parameter was added, removed or renamed, the version differs from FDerivedVersion
// and the list is built anew from the text.
void TSQLQuery::SetSQL(const std::string& aSQL) {
  Close();
  // SetSQL(SQL()) needs no comparison of the text with itself.
  if (FText && FParamsTextSerial == FText->Serial && FParams.Version() == FDerivedVersion &&
      (&aSQL == &FText->SQL || aSQL == FText->SQL)) {
    // The same text again, its parameters as derived from it: only their values go.
    FParams.ClearValues();
    FRowsAffected = -1;
    return;
  }
  ResetTextAndParams(aSQL);
}

[[gnu::noinline]] void TSQLQuery::ResetTextAndParams(const std::string& aSQL) {
  // Has to come before FText changes, as the list may be kept with the text it was derived from.
  DropParams();
  if (!FText || (&aSQL != &FText->SQL && aSQL != FText->SQL)) {
    DropFieldsAndCursor();
    FIdleHint = nullptr;
    FText = FDataBase ? FDataBase->TextInfo(aSQL) : TSQLConnection::ParseText(aSQL);
  }
  const std::vector<std::string>& names = FText->ParamNames;
  if (!names.empty() && FDataBase && FText->Owner == FDataBase && !FText->SpareParams.empty()) {
    // The parameters a finished query of this text left, named and reset already.
    std::vector<TParam*> items;
    items.swap(FText->SpareParams);
    FParams.Adopt(std::move(items), true);
  } else if (!names.empty()) {
    // Fresh parameters, made of a finished query's list where the connection keeps one.
    std::vector<TParam*> items;
    if (FDataBase && !FDataBase->FSpareParams.empty()) {
      items.swap(FDataBase->FSpareParams.back());
      FDataBase->FSpareParams.pop_back();
    }
    // A kept list can be of any length: with 5 parameters for 3 names, 2 are deleted; with 1, two
    // are added below. Each is then cleared, named and typed as if new.
    while (items.size() > names.size()) {
      delete items.back();
      items.pop_back();
    }
    try {
      // With the room reserved, push_back cannot fail after new has succeeded, so no parameter is
      // lost.
      items.reserve(names.size());
      while (items.size() < names.size()) items.push_back(new TParam());
      for (size_t i = 0; i < names.size(); ++i) {
        TParam* p = items[i];
        p->Clear();
        if (p->Name() != names[i]) p->SetName(names[i]);
        p->SetDataType(ftUnknown);
        p->SetParamType(ptInput);
      }
      FParams.Adopt(std::move(items), true);  // the parse gives each name once
    } catch (...) {
      for (TParam* p : items) delete p;
      throw;
    }
  }
  FParamsTextSerial = FText->Serial;
  // Read after the list is in place. As long as the version equals this value, the names are those
  // of the text, and the text's serial can stand for the whole list.
  FDerivedVersion = FParams.Version();
  FRowsAffected = -1;
}

namespace {
// What a connection keeps for reuse: lists of at most this many parameters, this many lists.
constexpr size_t kMaxSpareListSize = 64;
constexpr size_t kMaxSpareLists = 8;
}  // namespace

// The list goes to one of three places: to its text, when its names are as derived and the text
// keeps none yet; to the connection, as plain material for any text; otherwise it is deleted.
void TSQLQuery::DropParamList() noexcept {
  // Names as derived from the text (no parameter added, removed or renamed since).
  const uint64_t textSerial = FParams.Version() == FDerivedVersion ? FParamsTextSerial : 0;
  const bool textsOwn = textSerial != 0 && FDataBase && FText && FText->Serial == textSerial &&
                        FText->Owner == FDataBase && FText->SpareParams.empty();
  // Named as the text's own: kept with the text, values let go.
  if (textsOwn) FParams.ClearValues();
  std::vector<TParam*> items = FParams.Release();
  if (textsOwn) {
    FText->SpareParams.swap(items);
    return;
  }
  bool keep = FDataBase && items.size() <= kMaxSpareListSize;
  // A list as derived holds plain parameters only; any other may hold the caller's own kind.
  if (textSerial == 0)
    for (TParam* p : items) keep = keep && typeid(*p) == typeid(TParam);
  if (keep) {
    auto& spare = FDataBase->FSpareParams;
    try {
      if (spare.size() < kMaxSpareLists) {
        // If push_back fails, items still holds the list, and the loop at the end deletes it.
        spare.push_back(std::move(items));
        return;
      }
    } catch (...) {
      // Not kept, then.
    }
  }
  for (TParam* p : items) delete p;
}

void TSQLQuery::DropFieldsAndCursorNow() noexcept {
  // The fields go to the cursor only if they were built for it, and before it is released, since
  // releasing may delete it. The next query of this statement can then take them over.
  if (FCursor && FFields.Count() > 0 && FFieldsSerial == FCursor->Serial())
    FCursor->KeepFields(FFields.Release(), FFieldsVersion);
  else
    FFields.Clear();
  ReleaseCursor();
}

void TSQLQuery::ReleaseCursor() noexcept {
  if (FCursor) {
    // Before it goes: the connection may free it.
    FIdleHint = FCursor;
    FIdleHintSerial = FCursor->Serial();
  }
  if (FCursor && FDataBase) {
    // An error needs no handling here: the connection has deleted the cursor before raising.
    try {
      FDataBase->ReleaseCursor(FCursor);
    } catch (...) {
    }
  }
  FCursor = nullptr;
  // A later cursor could get the same address, and BindParams would then take the old slot map for
  // its own.
  FSlotMapCursor = nullptr;
}

namespace {
// The errors of a query that cannot run, kept off the paths that run.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] void QueryError(const char* aMessage) { throw EDatabaseError(aMessage); }
}  // namespace

void TSQLQuery::EnsureCursor() {
  if (FCursor) return;
  // A query with only a transaction takes over that transaction's connection.
  if (!FDataBase && FTransaction && FTransaction->DataBase()) SetDataBase(FTransaction->DataBase());
  if (!FDataBase) QueryError("Database not set");
  FCursor = FDataBase->AcquireCursor(SQL(), FIdleHint, FIdleHintSerial);
}

void TSQLQuery::Prepare() { EnsureCursor(); }

TSQLTransaction* TSQLQuery::PrepareRun(bool aForResult) {
  if (!FDataBase && FTransaction && FTransaction->DataBase()) SetDataBase(FTransaction->DataBase());
  if (!FDataBase) QueryError("Database not set");
  TSQLTransaction* t = FTransaction;
  if (!t) {
    t = FDataBase->Transaction();
    if (!t) QueryError("Transaction not set");
    // The connection's transaction becomes the query's own, which puts the query on its list;
    // Commit and Rollback close the queries on that list.
    SetTransaction(t);
  }
  if (!t->DataBase()) t->SetDataBase(FDataBase);
  if (t->DataBase() != FDataBase) QueryError("The query's transaction belongs to another connection");
  EnsureCursor();
  if (aForResult && !FCursor->ReturnsRows())
    QueryError("The statement returns no result set; run it with ExecSQL");
  // Started last, so a statement that cannot be prepared, or returns no rows for Open, does not
  // start a transaction.
  if (!t->Active()) t->StartTransaction();
  return t;
}

void TSQLQuery::BindParams(bool aCopy) {
  // Parameters as SetSQL derived them are the same list for every query of the text: the
  // cursor keeps the slot map of the first.
  const uint64_t textSerial = FParams.Version() == FDerivedVersion ? FParamsTextSerial : 0;
  if (const std::vector<int>* kept = FCursor->SlotMapFor(textSerial)) {
    if (!kept->empty()) FCursor->BindAll(FParams, *kept, aCopy);
    return;
  }
  // The query's own map is good for one cursor and one version of the parameters. For parameters
  // a, b and slots named b, a it becomes 1, 0.
  if (FSlotMapCursor != FCursor || FSlotMapVersion != FParams.Version()) {
    const int n = FCursor->ParamSlotCount();
    FSlotMap.assign(static_cast<size_t>(n), -1);
    for (int slot = 0; slot < n; ++slot) {
      const std::string& name = FCursor->ParamSlotName(slot);
      if (name.empty())
        throw EDatabaseError("Positional parameters are not supported; name each parameter (:name)");
      TParam* p = FParams.FindParam(name);
      if (!p) throw EDatabaseError(Format("Parameter \"%s\" not found", {name}));
      FSlotMap[static_cast<size_t>(slot)] = FParams.IndexOf(p);
    }
    // Recorded only when each slot is filled, so a map cut short by a missing parameter is not
    // taken as complete.
    FSlotMapCursor = FCursor;
    FSlotMapVersion = FParams.Version();
  }
  if (textSerial != 0) FCursor->KeepSlotMap(textSerial, FSlotMap);
  FCursor->BindAll(FParams, FSlotMap, aCopy);
}

void TSQLQuery::ExecSQL() {
  Close();
  PrepareRun(false);
  // No copies are needed, as the cursor finishes and is reset before this returns. Open asks for
  // copies because its cursor goes on fetching after the caller may have changed the parameters.
  BindParams(false);
  if (FDataBase->LogActive(detExecute)) FDataBase->Log(detExecute, SQL());
  FRowsAffected = -1;
  try {
    for (bool row = FCursor->Execute(); row; row = FCursor->Fetch()) {
    }
  } catch (...) {
    FCursor->Reset();
    throw;
  }
  // Read before the reset. Other statements leave FRowsAffected at -1, which tells them from a DML
  // statement that changed 0 rows.
  if (FCursor->IsDML()) FRowsAffected = FCursor->Changes();
  FCursor->Reset();
}

void TSQLQuery::Open() {
  Close();
  PrepareRun(true);
  BindParams(true);
  if (FDataBase->LogActive(detExecute)) FDataBase->Log(detExecute, SQL());
  FRowsAffected = -1;
  try {
    FHasRow = FCursor->Execute();
  } catch (...) {
    FHasRow = false;
    FCursor->Reset();
    throw;
  }
  BuildFields();
  FActive = true;
  // An empty result opens normally and is at its end at once.
  FEOF = !FHasRow;
}

namespace {

// Whether the fields [aFirst, aLast) are what the cursor's current columns give.
template <class TIt>
bool FieldsMatchColumns(const TSQLCursor& aCursor, int aCount, TIt aFirst, TIt aLast) {
  // Compared first, so that the loop can advance aFirst without testing for the end.
  if (aLast - aFirst != aCount) return false;
  for (int i = 0; i < aCount; ++i, ++aFirst) {
    const TField* f = *aFirst;
    if (f->FieldName() != aCursor.ColumnName(i) ||
        f->DataType() != FieldTypeFromDeclType(aCursor.ColumnDeclType(i)))
      return false;
  }
  return true;
}

}  // namespace

// Tries three sources in turn: the query's present fields, those kept by the cursor, and new ones.
// Reusing the present ones means that TField pointers a caller holds stay good when the query is
// opened again.
void TSQLQuery::BuildFields() {
  const int n = FCursor->ColumnCount();
  const uint64_t version = FCursor->ColumnsVersion();
  // An equal version other than 0 proves the columns unchanged without a look at them. Version 0
  // proves nothing, so names and types are then compared one by one.
  if (FFieldsSerial == FCursor->Serial() &&
      ((version != 0 && version == FFieldsVersion && FFields.Count() == n) ||
       FieldsMatchColumns(*FCursor, n, FFields.begin(), FFields.end())))
    return;
  FFields.Clear();
  // Until new fields are in place the query claims none for this cursor, also if creating them
  // fails.
  FFieldsSerial = 0;
  // The fields a finished query of this statement left, when the columns are still the same.
  const bool keptCurrent = version != 0 && version == FCursor->KeptFieldsVersion();
  std::vector<TField*> fields = FCursor->TakeFields();
  if (fields.empty() ||
      !((keptCurrent && static_cast<int>(fields.size()) == n) ||
        FieldsMatchColumns(*FCursor, n, fields.begin(), fields.end())) ||
      !FCursor->AttachFields(fields, this)) {
    for (TField* f : fields) delete f;
    fields.clear();
    try {
      fields.reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i)
        fields.push_back(FCursor->CreateField(this, i, std::string(FCursor->ColumnName(i)),
                                              FieldTypeFromDeclType(FCursor->ColumnDeclType(i))));
    } catch (...) {
      for (TField* f : fields) delete f;
      throw;
    }
  }
  FFields.Adopt(std::move(fields));
  FFieldsSerial = FCursor->Serial();
  FFieldsVersion = version;
}

void TSQLQuery::Next() {
  if (!FActive || FEOF) return;
  try {
    FHasRow = FCursor->Fetch();
  } catch (...) {
    FHasRow = false;
    // After a failed fetch the query counts as at its end, so a further Next does nothing and a
    // loop on the end flag stops.
    FEOF = true;
    throw;
  }
  if (!FHasRow) FEOF = true;
}

// The cursor is reset but stays with the query, so running the same text again needs no new
// prepare.
void TSQLQuery::CloseActive() {
  FActive = false;
  FEOF = true;
  FHasRow = false;
  if (FCursor) FCursor->Reset();
}

// ---------------------------------------------------------------------------------------------
// Connection kinds without a client in this build

namespace {
[[noreturn]] void ClientMissing(const TSQLConnection* aConn, const char* aKind) {
  throw EDatabaseError(Format("%s: the %s client library is not available in this build",
                              {aConn->ClassName(), aKind}));
}
}  // namespace

// Raised inside Open before FConnected is set, so the connection stays closed.
void TMSSQLConnection::DoInternalConnect() { ClientMissing(this, "SQL Server"); }
void TOracleConnection::DoInternalConnect() { ClientMissing(this, "Oracle"); }

void TSQLConnector::SetConnectorType(const std::string& aValue) {
  if (aValue == FConnectorType) return;
  if (Connected()) throw EDatabaseError("Cannot change the connector type of an open connection");
  FConnectorType = aValue;
}

void TSQLConnector::DoInternalConnect() {
  if (FConnectorType.empty()) throw EDatabaseError("TSQLConnector: no connector type set");
  throw EDatabaseError(Format("TSQLConnector: connector type \"%s\" is not available in this build",
                              {FConnectorType}));
}
