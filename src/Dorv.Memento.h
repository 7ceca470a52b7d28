// Mementos: a memento captures the state of one object (its subject), tells which properties of
// the subject changed since, and writes the captured state back (an undo). Applications write
// one memento class per mapped class.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Dorv.ChangeTracking.h"  // TDvChangeNames
#include "Dorv.Fields.h"
#include "Dorv.Types.h"

class TDvMemento;

inline constexpr const char* IID_IDvMementoSource = "{5B9F2D63-4C18-47AE-91D0-8E7A3C62B145}";

// A subject that hands out mementos of itself.
class IDvMementoSource {
public:
  // A new memento of the subject's current state; the caller owns it.
  virtual TDvMemento* CreateMemento() = 0;

protected:
  ~IDvMementoSource() = default;
};

inline constexpr const char* IID_IDvMementoRestored = "{C4A70E15-2B69-4D83-A5F2-9017E6B4C238}";

// Told by RestoreTo that a memento has just written its state back into the subject.
class IDvMementoRestored {
public:
  virtual void MementoRestored() = 0;

protected:
  ~IDvMementoRestored() = default;
};

// Makes a memento for a subject that is no IDvMementoSource (or returns nil).
using TDvMementoFactory = TDvMemento* (*)(TObject* ASubject, TDvFieldMapList* AFieldMap);

// Used by the memento tracker for subjects without IDvMementoSource; nil at start and never set
// by the framework.
extern TDvMementoFactory DvDefaultMementoFactory;

// Base of the memento classes. A subclass declares its subject class and holds the captured
// values in fields of its own. Mementos are created through Create<T>(subject), which checks the
// subject and captures it; they never own or keep their subject and can be applied to any object
// of the subject class. Errors are EDorvMemento "<memento class>.<operation>: <reason>"; nothing
// is logged.
class TDvMemento : public TObject {
public:
  // A new memento of class T (constructed with AArgs) holding ASubject's state. When the subject
  // is refused or the capture raises, the memento is destroyed and the error passes on.
  template <class T, class... A>
  static T* Create(TObject* ASubject, A&&... AArgs) {
    static_assert(std::is_base_of_v<TDvMemento, T>, "a memento class must descend from TDvMemento");
    T* memento = new T(std::forward<A>(AArgs)...);
    try {
      static_cast<TDvMemento*>(memento)->Init(ASubject);
    } catch (...) {
      delete memento;
      throw;
    }
    return memento;
  }

  // The one class whose objects this memento accepts (subclasses do not match).
  virtual TClass GetSubjectClass() const = 0;
  // True when DoCompare reports at least one property.
  virtual bool IsChanged(TObject* ASubject);
  // The names DoCompare reports, in its order.
  TUTF8StringArray GetChanges(TObject* ASubject);
  // Writes the captured state into ASubject, then tells it through IDvMementoRestored.
  void RestoreTo(TObject* ASubject);

  DV_CLASS(TDvMemento, TObject);

protected:
  TDvMemento() = default;

  // Copies the subject's state into the memento.
  virtual void Capture(TObject* ASubject) = 0;
  // Writes the captured state into the subject.
  virtual void DoRestore(TObject* ASubject) = 0;
  // Adds to ANames every property whose current value differs from the captured one.
  virtual void DoCompare(TObject* ASubject, TDvChangeNames& ANames) = 0;

  // Raises unless ASubject is an object of exactly the declared class.
  void CheckSubject(TObject* ASubject, const std::string& AOperation) const;
  [[noreturn]] void RaiseError(const std::string& AOperation, const std::string& AReason) const;
  [[noreturn]] void RaiseError(const std::string& AOperation, std::string_view AFmt, TVarRecs AArgs) const;

private:
  void Init(TObject* ASubject);
};
