/*
 * Tests the registry of parent and child relations, which checks each new relation against the
 * field maps of a class registry. The fixture registers four mapped classes in the global class
 * registry and leaves TRelNote out, so tests have an unregistered class at hand. Registrations
 * then go through DvRelationRegistry(), and the tests compare the stored definitions, the
 * exceptions and the logged errors. Further tests replace the class registry with one of their
 * own, destroy the two in either order, and check the singleton and the copying of definitions.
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
class TRelTestPersister : public TDvPersister {
public:
  void PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) override {
    // Type information is all that these tests set on a field. The relation checks look up the
    // foreign key by its column name.
    for (PPropInfo p : GetPropList(aClass)) aMap->AddField(p->Name, p->Name)->SetTypeInfo(p->PropType);
  }
  bool ApplyProperty(TObject*, TDvFieldMap*, TField*) override { return false; }
  bool PersistProperty(TObject*, TDvFieldMap*, TParam*) override { return false; }
  DV_CLASS(TRelTestPersister, TDvPersister);
};

class TRelCustomer : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  // Lets a customer be the child of an invoice or of another customer, for the swapped pair and
  // the self relation.
  int32_t ParentID = 0;
  DV_PUBLISH(TRelCustomer, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(ParentID));
};

// Publishes nothing new, so its fields equal those of its ancestor. It still counts as a class of
// its own in relations and lookups.
class TRelVipCustomer : public TRelCustomer {
public:
  DV_CLASS(TRelVipCustomer, TRelCustomer);
};

class TRelInvoice : public TPersistent {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  int32_t OwnerRef = 0;  // stored in the column "owner_ref"
  DV_PUBLISH(TRelInvoice, TPersistent, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(OwnerRef));
};

// Has a key for each of two possible parents, so the lookup of its parent has more than one
// candidate.
class TRelLine : public TPersistent {
public:
  int32_t ID = 0;
  int32_t InvoiceID = 0;
  int32_t CustomerID = 0;
  DV_PUBLISH(TRelLine, TPersistent, DV_PROP(ID), DV_PROP(InvoiceID), DV_PROP(CustomerID));
};

// Left out of the fixture's registrations, so it serves as the unknown class in the failure cases.
class TRelNote : public TPersistent {
public:
  int32_t ID = 0;
  DV_PUBLISH(TRelNote, TPersistent, DV_PROP(ID));
};

class TMyRelationRegistry : public TDvRelationRegistry {
public:
  using TDvRelationRegistry::TDvRelationRegistry;
  DV_CLASS(TMyRelationRegistry, TDvRelationRegistry);
};

TClass Customer() { return TRelCustomer::StaticClass(); }
TClass Vip() { return TRelVipCustomer::StaticClass(); }
TClass Invoice() { return TRelInvoice::StaticClass(); }
TClass Line() { return TRelLine::StaticClass(); }
TClass Note() { return TRelNote::StaticClass(); }

void RegisterMapped(TDvRegistry* aRegistry, TClass aClass) {
  aRegistry->RegisterPersister(aClass, TRelTestPersister::StaticClass());
}

class RelationRegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    Reset();
    TDvRegistry* reg = DvRegistry();
    for (TClass c : {Customer(), Vip(), Invoice(), Line()}) RegisterMapped(reg, c);
    // Renames the column but not the property. From here on "owner_ref" is a valid foreign key and
    // "OwnerRef" is not, which tells the two names apart.
    reg->FindPersister(Invoice())->FieldMap()->FindByPropertyName("OwnerRef")->SetFieldName("owner_ref");
  }
  void TearDown() override { Reset(); }
  static void Reset() {
    TDvRelationRegistry::ClearInstance();
    // Must follow ClearInstance, because changing the class is refused while an instance exists.
    TDvRelationRegistry::SetInstanceClass(nullptr);
    TDvRegistry::ClearInstance();
    TDvLogger::ClearInstance();
  }
  // Error lines received by the global logger.
  void CaptureErrors() {
    FErrors.clear();
    // The sink captures the fixture, which is fine because TearDown drops the logger before the
    // fixture goes away. Calling this again empties the list and installs the same kind of sink.
    DvLogger()->SetOnLog([this](TObject*, TLogKind aKind, const std::string& aLine) {
      if (aKind == lkError) FErrors.push_back(aLine);
    });
  }
  std::vector<std::string> FErrors;
};

// The checks run in the order parent, child, duplicate pair, foreign key. Several rows break two
// rules at once to prove this: a duplicate pair with the missing column "Nope" must report the
// duplicate.
TEST_F(RelationRegistryTest, RegistrationChecksRunInOrderWithExactMessages) {
  // The one valid relation. It makes the duplicate rows possible, and the count of 1 after each
  // row shows that nothing was added.
  DvRelationRegistry()->RegisterRelationship(Customer(), Invoice(), "CustomerID", false, "");
  struct TCase {
    const char* Title;
    TClass Parent;
    TClass Child;
    const char* ForeignKey;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"parent and child unregistered", Note(), Note(), "ID", "Parent class \"TRelNote\" is not registered in DvRegistry"},
      {"parent unregistered, child fine", Note(), Line(), "InvoiceID", "Parent class \"TRelNote\" is not registered in DvRegistry"},
      {"nil parent", nullptr, Line(), "InvoiceID", "Parent class \"\" is not registered in DvRegistry"},
      {"nil parent and child", nullptr, nullptr, "InvoiceID", "Parent class \"\" is not registered in DvRegistry"},
      {"child unregistered", Invoice(), Note(), "ID", "Child class \"TRelNote\" is not registered in DvRegistry"},
      {"nil child", Invoice(), nullptr, "ID", "Child class \"\" is not registered in DvRegistry"},
      {"duplicate pair, other key", Customer(), Invoice(), "OwnerRef",
       "Duplicate relationship for parent \"TRelCustomer\" and child \"TRelInvoice\""},
      {"duplicate pair, missing key", Customer(), Invoice(), "Nope",
       "Duplicate relationship for parent \"TRelCustomer\" and child \"TRelInvoice\""},
      {"unknown column", Invoice(), Line(), "Nope", "Foreign key field \"Nope\" not found in child class \"TRelLine\" field map"},
      {"property name, not the column", Vip(), Invoice(), "OwnerRef",
       "Foreign key field \"OwnerRef\" not found in child class \"TRelInvoice\" field map"},
      {"empty key", Invoice(), Line(), "", "Foreign key field \"\" not found in child class \"TRelLine\" field map"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    CaptureErrors();
    const std::string expected = "TDvRelationRegistry.RegisterRelationship: " + c.Reason;
    try {
      DvRelationRegistry()->RegisterRelationship(c.Parent, c.Child, c.ForeignKey, true, "Items");
      ADD_FAILURE() << "no exception";
    } catch (const EDorvRelation& e) {
      EXPECT_EQ(e.Message(), expected);
    }
    EXPECT_EQ(DvRelationRegistry()->GetRelationCount(), 1);
    // Exactly one line for each refusal. The log line has a prefix of its own, so the message is
    // searched for inside it.
    ASSERT_EQ(FErrors.size(), 1u);
    EXPECT_NE(FErrors[0].find(expected), std::string::npos) << FErrors[0];
  }
}

TEST_F(RelationRegistryTest, AcceptedRegistrationsStoreTheArgumentsUnchanged) {
  struct TCase {
    const char* Title;
    TClass Parent;
    TClass Child;
    const char* ForeignKey;
    bool Cascade;
    const char* ListProperty;
  };
  // All rows go into the same registry, so each pair must be new. Invoice to Customer is accepted
  // after Customer to Invoice, so direction matters, and a class may also be its own child.
  const std::vector<TCase> cases = {
      {"plain", Customer(), Invoice(), "CustomerID", false, ""},
      {"key in another letter case", Invoice(), Line(), "invoiceid", true, "Lines"},
      {"swapped pair", Invoice(), Customer(), "ParentID", false, "Owners"},
      {"own child", Customer(), Customer(), "PARENTID", true, ""},
      {"renamed column by its column name", Vip(), Invoice(), "OWNER_REF", false, "VipInvoices"},
  };
  TDvRelationRegistry* rr = DvRelationRegistry();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Title);
    TDvRelationDef* def = rr->RegisterRelationship(c.Parent, c.Child, c.ForeignKey, c.Cascade, c.ListProperty);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(rr->GetRelation(rr->GetRelationCount() - 1), def);
    EXPECT_EQ(def->ParentClass(), c.Parent);
    EXPECT_EQ(def->ChildClass(), c.Child);
    // The column is matched without regard to letter case, but the name is stored as passed:
    // "invoiceid" stays in lower case.
    EXPECT_EQ(def->ForeignKeyFieldName(), c.ForeignKey);
    EXPECT_EQ(def->DBCascade(), c.Cascade);
    EXPECT_EQ(def->ListPropertyName(), c.ListProperty);
    EXPECT_EQ(def->ConstraintName(), "");
  }
  EXPECT_EQ(rr->GetRelationCount(), static_cast<int>(cases.size()));
}

TEST_F(RelationRegistryTest, SuccessfulRegistrationWritesNoLogLine) {
  std::vector<std::string> lines;
  // Turns on every listed kind, so an empty result can't be due to a filtered message.
  DvLogger()->SetLogKinds({lkWarning, lkError, lkInfo, lkTrace, lkSQL});
  DvLogger()->SetOnLog([&lines](TObject*, TLogKind, const std::string& aLine) { lines.push_back(aLine); });
  DvRelationRegistry()->RegisterRelationship(Customer(), Invoice(), "CustomerID", false, "");
  EXPECT_TRUE(lines.empty());
}

TEST_F(RelationRegistryTest, LookupsByParentAndChildKeepRegistrationOrderAndClassIdentity) {
  TDvRelationRegistry* rr = DvRelationRegistry();
  TDvRelationDef* r0 = rr->RegisterRelationship(Customer(), Invoice(), "CustomerID", false, "");
  TDvRelationDef* r1 = rr->RegisterRelationship(Invoice(), Line(), "InvoiceID", false, "");
  TDvRelationDef* r2 = rr->RegisterRelationship(Customer(), Line(), "CustomerID", false, "");
  // The descendant gets a relation to Invoice of its own, next to that of its ancestor, without
  // being taken for a duplicate.
  TDvRelationDef* r3 = rr->RegisterRelationship(Vip(), Invoice(), "owner_ref", false, "");

  EXPECT_EQ(rr->FindChildRelations(Customer()), (TDvRelationDefArray{r0, r2}));
  EXPECT_EQ(rr->FindChildRelations(Vip()), (TDvRelationDefArray{r3}));  // not the ancestor's
  EXPECT_TRUE(rr->FindChildRelations(Line()).empty());
  EXPECT_TRUE(rr->FindChildRelations(nullptr).empty());

  // Line is a child in r1 and r2, and the one registered first is returned.
  EXPECT_EQ(rr->FindParentRelation(Line()), r1);  // the first of its two parents
  EXPECT_EQ(rr->FindParentRelation(Invoice()), r0);
  EXPECT_EQ(rr->FindParentRelation(Customer()), nullptr);

  EXPECT_EQ(rr->IndexOfRelation(Customer(), Line()), 2);
  // The arguments are parent and child in that order, so the reversed pair isn't found.
  EXPECT_EQ(rr->IndexOfRelation(Line(), Customer()), -1);
  EXPECT_EQ(rr->IndexOfRelation(Vip(), Line()), -1);
  ASSERT_EQ(rr->GetRelationCount(), 4);
  EXPECT_EQ(rr->GetRelation(1), r1);
  // Four relations give the valid indexes 0 to 3, so 4 is the first one out of range.
  EXPECT_THROW(rr->GetRelation(4), EListError);
}

TEST_F(RelationRegistryTest, AssignedClassRegistryIsUsedUntilItIsDestroyed) {
  auto* own = new TDvRegistry();
  RegisterMapped(own, Note());
  RegisterMapped(own, Line());
  TDvRelationRegistry* rr = DvRelationRegistry();
  EXPECT_EQ(rr->Registry(), DvRegistry());

  rr->SetRegistry(own);
  EXPECT_EQ(rr->Registry(), own);
  EXPECT_EQ(rr->RegistryRef(), own);
  // Succeeds because Note is known to the assigned registry, although the global one doesn't have
  // it.
  rr->RegisterRelationship(Note(), Line(), "ID", false, "");
  // The assigned registry replaces the global one and is not searched in addition, so Customer is
  // now unknown.
  EXPECT_THROW(rr->RegisterRelationship(Customer(), Line(), "CustomerID", false, ""), EDorvRelation);

  // Freeing the class registry must clear the reference held by the relation registry. Registry()
  // then falls back to the global instance, whereas RegistryRef() shows the bare null.
  own->Free();
  EXPECT_EQ(rr->RegistryRef(), nullptr);
  EXPECT_EQ(rr->Registry(), DvRegistry());
  // The published property reads the same way.
  EXPECT_EQ(GetObjectProp(rr, GetPropInfo(rr, "Registry")), DvRegistry());
  // The same call failed while the other registry was assigned. It works now, which also shows
  // that the refused attempt left no entry that would count as a duplicate.
  rr->RegisterRelationship(Customer(), Line(), "CustomerID", false, "");
  try {
    rr->RegisterRelationship(Note(), Invoice(), "ID", false, "");
    ADD_FAILURE() << "no exception";
  } catch (const EDorvRelation& e) {
    EXPECT_EQ(e.Message(),
              "TDvRelationRegistry.RegisterRelationship: Parent class \"TRelNote\" is not registered in DvRegistry");
  }
}

TEST_F(RelationRegistryTest, RegistryReferenceSurvivesEitherDestructionOrder) {
  // Relation registry first: the class registry must not keep a link to it.
  auto* own = new TDvRegistry();
  auto* rr = new TDvRelationRegistry();
  rr->SetRegistry(own);
  // Assigning the same registry again must not add a second link that would be left over when the
  // relation registry is freed next.
  rr->SetRegistry(own);  // the value already held: nothing changes
  rr->Free();
  own->Free();

  // Switching to another registry stops watching the first one.
  auto* a = new TDvRegistry();
  auto* b = new TDvRegistry();
  rr = new TDvRelationRegistry();
  rr->SetRegistry(a);
  rr->SetRegistry(b);
  // The relation registry no longer refers to this one, so its destruction must leave the
  // reference to b untouched.
  a->Free();
  EXPECT_EQ(rr->Registry(), b);
  // Null means "use the global registry", so Registry() never follows it with a null result. It
  // also ends the link to b before b is freed.
  rr->SetRegistry(nullptr);
  EXPECT_EQ(rr->Registry(), DvRegistry());
  b->Free();
  rr->Free();
}

TEST_F(RelationRegistryTest, SingletonAndInstanceClass) {
  TDvRelationRegistry::SetInstanceClass(TMyRelationRegistry::StaticClass());
  TDvRelationRegistry* first = DvRelationRegistry();
  EXPECT_EQ(first->ClassType(), TMyRelationRegistry::StaticClass());
  EXPECT_EQ(DvRelationRegistry(), first);
  EXPECT_EQ(first->GetRelationCount(), 0);

  CaptureErrors();
  try {
    TDvRelationRegistry::SetInstanceClass(TDvRelationRegistry::StaticClass());
    ADD_FAILURE() << "no exception";
  } catch (const EDorvRelation& e) {
    // The message starts with the class of the existing instance, not with the class the method
    // was called through.
    EXPECT_EQ(e.Message(), "TMyRelationRegistry.SetInstanceClass: An instance was already created");
  }
  EXPECT_EQ(FErrors.size(), 1u);
  // Reads the stored class directly, to show that the refused call didn't change it.
  EXPECT_EQ(TDvRelationRegistry::ServiceSlot().InstanceClass(), TMyRelationRegistry::StaticClass());

  first->RegisterRelationship(Customer(), Invoice(), "CustomerID", false, "");
  TDvRelationRegistry::ClearInstance();
  // Has to be asked before DvRelationRegistry() is called again, since that call creates the next
  // instance.
  EXPECT_FALSE(TDvRelationRegistry::HasInstance());
  TDvRelationRegistry* second = DvRelationRegistry();
  EXPECT_EQ(second->ClassType(), TMyRelationRegistry::StaticClass());  // the class stays
  EXPECT_EQ(second->GetRelationCount(), 0);
}

TEST_F(RelationRegistryTest, AssignCopiesEveryFieldAndRefusesOtherClasses) {
  TDvRelationDef* src = DvRelationRegistry()->RegisterRelationship(Customer(), Invoice(), "CustomerID", true, "Invoices");
  // Registration leaves the constraint name empty, so it is set by hand to give Assign something
  // to copy.
  src->SetConstraintName("FK_Invoice_Customer");
  TDvRelationDefs defs;
  auto* copy = static_cast<TDvRelationDef*>(defs.Add());
  copy->Assign(src);
  EXPECT_EQ(copy->ParentClass(), Customer());
  EXPECT_EQ(copy->ChildClass(), Invoice());
  EXPECT_EQ(copy->ForeignKeyFieldName(), "CustomerID");
  EXPECT_EQ(copy->ConstraintName(), "FK_Invoice_Customer");
  EXPECT_TRUE(copy->DBCascade());
  EXPECT_EQ(copy->ListPropertyName(), "Invoices");

  TDvManyToManyDefs others;
  TCollectionItem* other = others.Add();
  // An item of another collection class can't be converted. The exception must come before any
  // field is touched, so the values copied earlier are still there.
  EXPECT_THROW(copy->Assign(other), EConvertError);
  EXPECT_EQ(copy->ForeignKeyFieldName(), "CustomerID");
}

}  // namespace
