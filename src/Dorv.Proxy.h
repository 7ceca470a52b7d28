// Lazy initialisation: an object loaded by key is handed the manager that loaded it, so that it
// can prepare parts of itself that it loads later on demand.
#pragma once

class TDvManager;

inline constexpr const char* IID_IDvLazyInit = "{A3F7B8C2-D4E1-49F0-B6A5-7E2D1C0F3A8B}";

class IDvLazyInit {
public:
  virtual void InitLazyLoading(TDvManager* aManager) = 0;

protected:
  ~IDvLazyInit() = default;
};
