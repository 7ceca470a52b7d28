/*
 * Provides run-time type and property information: descriptors of types, class descriptions with
 * their property lists, and reading or writing an object's property through its PPropInfo. Type
 * descriptors are built on first request and live in maps that are not freed, so plain pointers to
 * them can be kept and compared. A TClassInfo owns its own properties and merges them with the
 * parent's when the list is first asked for. Property access passes through Checked, which tests
 * property, object and kind before handing over the accessor that does the work. Enum and set
 * properties travel as ordinals and are turned into text by the helpers near the top.
 */
#include "Objects.h"

#include <algorithm>
#include <map>

#include "Classes.h"

std::string TypeKindName(TTypeKind aKind) {
  // The position in this table is the ordinal of the kind, so the list has to follow the order of
  // the TTypeKind enumerators. A new enumerator in the middle needs its name at the same place.
  static const char* const kNames[] = {
      "tkUnknown", "tkInteger", "tkChar", "tkEnumeration", "tkFloat", "tkSet", "tkMethod",
      "tkSString", "tkLString", "tkAString", "tkWString", "tkVariant", "tkArray", "tkRecord",
      "tkInterface", "tkClass", "tkObject", "tkWChar", "tkBool", "tkInt64", "tkQWord",
      "tkDynArray", "tkInterfaceRaw", "tkProcVar", "tkUString", "tkUChar", "tkHelper", "tkFile",
      "tkClassRef", "tkPointer"};
  // A negative value turns into a very large size_t here, so the single upper-bound test below
  // covers both ends of the range.
  size_t i = static_cast<size_t>(aKind);
  return i < std::size(kNames) ? kNames[i] : "tkUnknown";
}

namespace {

// Type infos live for the whole program; keyed so that each is made once.
template <class Key>
TTypeInfo* Interned(std::map<Key, std::unique_ptr<TTypeInfo>>& aMap, const Key& aKey, bool& aCreated) {
  // operator[] adds an empty slot for an unknown key, and that emptiness is what marks the entry
  // as new. The info sits behind a unique_ptr, so its address stays the same while the map grows.
  auto& slot = aMap[aKey];
  // Has to be read before the slot is filled. The caller uses the flag to set the fields on the
  // first request and leaves them alone afterwards.
  aCreated = !slot;
  if (!slot) slot = std::make_unique<TTypeInfo>();
  return slot.get();
}

}  // namespace

const TTypeInfo* StringTypeInfo(TTypeKind aKind) {
  // The map is reached through a reference to a heap object, so no destructor runs for it at exit
  // and the pointers handed out remain usable during static destruction.
  static auto& sMap = *new std::map<int, std::unique_ptr<TTypeInfo>>();  // lives for the program
  bool created;
  TTypeInfo* t = Interned(sMap, static_cast<int>(aKind), created);
  if (created) {
    t->Kind = aKind;
    switch (aKind) {
      case tkSString: t->Name = "ShortString"; t->MaxLength = 255; break;
      case tkLString: t->Name = "AnsiString"; break;
      // Shares its name with tkLString but has its own entry, because the map is keyed by kind.
      // Compare the Kind or the pointer, not the Name, to tell the two apart.
      case tkAString: t->Name = "AnsiString"; break;
      case tkWString: t->Name = "WideString"; break;
      case tkUString: t->Name = "UnicodeString"; break;
      default: throw EPropertyError("Not a string kind: " + TypeKindName(aKind));
    }
  }
  return t;
}

// Splits the comma list into names whose position becomes the ordinal: "a, b,c" gives a=0, b=1,
// c=2. Each call allocates a new info, so the caller has to keep the result; calling again would
// yield a second, different pointer for the same enumeration.
const TTypeInfo* MakeEnumTypeInfo(const char* aName, const char* aCommaNames) {
  auto* t = new TTypeInfo();  // lives for the program; one per enumeration (function static)
  t->Kind = tkEnumeration;
  t->Name = aName;
  std::string_view s(aCommaNames);
  size_t start = 0;
  // The test is <= so that the piece after the last comma is handled too. When no comma is left,
  // start becomes size + 1 and the loop ends.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string item = Trim(s.substr(start, comma - start));
    // Blank items are dropped and take no ordinal, so "a,,b" gives b the value 1, not 2.
    if (!item.empty()) t->EnumNames.push_back(item);
    start = comma + 1;
  }
  t->MinValue = 0;
  // An empty list leaves MaxValue at -1, below MinValue, which makes the range empty.
  t->MaxValue = static_cast<int64_t>(t->EnumNames.size()) - 1;
  // With 256 names the highest ordinal is 255, which still fits one byte; the 257th name needs a
  // word.
  t->OrdType = t->EnumNames.size() <= 256 ? otUByte : otUWord;
  return t;
}

