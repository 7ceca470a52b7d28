/*
 * Exercises a list of database connection definitions: naming and lookup, copying, configuring
 * live connections, ciphers, and storage as INI or JSON. Most tests fill a list with the same
 * three definitions, save it, load the file into a second list and compare the two as one-line
 * texts that include the passwords. Ciphers are handed to a list by pointer and apply while it
 * saves or loads, so the list in memory is expected to keep its plain passwords. The JSON
 * serializer is shared by the whole process and is therefore reset around each test. Failure tests
 * take a snapshot first and then check that the list, and where one exists the old file, is
 * unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Dorv.Connections.h"
#include "Dorv.Json.h"
#include "IniFiles.h"
#include "Json.h"
#include "PQConn.h"
#include "SQLite3Conn.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Every setting of a definition in one line, for comparing lists.
std::string Describe(const TSQLDBConnectionDef* d) {
  // GetName yields the name the definition answers to, so an attached named connection changes
  // this text, while the connection itself is not part of it. With two parameters the text ends in
  // "Timeout=30\nMode=fast\n", so parameter order counts in a comparison too.
  return d->GetName() + "|" + d->ConnectionType + "|" + d->HostName + "|" + d->DatabaseName + "|" +
         d->UserName + "|" + d->Password + "|" + d->CharSet + "|" + d->Role + "|" + IntToStr(d->Port) +
         "|" + (d->Enabled ? "on" : "off") + "|" + d->GetParams()->Text();
}

// Keeps the list order, so two lists compare equal only if their definitions stand in the same
// sequence.
std::vector<std::string> Describe(const TSQLDBConnectionList& aList) {
  std::vector<std::string> v;
  for (int i = 0; i < aList.Count(); ++i) v.push_back(Describe(aList.GetConn(i)));
  return v;
}

// The three definitions of the files under tests/data.
void AddThree(TSQLDBConnectionList& aList) {
  TSQLDBConnectionDef* d = aList.AddConnection("SQLite3", "", "/var/lib/app/main.db", "", "");
  d->SetName("MainDB");
  d->CharSet = "UTF8";
  d->GetParams()->Add("Timeout=30");
  d->GetParams()->Add("Mode=fast");

  // The one disabled definition, and the one with a role, so a reader that drops either setting
  // shows up in the comparison. It has no parameters and no character set.
  d = aList.AddConnection("PostgreSQL", "db.example.test", "reports", "reporter", "pw-report-1");
  d->SetName("Reporting");
  d->Port = 5432;
  d->Role = "readonly";
  d->Enabled = false;

  d = aList.AddConnection("Firebird", "fb.example.test", "/srv/archive.fdb", "SYSDBA", "pw-archive-2");
  d->SetName("Archive");
  d->Port = 3050;
  d->CharSet = "UTF8";
  d->GetParams()->Add("Dialect=3");
}

// Parses and writes the text again with an indent of 2, so that an expected file is compared by
// content and key order and not by its own layout.
std::string Formatted(const std::string& aJSON) { return ParseJSON(aJSON)->FormatJSON(2); }

// Counts its calls; enciphers by wrapping the text.
class TCountingCipher : public IDvPasswordCipher {
public:
  // Totals over the life of the object. A test that uses one cipher for saving and loading reads
  // the two counters separately.
  int Encrypts = 0, Decrypts = 0;
  std::string Encrypt(const std::string& aPlain) override {
    ++Encrypts;
    // The plain text stays readable inside the brackets, and line breaks survive. Tests use the
    // first to find the enciphered form in a file and the second to reach the check for line
    // breaks in passwords.
    return "<" + aPlain + ">";
  }
  std::string Decrypt(const std::string& aCipher) override {
    ++Decrypts;
    // Drops the first and last character, so "<>" gives back the empty password. Text shorter than
    // two characters cannot be a wrapped one and is returned as it is.
    return aCipher.size() >= 2 ? aCipher.substr(1, aCipher.size() - 2) : aCipher;
  }
};

// Enciphers nothing but throws on deciphering, which makes a load fail after the file has been
// read.
class TRefusingCipher : public IDvPasswordCipher {
public:
  std::string Encrypt(const std::string& aPlain) override { return aPlain; }
  std::string Decrypt(const std::string&) override { throw Exception("bad cipher text"); }
};

class ConnectionsTest : public ::testing::Test {
protected:
  // The serializer is global state. Resetting it on both sides keeps a test that stops halfway
  // with a failing serializer installed from affecting the next one.
  void SetUp() override { SetDvSerializer(nullptr); }
  void TearDown() override { SetDvSerializer(nullptr); }

  TTempDir FDir;
  // A fixture member outlives the lists created inside a test body, so the pointer given to
  // SetCipher stays valid for as long as those lists exist.
  TDvXorCipher FXor{"dummy-key"};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names and lookup

TEST_F(ConnectionsTest, AddConnectionPicksTheFirstFreeName) {
  TSQLDBConnectionList list;
  // The new item has ID 0 and would answer to Connection0 by itself; AddConnection gives it a
  // stored name, and the first number tried that is free is 1.
  EXPECT_EQ(list.AddConnection("SQLite3", "", "a.db", "", "")->GetName(), "Connection1");
  EXPECT_EQ(list.AddConnection("SQLite3", "", "b.db", "", "")->GetName(), "Connection2");

  TSQLDBConnectionList other;
  auto* unnamed = static_cast<TSQLDBConnectionDef*>(other.Add());
  EXPECT_EQ(unnamed->GetName(), "Connection0");  // its ID
  TSQLDBConnectionDef* added = other.AddConnection("PostgreSQL", "h", "d", "u", "p");
  EXPECT_EQ(added->ID(), 1);
  EXPECT_EQ(added->GetName(), "Connection2");  // it answers to Connection1 itself while searching
  EXPECT_EQ(Describe(added), "Connection2|PostgreSQL|h|d|u|p|||0|on|");

  // IDs keep counting after a clear; a name taken by hand is skipped.
  other.Clear();
  // The cleared list has no Connection1 or Connection2, yet the next name is Connection4: the
  // search does not start again at 1. Connection3 is taken by the name set here.
  other.AddConnection("", "", "", "", "")->SetName("Connection3");
  EXPECT_EQ(other.AddConnection("", "", "", "", "")->GetName(), "Connection4");
}

TEST_F(ConnectionsTest, IndexOfConnectionIgnoresCaseAndPrefersTheLast) {
  TSQLDBConnectionList list;
  list.AddConnection("", "", "", "", "")->SetName("MainDB");
  list.AddConnection("", "", "", "", "")->SetName("Other");
  list.AddConnection("", "", "", "", "")->SetName("MAINDB");
  // Items 0 and 2 match when case is ignored, and the higher index wins. FindConnection has to
  // agree with this, which is checked by comparing pointers below.
  EXPECT_EQ(list.IndexOfConnection("maindb"), 2);
  EXPECT_EQ(list.IndexOfConnection("OTHER"), 1);
  EXPECT_EQ(list.IndexOfConnection("missing"), -1);
  EXPECT_EQ(list.FindConnection("mainDB"), list.GetConn(2));
  EXPECT_EQ(list.FindConnection("missing"), nullptr);
  // Three items give the valid indexes 0 to 2, so 3 is the first one past the end. Both accessors
  // raise an error and do not return null, unlike FindConnection for an unknown name.
  EXPECT_THROW(list.GetConn(3), EListError);
  EXPECT_THROW(list.Connections(-1), EListError);
}

TEST_F(ConnectionsTest, NameFollowsTheConnectionUntilItIsFreed) {
  TSQLDBConnectionList list;
  auto* def = static_cast<TSQLDBConnectionDef*>(list.Add());
  list.Add();
  auto* second = list.GetConn(1);
  auto* conn = new TPQConnection(nullptr);
  conn->SetName("MainDB");
  // Two definitions may share one connection. Neither has a name of its own here, so both take the
  // connection's name and the lookup returns the later one, index 1.
  def->SetConnection(conn);
  second->SetConnection(conn);
  EXPECT_EQ(def->GetName(), "MainDB");
  EXPECT_EQ(def->DisplayName(), "MainDB");
  EXPECT_EQ(list.IndexOfConnection("maindb"), 1);

  second->SetConnection(nullptr);  // let go before the connection dies
  // Without a connection the name falls back to the one built from the ID, here 1.
  EXPECT_EQ(second->GetName(), "Connection1");
  delete conn;
  // Deleting the connection has to clear the pointer in the definition that still refers to it;
  // otherwise the next GetName would read freed memory.
  EXPECT_EQ(def->GetSingleConnection(), nullptr);
  EXPECT_EQ(def->GetName(), "Connection0");

  // The other way round: the definition dies first and the connection lives on.
  auto* conn2 = new TPQConnection(nullptr);
  conn2->SetName("Second");
  list.GetConn(0)->SetConnection(conn2);
  // Deleting the definition must end its link to conn2. The item with ID 1 moves to index 0, which
  // is why Connection1 is expected from GetConn(0) further down.
  list.Delete(0);
  conn2->SetName("Renamed");
  delete conn2;  // must not reach the freed definition (the sanitizer would see it)
  EXPECT_EQ(list.Count(), 1);

  // An unnamed connection does not make the name empty.
  TPQConnection unnamed(nullptr);
  // The connection is a local declared after the list, so it is destroyed before it. The
  // definition lets go of it at the end of the test.
  list.GetConn(0)->SetConnection(&unnamed);
  EXPECT_EQ(list.GetConn(0)->GetName(), "Connection1");
  list.GetConn(0)->SetDisplayName("Own");
  EXPECT_EQ(list.GetConn(0)->GetDisplayName(), "Own");
  list.GetConn(0)->SetConnection(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Copying and configuring

TEST_F(ConnectionsTest, AssignCopiesEverySettingButTheConnection) {
  TSQLDBConnectionList list;
  AddThree(list);
  TPQConnection conn(nullptr);
  list.GetConn(2)->SetConnection(&conn);

  TSQLDBConnectionList copy;
  copy.Assign(&list);
  // The third definition has an unnamed connection attached, which leaves its own name Archive in
  // force, so the two texts can still be equal.
  EXPECT_EQ(Describe(copy), Describe(list));
  // The connection is a link to a live object and not a setting; two lists would otherwise refer
  // to it after a plain copy.
  EXPECT_EQ(copy.GetConn(2)->GetSingleConnection(), nullptr);

  // A definition without a name of its own passes on the name it answers to.
  auto* unnamed = static_cast<TSQLDBConnectionDef*>(list.Add());
  // The source has ID 3 in its list and the target has ID 0 in the other. If no name were passed
  // on, the target would answer to Connection0; it stores Connection3 instead. The two parameters
  // MainDB had are replaced by none.
  copy.SetConn(0, unnamed);
  EXPECT_EQ(copy.GetConn(0)->GetName(), "Connection3");
  EXPECT_EQ(copy.GetConn(0)->GetParams()->Count(), 0);
  EXPECT_THROW(copy.SetConn(9, unnamed), EListError);

  TStringList notADef;
  try {
    // Assign with a foreign class must raise a conversion error that names both classes. FAIL
    // leaves the test if nothing is thrown.
    copy.GetConn(0)->Assign(&notADef);
    FAIL() << "assigned a string list";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TStringList to a TSQLDBConnectionDef");
  }
  list.GetConn(2)->SetConnection(nullptr);

  // The parameter setter copies.
  TStringList params;
  params.Add("A=1");
  copy.GetConn(1)->SetParams(&params);
  // Changing the source list after the call must not show in the definition, which would happen if
  // SetParams kept the pointer.
  params.Add("B=2");
  EXPECT_EQ(copy.GetConn(1)->GetParams()->Text(), "A=1\n");
}

TEST_F(ConnectionsTest, ConfigConnectionCopiesTheConnectionSettings) {
  TSQLDBConnectionList list;
  AddThree(list);
  TSQLDBConnectionDef* d = list.GetConn(2);
  d->Role = "admin";

  TSQLConnector connector(nullptr);
  // A parameter already on the connector has to disappear: ConfigConnection replaces the parameter
  // list and does not add to it.
  connector.Params()->Add("Stale=1");
  d->ConfigConnection(&connector);
  EXPECT_EQ(connector.CharSet(), "UTF8");
  EXPECT_EQ(connector.HostName(), "fb.example.test");
  EXPECT_EQ(connector.DatabaseName(), "/srv/archive.fdb");
  EXPECT_EQ(connector.UserName(), "SYSDBA");
  EXPECT_EQ(connector.Password(), "pw-archive-2");
  EXPECT_EQ(connector.Params()->Text(), "Dialect=3\n");
  EXPECT_EQ(connector.ConnectorType(), "Firebird");
  // The definition holds the role "admin" and port 3050 at this point, so the empty role and port
  // 0 show that neither is carried over. Code that needs them has to set them itself.
  EXPECT_EQ(connector.Role(), "");  // Role and Port stay as they were
  EXPECT_EQ(connector.Port(), 0);

  // A live SQLite connection configured from a definition opens the named file.
  const std::string dbFile = FDir.File("live.db");
  // The sample path is replaced by one in the temporary directory, because this connection is
  // really opened.
  list.GetConn(0)->DatabaseName = dbFile;
  list.GetConn(0)->GetParams()->Clear();
  TSQLite3Connection sqlite(nullptr);
  // The target is a specific connection class this time and not a connector, so ConfigConnection
  // has to cope with one that takes no connector type.
  list.GetConn(0)->ConfigConnection(&sqlite);
  sqlite.Open();
  EXPECT_TRUE(sqlite.Connected());
  sqlite.Close();
  EXPECT_TRUE(fs::exists(dbFile));
}

// ---------------------------------------------------------------------------------------------
// Ciphers

TEST_F(ConnectionsTest, CipherDefaultsAndReplacement) {
  TSQLDBConnectionList list;
  IDvPasswordCipher* def = list.GetCipher();
  // The getter never hands out null in these checks: with no cipher set it returns a default that
  // passes text through unchanged.
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(list.Cipher(), def);
  EXPECT_EQ(def->Encrypt("x"), "x");
  list.SetCipher(&FXor);
  // The list keeps the pointer it was given and does not copy the cipher. The caller keeps
  // ownership, as these ciphers are fixture members or locals.
  EXPECT_EQ(list.GetCipher(), &FXor);
  list.SetCipher(nullptr);
  EXPECT_NE(list.GetCipher(), &FXor);
  EXPECT_EQ(list.GetCipher()->Encrypt("x"), "x");

  AddThree(list);
  list.SetCipher(&FXor);
  // This works on the passwords in memory, unlike saving with a cipher, which leaves them plain.
  // Calls must be paired with DecryptPasswords to get the plain text back.
  list.EncryptPasswords();
  // Each byte is combined with the key by exclusive or and written as two hex digits: 'p' (70)
  // with 'd' (64) gives 14, 'w' (77) with 'u' (75) gives 02. The key has nine characters, so the
  // tenth byte '-' (2d) meets 'd' again and gives 49.
  EXPECT_EQ(list.GetConn(1)->Password, "142f8f031003017b54302b");
  list.DecryptPasswords();
  EXPECT_EQ(list.GetConn(1)->Password, "pw-report-1");

  // The default handed back (directly, or after another cipher) is still the default: it works
  // and counts as no cipher, so no password is written.
  list.SetCipher(nullptr);
  IDvPasswordCipher* saved = list.GetCipher();
  // The default is one object per list that survives replacement, so a caller can save the
  // pointer, install another cipher and put it back.
  EXPECT_EQ(saved, def);
  list.SetCipher(&FXor);
  list.SetCipher(saved);
  list.EncryptPasswords();
  EXPECT_EQ(list.GetConn(1)->Password, "pw-report-1");
  list.SetCipher(list.GetCipher());
  list.SaveToFile(FDir.File("default.json"));
  TSQLDBConnectionList back;
  back.LoadFromFile(FDir.File("default.json"));
  // An empty result shows that the default counted as no cipher when saving; as an ordinary cipher
  // it would have written the password in plain text.
  EXPECT_EQ(back.GetConn(1)->Password, "");
}

// Errors of the file operations name the class of the list that raised them.
class TAppConnectionList : public TSQLDBConnectionList {
public:
  using TSQLDBConnectionList::TSQLDBConnectionList;
  // Gives the subclass its own runtime class name, which the error message is built from.
  DV_CLASS(TAppConnectionList, TSQLDBConnectionList);
};

TEST_F(ConnectionsTest, FileErrorsNameTheListsOwnClass) {
  TAppConnectionList list;
  AddThree(list);
  list.GetConn(0)->HostName = "h\nx";
  try {
    list.SaveToFile(FDir.File("app.ini"));
    FAIL() << "accepted";
  } catch (const EDorv& e) {
    // The extension sends SaveToFile to the INI writer, so the message names that method and not
    // the one called here.
    EXPECT_EQ(e.Message(), "TAppConnectionList.SaveToIniFile: Connection \"MainDB\": Host holds a line break");
  }
}

// ---------------------------------------------------------------------------------------------
// Files: the three definitions, exact texts and round trips

TEST_F(ConnectionsTest, ThreeDefinitionsAsIniByteForByte) {
  TSQLDBConnectionList list;
  AddThree(list);
  list.SetCipher(&FXor);
  const std::string name = FDir.File("connections.ini");
  list.SaveToFile(name);
  // The expected file fixes key order, section order, line ends and the enciphered passwords at
  // once. Any change to the format or the cipher shows here.
  EXPECT_EQ(ReadFileText(name), ReadFileText(TestDataFile("connections.ini")));
  EXPECT_EQ(list.GetConn(1)->Password, "pw-report-1");  // plain in memory

  TSQLDBConnectionList back;
  back.SetCipher(&FXor);
  back.LoadFromFile(name);
  // Describe includes the passwords, so this also proves that the loaded ones were deciphered.
  EXPECT_EQ(Describe(back), Describe(list));

  // The file under tests/data reads the same.
  TSQLDBConnectionList fromData;
  fromData.SetCipher(&FXor);
  fromData.LoadFromFile(TestDataFile("connections.ini"));
  EXPECT_EQ(Describe(fromData), Describe(list));
}

TEST_F(ConnectionsTest, ThreeDefinitionsAsJsonThroughTheFormattedWriter) {
  TSQLDBConnectionList list;
  AddThree(list);
  list.SetCipher(&FXor);
  const std::string name = FDir.File("connections.json");
  list.SaveToFile(name);
  const std::string text = ReadFileText(name);
  EXPECT_EQ(text, Formatted(ReadFileText(TestDataFile("connections.json"))));
  // The file must start with the JSON text itself and not with a UTF-8 byte order mark.
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(list.GetConn(2)->Password, "pw-archive-2");

  TSQLDBConnectionList back;
  back.SetCipher(&FXor);
  back.LoadFromFile(name);
  EXPECT_EQ(Describe(back), Describe(list));
}

TEST_F(ConnectionsTest, FormatIsChosenByTheExtension) {
  // The directory must exist for the "dir.ini/inside" case. There the dot belongs to the directory
  // and the file has no extension, so JSON is expected.
  fs::create_directory(FDir.Path() / "dir.ini");
  struct TCase {
    const char* File;
    bool Ini;
  };
  const TCase cases[] = {
      {"a.ini", true},  {"b.INI", true},    {"c.Ini", true},     {"d.json", false},
      {"e.txt", false}, {"noext", false},   {"f.ini.bak", false}, {"dir.ini/inside", false},
      {"g.conf", false},
  };
  TSQLDBConnectionList list;
  AddThree(list);
  for (const auto& c : cases) {
    const std::string name = FDir.File(c.File);
    list.SaveToFile(name);
    const std::string text = ReadFileText(name);
    // INI and JSON use different key names for the host, Host and HostName, so the two searches
    // tell the formats apart. Both are checked to be sure that exactly one of them matches.
    EXPECT_EQ(text.find("\nHost=db.example.test\n") != std::string::npos, c.Ini) << c.File;
    EXPECT_EQ(text.find("\"HostName\" : \"db.example.test\"") != std::string::npos, !c.Ini) << c.File;
    TSQLDBConnectionList back;
    // Loading picks the format by the same rule from the name alone, so a writer and a reader that
    // disagree would fail here.
    back.LoadFromFile(name);
    EXPECT_EQ(back.Count(), 3) << c.File;
  }
}

// ---------------------------------------------------------------------------------------------
// Passwords in files

TEST_F(ConnectionsTest, WithoutACipherNoPasswordIsWritten) {
  struct TCase {
    const char* What;
    // Saves the list by one route and returns the text written; the second argument is a path
    // without extension, which the stream case ignores.
    std::function<std::string(TSQLDBConnectionList&, const std::string&)> Save;
  };
  const TCase cases[] = {
      {"SaveToFile .ini", [](TSQLDBConnectionList& l, const std::string& f) {
         l.SaveToFile(f + ".ini");
         return ReadFileText(f + ".ini");
       }},
      {"SaveToFile .json", [](TSQLDBConnectionList& l, const std::string& f) {
         l.SaveToFile(f + ".json");
         return ReadFileText(f + ".json");
       }},
      {"SaveToIniFile", [](TSQLDBConnectionList& l, const std::string& f) {
         l.SaveToIniFile(f + ".cfg");
         return ReadFileText(f + ".cfg");
       }},
      {"SaveToStream", [](TSQLDBConnectionList& l, const std::string&) {
         TStringStream s;
         l.SaveToStream(&s);
         return s.DataString();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    TSQLDBConnectionList list;
    AddThree(list);
    // The counter is 0 to 3, so the second and fourth case call SetCipher with null while the
    // other two never set a cipher. Both states must behave alike.
    if (n % 2) list.SetCipher(nullptr);  // an emptied cipher is no cipher
    const std::string text = c.Save(list, FDir.File("plain" + std::to_string(n++)));
    // Both sample passwords start with "pw-", so one search covers them. The search for "1402"
    // looks for the start of the enciphered form.
    EXPECT_EQ(text.find("pw-"), std::string::npos) << c.What;
    EXPECT_EQ(text.find("1402"), std::string::npos) << c.What;
    // Leaving passwords out of the file must not blank them in the list.
    EXPECT_EQ(list.GetConn(1)->Password, "pw-report-1") << c.What;
    EXPECT_EQ(list.GetConn(2)->Password, "pw-archive-2") << c.What;
  }

  // Loaded back, the passwords are empty.
  TSQLDBConnectionList list;
  AddThree(list);
  list.SaveToFile(FDir.File("p.ini"));
  TSQLDBConnectionList back;
  back.LoadFromFile(FDir.File("p.ini"));
  EXPECT_EQ(back.GetConn(1)->Password, "");
  EXPECT_EQ(back.GetConn(2)->Password, "");
  TIniFile ini(FDir.File("p.ini"));
  for (const char* s : {"MainDB", "Reporting", "Archive"}) {
    // The key is written with an empty value and not left out. The default "?" would come back if
    // the key were missing.
    EXPECT_TRUE(ini.ValueExists(s, "Password")) << s;
    EXPECT_EQ(ini.ReadString(s, "Password", "?"), "") << s;
  }
}

TEST_F(ConnectionsTest, WithACipherEveryWriterEnciphersAndEveryReaderDeciphers) {
  struct TCase {
    const char* What;
    std::function<std::string(TSQLDBConnectionList&, const std::string&)> Save;
    // Must be the counterpart of Save and read from the same path, since each case adds its own
    // extension or none.
    std::function<void(TSQLDBConnectionList&, const std::string&)> Load;
  };
  const TCase cases[] = {
      {"file .ini",
       [](TSQLDBConnectionList& l, const std::string& f) { l.SaveToFile(f + ".ini"); return ReadFileText(f + ".ini"); },
       [](TSQLDBConnectionList& l, const std::string& f) { l.LoadFromFile(f + ".ini"); }},
      {"file .json",
       [](TSQLDBConnectionList& l, const std::string& f) { l.SaveToFile(f + ".json"); return ReadFileText(f + ".json"); },
       [](TSQLDBConnectionList& l, const std::string& f) { l.LoadFromFile(f + ".json"); }},
      {"ini file",
       [](TSQLDBConnectionList& l, const std::string& f) { l.SaveToIniFile(f); return ReadFileText(f); },
       [](TSQLDBConnectionList& l, const std::string& f) { l.LoadFromIniFile(f); }},
      {"stream",
       [](TSQLDBConnectionList& l, const std::string& f) {
         TFileStream s(f, fmCreate);
         l.SaveToStream(&s);
         // Reads the file while the stream is still open, so the text has to have reached the file
         // by the time SaveToStream returns.
         return ReadFileText(f);
       },
       [](TSQLDBConnectionList& l, const std::string& f) {
         TFileStream s(f, fmOpenRead);
         l.LoadFromStream(&s);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    TCountingCipher cipher;
    TSQLDBConnectionList list;
    AddThree(list);
    list.SetCipher(&cipher);
    const std::string file = FDir.File("c" + std::to_string(n++));
    const std::string text = c.Save(list, file);
    // Looking for the wrapped form alone would not notice a plain copy elsewhere, so the next two
    // searches look for the password right after "=" as in INI and between quotes as in JSON.
    EXPECT_NE(text.find("<pw-report-1>"), std::string::npos) << c.What;
    EXPECT_EQ(text.find("=pw-report-1"), std::string::npos) << c.What;
    EXPECT_EQ(text.find("\"pw-report-1\""), std::string::npos) << c.What;
    // One call per definition, the empty password of MainDB included, which is stored as "<>".
    EXPECT_EQ(cipher.Encrypts, 3) << c.What;
    EXPECT_EQ(list.GetConn(1)->Password, "pw-report-1") << c.What;

    TSQLDBConnectionList back;
    back.SetCipher(&cipher);
    c.Load(back, file);
    EXPECT_EQ(Describe(back), Describe(list)) << c.What;
    // Three passwords read twice make 6, read once 3. The names are compared as std::string
    // because comparing two char pointers would compare addresses.
    EXPECT_EQ(cipher.Decrypts, c.What == std::string("file .json") || c.What == std::string("stream") ? 6 : 3)
        << c.What;  // the JSON readers try the text once before taking it
  }
}

TEST_F(ConnectionsTest, XorCipherRoundTripThroughAFile) {
  TSQLDBConnectionList list;
  AddThree(list);
  // The value holds characters that mean something in an INI file (=, ;, #, [) and bytes outside
  // ASCII. Enciphered it consists of hex digits, so none of them reach the file.
  list.GetConn(0)->Password = "p\xC3\xA4ss w=rd;#[x]";  // any bytes survive the hex form
  list.SetCipher(&FXor);
  list.SaveToFile(FDir.File("x.ini"));
  const std::string text = ReadFileText(FDir.File("x.ini"));
  EXPECT_EQ(text.find("ss w=rd"), std::string::npos);

  TSQLDBConnectionList back;
  back.SetCipher(&FXor);
  back.LoadFromFile(FDir.File("x.ini"));
  EXPECT_EQ(Describe(back), Describe(list));

  // Read with another key the passwords do not come back; without a cipher the file's text.
  TDvXorCipher wrong("other");
  TSQLDBConnectionList other;
  other.SetCipher(&wrong);
  other.LoadFromFile(FDir.File("x.ini"));
  // A wrong key raises no error here; the loaded password is just different text. A caller cannot
  // rely on an exception to detect it.
  EXPECT_NE(other.GetConn(1)->Password, "pw-report-1");
  TSQLDBConnectionList none;
  none.LoadFromFile(FDir.File("x.ini"));
  EXPECT_EQ(none.GetConn(1)->Password, "142f8f031003017b54302b");
}

TEST_F(ConnectionsTest, PlainPasswordsInAnIniFileLoadAsTheyAre) {
  const std::string name = FDir.File("hand.ini");
  // The blanks around the value are part of the password, so the reader must not trim it. No
  // cipher is set, so the text is taken as it stands.
  WriteFileText(name, "[Legacy]\nHost=h\nPassword= plain text \n");
  TSQLDBConnectionList list;
  list.LoadFromFile(name);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetConn(0)->Password, " plain text ");
}

// Fails every call, as a serializer that cannot stream a value would.
class TFailingSerializer : public IDvSerializer {
public:
  std::string Serialize(const TObject*) override { throw EDorvJson("cannot serialize"); }
  void Deserialize(const std::string&, TObject*) override { throw EDorvJson("cannot deserialize"); }
};

TEST_F(ConnectionsTest, AFailedWriteKeepsPlainPasswordsAndTheOldFile) {
  const std::string good = FDir.File("good.json");
  {
    TSQLDBConnectionList list;
    AddThree(list);
    list.SaveToFile(good);
  }
  const std::string old = ReadFileText(good);
  // If the old file were empty, the comparison below could not tell a kept file from an emptied
  // one.
  ASSERT_FALSE(old.empty());
  {
    TSQLDBConnectionList list;
    AddThree(list);
    list.GetConn(0)->HostName = "changed";
    list.SetCipher(&FXor);
    // Replaces the serializer for the whole process, so it is put back right after the call that
    // should fail.
    SetDvSerializer(std::make_shared<TFailingSerializer>());
    EXPECT_THROW(list.SaveToFile(good), EDorvJson);
    SetDvSerializer(nullptr);
    EXPECT_EQ(ReadFileText(good), old);  // not emptied, not half written
    EXPECT_EQ(list.GetConn(1)->Password, "pw-report-1");
    EXPECT_EQ(list.GetConn(2)->Password, "pw-archive-2");
  }

  fs::create_directory(FDir.Path() / "taken.json");
  fs::create_directory(FDir.Path() / "taken.ini");
  TSQLDBConnectionList list;
  AddThree(list);
  list.SetCipher(&FXor);
  // The target names are directories, so writing cannot succeed. The JSON writer fails on creating
  // the file, whereas the INI writer has to read the existing file first to keep foreign sections
  // and fails on opening it.
  EXPECT_THROW(list.SaveToFile(FDir.File("taken.json")), EFCreateError);
  EXPECT_THROW(list.SaveToFile(FDir.File("taken.ini")), EFOpenError);
  EXPECT_THROW(list.SaveToFile(FDir.File("no/dir/x.json")), EFCreateError);
  EXPECT_EQ(list.GetConn(1)->Password, "pw-report-1");
  EXPECT_EQ(list.GetConn(2)->Password, "pw-archive-2");
  // An iterator equal to the end iterator means the directory is still empty, so the failed save
  // left no file behind in it.
  EXPECT_EQ(fs::directory_iterator(FDir.Path() / "taken.json"), fs::directory_iterator());
}

// ---------------------------------------------------------------------------------------------
// INI specifics

TEST_F(ConnectionsTest, IniParametersAndTheirKeys) {
  TSQLDBConnectionList list;
  TSQLDBConnectionDef* d = list.AddConnection("PostgreSQL", "h", "db", "u", "");
  d->SetName("P");
  d->Role = "reader";
  d->GetParams()->Add("Role=writer");  // a parameter named like a fixed key replaces its value
  d->GetParams()->Add("sslmode=require=strict");
  const std::string name = FDir.File("p.ini");
  list.SaveToIniFile(name);
  // The parameter Role takes over the line of the fixed key, and "Params" lists it in order with
  // sslmode. The fixed key thus no longer holds "reader".
  EXPECT_EQ(ReadFileText(name),
            "[P]\n"
            "Host=h\n"
            "DatabaseName=db\n"
            "UserName=u\n"
            "Password=\n"
            "Port=0\n"
            "Charset=\n"
            "Role=writer\n"
            "ConnectionType=PostgreSQL\n"
            "Enabled=1\n"
            "sslmode=require=strict\n"
            "Params=Role,sslmode\n");
  TSQLDBConnectionList back;
  back.LoadFromIniFile(name);
  // The round trip is not exact in this case: the file has one Role key, so it feeds both the role
  // and the parameter, and both come back as "writer". For sslmode the value starts after the
  // first "=".
  EXPECT_EQ(Describe(back.GetConn(0)), "P|PostgreSQL|h|db|u|||writer|0|on|Role=writer\nsslmode=require=strict\n");
  EXPECT_EQ(back.GetConn(0)->Role, "writer");

  // Pieces of "Params" are trimmed; empty ones are skipped; a key that is missing gives "".
  WriteFileText(name, "[Q]\nParams= a, ,b,,missing \na=1\nb=two words\n");
  back.LoadFromIniFile(name);
  EXPECT_EQ(back.GetConn(0)->GetParams()->Text(), "a=1\nb=two words\nmissing=\n");
}

TEST_F(ConnectionsTest, IniSectionsAreRewrittenWholeAndOthersStay) {
  const std::string name = FDir.File("app.ini");
  // The section is [Main] and the definition is called "main"; they count as the same section. Its
  // old keys must go, since a leftover Params=Old would bring back a stale parameter.
  WriteFileText(name, "; settings of the application\n[General]\nTheme=dark\n\n[Main]\nOld=stale\nParams=Old\n");
  TSQLDBConnectionList list;
  TSQLDBConnectionDef* d = list.AddConnection("SQLite3", "", "main.db", "", "");
  d->SetName("main");
  d->GetParams()->Add("Timeout=30");
  // The first save writes Timeout and a Params line. The second must remove both again, which
  // works because the section is erased before it is written.
  list.SaveToIniFile(name);
  d->GetParams()->Clear();  // a parameter removed ...
  list.SaveToIniFile(name);
  EXPECT_EQ(ReadFileText(name),
            "; settings of the application\n"
            "\n"
            "[General]\n"
            "Theme=dark\n"
            "\n"
            "[main]\n"
            "Host=\n"
            "DatabaseName=main.db\n"
            "UserName=\n"
            "Password=\n"
            "Port=0\n"
            "Charset=\n"
            "Role=\n"
            "ConnectionType=SQLite3\n"
            "Enabled=1\n");
  TSQLDBConnectionList back;
  back.LoadFromIniFile(name);  // ... does not come back; every section is a definition
  ASSERT_EQ(back.Count(), 2);
  // The section holds just Theme, which is no setting of a definition, and still loads as a
  // definition with default values. A file shared with other settings therefore gains extra
  // entries on loading.
  EXPECT_EQ(back.GetConn(0)->GetName(), "General");
  EXPECT_EQ(back.GetConn(1)->GetParams()->Count(), 0);
}

TEST_F(ConnectionsTest, IniFileWithJunkLoadsWhatItCanRead) {
  const std::string name = FDir.File("junk.ini");
  // Lines without a usable key, and "[B" without its closing bracket, are passed over. Ports
  // "abc", 70000 and -1 become 0, while " 65535 " is trimmed and accepted as the highest valid
  // port. "Enabled=yes" is no number and falls back to on; 0 turns the definition off.
  WriteFileText(name,
                "garbage before any section\n"
                "[A]\n"
                "this line means nothing\n"
                "Port=abc\n"
                "Enabled=0\n"
                "\x01\x02\xff\n"
                "[B\n"
                "=orphan value\n"
                "[B]\n"
                "Port=70000\n"
                "Host=h\n"
                "[C]\n"
                "Port=-1\n"
                "Enabled=yes\n"
                "[D]\n"
                "Port= 65535 \n");
  TSQLDBConnectionList list;
  AddThree(list);
  list.LoadFromIniFile(name);
  // The three definitions added before are gone, so loading replaces the list and does not append
  // to it.
  EXPECT_EQ(Describe(list), (std::vector<std::string>{
                                "A||||||||0|off|",
                                "B||h||||||0|on|",
                                "C||||||||0|on|",
                                "D||||||||65535|on|",
                            }));

  // A missing file gives an empty list.
  list.LoadFromIniFile(FDir.File("missing.ini"));
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(ConnectionsTest, AnIniFileThatCannotBeReadLeavesTheList) {
  fs::create_directory(FDir.Path() / "dir.ini");
  TSQLDBConnectionList list;
  AddThree(list);
  const auto before = Describe(list);
  // The path exists but is a directory, which is an error and must not be treated like a missing
  // file.
  EXPECT_THROW(list.LoadFromFile(FDir.File("dir.ini")), EFOpenError);
  EXPECT_EQ(Describe(list), before);

  // A cipher that refuses a password fails before the list changes.
  list.SetCipher(&FXor);
  list.SaveToFile(FDir.File("ok.ini"));
  list.SaveToFile(FDir.File("ok.json"));
  TRefusingCipher refusing;
  list.SetCipher(&refusing);
  // The file is well formed, so the failure comes from the cipher. Passwords have to be deciphered
  // before the old definitions are dropped, or the list would be lost or half filled.
  EXPECT_THROW(list.LoadFromFile(FDir.File("ok.ini")), Exception);
  EXPECT_THROW(list.LoadFromFile(FDir.File("ok.json")), Exception);
  EXPECT_EQ(Describe(list), before);
}

TEST_F(ConnectionsTest, WhatAFileCouldNotGiveBackIsRefusedBeforeWriting) {
  struct TCase {
    const char* What;
    // Changes one setting of a valid list so that an INI file, and in one case JSON too, could not
    // hold it.
    std::function<void(TSQLDBConnectionList&)> Spoil;
    const char* IniMessage;   // nullptr: accepted
    const char* JsonMessage;  // nullptr: accepted
  };
  const TCase cases[] = {
      {"name with a line feed", [](TSQLDBConnectionList& l) { l.GetConn(1)->SetName("Rep\n[Evil]"); },
       "TSQLDBConnectionList.SaveToIniFile: Connection name \"Rep\n[Evil]\" holds a line break or blanks at either end",
       nullptr},
      {"name with outer blanks", [](TSQLDBConnectionList& l) { l.GetConn(1)->SetName(" Rep"); },
       "TSQLDBConnectionList.SaveToIniFile: Connection name \" Rep\" holds a line break or blanks at either end",
       nullptr},
      {"duplicate name", [](TSQLDBConnectionList& l) { l.GetConn(2)->SetName("reporting"); },
       "TSQLDBConnectionList.SaveToIniFile: Connection name \"reporting\" is used by more than one definition; an "
       "INI file holds one section per name",
       nullptr},
      {"host with a carriage return", [](TSQLDBConnectionList& l) { l.GetConn(0)->HostName = "h\rx"; },
       "TSQLDBConnectionList.SaveToIniFile: Connection \"MainDB\": Host holds a line break", nullptr},
      {"role with a line feed", [](TSQLDBConnectionList& l) { l.GetConn(2)->Role = "r\n"; },
       "TSQLDBConnectionList.SaveToIniFile: Connection \"Archive\": Role holds a line break", nullptr},
      {"enciphered password with a line feed",
       [](TSQLDBConnectionList& l) { l.GetConn(2)->Password = "pw\nNext=1"; },
       "TSQLDBConnectionList.SaveToIniFile: Connection \"Archive\": Password holds a line break", nullptr},
      {"parameter value with a line feed",
       [](TSQLDBConnectionList& l) { l.GetConn(0)->GetParams()->Add("Extra=a\n[Evil]"); },
       "TSQLDBConnectionList.SaveToIniFile: Connection \"MainDB\": parameter line 3 holds a line break",
       "TSQLDBConnectionList.SaveToStream: Connection \"MainDB\": parameter line 3 holds a line break"},
      {"parameter name with a comma", [](TSQLDBConnectionList& l) { l.GetConn(2)->GetParams()->Add("a,b=1"); },
       "TSQLDBConnectionList.SaveToIniFile: Connection \"Archive\": parameter name \"a,b\" is empty, holds \",\" or "
       "cannot be an INI key",
       nullptr},
      {"parameter line without a name", [](TSQLDBConnectionList& l) { l.GetConn(2)->GetParams()->Add("novalue"); },
       "TSQLDBConnectionList.SaveToIniFile: Connection \"Archive\": parameter name \"\" is empty, holds \",\" or "
       "cannot be an INI key",
       nullptr},
      {"parameter name read as a comment", [](TSQLDBConnectionList& l) { l.GetConn(2)->GetParams()->Add(";x=1"); },
       "TSQLDBConnectionList.SaveToIniFile: Connection \"Archive\": parameter name \";x\" is empty, holds \",\" or "
       "cannot be an INI key",
       nullptr},
  };
  // A cipher that keeps line breaks, so that the password check has something to find.
  TCountingCipher keeping;
  for (const auto& c : cases) {
    for (const bool ini : {true, false}) {
      const std::string name = FDir.File(ini ? "old.ini" : "old.json");
      TSQLDBConnectionList list;
      AddThree(list);
      list.SetCipher(&keeping);
      // A valid save comes first, so that there is an old file to compare with after the refused
      // one.
      list.SaveToFile(name);
      const std::string old = ReadFileText(name);
      c.Spoil(list);
      // Taken after the change and before the save, so it checks that saving alters nothing,
      // whether it is accepted or refused.
      const auto before = Describe(list);
      const char* expected = ini ? c.IniMessage : c.JsonMessage;
      try {
        list.SaveToFile(name);
        EXPECT_EQ(expected, nullptr) << c.What << (ini ? " (INI)" : " (JSON)") << " was accepted";
      } catch (const EDorv& e) {
        // Has to come before the comparison of the messages, because a null text cannot be
        // compared with a string.
        ASSERT_NE(expected, nullptr) << c.What << ": " << e.Message();
        EXPECT_EQ(e.Message(), expected);
        EXPECT_EQ(ReadFileText(name), old) << c.What;  // nothing written
      }
      EXPECT_EQ(Describe(list), before) << c.What;
      if (!expected) {  // accepted: the file gives it back
        TSQLDBConnectionList back;
        back.SetCipher(&keeping);
        back.LoadFromFile(name);
        EXPECT_EQ(Describe(back), before) << c.What;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// JSON specifics and bad input

TEST_F(ConnectionsTest, BadJsonLeavesTheListAsItWas) {
  struct TCase {
    const char* What;
    const char* Text;
    // The parser's own wording follows "Failed to parse JSON: ", so such cases fix just the start.
    // The case "blanks only" ends in "result is nil" and is compared whole.
    const char* Message;  // the whole message, or its start when it ends in ": "
  };
  const char* const kParse = "TJsonRttiSerializer.Deserialize: Failed to parse JSON: ";
  const TCase cases[] = {
      {"damaged", "[\n  {\n    \"Name\" : \"X\",\n", kParse},
      {"not JSON", "[MainDB]\nHost=h\n", kParse},
      {"blanks only", "  \n", "TJsonRttiSerializer.Deserialize: Failed to parse JSON: result is nil"},
      {"an object", "{ \"Name\" : \"X\" }",
       "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONArray but got TJSONObject"},
      {"a string", "\"MainDB\"",
       "TJsonRttiSerializer.Deserialize: JSON type mismatch: expected TJSONArray but got TJSONString"},
      {"an array of numbers", "[1, 2]", "TJsonRttiSerializer.Deserialize: "},
      {"a port out of range", "[{ \"Name\" : \"X\" }, { \"Port\" : 70000 }]", "TJsonRttiSerializer.Deserialize: "},
  };
  for (const auto& c : cases) {
    TSQLDBConnectionList list;
    AddThree(list);
    const auto before = Describe(list);
    const std::string name = FDir.File("bad.json");
    WriteFileText(name, c.Text);
    try {
      list.LoadFromFile(name);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.What << " was loaded";
    } catch (const EDorvJson& e) {
      const std::string expected = c.Message;
      if (expected.size() >= 2 && expected.substr(expected.size() - 2) == ": ")
        EXPECT_EQ(e.Message().substr(0, expected.size()), expected) << c.What << ": " << e.Message();
      else
        EXPECT_EQ(e.Message(), expected) << c.What;
    }
    // In the last case the first element is valid and the second has port 70000. A reader that
    // filled the list while going through the array would already have replaced the old
    // definitions. JSON refuses this port, where INI reads it as 0.
    EXPECT_EQ(Describe(list), before) << c.What;
  }

  // A missing file is the platform's error, and changes nothing either.
  TSQLDBConnectionList list;
  AddThree(list);
  EXPECT_THROW(list.LoadFromFile(FDir.File("missing.json")), EFOpenError);
  EXPECT_EQ(list.Count(), 3);
}

TEST_F(ConnectionsTest, StreamsAreReadAndWrittenFromTheirPosition) {
  TSQLDBConnectionList list;
  AddThree(list);
  TStringStream stream("HEADER");
  // The position decides where the text goes; without the seek it would be written over the six
  // characters of "HEADER".
  stream.Seek(0, soEnd);
  list.SaveToStream(&stream);
  const std::string& data = stream.DataString();
  ASSERT_EQ(data.substr(0, 7), "HEADER[");
  EXPECT_EQ(data.back(), ']');  // nothing after the text

  // Position 6 is the "[" that follows "HEADER". The reader must start there and not go back to
  // the beginning.
  stream.SetPosition(6);
  TSQLDBConnectionList back;
  back.LoadFromStream(&stream);
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.GetConn(2)->GetName(), "Archive");

  // A stream at its end, or an empty one, empties the list.
  back.LoadFromStream(&stream);
  EXPECT_EQ(back.Count(), 0);
  // Fills the list again, since the next check would otherwise pass on a list that was already
  // empty.
  back.Assign(&list);
  TStringStream empty;
  back.LoadFromStream(&empty);
  EXPECT_EQ(back.Count(), 0);

  // An empty list is an empty array; JSON keeps what INI refuses.
  TSQLDBConnectionList none;
  TStringStream out;
  none.SaveToStream(&out);
  EXPECT_EQ(out.DataString(), "[]");
  list.GetConn(1)->HostName = "two\nlines";
  // Now two definitions share a name, which JSON keeps because the array needs no unique key. The
  // lookup then finds the later one, index 2.
  list.GetConn(2)->SetName("Reporting");
  TStringStream kept;
  list.SaveToStream(&kept);
  kept.SetPosition(0);
  back.LoadFromStream(&kept);
  EXPECT_EQ(back.GetConn(1)->HostName, "two\nlines");
  EXPECT_EQ(back.IndexOfConnection("Reporting"), 2);

  // A null stream is reported as an exception in both directions.
  EXPECT_THROW(list.SaveToStream(nullptr), EDorv);
  EXPECT_THROW(list.LoadFromStream(nullptr), EDorv);
}

TEST_F(ConnectionsTest, JsonNamesTheConnectionButDoesNotRestoreIt) {
  TSQLDBConnectionList list;
  AddThree(list);
  TPQConnection conn(nullptr);
  conn.SetName("LiveMain");
  list.GetConn(0)->SetConnection(&conn);
  TStringStream s;
  list.SaveToStream(&s);
  // While attached, the connection makes the definition answer to LiveMain. The file holds that
  // name under a key of its own, next to the definition's stored name.
  EXPECT_NE(s.DataString().find("\"SingleConnection\" : \"LiveMain\""), std::string::npos);
  s.SetPosition(0);
  TSQLDBConnectionList back;
  back.LoadFromStream(&s);
  // A name is not enough to find a live object again, so the loaded definition has no connection
  // and answers to its stored name MainDB.
  EXPECT_EQ(back.GetConn(0)->GetSingleConnection(), nullptr);
  EXPECT_EQ(back.GetConn(0)->GetName(), "MainDB");
  list.GetConn(0)->SetConnection(nullptr);
}
