// Snapshot hooks: the interface of classes that keep their own snapshot, and the two routines
// that capture an object's mapped values and compare two captures. Applications may call them
// to build tracking of their own.
#pragma once

#include <string>
#include <vector>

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

// How the fields of one field map are read from objects of one class, worked out once for many
// objects: the property each field stands for (the one DorvCapturePropertyValues finds) and
// whether its accessor serves the field's kind straight. Reads, comparisons and renewals give
// what DorvCapturePropertyValues and DorvComputeDirtyFields give, with the same errors, without
// making a variant where the value can be compared where it is.
//
// Each operation takes field AIndex of the map together with the item found there now. The plan's
// knowledge of the field is used while that is the same item with the property and kind it had
// when the plan was made; otherwise, and for items of a class derived from TDvFieldMap or without
// a property of their own, the property is looked up by name, and the plan counts as stale.
class TDvCapturePlan {
public:
  // Whether the plan was made for AFieldMap and objects of AClass.
  bool IsFor(const TDvFieldMapList* AFieldMap, TClass AClass) const { return FMap == AFieldMap && FClass == AClass; }
  // A field was met that the plan no longer knows: making it again would pay.
  bool Stale() const { return FStale; }
  // Works the plan out for AFieldMap (not nil) and objects of AInstance's class (not nil).
  void Make(const TDvFieldMapList* AFieldMap, const TObject* AInstance);
  // Forgets the map, so that the plan is for none.
  void Clear();

  // The element DorvCapturePropertyValues captures for the field, whatever its options say.
  Variant Read(size_t AIndex, const TDvFieldMap* AField, const TObject* AInstance);
  // Reads the field as Read does, with its errors, making no element where the value can be
  // read where it is.
  void Touch(size_t AIndex, const TDvFieldMap* AField, const TObject* AInstance);
  // Whether the field's current value differs from AOriginal, an element captured for it, as
  // DorvComputeDirtyFields decides.
  bool Differs(size_t AIndex, const TDvFieldMap* AField, const Variant& AOriginal, const TObject* AInstance);
  // Reads the field: false when AElement holds exactly the element a capture would make now;
  // otherwise true, with that element in ANew.
  bool Renew(size_t AIndex, const TDvFieldMap* AField, const Variant& AElement, const TObject* AInstance,
             Variant& ANew);

private:
  struct TField {
    const TDvFieldMap* Map = nullptr;
    PPropInfo MapProp = nullptr;  // the item's own property when the plan was made
    TTypeKind Kind = tkUnknown;   // the item's kind when the plan was made
    PPropInfo Prop = nullptr;     // the property to read; nil: looked up on every read
    const TPropAccessor* Direct = nullptr;
  };
  // The field's entry when it may be used for AField now; nil otherwise.
  const TField* Known(size_t AIndex, const TDvFieldMap* AField);

  const TDvFieldMapList* FMap = nullptr;
  TClass FClass = nullptr;
  bool FStale = false;
  std::vector<TField> FFields;
};
