/*
 * Runs SQL on a PostgreSQL server through libpq, whose functions are looked up by name at run time
 * and called through a table of pointers. A query text is rewritten from named to numbered
 * parameters, prepared on the server, described to learn its parameter and column types, and then
 * executed with values encoded by those types. Rows stay in the libpq result and are decoded value
 * by value on request. Cursors compare their own counters with the connection's before they run,
 * so that DDL, a changed setting or an undone transaction leads to a new prepare. After a cursor's
 * command the connection compares the transaction status with the one from before, which is how it
 * notices a transaction that ended or was aborted.
 */
#include "PQConn.h"

#include <libpq-fe.h>  // declarations only: every function is looked up at run time

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "ClientLibrary.h"

// ---------------------------------------------------------------------------------------------
// The function table

#define DV_PQ_FUNCTIONS(X)                                                                        \
  X(libVersion) X(connectdbParams) X(status) X(errorMessage) X(finish) X(setNoticeProcessor)     \
  X(parameterStatus) X(serverVersion) X(transactionStatus) X(exec) X(prepare) X(describePrepared) \
  X(execPrepared) X(resultStatus) X(resultErrorField) X(resultErrorMessage) X(clear) X(ntuples)   \
  X(nfields) X(fname) X(ftype) X(fmod) X(nparams) X(paramtype) X(getvalue) X(getlength)          \
  X(getisnull) X(cmdStatus) X(cmdTuples) X(getResult) X(putCopyEnd) X(getCopyData) X(freemem)

// The table and its loader expand the same list, so a new function needs one entry there and
// nothing else. X(exec) becomes a member "exec" of the type of PQexec; the header's declaration is
// used inside decltype alone, which creates no link-time dependency on libpq.
struct TPQApi {
#define DV_PQ_MEMBER(name) decltype(&::PQ##name) name = nullptr;
  DV_PQ_FUNCTIONS(DV_PQ_MEMBER)
#undef DV_PQ_MEMBER
};

// libpq, opened through the shared loader.
class TPQClientLibrary : public TClientLibrary {
public:
  explicit TPQClientLibrary(const std::string& aName)
      : TClientLibrary("PostgreSQL client library", std::vector<std::string>{aName}) {}
  // The target's type is deduced from the table member, so the raw address that was looked up gets
  // exactly the signature that the libpq header declares for it.
  template <class F>
  void Load(F& aFunction, const char* aSymbol, const char* aNeeded) const {
    aFunction = reinterpret_cast<F>(Need(aSymbol, aNeeded));
  }
};

// The table is filled here in one go, before the object can be used, so callers of the table do
// not test single pointers. The symbol name is pasted together: the entry "exec" is looked up as
// "PQexec".
TPQLibrary::TPQLibrary(const std::string& aName)
    : FLib(std::make_unique<TPQClientLibrary>(aName)), FApi(std::make_unique<TPQApi>()) {
#define DV_PQ_LOAD(name) FLib->Load(FApi->name, "PQ" #name, "version 10 or later is needed");
  DV_PQ_FUNCTIONS(DV_PQ_LOAD)
#undef DV_PQ_LOAD
}

// Defined here, where the library and table types are complete; the owning pointers could not
// destroy types that are only declared.
TPQLibrary::~TPQLibrary() = default;

const std::string& TPQLibrary::LoadedName() const { return FLib->LoadedName(); }

std::string TPQLibrary::Version() const {
  // The number holds the major version times 10000 plus the minor one: 150018 / 10000 = 15 and
  // 150018 % 10000 = 18, which gives "15.18".
  const int v = FApi->libVersion();  // 150018
  return IntToStr(v / 10000) + "." + IntToStr(v % 10000);
}

namespace {
TSharedLibrary<TPQLibrary> gLibrary;
}  // namespace

TPQLibrary& TPQLibrary::Default() {
  return gLibrary.Get([] { return new TPQLibrary(DefaultName); });
}

// Asks the holder without handing it a factory, so the question by itself cannot load the library.
bool TPQLibrary::DefaultLoaded() { return gLibrary.Loaded(); }

// ---------------------------------------------------------------------------------------------
// Statement texts

namespace {

// Bytes from 0x80 up count as letters, so an identifier with multi-byte characters is not cut in
// the middle. The cast is needed because char may be signed, and such bytes would then compare as
// negative numbers.
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// A character of a parameter name, as the shared parameter scan reads it.
bool IsParamNameChar(char c) { return IsIdentChar(c) || c == '$'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The index after the dollar-quoted string whose opening delimiter starts at i, or i when no
// delimiter ($$ or $tag$) starts there.
size_t SkipDollarQuoted(std::string_view s, size_t i) {
  const size_t n = s.size();
  size_t j = i + 1;
  // A digit after the dollar sign means a positional parameter such as $1; a tag cannot start with
  // one.
  if (j < n && s[j] >= '0' && s[j] <= '9') return i;
  while (j < n && IsIdentChar(s[j])) ++j;
  if (j >= n || s[j] != '$') return i;
  const std::string_view delim = s.substr(i, j - i + 1);
  // Only the same delimiter closes the string: in "$a$ x $$ y $a$" the inner "$$" is plain
  // content. An unclosed string runs to the end of the text, so nothing inside it is taken for a
  // parameter.
  const size_t close = s.find(delim, j + 1);
  return close == std::string_view::npos ? n : close + delim.size();
}

// The index after a literal, quoted identifier or comment that starts at i; i when none does.
// Beyond the shared reading: E'...' strings, backslash escapes where the server takes them,
// nested comments and dollar-quoted strings.
size_t SkipNonCode(std::string_view s, size_t i, bool aBackslashEscapes) {
  const size_t n = s.size();
  const char c = s[i];
  // Tells whether the character at i continues a word. In "LIKE'x'" the E belongs to the keyword
  // and does not open an E'...' string, and in "a$b$c" the dollar signs are part of the
  // identifier.
  const bool wordBefore = i > 0 && (IsIdentChar(s[i - 1]) || s[i - 1] == '$');
  if (c == '\'' && aBackslashEscapes) return SkipSQLQuoted(s, i, true);
  // Scanning starts at the quote after the E, with backslash escapes on whatever the server's
  // setting is, so the quote in E'it\'s' does not end the string. The test must stand before the
  // shared scan, which is not told of the prefix.
  if ((c == 'E' || c == 'e') && !wordBefore && i + 1 < n && s[i + 1] == '\'') return SkipSQLQuoted(s, i + 1, true);
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    size_t j = i + 2;
    int depth = 1;
    while (j < n && depth > 0) {
      if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
        --depth;
        j += 2;
      } else if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
        ++depth;
        j += 2;
      } else {
        ++j;
      }
    }
    return j;
  }
  if (c == '$' && !wordBefore) return SkipDollarQuoted(s, i);
  return SkipSQLNonCode(s, i);
}

}  // namespace

