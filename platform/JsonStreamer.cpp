/*
 * Turns objects, collections and variants into JSON trees and fills existing objects and
 * collections from such trees, driven by the run-time property information of each class. On the
 * way out, StreamObject visits the properties and StreamProperty picks a JSON value by property
 * kind, calling back into StreamObject or StreamCollection for nested objects. On the way in,
 * TReader walks the JSON members, looks up the property of that name and converts the value to the
 * property's kind. Loading takes two walks over the same tree, one that checks and one that
 * writes, and the second records its changes in a TLoadLog. The caller must end a successful load
 * with Commit, because a log destroyed without it sets the target back. JSONMaxNestingDepth bounds
 * the output, with the outermost value counted as level 1.
 */
#include "JsonStreamer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace {

// Called wherever an array or object is about to be opened, with the level it would have: 512
// passes and 513 raises. Scalars open no level and are not checked.
void CheckStreamDepth(int aDepth) {
  if (aDepth > JSONMaxNestingDepth)
    throw EJSON(Format("Cannot stream objects nested deeper than %d levels", {JSONMaxNestingDepth}));
}

std::unique_ptr<TJSONData> FloatValue(double aValue) {
  // Called just for its exception: FloatToJSONNumber raises for NaN and infinities, so the number
  // is refused here and not later when the tree is written.
  if (!std::isfinite(aValue)) FloatToJSONNumber(aValue);  // raises
  return std::make_unique<TJSONFloatNumber>(aValue);
}

std::unique_ptr<TJSONData> VariantValue(const Variant& aValue, int aDepth);

std::unique_ptr<TJSONData> VariantArrayValue(const Variant& aValue, int aDim, std::vector<int64_t>& aIndex,
                                             int aDepth) {
  CheckStreamDepth(aDepth);
  auto r = std::make_unique<TJSONArray>();
  const int dims = aValue.DimCount();
  // Dimensions count from 1 while aIndex counts from 0. An empty dimension has a high bound below
  // its low bound, so the loop does not run and the result is an empty array.
  for (int64_t i = aValue.LowBound(aDim); i <= aValue.HighBound(aDim); ++i) {
    aIndex[static_cast<size_t>(aDim - 1)] = i;
    // Only the last dimension holds elements. An element may be an array variant itself, in which
    // case VariantValue starts again with an index of its own, one level deeper.
    if (aDim < dims)
      r->Add(VariantArrayValue(aValue, aDim + 1, aIndex, aDepth + 1));
    else
      r->Add(VariantValue(aValue.GetElement(aIndex), aDepth + 1));
  }
  return r;
}

std::unique_ptr<TJSONData> VariantValue(const Variant& aValue, int aDepth) {
  // Tested before the switch because an array needs its bounds walked, whatever the type of its
  // elements.
  if (aValue.IsArray()) {
    std::vector<int64_t> index(static_cast<size_t>(aValue.DimCount()));
    return VariantArrayValue(aValue, 1, index, aDepth);
  }
  switch (aValue.VType()) {
    case varEmpty: case varNull:
      return std::make_unique<TJSONNull>();
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return std::unique_ptr<TJSONData>(CreateJSONInteger(aValue.AsInt64()));
    case varQWord: {
      // Taken through its text, so that a value above 9223372036854775807 is refused instead of
      // wrapping round to a negative number.
      const std::string text = aValue.AsString();
      int64_t v;
      if (!TryStrToInt64(text, v)) throw EJSON("Variant value " + text + " is out of the range of a JSON integer");
      return std::unique_ptr<TJSONData>(CreateJSONInteger(v));
    }
    // A currency or date becomes a plain number here, and ValueToVariant gives it back as a
    // double; the original variant type is not kept.
    case varSingle: case varDouble: case varCurrency: case varDate:
      return FloatValue(aValue.AsDouble());
    case varBoolean:
      return std::make_unique<TJSONBoolean>(aValue.AsBoolean());
    case varOleStr: case varString: case varUString:
      return std::make_unique<TJSONString>(aValue.AsString());
    default:
      throw EJSON(Format("Cannot stream a variant of type %d", {static_cast<int>(aValue.VType())}));
  }
}

