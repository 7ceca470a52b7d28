// The raw SQLite C API, looked up at run time in the same library the layer loads, so that the
// benchmarks compare like with like.
#pragma once

#include <dlfcn.h>
#include <sqlite3.h>  // declarations only

#include <stdexcept>
#include <string>

#include "SQLite3Conn.h"

// Binds the SQLite C functions to typed pointers at run time, so the header supplies only their
// types and nothing links against the library. The constructor fills every pointer or throws, so a
// constructed object is complete. Prepare and Exec build on those pointers and turn SQLite errors
// into exceptions, and Raw() shares one instance.
struct TRaw {
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close_v2) close_v2;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_reset) reset;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_bind_int64) bind_int64;
  decltype(&sqlite3_bind_double) bind_double;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_column_int64) column_int64;
  decltype(&sqlite3_column_double) column_double;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
  decltype(&sqlite3_last_insert_rowid) last_insert_rowid;
  decltype(&sqlite3_errmsg) errmsg;

  // The handle is never closed, because the pointers stay valid only while the library is loaded.
  TRaw() {
    void* h = dlopen(TSQLite3Library::DefaultName, RTLD_NOW | RTLD_LOCAL);
    if (!h) h = dlopen(TSQLite3Library::FallbackName, RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error("cannot load SQLite");
    auto sym = [h](const char* aName) {
      void* p = dlsym(h, aName);
      if (!p) throw std::runtime_error(std::string("missing ") + aName);
      return p;
    };
// The field name gives both symbol and type: step looks up "sqlite3_step" and casts it to the type
// of step.
#define DV_BENCH_SYM(name) name = reinterpret_cast<decltype(name)>(sym("sqlite3_" #name));
    DV_BENCH_SYM(open_v2) DV_BENCH_SYM(close_v2) DV_BENCH_SYM(prepare_v2) DV_BENCH_SYM(step)
    DV_BENCH_SYM(reset) DV_BENCH_SYM(finalize) DV_BENCH_SYM(bind_int64) DV_BENCH_SYM(bind_double)
    DV_BENCH_SYM(bind_text) DV_BENCH_SYM(column_int64) DV_BENCH_SYM(column_double)
    DV_BENCH_SYM(column_text) DV_BENCH_SYM(column_bytes) DV_BENCH_SYM(last_insert_rowid)
    DV_BENCH_SYM(errmsg)
#undef DV_BENCH_SYM
  }

  // Compiles only the first statement of aSQL; the caller must finalize the result.
  sqlite3_stmt* Prepare(sqlite3* aDb, const char* aSQL) const {
    sqlite3_stmt* st = nullptr;
    if (prepare_v2(aDb, aSQL, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(errmsg(aDb));
    return st;
  }
  void Exec(sqlite3* aDb, const char* aSQL) const {
    sqlite3_stmt* st = Prepare(aDb, aSQL);
    int rc;
    while ((rc = step(st)) == SQLITE_ROW) {
    }
    // Finalized before rc is tested, so that a failed step does not leak the statement.
    finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(errmsg(aDb));
  }
};

// Loads the library on the first call; if that throws, the next call tries again.
inline const TRaw& Raw() {
  static TRaw raw;
  return raw;
}
