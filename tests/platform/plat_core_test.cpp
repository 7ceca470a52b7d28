// Object model, run-time type information, components, collections, lists and formatting.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "Classes.h"

// The ordinals run from 0 to 2, and a set of them is a bit mask with bit n for ordinal n: shLight
// is 1, shMedium 2 and shDark 4. The set tests below rely on this, so 5 means shLight with shDark
// and 7 is the full set.
enum TShade { shLight, shMedium, shDark };
DV_ENUM(TShade, shLight, shMedium, shDark)
using TShades = TSet<TShade>;

class TBase : public TObject {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TBase, TObject, DV_PROP(ID), DV_PROP(Name));
};

// Offers a property for each type kind that the tests look up by name, along with the different
// ways a property can be read and can tell whether it is stored.
class TDerived : public TBase {
public:
  TShade Shade = shLight;
  TShades Shades;
  double Ratio = 0;
  TDateTime Stamp;
  int64_t Big = 0;
  bool Flag = false;
  Variant Extra;
  std::string Wide;
  TBase* Link = nullptr;
  // Not a property itself. Ratio names it as its stored flag, so IsStoredProp reads it and
  // SetStoredField writes it.
  bool FHasRatio = false;
  bool NameStored() const { return !Name.empty(); }
  // Backs the property Twice, which has no setter and is therefore read-only.
  int32_t GetDouble() const { return ID * 2; }
  // The order here is the order GetPropList must return. Name and Wide are both std::string, so
  // Kind(tkUString) is what makes Wide a UnicodeString instead of an AnsiString. Label publishes
  // the field Name under a second name and asks NameStored whether it is stored.
  DV_PUBLISH(TDerived, TBase, DV_PROP(Shade), DV_PROP(Shades), DV_PROP(Ratio).Stored(&Self::FHasRatio),
             DV_PROP(Stamp), DV_PROP(Big), DV_PROP(Flag), DV_PROP(Extra), DV_PROP(Wide).Kind(tkUString),
             DV_PROP(Link), DV_PROP_R(Twice, GetDouble), DV_PROP_F(Label, Name).Stored(&Self::NameStored));
};

// Has no base in common with TObject, so it can show that a class reports an interface and that a
// TObject pointer can be cast across to it.
class IMarker {
public:
  virtual ~IMarker() = default;
};
class TMarked : public TDerived, public IMarker {
public:
  DV_CLASS(TMarked, TDerived);
};

// Inherited properties come first, then the class's own in the order they were published. The
// lookup by name ignores case and returns nullptr for an unknown name, so callers must test the
// result before using it.
TEST(PlatformRtti, PropertyListRootFirstInDeclarationOrder) {
  std::vector<std::string> names;
  for (PPropInfo p : GetPropList(TDerived::StaticClass())) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "Name", "Shade", "Shades", "Ratio", "Stamp", "Big", "Flag",
                                             "Extra", "Wide", "Link", "Twice", "Label"}));
  EXPECT_EQ(GetPropInfo(TDerived::StaticClass(), "sHaDe")->Name, "Shade");
  EXPECT_EQ(GetPropInfo(TDerived::StaticClass(), "nope"), nullptr);
}

// A kind can cover several types: Ratio and Stamp are both tkFloat, and just the type name tells
// Double from TDateTime.
TEST(PlatformRtti, KindsFollowThePlatformOrdinals) {
  struct Case {
    const char* Prop;
    TTypeKind Kind;
    const char* TypeName;
  } cases[] = {{"ID", tkInteger, "LongInt"},    {"Name", tkAString, "AnsiString"}, {"Shade", tkEnumeration, "TShade"},
               {"Shades", tkSet, "set of TShade"}, {"Ratio", tkFloat, "Double"},   {"Stamp", tkFloat, "TDateTime"},
               {"Big", tkInt64, "Int64"},       {"Flag", tkBool, "Boolean"},      {"Extra", tkVariant, "Variant"},
               {"Wide", tkUString, "UnicodeString"}, {"Link", tkClass, "TBase"}};
  for (const auto& c : cases) {
    PPropInfo p = GetPropInfo(TDerived::StaticClass(), c.Prop);
    // Ends the test here, since the lines below dereference p.
    ASSERT_NE(p, nullptr) << c.Prop;
    EXPECT_EQ(p->Kind(), c.Kind) << c.Prop;
    EXPECT_EQ(p->PropType->Name, c.TypeName) << c.Prop;
  }
  // Pins the numeric values, so inserting or reordering enumerators of TTypeKind makes the test
  // fail.
  EXPECT_EQ(static_cast<int>(tkUString), 24);
  EXPECT_EQ(static_cast<int>(tkQWord), 20);
  EXPECT_EQ(TypeKindName(tkQWord), "tkQWord");
}

