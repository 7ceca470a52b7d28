/*
 * Runs the hessimer program as a process of its own and compares its whole output, with two kinds
 * of varying text replaced first. UUIDs on standard output become U1, U2 and so on, which keeps
 * the information which versions are equal; the builder's address in the log on standard error
 * becomes a fixed mark. The same UUID masking serves the normal run and the run that starts with a
 * left-over file.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DemoTestSupport.h"
#include "TestSupport.h"

namespace {

const char* const kProgram = "hessimer";

// U1 and U2 stand for the two versions the framework generates.
const std::string kStdout =
    "Database setup complete. Version field: String (UUID) with foVersion.\n"
    "\n"
    "--- INSERT (Version auto-set to UUID) ---\n"
    "Saved: Key=\"app.theme\" Value=\"dark\"\n"
    "  Version=U1\n"
    "\n"
    "--- UPDATE (Version regenerated) ---\n"
    "Loaded:  Version=U1\n"
    "Saved:   Version=U2\n"
    "  (old and new UUIDs are different: TRUE)\n"
    "\n"
    "--- CONFLICT SIMULATION ---\n"
    "User A loaded: Version=U2\n"
    "Simulating User B saving via direct SQL...\n"
    "User A saving with stale Version...\n"
    "CAUGHT: TDvManager.Save: Optimistic concurrency conflict on class \"TSetting\": the record was modified or "
    "deleted by another user since it was loaded\n"
    "\n"
    "Demo completed successfully.\n";

const std::string kInsert =
    "[SQL] (TDvSQLBuilder(@)) INSERT INTO Setting (ID,Key,Value,Version) VALUES (:ID,:Key,:Value,:Version)\n";
const std::string kSelect = "[SQL] (TDvSQLBuilder(@)) SELECT ID,Key,Value,Version FROM Setting\n";
const std::string kUpdate =
    "[SQL] (TDvSQLBuilder(@)) UPDATE Setting SET ID=:ID,Key=:Key,Value=:Value,Version=:Version WHERE (ID=:ID)\n";

// Replaces each UUID (lower-case, without braces) by U1, U2, ... in the order of first
// appearance.
std::string MaskUUIDs(const std::string& aText) {
  // Braces are not part of the match and would stay in the text, and upper-case digits would not
  // match, so either form makes the comparison with the expected output fail.
  static const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::vector<std::string> seen;
  std::string out;
  auto last = aText.cbegin();
  for (std::sregex_iterator it(aText.begin(), aText.end(), kUUID), end; it != end; ++it) {
    const std::string uuid = (*it)[0].str();
    // The number is the position in the list of UUIDs seen, plus one. For the sequence a, a, b the
    // list grows to {a, b} and the text becomes U1, U1, U2; a version that was not renewed would
    // show as U1 where U2 is expected.
    size_t n = 0;
    while (n < seen.size() && seen[n] != uuid) ++n;
    if (n == seen.size()) seen.push_back(uuid);
    out.append(last, (*it)[0].first);
    out += "U" + std::to_string(n + 1);
    last = (*it)[0].second;
  }
  out.append(last, aText.cend());
  return out;
}

TEST(DemoHessimer, RenewsTheUUIDVersionRefusesTheStaleSaveAndRemovesItsDatabase) {
  TTempDir dir;
  std::string out, err;
  ASSERT_EQ(0, RunDemo(kProgram, dir.Path().string(), out, err)) << err;
  // Exactly two distinct versions, each a bare lower-case UUID, in the places shown.
  EXPECT_EQ(kStdout, MaskUUIDs(out)) << out;
  // The direct UPDATE is not logged.
  std::set<std::string> senders;
  // Insert; load and save; user A's load and stale save, whose UPDATE is logged although it is
  // refused.
  EXPECT_EQ(kInsert + kSelect + kUpdate + kSelect + kUpdate, demotest::MaskBuilderAddress(err, senders));
  EXPECT_EQ(1u, senders.size());
  EXPECT_TRUE(demotest::DirEntries(dir.Path()).empty());
}

TEST(DemoHessimer, StartsFromAFreshDatabaseWhenAnOldFileIsLeft) {
  demotest::ExpectLeftOverFileReplaced(kProgram, kStdout, MaskUUIDs);
}

TEST(DemoHessimer, FailureInTheScenarioStillRemovesTheDatabase) {
  TTempDir dir;
  std::string out;
  EXPECT_EQ(217, demotest::RunDemoFailingStderr(kProgram, dir.Path().string(), out));
  // The header of the insert is the last text printed, because the "Saved:" line follows a
  // successful save.
  EXPECT_EQ(
      "Database setup complete. Version field: String (UUID) with foVersion.\n\n"
      "--- INSERT (Version auto-set to UUID) ---\n",
      out);
  EXPECT_TRUE(demotest::DirEntries(dir.Path()).empty());
}

TEST(DemoHessimer, FailureInTheSetupIsReported) { demotest::ExpectSetupFailureReported(kProgram); }

}  // namespace
