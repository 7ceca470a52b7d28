/*
 * Brings a live database to the registered schema and keeps the version reached in a tracking
 * table. A migration reads the recorded version, compares the live catalog with the registries,
 * turns the remaining differences into SQL, runs it, runs the matching custom steps and inserts
 * the version row last, so a failure on the way leaves the old version recorded. Version rows are
 * read in a private transaction but written in the connection's current one, which
 * DvRunInCommittedTransaction supplies and commits. The dry run and the script generator share the
 * comparison and stop before any schema change.
 */
#include "Dorv.Migration.h"

#include <cstdio>
#include <memory>

#include "Classes.h"
#include "Dorv.Consts.h"
#include "Dorv.DDL.h"
#include "Dorv.Driver.h"
#include "Dorv.Logging.h"
#include "Dorv.M2M.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "Dorv.Schema.h"
#include "SQLDB.h"

namespace {

const char* const kTrackerClass = "TDvMigrationTracker";
const char* const kMigratorClass = "TDvSchemaMigrator";

// Messages of the migrator.
const char* const kRegistryNotAssigned = "TDvSchemaMigrator: Registry not assigned";
const char* const kRelationRegistryNotAssigned = "TDvSchemaMigrator: RelationRegistry not assigned";
const char* const kM2MRegistryNotAssigned = "TDvSchemaMigrator: M2MRegistry not assigned";
const char* const kStepCallbackNil = "RegisterMigration: Migration step callback is nil";
const char* const kInitialDescription = "Initial schema creation";
const char* const kMigrationDescription = "Migration to version %d";
const char* const kNoDescription = "(no description)";
// Filled with table name, version, timestamp and version again, in that order. The values are
// literals because a script has no parameters to bind. For version 3 the description reads
// "Migration to version 3", the same text that kMigrationDescription gives, so both ways of
// recording leave matching rows.
const char* const kScriptVersionRow =
    "INSERT INTO %s (Version, AppliedAt, Description) VALUES (%d, '%s', 'Migration to version %d')";

// Log lines of a migration run.
const char* const kLogVersions = "MigrateSchema: current version %d, target version %d";
const char* const kLogUpToDate = "MigrateSchema: already at version %d, no migration needed";
const char* const kLogDiffs = "MigrateSchema: %d diffs found, %d after filtering";
const char* const kLogExecuted = "MigrateSchema: %d statements executed";
const char* const kLogSteps = "MigrateSchema: executing %d custom migration steps";
const char* const kLogStep = "MigrateSchema: custom step %d/%d: %s";
const char* const kLogDryRun = "MigrateSchema: dry-run complete, %d statements generated, %d custom steps registered";

// Asked before each info line so that its arguments are not built when nobody listens.
bool InfoActive() { return DvLogger()->IsKindActive(lkInfo); }

int32_t CountOf(size_t aSize) { return static_cast<int32_t>(aSize); }

// A read of the tracker's own: a query on a transaction of its own, with the connection as its
// database but not made its current transaction.
TSQLQuery* OpenOwnRead(TDvOwnTransaction& AScope, const std::string& ASQL) {
  // Callers take what they need from the returned query before they commit AScope, and they do not
  // free the query themselves.
  AScope.Begin();
  TSQLQuery* query = AScope.NewQuery();
  query->SetSQL(ASQL);
  query->Open();
  return query;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string DvMigrationTimestamp() {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  DecodeDateTime(Now(), year, month, day, hour, minute, second, msec);
  char buf[40];
  // Zero padding gives a fixed width of 19 characters, so these texts sort in clock order.
  // Milliseconds are decoded but dropped.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return buf;
}

void DvRunInCommittedTransaction(TSQLConnection* AConnection, const std::function<void()>& AWork) {
  if (!AConnection) throw EDorv(SErrExecutorNilConnection);
  TSQLTransaction* previous = AConnection->Transaction();
  // Committing before the swap keeps the caller's pending work even if AWork fails later; that
  // work can no longer be rolled back by the caller.
  if (previous && previous->Active()) previous->Commit();
  // The true makes the new transaction the connection's current one, which is where
  // RecordMigration finds it through Transaction(). The tracker's own reads pass false and leave
  // the current transaction alone.
  TDvOwnTransaction scope(AConnection, true);
  scope.Begin();
  if (AWork) AWork();
  // An exception from AWork skips this commit and leaves the rollback and the return of the
  // previous transaction to the destructor of scope. An empty AWork simply commits a transaction
  // without work.
  scope.Commit();
}

// ---------------------------------------------------------------------------------------------

std::string TDvMigrationTracker::GetTableName() const { return FTableName.empty() ? CMigrationTable : FTableName; }

void TDvMigrationTracker::CheckConnection(const char* AOperation) const {
  // AOperation carries the name of the public method into the error, so the message points at the
  // call that lacked a connection.
  if (!FConnection) DorvRaiseError(EDorv::StaticClass(), kTrackerClass, AOperation, SErrExecutorNilConnection);
}

std::string TDvMigrationTracker::SQLTableName(const char* AOperation) const {
  const std::string name = GetTableName();
  // A pattern found anywhere in the name rejects it, since the name is pasted into SQL and cannot
  // be bound as a parameter. Empty patterns are skipped because find reports an empty string in
  // every name.
  for (const std::string& pattern : DvUnsafeIdentifierPatterns())
    if (!pattern.empty() && name.find(pattern) != std::string::npos)
      DorvRaiseError(EDorv::StaticClass(), kTrackerClass, AOperation, SErrUnsafeIdentifier, {name});
  // Firebird's plain names begin with a letter; the default name is written quoted there, in
  // the upper case that Firebird gives plain names, so that it stays one table for every form.
  const TSQLDialect dialect = DetectDialectFromConnection(FConnection);
  // The default "_dorv_migrations" becomes "_DORV_MIGRATIONS" in double quotes here. A name that
  // starts with a letter is returned as it is, on Firebird too.
  if ((dialect == dFirebird || dialect == dFirebird3) && !name.empty() && name[0] == '_')
    return "\"" + UpperCase(name) + "\"";
  return name;
}

bool TDvMigrationTracker::HasMigrationTable() {
  CheckConnection("HasMigrationTable");
  TOwned<TStringList> names(new TStringList());
  FConnection->GetTableNames(names.get(), false);
  if (TSQLTransaction* current = FConnection->Transaction(); current && current->Active()) current->Commit();
  // Both sides are upper-cased because servers may list an unquoted name in another case than it
  // was written: a listed _DORV_MIGRATIONS still matches the lower-case default.
  const std::string wanted = UpperCase(GetTableName());
  for (int i = 0; i < names->Count(); ++i)
    if (UpperCase(names->Get(i)) == wanted) return true;
  return false;
}

void TDvMigrationTracker::EnsureMigrationTable() {
  static const char* const kOp = "EnsureMigrationTable";
  CheckConnection(kOp);
  // Checking the name ahead of the lookup means that an unsafe one raises before HasMigrationTable
  // can commit the caller's transaction.
  const std::string table = SQLTableName(kOp);
  // The CREATE TABLE below has no IF NOT EXISTS, so this test is what makes repeated calls
  // harmless.
  if (HasMigrationTable()) return;
  // No statement writes ID: the servers fill it as an auto-increment key (SQLite's INTEGER
  // PRIMARY KEY does that by itself); Firebird keeps long texts in text BLOBs.
  std::string id = "ID INTEGER PRIMARY KEY", text = "TEXT";
  // Dialects without a case, SQLite among them, keep the two defaults set above.
  switch (DetectDialectFromConnection(FConnection)) {
    case dPostGres: id = "ID SERIAL PRIMARY KEY"; break;
    case dMySQL: id = "ID INTEGER PRIMARY KEY AUTO_INCREMENT"; break;
    case dFirebird3:
      id = "ID INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
      text = "BLOB SUB_TYPE 1";
      break;
    case dFirebird: text = "BLOB SUB_TYPE 1"; break;
    default: break;
  }
  TOwned<TDvDDLBuilder> builder(new TDvDDLBuilder(nullptr));
  // On PostgreSQL with the default name this sends CREATE TABLE _dorv_migrations (ID SERIAL
  // PRIMARY KEY, Version INTEGER NOT NULL, AppliedAt TEXT NOT NULL, Description TEXT). Description
  // may be null, the timestamp may not.
  builder->ExecDDL(FConnection, "CREATE TABLE " + table + " (" + id + ", " + "Version INTEGER NOT NULL, " +
                                    "AppliedAt " + text + " NOT NULL, " + "Description " + text + ")");
}

int32_t TDvMigrationTracker::GetCurrentVersion() {
  static const char* const kOp = "GetCurrentVersion";
  CheckConnection(kOp);
  const std::string table = SQLTableName(kOp);
  // A database without the table counts as version 0, so a first migration to version 2 looks for
  // custom steps registered from 0 to 2.
  if (!HasMigrationTable()) return 0;
  TDvOwnTransaction scope(FConnection, false);
  // The maximum counts, not the newest row: rows inserted as 1, 3, 2 give 3.
  TSQLQuery* query = OpenOwnRead(scope, "SELECT MAX(Version) FROM " + table);
  int32_t result = 0;
  // MAX over an empty table still returns one row, holding NULL, so testing Eof alone would not
  // recognise a table without versions.
  if (!query->Eof() && !query->Fields()->Items(0)->IsNull()) result = query->Fields()->Items(0)->AsInteger();
  scope.Commit();
  return result;
}

// Does not look for the table itself, because that lookup would commit the very transaction the
// row belongs to. EnsureMigrationTable has to run earlier, and the caller has to commit
// afterwards, as both uses in the migrator do.
void TDvMigrationTracker::RecordMigration(int32_t AVersion, const std::string& ADescription) {
  static const char* const kOp = "RecordMigration";
  CheckConnection(kOp);
  const std::string table = SQLTableName(kOp);
  TOwned<TSQLQuery> query(new TSQLQuery(nullptr));
  query->SetDataBase(FConnection);
  query->SetTransaction(FConnection->Transaction());
  query->SetSQL("INSERT INTO " + table + " (Version, AppliedAt, Description) VALUES (:Version, :AppliedAt, :Description)");
  // Bound parameters let a description contain quotes without any escaping.
  query->ParamByName("Version")->SetAsInteger(AVersion);
  query->ParamByName("AppliedAt")->SetAsString(DvMigrationTimestamp());
  query->ParamByName("Description")->SetAsString(ADescription);
  query->ExecSQL();
}

TDvMigrationArray TDvMigrationTracker::GetMigrationHistory() {
  static const char* const kOp = "GetMigrationHistory";
  CheckConnection(kOp);
  const std::string table = SQLTableName(kOp);
  TDvMigrationArray result;
  if (!HasMigrationTable()) return result;
  TDvOwnTransaction scope(FConnection, false);
  // Rows that share a version, such as two version 1 rows left by repeated CreateSchema calls,
  // come back in no fixed order among themselves.
  for (TSQLQuery* query = OpenOwnRead(scope, "SELECT Version, AppliedAt, Description FROM " + table +
                                                 " ORDER BY Version");
       !query->Eof(); query->Next()) {
    TDvMigrationRecord record;
    record.Version = query->FieldByName("Version")->AsInteger();
    record.AppliedAt = query->FieldByName("AppliedAt")->AsString();
    record.Description = query->FieldByName("Description")->AsString();
    result.push_back(std::move(record));
  }
  // Comes after the loop because the query reads its rows in this transaction.
  scope.Commit();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Schema migrator

TDvSchemaDiffArray DvFilterMigrationDiffs(const TDvSchemaDiffArray& ADiffs, TMigrateOptions AOptions) {
  TDvSchemaDiffArray kept;
  kept.reserve(ADiffs.size());
  for (const TDvSchemaDiffItem& item : ADiffs) {
    // The options gate column and table drops alone. Index and foreign key drops pass this filter
    // whatever the options say, so an index can go while its unmapped column stays.
    if (item.Kind == sdkDropColumn && !AOptions.Contains(moAllowDropColumn)) continue;
    if (item.Kind == sdkDropTable && !AOptions.Contains(moAllowDropTable)) continue;
    kept.push_back(item);
  }
  // SQLite refuses to drop a column that an index still uses, and other databases drop or change
  // such an index along with the column, so that a DROP INDEX after it fails: each table's index
  // drops move in front of its first column drop.
  TDvSchemaDiffArray result;
  result.reserve(kept.size());
  std::vector<bool> moved(kept.size(), false);
  // For drop column A, drop column B and drop index X on one table, the first pass emits X and
  // then A, the second finds X already moved and emits B, and the third skips X. The result is X,
  // A, B.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (moved[i]) continue;
    const TDvSchemaDiffItem& item = kept[i];
    // Looking ahead is enough, since an index drop that stood earlier is already in the result.
    // Table names are compared without regard to case.
    if (item.Kind == sdkDropColumn)
      for (size_t j = i + 1; j < kept.size(); ++j)
        if (!moved[j] && kept[j].Kind == sdkDropIndex && SameText(kept[j].TableName, item.TableName)) {
          result.push_back(kept[j]);
          moved[j] = true;
        }
    result.push_back(item);
  }
  return result;
}

TDvSchemaMigrator::TDvSchemaMigrator(TComponent* AOwner) : TComponent(AOwner) {}

TDvSchemaMigrator::~TDvSchemaMigrator() = default;

void TDvSchemaMigrator::CheckConnection(TSQLConnection* AConnection, const char* AOperation) {
  if (!AConnection) DorvRaiseError(EDorv::StaticClass(), kMigratorClass, AOperation, SErrExecutorNilConnection);
}

std::string TDvSchemaMigrator::GetEffectiveTableName() const {
  return FMigrationTableName.empty() ? CMigrationTable : FMigrationTableName;
}

void TDvSchemaMigrator::CheckRegistries() {
  if (!FRegistry) throw Exception(kRegistryNotAssigned);
  if (!FRelationRegistry) throw Exception(kRelationRegistryNotAssigned);
  if (!FM2MRegistry) throw Exception(kM2MRegistryNotAssigned);
}

void TDvSchemaMigrator::RegisterMigration(int32_t AFromVersion, int32_t AToVersion, const TDvMigrationStep& AStep,
                                          const std::string& ADescription) {
  // Refused at registration because an empty callback would otherwise throw in the middle of a
  // migration, after its DDL statements were committed.
  if (!AStep) throw EDorv(kStepCallbackNil);
  FSteps.push_back(TDvMigrationStepDef{AFromVersion, AToVersion, AStep, ADescription});
}

TDvMigrationStepArray TDvSchemaMigrator::FindMatchingSteps(int32_t AFromVersion, int32_t AToVersion) {
  TDvMigrationStepArray result;
  // Steps are not chained: with 1 to 2 and 2 to 3 registered, a migration from 1 straight to 3
  // matches neither. The matches are copies, so a step that registers further steps while running
  // does not disturb the list being run.
  for (const TDvMigrationStepDef& def : FSteps)
    if (def.FromVersion == AFromVersion && def.ToVersion == AToVersion) result.push_back(def);
  return result;
}

TDvMigrationTracker* TDvSchemaMigrator::CreateTracker(TSQLConnection* AConnection) {
  return new TDvMigrationTracker(AConnection, GetEffectiveTableName());
}

TDvDDLBuilder* TDvSchemaMigrator::NewDialectBuilder(TSQLConnection* AConnection) const {
  // An open connection can tell its server's version (Firebird 3 from earlier Firebirds).
  if (!AConnection->Connected()) AConnection->Open();
  // TOwned frees the builder if detecting the dialect throws; release then passes ownership to the
  // caller.
  TOwned<TDvDDLBuilder> builder(new TDvDDLBuilder(nullptr));
  builder->SetSQLDialect(DetectDialectFromConnection(AConnection));
  builder->SetRegistry(FRegistry);
  return builder.release();
}

void TDvSchemaMigrator::CreateSchema(TSQLConnection* AConnection, TSQLCreateOptions ACreateOptions,
                                     TSchemaCreateOptions ASchemaOptions) {
  CheckRegistries();
  CheckConnection(AConnection, "CreateSchema");
  {
    // The connection's own dialect: the comparison of a later migration expects its types.
    TOwned<TDvDDLBuilder> builder(NewDialectBuilder(AConnection));
    builder->CreateSchema(AConnection, FRegistry, FRelationRegistry, FM2MRegistry, ACreateOptions, ASchemaOptions);
  }
  TOwned<TDvMigrationTracker> tracker(CreateTracker(AConnection));
  // Reached once the schema statements have succeeded, so a failed creation adds no version row.
  tracker->EnsureMigrationTable();
  // A database created this way starts at version 1: MigrateSchema to 1 returns at once, and to 2
  // it looks for steps registered from 1 to 2.
  DvRunInCommittedTransaction(AConnection, [&] { tracker->RecordMigration(1, kInitialDescription); });
}

TDvSchemaDiffArray TDvSchemaMigrator::LiveDifferences(TDvDDLBuilder* ABuilder, TSQLConnection* AConnection,
                                                      TMigrateOptions AOptions, int32_t& ADiffsFound) {
  TOwned<TDvSchemaInfo> live;
  if (AConnection->Transaction()) {
    live.reset(ABuilder->IntrospectSchema(AConnection));
    // Ends the transaction the catalog queries ran in.
    if (TSQLTransaction* current = AConnection->Transaction(); current && current->Active()) current->Commit();
  } else {
    // The catalog queries need a transaction: lend them one and commit it.
    DvRunInCommittedTransaction(AConnection, [&] { live.reset(ABuilder->IntrospectSchema(AConnection)); });
  }
  // The comparison gets the same builder that later generates the SQL, so column types are judged
  // in the dialect they will be written in.
  const TDvSchemaDiffArray diffs =
      TDvSchemaDiff::Compare(FRegistry, FRelationRegistry, FM2MRegistry, live.get(), ABuilder);
  // Counted ahead of both filters. With five differences, two of them column drops that are not
  // allowed, this reports 5 while three items are returned; foreign key items removed for SQLite
  // below are counted as well.
  ADiffsFound = CountOf(diffs.size());
  TDvSchemaDiffArray kept = DvFilterMigrationDiffs(diffs, AOptions);
  if (ABuilder->SQLDialect() == dSQLite) {
    // SQLite cannot add or drop a constraint of an existing table (and tables made here on SQLite
    // carry none): such items would fail every migration after its earlier statements ran.
    std::erase_if(kept, [](const TDvSchemaDiffItem& aItem) {
      return aItem.Kind == sdkAddForeignKey || aItem.Kind == sdkDropForeignKey;
    });
  }
  return kept;
}

void TDvSchemaMigrator::ComputeSchemaDiffs(TSQLConnection* AConnection, TMigrateOptions AOptions,
                                           TDvMigrationResult& AResult) {
  CheckConnection(AConnection, "ComputeSchemaDiffs");
  TOwned<TDvDDLBuilder> builder(NewDialectBuilder(AConnection));
  int32_t found = 0;
  const TDvSchemaDiffArray kept = LiveDifferences(builder.get(), AConnection, AOptions, found);
  AResult.DiffsFound = found;
  if (InfoActive()) DvLogger()->LogInfo(nullptr, kLogDiffs, {found, CountOf(kept.size())});
  // Replaces whatever SQL the result held. ExecuteDDLStatements later runs exactly this list, so a
  // dry run shows the same statements a real run would execute on an unchanged database.
  AResult.SQL = builder->GenerateMigrationSQL(kept, FRegistry, FRelationRegistry, FM2MRegistry);
}

void TDvSchemaMigrator::ExecuteDDLStatements(TSQLConnection* AConnection, TDvMigrationResult& AResult) {
  {
    TOwned<TDvDDLBuilder> builder(new TDvDDLBuilder(nullptr));
    // A statement that throws ends the loop with the earlier ones already committed. No version
    // has been recorded by then, so the next run compares the live schema afresh.
    for (const std::string& statement : AResult.SQL) builder->ExecDDL(AConnection, statement);
    AResult.StatementsExecuted = CountOf(AResult.SQL.size());
  }
  if (InfoActive()) DvLogger()->LogInfo(nullptr, kLogExecuted, {AResult.StatementsExecuted});
}

void TDvSchemaMigrator::ExecuteCustomSteps(TSQLConnection* AConnection, const TDvMigrationStepArray& ASteps,
                                           int32_t ATargetVersion, TDvMigrationResult& AResult) {
  if (ASteps.empty()) return;
  const int32_t count = CountOf(ASteps.size());
  if (InfoActive()) DvLogger()->LogInfo(nullptr, kLogSteps, {count});
  for (int32_t i = 0; i < count; ++i) {
    const TDvMigrationStepDef& def = ASteps[static_cast<size_t>(i)];
    // The placeholder serves the log line; the registered step keeps its empty description.
    const std::string description = def.Description.empty() ? kNoDescription : def.Description;
    if (InfoActive()) DvLogger()->LogInfo(nullptr, kLogStep, {i + 1, count, description});
    // If the second of three steps throws, the first stays committed but the version is not
    // recorded, so a rerun to the same target runs the first step again. Steps therefore need to
    // tolerate being repeated.
    DvRunInCommittedTransaction(AConnection, [&] { def.Step(AConnection, ATargetVersion); });
    ++AResult.CustomStepsExecuted;
  }
}

void TDvSchemaMigrator::RecordMigrationVersion(TSQLConnection* AConnection, int32_t ATargetVersion) {
  // Relies on MigrateSchema having created the tracking table already; nothing here checks for it.
  TOwned<TDvMigrationTracker> tracker(CreateTracker(AConnection));
  const std::string description = Format(kMigrationDescription, {ATargetVersion});
  DvRunInCommittedTransaction(AConnection, [&] { tracker->RecordMigration(ATargetVersion, description); });
}

TDvMigrationResult TDvSchemaMigrator::MigrateSchema(TSQLConnection* AConnection, int32_t ATargetVersion,
                                                    TMigrateOptions AOptions) {
  CheckRegistries();
  CheckConnection(AConnection, "MigrateSchema");
  TDvMigrationResult result;
  result.VersionAfter = ATargetVersion;

  TOwned<TDvMigrationTracker> tracker(CreateTracker(AConnection));
  // Must precede the version query and also runs for a dry run, so even that can create the
  // tracking table.
  tracker->EnsureMigrationTable();
  const int32_t current = tracker->GetCurrentVersion();
  result.VersionBefore = current;
  if (InfoActive()) DvLogger()->LogInfo(nullptr, kLogVersions, {current, ATargetVersion});

  // With version 3 recorded and 2 requested, the result returned here has VersionBefore 3,
  // VersionAfter 2 and no SQL, so VersionAfter alone does not tell what the database holds.
  if (current >= ATargetVersion) {
    if (InfoActive()) DvLogger()->LogInfo(nullptr, kLogUpToDate, {current});
    return result;
  }

  // Looked up before the dry-run exit because its log line reports how many steps would have run.
  const TDvMigrationStepArray steps = FindMatchingSteps(current, ATargetVersion);
  ComputeSchemaDiffs(AConnection, AOptions, result);

  // Either option writes the statements, and setting both still writes them once. Preview alone
  // then carries on to execute them.
  if ((AOptions.Contains(moPreview) || AOptions.Contains(moDryRun)) && DvLogger()->IsKindActive(lkSQL))
    for (const std::string& statement : result.SQL) DvLogger()->Log(nullptr, lkSQL, statement);

  if (AOptions.Contains(moDryRun)) {
    if (InfoActive())
      DvLogger()->LogInfo(nullptr, kLogDryRun, {CountOf(result.SQL.size()), CountOf(steps.size())});
    return result;
  }

  // The order matters: custom steps find the new tables and columns in place, but also find
  // allowed drops already done, so they cannot rescue data from a dropped column. The version row
  // follows once everything before it has succeeded.
  ExecuteDDLStatements(AConnection, result);
  ExecuteCustomSteps(AConnection, steps, ATargetVersion, result);
  RecordMigrationVersion(AConnection, ATargetVersion);
  return result;
}

TUTF8StringArray TDvSchemaMigrator::GenerateMigrationSQL(TSQLConnection* AConnection, int32_t ATargetVersion,
                                                         TMigrateOptions AOptions,
                                                         TGenerateSQLOptions AGenerateOptions) {
  CheckRegistries();
  CheckConnection(AConnection, "GenerateMigrationSQL");
  TUTF8StringArray result;
  TOwned<TDvMigrationTracker> tracker(CreateTracker(AConnection));
  tracker->EnsureMigrationTable();
  const int32_t current = tracker->GetCurrentVersion();
  // The script is empty here even with gsoIncludeVersionTracking, so an up-to-date database gets
  // no extra version row.
  if (current >= ATargetVersion) return result;

  TOwned<TDvDDLBuilder> builder(NewDialectBuilder(AConnection));
  int32_t found = 0;
  // The count in found is required by the call but not used, as this method returns statements
  // alone.
  const TDvSchemaDiffArray kept = LiveDifferences(builder.get(), AConnection, AOptions, found);
  result = builder->GenerateMigrationSQL(kept, FRegistry, FRelationRegistry, FM2MRegistry);
  // The row goes last, as in MigrateSchema. Its timestamp is the moment the script was generated,
  // not when it is run, and custom steps registered for this pair of versions leave no trace in
  // the script.
  if (AGenerateOptions.Contains(gsoIncludeVersionTracking))
    result.push_back(Format(kScriptVersionRow,
                            {GetEffectiveTableName(), ATargetVersion, DvMigrationTimestamp(), ATargetVersion}));
  return result;
}
