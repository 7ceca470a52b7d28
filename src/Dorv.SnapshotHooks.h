// Snapshot hooks: the interface of classes that keep their own snapshot, and the two routines
// that capture an object's mapped values and compare two captures. Applications may call them
// to build tracking of their own.
#pragma once

#include <string>

#include "Classes.h"
#include "Dorv.ChangeTracking.h"  // TDvVariantArray
#include "Dorv.Fields.h"
#include "Dorv.Types.h"

inline constexpr const char* IID_IDvDirtyTracking = "{7F3A8B2E-C4D1-4E9F-B5A6-8D2E1F0C3B7A}";

// Implemented by mapped classes that keep their own snapshot and forced-dirty names; the
// self-tracking tracker only drives the object through it.
class IDvDirtyTracking {
public:
  // Keeps a copy of AValues as the snapshot (replacing any earlier one) and forgets the names
  // marked dirty so far.
  virtual void StoreSnapshot(const TDvVariantArray& AValues) = 0;
  // The stored snapshot; False (and AValues empty) when the object holds none.
  virtual bool RetrieveSnapshot(TDvVariantArray& AValues) = 0;
  // Remembers the name as changed, whatever the values say.
  virtual void MarkDirty(const std::string& APropertyName) = 0;
  // The names marked since the last StoreSnapshot.
  virtual TUTF8StringArray GetMarkedDirty() = 0;
  // Drops the snapshot and the marked names.
  virtual void ClearSnapshot() = 0;

protected:
  ~IDvDirtyTracking() = default;
};

// The current values of AInstance, one element per field of AFieldMap (none for a nil map).
// Fields with neither foInKey nor foInUpdate stay Empty and their properties are not read. The
// others are read by the field's property kind: ordinals (integer, enumeration, set, Boolean)
// and Int64 as 64-bit integers, floats as doubles, the string kinds as strings, variants as they
// are, objects as Null (none), their text (string lists) or their JSON text (any other object);
// any other kind stays Empty. Property reader and serializer errors pass on; a property the
// object does not publish raises EPropertyError.
TDvVariantArray DorvCapturePropertyValues(const TObject* AInstance, TDvFieldMapList* AFieldMap);

// A new string list (the caller frees it; sorted, duplicates ignored, ASCII case-insensitive) of
// the property names of the fields with foInUpdate whose elements differ between AOriginal and
// ACurrent, plus every name of AMarkedDirty. Empty equals Empty and Null equals Null; Empty or
// Null against anything else differs; other pairs are compared by the platform's same-value
// test. Fields beyond the end of either array are never reported.
TStringList* DorvComputeDirtyFields(const TDvVariantArray& AOriginal, const TDvVariantArray& ACurrent,
                                    TDvFieldMapList* AFieldMap, const TUTF8StringArray& AMarkedDirty);

// DorvCapturePropertyValues into AValues, whose elements are reused; when it raises, AValues may
// hold some of the new values.
void DorvCapturePropertyValuesInto(TDvVariantArray& AValues, const TObject* AInstance, TDvFieldMapList* AFieldMap);

// The element DorvCapturePropertyValues captures for AField, read whatever its options say.
Variant DorvCapturePropertyValue(const TObject* AInstance, const TDvFieldMap* AField);

// Whether the current value of AField's property on AInstance differs from AOriginal, an element
// captured by DorvCapturePropertyValues for that field, as DorvComputeDirtyFields decides it.
// Reads the property as the capture does, with the same errors.
bool DorvFieldDiffers(const Variant& AOriginal, const TObject* AInstance, const TDvFieldMap* AField);
