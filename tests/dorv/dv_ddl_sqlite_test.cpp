// The DDL builder's statements run on real SQLite files: CREATE TABLE of every property kind and
// option set, ExecDDL's own transaction and its failures, and CreateSchema with indexes,
// junction tables and foreign keys, checked through sqlite_master and the catalog pragmas.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Relations.h"
#include "DvDDLTestModel.h"
#include "SQLDB.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// Messages start with the run-time class name of the builder.
const std::string kPrefix = "TRecordingDDLBuilder.";

// Each test gets its own schema.db in Dir and a connection that SetUp creates but does not open;
// B, Reg, Rel and M2M come from the base fixture. Tests act through B and then read the result
// back with Rows, so they compare both the text B recorded and what SQLite stored.
class DvDDLOnSQLite : public TDDLFixture<TRecordingDDLBuilder> {
protected:
  void SetUp() override {
    TDDLFixture::SetUp();
    B->SetSQLDialect(dSQLite);
    Conn = OpenConnection("schema.db");
  }

  void TearDown() override {
    // Conn goes before the base fixture is torn down, and before Dir, a member, is destroyed, so
    // no connection still holds the file when the directory object ends.
    Conn->Free();
    TDDLFixture::TearDown();
  }

  // The caller owns the result and must Free it. A second call with the same file name gives an
  // independent connection to the same database, which is how tests check what was committed.
  TSQLite3Connection* OpenConnection(const std::string& aFile) {
    auto* conn = new TSQLite3Connection();
    conn->SetDatabaseName(Dir.File(aFile));
    // SQLite enforces foreign keys only on connections that ask for it. Without this the junction
    // table would accept an unknown student, and deleting a student would leave its rows behind.
    conn->Params()->Add("foreign_keys=ON");
    return conn;
  }

  // The rows of a query, each as its column texts joined by "|"; runs on aConn (Conn by default)
  // in a transaction of its own.
  std::vector<std::string> Rows(const std::string& aSQL, TSQLConnection* aConn = nullptr) {
    TSQLConnection* conn = aConn ? aConn : Conn;
    // Declared before the query, so on every exit, exceptions included, the query is destroyed
    // first, while its transaction still exists.
    TSQLTransaction trans;
    trans.SetDataBase(conn);
    TSQLQuery q;
    q.SetDataBase(conn);
    q.SetTransaction(&trans);
    q.SetSQL(aSQL);
    q.Open();
    std::vector<std::string> rows;
    // A query without rows gives an empty vector, and a single column comes back as plain text
    // without a separator. Texts are not escaped, so a "|" inside a value would look like a column
    // break.
    for (; !q.Eof(); q.Next()) {
      std::string row;
      for (int i = 0; i < q.FieldCount(); ++i) {
        if (i) row += '|';
        row += q.Fields()->Items(i)->AsString();
      }
      rows.push_back(row);
    }
    q.Close();
    trans.Commit();
    return rows;
  }

  // When ExecSQL throws, the commit is skipped and the exception reaches the caller; the
  // EXPECT_THROW checks depend on that.
  void Exec(const std::string& aSQL) {
    TSQLTransaction trans;
    trans.SetDataBase(Conn);
    TSQLQuery q;
    q.SetDataBase(Conn);
    q.SetTransaction(&trans);
    q.SetSQL(aSQL);
    q.ExecSQL();
    trans.Commit();
  }

  // SQLite adds a row to sqlite_master for each new object, so with nothing dropped the rowid
  // order is the creation order.
  std::vector<std::string> Tables() {
    return Rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid");
  }

  // Returns the message of the EDorvDDL that aAction raises. With no exception, or one of another
  // kind, it records a failure and returns "", so a caller's comparison with the expected text
  // fails as well instead of passing by accident.
  static std::string DDLError(const std::function<void()>& aAction) {
    try {
      aAction();
    } catch (const EDorvDDL& e) {
      return e.Message();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected exception: " << e.what();
      return "";
    }
    ADD_FAILURE() << "no exception";
    return "";
  }