std::string GetEnumName(const TTypeInfo* aType, int64_t aValue) {
  if (!aType || aValue < 0 || aValue >= static_cast<int64_t>(aType->EnumNames.size()))
    throw EPropertyError(Format("Ordinal %d is out of the range of %s",
                                {aValue, aType ? aType->Name : std::string("?")}));
  return aType->EnumNames[static_cast<size_t>(aValue)];
}

// Returns the position of the first name that SameText accepts, or -1 for no type or no match. It
// does not raise, so callers such as SetEnumProp and StringToSet test for a negative result and
// word their own error.
int64_t GetEnumValue(const TTypeInfo* aType, std::string_view aName) {
  if (!aType) return -1;
  for (size_t i = 0; i < aType->EnumNames.size(); ++i)
    if (SameText(aType->EnumNames[i], aName)) return static_cast<int64_t>(i);
  return -1;
}

std::string SetToString(const TTypeInfo* aSetType, uint32_t aBits, bool aBrackets) {
  // Accepts either a set type or the enumeration itself; for a set, the member names come from
  // CompType.
  const TTypeInfo* e = aSetType && aSetType->Kind == tkSet ? aSetType->CompType : aSetType;
  if (!e) throw EPropertyError("Set type information missing");
  std::string r;
  for (size_t i = 0; i < e->EnumNames.size() && i < 32; ++i) {
    if (aBits & (uint32_t(1) << i)) {
      if (!r.empty()) r += ',';
      r += e->EnumNames[i];
    }
  }
  // Mask of the bits that have a name: three names give (1 << 3) - 1 = 7, so a value of 8 is
  // refused below. From 32 names up the mask is written out as a constant, covering the full width
  // of aBits.
  uint64_t known = e->EnumNames.size() >= 32 ? 0xFFFFFFFFull : ((1ull << e->EnumNames.size()) - 1);
  if (aBits & ~known) throw EPropertyError(Format("Set value has bits beyond the members of %s", {e->Name}));
  return aBrackets ? "[" + r + "]" : r;
}

// The inverse of SetToString, with or without brackets. "[a,c]" over the names a, b, c sets bits 0
// and 2 and returns 5; empty text and "[]" both return 0. Repeating a name changes nothing, since
// the bits are combined with OR.
uint32_t StringToSet(const TTypeInfo* aSetType, std::string_view aText) {
  const TTypeInfo* e = aSetType && aSetType->Kind == tkSet ? aSetType->CompType : aSetType;
  if (!e) throw EPropertyError("Set type information missing");
  std::string t = Trim(aText);
  std::string_view s(t);
  if (!s.empty() && s.front() == '[') {
    if (s.back() != ']') throw EPropertyError("Invalid set text: " + t);
    s = s.substr(1, s.size() - 2);
  }
  uint32_t bits = 0;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string item = Trim(s.substr(start, comma - start));
    if (!item.empty()) {
      int64_t v = GetEnumValue(e, item);
      // GetEnumValue reports an unknown name as -1. The upper limit keeps the shift below within
      // the 32 bits of the result.
      if (v < 0 || v > 31) throw EPropertyError("Unknown set element: \"" + item + "\"");
      bits |= uint32_t(1) << v;
    } else if (comma < s.size()) {
      // An empty item is an error only when a comma follows it, so "a,,b" and ",a" are refused
      // while "a," passes as "a".
      throw EPropertyError("Invalid set text: " + t);
    }
    start = comma + 1;
  }
  return bits;
}

