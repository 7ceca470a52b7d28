// Variants as JSON text and back, so that scalars, NULL and variant arrays of any number of
// dimensions survive a text column. Errors are EDorvJson "Dorv.Variants.<operation>: <reason>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dorv.Types.h"
#include "Json.h"
#include "Variants.h"

// Empty and Null: "null"; integers up to 64 bits: decimal; single, double, currency:
// "d.ddddddddddddddddE+ddd" (NaN and infinities raise); byte and OLE strings: a JSON string
// literal; Booleans: true / false; arrays: "[a, b]" with the first dimension outermost. Any other
// type code raises "Unsupported variant type: %d".
std::string VariantToJSON(const Variant& aValue);
// "" and "null" give Null. Numbers: 32-bit integer, 64-bit integer or double; strings give
// varOleStr. An array whose nested arrays all have the same lengths at each level and reach the
// same depth becomes a multi-dimensional array with low bounds 0; any other array becomes a
// one-dimensional array of variants whose nested arrays are elements of their own.
Variant JSONToVariant(const std::string& aJSON);
Variant JSONDataToVariant(const TJSONData* aData);

// The steps, usable on their own (string literals come from StringToJSONLiteral of Json.h).
// Dimensions aDim..aDimCount of aValue at the index prefix in aIndices (dimensions from 1).
std::string VariantArrayToJSON(const Variant& aValue, int aDim, int aDimCount, std::vector<int64_t>& aIndices);
// 1 plus the depth of the first element when that is an array.
int GetArrayDepth(const TJSONArray* aArray);
// Whether every array at aLevel (from 0) has the length recorded for that level by the first
// array seen there, and nested arrays reach exactly aDepth levels. Lengths are recorded in
// aLengths, which needs aDepth entries; -1 marks a level not seen yet.
bool IsRectangularArray(const TJSONArray* aArray, int aDepth, std::vector<int64_t>& aLengths, int aLevel);
void FillMultiDimArray(Variant& aTarget, const TJSONArray* aArray, int aDim, int aDimCount,
                       std::vector<int64_t>& aIndices);
