/*
 * Parses INI text into sections of lines held in memory, answers lookups by scanning them, and
 * turns them back into text. SetText fills FPreamble and FSections; the readers search the
 * sections through FindSection and FindEntry, and GetText renders the same lists. The writers
 * change those lists and set FModified, which UpdateFile checks before it saves. FindSection and
 * FindEntry return pointers into the vectors, so adding or erasing a section or line can leave
 * them dangling.
 */
#include "IniFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Streams.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool HasOuterBlanks(std::string_view s) { return !s.empty() && (IsBlank(s.front()) || IsBlank(s.back())); }

std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Looks at the first character alone, so the caller must have trimmed the line: "  ; note" counts
// as a comment after trimming.
bool IsComment(std::string_view aTrimmed) {
  return !aTrimmed.empty() && (aTrimmed.front() == ';' || aTrimmed.front() == '#');
}

// Splits on LF, CRLF and CR; a final line end gives no extra empty line.
std::vector<std::string_view> SplitLines(std::string_view aText) {
  // The views point into aText and stay valid no longer than its buffer; SetText copies what it
  // keeps.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '\n' || aText[i] == '\r') {
      lines.push_back(aText.substr(start, i - start));
      // CRLF is one line end: for "a\r\nb" this skips the LF, so the next line starts at "b"
      // instead of an empty line appearing in between.
      if (aText[i] == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < aText.size()) lines.push_back(aText.substr(start));
  return lines;
}

// Serves both the preamble, a list of plain strings, and a section's TLine list. An entry stops
// the trimming even when its value is empty.
template <class V>
void DropTrailingBlankLines(V& aLines) {
  while (!aLines.empty()) {
    const auto& last = aLines.back();
    if constexpr (std::is_same_v<typename V::value_type, std::string>) {
      if (!TrimBlanks(last).empty()) break;
    } else {
      if (last.IsEntry() || !TrimBlanks(last.Raw).empty()) break;
    }
    aLines.pop_back();
  }
}

}  // namespace

TIniFile::TIniFile(const std::string& aFileName) : FFileName(aFileName) {
  struct stat st{};
  if (::stat(aFileName.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // no file yet: empty
    throw EFOpenError(Format("Unable to open file \"%s\": %s", {aFileName, std::string(std::strerror(errno))}));
  }
  SetText(LoadFileBytes(aFileName));
  // SetText marks the content as changed; without this reset, UpdateFile would rewrite a file that
  // was merely read.
  FModified = false;
}

void TIniFile::SetText(std::string_view aText) {
  FPreamble.clear();
  FSections.clear();
  // Left in place, the mark would stand before a "[" on the first line and that header would not
  // be recognised.
  if (aText.substr(0, 3) == "\xEF\xBB\xBF") aText.remove_prefix(3);
  TSection* current = nullptr;
  for (std::string_view line : SplitLines(aText)) {
    const std::string trimmed = TrimBlanks(line);
    // "[ Main ]" gives "Main". "[]" and "[  ]" give an empty name, so they are treated as ordinary
    // lines and not as headers. The size test comes first because front() needs a non-empty
    // string.
    const std::string name = trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']'
                                 ? TrimBlanks(std::string_view(trimmed).substr(1, trimmed.size() - 2))
                                 : std::string();
    if (!name.empty()) {
      // Blank lines before a header separate sections; the writer puts its own.
      if (current)
        DropTrailingBlankLines(current->Lines);
      else
        DropTrailingBlankLines(FPreamble);
      current = FindSection(name);
      if (!current) {
        // push_back may move the sections, so current is taken again from back() and no older
        // pointer is used.
        FSections.push_back(TSection{name, {}});
        current = &FSections.back();
      }
      continue;
    }
    if (!current) {
      FPreamble.emplace_back(line);
      continue;
    }
    TLine l;
    const size_t eq = line.find('=');
    if (!IsComment(trimmed) && eq != std::string_view::npos) {
      // Splits at the first "=": "a = b=c" gives the key "a" and the value " b=c".
      l.Key = TrimBlanks(line.substr(0, eq));
      l.Value = std::string(line.substr(eq + 1));
    }
    // Also catches a line such as "=x", whose key is empty: it is kept whole in Raw and is not an
    // entry.
    if (!l.IsEntry()) l.Raw = std::string(line);
    current->Lines.push_back(std::move(l));
  }
  DropTrailingBlankLines(FPreamble);
  for (auto& s : FSections) DropTrailingBlankLines(s.Lines);
  FModified = true;
}

std::string TIniFile::GetText() const {
  std::string out;
  for (const auto& l : FPreamble) out += l + "\n";
  // The blank line goes between blocks, so the first section gets one just when a preamble stands
  // before it.
  bool first = FPreamble.empty();
  for (const auto& s : FSections) {
    if (!first) out += "\n";
    first = false;
    out += "[" + s.Name + "]\n";
    // Entries are rebuilt from key and value, so blanks around the key are lost: "a = b" comes
    // back as "a= b".
    for (const auto& l : s.Lines) out += (l.IsEntry() ? l.Key + "=" + l.Value : l.Raw) + "\n";
  }
  return out;
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view aName) const {
  for (const auto& s : FSections)
    if (SameText(s.Name, aName)) return &s;
  return nullptr;
}

TIniFile::TSection* TIniFile::FindSection(std::string_view aName) {
  return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(aName));
}

