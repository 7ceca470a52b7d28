/*
 * Builds SQL conditions from chained calls and renders them as parameterized text. Each call
 * stores its value as a parameter and adds a node to a flat list; nodes refer to each other and to
 * parameters by index, and the root index stands for the whole condition. Where replaces the root,
 * AddAnd and AddOr combine it with the new node, and a sub-criteria is copied in with shifted
 * indexes. Field names stay as given until ToWhereSQL or ToOrderBySQL maps them to columns and
 * checks them, so name errors appear at rendering and not while building.
 */
#include "Dorv.Criteria.h"

#include <utility>

#include "Dorv.Consts.h"
#include "Dorv.Sql.h"

// ---------------------------------------------------------------------------------------------
// TConstArg

namespace {

// Appends one code point as one to four bytes: the lead byte holds the length and the top bits,
// each following byte six more. U+20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& aOut, uint32_t aCode) {
  // Values past the Unicode range and lone surrogates have no valid UTF-8 form. Replacing them
  // first keeps the branches below from producing malformed bytes.
  if (aCode > 0x10FFFF || (aCode >= 0xD800 && aCode <= 0xDFFF)) aCode = 0xFFFD;
  if (aCode < 0x80) {
    aOut += static_cast<char>(aCode);
  } else if (aCode < 0x800) {
    aOut += static_cast<char>(0xC0 | (aCode >> 6));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else if (aCode < 0x10000) {
    aOut += static_cast<char>(0xE0 | (aCode >> 12));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  } else {
    aOut += static_cast<char>(0xF0 | (aCode >> 18));
    aOut += static_cast<char>(0x80 | ((aCode >> 12) & 0x3F));
    aOut += static_cast<char>(0x80 | ((aCode >> 6) & 0x3F));
    aOut += static_cast<char>(0x80 | (aCode & 0x3F));
  }
}

// UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
template <class TUnit>
std::string Utf16ToUtf8(const TUnit* aText, size_t aLength) {
  std::string out;
  out.reserve(aLength);
  for (size_t i = 0; i < aLength; ++i) {
    // Brings the unit into the range 0 to 0xFFFF whatever the signedness of TUnit, so the
    // comparisons below hold.
    uint32_t c = static_cast<uint16_t>(aText[i]);
    // The bound on i + 1 keeps a high surrogate at the very end from reading past the text; it
    // then goes to AppendUtf8 unpaired and is replaced.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < aLength) {
      const uint32_t low = static_cast<uint16_t>(aText[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries ten bits above the offset 0x10000. D83D and DE00 give 0x10000 +
        // 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        // The low half is consumed with the high one; without this step it would be output again
        // as an unpaired surrogate.
        ++i;
      }
    }
    AppendUtf8(out, c);
  }
  return out;
}

// The width of wchar_t depends on the platform: two bytes hold UTF-16 units, as on Windows, while
// wider ones hold a whole code point each and need no pairing. The branch is chosen at compile
// time.
std::string WideToUtf8(const wchar_t* aText, size_t aLength) {
  if constexpr (sizeof(wchar_t) == 2) {
    return Utf16ToUtf8(aText, aLength);
  } else {
    std::string out;
    out.reserve(aLength);
    for (size_t i = 0; i < aLength; ++i) AppendUtf8(out, static_cast<uint32_t>(aText[i]));
    return out;
  }
}

}  // namespace

// A null pointer gives an empty text but keeps the type tag. The text ends at the first zero
// character, unlike the std::wstring form, which goes by its size and keeps embedded zeros.
TConstArg::TConstArg(const wchar_t* v) : FType(vtPWideChar) {
  if (v) FText = WideToUtf8(v, std::char_traits<wchar_t>::length(v));
}

TConstArg::TConstArg(const std::wstring& v) : FType(vtWideString), FText(WideToUtf8(v.data(), v.size())) {}

TConstArg::TConstArg(const std::u16string& v)
    : FType(vtUnicodeString), FText(Utf16ToUtf8(v.data(), v.size())) {}

// Keeps its own copy of the variant, so the caller's may change or go away. Copies of the argument
// share that one constant object.
TConstArg::TConstArg(const Variant& v) : FType(vtVariant), FVariant(std::make_shared<const Variant>(v)) {}

// Copies the characters, so the view need not outlive the call. The tag differs from that of other
// texts, but AddParamFromVarRec treats it the same way.
TConstArg TConstArg::ShortString(std::string_view v) {
  TConstArg a;
  a.FType = vtString;
  a.FText = std::string(v);
  return a;
}

// The amount is stored as a whole number of ten-thousandths: 12.34 is passed as 123400. No scaling
// is done here.
TConstArg TConstArg::Currency(int64_t aScaledBy10000) {
  TConstArg a;
  a.FType = vtCurrency;
  a.FInt = aScaledBy10000;
  return a;
}

// Stores the bare pointer without taking ownership, so the object must outlive the argument if the
// pointer is to be used.
TConstArg TConstArg::Interface(const void* v) {
  TConstArg a;
  a.FType = vtInterface;
  a.FPtr = v;
  return a;
}

// An argument without a variant gets a shared empty one, so the returned reference is valid for
// every type tag.
const Variant& TConstArg::AsVariant() const {
  static const Variant sEmpty;
  return FVariant ? *FVariant : sEmpty;
}

// ---------------------------------------------------------------------------------------------
// Nodes

TDvExprNode MakeComparisonNode(const std::string& AField, TDvCompareOp AOp, int32_t AParamIndex) {
  TDvExprNode n;
  n.Kind = nkComparison;
  n.Field = AField;
  n.Slot1 = static_cast<int32_t>(AOp);
  n.Slot2 = AParamIndex;
  return n;
}

