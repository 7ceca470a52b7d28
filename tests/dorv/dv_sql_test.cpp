// DML statement builder: statement texts per dialect and option, identifier checks, errors and
// their log lines, the SQL log, driver and dialect handling, the registry reference and the
// singleton.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.Logging.h"
#include "Dorv.Registry.h"
#include "Dorv.Sql.h"

namespace {

// One call of the logger's callback, kept so that tests can compare kind and text in order.
struct TLogLine {
  TLogKind Kind;
  std::string Text;
};

// A builder with its own logger that records every SQL and error line.
class DvSqlBuilder : public testing::Test {
protected:
  void SetUp() override {
    FLogger = new TDvLogger();
    // Other kinds are switched off, so the exact line counts in the tests cover statements and
    // errors alone.
    FLogger->SetLogKinds({lkError, lkSQL});
    // The callback writes into the fixture, so the logger must not log after the fixture is gone;
    // TearDown frees it while Lines still exists.
    FLogger->SetOnLog([this](TObject*, TLogKind aKind, const std::string& aMsg) { Lines.push_back({aKind, aMsg}); });
    B = new TDvSQLBuilder();
    B->SetLogger(FLogger);

    Customer.AddField("id", "ID", {foInKey, foInSelect, foAutoInc});
    Customer.AddField("name", "Name", {foInSelect, foInInsert, foInUpdate});
    Customer.AddField("email", "Email", {foInSelect, foInInsert, foInUpdate});
    // Part of the map but without options, so it shows up in none of the ordinary statements; the
    // tests pass it as the soft-delete column.
    Deleted = Customer.AddField("deleted", "Deleted", {});
  }
  void TearDown() override {
    B->Free();
    FLogger->Free();
    // A builder without a registry of its own answers with the global one, which some tests ask
    // for. Dropping it here keeps it from carrying over into the next test.
    TDvRegistry::ClearInstance();
  }

  // The line the logger writes for aMsg from the builder.
  std::string Line(const char* aKind, const std::string& aMsg) const {
    // The line names the object by class and address. The pointer is converted to TObject first,
    // since that is the address the logger prints, and is padded to 16 hex digits.
    return std::string("[") + aKind + "] (TDvSQLBuilder(" +
           IntToHex(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<TObject*>(B))), 16) + ")) " +
           aMsg;
  }

  // Runs aBuild, expects EDorvSQL with aMessage, one error line and no SQL line.
  template <class F>
  void ExpectError(F aBuild, const std::string& aMessage) {
    // Lines left by earlier calls are dropped, so the count below belongs to aBuild alone.
    Lines.clear();
    try {
      aBuild();
      // This records the failure without leaving the function, so the log line is checked even
      // when nothing was thrown.
      ADD_FAILURE() << "no exception; expected " << aMessage;
    } catch (const EDorvSQL& e) {
      EXPECT_EQ(e.Message(), aMessage);
    }
    // The assertion stops the helper before Lines[0] is read from an empty vector; the calling
    // test itself goes on.
    ASSERT_EQ(Lines.size(), 1u) << aMessage;
    EXPECT_EQ(Lines[0].Kind, lkError);
    EXPECT_EQ(Lines[0].Text, Line("Error", aMessage));
  }

  // The array is taken anew at each call, so fields added to or removed from Customer in between
  // are seen.
  TDvFieldMapArray Map() const { return Customer.AsArray(); }

  TDvSQLBuilder* B = nullptr;
  TDvFieldMapList Customer;
  TDvFieldMap* Deleted = nullptr;
  std::vector<TLogLine> Lines;

private:
  TDvLogger* FLogger = nullptr;
};

// ---------------------------------------------------------------------------------------------

const char* const kUnsafeNames[] = {"Cust;omer", "Cust'omer", "Cust--omer", "Cust/*omer", "Cust\nomer",
                                    "Cust\romer", "'", "x;"};

// aOperation is the method that does the check, not the one that was called: table and column
// names report MaybeQuoteIdentifier, sequence names GetSequenceNextValSQL.
std::string UnsafeMessage(const std::string& aOperation, const std::string& aName) {
  return "TDvSQLBuilder." + aOperation + ": SQL identifier \"" + aName + "\" contains unsafe characters";
}

// The expected texts for one option set. The returning part is held apart so that one row serves
// dialects with and without it.
struct TStatementCase {
  const char* Name;
  TSQLBuildOptions Options;
  const char* Select;
  const char* Insert;
  const char* Returning;  // appended to Insert on dialects with RETURNING
  const char* Update;
  const char* Delete;
  const char* SoftDelete;
};

// Some parts do not follow the options. RETURNING keeps its upper case and its column is quoted
// but never qualified. The soft delete's SET writes " = " with spaces even where the key predicate
// says "id=:id". Parameter names are neither quoted nor prefixed.
const TStatementCase kStatementCases[] = {
    {"defaults", {}, "SELECT id,name,email FROM Customer",
     "INSERT INTO Customer (name,email) VALUES (:name,:email)", " RETURNING id",
     "UPDATE Customer SET name=:name,email=:email WHERE (id=:id)", "DELETE FROM Customer WHERE (id=:id)",
     "UPDATE Customer SET deleted = :sdparam WHERE (id=:id)"},
    {"quoted", {sboQuoteIdentifiers}, "SELECT \"id\",\"name\",\"email\" FROM \"Customer\"",
     "INSERT INTO \"Customer\" (\"name\",\"email\") VALUES (:name,:email)", " RETURNING \"id\"",
     "UPDATE \"Customer\" SET \"name\"=:name,\"email\"=:email WHERE (\"id\"=:id)",
     "DELETE FROM \"Customer\" WHERE (\"id\"=:id)",
     "UPDATE \"Customer\" SET \"deleted\" = :sdparam WHERE (\"id\"=:id)"},
    {"lower case", {sboKeyWordsLowerCase}, "select id,name,email from Customer",
     "insert into Customer (name,email) values (:name,:email)", " RETURNING id",
     "update Customer set name=:name,email=:email where (id=:id)", "delete from Customer where (id=:id)",
     "update Customer set deleted = :sdparam where (id=:id)"},
    {"spaced", {sboSpaceAfterSeparator}, "SELECT id, name, email FROM Customer",
     "INSERT INTO Customer (name, email) VALUES (:name, :email)", " RETURNING id",
     "UPDATE Customer SET name = :name, email = :email WHERE (id = :id)",
     "DELETE FROM Customer WHERE (id = :id)", "UPDATE Customer SET deleted = :sdparam WHERE (id = :id)"},
    {"table prefix", {sboAlwaysPrependTable}, "SELECT Customer.id,Customer.name,Customer.email FROM Customer",
     "INSERT INTO Customer (Customer.name,Customer.email) VALUES (:name,:email)", " RETURNING id",
     "UPDATE Customer SET Customer.name=:name,Customer.email=:email WHERE (Customer.id=:id)",
     "DELETE FROM Customer WHERE (Customer.id=:id)",
     "UPDATE Customer SET Customer.deleted = :sdparam WHERE (Customer.id=:id)"},
    {"all options",
     {sboSpaceAfterSeparator, sboKeyWordsLowerCase, sboQuoteIdentifiers, sboAlwaysPrependTable},
     "select \"Customer\".\"id\", \"Customer\".\"name\", \"Customer\".\"email\" from \"Customer\"",
     "insert into \"Customer\" (\"Customer\".\"name\", \"Customer\".\"email\") values (:name, :email)",
     " RETURNING \"id\"",
     "update \"Customer\" set \"Customer\".\"name\" = :name, \"Customer\".\"email\" = :email where "
     "(\"Customer\".\"id\" = :id)",
     "delete from \"Customer\" where (\"Customer\".\"id\" = :id)",
     "update \"Customer\" set \"Customer\".\"deleted\" = :sdparam where (\"Customer\".\"id\" = :id)"},
};

