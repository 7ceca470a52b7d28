// Object model and run-time type information of published properties.
//
// Every class that takes part (mapped classes, components, lists) declares its metadata with one
// macro inside the class body:
//
//   class TCustomer : public TObject {
//   public:
//     int32_t ID = 0;
//     std::string Name;
//     DV_PUBLISH(TCustomer, TObject, DV_PROP(ID), DV_PROP(Name));
//   };
//
// The parent must be a base class of the class (checked when compiling): the checked casts trust
// the parent chain of the metadata.
//
// Property forms: DV_PROP(Name) for a field of that name, DV_PROP_F(Name, Field) for a field of
// another name, DV_PROP_RW(Name, Getter, Setter), DV_PROP_R(Name, Getter) for read-only. Each can
// be followed by .Stored(&Self::FlagField), .Stored(&Self::IsStoredMethod), .Stored(false) and
// .Kind(tkUString) (string kinds: tkSString, tkAString, tkWString, tkUString).
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "SysUtils.h"
#include "Variants.h"

class TObject;
class TComponent;
class TClassInfo;
using TClass = const TClassInfo*;

// ---------------------------------------------------------------------------------------------
// Type kinds, with the platform's ordinals (bit masks over them are used by the framework).

enum TTypeKind : uint8_t {
  tkUnknown = 0, tkInteger, tkChar, tkEnumeration, tkFloat, tkSet, tkMethod, tkSString, tkLString,
  tkAString, tkWString, tkVariant, tkArray, tkRecord, tkInterface, tkClass, tkObject, tkWChar,
  tkBool, tkInt64, tkQWord, tkDynArray, tkInterfaceRaw, tkProcVar, tkUString, tkUChar, tkHelper,
  tkFile, tkClassRef, tkPointer
};
std::string TypeKindName(TTypeKind aKind);  // "tkInteger", ...

enum TOrdType : uint8_t { otSByte, otUByte, otSWord, otUWord, otSLong, otULong, otSQWord, otUQWord };
enum TFloatType : uint8_t { ftSingle, ftDouble, ftExtended, ftComp, ftCurr };

constexpr bool IsOrdinalKind(TTypeKind k) {
  return k == tkInteger || k == tkChar || k == tkEnumeration || k == tkSet || k == tkBool ||
         k == tkInt64 || k == tkQWord || k == tkWChar || k == tkUChar;
}
constexpr bool IsStringKind(TTypeKind k) {
  return k == tkSString || k == tkLString || k == tkAString || k == tkWString || k == tkUString;
}

struct TTypeInfo {
  TTypeKind Kind = tkUnknown;
  std::string Name;
  TOrdType OrdType = otSLong;               // ordinal kinds
  int64_t MinValue = 0, MaxValue = 0;       // ordinal kinds (for tkQWord: 0 and INT64_MAX)
  std::vector<std::string> EnumNames;       // tkEnumeration, tkBool
  const TTypeInfo* CompType = nullptr;      // tkSet: its enumeration
  TFloatType FloatType = ftDouble;          // tkFloat
  int MaxLength = 0;                        // tkSString
  TClass (*ClassTypeFn)() = nullptr;        // tkClass
  TClass ClassType() const { return ClassTypeFn ? ClassTypeFn() : nullptr; }
};

// Ready-made type infos of the string kinds and of TDateTime.
const TTypeInfo* StringTypeInfo(TTypeKind aKind);

// Enumerations: value names in ordinal order; GetEnumValue ignores ASCII case, -1 when unknown.
std::string GetEnumName(const TTypeInfo* aType, int64_t aValue);
int64_t GetEnumValue(const TTypeInfo* aType, std::string_view aName);
// Sets: "[a,b]" in ordinal order, "[]" for none; parsing accepts the text with or without
// brackets, trims blanks, and raises EPropertyError on an unknown name.
std::string SetToString(const TTypeInfo* aSetType, uint32_t aBits, bool aBrackets = true);
uint32_t StringToSet(const TTypeInfo* aSetType, std::string_view aText);

