#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "Dorv.Logging.h"
#include "TestSupport.h"

namespace {

std::string Hex16(const void* aPtr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(aPtr));
  return buf;
}

struct TCapturedLine {
  TObject* Sender;
  TLogKind Kind;
  std::string Line;
};

// A logger subclass, for the singleton's instance class.
class TDvTestLogger : public TDvLogger {
public:
  using TDvLogger::TDvLogger;
  DV_CLASS(TDvTestLogger, TDvLogger);
};

// A class with a long declared name, for the cut of the sender part.
#define DV_LONG_NAME                                                                                 \
  TSenderWithAVeryLongDeclaredNameAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
class DV_LONG_NAME : public TObject {
public:
  DV_CLASS(DV_LONG_NAME, TObject);
};

class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    TDvLogger::ClearInstance();
    FLogger = new TDvLogger(nullptr);
  }
  void TearDown() override {
    delete FLogger;
    TDvLogger::ClearInstance();
  }
  // Records every line that reaches the event sink.
  void Capture(TDvLogger* aLogger = nullptr) {
    (aLogger ? aLogger : FLogger)->SetOnLog([this](TObject* aSender, TLogKind aKind, const std::string& aMsg) {
      FLines.push_back({aSender, aKind, aMsg});
    });
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> r;
    for (const auto& l : FLines) r.push_back(l.Line);
    return r;
  }

  TDvLogger* FLogger = nullptr;
  std::vector<TCapturedLine> FLines;
  TTempDir FDir;
};

TEST_F(LoggerTest, NewLoggerHasNoSinkAndNoKindIsActiveUntilOneIsSet) {
  EXPECT_EQ(FLogger->LogKinds(), (TLogKinds{lkWarning, lkError, lkInfo}));
  EXPECT_FALSE(FLogger->LogToConsole());
  EXPECT_EQ(FLogger->LogFileName(), "");
  EXPECT_FALSE(FLogger->AddTimeStamp());
  EXPECT_FALSE(FLogger->IsActive());

  struct TCase {
    const char* Sink;
    std::function<void(TDvLogger*)> Set;
    bool Active;
  };
  const std::string file = FDir.File("k.log");
  const std::vector<TCase> cases = {
      {"none", [](TDvLogger*) {}, false},
      {"console", [](TDvLogger* l) { l->SetLogToConsole(true); }, true},
      {"file", [&](TDvLogger* l) { l->SetLogFileName(file); }, true},
      {"event", [](TDvLogger* l) { l->SetOnLog([](TObject*, TLogKind, const std::string&) {}); }, true},
  };
  const bool inDefaults[] = {true, true, true, false, false};
  for (const auto& c : cases) {
    TDvLogger logger(nullptr);
    c.Set(&logger);
    EXPECT_EQ(logger.IsActive(), c.Active) << c.Sink;
    for (int k = lkWarning; k <= lkSQL; ++k)
      EXPECT_EQ(logger.IsKindActive(static_cast<TLogKind>(k)), c.Active && inDefaults[k]) << c.Sink << " kind " << k;
    logger.SetLogKinds(TLogKinds{lkSQL});
    EXPECT_EQ(logger.IsKindActive(lkSQL), c.Active) << c.Sink;
    EXPECT_FALSE(logger.IsKindActive(lkError)) << c.Sink;
  }
  // Writing with no sink at all leaves no file behind and raises nothing.
  FLogger->Log(nullptr, lkError, "nowhere");
  EXPECT_TRUE(std::filesystem::is_empty(FDir.Path()));
}

TEST_F(LoggerTest, LineFormat) {
  TStringList sender;
  DV_LONG_NAME longSender;
  const std::string longName = longSender.ClassName();
  ASSERT_GT(longName.size() + 18, 255u);
  struct TCase {
    TObject* Sender;
    TLogKind Kind;
    std::string Msg;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {nullptr, lkInfo, "text", "[Info] ((nil)) text"},
      {nullptr, lkWarning, "w", "[Warning] ((nil)) w"},
      {nullptr, lkError, "", "[Error] ((nil)) "},
      {nullptr, lkTrace, "Save: end", "[Trace] ((nil)) Save: end"},
      {nullptr, lkSQL, "SELECT 1", "[SQL] ((nil)) SELECT 1"},
      {&sender, lkError, "100% of %s and %d", "[Error] (TStringList(" + Hex16(&sender) + ")) 100% of %s and %d"},
      // the sender part is cut to 255 characters
      {&longSender, lkInfo, "m", "[Info] (" + (longName + "(" + Hex16(&longSender) + ")").substr(0, 255) + ") m"},
  };
  for (const auto& c : cases) EXPECT_EQ(FLogger->FormatLogMessage(c.Sender, c.Kind, c.Msg), c.Expected);

  // The event gets exactly that line, with the sender and the kind.
  FLogger->SetLogKinds(TLogKinds{lkWarning, lkError, lkInfo, lkTrace, lkSQL});
  Capture();
  for (const auto& c : cases) FLogger->Log(c.Sender, c.Kind, c.Msg);
  ASSERT_EQ(FLines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(FLines[i].Line, cases[i].Expected);
    EXPECT_EQ(FLines[i].Sender, cases[i].Sender);
    EXPECT_EQ(FLines[i].Kind, cases[i].Kind);
  }
  EXPECT_TRUE(std::regex_match(FLines[5].Line, std::regex(R"(\[Error\] \(TStringList\([0-9A-F]{16}\)\) .*)")));
}

