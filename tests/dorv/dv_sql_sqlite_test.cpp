// The SQLite forms of the statement builder run on a real SQLite file: INSERT (with the key read
// back by the post-insert query and by RETURNING), UPDATE, soft delete, DELETE and paged SELECT.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Dorv.Driver.h"
#include "Dorv.Logging.h"
#include "Dorv.Sql.h"
#include "SQLDB.h"
#include "PQConn.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

using TBind = std::function<void(TSQLQuery&)>;

// Every test gets its own database file, transaction, Customer table and builder. Map mirrors the
// table's columns, so the texts the builder makes from it can be executed as they stand.
class DvSqlOnSQLite : public testing::Test {
protected:
  void SetUp() override {
    Conn = new TSQLite3Connection();
    Conn->SetDatabaseName(Dir.File("customers.db"));
    Trans = new TSQLTransaction();
    // Transaction and connection are linked in both directions before Open, because the queries
    // below name nothing but the connection and still need a transaction to run in.
    Trans->SetDataBase(Conn);
    Conn->SetTransaction(Trans);
    Conn->Open();
    Exec("CREATE TABLE Customer (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, email TEXT, "
         "deleted BOOLEAN NOT NULL DEFAULT 0)");

    // A logger of its own keeps the builder's lines off the global logger.
    Logger = new TDvLogger();
    B = new TDvSQLBuilder();
    B->SetLogger(Logger);
    B->SetSQLDialect(dSQLite);

    Map.AddField("id", "ID", {foInKey, foInSelect, foAutoInc});
    Map.AddField("name", "Name", {foInSelect, foInInsert, foInUpdate});
    Map.AddField("email", "Email", {foInSelect, foInInsert, foInUpdate});
    // With no options the column stands in no select, insert or update list: new rows take the
    // table's default of 0, and the column is written by handing this pointer to GetSoftDeleteSQL.
    Deleted = Map.AddField("deleted", "Deleted", {});
  }

  void TearDown() override {
    B->Free();
    Logger->Free();
    // The statements may have left a transaction open, so it is ended before the connection
    // closes. Dir is a member and is destroyed after TearDown, when the file is no longer in use.
    if (Trans->Active()) Trans->Commit();
    Conn->Close();
    Trans->Free();
    Conn->Free();
  }

  // aBind has to run after SetSQL, since the parameters it looks up by name come from the
  // placeholders in the text.
  void Exec(const std::string& aSQL, const TBind& aBind = nullptr) {
    TSQLQuery q;
    q.SetDataBase(Conn);
    q.SetSQL(aSQL);
    if (aBind) aBind(q);
    q.ExecSQL();
  }

  // Rows of a query as "id:name:email:deleted" texts (columns that the query has).
  std::vector<std::string> Rows(const std::string& aSQL, const TBind& aBind = nullptr) {
    TSQLQuery q;
    q.SetDataBase(Conn);
    q.SetSQL(aSQL);
    if (aBind) aBind(q);
    // Open rather than ExecSQL, so that an INSERT with RETURNING can go through here too and hand
    // its key back as a row.
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) {
      std::string row;
      for (int i = 0; i < q.FieldCount(); ++i) {
        // The separator goes before each field but the first, so a row of a single column has no
        // colon: "2", not "2:".
        if (i) row += ':';
        row += q.Fields()->Items(i)->AsString();
      }
      rows.push_back(row);
    }
    q.Close();
    return rows;
  }

  // Reads the first field of the first row, so aSQL has to yield at least one row.
  int64_t Scalar(const std::string& aSQL) {
    TSQLQuery q;
    q.SetDataBase(Conn);
    q.SetSQL(aSQL);
    q.Open();
    const int64_t v = q.Fields()->Items(0)->AsLargeInt();
    q.Close();
    return v;
  }

  // The strings are captured by value, so the binder stays usable after the arguments, often
  // temporaries, are gone.
  static TBind Customer(const std::string& aName, const std::string& aEmail) {
    return [aName, aEmail](TSQLQuery& q) {
      q.ParamByName("name")->SetAsString(aName);
      q.ParamByName("email")->SetAsString(aEmail);
    };
  }
  static TBind Id(int64_t aId) {
    return [aId](TSQLQuery& q) { q.ParamByName("id")->SetAsLargeInt(aId); };
  }

  TTempDir Dir;
  TSQLite3Connection* Conn = nullptr;
  TSQLTransaction* Trans = nullptr;
  TDvLogger* Logger = nullptr;
  TDvSQLBuilder* B = nullptr;
  TDvFieldMapList Map;
  TDvFieldMap* Deleted = nullptr;
};

