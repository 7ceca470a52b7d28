/*
 * Pins down how objects with published properties become JSON text, how that text is loaded back,
 * and what state the target is in when a load fails. The small persistent, collection and
 * component classes supply the property kinds, and the tests pass them to the shared serializer
 * that DvSerializer() returns. A load is expected to check the text against the target's classes
 * first, then set values, and to undo what it has set if a setter raises. The failure tests
 * therefore compare the target's serialized text before and after. The fixture resets the shared
 * serializer around each test, because some tests replace it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "Dorv.Json.h"
#include "Dorv.Logging.h"
#include "Dorv.Variants.h"
#include "TestSupport.h"

namespace {

enum TColor { clRed, clGreen, clBlue };
// The names registered here are what the JSON text carries, for example "clBlue" rather than 2, so
// renaming an enumerator changes the format the tests expect.
DV_ENUM(TColor, clRed, clGreen, clBlue);
using TColors = TSet<TColor>;

// Used for an object property that exists from the start and for one that starts nil, so the same
// class covers both filling and creating.
class TAddress : public TPersistent {
public:
  std::string Street;
  int32_t Number = 0;
  DV_PUBLISH(TAddress, TPersistent, DV_PROP(Street), DV_PROP(Number));
};

class TLine : public TCollectionItem {
public:
  std::string Product;
  double Quantity = 0;
  DV_PUBLISH(TLine, TCollectionItem, DV_PROP(Product), DV_PROP(Quantity));
};

class TLines : public TCollection {
public:
  // The item class handed to the base decides what Add() creates; the tests' static_cast<TLine*>
  // on items relies on it.
  TLines() : TCollection(TLine::StaticClass()) {}
  DV_CLASS(TLines, TCollection);
};

// Publishes Level alone, yet its text also holds a Name that comes from TComponent. It plays two
// roles in TSample: an owned sub-component and a mere reference.
class TGadget : public TComponent {
public:
  using TComponent::TComponent;
  int32_t Level = 0;
  DV_PUBLISH(TGadget, TComponent, DV_PROP(Level));
};

// Every property kind the serializer writes, in an order unlike the sorted one.
class TSample : public TPersistent {
public:
  // The mark tells the serializer that Gadget belongs to this object, so its properties are loaded
  // with it. Partner has the same type but no mark and is treated as a reference. Gadget is
  // already allocated here, because member initializers run before the constructor body.
  TSample() { Gadget->SetSubComponent(true); }
  // Partner is left out because it points at a component the test owns. Missing is either nil,
  // which delete accepts, or an object that a load created.
  ~TSample() override {
    delete Address;
    delete Missing;
    delete Tags;
    delete Lines;
    delete Gadget;
  }

  std::string Wide;
  int32_t Count = 0;
  int64_t Big = 0;
  int16_t Small = 0;
  bool Flag = false;
  TColor Color = clRed;
  TColors Colors;
  // Fill leaves this set alone, so the golden text covers an empty set next to a filled one.
  TColors NoFlags;
  double Ratio = 0;
  double Total = 0;
  float Weight = 0;
  TDateTime Stamp;
  std::string Name;
  char Letter = ' ';
  Variant Extra;
  TAddress* Address = new TAddress();
  // Stays nil until a load supplies an object for it; from then on this class owns the result.
  TAddress* Missing = nullptr;
  TStringList* Tags = new TStringList();
  TLines* Lines = new TLines();
  TGadget* Gadget = new TGadget();
  TGadget* Partner = nullptr;
  // A handler leaves no trace in the text: Fill assigns one and the freshly loaded object has
  // none, yet both must serialize to the same golden text.
  std::function<void()> OnChange;

  // Wide and Name are both std::string in C++, so the explicit Kind is what makes Wide a separate
  // case. The order here does not decide the order in the text, which is sorted.
  DV_PUBLISH(TSample, TPersistent, DV_PROP(Wide).Kind(tkUString), DV_PROP(Count), DV_PROP(Big),
             DV_PROP(Small), DV_PROP(Flag), DV_PROP(Color), DV_PROP(Colors), DV_PROP(NoFlags),
             DV_PROP(Ratio), DV_PROP(Total), DV_PROP(Weight), DV_PROP(Stamp), DV_PROP(Name),
             DV_PROP(Letter), DV_PROP(Extra), DV_PROP(Address), DV_PROP(Missing), DV_PROP(Tags),
             DV_PROP(Lines), DV_PROP(Gadget), DV_PROP(Partner), DV_PROP(OnChange));
};

// Has no properties of its own, which gives the smallest object text, "{}".
class TEmpty : public TPersistent {
public:
  DV_CLASS(TEmpty, TPersistent);
};

// Nodes can be linked into rings and long chains. Since a node does not free its Next, the tests
// may link nodes that live on the stack or in a vector.
class TNode : public TPersistent {
public:
  int32_t Value = 0;
  TPersistent* Next = nullptr;  // not owned
  DV_PUBLISH(TNode, TPersistent, DV_PROP(Value), DV_PROP(Next));
};

// The setters below refuse a negative value, which the check before a load cannot know.
void SetPicky(int32_t& aField, int32_t aValue) {
  // Throws before the assignment, so a refused value leaves the field as it was. The type is
  // Exception and not EDorvJson, which lets a test tell a setter's refusal from the serializer's
  // own checks.
  if (aValue < 0) throw Exception("negative value refused");
  aField = aValue;
}

// Value goes through SetValue when it is loaded, so a JSON value of the right type and range, such
// as -1, can still fail in the middle of a load.
class TPicky : public TPersistent {
public:
  std::string Note;
  int32_t Value = 0;
  void SetValue(int32_t aValue) { SetPicky(Value, aValue); }
  int32_t GetValue() const { return Value; }
  DV_PUBLISH(TPicky, TPersistent, DV_PROP(Note), DV_PROP_RW(Value, GetValue, SetValue));
};

class TPickyItem : public TCollectionItem {
public:
  int32_t Value = 0;
  std::string Note;
  void SetValue(int32_t aValue) { SetPicky(Value, aValue); }
  DV_PUBLISH(TPickyItem, TCollectionItem, DV_PROP(Note), DV_PROP_RW(Value, GetValue, SetValue));

private:
  // Can be private because DV_PROP_RW names it from inside the class.
  int32_t GetValue() const { return Value; }
};

class TPickyItems : public TCollection {
public:
  TPickyItems() : TCollection(TPickyItem::StaticClass()) {}
  DV_CLASS(TPickyItems, TCollection);
};

// A target of every kind of change a load makes.
class TPickyHolder : public TPicky {
public:
  // Created may be nil here, either because no load supplied it or because a failed load took it
  // back.
  ~TPickyHolder() override {
    delete Nested;
    delete Created;
    delete Tags;
    delete Items;
  }
  int32_t Count = 0;
  std::string Name;
  double Ratio = 0;
  TColor Color = clRed;
  TColors Colors;
  bool Flag = false;
  Variant Extra;
  TPicky* Nested = new TPicky();
  TPicky* Created = nullptr;
  TStringList* Tags = new TStringList();
  TPickyItems* Items = new TPickyItems();
  // Note and Value are not listed because they come from TPicky; the JSON in the tests still sets
  // them at the top level of the holder.
  DV_PUBLISH(TPickyHolder, TPicky, DV_PROP(Count), DV_PROP(Name), DV_PROP(Ratio), DV_PROP(Color),
             DV_PROP(Colors), DV_PROP(Flag), DV_PROP(Extra), DV_PROP(Nested), DV_PROP(Created), DV_PROP(Tags),
             DV_PROP(Items));
};

class TJsonTest : public ::testing::Test {
protected:
  // Clearing the reference makes the next DvSerializer() call create a fresh default, so a
  // serializer installed by one test cannot reach another.
  void SetUp() override { SetDvSerializer(nullptr); }
  void TearDown() override { SetDvSerializer(nullptr); }

  // The values must agree with json_sample.json and with the literals in the read-back test, so a
  // change here needs both of those changed too. aPartner is stored without taking ownership and
  // has to outlive s.
  static void Fill(TSample& s, TGadget* aPartner) {
    s.Wide = "wide";
    s.Count = -42;
    // A reader that went through double would return 9007199254740992, because the odd value
    // rounds to the even neighbour.
    s.Big = 9007199254740993LL;  // 2^53 + 1: not a double
    s.Small = -300;
    s.Flag = true;
    s.Color = clGreen;
    // Given in reverse order on purpose-neutral terms: the read-back test compares with {clRed,
    // clBlue}, so the order of insertion must not matter.
    s.Colors = {clBlue, clRed};
    // 2.5, like 0.25 and 1.5 below, is exact in binary, so the read-back test can compare with
    // EXPECT_EQ instead of a tolerance.
    s.Ratio = 2.5;
    // This is 2^64, one more than the largest unsigned 64-bit integer, so a whole number of this
    // size has to be handled as floating point.
    s.Total = 18446744073709551616.0;
    s.Weight = 0.25f;
    s.Stamp = TDateTime(45351.5);
    // Holds a two-byte and a three-byte UTF-8 sequence, so text outside ASCII has to survive both
    // directions.
    s.Name = "Zo\xC3\xAB \xE2\x82\xAC";
    s.Letter = 'x';
    s.Extra = Variant("seven");
    s.Address->Street = "Baker \"Street\"";
    s.Address->Number = 221;
    s.Tags->Add("alpha");
    s.Tags->Add("beta");
    auto* l1 = static_cast<TLine*>(s.Lines->Add());
    l1->Product = "Tea";
    l1->Quantity = 1.5;
    auto* l2 = static_cast<TLine*>(s.Lines->Add());
    // The newline, the tab and the control character with code 1 may not stand raw inside a JSON
    // string, so all three depend on escaping.
    l2->Product = "Milk\nfresh\t\x01";
    l2->Quantity = -0.25;
    s.Gadget->SetName("gadget1");
    s.Gadget->Level = 3;
    s.Partner = aPartner;
    s.OnChange = [] {};
  }

  // Catches EDorvJson and nothing else: another exception type leaves this function and fails the
  // test. When nothing is thrown, the placeholder is returned, which matches no expected message
  // and so shows up in the comparison.
  static std::string Message(const std::function<void()>& aFn) {
    try {
      aFn();
    } catch (const EDorvJson& e) {
      return e.Message();
    }
    return "(no EDorvJson)";
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(TJsonTest, GoldenTextOfEveryPropertyKind) {
  TGadget partner;
  partner.SetName("partner1");
  TSample s;
  Fill(s, &partner);
  const std::string golden = ReadFileText(TestDataFile("json_sample.json"));
  // Stops with a clear cause if no golden text was read, instead of reporting a long text
  // difference.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(DvSerializer()->Serialize(&s), golden);
}

// Checks single values first, so that a failure names the property, and then serializes the loaded
// object again to cover the rest.
TEST_F(TJsonTest, GoldenTextReadBackGivesAnEqualObject) {
  TGadget partner;
  partner.SetName("partner1");
  const std::string golden = ReadFileText(TestDataFile("json_sample.json"));
  TSample fresh;
  fresh.Partner = &partner;  // component names are not resolved; the reference stays
  DvSerializer()->Deserialize(golden, &fresh);

  EXPECT_EQ(fresh.Wide, "wide");
  EXPECT_EQ(fresh.Count, -42);
  EXPECT_EQ(fresh.Big, 9007199254740993LL);
  EXPECT_EQ(fresh.Small, -300);
  EXPECT_TRUE(fresh.Flag);
  EXPECT_EQ(fresh.Color, clGreen);
  EXPECT_EQ(fresh.Colors, (TColors{clRed, clBlue}));
  EXPECT_TRUE(fresh.NoFlags.Empty());
  EXPECT_EQ(fresh.Ratio, 2.5);
  EXPECT_EQ(fresh.Total, 18446744073709551616.0);
  EXPECT_EQ(fresh.Weight, 0.25f);
  EXPECT_EQ(fresh.Stamp.Value, 45351.5);
  EXPECT_EQ(fresh.Name, "Zo\xC3\xAB \xE2\x82\xAC");
  EXPECT_EQ(fresh.Letter, 'x');
  EXPECT_TRUE(VarSameValue(fresh.Extra, Variant("seven")));
  EXPECT_EQ(fresh.Address->Street, "Baker \"Street\"");
  EXPECT_EQ(fresh.Address->Number, 221);
  EXPECT_EQ(fresh.Missing, nullptr);
  // Text() ends each string with a newline, the last one included.
  EXPECT_EQ(fresh.Tags->Text(), "alpha\nbeta\n");
  ASSERT_EQ(fresh.Lines->Count(), 2);
  EXPECT_EQ(static_cast<TLine*>(fresh.Lines->Items(1))->Product, "Milk\nfresh\t\x01");
  EXPECT_EQ(static_cast<TLine*>(fresh.Lines->Items(1))->Quantity, -0.25);
  EXPECT_EQ(fresh.Gadget->Name(), "gadget1");
  EXPECT_EQ(fresh.Gadget->Level, 3);
  EXPECT_EQ(fresh.Partner, &partner);
  // Everything else, byte for byte.
  EXPECT_EQ(DvSerializer()->Serialize(&fresh), golden);
}

// Uses values at the edges of their types, where a detour through a narrower or less precise type
// would change the result.
TEST_F(TJsonTest, ExtremeValuesRoundTrip) {
  TSample s, back;
  s.Count = std::numeric_limits<int32_t>::min();
  s.Big = std::numeric_limits<int64_t>::min();
  s.Small = std::numeric_limits<int16_t>::max();
  // 0.1 has no exact binary form, so the equality below holds only if enough digits are written.
  // The format has 17 significant digits, one before the point and 16 after it, and that is enough
  // to restore a double.
  s.Ratio = 0.1;
  // The smallest magnitude a double can hold; a reader that flushed tiny values to zero would lose
  // it.
  s.Total = -std::numeric_limits<double>::denorm_min();
  s.Weight = std::numeric_limits<float>::max();
  // The explicit length keeps the zero byte; without it the constructor would stop there and store
  // just "a".
  s.Name = std::string("a\0b", 3);
  s.Colors = {clRed, clGreen, clBlue};
  DvSerializer()->Deserialize(DvSerializer()->Serialize(&s), &back);
  EXPECT_EQ(back.Count, s.Count);
  EXPECT_EQ(back.Big, s.Big);
  EXPECT_EQ(back.Small, s.Small);
  EXPECT_EQ(back.Ratio, 0.1);
  EXPECT_EQ(back.Total, s.Total);
  EXPECT_EQ(back.Weight, s.Weight);
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Colors, s.Colors);
}

// Fixes the layout itself: two-space indentation, a space on both sides of the colon, and "{}" or
// "[]" with no line break when there is nothing inside.
TEST_F(TJsonTest, SmallShapes) {
  TEmpty empty;
  EXPECT_EQ(DvSerializer()->Serialize(&empty), "{}");
  TLines lines;
  EXPECT_EQ(DvSerializer()->Serialize(&lines), "[]");
  static_cast<TLine*>(lines.Add())->Product = "a";
  EXPECT_EQ(DvSerializer()->Serialize(&lines),
            "[\n  {\n    \"Product\" : \"a\",\n    \"Quantity\" : 0.0000000000000000E+000\n  }\n]");
  TStringList strings;
  strings.Add("x");
  strings.Add("y");
  // On its own, a string list is an object with one Strings member. As a property, such as Tags in
  // TSample, a load expects the bare string instead.
  EXPECT_EQ(DvSerializer()->Serialize(&strings), "{\n  \"Strings\" : \"x\\ny\\n\"\n}");
  TStringList back;
  DvSerializer()->Deserialize(DvSerializer()->Serialize(&strings), &back);
  EXPECT_EQ(back.Text(), "x\ny\n");
  TGadget g;
  g.SetName("g1");
  EXPECT_EQ(DvSerializer()->Serialize(&g), "{\n  \"Level\" : 0,\n  \"Name\" : \"g1\"\n}");
}

TEST_F(TJsonTest, CollectionLoadReplacesItems) {
  TLines lines;
  static_cast<TLine*>(lines.Add())->Product = "old";
  // The second item has a lower-case member name and an unknown member with nested content, which
  // is skipped. The third is empty and keeps the defaults of a new item. The whole number 1 is
  // accepted for a double.
  DvSerializer()->Deserialize(R"([{"Product":"a","Quantity":1}, {"product":"b","Unknown":[1,{}]}, {}])", &lines);
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(static_cast<TLine*>(lines.Items(0))->Product, "a");
  EXPECT_EQ(static_cast<TLine*>(lines.Items(0))->Quantity, 1.0);
  EXPECT_EQ(static_cast<TLine*>(lines.Items(1))->Product, "b");  // member names ignore case
  EXPECT_EQ(static_cast<TLine*>(lines.Items(2))->Product, "");

  DvSerializer()->Deserialize("[]", &lines);
  EXPECT_EQ(lines.Count(), 0);
  static_cast<TLine*>(lines.Add())->Product = "x";
  // For a collection, empty text has the same effect as "[]" and removes the items. For a plain
  // object it changes nothing, as the next test shows.
  DvSerializer()->Deserialize("", &lines);
  EXPECT_EQ(lines.Count(), 0);
}

TEST_F(TJsonTest, NullAndMissingMembersLeaveValues) {
  TSample s;
  s.Count = 7;
  s.Name = "keep";
  s.Extra = Variant(int32_t(5));
  s.Tags->Add("t");
  // JSON null means "leave it alone" even for the variant, which keeps 5 and does not become null.
  // Flag comes last to show that the nulls do not end the load.
  DvSerializer()->Deserialize(R"({"Count":null,"Name":null,"Extra":null,"Tags":null,"Address":null,"Flag":true})", &s);
  EXPECT_EQ(s.Count, 7);
  EXPECT_EQ(s.Name, "keep");
  EXPECT_TRUE(VarSameValue(s.Extra, Variant(int32_t(5))));
  EXPECT_EQ(s.Tags->Text(), "t\n");
  EXPECT_NE(s.Address, nullptr);
  EXPECT_TRUE(s.Flag);
  // Zero-length text is accepted and does nothing, whereas text made of blanks is a parse error in
  // the bad-input cases.
  DvSerializer()->Deserialize("", &s);
  EXPECT_EQ(s.Count, 7);
}

TEST_F(TJsonTest, NilObjectPropertyIsCreated) {
  TSample s;
  DvSerializer()->Deserialize(R"({"Missing":{"Street":"Elm","Number":4}})", &s);
  ASSERT_NE(s.Missing, nullptr);
  EXPECT_EQ(s.Missing->Street, "Elm");
  EXPECT_EQ(s.Missing->Number, 4);
}

// A setter that raises part-way through a load, wherever it sits, leaves the target as it was:
// earlier members, nested objects, the strings and the collection's own items with their IDs;
// an object the load created for a nil property is gone again.
TEST_F(TJsonTest, ASetterThatRaisesLeavesTheTargetAsItWas) {
  // The pieces are joined into one object. This one, nested and created end in a comma, while
  // items does not, so items goes last or the next piece brings its own comma. In these raw
  // strings \n is a JSON escape and not a line break.
  const std::string members =
      R"("Count":5,"Name":"new","Ratio":2.5,"Color":"clBlue","Colors":["clGreen"],"Flag":true,"Extra":[1,"x"],)"
      R"("Tags":"x\ny\n","Note":"changed","Value":6,)";
  const std::string nested = R"("Nested":{"Note":"n","Value":3},)";
  const std::string created = R"("Created":{"Note":"c","Value":4},)";
  const std::string items = R"("Items":[{"Note":"i1","Value":1},{"Note":"i2"}])";
  // The refused -1 has the right type and range, so it passes the check and fails in the setter,
  // after other changes are made. In the first case Value occurs twice, 6 and then -1, and the
  // later one has to reach the setter. In the last case the first new item is already filled when
  // the second one raises.
  const struct {
    const char* Name;
    std::string JSON;
  } cases[] = {
      {"last member", "{" + members + nested + created + items + R"(,"Value":-1})"},
      {"in the nested object", "{" + members + created + items + R"(,"Nested":{"Note":"n","Value":-1}})"},
      {"in a created object", "{" + members + nested + items + R"(,"Created":{"Note":"c","Value":-1}})"},
      {"in a new collection item", "{" + members + nested + created + R"("Items":[{"Note":"i1"},{"Note":"i2","Value":-1}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TPickyHolder h;
    h.Count = 1;
    h.Name = "old";
    h.Extra = Variant(int32_t(7));
    h.Colors = {clRed};
    h.Note = "note";
    h.SetValue(2);
    h.Nested->Note = "nested";
    h.Nested->SetValue(8);
    h.Tags->Add("kept");
    h.Items->Add();  // ID 0, deleted below
    auto* first = static_cast<TPickyItem*>(h.Items->Add());
    auto* second = static_cast<TPickyItem*>(h.Items->Add());
    // Leaves IDs 1 and 2 at positions 0 and 1. Because IDs and positions differ, items that were
    // rebuilt instead of put back would be noticed.
    h.Items->Delete(0);
    first->Note = "first";
    second->SetValue(9);
    // The text alone cannot show whether Nested was replaced by an equal object, so the pointer is
    // kept for comparison.
    TPicky* nestedObject = h.Nested;
    const std::string before = DvSerializer()->Serialize(&h);

    // Three outcomes are told apart: no exception and an EDorvJson both count as failures, and the
    // setter's own message is the expected result. The EDorvJson handler stands first so that the
    // general one cannot take its exceptions.
    try {
      DvSerializer()->Deserialize(c.JSON, &h);
      ADD_FAILURE() << "loaded";
    } catch (const EDorvJson& e) {
      ADD_FAILURE() << e.Message();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "negative value refused");
    }
    EXPECT_EQ(DvSerializer()->Serialize(&h), before);
    EXPECT_EQ(h.Nested, nestedObject);
    EXPECT_EQ(h.Created, nullptr);
    ASSERT_EQ(h.Items->Count(), 2);
    // Compares addresses: the original items must be back in the collection, not copies with the
    // same content.
    EXPECT_EQ(h.Items->Items(0), first);
    EXPECT_EQ(h.Items->Items(1), second);
    EXPECT_EQ(first->ID(), 1);
    EXPECT_EQ(second->ID(), 2);
    EXPECT_EQ(first->Collection(), h.Items);
    EXPECT_EQ(h.Items->Add()->ID(), 3);  // the ID counter as before the load
  }

  // Without the refused value the same load goes through, and the old items are freed.
  TPickyHolder h;
  h.Items->Add();
  DvSerializer()->Deserialize("{" + members + nested + created + items + "}", &h);
  EXPECT_EQ(h.Count, 5);
  EXPECT_EQ(h.Tags->Text(), "x\ny\n");
  EXPECT_EQ(h.GetValue(), 6);
  ASSERT_NE(h.Created, nullptr);
  EXPECT_EQ(h.Created->GetValue(), 4);
  ASSERT_EQ(h.Items->Count(), 2);
  // The item added before the load had ID 0, and the loaded ones continue with 1 and 2; replacing
  // the items does not restart the counter.
  EXPECT_EQ(h.Items->Items(0)->ID(), 1);
  EXPECT_EQ(static_cast<TPickyItem*>(h.Items->Items(1))->Note, "i2");
}

// A load fills only what the object owns: its sub-component, not a component it refers to, and
// it makes no component for a nil reference; what is aimed at them is still checked.
TEST_F(TJsonTest, ComponentsTheObjectDoesNotOwnAreNotFilled) {
  TSample s;
  // Both members have the same shape and class. Partner stays nil while Gadget is filled, and the
  // sub-component mark makes the difference.
  DvSerializer()->Deserialize(R"({"Partner":{"Level":5},"Gadget":{"Level":6}})", &s);
  EXPECT_EQ(s.Partner, nullptr);
  EXPECT_EQ(s.Gadget->Level, 6);

  TGadget partner;
  partner.Level = 1;
  s.Partner = &partner;
  DvSerializer()->Deserialize(R"({"Partner":{"Level":5,"Name":"renamed"}})", &s);
  EXPECT_EQ(s.Partner, &partner);
  EXPECT_EQ(partner.Level, 1);
  EXPECT_EQ(partner.Name(), "");

  EXPECT_EQ(Message([&] { DvSerializer()->Deserialize(R"({"Partner":{"Level":"high"}})", &s); }),
            "TJsonRttiSerializer.Deserialize: Cannot read property \"Level\" of TGadget: expected an integer but got "
            "TJSONString");
  s.Partner = nullptr;
  // The check uses the declared class TGadget even though there is no object to look at. Count
  // stands before the bad member, yet stays 0 because nothing is set until the check has passed.
  EXPECT_EQ(Message([&] { DvSerializer()->Deserialize(R"({"Count":3,"Partner":{"Level":"high"}})", &s); }),
            "TJsonRttiSerializer.Deserialize: Cannot read property \"Level\" of TGadget: expected an integer but got "
            "TJSONString");
  EXPECT_EQ(s.Count, 0);
}

// Bad input: a clear EDorvJson, and the target exactly as it was.
struct TBadInput {
  const char* Name;
  std::string JSON;
  // Compared in full, so the parser's line, column and wording are part of what is tested.
  std::string Message;
};

TEST_F(TJsonTest, BadInputLeavesObjectUnchanged) {
  // 200000 characters, far beyond the limit of 512 levels, so the text must be refused by counting
  // and not by running out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The first cases have the wrong top-level shape, the next do not parse, and the rest fail on a
  // member. The number cases differ by size: 42 fits 32 bits, 5000000000 exceeds 2147483647 and is
  // reported as a 64-bit number. In the range case 40000 exceeds 32767, the largest int16_t.
  const TBadInput cases[] = {
      {"array", "[]", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONObject but got TJSONArray"},
      {"integer", "42", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONObject but got TJSONIntegerNumber"},
      {"int64", "5000000000", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONObject but got TJSONInt64Number"},
      {"float", "1.5", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONObject but got TJSONFloatNumber"},
      {"string", "\"x\"", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONObject but got TJSONString"},
      {"boolean", "true", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONObject but got TJSONBoolean"},
      {"null", "null", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONObject but got TJSONNull"},
      {"blank", " \n\t", "TJsonRttiSerializer.Deserialize: Failed to parse JSON: result is nil"},
      {"syntax", "{\"Count\": }",
       "TJsonRttiSerializer.Deserialize: Failed to parse JSON: parse error at line 1, column 11: syntax error "
       "while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {"trailing", "{} x",
       "TJsonRttiSerializer.Deserialize: Failed to parse JSON: parse error at line 1, column 4: syntax error "
       "while parsing value - invalid literal; last read: '{} x'; expected end of input"},
      {"deep", deep, "TJsonRttiSerializer.Deserialize: Failed to parse JSON: nesting deeper than 512 levels"},
      // Checked before anything is set: the members before the bad one are not applied either.
      {"member kind", R"({"Name":"changed","Count":"12"})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Count\" of TSample: expected an integer but got TJSONString"},
      {"range", R"({"Name":"changed","Small":40000})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Small\" of TSample: value 40000 is out of range"},
      {"enum", R"({"Name":"changed","Color":"clPink"})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Color\" of TSample: unknown enumeration name \"clPink\""},
      {"set", R"({"Name":"changed","Colors":["clRed","clPink"]})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Colors\" of TSample: unknown set member \"clPink\""},
      {"nested", R"({"Name":"changed","Address":{"Street":"x","Number":1.5}})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Number\" of TAddress: expected an integer but got TJSONFloatNumber"},
      {"created nested", R"({"Name":"changed","Missing":{"Number":true}})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Number\" of TAddress: expected an integer but got TJSONBoolean"},
      {"collection item", R"({"Name":"changed","Lines":[{"Product":"a"},{"Product":7}]})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Product\" of TLine: expected a string but got TJSONIntegerNumber"},
      {"collection shape", R"({"Name":"changed","Lines":{}})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Lines\" of TSample: expected TJSONArray but got TJSONObject"},
      {"strings", R"({"Name":"changed","Tags":["a"]})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Tags\" of TSample: expected TJSONString but got TJSONArray"},
      {"variant", R"({"Name":"changed","Extra":{"a":1}})",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Extra\" of TSample: Cannot read a TJSONObject into a variant"},
  };
  TGadget partner;
  partner.SetName("partner1");
  TSample s;
  // The target starts with values other than the defaults, so a reset would be seen as well as a
  // partial load. One object serves all cases.
  Fill(s, &partner);
  const std::string before = DvSerializer()->Serialize(&s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Message([&] { DvSerializer()->Deserialize(c.JSON, &s); }), c.Message);
    EXPECT_EQ(s.Missing, nullptr);
    EXPECT_EQ(DvSerializer()->Serialize(&s), before);
  }
}

TEST_F(TJsonTest, BadInputLeavesCollectionUnchanged) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Element numbers in the messages count from 0, so the bad second element is "element 1". The
  // good element before it must not replace the kept item either.
  const TBadInput cases[] = {
      {"object", "{}", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONArray but got TJSONObject"},
      {"string", "\"a\"", "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONArray but got TJSONString"},
      {"syntax", "[1,]",
       "TJsonRttiSerializer.Deserialize: Failed to parse JSON: parse error at line 1, column 4: syntax error "
       "while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"deep", deep, "TJsonRttiSerializer.Deserialize: Failed to parse JSON: nesting deeper than 512 levels"},
      {"element", R"([{"Product":"new"}, 5])",
       "TJsonRttiSerializer.Deserialize: Cannot read element 1 into the collection TLines: expected TJSONObject but got TJSONIntegerNumber"},
      {"element member", R"([{"Product":"new"}, {"Quantity":"much"}])",
       "TJsonRttiSerializer.Deserialize: Cannot read property \"Quantity\" of TLine: expected a number but got TJSONString"},
  };
  TLines lines;
  static_cast<TLine*>(lines.Add())->Product = "kept";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Message([&] { DvSerializer()->Deserialize(c.JSON, &lines); }), c.Message);
    ASSERT_EQ(lines.Count(), 1);
    EXPECT_EQ(static_cast<TLine*>(lines.Items(0))->Product, "kept");
  }
}

TEST_F(TJsonTest, NilObjects) {
  EXPECT_EQ(Message([] { DvSerializer()->Serialize(nullptr); }),
            "TJsonRttiSerializer.Serialize: aObject must not be nil");
  EXPECT_EQ(Message([] { DvSerializer()->Deserialize("{}", nullptr); }),
            "TJsonRttiSerializer.Deserialize: aObject must not be nil");
  // Empty text is normally accepted, so this shows that the nil check comes before that shortcut.
  EXPECT_EQ(Message([] { DvSerializer()->Deserialize("", nullptr); }),
            "TJsonRttiSerializer.Deserialize: aObject must not be nil");
}

TEST_F(TJsonTest, WritingRefusesValuesJSONCannotHold) {
  struct TCase {
    const char* Name;
    std::function<void(TSample&)> Set;
    std::string Message;
  };
  // A number refused in a property is reported with the property and the class that declares it,
  // so the item case names TLine and not TSample. The variant and string cases carry no property
  // name. In "a\xFF" the byte 0xFF is 255 and follows one valid character, hence offset 1.
  const TCase cases[] = {
      {"NaN", [](TSample& s) { s.Ratio = std::nan(""); },
       "TJsonRttiSerializer.Serialize: Property \"Ratio\" of TSample: cannot write NaN as a JSON number"},
      {"+Inf", [](TSample& s) { s.Ratio = std::numeric_limits<double>::infinity(); },
       "TJsonRttiSerializer.Serialize: Property \"Ratio\" of TSample: cannot write an infinite value as a JSON number"},
      {"-Inf in a date", [](TSample& s) { s.Stamp = -std::numeric_limits<double>::infinity(); },
       "TJsonRttiSerializer.Serialize: Property \"Stamp\" of TSample: cannot write an infinite value as a JSON number"},
      {"NaN in an item", [](TSample& s) { static_cast<TLine*>(s.Lines->Add())->Quantity = std::nan(""); },
       "TJsonRttiSerializer.Serialize: Property \"Quantity\" of TLine: cannot write NaN as a JSON number"},
      {"NaN in a variant", [](TSample& s) { s.Extra = Variant(std::nan("")); },
       "TJsonRttiSerializer.Serialize: Cannot write NaN as a JSON number"},
      {"bad UTF-8", [](TSample& s) { s.Name = "a\xFF"; },
       "TJsonRttiSerializer.Serialize: Cannot write a JSON string that is not valid UTF-8 (byte 255 at offset 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new sample for each case, since a refused value left over from an earlier one would be
    // reported again.
    TSample s;
    c.Set(s);
    EXPECT_EQ(Message([&] { DvSerializer()->Serialize(&s); }), c.Message);
  }
}

// Tells two refusals apart: an object met again inside itself, whether through another node or
// directly, and a chain that is merely too long.
TEST_F(TJsonTest, CyclesAndDeepGraphsRaise) {
  TNode a, b;
  a.Next = &b;
  b.Next = &a;
  EXPECT_EQ(Message([&] { DvSerializer()->Serialize(&a); }),
            "TJsonRttiSerializer.Serialize: Cannot stream an object of class TNode that contains itself");
  TNode self;
  self.Next = &self;
  EXPECT_EQ(Message([&] { DvSerializer()->Serialize(&self); }),
            "TJsonRttiSerializer.Serialize: Cannot stream an object of class TNode that contains itself");

  // A long chain without a cycle: refused at the nesting limit, never a stack overflow.
  std::vector<std::unique_ptr<TNode>> chain(100000);
  // The vector owns the nodes, so they are freed in a loop; nodes that owned their Next would be
  // destroyed by recursion 100000 calls deep.
  for (auto& n : chain) n = std::make_unique<TNode>();
  for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i]->Next = chain[i + 1].get();
  EXPECT_EQ(Message([&] { DvSerializer()->Serialize(chain[0].get()); }),
            "TJsonRttiSerializer.Serialize: Cannot stream objects nested deeper than 512 levels");
  // 512 levels are written and read back.
  chain[511]->Next = nullptr;
  // Index 511 is the 512th node, the deepest level allowed. The value marks it, so the check after
  // the load proves that the last level was reached.
  chain[511]->Value = 99;
  const std::string text = DvSerializer()->Serialize(chain[0].get());
  std::vector<std::unique_ptr<TNode>> fresh(512);
  for (auto& f : fresh) f = std::make_unique<TNode>();
  // The target chain is linked before the load so that existing nodes are filled. TNode does not
  // free its Next, so a node created for a nil Next would have no owner.
  for (size_t i = 0; i + 1 < fresh.size(); ++i) fresh[i]->Next = fresh[i + 1].get();
  DvSerializer()->Deserialize(text, fresh[0].get());
  EXPECT_EQ(fresh[511]->Value, 99);
  EXPECT_EQ(DvSerializer()->Serialize(fresh[0].get()), text);
}

// Both raise through DorvRaiseError: the message carries the prefix, and nothing is logged,
// even with every kind active.
TEST_F(TJsonTest, SerializerAndVariantErrorsWriteNoLogLine) {
  // Starts from a fresh logger, so settings from earlier tests play no part.
  TDvLogger::ClearInstance();
  std::vector<std::string> lines;
  DvLogger()->SetLogKinds({lkWarning, lkError, lkInfo, lkTrace, lkSQL});
  DvLogger()->SetOnLog([&](TObject*, TLogKind, const std::string& aLine) { lines.push_back(aLine); });
  TSample s;
  const struct {
    const char* Name;
    std::function<void()> Fn;
    std::string Prefix;
  } cases[] = {
      {"serialize nil", [] { DvSerializer()->Serialize(nullptr); }, "TJsonRttiSerializer.Serialize: "},
      {"deserialize bad text", [&] { DvSerializer()->Deserialize("{", &s); }, "TJsonRttiSerializer.Deserialize: "},
      {"deserialize mismatch", [&] { DvSerializer()->Deserialize("[]", &s); }, "TJsonRttiSerializer.Deserialize: "},
      {"variant of a date", [] { VariantToJSON(Variant(TDateTime(1.0))); }, "Dorv.Variants.VariantToJSON: "},
      {"variant from an object", [] { JSONToVariant("{}"); }, "Dorv.Variants.JSONToVariant: "},
      {"variant from bad text", [] { JSONToVariant("nope"); }, "Dorv.Variants.JSONToVariant: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // rfind with position 0 can match at the very start and nowhere else, so this tests for a
    // prefix without searching the whole message.
    EXPECT_EQ(Message(c.Fn).rfind(c.Prefix, 0), 0u) << Message(c.Fn);
  }
  // The streamed part is evaluated only when the expectation fails, and then the vector has an
  // element, so front() is not called on an empty one.
  EXPECT_TRUE(lines.empty()) << lines.front();
  DvLogger()->LogError(nullptr, "seen");  // the capture itself works
  EXPECT_EQ(lines.size(), 1u);
  // The callback refers to the local vector, so the logger that holds it is dropped before the
  // vector goes out of scope.
  TDvLogger::ClearInstance();
}

// ---------------------------------------------------------------------------------------------
// The service reference

class TTaggedSerializer : public TJsonRttiSerializer {
public:
  // Adds nothing but a run-time class name, which the inherited code puts at the front of its
  // messages.
  DV_CLASS(TTaggedSerializer, TJsonRttiSerializer);
};

TEST_F(TJsonTest, DefaultIsCreatedOnceAndReplaceable) {
  // Held to the end of the test. While it lives, a later serializer cannot be given the same
  // address, so the inequality checks below mean that a new object was really created.
  IDvSerializerRef first = DvSerializer();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(dynamic_cast<TJsonRttiSerializer*>(first.get()), nullptr);
  EXPECT_EQ(DvSerializer(), first);

  auto custom = std::make_shared<TTaggedSerializer>();
  SetDvSerializer(custom);
  EXPECT_EQ(DvSerializer(), custom);
  // Messages carry the run-time class name.
  EXPECT_EQ(Message([] { DvSerializer()->Serialize(nullptr); }), "TTaggedSerializer.Serialize: aObject must not be nil");

  SetDvSerializer(nullptr);
  IDvSerializerRef second = DvSerializer();
  EXPECT_NE(second, first);
  EXPECT_NE(second, custom);
  EXPECT_NE(dynamic_cast<TJsonRttiSerializer*>(second.get()), nullptr);
}

TEST_F(TJsonTest, ReferenceCountingFreesTheDefault) {
  // The returned reference is a temporary that ends with this statement, so the object stays alive
  // through the service's own reference.
  std::weak_ptr<IDvSerializer> watch = DvSerializer();
  EXPECT_FALSE(watch.expired());
  {
    IDvSerializerRef holder = DvSerializer();
    // Drops the service's reference and leaves holder as the last one; the end of the block then
    // frees the serializer.
    SetDvSerializer(nullptr);
    EXPECT_FALSE(watch.expired());  // still held here
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
