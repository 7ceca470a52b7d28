/*
 * Checks the way JSON text takes into a tree of TJSONData nodes, back out through the compact and
 * formatted writers, and into the published properties of objects. Parser and writers keep the
 * same limit of 512 levels, tested from both sides, and both refuse invalid UTF-8. The small
 * classes near the end publish one property for each kind of value the streamer and destreamer
 * must handle or refuse. Error texts are compared exactly in most cases, because they name the
 * property, class or position at fault.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Classes.h"
#include "Json.h"
#include "JsonStreamer.h"

namespace {

// Turns an EJSON into its message so that tests can compare texts. The marker makes a missing
// error show up as a mismatch, and an exception of another type passes through and fails the test.
std::string JSONError(const std::function<void()>& aFn) {
  try {
    aFn();
  } catch (const EJSON& e) {
    return e.Message();
  }
  return "(no EJSON)";
}

// Like JSONError, but it accepts EJSONParser only, so a parse failure reported under an unrelated
// type is not mistaken for a proper one.
std::string ParseError(const std::string& aText) {
  try {
    ParseJSON(aText);
  } catch (const EJSONParser& e) {
    return e.Message();
  }
  return "(no EJSONParser)";
}

// ---------------------------------------------------------------------------------------------
// Parser

TEST(PlatJson, NumbersAreClassifiedByRange) {
  struct TCase {
    std::string Text;
    std::string ClassName;
    std::string Written;  // compact text of the parsed value
  };
  // The rows sit on both sides of each limit: 2147483647 still fits 32 bits, 2147483648 needs 64,
  // and 9223372036854775808 fits neither and becomes a float. A fraction or exponent makes a float
  // even of a whole value such as 1e2. "-0" is an integer and loses its sign.
  const TCase cases[] = {
      {"0", "TJSONIntegerNumber", "0"},
      {"-0", "TJSONIntegerNumber", "0"},
      {"2147483647", "TJSONIntegerNumber", "2147483647"},
      {"-2147483648", "TJSONIntegerNumber", "-2147483648"},
      {"2147483648", "TJSONInt64Number", "2147483648"},
      {"-2147483649", "TJSONInt64Number", "-2147483649"},
      {"9223372036854775807", "TJSONInt64Number", "9223372036854775807"},
      {"-9223372036854775808", "TJSONInt64Number", "-9223372036854775808"},
      {"9223372036854775808", "TJSONFloatNumber", "9.2233720368547758E+018"},
      {"18446744073709551615", "TJSONFloatNumber", "1.8446744073709552E+019"},
      {"-9223372036854775809", "TJSONFloatNumber", "-9.2233720368547758E+018"},
      {"123456789012345678901234567890", "TJSONFloatNumber", "1.2345678901234568E+029"},
      {"1.0", "TJSONFloatNumber", "1.0000000000000000E+000"},
      {"1e2", "TJSONFloatNumber", "1.0000000000000000E+002"},
      {"-2.5E-3", "TJSONFloatNumber", "-2.5000000000000001E-003"},
      {"4.9406564584124654E-324", "TJSONFloatNumber", "4.9406564584124654E-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto v = ParseJSON(c.Text);
    // A fatal check, because the lines below dereference the result.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->ClassName(), c.ClassName);
    EXPECT_EQ(v->JSONType(), jtNumber);
    EXPECT_EQ(v->AsJSON(), c.Written);
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would give ...992.
  auto big = ParseJSON("[9007199254740993, -9007199254740993]");
  EXPECT_EQ(static_cast<TJSONInt64Number*>(big->Items(0))->Value(), 9007199254740993LL);
  EXPECT_EQ(static_cast<TJSONInt64Number*>(big->Items(1))->Value(), -9007199254740993LL);
}

TEST(PlatJson, StrictParserRejectsWhatIsNotJSON) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Message;  // "" when only the class of the error is checked
  };
  // The rows with a NUL pass their length, since a string built from the literal alone would stop
  // there. In the first of them seven bytes come before the NUL, so it is reported at column 8; in
  // the other, columns count from 1 again after the line break.
  const TCase cases[] = {
      {"unclosed object", "{", "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},
      {"trailing comma", "[1,]", "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"second line", "{\n  \"a\" 1}", "parse error at line 2, column 7: syntax error while parsing object separator - unexpected number literal; expected ':'"},
      {"single quotes", "{'a':1}", ""},
      {"leading zero", "01", ""},
      {"two values", "1 2", ""},
      {"NaN", "NaN", ""},
      {"Infinity", "[Infinity]", ""},
      {"comment", "[1 /* x */]", ""},
      {"bad escape", "\"\\x\"", ""},
      {"raw control character", "\"a\nb\"", ""},
      {"lone surrogate", "\"\\ud800\"", ""},
      {"invalid UTF-8", "\"\xFF\"", ""},
      {"overlong UTF-8", "\"\xC0\xAF\"", ""},
      {"truncated literal", "tru", ""},
      {"NUL after a whole value", std::string("{\"a\":1}\0x", 9), "parse error at line 1, column 8: unexpected NUL character"},
      {"NUL on a later line", std::string("[1,\n 2\0]", 8), "parse error at line 2, column 3: unexpected NUL character"},
      {"overflow", "-1e400", "number overflow parsing '-1e400'"},
      {"nested 513", std::string(513, '[') + std::string(513, ']'), "nesting deeper than 512 levels"},
      {"objects 513", [] {
         // Builds 513 objects around the value 1, one more than allowed, to show that objects
         // count towards the depth as arrays do.
         std::string s;
         for (int i = 0; i < 513; ++i) s += "{\"a\":";
         return s + "1" + std::string(513, '}');
       }(),
       "nesting deeper than 512 levels"},
      {"100,000 deep", std::string(100000, '['), "nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string msg = ParseError(c.Text);
    // For rows without a message this is the check that the text was refused at all.
    EXPECT_NE(msg, "(no EJSONParser)");
    if (!c.Message.empty()) {
      EXPECT_EQ(msg, c.Message);
    }
    // Messages stay printable ASCII even when the input holds control characters or broken UTF-8.
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second.
    for (char ch : msg) {
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "message not printable: " << msg;
    }
  }
}