// The reverse of VariantValue, for a value that must not be nil. A number keeps the width its JSON
// node has, so the variant may come back with another integer type than it had. Nested arrays
// become variants inside the elements of a one-dimensional array, not further dimensions.
Variant ValueToVariant(const TJSONData* aData) {
  switch (aData->JSONType()) {
    case jtNull:
      return Variant::Null();
    case jtBoolean:
      return Variant(static_cast<const TJSONBoolean*>(aData)->Value());
    case jtString:
      return Variant(static_cast<const TJSONString*>(aData)->Value());
    case jtNumber:
      switch (static_cast<const TJSONNumber*>(aData)->NumberType()) {
        case ntInteger: return Variant(static_cast<const TJSONIntegerNumber*>(aData)->Value());
        case ntInt64: return Variant(static_cast<const TJSONInt64Number*>(aData)->Value());
        case ntFloat: return Variant(static_cast<const TJSONFloatNumber*>(aData)->Value());
      }
      break;
    case jtArray: {
      const int n = aData->Count();
      // Without elements the bounds are 0 and -1, the same empty range for which VariantArrayValue
      // writes an empty array.
      Variant r = Variant::CreateArray({{0, n - 1}}, varVariant);
      for (int i = 0; i < n; ++i) r.PutElement({i}, ValueToVariant(aData->Items(i)));
      return r;
    }
    default:
      break;
  }
  // Reached for a JSON object, which has no counterpart among the variants built here. An object
  // inside an array ends up here too and fails the whole conversion.
  throw EJSON("Cannot read a " + aData->ClassName() + " into a variant");
}

}  // namespace

std::unique_ptr<TJSONData> VariantToJSONValue(const Variant& aValue) { return VariantValue(aValue, 1); }

Variant JSONValueToVariant(const TJSONData* aData) {
  if (!aData) throw EJSON("Cannot read a nil JSON value into a variant");
  return ValueToVariant(aData);
}

// ---------------------------------------------------------------------------------------------
// Streamer

std::unique_ptr<TJSONObject> TJSONStreamer::ObjectToJSON(const TObject* aObject) {
  if (!aObject) throw EJSON("Cannot stream a nil object");
  // A call that raised has skipped its pop_back and left entries behind. Without this, streaming
  // the same object again would report that it contains itself.
  FPath.clear();
  return StreamObject(aObject, 1);
}

std::unique_ptr<TJSONArray> TJSONStreamer::CollectionToJSON(const TCollection* aCollection) {
  if (!aCollection) throw EJSON("Cannot stream a nil collection");
  FPath.clear();
  return StreamCollection(aCollection, 1);
}

std::unique_ptr<TJSONObject> TJSONStreamer::StreamObject(const TObject* aObject, int aDepth) {
  CheckStreamDepth(aDepth);
  // FPath holds just the objects that are open at this moment, from the root down to the parent.
  // An object reached twice side by side is therefore written twice; one that is its own ancestor
  // would recurse without end and is refused.
  if (std::find(FPath.begin(), FPath.end(), aObject) != FPath.end())
    throw EJSON("Cannot stream an object of class " + aObject->ClassName() + " that contains itself");
  FPath.push_back(aObject);
  auto r = std::make_unique<TJSONObject>();
  if (const auto* strings = dynamic_cast<const TStrings*>(aObject)) {
    // A string list that is streamed as an object of its own needs an object around its text.
    // ReadObject looks for this member name, while a list held in a property is written as a bare
    // string.
    r->Add("Strings", new TJSONString(strings->Text()));
  } else {
    for (PPropInfo p : GetSortedPropList(aObject->ClassType())) {
      // Properties that can be read but not written are streamed as well; ReadProperty passes over
      // those that are not of class type when the text is loaded.
      if (p->Kind() == tkMethod || !p->CanRead) continue;
      r->Add(p->Name, StreamProperty(aObject, p, aDepth));
    }
  }
  FPath.pop_back();
  return r;
}

