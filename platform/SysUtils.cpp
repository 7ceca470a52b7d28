/*
 * Converts between text, numbers, dates and identifiers without consulting the locale. DoFormat
 * backs both Format overloads and rejects a template that does not fit its arguments.
 * Case-insensitive comparisons go through AsciiLower, which changes nothing but the letters A to
 * Z. Dates pass through a day count, which DaysFromCivil and CivilFromDays turn from and to year,
 * month and day, with kEpochOffset shifting between the 1970 and 1899 origins. The Try parsers
 * report bad input by their result, and their raising counterparts are built on them.
 */
#include "SysUtils.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Joins its text by hand, so reporting a bad template does not depend on Format.
[[noreturn]] void FormatError(std::string_view aFmt, const char* aWhy) {
  throw EFormatError("Invalid format \"" + std::string(aFmt) + "\": " + aWhy);
}

template <class Args>
std::string DoFormat(std::string_view aFmt, const Args& aArgs) {
  std::string out;
  out.reserve(aFmt.size() + 32);
  auto it = aArgs.begin();
  for (size_t i = 0; i < aFmt.size(); ++i) {
    char c = aFmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Steps onto the character after the percent sign, which the loop then passes over. "%d%%"
    // with 50 gives "50%", and "%%" uses up no argument.
    if (++i >= aFmt.size()) FormatError(aFmt, "a lone % at the end");
    char spec = aFmt[i];
    if (spec == '%') {
      out += '%';
      continue;
    }
    if (spec != 's' && spec != 'd') FormatError(aFmt, "only %s, %d and %% are supported");
    if (it == aArgs.end()) FormatError(aFmt, "too few arguments");
    const TVarRec& a = *it++;
    if (spec == 's') {
      if (a.Kind() != TVarRec::vkString) FormatError(aFmt, "%s needs a text argument");
      out += a.AsString();
    } else {
      if (a.Kind() != TVarRec::vkInteger) FormatError(aFmt, "%d needs an integer argument");
      out += std::to_string(a.AsInteger());
    }
  }
  return out;
}

}  // namespace

std::string Format(std::string_view aFmt, TVarRecs aArgs) { return DoFormat(aFmt, aArgs); }
std::string Format(std::string_view aFmt, const std::vector<TVarRec>& aArgs) { return DoFormat(aFmt, aArgs); }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Bytes of multi-byte UTF-8 characters are left as they are, so the length never changes.
std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiUpper(c);
  return r;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

int CompareText(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII. Folding to lower case also
    // decides where punctuation falls: "_" (0x5F) comes before "a" (0x61).
    unsigned char x = static_cast<unsigned char>(AsciiLower(a[i]));
    unsigned char y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter text comes first: "ab" against "ABC" gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int CompareStr(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Cuts control characters as well as spaces. The unsigned cast matters where char is signed: UTF-8
// bytes would otherwise be negative and get trimmed too.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

bool StartsText(std::string_view aSub, std::string_view s) {
  return s.size() >= aSub.size() && SameText(s.substr(0, aSub.size()), aSub);
}

bool ContainsText(std::string_view s, std::string_view aSub) {
  if (aSub.empty()) return true;
  // Without this test the first comparison could be handed a piece shorter than aSub; the loop
  // bound keeps later pieces at full length.
  if (aSub.size() > s.size()) return false;
  for (size_t i = 0; i + aSub.size() <= s.size(); ++i)
    if (SameText(s.substr(i, aSub.size()), aSub)) return true;
  return false;
}

std::string IntToStr(int64_t v) { return std::to_string(v); }

std::string IntToHex(uint64_t v, int aDigits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string r;
  // The body runs at least once, so 0 yields "0". aDigits is a minimum and cuts nothing: 10 with 4
  // digits gives "000A", 0x1AB with 2 gives "1AB".
  do {
    r.insert(r.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  while (static_cast<int>(r.size()) < aDigits) r.insert(r.begin(), '0');
  return r;
}

bool TryStrToInt64(std::string_view s, int64_t& aValue) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  // from_chars does not accept a leading plus sign, so it is skipped here.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, aValue);
  // Requiring p == e refuses trailing text, and a number out of range sets ec. For "12x" the
  // result is false although aValue already holds 12, so callers should use aValue only on true.
  return ec == std::errc() && p == e;
}

int64_t StrToInt64(std::string_view s) {
  int64_t v = 0;
  if (!TryStrToInt64(s, v)) throw EConvertError("\"" + std::string(s) + "\" is an invalid integer");
  return v;
}

bool TryStrToFloat(std::string_view s, double& aValue) {
  std::string t = Trim(s);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, aValue);
  return ec == std::errc() && p == e;
}

double StrToFloat(std::string_view s) {
  double v = 0;
  if (!TryStrToFloat(s, v)) throw EConvertError("\"" + std::string(s) + "\" is an invalid float");
  return v;
}

std::string FloatToStr(double v) {
  char buf[64];
  // Picks the shorter of plain and exponent notation: 0.1 gives "0.1", but 100000 gives "1e+05".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

std::string FloatToScientific(double v) {
  if (!std::isfinite(v)) return std::isnan(v) ? "Nan" : (v > 0 ? "+Inf" : "-Inf");
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16);
  if (ec != std::errc()) return "0.0000000000000000E+000";
  std::string s(buf, p);  // d.ddddddddddddddddde[+-]dd
  // Splits at the exponent mark to widen the exponent: 0.5 arrives as "5.0000000000000000e-01" and
  // leaves as "5.0000000000000000E-001".
  size_t epos = s.find('e');
  std::string mant = s.substr(0, epos);
  char sign = s[epos + 1];
  std::string exp = s.substr(epos + 2);
  while (exp.size() < 3) exp.insert(exp.begin(), '0');
  return mant + "E" + sign + exp;
}

// ---------------------------------------------------------------------------------------------
// Date and time. Day numbers count from 1899-12-30; days from the civil calendar use the usual
// proleptic Gregorian arithmetic.

namespace {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01 the year becomes
  // 1969: era 4, year of era 369, day of year 306, day of era 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 0 has day of era 135080: (135080 - 92 + 3
  // - 0) / 365 = 369, and 369 + 4 * 400 = 1969, which the January correction below turns into
  // 1970.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// Works out to -25569, so EncodeDate gives 25569 for 1970-01-01.
const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);  // days from 1970-01-01 to 1899-12-30

// The tm structure counts years from 1900 and months from 0.
TDateTime FromTm(const std::tm& t, int aMSec) {
  return EncodeDateTime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, aMSec);
}

}  // namespace