// Each accessor demands the matching kind and converts nothing: an integer cannot be read as a
// string, nor an Int64 as a float.
TEST(PlatformRtti, TypedAccessAndKindMismatch) {
  TDerived d;
  auto* cls = TDerived::StaticClass();
  SetOrdProp(&d, GetPropInfo(cls, "ID"), 21);
  SetStrProp(&d, GetPropInfo(cls, "Name"), "abc");
  SetInt64Prop(&d, GetPropInfo(cls, "Big"), INT64_MIN);
  SetFloatProp(&d, GetPropInfo(cls, "Ratio"), 1.25);
  // Enumeration names are matched without regard to case.
  SetEnumProp(&d, GetPropInfo(cls, "Shade"), "SHDARK");
  EXPECT_EQ(d.ID, 21);
  EXPECT_EQ(d.Name, "abc");
  EXPECT_EQ(d.Big, INT64_MIN);
  EXPECT_EQ(d.Ratio, 1.25);
  EXPECT_EQ(d.Shade, shDark);
  // ID was set to 21 above, and the getter behind Twice doubles it.
  EXPECT_EQ(GetOrdProp(&d, GetPropInfo(cls, "Twice")), 42);

  EXPECT_THROW(GetStrProp(&d, GetPropInfo(cls, "ID")), EPropertyError);
  EXPECT_THROW(SetOrdProp(&d, GetPropInfo(cls, "Name"), 1), EPropertyError);
  EXPECT_THROW(GetFloatProp(&d, GetPropInfo(cls, "Big")), EPropertyError);
  EXPECT_THROW(SetOrdProp(&d, GetPropInfo(cls, "Twice"), 1), EPropertyError);           // read-only
  EXPECT_THROW(SetOrdProp(&d, GetPropInfo(cls, "ID"), INT64_C(1) << 40), EPropertyError);  // out of range
  // The last ordinal is shDark with 2, so 3 is the first one out of range.
  EXPECT_THROW(SetOrdProp(&d, GetPropInfo(cls, "Shade"), 3), EPropertyError);
  // The three elements use the bits 1, 2 and 4, so the largest valid mask is 7, and 8 sets a bit
  // with no element behind it.
  EXPECT_THROW(SetOrdProp(&d, GetPropInfo(cls, "Shades"), 8), EPropertyError);
  EXPECT_THROW(SetEnumProp(&d, GetPropInfo(cls, "Shade"), "shPurple"), EPropertyError);

  TBase b;  // a property of TDerived never touches a TBase
  // TBase has no Shade, so without a check of the instance's class the read would go past the end
  // of b.
  EXPECT_THROW(GetOrdProp(&b, GetPropInfo(cls, "Shade")), EPropertyError);
}

class TSingleHolder : public TObject {
public:
  float F = 0;
  DV_PUBLISH(TSingleHolder, TObject, DV_PROP(F));
};

// Range and precision are treated differently: a double too large for a float is refused, while
// one that merely loses digits is rounded.
TEST(PlatformRtti, SingleRefusesAValueBeyondItsRange) {
  TSingleHolder h;
  PPropInfo f = GetPropInfo(TSingleHolder::StaticClass(), "F");
  const double inf = std::numeric_limits<double>::infinity();
  // The first value is the largest finite float. Infinities pass because a float can represent
  // them.
  for (double ok : {3.4028234663852886e38, -1.5, inf, -inf}) {
    SetFloatProp(&h, f, ok);
    EXPECT_EQ(static_cast<float>(ok), h.F) << ok;
  }
  // A known value, so that the checks below can show a refused write leaves the field as it was.
  h.F = 2;
  // The range has to be checked before the cast, because converting a double beyond the float
  // range is undefined behaviour in C++. 1e39 lies just above the limit of about 3.4e38.
  for (double bad : {1e39, -1e39, 1.7976931348623157e308}) {
    EXPECT_THROW(SetFloatProp(&h, f, bad), EPropertyError) << bad;
    EXPECT_THROW(SetPropValue(&h, f, Variant(bad)), EPropertyError) << bad;
    EXPECT_EQ(2.0f, h.F);
    EXPECT_THROW(Variant::OfType(varSingle, Variant(bad)), EVariantTypeCastError) << bad;
  }
  // 0.1 has no exact float, so the nearest one is kept and read back widened to double.
  EXPECT_EQ(Variant::OfType(varSingle, Variant(0.1)).AsDouble(), static_cast<double>(0.1f));
}

