// SQL database access: connections, transactions, queries with named parameters, the global
// log hook, and the connection classes of the database kinds this build knows by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Classes.h"
#include "DB.h"

class TSQLConnection;
class TSQLTransaction;
class TSQLQuery;
class TIdleCursors;

// A database error with the database's own code (0 when there is none) and, where the
// database gives one, its five-character SQLSTATE ("" otherwise).
class ESQLDatabaseError : public EDatabaseError {
public:
  ESQLDatabaseError(std::string aMessage, int aErrorCode, std::string aSQLState = std::string())
      : EDatabaseError(std::move(aMessage)), FErrorCode(aErrorCode), FSQLState(std::move(aSQLState)) {}
  int ErrorCode() const noexcept { return FErrorCode; }
  const std::string& SQLState() const noexcept { return FSQLState; }
  const char* ClassName() const noexcept override { return "ESQLDatabaseError"; }

private:
  int FErrorCode;
  std::string FSQLState;
};

// ---------------------------------------------------------------------------------------------
// Logging. Events carry SQL texts and short notes; never parameter values or passwords.

enum TDBEventType : uint8_t {
  detCustom, detPrepare, detExecute, detFetch, detCommit, detRollBack, detParamValue, detActualSQL
};
DV_ENUM(TDBEventType, detCustom, detPrepare, detExecute, detFetch, detCommit, detRollBack,
        detParamValue, detActualSQL)
using TDBEventTypes = TSet<TDBEventType>;
std::string DBEventTypeName(TDBEventType aType);  // "detExecute", ...

using TDBLogNotifyEvent =
    std::function<void(TSQLConnection* aSender, TDBEventType aEventType, const std::string& aMsg)>;

// Process-wide hook that receives the events of every connection; empty for none.
extern TDBLogNotifyEvent GlobalDBLogHook;

// ---------------------------------------------------------------------------------------------
// Named parameters in SQL text: ":name" tokens (letters, digits, "_", "$" and non-ASCII UTF-8
// characters, as SQLite reads them) outside '...' literals,
// "...", `...` and [...] identifiers, -- and /* */ comments; "::" is no parameter. Each name
// once, in order of first appearance, compared without regard to case.
std::vector<std::string> ExtractSQLParamNames(std::string_view aSQL);
// The index after the '...' literal, "...", `...` or [...] identifier, -- or /* */ comment
// that starts at aPos of aSQL (the end of the text when it is not closed), as
// ExtractSQLParamNames reads them; aPos when none starts there.
size_t SkipSQLNonCode(std::string_view aSQL, size_t aPos);
// The index after the quoted run whose opening quote stands at aPos: a doubled quote stands for
// itself and, with aBackslashEscapes, a backslash takes the next character along; the end of the
// text when it does not close.
size_t SkipSQLQuoted(std::string_view aSQL, size_t aPos, bool aBackslashEscapes = false);

// For engines with placeholders of their own: the text with each of those ":name" tokens
// replaced by aPlaceholder(slot, name), slots counted from 0 in text order, one per occurrence
// (a name used twice fills two slots); aSlotNames gets each slot's name as written, and
// aSlotOffsets, when given, where each slot's placeholder begins in the result.
std::string ReplaceSQLParams(std::string_view aSQL,
                             const std::function<std::string(int aSlot, std::string_view aName)>& aPlaceholder,
                             std::vector<std::string>& aSlotNames, std::vector<size_t>* aSlotOffsets = nullptr);

// ---------------------------------------------------------------------------------------------
// Driver interface: a prepared statement of one connection, handed to queries.

class TSQLCursor {
public:
  TSQLCursor(std::string aSQL, bool aIsDML);
  virtual ~TSQLCursor();
  TSQLCursor(const TSQLCursor&) = delete;
  TSQLCursor& operator=(const TSQLCursor&) = delete;

  const std::string& SQL() const { return FSQL; }
  // Unique for the process's lifetime (addresses of freed cursors come back).
  uint64_t Serial() const { return FSerial; }
  // INSERT, UPDATE, DELETE or REPLACE (also after a WITH clause).
  bool IsDML() const { return FIsDML; }