  // Customer <- Invoice <- Line, registered children first; Student and Course joined by
  // StudentCourse; indexes on Customer and Line.
  void RegisterShop(bool aCascade) {
    // Line is registered before Invoice, and Invoice before Customer, so a schema created in plain
    // registration order would come out wrong and the tests would notice.
    Register(TLine::StaticClass())->SetIndexes({{"InvoiceID", "IX_Line_Invoice"}});
    Register(TInvoice::StaticClass());
    // "Name, City" is one index over two columns, not two indexes; the second entry is a separate
    // index on City alone.
    Register(TCustomer::StaticClass())->SetIndexes({{"Name, City", "IX_Customer_NameCity"}, {"City", "IX_City"}});
    Register(TStudent::StaticClass());
    // Course has a text key. Its size of 10 must show up twice: as VARCHAR(10) for Code, and again
    // for the CourseCode column that refers to it.
    Register(TCourse::StaticClass())->FieldMap()->FindByPropertyName("Code")->SetMaxSize(10);
    // The fourth argument is the delete cascade: true adds ON DELETE CASCADE to the foreign key
    // statement, false leaves it out.
    Rel->RegisterRelationship(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID", false, "");
    Rel->RegisterRelationship(TInvoice::StaticClass(), TLine::StaticClass(), "InvoiceID", true, "");
    // aCascade decides more than the delete rule here: with true the junction table carries inline
    // foreign keys with ON DELETE CASCADE, with false it has no foreign key clauses at all.
    M2M->RegisterManyToMany(TStudent::StaticClass(), TCourse::StaticClass(), "StudentCourse", "StudentID",
                            "CourseCode", aCascade, "", "");
  }

  TTempDir Dir;
  // Owned by the fixture: created in SetUp and freed in TearDown, so tests must not free it.
  TSQLite3Connection* Conn = nullptr;
};

// ---------------------------------------------------------------------------------------------
// CREATE TABLE

TEST_F(DvDDLOnSQLite, TableOfEveryPropertyKindIsCreatedAsWritten) {
  Register(TPerson::StaticClass());
  TPersisterDef* def = Register(TGadget::StaticClass());
  ConfigureGadget(def);
  // SQLite keeps the text of a CREATE TABLE in sqlite_master, so comparing it with this string
  // shows that CreateTable sent exactly what GetCreateSQL returns for the same fields.
  const std::string sql = B->GetCreateSQL(def->GetTableName(), def->FieldMap()->AsArray());
  B->CreateTable(Conn, def->GetTableName(), def->FieldMap()->AsArray());

  EXPECT_EQ(Rows("SELECT sql FROM sqlite_master WHERE name='Gadget'"), std::vector<std::string>{sql});
  // name | type | notnull | default | pk
  EXPECT_EQ(Rows("SELECT name, type, \"notnull\", COALESCE(dflt_value, '-'), pk FROM pragma_table_info('Gadget')"),
            (std::vector<std::string>{
                "ID|INTEGER|0|-|1", "Quantity|SMALLINT|0|7|0", "Weight|INT|0|-|0", "Serial|BIGINT|0|-|0",
                "Name|VARCHAR(255)|1|'it''s'|0", "Sku|CHAR(40)|0|-|0", "Label|VARCHAR(255)|0|-|0",
                "Title|VARCHAR(32768)|0|-|0", "Notes|TEXT|0|-|0", "Grade|CHAR(1)|0|-|0", "Status|SMALLINT|0|-|0",
                "Phase|VARCHAR(20)|0|-|0", "Flags|INT|0|-|0", "Price|FLOAT|0|2.5|0", "Amount|DECIMAL(10,2)|0|-|0",
                "Born|FLOAT|0|-|0", "Active|BOOLEAN|0|TRUE|0", "Extra|TEXT|0|-|0", "Tags|TEXT|0|-|0",
                "Photo|BLOB|0|-|0", "Owner|INT|0|-|0"}));
  // The defaults and the UNIQUE constraint act.
  Exec("INSERT INTO Gadget (Sku) VALUES ('a')");
  // ID was not given, yet reads 1: a single INTEGER primary key is SQLite's rowid and gets
  // numbered by itself. The default 'it''s' loses its doubled quote, and TRUE is stored as 1.
  EXPECT_EQ(Rows("SELECT ID, Quantity, Name, Price, Active FROM Gadget"),
            std::vector<std::string>{"1|7|it's|2.5|1"});
  // Sku differs from the first row, so the clash comes from a column left to its default, which
  // has the same value in both rows. Columns without a default are NULL, and SQLite never treats
  // NULLs as duplicates.
  EXPECT_THROW(Exec("INSERT INTO Gadget (Sku) VALUES ('b')"), EDatabaseError);
}

TEST_F(DvDDLOnSQLite, EveryOptionSetGivesARunnableTable) {
  Register(TPerson::StaticClass());
  TPersisterDef* def = Register(TGadget::StaticClass());
  ConfigureGadget(def);
  // Each case has a table name of its own, so the tables can stand side by side in one file and
  // none has to be dropped between cases.
  struct TCase {
    const char* Table;
    TSQLBuildOptions Options;
    TSQLCreateOptions CreateOptions;
  };
  const TCase cases[] = {
      {"Plain", {}, {}},
      {"Quoted", {sboQuoteIdentifiers}, {}},
      {"Lower", {sboKeyWordsLowerCase}, {}},
      {"Spaced", {sboSpaceAfterSeparator}, {coForceNewLine}},
      {"Forced", {}, {coForceQuotes, coIfNotExists}},
      {"Everything", {sboQuoteIdentifiers, sboKeyWordsLowerCase, sboSpaceAfterSeparator},
       {coForceQuotes, coForceNewLine, coIfNotExists}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Table);
    // These options stay on B until the next SetOptions, while the create options hold for one
    // call. That is why they are cleared after the loop; otherwise the set of the last case would
    // shape the reruns below.
    B->SetOptions(c.Options);
    B->CreateTable(Conn, c.Table, def->FieldMap()->AsArray(), c.CreateOptions);
    EXPECT_EQ(Rows(std::string("SELECT COUNT(*) FROM pragma_table_info('") + c.Table + "')"),
              std::vector<std::string>{"21"});
  }
  // IF NOT EXISTS lets the same statement run again; without it the second run fails.
  B->SetOptions({});
  B->CreateTable(Conn, "Forced", def->FieldMap()->AsArray(), {coIfNotExists});
  EXPECT_EQ(DDLError([&] { B->CreateTable(Conn, "Plain", def->FieldMap()->AsArray()); }),
            kPrefix + "ExecDDL: table Plain already exists");
}

TEST_F(DvDDLOnSQLite, CompositeKeyGetsItsNamedConstraint) {
  // The map is filled by hand, without a registered class, so the test controls exactly which
  // fields belong to the key.
  TDvFieldMapList map;
  for (const char* name : {"InvoiceID", "LineNo"}) {
    // Two fields carry foInKey, so the key cannot be written on a single column and has to become
    // a table constraint over both, in the order they were added.
    TDvFieldMap* f = map.AddField(name, name, {foInKey});
    f->SetPropertyKind(tkInteger);
  }
  TDvFieldMap* text = map.AddField("Text", "Text", {foRequired});
  text->SetPropertyKind(tkAString);
  text->SetMaxSize(80);
  B->ExecDDL(Conn, B->GetCreateSQL("InvoiceLine", map.AsArray(), "PK_InvoiceLine", {}));
  // Only the foRequired field gets NOT NULL; the key columns are written without it.
  EXPECT_EQ(Rows("SELECT sql FROM sqlite_master WHERE name='InvoiceLine'"),
            std::vector<std::string>{"CREATE TABLE InvoiceLine (InvoiceID INT, LineNo INT, Text VARCHAR(80) NOT NULL, "
                                     "CONSTRAINT PK_InvoiceLine PRIMARY KEY(InvoiceID, LineNo))"});
  // The pk column is the one-based position within the key, and 0 for columns outside it, so 1 and
  // 2 also confirm the key order.
  EXPECT_EQ(Rows("SELECT name, pk FROM pragma_table_info('InvoiceLine') ORDER BY cid"),
            (std::vector<std::string>{"InvoiceID|1", "LineNo|2", "Text|0"}));
}

// ---------------------------------------------------------------------------------------------
// ExecDDL

TEST_F(DvDDLOnSQLite, ExecDDLOpensTheConnectionAndCommitsOnItsOwn) {
  // A transaction of the caller's is attached but not started, so the test can see whether ExecDDL
  // swaps in its own and puts this one back.
  TSQLTransaction previous;
  previous.SetDataBase(Conn);
  Conn->SetTransaction(&previous);
  ASSERT_FALSE(Conn->Connected());
  B->ExecDDL(Conn, "CREATE TABLE Probe (ID INT)");
  EXPECT_TRUE(Conn->Connected());
  EXPECT_EQ(Conn->Transaction(), &previous);
  // The caller's transaction was never started, so the statement ran and was committed in another
  // one.
  EXPECT_FALSE(previous.Active());
  EXPECT_EQ(Conn->ActiveTransaction(), nullptr);

  // Committed: another connection sees it.
  TSQLite3Connection* other = OpenConnection("schema.db");
  EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE name='Probe'", other), std::vector<std::string>{"Probe"});
  other->Free();
}

TEST_F(DvDDLOnSQLite, ExecDDLFailureRaisesTheDatabaseMessageAndPutsTheTransactionBack) {
  TSQLTransaction previous;
  previous.SetDataBase(Conn);
  Conn->SetTransaction(&previous);
  B->ExecDDL(Conn, "CREATE TABLE Probe (ID INT)");
  const std::string message = DDLError([&] { B->ExecDDL(Conn, "CREATE TABLE Probe (ID INT)"); });
  EXPECT_EQ(message, kPrefix + "ExecDDL: table Probe already exists");
  // Must hold before the element is read, and before the next failure is provoked below: so far
  // just one statement has failed, and it has to give one error line.
  ASSERT_EQ(ErrorLines.size(), 1u);
  EXPECT_TRUE(ErrorLines[0].ends_with(message)) << ErrorLines[0];
  EXPECT_EQ(Conn->Transaction(), &previous);
  EXPECT_EQ(Conn->ActiveTransaction(), nullptr);
  // The closing parenthesis is missing, so this fails while SQLite parses the text, unlike the
  // duplicate table before it.
  EXPECT_EQ(DDLError([&] { B->ExecDDL(Conn, "CREATE TABLE Broken (ID INT"); }),
            kPrefix + "ExecDDL: incomplete input");
  // Nothing is left open: the next statement runs and commits.
  B->ExecDDL(Conn, "CREATE TABLE Next (ID INT)");
  TSQLite3Connection* other = OpenConnection("schema.db");
  EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid", other),
            (std::vector<std::string>{"Probe", "Next"}));
  other->Free();

