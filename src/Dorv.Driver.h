// SQL dialects: the keyword table both statement builders spell with, the dialect enumeration,
// and the driver classes that answer everything that differs between dialects (key read-back,
// sequences, column keywords, paging, quoting and reserved words).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "Classes.h"
#include "Dorv.Fields.h"
#include "Dorv.Types.h"
#include "Objects.h"

class TSQLConnection;
class TDvSchemaInfo;
class TStringList;

enum TSQLDialect {
  dVanilla,
  dFirebird,
  dFirebird3,
  dPostGres,
  dSQLServer,
  dMySQL,
  dOracle,
  dSQLite
};
DV_ENUM(TSQLDialect, dVanilla, dFirebird, dFirebird3, dPostGres, dSQLServer, dMySQL, dOracle, dSQLite)
using TSQLDialects = TSet<TSQLDialect>;
inline constexpr int SQLDialectCount = 8;

enum TSQLKeyWord {
  kwNone, kwSelect, kwFrom, kwInsert, kwInto, kwValues, kwUpdate, kwSet, kwWhere, kwAnd,
  kwCreate, kwTable, kwConstraint, kwPrimaryKey, kwNot, kwNull, kwINT, kwSmallInt, kwBigInt,
  kwChar, kwVarchar, kwFloat, kwDecimal, kwBoolean, kwBit, kwBlob, kwMemo, kwByteA, kwSubtype,
  kwClob, kwText, kwDelete, kwAlter, kwDrop, kwAdd, kwColumn, kwForeign, kwKey, kwReferences,
  kwCascade, kwUnique, kwIndex, kwOn, kwDefault, kwTrue, kwFalse
};
DV_ENUM(TSQLKeyWord, kwNone, kwSelect, kwFrom, kwInsert, kwInto, kwValues, kwUpdate, kwSet, kwWhere,
        kwAnd, kwCreate, kwTable, kwConstraint, kwPrimaryKey, kwNot, kwNull, kwINT, kwSmallInt,
        kwBigInt, kwChar, kwVarchar, kwFloat, kwDecimal, kwBoolean, kwBit, kwBlob, kwMemo, kwByteA,
        kwSubtype, kwClob, kwText, kwDelete, kwAlter, kwDrop, kwAdd, kwColumn, kwForeign, kwKey,
        kwReferences, kwCascade, kwUnique, kwIndex, kwOn, kwDefault, kwTrue, kwFalse)
inline constexpr int SQLKeyWordCount = 46;

// Keyword texts, upper case, indexed by TSQLKeyWord.
inline constexpr const char* SQLKeywords[SQLKeyWordCount] = {
    "",        "SELECT",   "FROM",    "INSERT",   "INTO",       "VALUES",  "UPDATE",
    "SET",     "WHERE",    "AND",     "CREATE",   "TABLE",      "CONSTRAINT", "PRIMARY KEY",
    "NOT",     "NULL",     "INT",     "SMALLINT", "BIGINT",     "CHAR",    "VARCHAR",
    "FLOAT",   "DECIMAL",  "BOOLEAN", "BIT",      "BLOB",       "MEMO",    "BYTEA",
    "SUB_TYPE", "CLOB",    "TEXT",    "DELETE",   "ALTER",      "DROP",    "ADD",
    "COLUMN",  "FOREIGN",  "KEY",     "REFERENCES", "CASCADE",  "UNIQUE",  "INDEX",
    "ON",      "DEFAULT",  "TRUE",    "FALSE"};

enum TReservedWordStrategy { rwsNone, rwsAppendChar, rwsQuoteOnDemand, rwsAlwaysQuote };
DV_ENUM(TReservedWordStrategy, rwsNone, rwsAppendChar, rwsQuoteOnDemand, rwsAlwaysQuote)

struct TKeywordHelper {
  // The keyword's text as stored (upper case; empty for kwNone and for values out of range).
  static std::string ToString(TSQLKeyWord aKeyWord);
};

struct TDialectHelper {
  // The declared name of the value: "dVanilla", ..., "dSQLite".
  static std::string ToString(TSQLDialect aDialect);
};

