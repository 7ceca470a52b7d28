#include "MySQLConn.h"

#include <errmsg.h>
#include <mysql.h>  // declarations only: every function is looked up at run time
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------------------------------------
// The function table: member name, library function

#define DV_MYSQL_FUNCTIONS(X)                                                                   \
  X(server_init, mysql_server_init) X(get_client_info, mysql_get_client_info)                   \
  X(init, mysql_init) X(options, mysql_options) X(real_connect, mysql_real_connect)             \
  X(close, mysql_close) X(error_code, mysql_errno) X(error, mysql_error)                        \
  X(autocommit, mysql_autocommit) X(real_query, mysql_real_query)                               \
  X(insert_id, mysql_insert_id) X(get_server_info, mysql_get_server_info)                       \
  X(get_infov, mariadb_get_infov) X(stmt_init, mysql_stmt_init)                                 \
  X(stmt_prepare, mysql_stmt_prepare) X(stmt_execute, mysql_stmt_execute)                       \
  X(stmt_fetch, mysql_stmt_fetch) X(stmt_fetch_column, mysql_stmt_fetch_column)                 \
  X(stmt_store_result, mysql_stmt_store_result) X(stmt_bind_param, mysql_stmt_bind_param)       \
  X(stmt_bind_result, mysql_stmt_bind_result) X(stmt_close, mysql_stmt_close)                   \
  X(stmt_free_result, mysql_stmt_free_result) X(stmt_errno, mysql_stmt_errno)                   \
  X(stmt_error, mysql_stmt_error) X(stmt_affected_rows, mysql_stmt_affected_rows)               \
  X(stmt_field_count, mysql_stmt_field_count) X(stmt_fetch_fields, mariadb_stmt_fetch_fields)

struct TMySQLApi {
#define DV_MYSQL_MEMBER(member, function) decltype(&::function) member = nullptr;
  DV_MYSQL_FUNCTIONS(DV_MYSQL_MEMBER)
#undef DV_MYSQL_MEMBER
};

