/*
 * Exercises the registry of many-to-many associations, in which a definition joins two classes
 * through a junction table with a foreign key column for each side. A pair is accepted only if
 * both classes have a persister in the class registry, so the fixture registers four classes there
 * and leaves one out on purpose. It also hooks the global logger and sorts the lines into info and
 * the rest. Tests then compare definition counts, lookups, exception texts and captured lines. The
 * registries and the logger are singletons, so they are reset before and after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"

namespace {

// Fills the field map with one field per published property, column named like the property.
class TM2MTestPersister : public TDvPersister {
public:
  void PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) override {
    for (PPropInfo p : GetPropList(aClass)) aMap->AddField(p->Name, p->Name)->SetTypeInfo(p->PropType);
  }
  // The tests here register and look up classes but never load or save an object, so this override
  // and the next do no work.
  bool ApplyProperty(TObject*, TDvFieldMap*, TField*) override { return false; }
  bool PersistProperty(TObject*, TDvFieldMap*, TParam*) override { return false; }
  DV_CLASS(TM2MTestPersister, TDvPersister);
};

class TStudent : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TStudent, TPersistent, DV_PROP(ID), DV_PROP(Name));
};

// Adds nothing to TStudent; it is there to show that lookups compare the exact class and do not
// climb to an ancestor.
class TExchangeStudent : public TStudent {
public:
  DV_CLASS(TExchangeStudent, TStudent);
};

class TCourse : public TPersistent {
public:
  int32_t ID = 0;
  std::string Title;
  DV_PUBLISH(TCourse, TPersistent, DV_PROP(ID), DV_PROP(Title));
};

class TTag : public TPersistent {
public:
  int32_t ID = 0;
  DV_PUBLISH(TTag, TPersistent, DV_PROP(ID));
};

class TRoom : public TPersistent {  // never registered
public:
  int32_t ID = 0;
  DV_PUBLISH(TRoom, TPersistent, DV_PROP(ID));
};

class TMyM2MRegistry : public TDvManyToManyRegistry {
public:
  using TDvManyToManyRegistry::TDvManyToManyRegistry;
  DV_CLASS(TMyM2MRegistry, TDvManyToManyRegistry);
};

// Shorthands for the class references, to keep the case tables and calls short.
TClass Student() { return TStudent::StaticClass(); }
TClass Exchange() { return TExchangeStudent::StaticClass(); }
TClass Course() { return TCourse::StaticClass(); }
TClass Tag() { return TTag::StaticClass(); }
TClass Room() { return TRoom::StaticClass(); }

class M2MRegistryTest : public ::testing::Test {
protected:
  // The log hook comes last, so that lines written while the persisters are registered are not
  // captured.
  void SetUp() override {
    Reset();
    for (TClass c : {Student(), Exchange(), Course(), Tag()})
      DvRegistry()->RegisterPersister(c, TM2MTestPersister::StaticClass());
    // Everything that is not info ends up in FErrors, warnings included. The handler keeps a
    // pointer to the fixture, so the logger must be cleared in TearDown, while the fixture still
    // exists.
    DvLogger()->SetOnLog([this](TObject*, TLogKind aKind, const std::string& aLine) {
      (aKind == lkInfo ? FInfo : FErrors).push_back(aLine);
    });
  }
  void TearDown() override { Reset(); }
  static void Reset() {
    // The many-to-many registry uses the class registry and the logger, so it is dropped before
    // them.
    TDvManyToManyRegistry::ClearInstance();
    // ClearInstance keeps the chosen instance class, so it needs a reset of its own, and only
    // after the instance is gone, since the setter raises while one exists.
    TDvManyToManyRegistry::SetInstanceClass(nullptr);
    TDvRegistry::ClearInstance();
    TDvLogger::ClearInstance();
  }
  // Gives the address as 16 hex digits, the form in which a log line shows its sender.
  static std::string Hex(const void* p) {
    return IntToHex(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)), 16);
  }
  std::vector<std::string> FInfo, FErrors;
};

TEST_F(M2MRegistryTest, RegistrationChecksRunInOrderWithExactMessages) {
  DvM2MRegistry()->RegisterManyToMany(Student(), Course(), "StudentCourse", "StudentID", "CourseID", false, "", "");
  // Drops the line of the one accepted registration, so the final check on FInfo covers the
  // refused calls alone.
  FInfo.clear();
  struct TCase {
    const char* Title;
    TClass A;
    TClass B;
    const char* Table;
    const char* KeyA;
    const char* KeyB;
    std::string Reason;
  };
  // Many rows break several rules at once and expect the message of the earliest check. In the
  // "empty key A" row TRoom is unregistered and both keys are empty, yet ForeignKeyA is reported:
  // names are checked before registration, and key A before key B. The duplicate rows show that
  // neither another junction table nor the reversed order makes a pair new, and that the message
  // names the classes in the order of the call.
  const std::vector<TCase> cases = {
      {"nil A before the empty table", nullptr, Course(), "", "", "", "ClassA may not be Nil"},
      {"nil A and nil B", nullptr, nullptr, "J", "A", "B", "ClassA may not be Nil"},
      {"nil B", Student(), nullptr, "", "A", "B", "ClassB may not be Nil"},
      {"same class before any string", Tag(), Tag(), "", "", "", "ClassA and ClassB cannot be the same class \"TTag\""},
      {"same unregistered class", Room(), Room(), "J", "A", "B", "ClassA and ClassB cannot be the same class \"TRoom\""},
      {"empty table before an unregistered class", Room(), Course(), "", "A", "B", "Junction table name cannot be empty"},
      {"empty key A", Room(), Course(), "J", "", "", "ForeignKeyA cannot be empty"},
      {"empty key B", Tag(), Course(), "J", "TagID", "", "ForeignKeyB cannot be empty"},
      {"A unregistered", Room(), Tag(), "J", "A", "B", "ClassA \"TRoom\" is not registered in DvRegistry"},
      {"B unregistered", Tag(), Room(), "J", "A", "B", "ClassB \"TRoom\" is not registered in DvRegistry"},
      {"duplicate, same order, other table", Student(), Course(), "Enrolment", "S", "C",
       "Duplicate M2M relationship for classes \"TStudent\" and \"TCourse\""},
      {"duplicate, reversed order", Course(), Student(), "CourseStudent", "CourseID", "StudentID",
       "Duplicate M2M relationship for classes \"TCourse\" and \"TStudent\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    FErrors.clear();
    const std::string expected = "TDvManyToManyRegistry.RegisterManyToMany: " + c.Reason;
    try {
      DvM2MRegistry()->RegisterManyToMany(c.A, c.B, c.Table, c.KeyA, c.KeyB, true, "LA", "LB");
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const EDorvManyToMany& e) {
      EXPECT_EQ(e.Message(), expected);
    }
    // Only the pair registered at the top may be there; a refused call adds nothing.
    EXPECT_EQ(DvM2MRegistry()->GetDefCount(), 1);
    // A refusal is logged once as well as raised. The assertion also guards the access to the
    // first element below.
    ASSERT_EQ(FErrors.size(), 1u);
    // A substring search, because the logged line carries the kind and the sender in front of the
    // message.
    EXPECT_NE(FErrors[0].find(expected), std::string::npos) << FErrors[0];
  }
  EXPECT_TRUE(FInfo.empty());
}

TEST_F(M2MRegistryTest, AcceptedRegistrationStoresArgumentsAndLogsOneInfoLine) {
  TDvManyToManyRegistry* mr = DvM2MRegistry();
  TDvManyToManyDef* def =
      mr->RegisterManyToMany(Student(), Course(), "StudentCourse", "StudentID", "CourseID", true, "Courses", "");
  ASSERT_EQ(mr->GetDefCount(), 1);
  EXPECT_EQ(mr->GetDef(0), def);
  EXPECT_EQ(def->ClassA(), Student());
  EXPECT_EQ(def->ClassB(), Course());
  EXPECT_EQ(def->JunctionTable(), "StudentCourse");
  EXPECT_EQ(def->ForeignKeyA(), "StudentID");
  EXPECT_EQ(def->ForeignKeyB(), "CourseID");
  EXPECT_TRUE(def->DBCascade());
  EXPECT_EQ(def->ListPropertyNameA(), "Courses");
  EXPECT_EQ(def->ListPropertyNameB(), "");
  ASSERT_EQ(FInfo.size(), 1u);
  // The sender part holds the registry's class and address, so the expected text has to be built
  // at run time.
  EXPECT_EQ(FInfo[0], "[Info] (TDvManyToManyRegistry(" + Hex(mr) +
                          ")) Registered M2M: TStudent <-> TCourse via StudentCourse");

  // Only emptiness is checked: equal key columns and a shared junction table pass.
  mr->RegisterManyToMany(Tag(), Course(), "StudentCourse", "ID", "ID", false, "", "");
  EXPECT_EQ(FInfo.size(), 2u);

  // With the info kind inactive nothing is logged.
  DvLogger()->SetLogKinds({lkWarning, lkError});
  // The log kinds affect only the line, not the registration: the count reaches 3 while FInfo
  // stays at 2.
  mr->RegisterManyToMany(Tag(), Student(), "TagStudent", "TagID", "StudentID", false, "", "");
  EXPECT_EQ(FInfo.size(), 2u);
  EXPECT_EQ(mr->GetDefCount(), 3);
}

TEST_F(M2MRegistryTest, AFailingInfoLineFailsTheRegistrationAndLeavesTheRegistryUnchanged) {
  TDvManyToManyRegistry* mr = DvM2MRegistry();
  TDvLogger failing;
  // Only info is active, so the throwing handler is reached by the line that reports a successful
  // registration.
  failing.SetLogKinds({lkInfo});
  failing.SetOnLog([](TObject*, TLogKind, const std::string&) { throw EInOutError("sink gone"); });
  // From here this registry writes to the local logger instead of the global one that the fixture
  // listens to.
  mr->SetLogger(&failing);
  EXPECT_THROW(mr->RegisterManyToMany(Student(), Course(), "StudentCourse", "StudentID", "CourseID", false, "", ""),
               EInOutError);
  // The sink's exception reaches the caller and no half-made definition stays behind: the count,
  // the pair lookup and the lookup by class must all come up empty.
  EXPECT_EQ(mr->GetDefCount(), 0);
  EXPECT_EQ(mr->FindDef(Student(), Course()), nullptr);
  EXPECT_TRUE(mr->FindDefsForClass(Student()).empty());

  // A retry with a working log goes through rather than finding a duplicate.
  mr->SetLogger(nullptr);
  TDvManyToManyDef* def =
      mr->RegisterManyToMany(Student(), Course(), "StudentCourse", "StudentID", "CourseID", false, "", "");
  EXPECT_EQ(mr->GetDefCount(), 1);
  EXPECT_EQ(mr->FindDef(Course(), Student()), def);
  // Just the retry is counted here, as the failed attempt wrote to the other logger.
  EXPECT_EQ(FInfo.size(), 1u);
}

TEST_F(M2MRegistryTest, LookupsIgnoreThePairOrderButNotClassIdentity) {
  TDvManyToManyRegistry* mr = DvM2MRegistry();
  TDvManyToManyDef* sc = mr->RegisterManyToMany(Student(), Course(), "StudentCourse", "StudentID", "CourseID", false, "", "");
  TDvManyToManyDef* ts = mr->RegisterManyToMany(Tag(), Student(), "TagStudent", "TagID", "StudentID", false, "", "");
  TDvManyToManyDef* ct = mr->RegisterManyToMany(Course(), Tag(), "CourseTag", "CourseID", "TagID", false, "", "");

  EXPECT_EQ(mr->FindDef(Student(), Course()), sc);
  EXPECT_EQ(mr->FindDef(Course(), Student()), sc);
  EXPECT_EQ(mr->FindDef(Student(), Tag()), ts);
  // Registered as Course and Tag, asked for in reverse, and still found at index 2, the third
  // definition.
  EXPECT_EQ(mr->IndexOfDef(Tag(), Course()), 2);
  // TExchangeStudent descends from TStudent, but the pair of TStudent and TCourse does not answer
  // for it.
  EXPECT_EQ(mr->IndexOfDef(Exchange(), Course()), -1);
  EXPECT_EQ(mr->FindDef(Exchange(), Course()), nullptr);
  // TStudent occurs in two definitions, but a match needs both sides of one definition, and none
  // has it twice.
  EXPECT_EQ(mr->FindDef(Student(), Student()), nullptr);

  // A class is found on either side, here as A in sc and as B in ts, and the results come in order
  // of registration.
  EXPECT_EQ(mr->FindDefsForClass(Student()), (TDvManyToManyDefArray{sc, ts}));
  EXPECT_EQ(mr->FindDefsForClass(Tag()), (TDvManyToManyDefArray{ts, ct}));
  EXPECT_EQ(mr->FindDefsForClass(Course()), (TDvManyToManyDefArray{sc, ct}));
  EXPECT_TRUE(mr->FindDefsForClass(Exchange()).empty());
  EXPECT_TRUE(mr->FindDefsForClass(nullptr).empty());

  // A subclass is a class of its own: it may be associated with the same partner.
  TDvManyToManyDef* ec = mr->RegisterManyToMany(Exchange(), Course(), "ExchangeCourse", "StudentID", "CourseID", false, "", "");
  EXPECT_EQ(mr->FindDef(Course(), Exchange()), ec);
  EXPECT_EQ(mr->FindDef(Course(), Student()), sc);
  EXPECT_EQ(mr->FindDefsForClass(Exchange()), (TDvManyToManyDefArray{ec}));
}

TEST_F(M2MRegistryTest, AssignedClassRegistryIsUsedUntilItIsDestroyed) {
  // A separate class registry that knows TRoom, which the global one does not, and lacks TStudent
  // and TTag, which the global one has.
  auto* own = new TDvRegistry();
  own->RegisterPersister(Room(), TM2MTestPersister::StaticClass());
  own->RegisterPersister(Course(), TM2MTestPersister::StaticClass());
  TDvManyToManyRegistry* mr = DvM2MRegistry();
  EXPECT_EQ(mr->Registry(), DvRegistry());
  mr->SetRegistry(own);
  EXPECT_EQ(mr->Registry(), own);
  mr->RegisterManyToMany(Room(), Course(), "RoomCourse", "RoomID", "CourseID", false, "", "");
  // While a registry is assigned, it alone decides: both classes are known to the global registry,
  // and the pair is refused all the same.
  EXPECT_THROW(mr->RegisterManyToMany(Student(), Tag(), "J", "A", "B", false, "", ""), EDorvManyToMany);

  // Freeing the assigned registry must clear the link by itself; the test never calls
  // SetRegistry(nullptr).
  own->Free();
  // RegistryRef shows the bare link, now nil, while Registry() falls back to the global registry
  // when there is no link.
  EXPECT_EQ(mr->RegistryRef(), nullptr);
  EXPECT_EQ(mr->Registry(), DvRegistry());
  EXPECT_EQ(GetObjectProp(mr, GetPropInfo(mr, "Registry")), DvRegistry());  // the published one too
  // The same call that was refused above now passes, because the global registry is in charge
  // again. TRoom, accepted earlier, is refused in turn below.
  mr->RegisterManyToMany(Student(), Tag(), "J", "A", "B", false, "", "");
  try {
    mr->RegisterManyToMany(Room(), Tag(), "J2", "A", "B", false, "", "");
    ADD_FAILURE() << "no exception";
  } catch (const EDorvManyToMany& e) {
    EXPECT_EQ(e.Message(), "TDvManyToManyRegistry.RegisterManyToMany: ClassA \"TRoom\" is not registered in DvRegistry");
  }

  // Freed first, the many-to-many registry leaves no link behind in the class registry.
  auto* other = new TDvRegistry();
  // Nothing is compared in this last part: a link left behind would make the second Free reach
  // into an object that no longer exists.
  auto* local = new TDvManyToManyRegistry();
  local->SetRegistry(other);
  local->Free();
  other->Free();
}

TEST_F(M2MRegistryTest, SingletonAndInstanceClass) {
  TDvManyToManyRegistry::SetInstanceClass(TMyM2MRegistry::StaticClass());
  TDvManyToManyRegistry* first = DvM2MRegistry();
  EXPECT_EQ(first->ClassType(), TMyM2MRegistry::StaticClass());
  EXPECT_EQ(DvM2MRegistry(), first);
  FErrors.clear();
  try {
    // Even a reset to the default class is refused while an instance exists, and the message
    // starts with the class of that instance.
    TDvManyToManyRegistry::SetInstanceClass(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EDorvManyToMany& e) {
    EXPECT_EQ(e.Message(), "TMyM2MRegistry.SetInstanceClass: An instance was already created");
  }
  EXPECT_EQ(FErrors.size(), 1u);
  first->RegisterManyToMany(Student(), Course(), "StudentCourse", "StudentID", "CourseID", false, "", "");
  TDvManyToManyRegistry::ClearInstance();
  TDvManyToManyRegistry* second = DvM2MRegistry();
  // The instance class outlives ClearInstance, the definitions do not.
  EXPECT_EQ(second->ClassType(), TMyM2MRegistry::StaticClass());
  EXPECT_EQ(second->GetDefCount(), 0);
}

TEST_F(M2MRegistryTest, AssignCopiesEveryFieldAndRefusesOtherClasses) {
  TDvManyToManyDef* src =
      DvM2MRegistry()->RegisterManyToMany(Student(), Course(), "StudentCourse", "SID", "CID", true, "Courses", "Students");
  // A collection outside any registry, whose Add gives a definition to copy into without the
  // registration checks.
  TDvManyToManyDefs defs;
  auto* copy = static_cast<TDvManyToManyDef*>(defs.Add());
  copy->Assign(src);
  EXPECT_EQ(copy->ClassA(), Student());
  EXPECT_EQ(copy->ClassB(), Course());
  EXPECT_EQ(copy->JunctionTable(), "StudentCourse");
  EXPECT_EQ(copy->ForeignKeyA(), "SID");
  EXPECT_EQ(copy->ForeignKeyB(), "CID");
  EXPECT_TRUE(copy->DBCascade());
  // The two list property names differ, as do the two keys, so a copy that swapped the sides would
  // be noticed.
  EXPECT_EQ(copy->ListPropertyNameA(), "Courses");
  EXPECT_EQ(copy->ListPropertyNameB(), "Students");

  TDvRelationDefs others;
  // A relation definition is another class, so Assign raises, and the values copied before must
  // still be there afterwards.
  EXPECT_THROW(copy->Assign(others.Add()), EConvertError);
  EXPECT_EQ(copy->JunctionTable(), "StudentCourse");
}

}  // namespace
