/*
 * Checks how the manager saves objects: an object's persistence state selects INSERT or UPDATE,
 * the options on its field maps decide which values are filled in or checked, and success leaves
 * the object clean. The fixture creates one table per saved class and registers the classes; a
 * test then calls Save and compares the statements, events, object fields and rows. Failures
 * matter as much as successes, since the object must get back the state, version, key and audit
 * values it had before. Tests that change options do so on the registered field maps, which later
 * saves in the same test also use. TEST_P tests take the database engine as their parameter, while
 * TEST_F tests do not.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <functional>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "DvManagerTestSupport.h"

using namespace dvtest;

namespace {

// Registered without extra options, so its saves show the plain column lists with no version or
// audit value added.
class TProduct : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  double Price = 0;
  int32_t Stock = 0;
  DV_PUBLISH(TProduct, TStateObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Price), DV_PROP(Stock));
};

// Carries a signed 32-bit version counter. A new object with version 0 is stored with 1, and each
// successful update adds one.
class TDocument : public TStateObject {
public:
  int32_t ID = 0;
  std::string Title;
  std::string Content;
  int32_t Version = 0;
  DV_PUBLISH(TDocument, TStateObject, DV_PROP(ID), DV_PROP(Title), DV_PROP(Content), DV_PROP(Version));
};

// Same scheme as TDocument with a 64-bit counter, for versions that a 32-bit value cannot hold.
class TBigDoc : public TStateObject {
public:
  int32_t ID = 0;
  std::string Title;
  int64_t Version = 0;
  DV_PUBLISH(TBigDoc, TStateObject, DV_PROP(ID), DV_PROP(Title), DV_PROP(Version));
};

// An unsigned 32-bit counter: its upper half does not fit a signed 32-bit integer.
class TWideDoc : public TStateObject {
public:
  int32_t ID = 0;
  uint32_t Version = 0;
  DV_PUBLISH(TWideDoc, TStateObject, DV_PROP(ID), DV_PROP(Version));
};

// A text version is not counted: an empty one gets a UUID on insert, and each update replaces it
// with a new UUID.
class TSetting : public TStateObject {
public:
  int32_t ID = 0;
  std::string Theme;  // no "Value": Firebird reserves the word
  std::string Version;
  DV_PUBLISH(TSetting, TStateObject, DV_PROP(ID), DV_PROP(Theme), DV_PROP(Version));
};

// The creating user goes into a text field and an integer field, so one user value has to fit
// both. CreatedByName is published before CreatedBy, and the errors follow that order: a missing
// user is reported for CreatedByName, while text that is no number passes there and fails at
// CreatedBy.
class TAudited : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  std::string CreatedByName;
  int32_t CreatedBy = 0;
  TDateTime CreatedAt;
  TDateTime UpdatedAt;
  std::string UpdatedBy;
  DV_PUBLISH(TAudited, TStateObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(CreatedByName), DV_PROP(CreatedBy),
             DV_PROP(CreatedAt), DV_PROP(UpdatedAt), DV_PROP(UpdatedBy));
};

// Both stamps are filled on insert because Register marks UpdatedAt as required; the UpdatedAt of
// TAudited is not required and stays 0 until the first update.
class TStamped : public TStateObject {
public:
  int32_t ID = 0;
  TDateTime CreatedAt;
  TDateTime UpdatedAt;
  DV_PUBLISH(TStamped, TStateObject, DV_PROP(ID), DV_PROP(CreatedAt), DV_PROP(UpdatedAt));
};

// The database makes the key, which is read back into ID after the INSERT. Name is UNIQUE in the
// table, so the rows a test keeps need different names.
class TAutoItem : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TAutoItem, TStateObject, DV_PROP(ID), DV_PROP(Name));
};

// Combines a key made by the database with a UUID made by the save, so a failed save has two
// generated values to take back.
class TTicket : public TStateObject {
public:
  int32_t ID = 0;
  std::string Ref;
  DV_PUBLISH(TTicket, TStateObject, DV_PROP(ID), DV_PROP(Ref));
};

// An audit user whose key is found through its registered mapping: ID 5 is written as 5 or "5",
// depending on the field.
class TUser : public TObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TUser, TObject, DV_PROP(ID));
};

// An audit user that hands over its own key values and is not registered. With Keys left empty it
// stands for a user from whom no key can be had.
class TKeyUser : public TObject, public IDvPrimaryKey {
public:
  TStringArray Keys;
  TStringArray GetPrimaryKeyValues(TObject*) override { return Keys; }
  DV_CLASS(TKeyUser, TObject);
};

// Registered, but without a persistence state. Saving it directly is an error, while a list save
// passes over it.
class TNoState : public TObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TNoState, TObject, DV_PROP(ID));
};

// Has a persistence state but is left out of Register, so Save finds no persister for it.
class TUnregistered : public TStateObject {
public:
  int32_t ID = 0;
  DV_PUBLISH(TUnregistered, TStateObject, DV_PROP(ID));
};

// Not descended from TPersistent: cannot report its destruction.
class TPlainDoc : public TObject, public IDvPersistenceState {
public:
  int32_t ID = 0;
  std::string Title;
  int32_t Version = 0;
  // Starts as new, so the first Save inserts. The field is public and lets tests read the state
  // directly.
  TObjectPersistenceState State = opsNew;
  TObjectPersistenceState GetPersistenceState() override { return State; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { State = aValue; }
  DV_PUBLISH(TPlainDoc, TObject, DV_PROP(ID), DV_PROP(Title), DV_PROP(Version));
};

// Accepts only the bare lower-case form of 8-4-4-4-12 hex digits, 36 characters with the hyphens;
// braces or capitals would not match.
const std::regex kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

class ManagerSaveTest : public TManagerFixture {
protected:
  // Table names are the class names without the leading T. Document's primary key and AutoItem's
  // UNIQUE name are constraints that tests here run into or have to keep clear of.
  std::vector<std::string> Schema() const override {
    return {"CREATE TABLE Product (ID INTEGER PRIMARY KEY, Name TEXT, Price REAL, Stock INTEGER)",
            "CREATE TABLE Document (ID INTEGER PRIMARY KEY, Title TEXT, Content TEXT, Version INTEGER)",
            "CREATE TABLE BigDoc (ID INTEGER PRIMARY KEY, Title TEXT, Version BIGINT)",
            "CREATE TABLE WideDoc (ID INTEGER PRIMARY KEY, Version INTEGER)",
            "CREATE TABLE Setting (ID INTEGER PRIMARY KEY, Theme TEXT, Version TEXT)",
            "CREATE TABLE Audited (ID INTEGER PRIMARY KEY, Name TEXT, CreatedByName TEXT, CreatedBy INTEGER, "
            "CreatedAt DATETIME, UpdatedAt DATETIME, UpdatedBy TEXT)",
            "CREATE TABLE Stamped (ID INTEGER PRIMARY KEY, CreatedAt DATETIME, UpdatedAt DATETIME)",
            "CREATE TABLE AutoItem (ID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT UNIQUE)",
            "CREATE TABLE PlainDoc (ID INTEGER PRIMARY KEY, Title TEXT, Version INTEGER)",
            "CREATE TABLE NoState (ID INTEGER PRIMARY KEY)",
            "CREATE TABLE Ticket (ID INTEGER PRIMARY KEY, Ref TEXT)"};
  }
  void Register() override {
    RegisterClass(TProduct::StaticClass());
    // Marks the property by name as the version. This makes the save advance the value and add the
    // old one to the condition of an UPDATE.
    RegisterClass(TDocument::StaticClass(), {{"Version", {foVersion}}});
    RegisterClass(TBigDoc::StaticClass(), {{"Version", {foVersion}}});
    RegisterClass(TWideDoc::StaticClass(), {{"Version", {foVersion}}});
    RegisterClass(TSetting::StaticClass(), {{"Version", {foVersion}}});
    // Two fields share foCreatedBy and both are filled from the same audit user.
    RegisterClass(TAudited::StaticClass(), {{"CreatedAt", {foCreatedAt}},
                                            {"UpdatedAt", {foUpdatedAt}},
                                            {"CreatedByName", {foCreatedBy}},
                                            {"CreatedBy", {foCreatedBy}},
                                            {"UpdatedBy", {foUpdatedBy}}});
    RegisterClass(TStamped::StaticClass(), {{"CreatedAt", {foCreatedAt}}, {"UpdatedAt", {foUpdatedAt, foRequired}}});
    TPersisterDef* autoDef = RegisterClass(TAutoItem::StaticClass());
    TDvFieldMap* id = autoDef->FieldMap()->FindByPropertyName("ID");
    // SetOptions replaces the whole set. Without foInInsert and foInUpdate the key stays out of
    // the column lists of INSERT and UPDATE, which leaves it to the database and leaves an
    // unversioned class with no key in its SET list.
    id->SetOptions({foInKey, foInSelect, foAutoInc});
    // foUUID makes the save fill Ref with a generated value.
    TPersisterDef* ticketDef = RegisterClass(TTicket::StaticClass(), {{"Ref", {foUUID}}});
    ticketDef->FieldMap()->FindByPropertyName("ID")->SetOptions({foInKey, foInSelect, foAutoInc});
    RegisterClass(TPlainDoc::StaticClass(), {{"Version", {foVersion}}});
    RegisterClass(TUser::StaticClass());
    RegisterClass(TNoState::StaticClass());
  }

  // Records the events as "<event> <class> <state acted on> (state seen <state>)".
  void WatchEvents() {
    // Reads the state from the object at the moment the handler runs, to be set beside the state
    // the event reports. An object without the interface gives "-".
    auto seen = [](TObject* aObject) {
      auto* ps = dynamic_cast<IDvPersistenceState*>(aObject);
      return ps ? std::to_string(static_cast<int>(ps->GetPersistenceState())) : std::string("-");
    };
    // The state is recorded as its number. In the expectations below, a new object shows as 2 and
    // one to be updated as 3.
    M->SetBeforeSave([this, seen](TObject* aSender, TObject* aObject, TObjectPersistenceState aState) {
      EXPECT_EQ(aSender, M);
      Events.push_back("BeforeSave " + aObject->ClassName() + " " + std::to_string(aState) + " " + seen(aObject));
    });
    M->SetAfterSave([this, seen](TObject* aSender, TObject* aObject, TObjectPersistenceState aState) {
      EXPECT_EQ(aSender, M);
      Events.push_back("AfterSave " + aObject->ClassName() + " " + std::to_string(aState) + " " + seen(aObject));
    });
  }

  // Gives a manager of its own the test's connection as its default.
  void UseTestConnection(TDvManager& aManager) {
    // Needed by tests that build a manager of a derived class: it has no connection of its own,
    // and Save here names none.
    TDvConnection* def = aManager.Connections()->AddDefinition();
    def->SetConnection(&Conn);
    def->SetDefault(true);
  }

  // Filled only after WatchEvents has been called. Tests that save repeatedly clear it between
  // saves.
  std::vector<std::string> Events;
};

// ---------------------------------------------------------------------------------------------
// Main roads

TEST_P(ManagerSaveTest, InsertOfANewObject) {
  WatchEvents();
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TProduct p;
  p.ID = 1;
  p.Name = "Widget";
  p.Price = 2.5;
  p.Stock = 10;
  M->Save(&p);

  const std::string insert = "INSERT INTO Product (ID,Name,Price,Stock) VALUES (:ID,:Name,:Price,:Stock)";
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{insert});
  EXPECT_EQ(Executed, std::vector<std::string>{insert});
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Save: begin (TProduct)", "Save: end"}));
  // The object still reads 2 inside AfterSave, so it turns clean only after that handler has
  // returned. A handler that throws therefore never sees a clean object.
  EXPECT_EQ(Events, (std::vector<std::string>{"BeforeSave TProduct 2 2", "AfterSave TProduct 2 2"}));
  EXPECT_EQ(p.State(), opsClean);
  // The tracker takes its snapshot after a successful save; the next tracked update is compared
  // with it.
  EXPECT_EQ(tracker.Calls, std::vector<std::string>{"Capture TProduct"});
  EXPECT_EQ(Rows("SELECT ID, Name, Price, Stock FROM Product"), std::vector<std::string>{"1|Widget|2.5|10"});
  EXPECT_FALSE(M->InTransaction());
}

// With no tracker there is no earlier snapshot to compare with, so the UPDATE names all mapped
// columns. The key appears in SET as well as in the condition, because its map does not exclude it
// from updates.
TEST_P(ManagerSaveTest, UpdateWithoutTrackerWritesEveryColumn) {
  Exec("INSERT INTO Product VALUES (1, 'Widget', 2.5, 10)");
  TProduct p;
  p.ID = 1;
  p.Name = "Gadget";
  p.Price = 3;
  p.Stock = 4;
  p.SetPersistenceState(opsUpdate);
  M->Save(&p);
  const std::string update = "UPDATE Product SET ID=:ID,Name=:Name,Price=:Price,Stock=:Stock WHERE (ID=:ID)";
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{update});
  EXPECT_EQ(Executed, std::vector<std::string>{update});
  EXPECT_EQ(p.State(), opsClean);
  EXPECT_EQ(Rows("SELECT ID, Name, Price, Stock FROM Product"), std::vector<std::string>{"1|Gadget|3|4"});
}

// The cases run in order on one object, and each successful save takes a new snapshot. After the
// first case has written Price 3 and Stock 9, the second finds no difference, although both values
// still differ from the INSERT.
TEST_P(ManagerSaveTest, TrackedUpdateNamesOnlyChangedColumnsAndAnUnchangedObjectWritesNothing) {
  WatchEvents();
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TProduct p;
  p.ID = 1;
  p.Name = "Widget";
  p.Price = 2.5;
  p.Stock = 10;
  M->Save(&p);

  struct TCase {
    const char* Name;
    std::function<void(TProduct&)> Edit;
    std::string Update;  // empty: no statement at all
  };
  // A change is found by comparing values, while a mark counts without one: marking Name puts it
  // in the UPDATE although its value is still "Widget".
  const std::vector<TCase> cases = {
      {"two changes", [](TProduct& x) { x.Price = 3; x.Stock = 9; },
       "UPDATE Product SET ID=:ID,Price=:Price,Stock=:Stock WHERE (ID=:ID)"},
      {"no change", [](TProduct&) {}, ""},
      {"marked without a change", [&tracker](TProduct& x) { tracker.MarkDirty(&x, "Name"); },
       "UPDATE Product SET ID=:ID,Name=:Name WHERE (ID=:ID)"},
      // A name that maps to no column does not change the UPDATE: the key is still written.
      {"marked name that maps to no column", [&tracker](TProduct& x) { tracker.MarkDirty(&x, "Typo"); },
       "UPDATE Product SET ID=:ID WHERE (ID=:ID)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Edit(p);
    p.SetPersistenceState(opsUpdate);
    ClearLog();
    Events.clear();
    tracker.Calls.clear();
    M->Save(&p);
    // With nothing to write the save ends early: BeforeSave has already fired, but there is no
    // AfterSave, no new snapshot and no change of state. The object stays at opsUpdate, and that
    // is not an error.
    if (c.Update.empty()) {
      EXPECT_EQ(BuiltSQL(), std::vector<std::string>{});
      EXPECT_EQ(Executed, std::vector<std::string>{});
      EXPECT_EQ(Events, std::vector<std::string>{"BeforeSave TProduct 3 3"});
      EXPECT_EQ(p.State(), opsUpdate);
      EXPECT_EQ(tracker.Calls, std::vector<std::string>{});
      EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Save: begin (TProduct)", "Save: end"}));
    } else {
      EXPECT_EQ(BuiltSQL(), std::vector<std::string>{c.Update});
      EXPECT_EQ(Executed, std::vector<std::string>{c.Update});
      EXPECT_EQ(Events, (std::vector<std::string>{"BeforeSave TProduct 3 3", "AfterSave TProduct 3 3"}));
      EXPECT_EQ(p.State(), opsClean);
      EXPECT_EQ(tracker.Calls, std::vector<std::string>{"Capture TProduct"});
    }
  }
  // Only the first case changed values, so the row ends with its Price and Stock and with the name
  // from the INSERT.
  EXPECT_EQ(Rows("SELECT ID, Name, Price, Stock FROM Product"), std::vector<std::string>{"1|Widget|3|9"});
}

// A marked name that maps to no column still counts a version; only where the UPDATE would have
// no column at all (the key is not updated, no version) is nothing written.
// Tracked saves one after the other, and one made while another writes its statement (from the
// log of the statement): each writes its own changed columns.
TEST_F(ManagerSaveTest, TrackedSavesInARowAndInsideAnotherWriteTheirOwnColumns) {
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TProduct a, b;
  a.ID = 1;
  a.Name = "A";
  b.ID = 2;
  b.Name = "B";
  M->Save(&a);
  M->Save(&b);
  a.Price = 5;
  b.Stock = 7;
  a.SetPersistenceState(opsUpdate);
  b.SetPersistenceState(opsUpdate);
  bool nested = false;
  // This handler takes the place of the fixture's, so it has to store the lines itself for
  // BuiltSQL. The outer line is stored before the nested save starts, which puts the UPDATE of a
  // ahead of that of b. The flag limits the nested save to one.
  DvLogger()->SetOnLog([&](TObject*, TLogKind aKind, const std::string& aLine) {
    Lines.push_back(Parse(aKind, aLine));
    if (!nested && aLine.find("SET ID=:ID,Price=:Price") != std::string::npos) {
      nested = true;
      M->Save(&b);
    }
  });
  ClearLog();
  M->Save(&a);
  EXPECT_TRUE(nested);
  // The inner save must not disturb the outer one's choice of columns: a changed only Price and b
  // only Stock.
  EXPECT_EQ(BuiltSQL(), (std::vector<std::string>{"UPDATE Product SET ID=:ID,Price=:Price WHERE (ID=:ID)",
                                                  "UPDATE Product SET ID=:ID,Stock=:Stock WHERE (ID=:ID)"}));
  // The first two rounds need the same statement and the third a different one, so a column list
  // carried over from an earlier save would show up here.
  for (const auto& [edit, update] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { a.Name = "A2"; }, "UPDATE Product SET ID=:ID,Name=:Name WHERE (ID=:ID)"},
           {[&] { a.Name = "A3"; }, "UPDATE Product SET ID=:ID,Name=:Name WHERE (ID=:ID)"},
           {[&] { a.Price = 6; a.Stock = 1; }, "UPDATE Product SET ID=:ID,Price=:Price,Stock=:Stock WHERE (ID=:ID)"}}) {
    edit();
    a.SetPersistenceState(opsUpdate);
    ClearLog();
    M->Save(&a);
    EXPECT_EQ(BuiltSQL(), std::vector<std::string>{update});
  }
  EXPECT_EQ(Rows("SELECT ID, Name, Price, Stock FROM Product ORDER BY ID"),
            (std::vector<std::string>{"1|A3|6|1", "2|B|0|7"}));
  M->AttachChangeTracker(nullptr);
}

// The two objects differ in what is left once the unknown name is dropped. TDocument still has its
// key and its version to write, while TAutoItem has neither, because its key is not updated and it
// has no version.
TEST_P(ManagerSaveTest, AMarkThatMapsToNoColumnWritesWhatTheUpdateStillHas) {
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TDocument d;
  d.ID = 1;
  M->Save(&d);
  TAutoItem item;
  item.Name = "first";
  M->Save(&item);

  tracker.MarkDirty(&d, "Typo");
  tracker.MarkDirty(&item, "Typo");
  d.SetPersistenceState(opsUpdate);
  item.SetPersistenceState(opsUpdate);
  ClearLog();
  M->Save(&d);
  M->Save(&item);
  const std::string update = "UPDATE Document SET ID=:ID,Version=:Version WHERE (ID=:ID)";
  // Only the document's statement ran. The item stays at opsUpdate, as with any tracked save that
  // finds nothing to write.
  EXPECT_EQ(Executed, std::vector<std::string>{update + " AND (Version=:_dorv_oldversion)"});
  EXPECT_EQ(d.Version, 2);
  EXPECT_EQ(d.State(), opsClean);
  EXPECT_EQ(item.State(), opsUpdate);
  EXPECT_EQ(Rows("SELECT Version FROM Document"), std::vector<std::string>{"2"});
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST_P(ManagerSaveTest, InitialVersions) {
  // Only an unset version gets a starting value: 0 becomes 1 and empty text becomes a UUID. The
  // preset 7 and "given" are stored as they are.
  TDocument zero, seven;
  zero.ID = 1;
  seven.ID = 2;
  seven.Version = 7;
  TBigDoc big;
  big.ID = 1;
  TSetting fresh, preset;
  fresh.ID = 1;
  preset.ID = 2;
  preset.Version = "given";
  for (TObject* o : std::vector<TObject*>{&zero, &seven, &big, &fresh, &preset}) M->Save(o);
  EXPECT_EQ(zero.Version, 1);
  EXPECT_EQ(seven.Version, 7);
  EXPECT_EQ(big.Version, 1);
  EXPECT_TRUE(std::regex_match(fresh.Version, kUUID)) << fresh.Version;
  EXPECT_EQ(preset.Version, "given");
  EXPECT_EQ(Rows("SELECT ID, Version FROM Document ORDER BY ID"), (std::vector<std::string>{"1|1", "2|7"}));
  EXPECT_EQ(Rows("SELECT Version FROM Setting WHERE ID = 1"), std::vector<std::string>{fresh.Version});
}

// A save handed no persister is refused before it touches the object or the row.
TEST_P(ManagerSaveTest, ASaveWithoutPersisterIsRefused) {
  TDocument d;
  d.ID = 1;
  d.Title = "kept";
  M->Save(&d);
  d.Title = "changed";
  // Both kinds of save are tried, because each of them would otherwise set or advance the version.
  // It has to stay at the 1 that the first save gave it.
  for (const TObjectPersistenceState state : {opsUpdate, opsNew}) {
    SCOPED_TRACE(static_cast<int>(state));
    M->BeginTransaction();
    EXPECT_EQ(ErrorOf([&] { M->Save(&d, state, nullptr); }), "TDvManager.Save: Persister is nil");
    M->Rollback();
    EXPECT_EQ(d.Version, 1);
  }
  EXPECT_EQ(Rows("SELECT Title, Version FROM Document"), std::vector<std::string>{"kept|1"});
}

// A versioned UPDATE needs two values for one column: the new version in SET and the old one in
// the condition. After the insert these are 2 and 1, and a parameter of its own, _dorv_oldversion,
// keeps them apart.
TEST_P(ManagerSaveTest, VersionedUpdatesCountAndCheckTheOldValue) {
  TDocument d;
  d.ID = 1;
  d.Title = "Design Doc";
  M->Save(&d);
  ClearLog();
  d.Title = "Design Doc v2";
  d.SetPersistenceState(opsUpdate);
  M->Save(&d);
  const std::string update = "UPDATE Document SET ID=:ID,Title=:Title,Content=:Content,Version=:Version WHERE (ID=:ID)";
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{update});
  // The version condition is added after the builder has logged its text, so the logged and the
  // executed statement differ by exactly this part.
  EXPECT_EQ(Executed, std::vector<std::string>{update + " AND (Version=:_dorv_oldversion)"});
  EXPECT_EQ(d.Version, 2);

  TBigDoc big;
  big.ID = 1;
  M->Save(&big);
  big.SetPersistenceState(opsUpdate);
  M->Save(&big);
  EXPECT_EQ(big.Version, 2);
  EXPECT_EQ(Rows("SELECT Version FROM BigDoc"), std::vector<std::string>{"2"});

  TSetting s;
  s.ID = 1;
  M->Save(&s);
  const std::string first = s.Version;
  s.SetPersistenceState(opsUpdate);
  M->Save(&s);
  EXPECT_TRUE(std::regex_match(s.Version, kUUID));
  // The new UUID must differ from the old one, or another user holding the old version would still
  // match the row.
  EXPECT_NE(s.Version, first);
  EXPECT_EQ(Rows("SELECT Version FROM Setting"), std::vector<std::string>{s.Version});
}

// The row is at version 3 and the object at 2, so the condition Version=2 matches no row and
// nothing is written. A count of zero rows does not tell a changed row from a deleted one, which
// is why the message names both.
TEST_P(ManagerSaveTest, StaleIntegerVersionConflictsAndLeavesRowAndObjectAsTheyWere) {
  Exec("INSERT INTO Document VALUES (1, 'Design Doc (A edit)', '', 3)");
  TDocument stale;
  stale.ID = 1;
  stale.Title = "Design Doc (B edit)";
  stale.Version = 2;
  stale.SetPersistenceState(opsUpdate);
  EXPECT_EQ(ErrorOf([&] { M->Save(&stale); }),
            "TDvManager.Save: Optimistic concurrency conflict on class \"TDocument\": the record was modified or "
            "deleted by another user since it was loaded");
  EXPECT_EQ(Errors().back(), "TDvManager.Save: Optimistic concurrency conflict on class \"TDocument\": the record was "
                             "modified or deleted by another user since it was loaded");
  EXPECT_EQ(Rows("SELECT Title, Version FROM Document"), std::vector<std::string>{"Design Doc (A edit)|3"});
  // A retry after reloading is not blocked by a version that was never written.
  EXPECT_EQ(stale.Version, 2);
  EXPECT_EQ(stale.State(), opsUpdate);
  EXPECT_EQ(stale.Title, "Design Doc (B edit)");
  EXPECT_FALSE(M->InTransaction());
}

// Text versions are checked for equality only. The direct change puts in a value that is not even
// a UUID, and the save still conflicts because the value is not the loaded one.
TEST_P(ManagerSaveTest, StaleUUIDVersionConflictsAfterADirectChange) {
  TSetting s;
  s.ID = 1;
  s.Theme = "dark";
  M->Save(&s);
  const std::string loaded = s.Version;
  Exec("UPDATE Setting SET Theme='contrast', Version='user-b-version' WHERE ID=1");
  s.Theme = "light";
  s.SetPersistenceState(opsUpdate);
  EXPECT_EQ(ErrorOf([&] { M->Save(&s); }),
            "TDvManager.Save: Optimistic concurrency conflict on class \"TSetting\": the record was modified or "
            "deleted by another user since it was loaded");
  EXPECT_EQ(Rows("SELECT Theme, Version FROM Setting"), std::vector<std::string>{"contrast|user-b-version"});
  EXPECT_EQ(s.Version, loaded);
}

// The version has to be in SET even without foInUpdate; otherwise it would never move on, and the
// check against the old value could not notice a change. One insert and two updates bring it to 3.
TEST_P(ManagerSaveTest, VersionColumnIsWrittenEvenWhenNotMarkedForUpdate) {
  TDvFieldMap* version = DvRegistry()->FindPersister(TDocument::StaticClass())->FieldMap()->FindVersionField();
  version->SetOptions(version->Options() - TDvFieldOptions{foInUpdate});
  TDocument d;
  d.ID = 1;
  M->Save(&d);
  for (int i = 0; i < 2; ++i) {
    d.SetPersistenceState(opsUpdate);
    // Cleared in each round, so the check after the loop sees only the second UPDATE.
    ClearLog();
    M->Save(&d);
  }
  EXPECT_EQ(BuiltSQL(),
            std::vector<std::string>{
                "UPDATE Document SET ID=:ID,Title=:Title,Content=:Content,Version=:Version WHERE (ID=:ID)"});
  EXPECT_EQ(Rows("SELECT Version FROM Document"), std::vector<std::string>{"3"});
}

// ---------------------------------------------------------------------------------------------
// Audit fields

TEST_P(ManagerSaveTest, AuditFieldsOnInsertAndUpdate) {
  // One numeric user serves both creation fields, as 42 in the integer and as "42" in the text.
  M->AuditInfo()->SetNumericalID(42);
  TAudited a;
  a.ID = 1;
  const double before = Now();
  M->Save(&a);
  // Times are counted in days, so the tolerance of 1e-9 is a little under a tenth of a
  // millisecond.
  EXPECT_GE(static_cast<double>(a.CreatedAt), before - 1e-9);
  EXPECT_EQ(static_cast<double>(a.UpdatedAt), 0.0);  // not required: left alone on insert
  EXPECT_EQ(a.CreatedBy, 42);
  EXPECT_EQ(a.CreatedByName, "42");
  EXPECT_EQ(a.UpdatedBy, "");
  const double created = a.CreatedAt;

  // Changing the user between the saves shows which fields an update touches: UpdatedBy takes
  // "77", while the creation stamp and the creating user stay as the insert set them.
  M->AuditInfo()->SetStringID("77");
  a.SetPersistenceState(opsUpdate);
  M->Save(&a);
  EXPECT_EQ(static_cast<double>(a.CreatedAt), created);
  EXPECT_GE(static_cast<double>(a.UpdatedAt), created);
  EXPECT_EQ(a.UpdatedBy, "77");
  EXPECT_EQ(a.CreatedBy, 42);
  EXPECT_EQ(Rows("SELECT CreatedBy, CreatedByName, UpdatedBy FROM Audited"), std::vector<std::string>{"42|42|77"});
}

// What a save learnt of a class's field maps is dropped when they change between saves.
TEST_P(ManagerSaveTest, ASaveFollowsFieldMapsChangedSinceTheLastOne) {
  M->AuditInfo()->SetNumericalID(7);
  // This is the registered map itself, so changing a field's options here affects the next save
  // without registering the class again.
  TDvFieldMapList* map = M->GetRegistry()->FindPersister(TProduct::StaticClass())->FieldMap();
  TProduct p;
  p.ID = 1;
  p.Name = "Widget";
  M->Save(&p);
  // Stock turns into a creating-user field and is filled with 7 on the next insert. Name loses
  // foInInsert, so its column is left out and the second row holds NULL there although q.Name is
  // set.
  map->FindByPropertyName("Stock")->SetOptions({foInSelect, foInInsert, foInUpdate, foCreatedBy});
  map->FindByPropertyName("Name")->SetOptions({foInSelect, foInUpdate});
  TProduct q;
  q.ID = 2;
  q.Name = "Gadget";
  M->Save(&q);
  EXPECT_EQ(q.Stock, 7);
  EXPECT_EQ(BuiltSQL().back(), "INSERT INTO Product (ID,Price,Stock) VALUES (:ID,:Price,:Stock)");
  EXPECT_EQ(Rows("SELECT ID, Name, Stock FROM Product ORDER BY ID"),
            (std::vector<std::string>{"1|Widget|0", "2|NULL|7"}));
}

// What a failed save puts back follows the field maps as they are at that save.
TEST_P(ManagerSaveTest, AFailedSavePutsBackWhatTheFieldMapsNowLetItWrite) {
  M->AuditInfo()->SetNumericalID(7);
  M->SetAfterSave([](TObject*, TObject*, TObjectPersistenceState) { throw EDorv("handler refused"); });
  TDvFieldMapList* map = M->GetRegistry()->FindPersister(TProduct::StaticClass())->FieldMap();
  TProduct p;
  p.ID = 1;
  EXPECT_EQ(ErrorOf([&] { M->Save(&p); }), "handler refused");
  // In the first failed save Stock was not a field the manager fills. Now the save writes 7 into
  // it before the handler throws, so the value to restore has to be noted under the new options;
  // otherwise Stock would stay at 7.
  map->FindByPropertyName("Stock")->SetOptions({foInSelect, foInInsert, foInUpdate, foCreatedBy});
  EXPECT_EQ(ErrorOf([&] { M->Save(&p); }), "handler refused");
  EXPECT_EQ(p.Stock, 0);
  EXPECT_EQ(p.State(), opsNew);
  M->SetAfterSave(nullptr);
  M->Save(&p);
  EXPECT_EQ(p.Stock, 7);
  EXPECT_EQ(Rows("SELECT ID, Stock FROM Product"), std::vector<std::string>{"1|7"});
}

// Without the SQL log the manager runs statements it built before for the same class, table,
// field maps and builder state; every change of one of them gives the statement built anew, and
// with the log on again every statement is built and written.
TEST_F(ManagerSaveTest, StatementsRunWithoutTheSQLLogFollowEveryChange) {
  // Leaves out lkSQL, so the builder's text no longer reaches the log and the executed statements
  // are the only evidence. BuiltSQL has to stay empty in every step.
  DvLogger()->SetLogKinds({lkWarning, lkError, lkInfo, lkTrace});
  TDvFieldMapList* map = M->GetRegistry()->FindPersister(TProduct::StaticClass())->FieldMap();
  TDvFieldMap* name = map->FindByPropertyName("Name");
  int next = 0;
  // Takes a new key for each run, since the insert steps add to the same table.
  auto insert = [&] {
    TProduct p;
    p.ID = ++next;
    p.Name = "P" + std::to_string(next);
    M->Save(&p);
  };
  // Works on row 1, which the first insert step has created.
  auto update = [&] {
    TProduct p;
    p.ID = 1;
    p.SetPersistenceState(opsUpdate);
    M->Save(&p);
  };
  auto load = [&] {
    TProduct p;
    p.ID = 1;
    M->Load(&p);
  };
  struct TStep {
    const char* Name;
    std::function<void()> Change;
    std::function<void()> Run;
    std::string Expected;
  };
  // The order matters, because changes stay in force for the steps that follow. SetOptions
  // replaces the builder's whole set, so choosing the table prefix also drops the spaces after
  // separators that an earlier step had switched on.
  const TStep steps[] = {
      {"insert", [] {}, insert, "INSERT INTO Product (ID,Name,Price,Stock) VALUES (:ID,:Name,:Price,:Stock)"},
      {"insert again", [] {}, insert, "INSERT INTO Product (ID,Name,Price,Stock) VALUES (:ID,:Name,:Price,:Stock)"},
      {"column left out", [&] { name->SetOptions({foInSelect, foInUpdate}); }, insert,
       "INSERT INTO Product (ID,Price,Stock) VALUES (:ID,:Price,:Stock)"},
      {"separators", [] { DvSQLBuilder()->SetOptions({sboSpaceAfterSeparator}); }, insert,
       "INSERT INTO Product (ID, Price, Stock) VALUES (:ID, :Price, :Stock)"},
      {"update", [] {}, update, "UPDATE Product SET ID = :ID, Name = :Name, Price = :Price, Stock = :Stock WHERE (ID = :ID)"},
      {"update of a column less", [&] { name->SetOptions({foInSelect, foInInsert}); }, update,
       "UPDATE Product SET ID = :ID, Price = :Price, Stock = :Stock WHERE (ID = :ID)"},
      {"load", [] {}, load, "SELECT ID, Name, Price, Stock FROM Product WHERE (ID = :ID)"},
      {"load again", [] {}, load, "SELECT ID, Name, Price, Stock FROM Product WHERE (ID = :ID)"},
      {"table prefix", [] { DvSQLBuilder()->SetOptions({sboAlwaysPrependTable}); }, load,
       "SELECT Product.ID,Product.Name,Product.Price,Product.Stock FROM Product WHERE (Product.ID=:ID)"},
      {"column no longer read", [&] { name->SetOptions({foInInsert}); }, load,
       "SELECT Product.ID,Product.Price,Product.Stock FROM Product WHERE (Product.ID=:ID)"},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Change();
    ClearLog();
    step.Run();
    // Repeated steps such as "insert again" have to give the same text, and a step with a change
    // must not run the earlier statement.
    EXPECT_EQ(Executed, std::vector<std::string>{step.Expected});
    EXPECT_TRUE(BuiltSQL().empty());
  }
  DvLogger()->SetLogKinds({lkSQL});
  ClearLog();
  load();
  // For a load the builder logs the SELECT without its condition; the WHERE part is added
  // afterwards and shows only in the executed text.
  EXPECT_EQ(BuiltSQL(), std::vector<std::string>{"SELECT Product.ID,Product.Price,Product.Stock FROM Product"});
}

// The two stamps are compared for exact equality, which holds because both are filled from one
// reading of the clock.
TEST_P(ManagerSaveTest, RequiredUpdateStampGetsTheCreationStampOnInsert) {
  TStamped s;
  s.ID = 1;
  M->Save(&s);
  EXPECT_NE(static_cast<double>(s.CreatedAt), 0.0);
  EXPECT_EQ(static_cast<double>(s.UpdatedAt), static_cast<double>(s.CreatedAt));
}

// Goes through the kinds of audit user and, for each failure, the field it is reported for. The
// failing cases also check that nothing was stored and that the object has lost the values the
// attempt had already filled in.
TEST_P(ManagerSaveTest, AuditUserKinds) {
  TUser user;
  user.ID = 5;
  TKeyUser keyUser;
  keyUser.Keys = {"11"};
  TKeyUser keyless;
  std::string notANumber;
  try {
    // Takes the conversion's own message at run time, so the expected text below does not depend
    // on its wording.
    StrToInt64("alice");
  } catch (const Exception& e) {
    notANumber = e.Message();
  }
  struct TCase {
    const char* Name;
    std::function<void(TDvAuditInfo&)> Set;
    std::string Error;  // empty: success with the values below
    int32_t CreatedBy;
    std::string CreatedByName;
  };
  // "alice" is accepted by the text field CreatedByName and fails only at CreatedBy, so that case
  // names a different field from the others.
  const std::vector<TCase> cases = {
      {"number", [](TDvAuditInfo& a) { a.SetNumericalID(42); }, "", 42, "42"},
      {"numeric text", [](TDvAuditInfo& a) { a.SetStringID("7"); }, "", 7, "7"},
      {"registered object", [&](TDvAuditInfo& a) { a.SetObjectID(&user); }, "", 5, "5"},
      {"object with its own key", [&](TDvAuditInfo& a) { a.SetObjectID(&keyUser); }, "", 11, "11"},
      {"no user", [](TDvAuditInfo&) {},
       "TDvManager.ApplyAuditFields: Audit user not configured (UserIDKind=ukNone) but field \"CreatedByName\" has "
       "foCreatedBy option",
       0, ""},
      {"text that is no number", [](TDvAuditInfo& a) { a.SetStringID("alice"); },
       "TDvManager.ApplyAuditFields: Cannot convert audit user value to field type for field \"CreatedBy\": " + notANumber,
       0, ""},
      {"object without key values", [&](TDvAuditInfo& a) { a.SetObjectID(&keyless); },
       "TDvManager.ApplyAuditFields: Cannot extract primary key from audit ObjectID (class \"TKeyUser\") for field "
       "\"CreatedByName\"",
       0, ""},
      {"object kind without object", [](TDvAuditInfo& a) { a.SetUserIDKind(ukObject); },
       "TDvManager.ApplyAuditFields: Cannot extract primary key from audit ObjectID (class \"nil\") for field "
       "\"CreatedByName\"",
       0, ""},
  };
  int id = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts with no user configured. Without this the user of the case before would
    // still be set, and "no user" would succeed.
    TDvAuditInfo fresh;
    M->SetAuditInfo(&fresh);
    c.Set(*M->AuditInfo());
    TAudited a;
    a.ID = ++id;
    const std::string error = ErrorOf([&] { M->Save(&a); });
    if (c.Error.empty()) {
      // "no exception" is what ErrorOf returns when the call throws nothing.
      EXPECT_EQ(error, "no exception");
      EXPECT_EQ(a.CreatedBy, c.CreatedBy);
      EXPECT_EQ(a.CreatedByName, c.CreatedByName);
    } else {
      EXPECT_EQ(error, c.Error);
      EXPECT_EQ(Rows("SELECT ID FROM Audited WHERE ID = " + std::to_string(id)), std::vector<std::string>{});
      // The failed attempt's audit values are gone again.
      EXPECT_EQ(a.CreatedByName, "");
      EXPECT_EQ(static_cast<double>(a.CreatedAt), 0.0);
      EXPECT_EQ(a.State(), opsNew);
    }
  }
}

// The message is nested. Extracting the key raises one error, and the conversion for the integer
// field catches it and quotes it as its reason, so the method's prefix appears twice. With the
// text field still taking the user, that field would fail first with the plain message, as in
// AuditUserKinds.
TEST_P(ManagerSaveTest, UserObjectTextThatIsNoNumberFailsWithTheNoKeyMessageAsReason) {
  // Only the integer field takes the user: the no-key error becomes the conversion's reason.
  TDvFieldMap* name = DvRegistry()->FindPersister(TAudited::StaticClass())->FieldMap()->FindByPropertyName("CreatedByName");
  name->SetOptions(name->Options() - TDvFieldOptions{foCreatedBy});
  TKeyUser keyless;
  M->AuditInfo()->SetObjectID(&keyless);
  TAudited a;
  a.ID = 1;
  EXPECT_EQ(ErrorOf([&] { M->Save(&a); }),
            "TDvManager.ApplyAuditFields: Cannot convert audit user value to field type for field \"CreatedBy\": "
            "TDvManager.ApplyAuditFields: Cannot extract primary key from audit ObjectID (class \"TKeyUser\") for "
            "field \"CreatedBy\"");
}

// ---------------------------------------------------------------------------------------------
// Refused input

TEST_P(ManagerSaveTest, RefusedStatesFireBeforeSaveOnly) {
  WatchEvents();
  // Save handles only new objects and updates. Clean objects and deletions are accepted in a list
  // save, but not here.
  for (TObjectPersistenceState state : {opsClean, opsKey, opsDelete, opsDeleted}) {
    SCOPED_TRACE(static_cast<int>(state));
    Events.clear();
    ClearLog();
    TProduct p;
    p.ID = 1;
    p.SetPersistenceState(state);
    EXPECT_EQ(ErrorOf([&] { M->Save(&p); }),
              "TDvManager.Save: Unsupported persistence state for Save: " + std::to_string(static_cast<int>(state)));
    const std::string s = std::to_string(static_cast<int>(state));
    EXPECT_EQ(Events, std::vector<std::string>{"BeforeSave TProduct " + s + " " + s});
    EXPECT_EQ(Executed, std::vector<std::string>{});
    EXPECT_EQ(p.State(), state);
    // The trace has a begin line and no end line, because the error leaves Save before the end is
    // written.
    EXPECT_EQ(TraceLines(), std::vector<std::string>{"Save: begin (TProduct)"});
    EXPECT_FALSE(M->InTransaction());
  }
}

// Each call runs twice, once for the message and once for the exception class, so a refusal must
// leave nothing behind that changes the second attempt.
TEST_P(ManagerSaveTest, ObjectsThatCannotBeSaved) {
  TNoState noState;
  TUnregistered unregistered;
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Error;
  };
  const std::vector<TCase> cases = {
      {"nil", [&] { M->Save(nullptr); }, "TDvManager.Save: Object instance is nil"},
      {"nil with a state", [&] { M->Save(nullptr, opsNew); }, "TDvManager.Save: Object instance is nil"},
      {"no state support", [&] { M->Save(&noState); },
       "TDvManager.Save: Class \"TNoState\" does not have persistent state support"},
      {"not registered", [&] { M->Save(&unregistered); },
       "TDvManager.Save: No persister registered for class \"TUnregistered\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf(c.Call), c.Error);
    EXPECT_EQ(ErrorClassOf(c.Call), std::string("EDorv"));
    EXPECT_FALSE(M->InTransaction());
  }
}

// A class whose key the database makes still gets its generated columns, and loses them again
// when the save fails.
TEST_P(ManagerSaveTest, AnAutoIncrementClassGetsItsGeneratedColumnsToo) {
  M->SetAfterSave([](TObject*, TObject*, TObjectPersistenceState) { throw EDorv("handler refused"); });
  TTicket t;
  EXPECT_EQ(ErrorOf([&] { M->Save(&t); }), "handler refused");
  // When the handler throws, the key has been read back and Ref generated. Both are cleared, so
  // the retry below is a full insert with a new key and a new UUID.
  EXPECT_EQ(t.ID, 0);
  EXPECT_EQ(t.Ref, "");
  EXPECT_EQ(Rows("SELECT ID FROM Ticket"), std::vector<std::string>{});

  M->SetAfterSave(nullptr);
  M->Save(&t);
  // SQLite hands the rolled-back key out again; the other engines' counters do not go back.
  const int32_t key = Kind() == TTestEngineKind::SQLite ? 1 : 2;
  EXPECT_EQ(t.ID, key);
  EXPECT_EQ(t.Ref.size(), 36u) << t.Ref;
  EXPECT_EQ(Rows("SELECT ID, Ref FROM Ticket"), std::vector<std::string>{std::to_string(key) + "|" + t.Ref});

  // What is generated follows the map as it is at each save.
  TDvFieldMap* name = M->GetRegistry()->FindPersister(TAutoItem::StaticClass())->FieldMap()->FindByPropertyName("Name");
  TAutoItem plain;
  plain.Name = "plain";
  M->Save(&plain);
  // From here on the save fills Name itself. The option is taken away again below, and an empty
  // name then stays empty, which shows that the earlier decision was not kept.
  name->SetOptions(name->Options() + TDvFieldOptions{foUUID});
  TAutoItem generated;
  M->Save(&generated);
  EXPECT_EQ(generated.Name.size(), 36u) << generated.Name;
  name->SetOptions(name->Options() - TDvFieldOptions{foUUID});
  TAutoItem again;
  M->Save(&again);
  EXPECT_EQ(again.Name, "");
}

// An object freed inside the transaction is left alone by the rollback, also when another object
// then lives at its address and is saved too: that one is put back.
TEST_F(ManagerSaveTest, RollbackPutsBackOnlyTheObjectsThatStillLive) {
  // The union's empty constructor and destructor leave Item raw, so the test decides when an
  // object begins and ends there. This is how two objects in turn get exactly the same address.
  union TStorage {
    TStorage() {}
    ~TStorage() {}
    TAutoItem Item;
  } storage;
  M->BeginTransaction();
  auto* first = new (&storage.Item) TAutoItem();
  first->Name = "first";
  M->Save(first);
  EXPECT_GT(first->ID, 0);
  first->~TAutoItem();  // reports its destruction
  // The second object takes the address of the first, so a record kept by address alone could not
  // tell them apart. The first was saved as well and must not be put back into this memory.
  auto* second = new (&storage.Item) TAutoItem();
  second->Name = "second";
  M->Save(second);
  const int32_t id = second->ID;
  EXPECT_GT(id, 0);
  TAutoItem third;
  third.Name = "third";
  M->Save(&third);
  // The saves succeeded, so their effects on the objects stay until the application's transaction
  // ends. The rollback then takes the keys and states back for the two objects that are still
  // alive.
  M->Rollback();
  EXPECT_EQ(second->ID, 0);
  EXPECT_EQ(second->State(), opsNew);
  EXPECT_EQ(third.ID, 0);
  EXPECT_EQ(Rows("SELECT ID FROM AutoItem"), std::vector<std::string>{});
  // The union does not destroy its member, so this has to be done by hand.
  second->~TAutoItem();
}

TEST_P(ManagerSaveTest, FailureAfterTheStatementRollsBackAndPutsTheObjectBack) {
  // The after-save handler fails once the INSERT ran and the key was read back.
  M->SetAfterSave([](TObject*, TObject*, TObjectPersistenceState) { throw EDorv("handler refused"); });
  TAutoItem item;
  item.Name = "first";
  EXPECT_EQ(ErrorOf([&] { M->Save(&item); }), "handler refused");
  EXPECT_EQ(item.ID, 0);
  EXPECT_EQ(item.State(), opsNew);
  EXPECT_EQ(Rows("SELECT ID FROM AutoItem"), std::vector<std::string>{});

  // The same object can be saved again once the handler is gone. Had it kept its key or its clean
  // state, this save would not be an insert.
  M->SetAfterSave(nullptr);
  M->Save(&item);
  EXPECT_GT(item.ID, 0);
  EXPECT_EQ(Rows("SELECT Name FROM AutoItem"), std::vector<std::string>{"first"});

  // An update that fails puts back the version and the update stamps.
  M->AuditInfo()->SetStringID("carol");
  TAudited a;
  a.ID = 1;
  // Replaces the text user set above, which the integer field CreatedBy could not have taken.
  M->AuditInfo()->SetNumericalID(1);
  M->Save(&a);
  TDocument d;
  d.ID = 1;
  M->Save(&d);
  M->SetAfterSave([](TObject*, TObject*, TObjectPersistenceState) { throw EDorv("handler refused"); });
  a.SetPersistenceState(opsUpdate);
  d.SetPersistenceState(opsUpdate);
  EXPECT_EQ(ErrorOf([&] { M->Save(&a); }), "handler refused");
  EXPECT_EQ(ErrorOf([&] { M->Save(&d); }), "handler refused");
  // The failed update had set UpdatedAt and UpdatedBy for the first time, so putting them back
  // means 0 and empty text.
  EXPECT_EQ(static_cast<double>(a.UpdatedAt), 0.0);
  EXPECT_EQ(a.UpdatedBy, "");
  EXPECT_EQ(a.State(), opsUpdate);
  // The version had been raised to 2 for the UPDATE and returns to 1, in step with the row after
  // the rollback.
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(Rows("SELECT Version FROM Document"), std::vector<std::string>{"1"});
}

// Within a single Save the caller still holds the object, so the manager can write to it when the
// call fails. After that it can no longer know whether the object exists, because this class gives
// no notice when it is destroyed.
TEST_P(ManagerSaveTest, ObjectWithoutDestructionNoticeIsPutBackOnlyWithinOneCall) {
  M->SetAfterSave([](TObject*, TObject*, TObjectPersistenceState) { throw EDorv("handler refused"); });
  TPlainDoc d;
  d.ID = 1;
  EXPECT_EQ(ErrorOf([&] { M->Save(&d); }), "handler refused");
  EXPECT_EQ(d.Version, 0);
  EXPECT_EQ(d.State, opsNew);

  // Across an application transaction it might have been freed meanwhile: left as it is.
  M->SetAfterSave(nullptr);
  M->BeginTransaction();
  M->Save(&d);
  M->Rollback();
  // After the rollback the object claims version 1 and a clean state although it has no row. An
  // application that goes on using such an object has to reset it itself.
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.State, opsClean);
  EXPECT_EQ(Rows("SELECT ID FROM PlainDoc"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Lists

TEST_P(ManagerSaveTest, ListSaveActsOnEachItemByItsStateInOneTransaction) {
  Exec("INSERT INTO Product VALUES (2, 'old', 1, 1)");
  Exec("INSERT INTO Product VALUES (4, 'doomed', 1, 1)");
  // The five items cover insert, update, skip by state, skip for lack of a state, and delete. The
  // two that are skipped raise no error.
  TProduct fresh, updated, clean, doomed;
  fresh.ID = 1;
  fresh.Name = "new";
  updated.ID = 2;
  updated.Name = "changed";
  updated.SetPersistenceState(opsUpdate);
  clean.ID = 3;
  clean.SetPersistenceState(opsClean);
  doomed.ID = 4;
  doomed.SetPersistenceState(opsDelete);
  TNoState stateless;
  // The list must not own its items: they live on the stack and would otherwise be freed a second
  // time.
  TObjectList list(false);
  for (TObject* o : std::vector<TObject*>{&fresh, &updated, &clean, &stateless, &doomed}) list.Add(o);

  M->Save(&list);
  // Statements follow the order of the list, and three of the five items produce one.
  EXPECT_EQ(Executed, (std::vector<std::string>{
                          "INSERT INTO Product (ID,Name,Price,Stock) VALUES (:ID,:Name,:Price,:Stock)",
                          "UPDATE Product SET ID=:ID,Name=:Name,Price=:Price,Stock=:Stock WHERE (ID=:ID)",
                          "DELETE FROM Product WHERE (ID=:ID)"}));
  // The item to be deleted goes through Delete, which writes its own trace lines. The insert and
  // the update add none of their own inside the list save.
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{"Save: begin (list TObjectList, 5 items)", "Delete: begin (TProduct)",
                                                  "Delete: end", "Save: end (list)"}));
  EXPECT_EQ(fresh.State(), opsClean);
  EXPECT_EQ(updated.State(), opsClean);
  EXPECT_EQ(clean.State(), opsClean);
  EXPECT_EQ(doomed.State(), opsDeleted);
  EXPECT_EQ(Rows("SELECT ID, Name FROM Product ORDER BY ID"), (std::vector<std::string>{"1|new", "2|changed"}));
}

// A list is saved as a whole: when the second item fails, the first one's row is rolled back, and
// its state and version return to what they were, although its own INSERT had succeeded.
TEST_P(ManagerSaveTest, FailingItemLeavesTheDatabaseAndTheEarlierItemsAsTheyWere) {
  TDocument first, second;
  first.ID = 1;
  second.ID = 1;  // the same key: the second INSERT fails
  TFPObjectList list(false);
  list.Add(&first);
  list.Add(&second);
  const std::string error = ErrorOf([&] { M->Save(&list); });
  if (Kind() == TTestEngineKind::SQLite) {
    // The full text can be compared only for SQLite. For the other engines the fixed prefix and
    // that engine's duplicate-key wording have to be enough.
    EXPECT_EQ(error, "TDvExecutor.ExecuteSQL: SQL execution failed: UNIQUE constraint failed: Document.ID");
  }
  EXPECT_EQ(error.rfind("TDvExecutor.ExecuteSQL: SQL execution failed: ", 0), 0u) << error;
  EXPECT_NE(error.find(DuplicateKeyMessage(Kind())), std::string::npos) << error;
  EXPECT_FALSE(M->InTransaction());
  EXPECT_EQ(Rows("SELECT ID FROM Document"), std::vector<std::string>{});
  EXPECT_EQ(first.State(), opsNew);
  EXPECT_EQ(first.Version, 0);
  EXPECT_EQ(second.Version, 0);
  EXPECT_EQ(TraceLines().front(), "Save: begin (list TFPObjectList, 2 items)");
  EXPECT_NE(TraceLines().back(), "Save: end (list)");

  // With the key corrected, the same list can be saved again. Both rows get version 1, which shows
  // that the failed attempt left no version counted.
  second.ID = 2;
  M->Save(&list);
  EXPECT_EQ(Rows("SELECT ID, Version FROM Document ORDER BY ID"), (std::vector<std::string>{"1|1", "2|1"}));
}

TEST_P(ManagerSaveTest, AutoIncrementKeyIsReadBack) {
  TAutoItem a, b;
  a.Name = "a";
  b.Name = "b";
  M->Save(&a);
  M->Save(&b);
  // Each engine's own way: RETURNING, or the INSERT and a query for the key.
  std::vector<std::string> each = AutoIncInsert("INSERT INTO AutoItem (Name) VALUES (:Name)"), both = each;
  // Each save repeats the engine's own sequence of statements, so two saves run it twice.
  both.insert(both.end(), each.begin(), each.end());
  EXPECT_EQ(BuiltSQL().front(), each.front());
  EXPECT_EQ(Executed, both);
  // The second key must be the next one, which shows that each object got the key of its own row.
  EXPECT_EQ(b.ID, a.ID + 1);
  EXPECT_EQ(Rows("SELECT ID, Name FROM AutoItem WHERE ID = " + std::to_string(b.ID)),
            std::vector<std::string>{std::to_string(b.ID) + "|b"});
}


// ---------------------------------------------------------------------------------------------
// Versions at the edges, and failures inside a transaction

// A counter at the top of its type has no next value: the save is refused with the manager's
// error, and the row and the object stay as they were.
TEST_F(ManagerSaveTest, AVersionAtItsMaximumIsRefused) {
  // The rows hold the same versions as the objects below, so a stale version cannot be the cause
  // of the refusal; only the counter can.
  Exec("INSERT INTO Document VALUES (1, 'doc', '', 2147483647)");
  Exec("INSERT INTO BigDoc VALUES (1, 'big', 9223372036854775807)");
  TDocument d;
  d.ID = 1;
  d.Title = "changed";
  d.Version = INT32_MAX;
  d.SetPersistenceState(opsUpdate);
  TBigDoc big;
  big.ID = 1;
  big.Title = "changed";
  big.Version = INT64_MAX;
  big.SetPersistenceState(opsUpdate);
  struct TCase {
    const char* Name;
    TStateObject* Object;
    std::string Error;
    std::string Row;
  };
  const TCase cases[] = {
      {"32 bits", &d,
       "TDvManager.Save: Version property \"Version\" of class \"TDocument\" holds the largest value of its type and "
       "cannot be incremented",
       "SELECT Title || '|' || Version FROM Document"},
      {"64 bits", &big,
       "TDvManager.Save: Version property \"Version\" of class \"TBigDoc\" holds the largest value of its type and "
       "cannot be incremented",
       "SELECT Title || '|' || Version FROM BigDoc"},
  };
  // Matched to the cases by index, so the order of the two arrays has to stay the same.
  const std::vector<std::string> rows[] = {{"doc|2147483647"}, {"big|9223372036854775807"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ErrorOf([&] { M->Save(c.Object); }), c.Error);
    // Runs the save a second time. Getting the same refusal again shows that the first attempt did
    // not move the version.
    EXPECT_EQ(ErrorClassOf([&] { M->Save(c.Object); }), std::string("EDorv"));
    EXPECT_EQ(Rows(c.Row), rows[i]);
    EXPECT_EQ(c.Object->State(), opsUpdate);
    EXPECT_FALSE(M->InTransaction());
  }
  EXPECT_EQ(d.Version, INT32_MAX);
  EXPECT_EQ(d.Title, "changed");
  EXPECT_EQ(big.Version, INT64_MAX);
}

// 3000000000 is above 2147483647. Passed as a signed 32-bit number it would become -1294967296,
// match no row and be reported as a conflict that never happened.
TEST_F(ManagerSaveTest, AnUnsigned32BitVersionInItsUpperHalfUpdatesWithoutAFalseConflict) {
  Exec("INSERT INTO WideDoc VALUES (1, 3000000000)");
  TWideDoc w;
  w.ID = 1;
  w.Version = 3000000000u;
  w.SetPersistenceState(opsUpdate);
  M->Save(&w);
  EXPECT_EQ(w.Version, 3000000001u);
  EXPECT_EQ(Rows("SELECT Version FROM WideDoc"), std::vector<std::string>{"3000000001"});
  // Its top is the top of its own type.
  Exec("UPDATE WideDoc SET Version = 4294967295");
  // Row and object are both at 4294967295. One more would wrap to 0, so the save is refused.
  w.Version = UINT32_MAX;
  w.SetPersistenceState(opsUpdate);
  EXPECT_EQ(ErrorOf([&] { M->Save(&w); }),
            "TDvManager.Save: Version property \"Version\" of class \"TWideDoc\" holds the largest value of its type "
            "and cannot be incremented");
  EXPECT_EQ(w.Version, UINT32_MAX);
}

// 5000000000 cut to 32 bits would be 705032704, and the check against the old value would then
// find no row.
TEST_F(ManagerSaveTest, AVersionBeyond32BitsUpdatesWithoutAFalseConflict) {
  Exec("INSERT INTO BigDoc VALUES (1, 'big', 5000000000)");
  TBigDoc big;
  big.ID = 1;
  big.Title = "changed";
  big.Version = 5000000000;
  big.SetPersistenceState(opsUpdate);
  M->Save(&big);
  EXPECT_EQ(big.Version, 5000000001);
  EXPECT_EQ(Rows("SELECT Title, Version FROM BigDoc"), std::vector<std::string>{"changed|5000000001"});
}

// The database refusing a versioned UPDATE reaches the caller as the manager's error.
TEST_F(ManagerSaveTest, ADatabaseErrorOfAVersionedUpdateIsWrapped) {
  TDocument d;
  d.ID = 1;
  M->Save(&d);
  // The trigger stops the UPDATE itself while the version still matches, so this error must not be
  // taken for a conflict.
  Exec("CREATE TRIGGER frozen BEFORE UPDATE ON Document BEGIN SELECT RAISE(ABORT, 'document is frozen'); END");
  d.Title = "changed";
  d.SetPersistenceState(opsUpdate);
  // The prefix is that of the manager's Save. A failing unversioned statement or INSERT carries
  // the executor's prefix, as in the test with the duplicate key.
  EXPECT_EQ(ErrorOf([&] { M->Save(&d); }), "TDvManager.Save: SQL execution failed: document is frozen");
  EXPECT_EQ(ErrorClassOf([&] { M->Save(&d); }), std::string("EDorv"));
  EXPECT_EQ(d.Version, 1);
  EXPECT_EQ(d.State(), opsUpdate);
  EXPECT_EQ(Rows("SELECT Title, Version FROM Document"), std::vector<std::string>{"|1"});
}

// A conflict inside the application's transaction puts the object back at once, before the
// application ends its transaction.
TEST_F(ManagerSaveTest, AnObjectIsPutBackAfterAConflictInsideAnApplicationTransaction) {
  Exec("INSERT INTO Document VALUES (1, 'theirs', '', 3)");
  TDocument fresh, stale;
  fresh.ID = 2;
  stale.ID = 1;
  stale.Title = "mine";
  stale.Version = 2;
  stale.SetPersistenceState(opsUpdate);
  M->BeginTransaction();
  M->Save(&fresh);
  // Only part of the message is checked; its full text is covered by the tests for stale versions.
  EXPECT_NE(ErrorOf([&] { M->Save(&stale); }).find("Optimistic concurrency conflict"), std::string::npos);
  // The failed save leaves the application's transaction open, so the application decides what
  // happens to the object saved before it.
  EXPECT_TRUE(M->InTransaction());
  EXPECT_EQ(stale.Version, 2);
  EXPECT_EQ(stale.State(), opsUpdate);
  EXPECT_EQ(fresh.State(), opsClean);  // saved in this transaction; put back only when it ends
  M->Rollback();
  EXPECT_EQ(fresh.State(), opsNew);
  EXPECT_EQ(stale.Version, 2);
  EXPECT_EQ(Rows("SELECT ID, Title, Version FROM Document"), std::vector<std::string>{"1|theirs|3"});
}

// ---------------------------------------------------------------------------------------------
// Audit time stamps and users at the edges

// Hands out a new time at every call.
class TClockManager : public TDvManager {
public:
  using TDvManager::TDvManager;
  int Calls = 0;
  // The counter is raised before it is added, so the first call gives 45001 and the second 45002.
  // Two stamps taken by separate calls could not be equal.
  TDateTime GetTimestamp() override { return TDateTime(45000.0 + ++Calls); }
  DV_CLASS(TClockManager, TDvManager);
};

// With a clock that moves at every call, equal stamps after the insert mean that one reading
// served both fields. The update takes one more reading, for UpdatedAt only.
TEST_F(ManagerSaveTest, TheTimeStampIsTakenOncePerSave) {
  TClockManager clock;
  UseTestConnection(clock);
  TStamped s;
  s.ID = 1;
  clock.Save(&s);
  EXPECT_EQ(clock.Calls, 1);
  EXPECT_EQ(static_cast<double>(s.CreatedAt), 45001.0);
  EXPECT_EQ(static_cast<double>(s.UpdatedAt), 45001.0);
  s.SetPersistenceState(opsUpdate);
  clock.Save(&s);
  EXPECT_EQ(clock.Calls, 2);
  EXPECT_EQ(static_cast<double>(s.CreatedAt), 45001.0);
  EXPECT_EQ(static_cast<double>(s.UpdatedAt), 45002.0);
  EXPECT_EQ(Rows("SELECT CreatedAt, UpdatedAt FROM Stamped"), std::vector<std::string>{"45001|45002"});
}

// Counts its audit passes: an override is called for every save, audit fields or not.
class TAuditCountingManager : public TDvManager {
public:
  using TDvManager::TDvManager;
  int Passes = 0;
  // Counts first and then calls the base method, so audit fields are still filled as usual.
  void ApplyAuditFields(TObject* AObject, TObjectPersistenceState AState, TDvFieldMapList* AFieldMap) override {
    ++Passes;
    TDvManager::ApplyAuditFields(AObject, AState, AFieldMap);
  }
  DV_CLASS(TAuditCountingManager, TDvManager);
};

// TProduct has no audit fields. A save that skipped the pass for such classes would leave an
// override uncalled, and the count would not reach 2 for the insert and the update.
TEST_F(ManagerSaveTest, AnOverriddenAuditPassRunsForEverySave) {
  TAuditCountingManager m;
  UseTestConnection(m);
  TProduct p;
  p.ID = 1;
  m.Save(&p);
  p.SetPersistenceState(opsUpdate);
  m.Save(&p);
  EXPECT_EQ(m.Passes, 2);
}

// On insert UpdatedBy is normally left empty, as the test of the audit fields shows. With
// foRequired it gets the same user as the creation field.
TEST_F(ManagerSaveTest, ARequiredUpdatedByFieldIsFilledOnInsert) {
  TDvFieldMap* by = DvRegistry()->FindPersister(TAudited::StaticClass())->FieldMap()->FindByPropertyName("UpdatedBy");
  by->SetOptions(by->Options() + TDvFieldOptions{foRequired});
  M->AuditInfo()->SetStringID("7");
  TAudited a;
  a.ID = 1;
  M->Save(&a);
  EXPECT_EQ(a.UpdatedBy, "7");
  EXPECT_EQ(a.CreatedByName, "7");
  EXPECT_EQ(Rows("SELECT CreatedByName, UpdatedBy FROM Audited"), std::vector<std::string>{"7|7"});
}

// Local time and UTC told apart on a host whose zone is five and a half hours east of UTC.
TEST_F(ManagerSaveTest, UTCTimeStampsOnAHostOutsideUTC) {
  // Changes the time zone of the whole process, so the destructor puts the old setting back, or
  // removes the variable if there was none. It also runs when the ASSERT below leaves the test
  // early.
  struct TZone {
    std::string Old;
    bool Had;
    TZone() : Had(getenv("TZ") != nullptr) {
      // Copied into a string before setenv, since the pointer from getenv need not stay valid once
      // the variable changes.
      if (Had) Old = getenv("TZ");
      // In a POSIX TZ value the sign counts westward, so -5:30 means five and a half hours ahead
      // of UTC.
      setenv("TZ", "XYZ-5:30", 1);
      // Makes the C library read the changed variable again.
      tzset();
    }
    ~TZone() {
      if (Had)
        setenv("TZ", Old.c_str(), 1);
      else
        unsetenv("TZ");
      tzset();
    }
  } zone;
  // As a part of a day this is about 0.229, since the times here are counted in days.
  const double offset = 5.5 / 24;
  // Stops the test if the zone did not take effect. Local time and UTC would then be the same, and
  // the two cases could not be told apart.
  ASSERT_NEAR(static_cast<double>(Now()) - static_cast<double>(NowUTC()), offset, 1.0 / 86400);
  const double second = 1.0 / 86400;
  struct TCase {
    TDvTimestampKind Kind;
    double Shift;  // from UTC
  };
  int id = 0;
  // The stamp must lie between two UTC readings taken around the save, moved by the shift of its
  // kind and with one second allowed on each side. The offset is far larger than that, so the
  // wrong kind would fall outside.
  for (const TCase& c : {TCase{tkUTC, 0.0}, TCase{tkLocal, offset}}) {
    SCOPED_TRACE(c.Kind == tkUTC ? "UTC" : "local");
    M->AuditInfo()->SetTimestampKind(c.Kind);
    TStamped s;
    s.ID = ++id;
    const double before = NowUTC();
    M->Save(&s);
    const double after = NowUTC();
    EXPECT_GE(static_cast<double>(s.CreatedAt), before + c.Shift - second);
    EXPECT_LE(static_cast<double>(s.CreatedAt), after + c.Shift + second);
  }
}

// GoogleTest runs TEST_P bodies only for an instantiated suite, so the parameterised tests above
// depend on this line.
DORV_ENGINE_SUITE(ManagerSaveTest);

}  // namespace
