// SQLite 3 connection. The library is loaded at run time ("libsqlite3.so", falling back to
// "libsqlite3.so.0") when the first SQLite connection opens; nothing links it at build time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "SQLDB.h"

struct TSQLite3Api;  // the library's function table

// One loaded copy of the SQLite library.
class TSQLite3Library : public TClientLibrary {
public:
  static constexpr const char* DefaultName = "libsqlite3.so";
  static constexpr const char* FallbackName = "libsqlite3.so.0";

  // Tries the names in order; raises EDatabaseError naming them when none loads, or when the
  // library lacks a function this layer needs.
  explicit TSQLite3Library(const std::vector<std::string>& aNames);
  ~TSQLite3Library();

  std::string Version() const;  // e.g. "3.40.1"
  const TSQLite3Api& Api() const { return *FApi; }

  // The process-wide copy that connections use, loaded on the first call (a failed load is
  // tried again by the next call). It stays loaded until the process ends.
  static TSQLite3Library& Default();
  static bool DefaultLoaded();

private:
  std::unique_ptr<TSQLite3Api> FApi;
};

// Opening creates the database file. Params understood (applied right after opening, outside
// any transaction): busy_timeout=<ms> (default 5000), and the pragmas foreign_keys,
// journal_mode, synchronous, cache_size, temp_store, recursive_triggers, secure_delete,
// case_sensitive_like, locking_mode, automatic_index, auto_vacuum, page_size with a plain word
// or number as value. Other entries are ignored.
//
// A connection serves one thread at a time (its handle is opened without a mutex of its own).
class TSQLite3Connection : public TSQLConnection {
public:
  explicit TSQLite3Connection(TComponent* aOwner = nullptr);
  ~TSQLite3Connection() override;

  // The sqlite3 handle while open, else nullptr.
  void* Handle() const;
  // Row id of the last successful INSERT on this connection.
  int64_t GetInsertID() const;

  // A primary-key or UNIQUE constraint refused the row.
  bool IsDuplicateKeyError(const EDatabaseError& aError) const override;

  DV_CLASS(TSQLite3Connection, TSQLConnection);

protected:
  void DoInternalConnect() override;
  void DoInternalDisconnect() override;
  bool DoInTransaction() const override;
  void DoStartTransaction() override;
  void DoCommit() override;
  void DoRollback() override;
  TSQLCursor* DoPrepareCursor(const std::string& aSQL) override;
  std::string TableListSQL(bool aSystemTables) const override;

private:
  struct TImpl;
  void ApplyParams();
  std::unique_ptr<TImpl> F;
};
