// Schema versions of a migrated database: the tracking table that records each version applied,
// the committed transaction swap in which version rows and migration work run, and the schema
// migrator that brings a live database to the schema of the registries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Classes.h"
#include "Dorv.DDL.h"
#include "Dorv.Schema.h"
#include "Dorv.Types.h"
#include "Objects.h"

class TSQLConnection;
class TDvRegistry;
class TDvRelationRegistry;
class TDvManyToManyRegistry;

// The tracking table's default name. Its name begins with the framework prefix, so schema
// comparisons never report it.
inline constexpr const char* CMigrationTable = "_dorv_migrations";

// One row of the tracking table.
struct TDvMigrationRecord {
  int32_t Version = 0;
  std::string AppliedAt;  // "yyyy-mm-dd hh:nn:ss", local time of the insert
  std::string Description;
  bool operator==(const TDvMigrationRecord&) const = default;
};
using TDvMigrationArray = std::vector<TDvMigrationRecord>;

// Reads and writes the tracking table of one connection:
//   ID INTEGER PRIMARY KEY, Version INTEGER NOT NULL, AppliedAt TEXT NOT NULL, Description TEXT.
// The table name goes into the statements unquoted; a name holding an unsafe pattern (the DDL
// builder's list) raises EDorv before any statement is sent. Platform errors pass unchanged.
class TDvMigrationTracker : public TObject {
public:
  TDvMigrationTracker() = default;
  TDvMigrationTracker(TSQLConnection* AConnection, const std::string& ATableName)
      : FConnection(AConnection), FTableName(ATableName) {}

  // The database; a reference, not owned.
  TSQLConnection* Connection() const { return FConnection; }
  void SetConnection(TSQLConnection* AValue) { FConnection = AValue; }
  // The table name as set; empty means CMigrationTable.
  const std::string& ExplicitTableName() const { return FTableName; }
  void SetTableName(const std::string& AValue) { FTableName = AValue; }
  // The effective table name.
  std::string GetTableName() const;

  // Whether the connection lists the table (names compared upper-cased). Afterwards an active
  // current transaction of the connection is committed: the listing may have started it, and
  // whatever the caller had pending on it is committed with it.
  bool HasMigrationTable();
  // Creates the table through the DDL builder's ExecDDL when it is missing.
  void EnsureMigrationTable();
  // The largest version recorded; 0 without table or rows. Reads in a transaction of its own.
  int32_t GetCurrentVersion();
  // Inserts one row in the connection's current transaction and commits nothing.
  void RecordMigration(int32_t AVersion, const std::string& ADescription);
  // Every row in ascending version order; empty without table. Reads in a transaction of its own.
  TDvMigrationArray GetMigrationHistory();

  DV_CLASS(TDvMigrationTracker, TObject);

private:
  // The effective name, checked for use in SQL text.
  std::string SQLTableName(const char* AOperation) const;
  void CheckConnection(const char* AOperation) const;

  TSQLConnection* FConnection = nullptr;
  std::string FTableName;
};

// The local date and time as "yyyy-mm-dd hh:nn:ss".
std::string DvMigrationTimestamp();

// Runs AWork in a transaction of its own and commits it: an active current transaction of the
// connection is committed first; a new transaction becomes the connection's current one for the
// work; afterwards (also on failure) it is rolled back when still active, the previous
// transaction (possibly none) is put back, and the new one is freed. Errors pass unchanged.
void DvRunInCommittedTransaction(TSQLConnection* AConnection, const std::function<void()>& AWork);

// ---------------------------------------------------------------------------------------------
// Schema migrator

enum TMigrateOption {
  moPreview,          // write each generated statement to the logger (SQL kind) before it runs
  moDryRun,           // generate and log the statements; run nothing, record no version
  moAllowDropColumn,  // keep the drops of unmapped live columns
  moAllowDropTable    // keep the drops of unmapped live tables
};
DV_ENUM(TMigrateOption, moPreview, moDryRun, moAllowDropColumn, moAllowDropTable)
using TMigrateOptions = TSet<TMigrateOption>;

