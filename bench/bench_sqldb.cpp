// Inserts and reads back 100,000 rows in one transaction through TSQLQuery and through the raw
// SQLite C API, in the same run, and prints the ratio of the two (layer / raw) for each.
//
// Both sides use the same library (loaded at run time), the same open flags, the same table, the
// same pragmas (synchronous=OFF, so that disk flushes do not hide the layer's own cost) and the
// same values; the raw side does the work a careful C program would do: one prepared statement,
// bind, step, reset; reading each column into a C++ value.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>  // declarations only

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "RawSQLite.h"
#include "SQLite3Conn.h"

namespace {

constexpr int kRows = 100000;
const char* const kCreate = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL)";
const char* const kInsert = "INSERT INTO t (id, name, qty, price) VALUES (:id, :name, :qty, :price)";
const char* const kSelect = "SELECT id, name, qty, price FROM t";


const std::string& Dir() {
  static const std::string dir = MakeBenchDir("dorv-bench");
  return dir;
}

const std::vector<std::string>& Names() {
  static std::vector<std::string> names = [] {
    std::vector<std::string> v;
    v.reserve(kRows);
    for (int i = 0; i < kRows; ++i) v.push_back("Customer name " + std::to_string(i));
    return v;
  }();
  return names;
}

// Each call of a benchmark function starts from a new file.
sqlite3* RawOpen(const std::string& aFile) {
  std::filesystem::remove(aFile);
  sqlite3* db = nullptr;
  // The same open flags as the layer (a handle used by one thread: no mutex of its own).
  if (Raw().open_v2(aFile.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                    nullptr) != SQLITE_OK)
    throw std::runtime_error("open");
  Raw().Exec(db, "PRAGMA synchronous=OFF");
  return db;
}

void RawInsertAll(sqlite3* db) {
  const TRaw& A = Raw();
  A.Exec(db, "BEGIN");
  sqlite3_stmt* st = A.Prepare(db, kInsert);
  const auto& names = Names();
  for (int i = 0; i < kRows; ++i) {
    A.bind_int64(st, 1, i + 1);
    A.bind_text(st, 2, names[i].data(), static_cast<int>(names[i].size()), SQLITE_STATIC);
    A.bind_int64(st, 3, i % 1000);
    A.bind_double(st, 4, i * 0.25);
    if (A.step(st) != SQLITE_DONE) throw std::runtime_error(A.errmsg(db));
    A.reset(st);
  }
  A.finalize(st);
  A.Exec(db, "COMMIT");
}

struct TLayer {
  TSQLite3Connection Conn;
  TSQLTransaction* Trans;
  explicit TLayer(const std::string& aFile) {
    std::filesystem::remove(aFile);
    Conn.SetDatabaseName(aFile);
    Conn.Params()->Add("synchronous=off");
    Trans = new TSQLTransaction(&Conn);
    Conn.SetTransaction(Trans);
    Conn.Open();
  }
  void Exec(const char* sql) {
    Conn.ExecuteDirect(sql);
    Trans->Commit();
  }
};

void LayerInsertAll(TLayer& L) {
  TSQLQuery q;
  q.SetDataBase(&L.Conn);
  q.SetSQL(kInsert);
  const auto& names = Names();
  for (int i = 0; i < kRows; ++i) {
    q.ParamByName("id")->SetAsLargeInt(i + 1);
    q.ParamByName("name")->SetAsString(names[i]);
    q.ParamByName("qty")->SetAsLargeInt(i % 1000);
    q.ParamByName("price")->SetAsFloat(i * 0.25);
    q.ExecSQL();
  }
  L.Trans->Commit();
}

// ---------------------------------------------------------------------------------------------
// Each iteration runs the raw side and the layer side one after the other (in turns, which goes
// first), so that both see the same machine load; the ratio is that of the medians.

struct TPaired {
  std::vector<double> Raw, Layer;
  void Report(benchmark::State& state, const char* aName) {
    const double raw = Median(Raw), layer = Median(Layer);
    state.counters["raw_ms"] = raw * 1e3;
    state.counters["layer_ms"] = layer * 1e3;
    state.counters["ratio"] = raw > 0 ? layer / raw : 0;
    Ratios()[aName] = {raw, layer};
  }
  static std::map<std::string, std::pair<double, double>>& Ratios() {
    static std::map<std::string, std::pair<double, double>> m;
    return m;
  }
};

