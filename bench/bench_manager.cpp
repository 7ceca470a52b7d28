// The persistence manager against the raw SQLite C API, in the same run, as a new user would use
// it: a mapped class TProduct (64-bit auto-increment key, Name, Price, Stock, a date) on a SQLite
// file, every workload in one manager transaction through DvManager(), the raw side doing the
// same work with prepared statements (bind, step, reset) as a careful C program would.
//
//   W1   save 100,000 new objects, each key read back
//   W2   load all 100,000 as a list
//   W3   load 10,000 objects by key
//   W4   save 10,000 changed objects without a tracker (every column written)
//   W4t  the same with the snapshot tracker (only the changed Price written), against raw W4
//
// Both sides use the same library, the same open flags and pragmas (synchronous=OFF, so that disk
// flushes do not hide the framework's own cost) and the same objects. Each iteration runs both
// sides one after the other, in turns which goes first; ratios are those of the medians.
//
// Also measured: a tracked save with 1,000 and with 100,000 objects tracked (the cost of one save
// should not grow with the number of tracked objects), and the memory a list load of 100,000
// objects takes against the memory of the objects themselves and the list.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>  // declarations only

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "Dorv.DDL.h"
#include "Dorv.Manager.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Snapshot.h"
#include "Dorv.Sql.h"
#include "BenchSupport.h"
#include "RawSQLite.h"
#include "SQLite3Conn.h"

// ---------------------------------------------------------------------------------------------
// Heap bytes of C++ allocations made and freed while counting, and their peak (SQLite's own
// allocations are not counted; they are the same on both sides).

namespace {
bool gCounting = false;  // only while a measurement runs: the timed workloads pay one test
int64_t gHeapInUse = 0;
int64_t gHeapPeak = 0;

void* CountedAlloc(size_t aSize) {
  void* p = std::malloc(aSize ? aSize : 1);
  if (!p) throw std::bad_alloc();
  if (gCounting) {
    gHeapInUse += static_cast<int64_t>(malloc_usable_size(p));
    gHeapPeak = std::max(gHeapPeak, gHeapInUse);
  }
  return p;
}

void CountedFree(void* p) {
  if (!p) return;
  if (gCounting) gHeapInUse -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t aSize) { return CountedAlloc(aSize); }
void* operator new[](size_t aSize) { return CountedAlloc(aSize); }
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

// The work of each side stays a function of its own, so that a profiler can tell them apart.
#define DV_BENCH_SIDE __attribute__((noinline))

// The counts; DORV_BENCH_SCALE=n divides them by n (for a run under a profiler).
int Scaled(int aCount) {
  const char* scale = std::getenv("DORV_BENCH_SCALE");
  const int n = scale ? std::atoi(scale) : 1;
  return n > 1 ? std::max(aCount / n, 1) : aCount;
}
const int kObjects = Scaled(100000);   // W1, W2, the memory figure and the large tracker
const int kSubset = Scaled(10000);     // W3, W4, W4t
const int kFewTracked = Scaled(1000);  // the small tracker
const int kTrackedSaves = Scaled(1000);

class TProduct : public TPersistent, public IDvPersistenceState {
public:
  int64_t ID = 0;
  std::string Name;
  double Price = 0;
  int32_t Stock = 0;
  TDateTime Added;

