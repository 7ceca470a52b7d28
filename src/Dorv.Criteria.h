// Query conditions built by chained calls. A criteria object keeps an expression tree of nodes
// linked by index, the bound values as the parameters "p1", "p2", ..., an ordering, a row limit
// and offset, and a flag that asks for soft-deleted rows too. It renders the condition (without
// WHERE) and the ORDER BY clause, with property names turned into column names through a field
// map; values never enter the text.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "DB.h"
#include "Dorv.Fields.h"
#include "Objects.h"
#include "SysUtils.h"
#include "Variants.h"

// ---------------------------------------------------------------------------------------------
// One element of an "array of const": a value tagged with the type code of its source. The
// codes are fixed: they appear in messages.

class TConstArg {
public:
  enum TType : uint8_t {
    vtInteger = 0,
    vtBoolean = 1,
    vtChar = 2,
    vtExtended = 3,
    vtString = 4,  // short string
    vtPointer = 5,
    vtPChar = 6,
    vtObject = 7,
    vtClass = 8,
    vtWideChar = 9,
    vtPWideChar = 10,
    vtAnsiString = 11,
    vtCurrency = 12,
    vtVariant = 13,
    vtInterface = 14,
    vtWideString = 15,
    vtInt64 = 16,
    vtQWord = 17,
    vtUnicodeString = 18
  };

  // Integers: int and narrower signed or unsigned types are vtInteger; 64-bit signed and 32-bit
  // unsigned values are vtInt64; 64-bit unsigned values are vtQWord.
  TConstArg(int v) : FType(vtInteger), FInt(v) {}
  TConstArg(long v) : FType(sizeof(long) > 4 ? vtInt64 : vtInteger), FInt(v) {}
  TConstArg(long long v) : FType(vtInt64), FInt(v) {}
  TConstArg(unsigned v) : FType(vtInt64), FInt(v) {}
  TConstArg(unsigned long v) : TConstArg(static_cast<unsigned long long>(v)) {}
  TConstArg(unsigned long long v) : FType(vtQWord), FInt(static_cast<int64_t>(v)) {}
  TConstArg(bool v) : FType(vtBoolean), FInt(v ? 1 : 0) {}
  TConstArg(char v) : FType(vtChar), FText(1, v) {}
  TConstArg(wchar_t v) : FType(vtWideChar), FInt(static_cast<int64_t>(v)) {}
  TConstArg(char16_t v) : FType(vtWideChar), FInt(static_cast<int64_t>(v)) {}
  TConstArg(double v) : FType(vtExtended), FFloat(v) {}
  TConstArg(long double v) : FType(vtExtended), FFloat(static_cast<double>(v)) {}
  // Texts: a nil character pointer is the empty text; wide texts are kept as UTF-8.
  TConstArg(const char* v) : FType(vtPChar), FText(v ? v : "") {}
  TConstArg(const std::string& v) : FType(vtAnsiString), FText(v) {}
  TConstArg(std::string&& v) : FType(vtAnsiString), FText(std::move(v)) {}
  TConstArg(std::string_view v) : FType(vtAnsiString), FText(v) {}
  TConstArg(const wchar_t* v);
  TConstArg(const std::wstring& v);
  TConstArg(const std::u16string& v);
  // References.
  TConstArg(std::nullptr_t) : FType(vtPointer) {}
  TConstArg(const void* v) : FType(vtPointer), FPtr(v) {}
  TConstArg(TObject* v) : FType(vtObject), FPtr(v) {}
  TConstArg(TClass v) : FType(vtClass), FPtr(v) {}
  TConstArg(const Variant& v);

  // The kinds that no C++ type stands for.
  static TConstArg ShortString(std::string_view v);
  static TConstArg Currency(int64_t aScaledBy10000);
  static TConstArg Interface(const void* v);

  TType VType() const { return FType; }
  int64_t AsInt64() const { return FInt; }  // integers, Booleans (0/1), wide characters
  bool AsBoolean() const { return FInt != 0; }
  double AsExtended() const { return FFloat; }
  const std::string& AsText() const { return FText; }  // characters and texts, UTF-8
  const void* AsPointer() const { return FPtr; }
  const Variant& AsVariant() const;

private:
  TConstArg() = default;
  TType FType = vtPointer;
  int64_t FInt = 0;
  double FFloat = 0;
  std::string FText;
  const void* FPtr = nullptr;
  std::shared_ptr<const Variant> FVariant;
};

using TConstArgs = std::vector<TConstArg>;
using TDateTimeArray = std::vector<TDateTime>;

// ---------------------------------------------------------------------------------------------
// The expression tree.