std::unique_ptr<TJSONArray> TJSONStreamer::StreamCollection(const TCollection* aCollection, int aDepth) {
  CheckStreamDepth(aDepth);
  // Collections share FPath with the objects, so a cycle that runs through a collection and its
  // items is found as well.
  if (std::find(FPath.begin(), FPath.end(), aCollection) != FPath.end())
    throw EJSON("Cannot stream an object of class " + aCollection->ClassName() + " that contains itself");
  FPath.push_back(aCollection);
  auto r = std::make_unique<TJSONArray>();
  for (TCollectionItem* item : *aCollection) r->Add(StreamObject(item, aDepth + 1));
  FPath.pop_back();
  return r;
}

// Chooses the form of an object held in a property, and ReadObjectProperty expects the same forms
// back: text for a string list, an array for a collection, an object for the rest. The special
// classes are tested first, since StreamObject would take them too.
std::unique_ptr<TJSONData> TJSONStreamer::StreamObjectValue(const TObject* aValue, int aDepth) {
  if (!aValue) return std::make_unique<TJSONNull>();
  if (const auto* strings = dynamic_cast<const TStrings*>(aValue))
    return std::make_unique<TJSONString>(strings->Text());
  if (const auto* coll = dynamic_cast<const TCollection*>(aValue)) return StreamCollection(coll, aDepth);
  // A component that is not a sub-component is merely referred to. Writing its name instead of its
  // content keeps the output from following references to objects that live elsewhere.
  if (const auto* comp = dynamic_cast<const TComponent*>(aValue); comp && !comp->IsSubComponent())
    return std::make_unique<TJSONString>(comp->Name());
  return StreamObject(aValue, aDepth);
}

std::unique_ptr<TJSONData> TJSONStreamer::StreamProperty(const TObject* aObject, PPropInfo aProp, int aDepth) {
  switch (aProp->Kind()) {
    case tkInteger: case tkInt64:
      return std::unique_ptr<TJSONData>(CreateJSONInteger(GetOrdProp(aObject, aProp)));
    case tkQWord: {
      const int64_t v = GetOrdProp(aObject, aProp);
      // A 64-bit unsigned value with its top bit set, that is 2^63 or more, shows up as a negative
      // int64_t and has no JSON integer here.
      if (v < 0)
        throw EJSON(Format("Property \"%s\" of %s: value out of the range of a JSON integer",
                           {aProp->Name, aObject->ClassName()}));
      return std::unique_ptr<TJSONData>(CreateJSONInteger(v));
    }
    case tkChar: case tkWChar: case tkUChar: {
      int64_t v = GetOrdProp(aObject, aProp);
      if (aProp->Kind() == tkChar && v < 0 && v >= -128) v += 256;  // a signed char's byte
      // For a tkChar, -23 has become 233 by now, so the message names the byte. A lone byte above
      // 0x7F is not valid UTF-8, which the JSON writers refuse.
      if (v < 0 || v > 0x7F)
        throw EJSON(Format("Property \"%s\" of %s: character %d is not ASCII",
                           {aProp->Name, aObject->ClassName(), v}));
      return std::make_unique<TJSONString>(std::string(1, static_cast<char>(v)));
    }
    case tkEnumeration:
      return std::make_unique<TJSONString>(GetEnumProp(aObject, aProp));
    case tkBool:
      return std::make_unique<TJSONBoolean>(GetOrdProp(aObject, aProp) != 0);
    case tkSet: {
      // The set opens an array of its own inside the object, hence one level more than aDepth.
      CheckStreamDepth(aDepth + 1);
      const uint64_t bits = static_cast<uint64_t>(GetOrdProp(aObject, aProp));
      const TTypeInfo* e = aProp->PropType->CompType;
      auto r = std::make_unique<TJSONArray>();
      // Bit i stands for the enumeration value with ordinal i. Bits 0 and 2, the value 5, give an
      // array of two names, from which the reader rebuilds 1 | 4 = 5. The loop stops at 32
      // elements or at the last name, whichever comes first.
      for (int64_t i = 0; i < 32 && i < static_cast<int64_t>(e->EnumNames.size()); ++i)
        if (bits & (uint64_t(1) << i)) r->Add(new TJSONString(GetEnumName(e, i)));
      return r;
    }
    case tkFloat: {
      const double v = GetFloatProp(aObject, aProp);
      // Checked here as well as in FloatValue so that the message can name the property and the
      // class.
      if (!std::isfinite(v))
        throw EJSON(Format("Property \"%s\" of %s: cannot write %s as a JSON number",
                           {aProp->Name, aObject->ClassName(), std::isnan(v) ? "NaN" : "an infinite value"}));
      return std::make_unique<TJSONFloatNumber>(v);
    }
    case tkSString: case tkLString: case tkAString: case tkWString: case tkUString:
      return std::make_unique<TJSONString>(GetStrProp(aObject, aProp));
    case tkVariant:
      // The value lies one level below the object that holds the property, so an array in a
      // variant counts from aDepth + 1.
      return VariantValue(GetVariantProp(aObject, aProp), aDepth + 1);
    case tkClass:
      return StreamObjectValue(GetObjectProp(aObject, aProp), aDepth + 1);
    default:
      throw EJSON(Format("Property \"%s\" of %s: kind %s cannot be streamed",
                         {aProp->Name, aObject->ClassName(), TypeKindName(aProp->Kind())}));
  }
}