  // Parameter slots in statement order; a slot's name is without its prefix character, ""
  // for a positional slot.
  virtual int ParamSlotCount() const = 0;
  virtual const std::string& ParamSlotName(int aSlot) const = 0;
  // Binds a value; aCopy asks the driver to copy texts (otherwise they must outlive execution).
  virtual void Bind(int aSlot, const TDBValueRef& aValue, bool aCopy) = 0;
  // Binds slot i to parameter aSlotMap[i] of aParams, for every slot.
  virtual void BindAll(const TParams& aParams, const std::vector<int>& aSlotMap, bool aCopy);
  // The slot map last built for parameters derived from the text of serial aTextSerial
  // (TSQLConnection::TSQLTextInfo), kept here for the next query of that text; nullptr when
  // none is kept for it.
  const std::vector<int>* SlotMapFor(uint64_t aTextSerial) const {
    return aTextSerial != 0 && aTextSerial == FSlotMapSerial ? &FSlotMap : nullptr;
  }
  void KeepSlotMap(uint64_t aTextSerial, const std::vector<int>& aSlotMap) {
    FSlotMap = aSlotMap;
    FSlotMapSerial = aTextSerial;
  }
  virtual void ClearBindings() = 0;

  // Runs to the first row: true when there is one. Fetch moves on: false at the end.
  virtual bool Execute() = 0;
  virtual bool Fetch() = 0;
  // Ends the current run; the statement stays prepared.
  virtual void Reset() = 0;
  // Makes the statement ready to wait idle in its connection's cache: ends the run and lets go
  // of what it holds for the run only (by default, Reset).
  virtual void MakeIdle() { Reset(); }
  // Rows changed by the last completed run of a DML statement.
  virtual int64_t Changes() const = 0;

  virtual int ColumnCount() const = 0;
  // Whether a run gives a result set; by default, whether the prepared statement has columns
  // (an engine that learns them only when the statement runs says so itself).
  virtual bool ReturnsRows() const { return ColumnCount() > 0; }
  // Valid until the statement is run again or released.
  virtual std::string_view ColumnName(int aColumn) const = 0;
  virtual std::string_view ColumnDeclType(int aColumn) const = 0;
  virtual TDBValueKind ColumnKind(int aColumn) const = 0;
  virtual TDBValueRef ColumnValue(int aColumn) const = 0;
  // A result field of aQuery that reads column aColumn of this cursor while aQuery has a
  // current row.
  virtual TField* CreateField(const TSQLQuery* aQuery, int aColumn, std::string aName, TFieldType aType);
  // Points fields that CreateField of this cursor made at aQuery; false (nothing changed) when
  // one of them is no such field.
  virtual bool AttachFields(const std::vector<TField*>& aFields, const TSQLQuery* aQuery);

  // Changes whenever the result's columns may have changed (the statement was prepared again);
  // 0 when the driver cannot tell, so that columns are compared each time.
  virtual uint64_t ColumnsVersion() const { return 0; }

  // The fields of a finished query of this statement, kept (owned) for the next query that
  // opens it; they read nothing until attached again. aColumnsVersion (KeptFieldsVersion) is
  // the ColumnsVersion they were made for.
  void KeepFields(std::vector<TField*>&& aFields, uint64_t aColumnsVersion) noexcept;
  std::vector<TField*> TakeFields() noexcept;
  uint64_t KeptFieldsVersion() const { return FSpareFieldsVersion; }

  // Hash of SQL(), computed once.
  size_t TextHash() const { return FHash; }

private:
  friend class TIdleCursors;
  std::string FSQL;
  bool FIsDML;
  uint64_t FSerial;
  size_t FHash;
  // Links of the connection's chain of idle statements, newest first.
  TSQLCursor* FNewer = nullptr;
  TSQLCursor* FOlder = nullptr;
  std::vector<int> FSlotMap;
  uint64_t FSlotMapSerial = 0;
  std::vector<TField*> FSpareFields;
  uint64_t FSpareFieldsVersion = 0;
};

// True when the statement's leading keyword (after a WITH clause) is INSERT, UPDATE, DELETE or
// REPLACE.
bool IsDMLStatement(std::string_view aSQL);

// Raises the error of a result field read while its query is closed.
[[noreturn]] void ClosedQueryFieldError(const std::string& aFieldName);

// Field type of a declared column type ("VARCHAR(40)" -> ftString, "BIGINT" -> ftLargeint, ...);
// ftUnknown when there is none.
TFieldType FieldTypeFromDeclType(std::string_view aDeclType);

// ---------------------------------------------------------------------------------------------

class TSQLConnection : public TComponent {
public:
  explicit TSQLConnection(TComponent* aOwner = nullptr);
  ~TSQLConnection() override;

