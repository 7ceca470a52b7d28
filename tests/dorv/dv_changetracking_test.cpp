/*
 * Exercises the change tracker base class through a test subclass that snapshots an object's Name
 * and Stock, so the entry table, class filter, marks, eviction and host links can be checked
 * without a database. A test captures objects, alters them and asks for changes; the base class
 * calls back into CreateState, CompareState and ReleaseState, and the subclass records releases by
 * label. The fixture counts living state objects and demands zero after the tracker is gone, which
 * catches leaks on normal and failing paths alike. Two plain tests cover the name list and the
 * reduced field map. The last group moves trackers between hosts and destroys the two sides in
 * either order.
 */
#include <gtest/gtest.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "DvTestTrackerHost.h"
#include "Dorv.ChangeTracking.h"
#include "Dorv.Logging.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Tracked classes. TItem can report its destruction (persistent base class); TPlain cannot.

class TItem : public TPersistent {
public:
  std::string Label;
  std::string Name;
  int32_t Stock = 0;
  DV_PUBLISH(TItem, TPersistent, DV_PROP(Label), DV_PROP(Name), DV_PROP(Stock));
};

// Adds no properties of its own: it lets the mode tests show that tracking or excluding TItem says
// nothing about a class derived from it.
class TSpecialItem : public TItem {
public:
  DV_CLASS(TSpecialItem, TItem);
};

class TOtherItem : public TPersistent {
public:
  std::string Label;
  std::string Name;
  int32_t Stock = 0;
  DV_PUBLISH(TOtherItem, TPersistent, DV_PROP(Label), DV_PROP(Name), DV_PROP(Stock));
};

class TPlain : public TObject {
public:
  std::string Label;
  std::string Name;
  int32_t Stock = 0;
  DV_PUBLISH(TPlain, TObject, DV_PROP(Label), DV_PROP(Name), DV_PROP(Stock));
};

// Has the same properties as TPlain but is a separate class, so that an object of it built at a
// dead TPlain's address differs in run-time class.
class TOtherPlain : public TObject {
public:
  std::string Label;
  std::string Name;
  int32_t Stock = 0;
  DV_PUBLISH(TOtherPlain, TObject, DV_PROP(Label), DV_PROP(Name), DV_PROP(Stock));
};

// ---------------------------------------------------------------------------------------------
// A tracker whose state is a copy of Label, Name and Stock, read through run-time type
// information; it records every release by the state's label and never touches the object there.

int gLiveStates = 0;

// Counts itself in gLiveStates on construction and destruction, so a test can tell a state that
// was freed from one that was merely released.
class TTestState : public TObject {
public:
  TTestState() { ++gLiveStates; }
  ~TTestState() override { --gLiveStates; }
  std::string Label, Name;
  int64_t Stock = 0;
  DV_CLASS(TTestState, TObject);
};

class TTestTracker : public TDvObjectStateTracker {
public:
  using TDvObjectStateTracker::TDvObjectStateTracker;

  // Throws before allocating anything, so a failed capture leaves gLiveStates untouched. The
  // returned state passes to the tracker, which frees it.
  TObject* CreateState(TObject* AObject, TDvFieldMapList*) override {
    if (ThrowOnCreate) throw EConvertError("create failed");
    // A null state is a valid answer meaning that the object has nothing to track; it is not an
    // error.
    if (NilStateFor.count(AObject)) return nullptr;
    auto* s = new TTestState();
    s->Label = GetStrProp(AObject, GetPropInfo(AObject, "Label"));
    s->Name = GetStrProp(AObject, GetPropInfo(AObject, "Name"));
    s->Stock = GetOrdProp(AObject, GetPropInfo(AObject, "Stock"));
    return s;
  }
  // Adds Name before Stock, which fixes the order the tests expect when both differ. Label is left
  // out of the comparison: it serves as the entry's identity in Labels and Released, so changing
  // it is not reported as a change.
  void CompareState(TObject* AState, TObject* AObject, TDvFieldMapList*, TDvChangeNames& ANames) override {
    if (ThrowOnCompare) throw EConvertError("compare failed");
    auto* s = static_cast<TTestState*>(AState);
    ANames.AddIf(s->Name != GetStrProp(AObject, GetPropInfo(AObject, "Name")), "Name");
    ANames.AddIf(s->Stock != GetOrdProp(AObject, GetPropInfo(AObject, "Stock")), "Stock");
  }
  // Does not free the state: the base class does that afterwards, even when this method throws.
  // The label comes from the state and not from the object, which is left alone here.
  void ReleaseState(TObject* AState, TObject*) override {
    const std::string label = static_cast<TTestState*>(AState)->Label;
    // Recorded before the possible throw, so a release that fails still shows up in Released.
    Released.push_back(label);
    // ThrowOnReleaseOf is empty by default and would equal an empty label, so objects whose
    // entries get released need a non-empty Label.
    if (label == ThrowOnReleaseOf) throw EConvertError("release failed");
  }

