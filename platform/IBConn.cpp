/*
 * Runs SQL on a Firebird server through the C client library and hands the results to the generic
 * connection and cursor classes. A connection attaches, fills a shared session with its handles,
 * and gives that session by reference to each cursor it creates. A cursor prepares its text, moves
 * bound values into input descriptors, executes, and then decodes each fetched row from one output
 * buffer. A run uses the connection's transaction when one is open, otherwise a transaction of its
 * own that ends with the run. Engine errors go through the session's Raise, which also drops the
 * transaction handles when the attachment has gone. Cursors must let go of their statements before
 * the connection ends its transactions and detaches.
 */
#include "IBConn.h"

#include <ibase.h>  // declarations only: every function is looked up at run time

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

// ---------------------------------------------------------------------------------------------
// The function table

#define DV_IB_FUNCTIONS(X)                                                                        \
  X(isc_attach_database) X(isc_create_database) X(isc_detach_database) X(isc_database_info)       \
  X(isc_start_transaction) X(isc_commit_transaction) X(isc_rollback_transaction)                 \
  X(fb_disconnect_transaction) X(isc_dsql_allocate_statement) X(isc_dsql_prepare)                \
  X(isc_dsql_describe) X(isc_dsql_describe_bind) X(isc_dsql_sql_info) X(isc_dsql_execute)        \
  X(isc_dsql_execute2) X(isc_dsql_fetch) X(isc_dsql_free_statement) X(isc_create_blob2)          \
  X(isc_open_blob2) X(isc_get_segment) X(isc_put_segment) X(isc_close_blob) X(isc_cancel_blob)   \
  X(isc_blob_info) X(fb_interpret) X(isc_get_client_version)

// One pointer per name in DV_IB_FUNCTIONS, typed by the declaration in ibase.h. decltype doesn't
// evaluate its operand, so naming a function here creates no link dependency on the client
// library. A function added to the list gets both its member here and its lookup in the TIBLibrary
// constructor.
struct TIBApi {
#define DV_IB_MEMBER(name) decltype(&::name) name = nullptr;
  DV_IB_FUNCTIONS(DV_IB_MEMBER)
#undef DV_IB_MEMBER
};

TIBLibrary::TIBLibrary(const std::string& aName)
    : TClientLibrary("Firebird client library", {aName}), FApi(std::make_unique<TIBApi>()) {
// The macro turns the listed name into the symbol to look up and casts the result to the member's
// own type, so name and signature cannot drift apart.
#define DV_IB_LOAD(name) FApi->name = reinterpret_cast<decltype(FApi->name)>(Need(#name, "version 3 or later is needed"));
  DV_IB_FUNCTIONS(DV_IB_LOAD)
#undef DV_IB_LOAD
}

// Defined here because destroying the unique_ptr needs the complete TIBApi, which this file
// defines.
TIBLibrary::~TIBLibrary() = default;

// The client library's version, not the server's; TIBConnection::ServerVersion asks the attached
// server. The buffer starts zeroed, and the returned string ends at the first zero byte.
std::string TIBLibrary::Version() const {
  char buf[256] = {};
  FApi->isc_get_client_version(buf);
  return buf;
}

namespace {
TSharedLibrary<TIBLibrary> gLibrary;
}  // namespace

// The factory is handed to the shared holder, so callers share one library object; DefaultLoaded
// asks the same holder without passing a factory.
TIBLibrary& TIBLibrary::Default() {
  return gLibrary.Get([] { return new TIBLibrary(DefaultName); });
}

bool TIBLibrary::DefaultLoaded() { return gLibrary.Loaded(); }

// ---------------------------------------------------------------------------------------------
// Status vectors and the session that statements share

namespace {

// One dialect for attaching, preparing, describing, executing and fetching; these calls have to
// agree on how the SQL and its types are read.
constexpr short kDialect = SQL_DIALECT_V6;
constexpr int kUTF8 = 4;     // character set ids
constexpr int kOctets = 1;
constexpr int kFss = 3;
// The largest value of the signed 16-bit sqllen. SetText refuses longer texts before narrowing the
// length, and the NULL buffer in SetInput is sized from it.
constexpr int kMaxText = 32767;  // bytes of a text that an XSQLVAR can carry

// The gds codes of a status vector, in order.
template <class TVisit>
void ForEachCode(const ISC_STATUS* aStatus, TVisit&& aVisit) {
  // A status vector is a run of tagged entries closed by isc_arg_end. An entry takes two elements,
  // tag and value, except isc_arg_cstring, which takes three: tag, length and pointer. Stepping by
  // two over a counted string would read its pointer as a tag and lose the place in the vector.
  for (const ISC_STATUS* p = aStatus; *p != isc_arg_end;) {
    const ISC_STATUS kind = p[0];
    if (kind == isc_arg_gds) aVisit(p[1]);
    p += kind == isc_arg_cstring ? 3 : 2;
  }
}

bool HasCode(const ISC_STATUS* aStatus, ISC_STATUS aCode) {
  bool found = false;
  ForEachCode(aStatus, [&](ISC_STATUS c) { found = found || c == aCode; });
  return found;
}

// The operating system's error number in a status vector, 0 when there is none.
ISC_STATUS UnixError(const ISC_STATUS* aStatus) {
  // Walks the entries with the same step rule as ForEachCode, but looks at the operating system
  // tag, which that function passes over.
  for (const ISC_STATUS* p = aStatus; *p != isc_arg_end;) {
    if (p[0] == isc_arg_unix) return p[1];
    p += p[0] == isc_arg_cstring ? 3 : 2;
  }
  return 0;
}

// Errors after which the attachment (and so its transactions) is gone.
bool EndsAttachment(const ISC_STATUS* aStatus) {
  // Looks at every gds code, since the one that tells of the lost connection may follow a more
  // general first code.
  bool ends = false;
  ForEachCode(aStatus, [&](ISC_STATUS c) {
    ends = ends || c == isc_att_shutdown || c == isc_shutdown || c == isc_network_error || c == isc_net_read_err ||
           c == isc_net_write_err || c == isc_lost_db_connection || c == isc_conn_lost || c == isc_bad_db_handle;
  });
  return ends;
}

// The engine's message, one line per part as Firebird's own tools show it.
std::string StatusMessage(const TIBApi& A, const ISC_STATUS* aStatus) {
  // Each fb_interpret call writes one part and advances p to the next, returning 0 at the end. The
  // vector itself is not changed, so callers can still take codes from it afterwards. Two parts
  // come out as "first", a line break, then "-second".
  std::string msg;
  char buf[1024];
  const ISC_STATUS* p = aStatus;
  while (A.fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!msg.empty()) msg += "\n-";
    msg += buf;
  }
  return msg.empty() ? std::string("Unknown Firebird error") : msg;
}

// The primary gds code becomes the exception's ErrorCode, which IsDuplicateKeyError compares
// later. 0 means that the vector does not begin with a gds code.
int FirstCode(const ISC_STATUS* aStatus) {
  return aStatus[0] == isc_arg_gds ? static_cast<int>(aStatus[1]) : 0;
}

class TIBCursor;

// What the connection and its statements share: the handles, the transactions and the list
// of statements.
struct TIBSession {
  // Set by DoInternalConnect once the attachment exists. Cursors take a reference to the
  // pointed-to table in their constructor, so a cursor can be made only after a connect.
  const TIBApi* Api = nullptr;
  isc_db_handle Db = 0;
  isc_tr_handle Trans = 0;      // the connection's transaction
  isc_tr_handle PrepTrans = 0;  // read-only, for preparing statements outside a transaction
  // Set when DDL runs inside the connection's transaction. DoCommit then drops idle prepared
  // statements before committing.
  bool TransHasDDL = false;
  std::string TPB;               // of the connection's transactions
  // Not owned. A cursor enters itself in its constructor and leaves in its destructor, so the
  // session has to outlive its cursors.
  std::vector<TIBCursor*> Cursors;
  // Tells the connection that its transaction ended without a call to DoCommit or DoRollback: the
  // attachment was lost, or a ROLLBACK ran as a statement.
  std::function<void()> NoteEndedByDatabase;
  std::string Version;  // the server's, once asked

  // Message and code are taken before LoseTransactions makes further client calls. When the error
  // ends the attachment, the transaction handles are dropped before the throw, so a handler
  // already sees DoInTransaction as false. The Db handle stays for DoInternalDisconnect to
  // release.
  [[noreturn]] void Raise(const ISC_STATUS* aStatus) {
    std::string msg = StatusMessage(*Api, aStatus);
    const int code = FirstCode(aStatus);
    if (EndsAttachment(aStatus)) LoseTransactions();
    throw ESQLDatabaseError(std::move(msg), code);
  }