  const std::string& DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& aValue);
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& aValue) { FHostName = aValue; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& aValue) { FUserName = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& aValue) { FCharSet = aValue; }
  const std::string& Role() const { return FRole; }
  void SetRole(const std::string& aValue) { FRole = aValue; }
  int Port() const { return FPort; }
  void SetPort(int aValue) { FPort = aValue; }
  // Free "name=value" settings of the connection kind.
  TStringList* Params() const { return FParams.get(); }

  bool Connected() const { return FConnected; }
  void SetConnected(bool aValue);
  void Open();
  // Closes the queries, rolls back an active transaction, releases every prepared statement.
  void Close();

  // The current transaction (may be nil). Replacing it while it is active raises
  // EDatabaseError; the new transaction's DataBase becomes this connection.
  TSQLTransaction* Transaction() const { return FTransaction; }
  void SetTransaction(TSQLTransaction* aValue);

  // The names of the tables, sorted by name; system tables only when asked. Runs in the
  // current transaction (started when needed) or, without one, on its own.
  void GetTableNames(TStrings* aList, bool aSystemTables = false);

  // Runs one statement without parameters in aTransaction, else in the current transaction
  // (each started when needed), else on its own.
  void ExecuteDirect(const std::string& aSQL, TSQLTransaction* aTransaction = nullptr);

  // Events that reach OnLog and GlobalDBLogHook.
  TDBEventTypes LogEvents() const { return FLogEvents; }
  void SetLogEvents(TDBEventTypes aValue) { FLogEvents = aValue; }
  const TDBLogNotifyEvent& OnLog() const { return FOnLog; }
  void SetOnLog(TDBLogNotifyEvent aValue) { FOnLog = std::move(aValue); }
  bool LogActive(TDBEventType aType) const {
    return (FOnLog || GlobalDBLogHook) && FLogEvents.Contains(aType);
  }
  void Log(TDBEventType aType, const std::string& aMsg);

  // An SQL text with its parameter names (ExtractSQLParamNames), parsed once per text while the
  // text is among the connection's recent ones, and shared by the queries that run it. Serial
  // tells parses apart: never 0, never given to another one.
  struct TSQLTextInfo {
    TSQLTextInfo() = default;
    TSQLTextInfo(const TSQLTextInfo&) = delete;
    TSQLTextInfo& operator=(const TSQLTextInfo&) = delete;
    ~TSQLTextInfo();
    std::string SQL;
    std::vector<std::string> ParamNames;
    uint64_t Serial = 0;
    // The connection that keeps the parse (nil for one that none keeps), and parameters named
    // after ParamNames with no value, left by a finished query of the text on that connection
    // for the next one.
    const TSQLConnection* Owner = nullptr;
    mutable std::vector<TParam*> SpareParams;
  };
  using PSQLTextInfo = std::shared_ptr<const TSQLTextInfo>;
  PSQLTextInfo TextInfo(const std::string& aSQL);
  // A parse of aSQL that no connection keeps.
  static PSQLTextInfo ParseText(const std::string& aSQL);

  // Statements are prepared once per text: a query that runs a text again finds the prepared
  // statement in a small per-connection cache of idle ones, emptied on Close. Most statements
  // kept idle (default 64); 0 keeps none.
  int StatementCacheSize() const { return FCacheSize; }
  void SetStatementCacheSize(int aValue);
  int CachedStatementCount() const;
  // Statements prepared since the connection was created (cache misses).
  uint64_t PrepareCount() const { return FPrepareCount; }

  // Whether aError, raised by this connection, reports a duplicate key (a primary-key or
  // unique constraint refused a row). Each engine knows its own codes; false when it cannot tell.
  virtual bool IsDuplicateKeyError(const EDatabaseError& aError) const;

  // Driver interface used by transactions and queries.
  TSQLCursor* AcquireCursor(const std::string& aSQL);
  void ReleaseCursor(TSQLCursor* aCursor);
  // The transaction that runs on the connection now, nil when none.
  TSQLTransaction* ActiveTransaction() const;

  DV_CLASS(TSQLConnection, TComponent);

protected:
  virtual void DoInternalConnect() = 0;
  virtual void DoInternalDisconnect() {}
  virtual bool DoInTransaction() const { return false; }
  virtual void DoStartTransaction();
  virtual void DoCommit();
  virtual void DoRollback();
  // Prepares a new statement of the text on the open connection (the cache comes first).
  virtual TSQLCursor* DoPrepareCursor(const std::string& aSQL);
  virtual std::string TableListSQL(bool aSystemTables) const;
  // Concrete classes call this first in their destructors, while their overrides still run.
  void CloseForDestruction() noexcept;
  [[noreturn]] void NotConnected() const;
  // Runs a statement of the connection's own (BEGIN, COMMIT, ...) to its end; such statements
  // are not logged as prepared or executed.
  void RunInternal(const std::string& aSQL);
  bool RunningInternal() const { return FRunningInternal; }
  // Connection kinds call this when the database rolls back a transaction by itself.
  void NoteRollbackByDatabase() { FRolledBackByDatabase = true; }

