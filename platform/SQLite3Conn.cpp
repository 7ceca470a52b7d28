#include "SQLite3Conn.h"

#include <sqlite3.h>  // declarations only: every function is looked up at run time

#include <functional>
#include <typeinfo>

// ---------------------------------------------------------------------------------------------
// The function table

#define DV_SQLITE_FUNCTIONS(X)                                                                  \
  X(libversion) X(open_v2) X(close_v2) X(errmsg) X(errstr) X(extended_errcode) X(busy_timeout) \
  X(prepare_v3) X(finalize) X(reset) X(step) X(clear_bindings) X(bind_parameter_count)         \
  X(bind_parameter_name) X(bind_null) X(bind_int64) X(bind_double) X(bind_text) X(bind_blob)   \
  X(column_count) X(column_name) X(column_decltype) X(column_type) X(column_value)             \
  X(value_type) X(value_int64) X(value_double) X(value_text) X(value_blob) X(value_bytes)      \
  X(changes64) X(get_autocommit) X(last_insert_rowid) X(stmt_status) X(rollback_hook)

// One pointer per entry of the list, typed from the declaration in sqlite3.h, so a call with wrong
// arguments fails to compile. X(step) becomes a member step with the type of sqlite3_step's
// address.
struct TSQLite3Api {
#define DV_SQLITE_MEMBER(name) decltype(&::sqlite3_##name) name = nullptr;
  DV_SQLITE_FUNCTIONS(DV_SQLITE_MEMBER)
#undef DV_SQLITE_MEMBER
};