// A set of up to 32 enumeration members.
template <class E>
class TSet {
  static_assert(std::is_enum_v<E>, "TSet needs an enumeration");

public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> aItems) {
    for (E e : aItems) FBits |= Bit(e);
  }
  static constexpr TSet FromBits(uint32_t aBits) {
    TSet s;
    s.FBits = aBits;
    return s;
  }
  constexpr uint32_t Bits() const { return FBits; }
  constexpr bool Contains(E e) const { return (FBits & Bit(e)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr TSet& Include(E e) { FBits |= Bit(e); return *this; }
  constexpr TSet& Exclude(E e) { FBits &= ~Bit(e); return *this; }
  constexpr TSet operator+(TSet o) const { return FromBits(FBits | o.FBits); }
  constexpr TSet operator-(TSet o) const { return FromBits(FBits & ~o.FBits); }
  constexpr TSet operator*(TSet o) const { return FromBits(FBits & o.FBits); }
  constexpr bool operator==(const TSet& o) const = default;

private:
  static constexpr uint32_t Bit(E e) { return uint32_t(1) << static_cast<unsigned>(e); }
  uint32_t FBits = 0;
};

const TTypeInfo* MakeEnumTypeInfo(const char* aName, const char* aCommaNames);

// Declares the value names of an enumeration (values 0..n-1 in order). Place it in the
// enumeration's namespace, after its declaration.
#define DV_ENUM(Enum, ...)                                                                   \
  [[maybe_unused]] inline const TTypeInfo* DvEnumTypeInfo(Enum*) {                           \
    static const TTypeInfo* sInfo = MakeEnumTypeInfo(#Enum, #__VA_ARGS__);                   \
    return sInfo;                                                                            \
  }

namespace dv_rtti {

template <class T> struct IsTSet : std::false_type {};
template <class E> struct IsTSet<TSet<E>> : std::true_type { using Enum = E; };
template <class T> struct IsFunction : std::false_type {};
template <class S> struct IsFunction<std::function<S>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class X, class A> struct IsVector<std::vector<X, A>> : std::true_type {};

const TTypeInfo* OrdinalTypeInfo(const char* aName, TTypeKind aKind, TOrdType aOrd, int64_t aMin,
                                 int64_t aMax);
const TTypeInfo* FloatTypeInfo(const char* aName, TFloatType aFloat);
const TTypeInfo* SimpleTypeInfo(const char* aName, TTypeKind aKind);
const TTypeInfo* SetTypeInfo(const TTypeInfo* aEnum);
// The class is not asked for its metadata here: a class may hold a property of its own type.
const TTypeInfo* ClassPropTypeInfo(const char* aClassName, TClass (*aFn)());

template <class T>
const TTypeInfo* TypeInfoOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return OrdinalTypeInfo("Boolean", tkBool, otUByte, 0, 1);
  } else if constexpr (std::is_same_v<T, char>) {
    return OrdinalTypeInfo("Char", tkChar, otUByte, 0, 255);
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return OrdinalTypeInfo("ShortInt", tkInteger, otSByte, INT8_MIN, INT8_MAX);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return OrdinalTypeInfo("Byte", tkInteger, otUByte, 0, UINT8_MAX);
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return OrdinalTypeInfo("SmallInt", tkInteger, otSWord, INT16_MIN, INT16_MAX);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return OrdinalTypeInfo("Word", tkInteger, otUWord, 0, UINT16_MAX);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return OrdinalTypeInfo("LongInt", tkInteger, otSLong, INT32_MIN, INT32_MAX);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return OrdinalTypeInfo("LongWord", tkInteger, otULong, 0, UINT32_MAX);
  } else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) {
    return OrdinalTypeInfo("Int64", tkInt64, otSQWord, INT64_MIN, INT64_MAX);
  } else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    return OrdinalTypeInfo("QWord", tkQWord, otUQWord, 0, INT64_MAX);
  } else if constexpr (std::is_enum_v<T>) {
    return DvEnumTypeInfo(static_cast<T*>(nullptr));
  } else if constexpr (IsTSet<T>::value) {
    return SetTypeInfo(TypeInfoOf<typename IsTSet<T>::Enum>());
  } else if constexpr (std::is_same_v<T, double>) {
    return FloatTypeInfo("Double", ftDouble);
  } else if constexpr (std::is_same_v<T, float>) {
    return FloatTypeInfo("Single", ftSingle);
  } else if constexpr (std::is_same_v<T, TDateTime>) {
    return FloatTypeInfo("TDateTime", ftDouble);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return StringTypeInfo(tkAString);
  } else if constexpr (std::is_same_v<T, Variant>) {
    return SimpleTypeInfo("Variant", tkVariant);
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_base_of_v<TObject, std::remove_pointer_t<T>>) {
    return ClassPropTypeInfo(std::remove_pointer_t<T>::DvClassName, &std::remove_pointer_t<T>::StaticClass);
  } else if constexpr (IsFunction<T>::value) {
    return SimpleTypeInfo("TMethod", tkMethod);
  } else if constexpr (IsVector<T>::value) {
    return SimpleTypeInfo("TDynArray", tkDynArray);
  } else if constexpr (std::is_pointer_v<T>) {
    return SimpleTypeInfo("Pointer", tkPointer);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be published");
  }
}

}  // namespace dv_rtti

