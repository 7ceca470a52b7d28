// The tolbrey program: the snapshot tracker in explicit mode.
#include <gtest/gtest.h>

#include "DemoTestSupport.h"
#include "Dorv.Snapshot.h"

using namespace demotest;

namespace {

// One element for each printed line, without its line break. The tests below use the positions 0
// to 15, so an added or removed line shifts them.
const std::vector<std::string> kStdout = {
    "Database setup complete.",
    "  TCustomer: dirty tracking ENABLED (registered)",
    "  TInvoice:  dirty tracking DISABLED (not registered)",
    "",
    "--- INSERT customer and order ---",
    "Customer saved: ID=1 Name=\"Dana\"",
    "Order saved: ID=1 Total=99.50",
    "",
    "--- UPDATE customer (change City only) ---",
    "Expected: partial UPDATE with only City in SET clause",
    "",
    "--- UPDATE order (change Total only) ---",
    "Expected: full UPDATE with ALL columns in SET clause",
    "",
    "Demo completed successfully.",
    "Notice: TCustomer UPDATE had only City; TInvoice UPDATE had all columns.",
};

const std::string kInsertCustomer = "INSERT INTO Customer (ID,Name,City) VALUES (:ID,:Name,:City)";
const std::string kInsertInvoice = "INSERT INTO Invoice (ID,CustomerID,Total) VALUES (:ID,:CustomerID,:Total)";
const std::string kSelectCustomer = "SELECT ID,Name,City FROM Customer";
// The key column is set along with the changed one, so a partial update of City names two columns.
const std::string kUpdateCustomerCity = "UPDATE Customer SET ID=:ID,City=:City WHERE (ID=:ID)";
const std::string kSelectInvoice = "SELECT ID,CustomerID,Total FROM Invoice";
const std::string kUpdateInvoiceAll = "UPDATE Invoice SET ID=:ID,CustomerID=:CustomerID,Total=:Total WHERE (ID=:ID)";

// The two inserts come first, then a load and an update for each object. The customer's update
// names ID and City, the invoice's all three columns, though only Total changed.
TEST(TolbreyProgram, PrintsTheScenarioAndTracksTheRegisteredClassOnly) {
  TTempDir dir;
  std::string out, err;
  ASSERT_EQ(RunDemo("tolbrey", dir.Path().string(), out, err), 0) << err;
  EXPECT_EQ(out, Joined(kStdout));
  const TMasked masked = MaskSenders(err);
  EXPECT_EQ(masked.Text, Joined({Sql(kInsertCustomer), Sql(kInsertInvoice), Sql(kSelectCustomer),
                                 Sql(kUpdateCustomerCity), Sql(kSelectInvoice), Sql(kUpdateInvoiceAll)}));
  EXPECT_EQ(masked.Addresses.size(), 1u);
  EXPECT_TRUE(DirEntries(dir.Path()).empty());  // tolbrey.db removed
}

TEST(TolbreyProgram, EachStatementIsLoggedDuringTheStepThatCausesIt) {
  TTempDir dir;
  std::string all;
  ASSERT_EQ(RunDemoMerged("tolbrey", dir.Path().string(), all), 0) << all;
  // Each insert stands between the step's header and its "saved" line. The loads and updates
  // follow the "Expected:" line of their step, index 9 for the customer and 12 for the order.
  const std::vector<std::string> expected = {
      kStdout[0],
      kStdout[1],
      kStdout[2],
      kStdout[3],
      kStdout[4],
      Sql(kInsertCustomer),
      kStdout[5],
      Sql(kInsertInvoice),
      kStdout[6],
      kStdout[7],
      kStdout[8],
      kStdout[9],
      Sql(kSelectCustomer),
      Sql(kUpdateCustomerCity),
      kStdout[10],
      kStdout[11],
      kStdout[12],
      Sql(kSelectInvoice),
      Sql(kUpdateInvoiceAll),
      kStdout[13],
      kStdout[14],
      kStdout[15],
  };
  EXPECT_EQ(MaskSenders(all).Text, Joined(expected));
}

TEST(TolbreyProgram, LeftOverDatabaseFileIsReplaced) {
  // The row with ID 1 has the key of the customer the program inserts, so the run could not
  // succeed on the old table.
  const std::vector<TLeftOver> cases = {
      {"not a database", "", ""},
      {"the table with a row of the same key", "CREATE TABLE Customer (ID INT PRIMARY KEY, Name TEXT, City TEXT)",
       "INSERT INTO Customer VALUES (1, 'Old', 'Old')"},
  };
  for (const TLeftOver& c : cases) {
    SCOPED_TRACE(c.Title);
    TTempDir dir;
    WriteLeftOver(c, dir.File("tolbrey.db"));
    std::string out, err;
    EXPECT_EQ(RunDemo("tolbrey", dir.Path().string(), out, err), 0) << err;
    EXPECT_EQ(out, Joined(kStdout));
    EXPECT_TRUE(DirEntries(dir.Path()).empty());
  }
}

TEST(TolbreyProgram, FailuresEndWithCode217) {
  {
    SCOPED_TRACE("in the scenario: standard error cannot be written, so the first insert's log line fails");
    TTempDir dir;
    std::string out;
    EXPECT_EQ(RunDemoFailingStderr("tolbrey", dir.Path().string(), out), 217);
    // Index 4 is the header of the insert step; the first "saved" line, index 5, is not reached.
    EXPECT_EQ(out, Joined({kStdout[0], kStdout[1], kStdout[2], kStdout[3], kStdout[4]}));
    EXPECT_TRUE(DirEntries(dir.Path()).empty());  // the teardown removed tolbrey.db
  }
  {
    SCOPED_TRACE("in the setup: a directory in place of the database file cannot be deleted");
    TTempDir dir;
    // The inner directory keeps tolbrey.db from being empty, and its survival shows that the
    // failed start deleted nothing.
    std::filesystem::create_directories(dir.Path() / "tolbrey.db" / "keep");
    std::string out, err;
    EXPECT_EQ(RunDemo("tolbrey", dir.Path().string(), out, err), 217);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.rfind("An unhandled exception occurred: ", 0), 0u) << err;
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / "tolbrey.db" / "keep"));  // no teardown
  }
}