TEST(PlatJson, BlankTextYieldsNothingAndDepth512Parses) {
  // Blank text is not an error but gives a null pointer, so callers must test the result before
  // using it.
  EXPECT_EQ(ParseJSON(""), nullptr);
  EXPECT_EQ(ParseJSON(" \t\r\n"), nullptr);
  EXPECT_EQ(GetJSON("  "), nullptr);
  // Exactly at the limit; one level more is refused in the test above.
  const std::string deepest = std::string(512, '[') + std::string(512, ']');
  auto v = ParseJSON(deepest);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->AsJSON(), deepest);
  auto s = ParseJSON(" \"\\u00e9\\uD83D\\uDE00\\u0000\" ");
  EXPECT_EQ(static_cast<TJSONString*>(s.get())->Value(), std::string("\xC3\xA9\xF0\x9F\x98\x80\0", 7));
}

TEST(PlatJson, ObjectsKeepMemberOrderAndTheLastDuplicate) {
  auto v = ParseJSON(R"({"b":1, "a":{"z":[]}, "B":true, "b":3})");
  auto* o = static_cast<TJSONObject*>(v.get());
  // Four members are written but "b" comes twice, which leaves three.
  ASSERT_EQ(o->Count(), 3);
  EXPECT_EQ(o->Names(0), "b");
  EXPECT_EQ(o->Names(1), "a");
  EXPECT_EQ(o->Names(2), "B");
  // The repeated "b" keeps its first place and takes the last value, 3. "B" is a different name,
  // because members are told apart by case.
  EXPECT_EQ(o->AsJSON(), R"({ "b" : 3, "a" : { "z" : [] }, "B" : true })");
  EXPECT_EQ(o->IndexOfName("B"), 2);
  EXPECT_EQ(o->IndexOfName("A"), -1);
  // With true as second argument the search ignores case and finds "a" at 1; the exact search
  // above does not.
  EXPECT_EQ(o->IndexOfName("A", true), 1);
  EXPECT_EQ(o->Find("missing"), nullptr);
  o->Delete(0);
  EXPECT_EQ(o->IndexOfName("B"), 1);  // the name index follows the removal
  EXPECT_EQ(o->IndexOfName("b"), -1);
  // The copy must be deep: clearing the source afterwards may not touch it or its nested object.
  // Clone returns a plain pointer, so the caller takes charge of it here.
  std::unique_ptr<TJSONData> copy(o->Clone());
  o->Clear();
  EXPECT_EQ(o->AsJSON(), "{}");
  EXPECT_EQ(copy->AsJSON(), R"({ "a" : { "z" : [] }, "B" : true })");
  EXPECT_EQ(JSONError([&] { o->Items(0); }), "JSON index 0 out of range (count 0)");
  // Item 0 of the copy is the object under "a", which has a single member, so index 1 is the first
  // one out of range.
  EXPECT_EQ(JSONError([&] { copy->Items(0)->Items(1); }), "JSON index 1 out of range (count 1)");
}

