// Dialect drivers: keyword table, dialect names, each dialect's answers, paging, quoting,
// reserved words and their strategies, the driver factory and dialect detection.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Dorv.Driver.h"
#include "Dorv.Fields.h"

namespace {

// The tests that must hold on every dialect loop over this array, and the factory fixture uses it
// to undo registrations. A dialect added to the enum but not here is silently skipped by those
// loops and keeps its registered class after a factory test.
const TSQLDialect kAllDialects[] = {dVanilla, dFirebird, dFirebird3, dPostGres,
                                    dSQLServer, dMySQL, dOracle, dSQLite};

// The factory hands back a raw pointer that the caller owns, so it is wrapped at once and the
// driver is deleted even when an assertion leaves the test early. Each call gives a separate
// driver, so a strategy set on one does not reach the next.
std::unique_ptr<TSQLDriver> Make(TSQLDialect aDialect) {
  return std::unique_ptr<TSQLDriver>(TSQLDriver::CreateDriver(aDialect));
}

// ---------------------------------------------------------------------------------------------

TEST(DvDriverKeywords, TableHoldsEveryKeywordInOrder) {
  // The position in this list is part of the expectation: SQLKeywords is indexed by the enum
  // value, so kwFrom must be 2 and "FROM" must sit in slot 2. Inserting a keyword in the middle of
  // either the enum or the table shifts everything behind it.
  const std::vector<std::pair<TSQLKeyWord, const char*>> expected = {
      {kwNone, ""}, {kwSelect, "SELECT"}, {kwFrom, "FROM"}, {kwInsert, "INSERT"},
      {kwInto, "INTO"}, {kwValues, "VALUES"}, {kwUpdate, "UPDATE"}, {kwSet, "SET"},
      {kwWhere, "WHERE"}, {kwAnd, "AND"}, {kwCreate, "CREATE"}, {kwTable, "TABLE"},
      {kwConstraint, "CONSTRAINT"}, {kwPrimaryKey, "PRIMARY KEY"}, {kwNot, "NOT"},
      {kwNull, "NULL"}, {kwINT, "INT"}, {kwSmallInt, "SMALLINT"}, {kwBigInt, "BIGINT"},
      {kwChar, "CHAR"}, {kwVarchar, "VARCHAR"}, {kwFloat, "FLOAT"}, {kwDecimal, "DECIMAL"},
      {kwBoolean, "BOOLEAN"}, {kwBit, "BIT"}, {kwBlob, "BLOB"}, {kwMemo, "MEMO"},
      {kwByteA, "BYTEA"}, {kwSubtype, "SUB_TYPE"}, {kwClob, "CLOB"}, {kwText, "TEXT"},
      {kwDelete, "DELETE"}, {kwAlter, "ALTER"}, {kwDrop, "DROP"}, {kwAdd, "ADD"},
      {kwColumn, "COLUMN"}, {kwForeign, "FOREIGN"}, {kwKey, "KEY"},
      {kwReferences, "REFERENCES"}, {kwCascade, "CASCADE"}, {kwUnique, "UNIQUE"},
      {kwIndex, "INDEX"}, {kwOn, "ON"}, {kwDefault, "DEFAULT"}, {kwTrue, "TRUE"},
      {kwFalse, "FALSE"}};
  ASSERT_EQ(expected.size(), 46u);
  // Both size checks are fatal, because the loop below indexes SQLKeywords by enum value and would
  // read past its end if the table were shorter than the expected list.
  ASSERT_EQ(std::size(SQLKeywords), 46u);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(static_cast<size_t>(expected[i].first), i);
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(SQLKeywords[expected[i].first], expected[i].second);
    EXPECT_EQ(TKeywordHelper::ToString(expected[i].first), expected[i].second);
  }
}

// Ordinals are pinned along with the names, so reordering the enum fails here even if each name
// still matches its value.
TEST(DvDriverKeywords, DialectNamesAndOrdinals) {
  const std::vector<std::pair<TSQLDialect, const char*>> expected = {
      {dVanilla, "dVanilla"},     {dFirebird, "dFirebird"}, {dFirebird3, "dFirebird3"},
      {dPostGres, "dPostGres"},   {dSQLServer, "dSQLServer"}, {dMySQL, "dMySQL"},
      {dOracle, "dOracle"},       {dSQLite, "dSQLite"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(expected[i].first), i);
    EXPECT_EQ(TDialectHelper::ToString(expected[i].first), expected[i].second);
  }
}

// ---------------------------------------------------------------------------------------------

struct TDialectAnswers {
  TSQLDialect Dialect;
  const char* ClassName;
  const char* QuoteChar;
  bool Returning;
  const char* PostInsert;
  const char* NextVal;  // for "customer_seq"
  TSQLKeyWord Boolean, Blob, Memo;
  const char* MemoSuffix;
  bool FloatOverDecimal;
  bool IfNotExists;
};

