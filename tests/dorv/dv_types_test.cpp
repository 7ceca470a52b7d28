/*
 * Exercises the error, logging, singleton and cipher parts of the framework through small
 * stand-alone test services. A RaiseError call on a component runs from its raising hook to one
 * logged line and then to an exception of the run-time class, and the tests watch both ends. The
 * service slots and the global logger are process-wide state, so the fixture empties them before
 * and after a test and attaches a handler that collects sender, kind and text. Order matters in
 * that shared state: an instance class can be set while no instance exists, and late services have
 * to go before the services and the logger their destructors use.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <functional>
#include <cstdio>
#include <set>

#include "Dorv.Consts.h"
#include "Dorv.Fields.h"
#include "Dorv.Json.h"
#include "Dorv.Logging.h"
#include "Dorv.Registry.h"
#include "Dorv.Types.h"

namespace {

// Renders an address as zero-padded upper-case hexadecimal of at least 16 digits. The expected log
// lines are compared as whole strings, so width and letter case must match what the logger writes
// for a sender.
std::string Hex16(const void* aPtr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(aPtr));
  return buf;
}

std::vector<std::string>* gDestroyed = nullptr;  // destruction order, when a test watches it

// A service following the singleton convention.
class TDvTestService : public TDvBaseComponent {
public:
  using TDvBaseComponent::TDvBaseComponent;
  // Services are also destroyed by the fixture's resets and in tests that watch no order, when the
  // pointer is null, so the check comes before the push.
  ~TDvTestService() override {
    if (gDestroyed) gDestroyed->push_back(ClassName());
  }
  EDorvClass GetExceptionClass() const override { return EDorvRegistry::StaticClass(); }
  DV_SERVICE_SINGLETON(TDvTestService)
  DV_CLASS(TDvTestService, TDvBaseComponent);
};
// The text is the reason a later SetInstanceClass refusal carries once an instance exists. The
// finalize test relies on the order constant here putting this service after TDvLateService when
// services are freed.
DV_SERVICE_SLOT(TDvTestService, dmoRegistry, "a test service instance was already created", false)

// A replacement that raises another exception class.
class TDvTestServiceSub : public TDvTestService {
public:
  using TDvTestService::TDvTestService;
  // It differs from the parent's class so that a test can tell whether the exception class was
  // taken from the run-time type or from the static one.
  EDorvClass GetExceptionClass() const override { return EDorvJson::StaticClass(); }
  DV_CLASS(TDvTestServiceSub, TDvTestService);
};

// A late service whose destructor uses an earlier service and logs, as shutdown code does.
class TDvLateService : public TDvBaseComponent {
public:
  using TDvBaseComponent::TDvBaseComponent;
  // The name is recorded before anything else happens, so the late service stands ahead of any
  // service that its own destructor brings to life.
  ~TDvLateService() override {
    if (gDestroyed) gDestroyed->push_back(ClassName());
    // Instance() creates a TDvTestService when none is alive, so freeing this service can leave a
    // new instance behind. Whoever clears both must clear this one first.
    TDvTestService::Instance();
    DvLogger()->LogInfo(this, "late service gone");
  }
  EDorvClass GetExceptionClass() const override { return EDorv::StaticClass(); }
  DV_SERVICE_SINGLETON(TDvLateService)
  DV_CLASS(TDvLateService, TDvBaseComponent);
};
DV_SERVICE_SLOT(TDvLateService, dmoManager, "late", false)

class TDvWatchedLogger : public TDvLogger {
public:
  using TDvLogger::TDvLogger;
  // Lets the finalize test see the moment the global logger goes, which a plain TDvLogger would
  // not report.
  ~TDvWatchedLogger() override {
    if (gDestroyed) gDestroyed->push_back(ClassName());
  }
  DV_CLASS(TDvWatchedLogger, TDvLogger);
};

// Order matters twice. The late service is cleared first because its destructor may recreate
// TDvTestService and also logs; the other way round, a recreated service would survive the reset.
// Within a service, ClearInstance precedes SetInstanceClass(nullptr), since even null is refused
// while an instance lives. The logger needs no second call, because clearing it also resets its
// class.
void ResetServices() {
  TDvLateService::ClearInstance();
  TDvLateService::SetInstanceClass(nullptr);
  TDvTestService::ClearInstance();
  TDvTestService::SetInstanceClass(nullptr);
  TDvLogger::ClearInstance();
}

// Gives a test empty service slots and a new global logger whose output lands in three parallel
// vectors: index i of senders, kinds and lines describes the same log call.
class ServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetServices();
    // DvLogger() creates a new global logger here, because the reset has just freed the previous
    // one. A test that clears the logger again loses this handler and has to attach its own.
    Capture(DvLogger());
  }
  void TearDown() override {
    // The pointer refers to a vector local to the test body, which is already gone when TearDown
    // runs. It must be nulled before ResetServices, whose destructors would otherwise write into
    // dead memory.
    gDestroyed = nullptr;
    ResetServices();
  }
  // The handler captures the fixture itself, so a logger passed here must not log after the
  // fixture is gone. For the global logger, ResetServices in TearDown sees to that.
  void Capture(TDvLogger* aLogger) {
    aLogger->SetOnLog([this](TObject* aSender, TLogKind aKind, const std::string& aMsg) {
      FSenders.push_back(aSender);
      FKinds.push_back(aKind);
      FLines.push_back(aMsg);
    });
  }
  void ClearCaptured() {
    FSenders.clear();
    FKinds.clear();
    FLines.clear();
  }
  // Rebuilds the sender part of a log line, class name and then address in parentheses. The
  // parameter type makes the printed address that of the TObject base, the same pointer the log
  // handler receives.
  static std::string SenderPart(const TObject* aObj) { return aObj->ClassName() + "(" + Hex16(aObj) + ")"; }

  std::vector<TObject*> FSenders;
  std::vector<TLogKind> FKinds;
  std::vector<std::string> FLines;
};

// ---------------------------------------------------------------------------------------------
// Messages

TEST(Messages, EveryMessageHasADistinctNameAndATemplateOfPlainPlaceholders) {
  // The count is pinned, so adding or removing a message means changing the number here and in the
  // check of distinct names at the end.
  ASSERT_EQ(DvMessageCount, 116u);
  std::set<std::string> names;
  for (const auto& m : DvAllMessages) {
    // insert reports false in second when the name is already in the set, which exposes a
    // duplicate at the message that repeats it.
    EXPECT_TRUE(names.insert(m.Name).second) << "duplicate " << m.Name;
    EXPECT_EQ(std::string(m.Name).substr(0, 1), "S") << m.Name;
    const std::string text = m.Text;
    EXPECT_FALSE(text.empty()) << m.Name;
    // Only "%s" and "%d" appear, so that the checked Format accepts the template.
    std::vector<TVarRec> args;
    // Walks the template and builds a matching argument list: "%s at %d" would give {"x", 1}. A
    // doubled percent sign is rejected too, since its second character is neither s nor d.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '%') continue;
      // A percent sign as the last character has no specifier after it; the assertion ends the
      // test before the next line reads one.
      ASSERT_LT(i + 1, text.size()) << m.Name;
      const char spec = text[i + 1];
      ASSERT_TRUE(spec == 's' || spec == 'd') << m.Name << ": %" << spec;
      if (spec == 's') args.emplace_back("x"); else args.emplace_back(1);
      // Steps over the specifier, so the loop goes on with the character after the placeholder.
      ++i;
    }
    // The arguments now agree with the template in number and type, so an exception here means
    // that Format itself does not accept the text.
    EXPECT_NO_THROW(Format(text, args)) << m.Name;
  }
  EXPECT_EQ(names.size(), 116u);
}

// ---------------------------------------------------------------------------------------------
// DorvRaiseError

TEST_F(ServiceTest, DorvRaiseErrorBuildsTheMessageRaisesTheClassAndWritesNoLine) {
  struct TCase {
    EDorvClass Class;
    const char* ClassName;
    const char* Operation;
    std::string Reason;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {EDorvRegistry::StaticClass(), "TDvPersisterDef", "ResolvePrimaryKey", "no key",
       "TDvPersisterDef.ResolvePrimaryKey: no key"},
      {EFieldMap::StaticClass(), "TDvFieldMapList", "Add", "Duplicate field name : \"name\"",
       "TDvFieldMapList.Add: Duplicate field name : \"name\""},
      {EDorvJson::StaticClass(), "Dorv.Variants", "VariantToJSON", "100% %s %d",  // never formatted again
       "Dorv.Variants.VariantToJSON: 100% %s %d"},
      {EDorvMemento::StaticClass(), "TDvMemento", "Restore", "", "TDvMemento.Restore: "},
      {EDorv::StaticClass(), "TDvManager", "Save", "x", "TDvManager.Save: x"},
  };
  for (const auto& c : cases) {
    try {
      DorvRaiseError(c.Class, c.ClassName, c.Operation, c.Reason);
      FAIL() << "no exception";
    } catch (const EDorv& e) {
      // The handler catches the base class EDorv, so the name comparison is what proves that the
      // requested class was raised and not merely some framework error.
      EXPECT_STREQ(e.ClassName(), c.Class->Name);
      EXPECT_EQ(e.Message(), c.Expected);
    }
  }
  // The formatting form, and a mismatch that ends in the formatting error.
  try {
    DorvRaiseError(EDorvJson::StaticClass(), "TDvJsonSerializer", "Deserialize", SErrDeserializeTypeMismatch,
                   {"TJSONArray", "TJSONObject"});
    FAIL() << "no exception";
  } catch (const EDorvJson& e) {
    EXPECT_EQ(e.Message(), "TDvJsonSerializer.Deserialize: JSON type mismatch: expected TJSONArray but got TJSONObject");
  }
  // A text argument for %d fails while the message is being built, so the caller sees EFormatError
  // and not the EDorvJson it asked for.
  EXPECT_THROW(DorvRaiseError(EDorvJson::StaticClass(), "X", "Y", "%d", {"text"}), EFormatError);

  // Without this check the empty list would prove little: lines could be missing just because
  // errors are filtered out. With the kind active, no captured line means DorvRaiseError did not
  // log.
  ASSERT_TRUE(DvLogger()->IsKindActive(lkError));
  EXPECT_TRUE(FLines.empty());
}

TEST(ExceptionFamily, EveryFrameworkErrorIsADatabaseError) {
  const EDorvClass classes[] = {
      EDorv::StaticClass(),          EDorvSQL::StaticClass(),       EDorvDDL::StaticClass(),
      EDorvExecutor::StaticClass(),  EDorvTransaction::StaticClass(), EDorvRegistry::StaticClass(),
      EFieldMap::StaticClass(),      EDorvRelation::StaticClass(),  EDorvListReg::StaticClass(),
      EDorvPersisterIntf::StaticClass(), EDorvJson::StaticClass(),  EDorvManyToMany::StaticClass(),
      EDorvLogging::StaticClass(),   EDorvChangeTracking::StaticClass(), EDorvMemento::StaticClass()};
  // Catching by EDatabaseError is itself the check: an exception outside that family would pass
  // the handler and fail the test. The cast then confirms that it is an EDorv as well.
  for (EDorvClass cls : classes) {
    try {
      cls->Raise("m");
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.ClassName(), cls->Name);
      EXPECT_EQ(e.Message(), "m");
      EXPECT_NE(dynamic_cast<const EDorv*>(&e), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// RaiseError of a component

TEST_F(ServiceTest, RaiseErrorWritesOneErrorLineAndRaisesTheRunTimeClassesException) {
  struct TCase {
    TClass Class;
    const char* ExcName;
  };
  const TCase cases[] = {{TDvTestService::StaticClass(), "EDorvRegistry"},
                         {TDvTestServiceSub::StaticClass(), "EDorvJson"}};
  for (const auto& c : cases) {
    ClearCaptured();
    // The service is created through its class reference without an owner and outside the
    // singleton slot, so the loop body has to free it at the end.
    TComponent* svc = c.Class->CreateComponent(nullptr);
    auto* base = dynamic_cast<TDvBaseComponent*>(svc);
    ASSERT_NE(base, nullptr);
    // The prefix comes from the run-time class, so the two rows expect different messages from the
    // same RaiseError call.
    const std::string expected = c.Class->ClassName() + ".RegisterClass: " + SErrNeedClass;
    try {
      base->RaiseError("RegisterClass", SErrNeedClass);
      FAIL() << "no exception";
    } catch (const EDorv& e) {
      EXPECT_STREQ(e.ClassName(), c.ExcName);
      EXPECT_EQ(e.Message(), expected);
    }
    ASSERT_EQ(FLines.size(), 1u) << c.ExcName;
    // The whole line is a kind tag, the sender with its address, and then exactly the text the
    // exception carries.
    EXPECT_EQ(FLines[0], "[Error] (" + SenderPart(svc) + ") " + expected);
    EXPECT_EQ(FSenders[0], static_cast<TObject*>(svc));
    EXPECT_EQ(FKinds[0], lkError);

    // The formatting form; a reason that holds '%' is written unchanged.
    ClearCaptured();
    try {
      base->RaiseError("RegisterClass", SErrDuplicatePersister, {"T%sCustomer"});
      FAIL() << "no exception";
    } catch (const EDorv& e) {
      EXPECT_STREQ(e.ClassName(), c.ExcName);
      EXPECT_EQ(e.Message(), c.Class->ClassName() + ".RegisterClass: Duplicate persister for class \"T%sCustomer\"");
    }
    EXPECT_EQ(FLines.size(), 1u);

    // A template that does not match its arguments: the formatting error, and no line.
    ClearCaptured();
    // The number 3 does not fit the %s of the template. Formatting comes before logging, so the
    // failure leaves no half-finished line.
    EXPECT_THROW(base->RaiseError("RegisterClass", SErrDuplicatePersister, {3}), EFormatError);
    EXPECT_TRUE(FLines.empty());
    svc->Free();
  }
}

TEST_F(ServiceTest, RaiseErrorLineOnTheConsoleOfTheGlobalLogger) {
  // Removes the fixture's handler, so that the standard error stream is the one place where this
  // test looks for the line.
  DvLogger()->SetOnLog(nullptr);
  DvLogger()->SetLogToConsole(true);
  // The instance is created before the capture starts, so the captured text belongs to the raise
  // alone.
  TDvTestService* svc = TDvTestService::Instance();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(svc->RaiseError("RegisterClass", SErrNeedClass), EDorvRegistry);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Error] (" + SenderPart(svc) +
                ") TDvTestService.RegisterClass: InstanceClass may not be Nil when registering a class\n");
}

TEST_F(ServiceTest, RaiseErrorStillRaisesWhenTheErrorKindIsFiltered) {
  // With just lkInfo active the error line is dropped, while the exception must still reach the
  // caller: raising does not depend on logging.
  DvLogger()->SetLogKinds(TLogKinds{lkInfo});
  TDvTestService svc(nullptr);
  EXPECT_THROW(svc.RaiseError("Op", "reason"), EDorvRegistry);
  EXPECT_TRUE(FLines.empty());
}

// ---------------------------------------------------------------------------------------------
// The Logger property

TEST_F(ServiceTest, AssignedLoggerReceivesTheLinesAndOtherComponentsAreRefused) {
  TDvTestService svc(nullptr);
  EXPECT_EQ(svc.GetLogger(), DvLogger());
  // GetLoggerRef shows the assigned reference and stays null here, whereas GetLogger falls back to
  // the global logger when nothing is assigned.
  EXPECT_EQ(svc.GetLoggerRef(), nullptr);
  EXPECT_EQ(GetObjectProp(&svc, GetPropInfo(&svc, "Logger")), DvLogger());  // the published one reads GetLogger

  auto* own = new TDvLogger(nullptr);
  std::vector<std::string> ownLines;
  own->SetOnLog([&](TObject*, TLogKind, const std::string& aMsg) { ownLines.push_back(aMsg); });
  svc.SetLogger(own);
  EXPECT_EQ(svc.GetLogger(), own);
  EXPECT_EQ(GetObjectProp(&svc, GetPropInfo(&svc, "Logger")), own);
  EXPECT_THROW(svc.RaiseError("Op", "to own"), EDorvRegistry);
  // One line in the assigned logger and none in the fixture's list shows that an own logger
  // replaces the global one and does not add to it.
  EXPECT_EQ(ownLines.size(), 1u);
  EXPECT_TRUE(FLines.empty());

  // Not a logger: refused, the reference stays.
  TComponent stranger(nullptr);
  try {
    // SetLogger accepts a component and checks its type at run time, which is why this compiles
    // and the refusal arrives as an exception.
    svc.SetLogger(&stranger);
    FAIL() << "no exception";
  } catch (const EDorv& e) {
    EXPECT_EQ(e.Message(), "TDvTestService.SetLogger: TComponent is not a TDvLogger");
  }
  EXPECT_EQ(svc.GetLogger(), own);
  // Through the published property as well.
  EXPECT_THROW(SetObjectProp(&svc, GetPropInfo(&svc, "Logger"), &stranger), EDorv);
  EXPECT_EQ(GetObjectProp(&svc, GetPropInfo(&svc, "Logger")), static_cast<TObject*>(own));

  // nil goes back to the global logger.
  SetObjectProp(&svc, GetPropInfo(&svc, "Logger"), nullptr);
  EXPECT_EQ(svc.GetLogger(), DvLogger());
  own->Free();
}

// Whichever of a service and its logger is freed first, nothing refers to the freed one; a
// replaced logger no longer watches the service. (Run under AddressSanitizer.)
TEST_F(ServiceTest, FreeingTheLoggerOrTheServiceInEitherOrder) {
  // The four orders cover both ends of the mutual reference, with and without a replaced logger.
  // New objects are made for each order, so no notification is left over from the previous one.
  enum TOrder { LoggerFirst, ServiceFirst, ReplacedThenServiceFirst, ReplacedThenOldLoggerFirst };
  for (TOrder order : {LoggerFirst, ServiceFirst, ReplacedThenServiceFirst, ReplacedThenOldLoggerFirst}) {
    ClearCaptured();
    auto* svc = new TDvTestService(nullptr);
    auto* l1 = new TDvLogger(nullptr);
    auto* l2 = new TDvLogger(nullptr);
    svc->SetLogger(l1);
    switch (order) {
      case LoggerFirst:
        l1->Free();
        l1 = nullptr;
        // Freeing the assigned logger clears the service's reference, and the service falls back
        // to the global logger, whose handler collects the line of the next raise.
        EXPECT_EQ(svc->GetLogger(), DvLogger());
        EXPECT_EQ(svc->GetLoggerRef(), nullptr);
        EXPECT_THROW(svc->RaiseError("Op", "after"), EDorvRegistry);
        EXPECT_EQ(FLines, (std::vector<std::string>{"[Error] (" + SenderPart(svc) + ") TDvTestService.Op: after"}));
        svc->Free();
        break;
      case ServiceFirst:
        svc->Free();
        l1->Free();
        l1 = nullptr;
        break;
      case ReplacedThenServiceFirst:
        svc->SetLogger(l2);
        svc->Free();
        l1->Free();  // must not notify the freed service
        l1 = nullptr;
        break;
      case ReplacedThenOldLoggerFirst:
        svc->SetLogger(l2);
        l1->Free();
        l1 = nullptr;
        // The old logger's going may clear the reference only if it still points to that logger.
        // Here it already points to l2, so it has to stay.
        EXPECT_EQ(svc->GetLogger(), l2) << "freeing the old logger cleared the new reference";
        svc->Free();
        break;
    }
    // In the last two orders l2 was assigned to a service that is already freed, so this also
    // checks that the dead service left no link behind in it.
    l2->Free();
  }
}

TEST_F(ServiceTest, FreeingTheGlobalLoggerLeavesTheServiceOnTheNextGlobalLogger) {
  TDvTestService* svc = TDvTestService::Instance();
  TDvLogger* old = DvLogger();
  svc->SetLogger(old);  // assigned explicitly, then freed by ClearInstance
  // Frees the logger the service refers to explicitly. The reference must become null, because the
  // slot will hand out a different object next time.
  TDvLogger::ClearInstance();
  EXPECT_EQ(svc->GetLoggerRef(), nullptr);
  // No global logger exists at this point, so this call creates one on demand.
  TDvLogger* fresh = svc->GetLogger();
  EXPECT_EQ(fresh, DvLogger());
  EXPECT_TRUE(TDvLogger::HasInstance());
}

// ---------------------------------------------------------------------------------------------
// The singleton convention

TEST_F(ServiceTest, InstanceIsCreatedOnceWithoutOwnerAndRecordsItsClass) {
  EXPECT_FALSE(TDvTestService::HasInstance());
  // The slot has no class until the first Instance() call, which records the default one, as the
  // last check shows.
  EXPECT_EQ(TDvTestService::ServiceSlot().InstanceClass(), nullptr);
  TDvTestService* a = TDvTestService::Instance();
  EXPECT_EQ(TDvTestService::Instance(), a);
  EXPECT_EQ(a->Owner(), nullptr);
  EXPECT_EQ(a->ClassType(), TDvTestService::StaticClass());
  EXPECT_EQ(TDvTestService::ServiceSlot().InstanceClass(), TDvTestService::StaticClass());
}

TEST_F(ServiceTest, SubclassBeforeFirstUseAndRefusalAfterIt) {
  TDvTestService::SetInstanceClass(TDvTestServiceSub::StaticClass());
  TDvTestService* sub = TDvTestService::Instance();
  EXPECT_EQ(sub->ClassType(), TDvTestServiceSub::StaticClass());
  EXPECT_NE(dynamic_cast<TDvTestServiceSub*>(sub), nullptr);

  // Refused through the instance's own RaiseError: its class name, its exception class, logged.
  ClearCaptured();
  try {
    // The service's own class is refused too, because the test is whether an instance exists and
    // not whether the class would fit. The instance is a TDvTestServiceSub, so the exception is
    // EDorvJson.
    TDvTestService::SetInstanceClass(TDvTestService::StaticClass());
    FAIL() << "no exception";
  } catch (const EDorvJson& e) {
    EXPECT_EQ(e.Message(), "TDvTestServiceSub.SetInstanceClass: a test service instance was already created");
  }
  EXPECT_EQ(FLines, (std::vector<std::string>{"[Error] (" + SenderPart(sub) +
                                              ") TDvTestServiceSub.SetInstanceClass: a test service instance was "
                                              "already created"}));
  EXPECT_EQ(TDvTestService::Instance(), sub);
  EXPECT_EQ(TDvTestService::ServiceSlot().InstanceClass(), TDvTestServiceSub::StaticClass());

  // Even nil is refused while an instance exists.
  EXPECT_THROW(TDvTestService::SetInstanceClass(nullptr), EDorvJson);
  EXPECT_EQ(TDvTestService::ServiceSlot().InstanceClass(), TDvTestServiceSub::StaticClass());
}

TEST_F(ServiceTest, ClearInstanceKeepsTheClassOfAServiceButResetsTheLoggers) {
  struct TCase {
    const char* Name;
    TDvServiceSlot& Slot;
    TClass Sub;
    TClass Own;
    bool Resets;
  };
  const TCase cases[] = {
      {"service", TDvTestService::ServiceSlot(), TDvTestServiceSub::StaticClass(), TDvTestService::StaticClass(), false},
      {"logger", TDvLogger::ServiceSlot(), TDvWatchedLogger::StaticClass(), TDvLogger::StaticClass(), true},
  };
  for (const auto& c : cases) {
    // The fixture has already created a global logger, and a class cannot be set while an instance
    // lives, so the slot must be emptied before the substitute is set.
    c.Slot.ClearInstance();
    c.Slot.SetInstanceClass(c.Sub);
    EXPECT_EQ(c.Slot.Instance()->ClassType(), c.Sub) << c.Name;
    c.Slot.ClearInstance();
    EXPECT_EQ(c.Slot.Current(), nullptr) << c.Name;
    // After clearing, the service slot still holds the subclass while the logger slot is back to
    // null. The next Instance() therefore creates the subclass for the service and a plain
    // TDvLogger for the logger.
    EXPECT_EQ(c.Slot.InstanceClass(), c.Resets ? nullptr : c.Sub) << c.Name;
    EXPECT_EQ(c.Slot.Instance()->ClassType(), c.Resets ? c.Own : c.Sub) << c.Name;
  }
}

TEST_F(ServiceTest, InstanceClassOutsideTheServiceIsRefused) {
  // The list mixes unrelated services with ancestors of TDvTestService: sharing a base, or being
  // one, is not enough. A refused class must leave the slot as it was, here null.
  for (TClass cls : {TDvLogger::StaticClass(), TComponent::StaticClass(), TDvLateService::StaticClass(),
                     TDvBaseComponent::StaticClass()}) {
    EXPECT_THROW(TDvTestService::SetInstanceClass(cls), EDorv) << cls->ClassName();
    EXPECT_EQ(TDvTestService::ServiceSlot().InstanceClass(), nullptr) << cls->ClassName();
  }
  try {
    TDvTestService::SetInstanceClass(TComponent::StaticClass());
  } catch (const EDorv& e) {
    EXPECT_EQ(e.Message(), "TDvTestService.SetInstanceClass: TComponent does not descend from TDvTestService");
  }
  EXPECT_EQ(TDvTestService::Instance()->ClassType(), TDvTestService::StaticClass());
}

TEST_F(ServiceTest, FinalizeFreesLateServicesFirstAndTheLoggerLastIncludingRecreatedOnes) {
  std::vector<std::string> destroyed;
  gDestroyed = &destroyed;
  // The fixture's logger has to go before the watched class can be set; the DvLogger() call below
  // then creates the watched one.
  TDvLogger::ClearInstance();
  TDvLogger::SetInstanceClass(TDvWatchedLogger::StaticClass());
  DvLogger();
  TDvLateService::Instance();
  // The earlier service is not alive: the late one's destructor brings it back, and it is
  // freed all the same; its line goes to the logger, which is still there.
  ASSERT_FALSE(TDvTestService::HasInstance());
  std::vector<std::string> lines;
  DvLogger()->SetOnLog([&](TObject*, TLogKind, const std::string& aMsg) { lines.push_back(aMsg); });

  // Freeing the late service records its name, creates a TDvTestService and logs one line. That
  // new service is freed next and the logger last, which gives the three names in this order and
  // exactly one line.
  DvFinalizeServices();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"TDvLateService", "TDvTestService", "TDvWatchedLogger"}));
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(TDvLateService::HasInstance());
  EXPECT_FALSE(TDvTestService::HasInstance());
  EXPECT_FALSE(TDvLogger::HasInstance());

  // Nothing alive: nothing happens.
  destroyed.clear();
  // The second call must not create services just to free them; any watched one would add its name
  // to the list.
  DvFinalizeServices();
  EXPECT_TRUE(destroyed.empty());
}

// ---------------------------------------------------------------------------------------------
// Ciphers

// Overrides of the raising hook that return: RaiseError raises the class's error all the same.
class TReturningService : public TDvTestService {
public:
  int Calls = 0;
  // Swallows the error and returns, which a hook normally would not do; the counter shows that it
  // was really called.
  void DoRaiseError(const std::string&, const std::string&) override { ++Calls; }
  DV_CLASS(TReturningService, TDvTestService);
};
class TReturningFieldMaps : public TDvFieldMapList {
public:
  // Mutable because the hook of this class is const and still has to count.
  mutable int Calls = 0;
  void DoRaiseError(const std::string&, const std::string&) const override { ++Calls; }
  DV_CLASS(TReturningFieldMaps, TDvFieldMapList);
};
class TReturningDef : public TPersisterDef {
public:
  mutable int Calls = 0;
  void DoRaiseError(const std::string&, const std::string&) const override { ++Calls; }
  DV_CLASS(TReturningDef, TPersisterDef);
};
class TReturningSerializer : public TJsonRttiSerializer {
public:
  int Calls = 0;
  void DoRaiseError(const std::string&, const std::string&) override { ++Calls; }
  DV_CLASS(TReturningSerializer, TJsonRttiSerializer);
};

TEST_F(ServiceTest, RaiseErrorNeverReturnsWhateverItsHookDoes) {
  struct TCase {
    const char* Name;
    // Callables let one loop drive four classes whose RaiseError is used in two forms, with
    // arguments and without. They capture the objects by reference, so the objects are declared
    // first and outlive the table.
    std::function<void()> Raise;
    std::function<int()> Calls;
    std::string Class, Message;
  };
  TReturningService service;
  TReturningFieldMaps maps;
  TReturningDef def;
  TReturningSerializer serializer;
  const TCase cases[] = {
      {"component", [&] { service.RaiseError("Op", "went %s", {"wrong"}); }, [&] { return service.Calls; }, "EDorvRegistry",
       "TReturningService.Op: went wrong"},
      {"field maps", [&] { maps.RaiseError("Op", "went %s", {"wrong"}); }, [&] { return maps.Calls; }, "EFieldMap",
       "TReturningFieldMaps.Op: went wrong"},
      {"persister definition", [&] { def.RaiseError("Op", "went wrong"); }, [&] { return def.Calls; },
       "EDorvRegistry", "TReturningDef.Op: went wrong"},
      {"serializer", [&] { serializer.RaiseError("Op", "went wrong"); }, [&] { return serializer.Calls; },
       "EDorvJson", "TReturningSerializer.Op: went wrong"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      c.Raise();
      ADD_FAILURE() << "returned";
    } catch (const Exception& e) {
      // Class is a std::string, so this compares the text of the names and not two pointers.
      EXPECT_EQ(e.ClassName(), c.Class);
      EXPECT_EQ(e.Message(), c.Message);
    }
    // Exactly one call means that RaiseError went through the hook once and then raised by itself,
    // without trying the hook again.
    EXPECT_EQ(c.Calls(), 1);
  }
}

TEST(Ciphers, XorRoundTripsEveryTextWithEveryKey) {
  // The literal is split before the e because a hexadecimal escape takes in every hex digit that
  // follows, and e is one. The text with a zero byte needs its explicit length of 8, or it would
  // end after "nul". The 300 characters are longer than any key, so keys must repeat.
  const std::string texts[] = {"", "a", "secret", "p@ss w%rd;'--", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC",
                               std::string("nul\0byte", 8), std::string(300, 'z')};
  const std::string keys[] = {"", "k", "a longer key than most texts here", std::string("\0\xFF", 2)};
  for (const auto& key : keys) {
    TDvXorCipher cipher(key);
    // Calls go through the interface, the way a caller holding just an IDvPasswordCipher would
    // make them.
    IDvPasswordCipher& c = cipher;
    for (const auto& text : texts) {
      const std::string enc = c.Encrypt(text);
      // One byte becomes two hexadecimal digits, so "secret" with 6 bytes gives 12 characters,
      // whatever the key.
      EXPECT_EQ(enc.size(), text.size() * 2);
      EXPECT_EQ(enc.find_first_not_of("0123456789abcdef"), std::string::npos) << enc;
      EXPECT_EQ(c.Decrypt(enc), text);
    }
  }
}

TEST(Ciphers, XorFixedForms) {
  struct TCase {
    std::string Key;
    std::string Plain;
    std::string Cipher;
  };
  // Key "xy" on "abc" works byte by byte: 61 xor 78 is 19, 62 xor 79 is 1b, and for the third byte
  // the key starts over, so 63 xor 78 is 1b. Changing these fixed forms would make texts encrypted
  // earlier unreadable.
  const std::vector<TCase> encrypt = {
      {"", "ab", "6162"},
      {"", "\xC3\xA9\xFF", "c3a9ff"},          // bytes of the UTF-8 text, lower-case digits
      {"xy", "abc", "191b1b"},                 // the key repeats from its first byte
      {std::string(1, '\x01'), "ab", "6063"},
      {"anything", "", ""},
  };
  for (const auto& c : encrypt) EXPECT_EQ(TDvXorCipher(c.Key).Encrypt(c.Plain), c.Cipher) << c.Plain;

  struct TDec {
    std::string Key;
    std::string Cipher;
    std::string Plain;
  };
  // Decrypting reads pairs of digits and then applies the key. With key "A", the unreadable pair
  // "zz" becomes a space, 20, and 20 xor 41 is 61, the letter a. Bad input thus yields some text
  // and no exception.
  const std::vector<TDec> decrypts = {
      {"", "6162", "ab"},
      {"", "4A4b", "JK"},       // either letter case
      {"", "zz", " "},          // not hexadecimal: a space
      {"", "6g61", " a"},
      {"A", "zz", "a"},         // the space is combined with the key like any byte
      {"", "6162f", "ab"},      // a last unpaired character is ignored
      {"", "6", ""},
      {"key", "", ""},
      {"xy", "191b1b", "abc"},
  };
  for (const auto& c : decrypts) EXPECT_EQ(TDvXorCipher(c.Key).Decrypt(c.Cipher), c.Plain) << c.Cipher;
}

TEST(Ciphers, NoCipherPassesTextThrough) {
  TDvNoCipher none;
  IDvPasswordCipher& c = none;
  // "6162" is valid hexadecimal and would decode to other text in the XOR cipher, so it shows that
  // this one does not interpret its input.
  for (const std::string s : {"", "plain", "6162"}) {
    EXPECT_EQ(c.Encrypt(s), s);
    EXPECT_EQ(c.Decrypt(s), s);
  }
}

}  // namespace
