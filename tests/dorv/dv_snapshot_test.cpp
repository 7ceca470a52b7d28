/*
 * Tests the routines that read an object's published properties into a variant array and compare
 * two such arrays, and the two change trackers that report an object's edits since its last
 * capture. An array element belongs to the field-map item at the same index, so a snapshot has
 * meaning together with the map it was taken with. The first tests call the routines directly. The
 * fixture then installs a global host, which a tracker looks up while it is constructed, and
 * clears the class registry around each test. A tracker test captures an object, edits it, asks
 * for the changed names and often captures again to prove that the new baseline is in force.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "DvTestTrackerHost.h"
#include "Dorv.Json.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Snapshot.h"
#include "Dorv.SnapshotHooks.h"

namespace {

// ---------------------------------------------------------------------------------------------
// A class with a property of every kind the capture knows.

enum TShade : uint8_t { shRed, shGreen, shBlue };
DV_ENUM(TShade, shRed, shGreen, shBlue)
using TShades = TSet<TShade>;

// The object value behind TKinds::Inner and TShelf::Box; it is captured as serialized text, so an
// edit of Label or Weight shows up as a change of the outer property.
class TInner : public TPersistent {
public:
  std::string Label;
  int32_t Weight = 0;
  DV_PUBLISH(TInner, TPersistent, DV_PROP(Label), DV_PROP(Weight));
};

// Owns Tags and Inner. Both start as nil, so the destructor's deletes do nothing when a test
// leaves them unset; a test that replaces one must delete the old object itself.
class TKinds : public TObject {
public:
  ~TKinds() override {
    delete Tags;
    delete Inner;
  }
  int32_t Qty = 0;
  TShade Shade = shRed;
  TShades Shades;
  bool Active = false;
  int64_t Big = 0;
  double Price = 0;
  TDateTime When;
  std::string Name;
  std::string Title;
  Variant Extra;
  TStringList* Tags = nullptr;
  TInner* Inner = nullptr;
  uint64_t Huge = 0;
  // Counts the runs of the getter, so that a test can tell a field that was not read from one that
  // was read and thrown away. Mutable because the getter is const.
  mutable int ProbeReads = 0;
  int32_t GetProbe() const {
    ++ProbeReads;
    return 42;
  }
  // Title is stored like Name but published with the kind tkUString, so both string kinds pass
  // through the capture. Probe is published through its getter alone.
  DV_PUBLISH(TKinds, TObject, DV_PROP(Qty), DV_PROP(Shade), DV_PROP(Shades), DV_PROP(Active), DV_PROP(Big),
             DV_PROP(Price), DV_PROP(When), DV_PROP(Name), DV_PROP(Title).Kind(tkUString), DV_PROP(Extra),
             DV_PROP(Tags), DV_PROP(Inner), DV_PROP(Huge), DV_PROP_R(Probe, GetProbe));
};

// A field map of every published property of aClass, with the given options.
std::unique_ptr<TDvFieldMapList> MapOf(TClass aClass, TDvFieldOptions aOptions) {
  auto map = std::make_unique<TDvFieldMapList>();
  for (PPropInfo p : GetPropList(aClass)) {
    // Field name and property name are the same here. The item gets a type but no property of its
    // own; OwnProperties adds that for the tests that want it.
    TDvFieldMap* fm = map->AddField(p->Name, p->Name, aOptions);
    fm->SetTypeInfo(p->PropType);
  }
  return map;
}

// Callers use the result directly as an array index, so they must ask for a property the map
// holds.
int IndexOf(TDvFieldMapList* aMap, const std::string& aProp) { return aMap->IndexOfPropertyName(aProp); }

// Takes over the list and frees it once the strings are copied. The comparison routine leaves its
// result to the caller, so its call can be written straight into the argument; a list passed here
// must not be used afterwards.
std::vector<std::string> Names(TStringList* aList) {
  std::unique_ptr<TStringList> owned(aList);
  std::vector<std::string> r;
  for (int i = 0; i < owned->Count(); ++i) r.push_back(owned->Get(i));
  return r;
}

// ---------------------------------------------------------------------------------------------

TEST(CapturePropertyValuesTest, ReadsEachKindAsTheCaptureRuleSays) {
  TKinds k;
  k.Qty = 7;
  k.Shade = shBlue;
  // The elements have the ordinals 0 and 2, so the set reads as the bit mask 1 + 4 = 5, the number
  // expected for Shades below.
  k.Shades = {shRed, shBlue};
  k.Active = true;
  // Bit 40 lies outside 32 bits: a read that cut the value to 32 bits would give 0.
  k.Big = int64_t(1) << 40;
  k.Price = 12.5;
  k.When = TDateTime(45000.25);
  // One letter in two UTF-8 bytes; the text has to come through byte for byte.
  k.Name = "Zo\xc3\xab";
  k.Title = "Dr";
  k.Extra = Variant(int32_t(3));
  k.Tags = new TStringList();
  k.Tags->Add("a");
  k.Tags->Add("b");
  k.Huge = 99;

  auto map = MapOf(TKinds::StaticClass(), {foInSelect, foInUpdate});
  const TDvVariantArray values = DorvCapturePropertyValues(&k, map.get());
  // One element for each map item, including those that are not read; otherwise the later elements
  // would shift away from their items.
  ASSERT_EQ(values.size(), static_cast<size_t>(map->Count()));

  struct TCase {
    const char* Prop;
    uint16_t VType;
    Variant Expected;
  };
  // Ordinals, sets and Booleans widen to a 64-bit integer, and a date-time becomes a plain double.
  // A nil object gives Null, while a kind that is not read leaves its element Empty; the two must
  // stay distinct because the comparison counts them as different.
  const std::vector<TCase> cases = {
      {"Qty", varInt64, Variant(int64_t(7))},
      {"Shade", varInt64, Variant(int64_t(2))},
      {"Shades", varInt64, Variant(int64_t(5))},
      {"Active", varInt64, Variant(int64_t(1))},
      {"Big", varInt64, Variant(int64_t(1) << 40)},
      {"Price", varDouble, Variant(12.5)},
      {"When", varDouble, Variant(45000.25)},
      {"Name", varString, Variant("Zo\xc3\xab")},
      {"Title", varString, Variant("Dr")},
      {"Extra", varInteger, Variant(int32_t(3))},  // the variant as it is
      {"Tags", varString, Variant("a\nb\n")},
      {"Inner", varNull, Variant::Null()},
      {"Huge", varEmpty, Variant()},  // a kind the capture does not read
      {"Probe", varInt64, Variant(int64_t(42))},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Prop);
    const Variant& v = values[static_cast<size_t>(IndexOf(map.get(), c.Prop))];
    // The type is checked separately because VarSameValue accepts equal numbers of different
    // widths, such as a 32-bit 5 and a 64-bit 5.
    EXPECT_EQ(v.VType(), c.VType);
    EXPECT_TRUE(VarSameValue(v, c.Expected)) << v.AsString();
  }

  // Any other object: the JSON text of the serializer in use.
  k.Inner = new TInner();
  k.Inner->Label = "box";
  const Variant inner = DorvCapturePropertyValues(&k, map.get())[static_cast<size_t>(IndexOf(map.get(), "Inner"))];
  EXPECT_EQ(inner.VType(), varString);
  // The expected text comes from the serializer itself, so the test does not depend on its layout.
  // The search for the label below rules out that both sides are merely equal and empty of
  // content.
  EXPECT_EQ(inner.AsString(), DvSerializer()->Serialize(k.Inner));
  EXPECT_NE(inner.AsString().find("box"), std::string::npos);
}

TEST(CapturePropertyValuesTest, OnlyKeyAndUpdatableFieldsAreRead) {
  struct TCase {
    const char* Title;
    TDvFieldOptions Options;
    bool Read;
  };
  // Either foInKey or foInUpdate is enough for a field to be read. Qty is updatable in each case,
  // so Probe stays at index 1 while its options vary.
  const std::vector<TCase> cases = {
      {"updatable", {foInSelect, foInUpdate}, true},
      {"key only", {foInKey, foInSelect}, true},
      {"select and insert only", {foInSelect, foInInsert}, false},
      {"no options", {}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TKinds k;
    TDvFieldMapList map;
    map.AddField("Qty", "Qty", {foInSelect, foInUpdate})->SetTypeInfo(dv_rtti::TypeInfoOf<int32_t>());
    map.AddField("Probe", "Probe", c.Options)->SetTypeInfo(dv_rtti::TypeInfoOf<int32_t>());
    const TDvVariantArray values = DorvCapturePropertyValues(&k, &map);
    ASSERT_EQ(values.size(), 2u);
    // The count shows that the getter ran exactly once or not at all; an Empty element alone could
    // not prove that the read was skipped.
    EXPECT_EQ(k.ProbeReads, c.Read ? 1 : 0);
    EXPECT_EQ(values[1].IsEmpty(), !c.Read);
  }
  TKinds k;
  EXPECT_TRUE(DorvCapturePropertyValues(&k, nullptr).empty());
}

TEST(CapturePropertyValuesTest, ReaderErrorsPassOn) {
  TKinds k;
  TDvFieldMapList unknown;
  // The kind is set by hand since there is no property to take a type from. It has to be a
  // readable kind, or the item could be passed over before the name is looked up.
  unknown.AddField("Missing", "Missing", {foInUpdate})->SetPropertyKind(tkInteger);
  try {
    DorvCapturePropertyValues(&k, &unknown);
    // FAIL records the failure and returns from the test function; it does not throw, so the
    // handler below cannot swallow it.
    FAIL() << "no error";
  } catch (const EPropertyError& e) {
    EXPECT_EQ(e.Message(), "Class \"TKinds\" has no published property \"Missing\"");
  }

  TDvFieldMapList wrongKind;  // the map claims an integer where the class has a string
  wrongKind.AddField("Name", "Name", {foInUpdate})->SetPropertyKind(tkInteger);
  EXPECT_THROW(DorvCapturePropertyValues(&k, &wrongKind), EPropertyError);

  try {
    // This map would raise an error for a real object too. The message shows that the missing
    // instance is noticed before the wrong kind.
    DorvCapturePropertyValues(nullptr, &wrongKind);
    FAIL() << "no error";
  } catch (const EPropertyError& e) {
    EXPECT_EQ(e.Message(), "AInstance must not be nil");
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ComputeDirtyFieldsTest, ComparesPairsWithNullAndEmptyRulesAndTheSameValueTest) {
  TDvFieldMapList map;
  map.AddField("Value", "Value", {foInSelect, foInUpdate});
  struct TCase {
    const char* Title;
    Variant Was, Now;
    bool Changed;
  };
  // Empty and Null each equal themselves but differ from one another, and Empty also differs from
  // zero and from empty text. Integers compare by value whatever their width, and texts compare
  // with letter case.
  const std::vector<TCase> cases = {
      {"empty, empty", Variant(), Variant(), false},
      {"null, null", Variant::Null(), Variant::Null(), false},
      {"empty, null", Variant(), Variant::Null(), true},
      {"null, empty", Variant::Null(), Variant(), true},
      {"null, text", Variant::Null(), Variant("{}"), true},
      {"text, null", Variant("{}"), Variant::Null(), true},
      {"empty, zero", Variant(), Variant(int64_t(0)), true},
      {"empty text is not empty", Variant(""), Variant(), true},
      {"equal integers", Variant(int64_t(5)), Variant(int64_t(5)), false},
      {"different integers", Variant(int64_t(5)), Variant(int64_t(6)), true},
      {"same value across widths", Variant(int32_t(5)), Variant(int64_t(5)), false},
      {"equal floats", Variant(1.5), Variant(1.5), false},
      {"different floats", Variant(1.5), Variant(2.5), true},
      {"equal texts", Variant("abc"), Variant("abc"), false},
      {"letter case counts", Variant("abc"), Variant("ABC"), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    const std::vector<std::string> names = Names(DorvComputeDirtyFields({c.Was}, {c.Now}, &map, {}));
    EXPECT_EQ(names, c.Changed ? std::vector<std::string>{"Value"} : std::vector<std::string>{});
  }
}

TEST(ComputeDirtyFieldsTest, UpdatableFieldsAlphabeticallyWithMarkedNamesOnce) {
  TDvFieldMapList map;
  map.AddField("ID", "ID", {foInKey, foInSelect});          // key only: captured, never compared
  map.AddField("zeta", "Zeta", {foInSelect, foInUpdate});
  map.AddField("Notes", "Notes", {foInSelect, foInInsert});  // never compared
  map.AddField("alpha", "alpha", {foInSelect, foInUpdate});
  map.AddField("Mid", "Mid", {foInSelect, foInUpdate});
  // The elements follow the map order: ID, Zeta, Notes, alpha, Mid.
  const TDvVariantArray was = {Variant(int64_t(1)), Variant("z"), Variant("n"), Variant("a"), Variant("m")};
  const TDvVariantArray allChanged = {Variant(int64_t(2)), Variant("Z"), Variant("N"), Variant("A"), Variant("M")};

  struct TCase {
    const char* Title;
    TDvVariantArray Was, Now;
    TUTF8StringArray Marked;
    std::vector<std::string> Expected;
  };
  // In allChanged all five elements differ, but ID and Notes lack foInUpdate, which leaves alpha,
  // Mid and Zeta. A case-sensitive order would put Mid and Zeta first. An item without an element
  // in both arrays is not compared: with an original of two elements, index 1 still gives Zeta,
  // while alpha and Mid at indexes 3 and 4 are skipped. Marked names are taken without a look at
  // the map, so Unmapped passes through.
  const std::vector<TCase> cases = {
      {"nothing differs", was, was, {}, {}},
      {"alphabetical, not map order; column names unused", was, allChanged, {}, {"alpha", "Mid", "Zeta"}},
      {"marked names although nothing differs", was, was, {"Notes", "Unmapped"}, {"Notes", "Unmapped"}},
      {"a marked name in another case occurs once", was, allChanged, {"MID", "zeta"}, {"alpha", "Mid", "Zeta"}},
      {"original shorter than the map", {Variant(int64_t(1)), Variant("z")}, allChanged, {}, {"Zeta"}},
      {"current shorter than the map", was, {Variant(int64_t(2))}, {"alpha"}, {"alpha"}},
      {"empty arrays", {}, {}, {}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TStringList* list = DorvComputeDirtyFields(c.Was, c.Now, &map, c.Marked);
    // These list settings produce the order and the merging: with duplicates ignored and letter
    // case not counted, MID and Mid become one entry. The expected Mid shows that the property's
    // own spelling wins over the mark's.
    EXPECT_TRUE(list->Sorted());
    EXPECT_FALSE(list->CaseSensitive());
    EXPECT_EQ(list->Duplicates(), dupIgnore);
    EXPECT_EQ(Names(list), c.Expected);
  }
  // Without a map nothing is compared, although the arrays differ, but marked names are still
  // returned in order.
  EXPECT_EQ(Names(DorvComputeDirtyFields(was, allChanged, nullptr, {"b", "A"})),
            (std::vector<std::string>{"A", "b"}));
}

// ---------------------------------------------------------------------------------------------
// Trackers against a small host, with field maps built by the class registry as the manager
// passes them.

class TProduct : public TObject {
public:
  int32_t ID = 0;
  std::string Name;
  double Price = 0;
  int32_t Stock = 0;
  // The order here becomes the map order: ID is element 0, Name 1, Price 2 and Stock 3. Tests that
  // exchange or delete items by index rely on these numbers.
  DV_PUBLISH(TProduct, TObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Price), DV_PROP(Stock));
};

class TInvoice : public TObject {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  double Total = 0;
  DV_PUBLISH(TInvoice, TObject, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(Total));
};

// Reports its destruction to observers.
class TShelf : public TPersistent {
public:
  // Frees whatever Box and Lines point to at the end, so a test that puts in another Box has to
  // delete the former one first.
  ~TShelf() override {
    delete Box;
    delete Lines;
  }
  int32_t ID = 0;
  TInner* Box = nullptr;
  TStringList* Lines = nullptr;
  DV_PUBLISH(TShelf, TPersistent, DV_PROP(ID), DV_PROP(Box), DV_PROP(Lines));
};

// Keeps its own snapshot and counts what the tracker asks of it.
class TSnapshotKeeper : public IDvDirtyTracking {
public:
  // A new snapshot starts a new baseline, so earlier marks are dropped here. The tests expect
  // marks to be gone after a capture, and for a self-tracking object this is where that happens.
  void StoreSnapshot(const TDvVariantArray& AValues) override {
    ++Stores;
    Snapshot = AValues;
    HasSnapshot = true;
    Marked.clear();
  }
  // Without a snapshot the caller gets an empty array and False, not old values. The self tracker
  // then reports all updatable properties, since it has nothing to compare with.
  bool RetrieveSnapshot(TDvVariantArray& AValues) override {
    AValues = HasSnapshot ? Snapshot : TDvVariantArray();
    return HasSnapshot;
  }
  // Names are kept as given, with their letter case and any repeats; merging them with the
  // compared names is left to the tracker's comparison.
  void MarkDirty(const std::string& APropertyName) override { Marked.push_back(APropertyName); }
  TUTF8StringArray GetMarkedDirty() override { return Marked; }
  void ClearSnapshot() override {
    ++Clears;
    Snapshot.clear();
    HasSnapshot = false;
    Marked.clear();
  }
  TDvVariantArray Snapshot;
  bool HasSnapshot = false;
  TUTF8StringArray Marked;
  int Stores = 0, Clears = 0;
};

// The tracking interface is a second base, so its address may differ from the object's. Tests that
// compare the two therefore cast to the interface type first.
class TEmployee : public TObject, public TSnapshotKeeper {
public:
  int32_t ID = 0;
  std::string Name, Department;
  double Salary = 0;
  DV_PUBLISH(TEmployee, TObject, DV_PROP(ID), DV_PROP(Name), DV_PROP(Department), DV_PROP(Salary));
};

// The same, reporting its destruction.
class TObservedEmployee : public TPersistent, public TSnapshotKeeper {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TObservedEmployee, TPersistent, DV_PROP(ID), DV_PROP(Name));
};

using dvtest::TTestHost;

// The hook function takes no argument, so the host of the running test has to be reachable as a
// global. It is null outside SetUp and TearDown.
TTestHost* gHost = nullptr;
TComponent* TestHost() { return gHost; }

class SnapshotTrackerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A registered map keeps the options a test gives it, so the registry is emptied to stop them
    // from reaching the next test. The host is created before the hook that hands it out is
    // installed.
    TDvRegistry::ClearInstance();
    FPrevHook = DvGetChangeTrackerHostFunc();
    gHost = new TTestHost();
    DvSetChangeTrackerHostFunc(&TestHost);
  }
  void TearDown() override {
    // The earlier hook comes back before the host is freed, so that no lookup can return a dead
    // host. Tests free their trackers in their own bodies, while the host still exists to detach
    // from.
    DvSetChangeTrackerHostFunc(FPrevHook);
    gHost->Free();
    gHost = nullptr;
    TDvRegistry::ClearInstance();
  }
  // Registers the class on first use and returns the same map afterwards. Callers do not free it,
  // and an option changed on it stays changed until the registry is cleared.
  static TDvFieldMapList* Map(TClass aClass) {
    TPersisterDef* def = DvRegistry()->FindPersister(aClass);
    if (!def) def = DvRegistry()->RegisterPersister(aClass, TRTTIPersister::StaticClass());
    return def->FieldMap();
  }
  // What the manager asks before an UPDATE; "untracked" when the tracker answers False.
  static std::vector<std::string> Changes(IDvChangeTracker* aTracker, TObject* aObject) {
    // The junk entry proves that GetChanges empties the list even when it answers False.
    TUTF8StringArray names{"junk"};
    if (!aTracker->GetChanges(aObject, Map(aObject->ClassType()), names)) {
      EXPECT_TRUE(names.empty());
      return {"untracked"};
    }
    return names;
  }
  // The columns of the UPDATE the manager writes for these changes.
  static std::vector<std::string> SetColumns(TObject* aObject, const TUTF8StringArray& aNames) {
    // The caller owns the cut map. It keeps the key field even when the key is not among the
    // names, so no changes on a TProduct still gives ID, and it matches names without regard to
    // letter case.
    std::unique_ptr<TDvFieldMapList> cut(BuildChangedFieldMapList(Map(aObject->ClassType()), aNames));
    std::vector<std::string> r;
    for (TDvFieldMap* fm : *cut) r.push_back(fm->GetFieldName());
    return r;
  }
  TDvChangeTrackerHostFunc FPrevHook = nullptr;
};

TEST_F(SnapshotTrackerTest, TrackersAttachToTheHostWhenCreatedAndDetachWhenFreed) {
  // The sm and tm names must stay interchangeable: tests set a mode with one spelling and compare
  // it with the other.
  EXPECT_EQ(smNone, tmNone);
  EXPECT_EQ(smImplicit, tmImplicit);
  EXPECT_EQ(smExplicit, tmExplicit);
  EXPECT_STREQ(IID_IDvDirtyTracking, "{7F3A8B2E-C4D1-4E9F-B5A6-8D2E1F0C3B7A}");

  using TMake = TDvObjectStateTracker* (*)();
  // The spelled-out return type gives both lambdas the base pointer type that the function pointer
  // needs.
  const std::vector<TMake> makers = {[]() -> TDvObjectStateTracker* { return new TDvSnapshotManager(); },
                                     []() -> TDvObjectStateTracker* { return new TDvSelfTracker(); }};
  for (TMake make : makers) {
    TDvObjectStateTracker* t = make();
    SCOPED_TRACE(t->ClassName());
    EXPECT_EQ(t->Manager(), gHost);
    // The interface may lie at another address within the tracker, so the tracker is converted
    // before the comparison.
    EXPECT_EQ(gHost->Tracker(), static_cast<IDvChangeTracker*>(t));
    EXPECT_EQ(t->Mode(), tmImplicit);
    EXPECT_TRUE(t->AutoPurge());
    // Zero does not mean room for none: other tests hold several entries with this default.
    EXPECT_EQ(t->MaxEntries(), 0);
    // Freeing must detach, or the host would keep an interface of a destroyed tracker. It also
    // leaves the host vacant for the next maker.
    t->Free();
    EXPECT_EQ(gHost->Tracker(), nullptr);
  }

  // Created through the class reference, with an owner that frees it.
  auto* owner = new TComponent();
  TComponent* byClass = TDvSnapshotManager::StaticClass()->CreateComponent(owner);
  EXPECT_EQ(gHost->TrackerOwner(), byClass);
  owner->Free();
  EXPECT_EQ(gHost->Tracker(), nullptr);

  // With no hook a tracker can still be created, but it has no manager, and its destruction must
  // cope with having nothing to detach from. TearDown puts the saved hook back.
  DvSetChangeTrackerHostFunc(nullptr);
  auto* unhosted = new TDvSnapshotManager();
  EXPECT_EQ(unhosted->Manager(), nullptr);
  unhosted->Free();
}

TEST_F(SnapshotTrackerTest, SnapshotManagerReportsChangedUpdatablePropertiesAlphabetically) {
  auto* tracker = new TDvSnapshotManager();
  struct TCase {
    const char* Title;
    void (*Edit)(TProduct&);
    std::vector<std::string> Names, Columns;
  };
  // Names come from comparing values, not from noticing assignments: Name set to x and back to
  // Widget gives no change. The column lists include ID throughout because the cut map keeps the
  // key for the UPDATE.
  const std::vector<TCase> cases = {
      {"nothing changed", [](TProduct&) {}, {}, {"ID"}},
      {"price", [](TProduct& p) { p.Price = 12.99; }, {"Price"}, {"ID", "Price"}},
      {"stock and price", [](TProduct& p) { p.Stock = 50; p.Price = 1; }, {"Price", "Stock"}, {"ID", "Price", "Stock"}},
      {"name and stock", [](TProduct& p) { p.Name = "Super Widget"; p.Stock = 50; }, {"Name", "Stock"},
       {"ID", "Name", "Stock"}},
      {"set back to the captured value", [](TProduct& p) { p.Name = "x"; p.Name = "Widget"; }, {}, {"ID"}},
      {"the key is updatable by default", [](TProduct& p) { p.ID = 2; }, {"ID"}, {"ID"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TProduct p;
    p.ID = 1;
    p.Name = "Widget";
    p.Price = 9.99;
    p.Stock = 100;
    tracker->Capture(&p, Map(TProduct::StaticClass()));  // after the load
    c.Edit(p);
    const std::vector<std::string> names = Changes(tracker, &p);
    EXPECT_EQ(names, c.Names);
    EXPECT_EQ(SetColumns(&p, names), c.Columns);
    // The product lives for one round, and the next one may get the same address. Without the
    // purge its entry would stay behind and could be taken for the new product's.
    tracker->Purge(&p);
  }
  EXPECT_EQ(tracker->EntryCount(), 0);

  // A key without foInUpdate is captured but its change is never reported.
  Map(TProduct::StaticClass())->FindByPropertyName("ID")->SetOptions({foInKey, foInSelect, foInInsert});
  TProduct p;
  tracker->Capture(&p, Map(TProduct::StaticClass()));
  p.ID = 7;
  EXPECT_EQ(Changes(tracker, &p), std::vector<std::string>{});
  // The entry count was 0 before this capture, so index 0 is p's entry.
  auto* state = dynamic_cast<TDvVariantState*>(tracker->Entries(0)->State());
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(state->Values.size(), 4u);
  // Still the captured 0 and not the edited 7: asking for changes does not renew the kept values.
  EXPECT_TRUE(VarSameValue(state->Values[0], Variant(int64_t(0))));
  tracker->Free();
}

TEST_F(SnapshotTrackerTest, ObjectValuedPropertiesCompareByTheirText) {
  auto* tracker = new TDvSnapshotManager();
  struct TCase {
    const char* Title;
    void (*Before)(TShelf&);
    void (*Edit)(TShelf&);
    std::vector<std::string> Names;
  };
  // Serves both as preparation and as edit. In the latter case Box is nil at the capture and an
  // object afterwards, so Null meets text.
  auto withBox = [](TShelf& s) {
    s.Box = new TInner();
    s.Box->Label = "red";
  };
  auto withLines = [](TShelf& s) {
    s.Lines = new TStringList();
    s.Lines->Add("one");
  };
  // The kept value is text, so a second object with the same content is no change although its
  // address differs, and rewriting a line with the same text is none either. An edit inside the
  // same object does count.
  const std::vector<TCase> cases = {
      {"stays nil", [](TShelf&) {}, [](TShelf&) {}, {}},
      {"nil to object", [](TShelf&) {}, withBox, {"Box"}},
      {"object to nil", withBox, [](TShelf& s) { delete s.Box; s.Box = nullptr; }, {"Box"}},
      {"inner property changes", withBox, [](TShelf& s) { s.Box->Weight = 3; }, {"Box"}},
      {"another object with equal content", withBox,
       [](TShelf& s) {
         delete s.Box;
         s.Box = new TInner();
         s.Box->Label = "red";
       },
       {}},
      {"string list by its text", withLines, [](TShelf& s) { s.Lines->Add("two"); }, {"Lines"}},
      {"string list unchanged", withLines, [](TShelf& s) { s.Lines->Put(0, "one"); }, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    auto* shelf = new TShelf();
    c.Before(*shelf);
    tracker->Capture(shelf, Map(TShelf::StaticClass()));
    c.Edit(*shelf);
    EXPECT_EQ(Changes(tracker, shelf), c.Names);
    shelf->Free();  // observed: its entry goes with it
    EXPECT_EQ(tracker->EntryCount(), 0);
  }
  tracker->Free();
}

TEST_F(SnapshotTrackerTest, SnapshotManagerFollowsTheManagersCalls) {
  auto* tracker = new TDvSnapshotManager();
  // The calls below go through the interface registered with the host, the path a manager takes,
  // and not through the concrete class.
  IDvChangeTracker* contract = gHost->Tracker();
  ASSERT_EQ(contract, static_cast<IDvChangeTracker*>(tracker));
  TProduct a, b;
  a.ID = 1;
  b.ID = 2;

  EXPECT_EQ(Changes(contract, &a), std::vector<std::string>{"untracked"});  // full UPDATE
  contract->Capture(&a, Map(TProduct::StaticClass()));                       // after the INSERT
  contract->Capture(&b, Map(TProduct::StaticClass()));                       // after a load
  a.Stock = 5;
  contract->MarkDirty(&a, "name");
  // The mark keeps the spelling it was given and follows Stock, although a case-blind order would
  // put it first.
  EXPECT_EQ(Changes(contract, &a), (std::vector<std::string>{"Stock", "name"}));
  // The second call of Changes returns the same names, so asking does not use up the marks; a new
  // capture does.
  EXPECT_EQ(SetColumns(&a, Changes(contract, &a)), (std::vector<std::string>{"ID", "Name", "Stock"}));
  contract->Capture(&a, Map(TProduct::StaticClass()));  // after the UPDATE: new snapshot, no marks
  EXPECT_EQ(Changes(contract, &a), std::vector<std::string>{});

  contract->Discard(&a);  // after a delete
  EXPECT_EQ(Changes(contract, &a), std::vector<std::string>{"untracked"});
  EXPECT_EQ(Changes(contract, &b), std::vector<std::string>{});
  contract->PurgeAll();  // after a rollback
  EXPECT_EQ(Changes(contract, &b), std::vector<std::string>{"untracked"});
  EXPECT_EQ(tracker->EntryCount(), 0);

  // Capture errors leave no entry; comparison errors pass out of GetChanges.
  TDvFieldMapList foreign;
  // TProduct has no Total, so reading a through this map raises the reader's error.
  foreign.AddField("Total", "Total", {foInUpdate})->SetPropertyKind(tkFloat);
  EXPECT_THROW(contract->Capture(&a, &foreign), EPropertyError);
  EXPECT_EQ(tracker->EntryCount(), 0);
  // GetChanges answers False for an untracked object, as seen above, so a valid snapshot has to
  // exist before a comparison can fail.
  contract->Capture(&a, Map(TProduct::StaticClass()));
  TUTF8StringArray names;
  EXPECT_THROW(contract->GetChanges(&a, &foreign, names), EPropertyError);
  EXPECT_TRUE(names.empty());
  tracker->Free();
}

TEST_F(SnapshotTrackerTest, ExplicitModeTracksRegisteredClassesOnly) {
  auto* tracker = new TDvSnapshotManager();
  tracker->SetMode(smExplicit);
  tracker->RegisterClass(TProduct::StaticClass());
  TProduct p;
  TInvoice inv;
  tracker->Capture(&p, Map(TProduct::StaticClass()));
  // Capturing a class that is not registered is no error in explicit mode; it simply leaves no
  // entry.
  tracker->Capture(&inv, Map(TInvoice::StaticClass()));
  p.Name = "Boston";
  inv.Total = 149.75;
  EXPECT_EQ(Changes(tracker, &p), std::vector<std::string>{"Name"});
  EXPECT_EQ(Changes(tracker, &inv), std::vector<std::string>{"untracked"});
  EXPECT_EQ(tracker->EntryCount(), 1);

  tracker->SetMode(smImplicit);  // later captures only
  tracker->Capture(&inv, Map(TInvoice::StaticClass()));
  // The baseline is 149.75, the value at the capture just made. The edit done while inv was
  // untracked is not reported.
  inv.Total = 1;
  EXPECT_EQ(Changes(tracker, &inv), std::vector<std::string>{"Total"});
  tracker->Free();
}

TEST_F(SnapshotTrackerTest, ObjectsFreedWhileTrackedLeaveNothingDangling) {
  auto* tracker = new TDvSnapshotManager();
  // Not observed: the entry stays, and a new object of the same class at the same address is
  // taken for the freed one; its next capture replaces the snapshot.
  alignas(TProduct) unsigned char storage[sizeof(TProduct)];
  // Placement new puts both products at the same address for certain, instead of hoping that the
  // allocator reuses it.
  auto* first = new (storage) TProduct();
  first->Price = 9.99;
  tracker->Capture(first, Map(TProduct::StaticClass()));
  first->~TProduct();
  auto* second = new (storage) TProduct();
  // Nobody edited the second product: its Price of 0 is compared with the 9.99 kept from the
  // first. The other three properties agree because both objects left them at their defaults.
  EXPECT_EQ(Changes(tracker, second), std::vector<std::string>{"Price"});
  second->Price = 12.99;
  tracker->Capture(second, Map(TProduct::StaticClass()));
  EXPECT_EQ(Changes(tracker, second), std::vector<std::string>{});
  EXPECT_EQ(tracker->EntryCount(), 1);
  second->~TProduct();

  // Observed: gone with the object.
  auto* shelf = new TShelf();
  tracker->Capture(shelf, Map(TShelf::StaticClass()));
  EXPECT_EQ(tracker->EntryCount(), 2);
  shelf->Free();
  EXPECT_EQ(tracker->EntryCount(), 1);
  // The remaining entry's object is gone; dropping it never reaches into it.
  tracker->Free();
}

// ---------------------------------------------------------------------------------------------
// The snapshot manager compares and refreshes its snapshots field by field, with what it learnt
// of a field map kept between calls; what it reports and keeps must still be what the capture
// and comparison routines give for the map as it stands.

// The same kind and value element by element; floats to the bit.
void ExpectSameElements(const TDvVariantArray& aKept, const TDvVariantArray& aCaptured) {
  // A failed ASSERT leaves this helper, not the calling test, and keeps the loop from indexing
  // past the shorter array.
  ASSERT_EQ(aKept.size(), aCaptured.size());
  for (size_t i = 0; i < aKept.size(); ++i) {
    SCOPED_TRACE("element " + std::to_string(i));
    const Variant& a = aKept[i];
    const Variant& b = aCaptured[i];
    ASSERT_EQ(a.VType(), b.VType());
    // VarSameValue is the wrong test here in two ways: it takes 0.0 and -0.0 as equal and a NaN as
    // different from itself. Comparing bits shows whether the new value was really stored, for
    // example that the sign bit of -0.0 arrived although the comparison saw no change.
    if (a.VType() == varDouble)
      EXPECT_EQ(std::bit_cast<uint64_t>(a.AsDouble()), std::bit_cast<uint64_t>(b.AsDouble()));
    else
      EXPECT_TRUE(VarSameValue(a, b)) << a.AsString() << " against " << b.AsString();
  }
}

// Returns the tracker's live array, whose contents a later capture may replace. The cast relies on
// the entry being one of TDvSnapshotManager. A missing entry throws because a function returning a
// reference cannot use ASSERT; the test framework reports the exception as a failure.
const TDvVariantArray& Kept(TDvObjectStateTracker* aTracker, TObject* aObject) {
  TDvStateEntry* entry = aTracker->FindEntry(aObject);
  if (!entry) throw std::runtime_error("not tracked");
  return static_cast<TDvVariantState*>(entry->State())->Values;
}

// The changes the tracker reports, checked against the comparison of the kept values with a
// capture made now; then a new capture, whose kept values must be a capture's.
std::vector<std::string> ChangesThenCapture(TDvSnapshotManager* aTracker, TObject* aObject, TDvFieldMapList* aMap) {
  // Copied before the tracker is called, so the expected names do not depend on anything the
  // tracker does to its own array.
  const TDvVariantArray kept = Kept(aTracker, aObject);
  TUTF8StringArray names;
  EXPECT_TRUE(aTracker->GetChanges(aObject, aMap, names));
  // The expected side passes no marks, so this helper suits objects that have none.
  EXPECT_EQ(names, Names(DorvComputeDirtyFields(kept, DorvCapturePropertyValues(aObject, aMap), aMap, {})));
  // The baseline moves with each call, so in a table of cases each row starts from the state the
  // previous row left.
  aTracker->Capture(aObject, aMap);
  ExpectSameElements(Kept(aTracker, aObject), DorvCapturePropertyValues(aObject, aMap));
  return names;
}

// Gives each item the property of its name, as the class registry does.
void OwnProperties(TDvFieldMapList* aMap, TClass aClass) {
  for (TDvFieldMap* fm : *aMap) fm->SetPropInfo(GetPropInfo(aClass, fm->GetPropertyName()));
}

TEST_F(SnapshotTrackerTest, SnapshotManagerComparesAndRenewsEveryKindAsTheRoutinesDo) {
  // The same rows run with and without a property attached to each item, since the tracker can
  // reach a value by either way and the results must agree.
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "items with their own properties" : "properties found by name");
    auto map = MapOf(TKinds::StaticClass(), {foInSelect, foInUpdate});
    if (own) OwnProperties(map.get(), TKinds::StaticClass());
    map->FindByPropertyName("Big")->SetOptions({foInKey, foInSelect});  // read, never compared
    map->FindByPropertyName("Active")->SetOptions({foInSelect});        // never read
    auto* tracker = new TDvSnapshotManager();
    TKinds k;
    k.Name = "short";
    k.Extra = Variant(int32_t(3));
    k.Tags = new TStringList();
    k.Inner = new TInner();
    tracker->Capture(&k, map.get());

    struct TCase {
      const char* Title;
      std::function<void(TKinds&)> Edit;
      std::vector<std::string> Names;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows build on one another, so their order matters. After Price becomes -0.0, going back
    // to 0.0 is again no change. A kept NaN differs from the NaN read next, so Price is reported a
    // second time without an edit. The 40-character name outgrows the inline buffer of the usual
    // std::string, and the row after it gives equal text from another buffer. An integer 3 and the
    // text 3 count as different.
    const std::vector<TCase> cases = {
        {"nothing", [](TKinds&) {}, {}},
        {"ordinals", [](TKinds& x) { x.Qty = 8; x.Shade = shGreen; x.Shades = {shBlue}; }, {"Qty", "Shade", "Shades"}},
        {"a key-only and an unread property", [](TKinds& x) { x.Big = 5; x.Active = true; }, {}},
        {"negative zero is the same value", [](TKinds& x) { x.Price = -0.0; }, {}},
        {"back to zero", [](TKinds& x) { x.Price = 0.0; }, {}},
        {"not a number differs from itself", [nan](TKinds& x) { x.Price = nan; }, {"Price"}},
        {"and again", [](TKinds&) {}, {"Price"}},
        {"a number again", [](TKinds& x) { x.Price = 2.5; x.When = TDateTime(45000.5); }, {"Price", "When"}},
        {"a short text to a long one", [](TKinds& x) { x.Name = std::string(40, 'n'); }, {"Name"}},
        {"the same long text in a new string", [](TKinds& x) { x.Name = std::string(x.Name); }, {}},
        {"letter case", [](TKinds& x) { x.Name = std::string(39, 'n') + "N"; x.Title = "t"; }, {"Name", "Title"}},
        {"a variant: integer to text", [](TKinds& x) { x.Extra = Variant("3"); }, {"Extra"}},
        {"a variant: to Null", [](TKinds& x) { x.Extra = Variant::Null(); }, {"Extra"}},
        {"a variant: stays Null", [](TKinds&) {}, {}},
        {"a string list line", [](TKinds& x) { x.Tags->Add("a"); }, {"Tags"}},
        {"an inner property", [](TKinds& x) { x.Inner->Weight = 2; }, {"Inner"}},
        {"an object to nil", [](TKinds& x) { delete x.Inner; x.Inner = nullptr; }, {"Inner"}},
        {"a kind the capture does not read", [](TKinds& x) { x.Huge = 5; }, {}},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Title);
      c.Edit(k);
      EXPECT_EQ(ChangesThenCapture(tracker, &k, map.get()), c.Names);
    }
    tracker->Free();
  }
}

TEST_F(SnapshotTrackerTest, SnapshotManagerFollowsTheFieldMapAsItStandsNow) {
  auto* tracker = new TDvSnapshotManager();
  auto map = MapOf(TProduct::StaticClass(), {foInSelect, foInUpdate});
  OwnProperties(map.get(), TProduct::StaticClass());
  TProduct p;
  tracker->Capture(&p, map.get());

  struct TCase {
    const char* Title;
    std::function<void()> Edit;
    std::vector<std::string> Names;
  };
  // Taking foInUpdate away leaves Price unread, so the capture keeps Empty for it. Once the option
  // is back, Empty meets 5.0 and Price is reported with no new edit. The kind tkQWord works the
  // other way round: 5.0 is kept and the read now gives Empty.
  const std::vector<TCase> cases = {
      {"an option taken away", [&] { map->FindByPropertyName("Price")->SetOptions({foInSelect}); p.Price = 5; }, {}},
      {"and given back", [&] { map->FindByPropertyName("Price")->SetOptions({foInSelect, foInUpdate}); }, {"Price"}},
      {"an item that reads another property",
       [&] {
         // The item keeps its place at index 3 but now reads ID. Its kept 0 meets 9, as does that
         // of item 0, and both report the name ID, which appears once. The edit of Stock goes
         // unseen because no item reads it.
         map->FindByPropertyName("Stock")->SetPropertyName("ID");
         p.Stock = 3;
         p.ID = 9;
       },
       {"ID"}},
      {"an item of a kind the capture does not read", [&] { map->FindByFieldName("Price")->SetPropertyKind(tkQWord); },
       {"Price"}},
      {"an item deleted", [&] { map->Delete(map->IndexOfFieldName("Name")); }, {"ID", "Price"}},
      {"an item added", [&] { map->AddField("Name", "Name", {foInUpdate})->SetTypeInfo(dv_rtti::TypeInfoOf<std::string>()); p.Name = "n"; },
       {}},
      // Elements belong to fields by position.
      {"items exchanged", [&] { map->Exchange(0, 1); p.Name = "m"; }, {"ID", "Name", "Price"}},
      {"the map freed and another made", [&] {
         // The old map is freed first, so the new one may get its address; what was learnt of the
         // old map must not be applied to it. The new order is ID, Stock, Price, Name and the kept
         // elements are Empty, 9, 9 and m. ID 9, Stock 4 and Price 5 differ, while Name is still
         // m.
         map.reset();
         map = MapOf(TProduct::StaticClass(), {foInSelect, foInUpdate});
         OwnProperties(map.get(), TProduct::StaticClass());
         map->Exchange(1, 3);
         p.Stock = 4;
       },
       {"ID", "Price", "Stock"}},
  };
  // Kept elements stay at their index while items move. Before Name is deleted they are 9, empty
  // text, Empty and 9; afterwards Price, unread, meets the empty text at index 1, and the item
  // reading ID meets Empty at index 2. The added Name has no kept element at index 3 and is not
  // reported. Exchanging items 0 and 1 sets Price against 9 and ID against Empty, and Name goes
  // from n to m.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    c.Edit();
    EXPECT_EQ(ChangesThenCapture(tracker, &p, map.get()), c.Names);
  }
  // An item of a kind its property cannot give: the reader's error, from either side.
  map->FindByFieldName("Price")->SetPropertyKind(tkInteger);
  TUTF8StringArray names{"junk"};
  EXPECT_THROW(tracker->GetChanges(&p, map.get(), names), EPropertyError);
  EXPECT_TRUE(names.empty());
  EXPECT_THROW(tracker->Capture(&p, map.get()), EPropertyError);
  map->FindByFieldName("Price")->SetPropertyKind(tkFloat);
  // The failed capture replaced nothing, so the snapshot of the last good one still stands, and p
  // has not been edited since.
  EXPECT_EQ(ChangesThenCapture(tracker, &p, map.get()), std::vector<std::string>{});

  // More maps than the tracker keeps plans for, in turns.
  std::vector<std::unique_ptr<TDvFieldMapList>> maps;
  std::vector<std::unique_ptr<TProduct>> objects;
  for (int i = 0; i < 6; ++i) {
    maps.push_back(MapOf(TProduct::StaticClass(), {foInSelect, foInUpdate}));
    OwnProperties(maps.back().get(), TProduct::StaticClass());
    // The indexes deleted are 0, 1, 2, 3, 0 and 1, so map 2 lacks Price, map 3 lacks Stock, and
    // the others lose ID or Name, which this test does not edit. That gives the expected names
    // below.
    maps.back()->Delete(i % 4);
    objects.push_back(std::make_unique<TProduct>());
    tracker->Capture(objects.back().get(), maps.back().get());
  }
  // The second round returns to maps whose plans may have been dropped in the meantime and must be
  // worked out again with the same result.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE("map " + std::to_string(i));
      objects[i]->Price += 1;
      objects[i]->Stock += 1;
      const std::vector<std::string> names = ChangesThenCapture(tracker, objects[i].get(), maps[i].get());
      EXPECT_EQ(names, i % 4 == 2 ? std::vector<std::string>{"Stock"}
                       : i % 4 == 3 ? std::vector<std::string>{"Price"}
                                    : (std::vector<std::string>{"Price", "Stock"}));
    }
  tracker->Free();
}

// Publishes Price afresh, read from a member of its own.
class TDiscounted : public TProduct {
public:
  // The published Price of this class reads Cost, so one property name leads to different members
  // in TProduct and TDiscounted.
  double Cost = 0;
  DV_PUBLISH(TDiscounted, TProduct, DV_PROP_F(Price, Cost));
};

TEST_F(SnapshotTrackerTest, SnapshotManagerReadsEachClassThroughItsOwnProperties) {
  auto* tracker = new TDvSnapshotManager();
  TDvFieldMapList* map = Map(TProduct::StaticClass());
  TProduct p;
  TDiscounted d;
  // Both objects share a map built for TProduct. If d were read through the property attached to
  // the map's item, the inherited member would be seen in place of Cost. Taking turns between p
  // and d also shows that what was learnt for one class is not used for the other.
  tracker->Capture(&p, map);
  tracker->Capture(&d, map);
  for (int round = 0; round < 2; ++round) {
    p.Price += 1;
    d.TProduct::Price += 1;  // hidden by the class's own Price
    EXPECT_EQ(ChangesThenCapture(tracker, &p, map), std::vector<std::string>{"Price"});
    EXPECT_EQ(ChangesThenCapture(tracker, &d, map), std::vector<std::string>{});
    d.Cost += 1;
    EXPECT_EQ(ChangesThenCapture(tracker, &d, map), std::vector<std::string>{"Price"});
  }
  tracker->Free();
}

// A property whose reading runs code of the application, which may use the tracker itself.
class TReentrant : public TObject {
public:
  int32_t Z = 0;
  mutable std::function<void()> OnReadA;
  bool FailB = false;
  int32_t GetA() const {
    // The callback is taken out before it runs, so a capture made from inside it can read A again
    // without calling it once more and recursing without end.
    if (auto run = std::exchange(OnReadA, nullptr)) run();
    return 1;
  }
  int32_t GetB() const {
    if (FailB) throw EPropertyError("B cannot be read");
    return 2;
  }
  // The order matters to the tests: Z is read before the callback in A runs, and B after it, so a
  // failing B comes when Z and A have already been read.
  DV_PUBLISH(TReentrant, TObject, DV_PROP(Z), DV_PROP_R(A, GetA), DV_PROP_R(B, GetB));
};

TEST_F(SnapshotTrackerTest, SnapshotManagerCapturesAreWholeWhenReadsFailOrCallBack) {
  auto* tracker = new TDvSnapshotManager();
  auto owned = MapOf(TReentrant::StaticClass(), {foInSelect, foInUpdate});
  OwnProperties(owned.get(), TReentrant::StaticClass());
  TDvFieldMapList* map = owned.get();
  auto changes = [&](TReentrant& r) {
    TUTF8StringArray names;
    EXPECT_TRUE(tracker->GetChanges(&r, map, names));
    return names;
  };
  struct TCase {
    const char* Title;
    // Prepares r (and o), captures r, and answers whether the capture raised.
    std::function<bool(TReentrant& r, TReentrant& o)> Run;
    std::vector<std::string> ChangesOfR, ChangesOfO;
  };
  // Turns the expected error into an answer; an exception of another type passes out and fails the
  // test.
  auto capture = [&](TReentrant& r) {
    try {
      tracker->Capture(&r, map);
      return false;
    } catch (const EPropertyError&) {
      return true;
    }
  };
  const std::vector<TCase> cases = {
      {"a failing read keeps every kept value",
       [&](TReentrant& r, TReentrant&) {
         // Z is read as 5 before B fails. Had that value been stored at once, the comparison
         // afterwards would find nothing; Z is expected because the kept value must still be 0.
         r.Z = 5;
         r.FailB = true;
         const bool raised = capture(r);
         r.FailB = false;
         return raised;
       },
       {"Z"}, {}},
      {"another object captured from inside a read",
       [&](TReentrant& r, TReentrant& o) {
         r.Z = 4;
         o.Z = 3;
         // The inner capture runs while that of r is half done. Neither may disturb the other: r
         // ends with a kept 4 and o with a kept 3, so no change is left in either.
         r.OnReadA = [&] { tracker->Capture(&o, map); };
         return capture(r);
       },
       {}, {}},
      {"the same object captured from inside its own capture: the outer values stand",
       [&](TReentrant& r, TReentrant&) {
         // Z is read before the inner capture changes it.
         r.OnReadA = [&] {
           // The outer capture has already read Z as 0. The inner one stores 2, then the outer one
           // finishes and stores its 0, so Z, now 2, is reported.
           r.Z = 2;
           tracker->Capture(&r, map);
         };
         return capture(r);
       },
       {"Z"}, {}},
      {"and the inner values when the outer capture fails",
       [&](TReentrant& r, TReentrant&) {
         r.Z = 1;
         r.OnReadA = [&] {
           // The outer capture has read 1, and the inner one stores 3. FailB is set after the
           // inner capture, so just the outer one fails, and its 1 is thrown away. The kept 3
           // equals the present value.
           r.Z = 3;
           tracker->Capture(&r, map);
           r.FailB = true;
         };
         const bool raised = capture(r);
         r.FailB = false;
         return raised;
       },
       {}, {}},
      {"the same object captured from inside its comparison: it counts when the comparison is done",
       [&](TReentrant& r, TReentrant&) {
         r.OnReadA = [&] {
           // The comparison under way has matched 0 with 0, while the inner capture stores 8. The
           // snapshot must not be replaced under the running comparison, yet the 8 has to be in
           // force afterwards, which the empty result after the case confirms.
           r.Z = 8;
           tracker->Capture(&r, map);
         };
         EXPECT_EQ(changes(r), std::vector<std::string>{});  // Z was read before
         return false;
       },
       {}, {}},
      {"a comparison from inside a comparison",
       [&](TReentrant& r, TReentrant& o) {
         r.Z = 6;
         o.Z = 7;
         std::vector<std::string> inner;
         // The inner comparison uses the same tracker and the same map as the outer one, so any
         // working storage they shared would mix the values 6 and 7 or lose a name.
         r.OnReadA = [&] { inner = changes(o); };
         EXPECT_EQ(changes(r), std::vector<std::string>{"Z"});
         EXPECT_EQ(inner, std::vector<std::string>{"Z"});
         return false;
       },
       {"Z"}, {"Z"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // Fresh objects for each case, both captured with Z at 0, so the rows do not depend on one
    // another.
    TReentrant r, o;
    tracker->Capture(&r, map);
    tracker->Capture(&o, map);
    const bool raised = c.Run(r, o);
    // The title decides whether an error is expected: a row whose capture raises must have the
    // letters fail in its title, and no other row may.
    EXPECT_EQ(raised, std::string(c.Title).find("fail") != std::string::npos);
    EXPECT_EQ(changes(r), c.ChangesOfR);
    EXPECT_EQ(changes(o), c.ChangesOfO);
    // These objects do not report their destruction, so their entries are dropped before they go
    // out of scope.
    tracker->Purge(&r);
    tracker->Purge(&o);
  }
  tracker->Free();
}

// ---------------------------------------------------------------------------------------------

TEST_F(SnapshotTrackerTest, SelfTrackerStoresTheSnapshotInTheObject) {
  auto* tracker = new TDvSelfTracker();
  TEmployee e;
  e.ID = 1;
  e.Name = "Dana";
  e.Department = "Engineering";
  e.Salary = 85000;
  tracker->MarkDirty(&e, "Name");  // before the capture: forgotten by it
  // The mark reached the object although the tracker has no entry for it yet.
  EXPECT_EQ(e.Marked, TUTF8StringArray{"Name"});
  tracker->Capture(&e, Map(TEmployee::StaticClass()));
  EXPECT_EQ(e.Stores, 1);
  EXPECT_TRUE(e.Marked.empty());
  ASSERT_TRUE(e.HasSnapshot);
  ASSERT_EQ(e.Snapshot.size(), 4u);
  EXPECT_TRUE(VarSameValue(e.Snapshot[1], Variant("Dana")));
  EXPECT_TRUE(VarSameValue(e.Snapshot[3], Variant(85000.0)));
  auto* state = dynamic_cast<TDvSelfState*>(tracker->Entries(0)->State());
  ASSERT_NE(state, nullptr);
  // The entry refers to the object's tracking interface; the values themselves are kept by the
  // object.
  EXPECT_EQ(state->Tracking, static_cast<IDvDirtyTracking*>(&e));

  EXPECT_EQ(Changes(tracker, &e), std::vector<std::string>{});
  e.Salary = 92000;
  EXPECT_EQ(Changes(tracker, &e), std::vector<std::string>{"Salary"});
  EXPECT_EQ(SetColumns(&e, {"Salary"}), (std::vector<std::string>{"ID", "Salary"}));

  // Marks go to the object, not to the entry; changed and marked is reported once.
  tracker->MarkDirty(&e, "salary");
  tracker->MarkDirty(&e, "Department");
  EXPECT_EQ(e.Marked, (TUTF8StringArray{"salary", "Department"}));
  EXPECT_EQ(tracker->Entries(0)->Marked().GetCount(), 0);
  // The mark salary merges with the compared Salary under the property's spelling. Department is
  // there through its mark alone, since its value is unchanged.
  EXPECT_EQ(Changes(tracker, &e), (std::vector<std::string>{"Department", "Salary"}));

  // After a save: a new snapshot, no marks.
  tracker->Capture(&e, Map(TEmployee::StaticClass()));
  EXPECT_EQ(e.Stores, 2);
  EXPECT_EQ(e.Clears, 0);  // a replaced entry is not released
  EXPECT_EQ(Changes(tracker, &e), std::vector<std::string>{});
  tracker->MarkDirty(&e, "Department");
  EXPECT_EQ(SetColumns(&e, Changes(tracker, &e)), (std::vector<std::string>{"ID", "Department"}));

  // The object dropped its own snapshot: every updatable property, in field-map order.
  e.ClearSnapshot();
  // The entry still exists, so the answer is not untracked; but the object hands back no snapshot,
  // and with nothing to compare, a full list is the answer that loses no edit.
  EXPECT_EQ(Changes(tracker, &e), (std::vector<std::string>{"ID", "Name", "Department", "Salary"}));

  tracker->MarkDirty(nullptr, "Name");
  TProduct plain;  // no IDvDirtyTracking: never tracked, marks go nowhere
  tracker->MarkDirty(&plain, "Name");
  tracker->Capture(&plain, Map(TProduct::StaticClass()));
  EXPECT_EQ(Changes(tracker, &plain), std::vector<std::string>{"untracked"});
  EXPECT_EQ(tracker->EntryCount(), 1);
  tracker->Purge(&e);
  tracker->Free();
}

TEST_F(SnapshotTrackerTest, SelfTrackerReleasingAnEntryClearsTheObjectsSnapshot) {
  struct TCase {
    const char* Title;
    void (*Release)(TDvSelfTracker*, TEmployee*, TEmployee*);
    int ClearsA, ClearsB;
    bool FreesTracker;
  };
  // Each way of dropping an entry must call ClearSnapshot on the object concerned once and leave
  // the other object alone.
  const std::vector<TCase> cases = {
      {"discard", [](TDvSelfTracker* t, TEmployee* a, TEmployee*) { t->Discard(a); }, 1, 0, false},
      {"purge", [](TDvSelfTracker* t, TEmployee*, TEmployee* b) { t->Purge(b); }, 0, 1, false},
      {"purge all", [](TDvSelfTracker* t, TEmployee*, TEmployee*) { t->PurgeAll(); }, 1, 1, false},
      {"eviction", [](TDvSelfTracker* t, TEmployee*, TEmployee*) {
         // With a and b held and a limit of 2, capturing c pushes out a, which was captured first.
         // c is purged before the lambda ends because the tracker would otherwise call
         // ClearSnapshot later on an object that no longer exists.
         TEmployee c;
         t->SetMaxEntries(2);
         t->Capture(&c, Map(TEmployee::StaticClass()));
         t->Purge(&c);
       }, 1, 0, false},
      {"tracker freed", [](TDvSelfTracker* t, TEmployee*, TEmployee*) { t->Free(); }, 1, 1, true},
      {"tracker deleted", [](TDvSelfTracker* t, TEmployee*, TEmployee*) { delete t; }, 1, 1, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    auto* tracker = new TDvSelfTracker();
    TEmployee a, b;
    tracker->Capture(&a, Map(TEmployee::StaticClass()));
    tracker->Capture(&b, Map(TEmployee::StaticClass()));
    c.Release(tracker, &a, &b);
    EXPECT_EQ(a.Clears, c.ClearsA);
    EXPECT_EQ(b.Clears, c.ClearsB);
    EXPECT_EQ(a.HasSnapshot, c.ClearsA == 0);
    EXPECT_EQ(b.HasSnapshot, c.ClearsB == 0);
    // The tracker no longer exists in these cases, so nothing below may touch it.
    if (c.FreesTracker) continue;
    if (c.ClearsA) {
      EXPECT_EQ(Changes(tracker, &a), std::vector<std::string>{"untracked"});
    }
    tracker->PurgeAll();
    tracker->Free();
  }
}

TEST_F(SnapshotTrackerTest, SelfTrackerNeverCallsAFreedObservedObject) {
  auto* tracker = new TDvSelfTracker();
  auto* gone = new TObservedEmployee();
  auto* kept = new TObservedEmployee();
  tracker->Capture(gone, Map(TObservedEmployee::StaticClass()));
  tracker->Capture(kept, Map(TObservedEmployee::StaticClass()));
  gone->Free();  // the entry goes without ClearSnapshot
  // The count must be 1 before the entry at index 0 is looked at; that entry must belong to the
  // object still alive.
  ASSERT_EQ(tracker->EntryCount(), 1);
  EXPECT_EQ(tracker->Entries(0)->Obj(), kept);
  kept->Name = "x";
  EXPECT_EQ(Changes(tracker, kept), std::vector<std::string>{"Name"});
  tracker->Free();  // releases the live object's entry
  // The tracker is freed before kept, so the object is still there to receive the call and to have
  // its counter read.
  EXPECT_EQ(kept->Clears, 1);
  kept->Free();
}

}  // namespace