  // Entries by label, oldest first.
  std::vector<std::string> Labels() const {
    std::vector<std::string> r;
    // The cast holds because CreateState makes no other type, and a null state never leaves an
    // entry behind.
    for (int i = 0; i < EntryCount(); ++i) r.push_back(static_cast<TTestState*>(Entries(i)->State())->Label);
    return r;
  }
  // An untracked object and an unchanged one both give an empty array; pass ATracked to tell them
  // apart.
  TUTF8StringArray Changes(TObject* AObject, bool* ATracked = nullptr) {
    // Starts with a leftover name so that a GetChanges that appended to the array, or left it
    // alone for an untracked object, would fail the comparison.
    TUTF8StringArray names{"junk"};
    const bool tracked = GetChanges(AObject, nullptr, names);
    if (ATracked) *ATracked = tracked;
    return names;
  }

  bool ThrowOnCreate = false;
  bool ThrowOnCompare = false;
  std::string ThrowOnReleaseOf;
  // Objects for which CreateState returns null instead of a state.
  std::set<TObject*> NilStateFor;
  // Labels in order of release, kept as strings so they stay readable after state and object are
  // gone. It grows until a test clears it.
  std::vector<std::string> Released;

  DV_CLASS(TTestTracker, TDvObjectStateTracker);
};

// Attaches itself to the process-wide host when created.
class TSelfAttachingTracker : public TTestTracker {
public:
  // Attaches in the constructor body, once the base tracker is fully built, because the host
  // receives a pointer to this tracker.
  explicit TSelfAttachingTracker(TComponent* AOwner = nullptr) : TTestTracker(AOwner) { AttachToDefaultHost(); }
  DV_CLASS(TSelfAttachingTracker, TTestTracker);
};

// A host that forgets only the tracker that asks (or any, when asked with nil).
using dvtest::TTestHost;

// The host lookup is registered as a plain function pointer that can carry no data, so DefaultHost
// has to find its host in a global.
TTestHost* gDefaultHost = nullptr;
TComponent* DefaultHost() { return gDefaultHost; }

class ChangeTrackerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The manager's module names itself the host where it is linked in (always, with shared
    // libraries).
    DvSetChangeTrackerHostFunc(nullptr);
    // Reset for each test, so that a leak in one test does not make the following ones fail as
    // well.
    gLiveStates = 0;
    FTracker = new TTestTracker();
  }
  // Frees the tracker before checking the count, since its remaining entries still own states. A
  // test that frees the tracker itself must set FTracker to null, or it would be freed twice here.
  void TearDown() override {
    if (FTracker) FTracker->Free();
    DvSetChangeTrackerHostFunc(nullptr);
    EXPECT_EQ(gLiveStates, 0);
  }
  // The caller owns the item and has to free it. For "A" the Name becomes "A-name", and Stock
  // stays 0, so any other value set later counts as a change.
  TItem* NewItem(const std::string& aLabel) {
    auto* item = new TItem();
    item->Label = aLabel;
    item->Name = aLabel + "-name";
    return item;
  }
  TTestTracker* FTracker = nullptr;
};

// ---------------------------------------------------------------------------------------------

TEST(ChangeNamesTest, UniqueWithoutRegardToCaseInInsertionOrder) {
  TDvChangeNames names;
  EXPECT_EQ(names.GetCount(), 0);
  EXPECT_TRUE(names.ToArray().empty());
  names.Add("Price");
  names.Add("Stock");
  // Differs from "Price" in case only, so it is dropped and the first spelling stays; "stock"
  // below meets the same fate. Of the five names offered as true or unconditional, three remain.
  names.Add("PRICE");
  names.AddIf(false, "Name");
  names.AddIf(true, "stock");
  names.AddIf(true, "Name");
  EXPECT_EQ(names.GetCount(), 3);
  EXPECT_EQ(names.ToArray(), (TUTF8StringArray{"Price", "Stock", "Name"}));
}