// Whether aName may stand in SQL text as one name: a letter or "_" first, then letters, digits,
// "_" and "$". A non-ASCII character of well-formed UTF-8 counts as a letter unless it is a
// control, a blank or an invisible formatting character. No dot: a name is never qualified here.
bool IsPlainSQLIdentifier(std::string_view aName);

// Whether two names are the same bytes; short ones (the names of tables and columns) are
// compared in place, without a library call.
inline bool SameNameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 64) return a == b;
  const char* p = a.data();
  const char* q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  if (i + 4 <= n) {
    uint32_t x, y;
    std::memcpy(&x, p + i, 4);
    std::memcpy(&y, q + i, 4);
    if (x != y) return false;
    i += 4;
  }
  for (; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

class TSQLDriver;

// Class reference of a driver class: its metadata and its constructor with a dialect.
struct TSQLDriverClassRec {
  TClass (*ClassFn)();
  TSQLDriver* (*NewFn)(TSQLDialect aDialect);
  TClass ClassType() const { return ClassFn(); }
  TSQLDriver* Create(TSQLDialect aDialect) const { return NewFn(aDialect); }
};
using TSQLDriverClass = const TSQLDriverClassRec*;

// The class reference of driver class T (TSQLDriver or a descendant constructible from a dialect).
template <class T>
TSQLDriverClass SQLDriverClass() {
  static_assert(std::is_base_of_v<TSQLDriver, T>, "not a driver class");
  static const TSQLDriverClassRec sRec{&T::StaticClass,
                                       [](TSQLDialect aDialect) -> TSQLDriver* { return new T(aDialect); }};
  return &sRec;
}

// ---------------------------------------------------------------------------------------------
// The dialect driver. The base answers fit a generic SQL database; each dialect class overrides
// where its database differs. Callers use the virtual operations only.

class TSQLDriver : public TObject {
public:
  explicit TSQLDriver(TSQLDialect aDialect);
  ~TSQLDriver() override;

  TSQLDialect Dialect() const { return FDialect; }
  const std::string& QuoteChar() const { return FQuoteChar; }
  TReservedWordStrategy ReservedWordStrategy() const { return FReservedWordStrategy; }
  void SetReservedWordStrategy(TReservedWordStrategy aValue) { FReservedWordStrategy = aValue; }

  // Key read-back and sequences.
  virtual bool SupportsReturningClause() const;
  // A one-row, one-column query that yields the key generated by the last INSERT; empty when
  // the dialect has none.
  virtual std::string GetPostInsertValueSQL() const;
  // A one-row, one-column query that yields the next value of the sequence, the name put in as
  // given; empty when the dialect has no sequences. A dialect with sequences refuses a name that
  // is no plain identifier (EDorv with the unsafe-identifier message).
  virtual std::string GetSequenceNextValSQL(const std::string& aSequenceName) const;
  // " RETURNING a,b" of the auto-increment columns (names as stored); empty without RETURNING.
  virtual std::string GetReturningClause(const TDvFieldMapArray& aMap) const;

  // Column keywords and CREATE choices.
  virtual TSQLKeyWord GetBooleanKeyword() const;
  virtual TSQLKeyWord GetBlobKeyword() const;
  virtual TSQLKeyWord GetMemoKeyword() const;
  virtual std::string GetMemoSuffix() const;
  virtual bool NeedsFloatOverDecimal() const;
  virtual bool SupportsIfNotExists() const;

  // The paging clause; a limit or offset counts only when greater than 0; empty when neither.
  virtual std::string GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const;

  // Reads the live catalog into a new schema that the caller owns. Dialects without catalog
  // support raise EDorv "IntrospectSchema is not supported by <dialect> dialect".
  virtual TDvSchemaInfo* IntrospectSchema(TSQLConnection* aConnection);

  // Identifier handling.
  virtual std::string QuoteIdentifier(const std::string& aIdentifier) const;
  // Case-insensitive membership in GetReservedWords; the word set is built on the first call.
  virtual bool IsReservedWord(const std::string& aWord) const;
  // The identifier as ReservedWordStrategy wants it: unchanged, with "_" appended or quoted.
  virtual std::string TransformIdentifier(const std::string& aIdentifier) const;
  // The dialect's reserved words in stored order (a new array on each call).
  virtual TUTF8StringArray GetReservedWords() const;

  // A new driver of the class registered for aDialect, or of the built-in class; the caller
  // owns it.
  static TSQLDriver* CreateDriver(TSQLDialect aDialect);
  // Makes CreateDriver use aClass for aDialect; nil removes the registration.
  static void RegisterDriver(TSQLDialect aDialect, TSQLDriverClass aClass);

  DV_CLASS(TSQLDriver, TObject);

protected:
  // Raises the unsafe-identifier error from GetSequenceNextValSQL for a name that is not plain.
  void CheckSequenceName(const std::string& aSequenceName) const;

  TSQLDialect FDialect;
  std::string FQuoteChar;
  TReservedWordStrategy FReservedWordStrategy = rwsNone;

private:
  void EnsureReservedWordCache() const;
  mutable std::unique_ptr<TStringList> FReservedWordCache;
};

class TSQLDriverVanilla : public TSQLDriver {
public:
  using TSQLDriver::TSQLDriver;
  bool NeedsFloatOverDecimal() const override;
  bool SupportsIfNotExists() const override;
  TUTF8StringArray GetReservedWords() const override;
  DV_CLASS(TSQLDriverVanilla, TSQLDriver);
};

class TSQLDriverSQLite : public TSQLDriver {
public:
  using TSQLDriver::TSQLDriver;
  std::string GetPostInsertValueSQL() const override;
  TSQLKeyWord GetBooleanKeyword() const override;
  TSQLKeyWord GetMemoKeyword() const override;
  bool SupportsIfNotExists() const override;
  // An offset without a limit is written "LIMIT -1 OFFSET n": SQLite has no bare OFFSET.
  std::string GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const override;
  TUTF8StringArray GetReservedWords() const override;
  // Reads the catalog (defined with the catalog readers in Dorv.Schema.cpp).
  TDvSchemaInfo* IntrospectSchema(TSQLConnection* aConnection) override;
  DV_CLASS(TSQLDriverSQLite, TSQLDriver);
};

class TSQLDriverMySQL : public TSQLDriver {
public:
  explicit TSQLDriverMySQL(TSQLDialect aDialect);
  std::string GetPostInsertValueSQL() const override;
  TSQLKeyWord GetMemoKeyword() const override;
  bool SupportsIfNotExists() const override;
  // An offset without a limit gets the largest row count as its limit: MySQL has no bare OFFSET.
  std::string GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const override;
  TUTF8StringArray GetReservedWords() const override;
  // Reads the catalog (defined with the catalog readers in Dorv.Schema.cpp).
  TDvSchemaInfo* IntrospectSchema(TSQLConnection* aConnection) override;
  DV_CLASS(TSQLDriverMySQL, TSQLDriver);
};

class TSQLDriverPostgreSQL : public TSQLDriver {
public:
  using TSQLDriver::TSQLDriver;
  bool SupportsReturningClause() const override;
  std::string GetSequenceNextValSQL(const std::string& aSequenceName) const override;
  TSQLKeyWord GetBooleanKeyword() const override;
  TSQLKeyWord GetBlobKeyword() const override;
  TSQLKeyWord GetMemoKeyword() const override;
  bool SupportsIfNotExists() const override;
  TUTF8StringArray GetReservedWords() const override;
  // Reads the catalog (defined with the catalog readers in Dorv.Schema.cpp).
  TDvSchemaInfo* IntrospectSchema(TSQLConnection* aConnection) override;
  DV_CLASS(TSQLDriverPostgreSQL, TSQLDriver);
};

class TSQLDriverFirebird : public TSQLDriver {
public:
  using TSQLDriver::TSQLDriver;
  bool SupportsReturningClause() const override;
  std::string GetSequenceNextValSQL(const std::string& aSequenceName) const override;
  std::string GetMemoSuffix() const override;
  // "ROWS first TO last", rows numbered from 1.
  std::string GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const override;
  TUTF8StringArray GetReservedWords() const override;
  DV_CLASS(TSQLDriverFirebird, TSQLDriver);
};

class TSQLDriverFirebird3 : public TSQLDriverFirebird {
public:
  using TSQLDriverFirebird::TSQLDriverFirebird;
  TSQLKeyWord GetBooleanKeyword() const override;
  bool SupportsIfNotExists() const override;
  // "OFFSET n ROWS FETCH NEXT m ROWS ONLY".
  std::string GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const override;
  // Reads the catalog (defined with the catalog readers in Dorv.Schema.cpp).
  TDvSchemaInfo* IntrospectSchema(TSQLConnection* aConnection) override;
  DV_CLASS(TSQLDriverFirebird3, TSQLDriverFirebird);
};

class TSQLDriverSQLServer : public TSQLDriver {
public:
  using TSQLDriver::TSQLDriver;
  std::string GetPostInsertValueSQL() const override;
  TSQLKeyWord GetBooleanKeyword() const override;
  TSQLKeyWord GetMemoKeyword() const override;
  // "OFFSET n ROWS FETCH NEXT m ROWS ONLY"; a limit alone starts at "OFFSET 0 ROWS".
  std::string GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const override;
  // "[name]" with every "]" doubled.
  std::string QuoteIdentifier(const std::string& aIdentifier) const override;
  TUTF8StringArray GetReservedWords() const override;
  DV_CLASS(TSQLDriverSQLServer, TSQLDriver);
};

class TSQLDriverOracle : public TSQLDriver {
public:
  using TSQLDriver::TSQLDriver;
  std::string GetSequenceNextValSQL(const std::string& aSequenceName) const override;
  TSQLKeyWord GetMemoKeyword() const override;
  // "OFFSET n ROWS FETCH NEXT m ROWS ONLY".
  std::string GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const override;
  TUTF8StringArray GetReservedWords() const override;
  DV_CLASS(TSQLDriverOracle, TSQLDriver);
};

// The driver of a statement builder and the dialect it stands for. The driver is either created
// for the dialect on first need and owned, or borrowed from the caller and never freed here.
class TDvDriverHolder {
public:
  TDvDriverHolder() = default;
  TDvDriverHolder(const TDvDriverHolder&) = delete;
  TDvDriverHolder& operator=(const TDvDriverHolder&) = delete;
  ~TDvDriverHolder();

  // The held driver; without one, a new owned driver for Dialect().
  TSQLDriver* Get();
  // The held driver, or nil; never creates one.
  TSQLDriver* Current() const { return FDriver; }
  // Borrows aValue and takes over its dialect; an owned driver is freed first. Nil lets the
  // next Get create an owned driver for the current dialect.
  void Set(TSQLDriver* aValue);

  TSQLDialect Dialect() const { return FDialect; }
  // A new dialect frees an owned driver, so that the next Get creates one for it; a borrowed
  // driver stays and keeps answering for its own dialect.
  void SetDialect(TSQLDialect aValue);

private:
  void FreeOwned();

  TSQLDriver* FDriver = nullptr;
  bool FOwned = false;
  TSQLDialect FDialect = dVanilla;
};

// Whether aDriver is of one of the driver classes of this module (not of a class an application
// registered or derived).
bool IsBuiltInDriver(const TSQLDriver* aDriver);

// The dialect of a connection, guessed from the upper-cased class name of the object (its most
// derived class): SQLITE, PQCONNECTION, FIREBIRD or IBCONNECTION, MYSQL, MSSQL, ORACLE, tested in
// that order; dVanilla when none matches. An open TIBConnection whose server is Firebird 3 or
// later is dFirebird3 (closed, and as a class, it is dFirebird). A nil connection raises EDorv.
TSQLDialect DetectDialectFromConnection(const TObject* aConnection);

// aQuote + S with every aQuote doubled + aQuote; S as it is when aQuote is empty.
std::string DvQuoteWith(const std::string& S, const std::string& aQuote);
// The patterns a name written into SQL may not hold: ";", "'", "--", "/*", LF, CR. The builders'
// GetUnsafeIdentifierPatterns answer with them unless overridden.
const TUTF8StringArray& DvUnsafeIdentifierPatterns();
TSQLDialect DetectDialectFromConnection(TClass aConnectionClass);
TSQLDialect DetectDialectFromClassName(std::string_view aClassName);
