// Inserts 20,000 rows in one transaction and reads them back on PostgreSQL, through TSQLQuery
// and through libpq directly, in the same run, and prints the ratio of the two (layer / libpq)
// for each.
//
// The server is named by DORV_PG_HOST, DORV_PG_PORT, DORV_PG_USER, DORV_PG_PASSWORD and
// DORV_PG_DATABASE (the program fails without them). Any server will do; a private one for a
// run, as the postgres user (the server refuses root), with fsync off so that disk flushes do
// not hide the layer's own cost:
//
//   B=/usr/lib/postgresql/15/bin; D=$(mktemp -d); echo secret > "$D/pw"; chown -R postgres "$D"
//   su postgres -s /bin/sh -c "$B/initdb -D $D/data -U dorv --pwfile=$D/pw -A scram-sha-256"
//   O="-p 54329 -k $D -c fsync=off -c listen_addresses=127.0.0.1"
//   su postgres -s /bin/sh -c "$B/pg_ctl -D $D/data -l $D/log -w -o '$O' start"
//   export DORV_PG_HOST=127.0.0.1 DORV_PG_PORT=54329 DORV_PG_USER=dorv DORV_PG_PASSWORD=secret
//   DORV_PG_DATABASE=postgres build/bench/bench/bench_pq
//   su postgres -s /bin/sh -c "$B/pg_ctl -D $D/data stop"; rm -rf "$D"
//
// Both sides use the same library (loaded at run time), the same connection settings, tables of
// the same shape in a schema of the run's own (dropped at the end), the same values and one
// transaction per pass; both prepare each statement once on the server and run it for every
// row, with binary parameters and binary results, as a careful C program would, reading each
// column into a C++ value.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <libpq-fe.h>  // declarations only
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "PQConn.h"
#include "Paired.h"

namespace {

constexpr int kRows = 20000;

struct TSettings {
  std::string Host, Port, User, Password, Database, Schema;
};

const TSettings& Settings() {
  static TSettings s = [] {
    TSettings r;
    std::string missing;
    auto get = [&](const char* aName, std::string& aValue) {
      const char* v = std::getenv(aName);
      if (v && *v)
        aValue = v;
      else
        missing.append(missing.empty() ? "" : ", ").append(aName);
    };
    get("DORV_PG_HOST", r.Host);
    get("DORV_PG_PORT", r.Port);
    get("DORV_PG_USER", r.User);
    get("DORV_PG_PASSWORD", r.Password);
    get("DORV_PG_DATABASE", r.Database);
    if (!missing.empty()) throw std::runtime_error("no PostgreSQL server: " + missing + " not set");
    r.Schema = "dorv_bench_" + std::to_string(getpid());
    return r;
  }();
  return s;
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

// ---------------------------------------------------------------------------------------------
// libpq directly

struct TRawPQ {
  decltype(&PQconnectdbParams) connectdbParams;
  decltype(&PQstatus) status;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQfinish) finish;
  decltype(&PQexec) exec;
  decltype(&PQprepare) prepare;
  decltype(&PQexecPrepared) execPrepared;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQclear) clear;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQsetNoticeProcessor) setNoticeProcessor;

  TRawPQ() {
    void* h = dlopen(TPQLibrary::DefaultName, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error("cannot load libpq");
    auto sym = [h](const char* aName) {
      void* p = dlsym(h, aName);
      if (!p) throw std::runtime_error(std::string("missing ") + aName);
      return p;
    };
#define DV_BENCH_SYM(name) name = reinterpret_cast<decltype(name)>(sym("PQ" #name));
    DV_BENCH_SYM(connectdbParams) DV_BENCH_SYM(status) DV_BENCH_SYM(errorMessage) DV_BENCH_SYM(finish)
    DV_BENCH_SYM(exec) DV_BENCH_SYM(prepare) DV_BENCH_SYM(execPrepared) DV_BENCH_SYM(resultStatus)
    DV_BENCH_SYM(clear) DV_BENCH_SYM(ntuples) DV_BENCH_SYM(getvalue) DV_BENCH_SYM(getlength)
    DV_BENCH_SYM(setNoticeProcessor)
#undef DV_BENCH_SYM
  }

  PGconn* Connect() const {
    const TSettings& s = Settings();
    const std::string options = "-c search_path=" + s.Schema;
    const char* keys[] = {"host", "port", "user", "password", "dbname", "client_encoding", "options", nullptr};
    const char* values[] = {s.Host.c_str(), s.Port.c_str(), s.User.c_str(), s.Password.c_str(), s.Database.c_str(),
                            "UTF8", options.c_str(), nullptr};
    PGconn* c = connectdbParams(keys, values, 0);
    if (status(c) != CONNECTION_OK) throw std::runtime_error(errorMessage(c));
    setNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // as the layer does
    return c;
  }
  void Check(PGconn* c, PGresult* r, ExecStatusType aWanted) const {
    const bool ok = resultStatus(r) == aWanted;
    clear(r);
    if (!ok) throw std::runtime_error(errorMessage(c));
  }
  void Exec(PGconn* c, const char* aSQL) const { Check(c, exec(c, aSQL), PGRES_COMMAND_OK); }
};

