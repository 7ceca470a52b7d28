/*
 * Checks what deleting one object does to the database and to the object itself. The tests
 * register relations between mapped classes, insert rows with plain SQL, call Delete and then
 * compare the statements executed, in order, with the rows that are left. They cover hard and soft
 * deletion, cascades over several levels, junction tables, refused deletions and the restoring of
 * objects after a failure. Relations and many-to-many definitions go into the global registries,
 * from which the manager takes them, so a test has to register them before it calls Delete. The
 * tables declare no foreign keys, so rows disappear only through statements that the manager
 * sends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DvManagerTestSupport.h"

using namespace dvtest;

namespace {

// Top of the main chain: TInvoice points to it through CustomerID, and TInvoiceLine points to
// TInvoice. These fields are plain integers; a relation exists only once a test calls Relate.
class TCustomer : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TCustomer, TStateObject, DV_PROP(ID), DV_PROP(Name));
};

class TInvoice : public TStateObject {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  DV_PUBLISH(TInvoice, TStateObject, DV_PROP(ID), DV_PROP(CustomerID));
};

class TInvoiceLine : public TStateObject {
public:
  int32_t ID = 0;
  int32_t InvoiceID = 0;
  DV_PUBLISH(TInvoiceLine, TStateObject, DV_PROP(ID), DV_PROP(InvoiceID));
};

// Counterpart of TInvoice with a boolean mark. The field alone has no effect: Register() gives it
// the soft-delete option, which turns the removal into an UPDATE.
class TSoftInvoice : public TStateObject {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  bool Deleted = false;
  DV_PUBLISH(TSoftInvoice, TStateObject, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(Deleted));
};

class TSoftCustomer : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  bool Deleted = false;
  DV_PUBLISH(TSoftCustomer, TStateObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Deleted));
};

// Soft deletion through a date-time: an empty DeletedAt is stored as NULL and means the row is
// live, a filled one tells when it was deleted.
class TNote : public TStateObject {
public:
  int32_t ID = 0;
  std::string Text;
  TDateTime DeletedAt;
  DV_PUBLISH(TNote, TStateObject, DV_PROP(ID), DV_PROP(Text), DV_PROP(DeletedAt));
};

// Refers to TB through BID while TB refers back through AID. Registered in both directions, the
// two form a cycle.
class TA : public TStateObject {
public:
  int32_t ID = 0;
  int32_t BID = 0;
  DV_PUBLISH(TA, TStateObject, DV_PROP(ID), DV_PROP(BID));
};

class TB : public TStateObject {
public:
  int32_t ID = 0;
  int32_t AID = 0;
  DV_PUBLISH(TB, TStateObject, DV_PROP(ID), DV_PROP(AID));
};

class TP : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TP, TStateObject, DV_PROP(ID));
};

// Has two foreign keys, one to TP and one to TR. As TR itself belongs to TP, rows of this class
// can be reached along two paths without any cycle.
class TQ : public TStateObject {
public:
  int32_t ID = 0;
  int32_t PID = 0;
  int32_t RID = 0;
  DV_PUBLISH(TQ, TStateObject, DV_PROP(ID), DV_PROP(PID), DV_PROP(RID));
};

class TR : public TStateObject {
public:
  int32_t ID = 0;
  int32_t PID = 0;
  DV_PUBLISH(TR, TStateObject, DV_PROP(ID), DV_PROP(PID));
};

class TOwner : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TOwner, TStateObject, DV_PROP(ID));
};

// Keyed only through IDvPrimaryKey: no key field.
class TKeyless : public TStateObject, public IDvPrimaryKey {
public:
  int32_t OwnerID = 0;
  std::string Info;
  // Supplies Info as the key value at run time. No field is mapped as a key, so a cascade has no
  // key column to select from this table.
  TStringArray GetPrimaryKeyValues(TObject*) override { return {Info}; }
  DV_PUBLISH(TKeyless, TStateObject, DV_PROP(OwnerID), DV_PROP(Info));
};

class TGrand : public TStateObject {
public:
  int32_t ID = 0;
  std::string KeylessInfo;
  DV_PUBLISH(TGrand, TStateObject, DV_PROP(ID), DV_PROP(KeylessInfo));
};

// Registered like the others but deliberately left without a table in Schema(), so a cascade that
// reaches it fails in the database.
class TGhost : public TStateObject {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  DV_PUBLISH(TGhost, TStateObject, DV_PROP(ID), DV_PROP(CustomerID));
};

// Deleted is registered as an ordinary column. One test adds the soft-delete option later, so the
// same class serves for both kinds of deletion.
class TStudent : public TStateObject {
public:
  int32_t ID = 0;
  bool Deleted = false;
  DV_PUBLISH(TStudent, TStateObject, DV_PROP(ID), DV_PROP(Deleted));
};

class TCourse : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TCourse, TStateObject, DV_PROP(ID));
};

class TClub : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TClub, TStateObject, DV_PROP(ID));
};

// The stamp column is REAL in the schema, which lets tests insert plain numbers such as 100.5 as
// old deletion times and find them unchanged afterwards.
class TStampedInvoice : public TStateObject {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  TDateTime DeletedAt;
  DV_PUBLISH(TStampedInvoice, TStateObject, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(DeletedAt));
};

class TStampedLine : public TStateObject {
public:
  int32_t ID = 0;
  int32_t InvoiceID = 0;
  TDateTime DeletedAt;
  DV_PUBLISH(TStampedLine, TStateObject, DV_PROP(ID), DV_PROP(InvoiceID), DV_PROP(DeletedAt));
};

// Keys handed out by the database.
class TAutoCustomer : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TAutoCustomer, TStateObject, DV_PROP(ID));
};

// Derives from TObject and not from TStateObject, so it has a key but no persistence state; Delete
// has to refuse it.
class TNoState : public TObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TNoState, TObject, DV_PROP(ID));
};

class ManagerDeleteTest : public TManagerFixture {
protected:
  std::vector<std::string> Schema() const override {
    return {"CREATE TABLE Customer (ID INTEGER PRIMARY KEY, Name TEXT)",
            "CREATE TABLE Invoice (ID INTEGER PRIMARY KEY, CustomerID INTEGER)",
            "CREATE TABLE InvoiceLine (ID INTEGER PRIMARY KEY, InvoiceID INTEGER)",
            "CREATE TABLE SoftInvoice (ID INTEGER PRIMARY KEY, CustomerID INTEGER, Deleted BOOLEAN)",
            "CREATE TABLE SoftCustomer (ID INTEGER PRIMARY KEY, Name TEXT, Deleted BOOLEAN)",
            "CREATE TABLE Note (ID INTEGER PRIMARY KEY, Text TEXT, DeletedAt DATETIME)",
            "CREATE TABLE A (ID INTEGER PRIMARY KEY, BID INTEGER)",
            "CREATE TABLE B (ID INTEGER PRIMARY KEY, AID INTEGER)",
            "CREATE TABLE P (ID INTEGER PRIMARY KEY)",
            "CREATE TABLE Q (ID INTEGER PRIMARY KEY, PID INTEGER, RID INTEGER)",
            "CREATE TABLE R (ID INTEGER PRIMARY KEY, PID INTEGER)",
            "CREATE TABLE Owner (ID INTEGER PRIMARY KEY)",
            "CREATE TABLE Keyless (OwnerID INTEGER, Info TEXT)",
            "CREATE TABLE Grand (ID INTEGER PRIMARY KEY, KeylessInfo TEXT)",
            "CREATE TABLE Student (ID INTEGER PRIMARY KEY, Deleted BOOLEAN)",
            "CREATE TABLE Course (ID INTEGER PRIMARY KEY)",
            "CREATE TABLE Club (ID INTEGER PRIMARY KEY)",
            "CREATE TABLE StudentCourse (StudentID INTEGER, CourseID INTEGER)",
            "CREATE TABLE StudentClub (StudentID INTEGER, ClubID INTEGER)",
            "CREATE TABLE StampedInvoice (ID INTEGER PRIMARY KEY, CustomerID INTEGER, DeletedAt REAL)",
            "CREATE TABLE StampedLine (ID INTEGER PRIMARY KEY, InvoiceID INTEGER, DeletedAt REAL)",
            "CREATE TABLE AutoCustomer (ID INTEGER PRIMARY KEY AUTOINCREMENT)",
            "CREATE TABLE InvoiceClub (InvoiceID INTEGER, ClubID INTEGER)",
            "CREATE TABLE LineClub (LineID INTEGER, ClubID INTEGER)",
            "CREATE TABLE SoftInvoiceClub (InvoiceID INTEGER, ClubID INTEGER)",
            "CREATE TABLE InvoiceCourse (InvoiceID INTEGER, CourseID INTEGER)",
            "CREATE TABLE CustomerClub (CustomerID INTEGER, ClubID INTEGER)"};
  }
  void Register() override {
    for (TClass c : {TCustomer::StaticClass(), TInvoice::StaticClass(), TInvoiceLine::StaticClass(),
                     TA::StaticClass(), TB::StaticClass(), TP::StaticClass(), TQ::StaticClass(), TR::StaticClass(),
                     TOwner::StaticClass(), TKeyless::StaticClass(), TGrand::StaticClass(), TGhost::StaticClass(),
                     TCourse::StaticClass(), TClub::StaticClass()})
      RegisterClass(c);
    // The option goes to one property by name. Classes registered without it, as in the loop
    // above, are removed with a real DELETE.
    RegisterClass(TSoftInvoice::StaticClass(), {{"Deleted", {foSoftDelete}}});
    RegisterClass(TSoftCustomer::StaticClass(), {{"Deleted", {foSoftDelete}}});
    RegisterClass(TNote::StaticClass(), {{"DeletedAt", {foSoftDelete}}});
    RegisterClass(TStudent::StaticClass());
    RegisterClass(TStampedInvoice::StaticClass(), {{"DeletedAt", {foSoftDelete}}});
    RegisterClass(TStampedLine::StaticClass(), {{"DeletedAt", {foSoftDelete}}});
    // SetOptions replaces the whole set, so the key and select options have to be repeated next to
    // foAutoInc. With that option a key of 0 means "not assigned yet".
    RegisterClass(TAutoCustomer::StaticClass())->FieldMap()->FindByPropertyName("ID")->SetOptions(
        {foInKey, foInSelect, foAutoInc});
  }

  // The flag aDBCascade says that the database removes the children itself; the manager then skips
  // the relation. The order of the calls matters too: sibling relations are worked through in the
  // order in which they were registered.
  static void Relate(TClass aParent, TClass aChild, const std::string& aForeignKey, bool aDBCascade = false) {
    DvRelationRegistry()->RegisterRelationship(aParent, aChild, aForeignKey, aDBCascade, "");
  }

  void SeedInvoices() {
    Exec("INSERT INTO Customer VALUES (1, 'C1'), (2, 'C2')");
    Exec("INSERT INTO Invoice VALUES (10, 1), (11, 1), (20, 2)");
    Exec("INSERT INTO InvoiceLine VALUES (100, 10), (101, 11), (200, 20)");
  }

  std::vector<std::string> Events;
};

TEST_P(ManagerDeleteTest, HardDeleteOfOneObject) {
  Exec("INSERT INTO Customer VALUES (1, 'C1'), (2, 'C2')");
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TCustomer c;
  c.ID = 1;
  // The state is passed explicitly, so an UPDATE runs although the row was inserted by SQL, and
  // the tracker gets a snapshot of the object.
  M->Save(&c, opsUpdate);  // a snapshot to discard
  c.SetPersistenceState(opsClean);
  M->SetBeforeDelete([this](TObject* aSender, TObject* aObject) {
    EXPECT_EQ(aSender, M);
    Events.push_back("BeforeDelete " + aObject->ClassName());
  });
  // Records the moment at which the handler runs: the transaction is still open and the state
  // still reads 0, which is opsClean. The change to opsDeleted comes after the handler, so one
  // that throws can still stop the deletion.
  M->SetAfterDelete([this, &c](TObject*, TObject* aObject) {
    Events.push_back("AfterDelete " + aObject->ClassName() + (M->InTransaction() ? " in transaction" : "") +
                     " state " + std::to_string(c.State()));
  });
  ClearLog();
  // Removes the traces of the preparing Save, so that the lists below hold only what Delete did.
  tracker.Calls.clear();
  M->Delete(&c);

  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{"DELETE FROM Customer WHERE (ID=:ID)"});
  EXPECT_EQ(Executed, std::vector<std::string>{"DELETE FROM Customer WHERE (ID=:ID)"});
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Delete: begin (TCustomer)", "Delete: end"}));
  EXPECT_EQ(Events, (std::vector<std::string>{"BeforeDelete TCustomer", "AfterDelete TCustomer in transaction state 0"}));
  EXPECT_EQ(tracker.Calls, std::vector<std::string>{"Discard TCustomer"});
  EXPECT_FALSE(tracker.Has(&c));
  EXPECT_EQ(c.State(), opsDeleted);
  EXPECT_EQ(Rows("SELECT ID FROM Customer"), std::vector<std::string>{"2"});

  // A row that is gone already is no error.
  c.SetPersistenceState(opsNew);
  // Runs the same DELETE again, now matching no row. Zero affected rows count as success, and the
  // state is set as usual.
  M->Delete(&c);
  EXPECT_EQ(c.State(), opsDeleted);
}

TEST_P(ManagerDeleteTest, CascadeRemovesDescendantsDeepestLevelFirst) {
  Relate(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID");
  Relate(TInvoice::StaticClass(), TInvoiceLine::StaticClass(), "InvoiceID");
  SeedInvoices();
  TCustomer c;
  c.ID = 1;
  M->Delete(&c);
  // Only the statement for the object itself appears among the built SQL lines; the cascade
  // statements show up in the list of executed ones alone.
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{"DELETE FROM Customer WHERE (ID=:ID)"});
  EXPECT_EQ(Executed, (std::vector<std::string>{
                          "DELETE FROM InvoiceLine WHERE InvoiceID IN (SELECT ID FROM Invoice WHERE CustomerID = :pkvalue)",
                          "DELETE FROM Invoice WHERE CustomerID = :pkvalue", "DELETE FROM Customer WHERE (ID=:ID)"}));
  EXPECT_EQ(Rows("SELECT ID FROM Customer"), std::vector<std::string>{"2"});
  EXPECT_EQ(Rows("SELECT ID FROM Invoice"), std::vector<std::string>{"20"});
  EXPECT_EQ(Rows("SELECT ID FROM InvoiceLine"), std::vector<std::string>{"200"});
}

TEST_P(ManagerDeleteTest, RelationWithDatabaseCascadeIsLeftToTheDatabase) {
  Relate(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID", true);
  Relate(TInvoice::StaticClass(), TInvoiceLine::StaticClass(), "InvoiceID");
  SeedInvoices();
  TCustomer c;
  c.ID = 1;
  M->Delete(&c);
  // The whole branch is skipped: not even the invoice lines are touched, although their own
  // relation has no database cascade.
  EXPECT_EQ(Executed, std::vector<std::string>{"DELETE FROM Customer WHERE (ID=:ID)"});
  // The three invoices stay because the test table has no foreign key that could carry out the
  // promised cascade. The result shows that the manager really sent nothing.
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Invoice"), std::vector<std::string>{"3"});
}

TEST_P(ManagerDeleteTest, SoftDeletingChildrenAreMarkedAndHidden) {
  Relate(TCustomer::StaticClass(), TSoftInvoice::StaticClass(), "CustomerID");
  Relate(TSoftInvoice::StaticClass(), TInvoiceLine::StaticClass(), "InvoiceID");
  Exec("INSERT INTO Customer VALUES (1, 'C1')");
  Exec("INSERT INTO SoftInvoice VALUES (10, 1, FALSE), (11, 1, FALSE)");
  Exec("INSERT INTO InvoiceLine VALUES (100, 10), (101, 11)");
  TCustomer c;
  c.ID = 1;
  M->Delete(&c);
  // Each class is treated in its own way within one cascade: lines are deleted, soft invoices are
  // marked, the customer is deleted. The soft invoices stay in the table with their CustomerID,
  // though their parent is gone.
  EXPECT_EQ(Executed,
            (std::vector<std::string>{
                "DELETE FROM InvoiceLine WHERE InvoiceID IN (SELECT ID FROM SoftInvoice WHERE CustomerID = :pkvalue)",
                "UPDATE SoftInvoice SET Deleted = :sdparam WHERE CustomerID = :pkvalue",
                "DELETE FROM Customer WHERE (ID=:ID)"}));
  // The CASE turns the boolean into 1 or 0, so the expected text does not depend on how an engine
  // prints booleans.
  EXPECT_EQ(Rows("SELECT ID, CASE WHEN Deleted THEN 1 ELSE 0 END FROM SoftInvoice ORDER BY ID"),
            (std::vector<std::string>{"10|1", "11|1"}));
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM InvoiceLine"), std::vector<std::string>{"0"});
  TObjectList list;
  M->Load(&list, TSoftInvoice::StaticClass(), std::string());
  // The two rows still exist, as the query above shows; Load leaves out those marked as deleted.
  EXPECT_EQ(list.Count(), 0);
}

TEST_P(ManagerDeleteTest, SoftDeleteOfTheParentStillRemovesChildrenWithoutSoftDelete) {
  Relate(TSoftCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID");
  Exec("INSERT INTO SoftCustomer VALUES (1, 'C1', FALSE)");
  Exec("INSERT INTO Invoice VALUES (10, 1), (20, 2)");
  TSoftCustomer c;
  c.ID = 1;
  M->Delete(&c);
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{"UPDATE SoftCustomer SET Deleted = :sdparam WHERE (ID=:ID)"});
  // The way the parent is deleted does not pass down to the children. The parent is only marked,
  // yet invoice 10 is really removed, so unmarking the customer later would not bring it back.
  EXPECT_EQ(Executed, (std::vector<std::string>{"DELETE FROM Invoice WHERE CustomerID = :pkvalue",
                                                "UPDATE SoftCustomer SET Deleted = :sdparam WHERE (ID=:ID)"}));
  // The mark is written into the object as well as the row, so both agree after the call.
  EXPECT_TRUE(c.Deleted);
  EXPECT_EQ(c.State(), opsDeleted);
  EXPECT_EQ(Rows("SELECT ID, CASE WHEN Deleted THEN 1 ELSE 0 END FROM SoftCustomer"), std::vector<std::string>{"1|1"});
  EXPECT_EQ(Rows("SELECT ID FROM Invoice"), std::vector<std::string>{"20"});
  TSoftCustomer again;
  again.ID = 1;
  EXPECT_EQ(ErrorOf([&] { M->Load(&again); }),
            "TDvManager.Load: No record found for class \"TSoftCustomer\" with the given primary key");
}

TEST_P(ManagerDeleteTest, DateTimeSoftDeleteKeepsLiveRowsNullAndStampsTheDeletion) {
  TNote n;
  n.ID = 1;
  n.Text = "memo";
  M->Save(&n);
  // A zero date-time is saved as NULL and not as the number 0. The cascade statements look for
  // live rows with IS NULL, so a stored 0 would pass for deleted.
  EXPECT_EQ(Rows("SELECT DeletedAt FROM Note"), std::vector<std::string>{"NULL"});
  TNote loaded;
  loaded.ID = 1;
  M->Load(&loaded);
  EXPECT_EQ(loaded.Text, "memo");
  EXPECT_EQ(static_cast<double>(loaded.DeletedAt), 0.0);

  const double before = Now();
  M->Delete(&loaded);
  // The margin of 1e-9 days is under a tenth of a millisecond and only absorbs rounding.
  EXPECT_GE(static_cast<double>(loaded.DeletedAt), before - 1e-9);
  EXPECT_EQ(Rows("SELECT CASE WHEN DeletedAt IS NOT NULL THEN 1 ELSE 0 END FROM Note"), std::vector<std::string>{"1"});
  TNote gone;
  gone.ID = 1;
  EXPECT_EQ(ErrorOf([&] { M->Load(&gone); }),
            "TDvManager.Load: No record found for class \"TNote\" with the given primary key");
}

TEST_P(ManagerDeleteTest, CycleIsRefusedAndNothingChanges) {
  Relate(TA::StaticClass(), TB::StaticClass(), "AID");
  Relate(TB::StaticClass(), TA::StaticClass(), "BID");
  Exec("INSERT INTO A VALUES (1, 0)");
  Exec("INSERT INTO B VALUES (5, 1)");
  TA a;
  a.ID = 1;
  a.SetPersistenceState(opsClean);
  // The walk goes from TA to TB and back to TA, where it stops; without this check it would have
  // no end. The message names the class that was met for the second time.
  EXPECT_EQ(ErrorOf([&] { M->Delete(&a); }),
            "TDvManager.Delete: Circular relationship detected during cascade delete at class \"TA\"");
  EXPECT_FALSE(M->InTransaction());
  EXPECT_EQ(a.State(), opsClean);
  EXPECT_EQ(Rows("SELECT ID FROM A"), std::vector<std::string>{"1"});
  EXPECT_EQ(Rows("SELECT ID FROM B"), std::vector<std::string>{"5"});
  // The begin line has no matching end line, since the trace is closed only when the deletion
  // succeeds.
  EXPECT_EQ(TraceLines(), std::vector<std::string>{"Delete: begin (TA)"});
}

TEST_P(ManagerDeleteTest, ClassReachedAlongTwoPathsIsNoCycle) {
  Relate(TP::StaticClass(), TQ::StaticClass(), "PID");
  Relate(TP::StaticClass(), TR::StaticClass(), "PID");
  Relate(TR::StaticClass(), TQ::StaticClass(), "RID");
  Exec("INSERT INTO P VALUES (1)");
  Exec("INSERT INTO R VALUES (7, 1)");
  // Row 1 belongs to P directly, row 2 only through R's row 7, and row 3 to neither. Leaving just
  // row 3 proves that both paths were followed.
  Exec("INSERT INTO Q VALUES (1, 1, 0), (2, 0, 7), (3, 0, 0)");
  TP p;
  p.ID = 1;
  M->Delete(&p);
  // Q is visited twice, once per path. A class counts as circular only if it is its own ancestor
  // on the current path, so a simple list of classes already visited would wrongly refuse this
  // case.
  EXPECT_EQ(Executed, (std::vector<std::string>{"DELETE FROM Q WHERE PID = :pkvalue",
                                                "DELETE FROM Q WHERE RID IN (SELECT ID FROM R WHERE PID = :pkvalue)",
                                                "DELETE FROM R WHERE PID = :pkvalue", "DELETE FROM P WHERE (ID=:ID)"}));
  EXPECT_EQ(Rows("SELECT ID FROM Q"), std::vector<std::string>{"3"});
}

TEST_P(ManagerDeleteTest, KeylessChildren) {
  Relate(TOwner::StaticClass(), TKeyless::StaticClass(), "OwnerID");
  Exec("INSERT INTO Owner VALUES (1)");
  Exec("INSERT INTO Keyless VALUES (1, 'x'), (2, 'y')");
  TOwner o;
  o.ID = 1;
  M->Delete(&o);
  // A keyless class at the end of a chain is no problem: its rows are found through their foreign
  // key, and their own key is not needed.
  EXPECT_EQ(Executed, (std::vector<std::string>{"DELETE FROM Keyless WHERE OwnerID = :pkvalue",
                                                "DELETE FROM Owner WHERE (ID=:ID)"}));
  EXPECT_EQ(Rows("SELECT OwnerID FROM Keyless"), std::vector<std::string>{"2"});

  // With children of its own, a keyless class cannot be cascaded through.
  Relate(TKeyless::StaticClass(), TGrand::StaticClass(), "KeylessInfo");
  Exec("INSERT INTO Owner VALUES (2)");
  TOwner o2;
  o2.ID = 2;
  EXPECT_EQ(ErrorOf([&] { M->Delete(&o2); }),
            "TDvManager.Delete: Cannot cascade delete through class \"TKeyless\": no primary key field defined but "
            "child relations exist");
  EXPECT_EQ(Rows("SELECT OwnerID FROM Keyless"), std::vector<std::string>{"2"});
}

TEST_P(ManagerDeleteTest, RefusedCascadeStatementNamesTheClasses) {
  Relate(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID");
  // Registered second, so the invoices have already been deleted when this one fails. The counts
  // at the end therefore also prove that the rollback brings them back.
  Relate(TCustomer::StaticClass(), TGhost::StaticClass(), "CustomerID");  // no table
  SeedInvoices();
  TCustomer c;
  c.ID = 1;
  const std::string prefix =
      "TDvManager.Delete: Cascade delete failed for child class \"TGhost\" of parent \"TCustomer\": ";
  const std::string error = ErrorOf([&] { M->Delete(&c); });
  // Looking for the prefix at position 0 only makes this a "starts with" check; the rest of the
  // message is the engine's own text and differs between engines.
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_NE(error.find(NoTableMessage(Kind(), "Ghost")), std::string::npos) << error;
  if (Kind() == TTestEngineKind::SQLite) {
    EXPECT_EQ(error, prefix + "no such table: Ghost");
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Invoice"), std::vector<std::string>{"3"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Customer"), std::vector<std::string>{"2"});
}

TEST_P(ManagerDeleteTest, JunctionRowsGoWithAHardDeleteOnlyForDefinitionsWithoutDatabaseCascade) {
  DvM2MRegistry()->RegisterManyToMany(TStudent::StaticClass(), TCourse::StaticClass(), "StudentCourse", "StudentID",
                                      "CourseID", false, "", "");
  // The student is on the second side here, and the flag leaves the clean-up to the database.
  // StudentClub keeps its row because the table has no cascade of its own.
  DvM2MRegistry()->RegisterManyToMany(TClub::StaticClass(), TStudent::StaticClass(), "StudentClub", "ClubID",
                                      "StudentID", true, "", "");
  Exec("INSERT INTO Student VALUES (1, FALSE), (2, FALSE)");
  Exec("INSERT INTO StudentCourse VALUES (1, 10), (1, 20), (2, 10)");
  Exec("INSERT INTO StudentClub VALUES (1, 5)");
  TStudent s;
  s.ID = 1;
  M->Delete(&s);
  // The condition uses the column that belongs to the student's side of the definition. The
  // junction rows go before the student row, which also suits tables with real foreign keys.
  EXPECT_EQ(Executed, (std::vector<std::string>{"DELETE FROM StudentCourse WHERE StudentID = :pkvalue",
                                                "DELETE FROM Student WHERE (ID=:ID)"}));
  EXPECT_EQ(Rows("SELECT StudentID, CourseID FROM StudentCourse"), std::vector<std::string>{"2|10"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM StudentClub"), std::vector<std::string>{"1"});
}

TEST_P(ManagerDeleteTest, SoftDeleteKeepsTheAssociations) {
  TDvFieldMap* deleted = DvRegistry()->FindPersister(TStudent::StaticClass())->FieldMap()->FindByPropertyName("Deleted");
  // Adds to the present options instead of replacing them, so the field keeps its mapping as an
  // ordinary column as well.
  deleted->SetOptions(deleted->Options() + TDvFieldOptions{foSoftDelete});
  DvM2MRegistry()->RegisterManyToMany(TStudent::StaticClass(), TCourse::StaticClass(), "StudentCourse", "StudentID",
                                      "CourseID", false, "", "");
  Exec("INSERT INTO Student VALUES (1, FALSE)");
  Exec("INSERT INTO StudentCourse VALUES (1, 10)");
  TStudent s;
  s.ID = 1;
  M->Delete(&s);
  // The row still exists after a soft delete, so its links remain too and the student could be
  // restored with its courses.
  EXPECT_EQ(Executed, std::vector<std::string>{"UPDATE Student SET Deleted = :sdparam WHERE (ID=:ID)"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM StudentCourse"), std::vector<std::string>{"1"});
}

TEST_P(ManagerDeleteTest, FailedDeletePutsTheObjectBack) {
  Exec("INSERT INTO SoftCustomer VALUES (1, 'C1', FALSE)");
  // Fails as late as possible: the UPDATE has run and the object's Deleted field is already true.
  // Both have to be undone, not just the state.
  M->SetAfterDelete([](TObject*, TObject*) { throw EDorv("handler refused"); });
  TSoftCustomer c;
  c.ID = 1;
  c.SetPersistenceState(opsClean);
  EXPECT_EQ(ErrorOf([&] { M->Delete(&c); }), "handler refused");
  EXPECT_FALSE(c.Deleted);
  EXPECT_EQ(c.State(), opsClean);
  EXPECT_EQ(Rows("SELECT CASE WHEN Deleted THEN 1 ELSE 0 END FROM SoftCustomer"), std::vector<std::string>{"0"});

  // Deleted inside an application transaction that is rolled back: as before as well.
  M->SetAfterDelete(nullptr);
  M->BeginTransaction();
  M->Delete(&c);
  EXPECT_EQ(c.State(), opsDeleted);
  // The second deletion succeeded, so the object read opsDeleted and Deleted was true. The manager
  // has to remember the earlier values until the outer transaction ends in order to restore them
  // here.
  M->Rollback();
  EXPECT_EQ(c.State(), opsClean);
  EXPECT_FALSE(c.Deleted);
  EXPECT_EQ(Rows("SELECT CASE WHEN Deleted THEN 1 ELSE 0 END FROM SoftCustomer"), std::vector<std::string>{"0"});
}

TEST_F(ManagerDeleteTest, ObjectsThatCannotBeDeleted) {
  TNoState noState;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Error;
  };
  const std::vector<TCase> cases = {
      {"nil", [&] { M->Delete(nullptr); }, "TDvManager.Delete: Object instance is nil"},
      {"no state support", [&] { M->Delete(&noState); },
       "TDvManager.Delete: Class \"TNoState\" does not have persistent state support"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Call), c.Error);
    // A refused call must leave no transaction open, or the next case would run as a nested one.
    EXPECT_FALSE(M->InTransaction());
  }
  // Empties the global registry, so a class that Register() had mapped is suddenly unknown. It
  // comes last because nothing that needs a mapping can follow it.
  TDvRegistry::ClearInstance();
  TCustomer c;
  EXPECT_EQ(ErrorOf([&] { M->Delete(&c); }), "TDvManager.Delete: No persister registered for class \"TCustomer\"");
}


// Soft-deleting through date-time columns on two levels: rows deleted earlier keep the time of
// their first deletion, live ones get the time of this one.
TEST_F(ManagerDeleteTest, DateTimeCascadeStampsOnlyLiveRowsOnEveryLevel) {
  Relate(TCustomer::StaticClass(), TStampedInvoice::StaticClass(), "CustomerID");
  Relate(TStampedInvoice::StaticClass(), TStampedLine::StaticClass(), "InvoiceID");
  Exec("INSERT INTO Customer VALUES (1, 'C1'), (2, 'C2')");
  Exec("INSERT INTO StampedInvoice VALUES (10, 1, NULL), (11, 1, 100.5), (20, 2, NULL)");
  // Covers the combinations: 100 is live under a live invoice, 101 was deleted earlier, 102 was
  // deleted together with invoice 11, and 103 belongs to the other customer.
  Exec("INSERT INTO StampedLine VALUES (100, 10, NULL), (101, 10, 200.5), (102, 11, 100.5), (103, 20, NULL)");
  TCustomer c;
  c.ID = 1;
  const double before = Now();
  M->Delete(&c);
  // The IS NULL condition protects earlier stamps on the level being written. The subquery has no
  // such condition, so lines of invoice 11 are considered too; 102 keeps 100.5 because of its own
  // stamp.
  EXPECT_EQ(Executed, (std::vector<std::string>{
                          "UPDATE StampedLine SET DeletedAt = :sdparam WHERE InvoiceID IN (SELECT ID FROM "
                          "StampedInvoice WHERE CustomerID = :pkvalue) AND DeletedAt IS NULL",
                          "UPDATE StampedInvoice SET DeletedAt = :sdparam WHERE CustomerID = :pkvalue AND DeletedAt IS "
                          "NULL",
                          "DELETE FROM Customer WHERE (ID=:ID)"}));
  // Separates new stamps from the old small numbers. The margin of 1e-6 days, about a tenth of a
  // second, allows for rounding when the number is turned into text.
  const std::string now = "DeletedAt >= " + FloatToStr(before - 1e-6);
  EXPECT_EQ(Rows("SELECT ID, CASE WHEN DeletedAt IS NULL THEN 'live' WHEN " + now +
                 " THEN 'now' ELSE DeletedAt END FROM StampedInvoice ORDER BY ID"),
            (std::vector<std::string>{"10|now", "11|100.5", "20|live"}));
  EXPECT_EQ(Rows("SELECT ID, CASE WHEN DeletedAt IS NULL THEN 'live' WHEN " + now +
                 " THEN 'now' ELSE DeletedAt END FROM StampedLine ORDER BY ID"),
            (std::vector<std::string>{"100|now", "101|200.5", "102|100.5", "103|live"}));
}

// Three levels with a date-time soft delete below the first: the grandchildren are marked
// through the key query of the removed children.
TEST_F(ManagerDeleteTest, ThreeLevelCascadeSoftDeletesThroughADateTimeColumnBelowTheFirstLevel) {
  Relate(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID");
  Relate(TInvoice::StaticClass(), TStampedLine::StaticClass(), "InvoiceID");
  Exec("INSERT INTO Customer VALUES (1, 'C1'), (2, 'C2')");
  Exec("INSERT INTO Invoice VALUES (10, 1), (20, 2)");
  Exec("INSERT INTO StampedLine VALUES (100, 10, NULL), (101, 10, 300.5), (200, 20, NULL)");
  TCustomer c;
  c.ID = 1;
  M->Delete(&c);
  EXPECT_EQ(Executed, (std::vector<std::string>{
                          "UPDATE StampedLine SET DeletedAt = :sdparam WHERE InvoiceID IN (SELECT ID FROM Invoice "
                          "WHERE CustomerID = :pkvalue) AND DeletedAt IS NULL",
                          "DELETE FROM Invoice WHERE CustomerID = :pkvalue", "DELETE FROM Customer WHERE (ID=:ID)"}));
  EXPECT_EQ(Rows("SELECT ID FROM Invoice"), std::vector<std::string>{"20"});
  // Comparing NULL with 300.5 gives NULL, not 0, which explains the last column of row 200. Row
  // 100 has a new stamp, and row 101 keeps its old one.
  EXPECT_EQ(Rows("SELECT ID, DeletedAt IS NULL, DeletedAt = 300.5 FROM StampedLine ORDER BY ID"),
            (std::vector<std::string>{"100|0|0", "101|0|1", "200|1|NULL"}));
  TObjectList lines;
  M->Load(&lines, TStampedLine::StaticClass(), std::string());
  ASSERT_EQ(lines.Count(), 1);
  EXPECT_EQ(static_cast<TStampedLine*>(lines.Items(0))->ID, 200);
}

// An auto-increment key of 0 was never handed out: deleting such an object cascades nowhere and
// cleans no junction rows (rows holding 0 mean "no parent").
TEST_F(ManagerDeleteTest, AnUnsavedAutoIncrementObjectTouchesNoOtherRow) {
  Relate(TAutoCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID");
  DvM2MRegistry()->RegisterManyToMany(TAutoCustomer::StaticClass(), TClub::StaticClass(), "CustomerClub",
                                      "CustomerID", "ClubID", false, "", "");
  Exec("INSERT INTO AutoCustomer VALUES (5)");
  // Invoices 10 and 11 hold 0 as "no customer". A cascade run with the key 0 would delete both,
  // although they have nothing to do with the unsaved object.
  Exec("INSERT INTO Invoice VALUES (10, 0), (11, 0), (50, 5)");
  Exec("INSERT INTO CustomerClub VALUES (0, 1), (5, 1)");
  TAutoCustomer unsaved;
  M->Delete(&unsaved);
  // The object's own DELETE is still sent and matches no row; just the cascade and the junction
  // clean-up are left out.
  EXPECT_EQ(Executed, std::vector<std::string>{"DELETE FROM AutoCustomer WHERE (ID=:ID)"});
  EXPECT_EQ(unsaved.State(), opsDeleted);
  EXPECT_EQ(Rows("SELECT ID FROM Invoice ORDER BY ID"), (std::vector<std::string>{"10", "11", "50"}));
  EXPECT_EQ(Rows("SELECT CustomerID FROM CustomerClub ORDER BY CustomerID"), (std::vector<std::string>{"0", "5"}));

  // A saved one cascades as always; so does a key of 0 of a class whose keys the application gives.
  TAutoCustomer saved;
  saved.ID = 5;
  M->Delete(&saved);
  EXPECT_EQ(Rows("SELECT ID FROM Invoice ORDER BY ID"), (std::vector<std::string>{"10", "11"}));
  EXPECT_EQ(Rows("SELECT CustomerID FROM CustomerClub"), std::vector<std::string>{"0"});
  // TCustomer has no auto-increment option, so 0 is a key like any other. The same invoices 10 and
  // 11 that were spared before are now its children and are deleted.
  Relate(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID");
  TCustomer zero;
  M->Delete(&zero);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Invoice"), std::vector<std::string>{"0"});
}

// Rows that the cascade removes lose their junction rows, on every level, before the rows
// themselves go; soft-deleted rows and definitions left to the database keep theirs.
TEST_F(ManagerDeleteTest, CascadeRemovesTheJunctionRowsOfRemovedDescendants) {
  Relate(TCustomer::StaticClass(), TInvoice::StaticClass(), "CustomerID");
  Relate(TInvoice::StaticClass(), TInvoiceLine::StaticClass(), "InvoiceID");
  Relate(TCustomer::StaticClass(), TSoftInvoice::StaticClass(), "CustomerID");
  TDvManyToManyRegistry* m2m = DvM2MRegistry();
  m2m->RegisterManyToMany(TInvoice::StaticClass(), TClub::StaticClass(), "InvoiceClub", "InvoiceID", "ClubID", false,
                          "", "");
  // Left to the database by its flag, so the row for invoice 10 stays in InvoiceCourse even though
  // the invoice goes.
  m2m->RegisterManyToMany(TCourse::StaticClass(), TInvoice::StaticClass(), "InvoiceCourse", "CourseID", "InvoiceID",
                          true, "", "");
  // Lines are on the second side of this definition, which shows that the clean-up looks at both
  // sides and picks LineID and not ClubID.
  m2m->RegisterManyToMany(TClub::StaticClass(), TInvoiceLine::StaticClass(), "LineClub", "ClubID", "LineID", false,
                          "", "");
  m2m->RegisterManyToMany(TSoftInvoice::StaticClass(), TClub::StaticClass(), "SoftInvoiceClub", "InvoiceID",
                          "ClubID", false, "", "");
  SeedInvoices();
  Exec("INSERT INTO SoftInvoice VALUES (30, 1, 0)");
  Exec("INSERT INTO InvoiceClub VALUES (10, 5), (11, 5), (20, 5)");
  Exec("INSERT INTO InvoiceCourse VALUES (10, 7)");
  Exec("INSERT INTO LineClub VALUES (100, 5), (101, 6), (200, 5)");
  Exec("INSERT INTO SoftInvoiceClub VALUES (30, 5)");
  TCustomer c;
  c.ID = 1;
  M->Delete(&c);
  EXPECT_EQ(Executed,
            (std::vector<std::string>{
                "DELETE FROM LineClub WHERE LineID IN (SELECT ID FROM InvoiceLine WHERE InvoiceID IN (SELECT ID FROM "
                "Invoice WHERE CustomerID = :pkvalue))",
                "DELETE FROM InvoiceLine WHERE InvoiceID IN (SELECT ID FROM Invoice WHERE CustomerID = :pkvalue)",
                "DELETE FROM InvoiceClub WHERE InvoiceID IN (SELECT ID FROM Invoice WHERE CustomerID = :pkvalue)",
                "DELETE FROM Invoice WHERE CustomerID = :pkvalue",
                "UPDATE SoftInvoice SET Deleted = :sdparam WHERE CustomerID = :pkvalue",
                "DELETE FROM Customer WHERE (ID=:ID)"}));
  EXPECT_EQ(Rows("SELECT InvoiceID FROM InvoiceClub"), std::vector<std::string>{"20"});
  EXPECT_EQ(Rows("SELECT LineID FROM LineClub"), std::vector<std::string>{"200"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM InvoiceCourse"), std::vector<std::string>{"1"});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM SoftInvoiceClub"), std::vector<std::string>{"1"});

  // A new invoice that gets a freed key starts without associations.
  TInvoice reused;
  reused.ID = 10;
  M->Save(&reused);
  TObjectList clubs;
  M->LoadAssociations(&reused, TClub::StaticClass(), &clubs);
  EXPECT_EQ(clubs.Count(), 0);
}

// Supplies the engines on which the TEST_P cases of this fixture run. Tests that rely on SQLite
// behaviour or compare raw date-time numbers are written as TEST_F.
DORV_ENGINE_SUITE(ManagerDeleteTest);

}  // namespace
