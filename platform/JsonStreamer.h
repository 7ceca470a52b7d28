// Streaming of published properties to JSON values and back.
//
// An object becomes a JSON object with one member per readable published property (events
// excepted), in the order of the property names sorted without regard to ASCII case:
//   integers               numbers
//   floats, TDateTime      floats (NaN and infinities raise EJSON)
//   strings, chars         strings
//   Booleans               true / false
//   enumerations           the value's name
//   sets                   an array of the member names, in ordinal order
//   variants               null, a scalar, or nested arrays (first dimension outermost)
//   objects                nil: null; TStrings: a string holding its text; TCollection: an array
//                          of item objects; a component that is not a sub-component: its Name;
//                          anything else: a nested object built the same way
// A TStrings given directly becomes { "Strings" : text }. Object cycles and nesting deeper than
// JSONMaxNestingDepth raise EJSON.
//
// Reading fills each writable published property from the member of the same name (ASCII case
// ignored). Members without a property and null members are skipped; component names are not
// resolved (the property stays as it is); a nil object property is created from its class. Of
// components only sub-components are filled: one the object refers to is left alone, and none
// is created for a nil reference. The whole input is checked against the target before anything
// is changed, so bad input (a wrong JSON type, an unknown enumeration name, a value out of range)
// raises EJSON and leaves the target as it was. Errors of property setters pass unchanged, and
// the changes made before them are set back: a collection gets its own items again, an object
// created for a nil property is freed.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Json.h"

class TJSONStreamer {
public:
  std::unique_ptr<TJSONObject> ObjectToJSON(const TObject* aObject);
  // One object per item, in index order.
  std::unique_ptr<TJSONArray> CollectionToJSON(const TCollection* aCollection);

private:
  std::unique_ptr<TJSONObject> StreamObject(const TObject* aObject, int aDepth);
  std::unique_ptr<TJSONArray> StreamCollection(const TCollection* aCollection, int aDepth);
  std::unique_ptr<TJSONData> StreamProperty(const TObject* aObject, PPropInfo aProp, int aDepth);
  std::unique_ptr<TJSONData> StreamObjectValue(const TObject* aValue, int aDepth);

  std::vector<const TObject*> FPath;  // objects being streamed, outermost first
};

class TJSONDeStreamer {
public:
  void JSONToObject(const TJSONObject* aJSON, TObject* aObject);
  // Parses aJSON first (EJSONParser on bad text); it must be a JSON object.
  void JSONToObject(std::string_view aJSON, TObject* aObject);
  // aJSON must be an array of objects: the collection is cleared and gets one item per element.
  void JSONToCollection(const TJSONData* aJSON, TCollection* aCollection);
};

// The variant forms used for variant properties.
std::unique_ptr<TJSONData> VariantToJSONValue(const Variant& aValue);
// Arrays come back as one-dimensional arrays of variants (nested arrays as elements that hold
// arrays); a JSON object raises EJSON.
Variant JSONValueToVariant(const TJSONData* aData);
