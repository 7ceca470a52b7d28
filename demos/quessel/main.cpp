// quessel: dirty tracking through mementos. The mapped class hands out mementos of itself, the
// memento tracker reports the changed properties through them, an UPDATE names only the changed
// column, and an edit cancelled by restoring a memento leaves nothing to write. The program
// receives the logger's lines through its event and prints the statements itself, on standard
// output, counting those of each save.
#include <cstdint>
#include <string>

#include "../DvDemo.h"
#include "Classes.h"
#include "Dorv.Memento.h"
#include "Dorv.MementoTracker.h"

namespace {

// A persistent object: it reports its destruction, so the tracker forgets it when it is freed.
class TCustomer : public TPersistent, public IDvPersistenceState, public IDvMementoSource {
public:
  int32_t ID() const { return FID; }
  void SetID(int32_t aValue) { FID = aValue; }
  const std::string& Name() const { return FName; }
  // The setters only assign and record nothing, so a change comes to light only when the current
  // values are compared with those in a memento.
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
  // Left out of the DV_PUBLISH list, so it is not one of the published properties. No property
  // setter touches it: whoever edits the customer must set the state before a save.
  TObjectPersistenceState FState = opsClean;
};

// Name, City and Country of a customer; the key is neither captured nor compared.
class TCustomerMemento : public TDvMemento {
public:
  TClass GetSubjectClass() const override { return TCustomer::StaticClass(); }
  DV_CLASS(TCustomerMemento, TDvMemento);

protected:
  void Capture(TObject* aSubject) override {
    // The unchecked cast relies on the subject being a TCustomer, the class GetSubjectClass names;
    // the same holds in DoRestore and DoCompare.
    auto* lCustomer = static_cast<TCustomer*>(aSubject);
    FName = lCustomer->Name();
    FCity = lCustomer->City();
    FCountry = lCustomer->Country();
  }
  // Writes back the same three values that Capture took. A property added to one of the three
  // overrides belongs in the others too, or a cancelled edit would be restored or reported only in
  // part.
  void DoRestore(TObject* aSubject) override {
    auto* lCustomer = static_cast<TCustomer*>(aSubject);
    lCustomer->SetName(FName);
    lCustomer->SetCity(FCity);
    lCustomer->SetCountry(FCountry);
  }
  // Compares the captured values with the current ones and changes neither side. The names passed
  // on are spelled as in DV_PUBLISH; with a captured city of "New York" and a current one of
  // "Chicago", only "City" is added.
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

// Defined out here because Create needs the complete TCustomerMemento, whose own methods need the
// complete TCustomer.
TDvMemento* TCustomer::CreateMemento() { return TDvMemento::Create<TCustomerMemento>(this); }

// Prints and counts the SQL lines of the logger.
class TSQLWatcher : public TObject {
public:
  int32_t Count() const { return FCount; }
  void LogEvent(TObject* aSender, TLogKind aLevel, const std::string& aMsg) {
    (void)aSender;
    // Lines of other levels are neither printed nor counted, so the count stands for SQL lines
    // alone.
    if (aLevel != lkSQL) return;
    ++FCount;
    WriteLn("  " + aMsg);
  }
  void Reset() { FCount = 0; }

