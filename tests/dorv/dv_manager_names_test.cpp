// Names that the manager's operations write into SQL: a table or column name that is no plain
// identifier is refused before any statement runs, whether the builder quotes names or not;
// plain names, non-ASCII letters included, keep working.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DvManagerTestSupport.h"

using namespace dvtest;

namespace {

// Published properties give the class its column mapping, so with no names set, saves and loads
// use columns ID and Name. The cases below change that mapping, never the class.
class TItem : public TStateObject {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TItem, TStateObject, DV_PROP(ID), DV_PROP(Name));
};

class ManagerNamesTest : public TManagerFixture {
protected:
  // The secret table holds the value that the subqueries in the cases would pull out if they ever
  // ran. The odd column's literal is split after \x9F because a hex escape takes in every hex
  // digit that follows, and the next letter, e, is one.
  std::vector<std::string> Schema() const override {
    return {"CREATE TABLE Item (ID INTEGER PRIMARY KEY, Name TEXT, \"Gr\xC3\xB6\xC3\x9F" "e$\" TEXT)",
            "INSERT INTO Item (ID, Name) VALUES (1, 'a'), (2, 'b'), (3, 'c')",
            "CREATE TABLE secret (pw TEXT)", "INSERT INTO secret VALUES ('hunter2')"};
  }
  // Keeps the definition so that the tests can rename the table and its columns after
  // registration.
  void Register() override { Def = RegisterClass(TItem::StaticClass()); }

  TDvFieldMap* Field(const char* aProperty) { return Def->FieldMap()->FindByPropertyName(aProperty); }

  TPersisterDef* Def = nullptr;
};

// Expected message: the refused name appears in it whole, exactly as the mapping gave it.
std::string Refused(const std::string& aSender, const std::string& aName) {
  return aSender + ": SQL identifier \"" + aName + "\" contains unsafe characters";
}

TEST_F(ManagerNamesTest, NamesThatAreNoPlainIdentifiersNeverReachTheDatabase) {
  const std::string builder = "TDvSQLBuilder.MaybeQuoteIdentifier";
  struct TCase {
    const char* Name;
    std::function<void()> Twist;  // the mapping the application got wrong
    std::function<void(TItem&, TObjectList&)> Run;
    std::string Error;
  };
  const TCase cases[] = {
      // Unchecked, "DELETE FROM Item WHERE (ID OR 1=1 OR ID=:ID OR 1=1 OR ID)" deletes every row.
      {"key column, deleted", [&] { Field("ID")->SetFieldName("ID OR 1=1 OR ID"); },
       [&](TItem& i, TObjectList&) { M->Delete(&i); }, Refused(builder, "ID OR 1=1 OR ID")},
      // Quoted, the column is a string to SQLite and the bare parameter still ends the condition.
      {"key column, deleted with quoting", [&] {
         Field("ID")->SetFieldName("ID OR 1=1 OR ID");
         DvSQLBuilder()->SetOptions({sboQuoteIdentifiers});
       },
       [&](TItem& i, TObjectList&) { M->Delete(&i); }, Refused(builder, "ID OR 1=1 OR ID")},
      {"key column, loaded", [&] { Field("ID")->SetFieldName("ID OR 1=1 OR ID"); },
       [&](TItem& i, TObjectList&) { M->Load(&i); }, Refused(builder, "ID OR 1=1 OR ID")},
      {"column, updated", [&] { Field("Name")->SetFieldName("Name=(SELECT pw FROM secret),Name"); },
       [&](TItem& i, TObjectList&) { M->Save(&i, opsUpdate); }, Refused(builder, "Name=(SELECT pw FROM secret),Name")},
      {"table, listed", [&] { Def->SetTableName("item UNION SELECT pw, pw FROM secret"); },
       [&](TItem&, TObjectList& l) { M->Load(&l, TItem::StaticClass(), std::string()); },
       Refused(builder, "item UNION SELECT pw, pw FROM secret")},
      {"table, inserted", [&] { Def->SetTableName("Item (ID, Name) SELECT 9, pw FROM secret; --"); },
       [&](TItem& i, TObjectList&) { M->Save(&i, opsNew); }, Refused(builder, "Item (ID, Name) SELECT 9, pw FROM secret; --")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The loop shares one mapping and one builder, so each case first drops the names and options
    // of the case before. A leftover name would be refused in place of the one being tested.
    Field("ID")->SetFieldName("");
    Field("Name")->SetFieldName("");
    Def->SetTableName("");
    DvSQLBuilder()->SetOptions({});
    ClearLog();
    c.Twist();
    TItem item;
    item.ID = 1;
    item.Name = "x";
    TObjectList list(true);
    EXPECT_EQ(ErrorOf([&] { c.Run(item, list); }), c.Error);
    // The error alone would not show when the refusal came; an empty list of executed statements
    // shows that it came before the database was reached.
    EXPECT_TRUE(Executed.empty());
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(Rows("SELECT ID, Name FROM Item"), (std::vector<std::string>{"1|a", "2|b", "3|c"}));
  }
}

TEST_F(ManagerNamesTest, PlainNamesWithLettersBeyondASCIIKeepWorking) {
  // Maps Name to the oddly named column, so both its umlaut and its dollar sign have to pass the
  // check.
  Field("Name")->SetFieldName("Gr\xC3\xB6\xC3\x9F" "e$");
  for (bool quoted : {false, true}) {
    DvSQLBuilder()->SetOptions(quoted ? TSQLBuildOptions{sboQuoteIdentifiers} : TSQLBuildOptions{});
    TItem item;
    // Keys 4 and 5 stay clear of the seeded rows 1 to 3, so the INSERT meets no duplicate.
    item.ID = quoted ? 5 : 4;
    item.Name = quoted ? "quoted" : "bare";
    M->Save(&item, opsNew);
    // Loading into a fresh object shows that the name came from the row and not from the object
    // just saved.
    TItem back;
    back.ID = item.ID;
    M->Load(&back);
    EXPECT_EQ(back.Name, item.Name);
    // Deleting the row in each round brings the count back to the three seeded rows, which the
    // last check relies on.
    M->Delete(&back);
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Item"), std::vector<std::string>{"3"});
}

}  // namespace
