/*
 * Moves objects with published properties through TRTTIPersister into SQLite columns and query
 * parameters and back, and checks the values, the NULLs and the errors. A typical test registers a
 * class, creates a table from its field map, saves by binding each mapped property to a named
 * parameter, loads by applying each column to its property, and compares the Dump text of both
 * objects. The fixture holds the connection and one current query, which its SQL helpers replace
 * on each call, and clears the global registry and logger around each test. Some tests skip the
 * table and use TMemoryField and TParam.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "DB.h"
#include "Dorv.Consts.h"
#include "Dorv.Json.h"
#include "Dorv.Logging.h"
#include "Dorv.Nullable.h"
#include "Dorv.Persister.RTTI.h"
#include "Dorv.Registry.h"
#include "Dorv.Variants.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace {

// Three members, so ordinals run from 0 to 2 and the full set has the bits 1 + 2 + 4 = 7; the
// range tests use 3 and 8 as the first values past these limits.
enum TColor { clRed, clGreen, clBlue };
DV_ENUM(TColor, clRed, clGreen, clBlue)
using TColors = TSet<TColor>;

class TPoint : public TPersistent {
public:
  int32_t X = 0, Y = 0;
  std::string Label;
  DV_PUBLISH(TPoint, TPersistent, DV_PROP(X), DV_PROP(Y), DV_PROP(Label));
};

// One property of every supported kind.
class TAllKinds : public TObject {
public:
  // The object owns Lines and Pt, whether a test set them or a load created them in a nil field,
  // and releases them here.
  ~TAllKinds() override {
    if (Lines) Lines->Free();
    if (Pt) Pt->Free();
  }
  int32_t ID = 0;
  int32_t I32 = 0;
  uint32_t U32 = 0;
  int16_t Small = 0;
  int64_t I64 = 0;
  bool B = false;
  TColor Color = clRed;
  TColor ColorName = clRed;  // foAsString
  TColors Colors;
  TColors ColorSet;          // foAsString
  double D = 0;
  TDateTime DT;
  // All four hold std::string; only the kind given in the publish list below tells them apart, so
  // each string kind is exercised over the same storage.
  std::string S, SS, WS, US;
  Variant V;
  TStringList* Lines = nullptr;
  TPoint* Pt = nullptr;
  // The order here is the order of the field map, and the field map test compares entries by
  // position, so a new property needs an entry at the same place there and a higher count.
  DV_PUBLISH(TAllKinds, TObject, DV_PROP(ID), DV_PROP(I32), DV_PROP(U32), DV_PROP(Small), DV_PROP(I64),
             DV_PROP(B), DV_PROP(Color), DV_PROP(ColorName), DV_PROP(Colors), DV_PROP(ColorSet), DV_PROP(D),
             DV_PROP(DT), DV_PROP(S), DV_PROP(SS).Kind(tkSString), DV_PROP(WS).Kind(tkWString),
             DV_PROP(US).Kind(tkUString), DV_PROP(V), DV_PROP(Lines), DV_PROP(Pt));
};

// NULL by the object's own marks.
class TMarked : public TDorvNullableObject {
public:
  int32_t ID = 0;
  int32_t Count = 0;
  std::string Title;
  DV_PUBLISH(TMarked, TDorvNullableObject, DV_PROP(ID), DV_PROP(Count), DV_PROP(Title));
};

// NULL by a "stored" Boolean field, and by a "stored" method (negative means NULL).
class TStoredKinds : public TObject {
public:
  int32_t ID = 0;
  int32_t Count = 0;
  // A load writes this flag as well: a NULL column sets it to false, and a column with a value
  // sets it to true.
  bool HasCount = true;
  int32_t Level = 0;
  std::string Title;
  // Zero counts as a value. A load has no flag to write for a method, so after a NULL column Level
  // is 0 and this returns true: the object does not remember the NULL.
  bool LevelStored() const { return Level >= 0; }
  DV_PUBLISH(TStoredKinds, TObject, DV_PROP(ID), DV_PROP(Count).Stored(&TStoredKinds::HasCount),
             DV_PROP(Level).Stored(&TStoredKinds::LevelStored), DV_PROP(Title));
};

// A property NULL by a "stored" field, and a descendant that redeclares it over a field and a
// flag of its own.
class TFlagged : public TObject {
public:
  int32_t Count = 0;
  bool HasCount = true;
  DV_PUBLISH(TFlagged, TObject, DV_PROP(Count).Stored(&TFlagged::HasCount));
};

class TFlaggedAgain : public TFlagged {
public:
  // An instance holds two count fields and two flags. The published Count of this class goes with
  // the Own pair, while the inherited pair stays in memory and must not be read or written through
  // the property.
  int32_t OwnCount = 0;
  bool OwnHasCount = true;
  DV_PUBLISH(TFlaggedAgain, TFlagged, DV_PROP_F(Count, OwnCount).Stored(&TFlaggedAgain::OwnHasCount));
};

class TWithSingle : public TObject {
public:
  int32_t ID = 0;
  float F = 0;
  double D = 0;
  DV_PUBLISH(TWithSingle, TObject, DV_PROP(ID), DV_PROP(F), DV_PROP(D));
};

class TWithQWord : public TObject {
public:
  int32_t ID = 0;
  uint64_t Big = 0;
  std::string Name;
  DV_PUBLISH(TWithQWord, TObject, DV_PROP(ID), DV_PROP(Big), DV_PROP(Name));
};

class TWithArray : public TObject {
public:
  int32_t ID = 0;
  std::vector<int32_t> Items;
  DV_PUBLISH(TWithArray, TObject, DV_PROP(ID), DV_PROP(Items));
};

class TWithEvent : public TObject {
public:
  int32_t ID = 0;
  std::function<void()> OnChange;
  DV_PUBLISH(TWithEvent, TObject, DV_PROP(ID), DV_PROP(OnChange));
};

class TWithChar : public TObject {
public:
  char Letter = 'a';
  int32_t ID = 0;
  DV_PUBLISH(TWithChar, TObject, DV_PROP(Letter), DV_PROP(ID));
};

// A class whose property maps serve objects of other classes: a descendant that inherits the
// properties, one that redeclares Code over a field of its own, and an unrelated class of
// another layout that has properties of the same names.
class TCoded : public TObject {
public:
  int32_t Code = 0;
  int32_t Level = 0;
  std::string Note;
  DV_PUBLISH(TCoded, TObject, DV_PROP(Code), DV_PROP(Level), DV_PROP(Note));
};

class TCodedChild : public TCoded {
public:
  int32_t Extra = 0;
  DV_PUBLISH(TCodedChild, TCoded, DV_PROP(Extra));
};

// Code is published again over Shadow, while Level and Note are inherited. The inherited Code
// field is still in the object, so a wrong lookup would find it.
class TCodedShadow : public TCoded {
public:
  int32_t Shadow = 0;
  DV_PUBLISH(TCodedShadow, TCoded, DV_PROP_F(Code, Shadow));
};

// The property names of TCoded, but in another field order and with other fields before them: a
// field position taken from TCoded would reach the wrong memory here.
class TCodedElsewhere : public TObject {
public:
  std::string Before = "before";
  double Ratio = 0;
  std::string Note;
  int32_t Level = 0;
  int32_t Code = 0;
  DV_PUBLISH(TCodedElsewhere, TObject, DV_PROP(Before), DV_PROP(Ratio), DV_PROP(Note), DV_PROP(Level),
             DV_PROP(Code));
};

// Fields at other distances from the object's TObject part: a class with a base before TObject,
// and a descendant with one more base before that.
struct TFrontTag {
  virtual ~TFrontTag() = default;
  int64_t Tag = 7;
};
class TLaidOut : public TFrontTag, public TObject {
public:
  int32_t Count = 0;
  int64_t Big = 0;
  double Rate = 0;
  TDateTime When;
  std::string Name;
  DV_PUBLISH(TLaidOut, TObject, DV_PROP(Count), DV_PROP(Big), DV_PROP(Rate), DV_PROP(When), DV_PROP(Name));
};
struct TFrontPad {
  virtual ~TFrontPad() = default;
  // Padding that shifts the TLaidOut part further into the object; the layout test reads the first
  // and the last byte to catch a stray write.
  char Pad[40] = {};
};
class TLaidOutMore : public TFrontPad, public TLaidOut {
public:
  DV_CLASS(TLaidOutMore, TLaidOut);
};

// Every property as text, for comparing whole objects.
std::string Dump(const TObject* aObj) {
  std::string out;
  for (PPropInfo p : GetPropList(aObj->ClassType())) {
    out += p->Name + "=";
    switch (p->Kind()) {
      case tkFloat: out += FloatToStr(GetFloatProp(aObj, p)); break;
      case tkSString: case tkAString: case tkWString: case tkUString:
        out += "'" + GetStrProp(aObj, p) + "'";
        break;
      case tkVariant: out += VariantToJSON(GetVariantProp(aObj, p)); break;
      case tkClass: {
        // Nil gets a text of its own, which keeps it apart from an empty string list; a list is
        // written as its text, and another object through the serializer.
        TObject* o = GetObjectProp(aObj, p);
        if (!o)
          out += "nil";
        else if (auto* s = dynamic_cast<TStrings*>(o))
          out += "lines:" + s->Text();
        else
          out += DvSerializer()->Serialize(o);
        break;
      }
      default: out += IntToStr(GetOrdProp(aObj, p));
    }
    out += ";";
  }
  return out;
}


class PersisterTest : public ::testing::Test {
protected:
  // The registry and the logger are shared by the whole process, so a class registered by an
  // earlier test would still be there; one test counts the registered persisters and needs a clean
  // start.
  void SetUp() override {
    TDvRegistry::ClearInstance();
    TDvLogger::ClearInstance();
    FConn.SetDatabaseName(FDir.File("persister.db"));
    FConn.SetTransaction(&FTrans);
    FConn.Open();
  }
  void TearDown() override {
    // The query uses the connection, so it goes first. The tests never commit, so a transaction
    // still active is rolled back before the connection closes.
    FQuery.reset();
    if (FTrans.Active()) FTrans.Rollback();
    FConn.Close();
    TDvRegistry::ClearInstance();
    TDvLogger::ClearInstance();
  }

  TPersisterDef* Register(TClass aClass) {
    return DvRegistry()->RegisterPersister(aClass, TRTTIPersister::StaticClass());
  }

  // Replaces the fixture's single query. The returned pointer lasts until the next call of this
  // method or of a helper built on it, such as Exec, Save, Load or Column, which destroys the
  // object it points to.
  TSQLQuery* Query(const std::string& aSQL) {
    FQuery.reset(new TSQLQuery());
    FQuery->SetDataBase(&FConn);
    FQuery->SetSQL(aSQL);
    return FQuery.get();
  }

  void Exec(const std::string& aSQL) { Query(aSQL)->ExecSQL(); }

  // A table with an untyped column per field map, so that SQLite keeps each value as bound.
  void CreateTable(TPersisterDef* aDef) {
    std::string cols;
    for (TDvFieldMap* fm : *aDef->FieldMap()) cols += (cols.empty() ? "" : ", ") + fm->GetFieldName();
    // For TWithSingle the statement is CREATE TABLE WithSingle (ID, F, D). The map must not be
    // empty, since SQLite refuses a table without columns.
    Exec("CREATE TABLE " + aDef->GetTableName() + " (" + cols + ")");
  }

  // Inserts the object as a new row. Column and parameter share the field name, so each map finds
  // its own parameter whatever the order.
  void Save(TObject* aObj, TPersisterDef* aDef) {
    std::string cols, params;
    for (TDvFieldMap* fm : *aDef->FieldMap()) {
      cols += (cols.empty() ? "" : ", ") + fm->GetFieldName();
      params += (params.empty() ? ":" : ", :") + fm->GetFieldName();
    }
    // The SQL is set first because ParamByName looks for the parameters named in it. For
    // TWithSingle: INSERT INTO WithSingle (ID, F, D) VALUES (:ID, :F, :D).
    TSQLQuery* q = Query("INSERT INTO " + aDef->GetTableName() + " (" + cols + ") VALUES (" + params + ")");
    TRTTIPersister persister;
    for (TDvFieldMap* fm : *aDef->FieldMap())
      EXPECT_TRUE(persister.PersistProperty(aObj, fm, q->ParamByName(fm->GetFieldName())));
    q->ExecSQL();
  }

  // Loads the row with the given ID into aObj.
  void Load(TObject* aObj, TPersisterDef* aDef, int aID) {
    TSQLQuery* q = Query("SELECT * FROM " + aDef->GetTableName() + " WHERE ID = " + IntToStr(aID));
    q->Open();
    // A fatal assertion leaves only this helper; the calling test goes on with an object that was
    // not loaded.
    ASSERT_FALSE(q->Eof());
    TRTTIPersister persister;
    for (TDvFieldMap* fm : *aDef->FieldMap())
      EXPECT_TRUE(persister.ApplyProperty(aObj, fm, q->FieldByName(fm->GetFieldName())));
    q->Close();
  }

  // The stored column as "<typeof>:<value>".
  std::string Column(TPersisterDef* aDef, const std::string& aColumn, int aID) {
    // SQLite itself evaluates typeof, so the result shows the storage class apart from any
    // conversion in the field classes: 5 stored as an integer gives integer:5, the same digit
    // stored as text gives text:5, and NULL gives null: with nothing after it.
    TSQLQuery* q = Query("SELECT typeof(" + aColumn + ") AS t, " + aColumn + " AS v FROM " + aDef->GetTableName() +
                         " WHERE ID = " + IntToStr(aID));
    q->Open();
    std::string r = q->FieldByName("t")->AsString() + ":" + q->FieldByName("v")->AsString();
    q->Close();
    return r;
  }

  // Members are destroyed in reverse order: the query before the transaction and the connection,
  // and the folder with the database file last.
  TTempDir FDir;
  TSQLite3Connection FConn;
  TSQLTransaction FTrans;
  std::unique_ptr<TSQLQuery> FQuery;
};

// Sets foAsString on the named maps.
void AsString(TPersisterDef* aDef, std::initializer_list<const char*> aNames) {
  for (const char* n : aNames) {
    // The result is used without a check, so each name must be a mapped property. Adding to the
    // current options keeps the ones the map already has.
    TDvFieldMap* fm = aDef->FieldMap()->FindByPropertyName(n);
    fm->SetOptions(fm->Options() + TDvFieldOptions{foAsString});
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Field maps from published properties

TEST_F(PersisterTest, FieldMapFollowsThePublishedProperties) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  TDvFieldMapList* map = def->FieldMap();
  // Has to stop the test on a mismatch: the loop below runs to map->Count() and indexes cases with
  // it, so extra entries would read past the array.
  ASSERT_EQ(19, map->Count());
  struct TCase {
    const char* Name;
    TTypeKind Kind;
  } cases[] = {{"ID", tkInteger},  {"I32", tkInteger},      {"U32", tkInteger},     {"Small", tkInteger},
               {"I64", tkInt64},   {"B", tkBool},           {"Color", tkEnumeration}, {"ColorName", tkEnumeration},
               {"Colors", tkSet},  {"ColorSet", tkSet},     {"D", tkFloat},         {"DT", tkFloat},
               {"S", tkAString},   {"SS", tkSString},       {"WS", tkWString},      {"US", tkUString},
               {"V", tkVariant},   {"Lines", tkClass},      {"Pt", tkClass}};
  for (int i = 0; i < map->Count(); ++i) {
    TDvFieldMap* fm = map->Fields(i);
    EXPECT_EQ(cases[i].Name, fm->GetPropertyName());
    EXPECT_EQ(cases[i].Name, fm->GetFieldName());
    EXPECT_EQ(cases[i].Kind, fm->PropertyKind()) << cases[i].Name;
    EXPECT_EQ(GetPropInfo(TAllKinds::StaticClass(), cases[i].Name), fm->PropInfo());
    EXPECT_EQ(fm->PropInfo()->PropType, fm->PropertyTypeInfo());
    // ID has one option bit more than the other properties, the lowest one: 15 against 14.
    EXPECT_EQ(std::string(cases[i].Name) == "ID" ? 15u : 14u, fm->Options().Bits()) << cases[i].Name;
  }
  // The default table name drops the leading T of the class name. The raw SQL in other tests
  // relies on this, as in INSERT INTO AllKinds.
  EXPECT_EQ("AllKinds", def->GetTableName());
}

// The interface makes each property of TMarked nullable, even ID. TStoredKinds gets the option
// property by property: Count by a field and Level by a method, while ID and Title, which name no
// Stored access, do not get it.
TEST_F(PersisterTest, NullableOptionComesFromTheInterfaceOrANonConstantStoredAccess) {
  struct TCase {
    TClass Class;
    std::vector<std::string> Nullable;
  } cases[] = {
      {TMarked::StaticClass(), {"ID", "Count", "Title"}},
      {TStoredKinds::StaticClass(), {"Count", "Level"}},
      {TAllKinds::StaticClass(), {}},
  };
  for (const TCase& c : cases) {
    TPersisterDef* def = Register(c.Class);
    std::vector<std::string> got;
    for (TDvFieldMap* fm : *def->FieldMap())
      if (fm->HasOption(foNullable)) got.push_back(fm->GetPropertyName());
    EXPECT_EQ(c.Nullable, got) << c.Class->ClassName();
  }
}

TEST_F(PersisterTest, UnsupportedKindFailsRegistrationNamingTheProperty) {
  struct TCase {
    TClass Class;
    const char* Property;
    std::vector<std::string> Kept;  // with SkipUnknownTypes
  } cases[] = {
      {TWithQWord::StaticClass(), "Big", {"ID", "Name"}},
      {TWithArray::StaticClass(), "Items", {"ID"}},
      {TWithEvent::StaticClass(), "OnChange", {"ID"}},
      {TWithChar::StaticClass(), "Letter", {"ID"}},
  };
  TDvRegistry* reg = DvRegistry();
  // One class is registered up front, so the count of 1 below shows both that the failed
  // registration added nothing and that it left the existing entry in place.
  Register(TMarked::StaticClass());
  for (const TCase& c : cases) {
    try {
      Register(c.Class);
      ADD_FAILURE() << c.Class->ClassName() << " accepted";
    } catch (const EFieldMap& e) {
      EXPECT_EQ(std::string("TRTTIPersister.PopulateFieldMap: Unsupported object property type: \"") + c.Property +
                    "\"",
                e.what());
    }
    EXPECT_EQ(1, reg->GetPersisterCount());
    EXPECT_EQ(nullptr, reg->FindPersister(c.Class));

    // Filled directly, without the registry: with skipping on, the class that failed above gives a
    // map of its supported properties in their published order.
    TDvFieldMapList map;
    map.SetSkipUnknownTypes(true);
    TRTTIPersister().PopulateFieldMap(c.Class, &map);
    std::vector<std::string> kept;
    for (TDvFieldMap* fm : map) kept.push_back(fm->GetPropertyName());
    EXPECT_EQ(c.Kept, kept) << c.Class->ClassName();
  }
  // Builds a mask with bit k set for each supported kind k from 0 to 31. The expected value has
  // twelve bits set, as many as the different kinds that TAllKinds publishes, so supporting one
  // more kind changes it.
  EXPECT_EQ(0x10C8EBAu, [] {
    uint32_t mask = 0;
    for (unsigned k = 0; k < 32; ++k)
      if (TRTTIPersister::IsSupportedTypeKind(static_cast<TTypeKind>(k))) mask |= 1u << k;
    return mask;
  }());
}

// ---------------------------------------------------------------------------------------------
// Round trips through a real SQLite column

struct TRoundTrip {
  // Also becomes part of the test name, so it may hold only letters, digits and underscores and
  // must differ from the other cases.
  const char* Name;
  std::function<void(TAllKinds&)> Set;
};
void PrintTo(const TRoundTrip& c, std::ostream* os) { *os << c.Name; }

class RoundTripTest : public PersisterTest, public ::testing::WithParamInterface<TRoundTrip> {};

TEST_P(RoundTripTest, ValueComesBackEqual) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  AsString(def, {"ColorName", "ColorSet"});
  CreateTable(def);
  TOwned<TAllKinds> src(new TAllKinds());
  src->ID = 1;
  GetParam().Set(*src);
  Save(src.get(), def);

  // A fresh object, so a matching value other than the default must have come from the row, and
  // list and object properties start as nil and have to be created by the load.
  TOwned<TAllKinds> dst(new TAllKinds());
  Load(dst.get(), def, 1);
  EXPECT_EQ(Dump(src.get()), Dump(dst.get()));
}

// Each case changes a few properties and leaves the rest at their defaults, so the defaults are
// saved and compared in each case too. Several values sit at the end of a range, such as
// 4294967295 for U32, which a signed 32-bit integer cannot hold.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RoundTripTest,
    ::testing::Values(
        TRoundTrip{"Defaults", [](TAllKinds&) {}},
        TRoundTrip{"Int32Extremes", [](TAllKinds& o) {
                     o.I32 = std::numeric_limits<int32_t>::min();
                     o.Small = -32768;
                     o.U32 = std::numeric_limits<uint32_t>::max();
                   }},
        TRoundTrip{"Int32Max", [](TAllKinds& o) {
                     o.I32 = std::numeric_limits<int32_t>::max();
                     o.Small = 32767;
                   }},
        TRoundTrip{"Int64Min", [](TAllKinds& o) { o.I64 = std::numeric_limits<int64_t>::min(); }},
        TRoundTrip{"Int64Max", [](TAllKinds& o) { o.I64 = std::numeric_limits<int64_t>::max(); }},
        TRoundTrip{"BooleanTrue", [](TAllKinds& o) { o.B = true; }},
        TRoundTrip{"DateTime", [](TAllKinds& o) { o.DT = EncodeDateTime(2024, 2, 29, 23, 59, 58, 999); }},
        TRoundTrip{"DateTimeBeforeEpoch", [](TAllKinds& o) { o.DT = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0); }},
        TRoundTrip{"Doubles", [](TAllKinds& o) { o.D = 0.1; }},
        TRoundTrip{"DoubleExtremes", [](TAllKinds& o) { o.D = -1.7976931348623157e308; }},
        TRoundTrip{"DoubleDenormal", [](TAllKinds& o) { o.D = 5e-324; }},
        TRoundTrip{"EnumerationLastValue", [](TAllKinds& o) { o.Color = clBlue; o.ColorName = clBlue; }},
        TRoundTrip{"EnumerationMiddle", [](TAllKinds& o) { o.Color = clGreen; o.ColorName = clGreen; }},
        TRoundTrip{"SetsFull", [](TAllKinds& o) {
                     o.Colors = {clRed, clGreen, clBlue};
                     o.ColorSet = {clRed, clGreen, clBlue};
                   }},
        TRoundTrip{"SetsPartial", [](TAllKinds& o) {
                     o.Colors = {clBlue};
                     o.ColorSet = {clRed, clBlue};
                   }},
        TRoundTrip{"Strings", [](TAllKinds& o) {
                     o.S = "O'Brien said \"hi\"\nand left";
                     o.SS = std::string(255, 'x');
                     // The literal is split because a hex escape takes all the hex digits that
                     // follow it: without the break, the e would be read as part of the last
                     // escape.
                     o.WS = "Gr\xC3\xBC\xC3\x9F" "e";
                     o.US = "\xE2\x9C\x93 done; -- not a comment";
                   }},
        TRoundTrip{"VariantInteger", [](TAllKinds& o) { o.V = Variant(int32_t(-42)); }},
        TRoundTrip{"VariantInt64", [](TAllKinds& o) { o.V = Variant(int64_t(1) << 40); }},
        TRoundTrip{"VariantDouble", [](TAllKinds& o) { o.V = Variant(1.5); }},
        TRoundTrip{"VariantBoolean", [](TAllKinds& o) { o.V = Variant(true); }},
        TRoundTrip{"VariantString", [](TAllKinds& o) { o.V = Variant("quote \" and \\ backslash"); }},
        TRoundTrip{"VariantNull", [](TAllKinds& o) { o.V = Null(); }},
        TRoundTrip{"VariantArray2D", [](TAllKinds& o) {
                     Variant a = Variant::CreateArray({{0, 1}, {0, 2}});
                     // The elements become 0 to 5, all different, so swapped indexes would show:
                     // (0, 1) holds 1 and (1, 0) holds 3.
                     for (int64_t i = 0; i <= 1; ++i)
                       for (int64_t j = 0; j <= 2; ++j) a.PutElement({i, j}, Variant(int32_t(i * 3 + j)));
                     o.V = a;
                   }},
        TRoundTrip{"StringList", [](TAllKinds& o) {
                     o.Lines = new TStringList();
                     o.Lines->Add("first");
                     // An empty line between two others has to survive the trip as text, where it
                     // is nothing but a second line break in a row.
                     o.Lines->Add("");
                     o.Lines->Add("third, with comma");
                   }},
        TRoundTrip{"Object", [](TAllKinds& o) {
                     o.Pt = new TPoint();
                     o.Pt->X = -3;
                     o.Pt->Y = 2147483647;
                     o.Pt->Label = "corner \"A\"";
                   }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(PersisterTest, ColumnFormsByKindAndOption) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  AsString(def, {"ColorName", "ColorSet"});
  CreateTable(def);
  TOwned<TAllKinds> o(new TAllKinds());
  o->ID = 1;
  o->I64 = int64_t(1) << 40;
  o->U32 = 4000000000u;
  o->B = true;
  o->Color = clBlue;
  o->ColorName = clGreen;
  o->Colors = {clRed, clBlue};
  o->ColorSet = {clRed, clBlue};
  o->V = Variant(int32_t(5));
  o->Lines = new TStringList();
  o->Lines->Add("a");
  o->Lines->Add("b");
  Save(o.get(), def);
  // The second row holds a default object and shows what an empty value becomes: false is 0, an
  // empty set is the text [], an empty string is still text, and a nil object is SQL NULL.
  TOwned<TAllKinds> empty(new TAllKinds());
  empty->ID = 2;
  Save(empty.get(), def);

  // A variant is stored as JSON, so the integer 5 becomes text, and a variant without a value
  // becomes the text null and not SQL NULL. Colors with clRed and clBlue is 1 + 4 = 5.
  struct TCase {
    const char* Column;
    int ID;
    std::string Expected;
  } cases[] = {
      {"I64", 1, "integer:1099511627776"},
      {"U32", 1, "integer:4000000000"},
      {"B", 1, "integer:1"},
      {"B", 2, "integer:0"},
      {"Color", 1, "integer:2"},
      {"ColorName", 1, "text:clGreen"},
      {"Colors", 1, "integer:5"},
      {"ColorSet", 1, "text:[clRed,clBlue]"},
      {"ColorSet", 2, "text:[]"},
      {"V", 1, "text:5"},
      {"V", 2, "text:null"},
      {"Lines", 1, "text:a\nb\n"},
      {"Pt", 2, "null:"},
      {"S", 2, "text:"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Expected, Column(def, c.Column, c.ID)) << c.Column << " " << c.ID;
}

TEST_F(PersisterTest, ParameterTypesByKind) {
  TOwned<TAllKinds> o(new TAllKinds());
  o->B = true;
  o->Pt = nullptr;
  TDvFieldMapList map;
  TRTTIPersister persister;
  persister.PopulateFieldMap(TAllKinds::StaticClass(), &map);
  // The parameter type follows the property kind and not the value: a nil object still gets
  // ftString, although the parameter is NULL.
  struct TCase {
    const char* Name;
    TFieldType Type;
    bool Null;
  } cases[] = {{"I32", ftInteger, false}, {"I64", ftLargeint, false}, {"B", ftBoolean, false},
               {"D", ftFloat, false},     {"DT", ftDateTime, false},  {"S", ftString, false},
               {"Pt", ftString, true}};
  for (const TCase& c : cases) {
    TParam p;
    p.SetAsInteger(99);  // stale value to be replaced
    EXPECT_TRUE(persister.PersistProperty(o.get(), map.FindByPropertyName(c.Name), &p));
    EXPECT_EQ(c.Type, p.DataType()) << c.Name;
    EXPECT_EQ(c.Null, p.IsNull()) << c.Name;
  }
}

TEST_F(PersisterTest, LoadingIntoExistingObjectsFillsThemAndNullLeavesThem) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  CreateTable(def);
  TOwned<TAllKinds> src(new TAllKinds());
  // Row 1 has a Pt and no Lines, and row 2 has neither, so each load below meets a NULL column for
  // an object property.
  src->ID = 1;
  src->Pt = new TPoint();
  src->Pt->X = 7;
  Save(src.get(), def);
  TOwned<TAllKinds> none(new TAllKinds());
  none->ID = 2;
  Save(none.get(), def);

  TOwned<TAllKinds> dst(new TAllKinds());
  TPoint* existing = new TPoint();
  dst->Pt = existing;
  TStringList* lines = new TStringList();
  lines->Add("kept");
  dst->Lines = lines;
  Load(dst.get(), def, 1);
  EXPECT_EQ(existing, dst->Pt);  // filled in place
  EXPECT_EQ(7, dst->Pt->X);
  EXPECT_EQ(lines, dst->Lines);  // NULL column: the object is left as it was
  EXPECT_EQ("kept\n", dst->Lines->Text());
  // Scalars go back to their defaults on a NULL column, but an object property keeps its object
  // and the contents: Pt still has X = 7 from the first load.
  Load(dst.get(), def, 2);
  EXPECT_EQ(existing, dst->Pt);
  EXPECT_EQ(7, dst->Pt->X);
}

// ---------------------------------------------------------------------------------------------
// NULL in both directions

TEST_F(PersisterTest, NullableInterfaceSavesAndLoadsNull) {
  TPersisterDef* def = Register(TMarked::StaticClass());
  CreateTable(def);
  TOwned<TMarked> src(new TMarked());
  src->ID = 1;
  src->Count = 5;  // holds a value, but is marked NULL
  src->Title = "t";
  src->SetNull("count");
  Save(src.get(), def);
  // The same object with the same Count of 5: only the mark differs between the two rows, so the
  // NULL comes from the mark and not from the value.
  src->ClearNull("Count");
  src->ID = 2;
  Save(src.get(), def);
  EXPECT_EQ("null:", Column(def, "Count", 1));
  EXPECT_EQ("integer:5", Column(def, "Count", 2));

  TOwned<TMarked> dst(new TMarked());
  dst->Count = 9;
  Load(dst.get(), def, 1);
  EXPECT_EQ(0, dst->Count);
  EXPECT_TRUE(dst->IsNull("Count"));
  EXPECT_FALSE(dst->IsNull("Title"));
  // Loaded into the same object, whose Count is still marked: a column with a value has to remove
  // the mark, or the next save would write NULL again.
  Load(dst.get(), def, 2);
  EXPECT_EQ(5, dst->Count);
  EXPECT_FALSE(dst->IsNull("Count"));
}

struct TStoredCase {
  const char* Name;
  std::function<void(TStoredKinds&)> Set;
  const char* Column;
  std::string Stored;                          // column as saved
  std::function<void(TStoredKinds&)> Preset;   // object state before loading
  std::function<void(const TStoredKinds&)> Check;
};
void PrintTo(const TStoredCase& c, std::ostream* os) { *os << c.Name; }

class StoredNullTest : public PersisterTest, public ::testing::WithParamInterface<TStoredCase> {};

TEST_P(StoredNullTest, SavesAndLoads) {
  const TStoredCase& c = GetParam();
  TPersisterDef* def = Register(TStoredKinds::StaticClass());
  CreateTable(def);
  TOwned<TStoredKinds> src(new TStoredKinds());
  src->ID = 1;
  c.Set(*src);
  Save(src.get(), def);
  EXPECT_EQ(c.Stored, Column(def, c.Column, 1));
  TOwned<TStoredKinds> dst(new TStoredKinds());
  // Puts the target in a state unlike the expected one before the load, so a load that wrote
  // nothing would fail the check.
  c.Preset(*dst);
  Load(dst.get(), def, 1);
  c.Check(*dst);
}

// In the two Field cases the load writes both Count and HasCount. In the method cases it can write
// only Level, and NULL resets that to 0, not to the -1 that was saved as NULL. Title has no Stored
// access, so an empty string is stored as empty text.
INSTANTIATE_TEST_SUITE_P(
    Matrix, StoredNullTest,
    ::testing::Values(
        TStoredCase{"FieldFalseSavesNullLoadClearsFlag",
                    [](TStoredKinds& o) { o.Count = 5; o.HasCount = false; }, "Count", "null:",
                    [](TStoredKinds& o) { o.Count = 9; o.HasCount = true; },
                    [](const TStoredKinds& o) { EXPECT_EQ(0, o.Count); EXPECT_FALSE(o.HasCount); }},
        TStoredCase{"FieldTrueSavesValueLoadSetsFlag",
                    [](TStoredKinds& o) { o.Count = 5; o.HasCount = true; }, "Count", "integer:5",
                    [](TStoredKinds& o) { o.HasCount = false; },
                    [](const TStoredKinds& o) { EXPECT_EQ(5, o.Count); EXPECT_TRUE(o.HasCount); }},
        TStoredCase{"MethodFalseSavesNullLoadResets",
                    [](TStoredKinds& o) { o.Level = -1; }, "Level", "null:",
                    [](TStoredKinds& o) { o.Level = 4; },
                    [](const TStoredKinds& o) { EXPECT_EQ(0, o.Level); }},
        TStoredCase{"MethodTrueSavesValue",
                    [](TStoredKinds& o) { o.Level = 3; }, "Level", "integer:3",
                    [](TStoredKinds& o) { o.Level = -7; },
                    [](const TStoredKinds& o) { EXPECT_EQ(3, o.Level); }},
        TStoredCase{"ConstantStoredIsNeverNull",
                    [](TStoredKinds& o) { o.Title = ""; }, "Title", "text:",
                    [](TStoredKinds& o) { o.Title = "x"; },
                    [](const TStoredKinds& o) { EXPECT_EQ("", o.Title); }}),
    [](const auto& info) { return std::string(info.param.Name); });

// A map built for a class serves a descendant that redeclares the property: the value and the
// NULL decision both come from the descendant's property, never one from each.
TEST_F(PersisterTest, ValueAndNullDecisionComeFromTheSameProperty) {
  TDvFieldMapList map;
  TRTTIPersister p;
  p.PopulateFieldMap(TFlagged::StaticClass(), &map);
  TDvFieldMap* count = map.FindByPropertyName("Count");
  ASSERT_TRUE(count->HasOption(foNullable));
  ASSERT_EQ(count->PropInfo(), GetPropInfo(TFlagged::StaticClass(), "Count"));

  TOwned<TFlaggedAgain> o(new TFlaggedAgain());
  // The numbers tell the two fields apart: a bound 5 came from the redeclared property, while a 6
  // would have come from the hidden one.
  o->OwnCount = 5;
  o->Count = 6;
  // The two flags disagree in both rows, so a decision taken from the wrong property gives the
  // opposite answer: with OwnFlag false and HiddenFlag true, the parameter has to be NULL.
  const struct {
    bool OwnFlag, HiddenFlag, Null;
  } saves[] = {{false, true, true}, {true, false, false}};
  for (const auto& c : saves) {
    SCOPED_TRACE(c.OwnFlag);
    o->OwnHasCount = c.OwnFlag;
    o->HasCount = c.HiddenFlag;
    TParam prm;
    ASSERT_TRUE(p.PersistProperty(o.get(), count, &prm));
    EXPECT_EQ(c.Null, prm.IsNull());
    if (!c.Null) {
      EXPECT_EQ(5, prm.AsInteger());
    }
  }

  // Loading writes the descendant's own flag with its own field; the hidden ones stay.
  o->OwnHasCount = true;
  o->HasCount = true;
  TMemoryField null("Count");
  ASSERT_TRUE(p.ApplyProperty(o.get(), count, &null));
  EXPECT_FALSE(o->OwnHasCount);
  EXPECT_EQ(0, o->OwnCount);
  EXPECT_TRUE(o->HasCount);
  EXPECT_EQ(6, o->Count);
  // The hidden flag is now false, the opposite of what the load writes to OwnHasCount, so a write
  // to the wrong flag would show.
  o->HasCount = false;
  TMemoryField value("Count");
  value.SetAsInteger(8);
  ASSERT_TRUE(p.ApplyProperty(o.get(), count, &value));
  EXPECT_TRUE(o->OwnHasCount);
  EXPECT_EQ(8, o->OwnCount);
  EXPECT_FALSE(o->HasCount);
  EXPECT_EQ(6, o->Count);
}

TEST_F(PersisterTest, NullColumnResetsEachKind) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  CreateTable(def);
  Exec("INSERT INTO AllKinds (ID) VALUES (1)");  // every other column NULL
  TOwned<TAllKinds> dst(new TAllKinds());
  // These values differ from the defaults, so a property that the load passed over would show in
  // the comparison below.
  dst->I32 = 1;
  dst->I64 = 2;
  dst->B = true;
  dst->Color = clBlue;
  dst->Colors = {clGreen};
  dst->D = 3.5;
  dst->DT = TDateTime(100.5);
  dst->S = "s";
  dst->SS = "ss";
  dst->V = Variant(int32_t(1));
  Load(dst.get(), def, 1);
  TOwned<TAllKinds> expected(new TAllKinds());
  expected->ID = 1;
  expected->V = Null();
  EXPECT_EQ(Dump(expected.get()), Dump(dst.get()));
  EXPECT_TRUE(dst->V.IsNull());
}

// ---------------------------------------------------------------------------------------------
// Values that do not fit their property

struct TBadValue {
  const char* Name;
  const char* Column;
  const char* SQLValue;
  std::string Error;   // empty: accepted
  int64_t Loaded = 0;  // when accepted: the property's ordinal value (a set's bits) after the load
};
void PrintTo(const TBadValue& c, std::ostream* os) { *os << c.Name; }

class BadValueTest : public PersisterTest, public ::testing::WithParamInterface<TBadValue> {};

TEST_P(BadValueTest, RaisesInsteadOfTruncating) {
  const TBadValue& c = GetParam();
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  AsString(def, {"ColorName", "ColorSet"});
  CreateTable(def);
  // SQLValue goes into the statement as a literal, so its quoting decides the storage class: 2 is
  // an integer, while '1' is text.
  Exec(std::string("INSERT INTO AllKinds (ID, ") + c.Column + ") VALUES (1, " + c.SQLValue + ")");
  TSQLQuery* q = Query(std::string("SELECT ") + c.Column + " FROM AllKinds WHERE ID = 1");
  q->Open();
  TOwned<TAllKinds> dst(new TAllKinds());
  // Each starting value differs from what the accepted cases load into that property, so EXPECT_NE
  // can see the change. clGreen has ordinal 1 and, as the only member of a set, the bits 2.
  dst->I32 = 11;
  dst->U32 = 12;
  dst->Small = 13;
  dst->Color = clGreen;
  dst->ColorName = clGreen;
  dst->Colors = {clGreen};
  dst->ColorSet = {clGreen};
  const std::string before = Dump(dst.get());
  TRTTIPersister persister;
  TDvFieldMap* fm = def->FieldMap()->FindByFieldName(c.Column);
  if (c.Error.empty()) {
    EXPECT_NO_THROW(persister.ApplyProperty(dst.get(), fm, q->FieldByName(c.Column)));
    EXPECT_NE(before, Dump(dst.get()));
    EXPECT_EQ(c.Loaded, GetOrdProp(dst.get(), GetPropInfo(dst.get(), c.Column)));
  } else {
    try {
      persister.ApplyProperty(dst.get(), fm, q->FieldByName(c.Column));
      ADD_FAILURE() << "accepted: " << Dump(dst.get());
    } catch (const EFieldMap& e) {
      EXPECT_EQ(c.Error, e.what());
    }
    // A refused value must leave the whole object as it was, so the range has to be checked before
    // the property is written.
    EXPECT_EQ(before, Dump(dst.get()));
  }
}

// The limits are tested from both sides: 2147483647 fits I32 and 2147483648 does not; 7 is the
// full set and 8 the first bit without a member. Enumeration names match in any letter case, but a
// number written as text is not a name. Set names may come with or without brackets.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadValueTest,
    ::testing::Values(
        TBadValue{"Int32AboveRange", "I32", "2147483648",
                  "TRTTIPersister.ApplyProperty: Value 2147483648 is out of range for property I32"},
        TBadValue{"Int32BelowRange", "I32", "-2147483649",
                  "TRTTIPersister.ApplyProperty: Value -2147483649 is out of range for property I32"},
        TBadValue{"Int32Max", "I32", "2147483647", "", 2147483647},
        TBadValue{"LongWordNegative", "U32", "-1",
                  "TRTTIPersister.ApplyProperty: Value -1 is out of range for property U32"},
        TBadValue{"LongWordAboveRange", "U32", "4294967296",
                  "TRTTIPersister.ApplyProperty: Value 4294967296 is out of range for property U32"},
        TBadValue{"LongWordMax", "U32", "4294967295", "", 4294967295},
        TBadValue{"SmallIntAboveRange", "Small", "40000",
                  "TRTTIPersister.ApplyProperty: Value 40000 is out of range for property Small"},
        TBadValue{"OrdinalBeyondEnumeration", "Color", "3",
                  "TRTTIPersister.ApplyProperty: Value 3 is out of range for property Color"},
        TBadValue{"NegativeOrdinal", "Color", "-1",
                  "TRTTIPersister.ApplyProperty: Value -1 is out of range for property Color"},
        TBadValue{"LastOrdinal", "Color", "2", "", clBlue},
        TBadValue{"SetBitsBeyondMembers", "Colors", "8",
                  "TRTTIPersister.ApplyProperty: Value 8 is out of range for property Colors"},
        TBadValue{"NegativeSetBits", "Colors", "-1",
                  "TRTTIPersister.ApplyProperty: Value -1 is out of range for property Colors"},
        TBadValue{"AllSetBits", "Colors", "7", "", 7},
        TBadValue{"UnknownEnumerationName", "ColorName", "'clPurple'",
                  "TRTTIPersister.ApplyProperty: Unknown enumeration value \"clPurple\" for property ColorName"},
        TBadValue{"EmptyEnumerationName", "ColorName", "''",
                  "TRTTIPersister.ApplyProperty: Unknown enumeration value \"\" for property ColorName"},
        TBadValue{"OrdinalTextForNamedEnumeration", "ColorName", "'1'",
                  "TRTTIPersister.ApplyProperty: Unknown enumeration value \"1\" for property ColorName"},
        TBadValue{"EnumerationNameInOtherCase", "ColorName", "'CLBLUE'", "", clBlue},
        TBadValue{"EnumerationNameOfTheFirstValue", "ColorName", "'clred'", "", clRed},
        TBadValue{"SetNamesWithoutBrackets", "ColorSet", "'clBlue, clRed'", "", TColors{clRed, clBlue}.Bits()},
        TBadValue{"SetNamesInBracketsAndOtherCase", "ColorSet", "'[CLBLUE]'", "", TColors{clBlue}.Bits()},
        TBadValue{"EmptySet", "ColorSet", "'[]'", "", 0}),
    [](const auto& info) { return std::string(info.param.Name); });

// Like an integer, a single-precision property refuses a value beyond its range instead of
// becoming an infinity; a double property takes it, and infinities are values of both.
TEST_F(PersisterTest, SingleBeyondItsRangeIsRefused) {
  TPersisterDef* def = Register(TWithSingle::StaticClass());
  CreateTable(def);
  struct TCase {
    const char* Name;
    const char* Column;
    const char* SQLValue;
    bool Nullable;          // through the map's NULL handling as well
    std::string Error;      // empty: accepted
    double Loaded;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The largest finite single is about 3.4028e38, so 1e39 is past it. 1e999 is beyond a double as
  // well; SQLite reads that literal as infinity, which is accepted. -2.5e38 has no exact single,
  // so the expected value is rounded to float first.
  const TCase cases[] = {
      {"above", "F", "1e39", false, "TRTTIPersister.ApplyProperty: Value 1e+39 is out of range for property F", 0},
      {"below", "F", "-1e39", false, "TRTTIPersister.ApplyProperty: Value -1e+39 is out of range for property F", 0},
      {"above, nullable map", "F", "1e39", true, "TRTTIPersister.ApplyProperty: Value 1e+39 is out of range for property F", 0},
      {"as text", "F", "'1e39'", false, "TRTTIPersister.ApplyProperty: Value 1e+39 is out of range for property F", 0},
      {"largest single", "F", "3.4028234663852886e38", false, "", std::numeric_limits<float>::max()},
      {"in range", "F", "-2.5e38", false, "", static_cast<double>(-2.5e38f)},
      {"infinity", "F", "1e999", false, "", inf},
      {"double takes it", "D", "1e39", false, "", 1e39},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ++id;
    Exec("INSERT INTO WithSingle (ID, " + std::string(c.Column) + ") VALUES (" + IntToStr(id) + ", " + c.SQLValue + ")");
    TSQLQuery* q = Query("SELECT " + std::string(c.Column) + " FROM WithSingle WHERE ID = " + IntToStr(id));
    q->Open();
    TDvFieldMap* fm = def->FieldMap()->FindByPropertyName(c.Column);
    // The map belongs to the registered definition and serves the next case too, so its options
    // are kept here and put back at the end of the loop.
    const TDvFieldOptions options = fm->Options();
    if (c.Nullable) fm->SetOptions(options + TDvFieldOptions{foNullable});
    TOwned<TWithSingle> dst(new TWithSingle());
    dst->F = 1.5f;
    TRTTIPersister persister;
    if (c.Error.empty()) {
      EXPECT_NO_THROW(persister.ApplyProperty(dst.get(), fm, q->FieldByName(c.Column)));
      EXPECT_EQ(c.Loaded, std::string(c.Column) == "F" ? static_cast<double>(dst->F) : dst->D);
    } else {
      try {
        persister.ApplyProperty(dst.get(), fm, q->FieldByName(c.Column));
        ADD_FAILURE() << "accepted: " << dst->F;
      } catch (const EFieldMap& e) {
        EXPECT_EQ(c.Error, e.what());
      }
      EXPECT_EQ(1.5f, dst->F);
    }
    fm->SetOptions(options);
    q->Close();
  }
}

TEST_F(PersisterTest, OtherConversionFailuresPassUnchanged) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  AsString(def, {"ColorSet"});
  CreateTable(def);
  // One row with a different fault in each column: text that is no number, a set with an unknown
  // member, broken JSON, and valid JSON that is an array where an object is needed.
  Exec("INSERT INTO AllKinds (ID, I32, ColorSet, V, Pt) VALUES (1, 'abc', '[clRed,clPink]', '{bad', '[1]')");
  TSQLQuery* q = Query("SELECT * FROM AllKinds WHERE ID = 1");
  q->Open();
  TOwned<TAllKinds> dst(new TAllKinds());
  TRTTIPersister p;
  TDvFieldMapList* map = def->FieldMap();
  // These errors keep their own class and are not turned into EFieldMap. An unknown member inside
  // a set raises EPropertyError, whereas an unknown name for a single enumeration raises EFieldMap
  // in the tests above.
  EXPECT_THROW(p.ApplyProperty(dst.get(), map->FindByPropertyName("I32"), q->FieldByName("I32")), EConvertError);
  EXPECT_THROW(p.ApplyProperty(dst.get(), map->FindByPropertyName("ColorSet"), q->FieldByName("ColorSet")),
               EPropertyError);
  EXPECT_THROW(p.ApplyProperty(dst.get(), map->FindByPropertyName("V"), q->FieldByName("V")), EDorvJson);
  EXPECT_THROW(p.ApplyProperty(dst.get(), map->FindByPropertyName("Pt"), q->FieldByName("Pt")), EDorvJson);
}

TEST_F(PersisterTest, MapThatNamesAMissingPropertyIsRefused) {
  // Built by hand, so the map has a name and a kind but was never tied to a class; the property
  // has to be looked up when the persister runs.
  TDvFieldMap fm;
  fm.SetPropertyName("Nope");
  fm.SetPropertyKind(tkInteger);
  TOwned<TAllKinds> o(new TAllKinds());
  TParam p;
  try {
    TRTTIPersister().PersistProperty(o.get(), &fm, &p);
    FAIL() << "accepted";
  } catch (const EFieldMap& e) {
    EXPECT_STREQ("TRTTIPersister.PersistProperty: Class \"TAllKinds\" has no published property \"Nope\"", e.what());
  }
  // A kind that disagrees with the property is caught by the property access, never reinterpreted,
  // on a load too, whatever the value.
  fm.SetPropertyName("S");
  EXPECT_THROW(TRTTIPersister().PersistProperty(o.get(), &fm, &p), EPropertyError);
  // Zero is tried beside 5 because it equals the default of a number, and must not slip past the
  // kind check for that reason.
  for (const int32_t value : {5, 0}) {
    TMemoryField f("S");
    f.SetAsInteger(value);
    EXPECT_THROW(TRTTIPersister().ApplyProperty(o.get(), &fm, &f), EPropertyError) << value;
  }
  // The property S exists, but the kind in the map is not supported, so the map itself is refused:
  // the error is EFieldMap and not the EPropertyError of a property access.
  fm.SetPropertyKind(tkQWord);
  try {
    TRTTIPersister().PersistProperty(o.get(), &fm, &p);
    FAIL() << "accepted";
  } catch (const EFieldMap& e) {
    EXPECT_STREQ("TRTTIPersister.PersistProperty: Unsupported object property type: \"S\"", e.what());
  }
}

// A map built for one class stands for the property of its name on every object: the map's own
// property where the object's class carries it (inherited), the object's own where the class
// redeclares it or is another class altogether.
TEST_F(PersisterTest, AMapStandsForThePropertyOfItsNameOnEachObject) {
  TDvFieldMapList map;
  TRTTIPersister p;
  p.PopulateFieldMap(TCoded::StaticClass(), &map);
  TDvFieldMap* code = map.FindByPropertyName("Code");
  TDvFieldMap* note = map.FindByPropertyName("Note");
  ASSERT_NE(code->PropInfo(), nullptr);

  TOwned<TCoded> coded(new TCoded());
  TOwned<TCodedChild> child(new TCodedChild());
  TOwned<TCodedShadow> shadow(new TCodedShadow());
  TOwned<TCodedElsewhere> elsewhere(new TCodedElsewhere());
  struct TCase {
    const char* Name;
    TObject* Obj;
    int32_t* Code;  // where Code lives on that object
    std::string* Note;
  };
  const TCase cases[] = {
      {"same class", coded.get(), &coded->Code, &coded->Note},
      {"descendant", child.get(), &child->Code, &child->Note},
      {"redeclared", shadow.get(), &shadow->Shadow, &shadow->Note},
      {"other class", elsewhere.get(), &elsewhere->Code, &elsewhere->Note},
  };
  int32_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.Name);
    *tc.Code = ++n;
    *tc.Note = "note " + std::string(tc.Name);
    TParam pc, pn;
    ASSERT_TRUE(p.PersistProperty(tc.Obj, code, &pc));
    ASSERT_TRUE(p.PersistProperty(tc.Obj, note, &pn));
    EXPECT_EQ(pc.AsInteger(), n);
    EXPECT_EQ(pn.AsString(), *tc.Note);

    TMemoryField fc("Code"), fn("Note");
    fc.SetAsInteger(100 + n);
    fn.SetAsString("loaded " + std::string(tc.Name));
    ASSERT_TRUE(p.ApplyProperty(tc.Obj, code, &fc));
    ASSERT_TRUE(p.ApplyProperty(tc.Obj, note, &fn));
    EXPECT_EQ(*tc.Code, 100 + n);
    EXPECT_EQ(*tc.Note, "loaded " + std::string(tc.Name));
  }
  EXPECT_EQ(shadow->Code, 0);  // the redeclared property's field, not the hidden one
  EXPECT_EQ(elsewhere->Before, "before");

  // Renamed, a map stands for the property of its new name.
  code->SetPropertyName("Level");
  // Renaming drops the property record, which belonged to the old name; the next save finds Level
  // on the object by name and binds 77.
  EXPECT_EQ(code->PropInfo(), nullptr);
  coded->Level = 77;
  TParam pl;
  ASSERT_TRUE(p.PersistProperty(coded.get(), code, &pl));
  EXPECT_EQ(pl.AsInteger(), 77);
  // A name that only differs in letter case keeps the property.
  note->SetPropertyName("NOTE");
  EXPECT_NE(note->PropInfo(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The common paths against the general one

// A value of the property's own storage class goes straight into the property, any other through
// the general conversions: both give the same object, or the same error, for every storage class
// and edge value, read from a SQLite column or from a value held in memory.
TEST_F(PersisterTest, EveryPathLoadsAColumnAlike) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  CreateTable(def);
  const char* const columns[] = {"I32", "U32", "Small", "I64", "B", "Color", "D", "DT", "S", "SS", "WS", "US"};
  // Eighteen values meet twelve columns, and each pair is loaded four ways. The values cover NULL,
  // integers around the 32-bit and 64-bit limits, fractions, text that is or is not a number, text
  // of 300 characters, and a blob of two bytes.
  const std::string values[] = {"NULL", "0", "-7", "2147483647", "2147483648", "-2147483649", "4294967295",
                                "4294967296", "9223372036854775807", "2.0", "-0.5", "1e300", "'12'", "'2.5'",
                                "'abc'", "''", "'" + std::string(300, 'x') + "'", "x'4142'"};
  // "ok <object>" or "<exception class>: <message>"; the object starts with values a load changes.
  auto load = [](TDvFieldMap* aMap, TField* aField) {
    TOwned<TAllKinds> dst(new TAllKinds());
    dst->I32 = 11;
    dst->U32 = 12;
    dst->Small = 13;
    dst->I64 = 14;
    dst->D = 1.5;
    dst->DT = 2.5;
    dst->S = dst->SS = dst->WS = dst->US = "before";
    try {
      TRTTIPersister().ApplyProperty(dst.get(), aMap, aField);
      return "ok " + Dump(dst.get());
    } catch (const Exception& e) {
      return std::string(e.ClassName()) + ": " + e.what();
    }
  };
  int id = 0;
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 20));
    std::string cols, row;
    for (const char* c : columns) {
      cols += std::string(", ") + c;
      row += ", " + value;
    }
    Exec("INSERT INTO AllKinds (ID" + cols + ") VALUES (" + IntToStr(++id) + row + ")");
    TSQLQuery* q = Query("SELECT * FROM AllKinds WHERE ID = " + IntToStr(id));
    q->Open();
    for (const char* c : columns) {
      SCOPED_TRACE(c);
      TField* column = q->FieldByName(c);
      TMemoryField held(c);
      const TDBValueRef v = column->ValueRef();
      // Copies the column into the memory field under the same storage class, so a difference
      // between the two loads comes from where the value is read and not from a changed type.
      switch (v.Kind) {
        case dvkNull: held.Clear(); break;
        case dvkInteger: held.SetAsLargeInt(v.Int); break;
        case dvkFloat: held.SetAsFloat(v.Float); break;
        case dvkText: held.SetAsString(std::string(v.Text)); break;
        case dvkBlob: held.SetAsBlob(std::string(v.Text)); break;
      }
      TDvFieldMap* fm = def->FieldMap()->FindByPropertyName(c);
      const TDvFieldOptions options = fm->Options();
      const std::string common = load(fm, column);
      EXPECT_EQ(common, load(fm, &held));
      fm->SetOptions(options + TDvFieldOptions{foNullable});  // the general path, same rules
      EXPECT_EQ(common, load(fm, column));
      EXPECT_EQ(common, load(fm, &held));
      fm->SetOptions(options);
    }
    q->Close();
    // A closed query's column is not read as NULL on any path.
    for (const char* c : columns) {
      TDvFieldMap* fm = def->FieldMap()->FindByPropertyName(c);
      const TDvFieldOptions options = fm->Options();
      // The field object is still there after Close, but reading it raises an error. Were it taken
      // for NULL, the load would reset the property without notice, so the error must come with
      // and without foNullable.
      const std::string closed = std::string("EDatabaseError: Field \"") + c + "\" cannot be read: its query is closed";
      EXPECT_EQ(closed, load(fm, q->FieldByName(c)));
      fm->SetOptions(options + TDvFieldOptions{foNullable});
      EXPECT_EQ(closed, load(fm, q->FieldByName(c)));
      fm->SetOptions(options);
    }
  }
}

// Parameters get the same type and value from the common path as from the general one.
TEST_F(PersisterTest, EveryPathBindsAPropertyAlike) {
  TPersisterDef* def = Register(TAllKinds::StaticClass());
  // The first object has only defaults. The other two put range ends, long text and text outside
  // ASCII into the properties; there are two because one field cannot hold its minimum and its
  // maximum at once.
  const std::function<void(TAllKinds&)> objects[] = {
      [](TAllKinds&) {},
      [](TAllKinds& o) {
        o.I32 = std::numeric_limits<int32_t>::min();
        o.U32 = std::numeric_limits<uint32_t>::max();
        o.Small = -32768;
        o.I64 = std::numeric_limits<int64_t>::min();
        o.D = -1.7976931348623157e308;
        // Earlier than 30 December 1899, day zero of TDateTime, so the number behind it is
        // negative.
        o.DT = EncodeDateTime(1899, 12, 29, 6, 0, 0, 0);
        o.S = "O'Brien";
        o.SS = std::string(255, 's');
      },
      [](TAllKinds& o) {
        o.I32 = std::numeric_limits<int32_t>::max();
        o.I64 = std::numeric_limits<int64_t>::max();
        o.D = 5e-324;
        o.DT = EncodeDateTime(2024, 2, 29, 23, 59, 58, 999);
        o.WS = std::string(1000, 'w');
        o.US = "\xE2\x9C\x93";
      },
  };
  // Writes the data type, the storage kind and the integer, float and text parts of the value into
  // one string. A difference in one of them fails the comparison, even where both parameters would
  // read as the same value.
  auto bind = [](TObject* aObj, TDvFieldMap* aMap) {
    TParam p;
    TRTTIPersister().PersistProperty(aObj, aMap, &p);
    const TDBValueRef v = p.ValueRef();
    return FieldTypeName(p.DataType()) + " " + IntToStr(v.Kind) + " " + IntToStr(v.Int) + " " +
           FloatToStr(v.Float) + " '" + std::string(v.Text) + "'";
  };
  for (const auto& set : objects) {
    TOwned<TAllKinds> o(new TAllKinds());
    set(*o);
    for (const char* c : {"I32", "U32", "Small", "I64", "D", "DT", "S", "SS", "WS", "US"}) {
      SCOPED_TRACE(c);
      TDvFieldMap* fm = def->FieldMap()->FindByPropertyName(c);
      const TDvFieldOptions options = fm->Options();
      const std::string common = bind(o.get(), fm);
      // TAllKinds has no means of marking a property as NULL, so the option changes the path taken
      // and must not change the result.
      fm->SetOptions(options + TDvFieldOptions{foNullable});
      EXPECT_EQ(common, bind(o.get(), fm));
      fm->SetOptions(options);
    }
  }
}

// Fields reached straight from the object stay right on objects of every layout, whichever was
// seen first, for loads and saves alike.
TEST_F(PersisterTest, FieldsAreReachedOnObjectsOfEveryLayout) {
  TDvFieldMapList map;
  TRTTIPersister p;
  p.PopulateFieldMap(TLaidOut::StaticClass(), &map);
  TOwned<TLaidOutMore> more(new TLaidOutMore());
  TOwned<TLaidOut> plain(new TLaidOut());
  // The larger layout comes first, then the plain one, then the larger again: a field position
  // remembered from one object and used on the next would be wrong at both changes.
  TLaidOut* const objects[] = {more.get(), plain.get(), more.get()};
  int32_t n = 0;
  for (TLaidOut* o : objects) {
    SCOPED_TRACE(o->ClassName());
    ++n;
    TMemoryField count("Count"), big("Big"), rate("Rate"), when("When"), name("Name");
    count.SetAsInteger(n);
    big.SetAsLargeInt((int64_t(1) << 40) + n);
    rate.SetAsFloat(n + 0.25);
    when.SetAsFloat(45000 + n);
    name.SetAsString("name " + IntToStr(n));
    for (TField* f : {static_cast<TField*>(&count), static_cast<TField*>(&big), static_cast<TField*>(&rate),
                      static_cast<TField*>(&when), static_cast<TField*>(&name)})
      ASSERT_TRUE(p.ApplyProperty(o, map.FindByPropertyName(f->FieldName()), f));
    EXPECT_EQ(o->Count, n);
    EXPECT_EQ(o->Big, (int64_t(1) << 40) + n);
    EXPECT_EQ(o->Rate, n + 0.25);
    EXPECT_EQ(o->When.Value, 45000 + n);
    EXPECT_EQ(o->Name, "name " + IntToStr(n));
    EXPECT_EQ(o->Tag, 7);
    // The larger object outlives the loop, so its padding is checked after a load into the plain
    // one too. The OR is 0 only if both bytes are 0.
    EXPECT_EQ(more->Pad[0] | more->Pad[39], 0);

    // Count and Name change after the load, so the parameters must come from the fields as they
    // are now and not from values kept from the load.
    o->Count = -n;
    o->Name = "saved " + IntToStr(n);
    TParam pc, pb, pr, pw, pn;
    ASSERT_TRUE(p.PersistProperty(o, map.FindByPropertyName("Count"), &pc));
    ASSERT_TRUE(p.PersistProperty(o, map.FindByPropertyName("Big"), &pb));
    ASSERT_TRUE(p.PersistProperty(o, map.FindByPropertyName("Rate"), &pr));
    ASSERT_TRUE(p.PersistProperty(o, map.FindByPropertyName("When"), &pw));
    ASSERT_TRUE(p.PersistProperty(o, map.FindByPropertyName("Name"), &pn));
    EXPECT_EQ(pc.AsInteger(), -n);
    EXPECT_EQ(pb.AsLargeInt(), (int64_t(1) << 40) + n);
    EXPECT_EQ(pr.AsFloat(), n + 0.25);
    // The type comes from the property: the value was loaded from a plain float and is still bound
    // as a date and time.
    EXPECT_EQ(pw.DataType(), ftDateTime);
    EXPECT_EQ(pw.AsFloat(), 45000 + n);
    EXPECT_EQ(pn.AsString(), "saved " + IntToStr(n));
  }
}