  // The attachment has gone: its transactions went with it.
  void LoseTransactions() {
    // fb_disconnect_transaction frees the client's handle without committing or rolling back,
    // which is all that is left to do once the server side has gone. The callback comes after
    // Trans is 0 and only for the connection's transaction; losing the one for preparing concerns
    // nobody else.
    ISC_STATUS_ARRAY st;
    if (PrepTrans) {
      Api->fb_disconnect_transaction(st, &PrepTrans);
      PrepTrans = 0;
    }
    if (Trans) {
      Api->fb_disconnect_transaction(st, &Trans);
      Trans = 0;
      if (NoteEndedByDatabase) NoteEndedByDatabase();
    }
  }

  // Starts one transaction on this attachment. The handle must be 0 on entry, and aTPB supplies
  // access mode, isolation and lock waiting.
  void Start(isc_tr_handle* aTrans, const std::string& aTPB) {
    ISC_STATUS_ARRAY st;
    if (Api->isc_start_transaction(st, aTrans, 1, &Db, static_cast<unsigned short>(aTPB.size()), aTPB.data()))
      Raise(st);
  }

  // Commits a transaction of a statement's own; raises after rolling it back when that fails.
  void CommitOwn(isc_tr_handle* aTrans) {
    if (!*aTrans) return;
    ISC_STATUS_ARRAY st;
    if (Api->isc_commit_transaction(st, aTrans) == 0) return;
    // RollbackOwn works with a status vector of its own, so st still describes the failed commit
    // when Raise reads it. Rolling back first leaves the caller's handle at 0, and a later Reset
    // finds nothing to end.
    RollbackOwn(aTrans);
    Raise(st);
  }

  // Used on error paths, hence noexcept and no report of a failure. If the engine refuses the
  // rollback, the handle is disconnected instead, so it ends as 0 in each case.
  void RollbackOwn(isc_tr_handle* aTrans) noexcept {
    if (!*aTrans) return;
    ISC_STATUS_ARRAY st;
    if (Api->isc_rollback_transaction(st, aTrans)) Api->fb_disconnect_transaction(st, aTrans);
    *aTrans = 0;
  }

  // The transaction to prepare statements in: the connection's, else one for preparing only.
  isc_tr_handle* PrepareTransaction() {
    // Preferring the connection's transaction lets a statement be prepared against tables that the
    // same transaction has just created. The separate one is started at first need and reused by
    // later prepares until the connection closes or the attachment is lost.
    if (Trans) return &Trans;
    if (!PrepTrans) {
      static const std::string tpb{isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                   isc_tpb_nowait};
      Start(&PrepTrans, tpb);
    }
    return &PrepTrans;
  }

  // Drops the prepared statements of cursors that are not running, except aExcept. They stay
  // usable, because the next run prepares them again.
  void UnprepareIdle(const TIBCursor* aExcept);
};

// ---------------------------------------------------------------------------------------------
// Values

constexpr int kEpochMJD = 15018;       // 1899-12-30 as a modified Julian day
// Milliseconds are the finest step that date-times keep here; the engine's ten-thousandths are
// rounded to them on reading and filled with a zero digit on writing.
constexpr int64_t kMSecsPerDay = 86400000;

// Joins a day count and a time of day. Before day 0 the fraction is subtracted, because the time
// of day is held as the size of the fraction: day -1 at 06:00 is -1 - 0.25 = -1.25, not -0.75. A
// time rounded up to a full day is carried into the next day first.
double DateTimeValue(int64_t aDays, int64_t aMSecs) {
  if (aMSecs >= kMSecsPerDay) {
    aMSecs -= kMSecsPerDay;
    ++aDays;
  }
  const double t = static_cast<double>(aMSecs) / static_cast<double>(kMSecsPerDay);
  return aDays >= 0 ? static_cast<double>(aDays) + t : static_cast<double>(aDays) - t;
}

// A date-time number as the engine's day number (days since 1858-11-17) and time of day in
// ten-thousandths of a second, to the millisecond.
void SplitDateTime(double aValue, ISC_DATE& aDate, ISC_TIME& aTime) {
  // Rejects NaN, infinities and far-off values before the casts below, where a double outside the
  // integer's range would be undefined behaviour.
  if (!std::isfinite(aValue) || std::fabs(aValue) > 3e6)
    throw EDatabaseError(Format("The date-time value %s is out of range", {FloatToStr(aValue)}));
  double days = std::trunc(aValue);
  // The time is the absolute fraction, the counterpart of DateTimeValue. 1.5 gives day 1 and
  // 43200000 ms, so date 15019 and time 432000000; -1.25 gives day -1 and 21600000 ms, which is
  // 06:00. Rounding can reach a whole day, which the next step carries, since the engine's time
  // must stay below 24 hours.
  int64_t ms = std::llround(std::fabs(aValue - days) * static_cast<double>(kMSecsPerDay));
  if (ms >= kMSecsPerDay) {
    ms -= kMSecsPerDay;
    days += aValue >= 0 ? 1 : -1;
  }
  aDate = static_cast<ISC_DATE>(static_cast<int64_t>(days) + kEpochMJD);
  aTime = static_cast<ISC_TIME>(ms * 10);
}

// Adding 5 before dividing by 10 rounds to the nearest millisecond. 863999995 becomes 86400000 ms,
// a full day, which DateTimeValue turns into midnight of the next day.
double DateTimeFromISC(ISC_DATE aDate, ISC_TIME aTime) {
  return DateTimeValue(static_cast<int64_t>(aDate) - kEpochMJD, (static_cast<int64_t>(aTime) + 5) / 10);
}

// Powers of ten up to 1e22 are exact as doubles, so Scaled has a single rounding in its division
// or multiplication once the integer itself is exact.
const double kPowersOf10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Applies an engine scale, where negative means decimals: 12345 with scale -2 is 12345 / 100 =
// 123.45. Dividing by 100 is used rather than multiplying by 0.01, which no double holds exactly.
double Scaled(int64_t aValue, int aScale) {
  if (aScale == 0) return static_cast<double>(aValue);
  const int n = aScale < 0 ? -aScale : aScale;
  const double f = n < 23 ? kPowersOf10[n] : std::pow(10.0, n);
  return aScale < 0 ? static_cast<double>(aValue) / f : static_cast<double>(aValue) * f;
}

// "true", "false", "1", "0" in any case; -1 for another text.
int BooleanWord(std::string_view aText) {
  const std::string t = Trim(std::string(aText));
  if (SameText(t, "true") || t == "1") return 1;
  if (SameText(t, "false") || t == "0") return 0;
  return -1;
}

// One such character per parameter slot makes up FCasts, so comparing two strings tells whether
// the statement has to be prepared again.
constexpr char kNoCast = '-';
constexpr char kCastDouble = 'd';
constexpr char kCastBigint = 'b';

// Whether an integer parameter type holds aValue (other types hold every integer).
bool FitsInteger(int64_t aValue, short aType) {
  if (aType == SQL_SHORT) return aValue >= INT16_MIN && aValue <= INT16_MAX;
  if (aType == SQL_LONG) return aValue >= INT32_MIN && aValue <= INT32_MAX;
  return true;
}

// Whether an exact numeric parameter type (an integer with aScale decimals) holds aValue
// unrounded; other types hold every float.
bool FitsExactNumber(double aValue, short aType, short aScale) {
  // Floating, text and date types are passed as fitting, so no cast is made for them.
  if (aType != SQL_SHORT && aType != SQL_LONG && aType != SQL_INT64) return true;
  // Scaled(1, -aScale) is the factor that moves the decimals into the integer. With scale -2, 1.25
  // becomes 125 and fits, while 1.255 becomes 125.5 and does not. The tolerance accepts the small
  // error of decimal fractions, as with 0.07 * 100.
  const double x = Scaled(1, -aScale) * aValue;
  if (!std::isfinite(x) || std::fabs(x - std::nearbyint(x)) > 1e-6) return false;
  // The 64-bit limit lies a little below the type's maximum, because a double near 2^63 cannot
  // tell the last representable integers apart.
  const double limit = aType == SQL_SHORT ? 32767.0 : aType == SQL_LONG ? 2147483647.0 : 9.2e18;
  return std::fabs(x) <= limit;
}

// For text types the low byte of the subtype is the character set id and the rest names the
// collation.
int CharSetOf(const XSQLVAR& v) { return v.sqlsubtype & 0xFF; }