// Slot2 and Slot3 are node indexes, not parameter indexes, so merging moves them by the node
// offset.
TDvExprNode MakeLogicalNode(TDvLogicalOp AOp, int32_t ALeft, int32_t ARight) {
  TDvExprNode n;
  n.Kind = nkLogical;
  n.Slot1 = static_cast<int32_t>(AOp);
  n.Slot2 = ALeft;
  n.Slot3 = ARight;
  return n;
}

TDvExprNode MakeNotNode(int32_t AChild) {
  TDvExprNode n;
  n.Kind = nkNot;
  n.Slot1 = AChild;
  return n;
}

// Needs no parameter: the kind alone carries the difference between IS NULL and IS NOT NULL, and
// no slot is set.
TDvExprNode MakeNullNode(const std::string& AField, bool AIsNotNull) {
  TDvExprNode n;
  n.Kind = AIsNotNull ? nkIsNotNull : nkIsNull;
  n.Field = AField;
  return n;
}

// The values are described as a run: Slot1 is their number and Slot2 the index of the first. The
// parameters must therefore lie next to each other, and merging shifts the start but not the
// count.
TDvExprNode MakeInNode(const std::string& AField, bool ANotIn, int32_t AParamStart, int32_t AParamCount) {
  TDvExprNode n;
  n.Kind = ANotIn ? nkNotIn : nkIn;
  n.Field = AField;
  n.Slot1 = AParamCount;
  n.Slot2 = AParamStart;
  return n;
}

// Both slots are parameter indexes here, so merging shifts both, whereas Slot1 of a comparison is
// an operator.
TDvExprNode MakeBetweenNode(const std::string& AField, int32_t ALowParam, int32_t AHighParam) {
  TDvExprNode n;
  n.Kind = nkBetween;
  n.Field = AField;
  n.Slot1 = ALowParam;
  n.Slot2 = AHighParam;
  return n;
}

TDvExprNode MakeGroupNode(int32_t AChild) {
  TDvExprNode n;
  n.Kind = nkGroup;
  n.Slot1 = AChild;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Rendering: names are resolved and checked here, since the field map is known only now.

class TDvCriteria::TRenderer {
public:
  // Keeps a reference to the criteria and a pointer to the map, so both must outlive the renderer.
  // The patterns are fetched once and used for all the names of one rendering. The map may be
  // null; names are then taken as column names.
  TRenderer(const TDvCriteria& aCriteria, const TDvFieldMapList* aFieldMap)
      : C(aCriteria), FieldMap(aFieldMap), Patterns(DvSQLBuilder()->GetUnsafeIdentifierPatterns()) {}

  std::string NodeToSQL(int32_t aIndex) const;
  std::string ResolveFieldName(const std::string& aName) const;

private:
  // The checked access turns a wrong index into an exception. A negative index becomes a huge one
  // through the cast and is caught as well.
  const TDvExprNode& Node(int32_t aIndex) const { return C.FNodes.at(static_cast<size_t>(aIndex)); }
  const std::string& ParamName(int32_t aIndex) const { return C.FParams->Items(aIndex)->Name(); }
  std::string ParamList(int32_t aStart, int32_t aCount) const;
  // A node without children.
  std::string LeafToSQL(const TDvExprNode& aNode) const;

  // The renderer's work list: a node to render, or a text to append (Node < 0).
  struct TTask {
    int32_t Node;
    // Points to string literals, so a task can be copied and dropped without any cleanup.
    const char* Text;
  };
  void PushLogical(int32_t aIndex, std::vector<TTask>& aStack) const;

  const TDvCriteria& C;
  const TDvFieldMapList* FieldMap;
  TUTF8StringArray Patterns;
};

namespace {

// Takes an unsigned char because plain char may be signed, and then bytes from 0x80 on would be
// negative and fail the last test.
bool IsIdentStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// A plain identifier, or two joined by one ".": "col" or "tbl.col". Bytes of UTF-8 sequences
// count as letters (none of them is SQL syntax).
bool IsPlainIdentifier(std::string_view aName) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    // Also turns down an empty name and an empty part: for "tbl." the index stands at the end when
    // the second part should start.
    if (i >= aName.size() || !IsIdentStart(static_cast<unsigned char>(aName[i]))) return false;
    ++i;
    while (i < aName.size() && IsIdentChar(static_cast<unsigned char>(aName[i]))) ++i;
    ++parts;
    if (i == aName.size()) return true;
    // Something follows the part. Only a first dot is accepted: "a b" stops at the blank, and
    // "a.b.c" stops at its second dot, when two parts have been read.
    if (aName[i] != '.' || parts == 2) return false;
    ++i;
  }
}

// Blank-separated words of an order suffix; true when they are [ASC|DESC] [NULLS FIRST|LAST].
bool IsOrderSuffix(std::string_view aSuffix) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < aSuffix.size()) {
    if (aSuffix[i] == ' ') {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < aSuffix.size() && aSuffix[i] != ' ') ++i;
    words.push_back(aSuffix.substr(start, i - start));
  }
  // w counts the words accepted so far. "DESC NULLS LAST" gives 1, then 3, which equals the number
  // of words. "NULLS" alone stays at 0 of 1 and fails, and so does "NULLS LAST DESC", where the
  // order is wrong. An empty suffix passes with 0 of 0.
  size_t w = 0;
  if (w < words.size() && (SameText(words[w], "ASC") || SameText(words[w], "DESC"))) ++w;
  if (w + 2 == words.size() && SameText(words[w], "NULLS") &&
      (SameText(words[w + 1], "FIRST") || SameText(words[w + 1], "LAST")))
    w += 2;
  return w == words.size();
}