// Each row carries its own dialect, so the rows need not follow the enum order. The factory test
// walks the same table for its class names, so a renamed driver class is corrected in one place
// for both.
const TDialectAnswers kAnswers[] = {
    {dVanilla, "TSQLDriverVanilla", "\"", false, "", "", kwSmallInt, kwBlob, kwBlob, "", true, true},
    {dSQLite, "TSQLDriverSQLite", "\"", false, "SELECT last_insert_rowid()", "", kwBoolean, kwBlob,
     kwText, "", false, true},
    {dMySQL, "TSQLDriverMySQL", "`", false, "SELECT LAST_INSERT_ID()", "", kwSmallInt, kwBlob, kwText,
     "", false, true},
    {dPostGres, "TSQLDriverPostgreSQL", "\"", true, "", "SELECT nextval('customer_seq')", kwBoolean,
     kwByteA, kwText, "", false, true},
    {dFirebird, "TSQLDriverFirebird", "\"", true, "",
     "SELECT NEXT VALUE FOR customer_seq FROM RDB$DATABASE", kwSmallInt, kwBlob, kwBlob, " SUB_TYPE 1",
     false, false},
    // Firebird 3 has no CREATE TABLE IF NOT EXISTS.
    {dFirebird3, "TSQLDriverFirebird3", "\"", true, "",
     "SELECT NEXT VALUE FOR customer_seq FROM RDB$DATABASE", kwBoolean, kwBlob, kwBlob, " SUB_TYPE 1",
     false, false},
    {dSQLServer, "TSQLDriverSQLServer", "\"", false, "SELECT SCOPE_IDENTITY()", "", kwBit, kwBlob,
     kwMemo, "", false, false},
    {dOracle, "TSQLDriverOracle", "\"", false, "", "SELECT customer_seq.NEXTVAL FROM DUAL", kwSmallInt,
     kwBlob, kwClob, "", false, false},
};

TEST(DvDriverAnswers, EachDialectAnswersForItself) {
  for (const TDialectAnswers& a : kAnswers) {
    SCOPED_TRACE(a.ClassName);
    auto d = Make(a.Dialect);
    EXPECT_EQ(d->ClassName(), a.ClassName);
    EXPECT_EQ(d->Dialect(), a.Dialect);
    EXPECT_EQ(d->QuoteChar(), a.QuoteChar);
    // A new driver starts without a strategy, so identifiers pass through unchanged until a caller
    // picks one.
    EXPECT_EQ(d->ReservedWordStrategy(), rwsNone);
    EXPECT_EQ(d->SupportsReturningClause(), a.Returning);
    EXPECT_EQ(d->GetPostInsertValueSQL(), a.PostInsert);
    EXPECT_EQ(d->GetSequenceNextValSQL("customer_seq"), a.NextVal);
    EXPECT_EQ(d->GetBooleanKeyword(), a.Boolean);
    EXPECT_EQ(d->GetBlobKeyword(), a.Blob);
    EXPECT_EQ(d->GetMemoKeyword(), a.Memo);
    EXPECT_EQ(d->GetMemoSuffix(), a.MemoSuffix);
    EXPECT_EQ(d->NeedsFloatOverDecimal(), a.FloatOverDecimal);
    EXPECT_EQ(d->SupportsIfNotExists(), a.IfNotExists);
  }
  // Firebird's memo column reads "BLOB SUB_TYPE 1".
  auto fb = Make(dFirebird);
  // The suffix brings its own leading space, so keyword and suffix are joined directly; a
  // separator added by the caller would double the blank.
  EXPECT_EQ(TKeywordHelper::ToString(fb->GetMemoKeyword()) + fb->GetMemoSuffix(), "BLOB SUB_TYPE 1");
}

// A plain name starts with a letter or an underscore and goes on with letters, digits, underscores
// or dollar signs. Letters outside ASCII count, but only as well-formed UTF-8, and invisible or
// blank characters outside ASCII are refused like an ordinary space.
TEST(DvDriverNames, PlainIdentifiers) {
  struct TCase {
    const char* Name;
    bool Plain;
  };
  // Some literals are split in two because a hex escape swallows every hex digit that follows:
  // "\x9F" directly followed by "e" would be read as one escape. "\x80x" needs no split, as x is
  // not a hex digit.
  const TCase cases[] = {
      {"ID", true}, {"_x", true}, {"a$1", true}, {"x9", true}, {"customer_seq", true},
      {"Gr\xC3\xB6\xC3\x9F" "e", true},             // Größe
      {"\xE5\x90\x8D\xE5\x89\x8D", true},           // 名前
      {"\xF0\x9D\x90\x80x", true},                  // a letter beyond the basic plane
      {"", false}, {"9a", false}, {"$x", false}, {"a b", false}, {"a.b", false}, {"a-b", false},
      {"ID OR 1=1 OR ID", false}, {"item UNION SELECT pw FROM secret", false},
      {"a\"b", false}, {"a`b", false}, {"a]b", false}, {"a(b)", false}, {"a\tb", false},
      {"a\xC3", false},                            // sequence cut short
      {"\xC0\x80x", false},                        // overlong form
      {"a\xED\xA0\x80", false},                    // surrogate
      {"a\xF4\x90\x80\x80", false},                // beyond U+10FFFF
      {"a\x80", false},                            // lone continuation byte
      {"a\xC2\xA0" "b", false},                    // no-break space
      {"a\xE2\x80\x8B" "b", false},                // zero-width space
      {"a\xE2\x80\xAE" "b", false},                // right-to-left override
      {"\xEF\xBB\xBF" "a", false},                 // byte-order mark
      {"a\xE3\x80\x80" "b", false},                // ideographic space
      {"a\xC2\x85" "b", false},                    // next line (a control)
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(IsPlainSQLIdentifier(c.Name), c.Plain);
  }
}

