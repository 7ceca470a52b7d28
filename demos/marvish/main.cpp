// marvish: dirty tracking by snapshots kept in the tracker, every class tracked. A product row
// is inserted, then three loaded copies are saved: with one changed column (the UPDATE names
// only that column besides the key), with no change (no UPDATE at all) and with two changed
// columns. The statements the SQL builder generates appear on standard error.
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
#include "Dorv.Sql.h"
#include "SQLite3Conn.h"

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

const char* const DB_FILE = "marvish.db";

TSQLite3Connection* Conn = nullptr;
TSQLTransaction* SetupTrans = nullptr;
TDvSnapshotManager* SnapshotMgr = nullptr;
TProduct* Product = nullptr;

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

  TPersisterDef* Def = DvRegistry()->RegisterPersister(TProduct::StaticClass(), TRTTIPersister::StaticClass());
  DvSQLBuilder()->SetSQLDialect(dSQLite);
  ExecSQL(DvDDLBuilder()->GetCreateSQL(Def->TableName(), Def->FieldMap()->AsArray(), {}));

  TDvManager::ClearInstance();
  TDvConnection* OpConn = DvManager()->Connections()->AddDefinition();
  OpConn->SetConnection(Conn);
  OpConn->SetDefault(true);

  DvManager()->SetLogger(TDvLogger::Instance());
  TDvLogger::Instance()->SetLogKinds({lkSQL});
  TDvLogger::Instance()->SetLogToConsole(true);

  SnapshotMgr = new TDvSnapshotManager(nullptr);  // attaches itself; tmImplicit tracks TProduct

  Say("Database setup complete. Dirty tracking: IMPLICIT mode (all classes tracked).");
  Say();
}

void TeardownDatabase() {
  FreeAndNil(SnapshotMgr);
  TDvManager::ClearInstance();
  TDvRegistry::ClearInstance();
  FreeAndNil(SetupTrans);
  if (Conn) {
    if (Conn->Connected()) Conn->Close();
    FreeAndNil(Conn);
  }
  DeleteDatabaseFile();
}

// A fresh product for one step, freed when the step ends, also when it fails.
template <class Work>
void WithProduct(Work&& aWork) {
  Product = new TProduct();
  TryFinally(aWork, [] { FreeAndNil(Product); });
}

void LoadProduct() {
  Product->SetID(1);
  DvManager()->Load(Product);
}

void RunScenario() {
  Say("--- INSERT (new product) ---");
  WithProduct([] {
    Product->SetID(1);
    Product->SetName("Widget");
    Product->SetPrice(9.99);
    Product->SetStock(100);
    Product->SetPersistenceState(opsNew);
    DvManager()->Save(Product);
    Say("Saved: ID=" + std::to_string(Product->ID()) + " Name=\"" + Product->Name() +
        "\" Price=" + Fixed(Product->Price(), 2) + " Stock=" + std::to_string(Product->Stock()));
  });
  Say();

  Say("--- PARTIAL UPDATE (change Price only) ---");
  WithProduct([] {
    LoadProduct();
    Say("Loaded:  Price=" + Fixed(Product->Price(), 2) + " Stock=" + std::to_string(Product->Stock()));
    Product->SetPrice(12.99);
    Product->SetPersistenceState(opsUpdate);
    Say("Changed: Price=" + Fixed(Product->Price(), 2) + " (Stock unchanged)");
    Say("SQL generated (observe only Price in SET clause):");
    DvManager()->Save(Product);
  });
  Say();

  Say("--- NO-CHANGE SAVE (should skip UPDATE) ---");
  WithProduct([] {
    LoadProduct();
    Product->SetPersistenceState(opsUpdate);
    Say("Saving without changes...");
    DvManager()->Save(Product);
    Say("No SQL generated - UPDATE skipped.");
  });
  Say();

  Say("--- MULTI-FIELD UPDATE (change Name and Stock) ---");
  WithProduct([] {
    LoadProduct();
    Product->SetName("Super Widget");
    Product->SetStock(50);
    Product->SetPersistenceState(opsUpdate);
    Say("Changed: Name=\"" + Product->Name() + "\" Stock=" + std::to_string(Product->Stock()));
    Say("SQL generated (observe Name and Stock in SET clause):");
    DvManager()->Save(Product);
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
