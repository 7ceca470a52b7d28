/*
 * Turns objects into JSON text and back through the streamers, and holds the one serializer that
 * the framework shares. Both directions choose the collection or the object form by a run-time
 * cast, so a collection travels as an array and anything else as an object. EJSON errors from the
 * streamers and parse errors leave through RaiseError, which adds the class and the operation.
 */
#include "Dorv.Json.h"

#include "Dorv.Consts.h"
#include "JsonStreamer.h"

namespace {

// A function-local static is built at the first call, so the slot is ready even for a static
// initialiser elsewhere.
IDvSerializerRef& SerializerSlot() {
  static IDvSerializerRef sSerializer;
  return sSerializer;
}

}  // namespace

void TJsonRttiSerializer::DoRaiseError(const std::string& aOperation, const std::string& aReason) {
  DorvRaiseError(EDorvJson::StaticClass(), ClassName(), aOperation, aReason);
}

void TJsonRttiSerializer::RaiseError(const std::string& aOperation, const std::string& aReason) {
  DoRaiseError(aOperation, aReason);
  DorvRaiseError(EDorvJson::StaticClass(), ClassName(), aOperation, aReason);
}

void TJsonRttiSerializer::RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) {
  RaiseError(aOperation, Format(aFmt, aArgs));
}

std::string TJsonRttiSerializer::Serialize(const TObject* aObject) {
  if (!aObject) RaiseError("Serialize", SErrSerializeNilObject);
  std::string text;
  try {
    TJSONStreamer streamer;
    std::unique_ptr<TJSONData> json;
    if (const auto* coll = dynamic_cast<const TCollection*>(aObject))
      json = streamer.CollectionToJSON(coll);
    else
      json = streamer.ObjectToJSON(aObject);
    text = json->FormatJSON(2);
  } catch (const EJSON& e) {
    RaiseError("Serialize", e.Message());
  }
  return text;
}

void TJsonRttiSerializer::Deserialize(const std::string& aJSON, TObject* aObject) {
  if (!aObject) RaiseError("Deserialize", SErrDeserializeNilObject);
  auto* coll = dynamic_cast<TCollection*>(aObject);
  // Settled before parsing; a text of blanks alone is not empty and goes to the parser.
  if (aJSON.empty()) {
    if (coll) coll->Clear();
    return;
  }
  std::unique_ptr<TJSONData> json;
  try {
    json = ParseJSON(aJSON);
  } catch (const EJSONParser& e) {
    RaiseError("Deserialize", SErrDeserializeInvalidJSON, {e.Message()});
  }
  if (!json) RaiseError("Deserialize", SErrDeserializeInvalidJSON, {"result is nil"});
  // "[]" meant for a plain object is refused here, since jtObject is expected; the static_cast to
  // TJSONObject below relies on this check.
  const TJSONtype expected = coll ? jtArray : jtObject;
  if (json->JSONType() != expected)
    RaiseError("Deserialize", SErrDeserializeTypeMismatch,
               {coll ? "TJSONArray" : "TJSONObject", json->ClassName()});
  try {
    TJSONDeStreamer reader;
    if (coll)
      reader.JSONToCollection(json.get(), coll);
    else
      reader.JSONToObject(static_cast<const TJSONObject*>(json.get()), aObject);
  } catch (const EJSON& e) {
    RaiseError("Deserialize", e.Message());
  }
}

IDvSerializerRef DvSerializer() {
  IDvSerializerRef& slot = SerializerSlot();
  if (!slot) slot = std::make_shared<TJsonRttiSerializer>();
  return slot;
}

void SetDvSerializer(IDvSerializerRef aSerializer) { SerializerSlot() = std::move(aSerializer); }