// ---------------------------------------------------------------------------------------------
// Destreamer. Every reader runs twice: first with aApply false, which checks the input against
// the target (creating scratch objects where the target holds none) and changes nothing; then
// with aApply true, which sets the values. The second pass keeps a log of how to undo what it
// did, so that a setter that raises part-way leaves the target as it was.

namespace {

const char* JSONTypeName(const TJSONData* aData) { return aData->ClassName().c_str(); }

[[noreturn]] void PropError(TClass aClass, PPropInfo aProp, const std::string& aText) {
  throw EJSON(Format("Cannot read property \"%s\" of %s: %s", {aProp->Name, aClass->ClassName(), aText}));
}

// Does not return, which lets a caller use the converted pointer right after its test without an
// else branch.
[[noreturn]] void Mismatch(TClass aClass, PPropInfo aProp, const char* aExpected, const TJSONData* aValue) {
  PropError(aClass, aProp, Format("expected %s but got %s", {aExpected, JSONTypeName(aValue)}));
}

// Accepts integer nodes only. A float node is refused even when its value is whole, and so is an
// integer beyond 64 bits, since the parser delivers that as a float.
bool IntegerValue(const TJSONData* aValue, int64_t& aResult) {
  if (const auto* i = dynamic_cast<const TJSONIntegerNumber*>(aValue)) {
    aResult = i->Value();
    return true;
  }
  if (const auto* i = dynamic_cast<const TJSONInt64Number*>(aValue)) {
    aResult = i->Value();
    return true;
  }
  return false;
}

// What the applying pass did to the target: how to set each change back, and what to free once
// the load has succeeded (the items a collection held before it was refilled).
class TLoadLog {
public:
  TLoadLog() = default;
  // A copy would hold the same actions and run them a second time when destroyed.
  TLoadLog(const TLoadLog&) = delete;
  TLoadLog& operator=(const TLoadLog&) = delete;
  // Undoes if neither Commit nor Undo ran (the load raised).
  ~TLoadLog() { Undo(); }

  void OnUndo(std::function<void()> aAction) { FUndo.push_back(std::move(aAction)); }
  void OnCommit(std::function<void()> aAction) { FCommit.push_back(std::move(aAction)); }

  void Commit() {
    // Dropped first: from here on the load counts as done, and neither the destructor nor an
    // action that raises can set the target back.
    FUndo.clear();
    std::vector<std::function<void()>> actions;
    actions.swap(FCommit);
    for (auto& a : actions) a();
  }
  // Latest change first. Best effort: a setter that raises again does not stop the others.
  void Undo() {
    // The set-aside items are about to go back into their collection, so the actions that would
    // free them must not run.
    FCommit.clear();
    std::vector<std::function<void()>> actions;
    // Moving the list out leaves FUndo empty, so a second call, such as the one from the
    // destructor, does nothing.
    actions.swap(FUndo);
    // Backwards, because later changes may rest on earlier ones. If a property went from 1 to 2
    // and then to 3, the log holds 1 and then 2, and running it from the end finishes with 1.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
      try {
        (*it)();
      } catch (...) {
      }
    }
  }

private:
  std::vector<std::function<void()>> FUndo;
  std::vector<std::function<void()>> FCommit;
};