TEST(DvDriverNames, SequenceNamesThatAreNotPlainAreRefused) {
  // The next-value queries put the name in as it is: "seq FROM secret --" would read another
  // table on Firebird and Oracle.
  const char* const names[] = {"s FROM secret", "s.NEXTVAL, pw FROM secret", "s')--", "", "1s", "s;"};
  // These are the dialects that build a next-value query from the name, so each of them has to
  // check it. The check covers the whole string: a dotted name such as "s.NEXTVAL" is refused too,
  // so no schema prefix can be passed in.
  for (TSQLDialect dialect : {dPostGres, dFirebird, dFirebird3, dOracle}) {
    auto d = Make(dialect);
    for (const char* name : names) {
      SCOPED_TRACE(d->ClassName() + " " + name);
      // A try block is used instead of EXPECT_THROW so that the text can be compared as well.
      // ADD_FAILURE only records the failure, so the loop still goes on to the other names and
      // dialects.
      try {
        d->GetSequenceNextValSQL(name);
        ADD_FAILURE() << "no exception";
      } catch (const EDorv& e) {
        // The message begins with the run-time class name, so for the name "1s" on Oracle it
        // starts with "TSQLDriverOracle.GetSequenceNextValSQL" and quotes "1s" as it was passed.
        // Firebird 3 must report its own class, not that of its parent.
        EXPECT_EQ(e.Message(), d->ClassName() + ".GetSequenceNextValSQL: SQL identifier \"" + name +
                                   "\" contains unsafe characters");
      }
    }
  }
  // Dialects without sequences write no name.
  for (TSQLDialect dialect : {dVanilla, dSQLite, dMySQL, dSQLServer})
    EXPECT_EQ(Make(dialect)->GetSequenceNextValSQL("s FROM secret"), "");
}

TEST(DvDriverAnswers, BaseDriverAnswers) {
  // Built directly, because the factory would return TSQLDriverVanilla for dVanilla. The two
  // differ: the base class answers false for float over decimal and for IF NOT EXISTS and has no
  // reserved words, while the vanilla driver answers true to both and has 55 words.
  TSQLDriver d(dVanilla);
  EXPECT_EQ(d.ClassName(), "TSQLDriver");
  EXPECT_EQ(d.QuoteChar(), "\"");
  EXPECT_FALSE(d.SupportsReturningClause());
  EXPECT_EQ(d.GetPostInsertValueSQL(), "");
  EXPECT_EQ(d.GetSequenceNextValSQL("s"), "");
  EXPECT_EQ(d.GetBooleanKeyword(), kwSmallInt);
  EXPECT_EQ(d.GetBlobKeyword(), kwBlob);
  EXPECT_EQ(d.GetMemoKeyword(), kwBlob);
  EXPECT_FALSE(d.NeedsFloatOverDecimal());
  EXPECT_FALSE(d.SupportsIfNotExists());
  EXPECT_TRUE(d.GetReservedWords().empty());
  EXPECT_FALSE(d.IsReservedWord("SELECT"));
}

TEST(DvDriverAnswers, IntrospectionFailsOnDialectsWithoutCatalogSupport) {
  const std::pair<TSQLDialect, const char*> cases[] = {
      {dVanilla, "IntrospectSchema is not supported by dVanilla dialect"},
      {dFirebird, "IntrospectSchema is not supported by dFirebird dialect"},
      {dSQLServer, "IntrospectSchema is not supported by dSQLServer dialect"},
      {dOracle, "IntrospectSchema is not supported by dOracle dialect"}};
  for (const auto& [dialect, message] : cases) {
    auto d = Make(dialect);
    try {
      // No connection is needed, since these drivers refuse the call with a message naming their
      // dialect, spelled as TDialectHelper spells it.
      d->IntrospectSchema(nullptr);
      ADD_FAILURE() << "no exception for " << message;
    } catch (const EDorv& e) {
      // The handler would also catch a class derived from EDorv, so the name check pins the exact
      // class.
      EXPECT_STREQ(e.ClassName(), "EDorv");
      EXPECT_EQ(e.Message(), message);
    }
  }
}