// Copies the text while replacing each :name by $n, where n is the place of the name in Slots. A
// repeated name shares its slot: "a = :x OR b = :y OR c = :x" becomes "a = $1 OR b = $2 OR c = $1"
// with the slots x and y. Literals, quoted names and comments are copied untouched. Empty stays
// true while the text holds nothing but blanks, semicolons and comments.
TPQStatementText PQStatementText(std::string_view aSQL, bool aBackslashEscapes) {
  TPQStatementText r;
  r.SQL.reserve(aSQL.size() + 8);
  const size_t n = aSQL.size();
  size_t i = 0;
  while (i < n) {
    const size_t j = SkipNonCode(aSQL, i, aBackslashEscapes);
    if (j != i) {
      // The first character tells the skipped runs apart: a dash or a slash begins a comment,
      // which does not make a statement. Any other run is a literal or a quoted name and does.
      const bool comment = aSQL[i] == '-' || aSQL[i] == '/';
      if (!comment) r.Empty = false;
      r.SQL.append(aSQL.substr(i, j - i));
      i = j;
      continue;
    }
    const char c = aSQL[i];
    // Both colons are consumed together; otherwise the second one would start a parameter, and
    // "x::int" would ask for a value named "int".
    if (c == ':' && i + 1 < n && aSQL[i + 1] == ':') {  // a cast, "value::type"
      r.SQL.append("::");
      i += 2;
      continue;
    }
    if (c == ':') {
      size_t k = i + 1;
      while (k < n && IsParamNameChar(aSQL[k])) ++k;
      // A colon without a name after it is no parameter and falls through to the end of the loop,
      // where it is copied like other code.
      if (k > i + 1) {
        const std::string_view name = aSQL.substr(i + 1, k - i - 1);
        size_t slot = 0;
        while (slot < r.Slots.size() && !(!r.Slots[slot].empty() && SameText(r.Slots[slot], name))) ++slot;
        if (slot == r.Slots.size()) r.Slots.emplace_back(name);
        // "a:b" must not become the identifier "a$1".
        if (!r.SQL.empty() && (IsIdentChar(r.SQL.back()) || r.SQL.back() == '$')) r.SQL.push_back(' ');
        // The server counts parameters from 1 and the slots are counted from 0, hence the added
        // one.
        r.SQL.push_back('$');
        r.SQL.append(std::to_string(slot + 1));
        r.Empty = false;
        i = k;
        continue;
      }
    }
    if (c == '$' && i + 1 < n && aSQL[i + 1] >= '0' && aSQL[i + 1] <= '9' &&
        !(i > 0 && (IsIdentChar(aSQL[i - 1]) || aSQL[i - 1] == '$'))) {
      // A positional parameter of the text itself: a slot without a name, which binding refuses.
      size_t k = i + 1;
      while (k < n && aSQL[k] >= '0' && aSQL[k] <= '9') ++k;
      r.Slots.emplace_back();
      r.SQL.append(aSQL.substr(i, k - i));
      r.Empty = false;
      i = k;
      continue;
    }
    if (!IsBlank(c) && c != ';') r.Empty = false;
    r.SQL.push_back(c);
    ++i;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Values

namespace {

// Type OIDs of the built-in types read and written here.
enum : Oid {
  kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
  kOid = 26, kJson = 114, kXml = 142, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpChar = 1042,
  kVarChar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestampTz = 1184,
  kNumeric = 1700, kUuid = 2950, kJsonb = 3802
};

// 2000-01-01, the server's day 0, as a day number of the platform (days since 1899-12-30).
constexpr int64_t kServerEpoch = 36526;
constexpr int64_t kMSecsPerDay = 86400000;

// Integer division in C++ cuts toward zero, which is wrong for moments before the epoch: -1 / 1000
// gives 0, while the millisecond that holds microsecond -1 is number -1. This rounds toward minus
// infinity instead.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A date-time as days since the server's epoch and milliseconds of that day, as DecodeDateTime
// reads it (the fraction of a negative number counts forward from its day); false when it is
// no finite number in the server's range.
bool SplitDateTime(double aValue, int64_t& aDays, int64_t& aMSecs) {
  // The bound of 1e8 days also protects later arithmetic: 1e8 days in microseconds are 8.64e18,
  // still below the int64_t limit of about 9.22e18 after the shift to the server's epoch. The test
  // for finite numbers comes first because casting a NaN or an infinity to an integer is
  // undefined.
  if (!std::isfinite(aValue) || std::fabs(aValue) > 1e8) return false;
  const double days = std::trunc(aValue);
  // The fraction is taken without its sign. For -1.25 the day is -1 and the time 0.25 * 86400000 =
  // 21600000 ms, that is 06:00 of that day.
  int64_t ms = std::llround(std::fabs(aValue - days) * static_cast<double>(kMSecsPerDay));
  int64_t d = static_cast<int64_t>(days);
  // Rounding to the millisecond can fill the whole day: 2.9999999999 gives day 2 with 86400000 ms,
  // which has to become day 3 with 0 ms, since a time of day must stay below one day.
  if (ms >= kMSecsPerDay) {
    ms -= kMSecsPerDay;
    d += aValue >= 0 ? 1 : -1;
  }
  aDays = d - kServerEpoch;
  aMSecs = ms;
  return true;
}

// Microseconds since the server's epoch, rounded to the millisecond, as a date-time built the
// way EncodeDateTime builds one.
double DateTimeFromMicros(int64_t aMicros) {
  // Adding half a millisecond before the floor division rounds to the nearest one on both sides of
  // the epoch: 1500 gives 2 and -1600 gives -2. The day is then floored as well, so the remaining
  // time is not negative.
  const int64_t ms = FloorDiv(aMicros + 500, 1000);
  const int64_t day = FloorDiv(ms, kMSecsPerDay);
  const double d = static_cast<double>(day + kServerEpoch);
  const double t = static_cast<double>(ms - day * kMSecsPerDay) / static_cast<double>(kMSecsPerDay);
  // Before day 0 the time is subtracted, because the fraction counts forward from the day there
  // too: day -1 at 06:00 is -1.25. SplitDateTime reads the same form back.
  return d >= 0 ? d + t : d - t;
}

// Big-endian (network order) integers of 2, 4 or 8 bytes, as the binary forms hold them.
inline void PutBE(char* p, uint64_t v, int aBytes) {
  // The bytes are swapped without asking for the host's order, so the host must be little-endian.
  // Copying with memcpy allows any alignment of p. Sizes other than 2 and 4 are written as 8
  // bytes.
  switch (aBytes) {
    case 2: {
      const uint16_t x = __builtin_bswap16(static_cast<uint16_t>(v));
      std::memcpy(p, &x, 2);
      return;
    }
    case 4: {
      const uint32_t x = __builtin_bswap32(static_cast<uint32_t>(v));
      std::memcpy(p, &x, 4);
      return;
    }
    default: {
      const uint64_t x = __builtin_bswap64(v);
      std::memcpy(p, &x, 8);
    }
  }
}

// The result is zero-extended, so a caller that wants a signed number must first cast to the type
// of that width: the bytes FF FF give 65535, and as int16_t -1.
inline uint64_t GetBE(const char* p, int aBytes) {
  switch (aBytes) {
    case 2: {
      uint16_t x;
      std::memcpy(&x, p, 2);
      return __builtin_bswap16(x);
    }
    case 4: {
      uint32_t x;
      std::memcpy(&x, p, 4);
      return __builtin_bswap32(x);
    }
    default: {
      uint64_t x;
      std::memcpy(&x, p, 8);
      return __builtin_bswap64(x);
    }
  }
}

// The whole text must be a number: trailing characters, an empty text, a lone plus sign and a
// value beyond 64 bits give false. The plus sign is skipped by hand because from_chars does not
// accept one.
bool ParseInt64(std::string_view s, int64_t& aValue) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, aValue);
  return ec == std::errc() && p == e && b != e;
}

bool ParseDouble(std::string_view s, double& aValue) {
  // The server's spellings of the special values are matched before the general parse. from_chars
  // does not depend on the locale, so the decimal point is read the same everywhere.
  if (s == "NaN") {
    aValue = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s == "Infinity" || s == "-Infinity") {
    aValue = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), aValue);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// A numeric in the server's text form: an integer when it has no fraction and fits.
TDBValueRef NumericValue(std::string_view s) {
  TDBValueRef r;
  // The decimal point decides, not the value: "12" becomes the integer 12 and "12.00" the float
  // 12. An integer too long for 64 bits goes on to the float branch, and what a double cannot take
  // stays text. That text is a view of s, so its storage must outlive the returned value.
  if (s.find('.') == std::string_view::npos && ParseInt64(s, r.Int)) {
    r.Kind = dvkInteger;
    return r;
  }
  if (ParseDouble(s, r.Float)) {
    r.Kind = dvkFloat;
    return r;
  }
  r.Kind = dvkText;
  r.Text = s;
  return r;
}

// The text form of a numeric in the binary form (base-10000 digits).
bool NumericText(const char* p, int n, std::string& aOut) {
  // Four 2-byte fields come first: the number of digit groups, the weight of the first group, the
  // sign and the count of decimals to show. 12345.67 arrives as the groups 1, 2345, 6700 with
  // weight 1 and scale 2, and is written as "1", "2345", "." and "67".
  if (n < 8) return false;
  const int ndigits = static_cast<int16_t>(GetBE(p, 2));
  const int weight = static_cast<int16_t>(GetBE(p + 2, 2));
  const unsigned sign = static_cast<unsigned>(GetBE(p + 4, 2));
  const int dscale = static_cast<int>(GetBE(p + 6, 2));
  if (ndigits < 0 || n < 8 + 2 * ndigits) return false;
  aOut.clear();
  if (sign == 0xC000) return aOut.assign("NaN"), true;
  if (sign == 0xD000) return aOut.assign("Infinity"), true;
  if (sign == 0xF000) return aOut.assign("-Infinity"), true;
  // Groups outside the stored ones count as zero, since the server leaves out zero groups at both
  // ends: 10000 is sent as the single group 1 with weight 1 and must give "1" and then "0000".
  auto digit = [&](int i) { return i >= 0 && i < ndigits ? static_cast<int>(GetBE(p + 8 + 2 * i, 2)) : 0; };
  if (sign == 0x4000) aOut.push_back('-');
  char buf[8];
  if (weight < 0) {
    aOut.push_back('0');
  } else {
    for (int i = 0; i <= weight; ++i) {
      const int d = digit(i);
      // Every group but the first is padded to four digits; without that, the groups 1 and 5 would
      // read as 15 instead of 10005.
      const int len = std::snprintf(buf, sizeof buf, i == 0 ? "%d" : "%04d", d);
      aOut.append(buf, static_cast<size_t>(len));
    }
  }
  if (dscale > 0) {
    aOut.push_back('.');
    int written = 0;
    // For small numbers the index starts below zero and yields leading zeros: 0.00001234 has
    // weight -2, so index -1 gives "0000" and index 0 gives "1234". The scale decides where
    // writing stops, even in the middle of a group.
    for (int i = weight + 1; written < dscale; ++i) {
      std::snprintf(buf, sizeof buf, "%04d", digit(i));
      for (int k = 0; k < 4 && written < dscale; ++k, ++written) aOut.push_back(buf[k]);
    }
  }
  return true;
}

// The position moves on success only, so a caller can give up without restoring it.
bool TwoDigits(std::string_view s, size_t& p, int& v) {
  if (p + 2 > s.size() || s[p] < '0' || s[p] > '9' || s[p + 1] < '0' || s[p + 1] > '9') return false;
  v = (s[p] - '0') * 10 + (s[p + 1] - '0');
  p += 2;
  return true;
}

// "hh:mm:ss[.ffffff]" at p: microseconds of the day.
bool ParseTimeOfDay(std::string_view s, size_t& p, int64_t& aMicros) {
  int h = 0, mi = 0, se = 0;
  if (!TwoDigits(s, p, h) || p >= s.size() || s[p++] != ':' || !TwoDigits(s, p, mi) || p >= s.size() ||
      s[p++] != ':' || !TwoDigits(s, p, se))
    return false;
  int64_t frac = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    // The scale gives each digit its value in microseconds: ".5" adds 5 * 100000 = 500000. After
    // six digits the scale is 0, so further digits are accepted but add nothing.
    int scale = 100000;
    const size_t start = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      frac += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return false;
  }
  // The fields are not checked for their range, so "24:00:00", which the server's time type
  // allows, reads as a full day of 86400000000 microseconds.
  aMicros = ((h * 60 + mi) * 60 + se) * int64_t(1000000) + frac;
  return true;
}