namespace dv_rtti {

const TTypeInfo* OrdinalTypeInfo(const char* aName, TTypeKind aKind, TOrdType aOrd, int64_t aMin, int64_t aMax) {
  static auto& sMap = *new std::map<std::string, std::unique_ptr<TTypeInfo>>();  // lives for the program
  bool created;
  // The name alone is the key. A later call with the same name gets the first entry, whatever kind
  // or range it passes, so two different ordinal types must not share a name.
  TTypeInfo* t = Interned(sMap, std::string(aName), created);
  if (created) {
    t->Kind = aKind;
    t->Name = aName;
    t->OrdType = aOrd;
    t->MinValue = aMin;
    t->MaxValue = aMax;
    // Gives Boolean types names like an enumeration, with False at 0 and True at 1. GetEnumProp
    // and SetEnumProp rely on this when they accept tkBool.
    if (aKind == tkBool) t->EnumNames = {"False", "True"};
  }
  return t;
}

const TTypeInfo* FloatTypeInfo(const char* aName, TFloatType aFloat) {
  // Each of these functions has a map of its own, so a float type and an ordinal type of the same
  // name do not collide.
  static auto& sMap = *new std::map<std::string, std::unique_ptr<TTypeInfo>>();  // lives for the program
  bool created;
  TTypeInfo* t = Interned(sMap, std::string(aName), created);
  if (created) {
    t->Kind = tkFloat;
    t->Name = aName;
    t->FloatType = aFloat;
  }
  return t;
}

const TTypeInfo* SimpleTypeInfo(const char* aName, TTypeKind aKind) {
  static auto& sMap = *new std::map<std::string, std::unique_ptr<TTypeInfo>>();  // lives for the program
  bool created;
  TTypeInfo* t = Interned(sMap, std::string(aName), created);
  if (created) {
    t->Kind = aKind;
    t->Name = aName;
  }
  return t;
}

const TTypeInfo* SetTypeInfo(const TTypeInfo* aEnum) {
  static auto& sMap = *new std::map<const TTypeInfo*, std::unique_ptr<TTypeInfo>>();  // lives for the program
  bool created;
  TTypeInfo* t = Interned(sMap, aEnum, created);
  if (created) {
    if (aEnum->MaxValue > 31) throw EPropertyError("A set holds at most 32 members: " + aEnum->Name);
    t->Kind = tkSet;
    t->Name = "set of " + aEnum->Name;
    t->CompType = aEnum;
    // One bit for each ordinal from 0 to 31, matching the uint32_t that SetToString and
    // StringToSet work with.
    t->OrdType = otULong;
  }
  return t;
}

// Keyed by the class function, not by the name. The function is stored without being called, so
// asking for this info does not force the class description to be built.
const TTypeInfo* ClassPropTypeInfo(const char* aClassName, TClass (*aFn)()) {
  static auto& sMap = *new std::map<TClass (*)(), std::unique_ptr<TTypeInfo>>();  // lives for the program
  bool created;
  TTypeInfo* t = Interned(sMap, aFn, created);
  if (created) {
    t->Kind = tkClass;
    t->Name = aClassName;
    t->ClassTypeFn = aFn;
  }
  return t;
}

// Guards an access: the object must exist and must be of aClass or a descendant. A null aClass
// skips the second test.
void CheckObject(const TObject* aObj, TClass aClass, const std::string& aProp) {
  if (!aObj) throw EPropertyError("Cannot access property " + aProp + " of a nil object");
  if (aClass && !aObj->ClassType()->InheritsFrom(aClass))
    throw EPropertyError("Property " + aProp + " of class " + aClass->ClassName() +
                         " does not belong to an object of class " + aObj->ClassName());
}

// A null function stands for a class without a parent and gives false; otherwise the parent's own
// flag decides, so the answer passes down the hierarchy.
bool ParentIsComponent(TClass (*aParentFn)()) { return aParentFn && aParentFn()->IsComponent(); }

}  // namespace dv_rtti

// ---------------------------------------------------------------------------------------------

void TPropAccessor::KindError(const char* aWhat) const {
  throw EPropertyError("Property " + (FName ? *FName : std::string("?")) + " is not of " + aWhat + " kind");
}

void TPropAccessor::ReadOnlyError() const {
  throw EPropertyError("Property " + (FName ? *FName : std::string("?")) + " is read-only");
}

