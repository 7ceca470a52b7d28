#include "Dorv.Variants.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "Dorv.Consts.h"

namespace {

constexpr const char* kClassName = "Dorv.Variants";
constexpr const char* SErrUnsupportedVariantType = "Unsupported variant type: %d";
constexpr const char* SErrGetJSONNil = "GetJSON returned nil";
constexpr const char* SErrUnsupportedJSONType = "Unsupported JSON type for variant conversion";
constexpr const char* SErrExpectedJSONArray = "Expected JSON array at dimension %d but got scalar";
constexpr const char* SErrNonFiniteFloat = "Unsupported floating-point value: %s";
constexpr const char* SErrNestedTooDeep = "Arrays nested deeper than %d levels";

[[noreturn]] void RaiseError(const std::string& aOperation, const std::string& aReason) {
  DorvRaiseError(EDorvJson::StaticClass(), kClassName, aOperation, aReason);
}

[[noreturn]] void RaiseError(const std::string& aOperation, std::string_view aFmt, TVarRecs aArgs) {
  DorvRaiseError(EDorvJson::StaticClass(), kClassName, aOperation, aFmt, aArgs);
}

void CheckDepth(const char* aOperation, int aDepth) {
  if (aDepth > JSONMaxNestingDepth) RaiseError(aOperation, SErrNestedTooDeep, {JSONMaxNestingDepth});
}

std::unique_ptr<TJSONData> ToData(const Variant& aValue, int aDepth);

// Dimensions aDim..aDimCount at the index prefix; aDepth is the nesting of the enclosing arrays.
std::unique_ptr<TJSONArray> ArrayToData(const Variant& aValue, int aDim, int aDimCount,
                                        std::vector<int64_t>& aIndices, int aDepth) {
  auto r = std::make_unique<TJSONArray>();
  for (int64_t i = aValue.LowBound(aDim); i <= aValue.HighBound(aDim); ++i) {
    aIndices[static_cast<size_t>(aDim - 1)] = i;
    if (aDim < aDimCount)
      r->Add(ArrayToData(aValue, aDim + 1, aDimCount, aIndices, aDepth));
    else
      r->Add(ToData(aValue.GetElement(aIndices), aDepth + aDimCount));
  }
  return r;
}

std::unique_ptr<TJSONData> ToData(const Variant& aValue, int aDepth) {
  if (aValue.IsArray()) {
    const int dims = aValue.DimCount();
    CheckDepth("VariantToJSON", aDepth + dims);
    std::vector<int64_t> indices(static_cast<size_t>(dims));
    return ArrayToData(aValue, 1, dims, indices, aDepth);
  }
  const uint16_t t = aValue.VType();
  switch (t) {
    case varEmpty: case varNull:
      return std::make_unique<TJSONNull>();
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return std::unique_ptr<TJSONData>(CreateJSONInteger(aValue.AsInt64()));
    case varSingle: case varDouble: case varCurrency: {
      const double d = aValue.AsDouble();
      if (!std::isfinite(d)) RaiseError("VariantToJSON", SErrNonFiniteFloat, {FloatToScientific(d)});
      return std::make_unique<TJSONFloatNumber>(d);
    }
    case varBoolean:
      return std::make_unique<TJSONBoolean>(aValue.AsBoolean());
    default:
      if (t == varOleStr || (t & varTypeMask) == varString) return std::make_unique<TJSONString>(aValue.AsString());
      RaiseError("VariantToJSON", SErrUnsupportedVariantType, {static_cast<int>(t)});
  }
}

Variant ToVariant(const TJSONData* aData, int aDepth);

Variant ArrayToVariant(const TJSONArray* aArray, int aDepth) {
  CheckDepth("JSONToVariant", aDepth);
  const int n = aArray->Count();
  if (n == 0) return Variant::CreateArray({{0, -1}}, varVariant);
  const int depth = GetArrayDepth(aArray);
  if (depth > 1) {
    std::vector<int64_t> lengths(static_cast<size_t>(depth), -1);
    if (IsRectangularArray(aArray, depth, lengths, 0)) {
      std::vector<std::pair<int64_t, int64_t>> bounds;
      for (int64_t len : lengths) bounds.emplace_back(0, std::max<int64_t>(len, 0) - 1);
      Variant r = Variant::CreateArray(bounds, varVariant);
      std::vector<int64_t> indices(static_cast<size_t>(depth));
      FillMultiDimArray(r, aArray, 1, depth, indices);
      return r;
    }
  }
  Variant r = Variant::CreateArray({{0, n - 1}}, varVariant);
  for (int i = 0; i < n; ++i) r.PutElement({i}, ToVariant(aArray->Items(i), aDepth + 1));
  return r;
}

Variant ToVariant(const TJSONData* aData, int aDepth) {
  if (aData) {
    switch (aData->JSONType()) {
      case jtNumber:
        switch (static_cast<const TJSONNumber*>(aData)->NumberType()) {
          case ntFloat: return Variant(static_cast<const TJSONFloatNumber*>(aData)->Value());
          case ntInt64: return Variant(static_cast<const TJSONInt64Number*>(aData)->Value());
          case ntInteger: return Variant(static_cast<const TJSONIntegerNumber*>(aData)->Value());
        }
        break;
      case jtString:
        return Variant::OfType(varOleStr, Variant(static_cast<const TJSONString*>(aData)->Value()));
      case jtBoolean:
        return Variant(static_cast<const TJSONBoolean*>(aData)->Value());
      case jtNull:
        return Variant::Null();
      case jtArray:
        return ArrayToVariant(static_cast<const TJSONArray*>(aData), aDepth);
      default:
        break;
    }
  }
  RaiseError("JSONToVariant", SErrUnsupportedJSONType);
}

}  // namespace

