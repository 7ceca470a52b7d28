// hessimer: optimistic concurrency with a version column holding a UUID. A new row gets a fresh
// UUID, every update replaces it, and a change made behind the manager's back by direct SQL makes
// the stale save fail. The scenario goes to standard output, every generated statement to
// standard error.
#include <cstdint>
#include <string>

#include "../DvDemo.h"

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

TDvDemoDatabase Db("hessimer.db");
TSetting* Setting = nullptr;
std::string OldVersion;

void SetupDatabase() {
  Db.Open();

  TPersisterDef* Def = Db.Register(TSetting::StaticClass());
  TDvFieldMap* VersionField = Def->FieldMap()->FindByPropertyName("Version");
  VersionField->SetOptions(VersionField->Options() + TDvFieldOptions{foVersion});
  Db.CreateTables({Def});

  Db.StartManager();
  TDvLogger::Instance()->SetLogToConsole(true);

  WriteLn("Database setup complete. Version field: String (UUID) with foVersion.");
  WriteLn();
}

void TeardownDatabase() { Db.Close(); }

void RunScenario() {
  // Insert: an empty version receives a fresh UUID.
  WriteLn("--- INSERT (Version auto-set to UUID) ---");
  WithObject(Setting, [] {
    Setting->SetID(1);
    Setting->SetKey("app.theme");
    Setting->SetValue("dark");
    Setting->SetPersistenceState(opsNew);
    DvManager()->Save(Setting);
    WriteLn("Saved: Key=\"" + Setting->Key() + "\" Value=\"" + Setting->Value() + "\"");
    WriteLn("  Version=" + Setting->Version());
  });
  WriteLn();

  // Update: every update writes a new UUID.
  WriteLn("--- UPDATE (Version regenerated) ---");
  WithObject(Setting, [] {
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
  });
  WriteLn();

  // Conflict: the row changes by direct SQL after the load, so the loaded version is stale.
  WriteLn("--- CONFLICT SIMULATION ---");
  WithObject(Setting, [] {
    Setting->SetID(1);
    DvManager()->Load(Setting);
    OldVersion = Setting->Version();
    WriteLn("User A loaded: Version=" + OldVersion);

    WriteLn("Simulating User B saving via direct SQL...");
    Db.ExecSQL("UPDATE Setting SET Value='contrast', Version='user-b-version' WHERE ID=1");

    Setting->SetValue("solarized");
    Setting->SetPersistenceState(opsUpdate);
    WriteLn("User A saving with stale Version...");
    try {
      DvManager()->Save(Setting);
      WriteLn("ERROR: Should have raised EDorvConcurrency!");
    } catch (const EDorv& e) {
      WriteLn("CAUGHT: " + e.Message());
    }
  });

  WriteLn();
  WriteLn("Demo completed successfully.");
}

}  // namespace

int main() { return DvDemoMain(SetupDatabase, RunScenario, TeardownDatabase); }