void TPropAccessor::RangeError(int64_t aValue) const {
  throw EPropertyError(Format("Value %d is out of the range of property %s",
                              {aValue, FName ? *FName : std::string("?")}));
}

void TPropAccessor::FloatRangeError(double aValue) const {
  throw EPropertyError(Format("Value %s is out of the range of property %s",
                              {FloatToStr(aValue), FName ? *FName : std::string("?")}));
}

std::ptrdiff_t TPropAccessor::LearnSlot(const TObject* aObj) const {
  // Every object gives the same distance, so threads that learn it at once store the same value.
  const std::ptrdiff_t d = SlotDistance(aObj);
  // Relaxed order makes the store of this one number atomic but publishes nothing else; other data
  // must not be made to depend on it.
  FSlotOffset.store(d, std::memory_order_relaxed);
  return d;
}

// These ten bodies are the fallbacks for accesses that do not suit the property's kind: each
// raises EPropertyError through KindError.
int64_t TPropAccessor::GetOrd(const TObject*) const { KindError("ordinal"); }
void TPropAccessor::SetOrd(TObject*, int64_t) const { KindError("ordinal"); }
double TPropAccessor::GetFloat(const TObject*) const { KindError("float"); }
void TPropAccessor::SetFloat(TObject*, double) const { KindError("float"); }
std::string TPropAccessor::GetStr(const TObject*) const { KindError("string"); }
void TPropAccessor::SetStr(TObject*, const std::string&) const { KindError("string"); }
Variant TPropAccessor::GetVariant(const TObject*) const { KindError("variant"); }
void TPropAccessor::SetVariant(TObject*, const Variant&) const { KindError("variant"); }
TObject* TPropAccessor::GetObject(const TObject*) const { KindError("class"); }
void TPropAccessor::SetObject(TObject*, TObject*) const { KindError("class"); }

// ---------------------------------------------------------------------------------------------

TClassInfo::TClassInfo(const char* aName, TClass (*aParentFn)(), bool aIsComponent, TNewFn aNew,
                       void (*aThrowPtr)(), std::vector<TPropInfo> aProps)
    : FName(aName), FParentFn(aParentFn), FIsComponent(aIsComponent), FNew(aNew),
      FThrowPtr(aThrowPtr), FOwnProps(std::move(aProps)) {
  // Ties each property to this description. The accessor keeps a pointer to the Name inside
  // FOwnProps, and Properties hands out pointers to the same elements, so the vector must not be
  // resized and this object must stay where it is from here on.
  for (auto& p : FOwnProps) {
    p.DeclaringClass = this;
    if (p.Accessor) const_cast<TPropAccessor*>(p.Accessor.get())->FName = &p.Name;
  }
}

TClass TClassInfo::ClassParent() const { return FParentFn ? FParentFn() : nullptr; }

// Walks from this class up to the root, so a class counts as inheriting from itself. A null aClass
// matches nothing and gives false.
bool TClassInfo::InheritsFrom(TClass aClass) const {
  for (TClass c = this; c; c = c->ClassParent())
    if (c == aClass) return true;
  return false;
}

TObject* TClassInfo::Create() const {
  if (!FNew) throw EAbstractError("Cannot create an instance of class " + FName);
  TObject* o = FNew(nullptr);
  try {
    // Runs once the constructors have finished. If it raises, the caller never receives the
    // pointer, so the object is deleted here before the exception goes on.
    o->AfterConstruction();
  } catch (...) {
    delete o;
    throw;
  }
  return o;
}

TComponent* TClassInfo::CreateComponent(TComponent* aOwner) const {
  if (!FIsComponent) throw EInvalidCast("Class " + FName + " is not a component class");
  if (!FNew) throw EAbstractError("Cannot create an instance of class " + FName);
  TObject* o = FNew(aOwner);
  // The class flag alone is no proof of what FNew returned, so the cast checks the real object and
  // a mismatch is deleted before raising.
  auto* c = dynamic_cast<TComponent*>(o);
  if (!c) {
    delete o;
    throw EInvalidCast("Class " + FName + " did not create a component");
  }
  try {
    // Inserts the component only if construction has not already set this owner, which avoids
    // inserting it twice. It comes before AfterConstruction, so that code there can already find
    // the owner.
    if (aOwner && c->Owner() != aOwner) aOwner->InsertComponent(c);
    c->AfterConstruction();
  } catch (...) {
    delete c;
    throw;
  }
  return c;
}

