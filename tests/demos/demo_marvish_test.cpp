// The marvish program: implicit dirty tracking by snapshots kept in the tracker.
#include <gtest/gtest.h>

#include "DemoTestSupport.h"
#include "Dorv.Snapshot.h"

using namespace demotest;

namespace {

// One element for each printed line, without its line break, which Joined adds. The tests below
// pick lines by index, so a line added or removed here shifts the indices they use.
const std::vector<std::string> kStdout = {
    "Database setup complete. Dirty tracking: IMPLICIT mode (all classes tracked).",
    "",
    "--- INSERT (new product) ---",
    "Saved: ID=1 Name=\"Widget\" Price=9.99 Stock=100",
    "",
    "--- PARTIAL UPDATE (change Price only) ---",
    "Loaded:  Price=9.99 Stock=100",
    "Changed: Price=12.99 (Stock unchanged)",
    "SQL generated (observe only Price in SET clause):",
    "",
    "--- NO-CHANGE SAVE (should skip UPDATE) ---",
    "Saving without changes...",
    "No SQL generated - UPDATE skipped.",
    "",
    "--- MULTI-FIELD UPDATE (change Name and Stock) ---",
    "Changed: Name=\"Super Widget\" Stock=50",
    "SQL generated (observe Name and Stock in SET clause):",
    "",
    "Demo completed successfully.",
};

const std::string kInsert = "INSERT INTO Product (ID,Name,Price,Stock) VALUES (:ID,:Name,:Price,:Stock)";
const std::string kSelect = "SELECT ID,Name,Price,Stock FROM Product";
// A partial update still sets the key column: ID stands in the SET clause beside the changed
// column, though its value did not change.
const std::string kUpdatePrice = "UPDATE Product SET ID=:ID,Price=:Price WHERE (ID=:ID)";
const std::string kUpdateNameStock = "UPDATE Product SET ID=:ID,Name=:Name,Stock=:Stock WHERE (ID=:ID)";
// What an update looks like without tracking; the program itself is not expected to log it, only
// the in-process case with tmNone is.
const std::string kUpdateAll = "UPDATE Product SET ID=:ID,Name=:Name,Price=:Price,Stock=:Stock WHERE (ID=:ID)";

// Three loads but two updates are expected: the second SELECT belongs to the save without changes,
// which adds no statement of its own.
TEST(MarvishProgram, PrintsTheScenarioAndLogsOnlyTheChangedColumns) {
  TTempDir dir;
  std::string out, err;
  ASSERT_EQ(RunDemo("marvish", dir.Path().string(), out, err), 0) << err;
  EXPECT_EQ(out, Joined(kStdout));
  const TMasked masked = MaskSenders(err);
  EXPECT_EQ(masked.Text, Joined({Sql(kInsert), Sql(kSelect), Sql(kUpdatePrice), Sql(kSelect), Sql(kSelect),
                                 Sql(kUpdateNameStock)}));
  EXPECT_EQ(masked.Addresses.size(), 1u);  // one SQL builder throughout
  EXPECT_TRUE(DirEntries(dir.Path()).empty());  // marvish.db removed
}

// Both streams go to one file, so a log line stands where it was written relative to the printed
// lines. That holds only if the program's own lines reach the file before the next statement is
// logged; output held back in a buffer would change the order and fail the test.
TEST(MarvishProgram, EachStatementIsLoggedDuringTheStepThatCausesIt) {
  TTempDir dir;
  std::string all;
  ASSERT_EQ(RunDemoMerged("marvish", dir.Path().string(), all), 0) << all;
  const std::vector<std::string> expected = {
      kStdout[0],
      kStdout[1],
      kStdout[2],
      Sql(kInsert),
      kStdout[3],
      kStdout[4],
      kStdout[5],
      Sql(kSelect),
      kStdout[6],
      kStdout[7],
      kStdout[8],
      Sql(kUpdatePrice),
      kStdout[9],
      kStdout[10],
      Sql(kSelect),
      kStdout[11],  // nothing between these two: the unchanged copy is not written
      kStdout[12],
      kStdout[13],
      kStdout[14],
      Sql(kSelect),
      kStdout[15],
      kStdout[16],
      Sql(kUpdateNameStock),
      kStdout[17],
      kStdout[18],
  };
  EXPECT_EQ(MaskSenders(all).Text, Joined(expected));
}

TEST(MarvishProgram, LeftOverDatabaseFileIsReplaced) {
  // An empty CreateTable makes WriteLeftOver write bytes that are no database. The second case
  // holds a row with ID 1, the key the program inserts, so a file that was kept instead of
  // replaced would make that insert collide.
  const std::vector<TLeftOver> cases = {
      {"not a database", "", ""},
      {"the table with a row of the same key", "CREATE TABLE Product (ID INT PRIMARY KEY, Name TEXT, Price FLOAT, Stock INT)",
       "INSERT INTO Product VALUES (1, 'Old', 1.0, 1)"},
  };
  for (const TLeftOver& c : cases) {
    SCOPED_TRACE(c.Title);
    TTempDir dir;
    WriteLeftOver(c, dir.File("marvish.db"));
    std::string out, err;
    EXPECT_EQ(RunDemo("marvish", dir.Path().string(), out, err), 0) << err;
    EXPECT_EQ(out, Joined(kStdout));
    EXPECT_TRUE(DirEntries(dir.Path()).empty());
  }
}

TEST(MarvishProgram, FailuresEndWithCode217) {
  {
    SCOPED_TRACE("in the scenario: standard error cannot be written, so the insert's log line fails");
    TTempDir dir;
    std::string out;
    EXPECT_EQ(RunDemoFailingStderr("marvish", dir.Path().string(), out), 217);
    // The output ends with the insert's header, index 2; the "Saved:" line, index 3, comes after
    // the save that failed.
    EXPECT_EQ(out, Joined({kStdout[0], kStdout[1], kStdout[2]}));
    EXPECT_TRUE(DirEntries(dir.Path()).empty());  // the teardown removed marvish.db
  }
  {
    SCOPED_TRACE("in the setup: a directory in place of the database file cannot be deleted");
    TTempDir dir;
    // The inner directory keeps marvish.db from being empty, as an empty directory could be
    // deleted by some calls.
    std::filesystem::create_directories(dir.Path() / "marvish.db" / "keep");
    std::string out, err;
    EXPECT_EQ(RunDemo("marvish", dir.Path().string(), out, err), 217);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("An unhandled exception occurred: ", 0), 0u) << err;
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "marvish.db" / "keep"));  // no teardown
  }
}

