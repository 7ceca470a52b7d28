/*
 * Hands out a memento as an object's tracked state and later lets that memento report the names of
 * the properties that changed.
 */
#include "Dorv.MementoTracker.h"

TDvMementoTracker::TDvMementoTracker(TComponent* AOwner) : TDvObjectStateTracker(AOwner) {
  AttachToDefaultHost();
}

TObject* TDvMementoTracker::CreateState(TObject* AObject, TDvFieldMapList* AFieldMap) {
  // A source's answer is final: even a null memento from it is returned without trying the default
  // factory.
  if (auto* source = dynamic_cast<IDvMementoSource*>(AObject)) return source->CreateMemento();
  if (FUseDefaultFactory && DvDefaultMementoFactory) return DvDefaultMementoFactory(AObject, AFieldMap);
  return nullptr;
}

void TDvMementoTracker::CompareState(TObject* AState, TObject* AObject, TDvFieldMapList* AFieldMap,
                                     TDvChangeNames& ANames) {
  (void)AFieldMap;
  auto* memento = dynamic_cast<TDvMemento*>(AState);
  if (!memento) return;
  for (const std::string& name : memento->GetChanges(AObject)) ANames.Add(name);
}