void BM_Insert(benchmark::State& state) {
  sqlite3* db = RawOpen(Dir() + "/insert_raw.db");
  Raw().Exec(db, kCreate);
  TLayer L(Dir() + "/insert_layer.db");
  L.Exec(kCreate);
  TPaired times;
  bool rawFirst = true;
  for (auto _ : state) {
    if (rawFirst) times.Raw.push_back(Seconds([&] { RawInsertAll(db); }));
    times.Layer.push_back(Seconds([&] { LayerInsertAll(L); }));
    if (!rawFirst) times.Raw.push_back(Seconds([&] { RawInsertAll(db); }));
    rawFirst = !rawFirst;
    state.PauseTiming();
    Raw().Exec(db, "DELETE FROM t");
    L.Exec("DELETE FROM t");
    state.ResumeTiming();
  }
  Raw().close_v2(db);
  times.Report(state, "insert");
}

int64_t RawReadAll(sqlite3* db) {
  const TRaw& A = Raw();
  int64_t sum = 0;
  size_t chars = 0;
  A.Exec(db, "BEGIN");
  sqlite3_stmt* st = A.Prepare(db, kSelect);
  while (A.step(st) == SQLITE_ROW) {
    int64_t id = A.column_int64(st, 0);
    const char* p = reinterpret_cast<const char*>(A.column_text(st, 1));
    std::string name(p, static_cast<size_t>(A.column_bytes(st, 1)));
    int64_t qty = A.column_int64(st, 2);
    double price = A.column_double(st, 3);
    sum += id + qty + static_cast<int64_t>(price);
    chars += name.size();
  }
  A.finalize(st);
  A.Exec(db, "COMMIT");
  if (chars == 0) throw std::runtime_error("no rows");
  return sum;
}

int64_t LayerReadAll(TLayer& L) {
  int64_t sum = 0;
  size_t chars = 0;
  TSQLQuery q;
  q.SetDataBase(&L.Conn);
  q.SetSQL(kSelect);
  q.Open();
  for (; !q.Eof(); q.Next()) {
    int64_t id = q.FieldByName("id")->AsLargeInt();
    std::string name = q.FieldByName("name")->AsString();
    int64_t qty = q.FieldByName("qty")->AsLargeInt();
    double price = q.FieldByName("price")->AsFloat();
    sum += id + qty + static_cast<int64_t>(price);
    chars += name.size();
  }
  q.Close();
  L.Trans->Commit();
  if (chars == 0) throw std::runtime_error("no rows");
  return sum;
}

void BM_Read(benchmark::State& state) {
  sqlite3* db = RawOpen(Dir() + "/read_raw.db");
  Raw().Exec(db, kCreate);
  RawInsertAll(db);
  TLayer L(Dir() + "/read_layer.db");
  L.Exec(kCreate);
  LayerInsertAll(L);
  TPaired times;
  bool rawFirst = true;
  for (auto _ : state) {
    int64_t a = 0, b = 0;
    if (rawFirst) times.Raw.push_back(Seconds([&] { a = RawReadAll(db); }));
    times.Layer.push_back(Seconds([&] { b = LayerReadAll(L); }));
    if (!rawFirst) times.Raw.push_back(Seconds([&] { a = RawReadAll(db); }));
    rawFirst = !rawFirst;
    if (a != b) throw std::runtime_error("the two sides read different data");
    benchmark::DoNotOptimize(a);
  }
  Raw().close_v2(db);
  times.Report(state, "read");
}

BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Iterations(41);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nTSQLQuery against the raw SQLite API, %d rows in one transaction (medians):\n", kRows);
  for (const auto& [name, t] : TPaired::Ratios())
    std::printf("%-7s raw %.1f ms, layer %.1f ms, layer/raw = %.3f (goal <= 1.15)\n", name.c_str(),
                t.first * 1e3, t.second * 1e3, t.first > 0 ? t.second / t.first : 0.0);
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
  benchmark::Shutdown();
  return 0;
}