enum TDvCompareOp {
  opEqual,
  opNotEqual,
  opLess,
  opLessOrEqual,
  opGreater,
  opGreaterOrEqual,
  opLike,
  opNotLike,
  opContains  // LIKE with the value wrapped in "%"; the value's own characters match literally
};
DV_ENUM(TDvCompareOp, opEqual, opNotEqual, opLess, opLessOrEqual, opGreater, opGreaterOrEqual,
        opLike, opNotLike, opContains)

enum TDvLogicalOp { loAnd, loOr };
DV_ENUM(TDvLogicalOp, loAnd, loOr)

enum TDvNodeKind {
  nkComparison,
  nkLogical,
  nkNot,
  nkIsNull,
  nkIsNotNull,
  nkIn,
  nkNotIn,
  nkBetween,
  nkGroup
};
DV_ENUM(TDvNodeKind, nkComparison, nkLogical, nkNot, nkIsNull, nkIsNotNull, nkIn, nkNotIn,
        nkBetween, nkGroup)

// A node: its kind, the property or column name as the caller gave it (empty for logical, not
// and group nodes) and three slots whose meaning depends on the kind. Node indexes point into
// the node array, parameter indexes into the parameters.
struct TDvExprNode {
  TDvNodeKind Kind = nkComparison;
  std::string Field;
  int32_t Slot1 = 0;
  int32_t Slot2 = 0;
  int32_t Slot3 = 0;

  // nkComparison
  TDvCompareOp CompareOp() const { return static_cast<TDvCompareOp>(Slot1); }
  int32_t ParamIndex() const { return Slot2; }
  // Slot 3 set: the value's LIKE wildcards were escaped, and the text names the escape character.
  bool LikeEscaped() const { return Slot3 != 0; }
  // nkLogical
  TDvLogicalOp LogicalOp() const { return static_cast<TDvLogicalOp>(Slot1); }
  int32_t LeftIndex() const { return Slot2; }
  int32_t RightIndex() const { return Slot3; }
  // nkNot
  int32_t NotChildIndex() const { return Slot1; }
  // nkIn
  int32_t InParamCount() const { return Slot1; }
  int32_t InParamStart() const { return Slot2; }
  // nkNotIn
  int32_t NotInParamCount() const { return Slot1; }
  int32_t NotInParamStart() const { return Slot2; }
  // nkBetween
  int32_t BetweenLowParam() const { return Slot1; }
  int32_t BetweenHighParam() const { return Slot2; }
  // nkGroup
  int32_t GroupChildIndex() const { return Slot1; }

  bool operator==(const TDvExprNode&) const = default;
};

using TDvExprNodeArray = std::vector<TDvExprNode>;

TDvExprNode MakeComparisonNode(const std::string& AField, TDvCompareOp AOp, int32_t AParamIndex);
TDvExprNode MakeLogicalNode(TDvLogicalOp AOp, int32_t ALeft, int32_t ARight);
TDvExprNode MakeNotNode(int32_t AChild);
// nkIsNotNull when AIsNotNull, else nkIsNull.
TDvExprNode MakeNullNode(const std::string& AField, bool AIsNotNull);
// nkNotIn when ANotIn, else nkIn.
TDvExprNode MakeInNode(const std::string& AField, bool ANotIn, int32_t AParamStart, int32_t AParamCount);
TDvExprNode MakeBetweenNode(const std::string& AField, int32_t ALowParam, int32_t AHighParam);
TDvExprNode MakeGroupNode(int32_t AChild);

// Integer types other than bool, the character types, int32_t and int64_t: routed to the
// 32-bit or the 64-bit form by their range.
template <class T>
concept TDvOtherInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && !std::is_same_v<T, int32_t> && !std::is_same_v<T, int64_t>;

// A pointer that is not a text: it would otherwise turn into a Boolean value.
template <class T>
concept TDvNonTextPointer = std::is_pointer_v<T> && !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

// ---------------------------------------------------------------------------------------------
// The criteria. The building operations return the criteria itself, so that calls chain. The
// Where members replace the condition; the AddAnd and AddOr members combine the new part with
// the current condition (AND binds stronger than OR in the rendered text, so "Where A, AddOr B,
// AddAnd C" renders "(A OR B) AND C").
//
// Errors are plain exceptions: a Between with other than two values, an In or NotIn without
// values, a sub-criteria without a condition, an array element of an unsupported type, and at
// rendering a name that is not safe to write into SQL.

class TDvCriteria : public TObject {
public:
  TDvCriteria();
  ~TDvCriteria() override;

  // The bound values; only appended to, so values of a replaced condition stay.
  TParams* Params() const { return FParams.get(); }