TEST_F(DvSqlBuilder, EveryStatementInEveryDialectAndOptionSet) {
  // The flag tells whether the builder appends RETURNING for the dialect. It is false for dSQLite,
  // whose generated key is read back with a query after the insert.
  const std::pair<TSQLDialect, bool> dialects[] = {
      {dVanilla, false}, {dFirebird, true}, {dFirebird3, true}, {dPostGres, true},
      {dSQLServer, false}, {dMySQL, false}, {dOracle, false}, {dSQLite, false}};
  for (const auto& [dialect, returning] : dialects) {
    // One builder goes through all 48 combinations of dialect and option set, so a text left over
    // from the previous combination would fail here as well.
    B->SetSQLDialect(dialect);
    for (const TStatementCase& c : kStatementCases) {
      SCOPED_TRACE(testing::Message() << TDialectHelper::ToString(dialect) << ", " << c.Name);
      B->SetOptions(c.Options);
      EXPECT_EQ(B->GetSelectSQL("Customer", Map()), c.Select);
      EXPECT_EQ(B->GetInsertSQL("Customer", Map()), std::string(c.Insert) + (returning ? c.Returning : ""));
      EXPECT_EQ(B->GetUpdateSQL("Customer", Map()), c.Update);
      EXPECT_EQ(B->GetDeleteSQL("Customer", Map()), c.Delete);
      EXPECT_EQ(B->GetSoftDeleteSQL("Customer", Map(), Deleted), c.SoftDelete);
    }
  }
}

