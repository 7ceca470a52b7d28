/*
 * Checks the memory, string and file streams and the atomic saving of whole files. A stream has
 * one position for both reading and writing, so the tests move it by hand between the two. The
 * file tests work on real files in a TTempDir of their own. Those for SaveFileAtomic often compare
 * the directory listing as well as the content, so that a temporary file left behind after success
 * or failure is noticed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Streams.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Names of the entries of a directory, sorted.
std::vector<std::string> DirEntries(const fs::path& aDir) {
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(aDir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(MemoryStream, WriteSeekReadAndSize) {
  TMemoryStream m;
  m.WriteString("hello world");
  EXPECT_EQ(m.Position(), 11);
  // Writing in the middle overwrites: "there" replaces the five bytes of "world" and the size
  // stays 11.
  m.SetPosition(6);
  m.WriteString("there");
  EXPECT_EQ(std::string(m.Memory(), 11), "hello there");
  // Five back from the end, 11 - 5 = 6, which is the start of "there".
  m.Seek(-5, soEnd);
  char buf[16] = {};
  // Read may return fewer bytes than asked for, here 5 of 16, without an error.
  EXPECT_EQ(m.Read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "there");
  EXPECT_EQ(m.Read(buf, sizeof buf), 0);  // at the end

  m.SetSize(5);
  EXPECT_EQ(m.Position(), 5);  // pulled back to the new end
  m.SetPosition(0);
  EXPECT_EQ(m.ReadToEnd(), "hello");

  // Writing past the end fills the gap with zero bytes.
  m.SetPosition(7);
  // The position is 7 and the size 5, so bytes 5 and 6 become zero and the size grows to 8.
  m.WriteString("!");
  EXPECT_EQ(std::string(m.Memory(), 8), std::string("hello\0\0!", 8));
}

TEST(MemoryStream, Errors) {
  TMemoryStream m;
  m.WriteString("abc");
  // From position 3 this would lead to -1.
  EXPECT_THROW(m.Seek(-4, soCurrent), EStreamError);
  EXPECT_EQ(m.Position(), 3);  // a refused seek does not move
  m.SetPosition(1);
  char buf[4];
  // Unlike Read, ReadBuffer takes a short read as an error.
  EXPECT_THROW(m.ReadBuffer(buf, 3), EReadError);  // only two bytes remain
  EXPECT_THROW(m.SetSize(-1), EStreamError);
}

TEST(StringStream, DataStringAndReadFromPosition) {
  TStringStream s("{\"a\":1}");
  EXPECT_EQ(s.Position(), 0);
  s.SetPosition(1);
  EXPECT_EQ(s.ReadToEnd(), "\"a\":1}");
  EXPECT_EQ(s.ReadToEnd(), "");  // at the end
  // ReadToEnd left the position at the end, so this appends.
  s.WriteString("\n");
  EXPECT_EQ(s.DataString(), "{\"a\":1}\n");

  TStringStream copy;
  // The source stands at its end here, so copying from its current position would give 0 bytes
  // instead of 8.
  EXPECT_EQ(copy.CopyFrom(&s, 0), 8);  // 0: all of the source from its start
  EXPECT_EQ(copy.DataString(), s.DataString());
}

TEST(FileStream, CreateTruncatesAndOpenReads) {
  TTempDir dir;
  const std::string name = dir.File("a.bin");
  WriteFileText(name, "old content that is long");
  {
    // The inner block closes the stream before the file is read back through another call.
    TFileStream f(name, fmCreate);
    f.WriteString("new");
    EXPECT_EQ(f.Size(), 3);
  }
  EXPECT_EQ(ReadFileText(name), "new");
  {
    // Opening for reading and writing keeps the content, so "er" after a seek to the end makes
    // "newer".
    TFileStream f(name, fmOpenReadWrite);
    f.Seek(0, soEnd);
    f.WriteString("er");
  }
  TFileStream f(name, fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(f.ReadToEnd(), "newer");
  EXPECT_THROW(f.WriteString("x"), EWriteError);  // opened for reading only
}

TEST(FileStream, OpenAndCreateErrorsNameTheFile) {
  TTempDir dir;
  const std::string missing = dir.File("missing.txt");
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    // The message holds the full path and the reason given by the system, so both are compared.
    EXPECT_EQ(e.Message(), "Unable to open file \"" + missing + "\": No such file or directory");
  }
  const std::string noDir = dir.File("no/such/dir.txt");
  try {
    TFileStream f(noDir, fmCreate);
    FAIL() << "created a file in a missing directory";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Unable to create file \"" + noDir + "\": No such file or directory");
  }
  EXPECT_THROW(TFileStream(dir.Path().string(), fmOpenRead), EFOpenError);  // a directory
  EXPECT_THROW(LoadFileBytes(missing), EFOpenError);
}

TEST(FileStream, ShareModesAreHonouredBetweenStreams) {
  TTempDir dir;
  const std::string name = dir.File("shared.txt");
  WriteFileText(name, "x");
  TFileStream reader(name, fmOpenRead | fmShareDenyWrite);
  // The temporary stream closes at the end of the statement, so only the first reader is still
  // open for the next check.
  EXPECT_NO_THROW(TFileStream(name, fmOpenRead | fmShareDenyWrite));  // readers share
  // Must fail while the reader lives, because that one denies writing to others.
  EXPECT_THROW(TFileStream(name, fmOpenReadWrite | fmShareExclusive), EFOpenError);
}

TEST(SaveFileAtomic, CreatesAndReplaces) {
  TTempDir dir;
  const std::string name = dir.File("conf.ini");
  SaveFileAtomic(name, "first\n");
  EXPECT_EQ(ReadFileText(name), "first\n");
  SaveFileAtomic(name, "second, longer text\n");
  EXPECT_EQ(ReadFileText(name), "second, longer text\n");
  // Empty text leaves an empty file; the file is not removed.
  SaveFileAtomic(name, "");
  EXPECT_EQ(ReadFileText(name), "");
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"conf.ini"});  // no temporary left
}

TEST(SaveFileAtomic, KeepsPermissionsAndFollowsSymlinks) {
  TTempDir dir;
  const std::string name = dir.File("real.json");
  WriteFileText(name, "old");
  // Set explicitly, so that a replacement made with default permissions would show in the
  // comparison below.
  fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string link = dir.File("link.json");
  fs::create_symlink(name, link);

  // Saving goes through the link: the file it names is replaced, while the link itself must not
  // become a plain file.
  SaveFileAtomic(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFileText(name), "new");
  EXPECT_EQ(fs::status(name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A dangling link is followed too: the file it names is created and the link stays a link.
TEST(SaveFileAtomic, FollowsADanglingSymlink) {
  TTempDir dir;
  fs::create_directory(dir.Path() / "conf");
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Links;  // link name, what it names
    std::string Target;                                      // the file that must get the text
  };
  const TCase cases[] = {
      {"absolute", {{"a.json", dir.File("conf/a-target.json")}}, "conf/a-target.json"},
      {"relative to the link's directory", {{"conf/b.json", "b-target.json"}}, "conf/b-target.json"},
      {"a chain", {{"c.json", "c2.json"}, {"c2.json", "conf/c-target.json"}}, "conf/c-target.json"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // None of the targets exists yet. A relative target counts from the directory of its link:
    // conf/b.json naming b-target.json leads to conf/b-target.json, not to a file at the top.
    for (const auto& [link, to] : c.Links) fs::create_symlink(to, dir.Path() / link);
    const std::string first = dir.File(c.Links.front().first);
    SaveFileAtomic(first, "new");
    // In a chain the links in between must survive too, not just the first.
    for (const auto& [link, to] : c.Links) EXPECT_TRUE(fs::is_symlink(dir.Path() / link)) << link;
    EXPECT_EQ(ReadFileText(dir.File(c.Target)), "new");
    EXPECT_EQ(ReadFileText(first), "new");
  }

  // A link into a missing directory, and a loop of links, cannot be saved through: nothing changes.
  fs::create_symlink("missing/x.json", dir.Path() / "nowhere.json");
  // The two links name each other, so following them never ends at a file.
  fs::create_symlink("loop2.json", dir.Path() / "loop1.json");
  fs::create_symlink("loop1.json", dir.Path() / "loop2.json");
  // Taken after the links are made, so that any entry added or lost by the refused saves shows up.
  const auto before = DirEntries(dir.Path());
  EXPECT_THROW(SaveFileAtomic(dir.File("nowhere.json"), "x"), EFCreateError);
  EXPECT_THROW(SaveFileAtomic(dir.File("loop1.json"), "x"), EFCreateError);
  EXPECT_EQ(DirEntries(dir.Path()), before);
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "nowhere.json"));
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "loop1.json"));
}

TEST(SaveFileAtomic, AFailedWriteLeavesTheOldFileWhole) {
  TTempDir dir;
  const std::string name = dir.File("conf.json");
  const std::string old = "[\n  {\n    \"Name\" : \"MainDB\"\n  }\n]";
  WriteFileText(name, old);
  {
    // The limit ends with this block, before the file and the directory are checked.
    TFileSizeLimit limit(16);  // the new text cannot be written in full
    EXPECT_THROW(SaveFileAtomic(name, std::string(4096, 'x')), EWriteError);
  }
  // The old text survives only if the new one is written somewhere else first and put in place
  // once complete.
  EXPECT_EQ(ReadFileText(name), old);
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"conf.json"});
}

TEST(SaveFileAtomic, TargetThatCannotBeReplaced) {
  TTempDir dir;
  fs::create_directory(dir.Path() / "sub");
  // A directory stands under the target name and must be neither replaced nor filled.
  EXPECT_THROW(SaveFileAtomic(dir.File("sub"), "x"), EFCreateError);
  EXPECT_THROW(SaveFileAtomic(dir.File("none/x.ini"), "x"), EFCreateError);
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(dir.Path() / "sub"));
}

TEST(MemoryStream, FileRoundTrip) {
  TTempDir dir;
  TMemoryStream m;
  // The length is passed because the data holds a zero byte; together with 0xFF it shows that
  // bytes are stored as they are.
  m.WriteString(std::string("a\0b\xff", 4));
  m.SaveToFile(dir.File("m.bin"));
  TMemoryStream back;
  back.LoadFromFile(dir.File("m.bin"));
  EXPECT_EQ(std::string(back.Memory(), static_cast<size_t>(back.Size())), std::string("a\0b\xff", 4));
  // Loading leaves the position at the start, so the content can be read at once.
  EXPECT_EQ(back.Position(), 0);
}
