// The DDL builder: turns the mapping metadata into data definition statements (column
// definitions, CREATE TABLE, foreign keys, junction tables, indexes) and runs them, each in a
// transaction of its own. It also orders the registered classes so that parents come first,
// creates a whole schema, writes the ALTER and DROP statements that change a live schema and
// turns the differences of a schema comparison into statements.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Classes.h"
#include "Dorv.Driver.h"
#include "Dorv.Fields.h"
#include "Dorv.M2M.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "Dorv.Schema.h"
#include "Dorv.Sql.h"
#include "Dorv.Types.h"
#include "SQLDB.h"

class TSQLConnection;

enum TSQLCreateOption {
  coForceQuotes,   // quote the table name and, in CREATE TABLE, the column names
  coForceNewLine,  // each column and the key constraint on a line of its own
  coIfNotExists    // CREATE TABLE IF NOT EXISTS
};
DV_ENUM(TSQLCreateOption, coForceQuotes, coForceNewLine, coIfNotExists)
using TSQLCreateOptions = TSet<TSQLCreateOption>;

enum TSchemaCreateOption {
  scoForeignKeys,    // after the tables, the foreign key of every relation
  scoIndexes,        // after the tables, the declared indexes
  scoJunctionTables  // last, the junction table of every many-to-many association
};
DV_ENUM(TSchemaCreateOption, scoForeignKeys, scoIndexes, scoJunctionTables)
using TSchemaCreateOptions = TSet<TSchemaCreateOption>;

// The number format of the literals written into DDL: "." as decimal separator and no
// thousands separator, whatever the locale.
struct TDvNumberFormat {
  char DecimalSeparator = '.';
  char ThousandSeparator = '\0';
};
extern const TDvNumberFormat SQLFormatSettings;

// The text of aValue with at most 15 significant digits in the shortest form ("2.5", "0.1",
// "1E20", "1.5E-7"), with aFormat's decimal separator; independent of the C locale.
std::string DvFloatToStr(double aValue, const TDvNumberFormat& aFormat = SQLFormatSettings);

// ---------------------------------------------------------------------------------------------
// A platform transaction of one piece of work's own on a connection, as DDL statements, schema
// reads and version rows take it. Begin starts it (made the connection's current transaction when
// aMakeCurrent); NewQuery gives a query on it; Commit closes that query and commits. When the
// scope ends, the query is freed, the transaction rolled back when still active and freed, and the
// connection's previous transaction put back; no error escapes from that cleanup.
class TDvOwnTransaction {
public:
  TDvOwnTransaction(TSQLConnection* aConnection, bool aMakeCurrent);
  TDvOwnTransaction(const TDvOwnTransaction&) = delete;
  TDvOwnTransaction& operator=(const TDvOwnTransaction&) = delete;
  ~TDvOwnTransaction() { Release(); }

  TSQLTransaction* Begin();
  TSQLQuery* NewQuery();
  void Commit();
  void Release() noexcept;

private:
  TSQLConnection* FConnection;
  TSQLTransaction* FSaved;
  bool FMakeCurrent;
  TOwned<TSQLTransaction> FTransaction;
  TOwned<TSQLQuery> FQuery;
};

// ---------------------------------------------------------------------------------------------
// Identifiers pass through MaybeQuoteIdentifier, which refuses unsafe names; keywords come from
// Keyword. Errors are raised as EDorvDDL with "<class>.<operation>: <reason>" and logged.

class TDvDDLBuilder : public TDvBaseComponent {
public:
  explicit TDvDDLBuilder(TComponent* aOwner = nullptr);
  ~TDvDDLBuilder() override;

  EDorvClass GetExceptionClass() const override { return EDorvDDL::StaticClass(); }

  // Text pieces. The comma separator carries its blank: ", " (",  " with sboSpaceAfterSeparator).
  virtual bool AddSep(std::string& aText, TSeparatorType aType);
  // Raises for a name holding an unsafe pattern or not a plain identifier (IsPlainSQLIdentifier);
  // then quotes with QuoteChar (sboQuoteIdentifiers or aForce) or hands the name to the driver's
  // TransformIdentifier.
  virtual std::string MaybeQuoteIdentifier(const std::string& S, TIdentifierType aType, bool aForce);
  virtual std::string Keyword(TSQLKeyWord aKeyword);

