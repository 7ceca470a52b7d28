// List manipulators and the list registry: how the framework fills and reads a list of objects
// without knowing the list's class.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "Classes.h"
#include "Dorv.Types.h"

// Adds, clears, counts and fetches the items of one kind of list. The base operations raise
// EAbstractError. Items belong to the list: a manipulator neither frees nor takes them.
class TDvListManipulator : public TObject {
public:
  virtual void AddItem(TObject* aList, TObject* aItem);
  virtual void ClearList(TObject* aList);
  virtual int32_t ItemCount(TObject* aList);
  virtual TObject* GetItem(TObject* aList, int32_t aIndex);

  DV_CLASS(TDvListManipulator, TObject);
};

// The default manipulators. Each checks that the list it is handed is of its list class (or a
// descendant) and raises EDorvListReg otherwise.
class TDvFPListManipulator : public TDvListManipulator {
public:
  void AddItem(TObject* aList, TObject* aItem) override;
  void ClearList(TObject* aList) override;  // the objects stay alive
  int32_t ItemCount(TObject* aList) override;
  TObject* GetItem(TObject* aList, int32_t aIndex) override;
  DV_CLASS(TDvFPListManipulator, TDvListManipulator);
};

class TDvObjectListManipulator : public TDvListManipulator {
public:
  void AddItem(TObject* aList, TObject* aItem) override;
  void ClearList(TObject* aList) override;  // an owning list frees its objects
  int32_t ItemCount(TObject* aList) override;
  TObject* GetItem(TObject* aList, int32_t aIndex) override;
  DV_CLASS(TDvObjectListManipulator, TDvListManipulator);
};

class TDvFPObjectListManipulator : public TDvListManipulator {
public:
  void AddItem(TObject* aList, TObject* aItem) override;
  void ClearList(TObject* aList) override;  // an owning list frees its objects
  int32_t ItemCount(TObject* aList) override;
  TObject* GetItem(TObject* aList, int32_t aIndex) override;
  DV_CLASS(TDvFPObjectListManipulator, TDvListManipulator);
};

// One registration; owns its manipulator.
class TDvListDef : public TCollectionItem {
public:
  TDvListDef() = default;
  ~TDvListDef() override;

  TClass ListClass() const { return FListClass; }
  void SetListClass(TClass aValue);
  TDvListManipulator* Manipulator() const { return FManipulator; }
  // Takes ownership of aValue; a previous manipulator is freed.
  void SetManipulator(TDvListManipulator* aValue);

  DV_CLASS(TDvListDef, TCollectionItem);

private:
  TClass FListClass = nullptr;
  TDvListManipulator* FManipulator = nullptr;
};

class TDvListDefs : public TCollection {
public:
  TDvListDefs() : TCollection(TDvListDef::StaticClass()) {}
  TDvListDef* GetDef(int aIndex) const { return static_cast<TDvListDef*>(Items(aIndex)); }
  // Changes with every change of the definitions (added, removed, moved, another class).
  uint64_t Generation() const { return FGeneration; }
  void Changed() { ++FGeneration; }
  DV_CLASS(TDvListDefs, TCollection);

protected:
  void Notify(TCollectionItem* aItem, TCollectionNotification aAction) override {
    TCollection::Notify(aItem, aAction);
    Changed();
  }

private:
  uint64_t FGeneration = 0;
};

class TDvListRegistry : public TDvBaseComponent {
public:
  explicit TDvListRegistry(TComponent* aOwner = nullptr);
  ~TDvListRegistry() override;

  EDorvClass GetExceptionClass() const override { return EDorvListReg::StaticClass(); }

  int32_t GetListCount() const { return FDefs->Count(); }
  TDvListDef* GetDef(int32_t aIndex) const { return FDefs->GetDef(aIndex); }
  // The definition for the class itself, else for its nearest registered ancestor; -1 for none.
  int32_t IndexOfListClass(TClass aListClass) const;
  // The manipulator of that definition, or nil. The registry keeps ownership.
  TDvListManipulator* FindManipulator(TClass aListClass) const;
  // Takes ownership of aManipulator, also when the registration is refused (the manipulator is
  // then freed). A class or an ancestor of it that is registered already is refused; so is a
  // manipulator that a definition holds already (it is left as it is).
  TDvListDef* RegisterListClass(TClass aListClass, TDvListManipulator* aManipulator);

  // The singleton: a new instance starts with the three default manipulators.
  static TDvServiceSlot& ServiceSlot();
  static TDvListRegistry* Instance();
  static void SetInstanceClass(TClass aClass) { ServiceSlot().SetInstanceClass(aClass); }
  static void ClearInstance() { ServiceSlot().ClearInstance(); }
  static bool HasInstance() { return ServiceSlot().Current() != nullptr; }

  DV_CLASS(TDvListRegistry, TDvBaseComponent);

private:
  int32_t IndexOfExact(TClass aListClass) const;
  TDvListDefs* FDefs = nullptr;
  // The answers of IndexOfListClass under one generation of the definitions.
  mutable std::unordered_map<TClass, int32_t> FIndexOf;
  mutable uint64_t FIndexGeneration = 0;
  mutable bool FIndexValid = false;
};

// Registers TFPList, TObjectList and TFPObjectList, in this order, with their manipulators.
void RegisterDefaultManipulators(TDvListRegistry* ARegistry);

TDvListRegistry* DvListRegistry();