// The escape character of a LIKE built from a value: one that every dialect takes as it is in a
// string literal (a backslash would need doubling on some).
constexpr char kLikeEscapeChar = '!';
// Must include the escape character itself, or a "!" in a value would be read as the start of an
// escape. This list, the character and the ESCAPE clause have to change together.
constexpr const char* kLikeSpecials = "%_!";
constexpr const char* kLikeEscapeClause = " ESCAPE '!'";

// Each text ends with the colon that introduces a parameter, so the parameter's name can follow
// directly. opContains shares LIKE because its wildcards are put into the value by AddString.
const char* CompareOpText(TDvCompareOp aOp) {
  switch (aOp) {
    case opEqual: return " = :";
    case opNotEqual: return " <> :";
    case opLess: return " < :";
    case opLessOrEqual: return " <= :";
    case opGreater: return " > :";
    case opGreaterOrEqual: return " >= :";
    case opLike:
    case opContains: return " LIKE :";
    case opNotLike: return " NOT LIKE :";
  }
  // Reached when the operator holds a number outside the enumeration, for instance after a cast.
  throw Exception(Format("Invalid comparison operator %d", {static_cast<int>(aOp)}));
}

}  // namespace

// A name known to the map becomes its column; an unknown one is taken as a column name itself.
// Both are checked against the builder's patterns, but only the unknown one must also be a plain
// identifier, so a mapped column may have a less usual form.
std::string TDvCriteria::TRenderer::ResolveFieldName(const std::string& aName) const {
  const TDvFieldMap* fm = FieldMap ? FieldMap->FindByPropertyName(aName) : nullptr;
  const std::string column = fm ? fm->GetFieldName() : aName;
  // An empty pattern is skipped because find would report it at position 0 of any name and so
  // reject them all.
  for (const std::string& pattern : Patterns)
    if (!pattern.empty() && column.find(pattern) != std::string::npos)
      throw Exception(Format(SErrUnsafeIdentifier, {column}));
  if (!fm && !IsPlainIdentifier(column)) throw Exception(Format(SErrCriteriaUnsafeFieldName, {column}));
  return column;
}

// Depends on the values of an IN list having been added one after the other. Start 0 and count 3
// give ":p1,:p2,:p3" when those are the first three parameters.
std::string TDvCriteria::TRenderer::ParamList(int32_t aStart, int32_t aCount) const {
  std::string list;
  for (int32_t i = 0; i < aCount; ++i) {
    if (i) list += ',';
    list += ':';
    list += ParamName(aStart + i);
  }
  return list;
}

// A chain grows to the left (every combination makes the old condition the left operand): its
// left spine becomes one run of tasks. An OR under an AND is put in parentheses, so that the
// text means what the tree means: a right operand that is an OR chain, and the text so far when
// an AND follows an OR.
void TDvCriteria::TRenderer::PushLogical(int32_t aIndex, std::vector<TTask>& aStack) const {
  // The nodes are collected from the top down, so walking the list backwards gives the order of
  // the text. The walk ends at the first node that is not logical, which is the leftmost operand.
  std::vector<int32_t> spine;
  int32_t cur = aIndex;
  while (Node(cur).Kind == nkLogical) {
    spine.push_back(cur);
    cur = Node(cur).LeftIndex();
  }
  std::vector<TTask> tasks;  // in text order
  bool textIsOr = false;     // the text so far is an OR chain without parentheses
  // Every opening parenthesis for the text so far belongs at the very start, so their number has
  // to be known before the first operand is written. This pass applies the same rule that writes
  // the closing ones below. For a OR b AND c, built in that order, it finds one, and the result is
  // "(a OR b) AND c".
  size_t wraps = 0;
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const TDvLogicalOp op = Node(*it).LogicalOp();
    if (textIsOr && op == loAnd) ++wraps;
    textIsOr = op == loOr;
  }
  for (size_t i = 0; i < wraps; ++i) tasks.push_back({-1, "("});
  tasks.push_back({cur, nullptr});
  textIsOr = false;
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const TDvExprNode& n = Node(*it);
    const TDvLogicalOp op = n.LogicalOp();
    if (textIsOr && op == loAnd) tasks.push_back({-1, ")"});
    tasks.push_back({-1, op == loAnd ? " AND " : " OR "});
    const TDvExprNode& right = Node(n.RightIndex());
    // An AND under an OR needs no parentheses, since AND binds more tightly in SQL, and an OR
    // under an OR means the same either way.
    const bool paren = right.Kind == nkLogical && right.LogicalOp() == loOr && op == loAnd;
    if (paren) tasks.push_back({-1, "("});
    tasks.push_back({n.RightIndex(), nullptr});
    if (paren) tasks.push_back({-1, ")"});
    textIsOr = op == loOr;
  }
  // The stack is popped from its end, so the tasks go in backwards to come out in text order. They
  // land above what was waiting, and a nested operand is finished before the text behind it.
  aStack.insert(aStack.end(), tasks.rbegin(), tasks.rend());
}

