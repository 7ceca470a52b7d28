/*
 * Groups work on several connections into one nested transaction. BeginTransaction only counts;
 * EnsureConnection enrols a connection by giving it a started transaction of the handler's own and
 * remembering the one it had. Three lists share an index for connection, own and saved
 * transaction. The outermost Commit or Rollback ends the own transactions and hands the
 * connections back.
 */
#include "Dorv.Transaction.h"

#include <algorithm>

#include "Dorv.Consts.h"

// Receives the removal notices of the connections and transactions the handler refers to.
class TTransactionHandler::TWatcher : public TComponent {
public:
  explicit TWatcher(TTransactionHandler* aHandler) : FHandler(aHandler) {}

protected:
  void Notification(TComponent* aComponent, TOperation aOperation) override {
    TComponent::Notification(aComponent, aOperation);
    if (aOperation == opRemove && FHandler) FHandler->Forget(aComponent);
  }

private:
  TTransactionHandler* FHandler;
};

TTransactionHandler::TTransactionHandler() : FWatcher(std::make_unique<TWatcher>(this)) {}

TTransactionHandler::~TTransactionHandler() {
  HandBackFrom(0);
  ClearLists();
}

void TTransactionHandler::Watch(TComponent* aComponent) {
  if (aComponent) FWatcher->FreeNotification(aComponent);
}

void TTransactionHandler::Unwatch(TComponent* aComponent) noexcept {
  if (aComponent) FWatcher->RemoveFreeNotification(aComponent);
}

// Slots are set to null instead of erased so that the three lists keep the same index. Commit and
// HandBack therefore test for null.
void TTransactionHandler::Forget(TComponent* aComponent) noexcept {
  for (auto& c : FConnections)
    if (c == aComponent) c = nullptr;
  for (auto& t : FTransactions)
    if (t == aComponent) t = nullptr;
  for (auto& t : FSavedTransactions)
    if (t == aComponent) t = nullptr;
}

void TTransactionHandler::BeginTransaction() { ++FCounter; }

void TTransactionHandler::EnsureConnection(TSQLConnection* AConnection) {
  if (!AConnection) return;
  if (std::find(FConnections.begin(), FConnections.end(), AConnection) != FConnections.end()) return;

  TSQLTransaction* saved = AConnection->Transaction();
  auto* own = new TSQLTransaction(nullptr);
  bool swapped = false;
  try {
    own->SetDataBase(AConnection);
    AConnection->SetTransaction(own);
    // Tells the handler below whether the connection has to be given its saved transaction again.
    swapped = true;
    if (!AConnection->Connected()) AConnection->Open();
    own->StartTransaction();
  } catch (...) {
    // Leave the connection as it was found.
    if (swapped && AConnection->Transaction() == own) {
      try {
        if (own->Active()) own->Rollback();
      } catch (...) {
      }
      try {
        AConnection->SetTransaction(saved);
      } catch (...) {
      }
    }
    own->Free();
    throw;
  }

  // Reached only once the transaction has started, so a failed attempt leaves no entry behind.
  Watch(AConnection);
  Watch(own);
  Watch(saved);
  FConnections.push_back(AConnection);
  FTransactions.push_back(own);
  FSavedTransactions.push_back(saved);
}

void TTransactionHandler::HandBack(size_t aIndex) noexcept {
  TSQLConnection* conn = FConnections[aIndex];
  TSQLTransaction* own = FTransactions[aIndex];
  TSQLTransaction* saved = FSavedTransactions[aIndex];
  // Slots are emptied and watches dropped first, so freeing the transaction below sends no notice
  // back here and a second call for the index does nothing.
  FConnections[aIndex] = nullptr;
  FTransactions[aIndex] = nullptr;
  FSavedTransactions[aIndex] = nullptr;
  Unwatch(conn);
  Unwatch(own);
  Unwatch(saved);

  if (own) {
    try {
      if (own->Active()) own->Rollback();
    } catch (...) {
    }
  }
  if (conn) {
    try {
      // Must come before Free, or the connection would still refer to a freed transaction.
      conn->SetTransaction(saved);
    } catch (...) {
    }
  }
  if (own) own->Free();
}

void TTransactionHandler::HandBackFrom(size_t aFirst) noexcept {
  for (size_t i = aFirst; i < FConnections.size(); ++i) HandBack(i);
}

void TTransactionHandler::ClearLists() noexcept {
  FConnections.clear();
  FTransactions.clear();
  FSavedTransactions.clear();
}

bool TTransactionHandler::Commit() {
  if (FCounter <= 0) throw EDorvTransaction(SErrNoActiveTransaction);
  // After two BeginTransaction calls, the first Commit takes the counter from 2 to 1 and returns
  // false; the second reaches 0 and commits.
  --FCounter;
  if (FCounter > 0) return false;

  if (FRollbackPending) {
    HandBackFrom(0);
    ClearLists();
    throw EDorvTransaction(SErrTransactionDoomedRollback);
  }

  // A transaction that the database ended on its own (its work is lost) fails the whole
  // transaction before anything is committed: committing the platform transaction raises
  // that, while one ended from outside is skipped without error.
  for (size_t i = 0; i < FConnections.size(); ++i) {
    TSQLTransaction* own = FTransactions[i];
    try {
      if (own && !own->Active()) own->Commit();
    } catch (...) {
      HandBackFrom(0);
      ClearLists();
      throw;
    }
  }

  for (size_t i = 0; i < FConnections.size(); ++i) {
    TSQLTransaction* own = FTransactions[i];
    try {
      if (own && own->Active()) own->Commit();
    } catch (...) {
      // Starts at the failed connection. If the second of three fails, the first stays committed
      // while the second and third are rolled back.
      HandBackFrom(i);
      ClearLists();
      throw;
    }
    HandBack(i);  // committed: nothing left to roll back
  }
  ClearLists();
  return true;
}

bool TTransactionHandler::Rollback() {
  if (FCounter <= 0) throw EDorvTransaction(SErrNoActiveTransaction);
  --FCounter;
  if (FCounter > 0) {
    // An inner rollback undoes nothing yet; it makes the outermost Commit roll back and raise.
    FRollbackPending = true;
    return false;
  }
  HandBackFrom(0);
  ClearLists();
  return true;
}