const TRawPQ& Raw() {
  static TRawPQ raw;
  return raw;
}

std::string CreateSQL(const std::string& aTable) {
  return "CREATE TABLE " + aTable + " (id bigint PRIMARY KEY, name text, qty bigint, price double precision)";
}

inline void PutBE64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

inline uint64_t GetBE64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

void RawInsertAll(PGconn* c) {
  const TRawPQ& A = Raw();
  A.Exec(c, "BEGIN");
  A.Check(c, A.prepare(c, "ins", "INSERT INTO raw_t (id, name, qty, price) VALUES ($1, $2, $3, $4)", 0, nullptr),
          PGRES_COMMAND_OK);
  const auto& names = Names();
  char id[8], qty[8], price[8];
  const char* values[4] = {id, nullptr, qty, price};
  int lengths[4] = {8, 0, 8, 8};
  const int formats[4] = {1, 1, 1, 1};
  for (int i = 0; i < kRows; ++i) {
    PutBE64(id, static_cast<uint64_t>(i + 1));
    values[1] = names[i].data();
    lengths[1] = static_cast<int>(names[i].size());
    PutBE64(qty, static_cast<uint64_t>(i % 1000));
    const double p = i * 0.25;
    uint64_t bits;
    std::memcpy(&bits, &p, 8);
    PutBE64(price, bits);
    A.Check(c, A.execPrepared(c, "ins", 4, values, lengths, formats, 1), PGRES_COMMAND_OK);
  }
  A.Exec(c, "COMMIT");
  A.Exec(c, "DEALLOCATE ins");
}

int64_t RawReadAll(PGconn* c) {
  const TRawPQ& A = Raw();
  int64_t sum = 0;
  size_t chars = 0;
  A.Exec(c, "BEGIN");
  A.Check(c, A.prepare(c, "sel", "SELECT id, name, qty, price FROM raw_t", 0, nullptr), PGRES_COMMAND_OK);
  PGresult* r = A.execPrepared(c, "sel", 0, nullptr, nullptr, nullptr, 1);
  if (A.resultStatus(r) != PGRES_TUPLES_OK) throw std::runtime_error(A.errorMessage(c));
  const int n = A.ntuples(r);
  for (int row = 0; row < n; ++row) {
    const auto id = static_cast<int64_t>(GetBE64(A.getvalue(r, row, 0)));
    std::string name(A.getvalue(r, row, 1), static_cast<size_t>(A.getlength(r, row, 1)));
    const auto qty = static_cast<int64_t>(GetBE64(A.getvalue(r, row, 2)));
    const uint64_t bits = GetBE64(A.getvalue(r, row, 3));
    double price;
    std::memcpy(&price, &bits, 8);
    sum += id + qty + static_cast<int64_t>(price);
    chars += name.size();
  }
  A.clear(r);
  A.Exec(c, "COMMIT");
  A.Exec(c, "DEALLOCATE sel");
  if (chars == 0) throw std::runtime_error("no rows");
  return sum;
}

