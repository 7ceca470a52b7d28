// PostgreSQL connection through libpq. The client library ("libpq.so.5") is loaded at run time
// when the first PostgreSQL connection opens; nothing links it at build time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SQLDB.h"

struct TPQApi;  // the library's function table

// One loaded copy of libpq.
class TPQLibrary {
public:
  static constexpr const char* DefaultName = "libpq.so.5";

  // Raises EDatabaseError naming the library when it does not load or lacks a function this
  // layer needs.
  explicit TPQLibrary(const std::string& aName);
  ~TPQLibrary();
  TPQLibrary(const TPQLibrary&) = delete;
  TPQLibrary& operator=(const TPQLibrary&) = delete;

  const std::string& LoadedName() const { return FLoadedName; }
  std::string Version() const;  // e.g. "15.18"
  const TPQApi& Api() const { return *FApi; }

  // The process-wide copy that connections use, loaded on the first call (a failed load is
  // tried again by the next call). It stays loaded until the process ends.
  static TPQLibrary& Default();
  static bool DefaultLoaded();

private:
  void* FHandle = nullptr;
  std::string FLoadedName;
  std::unique_ptr<TPQApi> FApi;
};

// A statement text made ready for the server: ":name" parameters become $1, $2, ... (a name
// used again, in any letter case, gets the same number) outside '...', E'...' and dollar-quoted
// strings, "...", `...` and [...] identifiers, -- and (nested) /* */ comments; "::" stays a
// cast. Slots holds the names in the order of their numbers; a "$n" written in the text itself
// gives a slot without a name. Empty: the text holds no statement.
struct TPQStatementText {
  std::string SQL;
  std::vector<std::string> Slots;
  bool Empty = true;
};
// aBackslashEscapes: plain '...' strings take backslash escapes too (standard_conforming_strings
// off on the server).
TPQStatementText PQStatementText(std::string_view aSQL, bool aBackslashEscapes = false);

// HostName, DatabaseName, UserName and Password go to the server as they are; the port is
// Params "port=<n>", else Port when it is not 0, else libpq's default. Every other Params entry
// "name=value" is a libpq connection setting (sslmode, connect_timeout, options, ...; libpq
// refuses names it does not know). The client encoding is Params "client_encoding", else
// CharSet, else UTF8.
//
// Statements are prepared on the server, with the types of their parameters inferred there;
// values are bound in the form those types take (binary where it is exact) and never written
// into the text. Results come in binary form unless a column is of a type read as text only.
// Date-times travel to the millisecond; a time stamp with time zone is read and written as UTC.
//
// A statement that fails inside a transaction leaves it aborted, as PostgreSQL does: it stays
// active, every further statement fails with the server's "current transaction is aborted"
// error, Commit raises (and leaves it active) and Rollback ends it. Commit checks deferred
// constraints before it commits, so that a violation leaves the transaction active too. A
// transaction ended by a ROLLBACK run as SQL or by a lost connection is reported as ended by
// the database.
//
// Database errors are ESQLDatabaseError with the server's SQLSTATE in SQLState() and as
// ErrorCode: its decimal value when it has digits only (23505), else its value in base 36.
class TPQConnection : public TSQLConnection {
public:
  explicit TPQConnection(TComponent* aOwner = nullptr);
  ~TPQConnection() override;

  // The PGconn handle while open, else nullptr.
  void* Handle() const;
  // The server's version number (150004 for 15.4); 0 when closed.
  int ServerVersion() const;

  // A primary-key or unique constraint refused the row (SQLSTATE 23505).
  bool IsDuplicateKeyError(const EDatabaseError& aError) const override;

  // The ErrorCode of a SQLSTATE.
  static int ErrorCodeOf(std::string_view aSQLState);

  DV_CLASS(TPQConnection, TSQLConnection);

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
  class TCursor;
  void RunSimple(const std::string& aSQL, const char* aTag);
  void TransactionEnded(bool aCommitted);
  std::unique_ptr<TImpl> F;
};
