// Root of the framework: the exception family, the error routines, the base component of all
// services, the service singleton convention and the password ciphers.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

// ---------------------------------------------------------------------------------------------
// Exception family. EDorvClass is the class reference of EDorv and its descendants.

struct TDvExceptionClass {
  const char* Name;
  void (*RaiseFn)(const std::string& aMessage);  // always throws
  [[noreturn]] void Raise(const std::string& aMessage) const {
    RaiseFn(aMessage);
    std::terminate();
  }
};
using EDorvClass = const TDvExceptionClass*;

#define DV_DECLARE_DORV_EXCEPTION(Name, Parent)                                     \
  class Name : public Parent {                                                     \
  public:                                                                          \
    using Parent::Parent;                                                          \
    const char* ClassName() const noexcept override { return #Name; }               \
    static EDorvClass StaticClass() {                                              \
      static const TDvExceptionClass sClass{#Name, [](const std::string& aMsg) {     \
                                              throw Name(aMsg);                     \
                                            }};                                    \
      return &sClass;                                                              \
    }                                                                              \
  }

DV_DECLARE_DORV_EXCEPTION(EDorv, EDatabaseError);
DV_DECLARE_DORV_EXCEPTION(EDorvSQL, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvDDL, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvExecutor, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvTransaction, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvRegistry, EDorv);
DV_DECLARE_DORV_EXCEPTION(EFieldMap, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvRelation, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvListReg, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvPersisterIntf, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvJson, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvManyToMany, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvLogging, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvChangeTracking, EDorv);
DV_DECLARE_DORV_EXCEPTION(EDorvMemento, EDorv);

// Raises aExcClass with "%s.%s: %s" (class name, operation, reason). Writes no log line.
[[noreturn]] void DorvRaiseError(EDorvClass aExcClass, const std::string& aClassName,
                                 const std::string& aOperation, const std::string& aReason);
// The same, with the reason formatted from aFmt and aArgs first.
[[noreturn]] void DorvRaiseError(EDorvClass aExcClass, const std::string& aClassName,
                                 const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs);

using TClassArray = std::vector<TClass>;
using TUTF8StringArray = std::vector<std::string>;

class TDvLogger;
class TDvServiceSlot;

// Sets a flag for a scope and puts its former value back.
class TFlagScope {
public:
  explicit TFlagScope(bool& AFlag) : FFlag(AFlag), FWas(AFlag) { AFlag = true; }
  ~TFlagScope() { FFlag = FWas; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

private:
  bool& FFlag;
  bool FWas;
};

// Counts a nesting level for a scope.
class TDepthScope {
public:
  explicit TDepthScope(int& ADepth) : FDepth(ADepth) { ++ADepth; }
  ~TDepthScope() { --FDepth; }
  TDepthScope(const TDepthScope&) = delete;
  TDepthScope& operator=(const TDepthScope&) = delete;

private:
  int& FDepth;
};

// ---------------------------------------------------------------------------------------------
// Base component of the services: an optional logger (watched by free notification; unset means
// the global logger) and the error operations.

class TDvBaseComponent : public TComponent {
public:
  using TComponent::TComponent;
  ~TDvBaseComponent() override;

  // The assigned logger, or the global one.
  TDvLogger* GetLogger() const;
  // Accepts a TDvLogger or nil; any other component raises EDorv.
  void SetLogger(TComponent* aValue);
  // The assigned logger only (nil while the global one is used).
  TComponent* GetLoggerRef() const;

  virtual EDorvClass GetExceptionClass() const = 0;
  // Raises the error of DoRaiseError; should an override of it return, the same error is
  // raised here all the same, so that no caller ever comes back from RaiseError.
  [[noreturn]] void RaiseError(const std::string& aOperation, const std::string& aReason);
  [[noreturn]] void RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs);
  // Builds "%s.%s: %s" from the run-time class name, logs it at the error kind and raises
  // GetExceptionClass() with it.
  virtual void DoRaiseError(const std::string& aOperation, const std::string& aReason);