// ---------------------------------------------------------------------------------------------
// The scenario in-process, with the tracker's settings and the customer's class varied.

class TCustomer : public TObject, public IDvPersistenceState {
public:
  int32_t ID = 0;
  std::string Name, City;
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }
  // The tables are created from these properties, and the test inserts its rows without naming
  // columns, so the order here has to match the order of the values there.
  DV_PUBLISH(TCustomer, TObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(City));

private:
  TObjectPersistenceState FState = opsClean;
};

// Mapped to a table of its own; a class of its own for the tracker too.
class TVipCustomer : public TCustomer {
public:
  // Adds no property of its own, so its rows have the same three columns as those of TCustomer.
  DV_CLASS(TVipCustomer, TCustomer);
};

// Never registered with the tracker, which makes it the counterpart to the customer: its update is
// partial only when the mode tracks every class. CustomerID is never changed, so its presence in
// the SET clause tells a full update from a partial one.
class TInvoice : public TObject, public IDvPersistenceState {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  double Total = 0.0;
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }
  DV_PUBLISH(TInvoice, TObject, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(Total));

private:
  TObjectPersistenceState FState = opsClean;
};

class TolbreyScenario : public TScenarioFixture {};

// Each case puts one row into the customer's table and one into Invoice, loads both, changes one
// property of each and compares the two updates. Changing the mode or the customer's class changes
// the columns named, while the rows stored stay the same.
TEST_F(TolbreyScenario, ModeAndRegisteredClassesDecideWhichUpdatesArePartial) {
  struct TCase {
    const char* Title;
    TDvTrackMode Mode;
    // Selects both the object that is created and the table that holds its row.
    TClass CustomerClass;
    std::string CustomerUpdate, InvoiceUpdate;
  };
  // Read in pairs: the first two cases differ in the mode, which makes the invoice's update
  // partial; the first and the third differ in the class, which makes the customer's update full.
  const std::vector<TCase> cases = {
      {"explicit", tmExplicit, TCustomer::StaticClass(), kUpdateCustomerCity, kUpdateInvoiceAll},
      {"implicit: registering changes nothing, every class is tracked", tmImplicit, TCustomer::StaticClass(),
       kUpdateCustomerCity, "UPDATE Invoice SET ID=:ID,Total=:Total WHERE (ID=:ID)"},
      {"explicit with a subclass of the registered class: not tracked", tmExplicit, TVipCustomer::StaticClass(),
       "UPDATE VipCustomer SET ID=:ID,Name=:Name,City=:City WHERE (ID=:ID)", kUpdateInvoiceAll},
  };
  CreateTable(TCustomer::StaticClass());
  CreateTable(TVipCustomer::StaticClass());
  CreateTable(TInvoice::StaticClass());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // Drops the leading T, as the table names do: TVipCustomer gives VipCustomer.
    const std::string table = c.CustomerClass->ClassName().substr(1);
    // The tables outlive a case: Invoice is used by all three and Customer by the first two, so
    // row 1 has to be removed before it is inserted again.
    Conn.ExecuteDirect("DELETE FROM " + table);
    Conn.ExecuteDirect("DELETE FROM Invoice");
    Conn.ExecuteDirect("INSERT INTO " + table + " VALUES (1, 'Dana', 'New York')");
    Conn.ExecuteDirect("INSERT INTO Invoice VALUES (1, 1, 99.5)");
    auto* tracker = new TDvSnapshotManager();
    tracker->SetMode(c.Mode);
    // TCustomer is registered in every case, also when the object is a TVipCustomer; that is how
    // the third case shows that registering a class does not cover its subclasses.
    tracker->RegisterClass(TCustomer::StaticClass());
    // Cleared after the preparation, so that the first entry is the customer's load and the
    // indices below hold.
    Statements.clear();
    {
      // The class is known only at run time, so the object is created through it. The cast holds
      // because each class in the table is TCustomer or derives from it.
      auto* customer = static_cast<TCustomer*>(c.CustomerClass->Create());
      customer->ID = 1;
      DvManager()->Load(customer);
      customer->City = "Boston";
      customer->SetPersistenceState(opsUpdate);
      DvManager()->Save(customer);
      customer->Free();
    }
    {
      TInvoice order;
      order.ID = 1;
      DvManager()->Load(&order);
      // Total goes from 99.5 to 149.75 while ID and CustomerID keep their loaded values, so a
      // partial update names Total and the key.
      order.Total = 149.75;
      order.SetPersistenceState(opsUpdate);
      DvManager()->Save(&order);
    }
    // Load and update of the customer are entries 0 and 1, those of the invoice 2 and 3. The check
    // ends the test on any other count, so the indexing below stays in range.
    ASSERT_EQ(Statements.size(), 4u);
    EXPECT_EQ(Statements[1], c.CustomerUpdate);
    EXPECT_EQ(Statements[3], c.InvoiceUpdate);
    // Name was loaded and not changed, so "Dana" has to survive a full update as well as a partial
    // one.
    EXPECT_EQ(Rows("SELECT ID,Name,City FROM " + table), std::vector<std::string>{"1|Dana|Boston"});
    EXPECT_EQ(Rows("SELECT ID,CustomerID,Total FROM Invoice"), std::vector<std::string>{"1|1|149.75"});
    // Each case needs a tracker with its own mode and registrations, so this one ends before the
    // next is created.
    tracker->Free();
  }
}

}  // namespace