// One walk for both passes: ReadObject hands each member to ReadProperty, which converts scalars
// itself and sends class properties to ReadObjectProperty, and that leads back to ReadObject or
// ReadCollection. Conversions and range checks run in both passes; FApply guards the writes.
class TReader {
public:
  // aLog: where the applying pass records its changes; nil for the checking pass.
  TReader(bool aApply, TLoadLog* aLog = nullptr) : FApply(aApply), FLog(aLog) {}

  void ReadObject(const TJSONObject* aJSON, TObject* aObj) {
    TClass cls = aObj->ClassType();
    if (auto* strings = dynamic_cast<TStrings*>(aObj)) {
      const TJSONData* v = aJSON->Find("Strings", true);
      if (!v || v->IsNull()) return;
      if (v->JSONType() != jtString)
        throw EJSON(Format("Cannot read member \"Strings\" of %s: expected TJSONString but got %s",
                           {cls->ClassName(), JSONTypeName(v)}));
      if (FApply) SetText(strings, static_cast<const TJSONString*>(v)->Value());
      return;
    }
    for (int i = 0; i < aJSON->Count(); ++i) {
      PPropInfo p = cls->FindProperty(aJSON->Names(i));
      // Members without a matching property are ignored, so text with additional members still
      // loads.
      if (!p) continue;
      const TJSONData* v = aJSON->Items(i);
      // A null leaves the property as it is, whatever its kind: a present object is not released
      // and a variant is not set to Null.
      if (v->IsNull()) continue;
      ReadProperty(aObj, cls, p, v);
    }
  }

  void ReadCollection(const TJSONData* aJSON, TCollection* aColl) {
    if (aJSON->JSONType() != jtArray)
      throw EJSON(Format("Cannot read a %s into the collection %s: expected TJSONArray",
                         {JSONTypeName(aJSON), aColl->ClassName()}));
    TClass itemClass = aColl->ItemClass();
    if (!itemClass) throw EJSON("Cannot read into the collection " + aColl->ClassName() + ": it has no item class");
    // All elements are tested before the old items are taken out. A null element is refused as
    // well, since each element has to become an item.
    for (int i = 0; i < aJSON->Count(); ++i)
      if (aJSON->Items(i)->JSONType() != jtObject)
        throw EJSON(Format("Cannot read element %d into the collection %s: expected TJSONObject but got %s",
                           {i, aColl->ClassName(), JSONTypeName(aJSON->Items(i))}));
    if (!FApply) {
      // An empty array creates no items, so it is accepted even when the item class is abstract.
      if (aJSON->Count() == 0) return;
      if (itemClass->IsAbstract())
        throw EJSON("Cannot create items of the abstract class " + itemClass->ClassName());
      // One scratch item serves for all elements: the checking pass sets nothing on it, so no
      // element can affect the next.
      TOwned<TObject> scratch(itemClass->Create());
      for (int i = 0; i < aJSON->Count(); ++i) ReadObject(static_cast<const TJSONObject*>(aJSON->Items(i)), scratch.get());
      return;
    }
    aColl->BeginUpdate();
    // Calls EndUpdate on every way out, exceptions included. The log belongs to the caller, so its
    // undo runs after the update has been closed.
    struct TEnd {
      TCollection* C;
      ~TEnd() { C->EndUpdate(); }
    } end{aColl};
    if (FLog) {
      // The old items are kept aside until the whole load has succeeded.
      auto taken = std::make_shared<TCollection::TTakenItems>(aColl->TakeItems());
      // Undo and commit share one list of items, and just one of the two will run: the first puts
      // the items back, the second frees them.
      FLog->OnUndo([aColl, taken] { aColl->PutBackItems(*taken); });
      FLog->OnCommit([aColl, taken] { aColl->FreeTakenItems(*taken); });
    } else {
      // While applying, the log is nil only inside an object that this load created, so there are
      // no earlier items worth keeping.
      aColl->Clear();
    }
    // New items go with the collection's undo as a whole.
    TUnlogged unlogged(*this);
    for (int i = 0; i < aJSON->Count(); ++i)
      ReadObject(static_cast<const TJSONObject*>(aJSON->Items(i)), aColl->Add());
  }

private:
  // Changes to objects that the load itself creates need no undo: on failure the objects go.
  struct TUnlogged {
    TReader& R;
    TLoadLog* Saved;
    // Saves whatever is there, possibly nil. When guards are nested, the inner one puts nil back
    // and logging stays off until the outermost one ends.
    explicit TUnlogged(TReader& aReader) : R(aReader), Saved(aReader.FLog) { R.FLog = nullptr; }
    ~TUnlogged() { R.FLog = Saved; }
  };

