// Nested transactions over several connections. Each enlisted connection runs a fresh
// transaction of the handler's own, swapped in for the connection's current one and swapped back
// when the outermost level ends; only that end reaches the database. An inner rollback dooms the
// whole transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Dorv.Types.h"
#include "SQLDB.h"

class TTransactionHandler : public TObject {
public:
  TTransactionHandler();
  // Rolls back and hands back whatever is still enlisted.
  ~TTransactionHandler() override;

  int32_t Counter() const { return FCounter; }
  bool RollbackPending() const { return FRollbackPending; }
  // Number of connections enlisted now.
  int32_t ConnectionCount() const { return static_cast<int32_t>(FConnections.size()); }

  // Opens one nesting level; no database work.
  void BeginTransaction();
  // Enlists the connection once: saves its current transaction, swaps in a new one of the
  // handler's, opens the connection when closed and starts the new transaction. Nil, or a
  // connection enlisted already, changes nothing. On failure the connection gets its previous
  // transaction back, the new one is freed and nothing is enlisted.
  void EnsureConnection(TSQLConnection* AConnection);
  // Ends one level; true when it was the outermost. The outermost commit commits every
  // connection in enlistment order; a doomed transaction is rolled back and raises, as does a
  // failing commit (after rolling back that connection and all later ones). A transaction that
  // the database ended by itself raises the platform's error before any connection commits,
  // and every other connection is rolled back.
  bool Commit();
  // Ends one level; true when it was the outermost. An inner rollback dooms the transaction; the
  // outermost one rolls back every connection.
  bool Rollback();
  bool InTransaction() const { return FCounter > 0; }

  DV_CLASS(TTransactionHandler, TObject);

private:
  class TWatcher;
  friend class TWatcher;

  // Rolls back (errors discarded), restores the previous transaction, frees the own one.
  void HandBack(size_t aIndex) noexcept;
  void HandBackFrom(size_t aFirst) noexcept;
  void ClearLists() noexcept;
  // A watched connection or transaction is being freed: drop every reference to it.
  void Forget(TComponent* aComponent) noexcept;
  void Watch(TComponent* aComponent);
  void Unwatch(TComponent* aComponent) noexcept;

  int32_t FCounter = 0;
  bool FRollbackPending = false;
  std::vector<TSQLConnection*> FConnections;
  std::vector<TSQLTransaction*> FTransactions;
  std::vector<TSQLTransaction*> FSavedTransactions;
  std::unique_ptr<TWatcher> FWatcher;
};
