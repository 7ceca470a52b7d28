/*
 * Holds the SQL dialect drivers: each one supplies the text that differs between databases, such
 * as reserved words, quoting, paging clauses, column type keywords and the queries that fetch
 * generated keys. TSQLDriver gives default answers and the dialect classes override the ones that
 * differ for them. CreateDriver picks a class for a dialect, looking first in a process-wide
 * registry filled by RegisterDriver and then among the built-in classes. TDvDriverHolder creates
 * its driver on first use and tracks whether it must free it. The DetectDialect functions work the
 * other way round, deriving a dialect from a connection's class name and, for an open Firebird
 * connection, from the server version.
 */
#include "Dorv.Driver.h"

#include <array>
#include <iterator>
#include <typeinfo>

#include "Dorv.Consts.h"
#include "IBConn.h"

namespace {

// Reserved words of each dialect, in stored order (duplicates are harmless: the lookup set
// ignores them).
const char* const kVanillaWords[] = {
    "SELECT", "FROM", "WHERE", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE", "CREATE",
    "TABLE", "ALTER", "DROP", "INDEX", "VIEW", "AND", "OR", "NOT", "NULL", "IN", "IS", "LIKE",
    "BETWEEN", "ORDER", "BY", "GROUP", "HAVING", "JOIN", "ON", "AS", "DISTINCT", "UNION", "ALL",
    "EXISTS", "CASE", "WHEN", "THEN", "ELSE", "END", "PRIMARY", "KEY", "FOREIGN", "REFERENCES",
    "CONSTRAINT", "CHECK", "DEFAULT", "VALUE", "TYPE", "POSITION", "LEVEL", "NAME", "ACTION",
    "DATA", "ROLE", "GRANT"
};
// A change to a word list changes generated names. Under rwsAppendChar a column called "plan"
// becomes "plan_" because PLAN is listed here, so adding or removing a word renames such
// identifiers in every statement built afterwards, while existing tables keep their old names.
const char* const kSQLiteWords[] = {
    "ABORT", "ACTION", "ADD", "AFTER", "ALL", "ALTER", "ALWAYS", "ANALYZE", "AND", "AS", "ASC",
    "ATTACH", "AUTOINCREMENT", "BEFORE", "BEGIN", "BETWEEN", "BY", "CASCADE", "CASE", "CAST",
    "CHECK", "COLLATE", "COLUMN", "COMMIT", "CONFLICT", "CONSTRAINT", "CREATE", "CROSS",
    "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "DATABASE", "DEFAULT",
    "DEFERRABLE", "DEFERRED", "DELETE", "DESC", "DETACH", "DISTINCT", "DO", "DROP", "EACH",
    "ELSE", "END", "ESCAPE", "EXCEPT", "EXCLUDE", "EXCLUSIVE", "EXISTS", "EXPLAIN", "FAIL",
    "FILTER", "FIRST", "FOLLOWING", "FOR", "FOREIGN", "FROM", "FULL", "GENERATED", "GLOB",
    "GROUP", "GROUPS", "HAVING", "IF", "IGNORE", "IMMEDIATE", "IN", "INDEX", "INDEXED",
    "INITIALLY", "INNER", "INSERT", "INSTEAD", "INTERSECT", "INTO", "IS", "ISNULL", "JOIN",
    "KEY", "LAST", "LEFT", "LIKE", "LIMIT", "MATCH", "MATERIALIZED", "NATURAL", "NO", "NOT",
    "NOTHING", "NOTNULL", "NULL", "NULLS", "OF", "OFFSET", "ON", "OR", "ORDER", "OTHERS",
    "OUTER", "OVER", "PARTITION", "PLAN", "PRAGMA", "PRECEDING", "PRIMARY", "QUERY", "RAISE",
    "RANGE", "RECURSIVE", "REFERENCES", "REGEXP", "REINDEX", "RELEASE", "RENAME", "REPLACE",
    "RESTRICT", "RETURNING", "RIGHT", "ROLLBACK", "ROW", "ROWS", "SAVEPOINT", "SELECT", "SET",
    "TABLE", "TEMP", "TEMPORARY", "THEN", "TIES", "TO", "TRANSACTION", "TRIGGER", "UNBOUNDED",
    "UNION", "UNIQUE", "UPDATE", "USING", "VACUUM", "VALUE", "VALUES", "VIEW", "VIRTUAL",
    "WHEN", "WHERE", "WINDOW", "WITH", "WITHOUT", "GROUP", "ORDER", "INDEX", "TYPE"
};
const char* const kMySQLWords[] = {
    "ACCESSIBLE", "ADD", "ALL", "ALTER", "ANALYZE", "AND", "AS", "ASC", "ASENSITIVE", "BEFORE",
    "BETWEEN", "BIGINT", "BINARY", "BLOB", "BOTH", "BY", "CALL", "CASCADE", "CASE", "CHANGE",
    "CHAR", "CHARACTER", "CHECK", "COLLATE", "COLUMN", "CONDITION", "CONSTRAINT", "CONTINUE",
    "CONVERT", "CREATE", "CROSS", "CUBE", "CUME_DIST", "CURRENT_DATE", "CURRENT_TIME",
    "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE", "DATABASES", "DAY_HOUR",
    "DAY_MICROSECOND", "DAY_MINUTE", "DAY_SECOND", "DEC", "DECIMAL", "DECLARE", "DEFAULT",
    "DELAYED", "DELETE", "DENSE_RANK", "DESC", "DESCRIBE", "DETERMINISTIC", "DISTINCT",
    "DISTINCTROW", "DIV", "DOUBLE", "DROP", "DUAL", "EACH", "ELSE", "ELSEIF", "ENCLOSED",
    "ESCAPED", "EXCEPT", "EXISTS", "EXIT", "EXPLAIN", "FALSE", "FETCH", "FIRST_VALUE", "FLOAT",
    "FLOAT4", "FLOAT8", "FOR", "FORCE", "FOREIGN", "FROM", "FULLTEXT", "FUNCTION", "GENERATED",
    "GET", "GRANT", "GROUP", "GROUPING", "GROUPS", "HAVING", "HIGH_PRIORITY",
    "HOUR_MICROSECOND", "HOUR_MINUTE", "HOUR_SECOND", "IF", "IGNORE", "IN", "INDEX", "INFILE",
    "INNER", "INOUT", "INSENSITIVE", "INSERT", "INT", "INT1", "INT2", "INT3", "INT4", "INT8",
    "INTEGER", "INTERVAL", "INTO", "IO_AFTER_GTIDS", "IO_BEFORE_GTIDS", "IS", "ITERATE", "JOIN",
    "JSON_TABLE", "KEY", "KEYS", "KILL", "LAG", "LAST_VALUE", "LATERAL", "LEAD", "LEADING",
    "LEAVE", "LEFT", "LIKE", "LIMIT", "LINEAR", "LINES", "LOAD", "LOCALTIME", "LOCALTIMESTAMP",
    "LOCK", "LONG", "LONGBLOB", "LONGTEXT", "LOOP", "LOW_PRIORITY", "MASTER_BIND",
    "MASTER_SSL_VERIFY_SERVER_CERT", "MATCH", "MAXVALUE", "MEDIUMBLOB", "MEDIUMINT",
    "MEDIUMTEXT", "MIDDLEINT", "MINUTE_MICROSECOND", "MINUTE_SECOND", "MOD", "MODIFIES",
    "NATURAL", "NOT", "NO_WRITE_TO_BINLOG", "NTH_VALUE", "NTILE", "NULL", "NUMERIC", "OF", "ON",
    "OPTIMIZE", "OPTIMIZER_COSTS", "OPTION", "OPTIONALLY", "OR", "ORDER", "OUT", "OUTER",
    "OUTFILE", "OVER", "PARTITION", "PERCENT_RANK", "PRIMARY", "PROCEDURE", "PURGE", "RANGE",
    "RANK", "READ", "READS", "READ_WRITE", "REAL", "RECURSIVE", "REFERENCES", "REGEXP",
    "RELEASE", "RENAME", "REPEAT", "REPLACE", "REQUIRE", "RESTRICT", "RETURN", "REVOKE",
    "RIGHT", "RLIKE", "ROW", "ROWS", "ROW_NUMBER", "SCHEMA", "SCHEMAS", "SECOND_MICROSECOND",
    "SELECT", "SENSITIVE", "SEPARATOR", "SET", "SHOW", "SIGNAL", "SMALLINT", "SPATIAL",
    "SPECIFIC", "SQL", "SQLEXCEPTION", "SQLSTATE", "SQLWARNING", "SQL_BIG_RESULT",
    "SQL_CALC_FOUND_ROWS", "SQL_SMALL_RESULT", "SSL", "STARTING", "STORED", "STRAIGHT_JOIN",
    "SYSTEM", "TABLE", "TERMINATED", "THEN", "TINYBLOB", "TINYINT", "TINYTEXT", "TO",
    "TRAILING", "TRIGGER", "TRUE", "UNDO", "UNION", "UNIQUE", "UNLOCK", "UNSIGNED", "UPDATE",
    "USAGE", "USE", "USING", "UTC_DATE", "UTC_TIME", "UTC_TIMESTAMP", "VALUE", "VALUES",
    "VARBINARY", "VARCHAR", "VARCHARACTER", "VARYING", "VIRTUAL", "WHEN", "WHERE", "WHILE",
    "WINDOW", "WITH", "WRITE", "XOR", "YEAR_MONTH", "ZEROFILL", "TYPE"
};
// The lists differ, so the same name can be treated differently per dialect: KEY is in the MySQL,
// SQLite and SQL Server lists but not in this one, so a column "key" is altered or quoted on
// demand there and left as it is here.
const char* const kPostgreSQLWords[] = {
    "ALL", "ANALYSE", "ANALYZE", "AND", "ANY", "ARRAY", "AS", "ASC", "ASYMMETRIC",
    "AUTHORIZATION", "BETWEEN", "BIGINT", "BINARY", "BIT", "BOOLEAN", "BOTH", "CASE", "CAST",
    "CHAR", "CHARACTER", "CHECK", "COALESCE", "COLLATE", "COLLATION", "COLUMN", "CONCURRENTLY",
    "CONSTRAINT", "CREATE", "CROSS", "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_ROLE",
    "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "DEC", "DECIMAL",
    "DEFAULT", "DEFERRABLE", "DESC", "DISTINCT", "DO", "ELSE", "END", "EXCEPT", "EXISTS",
    "EXTRACT", "FALSE", "FETCH", "FLOAT", "FOR", "FOREIGN", "FREEZE", "FROM", "FULL", "GRANT",
    "GREATEST", "GROUP", "GROUPING", "HAVING", "ILIKE", "IN", "INITIALLY", "INNER", "INOUT",
    "INT", "INTEGER", "INTERSECT", "INTERVAL", "INTO", "IS", "ISNULL", "JOIN", "LATERAL",
    "LEADING", "LEAST", "LEFT", "LIKE", "LIMIT", "LOCALTIME", "LOCALTIMESTAMP", "NATIONAL",
    "NATURAL", "NCHAR", "NONE", "NORMALIZE", "NOT", "NOTNULL", "NULL", "NULLIF", "NUMERIC",
    "OFFSET", "ON", "ONLY", "OR", "ORDER", "OUT", "OUTER", "OVERLAPS", "OVERLAY", "PLACING",
    "POSITION", "PRIMARY", "REAL", "REFERENCES", "RETURNING", "RIGHT", "ROW", "SELECT",
    "SESSION_USER", "SETOF", "SIMILAR", "SMALLINT", "SOME", "SUBSTRING", "SYMMETRIC", "TABLE",
    "TABLESAMPLE", "THEN", "TO", "TRAILING", "TREAT", "TRIM", "TRUE", "UNION", "UNIQUE", "USER",
    "USING", "VALUES", "VARCHAR", "VARIADIC", "VERBOSE", "WHEN", "WHERE", "WINDOW", "WITH",
    "VALUE", "TYPE", "NAME", "LEVEL", "ACTION", "DATA", "ROLE"
};
const char* const kFirebirdWords[] = {
    "ADD", "ADMIN", "ALL", "ALTER", "AND", "ANY", "AS", "AT", "AVG", "BEGIN", "BETWEEN",
    "BIGINT", "BIT_LENGTH", "BLOB", "BOTH", "BY", "CASE", "CAST", "CHAR", "CHAR_LENGTH",
    "CHARACTER", "CHARACTER_LENGTH", "CHECK", "CLOSE", "COLLATE", "COLUMN", "COMMIT", "CONNECT",
    "CONSTRAINT", "COUNT", "CREATE", "CROSS", "CURRENT", "CURRENT_CONNECTION", "CURRENT_DATE",
    "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_TRANSACTION", "CURRENT_USER",
    "CURSOR", "DATE", "DAY", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DELETE", "DISCONNECT",
    "DISTINCT", "DOUBLE", "DROP", "ELSE", "END", "ESCAPE", "EXECUTE", "EXISTS", "EXTERNAL",
    "EXTRACT", "FETCH", "FILTER", "FLOAT", "FOR", "FOREIGN", "FROM", "FULL", "FUNCTION",
    "GDSCODE", "GLOBAL", "GRANT", "GROUP", "HAVING", "HOUR", "IN", "INDEX", "INNER",
    "INSENSITIVE", "INSERT", "INT", "INTEGER", "INTO", "IS", "JOIN", "LEADING", "LEFT", "LIKE",
    "LONG", "LOWER", "MAX", "MAXIMUM_SEGMENT", "MERGE", "MIN", "MINUTE", "MONTH", "NATIONAL",
    "NATURAL", "NCHAR", "NO", "NOT", "NULL", "NUMERIC", "OCTET_LENGTH", "OF", "ON", "ONLY",
    "OPEN", "OR", "ORDER", "OUTER", "PARAMETER", "PLAN", "POSITION", "POST_EVENT", "PRECISION",
    "PRIMARY", "PROCEDURE", "RDB$DB_KEY", "REAL", "RECORD_VERSION", "RECREATE", "RECURSIVE",
    "REFERENCES", "RELEASE", "RETURNING_VALUES", "RETURNS", "REVOKE", "RIGHT", "ROLLBACK",
    "ROW_COUNT", "ROWS", "SAVEPOINT", "SCROLL", "SECOND", "SELECT", "SENSITIVE", "SET",
    "SIMILAR", "SMALLINT", "SOME", "SQLCODE", "SQLSTATE", "START", "SUM", "TABLE", "THEN",
    "TIME", "TIMESTAMP", "TO", "TRAILING", "TRIGGER", "TRIM", "UNION", "UNIQUE", "UPDATE",
    "UPPER", "USER", "USING", "VALUE", "VALUES", "VARCHAR", "VARIABLE", "VARYING", "VIEW",
    "WHEN", "WHERE", "WHILE", "WITH", "YEAR", "TYPE", "POSITION", "LEVEL", "ACTION", "DATA",
    "ROLE"
};
const char* const kSQLServerWords[] = {
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN",
    "BETWEEN", "BREAK", "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT",
    "CLOSE", "CLUSTERED", "COALESCE", "COLLATE", "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT",
    "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT", "CREATE", "CROSS", "CURRENT",
    "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE",
    "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISK", "DISTINCT",
    "DISTRIBUTED", "DOUBLE", "DROP", "DUMP", "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT",
    "EXEC", "EXECUTE", "EXISTS", "EXIT", "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR",
    "FOREIGN", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL", "FUNCTION", "GOTO", "GRANT",
    "GROUP", "HAVING", "HOLDLOCK", "IDENTITY", "IDENTITY_INSERT", "IDENTITYCOL", "IF", "IN",
    "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "KEY", "KILL", "LEFT",
    "LIKE", "LINENO", "LOAD", "MERGE", "NATIONAL", "NOCHECK", "NONCLUSTERED", "NOT", "NULL",
    "NULLIF", "OF", "OFF", "OFFSETS", "ON", "OPEN", "OPENDATASOURCE", "OPENQUERY", "OPENROWSET",
    "OPENXML", "OPTION", "OR", "ORDER", "OUTER", "OVER", "PERCENT", "PIVOT", "PLAN",
    "PRECISION", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC", "RAISERROR", "READ",
    "READTEXT", "RECONFIGURE", "REFERENCES", "REPLICATION", "RESTORE", "RESTRICT", "RETURN",
    "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT", "ROWGUIDCOL", "RULE", "SAVE", "SCHEMA",
    "SELECT", "SEMANTICKEYPHRASETABLE", "SEMANTICSIMILARITYDETAILSTABLE",
    "SEMANTICSIMILARITYTABLE", "SESSION_USER", "SET", "SETUSER", "SHUTDOWN", "SOME",
    "STATISTICS", "SYSTEM_USER", "TABLE", "TABLESAMPLE", "TEXTSIZE", "THEN", "TO", "TOP",
    "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE", "TRY_CONVERT", "TSEQUAL", "UNION", "UNIQUE",
    "UNPIVOT", "UPDATE", "UPDATETEXT", "USE", "USER", "VALUES", "VARYING", "VIEW", "WAITFOR",
    "WHEN", "WHERE", "WHILE", "WITH", "WITHIN GROUP", "WRITETEXT", "VALUE", "TYPE", "NAME",
    "LEVEL", "ACTION", "DATA", "ROLE"
};
const char* const kOracleWords[] = {
    "ACCESS", "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUDIT", "BETWEEN", "BY",
    "CHAR", "CHECK", "CLUSTER", "COLUMN", "COLUMN_VALUE", "COMMENT", "COMPRESS", "CONNECT",
    "CREATE", "CURRENT", "DATE", "DECIMAL", "DEFAULT", "DELETE", "DESC", "DISTINCT", "DROP",
    "ELSE", "EXCLUSIVE", "EXISTS", "FILE", "FLOAT", "FOR", "FROM", "GRANT", "GROUP", "HAVING",
    "IDENTIFIED", "IMMEDIATE", "IN", "INCREMENT", "INDEX", "INITIAL", "INSERT", "INTEGER",
    "INTERSECT", "INTO", "IS", "LEVEL", "LIKE", "LOCK", "LONG", "MAXEXTENTS", "MINUS",
    "MLSLABEL", "MODE", "MODIFY", "NESTED_TABLE_ID", "NOAUDIT", "NOCOMPRESS", "NOT", "NOWAIT",
    "NULL", "NUMBER", "OF", "OFFLINE", "ON", "ONLINE", "OPTION", "OR", "ORDER", "PCTFREE",
    "PRIOR", "PUBLIC", "RAW", "RENAME", "RESOURCE", "REVOKE", "ROW", "ROWID", "ROWNUM", "ROWS",
    "SELECT", "SESSION", "SET", "SHARE", "SIZE", "SMALLINT", "START", "SUCCESSFUL", "SYNONYM",
    "SYSDATE", "TABLE", "THEN", "TO", "TRIGGER", "UID", "UNION", "UNIQUE", "UPDATE", "USER",
    "VALIDATE", "VALUE", "VALUES", "VARCHAR", "VARCHAR2", "VIEW", "WHENEVER", "WHERE", "WITH",
    "TYPE", "NAME", "ACTION", "DATA", "ROLE"
};

// The array length N is deduced from the argument, so words can be added to a list without keeping
// a count anywhere. Every element must be a real string, since each one is turned into a string
// object of the result.
template <size_t N>
TUTF8StringArray WordArray(const char* const (&aWords)[N]) {
  return TUTF8StringArray(std::begin(aWords), std::end(aWords));
}

// One slot per dialect, indexed by the enum value. The static inside the function is built on the
// first call, so registration from another file's static initialiser also finds a ready table. The
// empty braces set every slot to null, which CreateDriver reads as "nothing registered".
std::array<TSQLDriverClass, SQLDialectCount>& DriverRegistry() {
  static std::array<TSQLDriverClass, SQLDialectCount> sRegistry{};
  return sRegistry;
}

// Guards each index into the registry. The comparison is made on int, so a negative value cast to
// the enum is refused as well as one past the end.
bool ValidDialect(TSQLDialect aDialect) {
  return static_cast<int>(aDialect) >= 0 && static_cast<int>(aDialect) < SQLDialectCount;
}

// "OFFSET n ROWS FETCH NEXT m ROWS ONLY" with either part left out when it does not count.
std::string OffsetFetch(int32_t aLimit, int32_t aOffset) {
  // For limit 10 and offset 20 this gives "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"; for limit 10
  // alone it gives "FETCH NEXT 10 ROWS ONLY". Zero or negative values count as not set, so (0, 0)
  // gives an empty string.
  std::string result;
  if (aOffset > 0) result = "OFFSET " + IntToStr(aOffset) + " ROWS";
  if (aLimit > 0) {
    if (!result.empty()) result += ' ';
    result += "FETCH NEXT " + IntToStr(aLimit) + " ROWS ONLY";
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Plain names

namespace {

// The code point of the well-formed UTF-8 sequence at aText[aPos] (aPos moved past it); -1 for
// a malformed, overlong or surrogate sequence.
int32_t NextCodePoint(std::string_view aText, size_t& aPos) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // miss all the range tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(aText[i]); };
  const unsigned char lead = byte(aPos);
  int length;
  int32_t code;
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  // Plain ASCII is a sequence of one byte and is its own code point. Longer sequences take their
  // length and top bits from the lead byte, then gain six bits from each byte that follows.
  // Example: C3 A9 starts with code 3, and (3 << 6) | 0x29 gives 0xE9.
  if (lead < 0x80) {
    ++aPos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    // E0 followed by 80 to 9F would encode a value below 0x800, which fits in two bytes and is
    // therefore overlong.
    if (lead == 0xE0) low = 0xA0;
    // ED followed by A0 to BF would give D800 to DFFF, the surrogate range.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    // F0 followed by 80 to 8F would encode a value below 0x10000, which fits in three bytes.
    if (lead == 0xF0) low = 0x90;
    // F4 followed by 90 or more would go past 0x10FFFF, the last Unicode code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Reached for stray continuation bytes (80 to BF), for C0 and C1, which could start only
    // overlong forms, and for F5 and above, which lie beyond the Unicode range.
    return -1;
  }
  // A sequence cut off by the end of the text must be refused before the loop reads its bytes. On
  // each failure aPos stays where it was, so a caller has to stop at -1 and not retry, or it would
  // loop forever.
  if (aPos + static_cast<size_t>(length) > aText.size()) return -1;
  for (int i = 1; i < length; ++i) {
    const unsigned char c = byte(aPos + static_cast<size_t>(i));
    // Only the first continuation byte has the narrowed range; the later ones may be anything from
    // 80 to BF.
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) return -1;
    code = (code << 6) | (c & 0x3F);
  }
  aPos += static_cast<size_t>(length);
  return code;
}

// Non-ASCII code points that are no letters to a reader of the statement: controls, blanks,
// invisible formatting and direction marks, and the byte-order mark.
bool IsBlankOrControl(int32_t aCode) {
  // Meant for codes from 0x80 upward only. The first test also covers all of ASCII, letters
  // included, so the caller has to sort out ASCII before asking.
  return aCode <= 0xA0 || aCode == 0xAD || aCode == 0x1680 || aCode == 0x180E ||
         (aCode >= 0x2000 && aCode <= 0x200F) || (aCode >= 0x2028 && aCode <= 0x202F) ||
         (aCode >= 0x205F && aCode <= 0x206F) || aCode == 0x3000 || aCode == 0xFEFF ||
         (aCode >= 0xFFF9 && aCode <= 0xFFFB);
}

}  // namespace

// Accepts a name that can stand in a statement without quotes: a letter, underscore or visible
// non-ASCII character first, then also digits and '$'. "order_1" and "RDB$X" pass; "1a", "a b",
// "a.b", the empty name and malformed UTF-8 fail. Reserved words are not looked at here, so
// "select" passes.
bool IsPlainSQLIdentifier(std::string_view aName) {
  if (aName.empty()) return false;
  size_t pos = 0;
  bool first = true;
  while (pos < aName.size()) {
    // The call moves pos past the character it read, which is what advances the loop.
    const int32_t c = NextCodePoint(aName, pos);
    if (c < 0) return false;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                        (c >= 0x80 && !IsBlankOrControl(c));
    const bool tail = (c >= '0' && c <= '9') || c == '$';
    // Digits and '$' are refused only in first position, so "a1" is accepted and "1a" is not.
    if (!letter && (first || !tail)) return false;
    first = false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

std::string TKeywordHelper::ToString(TSQLKeyWord aKeyWord) {
  // The range check keeps a value outside the enum from indexing past the keyword table; such a
  // value gives an empty string.
  const int i = static_cast<int>(aKeyWord);
  return i >= 0 && i < SQLKeyWordCount ? SQLKeywords[i] : "";
}

std::string TDialectHelper::ToString(TSQLDialect aDialect) {
  // The typed null pointer serves to name the enum type; the value itself travels separately as an
  // integer.
  return GetEnumName(DvEnumTypeInfo(static_cast<TSQLDialect*>(nullptr)), static_cast<int64_t>(aDialect));
}

// ---------------------------------------------------------------------------------------------

TSQLDriver::TSQLDriver(TSQLDialect aDialect) : FDialect(aDialect), FQuoteChar("\"") {}

TSQLDriver::~TSQLDriver() = default;

// GetReturningClause asks this first, so a driver that overrides only this method gets the whole
// clause.
bool TSQLDriver::SupportsReturningClause() const { return false; }

std::string TSQLDriver::GetPostInsertValueSQL() const { return ""; }

// The base class has no sequence syntax and returns an empty string without checking the name.
// Overrides that build a query call CheckSequenceName first.
std::string TSQLDriver::GetSequenceNextValSQL(const std::string&) const { return ""; }

// Sequence names are pasted into the query unquoted, so only plain identifiers are let through;
// "my seq" or a schema-qualified "app.seq" raises EDorv. ClassName() puts the concrete driver's
// class in the error. An override must call this before it joins the name into its SQL.
void TSQLDriver::CheckSequenceName(const std::string& aSequenceName) const {
  if (!IsPlainSQLIdentifier(aSequenceName))
    DorvRaiseError(EDorv::StaticClass(), ClassName(), "GetSequenceNextValSQL", SErrUnsafeIdentifier, {aSequenceName});
}

// Lists the auto-increment fields for an INSERT to hand back, for example " RETURNING ID". The
// leading blank lets the caller append the clause directly. The result is empty when the dialect
// has no such clause or no field in the map is auto-increment.
std::string TSQLDriver::GetReturningClause(const TDvFieldMapArray& aMap) const {
  std::string list;
  if (!SupportsReturningClause()) return list;
  for (const TDvFieldMap* f : aMap) {
    // Null entries in the map are tolerated and skipped, like fields the database does not
    // generate.
    if (!f || !f->HasOption(foAutoInc)) continue;
    if (!list.empty()) list += ',';
    list += f->GetFieldName();
  }
  return list.empty() ? list : " RETURNING " + list;
}

// These type keywords are the fallback for dialects that override nothing: booleans become
// kwSmallInt, and both binary and long text columns become kwBlob.
TSQLKeyWord TSQLDriver::GetBooleanKeyword() const { return kwSmallInt; }
TSQLKeyWord TSQLDriver::GetBlobKeyword() const { return kwBlob; }
TSQLKeyWord TSQLDriver::GetMemoKeyword() const { return kwBlob; }
std::string TSQLDriver::GetMemoSuffix() const { return ""; }
bool TSQLDriver::NeedsFloatOverDecimal() const { return false; }
bool TSQLDriver::SupportsIfNotExists() const { return false; }

// Zero or negative means "not set": (10, 20) gives "LIMIT 10 OFFSET 20", (0, 5) gives "OFFSET 5"
// and (0, 0) gives an empty string. SQLite and MySQL do not accept OFFSET without LIMIT, so their
// drivers handle that one case and pass the rest here. Unlike GetReturningClause, the text has no
// leading blank.
std::string TSQLDriver::GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const {
  std::string result;
  if (aLimit > 0) result = "LIMIT " + IntToStr(aLimit);
  if (aOffset > 0) {
    if (!result.empty()) result += ' ';
    result += "OFFSET " + IntToStr(aOffset);
  }
  return result;
}

// Schema reading is optional for a driver; the default throws and names the dialect, so a caller
// never receives a null schema from here.
TDvSchemaInfo* TSQLDriver::IntrospectSchema(TSQLConnection*) {
  throw EDorv(Format("IntrospectSchema is not supported by %s dialect", {TDialectHelper::ToString(FDialect)}));
}

// Wraps S in the quote and doubles each quote found inside, so the text cannot end the quoted name
// early: a"b with a double quote becomes "a""b".
std::string DvQuoteWith(const std::string& S, const std::string& aQuote) {
  std::string result = aQuote;
  // With an empty quote S is returned unchanged. The case needs its own branch because find()
  // matches an empty string at every position without moving on, and the loop below would never
  // end.
  if (aQuote.empty()) {
    result += S;
  } else {
    size_t start = 0;
    for (size_t pos; (pos = S.find(aQuote, start)) != std::string::npos; start = pos + aQuote.size()) {
      result.append(S, start, pos - start);
      result += aQuote;
      result += aQuote;
    }
    // Adds what follows the last quote, or the whole of S when it contained none.
    result.append(S, start, std::string::npos);
  }
  result += aQuote;
  return result;
}

// The list is built on the first call and then shared by reference, so callers must not expect a
// copy of their own. It holds the statement separator, the single quote, both comment openers and
// the line breaks.
const TUTF8StringArray& DvUnsafeIdentifierPatterns() {
  static const TUTF8StringArray kPatterns = {";", "'", "--", "/*", "\n", "\r"};
  return kPatterns;
}

std::string TSQLDriver::QuoteIdentifier(const std::string& aIdentifier) const {
  return DvQuoteWith(aIdentifier, FQuoteChar);
}

// Builds the lookup list on first use instead of in the constructor, because GetReservedWords is
// virtual and a base constructor would not reach the derived override. Once built, the list is
// kept for the life of the driver, so an override whose words change later has no further effect.
void TSQLDriver::EnsureReservedWordCache() const {
  if (FReservedWordCache) return;
  auto cache = std::make_unique<TStringList>();
  // The list is configured before any word goes in: ignoring duplicates and the search in
  // IsReservedWord both rely on it being sorted, and the case setting decides the sort order.
  cache->SetCaseSensitive(false);
  cache->SetDuplicates(dupIgnore);
  cache->SetSorted(true);
  for (const std::string& w : GetReservedWords()) cache->Add(w);
  // The member is set only once the list is complete, so an exception while filling it leaves no
  // half-built cache and the next call starts again.
  FReservedWordCache = std::move(cache);
}

// The comparison ignores case, so "order", "Order" and "ORDER" all match. Only the whole word
// counts; "order_id" is not reserved.
bool TSQLDriver::IsReservedWord(const std::string& aWord) const {
  EnsureReservedWordCache();
  int index = 0;
  return FReservedWordCache->Find(aWord, index);
}

// Applies the chosen strategy to one name. With "order" as input, rwsAppendChar gives "order_",
// rwsQuoteOnDemand gives the quoted name and rwsNone leaves it alone. The same strategy must be
// used when a table is created and when it is queried, or the names will not match.
std::string TSQLDriver::TransformIdentifier(const std::string& aIdentifier) const {
  switch (FReservedWordStrategy) {
    case rwsAppendChar:
      return IsReservedWord(aIdentifier) ? aIdentifier + "_" : aIdentifier;
    case rwsQuoteOnDemand:
      // QuoteIdentifier is virtual, so the result follows the dialect: `order` for MySQL, [order]
      // for SQL Server.
      return IsReservedWord(aIdentifier) ? QuoteIdentifier(aIdentifier) : aIdentifier;
    case rwsAlwaysQuote:
      return QuoteIdentifier(aIdentifier);
    case rwsNone:
    default:
      return aIdentifier;
  }
}

TUTF8StringArray TSQLDriver::GetReservedWords() const { return {}; }

// Returns a new driver that the caller has to free. A registered class wins over the built-in one,
// and the dialect is passed to it so that one class can serve several dialects. A value outside
// the enum gets a plain TSQLDriver, so the result of the built-in path is never null.
TSQLDriver* TSQLDriver::CreateDriver(TSQLDialect aDialect) {
  if (ValidDialect(aDialect)) {
    if (TSQLDriverClass cls = DriverRegistry()[static_cast<size_t>(aDialect)]) return cls->Create(aDialect);
  }
  switch (aDialect) {
    case dVanilla: return new TSQLDriverVanilla(aDialect);
    case dFirebird: return new TSQLDriverFirebird(aDialect);
    case dFirebird3: return new TSQLDriverFirebird3(aDialect);
    case dPostGres: return new TSQLDriverPostgreSQL(aDialect);
    case dSQLServer: return new TSQLDriverSQLServer(aDialect);
    case dMySQL: return new TSQLDriverMySQL(aDialect);
    case dOracle: return new TSQLDriverOracle(aDialect);
    case dSQLite: return new TSQLDriverSQLite(aDialect);
  }
  return new TSQLDriver(aDialect);
}

// Replaces any earlier registration for the dialect; passing null brings the built-in driver back.
// Drivers that already exist are not affected. Each dialect has its own slot, so registering for
// dFirebird leaves dFirebird3 alone. A value outside the enum is ignored.
void TSQLDriver::RegisterDriver(TSQLDialect aDialect, TSQLDriverClass aClass) {
  if (ValidDialect(aDialect)) DriverRegistry()[static_cast<size_t>(aDialect)] = aClass;
}

// ---------------------------------------------------------------------------------------------

bool TSQLDriverVanilla::NeedsFloatOverDecimal() const { return true; }
bool TSQLDriverVanilla::SupportsIfNotExists() const { return true; }
TUTF8StringArray TSQLDriverVanilla::GetReservedWords() const { return WordArray(kVanillaWords); }

// last_insert_rowid() is kept per connection, so the query must run on the connection that did the
// insert.
std::string TSQLDriverSQLite::GetPostInsertValueSQL() const { return "SELECT last_insert_rowid()"; }
TSQLKeyWord TSQLDriverSQLite::GetBooleanKeyword() const { return kwBoolean; }
TSQLKeyWord TSQLDriverSQLite::GetMemoKeyword() const { return kwText; }
bool TSQLDriverSQLite::SupportsIfNotExists() const { return true; }

std::string TSQLDriverSQLite::GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const {
  // SQLite's grammar needs LIMIT before OFFSET, and a negative limit means no limit: offset 5
  // alone gives "LIMIT -1 OFFSET 5".
  if (aLimit <= 0 && aOffset > 0) return std::string("LIMIT -1 OFFSET ").append(IntToStr(aOffset));
  return TSQLDriver::GetLimitOffsetSQL(aLimit, aOffset);
}

TUTF8StringArray TSQLDriverSQLite::GetReservedWords() const { return WordArray(kSQLiteWords); }

// Changing the quote character is enough here, since the inherited QuoteIdentifier wraps and
// doubles whatever FQuoteChar holds: a`b becomes `a``b`.
TSQLDriverMySQL::TSQLDriverMySQL(TSQLDialect aDialect) : TSQLDriver(aDialect) { FQuoteChar.assign(1, '`'); }
// LAST_INSERT_ID() is also per connection, so it has to follow the insert on the same one.
std::string TSQLDriverMySQL::GetPostInsertValueSQL() const { return "SELECT LAST_INSERT_ID()"; }
TSQLKeyWord TSQLDriverMySQL::GetMemoKeyword() const { return kwText; }
bool TSQLDriverMySQL::SupportsIfNotExists() const { return true; }

std::string TSQLDriverMySQL::GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const {
  // MySQL has no "no limit" value, so an offset alone is paired with the largest unsigned 64-bit
  // number.
  if (aLimit <= 0 && aOffset > 0) return std::string("LIMIT 18446744073709551615 OFFSET ").append(IntToStr(aOffset));
  return TSQLDriver::GetLimitOffsetSQL(aLimit, aOffset);
}

TUTF8StringArray TSQLDriverMySQL::GetReservedWords() const { return WordArray(kMySQLWords); }

bool TSQLDriverPostgreSQL::SupportsReturningClause() const { return true; }
std::string TSQLDriverPostgreSQL::GetSequenceNextValSQL(const std::string& aSequenceName) const {
  // The name goes inside a string literal without escaping, so this check has to come before the
  // text is built. PostgreSQL folds a name given this way to lower case, so a sequence created
  // with quoted capitals is not found.
  CheckSequenceName(aSequenceName);
  return "SELECT nextval('" + aSequenceName + "')";
}
TSQLKeyWord TSQLDriverPostgreSQL::GetBooleanKeyword() const { return kwBoolean; }
TSQLKeyWord TSQLDriverPostgreSQL::GetBlobKeyword() const { return kwByteA; }
TSQLKeyWord TSQLDriverPostgreSQL::GetMemoKeyword() const { return kwText; }
bool TSQLDriverPostgreSQL::SupportsIfNotExists() const { return true; }
TUTF8StringArray TSQLDriverPostgreSQL::GetReservedWords() const { return WordArray(kPostgreSQLWords); }

bool TSQLDriverFirebird::SupportsReturningClause() const { return true; }
std::string TSQLDriverFirebird::GetSequenceNextValSQL(const std::string& aSequenceName) const {
  CheckSequenceName(aSequenceName);
  // RDB$DATABASE is Firebird's one-row system table; selecting from it makes the query yield
  // exactly one value.
  return "SELECT NEXT VALUE FOR " + aSequenceName + " FROM RDB$DATABASE";
}
// Follows the inherited kwBlob keyword; sub type 1 marks a Firebird blob as text. The leading
// blank separates the two.
std::string TSQLDriverFirebird::GetMemoSuffix() const { return " SUB_TYPE 1"; }

std::string TSQLDriverFirebird::GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const {
  // 64-bit sums: an offset near the 32-bit maximum must not wrap.
  const int64_t limit = aLimit, offset = aOffset;
  // ROWS counts from 1 and includes both ends, so limit 10 with offset 20 skips rows 1 to 20 and
  // gives "ROWS 21 TO 30".
  if (aLimit > 0 && aOffset > 0) return "ROWS " + IntToStr(offset + 1) + " TO " + IntToStr(offset + limit);
  if (aLimit > 0) return "ROWS 1 TO " + IntToStr(limit);
  // ROWS needs an upper bound in this form, so an offset alone runs to the 32-bit maximum.
  if (aOffset > 0) return "ROWS " + IntToStr(offset + 1) + " TO 2147483647";
  return "";
}

TUTF8StringArray TSQLDriverFirebird::GetReservedWords() const { return WordArray(kFirebirdWords); }

TSQLKeyWord TSQLDriverFirebird3::GetBooleanKeyword() const { return kwBoolean; }
// Firebird 3 has no CREATE TABLE IF NOT EXISTS (only RECREATE, which drops the table first).
bool TSQLDriverFirebird3::SupportsIfNotExists() const { return false; }
std::string TSQLDriverFirebird3::GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const {
  return OffsetFetch(aLimit, aOffset);
}

// SCOPE_IDENTITY() ignores identity values produced by triggers in other scopes.
std::string TSQLDriverSQLServer::GetPostInsertValueSQL() const { return "SELECT SCOPE_IDENTITY()"; }
TSQLKeyWord TSQLDriverSQLServer::GetBooleanKeyword() const { return kwBit; }
TSQLKeyWord TSQLDriverSQLServer::GetMemoKeyword() const { return kwMemo; }

// SQL Server accepts FETCH only after OFFSET, which is why a limit without an offset still starts
// with "OFFSET 0 ROWS": limit 10 gives "OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY". Both belong to
// ORDER BY, so the statement must have one.
std::string TSQLDriverSQLServer::GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const {
  std::string result;
  if (aOffset > 0)
    result = "OFFSET " + IntToStr(aOffset) + " ROWS";
  else if (aLimit > 0)
    result = "OFFSET 0 ROWS";
  if (aLimit > 0) result += " FETCH NEXT " + IntToStr(aLimit) + " ROWS ONLY";
  return result;
}

// The opening and closing marks differ, so the inherited quoting with a single FQuoteChar does not
// fit. Only the closing bracket needs doubling: a]b becomes [a]]b].
std::string TSQLDriverSQLServer::QuoteIdentifier(const std::string& aIdentifier) const {
  std::string result = "[";
  for (char c : aIdentifier) {
    result += c;
    if (c == ']') result += ']';
  }
  result += ']';
  return result;
}

TUTF8StringArray TSQLDriverSQLServer::GetReservedWords() const { return WordArray(kSQLServerWords); }

std::string TSQLDriverOracle::GetSequenceNextValSQL(const std::string& aSequenceName) const {
  CheckSequenceName(aSequenceName);
  // DUAL is Oracle's one-row table, so the sequence advances once per query.
  return "SELECT " + aSequenceName + ".NEXTVAL FROM DUAL";
}
TSQLKeyWord TSQLDriverOracle::GetMemoKeyword() const { return kwClob; }
std::string TSQLDriverOracle::GetLimitOffsetSQL(int32_t aLimit, int32_t aOffset) const {
  return OffsetFetch(aLimit, aOffset);
}
TUTF8StringArray TSQLDriverOracle::GetReservedWords() const { return WordArray(kOracleWords); }

// ---------------------------------------------------------------------------------------------

bool IsBuiltInDriver(const TSQLDriver* aDriver) {
  // typeid on a dereferenced null pointer throws, so null is answered first.
  if (!aDriver) return false;
  // This compares the exact dynamic type. A class derived from a built-in driver counts as not
  // built in, which a dynamic_cast would get wrong. A new built-in driver has to be added to this
  // list as well as to CreateDriver.
  const std::type_info& t = typeid(*aDriver);
  return t == typeid(TSQLDriver) || t == typeid(TSQLDriverVanilla) || t == typeid(TSQLDriverSQLite) ||
         t == typeid(TSQLDriverMySQL) || t == typeid(TSQLDriverPostgreSQL) || t == typeid(TSQLDriverFirebird) ||
         t == typeid(TSQLDriverFirebird3) || t == typeid(TSQLDriverSQLServer) || t == typeid(TSQLDriverOracle);
}

TDvDriverHolder::~TDvDriverHolder() { FreeOwned(); }

// Frees the driver only if the holder created it; one passed in through Set belongs to its giver
// and the pointer is left as it is. Afterwards the holder owns nothing.
void TDvDriverHolder::FreeOwned() {
  if (FOwned && FDriver) {
    FDriver->Free();
    FDriver = nullptr;
  }
  FOwned = false;
}

// Creates the driver for the current dialect on first use and returns the same one from then on.
// The holder keeps ownership, so callers must not free the result.
TSQLDriver* TDvDriverHolder::Get() {
  if (!FDriver) {
    FDriver = TSQLDriver::CreateDriver(FDialect);
    FOwned = true;
  }
  return FDriver;
}

void TDvDriverHolder::Set(TSQLDriver* aValue) {
  // Without this test, setting the holder's own driver again would free it and then store the dead
  // pointer.
  if (aValue == FDriver) return;
  FreeOwned();
  FDriver = aValue;
  FOwned = false;
  // Keeps the dialect in step with the driver. After Set(nullptr) the last dialect remains, and
  // the next Get builds a driver for it.
  if (aValue) FDialect = aValue->Dialect();
}

void TDvDriverHolder::SetDialect(TSQLDialect aValue) {
  // Setting the same dialect keeps the existing driver, with any settings made on it.
  if (aValue == FDialect) return;
  FDialect = aValue;
  // A driver the holder created is dropped here and Get builds its replacement, so pointers from
  // an earlier Get must not be kept across a change of dialect.
  FreeOwned();
}

// ---------------------------------------------------------------------------------------------

TSQLDialect DetectDialectFromClassName(std::string_view aClassName) {
  // The name is put in upper case so that the search is independent of the class's spelling:
  // "TSQLite3Connection" matches SQLITE. The first match wins, so a new test belongs above any
  // shorter part that its names also contain. A name that matches nothing gives dVanilla.
  const std::string name = UpperCase(aClassName);
  auto has = [&name](const char* aPart) { return name.find(aPart) != std::string::npos; };
  if (has("SQLITE")) return dSQLite;
  if (has("PQCONNECTION")) return dPostGres;
  // A class name says nothing about the server version, so this gives dFirebird at most;
  // dFirebird3 comes only from the overload that takes a connection object.
  if (has("FIREBIRD") || has("IBCONNECTION")) return dFirebird;
  if (has("MYSQL")) return dMySQL;
  if (has("MSSQL")) return dSQLServer;
  if (has("ORACLE")) return dOracle;
  return dVanilla;
}

// Works from the class alone, without a connection object, so it cannot tell Firebird versions
// apart. A null class raises EDorv.
TSQLDialect DetectDialectFromConnection(TClass aConnectionClass) {
  if (!aConnectionClass) throw EDorv(SErrExecutorNilConnection);
  return DetectDialectFromClassName(aConnectionClass->ClassName());
}

TSQLDialect DetectDialectFromConnection(const TObject* aConnection) {
  if (!aConnection) throw EDorv(SErrExecutorNilConnection);
  // The class name decides first, and only a Firebird result is refined. The answer can change
  // once the connection is open: a version 3 server is reported as dFirebird before that and as
  // dFirebird3 after, which changes the paging clause and the boolean type.
  const TSQLDialect dialect = DetectDialectFromClassName(aConnection->ClassName());
  // An open Firebird connection knows its server's version.
  if (dialect == dFirebird)
    if (const auto* ib = dynamic_cast<const TIBConnection*>(aConnection); ib && ib->Connected()) {
      // Asking for the version may fail with a database error. That is not passed on, since
      // dFirebird is still a usable answer; other exceptions reach the caller.
      try {
        if (ib->MajorVersion() >= 3) return dFirebird3;
      } catch (const EDatabaseError&) {
        // Not known: the class decides.
      }
    }
  return dialect;
}