// Key and version fields are kept whatever names are given, since both appear even for an empty
// list. Any other field needs its property name in the list, in any case, and foInUpdate among its
// options.
TEST(BuildChangedFieldMapListTest, KeepsKeyVersionAndNamedUpdatableFieldsInMapOrder) {
  TDvFieldMapList map;
  map.AddField("ID", "ID", {foInKey, foInSelect, foInInsert});
  map.AddField("Name", "Name", {foInSelect, foInUpdate});
  TDvFieldMap* version = map.AddField("Version", "Version", {foInSelect, foInUpdate});
  version->SetPropertyKind(tkInteger);
  version->SetOptions({foInSelect, foInUpdate, foVersion});
  map.AddField("unit_price", "Price", {foInSelect, foInUpdate});
  map.AddField("Notes", "Notes", {foInSelect, foInInsert});  // never updated

  // Names is the input and Columns the expected column names, in the order of the map and not of
  // Names.
  struct TCase {
    const char* Title;
    TUTF8StringArray Names;
    std::vector<std::string> Columns;
  };
  // Traced for {"price"}: ID stays as key, Version as version field, and "price" matches the
  // property Price, whose column is unit_price. Name and Notes are not named and fall out, leaving
  // ID, Version, unit_price. In the last case Version is both named and kept anyway, yet appears
  // once.
  const std::vector<TCase> cases = {
      {"no names", {}, {"ID", "Version"}},
      {"property name in another case", {"price"}, {"ID", "Version", "unit_price"}},
      {"column name is not a property name", {"unit_price"}, {"ID", "Version"}},
      {"unknown and non-updatable names ignored", {"Nope", "Notes", "Name"}, {"ID", "Name", "Version"}},
      {"every updatable", {"Price", "Name", "Version"}, {"ID", "Name", "Version", "unit_price"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TDvFieldMapList* result = BuildChangedFieldMapList(&map, c.Names);
    std::vector<std::string> columns;
    for (TDvFieldMap* fm : *result) {
      columns.push_back(fm->GetFieldName());
      // Looks the original up by column name, so the copy can be shown to be a separate object
      // with equal property name and options.
      TDvFieldMap* orig = map.FindByFieldName(fm->GetFieldName());
      ASSERT_NE(orig, nullptr);
      EXPECT_NE(orig, fm);  // a copy
      EXPECT_EQ(fm->GetPropertyName(), orig->GetPropertyName());
      EXPECT_EQ(fm->Options(), orig->Options());
    }
    EXPECT_EQ(columns, c.Columns);
    // The result belongs to the caller; freeing it must leave the source map intact, because the
    // next case uses that map again.
    result->Free();
  }
  // A null map yields an empty list rather than null, and the caller frees it like any other.
  TDvFieldMapList* none = BuildChangedFieldMapList(nullptr, {"Name"});
  EXPECT_EQ(none->Count(), 0);
  none->Free();
}

// ---------------------------------------------------------------------------------------------

TEST_F(ChangeTrackerTest, EntriesAreCapturedComparedAndDiscarded) {
  TItem* item = NewItem("A");
  bool tracked = true;
  // Starts from true so that the following check proves GetChanges really reported false.
  EXPECT_TRUE(FTracker->Changes(item, &tracked).empty());
  EXPECT_FALSE(tracked);  // never captured

  FTracker->Capture(item, nullptr);
  EXPECT_EQ(FTracker->EntryCount(), 1);
  TDvStateEntry* entry = FTracker->Entries(0);
  EXPECT_EQ(entry->Obj(), item);
  EXPECT_EQ(entry->TrackedClass(), TItem::StaticClass());
  EXPECT_TRUE(entry->Observed());
  EXPECT_TRUE(FTracker->Changes(item, &tracked).empty());
  EXPECT_TRUE(tracked);  // tracked, unchanged

  item->Stock = 5;
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Stock"}));
  item->Name = "renamed";
  // Stock is still reported, because asking for changes does not move the baseline; the comparison
  // runs against the captured state until the next capture.
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Name", "Stock"}));

  FTracker->Capture(item, nullptr);  // re-capture: same entry, new state, no release
  EXPECT_EQ(FTracker->EntryCount(), 1);
  EXPECT_EQ(FTracker->Entries(0), entry);
  EXPECT_TRUE(FTracker->Changes(item, &tracked).empty());
  EXPECT_TRUE(tracked);
  EXPECT_TRUE(FTracker->Released.empty());
  // Two states were created but one is alive: the re-capture freed the old one without passing it
  // to ReleaseState.
  EXPECT_EQ(gLiveStates, 1);

  FTracker->Discard(item);
  EXPECT_EQ(FTracker->EntryCount(), 0);
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"A"}));
  EXPECT_TRUE(FTracker->Changes(item, &tracked).empty());
  EXPECT_FALSE(tracked);
  FTracker->Discard(item);  // not tracked: nothing
  FTracker->Purge(nullptr);
  EXPECT_EQ(FTracker->Released.size(), 1u);
  EXPECT_EQ(gLiveStates, 0);

  // Purging a single object works like discarding it: the entry goes and the state is released, so
  // "A" is recorded a second time.
  FTracker->Capture(item, nullptr);
  FTracker->Purge(item);
  EXPECT_EQ(FTracker->EntryCount(), 0);
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"A", "A"}));
  item->Free();
}