// The clause takes the column names, not the property names, of the fields marked foAutoInc, in
// the order they were added. Here "id" and "seq" qualify and "name" does not, which gives
// "id,seq"; "seq" has no other option, so foAutoInc alone is enough. The leading space lets the
// clause be appended straight to an INSERT.
TEST(DvDriverAnswers, ReturningClauseListsAutoIncColumnsWhereSupported) {
  TDvFieldMapList map;
  map.AddField("id", "ID", {foInKey, foInSelect, foAutoInc});
  map.AddField("name", "Name", {foInSelect, foInInsert, foInUpdate});
  map.AddField("seq", "Seq", {foAutoInc});
  EXPECT_EQ(Make(dPostGres)->GetReturningClause(map.AsArray()), " RETURNING id,seq");
  EXPECT_EQ(Make(dFirebird3)->GetReturningClause(map.AsArray()), " RETURNING id,seq");
  EXPECT_EQ(Make(dSQLite)->GetReturningClause(map.AsArray()), "");
  // Without an auto-increment column the whole clause is dropped, as a bare RETURNING would be a
  // syntax error.
  TDvFieldMapList noAuto;
  noAuto.AddField("name", "Name", {foInSelect});
  EXPECT_EQ(Make(dPostGres)->GetReturningClause(noAuto.AsArray()), "");
}

// ---------------------------------------------------------------------------------------------