// ---------------------------------------------------------------------------------------------
// Writers

TEST(PlatJson, CompactAndFormattedLayouts) {
  // Empty and filled containers are mixed at several depths, because empty ones stay on one line
  // as [] or {} even in the formatted layout.
  auto v = ParseJSON(R"({"A":1,"S":["x",[],{},[2,[3]]],"O":{},"N":null,"E":{"k":false}})");
  EXPECT_EQ(v->AsJSON(), R"({ "A" : 1, "S" : ["x", [], {}, [2, [3]]], "O" : {}, "N" : null, "E" : { "k" : false } })");
  EXPECT_EQ(v->FormatJSON(),
            "{\n"
            "  \"A\" : 1,\n"
            "  \"S\" : [\n"
            "    \"x\",\n"
            "    [],\n"
            "    {},\n"
            "    [\n"
            "      2,\n"
            "      [\n"
            "        3\n"
            "      ]\n"
            "    ]\n"
            "  ],\n"
            "  \"O\" : {},\n"
            "  \"N\" : null,\n"
            "  \"E\" : {\n"
            "    \"k\" : false\n"
            "  }\n"
            "}");
  // The argument is the number of blanks per level; without it the layout above uses two.
  EXPECT_EQ(ParseJSON("[1,{\"a\":2}]")->FormatJSON(4), "[\n    1,\n    {\n        \"a\" : 2\n    }\n]");
  EXPECT_EQ(ParseJSON("[]")->FormatJSON(), "[]");
  EXPECT_EQ(ParseJSON("{}")->FormatJSON(), "{}");
  EXPECT_EQ(ParseJSON("\"s\"")->FormatJSON(), "\"s\"");
  // Both layouts parse back to the same text.
  EXPECT_EQ(ParseJSON(v->FormatJSON())->AsJSON(), v->AsJSON());
}