// A comparison comes out as "age >= :p1", with the value itself left in the parameter. The kinds
// that have children belong to NodeToSQL and end in the exception if they arrive here.
std::string TDvCriteria::TRenderer::LeafToSQL(const TDvExprNode& n) const {
  switch (n.Kind) {
    case nkComparison: {
      std::string text = ResolveFieldName(n.Field) + CompareOpText(n.CompareOp()) + ParamName(n.ParamIndex());
      // The clause is written only for patterns that contain escapes; other LIKE patterns are left
      // to the database's own default.
      if (n.LikeEscaped()) text += kLikeEscapeClause;
      return text;
    }
    case nkIsNull: return ResolveFieldName(n.Field) + " IS NULL";
    case nkIsNotNull: return ResolveFieldName(n.Field) + " IS NOT NULL";
    case nkIn:
      return ResolveFieldName(n.Field) + " IN (" + ParamList(n.InParamStart(), n.InParamCount()) + ")";
    case nkNotIn:
      return ResolveFieldName(n.Field) + " NOT IN (" +
             ParamList(n.NotInParamStart(), n.NotInParamCount()) + ")";
    case nkBetween:
      return ResolveFieldName(n.Field) + " BETWEEN :" + ParamName(n.BetweenLowParam()) + " AND :" +
             ParamName(n.BetweenHighParam());
    case nkLogical:
    case nkNot:
    case nkGroup: break;
  }
  throw Exception(Format("Invalid criteria node kind %d", {static_cast<int>(n.Kind)}));
}

