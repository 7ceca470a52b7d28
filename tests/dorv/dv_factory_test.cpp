/*
 * Exercises a class factory that creates objects from class references through routines registered
 * per class. The routines here log their arguments in gCalls, and two class families count
 * constructions and destructions in gLiveObjects; the fixture resets both before a test and
 * expects the count back at zero after it. Fixture tests work on a local factory, while the
 * singleton tests use the process-wide instance. Those that need it fresh, or that finalize the
 * services, run in a child process and report through its exit code.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Dorv.Factory.h"
#include "Dorv.ListReg.h"
#include "Dorv.Registry.h"

namespace {

// Constructions minus destructions for TFacBase with its descendants and for TFacOther. TFacComp
// objects are not counted.
int gLiveObjects = 0;

class TFacBase : public TObject {
public:
  // Descendants run this constructor and destructor too, so a TFacGrandChild counts as one object.
  TFacBase() { ++gLiveObjects; }
  ~TFacBase() override { --gLiveObjects; }
  int32_t Marker = 7;  // set by the default constructor
  DV_CLASS(TFacBase, TObject);
};

class TFacDerived : public TFacBase {
public:
  DV_CLASS(TFacDerived, TFacBase);
};

class TFacGrandChild : public TFacDerived {
public:
  DV_CLASS(TFacGrandChild, TFacDerived);
};

class TFacOther : public TObject {
public:
  TFacOther() { ++gLiveObjects; }
  ~TFacOther() override { --gLiveObjects; }
  DV_CLASS(TFacOther, TObject);
};

// The owner parameter has a default, so the class can be built with an owner or without one; the
// owner tests need both ways.
class TFacComp : public TComponent {
public:
  explicit TFacComp(TComponent* aOwner = nullptr) : TComponent(aOwner) {}
  DV_CLASS(TFacComp, TComponent);
};

// Adds no behaviour; it gives the singleton tests a class that ClassType() can tell apart from
// TDvClassFactory.
class TMyFactory : public TDvClassFactory {
public:
  DV_CLASS(TMyFactory, TDvClassFactory);
};

// Records what a routine was called with.
struct TCall {
  std::string Routine;
  TClass Class = nullptr;
  // Compared by address and not dereferenced here, so a record may outlive the context it points
  // to.
  TDvFactoryContext* Context = nullptr;
};
std::vector<TCall> gCalls;

// Creates the class that was asked for, not the one it is registered under. A request for
// TFacGrandChild served by the TFacBase entry therefore still yields a TFacGrandChild.
TObject* BaseFunc(TClass aClass, TDvFactoryContext* aContext) {
  gCalls.push_back({"BaseFunc", aClass, aContext});
  return aClass->Create();
}

TObject* DerivedFunc(TClass aClass, TDvFactoryContext* aContext) {
  gCalls.push_back({"DerivedFunc", aClass, aContext});
  return aClass->Create();
}

// Keeps the storage order of the entries, which the unregister test depends on.
std::vector<TClass> EntryClasses(const TDvClassFactory& aFactory) {
  std::vector<TClass> r;
  for (const auto& e : aFactory.Entries()) r.push_back(e.ForClass);
  return r;
}

// Runs the callable and turns its exception into text. A database error gets a prefix, so a match
// with the expected message also shows that the exception was not one. Exceptions outside both
// handlers pass through to the caller.
template <class Fn>
std::string PlainExceptionMessage(Fn&& aFn) {
  try {
    aFn();
  } catch (const EDatabaseError& e) {
    return std::string("unexpected database error: ") + e.what();
  } catch (const Exception& e) {
    return e.Message();
  }
  // Matches none of the expected messages, so a call that wrongly succeeds shows up as a readable
  // mismatch.
  return "no exception";
}

class FactoryTest : public ::testing::Test {
protected:
  // Both globals are shared by the tests of a process. Without the reset, one leaking test would
  // make the following ones fail as well.
  void SetUp() override {
    gCalls.clear();
    gLiveObjects = 0;
  }
  // Runs before the fixture's members are destroyed, so a test body has to free its objects
  // itself. A positive count means a leak, a negative one a double free.
  void TearDown() override { EXPECT_EQ(gLiveObjects, 0) << "objects leaked or freed twice"; }
  TDvClassFactory F;
};

}  // namespace

TEST_F(FactoryTest, NearestRegisteredAncestorServesAndReceivesTheRequestedClass) {
  F.RegisterFactory(TFacBase::StaticClass(), &BaseFunc);
  TDvFactoryContext ctx(frListItem);

  // Neither TFacGrandChild nor TFacDerived has an entry, so the search climbs two levels to
  // TFacBase. The routine still receives TFacGrandChild.
  TObject* obj = F.CreateInstance(TFacGrandChild::StaticClass(), &ctx);
  // Has to be an ASSERT, because the next lines index gCalls[0].
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Routine, "BaseFunc");
  EXPECT_EQ(gCalls[0].Class, TFacGrandChild::StaticClass());
  EXPECT_EQ(gCalls[0].Context, &ctx);
  EXPECT_EQ(obj->ClassType(), TFacGrandChild::StaticClass());
  obj->Free();

  // A nearer registration wins, and unregistering it falls back to the base routine.
  F.RegisterFactory(TFacDerived::StaticClass(), &DerivedFunc);
  F.CreateInstance(TFacGrandChild::StaticClass(), nullptr)->Free();
  // An entry serves its class and the descendants, not the ancestors: the TFacDerived routine must
  // not answer for TFacBase.
  F.CreateInstance(TFacBase::StaticClass(), nullptr)->Free();
  F.UnregisterFactory(TFacDerived::StaticClass());
  F.CreateInstance(TFacGrandChild::StaticClass(), nullptr)->Free();
  // One call from the first part and three from here, at indexes 1 to 3 in the order they were
  // made.
  ASSERT_EQ(gCalls.size(), 4u);
  EXPECT_EQ(gCalls[1].Routine, "DerivedFunc");
  EXPECT_EQ(gCalls[2].Routine, "BaseFunc");
  EXPECT_EQ(gCalls[3].Routine, "BaseFunc");
  EXPECT_EQ(gCalls[3].Context, nullptr);
}

TEST_F(FactoryTest, HasFactoryWalksTheAncestors) {
  EXPECT_FALSE(F.HasFactory(TFacDerived::StaticClass()));
  F.RegisterFactory(TFacBase::StaticClass(), &BaseFunc);
  EXPECT_TRUE(F.HasFactory(TFacBase::StaticClass()));
  EXPECT_TRUE(F.HasFactory(TFacGrandChild::StaticClass()));
  // TFacOther shares only TObject with TFacBase, and no entry exists for TObject.
  EXPECT_FALSE(F.HasFactory(TFacOther::StaticClass()));
  EXPECT_FALSE(F.HasFactory(nullptr));
  F.UnregisterFactory(TFacDerived::StaticClass());  // no entry of its own: nothing happens
  EXPECT_TRUE(F.HasFactory(TFacDerived::StaticClass()));
  F.UnregisterFactory(TFacBase::StaticClass());
  EXPECT_FALSE(F.HasFactory(TFacGrandChild::StaticClass()));
}

// An entry holds either a plain function in Func or a callable in Method, and IsMethod tells
// which. Registering the same class again must switch the form, empty the other slot and keep a
// single entry.
TEST_F(FactoryTest, ASecondRegistrationReplacesTheRoutineWhicheverItsForm) {
  int methodCalls = 0;
  // The capture rules out a conversion to a plain function pointer, so this registration takes the
  // method form.
  F.RegisterFactory(TFacBase::StaticClass(), [&methodCalls](TClass c, TDvFactoryContext*) -> TObject* {
    ++methodCalls;
    return c->Create();
  });
  ASSERT_EQ(F.Entries().size(), 1u);
  EXPECT_TRUE(F.Entries()[0].IsMethod);

  F.RegisterFactory(TFacBase::StaticClass(), &BaseFunc);
  ASSERT_EQ(F.Entries().size(), 1u);
  EXPECT_FALSE(F.Entries()[0].IsMethod);
  EXPECT_FALSE(static_cast<bool>(F.Entries()[0].Method));
  F.CreateInstance(TFacBase::StaticClass(), nullptr)->Free();
  // The replaced lambda stays at zero calls while BaseFunc logs one, so the new routine ran
  // instead of the old one and not alongside it.
  EXPECT_EQ(methodCalls, 0);
  EXPECT_EQ(gCalls.size(), 1u);

  F.RegisterFactory(TFacBase::StaticClass(), TDvFactoryMethod([&methodCalls](TClass c, TDvFactoryContext*) {
                      ++methodCalls;
                      return c->Create();
                    }));
  ASSERT_EQ(F.Entries().size(), 1u);
  EXPECT_TRUE(F.Entries()[0].IsMethod);
  EXPECT_EQ(F.Entries()[0].Func, nullptr);
  F.CreateInstance(TFacBase::StaticClass(), nullptr)->Free();
  EXPECT_EQ(methodCalls, 1);
  EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(FactoryTest, UnregisterMovesTheLastEntryIntoTheGap) {
  const TClass A = TFacBase::StaticClass(), B = TFacOther::StaticClass(), C = TFacComp::StaticClass();
  struct TCase {
    const char* Name;
    TClass Remove;
    std::vector<TClass> Expected;
  };
  // Each case starts from the order A, B, C. Removing A moves C from the end into slot 0 and gives
  // C, B; removing C just shortens the list. TFacDerived descends from A but has no entry, so A
  // stays: removal matches the exact class.
  const TCase cases[] = {
      {"first", A, {C, B}},
      {"middle", B, {A, C}},
      {"last", C, {A, B}},
      {"without entry", TFacDerived::StaticClass(), {A, B, C}},
      {"nil", nullptr, {A, B, C}},
  };
  for (const auto& tc : cases) {
    // A fresh factory for each case keeps one removal from changing the start order of the next.
    TDvClassFactory f;
    f.RegisterFactory(A, &BaseFunc);
    f.RegisterFactory(B, &BaseFunc);
    f.RegisterFactory(C, &BaseFunc);
    f.UnregisterFactory(tc.Remove);
    EXPECT_EQ(EntryClasses(f), tc.Expected) << tc.Name;
  }
}

TEST_F(FactoryTest, WithoutRoutineAComponentGetsTheContextOwnerOnlyWhenItIsAComponent) {
  TComponent owner;
  // Counted in gLiveObjects, but destroyed at the end of the test body and so before TearDown
  // checks the count.
  TFacOther notAComponent;
  TDvFactoryContext withOwner(frChild), withPlainOwner(frChild), empty(frListItem);
  withOwner.SetOwnerObject(&owner);
  withPlainOwner.SetOwnerObject(&notAComponent);

  TObject* owned = F.CreateInstance(TFacComp::StaticClass(), &withOwner);
  ASSERT_EQ(owned->ClassType(), TFacComp::StaticClass());
  EXPECT_EQ(static_cast<TComponent*>(owned)->Owner(), &owner);
  EXPECT_EQ(owner.ComponentCount(), 1);  // freed by its owner

  // Three ways to have no component as owner: an owner of another class, no owner set, and no
  // context. The cast is needed because the elements of a braced list in a range-for must share
  // one type.
  for (TDvFactoryContext* ctx : {&withPlainOwner, &empty, static_cast<TDvFactoryContext*>(nullptr)}) {
    TObject* free = F.CreateInstance(TFacComp::StaticClass(), ctx);
    EXPECT_EQ(static_cast<TComponent*>(free)->Owner(), nullptr);
    free->Free();
  }
}

TEST_F(FactoryTest, WithoutRoutineAPlainClassIsCreatedThroughItsClassReference) {
  TObject* obj = F.CreateInstance(TFacDerived::StaticClass(), nullptr);
  ASSERT_EQ(obj->ClassType(), TFacDerived::StaticClass());
  // The value 7 proves that creation through the class reference ran the constructor and did not
  // merely allocate the object.
  EXPECT_EQ(static_cast<TFacDerived*>(obj)->Marker, 7);
  EXPECT_EQ(gLiveObjects, 1);
  obj->Free();
}

TEST_F(FactoryTest, ErrorsOfTheRoutinePassUnchanged) {
  F.RegisterFactory(TFacBase::StaticClass(), [](TClass, TDvFactoryContext*) -> TObject* {
    throw EConvertError("boom");
  });
  // The inner handler checks the message and rethrows the same exception, so that EXPECT_THROW can
  // still check its type.
  EXPECT_THROW(
      {
        try {
          F.CreateInstance(TFacDerived::StaticClass(), nullptr);
        } catch (const EConvertError& e) {
          EXPECT_EQ(e.Message(), "boom");
          throw;
        }
      },
      EConvertError);
}

TEST_F(FactoryTest, ContextStartsWithItsReasonOnly) {
  TDvFactoryContext ctx(frAssociation);
  EXPECT_EQ(ctx.Reason(), frAssociation);
  EXPECT_EQ(ctx.ListObject(), nullptr);
  EXPECT_EQ(ctx.OwnerObject(), nullptr);
  EXPECT_EQ(ctx.PropertyName(), "");
}

// Routine results and classes handed in are checked instead of being trusted.
TEST_F(FactoryTest, BadClassesRoutinesAndResultsRaisePlainExceptions) {
  // The typed null pointer tests the plain-function form; the empty TDvFactoryMethod further down
  // tests the other form.
  TDvFactoryFunc noFunc = nullptr;
  EXPECT_EQ(PlainExceptionMessage([&] { F.RegisterFactory(nullptr, &BaseFunc); }),
            "TDvClassFactory.RegisterFactory: class is nil");
  EXPECT_EQ(PlainExceptionMessage([&] { F.RegisterFactory(TFacBase::StaticClass(), noFunc); }),
            "TDvClassFactory.RegisterFactory: empty factory routine for class \"TFacBase\"");
  EXPECT_EQ(PlainExceptionMessage([&] { F.RegisterFactory(TFacBase::StaticClass(), TDvFactoryMethod()); }),
            "TDvClassFactory.RegisterFactory: empty factory routine for class \"TFacBase\"");
  // The refused registrations must not leave a half-filled entry behind.
  EXPECT_TRUE(F.Entries().empty());
  EXPECT_EQ(PlainExceptionMessage([&] { F.CreateInstance(nullptr, nullptr); }),
            "TDvClassFactory.CreateInstance: class is nil");

  // The message names the requested class, TFacDerived, although the routine is registered for
  // TFacBase.
  F.RegisterFactory(TFacBase::StaticClass(), [](TClass, TDvFactoryContext*) -> TObject* { return nullptr; });
  EXPECT_EQ(PlainExceptionMessage([&] { F.CreateInstance(TFacDerived::StaticClass(), nullptr); }),
            "TDvClassFactory.CreateInstance: factory routine for class \"TFacDerived\" returned nil");

  // An object of an unrelated class, or of an ancestor of the requested class, is freed.
  F.RegisterFactory(TFacBase::StaticClass(), [](TClass, TDvFactoryContext*) -> TObject* { return new TFacOther; });
  EXPECT_EQ(PlainExceptionMessage([&] { F.CreateInstance(TFacDerived::StaticClass(), nullptr); }),
            "TDvClassFactory.CreateInstance: factory routine for class \"TFacDerived\" returned an object of "
            "class \"TFacOther\"");
  // The result is checked against the requested class, not the registered one. A TFacBase would
  // suit the entry but is no TFacDerived, so it is refused.
  F.RegisterFactory(TFacBase::StaticClass(), [](TClass, TDvFactoryContext*) -> TObject* { return new TFacBase; });
  EXPECT_EQ(PlainExceptionMessage([&] { F.CreateInstance(TFacDerived::StaticClass(), nullptr); }),
            "TDvClassFactory.CreateInstance: factory routine for class \"TFacDerived\" returned an object of "
            "class \"TFacBase\"");
  // The routines allocated two objects that no caller received, so a zero count shows that the
  // factory freed both.
  EXPECT_EQ(gLiveObjects, 0);

  // A descendant of the requested class is a valid answer.
  F.RegisterFactory(TFacBase::StaticClass(),
                    [](TClass, TDvFactoryContext*) -> TObject* { return new TFacGrandChild; });
  TObject* obj = F.CreateInstance(TFacDerived::StaticClass(), nullptr);
  EXPECT_EQ(obj->ClassType(), TFacGrandChild::StaticClass());
  obj->Free();
}

// The singleton lives until program end, so the cases that need it fresh run in a new process.
TEST(FactorySingletonTest, SetInstanceClassBeforeFirstUseTakesEffect) {
  // This style starts the test binary anew for the child instead of merely forking, so the child
  // does not inherit a factory created by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 means an instance existed too early, 1 a wrong class or instance, and 0 success.
  EXPECT_EXIT(
      {
        if (TDvClassFactory::HasInstance()) std::exit(2);
        TDvClassFactory::SetInstanceClass(TMyFactory::StaticClass());
        bool ok = DvFactory()->ClassType() == TMyFactory::StaticClass() && DvFactory() == TDvClassFactory::Instance();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        TDvClassFactory::SetInstanceClass(TMyFactory::StaticClass());
        TDvClassFactory::SetInstanceClass(nullptr);  // back to the factory class itself
        std::exit(DvFactory()->ClassType() == TDvClassFactory::StaticClass() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FactorySingletonTest, SetInstanceClassAfterFirstUseRaisesAndChangesNothing) {
  // This call creates the singleton if no earlier test did, so the test does not depend on the
  // test order and needs no child process.
  TDvClassFactory* first = DvFactory();
  TClass cls = TDvClassFactory::InstanceClass();
  EXPECT_EQ(PlainExceptionMessage([] { TDvClassFactory::SetInstanceClass(TMyFactory::StaticClass()); }),
            "TDvClassFactory.SetInstanceClass: instance already created");
  EXPECT_EQ(TDvClassFactory::InstanceClass(), cls);
  EXPECT_EQ(DvFactory(), first);
}

namespace {

// Null except while the services are being finalized; the watched destructors record nothing when
// it is null.
std::vector<std::string>* gFreed = nullptr;  // what the release freed, in order

class TWatchedFactory : public TDvClassFactory {
public:
  ~TWatchedFactory() override {
    if (gFreed) gFreed->push_back("factory");
  }
  DV_CLASS(TWatchedFactory, TDvClassFactory);
};

class TWatchedRegistry : public TDvRegistry {
public:
  using TDvRegistry::TDvRegistry;
  ~TWatchedRegistry() override {
    if (gFreed) gFreed->push_back("registry");
  }
  DV_CLASS(TWatchedRegistry, TDvRegistry);
};

class TWatchedListRegistry : public TDvListRegistry {
public:
  using TDvListRegistry::TDvListRegistry;
  ~TWatchedListRegistry() override {
    if (gFreed) gFreed->push_back("list registry");
  }
  DV_CLASS(TWatchedListRegistry, TDvListRegistry);
};

// The factory is freed from the one ordered list of services: after the list registry, which
// comes after it in module order, and before the class registry, which comes before it.
bool FinalizeFreesTheFactoryInModuleOrder() {
  std::vector<std::string> freed;
  // The three classes must be set before the services are first used, since a later change is
  // refused, as the test above shows for the factory.
  TDvClassFactory::SetInstanceClass(TWatchedFactory::StaticClass());
  TDvRegistry::SetInstanceClass(TWatchedRegistry::StaticClass());
  TDvListRegistry::SetInstanceClass(TWatchedListRegistry::StaticClass());
  DvRegistry();
  // The entry makes this factory distinguishable from a new one, whose entry list is empty.
  DvFactory()->RegisterFactory(TFacBase::StaticClass(), &BaseFunc);
  DvListRegistry();
  gFreed = &freed;
  DvFinalizeServices();
  // Must be cleared before returning, because the vector is local and the DvFactory() call below
  // creates another factory that may be destroyed later.
  gFreed = nullptr;
  // The order of the operands matters: DvFactory() creates a new instance, so HasInstance() has to
  // be asked before it.
  return freed == std::vector<std::string>{"list registry", "factory", "registry"} &&
         !TDvClassFactory::HasInstance() && DvFactory()->Entries().empty();
}

}  // namespace

TEST(FactorySingletonTest, FreedWithTheServicesInModuleOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Finalizing in a child process leaves the singletons of the parent alone, which other tests may
  // still use.
  EXPECT_EXIT(std::exit(FinalizeFreesTheFactoryInModuleOrder() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(FactorySingletonTest, SetInstanceClassRefusesAClassThatIsNoFactory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Besides the message, this checks that the refused class was not stored: InstanceClass() is
  // still null, and the first use creates the standard factory.
  EXPECT_EXIT(
      {
        std::string msg = PlainExceptionMessage([] { TDvClassFactory::SetInstanceClass(TFacBase::StaticClass()); });
        bool ok = msg == "TDvClassFactory.SetInstanceClass: class \"TFacBase\" does not descend from TDvClassFactory" &&
                  TDvClassFactory::InstanceClass() == nullptr &&
                  DvFactory()->ClassType() == TDvClassFactory::StaticClass();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