// ---------------------------------------------------------------------------------------------
// Property access. Each accessor serves the value family of its C++ type and raises
// EPropertyError for any other; the object is checked to be of the declaring class first.

class TPropAccessor {
public:
  virtual ~TPropAccessor() = default;
  virtual int64_t GetOrd(const TObject* aObj) const;
  virtual void SetOrd(TObject* aObj, int64_t aValue) const;
  virtual double GetFloat(const TObject* aObj) const;
  virtual void SetFloat(TObject* aObj, double aValue) const;
  virtual std::string GetStr(const TObject* aObj) const;
  virtual void SetStr(TObject* aObj, const std::string& aValue) const;
  virtual Variant GetVariant(const TObject* aObj) const;
  virtual void SetVariant(TObject* aObj, const Variant& aValue) const;
  virtual TObject* GetObject(const TObject* aObj) const;
  virtual void SetObject(TObject* aObj, TObject* aValue) const;
  // The text of a string property kept in a field, read without a copy; nullptr for any other.
  virtual const std::string* StrField(const TObject*) const { return nullptr; }
  // Sets a string property from a text; one kept in a field takes it in place.
  virtual void SetStrText(TObject* aObj, std::string_view aValue) const { SetStr(aObj, std::string(aValue)); }
  const std::string* FName = nullptr;  // for messages
  const TTypeInfo* Info = nullptr;     // the value's type

  // A property kept in a plain field of one of these types can be reached without a call, for
  // movers of values on their common paths: stInt32 int32_t, stInt64 int64_t, stDouble double,
  // stDateTime TDateTime, stString std::string. stNone for every other property.
  enum TSlotType : uint8_t { stNone, stInt32, stInt64, stDouble, stDateTime, stString };
  TSlotType SlotType = stNone;
  // That field of aObj, an object of the declaring class, as T of SlotType; reading and writing
  // it is what the accessor's own calls do, without their range checks (an int32_t or a string
  // of the kind tkSString still needs them). The field lies at the same distance from the
  // TObject address of every object (TObject is a non-virtual base): it is learnt from the
  // first object and kept.
  template <class T>
  [[gnu::always_inline]] T& Slot(const TObject* aObj) const {
    std::ptrdiff_t d = FSlotOffset.load(std::memory_order_relaxed);
    if (d == kSlotUnknown) [[unlikely]]
      d = LearnSlot(aObj);
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(const_cast<TObject*>(aObj)) + d);
  }

protected:
  // The distance of the field from aObj's TObject address; SlotType != stNone only.
  virtual std::ptrdiff_t SlotDistance(const TObject*) const { return 0; }
  [[noreturn]] void KindError(const char* aWhat) const;
  [[noreturn]] void ReadOnlyError() const;
  [[noreturn]] void RangeError(int64_t aValue) const;
  [[noreturn]] void FloatRangeError(double aValue) const;

private:
  // No field of the slot types lies at an odd distance (they are aligned, as TObject is).
  static constexpr std::ptrdiff_t kSlotUnknown = -1;
  [[gnu::noinline]] std::ptrdiff_t LearnSlot(const TObject* aObj) const;
  mutable std::atomic<std::ptrdiff_t> FSlotOffset{kSlotUnknown};
};