TEST_F(DvSqlOnSQLite, StatementsRunWithEachOptionSet) {
  // sboAlwaysPrependTable is left out because it also qualifies the INSERT column list and the SET
  // list, as in "SET Customer.name=:name", which SQLite does not parse.
  // QualifiedSelectAndDeleteRun covers it for SELECT and DELETE.
  const std::pair<const char*, TSQLBuildOptions> optionSets[] = {
      {"defaults", {}},
      {"quoted", {sboQuoteIdentifiers}},
      {"lower case", {sboKeyWordsLowerCase}},
      {"spaced", {sboSpaceAfterSeparator}},
      {"all but table prefix", {sboQuoteIdentifiers, sboKeyWordsLowerCase, sboSpaceAfterSeparator}},
  };
  for (const auto& [name, options] : optionSets) {
    SCOPED_TRACE(name);
    // AUTOINCREMENT does not reuse keys after a DELETE: the first round gets 1 and 2, the next 3
    // and 4. The keys are therefore read back in each round instead of being written as constants.
    Exec("DELETE FROM Customer");
    B->SetOptions(options);
    const TDvFieldMapArray map = Map.AsArray();

    const std::string insert = B->GetInsertSQL("Customer", map);
    Exec(insert, Customer("Ann", "ann@example.org"));
    // The post-insert query reports the connection's latest insert, so it must run before Bob's
    // row goes in.
    const int64_t ann = Scalar(B->GetPostInsertValueSQL());
    Exec(insert, Customer("Bob", "bob@example.org"));
    const int64_t bob = Scalar(B->GetPostInsertValueSQL());
    EXPECT_EQ(bob, ann + 1);

    // The statement has parameters for the SET list and for the key, so the Customer binder is
    // reused and the id is added to it.
    Exec(B->GetUpdateSQL("Customer", map), [&](TSQLQuery& q) {
      Customer("Anna", "anna@example.org")(q);
      q.ParamByName("id")->SetAsLargeInt(ann);
    });
    Exec(B->GetSoftDeleteSQL("Customer", map, Deleted), [&](TSQLQuery& q) {
      q.ParamByName("sdparam")->SetAsBoolean(true);
      q.ParamByName("id")->SetAsLargeInt(bob);
    });
    const std::string select = B->GetSelectSQL("Customer", map);
    // GetWhereKey gives the bare predicate. The keyword comes from the builder as well, so that it
    // follows the lower-case option: "where (id=:id)" in that round.
    const std::string byKey = select + " " + B->Keyword(kwWhere) + " " + B->GetWhereKey("Customer", map);
    EXPECT_EQ(Rows(byKey, Id(ann)), (std::vector<std::string>{IntToStr(ann) + ":Anna:anna@example.org"}));
    // Both rows are read to show that each statement kept to its own key: the update left Bob's
    // name alone, and the soft delete left Ann's flag at 0.
    EXPECT_EQ(Rows("SELECT name, deleted FROM Customer ORDER BY id"),
              (std::vector<std::string>{"Anna:0", "Bob:1"}));

    Exec(B->GetDeleteSQL("Customer", map), Id(ann));
    // Bob is still selected although his deleted flag is 1: the builder's SELECT puts no condition
    // on that column.
    EXPECT_EQ(Rows(select), (std::vector<std::string>{IntToStr(bob) + ":Bob:bob@example.org"}));
  }
}

TEST_F(DvSqlOnSQLite, QualifiedSelectAndDeleteRun) {
  B->SetOptions({sboAlwaysPrependTable, sboQuoteIdentifiers});
  const TDvFieldMapArray map = Map.AsArray();
  // The rows are inserted by hand, since the INSERT of this option set would carry qualified
  // column names. The table is new, so the keys are 1 and 2.
  Exec("INSERT INTO Customer (name, email) VALUES ('Ann', 'a'), ('Bob', 'b')");
  EXPECT_EQ(B->GetSelectSQL("Customer", map),
            "SELECT \"Customer\".\"id\",\"Customer\".\"name\",\"Customer\".\"email\" FROM \"Customer\"");
  EXPECT_EQ(Rows(B->GetSelectSQL("Customer", map)), (std::vector<std::string>{"1:Ann:a", "2:Bob:b"}));
  Exec(B->GetDeleteSQL("Customer", map), Id(1));
  EXPECT_EQ(Rows(B->GetSelectSQL("Customer", map)), (std::vector<std::string>{"2:Bob:b"}));
}