private:
  friend class TSQLTransaction;
  friend class TSQLQuery;
  void CheckConnected();
  void StartTransactionFor(TSQLTransaction* aTransaction);
  void CommitFor(TSQLTransaction* aTransaction);
  void RollbackFor(TSQLTransaction* aTransaction);
  void CloseQueriesOf(TSQLTransaction* aTransaction);
  void TrimCache();
  // As AcquireCursor; aHint (with its serial) is the statement of that text the caller ran last.
  TSQLCursor* AcquireCursor(const std::string& aSQL, const TSQLCursor* aHint, uint64_t aHintSerial);
  // AcquireCursor when no idle statement of the open connection serves: opens, prepares.
  TSQLCursor* PrepareCursor(const std::string& aSQL, const TSQLCursor* aHint, uint64_t aHintSerial);
  // A transaction was started here and the database has rolled it back on its own.
  bool EndedByDatabase() const;

  std::string FDatabaseName, FHostName, FUserName, FPassword, FCharSet, FRole;
  int FPort = 0;
  std::unique_ptr<TStringList> FParams;
  bool FConnected = false;
  bool FRunningInternal = false;
  bool FRolledBackByDatabase = false;
  TSQLTransaction* FTransaction = nullptr;
  TSQLTransaction* FActiveTransaction = nullptr;
  std::vector<TSQLTransaction*> FTransactions;  // every transaction whose DataBase we are
  std::vector<TSQLQuery*> FQueries;             // every query whose DataBase we are
  std::unordered_map<std::string_view, PSQLTextInfo> FTexts;  // keys view the texts
  PSQLTextInfo FRecentTexts[2];
  // Parameter lists of finished queries (plain TParam objects) that no text keeps, reused by
  // the next ones.
  std::vector<std::vector<TParam*>> FSpareParams;
  std::unique_ptr<TIdleCursors> FIdle;
  int FCacheSize = 64;
  uint64_t FPrepareCount = 0;
  TDBEventTypes FLogEvents{detCustom, detPrepare, detExecute, detFetch, detCommit, detRollBack};
  TDBLogNotifyEvent FOnLog;
};

// ---------------------------------------------------------------------------------------------

class TSQLTransaction : public TComponent {
public:
  explicit TSQLTransaction(TComponent* aOwner = nullptr);
  // An active transaction is rolled back (errors are discarded).
  ~TSQLTransaction() override;

  TSQLConnection* DataBase() const { return FDataBase; }
  // Raises EDatabaseError while active.
  void SetDataBase(TSQLConnection* aValue);

  // True while this transaction runs on its connection. A failed COMMIT that the database
  // keeps open leaves it active.
  bool Active() const;
  void SetActive(bool aValue);  // true starts, false rolls back
  // Opens the connection when needed; raises when this or another transaction runs on it.
  void StartTransaction();
  // Both close the open queries of the transaction first; nothing happens when inactive.
  void Commit();
  void Rollback();
  void CommitRetaining();
  void RollbackRetaining();

  DV_CLASS(TSQLTransaction, TComponent);

private:
  friend class TSQLConnection;
  friend class TSQLQuery;
  TSQLConnection* FDataBase = nullptr;
  std::vector<TSQLQuery*> FQueries;  // every query whose Transaction we are
};

// ---------------------------------------------------------------------------------------------

class TSQLQuery : public TComponent {
public:
  explicit TSQLQuery(TComponent* aOwner = nullptr);
  ~TSQLQuery() override;

  TSQLConnection* DataBase() const { return FDataBase; }
  void SetDataBase(TSQLConnection* aValue);
  // Without a transaction of its own, a query takes its connection's current transaction when
  // it runs.
  TSQLTransaction* Transaction() const { return FTransaction; }
  void SetTransaction(TSQLTransaction* aValue) {
    if (aValue != FTransaction) ChangeTransaction(aValue);
  }

  // Setting the text closes the query and derives Params from it at once (fresh parameters);
  // SetSQL(SQL()) gives fresh parameters for the same text.
  const std::string& SQL() const { return FText ? FText->SQL : kNoSQL; }
  void SetSQL(const std::string& aSQL);

  TParams* Params() const { return &FParams; }
  TParam* ParamByName(std::string_view aName) const { return FParams.ParamByName(aName); }

  // Prepares the statement now (otherwise the first run does).
  void Prepare();
  void Unprepare() {
    Close();
    ReleaseCursor();
  }
  bool Prepared() const { return FCursor != nullptr; }