enum TStoredKind : uint8_t { skConstant, skField, skMethod };

struct TPropInfo {
  std::string Name;
  const TTypeInfo* PropType = nullptr;
  TClass DeclaringClass = nullptr;
  bool CanRead = true;
  bool CanWrite = true;
  TStoredKind StoredKind = skConstant;
  bool StoredConst = true;
  std::shared_ptr<const TPropAccessor> Accessor;
  std::function<bool(const TObject*)> StoredGet;     // skField, skMethod
  std::function<void(TObject*, bool)> StoredSet;     // skField only
  TTypeKind Kind() const { return PropType ? PropType->Kind : tkUnknown; }
};
using PPropInfo = const TPropInfo*;

// ---------------------------------------------------------------------------------------------
// Class metadata: one immutable record per class, compared by identity.

class TClassInfo {
public:
  using TNewFn = TObject* (*)(TComponent* aOwner);

  TClassInfo(const char* aName, TClass (*aParentFn)(), bool aIsComponent, TNewFn aNew,
             void (*aThrowPtr)(), std::vector<TPropInfo> aProps);
  TClassInfo(const TClassInfo&) = delete;
  TClassInfo& operator=(const TClassInfo&) = delete;

  const std::string& ClassName() const { return FName; }
  TClass ClassParent() const;
  bool IsComponent() const { return FIsComponent; }
  bool IsAbstract() const { return FNew == nullptr; }
  bool InheritsFrom(TClass aClass) const;

  // Root construction: the default constructor (components get no owner), then
  // AfterConstruction. Raises EAbstractError for an abstract class.
  TObject* Create() const;
  // The component's virtual constructor with an owner, then AfterConstruction.
  TComponent* CreateComponent(TComponent* aOwner) const;

  // Published properties: root-most ancestor first, each class in declaration order; a
  // redeclared property replaces its ancestor's entry in place.
  const std::vector<PPropInfo>& Properties() const;
  const std::vector<TPropInfo>& OwnProperties() const { return FOwnProps; }
  PPropInfo FindProperty(std::string_view aName) const;  // ASCII case-insensitive

  // Whether the class implements interface I (a public, unambiguous base).
  template <class I>
  bool Implements() const {
    return ImplementsProbe(typeid(I), [](void (*aThrow)()) {
      try {
        aThrow();
      } catch (I*) {
        return true;
      } catch (...) {
      }
      return false;
    });
  }

private:
  bool ImplementsProbe(const std::type_info& aIntf, bool (*aProbe)(void (*)())) const;

  std::string FName;
  TClass (*FParentFn)();
  bool FIsComponent;
  TNewFn FNew;
  void (*FThrowPtr)();
  std::vector<TPropInfo> FOwnProps;
  mutable bool FPropsBuilt = false;
  mutable std::vector<PPropInfo> FAllProps;
  mutable std::unordered_map<std::type_index, bool> FIntfCache;
};

// ---------------------------------------------------------------------------------------------
// The root class.

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  static constexpr const char* DvClassName = "TObject";
  static TClass StaticClass();
  virtual TClass ClassType() const { return StaticClass(); }
  const std::string& ClassName() const { return ClassType()->ClassName(); }
  bool InheritsFrom(TClass aClass) const { return ClassType()->InheritsFrom(aClass); }

  // Two-phase hooks: run by whoever creates the object through its class reference, and by
  // Free before the destructor.
  virtual void AfterConstruction() {}
  virtual void BeforeDestruction() {}
  void Free() {
    BeforeDestruction();
    delete this;
  }
};

// Frees an object through its two-phase destruction: the deleter of TOwned.
struct TFreeObject {
  void operator()(TObject* aObj) const {
    if (aObj) aObj->Free();
  }
};
// An object owned by one scope or member, freed with Free.
template <class T>
using TOwned = std::unique_ptr<T, TFreeObject>;

template <class T>
void FreeAndNil(T*& aObj) {
  T* p = aObj;
  aObj = nullptr;
  if (p) p->Free();
}

// Checked cast between framework classes; nullptr when the object is not a T.
template <class T, class S>
T* DvCast(S* aObj) {
  return dynamic_cast<T*>(aObj);
}