// ---------------------------------------------------------------------------------------------
// The layer

struct TLayer {
  TPQConnection Conn;
  TSQLTransaction* Trans;
  TLayer() {
    const TSettings& s = Settings();
    Conn.SetHostName(s.Host);
    Conn.Params()->Add("port=" + s.Port);
    Conn.Params()->Add("options=-c search_path=" + s.Schema);
    Conn.SetUserName(s.User);
    Conn.SetPassword(s.Password);
    Conn.SetDatabaseName(s.Database);
    Trans = new TSQLTransaction(&Conn);
    Conn.SetTransaction(Trans);
    Conn.Open();
  }
  void Exec(const std::string& aSQL) {
    Conn.ExecuteDirect(aSQL);
    Trans->Commit();
  }
};

void LayerInsertAll(TLayer& L) {
  TSQLQuery q;
  q.SetDataBase(&L.Conn);
  q.SetSQL("INSERT INTO layer_t (id, name, qty, price) VALUES (:id, :name, :qty, :price)");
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

int64_t LayerReadAll(TLayer& L) {
  int64_t sum = 0;
  size_t chars = 0;
  TSQLQuery q;
  q.SetDataBase(&L.Conn);
  q.SetSQL("SELECT id, name, qty, price FROM layer_t");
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

// Two fresh tables, one per side.
void CreateTables(PGconn* c, TLayer& L) {
  Raw().Exec(c, ("DROP TABLE IF EXISTS raw_t; " + CreateSQL("raw_t")).c_str());
  L.Exec("DROP TABLE IF EXISTS layer_t");
  L.Exec(CreateSQL("layer_t"));
}

void BM_Insert(benchmark::State& state) {
  PGconn* c = Raw().Connect();
  TLayer L;
  CreateTables(c, L);
  TPaired times;
  for (auto _ : state) {
    times.RunBoth([&] { RawInsertAll(c); }, [&] { LayerInsertAll(L); });
    state.PauseTiming();
    Raw().Exec(c, "TRUNCATE raw_t");
    L.Exec("TRUNCATE layer_t");
    state.ResumeTiming();
  }
  Raw().finish(c);
  times.Report(state, "insert");
}

void BM_Read(benchmark::State& state) {
  PGconn* c = Raw().Connect();
  TLayer L;
  CreateTables(c, L);
  RawInsertAll(c);
  LayerInsertAll(L);
  Raw().Exec(c, "VACUUM ANALYZE raw_t");
  Raw().Exec(c, "VACUUM ANALYZE layer_t");
  TPaired times;
  for (auto _ : state) times.ReadBoth([&] { return RawReadAll(c); }, [&] { return LayerReadAll(L); });
  Raw().finish(c);
  times.Report(state, "read");
}

BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Iterations(41);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PGconn* admin = nullptr;
  try {
    const TSettings& s = Settings();
    admin = Raw().Connect();
    Raw().Exec(admin, ("CREATE SCHEMA " + s.Schema).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pq: %s\n", e.what());
    return 1;
  }
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nTSQLQuery against libpq on PostgreSQL, %d rows in one transaction (medians):\n", kRows);
    for (const auto& [name, t] : TPaired::Ratios())
      std::printf("%-7s libpq %.1f ms, layer %.1f ms, layer/libpq = %.3f (goal <= 1.15)\n", name.c_str(),
                  t.first * 1e3, t.second * 1e3, t.first > 0 ? t.second / t.first : 0.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pq: %s\n", e.what());
    status = 1;
  }
  try {
    Raw().Exec(admin, ("DROP SCHEMA " + Settings().Schema + " CASCADE").c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pq: %s\n", e.what());
    status = 1;
  }
  Raw().finish(admin);
  benchmark::Shutdown();
  return status;
}