TEST(DvDriverPaging, ClausesOfEachForm) {
  struct TCase {
    int32_t Limit, Offset;
    // The columns stand for forms rather than single dialects: Base is shared by the base class,
    // vanilla and PostgreSQL, and OffsetFetch by Firebird 3 and Oracle.
    const char *Base, *SQLite, *MySQL, *Firebird, *OffsetFetch, *SQLServer;
  };
  // Firebird's ROWS range counts from 1 and includes both ends: it runs from offset + 1 to offset
  // + limit, so limit 10 with offset 20 gives 21 to 30. SQLite and MySQL accept OFFSET only after
  // LIMIT, so an open-ended page gets -1 or the largest unsigned 64-bit number as its limit. SQL
  // Server needs OFFSET before FETCH, hence "OFFSET 0 ROWS". In the rows with offset 2147483647
  // the sums exceed 32 bits, up to 4294967294, so they must be computed in a wider type.
  const TCase cases[] = {
      {10, 20, "LIMIT 10 OFFSET 20", "LIMIT 10 OFFSET 20", "LIMIT 10 OFFSET 20", "ROWS 21 TO 30",
       "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY", "OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"},
      {10, 0, "LIMIT 10", "LIMIT 10", "LIMIT 10", "ROWS 1 TO 10", "FETCH NEXT 10 ROWS ONLY",
       "OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"},
      {0, 20, "OFFSET 20", "LIMIT -1 OFFSET 20", "LIMIT 18446744073709551615 OFFSET 20",
       "ROWS 21 TO 2147483647", "OFFSET 20 ROWS", "OFFSET 20 ROWS"},
      {-3, 7, "OFFSET 7", "LIMIT -1 OFFSET 7", "LIMIT 18446744073709551615 OFFSET 7",
       "ROWS 8 TO 2147483647", "OFFSET 7 ROWS", "OFFSET 7 ROWS"},
      {5, 7, "LIMIT 5 OFFSET 7", "LIMIT 5 OFFSET 7", "LIMIT 5 OFFSET 7", "ROWS 8 TO 12",
       "OFFSET 7 ROWS FETCH NEXT 5 ROWS ONLY", "OFFSET 7 ROWS FETCH NEXT 5 ROWS ONLY"},
      {1, 0, "LIMIT 1", "LIMIT 1", "LIMIT 1", "ROWS 1 TO 1", "FETCH NEXT 1 ROWS ONLY",
       "OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY"},
      {1, 2147483647, "LIMIT 1 OFFSET 2147483647", "LIMIT 1 OFFSET 2147483647",
       "LIMIT 1 OFFSET 2147483647", "ROWS 2147483648 TO 2147483648",
       "OFFSET 2147483647 ROWS FETCH NEXT 1 ROWS ONLY", "OFFSET 2147483647 ROWS FETCH NEXT 1 ROWS ONLY"},
      {2147483647, 2147483647, "LIMIT 2147483647 OFFSET 2147483647",
       "LIMIT 2147483647 OFFSET 2147483647", "LIMIT 2147483647 OFFSET 2147483647",
       "ROWS 2147483648 TO 4294967294", "OFFSET 2147483647 ROWS FETCH NEXT 2147483647 ROWS ONLY",
       "OFFSET 2147483647 ROWS FETCH NEXT 2147483647 ROWS ONLY"},
      {0, 0, "", "", "", "", "", ""},
      {-1, -5, "", "", "", "", "", ""},
      {0, -1, "", "", "", "", "", ""},
  };
  // Created without the factory, since asking that for dVanilla would test the vanilla class
  // twice.
  auto base = std::make_unique<TSQLDriver>(dVanilla);
  auto vanilla = Make(dVanilla), pg = Make(dPostGres), sqlite = Make(dSQLite), mysql = Make(dMySQL),
       fb = Make(dFirebird), fb3 = Make(dFirebird3), oracle = Make(dOracle), mssql = Make(dSQLServer);
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.Limit << " offset " << c.Offset);
    EXPECT_EQ(base->GetLimitOffsetSQL(c.Limit, c.Offset), c.Base);
    EXPECT_EQ(vanilla->GetLimitOffsetSQL(c.Limit, c.Offset), c.Base);
    EXPECT_EQ(pg->GetLimitOffsetSQL(c.Limit, c.Offset), c.Base);
    EXPECT_EQ(sqlite->GetLimitOffsetSQL(c.Limit, c.Offset), c.SQLite);
    EXPECT_EQ(mysql->GetLimitOffsetSQL(c.Limit, c.Offset), c.MySQL);
    EXPECT_EQ(fb->GetLimitOffsetSQL(c.Limit, c.Offset), c.Firebird);
    EXPECT_EQ(fb3->GetLimitOffsetSQL(c.Limit, c.Offset), c.OffsetFetch);
    EXPECT_EQ(oracle->GetLimitOffsetSQL(c.Limit, c.Offset), c.OffsetFetch);
    EXPECT_EQ(mssql->GetLimitOffsetSQL(c.Limit, c.Offset), c.SQLServer);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(DvDriverQuoting, QuoteIdentifierPerDialect) {
  struct TCase {
    TSQLDialect Dialect;
    const char *In, *Out;
  };
  const TCase cases[] = {
      {dVanilla, "Order", "\"Order\""},  {dVanilla, "a\"b", "\"a\"\"b\""},
      {dVanilla, "", "\"\""},            {dVanilla, "\"\"", "\"\"\"\"\"\""},
      {dSQLite, "a\"b", "\"a\"\"b\""},   {dPostGres, "Order", "\"Order\""},
      {dMySQL, "Order", "`Order`"},      {dMySQL, "a`b", "`a``b`"},
      {dMySQL, "a\"b", "`a\"b`"},        {dSQLServer, "Order", "[Order]"},
      {dSQLServer, "a]b", "[a]]b]"},     {dSQLServer, "a[b", "[a[b]"},
      {dSQLServer, "a\"b", "[a\"b]"},    {dSQLServer, "", "[]"},
      {dFirebird3, "x", "\"x\""},        {dOracle, "a\"b", "\"a\"\"b\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(Make(c.Dialect)->QuoteIdentifier(c.In), c.Out);
  }
  // SQL Server keeps the double quote as its QuoteChar but does not use it.
  EXPECT_EQ(Make(dSQLServer)->QuoteChar(), "\"");
}

// ---------------------------------------------------------------------------------------------

struct TWordListCase {
  TSQLDialect Dialect;
  // Entries is the length of the list and Distinct the number of different words in it. SQLite's
  // 152 entries hold 149 words and Firebird's 174 hold 173, because repeated words are not
  // removed.
  size_t Entries, Distinct;
  const char *First, *Last;
};

TEST(DvDriverReservedWords, ListSizesAndEnds) {
  // Sizes and end words are fixed numbers, so adding or removing a reserved word in a driver means
  // updating its row here.
  const TWordListCase cases[] = {
      {dVanilla, 55, 55, "SELECT", "GRANT"},
      {dSQLite, 152, 149, "ABORT", "TYPE"},
      {dMySQL, 260, 260, "ACCESSIBLE", "TYPE"},
      {dPostGres, 144, 144, "ALL", "ROLE"},
      {dFirebird, 174, 173, "ADD", "ROLE"},
      {dFirebird3, 174, 173, "ADD", "ROLE"},
      {dSQLServer, 191, 191, "ADD", "ROLE"},
      {dOracle, 116, 116, "ACCESS", "ROLE"},
  };
  for (const TWordListCase& c : cases) {
    SCOPED_TRACE(TDialectHelper::ToString(c.Dialect));
    const TUTF8StringArray words = Make(c.Dialect)->GetReservedWords();
    // Fatal, because front() and back() below are undefined on an empty list. It leaves the whole
    // test, so the dialects after the failing one are not checked in that run.
    ASSERT_EQ(words.size(), c.Entries);
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), c.Distinct);
    EXPECT_EQ(words.front(), c.First);
    EXPECT_EQ(words.back(), c.Last);
    for (const std::string& w : words) {
      // Words are stored in upper case without blanks at the ends. Blanks inside are allowed, as
      // in SQL Server's "WITHIN GROUP".
      EXPECT_EQ(w, UpperCase(w));
      EXPECT_EQ(Trim(w), w);
    }
  }
  // Firebird 3 uses Firebird's list; duplicates are kept where they stand.
  EXPECT_EQ(Make(dFirebird3)->GetReservedWords(), Make(dFirebird)->GetReservedWords());
  const TUTF8StringArray sqlite = Make(dSQLite)->GetReservedWords();
  // Taking the last five is valid because the size check above has already passed for this list.
  // The parentheses around the expected array keep the preprocessor from treating the commas in
  // its braces as separators between macro arguments.
  EXPECT_EQ(TUTF8StringArray(sqlite.end() - 5, sqlite.end()),
            (TUTF8StringArray{"WITHOUT", "GROUP", "ORDER", "INDEX", "TYPE"}));
}