// Rendered from a work list rather than by recursion: a deeply nested condition (thousands of
// NOT or groups) must not exhaust the stack. Names are resolved in text order.
std::string TDvCriteria::TRenderer::NodeToSQL(int32_t aIndex) const {
  std::string text;
  std::vector<TTask> stack{{aIndex, nullptr}};
  while (!stack.empty()) {
    // Taken as a copy, because the element is removed next and later pushes may move the stack's
    // storage.
    const TTask task = stack.back();
    stack.pop_back();
    if (task.Node < 0) {
      text += task.Text;
      continue;
    }
    const TDvExprNode& n = Node(task.Node);
    switch (n.Kind) {
      case nkLogical: PushLogical(task.Node, stack); break;
      case nkNot:
        text += "NOT (";
        // The closing text goes on the stack before the child, so it is popped only after
        // everything the child produces.
        stack.push_back({-1, ")"});
        stack.push_back({n.NotChildIndex(), nullptr});
        break;
      case nkGroup:
        text += "(";
        stack.push_back({-1, ")"});
        stack.push_back({n.GroupChildIndex(), nullptr});
        break;
      default: text += LeafToSQL(n); break;
    }
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// TDvCriteria: construction and parameters

TDvCriteria::TDvCriteria() : FParams(std::make_unique<TParams>()) {}

TDvCriteria::~TDvCriteria() = default;

// Supplies the start of the member name for error messages; callers append "In", "NotIn" or
// "Between" to it. For a sub-criteria the prefix is already the full name.
const char* TDvCriteria::PrefixName(TCombineKind AKind) {
  switch (AKind) {
    case ckWhere: return "Where";
    case ckAnd: return "AddAnd";
    case ckOr: return "AddOr";
  }
  return "";
}

// Returns the index of the new node. Since nodes are linked by index, growth of the vector, which
// moves them, breaks no link. Nodes are never removed, so an index stays valid.
int32_t TDvCriteria::AddNode(TDvExprNode ANode) {
  FNodes.push_back(std::move(ANode));
  return static_cast<int32_t>(FNodes.size()) - 1;
}

// The counter only goes up, so names do not repeat within one criteria. Merged parameters get
// their names here too, which keeps them from clashing.
std::string TDvCriteria::NextParamName() {
  ++FParamCounter;
  std::string name = "p";  // appended, not "p" + ...: avoids a false -Wrestrict of GCC 12
  name += IntToStr(FParamCounter);
  return name;
}

// The AddParam methods take the last index as that of the parameter created here, so nothing else
// may be added between creating it and reading the count.
TParam* TDvCriteria::NewParam(TFieldType AType) { return FParams->CreateParam(AType, NextParamName()); }

int32_t TDvCriteria::AddParamInteger(int32_t AValue) {
  NewParam(ftInteger)->SetAsInteger(AValue);
  return FParams->Count() - 1;
}

int32_t TDvCriteria::AddParamInt64(int64_t AValue) {
  NewParam(ftLargeint)->SetAsLargeInt(AValue);
  return FParams->Count() - 1;
}

int32_t TDvCriteria::AddParamString(const std::string& AValue) {
  NewParam(ftString)->SetAsString(AValue);
  return FParams->Count() - 1;
}

int32_t TDvCriteria::AddParamFloat(double AValue) {
  NewParam(ftFloat)->SetAsFloat(AValue);
  return FParams->Count() - 1;
}

int32_t TDvCriteria::AddParamBoolean(bool AValue) {
  NewParam(ftBoolean)->SetAsBoolean(AValue);
  return FParams->Count() - 1;
}

int32_t TDvCriteria::AddParamDateTime(TDateTime AValue) {
  NewParam(ftDateTime)->SetAsDateTime(AValue);
  return FParams->Count() - 1;
}

// Chooses the parameter's type by the argument's tag. The text kinds all become strings; a tag
// outside the listed ones, such as vtVariant, vtCurrency, vtInterface or vtPWideChar, ends in the
// exception with its number.
int32_t TDvCriteria::AddParamFromVarRec(const TConstArg& AValue) {
  switch (AValue.VType()) {
    case TConstArg::vtInteger: return AddParamInteger(static_cast<int32_t>(AValue.AsInt64()));
    case TConstArg::vtBoolean: return AddParamBoolean(AValue.AsBoolean());
    case TConstArg::vtExtended: return AddParamFloat(AValue.AsExtended());
    case TConstArg::vtInt64: return AddParamInt64(AValue.AsInt64());
    case TConstArg::vtChar:
    case TConstArg::vtString:
    case TConstArg::vtPChar:
    case TConstArg::vtAnsiString:
    case TConstArg::vtWideString:
    case TConstArg::vtUnicodeString: return AddParamString(AValue.AsText());
    default:
      throw Exception(Format(SErrCriteriaUnsupportedArg, {static_cast<int>(AValue.VType())}));
  }
}

// ---------------------------------------------------------------------------------------------
// Nodes and combination

int32_t TDvCriteria::InternalAddComparison(const std::string& AField, TDvCompareOp AOp, int32_t AParamIndex) {
  return AddNode(MakeComparisonNode(AField, AOp, AParamIndex));
}

// Adds the values as a gapless run and returns a node that describes the run. The empty case is
// tested before anything is added. The node is not yet part of the condition; the caller attaches
// it, so an exception on a value leaves the root as it was.
int32_t TDvCriteria::InternalAddIn(TCombineKind AKind, const std::string& AField, bool ANotIn,
                                   std::span<const TConstArg> AValues) {
  if (AValues.empty())
    throw Exception(Format(SErrCriteriaEmptyValueList,
                           {std::string(PrefixName(AKind)) + (ANotIn ? "NotIn" : "In")}));
  const int32_t start = FParams->Count();
  for (const TConstArg& v : AValues) AddParamFromVarRec(v);
  return AddNode(MakeInNode(AField, ANotIn, start, static_cast<int32_t>(AValues.size())));
}

// Dates have a path of their own because AddParamFromVarRec has no case for them; here they become
// ftDateTime parameters.
int32_t TDvCriteria::InternalAddInDateTime(TCombineKind AKind, const std::string& AField, bool ANotIn,
                                           std::span<const TDateTime> AValues) {
  if (AValues.empty())
    throw Exception(Format(SErrCriteriaEmptyValueList,
                           {std::string(PrefixName(AKind)) + (ANotIn ? "NotIn" : "In")}));
  const int32_t start = FParams->Count();
  for (TDateTime v : AValues) AddParamDateTime(v);
  return AddNode(MakeInNode(AField, ANotIn, start, static_cast<int32_t>(AValues.size())));
}

// On an empty criteria the operator has nothing to combine and is dropped, so a chain may begin
// with AddAnd or AddOr. Otherwise the old root becomes the left operand, which is the leftward
// growth that PushLogical relies on.
void TDvCriteria::CombineWithLogical(TDvLogicalOp AOp, int32_t ANewNode) {
  if (FRootNode < 0)
    FRootNode = ANewNode;
  else
    FRootNode = AddNode(MakeLogicalNode(AOp, FRootNode, ANewNode));
}

TDvCriteria* TDvCriteria::Attach(TCombineKind AKind, int32_t ANode) {
  switch (AKind) {
    // Replaces the condition instead of extending it: after a second Where only the later one is
    // rendered. The earlier nodes and parameters stay in their lists.
    case ckWhere: FRootNode = ANode; break;
    case ckAnd: CombineWithLogical(loAnd, ANode); break;
    case ckOr: CombineWithLogical(loOr, ANode); break;
  }
  return this;
}

// Copies the parameters and nodes of the sub-criteria behind those already here. Both offsets are
// taken before anything is added. With 3 nodes and 2 parameters present, a comparison on parameter
// 0 then points to 2, and a logical node over 0 and 1 to 3 and 4. Order, limit and the other
// settings of the sub-criteria are not taken over.
void TDvCriteria::MergeSubCriteria(const TDvCriteria* ASub) {
  const int32_t nodeOffset = static_cast<int32_t>(FNodes.size());
  const int32_t paramOffset = FParams->Count();
  for (const TParam* src : *ASub->FParams) {
    TParam* p = NewParam(src->DataType());
    p->SetValue(src->Value());
    // Set again after the value, so the copy ends with the source's type whatever SetValue does to
    // it.
    p->SetDataType(src->DataType());
  }
  FNodes.reserve(FNodes.size() + ASub->FNodes.size());
  // Each node is copied by value, so the sub-criteria itself stays unchanged. Slots that hold an
  // operator, a count or the escape mark must not be shifted.
  for (TDvExprNode n : ASub->FNodes) {
    switch (n.Kind) {
      case nkComparison: n.Slot2 += paramOffset; break;
      case nkLogical:
        n.Slot2 += nodeOffset;
        n.Slot3 += nodeOffset;
        break;
      case nkNot:
      case nkGroup: n.Slot1 += nodeOffset; break;
      case nkIn:
      case nkNotIn: n.Slot2 += paramOffset; break;
      case nkBetween:
        n.Slot1 += paramOffset;
        n.Slot2 += paramOffset;
        break;
      case nkIsNull:
      case nkIsNotNull: break;
    }
    FNodes.push_back(std::move(n));
  }
}

TDvCriteria* TDvCriteria::AddSub(TCombineKind AKind, std::unique_ptr<TDvCriteria> ASub) {
  // The argument already owns this object. Without the release, leaving the function by the
  // exception would destroy the criteria while it is in use.
  if (ASub.get() == this) {
    (void)ASub.release();  // stays with its owner
    throw Exception(Format(SErrCriteriaSelfMerge, {PrefixName(AKind)}));
  }
  if (!ASub || ASub->FRootNode < 0) throw Exception(Format(SErrCriteriaEmptySub, {PrefixName(AKind)}));
  // Has to be computed before the merge, while the node count is still the offset that the merge
  // will use.
  const int32_t subRoot = ASub->FRootNode + static_cast<int32_t>(FNodes.size());
  MergeSubCriteria(ASub.get());
  // The group puts the sub-condition in parentheses and keeps it one unit: an OR inside it joined
  // by AddAnd gives "a = :p1 AND (b = :p2 OR c = :p3)".
  const int32_t group = AddNode(MakeGroupNode(subRoot));
  // The rendering uses the copied nodes, so later changes to the sub-criteria have no effect.
  // Keeping the object leaves a pointer to it valid for as long as this criteria lives.
  FOwnedCriteria.push_back(std::move(ASub));
  return Attach(AKind, group);
}

// ---------------------------------------------------------------------------------------------
// Building forms shared by the three prefixes

// A contains-value matches its characters literally: wildcards and the escape character in it
// are escaped, and only then does the comparison name its escape character.
TDvCriteria* TDvCriteria::AddString(TCombineKind AKind, const std::string& AField, TDvCompareOp AOp,
                                    std::string_view AValue) {
  // Other operators, opLike among them, use the value unchanged, so wildcards written by the
  // caller keep their meaning there.
  if (AOp != opContains) return Attach(AKind, InternalAddComparison(AField, AOp, AddParamString(std::string(AValue))));
  const bool escape = AValue.find_first_of(kLikeSpecials) != std::string_view::npos;
  std::string pattern = "%";
  // Going byte by byte is right for UTF-8 too, since the special characters are ASCII and do not
  // occur inside a longer sequence. The value "50%" becomes "%50!%%", while "abc" becomes "%abc%"
  // without an ESCAPE clause.
  for (const char c : AValue) {
    if (escape && std::string_view(kLikeSpecials).find(c) != std::string_view::npos) pattern += kLikeEscapeChar;
    pattern += c;
  }
  pattern += '%';
  const int32_t node = InternalAddComparison(AField, AOp, AddParamString(pattern));
  if (escape) FNodes[static_cast<size_t>(node)].Slot3 = 1;
  return Attach(AKind, node);
}

TDvCriteria* TDvCriteria::AddBetween(TCombineKind AKind, const std::string& AField,
                                     std::span<const TConstArg> AValues) {
  if (AValues.size() != 2)
    throw Exception(Format(SErrCriteriaBetweenCount, {std::string(PrefixName(AKind)) + "Between"}));
  // Two statements, since the order in which C++ evaluates function arguments is not fixed; this
  // way the low bound gets the lower parameter number. The bounds are not compared: in SQL a low
  // value above the high one matches no row.
  const int32_t low = AddParamFromVarRec(AValues[0]);
  const int32_t high = AddParamFromVarRec(AValues[1]);
  return Attach(AKind, AddNode(MakeBetweenNode(AField, low, high)));
}

TDvCriteria* TDvCriteria::AddBetweenDateTime(TCombineKind AKind, const std::string& AField, TDateTime ALow,
                                             TDateTime AHigh) {
  const int32_t low = AddParamDateTime(ALow);
  const int32_t high = AddParamDateTime(AHigh);
  return Attach(AKind, AddNode(MakeBetweenNode(AField, low, high)));
}

// ---------------------------------------------------------------------------------------------
// Where

TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, int32_t AValue) {
  return Attach(ckWhere, InternalAddComparison(AField, AOp, AddParamInteger(AValue)));
}
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, int64_t AValue) {
  return Attach(ckWhere, InternalAddComparison(AField, AOp, AddParamInt64(AValue)));
}
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, const std::string& AValue) {
  return AddString(ckWhere, AField, AOp, AValue);
}
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, double AValue) {
  return Attach(ckWhere, InternalAddComparison(AField, AOp, AddParamFloat(AValue)));
}
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, bool AValue) {
  return Attach(ckWhere, InternalAddComparison(AField, AOp, AddParamBoolean(AValue)));
}
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, TDateTime AValue) {
  return Attach(ckWhere, InternalAddComparison(AField, AOp, AddParamDateTime(AValue)));
}
// Without this form a string literal would choose the bool overload, because a pointer converts to
// bool by a standard conversion, which wins over building a string. A null pointer is taken as an
// empty text, not as SQL NULL; WhereIsNull is for that.
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, const char* AValue) {
  return AddString(ckWhere, AField, AOp, AValue ? AValue : "");
}
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, std::string_view AValue) {
  return AddString(ckWhere, AField, AOp, AValue);
}
// Without this form a char would be promoted to int and be compared as a number. The view on the
// local parameter is enough, as AddString copies the text before returning.
TDvCriteria* TDvCriteria::Where(const std::string& AField, TDvCompareOp AOp, char AValue) {
  return AddString(ckWhere, AField, AOp, std::string_view(&AValue, 1));
}
TDvCriteria* TDvCriteria::WhereIsNull(const std::string& AField) {
  return Attach(ckWhere, AddNode(MakeNullNode(AField, false)));
}
TDvCriteria* TDvCriteria::WhereIsNotNull(const std::string& AField) {
  return Attach(ckWhere, AddNode(MakeNullNode(AField, true)));
}
TDvCriteria* TDvCriteria::WhereIn(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return Attach(ckWhere, InternalAddIn(ckWhere, AField, false, AValues));
}
TDvCriteria* TDvCriteria::WhereIn(const std::string& AField, const TConstArgs& AValues) {
  return Attach(ckWhere, InternalAddIn(ckWhere, AField, false, AValues));
}
// Dates come as an array of their own type, which leads to ftDateTime parameters.
TDvCriteria* TDvCriteria::WhereIn(const std::string& AField, const TDateTimeArray& AValues) {
  return Attach(ckWhere, InternalAddInDateTime(ckWhere, AField, false, AValues));
}
TDvCriteria* TDvCriteria::WhereNotIn(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return Attach(ckWhere, InternalAddIn(ckWhere, AField, true, AValues));
}
TDvCriteria* TDvCriteria::WhereNotIn(const std::string& AField, const TConstArgs& AValues) {
  return Attach(ckWhere, InternalAddIn(ckWhere, AField, true, AValues));
}
TDvCriteria* TDvCriteria::WhereNotIn(const std::string& AField, const TDateTimeArray& AValues) {
  return Attach(ckWhere, InternalAddInDateTime(ckWhere, AField, true, AValues));
}
TDvCriteria* TDvCriteria::WhereBetween(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return AddBetween(ckWhere, AField, AValues);
}
TDvCriteria* TDvCriteria::WhereBetween(const std::string& AField, const TConstArgs& AValues) {
  return AddBetween(ckWhere, AField, AValues);
}
TDvCriteria* TDvCriteria::WhereBetween(const std::string& AField, TDateTime ALow, TDateTime AHigh) {
  return AddBetweenDateTime(ckWhere, AField, ALow, AHigh);
}

