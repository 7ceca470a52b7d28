// marvish: dirty tracking by snapshots kept in the tracker, every class tracked. A product row
// is inserted, then three loaded copies are saved: with one changed column (the UPDATE names
// only that column besides the key), with no change (no UPDATE at all) and with two changed
// columns. The statements the SQL builder generates appear on standard error.
#include <string>

#include "../DvDemo.h"
#include "Dorv.Snapshot.h"

namespace {

// A product. It derives from TObject, so it cannot report its own destruction.
class TProduct : public TObject, public IDvPersistenceState {
public:
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aValue) { FName = aValue; }
  double Price() const { return FPrice; }
  void SetPrice(double aValue) { FPrice = aValue; }
  int32_t Stock() const { return FStock; }
  void SetStock(int32_t aValue) { FStock = aValue; }

  DV_PUBLISH(TProduct, TObject, DV_PROP_F(ID, FID), DV_PROP_F(Name, FName), DV_PROP_F(Price, FPrice),
             DV_PROP_F(Stock, FStock));

private:
  int32_t FID = 0;
  std::string FName;
  double FPrice = 0.0;
  int32_t FStock = 0;
  TObjectPersistenceState FState = opsClean;
};

TDvDemoDatabase Db("marvish.db");
TDvSnapshotManager* SnapshotMgr = nullptr;
TProduct* Product = nullptr;

void SetupDatabase() {
  Db.Open();
  TPersisterDef* Def = Db.Register(TProduct::StaticClass());
  Db.CreateTables({Def});
  Db.StartManager();
  TDvLogger::Instance()->SetLogToConsole(true);

  SnapshotMgr = new TDvSnapshotManager(nullptr);  // attaches itself; tmImplicit tracks TProduct

  WriteLn("Database setup complete. Dirty tracking: IMPLICIT mode (all classes tracked).");
  WriteLn();
}

void TeardownDatabase() {
  FreeAndNil(SnapshotMgr);
  Db.Close();
}

void LoadProduct() {
  Product->SetID(1);
  DvManager()->Load(Product);
}

void RunScenario() {
  WriteLn("--- INSERT (new product) ---");
  WithObject(Product, [] {
    Product->SetID(1);
    Product->SetName("Widget");
    Product->SetPrice(9.99);
    Product->SetStock(100);
    Product->SetPersistenceState(opsNew);
    DvManager()->Save(Product);
    WriteLn("Saved: ID=" + std::to_string(Product->ID()) + " Name=\"" + Product->Name() +
            "\" Price=" + Fixed(Product->Price(), 2) + " Stock=" + std::to_string(Product->Stock()));
  });
  WriteLn();

  WriteLn("--- PARTIAL UPDATE (change Price only) ---");
  WithObject(Product, [] {
    LoadProduct();
    WriteLn("Loaded:  Price=" + Fixed(Product->Price(), 2) + " Stock=" + std::to_string(Product->Stock()));
    Product->SetPrice(12.99);
    Product->SetPersistenceState(opsUpdate);
    WriteLn("Changed: Price=" + Fixed(Product->Price(), 2) + " (Stock unchanged)");
    WriteLn("SQL generated (observe only Price in SET clause):");
    DvManager()->Save(Product);
  });
  WriteLn();

  WriteLn("--- NO-CHANGE SAVE (should skip UPDATE) ---");
  WithObject(Product, [] {
    LoadProduct();
    Product->SetPersistenceState(opsUpdate);
    WriteLn("Saving without changes...");
    DvManager()->Save(Product);
    WriteLn("No SQL generated - UPDATE skipped.");
  });
  WriteLn();

  WriteLn("--- MULTI-FIELD UPDATE (change Name and Stock) ---");
  WithObject(Product, [] {
    LoadProduct();
    Product->SetName("Super Widget");
    Product->SetStock(50);
    Product->SetPersistenceState(opsUpdate);
    WriteLn("Changed: Name=\"" + Product->Name() + "\" Stock=" + std::to_string(Product->Stock()));
    WriteLn("SQL generated (observe Name and Stock in SET clause):");
    DvManager()->Save(Product);
  });
  WriteLn();

  WriteLn("Demo completed successfully.");
}

}  // namespace

int main() { return DvDemoMain(SetupDatabase, RunScenario, TeardownDatabase); }