  TObjectPersistenceState GetPersistenceState() override { return FState; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { FState = aValue; }

  DV_PUBLISH(TProduct, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(Price), DV_PROP(Stock), DV_PROP(Added));

private:
  TObjectPersistenceState FState = opsNew;
};

const char* const kRawInsert = "INSERT INTO Product (Name,Price,Stock,Added) VALUES (?1,?2,?3,?4)";
const char* const kRawSelectAll = "SELECT ID,Name,Price,Stock,Added FROM Product";
const char* const kRawSelectKey = "SELECT ID,Name,Price,Stock,Added FROM Product WHERE ID=?1";
const char* const kRawUpdate = "UPDATE Product SET Name=?1,Price=?2,Stock=?3,Added=?4 WHERE ID=?5";

const std::string& Dir() {
  static const std::string dir = MakeBenchDir("dorv-bench-mgr");
  return dir;
}

void FillNew(TProduct* p, int i) {
  p->ID = 0;
  p->Name = "Product name " + std::to_string(i);
  p->Price = 1.25 + i % 997;
  p->Stock = i % 1000;
  p->Added = TDateTime(45000.0 + i % 365);
  p->SetPersistenceState(opsNew);
}

// The objects of W1, made once; each run starts them afresh.
std::vector<std::unique_ptr<TProduct>>& NewObjects() {
  static std::vector<std::unique_ptr<TProduct>> v = [] {
    std::vector<std::unique_ptr<TProduct>> r;
    r.reserve(kObjects);
    for (int i = 0; i < kObjects; ++i) r.push_back(std::make_unique<TProduct>());
    return r;
  }();
  return v;
}

void ResetNewObjects() {
  int i = 0;
  for (auto& p : NewObjects()) FillNew(p.get(), i++);
}

void CheckList(TObjectList& aList, int aCount) {
  if (aList.Count() != aCount) throw std::runtime_error("wrong row count");
  auto* last = static_cast<TProduct*>(aList.Items(aCount - 1));
  if (last->ID != aCount || last->Name.empty()) throw std::runtime_error("wrong last row");
}

// ---------------------------------------------------------------------------------------------
// The raw side

class TRawSide {
public:
  explicit TRawSide(const std::string& aFile, const std::string& aCreate) {
    std::filesystem::remove(aFile);
    if (Raw().open_v2(aFile.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    Raw().Exec(FDb, "PRAGMA synchronous=OFF");
    Raw().Exec(FDb, aCreate.c_str());
  }
  ~TRawSide() { Raw().close_v2(FDb); }
  TRawSide(const TRawSide&) = delete;
  TRawSide& operator=(const TRawSide&) = delete;

  void Exec(const char* aSQL) { Raw().Exec(FDb, aSQL); }

  DV_BENCH_SIDE void InsertAll() {
    const TRaw& A = Raw();
    A.Exec(FDb, "BEGIN");
    sqlite3_stmt* st = A.Prepare(FDb, kRawInsert);
    for (auto& p : NewObjects()) {
      A.bind_text(st, 1, p->Name.data(), static_cast<int>(p->Name.size()), SQLITE_STATIC);
      A.bind_double(st, 2, p->Price);
      A.bind_int64(st, 3, p->Stock);
      A.bind_double(st, 4, p->Added.Value);
      if (A.step(st) != SQLITE_DONE) throw std::runtime_error(A.errmsg(FDb));
      A.reset(st);
      p->ID = A.last_insert_rowid(FDb);
      p->SetPersistenceState(opsClean);
    }
    A.finalize(st);
    A.Exec(FDb, "COMMIT");
  }

  void ReadRow(sqlite3_stmt* st, TProduct* p) {
    const TRaw& A = Raw();
    p->ID = A.column_int64(st, 0);
    const char* s = reinterpret_cast<const char*>(A.column_text(st, 1));
    p->Name.assign(s ? s : "", static_cast<size_t>(A.column_bytes(st, 1)));
    p->Price = A.column_double(st, 2);
    p->Stock = static_cast<int32_t>(A.column_int64(st, 3));
    p->Added = TDateTime(A.column_double(st, 4));
  }

  DV_BENCH_SIDE void LoadAll(TObjectList& aList, const std::string& aWhere = std::string()) {
    const TRaw& A = Raw();
    A.Exec(FDb, "BEGIN");
    const std::string sql = aWhere.empty() ? std::string(kRawSelectAll) : std::string(kRawSelectAll) + " WHERE " + aWhere;
    sqlite3_stmt* st = A.Prepare(FDb, sql.c_str());
    while (A.step(st) == SQLITE_ROW) {
      auto* p = new TProduct;
      ReadRow(st, p);
      p->SetPersistenceState(opsClean);
      aList.Add(p);
    }
    A.finalize(st);
    A.Exec(FDb, "COMMIT");
  }

  DV_BENCH_SIDE int64_t LoadByKey(TProduct* p, int aCount) {
    const TRaw& A = Raw();
    int64_t sum = 0;
    A.Exec(FDb, "BEGIN");
    sqlite3_stmt* st = A.Prepare(FDb, kRawSelectKey);
    for (int i = 1; i <= aCount; ++i) {
      A.bind_int64(st, 1, i);
      if (A.step(st) != SQLITE_ROW) throw std::runtime_error("no row");
      ReadRow(st, p);
      p->SetPersistenceState(opsClean);
      A.reset(st);
      sum += p->ID + p->Stock;
    }
    A.finalize(st);
    A.Exec(FDb, "COMMIT");
    return sum;
  }

  DV_BENCH_SIDE void UpdateAll(std::vector<TProduct*>& aObjects, double aDelta) {
    const TRaw& A = Raw();
    A.Exec(FDb, "BEGIN");
    sqlite3_stmt* st = A.Prepare(FDb, kRawUpdate);
    for (TProduct* p : aObjects) {
      p->Price += aDelta;
      A.bind_text(st, 1, p->Name.data(), static_cast<int>(p->Name.size()), SQLITE_STATIC);
      A.bind_double(st, 2, p->Price);
      A.bind_int64(st, 3, p->Stock);
      A.bind_double(st, 4, p->Added.Value);
      A.bind_int64(st, 5, p->ID);
      if (A.step(st) != SQLITE_DONE) throw std::runtime_error(A.errmsg(FDb));
      A.reset(st);
      p->SetPersistenceState(opsClean);
    }
    A.finalize(st);
    A.Exec(FDb, "COMMIT");
  }

private:
  sqlite3* FDb = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The manager side: the singleton with a default connection to a file of its own.

class TDorvSide {
public:
  explicit TDorvSide(const std::string& aFile) {
    std::filesystem::remove(aFile);
    TDvManager::ClearInstance();
    TDvRegistry::ClearInstance();
    DvSQLBuilder()->SetSQLDialect(dSQLite);
    TPersisterDef* def = DvRegistry()->RegisterPersister(TProduct::StaticClass(), TRTTIPersister::StaticClass());
    TDvFieldMap* id = def->FieldMap()->FindByPropertyName("ID");
    id->SetOptions({foInKey, foInSelect, foAutoInc});
    FConn.SetDatabaseName(aFile);
    FConn.Params()->Add("synchronous=off");
    FConn.SetTransaction(&FSetup);
    FConn.Open();
    TDvDDLBuilder ddl(nullptr);
    ddl.SetSQLDialect(dSQLite);
    Create = ddl.GetCreateSQL(def->GetTableName(), def->FieldMap()->AsArray());
    Exec(Create.c_str());
    TDvConnection* c = DvManager()->Connections()->AddDefinition();
    c->SetName("bench");
    c->SetConnection(&FConn);
    c->SetDefault(true);
  }
  ~TDorvSide() {
    TDvManager::ClearInstance();
    TDvRegistry::ClearInstance();
    FConn.SetTransaction(nullptr);
    FConn.Close();
  }
  TDorvSide(const TDorvSide&) = delete;
  TDorvSide& operator=(const TDorvSide&) = delete;

  void Exec(const char* aSQL) {
    FConn.SetTransaction(&FSetup);
    FConn.ExecuteDirect(aSQL);
    FSetup.Commit();
  }

  template <class F>
  void InTransaction(F&& aWork) {
    TDvManager* m = DvManager();
    m->BeginTransaction();
    try {
      aWork(m);
    } catch (...) {
      m->Rollback();
      throw;
    }
    m->Commit();
  }

  DV_BENCH_SIDE void InsertAll() {
    InTransaction([](TDvManager* m) {
      for (auto& p : NewObjects()) m->Save(p.get());
    });
  }
  DV_BENCH_SIDE void LoadAll(TObjectList& aList, const std::string& aWhere = std::string()) {
    InTransaction([&](TDvManager* m) { m->Load(&aList, TProduct::StaticClass(), aWhere); });
  }
  DV_BENCH_SIDE int64_t LoadByKey(TProduct* p, int aCount) {
    int64_t sum = 0;
    InTransaction([&](TDvManager* m) {
      for (int i = 1; i <= aCount; ++i) {
        p->ID = i;
        m->Load(p);
        sum += p->ID + p->Stock;
      }
    });
    return sum;
  }
  DV_BENCH_SIDE void UpdateAll(std::vector<TProduct*>& aObjects, double aDelta) {
    InTransaction([&](TDvManager* m) {
      for (TProduct* p : aObjects) {
        p->Price += aDelta;
        p->SetPersistenceState(opsUpdate);
        m->Save(p);
      }
    });
  }

  std::string Create;

private:
  TSQLite3Connection FConn;
  TSQLTransaction FSetup;
};

// The table text, as the DDL builder writes it for the mapped class; both sides use it.
const std::string& CreateText() {
  static const std::string text = [] {
    TDorvSide probe(Dir() + "/probe.db");
    return probe.Create;
  }();
  return text;
}

// ---------------------------------------------------------------------------------------------
// Results

struct TResult {
  double Raw = 0, Dorv = 0;
};
std::map<std::string, TResult>& Results() {
  static std::map<std::string, TResult> m;
  return m;
}
std::map<std::string, double>& Figures() {
  static std::map<std::string, double> m;
  return m;
}

void Report(benchmark::State& state, const char* aName, const std::vector<double>& aRaw,
            const std::vector<double>& aDorv) {
  const double raw = Median(aRaw), dorv = Median(aDorv);
  state.counters["raw_ms"] = raw * 1e3;
  state.counters["dorv_ms"] = dorv * 1e3;
  state.counters["ratio"] = raw > 0 ? dorv / raw : 0;
  Results()[aName] = {raw, dorv};
}

// Runs aRaw and aDorv once per iteration, in turns which goes first, with aBetween (untimed)
// after each pair.
template <class R, class D, class B>
void Paired(benchmark::State& state, const char* aName, R&& aRaw, D&& aDorv, B&& aBetween) {
  std::vector<double> raw, dorv;
  bool rawFirst = true;
  for (auto _ : state) {
    if (rawFirst) raw.push_back(Seconds(aRaw));
    dorv.push_back(Seconds(aDorv));
    if (!rawFirst) raw.push_back(Seconds(aRaw));
    rawFirst = !rawFirst;
    state.PauseTiming();
    aBetween();
    state.ResumeTiming();
  }
  Report(state, aName, raw, dorv);
}

// The file filled with the objects of W1, as W1 leaves it.
template <class Side>
void Fill(Side& aSide) {
  ResetNewObjects();
  aSide.InsertAll();
}

// The first kSubset objects of a file, loaded as a list.
const std::string kSubsetWhere = "ID <= " + std::to_string(kSubset);

std::vector<TProduct*> Items(TObjectList& aList) {
  std::vector<TProduct*> v;
  for (int i = 0; i < aList.Count(); ++i) v.push_back(static_cast<TProduct*>(aList.Items(i)));
  return v;
}

// ---------------------------------------------------------------------------------------------

void BM_W1_SaveNew(benchmark::State& state) {
  TRawSide raw(Dir() + "/w1_raw.db", CreateText());
  TDorvSide dorv(Dir() + "/w1_dorv.db");
  Paired(
      state, "W1",
      [&] {
        ResetNewObjects();
        raw.InsertAll();
      },
      [&] {
        ResetNewObjects();
        dorv.InsertAll();
        if (NewObjects().back()->ID != kObjects) throw std::runtime_error("keys not read back");
      },
      [&] {
        raw.Exec("DELETE FROM Product");
        dorv.Exec("DELETE FROM Product");
      });
}

void BM_W2_LoadList(benchmark::State& state) {
  TRawSide raw(Dir() + "/w2_raw.db", CreateText());
  TDorvSide dorv(Dir() + "/w2_dorv.db");
  Fill(raw);
  Fill(dorv);
  Paired(
      state, "W2",
      [&] {
        TObjectList list(true);
        raw.LoadAll(list);
        CheckList(list, kObjects);
      },
      [&] {
        TObjectList list(true);
        dorv.LoadAll(list);
        CheckList(list, kObjects);
      },
      [] {});
}

void BM_W3_LoadByKey(benchmark::State& state) {
  TRawSide raw(Dir() + "/w3_raw.db", CreateText());
  TDorvSide dorv(Dir() + "/w3_dorv.db");
  Fill(raw);
  Fill(dorv);
  TProduct a, b;
  int64_t sa = 0, sb = 0;
  Paired(
      state, "W3", [&] { sa = raw.LoadByKey(&a, kSubset); }, [&] { sb = dorv.LoadByKey(&b, kSubset); },
      [&] {
        if (sa != sb) throw std::runtime_error("the two sides read different data");
      });
}

// The first kSubset objects of each file, loaded as a list by each side, changed and saved.
template <class Prepare>
void SaveChanged(benchmark::State& state, const char* aName, Prepare&& aPrepare) {
  TRawSide raw(Dir() + "/" + aName + "_raw.db", CreateText());
  TDorvSide dorv(Dir() + "/" + aName + "_dorv.db");
  Fill(raw);
  Fill(dorv);
  TObjectList rawList(true), dorvList(true);
  raw.LoadAll(rawList, kSubsetWhere);
  std::unique_ptr<TDvSnapshotManager> tracker(aPrepare());
  dorv.LoadAll(dorvList, kSubsetWhere);
  std::vector<TProduct*> rawObjects = Items(rawList), dorvObjects = Items(dorvList);
  double delta = 1;
  Paired(
      state, aName, [&] { raw.UpdateAll(rawObjects, delta); }, [&] { dorv.UpdateAll(dorvObjects, delta); },
      [&] { delta = -delta; });
  if (tracker) tracker->PurgeAll();
}

void BM_W4_SaveChanged(benchmark::State& state) {
  SaveChanged(state, "W4", []() -> TDvSnapshotManager* { return nullptr; });
}

void BM_W4t_SaveChangedTracked(benchmark::State& state) {
  // The tracker attaches itself to the manager; the list load captures every object.
  SaveChanged(state, "W4t", [] { return new TDvSnapshotManager(nullptr); });
}

// One tracked save of each of kTrackedSaves tracked objects, with state.range(0) objects tracked
// in all; seconds per save (median of the iterations).
void BM_TrackedSave(benchmark::State& state) {
  const int tracked = static_cast<int>(state.range(0));
  TDorvSide dorv(Dir() + "/tracked_" + std::to_string(tracked) + ".db");
  Fill(dorv);
  TDvSnapshotManager tracker(nullptr);
  TObjectList list(true);
  dorv.InTransaction([&](TDvManager* m) { m->Load(&list, TProduct::StaticClass(), "ID <= " + std::to_string(tracked)); });
  if (list.Count() != tracked) throw std::runtime_error("wrong tracked count");
  // The last objects tracked: a search from the first entry would meet them last. Their rows lie
  // side by side with either count, so that the database's own work is the same.
  std::vector<TProduct*> saved;
  for (int i = tracked - kTrackedSaves; i < tracked; ++i) saved.push_back(static_cast<TProduct*>(list.Items(i)));
  // Several passes per run, so that a run is long enough to time on a busy machine.
  constexpr int kPasses = 5;
  std::vector<double> perSave;
  double delta = 1;
  for (auto _ : state) {
    perSave.push_back(Seconds([&] {
                        for (int pass = 0; pass < kPasses; ++pass) {
                          dorv.UpdateAll(saved, delta);
                          delta = -delta;
                        }
                      }) /
                      (kPasses * kTrackedSaves));
  }
  const double t = Median(perSave);
  state.counters["us_per_save"] = t * 1e6;
  Figures()["tracked_" + std::to_string(tracked)] = t;
  tracker.PurgeAll();
}

// Heap bytes that a list load of kObjects keeps and needs at most, against those of the same
// objects and list built directly.
void BM_ListMemory(benchmark::State& state) {
  TRawSide raw(Dir() + "/mem_raw.db", CreateText());
  TDorvSide dorv(Dir() + "/mem_dorv.db");
  Fill(raw);
  Fill(dorv);
  for (auto _ : state) {
    int64_t base = 0, rawKept = 0, dorvKept = 0, dorvPeak = 0;
    {
      TObjectList list(true);
      gCounting = true;
      base = gHeapInUse;
      raw.LoadAll(list);
      rawKept = gHeapInUse - base;
      gCounting = false;
      CheckList(list, kObjects);
    }
    {
      TObjectList list(true);
      gCounting = true;
      base = gHeapInUse;
      gHeapPeak = base;
      dorv.LoadAll(list);
      dorvKept = gHeapInUse - base;
      dorvPeak = gHeapPeak - base;
      gCounting = false;
      CheckList(list, kObjects);
    }
    Figures()["mem_objects"] = static_cast<double>(rawKept);
    Figures()["mem_kept"] = static_cast<double>(dorvKept);
    Figures()["mem_peak"] = static_cast<double>(dorvPeak);
    state.counters["objects_MB"] = static_cast<double>(rawKept) / 1e6;
    state.counters["peak_MB"] = static_cast<double>(dorvPeak) / 1e6;
  }
}

// Runs of each side per workload (DORV_BENCH_RUNS=n for more on a busy machine).
const int kRuns = [] {
  const char* runs = std::getenv("DORV_BENCH_RUNS");
  const int n = runs ? std::atoi(runs) : 0;
  return n > 0 ? n : 5;
}();
BENCHMARK(BM_W1_SaveNew)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_W2_LoadList)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_W3_LoadByKey)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_W4_SaveChanged)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_W4t_SaveChangedTracked)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_TrackedSave)->Arg(kFewTracked)->Arg(kObjects)->ArgName("tracked")->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK(BM_ListMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nThe manager against the raw SQLite API, each workload in one transaction (medians of %d):\n", kRuns);
  struct TLine {
    const char* Name;
    const char* Label;
    double Goal;
  };
  // The raw side of W4t runs raw W4 (every column written), paired with the tracked saves.
  const TLine lines[] = {
      {"W1", "save 100,000 new objects, key read back", 1.5},
      {"W2", "load all 100,000 as a list", 1.0},
      {"W3", "load 10,000 by key", 1.3},
      {"W4", "save 10,000 changed objects, no tracker", 1.15},
      {"W4t", "the same with the snapshot tracker, against raw W4", 1.15},
  };
  for (const TLine& l : lines) {
    auto r = Results().find(l.Name);
    if (r == Results().end() || r->second.Raw <= 0) continue;
    std::printf("%-4s %-52s raw %8.1f ms, Dorv %8.1f ms, Dorv/raw = %.3f (goal <= %.2f)\n", l.Name, l.Label,
                r->second.Raw * 1e3, r->second.Dorv * 1e3, r->second.Dorv / r->second.Raw, l.Goal);
  }
  auto& f = Figures();
  const std::string few = "tracked_" + std::to_string(kFewTracked), many = "tracked_" + std::to_string(kObjects);
  if (f.count(few) && f.count(many) && f[few] > 0)
    std::printf("tracked save: %.2f us with %d tracked, %.2f us with %d tracked, ratio = %.3f (goal <= 1.20)\n",
                f[few] * 1e6, kFewTracked, f[many] * 1e6, kObjects, f[many] / f[few]);
  if (f.count("mem_objects") && f["mem_objects"] > 0)
    std::printf("list load of %d: objects and list %.1f MB; the load keeps %.1f MB, needs at most %.1f MB, "
                "peak/objects = %.3f (goal <= 2.00)\n",
                kObjects, f["mem_objects"] / 1e6, f["mem_kept"] / 1e6, f["mem_peak"] / 1e6, f["mem_peak"] / f["mem_objects"]);
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
  benchmark::Shutdown();
  return 0;
}