TEST(PlatformRtti, ObjectPropertyChecksTheClass) {
  TDerived d;
  TBase b;
  PPropInfo link = GetPropInfo(TDerived::StaticClass(), "Link");
  SetObjectProp(&d, link, &b);
  EXPECT_EQ(d.Link, &b);
  SetObjectProp(&d, link, nullptr);
  EXPECT_EQ(d.Link, nullptr);
  TStringList notABase;
  // The object's class is checked against the property's class TBase. Otherwise Link would hold a
  // pointer to an unrelated type. Setting nullptr, as above, is allowed.
  EXPECT_THROW(SetObjectProp(&d, link, &notABase), EPropertyError);
}

// Covers the three sources of the stored state: a constant, which is true for ID where nothing was
// specified, a field of the object, and a method that is asked each time.
TEST(PlatformRtti, StoredAccess) {
  TDerived d;
  auto* cls = TDerived::StaticClass();
  EXPECT_EQ(GetPropInfo(cls, "ID")->StoredKind, skConstant);
  EXPECT_TRUE(IsStoredProp(&d, GetPropInfo(cls, "ID")));
  PPropInfo ratio = GetPropInfo(cls, "Ratio");
  EXPECT_EQ(ratio->StoredKind, skField);
  EXPECT_FALSE(IsStoredProp(&d, ratio));
  SetStoredField(&d, ratio, true);
  EXPECT_TRUE(d.FHasRatio);
  PPropInfo label = GetPropInfo(cls, "Label");
  EXPECT_EQ(label->StoredKind, skMethod);
  // Name is still empty, so NameStored returns false. Once it is set to "x" below, the answer
  // changes without any write to the property info.
  EXPECT_FALSE(IsStoredProp(&d, label));
  d.Name = "x";
  EXPECT_TRUE(IsStoredProp(&d, label));
  SetStoredField(&d, label, false);  // a method is never written
  EXPECT_EQ(d.Name, "x");
}

// Each row is checked in both directions. The text lists the elements in ordinal order, so 5,
// which is 1 + 4, becomes "[shLight,shDark]".
TEST(PlatformRtti, SetAndEnumerationTextsBothWays) {
  const TTypeInfo* setType = GetPropInfo(TDerived::StaticClass(), "Shades")->PropType;
  struct Case {
    uint32_t Bits;
    const char* Text;
  } cases[] = {{0, "[]"}, {1, "[shLight]"}, {5, "[shLight,shDark]"}, {7, "[shLight,shMedium,shDark]"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SetToString(setType, c.Bits), c.Text);
    EXPECT_EQ(StringToSet(setType, c.Text), c.Bits);
  }
  // Reading is more tolerant than writing: the brackets may be absent, blanks around names are
  // skipped, and neither order nor case matters.
  EXPECT_EQ(StringToSet(setType, " shdark , SHLIGHT "), 5u);
  EXPECT_EQ(SetToString(setType, 5, false), "shLight,shDark");
  EXPECT_THROW(StringToSet(setType, "[shLight,bogus]"), EPropertyError);
  // The element type of the set, which is the enumeration itself.
  const TTypeInfo* e = setType->CompType;
  EXPECT_EQ(GetEnumName(e, 1), "shMedium");
  EXPECT_EQ(GetEnumValue(e, "SHMEDIUM"), 1);
  // An unknown name gives -1, whereas an ordinal without a name raises, so callers of GetEnumValue
  // have to test its result.
  EXPECT_EQ(GetEnumValue(e, "none"), -1);
  EXPECT_THROW(GetEnumName(e, 3), EPropertyError);
}

TEST(PlatformObjects, ClassMetadata) {
  TClass c = TMarked::StaticClass();
  EXPECT_EQ(c->ClassName(), "TMarked");
  EXPECT_EQ(c->ClassParent(), TDerived::StaticClass());
  EXPECT_TRUE(c->InheritsFrom(TBase::StaticClass()));
  EXPECT_FALSE(TBase::StaticClass()->InheritsFrom(c));
  EXPECT_TRUE(c->Implements<IMarker>());
  EXPECT_FALSE(TDerived::StaticClass()->Implements<IMarker>());
  EXPECT_FALSE(c->IsComponent());
  EXPECT_TRUE(TComponent::StaticClass()->IsComponent());
  // Creates the object through its class reference, with the type known only at run time. The
  // caller owns it and releases it with Free.
  TObject* o = c->Create();
  EXPECT_EQ(o->ClassName(), "TMarked");
  // A cast across the object: IMarker is a second base of TMarked and not a base of TObject, so it
  // needs the dynamic type.
  EXPECT_NE(dynamic_cast<IMarker*>(o), nullptr);
  o->Free();
  // TStrings is abstract, so its class reference exists but refuses to create an instance.
  EXPECT_THROW(TStrings::StaticClass()->Create(), EAbstractError);
}

