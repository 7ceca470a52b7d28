// The DML statement builder: SELECT, INSERT, UPDATE, DELETE and the soft-delete UPDATE of a table
// from its field maps, with named parameters after the column names. Also the option and
// separator types that the DDL builder shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "Classes.h"
#include "Dorv.Driver.h"
#include "Dorv.Fields.h"
#include "Dorv.Registry.h"
#include "Dorv.Types.h"

enum TSeparatorType { stComma, stEqual, stAnd };
DV_ENUM(TSeparatorType, stComma, stEqual, stAnd)

enum TSQLBuildOption {
  sboSpaceAfterSeparator,  // ", " and " = " instead of "," and "="
  sboKeyWordsLowerCase,    // keywords in lower case
  sboQuoteIdentifiers,     // every table and column name quoted with QuoteChar
  sboAlwaysPrependTable    // every column qualified with its table
};
DV_ENUM(TSQLBuildOption, sboSpaceAfterSeparator, sboKeyWordsLowerCase, sboQuoteIdentifiers,
        sboAlwaysPrependTable)
using TSQLBuildOptions = TSet<TSQLBuildOption>;

enum TIdentifierType { itField, itTable };
DV_ENUM(TIdentifierType, itField, itTable)

enum TSQLSelectOption { soFieldListOnly, soPrependTable };
DV_ENUM(TSQLSelectOption, soFieldListOnly, soPrependTable)
using TSQLSelectOptions = TSet<TSQLSelectOption>;

enum TSQLInsertOption { ioSkipFieldList, ioPrependTable };
DV_ENUM(TSQLInsertOption, ioSkipFieldList, ioPrependTable)
using TSQLInsertOptions = TSet<TSQLInsertOption>;

enum TSQLUpdateOption { uoFieldListOnly, uoPrependTable, uoSkipWhere };
DV_ENUM(TSQLUpdateOption, uoFieldListOnly, uoPrependTable, uoSkipWhere)
using TSQLUpdateOptions = TSet<TSQLUpdateOption>;

enum TSQLDeleteOption { doPrependTable };
DV_ENUM(TSQLDeleteOption, doPrependTable)
using TSQLDeleteOptions = TSet<TSQLDeleteOption>;

enum TSQLWhereOption { woPrependTable };
DV_ENUM(TSQLWhereOption, woPrependTable)
using TSQLWhereOptions = TSet<TSQLWhereOption>;

enum TSQLConstraintType { ctPrimaryKey, ctForeignKey, ctUnique };
DV_ENUM(TSQLConstraintType, ctPrimaryKey, ctForeignKey, ctUnique)
using TSQLConstraintTypes = TSet<TSQLConstraintType>;

// Default longest string column of the DDL builder.
inline constexpr int32_t MaxStringLen = 32768;

// The class registry that a builder refers to, watched through the builder's free notification
// so that it is forgotten when destroyed; the global registry stands in while none is held. The
// builder hands its Notification calls on to Notification.
class TDvRegistryRef {
public:
  explicit TDvRegistryRef(TComponent* aWatcher) : FWatcher(aWatcher) {}
  TDvRegistryRef(const TDvRegistryRef&) = delete;
  TDvRegistryRef& operator=(const TDvRegistryRef&) = delete;
  ~TDvRegistryRef() { Set(nullptr); }