TEST_F(ChangeTrackerTest, CaptureIgnoresNilAndKeepsTheTrackerUnchangedOnFailure) {
  TItem* a = NewItem("A");
  TItem* b = NewItem("B");
  FTracker->Capture(nullptr, nullptr);
  EXPECT_EQ(FTracker->EntryCount(), 0);

  FTracker->Capture(a, nullptr);
  // Changed between the good capture and the failing one. If the failing capture had replaced or
  // dropped the old state, Stock would no longer be reported below.
  a->Stock = 1;
  FTracker->ThrowOnCreate = true;
  EXPECT_THROW(FTracker->Capture(a, nullptr), EConvertError);  // old state stays
  EXPECT_THROW(FTracker->Capture(b, nullptr), EConvertError);  // no entry made
  FTracker->ThrowOnCreate = false;
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"A"}));
  EXPECT_EQ(FTracker->Changes(a), (TUTF8StringArray{"Stock"}));

  FTracker->ThrowOnCompare = true;
  TUTF8StringArray names{"junk"};
  EXPECT_THROW(FTracker->GetChanges(a, nullptr, names), EConvertError);
  // The array is emptied even though the comparison threw, so a caller that catches the exception
  // is not left with stale names.
  EXPECT_TRUE(names.empty());
  FTracker->ThrowOnCompare = false;

  // A nil state drops an existing entry (with release) and makes none for a new object.
  FTracker->NilStateFor = {a, b};
  // An object without an entry and with a null state leaves no trace: nothing is added and nothing
  // is released.
  FTracker->Capture(b, nullptr);
  EXPECT_EQ(FTracker->EntryCount(), 1);
  EXPECT_TRUE(FTracker->Released.empty());
  FTracker->Capture(a, nullptr);
  EXPECT_EQ(FTracker->EntryCount(), 0);
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"A"}));
  a->Free();
  b->Free();
}

// Captures one object of each class under every mode and compares the resulting entries with the
// answer of IsClassTracked, so filter and capture cannot drift apart.
TEST_F(ChangeTrackerTest, ModesAndIncludedExcludedClassesCompareClassesByIdentity) {
  struct TCase {
    const char* Title;
    TDvTrackMode Mode;
    std::vector<TClass> Registered, Excluded;
    bool Item, Special, Plain;
  };
  const TClass item = TItem::StaticClass(), special = TSpecialItem::StaticClass();
  // Excluding TItem leaves TSpecialItem tracked, and registering TItem does not bring TSpecialItem
  // in: the class itself is compared, with no regard to inheritance. The exclusion list counts in
  // implicit mode and the registration list in explicit mode.
  const std::vector<TCase> cases = {
      {"none tracks nothing", tmNone, {item, special}, {}, false, false, false},
      {"implicit tracks all", tmImplicit, {}, {}, true, true, true},
      {"implicit: excluded class only", tmImplicit, {}, {item}, false, true, true},
      {"implicit ignores registration", tmImplicit, {special}, {}, true, true, true},
      {"explicit: registered class only", tmExplicit, {item}, {}, true, false, false},
      {"explicit ignores exclusion", tmExplicit, {item}, {item}, true, false, false},
      {"explicit with nothing registered", tmExplicit, {}, {}, false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    auto* tracker = new TTestTracker();
    tracker->SetMode(c.Mode);
    for (TClass k : c.Registered) tracker->RegisterClass(k);
    for (TClass k : c.Registered) tracker->RegisterClass(k);  // no duplicates
    for (TClass k : c.Excluded) tracker->ExcludeClass(k);
    EXPECT_EQ(tracker->RegisteredClasses().size(), c.Registered.size());
    EXPECT_EQ(tracker->IsClassTracked(item), c.Item);
    EXPECT_EQ(tracker->IsClassTracked(special), c.Special);
    EXPECT_EQ(tracker->IsClassTracked(TPlain::StaticClass()), c.Plain);

    // The objects live on the stack and die at the end of the pass, after the tracker was freed.
    // The order matters most for TPlain, which cannot tell a tracker that it is gone.
    TItem i;
    TSpecialItem s;
    TPlain p;
    i.Label = "i";
    s.Label = "s";
    p.Label = "p";
    tracker->Capture(&i, nullptr);
    tracker->Capture(&s, nullptr);
    tracker->Capture(&p, nullptr);
    std::vector<std::string> expected;
    if (c.Item) expected.push_back("i");
    if (c.Special) expected.push_back("s");
    if (c.Plain) expected.push_back("p");
    EXPECT_EQ(tracker->Labels(), expected);
    tracker->Free();
  }
}

TEST_F(ChangeTrackerTest, ModeChangeActsOnLaterCapturesOnly) {
  TItem* item = NewItem("A");
  FTracker->Capture(item, nullptr);
  item->Stock = 3;
  FTracker->SetMode(tmNone);
  FTracker->Capture(item, nullptr);  // ignored: the old entry stays as it was
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Stock"}));
  FTracker->SetMode(tmImplicit);
  FTracker->ExcludeClass(TItem::StaticClass());
  FTracker->Capture(item, nullptr);
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Stock"}));
  // The class is excluded by now, but the existing entry still watches its object and disappears
  // with it.
  item->Free();
  EXPECT_EQ(FTracker->EntryCount(), 0);
}

TEST_F(ChangeTrackerTest, MarkDirtyForcesPropertiesUntilTheNextCapture) {
  TItem* item = NewItem("A");
  FTracker->MarkDirty(item, "Name");  // before the first capture: no effect
  FTracker->Capture(item, nullptr);
  EXPECT_TRUE(FTracker->Changes(item).empty());

  FTracker->MarkDirty(item, "Label");
  FTracker->MarkDirty(item, "LABEL");
  FTracker->MarkDirty(item, "stock");
  // Marks are reported in the spelling they were first given, hence "stock" in lower case, and
  // "LABEL" is dropped as a repeat of "Label".
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Label", "stock"}));
  item->Stock = 9;  // compared names come first; a marked duplicate is not repeated
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Stock", "Label"}));
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Stock", "Label"}));  // reported again
  // Reading the changes neither clears the marks nor merges the compared names into them.
  EXPECT_EQ(FTracker->Entries(0)->Marked().ToArray(), (TUTF8StringArray{"Label", "stock"}));

  // A new capture makes the current values the baseline and clears the marks along with the old
  // differences.
  FTracker->Capture(item, nullptr);
  EXPECT_TRUE(FTracker->Changes(item).empty());
  FTracker->MarkDirty(nullptr, "Name");
  FTracker->MarkDirty(item, "Unmapped");  // not checked against anything
  EXPECT_EQ(FTracker->Changes(item), (TUTF8StringArray{"Unmapped"}));
  item->Free();
}

TEST_F(ChangeTrackerTest, EntryLimitEvictsTheOldestFirst) {
  std::vector<TItem*> items;
  for (const char* l : {"A", "B", "C", "D", "E"}) items.push_back(NewItem(l));
  TItem *a = items[0], *b = items[1], *c = items[2], *d = items[3], *e = items[4];

  // With a limit of two, the third capture removes A before C is added, and the evicted entry goes
  // through ReleaseState like a discarded one.
  FTracker->SetMaxEntries(2);
  FTracker->Capture(a, nullptr);
  FTracker->Capture(b, nullptr);
  FTracker->Capture(c, nullptr);
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"A"}));

  FTracker->Capture(a, nullptr);  // a new entry again: evicts B
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"C", "A"}));
  FTracker->Capture(c, nullptr);  // has an entry: no eviction, no move
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"A", "B"}));

  // Zero means no limit, so the table may grow to four entries.
  FTracker->SetMaxEntries(0);
  FTracker->Capture(b, nullptr);
  FTracker->Capture(d, nullptr);
  EXPECT_EQ(FTracker->EntryCount(), 4);
  FTracker->SetMaxEntries(2);  // removes nothing by itself
  EXPECT_EQ(FTracker->EntryCount(), 4);
  // The table holds C, A, B, D. Making room under a limit of two leaves one entry, so C, A and B
  // go in that order, and E then joins D.
  FTracker->Capture(e, nullptr);  // evicts down to one, then adds
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"D", "E"}));
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"A", "B", "C", "A", "B"}));

  // Evicted objects were detached: freeing them after the tracker touches nothing.
  FTracker->Free();
  FTracker = nullptr;
  for (TItem* i : items) i->Free();
}

