// quessel: dirty tracking through mementos. The mapped class hands out mementos of itself, the
// memento tracker reports the changed properties through them, an UPDATE names only the changed
// column, and an edit cancelled by restoring a memento leaves nothing to write. The program
// receives the logger's lines through its event and prints the statements itself, on standard
// output, counting those of each save.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "Classes.h"
#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.Manager.h"
#include "Dorv.Memento.h"
#include "Dorv.MementoTracker.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Sql.h"
#include "SQLite3Conn.h"
#include "SysUtils.h"

namespace {

// One line on standard output; a failed write raises like any other I/O error.
void WriteLn(const std::string& aText = "") {
  if (std::fputs(aText.c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)
    throw EInOutError(Format("Cannot write to standard output: %s", {std::strerror(errno)}));
}

// aWork, then aFinal, which also runs when aWork raises (the exception then passes on).
template <class W, class F>
void TryFinally(W&& aWork, F&& aFinal) {
  try {
    aWork();
  } catch (...) {
    aFinal();
    throw;
  }
  aFinal();
}

// A persistent object: it reports its destruction, so the tracker forgets it when it is freed.
class TCustomer : public TPersistent, public IDvPersistenceState, public IDvMementoSource {
public:
  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aValue) { FName = aValue; }
  const std::string& City() const { return FCity; }
  void SetCity(const std::string& aValue) { FCity = aValue; }
  const std::string& Country() const { return FCountry; }
  void SetCountry(const std::string& aValue) { FCountry = aValue; }

  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }
  TDvMemento* CreateMemento() override;

  DV_PUBLISH(TCustomer, TPersistent, DV_PROP_F(ID, FID), DV_PROP_F(Name, FName), DV_PROP_F(City, FCity),
             DV_PROP_F(Country, FCountry));

private:
  std::string FCity;
  std::string FCountry;
  int32_t FID = 0;
  std::string FName;
  TObjectPersistenceState FState = opsClean;
};

// Name, City and Country of a customer; the key is neither captured nor compared.
class TCustomerMemento : public TDvMemento {
public:
  TClass GetSubjectClass() const override { return TCustomer::StaticClass(); }
  DV_CLASS(TCustomerMemento, TDvMemento);

protected:
  void Capture(TObject* aSubject) override {
    auto* lCustomer = static_cast<TCustomer*>(aSubject);
    FName = lCustomer->Name();
    FCity = lCustomer->City();
    FCountry = lCustomer->Country();
  }
  void DoRestore(TObject* aSubject) override {
    auto* lCustomer = static_cast<TCustomer*>(aSubject);
    lCustomer->SetName(FName);
    lCustomer->SetCity(FCity);
    lCustomer->SetCountry(FCountry);
  }
  void DoCompare(TObject* aSubject, TDvChangeNames& aNames) override {
    auto* lCustomer = static_cast<TCustomer*>(aSubject);
    aNames.AddIf(FName != lCustomer->Name(), "Name");
    aNames.AddIf(FCity != lCustomer->City(), "City");
    aNames.AddIf(FCountry != lCustomer->Country(), "Country");
  }

private:
  std::string FCity;
  std::string FCountry;
  std::string FName;
};

TDvMemento* TCustomer::CreateMemento() { return TDvMemento::Create<TCustomerMemento>(this); }

// Prints and counts the SQL lines of the logger.
class TSQLWatcher : public TObject {
public:
  int32_t Count() const { return FCount; }
  void LogEvent(TObject* aSender, TLogKind aLevel, const std::string& aMsg) {
    (void)aSender;
    if (aLevel != lkSQL) return;
    ++FCount;
    WriteLn("  " + aMsg);
  }
  void Reset() { FCount = 0; }

  DV_CLASS(TSQLWatcher, TObject);

private:
  int32_t FCount = 0;
};

const char* const DB_FILE = "quessel.db";

TSQLite3Connection* Conn = nullptr;
TSQLTransaction* SetupTrans = nullptr;
TDvMementoTracker* Tracker = nullptr;
TSQLWatcher* Watcher = nullptr;
TCustomer* Customer = nullptr;
IDvMementoSource* Source = nullptr;
TDvMemento* Undo = nullptr;

void FreeCustomer() { FreeAndNil(Customer); }

// Runs one statement outside the manager, committed at once.
void ExecSQL(const std::string& aSQL) {
  auto* lQuery = new TSQLQuery(nullptr);
  TryFinally(
      [&] {
        lQuery->SetDataBase(Conn);
        lQuery->SetTransaction(SetupTrans);
        lQuery->SetSQL(aSQL);
        if (!SetupTrans->Active()) SetupTrans->StartTransaction();
        lQuery->ExecSQL();
        SetupTrans->Commit();
      },
      [&] { lQuery->Free(); });
}