  // Sets a property through its typed setter, first noting how to set the present value back.
  template <class T, class TGet, class TSet>
  void Put(TObject* aObj, PPropInfo aProp, const T& aValue, TGet aGet, TSet aSet) {
    // The old value is fetched and logged before the setter runs, so a setter that raises after
    // changing part of the state is undone too.
    if (FLog && aProp->CanRead) {
      T old = aGet(aObj, aProp);
      FLog->OnUndo([aObj, aProp, aSet, old = std::move(old)] { aSet(aObj, aProp, old); });
    }
    aSet(aObj, aProp, aValue);
  }
  void PutOrd(TObject* aObj, PPropInfo aProp, int64_t aValue) {
    Put<int64_t>(aObj, aProp, aValue, &GetOrdProp, &SetOrdProp);
  }
  void SetText(TStrings* aStrings, const std::string& aText) {
    // The text is read while the capture is built, before the new text replaces it.
    if (FLog) FLog->OnUndo([aStrings, old = aStrings->Text()] { aStrings->SetText(old); });
    aStrings->SetText(aText);
  }

  // Each case first converts and checks the value and writes last, under FApply. The checking pass
  // thus meets the same type and range errors without touching the object.
  void ReadProperty(TObject* aObj, TClass aClass, PPropInfo aProp, const TJSONData* aValue) {
    const TTypeKind kind = aProp->Kind();
    if (kind == tkMethod) return;
    // Comes before the CanWrite test because an object behind a read-only property can still be
    // filled in place.
    if (kind == tkClass) {
      ReadObjectProperty(aObj, aClass, aProp, aValue);
      return;
    }
    // Skipped without looking at the value: the streamer writes read-only properties too, and its
    // output should load again.
    if (!aProp->CanWrite) return;
    const TTypeInfo* t = aProp->PropType;
    switch (kind) {
      case tkInteger: case tkInt64: case tkQWord: {
        int64_t v;
        if (!IntegerValue(aValue, v)) Mismatch(aClass, aProp, "an integer", aValue);
        // The bounds come from the property's type. With bounds 0 and 255, a value of 256 is
        // refused before a setter could cut it down.
        if (v < t->MinValue || v > t->MaxValue) PropError(aClass, aProp, Format("value %d is out of range", {v}));
        if (FApply) PutOrd(aObj, aProp, v);
        return;
      }
      case tkChar: case tkWChar: case tkUChar: {
        const auto* s = dynamic_cast<const TJSONString*>(aValue);
        // The size counts bytes, so a character beyond ASCII, which takes at least two bytes in
        // UTF-8, is refused here. The test below still matters for a string built in code from a
        // single high byte.
        if (!s || s->Value().size() != 1) Mismatch(aClass, aProp, "a string of one character", aValue);
        const int64_t v = static_cast<unsigned char>(s->Value()[0]);
        if (v > 0x7F || v < t->MinValue || v > t->MaxValue)
          PropError(aClass, aProp, Format("character %d is out of range", {v}));
        if (FApply) PutOrd(aObj, aProp, v);
        return;
      }
      case tkEnumeration: {
        const auto* s = dynamic_cast<const TJSONString*>(aValue);
        if (!s) Mismatch(aClass, aProp, "an enumeration name", aValue);
        const int64_t v = GetEnumValue(t, s->Value());
        if (v < 0) PropError(aClass, aProp, "unknown enumeration name \"" + s->Value() + "\"");
        if (FApply) PutOrd(aObj, aProp, v);
        return;
      }
      case tkBool: {
        const auto* b = dynamic_cast<const TJSONBoolean*>(aValue);
        if (!b) Mismatch(aClass, aProp, "a Boolean", aValue);
        if (FApply) PutOrd(aObj, aProp, b->Value() ? 1 : 0);
        return;
      }
      case tkSet: {
        if (aValue->JSONType() != jtArray) Mismatch(aClass, aProp, "an array of names", aValue);
        uint64_t bits = 0;
        for (int i = 0; i < aValue->Count(); ++i) {
          const auto* s = dynamic_cast<const TJSONString*>(aValue->Items(i));
          if (!s) Mismatch(aClass, aProp, "an array of names", aValue->Items(i));
          const int64_t v = GetEnumValue(t->CompType, s->Value());
          // Ordinals from 32 up are refused, the same limit as when a set is written. A name given
          // twice merely sets its bit again.
          if (v < 0 || v >= 32) PropError(aClass, aProp, "unknown set member \"" + s->Value() + "\"");
          bits |= uint64_t(1) << v;
        }
        if (FApply) PutOrd(aObj, aProp, static_cast<int64_t>(bits));
        return;
      }
      case tkFloat: {
        // Any number node will do, integers included, so 3 can be read into a float property.
        const auto* n = dynamic_cast<const TJSONNumber*>(aValue);
        if (!n) Mismatch(aClass, aProp, "a number", aValue);
        const double v = n->AsFloat();
        // For example 1E39 fits a double but not a Single, whose largest value is about 3.4E38.
        if (t->FloatType == ftSingle && std::fabs(v) > FLT_MAX)
          PropError(aClass, aProp, "value is out of the range of Single");
        if (FApply) Put<double>(aObj, aProp, v, &GetFloatProp, &SetFloatProp);
        return;
      }
      case tkSString: case tkLString: case tkAString: case tkWString: case tkUString: {
        const auto* s = dynamic_cast<const TJSONString*>(aValue);
        if (!s) Mismatch(aClass, aProp, "a string", aValue);
        if (FApply) Put<std::string>(aObj, aProp, s->Value(), &GetStrProp, &SetStrProp);
        return;
      }
      case tkVariant: {
        Variant v;
        try {
          // Converted in the checking pass as well, so a JSON object inside the value is found
          // before anything has changed. The error is raised again with the name of the property
          // added.
          v = ValueToVariant(aValue);
        } catch (const EJSON& e) {
          PropError(aClass, aProp, e.Message());
        }
        if (FApply) Put<Variant>(aObj, aProp, v, &GetVariantProp, &SetVariantProp);
        return;
      }
      default:
        PropError(aClass, aProp, "kind " + TypeKindName(kind) + " cannot be read");
    }
  }