// Property access by property record (checked) and by name.
PPropInfo GetPropInfo(TClass aClass, std::string_view aName);
PPropInfo GetPropInfo(const TObject* aObj, std::string_view aName);
const std::vector<PPropInfo>& GetPropList(TClass aClass);
std::vector<PPropInfo> GetSortedPropList(TClass aClass);  // by name, ASCII case-insensitive

int64_t GetOrdProp(const TObject* aObj, PPropInfo aProp);
void SetOrdProp(TObject* aObj, PPropInfo aProp, int64_t aValue);
int64_t GetInt64Prop(const TObject* aObj, PPropInfo aProp);
void SetInt64Prop(TObject* aObj, PPropInfo aProp, int64_t aValue);
double GetFloatProp(const TObject* aObj, PPropInfo aProp);
void SetFloatProp(TObject* aObj, PPropInfo aProp, double aValue);
std::string GetStrProp(const TObject* aObj, PPropInfo aProp);
void SetStrProp(TObject* aObj, PPropInfo aProp, const std::string& aValue);
Variant GetVariantProp(const TObject* aObj, PPropInfo aProp);
void SetVariantProp(TObject* aObj, PPropInfo aProp, const Variant& aValue);
TObject* GetObjectProp(const TObject* aObj, PPropInfo aProp);
void SetObjectProp(TObject* aObj, PPropInfo aProp, TObject* aValue);
std::string GetEnumProp(const TObject* aObj, PPropInfo aProp);
void SetEnumProp(TObject* aObj, PPropInfo aProp, std::string_view aName);
std::string GetSetProp(const TObject* aObj, PPropInfo aProp, bool aBrackets = true);
void SetSetProp(TObject* aObj, PPropInfo aProp, std::string_view aText);
// A property's value as a variant of its natural type (ordinals as integers, strings, floats,
// date-times, Booleans, variants); objects and methods raise EPropertyError.
Variant GetPropValue(const TObject* aObj, PPropInfo aProp);
void SetPropValue(TObject* aObj, PPropInfo aProp, const Variant& aValue);

// "stored": a constant, a Boolean field (read and written) or a Boolean method (read only).
bool IsStoredProp(const TObject* aObj, PPropInfo aProp);
void SetStoredField(TObject* aObj, PPropInfo aProp, bool aValue);  // no-op unless skField

// ---------------------------------------------------------------------------------------------
// Implementation of the registration macros.

namespace dv_rtti {

template <class T>
constexpr bool kIsIntLike = std::is_integral_v<T> || std::is_enum_v<T> || IsTSet<T>::value;

template <class T>
int64_t ToOrd(const T& v) {
  if constexpr (IsTSet<T>::value)
    return static_cast<int64_t>(v.Bits());
  else if constexpr (std::is_same_v<T, char>)
    return static_cast<int64_t>(static_cast<unsigned char>(v));
  else if constexpr (std::is_enum_v<T>)
    return static_cast<int64_t>(v);
  else
    return static_cast<int64_t>(v);
}

template <class T>
T FromOrd(int64_t v) {
  if constexpr (IsTSet<T>::value)
    return T::FromBits(static_cast<uint32_t>(v));
  else if constexpr (std::is_same_v<T, bool>)
    return v != 0;
  else
    return static_cast<T>(v);
}

void CheckObject(const TObject* aObj, TClass aClass, const std::string& aProp);

// How an accessor reaches the value: through a getter and a setter, or straight at a field.
template <class C, class T>
struct TCallAccess {
  std::function<T(const C&)> Get;
  std::function<void(C&, const T&)> Set;
  static constexpr bool kIsField = false;
  T Read(const C& o) const { return Get(o); }
  bool CanWrite() const { return static_cast<bool>(Set); }
  void Write(C& o, const T& v) const { Set(o, v); }
};

template <class C, class T, class M>
struct TFieldAccess {
  T M::*Member = nullptr;
  static constexpr bool kIsField = true;
  const T& Read(const C& o) const { return o.*Member; }
  bool CanWrite() const { return true; }
  void Write(C& o, const T& v) const { o.*Member = v; }
  T& Ref(C& o) const { return o.*Member; }
};

// C: the declaring class; T: the value type; A: the access (TCallAccess or TFieldAccess).
template <class C, class T, class A = TCallAccess<C, T>>
class TAccessor final : public TPropAccessor {
public:
  A Access;

