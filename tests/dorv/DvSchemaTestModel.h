// Mapped classes and helpers shared by the schema comparison and introspection suites.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "Classes.h"
#include "Dorv.Schema.h"

// Supplies small published classes that suites register as tables, and PrintTo overloads that
// GoogleTest calls to show schema records when a comparison fails. The classes hold plain values
// and no logic; links between them, such as CustomerID to TSchemaCustomer, are bare integers that
// mean nothing until a suite registers a relation. The printers write each record on one line in
// braces, so expected and actual arrays can be read side by side.
class TSchemaCustomer : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name, City;
  DV_PUBLISH(TSchemaCustomer, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(City));
};

class TSchemaInvoice : public TPersistent {
public:
  int32_t ID = 0;
  int32_t CustomerID = 0;
  double Total = 0;
  DV_PUBLISH(TSchemaInvoice, TPersistent, DV_PROP(ID), DV_PROP(CustomerID), DV_PROP(Total));
};

class TSchemaLine : public TPersistent {
public:
  int32_t ID = 0;
  int32_t InvoiceID = 0;
  int32_t Qty = 0;
  DV_PUBLISH(TSchemaLine, TPersistent, DV_PROP(ID), DV_PROP(InvoiceID), DV_PROP(Qty));
};

class TSchemaStudent : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  DV_PUBLISH(TSchemaStudent, TPersistent, DV_PROP(ID), DV_PROP(Name));
};

class TSchemaCourse : public TPersistent {
public:
  int32_t ID = 0;
  std::string Title;
  DV_PUBLISH(TSchemaCourse, TPersistent, DV_PROP(ID), DV_PROP(Title));
};

// Two shapes of one table "Product", as an application version 1 and version 2 map it.
class TProductV1 : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  bool Active = false;
  DV_PUBLISH(TProductV1, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(Active));
};

// Against version 1 this drops Active and adds Sku while ID and Name stay, so a comparison has one
// column to add and one to drop.
class TProductV2 : public TPersistent {
public:
  int32_t ID = 0;
  std::string Name;
  std::string Sku;
  DV_PUBLISH(TProductV2, TPersistent, DV_PROP(ID), DV_PROP(Name), DV_PROP(Sku));
};

// Readable failure output for the model records.
inline void PrintTo(const TDvSchemaDiffItem& aItem, std::ostream* aOut) {
  *aOut << "{" << GetEnumName(DvEnumTypeInfo(static_cast<TSchemaDiffKind*>(nullptr)), aItem.Kind) << ", \""
        << aItem.TableName << "\", \"" << aItem.ColumnName << "\", \"" << aItem.Detail << "\"}";
}

inline void PrintTo(const TDvColumnInfo& c, std::ostream* aOut) {
  *aOut << "{" << c.ColumnName << " " << c.DataType << (c.IsNullable ? " NULL" : " NOT NULL") << " default=["
        << c.DefaultValue << "] len=" << c.MaxLength << "}";
}

inline void PrintTo(const TDvIndexInfo& i, std::ostream* aOut) {
  *aOut << "{" << i.IndexName << (i.IsUnique ? " unique" : "") << " (";
  // A semicolon follows each column, the last too: a unique index uq_name on Name prints as
  // {uq_name unique (Name;)}, and column order stays visible.
  for (const std::string& c : i.Columns) *aOut << c << ";";
  *aOut << ")}";
}

inline void PrintTo(const TDvFKInfo& f, std::ostream* aOut) {
  *aOut << "{" << f.ConstraintName << ": " << f.ColumnName << " -> " << f.ReferencedTable << "(" << f.ReferencedColumn
        << ") on delete " << f.OnDelete << "}";
}
