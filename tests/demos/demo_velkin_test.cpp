// The velkin program: dirty tracking by a class that keeps its own snapshot.
#include <gtest/gtest.h>

#include "DemoTestSupport.h"
#include "Dorv.Snapshot.h"
#include "Dorv.SnapshotHooks.h"

using namespace demotest;

namespace {

// Checks the velkin program from outside and its tracking scheme from inside. The program tests
// run it in a temporary directory and compare its output with this list and its log with the SQL
// texts below: as two streams, then merged to fix the order between them, then over leftover files
// and forced failures. The in-process test repeats the scheme with TEmployee: a load hands the
// object a snapshot, and a later save compares against it and adds the marked names. Both halves
// share the expected UPDATE texts.
const std::vector<std::string> kStdout = {
    "Database setup complete. Dirty tracking: IDvDirtyTracking INTERFACE on TEmployee.",
    "(TDvSelfTracker attached - class stores its own snapshot.)",
    "",
    "--- INSERT ---",
    "Saved: ID=1 Name=\"Dana\" Dept=\"Engineering\" Salary=85000",
    "",
    "--- PARTIAL UPDATE (change Salary only) ---",
    "Loaded:  Salary=85000",
    "Changed: Salary=92000",
    "SQL generated (observe only Salary in SET clause):",
    "",
    "--- MARKDIRTY (force Department into UPDATE) ---",
    "Loaded:  Dept=\"Engineering\" (not changing the value)",
    "Called MarkDirty(\"Department\") - forcing it into UPDATE:",
    "",
    "--- NO-CHANGE SAVE (should skip UPDATE) ---",
    "Saving without changes...",
    "No SQL generated - UPDATE skipped.",
    "",
    "Demo completed successfully.",
};

const std::string kInsert = "INSERT INTO Employee (ID,Name,Department,Salary) VALUES (:ID,:Name,:Department,:Salary)";
const std::string kSelect = "SELECT ID,Name,Department,Salary FROM Employee";
// The key stands in the SET list as well as in WHERE, so a save with one changed column names two:
// Salary as the change and ID along with it.
const std::string kUpdateSalary = "UPDATE Employee SET ID=:ID,Salary=:Salary WHERE (ID=:ID)";
const std::string kUpdateDepartment = "UPDATE Employee SET ID=:ID,Department=:Department WHERE (ID=:ID)";
const std::string kUpdateAll =
    "UPDATE Employee SET ID=:ID,Name=:Name,Department=:Department,Salary=:Salary WHERE (ID=:ID)";

TEST(VelkinProgram, PrintsTheScenarioAndLogsOnlyChangedOrMarkedColumns) {
  TTempDir dir;
  std::string out, err;
  ASSERT_EQ(RunDemo("velkin", dir.Path().string(), out, err), 0) << err;
  EXPECT_EQ(out, Joined(kStdout));
  const TMasked masked = MaskSenders(err);
  // Six statements for four steps: the insert, then a select for each of the three later steps,
  // with an update after the first two. The last select has none after it, which proves that the
  // unchanged save wrote nothing.
  EXPECT_EQ(masked.Text, Joined({Sql(kInsert), Sql(kSelect), Sql(kUpdateSalary), Sql(kSelect),
                                 Sql(kUpdateDepartment), Sql(kSelect)}));
  EXPECT_EQ(masked.Addresses.size(), 1u);
  EXPECT_TRUE(DirEntries(dir.Path()).empty());  // velkin.db removed
}

TEST(VelkinProgram, EachStatementIsLoggedDuringTheStepThatCausesIt) {
  TTempDir dir;
  std::string all;
  // Merging the streams shows the place of each SQL line among the printed ones: the insert, for
  // example, must come after the heading kStdout[3] and before the "Saved" line kStdout[4].
  ASSERT_EQ(RunDemoMerged("velkin", dir.Path().string(), all), 0) << all;
  const std::vector<std::string> expected = {
      kStdout[0],
      kStdout[1],
      kStdout[2],
      kStdout[3],
      Sql(kInsert),
      kStdout[4],
      kStdout[5],
      kStdout[6],
      Sql(kSelect),
      kStdout[7],
      kStdout[8],
      kStdout[9],
      Sql(kUpdateSalary),
      kStdout[10],
      kStdout[11],
      Sql(kSelect),
      kStdout[12],
      kStdout[13],
      Sql(kUpdateDepartment),
      kStdout[14],
      kStdout[15],
      Sql(kSelect),
      kStdout[16],  // nothing between these two: the unchanged copy is not written
      kStdout[17],
      kStdout[18],
      kStdout[19],
  };
  EXPECT_EQ(MaskSenders(all).Text, Joined(expected));
}

TEST(VelkinProgram, LeftOverDatabaseFileIsReplaced) {
  // The second case holds a row with ID 1, the key the program inserts; were the old file kept,
  // that insert would hit the primary key.
  const std::vector<TLeftOver> cases = {
      {"not a database", "", ""},
      {"the table with a row of the same key",
       "CREATE TABLE Employee (ID INT PRIMARY KEY, Name TEXT, Department TEXT, Salary FLOAT)",
       "INSERT INTO Employee VALUES (1, 'Old', 'Old', 1.0)"},
  };
  for (const TLeftOver& c : cases) {
    SCOPED_TRACE(c.Title);
    TTempDir dir;
    WriteLeftOver(c, dir.File("velkin.db"));
    std::string out, err;
    EXPECT_EQ(RunDemo("velkin", dir.Path().string(), out, err), 0) << err;
    EXPECT_EQ(out, Joined(kStdout));
    EXPECT_TRUE(DirEntries(dir.Path()).empty());
  }
}

TEST(VelkinProgram, FailuresEndWithCode217) {
  {
    SCOPED_TRACE("in the scenario: standard error cannot be written, so the insert's log line fails");
    TTempDir dir;
    std::string out;
    // Under the leak checker a step that did not free its employee would change the exit code.
    EXPECT_EQ(RunDemoFailingStderr("velkin", dir.Path().string(), out), 217);
    // Output stops at the INSERT heading: the "Saved" line at index 4 is missing because the
    // failure leaves the step before it prints.
    EXPECT_EQ(out, Joined({kStdout[0], kStdout[1], kStdout[2], kStdout[3]}));
    EXPECT_TRUE(DirEntries(dir.Path()).empty());  // the teardown removed velkin.db
  }
  {
    SCOPED_TRACE("in the setup: a directory in place of the database file cannot be deleted");
    TTempDir dir;
    // The inner directory makes velkin.db non-empty, so deleting it as a file or as an empty
    // directory fails.
    std::filesystem::create_directories(dir.Path() / "velkin.db" / "keep");
    std::string out, err;
    EXPECT_EQ(RunDemo("velkin", dir.Path().string(), out, err), 217);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("An unhandled exception occurred: ", 0), 0u) << err;
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "velkin.db" / "keep"));  // no teardown
  }
}