// Many entries, with discards and frees in between (leaving gaps in the table) and evictions:
// the order stays that of creation, every remaining object is found, and eviction takes the
// oldest remaining entry.
TEST_F(ChangeTrackerTest, ManyEntriesKeepTheirOrderThroughDiscardsFreesAndEvictions) {
  // Divisible by three, so the loop below leaves 100 entries, discards 100 with a release and
  // frees 100 objects without one.
  constexpr int kCount = 300;
  std::vector<TItem*> items;
  for (int i = 0; i < kCount; ++i) items.push_back(NewItem(std::to_string(i)));
  for (TItem* item : items) FTracker->Capture(item, nullptr);
  std::vector<std::string> expected;
  std::vector<std::string> released;
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 == 1) {
      FTracker->Discard(items[static_cast<size_t>(i)]);
      released.push_back(std::to_string(i));
    } else if (i % 3 == 2) {
      items[static_cast<size_t>(i)]->Free();  // observed: gone without release
      // Cleared so that the final cleanup does not free the object a second time.
      items[static_cast<size_t>(i)] = nullptr;
    } else {
      expected.push_back(std::to_string(i));
    }
  }
  EXPECT_EQ(FTracker->Released, released);
  EXPECT_EQ(FTracker->EntryCount(), static_cast<int>(expected.size()));
  EXPECT_EQ(FTracker->Labels(), expected);
  for (int i = 0; i < kCount; i += 3) {
    TDvStateEntry* entry = FTracker->FindEntry(items[static_cast<size_t>(i)]);
    EXPECT_TRUE(entry && entry->Obj() == items[static_cast<size_t>(i)]) << i;
  }
  // This object is still alive, but it was discarded, so its address must no longer lead to an
  // entry.
  EXPECT_EQ(FTracker->FindEntry(items[1]), nullptr);

  // A re-capture keeps the place; a new capture goes last; the limit evicts the oldest first.
  FTracker->Capture(items[3], nullptr);
  TItem* late = NewItem("late");
  FTracker->Capture(late, nullptr);
  expected.push_back("late");
  EXPECT_EQ(FTracker->Labels(), expected);
  FTracker->Released.clear();
  // There are 101 entries, so the limit becomes 99. The next capture has to get down to 98 before
  // adding, which evicts the three oldest: 0, 3 and 6.
  FTracker->SetMaxEntries(static_cast<int32_t>(expected.size()) - 2);
  TItem* last = NewItem("last");
  FTracker->Capture(last, nullptr);
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"0", "3", "6"}));
  expected.erase(expected.begin(), expected.begin() + 3);
  expected.push_back("last");
  EXPECT_EQ(FTracker->Labels(), expected);
  EXPECT_EQ(FTracker->FindEntry(items[0]), nullptr);
  EXPECT_NE(FTracker->FindEntry(items[9]), nullptr);

  // Purging goes from the newest to the oldest.
  FTracker->Released.clear();
  FTracker->PurgeAll();
  std::vector<std::string> reversed(expected.rbegin(), expected.rend());
  EXPECT_EQ(FTracker->Released, reversed);
  for (TItem* item : items)
    if (item) item->Free();
  late->Free();
  last->Free();
}