// Writes the SQL type back from a descriptor. The low bit of sqltype is the NULL flag and is
// masked off. sqllen counts bytes, so a UTF8 column of 40 bytes is VARCHAR(10).
std::string DeclTypeOf(const XSQLVAR& v) {
  const int type = v.sqltype & ~1;
  auto chars = [&] {
    const int cs = CharSetOf(v);
    const int per = cs == kUTF8 ? 4 : cs == kFss ? 3 : 1;
    return std::to_string(v.sqllen / per);
  };
  // The digits follow from the storage size, as the descriptor carries no declared precision: a
  // 32-bit integer with scale -2 gives NUMERIC(9,2) whatever smaller precision was declared.
  auto numeric = [&](int aDigits) {
    return "NUMERIC(" + std::to_string(aDigits) + "," + std::to_string(-v.sqlscale) + ")";
  };
  switch (type) {
    case SQL_SHORT: return v.sqlscale < 0 ? numeric(4) : "SMALLINT";
    case SQL_LONG: return v.sqlscale < 0 ? numeric(9) : "INTEGER";
    case SQL_INT64: return v.sqlscale < 0 ? numeric(18) : "BIGINT";
    case SQL_FLOAT: return "FLOAT";
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return "DOUBLE PRECISION";
    case SQL_TIMESTAMP: return "TIMESTAMP";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME: return "TIME";
    case SQL_BOOLEAN: return "BOOLEAN";
    case SQL_TEXT: return (CharSetOf(v) == kOctets ? "BINARY(" : "CHAR(") + chars() + ")";
    case SQL_VARYING: return (CharSetOf(v) == kOctets ? "VARBINARY(" : "VARCHAR(") + chars() + ")";
    case SQL_BLOB:
      return v.sqlsubtype == 1 ? "BLOB SUB_TYPE TEXT"
             : v.sqlsubtype == 0 ? "BLOB SUB_TYPE BINARY"
                                 : "BLOB SUB_TYPE " + std::to_string(v.sqlsubtype);
    case SQL_ARRAY: return "ARRAY";
    default: return "";
  }
}

// Memory from calloc must go back through free, not through the default deleter.
struct TFreeSQLDA {
  void operator()(XSQLDA* p) const { std::free(p); }
};
using PSQLDA = std::unique_ptr<XSQLDA, TFreeSQLDA>;

// XSQLDA ends in an array that already has one element, so at least one is asked for even when
// there are no columns or parameters. calloc leaves the pointers and lengths zero until a describe
// call fills them.
PSQLDA NewSQLDA(int aCount) {
  const int n = aCount < 1 ? 1 : aCount;
  auto* p = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
  if (!p) throw std::bad_alloc();
  p->version = SQLDA_VERSION1;
  p->sqln = static_cast<ISC_SHORT>(n);
  return PSQLDA(p);
}

