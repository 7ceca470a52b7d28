// General classes: persistent objects with observers, components with ownership and free
// notification, collections, string lists and pointer/object lists.
#pragma once

#include <string>
#include <vector>

#include "Objects.h"

class TPersistent;

// Destruction notices: an object reports its own destruction to the observers attached to it.
enum TFPObservedOperation { ooChange, ooFree, ooAddItem, ooDeleteItem, ooCustom };

class IFPObserver {
public:
  // Called with ooFree from the observed object's destructor: the sender may only be compared,
  // never called.
  virtual void FPOObservedChanged(TObject* aSender, TFPObservedOperation aOperation, void* aData) = 0;

protected:
  ~IFPObserver() = default;
};

class IFPObserved {
public:
  virtual void FPOAttachObserver(IFPObserver* aObserver) = 0;
  virtual void FPODetachObserver(IFPObserver* aObserver) = 0;

protected:
  ~IFPObserved() = default;
};

class TPersistent : public TObject, public IFPObserved {
public:
  ~TPersistent() override;
  // Default: the source's AssignTo, whose default raises EConvertError
  // "Cannot assign a <source> to a <target>".
  virtual void Assign(TPersistent* aSource);
  void FPOAttachObserver(IFPObserver* aObserver) override;
  void FPODetachObserver(IFPObserver* aObserver) override;
  void FPONotifyObservers(TObject* aSender, TFPObservedOperation aOperation, void* aData);

  DV_CLASS(TPersistent, TObject);

protected:
  virtual void AssignTo(TPersistent* aDest);

private:
  // The observers in the order they came: the first held inline (most objects have one at
  // most), the others after it.
  IFPObserver* FFirstObserver = nullptr;
  std::vector<IFPObserver*> FMoreObservers;
  bool Observes(const IFPObserver* aObserver) const;
};

// ---------------------------------------------------------------------------------------------

enum TOperation { opInsert, opRemove };

class TComponent : public TPersistent {
public:
  explicit TComponent(TComponent* aOwner = nullptr);
  ~TComponent() override;

  static constexpr const char* DvClassName = "TComponent";
  static TClass StaticClass();
  TClass ClassType() const override { return StaticClass(); }
  using inherited = TPersistent;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& aName);
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int aIndex) const;
  TComponent* FindComponent(std::string_view aName) const;
  void InsertComponent(TComponent* aComponent);
  void RemoveComponent(TComponent* aComponent);

  // Sub-components are streamed with their owner, not by name.
  bool IsSubComponent() const { return FSubComponent; }
  void SetSubComponent(bool aValue) { FSubComponent = aValue; }

  // Two-way: whichever of the two components is destroyed first, the other gets a removal
  // notice and forgets it.
  void FreeNotification(TComponent* aComponent);
  void RemoveFreeNotification(TComponent* aComponent);

protected:
  virtual void Notification(TComponent* aComponent, TOperation aOperation);

private:
  void AddFreeLink(TComponent* aComponent);
  void DropFreeLink(TComponent* aComponent);

  TComponent* FOwner = nullptr;
  std::string FName;
  bool FSubComponent = false;
  bool FDestroying = false;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
};

// ---------------------------------------------------------------------------------------------

class TCollection;

enum TCollectionNotification { cnAdded, cnExtracting, cnDeleting };

class TCollectionItem : public TPersistent {
public:
  TCollectionItem() = default;
  ~TCollectionItem() override;
  TCollection* Collection() const { return FCollection; }
  // Moves the item to the end of aValue (nil: to no collection); it gets aValue's next ID.
  // EListError when the item is not of aValue's item class.
  void SetCollection(TCollection* aValue);
  int ID() const { return FID; }
  int Index() const;
  void SetIndex(int aValue);  // moves the item within its collection
  virtual std::string DisplayName() const { return ClassName(); }

  DV_CLASS(TCollectionItem, TPersistent);

private:
  friend class TCollection;
  TCollection* FCollection = nullptr;
  int FID = 0;
};