  // The driver's answers.
  virtual TSQLKeyWord GetBooleanKeyword();
  virtual TSQLKeyWord GetBlobKeyword();
  virtual TSQLKeyWord GetMemoKeyword();
  virtual std::string GetMemoSuffix();
  virtual bool NeedsFloatOverDecimal();
  virtual bool SupportsIfNotExists();

  // Column types of a field map; aTable is used in messages only.
  virtual std::string BlobField();
  virtual std::string MemoField();
  // A string list gives the memo type, a stream the blob type, a mapped class the type of its
  // referenced field (its NOT NULL, UNIQUE and DEFAULT belong to that field, not to this one).
  virtual std::string GetClassField(TDvFieldMap* AField, const std::string& ATable);
  virtual std::string GetFloatField(TDvFieldMap* AField, const std::string& ATable);
  virtual std::string GetStringField(TDvFieldMap* AField, const std::string& ATable);
  virtual std::string GetIntegerField(TDvFieldMap* AField, const std::string& ATable);
  virtual std::string GetBooleanField(TDvFieldMap* AField, const std::string& ATable);

  // PK: ATableName + PKSuffix; FK: FKPrefix + ATableName + "_" + AObjectName; unique:
  // UQPrefix + ATableName + "_" + AObjectName; each as a field identifier, not forced.
  virtual std::string GetConstraintName(const std::string& ATableName, const std::string& AObjectName,
                                        TSQLConstraintType AType);
  // ";", "'", "--", "/*", LF, CR.
  virtual TUTF8StringArray GetUnsafeIdentifierPatterns();

  // The column definition without the column name: the type, then NOT NULL, UNIQUE and DEFAULT.
  virtual std::string GetPropertyDefSQL(const std::string& ATable, TDvFieldMap* AField);

  // An auto-increment key: foAutoInc and foInKey.
  static bool IsAutoIncKey(const TDvFieldMap* AField);
  // The integer type of an auto-increment key column, as the catalog reports it: INTEGER, or
  // BIGINT for a 64-bit property on PostgreSQL, MySQL and Firebird, whose INTEGER holds 32 bits
  // (SQLite's INTEGER key holds 64 bits already).
  // CREATE TABLE, ADD COLUMN, ALTER COLUMN TYPE and the schema comparison all use it.
  std::string GetAutoIncKeyType(TDvFieldMap* AField);
  // The whole column definition of an auto-increment key after its name: SQLite
  // "INTEGER PRIMARY KEY", PostgreSQL "SERIAL PRIMARY KEY" (BIGSERIAL for BIGINT), MySQL
  // "INTEGER PRIMARY KEY AUTO_INCREMENT", Firebird "INTEGER NOT NULL PRIMARY KEY" (its generator
  // fills it), Firebird 3 "INTEGER GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY".
  std::string GetAutoIncKeyDefSQL(TDvFieldMap* AField);

  // CREATE TABLE of the field maps (nil entries are skipped). An empty APKConstraintName names
  // the key constraint by GetConstraintName.
  virtual std::string GetCreateSQL(const std::string& ATable, const TDvFieldMapArray& AMap,
                                   TSQLCreateOptions ACreateOptions = {});
  virtual std::string GetCreateSQL(const std::string& ATable, const TDvFieldMapArray& AMap,
                                   const std::string& APKConstraintName, TSQLCreateOptions ACreateOptions);

  // Runs one statement in a new transaction of its own and commits it; the connection's
  // previous transaction is back in place afterwards, also on failure. A database error is
  // raised as EDorvDDL with the database's message; other errors pass unchanged.
  virtual void ExecDDL(TSQLConnection* AConnection, const std::string& ASQL);
  virtual void CreateTable(TSQLConnection* AConnection, const std::string& ATable, const TDvFieldMapArray& AMap,
                           TSQLCreateOptions ACreateOptions = {});