// An object looked up after a discard elsewhere, just before a reading of the entries (which
// closes the gaps), is found at its entry's new place afterwards.
TEST_F(ChangeTrackerTest, ObjectsLookedUpBeforeTheTableChangesAreFoundAfterwards) {
  std::vector<TItem*> items;
  for (const char* l : {"A", "B", "C", "D"}) items.push_back(NewItem(l));
  for (TItem* item : items) FTracker->Capture(item, nullptr);
  TItem* d = items[3];
  // Leaves a gap between A and C. D is looked up while it is still fourth; Labels then reads the
  // entries and D moves to third place, so a position remembered from the lookup would be wrong.
  FTracker->Discard(items[1]);
  ASSERT_NE(FTracker->FindEntry(d), nullptr);
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"A", "C", "D"}));
  d->Stock = 4;
  EXPECT_EQ(FTracker->Changes(d), TUTF8StringArray{"Stock"});
  // Must reach the existing entry of D: a second entry would show in Labels below, and a missed
  // update would still report Stock.
  FTracker->Capture(d, nullptr);
  EXPECT_EQ(FTracker->Changes(d), TUTF8StringArray{});
  FTracker->Discard(d);
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"B", "D"}));
  FTracker->Free();
  FTracker = nullptr;
  for (TItem* i : items) i->Free();
}

TEST_F(ChangeTrackerTest, FreedObjectDisappearsWithoutRelease) {
  TItem* a = NewItem("A");
  TItem* b = NewItem("B");
  TItem* c = NewItem("C");
  FTracker->Capture(a, nullptr);
  FTracker->Capture(b, nullptr);
  FTracker->Capture(c, nullptr);
  FTracker->MarkDirty(b, "Name");
  b->Free();
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(FTracker->Released.empty());
  // The state of B was freed although ReleaseState was not called for it.
  EXPECT_EQ(gLiveStates, 2);

  // Also when automatic purging was switched off: the tracker never keeps a freed object.
  FTracker->SetAutoPurge(false);
  TItem* d = NewItem("D");
  FTracker->Capture(d, nullptr);
  EXPECT_TRUE(FTracker->Entries(2)->Observed());
  delete d;
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"A", "C"}));

  FTracker->PurgeAll();
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"C", "A"}));  // last first
  a->Free();
  c->Free();
}

TEST_F(ChangeTrackerTest, NewObjectAtTheAddressOfAFreedOneIsNotTakenForIt) {
  // Gives all four classes the same address. The members have constructors, so the union needs its
  // own empty constructor and destructor, and the test builds and destroys each object by hand.
  union TStorage {
    TStorage() {}
    ~TStorage() {}
    TItem Item;
    TOtherItem Other;
    TPlain Plain;
    TOtherPlain OtherPlain;
  } storage;

  // An object that reports its destruction: its entry is gone before the address is reused,
  // whatever class the next object has.
  TItem* first = new (&storage.Item) TItem();
  first->Label = "first";
  FTracker->Capture(first, nullptr);
  FTracker->MarkDirty(first, "Name");
  // Ends the object but keeps its memory. The destructor alone must remove the entry, as no
  // deallocation takes place.
  first->~TItem();
  TItem* second = new (&storage.Item) TItem();
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  bool tracked = true;
  EXPECT_TRUE(FTracker->Changes(second, &tracked).empty());
  EXPECT_FALSE(tracked);
  EXPECT_EQ(FTracker->EntryCount(), 0);
  second->~TItem();

  // An object that cannot report: a different class at the address reveals the stale entry,
  // which is dropped without release; the new object counts as untracked.
  TPlain* plain = new (&storage.Plain) TPlain();
  plain->Label = "plain";
  FTracker->Capture(plain, nullptr);
  EXPECT_FALSE(FTracker->Entries(0)->Observed());
  plain->~TPlain();
  TOtherPlain* other = new (&storage.OtherPlain) TOtherPlain();
  ASSERT_EQ(static_cast<void*>(other), static_cast<void*>(plain));
  // The entry was captured for TPlain while the object now at the address is a TOtherPlain. The
  // mismatch is noticed during this lookup, and no comparison with the old state takes place.
  EXPECT_TRUE(FTracker->Changes(other, &tracked).empty());
  EXPECT_FALSE(tracked);
  EXPECT_EQ(FTracker->EntryCount(), 0);
  EXPECT_TRUE(FTracker->Released.empty());
  other->~TOtherPlain();
  EXPECT_EQ(gLiveStates, 0);
}