  TDvRegistry* Get() const { return FRegistry ? FRegistry : DvRegistry(); }
  void Set(TDvRegistry* aValue);
  void Notification(TComponent* aComponent, TOperation aOperation);

private:
  TComponent* FWatcher;
  TDvRegistry* FRegistry = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Builds the row-level statements. Column values are the parameters ":<column name>" (the name
// as stored, never quoted or qualified); the soft-delete value is ":sdparam". Every identifier
// written is checked for unsafe characters first. Each finished statement is logged at the SQL
// kind when that kind is active, also when it is taken from the builder's cache: a text is kept
// per statement, table, column names and options of the field maps, statement options, builder
// options, quote and driver state, and built again whenever any of them differs.

class TDvSQLBuilder : public TDvBaseComponent {
public:
  explicit TDvSQLBuilder(TComponent* aOwner = nullptr);
  ~TDvSQLBuilder() override;

  EDorvClass GetExceptionClass() const override { return EDorvSQL::StaticClass(); }

  // Appends the separator unless aText is empty; true when aText was not empty.
  virtual bool AddSep(std::string& aText, TSeparatorType aType);
  // Raises for an unsafe name (an unsafe pattern, or no plain identifier); then quotes with
  // QuoteChar (sboQuoteIdentifiers or aForce) or hands the name to the driver's
  // TransformIdentifier.
  virtual std::string MaybeQuoteIdentifier(const std::string& S, TIdentifierType aType, bool aForce);
  virtual std::string Keyword(TSQLKeyWord aKeyWord);
  virtual std::string GetParamName(TDvFieldMap* F);
  virtual TSQLWhereOptions UpdateToWhereOptions(TSQLUpdateOptions aUpdateOptions);
  virtual TSQLWhereOptions DeleteToWhereOptions(TSQLDeleteOptions aDeleteOptions);
  // ";", "'", "--", "/*", LF, CR.
  virtual TUTF8StringArray GetUnsafeIdentifierPatterns();

  // The driver's answers.
  virtual bool SupportsReturningClause();
  // " RETURNING a,b" of the auto-increment columns (identifiers, never qualified; the word stays
  // upper case); empty without RETURNING.
  virtual std::string GetReturningClause(const TDvFieldMapArray& aMap);
  virtual std::string GetPostInsertValueSQL();
  // GetPostInsertValueSQL, valid until the next call or a change of the builder's driver: a
  // built-in driver's text is kept (it depends on the driver's class alone) for a builder of
  // this class.
  const std::string& PostInsertValueSQL();
  // The sequence name must be safe, as any identifier written into a statement.
  virtual std::string GetSequenceNextValSQL(const std::string& aSequenceName);

  // Whether S holds none of GetUnsafeIdentifierPatterns and is a plain identifier; each distinct
  // name is checked once while the patterns are this class's own.
  bool IsSafeIdentifier(const std::string& S);

  virtual std::string GetSelectSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                   TSQLSelectOptions aSelectOptions = {});
  virtual std::string GetInsertSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                   TSQLInsertOptions aInsertOptions = {});
  virtual std::string GetUpdateSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                   TSQLUpdateOptions aUpdateOptions = {});
  virtual std::string GetDeleteSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                   TSQLDeleteOptions aDeleteOptions = {});
  virtual std::string GetSoftDeleteSQL(const std::string& aTable, const TDvFieldMapArray& aMap,
                                       TDvFieldMap* aSoftDeleteField);
  // "(k1=:k1) AND (k2=:k2)" of the key columns; empty when there are none. Not logged.
  std::string GetWhereKey(const std::string& aTable, const TDvFieldMapArray& aMap,
                          TSQLWhereOptions aWhereOptions = {});

  // The current driver, created for SQLDialect on first need (and then owned).
  TSQLDriver* GetDriver() { return FDriver.Get(); }
  TSQLDriver* Driver() { return GetDriver(); }
  // Borrows aValue (never freed by the builder) and takes its dialect; nil makes the next
  // GetDriver create an owned driver for the current dialect.
  void SetDriver(TSQLDriver* aValue) { FDriver.Set(aValue); }

  TSQLDialect SQLDialect() const { return FDriver.Dialect(); }
  // Frees an owned driver when the dialect changes; a borrowed driver stays.
  void SetSQLDialect(TSQLDialect aValue) { FDriver.SetDialect(aValue); }

  TSQLBuildOptions Options() const { return FOptions; }
  void SetOptions(TSQLBuildOptions aValue) { FOptions = aValue; }
  const std::string& QuoteChar() const { return FQuoteChar; }
  void SetQuoteChar(const std::string& aValue) { FQuoteChar = aValue; }

  // The referenced registry, or the global one when none is set (or it was destroyed).
  TDvRegistry* GetRegistry() const { return FRegistry.Get(); }
  void SetRegistry(TDvRegistry* aValue) { FRegistry.Set(aValue); }

  // A value that stays the same while the texts this builder hands out depend on nothing but
  // their arguments (options, quote, driver, dialect and reserved-word strategy unchanged):
  // statements built from equal arguments under one value are equal. Zero when the builder keeps
  // no texts (another class, another driver), which promises nothing.
  uint64_t TextGeneration();
  // Whether a statement handed out now would be written to the log.
  bool LogsSQL() const;

  DV_SERVICE_SINGLETON(TDvSQLBuilder)
  DV_PUBLISH(TDvSQLBuilder, TDvBaseComponent,
             DV_PROP_RW(Registry, GetRegistry, SetRegistry),
             DV_PROP_RW(Options, Options, SetOptions),
             DV_PROP_RW(QuoteChar, QuoteChar, SetQuoteChar),
             DV_PROP_RW(SQLDialect, SQLDialect, SetSQLDialect));

protected:
  void Notification(TComponent* aComponent, TOperation aOperation) override;
  // Raises SErrUnsafeIdentifier from aOperation when S holds an unsafe pattern or is no plain
  // identifier (IsPlainSQLIdentifier).
  void CheckSafeIdentifier(const std::string& S, const std::string& aOperation);
  // Writes aSQL to the logger at the SQL kind when that kind is active.
  void LogSQL(const std::string& aSQL);

private:
  class TStatementCache;
  class TCacheProbe;
  // Whether the statement texts may be kept: only by a builder of exactly this class with a
  // built-in driver, whose answers depend on nothing but the state compared.
  bool Caches();
  // Whether this builder is of exactly this class (then it has its cache of names and texts).
  bool OwnClass();

  TDvDriverHolder FDriver;
  // PostInsertValueSQL's text, and the driver and its class it was asked of (nil: not kept).
  std::string FPostInsertSQL;
  const TSQLDriver* FPostInsertDriver = nullptr;
  const std::type_info* FPostInsertType = nullptr;
  TDvRegistryRef FRegistry{this};
  TSQLBuildOptions FOptions;
  std::string FQuoteChar;
  std::unique_ptr<TStatementCache> FCache;
};

TDvSQLBuilder* DvSQLBuilder();
