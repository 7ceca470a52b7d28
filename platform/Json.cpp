/*
 * Implements the containers of the JSON value tree, a compact and an indented writer, and a parser
 * that builds the tree from the events of nlohmann-json. Containers own their children: Add takes
 * over a raw pointer, Extract gives one back. An object keeps its members in order in FMembers and
 * their positions by name in FIndex, and the two must change together. AsJSON and FormatJSON walk
 * the tree recursively and share WriteScalar and WriteString; ParseJSON lets TTreeBuilder attach
 * each value to the innermost open container. Reading and writing keep to the same nesting limit.
 */
#include "Json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

// ---------------------------------------------------------------------------------------------
// Values

TJSONData* TJSONData::Items(int aIndex) const {
  // Arrays and objects override this; it answers for values that have no elements.
  throw EJSON(Format("%s has no element %d", {ClassName(), aIndex}));
}

// Picks the narrowest class that holds the value: 2147483647 gives a TJSONIntegerNumber,
// 2147483648 a TJSONInt64Number. The caller owns the result.
TJSONNumber* CreateJSONInteger(int64_t aValue) {
  if (aValue >= std::numeric_limits<int32_t>::min() && aValue <= std::numeric_limits<int32_t>::max())
    return new TJSONIntegerNumber(static_cast<int32_t>(aValue));
  return new TJSONInt64Number(aValue);
}

namespace {

[[noreturn]] void IndexError(int aIndex, int aCount) {
  throw EJSON(Format("JSON index %d out of range (count %d)", {aIndex, aCount}));
}

}  // namespace

TJSONArray::~TJSONArray() = default;

TJSONData* TJSONArray::Clone() const {
  // Held by a unique_ptr while it fills, so a partial copy is freed when cloning an item raises.
  auto r = std::make_unique<TJSONArray>();
  for (const auto& item : FItems) r->Add(item->Clone());
  return r.release();
}

TJSONData* TJSONArray::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) IndexError(aIndex, Count());
  return FItems[static_cast<size_t>(aIndex)].get();
}

int TJSONArray::Add(TJSONData* aValue) {
  // Clone and the writers dereference each item without a check, so a null must not get in.
  if (!aValue) throw EJSON("Cannot add nil to a TJSONArray");
  FItems.emplace_back(aValue);
  return Count() - 1;
}

void TJSONArray::Delete(int aIndex) { delete Extract(aIndex); }

TJSONData* TJSONArray::Extract(int aIndex) {
  if (aIndex < 0 || aIndex >= Count()) IndexError(aIndex, Count());
  // Released before the erase, which would otherwise destroy the value about to be returned. The
  // caller owns it from here on.
  TJSONData* r = FItems[static_cast<size_t>(aIndex)].release();
  FItems.erase(FItems.begin() + aIndex);
  return r;
}

void TJSONArray::Clear() { FItems.clear(); }

TJSONObject::~TJSONObject() = default;

TJSONData* TJSONObject::Clone() const {
  auto r = std::make_unique<TJSONObject>();
  for (const auto& m : FMembers) r->Add(m.Name, m.Value->Clone());
  return r.release();
}

TJSONData* TJSONObject::Items(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) IndexError(aIndex, Count());
  return FMembers[static_cast<size_t>(aIndex)].Value.get();
}

const std::string& TJSONObject::Names(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) IndexError(aIndex, Count());
  return FMembers[static_cast<size_t>(aIndex)].Name;
}

// Takes ownership of aValue. A name already present keeps its position and has its old value
// destroyed: adding a=1, b=2, a=3 leaves a=3 at index 0, b=2 at index 1, and the last call returns
// 0.
int TJSONObject::Add(const std::string& aName, TJSONData* aValue) {
  if (!aValue) throw EJSON("Cannot add nil to a TJSONObject");
  std::unique_ptr<TJSONData> value(aValue);
  // The current size is the position a new member gets from the push_back below.
  auto [it, inserted] = FIndex.try_emplace(aName, FMembers.size());
  if (!inserted) {
    FMembers[it->second].Value = std::move(value);
    return static_cast<int>(it->second);
  }
  FMembers.push_back(TMember{aName, std::move(value)});
  return Count() - 1;
}

int TJSONObject::IndexOfName(std::string_view aName, bool aCaseInsensitive) const {
  if (!aCaseInsensitive) {
    auto it = FIndex.find(std::string(aName));
    return it == FIndex.end() ? -1 : static_cast<int>(it->second);
  }
  // FIndex knows exact spellings alone, so ignoring case needs a scan; the first member in order
  // wins when "Id" and "ID" both exist.
  for (size_t i = 0; i < FMembers.size(); ++i)
    if (SameText(FMembers[i].Name, aName)) return static_cast<int>(i);
  return -1;
}

