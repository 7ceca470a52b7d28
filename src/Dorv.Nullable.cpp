/*
 * Keeps the names of an object's NULL properties in a list: a listed name is NULL, any other is
 * not.
 */
#include "Dorv.Nullable.h"

#include "Dorv.Consts.h"

TDorvNullableObject::TDorvNullableObject() : FNullProps(new TStringList()) {
  FNullProps->SetCaseSensitive(false);
  FNullProps->SetDuplicates(dupIgnore);
  // Find and the ignoring of duplicates need the sorted order; a repeated SetNull thus leaves one
  // entry for ClearNull.
  FNullProps->SetSorted(true);
}

TDorvNullableObject::~TDorvNullableObject() { FNullProps->Free(); }

bool TDorvNullableObject::IsNull(const std::string& aPropertyName) {
  int index;
  return FNullProps->Find(aPropertyName, index);
}

void TDorvNullableObject::SetNull(const std::string& aPropertyName) { FNullProps->Add(aPropertyName); }

void TDorvNullableObject::ClearNull(const std::string& aPropertyName) {
  int index;
  if (FNullProps->Find(aPropertyName, index)) FNullProps->Delete(index);
}

void NullableConvertError(const char* aTypeName) {
  throw EConvertError(Format(SErrNullableConvert, {aTypeName}));
}