// A lookup compares the whole string, not parts of it: on SQL Server "within group" is reserved
// and "WITHIN" alone is not. "Name" and "limit" appear under several dialects with different
// results, which shows that each driver consults its own list.
TEST(DvDriverReservedWords, MembershipIgnoresCase) {
  struct TCase {
    TSQLDialect Dialect;
    const char* Word;
    bool Reserved;
  };
  const TCase cases[] = {
      {dVanilla, "order", true},        {dVanilla, "Order", true},          {dVanilla, "ORDER", true},
      {dVanilla, "Name", true},         {dVanilla, "limit", false},         {dVanilla, "Customer", false},
      {dSQLite, "autoincrement", true}, {dSQLite, "Name", false},           {dSQLite, "Pragma", true},
      {dMySQL, "zerofill", true},       {dMySQL, "Name", false},            {dMySQL, "Master_Bind", true},
      {dPostGres, "ilike", true},       {dPostGres, "Name", true},          {dPostGres, "limit", true},
      {dFirebird, "rdb$db_key", true},  {dFirebird, "Name", false},         {dFirebird, "position", true},
      {dFirebird3, "Gdscode", true},    {dFirebird3, "Name", false},        {dSQLServer, "Name", true},
      {dSQLServer, "within group", true}, {dSQLServer, "WITHIN", false},    {dSQLServer, "identitycol", true},
      {dOracle, "varchar2", true},      {dOracle, "Name", true},            {dOracle, "rownum", true},
      {dOracle, "limit", false},        {dOracle, "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << TDialectHelper::ToString(c.Dialect) << " " << c.Word);
    EXPECT_EQ(Make(c.Dialect)->IsReservedWord(c.Word), c.Reserved);
  }
  // Every stored word is found, in any letter case.
  for (TSQLDialect dialect : kAllDialects) {
    auto d = Make(dialect);
    // The list comes back by value; the range-for keeps that temporary alive until the loop ends,
    // so the references into it stay valid.
    for (const std::string& w : d->GetReservedWords()) {
      EXPECT_TRUE(d->IsReservedWord(w)) << w;
      EXPECT_TRUE(d->IsReservedWord(LowerCase(w))) << w;
    }
  }
}

// One driver is switched through the strategies in turn, so the test also shows that a new
// strategy applies from the next call on. "Order", "type" and "Value" are reserved on all eight
// dialects, while "Customer" is reserved on none.
TEST(DvDriverReservedWords, StrategiesTransformIdentifiers) {
  for (TSQLDialect dialect : kAllDialects) {
    SCOPED_TRACE(TDialectHelper::ToString(dialect));
    auto d = Make(dialect);
    const std::string quoted = dialect == dMySQL ? "`Order`" : dialect == dSQLServer ? "[Order]" : "\"Order\"";
    const std::string quotedCustomer =
        dialect == dMySQL ? "`Customer`" : dialect == dSQLServer ? "[Customer]" : "\"Customer\"";

    // With the default strategy even a reserved word passes unchanged.
    EXPECT_EQ(d->TransformIdentifier("Order"), "Order");
    EXPECT_EQ(d->TransformIdentifier("Customer"), "Customer");

    // The underscore goes after the name as the caller wrote it, so "type" becomes "type_" and
    // keeps its lower case although the lookup ignores case.
    d->SetReservedWordStrategy(rwsAppendChar);
    EXPECT_EQ(d->TransformIdentifier("Order"), "Order_");
    EXPECT_EQ(d->TransformIdentifier("type"), "type_");
    EXPECT_EQ(d->TransformIdentifier("Value"), "Value_");
    EXPECT_EQ(d->TransformIdentifier("Customer"), "Customer");

    d->SetReservedWordStrategy(rwsQuoteOnDemand);
    EXPECT_EQ(d->TransformIdentifier("Order"), quoted);
    EXPECT_EQ(d->TransformIdentifier("Customer"), "Customer");

    // The reserved-word list plays no part here: "Customer" is quoted too.
    d->SetReservedWordStrategy(rwsAlwaysQuote);
    EXPECT_EQ(d->TransformIdentifier("Order"), quoted);
    EXPECT_EQ(d->TransformIdentifier("Customer"), quotedCustomer);
  }
  // "Name" is reserved on four dialects only.
  for (TSQLDialect dialect : kAllDialects) {
    auto d = Make(dialect);
    d->SetReservedWordStrategy(rwsAppendChar);
    // The expected set is written out instead of being asked from IsReservedWord, so a mistake in
    // a word list cannot confirm itself.
    const bool reserved = dialect == dVanilla || dialect == dPostGres || dialect == dSQLServer || dialect == dOracle;
    EXPECT_EQ(d->TransformIdentifier("Name"), reserved ? "Name_" : "Name") << TDialectHelper::ToString(dialect);
  }
}

// Counts the word-list and membership calls, so that unused lists can be observed.
class TCountingDriver : public TSQLDriverVanilla {
public:
  using TSQLDriverVanilla::TSQLDriverVanilla;
  // Both counting overrides hand on to the vanilla driver, so the results stay real and only the
  // number of calls is observed.
  bool IsReservedWord(const std::string& aWord) const override {
    ++ReservedCalls;
    return TSQLDriverVanilla::IsReservedWord(aWord);
  }
  TUTF8StringArray GetReservedWords() const override {
    ++ListCalls;
    return TSQLDriverVanilla::GetReservedWords();
  }
  // Quotes with angle brackets, so that strategies are seen to use the virtual operation.
  std::string QuoteIdentifier(const std::string& aIdentifier) const override { return "<" + aIdentifier + ">"; }
  // Mutable, because the overrides that count are const.
  mutable int ReservedCalls = 0;
  mutable int ListCalls = 0;
  DV_CLASS(TCountingDriver, TSQLDriverVanilla);
};

// The calls run from strategies that need no list to those that do, and the counters are never
// reset, so each check covers everything before it. The order of the steps matters for the
// expected totals.
TEST(DvDriverReservedWords, ListIsReadOnceAndOnlyWhenAStrategyNeedsIt) {
  TCountingDriver d(dVanilla);
  EXPECT_EQ(d.TransformIdentifier("Order"), "Order");
  EXPECT_EQ(d.ReservedCalls, 0);
  EXPECT_EQ(d.ListCalls, 0);

  d.SetReservedWordStrategy(rwsAlwaysQuote);
  // The angle brackets come from the override above, so this also proves that TransformIdentifier
  // calls the virtual QuoteIdentifier instead of adding quote characters itself.
  EXPECT_EQ(d.TransformIdentifier("Customer"), "<Customer>");
  EXPECT_EQ(d.ReservedCalls, 0);

  d.SetReservedWordStrategy(rwsQuoteOnDemand);
  EXPECT_EQ(d.TransformIdentifier("Order"), "<Order>");
  EXPECT_EQ(d.TransformIdentifier("Customer"), "Customer");
  d.SetReservedWordStrategy(rwsAppendChar);
  EXPECT_EQ(d.TransformIdentifier("select"), "select_");
  // Two lookups come from quoting on demand and one from appending; the calls under the first two
  // strategies added none.
  EXPECT_EQ(d.ReservedCalls, 3);
  // The first of the three lookups reads the list and the other two reuse it, even though the
  // strategy changed in between.
  EXPECT_EQ(d.ListCalls, 1);
}

// ---------------------------------------------------------------------------------------------

class TAppDriver : public TSQLDriverSQLite {
public:
  // The quote character is set after the SQLite constructor has run, so a single quote on a
  // created driver proves that the factory ran this constructor. The dialect is passed through
  // unchanged, which lets the class serve a dialect other than SQLite.
  explicit TAppDriver(TSQLDialect aDialect) : TSQLDriverSQLite(aDialect) { FQuoteChar = "'"; }
  DV_CLASS(TAppDriver, TSQLDriverSQLite);
};

// Registrations belong to the class TSQLDriver and not to a driver object, so they outlive the
// test that made them. Tests that register a class should use this fixture; otherwise later tests
// could get the wrong driver from Make.
class DvDriverFactory : public testing::Test {
protected:
  // GoogleTest runs this even after a fatal assertion, so a failing test does not leave its class
  // registered. Registering nullptr restores the built-in class and does no harm where nothing was
  // registered.
  void TearDown() override {
    for (TSQLDialect d : kAllDialects) TSQLDriver::RegisterDriver(d, nullptr);
  }
};

TEST_F(DvDriverFactory, CreatesTheBuiltInClassOfEachDialect) {
  for (const TDialectAnswers& a : kAnswers) {
    auto d = Make(a.Dialect);
    EXPECT_EQ(d->ClassName(), a.ClassName);
    EXPECT_EQ(d->ClassType()->ClassName(), a.ClassName);
  }
  auto fb3 = Make(dFirebird3);
  EXPECT_NE(dynamic_cast<TSQLDriverFirebird3*>(fb3.get()), nullptr);
  // Firebird 3 is a subclass of the Firebird driver, so code that tests for the latter also
  // accepts the former. The library's own class information has to agree with the C++ inheritance,
  // which the next check compares.
  EXPECT_NE(dynamic_cast<TSQLDriverFirebird*>(fb3.get()), nullptr);
  EXPECT_TRUE(fb3->InheritsFrom(TSQLDriverFirebird::StaticClass()));
  // A value outside the declared ones gets the plain driver.
  auto other = Make(static_cast<TSQLDialect>(42));
  EXPECT_EQ(other->ClassName(), "TSQLDriver");
}

TEST_F(DvDriverFactory, RegisteredClassReplacesTheBuiltInOneUntilRemoved) {
  TSQLDriver::RegisterDriver(dSQLite, SQLDriverClass<TAppDriver>());
  auto d = Make(dSQLite);
  EXPECT_EQ(d->ClassName(), "TAppDriver");
  EXPECT_EQ(d->Dialect(), dSQLite);
  EXPECT_EQ(d->QuoteChar(), "'");  // its own constructor ran
  // A registration replaces the class for one dialect only.
  EXPECT_EQ(Make(dMySQL)->ClassName(), "TSQLDriverMySQL");

  // Drivers that exist keep their class.
  TSQLDriver::RegisterDriver(dSQLite, nullptr);
  EXPECT_EQ(d->ClassName(), "TAppDriver");
  EXPECT_EQ(Make(dSQLite)->ClassName(), "TSQLDriverSQLite");

  // A class registered for another dialect is created with that dialect.
  TSQLDriver::RegisterDriver(dOracle, SQLDriverClass<TAppDriver>());
  auto o = Make(dOracle);
  EXPECT_EQ(o->ClassName(), "TAppDriver");
  // The class descends from the SQLite driver, yet reports Oracle: the dialect comes from the
  // factory call and not from the class.
  EXPECT_EQ(o->Dialect(), dOracle);
  EXPECT_EQ(SQLDriverClass<TAppDriver>()->ClassType(), TAppDriver::StaticClass());
}

// ---------------------------------------------------------------------------------------------

class TMySQLiteBridgeConnection : public TObject {
public:
  // The name contains both "MySQL" and "SQLite", so detection must prefer SQLite to get it right.
  DV_CLASS(TMySQLiteBridgeConnection, TObject);
};
class TPostgresConnection : public TObject {
public:
  DV_CLASS(TPostgresConnection, TObject);
};
class TMyIBConnection : public TPostgresConnection {
public:
  // The parent's name is detected as dVanilla, so a Firebird result can only come from this
  // class's own name.
  DV_CLASS(TMyIBConnection, TPostgresConnection);
};

// Matching ignores case and finds the marker anywhere in the name. When two markers occur, a fixed
// precedence decides: "TPQConnectionOracle" gives PostgreSQL and "TOracleMSSQL" gives SQL Server.
// PostgreSQL is known by "PQ", so "TPostgresConnection" falls back to dVanilla, and a 3 in a
// Firebird name does not select dFirebird3.
TEST(DvDriverDetect, DialectFromClassName) {
  const std::pair<const char*, TSQLDialect> cases[] = {
      {"TSQLite3Connection", dSQLite},    {"TMySQLiteBridge", dSQLite},
      {"TPQConnection", dPostGres},       {"TPostgresConnection", dVanilla},
      {"TIBConnection", dFirebird},       {"TFirebirdConnection", dFirebird},
      {"TFirebird3Connection", dFirebird}, {"TMySQL80Connection", dMySQL},
      {"tmysql57connection", dMySQL},     {"TMSSQLConnection", dSQLServer},
      {"TOracleConnection", dOracle},     {"TSQLConnector", dVanilla},
      {"TODBCConnection", dVanilla},      {"", dVanilla},
      {"TPQConnectionOracle", dPostGres}, {"TOracleMSSQL", dSQLServer},
  };
  for (const auto& [name, dialect] : cases) EXPECT_EQ(DetectDialectFromClassName(name), dialect) << name;
}

TEST(DvDriverDetect, DialectFromConnectionObjectUsesTheMostDerivedClass) {
  TMySQLiteBridgeConnection bridge;
  TPostgresConnection postgres;
  TMyIBConnection ib;
  EXPECT_EQ(DetectDialectFromConnection(&bridge), dSQLite);
  EXPECT_EQ(DetectDialectFromConnection(&postgres), dVanilla);
  // The pointer has the parent's type, so this checks that the object's run-time class is used and
  // not the declared one.
  const TPostgresConnection* asBase = &ib;
  EXPECT_EQ(DetectDialectFromConnection(asBase), dFirebird);
  EXPECT_EQ(DetectDialectFromConnection(TMyIBConnection::StaticClass()), dFirebird);

  try {
    // A bare nullptr would fit both the object and the class overload, so the cast chooses which
    // one is tested.
    DetectDialectFromConnection(static_cast<const TObject*>(nullptr));
    ADD_FAILURE() << "nil connection accepted";
  } catch (const EDorv& e) {
    EXPECT_EQ(e.Message(), "Connection is nil");
  }
  EXPECT_THROW(DetectDialectFromConnection(static_cast<TClass>(nullptr)), EDorv);
}

}  // namespace