// "yyyy-mm-dd" at p (the year may have more digits), " BC" read by the caller: days since the
// server's epoch.
bool ParseDate(std::string_view s, size_t& p, bool aBC, int64_t& aDays) {
  int64_t y = 0;
  const size_t start = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9' && p - start < 9) y = y * 10 + (s[p++] - '0');
  int mo = 0, d = 0;
  if (p - start < 4 || p >= s.size() || s[p++] != '-' || !TwoDigits(s, p, mo) || p >= s.size() || s[p++] != '-' ||
      !TwoDigits(s, p, d))
    return false;
  // The text has no year 0, so years before Christ are shifted by one: "0001 BC" is year 0 and
  // "0044 BC" is year -43.
  if (aBC) y = 1 - y;
  try {
    // EncodeDate refuses a date outside its range with an exception; it is turned into false here,
    // so that reading a row hands out the server's text instead of failing.
    aDays = static_cast<int64_t>(EncodeDate(static_cast<int>(y), mo, d).Value) - kServerEpoch;
  } catch (const EConvertError&) {
    return false;
  }
  return true;
}

// Cuts the suffix off the caller's view. It has to be called before parsing, because in a time
// stamp the mark stands after the time and not after the date it belongs to.
bool EndsWithBC(std::string_view& s) {
  if (s.size() > 3 && s.substr(s.size() - 3) == " BC") {
    s.remove_suffix(3);
    return true;
  }
  return false;
}

// The text forms of date, time and time stamps (DateStyle ISO) as date-times; false for
// "infinity" and anything else.
bool ParseDateText(std::string_view s, double& aValue) {
  const bool bc = EndsWithBC(s);
  size_t p = 0;
  int64_t days = 0;
  if (!ParseDate(s, p, bc, days) || p != s.size()) return false;
  aValue = static_cast<double>(days + kServerEpoch);
  return true;
}

bool ParseTimeText(std::string_view s, double& aValue) {
  size_t p = 0;
  int64_t us = 0;
  if (!ParseTimeOfDay(s, p, us) || p != s.size()) return false;
  // Rounds to the nearest millisecond and gives a fraction of a day: "06:00:00" is 21600000 ms,
  // hence 0.25.
  aValue = static_cast<double>(FloorDiv(us + 500, 1000)) / static_cast<double>(kMSecsPerDay);
  return true;
}

bool ParseTimestampText(std::string_view s, double& aValue) {
  const bool bc = EndsWithBC(s);
  size_t p = 0;
  int64_t days = 0, us = 0;
  if (!ParseDate(s, p, bc, days) || p >= s.size() || s[p++] != ' ' || !ParseTimeOfDay(s, p, us)) return false;
  int64_t offset = 0;  // seconds east of UTC
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int sign = s[p++] == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!TwoDigits(s, p, h)) return false;
    // Minutes and seconds of the offset are optional: "+02" is 7200 seconds and "+05:30" is 19800.
    // The comma steps over the colon before the digits are read.
    if (p < s.size() && s[p] == ':' && (++p, !TwoDigits(s, p, m))) return false;
    if (p < s.size() && s[p] == ':' && (++p, !TwoDigits(s, p, sec))) return false;
    offset = sign * (h * 3600 + m * 60 + sec);
  }
  if (p != s.size()) return false;
  // Subtracting the offset gives UTC, as the binary form holds it, so both result formats yield
  // the same number: "2000-01-01 02:00:00+02" becomes 0 microseconds and thus 36526.0.
  aValue = DateTimeFromMicros(days * kMSecsPerDay * 1000 + us - offset * 1000000);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a bytea in its text form (hex, or the older escape form).
bool ByteaFromText(std::string_view s, std::string& aOut) {
  aOut.clear();
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    // The prefix has two characters and each byte takes two more, so an odd length cannot be
    // valid. The check also keeps the read of s[i + 1] inside the text.
    if (s.size() % 2 != 0) return false;
    aOut.reserve((s.size() - 2) / 2);
    for (size_t i = 2; i < s.size(); i += 2) {
      const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      aOut.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      aOut.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      aOut.push_back('\\');
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
               s[i + 3] >= '0' && s[i + 3] <= '7') {
      // Three octal digits form one byte: "\101" gives 64 + 0 + 1 = 65. The first digit was
      // limited to 3, so the value cannot exceed 255.
      aOut.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

void UuidText(const char* p, std::string& aOut) {
  static const char* const kHex = "0123456789abcdef";
  aOut.clear();
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 hex digits. The caller
    // must have checked that p holds 16 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) aOut.push_back('-');
    const auto b = static_cast<unsigned char>(p[i]);
    aOut.push_back(kHex[b >> 4]);
    aOut.push_back(kHex[b & 15]);
  }
}

// "yyyy-mm-dd hh:nn:ss.zzz" (with " BC" before year 1).
std::string DateTimeText(double aValue) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(TDateTime(aValue), y, mo, d, h, mi, s, ms);
  char buf[64];
  // The reverse of the year shift in ParseDate: year 0 is written as "0001" with " BC" at the end,
  // and year -43 as "0044".
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d%s", y > 0 ? y : 1 - y, mo, d, h,
                              mi, s, ms, y > 0 ? "" : " BC");
  return std::string(buf, static_cast<size_t>(n));
}

// How a result column is read.
enum class TCodec : uint8_t { Bool, Int2, Int4, Int8, Oid, Float4, Float8, Numeric, Text, Jsonb, Bytea, Date, Time,
                              Timestamp, Uuid, Other };