// ---------------------------------------------------------------------------------------------
// AddAnd

TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, int32_t AValue) {
  return Attach(ckAnd, InternalAddComparison(AField, AOp, AddParamInteger(AValue)));
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, int64_t AValue) {
  return Attach(ckAnd, InternalAddComparison(AField, AOp, AddParamInt64(AValue)));
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, const std::string& AValue) {
  return AddString(ckAnd, AField, AOp, AValue);
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, double AValue) {
  return Attach(ckAnd, InternalAddComparison(AField, AOp, AddParamFloat(AValue)));
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, bool AValue) {
  return Attach(ckAnd, InternalAddComparison(AField, AOp, AddParamBoolean(AValue)));
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, TDateTime AValue) {
  return Attach(ckAnd, InternalAddComparison(AField, AOp, AddParamDateTime(AValue)));
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, const char* AValue) {
  return AddString(ckAnd, AField, AOp, AValue ? AValue : "");
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, std::string_view AValue) {
  return AddString(ckAnd, AField, AOp, AValue);
}
TDvCriteria* TDvCriteria::AddAnd(const std::string& AField, TDvCompareOp AOp, char AValue) {
  return AddString(ckAnd, AField, AOp, std::string_view(&AValue, 1));
}
TDvCriteria* TDvCriteria::AddAndIsNull(const std::string& AField) {
  return Attach(ckAnd, AddNode(MakeNullNode(AField, false)));
}
TDvCriteria* TDvCriteria::AddAndIsNotNull(const std::string& AField) {
  return Attach(ckAnd, AddNode(MakeNullNode(AField, true)));
}
TDvCriteria* TDvCriteria::AddAndIn(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return Attach(ckAnd, InternalAddIn(ckAnd, AField, false, AValues));
}
TDvCriteria* TDvCriteria::AddAndIn(const std::string& AField, const TConstArgs& AValues) {
  return Attach(ckAnd, InternalAddIn(ckAnd, AField, false, AValues));
}
TDvCriteria* TDvCriteria::AddAndIn(const std::string& AField, const TDateTimeArray& AValues) {
  return Attach(ckAnd, InternalAddInDateTime(ckAnd, AField, false, AValues));
}
TDvCriteria* TDvCriteria::AddAndNotIn(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return Attach(ckAnd, InternalAddIn(ckAnd, AField, true, AValues));
}
TDvCriteria* TDvCriteria::AddAndNotIn(const std::string& AField, const TConstArgs& AValues) {
  return Attach(ckAnd, InternalAddIn(ckAnd, AField, true, AValues));
}
TDvCriteria* TDvCriteria::AddAndNotIn(const std::string& AField, const TDateTimeArray& AValues) {
  return Attach(ckAnd, InternalAddInDateTime(ckAnd, AField, true, AValues));
}
TDvCriteria* TDvCriteria::AddAndBetween(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return AddBetween(ckAnd, AField, AValues);
}
TDvCriteria* TDvCriteria::AddAndBetween(const std::string& AField, const TConstArgs& AValues) {
  return AddBetween(ckAnd, AField, AValues);
}
TDvCriteria* TDvCriteria::AddAndBetween(const std::string& AField, TDateTime ALow, TDateTime AHigh) {
  return AddBetweenDateTime(ckAnd, AField, ALow, AHigh);
}
// Takes over the sub-criteria; the caller's pointer is empty afterwards.
TDvCriteria* TDvCriteria::AddAnd(std::unique_ptr<TDvCriteria> ASub) { return AddSub(ckAnd, std::move(ASub)); }

