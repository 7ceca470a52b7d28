// INI files: "[Section]" headers and "Key=Value" lines.
//
// Reading: section and key names are matched without regard to ASCII case and are trimmed of
// blanks; values are taken as they stand after the "=" (not trimmed, so that leading and
// trailing blanks survive), only the line end (LF, CRLF or CR) is removed. Blank lines and
// comments (first non-blank character ";" or "#") are kept; a line that is neither a header nor
// holds an "=" is kept as it stands and ignored when reading. Lines before the first header are
// kept too. A header met twice continues the first section of that name. A UTF-8 byte-order mark
// at the start is dropped.
//
// Writing: the file keeps its section order and every section and key not written; a new key
// goes to the end of its section, a new section to the end of the file. Sections are separated by
// one blank line; lines end with LF. Changes stay in memory until UpdateFile, which replaces the
// file atomically; the destructor does not write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Objects.h"
#include "SysUtils.h"

DV_DECLARE_EXCEPTION(EIniFileError, Exception);

class TIniFile : public TObject {
public:
  // An empty INI without a file; UpdateFile then raises.
  TIniFile() = default;
  // Reads aFileName when it exists; a missing file gives an empty INI. A file that exists but
  // cannot be read raises EFOpenError / EReadError.
  explicit TIniFile(const std::string& aFileName);

  const std::string& FileName() const { return FFileName; }
  // The content as the file would hold it; SetText replaces everything.
  std::string GetText() const;
  void SetText(std::string_view aText);

  bool SectionExists(std::string_view aSection) const;
  bool ValueExists(std::string_view aSection, std::string_view aKey) const;
  // Section names in file order (aList is cleared first).
  void ReadSections(TStrings* aList) const;
  // Key names of a section in file order (aList is cleared first).
  void ReadSection(std::string_view aSection, TStrings* aList) const;
  // "Key=Value" lines of a section in file order (aList is cleared first).
  void ReadSectionValues(std::string_view aSection, TStrings* aList) const;

  std::string ReadString(std::string_view aSection, std::string_view aKey,
                         const std::string& aDefault) const;
  // A decimal integer (blanks around it allowed); aDefault when missing, not a number or
  // outside the 64-bit range.
  int64_t ReadInteger(std::string_view aSection, std::string_view aKey, int64_t aDefault) const;
  // "1"/"0" as written; also any other integer (non-zero is true) and, ignoring case,
  // true/false, yes/no, on/off. aDefault when missing or anything else.
  bool ReadBool(std::string_view aSection, std::string_view aKey, bool aDefault) const;

  // Names and values that could not be read back as written raise EIniFileError: a section name
  // that is empty, has blanks at either end or holds a line break; a key that is empty, has
  // blanks at either end, holds "=" or a line break, or starts with "[", ";" or "#"; a value
  // holding a line break.
  void WriteString(std::string_view aSection, std::string_view aKey, std::string_view aValue);
  void WriteInteger(std::string_view aSection, std::string_view aKey, int64_t aValue);
  void WriteBool(std::string_view aSection, std::string_view aKey, bool aValue);  // "1" / "0"

  void DeleteKey(std::string_view aSection, std::string_view aKey);
  // Removes the section with all its lines; nothing when there is none.
  void EraseSection(std::string_view aSection);

  // Writes the content to FileName when something changed since reading or the last update.
  void UpdateFile();
  bool Modified() const { return FModified; }

  // The checks of the writers, for callers that validate before changing anything.
  static bool IsValidSectionName(std::string_view aName);
  static bool IsValidKeyName(std::string_view aKey);
  static bool IsValidValue(std::string_view aValue);

  DV_CLASS(TIniFile, TObject);

private:
  struct TLine {
    std::string Raw;  // comment, blank or unreadable line (when Key is empty)
    std::string Key;
    std::string Value;
    bool IsEntry() const { return !Key.empty(); }
  };
  struct TSection {
    std::string Name;
    std::vector<TLine> Lines;
  };

  const TSection* FindSection(std::string_view aName) const;
  TSection* FindSection(std::string_view aName);
  static const TLine* FindEntry(const TSection& aSection, std::string_view aKey);

  std::string FFileName;
  std::vector<std::string> FPreamble;  // lines before the first header
  std::vector<TSection> FSections;
  bool FModified = false;
};