  void ReadObjectProperty(TObject* aObj, TClass aClass, PPropInfo aProp, const TJSONData* aValue) {
    TObject* cur = aProp->CanRead ? GetObjectProp(aObj, aProp) : nullptr;
    // The class of the object actually held decides, so a descendant is read with its own
    // properties; the declared class counts only when the property is nil or cannot be read.
    TClass cls = cur ? cur->ClassType() : aProp->PropType->ClassType();
    if (!cls) PropError(aClass, aProp, "the property has no class");
    const bool isStrings = cls->InheritsFrom(TStrings::StaticClass());
    const bool isCollection = cls->InheritsFrom(TCollection::StaticClass());
    // A component held by reference is written as its name, which is not looked up again.
    if (!isStrings && cls->IsComponent() && aValue->JSONType() == jtString) return;
    // The required JSON type follows the forms that StreamObjectValue writes.
    if (isStrings) {
      if (aValue->JSONType() != jtString) Mismatch(aClass, aProp, "TJSONString", aValue);
    } else if (isCollection) {
      if (aValue->JSONType() != jtArray) Mismatch(aClass, aProp, "TJSONArray", aValue);
    } else if (aValue->JSONType() != jtObject) {
      Mismatch(aClass, aProp, "TJSONObject", aValue);
    }
    // A load fills only what the object owns. Of components that is a sub-component: one it
    // refers to is not written, and none is made for a nil reference (nobody would free it).
    // The text aimed at them is still checked.
    if (FApply && !isStrings && !isCollection && cls->IsComponent()) {
      // With a nil property the cast gives nil as well, so both a missing component and a merely
      // referenced one end here.
      const auto* comp = dynamic_cast<const TComponent*>(cur);
      if (!comp || !comp->IsSubComponent()) return;
    }

    // Holds the object made for a nil property: in the checking pass a scratch object that is
    // freed on return, in the applying pass the new value until the property has taken it.
    TOwned<TObject> created;
    TObject* target = cur;
    if (!target) {
      // A nil property without a setter could not receive a new object, so its value is passed
      // over.
      if (!aProp->CanWrite) return;
      if (cls->IsAbstract()) PropError(aClass, aProp, "cannot create an object of the abstract class " + cls->ClassName());
      created.reset(cls->Create());
      target = created.get();
    }
    {
      // The inner block ends the guard before the new object is stored. If it were still active
      // further down, FLog would be nil and the assignment would go unlogged.
      std::optional<TUnlogged> unlogged;
      if (created) unlogged.emplace(*this);
      if (isStrings) {
        if (FApply) SetText(static_cast<TStrings*>(target), static_cast<const TJSONString*>(aValue)->Value());
      } else if (isCollection) {
        ReadCollection(aValue, static_cast<TCollection*>(target));
      } else {
        ReadObject(static_cast<const TJSONObject*>(aValue), target);
      }
    }
    if (created && FApply) {
      // Released only after the setter has returned; if the setter raises, created still frees the
      // object.
      SetObjectProp(aObj, aProp, created.get());
      TObject* obj = created.release();
      if (FLog)
        FLog->OnUndo([aObj, aProp, obj] {
          // The property is set to nil before the object is freed, so it is not left pointing at
          // freed memory.
          SetObjectProp(aObj, aProp, nullptr);
          obj->Free();
        });
    }
  }

