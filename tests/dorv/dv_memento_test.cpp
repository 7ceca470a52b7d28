/*
 * Checks objects that capture, compare and restore another object's properties, first on their own
 * and then through a tracker that holds one such memento per tracked object for a host. The small
 * subject and memento classes at the top each drive one path: normal, no declared class, failing
 * capture, or a memento of the wrong object. The first fixture resets a global count of live
 * mementos and requires zero at the end. The second builds on it, installing a host through a
 * global hook before it creates the tracker. Global switches decide what a subject or factory
 * hands out, so each set-up must reset them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DvTestTrackerHost.h"
#include "Dorv.Consts.h"
#include "Dorv.Memento.h"
#include "Dorv.MementoTracker.h"

namespace {

// Raised by the constructor and lowered by the destructor of TCountedMemento. Since the base
// constructor runs before any capture, even a memento whose capture throws is counted, and a lost
// one leaves the count above its earlier value.
int gLiveMementos = 0;

// Counts the mementos alive, so that every path that drops one can be seen to free it.
class TCountedMemento : public TDvMemento {
public:
  TCountedMemento() { ++gLiveMementos; }
  ~TCountedMemento() override { --gLiveMementos; }
  DV_CLASS(TCountedMemento, TDvMemento);
};

// Declared ahead because CreateMemento builds memento classes that themselves need the full
// TCustomer. Its body therefore stands further down, after those classes.
class TCustomer;

// What TCustomer::CreateMemento hands out.
enum TSourceMode { srcOwnMemento, srcNoMemento, srcForeignMemento };
// Read at every CreateMemento call, so a test can switch it between two captures of the same
// object. SetUp puts it back to srcOwnMemento.
TSourceMode gSourceMode = srcOwnMemento;

// A subject that both hands out its own memento and hears about restores. ID is published but left
// out of TCustomerMemento, which lets the tests tell captured state from state that is not
// captured.
class TCustomer : public TPersistent, public IDvMementoSource, public IDvMementoRestored {
public:
  int32_t ID = 0;
  std::string Name, City, Country;
  // A count instead of a flag, so that being told twice for one restore would show.
  int Restored = 0;
  TDvMemento* CreateMemento() override;
  void MementoRestored() override { ++Restored; }
  DV_PUBLISH(TCustomer, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(City), DV_PROP(Country));
};

// Inherits CreateMemento, which still builds a memento declaring TCustomer. The class check wants
// the exact class, so an object of this subclass is refused.
class TVipCustomer : public TCustomer {
public:
  DV_CLASS(TVipCustomer, TCustomer);
};

// Neither a memento source nor told about restores.
class TOrder : public TObject {
public:
  int32_t ID = 0;
  double Total = 0;
  DV_PUBLISH(TOrder, TObject, DV_PROP(ID), DV_PROP(Total));
};

// Holds its own copies of three strings and no pointer to the subject. That is why it can outlive
// the object it was taken from and be applied to another one.
class TCustomerMemento : public TCountedMemento {
public:
  // The static_casts below depend on the subject having been checked against this class before
  // Capture, DoRestore or DoCompare is reached.
  TClass GetSubjectClass() const override { return TCustomer::StaticClass(); }
  DV_CLASS(TCustomerMemento, TCountedMemento);

protected:
  void Capture(TObject* ASubject) override {
    auto* c = static_cast<TCustomer*>(ASubject);
    FName = c->Name;
    FCity = c->City;
    FCountry = c->Country;
  }
  void DoRestore(TObject* ASubject) override {
    auto* c = static_cast<TCustomer*>(ASubject);
    c->Name = FName;
    c->City = FCity;
    c->Country = FCountry;
  }
  void DoCompare(TObject* ASubject, TDvChangeNames& ANames) override {
    auto* c = static_cast<TCustomer*>(ASubject);
    // The order of these calls fixes the order of the reported names, whatever order the
    // properties were edited in. Plain string inequality makes "Dana" and "DANA" differ.
    ANames.AddIf(FName != c->Name, "Name");
    ANames.AddIf(FCity != c->City, "City");
    ANames.AddIf(FCountry != c->Country, "Country");
  }

private:
  std::string FCity, FCountry, FName;
};

// Snapshot of Total alone. It also plays the foreign memento: kept for a TCustomer, it is refused
// because it declares TOrder.
class TOrderMemento : public TCountedMemento {
public:
  TClass GetSubjectClass() const override { return TOrder::StaticClass(); }
  DV_CLASS(TOrderMemento, TCountedMemento);

protected:
  void Capture(TObject* ASubject) override { FTotal = static_cast<TOrder*>(ASubject)->Total; }
  void DoRestore(TObject* ASubject) override { static_cast<TOrder*>(ASubject)->Total = FTotal; }
  void DoCompare(TObject* ASubject, TDvChangeNames& ANames) override {
    ANames.AddIf(FTotal != static_cast<TOrder*>(ASubject)->Total, "Total");
  }

private:
  double FTotal = 0;
};

// Declares no class.
class TClasslessMemento : public TCountedMemento {
public:
  TClass GetSubjectClass() const override { return nullptr; }
  DV_CLASS(TClasslessMemento, TCountedMemento);

protected:
  // Reaching this means the memento captured before its declared class was checked.
  void Capture(TObject*) override { ADD_FAILURE() << "captured without a class"; }
  void DoRestore(TObject*) override {}
  void DoCompare(TObject*, TDvChangeNames&) override {}
};

// Its capture fails.
class TFailingMemento : public TCustomerMemento {
public:
  DV_CLASS(TFailingMemento, TCustomerMemento);

protected:
  // Deliberately not an EDorvMemento, so the test can see that the error arrives with its own
  // type. By now the live count has already gone up, so the memento must be destroyed to bring it
  // back.
  void Capture(TObject*) override { throw EConvertError("capture failed"); }
};

// At namespace scope so that CreateMemento has an object other than itself to take a memento of.
TOrder gForeignOrder;

// The caller owns the result. Only srcOwnMemento, which shares the default branch, captures this
// object; the foreign mode returns a valid memento of an unrelated TOrder.
TDvMemento* TCustomer::CreateMemento() {
  switch (gSourceMode) {
    case srcNoMemento:
      return nullptr;
    case srcForeignMemento:
      return TDvMemento::Create<TOrderMemento>(&gForeignOrder);
    case srcOwnMemento:
    default:
      return TDvMemento::Create<TCustomerMemento>(this);
  }
}


// The message of the EDorvMemento that aCall raises ("" when it raises none).
std::string MementoError(const std::function<void()>& aCall) {
  // Only EDorvMemento is caught; another exception type goes on to the test and fails it. An
  // expected message also fails against "" when nothing was raised.
  try {
    aCall();
  } catch (const EDorvMemento& e) {
    return e.Message();
  }
  return "";
}

class MementoTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Starting from zero keeps a leak in one test from failing the next.
    gLiveMementos = 0;
    gSourceMode = srcOwnMemento;
  }
  // Runs after the test body has ended, so mementos held by local TOwned variables are already
  // freed.
  void TearDown() override { EXPECT_EQ(gLiveMementos, 0); }
  static void Fill(TCustomer& c) {
    c.ID = 1;
    c.Name = "Dana";
    c.City = "New York";
    c.Country = "USA";
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(MementoTest, SubjectsAreCheckedByEveryOperationWithExactMessages) {
  EXPECT_STREQ(IID_IDvMementoSource, "{5B9F2D63-4C18-47AE-91D0-8E7A3C62B145}");
  EXPECT_STREQ(IID_IDvMementoRestored, "{C4A70E15-2B69-4D83-A5F2-9017E6B4C238}");

  TCustomer customer;
  Fill(customer);
  TVipCustomer vip;
  TOrder order;
  // Stays alive for the whole test, so the later checks expect a live count of 1, not 0.
  TOwned<TCustomerMemento> memento(TDvMemento::Create<TCustomerMemento>(&customer));

  // The first member of each pair is also the method name expected in the message. Create frees
  // its result at once, so an unexpected success would not disturb the count.
  const std::vector<std::pair<const char*, std::function<void(TObject*)>>> operations = {
      {"Create", [](TObject* s) { TDvMemento::Create<TCustomerMemento>(s)->Free(); }},
      {"IsChanged", [&](TObject* s) { memento->IsChanged(s); }},
      {"GetChanges", [&](TObject* s) { memento->GetChanges(s); }},
      {"RestoreTo", [&](TObject* s) { memento->RestoreTo(s); }},
  };
  struct TCase {
    const char* Title;
    TObject* Subject;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"nil", nullptr, "Memento subject may not be Nil"},
      {"subclass", &vip, "Memento declares class \"TCustomer\" but the subject is of class \"TVipCustomer\""},
      {"other class", &order, "Memento declares class \"TCustomer\" but the subject is of class \"TOrder\""},
  };
  for (const auto& [operation, call] : operations) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(operation) + ", " + c.Title);
      const int live = gLiveMementos;
      // Four operations times three subjects give twelve messages. IsChanged with nil, for
      // instance, must give "TCustomerMemento.IsChanged: Memento subject may not be Nil".
      EXPECT_EQ(MementoError([&] { call(c.Subject); }),
                std::string("TCustomerMemento.") + operation + ": " + c.Reason);
      EXPECT_EQ(gLiveMementos, live);  // a refused Create leaves nothing behind
    }
  }
  EXPECT_EQ(vip.Name, "");  // nothing was restored into a refused subject
  EXPECT_EQ(customer.Restored, 0);

  // A memento without a declared class cannot be created; nil is reported first.
  EXPECT_EQ(MementoError([&] { TDvMemento::Create<TClasslessMemento>(&customer); }),
            "TClasslessMemento.Create: Memento \"TClasslessMemento\" has no declared class");
  EXPECT_EQ(MementoError([&] { TDvMemento::Create<TClasslessMemento>(nullptr); }),
            "TClasslessMemento.Create: Memento subject may not be Nil");
  // The message check above caught EDorvMemento; this one shows that a handler for EDorv catches
  // the same error.
  EXPECT_THROW(TDvMemento::Create<TClasslessMemento>(&customer), EDorv);
  EXPECT_EQ(gLiveMementos, 1);

  // A failing capture passes on its own error, and the memento is destroyed.
  EXPECT_THROW(TDvMemento::Create<TFailingMemento>(&customer), EConvertError);
  EXPECT_EQ(gLiveMementos, 1);
}

TEST_F(MementoTest, ComparesAndRestoresTheCapturedState) {
  TCustomer customer;
  Fill(customer);
  // One memento serves all the cases below. Each case ends with a restore, so the next starts from
  // the filled values again, apart from ID.
  TOwned<TCustomerMemento> undo(TDvMemento::Create<TCustomerMemento>(&customer));
  EXPECT_FALSE(undo->IsChanged(&customer));
  EXPECT_TRUE(undo->GetChanges(&customer).empty());

  struct TCase {
    const char* Title;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*Edit)(TCustomer&);
    TUTF8StringArray Names;
  };
  // An empty name list also means that IsChanged must answer false. The third case edits Country,
  // City, Name but expects Name, City, Country, the order in which DoCompare adds them.
  const std::vector<TCase> cases = {
      {"city", [](TCustomer& c) { c.City = "Chicago"; }, {"City"}},
      {"country alone", [](TCustomer& c) { c.Country = "CA"; }, {"Country"}},
      {"in the memento's order", [](TCustomer& c) { c.Country = "CA"; c.City = "Boston"; c.Name = "Dana Sample"; },
       {"Name", "City", "Country"}},
      {"letter case counts", [](TCustomer& c) { c.Name = "DANA"; }, {"Name"}},
      {"the key is not compared", [](TCustomer& c) { c.ID = 9; }, {}},
      {"changed and changed back", [](TCustomer& c) { c.City = "x"; c.City = "New York"; }, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    // The counter runs on through all the cases, so each one compares with the value it found.
    const int restoredBefore = customer.Restored;
    c.Edit(customer);
    EXPECT_EQ(undo->IsChanged(&customer), !c.Names.empty());
    EXPECT_EQ(undo->GetChanges(&customer), c.Names);
    undo->RestoreTo(&customer);
    EXPECT_FALSE(undo->IsChanged(&customer));
    EXPECT_EQ(customer.Name, "Dana");
    EXPECT_EQ(customer.City, "New York");
    EXPECT_EQ(customer.Country, "USA");
    EXPECT_EQ(customer.Restored, restoredBefore + 1);  // told once per restore
  }
  EXPECT_EQ(customer.ID, 9);  // never captured, so never restored

  // Applied to another object of the class, and outliving the object it was taken from.
  auto* source = new TCustomer();
  source->Name = "Lee";
  TOwned<TCustomerMemento> taken(TDvMemento::Create<TCustomerMemento>(source));
  // Freed before the memento is used again, so what follows can only come from the copies inside
  // it.
  source->Free();
  TCustomer other;
  Fill(other);
  // "Lee" against "Dana" and two empty strings against "New York" and "USA": all three names
  // differ.
  EXPECT_EQ(taken->GetChanges(&other), (TUTF8StringArray{"Name", "City", "Country"}));
  taken->RestoreTo(&other);
  EXPECT_EQ(other.Name, "Lee");
  EXPECT_EQ(other.City, "");
  EXPECT_EQ(other.Restored, 1);

  // A subject that is not told about restores.
  TOrder order;
  order.Total = 99.5;
  TOwned<TOrderMemento> orderUndo(TDvMemento::Create<TOrderMemento>(&order));
  order.Total = 149.75;
  EXPECT_EQ(orderUndo->GetChanges(&order), TUTF8StringArray{"Total"});
  orderUndo->RestoreTo(&order);
  // Exact comparison of doubles is fine here, since the captured 99.5 is copied back without
  // arithmetic.
  EXPECT_EQ(order.Total, 99.5);
}

// ---------------------------------------------------------------------------------------------
// The memento tracker against a small host.

using dvtest::TTestHost;

// A global because the hook is a plain function pointer and cannot carry the fixture with it.
TTestHost* gHost = nullptr;
TComponent* TestHost() { return gHost; }

int gFactoryCalls = 0;
TObject* gFactorySubject = nullptr;
TDvFieldMapList* gFactoryMap = nullptr;

// Notes its arguments so a test can check that the subject and the field map were passed on
// unchanged. The memento declares TOrder, so it suits only TOrder subjects.
TDvMemento* OrderFactory(TObject* ASubject, TDvFieldMapList* AFieldMap) {
  ++gFactoryCalls;
  gFactorySubject = ASubject;
  gFactoryMap = AFieldMap;
  return TDvMemento::Create<TOrderMemento>(ASubject);
}

// Counts the call before declining, which tells a factory that gave nothing from one that was
// never asked.
TDvMemento* NilFactory(TObject*, TDvFieldMapList*) {
  ++gFactoryCalls;
  return nullptr;
}

class MementoTrackerTest : public MementoTest {
protected:
  void SetUp() override {
    MementoTest::SetUp();
    gFactoryCalls = 0;
    gFactorySubject = nullptr;
    gFactoryMap = nullptr;
    DvDefaultMementoFactory = nullptr;
    // The previous hook is kept and put back in TearDown, so the replacement does not outlast the
    // test.
    FPrevHook = DvGetChangeTrackerHostFunc();
    gHost = new TTestHost();
    DvSetChangeTrackerHostFunc(&TestHost);
    // Created last: it takes no argument, so its host has to be reachable through the hook by now.
    FTracker = new TDvMementoTracker();
  }
  void TearDown() override {
    // The tracker goes first, while its host still exists, and before the base TearDown counts
    // mementos, because its entries own some. It is null when a test has freed it already.
    if (FTracker) FTracker->Free();
    DvDefaultMementoFactory = nullptr;
    DvSetChangeTrackerHostFunc(FPrevHook);
    gHost->Free();
    gHost = nullptr;
    MementoTest::TearDown();
  }
  // What the manager asks before an UPDATE; "untracked" when the tracker answers False.
  TUTF8StringArray Changes(TObject* aObject) {
    // The junk entry shows that GetChanges clears the list itself, also when it answers False.
    TUTF8StringArray names{"junk"};
    if (!gHost->Tracker()->GetChanges(aObject, &FMap, names)) {
      EXPECT_TRUE(names.empty());
      return {"untracked"};
    }
    return names;
  }
  TDvMementoTracker* FTracker = nullptr;
  TDvFieldMapList FMap;  // never consulted by the tracker
  TDvChangeTrackerHostFunc FPrevHook = nullptr;
};

TEST_F(MementoTrackerTest, AttachesToTheHostWithItsDefaults) {
  EXPECT_EQ(FTracker->Manager(), gHost);
  EXPECT_EQ(gHost->Tracker(), static_cast<IDvChangeTracker*>(FTracker));
  EXPECT_TRUE(FTracker->UseDefaultFactory());
  EXPECT_EQ(FTracker->Mode(), tmImplicit);
  EXPECT_TRUE(FTracker->AutoPurge());
  EXPECT_EQ(FTracker->MaxEntries(), 0);
  FTracker->Free();
  // Keeps TearDown from freeing the tracker a second time.
  FTracker = nullptr;
  EXPECT_EQ(gHost->Tracker(), nullptr);
}

TEST_F(MementoTrackerTest, ReportsWhatTheSubjectsMementoFinds) {
  auto* customer = new TCustomer();
  Fill(*customer);
  IDvChangeTracker* contract = gHost->Tracker();
  EXPECT_EQ(Changes(customer), TUTF8StringArray{"untracked"});

  contract->Capture(customer, &FMap);  // after the load
  // An assertion that stops the test, since Entries(0) is read next.
  ASSERT_EQ(FTracker->EntryCount(), 1);
  EXPECT_NE(dynamic_cast<TCustomerMemento*>(FTracker->Entries(0)->State()), nullptr);
  EXPECT_TRUE(FTracker->Entries(0)->Observed());
  EXPECT_EQ(Changes(customer), TUTF8StringArray{});
  customer->City = "Chicago";
  EXPECT_EQ(Changes(customer), TUTF8StringArray{"City"});
  TUTF8StringArray withoutMap;
  // A null field map is accepted, as the names come from the memento and the marks.
  EXPECT_TRUE(contract->GetChanges(customer, nullptr, withoutMap));
  EXPECT_EQ(withoutMap, TUTF8StringArray{"City"});

  // Marked names follow the memento's, also when it reports none.
  contract->MarkDirty(customer, "country");
  contract->MarkDirty(customer, "CITY");
  // "CITY" matches the memento's "City" without regard to case and is not added again, while
  // "country" keeps the spelling it was marked with.
  EXPECT_EQ(Changes(customer), (TUTF8StringArray{"City", "country"}));

  // After the save: a new memento replaces the old one and the marks are gone.
  contract->Capture(customer, &FMap);
  EXPECT_EQ(gLiveMementos, 1);
  EXPECT_EQ(Changes(customer), TUTF8StringArray{});
  contract->MarkDirty(customer, "Country");
  // A mark counts as a change even though the memento finds no difference.
  EXPECT_EQ(Changes(customer), TUTF8StringArray{"Country"});
  contract->Capture(customer, &FMap);

  // An undo taken by the application is its own memento; the entry's is left alone.
  {
    TOwned<TDvMemento> undo(dynamic_cast<IDvMementoSource*>(customer)->CreateMemento());
    customer->Name = "Dana Sample";
    customer->City = "Boston";
    EXPECT_EQ(Changes(customer), (TUTF8StringArray{"Name", "City"}));
    undo->RestoreTo(customer);
    EXPECT_EQ(Changes(customer), TUTF8StringArray{});
    // The undo was taken after the second capture, so it brings back "Chicago" and not the "New
    // York" that Fill set.
    EXPECT_EQ(customer->City, "Chicago");
    EXPECT_EQ(gLiveMementos, 2);
  }

  // The object reports its destruction: the entry and its memento go with it.
  customer->Free();
  EXPECT_EQ(FTracker->EntryCount(), 0);
  EXPECT_EQ(gLiveMementos, 0);

  // Discard and purge free the mementos too.
  TCustomer a, b;
  contract->Capture(&a, &FMap);
  contract->Capture(&b, &FMap);
  contract->Discard(&a);
  EXPECT_EQ(Changes(&a), TUTF8StringArray{"untracked"});
  EXPECT_EQ(gLiveMementos, 1);
  contract->PurgeAll();
  EXPECT_EQ(gLiveMementos, 0);
  contract->Capture(&a, &FMap);  // freed with the tracker
}

TEST_F(MementoTrackerTest, MementosComeFromTheSourceOrTheDefaultFactory) {
  struct TCase {
    const char* Title;
    bool Source;
    TDvMementoFactory Factory;
    bool UseFactory;
    bool Tracked;
    int FactoryCalls;
  };
  const std::vector<TCase> cases = {
      {"no source, no factory", false, nullptr, true, false, 0},
      {"no source, the factory", false, &OrderFactory, true, true, 1},
      {"no source, the factory not to be used", false, &OrderFactory, false, false, 0},
      {"no source, the factory gives none", false, &NilFactory, true, false, 1},
      {"the source comes first", true, &OrderFactory, true, true, 0},
      {"the source without the factory", true, nullptr, false, true, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    gFactoryCalls = 0;
    gFactoryMap = nullptr;
    DvDefaultMementoFactory = c.Factory;
    FTracker->SetUseDefaultFactory(c.UseFactory);
    TCustomer customer;
    TOrder order;
    // The cast gives both arms of the conditional a common type, TObject*.
    TObject* subject = c.Source ? static_cast<TObject*>(&customer) : &order;
    FTracker->Capture(subject, &FMap);
    EXPECT_EQ(FTracker->EntryCount(), c.Tracked ? 1 : 0);
    EXPECT_EQ(gFactoryCalls, c.FactoryCalls);
    // Holds only for the row where OrderFactory ran and its memento was kept. NilFactory records
    // no subject or map, so there would be nothing to compare.
    if (c.FactoryCalls && c.Tracked) {
      EXPECT_EQ(gFactorySubject, &order);
      EXPECT_EQ(gFactoryMap, &FMap);
      order.Total = 5;
      EXPECT_EQ(Changes(&order), TUTF8StringArray{"Total"});
    }
    if (!c.Tracked) {
      EXPECT_EQ(Changes(subject), TUTF8StringArray{"untracked"});
    }
    // Empties the tracker so that the next row's entry count starts from zero.
    FTracker->PurgeAll();
  }

  // A source that hands out nothing: no entry, and a held one is dropped.
  TCustomer customer;
  // The last row left no default factory, so only the source can supply a memento here.
  FTracker->Capture(&customer, &FMap);
  gSourceMode = srcNoMemento;
  FTracker->Capture(&customer, &FMap);
  EXPECT_EQ(FTracker->EntryCount(), 0);
  EXPECT_EQ(Changes(&customer), TUTF8StringArray{"untracked"});
}

TEST_F(MementoTrackerTest, ClassMismatchesPassOutOfCaptureAndGetChanges) {
  // The inherited source makes a memento of the parent class: refused when capturing.
  TVipCustomer vip;
  // The refusal comes from Create inside CreateMemento and passes through the tracker's Capture
  // unchanged, so the message names Create.
  EXPECT_EQ(MementoError([&] { FTracker->Capture(&vip, &FMap); }),
            "TCustomerMemento.Create: Memento declares class \"TCustomer\" but the subject is of class \"TVipCustomer\"");
  EXPECT_EQ(FTracker->EntryCount(), 0);

  // A memento of another class's object: refused when the manager asks for the changes.
  TCustomer customer;
  gSourceMode = srcForeignMemento;
  FTracker->Capture(&customer, &FMap);
  // The tracker stored the foreign memento without matching it to the customer; the mismatch shows
  // only when the two are compared.
  ASSERT_EQ(FTracker->EntryCount(), 1);
  TUTF8StringArray names{"junk"};
  EXPECT_EQ(MementoError([&] { FTracker->GetChanges(&customer, &FMap, names); }),
            "TOrderMemento.GetChanges: Memento declares class \"TOrder\" but the subject is of class \"TCustomer\"");
  // The list is cleared even though the call ends in an exception, and the refused comparison
  // leaves the entry in place.
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(FTracker->EntryCount(), 1);
}

}  // namespace