  DV_PUBLISH(TDvBaseComponent, TComponent, DV_PROP_RW(Logger, GetLoggerProperty, SetLogger));

protected:
  void Notification(TComponent* aComponent, TOperation aOperation) override;

private:
  // The published Logger reads as GetLogger does.
  TComponent* GetLoggerProperty() const;

private:
  friend class TDvServiceSlot;
  // Held as a component: it is compared while the logger is being destroyed.
  TComponent* FLogger = nullptr;
  // The slot that holds this object as its instance; the destructor empties it.
  TDvServiceSlot* FServiceSlot = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Service singleton convention: a class-level instance and instance class, Instance,
// SetInstanceClass, ClearInstance. Services are freed at program end from one explicit list, in
// the reverse of the module order below (so the logger goes last).

enum TDvModuleOrder {
  dmoLogging = 1,
  dmoRegistry,
  dmoFactory,
  dmoListReg,
  dmoRelations,
  dmoM2M,
  dmoSql,
  dmoExecutor,
  dmoDDL,
  dmoManager,
};

// A singleton in the one list that DvFinalizeServices frees: its module order, whether an
// instance is alive, and how it is freed. Holders live for the whole program and are never
// destroyed (the release at exit may still reach them).
class TDvServiceHolder {
public:
  virtual TDvModuleOrder Order() const = 0;
  virtual bool IsAlive() const = 0;
  virtual void ClearInstance() = 0;

protected:
  ~TDvServiceHolder() = default;
  // Puts the holder on the list once, when its first instance is made.
  void EnlistForRelease();

private:
  bool FEnlisted = false;
};

class TDvServiceSlot final : public TDvServiceHolder {
public:
  // aCreatedMsg: the text raised by SetInstanceClass once an instance exists.
  TDvServiceSlot(TClass (*aServiceClass)(), TDvModuleOrder aOrder, const char* aCreatedMsg,
                 bool aClearResetsClass);
  TDvBaseComponent* Instance();
  TDvBaseComponent* Current() const { return FInstance; }
  // A class that does not descend from the service class raises EDorv.
  void SetInstanceClass(TClass aClass);
  void ClearInstance() override;
  TClass InstanceClass() const { return FInstanceClass; }
  TDvModuleOrder Order() const override { return FOrder; }
  bool IsAlive() const override { return FInstance != nullptr; }

private:
  friend class TDvBaseComponent;
  // Called by the destructor of an instance freed without ClearInstance.
  void Forget(const TDvBaseComponent* aInstance);

  TClass (*FServiceClass)();
  TDvModuleOrder FOrder;
  const char* FCreatedMsg;
  bool FClearResetsClass;
  TDvBaseComponent* FInstance = nullptr;
  TClass FInstanceClass = nullptr;
};

// Frees every live service and the object factory, highest module order first; services
// re-created meanwhile (a destructor that logs) are freed too. Runs once at program end; tests
// may call it.
void DvFinalizeServices();

// Declares Instance, SetInstanceClass and ClearInstance of a service class inside its body.
#define DV_SERVICE_SINGLETON(Class)                                                  \
public:                                                                              \
  static TDvServiceSlot& ServiceSlot();                                              \
  static Class* Instance() { return static_cast<Class*>(ServiceSlot().Instance()); }  \
  static void SetInstanceClass(TClass aClass) { ServiceSlot().SetInstanceClass(aClass); } \
  static void ClearInstance() { ServiceSlot().ClearInstance(); }                      \
  static bool HasInstance() { return ServiceSlot().Current() != nullptr; }

// Defines the slot in the service's .cpp.
#define DV_SERVICE_SLOT(Class, Order, CreatedMsg, ClearResetsClass)                  \
  TDvServiceSlot& Class::ServiceSlot() {                                             \
    static TDvServiceSlot sSlot(&Class::StaticClass, Order, CreatedMsg, ClearResetsClass); \
    return sSlot;                                                                    \
  }

// ---------------------------------------------------------------------------------------------
// Password ciphers. The framework holds no key of its own.

class IDvPasswordCipher {
public:
  virtual std::string Encrypt(const std::string& aPlain) = 0;
  virtual std::string Decrypt(const std::string& aCipher) = 0;

protected:
  ~IDvPasswordCipher() = default;
};

class TDvNoCipher : public TObject, public IDvPasswordCipher {
public:
  std::string Encrypt(const std::string& aPlain) override { return aPlain; }
  std::string Decrypt(const std::string& aCipher) override { return aCipher; }
  DV_CLASS(TDvNoCipher, TObject);
};

// XOR with the key's bytes, written as lower-case hex; an obfuscation, not encryption.
class TDvXorCipher : public TObject, public IDvPasswordCipher {
public:
  TDvXorCipher() = default;
  explicit TDvXorCipher(std::string aKey) : FKey(std::move(aKey)) {}
  std::string Encrypt(const std::string& aPlain) override;
  std::string Decrypt(const std::string& aCipher) override;
  DV_CLASS(TDvXorCipher, TObject);

private:
  std::string FKey;
};