TEST(PlatJson, StringLiterals) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::string Literal;
  };
  const TCase cases[] = {
      {"plain", "abc", "\"abc\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"slash stays", "a/b", "\"a/b\""},
      {"named escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001F")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"UTF-8 stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(StringToJSONLiteral(c.Text), c.Literal);
    auto back = ParseJSON(c.Literal);
    EXPECT_EQ(static_cast<TJSONString*>(back.get())->Value(), c.Text);
  }
  struct TBad {
    const char* Name;
    std::string Text;
    std::string Message;
  };
  // The message gives the first byte of the bad sequence and its offset counted from 0. For
  // "a\xE2\x82" that is the lead byte 226 at offset 1, not the end of the text where the sequence
  // breaks off.
  const TBad bad[] = {
      {"stray byte", "ok\xFF", "Cannot write a JSON string that is not valid UTF-8 (byte 255 at offset 2)"},
      {"continuation first", "\x80", "Cannot write a JSON string that is not valid UTF-8 (byte 128 at offset 0)"},
      {"overlong", "\xC1\xBF", "Cannot write a JSON string that is not valid UTF-8 (byte 193 at offset 0)"},
      {"overlong 3 bytes", "\xE0\x80\xAF", "Cannot write a JSON string that is not valid UTF-8 (byte 224 at offset 0)"},
      {"surrogate", "\xED\xA0\x80", "Cannot write a JSON string that is not valid UTF-8 (byte 237 at offset 0)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "Cannot write a JSON string that is not valid UTF-8 (byte 244 at offset 0)"},
      {"truncated", "a\xE2\x82", "Cannot write a JSON string that is not valid UTF-8 (byte 226 at offset 1)"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(JSONError([&] { StringToJSONLiteral(c.Text); }), c.Message);
    TJSONObject o;
    // Adding the bad string succeeds; the text is checked only when the tree is written, and
    // member names are checked as well as values.
    o.Add("k", new TJSONString(c.Text));
    EXPECT_EQ(JSONError([&] { o.AsJSON(); }), c.Message);
    TJSONObject named;
    named.Add(c.Text, new TJSONNull());
    EXPECT_EQ(JSONError([&] { named.FormatJSON(); }), c.Message);
  }
}

TEST(PlatJson, FloatsStayFloatsAndNonFiniteIsRefused) {
  // The extremes of double, a value with no exact binary form, negative zero, and whole numbers,
  // which must not come back as integers.
  const double values[] = {0.1, -0.0, 1.0 / 3.0, 2.0, 1e-300, 1.7976931348623157e308, -4.9406564584124654e-324, 123456789.0};
  for (double d : values) {
    SCOPED_TRACE(d);
    TJSONFloatNumber n(d);
    auto back = ParseJSON(n.AsJSON());
    ASSERT_EQ(back->ClassName(), "TJSONFloatNumber");
    // Exact equality is right here: the 17 significant digits written are enough to restore a
    // double.
    EXPECT_EQ(static_cast<TJSONFloatNumber*>(back.get())->Value(), d);
    // Needed besides the comparison above, because -0.0 == 0.0 is true.
    EXPECT_EQ(std::signbit(static_cast<TJSONFloatNumber*>(back.get())->Value()), std::signbit(d));
  }
  EXPECT_EQ(FloatToJSONNumber(1.5), "1.5000000000000000E+000");
  EXPECT_EQ(FloatToJSONNumber(-0.0), "-0.0000000000000000E+000");
  EXPECT_EQ(JSONError([] { FloatToJSONNumber(std::nan("")); }), "Cannot write NaN as a JSON number");
  EXPECT_EQ(JSONError([] { FloatToJSONNumber(-std::numeric_limits<double>::infinity()); }),
            "Cannot write an infinite value as a JSON number");
  // The bad value sits behind a good one, so the error must also come through when writing is
  // already under way.
  TJSONArray a;
  a.Add(new TJSONIntegerNumber(1));
  a.Add(new TJSONFloatNumber(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(JSONError([&] { a.AsJSON(); }), "Cannot write an infinite value as a JSON number");
  EXPECT_EQ(JSONError([&] { a.FormatJSON(); }), "Cannot write an infinite value as a JSON number");
}

TEST(PlatJson, WritersRefuseTreesTooDeepToReadBack) {
  auto root = std::make_unique<TJSONArray>();
  TJSONArray* cur = root.get();
  // The root is level 1 and the loop adds 511 more, which makes 512, the deepest tree that can
  // still be written.
  for (int i = 1; i < 512; ++i) {
    auto* next = new TJSONArray();
    cur->Add(next);
    cur = next;
  }
  // Each level adds one "[" and one "]": 512 * 2 = 1024 characters.
  EXPECT_EQ(root->AsJSON().size(), 1024u);
  // This is level 513, which the parser would refuse to read back, so both writers refuse it too.
  cur->Add(new TJSONArray());
  EXPECT_EQ(JSONError([&] { root->AsJSON(); }), "Cannot write JSON nested deeper than 512 levels");
  EXPECT_EQ(JSONError([&] { root->FormatJSON(); }), "Cannot write JSON nested deeper than 512 levels");
  EXPECT_EQ(JSONError([&] { root->Add(nullptr); }), "Cannot add nil to a TJSONArray");
}

// ---------------------------------------------------------------------------------------------
// Streamer and destreamer

enum TMode { mdOff, mdOn };
// Ties the values to their names, which is how they appear in JSON: "mdOn", not 1.
DV_ENUM(TMode, mdOff, mdOn);

class TPart : public TPersistent {
public:
  int32_t Size = 0;
  DV_PUBLISH(TPart, TPersistent, DV_PROP(Size));
};

// The pure virtual Run means no instance can be created, so the destreamer has to report an error
// when it meets an object for a nil property of this class.
class TAbstractPart : public TPersistent {
public:
  virtual void Run() = 0;
  DV_CLASS(TAbstractPart, TPersistent);
};

// A component stands in JSON as its name only, and reading never turns that name back into a
// pointer.
class TGizmo : public TComponent {
public:
  using TComponent::TComponent;
  DV_CLASS(TGizmo, TComponent);
};

// One property for each kind under test. Of the three object pointers only Part is owned.
class TThing : public TPersistent {
public:
  // Frees the part that the destreamer may have created. Link is left alone because the tests
  // point it at a component of their own.
  ~TThing() override { delete Part; }
  uint64_t Serial = 0;
  char Code = 'a';
  float Light = 0;
  TMode Mode = mdOff;
  Variant Data;
  TPart* Part = nullptr;
  TAbstractPart* Shape = nullptr;
  TGizmo* Link = nullptr;
  // Published without a setter: it is written to JSON, but a value for it in the input is ignored.
  int32_t Fixed() const { return 17; }
  DV_PUBLISH(TThing, TPersistent, DV_PROP(Serial), DV_PROP(Code), DV_PROP(Light), DV_PROP(Mode),
             DV_PROP(Data), DV_PROP(Part), DV_PROP(Shape), DV_PROP(Link), DV_PROP_R(Fixed, Fixed));
};

// A raw pointer has no JSON form, so streaming this class must fail with an error that names the
// property.
class TOpaque : public TPersistent {
public:
  void* Handle = nullptr;
  DV_PUBLISH(TOpaque, TPersistent, DV_PROP(Handle));
};

TEST(PlatJson, StreamsTheLessCommonKinds) {
  TGizmo link;
  link.SetName("g7");
  TThing t;
  // The largest value that still fits a signed 64-bit integer; one more is refused further down.
  t.Serial = 9223372036854775807ULL;
  t.Code = 'Q';
  t.Light = 1.25f;
  t.Mode = mdOn;
  // Each pair is a lower and an upper bound, so this is a 2 by 2 grid. The first index picks the
  // row, which gives [[1, "b"], [null, true]].
  Variant grid = Variant::CreateArray({{0, 1}, {0, 1}});
  grid.PutElement({0, 0}, Variant(int32_t(1)));
  grid.PutElement({0, 1}, Variant("b"));
  grid.PutElement({1, 0}, Variant::Null());
  grid.PutElement({1, 1}, Variant(true));
  t.Data = grid;
  t.Link = &link;
  TJSONStreamer streamer;
  const std::string text = streamer.ObjectToJSON(&t)->AsJSON();
  // Properties come out sorted by name, not in the order of their declaration: Serial is published
  // first but stands near the end.
  EXPECT_EQ(text,
            R"({ "Code" : "Q", "Data" : [[1, "b"], [null, true]], "Fixed" : 17, "Light" : 1.2500000000000000E+000, )"
            R"("Link" : "g7", "Mode" : "mdOn", "Part" : null, "Serial" : 9223372036854775807, "Shape" : null })");

  TThing back;
  TJSONDeStreamer().JSONToObject(text, &back);
  EXPECT_EQ(back.Serial, t.Serial);
  EXPECT_EQ(back.Code, 'Q');
  // 1.25 has an exact binary form, so nothing is lost between single and double.
  EXPECT_EQ(back.Light, 1.25f);
  EXPECT_EQ(back.Mode, mdOn);
  EXPECT_EQ(back.Link, nullptr);  // names are not resolved
  // A variant array comes back one-dimensional, its rows as elements.
  ASSERT_EQ(back.Data.DimCount(), 1);
  EXPECT_EQ(back.Data.GetElement({0}).DimCount(), 1);
  EXPECT_EQ(back.Data.GetElement({0}).GetElement({1}).AsString(), "b");
  EXPECT_TRUE(back.Data.GetElement({1}).GetElement({0}).IsNull());

  t.Serial = 9223372036854775808ULL;
  EXPECT_EQ(JSONError([&] { streamer.ObjectToJSON(&t); }),
            "Property \"Serial\" of TThing: value out of the range of a JSON integer");
  // Back in range, so that the bad character is the only fault left in the object.
  t.Serial = 0;
  // The message gives the byte as 233 whether char is signed or not; taken as a signed value it
  // would read -23.
  t.Code = '\xE9';
  EXPECT_EQ(JSONError([&] { streamer.ObjectToJSON(&t); }), "Property \"Code\" of TThing: character 233 is not ASCII");
  TOpaque opaque;
  EXPECT_EQ(JSONError([&] { streamer.ObjectToJSON(&opaque); }), "Property \"Handle\" of TOpaque: kind tkPointer cannot be streamed");
  EXPECT_EQ(JSONError([&] { streamer.ObjectToJSON(nullptr); }), "Cannot stream a nil object");
}

TEST(PlatJson, DestreamerChecksEverythingBeforeChangingAnything) {
  struct TCase {
    const char* Name;
    std::string JSON;
    std::string Message;
  };
  // Except where Mode itself is wrong, a valid Mode comes before the faulty member, so a
  // destreamer that assigned while reading would already have set it. Errors in nested objects
  // name the inner class, such as TPart. 9223372036854775808 would fit the unsigned property but
  // is parsed as a float, hence the class in that message.
  const TCase cases[] = {
      {"negative qword", R"({"Mode":"mdOn","Serial":-1})", "Cannot read property \"Serial\" of TThing: value -1 is out of range"},
      {"qword beyond int64", R"({"Mode":"mdOn","Serial":9223372036854775808})",
       "Cannot read property \"Serial\" of TThing: expected an integer but got TJSONFloatNumber"},
      {"char too long", R"({"Mode":"mdOn","Code":"ab"})", "Cannot read property \"Code\" of TThing: expected a string of one character but got TJSONString"},
      {"single overflow", R"({"Mode":"mdOn","Light":1e39})", "Cannot read property \"Light\" of TThing: value is out of the range of Single"},
      {"enum as number", R"({"Mode":1})", "Cannot read property \"Mode\" of TThing: expected an enumeration name but got TJSONIntegerNumber"},
      {"abstract nil object", R"({"Mode":"mdOn","Shape":{}})",
       "Cannot read property \"Shape\" of TThing: cannot create an object of the abstract class TAbstractPart"},
      {"object for a component", R"({"Mode":"mdOn","Link":{"Name":[]}})",
       "Cannot read property \"Name\" of TGizmo: expected a string but got TJSONArray"},
      {"nested in a created object", R"({"Mode":"mdOn","Part":{"Size":"big"}})",
       "Cannot read property \"Size\" of TPart: expected an integer but got TJSONString"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TThing t;
    EXPECT_EQ(JSONError([&] { TJSONDeStreamer().JSONToObject(c.JSON, &t); }), c.Message);
    // The default, although most rows ask for mdOn: the whole input is checked before the first
    // assignment.
    EXPECT_EQ(t.Mode, mdOff);
    // An object meant for a nil property must not stay attached when one of its own members is
    // refused.
    EXPECT_EQ(t.Part, nullptr);
    EXPECT_EQ(t.Link, nullptr);
  }
  EXPECT_EQ(JSONError([] {
              TThing t;
              TJSONDeStreamer().JSONToObject("[]", &t);
            }),
            "Cannot read a TJSONArray into an object: expected TJSONObject");
}

TEST(PlatJson, DestreamerSkipsWhatItMustNotTouch) {
  TGizmo keep;
  TThing t;
  t.Link = &keep;
  // Read-only properties, unknown members, nulls and component names are left alone; member
  // names ignore case; a nil object property is created.
  TJSONDeStreamer().JSONToObject(R"({"fixed":1,"Nope":{"x":[1]},"Link":"other","Data":null,"mode":"MDON","PART":{"size":5}})", &t);
  // A name in the JSON neither replaces nor clears a link that is already set.
  EXPECT_EQ(t.Link, &keep);
  EXPECT_TRUE(t.Data.IsEmpty());
  EXPECT_EQ(t.Mode, mdOn);
  ASSERT_NE(t.Part, nullptr);
  EXPECT_EQ(t.Part->Size, 5);
  // An existing object is filled, not replaced.
  TPart* same = t.Part;
  // The same address afterwards shows that pointers held elsewhere to the nested object stay
  // valid.
  TJSONDeStreamer().JSONToObject(R"({"Part":{"Size":6}})", &t);
  EXPECT_EQ(t.Part, same);
  EXPECT_EQ(t.Part->Size, 6);
}

}  // namespace