// ---------------------------------------------------------------------------------------------
// The class and tracker in-process, with the step varied.

class TEmployee : public TObject, public IDvPersistenceState, public IDvDirtyTracking {
public:
  int32_t ID = 0;
  std::string Name, Department;
  double Salary = 0.0;

  TEmployee() {
    // A TStringList ignores duplicates only while it is sorted, so the two settings belong
    // together; without the first, marking a column twice would list it twice.
    FMarkedDirty.SetSorted(true);
    FMarkedDirty.SetDuplicates(dupIgnore);
  }
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }
  // A fresh snapshot becomes the new base for comparison, so earlier marks go with the old one.
  // The flag is kept apart from the values so that a stored but empty array still counts as a
  // snapshot.
  void StoreSnapshot(const TDvVariantArray& aValues) override {
    FSnapshot = aValues;
    FHasSnapshot = true;
    FMarkedDirty.Clear();
  }
  bool RetrieveSnapshot(TDvVariantArray& aValues) override {
    aValues = FHasSnapshot ? FSnapshot : TDvVariantArray{};
    return FHasSnapshot;
  }
  void MarkDirty(const std::string& aPropertyName) override { FMarkedDirty.Add(aPropertyName); }
  TUTF8StringArray GetMarkedDirty() override {
    TUTF8StringArray names;
    for (int i = 0; i < FMarkedDirty.Count(); ++i) names.push_back(FMarkedDirty[i]);
    return names;
  }
  void ClearSnapshot() override {
    FSnapshot.clear();
    FHasSnapshot = false;
    FMarkedDirty.Clear();
  }
  DV_PUBLISH(TEmployee, TObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Department), DV_PROP(Salary));