void SetupDatabase() {
  if (std::filesystem::exists(DB_FILE)) std::filesystem::remove(DB_FILE);

  Conn = new TSQLite3Connection(nullptr);
  Conn->SetDatabaseName(DB_FILE);
  SetupTrans = new TSQLTransaction(Conn);
  Conn->SetTransaction(SetupTrans);
  Conn->Open();

  // The key is never written by an UPDATE.
  TPersisterDef* lCustDef = DvRegistry()->RegisterPersister(TCustomer::StaticClass(), TRTTIPersister::StaticClass());
  TDvFieldMap* lKeyField = lCustDef->FieldMap()->FindByPropertyName("ID");
  lKeyField->SetOptions(lKeyField->Options() - TDvFieldOptions{foInUpdate});

  DvSQLBuilder()->SetSQLDialect(dSQLite);
  ExecSQL(DvDDLBuilder()->GetCreateSQL(lCustDef->TableName(), lCustDef->FieldMap()->AsArray()));

  TDvManager::ClearInstance();
  TDvConnection* lOpConn = DvManager()->Connections()->AddDefinition();
  lOpConn->SetConnection(Conn);
  lOpConn->SetDefault(true);

  Watcher = new TSQLWatcher();
  DvManager()->SetLogger(TDvLogger::Instance());
  TDvLogger::Instance()->SetLogKinds({lkSQL});
  TDvLogger::Instance()->SetOnLog([](TObject* aSender, TLogKind aLevel, const std::string& aMsg) {
    Watcher->LogEvent(aSender, aLevel, aMsg);
  });

  Tracker = new TDvMementoTracker(nullptr);

  WriteLn("Database setup complete.");
  WriteLn("  TCustomer: tracked by TDvMementoTracker through IDvMementoSource");
  WriteLn();
}

void TeardownDatabase() {
  FreeAndNil(Tracker);
  TDvManager::ClearInstance();
  TDvRegistry::ClearInstance();
  // The logger outlives this teardown: no line may reach a freed watcher.
  TDvLogger::Instance()->SetOnLog(nullptr);
  FreeAndNil(Watcher);
  FreeAndNil(SetupTrans);
  if (Conn) {
    if (Conn->Connected()) Conn->Close();
    FreeAndNil(Conn);
  }
  if (std::filesystem::exists(DB_FILE)) std::filesystem::remove(DB_FILE);
}

void ShowPendingChanges(TObject* aObject) {
  auto* lFields = new TStringList();
  TryFinally(
      [&] {
        if (!DvManager()->GetDirtyFields(aObject, lFields))
          WriteLn("  GetDirtyFields: False - the object is not tracked");
        else if (lFields->Count() == 0)
          WriteLn("  GetDirtyFields: True, changed properties: (none)");
        else
          WriteLn("  GetDirtyFields: True, changed properties: " + lFields->CommaText());
      },
      [&] { lFields->Free(); });
}

std::string NameAndCity(const TCustomer* aCustomer) {
  return "Name=\"" + aCustomer->Name() + "\" City=\"" + aCustomer->City() + "\"";
}

// A fresh customer holding the row with ID 1.
void LoadCustomer() {
  Customer = new TCustomer();
  Customer->SetID(1);
  DvManager()->Load(Customer);
}

void RunScenario() {
  WriteLn("--- INSERT the customer ---");
  WriteLn("Expected: an INSERT naming every column");
  Customer = new TCustomer();
  TryFinally(
      [] {
        Customer->SetID(1);
        Customer->SetName("Dana");
        Customer->SetCity("New York");
        Customer->SetCountry("USA");
        Customer->SetPersistenceState(opsNew);
        DvManager()->Save(Customer);
      },
      FreeCustomer);
  WriteLn();

  WriteLn("--- Case 1: change one property and save ---");
  WriteLn("Expected: a partial UPDATE with only the city column in its SET clause");
  TryFinally(
      [] {
        LoadCustomer();
        WriteLn("  Loaded: " + NameAndCity(Customer));
        ShowPendingChanges(Customer);
        Customer->SetCity("Chicago");
        ShowPendingChanges(Customer);
        Customer->SetPersistenceState(opsUpdate);
        Watcher->Reset();
        DvManager()->Save(Customer);
        WriteLn("  Statements logged during this save: " + IntToStr(Watcher->Count()));
      },
      FreeCustomer);
  WriteLn();

  WriteLn("--- Case 2: take a memento, edit, then cancel the edit ---");
  WriteLn("Expected: no UPDATE at all, because nothing is left to write");
  TryFinally(
      [] {
        LoadCustomer();
        WriteLn("  Loaded: " + NameAndCity(Customer));
        Source = dynamic_cast<IDvMementoSource*>(Customer);
        if (!Source) throw Exception("TCustomer hands out no memento");
        Undo = Source->CreateMemento();
        TryFinally(
            [] {
              Customer->SetName("Dana Sample");
              Customer->SetCity("Boston");
              ShowPendingChanges(Customer);
              Undo->RestoreTo(Customer);
              WriteLn("  After the cancel: " + NameAndCity(Customer));
              ShowPendingChanges(Customer);
            },
            [] { FreeAndNil(Undo); });
        Customer->SetPersistenceState(opsUpdate);
        Watcher->Reset();
        DvManager()->Save(Customer);
        WriteLn("  Statements logged during this save: " + IntToStr(Watcher->Count()));
      },
      FreeCustomer);
  WriteLn();

  WriteLn("--- What the row holds now ---");
  WriteLn("Expected: the city case 1 wrote, and no trace of the cancelled edit");
  TryFinally(
      [] {
        LoadCustomer();
        WriteLn("  Stored: " + NameAndCity(Customer));
      },
      FreeCustomer);
  WriteLn();

  WriteLn("Demo completed successfully.");
  WriteLn("Notice: case 1 wrote one column; case 2 wrote nothing at all.");
}

void Run() {
  SetupDatabase();
  TryFinally(RunScenario, TeardownDatabase);
}

}  // namespace

int main() {
  // A closed output pipe then fails the write instead of killing the program before teardown.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Run();
  } catch (const Exception& e) {
    std::fprintf(stderr, "An unhandled exception occurred: %s: %s\n", e.ClassName(), e.Message().c_str());
    return 217;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "An unhandled exception occurred: %s\n", e.what());
    return 217;
  }
  return 0;
}