TEST_F(ChangeTrackerTest, FailingReleaseStillRemovesAndFreesTheEntry) {
  TItem* a = NewItem("A");
  TItem* b = NewItem("B");
  TItem* c = NewItem("C");
  for (TItem* i : {a, b, c}) FTracker->Capture(i, nullptr);
  FTracker->ThrowOnReleaseOf = "B";
  EXPECT_THROW(FTracker->Discard(b), EConvertError);
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"A", "C"}));
  // Three states were captured and two are left, so the state of B was freed despite the
  // exception.
  EXPECT_EQ(gLiveStates, 2);

  // B had lost its entry, so it gets a new one at the end, after A and C.
  FTracker->Capture(b, nullptr);
  EXPECT_THROW(FTracker->PurgeAll(), EConvertError);  // B is last: it goes first, and is gone
  EXPECT_EQ(FTracker->Labels(), (std::vector<std::string>{"A", "C"}));
  FTracker->ThrowOnReleaseOf.clear();
  FTracker->PurgeAll();
  // B appears twice because each failing release was recorded before it threw. The first PurgeAll
  // stopped there, leaving C and A to the second call.
  EXPECT_EQ(FTracker->Released, (std::vector<std::string>{"B", "B", "C", "A"}));
  EXPECT_EQ(gLiveStates, 0);
  // Everything was detached: the objects may outlive the tracker.
  FTracker->Free();
  FTracker = nullptr;
  for (TItem* i : {a, b, c}) i->Free();
}

TEST_F(ChangeTrackerTest, DestroyingTheTrackerReleasesLastFirstAndDetachesFromObjects) {
  TItem* a = NewItem("A");
  TItem* b = NewItem("B");
  TPlain plain;
  plain.Label = "P";
  FTracker->Capture(a, nullptr);
  FTracker->Capture(&plain, nullptr);
  FTracker->Capture(b, nullptr);
  std::vector<std::string> released;
  // Called by hand so that the releases can be copied while the tracker, and with it Released,
  // still exists.
  FTracker->BeforeDestruction();
  released = FTracker->Released;
  delete FTracker;
  FTracker = nullptr;
  EXPECT_EQ(released, (std::vector<std::string>{"B", "P", "A"}));
  a->Free();  // must not reach the freed tracker
  b->Free();
}

// ---------------------------------------------------------------------------------------------
// Hosts

TEST_F(ChangeTrackerTest, SetManagerAttachesAndDetachesThroughTheHost) {
  auto* h1 = new TTestHost();
  auto* h2 = new TTestHost();
  FTracker->SetManager(h1);
  EXPECT_EQ(FTracker->Manager(), h1);
  EXPECT_EQ(h1->TrackerOwner(), FTracker);
  EXPECT_EQ(h1->Tracker(), static_cast<IDvChangeTracker*>(FTracker));
  // The counters below must not move: setting the same host again neither detaches nor attaches.
  FTracker->SetManager(h1);  // same host: nothing
  EXPECT_EQ(h1->Attaches, 1);
  EXPECT_EQ(h1->Detaches, 0);

  FTracker->SetManager(h2);
  EXPECT_EQ(h1->Detaches, 1);
  EXPECT_EQ(h1->TrackerOwner(), nullptr);
  EXPECT_EQ(h2->TrackerOwner(), FTracker);
  h1->Free();  // no longer linked: the tracker keeps h2
  EXPECT_EQ(FTracker->Manager(), h2);

  FTracker->SetManager(nullptr);
  EXPECT_EQ(h2->Detaches, 1);
  EXPECT_EQ(h2->Tracker(), nullptr);
  EXPECT_EQ(FTracker->Manager(), nullptr);

  // A component that is no host is only watched.
  auto* plain = new TComponent();
  FTracker->SetManager(plain);
  EXPECT_EQ(FTracker->Manager(), plain);
  plain->Free();
  EXPECT_EQ(FTracker->Manager(), nullptr);

  // Destroying the tracker detaches it from its host.
  FTracker->SetManager(h2);
  FTracker->Free();
  FTracker = nullptr;
  EXPECT_EQ(h2->Tracker(), nullptr);
  // One detach came from SetManager(nullptr) above, the other from the destruction of the tracker.
  EXPECT_EQ(h2->Detaches, 2);
  h2->Free();
}

