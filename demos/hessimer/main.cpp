// hessimer: optimistic concurrency with a version column holding a UUID. A new row gets a fresh
// UUID, every update replaces it, and a change made behind the manager's back by direct SQL makes
// the stale save fail. The scenario goes to standard output, every generated statement to
// standard error.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "Dorv.DDL.h"
#include "Dorv.Logging.h"
#include "Dorv.Manager.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Sql.h"
#include "SQLite3Conn.h"
#include "SysUtils.h"

namespace {

class TSetting : public TObject, public IDvPersistenceState {
public:
  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Key() const { return FKey; }
  void SetKey(const std::string& aValue) { FKey = aValue; }
  const std::string& Value() const { return FValue; }
  void SetValue(const std::string& aValue) { FValue = aValue; }
  const std::string& Version() const { return FVersion; }
  void SetVersion(const std::string& aValue) { FVersion = aValue; }

  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  DV_PUBLISH(TSetting, TObject, DV_PROP_F(ID, FID), DV_PROP_F(Key, FKey), DV_PROP_F(Value, FValue),
             DV_PROP_F(Version, FVersion));

private:
  int32_t FID = 0;
  std::string FKey;
  std::string FValue;
  std::string FVersion;
  TObjectPersistenceState FState = opsClean;
};

const char* const DB_FILE = "hessimer.db";

TSQLite3Connection* Conn = nullptr;
TSQLTransaction* SetupTrans = nullptr;
TSetting* Setting = nullptr;
std::string OldVersion;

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

void FreeSetting() { FreeAndNil(Setting); }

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

  TPersisterDef* Def = DvRegistry()->RegisterPersister(TSetting::StaticClass(), TRTTIPersister::StaticClass());
  TDvFieldMap* VersionField = Def->FieldMap()->FindByPropertyName("Version");
  VersionField->SetOptions(VersionField->Options() + TDvFieldOptions{foVersion});

  DvSQLBuilder()->SetSQLDialect(dSQLite);
  ExecSQL(DvDDLBuilder()->GetCreateSQL(Def->TableName(), Def->FieldMap()->AsArray()));

  TDvManager::ClearInstance();
  TDvConnection* OpConn = DvManager()->Connections()->AddDefinition();
  OpConn->SetConnection(Conn);
  OpConn->SetDefault(true);

  DvManager()->SetLogger(TDvLogger::Instance());
  TDvLogger::Instance()->SetLogKinds({lkSQL});
  TDvLogger::Instance()->SetLogToConsole(true);

  WriteLn("Database setup complete. Version field: String (UUID) with foVersion.");
  WriteLn();
}

void TeardownDatabase() {
  TDvManager::ClearInstance();
  TDvRegistry::ClearInstance();
  FreeAndNil(SetupTrans);
  if (Conn) {
    if (Conn->Connected()) Conn->Close();
    FreeAndNil(Conn);
  }
  if (std::filesystem::exists(DB_FILE)) std::filesystem::remove(DB_FILE);
}

void RunScenario() {
  // Insert: an empty version receives a fresh UUID.
  WriteLn("--- INSERT (Version auto-set to UUID) ---");
  Setting = new TSetting();
  TryFinally(
      [] {
        Setting->SetID(1);
        Setting->SetKey("app.theme");
        Setting->SetValue("dark");
        Setting->SetPersistenceState(opsNew);
        DvManager()->Save(Setting);
        WriteLn("Saved: Key=\"" + Setting->Key() + "\" Value=\"" + Setting->Value() + "\"");
        WriteLn("  Version=" + Setting->Version());
      },
      FreeSetting);
  WriteLn();

  // Update: every update writes a new UUID.
  WriteLn("--- UPDATE (Version regenerated) ---");
  Setting = new TSetting();
  TryFinally(
      [] {
        Setting->SetID(1);
        DvManager()->Load(Setting);
        OldVersion = Setting->Version();
        WriteLn("Loaded:  Version=" + OldVersion);
        Setting->SetValue("light");
        Setting->SetPersistenceState(opsUpdate);
        DvManager()->Save(Setting);
        WriteLn("Saved:   Version=" + Setting->Version());
        WriteLn(std::string("  (old and new UUIDs are different: ") +
                (OldVersion != Setting->Version() ? "TRUE" : "FALSE") + ")");
      },
      FreeSetting);
  WriteLn();

  // Conflict: the row changes by direct SQL after the load, so the loaded version is stale.
  WriteLn("--- CONFLICT SIMULATION ---");
  Setting = new TSetting();
  TryFinally(
      [] {
        Setting->SetID(1);
        DvManager()->Load(Setting);
        OldVersion = Setting->Version();
        WriteLn("User A loaded: Version=" + OldVersion);

        WriteLn("Simulating User B saving via direct SQL...");
        ExecSQL("UPDATE Setting SET Value='contrast', Version='user-b-version' WHERE ID=1");

        Setting->SetValue("solarized");
        Setting->SetPersistenceState(opsUpdate);
        WriteLn("User A saving with stale Version...");
        try {
          DvManager()->Save(Setting);
          WriteLn("ERROR: Should have raised EDorvConcurrency!");
        } catch (const EDorv& e) {
          WriteLn("CAUGHT: " + e.Message());
        }
      },
      FreeSetting);

  WriteLn();
  WriteLn("Demo completed successfully.");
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