// Builds the full list on the first call and keeps it; the parent's call does the same, so the
// whole chain is filled from the root down. Inherited properties come first, and a redeclared one
// takes the inherited place: parent A, B and own B, C give A, own B, C.
const std::vector<PPropInfo>& TClassInfo::Properties() const {
  if (!FPropsBuilt) {
    std::vector<PPropInfo> all;
    if (TClass p = ClassParent()) all = p->Properties();
    for (const auto& own : FOwnProps) {
      auto it = std::find_if(all.begin(), all.end(), [&](PPropInfo x) { return SameText(x->Name, own.Name); });
      if (it != all.end())
        *it = &own;
      else
        all.push_back(&own);
    }
    // The list is assembled in a local and the flag is set last, so an exception on the way leaves
    // the cache marked as not built.
    FAllProps = std::move(all);
    FPropsBuilt = true;
  }
  return FAllProps;
}

PPropInfo TClassInfo::FindProperty(std::string_view aName) const {
  for (PPropInfo p : Properties())
    if (SameText(p->Name, aName)) return p;
  return nullptr;
}

// Asks aProbe once for each interface type and remembers the answer, negative ones included.
// Without an FThrowPtr the answer is false. The key is a type_index because a type_info itself
// cannot be copied into a map.
bool TClassInfo::ImplementsProbe(const std::type_info& aIntf, bool (*aProbe)(void (*)())) const {
  auto key = std::type_index(aIntf);
  auto it = FIntfCache.find(key);
  if (it != FIntfCache.end()) return it->second;
  bool r = FThrowPtr && aProbe(FThrowPtr);
  FIntfCache.emplace(key, r);
  return r;
}

TClass TObject::StaticClass() {
  // The root of the hierarchy: its null parent function is what ends the walks in InheritsFrom and
  // Properties.
  static const TClassInfo* const sInfo =
      new TClassInfo("TObject", nullptr, false, ::dv_rtti::NewFn<TObject>(), &::dv_rtti::ThrowPtr<TObject>, {});
  return sInfo;
}

// ---------------------------------------------------------------------------------------------

PPropInfo GetPropInfo(TClass aClass, std::string_view aName) { return aClass ? aClass->FindProperty(aName) : nullptr; }

// A null object or an unknown name gives nullptr instead of an error. Passing that result on to
// the property functions below raises "Property information missing".
PPropInfo GetPropInfo(const TObject* aObj, std::string_view aName) {
  return aObj ? aObj->ClassType()->FindProperty(aName) : nullptr;
}

const std::vector<PPropInfo>& GetPropList(TClass aClass) { return aClass->Properties(); }

std::vector<PPropInfo> GetSortedPropList(TClass aClass) {
  // Sorts a copy, because the list behind Properties is cached and its order, with inherited
  // properties first, has to be kept.
  std::vector<PPropInfo> r = aClass->Properties();
  std::stable_sort(r.begin(), r.end(), [](PPropInfo a, PPropInfo b) { return CompareText(a->Name, b->Name) < 0; });
  return r;
}

namespace {

// The common gate of the typed getters and setters. The null test on aProp comes first because the
// later steps read from it. Since DeclaringClass is the redeclaring class for a redeclared
// property, an info taken from a descendant is refused for an object of the ancestor.
const TPropAccessor& Checked(const TObject* aObj, PPropInfo aProp, bool aKindOk, const char* aWhat) {
  if (!aProp) throw EPropertyError("Property information missing");
  dv_rtti::CheckObject(aObj, aProp->DeclaringClass, aProp->Name);
  if (!aKindOk)
    throw EPropertyError("Property " + aProp->Name + " of kind " + TypeKindName(aProp->Kind()) +
                         " is not of " + aWhat + " kind");
  if (!aProp->Accessor) throw EPropertyError("Property " + aProp->Name + " has no access");
  return *aProp->Accessor;
}

// These tests run while the arguments of Checked are evaluated, before it can reject a missing
// property, so each has to accept null itself.
bool IsOrd(PPropInfo p) { return p && IsOrdinalKind(p->Kind()); }
bool IsFloat(PPropInfo p) { return p && p->Kind() == tkFloat; }
bool IsStr(PPropInfo p) { return p && IsStringKind(p->Kind()); }
bool IsVar(PPropInfo p) { return p && p->Kind() == tkVariant; }
bool IsCls(PPropInfo p) { return p && p->Kind() == tkClass; }

}  // namespace