TEST_F(ChangeTrackerTest, HostDestroyedFirstLeavesTheTrackerWithoutHost) {
  TItem* item = NewItem("A");
  auto* host = new TTestHost();
  FTracker->SetManager(host);
  FTracker->Capture(item, nullptr);
  host->Free();
  EXPECT_EQ(FTracker->Manager(), nullptr);
  EXPECT_EQ(FTracker->EntryCount(), 1);  // entries are the tracker's own business
  FTracker->Free();                      // must not touch the freed host
  FTracker = nullptr;
  item->Free();

  // A tracker owned by its host goes with it.
  host = new TTestHost();
  // The host owns this tracker, so the test must not free it. The item outlives both, and freeing
  // it afterwards must not reach the destroyed tracker.
  auto* owned = new TTestTracker(host);
  owned->SetManager(host);
  item = NewItem("B");
  owned->Capture(item, nullptr);
  host->Free();
  item->Free();
}

TEST_F(ChangeTrackerTest, ReplacedTrackerNeitherDanglesNorDetachesItsSuccessor) {
  auto* host = new TTestHost();
  auto* second = new TTestTracker();
  FTracker->SetManager(host);
  second->SetManager(host);  // the host drops its link with the first tracker
  EXPECT_EQ(host->TrackerOwner(), second);
  // A replaced tracker still names the host although the host now serves another one, so Manager
  // alone does not tell which tracker is in use.
  EXPECT_EQ(FTracker->Manager(), host);

  // The first tracker leaving must not take the second one's place away.
  FTracker->SetManager(nullptr);
  EXPECT_EQ(host->TrackerOwner(), second);
  // Takes the place back, since its manager was null and the host is new to it. The second tracker
  // still names the host, which is why its own call below changes nothing.
  FTracker->SetManager(host);
  second->SetManager(host);  // unchanged: the host re-attaches nothing
  auto* third = new TTestTracker();
  third->SetManager(host);
  EXPECT_EQ(host->TrackerOwner(), third);

  // The host goes away while three trackers still name it.
  host->Free();
  EXPECT_EQ(FTracker->Manager(), nullptr);
  EXPECT_EQ(second->Manager(), nullptr);
  EXPECT_EQ(third->Manager(), nullptr);
  second->Free();
  third->Free();
}

TEST_F(ChangeTrackerTest, ConcreteTrackersAttachToTheProcessWideHost) {
  // Holds because SetUp removed any registered host function. Without one, a self-attaching
  // tracker is created normally and simply has no manager.
  EXPECT_EQ(DvChangeTrackerHost(), nullptr);
  auto* unhosted = new TSelfAttachingTracker();
  EXPECT_EQ(unhosted->Manager(), nullptr);
  unhosted->Free();

  gDefaultHost = new TTestHost();
  DvSetChangeTrackerHostFunc(&DefaultHost);
  EXPECT_EQ(DvGetChangeTrackerHostFunc(), &DefaultHost);
  auto* tracker = new TSelfAttachingTracker();
  EXPECT_EQ(tracker->Manager(), gDefaultHost);
  EXPECT_EQ(gDefaultHost->Tracker(), static_cast<IDvChangeTracker*>(tracker));
  EXPECT_EQ(tracker->Mode(), tmImplicit);
  EXPECT_TRUE(tracker->AutoPurge());
  EXPECT_EQ(tracker->MaxEntries(), 0);
  tracker->Free();
  EXPECT_EQ(gDefaultHost->Tracker(), nullptr);
  gDefaultHost->Free();
  // The function stays registered until TearDown, so the global is cleared to make DefaultHost
  // return null instead of a freed host.
  gDefaultHost = nullptr;
}

TEST_F(ChangeTrackerTest, ExceptionClassAndContract) {
  EXPECT_EQ(FTracker->GetExceptionClass(), EDorvChangeTracking::StaticClass());
  // Just another view of the fixture's tracker, which stays the owner; it must not be freed
  // through this pointer as well.
  IDvChangeTracker* contract = FTracker;
  TItem* item = NewItem("A");
  contract->Capture(item, nullptr);
  item->Name = "x";
  // Used for several calls in a row without clearing, since each call replaces its content.
  TUTF8StringArray names;
  EXPECT_TRUE(contract->GetChanges(item, nullptr, names));
  EXPECT_EQ(names, (TUTF8StringArray{"Name"}));
  contract->MarkDirty(item, "Stock");
  EXPECT_TRUE(contract->GetChanges(item, nullptr, names));
  EXPECT_EQ(names, (TUTF8StringArray{"Name", "Stock"}));
  contract->PurgeAll();
  // After a purge the object is untracked, so the answer is false with an empty list, unlike a
  // tracked but unchanged object, which gives true.
  EXPECT_FALSE(contract->GetChanges(item, nullptr, names));
  EXPECT_TRUE(names.empty());
  contract->Capture(item, nullptr);
  contract->Discard(item);
  EXPECT_EQ(FTracker->EntryCount(), 0);
  // The identifiers are compared as text, so even a change of letter case or braces makes the test
  // fail.
  EXPECT_STREQ(IID_IDvChangeTracker, "{3E5C1A47-9D82-4F16-B0C7-6A5E2D31F84B}");
  EXPECT_STREQ(IID_IDvChangeTrackerHost, "{8D1B4F60-7A35-4C92-BE48-13F5A9027C6D}");
  item->Free();
}

}  // namespace
