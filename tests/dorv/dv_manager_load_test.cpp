/*
 * Tests of how a TDvManager fills objects from database rows: one object by key, lists by criteria
 * text or criteria object, and either kind from SQL the caller writes. The fixture creates small
 * tables and registers the classes below, then each test calls M and compares texts recorded on
 * the way, such as built SQL, executed SQL, trace lines and errors. Those records are compared
 * whole, so a test that checks them again after another load calls ClearLog first. TEST_P bodies
 * take engine-dependent text from False() or Kind(), while TEST_F bodies run once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DvManagerTestSupport.h"

using namespace dvtest;

namespace {

// Soft deletion through a boolean. The three stored rows hold FALSE, TRUE and NULL in Deleted, so
// with the filter in force rows 1 and 3 are visible and row 2 is hidden.
class TTask : public TStateObject {
public:
  int32_t ID = 0;
  std::string Title;
  bool Deleted = false;
  // Expected SELECT texts list the columns in this order, so adding or moving a property changes
  // those expectations.
  DV_PUBLISH(TTask, TStateObject, DV_PROP(ID), DV_PROP(Title), DV_PROP(Deleted));
};

// Soft deletion through a date: a row counts as live while DeletedAt is NULL. Its table stays
// empty because only the filter text is tested.
class TNote : public TStateObject {
public:
  int32_t ID = 0;
  TDateTime DeletedAt;
  DV_PUBLISH(TNote, TStateObject, DV_PROP(ID), DV_PROP(DeletedAt));
};

// Loaded by key, it is handed the manager.
class TLazy : public TStateObject, public IDvLazyInit {
public:
  int32_t ID = 0;
  std::string Name;
  // Stays null until InitLazyLoading runs, which is how the LoadSQL test can tell that the hook
  // was not called.
  TDvManager* HandedManager = nullptr;
  // Optional and not owned. The test that sets it shares one vector with its AfterLoad handler, so
  // the order of both callbacks can be read from it.
  std::vector<std::string>* Log = nullptr;
  void InitLazyLoading(TDvManager* aManager) override {
    HandedManager = aManager;
    if (Log) Log->push_back("InitLazyLoading state " + std::to_string(GetPersistenceState()));
  }
  DV_PUBLISH(TLazy, TStateObject, DV_PROP(ID), DV_PROP(Name));
};

// Supplies key values through the interface but has no key field in its map. Loading by key is
// still refused, so the interface does not stand in for a key field.
class TKeyless : public TStateObject, public IDvPrimaryKey {
public:
  std::string Code;
  TStringArray GetPrimaryKeyValues(TObject*) override { return {Code}; }
  DV_PUBLISH(TKeyless, TStateObject, DV_PROP(Code));
};

// Derives from TObject directly, so it has no persistence state. It is registered all the same,
// which leaves the absent state as the only reason for refusal.
class TNoState : public TObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TNoState, TObject, DV_PROP(ID));
};

// Has state support but is left out of Register(), so the refusal can only come from the persister
// lookup.
class TUnregistered : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TUnregistered, TStateObject, DV_PROP(ID));
};

class ManagerLoadTest : public TManagerFixture {
protected:
  std::vector<std::string> Schema() const override {
    return {"CREATE TABLE Task (ID INTEGER PRIMARY KEY, Title TEXT, Deleted BOOLEAN)",
            "INSERT INTO Task VALUES (1, 'one', FALSE)",
            "INSERT INTO Task VALUES (2, 'two', TRUE)",
            "INSERT INTO Task VALUES (3, 'three', NULL)",
            "CREATE TABLE Note (ID INTEGER PRIMARY KEY, DeletedAt DATETIME)",
            "CREATE TABLE Lazy (ID INTEGER PRIMARY KEY, Name TEXT)",
            "INSERT INTO Lazy VALUES (1, 'stored')",
            "CREATE TABLE Keyless (Code TEXT)"};
  }
  void Register() override {
    // Soft deletion is switched on here by a field option, not in the class. No key option is
    // given for ID, yet the expected SQL for TTask and TLazy uses it as the key.
    RegisterClass(TTask::StaticClass(), {{"Deleted", {foSoftDelete}}});
    RegisterClass(TNote::StaticClass(), {{"DeletedAt", {foSoftDelete}}});
    RegisterClass(TLazy::StaticClass());
    RegisterClass(TKeyless::StaticClass());
    RegisterClass(TNoState::StaticClass());
  }

  // Only for classes that Register() has registered, since the result of the lookup is
  // dereferenced at once.
  TDvFieldMapList* MapOf(TClass aClass) { return DvRegistry()->FindPersister(aClass)->FieldMap(); }

  // Lists the IDs in list order. An item that is not a TTask becomes "?", so a wrong type shows as
  // a mismatch at its own position.
  static std::vector<std::string> IDs(TObjectList& aList) {
    std::vector<std::string> ids;
    for (TObject* o : aList) {
      if (auto* t = dynamic_cast<TTask*>(o))
        ids.push_back(std::to_string(t->ID));
      else
        ids.push_back("?");
    }
    return ids;
  }
};

// ---------------------------------------------------------------------------------------------
// By key

TEST_P(ManagerLoadTest, LoadByKeyFillsTheObjectHidesDeletedRowsAndFiresAfterLoad) {
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  std::vector<std::string> events;
  TLazy lazy;
  lazy.ID = 1;
  lazy.Log = &events;
  // The handler sees the object after its fields are filled and may still change it. The
  // static_cast holds only while TLazy objects are being loaded.
  M->SetAfterLoad([&](TObject* aSender, TObject* aObject) {
    EXPECT_EQ(aSender, M);
    auto* l = static_cast<TLazy*>(aObject);
    events.push_back("AfterLoad state " + std::to_string(l->GetPersistenceState()));
    l->Name = "from handler";  // becomes part of the snapshot
  });
  M->Load(&lazy);
  // The built text ends before WHERE and the executed text carries the key condition, so the
  // condition is added to a base statement that does not depend on it.
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{"SELECT ID,Name FROM Lazy"});
  EXPECT_EQ(Executed, std::vector<std::string>{"SELECT ID,Name FROM Lazy WHERE (ID=:ID)"});
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Load: begin (TLazy)", "Load: end"}));
  // AfterLoad comes first, then InitLazyLoading, and both see the same state value.
  EXPECT_EQ(events, (std::vector<std::string>{"AfterLoad state 0", "InitLazyLoading state 0"}));
  EXPECT_EQ(lazy.HandedManager, M);
  EXPECT_EQ(lazy.State(), opsClean);
  TUTF8StringArray dirty;
  EXPECT_TRUE(M->GetDirtyFields(&lazy, dirty));
  // The row holds "stored" and the handler changed Name to "from handler". An empty dirty list
  // therefore means the snapshot was taken after the handler ran.
  EXPECT_TRUE(dirty.empty());

  // Must go before the next load, because the handler casts its object to TLazy and a TTask
  // follows.
  M->SetAfterLoad(nullptr);
  ClearLog();
  TTask task;
  // Row 3 has NULL in Deleted, so it is found only through the IS NULL half of the filter.
  task.ID = 3;
  M->Load(&task);
  EXPECT_EQ(Executed,
            std::vector<std::string>{
                "SELECT ID,Title,Deleted FROM Task WHERE (ID=:ID) AND (Deleted IS NULL OR Deleted = " + False() +
                ")"});
  EXPECT_EQ(task.Title, "three");
}

TEST_P(ManagerLoadTest, RowThatIsMissingOrSoftDeletedIsNotFound) {
  // Row 2 exists but is soft-deleted, and 99 does not exist. Both must give the same message, so a
  // caller cannot tell the cases apart.
  for (int32_t id : {2, 99}) {
    SCOPED_TRACE(id);
    ClearLog();
    TTask t;
    t.ID = id;
    // A recognisable state set beforehand, to show below that a failed load leaves it as it was.
    t.SetPersistenceState(opsKey);
    EXPECT_EQ(ErrorOf([&] { M->Load(&t); }),
              "TDvManager.Load: No record found for class \"TTask\" with the given primary key");
    EXPECT_EQ(t.State(), opsKey);
    EXPECT_EQ(t.Title, "");
    // A load that fails after it has started writes no "Load: end" line.
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"Load: begin (TTask)"});
    EXPECT_FALSE(M->InTransaction());
  }
}

TEST_F(ManagerLoadTest, LoadByKeyRefusals) {
  TNoState noState;
  TUnregistered unregistered;
  TKeyless keyless;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Error;
  };
  // Each call breaks one precondition. The cast on nullptr gives it the object type, so that the
  // overload for a single object is meant.
  const std::vector<TCase> cases = {
      {"nil", [&] { M->Load(static_cast<TObject*>(nullptr)); }, "TDvManager.Load: Object instance is nil"},
      {"no state", [&] { M->Load(&noState); }, "TDvManager.Load: Class \"TNoState\" does not have persistent state support"},
      {"unregistered", [&] { M->Load(&unregistered); },
       "TDvManager.Load: No persister registered for class \"TUnregistered\""},
      {"no key field", [&] { M->Load(&keyless); },
       "TDvManager.Load: Load requires at least one key field (foInKey) for class \"TKeyless\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearLog();
    EXPECT_EQ(ErrorOf(c.Call), c.Error);
    // Refusals are logged exactly once as well as raised.
    EXPECT_EQ(Errors(), std::vector<std::string>{c.Error});
    // The checks run before the "Load: begin" line is written, unlike a missing row, which is
    // noticed only after it.
    EXPECT_EQ(TraceLines(), std::vector<std::string>{});
  }
}

TEST_P(ManagerLoadTest, HandedInPersisterIsUsedAndKept) {
  TRTTIPersister persister;  // freeing it would be a double free at the end of the test
  TTask t;
  t.ID = 1;
  M->Load(&t, false, &persister);
  EXPECT_EQ(t.Title, "one");
}

// ---------------------------------------------------------------------------------------------
// The soft-delete filter

TEST_F(ManagerLoadTest, SoftDeleteFilterTexts) {
  TDvFieldMapList* taskMap = MapOf(TTask::StaticClass());
  // Points into the same map that is passed to GetSoftDeleteFilter, so options changed through it
  // affect the next call.
  TDvFieldMap* deleted = taskMap->FindSoftDeleteField();
  struct TCase {
    TSQLDialect Dialect;
    bool Required;
    std::string Prefix;
    std::string Expected;
  };
  // The dialect picks the literal, FALSE or 0. A required field cannot be NULL, so its IS NULL
  // half is dropped, and a prefix qualifies every mention of the column. For example, dVanilla
  // with a required field and prefix "Task" gives "Task.Deleted = 0".
  const std::vector<TCase> cases = {
      {dSQLite, false, "", "(Deleted IS NULL OR Deleted = FALSE)"},
      {dSQLite, true, "", "Deleted = FALSE"},
      {dSQLite, false, "Task", "(Task.Deleted IS NULL OR Task.Deleted = FALSE)"},
      {dVanilla, false, "", "(Deleted IS NULL OR Deleted = 0)"},
      {dVanilla, true, "Task", "Task.Deleted = 0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    DvSQLBuilder()->SetSQLDialect(c.Dialect);
    // foRequired is removed first and added back only when asked for, so a case does not inherit
    // it from the one before. The other options, foSoftDelete among them, are kept.
    const TDvFieldOptions base = deleted->Options() - TDvFieldOptions{foRequired};
    deleted->SetOptions(c.Required ? base + TDvFieldOptions{foRequired} : base);
    EXPECT_EQ(M->GetSoftDeleteFilter(taskMap, c.Prefix), c.Expected);
  }
  EXPECT_EQ(M->GetSoftDeleteFilter(MapOf(TNote::StaticClass()), ""), "DeletedAt IS NULL");
  EXPECT_EQ(M->GetSoftDeleteFilter(MapOf(TNote::StaticClass()), "N"), "N.DeletedAt IS NULL");
  // Without a soft-delete field the filter is empty, which is why the TLazy load by key has only
  // the key condition.
  EXPECT_EQ(M->GetSoftDeleteFilter(MapOf(TLazy::StaticClass()), ""), "");
}

// A prefix has to be one plain identifier, so even the qualified name "T.x" is refused, and the
// message quotes the prefix as given.
TEST_F(ManagerLoadTest, UnsafeTablePrefixOfTheFilterIsRefused) {
  // An unsafe pattern, and names that are no plain identifiers without one.
  for (const char* prefix : {"T; DROP TABLE Task", "T UNION SELECT 1", "T.x", "T)"})
    EXPECT_EQ(ErrorOf([&] { M->GetSoftDeleteFilter(MapOf(TTask::StaticClass()), prefix); }),
              std::string("TDvManager.GetSoftDeleteFilter: SQL identifier \"") + prefix + "\" contains unsafe characters");
}

// ---------------------------------------------------------------------------------------------
// Lists by criteria text

TEST_P(ManagerLoadTest, CriteriaTextReplacesTheFilterAndListsAreAppendedTo) {
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TObjectList list;
  // ID 42 is in no stored row, so finding it first in the result shows that loading appends and
  // does not clear the list.
  auto* kept = new TTask();
  kept->ID = 42;
  list.Add(kept);

  // Empty criteria text means no condition from the caller, and the soft-delete filter is applied
  // on its own.
  M->Load(&list, TTask::StaticClass(), std::string());
  EXPECT_EQ(Executed,
            std::vector<std::string>{"SELECT ID,Title,Deleted FROM Task WHERE (Deleted IS NULL OR Deleted = " +
                                     False() + ")"});
  EXPECT_EQ(IDs(list), (std::vector<std::string>{"42", "1", "3"}));
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Load: begin (list TTask)", "Load: end"}));
  // The tracker ends up with the item that was already in the list as well as the two loaded ones:
  // 42, 1 and 3.
  EXPECT_TRUE(tracker.Has(kept));
  EXPECT_EQ(tracker.Count(), 3u);
  // Item states are left as the factory made them.
  EXPECT_EQ(static_cast<TTask*>(list.Items(1))->State(), opsNew);

  ClearLog();
  TObjectList all;
  // Text that is not empty takes the place of the filter altogether, so the deleted row 2 comes
  // back too.
  M->Load(&all, TTask::StaticClass(), "ID > 0");
  EXPECT_EQ(Executed, std::vector<std::string>{"SELECT ID,Title,Deleted FROM Task WHERE ID > 0"});
  EXPECT_EQ(IDs(all), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(ManagerLoadTest, UnsafeCriteriaTextIsRefusedBeforeAnythingRuns) {
  struct TCase {
    std::string Text;
    std::string Pattern;
  };
  const std::vector<TCase> cases = {
      {"ID = 1; DELETE FROM Task", ";"},
      {"Title = 'a;b'", ";"},  // also inside a literal
      {"ID = 1 -- x /* y", "--"},
      {"ID = 1 /* y", "/*"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    ClearLog();
    TObjectList list;
    EXPECT_EQ(ErrorOf([&] { M->Load(&list, TTask::StaticClass(), c.Text); }),
              "TDvManager.Load: SQL criteria contains unsafe pattern \"" + c.Pattern + "\" - use parameterized queries");
    EXPECT_EQ(Executed, std::vector<std::string>{});
    // The refusal comes even before the base SELECT is built.
    EXPECT_EQ(BuiltSQL(), std::vector<std::string>{});
  }
}

TEST_F(ManagerLoadTest, ListLoadRefusals) {
  TObjectList list;
  // A valid object whose class has no list manipulator, so it passes the nil check and fails at
  // the manipulator lookup.
  TStringList notAList;
  TDvCriteria criteria;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Error;
  };
  // The std::string() and TDvCriteria* arguments choose between the text and criteria overloads.
  // Messages start with the method that was called, Load or LoadSQL.
  const std::vector<TCase> cases = {
      {"nil list", [&] { M->Load(nullptr, TTask::StaticClass(), std::string()); }, "TDvManager.Load: List object is nil"},
      {"nil class", [&] { M->Load(&list, nullptr, std::string()); }, "TDvManager.Load: Object class is nil"},
      {"unregistered", [&] { M->Load(&list, TUnregistered::StaticClass(), std::string()); },
       "TDvManager.Load: No persister registered for class \"TUnregistered\""},
      {"no manipulator", [&] { M->Load(&notAList, TTask::StaticClass(), std::string()); },
       "TDvManager.Load: No list manipulator registered for class \"TStringList\""},
      {"criteria: nil list", [&] { M->Load(nullptr, TTask::StaticClass(), &criteria); },
       "TDvManager.Load: List object is nil"},
      {"criteria: nil criteria", [&] { M->Load(&list, TTask::StaticClass(), static_cast<TDvCriteria*>(nullptr)); },
       "TDvManager.Load: ACriteria must not be nil"},
      {"SQL: nil class", [&] { M->LoadSQL(&list, nullptr, std::string("SELECT 1")); },
       "TDvManager.LoadSQL: Object class is nil"},
      {"SQL: empty", [&] { M->LoadSQL(&list, TTask::StaticClass(), std::string()); },
       "TDvManager.LoadSQL: SQL statement is empty"},
      {"SQL: no manipulator", [&] { M->LoadSQL(&notAList, TTask::StaticClass(), std::string("SELECT 1")); },
       "TDvManager.LoadSQL: No list manipulator registered for class \"TStringList\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Call), c.Error);
    EXPECT_FALSE(M->InTransaction());
  }
}

// ---------------------------------------------------------------------------------------------
// Lists by criteria object

TEST_P(ManagerLoadTest, CriteriaObjectKeepsTheFilterUnlessDeletedRowsAreAsked) {
  struct TCase {
    const char* Name;
    std::function<void(TDvCriteria&)> Build;
    // This member and IDs hold expectations. In the loop below, the unqualified Executed is the
    // fixture's record and IDs() its helper.
    std::string Executed;
    std::vector<std::string> IDs;
  };
  const std::string select = "SELECT ID,Title,Deleted FROM Task";
  // Paging in each engine's words: the first two rows, all rows after the first.
  const std::pair<std::string, std::string> paging[] = {
      {"LIMIT 2", "LIMIT -1 OFFSET 1"},
      {"LIMIT 2", "OFFSET 1"},
      {"LIMIT 2", "LIMIT 18446744073709551615 OFFSET 1"},
      {"FETCH NEXT 2 ROWS ONLY", "OFFSET 1 ROWS"},
  };
  // The rows of paging must follow the numeric order of the engine kinds. Another engine needs a
  // row of its own, or the index runs past the end.
  const auto& [firstTwo, afterFirst] = paging[static_cast<int>(Kind())];
  // Unlike criteria text, a criteria object is combined with the filter: ID > 1 matches rows 2 and
  // 3, and the filter leaves 3. The parentheses around the OR matter, because AND binds tighter
  // and without them row 2 would pass on its title alone. A limit or offset of zero adds no
  // paging, so all three rows return.
  const std::vector<TCase> cases = {
      {"no condition", [](TDvCriteria&) {}, select + " WHERE (Deleted IS NULL OR Deleted = " + False() + ")",
       {"1", "3"}},
      {"include deleted", [](TDvCriteria& c) { c.IncludeDeleted(); }, select, {"1", "2", "3"}},
      {"condition and filter", [](TDvCriteria& c) { c.Where("ID", opGreater, 1); },
       select + " WHERE ID > :p1 AND (Deleted IS NULL OR Deleted = " + False() + ")", {"3"}},
      {"an OR keeps the filter on both sides",
       [](TDvCriteria& c) { c.Where("Title", opEqual, "two")->AddOr("Title", opEqual, "three"); },
       select + " WHERE (Title = :p1 OR Title = :p2) AND (Deleted IS NULL OR Deleted = " + False() + ")", {"3"}},
      {"order and paging",
       [](TDvCriteria& c) { c.IncludeDeleted()->OrderBy("ID", true)->Limit(2); },
       select + " ORDER BY ID DESC " + firstTwo, {"3", "2"}},
      {"offset only", [](TDvCriteria& c) { c.IncludeDeleted()->OrderBy("ID")->Offset(1); },
       select + " ORDER BY ID " + afterFirst, {"2", "3"}},
      {"limit and offset zero", [](TDvCriteria& c) { c.IncludeDeleted()->Limit(0)->Offset(0); }, select,
       {"1", "2", "3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearLog();
    // New for each case, since Build adds conditions and paging to whatever the criteria already
    // holds.
    TDvCriteria criteria;
    c.Build(criteria);
    TObjectList list;
    M->Load(&list, TTask::StaticClass(), &criteria);
    EXPECT_EQ(Executed, std::vector<std::string>{c.Executed});
    EXPECT_EQ(IDs(list), c.IDs);
    EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Load: begin (list criteria TTask)", "Load: end"}));
  }
}

// ---------------------------------------------------------------------------------------------
// By SQL

TEST_P(ManagerLoadTest, LoadSQLOfAnObject) {
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  bool afterLoad = false;
  M->SetAfterLoad([&](TObject*, TObject*) { afterLoad = true; });
  TLazy lazy;
  lazy.ID = 1;
  M->LoadSQL(&lazy, "SELECT ID, Name FROM Lazy WHERE ID = :ID");  // bound from the object
  EXPECT_EQ(lazy.Name, "stored");
  EXPECT_EQ(lazy.State(), opsClean);
  EXPECT_TRUE(tracker.Has(&lazy));
  // LoadSQL marks the object clean and tracks it, but neither fires AfterLoad nor hands over the
  // manager as Load by key does.
  EXPECT_FALSE(afterLoad);
  EXPECT_EQ(lazy.HandedManager, nullptr);
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"LoadSQL: begin (TLazy)", "LoadSQL: end"}));
  EXPECT_EQ(Executed, std::vector<std::string>{"SELECT ID, Name FROM Lazy WHERE ID = :ID"});

  TTask byArgs;
  // The braces hold alternating names and values, here :t bound to "two".
  M->LoadSQL(&byArgs, "SELECT ID, Title, Deleted FROM Task WHERE Title = :t", {"t", "two"});
  EXPECT_EQ(byArgs.ID, 2);  // no soft-delete filter is added to the caller's text

  TParams params;
  params.CreateParam(ftInteger, "id")->SetAsInteger(3);
  TTask byParams;
  // The parameters are a local object passed by address, so they remain the test's own and the
  // call must not free them.
  M->LoadSQL(&byParams, "SELECT ID, Title, Deleted FROM Task WHERE ID = :id", &params);
  EXPECT_EQ(byParams.Title, "three");

  // Reused for the failing calls below. A query without rows gives the same wording as a failed
  // load by key, with LoadSQL as the method name.
  TTask none;
  EXPECT_EQ(ErrorOf([&] { M->LoadSQL(&none, "SELECT ID, Title, Deleted FROM Task WHERE ID = 99"); }),
            "TDvManager.LoadSQL: No record found for class \"TTask\" with the given primary key");
  EXPECT_EQ(ErrorOf([&] { M->LoadSQL(&none, ""); }), "TDvManager.LoadSQL: SQL statement is empty");
  EXPECT_EQ(ErrorOf([&] { M->LoadSQL(static_cast<TObject*>(nullptr), "SELECT 1"); }),
            "TDvManager.LoadSQL: Object instance is nil");
  TNoState noState;
  EXPECT_EQ(ErrorOf([&] { M->LoadSQL(&noState, "SELECT 1"); }),
            "TDvManager.LoadSQL: Class \"TNoState\" does not have persistent state support");
}

TEST_P(ManagerLoadTest, LoadSQLOfAList) {
  TObjectList list;
  // With low = 2 the query matches rows 2 and 3, returned in the caller's descending order. Row 2
  // is included although it is deleted.
  M->LoadSQL(&list, TTask::StaticClass(), "SELECT ID, Title, Deleted FROM Task WHERE ID >= :low ORDER BY ID DESC",
             {"low", 2});
  EXPECT_EQ(IDs(list), (std::vector<std::string>{"3", "2"}));
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"LoadSQL: begin (list TTask)", "LoadSQL: end"}));

  TObjectList plain;
  M->LoadSQL(&plain, TTask::StaticClass(), "SELECT ID, Title, Deleted FROM Task ORDER BY ID");
  EXPECT_EQ(IDs(plain), (std::vector<std::string>{"1", "2", "3"}));
  TObjectList empty;
  // An empty argument list behaves like passing none. The variable's name refers to the arguments,
  // as the list itself receives three items.
  M->LoadSQL(&empty, TTask::StaticClass(), "SELECT ID, Title, Deleted FROM Task ORDER BY ID", TConstArgs{});
  EXPECT_EQ(empty.Count(), 3);
}

TEST_F(ManagerLoadTest, ArgumentListsBecomeTypedParameters) {
  // No arguments give a null pointer, not an empty TParams, so callers must allow for null.
  EXPECT_EQ(TDvManager::ArgsToParams({}), nullptr);
  // The caller owns the returned parameters, hence the unique_ptr. Fourteen elements make seven
  // name and value pairs.
  std::unique_ptr<TParams> params(TDvManager::ArgsToParams(
      {"i", 7, "b", true, "c", 'x', "f", 2.5, "s", std::string("text"), "l", "literal", "big", int64_t{1} << 40}));
  // ASSERT stops the test here, because the loop indexes expected by the parameter count and a
  // larger count would read past its end.
  ASSERT_EQ(params->Count(), 7);
  struct TExpect {
    std::string Name;
    TFieldType Type;
    std::string Value;
  };
  // The C++ type of the value decides the field type: a char, a std::string and a literal all
  // become ftString, while an int64_t becomes ftLargeint. The last value is 2 to the power of 40.
  const std::vector<TExpect> expected = {{"i", ftInteger, "7"},      {"b", ftBoolean, "True"},
                                         {"c", ftString, "x"},       {"f", ftFloat, "2.5"},
                                         {"s", ftString, "text"},    {"l", ftString, "literal"},
                                         {"big", ftLargeint, "1099511627776"}};
  for (int i = 0; i < params->Count(); ++i) {
    SCOPED_TRACE(expected[static_cast<size_t>(i)].Name);
    TParam* p = params->Items(i);
    EXPECT_EQ(p->Name(), expected[static_cast<size_t>(i)].Name);
    EXPECT_EQ(p->DataType(), expected[static_cast<size_t>(i)].Type);
    EXPECT_EQ(p->ParamType(), ptInput);
    // Booleans are turned into text by hand, so the check does not depend on how AsString spells
    // them.
    const std::string value = p->DataType() == ftBoolean ? (p->AsBoolean() ? "True" : "False") : p->AsString();
    EXPECT_EQ(value, expected[static_cast<size_t>(i)].Value);
  }
}

TEST_F(ManagerLoadTest, BadArgumentListsAreRefusedWithoutALogLine) {
  TTask object;
  int pointee = 0;
  struct TCase {
    const char* Name;
    TConstArgs Args;
    std::string Error;
  };
  // The count is checked for evenness, names must be strings, and values must be of a supported
  // type. {1, 2} has an even count and so gets as far as the name check. The type errors give the
  // number of the value type and the parameter's name.
  const std::vector<TCase> cases = {
      {"odd count", {"a", 1, "b"},
       "TDvManager.ArgsToParams: LoadSQL array of const requires an even number of elements (alternating name/value pairs)"},
      {"name is a number", {1, 2}, "TDvManager.ArgsToParams: LoadSQL parameter name must be a string type"},
      {"pointer value", {"p", static_cast<const void*>(&pointee)},
       "TDvManager.ArgsToParams: Unsupported value type 5 for parameter \"p\""},
      {"object value", {"o", static_cast<TObject*>(&object)},
       "TDvManager.ArgsToParams: Unsupported value type 7 for parameter \"o\""},
      {"currency value", {"c", TConstArg::Currency(10000)},
       "TDvManager.ArgsToParams: Unsupported value type 12 for parameter \"c\""},
      {"unsigned 64-bit value", {"q", uint64_t{1}}, "TDvManager.ArgsToParams: Unsupported value type 17 for parameter \"q\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ClearLog();
    TObjectList list;
    // The SELECT itself is valid, so the arguments are the only reason for failing.
    EXPECT_EQ(ErrorOf([&] { M->LoadSQL(&list, TTask::StaticClass(), "SELECT ID, Title, Deleted FROM Task", c.Args); }),
              c.Error);
    // Converts the same arguments directly, to check the class of the exception as well as its
    // text.
    EXPECT_EQ(ErrorClassOf([&] { TDvManager::ArgsToParams(c.Args); }), std::string("EDorv"));
    // These errors are raised but not logged, in contrast to the refusals of Load by key, and no
    // SQL has been executed by then.
    EXPECT_EQ(Errors(), std::vector<std::string>{});
    EXPECT_EQ(Executed, std::vector<std::string>{});
  }
}

// Parameterized tests run only once their suite is instantiated. This has to stay inside the
// unnamed namespace, where the fixture is declared.
DORV_ENGINE_SUITE(ManagerLoadTest);

}  // namespace