TSQLite3Library::TSQLite3Library(const std::vector<std::string>& aNames)
    : TClientLibrary("SQLite library", aNames), FApi(std::make_unique<TSQLite3Api>()) {
// The same list drives the lookup: X(step) asks Need for "sqlite3_step" and stores the result in
// FApi->step. A function added to the list is thus declared and loaded together.
#define DV_SQLITE_LOAD(name) \
  FApi->name = reinterpret_cast<decltype(FApi->name)>(Need("sqlite3_" #name, "version 3.37 or later is needed"));
  DV_SQLITE_FUNCTIONS(DV_SQLITE_LOAD)
#undef DV_SQLITE_LOAD
}

// Defined here because unique_ptr needs the complete TSQLite3Api to delete it, and this is where
// that struct is defined.
TSQLite3Library::~TSQLite3Library() = default;

std::string TSQLite3Library::Version() const { return FApi->libversion(); }

namespace {
TSharedLibrary<TSQLite3Library> gLibrary;
}  // namespace

TSQLite3Library& TSQLite3Library::Default() {
  return gLibrary.Get([] { return new TSQLite3Library({DefaultName, FallbackName}); });
}

bool TSQLite3Library::DefaultLoaded() { return gLibrary.Loaded(); }

// ---------------------------------------------------------------------------------------------
// Statements

namespace {

// With a handle, the extended code is thrown, which IsDuplicateKeyError relies on; without one,
// just the generic text for aCode is available. The message is copied because SQLite may overwrite
// its buffer on the next call.
[[noreturn]] void RaiseSQLite(const TSQLite3Api& A, sqlite3* aDb, int aCode) {
  std::string msg = aDb ? A.errmsg(aDb) : A.errstr(aCode);
  int code = aDb ? A.extended_errcode(aDb) : aCode;
  throw ESQLDatabaseError(std::move(msg), code);
}

// Whether only blanks, semicolons and comments remain.
bool OnlyBlanksAndComments(const char* p, const char* aEnd) {
  // A line comment stops at its newline, which the blank branch then consumes. Reaching aEnd in
  // any state counts as nothing left.
  while (p < aEnd) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++p;
    } else if (c == '-' && p + 1 < aEnd && p[1] == '-') {
      while (p < aEnd && *p != '\n') ++p;
    } else if (c == '/' && p + 1 < aEnd && p[1] == '*') {
      p += 2;
      while (p + 1 < aEnd && !(p[0] == '*' && p[1] == '/')) ++p;
      if (p + 1 >= aEnd) return true;  // an unterminated comment is still a comment
      p += 2;
    } else {
      return false;
    }
  }
  return true;
}

// A column of the current row: one call into the statement, then reads of the value itself.
inline TDBValueRef ReadValue(const TSQLite3Api& A, sqlite3_stmt* aStmt, int aColumn) {
  TDBValueRef r;
  sqlite3_value* v = A.column_value(aStmt, aColumn);
  switch (A.value_type(v)) {
    case SQLITE_INTEGER:
      r.Kind = dvkInteger;
      r.Int = A.value_int64(v);
      break;
    case SQLITE_FLOAT:
      r.Kind = dvkFloat;
      r.Float = A.value_double(v);
      break;
    case SQLITE_TEXT: {
      r.Kind = dvkText;
      // The text is fetched before its length: fetching may convert it to UTF-8, and the byte
      // count must be that of the converted form.
      const auto* p = reinterpret_cast<const char*>(A.value_text(v));
      const int n = A.value_bytes(v);
      if (p) r.Text = std::string_view(p, static_cast<size_t>(n));
      break;
    }
    case SQLITE_BLOB: {
      r.Kind = dvkBlob;
      // SQLite gives a null pointer for a zero-length blob. Kind is already dvkBlob by then, so an
      // empty blob stays distinct from NULL.
      const auto* p = static_cast<const char*>(A.value_blob(v));
      const int n = A.value_bytes(v);
      if (p) r.Text = std::string_view(p, static_cast<size_t>(n));
      break;
    }
    default: break;
  }
  return r;
}

// Owns FStmt and finalizes it on destruction; the handle and the function table are borrowed and
// must outlive the cursor.
class TSQLite3Cursor final : public TSQLCursor {
public:
  TSQLite3Cursor(const TSQLite3Api& aApi, sqlite3* aDb, sqlite3_stmt* aStmt, const std::string& aSQL)
      : TSQLCursor(aSQL, IsDMLStatement(aSQL)), A(aApi), FDb(aDb), FStmt(aStmt) {}
  ~TSQLite3Cursor() override { A.finalize(FStmt); }

  // Prepares exactly one statement. "SELECT 1; -- done" passes because the tail holds just a
  // comment, while "SELECT 1; SELECT 2" is refused. Until the cursor exists, each failure branch
  // has to finalize the statement itself.
  static TSQLite3Cursor* Create(const TSQLite3Api& A, sqlite3* aDb, const std::string& aSQL) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The persistent flag tells SQLite that the statement will be kept and reused, so it avoids
    // its small pool of lookaside memory.
    int rc = A.prepare_v3(aDb, aSQL.data(), static_cast<int>(aSQL.size()), SQLITE_PREPARE_PERSISTENT,
                          &stmt, &tail);
    if (rc != SQLITE_OK) {
      A.finalize(stmt);
      RaiseSQLite(A, aDb, rc);
    }
    // Empty or comment-only SQL prepares with SQLITE_OK but yields no statement, so the result
    // code alone does not catch it.
    if (!stmt) throw EDatabaseError("The SQL text holds no statement");
    if (tail && !OnlyBlanksAndComments(tail, aSQL.data() + aSQL.size())) {
      A.finalize(stmt);
      throw EDatabaseError("The SQL text holds more than one statement; only one can be run at a time");
    }
    auto* c = new TSQLite3Cursor(A, aDb, stmt, aSQL);
    c->Setup();
    return c;
  }

  int ParamSlotCount() const override { return static_cast<int>(FSlots.size()); }
  const std::string& ParamSlotName(int aSlot) const override { return FSlots[static_cast<size_t>(aSlot)]; }

  // The statement must be reset before binding, or SQLite refuses with a misuse error. Without
  // aCopy it keeps a pointer into v.Text, so that memory must stay unchanged until the run is over
  // or the slot is bound again.
  void Bind(int aSlot, const TDBValueRef& v, bool aCopy) final {
    // Slots count from 0 and SQLite parameters from 1.
    const int i = aSlot + 1;
    int rc = SQLITE_OK;
    switch (v.Kind) {
      case dvkNull: rc = A.bind_null(FStmt, i); break;
      case dvkInteger: rc = A.bind_int64(FStmt, i, v.Int); break;
      case dvkFloat: rc = A.bind_double(FStmt, i, v.Float); break;
      case dvkText:
        // A null pointer would bind NULL, so an empty text without data is passed as "" to remain
        // a text.
        rc = A.bind_text(FStmt, i, v.Text.data() ? v.Text.data() : "", static_cast<int>(v.Text.size()),
                         aCopy ? SQLITE_TRANSIENT : SQLITE_STATIC);
        FHoldsCopies = FHoldsCopies || aCopy;
        break;
      case dvkBlob:
        rc = A.bind_blob(FStmt, i, v.Text.data() ? v.Text.data() : "", static_cast<int>(v.Text.size()),
                         aCopy ? SQLITE_TRANSIENT : SQLITE_STATIC);
        FHoldsCopies = FHoldsCopies || aCopy;
        break;
    }
    if (rc != SQLITE_OK) RaiseSQLite(A, FDb, rc);
  }

  void BindAll(const TParams& aParams, const std::vector<int>& aSlotMap, bool aCopy) override {
    // The list and the map are left as they are by binding: their bounds are read once.
    const auto params = aParams.begin();
    // Maps a slot to a position in the parameter list: with {2, 0}, slot 0 takes params[2] and
    // slot 1 takes params[0]. The entries are not range-checked here.
    const int* const map = aSlotMap.data();
    const int n = static_cast<int>(aSlotMap.size());
    for (int slot = 0; slot < n; ++slot) Bind(slot, params[map[slot]]->ValueRef(), aCopy);
  }

  void ClearBindings() override {
    A.clear_bindings(FStmt);
    FHoldsCopies = false;
  }
  // Bound copies of texts are let go before the statement waits idle; bound references into
  // parameters that are gone are harmless, since every run binds every slot first.
  void MakeIdle() override {
    Reset();
    if (FHoldsCopies) ClearBindings();
  }

  bool Execute() override { return Step(); }
  bool Fetch() override { return Step(); }
  void Reset() override {
    // Spares a call into SQLite when nothing ran since the last reset. StepFailed clears the flag
    // too, so a failed run is not reset twice.
    if (!FStepped) return;
    A.reset(FStmt);
    FStepped = false;
  }
  int64_t Changes() const override { return FChanges; }

  int ColumnCount() const override { return A.column_count(FStmt); }
  // Statements are prepared again (with the columns the schema now gives) when the schema
  // changes; the count of that is the version.
  uint64_t ColumnsVersion() const override {
    // The final 0 leaves SQLite's counter running, so the version does not fall back. It is 1
    // after the first prepare and 3 after two automatic ones.
    return static_cast<uint64_t>(A.stmt_status(FStmt, SQLITE_STMTSTATUS_REPREPARE, 0)) + 1;
  }
  std::string_view ColumnName(int aColumn) const override {
    const char* s = A.column_name(FStmt, aColumn);
    return s ? std::string_view(s) : std::string_view();
  }
  std::string_view ColumnDeclType(int aColumn) const override {
    // SQLite gives no declared type for an expression such as count(*); that becomes an empty
    // view.
    const char* s = A.column_decltype(FStmt, aColumn);
    return s ? std::string_view(s) : std::string_view();
  }

  TDBValueKind ColumnKind(int aColumn) const final {
    switch (A.column_type(FStmt, aColumn)) {
      case SQLITE_INTEGER: return dvkInteger;
      case SQLITE_FLOAT: return dvkFloat;
      case SQLITE_TEXT: return dvkText;
      case SQLITE_BLOB: return dvkBlob;
      default: return dvkNull;
    }
  }

  TDBValueRef ColumnValue(int aColumn) const final { return ReadValue(A, FStmt, aColumn); }

  TField* CreateField(const TSQLQuery* aQuery, int aColumn, std::string aName, TFieldType aType) override;
  bool AttachFields(const std::vector<TField*>& aFields, const TSQLQuery* aQuery) override;

private:
  // Fills one slot per parameter number: "a = :id AND b = ?" gives {"id", ""}. A repeated ":id"
  // shares one slot, and a lone "?3" gives three unnamed slots, because the count is the highest
  // number used.
  void Setup() {
    const int n = A.bind_parameter_count(FStmt);
    FSlots.reserve(static_cast<size_t>(n));
    for (int i = 1; i <= n; ++i) {
      const char* name = A.bind_parameter_name(FStmt, i);
      // ":name", "@name" and "$name" slots go by name; "?" and "?NNN" are positional.
      FSlots.emplace_back(name && name[0] != '?' ? name + 1 : "");
    }
  }

  bool Step() {
    FStepped = true;
    const int rc = A.step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      // Read at the end of the run, since a statement with RETURNING yields rows first. Other
      // statements leave SQLite's counter at an earlier statement's value, hence the IsDML test.
      if (IsDML()) FChanges = A.changes64(FDb);
      return false;
    }
    StepFailed();
  }

  // Kept out of Step, which runs once per row.
  [[noreturn]] [[gnu::cold]] [[gnu::noinline]] void StepFailed() {
    // Message and code are taken before the reset, as later calls on the handle can replace them.
    // The reset leaves the cursor ready for another run.
    std::string msg = A.errmsg(FDb);
    const int code = A.extended_errcode(FDb);
    A.reset(FStmt);
    FStepped = false;
    throw ESQLDatabaseError(std::move(msg), code);
  }

  const TSQLite3Api& A;
  sqlite3* FDb;
  sqlite3_stmt* FStmt;
  std::vector<std::string> FSlots;
  int64_t FChanges = 0;
  bool FStepped = false;      // run since the last reset
  bool FHoldsCopies = false;  // copies of texts are bound
};

