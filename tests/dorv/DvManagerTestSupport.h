// Shared pieces of the manager suites: a fixture with a database of each engine, a default
// connection, the services reset around each test, captured log lines and executed statements,
// and a small change tracker.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Dorv.Executor.h"
#include "Dorv.ListReg.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Manager.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "Dorv.Sql.h"
#include "SQLite3Conn.h"
#include "TestEngines.h"
#include "TestSupport.h"

namespace dvtest {

// A mapped object that keeps its persistence state and reports its destruction.
class TStateObject : public TPersistent, public IDvPersistenceState {
public:
  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }
  TObjectPersistenceState State() const { return FState; }
  DV_CLASS(TStateObject, TPersistent);

private:
  TObjectPersistenceState FState = opsNew;
};

// A tracker that snapshots the key and updatable properties of every object it is asked to.
class TTestTracker : public TComponent, public IDvChangeTracker {
public:
  std::vector<std::string> Calls;

  void Capture(TObject* AObject, TDvFieldMapList* AFieldMap) override {
    Calls.push_back("Capture " + AObject->ClassName());
    auto& snap = FSnaps[AObject];
    snap.clear();
    for (TDvFieldMap* fm : *AFieldMap)
      if (fm->HasOption(foInUpdate) || fm->HasOption(foInKey))
        snap.emplace_back(fm->GetPropertyName(), ValueOf(AObject, fm->GetPropertyName()));
    FMarks.erase(AObject);
  }
  void Discard(TObject* AObject) override {
    Calls.push_back("Discard " + AObject->ClassName());
    FSnaps.erase(AObject);
    FMarks.erase(AObject);
  }
  bool GetChanges(TObject* AObject, TDvFieldMapList*, TUTF8StringArray& ANames) override {
    auto it = FSnaps.find(AObject);
    if (it == FSnaps.end()) return false;
    for (auto& [name, value] : it->second)
      if (!VarSameValue(value, ValueOf(AObject, name))) ANames.push_back(name);
    for (const std::string& m : FMarks[AObject]) ANames.push_back(m);
    return true;
  }
  void MarkDirty(TObject* AObject, const std::string& AName) override { FMarks[AObject].push_back(AName); }
  void PurgeAll() override {
    Calls.push_back("PurgeAll");
    FSnaps.clear();
    FMarks.clear();
  }
  bool Has(TObject* AObject) const { return FSnaps.count(AObject) != 0; }
  size_t Count() const { return FSnaps.size(); }

  DV_CLASS(TTestTracker, TComponent);

private:
  static Variant ValueOf(TObject* AObject, const std::string& AName) {
    return GetPropValue(AObject, GetPropInfo(AObject, AName));
  }
  std::map<TObject*, std::vector<std::pair<std::string, Variant>>> FSnaps;
  std::map<TObject*, std::vector<std::string>> FMarks;
};

struct TLogLine {
  TLogKind Kind;
  std::string Sender;  // class name, "(nil)" without sender
  std::string Msg;
};

