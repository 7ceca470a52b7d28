/*
 * Runs the brandock program as a process of its own in a fresh directory and compares its whole
 * output, so a changed message or statement has to be changed here too. Standard output is
 * compared as it stands; the log on standard error first has the builder's address masked, since
 * that can differ from run to run. The directory is checked last: empty once the scenario was
 * reached, the blocking directory still there after a failed setup.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DemoTestSupport.h"
#include "TestSupport.h"

namespace {

const char* const kProgram = "brandock";

const std::string kStdout =
    "Database setup complete. Version field: Integer with foVersion.\n"
    "\n"
    "--- INSERT (Version auto-set to 1) ---\n"
    "Saved: ID=1 Title=\"Design Doc\" Version=1\n"
    "\n"
    "--- UPDATE (Version increments 1 -> 2) ---\n"
    "Loaded: Version=1\n"
    "Saved:  Version=2 (auto-incremented)\n"
    "\n"
    "--- CONFLICT SIMULATION ---\n"
    "User A loaded: Version=2\n"
    "User B loaded: Version=2\n"
    "\n"
    "User A saved:  Version=3 (success)\n"
    "\n"
    "User B saving with stale Version=2...\n"
    "CAUGHT: TDvManager.Save: Optimistic concurrency conflict on class \"TDocument\": the record was modified or "
    "deleted by another user since it was loaded\n"
    "\n"
    "Demo completed successfully.\n";

const std::string kInsert =
    "[SQL] (TDvSQLBuilder(@)) INSERT INTO Document (ID,Title,Content,Version) VALUES (:ID,:Title,:Content,:Version)\n";
const std::string kSelect = "[SQL] (TDvSQLBuilder(@)) SELECT ID,Title,Content,Version FROM Document\n";
// The WHERE clause names the key alone, so a refused save logs the same text as a successful one.
const std::string kUpdate =
    "[SQL] (TDvSQLBuilder(@)) UPDATE Document SET ID=:ID,Title=:Title,Content=:Content,Version=:Version WHERE "
    "(ID=:ID)\n";

// The versions printed are plain counters, 1 to 3, so the left-over check needs no masking.
std::string Unchanged(const std::string& aText) { return aText; }

TEST(DemoBrandock, CountsVersionsRefusesTheStaleSaveAndRemovesItsDatabase) {
  TTempDir dir;
  std::string out, err;
  ASSERT_EQ(0, RunDemo(kProgram, dir.Path().string(), out, err)) << err;
  EXPECT_EQ(kStdout, out);
  // One line per generated statement, all from the one SQL builder.
  std::set<std::string> senders;
  // Insert; load and save to version 2; the loads of users A and B; A's save to version 3; B's
  // stale save, whose UPDATE is logged although it is refused.
  EXPECT_EQ(kInsert + kSelect + kUpdate + kSelect + kSelect + kUpdate + kUpdate,
            demotest::MaskBuilderAddress(err, senders));
  EXPECT_EQ(1u, senders.size());
  EXPECT_TRUE(demotest::DirEntries(dir.Path()).empty());
}

TEST(DemoBrandock, StartsFromAFreshDatabaseWhenAnOldFileIsLeft) {
  demotest::ExpectLeftOverFileReplaced(kProgram, kStdout, Unchanged);
}

TEST(DemoBrandock, FailureInTheScenarioStillRemovesTheDatabase) {
  // The first log line cannot be written: the insert fails, the teardown runs, the program ends
  // with the unhandled-exception exit code.
  TTempDir dir;
  std::string out;
  EXPECT_EQ(217, demotest::RunDemoFailingStderr(kProgram, dir.Path().string(), out));
  EXPECT_EQ(
      "Database setup complete. Version field: Integer with foVersion.\n\n--- INSERT (Version auto-set to 1) ---\n",
      out);
  EXPECT_TRUE(demotest::DirEntries(dir.Path()).empty());
}

TEST(DemoBrandock, FailureInTheSetupIsReported) { demotest::ExpectSetupFailureReported(kProgram); }

}  // namespace