  TAccessor() { SlotType = SlotTypeOf(); }

  static const C& Obj(const TObject* o) { return *static_cast<const C*>(o); }
  static C& Obj(TObject* o) { return *static_cast<C*>(o); }

  static constexpr TSlotType SlotTypeOf() {
    if constexpr (!A::kIsField)
      return stNone;
    else if constexpr (std::is_same_v<T, int32_t>)
      return stInt32;
    else if constexpr (std::is_same_v<T, int64_t>)
      return stInt64;
    else if constexpr (std::is_same_v<T, double>)
      return stDouble;
    else if constexpr (std::is_same_v<T, TDateTime>)
      return stDateTime;
    else if constexpr (std::is_same_v<T, std::string>)
      return stString;
    else
      return stNone;
  }

  T Get(const TObject* o) const { return Access.Read(Obj(o)); }
  void DoSet(TObject* o, const T& v) const {
    if (!Access.CanWrite()) ReadOnlyError();
    Access.Write(Obj(o), v);
  }

  int64_t GetOrd(const TObject* o) const override {
    if constexpr (kIsIntLike<T>)
      return ToOrd<T>(Get(o));
    else
      KindError("ordinal");
  }
  void SetOrd(TObject* o, int64_t v) const override {
    if constexpr (kIsIntLike<T>) {
      if constexpr (IsTSet<T>::value) {
        const auto* e = Info->CompType;
        const uint64_t mask = e->MaxValue >= 31 ? 0xFFFFFFFFull : ((1ull << (e->MaxValue + 1)) - 1);
        if (v < 0 || static_cast<uint64_t>(v) & ~mask) RangeError(v);
      } else if constexpr (!std::is_same_v<T, unsigned long> && !std::is_same_v<T, unsigned long long>) {
        if (v < Info->MinValue || v > Info->MaxValue) RangeError(v);
      }
      DoSet(o, FromOrd<T>(v));
    } else {
      KindError("ordinal");
    }
  }
  double GetFloat(const TObject* o) const override {
    if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, TDateTime>)
      return static_cast<double>(Get(o));
    else
      KindError("float");
  }
  void SetFloat(TObject* o, double v) const override {
    if constexpr (std::is_same_v<T, float>) {
      // A finite value beyond the range of a float is refused, never made an infinity.
      if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        FloatRangeError(v);
      DoSet(o, static_cast<T>(v));
    } else if constexpr (std::is_floating_point_v<T>)
      DoSet(o, static_cast<T>(v));
    else if constexpr (std::is_same_v<T, TDateTime>)
      DoSet(o, TDateTime(v));
    else
      KindError("float");
  }
  std::string GetStr(const TObject* o) const override {
    if constexpr (std::is_same_v<T, std::string>)
      return Get(o);
    else
      KindError("string");
  }
  void SetStr(TObject* o, const std::string& v) const override {
    if constexpr (std::is_same_v<T, std::string>) {
      if (Info->Kind == tkSString && static_cast<int>(v.size()) > Info->MaxLength)
        DoSet(o, v.substr(0, static_cast<size_t>(Info->MaxLength)));
      else
        DoSet(o, v);
    } else {
      KindError("string");
    }
  }
  const std::string* StrField(const TObject* o) const override {
    if constexpr (std::is_same_v<T, std::string> && A::kIsField)
      return &Access.Read(Obj(o));
    else
      return nullptr;
  }
  void SetStrText(TObject* o, std::string_view v) const override {
    if constexpr (std::is_same_v<T, std::string> && A::kIsField) {
      if (Info->Kind == tkSString && static_cast<int>(v.size()) > Info->MaxLength)
        v = v.substr(0, static_cast<size_t>(Info->MaxLength));
      Access.Ref(Obj(o)).assign(v.data(), v.size());
    } else {
      TPropAccessor::SetStrText(o, v);
    }
  }
  std::ptrdiff_t SlotDistance(const TObject* o) const override {
    if constexpr (A::kIsField)
      return reinterpret_cast<const char*>(&Access.Read(Obj(o))) - reinterpret_cast<const char*>(o);
    else
      return 0;
  }
  Variant GetVariant(const TObject* o) const override {
    if constexpr (std::is_same_v<T, Variant>)
      return Get(o);
    else
      KindError("variant");
  }
  void SetVariant(TObject* o, const Variant& v) const override {
    if constexpr (std::is_same_v<T, Variant>)
      DoSet(o, v);
    else
      KindError("variant");
  }
  TObject* GetObject(const TObject* o) const override {
    if constexpr (std::is_pointer_v<T> && std::is_base_of_v<TObject, std::remove_pointer_t<T>>)
      return Get(o);
    else
      KindError("class");
  }
  void SetObject(TObject* o, TObject* v) const override {
    if constexpr (std::is_pointer_v<T> && std::is_base_of_v<TObject, std::remove_pointer_t<T>>) {
      T p = nullptr;
      if (v) {
        p = dynamic_cast<T>(v);
        if (!p)
          throw EPropertyError(Format("Property %s: object of class %s is not a %s",
                                      {*FName, v->ClassName(), Info->Name}));
      }
      DoSet(o, p);
    } else {
      KindError("class");
    }
  }
};

