// velkin: dirty tracking by a class that keeps its own snapshot. The self-tracking tracker hands
// every capture to the employee object and asks it for the snapshot when the manager saves. A row
// is inserted, one changed column is updated, an unchanged column is forced into an UPDATE with
// the object's MarkDirty, and an unchanged copy is saved without any statement. The statements
// the SQL builder generates appear on standard error.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.Manager.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Snapshot.h"
#include "Dorv.SnapshotHooks.h"
#include "Dorv.Sql.h"
#include "SQLite3Conn.h"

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

const char* const DB_FILE = "velkin.db";

TSQLite3Connection* Conn = nullptr;
TSQLTransaction* SetupTrans = nullptr;
TDvSelfTracker* Tracker = nullptr;
TEmployee* Emp = nullptr;

// One line on standard output, flushed at once so that it keeps its place among the log lines
// on standard error.
void Say(const std::string& aLine = "") {
  if (std::fwrite(aLine.data(), 1, aLine.size(), stdout) != aLine.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0)
    throw EInOutError(Format("Cannot write to standard output: %s", {std::strerror(errno)}));
}

// Fixed-point text with aDecimals decimals and "." as separator, whatever the locale.
std::string Fixed(double aValue, int aDecimals) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::fixed, aDecimals);
  return std::string(buf, res.ptr);
}

template <class Work, class Final>
void TryFinally(Work&& aWork, Final&& aFinal) {
  try {
    aWork();
  } catch (...) {
    aFinal();
    throw;
  }
  aFinal();
}

// Runs one statement outside the manager, in the setup transaction.
void ExecSQL(const std::string& aSQL) {
  TSQLQuery* query = new TSQLQuery(nullptr);
  TryFinally(
      [&] {
        query->SetDataBase(Conn);
        query->SetTransaction(SetupTrans);
        query->SetSQL(aSQL);
        if (!SetupTrans->Active()) SetupTrans->StartTransaction();
        query->ExecSQL();
        SetupTrans->Commit();
      },
      [&] { query->Free(); });
}

void DeleteDatabaseFile() {
  std::error_code ec;
  if (std::filesystem::exists(DB_FILE, ec) && !std::filesystem::remove(DB_FILE, ec))
    throw EInOutError(Format("Cannot delete %s: %s", {DB_FILE, ec.message()}));
}

void SetupDatabase() {
  DeleteDatabaseFile();

  Conn = new TSQLite3Connection(nullptr);
  Conn->SetDatabaseName(DB_FILE);
  SetupTrans = new TSQLTransaction(Conn);
  Conn->SetTransaction(SetupTrans);
  Conn->Open();

  TPersisterDef* Def = DvRegistry()->RegisterPersister(TEmployee::StaticClass(), TRTTIPersister::StaticClass());
  DvSQLBuilder()->SetSQLDialect(dSQLite);
  ExecSQL(DvDDLBuilder()->GetCreateSQL(Def->TableName(), Def->FieldMap()->AsArray(), {}));

  TDvManager::ClearInstance();
  TDvConnection* OpConn = DvManager()->Connections()->AddDefinition();
  OpConn->SetConnection(Conn);
  OpConn->SetDefault(true);

  DvManager()->SetLogger(TDvLogger::Instance());
  TDvLogger::Instance()->SetLogKinds({lkSQL});
  TDvLogger::Instance()->SetLogToConsole(true);

  Tracker = new TDvSelfTracker(nullptr);  // attaches itself; tmImplicit

  Say("Database setup complete. Dirty tracking: IDvDirtyTracking INTERFACE on TEmployee.");
  Say("(TDvSelfTracker attached - class stores its own snapshot.)");
  Say();
}

void TeardownDatabase() {
  FreeAndNil(Tracker);
  TDvManager::ClearInstance();
  TDvRegistry::ClearInstance();
  FreeAndNil(SetupTrans);
  if (Conn) {
    if (Conn->Connected()) Conn->Close();
    FreeAndNil(Conn);
  }
  DeleteDatabaseFile();
}

// A fresh employee for one step; when the step ends, also when it fails, the tracker forgets it
// (the object's snapshot is cleared) and it is freed.
template <class Work>
void WithEmployee(Work&& aWork) {
  Emp = new TEmployee();
  TryFinally(aWork, [] {
    TryFinally([] { Tracker->Purge(Emp); }, [] { FreeAndNil(Emp); });
  });
}

void LoadEmployee() {
  Emp->SetID(1);
  DvManager()->Load(Emp);
}

void RunScenario() {
  Say("--- INSERT ---");
  WithEmployee([] {
    Emp->SetID(1);
    Emp->SetName("Dana");
    Emp->SetDepartment("Engineering");
    Emp->SetSalary(85000);
    Emp->SetPersistenceState(opsNew);
    DvManager()->Save(Emp);
    Say("Saved: ID=" + std::to_string(Emp->ID()) + " Name=\"" + Emp->Name() + "\" Dept=\"" + Emp->Department() +
        "\" Salary=" + Fixed(Emp->Salary(), 0));
  });
  Say();

  Say("--- PARTIAL UPDATE (change Salary only) ---");
  WithEmployee([] {
    LoadEmployee();
    Say("Loaded:  Salary=" + Fixed(Emp->Salary(), 0));
    Emp->SetSalary(92000);
    Emp->SetPersistenceState(opsUpdate);
    Say("Changed: Salary=" + Fixed(Emp->Salary(), 0));
    Say("SQL generated (observe only Salary in SET clause):");
    DvManager()->Save(Emp);
  });
  Say();

  Say("--- MARKDIRTY (force Department into UPDATE) ---");
  WithEmployee([] {
    LoadEmployee();
    Say("Loaded:  Dept=\"" + Emp->Department() + "\" (not changing the value)");
    Emp->MarkDirty("Department");
    Emp->SetPersistenceState(opsUpdate);
    Say("Called MarkDirty(\"Department\") - forcing it into UPDATE:");
    DvManager()->Save(Emp);
  });
  Say();

  Say("--- NO-CHANGE SAVE (should skip UPDATE) ---");
  WithEmployee([] {
    LoadEmployee();
    Emp->SetPersistenceState(opsUpdate);
    Say("Saving without changes...");
    DvManager()->Save(Emp);
    Say("No SQL generated - UPDATE skipped.");
  });
  Say();

  Say("Demo completed successfully.");
}

// The report of an exception that ends the program.
int Unhandled(const char* aClass, const char* aMessage) {
  std::fprintf(stderr, "An unhandled exception occurred: %s: %s\n", aClass, aMessage);
  return 217;
}

}  // namespace

int main() {
  try {
    SetupDatabase();
    TryFinally(RunScenario, TeardownDatabase);
  } catch (const Exception& e) {
    return Unhandled(e.ClassName(), e.what());
  } catch (const std::exception& e) {
    return Unhandled("std::exception", e.what());
  }
  return 0;
}