int64_t GetOrdProp(const TObject* aObj, PPropInfo aProp) { return Checked(aObj, aProp, IsOrd(aProp), "ordinal").GetOrd(aObj); }
void SetOrdProp(TObject* aObj, PPropInfo aProp, int64_t aValue) {
  Checked(aObj, aProp, IsOrd(aProp), "ordinal").SetOrd(aObj, aValue);
}
int64_t GetInt64Prop(const TObject* aObj, PPropInfo aProp) { return GetOrdProp(aObj, aProp); }
void SetInt64Prop(TObject* aObj, PPropInfo aProp, int64_t aValue) { SetOrdProp(aObj, aProp, aValue); }
double GetFloatProp(const TObject* aObj, PPropInfo aProp) { return Checked(aObj, aProp, IsFloat(aProp), "float").GetFloat(aObj); }
void SetFloatProp(TObject* aObj, PPropInfo aProp, double aValue) {
  Checked(aObj, aProp, IsFloat(aProp), "float").SetFloat(aObj, aValue);
}
std::string GetStrProp(const TObject* aObj, PPropInfo aProp) { return Checked(aObj, aProp, IsStr(aProp), "string").GetStr(aObj); }
void SetStrProp(TObject* aObj, PPropInfo aProp, const std::string& aValue) {
  Checked(aObj, aProp, IsStr(aProp), "string").SetStr(aObj, aValue);
}
Variant GetVariantProp(const TObject* aObj, PPropInfo aProp) {
  return Checked(aObj, aProp, IsVar(aProp), "variant").GetVariant(aObj);
}
void SetVariantProp(TObject* aObj, PPropInfo aProp, const Variant& aValue) {
  Checked(aObj, aProp, IsVar(aProp), "variant").SetVariant(aObj, aValue);
}
TObject* GetObjectProp(const TObject* aObj, PPropInfo aProp) {
  return Checked(aObj, aProp, IsCls(aProp), "class").GetObject(aObj);
}
void SetObjectProp(TObject* aObj, PPropInfo aProp, TObject* aValue) {
  Checked(aObj, aProp, IsCls(aProp), "class").SetObject(aObj, aValue);
}

std::string GetEnumProp(const TObject* aObj, PPropInfo aProp) {
  bool ok = aProp && (aProp->Kind() == tkEnumeration || aProp->Kind() == tkBool);
  int64_t v = Checked(aObj, aProp, ok, "enumeration").GetOrd(aObj);
  return GetEnumName(aProp->PropType, v);
}

void SetEnumProp(TObject* aObj, PPropInfo aProp, std::string_view aName) {
  bool ok = aProp && (aProp->Kind() == tkEnumeration || aProp->Kind() == tkBool);
  // Object, kind and access are verified before the name is looked up, so those errors win over an
  // unknown name. The value is written only after the lookup has succeeded.
  const TPropAccessor& a = Checked(aObj, aProp, ok, "enumeration");
  int64_t v = GetEnumValue(aProp->PropType, aName);
  if (v < 0) throw EPropertyError("Unknown enumeration value \"" + std::string(aName) + "\" for property " + aProp->Name);
  a.SetOrd(aObj, v);
}

std::string GetSetProp(const TObject* aObj, PPropInfo aProp, bool aBrackets) {
  int64_t v = Checked(aObj, aProp, aProp && aProp->Kind() == tkSet, "set").GetOrd(aObj);
  return SetToString(aProp->PropType, static_cast<uint32_t>(v), aBrackets);
}