TEST_F(DvSqlOnSQLite, InsertWithReturningYieldsTheKey) {
  // The RETURNING form of a dialect that has it, run on SQLite (which understands it too).
  TSQLDriverPostgreSQL pg(dPostGres);
  B->SetDriver(&pg);
  for (TSQLBuildOptions options : {TSQLBuildOptions{}, TSQLBuildOptions{sboQuoteIdentifiers}}) {
    B->SetOptions(options);
    const std::string insert = B->GetInsertSQL("Customer", Map.AsArray());
    const std::string expected = options.Empty()
                                     ? "INSERT INTO Customer (name,email) VALUES (:name,:email) RETURNING id"
                                     : "INSERT INTO \"Customer\" (\"name\",\"email\") VALUES (:name,:email) RETURNING \"id\"";
    EXPECT_EQ(insert, expected);
    // Running the INSERT as a query both adds the row and returns its key, 1 in the first round
    // and 2 in the second.
    EXPECT_EQ(Rows(insert, Customer("Cy", "cy@example.org")),
              (std::vector<std::string>{options.Empty() ? "1" : "2"}));
  }
  EXPECT_EQ(Rows("SELECT id, name FROM Customer ORDER BY id"), (std::vector<std::string>{"1:Cy", "2:Cy"}));
  // pg is a local and is gone before TearDown frees the builder, so the builder has to let go of
  // it here.
  B->SetDriver(nullptr);
}

TEST_F(DvSqlOnSQLite, PagedSelectRuns) {
  // The rows get the ids 1 to 5 in the order of the letters, so ordering by id makes each page
  // predictable.
  for (const char* name : {"a", "b", "c", "d", "e"})
    Exec("INSERT INTO Customer (name, email) VALUES (:name, '')",
         [name](TSQLQuery& q) { q.ParamByName("name")->SetAsString(name); });
  TSQLDriver* driver = B->GetDriver();
  TDvFieldMapList nameOnly;
  nameOnly.AddField("name", "Name", {foInSelect});
  const std::string select = B->GetSelectSQL("Customer", nameOnly.AsArray()) + " ORDER BY id";

  struct TCase {
    int32_t Limit, Offset;
    const char* Clause;
    std::vector<std::string> Names;
  };
  // A limit of 0 or less means no limit. SQLite takes OFFSET only after a LIMIT, so -1 stands in
  // for "no limit" there, and an offset of 0 is left out. With limit 2 and offset 1, "a" is
  // skipped and "b" and "c" come back; offset 9 lies past the five rows and yields none.
  const TCase cases[] = {
      {2, 0, "LIMIT 2", {"a", "b"}},
      {2, 1, "LIMIT 2 OFFSET 1", {"b", "c"}},
      {0, 3, "LIMIT -1 OFFSET 3", {"d", "e"}},
      {-1, 4, "LIMIT -1 OFFSET 4", {"e"}},
      {10, 4, "LIMIT 10 OFFSET 4", {"e"}},
      {0, 9, "LIMIT -1 OFFSET 9", {}},
  };
  for (const TCase& c : cases) {
    const std::string clause = driver->GetLimitOffsetSQL(c.Limit, c.Offset);
    EXPECT_EQ(clause, c.Clause);
    EXPECT_EQ(Rows(select + " " + clause), c.Names) << clause;
  }
  // The bare OFFSET form is a syntax error on SQLite.
  TSQLDriverVanilla vanilla(dVanilla);
  EXPECT_EQ(vanilla.GetLimitOffsetSQL(0, 3), "OFFSET 3");
  EXPECT_THROW(Rows(select + " " + vanilla.GetLimitOffsetSQL(0, 3)), EDatabaseError);
}

TEST_F(DvSqlOnSQLite, SQLiteConnectionIsDetectedAsSQLite) {
  EXPECT_EQ(DetectDialectFromConnection(Conn), dSQLite);
  EXPECT_EQ(DetectDialectFromConnection(TSQLite3Connection::StaticClass()), dSQLite);
  // These connections are never opened: the dialect is told from the class alone. The generic
  // connector says nothing about its server and falls to dVanilla.
  TPQConnection pq;
  TIBConnection ib;
  TMySQL80Connection my;
  TMSSQLConnection ms;
  TOracleConnection ora;
  TSQLConnector generic;
  EXPECT_EQ(DetectDialectFromConnection(&pq), dPostGres);
  EXPECT_EQ(DetectDialectFromConnection(&ib), dFirebird);
  EXPECT_EQ(DetectDialectFromConnection(&my), dMySQL);
  EXPECT_EQ(DetectDialectFromConnection(&ms), dSQLServer);
  EXPECT_EQ(DetectDialectFromConnection(&ora), dOracle);
  EXPECT_EQ(DetectDialectFromConnection(&generic), dVanilla);
}

}  // namespace
