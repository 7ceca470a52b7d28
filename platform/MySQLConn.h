// MariaDB / MySQL connections on MariaDB Connector/C. The library ("libmariadb.so.3") is loaded
// at run time when the first connection of this kind opens; nothing links it at build time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClientLibrary.h"
#include "SQLDB.h"

struct TMySQLApi;  // the library's function table

// One loaded copy of the client library.
class TMySQLLibrary : public TClientLibrary {
public:
  static constexpr const char* DefaultName = "libmariadb.so.3";

  // Raises EDatabaseError naming the library when it does not load or lacks a function this
  // layer needs.
  explicit TMySQLLibrary(const std::string& aName);
  ~TMySQLLibrary();

  std::string Version() const;  // the client library's version, e.g. "3.3.8"
  const TMySQLApi& Api() const { return *FApi; }

  // The process-wide copy that connections use, loaded on the first call (a failed load is
  // tried again by the next call). It stays loaded until the process ends.
  static TMySQLLibrary& Default();
  static bool DefaultLoaded();

private:
  std::unique_ptr<TMySQLApi> FApi;
};

// The connection of both MySQL kinds. HostName, DatabaseName, UserName and Password as given;
// Params understood:
//   port=<n>          TCP port (else the Port property when not 0, else the library's default)
//   socket=<path>     Unix socket (then HostName may stay empty)
//   charset=<name>    client character set (else CharSet, else utf8mb4; "UTF8" and "UTF-8"
//                     mean utf8mb4)
//   connect_timeout=<s>, read_timeout=<s>, write_timeout=<s>
// Other entries are ignored.
//
// Statements are server-side prepared statements; ":name" parameters become "?" slots, one per
// occurrence. Results are read into the client completely when a statement runs, so that other
// statements can run while a query is open. The session runs with autocommit on: a transaction
// is an explicit START TRANSACTION, and whether one is running is what the server reports
// after each statement (DDL commits on its own, and then no transaction is active any more).
// RowsAffected counts the rows an UPDATE matched, as on the other engines.
//
// A connection serves one thread at a time.
class TMySQLConnectionBase : public TSQLConnection {
public:
  explicit TMySQLConnectionBase(TComponent* aOwner = nullptr);
  ~TMySQLConnectionBase() override;

  // The MYSQL handle while open, else nullptr.
  void* Handle() const;
  // The value that the last INSERT gave an AUTO_INCREMENT column on this connection.
  int64_t GetInsertID() const;
  // The server's version text, e.g. "10.11.6-MariaDB".
  std::string ServerVersion() const;

  // A primary-key or unique index refused the row.
  bool IsDuplicateKeyError(const EDatabaseError& aError) const override;

  DV_CLASS(TMySQLConnectionBase, TSQLConnection);

protected:
  void DoInternalConnect() override;
  void DoInternalDisconnect() override;
  bool DoInTransaction() const override;
  void DoStartTransaction() override;
  void DoCommit() override;
  void DoRollback() override;
  TSQLCursor* DoPrepareCursor(const std::string& aSQL) override;
  std::string TableListSQL(bool aSystemTables) const override;

public:
  struct TSession;  // the open handle, shared with the connection's statements

private:
  std::unique_ptr<TSession> F;
};

// The two kinds differ by name only (the dialect is detected from it).
class TMySQL57Connection : public TMySQLConnectionBase {
public:
  using TMySQLConnectionBase::TMySQLConnectionBase;
  DV_CLASS(TMySQL57Connection, TMySQLConnectionBase);
};

class TMySQL80Connection : public TMySQLConnectionBase {
public:
  using TMySQLConnectionBase::TMySQLConnectionBase;
  DV_CLASS(TMySQL80Connection, TMySQLConnectionBase);
};
