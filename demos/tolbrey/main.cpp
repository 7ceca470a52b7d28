// tolbrey: the snapshot tracker in explicit mode. Of two mapped classes only the registered one
// is tracked, so the customer's update names only the changed column while the invoice's update
// writes every updatable column. The statements the SQL builder generates appear on standard
// error.
#include <string>

#include "../DvDemo.h"
#include "Dorv.Snapshot.h"

namespace {

// Both classes derive from TObject, so they cannot report their own destruction.
class TCustomer : public TObject, public IDvPersistenceState {
public:
  // The state is independent of the property setters: changing the city leaves it as it was, so
  // the scenario sets it before each save.
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aValue) { FName = aValue; }
  const std::string& City() const { return FCity; }
  void SetCity(const std::string& aValue) { FCity = aValue; }

  // Only the listed properties are published; FState is absent, so it is not one of them.
  DV_PUBLISH(TCustomer, TObject, DV_PROP_F(ID, FID), DV_PROP_F(Name, FName), DV_PROP_F(City, FCity));

private:
  int32_t FID = 0;
  std::string FName;
  std::string FCity;
  TObjectPersistenceState FState = opsClean;
};

// Built like TCustomer on purpose of comparison: the two differ in their properties and in that
// this class is not registered with the snapshot manager.
class TInvoice : public TObject, public IDvPersistenceState {
public:
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  int32_t CustomerID() const { return FCustomerID; }
  void SetCustomerID(int32_t aValue) { FCustomerID = aValue; }
  double Total() const { return FTotal; }
  void SetTotal(double aValue) { FTotal = aValue; }

  DV_PUBLISH(TInvoice, TObject, DV_PROP_F(ID, FID), DV_PROP_F(CustomerID, FCustomerID),
             DV_PROP_F(Total, FTotal));

private:
  int32_t FID = 0;
  int32_t FCustomerID = 0;
  double FTotal = 0.0;
  TObjectPersistenceState FState = opsClean;
};

TDvDemoDatabase Db("tolbrey.db");
TDvSnapshotManager* SnapshotMgr = nullptr;
TCustomer* Customer = nullptr;
TInvoice* Order = nullptr;

void SetupDatabase() {
  Db.Open();
  TPersisterDef* CustDef = Db.Register(TCustomer::StaticClass());
  TPersisterDef* InvDef = Db.Register(TInvoice::StaticClass());
  Db.CreateTables({CustDef, InvDef});
  Db.StartManager();
  // Set after the tables are created and before the scenario, whose statements are the ones to be
  // watched.
  TDvLogger::Instance()->SetLogToConsole(true);

  SnapshotMgr = new TDvSnapshotManager(nullptr);  // attaches itself
  // In this mode a class is tracked only if it is named through RegisterClass, which the next line
  // does for TCustomer alone.
  SnapshotMgr->SetMode(tmExplicit);
  SnapshotMgr->RegisterClass(TCustomer::StaticClass());

  WriteLn("Database setup complete.");
  WriteLn("  TCustomer: dirty tracking ENABLED (registered)");
  WriteLn("  TInvoice:  dirty tracking DISABLED (not registered)");
  WriteLn();
}

void TeardownDatabase() {
  // Takes down in the reverse order of the setup: the tracker goes while the database is still
  // open.
  FreeAndNil(SnapshotMgr);
  Db.Close();
}

void RunScenario() {
  WriteLn("--- INSERT customer and order ---");
  WithObject(Customer, [] {
    Customer->SetID(1);
    Customer->SetName("Dana");
    Customer->SetCity("New York");
    Customer->SetPersistenceState(opsNew);
    DvManager()->Save(Customer);
    WriteLn("Customer saved: ID=" + std::to_string(Customer->ID()) + " Name=\"" + Customer->Name() + "\"");
  });
  // The customer is saved first because this order refers to it through CustomerID 1.
  WithObject(Order, [] {
    Order->SetID(1);
    Order->SetCustomerID(1);
    Order->SetTotal(99.5);
    Order->SetPersistenceState(opsNew);
    DvManager()->Save(Order);
    WriteLn("Order saved: ID=" + std::to_string(Order->ID()) + " Total=" + Fixed(Order->Total(), 2));
  });
  WriteLn();

  WriteLn("--- UPDATE customer (change City only) ---");
  WriteLn("Expected: partial UPDATE with only City in SET clause");
  WithObject(Customer, [] {
    Customer->SetID(1);
    // The load supplies the values the later comparison starts from. The row reads "Dana" and "New
    // York"; after the next line only City differs, so Name stays out of the UPDATE.
    DvManager()->Load(Customer);
    Customer->SetCity("Boston");
    Customer->SetPersistenceState(opsUpdate);
    DvManager()->Save(Customer);
  });
  WriteLn();

  WriteLn("--- UPDATE order (change Total only) ---");
  WriteLn("Expected: full UPDATE with ALL columns in SET clause");
  WithObject(Order, [] {
    Order->SetID(1);
    // The load matters here for another reason: every updatable column is written, changed or not.
    // Without it CustomerID would still be 0 in this object and would replace the stored 1.
    DvManager()->Load(Order);
    // Total goes from 99.5 to 149.75 while CustomerID stays 1, yet both are written, since no
    // snapshot tells which of them changed.
    Order->SetTotal(149.75);
    Order->SetPersistenceState(opsUpdate);
    DvManager()->Save(Order);
  });
  WriteLn();

  WriteLn("Demo completed successfully.");
  WriteLn("Notice: TCustomer UPDATE had only City; TInvoice UPDATE had all columns.");
}

}  // namespace

int main() { return DvDemoMain(SetupDatabase, RunScenario, TeardownDatabase); }
