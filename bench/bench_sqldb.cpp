// Inserts and reads back 100,000 rows in one transaction through TSQLQuery and through the raw
// SQLite C API, in the same run, and prints the ratio of the two (layer / raw) for each; the
// inserts also as a pool of reused queries runs them (text set and statement let go per row).
//
// Both sides use the same library (loaded at run time), the same open flags, the same table, the
// same pragmas (synchronous=OFF, so that disk flushes do not hide the layer's own cost) and the
// same values; the raw side does the work a careful C program would do: one prepared statement,
// bind, step, reset; reading each column into a C++ value.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>  // declarations only

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Paired.h"
#include "RawSQLite.h"
#include "SQLite3Conn.h"

namespace {

constexpr int kRows = 100000;
const char* const kCreate = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL)";
const char* const kInsert = "INSERT INTO t (id, name, qty, price) VALUES (:id, :name, :qty, :price)";
const char* const kSelect = "SELECT id, name, qty, price FROM t";


const std::string& Dir() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dorv-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return tmpl;
  }();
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

// The inserts as a pool of reused queries runs statements: one query sets the text before each
// run and lets go of its statement after it (back to the connection's idle ones).
void LayerInsertPooled(TLayer& L) {
  TSQLQuery q;
  q.SetDataBase(&L.Conn);
  const std::string sql = kInsert;
  const auto& names = Names();
  for (int i = 0; i < kRows; ++i) {
    q.SetSQL(sql);
    q.ParamByName("id")->SetAsLargeInt(i + 1);
    q.ParamByName("name")->SetAsString(names[i]);
    q.ParamByName("qty")->SetAsLargeInt(i % 1000);
    q.ParamByName("price")->SetAsFloat(i * 0.25);
    q.ExecSQL();
    q.Unprepare();
  }
  L.Trans->Commit();
}

template <void (*LayerInsert)(TLayer&)>
void InsertBoth(benchmark::State& state, const char* aName) {
  sqlite3* db = RawOpen(Dir() + "/insert_raw.db");
  Raw().Exec(db, kCreate);
  TLayer L(Dir() + "/insert_layer.db");
  L.Exec(kCreate);
  TPaired times;
  for (auto _ : state) {
    times.RunBoth([&] { RawInsertAll(db); }, [&] { LayerInsert(L); });
    state.PauseTiming();
    Raw().Exec(db, "DELETE FROM t");
    L.Exec("DELETE FROM t");
    state.ResumeTiming();
  }
  Raw().close_v2(db);
  times.Report(state, aName);
}

void BM_Insert(benchmark::State& state) { InsertBoth<LayerInsertAll>(state, "insert"); }
void BM_InsertPooled(benchmark::State& state) { InsertBoth<LayerInsertPooled>(state, "pooled"); }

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
  for (auto _ : state) times.ReadBoth([&] { return RawReadAll(db); }, [&] { return LayerReadAll(L); });
  Raw().close_v2(db);
  times.Report(state, "read");
}

BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_InsertPooled)->Unit(benchmark::kMillisecond)->Iterations(21);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Iterations(41);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nTSQLQuery against the raw SQLite API, %d rows in one transaction (medians; pooled: the\n"
              "inserts with the text set before each run and the statement let go after it):\n", kRows);
  // The pooled line shows what the executor's pattern adds; the goal is the layer's own.
  for (const auto& [name, t] : TPaired::Ratios())
    std::printf("%-7s raw %.1f ms, layer %.1f ms, layer/raw = %.3f%s\n", name.c_str(), t.first * 1e3,
                t.second * 1e3, t.first > 0 ? t.second / t.first : 0.0,
                name == "pooled" ? "" : " (goal <= 1.15)");
  std::error_code ec;
  std::filesystem::remove_all(Dir(), ec);
  benchmark::Shutdown();
  return 0;
}
