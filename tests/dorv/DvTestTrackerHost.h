// A minimal change-tracker host for tests of the trackers: remembers the attached tracker, forgets
// it when it is freed, and counts attach and detach calls.
#pragma once

#include "Dorv.ChangeTracking.h"

namespace dvtest {

class TTestHost : public TComponent, public IDvChangeTrackerHost {
public:
  using TComponent::TComponent;
  void AttachChangeTracker(TComponent* AProvider) override {
    ++Attaches;
    if (AProvider == FOwner) return;
    if (FOwner) RemoveFreeNotification(FOwner);
    FOwner = AProvider;
    FTracker = nullptr;
    if (AProvider) {
      FreeNotification(AProvider);
      FTracker = dynamic_cast<IDvChangeTracker*>(AProvider);
    }
  }
  void DetachChangeTracker(TComponent* AProvider) override {
    ++Detaches;
    if (AProvider && AProvider != FOwner) return;
    if (FOwner) RemoveFreeNotification(FOwner);
    FOwner = nullptr;
    FTracker = nullptr;
  }
  TComponent* TrackerOwner() const { return FOwner; }
  IDvChangeTracker* Tracker() const { return FTracker; }
  int Attaches = 0, Detaches = 0;
  DV_CLASS(TTestHost, TComponent);

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FOwner) {
      FOwner = nullptr;
      FTracker = nullptr;
    }
  }

private:
  TComponent* FOwner = nullptr;
  IDvChangeTracker* FTracker = nullptr;
};

}  // namespace dvtest