void SetSetProp(TObject* aObj, PPropInfo aProp, std::string_view aText) {
  const TPropAccessor& a = Checked(aObj, aProp, aProp && aProp->Kind() == tkSet, "set");
  // The text is parsed completely before SetOrd runs, so a wrong element raises and leaves the
  // property as it was.
  a.SetOrd(aObj, StringToSet(aProp->PropType, aText));
}

Variant GetPropValue(const TObject* aObj, PPropInfo aProp) {
  if (!aProp) throw EPropertyError("Property information missing");
  switch (aProp->Kind()) {
    case tkInteger: case tkChar: case tkWChar: case tkUChar: case tkEnumeration: case tkSet: {
      int64_t v = GetOrdProp(aObj, aProp);
      // Picks the smaller variant type when the value fits: 2147483647 comes back as 32-bit,
      // 2147483648 as 64-bit. Sets and enumerations are therefore returned as numbers, not as
      // names.
      if (v >= INT32_MIN && v <= INT32_MAX) return Variant(static_cast<int32_t>(v));
      return Variant(v);
    }
    case tkBool:
      return Variant(GetOrdProp(aObj, aProp) != 0);
    case tkInt64:
      return Variant(GetOrdProp(aObj, aProp));
    case tkQWord:
      // Unsigned values pass through GetOrd as int64_t; the cast restores them, so -1 becomes
      // 18446744073709551615.
      return Variant(static_cast<uint64_t>(GetOrdProp(aObj, aProp)));
    case tkFloat: {
      double d = GetFloatProp(aObj, aProp);
      // Date properties share tkFloat with ordinary numbers and are recognised by the type name
      // alone, so a date type registered under another name comes back as a plain double.
      if (aProp->PropType->Name == "TDateTime") return Variant(TDateTime(d));
      return Variant(d);
    }
    case tkSString: case tkLString: case tkAString: case tkWString: case tkUString:
      return Variant(GetStrProp(aObj, aProp));
    case tkVariant:
      return GetVariantProp(aObj, aProp);
    default:
      throw EPropertyError("Property " + aProp->Name + " of kind " + TypeKindName(aProp->Kind()) +
                           " has no variant value");
  }
}

void SetPropValue(TObject* aObj, PPropInfo aProp, const Variant& aValue) {
  if (!aProp) throw EPropertyError("Property information missing");
  switch (aProp->Kind()) {
    case tkBool:
      // Goes through AsBoolean so that the accessor receives exactly 0 or 1.
      SetOrdProp(aObj, aProp, aValue.AsBoolean() ? 1 : 0);
      break;
    case tkInteger: case tkChar: case tkWChar: case tkUChar: case tkEnumeration: case tkSet:
    case tkInt64: case tkQWord:
      // Enumerations and sets take their ordinal or bit mask here; names are not looked up. Use
      // SetEnumProp or SetSetProp for text.
      SetOrdProp(aObj, aProp, aValue.AsInt64());
      break;
    case tkFloat:
      SetFloatProp(aObj, aProp, aValue.AsDouble());
      break;
    case tkSString: case tkLString: case tkAString: case tkWString: case tkUString:
      SetStrProp(aObj, aProp, aValue.AsString());
      break;
    case tkVariant:
      SetVariantProp(aObj, aProp, aValue);
      break;
    default:
      throw EPropertyError("Property " + aProp->Name + " of kind " + TypeKindName(aProp->Kind()) +
                           " takes no variant value");
  }
}

bool IsStoredProp(const TObject* aObj, PPropInfo aProp) {
  if (!aProp) throw EPropertyError("Property information missing");
  // A constant answer does not depend on the object, so it is given before the object check and
  // works with a null aObj.
  if (aProp->StoredKind == skConstant) return aProp->StoredConst;
  dv_rtti::CheckObject(aObj, aProp->DeclaringClass, aProp->Name);
  return aProp->StoredGet(aObj);
}

void SetStoredField(TObject* aObj, PPropInfo aProp, bool aValue) {
  // Does nothing, silently, unless the stored flag is kept in a field; for the other kinds there
  // is no flag in the object to change.
  if (!aProp || aProp->StoredKind != skField) return;
  dv_rtti::CheckObject(aObj, aProp->DeclaringClass, aProp->Name);
  aProp->StoredSet(aObj, aValue);
}