enum TGenerateSQLOption {
  gsoIncludeVersionTracking  // end the script with the INSERT of the version row
};
DV_ENUM(TGenerateSQLOption, gsoIncludeVersionTracking)
using TGenerateSQLOptions = TSet<TGenerateSQLOption>;

// A custom migration step: called with the connection and the target version of the running
// migration. Its statements on that connection run in a transaction the migrator commits.
using TDvMigrationStep = std::function<void(TSQLConnection* aConnection, int32_t aVersion)>;

struct TDvMigrationStepDef {
  int32_t FromVersion = 0;
  int32_t ToVersion = 0;
  TDvMigrationStep Step;
  std::string Description;
};
using TDvMigrationStepArray = std::vector<TDvMigrationStepDef>;

// The outcome of MigrateSchema.
struct TDvMigrationResult {
  int32_t DiffsFound = 0;           // difference items found, before the drop filter
  int32_t StatementsExecuted = 0;   // set once every statement ran; 0 when nothing ran
  int32_t CustomStepsExecuted = 0;  // custom steps that completed
  TUTF8StringArray SQL;             // the generated statements in execution order (dry runs too)
  int32_t VersionBefore = 0;        // the recorded version at the start, 0 when none
  int32_t VersionAfter = 0;         // the requested target, whatever happened
};

// Brings a live database to the schema of its registries and counts schema versions in the
// tracking table. Every DDL statement, every custom step and every version row runs in a
// platform transaction of its own that is committed at once: a migration is not one atomic
// unit, and a failure leaves what was committed before it. An active transaction of the
// connection is committed whenever the tracking table is looked for, right after the catalog
// is read, and before each custom step and each version row.
//
// The three registries are plain references: not owned, not watched, never replaced by the
// global services. All three are required and must outlive every operation that uses them.
// Each operation creates its tracker, builders and schema object and frees them before it
// returns, also on failure. The private DDL builders take the dialect detected from the
// connection and type columns through Registry.
class TDvSchemaMigrator : public TComponent {
public:
  explicit TDvSchemaMigrator(TComponent* AOwner = nullptr);
  ~TDvSchemaMigrator() override;

  // Raises the plain Exception "TDvSchemaMigrator: <property> not assigned" for the first of
  // Registry, RelationRegistry and M2MRegistry that is unset.
  virtual void CheckRegistries();
  // The registered steps for exactly this pair of versions, in registration order.
  virtual TDvMigrationStepArray FindMatchingSteps(int32_t AFromVersion, int32_t AToVersion);
  // Introspects the connection, compares it with the registries (DiffsFound), removes the drop
  // items AOptions does not allow and fills SQL with the statements.
  virtual void ComputeSchemaDiffs(TSQLConnection* AConnection, TMigrateOptions AOptions, TDvMigrationResult& AResult);
  // Runs SQL in order, each statement committed by itself; StatementsExecuted is set only when
  // all ran.
  virtual void ExecuteDDLStatements(TSQLConnection* AConnection, TDvMigrationResult& AResult);
  // Runs each step in a committed transaction of its own; a step that raises is rolled back and
  // its error passes on, the later steps do not run.
  virtual void ExecuteCustomSteps(TSQLConnection* AConnection, const TDvMigrationStepArray& ASteps,
                                  int32_t ATargetVersion, TDvMigrationResult& AResult);
  // Records ATargetVersion ("Migration to version %d") in a committed transaction of its own.
  virtual void RecordMigrationVersion(TSQLConnection* AConnection, int32_t ATargetVersion);
  // A new tracker on AConnection with GetEffectiveTableName; the caller frees it.
  virtual TDvMigrationTracker* CreateTracker(TSQLConnection* AConnection);