namespace {
// Counts the removals that TWatcher acted on. The tests share it, so a test that checks it sets it
// to 0 first.
int gNotified = 0;
}

class TWatcher : public TComponent {
public:
  using TComponent::TComponent;
  TComponent* Watched = nullptr;
  // Registers this object with c, so that c calls Notification when it is destroyed. The pointer
  // is set first because Notification compares against it.
  void Watch(TComponent* c) {
    Watched = c;
    c->FreeNotification(this);
  }
  DV_CLASS(TWatcher, TComponent);

protected:
  void Notification(TComponent* c, TOperation op) override {
    // Removals of other components are ignored. Clearing the pointer keeps Watched from dangling
    // after the watched component has gone.
    if (op == opRemove && c == Watched) {
      Watched = nullptr;
      ++gNotified;
    }
  }
};

TEST(PlatformComponents, FreeNotificationInBothOrders) {
  gNotified = 0;
  auto* a = new TWatcher();
  auto* b = new TWatcher();
  a->Watch(b);
  delete b;  // the watched one dies first
  EXPECT_EQ(a->Watched, nullptr);
  EXPECT_EQ(gNotified, 1);
  delete a;

  auto* c = new TWatcher();
  auto* d = new TWatcher();
  c->Watch(d);
  delete c;  // the watcher dies first: d must not notify the freed c
  delete d;
  // Still the 1 from the first half, as the destruction of d had no watcher left to tell.
  EXPECT_EQ(gNotified, 1);
}

// Told that its watched component goes, frees its victim, which is linked to the same component.
class TCascade : public TComponent {
public:
  using TComponent::TComponent;
  TComponent* Watched = nullptr;
  TComponent* Victim = nullptr;
  DV_CLASS(TCascade, TComponent);

protected:
  void Notification(TComponent* c, TOperation op) override {
    if (op != opRemove) return;
    // Freeing the victim below re-enters this method with c as the victim, since the test links
    // the two. This line then clears the pointer while the outer call is still running.
    if (c == Victim) Victim = nullptr;
    if (c == Watched) {
      Watched = nullptr;
      // Runs while the watched component is going through its linked components, and the victim's
      // destructor removes it from that same list.
      if (Victim) Victim->Free();
    }
  }
};

// The source has the killer and then the victim linked to it. The killer's turn destroys the
// victim, so the source must work from the list as it stands now: walking a copy made beforehand
// would call a freed object.
TEST(PlatformComponents, ANotificationMayFreeAnotherLinkedComponent) {
  gNotified = 0;
  auto* source = new TComponent();
  auto* killer = new TCascade();
  auto* victim = new TWatcher();
  killer->Watched = source;
  source->FreeNotification(killer);
  killer->Victim = victim;
  // Links the killer to the victim as well, so that the victim's end clears killer->Victim, which
  // is checked below.
  victim->FreeNotification(killer);
  victim->Watch(source);  // linked to the source after the killer
  delete source;          // the killer frees the victim before the victim's turn comes
  EXPECT_EQ(killer->Watched, nullptr);
  EXPECT_EQ(killer->Victim, nullptr);
  EXPECT_EQ(gNotified, 0);  // the victim, freed first, was never told
  delete killer;
}

TEST(PlatformComponents, OwnerFreesOwnedAndConstructionThroughClass) {
  auto* owner = new TComponent();
  // Constructs through the class reference with an owner, which takes over the lifetime. The child
  // must not be deleted separately.
  TComponent* child = TWatcher::StaticClass()->CreateComponent(owner);
  child->SetName("Kid");
  EXPECT_EQ(child->Owner(), owner);
  // Component names are found without regard to case.
  EXPECT_EQ(owner->FindComponent("KID"), child);
  auto* other = new TWatcher();
  other->Watch(child);
  delete owner;  // frees the child, which notifies the watcher
  // The child told its watcher on the way out, although its owner deleted it and not the test
  // itself.
  EXPECT_EQ(other->Watched, nullptr);
  delete other;
}

