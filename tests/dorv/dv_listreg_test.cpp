/*
 * Exercises the registry that pairs list classes with manipulators, the objects that add, clear,
 * count and fetch items of a list passed in as a plain TObject. Tests register classes through the
 * singleton, look a manipulator up by class and then run it on real lists. Ownership is checked
 * with two global counters, raised in constructors and lowered in destructors, so a leak or an
 * early delete shows up as a wrong number. The fixture drops the singleton and its instance class
 * before and after each test, which keeps registrations from carrying over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Dorv.ListReg.h"

namespace {

// Counts of the test objects alive now. SetUp zeroes them only after ClearInstance, so destructors
// run by that call cannot push a fresh count below zero.
int gLiveItems = 0;
int gLiveManipulators = 0;

class TItem : public TObject {
public:
  TItem() { ++gLiveItems; }
  ~TItem() override { --gLiveItems; }
  DV_CLASS(TItem, TObject);
};

class TMyObjectList : public TObjectList {
public:
  DV_CLASS(TMyObjectList, TObjectList);
};

class TMyFPList : public TFPList {
public:
  DV_CLASS(TMyFPList, TFPList);
};

// A list class of its own, unrelated to the platform's lists.
class TBag : public TObject {
public:
  // A bag owns its items: those still in the vector when the bag dies are freed with it.
  ~TBag() override {
    for (TObject* o : Items) o->Free();
  }
  std::vector<TObject*> Items;
  DV_CLASS(TBag, TObject);
};

class TBagOfThings : public TBag {
public:
  DV_CLASS(TBagOfThings, TBag);
};

// The casts in this class are unchecked, so a caller must pass a TBag or a descendant such as
// TBagOfThings.
class TBagManipulator : public TDvListManipulator {
public:
  TBagManipulator() { ++gLiveManipulators; }
  ~TBagManipulator() override { --gLiveManipulators; }
  void AddItem(TObject* aList, TObject* aItem) override { static_cast<TBag*>(aList)->Items.push_back(aItem); }
  void ClearList(TObject* aList) override {
    for (TObject* o : static_cast<TBag*>(aList)->Items) o->Free();
    // Emptying the vector must follow the frees; otherwise the bag's destructor would free the
    // same pointers again.
    static_cast<TBag*>(aList)->Items.clear();
  }
  int32_t ItemCount(TObject* aList) override { return static_cast<int32_t>(static_cast<TBag*>(aList)->Items.size()); }
  TObject* GetItem(TObject* aList, int32_t aIndex) override {
    // A negative index turns into a huge size_t, so at() throws std::out_of_range for -1 just as
    // it does for an index past the end.
    return static_cast<TBag*>(aList)->Items.at(static_cast<size_t>(aIndex));
  }
  DV_CLASS(TBagManipulator, TDvListManipulator);
};

class TMyListRegistry : public TDvListRegistry {
public:
  using TDvListRegistry::TDvListRegistry;
  DV_CLASS(TMyListRegistry, TDvListRegistry);
};

// Turns the outcome of a call into a string, so that a single EXPECT_EQ checks both the exception
// class and its text. A different standard exception, or none, gives a string that cannot be
// mistaken for an expected message.
template <class E, class Fn>
std::string MessageOf(Fn&& aFn) {
  try {
    aFn();
  } catch (const E& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

class ListRegTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The instance has to go first, because SetInstanceClass raises while one exists.
    TDvListRegistry::ClearInstance();
    TDvListRegistry::SetInstanceClass(nullptr);
    gLiveItems = 0;
    gLiveManipulators = 0;
  }
  void TearDown() override {
    TDvListRegistry::ClearInstance();
    TDvListRegistry::SetInstanceClass(nullptr);
    // With the registry cleared and the test's locals gone, nothing should still hold a test
    // object, so any count other than zero is a leak or a double free.
    EXPECT_EQ(gLiveManipulators, 0) << "manipulators leaked";
    EXPECT_EQ(gLiveItems, 0) << "items leaked";
  }
};

}  // namespace

TEST_F(ListRegTest, TheSingletonStartsWithTheThreeDefaultsInOrder) {
  TDvListRegistry* r = DvListRegistry();
  ASSERT_EQ(r->GetListCount(), 3);
  EXPECT_EQ(r->GetDef(0)->ListClass(), TFPList::StaticClass());
  EXPECT_EQ(r->GetDef(0)->Manipulator()->ClassType(), TDvFPListManipulator::StaticClass());
  EXPECT_EQ(r->GetDef(1)->ListClass(), TObjectList::StaticClass());
  EXPECT_EQ(r->GetDef(1)->Manipulator()->ClassType(), TDvObjectListManipulator::StaticClass());
  EXPECT_EQ(r->GetDef(2)->ListClass(), TFPObjectList::StaticClass());
  EXPECT_EQ(r->GetDef(2)->Manipulator()->ClassType(), TDvFPObjectListManipulator::StaticClass());
  EXPECT_EQ(DvListRegistry(), r);

  // A fresh instance after ClearInstance starts again with the defaults only.
  r->RegisterListClass(TBag::StaticClass(), new TBagManipulator);
  ASSERT_EQ(r->GetListCount(), 4);
  // r is stale after this call, which is why the checks below fetch the registry again.
  TDvListRegistry::ClearInstance();
  EXPECT_EQ(gLiveManipulators, 0);
  EXPECT_EQ(DvListRegistry()->GetListCount(), 3);
  EXPECT_EQ(DvListRegistry()->FindManipulator(TBag::StaticClass()), nullptr);

  // A registry made directly has no definitions.
  TDvListRegistry own;
  EXPECT_EQ(own.GetListCount(), 0);
}

TEST_F(ListRegTest, FindManipulatorTakesTheExactClassOrTheNearestAncestor) {
  TDvListRegistry* r = DvListRegistry();
  struct TCase {
    TClass ListClass;
    TClass Manipulator;  // nil: none found
  };
  // The two TMy classes have no definition of their own and are served by their parent's. The last
  // four rows have no registered class in their ancestry, nil included, and must give nil and
  // index -1.
  const TCase cases[] = {
      {TFPList::StaticClass(), TDvFPListManipulator::StaticClass()},
      {TObjectList::StaticClass(), TDvObjectListManipulator::StaticClass()},
      {TFPObjectList::StaticClass(), TDvFPObjectListManipulator::StaticClass()},
      {TMyObjectList::StaticClass(), TDvObjectListManipulator::StaticClass()},
      {TMyFPList::StaticClass(), TDvFPListManipulator::StaticClass()},
      {TList::StaticClass(), nullptr},
      {TStringList::StaticClass(), nullptr},
      {TItem::StaticClass(), nullptr},
      {nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    TDvListManipulator* m = r->FindManipulator(tc.ListClass);
    const std::string name = tc.ListClass ? tc.ListClass->ClassName() : "nil";
    if (!tc.Manipulator) {
      EXPECT_EQ(m, nullptr) << name;
      EXPECT_EQ(r->IndexOfListClass(tc.ListClass), -1) << name;
    } else {
      ASSERT_NE(m, nullptr) << name;
      EXPECT_EQ(m->ClassType(), tc.Manipulator) << name;
    }
  }
}

TEST_F(ListRegTest, AnUnrelatedListClassIsRegisteredAndServesItsDescendants) {
  TDvListRegistry* r = DvListRegistry();
  auto* m = new TBagManipulator;
  // The registry takes m over: the test never deletes it, and TearDown would report it if the
  // registry did not free it.
  TDvListDef* def = r->RegisterListClass(TBag::StaticClass(), m);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->ListClass(), TBag::StaticClass());
  EXPECT_EQ(def->Manipulator(), m);
  EXPECT_EQ(r->GetListCount(), 4);
  // The defaults hold indexes 0 to 2, so the first class added lands at 3.
  EXPECT_EQ(r->IndexOfListClass(TBag::StaticClass()), 3);
  EXPECT_EQ(r->FindManipulator(TBagOfThings::StaticClass()), m);
}

TEST_F(ListRegTest, RefusedRegistrationsRaiseLeaveTheRegistryAndFreeTheManipulator) {
  TDvListRegistry* r = DvListRegistry();
  r->RegisterListClass(TBag::StaticClass(), new TBagManipulator);
  // Baseline for the cases below: one live manipulator, held by the TBag definition, and four
  // definitions.
  ASSERT_EQ(gLiveManipulators, 1);
  struct TCase {
    TClass ListClass;
    bool WithManipulator;
    std::string Message;
  };
  // With both arguments nil, the complaint is about the class, so that check comes first. A class
  // counts as a duplicate when an ancestor is registered: TMyFPList is refused because of TFPList,
  // and the message names the class passed in, not the ancestor.
  const TCase cases[] = {
      {nullptr, true, "TDvListRegistry.RegisterListClass: ListClass may not be Nil when registering a list class"},
      {nullptr, false, "TDvListRegistry.RegisterListClass: ListClass may not be Nil when registering a list class"},
      {TItem::StaticClass(), false,
       "TDvListRegistry.RegisterListClass: Manipulator may not be Nil when registering a list class"},
      {TMyFPList::StaticClass(), true, "TDvListRegistry.RegisterListClass: Duplicate list class \"TMyFPList\""},
      {TObjectList::StaticClass(), true, "TDvListRegistry.RegisterListClass: Duplicate list class \"TObjectList\""},
      {TBag::StaticClass(), true, "TDvListRegistry.RegisterListClass: Duplicate list class \"TBag\""},
      {TBagOfThings::StaticClass(), true, "TDvListRegistry.RegisterListClass: Duplicate list class \"TBagOfThings\""},
  };
  for (const auto& tc : cases) {
    TDvListManipulator* m = tc.WithManipulator ? new TBagManipulator : nullptr;
    EXPECT_EQ(MessageOf<EDorvListReg>([&] { r->RegisterListClass(tc.ListClass, m); }), tc.Message);
    // A refused manipulator is freed by the call itself: the count goes from 1 to 2 with the new
    // object and must be back at 1 here.
    EXPECT_EQ(gLiveManipulators, 1) << tc.Message;
    EXPECT_EQ(r->GetListCount(), 4) << tc.Message;
  }

  // A manipulator that a definition holds already is refused and left in service, for a new
  // class and for a registered one alike.
  TDvListManipulator* held = r->FindManipulator(TBag::StaticClass());
  // TMyFPList would also fail as a duplicate, yet the message is about the manipulator, so that
  // check wins. Freeing the argument here, as in the other refusals, would leave the TBag
  // definition pointing at a dead object.
  for (const TClass listClass : {TItem::StaticClass(), TMyFPList::StaticClass()}) {
    EXPECT_EQ(MessageOf<EDorvListReg>([&] { r->RegisterListClass(listClass, held); }),
              "TDvListRegistry.RegisterListClass: Manipulator of class \"TBagManipulator\" is registered already");
    EXPECT_EQ(r->GetListCount(), 4);
  }
  EXPECT_EQ(gLiveManipulators, 1);
  TBag bag;
  // Calling through the pointer shows that the manipulator still works after both refusals.
  EXPECT_EQ(held->ItemCount(&bag), 0);
}

TEST_F(ListRegTest, ClearListFreesTheItemsOnlyWhenTheListOwnsThem) {
  TDvListRegistry* r = DvListRegistry();
  struct TCase {
    const char* Name;
    // A factory rather than a finished list, so each row's list is created when its turn comes and
    // belongs to the loop.
    std::function<TObject*()> MakeList;
    bool Frees;
  };
  const TCase cases[] = {
      {"TFPList", [] { return new TFPList; }, false},
      {"owning TObjectList", [] { return new TObjectList(true); }, true},
      {"non-owning TObjectList", [] { return new TObjectList(false); }, false},
      {"owning TFPObjectList", [] { return new TFPObjectList(true); }, true},
      {"non-owning TFPObjectList", [] { return new TFPObjectList(false); }, false},
      {"owning TMyObjectList", [] { return new TMyObjectList; }, true},
  };
  for (const auto& tc : cases) {
    std::unique_ptr<TObject> list(tc.MakeList());
    TDvListManipulator* m = r->FindManipulator(list->ClassType());
    ASSERT_NE(m, nullptr) << tc.Name;
    std::vector<TItem*> items{new TItem, new TItem, new TItem};
    for (TItem* it : items) m->AddItem(list.get(), it);
    ASSERT_EQ(m->ItemCount(list.get()), 3) << tc.Name;
    EXPECT_EQ(m->GetItem(list.get(), 0), items[0]) << tc.Name;
    EXPECT_EQ(m->GetItem(list.get(), 2), items[2]) << tc.Name;
    // With three items the valid indexes are 0 to 2; both neighbours of that range must raise.
    EXPECT_THROW(m->GetItem(list.get(), 3), EListError) << tc.Name;
    EXPECT_THROW(m->GetItem(list.get(), -1), EListError) << tc.Name;

    m->ClearList(list.get());
    EXPECT_EQ(m->ItemCount(list.get()), 0) << tc.Name;
    // Clearing empties the list in each case, but the three items die only with an owning list: 0
    // are left then, otherwise 3.
    EXPECT_EQ(gLiveItems, tc.Frees ? 0 : 3) << tc.Name;
    // A non-owning list has only dropped its pointers, so the test frees the items and brings the
    // count back to 0 for the next row. After an owning list they are already gone and must not be
    // touched.
    if (!tc.Frees)
      for (TItem* it : items) it->Free();
  }
}

TEST_F(ListRegTest, AManipulatorRefusesAListOfAnotherClass) {
  TDvListRegistry* r = DvListRegistry();
  TDvListManipulator* fp = r->FindManipulator(TFPList::StaticClass());
  TDvListManipulator* ol = r->FindManipulator(TObjectList::StaticClass());
  TDvListManipulator* fpo = r->FindManipulator(TFPObjectList::StaticClass());
  TObjectList objectList;
  TFPObjectList fpObjectList;
  TList plainList;
  // The item lives on the stack, so a list that accepted and owned it would delete it a second
  // time. The empty counts at the end confirm that no refused call stored it.
  TItem item;

  EXPECT_EQ(MessageOf<EDorvListReg>([&] { fp->AddItem(&objectList, &item); }),
            "TDvFPListManipulator.AddItem: list object of class \"TObjectList\" is not a TFPList");
  EXPECT_EQ(MessageOf<EDorvListReg>([&] { ol->ItemCount(&plainList); }),
            "TDvObjectListManipulator.ItemCount: list object of class \"TList\" is not a TObjectList");
  EXPECT_EQ(MessageOf<EDorvListReg>([&] { fpo->ClearList(&objectList); }),
            "TDvFPObjectListManipulator.ClearList: list object of class \"TObjectList\" is not a TFPObjectList");
  // The two classes have similar names but neither list passes for the other; the check goes by
  // class, before the index matters.
  EXPECT_EQ(MessageOf<EDorvListReg>([&] { ol->GetItem(&fpObjectList, 0); }),
            "TDvObjectListManipulator.GetItem: list object of class \"TFPObjectList\" is not a TObjectList");
  EXPECT_EQ(MessageOf<EDorvListReg>([&] { fp->AddItem(nullptr, &item); }),
            "TDvFPListManipulator.AddItem: list object is nil");
  EXPECT_EQ(objectList.Count(), 0);
  EXPECT_EQ(fpObjectList.Count(), 0);
}

TEST_F(ListRegTest, TheBaseManipulatorIsAbstract) {
  // The base class can be instantiated; its methods raise at run time when they are not
  // overridden.
  TDvListManipulator m;
  TFPList list;
  TItem item;
  EXPECT_THROW(m.AddItem(&list, &item), EAbstractError);
  EXPECT_THROW(m.ClearList(&list), EAbstractError);
  EXPECT_THROW(m.ItemCount(&list), EAbstractError);
  EXPECT_THROW(m.GetItem(&list, 0), EAbstractError);
}

TEST_F(ListRegTest, SetInstanceClassBeforeFirstUseTakesEffectAndAfterItRaises) {
  // Works only because SetUp left no instance; the first DvListRegistry() call below creates one
  // of this class, with the three defaults as usual.
  TDvListRegistry::SetInstanceClass(TMyListRegistry::StaticClass());
  TDvListRegistry* r = DvListRegistry();
  EXPECT_EQ(r->ClassType(), TMyListRegistry::StaticClass());
  EXPECT_EQ(r->GetListCount(), 3);

  // The message starts with the class of the living instance, TMyListRegistry, although the call
  // is made on TDvListRegistry.
  EXPECT_EQ(MessageOf<EDorvListReg>([] { TDvListRegistry::SetInstanceClass(TDvListRegistry::StaticClass()); }),
            "TMyListRegistry.SetInstanceClass: an instance was already created");
  EXPECT_EQ(DvListRegistry(), r);

  // The class stays set across ClearInstance.
  TDvListRegistry::ClearInstance();
  EXPECT_EQ(DvListRegistry()->ClassType(), TMyListRegistry::StaticClass());
}