TMySQLLibrary::TMySQLLibrary(const std::string& aName)
    : TClientLibrary("MariaDB client library", {aName}), FApi(std::make_unique<TMySQLApi>()) {
#define DV_MYSQL_LOAD(member, function) \
  FApi->member = reinterpret_cast<decltype(FApi->member)>(Need(#function, "Connector/C 3 is needed"));
  DV_MYSQL_FUNCTIONS(DV_MYSQL_LOAD)
#undef DV_MYSQL_LOAD
  // Sets the library up once, so that handles can later be made on any thread.
  if (FApi->server_init(0, nullptr, nullptr) != 0)
    throw EDatabaseError(Format("The MariaDB client library \"%s\" could not be initialised", {LoadedName()}));
}

TMySQLLibrary::~TMySQLLibrary() = default;

std::string TMySQLLibrary::Version() const { return FApi->get_client_info(); }

namespace {
TSharedLibrary<TMySQLLibrary> gLibrary;
}  // namespace

TMySQLLibrary& TMySQLLibrary::Default() {
  return gLibrary.Get([] { return new TMySQLLibrary(DefaultName); });
}

bool TMySQLLibrary::DefaultLoaded() { return gLibrary.Loaded(); }

// ---------------------------------------------------------------------------------------------
// Statement texts as the server reads them

namespace {

// What a statement may do to the transaction it runs in.
enum TStatementKind : uint8_t {
  skKeepsTransaction,  // queries and DML: only the server ends the transaction under them
  skRollback,          // ROLLBACK run as a statement of the application
  skOther              // DDL and the rest, which may commit on their own
};

struct TStatementText {
  std::string SQL;                 // ":name" replaced by "?"
  std::vector<std::string> Slots;  // the name of each "?", "" for one the text holds itself
  TStatementKind Kind = skOther;
  bool Returning = false;  // INSERT, REPLACE or DELETE with a RETURNING clause
};

// A character of a parameter name, as the shared parameter scanning reads it.
bool IsParamNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The index after a literal, quoted name or comment that starts at i; i when none does. Quotes
// close by a doubled quote and, in '...' and "..." while the server reads them so, by a
// backslash; "#" and "-- " (a blank or control character after the dashes) comment out the rest
// of the line.
size_t SkipNonCode(std::string_view s, size_t i, bool aBackslashEscapes) {
  const size_t n = s.size();
  const char c = s[i];
  if (c == '\'' || c == '"' || c == '`') return SkipSQLQuoted(s, i, aBackslashEscapes && c != '`');
  const bool lineComment =
      c == '#' || (c == '-' && i + 2 < n && s[i + 1] == '-' && static_cast<unsigned char>(s[i + 2]) <= ' ');
  if (lineComment) {
    const size_t p = s.find('\n', i + 1);
    return p == std::string_view::npos ? n : p + 1;
  }
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    const size_t p = s.find("*/", i + 2);
    return p == std::string_view::npos ? n : p + 2;
  }
  return i;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The statement's leading keyword, after blanks, comments and opening parentheses.
std::string_view LeadingWord(std::string_view s, bool aBackslashEscapes) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const size_t j = SkipNonCode(s, i, aBackslashEscapes);
    if (j != i && s[i] != '\'' && s[i] != '"' && s[i] != '`') {
      i = j;
    } else if (s[i] == '(' || static_cast<unsigned char>(s[i]) <= ' ') {
      ++i;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < n && IsLetter(s[j])) ++j;
  return s.substr(i, j - i);
}

TStatementKind KindOf(std::string_view aWord) {
  static const char* const kKeeping[] = {"SELECT", "INSERT",  "UPDATE", "DELETE",   "REPLACE", "WITH", "VALUES",
                                         "TABLE",  "DO",      "SHOW",   "EXPLAIN",  "DESCRIBE", "DESC"};
  for (const char* k : kKeeping)
    if (SameText(aWord, k)) return skKeepsTransaction;
  return SameText(aWord, "ROLLBACK") ? skRollback : skOther;
}

TStatementText TranslateStatement(std::string_view aSQL, bool aBackslashEscapes) {
  TStatementText r;
  r.SQL.reserve(aSQL.size());
  const size_t n = aSQL.size();
  size_t i = 0, copied = 0;
  int depth = 0;
  bool returning = false;  // a RETURNING word outside parentheses
  while (i < n) {
    size_t j = SkipNonCode(aSQL, i, aBackslashEscapes);
    if (j != i) {
      i = j;
      continue;
    }
    const char c = aSQL[i];
    if (IsLetter(c) || c == '_') {
      j = i;
      while (j < n && (IsParamNameChar(aSQL[j]))) ++j;
      returning = returning || (depth == 0 && SameText(aSQL.substr(i, j - i), "RETURNING"));
      i = j;
      continue;
    }
    if (c == '(' || c == ')') {
      depth += c == '(' ? 1 : -1;
      ++i;
      continue;
    }
    if (c == '?') {
      r.Slots.emplace_back();
      ++i;
      continue;
    }
    if (c != ':') {
      ++i;
      continue;
    }
    if (i + 1 < n && aSQL[i + 1] == ':') {
      i += 2;
      continue;
    }
    j = i + 1;
    while (j < n && IsParamNameChar(aSQL[j])) ++j;
    if (j == i + 1) {
      ++i;
      continue;
    }
    r.SQL.append(aSQL.substr(copied, i - copied));
    r.SQL += '?';
    r.Slots.emplace_back(aSQL.substr(i + 1, j - i - 1));
    i = copied = j;
  }
  r.SQL.append(aSQL.substr(copied));
  const std::string_view word = LeadingWord(aSQL, aBackslashEscapes);
  r.Kind = KindOf(word);
  r.Returning = returning && (SameText(word, "INSERT") || SameText(word, "REPLACE") || SameText(word, "DELETE"));
  return r;
}

// ---------------------------------------------------------------------------------------------
// Date-time values

// Days since 1899-12-30 of 0001-01-01 and of 10000-01-01.
constexpr double kFirstDay = -693593;
constexpr double kEndDay = 2958466;

bool IsZeroDate(const MYSQL_TIME& t) { return t.year == 0 || t.month == 0 || t.day == 0; }

// The server's text of a date that has no day number (a zero date).
std::string_view DateText(const MYSQL_TIME& t, char* aBuffer, size_t aSize) {
  const int n = std::snprintf(aBuffer, aSize, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                              t.minute, t.second);
  return std::string_view(aBuffer, n > 0 ? std::min(static_cast<size_t>(n), aSize - 1) : 0);
}

// A float read from the server has the value of its shortest decimal text.
double SingleToDouble(float aValue) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, aValue);
  double d = aValue;
  std::from_chars(buf, r.ptr, d);
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The open session: the handle and what statements need of their connection

struct TMySQLConnectionBase::TSession {
  explicit TSession(TMySQLConnectionBase* aOwner) : Owner(aOwner) {}

  TMySQLConnectionBase* Owner;
  const TMySQLApi* Api = nullptr;
  MYSQL* Db = nullptr;

  unsigned Status() const {
    unsigned s = 0;
    Api->get_infov(Db, MARIADB_CONNECTION_SERVER_STATUS, &s);
    return s;
  }
  bool InTransaction() const { return Db && (Status() & SERVER_STATUS_IN_TRANS) != 0; }
  bool BackslashEscapes() const { return (Status() & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0; }

  // After a statement that ran: an application's ROLLBACK ends the transaction as one the
  // database ended, so that it is not silently replaced.
  void Succeeded(bool aWasInTransaction, TStatementKind aKind) {
    if (aWasInTransaction && aKind == skRollback && !Owner->RunningInternal() && !InTransaction())
      Owner->NoteRollbackByDatabase();
  }

  // After a statement failed in a transaction. An error carries no server status, and some
  // errors end the transaction (a deadlock, a lock wait timeout with innodb_rollback_on_timeout,
  // a DDL statement that committed first): a statement without effect asks the server. A
  // transaction that is gone after a query or DML statement was rolled back by the server.
  void Failed(bool aWasInTransaction, TStatementKind aKind) {
    if (!aWasInTransaction) return;
    static constexpr char kNoOp[] = "DO 0";
    Api->real_query(Db, kNoOp, sizeof kNoOp - 1);
    if (aKind == skKeepsTransaction && !Owner->RunningInternal() && !InTransaction())
      Owner->NoteRollbackByDatabase();
  }

  [[noreturn]] void RaiseStatement(MYSQL_STMT* aStmt, bool aWasInTransaction, TStatementKind aKind) {
    std::string msg = Api->stmt_error(aStmt);
    const int code = static_cast<int>(Api->stmt_errno(aStmt));
    Failed(aWasInTransaction, aKind);
    throw ESQLDatabaseError(std::move(msg), code);
  }
};

namespace {

using TSession = TMySQLConnectionBase::TSession;

// How a result column is read.
enum TReader : uint8_t { rdInt, rdUInt, rdDouble, rdSingle, rdDecimal, rdDateTime, rdTime, rdText, rdBlob, rdBit };

struct TColumn {
  std::string Name;
  const char* DeclType = "";
  TReader Reader = rdText;
  // What the reading was chosen by.
  enum_field_types Type = MYSQL_TYPE_NULL;
  unsigned Flags = 0, CharSet = 0, Decimals = 0;
  unsigned long Width = 0;
  // The bound storage.
  union {
    int64_t Int;
    double Float;
    float Single;
  } Num{};
  MYSQL_TIME Time{};
  std::unique_ptr<char[]> Buf;
  unsigned long Capacity = 0;
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Error = 0;
  char Scratch[40];
  TDBValueRef Value;

  bool IsVariable() const { return Reader == rdDecimal || Reader == rdText || Reader == rdBlob || Reader == rdBit; }
  bool Matches(const MYSQL_FIELD& f) const {
    return f.type == Type && f.flags == Flags && f.charsetnr == CharSet && f.decimals == Decimals &&
           (Type != MYSQL_TYPE_TINY || (f.length == 1) == (Width == 1)) && Name == f.name;
  }
};

constexpr unsigned kBinaryCharSet = 63;
constexpr unsigned long kFirstCapacity = 256;
constexpr unsigned long kIdleCapacity = 65536;  // larger buffers are let go while idle

void Describe(TColumn& c) {
  const bool binary = c.CharSet == kBinaryCharSet;
  switch (c.Type) {
    case MYSQL_TYPE_TINY:
      c.Reader = rdInt;
      c.DeclType = c.Width == 1 ? "BOOLEAN" : "TINYINT";
      break;
    case MYSQL_TYPE_SHORT: c.Reader = rdInt; c.DeclType = "SMALLINT"; break;
    case MYSQL_TYPE_INT24: c.Reader = rdInt; c.DeclType = "MEDIUMINT"; break;
    case MYSQL_TYPE_LONG: c.Reader = rdInt; c.DeclType = "INT"; break;
    case MYSQL_TYPE_LONGLONG:
      c.Reader = (c.Flags & UNSIGNED_FLAG) ? rdUInt : rdInt;
      c.DeclType = "BIGINT";
      break;
    case MYSQL_TYPE_YEAR: c.Reader = rdInt; c.DeclType = "YEAR"; break;
    case MYSQL_TYPE_BIT: c.Reader = rdBit; c.DeclType = "BIT"; break;
    case MYSQL_TYPE_FLOAT: c.Reader = rdSingle; c.DeclType = "FLOAT"; break;
    case MYSQL_TYPE_DOUBLE: c.Reader = rdDouble; c.DeclType = "DOUBLE"; break;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: c.Reader = rdDecimal; c.DeclType = "DECIMAL"; break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: c.Reader = rdDateTime; c.DeclType = "DATE"; break;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: c.Reader = rdDateTime; c.DeclType = "DATETIME"; break;
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: c.Reader = rdDateTime; c.DeclType = "TIMESTAMP"; break;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: c.Reader = rdTime; c.DeclType = "TIME"; break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
      c.Reader = binary ? rdBlob : rdText;
      c.DeclType = binary ? "BLOB" : "TEXT";
      break;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      c.Reader = binary ? rdBlob : rdText;
      c.DeclType = binary ? "VARBINARY" : "VARCHAR";
      break;
    case MYSQL_TYPE_STRING:
      c.Reader = binary ? rdBlob : rdText;
      c.DeclType = (c.Flags & ENUM_FLAG) ? "ENUM" : (c.Flags & SET_FLAG) ? "SET" : binary ? "BINARY" : "CHAR";
      break;
    case MYSQL_TYPE_GEOMETRY: c.Reader = rdBlob; c.DeclType = "GEOMETRY"; break;
    default: c.Reader = rdText; c.DeclType = ""; break;  // NULL, and what the server may add
  }
}

class TMySQLCursor final : public TSQLCursor {
public:
  TMySQLCursor(TSession& aSession, const std::string& aSQL, TStatementText&& aText)
      : TSQLCursor(aSQL, IsDMLStatement(aSQL)),
        S(aSession),
        A(*aSession.Api),
        FServerSQL(std::move(aText.SQL)),
        FKind(aText.Kind),
        FReturning(aText.Returning) {
    FSlots.resize(aText.Slots.size());
    for (size_t i = 0; i < FSlots.size(); ++i) FSlots[i].Name = std::move(aText.Slots[i]);
    FParamBinds.resize(FSlots.size());
    for (MYSQL_BIND& b : FParamBinds) b.buffer_type = MYSQL_TYPE_NULL;
  }
  ~TMySQLCursor() override {
    if (FStmt) A.stmt_close(FStmt);
  }

  static TMySQLCursor* Create(TSession& S, const std::string& aSQL) {
    std::unique_ptr<TMySQLCursor> c(new TMySQLCursor(S, aSQL, TranslateStatement(aSQL, S.BackslashEscapes())));
    c->FStmt = S.Api->stmt_init(S.Db);
    if (!c->FStmt) throw ESQLDatabaseError(S.Api->error(S.Db), static_cast<int>(S.Api->error_code(S.Db)));
    c->Prepare();
    return c.release();
  }

  int ParamSlotCount() const override { return static_cast<int>(FSlots.size()); }
  const std::string& ParamSlotName(int aSlot) const override { return FSlots[static_cast<size_t>(aSlot)].Name; }

  void Bind(int aSlot, const TDBValueRef& aValue, bool) override { BindValue(aSlot, aValue, ftUnknown); }

  // Date-times arrive as day numbers: the parameter's type tells them from numbers. Every value
  // goes to the server when the statement runs, so texts need no copy.
  void BindAll(const TParams& aParams, const std::vector<int>& aSlotMap, bool) override {
    auto params = aParams.begin();
    for (size_t slot = 0; slot < aSlotMap.size(); ++slot) {
      const TParam* p = params[aSlotMap[slot]];
      BindValue(static_cast<int>(slot), p->ValueRef(), p->DataType());
    }
  }

  void ClearBindings() override {
    for (MYSQL_BIND& b : FParamBinds) {
      b = MYSQL_BIND{};
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }

  bool Execute() override {
    Reset();
    if (FPrepareAgain) {
      FPrepareAgain = false;
      Prepare();
    }
    if (!FParamBinds.empty() && A.stmt_bind_param(FStmt, FParamBinds.data()))
      S.RaiseStatement(FStmt, false, FKind);
    const bool wasInTransaction = S.InTransaction();
    if (A.stmt_execute(FStmt) != 0) {
      if (A.stmt_errno(FStmt) != CR_NEW_STMT_METADATA) S.RaiseStatement(FStmt, wasInTransaction, FKind);
      // The result has other columns than the statement had (its table changed): it is
      // prepared again. A query then runs again; a statement that changes data has run and
      // reports the error.
      const std::string msg = A.stmt_error(FStmt);
      Prepare();
      if (FKind != skKeepsTransaction || IsDML()) throw ESQLDatabaseError(msg, CR_NEW_STMT_METADATA);
      if (!FParamBinds.empty() && A.stmt_bind_param(FStmt, FParamBinds.data())) S.RaiseStatement(FStmt, false, FKind);
      if (A.stmt_execute(FStmt) != 0) S.RaiseStatement(FStmt, wasInTransaction, FKind);
    }
    if (A.stmt_field_count(FStmt) == 0) {
      FChanges = static_cast<int64_t>(A.stmt_affected_rows(FStmt));
      S.Succeeded(wasInTransaction, FKind);
      return false;
    }
    RefreshColumns();
    FHasResult = true;
    if (A.stmt_store_result(FStmt) != 0) S.RaiseStatement(FStmt, wasInTransaction, FKind);
    FChanges = static_cast<int64_t>(A.stmt_affected_rows(FStmt));
    if (A.stmt_bind_result(FStmt, FResultBinds.data())) S.RaiseStatement(FStmt, false, FKind);
    S.Succeeded(wasInTransaction, FKind);
    return Fetch();
  }

  bool Fetch() override {
    if (!FHasResult) return false;
    const int rc = A.stmt_fetch(FStmt);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) S.RaiseStatement(FStmt, false, FKind);
    bool rebind = false;
    for (size_t i = 0; i < FColumns.size(); ++i) {
      TColumn& c = FColumns[i];
      if (c.IsNull || !c.IsVariable() || c.Length <= c.Capacity) continue;
      // Longer than the buffer: read the column again into one that holds it.
      Reserve(c, c.Length);
      MYSQL_BIND& b = FResultBinds[i];
      b.buffer = c.Buf.get();
      b.buffer_length = c.Capacity;
      if (A.stmt_fetch_column(FStmt, &b, static_cast<unsigned>(i), 0) != 0) S.RaiseStatement(FStmt, false, FKind);
      rebind = true;
    }
    if (rebind && A.stmt_bind_result(FStmt, FResultBinds.data())) S.RaiseStatement(FStmt, false, FKind);
    for (TColumn& c : FColumns) Decode(c);
    return true;
  }

  void Reset() override {
    if (!FHasResult) return;
    FHasResult = false;
    A.stmt_free_result(FStmt);
  }

  void MakeIdle() override {
    Reset();
    for (size_t i = 0; i < FColumns.size(); ++i) {
      TColumn& c = FColumns[i];
      if (c.Capacity <= kIdleCapacity) continue;
      c.Buf.reset();
      c.Capacity = 0;
      Reserve(c, kFirstCapacity);
      FResultBinds[i].buffer = c.Buf.get();
      FResultBinds[i].buffer_length = c.Capacity;
    }
  }

  int64_t Changes() const override { return FChanges; }

  int ColumnCount() const override { return static_cast<int>(FColumns.size()); }
  // The server describes the rows of a RETURNING clause only when the statement runs.
  bool ReturnsRows() const override { return !FColumns.empty() || FReturning; }
  uint64_t ColumnsVersion() const override { return FColumnsVersion; }
  std::string_view ColumnName(int aColumn) const override { return FColumns[static_cast<size_t>(aColumn)].Name; }
  std::string_view ColumnDeclType(int aColumn) const override {
    return FColumns[static_cast<size_t>(aColumn)].DeclType;
  }
  TDBValueKind ColumnKind(int aColumn) const override { return FColumns[static_cast<size_t>(aColumn)].Value.Kind; }
  TDBValueRef ColumnValue(int aColumn) const override { return FColumns[static_cast<size_t>(aColumn)].Value; }

private:
  struct TSlot {
    std::string Name;
    int64_t Int = 0;
    double Float = 0;
    MYSQL_TIME Time{};
    unsigned long Length = 0;
  };

  void BindValue(int aSlot, const TDBValueRef& v, TFieldType aType) {
    TSlot& s = FSlots[static_cast<size_t>(aSlot)];
    MYSQL_BIND& b = FParamBinds[static_cast<size_t>(aSlot)];
    b = MYSQL_BIND{};
    const bool temporal = aType == ftDateTime || aType == ftDate || aType == ftTime;
    switch (v.Kind) {
      case dvkNull: b.buffer_type = MYSQL_TYPE_NULL; break;
      case dvkInteger:
      case dvkFloat:
        if (temporal) {
          BindTime(s, b, v.Kind == dvkInteger ? static_cast<double>(v.Int) : v.Float, aType);
        } else if (v.Kind == dvkInteger) {
          s.Int = v.Int;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &s.Int;
        } else {
          s.Float = v.Float;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &s.Float;
        }
        break;
      case dvkText:
      case dvkBlob:
        b.buffer_type = v.Kind == dvkText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(v.Text.data() ? v.Text.data() : "");
        s.Length = static_cast<unsigned long>(v.Text.size());
        b.buffer_length = s.Length;
        b.length = &s.Length;
        break;
    }
  }

  static void BindTime(TSlot& s, MYSQL_BIND& b, double aValue, TFieldType aType) {
    if (!(aValue > kFirstDay - 1 && aValue < kEndDay))
      throw EConvertError(Format("Value %s of parameter \"%s\" is out of the date-time range",
                                 {FloatToStr(aValue), s.Name}));
    MYSQL_TIME& t = s.Time;
    t = MYSQL_TIME{};
    if (aType == ftTime) {
      // A duration: whole days count as hours.
      const int64_t ms = std::llround(std::fabs(aValue) * 86400000.0);
      t.neg = aValue < 0;
      t.hour = static_cast<unsigned>(ms / 3600000);
      t.minute = static_cast<unsigned>(ms / 60000 % 60);
      t.second = static_cast<unsigned>(ms / 1000 % 60);
      t.second_part = static_cast<unsigned long>(ms % 1000) * 1000;
      t.time_type = MYSQL_TIMESTAMP_TIME;
      b.buffer_type = MYSQL_TYPE_TIME;
    } else {
      int y, mo, d, h, mi, sec, ms;
      DecodeDateTime(TDateTime(aValue), y, mo, d, h, mi, sec, ms);
      t.year = static_cast<unsigned>(y);
      t.month = static_cast<unsigned>(mo);
      t.day = static_cast<unsigned>(d);
      if (aType == ftDate) {
        t.time_type = MYSQL_TIMESTAMP_DATE;
        b.buffer_type = MYSQL_TYPE_DATE;
      } else {
        t.hour = static_cast<unsigned>(h);
        t.minute = static_cast<unsigned>(mi);
        t.second = static_cast<unsigned>(sec);
        t.second_part = static_cast<unsigned long>(ms) * 1000;
        t.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
      }
    }
    b.buffer = &t;
  }

  void Prepare() {
    if (A.stmt_prepare(FStmt, FServerSQL.data(), static_cast<unsigned long>(FServerSQL.size())) != 0)
      throw ESQLDatabaseError(A.stmt_error(FStmt), static_cast<int>(A.stmt_errno(FStmt)));
    const unsigned n = A.stmt_field_count(FStmt);
    BuildColumns(n ? A.stmt_fetch_fields(FStmt) : nullptr, n);
  }

  static void Reserve(TColumn& c, unsigned long aLength) {
    if (aLength <= c.Capacity && c.Buf) return;
    unsigned long cap = c.Capacity ? c.Capacity : kFirstCapacity;
    while (cap < aLength) cap = cap > ULONG_MAX / 2 ? aLength : cap * 2;
    c.Buf.reset(new char[cap]);
    c.Capacity = cap;
  }

  // Columns and their bound storage as aFields describe them.
  void BuildColumns(const MYSQL_FIELD* aFields, unsigned n) {
    std::vector<TColumn> columns(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = aFields[i];
      TColumn& c = columns[i];
      c.Name.assign(f.name ? f.name : "", f.name ? f.name_length : 0);
      c.Type = f.type;
      c.Flags = f.flags;
      c.CharSet = f.charsetnr;
      c.Decimals = f.decimals;
      c.Width = f.length;
      Describe(c);
      MYSQL_BIND& b = binds[i];
      b.is_null = &c.IsNull;
      b.error = &c.Error;
      b.length = &c.Length;
      switch (c.Reader) {
        case rdInt:
        case rdUInt:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.Num.Int;
          b.is_unsigned = (c.Flags & UNSIGNED_FLAG) != 0;
          break;
        case rdDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.Num.Float;
          break;
        case rdSingle:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &c.Num.Single;
          break;
        case rdDateTime:
        case rdTime:
          b.buffer_type = c.Reader == rdTime ? MYSQL_TYPE_TIME : MYSQL_TYPE_DATETIME;
          b.buffer = &c.Time;
          break;
        default:
          Reserve(c, std::min<unsigned long>(std::max<unsigned long>(f.length, 16), kFirstCapacity));
          b.buffer_type = c.Reader == rdText || c.Reader == rdDecimal ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          b.buffer = c.Buf.get();
          b.buffer_length = c.Capacity;
          break;
      }
    }
    FColumns.swap(columns);
    FResultBinds.swap(binds);
    ++FColumnsVersion;
  }

  // The result's columns may differ from the last run's: the parameters' types changed, or the
  // table did. The statement's own description takes new types but keeps the names it was
  // prepared with; a result that the server described anew with other names (the connection
  // holds that description) is read by those, and the statement is prepared again before its
  // next run, so that its own description holds them too.
  void RefreshColumns() {
    const unsigned n = A.stmt_field_count(FStmt);
    const MYSQL_FIELD* fields = A.stmt_fetch_fields(FStmt);
    const MYSQL* db = S.Db;
    if (db->fields && db->fields != fields && db->field_count == n)
      for (unsigned i = 0; i < n; ++i)
        if (db->fields[i].name_length != fields[i].name_length ||
            std::memcmp(db->fields[i].name, fields[i].name, fields[i].name_length) != 0) {
          fields = db->fields;
          FPrepareAgain = true;
          break;
        }
    if (n == FColumns.size()) {
      bool same = true;
      for (unsigned i = 0; i < n && same; ++i) same = FColumns[i].Matches(fields[i]);
      if (same) return;
    }
    BuildColumns(fields, n);
  }

  static void Decode(TColumn& c) {
    TDBValueRef& v = c.Value;
    v = TDBValueRef{};
    if (c.IsNull) return;
    switch (c.Reader) {
      case rdInt:
        v.Kind = dvkInteger;
        v.Int = c.Num.Int;
        break;
      case rdUInt: {
        const auto u = static_cast<uint64_t>(c.Num.Int);
        if (u <= static_cast<uint64_t>(INT64_MAX)) {
          v.Kind = dvkInteger;
          v.Int = c.Num.Int;
        } else {
          // Beyond a signed 64-bit integer: its exact decimal text.
          const auto r = std::to_chars(c.Scratch, c.Scratch + sizeof c.Scratch, u);
          v.Kind = dvkText;
          v.Text = std::string_view(c.Scratch, static_cast<size_t>(r.ptr - c.Scratch));
        }
        break;
      }
      case rdDouble:
        v.Kind = dvkFloat;
        v.Float = c.Num.Float;
        break;
      case rdSingle:
        v.Kind = dvkFloat;
        v.Float = SingleToDouble(c.Num.Single);
        break;
      case rdDecimal: {
        const std::string_view s(c.Buf.get(), c.Length);
        if (c.Decimals == 0 && TryStrToInt64(s, v.Int)) {
          v.Kind = dvkInteger;
        } else if (TryStrToFloat(s, v.Float)) {
          v.Kind = dvkFloat;
        } else {
          v.Kind = dvkText;
          v.Text = s;
        }
        break;
      }
      case rdDateTime:
        if (IsZeroDate(c.Time)) {
          // No day number for it: the server's text.
          v.Kind = dvkText;
          v.Text = DateText(c.Time, c.Scratch, sizeof c.Scratch);
        } else {
          v.Kind = dvkFloat;
          v.Float = EncodeDateTime(static_cast<int>(c.Time.year), static_cast<int>(c.Time.month),
                                   static_cast<int>(c.Time.day), static_cast<int>(c.Time.hour),
                                   static_cast<int>(c.Time.minute), static_cast<int>(c.Time.second),
                                   static_cast<int>(c.Time.second_part / 1000))
                        .Value;
        }
        break;
      case rdTime: {
        const double ms = ((static_cast<double>(c.Time.day) * 24 + c.Time.hour) * 60 + c.Time.minute) * 60000.0 +
                          c.Time.second * 1000.0 + static_cast<double>(c.Time.second_part / 1000);
        v.Kind = dvkFloat;
        v.Float = (c.Time.neg ? -ms : ms) / 86400000.0;
        break;
      }
      case rdBit: {
        uint64_t u = 0;
        for (unsigned long i = 0; i < c.Length && i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(c.Buf[i]);
        v.Kind = dvkInteger;
        v.Int = static_cast<int64_t>(u);
        break;
      }
      case rdText:
      case rdBlob:
        v.Kind = c.Reader == rdText ? dvkText : dvkBlob;
        v.Text = std::string_view(c.Buf.get(), c.Length);
        break;
    }
  }

  TSession& S;
  const TMySQLApi& A;
  MYSQL_STMT* FStmt = nullptr;
  const std::string FServerSQL;  // the text as the server reads it
  const TStatementKind FKind;
  const bool FReturning;
  std::vector<TSlot> FSlots;
  std::vector<MYSQL_BIND> FParamBinds;
  std::vector<TColumn> FColumns;
  std::vector<MYSQL_BIND> FResultBinds;
  uint64_t FColumnsVersion = 0;
  int64_t FChanges = 0;
  bool FHasResult = false;    // a result is stored since the last run
  bool FPrepareAgain = false;  // the statement's description has names of the past
};

// Settings of Params that are whole numbers in a range.
unsigned ParamNumber(const std::string& aName, const std::string& aValue, int64_t aMin, int64_t aMax) {
  int64_t n = 0;
  if (!TryStrToInt64(aValue, n) || n < aMin || n > aMax)
    throw EDatabaseError(Format("Invalid value for connection parameter \"%s\"", {aName}));
  return static_cast<unsigned>(n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TMySQLConnectionBase

TMySQLConnectionBase::TMySQLConnectionBase(TComponent* aOwner)
    : TSQLConnection(aOwner), F(std::make_unique<TSession>(this)) {}

TMySQLConnectionBase::~TMySQLConnectionBase() { CloseForDestruction(); }

void* TMySQLConnectionBase::Handle() const { return F->Db; }

int64_t TMySQLConnectionBase::GetInsertID() const {
  if (!F->Db) NotConnected();
  return static_cast<int64_t>(F->Api->insert_id(F->Db));
}

std::string TMySQLConnectionBase::ServerVersion() const {
  if (!F->Db) NotConnected();
  return F->Api->get_server_info(F->Db);
}

void TMySQLConnectionBase::DoInternalConnect() {
  // The settings first: a bad one costs no connection attempt.
  unsigned port = static_cast<unsigned>(Port() > 0 && Port() <= 65535 ? Port() : 0);
  std::string socket, charSet = CharSet();
  struct TTimeout {
    const char* Name;
    mysql_option Option;
    unsigned Seconds;
    bool Set;
  } timeouts[] = {{"connect_timeout", MYSQL_OPT_CONNECT_TIMEOUT, 0, false},
                  {"read_timeout", MYSQL_OPT_READ_TIMEOUT, 0, false},
                  {"write_timeout", MYSQL_OPT_WRITE_TIMEOUT, 0, false}};
  TStringList* params = Params();
  for (int i = 0; i < params->Count(); ++i) {
    const std::string name = LowerCase(Trim(params->Names(i)));
    const std::string value = Trim(params->ValueFromIndex(i));
    if (name == "port") port = ParamNumber(name, value, 1, 65535);
    else if (name == "socket") socket = value;
    else if (name == "charset") charSet = value;
    for (TTimeout& t : timeouts)
      if (name == t.Name) {
        t.Seconds = ParamNumber(name, value, 1, 365 * 86400);
        t.Set = true;
      }
  }
  if (charSet.empty() || SameText(charSet, "UTF8") || SameText(charSet, "UTF-8")) charSet = "utf8mb4";

  const TMySQLApi& A = TMySQLLibrary::Default().Api();
  MYSQL* db = A.init(nullptr);
  if (!db) throw EDatabaseError("Cannot create a MariaDB client handle");
  const unsigned noLocalFiles = 0;
  A.options(db, MYSQL_SET_CHARSET_NAME, charSet.c_str());
  A.options(db, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  for (const TTimeout& t : timeouts)
    if (t.Set) A.options(db, t.Option, &t.Seconds);
  auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // Found rows: an UPDATE counts the rows it matched, also those that already held its values.
  if (!A.real_connect(db, orNull(HostName()), orNull(UserName()), Password().c_str(), orNull(DatabaseName()), port,
                      orNull(socket), CLIENT_FOUND_ROWS)) {
    std::string msg = A.error(db);
    const int code = static_cast<int>(A.error_code(db));
    A.close(db);
    throw ESQLDatabaseError(Format("Cannot connect to the database \"%s\": %s", {DatabaseName(), msg}), code);
  }
  F->Api = &A;
  F->Db = db;
  // Transactions are explicit: a session that the server starts without autocommit gets it.
  if ((F->Status() & SERVER_STATUS_AUTOCOMMIT) == 0 && A.autocommit(db, 1) != 0) {
    std::string msg = A.error(db);
    const int code = static_cast<int>(A.error_code(db));
    A.close(db);
    F->Db = nullptr;
    throw ESQLDatabaseError(std::move(msg), code);
  }
}

void TMySQLConnectionBase::DoInternalDisconnect() {
  if (F->Db) F->Api->close(F->Db);
  F->Db = nullptr;
}

bool TMySQLConnectionBase::DoInTransaction() const { return F->InTransaction(); }

void TMySQLConnectionBase::DoStartTransaction() {
  if (!F->Db) NotConnected();
  // START TRANSACTION would commit the running one.
  if (F->InTransaction()) throw EDatabaseError("Cannot start a transaction within a transaction");
  RunInternal("START TRANSACTION");
}

void TMySQLConnectionBase::DoCommit() { RunInternal("COMMIT"); }
void TMySQLConnectionBase::DoRollback() { RunInternal("ROLLBACK"); }

TSQLCursor* TMySQLConnectionBase::DoPrepareCursor(const std::string& aSQL) {
  if (!F->Db) NotConnected();
  return TMySQLCursor::Create(*F, aSQL);
}

bool TMySQLConnectionBase::IsDuplicateKeyError(const EDatabaseError& aError) const {
  const auto* e = dynamic_cast<const ESQLDatabaseError*>(&aError);
  return e && (e->ErrorCode() == ER_DUP_ENTRY || e->ErrorCode() == ER_DUP_KEY ||
               e->ErrorCode() == ER_DUP_ENTRY_WITH_KEY_NAME);
}

std::string TMySQLConnectionBase::TableListSQL(bool aSystemTables) const {
  // Sorted by the bytes of the names, as on the other engines (the catalog's collation would
  // ignore case). Sequences are tables to the server, but none of the database's tables.
  static const std::string kUser =
      "SELECT table_name AS name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
      "table_type = 'BASE TABLE'";
  if (!aSystemTables) return kUser + " ORDER BY BINARY table_name";
  // The server's own tables and views are in schemas of their own: named with the schema.
  return "SELECT name FROM (" + kUser +
         " UNION ALL SELECT CONCAT(table_schema, '.', table_name) FROM information_schema.tables WHERE "
         "table_schema IN ('mysql', 'information_schema', 'performance_schema', 'sys') AND "
         "table_type <> 'SEQUENCE') AS t ORDER BY BINARY name";
}