// The first match wins when a key occurs twice in a section.
const TIniFile::TLine* TIniFile::FindEntry(const TSection& aSection, std::string_view aKey) {
  for (const auto& l : aSection.Lines)
    if (l.IsEntry() && SameText(l.Key, aKey)) return &l;
  return nullptr;
}

bool TIniFile::SectionExists(std::string_view aSection) const { return FindSection(aSection) != nullptr; }

bool TIniFile::ValueExists(std::string_view aSection, std::string_view aKey) const {
  const TSection* s = FindSection(aSection);
  return s && FindEntry(*s, aKey);
}

void TIniFile::ReadSections(TStrings* aList) const {
  aList->Clear();
  for (const auto& s : FSections) aList->Add(s.Name);
}

void TIniFile::ReadSection(std::string_view aSection, TStrings* aList) const {
  aList->Clear();
  if (const TSection* s = FindSection(aSection))
    for (const auto& l : s->Lines)
      if (l.IsEntry()) aList->Add(l.Key);
}

void TIniFile::ReadSectionValues(std::string_view aSection, TStrings* aList) const {
  aList->Clear();
  if (const TSection* s = FindSection(aSection))
    for (const auto& l : s->Lines)
      if (l.IsEntry()) aList->Add(l.Key + "=" + l.Value);
}

// An entry with nothing after its "=" gives an empty string, not aDefault.
std::string TIniFile::ReadString(std::string_view aSection, std::string_view aKey,
                                 const std::string& aDefault) const {
  const TSection* s = FindSection(aSection);
  const TLine* l = s ? FindEntry(*s, aKey) : nullptr;
  return l ? l->Value : aDefault;
}

int64_t TIniFile::ReadInteger(std::string_view aSection, std::string_view aKey, int64_t aDefault) const {
  const TSection* s = FindSection(aSection);
  const TLine* l = s ? FindEntry(*s, aKey) : nullptr;
  if (!l) return aDefault;
  int64_t v = 0;
  // Values keep their outer blanks, so "n = 42" is stored as " 42" and needs trimming before
  // conversion.
  return TryStrToInt64(TrimBlanks(l->Value), v) ? v : aDefault;
}