TDateTime EncodeDate(int aYear, int aMonth, int aDay) {
  if (aMonth < 1 || aMonth > 12 || aDay < 1 || aDay > 31)
    throw EConvertError(Format("Invalid date: %d-%d-%d", {aYear, aMonth, aDay}));
  return TDateTime(static_cast<double>(DaysFromCivil(aYear, static_cast<unsigned>(aMonth),
                                                     static_cast<unsigned>(aDay)) - kEpochOffset));
}

TDateTime EncodeTime(int aHour, int aMin, int aSec, int aMSec) {
  if (aHour < 0 || aHour > 23 || aMin < 0 || aMin > 59 || aSec < 0 || aSec > 59 || aMSec < 0 || aMSec > 999)
    throw EConvertError(Format("Invalid time: %d:%d:%d.%d", {aHour, aMin, aSec, aMSec}));
  // The time as a fraction of the 86400000 milliseconds in a day: 18:00 gives 0.75.
  return TDateTime((((aHour * 60.0 + aMin) * 60.0 + aSec) * 1000.0 + aMSec) / 86400000.0);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMin, int aSec, int aMSec) {
  double d = EncodeDate(aYear, aMonth, aDay);
  double t = EncodeTime(aHour, aMin, aSec, aMSec);
  // The fraction always points away from zero, so before the origin it is subtracted: 1899-12-29
  // 06:00 is -1.25, not -0.75. DecodeDateTime relies on this.
  return TDateTime(d >= 0 ? d + t : d - t);
}

void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour, int& aMin,
                    int& aSec, int& aMSec) {
  double v = aValue.Value;
  double days = std::trunc(v);
  // Rounding instead of truncating keeps binary fractions from losing a millisecond. For 1.25 this
  // gives 21600000, which is 06:00 on 1899-12-31.
  int64_t ms = std::llround(std::fabs(v - days) * 86400000.0);
  if (ms >= 86400000) {
    ms -= 86400000;
    days += v >= 0 ? 1 : -1;
  }
  CivilFromDays(static_cast<int64_t>(days) + kEpochOffset, aYear, aMonth, aDay);
  aHour = static_cast<int>(ms / 3600000);
  aMin = static_cast<int>(ms / 60000 % 60);
  aSec = static_cast<int>(ms / 1000 % 60);
  aMSec = static_cast<int>(ms % 1000);
}

TDateTime Now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm t{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &t);
  return FromTm(t, static_cast<int>(tv.tv_usec / 1000));
}

TDateTime NowUTC() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm t{};
  time_t secs = tv.tv_sec;
  gmtime_r(&secs, &t);
  return FromTm(t, static_cast<int>(tv.tv_usec / 1000));
}

std::string DateTimeToISO(TDateTime aValue) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(aValue, y, mo, d, h, mi, s, ms);
  char buf[40];
  // The milliseconds are dropped, and the text does not say whether the time is local or UTC.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, s);
  return buf;
}

// ---------------------------------------------------------------------------------------------

TGUID CreateGUID() {
  TGUID g;
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    // A read may return fewer bytes than asked, so it is repeated until all 16 are there. If it
    // fails or ends early, random_device refills the whole array.
    while (got < sizeof g.Bytes) {
      ssize_t n = ::read(fd, g.Bytes + got, sizeof g.Bytes - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    ok = got == sizeof g.Bytes;
  }
  if (!ok) {
    std::random_device rd;
    for (auto& b : g.Bytes) b = static_cast<uint8_t>(rd());
  }
  // Keeps the low four bits and forces the high ones: 0xAB becomes 0x4B. The next line does the
  // same for two bits, 0xFF becoming 0xBF.
  g.Bytes[6] = static_cast<uint8_t>((g.Bytes[6] & 0x0F) | 0x40);  // version 4
  g.Bytes[8] = static_cast<uint8_t>((g.Bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

std::string GUIDToString(const TGUID& aGuid) {
  std::string s = "{";
  for (int i = 0; i < 16; ++i) {
    // The bytes are printed in array order, with no swapping within the groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += IntToHex(aGuid.Bytes[i], 2);
  }
  s += '}';
  return s;
}

uint64_t NewStamp() {
  static std::atomic<uint64_t> last{0};
  // fetch_add returns the old value, hence the + 1. The atomic step gives concurrent callers
  // different stamps; relaxed order means a stamp does not publish other data between threads.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