// Builder returned by the DV_PROP macros.
template <class C>
class TPropBuilder {
public:
  TPropInfo Info;

  template <class T>
  static TPropBuilder Make(const char* aName, std::function<T(const C&)> aGet,
                           std::function<void(C&, const T&)> aSet) {
    TPropBuilder b;
    b.Info.Name = aName;
    b.Info.PropType = TypeInfoOf<T>();
    b.Info.CanRead = static_cast<bool>(aGet);
    b.Info.CanWrite = static_cast<bool>(aSet);
    auto acc = std::make_shared<TAccessor<C, T>>();
    acc->Access.Get = std::move(aGet);
    acc->Access.Set = std::move(aSet);
    return Finish(b, std::move(acc));
  }

  template <class T, class M>
  static TPropBuilder MakeField(const char* aName, T M::*aField) {
    TPropBuilder b;
    b.Info.Name = aName;
    b.Info.PropType = TypeInfoOf<T>();
    auto acc = std::make_shared<TAccessor<C, T, TFieldAccess<C, T, M>>>();
    acc->Access.Member = aField;
    return Finish(b, std::move(acc));
  }

  TPropBuilder&& Stored(bool aValue) && {
    Info.StoredKind = skConstant;
    Info.StoredConst = aValue;
    return std::move(*this);
  }
  TPropBuilder&& Stored(bool C::*aField) && {
    Info.StoredKind = skField;
    Info.StoredGet = [aField](const TObject* o) { return static_cast<const C*>(o)->*aField; };
    Info.StoredSet = [aField](TObject* o, bool v) { static_cast<C*>(o)->*aField = v; };
    return std::move(*this);
  }
  TPropBuilder&& Stored(bool (C::*aMethod)() const) && {
    Info.StoredKind = skMethod;
    Info.StoredGet = [aMethod](const TObject* o) { return (static_cast<const C*>(o)->*aMethod)(); };
    return std::move(*this);
  }
  // Declares a string property as another string kind (tkSString, tkWString, tkUString, ...).
  TPropBuilder&& Kind(TTypeKind aKind) && {
    if (!IsStringKind(Info.Kind()) || !IsStringKind(aKind))
      throw EPropertyError("Kind() applies to string properties only: " + Info.Name);
    Info.PropType = StringTypeInfo(aKind);
    RetypeAccessor();
    return std::move(*this);
  }
  operator TPropInfo() && { return std::move(Info); }

private:
  static TPropBuilder Finish(TPropBuilder& b, std::shared_ptr<TPropAccessor> aAccessor) {
    aAccessor->Info = b.Info.PropType;
    b.FAccessor = aAccessor;
    b.Info.Accessor = std::move(aAccessor);
    return std::move(b);
  }
  void RetypeAccessor() { FAccessor->Info = Info.PropType; }
  std::shared_ptr<TPropAccessor> FAccessor;
};

