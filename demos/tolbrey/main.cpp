// tolbrey: the snapshot tracker in explicit mode. Of two mapped classes only the registered one
// is tracked, so the customer's update names only the changed column while the invoice's update
// writes every updatable column. The statements the SQL builder generates appear on standard
// error.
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

// Both classes derive from TObject, so they cannot report their own destruction.
class TCustomer : public TObject, public IDvPersistenceState {
public:
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aValue) { FName = aValue; }
  const std::string& City() const { return FCity; }
  void SetCity(const std::string& aValue) { FCity = aValue; }

  DV_PUBLISH(TCustomer, TObject, DV_PROP_F(ID, FID), DV_PROP_F(Name, FName), DV_PROP_F(City, FCity));

private:
  int32_t FID = 0;
  std::string FName;
  std::string FCity;
  TObjectPersistenceState FState = opsClean;
};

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

const char* const DB_FILE = "tolbrey.db";

TSQLite3Connection* Conn = nullptr;
TSQLTransaction* SetupTrans = nullptr;
TDvSnapshotManager* SnapshotMgr = nullptr;
TCustomer* Customer = nullptr;
TInvoice* Order = nullptr;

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

  TPersisterDef* CustDef = DvRegistry()->RegisterPersister(TCustomer::StaticClass(), TRTTIPersister::StaticClass());
  TPersisterDef* InvDef = DvRegistry()->RegisterPersister(TInvoice::StaticClass(), TRTTIPersister::StaticClass());
  DvSQLBuilder()->SetSQLDialect(dSQLite);
  ExecSQL(DvDDLBuilder()->GetCreateSQL(CustDef->TableName(), CustDef->FieldMap()->AsArray(), {}));
  ExecSQL(DvDDLBuilder()->GetCreateSQL(InvDef->TableName(), InvDef->FieldMap()->AsArray(), {}));

  TDvManager::ClearInstance();
  TDvConnection* OpConn = DvManager()->Connections()->AddDefinition();
  OpConn->SetConnection(Conn);
  OpConn->SetDefault(true);

  DvManager()->SetLogger(TDvLogger::Instance());
  TDvLogger::Instance()->SetLogKinds({lkSQL});
  TDvLogger::Instance()->SetLogToConsole(true);

  SnapshotMgr = new TDvSnapshotManager(nullptr);  // attaches itself
  SnapshotMgr->SetMode(tmExplicit);
  SnapshotMgr->RegisterClass(TCustomer::StaticClass());

  Say("Database setup complete.");
  Say("  TCustomer: dirty tracking ENABLED (registered)");
  Say("  TInvoice:  dirty tracking DISABLED (not registered)");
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

// A fresh object for one step, freed when the step ends, also when it fails.
template <class T, class Work>
void WithObject(T*& aVar, Work&& aWork) {
  aVar = new T();
  TryFinally(aWork, [&] { FreeAndNil(aVar); });
}

void RunScenario() {
  Say("--- INSERT customer and order ---");
  WithObject(Customer, [] {
    Customer->SetID(1);
    Customer->SetName("Dana");
    Customer->SetCity("New York");
    Customer->SetPersistenceState(opsNew);
    DvManager()->Save(Customer);
    Say("Customer saved: ID=" + std::to_string(Customer->ID()) + " Name=\"" + Customer->Name() + "\"");
  });
  WithObject(Order, [] {
    Order->SetID(1);
    Order->SetCustomerID(1);
    Order->SetTotal(99.5);
    Order->SetPersistenceState(opsNew);
    DvManager()->Save(Order);
    Say("Order saved: ID=" + std::to_string(Order->ID()) + " Total=" + Fixed(Order->Total(), 2));
  });
  Say();

  Say("--- UPDATE customer (change City only) ---");
  Say("Expected: partial UPDATE with only City in SET clause");
  WithObject(Customer, [] {
    Customer->SetID(1);
    DvManager()->Load(Customer);
    Customer->SetCity("Boston");
    Customer->SetPersistenceState(opsUpdate);
    DvManager()->Save(Customer);
  });
  Say();

  Say("--- UPDATE order (change Total only) ---");
  Say("Expected: full UPDATE with ALL columns in SET clause");
  WithObject(Order, [] {
    Order->SetID(1);
    DvManager()->Load(Order);
    Order->SetTotal(149.75);
    Order->SetPersistenceState(opsUpdate);
    DvManager()->Save(Order);
  });
  Say();

  Say("Demo completed successfully.");
  Say("Notice: TCustomer UPDATE had only City; TInvoice UPDATE had all columns.");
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