TEST_F(LoggerTest, TimeStampPrefixIsTheLocalTimeOfTheLine) {
  FLogger->SetAddTimeStamp(true);
  Capture();
  const std::string before = DateTimeToISO(Now());
  FLogger->LogInfo(nullptr, "stamped");
  const std::string after = DateTimeToISO(Now());
  ASSERT_EQ(FLines.size(), 1u);
  const std::string& line = FLines[0].Line;
  ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[Info\] \(\(nil\)\) stamped)")))
      << line;
  const std::string stamp = line.substr(0, 19);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " not in [" << before << ", " << after << "]";
}

TEST_F(LoggerTest, KindsFilterWhatIsWritten) {
  Capture();
  for (int k = lkWarning; k <= lkSQL; ++k) FLogger->Log(static_cast<TLogKind>(k), "k" + std::to_string(k));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"[Warning] ((nil)) k0", "[Error] ((nil)) k1", "[Info] ((nil)) k2"}));

  FLines.clear();
  FLogger->SetLogKinds(TLogKinds{lkTrace, lkSQL});
  FLogger->LogInfo(nullptr, "i");
  FLogger->LogError(nullptr, "e");
  FLogger->LogWarning(nullptr, "w");
  FLogger->LogTrace(nullptr, "t");
  FLogger->Log(nullptr, lkSQL, "s");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"[Trace] ((nil)) t", "[SQL] ((nil)) s"}));
}

