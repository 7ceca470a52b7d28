// Firebird connection through the Firebird client library. The library ("libfbclient.so.2") is
// loaded at run time when the first Firebird connection opens; nothing links it at build time.
#pragma once

#include <memory>
#include <string>

#include "ClientLibrary.h"
#include "SQLDB.h"

struct TIBApi;  // the library's function table

// One loaded copy of the Firebird client library.
class TIBLibrary : public TClientLibrary {
public:
  static constexpr const char* DefaultName = "libfbclient.so.2";

  // Raises EDatabaseError naming the library when it does not load, or when it lacks a function
  // this layer needs.
  explicit TIBLibrary(const std::string& aName = DefaultName);
  ~TIBLibrary();

  // The client's version text, e.g. "LI-V3.0.11.33637 Firebird 3.0".
  std::string Version() const;
  const TIBApi& Api() const { return *FApi; }

  // The process-wide copy that connections use, loaded on the first call (a failed load is
  // tried again by the next call). It stays loaded until the process ends.
  static TIBLibrary& Default();
  static bool DefaultLoaded();

private:
  std::unique_ptr<TIBApi> FApi;
};

// A Firebird database in SQL dialect 3, on a server or embedded.
//
// With HostName set, the server at HostName is asked for DatabaseName (a path or an alias on
// the server): "host/port:path" when a port is given by Params "port=<n>" (else by Port when not
// 0), otherwise the server's default port. Without HostName, DatabaseName is opened by the
// engine inside this process (embedded: no server; user names are taken as given and no
// password is checked). The embedded engine keeps its lock files in the directory named by
// the environment variable FIREBIRD_LOCK (default /tmp/firebird); every process that opens the
// same database file must use the same one.
//
// Params understood (names in any letter case; other entries are ignored):
//   port=<n>               the server's port;
//   CreateDatabase=True    create the database when it does not exist (False by default);
//   PageSize=<n>           page size of a database that the connection creates;
//   CharSet=<name>         client character set when the CharSet property is empty
//                          (default UTF8; a created database gets it as its default too);
//   lock_timeout=<s>       how long a statement waits for a row that another transaction
//                          holds, in seconds; 0 gives up at once (default: waits until the
//                          other transaction ends).
//
// Transactions are read committed (the latest committed row versions, readers never wait) and
// start on first use. DDL is transactional: a table created in a transaction can be used once
// that transaction has committed. Before DDL runs, the connection lets go of its idle prepared
// statements (the engine refuses to drop or alter a table that a prepared statement uses); they
// are prepared again when next run. Statements that run without a transaction (GetTableNames,
// ExecuteDirect) commit on their own. ":name" parameters in the PSQL body of CREATE, ALTER and
// RECREATE statements and of EXECUTE BLOCK are the body's variables, not parameters.
//
// The engine gives each parameter the type of what it meets (an integer column's, say) and
// converts the value to it. A value that this type cannot hold unchanged (a fraction for an
// integer, a number beyond its range) goes through a cast to DOUBLE PRECISION or BIGINT
// instead, so that it compares as given; the statement is prepared again for that.
//
// A connection serves one thread at a time.
class TIBConnection : public TSQLConnection {
public:
  explicit TIBConnection(TComponent* aOwner = nullptr);
  ~TIBConnection() override;

  // The version of the engine that serves the open database, e.g. "3.0.11", and its major
  // number (3); both raise EDatabaseError when the connection is closed.
  std::string ServerVersion() const;
  int MajorVersion() const;

  // A primary-key or unique constraint (or a unique index) refused the row.
  bool IsDuplicateKeyError(const EDatabaseError& aError) const override;

  DV_CLASS(TIBConnection, TSQLConnection);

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
  std::unique_ptr<TImpl> F;
};
