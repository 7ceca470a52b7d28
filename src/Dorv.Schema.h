// The model of a live database schema (tables with their columns, primary key, indexes and
// foreign keys) that catalog introspection fills, and the comparison of such a schema with the
// schema the registries describe, as an ordered list of differences.
//
// The catalog introspection itself is the IntrospectSchema operation of the SQLite, MySQL,
// PostgreSQL and Firebird 3 drivers (Dorv.Driver); its catalog readers live in Dorv.Schema.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Dorv.Types.h"
#include "Objects.h"

class TDvRegistry;
class TDvRelationRegistry;
class TDvManyToManyRegistry;
class TDvDDLBuilder;

// Names compare without regard to the case of ASCII letters; other characters compare exactly.

// One column of a live table.
struct TDvColumnInfo {
  std::string ColumnName;    // as the catalog spells it
  std::string DataType;      // the type text, possibly with a length ("VARCHAR(255)")
  bool IsNullable = false;
  std::string DefaultValue;  // the default expression text; empty when none
  int32_t MaxLength = 0;     // the character length when the catalog reports one, else 0
  bool operator==(const TDvColumnInfo&) const = default;
};

struct TDvIndexInfo {
  std::string IndexName;
  TUTF8StringArray Columns;  // in index order
  bool IsUnique = false;
  bool operator==(const TDvIndexInfo&) const = default;
};

struct TDvFKInfo {
  std::string ConstraintName;
  std::string ColumnName;  // the referencing column of the child table
  std::string ReferencedTable;
  std::string ReferencedColumn;
  std::string OnDelete;    // the catalog's delete rule text
  bool operator==(const TDvFKInfo&) const = default;
};

using TDvColumnInfoArray = std::vector<TDvColumnInfo>;
using TDvIndexInfoArray = std::vector<TDvIndexInfo>;
using TDvFKInfoArray = std::vector<TDvFKInfo>;

struct TDvTableInfo {
  std::string TableName;
  TDvColumnInfoArray Columns;  // catalog order
  TUTF8StringArray PrimaryKey;
  TDvIndexInfoArray Indexes;
  TDvFKInfoArray ForeignKeys;
  bool operator==(const TDvTableInfo&) const = default;
};

using TDvTableInfoArray = std::vector<TDvTableInfo>;

// An introspected schema. Whoever receives it from an introspection owns and frees it.
class TDvSchemaInfo : public TObject {
public:
  TDvTableInfoArray Tables;

  // The index of the first table of that name; -1 when none.
  int32_t FindTable(const std::string& AName) const;
  bool TableExists(const std::string& AName) const { return FindTable(AName) >= 0; }

  DV_CLASS(TDvSchemaInfo, TObject);
};

// Tables whose names begin with this prefix (in any case) belong to the framework itself, such
// as the migration tracking table; comparisons never report them.
inline constexpr const char* CFrameworkTablePrefix = "_dorv_";

// ---------------------------------------------------------------------------------------------
// Differences between the mapped model and a live schema.

enum TSchemaDiffKind {
  sdkAddTable,             // a mapped table is missing
  sdkDropTable,            // a live table is not mapped
  sdkAddColumn,            // a mapped column is missing
  sdkDropColumn,           // a live column is not mapped
  sdkAlterColumnType,      // a column's type differs
  sdkAlterColumnNullable,  // a column's nullability differs
  sdkAddIndex,             // a declared index is missing
  sdkDropIndex,            // a live index is not declared
  sdkAddForeignKey,        // a relation has no foreign key
  sdkDropForeignKey,       // a live foreign key belongs to no relation
  sdkAddJunctionTable      // a many-to-many junction table is missing
};
DV_ENUM(TSchemaDiffKind, sdkAddTable, sdkDropTable, sdkAddColumn, sdkDropColumn, sdkAlterColumnType,
        sdkAlterColumnNullable, sdkAddIndex, sdkDropIndex, sdkAddForeignKey, sdkDropForeignKey,
        sdkAddJunctionTable)

// What each kind carries:
//   sdkAddTable          mapped table
//   sdkDropTable         live table (as introspected)
//   sdkAddColumn         mapped table, mapped column
//   sdkDropColumn        mapped table, live column
//   sdkAlterColumnType   mapped table, mapped column, "expected=<type> actual=<live type>"
//   sdkAlterColumnNullable mapped table, mapped column, "NOT NULL" or "NULL" (the wanted state)
//   sdkAddIndex          mapped table, declared index name in Detail
//   sdkDropIndex         mapped table, live index name in Detail
//   sdkAddForeignKey     child table, foreign-key column, "parent=<parent table>"
//   sdkDropForeignKey    mapped table, live column, live constraint name in Detail
//   sdkAddJunctionTable  junction table
struct TDvSchemaDiffItem {
  TSchemaDiffKind Kind = sdkAddTable;
  std::string TableName;
  std::string ColumnName;
  std::string Detail;
  bool operator==(const TDvSchemaDiffItem&) const = default;
};
using TDvSchemaDiffArray = std::vector<TDvSchemaDiffItem>;

class TDvSchemaDiff : public TObject {
public:
  // The differences between the registries and AActual, in this order: missing tables, surplus
  // tables, missing junction tables; then per mapped table that exists its column items (add,
  // type, nullability, in field-map order), surplus columns, missing and surplus indexes; then
  // missing foreign keys and last surplus foreign keys. Column types are those ADDLBuilder
  // generates. The registries are used as passed; a nil argument raises EDorv.
  static TDvSchemaDiffArray Compare(TDvRegistry* ARegistry, TDvRelationRegistry* ARelationRegistry,
                                    TDvManyToManyRegistry* AM2MRegistry, TDvSchemaInfo* AActual,
                                    TDvDDLBuilder* ADDLBuilder);

  DV_CLASS(TDvSchemaDiff, TObject);
};

// The column type at the head of a column definition: the text cut before the first " NOT ",
// " UNIQUE" and " DEFAULT " (looked for without regard to case, in that order), then trimmed.
std::string ExtractBaseType(const std::string& AFullDef);

// Helpers of the comparison.
void AddDiff(TDvSchemaDiffArray& ADiffs, TSchemaDiffKind AKind, const std::string& ATableName,
             const std::string& AColumnName, const std::string& ADetail);
// Trimmed, upper-cased, and a whole-text alias replaced (INTEGER -> INT, BOOLEAN -> BOOL,
// CHARACTER VARYING -> VARCHAR, INT4 -> INT, INT8 -> BIGINT, INT2 -> SMALLINT, REAL and
// DOUBLE PRECISION -> FLOAT, CLOB -> TEXT).
std::string NormalizeTypeName(const std::string& AType);
bool TypesMatch(const std::string& AExpected, const std::string& AActual);
// First match by name, -1 when none.
int32_t FindColumnInTable(const TDvColumnInfoArray& AColumns, const std::string& AName);
int32_t FindIndexByName(const TDvIndexInfoArray& AIndexes, const std::string& AName);
// The first foreign key named AConstraintName (when not empty); else the first whose column is
// AColumnName and whose referenced table is ARefTable; -1 when none.
int32_t FindFKByNameOrColumns(const TDvFKInfoArray& AFKs, const std::string& AConstraintName,
                              const std::string& AColumnName, const std::string& ARefTable);
// Whether a many-to-many association of AM2MReg uses ATableName as its junction table.
bool IsJunctionTable(const std::string& ATableName, TDvManyToManyRegistry* AM2MReg);
// Whether the name begins with CFrameworkTablePrefix.
bool IsInternalTable(const std::string& ATableName);