// ---------------------------------------------------------------------------------------------
// AddOr

TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, int32_t AValue) {
  return Attach(ckOr, InternalAddComparison(AField, AOp, AddParamInteger(AValue)));
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, int64_t AValue) {
  return Attach(ckOr, InternalAddComparison(AField, AOp, AddParamInt64(AValue)));
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, const std::string& AValue) {
  return AddString(ckOr, AField, AOp, AValue);
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, double AValue) {
  return Attach(ckOr, InternalAddComparison(AField, AOp, AddParamFloat(AValue)));
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, bool AValue) {
  return Attach(ckOr, InternalAddComparison(AField, AOp, AddParamBoolean(AValue)));
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, TDateTime AValue) {
  return Attach(ckOr, InternalAddComparison(AField, AOp, AddParamDateTime(AValue)));
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, const char* AValue) {
  return AddString(ckOr, AField, AOp, AValue ? AValue : "");
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, std::string_view AValue) {
  return AddString(ckOr, AField, AOp, AValue);
}
TDvCriteria* TDvCriteria::AddOr(const std::string& AField, TDvCompareOp AOp, char AValue) {
  return AddString(ckOr, AField, AOp, std::string_view(&AValue, 1));
}
TDvCriteria* TDvCriteria::AddOrIsNull(const std::string& AField) {
  return Attach(ckOr, AddNode(MakeNullNode(AField, false)));
}
TDvCriteria* TDvCriteria::AddOrIsNotNull(const std::string& AField) {
  return Attach(ckOr, AddNode(MakeNullNode(AField, true)));
}
TDvCriteria* TDvCriteria::AddOrIn(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return Attach(ckOr, InternalAddIn(ckOr, AField, false, AValues));
}
TDvCriteria* TDvCriteria::AddOrIn(const std::string& AField, const TConstArgs& AValues) {
  return Attach(ckOr, InternalAddIn(ckOr, AField, false, AValues));
}
TDvCriteria* TDvCriteria::AddOrIn(const std::string& AField, const TDateTimeArray& AValues) {
  return Attach(ckOr, InternalAddInDateTime(ckOr, AField, false, AValues));
}
TDvCriteria* TDvCriteria::AddOrNotIn(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return Attach(ckOr, InternalAddIn(ckOr, AField, true, AValues));
}
TDvCriteria* TDvCriteria::AddOrNotIn(const std::string& AField, const TConstArgs& AValues) {
  return Attach(ckOr, InternalAddIn(ckOr, AField, true, AValues));
}
TDvCriteria* TDvCriteria::AddOrNotIn(const std::string& AField, const TDateTimeArray& AValues) {
  return Attach(ckOr, InternalAddInDateTime(ckOr, AField, true, AValues));
}
TDvCriteria* TDvCriteria::AddOrBetween(const std::string& AField, std::initializer_list<TConstArg> AValues) {
  return AddBetween(ckOr, AField, AValues);
}
TDvCriteria* TDvCriteria::AddOrBetween(const std::string& AField, const TConstArgs& AValues) {
  return AddBetween(ckOr, AField, AValues);
}
TDvCriteria* TDvCriteria::AddOrBetween(const std::string& AField, TDateTime ALow, TDateTime AHigh) {
  return AddBetweenDateTime(ckOr, AField, ALow, AHigh);
}
TDvCriteria* TDvCriteria::AddOr(std::unique_ptr<TDvCriteria> ASub) { return AddSub(ckOr, std::move(ASub)); }

