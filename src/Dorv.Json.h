// Objects as JSON text: the serializer interface, the default serializer working on published
// properties, and the service reference through which the framework reaches it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Dorv.Types.h"

inline constexpr const char* IID_IDvSerializer = "{5DC6652A-5085-4B6F-9929-25297A3F15A5}";

// Held by std::shared_ptr: the reference count keeps a serializer alive while anyone uses it.
class IDvSerializer {
public:
  virtual ~IDvSerializer() = default;
  // The JSON text of aObject's published properties (a collection: an array of its items).
  virtual std::string Serialize(const TObject* aObject) = 0;
  // Fills aObject from aJSON.
  virtual void Deserialize(const std::string& aJSON, TObject* aObject) = 0;
};

using IDvSerializerRef = std::shared_ptr<IDvSerializer>;

// Published properties sorted by name, two blanks of indent per level. Errors are EDorvJson
// "<class>.<operation>: <reason>"; nothing is logged.
class TJsonRttiSerializer : public TObject, public IDvSerializer {
public:
  std::string Serialize(const TObject* aObject) override;
  // An empty text clears a collection and leaves any other object as it is. Null members are
  // skipped. The JSON's type is checked before a collection is cleared, and the whole input
  // before anything is changed, so bad input leaves aObject as it was.
  void Deserialize(const std::string& aJSON, TObject* aObject) override;

  // Raises the error of DoRaiseError; should an override of it return, the same error is
  // raised here all the same, so that no caller ever comes back from RaiseError.
  [[noreturn]] void RaiseError(const std::string& aOperation, const std::string& aReason);
  [[noreturn]] void RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs);
  // EDorvJson with "<class>.<operation>: <reason>"; nothing is logged.
  virtual void DoRaiseError(const std::string& aOperation, const std::string& aReason);

  DV_CLASS(TJsonRttiSerializer, TObject);
};

// The serializer in use; a new TJsonRttiSerializer is created when none is set.
IDvSerializerRef DvSerializer();
// Replaces the serializer in use; an empty reference makes the next DvSerializer() create a new
// default one.
void SetDvSerializer(IDvSerializerRef aSerializer);