// The codec and the declared-type text (as FieldTypeFromDeclType reads it) of a column type.
TCodec CodecOf(Oid aType, int aMod, std::string& aDecl) {
  switch (aType) {
    case kBool: aDecl = "BOOLEAN"; return TCodec::Bool;
    case kBytea: aDecl = "BYTEA"; return TCodec::Bytea;
    case kChar: aDecl = "CHAR(1)"; return TCodec::Text;
    case kName: aDecl = "NAME"; return TCodec::Text;
    case kInt8: aDecl = "BIGINT"; return TCodec::Int8;
    case kInt2: aDecl = "SMALLINT"; return TCodec::Int2;
    case kInt4: aDecl = "INTEGER"; return TCodec::Int4;
    case kText: aDecl = "TEXT"; return TCodec::Text;
    case kOid: aDecl = "OID"; return TCodec::Oid;
    case kJson: aDecl = "JSON"; return TCodec::Text;
    case kXml: aDecl = "XML"; return TCodec::Text;
    case kFloat4: aDecl = "REAL"; return TCodec::Float4;
    case kFloat8: aDecl = "DOUBLE PRECISION"; return TCodec::Float8;
    case kUnknown: aDecl.clear(); return TCodec::Text;
    case kBpChar:
      // The type modifier of a character type is the declared length plus 4, so 24 means CHAR(20).
      // Without a declared length it is -1, and the plain type name is used.
      aDecl = aMod > 4 ? "CHAR(" + std::to_string(aMod - 4) + ")" : "CHAR";
      return TCodec::Text;
    case kVarChar:
      aDecl = aMod > 4 ? "VARCHAR(" + std::to_string(aMod - 4) + ")" : "VARCHAR";
      return TCodec::Text;
    case kDate: aDecl = "DATE"; return TCodec::Date;
    case kTime: aDecl = "TIME"; return TCodec::Time;
    case kTimestamp: aDecl = "TIMESTAMP"; return TCodec::Timestamp;
    case kTimestampTz: aDecl = "TIMESTAMP WITH TIME ZONE"; return TCodec::Timestamp;
    case kNumeric:
      if (aMod >= 4) {
        // After the 4 is taken off, the precision sits in the upper 16 bits and the scale in the
        // lower ones: NUMERIC(10,2) has the modifier 655366, and 655362 is 10 * 65536 + 2.
        const int m = aMod - 4;
        aDecl = "NUMERIC(" + std::to_string((m >> 16) & 0xffff) + "," + std::to_string(m & 0xffff) + ")";
      } else {
        aDecl = "NUMERIC";
      }
      return TCodec::Numeric;
    case kUuid: aDecl = "UUID"; return TCodec::Uuid;
    case kJsonb: aDecl = "JSONB"; return TCodec::Jsonb;
    // A type not listed here has no decoder. One such column makes Prepare ask for the whole
    // result as text, in the server's own spelling.
    default: aDecl.clear(); return TCodec::Other;
  }
}

// The SQLSTATE of a result, "" when it has none.
std::string SQLStateOf(const TPQApi& A, const PGresult* r) {
  const char* s = r ? A.resultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

std::string TrimEnd(std::string s) {
  while (!s.empty() && IsBlank(s.back())) s.pop_back();
  return s;
}

// The server's message of a failed result (with its detail), else libpq's own.
std::string MessageOf(const TPQApi& A, const PGresult* r, const PGconn* c) {
  // Goes from the most specific source to the least: the main message with its detail, the
  // result's full message, the connection's last error, a fixed text. The libpq strings belong to
  // the result or connection and are copied before either changes.
  if (r) {
    if (const char* primary = A.resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)) {
      std::string m = primary;
      if (const char* detail = A.resultErrorField(r, PG_DIAG_MESSAGE_DETAIL)) m += std::string(": ") + detail;
      return TrimEnd(std::move(m));
    }
    const char* m = A.resultErrorMessage(r);
    if (m && *m) return TrimEnd(m);
  }
  const char* m = c ? A.errorMessage(c) : nullptr;
  return m && *m ? TrimEnd(m) : std::string("unknown PostgreSQL error");
}

// Returns the error instead of throwing it, because callers must build it before they run
// StatementRan: the ROLLBACK sent there can replace the connection's message.
ESQLDatabaseError ResultError(const TPQApi& A, const PGresult* r, const PGconn* c) {
  std::string state = SQLStateOf(A, r);
  const int code = TPQConnection::ErrorCodeOf(state);
  return ESQLDatabaseError(MessageOf(A, r, c), code, std::move(state));
}

[[noreturn]] void RaiseResult(const TPQApi& A, const PGresult* r, const PGconn* c) { throw ResultError(A, r, c); }

// Owns a result.
class TResult {
public:
  TResult(const TPQApi& aApi, PGresult* r) : A(aApi), R(r) {}
  ~TResult() {
    if (R) A.clear(R);
  }
  TResult(const TResult&) = delete;
  TResult& operator=(const TResult&) = delete;
  PGresult* Get() const { return R; }
  // Hands the result over without freeing it; the receiver must clear it. Execute uses this to
  // keep rows beyond the guard's scope.
  PGresult* Release() {
    PGresult* r = R;
    R = nullptr;
    return r;
  }
  // libpq reports a null result as PGRES_FATAL_ERROR, so a command that returned nothing is seen
  // as failed without a separate test.
  ExecStatusType Status() const { return A.resultStatus(R); }

private:
  const TPQApi& A;
  PGresult* R;
};

