/*
 * Runs the quessel program as a process of its own and compares its whole output. Here the log
 * lines are part of standard output, so one text shows both the statements and the step that
 * caused each, and standard error has to stay empty. The builder's address is masked before
 * comparing, in the normal run and in the run that starts with a left-over file.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "DemoTestSupport.h"
#include "TestSupport.h"

namespace {

const char* const kProgram = "quessel";

// Has to stand before kStdout, which is built from it: strings of one source file are initialized
// in the order of their definition. The two leading spaces are the program's indentation.
const std::string kSelect = "  [SQL] (TDvSQLBuilder(@)) SELECT ID,Name,City,Country FROM Customer\n";

// The program prints the logger's lines itself, between its own.
const std::string kStdout =
    "Database setup complete.\n"
    "  TCustomer: tracked by TDvMementoTracker through IDvMementoSource\n"
    "\n"
    "--- INSERT the customer ---\n"
    "Expected: an INSERT naming every column\n"
    "  [SQL] (TDvSQLBuilder(@)) INSERT INTO Customer (ID,Name,City,Country) VALUES (:ID,:Name,:City,:Country)\n"
    "\n"
    "--- Case 1: change one property and save ---\n"
    "Expected: a partial UPDATE with only the city column in its SET clause\n" +
    kSelect +
    "  Loaded: Name=\"Dana\" City=\"New York\"\n"
    "  GetDirtyFields: True, changed properties: (none)\n"
    "  GetDirtyFields: True, changed properties: City\n"
    "  [SQL] (TDvSQLBuilder(@)) UPDATE Customer SET City=:City WHERE (ID=:ID)\n"
    "  Statements logged during this save: 1\n"
    "\n"
    "--- Case 2: take a memento, edit, then cancel the edit ---\n"
    "Expected: no UPDATE at all, because nothing is left to write\n" +
    kSelect +
    "  Loaded: Name=\"Dana\" City=\"Chicago\"\n"
    "  GetDirtyFields: True, changed properties: Name,City\n"
    "  After the cancel: Name=\"Dana\" City=\"Chicago\"\n"
    "  GetDirtyFields: True, changed properties: (none)\n"
    "  Statements logged during this save: 0\n"
    "\n"
    "--- What the row holds now ---\n"
    "Expected: the city case 1 wrote, and no trace of the cancelled edit\n" +
    kSelect +
    "  Stored: Name=\"Dana\" City=\"Chicago\"\n"
    "\n"
    "Demo completed successfully.\n"
    "Notice: case 1 wrote one column; case 2 wrote nothing at all.\n";

// Gives the masking the one-argument form that ExpectLeftOverFileReplaced takes; the addresses
// collected are dropped.
std::string MaskAddress(const std::string& aText) {
  std::set<std::string> senders;
  return demotest::MaskBuilderAddress(aText, senders);
}

TEST(DemoQuessel, UndoesAnEditFromAMementoWritesNothingAndRemovesItsDatabase) {
  TTempDir dir;
  std::string out, err;
  ASSERT_EQ(0, RunDemo(kProgram, dir.Path().string(), out, err)) << err;
  std::set<std::string> senders;
  // GetDirtyFields prints True even when no property changed, so the list after it is what tells
  // an edit from none: City in case 1; Name,City and then (none) in case 2.
  EXPECT_EQ(kStdout, demotest::MaskBuilderAddress(out, senders));
  EXPECT_EQ(1u, senders.size());
  // The log lines reach the program through the logger's event only.
  EXPECT_EQ("", err);
  EXPECT_TRUE(demotest::DirEntries(dir.Path()).empty());
}

TEST(DemoQuessel, StartsFromAFreshDatabaseWhenAnOldFileIsLeft) {
  demotest::ExpectLeftOverFileReplaced(kProgram, kStdout, MaskAddress);
}

TEST(DemoQuessel, FailureInTheSetupIsReported) { demotest::ExpectSetupFailureReported(kProgram); }

}  // namespace