// Where the ":name" parameters of a statement may stand: nowhere in CREATE, ALTER and
// RECREATE (their PSQL bodies name variables so), only before the body of EXECUTE BLOCK.
size_t ParamRegionEnd(std::string_view aSQL) {
  // Returns the offset up to which the constructor replaces names: 0 for none, the text's size for
  // all. "EXECUTE BLOCK (A INTEGER = :A) AS BEGIN" gives 31, the place of AS, so :A becomes a
  // placeholder and colons in the body stay.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto wordChar = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$'; };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  const size_t n = aSQL.size();
  size_t i = 0;
  int depth = 0;
  int words = 0;
  while (i < n) {
    // SkipSQLNonCode moves past what is not code; a changed position means something was skipped,
    // and the loop starts over there so that several in a row are handled.
    const size_t j = SkipSQLNonCode(aSQL, i);
    if (j != i) {
      i = j;
      continue;
    }
    const char c = aSQL[i];
    if (c == '(' || c == ')') {
      // The depth keeps an AS inside parentheses, as in a CAST in a parameter's default, from
      // being taken for the start of the body.
      depth += c == '(' ? 1 : -1;
      ++i;
      continue;
    }
    if (!letter(c)) {
      // A statement that opens with something other than a word is neither DDL nor EXECUTE BLOCK,
      // so its whole text may hold parameters.
      if (words == 0 && !blank(c)) return n;
      ++i;
      continue;
    }
    size_t k = i;
    while (k < n && wordChar(aSQL[k])) ++k;
    const std::string_view word = aSQL.substr(i, k - i);
    ++words;
    if (words == 1) {
      if (SameText(word, "CREATE") || SameText(word, "ALTER") || SameText(word, "RECREATE")) return 0;
      if (!SameText(word, "EXECUTE")) return n;
    } else if (words == 2) {
      if (!SameText(word, "BLOCK")) return n;
    } else if (depth == 0 && SameText(word, "AS")) {
      return i;
    }
    i = k;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// Statements

class TIBCursor final : public TSQLCursor {
public:
  TIBCursor(TIBSession& aSession, const std::string& aSQL)
      : TSQLCursor(aSQL, IsDMLStatement(aSQL)), S(aSession), A(*aSession.Api) {
    // Only the part before end goes through the replacement; the rest is appended unchanged.
    // FOffsets keeps the place of each "?" so that TextWithCasts can later swap in a cast. FSlots
    // gets its final size here, which matters because descriptors and copied bindings point into
    // its elements.
    const size_t end = ParamRegionEnd(aSQL);
    std::vector<std::string> names;
    FText = ReplaceSQLParams(std::string_view(aSQL).substr(0, end), [](int, std::string_view) { return "?"; },
                             names, &FOffsets);
    FText.append(aSQL, end, std::string::npos);
    FSlots.resize(names.size());
    FCasts.assign(names.size(), kNoCast);
    for (size_t i = 0; i < names.size(); ++i) FSlots[i].Name = std::move(names[i]);
    S.Cursors.push_back(this);
  }

  // The result is closed and the run's own transaction ended before the statement is dropped.
  // Leaving the session's list comes last, so that no later UnprepareIdle or disconnect meets a
  // destroyed cursor.
  ~TIBCursor() override {
    Reset();
    Unprepare();
    auto& list = S.Cursors;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }

  // Allocates, prepares and describes the statement and lays out the row buffer. It needs an open
  // attachment and FStmt at 0; if any step raises, the statement is dropped again, so FStmt != 0
  // means completely prepared.
  void Prepare();
  // Lets go of the prepared statement; the next run prepares it again.
  void Unprepare() noexcept {
    if (!FStmt) return;
    ISC_STATUS_ARRAY st;
    A.isc_dsql_free_statement(st, &FStmt, DSQL_drop);
    FStmt = 0;
  }
  // Running: a result is open or current, or a transaction of its own is active.
  bool Busy() const { return FOpen || FSingleton || FOwnTrans != 0; }

  int ParamSlotCount() const override { return static_cast<int>(FSlots.size()); }
  const std::string& ParamSlotName(int aSlot) const override { return FSlots[static_cast<size_t>(aSlot)].Name; }

  // Without aCopy the slot keeps a view, so the caller's text has to live unchanged until the run
  // has read it. With aCopy the view is redirected to the slot's own string.
  void Bind(int aSlot, const TDBValueRef& v, bool aCopy) override {
    TSlot& s = FSlots[static_cast<size_t>(aSlot)];
    s.Value = v;
    if (aCopy && (v.Kind == dvkText || v.Kind == dvkBlob)) {
      s.Copy.assign(v.Text.data(), v.Text.size());
      s.Value.Text = s.Copy;
      FHoldsCopies = true;
    }
  }

  void ClearBindings() override {
    for (TSlot& s : FSlots) {
      s.Value = TDBValueRef{};
      // Swapping with an empty string gives the memory back, whereas clear would keep the capacity
      // of a large text or blob.
      std::string().swap(s.Copy);
    }
    FHoldsCopies = false;
  }

  // Ends the run but keeps the prepared statement for the next use. Bindings are cleared only if
  // one of them owns a copy.
  void MakeIdle() override {
    Reset();
    if (FHoldsCopies) ClearBindings();
  }

  bool Execute() override;
  bool Fetch() override;
  void Reset() override;
  int64_t Changes() const override {
    // The count is asked for on demand and then kept. Runs in a transaction of their own read it
    // before their commit; inside the connection's transaction it can wait until somebody calls
    // this.
    if (!FChangesKnown) ReadChanges();
    return FChanges;
  }

  int ColumnCount() const override {
    // The statement may have been dropped by UnprepareIdle since the last run, so asking for the
    // count may prepare again. The other column accessors index FColumns directly and rely on a
    // prior prepare.
    const_cast<TIBCursor*>(this)->EnsurePrepared();
    return static_cast<int>(FColumns.size());
  }
  // Grows with every successful prepare, so a user who caches column data can see when it may have
  // changed, for instance after Execute has prepared again with other casts.
  uint64_t ColumnsVersion() const override { return FVersion; }
  std::string_view ColumnName(int aColumn) const override { return FColumns[static_cast<size_t>(aColumn)].Name; }
  std::string_view ColumnDeclType(int aColumn) const override {
    return FColumns[static_cast<size_t>(aColumn)].DeclType;
  }
  TDBValueKind ColumnKind(int aColumn) const override;
  TDBValueRef ColumnValue(int aColumn) const override;

private:
  // One named parameter: its binding and the storage that the engine's descriptor points at during
  // execution. Desc values describe the text as now prepared, Plain values the same parameter
  // without a cast; they differ while a cast is in place.
  struct TSlot {
    std::string Name;
    TDBValueRef Value;
    std::string Copy;  // the bound text when the binding copies it
    std::string Text;  // a number written as text
    short DescType = 0, DescSubType = 0, DescScale = 0, DescLen = 0;  // as described
    short PlainType = 0, PlainScale = 0;  // as described without a cast
    // The NULL indicator the descriptor points at: -1 for NULL, 0 for a value.
    short Ind = 0;
    union {
      ISC_INT64 Int;
      double Float;
      ISC_TIMESTAMP Stamp;
      ISC_DATE Date;
      ISC_TIME Time;
      ISC_QUAD Blob;
      FB_BOOLEAN Bool;
    } Data{};
  };

  // Offset locates the column's value in FOutData. Blob caches the content for the current row and
  // is mutable because ColumnValue reads it on first access from a const method.
  struct TColumn {
    std::string Name, DeclType;
    short Type = 0, SubType = 0, Scale = 0;
    size_t Offset = 0;
    mutable std::string Blob;
    mutable bool BlobRead = false;
  };

  void EnsurePrepared() {
    if (!FStmt) Prepare();
  }
  std::string TextWithCasts() const;
  std::string CastsFor() const;
  void SetInput(isc_tr_handle* aTrans);
  void SetText(XSQLVAR& v, const TSlot& s, std::string_view aText, short aCharSet);
  void WriteBlob(isc_tr_handle* aTrans, TSlot& s, std::string_view aBytes);
  void ReadChanges() const;
  // DSQL_close ends the result set but keeps the statement prepared, unlike DSQL_drop in
  // Unprepare. FOpen is cleared first, so a failing call is not repeated; its status is local and
  // dropped.
  void CloseResult() noexcept {
    if (!FOpen) return;
    FOpen = false;
    ISC_STATUS_ARRAY st;
    A.isc_dsql_free_statement(st, &FStmt, DSQL_close);
  }
  // Common exit for a failed execute or fetch: ends the result and the run's own transaction, then
  // raises. The connection's transaction is left for its owner to roll back, unless the attachment
  // is gone.
  [[noreturn]] void Fail(const ISC_STATUS* aStatus) {
    // Copied first: what undoing the run calls must not overwrite it.
    ISC_STATUS_ARRAY st;
    std::copy(aStatus, aStatus + ISC_STATUS_LENGTH, st);
    CloseResult();
    S.RollbackOwn(&FOwnTrans);
    FSingleton = false;
    S.Raise(st);
  }
  // Marks the cached blobs as stale. Without it a blob column would show the content of the
  // previous row.
  void NewRow() {
    for (size_t i : FBlobColumns) FColumns[i].BlobRead = false;
  }
  const char* Data(size_t aColumn) const { return FOutData.data() + FColumns[aColumn].Offset; }
  const std::string& ReadBlob(size_t aColumn) const;

  TIBSession& S;
  const TIBApi& A;
  std::string FText;  // with "?" placeholders
  std::vector<size_t> FOffsets;  // of each slot's "?" in FText
  // Each slot's cast in the prepared text: none, to DOUBLE PRECISION or to BIGINT; casts are not
  // tried again once the engine refused them.
  std::string FCasts;
  bool FCastsRefused = false;
  std::vector<TSlot> FSlots;
  isc_stmt_handle FStmt = 0;
  int FStmtType = 0;
  PSQLDA FIn, FOut;
  std::vector<TColumn> FColumns;
  std::vector<size_t> FBlobColumns;
  std::vector<char> FOutData;
  std::vector<short> FOutInd;
  uint64_t FVersion = 0;          // count of prepares
  isc_tr_handle FOwnTrans = 0;    // of a run outside the connection's transaction
  // Points at the session's Trans or at FOwnTrans, chosen at each run. Through the pointer,
  // ReadBlob sees when that transaction has ended, since the handle is then 0.
  isc_tr_handle* FRunTrans = nullptr;
  bool FOpen = false;             // a result is open
  bool FSingleton = false;        // the one row of an executed procedure or RETURNING is current
  bool FHoldsCopies = false;
  mutable bool FChangesKnown = false;
  mutable int64_t FChanges = 0;
};

void TIBSession::UnprepareIdle(const TIBCursor* aExcept) {
  for (TIBCursor* c : Cursors)
    if (c != aExcept && !c->Busy()) c->Unprepare();
}

void TIBCursor::Prepare() {
  if (!S.Db) throw EDatabaseError("TIBConnection: the connection is not open");
  ISC_STATUS_ARRAY st;
  if (A.isc_dsql_allocate_statement(st, &S.Db, &FStmt)) S.Raise(st);
  try {
    if (!FOut) FOut = NewSQLDA(8);
    isc_tr_handle* tr = S.PrepareTransaction();
    const std::string text = TextWithCasts();
    // The length parameter is an unsigned 16-bit number. From 65536 bytes on, 0 is passed, which
    // tells the client to take the text up to its terminating zero.
    const unsigned short len = text.size() < 65536 ? static_cast<unsigned short>(text.size()) : 0;
    if (A.isc_dsql_prepare(st, tr, &FStmt, len, text.c_str(), kDialect, FOut.get())) S.Raise(st);
    // The first descriptor has room for 8 columns. sqld reports how many there are; a wider result
    // gets a bigger descriptor and is described again, since the columns did not fit the first
    // one.
    if (FOut->sqld > FOut->sqln) {
      FOut = NewSQLDA(FOut->sqld);
      if (A.isc_dsql_describe(st, &FStmt, kDialect, FOut.get())) S.Raise(st);
    }
    const char item = isc_info_sql_stmt_type;
    char info[16] = {};
    if (A.isc_dsql_sql_info(st, &FStmt, 1, &item, sizeof info, info)) S.Raise(st);
    FStmtType = 0;
    if (info[0] == isc_info_sql_stmt_type) {
      // The answer is the item byte, a two-byte length with the low byte first, then the number in
      // the same order. The type found decides in Execute which call runs the statement.
      const int n = static_cast<int>(static_cast<unsigned char>(info[1]) | static_cast<unsigned char>(info[2]) << 8);
      for (int i = 0; i < n && i < 4; ++i) FStmtType |= static_cast<unsigned char>(info[3 + i]) << (8 * i);
    }
    FIn = NewSQLDA(static_cast<int>(FSlots.size()));
    if (A.isc_dsql_describe_bind(st, &FStmt, kDialect, FIn.get())) S.Raise(st);
    // A "?" written in the original SQL has no slot and would shift the named ones, so a count
    // that differs from the slots is refused.
    if (FIn->sqld != static_cast<int>(FSlots.size()))
      throw EDatabaseError("Positional parameters are not supported; name each parameter (:name)");
    for (size_t i = 0; i < FSlots.size(); ++i) {
      const XSQLVAR& v = FIn->sqlvar[i];
      TSlot& s = FSlots[i];
      s.DescType = static_cast<short>(v.sqltype & ~1);
      s.DescSubType = v.sqlsubtype;
      s.DescScale = v.sqlscale;
      s.DescLen = v.sqllen;
      // Plain types are recorded only while no cast is in place. With a cast the described type is
      // the cast's own, and CastsFor would then find that the value fits and drop the cast at the
      // next run.
      if (FCasts[i] == kNoCast) {
        s.PlainType = s.DescType;
        s.PlainScale = s.DescScale;
      }
    }
    // Results: texts arrive as VARCHAR (their length given), every column with its NULL flag.
    const size_t n = static_cast<size_t>(FOut->sqld);
    FColumns.assign(n, TColumn{});
    FBlobColumns.clear();
    size_t size = 0;
    for (size_t i = 0; i < n; ++i) {
      XSQLVAR& v = FOut->sqlvar[i];
      TColumn& c = FColumns[i];
      c.Name.assign(v.aliasname, static_cast<size_t>(v.aliasname_length));
      // Taken before the type is changed below, so a CHAR column is still reported as CHAR
      // although it arrives as VARCHAR.
      c.DeclType = DeclTypeOf(v);
      int type = v.sqltype & ~1;
      if (type == SQL_TEXT) type = SQL_VARYING;
      // The low bit asks for a NULL indicator, which ColumnKind and ColumnValue check before
      // touching the data.
      v.sqltype = static_cast<short>(type | 1);
      c.Type = static_cast<short>(type);
      c.SubType = v.sqlsubtype;
      c.Scale = v.sqlscale;
      if (type == SQL_BLOB) FBlobColumns.push_back(i);
      // A VARCHAR value starts with a two-byte length. Each column's place is rounded up to a
      // multiple of 8: 40 bytes of text need 42 and take 48, so the next column starts aligned.
      const size_t bytes = static_cast<size_t>(v.sqllen) + (type == SQL_VARYING ? 2 : 0);
      c.Offset = size;
      size += (std::max<size_t>(bytes, 1) + 7) & ~size_t{7};
    }
    FOutData.assign(size, 0);
    // Every column reads as NULL until a row has been fetched.
    FOutInd.assign(n, -1);
    // A separate pass, because the buffers must have their final size before the descriptors take
    // pointers into them.
    for (size_t i = 0; i < n; ++i) {
      FOut->sqlvar[i].sqldata = FOutData.data() + FColumns[i].Offset;
      FOut->sqlvar[i].sqlind = &FOutInd[i];
    }
    ++FVersion;
  } catch (...) {
    Unprepare();
    throw;
  }
}

// Rebuilds the text by copying the stretches between placeholders and replacing each "?". "X=? AND
// Y=?" with offsets 2 and 10 and casts "-b" becomes "X=? AND Y=CAST(? AS BIGINT)". Slot order is
// unchanged, so slot i still matches descriptor i.
std::string TIBCursor::TextWithCasts() const {
  if (FCasts.find_first_not_of(kNoCast) == std::string::npos) return FText;
  std::string text;
  size_t done = 0;
  for (size_t i = 0; i < FOffsets.size(); ++i) {
    text.append(FText, done, FOffsets[i] - done);
    text += FCasts[i] == kCastDouble ? "CAST(? AS DOUBLE PRECISION)" : FCasts[i] == kCastBigint ? "CAST(? AS BIGINT)" : "?";
    done = FOffsets[i] + 1;
  }
  text.append(FText, done, std::string::npos);
  return text;
}

// Decides per slot from the bound value and the uncast type. For an INTEGER parameter, 1.5 asks
// for DOUBLE PRECISION and 3000000000 for BIGINT; 42 needs none. NULL, texts and blobs are never
// cast, nor are integers for a type with decimals.
std::string TIBCursor::CastsFor() const {
  std::string casts(FSlots.size(), kNoCast);
  for (size_t i = 0; i < FSlots.size(); ++i) {
    const TSlot& s = FSlots[i];
    if (s.Value.Kind == dvkFloat && !FitsExactNumber(s.Value.Float, s.PlainType, s.PlainScale))
      casts[i] = kCastDouble;
    else if (s.Value.Kind == dvkInteger && s.PlainScale == 0 && !FitsInteger(s.Value.Int, s.PlainType))
      casts[i] = kCastBigint;
  }
  return casts;
}

void TIBCursor::SetText(XSQLVAR& v, const TSlot& s, std::string_view aText, short aCharSet) {
  if (aText.size() > static_cast<size_t>(kMaxText))
    throw EDatabaseError(Format("Parameter \"%s\": a text of %d bytes is longer than a text parameter can be",
                                {s.Name, static_cast<int64_t>(aText.size())}));
  // Sent as fixed-length CHAR with the exact byte count, so no length prefix or copy is needed.
  // The descriptor points straight at aText, which has to stay alive until the execute call
  // returns.
  v.sqltype = SQL_TEXT | 1;
  v.sqlsubtype = aCharSet;
  v.sqlscale = 0;
  v.sqllen = static_cast<ISC_SHORT>(aText.size());
  // An empty view may have a null pointer; the engine gets a valid address instead.
  v.sqldata = const_cast<char*>(aText.data() ? aText.data() : "");
}

// Creates a blob within aTrans and leaves its id in the slot, which the descriptor then passes as
// the value. An empty value still creates a blob, of length 0, and so differs from NULL.
void TIBCursor::WriteBlob(isc_tr_handle* aTrans, TSlot& s, std::string_view aBytes) {
  ISC_STATUS_ARRAY st;
  isc_blob_handle blob = 0;
  s.Data.Blob = ISC_QUAD{};
  if (A.isc_create_blob2(st, &S.Db, aTrans, &blob, &s.Data.Blob, 0, nullptr)) S.Raise(st);
  for (size_t done = 0; done < aBytes.size();) {
    // A segment's length is an unsigned 16-bit number, so the content goes in pieces: 70000 bytes
    // are written as 32768, 32768 and 4464.
    const size_t n = std::min<size_t>(aBytes.size() - done, 32768);
    if (A.isc_put_segment(st, &blob, static_cast<unsigned short>(n), aBytes.data() + done)) {
      // A second status vector keeps the error of the failed write for Raise.
      ISC_STATUS_ARRAY ignored;
      A.isc_cancel_blob(ignored, &blob);
      S.Raise(st);
    }
    done += n;
  }
  if (A.isc_close_blob(st, &blob)) S.Raise(st);
}

// Moves the bound values into the input descriptors, in the form the engine reads best for the
// parameter's type; it converts the rest.
void TIBCursor::SetInput(isc_tr_handle* aTrans) {
  // Each slot either settles its descriptor in the first switch and goes on to the next slot, or
  // breaks out of it and is sent in its own form by the second. The descriptors changed here no
  // longer show the described types, which is why Prepare keeps those in the slot.
  for (size_t i = 0; i < FSlots.size(); ++i) {
    TSlot& s = FSlots[i];
    XSQLVAR& v = FIn->sqlvar[i];
    const TDBValueRef& val = s.Value;
    v.sqlind = &s.Ind;
    v.sqldata = reinterpret_cast<char*>(&s.Data);
    v.sqlscale = 0;
    if (val.Kind == dvkNull) {
      // Of the parameter's own type; the data it points at is never read, but is long enough.
      static const char kNoData[kMaxText + 2] = {};
      s.Ind = -1;
      v.sqltype = static_cast<short>(s.DescType | 1);
      v.sqlsubtype = s.DescSubType;
      v.sqlscale = s.DescScale;
      v.sqllen = s.DescLen;
      v.sqldata = const_cast<char*>(kNoData);
      continue;
    }
    s.Ind = 0;
    const bool number = val.Kind == dvkInteger || val.Kind == dvkFloat;
    const double asFloat = val.Kind == dvkInteger ? static_cast<double>(val.Int) : val.Float;
    // The text is stored in the slot because the descriptor keeps a pointer to it after this
    // lambda has returned.
    auto numberText = [&]() -> std::string_view {
      s.Text = val.Kind == dvkInteger ? IntToStr(val.Int) : FloatToStr(val.Float);
      return s.Text;
    };
    switch (s.DescType) {
      case SQL_BOOLEAN: {
        // A number is true unless 0. A text that is no Boolean word yields -1 and is sent as text,
        // leaving the verdict to the engine.
        const int b = number ? (asFloat != 0 ? 1 : 0) : BooleanWord(val.Text);
        if (b >= 0) {
          s.Data.Bool = static_cast<FB_BOOLEAN>(b);
          v.sqltype = SQL_BOOLEAN | 1;
          v.sqllen = 1;
          continue;
        }
        break;
      }
      case SQL_TIMESTAMP:
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIME:
        // Numbers count as day numbers and are split for the engine. A DATE parameter drops the
        // time and a TIME parameter drops the day; texts go on as text for the engine to parse.
        if (number) {
          ISC_DATE d;
          ISC_TIME t;
          SplitDateTime(asFloat, d, t);
          v.sqltype = static_cast<short>(s.DescType | 1);
          if (s.DescType == SQL_TIMESTAMP) {
            s.Data.Stamp.timestamp_date = d;
            s.Data.Stamp.timestamp_time = t;
            v.sqllen = sizeof(ISC_TIMESTAMP);
          } else if (s.DescType == SQL_TYPE_DATE) {
            s.Data.Date = d;
            v.sqllen = sizeof(ISC_DATE);
          } else {
            s.Data.Time = t;
            v.sqllen = sizeof(ISC_TIME);
          }
          continue;
        }
        break;
      case SQL_TEXT:
      case SQL_VARYING:
        SetText(v, s, number ? numberText() : val.Text, s.DescSubType);
        continue;
      case SQL_BLOB:
        WriteBlob(aTrans, s, number ? numberText() : val.Text);
        v.sqltype = SQL_BLOB | 1;
        v.sqlsubtype = s.DescSubType;
        v.sqlscale = s.DescScale;  // a text blob's character set
        v.sqllen = sizeof(ISC_QUAD);
        continue;
      case SQL_ARRAY:
        throw EDatabaseError(Format("Parameter \"%s\": array parameters are not supported", {s.Name}));
      default: break;
    }
    // Otherwise the value goes as it is held.
    switch (val.Kind) {
      case dvkInteger:
        s.Data.Int = val.Int;
        v.sqltype = SQL_INT64 | 1;
        v.sqllen = sizeof(ISC_INT64);
        break;
      case dvkFloat:
        s.Data.Float = val.Float;
        v.sqltype = SQL_DOUBLE | 1;
        v.sqllen = sizeof(double);
        break;
      // Text for a non-text parameter goes without a character set, and blob bytes go as octets.
      default: SetText(v, s, val.Text, val.Kind == dvkBlob ? kOctets : 0); break;
    }
  }
}

// Runs the statement and returns whether a row is current. Queries open a result and fetch their
// first row, procedures and RETURNING deliver a single row, and other statements finish here and
// return false.
bool TIBCursor::Execute() {
  Reset();
  EnsurePrepared();
  if (!FCastsRefused) {
    // The engine takes a parameter as the type of what it meets (an integer column's, say):
    // a value of that type's parameter that the type cannot hold keeps its own type by a cast.
    const std::string casts = CastsFor();
    // Preparing again happens only when the wanted casts differ from those in place, so repeated
    // runs with values of similar range reuse the statement. A smaller value later removes the
    // cast in the same way.
    if (casts != FCasts) {
      Unprepare();
      FCasts = casts;
      try {
        Prepare();
      } catch (const EDatabaseError&) {
        // Where the engine takes no cast (a ROWS clause), the value is converted as the engine does.
        FCasts.assign(FSlots.size(), kNoCast);
        // Remembered for this cursor's remaining runs, which otherwise would fail one prepare each
        // time.
        FCastsRefused = true;
        Prepare();
      }
    }
  }
  FChangesKnown = false;
  FChanges = 0;
  if (FStmtType == isc_info_sql_stmt_start_trans)
    throw EDatabaseError("SET TRANSACTION cannot run as a statement: transactions start on first use");
  FRunTrans = &S.Trans;
  // Outside a connection transaction the run gets its own, with the same settings. It is committed
  // here when no row is handed out, otherwise by Fetch at the end or by Reset.
  if (!S.Trans) {
    S.Start(&FOwnTrans, S.TPB);
    FRunTrans = &FOwnTrans;
  }
  const bool inConnectionTrans = FRunTrans == &S.Trans;
  ISC_STATUS_ARRAY st;
  try {
    if (FStmtType == isc_info_sql_stmt_ddl) {
      // Other prepared statements may hold the objects that the DDL changes; they are released
      // first and prepared again at their next run.
      S.UnprepareIdle(this);
      if (inConnectionTrans) S.TransHasDDL = true;
    }
    // Comes after the transaction has been started, since blob parameters are written within it.
    SetInput(FRunTrans);
  } catch (...) {
    S.RollbackOwn(&FOwnTrans);
    throw;
  }
  if (FStmtType == isc_info_sql_stmt_select || FStmtType == isc_info_sql_stmt_select_for_upd) {
    if (A.isc_dsql_execute(st, FRunTrans, &FStmt, kDialect, FIn.get())) Fail(st);
    FOpen = true;
    return Fetch();
  }
  if (!FColumns.empty()) {
    // An executed procedure or a statement with RETURNING: one row at most.
    if (A.isc_dsql_execute2(st, FRunTrans, &FStmt, kDialect, FIn.get(), FOut.get())) Fail(st);
    bool row = true;
    // An UPDATE or DELETE with RETURNING that matched nothing still executes without error, and
    // the output buffer then holds no row. The change count tells the two cases apart; a procedure
    // is not DML and is taken to have delivered its row.
    if (IsDML()) {
      try {
        ReadChanges();
      } catch (...) {
        S.RollbackOwn(&FOwnTrans);
        throw;
      }
      row = FChanges > 0;
    }
    if (!row) {
      S.CommitOwn(&FOwnTrans);
      return false;
    }
    NewRow();
    FSingleton = true;
    return true;
  }
  if (A.isc_dsql_execute(st, FRunTrans, &FStmt, kDialect, FIn.get())) Fail(st);
  // The handle was passed by address, so the client library sets it to 0 when the statement itself
  // ends the transaction.
  if (inConnectionTrans && !S.Trans) {
    // COMMIT or ROLLBACK ran as a statement and ended the connection's transaction.
    S.TransHasDDL = false;
    if (FStmtType == isc_info_sql_stmt_rollback && S.NoteEndedByDatabase) S.NoteEndedByDatabase();
  }
  if (FOwnTrans) {
    try {
      // Read before the commit and kept, so that Changes can answer afterwards without asking the
      // engine.
      if (IsDML()) ReadChanges();
    } catch (...) {
      S.RollbackOwn(&FOwnTrans);
      throw;
    }
    S.CommitOwn(&FOwnTrans);
  }
  return false;
}

// Steps to the next row and returns whether there is one. At the end the result is closed before
// the run's own transaction is committed, and a failing commit raises here.
bool TIBCursor::Fetch() {
  if (FOpen) {
    ISC_STATUS_ARRAY st;
    const ISC_STATUS rc = A.isc_dsql_fetch(st, &FStmt, kDialect, FOut.get());
    if (rc == 0) {
      NewRow();
      return true;
    }
    // 100 is the SQL code for no more rows; any other nonzero result is an error.
    if (rc != 100) Fail(st);
    CloseResult();
    S.CommitOwn(&FOwnTrans);
    return false;
  }
  // The single row was already delivered by Execute, so the first Fetch ends the run.
  if (FSingleton) {
    FSingleton = false;
    S.CommitOwn(&FOwnTrans);
  }
  return false;
}

// Ends whatever the last run left and may be called at any time, also twice. An own transaction is
// committed, not rolled back, so the work of a procedure or RETURNING statement whose row was not
// fetched further is kept if the commit succeeds.
void TIBCursor::Reset() {
  FSingleton = false;
  CloseResult();
  if (FOwnTrans) {
    try {
      S.CommitOwn(&FOwnTrans);
    } catch (...) {
      // Rolled back: a read that ended early has nothing to lose.
    }
  }
}

// Sums the inserted, updated and deleted rows of the last run. With no prepared statement the
// count is 0.
void TIBCursor::ReadChanges() const {
  FChanges = 0;
  FChangesKnown = true;
  if (!FStmt) return;
  ISC_STATUS_ARRAY st;
  const char item = isc_info_sql_records;
  char info[64] = {};
  if (A.isc_dsql_sql_info(st, const_cast<isc_stmt_handle*>(&FStmt), 1, &item, sizeof info, info)) S.Raise(st);
  if (info[0] != isc_info_sql_records) return;
  auto number = [&](size_t aAt, size_t aLen) {
    int64_t v = 0;
    for (size_t k = 0; k < aLen && k < 8; ++k) v |= static_cast<int64_t>(static_cast<unsigned char>(info[aAt + k])) << (8 * k);
    return v;
  };
  // The answer holds the item byte, a two-byte total length, then entries of code, two-byte length
  // and number. An entry with a 4-byte number moves p by 3 + 4 = 7. Counts of selected rows are
  // skipped, and the checks against the buffer's size stop at an entry that was cut off.
  const size_t total = 3 + static_cast<size_t>(number(1, 2));
  for (size_t p = 3; p + 3 <= total && p + 3 <= sizeof info;) {
    const int code = static_cast<unsigned char>(info[p]);
    if (code == isc_info_end) break;
    const size_t len = static_cast<size_t>(number(p + 1, 2));
    if (p + 3 + len > sizeof info) break;
    if (code == isc_info_req_insert_count || code == isc_info_req_update_count || code == isc_info_req_delete_count)
      FChanges += number(p + 3, len);
    p += 3 + len;
  }
}

// Tells the storage class without decoding the value, so a NULL test on a blob column does not
// read the blob. Its cases have to agree with ColumnValue.
TDBValueKind TIBCursor::ColumnKind(int aColumn) const {
  const size_t i = static_cast<size_t>(aColumn);
  if (FOutInd[i] < 0) return dvkNull;
  const TColumn& c = FColumns[i];
  switch (c.Type) {
    case SQL_SHORT:
    case SQL_LONG:
    // Integers with decimals are NUMERIC or DECIMAL values and come out as floats.
    case SQL_INT64: return c.Scale < 0 ? dvkFloat : dvkInteger;
    case SQL_BOOLEAN: return dvkInteger;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: return dvkFloat;
    case SQL_VARYING: return (c.SubType & 0xFF) == kOctets ? dvkBlob : dvkText;
    case SQL_BLOB: return c.SubType == 1 ? dvkText : dvkBlob;
    case SQL_NULL: return dvkNull;
    default: return dvkBlob;
  }
}

// Decodes one column of the current row. Texts are views into the row buffer or the column's blob
// cache, so they end with the next fetch, run or prepare. Numbers are copied out with memcpy,
// which avoids reading a char buffer through another type.
TDBValueRef TIBCursor::ColumnValue(int aColumn) const {
  TDBValueRef r;
  const size_t i = static_cast<size_t>(aColumn);
  if (FOutInd[i] < 0) return r;
  const TColumn& c = FColumns[i];
  const char* p = Data(i);
  auto integer = [&](int64_t aValue) {
    if (c.Scale < 0) {
      r.Kind = dvkFloat;
      r.Float = Scaled(aValue, c.Scale);
    } else {
      r.Kind = dvkInteger;
      r.Int = aValue;
    }
  };
  switch (c.Type) {
    case SQL_SHORT: {
      int16_t v;
      std::memcpy(&v, p, sizeof v);
      integer(v);
      break;
    }
    case SQL_LONG: {
      int32_t v;
      std::memcpy(&v, p, sizeof v);
      integer(v);
      break;
    }
    case SQL_INT64: {
      int64_t v;
      std::memcpy(&v, p, sizeof v);
      integer(v);
      break;
    }
    case SQL_BOOLEAN:
      r.Kind = dvkInteger;
      r.Int = *reinterpret_cast<const unsigned char*>(p) != 0 ? 1 : 0;
      break;
    case SQL_FLOAT: {
      float v;
      std::memcpy(&v, p, sizeof v);
      r.Kind = dvkFloat;
      r.Float = v;
      break;
    }
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      r.Kind = dvkFloat;
      std::memcpy(&r.Float, p, sizeof r.Float);
      break;
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP v;
      std::memcpy(&v, p, sizeof v);
      r.Kind = dvkFloat;
      r.Float = DateTimeFromISC(v.timestamp_date, v.timestamp_time);
      break;
    }
    case SQL_TYPE_DATE: {
      ISC_DATE v;
      std::memcpy(&v, p, sizeof v);
      r.Kind = dvkFloat;
      r.Float = DateTimeFromISC(v, 0);
      break;
    }
    case SQL_TYPE_TIME: {
      ISC_TIME v;
      std::memcpy(&v, p, sizeof v);
      r.Kind = dvkFloat;
      // Passing the epoch as the day makes the day part 0, so 06:00 reads as 0.25.
      r.Float = DateTimeFromISC(kEpochMJD, v);
      break;
    }
    case SQL_VARYING: {
      uint16_t n;
      std::memcpy(&n, p, sizeof n);
      r.Kind = (c.SubType & 0xFF) == kOctets ? dvkBlob : dvkText;
      r.Text = std::string_view(p + 2, n);
      break;
    }
    case SQL_BLOB:
      r.Kind = c.SubType == 1 ? dvkText : dvkBlob;
      r.Text = ReadBlob(i);
      break;
    case SQL_NULL: break;
    default:
      throw EDatabaseError(Format("Column \"%s\": values of type %s cannot be read", {c.Name, c.DeclType}));
  }
  return r;
}

// Fetches the content on first access and caches it until NewRow. The row itself holds only the
// blob's id, which can be opened only while the transaction that read it is active.
const std::string& TIBCursor::ReadBlob(size_t aColumn) const {
  const TColumn& c = FColumns[aColumn];
  if (c.BlobRead) return c.Blob;
  ISC_QUAD id;
  std::memcpy(&id, Data(aColumn), sizeof id);
  ISC_STATUS_ARRAY st;
  isc_blob_handle blob = 0;
  if (!FRunTrans || !*FRunTrans) throw EDatabaseError(Format("Column \"%s\": the blob cannot be read after its transaction ended", {c.Name}));
  if (A.isc_open_blob2(st, &S.Db, FRunTrans, &blob, &id, 0, nullptr)) S.Raise(st);
  c.Blob.clear();
  const char item = isc_info_blob_total_length;
  char info[16] = {};
  // The total length serves only to reserve memory; if the engine does not tell it, the loop below
  // still reads everything.
  if (A.isc_blob_info(st, &blob, 1, &item, sizeof info, info) == 0 && info[0] == isc_info_blob_total_length) {
    const int n = static_cast<unsigned char>(info[1]) | static_cast<unsigned char>(info[2]) << 8;
    int64_t total = 0;
    for (int k = 0; k < n && k < 8; ++k) total |= static_cast<int64_t>(static_cast<unsigned char>(info[3 + k])) << (8 * k);
    if (total > 0) c.Blob.reserve(static_cast<size_t>(total));
  }
  char buf[32768];
  for (;;) {
    unsigned short got = 0;
    const ISC_STATUS rc = A.isc_get_segment(st, &blob, &got, sizeof buf, buf);
    // isc_segment means that the buffer was filled and the segment goes on, so the bytes count and
    // the next call delivers more. The end is reported separately as isc_segstr_eof.
    if (rc == 0 || st[1] == isc_segment) {
      c.Blob.append(buf, got);
      continue;
    }
    if (st[1] == isc_segstr_eof) break;
    ISC_STATUS_ARRAY ignored;
    A.isc_close_blob(ignored, &blob);
    S.Raise(st);
  }
  if (A.isc_close_blob(st, &blob)) S.Raise(st);
  // Set only after everything succeeded, so a failed read is tried again at the next access.
  c.BlobRead = true;
  return c.Blob;
}

// Connection settings: a clumplet list of the attachment parameters.
class TDPB {
public:
  TDPB() { FBytes.push_back(static_cast<char>(isc_dpb_version1)); }
  void Add(char aTag, const std::string& aValue, const char* aWhat) {
    // An entry is a tag, one length byte and the value, so 255 is the longest value the format can
    // express. aWhat names the setting in the message.
    if (aValue.size() > 255) throw EDatabaseError(Format("The %s is longer than 255 bytes", {std::string(aWhat)}));
    FBytes.push_back(aTag);
    FBytes.push_back(static_cast<char>(aValue.size()));
    FBytes += aValue;
  }
  // Integers are written low byte first, whatever the machine's own order: 8192 becomes 0, 32, 0,
  // 0 after the length byte 4.
  void AddInt(char aTag, int32_t aValue) {
    FBytes.push_back(aTag);
    FBytes.push_back(4);
    for (int i = 0; i < 4; ++i) FBytes.push_back(static_cast<char>((static_cast<uint32_t>(aValue) >> (8 * i)) & 0xFF));
  }
  const std::string& Bytes() const { return FBytes; }

private:
  std::string FBytes;
};

bool ParseBoolParam(const std::string& aName, const std::string& aValue) {
  if (SameText(aValue, "true") || aValue == "1") return true;
  if (SameText(aValue, "false") || aValue == "0") return false;
  throw EDatabaseError(Format("Invalid value for connection parameter \"%s\"", {aName}));
}

// The limits must lie within 32 bits, since the result is narrowed after the check. Parsing in 64
// bits lets a larger number be refused rather than wrapped.
int32_t ParseIntParam(const std::string& aName, const std::string& aValue, int64_t aMin, int64_t aMax) {
  int64_t v = 0;
  if (!TryStrToInt64(aValue, v) || v < aMin || v > aMax)
    throw EDatabaseError(Format("Invalid value for connection parameter \"%s\"", {aName}));
  return static_cast<int32_t>(v);
}

// The database file does not exist.
bool IsMissingDatabase(const ISC_STATUS* aStatus) {
  // The operating system's error decides when there is one, so a file that exists but may not be
  // opened is not taken for a missing one. Without such a number, the engine's code for a failed
  // open has to do.
  if (!HasCode(aStatus, isc_io_error)) return false;
  const ISC_STATUS err = UnixError(aStatus);
  return err != 0 ? err == ENOENT : HasCode(aStatus, isc_io_open_err);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIBConnection

struct TIBConnection::TImpl : TIBSession {};

TIBConnection::TIBConnection(TComponent* aOwner) : TSQLConnection(aOwner), F(std::make_unique<TImpl>()) {
  F->NoteEndedByDatabase = [this] { NoteRollbackByDatabase(); };
}

// The close has to run here, while F and this class's overrides still exist; during the base
// class's destructor virtual calls would no longer reach them.
TIBConnection::~TIBConnection() { CloseForDestruction(); }

// Gathers the settings, attaches, and fills the session only after success, so a failed attempt
// leaves F as it was.
void TIBConnection::DoInternalConnect() {
  const TIBApi& A = TIBLibrary::Default().Api();
  std::string port = Port() != 0 ? IntToStr(Port()) : std::string();
  std::string charSet = CharSet();
  bool create = false;
  int32_t pageSize = 0;
  int32_t lockTimeout = -1;
  TStringList* params = Params();
  for (int i = 0; i < params->Count(); ++i) {
    const std::string name = Trim(params->Names(i));
    const std::string value = Trim(params->ValueFromIndex(i));
    if (SameText(name, "port")) {
      // A port in Params overrides the Port property, while the character set in Params below
      // counts only when the property is empty. Names are compared without case, and unknown ones
      // are passed over.
      port = IntToStr(ParseIntParam(name, value, 1, 65535));
    } else if (SameText(name, "CreateDatabase")) {
      create = ParseBoolParam(name, value);
    } else if (SameText(name, "PageSize")) {
      pageSize = ParseIntParam(name, value, 1024, 65536);
    } else if (SameText(name, "CharSet")) {
      if (CharSet().empty()) charSet = value;
    } else if (SameText(name, "lock_timeout")) {
      lockTimeout = ParseIntParam(name, value, 0, INT32_MAX);
    }
  }
  if (charSet.empty()) charSet = "UTF8";
  std::string target = DatabaseName();
  if (!HostName().empty()) {
    const std::string& host = HostName();
    // An IPv6 address contains colons, which would be confused with the one before the database
    // name. Host "::1" with port 3051 gives "[::1]/3051:" and then the name. Without a host the
    // database name is used alone, and the port has no effect.
    const bool bare6 = host.find(':') != std::string::npos && host.front() != '[';
    target = (bare6 ? "[" + host + "]" : host) + (port.empty() ? "" : "/" + port) + ":" + DatabaseName();
  }
  TDPB dpb;
  if (!UserName().empty()) dpb.Add(isc_dpb_user_name, UserName(), "user name");
  if (!Password().empty()) dpb.Add(isc_dpb_password, Password(), "password");
  if (!Role().empty()) dpb.Add(isc_dpb_sql_role_name, Role(), "role");
  dpb.Add(isc_dpb_lc_ctype, charSet, "character set");
  dpb.AddInt(isc_dpb_sql_dialect, kDialect);

  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  if (A.isc_attach_database(st, 0, target.c_str(), &db, static_cast<short>(dpb.Bytes().size()), dpb.Bytes().data())) {
    // Creation needs both the setting and a missing file. Attaching comes first, so an existing
    // database is opened and not created anew.
    if (!create || !IsMissingDatabase(st))
      throw ESQLDatabaseError(Format("Cannot open the database \"%s\": %s", {DatabaseName(), StatusMessage(A, st)}),
                              FirstCode(st));
    TDPB cdpb = dpb;
    cdpb.Add(isc_dpb_set_db_charset, charSet, "character set");
    if (pageSize > 0) cdpb.AddInt(isc_dpb_page_size, pageSize);
    db = 0;
    if (A.isc_create_database(st, 0, target.c_str(), &db, static_cast<short>(cdpb.Bytes().size()),
                              cdpb.Bytes().data(), 0))
      throw ESQLDatabaseError(
          Format("Cannot create the database \"%s\": %s", {DatabaseName(), StatusMessage(A, st)}), FirstCode(st));
  }
  F->Api = &A;
  F->Db = db;
  F->Trans = F->PrepTrans = 0;
  F->TransHasDDL = false;
  F->Version.clear();
  // Read-write, read committed, seeing the latest committed version of a row. The setting serves
  // the connection's transactions and those that cursors start for themselves.
  F->TPB = std::string{isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version};
  // 0 fails at once on a lock conflict, the default -1 waits without limit, and a positive number
  // waits that many seconds.
  if (lockTimeout == 0) {
    F->TPB.push_back(isc_tpb_nowait);
  } else {
    F->TPB.push_back(isc_tpb_wait);
    if (lockTimeout > 0) {
      F->TPB.push_back(isc_tpb_lock_timeout);
      // A length byte and four value bytes, low byte first, must follow the tag: 10 seconds are 4,
      // 10, 0, 0, 0.
      F->TPB.push_back(4);
      for (int i = 0; i < 4; ++i) F->TPB.push_back(static_cast<char>((static_cast<uint32_t>(lockTimeout) >> (8 * i)) & 0xFF));
    }
  }
}

// The order matters: cursors first end their runs and drop their statements, then the transactions
// end, then the attachment goes. An open connection transaction is rolled back, so uncommitted
// work is lost. Cursors stay in the list and can prepare again after a new connect.
void TIBConnection::DoInternalDisconnect() {
  if (!F->Db) return;
  const TIBApi& A = *F->Api;
  for (TIBCursor* c : F->Cursors) {
    c->Reset();
    c->Unprepare();
  }
  ISC_STATUS_ARRAY st;
  if (F->Trans && A.isc_rollback_transaction(st, &F->Trans)) A.fb_disconnect_transaction(st, &F->Trans);
  if (F->PrepTrans && A.isc_commit_transaction(st, &F->PrepTrans)) A.fb_disconnect_transaction(st, &F->PrepTrans);
  F->Trans = F->PrepTrans = 0;
  A.isc_detach_database(st, &F->Db);
  F->Db = 0;
}

bool TIBConnection::DoInTransaction() const { return F->Db && F->Trans; }

void TIBConnection::DoStartTransaction() {
  if (!F->Db) NotConnected();
  F->Start(&F->Trans, F->TPB);
  F->TransHasDDL = false;
}

void TIBConnection::DoCommit() {
  if (!F->Db) NotConnected();
  if (!F->Trans) return;
  // Statements prepared since the DDL ran would hold what it changes.
  if (F->TransHasDDL) F->UnprepareIdle(nullptr);
  ISC_STATUS_ARRAY st;
  // On failure the transaction stays open (the handle is kept), to be rolled back.
  if (F->Api->isc_commit_transaction(st, &F->Trans)) F->Raise(st);
  F->TransHasDDL = false;
}

void TIBConnection::DoRollback() {
  if (!F->Db) NotConnected();
  if (!F->Trans) return;
  ISC_STATUS_ARRAY st;
  F->TransHasDDL = false;
  if (F->Api->isc_rollback_transaction(st, &F->Trans)) {
    // The transaction cannot be used any more either way.
    ISC_STATUS_ARRAY ignored;
    F->Api->fb_disconnect_transaction(ignored, &F->Trans);
    F->Trans = 0;
    F->Raise(st);
  }
}

// The cursor is owned locally until it is prepared. If Prepare raises, its destructor takes it off
// the session's list; otherwise the caller takes it over.
TSQLCursor* TIBConnection::DoPrepareCursor(const std::string& aSQL) {
  if (!F->Db) NotConnected();
  auto c = std::make_unique<TIBCursor>(*F, aSQL);
  c->Prepare();
  return c.release();
}

std::string TIBConnection::TableListSQL(bool aSystemTables) const {
  // Names are stored padded with blanks, hence TRIM. A relation with RDB$VIEW_BLR is a view and is
  // left out; COALESCE counts a missing system flag as a user table.
  if (aSystemTables)
    return "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$VIEW_BLR IS NULL ORDER BY 1";
  return "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$VIEW_BLR IS NULL AND "
         "COALESCE(RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1";
}

bool TIBConnection::IsDuplicateKeyError(const EDatabaseError& aError) const {
  // Raise stores the first gds code as ErrorCode. One code stands for a violated primary or unique
  // key constraint, the other for a duplicate in a unique index.
  const auto* e = dynamic_cast<const ESQLDatabaseError*>(&aError);
  return e && (e->ErrorCode() == isc_unique_key_violation || e->ErrorCode() == isc_no_dup);
}

// Returns up to three numbers of the version, asked from the server once per connection and then
// cached; DoInternalConnect clears the cache.
std::string TIBConnection::ServerVersion() const {
  if (!F->Db) NotConnected();
  if (!F->Version.empty()) return F->Version;
  const char item = isc_info_firebird_version;
  char info[512] = {};
  ISC_STATUS_ARRAY st;
  if (F->Api->isc_database_info(st, &F->Db, 1, &item, sizeof info, info)) F->Raise(st);
  // item, length (2 bytes), count, then texts with a length byte each: "LI-V3.0.11.33637 Firebird 3.0".
  std::string text;
  if (static_cast<unsigned char>(info[0]) == isc_info_firebird_version && info[3] > 0) {
    const size_t n = static_cast<unsigned char>(info[4]);
    // The length byte is capped by what is left of the buffer after the five header bytes.
    text.assign(info + 5, std::min(n, sizeof info - 5));
  }
  const size_t dash = text.find('-');
  // In "LI-V3.0.11.33637" the dash is at 2, so reading starts at 4 and collects 3, 0 and 11 into
  // "3.0.11"; the build number is left out. A character other than a dot after a number ends the
  // loop.
  size_t p = dash == std::string::npos ? text.size() : dash + 2;  // after the platform and the kind letter
  std::string version;
  int parts = 0;
  while (p < text.size() && parts < 3) {
    size_t q = p;
    while (q < text.size() && std::isdigit(static_cast<unsigned char>(text[q]))) ++q;
    if (q == p) break;
    version += (parts ? "." : "") + text.substr(p, q - p);
    ++parts;
    p = q < text.size() && text[q] == '.' ? q + 1 : text.size();
  }
  if (version.empty()) throw EDatabaseError(Format("Unknown Firebird server version \"%s\"", {text}));
  F->Version = version;
  return version;
}

int TIBConnection::MajorVersion() const {
  const std::string v = ServerVersion();
  // atoi stops at the first dot, so "3.0.11" gives 3.
  return std::atoi(v.c_str());
}
