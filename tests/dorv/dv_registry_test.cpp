/*
 * Tests how a class is registered with a persister class and what the resulting definition holds.
 * A registration creates a persister, which fills a field map from the published properties.
 * gPopulateHook can then alter that map before the key is resolved, and gAfterRegisterHook can
 * step in afterwards. The hooks are globals because the registry creates the persister itself from
 * a class reference, so a test never holds that object. The remaining tests cover failed
 * registrations, lookups, table names, copying of definitions and the singleton, with the fixture
 * resetting the shared instances around each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.Logging.h"
#include "Dorv.Registry.h"

namespace {

// Hooks of the test persister, reset by the fixture.
std::function<void(TClass, TDvFieldMapList*)> gPopulateHook;
// Runs from AfterRegister. An exception thrown here makes the whole registration fail, which the
// AfterRegisterFails case relies on.
std::function<void(TPersisterDef*)> gAfterRegisterHook;
// Raised by the constructor and lowered by the destructor. Tests expect 0 after a registration,
// successful or not, because the persister is needed only while the definition is built. The
// fixture does not reset it, so a leaked persister would also upset later tests in the same
// process.
int gPersistersAlive = 0;

// Maps every published property to a column of its name, as a real persister would.
class TTestPersister : public TDvPersister {
public:
  TTestPersister() { ++gPersistersAlive; }
  ~TTestPersister() override { --gPersistersAlive; }
  void PopulateFieldMap(TClass aClass, TDvFieldMapList* aMap) override {
    // The order of this list becomes the order of the fields. For a descendant class the inherited
    // properties come first.
    for (PPropInfo p : GetPropList(aClass)) {
      TDvFieldMap* fm = aMap->AddField(p->Name, p->Name);
      fm->SetTypeInfo(p->PropType);
      fm->SetPropInfo(p);
    }
    // Called only after all fields exist, so a hook can look fields up by property name and change
    // their options, or add a clashing field.
    if (gPopulateHook) gPopulateHook(aClass, aMap);
  }
  // Registration moves no data between objects and the database, so both transfer methods simply
  // report that they handled nothing.
  bool ApplyProperty(TObject*, TDvFieldMap*, TField*) override { return false; }
  bool PersistProperty(TObject*, TDvFieldMap*, TParam*) override { return false; }
  void AfterRegister(TPersisterDef* aDef) override {
    if (gAfterRegisterHook) gAfterRegisterHook(aDef);
  }
  DV_CLASS(TTestPersister, TDvPersister);
};

// Keeps the leading T in its result, so "tbl_TCustomer" can't be confused with the default name
// "Customer".
class TPrefixPersister : public TTestPersister {
public:
  std::string GetTableName(TClass aClass) const override { return "tbl_" + aClass->ClassName(); }
  DV_CLASS(TPrefixPersister, TTestPersister);
};

// An empty answer means the persister has no name to offer, and the definition then falls back to
// the default table name.
class TEmptyNamePersister : public TTestPersister {
public:
  std::string GetTableName(TClass) const override { return ""; }
  DV_CLASS(TEmptyNamePersister, TTestPersister);
};

// Mapped classes for the key rules.
class TCustomer : public TObject {
public:
  std::string Name;
  int32_t CustomerID = 0;
  DV_PUBLISH(TCustomer, TObject, DV_PROP(Name), DV_PROP(CustomerID));
};

// OrderID is published before Id and would match the class name rule. Expecting Id as the key
// therefore shows both that the ID rule comes first and that it ignores letter case.
class TOrder : public TObject {
public:
  int32_t OrderID = 0;
  int64_t Id = 0;
  DV_PUBLISH(TOrder, TObject, DV_PROP(OrderID), DV_PROP(Id));
};

// Used twice: with KeyCode marked, the mark must win over ID; with nothing marked, ID must be
// found by its name.
class TExplicitKey : public TObject {
public:
  int32_t ID = 0;
  std::string KeyCode;
  DV_PUBLISH(TExplicitKey, TObject, DV_PROP(ID), DV_PROP(KeyCode));
};

// Two fields are marked as key while ID is present too. ID must stay out of the key, because the
// naming rules apply only when no field is marked.
class TCompositeKey : public TObject {
public:
  int32_t KeyA = 0, KeyB = 0, ID = 0;
  DV_PUBLISH(TCompositeKey, TObject, DV_PROP(KeyA), DV_PROP(KeyB), DV_PROP(ID));
};

// Implements the key interface and also has an ID property. The interface must win, leaving no
// field with foInKey even though ID would match by name.
class TSelfKeyed : public TObject, public IDvPrimaryKey {
public:
  int32_t ID = 0;
  std::string Code;
  TStringArray GetPrimaryKeyValues(TObject*) override { return {Code}; }
  DV_PUBLISH(TSelfKeyed, TObject, DV_PROP(ID), DV_PROP(Code));
};

// Has both a field that the test marks and the key interface. The marked field wins, and
// HasIDvPrimaryKey is then expected to be false although the class implements the interface.
class TSelfKeyedExplicit : public TObject, public IDvPrimaryKey {
public:
  std::string KeyCode;
  TStringArray GetPrimaryKeyValues(TObject*) override { return {KeyCode}; }
  DV_PUBLISH(TSelfKeyedExplicit, TObject, DV_PROP(KeyCode));
};

// There is no leading T to drop, so the whole class name plus "ID" gives InvoiceID. Number comes
// first to show that position plays no part.
class Invoice : public TObject {
public:
  int32_t Number = 0, InvoiceID = 0;
  DV_PUBLISH(Invoice, TObject, DV_PROP(Number), DV_PROP(InvoiceID));
};

// Dropping the T leaves "X", so XID is the key. TXID is published first and would be picked if
// short names were left whole.
class TX : public TObject {
public:
  int32_t XID = 0, TXID = 0;
  DV_PUBLISH(TX, TObject, DV_PROP(TXID), DV_PROP(XID));
};

// A lower-case t counts as a prefix as well, so "tItem" leads to ItemID.
class tItem : public TObject {
public:
  int32_t ItemID = 0;
  DV_PUBLISH(tItem, TObject, DV_PROP(ItemID));
};

namespace edge {
// For a name of one character the key rule keeps the T, giving TID. The default table name drops
// it even here and ends up empty, as the TableNames test expects.
class T : public TObject {
public:
  int32_t TID = 0;
  DV_PUBLISH(T, TObject, DV_PROP(TID));
};
}  // namespace edge

// Neither property is called ID or NoKeyID and the class has no key interface, so registering it
// with a persister must fail.
class TNoKey : public TObject {
public:
  std::string Name;
  double Amount = 0;
  DV_PUBLISH(TNoKey, TObject, DV_PROP(Name), DV_PROP(Amount));
};

// Publishes nothing, so its field map stays empty. That case is exempt from the key requirement
// that TNoKey fails.
class TEmptyClass : public TObject {
public:
  DV_CLASS(TEmptyClass, TObject);
};

class TPerson : public TObject {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TPerson, TObject, DV_PROP(ID), DV_PROP(Name));
};

// Publishes only Salary itself. Its ID and Name come from TPerson, so its key is an inherited
// property.
class TEmployee : public TPerson {
public:
  double Salary = 0;
  DV_PUBLISH(TEmployee, TPerson, DV_PROP(Salary));
};

class TMyRegistry : public TDvRegistry {
public:
  using TDvRegistry::TDvRegistry;
  DV_CLASS(TMyRegistry, TDvRegistry);
};

// Each name must belong to a property already in the map, because the lookup result is used
// directly.
void MarkKeys(TDvFieldMapList* aMap, const std::vector<std::string>& aNames) {
  for (const std::string& n : aNames) {
    TDvFieldMap* fm = aMap->FindByPropertyName(n);
    // Adds the flag to the options already set. Assigning only foInKey would drop the select,
    // insert and update defaults.
    fm->SetOptions(fm->Options() + TDvFieldOptions{foInKey});
  }
}

// Returns the names in field map order, not in the order they were marked. The definition must
// have a field map.
std::vector<std::string> KeyNames(const TPersisterDef* aDef) {
  std::vector<std::string> out;
  for (TDvFieldMap* fm : *aDef->FieldMap())
    if (fm->HasOption(foInKey)) out.push_back(fm->GetPropertyName());
  return out;
}

// Builds the sender part of a log line, the class name followed by the object's address as 16 hex
// digits in parentheses. The address differs from run to run, so expected lines have to be
// computed.
std::string SenderPart(const TObject* aSender) {
  return aSender->ClassName() + "(" + IntToHex(reinterpret_cast<uintptr_t>(aSender), 16) + ")";
}

class RegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Resets before the test as well, so instances left by other tests don't leak in. The sink
    // must be installed after it, because Reset drops the logger that would hold the sink.
    Reset();
    DvLogger()->SetOnLog([this](TObject*, TLogKind, const std::string& aLine) { Lines.push_back(aLine); });
  }
  // The log sink captures this fixture, so the logger has to be dropped before the fixture is
  // destroyed.
  void TearDown() override { Reset(); }
  void Reset() {
    // The instance must go first, since SetInstanceClass is refused while a registry exists.
    // Clearing the instance alone would keep the chosen class, so that is set back separately.
    TDvRegistry::ClearInstance();
    TDvRegistry::SetInstanceClass(nullptr);
    TDvLogger::ClearInstance();
    gPopulateHook = nullptr;
    gAfterRegisterHook = nullptr;
  }
  std::vector<std::string> LinesOf(const char* aKind) const {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at the start of the line. A kind name in
    // brackets later in the message therefore doesn't count.
    for (const std::string& l : Lines)
      if (l.rfind(std::string("[") + aKind + "]", 0) == 0) out.push_back(l);
    return out;
  }
  std::vector<std::string> Lines;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Key resolution

struct TKeyCase {
  const char* Name;
  // A function rather than a class reference, so StaticClass is called when the test runs and not
  // while the parameter table is being built.
  TClass (*Class)();
  std::vector<std::string> ExplicitKeys;  // marked foInKey by the persister
  // Listed in field map order, to match KeyNames. An empty list also means that HasKeyFields must
  // be false.
  std::vector<std::string> ExpectedKeys;
  bool ExpectedIntf;
};
// Lets GoogleTest print the case name on a failure instead of the raw bytes of the struct.
void PrintTo(const TKeyCase& c, std::ostream* os) { *os << c.Name; }

// RegistryTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class KeyResolutionTest : public RegistryTest, public ::testing::WithParamInterface<TKeyCase> {};

TEST_P(KeyResolutionTest, MarksTheKeyByTheFirstRuleThatApplies) {
  const TKeyCase& c = GetParam();
  // Marks the explicit keys while the map is being filled, which is before the registry resolves
  // the key. With an empty list the hook changes nothing and the later rules decide.
  gPopulateHook = [&](TClass, TDvFieldMapList* aMap) { MarkKeys(aMap, c.ExplicitKeys); };
  TPersisterDef* def = DvRegistry()->RegisterPersister(c.Class(), TTestPersister::StaticClass());
  ASSERT_NE(nullptr, def);
  EXPECT_EQ(c.ExpectedKeys, KeyNames(def));
  EXPECT_EQ(c.ExpectedIntf, def->HasIDvPrimaryKey());
  // HasKeyFields looks only at the fields. A class keyed through the interface therefore reports
  // false here while HasIDvPrimaryKey is true.
  EXPECT_EQ(!c.ExpectedKeys.empty(), def->HasKeyFields());
  EXPECT_EQ(def, DvRegistry()->FindPersister(c.Class()));
  EXPECT_EQ(0, gPersistersAlive);
}

// The rows follow the precedence: marked fields, then the interface, then a property named ID,
// then the class name plus "ID". The "Less" and "Name" rows probe how the leading T is dropped.
// GoogleTest builds test names from the case names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Rules, KeyResolutionTest,
    ::testing::Values(
        TKeyCase{"ExplicitKeyWinsOverID", &TExplicitKey::StaticClass, {"KeyCode"}, {"KeyCode"}, false},
        TKeyCase{"SeveralExplicitKeys", &TCompositeKey::StaticClass, {"KeyA", "KeyB"}, {"KeyA", "KeyB"}, false},
        TKeyCase{"ExplicitKeyBeforeInterface", &TSelfKeyedExplicit::StaticClass, {"KeyCode"}, {"KeyCode"}, false},
        TKeyCase{"InterfaceBeforeID", &TSelfKeyed::StaticClass, {}, {}, true},
        TKeyCase{"IDInAnyCaseBeforeClassName", &TOrder::StaticClass, {}, {"Id"}, false},
        TKeyCase{"IDWithoutExplicitKey", &TExplicitKey::StaticClass, {}, {"ID"}, false},
        TKeyCase{"ClassNameLessT", &TCustomer::StaticClass, {}, {"CustomerID"}, false},
        TKeyCase{"ClassNameLessLowerT", &tItem::StaticClass, {}, {"ItemID"}, false},
        TKeyCase{"WholeNameWithoutLeadingT", &Invoice::StaticClass, {}, {"InvoiceID"}, false},
        TKeyCase{"TwoCharacterName", &TX::StaticClass, {}, {"XID"}, false},
        TKeyCase{"OneCharacterNameKeepsIt", &edge::T::StaticClass, {}, {"TID"}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

// The message names the class in full but suggests the property "NoKeyID", built from the name
// without its T. The definition created for the attempt must be gone afterwards, so the count is 0
// again.
TEST_F(RegistryTest, ClassWithoutKeyFailsNamingTheClassAndIsNotRegistered) {
  try {
    DvRegistry()->RegisterPersister(TNoKey::StaticClass(), TTestPersister::StaticClass());
    FAIL() << "accepted";
  } catch (const EDorvRegistry& e) {
    EXPECT_STREQ(
        "TPersisterDef.ResolvePrimaryKey: No primary key identified for class \"TNoKey\". Add foInKey to a "
        "field, name a property ID or NoKeyID, or implement IDvPrimaryKey",
        e.what());
  }
  EXPECT_EQ(nullptr, DvRegistry()->FindPersister(TNoKey::StaticClass()));
  EXPECT_EQ(0, DvRegistry()->GetPersisterCount());
  EXPECT_TRUE(LinesOf("Error").empty());  // the definition raises without logging
}

// Calls the resolver on a definition outside any registry and walks through its states: no map, a
// map without a class, then a map with a usable field.
TEST_F(RegistryTest, ResolvePrimaryKeyWithoutFieldMapOrClass) {
  TPersisterDefs defs;
  auto* def = static_cast<TPersisterDef*>(defs.Add());
  try {
    def->ResolvePrimaryKey();
    FAIL() << "accepted";
  } catch (const EDorvRegistry& e) {
    // Without a map there is no class name to build a suggestion from. The second placeholder is
    // empty and the text reads "ID or ID".
    EXPECT_STREQ(
        "TPersisterDef.ResolvePrimaryKey: No primary key identified for class \"(no field map)\". Add foInKey to "
        "a field, name a property ID or ID, or implement IDvPrimaryKey",
        e.what());
  }
  def->SetFieldMap(new TDvFieldMapList());
  def->FieldMap()->AddField("Name", "Name");
  try {
    def->ResolvePrimaryKey();
    FAIL() << "accepted";
  } catch (const EDorvRegistry& e) {
    // There is a map now but still no class, so the name becomes "(unknown)" and the suggested
    // prefix stays empty.
    EXPECT_EQ(Format(std::string("TPersisterDef.ResolvePrimaryKey: ") + SErrNoPrimaryKey, {"(unknown)", ""}),
              e.what());
  }
  // The ID rule needs neither a class nor type information. A field named "id" is enough, in any
  // letter case.
  def->FieldMap()->AddField("id", "id");
  def->ResolvePrimaryKey();
  EXPECT_TRUE(def->HasKeyFields());
}

TEST_F(RegistryTest, ClassWithoutPublishedPropertiesHasAnEmptyMapAndNoKey) {
  TPersisterDef* def = DvRegistry()->RegisterPersister(TEmptyClass::StaticClass(), TTestPersister::StaticClass());
  ASSERT_NE(nullptr, def->FieldMap());
  EXPECT_EQ(0, def->FieldMap()->Count());
  EXPECT_FALSE(def->HasKeyFields());
  EXPECT_EQ(std::vector<std::string>{"[Info] (" + SenderPart(DvRegistry()) +
                                     ") Registered persister for class \"TEmptyClass\" with 0 fields"},
            LinesOf("Info"));
}

// ---------------------------------------------------------------------------------------------
// Failed registrations leave the registry as it was

struct TFailCase {
  const char* Name;
  TClass (*Class)();                        // nil: register a nil class
  TClass (*Persister)();
  std::function<void(TClass, TDvFieldMapList*)> Populate;
  std::function<void(TPersisterDef*)> After;
  // Compared with ClassName() as exact text, so an ancestor of the expected exception class would
  // not pass.
  const char* ExceptionClass;
  std::string Message;
  // True expects exactly one error line carrying the same text as the exception. False expects no
  // error line at all.
  bool Logged;
  bool Retriable = true;  // registering the class again succeeds once the hooks are gone
};
void PrintTo(const TFailCase& c, std::ostream* os) { *os << c.Name; }

class FailedRegistrationTest : public RegistryTest, public ::testing::WithParamInterface<TFailCase> {};

// One class is registered beforehand, so the checks can tell an untouched registry from one that
// was emptied or has gained an entry.
TEST_P(FailedRegistrationTest, RaisesAndLeavesTheRegistryUnchanged) {
  const TFailCase& c = GetParam();
  TDvRegistry* reg = DvRegistry();
  TPersisterDef* existing = reg->RegisterPersister(TCustomer::StaticClass(), TTestPersister::StaticClass());
  // Drops the info line of the first registration, so the check for info lines below sees only the
  // failing attempt.
  Lines.clear();
  // The hooks are set only now, because they would also act on the registration of TCustomer
  // above.
  gPopulateHook = c.Populate;
  gAfterRegisterHook = c.After;
  const TClass cls = c.Class ? c.Class() : nullptr;

  try {
    reg->RegisterPersister(cls, c.Persister ? c.Persister() : nullptr);
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(c.ExceptionClass, e.ClassName());
    EXPECT_EQ(c.Message, e.what());
  }
  EXPECT_EQ(1, reg->GetPersisterCount());
  EXPECT_EQ(existing, reg->GetPersister(0));
  EXPECT_EQ(existing, reg->FindPersister(TCustomer::StaticClass()));
  // The duplicate case uses TCustomer, which must still be found, so it is left out here.
  if (cls && cls != TCustomer::StaticClass()) {
    EXPECT_EQ(nullptr, reg->FindPersister(cls));
  }
  // The persister created for the failed attempt must be destroyed even when an exception cuts the
  // registration short.
  EXPECT_EQ(0, gPersistersAlive);
  if (c.Logged) {
    EXPECT_EQ(std::vector<std::string>{"[Error] (" + SenderPart(reg) + ") " + c.Message}, LinesOf("Error"));
  } else {
    EXPECT_TRUE(LinesOf("Error").empty());
  }
  EXPECT_TRUE(LinesOf("Info").empty());

  // The class can still be registered once the cause is gone.
  if (c.Retriable && cls && cls != TCustomer::StaticClass()) {
    gPopulateHook = nullptr;
    gAfterRegisterHook = nullptr;
    // Always uses the plain test persister, even where the case supplied a wrong persister class,
    // since that class was the cause of the failure. TNoKey would fail with it too and is
    // therefore not retriable.
    TPersisterDef* def = reg->RegisterPersister(cls, TTestPersister::StaticClass());
    EXPECT_EQ(def, reg->FindPersister(cls));
    EXPECT_EQ(2, reg->GetPersisterCount());
  }
}

// The registry logs the checks it makes itself: nil class, duplicate class and wrong persister
// class. Exceptions from creating the persister, from the field map, from key resolution or from a
// hook pass through without an error line.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRegistrationTest,
    ::testing::Values(
        TFailCase{"NilClass", nullptr, &TTestPersister::StaticClass, nullptr, nullptr, "EDorvRegistry",
                  "TDvRegistry.RegisterClass: InstanceClass may not be Nil when registering a class", true},
        TFailCase{"DuplicateClass", &TCustomer::StaticClass, &TTestPersister::StaticClass, nullptr, nullptr,
                  "EDorvRegistry", "TDvRegistry.RegisterClass: Duplicate persister for class \"TCustomer\"", true},
        TFailCase{"NotAPersisterClass", &TPerson::StaticClass, &TStringList::StaticClass, nullptr, nullptr,
                  "EDorvRegistry",
                  "TDvRegistry.RegisterClass: Class \"TStringList\" does not descend from TDvPersister", true},
        TFailCase{"AbstractPersisterClass", &TPerson::StaticClass, &TDvPersister::StaticClass, nullptr, nullptr,
                  "EAbstractError", "Cannot create an instance of class TDvPersister", false},
        TFailCase{"NoKey", &TNoKey::StaticClass, &TTestPersister::StaticClass, nullptr, nullptr, "EDorvRegistry",
                  Format(std::string("TPersisterDef.ResolvePrimaryKey: ") + SErrNoPrimaryKey, {"TNoKey", "NoKey"}),
                  false, false},
        TFailCase{"ConventionKeyOnVersionField", &TPerson::StaticClass, &TTestPersister::StaticClass,
                  [](TClass, TDvFieldMapList* aMap) {
                    // Marks ID as the version field but not as key, which is allowed at this
                    // point. The conflict appears only when the ID rule then tries to add foInKey
                    // to it.
                    TDvFieldMap* id = aMap->FindByPropertyName("ID");
                    id->SetOptions(id->Options() + TDvFieldOptions{foVersion});
                  },
                  nullptr, "EFieldMap",
                  "foVersion field \"ID\" must not have foInKey - the version WHERE clause is managed automatically",
                  false},
        TFailCase{"DuplicateNameFromPersister", &TPerson::StaticClass, &TTestPersister::StaticClass,
                  [](TClass, TDvFieldMapList* aMap) { aMap->AddField("name", "Other"); }, nullptr, "EFieldMap",
                  "TDvFieldMapList.Add: Duplicate field name : \"name\"", false},
        TFailCase{"OptionConflictFromPersister", &TPerson::StaticClass, &TTestPersister::StaticClass,
                  [](TClass, TDvFieldMapList* aMap) {
                    // Replaces the options with two that exclude each other, so the exception
                    // comes from inside the persister's own call.
                    aMap->FindByPropertyName("Name")->SetOptions({foRequired, foNullable});
                  },
                  nullptr, "EFieldMap", SErrConflictingFieldOptions, false},
        TFailCase{"AfterRegisterFails", &TPerson::StaticClass, &TTestPersister::StaticClass, nullptr,
                  [](TPersisterDef*) { throw EConvertError("after register"); }, "EConvertError",
                  "after register", false}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Registration, lookups and table names

TEST_F(RegistryTest, RegistrationBuildsTheMapWithDefaultsAndLogsTheInfoLine) {
  TDvRegistry* reg = DvRegistry();
  TPersisterDef* def = reg->RegisterPersister(TCustomer::StaticClass(), TTestPersister::StaticClass());
  EXPECT_EQ(TCustomer::StaticClass(), def->InstanceClass());
  EXPECT_EQ(TTestPersister::StaticClass(), def->PersisterClass());
  TDvFieldMapList* map = def->FieldMap();
  ASSERT_EQ(2, map->Count());
  // 14 is 8 + 4 + 2, so three options are set, as many as the Name field carries below.
  EXPECT_EQ(14u, map->DefaultFieldOptions().Bits());
  EXPECT_FALSE(map->SkipUnknownTypes());
  EXPECT_EQ((TDvFieldOptions{foInSelect, foInInsert, foInUpdate}), map->Fields(0)->Options());
  // CustomerID gets foInKey on top of the defaults, so resolving the key must add to the options
  // and not replace them.
  EXPECT_EQ((TDvFieldOptions{foInKey, foInSelect, foInInsert, foInUpdate}), map->Fields(1)->Options());
  EXPECT_EQ(tkInteger, map->Fields(1)->PropertyKind());
  EXPECT_EQ(std::vector<std::string>{"[Info] (" + SenderPart(reg) +
                                     ") Registered persister for class \"TCustomer\" with 2 fields"},
            LinesOf("Info"));

  // Without the info kind no line.
  Lines.clear();
  // Only errors are let through now, so a successful registration has nothing to write.
  DvLogger()->SetLogKinds({lkError});
  reg->RegisterPersister(TPerson::StaticClass(), TTestPersister::StaticClass());
  EXPECT_TRUE(Lines.empty());

  // A log sink that fails on the info line fails the registration: the class stays unregistered.
  TDvRegistry own;
  TDvLogger failing;
  // The info kind must be enabled, or the sink would never be called and the registration would
  // succeed.
  failing.SetLogKinds({lkInfo});
  failing.SetOnLog([](TObject*, TLogKind, const std::string&) { throw EInOutError("sink gone"); });
  own.SetLogger(&failing);
  EXPECT_THROW(own.RegisterPersister(TCustomer::StaticClass(), TTestPersister::StaticClass()), EInOutError);
  EXPECT_EQ(own.FindPersister(TCustomer::StaticClass()), nullptr);
  EXPECT_EQ(own.GetPersisterCount(), 0);
}

// With no persister class nothing fills a map and no key is demanded. TNoKey, which fails with a
// persister, is accepted here and logged with 0 fields.
TEST_F(RegistryTest, RegistrationWithoutPersisterClassHasNoFieldMap) {
  TPersisterDef* def = DvRegistry()->RegisterPersister(TNoKey::StaticClass(), nullptr);
  EXPECT_EQ(nullptr, def->FieldMap());
  EXPECT_EQ(nullptr, def->PersisterClass());
  EXPECT_FALSE(def->HasKeyFields());
  EXPECT_EQ("NoKey", def->GetTableName());
  EXPECT_EQ(std::vector<std::string>{"[Info] (" + SenderPart(DvRegistry()) +
                                     ") Registered persister for class \"TNoKey\" with 0 fields"},
            LinesOf("Info"));
}

// TEmployee descends from TPerson but must not be found through it. A descendant needs its own
// registration, and that doesn't count as a duplicate.
TEST_F(RegistryTest, LookupsMatchTheExactClassOnly) {
  TDvRegistry* reg = DvRegistry();
  TPersisterDef* person = reg->RegisterPersister(TPerson::StaticClass(), TTestPersister::StaticClass());
  EXPECT_EQ(nullptr, reg->FindPersister(TEmployee::StaticClass()));
  EXPECT_EQ(-1, reg->IndexOfPersister(TEmployee::StaticClass()));
  EXPECT_EQ(nullptr, reg->FindPersister(nullptr));

  TPersisterDef* employee = reg->RegisterPersister(TEmployee::StaticClass(), TTestPersister::StaticClass());
  EXPECT_NE(person, employee);
  EXPECT_EQ(1, reg->IndexOfPersister(TEmployee::StaticClass()));
  EXPECT_EQ(person, reg->FindPersister(TPerson::StaticClass()));
  EXPECT_EQ(employee, reg->GetPersister(1));
  EXPECT_EQ(2, reg->GetPersisterCount());
  // Ancestor's properties first, then the descendant's.
  EXPECT_EQ((TDvFieldMapArray{employee->FieldMap()->FindByPropertyName("ID"),
                              employee->FieldMap()->FindByPropertyName("Name"),
                              employee->FieldMap()->FindByPropertyName("Salary")}),
            employee->FieldMap()->AsArray());
  // The inherited ID decides the key before the class name rule would look for EmployeeID.
  EXPECT_EQ(std::vector<std::string>{"ID"}, KeyNames(employee));
}

// Lookups by class follow every change of the definitions: a later definition of a class wins,
// and a definition's class, its removal or a move are seen at once.
TEST_F(RegistryTest, LookupsFollowChangesOfTheDefinitions) {
  TDvRegistry* reg = DvRegistry();
  TPersisterDef* person = reg->RegisterPersister(TPerson::StaticClass(), TTestPersister::StaticClass());
  TPersisterDef* employee = reg->RegisterPersister(TEmployee::StaticClass(), TTestPersister::StaticClass());
  EXPECT_EQ(reg->FindPersister(TEmployee::StaticClass()), employee);

  // TEmployee now has no definition, so its lookup must return null and not an entry remembered
  // from before the change.
  employee->SetInstanceClass(TPerson::StaticClass());  // two definitions of TPerson: the last one counts
  EXPECT_EQ(reg->FindPersister(TPerson::StaticClass()), employee);
  EXPECT_EQ(reg->FindPersister(TEmployee::StaticClass()), nullptr);

  // The order is now employee, person. Both describe TPerson, so person, being last, wins with
  // index 1.
  employee->SetIndex(0);  // moved before the other
  EXPECT_EQ(reg->FindPersister(TPerson::StaticClass()), person);
  EXPECT_EQ(reg->IndexOfPersister(TPerson::StaticClass()), 1);

  person->Assign(employee);  // same class either way
  EXPECT_EQ(reg->FindPersister(TPerson::StaticClass()), person);
  // This definition belongs to no list, so it can serve as a source without affecting the
  // registry's lookups.
  TPersisterDef other;
  other.SetInstanceClass(TEmployee::StaticClass());
  // Person at index 1 now describes TEmployee, which leaves employee at index 0 as the only
  // definition of TPerson.
  person->Assign(&other);  // the class comes with the copy
  EXPECT_EQ(reg->FindPersister(TEmployee::StaticClass()), person);
  EXPECT_EQ(reg->FindPersister(TPerson::StaticClass()), employee);

  // The last definition of TPerson goes with it. Person moves from index 1 to 0, so remembered
  // positions have to be refreshed too.
  delete employee;  // leaves its list
  EXPECT_EQ(reg->FindPersister(TPerson::StaticClass()), nullptr);
  EXPECT_EQ(reg->IndexOfPersister(TEmployee::StaticClass()), 0);
}

// Three sources are tried in turn: an explicit name, the persister's answer, then the class name
// without its leading T. "clients" beats "tbl_TCustomer", and an empty answer from the persister
// gives "Customer". The abstract TDvPersister can't be instantiated, yet it must still lead to the
// default name.
TEST_F(RegistryTest, TableNames) {
  struct TCase {
    TClass Class;
    TClass Persister;
    std::string Explicit;
    std::string Expected;
  } cases[] = {
      {TCustomer::StaticClass(), TTestPersister::StaticClass(), "", "Customer"},
      {tItem::StaticClass(), TTestPersister::StaticClass(), "", "Item"},
      {Invoice::StaticClass(), TTestPersister::StaticClass(), "", "Invoice"},
      {edge::T::StaticClass(), TTestPersister::StaticClass(), "", ""},
      {TCustomer::StaticClass(), TPrefixPersister::StaticClass(), "", "tbl_TCustomer"},
      {TCustomer::StaticClass(), TEmptyNamePersister::StaticClass(), "", "Customer"},
      {TCustomer::StaticClass(), TPrefixPersister::StaticClass(), "clients", "clients"},
      {TCustomer::StaticClass(), nullptr, "", "Customer"},
      {TCustomer::StaticClass(), TDvPersister::StaticClass(), "", "Customer"},
  };
  TPersisterDefs defs;
  for (const TCase& c : cases) {
    auto* def = static_cast<TPersisterDef*>(defs.Add());
    def->SetInstanceClass(c.Class);
    def->SetPersisterClass(c.Persister);
    def->SetTableName(c.Explicit);
    EXPECT_EQ(c.Expected, def->GetTableName()) << c.Class->ClassName();
    // The property and the method must agree, so the property gives the resolved name and not just
    // the explicit text, which is empty in most rows.
    EXPECT_EQ(c.Expected, def->TableName());
  }
  // The answer follows a change of the persister class.
  auto* def = static_cast<TPersisterDef*>(defs.Add());
  def->SetInstanceClass(TCustomer::StaticClass());
  def->SetPersisterClass(TPrefixPersister::StaticClass());
  // Asking once before the change matters, because a name remembered from the first persister
  // would show up in the next check.
  EXPECT_EQ("tbl_TCustomer", def->GetTableName());
  def->SetPersisterClass(TTestPersister::StaticClass());
  EXPECT_EQ("Customer", def->GetTableName());
  // The check comes before the assignment, so a refused class leaves the previous persister class
  // in place.
  EXPECT_THROW(def->SetPersisterClass(TStringList::StaticClass()), EDorvRegistry);
  EXPECT_EQ(TTestPersister::StaticClass(), def->PersisterClass());
}

// Nil is accepted and gives no persister, whereas a class of the wrong family or an abstract one
// raises.
TEST_F(RegistryTest, CreatePersisterChecksTheClass) {
  EXPECT_EQ(nullptr, TDvPersister::CreatePersister(nullptr));
  TDvPersister* p = TDvPersister::CreatePersister(TPrefixPersister::StaticClass());
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("tbl_TX", p->GetTableName(TX::StaticClass()));
  // CreatePersister hands the object to the caller, who has to free it.
  p->Free();
  try {
    TDvPersister::CreatePersister(TStringList::StaticClass());
    FAIL() << "accepted";
  } catch (const EDorvRegistry& e) {
    EXPECT_STREQ("TDvPersister.CreatePersister: Class \"TStringList\" does not descend from TDvPersister", e.what());
  }
  EXPECT_THROW(TDvPersister::CreatePersister(TDvPersister::StaticClass()), EAbstractError);
  EXPECT_EQ("Customer", TDvPersister::DefaultTableName(TCustomer::StaticClass()));
  EXPECT_EQ("", TDvPersister::DefaultTableName(nullptr));
}

TEST_F(RegistryTest, DefinitionAssignCopiesAllButConstraintNameAndIndexes) {
  TPersisterDef* src = DvRegistry()->RegisterPersister(TCustomer::StaticClass(), TTestPersister::StaticClass());
  src->SetCacheSQL(true);
  // TCustomer doesn't implement the interface, so a true value in the copy can only come from
  // copying the flag.
  src->SetHasIDvPrimaryKey(true);
  src->Options()->Add("opt=1");
  src->SetInsertSQL("INSERT");
  src->SetUpdateSQL("UPDATE");
  src->SetDeleteSQL("DELETE");
  src->SetInstanceSQL("ONE");
  src->SetListSQL("LIST");
  src->SetTableName("clients");
  src->SetPKConstraintName("pk_clients");
  src->SetIndexes({{"Name", "ix_name"}});
  // Set to something other than the standard defaults, so the copy can't pass merely by starting
  // with them.
  src->FieldMap()->SetDefaultFieldOptions({foInSelect});

  TPersisterDefs defs;
  auto* dst = static_cast<TPersisterDef*>(defs.Add());
  // A value set beforehand shows that Assign leaves the constraint name alone. An empty target
  // couldn't tell "not copied" from "cleared".
  dst->SetPKConstraintName("keep");
  dst->Assign(src);
  EXPECT_TRUE(dst->CacheSQL());
  EXPECT_TRUE(dst->HasIDvPrimaryKey());
  EXPECT_EQ("opt=1\n", dst->Options()->Text());
  EXPECT_EQ(TCustomer::StaticClass(), dst->InstanceClass());
  EXPECT_EQ(TTestPersister::StaticClass(), dst->PersisterClass());
  EXPECT_EQ("INSERT", dst->InsertSQL());
  EXPECT_EQ("UPDATE", dst->UpdateSQL());
  EXPECT_EQ("DELETE", dst->DeleteSQL());
  EXPECT_EQ("ONE", dst->InstanceSQL());
  EXPECT_EQ("LIST", dst->ListSQL());
  EXPECT_EQ("clients", dst->GetTableName());
  EXPECT_EQ("keep", dst->PKConstraintName());
  EXPECT_TRUE(dst->Indexes().empty());
  ASSERT_NE(nullptr, dst->FieldMap());
  // The copy gets a map of its own, so later changes to one definition's fields don't reach the
  // other.
  EXPECT_NE(src->FieldMap(), dst->FieldMap());
  EXPECT_EQ(2, dst->FieldMap()->Count());
  EXPECT_EQ(TDvFieldOptions{foInSelect}, dst->FieldMap()->DefaultFieldOptions());
  EXPECT_TRUE(dst->HasKeyFields());

  // From a definition without map and options, both are dropped.
  auto* bare = static_cast<TPersisterDef*>(defs.Add());
  bare->SetFieldMap(nullptr);
  auto* srcBare = static_cast<TPersisterDef*>(defs.Add());
  srcBare->Assign(bare);
  // The target held a map and the option "opt=1" from the first copy. Assign must remove both and
  // not merge them with the empty source.
  dst->Assign(srcBare);
  EXPECT_EQ(nullptr, dst->FieldMap());
  EXPECT_TRUE(dst->HasOptions());  // bare's option list exists (empty)
  EXPECT_EQ(0, dst->Options()->Count());
}

// ---------------------------------------------------------------------------------------------
// The singleton

TEST_F(RegistryTest, SetInstanceClassBeforeFirstUseIsKeptAcrossClearInstance) {
  // Works only because the fixture has cleared the registry. The first DvRegistry() call creates
  // the instance and settles its class.
  TDvRegistry::SetInstanceClass(TMyRegistry::StaticClass());
  TDvRegistry* first = DvRegistry();
  EXPECT_EQ(TMyRegistry::StaticClass(), first->ClassType());
  EXPECT_EQ(first, TDvRegistry::Instance());
  first->RegisterPersister(TCustomer::StaticClass(), TTestPersister::StaticClass());
  TDvRegistry::ClearInstance();
  TDvRegistry* second = DvRegistry();
  EXPECT_EQ(TMyRegistry::StaticClass(), second->ClassType());
  // The chosen class survives ClearInstance but the registrations don't, so the second registry
  // starts empty.
  EXPECT_EQ(0, second->GetPersisterCount());
}

TEST_F(RegistryTest, SetInstanceClassAfterFirstUseIsRefusedAndLogged) {
  TDvRegistry::SetInstanceClass(TMyRegistry::StaticClass());
  TDvRegistry* reg = DvRegistry();
  Lines.clear();
  try {
    TDvRegistry::SetInstanceClass(TDvRegistry::StaticClass());
    FAIL() << "accepted";
  } catch (const EDorvRegistry& e) {
    // The prefix is the class of the existing instance, TMyRegistry, although the method was
    // called through TDvRegistry.
    EXPECT_STREQ("TMyRegistry.SetInstanceClass: a registry instance was already created", e.what());
  }
  EXPECT_EQ(std::vector<std::string>{"[Error] (" + SenderPart(reg) +
                                     ") TMyRegistry.SetInstanceClass: a registry instance was already created"},
            LinesOf("Error"));
  EXPECT_EQ(reg, DvRegistry());
  TDvRegistry::ClearInstance();
  // A new instance shows that the refused call didn't change the stored class either.
  EXPECT_EQ(TMyRegistry::StaticClass(), DvRegistry()->ClassType());
}

TEST_F(RegistryTest, ClearInstanceFreesDefinitionsAndFieldMaps) {
  // Run under the leak checker: the registry owns its definitions and their maps.
  DvRegistry()->RegisterPersister(TCustomer::StaticClass(), TTestPersister::StaticClass());
  DvRegistry()->RegisterPersister(TPerson::StaticClass(), TTestPersister::StaticClass());
  TDvRegistry::ClearInstance();
  // HasInstance only asks. DvRegistry() on the next line creates a new, empty registry, so it has
  // to come second.
  EXPECT_FALSE(TDvRegistry::HasInstance());
  EXPECT_EQ(nullptr, DvRegistry()->FindPersister(TCustomer::StaticClass()));
}