std::string VariantToJSON(const Variant& aValue) {
  std::unique_ptr<TJSONData> data = ToData(aValue, 0);
  try {
    return data->AsJSON();
  } catch (const EJSON& e) {
    RaiseError("VariantToJSON", e.Message());
  }
}

std::string VariantArrayToJSON(const Variant& aValue, int aDim, int aDimCount, std::vector<int64_t>& aIndices) {
  if (aIndices.size() < static_cast<size_t>(aDimCount)) aIndices.resize(static_cast<size_t>(aDimCount));
  std::unique_ptr<TJSONArray> data = ArrayToData(aValue, aDim, aDimCount, aIndices, aDim - 1);
  try {
    return data->AsJSON();
  } catch (const EJSON& e) {
    RaiseError("VariantToJSON", e.Message());
  }
}

Variant JSONToVariant(const std::string& aJSON) {
  if (aJSON.empty() || aJSON == "null") return Variant::Null();
  std::unique_ptr<TJSONData> data;
  try {
    data = ParseJSON(aJSON);
  } catch (const EJSONParser& e) {
    RaiseError("JSONToVariant", SErrDeserializeInvalidJSON, {e.Message()});
  }
  if (!data) RaiseError("JSONToVariant", SErrDeserializeInvalidJSON, {SErrGetJSONNil});
  return ToVariant(data.get(), 1);
}

Variant JSONDataToVariant(const TJSONData* aData) { return ToVariant(aData, 1); }

int GetArrayDepth(const TJSONArray* aArray) {
  int depth = 1;
  const TJSONData* cur = aArray;
  while (cur->Count() > 0 && cur->Items(0)->JSONType() == jtArray) {
    cur = cur->Items(0);
    ++depth;
  }
  return depth;
}

bool IsRectangularArray(const TJSONArray* aArray, int aDepth, std::vector<int64_t>& aLengths, int aLevel) {
  if (aLevel < 0 || aLevel >= aDepth) return false;
  if (aLengths.size() < static_cast<size_t>(aDepth)) aLengths.resize(static_cast<size_t>(aDepth), -1);
  const int n = aArray->Count();
  int64_t& recorded = aLengths[static_cast<size_t>(aLevel)];
  if (recorded < 0)
    recorded = n;
  else if (recorded != n)
    return false;
  const bool last = aLevel == aDepth - 1;
  for (int i = 0; i < n; ++i) {
    const TJSONData* e = aArray->Items(i);
    const bool isArray = e->JSONType() == jtArray;
    if (last) {
      if (isArray) return false;
    } else if (!isArray || !IsRectangularArray(static_cast<const TJSONArray*>(e), aDepth, aLengths, aLevel + 1)) {
      return false;
    }
  }
  return true;
}

void FillMultiDimArray(Variant& aTarget, const TJSONArray* aArray, int aDim, int aDimCount,
                       std::vector<int64_t>& aIndices) {
  if (aIndices.size() < static_cast<size_t>(aDimCount)) aIndices.resize(static_cast<size_t>(aDimCount));
  for (int i = 0; i < aArray->Count(); ++i) {
    aIndices[static_cast<size_t>(aDim - 1)] = aTarget.LowBound(aDim) + i;
    const TJSONData* e = aArray->Items(i);
    if (aDim == aDimCount) {
      aTarget.PutElement(aIndices, ToVariant(e, aDimCount + 1));
    } else {
      if (e->JSONType() != jtArray) RaiseError("FillMultiDimArray", SErrExpectedJSONArray, {aDim + 1});
      FillMultiDimArray(aTarget, static_cast<const TJSONArray*>(e), aDim + 1, aDimCount, aIndices);
    }
  }
}