  // --- Where: the new part replaces the condition ---
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, int32_t AValue);
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, int64_t AValue);
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, const std::string& AValue);
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, double AValue);
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, bool AValue);
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, TDateTime AValue);
  // Texts and characters are string values (a literal never turns into a Boolean).
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, const char* AValue);
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, std::string_view AValue);
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, char AValue);
  template <TDvNonTextPointer T>
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, T AValue) = delete;
  template <TDvOtherInteger T>
  TDvCriteria* Where(const std::string& AField, TDvCompareOp AOp, T AValue) {
    return AddTypedInteger(ckWhere, AField, AOp, AValue);
  }
  TDvCriteria* WhereIsNull(const std::string& AField);
  TDvCriteria* WhereIsNotNull(const std::string& AField);
  TDvCriteria* WhereIn(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* WhereIn(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* WhereIn(const std::string& AField, const TDateTimeArray& AValues);
  TDvCriteria* WhereNotIn(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* WhereNotIn(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* WhereNotIn(const std::string& AField, const TDateTimeArray& AValues);
  TDvCriteria* WhereBetween(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* WhereBetween(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* WhereBetween(const std::string& AField, TDateTime ALow, TDateTime AHigh);
  // Numbers for the bounds go in a list: WhereBetween(f, {1, 9}).
  template <class A, class B>
    requires(std::is_arithmetic_v<A> || std::is_arithmetic_v<B>)
  TDvCriteria* WhereBetween(const std::string& AField, A ALow, B AHigh) = delete;

  // --- AddAnd: the new part is combined with AND ---
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, int32_t AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, int64_t AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, const std::string& AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, double AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, bool AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, TDateTime AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, const char* AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, std::string_view AValue);
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, char AValue);
  template <TDvNonTextPointer T>
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, T AValue) = delete;
  template <TDvOtherInteger T>
  TDvCriteria* AddAnd(const std::string& AField, TDvCompareOp AOp, T AValue) {
    return AddTypedInteger(ckAnd, AField, AOp, AValue);
  }
  TDvCriteria* AddAndIsNull(const std::string& AField);
  TDvCriteria* AddAndIsNotNull(const std::string& AField);
  TDvCriteria* AddAndIn(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* AddAndIn(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* AddAndIn(const std::string& AField, const TDateTimeArray& AValues);
  TDvCriteria* AddAndNotIn(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* AddAndNotIn(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* AddAndNotIn(const std::string& AField, const TDateTimeArray& AValues);
  TDvCriteria* AddAndBetween(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* AddAndBetween(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* AddAndBetween(const std::string& AField, TDateTime ALow, TDateTime AHigh);
  template <class A, class B>
    requires(std::is_arithmetic_v<A> || std::is_arithmetic_v<B>)
  TDvCriteria* AddAndBetween(const std::string& AField, A ALow, B AHigh) = delete;
  // Takes the sub-criteria over: its condition, in parentheses, is combined with AND; its
  // parameters are copied under this criteria's next names. Later changes to the sub-criteria
  // have no effect here. The sub-criteria must have a condition.
  TDvCriteria* AddAnd(std::unique_ptr<TDvCriteria> ASub);

  // --- AddOr: the new part is combined with OR ---
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, int32_t AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, int64_t AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, const std::string& AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, double AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, bool AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, TDateTime AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, const char* AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, std::string_view AValue);
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, char AValue);
  template <TDvNonTextPointer T>
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, T AValue) = delete;
  template <TDvOtherInteger T>
  TDvCriteria* AddOr(const std::string& AField, TDvCompareOp AOp, T AValue) {
    return AddTypedInteger(ckOr, AField, AOp, AValue);
  }
  TDvCriteria* AddOrIsNull(const std::string& AField);
  TDvCriteria* AddOrIsNotNull(const std::string& AField);
  TDvCriteria* AddOrIn(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* AddOrIn(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* AddOrIn(const std::string& AField, const TDateTimeArray& AValues);
  TDvCriteria* AddOrNotIn(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* AddOrNotIn(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* AddOrNotIn(const std::string& AField, const TDateTimeArray& AValues);
  TDvCriteria* AddOrBetween(const std::string& AField, std::initializer_list<TConstArg> AValues);
  TDvCriteria* AddOrBetween(const std::string& AField, const TConstArgs& AValues);
  TDvCriteria* AddOrBetween(const std::string& AField, TDateTime ALow, TDateTime AHigh);
  template <class A, class B>
    requires(std::is_arithmetic_v<A> || std::is_arithmetic_v<B>)
  TDvCriteria* AddOrBetween(const std::string& AField, A ALow, B AHigh) = delete;
  TDvCriteria* AddOr(std::unique_ptr<TDvCriteria> ASub);

  // --- Other operations ---
  // Negates the current condition; nothing when there is none.
  TDvCriteria* Not_();
  TDvCriteria* IncludeDeleted();
  // Appends one item ("name" or "name DESC") to the ordering.
  TDvCriteria* OrderBy(const std::string& AField, bool ADescending = false);
  // Stored as given; the loader ignores values of 0 or less.
  TDvCriteria* Limit(int32_t ALimit);
  TDvCriteria* Offset(int32_t AOffset);

  // The condition without WHERE; empty without a condition. Property names known to the field
  // map (matched without regard to case) become their column names; other names must be plain
  // identifiers, optionally qualified by a table ("t.col"). Names are never quoted.
  std::string ToWhereSQL(const TDvFieldMapList* AFieldMap) const;
  // "ORDER BY ..." with the names resolved as in ToWhereSQL; an item's suffix may only be ASC or
  // DESC, optionally followed by NULLS FIRST or NULLS LAST. Empty without ordering.
  std::string ToOrderBySQL(const TDvFieldMapList* AFieldMap) const;

  bool HasWhereClause() const { return FRootNode >= 0; }
  bool HasIncludeDeleted() const { return FIncludeDeleted; }
  int32_t GetLimitValue() const { return FLimitValue; }
  int32_t GetOffsetValue() const { return FOffsetValue; }

  // Read access for inspection.
  const TDvExprNodeArray& Nodes() const { return FNodes; }
  int32_t RootNode() const { return FRootNode; }
  const std::string& OrderByList() const { return FOrderByList; }

  DV_CLASS(TDvCriteria, TObject);

private:
  enum TCombineKind { ckWhere, ckAnd, ckOr };
  class TRenderer;

  // Where makes ANode the root; AddAnd and AddOr combine it with the current condition.
  TDvCriteria* Attach(TCombineKind AKind, int32_t ANode);
  static const char* PrefixName(TCombineKind AKind);

  int32_t AddNode(TDvExprNode ANode);
  std::string NextParamName();
  TParam* NewParam(TFieldType AType);
  int32_t AddParamInteger(int32_t AValue);
  int32_t AddParamInt64(int64_t AValue);
  int32_t AddParamString(const std::string& AValue);
  int32_t AddParamFloat(double AValue);
  int32_t AddParamBoolean(bool AValue);
  int32_t AddParamDateTime(TDateTime AValue);
  int32_t AddParamFromVarRec(const TConstArg& AValue);

  int32_t InternalAddComparison(const std::string& AField, TDvCompareOp AOp, int32_t AParamIndex);
  int32_t InternalAddIn(TCombineKind AKind, const std::string& AField, bool ANotIn,
                        std::span<const TConstArg> AValues);
  int32_t InternalAddInDateTime(TCombineKind AKind, const std::string& AField, bool ANotIn,
                                std::span<const TDateTime> AValues);
  void CombineWithLogical(TDvLogicalOp AOp, int32_t ANewNode);
  void MergeSubCriteria(const TDvCriteria* ASub);

  TDvCriteria* AddString(TCombineKind AKind, const std::string& AField, TDvCompareOp AOp,
                         std::string_view AValue);
  TDvCriteria* AddBetween(TCombineKind AKind, const std::string& AField,
                          std::span<const TConstArg> AValues);
  TDvCriteria* AddBetweenDateTime(TCombineKind AKind, const std::string& AField, TDateTime ALow,
                                  TDateTime AHigh);
  TDvCriteria* AddSub(TCombineKind AKind, std::unique_ptr<TDvCriteria> ASub);

  template <class T>
  TDvCriteria* AddTypedInteger(TCombineKind AKind, const std::string& AField, TDvCompareOp AOp, T AValue) {
    static_assert(!(std::is_unsigned_v<T> && sizeof(T) >= 8),
                  "an unsigned 64-bit value may not fit: cast it to int64_t");
    if constexpr (sizeof(T) < sizeof(int32_t) || (std::is_signed_v<T> && sizeof(T) == sizeof(int32_t)))
      return Attach(AKind, InternalAddComparison(AField, AOp, AddParamInteger(static_cast<int32_t>(AValue))));
    else
      return Attach(AKind, InternalAddComparison(AField, AOp, AddParamInt64(static_cast<int64_t>(AValue))));
  }

  TDvExprNodeArray FNodes;
  std::unique_ptr<TParams> FParams;
  int32_t FParamCounter = 0;
  int32_t FRootNode = -1;
  std::string FOrderByList;
  int32_t FLimitValue = -1;
  int32_t FOffsetValue = -1;
  bool FIncludeDeleted = false;
  std::vector<std::unique_ptr<TDvCriteria>> FOwnedCriteria;
};