template <class C, class M, class T>
TPropBuilder<C> Field(const char* aName, T M::*aField) {
  static_assert(std::is_base_of_v<M, C>, "the field must belong to the class or an ancestor");
  return TPropBuilder<C>::MakeField(aName, aField);
}

template <class T>
using Plain = std::remove_cv_t<std::remove_reference_t<T>>;

template <class C, class G, class S>
auto ReadWrite(const char* aName, G aGet, S aSet) {
  using R = Plain<std::invoke_result_t<G, const C&>>;
  return TPropBuilder<C>::template Make<R>(
      aName, [aGet](const C& o) -> R { return (o.*aGet)(); },
      [aSet](C& o, const R& v) { (o.*aSet)(v); });
}

template <class C, class G>
auto ReadOnly(const char* aName, G aGet) {
  using R = Plain<std::invoke_result_t<G, const C&>>;
  return TPropBuilder<C>::template Make<R>(
      aName, [aGet](const C& o) -> R { return (o.*aGet)(); }, nullptr);
}

template <class T>
constexpr bool kCreatable =
    !std::is_abstract_v<T> && (std::is_constructible_v<T, TComponent*> || std::is_default_constructible_v<T>);

template <class T>
TObject* NewObject(TComponent* aOwner) {
  if constexpr (!kCreatable<T>) {
    (void)aOwner;
    return nullptr;
  } else if constexpr (std::is_constructible_v<T, TComponent*>) {
    return new T(aOwner);
  } else {
    (void)aOwner;
    return new T();
  }
}

template <class T>
constexpr TClassInfo::TNewFn NewFn() {
  if constexpr (!kCreatable<T>)
    return nullptr;
  else
    return &NewObject<T>;
}

template <class T>
[[noreturn]] void ThrowPtr() {
  throw static_cast<T*>(nullptr);
}

bool ParentIsComponent(TClass (*aParentFn)());

// Whether Parent may stand as the metadata parent of Class: a base class of it (not the class
// itself), reached from it without ambiguity, so that an object of Class is an object of Parent.
template <class Parent, class Class>
constexpr bool kIsPublishedParent = std::is_base_of_v<Parent, Class> && !std::is_same_v<Parent, Class> &&
                                    std::is_convertible_v<Class*, Parent*>;

}  // namespace dv_rtti

#define DV_PROP(Name) ::dv_rtti::Field<Self>(#Name, &Self::Name)
#define DV_PROP_F(Name, FieldName) ::dv_rtti::Field<Self>(#Name, &Self::FieldName)
#define DV_PROP_RW(Name, Getter, Setter) ::dv_rtti::ReadWrite<Self>(#Name, &Self::Getter, &Self::Setter)
#define DV_PROP_R(Name, Getter) ::dv_rtti::ReadOnly<Self>(#Name, &Self::Getter)

// Class metadata and published properties of Class (derived from Parent). Leaves the class body
// in "public:".
#define DV_PUBLISH(Class, Parent, ...)                                                        \
public:                                                                                       \
  using inherited = Parent;                                                                   \
  static constexpr const char* DvClassName = #Class;                                         \
  static TClass StaticClass() {                                                               \
    using Self [[maybe_unused]] = Class;                                                      \
    /* the metadata's parent decides every checked cast: it must be a real base class */      \
    static_assert(::dv_rtti::kIsPublishedParent<Parent, Class>,                               \
                  "DV_PUBLISH(" #Class ", " #Parent "): " #Parent " is not a base class of " #Class); \
    /* never destroyed: services freed at program end may still ask for class names */      \
    static const TClassInfo* const sInfo = new TClassInfo(                                    \
        #Class, &Parent::StaticClass, ::dv_rtti::ParentIsComponent(&Parent::StaticClass),     \
        ::dv_rtti::NewFn<Class>(), &::dv_rtti::ThrowPtr<Class>,                               \
        std::vector<TPropInfo>{__VA_ARGS__});                                                 \
    return sInfo;                                                                             \
  }                                                                                           \
  TClass ClassType() const override { return Class::StaticClass(); }

// Class metadata without published properties of its own.
#define DV_CLASS(Class, Parent) DV_PUBLISH(Class, Parent)