TEST_F(LoggerTest, FormattingFormsFormatFirstAndRaiseOnMismatchEvenWhenFiltered) {
  Capture();
  FLogger->SetLogKinds(TLogKinds{lkWarning, lkError, lkInfo, lkTrace});
  FLogger->LogInfo(nullptr, "Registered persister for class \"%s\" with %d fields", {"TCustomer", 3});
  FLogger->LogError(nullptr, "%s", {"50%"});
  FLogger->LogWarning(nullptr, "%d%%", {7});
  FLogger->LogTrace(nullptr, "%s: end", {"Save"});
  FLogger->Log(nullptr, lkInfo, "%s", {"x%dy"});
  EXPECT_EQ(Texts(), (std::vector<std::string>{"[Info] ((nil)) Registered persister for class \"TCustomer\" with 3 fields",
                                               "[Error] ((nil)) 50%", "[Warning] ((nil)) 7%", "[Trace] ((nil)) Save: end",
                                               "[Info] ((nil)) x%dy"}));

  // A filtered kind (SQL), and a logger without any sink: the mismatch is still reported.
  FLines.clear();
  TDvLogger silent(nullptr);
  struct TCase {
    const char* Name;
    std::function<void()> Call;
  };
  const std::vector<TCase> cases = {
      {"filtered kind", [&] { FLogger->Log(nullptr, lkSQL, "%d", {"not a number"}); }},
      {"no sink", [&] { silent.LogTrace(nullptr, "%s", {42}); }},
      {"missing argument", [&] { FLogger->LogInfo(nullptr, "%s and %s", {"one"}); }},
      {"error form", [&] { FLogger->LogError(nullptr, "%d", {"x"}); }},
      {"warning form", [&] { silent.LogWarning(nullptr, "%s", {1}); }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.Call(), EFormatError) << c.Name;
  EXPECT_TRUE(FLines.empty());
}

TEST_F(LoggerTest, ConsoleSinkWritesEachLineToStandardError) {
  FLogger->SetLogToConsole(true);
  ::testing::internal::CaptureStderr();
  FLogger->LogInfo(nullptr, "one");
  FLogger->LogTrace(nullptr, "filtered");
  FLogger->LogError(FLogger, "two");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[Info] ((nil)) one\n[Error] (TDvLogger(" + Hex16(static_cast<TObject*>(FLogger)) + ")) two\n");
}

TEST_F(LoggerTest, ConsoleFailureRaisesInOutError) {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "/dev/full is not available";
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ::dup2(full, 2);
  ::close(full);
  FLogger->SetLogToConsole(true);
  Capture();
  bool raised = false;
  try {
    FLogger->LogError(nullptr, "lost");
  } catch (const EInOutError&) {
    raised = true;
  }
  std::clearerr(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(raised);
  EXPECT_TRUE(FLines.empty());  // the failure reaches the caller before the later sinks
}

TEST_F(LoggerTest, FileSinkAppendsToAnExistingFileAndCreatesAMissingOne) {
  const std::string existing = FDir.File("existing.log");
  WriteFileText(existing, "old line\n");
  FLogger->SetLogFileName(existing);
  FLogger->LogInfo(nullptr, "first");
  // Flushed after each line: readable while the logger still holds the file.
  EXPECT_EQ(ReadFileText(existing), "old line\n[Info] ((nil)) first\n");
  FLogger->LogWarning(nullptr, "second");
  EXPECT_EQ(ReadFileText(existing), "old line\n[Info] ((nil)) first\n[Warning] ((nil)) second\n");

  const std::string missing = FDir.File("new.log");
  ASSERT_FALSE(std::filesystem::exists(missing));
  TDvLogger other(nullptr);
  other.SetLogFileName(missing);
  EXPECT_FALSE(std::filesystem::exists(missing));  // opened by the first line, not by the setter
  other.LogError(nullptr, "created");
  EXPECT_EQ(ReadFileText(missing), "[Error] ((nil)) created\n");
}

TEST_F(LoggerTest, FileInMissingDirectoryIsSwallowedAndRetriedOnTheNextLine) {
  const std::filesystem::path dir = FDir.Path() / "later";
  const std::string file = (dir / "x.log").string();
  FLogger->SetLogFileName(file);
  FLogger->SetLogToConsole(true);
  Capture();
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(FLogger->LogInfo(nullptr, "early"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Info] ((nil)) early\n");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"[Info] ((nil)) early"}));
  EXPECT_FALSE(std::filesystem::exists(file));

  std::filesystem::create_directory(dir);
  FLogger->SetLogToConsole(false);
  FLogger->LogInfo(nullptr, "late");
  EXPECT_EQ(ReadFileText(file), "[Info] ((nil)) late\n");
  EXPECT_EQ(FLines.size(), 2u);
}

TEST_F(LoggerTest, ChangingTheFileNameClosesTheOldFileAndTheSameNameKeepsItOpen) {
  const std::string a = FDir.File("a.log");
  const std::string b = FDir.File("b.log");
  FLogger->SetLogFileName(a);
  FLogger->LogInfo(nullptr, "1");

  // The same name keeps the open file: a line written after the path was removed goes to the
  // still-open file and does not bring the path back.
  FLogger->SetLogFileName(a);
  std::filesystem::remove(a);
  FLogger->LogInfo(nullptr, "2");
  EXPECT_FALSE(std::filesystem::exists(a));

  // Another name closes the old file; the new one opens with the next line.
  FLogger->SetLogFileName(b);
  FLogger->LogInfo(nullptr, "3");
  FLogger->SetLogFileName(a);
  FLogger->LogInfo(nullptr, "4");
  EXPECT_EQ(ReadFileText(b), "[Info] ((nil)) 3\n");
  EXPECT_EQ(ReadFileText(a), "[Info] ((nil)) 4\n");

  // The comparison of names is exact.
  const std::string upper = FDir.File("A.log");
  FLogger->SetLogFileName(upper);
  FLogger->LogInfo(nullptr, "5");
  EXPECT_EQ(ReadFileText(upper), "[Info] ((nil)) 5\n");

  // No name: no file sink.
  FLogger->SetLogFileName("");
  Capture();
  FLogger->LogInfo(nullptr, "6");
  EXPECT_EQ(ReadFileText(upper), "[Info] ((nil)) 5\n");
  EXPECT_EQ(FLines.size(), 1u);
}

TEST_F(LoggerTest, EventGetsTheWholeLineAfterTheOtherSinks) {
  const std::string file = FDir.File("ev.log");
  FLogger->SetLogFileName(file);
  FLogger->SetAddTimeStamp(true);
  std::string seenInFile;
  FLogger->SetOnLog([&](TObject*, TLogKind, const std::string& aMsg) {
    seenInFile = ReadFileText(file);
    FLines.push_back({nullptr, lkInfo, aMsg});
  });
  FLogger->LogWarning(nullptr, "evt");
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_EQ(seenInFile, FLines[0].Line + "\n");
  EXPECT_TRUE(std::regex_match(FLines[0].Line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d \[Warning\] \(\(nil\)\) evt)")));

  // A failure inside the handler reaches the caller.
  FLogger->SetOnLog([](TObject*, TLogKind, const std::string&) { throw EConvertError("handler"); });
  EXPECT_THROW(FLogger->LogInfo(nullptr, "x"), EConvertError);
}

TEST_F(LoggerTest, PublishedProperties) {
  std::vector<std::string> names;
  for (PPropInfo p : GetPropList(TDvLogger::StaticClass())) names.push_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "Logger", "LogKinds", "LogToConsole", "LogFileName",
                                             "AddTimeStamp", "OnLog"}));
  SetSetProp(FLogger, GetPropInfo(FLogger, "LogKinds"), "[lkTrace,lkSQL]");
  EXPECT_EQ(FLogger->LogKinds(), (TLogKinds{lkTrace, lkSQL}));
  const std::string file = FDir.File("p.log");
  SetStrProp(FLogger, GetPropInfo(FLogger, "LogFileName"), file);
  FLogger->LogTrace(nullptr, "via rtti");
  EXPECT_EQ(ReadFileText(file), "[Trace] ((nil)) via rtti\n");
}

// ---------------------------------------------------------------------------------------------
// The global logger

TEST_F(LoggerTest, GlobalLoggerIsCreatedOnceAndClearInstanceResetsTheClass) {
  EXPECT_FALSE(TDvLogger::HasInstance());
  TDvLogger* first = DvLogger();
  EXPECT_EQ(DvLogger(), first);
  EXPECT_EQ(TDvLogger::Instance(), first);
  EXPECT_EQ(first->ClassType(), TDvLogger::StaticClass());
  EXPECT_EQ(first->Owner(), nullptr);

  TDvLogger::ClearInstance();
  TDvLogger::SetInstanceClass(TDvTestLogger::StaticClass());
  TDvLogger* sub = DvLogger();
  EXPECT_EQ(sub->ClassType(), TDvTestLogger::StaticClass());
  EXPECT_NE(dynamic_cast<TDvTestLogger*>(sub), nullptr);

  TDvLogger::ClearInstance();
  EXPECT_EQ(TDvLogger::ServiceSlot().InstanceClass(), nullptr);
  EXPECT_EQ(DvLogger()->ClassType(), TDvLogger::StaticClass());
}

TEST_F(LoggerTest, SetInstanceClassAfterFirstUseIsRefusedAndLogged) {
  TDvLogger* global = DvLogger();
  Capture(global);
  try {
    TDvLogger::SetInstanceClass(TDvTestLogger::StaticClass());
    FAIL() << "no exception";
  } catch (const EDorvLogging& e) {
    EXPECT_EQ(e.Message(), "TDvLogger.SetInstanceClass: An instance was already created");
  }
  ASSERT_EQ(FLines.size(), 1u);
  EXPECT_EQ(FLines[0].Line, "[Error] (TDvLogger(" + Hex16(static_cast<TObject*>(global)) +
                                ")) TDvLogger.SetInstanceClass: An instance was already created");
  EXPECT_EQ(FLines[0].Sender, static_cast<TObject*>(global));
  EXPECT_EQ(DvLogger(), global);
  EXPECT_EQ(TDvLogger::ServiceSlot().InstanceClass(), TDvLogger::StaticClass());
}

TEST_F(LoggerTest, InstanceClassMustDescendFromTheLogger) {
  for (TClass cls : {TComponent::StaticClass(), TStringList::StaticClass()}) {
    EXPECT_THROW(TDvLogger::SetInstanceClass(cls), EDorv) << cls->ClassName();
    EXPECT_EQ(TDvLogger::ServiceSlot().InstanceClass(), nullptr);
  }
  TDvLogger::SetInstanceClass(TDvTestLogger::StaticClass());
  TDvLogger::SetInstanceClass(nullptr);  // nil: back to the logger itself
  EXPECT_EQ(DvLogger()->ClassType(), TDvLogger::StaticClass());
}

TEST_F(LoggerTest, LoggerRaisesItsOwnExceptionClass) {
  Capture(DvLogger());
  EXPECT_THROW(FLogger->RaiseError("Op", "why"), EDorvLogging);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"[Error] (TDvLogger(" + Hex16(static_cast<TObject*>(FLogger)) +
                                               ")) TDvLogger.Op: why"}));
}

}  // namespace
