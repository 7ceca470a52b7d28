// velkin: dirty tracking by a class that keeps its own snapshot. The self-tracking tracker hands
// every capture to the employee object and asks it for the snapshot when the manager saves. A row
// is inserted, one changed column is updated, an unchanged column is forced into an UPDATE with
// the object's MarkDirty, and an unchanged copy is saved without any statement. The statements
// the SQL builder generates appear on standard error.
#include <string>

#include "../DvDemo.h"
#include "Dorv.Snapshot.h"
#include "Dorv.SnapshotHooks.h"

namespace {

// An employee that stores the snapshot the tracker hands it, and the names forced dirty since.
// It derives from TObject, so it cannot report its own destruction: purge it before freeing it.
class TEmployee : public TObject, public IDvPersistenceState, public IDvDirtyTracking {
public:
  TEmployee() : FMarkedDirty(new TStringList()) {
    FMarkedDirty->SetSorted(true);
    FMarkedDirty->SetDuplicates(dupIgnore);
  }
  ~TEmployee() override { FMarkedDirty->Free(); }

  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  void StoreSnapshot(const TDvVariantArray& aValues) override {
    FSnapshot = aValues;
    FHasSnapshot = true;
    FMarkedDirty->Clear();
  }
  bool RetrieveSnapshot(TDvVariantArray& aValues) override {
    if (FHasSnapshot)
      aValues = FSnapshot;
    else
      aValues.clear();
    return FHasSnapshot;
  }
  void MarkDirty(const std::string& aPropertyName) override { FMarkedDirty->Add(aPropertyName); }
  TUTF8StringArray GetMarkedDirty() override {
    TUTF8StringArray names;
    for (int i = 0; i < FMarkedDirty->Count(); ++i) names.push_back(FMarkedDirty->Get(i));
    return names;
  }
  void ClearSnapshot() override {
    FSnapshot.clear();
    FHasSnapshot = false;
    FMarkedDirty->Clear();
  }

  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aValue) { FName = aValue; }
  const std::string& Department() const { return FDepartment; }
  void SetDepartment(const std::string& aValue) { FDepartment = aValue; }
  double Salary() const { return FSalary; }
  void SetSalary(double aValue) { FSalary = aValue; }

  DV_PUBLISH(TEmployee, TObject, DV_PROP_F(ID, FID), DV_PROP_F(Name, FName),
             DV_PROP_F(Department, FDepartment), DV_PROP_F(Salary, FSalary));

private:
  int32_t FID = 0;
  std::string FName;
  std::string FDepartment;
  double FSalary = 0.0;
  TObjectPersistenceState FState = opsClean;
  TDvVariantArray FSnapshot;
  bool FHasSnapshot = false;
  TStringList* FMarkedDirty;
};

TDvDemoDatabase Db("velkin.db");
TDvSelfTracker* Tracker = nullptr;
TEmployee* Emp = nullptr;

void SetupDatabase() {
  Db.Open();
  TPersisterDef* Def = Db.Register(TEmployee::StaticClass());
  Db.CreateTables({Def});
  Db.StartManager();
  TDvLogger::Instance()->SetLogToConsole(true);

  Tracker = new TDvSelfTracker(nullptr);  // attaches itself; tmImplicit

  WriteLn("Database setup complete. Dirty tracking: IDvDirtyTracking INTERFACE on TEmployee.");
  WriteLn("(TDvSelfTracker attached - class stores its own snapshot.)");
  WriteLn();
}

void TeardownDatabase() {
  FreeAndNil(Tracker);
  Db.Close();
}

// A fresh employee for one step; when the step ends, also when it fails, the tracker forgets it
// (the object's snapshot is cleared) and it is freed.
template <class Work>
void WithEmployee(Work&& aWork) {
  WithObject(Emp, [&] { TryFinally(aWork, [] { Tracker->Purge(Emp); }); });
}

void LoadEmployee() {
  Emp->SetID(1);
  DvManager()->Load(Emp);
}

void RunScenario() {
  WriteLn("--- INSERT ---");
  WithEmployee([] {
    Emp->SetID(1);
    Emp->SetName("Dana");
    Emp->SetDepartment("Engineering");
    Emp->SetSalary(85000);
    Emp->SetPersistenceState(opsNew);
    DvManager()->Save(Emp);
    WriteLn("Saved: ID=" + std::to_string(Emp->ID()) + " Name=\"" + Emp->Name() + "\" Dept=\"" + Emp->Department() +
            "\" Salary=" + Fixed(Emp->Salary(), 0));
  });
  WriteLn();

  WriteLn("--- PARTIAL UPDATE (change Salary only) ---");
  WithEmployee([] {
    LoadEmployee();
    WriteLn("Loaded:  Salary=" + Fixed(Emp->Salary(), 0));
    Emp->SetSalary(92000);
    Emp->SetPersistenceState(opsUpdate);
    WriteLn("Changed: Salary=" + Fixed(Emp->Salary(), 0));
    WriteLn("SQL generated (observe only Salary in SET clause):");
    DvManager()->Save(Emp);
  });
  WriteLn();

  WriteLn("--- MARKDIRTY (force Department into UPDATE) ---");
  WithEmployee([] {
    LoadEmployee();
    WriteLn("Loaded:  Dept=\"" + Emp->Department() + "\" (not changing the value)");
    Emp->MarkDirty("Department");
    Emp->SetPersistenceState(opsUpdate);
    WriteLn("Called MarkDirty(\"Department\") - forcing it into UPDATE:");
    DvManager()->Save(Emp);
  });
  WriteLn();

  WriteLn("--- NO-CHANGE SAVE (should skip UPDATE) ---");
  WithEmployee([] {
    LoadEmployee();
    Emp->SetPersistenceState(opsUpdate);
    WriteLn("Saving without changes...");
    DvManager()->Save(Emp);
    WriteLn("No SQL generated - UPDATE skipped.");
  });
  WriteLn();

  WriteLn("Demo completed successfully.");
}

}  // namespace

int main() { return DvDemoMain(SetupDatabase, RunScenario, TeardownDatabase); }