private:
  TObjectPersistenceState FState = opsClean;
  TDvVariantArray FSnapshot;
  bool FHasSnapshot = false;
  TStringList FMarkedDirty;
};

class VelkinScenario : public TScenarioFixture {};

TEST_F(VelkinScenario, SavedUpdateNamesWhatDiffersFromTheObjectsSnapshotAndWhatItMarked) {
  struct TCase {
    const char* Title;
    void (*BeforeLoad)(TEmployee&);
    void (*AfterLoad)(TEmployee&);
    std::vector<std::string> Statements;  // of the save
    const char* Row;
  };
  // The cases build on each other through one table row: the salary from the first and the
  // department from the third show in later Row texts, so reordering them means changing those.
  const std::vector<TCase> cases = {
      {"one changed column", [](TEmployee&) {}, [](TEmployee& e) { e.Salary = 92000; }, {kUpdateSalary},
       "1|Dana|Engineering|92000"},
      {"a marked unchanged column", [](TEmployee&) {}, [](TEmployee& e) { e.MarkDirty("Department"); },
       {kUpdateDepartment}, "1|Dana|Engineering|92000"},
      {"changed and marked in another case: named once", [](TEmployee&) {},
       [](TEmployee& e) {
         e.Department = "Research";
         e.MarkDirty("department");
         e.MarkDirty("DEPARTMENT");
       },
       {kUpdateDepartment}, "1|Dana|Research|92000"},
      {"marked before the load: the load's snapshot forgets it",
       [](TEmployee& e) { e.MarkDirty("Name"); }, [](TEmployee&) {}, {}, "1|Dana|Research|92000"},
      {"nothing changed", [](TEmployee&) {}, [](TEmployee&) {}, {}, "1|Dana|Research|92000"},
      {"the object dropped its snapshot: every updatable column", [](TEmployee&) {},
       [](TEmployee& e) {
         e.ClearSnapshot();
         e.Name = "Dana K.";
       },
       {kUpdateAll}, "1|Dana K.|Research|92000"},
  };
  CreateTable(TEmployee::StaticClass());
  auto* tracker = new TDvSelfTracker();
  {
    TEmployee e;
    e.ID = 1;
    e.Name = "Dana";
    e.Department = "Engineering";
    e.Salary = 85000;
    e.SetPersistenceState(opsNew);
    DvManager()->Save(&e);
    // The employee lives on the stack, so its entry is dropped before the block ends; the loop
    // below also expects a count of one for its own object alone.
    tracker->Purge(&e);
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TEmployee e;
    e.ID = 1;
    c.BeforeLoad(e);
    DvManager()->Load(&e);
    c.AfterLoad(e);
    e.SetPersistenceState(opsUpdate);
    // Drops the SELECT logged by the load, leaving the save's statements for the comparison.
    Statements.clear();
    DvManager()->Save(&e);
    EXPECT_EQ(Statements, c.Statements);
    EXPECT_EQ(Rows("SELECT ID,Name,Department,Salary FROM Employee"), std::vector<std::string>{c.Row});
    ASSERT_EQ(tracker->EntryCount(), 1);
    // The purge drops the entry and the object's own snapshot and marks.
    e.MarkDirty("Name");
    tracker->Purge(&e);
    // Starts non-empty so that the check below proves RetrieveSnapshot overwrites the array even
    // when it returns false.
    TDvVariantArray snapshot{Variant(1)};
    EXPECT_FALSE(e.RetrieveSnapshot(snapshot));
    EXPECT_TRUE(snapshot.empty());
    EXPECT_TRUE(e.GetMarkedDirty().empty());
    EXPECT_EQ(tracker->EntryCount(), 0);
  }
  tracker->Free();
}

}  // namespace