  bool FApply;
  // Nil in the checking pass, and for a time in the applying pass while a TUnlogged is active.
  TLoadLog* FLog;
};

}  // namespace

void TJSONDeStreamer::JSONToObject(const TJSONObject* aJSON, TObject* aObject) {
  if (!aJSON) throw EJSON("Cannot read a nil JSON object");
  if (!aObject) throw EJSON("Cannot read JSON into a nil object");
  // Runs over the whole tree first: a wrong type in the last member raises here, before the first
  // property has been set.
  TReader(false).ReadObject(aJSON, aObject);
  TLoadLog log;  // undoes the changes when the applying pass raises
  TReader(true, &log).ReadObject(aJSON, aObject);
  // Needed on success, since the destructor of the log would otherwise undo the load. It also
  // frees the items that the refilled collections held before.
  log.Commit();
}

void TJSONDeStreamer::JSONToObject(std::string_view aJSON, TObject* aObject) {
  std::unique_ptr<TJSONData> data = ParseJSON(aJSON);
  // Nil means that the text held nothing but blanks; malformed text has already raised in
  // ParseJSON.
  if (!data) throw EJSON("Cannot read an empty JSON text into an object");
  if (data->JSONType() != jtObject)
    throw EJSON("Cannot read a " + data->ClassName() + " into an object: expected TJSONObject");
  JSONToObject(static_cast<const TJSONObject*>(data.get()), aObject);
}

// Works like JSONToObject with a collection as the root. ReadCollection itself refuses a value
// that is not an array, in the checking pass and thus before the old items are taken out.
void TJSONDeStreamer::JSONToCollection(const TJSONData* aJSON, TCollection* aCollection) {
  if (!aJSON) throw EJSON("Cannot read a nil JSON value");
  if (!aCollection) throw EJSON("Cannot read JSON into a nil collection");
  TReader(false).ReadCollection(aJSON, aCollection);
  TLoadLog log;
  TReader(true, &log).ReadCollection(aJSON, aCollection);
  log.Commit();
}