  // ALTER TABLE child ADD CONSTRAINT n FOREIGN KEY (fk) REFERENCES parent(pk)[ ON DELETE CASCADE];
  // an empty AConstraintName gives FKPrefix + child + "_" + parent.
  virtual std::string GetAddForeignKeySQL(const std::string& AChildTable, const std::string& AFKFieldName,
                                          const std::string& AParentTable, const std::string& APKFieldName,
                                          bool ADBCascade, const std::string& AConstraintName);
  // The foreign key of ARelation, its column written as the child's field map spells it.
  virtual void CreateForeignKey(TSQLConnection* AConnection, TDvRelationDef* ARelation, TDvRegistry* ARegistry);
  // The junction table: both key columns typed like the keys they hold (bare types, NOT NULL),
  // a composite primary key and, with DBCascade, two inline foreign keys.
  virtual std::string GetCreateJunctionTableSQL(TDvManyToManyDef* ADef, TDvRegistry* ARegistry,
                                                TSQLCreateOptions ACreateOptions = {});
  virtual void CreateJunctionTable(TSQLConnection* AConnection, TDvManyToManyDef* ADef, TDvRegistry* ARegistry,
                                   TSQLCreateOptions ACreateOptions = {});
  // "CREATE INDEX i ON t (a, b)" (the words are literal); the column names are split at ",",
  // trimmed, and empty pieces skipped. A definition without any column name raises.
  virtual std::string GetCreateIndexSQL(const std::string& ATable, const TDvIndexDef& AIndex);
  virtual void CreateIndexes(TSQLConnection* AConnection, const std::string& ATable,
                             const TDvIndexDefArray& AIndexes);
  // The registered classes, parents before their children, otherwise in registration order
  // (first in, first out). Self-relations and relations with an unregistered class are left
  // out; a cycle raises. A nil relation registry counts as one without relations.
  virtual TClassArray GetCreationOrder(TDvRegistry* ARegistry, TDvRelationRegistry* ARelationRegistry);
  // The tables in creation order, then the indexes, the foreign keys and the junction tables
  // as the schema options ask; each statement commits by itself and the first failure stops.
  // Nil relation and many-to-many registries count as empty ones.
  virtual void CreateSchema(TSQLConnection* AConnection, TDvRegistry* ARegistry,
                            TDvRelationRegistry* ARelationRegistry, TDvManyToManyRegistry* AM2MRegistry,
                            TSQLCreateOptions ACreateOptions, TSchemaCreateOptions ASchemaOptions);

  // ALTER TABLE t ADD COLUMN c <definition>, the column named and defined by AField (NOT NULL,
  // UNIQUE and DEFAULT included; an auto-increment key as CREATE TABLE defines it). Firebird
  // writes ADD and DROP without COLUMN.
  virtual std::string GetAddColumnSQL(const std::string& ATable, TDvFieldMap* AField);
  // The drop statements name objects of the live schema: a name that is not a plain identifier
  // (letters, digits, "_" and "$", not starting with a digit or "$") is quoted, so that it cannot
  // read as more than one name.
  virtual std::string GetDropColumnSQL(const std::string& ATable, const std::string& AColumn);
  // The column AColumn gets the type of AField, without NOT NULL, UNIQUE and DEFAULT: MySQL
  // "ALTER TABLE t MODIFY COLUMN c type" (which redefines the whole column, so AField's NOT NULL
  // and DEFAULT follow the type there), others "ALTER TABLE t ALTER COLUMN c TYPE type".
  // SQLite raises.
  virtual std::string GetAlterColumnTypeSQL(const std::string& ATable, const std::string& AColumn,
                                            TDvFieldMap* AField);
  // "ALTER TABLE t ALTER COLUMN c DROP NOT NULL" or "... SET NOT NULL"; MySQL and SQLite raise.
  virtual std::string GetAlterColumnNullableSQL(const std::string& ATable, const std::string& AColumn,
                                                bool ANullable);
  virtual std::string GetDropTableSQL(const std::string& ATable);
  // DROP INDEX i; MySQL, where an index belongs to its table, "DROP INDEX i ON t" when ATable is
  // given.
  virtual std::string GetDropIndexSQL(const std::string& AIndexName, const std::string& ATable = std::string());
  // MySQL "ALTER TABLE t DROP FOREIGN KEY n", others "ALTER TABLE t DROP CONSTRAINT n".
  virtual std::string GetDropForeignKeySQL(const std::string& ATable, const std::string& AConstraintName);
  // One statement per difference item, at the item's index. Items that add something look up
  // what they name (table, column, index, relation, junction table) without regard to case,
  // first match in registration order; the first failure raises and nothing is returned.
  // ARegistry is required; nil relation and many-to-many registries count as empty ones.
  virtual TUTF8StringArray GenerateMigrationSQL(const TDvSchemaDiffArray& ADiffs, TDvRegistry* ARegistry,
                                                TDvRelationRegistry* ARelationRegistry,
                                                TDvManyToManyRegistry* AM2MRegistry);
  // The live schema as the driver reads it from the catalog; the caller owns the result.
  // Dialects without catalog support raise the driver's error.
  virtual TDvSchemaInfo* IntrospectSchema(TSQLConnection* AConnection);