template <class Fn>
std::string ErrorOf(Fn&& aFn) {
  try {
    aFn();
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
  return "no exception";
}

template <class Fn>
std::string ErrorClassOf(Fn&& aFn) {
  try {
    aFn();
  } catch (const Exception& e) {
    return e.ClassName();
  } catch (...) {
    return "unknown";
  }
  return "no exception";
}

inline void ResetServices() {
  TDvManager::ClearInstance();
  TDvExecutor::ClearInstance();
  TDvSQLBuilder::ClearInstance();
  TDvManyToManyRegistry::ClearInstance();
  TDvRelationRegistry::ClearInstance();
  TDvRegistry::ClearInstance();
  TDvListRegistry::ClearInstance();
  TDvLogger::ClearInstance();
}

// Fixture: a database of the engine with the tables of Schema() (in SQLite's words, see
// EngineDDL), the manager singleton with a default connection to it, and every log line and
// executed statement captured. TEST_P cases run on every engine, TEST_F cases on SQLite.
class TManagerFixture : public TEngineTest {
protected:
  TManagerFixture() : ConnHolder(Engine().NewConnection()), Conn(*ConnHolder) {}
  virtual std::vector<std::string> Schema() const = 0;
  virtual void Register() {}

  void SetUp() override {
    TEngineTest::SetUp();
    ResetServices();
    DvSQLBuilder()->SetSQLDialect(Dialect());
    DbFile = Db->DatabaseName();
    Db->Execute(Schema());
    Db->Configure(Conn);
    Conn.SetOnLog([this](TSQLConnection*, TDBEventType aType, const std::string& aMsg) {
      if (aType == detExecute) Executed.push_back(aMsg);
    });
    TDvLogger* logger = DvLogger();
    logger->SetLogKinds({lkWarning, lkError, lkInfo, lkTrace, lkSQL});
    logger->SetOnLog([this](TObject*, TLogKind aKind, const std::string& aLine) { Lines.push_back(Parse(aKind, aLine)); });
    M = DvManager();
    TDvConnection* def = M->Connections()->AddDefinition();
    def->SetName("main");
    def->SetConnection(&Conn);
    def->SetDefault(true);
    Register();
    ClearLog();
  }

  void TearDown() override { ResetServices(); }

  static TLogLine Parse(TLogKind aKind, const std::string& aLine) {
    TLogLine l{aKind, "", aLine};
    const size_t open = aLine.find("] (");
    if (open == std::string::npos) return l;
    const size_t start = open + 3;
    const size_t end = aLine.find(") ", start);
    if (end == std::string::npos) return l;
    std::string sender = aLine.substr(start, end - start);
    if (sender != "(nil)") sender = sender.substr(0, sender.find('('));
    l.Sender = sender;
    l.Msg = aLine.substr(end + 2);
    return l;
  }

  void ClearLog() {
    Lines.clear();
    Executed.clear();
  }

  // Statements as the SQL builder generated them.
  std::vector<std::string> BuiltSQL() const { return Of(lkSQL, "TDvSQLBuilder"); }
  std::vector<std::string> TraceLines() const { return Of(lkTrace, "TDvManager"); }
  std::vector<std::string> Errors() const { return Of(lkError, ""); }
  std::vector<std::string> Of(TLogKind aKind, const std::string& aSender) const {
    std::vector<std::string> r;
    for (const TLogLine& l : Lines)
      if (l.Kind == aKind && (aSender.empty() || l.Sender == aSender)) r.push_back(l.Msg);
    return r;
  }

  // Rows of a query on a connection of their own, columns joined by "|", NULL as "NULL".
  std::vector<std::string> Rows(const std::string& aSQL) { return Db->QueryRows(aSQL); }

  // A statement on a connection of its own, committed at once.
  void Exec(const std::string& aSQL) { Db->Execute({aSQL}); }

  // The statements that run for an INSERT with a key the database fills in, on this engine: the
  // INSERT with RETURNING, or the INSERT and the query that reads the key back.
  std::vector<std::string> AutoIncInsert(const std::string& aInsert, const std::string& aKey = "ID") const {
    switch (Kind()) {
      case TTestEngineKind::SQLite: return {aInsert, "SELECT last_insert_rowid()"};
      case TTestEngineKind::MariaDB: return {aInsert, "SELECT LAST_INSERT_ID()"};
      case TTestEngineKind::PostgreSQL:
      case TTestEngineKind::Firebird3: break;
    }
    return {aInsert + " RETURNING " + aKey};
  }

  // The dialect's word for false in the soft-delete filter (MySQL's has no Boolean keyword).
  std::string False() const { return Kind() == TTestEngineKind::MariaDB ? "0" : "FALSE"; }

  TSQLite3Connection& SQLite() { return dynamic_cast<TSQLite3Connection&>(Conn); }

  // Registers aClass with the RTTI persister and adds options to the named properties.
  static TPersisterDef* RegisterClass(TClass aClass,
                                      std::vector<std::pair<std::string, TDvFieldOptions>> aExtra = {}) {
    TPersisterDef* def = DvRegistry()->RegisterPersister(aClass, TRTTIPersister::StaticClass());
    for (auto& [prop, opts] : aExtra) {
      TDvFieldMap* fm = def->FieldMap()->FindByPropertyName(prop);
      fm->SetOptions(fm->Options() + opts);
    }
    return def;
  }

  TTempDir Dir;
  std::string DbFile;  // the database's name (on SQLite its file)
  std::unique_ptr<TSQLConnection> ConnHolder;
  TSQLConnection& Conn;  // of the engine, on the test's database
  TDvManager* M = nullptr;
  std::vector<TLogLine> Lines;
  std::vector<std::string> Executed;
};

}  // namespace dvtest