  // Adds a step for the exact pair of versions; no check for duplicates or order. An empty step
  // raises EDorv.
  void RegisterMigration(int32_t AFromVersion, int32_t AToVersion, const TDvMigrationStep& AStep,
                         const std::string& ADescription);
  // Creates every table (parents first) and what ASchemaOptions adds, each statement committed
  // by itself, then records version 1 ("Initial schema creation") without looking at the
  // current version.
  void CreateSchema(TSQLConnection* AConnection, TSQLCreateOptions ACreateOptions, TSchemaCreateOptions ASchemaOptions);
  // From the recorded version up to ATargetVersion: compare, run the statements, run the custom
  // steps registered for exactly (recorded, target), record the target. Nothing happens when the
  // recorded version is not below the target; there is no downgrade. The tracking table is
  // created when missing, also in a dry run.
  TDvMigrationResult MigrateSchema(TSQLConnection* AConnection, int32_t ATargetVersion, TMigrateOptions AOptions);
  // The statements MigrateSchema would run (only the drop options of AOptions count), without
  // log lines and without ComputeSchemaDiffs; with gsoIncludeVersionTracking followed by the
  // version row's INSERT with its values written in. Empty when the recorded version is not
  // below the target. Nothing but the tracking table's creation touches the database.
  TUTF8StringArray GenerateMigrationSQL(TSQLConnection* AConnection, int32_t ATargetVersion,
                                        TMigrateOptions AOptions, TGenerateSQLOptions AGenerateOptions);
  // MigrationTableName, or CMigrationTable when it is empty.
  std::string GetEffectiveTableName() const;

  // The registered steps in registration order.
  const TDvMigrationStepArray& Steps() const { return FSteps; }

  const std::string& MigrationTableName() const { return FMigrationTableName; }
  void SetMigrationTableName(const std::string& AValue) { FMigrationTableName = AValue; }
  TDvRegistry* Registry() const { return FRegistry; }
  void SetRegistry(TDvRegistry* AValue) { FRegistry = AValue; }
  TDvRelationRegistry* RelationRegistry() const { return FRelationRegistry; }
  void SetRelationRegistry(TDvRelationRegistry* AValue) { FRelationRegistry = AValue; }
  TDvManyToManyRegistry* M2MRegistry() const { return FM2MRegistry; }
  void SetM2MRegistry(TDvManyToManyRegistry* AValue) { FM2MRegistry = AValue; }

  DV_PUBLISH(TDvSchemaMigrator, TComponent,
             DV_PROP_RW(MigrationTableName, MigrationTableName, SetMigrationTableName),
             DV_PROP_RW(Registry, Registry, SetRegistry),
             DV_PROP_RW(RelationRegistry, RelationRegistry, SetRelationRegistry),
             DV_PROP_RW(M2MRegistry, M2MRegistry, SetM2MRegistry));

private:
  // A DDL builder without owner for the connection's dialect, typing through Registry.
  TDvDDLBuilder* NewDialectBuilder(TSQLConnection* AConnection) const;
  // Introspects the connection through ABuilder, commits the transaction the catalog was read
  // in, compares (ADiffsFound: the number of items) and filters: shared by ComputeSchemaDiffs
  // and GenerateMigrationSQL.
  TDvSchemaDiffArray LiveDifferences(TDvDDLBuilder* ABuilder, TSQLConnection* AConnection, TMigrateOptions AOptions,
                                     int32_t& ADiffsFound);
  static void CheckConnection(TSQLConnection* AConnection, const char* AOperation);

  std::string FMigrationTableName;
  TDvRegistry* FRegistry = nullptr;
  TDvRelationRegistry* FRelationRegistry = nullptr;
  TDvManyToManyRegistry* FM2MRegistry = nullptr;
  TDvMigrationStepArray FSteps;
};

// The drop filter and order of a migration: sdkDropColumn items are removed unless AOptions
// holds moAllowDropColumn, sdkDropTable items unless it holds moAllowDropTable; the other items
// keep their order, except that a table's index drops move in front of its first column drop
// (a column cannot be dropped while an index still uses it).
TDvSchemaDiffArray DvFilterMigrationDiffs(const TDvSchemaDiffArray& ADiffs, TMigrateOptions AOptions);