// A result column read straight from the statement, which is valid while the query has a row.
class TSQLite3Field final : public TField {
public:
  TSQLite3Field(const TSQLQuery* aQuery, const TSQLite3Api& aApi, sqlite3_stmt* aStmt, int aColumn,
                std::string aName, TFieldType aType)
      : TField(std::move(aName), aType), FQuery(aQuery), A(aApi), FStmt(aStmt), FColumn(aColumn) {}

  // Lets AttachFields check that a field reads this very statement.
  sqlite3_stmt* Stmt() const { return FStmt; }
  void SetQuery(const TSQLQuery* aQuery) { FQuery = aQuery; }

protected:
  TDBValueKind GetKind() const override {
    if (!FQuery->HasRow()) return NoRow();
    switch (A.column_type(FStmt, FColumn)) {
      case SQLITE_INTEGER: return dvkInteger;
      case SQLITE_FLOAT: return dvkFloat;
      case SQLITE_TEXT: return dvkText;
      case SQLITE_BLOB: return dvkBlob;
      default: return dvkNull;
    }
  }
  TDBValueRef GetValue() const override {
    if (FQuery->HasRow()) return ReadValue(A, FStmt, FColumn);
    NoRow();
    return TDBValueRef{};
  }
  // The typed getters do not convert: a float 2.0 makes this return false and leaves aValue
  // untouched, as do NULL and a missing row.
  bool GetIntValue(int64_t& aValue) const override {
    sqlite3_value* v = RowValue();
    if (!v || A.value_type(v) != SQLITE_INTEGER) return false;
    aValue = A.value_int64(v);
    return true;
  }
  bool GetFloatValue(double& aValue) const override {
    sqlite3_value* v = RowValue();
    if (!v || A.value_type(v) != SQLITE_FLOAT) return false;
    aValue = A.value_double(v);
    return true;
  }
  bool GetTextValue(std::string_view& aValue) const override {
    sqlite3_value* v = RowValue();
    if (!v || A.value_type(v) != SQLITE_TEXT) return false;
    const auto* p = reinterpret_cast<const char*>(A.value_text(v));
    const int n = A.value_bytes(v);
    aValue = p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    return true;
  }

private:
  // The column's value in the current row; nullptr without one (as NoRow reads).
  sqlite3_value* RowValue() const {
    if (FQuery->HasRow()) return A.column_value(FStmt, FColumn);
    NoRow();
    return nullptr;
  }
  // Without a current row an open query reads NULL; a closed one has nothing to read.
  TDBValueKind NoRow() const {
    if (!FQuery->Active()) ClosedQueryFieldError(FieldName());
    return dvkNull;
  }