// Keeps just the address of the object that reports ooFree. That object is being destroyed, so the
// address is for comparison and must not be dereferenced.
class TObserverProbe : public IFPObserver {
public:
  TObject* Freed = nullptr;
  void FPOObservedChanged(TObject* s, TFPObservedOperation op, void*) override {
    if (op == ooFree) Freed = s;
  }
};

TEST(PlatformComponents, ObservedObjectReportsDestruction) {
  TObserverProbe probe;
  auto* p = new TStringList();
  // Converted to TObject* while the list is alive, so that it can be compared with the pointer the
  // observer is given.
  TObject* addr = p;
  p->FPOAttachObserver(&probe);
  delete p;
  EXPECT_EQ(probe.Freed, addr);
}

// Observers are told once each, in the order they came, also after the first one went.
TEST(PlatformComponents, ObserversAreToldOnceEachInTheirOrder) {
  struct TOrderProbe : IFPObserver {
    std::vector<int>* Told = nullptr;
    int Id = 0;
    void FPOObservedChanged(TObject*, TFPObservedOperation op, void*) override {
      if (op == ooFree) Told->push_back(Id);
    }
  };
  std::vector<int> told;
  TOrderProbe a, b, c, d;
  int id = 0;
  // Numbers the probes 1 to 4 and points them all at one vector, which then records the order of
  // the calls.
  for (TOrderProbe* o : {&a, &b, &c, &d}) {
    o->Told = &told;
    o->Id = ++id;
  }
  auto* p = new TStringList();
  p->FPOAttachObserver(&a);
  p->FPOAttachObserver(&b);
  p->FPOAttachObserver(&c);
  p->FPOAttachObserver(&a);  // attached once only
  p->FPODetachObserver(&a);  // the first goes, the others keep their order
  p->FPODetachObserver(&d);  // one that never came changes nothing
  p->FPOAttachObserver(&d);
  p->FPOAttachObserver(&a);
  p->FPODetachObserver(&c);
  delete p;
  // The list goes from a, b, c to b, c when a is detached, then to b, c, d, a, and loses c at the
  // end. That leaves b, d, a, which are the numbers 2, 4, 1.
  EXPECT_EQ(told, (std::vector<int>{2, 4, 1}));
}

// Detaches itself when freed; told of the observed object's destruction, frees its victim.
class TCascadeObserver : public IFPObserver {
public:
  explicit TCascadeObserver(TPersistent* aSource) : FSource(aSource) { aSource->FPOAttachObserver(this); }
  virtual ~TCascadeObserver() {
    // Detaches only while the source is alive. FSource is null once the source has reported its
    // end, and it must not be touched after that.
    if (FSource) FSource->FPODetachObserver(this);
  }
  TCascadeObserver* Victim = nullptr;
  bool Told = false;
  void FPOObservedChanged(TObject*, TFPObservedOperation op, void*) override {
    if (op != ooFree) return;
    Told = true;
    // Cleared so that this object's own destructor does not call into the source, which is gone by
    // then.
    FSource = nullptr;
    // The victim has not been told yet, so its FSource is still set and its destructor detaches it
    // from the source in the middle of the source's round of calls. Deleting a null Victim does
    // nothing.
    delete Victim;
  }

private:
  TPersistent* FSource;
};

TEST(PlatformComponents, AnObserverMayFreeAnotherObserverWhenTold) {
  auto* source = new TStringList();
  TCascadeObserver first(source);
  // Attached after the first observer, so its turn would come second. It is owned through Victim
  // and freed when the first one is told.
  first.Victim = new TCascadeObserver(source);
  delete source;  // the first frees the second, which detaches itself before its turn
  EXPECT_TRUE(first.Told);
}

class TItem : public TCollectionItem {
public:
  std::string Text;
  DV_PUBLISH(TItem, TCollectionItem, DV_PROP(Text));
};

