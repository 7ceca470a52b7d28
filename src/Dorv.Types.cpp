#include "Dorv.Types.h"

#include <cstdlib>
#include <type_traits>

#include "Dorv.Logging.h"

// ---------------------------------------------------------------------------------------------
// Error routines

void DorvRaiseError(EDorvClass aExcClass, const std::string& aClassName, const std::string& aOperation,
                    const std::string& aReason) {
  const std::string msg = Format("%s.%s: %s", {aClassName, aOperation, aReason});
  aExcClass->Raise(msg);
}

void DorvRaiseError(EDorvClass aExcClass, const std::string& aClassName, const std::string& aOperation,
                    std::string_view aFmt, TVarRecs aArgs) {
  DorvRaiseError(aExcClass, aClassName, aOperation, Format(aFmt, aArgs));
}

// ---------------------------------------------------------------------------------------------
// TDvBaseComponent

TDvBaseComponent::~TDvBaseComponent() {
  if (FLogger && FLogger != this) RemoveFreeNotification(FLogger);
  FLogger = nullptr;
}

TDvLogger* TDvBaseComponent::GetLogger() const {
  // Only loggers are ever stored (SetLogger checks), so the downcast is sound.
  if (FLogger) return static_cast<TDvLogger*>(FLogger);
  return DvLogger();
}

TComponent* TDvBaseComponent::GetLoggerRef() const { return FLogger; }

TComponent* TDvBaseComponent::GetLoggerProperty() const { return GetLogger(); }

void TDvBaseComponent::SetLogger(TComponent* aValue) {
  if (aValue == FLogger) return;
  if (aValue && !dynamic_cast<TDvLogger*>(aValue))
    RaiseError("SetLogger", Format("%s is not a TDvLogger", {aValue->ClassName()}));
  if (FLogger && FLogger != this) RemoveFreeNotification(FLogger);
  FLogger = aValue;
  if (FLogger && FLogger != this) FLogger->FreeNotification(this);
}

void TDvBaseComponent::Notification(TComponent* aComponent, TOperation aOperation) {
  TComponent::Notification(aComponent, aOperation);
  if (aOperation == opRemove && aComponent == FLogger) FLogger = nullptr;
}

void TDvBaseComponent::DoRaiseError(const std::string& aOperation, const std::string& aReason) {
  const std::string msg = Format("%s.%s: %s", {ClassName(), aOperation, aReason});
  GetLogger()->LogError(this, msg);
  GetExceptionClass()->Raise(msg);
}

void TDvBaseComponent::RaiseError(const std::string& aOperation, const std::string& aReason) {
  DoRaiseError(aOperation, aReason);
  GetExceptionClass()->Raise(Format("%s.%s: %s", {ClassName(), aOperation, aReason}));
}

void TDvBaseComponent::RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) {
  RaiseError(aOperation, Format(aFmt, aArgs));
}

// ---------------------------------------------------------------------------------------------
// Service slots and their release at program end

// Slots live in function-local statics that are never destroyed (no destructor runs), so the
// release at exit may still reach every one of them.
static_assert(std::is_trivially_destructible_v<TDvServiceSlot>);

namespace {

std::vector<TDvServiceSlot*>& LiveSlots() {
  static auto* sSlots = new std::vector<TDvServiceSlot*>();  // never freed: used during exit
  return *sSlots;
}

void FinalizeAtExit() { DvFinalizeServices(); }

}  // namespace

TDvServiceSlot::TDvServiceSlot(TClass (*aServiceClass)(), TDvModuleOrder aOrder, const char* aCreatedMsg,
                               bool aClearResetsClass)
    : FServiceClass(aServiceClass), FOrder(aOrder), FCreatedMsg(aCreatedMsg), FClearResetsClass(aClearResetsClass) {}

TDvBaseComponent* TDvServiceSlot::Instance() {
  if (FInstance) return FInstance;
  const TClass service = FServiceClass();
  if (!FInstanceClass) FInstanceClass = service;
  TComponent* created = FInstanceClass->CreateComponent(nullptr);
  auto* instance = dynamic_cast<TDvBaseComponent*>(created);
  if (!instance || !instance->InheritsFrom(service)) {
    const std::string name = created ? created->ClassName() : FInstanceClass->ClassName();
    if (created) created->Free();
    DorvRaiseError(EDorv::StaticClass(), service->ClassName(), "Instance",
                   "%s did not create a %s", {name, service->ClassName()});
  }
  FInstance = instance;
  if (!FRegistered) {
    // Registered again for every new slot (the release is idempotent): exit handlers run in
    // reverse order of registration, interleaved with the destruction of statics, so the release
    // runs before any class record that existed when this slot's first instance was made is
    // destroyed.
    FRegistered = true;
    LiveSlots().push_back(this);
    std::atexit(&FinalizeAtExit);
  }
  return FInstance;
}

void TDvServiceSlot::SetInstanceClass(TClass aClass) {
  if (FInstance) FInstance->RaiseError("SetInstanceClass", std::string(FCreatedMsg));
  if (aClass) {
    const TClass service = FServiceClass();
    if (!aClass->InheritsFrom(service))
      DorvRaiseError(EDorv::StaticClass(), service->ClassName(), "SetInstanceClass",
                     "%s does not descend from %s", {aClass->ClassName(), service->ClassName()});
    if (aClass->IsAbstract())
      DorvRaiseError(EDorv::StaticClass(), service->ClassName(), "SetInstanceClass",
                     "%s is an abstract class", {aClass->ClassName()});
  }
  FInstanceClass = aClass;
}

void TDvServiceSlot::ClearInstance() {
  TDvBaseComponent* instance = FInstance;
  FInstance = nullptr;
  if (FClearResetsClass) FInstanceClass = nullptr;
  if (instance) instance->Free();
}

void DvFinalizeServices() {
  // A service's destructor may create another service (typically the logger, by logging), so
  // keep going until none is left; the bound only stops a destructor that re-creates forever.
  auto& slots = LiveSlots();
  for (int guard = 0; guard < 1000; ++guard) {
    TDvServiceSlot* next = nullptr;
    for (auto it = slots.rbegin(); it != slots.rend(); ++it)
      if ((*it)->Current() && (!next || (*it)->Order() > next->Order())) next = *it;
    if (!next) return;
    next->ClearInstance();
  }
}

// ---------------------------------------------------------------------------------------------
// TDvXorCipher

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TDvXorCipher::Encrypt(const std::string& aPlain) {
  static const char kDigits[] = "0123456789abcdef";
  std::string result;
  result.reserve(aPlain.size() * 2);
  for (size_t i = 0; i < aPlain.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(aPlain[i]);
    if (!FKey.empty()) b ^= static_cast<unsigned char>(FKey[i % FKey.size()]);
    result += kDigits[b >> 4];
    result += kDigits[b & 0xF];
  }
  return result;
}

std::string TDvXorCipher::Decrypt(const std::string& aCipher) {
  std::string result;
  result.reserve(aCipher.size() / 2);
  for (size_t i = 0; i + 1 < aCipher.size(); i += 2) {
    const int hi = HexValue(aCipher[i]);
    const int lo = HexValue(aCipher[i + 1]);
    unsigned char b = (hi < 0 || lo < 0) ? 0x20 : static_cast<unsigned char>(hi * 16 + lo);
    const size_t pair = i / 2;
    if (!FKey.empty()) b ^= static_cast<unsigned char>(FKey[pair % FKey.size()]);
    result += static_cast<char>(b);
  }
  return result;
}