class TCollection : public TPersistent {
public:
  explicit TCollection(TClass aItemClass);
  ~TCollection() override;

  TClass ItemClass() const { return FItemClass; }
  int Count() const { return static_cast<int>(FItems.size()); }
  TCollectionItem* Items(int aIndex) const;  // EListError out of range
  TCollectionItem* Add();                     // a new item of the item class
  TCollectionItem* Insert(int aIndex);
  void Delete(int aIndex);
  void Clear();
  void Exchange(int aIndex1, int aIndex2);
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() { --FUpdateCount; }
  void Assign(TPersistent* aSource) override;

  // For a refill that can be undone. TakeItems empties the collection without freeing its items
  // (it is told of each as extracted). PutBackItems frees what the collection holds by then and
  // puts the taken items back in their places, with their IDs and the ID counter as they were;
  // FreeTakenItems frees them for good (each told as deleted). Either empties aTaken.
  struct TTakenItems {
    std::vector<TCollectionItem*> Items;
    int NextID = 0;
  };
  TTakenItems TakeItems();
  void PutBackItems(TTakenItems& aTaken);
  void FreeTakenItems(TTakenItems& aTaken);

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  DV_CLASS(TCollection, TPersistent);

protected:
  // Added, extracting and deleting items; also called with cnExtracting on a move (with the
  // moved item) so that caches can be dropped.
  virtual void Notify(TCollectionItem* aItem, TCollectionNotification aAction);
  virtual void Changed() {}

private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* aItem, int aIndex);
  void RemoveItem(TCollectionItem* aItem);
  void MoveItem(int aFrom, int aTo);

  TClass FItemClass = nullptr;
  std::vector<TCollectionItem*> FItems;
  int FNextID = 0;
  int FUpdateCount = 0;
};

// ---------------------------------------------------------------------------------------------

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStrings : public TPersistent {
public:
  virtual int Count() const = 0;
  virtual const std::string& Get(int aIndex) const = 0;
  virtual void Put(int aIndex, const std::string& aValue) = 0;
  virtual TObject* GetObject(int aIndex) const = 0;
  virtual void PutObject(int aIndex, TObject* aObject) = 0;
  virtual int AddObject(const std::string& aValue, TObject* aObject) = 0;
  virtual void Insert(int aIndex, const std::string& aValue) = 0;
  virtual void Delete(int aIndex) = 0;
  virtual void Clear() = 0;
  virtual int IndexOf(std::string_view aValue) const;

  int Add(const std::string& aValue) { return AddObject(aValue, nullptr); }
  void AddStrings(const TStrings& aStrings);
  const std::string& operator[](int aIndex) const { return Get(aIndex); }

  // Lines joined, each followed by a line feed; setting splits on LF, CRLF and CR.
  std::string Text() const;
  void SetText(std::string_view aText);
  // Comma-separated, items with blanks, commas or quotes in double quotes (quotes doubled).
  std::string CommaText() const;
  void SetCommaText(std::string_view aText);
  // "Name=Value" lines.
  std::string Names(int aIndex) const;
  std::string Values(std::string_view aName) const;
  void SetValues(std::string_view aName, const std::string& aValue);
  int IndexOfName(std::string_view aName) const;
  std::string ValueFromIndex(int aIndex) const;

  void Assign(TPersistent* aSource) override;

  DV_CLASS(TStrings, TPersistent);
};

class TStringList : public TStrings {
public:
  TStringList() = default;
  ~TStringList() override;

  int Count() const override { return static_cast<int>(FItems.size()); }
  const std::string& Get(int aIndex) const override;
  void Put(int aIndex, const std::string& aValue) override;
  TObject* GetObject(int aIndex) const override;
  void PutObject(int aIndex, TObject* aObject) override;
  int AddObject(const std::string& aValue, TObject* aObject) override;
  void Insert(int aIndex, const std::string& aValue) override;
  void Delete(int aIndex) override;
  void Clear() override;
  int IndexOf(std::string_view aValue) const override;
  // Sorted lists only: binary search; true when found.
  bool Find(std::string_view aValue, int& aIndex) const;
  void Sort();