TEST(PlatformCollections, AddDeleteMoveAndIds) {
  // The collection creates its items from this class, which is what makes the static casts of
  // Add's result valid.
  TCollection c(TItem::StaticClass());
  auto* a = static_cast<TItem*>(c.Add());
  auto* b = static_cast<TItem*>(c.Add());
  auto* x = static_cast<TItem*>(c.Add());
  EXPECT_EQ(a->ID(), 0);
  EXPECT_EQ(x->ID(), 2);
  c.Delete(0);
  EXPECT_EQ(static_cast<TItem*>(c.Add())->ID(), 3);  // ids are never reused
  // The order is now b, x and the new item. Moving x to index 0 shifts b to 1.
  x->SetIndex(0);
  EXPECT_EQ(c.Items(0), x);
  EXPECT_EQ(c.Items(1), b);
  EXPECT_THROW(c.Items(9), EListError);
  delete b;  // an item freed alone leaves its collection
  // x and the item with ID 3 remain.
  EXPECT_EQ(c.Count(), 2);

  // Moved to another collection: at its end, with that collection's next ID; only an item of
  // its item class.
  TCollection other(TItem::StaticClass());
  // Takes ID 0 in the other collection, so x arrives there as number 1 and gives up its old ID 2.
  other.Add();
  x->SetCollection(&other);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(other.Items(1), x);
  EXPECT_EQ(x->ID(), 1);
  TCollection plain(TCollectionItem::StaticClass());
  TCollectionItem* bare = plain.Add();
  // A plain TCollectionItem is not a TItem. Accepting it would break code that casts the items of
  // this collection to TItem.
  EXPECT_THROW(bare->SetCollection(&other), EListError);
  EXPECT_EQ(bare->Collection(), &plain);
  // A null collection releases the item. Nothing owns it any more, so the test has to delete it.
  x->SetCollection(nullptr);
  EXPECT_EQ(other.Count(), 1);
  delete x;
}

// TakeItems sets the contents aside without freeing them. The caller then either returns them with
// PutBackItems, which undoes whatever was added meanwhile, or destroys them with FreeTakenItems.
TEST(PlatformCollections, TakenItemsComeBackWithTheirIdsOrAreFreed) {
  TCollection c(TItem::StaticClass());
  c.Add();
  auto* a = static_cast<TItem*>(c.Add());
  auto* b = static_cast<TItem*>(c.Add());
  // Leaves a and b with the IDs 1 and 2, so the checks below can tell kept IDs from ones counted
  // afresh from 0.
  c.Delete(0);
  TCollection::TTakenItems taken = c.TakeItems();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(a->Collection(), nullptr);
  EXPECT_EQ(c.Add()->ID(), 3);  // a refill goes on counting
  c.PutBackItems(taken);        // frees the refill
  ASSERT_EQ(c.Count(), 2);
  EXPECT_EQ(c.Items(0), a);
  EXPECT_EQ(c.Items(1), b);
  EXPECT_EQ(a->ID(), 1);
  EXPECT_EQ(b->Collection(), &c);
  EXPECT_EQ(c.Add()->ID(), 3);  // the counter as it was when the items were taken

  TObserverProbe probe;
  // a can no longer be inspected once it is freed, so an observer records its destruction.
  a->FPOAttachObserver(&probe);
  taken = c.TakeItems();
  c.FreeTakenItems(taken);
  EXPECT_EQ(probe.Freed, a);
  EXPECT_TRUE(taken.Items.empty());
  EXPECT_EQ(c.Count(), 0);
}

TEST(PlatformStrings, TextAndCommaText) {
  TStringList s;
  // Mixes the three line-break styles CRLF, CR and LF. The final break ends the third line and
  // does not begin a fourth, and Text writes each one back as LF.
  s.SetText("a\r\nb\rc\n");
  EXPECT_EQ(s.Count(), 3);
  EXPECT_EQ(s.Text(), "a\nb\nc\n");
  // The blank after the first comma is skipped, quotes keep the blank inside "y z", and a doubled
  // quote stands for one quote. On writing, just the items that need quotes get them, so x stays
  // bare.
  s.SetCommaText("x, \"y z\",\"q\"\"uote\"");
  ASSERT_EQ(s.Count(), 3);
  EXPECT_EQ(s[1], "y z");
  EXPECT_EQ(s[2], "q\"uote");
  EXPECT_EQ(s.CommaText(), "x,\"y z\",\"q\"\"uote\"");
  TStringList sorted;
  sorted.SetSorted(true);
  sorted.Add("b");
  sorted.Add("A");
  sorted.Add("B");  // ignored: duplicates ignoring case
  EXPECT_EQ(sorted.CommaText(), "A,b");
  // The search in the sorted list ignores case too, so "a" finds "A".
  EXPECT_EQ(sorted.IndexOf("a"), 0);
}