  // The current driver, created for SQLDialect on first need (and then owned).
  TSQLDriver* GetDriver() { return FDriver.Get(); }
  // Borrows aValue (never freed by the builder) and takes its dialect.
  void SetDriver(TSQLDriver* AValue) { FDriver.Set(AValue); }

  // The referenced class registry (used to type class-valued columns), or the global one when
  // none is set or it was destroyed.
  TDvRegistry* GetRegistry() const { return FRegistry.Get(); }
  void SetRegistry(TDvRegistry* AValue) { FRegistry.Set(AValue); }

  TSQLBuildOptions Options() const { return FOptions; }
  void SetOptions(TSQLBuildOptions AValue) { FOptions = AValue; }
  const std::string& QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(const std::string& AValue) { FQuoteChar = AValue; }
  const std::string& PKSuffix() const { return FPKSuffix; }
  void SetPKSuffix(const std::string& AValue) { FPKSuffix = AValue; }
  const std::string& FKPrefix() const { return FFKPrefix; }
  void SetFKPrefix(const std::string& AValue) { FFKPrefix = AValue; }
  const std::string& UQPrefix() const { return FUQPrefix; }
  void SetUQPrefix(const std::string& AValue) { FUQPrefix = AValue; }
  int32_t DefaultStringFieldLength() const { return FDefaultStringFieldLength; }
  void SetDefaultStringFieldLength(int32_t AValue) { FDefaultStringFieldLength = AValue; }
  int32_t MaxStringFieldLength() const { return FMaxStringFieldLength; }
  void SetMaxStringFieldLength(int32_t AValue) { FMaxStringFieldLength = AValue; }
  TSQLDialect SQLDialect() const { return FDriver.Dialect(); }
  // Frees an owned driver when the dialect changes; a borrowed driver stays.
  void SetSQLDialect(TSQLDialect AValue) { FDriver.SetDialect(AValue); }

  DV_SERVICE_SINGLETON(TDvDDLBuilder)
  DV_PUBLISH(TDvDDLBuilder, TDvBaseComponent,
             DV_PROP_RW(Registry, GetRegistry, SetRegistry),
             DV_PROP_RW(Options, Options, SetOptions),
             DV_PROP_RW(QuoteChar, QuoteChar, SetQuoteChar),
             DV_PROP_RW(PKSuffix, PKSuffix, SetPKSuffix),
             DV_PROP_RW(FKPrefix, FKPrefix, SetFKPrefix),
             DV_PROP_RW(UQPrefix, UQPrefix, SetUQPrefix),
             DV_PROP_RW(DefaultStringFieldLength, DefaultStringFieldLength, SetDefaultStringFieldLength),
             DV_PROP_RW(MaxStringFieldLength, MaxStringFieldLength, SetMaxStringFieldLength),
             DV_PROP_RW(SQLDialect, SQLDialect, SetSQLDialect));

protected:
  // " COLUMN " after ADD and DROP of ALTER TABLE; Firebird has no such word there (" ").
  std::string ColumnWord();
  void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
  // The DEFAULT literal of a variant that is neither empty nor null.
  std::string DefaultLiteral(const Variant& AValue);
  // "ALTER TABLE t" with ATable quoted as a live name when aLive.
  std::string AlterTablePrefix(const std::string& ATable, bool aLive);
  // A name read from a live catalog: MaybeQuoteIdentifier, forced for a name that is not a plain
  // ASCII identifier; a name that no mapping could give is quoted after the pattern test alone.
  std::string LiveIdentifier(const std::string& S, TIdentifierType AType);
  // Raises SErrUnsafeIdentifier when S holds one of GetUnsafeIdentifierPatterns.
  void CheckUnsafePatterns(const std::string& S);

  TDvDriverHolder FDriver;
  TDvRegistryRef FRegistry{this};
  TSQLBuildOptions FOptions;
  std::string FQuoteChar;
  std::string FPKSuffix;
  std::string FFKPrefix;
  std::string FUQPrefix;
  int32_t FDefaultStringFieldLength;
  int32_t FMaxStringFieldLength;
  // Field maps whose class-valued type is being resolved, to stop at a reference cycle.
  std::vector<const TDvFieldMap*> FClassFieldChain;
};

TDvDDLBuilder* DvDDLBuilder();