  // A missing connection is reported as an EDorvDDL with the same prefix as a database error, so
  // callers have one exception type to handle.
  EXPECT_EQ(DDLError([&] { B->ExecDDL(nullptr, "CREATE TABLE X (ID INT)"); }), kPrefix + "ExecDDL: Connection is nil");
}

TEST_F(DvDDLOnSQLite, ExecDDLLeavesAnActiveCallerTransactionAlone) {
  TSQLTransaction previous;
  previous.SetDataBase(Conn);
  Conn->SetTransaction(&previous);
  previous.StartTransaction();
  // Swapping out an active transaction is refused by the connection; that error passes as it is.
  try {
    // ExecDDL needs to put its own transaction on the connection, which fails here before the
    // statement can run.
    B->ExecDDL(Conn, "CREATE TABLE Probe (ID INT)");
    ADD_FAILURE() << "no exception";
  } catch (const EDorv&) {
    ADD_FAILURE() << "a connection error must pass unchanged";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(std::string(e.Message()), "Cannot replace the transaction of a connection while it is active");
  }
  // The refused swap must leave the caller's transaction both attached and still running, so its
  // pending work can go on.
  EXPECT_EQ(Conn->Transaction(), &previous);
  EXPECT_TRUE(previous.Active());
  // Committing first makes the next check meaningful: had the table been created inside this
  // transaction, it would now be visible.
  previous.Commit();
  EXPECT_TRUE(Rows("SELECT name FROM sqlite_master WHERE name='Probe'").empty());
}