  // Both open the connection and start the transaction when needed. Every parameter slot of
  // the statement must have a parameter of its name; parameters it does not name are ignored.
  void ExecSQL();
  void Open();  // raises when the statement returns no columns
  void Close() {
    if (FActive) CloseActive();
  }
  bool Active() const { return FActive; }
  // Whether the result has a current row (Open found one and Next has not passed the end).
  bool HasRow() const { return FHasRow; }
  // End of the result (named so because EOF is a C macro).
  bool Eof() const { return FEOF; }
  void Next();

  // Fields of the last opened result; they stay until the next Open or SQL change.
  TFields* Fields() const { return &FFields; }
  int FieldCount() const { return FFields.Count(); }
  TField* FindField(std::string_view aName) const { return FFields.FindField(aName); }
  TField* FieldByName(std::string_view aName) const { return FFields.FieldByName(aName); }

  // Rows changed by the last ExecSQL of an INSERT, UPDATE or DELETE; -1 otherwise.
  int64_t RowsAffected() const { return FRowsAffected; }

  DV_CLASS(TSQLQuery, TComponent);

private:
  friend class TSQLConnection;
  friend class TSQLTransaction;
  void ChangeTransaction(TSQLTransaction* aValue);
  // SetSQL but for the same text with untouched parameters: the text's parse, fresh parameters.
  void ResetTextAndParams(const std::string& aSQL);
  TSQLTransaction* PrepareRun(bool aForResult);
  void EnsureCursor();
  void BindParams(bool aCopy);
  void BuildFields();
  void ReleaseCursor() noexcept;
  void CloseActive();
  // Empties Params, handing plain parameters to the connection for reuse.
  void DropParams() noexcept {
    if (FParams.Count() > 0) DropParamList();
  }
  void DropParamList() noexcept;
  // Empties Fields and releases the cursor; fields read from it stay with it for reuse.
  void DropFieldsAndCursor() noexcept {
    if (FCursor || FFields.Count() > 0) DropFieldsAndCursorNow();
  }
  void DropFieldsAndCursorNow() noexcept;

  TSQLConnection* FDataBase = nullptr;
  TSQLTransaction* FTransaction = nullptr;
  static inline const std::string kNoSQL;
  TSQLConnection::PSQLTextInfo FText;  // nil until the first SetSQL
  mutable TParams FParams;
  mutable TFields FFields;
  TSQLCursor* FCursor = nullptr;
  uint64_t FFieldsSerial = 0;   // the cursor the fields read from
  uint64_t FFieldsVersion = 0;  // its ColumnsVersion when they were made
  // The parse the parameters were derived from (0: none) and the parameter list's version right
  // after, so that untouched parameters can bind by the slot map their cursor keeps.
  uint64_t FParamsTextSerial = 0;
  uint64_t FDerivedVersion = 0;
  std::vector<int> FSlotMap;           // parameter slot -> parameter index
  const TSQLCursor* FSlotMapCursor = nullptr;
  uint64_t FSlotMapVersion = 0;
  // The statement this query ran last, which may wait idle in the connection's cache; compared
  // only, until the cache finds it there.
  const TSQLCursor* FIdleHint = nullptr;
  uint64_t FIdleHintSerial = 0;
  bool FActive = false;
  bool FEOF = true;
  bool FHasRow = false;
  int64_t FRowsAffected = -1;
};

// ---------------------------------------------------------------------------------------------
// Connection kinds without a client in this build: they exist for their class names (by which
// a dialect is detected) and settings; opening one raises EDatabaseError. The PostgreSQL
// connection is TPQConnection in PQConn.h.

class TMSSQLConnection : public TSQLConnection {
public:
  using TSQLConnection::TSQLConnection;
  ~TMSSQLConnection() override { CloseForDestruction(); }
  DV_CLASS(TMSSQLConnection, TSQLConnection);

protected:
  void DoInternalConnect() override;
};

class TOracleConnection : public TSQLConnection {
public:
  using TSQLConnection::TSQLConnection;
  ~TOracleConnection() override { CloseForDestruction(); }
  DV_CLASS(TOracleConnection, TSQLConnection);

protected:
  void DoInternalConnect() override;
};

// A connection whose kind is named by ConnectorType.
class TSQLConnector : public TSQLConnection {
public:
  using TSQLConnection::TSQLConnection;
  ~TSQLConnector() override { CloseForDestruction(); }
  const std::string& ConnectorType() const { return FConnectorType; }
  void SetConnectorType(const std::string& aValue);
  DV_CLASS(TSQLConnector, TSQLConnection);

protected:
  void DoInternalConnect() override;

private:
  std::string FConnectorType;
};