TJSONData* TJSONObject::Find(std::string_view aName, bool aCaseInsensitive) const {
  int i = IndexOfName(aName, aCaseInsensitive);
  return i < 0 ? nullptr : FMembers[static_cast<size_t>(i)].Value.get();
}

void TJSONObject::Delete(int aIndex) { delete Extract(aIndex); }

TJSONData* TJSONObject::Extract(int aIndex) {
  if (aIndex < 0 || aIndex >= Count()) IndexError(aIndex, Count());
  TJSONData* r = FMembers[static_cast<size_t>(aIndex)].Value.release();
  FMembers.erase(FMembers.begin() + aIndex);
  // Members after the removed one move down by one, so their stored positions are stale and the
  // index is rebuilt. Each removal therefore costs time in proportion to the size of the object.
  FIndex.clear();
  for (size_t i = 0; i < FMembers.size(); ++i) FIndex.emplace(FMembers[i].Name, i);
  return r;
}

void TJSONObject::Clear() {
  FMembers.clear();
  FIndex.clear();
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

// aDepth counts the containers open at that point, the one about to be written included, so a
// container at the root is level 1. This also bounds the recursion of the writers.
void CheckWriteDepth(int aDepth) {
  if (aDepth > JSONMaxNestingDepth)
    throw EJSON(Format("Cannot write JSON nested deeper than %d levels", {JSONMaxNestingDepth}));
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well-formed (overlong
// forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Range allowed for the second byte. After E0 it starts at A0 and after F0 at 90, which shuts
  // out overlong forms; after ED it ends at 9F, which shuts out surrogates (ED A0 80 would be
  // U+D800); after F4 it ends at 8F, the limit of U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Escapes quotes, backslashes and control characters, and copies well-formed UTF-8 as it stands.
// When it raises, aOut already holds part of the string, so the caller must discard it.
void WriteString(std::string_view aText, std::string& aOut) {
  static const char kHex[] = "0123456789ABCDEF";
  aOut += '"';
  size_t i = 0;
  while (i < aText.size()) {
    const unsigned char c = static_cast<unsigned char>(aText[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(aText, i);
      if (n == 0)
        throw EJSON(Format("Cannot write a JSON string that is not valid UTF-8 (byte %d at offset %d)",
                           {static_cast<int>(c), static_cast<int64_t>(i)}));
      aOut.append(aText.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': aOut += "\\\""; break;
      case '\\': aOut += "\\\\"; break;
      case '\b': aOut += "\\b"; break;
      case '\f': aOut += "\\f"; break;
      case '\n': aOut += "\\n"; break;
      case '\r': aOut += "\\r"; break;
      case '\t': aOut += "\\t"; break;
      default:
        if (c < 0x20) {
          aOut += "\\u00";
          aOut += kHex[c >> 4];
          aOut += kHex[c & 0xF];
        } else {
          aOut += static_cast<char>(c);
        }
    }
    ++i;
  }
  aOut += '"';
}

void WriteScalar(const TJSONData* aData, std::string& aOut) {
  switch (aData->JSONType()) {
    case jtNull:
      aOut += "null";
      return;
    case jtBoolean:
      aOut += static_cast<const TJSONBoolean*>(aData)->Value() ? "true" : "false";
      return;
    case jtString:
      WriteString(static_cast<const TJSONString*>(aData)->Value(), aOut);
      return;
    case jtNumber: {
      const auto* n = static_cast<const TJSONNumber*>(aData);
      switch (n->NumberType()) {
        case ntInteger: aOut += std::to_string(static_cast<const TJSONIntegerNumber*>(n)->Value()); return;
        case ntInt64: aOut += std::to_string(static_cast<const TJSONInt64Number*>(n)->Value()); return;
        case ntFloat: aOut += FloatToJSONNumber(static_cast<const TJSONFloatNumber*>(n)->Value()); return;
      }
      break;
    }
    default:
      break;
  }
  // Reached by a JSONType or NumberType that the switches do not handle, so an unknown kind of
  // value raises instead of leaving a gap in the output.
  throw EJSON("Cannot write JSON value of class " + aData->ClassName());
}

// Gives "[1, 2]" for an array and "{ "a" : 1 }" for an object.
void WriteCompact(const TJSONData* aData, std::string& aOut, int aDepth) {
  const TJSONtype t = aData->JSONType();
  if (t == jtArray) {
    CheckWriteDepth(aDepth + 1);
    const auto* a = static_cast<const TJSONArray*>(aData);
    aOut += '[';
    for (int i = 0; i < a->Count(); ++i) {
      if (i > 0) aOut += ", ";
      WriteCompact(a->Items(i), aOut, aDepth + 1);
    }
    aOut += ']';
  } else if (t == jtObject) {
    CheckWriteDepth(aDepth + 1);
    const auto* o = static_cast<const TJSONObject*>(aData);
    // The general path would write "{  }" for an empty object. An empty array needs no such
    // branch, since its brackets have no inner blanks.
    if (o->Count() == 0) {
      aOut += "{}";
      return;
    }
    aOut += "{ ";
    for (int i = 0; i < o->Count(); ++i) {
      if (i > 0) aOut += ", ";
      WriteString(o->Names(i), aOut);
      aOut += " : ";
      WriteCompact(o->Items(i), aOut, aDepth + 1);
    }
    aOut += " }";
  } else {
    WriteScalar(aData, aOut);
  }
}

// Puts each element on its own line, indented by aIndentSize for each level. With size 2, an array
// in a member of the root object has its elements indented by 4 blanks and its closing bracket by
// 2; its opening bracket stays on the line of the member's name.
void WriteFormatted(const TJSONData* aData, std::string& aOut, int aIndentSize, int aDepth) {
  const TJSONtype t = aData->JSONType();
  if (t != jtArray && t != jtObject) {
    WriteScalar(aData, aOut);
    return;
  }
  CheckWriteDepth(aDepth + 1);
  const bool isObject = t == jtObject;
  const int n = aData->Count();
  if (n == 0) {
    aOut += isObject ? "{}" : "[]";
    return;
  }
  const std::string inner(static_cast<size_t>(aIndentSize) * static_cast<size_t>(aDepth + 1), ' ');
  aOut += isObject ? "{\n" : "[\n";
  for (int i = 0; i < n; ++i) {
    aOut += inner;
    if (isObject) {
      WriteString(static_cast<const TJSONObject*>(aData)->Names(i), aOut);
      aOut += " : ";
    }
    WriteFormatted(aData->Items(i), aOut, aIndentSize, aDepth + 1);
    if (i + 1 < n) aOut += ',';
    aOut += '\n';
  }
  aOut.append(static_cast<size_t>(aIndentSize) * static_cast<size_t>(aDepth), ' ');
  aOut += isObject ? '}' : ']';
}

}  // namespace

std::string TJSONData::AsJSON() const {
  std::string r;
  WriteCompact(this, r, 0);
  return r;
}

std::string TJSONData::FormatJSON(int aIndentSize) const {
  // A negative size would turn into a huge count in the cast to size_t. With 0 the line breaks
  // stay and the indentation goes.
  if (aIndentSize < 0) aIndentSize = 0;
  std::string r;
  WriteFormatted(this, r, aIndentSize, 0);
  return r;
}

std::string StringToJSONLiteral(std::string_view aText) {
  std::string r;
  r.reserve(aText.size() + 2);
  WriteString(aText, r);
  return r;
}

std::string FloatToJSONNumber(double aValue) {
  // JSON has no notation for NaN or infinities, so they raise here instead of giving text that no
  // parser accepts.
  if (!std::isfinite(aValue))
    throw EJSON(std::string("Cannot write ") + (std::isnan(aValue) ? "NaN" : "an infinite value") +
                " as a JSON number");
  return FloatToScientific(aValue);
}

// ---------------------------------------------------------------------------------------------
// Parser: nlohmann-json's SAX events build the tree.

namespace {

using njson = nlohmann::json;

// Keeps a message printable ASCII (parser messages quote the offending input).
std::string PrintableMessage(std::string_view aText) {
  // Other bytes become "\x" and two hex digits: the UTF-8 form of "é" shows as "\xC3\xA9".
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char ch : aText) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      r += ch;
    } else {
      r += "\\x";
      r += kHex[c >> 4];
      r += kHex[c & 0xF];
    }
  }
  return r;
}

// Receives the parser's events; the method names and signatures are those the library's SAX
// interface asks for, and returning false stops the parse. Values go to the container on top of
// FStack, or become the root when the stack is empty. FStack does not own its pointers: each
// container belongs to its parent or to FRoot.
class TTreeBuilder {
public:
  bool null() { return Put(new TJSONNull()); }
  bool boolean(bool aValue) { return Put(new TJSONBoolean(aValue)); }
  bool number_integer(njson::number_integer_t aValue) { return Put(CreateJSONInteger(aValue)); }
  bool number_unsigned(njson::number_unsigned_t aValue) {
    // Integers beyond the signed 64-bit range become floating-point and may lose digits:
    // 18446744073709551615 is stored as 18446744073709551616.
    if (aValue <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Put(CreateJSONInteger(static_cast<int64_t>(aValue)));
    return Put(new TJSONFloatNumber(static_cast<double>(aValue)));
  }
  bool number_float(njson::number_float_t aValue, const njson::string_t& aToken) {
    if (!std::isfinite(aValue)) return Fail("number out of range: " + aToken);
    return Put(new TJSONFloatNumber(aValue));
  }
  bool string(njson::string_t& aValue) { return Put(new TJSONString(std::move(aValue))); }
  bool binary(njson::binary_t&) { return Fail("binary values are not JSON"); }
  bool key(njson::string_t& aName) {
    // Kept until the member's value arrives and Put uses it. A nested object may overwrite it,
    // because Open has by then stored that object under its own name.
    FKey = std::move(aName);
    return true;
  }
  bool start_object(std::size_t) { return Open(new TJSONObject()); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(new TJSONArray()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const njson::exception& aError) {
    std::string_view msg = aError.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg.front() == '[') {
      size_t end = msg.find("] ");
      if (end != std::string_view::npos) msg.remove_prefix(end + 2);
    }
    return Fail(std::string(msg));
  }

  std::unique_ptr<TJSONData> TakeRoot() { return std::move(FRoot); }
  const std::string& Error() const { return FError; }

private:
  bool Fail(const std::string& aMessage) {
    // The first failure is kept, so a later one cannot hide the cause.
    if (FError.empty()) FError = PrintableMessage(aMessage);
    return false;
  }

  // Takes ownership at once. A repeated name in an object goes through TJSONObject::Add, so the
  // last value wins at the first position.
  bool Put(TJSONData* aValue) {
    std::unique_ptr<TJSONData> value(aValue);
    if (FStack.empty()) {
      FRoot = std::move(value);
    } else if (TJSONData* top = FStack.back(); top->JSONType() == jtArray) {
      static_cast<TJSONArray*>(top)->Add(value.release());
    } else {
      static_cast<TJSONObject*>(top)->Add(FKey, value.release());
    }
    return true;
  }

  bool Open(TJSONData* aContainer) {
    std::unique_ptr<TJSONData> c(aContainer);
    // Tested before the push: a container may bring the stack up to JSONMaxNestingDepth but not
    // past it, which matches CheckWriteDepth, so a tree that parses is not too deep to write.
    if (static_cast<int>(FStack.size()) >= JSONMaxNestingDepth)
      return Fail(Format("nesting deeper than %d levels", {JSONMaxNestingDepth}));
    // Ownership goes to the parent or to FRoot here; aContainer stays usable as a plain pointer
    // for the stack.
    Put(c.release());
    FStack.push_back(aContainer);
    return true;
  }

  bool Close() {
    FStack.pop_back();
    return true;
  }

  std::unique_ptr<TJSONData> FRoot;
  std::vector<TJSONData*> FStack;
  std::string FKey;
  std::string FError;
};

bool IsBlank(std::string_view aText) {
  for (char c : aText)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

// Empty or blank text gives a null pointer, not an error, so callers must test the result. Other
// text that is not one complete JSON value raises EJSONParser.
std::unique_ptr<TJSONData> ParseJSON(std::string_view aText) {
  if (IsBlank(aText)) return nullptr;
  // The parser would take a NUL for the end of the text and accept what stands before it.
  if (const size_t nul = aText.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = aText.substr(0, nul);
    const size_t lineStart = before.rfind('\n');
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const size_t column = nul - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    throw EJSONParser(Format("parse error at line %d, column %d: unexpected NUL character",
                             {static_cast<int64_t>(line), static_cast<int64_t>(column)}));
  }
  TTreeBuilder builder;
  // The last two arguments make the parser refuse text after the value and refuse comments.
  const bool ok = njson::sax_parse(aText.data(), aText.data() + aText.size(), &builder,
                                   njson::input_format_t::json, true, false);
  if (!ok) throw EJSONParser(builder.Error().empty() ? std::string("invalid JSON") : builder.Error());
  auto root = builder.TakeRoot();
  if (!root) throw EJSONParser("invalid JSON");
  return root;
}

// The caller owns the result, which is null for blank text.
TJSONData* GetJSON(std::string_view aText) { return ParseJSON(aText).release(); }