// ---------------------------------------------------------------------------------------------
// Other operations

TDvCriteria* TDvCriteria::Not_() {
  if (FRootNode >= 0) FRootNode = AddNode(MakeNotNode(FRootNode));
  return this;
}

TDvCriteria* TDvCriteria::IncludeDeleted() {
  // Just records the wish; the text from ToWhereSQL is the same with or without it.
  FIncludeDeleted = true;
  return this;
}

// Collects plain text that ToOrderBySQL splits and checks later. AField may therefore hold several
// items or its own direction, such as "Name DESC, Id". With ADescending the word goes to the end
// of the text, so for "A, B" it applies to B alone.
TDvCriteria* TDvCriteria::OrderBy(const std::string& AField, bool ADescending) {
  if (!FOrderByList.empty()) FOrderByList += ", ";
  FOrderByList += AField;
  if (ADescending) FOrderByList += " DESC";
  return this;
}

TDvCriteria* TDvCriteria::Limit(int32_t ALimit) {
  // Stored without a range check. Neither the WHERE nor the ORDER BY text contains the limit or
  // the offset.
  FLimitValue = ALimit;
  return this;
}

TDvCriteria* TDvCriteria::Offset(int32_t AOffset) {
  FOffsetValue = AOffset;
  return this;
}

// Returns the condition without the word WHERE, or an empty text when there is none. The criteria
// is not changed, so it can be rendered again, also with another field map.
std::string TDvCriteria::ToWhereSQL(const TDvFieldMapList* AFieldMap) const {
  if (FRootNode < 0) return "";
  return TRenderer(*this, AFieldMap).NodeToSQL(FRootNode);
}

// Takes the list apart at its commas, maps and checks each item, and joins them again. With "Name"
// mapped to cust_name, "Name DESC, Id" becomes "ORDER BY cust_name DESC, Id". Here the keyword is
// part of the result, unlike in ToWhereSQL.
std::string TDvCriteria::ToOrderBySQL(const TDvFieldMapList* AFieldMap) const {
  if (FOrderByList.empty()) return "";
  const TRenderer renderer(*this, AFieldMap);
  std::string items;
  size_t start = 0;
  while (start <= FOrderByList.size()) {
    size_t comma = FOrderByList.find(',', start);
    if (comma == std::string::npos) comma = FOrderByList.size();
    const std::string item = Trim(std::string_view(FOrderByList).substr(start, comma - start));
    // At the last item comma equals the length, so start passes the end and the loop stops.
    start = comma + 1;
    // Skips what doubled or trailing commas leave behind; a list made up of nothing else gives an
    // empty result.
    if (item.empty()) continue;
    const size_t blank = item.find(' ');
    const std::string name = item.substr(0, blank);
    // The suffix keeps its leading blank, so it can be appended directly to the column.
    const std::string suffix = blank == std::string::npos ? std::string() : item.substr(blank);
    const std::string column = renderer.ResolveFieldName(name);
    // The suffix goes into the SQL as it stands and cannot be a parameter, so anything beyond a
    // direction and a NULLS placement is refused.
    if (!IsOrderSuffix(suffix)) throw Exception(Format(SErrCriteriaUnsafeOrderSuffix, {Trim(suffix)}));
    if (!items.empty()) items += ", ";
    items += column;
    items += suffix;
  }
  return items.empty() ? std::string() : "ORDER BY " + items;
}