  DV_CLASS(TSQLWatcher, TObject);

private:
  int32_t FCount = 0;
};

TDvDemoDatabase Db("quessel.db");
// These pointers sit at namespace scope because the lambdas below capture nothing and reach them
// directly.
TDvMementoTracker* Tracker = nullptr;
TSQLWatcher* Watcher = nullptr;
TCustomer* Customer = nullptr;
// Another view of the current Customer, not an object of its own: it is never freed and is valid
// only while that customer lives.
IDvMementoSource* Source = nullptr;
TDvMemento* Undo = nullptr;

void SetupDatabase() {
  Db.Open();

  // The key is never written by an UPDATE.
  TPersisterDef* lCustDef = Db.Register(TCustomer::StaticClass());
  TDvFieldMap* lKeyField = lCustDef->FieldMap()->FindByPropertyName("ID");
  // The subtraction takes out foInUpdate alone and keeps the field's other options.
  lKeyField->SetOptions(lKeyField->Options() - TDvFieldOptions{foInUpdate});
  Db.CreateTables({lCustDef});

  Db.StartManager();
  // The watcher must exist before the handler is set, because the handler dereferences the pointer
  // on each line it receives.
  Watcher = new TSQLWatcher();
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
  // The logger outlives this teardown: no line may reach a freed watcher.
  TDvLogger::Instance()->SetOnLog(nullptr);
  FreeAndNil(Watcher);
  Db.Close();
}

// Shows what a save would find changed at this moment, without saving.
void ShowPendingChanges(TObject* aObject) {
  auto* lFields = new TStringList();
  TryFinally(
      [&] {
        // Two results must be kept apart: False means the object is not tracked, while True with
        // an empty list means it is tracked and unchanged.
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

// The customer takes the row with ID 1.
void LoadCustomer() {
  Customer->SetID(1);
  DvManager()->Load(Customer);
}

void RunScenario() {
  WriteLn("--- INSERT the customer ---");
  WriteLn("Expected: an INSERT naming every column");
  WithObject(Customer, [] {
    Customer->SetID(1);
    Customer->SetName("Dana");
    Customer->SetCity("New York");
    Customer->SetCountry("USA");
    // A new customer starts as opsClean, so the state is set by hand to ask for an INSERT.
    Customer->SetPersistenceState(opsNew);
    DvManager()->Save(Customer);
  });
  WriteLn();

  WriteLn("--- Case 1: change one property and save ---");
  WriteLn("Expected: a partial UPDATE with only the city column in its SET clause");
  WithObject(Customer, [] {
    LoadCustomer();
    WriteLn("  Loaded: " + NameAndCity(Customer));
    ShowPendingChanges(Customer);
    // The row holds "New York", so the list shown before this line is expected to be empty and the
    // one after it to hold City alone.
    Customer->SetCity("Chicago");
    ShowPendingChanges(Customer);
    Customer->SetPersistenceState(opsUpdate);
    // Reset after the load and right before the save, so lines logged by earlier work do not enter
    // the count.
    Watcher->Reset();
    DvManager()->Save(Customer);
    WriteLn("  Statements logged during this save: " + IntToStr(Watcher->Count()));
  });
  WriteLn();

  WriteLn("--- Case 2: take a memento, edit, then cancel the edit ---");
  WriteLn("Expected: no UPDATE at all, because nothing is left to write");
  WithObject(Customer, [] {
    LoadCustomer();
    WriteLn("  Loaded: " + NameAndCity(Customer));
    Source = dynamic_cast<IDvMementoSource*>(Customer);
    if (!Source) throw Exception("TCustomer hands out no memento");
    // Taken before the first edit, so it holds the loaded values. The caller owns the memento and
    // frees it in the cleanup step below, also when the edit throws.
    Undo = Source->CreateMemento();
    TryFinally(
        [] {
          Customer->SetName("Dana Sample");
          Customer->SetCity("Boston");
          ShowPendingChanges(Customer);
          // After case 1 the row reads "Dana" and "Chicago". The edit makes them "Dana Sample" and
          // "Boston", and this call puts the first pair back, so a comparison by value finds no
          // difference.
          Undo->RestoreTo(Customer);
          WriteLn("  After the cancel: " + NameAndCity(Customer));
          ShowPendingChanges(Customer);
        },
        [] { FreeAndNil(Undo); });
    // Asks for an UPDATE although nothing differs, to show that the state alone does not produce a
    // statement; the expected count is 0.
    Customer->SetPersistenceState(opsUpdate);
    Watcher->Reset();
    DvManager()->Save(Customer);
    WriteLn("  Statements logged during this save: " + IntToStr(Watcher->Count()));
  });
  WriteLn();

  WriteLn("--- What the row holds now ---");
  WriteLn("Expected: the city case 1 wrote, and no trace of the cancelled edit");
  // Loads the row again instead of reusing values in memory, so the line printed shows what was
  // stored: "Dana" and "Chicago".
  WithObject(Customer, [] {
    LoadCustomer();
    WriteLn("  Stored: " + NameAndCity(Customer));
  });
  WriteLn();

  WriteLn("Demo completed successfully.");
  WriteLn("Notice: case 1 wrote one column; case 2 wrote nothing at all.");
}

}  // namespace

int main() { return DvDemoMain(SetupDatabase, RunScenario, TeardownDatabase); }