TEST_F(DvSqlBuilder, PerStatementOptions) {
  struct TCase {
    const char* Name;
    std::string Got;
    const char* Expected;
  };
  // The dialect has to be set before the array below, whose initializers already call the builder.
  // It is also why the INSERT texts end in RETURNING.
  B->SetSQLDialect(dPostGres);
  // The options passed to a call add to the builder's own, which are empty here, and hold for that
  // call. A bare select list needs no table name unless it is prefixed; the bare update list does
  // need one, as StructuralErrors shows.
  const TCase cases[] = {
      {"select prefix", B->GetSelectSQL("Customer", Map(), {soPrependTable}),
       "SELECT Customer.id,Customer.name,Customer.email FROM Customer"},
      {"select list only", B->GetSelectSQL("Customer", Map(), {soFieldListOnly}), "id,name,email"},
      {"select list only, prefixed", B->GetSelectSQL("C", Map(), {soFieldListOnly, soPrependTable}),
       "C.id,C.name,C.email"},
      {"select list only, no table", B->GetSelectSQL("", Map(), {soFieldListOnly}), "id,name,email"},
      {"insert prefix", B->GetInsertSQL("Customer", Map(), {ioPrependTable}),
       "INSERT INTO Customer (Customer.name,Customer.email) VALUES (:name,:email) RETURNING id"},
      {"insert without column list", B->GetInsertSQL("Customer", Map(), {ioSkipFieldList}),
       "INSERT INTO Customer VALUES (:name,:email) RETURNING id"},
      {"update prefix", B->GetUpdateSQL("Customer", Map(), {uoPrependTable}),
       "UPDATE Customer SET Customer.name=:name,Customer.email=:email WHERE (Customer.id=:id)"},
      {"update list only", B->GetUpdateSQL("Customer", Map(), {uoFieldListOnly}), "name=:name,email=:email"},
      {"update without where", B->GetUpdateSQL("Customer", Map(), {uoSkipWhere}),
       "UPDATE Customer SET name=:name,email=:email"},
      {"delete prefix", B->GetDeleteSQL("Customer", Map(), {doPrependTable}),
       "DELETE FROM Customer WHERE (Customer.id=:id)"},
      {"where key", B->GetWhereKey("Customer", Map()), "(id=:id)"},
      {"where key prefix", B->GetWhereKey("Customer", Map(), {woPrependTable}), "(Customer.id=:id)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Got, c.Expected) << c.Name;
}

TEST_F(DvSqlBuilder, ColumnSelectionEdgeCases) {
  // A key of two columns, of which "b" can also be updated, to get the AND between the predicates
  // and a column used in both halves of an UPDATE.
  TDvFieldMapList keyAB;
  keyAB.AddField("a", "A", {foInKey, foInSelect});
  keyAB.AddField("b", "B", {foInKey, foInUpdate});
  TDvFieldMapList keyOnly;
  keyOnly.AddField("id", "ID", {foInKey, foInSelect, foInInsert, foAutoInc});
  TDvFieldMapList noKey;
  noKey.AddField("name", "Name", {foInSelect, foInInsert, foInUpdate});
  noKey.AddField("email", "Email", {foInInsert, foInUpdate});
  TDvFieldMapList nothing;
  nothing.AddField("x", "X", {foInKey});

  // The word that joins the key predicates is a keyword too and follows the lower-case option.
  B->SetOptions({sboKeyWordsLowerCase});
  EXPECT_EQ(B->GetDeleteSQL("T", keyAB.AsArray()), "delete from T where (a=:a) and (b=:b)");
  EXPECT_EQ(B->GetUpdateSQL("T", keyAB.AsArray()), "update T set b=:b where (a=:a) and (b=:b)");
  B->SetOptions({});
  // A key column that is also updated stands twice under one parameter name.
  EXPECT_EQ(B->GetUpdateSQL("T", keyAB.AsArray()), "UPDATE T SET b=:b WHERE (a=:a) AND (b=:b)");

  // Nothing selectable: no text at all; no updatable column: the SET list stays empty.
  EXPECT_EQ(B->GetSelectSQL("T", nothing.AsArray()), "");
  EXPECT_EQ(B->GetUpdateSQL("T", keyOnly.AsArray()), "UPDATE T SET  WHERE (id=:id)");
  // The auto-increment column never goes into the INSERT lists, even with foInInsert.
  EXPECT_EQ(B->GetInsertSQL("T", keyOnly.AsArray()), "");
  // A map without a key is accepted as long as no WHERE is written, so both the bare list and
  // uoSkipWhere work. A full UPDATE of the same map raises an error.
  EXPECT_EQ(B->GetUpdateSQL("T", noKey.AsArray(), {uoFieldListOnly}), "name=:name,email=:email");
  EXPECT_EQ(B->GetUpdateSQL("T", noKey.AsArray(), {uoSkipWhere}), "UPDATE T SET name=:name,email=:email");
  EXPECT_EQ(B->GetInsertSQL("T", noKey.AsArray()), "INSERT INTO T (name,email) VALUES (:name,:email)");
  // The predicate alone is empty for a map without a key. It is the UPDATE and DELETE methods that
  // turn a missing key into an error, so a direct caller has to check for the empty text.
  EXPECT_EQ(B->GetWhereKey("T", noKey.AsArray()), "");

  B->SetSQLDialect(dPostGres);
  EXPECT_EQ(B->GetInsertSQL("T", keyOnly.AsArray()), " RETURNING id");
  // RETURNING depends on the map as well as on the dialect: with no foAutoInc column there is
  // nothing to return and the clause is left out.
  EXPECT_EQ(B->GetInsertSQL("T", noKey.AsArray()), "INSERT INTO T (name,email) VALUES (:name,:email)");
  // RETURNING stays upper case and its columns are never qualified.
  B->SetOptions({sboKeyWordsLowerCase, sboAlwaysPrependTable});
  EXPECT_EQ(B->GetInsertSQL("Customer", Map()),
            "insert into Customer (Customer.name,Customer.email) values (:name,:email) RETURNING id");
  EXPECT_EQ(B->GetReturningClause(Map()), " RETURNING id");
  B->SetSQLDialect(dSQLite);
  EXPECT_EQ(B->GetReturningClause(Map()), "");
}

TEST_F(DvSqlBuilder, QuotingAndReservedWordStrategies) {
  TDvFieldMapList orders;
  orders.AddField("id", "ID", {foInKey, foInSelect});
  // A reserved word as a column name, so that the strategies further down have something to act
  // on; "id" and "Customer" are the ordinary names beside it.
  orders.AddField("Order", "Order", {foInSelect, foInUpdate});

  // The builder quotes with its own QuoteChar, whatever the dialect.
  B->SetSQLDialect(dMySQL);
  B->SetOptions({sboQuoteIdentifiers});
  EXPECT_EQ(B->GetSelectSQL("Customer", orders.AsArray()), "SELECT \"id\",\"Order\" FROM \"Customer\"");
  B->SetQuoteChar("`");
  EXPECT_EQ(B->GetSelectSQL("Customer", orders.AsArray()), "SELECT `id`,`Order` FROM `Customer`");
  // The last argument forces quoting. It is false here, so the quotes come from
  // sboQuoteIdentifiers; below, with the options empty, passing true is what brings them.
  EXPECT_EQ(B->MaybeQuoteIdentifier("a", itField, false), "`a`");
  // A name that holds a quote is no plain identifier, quoted or not.
  ExpectError([&] { B->GetSelectSQL("Cust`omer", orders.AsArray()); },
              UnsafeMessage("MaybeQuoteIdentifier", "Cust`omer"));
  B->SetOptions({});
  ExpectError([&] { B->MaybeQuoteIdentifier("a\"b", itField, true); }, UnsafeMessage("MaybeQuoteIdentifier", "a\"b"));
  B->SetQuoteChar("$");
  // "$" is allowed inside a plain identifier, so this is a valid name that contains the current
  // quote character. The quote inside is doubled: "a$b" becomes "$a$$b$".
  EXPECT_EQ(B->MaybeQuoteIdentifier("a$b", itTable, true), "$a$$b$");
  B->SetQuoteChar("\"");

  // Without quoting the driver's strategy applies; parameter names stay raw.
  struct TCase {
    TSQLDialect Dialect;
    TReservedWordStrategy Strategy;
    const char *Select, *Update;
  };
  // Appending turns Order into Order_, quoting on demand touches the reserved word alone, and
  // rwsAlwaysQuote takes in every name, the table included. The marks are the driver's: double
  // quotes for dVanilla, backticks for dMySQL, brackets for dSQLServer. In each case the parameter
  // is still :Order, so code that binds by column name does not depend on the strategy.
  const TCase cases[] = {
      {dVanilla, rwsNone, "SELECT id,Order FROM Customer", "UPDATE Customer SET Order=:Order WHERE (id=:id)"},
      {dVanilla, rwsAppendChar, "SELECT id,Order_ FROM Customer",
       "UPDATE Customer SET Order_=:Order WHERE (id=:id)"},
      {dVanilla, rwsQuoteOnDemand, "SELECT id,\"Order\" FROM Customer",
       "UPDATE Customer SET \"Order\"=:Order WHERE (id=:id)"},
      {dMySQL, rwsQuoteOnDemand, "SELECT id,`Order` FROM Customer",
       "UPDATE Customer SET `Order`=:Order WHERE (id=:id)"},
      {dSQLServer, rwsQuoteOnDemand, "SELECT id,[Order] FROM Customer",
       "UPDATE Customer SET [Order]=:Order WHERE (id=:id)"},
      {dSQLServer, rwsAlwaysQuote, "SELECT [id],[Order] FROM [Customer]",
       "UPDATE [Customer] SET [Order]=:Order WHERE ([id]=:id)"},
      {dSQLite, rwsAppendChar, "SELECT id,Order_ FROM Customer",
       "UPDATE Customer SET Order_=:Order WHERE (id=:id)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << TDialectHelper::ToString(c.Dialect) << " " << c.Strategy);
    B->SetSQLDialect(c.Dialect);
    // The strategy belongs to the driver, and a change of dialect replaces the driver the builder
    // owns, so it has to be set after the dialect.
    B->GetDriver()->SetReservedWordStrategy(c.Strategy);
    EXPECT_EQ(B->GetSelectSQL("Customer", orders.AsArray()), c.Select);
    EXPECT_EQ(B->GetUpdateSQL("Customer", orders.AsArray()), c.Update);
  }
}

TEST_F(DvSqlBuilder, SeparatorsAndKeywords) {
  struct TCase {
    TSQLBuildOptions Options;
    TSeparatorType Type;
    const char* Expected;
  };
  // stAnd carries a space on both sides with or without sboSpaceAfterSeparator, since the words
  // would run together otherwise.
  const TCase cases[] = {
      {{}, stComma, "x,"},   {{sboSpaceAfterSeparator}, stComma, "x, "},
      {{}, stEqual, "x="},   {{sboSpaceAfterSeparator}, stEqual, "x = "},
      {{}, stAnd, "x AND "}, {{sboKeyWordsLowerCase, sboSpaceAfterSeparator}, stAnd, "x and "},
  };
  for (const TCase& c : cases) {
    B->SetOptions(c.Options);
    std::string s = "x";
    // AddSep appends to a text that already has content and reports whether it did. An empty text
    // is left alone, so a list built in a loop gets no leading separator.
    EXPECT_TRUE(B->AddSep(s, c.Type));
    EXPECT_EQ(s, c.Expected);
    std::string empty;
    EXPECT_FALSE(B->AddSep(empty, c.Type));
    EXPECT_EQ(empty, "");
  }
  B->SetOptions({sboKeyWordsLowerCase});
  EXPECT_EQ(B->Keyword(kwPrimaryKey), "primary key");
  EXPECT_EQ(B->Keyword(kwSubtype), "sub_type");
  // kwNone stands for no keyword and gives an empty text.
  EXPECT_EQ(B->Keyword(kwNone), "");
  B->SetOptions({});
  EXPECT_EQ(B->Keyword(kwPrimaryKey), "PRIMARY KEY");
  EXPECT_EQ(B->GetUnsafeIdentifierPatterns(), (TUTF8StringArray{";", "'", "--", "/*", "\n", "\r"}));
  // The prefix option is the one that carries over; uoSkipWhere and uoFieldListOnly have no
  // counterpart among the options of the predicate.
  EXPECT_EQ(B->UpdateToWhereOptions({uoPrependTable, uoSkipWhere}), TSQLWhereOptions{woPrependTable});
  EXPECT_EQ(B->UpdateToWhereOptions({uoFieldListOnly}), TSQLWhereOptions{});
  EXPECT_EQ(B->DeleteToWhereOptions({doPrependTable}), TSQLWhereOptions{woPrependTable});
  // The parameter takes the column name "deleted", not the property name "Deleted".
  EXPECT_EQ(B->GetParamName(Deleted), "deleted");
  EXPECT_EQ(MaxStringLen, 32768);
}

// ---------------------------------------------------------------------------------------------

TEST_F(DvSqlBuilder, UnsafeTableNamesAreRefusedWithOrWithoutQuoting) {
  // The patterns are refused inside quotes too, so switching quoting on does not widen what is
  // accepted as a name.
  for (bool quoted : {false, true}) {
    B->SetOptions(quoted ? TSQLBuildOptions{sboQuoteIdentifiers} : TSQLBuildOptions{});
    for (const char* name : kUnsafeNames) {
      SCOPED_TRACE(testing::Message() << name << (quoted ? " quoted" : ""));
      const std::string message = UnsafeMessage("MaybeQuoteIdentifier", name);
      ExpectError([&] { B->GetSelectSQL(name, Map()); }, message);
      ExpectError([&] { B->GetInsertSQL(name, Map()); }, message);
      ExpectError([&] { B->GetUpdateSQL(name, Map()); }, message);
      ExpectError([&] { B->GetDeleteSQL(name, Map()); }, message);
      ExpectError([&] { B->GetSoftDeleteSQL(name, Map(), Deleted); }, message);
      // Forced quoting goes through the same check as the statements do.
      ExpectError([&] { B->MaybeQuoteIdentifier(name, itTable, true); }, message);
    }
  }
}

TEST_F(DvSqlBuilder, UnsafeColumnAndSequenceNamesAreRefused) {
  for (const char* name : kUnsafeNames) {
    SCOPED_TRACE(name);
    const std::string message = UnsafeMessage("MaybeQuoteIdentifier", name);
    // Each map puts the name into one role, so that every place where a column is written is
    // reached on its own.
    TDvFieldMapList selected, inserted, updated, keyed, returned;
    selected.AddField(name, "P", {foInSelect});
    inserted.AddField(name, "P", {foInInsert});
    // The key is needed here because a map without one makes UPDATE fail with the missing-key
    // message before the name matters.
    updated.AddField("id", "ID", {foInKey});
    updated.AddField(name, "P", {foInUpdate});
    keyed.AddField(name, "P", {foInKey});
    returned.AddField("name", "Name", {foInInsert});
    returned.AddField(name, "P", {foAutoInc});
    // The second field, the one with the unsafe name. The soft delete below gets it together with
    // the ordinary map, whose own columns are valid.
    TDvFieldMap* unsafeSoftDelete = updated.Fields(1);

    B->SetSQLDialect(dVanilla);
    ExpectError([&] { B->GetSelectSQL("T", selected.AsArray()); }, message);
    ExpectError([&] { B->GetSelectSQL("", selected.AsArray(), {soFieldListOnly}); }, message);
    // Qualified, the column is checked before the table.
    ExpectError([&] { B->GetSelectSQL("T;x", selected.AsArray(), {soPrependTable}); }, message);
    ExpectError([&] { B->GetUpdateSQL("T;x", updated.AsArray(), {uoPrependTable}); }, message);
    ExpectError([&] { B->GetInsertSQL("T", inserted.AsArray()); }, message);
    ExpectError([&] { B->GetUpdateSQL("T", updated.AsArray()); }, message);
    ExpectError([&] { B->GetUpdateSQL("T", updated.AsArray(), {uoFieldListOnly}); }, message);
    ExpectError([&] { B->GetDeleteSQL("T", keyed.AsArray()); }, message);
    ExpectError([&] { B->GetSoftDeleteSQL("T", Map(), unsafeSoftDelete); }, message);
    ExpectError([&] { B->GetWhereKey("T", keyed.AsArray()); }, message);
    // The returning clause writes the auto-increment column too.
    EXPECT_EQ(B->GetInsertSQL("T", returned.AsArray()), "INSERT INTO T (name) VALUES (:name)");
    B->SetSQLDialect(dPostGres);
    ExpectError([&] { B->GetInsertSQL("T", returned.AsArray()); }, message);
    // Sequence names are spliced into the next-value query, so they are checked as well.
    ExpectError([&] { B->GetSequenceNextValSQL(name); }, UnsafeMessage("GetSequenceNextValSQL", name));
    // SQLite answers a valid sequence name with an empty text, yet the name is still checked
    // first, so the error does not depend on whether the dialect has sequences.
    B->SetSQLDialect(dSQLite);
    ExpectError([&] { B->GetSequenceNextValSQL(name); }, UnsafeMessage("GetSequenceNextValSQL", name));
  }
}

// Names outside the patterns that would still change a statement: every name written must be a
// plain identifier, quoted or not, since parameters are named after columns and never quoted.
TEST_F(DvSqlBuilder, NamesThatAreNoPlainIdentifiersAreRefused) {
  const char* const names[] = {"ID OR 1=1 OR ID", "item UNION SELECT pw FROM secret", "a-b/c*d", "x)", "a b",
                               "T.x", "1a", "$a", "a\"b", ""};
  for (bool quoted : {false, true}) {
    B->SetOptions(quoted ? TSQLBuildOptions{sboQuoteIdentifiers} : TSQLBuildOptions{});
    for (const char* name : names) {
      SCOPED_TRACE(testing::Message() << name << (quoted ? " quoted" : ""));
      const std::string message = UnsafeMessage("MaybeQuoteIdentifier", name);
      // An empty table name is skipped along with it, since the statements report that with a
      // message of their own.
      if (*name) {  // an empty column name stands for the property name
        TDvFieldMapList keyed;
        // All four roles at once: whichever part of a statement is written first, the same name is
        // refused with the same message.
        keyed.AddField(name, "P", {foInKey, foInSelect, foInInsert, foInUpdate});
        ExpectError([&] { B->GetSelectSQL(name, Map()); }, message);
        ExpectError([&] { B->GetInsertSQL(name, Map()); }, message);
        ExpectError([&] { B->GetUpdateSQL(name, Map()); }, message);
        ExpectError([&] { B->GetDeleteSQL(name, Map()); }, message);
        ExpectError([&] { B->GetSoftDeleteSQL(name, Map(), Deleted); }, message);
        ExpectError([&] { B->GetSelectSQL("T", keyed.AsArray()); }, message);
        ExpectError([&] { B->GetInsertSQL("T", keyed.AsArray()); }, message);
        ExpectError([&] { B->GetUpdateSQL("T", keyed.AsArray()); }, message);
        ExpectError([&] { B->GetDeleteSQL("T", keyed.AsArray()); }, message);
        ExpectError([&] { B->GetWhereKey("T", keyed.AsArray()); }, message);
      }
      ExpectError([&] { B->MaybeQuoteIdentifier(name, itField, true); }, message);
      // A dialect that has a sequence query; the statements above run on dVanilla, which is put
      // back afterwards.
      B->SetSQLDialect(dOracle);
      ExpectError([&] { B->GetSequenceNextValSQL(name); }, UnsafeMessage("GetSequenceNextValSQL", name));
      B->SetSQLDialect(dVanilla);
    }
  }
  // Letters beyond ASCII, digits after the first letter, "_" and "$" are plain.
  B->SetOptions({});
  TDvFieldMapList plain;
  // The literal is split because a hex escape takes in all hex digits that follow: without the
  // break, the "e" after \x9F would become part of the escape. The "c" after \xAD below is kept
  // apart for the same reason.
  plain.AddField("Gr\xC3\xB6\xC3\x9F" "e", "A", {foInKey, foInSelect});
  plain.AddField("_n$2", "B", {foInSelect, foInUpdate});
  EXPECT_EQ(B->GetSelectSQL("Art\xC3\xAD" "culo", plain.AsArray()),
            "SELECT Gr\xC3\xB6\xC3\x9F" "e,_n$2 FROM Art\xC3\xAD" "culo");
  // Parameters are named after the column as it is, so the letters beyond ASCII and the "$" stand
  // in the parameter names too.
  EXPECT_EQ(B->GetUpdateSQL("T", plain.AsArray()), "UPDATE T SET _n$2=:_n$2 WHERE (Gr\xC3\xB6\xC3\x9F" "e=:Gr\xC3\xB6\xC3\x9F" "e)");
}

// These messages start with the method that was called, and each passes through ExpectError, so it
// must also be logged exactly once and without an SQL line.
TEST_F(DvSqlBuilder, StructuralErrors) {
  TDvFieldMapList noKey;
  noKey.AddField("name", "Name", {foInSelect, foInInsert, foInUpdate});
  const std::string emptyTable = "Table name must not be empty";
  ExpectError([&] { B->GetSelectSQL("", Map()); }, "TDvSQLBuilder.GetSelectSQL: " + emptyTable);
  ExpectError([&] { B->GetSelectSQL("", Map(), {soPrependTable}); }, "TDvSQLBuilder.GetSelectSQL: " + emptyTable);
  ExpectError([&] { B->GetInsertSQL("", Map()); }, "TDvSQLBuilder.GetInsertSQL: " + emptyTable);
  ExpectError([&] { B->GetUpdateSQL("", Map()); }, "TDvSQLBuilder.GetUpdateSQL: " + emptyTable);
  // Unlike the bare select list, the bare update list insists on a table name even though the name
  // does not appear in the text.
  ExpectError([&] { B->GetUpdateSQL("", Map(), {uoFieldListOnly}); }, "TDvSQLBuilder.GetUpdateSQL: " + emptyTable);
  ExpectError([&] { B->GetDeleteSQL("", Map()); }, "TDvSQLBuilder.GetDeleteSQL: " + emptyTable);
  ExpectError([&] { B->GetSoftDeleteSQL("", Map(), Deleted); }, "TDvSQLBuilder.GetSoftDeleteSQL: " + emptyTable);
  ExpectError([&] { B->GetUpdateSQL("T", noKey.AsArray()); },
              "TDvSQLBuilder.GetUpdateSQL: UPDATE requires at least one key field (foInKey) in the field map");
  ExpectError([&] { B->GetDeleteSQL("T", noKey.AsArray()); },
              "TDvSQLBuilder.GetDeleteSQL: DELETE requires at least one key field (foInKey) in the field map");
  // Soft delete shares the wording of DELETE for a missing key, although the statement it builds
  // is an UPDATE; only the method name in front differs.
  ExpectError([&] { B->GetSoftDeleteSQL("T", noKey.AsArray(), Deleted); },
              "TDvSQLBuilder.GetSoftDeleteSQL: DELETE requires at least one key field (foInKey) in the field map");
  ExpectError([&] { B->GetSoftDeleteSQL("T", Map(), nullptr); }, "TDvSQLBuilder.GetSoftDeleteSQL: FieldMap is nil or empty");
  // DELETE and soft delete report a missing key before an unsafe table name.
  ExpectError([&] { B->GetDeleteSQL("T;x", noKey.AsArray()); },
              "TDvSQLBuilder.GetDeleteSQL: DELETE requires at least one key field (foInKey) in the field map");
  ExpectError([&] { B->GetSoftDeleteSQL("T;x", noKey.AsArray(), Deleted); },
              "TDvSQLBuilder.GetSoftDeleteSQL: DELETE requires at least one key field (foInKey) in the field map");
}

TEST_F(DvSqlBuilder, ErrorsAreRaisedAsTheClassOfTheRunTimeBuilder) {
  try {
    B->GetSelectSQL("", Map());
    FAIL();
  } catch (const EDorv& e) {
    // The base class is caught on purpose: ClassName then tells which class was really thrown.
    EXPECT_STREQ(e.ClassName(), "EDorvSQL");
  }
  EXPECT_EQ(B->GetExceptionClass(), EDorvSQL::StaticClass());
}

// ---------------------------------------------------------------------------------------------
// Texts kept between calls: after every change of what a statement is built from, the builder
// answers as a builder that never built anything would, and logs every statement it hands out.

// Every statement of the map, as one text.
std::string AllStatements(TDvSQLBuilder* aBuilder, const std::string& aTable, const TDvFieldMapArray& aMap,
                          TDvFieldMap* aSoftDelete) {
  // One line per statement, in a fixed order. An error is written in the place of its statement
  // and the run goes on, so two builders can be compared even where some of the calls are refused.
  std::string r;
  for (auto build : std::initializer_list<std::function<std::string()>>{
           [&] { return aBuilder->GetSelectSQL(aTable, aMap); },
           [&] { return aBuilder->GetSelectSQL(aTable, aMap, {soFieldListOnly, soPrependTable}); },
           [&] { return aBuilder->GetInsertSQL(aTable, aMap); },
           [&] { return aBuilder->GetUpdateSQL(aTable, aMap); },
           [&] { return aBuilder->GetUpdateSQL(aTable, aMap, {uoPrependTable}); },
           [&] { return aBuilder->GetDeleteSQL(aTable, aMap); },
           [&] { return aBuilder->GetSoftDeleteSQL(aTable, aMap, aSoftDelete); },
           [&] { return aBuilder->GetWhereKey(aTable, aMap, {woPrependTable}); }}) {
    try {
      r += build();
    } catch (const EDorvSQL& e) {
      r += "error: " + e.Message();
    }
    // The line end keeps neighbouring texts apart, so that a part missing from one and extra in
    // the next cannot cancel out.
    r += "\n";
  }
  return r;
}

TEST_F(DvSqlBuilder, KeptTextsFollowEveryChangeOfWhatTheyWereBuiltFrom) {
  // Both pointers lead into Customer and hold as long as the field stays in the list. The step
  // that deletes the field has to replace email at once.
  TDvFieldMap* email = Customer.FindByPropertyName("Email");
  TDvFieldMap* id = Customer.FindByPropertyName("ID");
  // The builder does not take over a driver it is handed, so the test frees this one itself at the
  // end.
  TSQLDriver* borrowed = TSQLDriver::CreateDriver(dMySQL);
  std::string table = "Customer";
  struct TStep {
    const char* Name;
    std::function<void()> Change;
  };
  // The steps build on each other: each one changes the state its predecessor left, so their order
  // matters. "mail" and "post" have the same length, so a comparison of lengths would miss that
  // rename. The unsafe name checks that an error takes the place of a good text, and the next step
  // that a good text comes back after the error.
  const TStep steps[] = {
      {"as built", [] {}},
      {"column renamed", [&] { email->SetFieldName("mail"); }},
      {"column renamed to the same length", [&] { email->SetFieldName("post"); }},
      {"option dropped", [&] { email->SetOptions({foInSelect, foInInsert}); }},
      {"option added", [&] { email->SetOptions({foInSelect, foInInsert, foInUpdate, foInKey}); }},
      {"key made auto-increment", [&] { id->SetOptions({foInKey, foInSelect, foAutoInc, foInInsert}); }},
      {"table", [&] { table = "Client"; }},
      {"unsafe column", [&] { email->SetFieldName("mail;x"); }},
      {"safe again", [&] { email->SetFieldName("mail"); }},
      {"copied over from another map", [&] {
         // The new name reaches the field through Assign instead of its own setter, which is
         // another way for a field to change after its texts were built.
         TDvFieldMap other;
         other.Assign(email);
         other.SetFieldName("email2");
         email->Assign(&other);
       }},
      {"field removed and added again", [&] {
         // The new field may well land at the address of the deleted one, so equal pointers do not
         // prove that a field is unchanged.
         Customer.Delete(email->Index());
         email = Customer.AddField("mail", "Email", {foInSelect, foInInsert, foInUpdate});
       }},
      {"quoting", [&] { B->SetOptions({sboQuoteIdentifiers}); }},
      {"quote", [&] { B->SetQuoteChar("`"); }},
      {"separators and lower case", [&] { B->SetOptions({sboSpaceAfterSeparator, sboKeyWordsLowerCase}); }},
      {"table prefix", [&] { B->SetOptions({sboAlwaysPrependTable}); }},
      {"dialect with RETURNING", [&] { B->SetSQLDialect(dPostGres); }},
      {"reserved words appended", [&] { B->GetDriver()->SetReservedWordStrategy(rwsAppendChar); }},
      {"reserved words quoted", [&] { B->GetDriver()->SetReservedWordStrategy(rwsAlwaysQuote); }},
      {"borrowed driver", [&] { B->SetDriver(borrowed); }},
      {"own driver again", [&] { B->SetDriver(nullptr); }},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Change();
    // The reference for this step: a new builder with the same settings, which has built nothing
    // yet.
    TDvSQLBuilder fresh;
    TDvLogger freshLogger;
    freshLogger.SetLogKinds({lkError, lkSQL});
    size_t freshLines = 0;
    freshLogger.SetOnLog([&freshLines](TObject*, TLogKind, const std::string&) { ++freshLines; });
    fresh.SetLogger(&freshLogger);
    fresh.SetOptions(B->Options());
    fresh.SetQuoteChar(B->QuoteChar());
    // The fresh builder can share the borrowed driver, since neither builder frees it. Otherwise
    // dialect and strategy are copied, the dialect first, because the strategy is held by the
    // driver that belongs to it.
    if (B->GetDriver() == borrowed)
      fresh.SetDriver(borrowed);
    else {
      fresh.SetSQLDialect(B->SQLDialect());
      fresh.GetDriver()->SetReservedWordStrategy(B->GetDriver()->ReservedWordStrategy());
    }
    // Run once, so freshLines then holds the number of lines that one pass over all statements
    // must write.
    const std::string expected = AllStatements(&fresh, table, Map(), Deleted);
    // The first round has to notice the change; the second asks again with nothing changed and
    // must give the same texts.
    for (int round = 0; round < 2; ++round) {
      Lines.clear();
      EXPECT_EQ(AllStatements(B, table, Map(), Deleted), expected);
      // The same lines: one per statement handed out (none for the key predicate), one per error.
      EXPECT_EQ(Lines.size(), freshLines);
    }
  }
  // The builder lets go of the driver before it is freed, since TearDown still uses the builder.
  B->SetDriver(nullptr);
  borrowed->Free();
}

// A map of another class may answer with another name at any time: its texts follow it.
class TComputedMap : public TDvFieldMap {
public:
  // Public, so a test can change the answer of GetFieldName without any setter being called on the
  // map.
  std::string Name = "first";
  const std::string& GetFieldName() const override { return Name; }
  DV_CLASS(TComputedMap, TDvFieldMap);
};

TEST(DvSqlBuilderKept, AMapOfAnotherClassIsComparedByItsNames) {
  TDvSQLBuilder b;
  // The list is given the class of its items, so Add creates a TComputedMap and the cast below is
  // valid.
  TDvFieldMapList map(TComputedMap::StaticClass());
  auto* fm = static_cast<TComputedMap*>(map.Add());
  fm->SetPropertyName("P");
  fm->SetOptions({foInSelect});
  EXPECT_EQ(b.GetSelectSQL("T", map.AsArray()), "SELECT first FROM T");
  // The field's own setters are not involved, so the new name can be found only by asking
  // GetFieldName again.
  fm->Name = "second";
  EXPECT_EQ(b.GetSelectSQL("T", map.AsArray()), "SELECT second FROM T");
}

// A builder of another class is asked for its patterns at every check: nothing is kept for it.
TEST(DvSqlBuilderKept, ABuilderOfAnotherClassBuildsEveryTime) {
  struct TCountingBuilder : public TDvSQLBuilder {
    int Asked = 0;
    TUTF8StringArray GetUnsafeIdentifierPatterns() override {
      // Counts the requests and passes the inherited patterns on, so the checks themselves work as
      // usual.
      ++Asked;
      return TDvSQLBuilder::GetUnsafeIdentifierPatterns();
    }
  };
  TCountingBuilder b;
  TDvFieldMapList map;
  map.AddField("id", "ID", {foInKey, foInSelect});
  b.GetSelectSQL("T", map.AsArray());
  const int once = b.Asked;
  // Without this the comparison below would also hold for a builder that never asks, as 0 equals 2
  // * 0.
  EXPECT_GT(once, 0);
  b.GetSelectSQL("T", map.AsArray());
  // The second call must ask exactly as often as the first: a text reused from the first call
  // would leave the count at once.
  EXPECT_EQ(b.Asked, 2 * once);
}

// ---------------------------------------------------------------------------------------------

TEST_F(DvSqlBuilder, EveryStatementIsLoggedOnceAtTheSQLKind) {
  Lines.clear();
  const std::string select = B->GetSelectSQL("Customer", Map());
  const std::string insert = B->GetInsertSQL("Customer", Map());
  const std::string update = B->GetUpdateSQL("Customer", Map());
  const std::string del = B->GetDeleteSQL("Customer", Map());
  const std::string soft = B->GetSoftDeleteSQL("Customer", Map(), Deleted);
  // This call and the next two yield parts of statements or a query to run beside them, and they
  // write no line.
  B->GetWhereKey("Customer", Map());
  B->GetReturningClause(Map());
  B->GetSequenceNextValSQL("seq");
  const std::string list = B->GetUpdateSQL("Customer", Map(), {uoFieldListOnly});
  // Nine calls, six lines: the five full statements and the bare update list, which is logged even
  // though it is only part of a statement.
  ASSERT_EQ(Lines.size(), 6u);
  const std::string expected[] = {select, insert, update, del, soft, list};
  for (size_t i = 0; i < Lines.size(); ++i) {
    EXPECT_EQ(Lines[i].Kind, lkSQL);
    EXPECT_EQ(Lines[i].Text, Line("SQL", expected[i]));
  }
  EXPECT_EQ(Lines[0].Text, Line("SQL", "SELECT id,name,email FROM Customer"));
}

// A statement with an empty text (nothing to select, nothing to insert) is logged like any
// other: one line of the SQL kind with an empty message.
TEST_F(DvSqlBuilder, AnEmptyStatementIsLoggedLikeAnyOther) {
  TDvFieldMapList nothing;
  nothing.AddField("x", "X", {foInKey});
  TDvFieldMapList autoKeyOnly;
  // foAutoInc keeps the column out of the INSERT in spite of foInInsert, so no column is left to
  // insert, and dVanilla adds no RETURNING.
  autoKeyOnly.AddField("id", "ID", {foInKey, foInSelect, foInInsert, foAutoInc});
  Lines.clear();
  EXPECT_EQ(B->GetSelectSQL("T", nothing.AsArray()), "");
  EXPECT_EQ(B->GetInsertSQL("T", autoKeyOnly.AsArray()), "");
  ASSERT_EQ(Lines.size(), 2u);
  for (const TLogLine& l : Lines) {
    EXPECT_EQ(l.Kind, lkSQL);
    EXPECT_EQ(l.Text, Line("SQL", ""));
  }
}

TEST_F(DvSqlBuilder, NothingIsLoggedWhenTheSQLKindIsOff) {
  auto* quiet = new TDvLogger();
  int calls = 0;
  // Errors stay enabled, so the same counter shows first that statements are silent and then that
  // a failure still gets through.
  quiet->SetLogKinds({lkError, lkInfo});
  quiet->SetOnLog([&calls](TObject*, TLogKind, const std::string&) { ++calls; });
  B->SetLogger(quiet);
  B->GetSelectSQL("Customer", Map());
  B->GetDeleteSQL("Customer", Map());
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(B->GetSelectSQL("", Map()), EDorvSQL);
  EXPECT_EQ(calls, 1);
  quiet->Free();  // the builder falls back to the global logger
  // The reference is cleared when the logger is freed, so the builder is not left pointing at it
  // when TearDown frees the builder.
  EXPECT_EQ(B->GetLoggerRef(), nullptr);
}

// ---------------------------------------------------------------------------------------------

// Counts live drivers and records the destruction of borrowed ones.
int gLiveDrivers = 0;

// A SQLite driver that can be registered for any dialect, because the dialect is passed in. It
// counts its live instances and can report its own end.
class TTrackedDriver : public TSQLDriverSQLite {
public:
  // aDestroyed is optional and, if given, must outlive the driver, whose destructor writes to it.
  explicit TTrackedDriver(TSQLDialect aDialect, bool* aDestroyed = nullptr)
      : TSQLDriverSQLite(aDialect), FDestroyed(aDestroyed) {
    ++gLiveDrivers;
  }
  ~TTrackedDriver() override {
    --gLiveDrivers;
    if (FDestroyed) *FDestroyed = true;
  }
  DV_CLASS(TTrackedDriver, TSQLDriverSQLite);

private:
  bool* FDestroyed;
};

class DvSqlBuilderDrivers : public DvSqlBuilder {
protected:
  void SetUp() override {
    DvSqlBuilder::SetUp();
    // Reset per test, as the counter is a global. The builder made by the base SetUp has no driver
    // yet, so 0 is the right start.
    gLiveDrivers = 0;
    // From here on, the drivers the builder creates for these two dialects are counted; those of
    // other dialects are not.
    for (TSQLDialect d : {dVanilla, dSQLite}) TSQLDriver::RegisterDriver(d, SQLDriverClass<TTrackedDriver>());
  }
  void TearDown() override {
    // The registrations are global, so they are taken back for the tests that follow.
    for (TSQLDialect d : {dVanilla, dSQLite}) TSQLDriver::RegisterDriver(d, nullptr);
    DvSqlBuilder::TearDown();
    // Checked after the base TearDown, which frees the builder and with it the driver it owns;
    // before that, one could rightly still be alive.
    EXPECT_EQ(gLiveDrivers, 0);
  }
};

TEST_F(DvSqlBuilderDrivers, OwnedDriverFollowsTheDialect) {
  EXPECT_EQ(B->SQLDialect(), dVanilla);
  EXPECT_EQ(gLiveDrivers, 0);  // created on first need only
  TSQLDriver* first = B->GetDriver();
  EXPECT_EQ(first->Dialect(), dVanilla);
  EXPECT_EQ(B->GetDriver(), first);
  // Two calls of GetDriver and still one driver: it is kept after the first call.
  EXPECT_EQ(gLiveDrivers, 1);

  B->SetSQLDialect(dSQLite);
  EXPECT_EQ(gLiveDrivers, 0);  // the owned driver went with the old dialect
  EXPECT_EQ(B->GetDriver()->Dialect(), dSQLite);
  B->SetSQLDialect(dSQLite);  // unchanged: the driver stays
  EXPECT_EQ(gLiveDrivers, 1);
  B->SetSQLDialect(dVanilla);
  EXPECT_EQ(B->GetDriver()->Dialect(), dVanilla);
  EXPECT_EQ(gLiveDrivers, 1);
}

TEST_F(DvSqlBuilderDrivers, BorrowedDriverIsNeverFreed) {
  bool destroyed = false;
  // Not a tracked class, so this driver never shows in gLiveDrivers.
  auto* pg = new TSQLDriverPostgreSQL(dPostGres);
  {
    // The scope, not the builder, ends the life of this driver.
    TTrackedDriver tracked(dSQLite, &destroyed);
    B->GetDriver();  // an owned vanilla driver
    B->SetDriver(&tracked);
    EXPECT_EQ(gLiveDrivers, 1);  // the owned one is gone, the borrowed one lives
    // A borrowed driver brings its dialect along, and the builder reports that one.
    EXPECT_EQ(B->SQLDialect(), dSQLite);
    EXPECT_EQ(B->Driver(), &tracked);
    // Replaced while it is still alive, so the builder holds no pointer to it when the scope ends.
    // The flag shows that SetDriver itself did not destroy it.
    B->SetDriver(pg);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);

  EXPECT_EQ(B->SQLDialect(), dPostGres);
  EXPECT_TRUE(B->SupportsReturningClause());
  // A dialect change leaves a borrowed driver in place.
  B->SetSQLDialect(dSQLite);
  EXPECT_EQ(B->SQLDialect(), dSQLite);
  EXPECT_EQ(B->GetDriver(), pg);
  // RETURNING appears although the dialect now says dSQLite: the text follows the driver in use
  // and not the dialect value.
  EXPECT_EQ(B->GetInsertSQL("Customer", Map()), "INSERT INTO Customer (name,email) VALUES (:name,:email) RETURNING id");
  // Set back so that the driver created after the next step is one for PostgreSQL.
  B->SetSQLDialect(dPostGres);

  // Set to none: the next statement creates an owned driver for the current dialect.
  B->SetDriver(nullptr);
  EXPECT_EQ(B->GetInsertSQL("Customer", Map()), "INSERT INTO Customer (name,email) VALUES (:name,:email) RETURNING id");
  EXPECT_EQ(B->GetDriver()->ClassName(), "TSQLDriverPostgreSQL");
  EXPECT_NE(B->GetDriver(), pg);
  // The new owned driver is a plain PostgreSQL one and is not counted, so 0 means that no tracked
  // driver is left.
  EXPECT_EQ(gLiveDrivers, 0);
  pg->Free();
}

// An empty answer means that the dialect has no such query: Oracle none for reading a key after
// the insert, SQLite none for sequences. Callers have to test for it before running the text.
TEST_F(DvSqlBuilderDrivers, PassThroughAnswers) {
  B->SetSQLDialect(dOracle);
  EXPECT_FALSE(B->SupportsReturningClause());
  EXPECT_EQ(B->GetPostInsertValueSQL(), "");
  EXPECT_EQ(B->GetSequenceNextValSQL("customer_seq"), "SELECT customer_seq.NEXTVAL FROM DUAL");
  B->SetSQLDialect(dSQLite);
  EXPECT_EQ(B->GetPostInsertValueSQL(), "SELECT last_insert_rowid()");
  EXPECT_EQ(B->GetSequenceNextValSQL("customer_seq"), "");
  B->SetSQLDialect(dFirebird3);
  EXPECT_TRUE(B->SupportsReturningClause());
  EXPECT_EQ(B->GetSequenceNextValSQL("customer_seq"), "SELECT NEXT VALUE FOR customer_seq FROM RDB$DATABASE");
}

// The text that reads a generated key back follows every change of driver; a driver of an
// application's class is asked every time.
class TCountingDriver : public TSQLDriverSQLite {
public:
  using TSQLDriverSQLite::TSQLDriverSQLite;
  // The text differs at each call, so an answer kept from the previous call would show as the same
  // number twice.
  std::string GetPostInsertValueSQL() const override { return "SELECT " + std::to_string(++FCalls); }
  DV_CLASS(TCountingDriver, TSQLDriverSQLite);

private:
  // Mutable because the overridden method is const.
  mutable int FCalls = 0;
};

TEST_F(DvSqlBuilder, ThePostInsertTextFollowsTheDriver) {
  // dSQLite comes back after dPostGres, whose text is empty: an empty answer must be followed like
  // any other, and neither may stick when the dialect changes.
  const std::vector<std::pair<TSQLDialect, std::string>> cases = {
      {dSQLite, "SELECT last_insert_rowid()"}, {dMySQL, "SELECT LAST_INSERT_ID()"}, {dPostGres, ""},
      {dSQLite, "SELECT last_insert_rowid()"}, {dSQLServer, "SELECT SCOPE_IDENTITY()"}};
  for (const auto& [dialect, text] : cases) {
    B->SetSQLDialect(dialect);
    // Asked twice per dialect, so that both the first answer and the repeated one are compared.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(B->PostInsertValueSQL(), text) << TDialectHelper::ToString(dialect);
  }
  TCountingDriver counting(dSQLite);
  B->SetDriver(&counting);
  EXPECT_EQ(B->PostInsertValueSQL(), "SELECT 1");
  EXPECT_EQ(B->PostInsertValueSQL(), "SELECT 2");
  // Must happen before counting goes out of scope. The dialect stays dSQLite, as taken from that
  // driver, so the builder creates a standard SQLite driver and its usual text returns.
  B->SetDriver(nullptr);
  EXPECT_EQ(B->PostInsertValueSQL(), "SELECT last_insert_rowid()");
}

// ---------------------------------------------------------------------------------------------

TEST_F(DvSqlBuilder, RegistryReferenceFallsBackWhenFreed) {
  auto* reg = new TDvRegistry();
  EXPECT_EQ(B->GetRegistry(), DvRegistry());
  B->SetRegistry(reg);
  EXPECT_EQ(B->GetRegistry(), reg);
  // Freeing the registry clears the builder's reference, which then answers with the global one
  // again.
  reg->Free();
  EXPECT_EQ(B->GetRegistry(), DvRegistry());

  auto* other = new TDvRegistry();
  B->SetRegistry(other);
  // The reference is given up by hand this time, so freeing the registry afterwards must not
  // affect the builder.
  B->SetRegistry(nullptr);
  EXPECT_EQ(B->GetRegistry(), DvRegistry());
  other->Free();
  // A builder freed first leaves the registry with no dangling link.
  auto* kept = new TDvRegistry();
  auto* b2 = new TDvSQLBuilder();
  b2->SetRegistry(kept);
  b2->Free();
  // There is nothing to compare: the test passes if the registry can be freed without reaching for
  // the builder that is already gone.
  kept->Free();
}

TEST_F(DvSqlBuilder, PublishedProperties) {
  std::vector<std::string> names;
  for (PPropInfo p : GetPropList(TDvSQLBuilder::StaticClass())) names.push_back(p->Name);
  // The order is compared as well as the names, so adding, removing or moving a published property
  // shows up here.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Logger", "Registry", "Options", "QuoteChar", "SQLDialect"}));
  EXPECT_EQ(GetSetProp(B, GetPropInfo(B, "Options")), "[]");
  EXPECT_EQ(GetStrProp(B, GetPropInfo(B, "QuoteChar")), "\"");
  EXPECT_EQ(GetEnumProp(B, GetPropInfo(B, "SQLDialect")), "dVanilla");

  // Written through the property system, the values must still reach the statements: quotes and
  // lower case come from the first, RETURNING from the second.
  SetSetProp(B, GetPropInfo(B, "Options"), "[sboQuoteIdentifiers,sboKeyWordsLowerCase]");
  SetEnumProp(B, GetPropInfo(B, "SQLDialect"), "dPostGres");
  EXPECT_EQ(B->GetInsertSQL("Customer", Map()),
            "insert into \"Customer\" (\"name\",\"email\") values (:name,:email) RETURNING \"id\"");
}

// ---------------------------------------------------------------------------------------------

class TAppSQLBuilder : public TDvSQLBuilder {
public:
  using TDvSQLBuilder::TDvSQLBuilder;
  // Gives the class its own name at run time, which the singleton test looks for in ClassName, in
  // the error message and in the log line.
  DV_CLASS(TAppSQLBuilder, TDvSQLBuilder);
};

class DvSqlBuilderSingleton : public testing::Test {
protected:
  void SetUp() override {
    // The instance has to go first, because changing the instance class while one exists raises an
    // error. Both settings are global, so they are reset before and after each test.
    TDvSQLBuilder::ClearInstance();
    TDvSQLBuilder::SetInstanceClass(nullptr);
  }
  void TearDown() override {
    TDvSQLBuilder::ClearInstance();
    TDvSQLBuilder::SetInstanceClass(nullptr);
  }
};

TEST_F(DvSqlBuilderSingleton, InstanceClassAndClear) {
  // Must come before the first DvSQLBuilder call, which creates the instance from this class.
  TDvSQLBuilder::SetInstanceClass(TAppSQLBuilder::StaticClass());
  TDvSQLBuilder* first = DvSQLBuilder();
  EXPECT_EQ(first->ClassName(), "TAppSQLBuilder");
  EXPECT_EQ(DvSQLBuilder(), first);
  EXPECT_EQ(first->SQLDialect(), dVanilla);
  EXPECT_EQ(first->QuoteChar(), "\"");

  auto* logger = new TDvLogger();
  std::vector<std::string> lines;
  logger->SetOnLog([&lines](TObject*, TLogKind, const std::string& aMsg) { lines.push_back(aMsg); });
  first->SetLogger(logger);
  try {
    // Naming the base class changes nothing about the rule: any change is refused once an instance
    // exists. The error starts with the class of that instance and goes to its logger.
    TDvSQLBuilder::SetInstanceClass(TDvSQLBuilder::StaticClass());
    ADD_FAILURE() << "instance class changed after creation";
  } catch (const EDorvSQL& e) {
    EXPECT_EQ(e.Message(), "TAppSQLBuilder.SetInstanceClass: a SQL builder instance was already created");
  }
  ASSERT_EQ(lines.size(), 1u);
  // The address in the line varies from run to run, so only the part up to the class name is
  // looked for.
  EXPECT_NE(lines[0].find("] (TAppSQLBuilder("), std::string::npos);
  EXPECT_EQ(DvSQLBuilder(), first);

  // ClearInstance keeps the instance class.
  TDvSQLBuilder::ClearInstance();
  // Freed after the instance that was using it.
  logger->Free();
  // HasInstance asks without creating, unlike DvSQLBuilder in the next line, which makes a new
  // instance of the class set at the start.
  EXPECT_FALSE(TDvSQLBuilder::HasInstance());
  EXPECT_EQ(DvSQLBuilder()->ClassName(), "TAppSQLBuilder");
}

TEST_F(DvSqlBuilderSingleton, SingletonDialectIsUsedByItsStatements) {
  // The setting holds for later calls of DvSQLBuilder, since they return the same object.
  DvSQLBuilder()->SetSQLDialect(dSQLite);
  EXPECT_EQ(DvSQLBuilder()->GetPostInsertValueSQL(), "SELECT last_insert_rowid()");
  TDvSQLBuilder::ClearInstance();
  // The dialect belonged to the instance that was cleared; the new one starts from the default.
  EXPECT_EQ(DvSQLBuilder()->SQLDialect(), dVanilla);
}

}  // namespace
