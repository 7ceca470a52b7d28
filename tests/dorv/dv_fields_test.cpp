/*
 * Exercises a collection of field maps, each of which ties a property to a column and carries type
 * information and options. The rules for options and names run as parameterized tables whose rows
 * hold the exact error text, or none if the call must succeed. The remaining tests cover lookups,
 * the cached array, published properties and assignment. AddTyped sets the type before the
 * options, because the soft-delete and version checks look at the kind. Lists are held in
 * TListPtr, which releases them through Free().
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.Fields.h"

namespace {

// Supplies a sample type for a kind. Callers skip SetTypeInfo on a null result, so an item asked
// for with tkUnknown stays without type information.
const TTypeInfo* KindInfo(TTypeKind aKind) {
  switch (aKind) {
    case tkInteger: return dv_rtti::TypeInfoOf<int32_t>();
    case tkInt64: return dv_rtti::TypeInfoOf<int64_t>();
    case tkBool: return dv_rtti::TypeInfoOf<bool>();
    // tkFloat is represented by TDateTime, so the rows with tkFloat test a date-time property.
    case tkFloat: return dv_rtti::TypeInfoOf<TDateTime>();
    case tkSString:
    case tkAString:
    case tkWString:
    case tkUString: return StringTypeInfo(aKind);
    case tkVariant: return dv_rtti::TypeInfoOf<Variant>();
    default: return nullptr;
  }
}

// The default deleter would use delete; this one releases the list through Free(). unique_ptr does
// not call it for a null pointer.
struct TListDeleter {
  void operator()(TDvFieldMapList* p) const { p->Free(); }
};
using TListPtr = std::unique_ptr<TDvFieldMapList, TListDeleter>;

// Adds an item with type information and options set in two steps, as a persister does.
TDvFieldMap* AddTyped(TDvFieldMapList& aList, const std::string& aName, TTypeKind aKind,
                      TDvFieldOptions aOptions = {}) {
  // The empty options are passed on purpose. With foSoftDelete or foVersion given here, AddField
  // would refuse the item, as it has no type information yet.
  TDvFieldMap* fm = aList.AddField(aName, aName, TDvFieldOptions{});
  if (const TTypeInfo* ti = KindInfo(aKind)) fm->SetTypeInfo(ti);
  fm->SetOptions(aOptions);
  return fm;
}

// Builds the expected text from the message constants. Some rows spell out the same texts in full,
// which pins the wording of the constants too.
std::string Msg(const char* aFmt, const std::string& aArg) { return Format(aFmt, {aArg}); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Option checks

struct TOptionCase {
  const char* Name;
  TTypeKind Kind;                   // kind of the item being changed (tkUnknown: no type info)
  TDvFieldOptions Options;          // options being set
  TDvFieldOptions OtherOptions;     // options of another item of the list (bool kind), if any
  bool HasOther;
  std::optional<std::string> Error; // exact message, or accepted
};
// GoogleTest finds this by argument lookup and prints the case name; without it, a failure would
// show the parameter as raw bytes.
void PrintTo(const TOptionCase& c, std::ostream* os) { *os << c.Name; }

class FieldOptionsTest : public ::testing::TestWithParam<TOptionCase> {};

TEST_P(FieldOptionsTest, RefusesConflictsWithTheBareMessageAndKeepsOptions) {
  const TOptionCase& c = GetParam();
  TListPtr list(new TDvFieldMapList());
  if (c.HasOther) {
    // Added without options, so its kind can still be changed before the options are checked.
    TDvFieldMap* other = AddTyped(*list, "Other", tkBool);
    // The other item may carry soft-delete (bool) or version; give it a fitting kind first.
    if (c.OtherOptions.Contains(foVersion)) other->SetTypeInfo(KindInfo(tkInteger));
    other->SetOptions(c.OtherOptions);
  }
  // foInSelect is the marker for unchanged options: no refused row asks for exactly this set, so
  // finding it afterwards proves that nothing was stored.
  TDvFieldMap* fm = list->AddField("Flag", "Flag", TDvFieldOptions{foInSelect});
  if (const TTypeInfo* ti = KindInfo(c.Kind)) fm->SetTypeInfo(ti);

  if (c.Error) {
    try {
      fm->SetOptions(c.Options);
      // FAIL() returns from the test body and does not throw, so the handler below does not see
      // it.
      FAIL() << "accepted";
    } catch (const EFieldMap& e) {
      EXPECT_EQ(*c.Error, e.what());
    }
    // A refusal must come before the new options are stored; otherwise the item would keep a
    // combination that the rules forbid.
    EXPECT_EQ(TDvFieldOptions{foInSelect}, fm->Options());
  } else {
    EXPECT_NO_THROW(fm->SetOptions(c.Options));
    EXPECT_EQ(c.Options, fm->Options());
  }
}

// Rows that break several rules fix the order of the checks. The required/nullable conflict comes
// first; soft delete checks the type before the duplicate; version checks the type, then foInKey,
// then the duplicate. In VersionInKeyBeforeDuplicate, tkInteger passes the type check and foInKey
// is reported although the other item already holds foVersion. Soft delete and version do not
// exclude each other across items, as SoftDeleteDateTime and VersionInteger show. The row names
// become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldOptionsTest,
    ::testing::Values(
        TOptionCase{"RequiredNullable", tkBool, {foRequired, foNullable}, {}, false,
                    "foRequired and foNullable cannot be set simultaneously"},
        // The first check wins even when later ones would fail too.
        TOptionCase{"RequiredNullableBeforeKind", tkInteger, {foRequired, foNullable, foSoftDelete, foVersion},
                    {}, false, SErrConflictingFieldOptions},
        TOptionCase{"SoftDeleteOnInteger", tkInteger, {foSoftDelete}, {}, false,
                    "foSoftDelete field \"Flag\" must be Boolean (tkBool) or DateTime (tkFloat)"},
        TOptionCase{"SoftDeleteOnString", tkAString, {foSoftDelete}, {}, false,
                    Msg(SErrSoftDeleteFieldType, "Flag")},
        TOptionCase{"SoftDeleteWithoutTypeInfo", tkUnknown, {foSoftDelete}, {}, false,
                    Msg(SErrSoftDeleteFieldType, "Flag")},
        TOptionCase{"SoftDeleteTypeBeforeDuplicate", tkInteger, {foSoftDelete}, {foSoftDelete}, true,
                    Msg(SErrSoftDeleteFieldType, "Flag")},
        TOptionCase{"SoftDeleteTwice", tkBool, {foSoftDelete}, {foSoftDelete}, true,
                    "Only one field per class may have the foSoftDelete option"},
        TOptionCase{"SoftDeleteBool", tkBool, {foSoftDelete, foInSelect}, {}, false, std::nullopt},
        TOptionCase{"SoftDeleteDateTime", tkFloat, {foSoftDelete}, {foVersion}, true, std::nullopt},
        TOptionCase{"VersionOnFloat", tkFloat, {foVersion}, {}, false,
                    "foVersion field \"Flag\" must be Integer (tkInteger/tkInt64) or String (tkAString) for UUID"},
        TOptionCase{"VersionOnBool", tkBool, {foVersion}, {}, false, Msg(SErrVersionFieldType, "Flag")},
        TOptionCase{"VersionOnWideString", tkWString, {foVersion}, {}, false, Msg(SErrVersionFieldType, "Flag")},
        TOptionCase{"VersionInKey", tkInteger, {foVersion, foInKey}, {}, false,
                    "foVersion field \"Flag\" must not have foInKey - the version WHERE clause is managed automatically"},
        TOptionCase{"VersionTypeBeforeInKey", tkFloat, {foVersion, foInKey}, {}, false,
                    Msg(SErrVersionFieldType, "Flag")},
        TOptionCase{"VersionInKeyBeforeDuplicate", tkInteger, {foVersion, foInKey}, {foVersion}, true,
                    Msg(SErrVersionFieldInKey, "Flag")},
        TOptionCase{"VersionTwice", tkInt64, {foVersion}, {foVersion}, true,
                    "Only one field per class may have the foVersion option"},
        TOptionCase{"VersionInteger", tkInteger, {foVersion}, {foSoftDelete}, true, std::nullopt},
        TOptionCase{"VersionInt64", tkInt64, {foVersion}, {}, false, std::nullopt},
        TOptionCase{"VersionShortString", tkSString, {foVersion}, {}, false, std::nullopt},
        TOptionCase{"VersionAnsiString", tkAString, {foVersion, foRequired}, {}, false, std::nullopt},
        TOptionCase{"NullableAlone", tkInteger, {foNullable, foInKey}, {}, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(FieldOptions, AnItemKeepingItsOwnOptionPassesTheDuplicateCheck) {
  TListPtr list(new TDvFieldMapList());
  TDvFieldMap* sd = AddTyped(*list, "Deleted", tkBool, {foSoftDelete});
  TDvFieldMap* ver = AddTyped(*list, "Version", tkInteger, {foVersion});
  // The duplicate check has to leave out the item being changed. Otherwise, an item with
  // foSoftDelete could not have its other options changed.
  EXPECT_NO_THROW(sd->SetOptions({foSoftDelete, foInSelect}));
  EXPECT_NO_THROW(ver->SetOptions({foVersion, foInUpdate}));
  // Outside a list there is nothing to be duplicate of.
  TDvFieldMap loose;
  // The type check applies outside a list too, so the kind still has to be set first.
  loose.SetTypeInfo(KindInfo(tkBool));
  EXPECT_NO_THROW(loose.SetOptions({foSoftDelete}));
}

// ---------------------------------------------------------------------------------------------
// AddField

struct TAddCase {
  const char* Name;
  const char* FieldName;
  const char* PropertyName;
  std::optional<std::string> Error;
};
void PrintTo(const TAddCase& c, std::ostream* os) { *os << c.Name; }

class AddFieldTest : public ::testing::TestWithParam<TAddCase> {};

TEST_P(AddFieldTest, RefusesTakenNamesAndLeavesTheListUnchanged) {
  const TAddCase& c = GetParam();
  TListPtr list(new TDvFieldMapList());
  // The three items cover the ways a column name arises: given and equal to the property, taken
  // from the property, and given but different from it.
  list->AddField("Name", "Name");
  list->AddField("", "Title");            // column name taken from the property
  list->AddField("col_code", "Code");     // explicit column differs from the property
  // Holds pointers, so the comparison after a refusal checks the identity and order of the items
  // as well as their number.
  const TDvFieldMapArray before = list->AsArray();

  if (c.Error) {
    try {
      list->AddField(c.FieldName, c.PropertyName);
      FAIL() << "accepted";
    } catch (const EFieldMap& e) {
      EXPECT_EQ(*c.Error, e.what());
    }
    EXPECT_EQ(before, list->AsArray());
  } else {
    TDvFieldMap* fm = list->AddField(c.FieldName, c.PropertyName);
    // Three items were there before, so the new one makes four and sits at index 3, the end of the
    // list.
    EXPECT_EQ(4, list->Count());
    EXPECT_EQ(fm, list->Fields(3));
    EXPECT_EQ(c.PropertyName, fm->GetPropertyName());
  }
}

// Names are compared without regard to case, and the message quotes the name as the caller wrote
// it. The column is checked before the property: with "NAME" and "name" both are taken, and the
// column is reported. "TITLE" collides with an item that has no column of its own, because its
// property "Title" serves as the column.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddFieldTest,
    ::testing::Values(
        TAddCase{"FieldNameOtherCase", "name", "Other", "TDvFieldMapList.Add: Duplicate field name : \"name\""},
        TAddCase{"PropertyNameOtherCase", "Other", "NAME",
                 "TDvFieldMapList.Add: Duplicate property name : \"NAME\""},
        TAddCase{"FieldNameBeforePropertyName", "NAME", "name",
                 "TDvFieldMapList.Add: Duplicate field name : \"NAME\""},
        TAddCase{"EffectiveColumnOfPropertyOnlyItem", "TITLE", "Heading",
                 "TDvFieldMapList.Add: Duplicate field name : \"TITLE\""},
        // An empty column name is compared as given, not as the property name it stands for.
        TAddCase{"EmptyColumnOfTakenProperty", "", "title",
                 "TDvFieldMapList.Add: Duplicate property name : \"title\""},
        TAddCase{"ExplicitColumnName", "COL_CODE", "Other",
                 "TDvFieldMapList.Add: Duplicate field name : \"COL_CODE\""},
        TAddCase{"PropertyBehindExplicitColumn", "Other", "code",
                 "TDvFieldMapList.Add: Duplicate property name : \"code\""},
        // "Code" is not a column name (the column is col_code), so it is free as one.
        TAddCase{"PropertyNameIsNoColumnName", "Code", "Other", std::nullopt},
        TAddCase{"Fresh", "amount", "Amount", std::nullopt}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(AddField, GivesTheDefaultOptionsAndTheNamesInOrder) {
  TListPtr list(new TDvFieldMapList());
  EXPECT_TRUE(list->DefaultFieldOptions().Empty());
  EXPECT_FALSE(list->SkipUnknownTypes());
  list->SetDefaultFieldOptions({foInSelect, foInInsert, foInUpdate});
  TDvFieldMap* fm = list->AddField("col", "Prop");
  // 14 is 2 + 4 + 8, so the three options occupy bits 1 to 3. This pins their numeric positions:
  // reordering the enumeration would break the check.
  EXPECT_EQ(14u, fm->Options().Bits());
  EXPECT_EQ("col", fm->GetFieldName());
  EXPECT_EQ("Prop", fm->GetPropertyName());
  EXPECT_EQ(tkUnknown, fm->PropertyKind());
  EXPECT_EQ(list.get(), fm->FieldMapList());
  // Explicit options replace the list's defaults and are not merged with them.
  TDvFieldMap* explicitOpts = list->AddField("x", "X", TDvFieldOptions{foInKey});
  EXPECT_EQ(TDvFieldOptions{foInKey}, explicitOpts->Options());
}

TEST(AddField, RefusedOptionsTakeTheNewItemOutAgain) {
  TListPtr list(new TDvFieldMapList());
  list->AddField("ID", "ID");
  const TDvFieldMapArray before = list->AsArray();

  // The messages name the property "Deleted", not the column "deleted_col".
  struct TCase {
    TDvFieldOptions Options;
    std::string Error;
  } cases[] = {
      {{foRequired, foNullable}, SErrConflictingFieldOptions},
      {{foSoftDelete}, Msg(SErrSoftDeleteFieldType, "Deleted")},  // no type information yet
      {{foVersion}, Msg(SErrVersionFieldType, "Deleted")},
  };
  // The same names are used in each round, so a refused item left in the list would make the next
  // round fail with a duplicate-name error instead of the expected one.
  for (const TCase& c : cases) {
    try {
      list->AddField("deleted_col", "Deleted", c.Options);
      ADD_FAILURE() << "accepted";
    } catch (const EFieldMap& e) {
      EXPECT_EQ(c.Error, e.what());  // the bare text, no list prefix
    }
    EXPECT_EQ(before, list->AsArray());
    EXPECT_EQ(nullptr, list->FindByPropertyName("Deleted"));
  }
  // Both names are free again.
  TDvFieldMap* fm = list->AddField("deleted_col", "Deleted", TDvFieldOptions{foInSelect});
  // The "ID" item and the one just added; none of the three refused items remains.
  EXPECT_EQ(2, list->Count());
  EXPECT_EQ(fm, list->FindByFieldName("DELETED_COL"));
}

// ---------------------------------------------------------------------------------------------
// Lookups

TEST(FieldLookups, NameLookupsTakeTheLastMatchOptionFindersTheFirst) {
  TListPtr list(new TDvFieldMapList());
  // Both this item and the next carry foInKey, so the key finder has to choose between them.
  TDvFieldMap* a = AddTyped(*list, "A", tkInteger, {foInKey});
  TDvFieldMap* b = AddTyped(*list, "B", tkInteger, {foInKey, foInSelect});
  TDvFieldMap* c = AddTyped(*list, "C", tkBool, {foSoftDelete});
  TDvFieldMap* d = AddTyped(*list, "D", tkInt64, {foVersion});
  // Two items with the same effective column, made possible by renaming after adding.
  b->SetFieldName("shared");
  d->SetFieldName("SHARED");

  // The items at index 1 and 3 both match, and the later one is returned. The comparison ignores
  // case.
  EXPECT_EQ(3, list->IndexOfFieldName("Shared"));
  EXPECT_EQ(d, list->FindByFieldName("shared"));
  EXPECT_EQ(a, list->FindByFieldName("a"));
  EXPECT_EQ(nullptr, list->FindByFieldName("B"));  // B's column is "shared" now
  EXPECT_EQ(b, list->FindByPropertyName("b"));
  EXPECT_EQ(-1, list->IndexOfPropertyName("E"));
  EXPECT_EQ(nullptr, list->FindByPropertyName(""));

  // Here the first match counts: the second item is a key field too but comes later.
  EXPECT_EQ(a, list->FindPrimaryKeyField());
  EXPECT_EQ(c, list->FindSoftDeleteField());
  EXPECT_EQ(d, list->FindVersionField());

  TListPtr empty(new TDvFieldMapList());
  EXPECT_EQ(nullptr, empty->FindPrimaryKeyField());
  EXPECT_EQ(nullptr, empty->FindSoftDeleteField());
  EXPECT_EQ(nullptr, empty->FindVersionField());
  EXPECT_EQ(-1, empty->IndexOfFieldName("A"));
}

TEST(FieldLookups, FieldsIndexOutOfRangeRaisesTheListError) {
  TListPtr list(new TDvFieldMapList());
  list->AddField("A", "A");
  // With one item, 0 is the only valid index; 1 and -1 lie just outside on either side.
  EXPECT_THROW(list->Fields(1), EListError);
  EXPECT_THROW(list->Fields(-1), EListError);
}

TEST(FieldLookups, EnumeratorAndRangeForWalkInListOrder) {
  TListPtr list(new TDvFieldMapList());
  for (const char* n : {"A", "B", "C"}) list->AddField(n, n);
  std::string walked;
  // The enumerator is a separate object that the caller has to free. It starts before the first
  // item, so MoveNext() must be called before Current().
  TFieldMapEnumerator* en = list->GetEnumerator();
  while (en->MoveNext()) walked += en->Current()->GetPropertyName();
  // Asking again after the end must go on returning false.
  EXPECT_FALSE(en->MoveNext());
  en->Free();
  for (TDvFieldMap* fm : *list) walked += fm->GetFieldName();
  // The first ABC comes from the enumerator and the second from the range-for; property and column
  // names are equal here, so both spell the same.
  EXPECT_EQ("ABCABC", walked);
}

// ---------------------------------------------------------------------------------------------
// AsArray and its cache

TEST(FieldMapArray, FollowsEveryChangeOfTheListAndHandsOutCopies) {
  TListPtr list(new TDvFieldMapList());
  TDvFieldMap* a = list->AddField("A", "A");
  TDvFieldMap* b = list->AddField("B", "B");
  // Kept as a value to show below that later changes of the list do not reach an array already
  // handed out.
  const TDvFieldMapArray first = list->AsArray();
  ASSERT_EQ((TDvFieldMapArray{a, b}), first);

  // Addition: one longer; the array handed out earlier stays as it was.
  TDvFieldMap* c = list->AddField("C", "C");
  EXPECT_EQ((TDvFieldMapArray{a, b, c}), list->AsArray());
  EXPECT_EQ((TDvFieldMapArray{a, b}), first);

  // A move keeps the count but changes the order.
  c->SetIndex(0);
  // The list has three items before and after the move, so a cache that compared only the count
  // would return the old order here.
  EXPECT_EQ((TDvFieldMapArray{c, a, b}), list->AsArray());
  // Swaps the items at index 1 and 2, which turns c, a, b into c, b, a.
  list->Exchange(1, 2);
  EXPECT_EQ((TDvFieldMapArray{c, b, a}), list->AsArray());

  // Removal, including an item freed directly.
  list->Delete(0);
  EXPECT_EQ((TDvFieldMapArray{b, a}), list->AsArray());
  // Freeing an item directly takes it out of its list, so the cache must notice this path as well
  // as Delete(). The pointer must not be used afterwards.
  b->Free();
  EXPECT_EQ((TDvFieldMapArray{a}), list->AsArray());

  // Changing a copy does not reach the list's cache.
  TDvFieldMapArray copy = list->AsArray();
  // If the list handed out its cache instead of a copy, this null would show up in the next
  // AsArray() result.
  copy[0] = nullptr;
  copy.push_back(nullptr);
  EXPECT_EQ((TDvFieldMapArray{a}), list->AsArray());

  list->Clear();
  EXPECT_TRUE(list->AsArray().empty());
}

// ---------------------------------------------------------------------------------------------
// Field map properties and assignment

TEST(FieldMap, NewMapIsEmptyAndNamesFallBack) {
  TDvFieldMap fm;
  EXPECT_EQ("", fm.GetFieldName());
  EXPECT_TRUE(fm.Options().Empty());
  EXPECT_EQ(tkUnknown, fm.PropertyKind());
  EXPECT_EQ(nullptr, fm.PropertyTypeInfo());
  EXPECT_EQ(nullptr, fm.PropInfo());
  EXPECT_TRUE(fm.DefaultValue().IsEmpty());
  EXPECT_EQ(0, fm.MinSize());
  EXPECT_EQ(0, fm.MaxSize());

  // With just the property name set, the column, the referenced property and the display name all
  // fall back to it. Setting the first two explicitly below ends the fallback for each.
  fm.SetPropertyName("Customer");
  EXPECT_EQ("Customer", fm.GetFieldName());
  EXPECT_EQ("Customer", fm.GetReferencedPropertyName());
  EXPECT_EQ("Customer", fm.DisplayName());
  fm.SetFieldName("customer_id");
  fm.SetReferencedPropertyName("ID");
  EXPECT_EQ("customer_id", fm.GetFieldName());
  EXPECT_EQ("ID", fm.GetReferencedPropertyName());

  fm.SetTypeInfo(KindInfo(tkInt64));
  EXPECT_EQ(tkInt64, fm.PropertyKind());
  fm.SetTypeInfo(nullptr);  // nil keeps the kind
  EXPECT_EQ(nullptr, fm.PropertyTypeInfo());
  EXPECT_EQ(tkInt64, fm.PropertyKind());
}

// Pins the set of published properties and their order, so publishing another property on the
// class means extending this list.
TEST(FieldMap, PublishedPropertiesInOrder) {
  std::vector<std::string> names;
  for (PPropInfo p : GetPropList(TDvFieldMap::StaticClass())) names.push_back(p->Name);
  EXPECT_EQ((std::vector<std::string>{"TableName", "FieldName", "PropertyName", "ReferencedPropertyName",
                                      "PropertyKind", "SequenceName", "Options", "MinSize", "MaxSize",
                                      "DefaultValue"}),
            names);
  TDvFieldMap fm;
  fm.SetTypeInfo(KindInfo(tkBool));
  fm.SetOptions({foInKey, foAsString});
  EXPECT_EQ("tkBool", GetEnumProp(&fm, GetPropInfo(&fm, "PropertyKind")));
  // The set is written as option names in brackets, separated by commas without spaces.
  EXPECT_EQ("[foInKey,foAsString]", GetSetProp(&fm, GetPropInfo(&fm, "Options")));
  // Writing Options through the published property runs the checks too.
  EXPECT_THROW(SetSetProp(&fm, GetPropInfo(&fm, "Options"), "[foRequired,foNullable]"), EFieldMap);
}

TEST(FieldMap, AssignCopiesEffectiveNameAndChecksOptionsAgainstTheTarget) {
  TListPtr list(new TDvFieldMapList());
  // AddTyped passes the name as both column and property, so this source has an explicit column
  // name.
  TDvFieldMap* src = AddTyped(*list, "Deleted", tkBool, {foSoftDelete, foInSelect});
  // Only the address is used, to show that the data pointer itself is copied.
  int tag = 0;
  src->SetMinSize(1);
  src->SetMaxSize(40);
  src->SetSequenceName("seq_x");
  src->SetTableName("t");
  src->SetData(&tag);
  src->SetReferencedPropertyName("Ref");
  src->SetDefaultValue(Variant(int32_t(7)));
  bool called = false;
  // Captures the flag by reference, so calling the copied handler below changes the same variable.
  src->SetOnGenerateValue([&](TObject*, TDvFieldMap*, TSQLConnection*) { called = true; });

  TDvFieldMap copy;
  // The copy belongs to no list, so the foSoftDelete it takes over has no other item to collide
  // with.
  copy.Assign(src);
  EXPECT_EQ("Deleted", copy.GetFieldName());
  EXPECT_EQ("Deleted", copy.GetPropertyName());
  EXPECT_EQ(src->Options(), copy.Options());
  EXPECT_EQ(tkBool, copy.PropertyKind());
  EXPECT_EQ(src->PropertyTypeInfo(), copy.PropertyTypeInfo());
  EXPECT_EQ(1, copy.MinSize());
  EXPECT_EQ(40, copy.MaxSize());
  EXPECT_EQ("seq_x", copy.SequenceName());
  EXPECT_EQ("t", copy.TableName());
  EXPECT_EQ(&tag, copy.Data());
  EXPECT_EQ("Ref", copy.GetReferencedPropertyName());
  EXPECT_TRUE(VarSameValue(Variant(int32_t(7)), copy.DefaultValue()));
  // Has to be an ASSERT, because the next line calls the handler.
  ASSERT_TRUE(copy.OnGenerateValue());
  // The handler ignores its arguments, so null pointers are enough for the object and the
  // connection.
  copy.OnGenerateValue()(nullptr, &copy, nullptr);
  EXPECT_TRUE(called);

  // The copy holds the column name explicitly: renaming the property leaves it.
  copy.SetPropertyName("Removed");
  EXPECT_EQ("Deleted", copy.GetFieldName());

  // Into an item of a list that already has a soft-delete field: refused by the target's list.
  TDvFieldMap* other = list->AddField("Other", "Other");
  // The source sits in the same list and already holds foSoftDelete, so the target would become
  // the second such field.
  EXPECT_THROW(other->Assign(src), EFieldMap);

  // From an unrelated class the platform's assignment error.
  TDvFieldMapList unrelated;
  // A list is no field map, so the assignment fails with EConvertError and not with EFieldMap.
  EXPECT_THROW(copy.Assign(&unrelated), EConvertError);
}

TEST(FieldMap, AssignOfAMapWithoutColumnNameHoldsThatNameExplicitly) {
  TDvFieldMap src;
  src.SetPropertyName("Name");  // no column name of its own: the column bears the property name
  ASSERT_EQ("Name", src.GetFieldName());
  TDvFieldMap copy;
  copy.Assign(&src);
  // If the copy had kept an empty column name, the fallback would now yield "Renamed". The column
  // stays "Name" because Assign stored the effective name.
  copy.SetPropertyName("Renamed");
  EXPECT_EQ("Name", copy.GetFieldName());
  EXPECT_EQ("Renamed", copy.GetPropertyName());
}

// The options can be refused only because of the target's list, so the assignment has to be
// complete or have no effect. Stopping halfway could leave a target with the new names or type but
// the old options.
TEST(FieldMap, RefusedAssignLeavesTheTargetAsItWas) {
  struct TCase {
    const char* Name;
    TTypeKind Kind;
    TDvFieldOptions Option;  // held by another item of the target's list and by the source
  };
  const TCase cases[] = {{"second soft-delete field", tkBool, {foSoftDelete}},
                         {"second version field", tkInt64, {foVersion}}};
  for (const auto& c : cases) {
    // Adds the case name to the failures inside the loop, which would otherwise look the same for
    // both cases.
    SCOPED_TRACE(c.Name);
    TListPtr list(new TDvFieldMapList());
    AddTyped(*list, "Holder", c.Kind, c.Option);
    // Kind, options and names all differ from those of the source, so a value copied before the
    // refusal would be visible in the checks below.
    TDvFieldMap* target = AddTyped(*list, "X", tkInteger, {foInSelect});
    target->SetFieldName("x_col");
    // Stands outside a list, so it may take the option that the item "Holder" already has; the
    // conflict arises only in the assignment.
    TDvFieldMap src;
    src.SetPropertyName("Incoming");
    src.SetFieldName("incoming_col");
    src.SetTypeInfo(KindInfo(c.Kind));
    src.SetOptions(c.Option);

    EXPECT_THROW(target->Assign(&src), EFieldMap);
    EXPECT_EQ("x_col", target->GetFieldName());
    EXPECT_EQ("X", target->GetPropertyName());
    EXPECT_EQ(tkInteger, target->PropertyKind());
    EXPECT_EQ(TDvFieldOptions{foInSelect}, target->Options());
    EXPECT_EQ(KindInfo(tkInteger), target->PropertyTypeInfo());
    // Its names stay where they were: the list still finds the item by them.
    EXPECT_EQ(target, list->FindByFieldName("x_col"));
    EXPECT_EQ(nullptr, list->FindByPropertyName("Incoming"));
  }
}

TEST(FieldMapList, AssignCopiesItemsAndSkipUnknownTypesButNotDefaultOptions) {
  TListPtr src(new TDvFieldMapList());
  src->SetSkipUnknownTypes(true);
  src->SetDefaultFieldOptions({foInSelect});
  AddTyped(*src, "ID", tkInteger, {foInKey});
  AddTyped(*src, "Version", tkInt64, {foVersion});
  src->AddField("", "Name");

  TListPtr dst(new TDvFieldMapList());
  // Differs from the default of the source, so the check below can tell which of the two values
  // remained.
  dst->SetDefaultFieldOptions({foInUpdate});
  // Assignment replaces the contents of the target, so this item must be gone afterwards instead
  // of standing before the copies.
  dst->AddField("Old", "Old");
  dst->Assign(src.get());
  EXPECT_TRUE(dst->SkipUnknownTypes());
  EXPECT_EQ(TDvFieldOptions{foInUpdate}, dst->DefaultFieldOptions());
  // Has to be an ASSERT, because the following lines dereference the items found and index up to
  // 2.
  ASSERT_EQ(3, dst->Count());
  EXPECT_EQ(nullptr, dst->FindByPropertyName("Old"));
  EXPECT_EQ("ID", dst->FindPrimaryKeyField()->GetPropertyName());
  EXPECT_EQ("Version", dst->FindVersionField()->GetFieldName());
  EXPECT_EQ(tkInt64, dst->FindVersionField()->PropertyKind());
  EXPECT_EQ(3u, dst->AsArray().size());
  // The target must hold items of its own. Sharing pointers would make both lists free the same
  // objects.
  for (int i = 0; i < 3; ++i) EXPECT_NE(src->Fields(i), dst->Fields(i));
}

TEST(FieldMapList, SetFieldsAssignsIntoTheItem) {
  TListPtr list(new TDvFieldMapList());
  TDvFieldMap* item = list->AddField("A", "A");
  TDvFieldMap value;
  value.SetPropertyName("B");
  value.SetFieldName("b_col");
  // Copies the contents into the existing item and does not put the argument into the list, so a
  // local object may be passed and pointers to the item stay valid.
  list->SetFields(0, &value);
  EXPECT_EQ(item, list->Fields(0));
  EXPECT_EQ("b_col", item->GetFieldName());
  EXPECT_EQ("B", (*list)[0]->GetPropertyName());
}

TEST(FieldMapList, ItemClassMustBeAFieldMap) {
  try {
    // The item class is checked during construction, before an item of the wrong class could be
    // added.
    TDvFieldMapList bad(TCollectionItem::StaticClass());
    FAIL() << "accepted";
  } catch (const EFieldMap& e) {
    // Both sides are character pointers here, so EXPECT_EQ would compare addresses; EXPECT_STREQ
    // compares the text.
    EXPECT_STREQ("TDvFieldMapList.Create: Item class \"TCollectionItem\" does not descend from TDvFieldMap",
                 e.what());
  }
}
