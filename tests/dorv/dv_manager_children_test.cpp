/*
 * Tests how the manager fills a parent's lists from child relations and how it adds, loads and
 * removes many-to-many links. The fixture creates the tables, registers the classes and declares
 * the relations; each test then builds parents in memory, sets their keys, calls the manager and
 * compares the resulting lists, the SQL and the trace lines. Parents such as TOrder, TSingle and
 * TBox have no table here, because a child load needs nothing but the key held by the parent
 * object. SQL and trace logs accumulate within a test, so ClearLog has to come before a step whose
 * output is checked on its own.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Dorv.Snapshot.h"
#include "Dorv.SnapshotHooks.h"
#include "DvManagerTestSupport.h"

using namespace dvtest;

namespace {

// Child of TOrder through OrderID. Its Deleted column is registered as the soft-delete flag, so
// loads of this class carry an extra condition that TOrderNote loads do not have.
class TOrderLine : public TStateObject {
public:
  int32_t ID = 0;
  int32_t OrderID = 0;
  bool Deleted = false;
  DV_PUBLISH(TOrderLine, TStateObject, DV_PROP(ID), DV_PROP(OrderID), DV_PROP(Deleted));
};

// Gives TOrder a second relation. With two relations, a bare list no longer identifies the child
// class and the caller has to name it.
class TOrderNote : public TStateObject {
public:
  int32_t ID = 0;
  int32_t OrderID = 0;
  DV_PUBLISH(TOrderNote, TStateObject, DV_PROP(ID), DV_PROP(OrderID));
};

// Parents own their lists.
class TOrder : public TStateObject {
public:
  int32_t ID = 0;
  int32_t Count = 0;
  TObjectList* OrderLineList = new TObjectList();
  TObjectList* OrderNoteList = new TObjectList();
  // This name matches neither relation of TOrder. Loading by the name "Lines" alone therefore
  // fails, while naming the child class as well makes it a valid target.
  TObjectList* Lines = new TObjectList();
  ~TOrder() override {
    delete OrderLineList;
    delete OrderNoteList;
    delete Lines;
  }
  DV_PUBLISH(TOrder, TStateObject, DV_PROP(ID), DV_PROP(Count), DV_PROP(OrderLineList), DV_PROP(OrderNoteList),
             DV_PROP(Lines));
};

class TSingleChild : public TStateObject {
public:
  int32_t ID = 0;
  int32_t SingleID = 0;
  DV_PUBLISH(TSingleChild, TStateObject, DV_PROP(ID), DV_PROP(SingleID));
};

// Has exactly one child relation, so the manager can pick the child class by itself and accept
// whichever list property the caller names.
class TSingle : public TStateObject {
public:
  int32_t ID = 0;
  int32_t Count = 0;
  TObjectList* Items = new TObjectList();
  // Stays null on purpose: the property exists and has an object type but holds no list, and the
  // manager must report it just like a property that does not exist.
  TObjectList* Unset = nullptr;
  ~TSingle() override { delete Items; }
  DV_PUBLISH(TSingle, TStateObject, DV_PROP(ID), DV_PROP(Count), DV_PROP(Items), DV_PROP(Unset));
};

// Register declares no relation for this class, which makes it the parent for the "no child
// relations" errors. The failing-load test adds a relation of its own.
class TNoRel : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TNoRel, TStateObject, DV_PROP(ID));
};

class TPet : public TStateObject {
public:
  int32_t ID = 0;
  std::string OwnerName;
  DV_PUBLISH(TPet, TStateObject, DV_PROP(ID), DV_PROP(OwnerName));
};

// Parent with a text key whose property is not called ID, joined to the OwnerName of TPet.
class TPerson : public TStateObject {
public:
  std::string PersonID;
  // A pointer list does not own its items, so the destructor frees the list object alone and a
  // test has to free the loaded pets itself.
  TFPList* PetList = new TFPList();
  ~TPerson() override { delete PetList; }
  DV_PUBLISH(TPerson, TStateObject, DV_PROP(PersonID), DV_PROP(PetList));
};

class TCourse : public TStateObject {
public:
  int32_t ID = 0;
  std::string Title;
  bool Deleted = false;
  TObjectList* StudentList = new TObjectList();
  ~TCourse() override { delete StudentList; }
  DV_PUBLISH(TCourse, TStateObject, DV_PROP(ID), DV_PROP(Title), DV_PROP(Deleted), DV_PROP(StudentList));
};

// One side of the many-to-many pair with TCourse. Neither class holds a foreign key, as the links
// live in the StudentCourse table.
class TStudent : public TStateObject {
public:
  int32_t ID = 0;
  TObjectList* CourseList = new TObjectList();
  ~TStudent() override { delete CourseList; }
  DV_PUBLISH(TStudent, TStateObject, DV_PROP(ID), DV_PROP(CourseList));
};

// Its own table exists, but the StudentClub junction that some tests register for it does not.
// Adding a link thus fails in the database for a reason other than a duplicate.
class TClub : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TClub, TStateObject, DV_PROP(ID));
};

// Registered as a persistent class although the schema creates no table for it, so that a load
// passes all checks of the manager and fails when the query runs.
class TGhostChild : public TStateObject {
public:
  int32_t ID = 0;
  int32_t NoRelID = 0;
  DV_PUBLISH(TGhostChild, TStateObject, DV_PROP(ID), DV_PROP(NoRelID));
};

// Keeps its own snapshot for the self tracker and cannot report its destruction.
class TPlainLine : public TObject, public IDvPersistenceState, public IDvDirtyTracking {
public:
  int32_t ID = 0;
  int32_t BoxID = 0;
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }
  void StoreSnapshot(const TDvVariantArray& AValues) override { FSnapshot = AValues; }
  // Reports success by whether any values are stored, so an empty stored array looks the same as
  // no snapshot. AValues is overwritten in both cases.
  bool RetrieveSnapshot(TDvVariantArray& AValues) override {
    AValues = FSnapshot;
    return !FSnapshot.empty();
  }
  void MarkDirty(const std::string& APropertyName) override { FMarked.push_back(APropertyName); }
  TUTF8StringArray GetMarkedDirty() override { return FMarked; }
  // Drops the dirty marks along with the values, since marks kept from an earlier snapshot would
  // be read against the next one. The persistence state is left as it is.
  void ClearSnapshot() override {
    FSnapshot.clear();
    FMarked.clear();
  }
  DV_PUBLISH(TPlainLine, TObject, DV_PROP(ID), DV_PROP(BoxID));

private:
  TObjectPersistenceState FState = opsNew;
  TDvVariantArray FSnapshot;
  TUTF8StringArray FMarked;
};

// Holds two lists for the same child class, one that owns its items and one that does not, so a
// test can compare what a reload does to the items of each.
class TBox : public TStateObject {
public:
  int32_t ID = 0;
  TObjectList* Lines = new TObjectList();
  // Deleting or clearing this list leaves its items alive, which is why a test may put an object
  // from the stack into it.
  TFPList* Borrowed = new TFPList();
  ~TBox() override {
    delete Lines;
    delete Borrowed;
  }
  DV_PUBLISH(TBox, TStateObject, DV_PROP(ID), DV_PROP(Lines), DV_PROP(Borrowed));
};

class ManagerChildrenTest : public TManagerFixture {
protected:
  std::vector<std::string> Schema() const override {
    // Order 1 has a live line (1), a deleted one (2) and one whose flag is NULL (3). NULL counts
    // as live, so loads for order 1 must give 1 and 3.
    return {"CREATE TABLE OrderLine (ID INTEGER PRIMARY KEY, OrderID INTEGER, Deleted BOOLEAN)",
            "INSERT INTO OrderLine VALUES (1, 1, FALSE), (2, 1, TRUE), (3, 1, NULL), (4, 2, FALSE)",
            "CREATE TABLE OrderNote (ID INTEGER PRIMARY KEY, OrderID INTEGER)",
            "INSERT INTO OrderNote VALUES (7, 1), (8, 2)",
            "CREATE TABLE SingleChild (ID INTEGER PRIMARY KEY, SingleID INTEGER)",
            "INSERT INTO SingleChild VALUES (1, 1), (2, 1), (3, 2)",
            "CREATE TABLE Pet (ID INTEGER PRIMARY KEY, OwnerName TEXT)",
            "INSERT INTO Pet VALUES (1, 'O''Neil'), (2, 'ONeil'), (3, 'O''Neil'), (4, 'O')",
            "CREATE TABLE Course (ID INTEGER PRIMARY KEY, Title TEXT, Deleted BOOLEAN)",
            "INSERT INTO Course VALUES (10, 'Maths', FALSE), (20, 'Art', FALSE), (30, 'Gone', TRUE)",
            "CREATE TABLE Student (ID INTEGER PRIMARY KEY)",
            "INSERT INTO Student VALUES (1), (2)",
            "CREATE TABLE Club (ID INTEGER PRIMARY KEY)",
            "CREATE TABLE StudentCourse (StudentID INTEGER, CourseID INTEGER, PRIMARY KEY (StudentID, CourseID))",
            "CREATE TABLE PlainLine (ID INTEGER PRIMARY KEY, BoxID INTEGER)",
            "INSERT INTO PlainLine VALUES (1, 1), (2, 1)"};
  }
  void Register() override {
    RegisterClass(TOrderLine::StaticClass(), {{"Deleted", {foSoftDelete}}});
    RegisterClass(TOrderNote::StaticClass());
    // Count is no list, but it has no column either, so it loses its mapping together with the
    // lists.
    Unmapped(RegisterClass(TOrder::StaticClass()), {"Count", "OrderLineList", "OrderNoteList", "Lines"});
    RegisterClass(TSingleChild::StaticClass());
    Unmapped(RegisterClass(TSingle::StaticClass()), {"Count", "Items", "Unset"});
    RegisterClass(TNoRel::StaticClass());
    RegisterClass(TPet::StaticClass());
    Unmapped(RegisterClass(TPerson::StaticClass()), {"PetList"});
    Unmapped(RegisterClass(TCourse::StaticClass(), {{"Deleted", {foSoftDelete}}}), {"StudentList"});
    Unmapped(RegisterClass(TStudent::StaticClass()), {"CourseList"});
    RegisterClass(TClub::StaticClass());
    RegisterClass(TGhostChild::StaticClass());
    RegisterClass(TPlainLine::StaticClass());
    Unmapped(RegisterClass(TBox::StaticClass()), {"Lines", "Borrowed"});
    TDvRelationRegistry* rel = DvRelationRegistry();
    // The empty last argument leaves the list property to its default name, built from the child
    // class: TOrderLine is found under "OrderLineList" and TOrderNote under "OrderNoteList".
    rel->RegisterRelationship(TOrder::StaticClass(), TOrderLine::StaticClass(), "OrderID", false, "");
    rel->RegisterRelationship(TOrder::StaticClass(), TOrderNote::StaticClass(), "OrderID", false, "");
    // Names a list property that TSingle does not have. An explicit load into Items still works,
    // because a single relation needs no match by name, whereas LoadAllChildren has to look up
    // "Declared" and finds nothing.
    rel->RegisterRelationship(TSingle::StaticClass(), TSingleChild::StaticClass(), "SingleID", false, "Declared");
    rel->RegisterRelationship(TPerson::StaticClass(), TPet::StaticClass(), "OwnerName", false, "");
    rel->RegisterRelationship(TBox::StaticClass(), TPlainLine::StaticClass(), "BoxID", false, "");
  }

  // Properties that hold lists are no columns.
  static void Unmapped(TPersisterDef* aDef, std::vector<std::string> aProps) {
    // An empty option set takes the property out of the column mapping. The lookup result is used
    // without a check, so each name must be a published property of the class.
    for (const std::string& p : aProps) aDef->FieldMap()->FindByPropertyName(p)->SetOptions({});
  }

  // Kept out of Register so that a test can declare the same pair with another junction table, or
  // leave it undeclared.
  void RegisterCourses() {
    DvM2MRegistry()->RegisterManyToMany(TStudent::StaticClass(), TCourse::StaticClass(), "StudentCourse", "StudentID",
                                        "CourseID", false, "", "");
  }

  // Reads the keys in list order through the manipulator registered for the list's class, so one
  // helper serves both TObjectList and TFPList. The items need a published integer property called
  // ID. Since the order is kept, the comparisons check the sequence as well as the content.
  static std::vector<std::string> IDs(TObject* aList) {
    std::vector<std::string> ids;
    TDvListManipulator* m = DvListRegistry()->FindManipulator(aList->ClassType());
    for (int32_t i = 0; i < m->ItemCount(aList); ++i) {
      TObject* item = m->GetItem(aList, i);
      PPropInfo id = GetPropInfo(item, "ID");
      ids.push_back(std::to_string(GetOrdProp(item, id)));
    }
    return ids;
  }
};

// ---------------------------------------------------------------------------------------------
// Child relations

TEST_P(ManagerChildrenTest, ChoosingTheRelationAndTheList) {
  TOrder order;
  order.ID = 1;
  TSingle single;
  single.ID = 1;
  TNoRel noRel;
  TObjectList list;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Error;          // empty: success
    TObject* Target = nullptr;  // the list that must hold the result
    std::vector<std::string> IDs = {};
  };
  // The cases share their parents and run in sequence. Those that end with the error text leave
  // Target null and IDs empty through the member defaults, and the loop never reads either for
  // them.
  const std::vector<TCase> cases = {
      {"by list property", [&] { M->LoadChildren(&order, "OrderLineList"); }, "", order.OrderLineList, {"1", "3"}},
      {"property name in other case", [&] { M->LoadChildren(&order, "orderlinelist"); }, "", order.OrderLineList,
       {"1", "3"}},
      {"second relation", [&] { M->LoadChildren(&order, "OrderNoteList"); }, "", order.OrderNoteList, {"7"}},
      {"name of no relation", [&] { M->LoadChildren(&order, "Lines"); },
       "TDvManager.LoadChildren: No matching list property found on class \"TOrder\" for child class \"Lines\""},
      {"no relations", [&] { M->LoadChildren(&noRel, "X"); },
       "TDvManager.LoadChildren: No child relations registered for class \"TNoRel\""},
      {"only relation takes any list property", [&] { M->LoadChildren(&single, "Items"); }, "", single.Items,
       {"1", "2"}},
      {"missing property", [&] { M->LoadChildren(&single, "Missing"); },
       "TDvManager.LoadChildren: List property \"Missing\" not found on class \"TSingle\""},
      {"property that holds no object", [&] { M->LoadChildren(&single, "Unset"); },
       "TDvManager.LoadChildren: List property \"Unset\" not found on class \"TSingle\""},
      {"property that is no object", [&] { M->LoadChildren(&single, "Count"); },
       "TDvManager.LoadChildren: List property \"Count\" not found on class \"TSingle\""},
      {"by child class", [&] { M->LoadChildren(&order, TOrderNote::StaticClass(), "Lines"); }, "", order.Lines, {"7"}},
      {"child class of no relation", [&] { M->LoadChildren(&order, TSingleChild::StaticClass(), "Lines"); },
       "TDvManager.LoadChildren: No child relation for class \"TOrder\" with child class \"TSingleChild\""},
      {"child class into a list", [&] { M->LoadChildren(&order, TOrderLine::StaticClass(), &list); }, "", &list,
       {"1", "3"}},
      {"only list, several relations", [&] { M->LoadChildren(&order, &list); },
       "TDvManager.LoadChildren: Multiple child relations for class \"TOrder\" - specify child class explicitly"},
      {"only list, no relation", [&] { M->LoadChildren(&noRel, &list); },
       "TDvManager.LoadChildren: No child relations registered for class \"TNoRel\""},
      {"only list, one relation", [&] { M->LoadChildren(&single, &list); }, "", &list, {"1", "2"}},
      {"nil parent", [&] { M->LoadChildren(nullptr, "OrderLineList"); },
       "TDvManager.LoadChildren: aObject must not be nil"},
      {"nil list", [&] { M->LoadChildren(&single, static_cast<TObject*>(nullptr)); },
       "TDvManager.LoadChildren: List object is nil"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearLog();
    if (c.Error.empty()) {
      c.Call();
      EXPECT_EQ(IDs(c.Target), c.IDs);
      EXPECT_EQ(TraceLines().back(), "LoadChildren: end");
    } else {
      // A wrong choice must be rejected before any work starts: not even the begin line is traced
      // and no statement is executed.
      EXPECT_EQ(ErrorOf(c.Call), c.Error);
      EXPECT_EQ(TraceLines(), std::vector<std::string>{});
      EXPECT_EQ(Executed, std::vector<std::string>{});
    }
    // Holds after success and after an error alike, so a transaction opened for the load must be
    // closed on both paths.
    EXPECT_FALSE(M->InTransaction());
  }
}

TEST_P(ManagerChildrenTest, ChildLoadReplacesTheListWithLiveChildrenInCleanState) {
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TOrder order;
  order.ID = 1;
  order.OrderLineList->Add(new TOrderLine());  // freed by the owning list when it is cleared
  M->LoadChildren(&order, "OrderLineList");
  // The built statement is the plain select of the mapped columns. The key condition and the
  // soft-delete condition appear only in the executed text.
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{"SELECT ID,OrderID,Deleted FROM OrderLine"});
  EXPECT_EQ(Executed, std::vector<std::string>{"SELECT ID,OrderID,Deleted FROM OrderLine WHERE OrderID = :pkvalue AND "
                                               "(Deleted IS NULL OR Deleted = " + False() + ")"});
  EXPECT_EQ(TraceLines(),
            (std::vector<std::string>{"LoadChildren: begin (TOrder, OrderLineList)", "LoadChildren: end"}));
  EXPECT_EQ(IDs(order.OrderLineList), (std::vector<std::string>{"1", "3"}));
  // Without the clean state, a later save could take freshly loaded rows for new or changed ones.
  for (TObject* o : *order.OrderLineList) EXPECT_EQ(static_cast<TOrderLine*>(o)->State(), opsClean);
  // Loading must not notify the attached tracker, as nothing has been changed by the user of the
  // objects.
  EXPECT_EQ(tracker.Calls, std::vector<std::string>{});

  ClearLog();
  // The begin line names what the caller passed: the list property in the first load, the child
  // class here, and just the parent class when only a list is given.
  M->LoadChildren(&order, TOrderNote::StaticClass(), "Lines");
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"LoadChildren: begin (TOrder, TOrderNote)", "LoadChildren: end"}));
  ClearLog();
  TSingle single;
  single.ID = 2;
  M->LoadChildren(&single, single.Items);
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"LoadChildren: begin (TSingle)", "LoadChildren: end"}));
}

TEST_P(ManagerChildrenTest, TextKeyIsBoundAsAParameter) {
  TPerson person;
  // The quote in the key would end a literal if the value were pasted into the SQL. Bound as a
  // parameter it matches pets 1 and 3 exactly.
  person.PersonID = "O'Neil";
  M->LoadChildren(&person, "PetList");
  EXPECT_EQ(IDs(person.PetList), (std::vector<std::string>{"1", "3"}));
  for (TObject* pet : *person.PetList) pet->Free();  // a pointer list only forgets its items
}

TEST_P(ManagerChildrenTest, LoadAllChildrenFillsEveryListInOneLevel) {
  TOrder order;
  order.ID = 2;
  M->LoadAllChildren(&order);
  EXPECT_EQ(IDs(order.OrderLineList), std::vector<std::string>{"4"});
  EXPECT_EQ(IDs(order.OrderNoteList), std::vector<std::string>{"8"});
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"LoadAllChildren: begin (TOrder)", "LoadAllChildren: end"}));

  // A relation whose list property does not exist is passed over.
  TSingle single;
  // Key 1 has two matching rows in SingleChild, so the empty list comes from skipping the relation
  // and not from a lack of data.
  single.ID = 1;
  ClearLog();
  M->LoadAllChildren(&single);
  EXPECT_EQ(Executed, std::vector<std::string>{});
  EXPECT_EQ(single.Items->Count(), 0);

  // Having no relations is no error here, unlike in LoadChildren: the call returns without even a
  // begin line.
  TNoRel noRel;
  ClearLog();
  M->LoadAllChildren(&noRel);
  EXPECT_EQ(TraceLines(), std::vector<std::string>{});
}

TEST_P(ManagerChildrenTest, FailingLoadWritesTheBeginLineOnly) {
  // Added here and not in Register, because other tests rely on TNoRel having no relation.
  DvRelationRegistry()->RegisterRelationship(TNoRel::StaticClass(), TGhostChild::StaticClass(), "NoRelID", false, "");
  TNoRel parent;
  TObjectList list;
  const std::string error = ErrorOf([&] { M->LoadChildren(&parent, &list); });
  // The full message is compared on SQLite alone. For the other engines the test checks the fixed
  // prefix and that the engine's own text about the missing table is included.
  if (Kind() == TTestEngineKind::SQLite) {
    EXPECT_EQ(error, "TDvExecutor.QuerySQLList: Query execution failed: no such table: GhostChild");
  }
  // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
  EXPECT_EQ(error.rfind("TDvExecutor.QuerySQLList: Query execution failed: ", 0), 0u) << error;
  EXPECT_NE(error.find(NoTableMessage(Kind(), "GhostChild")), std::string::npos) << error;
  // The missing end line is what tells a failed load from a completed one in the trace.
  EXPECT_EQ(TraceLines(), std::vector<std::string>{"LoadChildren: begin (TNoRel)"});
  EXPECT_FALSE(M->InTransaction());
}

// ---------------------------------------------------------------------------------------------
// Many-to-many associations

TEST_P(ManagerChildrenTest, AddLoadAndRemoveAssociations) {
  RegisterCourses();
  TStudent s1;
  s1.ID = 1;
  TCourse c10, c20, c30;
  c10.ID = 10;
  c20.ID = 20;
  c30.ID = 30;
  // The class of the first argument decides which column comes first in the statement. The stored
  // pair is the same either way, as the rows show: 1|10, 1|20 and 1|30.
  M->AddAssociation(&s1, &c10);
  M->AddAssociation(&c20, &s1);  // either order
  // Course 30 is soft-deleted, yet linking it is accepted. The flag is applied when associations
  // are loaded, not when they are added.
  M->AddAssociation(&s1, &c30);
  EXPECT_EQ(Executed, (std::vector<std::string>{
                          "INSERT INTO StudentCourse (StudentID, CourseID) VALUES (:StudentID, :CourseID)",
                          "INSERT INTO StudentCourse (CourseID, StudentID) VALUES (:CourseID, :StudentID)",
                          "INSERT INTO StudentCourse (StudentID, CourseID) VALUES (:StudentID, :CourseID)"}));
  EXPECT_EQ(Rows("SELECT StudentID, CourseID FROM StudentCourse ORDER BY CourseID"),
            (std::vector<std::string>{"1|10", "1|20", "1|30"}));
  EXPECT_EQ(TraceLines().front(), "AddAssociation: begin (TStudent, TCourse)");
  EXPECT_EQ(TraceLines()[1], "AddAssociation: end");

  ClearLog();
  // The second insert of the pair 1 and 10 breaks the primary key of StudentCourse, and the
  // manager turns that database error into a message naming both classes, both keys and the
  // junction.
  EXPECT_EQ(ErrorOf([&] { M->AddAssociation(&s1, &c10); }),
            "TDvManager.AddAssociation: Association already exists between TStudent (PK=1) and TCourse (PK=10) in "
            "junction table \"StudentCourse\"");
  EXPECT_EQ(TraceLines(), std::vector<std::string>{"AddAssociation: begin (TStudent, TCourse)"});

  ClearLog();
  TObjectList courses;
  M->LoadAssociations(&s1, TCourse::StaticClass(), &courses);
  // For associations the recorded text is only the column list. Columns carry the table name
  // because the query joins the junction table, and a bare name could be ambiguous there.
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{"Course.ID,Course.Title,Course.Deleted"});
  EXPECT_EQ(Executed, std::vector<std::string>{
                          "SELECT Course.ID,Course.Title,Course.Deleted FROM Course INNER JOIN StudentCourse ON "
                          "StudentCourse.CourseID = Course.ID WHERE StudentCourse.StudentID = :pkvalue AND "
                          "(Course.Deleted IS NULL OR Course.Deleted = " + False() + ")"});
  EXPECT_EQ(IDs(&courses), (std::vector<std::string>{"10", "20"}));  // 30 is soft-deleted
  for (TObject* o : courses) EXPECT_EQ(static_cast<TCourse*>(o)->State(), opsClean);
  EXPECT_EQ(TraceLines(),
            (std::vector<std::string>{"LoadAssociations: begin (TStudent, TCourse)", "LoadAssociations: end"}));

  // From the other side, by the default list property name.
  M->LoadAssociations(&c10, "StudentList");
  EXPECT_EQ(IDs(c10.StudentList), std::vector<std::string>{"1"});
  M->LoadAssociations(&s1, TCourse::StaticClass(), "CourseList");
  EXPECT_EQ(IDs(s1.CourseList), (std::vector<std::string>{"10", "20"}));

  ClearLog();
  // Removal also accepts the pair in either order, and again the first argument gives the first
  // column of the condition.
  M->RemoveAssociation(&c20, &s1);
  EXPECT_EQ(Executed, std::vector<std::string>{
                          "DELETE FROM StudentCourse WHERE CourseID = :CourseID AND StudentID = :StudentID"});
  M->RemoveAssociation(&s1, &c20);  // already gone: no error
  // The link to course 30 is still there: removal touches one pair only, and a soft-deleted course
  // keeps its row in the junction.
  EXPECT_EQ(Rows("SELECT CourseID FROM StudentCourse ORDER BY CourseID"), (std::vector<std::string>{"10", "30"}));
  EXPECT_EQ(TraceLines().back(), "RemoveAssociation: end");
}

TEST_P(ManagerChildrenTest, OtherDatabaseErrorsOfAnAddAreNotReportedAsDuplicates) {
  // The definition is accepted although the StudentClub table was never created. Registering does
  // not check the database, so the error appears with the first statement.
  DvM2MRegistry()->RegisterManyToMany(TStudent::StaticClass(), TClub::StaticClass(), "StudentClub", "StudentID",
                                      "ClubID", false, "", "");
  TStudent s;
  s.ID = 1;
  TClub club;
  club.ID = 5;
  const std::string error = ErrorOf([&] { M->AddAssociation(&s, &club); });
  if (Kind() == TTestEngineKind::SQLite) {
    // The engine's message arrives unchanged, without the "Association already exists" wording,
    // which must be kept for real duplicates.
    EXPECT_EQ(error, "no such table: StudentClub");
  }
  EXPECT_NE(error.find(NoTableMessage(Kind(), "StudentClub")), std::string::npos) << error;
  EXPECT_FALSE(M->InTransaction());
}

TEST_P(ManagerChildrenTest, UnsafeJunctionNamesNeverReachTheDatabase) {
  // The name carries a second statement. Table and column names cannot be bound as parameters, so
  // the manager has to check them before they become part of the SQL.
  const std::string junction = "StudentCourse; DROP TABLE Student";
  DvM2MRegistry()->RegisterManyToMany(TStudent::StaticClass(), TCourse::StaticClass(), junction, "StudentID",
                                      "CourseID", false, "", "");
  TStudent s;
  s.ID = 1;
  TCourse c;
  c.ID = 10;
  TObjectList list;
  const std::string refused = "SQL identifier \"" + junction + "\" contains unsafe characters";
  EXPECT_EQ(ErrorOf([&] { M->AddAssociation(&s, &c); }), "TDvManager.AddAssociation: " + refused);
  EXPECT_EQ(ErrorOf([&] { M->RemoveAssociation(&s, &c); }), "TDvManager.RemoveAssociation: " + refused);
  EXPECT_EQ(ErrorOf([&] { M->LoadAssociations(&s, TCourse::StaticClass(), &list); }),
            "TDvManager.LoadAssociations: " + refused);
  // Deleting a student involves the junctions registered for its class, so the same check stops
  // the delete. It must do so before the first statement, which leaves both student rows in place.
  EXPECT_EQ(ErrorOf([&] { M->Delete(&s); }), "TDvManager.Delete: " + refused);
  EXPECT_EQ(Executed, std::vector<std::string>{});
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Student"), std::vector<std::string>{"2"});
}

// Declared with TEST_F, so it runs once and not per engine. The choice among definitions is made
// in the registry before any SQL is sent.
TEST_F(ManagerChildrenTest, ChoosingTheAssociation) {
  RegisterCourses();
  TStudent s;
  s.ID = 1;
  TCourse c;
  c.ID = 10;
  TOrder order;
  TObjectList list;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Error;
  };
  // A known child class with a wrong list name gives the same message as an unknown name alone,
  // while a class without a definition is reported as a pair.
  const std::vector<TCase> cases = {
      {"unknown property name", [&] { M->LoadAssociations(&s, "Nope"); },
       "TDvManager.LoadAssociations: No M2M relation with property name \"Nope\" found for class TStudent"},
      {"no definition for the pair", [&] { M->LoadAssociations(&s, TOrder::StaticClass(), "CourseList"); },
       "TDvManager.LoadAssociations: No many-to-many relation found for TStudent and TOrder"},
      {"list property missing", [&] { M->LoadAssociations(&s, TCourse::StaticClass(), "Missing"); },
       "TDvManager.LoadAssociations: No M2M relation with property name \"Missing\" found for class TStudent"},
      {"nil parent", [&] { M->LoadAssociations(nullptr, "CourseList"); },
       "TDvManager.LoadAssociations: aObject must not be nil"},
      {"nil list", [&] { M->LoadAssociations(&s, TCourse::StaticClass(), static_cast<TObject*>(nullptr)); },
       "TDvManager.LoadAssociations: List object is nil"},
      {"add with nil", [&] { M->AddAssociation(nullptr, &c); }, "TDvManager.AddAssociation: aObject must not be nil"},
      {"remove with nil", [&] { M->RemoveAssociation(&s, nullptr); },
       "TDvManager.RemoveAssociation: aObject must not be nil"},
      {"add of unrelated classes", [&] { M->AddAssociation(&s, &order); },
       "TDvManager.AddAssociation: No many-to-many relation found for TStudent and TOrder"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearLog();
    EXPECT_EQ(ErrorOf(c.Call), c.Error);
    // Each of these errors is raised before the begin line is written, so the trace stays empty.
    EXPECT_EQ(TraceLines(), std::vector<std::string>{});
  }

  // A second definition whose list property resolves to the same name makes it ambiguous.
  DvM2MRegistry()->RegisterManyToMany(TStudent::StaticClass(), TClub::StaticClass(), "StudentClub", "StudentID",
                                      "ClubID", false, "CourseList", "");
  // The TCourse definition left its name empty and resolves to "CourseList" by default, while the
  // TClub one spells it out. The lookup must refuse instead of taking the first match.
  EXPECT_EQ(ErrorOf([&] { M->LoadAssociations(&s, "CourseList"); }),
            "TDvManager.LoadAssociations: Ambiguous M2M property name \"CourseList\" for class TStudent - multiple "
            "relations match");
}


// A reload that frees the items of an owning list takes those that cannot report their
// destruction out of every tracker first: neither the tracker at the manager nor one it
// replaced keeps a pointer to them, so a later rollback or purge reaches no freed object. Items
// of a list that does not own them stay tracked.
TEST_F(ManagerChildrenTest, ObjectsFreedByAReloadLeaveEveryTrackerFirst) {
  TDvSelfTracker replaced;  // attached to the manager, then replaced there
  TDvSelfTracker current;
  // The later tracker has taken over at the manager. The rest of the test depends on this, as
  // saves must reach current and no longer reach replaced.
  ASSERT_EQ(M->ChangeTrackerOwner(), &current);
  TBox box;
  box.ID = 1;
  auto* owned = new TPlainLine();
  owned->ID = 1;
  owned->BoxID = 1;
  box.Lines->Add(owned);
  TPlainLine borrowed;
  borrowed.ID = 2;
  borrowed.BoxID = 1;
  box.Borrowed->Add(&borrowed);

  M->BeginTransaction();
  for (TPlainLine* line : {owned, &borrowed}) {
    // A new TPlainLine starts as opsNew, but rows 1 and 2 already exist, so the state is set to
    // make the save an update.
    line->SetPersistenceState(opsUpdate);
    M->Save(line);  // captured by the current tracker
  }
  // Captured by hand, because Save reports to the current tracker only. This gives the replaced
  // tracker an entry for the object that is about to be freed.
  replaced.Capture(owned, DvRegistry()->FindPersister(TPlainLine::StaticClass())->FieldMap());
  ASSERT_EQ(current.EntryCount(), 2);
  ASSERT_EQ(replaced.EntryCount(), 1);

  // TBox has one relation, so the list alone is enough. From here on the pointer owned is dangling
  // and must not be used; the counts drop from 2 to 1 and from 1 to 0.
  M->LoadChildren(&box, box.Lines);  // frees the owned line
  EXPECT_EQ(current.EntryCount(), 1);
  EXPECT_EQ(replaced.EntryCount(), 0);
  EXPECT_NE(current.FindEntry(&borrowed), nullptr);
  // The list forgets the stack object without freeing it and receives new objects for rows 1 and
  // 2. The entry for borrowed must survive, since the object is still alive and may need to be
  // rolled back.
  M->LoadChildren(&box, TPlainLine::StaticClass(), box.Borrowed);  // frees nothing
  EXPECT_NE(current.FindEntry(&borrowed), nullptr);
  EXPECT_EQ(IDs(box.Lines), (std::vector<std::string>{"1", "2"}));

  M->Rollback();  // purges the current tracker's entries
  EXPECT_EQ(current.EntryCount(), 0);
  for (TObject* o : *box.Borrowed) delete static_cast<TPlainLine*>(o);  // loaded by the second call
  // Clearing after the deletes keeps the list from holding pointers to freed objects. The stack
  // object left this list at the second load, so the loop above cannot delete it.
  box.Borrowed->Clear();
}

// GoogleTest runs TEST_P bodies only for a suite that has been instantiated, so the tests above
// that compare engines depend on this line.
DORV_ENGINE_SUITE(ManagerChildrenTest);

}  // namespace
