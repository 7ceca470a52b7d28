// brandock: optimistic concurrency with an integer version column. A new row gets version 1,
// every update raises it by one, and a save from a copy loaded before another save is refused.
// The scenario goes to standard output, every generated statement to standard error.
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

class TDocument : public TObject, public IDvPersistenceState {
public:
  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Title() const { return FTitle; }
  void SetTitle(const std::string& aValue) { FTitle = aValue; }
  const std::string& Content() const { return FContent; }
  void SetContent(const std::string& aValue) { FContent = aValue; }
  int32_t Version() const { return FVersion; }
  void SetVersion(int32_t aValue) { FVersion = aValue; }

  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  DV_PUBLISH(TDocument, TObject, DV_PROP_F(ID, FID), DV_PROP_F(Title, FTitle), DV_PROP_F(Content, FContent),
             DV_PROP_F(Version, FVersion));

private:
  int32_t FID = 0;
  std::string FTitle;
  std::string FContent;
  int32_t FVersion = 0;
  TObjectPersistenceState FState = opsClean;
};

const char* const DB_FILE = "brandock.db";

TSQLite3Connection* Conn = nullptr;
TSQLTransaction* SetupTrans = nullptr;
TDocument* Doc = nullptr;
TDocument* UserA = nullptr;
TDocument* UserB = nullptr;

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

void FreeDoc(TDocument*& aDoc) { FreeAndNil(aDoc); }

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

  TPersisterDef* Def = DvRegistry()->RegisterPersister(TDocument::StaticClass(), TRTTIPersister::StaticClass());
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

  WriteLn("Database setup complete. Version field: Integer with foVersion.");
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
  // Insert: a version that holds 0 becomes 1.
  WriteLn("--- INSERT (Version auto-set to 1) ---");
  Doc = new TDocument();
  TryFinally(
      [] {
        Doc->SetID(1);
        Doc->SetTitle("Design Doc");
        Doc->SetContent("Initial draft.");
        Doc->SetPersistenceState(opsNew);
        DvManager()->Save(Doc);
        WriteLn("Saved: ID=" + IntToStr(Doc->ID()) + " Title=\"" + Doc->Title() + "\" Version=" +
                IntToStr(Doc->Version()));
      },
      [] { FreeDoc(Doc); });
  WriteLn();

  // Update: every update raises the version by one.
  WriteLn("--- UPDATE (Version increments 1 -> 2) ---");
  Doc = new TDocument();
  TryFinally(
      [] {
        Doc->SetID(1);
        DvManager()->Load(Doc);
        WriteLn("Loaded: Version=" + IntToStr(Doc->Version()));
        Doc->SetContent("Revised draft.");
        Doc->SetPersistenceState(opsUpdate);
        DvManager()->Save(Doc);
        WriteLn("Saved:  Version=" + IntToStr(Doc->Version()) + " (auto-incremented)");
      },
      [] { FreeDoc(Doc); });
  WriteLn();

  // Conflict: two copies of the same row; the second save carries a stale version.
  WriteLn("--- CONFLICT SIMULATION ---");
  UserA = new TDocument();
  UserB = new TDocument();
  TryFinally(
      [] {
        UserA->SetID(1);
        DvManager()->Load(UserA);
        UserB->SetID(1);
        DvManager()->Load(UserB);
        WriteLn("User A loaded: Version=" + IntToStr(UserA->Version()));
        WriteLn("User B loaded: Version=" + IntToStr(UserB->Version()));
        WriteLn();

        UserA->SetTitle("Design Doc (A edit)");
        UserA->SetPersistenceState(opsUpdate);
        DvManager()->Save(UserA);
        WriteLn("User A saved:  Version=" + IntToStr(UserA->Version()) + " (success)");
        WriteLn();

        UserB->SetTitle("Design Doc (B edit)");
        UserB->SetPersistenceState(opsUpdate);
        WriteLn("User B saving with stale Version=" + IntToStr(UserB->Version()) + "...");
        try {
          DvManager()->Save(UserB);
          WriteLn("ERROR: Should have raised EDorvConcurrency!");
        } catch (const EDorv& e) {
          WriteLn("CAUGHT: " + e.Message());
        }
      },
      [] {
        FreeDoc(UserB);
        FreeDoc(UserA);
      });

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
