/*
 * Reads the tables of a live database from its catalog and compares them with what the registered
 * classes and relations call for. Each IntrospectSchema override runs a catalog reader, which
 * lists the tables and then fills in the columns, key, foreign keys and indexes of one after the
 * other. TDvSchemaDiff::Compare takes such a schema together with the three registries and a DDL
 * builder and returns the differences as a list; it changes neither side. The lookup helpers match
 * names with SameText, so case does not count, and type names are brought to a common spelling
 * before they are compared.
 */
#include "Dorv.Schema.h"

#include <cstdint>
#include <memory>

#include "Dorv.Consts.h"
#include "Dorv.DDL.h"
#include "Dorv.Driver.h"
#include "Dorv.Fields.h"
#include "Dorv.M2M.h"
#include "Dorv.Registry.h"
#include "Dorv.Relations.h"
#include "SQLDB.h"

// ---------------------------------------------------------------------------------------------
// Schema model

int32_t TDvSchemaInfo::FindTable(const std::string& AName) const {
  // The first match wins. Ignoring case lets a name that the server has folded still match:
  // CUSTOMER is found for Customer. The index holds as long as Tables is not changed.
  for (size_t i = 0; i < Tables.size(); ++i)
    if (SameText(Tables[i].TableName, AName)) return static_cast<int32_t>(i);
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Comparison helpers

void AddDiff(TDvSchemaDiffArray& ADiffs, TSchemaDiffKind AKind, const std::string& ATableName,
             const std::string& AColumnName, const std::string& ADetail) {
  // In Compare, the meaning of ADetail follows AKind: the index name for index items, the expected
  // and actual type for a type change, the wanted state for nullability, the parent table for a
  // missing foreign key and the constraint name for a surplus one. Table and column additions and
  // removals leave it empty.
  ADiffs.push_back(TDvSchemaDiffItem{AKind, ATableName, AColumnName, ADetail});
}

// Cuts a column definition down to its type. Each marker shortens the text further, so their order
// in the definition does not matter: "VARCHAR(80) DEFAULT 'x' NOT NULL" first loses " NOT NULL",
// then " DEFAULT 'x'", and "VARCHAR(80)" remains.
std::string ExtractBaseType(const std::string& AFullDef) {
  std::string text = AFullDef;
  for (const char* marker : {" NOT ", " UNIQUE", " DEFAULT "}) {
    // The search runs on an upper-case copy, but the cut is made in the original, which keeps its
    // spelling.
    const size_t pos = UpperCase(text).find(marker);
    if (pos != std::string::npos) text.erase(pos);
  }
  return Trim(text);
}

// An alias has to match the whole trimmed text, so "INTEGER" becomes "INT" while "CHARACTER
// VARYING(80)" stays as it is. There is a single pass: a new entry must map straight to the final
// name, not to the left side of another entry.
std::string NormalizeTypeName(const std::string& AType) {
  // The servers' catalogs name some types otherwise than CREATE TABLE spells them: the last three
  // are PostgreSQL's CHAR, MySQL's DOUBLE and Firebird's text BLOB.
  static const char* const kAliases[][2] = {
      {"INTEGER", "INT"},   {"BOOLEAN", "BOOL"},  {"CHARACTER VARYING", "VARCHAR"},
      {"INT4", "INT"},      {"INT8", "BIGINT"},   {"INT2", "SMALLINT"},
      {"REAL", "FLOAT"},    {"DOUBLE PRECISION", "FLOAT"}, {"CLOB", "TEXT"},
      {"CHARACTER", "CHAR"}, {"DOUBLE", "FLOAT"}, {"BLOB SUB_TYPE 1", "BLOB"}};
  const std::string text = UpperCase(Trim(AType));
  for (const auto& alias : kAliases)
    if (text == alias[0]) return alias[1];
  return text;
}

// Normalizing both sides makes "integer" and "INT4" equal, as both become "INT". A length in the
// text takes part in the comparison, so "VARCHAR(80)" and "VARCHAR(100)" differ.
bool TypesMatch(const std::string& AExpected, const std::string& AActual) {
  return NormalizeTypeName(AExpected) == NormalizeTypeName(AActual);
}

// Callers must test for -1 before they turn the result into an unsigned index.
int32_t FindColumnInTable(const TDvColumnInfoArray& AColumns, const std::string& AName) {
  for (size_t i = 0; i < AColumns.size(); ++i)
    if (SameText(AColumns[i].ColumnName, AName)) return static_cast<int32_t>(i);
  return -1;
}

int32_t FindIndexByName(const TDvIndexInfoArray& AIndexes, const std::string& AName) {
  for (size_t i = 0; i < AIndexes.size(); ++i)
    if (SameText(AIndexes[i].IndexName, AName)) return static_cast<int32_t>(i);
  return -1;
}

// A given constraint name is tried over the whole list before any column is looked at, so a name
// match near the end beats an earlier column match. The fallback by column and referenced table
// finds keys whose live name differs from the relation's, as with the names made up for SQLite.
int32_t FindFKByNameOrColumns(const TDvFKInfoArray& AFKs, const std::string& AConstraintName,
                              const std::string& AColumnName, const std::string& ARefTable) {
  if (!AConstraintName.empty())
    for (size_t i = 0; i < AFKs.size(); ++i)
      if (SameText(AFKs[i].ConstraintName, AConstraintName)) return static_cast<int32_t>(i);
  for (size_t i = 0; i < AFKs.size(); ++i)
    if (SameText(AFKs[i].ColumnName, AColumnName) && SameText(AFKs[i].ReferencedTable, ARefTable))
      return static_cast<int32_t>(i);
  return -1;
}

bool IsJunctionTable(const std::string& ATableName, TDvManyToManyRegistry* AM2MReg) {
  // Without a registry no table counts as a junction table; Compare itself refuses a null one
  // earlier.
  if (!AM2MReg) return false;
  for (int i = 0; i < AM2MReg->GetDefCount(); ++i)
    if (SameText(AM2MReg->GetDef(i)->JunctionTable(), ATableName)) return true;
  return false;
}

// StartsText ignores case, so the prefix is also recognized in names that a server has folded to
// upper case.
bool IsInternalTable(const std::string& ATableName) { return StartsText(CFrameworkTablePrefix, ATableName); }

// ---------------------------------------------------------------------------------------------
// Comparison

namespace {

// A relation whose class was never set gives no definition, and the callers then pass it over.
TPersisterDef* DefOfClass(TDvRegistry* ARegistry, TClass AClass) {
  return AClass ? ARegistry->FindPersister(AClass) : nullptr;
}

// Asks each definition for its effective name, so names derived from the persister or the class
// count as well as explicit ones.
bool IsMappedTable(TDvRegistry* ARegistry, const std::string& ATableName) {
  for (int i = 0; i < ARegistry->GetPersisterCount(); ++i)
    if (SameText(ARegistry->GetPersister(i)->GetTableName(), ATableName)) return true;
  return false;
}

bool IsDeclaredIndex(const TDvIndexDefArray& AIndexes, const std::string& AName) {
  for (const TDvIndexDef& index : AIndexes)
    if (SameText(index.IndexName, AName)) return true;
  return false;
}

// Live indexes that back a primary key or a UNIQUE constraint are never reported as surplus.
bool IsKeyBackedIndex(const std::string& AName) {
  // Decides by the name alone. SQLite calls the index behind a UNIQUE constraint something like
  // sqlite_autoindex_Customer_1; the upper-case copy makes the test independent of case.
  const std::string name = UpperCase(AName);
  return name.find("_PK") != std::string::npos || name.find("SQLITE_AUTOINDEX_") != std::string::npos;
}

// The column type the comparison expects for a field map: the type CREATE TABLE writes for it
// (an auto-increment key's is the builder's key type, SERIAL being an integer in PostgreSQL).
std::string ExpectedColumnType(TDvDDLBuilder* ABuilder, const std::string& ATable, TDvFieldMap* AField) {
  // For any other column the type is cut out of the definition that the builder writes, so the
  // comparison follows the builder and needs no type table of its own.
  if (TDvDDLBuilder::IsAutoIncKey(AField)) return ABuilder->GetAutoIncKeyType(AField);
  return ExtractBaseType(ABuilder->GetPropertyDefSQL(ATable, AField));
}

// Splits "VARCHAR(80)" into "VARCHAR" and 80; false when the type has no single length.
bool SplitLength(const std::string& AType, std::string& ABase, int64_t& ALength) {
  const size_t open = AType.find('(');
  // back() is reached only after a '(' was found, so the text cannot be empty there.
  if (open == std::string::npos || AType.back() != ')') return false;
  ABase = Trim(AType.substr(0, open));
  // For "VARCHAR(80)" open is 7 and the 11 - 7 - 2 = 2 characters from position 8 give "80". For
  // "DECIMAL(18,4)" the text "18,4" is no integer: the result is false although ABase is already
  // set, so callers must not use ABase then.
  return TryStrToInt64(AType.substr(open + 1, AType.size() - open - 2), ALength);
}

// The servers' catalogs give a character type's length apart from its name ("character
// varying" and 80): such a live type matches when name and length both do. A live type text
// that carries its own length is compared as it stands.
// A temporal type's "(3)" is its precision, which the catalogs give apart (MySQL's "datetime").
bool LiveTypeMatches(const std::string& AExpected, const TDvColumnInfo& ALive, const std::string& ALiveType) {
  // Equal texts settle it, which covers live types that carry their length. Otherwise the length
  // is taken off the expected type: "VARCHAR(80)" against "character varying" with MaxLength 80
  // gives the base "VARCHAR" and the length 80; the lengths agree and both names normalize to
  // "VARCHAR".
  if (TypesMatch(AExpected, ALiveType)) return true;
  std::string base;
  int64_t length = 0;
  if (ALiveType.find('(') != std::string::npos || !SplitLength(AExpected, base, length)) return false;
  // Without a live length just the three temporal types can still match, and their precision is
  // not compared: "DATETIME(3)" matches "datetime", while "VARCHAR(80)" does not match a "varchar"
  // of unknown length.
  if (ALive.MaxLength <= 0) {
    const std::string name = NormalizeTypeName(base);
    return (name == "DATETIME" || name == "TIMESTAMP" || name == "TIME") && TypesMatch(base, ALiveType);
  }
  return length == ALive.MaxLength && TypesMatch(base, ALiveType);
}

bool IsLiveKeyColumn(const TDvTableInfo& ALive, const std::string& AColumn) {
  for (const std::string& key : ALive.PrimaryKey)
    if (SameText(key, AColumn)) return true;
  return false;
}

// Compares in both directions: first each mapped field against the live columns, then each live
// column against the map. Type and nullability are checked one after the other, so one column can
// give two items.
void CompareColumns(TDvSchemaDiffArray& ADiffs, TDvDDLBuilder* ABuilder, const std::string& ATable,
                    const TDvFieldMapList* AMap, const TDvTableInfo& ALive) {
  if (AMap) {
    for (TDvFieldMap* field : *AMap) {
      const std::string column = field->GetFieldName();
      const int32_t index = FindColumnInTable(ALive.Columns, column);
      if (index < 0) {
        AddDiff(ADiffs, sdkAddColumn, ATable, column, "");
        // A missing column has no live type or nullability to compare.
        continue;
      }
      const TDvColumnInfo& live = ALive.Columns[static_cast<size_t>(index)];
      const std::string expectedType = ExpectedColumnType(ABuilder, ATable, field);
      const std::string liveType = Trim(live.DataType);
      if (!LiveTypeMatches(expectedType, live, liveType))
        AddDiff(ADiffs, sdkAlterColumnType, ATable, column, "expected=" + expectedType + " actual=" + liveType);
      // A key column's nullability is the primary key's business: servers make key columns NOT
      // NULL whatever the field says, and SQLite reports them nullable.
      if (field->HasOption(foInKey) && IsLiveKeyColumn(ALive, live.ColumnName)) continue;
      // A key field also gets here when its live column is not part of the live primary key. The
      // detail names the wanted state: a required field over a nullable column gives "NOT NULL",
      // an optional one over a NOT NULL column gives "NULL".
      const bool wantNotNull = field->HasOption(foRequired);
      if (wantNotNull != !live.IsNullable)
        AddDiff(ADiffs, sdkAlterColumnNullable, ATable, column, wantNotNull ? "NOT NULL" : "NULL");
    }
  }
  // These items carry the column name as the live table spells it.
  for (const TDvColumnInfo& live : ALive.Columns)
    if (!AMap || !AMap->FindByFieldName(live.ColumnName))
      AddDiff(ADiffs, sdkDropColumn, ATable, live.ColumnName, "");
}

// Matches indexes by name alone; their columns and uniqueness take no part, so a declared index
// whose name exists in the table gives no item.
void CompareIndexes(TDvSchemaDiffArray& ADiffs, const std::string& ATable, const TDvIndexDefArray& ADeclared,
                    const TDvTableInfo& ALive) {
  for (const TDvIndexDef& index : ADeclared)
    if (FindIndexByName(ALive.Indexes, index.IndexName) < 0) AddDiff(ADiffs, sdkAddIndex, ATable, "", index.IndexName);
  for (const TDvIndexInfo& live : ALive.Indexes) {
    // The exception applies to surplus indexes only: a declared index is looked up among all live
    // ones, including those that back a key.
    if (IsKeyBackedIndex(live.IndexName)) continue;
    if (!IsDeclaredIndex(ADeclared, live.IndexName)) AddDiff(ADiffs, sdkDropIndex, ATable, "", live.IndexName);
  }
}

}  // namespace

// Runs in passes, and the result keeps their order: missing tables, surplus tables, missing
// junction tables, columns and indexes table by table, missing foreign keys, surplus foreign keys.
// The later passes skip a mapped table that does not exist, so a table still to be created gives
// no column, index or foreign-key items.
TDvSchemaDiffArray TDvSchemaDiff::Compare(TDvRegistry* ARegistry, TDvRelationRegistry* ARelationRegistry,
                                          TDvManyToManyRegistry* AM2MRegistry, TDvSchemaInfo* AActual,
                                          TDvDDLBuilder* ADDLBuilder) {
  // Turns a null argument into an EDorv that names the parameter. All five are checked before the
  // first pass, because the passes and their helpers dereference them without a test.
  const auto nilCheck = [](const void* aArg, const char* aName) {
    if (!aArg) DorvRaiseError(EDorv::StaticClass(), "TDvSchemaDiff", "Compare", SErrNilArgument, {aName});
  };
  nilCheck(ARegistry, "ARegistry");
  nilCheck(ARelationRegistry, "ARelationRegistry");
  nilCheck(AM2MRegistry, "AM2MRegistry");
  nilCheck(AActual, "AActual");
  nilCheck(ADDLBuilder, "ADDLBuilder");

  TDvSchemaDiffArray result;
  const int defCount = ARegistry->GetPersisterCount();
  const int relationCount = ARelationRegistry->GetRelationCount();

  // Missing tables.
  for (int i = 0; i < defCount; ++i) {
    const std::string table = ARegistry->GetPersister(i)->GetTableName();
    if (!AActual->TableExists(table)) AddDiff(result, sdkAddTable, table, "", "");
  }

  // Surplus tables.
  for (const TDvTableInfo& live : AActual->Tables) {
    // Neither kind needs a mapped class, so the test below would report both as surplus.
    if (IsInternalTable(live.TableName) || IsJunctionTable(live.TableName, AM2MRegistry)) continue;
    if (!IsMappedTable(ARegistry, live.TableName)) AddDiff(result, sdkDropTable, live.TableName, "", "");
  }

  // Missing junction tables.
  for (int i = 0; i < AM2MRegistry->GetDefCount(); ++i) {
    // Only the presence of a junction table is checked here; its columns are compared just when a
    // class is mapped to the same table.
    const std::string& junction = AM2MRegistry->GetDef(i)->JunctionTable();
    if (!AActual->TableExists(junction)) AddDiff(result, sdkAddJunctionTable, junction, "", "");
  }

  // Columns and indexes of each mapped table that exists.
  for (int i = 0; i < defCount; ++i) {
    TPersisterDef* def = ARegistry->GetPersister(i);
    const std::string table = def->GetTableName();
    const int32_t liveIndex = AActual->FindTable(table);
    if (liveIndex < 0) continue;
    const TDvTableInfo& live = AActual->Tables[static_cast<size_t>(liveIndex)];
    CompareColumns(result, ADDLBuilder, table, def->FieldMap(), live);
    CompareIndexes(result, table, def->Indexes(), live);
  }

  // Missing foreign keys.
  for (int r = 0; r < relationCount; ++r) {
    const TDvRelationDef* relation = ARelationRegistry->GetRelation(r);
    TPersisterDef* child = DefOfClass(ARegistry, relation->ChildClass());
    TPersisterDef* parent = DefOfClass(ARegistry, relation->ParentClass());
    // The relation registry may have checked its classes against another class registry than
    // ARegistry, so a definition can be absent here. Such a relation has no table names to compare
    // and is passed over.
    if (!child || !parent) continue;
    const std::string childTable = child->GetTableName();
    const int32_t liveIndex = AActual->FindTable(childTable);
    if (liveIndex < 0) continue;
    const std::string parentTable = parent->GetTableName();
    // A relation keeps an empty constraint name after registration unless one is set, and is then
    // found by its column and parent table. The foreign keys searched are those of the child's
    // table, as that is where the column lives.
    if (FindFKByNameOrColumns(AActual->Tables[static_cast<size_t>(liveIndex)].ForeignKeys, relation->ConstraintName(),
                              relation->ForeignKeyFieldName(), parentTable) < 0)
      AddDiff(result, sdkAddForeignKey, childTable, relation->ForeignKeyFieldName(), "parent=" + parentTable);
  }

  // Surplus foreign keys.
  for (int i = 0; i < defCount; ++i) {
    const std::string table = ARegistry->GetPersister(i)->GetTableName();
    const int32_t liveIndex = AActual->FindTable(table);
    if (liveIndex < 0) continue;
    const TDvFKInfoArray& fks = AActual->Tables[static_cast<size_t>(liveIndex)].ForeignKeys;
    // One mark for each live foreign key, by position: a key that no relation accounts for stays
    // false and is reported as surplus. The relations are matched with the same function and
    // arguments as in the pass above, so a key that satisfied a relation there is claimed here.
    std::vector<bool> claimed(fks.size(), false);
    for (int r = 0; r < relationCount; ++r) {
      const TDvRelationDef* relation = ARelationRegistry->GetRelation(r);
      TPersisterDef* child = DefOfClass(ARegistry, relation->ChildClass());
      // The child is compared by table name and not by class, so that the relations of two classes
      // mapped to one table both claim its keys.
      if (!child || !SameText(child->GetTableName(), table)) continue;
      TPersisterDef* parent = DefOfClass(ARegistry, relation->ParentClass());
      if (!parent) continue;
      const int32_t fk = FindFKByNameOrColumns(fks, relation->ConstraintName(), relation->ForeignKeyFieldName(),
                                               parent->GetTableName());
      if (fk >= 0) claimed[static_cast<size_t>(fk)] = true;
    }
    // A class may be mapped to a junction table. The foreign keys there belong to the many-to-many
    // definition, which no relation describes, so all of them are claimed.
    if (IsJunctionTable(table, AM2MRegistry)) claimed.assign(fks.size(), true);
    for (size_t k = 0; k < fks.size(); ++k)
      if (!claimed[k]) AddDiff(result, sdkDropForeignKey, table, fks[k].ColumnName, fks[k].ConstraintName);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Catalog introspection. A reader lists the user tables on one query, then runs the per-table
// statements on a second; both use the connection's current transaction and start none of
// their own. Any error passes unchanged after the queries and the partly filled schema are
// freed.

namespace {

// A ' quoted literal with every ' doubled (and, for servers that read backslash escapes in
// literals, every \ doubled too).
std::string StringLiteral(const std::string& AText, bool ABackslashEscapes) {
  // Each character is appended once and a special one a second time: O'Neil becomes 'O''Neil'.
  // Without the doubling, a quote in a table name would end the literal early.
  std::string result = "'";
  for (char c : AText) {
    result += c;
    if (c == '\'' || (ABackslashEscapes && c == '\\')) result += c;
  }
  result += '\'';
  return result;
}

std::string TextOf(const TSQLQuery* AQuery, const char* AField) { return AQuery->FieldByName(AField)->AsString(); }

int32_t IntegerOf(const TSQLQuery* AQuery, const char* AField) { return AQuery->FieldByName(AField)->AsInteger(); }

// A length as a signed 32-bit number: catalogs report lengths beyond it (4294967295 for long
// texts), which are clamped.
int32_t LengthOf(const TSQLQuery* AQuery, const char* AField) {
  // 4294967295 becomes 2147483647, which LiveTypeMatches still sees as a positive length.
  const int64_t value = AQuery->FieldByName(AField)->AsLargeInt();
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A Boolean; the "t"/"f" texts of PostgreSQL's text protocol are understood too.
bool FlagOf(const TSQLQuery* AQuery, const char* AField) {
  const TField* field = AQuery->FieldByName(AField);
  // A null, and any text other than "t" or "f", is left to AsBoolean.
  if (!field->IsNull()) {
    const std::string text = field->AsString();
    if (SameText(text, "t")) return true;
    if (SameText(text, "f")) return false;
  }
  return field->AsBoolean();
}

// The caller takes over the query; until then TOwned frees it should one of the setters raise an
// error.
TSQLQuery* NewCatalogQuery(TSQLConnection* AConnection) {
  TOwned<TSQLQuery> query(new TSQLQuery(nullptr));
  query->SetDataBase(AConnection);
  query->SetTransaction(AConnection->Transaction());
  return query.release();
}

// Callers close a query before they hand it in again with another statement.
void OpenCatalog(TSQLQuery* AQuery, const std::string& ASQL) {
  AQuery->SetSQL(ASQL);
  AQuery->Open();
}

// Fixes the order of an introspection, first all table names, then the details of each table, and
// leaves the statements to its descendants.
class TCatalogReader {
public:
  virtual ~TCatalogReader() = default;

  // The caller owns the returned schema. A null connection is refused before anything is created.
  TDvSchemaInfo* Read(TSQLConnection* AConnection) {
    if (!AConnection) throw EDorv(SErrExecutorNilConnection);
    // Declared before the queries, so that an error destroys them first and the schema last.
    TOwned<TDvSchemaInfo> schema(new TDvSchemaInfo());
    TOwned<TSQLQuery> tables(NewCatalogQuery(AConnection));
    OpenCatalog(tables.get(), TableListSQL());
    for (; !tables->Eof(); tables->Next()) {
      TDvTableInfo table;
      table.TableName = tables->Fields()->Items(0)->AsString();
      schema->Tables.push_back(std::move(table));
    }
    // The names are all collected by now; closing the list query frees it to serve as AOther
    // below.
    tables->Close();
    TOwned<TSQLQuery> details(NewCatalogQuery(AConnection));
    // The entries are taken by reference and filled in place; a copy would lose what ReadTable
    // adds.
    for (TDvTableInfo& table : schema->Tables) ReadTable(tables.get(), details.get(), table);
    details.reset();
    tables.reset();
    return schema.release();
  }

protected:
  // The statement must give the table name as its first column, since Read takes it by position.
  virtual std::string TableListSQL() const = 0;
  // Fills the columns, key, foreign keys and indexes of ATable; AOther is free for statements
  // that run while ADetails is open.
  virtual void ReadTable(TSQLQuery* AOther, TSQLQuery* ADetails, TDvTableInfo& ATable) = 0;
};

// SQLite: the catalog pragmas, with the table name as a quoted identifier.
class TSQLiteCatalogReader : public TCatalogReader {
public:
  // Keeps a reference, so the driver must outlive the reader.
  explicit TSQLiteCatalogReader(const TSQLDriver& ADriver) : FDriver(ADriver) {}

protected:
  std::string TableListSQL() const override {
    // '!' makes the underscores literal. Unescaped, 'sqlite_%' would also hide a user table called
    // "sqlitex1".
    return "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!' AND "
           "name NOT LIKE '!_dorv!_%' ESCAPE '!' ORDER BY name";
  }

  void ReadTable(TSQLQuery* AOther, TSQLQuery* ADetails, TDvTableInfo& ATable) override {
    const std::string table = FDriver.QuoteIdentifier(ATable.TableName);

    OpenCatalog(ADetails, "PRAGMA table_info(" + table + ")");
    for (; !ADetails->Eof(); ADetails->Next()) {
      TDvColumnInfo column;
      column.ColumnName = TextOf(ADetails, "name");
      column.DataType = TextOf(ADetails, "type");
      column.IsNullable = IntegerOf(ADetails, "notnull") == 0;
      column.DefaultValue = TextOf(ADetails, "dflt_value");
      column.MaxLength = 0;
      // Key columns in column order, not in the order "pk" numbers them.
      if (IntegerOf(ADetails, "pk") > 0) ATable.PrimaryKey.push_back(column.ColumnName);
      // Moved only after the name has been copied into PrimaryKey, as the move may leave column
      // without it.
      ATable.Columns.push_back(std::move(column));
    }
    ADetails->Close();

    OpenCatalog(ADetails, "PRAGMA foreign_key_list(" + table + ")");
    for (; !ADetails->Eof(); ADetails->Next()) {
      TDvFKInfo fk;
      fk.ReferencedTable = TextOf(ADetails, "table");
      // SQLite keeps no usable constraint names: the name is made up from the two tables.
      fk.ConstraintName = "fk_" + LowerCase(ATable.TableName) + "_" + LowerCase(fk.ReferencedTable);
      fk.ColumnName = TextOf(ADetails, "from");
      fk.ReferencedColumn = TextOf(ADetails, "to");
      fk.OnDelete = TextOf(ADetails, "on_delete");
      ATable.ForeignKeys.push_back(std::move(fk));
    }
    ADetails->Close();

    OpenCatalog(ADetails, "PRAGMA index_list(" + table + ")");
    for (; !ADetails->Eof(); ADetails->Next()) {
      const std::string name = TextOf(ADetails, "name");
      // Leaves out the index behind the primary key. Those behind UNIQUE constraints stay in the
      // list, and IsKeyBackedIndex later keeps them from being reported as surplus.
      if (TextOf(ADetails, "origin") == "pk") continue;
      TDvIndexInfo index;
      index.IndexName = name;
      index.IsUnique = IntegerOf(ADetails, "unique") != 0;
      // ADetails still stands on a row of the index list; running this statement on it would lose
      // the remaining indexes.
      OpenCatalog(AOther, "PRAGMA index_info(" + FDriver.QuoteIdentifier(name) + ")");
      for (; !AOther->Eof(); AOther->Next()) index.Columns.push_back(TextOf(AOther, "name"));
      AOther->Close();
      ATable.Indexes.push_back(std::move(index));
    }
    ADetails->Close();
  }

private:
  const TSQLDriver& FDriver;
};

// How a catalog reports a nullable column: by the text "YES" or by the integer 1. Any other value
// is read as NOT NULL.
enum TNullableRule { nrYesText, nrIntegerOne };
// How a catalog reports a unique index: by a "non unique" number that is 0, by a Boolean, or by an
// integer flag that is 1.
enum TUniqueRule { urNonUniqueZero, urBoolean, urIntegerOne };

// The statements of a server catalog and the result columns they are read from. Each per-table
// statement is the prefix, the table name as a string literal, a blank and the suffix.
struct TServerCatalog {
  const char* TableList;
  // Ends in a comparison that still lacks its right side, which the table name literal then
  // supplies.
  const char* ColumnsPrefix;
  const char* ColumnsSuffix;
  // This and the other column entries must equal the names or aliases in their statement, because
  // the values are fetched with FieldByName.
  const char* ColumnName;
  const char* ColumnType;
  const char* ColumnNullable;
  const char* ColumnDefault;
  const char* ColumnLength;
  TNullableRule Nullable;
  // The key statement has no column entry: the key column is read by position and must come first,
  // in key order.
  const char* KeyPrefix;
  const char* KeySuffix;
  const char* FKPrefix;
  const char* FKSuffix;
  const char* FKName;
  const char* FKColumn;
  const char* FKRefTable;
  const char* FKRefColumn;
  const char* FKDeleteRule;
  const char* IndexPrefix;
  // Has to sort the rows by index and then by position within it, since ReadTable groups
  // neighbouring rows by name.
  const char* IndexSuffix;
  const char* IndexName;
  const char* IndexUnique;
  const char* IndexColumn;
  TUniqueRule Unique;
  // Must fit the way the server reads string literals: MySQL takes a backslash as an escape by
  // default, so it has to be doubled there.
  bool BackslashEscapes;
};

// Framework tables are filtered with their prefix's underscores escaped: a bare "_" of LIKE
// matches any character, which would hide user tables such as "adorvx".
#define DV_NOT_FRAMEWORK_TABLE(col) col " NOT LIKE '!_dorv!_%' ESCAPE '!'"

// The key query joins the key columns by table too: every MySQL primary key is named PRIMARY.
// Indexes that the server made for a UNIQUE column or a foreign key carry that constraint's
// name and are left out, as the other servers' queries leave out the indexes of constraints.
const TServerCatalog kMySQLCatalog{
    .TableList = "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE() AND "
                 "table_type='BASE TABLE' AND " DV_NOT_FRAMEWORK_TABLE("table_name") " ORDER BY table_name",
    .ColumnsPrefix = "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length FROM "
                     "information_schema.columns WHERE table_schema=DATABASE() AND table_name=",
    .ColumnsSuffix = "ORDER BY ordinal_position",
    .ColumnName = "column_name",
    .ColumnType = "data_type",
    .ColumnNullable = "is_nullable",
    .ColumnDefault = "column_default",
    .ColumnLength = "character_maximum_length",
    .Nullable = nrYesText,
    .KeyPrefix = "SELECT kcu.column_name FROM information_schema.table_constraints tc JOIN "
                 "information_schema.key_column_usage kcu ON tc.constraint_name=kcu.constraint_name AND "
                 "tc.table_schema=kcu.table_schema AND tc.table_name=kcu.table_name WHERE "
                 "tc.table_schema=DATABASE() AND tc.table_name=",
    .KeySuffix = "AND tc.constraint_type='PRIMARY KEY' ORDER BY kcu.ordinal_position",
    .FKPrefix = "SELECT tc.constraint_name, kcu.column_name, kcu.referenced_table_name, kcu.referenced_column_name, "
                "rc.delete_rule FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage "
                "kcu ON tc.constraint_name=kcu.constraint_name AND tc.table_schema=kcu.table_schema JOIN "
                "information_schema.referential_constraints rc ON tc.constraint_name=rc.constraint_name AND "
                "tc.table_schema=rc.constraint_schema WHERE tc.table_schema=DATABASE() AND tc.table_name=",
    .FKSuffix = "AND tc.constraint_type='FOREIGN KEY'",
    .FKName = "constraint_name",
    .FKColumn = "column_name",
    .FKRefTable = "referenced_table_name",
    .FKRefColumn = "referenced_column_name",
    .FKDeleteRule = "delete_rule",
    .IndexPrefix = "SELECT index_name, non_unique, column_name FROM information_schema.statistics s WHERE "
                   "table_schema=DATABASE() AND table_name=",
    .IndexSuffix = "AND index_name<>'PRIMARY' AND NOT EXISTS (SELECT 1 FROM information_schema.table_constraints c "
                   "WHERE c.table_schema=s.table_schema AND c.table_name=s.table_name AND "
                   "c.constraint_name=s.index_name AND c.constraint_type IN ('UNIQUE','FOREIGN KEY')) "
                   "ORDER BY index_name, seq_in_index",
    .IndexName = "index_name",
    .IndexUnique = "non_unique",
    .IndexColumn = "column_name",
    .Unique = urNonUniqueZero,
    .BackslashEscapes = true};

// Foreign keys are read from pg_constraint, which ties each one to its own table: constraint
// names are unique per table only, so joining the information schema's views by name mixes up
// two tables' keys of one name.
const TServerCatalog kPostgreSQLCatalog{
    .TableList = "SELECT table_name FROM information_schema.tables WHERE table_schema='public' AND "
                 "table_type='BASE TABLE' AND " DV_NOT_FRAMEWORK_TABLE("table_name") " ORDER BY table_name",
    .ColumnsPrefix = "SELECT column_name, data_type, is_nullable, column_default, character_maximum_length FROM "
                     "information_schema.columns WHERE table_schema='public' AND table_name=",
    .ColumnsSuffix = "ORDER BY ordinal_position",
    .ColumnName = "column_name",
    .ColumnType = "data_type",
    .ColumnNullable = "is_nullable",
    .ColumnDefault = "column_default",
    .ColumnLength = "character_maximum_length",
    .Nullable = nrYesText,
    .KeyPrefix = "SELECT kcu.column_name FROM information_schema.table_constraints tc JOIN "
                 "information_schema.key_column_usage kcu ON tc.constraint_name=kcu.constraint_name AND "
                 "tc.table_schema=kcu.table_schema AND tc.table_name=kcu.table_name WHERE "
                 "tc.table_schema='public' AND tc.table_name=",
    .KeySuffix = "AND tc.constraint_type='PRIMARY KEY' ORDER BY kcu.ordinal_position",
    .FKPrefix = "SELECT c.conname AS constraint_name, a.attname AS column_name, rt.relname AS ref_table, "
                "ra.attname AS ref_column, CASE c.confdeltype WHEN 'c' THEN 'CASCADE' WHEN 'n' THEN 'SET NULL' "
                "WHEN 'd' THEN 'SET DEFAULT' WHEN 'r' THEN 'RESTRICT' ELSE 'NO ACTION' END AS delete_rule "
                "FROM pg_catalog.pg_constraint c JOIN pg_catalog.pg_class t ON c.conrelid=t.oid "
                "JOIN pg_catalog.pg_namespace ns ON t.relnamespace=ns.oid "
                "JOIN pg_catalog.pg_class rt ON c.confrelid=rt.oid "
                "CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY AS k(col, refcol, pos) "
                "JOIN pg_catalog.pg_attribute a ON a.attrelid=t.oid AND a.attnum=k.col "
                "JOIN pg_catalog.pg_attribute ra ON ra.attrelid=rt.oid AND ra.attnum=k.refcol "
                "WHERE ns.nspname='public' AND t.relname=",
    .FKSuffix = "AND c.contype='f' ORDER BY c.conname, k.pos",
    .FKName = "constraint_name",
    .FKColumn = "column_name",
    .FKRefTable = "ref_table",
    .FKRefColumn = "ref_column",
    .FKDeleteRule = "delete_rule",
    .IndexPrefix = "SELECT ic.relname AS index_name, ix.indisunique AS is_unique, a.attname AS col_name FROM "
                   "pg_catalog.pg_index ix JOIN pg_catalog.pg_class tc ON ix.indrelid=tc.oid JOIN "
                   "pg_catalog.pg_class ic ON ix.indexrelid=ic.oid JOIN pg_catalog.pg_namespace ns ON "
                   "tc.relnamespace=ns.oid JOIN pg_catalog.pg_attribute a ON a.attrelid=tc.oid AND "
                   "a.attnum=ANY(ix.indkey) WHERE ns.nspname='public' AND tc.relname=",
    .IndexSuffix = "AND NOT ix.indisprimary "
                   "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint c "
                   "  WHERE c.conindid=ix.indexrelid AND c.contype IN ('p','u')) "
                   "ORDER BY ic.relname, array_position(ix.indkey, a.attnum)",
    .IndexName = "index_name",
    .IndexUnique = "is_unique",
    .IndexColumn = "col_name",
    .Unique = urBoolean,
    .BackslashEscapes = false};

// Firebird pads the names in its system tables with blanks and stores unquoted names in upper
// case, hence the TRIM calls and the upper-case prefix. STARTING WITH knows no wildcards, so the
// underscores need no escape. Types are stored as numbers, which the CASE turns into names; one it
// does not list comes out as its digits. The null flag marks NOT NULL and is therefore inverted,
// so that 1 means nullable as nrIntegerOne expects.
const TServerCatalog kFirebird3Catalog{
    .TableList = "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG=0 AND RDB$VIEW_BLR IS "
                 "NULL AND TRIM(RDB$RELATION_NAME) NOT STARTING WITH '_DORV_' ORDER BY RDB$RELATION_NAME",
    .ColumnsPrefix =
        "SELECT TRIM(rf.RDB$FIELD_NAME) AS col_name, TRIM(CASE f.RDB$FIELD_TYPE WHEN 7 THEN 'SMALLINT' WHEN 8 THEN "
        "'INTEGER' WHEN 16 THEN 'BIGINT' WHEN 10 THEN 'FLOAT' WHEN 27 THEN 'DOUBLE PRECISION' WHEN 37 THEN 'VARCHAR' "
        "WHEN 14 THEN 'CHAR' WHEN 12 THEN 'DATE' WHEN 13 THEN 'TIME' WHEN 35 THEN 'TIMESTAMP' WHEN 261 THEN 'BLOB' "
        "WHEN 23 THEN 'BOOLEAN' ELSE CAST(f.RDB$FIELD_TYPE AS VARCHAR(20)) END) AS data_type, CASE WHEN "
        "rf.RDB$NULL_FLAG=1 THEN 0 ELSE 1 END AS is_nullable, COALESCE(rf.RDB$DEFAULT_SOURCE,'') AS dflt_value, "
        "COALESCE(f.RDB$CHARACTER_LENGTH,0) AS max_len FROM RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON "
        "rf.RDB$FIELD_SOURCE=f.RDB$FIELD_NAME WHERE rf.RDB$RELATION_NAME=",
    .ColumnsSuffix = "ORDER BY rf.RDB$FIELD_POSITION",
    .ColumnName = "col_name",
    .ColumnType = "data_type",
    .ColumnNullable = "is_nullable",
    .ColumnDefault = "dflt_value",
    .ColumnLength = "max_len",
    .Nullable = nrIntegerOne,
    .KeyPrefix = "SELECT TRIM(sg.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$INDEX_SEGMENTS sg ON "
                 "rc.RDB$INDEX_NAME=sg.RDB$INDEX_NAME WHERE rc.RDB$RELATION_NAME=",
    .KeySuffix = "AND rc.RDB$CONSTRAINT_TYPE='PRIMARY KEY' "
                 "ORDER BY sg.RDB$FIELD_POSITION",
    .FKPrefix = "SELECT TRIM(rc.RDB$CONSTRAINT_NAME) AS fk_name, TRIM(sg.RDB$FIELD_NAME) AS fk_col, "
                "TRIM(rc2.RDB$RELATION_NAME) AS ref_table, TRIM(sg2.RDB$FIELD_NAME) AS ref_col, "
                "TRIM(refc.RDB$DELETE_RULE) AS del_rule FROM RDB$RELATION_CONSTRAINTS rc JOIN RDB$INDEX_SEGMENTS sg "
                "ON rc.RDB$INDEX_NAME=sg.RDB$INDEX_NAME JOIN RDB$REF_CONSTRAINTS refc ON "
                "rc.RDB$CONSTRAINT_NAME=refc.RDB$CONSTRAINT_NAME JOIN RDB$RELATION_CONSTRAINTS rc2 ON "
                "refc.RDB$CONST_NAME_UQ=rc2.RDB$CONSTRAINT_NAME JOIN RDB$INDEX_SEGMENTS sg2 ON "
                "rc2.RDB$INDEX_NAME=sg2.RDB$INDEX_NAME AND sg.RDB$FIELD_POSITION=sg2.RDB$FIELD_POSITION WHERE "
                "rc.RDB$RELATION_NAME=",
    .FKSuffix = "AND rc.RDB$CONSTRAINT_TYPE='FOREIGN KEY'",
    .FKName = "fk_name",
    .FKColumn = "fk_col",
    .FKRefTable = "ref_table",
    .FKRefColumn = "ref_col",
    .FKDeleteRule = "del_rule",
    .IndexPrefix = "SELECT TRIM(idx.RDB$INDEX_NAME) AS idx_name, idx.RDB$UNIQUE_FLAG AS is_unique, "
                   "TRIM(sg.RDB$FIELD_NAME) AS col_name FROM RDB$INDICES idx JOIN RDB$INDEX_SEGMENTS sg ON "
                   "idx.RDB$INDEX_NAME=sg.RDB$INDEX_NAME WHERE idx.RDB$RELATION_NAME=",
    .IndexSuffix = "AND idx.RDB$SYSTEM_FLAG=0 "
                   "AND NOT EXISTS (SELECT 1 FROM RDB$RELATION_CONSTRAINTS rc "
                   "  WHERE rc.RDB$INDEX_NAME=idx.RDB$INDEX_NAME) "
                   "ORDER BY idx.RDB$INDEX_NAME, sg.RDB$FIELD_POSITION",
    .IndexName = "idx_name",
    .IndexUnique = "is_unique",
    .IndexColumn = "col_name",
    .Unique = urIntegerOne,
    .BackslashEscapes = false};

#undef DV_NOT_FRAMEWORK_TABLE

// Runs the same four statements for whichever server the catalog describes. Another server needs
// just another TServerCatalog, as long as its results fit the rules for nullable and unique.
class TServerCatalogReader : public TCatalogReader {
public:
  explicit TServerCatalogReader(const TServerCatalog& ACatalog) : C(ACatalog) {}

protected:
  std::string TableListSQL() const override { return C.TableList; }

  void ReadTable(TSQLQuery* AOther, TSQLQuery* ADetails, TDvTableInfo& ATable) override {
    (void)AOther;
    const std::string table = StringLiteral(ATable.TableName, C.BackslashEscapes);
    // For a table Customer, a prefix ending in "table_name=" and the suffix "ORDER BY
    // ordinal_position" give "table_name='Customer' ORDER BY ordinal_position". The blank keeps
    // the literal and the suffix apart.
    const auto statement = [&table](const char* aPrefix, const char* aSuffix) {
      return aPrefix + table + " " + aSuffix;
    };
    TSQLQuery* q = ADetails;

    OpenCatalog(q, statement(C.ColumnsPrefix, C.ColumnsSuffix));
    for (; !q->Eof(); q->Next()) {
      TDvColumnInfo column;
      column.ColumnName = TextOf(q, C.ColumnName);
      column.DataType = TextOf(q, C.ColumnType);
      column.IsNullable = C.Nullable == nrYesText ? TextOf(q, C.ColumnNullable) == "YES"
                                                  : IntegerOf(q, C.ColumnNullable) == 1;
      column.DefaultValue = TextOf(q, C.ColumnDefault);
      column.MaxLength = LengthOf(q, C.ColumnLength);
      ATable.Columns.push_back(std::move(column));
    }
    q->Close();

    OpenCatalog(q, statement(C.KeyPrefix, C.KeySuffix));
    // Read by position because the Firebird statement gives its key column no alias.
    for (; !q->Eof(); q->Next()) ATable.PrimaryKey.push_back(q->Fields()->Items(0)->AsString());
    q->Close();

    OpenCatalog(q, statement(C.FKPrefix, C.FKSuffix));
    // As with SQLite, a foreign key over several columns gives one entry for each, all with the
    // same constraint name.
    for (; !q->Eof(); q->Next()) {
      TDvFKInfo fk;
      fk.ConstraintName = TextOf(q, C.FKName);
      fk.ColumnName = TextOf(q, C.FKColumn);
      fk.ReferencedTable = TextOf(q, C.FKRefTable);
      fk.ReferencedColumn = TextOf(q, C.FKRefColumn);
      fk.OnDelete = TextOf(q, C.FKDeleteRule);
      ATable.ForeignKeys.push_back(std::move(fk));
    }
    q->Close();

    // One row per index column, ordered by index and position: a change of name starts the
    // next index.
    OpenCatalog(q, statement(C.IndexPrefix, C.IndexSuffix));
    std::string previous;
    // Makes the opening row start an index whatever its name is; otherwise an empty name would
    // equal previous, and back() below would be called on an empty list.
    bool first = true;
    for (; !q->Eof(); q->Next()) {
      const std::string name = TextOf(q, C.IndexName);
      // The rows (IX_A, X), (IX_A, Y) and (IX_B, Z) give IX_A with the columns X and Y, and IX_B
      // with Z.
      if (first || name != previous) {
        TDvIndexInfo index;
        index.IndexName = name;
        // Uniqueness belongs to the index and is repeated on its rows, so reading it from the
        // first one is enough.
        switch (C.Unique) {
          case urNonUniqueZero:
            index.IsUnique = IntegerOf(q, C.IndexUnique) == 0;
            break;
          case urBoolean:
            index.IsUnique = FlagOf(q, C.IndexUnique);
            break;
          case urIntegerOne:
            index.IsUnique = IntegerOf(q, C.IndexUnique) == 1;
            break;
        }
        ATable.Indexes.push_back(std::move(index));
        previous = name;
        first = false;
      }
      // Thanks to the ordering, the index added last is the one this row belongs to.
      ATable.Indexes.back().Columns.push_back(TextOf(q, C.IndexColumn));
    }
    q->Close();
  }

private:
  const TServerCatalog& C;
};

}  // namespace

// The driver overrides of IntrospectSchema (module Dorv.Driver).

TDvSchemaInfo* TSQLDriverSQLite::IntrospectSchema(TSQLConnection* aConnection) {
  // The reader needs the driver for its identifier quoting. It is a temporary that ends with this
  // statement, so its reference to the driver cannot outlive the call.
  return TSQLiteCatalogReader(*this).Read(aConnection);
}

// The MySQL, PostgreSQL and Firebird overrides differ only in the catalog constant they pass on.
TDvSchemaInfo* TSQLDriverMySQL::IntrospectSchema(TSQLConnection* aConnection) {
  return TServerCatalogReader(kMySQLCatalog).Read(aConnection);
}

TDvSchemaInfo* TSQLDriverPostgreSQL::IntrospectSchema(TSQLConnection* aConnection) {
  return TServerCatalogReader(kPostgreSQLCatalog).Read(aConnection);
}

// As with the other drivers, the caller has to free the result, and a null connection raises EDorv
// in Read.
TDvSchemaInfo* TSQLDriverFirebird3::IntrospectSchema(TSQLConnection* aConnection) {
  return TServerCatalogReader(kFirebird3Catalog).Read(aConnection);
}