// An active command counts as inside a transaction. An idle connection does not, nor does one in
// the unknown state, so a lost connection is seen as the end of its transaction.
bool InTransaction(PGTransactionStatusType s) {
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

bool StartsWith(const char* s, const char* aPrefix) { return std::strncmp(s, aPrefix, std::strlen(aPrefix)) == 0; }

// Whether a statement of that command tag may change what prepared statements mean: DDL,
// settings (the search path), dropped statements.
bool MayChangeStatements(const char* aTag) {
  // The prefixes are compared with the command tag of the result, not with the SQL text. The first
  // letter rules out most tags at once; "SELECT 5" and "INSERT 0 1" reach a comparison but fail
  // it. An empty tag takes the default branch.
  switch (aTag[0]) {
    case 'A': return StartsWith(aTag, "ALTER");
    case 'C': return StartsWith(aTag, "CREATE");
    case 'D': return StartsWith(aTag, "DROP") || StartsWith(aTag, "DISCARD") || StartsWith(aTag, "DEALLOCATE");
    case 'I': return StartsWith(aTag, "IMPORT");
    case 'R': return StartsWith(aTag, "RESET");
    case 'S': return StartsWith(aTag, "SET");
    default: return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The connection's state

struct TPQConnection::TImpl {
  const TPQApi* Api = nullptr;
  PGconn* Conn = nullptr;
  bool BackslashEscapes = false;  // standard_conforming_strings is off
  // Every prepare takes a new number, since the statement it replaces may still exist on the
  // server until the next transaction starts.
  uint64_t NextStatement = 0;
  // Raised by statements that may change what prepared statements mean (DDL, settings): the
  // statements prepared before are prepared again before they run.
  uint64_t Generation = 1;
  // Raised when the server dropped every prepared statement (DISCARD ALL, DEALLOCATE ALL).
  uint64_t LostGeneration = 1;
  bool ChangedInTransaction = false;  // Generation was raised in the open transaction
  bool Savepoints = false;            // a SAVEPOINT was set in the open transaction
  // Server statements of freed cursors, dropped before the next transaction starts.
  std::vector<std::string> Unused;

  // A change made inside a transaction can still be undone, which alters the meaning of statements
  // a second time. The flag tells TransactionEnded to raise the counter again in that case.
  void SchemaChanged(bool aInTransaction) {
    ++Generation;
    if (aInTransaction) ChangedInTransaction = true;
  }
};

// ---------------------------------------------------------------------------------------------
// Statements

class TPQConnection::TCursor final : public TSQLCursor {
public:
  TCursor(TPQConnection* aOwner, const std::string& aSQL, TPQStatementText&& aText)
      : TSQLCursor(aSQL, IsDMLStatement(aSQL)), FOwner(aOwner), F(*aOwner->F), A(*F.Api),
        FText(std::move(aText.SQL)), FSlotNames(std::move(aText.Slots)), FBound(FSlotNames.size()) {}

  ~TCursor() override {
    ClearResult();
    // A closing connection drops its statements with it.
    if (!FName.empty() && FOwner->Connected() && F.Conn && FLost == F.LostGeneration) {
      // The name is queued instead of dropped on the server at once, so freeing a cursor sends no
      // command and cannot disturb an open transaction. Queuing may run out of memory, and a
      // destructor must not let that exception out; the statement then lives until the connection
      // closes.
      try {
        F.Unused.push_back(std::move(FName));
      } catch (...) {
      }
    }
  }

  void Prepare();

  int ParamSlotCount() const override { return static_cast<int>(FSlotNames.size()); }
  const std::string& ParamSlotName(int aSlot) const override { return FSlotNames[static_cast<size_t>(aSlot)]; }

  void Bind(int aSlot, const TDBValueRef& v, bool aCopy) override {
    TBound& b = FBound[static_cast<size_t>(aSlot)];
    b.Kind = v.Kind;
    b.Int = v.Int;
    b.Float = v.Float;
    // BindAll sets the hint after this call. A value bound directly has none, so a float in it is
    // not written as a date when it has to go out as text.
    b.Hint = ftUnknown;
    // Without a copy the slot keeps a view, so the caller's text must stay alive and unchanged
    // until Execute has sent it.
    if ((v.Kind == dvkText || v.Kind == dvkBlob) && aCopy) {
      b.Copy.assign(v.Text.data(), v.Text.size());
      b.Text = b.Copy;
    } else {
      b.Text = v.Text;
    }
  }

  void BindAll(const TParams& aParams, const std::vector<int>& aSlotMap, bool aCopy) override {
    // The map holds, for each slot, the index of the parameter that feeds it; several slots may
    // share one parameter.
    auto params = aParams.begin();
    for (size_t slot = 0; slot < aSlotMap.size(); ++slot) {
      const TParam* p = params[aSlotMap[slot]];
      Bind(static_cast<int>(slot), p->ValueRef(), aCopy);
      FBound[slot].Hint = p->DataType();
    }
  }

  void ClearBindings() override {
    for (TBound& b : FBound) b = TBound{};
  }

  // Copies of large texts are let go before the statement waits idle.
  void MakeIdle() override {
    Reset();
    for (TBound& b : FBound) {
      b.Text = {};
      if (b.Copy.capacity() > 1024) std::string().swap(b.Copy);
      if (b.Scratch.capacity() > 1024) std::string().swap(b.Scratch);
    }
  }

  bool Execute() override;
  bool Fetch() override {
    if (!FResult) return false;
    // Execute leaves the cursor on the first row, so the first call here moves to the second one.
    // Reading goes: execute, read, fetch, read, until false.
    ++FRow;
    return FRow < FRows;
  }
  void Reset() override { ClearResult(); }
  int64_t Changes() const override { return FChanges; }

  int ColumnCount() const override {
    // This may prepare the statement again and rebuild the columns, which is why the const is cast
    // away. The name and type getters do not check, so the count should be asked first after a
    // possible schema change.
    const_cast<TCursor*>(this)->EnsureCurrent();
    return static_cast<int>(FColumns.size());
  }
  // Grows with each successful prepare, so a caller that caches column data can tell that the
  // columns were rebuilt, even when their number is the same.
  uint64_t ColumnsVersion() const override { return FColumnsVersion; }
  std::string_view ColumnName(int aColumn) const override { return FColumns[static_cast<size_t>(aColumn)].Name; }
  std::string_view ColumnDeclType(int aColumn) const override {
    return FColumns[static_cast<size_t>(aColumn)].DeclType;
  }
  TDBValueKind ColumnKind(int aColumn) const override { return ColumnValue(aColumn).Kind; }
  TDBValueRef ColumnValue(int aColumn) const override;

private:
  struct TBound {
    TDBValueKind Kind = dvkNull;
    TFieldType Hint = ftUnknown;
    int64_t Int = 0;
    double Float = 0;
    std::string_view Text;
    std::string Copy;     // the text, when binding was asked to copy it
    std::string Scratch;  // the text form sent for it
    char Bin[8] = {};     // the binary form sent for it
  };

  struct TColumn {
    std::string Name;
    std::string DeclType;
    TCodec Codec = TCodec::Other;
    mutable std::string Scratch;  // a value converted for the current row
  };

  // Text and blob values handed out by ColumnValue can point into the result, so they are invalid
  // after this.
  void ClearResult() {
    if (FResult) A.clear(FResult);
    FResult = nullptr;
    FRow = FRows = 0;
  }
  // Prepares the statement again when a statement of the connection may have changed its
  // meaning since it was prepared.
  void EnsureCurrent() {
    if (FName.empty() || FGeneration != F.Generation || FLost != F.LostGeneration) Prepare();
  }
  void Encode(size_t aSlot, Oid aType, const char*& aValue, int& aLength, int& aFormat);
  void SendText(TBound& b, std::string aText, const char*& aValue, int& aLength, int& aFormat);
  [[noreturn]] void EndCopy(ExecStatusType aStatus, PGTransactionStatusType aBefore);

  TPQConnection* FOwner;
  // Refers to the connection's state object, which connecting assigns in place instead of
  // replacing, so the reference stays good while the connection object lives.
  TImpl& F;
  const TPQApi& A;
  std::string FText;  // as sent to the server
  std::vector<std::string> FSlotNames;
  std::vector<TBound> FBound;
  std::string FName;  // of the server's statement, "" while none is prepared
  // Both counters of the connection start at 1 and grow, so 0 matches neither. Execute writes 0
  // here after certain server errors to force a new prepare.
  uint64_t FGeneration = 0;
  uint64_t FLost = 0;
  uint64_t FColumnsVersion = 0;
  std::vector<Oid> FParamTypes;
  std::vector<Oid> FForcedTypes;  // types given to the server when preparing (0: its own choice)
  std::vector<TColumn> FColumns;
  // libpq takes one result format for all columns of a statement, so a single flag covers the
  // whole row.
  bool FBinaryResults = false;
  std::vector<const char*> FValues;
  std::vector<int> FLengths, FFormats;
  PGresult* FResult = nullptr;
  int FRow = 0, FRows = 0;
  int64_t FChanges = 0;
};

void TPQConnection::TCursor::Prepare() {
  if (!F.Conn) FOwner->NotConnected();
  if (!FName.empty()) {
    // A statement the server has already dropped is not queued, because DEALLOCATE of an unknown
    // name is an error and would make the next BEGIN fail with it.
    if (FLost == F.LostGeneration) F.Unused.push_back(FName);
    FName.clear();
  }
  std::string name = "dorv_" + std::to_string(++F.NextStatement);
  const PGTransactionStatusType before = A.transactionStatus(F.Conn);
  {
    // A type of 0 leaves the choice to the server, so without forced types it infers them all from
    // the context.
    TResult r(A, A.prepare(F.Conn, name.c_str(), FText.c_str(), static_cast<int>(FForcedTypes.size()),
                           FForcedTypes.empty() ? nullptr : FForcedTypes.data()));
    if (r.Status() != PGRES_COMMAND_OK) {
      ESQLDatabaseError e = ResultError(A, r.Get(), F.Conn);
      FOwner->StatementRan(before, "");
      throw e;
    }
  }
  TResult d(A, A.describePrepared(F.Conn, name.c_str()));
  if (d.Status() != PGRES_COMMAND_OK) {
    // The prepare itself succeeded, so the statement exists on the server and must be queued for
    // dropping although this cursor will not use it.
    F.Unused.push_back(name);
    ESQLDatabaseError e = ResultError(A, d.Get(), F.Conn);
    FOwner->StatementRan(before, "");
    throw e;
  }
  const int np = A.nparams(d.Get());
  FParamTypes.resize(static_cast<size_t>(np));
  for (int i = 0; i < np; ++i) FParamTypes[static_cast<size_t>(i)] = A.paramtype(d.Get(), i);
  const int nf = A.nfields(d.Get());
  FColumns.clear();
  FColumns.resize(static_cast<size_t>(nf));
  FBinaryResults = true;
  for (int i = 0; i < nf; ++i) {
    TColumn& c = FColumns[static_cast<size_t>(i)];
    c.Name = A.fname(d.Get(), i);
    c.Codec = CodecOf(A.ftype(d.Get(), i), A.fmod(d.Get(), i), c.DeclType);
    if (c.Codec == TCodec::Other) FBinaryResults = false;
  }
  FValues.assign(FParamTypes.size(), nullptr);
  FLengths.assign(FParamTypes.size(), 0);
  FFormats.assign(FParamTypes.size(), 0);
  // Set last, after everything that can fail: a broken prepare leaves the name empty, and
  // EnsureCurrent then prepares again at the next use. The counters are copied at the same moment,
  // which marks the plan as current.
  FName = std::move(name);
  FGeneration = F.Generation;
  FLost = F.LostGeneration;
  ++FColumnsVersion;
}

void TPQConnection::TCursor::SendText(TBound& b, std::string aText, const char*& aValue, int& aLength,
                                      int& aFormat) {
  // The text moves into the slot because libpq gets a bare pointer to it, which must hold until
  // the statement has been sent.
  b.Scratch = std::move(aText);
  aValue = b.Scratch.data();
  aLength = static_cast<int>(b.Scratch.size());
  aFormat = 0;
}

// The bound value of a slot in the form the parameter's type takes: binary where it is exact,
// else text that the server reads by the type (and refuses with its own message when it does
// not fit).
void TPQConnection::TCursor::Encode(size_t aSlot, Oid aType, const char*& aValue, int& aLength, int& aFormat) {
  TBound& b = FBound[aSlot];
  // Binary is assumed until a branch decides for text. Leaving the switch by break means that the
  // value has no exact binary form for this type.
  aFormat = 1;
  auto binary = [&](uint64_t v, int aBytes) {
    PutBE(b.Bin, v, aBytes);
    aValue = b.Bin;
    aLength = aBytes;
  };
  auto asText = [&]() -> std::string {
    switch (b.Kind) {
      case dvkInteger:
        if (b.Hint == ftBoolean) return b.Int ? "true" : "false";
        return IntToStr(b.Int);
      case dvkFloat:
        // A float from a date parameter is written as a date and time, so 45000.5 goes to a text
        // column as "2023-03-15 12:00:00.000" and not as a number.
        if ((b.Hint == ftDateTime || b.Hint == ftDate || b.Hint == ftTime) && std::isfinite(b.Float))
          return DateTimeText(b.Float);
        return FloatToStr(b.Float);
      default: return std::string(b.Text);
    }
  };
  if (b.Kind == dvkNull) {
    aValue = nullptr;
    aLength = 0;
    return;
  }
  const bool number = b.Kind == dvkInteger || b.Kind == dvkFloat;
  switch (aType) {
    case kBool:
      if (!number) break;
      b.Bin[0] = (b.Kind == dvkInteger ? b.Int != 0 : b.Float != 0) ? 1 : 0;
      aValue = b.Bin;
      aLength = 1;
      return;
    case kInt2:
    case kInt4:
    case kInt8: {
      const int bytes = aType == kInt2 ? 2 : aType == kInt4 ? 4 : 8;
      const int64_t lo = bytes == 2 ? INT16_MIN : bytes == 4 ? INT32_MIN : INT64_MIN;
      const int64_t hi = bytes == 2 ? INT16_MAX : bytes == 4 ? INT32_MAX : INT64_MAX;
      int64_t v = 0;
      bool exact = false;
      if (b.Kind == dvkInteger) {
        v = b.Int;
        exact = true;
      } else if (b.Kind == dvkFloat && std::trunc(b.Float) == b.Float && std::fabs(b.Float) < 9.2e18) {
        v = static_cast<int64_t>(b.Float);
        exact = true;
      }
      // A float without a fraction passes as well: 3.0 for an integer column is sent as the four
      // bytes of 3. 3.5, or 70000 for a smallint, goes out as text, and the server refuses it with
      // its own message instead of storing a changed value.
      if (exact && v >= lo && v <= hi) return binary(static_cast<uint64_t>(v), bytes);
      break;
    }
    case kFloat4:
    case kFloat8:
      if (!number) break;
      {
        const double d = b.Kind == dvkInteger ? static_cast<double>(b.Int) : b.Float;
        if (aType == kFloat8) {
          uint64_t bits;
          std::memcpy(&bits, &d, 8);
          return binary(bits, 8);
        }
        const float f = static_cast<float>(d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return binary(bits, 4);
      }
    case kTimestamp:
    case kTimestampTz:
    case kDate:
    case kTime: {
      int64_t days = 0, ms = 0;
      if (!number || !SplitDateTime(b.Kind == dvkInteger ? static_cast<double>(b.Int) : b.Float, days, ms)) break;
      // The three forms count from the server's epoch or from midnight. For 36527.25 the split
      // gives day 1 and 21600000 ms: a date is sent as 1, a time as 21600000000 and a time stamp
      // as 108000000000 microseconds.
      if (aType == kDate) return binary(static_cast<uint64_t>(days), 4);
      if (aType == kTime) return binary(static_cast<uint64_t>(ms * 1000), 8);
      return binary(static_cast<uint64_t>((days * kMSecsPerDay + ms) * 1000), 8);
    }
    case kBytea:
      if (number) {
        // The text form's bytes, as the value is.
        b.Scratch = asText();
        aValue = b.Scratch.data();
        aLength = static_cast<int>(b.Scratch.size());
        return;
      }
      // libpq takes a null pointer for SQL NULL, so an empty value without storage is sent as a
      // pointer to an empty string with length 0.
      aValue = b.Text.data() ? b.Text.data() : "";
      aLength = static_cast<int>(b.Text.size());
      return;
    case kUuid:
      // A blob of 16 bytes is taken as the raw UUID. Any other length, and a UUID in text form, is
      // left to the server's parser.
      if (b.Kind == dvkBlob && b.Text.size() == 16) {
        aValue = b.Text.data();
        aLength = 16;
        return;
      }
      break;
    default: break;
  }
  if (b.Kind == dvkText || b.Kind == dvkBlob) {
    aValue = b.Text.data() ? b.Text.data() : "";
    aLength = static_cast<int>(b.Text.size());
    aFormat = 0;
    return;
  }
  SendText(b, asText(), aValue, aLength, aFormat);
}

void TPQConnection::TCursor::EndCopy(ExecStatusType aStatus, PGTransactionStatusType aBefore) {
  // The connection stays in copy mode until the exchange is finished, and would refuse the next
  // command. Input is ended with an error text, output is read to its end, and the remaining
  // results are collected until there are none.
  if (aStatus == PGRES_COPY_IN || aStatus == PGRES_COPY_BOTH) A.putCopyEnd(F.Conn, "COPY is not supported here");
  if (aStatus == PGRES_COPY_OUT || aStatus == PGRES_COPY_BOTH) {
    char* buf = nullptr;
    // A negative answer means the end of the data or an error; until then, each buffer was
    // allocated by libpq and has to go back through its own freemem.
    while (A.getCopyData(F.Conn, &buf, 0) >= 0) {
      A.freemem(buf);
      buf = nullptr;
    }
  }
  while (PGresult* r = A.getResult(F.Conn)) A.clear(r);
  FOwner->StatementRan(aBefore, "");
  throw EDatabaseError("COPY from or to the client cannot be run through a query");
}

bool TPQConnection::TCursor::Execute() {
  ClearResult();
  // Must come before the parameter types are read below, because a new prepare can change them.
  EnsureCurrent();
  // A query comparing with a fractional number where the server took the parameter for an
  // integer from its context ("age > $1" with 44.5): the parameter is made a double and the
  // statement prepared again, so that the comparison is made as written. Statements that store
  // values keep the server's type, which refuses the fraction instead of rounding it.
  if (!IsDML()) {
    bool retype = false;
    for (size_t i = 0; i < FParamTypes.size() && i < FBound.size(); ++i) {
      const TBound& b = FBound[i];
      const Oid t = FParamTypes[i];
      if ((t == kInt2 || t == kInt4 || t == kInt8) && b.Kind == dvkFloat && b.Hint != ftDateTime &&
          b.Hint != ftDate && b.Hint != ftTime && std::isfinite(b.Float) && std::trunc(b.Float) != b.Float) {
        // New entries are 0, so the other parameters keep the server's choice. The forced type
        // remains for later prepares, and since the parameter is then no integer, the next run
        // does not prepare again for it.
        FForcedTypes.resize(FParamTypes.size(), 0);
        FForcedTypes[i] = kFloat8;
        retype = true;
      }
    }
    if (retype) Prepare();
  }
  const size_t n = FParamTypes.size();
  for (size_t i = 0; i < n; ++i) {
    // A server parameter without a slot of its own is sent as NULL, so the arrays are filled for
    // all n parameters.
    if (i < FBound.size()) {
      Encode(i, FParamTypes[i], FValues[i], FLengths[i], FFormats[i]);
    } else {
      FValues[i] = nullptr;
      FLengths[i] = FFormats[i] = 0;
    }
  }
  // Read after the possible prepare, which can itself end a transaction; an older status would
  // make StatementRan draw the wrong conclusion.
  const PGTransactionStatusType before = A.transactionStatus(F.Conn);
  TResult r(A, A.execPrepared(F.Conn, FName.c_str(), static_cast<int>(n), FValues.data(), FLengths.data(),
                              FFormats.data(), FBinaryResults ? 1 : 0));
  const ExecStatusType status = r.Get() ? r.Status() : PGRES_FATAL_ERROR;
  const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
  const char* tag = ok ? A.cmdStatus(r.Get()) : "";
  if (!ok) {
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) EndCopy(status, before);
    if (status == PGRES_EMPTY_QUERY) {
      FOwner->StatementRan(before, "");
      throw EDatabaseError("The SQL text holds no statement");
    }
    ESQLDatabaseError e = ResultError(A, r.Get(), F.Conn);
    if (e.SQLState() == "0A000") FGeneration = 0;  // "cached plan must not change result type": prepare again
    if (e.SQLState() == "26000") FLost = 0;        // the server no longer has the statement
    FOwner->StatementRan(before, "");
    throw e;
  }
  // Runs before the counters are raised, so the bookkeeping of a transaction that this statement
  // ended is closed first. The question about an open transaction below then sees the state after
  // the statement.
  FOwner->StatementRan(before, tag);
  if (MayChangeStatements(tag)) {
    if (std::strcmp(tag, "DISCARD ALL") == 0 || std::strcmp(tag, "DEALLOCATE ALL") == 0) ++F.LostGeneration;
    F.SchemaChanged(FOwner->DoInTransaction());
    FGeneration = F.Generation;  // this statement itself needs no new plan
    FLost = F.LostGeneration;
  }
  if (IsDML()) {
    int64_t changes = 0;
    const char* rows = A.cmdTuples(r.Get());
    // The count comes as text and is empty for commands without one, which is stored as 0.
    FChanges = rows && ParseInt64(rows, changes) ? changes : 0;
  }
  if (status != PGRES_TUPLES_OK) return false;
  // From here on the cursor owns the rows, until ClearResult frees them.
  FResult = r.Release();
  FRows = A.ntuples(FResult);
  FRow = 0;
  return FRows > 0;
}

TDBValueRef TPQConnection::TCursor::ColumnValue(int aColumn) const {
  TDBValueRef v;
  // Without a result, or past the last row, the value stays a default one. Texts returned below
  // are views of the result or of the column's scratch buffer, so they must be used or copied
  // before the same column is read again or the result is cleared.
  if (!FResult || FRow >= FRows) return v;
  const int n = A.getlength(FResult, FRow, aColumn);
  if (n == 0 && A.getisnull(FResult, FRow, aColumn)) return v;  // only an empty value can be NULL
  const char* p = A.getvalue(FResult, FRow, aColumn);
  const std::string_view s(p, static_cast<size_t>(n));
  const TColumn& c = FColumns[static_cast<size_t>(aColumn)];
  auto text = [&](std::string_view t) {
    v.Kind = dvkText;
    v.Text = t;
    return v;
  };
  auto integer = [&](int64_t i) {
    v.Kind = dvkInteger;
    v.Int = i;
    return v;
  };
  auto real = [&](double d) {
    v.Kind = dvkFloat;
    v.Float = d;
    return v;
  };
  // In each binary case the length is checked before the bytes are read as a number; a value of an
  // unexpected length is handed out as it came.
  if (FBinaryResults) {
    switch (c.Codec) {
      case TCodec::Bool: return n == 1 ? integer(p[0] != 0) : text(s);
      case TCodec::Int2: return n == 2 ? integer(static_cast<int16_t>(GetBE(p, 2))) : text(s);
      case TCodec::Int4: return n == 4 ? integer(static_cast<int32_t>(GetBE(p, 4))) : text(s);
      case TCodec::Int8: return n == 8 ? integer(static_cast<int64_t>(GetBE(p, 8))) : text(s);
      // An OID is unsigned, so it is widened without a signed 32-bit cast: 4294967295 stays
      // positive instead of becoming -1.
      case TCodec::Oid: return n == 4 ? integer(static_cast<int64_t>(GetBE(p, 4))) : text(s);
      case TCodec::Float4:
        if (n == 4) {
          const auto bits = static_cast<uint32_t>(GetBE(p, 4));
          float f;
          std::memcpy(&f, &bits, 4);
          return real(f);
        }
        return text(s);
      case TCodec::Float8:
        if (n == 8) {
          const uint64_t bits = GetBE(p, 8);
          double d;
          std::memcpy(&d, &bits, 8);
          return real(d);
        }
        return text(s);
      case TCodec::Numeric:
        // The digits go through the text form, so a numeric gets the same kind and value whether
        // the result came in binary or as text.
        if (!NumericText(p, n, c.Scratch)) return text(s);
        return NumericValue(c.Scratch);
      // The binary form puts a version byte of 1 before the JSON text; it is cut off, so that the
      // reader gets the document alone.
      case TCodec::Jsonb: return n >= 1 && p[0] == 1 ? text(s.substr(1)) : text(s);
      case TCodec::Bytea:
        v.Kind = dvkBlob;
        v.Text = s;
        return v;
      case TCodec::Date:
        if (n == 4) {
          const auto days = static_cast<int32_t>(GetBE(p, 4));
          // The server marks infinity with the extreme values of the integer. They are given as
          // words, since no date-time stands for them.
          if (days == INT32_MAX || days == INT32_MIN) return text(days > 0 ? "infinity" : "-infinity");
          return real(static_cast<double>(days + kServerEpoch));
        }
        return text(s);
      case TCodec::Time:
        if (n == 8)
          return real(static_cast<double>(FloorDiv(static_cast<int64_t>(GetBE(p, 8)) + 500, 1000)) /
                      static_cast<double>(kMSecsPerDay));
        return text(s);
      case TCodec::Timestamp:
        if (n == 8) {
          const auto us = static_cast<int64_t>(GetBE(p, 8));
          if (us == INT64_MAX || us == INT64_MIN) return text(us > 0 ? "infinity" : "-infinity");
          return real(DateTimeFromMicros(us));
        }
        return text(s);
      case TCodec::Uuid:
        if (n == 16) {
          UuidText(p, c.Scratch);
          return text(c.Scratch);
        }
        return text(s);
      case TCodec::Text:
      case TCodec::Other: return text(s);
    }
    return text(s);
  }
  // Text results (a column of the statement is of a type read as text only).
  int64_t i = 0;
  double d = 0;
  switch (c.Codec) {
    case TCodec::Bool:
      // Here, as in the cases below, a value that does not parse leaves the switch and is returned
      // as the server's own text.
      if (s == "t" || s == "f") return integer(s == "t");
      break;
    case TCodec::Int2:
    case TCodec::Int4:
    case TCodec::Int8:
    case TCodec::Oid:
      if (ParseInt64(s, i)) return integer(i);
      break;
    case TCodec::Float4:
    case TCodec::Float8:
      if (ParseDouble(s, d)) return real(d);
      break;
    case TCodec::Numeric: return NumericValue(s);
    case TCodec::Bytea:
      if (ByteaFromText(s, c.Scratch)) {
        v.Kind = dvkBlob;
        v.Text = c.Scratch;
        return v;
      }
      break;
    case TCodec::Date:
      if (ParseDateText(s, d)) return real(d);
      break;
    case TCodec::Time:
      if (ParseTimeText(s, d)) return real(d);
      break;
    case TCodec::Timestamp:
      if (ParseTimestampText(s, d)) return real(d);
      break;
    default: break;
  }
  return text(s);
}

// ---------------------------------------------------------------------------------------------
// TPQConnection

TPQConnection::TPQConnection(TComponent* aOwner) : TSQLConnection(aOwner), F(std::make_unique<TImpl>()) {}

// Closing is done here and not left to the base destructor: by then this class's overrides and its
// state would be gone, and a virtual disconnect would no longer reach them.
TPQConnection::~TPQConnection() { CloseForDestruction(); }

void* TPQConnection::Handle() const { return F->Conn; }

int TPQConnection::ServerVersion() const { return F->Conn ? F->Api->serverVersion(F->Conn) : 0; }

// A state of digits keeps its decimal look, so "23505" is 23505. With a letter in it the state is
// read in base 36: "25P02" gives 3624914. The largest result, 36^5 - 1 = 60466175, fits an int,
// and 0 stands for no usable state.
int TPQConnection::ErrorCodeOf(std::string_view aSQLState) {
  if (aSQLState.size() != 5) return 0;
  bool digits = true;
  for (char c : aSQLState) digits = digits && c >= '0' && c <= '9';
  int v = 0;
  for (char c : aSQLState) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
    if (d < 0) return 0;
    v = v * (digits ? 10 : 36) + d;
  }
  return v;
}

bool TPQConnection::IsDuplicateKeyError(const EDatabaseError& aError) const {
  const auto* e = dynamic_cast<const ESQLDatabaseError*>(&aError);
  // The state is compared rather than the message, whose wording depends on the server's language.
  return e && e->SQLState() == "23505";
}

void TPQConnection::DoInternalConnect() {
  const TPQApi& A = TPQLibrary::Default().Api();
  std::vector<std::pair<std::string, std::string>> settings;
  // Each key occurs once and a later value replaces the earlier one. The connection's own
  // properties are set after the Params entries and win when they are not empty; for the port and
  // the client encoding it is the other way round.
  auto set = [&](const std::string& aName, const std::string& aValue) {
    for (auto& s : settings)
      if (s.first == aName) {
        s.second = aValue;
        return;
      }
    settings.emplace_back(aName, aValue);
  };
  TStringList* params = Params();
  bool portGiven = false, encodingGiven = false;
  for (int i = 0; i < params->Count(); ++i) {
    const std::string name = LowerCase(Trim(params->Names(i)));
    if (name.empty()) continue;
    const std::string value = Trim(params->ValueFromIndex(i));
    if (name == "port") {
      int64_t port = 0;
      if (!TryStrToInt64(value, port) || port < 1 || port > 65535)
        throw EDatabaseError(Format("Invalid value for connection parameter \"%s\"", {name}));
      portGiven = true;
    }
    if (name == "client_encoding") encodingGiven = true;
    set(name, value);
  }
  if (!HostName().empty()) set("host", HostName());
  if (!portGiven && Port() != 0) {
    if (Port() < 1 || Port() > 65535) throw EDatabaseError(Format("Invalid port %d", {Port()}));
    set("port", IntToStr(Port()));
  }
  if (!DatabaseName().empty()) set("dbname", DatabaseName());
  if (!UserName().empty()) set("user", UserName());
  if (!Password().empty()) set("password", Password());
  if (!encodingGiven) set("client_encoding", CharSet().empty() ? std::string("UTF8") : CharSet());
  std::vector<const char*> keys, values;
  // The arrays point into the strings of the settings, so the list must not change from here until
  // the connect call returns.
  for (const auto& s : settings) {
    keys.push_back(s.first.c_str());
    values.push_back(s.second.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The last argument, 0, makes libpq take the database name literally instead of expanding one
  // that looks like a connection string.
  PGconn* c = A.connectdbParams(keys.data(), values.data(), 0);
  if (!c) throw EDatabaseError("Cannot connect to the PostgreSQL server: out of memory");
  if (A.status(c) != CONNECTION_OK) {
    // A failed attempt still returns a connection object that must be finished. Its message is
    // copied first, because it goes away with the object.
    const std::string msg = MessageOf(A, nullptr, c);
    A.finish(c);
    throw ESQLDatabaseError(Format("Cannot connect to the PostgreSQL database \"%s\": %s", {DatabaseName(), msg}),
                            0);
  }
  // Notices and warnings are the server's remarks, not results: they are not printed.
  A.setNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  *F = TImpl{};
  F->Api = &A;
  F->Conn = c;
  try {
    // The text parsers for dates depend on the ISO style. The status is known to libpq since the
    // login and costs no round trip, so SET is sent only when needed; the value also names a field
    // order, hence the comparison of the prefix.
    const char* dateStyle = A.parameterStatus(c, "DateStyle");
    if (!dateStyle || std::strncmp(dateStyle, "ISO", 3) != 0) RunSimple("SET DateStyle TO ISO", "SET");
    const char* scs = A.parameterStatus(c, "standard_conforming_strings");
    F->BackslashEscapes = scs && std::strcmp(scs, "off") == 0;
  } catch (...) {
    // The session is unusable without its settings, so it is closed and the pointer cleared; the
    // object then counts as not connected.
    A.finish(c);
    F->Conn = nullptr;
    throw;
  }
}

void TPQConnection::DoInternalDisconnect() {
  if (F->Conn) F->Api->finish(F->Conn);
  F->Conn = nullptr;
  // The queued names belonged to the session that has ended, and its server statements went with
  // it.
  F->Unused.clear();
}

bool TPQConnection::DoInTransaction() const {
  return F->Conn && InTransaction(F->Api->transactionStatus(F->Conn));
}

void TPQConnection::RunSimple(const std::string& aSQL, const char* aTag) {
  const TPQApi& A = *F->Api;
  // The text may hold several commands separated by semicolons; libpq returns the result of the
  // last one, so the tag below is compared with that. A null tag skips the comparison.
  TResult r(A, A.exec(F->Conn, aSQL.c_str()));
  if (!r.Get() || r.Status() != PGRES_COMMAND_OK) RaiseResult(A, r.Get(), F->Conn);
  if (aTag && std::strcmp(A.cmdStatus(r.Get()), aTag) != 0)
    throw EDatabaseError(Format("The server answered \"%s\" to \"%s\"", {std::string(A.cmdStatus(r.Get())), aSQL}));
}

void TPQConnection::TransactionEnded(bool aCommitted) {
  // Suppose a CREATE in the transaction raised the counter from 1 to 2 and a cursor was prepared
  // at 2. After the rollback the table is gone, so the counter becomes 3 and that cursor prepares
  // again.
  if (F->ChangedInTransaction && !aCommitted) ++F->Generation;  // the changes are undone
  F->ChangedInTransaction = false;
  F->Savepoints = false;
}

void TPQConnection::StatementRan(int aBefore, const char* aTag) {
  const auto before = static_cast<PGTransactionStatusType>(aBefore);
  // Outside a transaction there is nothing to keep track of. Failed commands report here too, with
  // an empty tag, which cannot be taken for a COMMIT.
  if (!InTransaction(before)) return;
  const PGTransactionStatusType after = F->Api->transactionStatus(F->Conn);
  if (!InTransaction(after)) {
    // Ended by the statement itself: a COMMIT run as SQL has kept its work; anything else (a
    // ROLLBACK, a COMMIT of an aborted transaction, a lost connection) has not.
    const bool committed = StartsWith(aTag, "COMMIT");
    TransactionEnded(committed);
    if (!committed) NoteRollbackByDatabase();
    return;
  }
  if (after == PQTRANS_INERROR && before == PQTRANS_INTRANS && !F->Savepoints) {
    // Nothing but a rollback can end an aborted transaction without a savepoint: its work is
    // lost, and it is rolled back now, as the database would.
    try {
      RunSimple("ROLLBACK", nullptr);
    } catch (const EDatabaseError&) {
      // The connection is gone: so is the transaction.
    }
    TransactionEnded(false);
    NoteRollbackByDatabase();
    return;
  }
  // Once set, the flag holds until the transaction ends. It stops the automatic rollback above,
  // because the program may still return to its savepoint and go on.
  if (StartsWith(aTag, "SAVEPOINT")) F->Savepoints = true;
}

void TPQConnection::DoStartTransaction() {
  if (!F->Conn) NotConnected();
  if (DoInTransaction()) throw EDatabaseError("there is already a transaction in progress");
  // Statements of freed cursors go first, in the same round trip.
  std::string sql;
  for (const std::string& name : F->Unused) sql += "DEALLOCATE " + name + ";";
  F->Unused.clear();
  sql += "BEGIN";
  // The tag checked is that of the last command, so "BEGIN" is expected even when DEALLOCATE
  // commands stand before it.
  RunSimple(sql, "BEGIN");
  F->ChangedInTransaction = false;
  F->Savepoints = false;
}

void TPQConnection::DoCommit() {
  if (!F->Conn) NotConnected();
  const TPQApi& A = *F->Api;
  // The server answers a COMMIT of an aborted transaction with a rollback and no error, so it is
  // refused here, where the caller still learns that the work cannot be kept.
  if (A.transactionStatus(F->Conn) == PQTRANS_INERROR)
    throw ESQLDatabaseError("The transaction is aborted by a failed statement and cannot be committed; roll it back "
                            "(or back to a savepoint)",
                            ErrorCodeOf("25P02"), "25P02");
  // Deferred constraints are checked first: a violation then leaves the transaction open (and
  // aborted) instead of ending it in the COMMIT.
  TResult r(A, A.exec(F->Conn, "SET CONSTRAINTS ALL IMMEDIATE; COMMIT"));
  // Read once, right after the command, because TransactionEnded and the choice of error below
  // depend on whether the transaction is still open.
  const bool ended = !DoInTransaction();
  if (r.Get() && r.Status() == PGRES_COMMAND_OK && std::strcmp(A.cmdStatus(r.Get()), "COMMIT") == 0) {
    TransactionEnded(true);
    return;
  }
  // After a violated constraint the transaction is still open and aborted. The bookkeeping is then
  // kept, and the caller has to roll back.
  if (ended) TransactionEnded(false);
  if (r.Get() && r.Status() == PGRES_COMMAND_OK)
    throw EDatabaseError("The database rolled the transaction back instead of committing it");
  RaiseResult(A, r.Get(), F->Conn);
}

void TPQConnection::DoRollback() {
  if (!F->Conn) NotConnected();
  // Done before the command is sent, so the statements are marked for a new prepare even when the
  // ROLLBACK raises an error.
  TransactionEnded(false);
  RunSimple("ROLLBACK", "ROLLBACK");
}

TSQLCursor* TPQConnection::DoPrepareCursor(const std::string& aSQL) {
  if (!F->Conn) NotConnected();
  TPQStatementText text = PQStatementText(aSQL, F->BackslashEscapes);
  if (text.Empty) throw EDatabaseError("The SQL text holds no statement");
  auto c = std::make_unique<TCursor>(this, aSQL, std::move(text));
  // Preparing at once reports a syntax error here instead of at the first run. If it throws, the
  // unique_ptr frees the cursor.
  c->Prepare();
  return c.release();
}

std::string TPQConnection::TableListSQL(bool aSystemTables) const {
  // Tables that unqualified names reach (the search path, less temporary ones); the catalog's
  // own with the system tables.
  const std::string user = "(n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema' AND "
                           "pg_catalog.pg_table_is_visible(c.oid))";
  // The kinds 'r' and 'p' are ordinary and partitioned tables, so views and indexes are left out.
  // In the name filter the backslash makes the underscore literal: 'pg\_%' matches "pg_toast" but
  // not a schema named "pgdata".
  return "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
         "WHERE c.relkind IN ('r', 'p') AND " +
         (aSystemTables ? "(" + user + " OR n.nspname IN ('pg_catalog', 'information_schema'))" : user) +
         " ORDER BY c.relname";
}
