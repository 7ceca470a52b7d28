/*
 * Checks two ways of holding NULL: an object that keeps marked names, and TNullable values that
 * carry a flag beside the value. A TNullable starts as NULL, and reading it then raises
 * EConvertError; assigning sets the flag, clearing drops it, and ValueOrDefault reads without an
 * error. ExpectNullConversion takes one value type at a time through that cycle.
 */
#include <gtest/gtest.h>

#include <string>

#include "Dorv.Nullable.h"

TEST(NullableObject, MarksNamesWithoutRegardToCase) {
  TDorvNullableObject obj;
  EXPECT_FALSE(obj.IsNull("Amount"));
  obj.SetNull("Amount");
  EXPECT_TRUE(obj.IsNull("AMOUNT"));
  EXPECT_FALSE(obj.IsNull("Amoun"));
  EXPECT_FALSE(obj.IsNull("Amounts"));
  obj.SetNull("amount");  // the same name again
  obj.SetNull("Title");
  obj.ClearNull("aMoUnT");  // one clear undoes both marks
  EXPECT_FALSE(obj.IsNull("Amount"));
  EXPECT_TRUE(obj.IsNull("title"));
  obj.ClearNull("Never");  // nothing happens
  EXPECT_TRUE(obj.IsNull("Title"));
  // A mark set on the object is cleared through the interface here, so both must reach the same
  // set of names.
  IDorvNullable* intf = &obj;
  intf->ClearNull("TITLE");
  EXPECT_FALSE(intf->IsNull("Title"));
  EXPECT_TRUE(TDorvNullableObject::StaticClass()->Implements<IDorvNullable>());
  EXPECT_STREQ("{D4E7A2B1-9C3F-4E8A-A5D6-7B1C0E2F3A84}", IID_IDorvNullable);
}

TEST(NullableValue, StateChanges) {
  TNullableInteger n;
  EXPECT_TRUE(n.IsNull());
  EXPECT_FALSE(n.HasValue());
  n = 5;
  EXPECT_FALSE(n.IsNull());
  EXPECT_EQ(5, n.Value());
  EXPECT_EQ(5, static_cast<int32_t>(n));
  n.Clear();
  EXPECT_TRUE(n.IsNull());
  EXPECT_EQ(0, n.ValueOrDefault());
  // The stored value was kept: SetHasValue(false) only drops the flag, and True stores the
  // default value rather than bringing the old one back.
  n.SetHasValue(true);
  EXPECT_EQ(0, n.Value());
  n.SetValue(7);
  n.SetHasValue(true);  // unchanged flag: nothing happens
  EXPECT_EQ(7, n.Value());
  EXPECT_TRUE(TNullableInteger::Empty().IsNull());
  // The copy must keep 7 after the original is cleared, so the two share no state.
  TNullableInteger copy = n;
  n.Clear();
  EXPECT_EQ(7, copy.Value());
}

// Walks one value type from NULL to a value. aTypeName must match the error text exactly, and
// aValue should differ from T{}, or the last checks could not tell it from the default.
template <class T>
void ExpectNullConversion(const char* aTypeName, const T& aValue) {
  TNullable<T> n;
  try {
    (void)n.Value();
    ADD_FAILURE() << aTypeName << ": no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(std::string("Cannot convert Null to type ") + aTypeName, e.what());
  }
  EXPECT_THROW((void)static_cast<T>(n), EConvertError);
  EXPECT_EQ(T{}, n.ValueOrDefault());
  n.SetHasValue(true);
  EXPECT_EQ(T{}, n.Value());
  n = aValue;
  EXPECT_EQ(aValue, n.Value());
  EXPECT_EQ(aValue, static_cast<T>(n));
}

TEST(NullableValue, EachTypeNamesItselfInTheConversionError) {
  ExpectNullConversion<int32_t>("LongInt", -3);
  ExpectNullConversion<int64_t>("Int64", INT64_MIN);
  ExpectNullConversion<std::string>("AnsiString", std::string("text"));
  ExpectNullConversion<double>("Double", 2.5);
  ExpectNullConversion<bool>("Boolean", true);
  TNullableDateTime dt;
  EXPECT_THROW((void)dt.Value(), EConvertError);
  dt = TDateTime(45000.25);
  EXPECT_EQ(45000.25, dt.Value().Value);
  TNullableString s = "abc";
  EXPECT_EQ("abc", s.Value());
  try {
    (void)TNullableDateTime().Value();
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ("Cannot convert Null to type TDateTime", e.what());
  }
}
