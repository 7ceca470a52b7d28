/*
 * Checks TIniFile through its text form and through files on disk. Most tests feed text in with
 * SetText or WriteFileText, query or change it under names spelled in another case, and compare
 * the whole result, so a stray change of order, spelling or blank lines fails as well. Changes
 * stay in memory until UpdateFile writes them, which is why the tests read the file only after
 * that call. Refused names and values are expected as EIniFileError, and each refusal must leave
 * the text as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "IniFiles.h"
#include "Streams.h"
#include "TestSupport.h"

namespace {

// Copies the list into a vector so that one EXPECT_EQ compares it whole; order, spelling and count
// all matter.
std::vector<std::string> Lines(const TStrings& aList) {
  std::vector<std::string> v;
  for (int i = 0; i < aList.Count(); ++i) v.push_back(aList[i]);
  return v;
}

std::vector<std::string> Sections(const TIniFile& aIni) {
  TStringList l;
  aIni.ReadSections(&l);
  return Lines(l);
}

// One text holding the awkward cases together: a byte order mark, CRLF ends, blanks around names,
// lines that are neither key nor header, a section repeated in another case, and a last line
// without a line break. The ";" right after the mark also ends the hex escape; a letter from a to
// f there would be swallowed by it.
const char* const kMixed =
    "\xEF\xBB\xBF; leading comment\r\n"
    "stray=before any section\r\n"
    "\r\n"
    "[Main]\r\n"
    "Host = db.example.test\r\n"
    "Password= two blanks  \r\n"
    "junk line without equals\r\n"
    "# a comment\r\n"
    "=no key\r\n"
    "[unterminated\r\n"
    "\r\n"
    "\r\n"
    "[ Other ]\r\n"
    "Port=5432\r\n"
    "[main]\r\n"
    "Extra=merged";

}  // namespace

TEST(IniFile, ParsesAndKeepsWhatItDoesNotUnderstand) {
  TIniFile ini;
  ini.SetText(kMixed);
  // "[ Other ]" loses its blanks, "[unterminated" opens no section, and "[main]" is not listed
  // again because it matches "Main".
  EXPECT_EQ(Sections(ini), (std::vector<std::string>{"Main", "Other"}));

  TStringList keys;
  ini.ReadSection("MAIN", &keys);
  // Blanks around a key are dropped ("Host " gives "Host"), and "Extra" comes last because its
  // section was merged in. The junk line, the comment and "=no key" yield no key.
  EXPECT_EQ(Lines(keys), (std::vector<std::string>{"Host", "Password", "Extra"}));
  EXPECT_EQ(ini.ReadString("main", "host", "?"), " db.example.test");  // values are not trimmed
  EXPECT_EQ(ini.ReadString("Main", "Password", "?"), " two blanks  ");
  EXPECT_EQ(ini.ReadString("Main", "junk line without equals", "?"), "?");
  // The text does hold the line "=no key", but an empty key must not match it.
  EXPECT_EQ(ini.ReadString("Main", "", "?"), "?");
  EXPECT_EQ(ini.ReadString("Main", "stray", "?"), "?");  // before any section: not read
  EXPECT_EQ(ini.ReadInteger("other", "PORT", 0), 5432);

  // Written back: LF line ends, no mark, one blank line between sections, the repeated section
  // merged into the first, unreadable lines kept as they were.
  EXPECT_EQ(ini.GetText(),
            "; leading comment\n"
            "stray=before any section\n"
            "\n"
            "[Main]\n"
            "Host= db.example.test\n"
            "Password= two blanks  \n"
            "junk line without equals\n"
            "# a comment\n"
            "=no key\n"
            "[unterminated\n"
            "Extra=merged\n"
            "\n"
            "[Other]\n"
            "Port=5432\n");
}

TEST(IniFile, WritesKeepOrderSpellingAndUntouchedSections) {
  TTempDir dir;
  const std::string name = dir.File("app.ini");
  WriteFileText(name,
                "[General]\n"
                "Theme=dark\n"
                "\n"
                "[Main]\n"
                "Host=old\n"
                "Port=1\n"
                "\n"
                "[Tail]\n"
                "Keep=yes\n");
  {
    TIniFile ini(name);
    // Loading alone does not count as a change.
    EXPECT_FALSE(ini.Modified());
    ini.WriteString("MAIN", "HOST", "new");  // existing key: value replaced in place
    ini.WriteInteger("main", "Timeout", 30);  // new key: end of its section
    ini.WriteBool("Fresh", "Enabled", false);  // new section: end of the file
    ini.WriteBool("Fresh", "Other", true);
    ini.DeleteKey("Main", "port");
    ini.UpdateFile();
  }
  // "Timeout" stands before the blank line that closes its section, not after it, and the new
  // section gets a blank line of its own. The keys keep the file's spelling "Host" although "HOST"
  // was written.
  EXPECT_EQ(ReadFileText(name),
            "[General]\n"
            "Theme=dark\n"
            "\n"
            "[Main]\n"
            "Host=new\n"
            "Timeout=30\n"
            "\n"
            "[Tail]\n"
            "Keep=yes\n"
            "\n"
            "[Fresh]\n"
            "Enabled=0\n"
            "Other=1\n");
}

TEST(IniFile, EraseSectionRemovesItWhole) {
  TIniFile ini;
  // The note belongs to section A and must survive the removal of B. B goes together with one
  // blank line, so exactly one is left between A and C.
  ini.SetText("[A]\nx=1\n; note\n\n[B]\ny=2\n\n[C]\nz=3\n");
  ini.EraseSection("b");
  EXPECT_FALSE(ini.SectionExists("B"));
  EXPECT_FALSE(ini.ValueExists("B", "y"));
  ini.EraseSection("nothing");  // no such section: nothing happens
  ini.WriteString("B", "w", "4");  // a section written again comes back at the end, empty
  EXPECT_EQ(ini.GetText(), "[A]\nx=1\n; note\n\n[C]\nz=3\n\n[B]\nw=4\n");
}

// The default -1 also marks "not a number" here, so no valid row may expect -1.
TEST(IniFile, ReadInteger) {
  struct TCase {
    const char* Value;
    int64_t Expected;
  };
  // Blanks around the number are ignored, but the rest must be a number as a whole: "12abc" gives
  // the default, not 12. A value too large for 64 bits also gives the default and is not clamped
  // to INT64_MAX.
  const TCase cases[] = {
      {"42", 42},   {" 7 ", 7},  {"-3", -3}, {"+5", 5},  {"0", 0},
      {"abc", -1},  {"", -1},    {"12abc", -1}, {"1.5", -1},
      {"9223372036854775807", INT64_MAX}, {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    TIniFile ini;
    ini.SetText(std::string("[S]\nN=") + c.Value + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "N", -1), c.Expected) << "value \"" << c.Value << "\"";
  }
  TIniFile ini;
  EXPECT_EQ(ini.ReadInteger("S", "N", 99), 99);  // missing
}

TEST(IniFile, ReadBool) {
  struct TCase {
    const char* Value;
    bool Default;
    bool Expected;
  };
  // Where the text should decide, the default is the opposite of the expected result, so falling
  // back to it would fail the row. "maybe" appears with both defaults to show that unknown text
  // returns whichever was passed.
  const TCase cases[] = {
      {"1", false, true},     {"0", true, false},   {"2", false, true},    {"-1", false, true},
      {"true", false, true},  {"FALSE", true, false}, {"Yes", false, true}, {"no", true, false},
      {"on", false, true},    {"off", true, false}, {"maybe", true, true}, {"maybe", false, false},
      {"", true, true},       {" 1 ", false, true},
  };
  for (const auto& c : cases) {
    TIniFile ini;
    ini.SetText(std::string("[S]\nB=") + c.Value + "\n");
    EXPECT_EQ(ini.ReadBool("S", "B", c.Default), c.Expected) << "value \"" << c.Value << "\"";
  }
  TIniFile ini;
  EXPECT_TRUE(ini.ReadBool("S", "B", true));
  EXPECT_FALSE(ini.ReadBool("S", "B", false));
  ini.WriteBool("S", "T", true);
  ini.WriteBool("S", "F", false);
  // Only the two written keys appear: reading the missing key "B" above created neither a section
  // nor a key.
  EXPECT_EQ(ini.GetText(), "[S]\nT=1\nF=0\n");
}

TEST(IniFile, WritersRefuseWhatCouldNotBeReadBack) {
  struct TCase {
    const char* Section;
    const char* Key;
    const char* Value;
    const char* Message;
  };
  // Each row would read back as something else. "k=x" with "v" would give the line "k=x=v", which
  // reads as key "k" with value "x=v"; "k " would lose its blank; ";k" and "#k" would turn into
  // comments, "[k]" into a header, and a line break would start a new line.
  const TCase cases[] = {
      {"", "k", "v", "Invalid INI section name \"\""},
      {"A\nB", "k", "v", "Invalid INI section name \"A\nB\""},
      {" A", "k", "v", "Invalid INI section name \" A\""},
      {"A\r", "k", "v", "Invalid INI section name \"A\r\""},
      {"A", "", "v", "Invalid INI key \"\" in section \"A\""},
      {"A", "k=x", "v", "Invalid INI key \"k=x\" in section \"A\""},
      {"A", "k\n[B]", "v", "Invalid INI key \"k\n[B]\" in section \"A\""},
      {"A", "k ", "v", "Invalid INI key \"k \" in section \"A\""},
      {"A", ";k", "v", "Invalid INI key \";k\" in section \"A\""},
      {"A", "#k", "v", "Invalid INI key \"#k\" in section \"A\""},
      {"A", "[k]", "v", "Invalid INI key \"[k]\" in section \"A\""},
      {"A", "k", "v\n[Evil]", "The value of INI key \"k\" in section \"A\" holds a line break"},
      {"A", "k", "v\r", "The value of INI key \"k\" in section \"A\" holds a line break"},
  };
  for (const auto& c : cases) {
    TIniFile ini;
    ini.SetText("[A]\nk=old\n");
    try {
      ini.WriteString(c.Section, c.Key, c.Value);
      // ADD_FAILURE does not leave the test, so the check below and the remaining rows still run.
      ADD_FAILURE() << "accepted section \"" << c.Section << "\" key \"" << c.Key << "\"";
    } catch (const EIniFileError& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
    EXPECT_EQ(ini.GetText(), "[A]\nk=old\n");  // nothing changed
  }
  // Allowed: a "]" inside a section name, "=" and blanks inside values, blanks inside names.
  TIniFile ini;
  ini.WriteString("a]b", "my key", " =x= ");
  TIniFile back;
  // A second object parses the text, so the check covers what was written and not what the first
  // object remembers. The header "[a]b]" has to end at its last bracket, and the value begins
  // after the first "=".
  back.SetText(ini.GetText());
  EXPECT_EQ(back.ReadString("A]B", "MY KEY", "?"), " =x= ");
}

TEST(IniFile, FilesMissingUnreadableAndUnchanged) {
  TTempDir dir;
  const std::string name = dir.File("none.ini");
  TIniFile ini(name);
  // A name without a file is no error: the object starts empty.
  EXPECT_TRUE(Sections(ini).empty());
  ini.UpdateFile();  // nothing changed: no file is created
  EXPECT_FALSE(std::filesystem::exists(name));
  ini.WriteString("S", "k", "v");
  ini.UpdateFile();
  EXPECT_EQ(ReadFileText(name), "[S]\nk=v\n");

  EXPECT_THROW(TIniFile(dir.Path().string()), EFOpenError);  // a directory is no INI file
  TIniFile noName;
  noName.WriteString("S", "k", "v");
  // Without a file name changes are accepted in memory, and the error comes only when they are to
  // be saved.
  EXPECT_THROW(noName.UpdateFile(), EIniFileError);
}