  bool Sorted() const { return FSorted; }
  void SetSorted(bool aValue);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates aValue) { FDuplicates = aValue; }
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool aValue);
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool aValue) { FOwnsObjects = aValue; }

  DV_CLASS(TStringList, TStrings);

private:
  struct TItem {
    std::string S;
    TObject* O = nullptr;
  };
  int Compare(std::string_view a, std::string_view b) const;
  void CheckIndex(int aIndex) const;
  std::vector<TItem> FItems;
  bool FSorted = false;
  bool FCaseSensitive = false;
  bool FOwnsObjects = false;
  TDuplicates FDuplicates = dupIgnore;
};

// ---------------------------------------------------------------------------------------------
// Lists of objects. TFPList and TList never free their items; TObjectList and TFPObjectList free
// them on Delete/Clear/destruction when they own them (the default).

class TFPList : public TObject {
public:
  ~TFPList() override = default;
  int Count() const { return static_cast<int>(FItems.size()); }
  TObject* Items(int aIndex) const;
  void Put(int aIndex, TObject* aItem);
  int Add(TObject* aItem);
  void Insert(int aIndex, TObject* aItem);
  void Delete(int aIndex);
  int IndexOf(const TObject* aItem) const;
  int Remove(const TObject* aItem);
  TObject* Extract(TObject* aItem);
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  DV_CLASS(TFPList, TObject);

protected:
  std::vector<TObject*> FItems;
  void CheckIndex(int aIndex) const;
};

class TList : public TObject {
public:
  ~TList() override;
  int Count() const { return static_cast<int>(FItems.size()); }
  TObject* Items(int aIndex) const;
  void Put(int aIndex, TObject* aItem);
  int Add(TObject* aItem);
  void Insert(int aIndex, TObject* aItem);
  void Delete(int aIndex);
  int IndexOf(const TObject* aItem) const;
  int Remove(const TObject* aItem);
  TObject* Extract(TObject* aItem);
  virtual void Clear();
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  DV_CLASS(TList, TObject);

protected:
  enum TListNotification { lnAdded, lnExtracted, lnDeleted };
  virtual void Notify(TObject* aItem, TListNotification aAction);
  void CheckIndex(int aIndex) const;
  std::vector<TObject*> FItems;
  bool FClearing = false;
};

class TObjectList : public TList {
public:
  explicit TObjectList(bool aOwnsObjects = true) : FOwnsObjects(aOwnsObjects) {}
  ~TObjectList() override { Clear(); }
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool aValue) { FOwnsObjects = aValue; }

  DV_CLASS(TObjectList, TList);

protected:
  void Notify(TObject* aItem, TListNotification aAction) override;

private:
  bool FOwnsObjects;
};

class TFPObjectList : public TObject {
public:
  explicit TFPObjectList(bool aOwnsObjects = true) : FOwnsObjects(aOwnsObjects) {}
  ~TFPObjectList() override;
  int Count() const { return FList.Count(); }
  TObject* Items(int aIndex) const { return FList.Items(aIndex); }
  void Put(int aIndex, TObject* aItem);
  int Add(TObject* aItem) { return FList.Add(aItem); }
  void Insert(int aIndex, TObject* aItem) { FList.Insert(aIndex, aItem); }
  void Delete(int aIndex);
  int IndexOf(const TObject* aItem) const { return FList.IndexOf(aItem); }
  int Remove(TObject* aItem);
  TObject* Extract(TObject* aItem) { return FList.Extract(aItem); }
  void Clear();
  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool aValue) { FOwnsObjects = aValue; }
  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }

  DV_CLASS(TFPObjectList, TObject);

private:
  TFPList FList;
  bool FOwnsObjects;
};