bool TIniFile::ReadBool(std::string_view aSection, std::string_view aKey, bool aDefault) const {
  const TSection* s = FindSection(aSection);
  const TLine* l = s ? FindEntry(*s, aKey) : nullptr;
  if (!l) return aDefault;
  const std::string v = TrimBlanks(l->Value);
  int64_t n = 0;
  // Numbers are tried before words: "2" is true and "0" false, while "maybe" passes both word
  // lists and gives aDefault.
  if (TryStrToInt64(v, n)) return n != 0;
  for (const char* t : {"true", "yes", "on"})
    if (SameText(v, t)) return true;
  for (const char* f : {"false", "no", "off"})
    if (SameText(v, f)) return false;
  return aDefault;
}

bool TIniFile::IsValidSectionName(std::string_view aName) {
  return !aName.empty() && !HasOuterBlanks(aName) && !HasLineBreak(aName);
}

// Each test guards the way SetText reads a line. The key "[x" with the value "1]" would give
// "[x=1]", which reads back as a header.
bool TIniFile::IsValidKeyName(std::string_view aKey) {
  return !aKey.empty() && !HasOuterBlanks(aKey) && !HasLineBreak(aKey) &&
         aKey.find('=') == std::string_view::npos && aKey.front() != '[' && aKey.front() != ';' &&
         aKey.front() != '#';
}

bool TIniFile::IsValidValue(std::string_view aValue) { return !HasLineBreak(aValue); }

void TIniFile::WriteString(std::string_view aSection, std::string_view aKey, std::string_view aValue) {
  // All three checks come before the first change, so a refused write leaves the content and
  // FModified as they were.
  if (!IsValidSectionName(aSection))
    throw EIniFileError(Format("Invalid INI section name \"%s\"", {aSection}));
  if (!IsValidKeyName(aKey))
    throw EIniFileError(Format("Invalid INI key \"%s\" in section \"%s\"", {aKey, aSection}));
  if (!IsValidValue(aValue))
    throw EIniFileError(Format("The value of INI key \"%s\" in section \"%s\" holds a line break",
                               {aKey, aSection}));
  TSection* s = FindSection(aSection);
  if (!s) {
    FSections.push_back(TSection{std::string(aSection), {}});
    s = &FSections.back();
  }
  FModified = true;
  // An existing entry keeps its place and the spelling of its key: writing "PORT" over "Port=1"
  // changes the value after "Port=".
  if (auto* l = const_cast<TLine*>(FindEntry(*s, aKey))) {
    l->Value = std::string(aValue);
    return;
  }
  TLine l;
  l.Key = std::string(aKey);
  l.Value = std::string(aValue);
  s->Lines.push_back(std::move(l));
}

void TIniFile::WriteInteger(std::string_view aSection, std::string_view aKey, int64_t aValue) {
  WriteString(aSection, aKey, IntToStr(aValue));
}

void TIniFile::WriteBool(std::string_view aSection, std::string_view aKey, bool aValue) {
  WriteString(aSection, aKey, aValue ? "1" : "0");
}

void TIniFile::DeleteKey(std::string_view aSection, std::string_view aKey) {
  TSection* s = FindSection(aSection);
  if (!s) return;
  for (auto it = s->Lines.begin(); it != s->Lines.end(); ++it) {
    if (it->IsEntry() && SameText(it->Key, aKey)) {
      s->Lines.erase(it);
      FModified = true;
      // Leaves at once because erase has invalidated the iterator.
      return;
    }
  }
}

void TIniFile::EraseSection(std::string_view aSection) {
  for (auto it = FSections.begin(); it != FSections.end(); ++it) {
    if (SameText(it->Name, aSection)) {
      FSections.erase(it);
      FModified = true;
      return;
    }
  }
}

void TIniFile::UpdateFile() {
  // Stands before the name check, so an unchanged INI without a file name does not raise.
  if (!FModified) return;
  if (FFileName.empty()) throw EIniFileError("The INI file has no file name");
  SaveFileAtomic(FFileName, GetText());
  // Cleared after the save, so when saving raises the changes still count as unsaved and a later
  // call tries again.
  FModified = false;
}