TEST(PlatformLists, OwnershipOnClear) {
  TObserverProbe probe;
  auto* owned = new TStringList();
  owned->FPOAttachObserver(&probe);
  {
    // Owns its objects by default, so leaving this scope frees the string list, and the probe sees
    // it.
    TObjectList l;
    l.Add(owned);
  }
  EXPECT_EQ(probe.Freed, owned);
  // Lives on the stack, so a list that freed it would be deleting memory that did not come from
  // new. TFPList does not own its entries, and the two object lists are told not to by passing
  // false.
  TStringList kept;
  {
    TFPList l;
    l.Add(&kept);
    TObjectList notOwning(false);
    notOwning.Add(&kept);
    TFPObjectList fpNotOwning(false);
    fpNotOwning.Add(&kept);
  }
  EXPECT_EQ(kept.Count(), 0);  // still alive
  EXPECT_TRUE(TObjectList::StaticClass()->InheritsFrom(TList::StaticClass()));
}

// Each specifier is checked against its argument. A wrong type, a missing argument and an
// unsupported specifier such as %x all raise EFormatError instead of producing odd text.
TEST(PlatformFormat, CheckedSpecifiers) {
  EXPECT_EQ(Format("%s.%s: %s", {"A", "B", "c"}), "A.B: c");
  EXPECT_EQ(Format("%d%% of %s", {50, "x"}), "50% of x");
  EXPECT_THROW(Format("%s", {1}), EFormatError);
  EXPECT_THROW(Format("%d", {"x"}), EFormatError);
  EXPECT_THROW(Format("%s %s", {"x"}), EFormatError);
  EXPECT_THROW(Format("%x", {1}), EFormatError);
  // The second argument is the number of digits: ABC is padded with zeros to 16.
  EXPECT_EQ(IntToHex(0xABCULL, 16), "0000000000000ABC");
  EXPECT_EQ(FloatToScientific(1.5), "1.5000000000000000E+000");
  // The value is 1.5 / 1024 and therefore exact in binary, which is why the digits end in zeros.
  EXPECT_EQ(FloatToScientific(-0.00146484375), "-1.4648437500000000E-003");
}

TEST(PlatformDateTime, EncodeDecodeAndIso) {
  TDateTime d = EncodeDateTime(2024, 2, 29, 13, 5, 9, 250);
  // Dates count days from 1899-12-30, so 1899-12-31 is 1 and 1900-01-01 is 2.
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30).Value, 0.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1900, 1, 1).Value, 2.0);
  int y, m, dd, h, mi, s, ms;
  DecodeDateTime(d, y, m, dd, h, mi, s, ms);
  // The milliseconds survive the trip through a floating-point day count, although the ISO text
  // below leaves them out.
  EXPECT_EQ((std::vector<int>{y, m, dd, h, mi, s, ms}), (std::vector<int>{2024, 2, 29, 13, 5, 9, 250}));
  EXPECT_EQ(DateTimeToISO(d), "2024-02-29T13:05:09");
  std::string g = GUIDToString(CreateGUID());
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(g.size(), 38u);
  EXPECT_NE(g, GUIDToString(CreateGUID()));
}

TEST(PlatformVariants, ConversionsArraysAndSameValue) {
  EXPECT_EQ(Variant(42).VType(), varInteger);
  EXPECT_EQ(Variant(int64_t(1) << 40).VType(), varInt64);
  EXPECT_EQ(Variant("x").VType(), varString);
  EXPECT_EQ(Variant::Null().VType(), varNull);
  // Text that spells a number converts, while other text, Null and a value too wide for the target
  // all raise.
  EXPECT_EQ(Variant("12").AsInteger(), 12);
  EXPECT_THROW(Variant("abc").AsInteger(), EVariantTypeCastError);
  EXPECT_THROW(Variant::Null().AsInt64(), EVariantTypeCastError);
  EXPECT_THROW(Variant(int64_t(1) << 40).AsInteger(), EVariantTypeCastError);

  Variant a = Variant::CreateArray({{0, 1}, {0, 2}});
  EXPECT_EQ(a.DimCount(), 2);
  EXPECT_EQ(a.HighBound(2), 2);
  a.PutElement({1, 2}, 6);
  EXPECT_EQ(a.GetElement({1, 2}).AsInteger(), 6);
  // The first dimension ends at 1, so index 2 is out of range although the second index is valid.
  EXPECT_THROW(a.PutElement({2, 0}, 1), EVariantBadIndexError);
  Variant empty = Variant::CreateArray({{0, -1}});
  EXPECT_EQ(empty.HighBound(1), -1);
  Variant copy = a;
  EXPECT_TRUE(VarSameValue(copy, a));
  copy.PutElement({0, 0}, 1);
  EXPECT_FALSE(VarSameValue(copy, a));  // arrays copy by value

  // Numbers are compared by value across types, so 1 equals 1.0. A boolean or a text never equals
  // a number here, strings differ by case, and Null is not the same as Empty.
  struct Case {
    Variant A, B;
    bool Same;
  } cases[] = {{Variant(1), Variant(int64_t(1)), true}, {Variant(1), Variant(1.0), true},
               {Variant("a"), Variant("A"), false},   {Variant(true), Variant(1), false},
               {Variant(), Variant(), true},          {Variant::Null(), Variant(), false},
               {Variant(2.5), Variant(2.5), true},    {Variant("1"), Variant(1), false}};
  for (const auto& c : cases) EXPECT_EQ(VarSameValue(c.A, c.B), c.Same) << c.A.AsString() << " vs " << c.B.AsString();
}