// ---------------------------------------------------------------------------------------------
// The scenario in-process, with the tracker's mode varied.

class TProduct : public TObject, public IDvPersistenceState {
public:
  int32_t ID = 0;
  std::string Name;
  double Price = 0.0;
  int32_t Stock = 0;
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }
  // The expected statements list their columns in this order, so reordering the properties means
  // changing those texts too.
  DV_PUBLISH(TProduct, TObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Price), DV_PROP(Stock));

private:
  // A new object counts as clean, so the steps below set opsNew or opsUpdate themselves before
  // they call Save.
  TObjectPersistenceState FState = opsClean;
};

class MarvishScenario : public TScenarioFixture {};

TEST_F(MarvishScenario, TrackerModeDecidesWhatTheUpdatesName) {
  struct TCase {
    const char* Title;
    TDvTrackMode Mode;
    std::vector<std::string> Statements;
    // Shows whether the save without changes wrote the row: a skipped update leaves the object at
    // opsUpdate, a written one sets it to opsClean.
    TObjectPersistenceState StateAfterNoChangeSave;
  };
  // The modes differ by one statement: implicit tracking logs six, with no update for the
  // unchanged object, and tmNone logs seven, with the full update three times.
  const std::vector<TCase> cases = {
      {"implicit", tmImplicit, {kInsert, kSelect, kUpdatePrice, kSelect, kSelect, kUpdateNameStock}, opsUpdate},
      {"none: every update names every column", tmNone, {kInsert, kSelect, kUpdateAll, kSelect, kUpdateAll, kSelect, kUpdateAll}, opsClean},
  };
  CreateTable(TProduct::StaticClass());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // The cases share one database and each inserts row 1 again, so the row of the case before has
    // to go first. The collected statements are cleared for the same reason.
    Conn.ExecuteDirect("DELETE FROM Product");
    Statements.clear();
    // Nothing here hands the tracker to the manager, yet its mode decides what Save writes. It
    // therefore has to exist before the first Save and is freed at the end of the case, before the
    // next case creates its own.
    auto* tracker = new TDvSnapshotManager();
    tracker->SetMode(c.Mode);
    {
      TProduct p;
      p.ID = 1;
      p.Name = "Widget";
      p.Price = 9.99;
      p.Stock = 100;
      p.SetPersistenceState(opsNew);
      DvManager()->Save(&p);
    }
    {
      TProduct p;
      p.ID = 1;
      DvManager()->Load(&p);
      EXPECT_EQ(p.Price, 9.99);
      p.Price = 12.99;
      p.SetPersistenceState(opsUpdate);
      DvManager()->Save(&p);
    }
    {
      TProduct p;
      p.ID = 1;
      DvManager()->Load(&p);
      // The object asks for an update although nothing changed, so a skipped statement is the
      // tracker's decision and not the result of a clean state.
      p.SetPersistenceState(opsUpdate);
      DvManager()->Save(&p);
      EXPECT_EQ(p.GetPersistenceState(), c.StateAfterNoChangeSave);
    }
    {
      TProduct p;
      p.ID = 1;
      DvManager()->Load(&p);
      p.Name = "Super Widget";
      p.Stock = 50;
      p.SetPersistenceState(opsUpdate);
      DvManager()->Save(&p);
      tracker->Purge(&p);
    }
    EXPECT_EQ(Statements, c.Statements);
    // The row is the same in both modes: tracking changes which columns an update names, not what
    // is stored in the end.
    EXPECT_EQ(Rows("SELECT ID,Name,Price,Stock FROM Product"), std::vector<std::string>{"1|Super Widget|12.99|50"});
    tracker->Free();
  }
}

}  // namespace
