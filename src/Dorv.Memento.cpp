/*
 * Supplies the fixed frame around a memento's work: check the subject, then call the subclass hook
 * Capture, DoCompare or DoRestore. The subject is passed in on every call and not stored here. A
 * refused subject raises before the hook runs.
 */
#include "Dorv.Memento.h"

#include "Dorv.Consts.h"

TDvMementoFactory DvDefaultMementoFactory = nullptr;

// Runs after construction has finished, so the virtual GetSubjectClass and Capture reach the
// subclass.
void TDvMemento::Init(TObject* ASubject) {
  CheckSubject(ASubject, "Create");
  Capture(ASubject);
}

void TDvMemento::CheckSubject(TObject* ASubject, const std::string& AOperation) const {
  // RaiseError does not return, so both pointers are non-null when dereferenced below.
  if (!ASubject) RaiseError(AOperation, SErrMementoNilSubject);
  TClass declared = GetSubjectClass();
  if (!declared) RaiseError(AOperation, SErrMementoNoClass, {ClassName()});
  if (ASubject->ClassType() != declared)
    RaiseError(AOperation, SErrMementoClassMismatch, {declared->ClassName(), ASubject->ClassName()});
}

bool TDvMemento::IsChanged(TObject* ASubject) {
  CheckSubject(ASubject, "IsChanged");
  TDvChangeNames names;
  DoCompare(ASubject, names);
  return names.GetCount() > 0;
}

TUTF8StringArray TDvMemento::GetChanges(TObject* ASubject) {
  CheckSubject(ASubject, "GetChanges");
  TDvChangeNames names;
  DoCompare(ASubject, names);
  return names.ToArray();
}

void TDvMemento::RestoreTo(TObject* ASubject) {
  CheckSubject(ASubject, "RestoreTo");
  DoRestore(ASubject);
  // Skipped when DoRestore raises, or when the cast yields null because the subject lacks the
  // interface.
  if (auto* restored = dynamic_cast<IDvMementoRestored*>(ASubject)) restored->MementoRestored();
}

void TDvMemento::RaiseError(const std::string& AOperation, const std::string& AReason) const {
  DorvRaiseError(EDorvMemento::StaticClass(), ClassName(), AOperation, AReason);
}

void TDvMemento::RaiseError(const std::string& AOperation, std::string_view AFmt, TVarRecs AArgs) const {
  DorvRaiseError(EDorvMemento::StaticClass(), ClassName(), AOperation, AFmt, AArgs);
}