TEST(PlatformVariants, ElementsOfANonArrayAndBoundsBeyondTheStorageRaise) {
  for (Variant v : {Variant(), Variant::Null(), Variant(5), Variant("x")}) {
    SCOPED_TRACE(v.VType());
    EXPECT_THROW(v.GetElement({0}), EVariantError);
    EXPECT_THROW(v.PutElement({0}, 1), EVariantError);
  }

  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Sizes are chosen to overflow careless arithmetic. 2^32 times 2^32 wraps to 0 in 64 bits, and
  // (2^62 + 1) times 4 wraps to 4, so a product checked only afterwards would look small. The
  // bounds -1..kMax need kMax + 2 elements, more than int64_t can count. High may be one below low
  // for an empty array, but not lower, so 5..3 is refused.
  const struct {
    const char* Name;
    std::vector<std::pair<int64_t, int64_t>> Bounds;
  } refused[] = {
      {"2^64 elements", {{0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}}},
      {"2^64 + 4 elements", {{0, int64_t(1) << 62}, {0, 3}}},
      {"more than the storage holds", {{1, int64_t(1) << 60}}},
      {"the whole 64-bit range", {{kMin, kMax}}},
      {"a count beyond 64 bits", {{-1, kMax}}},
      {"high below low - 1", {{5, 3}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    EXPECT_THROW(Variant::CreateArray(c.Bounds), EVariantError);
  }

  // Bounds at the ends of the range hold their elements.
  Variant top = Variant::CreateArray({{kMax - 1, kMax}, {kMin, kMin}});
  // The first dimension has two indices and the second has one, so this is the second of two
  // cells. The first is never written and stays Empty.
  top.PutElement({kMax, kMin}, 7);
  EXPECT_EQ(top.GetElement({kMax, kMin}).AsInteger(), 7);
  EXPECT_TRUE(top.GetElement({kMax - 1, kMin}).IsEmpty());
  // The distance from the low bound kMax - 1 down to kMin does not fit in int64_t, so the range
  // check cannot rest on a signed subtraction.
  EXPECT_THROW(top.GetElement({kMin, kMin}), EVariantBadIndexError);
  EXPECT_THROW(top.GetElement({kMax, kMax}), EVariantBadIndexError);
  // An empty array at the very top of the range: the high bound is still low - 1, and no index is
  // valid.
  Variant none = Variant::CreateArray({{kMax, kMax - 1}});
  EXPECT_EQ(none.HighBound(1), kMax - 1);
  EXPECT_THROW(none.GetElement({kMax}), EVariantBadIndexError);
}

// Next points to the class that is being defined, so the property's type information refers back
// to TNode itself.
class TNode : public TObject {
public:
  TNode* Next = nullptr;
  char Letter = 0;
  DV_PUBLISH(TNode, TObject, DV_PROP(Next), DV_PROP(Letter));
};

TEST(PlatformRtti, SelfReferenceAndCharRange) {
  PPropInfo next = GetPropInfo(TNode::StaticClass(), "Next");
  EXPECT_EQ(next->PropType->Name, "TNode");
  EXPECT_EQ(next->PropType->ClassType(), TNode::StaticClass());
  TNode n;
  // 0xE9 is 233, above the largest signed char. It must read back as 233 and not as -23, even
  // where plain char is signed.
  SetOrdProp(&n, GetPropInfo(TNode::StaticClass(), "Letter"), 0xE9);
  EXPECT_EQ(GetOrdProp(&n, GetPropInfo(TNode::StaticClass(), "Letter")), 0xE9);
}
