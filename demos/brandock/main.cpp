// brandock: optimistic concurrency with an integer version column. A new row gets version 1,
// every update raises it by one, and a save from a copy loaded before another save is refused.
// The scenario goes to standard output, every generated statement to standard error.
#include <cstdint>
#include <string>

#include "../DvDemo.h"

namespace {

// One row of the demo table. The object carries its own persistence state, and each step sets it
// by hand before Save: opsNew for the insert, opsUpdate for a change.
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

  // Pairs each property name with its field. SetupDatabase looks up "Version" by this name as a
  // string, so a rename must be made in both places. FState is not listed and so is not published.
  DV_PUBLISH(TDocument, TObject, DV_PROP_F(ID, FID), DV_PROP_F(Title, FTitle), DV_PROP_F(Content, FContent),
             DV_PROP_F(Version, FVersion));

private:
  int32_t FID = 0;
  std::string FTitle;
  std::string FContent;
  int32_t FVersion = 0;
  TObjectPersistenceState FState = opsClean;
};

TDvDemoDatabase Db("brandock.db");
// At namespace scope so that the captureless lambdas below can reach them. WithObject fills Doc
// for one step and sets it back to null.
TDocument* Doc = nullptr;
TDocument* UserA = nullptr;
TDocument* UserB = nullptr;

// Open comes first because CreateTables and StartManager use the connection it makes. If a step
// here raises, TeardownDatabase does not run, and the next run's Open deletes the leftover file.
void SetupDatabase() {
  Db.Open();

  TPersisterDef* Def = Db.Register(TDocument::StaticClass());
  TDvFieldMap* VersionField = Def->FieldMap()->FindByPropertyName("Version");
  // Adds foVersion to the options already set instead of replacing them.
  VersionField->SetOptions(VersionField->Options() + TDvFieldOptions{foVersion});
  Db.CreateTables({Def});

  Db.StartManager();
  TDvLogger::Instance()->SetLogToConsole(true);

  WriteLn("Database setup complete. Version field: Integer with foVersion.");
  WriteLn();
}

void TeardownDatabase() { Db.Close(); }

void RunScenario() {
  // Insert: a version that holds 0 becomes 1.
  WriteLn("--- INSERT (Version auto-set to 1) ---");
  WithObject(Doc, [] {
    Doc->SetID(1);
    Doc->SetTitle("Design Doc");
    Doc->SetContent("Initial draft.");
    Doc->SetPersistenceState(opsNew);
    DvManager()->Save(Doc);
    WriteLn("Saved: ID=" + IntToStr(Doc->ID()) + " Title=\"" + Doc->Title() + "\" Version=" + IntToStr(Doc->Version()));
  });
  WriteLn();

  // Update: every update raises the version by one.
  WriteLn("--- UPDATE (Version increments 1 -> 2) ---");
  // Only the key is set before Load, so the version printed comes from the row: 1 here, then 2
  // after the save.
  WithObject(Doc, [] {
    Doc->SetID(1);
    DvManager()->Load(Doc);
    WriteLn("Loaded: Version=" + IntToStr(Doc->Version()));
    Doc->SetContent("Revised draft.");
    Doc->SetPersistenceState(opsUpdate);
    DvManager()->Save(Doc);
    WriteLn("Saved:  Version=" + IntToStr(Doc->Version()) + " (auto-incremented)");
  });
  WriteLn();

  // Conflict: two copies of the same row; the second save carries a stale version.
  WriteLn("--- CONFLICT SIMULATION ---");
  // Both copies must be alive at once, each holding the version it loaded.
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

        // Both copies loaded version 2. This save moves the row and UserA to 3, while UserB still
        // holds 2.
        UserA->SetTitle("Design Doc (A edit)");
        UserA->SetPersistenceState(opsUpdate);
        DvManager()->Save(UserA);
        WriteLn("User A saved:  Version=" + IntToStr(UserA->Version()) + " (success)");
        WriteLn();

        UserB->SetTitle("Design Doc (B edit)");
        UserB->SetPersistenceState(opsUpdate);
        WriteLn("User B saving with stale Version=" + IntToStr(UserB->Version()) + "...");
        // Caught here so that the refusal counts as the expected result: the scenario runs on and
        // the program exits with 0. Any other exception still frees both copies and ends in
        // DvDemoMain.
        try {
          DvManager()->Save(UserB);
          WriteLn("ERROR: Should have raised EDorvConcurrency!");
        } catch (const EDorv& e) {
          WriteLn("CAUGHT: " + e.Message());
        }
      },
      [] {
        FreeAndNil(UserB);
        FreeAndNil(UserA);
      });

  WriteLn();
  WriteLn("Demo completed successfully.");
}

}  // namespace

int main() { return DvDemoMain(SetupDatabase, RunScenario, TeardownDatabase); }