  const TSQLQuery* FQuery;
  const TSQLite3Api& A;
  sqlite3_stmt* FStmt;
  int FColumn;
};

TField* TSQLite3Cursor::CreateField(const TSQLQuery* aQuery, int aColumn, std::string aName, TFieldType aType) {
  return new TSQLite3Field(aQuery, A, FStmt, aColumn, std::move(aName), aType);
}

// Hands existing fields to another query. All are checked before the first is changed, so a
// refusal leaves every field with its old query. The exact type test is what makes the static_cast
// valid.
bool TSQLite3Cursor::AttachFields(const std::vector<TField*>& aFields, const TSQLQuery* aQuery) {
  for (TField* f : aFields)
    if (typeid(*f) != typeid(TSQLite3Field) || static_cast<TSQLite3Field*>(f)->Stmt() != FStmt) return false;
  for (TField* f : aFields) static_cast<TSQLite3Field*>(f)->SetQuery(aQuery);
  return true;
}

bool IsPlainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// Must be in lower case, because ApplyParams lowers the given name before comparing.
const char* const kPragmaParams[] = {"foreign_keys", "journal_mode", "synchronous", "cache_size",
                                     "temp_store", "recursive_triggers", "secure_delete",
                                     "case_sensitive_like", "locking_mode", "automatic_index",
                                     "auto_vacuum", "page_size"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TSQLite3Connection

struct TSQLite3Connection::TImpl {
  const TSQLite3Api* Api = nullptr;
  // Null means not connected; the other methods test this, not Api, which stays set after a
  // disconnect.
  sqlite3* Db = nullptr;
};

TSQLite3Connection::TSQLite3Connection(TComponent* aOwner)
    : TSQLConnection(aOwner), F(std::make_unique<TImpl>()) {}

// Called here because in the base destructor F would be gone and virtual calls would no longer
// reach this class.
TSQLite3Connection::~TSQLite3Connection() { CloseForDestruction(); }

void* TSQLite3Connection::Handle() const { return F->Db; }

int64_t TSQLite3Connection::GetInsertID() const {
  if (!F->Db) NotConnected();
  return F->Api->last_insert_rowid(F->Db);
}

void TSQLite3Connection::DoInternalConnect() {
  const TSQLite3Api& A = TSQLite3Library::Default().Api();
  sqlite3* db = nullptr;
  // A connection serves one thread at a time, so its handle needs no mutex of its own.
  int rc = A.open_v2(DatabaseName().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                     nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually provides a handle even when opening fails. Its message must be copied before
    // the handle is closed.
    std::string msg = db ? A.errmsg(db) : A.errstr(rc);
    A.close_v2(db);
    throw ESQLDatabaseError(Format("Cannot open the database \"%s\": %s", {DatabaseName(), msg}), rc);
  }
  // Both must be set before ApplyParams, which runs its statements through them.
  F->Api = &A;
  F->Db = db;
  // A rollback that is not the connection's own (a statement that makes the database roll back)
  // is noted, so that the transaction it ended is not silently replaced.
  A.rollback_hook(
      db,
      [](void* aConn) {
        auto* conn = static_cast<TSQLite3Connection*>(aConn);
        if (!conn->RunningInternal()) conn->NoteRollbackByDatabase();
      },
      this);
  try {
    ApplyParams();
  } catch (...) {
    // Cursors made by ApplyParams are already finalized by unwinding. Db is cleared so that the
    // connection does not look open.
    A.close_v2(db);
    F->Db = nullptr;
    throw;
  }
}

void TSQLite3Connection::ApplyParams() {
  const TSQLite3Api& A = *F->Api;
  // Milliseconds to wait for a lock; a parameter value of 0 turns waiting off.
  int busyTimeout = 5000;
  std::vector<std::string> pragmas;
  TStringList* params = Params();
  for (int i = 0; i < params->Count(); ++i) {
    const std::string name = LowerCase(Trim(params->Names(i)));
    const std::string value = Trim(params->ValueFromIndex(i));
    if (name == "busy_timeout") {
      int64_t ms = 0;
      if (!TryStrToInt64(value, ms) || ms < 0 || ms > INT32_MAX)
        throw EDatabaseError(Format("Invalid value for connection parameter \"%s\"", {name}));
      busyTimeout = static_cast<int>(ms);
      continue;
    }
    for (const char* p : kPragmaParams)
      if (name == p) {
        if (!IsPlainWord(value))
          throw EDatabaseError(Format("Invalid value for connection parameter \"%s\"", {name}));
        pragmas.push_back("PRAGMA " + name + "=" + value);
      }
  }
  A.busy_timeout(F->Db, busyTimeout);
  for (const std::string& sql : pragmas) {
    std::unique_ptr<TSQLite3Cursor> c(TSQLite3Cursor::Create(A, F->Db, sql));
    for (bool row = c->Execute(); row; row = c->Fetch()) {
    }
  }
}

void TSQLite3Connection::DoInternalDisconnect() {
  // With statements still open, close_v2 defers the real closing until the last one is finalized,
  // so cursors may be destroyed afterwards.
  if (F->Db) F->Api->close_v2(F->Db);
  F->Db = nullptr;
}

bool TSQLite3Connection::DoInTransaction() const {
  // Autocommit is off inside a transaction. Asking SQLite keeps the answer right even after the
  // database rolled back by itself.
  return F->Db && F->Api->get_autocommit(F->Db) == 0;
}

// A plain BEGIN is deferred: it takes no lock until the first read or write, so a busy error can
// still come later.
void TSQLite3Connection::DoStartTransaction() { RunInternal("BEGIN"); }
void TSQLite3Connection::DoCommit() { RunInternal("COMMIT"); }
void TSQLite3Connection::DoRollback() { RunInternal("ROLLBACK"); }

TSQLCursor* TSQLite3Connection::DoPrepareCursor(const std::string& aSQL) {
  if (!F->Db) NotConnected();
  return TSQLite3Cursor::Create(*F->Api, F->Db, aSQL);
}

bool TSQLite3Connection::IsDuplicateKeyError(const EDatabaseError& aError) const {
  const auto* e = dynamic_cast<const ESQLDatabaseError*>(&aError);
  // These are extended codes. Other constraint failures, such as NOT NULL, and errors of another
  // class give false.
  return e && (e->ErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY || e->ErrorCode() == SQLITE_CONSTRAINT_UNIQUE);
}

std::string TSQLite3Connection::TableListSQL(bool aSystemTables) const {
  if (aSystemTables) return "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name";
  // In LIKE, "_" matches any character; the escape makes it literal, so sqlite_sequence is hidden
  // but a table named sqlitedata is listed.
  return "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
         "ORDER BY name";
}
