/*
 * Exercises the manager that saves and deletes mapped objects: how its single instance is created
 * and replaced, how it picks a connection, and how its transactions, log hook, change tracker and
 * timestamps behave. The tests drive M, the fixture's manager, against real tables and compare
 * returned pointers, error texts, object states and stored rows. Two small mapped classes supply
 * the data, manager subclasses test replacement of the singleton's class, and a resolver with a
 * fixed answer redirects connections. The singleton, its class and the database log hook are
 * shared by the whole process, so tests that change them clear or restore them afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DvManagerTestSupport.h"

using namespace dvtest;

namespace {

// Saved to and read from table Item; the published names ID and Name are also the column names, so
// a change here has to be matched in Schema() and in the queries of the tests.
class TItem : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TItem, TStateObject, DV_PROP(ID), DV_PROP(Name));
};

// ParentID refers to table Parent, which has no mapped class. A value without a parent row is how
// a test provokes a constraint error at commit time.
class TChild : public TStateObject {
public:
  int32_t ID = 0;
  int32_t ParentID = 0;
  DV_PUBLISH(TChild, TStateObject, DV_PROP(ID), DV_PROP(ParentID));
};

// Adds no behaviour. Its only purpose is a ClassType() different from the base list, so a test can
// tell which list the manager really holds.
class TOwnConnectionList : public TDvConnectionList {
public:
  DV_CLASS(TOwnConnectionList, TDvConnectionList);
};

class TMyManager : public TDvManager {
public:
  using TDvManager::TDvManager;
  // While the TDvManager constructor runs, C++ does not dispatch virtual calls to this override. A
  // list created that early could not be a TOwnConnectionList, which is why the tests check the
  // list's class and not just that one exists.
  TDvConnectionList* CreateConnections() override { return new TOwnConnectionList(); }
  DV_CLASS(TMyManager, TDvManager);
};

// A manager whose constructor sets up its default connection.
TSQLConnection* gPresetConnection = nullptr;

class TPresetManager : public TMyManager {
public:
  // Reads gPresetConnection during construction, so the global has to be set before the first
  // DvManager() call that creates this class. The definition is added through Connections() while
  // the object is still being built, the situation in which definitions could get lost if the list
  // were exchanged later.
  explicit TPresetManager(TComponent* aOwner) : TMyManager(aOwner) {
    TDvConnection* def = Connections()->AddDefinition();
    def->SetConnection(gPresetConnection);
    def->SetDefault(true);
  }
  DV_CLASS(TPresetManager, TMyManager);
};

// Returns the same connection whatever the context is. It does not own that connection, and a null
// one is a valid answer: the manager then goes on to its marked default definition.
class TFixedResolver : public IDvConnectionResolver {
public:
  explicit TFixedResolver(TSQLConnection* aConn) : FConn(aConn) {}
  TSQLConnection* ResolveConnection(TObject* aContext) override {
    Asked = aContext == nullptr ? "nil" : "object";
    return FConn;
  }
  // Stays empty until the resolver is called, so comparing it with "nil" proves two things at
  // once: the manager did ask, and it asked without a context object.
  std::string Asked;

private:
  TSQLConnection* FConn;
};

class ManagerCoreTest : public TManagerFixture {
protected:
  // Builds the Child table in one of two ways. If the engine helper returns statements with a
  // constraint checked at commit, those are used; if it returns nothing, a plain Child table
  // without a constraint is added. Either way the table exists, so TChild can stay registered for
  // every engine.
  std::vector<std::string> Schema() const override {
    std::vector<std::string> schema = {"CREATE TABLE Item (ID INTEGER PRIMARY KEY, Name TEXT)",
                                       "CREATE TABLE Parent (ID INTEGER PRIMARY KEY)"};
    const std::vector<std::string> child = CheckedAtCommitDDL(Kind(), "Child", "ParentID", "Parent");
    schema.insert(schema.end(), child.begin(), child.end());
    if (child.empty()) schema.push_back("CREATE TABLE Child (ID INTEGER PRIMARY KEY, ParentID INTEGER)");
    return schema;
  }
  void Register() override {
    RegisterClass(TItem::StaticClass());
    RegisterClass(TChild::StaticClass());
  }
};

// ---------------------------------------------------------------------------------------------
// Singleton

TEST_F(ManagerCoreTest, SingletonIsKeptUntilClearedAndThenStartsEmpty) {
  TDvManager* first = DvManager();
  EXPECT_EQ(first, DvManager());
  EXPECT_EQ(first, TDvManager::Instance());
  // The handler and the tracker give the first manager some state that differs from a new one.
  // Without them the checks after ClearInstance would pass even if the old state were carried
  // over.
  first->SetBeforeSave([](TObject*, TObject*, TObjectPersistenceState) {});
  TTestTracker tracker;
  first->AttachChangeTracker(&tracker);

  TDvManager::ClearInstance();
  // Compared by state and not by pointer: the first manager is gone, and the allocator may place
  // the new one at the same address.
  TDvManager* second = DvManager();
  EXPECT_EQ(second->Connections()->Count(), 0);
  EXPECT_EQ(second->ChangeTracker(), nullptr);
  EXPECT_FALSE(static_cast<bool>(second->BeforeSave()));
  EXPECT_FALSE(second->InTransaction());
  EXPECT_EQ(second->AuditInfo()->UserIDKind(), ukNone);
}

TEST_F(ManagerCoreTest, SetInstanceClassOnceCreatedFailsAndKeepsTheClass) {
  // Creates the instance if there is none yet, because the refusal depends on an instance already
  // existing.
  DvManager();
  EXPECT_EQ(ErrorOf([] { TDvManager::SetInstanceClass(TMyManager::StaticClass()); }),
            "TDvManager.SetInstanceClass: a manager instance was already created");
  EXPECT_EQ(ErrorClassOf([] { TDvManager::SetInstanceClass(TMyManager::StaticClass()); }), std::string("EDorv"));
  // Only a newly created manager shows whether the refused calls changed the stored class after
  // all, so the old one has to go first.
  TDvManager::ClearInstance();
  EXPECT_EQ(DvManager()->ClassType(), TDvManager::StaticClass());
}

TEST_F(ManagerCoreTest, SubclassInstanceUsesItsOwnConnectionList) {
  // The class can be set only while no instance exists, hence a clear before each SetInstanceClass
  // in this test.
  TDvManager::ClearInstance();
  TDvManager::SetInstanceClass(TMyManager::StaticClass());
  TDvManager* m = DvManager();
  EXPECT_EQ(m->ClassType(), TMyManager::StaticClass());
  EXPECT_EQ(m->Connections()->ClassType(), TOwnConnectionList::StaticClass());
  TDvManager::ClearInstance();

  // What the subclass's constructor set up moves into its own list.
  gPresetConnection = &Conn;
  TDvManager::SetInstanceClass(TPresetManager::StaticClass());
  m = DvManager();
  EXPECT_EQ(m->Connections()->ClassType(), TOwnConnectionList::StaticClass());
  // Exactly one definition means that the one made in the constructor was neither lost nor entered
  // twice. The default connection checked next shows that its connection and its default flag
  // survived as well.
  EXPECT_EQ(m->Connections()->Count(), 1);
  EXPECT_EQ(m->GetDefaultConnection(), &Conn);
  // Puts the process-wide class back for later tests. The order matters: with the instance still
  // alive, SetInstanceClass would raise an error and TPresetManager would remain the class in use.
  TDvManager::ClearInstance();
  TDvManager::SetInstanceClass(TDvManager::StaticClass());
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST_F(ManagerCoreTest, DefaultConnectionChoice) {
  // Never opened; the test needs only its address, to tell it apart from Conn.
  TSQLite3Connection other;
  struct TCase {
    const char* Name;
    bool UseResolver;
    bool ResolverAnswers;
    // One entry per definition to create, true for the one marked as default. An empty vector
    // means a manager without definitions.
    std::vector<bool> Defaults;
    bool DefaultHasConnection;
    std::string Expected;  // "main", "other" or an error message
  };
  // The cases fix the order of the search: a connection from the resolver wins, then the marked
  // definition counts, then an error is raised. In "resolver answers nil" the resolver returns
  // null, the single marked definition holds Conn, and the result is "main". In "resolver wins
  // without default" there are no definitions, yet "other" is found, so the resolver is asked
  // before the definitions are examined.
  const std::vector<TCase> cases = {
      {"no definitions", false, false, {}, true, "TDvManager.GetDefaultConnection: No default connection configured"},
      {"none marked", false, false, {false, false}, true,
       "TDvManager.GetDefaultConnection: No default connection configured"},
      {"second marked", false, false, {false, true}, true, "main"},
      {"marked without connection", false, false, {true}, false,
       "TDvManager.GetDefaultConnection: Default connection has no SingleConnection assigned"},
      {"resolver answers nil", true, false, {true}, true, "main"},
      {"resolver wins without default", true, true, {}, true, "other"},
      {"resolver wins over default", true, true, {true}, true, "other"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDvManager::ClearInstance();
    TDvManager* m = DvManager();
    for (bool isDefault : c.Defaults) {
      TDvConnection* def = m->Connections()->AddDefinition();
      // Unmarked definitions get no connection. Conn can therefore be returned only by way of a
      // marked one, and "none marked" has to end in the error.
      if (isDefault) {
        def->SetDefault(true);
        if (c.DefaultHasConnection) def->SetConnection(&Conn);
      }
    }
    TFixedResolver resolver(c.ResolverAnswers ? &other : nullptr);
    if (c.UseResolver) m->SetConnectionResolver(&resolver);
    std::string got;
    // Success and failure both end up in one string, so a case that should fail but returns a
    // connection shows up as a plain mismatch.
    try {
      TSQLConnection* conn = m->GetDefaultConnection();
      got = conn == &Conn ? "main" : conn == &other ? "other" : "?";
    } catch (const EDorv& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.Expected);
    if (c.UseResolver) {
      EXPECT_EQ(resolver.Asked, "nil");
    }
    // The resolver is a local of this loop pass and the manager keeps a bare pointer to it, so the
    // link is cut before the resolver goes out of scope.
    m->SetConnectionResolver(nullptr);
  }
}

TEST_F(ManagerCoreTest, SettingDefaultClearsTheOtherDefinitions) {
  TDvConnectionList* list = M->Connections();
  // The fixture has already added one definition, so index 0 exists before this test adds its own
  // at index 1.
  TDvConnection* first = list->GetConnection(0);
  TDvConnection* second = list->AddDefinition();
  TSQLite3Connection other;
  second->SetConnection(&other);
  second->SetDefault(true);
  EXPECT_FALSE(first->IsDefault());
  EXPECT_TRUE(second->IsDefault());
  EXPECT_EQ(M->GetDefaultConnection(), &other);

  // A copied list keeps the definitions but not the flag.
  TDvConnectionList copy;
  copy.Assign(list);
  ASSERT_EQ(copy.Count(), 2);
  // Index 1 is the definition marked in the source list, so a false here comes from the copying
  // and not from an entry that was unmarked anyway.
  EXPECT_FALSE(copy.GetConnection(1)->IsDefault());
}

// ---------------------------------------------------------------------------------------------
// Collaborators

TEST_F(ManagerCoreTest, CollaboratorsFallBackToTheGlobalServicesWhenUnsetOrFreed) {
  {
    // Lives only until the closing brace. The check after the block shows that the manager notices
    // the freeing by itself, without being told through SetRegistry(nullptr); the blocks for the
    // SQL builder and the relation registry follow the same pattern.
    auto reg = std::make_unique<TDvRegistry>();
    M->SetRegistry(reg.get());
    EXPECT_EQ(M->GetRegistry(), reg.get());
  }
  EXPECT_EQ(M->GetRegistry(), DvRegistry());
  {
    auto builder = std::make_unique<TDvSQLBuilder>();
    M->SetSQLBuilder(builder.get());
    EXPECT_EQ(M->GetSQLBuilder(), builder.get());
  }
  EXPECT_EQ(M->GetSQLBuilder(), DvSQLBuilder());
  {
    auto rel = std::make_unique<TDvRelationRegistry>();
    M->SetRelationRegistry(rel.get());
    EXPECT_EQ(M->GetRelationRegistry(), rel.get());
  }
  EXPECT_EQ(M->GetRelationRegistry(), DvRelationRegistry());
  {
    auto m2m = std::make_unique<TDvManyToManyRegistry>();
    M->SetM2MRegistry(m2m.get());
    EXPECT_EQ(M->GetM2MRegistry(), m2m.get());
    // The other way back to the global service: here the object is still alive and the setter is
    // given null.
    M->SetM2MRegistry(nullptr);
    EXPECT_EQ(M->GetM2MRegistry(), DvM2MRegistry());
  }
}

TEST_F(ManagerCoreTest, PublishedPropertiesInOrder) {
  std::vector<std::string> names;
  for (PPropInfo p : GetPropList(TDvManager::StaticClass())) names.push_back(p->Name);
  // Both the names and their order are compared, so a property published, removed or moved in
  // TDvManager needs the same change in this list.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Logger", "Connections", "Registry", "SQLBuilder", "HookSQLDBLog",
                                             "BeforeSave", "AfterSave", "AfterLoad", "BeforeDelete", "AfterDelete",
                                             "AuditInfo", "MigrationTableName", "SchemaMigrator"}));
  // Registry read through the property falls back like the getter.
  EXPECT_EQ(GetObjectProp(M, GetPropInfo(M, "Registry")), DvRegistry());
}

TEST_F(ManagerCoreTest, SetAuditInfoAndConnectionsCopyIntoTheManagersOwnObjects) {
  TDvAuditInfo* own = M->AuditInfo();
  TDvAuditInfo other;
  other.SetStringID("alice");
  other.SetTimestampKind(tkUTC);
  // The setter copies values and keeps the manager's own object, so a pointer fetched earlier from
  // AuditInfo() stays valid, and the argument may be a local variable.
  M->SetAuditInfo(&other);
  EXPECT_EQ(M->AuditInfo(), own);
  EXPECT_EQ(own->StringID(), "alice");
  // Not set directly on the source: SetStringID chose this kind there, and the copy carried it
  // over.
  EXPECT_EQ(own->UserIDKind(), ukString);
  EXPECT_EQ(own->TimestampKind(), tkUTC);

  TDvConnectionList* ownList = M->Connections();
  TDvConnectionList defs;
  defs.AddDefinition()->SetName("a");
  defs.AddDefinition()->SetName("b");
  M->SetConnections(&defs);
  EXPECT_EQ(M->Connections(), ownList);
  // The fixture's own definition is replaced and not added to: two entries remain, not three.
  ASSERT_EQ(ownList->Count(), 2);
  EXPECT_EQ(ownList->GetConnection(1)->GetName(), "b");
}

TEST(ManagerAuditInfo, IdentitySettersKeepTheKindInStep) {
  struct TStep {
    const char* What;
    std::function<void(TDvAuditInfo&)> Do;
    TDvUserIDKind Kind;
  };
  TItem user;
  // The steps run on one object and build on each other, so their order is part of the test.
  // Setting a filled value selects its kind; clearing a value resets the kind only if that kind is
  // the one in use. For example, after "text" the kind is ukString, so SetNumericalID(0) leaves it
  // alone, while clearing the text then gives ukNone. The last step writes the 0 that is already
  // stored, which must not count as clearing.
  const std::vector<TStep> steps = {
      {"number", [](TDvAuditInfo& a) { a.SetNumericalID(7); }, ukNumerical},
      {"text", [](TDvAuditInfo& a) { a.SetStringID("bob"); }, ukString},
      {"number cleared while text is used", [](TDvAuditInfo& a) { a.SetNumericalID(0); }, ukString},
      {"text cleared", [](TDvAuditInfo& a) { a.SetStringID(""); }, ukNone},
      {"object", [&user](TDvAuditInfo& a) { a.SetObjectID(&user); }, ukObject},
      {"kind written directly", [](TDvAuditInfo& a) { a.SetUserIDKind(ukNumerical); }, ukNumerical},
      {"object cleared while number is named", [](TDvAuditInfo& a) { a.SetObjectID(nullptr); }, ukNumerical},
      {"number set again to the stored 0", [](TDvAuditInfo& a) { a.SetNumericalID(0); }, ukNumerical},
  };
  TDvAuditInfo info;
  EXPECT_EQ(info.UserIDKind(), ukNone);
  EXPECT_EQ(info.TimestampKind(), tkLocal);
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.What);
    s.Do(info);
    EXPECT_EQ(info.UserIDKind(), s.Kind);
  }
  // Assign copies the fields as stored, the kind included.
  TDvAuditInfo copy;
  copy.Assign(&info);
  EXPECT_EQ(copy.UserIDKind(), ukNumerical);
  EXPECT_EQ(copy.NumericalID(), 0);
  EXPECT_EQ(copy.StringID(), "");
  // A source of an unrelated class is refused with the conversion error and not silently ignored.
  EXPECT_EQ(ErrorClassOf([&] { copy.Assign(&user); }), std::string("EConvertError"));
}

// ---------------------------------------------------------------------------------------------
// Transactions

TEST_F(ManagerCoreTest, NestingLevels) {
  struct TCase {
    const char* Name;
    std::string Ops;  // B = begin, C = commit, R = rollback
    std::string Error;
    int Purges;
  };
  // Trace of "BBRC": two begins open two levels, the rollback closes the inner one and marks the
  // transaction as doomed, and the commit closes the outer one, rolls back and raises the error.
  // The tracker is purged once, at that end. "BBRR" also purges once but raises nothing, because
  // the caller asked for a rollback at both levels.
  const std::vector<TCase> cases = {
      {"begin commit", "BC", "", 0},
      {"inner rollback dooms the commit", "BBRC", "Transaction was previously rolled back", 1},
      {"two rollbacks purge once", "BBRR", "", 1},
      {"nested commits", "BBCC", "", 0},
      {"commit when idle", "C", "TDvManager.Commit: No active transaction - call BeginTransaction first", 0},
      {"rollback when idle", "R", "TDvManager.Rollback: No active transaction - call BeginTransaction first", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestTracker tracker;
    M->AttachChangeTracker(&tracker);
    std::string error;
    for (char op : c.Ops) {
      // Each operation has its own try block, so the rest of the string still runs after an error
      // and the level count can be checked at the end.
      try {
        if (op == 'B') M->BeginTransaction();
        if (op == 'C') M->Commit();
        if (op == 'R') M->Rollback();
      } catch (const EDorv& e) {
        error = e.Message();
      }
    }
    EXPECT_EQ(error, c.Error);
    EXPECT_FALSE(M->InTransaction());
    int purges = 0;
    // Adds 1 for a "PurgeAll" entry and 0 for other calls, so further tracker activity does not
    // disturb the count.
    for (const std::string& call : tracker.Calls) purges += call == "PurgeAll";
    EXPECT_EQ(purges, c.Purges);
  }
}

TEST_F(ManagerCoreTest, InnerRollbackOnlyDoomsAndKeepsTheLevelOpen) {
  M->BeginTransaction();
  M->BeginTransaction();
  M->Rollback();
  EXPECT_TRUE(M->InTransaction());
  // The failing commit still closes the outermost level, as the next check shows. A caller must
  // not answer this error with another Rollback, which would meet an idle manager.
  EXPECT_EQ(ErrorClassOf([&] { M->Commit(); }), std::string("EDorvTransaction"));
  EXPECT_FALSE(M->InTransaction());
}

TEST_P(ManagerCoreTest, FailingSaveInApplicationTransactionDoomsItAndPutsObjectsBack) {
  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  TItem p1, p2;
  p1.ID = 1;
  p1.Name = "one";
  p2.ID = 2;
  // A clean object gives Save nothing to do, so the second Save is refused. That provides a
  // failure inside the transaction without any database error; the 0 in the expected message is
  // the value of opsClean.
  p2.SetPersistenceState(opsClean);

  M->BeginTransaction();
  M->Save(&p1);
  EXPECT_EQ(p1.State(), opsClean);
  EXPECT_TRUE(tracker.Has(&p1));
  EXPECT_EQ(ErrorOf([&] { M->Save(&p2); }), "TDvManager.Save: Unsupported persistence state for Save: 0");
  // The failed Save dooms the transaction but leaves it open, since the application began it and
  // has to end it.
  EXPECT_TRUE(M->InTransaction());
  EXPECT_EQ(ErrorOf([&] { M->Commit(); }), "Transaction was previously rolled back");

  EXPECT_FALSE(M->InTransaction());
  EXPECT_EQ(Rows("SELECT ID FROM Item"), std::vector<std::string>{});
  EXPECT_FALSE(tracker.Has(&p1));
  // Nothing reached the database, so p1 is new again and can be saved once more.
  EXPECT_EQ(p1.State(), opsNew);
  EXPECT_EQ(p2.State(), opsClean);
  M->Save(&p1);
  EXPECT_EQ(Rows("SELECT ID, Name FROM Item"), std::vector<std::string>{"1|one"});
}

TEST_P(ManagerCoreTest, ApplicationRollbackPutsSavedObjectsBack) {
  TItem item;
  item.ID = 5;
  M->BeginTransaction();
  M->Save(&item);
  M->Rollback();
  // Save had set the state to clean; rollback restores the one from before Save. Otherwise the
  // object would pass for stored although its row is gone.
  EXPECT_EQ(item.State(), opsNew);
  EXPECT_EQ(Rows("SELECT ID FROM Item"), std::vector<std::string>{});
}

TEST_P(ManagerCoreTest, FreedObjectIsForgottenBeforeTheRollback) {
  auto item = std::make_unique<TItem>();
  item->ID = 5;
  M->BeginTransaction();
  M->Save(item.get());
  // Ends the object's life while the manager still has it noted for putting back. The note has to
  // vanish with the object, or the rollback would write a state into freed memory.
  item.reset();
  M->Rollback();  // must not reach the freed object
  EXPECT_FALSE(M->InTransaction());
}

TEST_P(ManagerCoreTest, FailedOutermostCommitPassesTheDatabaseErrorOnUnchanged) {
  if (Kind() == TTestEngineKind::MariaDB) GTEST_SKIP() << "MariaDB checks every constraint when the statement runs";
  // SQLite enforces foreign keys only on connections that switch this on; without it the row would
  // be accepted and nothing would fail.
  if (Kind() == TTestEngineKind::SQLite) Conn.Params()->Add("foreign_keys=ON");
  TChild child;
  child.ID = 1;
  child.ParentID = 99;  // no such parent: the deferred check fails at COMMIT
  // No transaction is open here, so Save begins and commits one of its own. Its commit is the
  // outermost one and therefore the moment at which the deferred check runs.
  const std::string error = ErrorOf([&] { M->Save(&child); });
  EXPECT_NE(error.find(CheckedAtCommitMessage(Kind())), std::string::npos) << error;
  // Guards against a second error hiding the first: a rollback attempted after the level is closed
  // would report a missing transaction in place of the database's message.
  EXPECT_EQ(error.find("No active transaction"), std::string::npos) << error;
  EXPECT_FALSE(M->InTransaction());
  EXPECT_EQ(child.State(), opsNew);
  EXPECT_EQ(Rows("SELECT ID FROM Child"), std::vector<std::string>{});
}

// An application statement on the manager's connection that makes the database roll the
// transaction back: the manager's commit reports the lost work instead of success.
TEST_F(ManagerCoreTest, ATransactionTheDatabaseEndedFailsTheManagersCommit) {
  Exec("CREATE TRIGGER no_bad BEFORE INSERT ON Item WHEN new.Name = 'bad' BEGIN SELECT RAISE(ROLLBACK, 'bad'); END");
  const std::string ended =
      "The transaction was ended by the database (its work is lost); roll it back before going on";
  // Two ways in which SQLite ends a transaction by itself: the trigger's RAISE(ROLLBACK) for the
  // name 'bad', and a key conflict under OR ROLLBACK. The conflict arises because the item saved
  // just before has ID 1 too. The first pass leaves the table empty, so the second can save ID 1
  // again.
  for (const std::string statement : {"INSERT INTO Item (ID, Name) VALUES (7, 'bad')",
                                      "INSERT OR ROLLBACK INTO Item (ID, Name) VALUES (1, 'again')"}) {
    SCOPED_TRACE(statement);
    TTestTracker tracker;
    M->AttachChangeTracker(&tracker);
    TItem item;
    item.ID = 1;
    item.Name = "one";
    M->BeginTransaction();
    M->Save(&item);
    EXPECT_EQ(item.State(), opsClean);
    // Goes straight to the connection, past the manager, which learns of the ended transaction
    // only when it tries to commit.
    EXPECT_THROW(Conn.ExecuteDirect(statement), EDatabaseError);
    EXPECT_EQ(ErrorOf([&] { M->Commit(); }), ended);
    EXPECT_FALSE(M->InTransaction());
    EXPECT_EQ(Conn.Transaction(), nullptr);
    EXPECT_EQ(item.State(), opsNew);  // put back: nothing of it reached the database
    EXPECT_FALSE(tracker.Has(&item));
    EXPECT_EQ(Rows("SELECT ID FROM Item"), std::vector<std::string>{});
    M->DetachChangeTracker(&tracker);
  }
}

// A connection first used after an inner rollback still joins the doomed transaction, and the
// outermost commit rolls it back with the others.
TEST_F(ManagerCoreTest, AConnectionEnlistedAfterAnInnerRollbackIsRolledBackToo) {
  const std::string otherFile = Dir.File("other.db");
  {
    // Scoped so that this connection is closed before the test opens the same file through another
    // one.
    TSQLite3Connection setup;
    setup.SetDatabaseName(otherFile);
    setup.Open();
    setup.ExecuteDirect("CREATE TABLE Item (ID INTEGER PRIMARY KEY, Name TEXT)");
  }
  TSQLite3Connection other;
  other.SetDatabaseName(otherFile);
  TFixedResolver resolver(&other);
  TItem first, second;
  first.ID = 1;
  second.ID = 2;

  M->BeginTransaction();
  M->Save(&first);
  M->BeginTransaction();
  M->Rollback();  // dooms the transaction
  // Set only after the transaction is doomed, so that the next Save is the first use of this
  // connection. The earlier Save went to the fixture's connection, which leaves one transaction
  // with two databases in it.
  M->SetConnectionResolver(&resolver);
  // Saving still works in a doomed transaction; the loss is reported at the outermost commit. The
  // row therefore has to be removed from the second database too.
  M->Save(&second);
  ASSERT_NE(other.Transaction(), nullptr);
  EXPECT_TRUE(other.Transaction()->Active());
  EXPECT_EQ(ErrorOf([&] { M->Commit(); }), "Transaction was previously rolled back");
  M->SetConnectionResolver(nullptr);

  EXPECT_EQ(other.Transaction(), nullptr);
  EXPECT_EQ(Rows("SELECT ID FROM Item"), std::vector<std::string>{});
  EXPECT_EQ(QueryRows(otherFile, "SELECT ID FROM Item"), std::vector<std::string>{});
  EXPECT_EQ(first.State(), opsNew);
  EXPECT_EQ(second.State(), opsNew);
}

// ---------------------------------------------------------------------------------------------
// Database log routing

TEST_F(ManagerCoreTest, HookedDatabaseLogBecomesSQLLines) {
  Conn.SetName("main");
  TSQLite3Connection unnamed;
  unnamed.SetDatabaseName(DbFile);
  Conn.SetLogEvents({detExecute});
  unnamed.SetLogEvents({detExecute});
  M->SetHookSQLDBLog(true);
  Conn.Open();
  unnamed.Open();
  // Opening the connections may have logged lines of its own; clearing here limits the comparison
  // to the two DELETE statements.
  ClearLog();
  Conn.ExecuteDirect("DELETE FROM Item");
  unnamed.ExecuteDirect("DELETE FROM Item");
  // The first bracket holds the connection's name, or its class name if it has none, so lines from
  // unnamed connections can still be told apart by type.
  EXPECT_EQ(Of(lkSQL, "TDvManager"),
            (std::vector<std::string>{"[SQLDB] (main) (detExecute): DELETE FROM Item",
                                      "[SQLDB] (TSQLite3Connection) (detExecute): DELETE FROM Item"}));

  M->SetHookSQLDBLog(false);
  ClearLog();
  Conn.ExecuteDirect("DELETE FROM Item");
  EXPECT_EQ(Of(lkSQL, "TDvManager"), std::vector<std::string>{});
}

TEST_F(ManagerCoreTest, UnhookingLeavesAHookOfAnotherManagerInPlace) {
  M->SetHookSQLDBLog(true);
  {
    TDvManager other;
    other.SetHookSQLDBLog(true);  // takes the hook over
    // M's hook was already replaced by the other manager's. Switching off may remove only a hook
    // that is the manager's own, otherwise the other manager would stop logging without notice.
    M->SetHookSQLDBLog(false);
    EXPECT_TRUE(static_cast<bool>(GlobalDBLogHook));
  }
  // The other manager removed its own hook when it was destroyed.
  EXPECT_FALSE(static_cast<bool>(GlobalDBLogHook));
  M->SetHookSQLDBLog(true);
  TDvManager::ClearInstance();
  EXPECT_FALSE(static_cast<bool>(GlobalDBLogHook));
}

// ---------------------------------------------------------------------------------------------
// Change tracker link

TEST_F(ManagerCoreTest, TrackerLinkFollowsAttachDetachAndFree) {
  auto first = std::make_unique<TTestTracker>();
  auto second = std::make_unique<TTestTracker>();
  M->AttachChangeTracker(first.get());
  // The cast matters because a component and its tracker interface are different base parts of one
  // object and may have different addresses; both sides have to be interface pointers.
  EXPECT_EQ(M->ChangeTracker(), static_cast<IDvChangeTracker*>(first.get()));
  M->AttachChangeTracker(second.get());
  // The replaced tracker detaching itself leaves the current one.
  M->DetachChangeTracker(first.get());
  EXPECT_EQ(M->ChangeTracker(), static_cast<IDvChangeTracker*>(second.get()));
  first.reset();
  EXPECT_EQ(M->ChangeTracker(), static_cast<IDvChangeTracker*>(second.get()));
  second.reset();
  EXPECT_EQ(M->ChangeTracker(), nullptr);
  EXPECT_EQ(M->ChangeTrackerOwner(), nullptr);

  // A component without the tracker interface is watched but gives no tracker; nil forgets.
  TComponent plain;
  M->AttachChangeTracker(&plain);
  EXPECT_EQ(M->ChangeTrackerOwner(), &plain);
  EXPECT_EQ(M->ChangeTracker(), nullptr);
  M->DetachChangeTracker(nullptr);
  EXPECT_EQ(M->ChangeTrackerOwner(), nullptr);
}

TEST_F(ManagerCoreTest, TrackersFindTheSingletonAsTheirHost) {
  EXPECT_EQ(DvChangeTrackerHost(), DvManager());
}

TEST_F(ManagerCoreTest, DirtyFields) {
  TItem item;
  item.ID = 1;
  // The leftover entry shows that the array is emptied even when the call returns false.
  TUTF8StringArray names{"stale"};
  EXPECT_FALSE(M->GetDirtyFields(&item, names));  // no tracker
  EXPECT_TRUE(names.empty());

  TTestTracker tracker;
  M->AttachChangeTracker(&tracker);
  M->Save(&item);
  // True means that a comparison was possible, not that something changed: right after Save there
  // is a snapshot and the list is empty.
  EXPECT_TRUE(M->GetDirtyFields(&item, names));
  EXPECT_TRUE(names.empty());
  item.Name = "changed";
  EXPECT_TRUE(M->GetDirtyFields(&item, names));
  EXPECT_EQ(names, TUTF8StringArray{"Name"});

  // The cast selects the overload that takes a string list; a null list is answered with false.
  EXPECT_FALSE(M->GetDirtyFields(&item, static_cast<TStrings*>(nullptr)));
  TStringList list;
  list.Add("kept");
  EXPECT_TRUE(M->GetDirtyFields(&item, &list));
  // Unlike the array overload, this one appends and keeps what the list already held.
  EXPECT_EQ(list.CommaText(), "kept,Name");

  TComponent unmapped;
  EXPECT_FALSE(M->GetDirtyFields(&unmapped, names));
  EXPECT_FALSE(M->GetDirtyFields(nullptr, names));
}

TEST_F(ManagerCoreTest, TimestampFollowsTheTimestampKind) {
  const double local = Now();
  // Date-time values count days, so 1/86400 is one second and the tolerance is five seconds.
  EXPECT_NEAR(static_cast<double>(M->GetTimestamp()), local, 1.0 / 86400 * 5);
  M->AuditInfo()->SetTimestampKind(tkUTC);
  EXPECT_NEAR(static_cast<double>(M->GetTimestamp()), static_cast<double>(NowUTC()), 1.0 / 86400 * 5);
}

// TEST_P bodies run only when their suite is instantiated, which is the job of this line; the
// TEST_F tests do not depend on it.
DORV_ENGINE_SUITE(ManagerCoreTest);

}  // namespace