// ---------------------------------------------------------------------------------------------
// CreateSchema

TEST_F(DvDDLOnSQLite, SchemaIsCreatedInOrderWithIndexesAndJunctionTables) {
  RegisterShop(true);
  B->CreateSchema(Conn, Reg, Rel, M2M, {}, {scoIndexes, scoJunctionTables});
  // Parents come before children, and tables that wait for nothing keep their registration order:
  // Customer, Student, Course, then Invoice, then Line. Indexes follow once all class tables
  // exist, grouped by table in that same order, and the junction table comes last because it
  // refers to two of them. Its column types are copied from the keys: INT from Student.ID,
  // VARCHAR(10) from Course.Code.
  EXPECT_EQ(B->Statements,
            (std::vector<std::string>{
                "CREATE TABLE Customer (ID INT, Name VARCHAR(255), City VARCHAR(255), "
                "CONSTRAINT Customer_PK PRIMARY KEY(ID))",
                "CREATE TABLE Student (ID INT, Name VARCHAR(255), CONSTRAINT Student_PK PRIMARY KEY(ID))",
                "CREATE TABLE Course (Code VARCHAR(10), Title VARCHAR(255), CONSTRAINT Course_PK PRIMARY KEY(Code))",
                "CREATE TABLE Invoice (ID INT, CustomerID INT, Total FLOAT, CONSTRAINT Invoice_PK PRIMARY KEY(ID))",
                "CREATE TABLE Line (ID INT, InvoiceID INT, Qty INT, CONSTRAINT Line_PK PRIMARY KEY(ID))",
                "CREATE INDEX IX_Customer_NameCity ON Customer (Name, City)",
                "CREATE INDEX IX_City ON Customer (City)",
                "CREATE INDEX IX_Line_Invoice ON Line (InvoiceID)",
                "CREATE TABLE StudentCourse (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
                "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode), "
                "FOREIGN KEY (StudentID) REFERENCES Student(ID) ON DELETE CASCADE, "
                "FOREIGN KEY (CourseCode) REFERENCES Course(Code) ON DELETE CASCADE)"}));
  EXPECT_EQ(Tables(), (std::vector<std::string>{"Customer", "Student", "Course", "Invoice", "Line", "StudentCourse"}));
  // The sql IS NOT NULL filter drops the indexes SQLite makes by itself for the primary keys;
  // those have no statement text.
  EXPECT_EQ(Rows("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{"IX_Customer_NameCity|Customer", "IX_City|Customer", "IX_Line_Invoice|Line"}));
  EXPECT_EQ(Rows("SELECT name FROM pragma_index_info('IX_Customer_NameCity') ORDER BY seqno"),
            (std::vector<std::string>{"Name", "City"}));
  // table | from | to | on delete
  EXPECT_EQ(Rows("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('StudentCourse') "
                 "ORDER BY \"from\" DESC"),
            (std::vector<std::string>{"Student|StudentID|ID|CASCADE", "Course|CourseCode|Code|CASCADE"}));

  // The inline foreign keys act: deleting a student deletes its junction rows.
  Exec("INSERT INTO Student (ID, Name) VALUES (1, 'Ann')");
  // Both parents must exist before the junction row, since foreign keys are enforced on this
  // connection.
  Exec("INSERT INTO Course (Code, Title) VALUES ('C1', 'Chemistry')");
  Exec("INSERT INTO StudentCourse (StudentID, CourseCode) VALUES (1, 'C1')");
  // Course C1 exists and student 2 does not, so the StudentID reference alone is what rejects the
  // row.
  EXPECT_THROW(Exec("INSERT INTO StudentCourse (StudentID, CourseCode) VALUES (2, 'C1')"), EDatabaseError);
  Exec("DELETE FROM Student WHERE ID = 1");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM StudentCourse"), std::vector<std::string>{"0"});
}

TEST_F(DvDDLOnSQLite, SchemaOptionsApplyToTablesAndJunctionTablesAlike) {
  RegisterShop(false);
  B->CreateSchema(Conn, Reg, Rel, M2M, {coIfNotExists, coForceQuotes}, {scoJunctionTables});
  // With coForceQuotes the junction table quotes its own name but not its columns, while the class
  // table below quotes its columns too. Constraint names stay unquoted in both.
  EXPECT_EQ(B->Statements.back(),
            "CREATE TABLE IF NOT EXISTS \"StudentCourse\" (StudentID INT NOT NULL, CourseCode VARCHAR(10) NOT NULL, "
            "CONSTRAINT StudentCourse_PK PRIMARY KEY(StudentID, CourseCode))");
  EXPECT_EQ(B->Statements.front(),
            "CREATE TABLE IF NOT EXISTS \"Customer\" (\"ID\" INT, \"Name\" VARCHAR(255), \"City\" VARCHAR(255), "
            "CONSTRAINT Customer_PK PRIMARY KEY(\"ID\"))");
  // The relation was registered without cascade, so no foreign keys are expected.
  EXPECT_TRUE(Rows("SELECT * FROM pragma_foreign_key_list('StudentCourse')").empty());
  // RegisterShop declares three indexes, but scoIndexes is not in the options, so none may be
  // created.
  EXPECT_TRUE(Rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL").empty());
  // IF NOT EXISTS makes the whole schema creation repeatable.
  B->CreateSchema(Conn, Reg, Rel, M2M, {coIfNotExists}, {scoJunctionTables});
  // Five class tables and one junction table. The second run leaves out coForceQuotes, and the
  // unquoted names still match the existing tables.
  EXPECT_EQ(Tables().size(), 6u);
}

TEST_F(DvDDLOnSQLite, ForeignKeysStopTheSchemaOnSQLiteAfterTheTables) {
  RegisterShop(true);
  const std::string message =
      DDLError([&] { B->CreateSchema(Conn, Reg, Rel, M2M, {}, {scoForeignKeys, scoIndexes, scoJunctionTables}); });
  EXPECT_EQ(message, kPrefix + "ExecDDL: near \"CONSTRAINT\": syntax error");
  // Invoice comes first among the foreign keys. The statement is in the list although it failed,
  // and it has no ON DELETE part because this relation does not cascade.
  EXPECT_EQ(B->Statements.back(),
            "ALTER TABLE Invoice ADD CONSTRAINT fk_Invoice_Customer FOREIGN KEY (CustomerID) REFERENCES Customer(ID)");
  // The tables and indexes made before stay; the junction table never came.
  EXPECT_EQ(Tables(), (std::vector<std::string>{"Customer", "Student", "Course", "Invoice", "Line"}));
  // Two indexes on Customer and one on Line: indexes are made before the foreign keys, whatever
  // order the options are listed in. They survive because each statement was committed on its own.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            std::vector<std::string>{"3"});
}

TEST_F(DvDDLOnSQLite, ForeignKeyStatementsOfTheRelations) {
  Register(TCustomer::StaticClass());
  Register(TInvoice::StaticClass());
  Register(TNode::StaticClass());
  // Registered in another spelling: the statement writes the column as the field map does.
  TDvRelationDef* toInvoice =
      Rel->RegisterRelationship(TCustomer::StaticClass(), TInvoice::StaticClass(), "customerid", true, "");
  // A class that is its own parent does not count as a cycle: the CreateSchema call below still
  // succeeds.
  TDvRelationDef* tree = Rel->RegisterRelationship(TNode::StaticClass(), TNode::StaticClass(), "ParentID", false, "");
  // Replaces the default name, which is built as fk_, child table, parent table, as in
  // fk_Invoice_Customer.
  tree->SetConstraintName("FK_Tree");
  B->CreateSchema(Conn, Reg, Rel, M2M, {}, {});
  // Node was registered last but waits for no other table, so it goes ahead of Invoice, which has
  // to wait for Customer.
  EXPECT_EQ(Tables(), (std::vector<std::string>{"Customer", "Node", "Invoice"}));
  // Drops the CREATE TABLE statements, so that the final comparison sees the two ALTER TABLE
  // statements alone.
  B->Statements.clear();
  // SQLite refuses ALTER TABLE ... ADD CONSTRAINT; the statements are kept before they run.
  EXPECT_EQ(DDLError([&] { B->CreateForeignKey(Conn, toInvoice, Reg); }),
            kPrefix + "ExecDDL: near \"CONSTRAINT\": syntax error");
  EXPECT_EQ(DDLError([&] { B->CreateForeignKey(Conn, tree, Reg); }),
            kPrefix + "ExecDDL: near \"CONSTRAINT\": syntax error");
  EXPECT_EQ(B->Statements,
            (std::vector<std::string>{"ALTER TABLE Invoice ADD CONSTRAINT fk_Invoice_Customer FOREIGN KEY (CustomerID) "
                                      "REFERENCES Customer(ID) ON DELETE CASCADE",
                                      "ALTER TABLE Node ADD CONSTRAINT FK_Tree FOREIGN KEY (ParentID) "
                                      "REFERENCES Node(ID)"}));
}

TEST_F(DvDDLOnSQLite, ForeignKeyLookupsFailInOrder) {
  Register(TCustomer::StaticClass());
  Register(TInvoice::StaticClass());
  const std::string op = kPrefix + "CreateForeignKey: ";
  // Builds the relation directly instead of registering it in Rel, so unregistered classes get as
  // far as CreateForeignKey and its own checks.
  const auto attempt = [&](TClass aParent, TClass aChild) {
    TDvRelationDef rel;
    rel.SetParentClass(aParent);
    rel.SetChildClass(aChild);
    rel.SetForeignKeyFieldName("CustomerID");
    return DDLError([&] { B->CreateForeignKey(Conn, &rel, Reg); });
  };
  // Neither class is registered, and the message names the child: it is looked up before the
  // parent.
  EXPECT_EQ(attempt(TStranger::StaticClass(), TStranger::StaticClass()),
            op + "Cannot create foreign key: child class \"TStranger\" not registered");
  EXPECT_EQ(attempt(TStranger::StaticClass(), TInvoice::StaticClass()),
            op + "Cannot create foreign key: parent class \"TStranger\" not registered");
  TDvFieldMap* key = Reg->FindPersister(TCustomer::StaticClass())->FieldMap()->FindByPropertyName("ID");
  // Takes foInKey away and keeps the other options, so the parent is found but has no key column
  // to refer to.
  key->SetOptions(key->Options() - TDvFieldOptions{foInKey});
  EXPECT_EQ(attempt(TCustomer::StaticClass(), TInvoice::StaticClass()),
            op + "Cannot create foreign key: parent class \"TCustomer\" has no primary key field");
  EXPECT_TRUE(B->Statements.empty());
  EXPECT_FALSE(Conn->Connected());  // no lookup failure reaches the database
}

TEST_F(DvDDLOnSQLite, AnUnregisteredParentFailsTheForeignKeysAfterTheTables) {
  // The relation registry knows Invoice; the registry handed to CreateSchema does not.
  Register(TCustomer::StaticClass());
  Register(TInvoice::StaticClass());
  Register(TLine::StaticClass());
  Rel->RegisterRelationship(TInvoice::StaticClass(), TLine::StaticClass(), "InvoiceID", false, "");
  // Holds Line and Customer but not Invoice, the parent of Line, so the relation points outside
  // this registry.
  TDvRegistry partial;
  partial.SetLogger(Logger);
  partial.RegisterPersister(TLine::StaticClass(), TDDLTestPersister::StaticClass());
  partial.RegisterPersister(TCustomer::StaticClass(), TDDLTestPersister::StaticClass());
  EXPECT_EQ(DDLError([&] { B->CreateSchema(Conn, &partial, Rel, M2M, {}, {scoForeignKeys}); }),
            kPrefix + "CreateForeignKey: Cannot create foreign key: parent class \"TInvoice\" not registered");
  // Line comes first, in registration order, because a parent that is not in the registry does not
  // hold its child back. The failure arrives with the foreign keys, when both tables are already
  // committed.
  EXPECT_EQ(Tables(), (std::vector<std::string>{"Line", "Customer"}));
}

TEST_F(DvDDLOnSQLite, ACycleCreatesNothing) {
  // TOther has no part in the cycle, yet its table must not appear either: the whole order is
  // worked out before the first statement runs.
  Register(TOther::StaticClass());
  Register(TAlpha::StaticClass());
  Register(TBeta::StaticClass());
  Rel->RegisterRelationship(TAlpha::StaticClass(), TBeta::StaticClass(), "AlphaID", false, "");
  Rel->RegisterRelationship(TBeta::StaticClass(), TAlpha::StaticClass(), "BetaID", false, "");
  EXPECT_EQ(DDLError([&] { B->CreateSchema(Conn, Reg, Rel, M2M, {}, {}); }),
            kPrefix + "GetCreationOrder: Circular dependency detected among registered classes");
  EXPECT_TRUE(B->Statements.empty());
  EXPECT_TRUE(Tables().empty());
}

TEST_F(DvDDLOnSQLite, IndexesRunOneByOne) {
  Register(TCustomer::StaticClass());
  B->CreateSchema(Conn, Reg, Rel, M2M, {}, {});
  // Set after the table exists, so these options affect the index statements alone.
  B->SetOptions({sboQuoteIdentifiers, sboKeyWordsLowerCase});
  // Each index commits by itself: the third one fails, the first two stay.
  EXPECT_EQ(DDLError([&] {
              // The third entry reuses the name IX_Name for another column, which SQLite refuses.
              // The second has stray blanks around City, which must not end up in the quoted
              // column name.
              B->CreateIndexes(Conn, "Customer",
                               {{"Name", "IX_Name"}, {" City ,Name", "IX_CityName"}, {"City", "IX_Name"}});
            }),
            kPrefix + "ExecDDL: index IX_Name already exists");
  EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{"IX_Name", "IX_CityName"}));
  // The failing statement is recorded too. Its names are quoted, while its keywords stay in upper
  // case even with sboKeyWordsLowerCase set.
  EXPECT_EQ(B->Statements.back(), "CREATE INDEX \"IX_Name\" ON \"Customer\" (\"City\")");
  EXPECT_EQ(Rows("SELECT name FROM pragma_index_info('IX_CityName') ORDER BY seqno"),
            (std::vector<std::string>{"City", "Name"}));
}

}  // namespace
