// Shared checks of the demo program suites: each program runs in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "TestSupport.h"

namespace demotest {

// Names of the entries of a directory, sorted.
inline std::set<std::string> DirEntries(const std::filesystem::path& aDir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(aDir)) names.insert(e.path().filename().string());
  return names;
}

// Replaces the address in every "TDvSQLBuilder(<16 hex digits>)" by "@" and collects the
// addresses seen.
inline std::string MaskBuilderAddress(const std::string& aText, std::set<std::string>& aAddresses) {
  static const std::regex kSender("TDvSQLBuilder\\(([0-9A-F]{16})\\)");
  std::string out;
  auto last = aText.cbegin();
  for (std::sregex_iterator it(aText.begin(), aText.end(), kSender), end; it != end; ++it) {
    aAddresses.insert((*it)[1].str());
    out.append(last, (*it)[0].first);
    out += "TDvSQLBuilder(@)";
    last = (*it)[0].second;
  }
  out.append(last, aText.cend());
  return out;
}

// Runs the program with standard error on /dev/full, so that every write there fails.
inline int RunDemoWithFailingStderr(const std::string& aProgram, const std::string& aWorkDir, std::string& aStdout) {
  const std::string out = aWorkDir + "/.stdout";
  const std::string cmd = "cd '" + aWorkDir + "' && '" + std::string(DORV_DEMO_DIR) + "/" + aProgram + "' >'" + out +
                          "' 2>/dev/full </dev/null";
  const int status = std::system(cmd.c_str());
  aStdout = ReadFileText(out);
  std::filesystem::remove(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file of that name left by an earlier run is replaced by a fresh database: the run succeeds
// with the usual output and removes it.
inline void ExpectLeftOverFileReplaced(const std::string& aProgram, const std::string& aExpectedStdout,
                                       std::string (*aNormalize)(const std::string&)) {
  TTempDir dir;
  WriteFileText(dir.File(aProgram + ".db"), "left over by an earlier run, not a database\n");
  std::string out, err;
  ASSERT_EQ(0, RunDemo(aProgram, dir.Path().string(), out, err)) << err;
  EXPECT_EQ(aExpectedStdout, aNormalize(out));
  EXPECT_TRUE(DirEntries(dir.Path()).empty());
}

// A failure before the scenario starts ends the program with the unhandled-exception report and
// exit code 217, before anything is printed; here the database file cannot be deleted because a
// directory of that name holds a file.
inline void ExpectSetupFailureReported(const std::string& aProgram) {
  TTempDir dir;
  const std::filesystem::path blocker = dir.Path() / (aProgram + ".db");
  std::filesystem::create_directory(blocker);
  WriteFileText((blocker / "keep").string(), "x");
  std::string out, err;
  EXPECT_EQ(217, RunDemo(aProgram, dir.Path().string(), out, err));
  EXPECT_EQ("", out);
  EXPECT_EQ(0u, err.rfind("An unhandled exception occurred: ", 0)) << err;
  EXPECT_EQ(std::set<std::string>{aProgram + ".db"}, DirEntries(dir.Path()));
}

}  // namespace demotest
