/*
 * Turns field maps, relations and index definitions into SQL text for SQLite, PostgreSQL, MySQL
 * and Firebird, and can run it on a connection. The Get...SQL methods only build strings; the
 * Create... methods pass those strings to ExecDDL, which gives each statement a transaction of its
 * own. Column types start in GetPropertyDefSQL, which branches on the property kind and asks the
 * driver for dialect words. CreateSchema orders tables parents first, while GenerateMigrationSQL
 * maps schema differences to the same builders. Names pass through MaybeQuoteIdentifier or, for
 * names that exist in a database, LiveIdentifier.
 */
#include "Dorv.DDL.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <memory>

#include "Classes.h"
#include "Dorv.Consts.h"
#include "SQLDB.h"
#include "Streams.h"

// Default format handed to DvFloatToStr when DefaultLiteral writes a floating-point default into
// SQL.
const TDvNumberFormat SQLFormatSettings{};

// Special values are answered first, because the code below assumes an ordinary finite number.
// Otherwise the number is printed with up to 15 significant digits and rewritten with the decimal
// separator of aFormat and a shortened exponent: 1234.5 keeps its digits, and 1e20 becomes "1E20".
std::string DvFloatToStr(double aValue, const TDvNumberFormat& aFormat) {
  if (std::isnan(aValue)) return "Nan";
  if (std::isinf(aValue)) return aValue > 0 ? "+Inf" : "-Inf";
  if (aValue == 0) return "0";  // also -0
  char buf[64];
  // Fifteen significant digits hide binary rounding noise, so 0.1 + 0.2 gives "0.3". The general
  // format switches to an exponent for very large or very small values, and its longest output
  // fits well within 64 characters.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, aValue, std::chars_format::general, 15);
  if (ec != std::errc()) return "0";
  const std::string text(buf, end);
  std::string result;
  const size_t epos = text.find('e');
  // Only the mantissa goes through the separator replacement. Without an exponent epos is npos,
  // and substr then yields the whole text.
  for (char c : text.substr(0, epos)) result += c == '.' ? aFormat.DecimalSeparator : c;
  if (epos != std::string::npos) {
    // "e+20" -> "E20", "e-07" -> "E-7"
    result += 'E';
    size_t i = epos + 1;
    if (text[i] == '-') result += '-';
    // Steps over the sign, which is already written when negative and dropped when positive. The
    // loop below then skips leading zeros but stops at the last digit, so an exponent is never
    // left empty.
    if (text[i] == '-' || text[i] == '+') ++i;
    while (i + 1 < text.size() && text[i] == '0') ++i;
    result.append(text, i, std::string::npos);
  }
  return result;
}

namespace {

const char* const kConnectionIsNil = "Connection is nil";


// Cuts aText before the first occurrence of aPart.
void CutBefore(std::string& aText, const std::string& aPart) {
  // Leaves the text untouched when the part does not occur. The search is case-sensitive, so
  // callers must build aPart with the same keyword casing as the text.
  const size_t pos = aText.find(aPart);
  if (pos != std::string::npos) aText.erase(pos);
}

// Gives an empty name for a nil class, so error messages can be built for relations that lack one.
std::string NameOf(TClass aClass) { return aClass ? aClass->ClassName() : std::string(); }

// The first definition of exactly aClass in registration order; nil when none.
TPersisterDef* FirstDefOf(TDvRegistry* aRegistry, TClass aClass) {
  // Compares classes for identity, so a definition registered for an ancestor is not accepted. A
  // nil class is turned away first, as it could otherwise match a definition without a class.
  if (!aClass) return nullptr;
  for (int i = 0; i < aRegistry->GetPersisterCount(); ++i) {
    TPersisterDef* def = aRegistry->GetPersister(i);
    if (def->InstanceClass() == aClass) return def;
  }
  return nullptr;
}

TDvFieldMap* KeyFieldOf(const TPersisterDef* aDef) {
  // Yields nil both when the definition has no field map and when the map has no primary key;
  // callers report the two cases with one error.
  return aDef->FieldMap() ? aDef->FieldMap()->FindPrimaryKeyField() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A transaction of one piece of work's own

TDvOwnTransaction::TDvOwnTransaction(TSQLConnection* aConnection, bool aMakeCurrent)
    : FConnection(aConnection), FSaved(aConnection->Transaction()), FMakeCurrent(aMakeCurrent) {}

// Starts a fresh transaction on the connection. The connection's previous transaction was
// remembered at construction, so with FMakeCurrent set the new one can take its place here and
// Release can put the old one back.
TSQLTransaction* TDvOwnTransaction::Begin() {
  FTransaction.reset(new TSQLTransaction(nullptr));
  FTransaction->SetDataBase(FConnection);
  // Done before StartTransaction, so that the connection already refers to this transaction while
  // it is being started.
  if (FMakeCurrent) FConnection->SetTransaction(FTransaction.get());
  FTransaction->StartTransaction();
  return FTransaction.get();
}

// Needs Begin to have run, since the query is bound to FTransaction. A second call destroys the
// former query and replaces it.
TSQLQuery* TDvOwnTransaction::NewQuery() {
  FQuery.reset(new TSQLQuery(nullptr));
  FQuery->SetDataBase(FConnection);
  FQuery->SetTransaction(FTransaction.get());
  return FQuery.get();
}

void TDvOwnTransaction::Commit() {
  // The query is closed before the commit so that it holds no open result on a transaction that is
  // ending. Commit does not restore the connection's former transaction; Release does that.
  if (FQuery) FQuery->Close();
  FTransaction->Commit();
}

// Undoes Begin in a fixed order: the query goes first because it refers to the transaction, then
// open work is rolled back, then the connection gets its saved transaction again, and last the
// transaction is destroyed. After a successful Commit nothing is active, so only the clean-up
// remains. A repeated call finds the pointers empty.
void TDvOwnTransaction::Release() noexcept {
  FQuery.reset();
  if (FTransaction) {
    try {
      // Being noexcept, the method swallows a failing rollback: an escaping exception would end
      // the program, and the restore below must still happen.
      if (FTransaction->Active()) FTransaction->Rollback();
    } catch (...) {
    }
  }
  try {
    // Must come before FTransaction is destroyed, otherwise the connection would keep pointing at
    // a deleted transaction. The comparison skips the assignment when the transaction was never
    // made current.
    if (FConnection->Transaction() != FSaved) FConnection->SetTransaction(FSaved);
  } catch (...) {
  }
  FTransaction.reset();
}

// ---------------------------------------------------------------------------------------------
// Construction, singleton, driver and registry

DV_SERVICE_SLOT(TDvDDLBuilder, dmoDDL, SErrSQLBuilderCreated, false)

TDvDDLBuilder* DvDDLBuilder() { return TDvDDLBuilder::Instance(); }

// Sets the naming and length defaults. With them, table "orders" gets the primary key name
// "orders_PK", and its foreign key to "customers" is named "fk_orders_customers".
TDvDDLBuilder::TDvDDLBuilder(TComponent* aOwner)
    : TDvBaseComponent(aOwner),
      FQuoteChar("\""),
      FPKSuffix("_PK"),
      FFKPrefix("fk_"),
      FUQPrefix("uq_"),
      FDefaultStringFieldLength(255),
      FMaxStringFieldLength(MaxStringLen) {}

TDvDDLBuilder::~TDvDDLBuilder() = default;

// Passes the notification on to FRegistry as well, so that it hears of components being removed
// and can react to them.
void TDvDDLBuilder::Notification(TComponent* AComponent, TOperation AOperation) {
  TDvBaseComponent::Notification(AComponent, AOperation);
  FRegistry.Notification(AComponent, AOperation);
}

// ---------------------------------------------------------------------------------------------
// Text pieces

bool TDvDDLBuilder::AddSep(std::string& aText, TSeparatorType AType) {
  // Nothing is added to an empty text, and false is returned. A loop can therefore call this
  // before each element without treating the first one specially, and can use the result to tell
  // whether a separator was written.
  if (aText.empty()) return false;
  const bool spaced = FOptions.Contains(sboSpaceAfterSeparator);
  if (AType == stAnd) {
    aText += ' ';
    aText += Keyword(kwAnd);
    aText += ' ';
    return true;
  }
  // The equal sign gets its blanks from the option alone: "a=b" without it and "a = b" with it.
  if (spaced && AType == stEqual) aText += ' ';
  aText += AType == stComma ? ", " : "=";
  if (spaced) aText += ' ';
  return true;
}

TUTF8StringArray TDvDDLBuilder::GetUnsafeIdentifierPatterns() { return DvUnsafeIdentifierPatterns(); }

void TDvDDLBuilder::CheckUnsafePatterns(const std::string& S) {
  // Raises if S contains one of the patterns anywhere. Empty patterns are skipped because find
  // would report them in any string and so reject every name.
  for (const std::string& pattern : GetUnsafeIdentifierPatterns())
    if (!pattern.empty() && S.find(pattern) != std::string::npos)
      RaiseError("MaybeQuoteIdentifier", SErrUnsafeIdentifier, {S});
}

// Validates before it formats: the name must contain no unsafe pattern and must be a plain SQL
// identifier, or an error is raised. It is then quoted with FQuoteChar if the option or AForce
// asks for it; otherwise the driver may transform the bare name. Quoted names skip that
// transformation and so keep their spelling.
std::string TDvDDLBuilder::MaybeQuoteIdentifier(const std::string& S, TIdentifierType AType, bool AForce) {
  (void)AType;
  CheckUnsafePatterns(S);
  if (!IsPlainSQLIdentifier(S)) RaiseError("MaybeQuoteIdentifier", SErrUnsafeIdentifier, {S});
  if (FOptions.Contains(sboQuoteIdentifiers) || AForce) return DvQuoteWith(S, FQuoteChar);
  return GetDriver()->TransformIdentifier(S);
}

// Keywords written through here follow the lower-case option. Code that later searches generated
// SQL has to build its search text the same way or ignore case, as the junction table and MySQL
// MODIFY code do.
std::string TDvDDLBuilder::Keyword(TSQLKeyWord AKeyword) {
  std::string result = TKeywordHelper::ToString(AKeyword);
  if (FOptions.Contains(sboKeyWordsLowerCase)) result = LowerCase(result);
  return result;
}

// These small getters ask the driver at each call, so the words follow whichever driver is current
// and nothing dialect-specific is stored here.
TSQLKeyWord TDvDDLBuilder::GetBooleanKeyword() { return GetDriver()->GetBooleanKeyword(); }
TSQLKeyWord TDvDDLBuilder::GetBlobKeyword() { return GetDriver()->GetBlobKeyword(); }
TSQLKeyWord TDvDDLBuilder::GetMemoKeyword() { return GetDriver()->GetMemoKeyword(); }
std::string TDvDDLBuilder::GetMemoSuffix() { return GetDriver()->GetMemoSuffix(); }
bool TDvDDLBuilder::NeedsFloatOverDecimal() { return GetDriver()->NeedsFloatOverDecimal(); }
bool TDvDDLBuilder::SupportsIfNotExists() { return GetDriver()->SupportsIfNotExists(); }

std::string TDvDDLBuilder::BlobField() { return Keyword(GetBlobKeyword()); }
// The suffix is appended without a blank and is not affected by the lower-case option, so the
// driver has to supply any leading space it needs.
std::string TDvDDLBuilder::MemoField() { return Keyword(GetMemoKeyword()) + GetMemoSuffix(); }

std::string TDvDDLBuilder::GetConstraintName(const std::string& ATableName, const std::string& AObjectName,
                                             TSQLConstraintType AType) {
  // The raw parts are joined first and the finished name is checked and quoted as a whole; quoting
  // the parts would put quote characters inside the name. AObjectName is ignored for primary keys.
  std::string name;
  switch (AType) {
    case ctPrimaryKey:
      name = ATableName + FPKSuffix;
      break;
    case ctForeignKey:
      name = FFKPrefix + ATableName + "_" + AObjectName;
      break;
    case ctUnique:
      name = FUQPrefix + ATableName + "_" + AObjectName;
      break;
    default:
      RaiseError("GetConstraintName", SErrUnsupportedConstraintType, {static_cast<int>(AType)});
  }
  return MaybeQuoteIdentifier(name, itField, false);
}

// ---------------------------------------------------------------------------------------------
// Column typing

std::string TDvDDLBuilder::GetIntegerField(TDvFieldMap* AField, const std::string& ATable) {
  // MaxSize is read as the largest value here, not as a width: 100 gives SMALLINT, while 40000
  // gives INT. Zero means no bound was given and also yields INT; a negative bound raises.
  const int32_t m = AField->MaxSize();
  if (m < 0) RaiseError("GetIntegerField", SErrUnsupportedIntegerBound, {ATable, AField->GetFieldName(), m});
  if (m >= 1 && m <= 32767) return Keyword(kwSmallInt);
  return Keyword(kwINT);
}

// A length of zero means undeclared and is replaced by a default for the property kind. The result
// is CHAR(n) when the minimum equals the length, VARCHAR(n) otherwise, and the memo type once the
// length exceeds FMaxStringFieldLength. Sizes 10 and 10 give CHAR(10); 0 and 10 give VARCHAR(10).
std::string TDvDDLBuilder::GetStringField(TDvFieldMap* AField, const std::string& ATable) {
  int32_t len = AField->MaxSize();
  int32_t minLen = AField->MinSize();
  if (len == 0) {
    switch (AField->PropertyKind()) {
      case tkSString:
        len = 255;
        break;
      case tkChar:
      case tkWChar:
      case tkUChar:
        len = 1;
        // Setting the minimum too makes a single character come out as CHAR(1) instead of
        // VARCHAR(1).
        minLen = 1;
        break;
      default:
        len = FDefaultStringFieldLength;
        break;
    }
  }
  // Reached by a negative declared size, or by an undeclared one when the configured default is
  // not positive. It stands before the limit check so that no such length can reach the SQL.
  if (len <= 0) RaiseError("GetStringField", SErrUnableToGetStringLength, {ATable, AField->GetFieldName()});
  if (len > FMaxStringFieldLength) return MemoField();
  return Keyword(minLen > 0 && minLen == len ? kwChar : kwVarchar) + "(" + IntToStr(len) + ")";
}

std::string TDvDDLBuilder::GetFloatField(TDvFieldMap* AField, const std::string& ATable) {
  // For floats MaxSize is the precision and MinSize the scale, so 10 and 2 give DECIMAL(10,2).
  // Without a precision, or when the driver prefers floats over decimals, a floating-point type is
  // chosen instead.
  const int32_t m = AField->MaxSize();
  if (m < 0) RaiseError("GetFloatField", SErrUnsupportedFloatBound, {ATable, AField->GetFieldName(), m});
  if (m == 0 || NeedsFloatOverDecimal()) {
    // MySQL's and Firebird's FLOAT holds a single: a double is kept as double precision there.
    // Date-times travel to MySQL as date-times, which a number column would take as the number
    // yyyymmddhhnnss: they get a date-time column with milliseconds.
    const bool lower = FOptions.Contains(sboKeyWordsLowerCase);
    switch (SQLDialect()) {
      case dMySQL:
        if (AField->PropertyTypeInfo() == dv_rtti::TypeInfoOf<TDateTime>()) return lower ? "datetime(3)" : "DATETIME(3)";
        return lower ? "double" : "DOUBLE";
      case dFirebird:
      case dFirebird3: return lower ? "double precision" : "DOUBLE PRECISION";
      default: return Keyword(kwFloat);
    }
  }
  return Keyword(kwDecimal) + Format("(%d,%d)", {m, AField->MinSize()});
}

std::string TDvDDLBuilder::GetBooleanField(TDvFieldMap* AField, const std::string& ATable) {
  (void)AField;
  (void)ATable;
  return Keyword(GetBooleanKeyword());
}

// Types a property that holds an object. String lists become a memo and streams a blob; another
// class must be registered, and the column then takes the type of the property it refers to. That
// type comes from GetPropertyDefSQL, which can lead back here, so FClassFieldChain records the
// fields being typed.
std::string TDvDDLBuilder::GetClassField(TDvFieldMap* AField, const std::string& ATable) {
  static const char* const kOp = "GetClassField";
  const TTypeInfo* info = AField->PropertyTypeInfo();
  const TClass cls = info ? info->ClassType() : nullptr;
  // These tests come before the registry lookup, so string lists and streams need no persister.
  // Descendants count as well.
  if (cls && cls->InheritsFrom(TStrings::StaticClass())) return MemoField();
  if (cls && cls->InheritsFrom(TStream::StaticClass())) return BlobField();

  TPersisterDef* def = cls ? GetRegistry()->FindPersister(cls) : nullptr;
  if (!def) RaiseError(kOp, SErrNoFieldsForClassRefPersister, {AField->GetPropertyName(), NameOf(cls), ATable});
  const std::string refName = AField->GetReferencedPropertyName();
  TDvFieldMap* ref = def->FieldMap() ? def->FieldMap()->FindByPropertyName(refName) : nullptr;
  if (!ref)
    RaiseError(kOp, SErrNoFieldsForClassRefField, {AField->GetPropertyName(), NameOf(cls), ATable, refName});

  // A reference that leads back to a field being typed (a property referring to itself, or two
  // classes referring to each other) has no column type.
  for (const TDvFieldMap* pending : FClassFieldChain)
    if (pending == ref || pending == AField)
      RaiseError(kOp, SErrClassRefCycle, {AField->GetPropertyName(), NameOf(cls), ATable});
  // Pushed only after the check above, which would otherwise find the field itself. Example: x
  // refers to y in another class and y refers back to x. Typing x pushes x, then typing y finds x
  // pending and raises instead of recursing without end.
  FClassFieldChain.push_back(AField);
  struct TPop {
    std::vector<const TDvFieldMap*>& Chain;
    // Popping in a destructor keeps the chain correct when a nested call raises; a leftover entry
    // would make later, valid fields look like cycles.
    ~TPop() { Chain.pop_back(); }
  } pop{FClassFieldChain};
  // Reduced to the base type because NOT NULL, UNIQUE or a default of the referenced column do not
  // belong to the referring one. The outer GetPropertyDefSQL call adds the options of the
  // referring field.
  return ExtractBaseType(GetPropertyDefSQL(def->GetTableName(), ref));
}

// Writes a default value as an SQL literal according to the variant's base type; varTypeMask
// strips the flag bits first. Types not listed fall back to their plain text without quotes.
std::string TDvDDLBuilder::DefaultLiteral(const Variant& AValue) {
  switch (AValue.VType() & varTypeMask) {
    case varSmallint:
    case varInteger:
      return IntToStr(AValue.AsInt64());
    case varSingle:
    case varDouble:
    case varCurrency:
      return DvFloatToStr(AValue.AsDouble(), SQLFormatSettings);
    case varOleStr:
    case varString:
    case varUString:
      return DvQuoteWith(AValue.AsString(), "'");
    case varBoolean:
      // The literal has to match the column type: TRUE or FALSE where the driver's type is
      // BOOLEAN, and 1 or 0 where booleans are kept in another type.
      if (GetBooleanKeyword() == kwBoolean) return Keyword(AValue.AsBoolean() ? kwTrue : kwFalse);
      return AValue.AsBoolean() ? "1" : "0";
    default:
      return VarToStr(AValue);
  }
}

// Builds everything after the column name: the type, then NOT NULL, UNIQUE and DEFAULT in that
// order. A required, unique string of at most 50 characters with default x gives VARCHAR(50) NOT
// NULL UNIQUE DEFAULT 'x'. Junction tables and type changes cut pieces out of this text again, so
// a change of its layout affects them too.
std::string TDvDDLBuilder::GetPropertyDefSQL(const std::string& ATable, TDvFieldMap* AField) {
  static const char* const kOp = "GetPropertyDefSQL";
  if (!AField) RaiseError(kOp, SErrNilArgument, {"AField"});
  std::string result;
  switch (AField->PropertyKind()) {
    case tkInteger:
      result = GetIntegerField(AField, ATable);
      break;
    case tkChar:
    case tkSString:
    case tkLString:
    case tkAString:
    case tkWString:
    case tkWChar:
    case tkUString:
    case tkUChar:
      result = GetStringField(AField, ATable);
      break;
    case tkEnumeration:
      // Enumerations are stored as numbers unless foAsString is set; then the string rules apply,
      // including the default length when no size is declared.
      result = AField->HasOption(foAsString) ? GetStringField(AField, ATable) : Keyword(kwSmallInt);
      break;
    case tkSet:
      // Sets use INT rather than the SMALLINT of enumerations, since a set needs one bit per
      // element instead of a single ordinal.
      result = AField->HasOption(foAsString) ? GetStringField(AField, ATable) : Keyword(kwINT);
      break;
    case tkFloat:
      result = GetFloatField(AField, ATable);
      break;
    case tkVariant:
      result = MemoField();
      break;
    case tkClass:
      result = GetClassField(AField, ATable);
      break;
    case tkBool:
      result = GetBooleanField(AField, ATable);
      break;
    case tkInt64:
      result = Keyword(kwBigInt);
      break;
    default:
      RaiseError(kOp, SErrUnsupportedPropertyType, {TypeKindName(AField->PropertyKind())});
  }
  if (AField->HasOption(foRequired)) result += " " + Keyword(kwNot) + " " + Keyword(kwNull);
  if (AField->HasOption(foUnique)) result += " " + Keyword(kwUnique);
  const Variant& def = AField->DefaultValue();
  // An empty or null default writes no DEFAULT clause at all.
  if (!def.IsEmpty() && !def.IsNull()) result += " " + Keyword(kwDefault) + " " + DefaultLiteral(def);
  return result;
}

// Both options are needed: an auto-increment field outside the key, or a key without
// auto-increment, goes through GetPropertyDefSQL. Accepts nil and answers false.
bool TDvDDLBuilder::IsAutoIncKey(const TDvFieldMap* AField) {
  return AField && AField->HasOption(foAutoInc) && AField->HasOption(foInKey);
}

// Gives the bare integer type without key or generator words, so that GetAlterColumnTypeSQL can
// use it as well. A 64-bit property gets BIGINT in the listed dialects; SQLite must stay with
// INTEGER, because only INTEGER PRIMARY KEY makes a column the row id there.
std::string TDvDDLBuilder::GetAutoIncKeyType(TDvFieldMap* AField) {
  switch (SQLDialect()) {
    case dPostGres:
    case dMySQL:
    case dFirebird:
    case dFirebird3:
      if (AField->PropertyKind() == tkInt64) return Keyword(kwBigInt);
      break;
    default:
      break;
  }
  return "INTEGER";
}

// Contains PRIMARY KEY itself, so GetCreateSQL must not list such a column again in the table's
// key constraint.
std::string TDvDDLBuilder::GetAutoIncKeyDefSQL(TDvFieldMap* AField) {
  const std::string type = GetAutoIncKeyType(AField);
  const std::string primaryKey = Keyword(kwPrimaryKey);
  switch (SQLDialect()) {
    case dFirebird:
      // Firebird before version 3 has no identity columns, so the column is only declared as a key
      // and its value must be supplied by other means.
      return type + " NOT NULL " + primaryKey;
    case dFirebird3:
      return type + " GENERATED BY DEFAULT AS IDENTITY " + primaryKey;
    case dPostGres:
      // SERIAL and BIGSERIAL stand for a PostgreSQL integer type plus its sequence. The comparison
      // works under the lower-case option too, because GetAutoIncKeyType writes INTEGER as a fixed
      // text.
      return std::string(type == "INTEGER" ? "SERIAL" : "BIGSERIAL") + " " + primaryKey;
    case dMySQL:
      return type + " " + primaryKey + " AUTO_INCREMENT";
    default:
      return type + " " + primaryKey;
  }
}

// ---------------------------------------------------------------------------------------------
// CREATE TABLE and ExecDDL

std::string TDvDDLBuilder::GetCreateSQL(const std::string& ATable, const TDvFieldMapArray& AMap,
                                        TSQLCreateOptions ACreateOptions) {
  // An empty constraint name makes the other overload derive one from the table name.
  return GetCreateSQL(ATable, AMap, std::string(), ACreateOptions);
}

// Collects the column definitions and, separately, the names of the key columns, then joins both.
// Key fields A and B of type INT in table T, with names left unquoted, give CREATE TABLE T (A INT,
// B INT, CONSTRAINT T_PK PRIMARY KEY(A, B)). Nil entries in AMap are skipped.
std::string TDvDDLBuilder::GetCreateSQL(const std::string& ATable, const TDvFieldMapArray& AMap,
                                        const std::string& APKConstraintName, TSQLCreateOptions ACreateOptions) {
  static const char* const kOp = "GetCreateSQL";
  if (ATable.empty()) RaiseError(kOp, SErrEmptyTableName);
  if (AMap.empty()) RaiseError(kOp, SErrDDLEmptyFieldMap);
  const bool ifNotExists = ACreateOptions.Contains(coIfNotExists);
  // Raises instead of dropping the clause, since a caller relying on it would otherwise meet an
  // error from the database when the table exists.
  if (ifNotExists && !SupportsIfNotExists())
    RaiseError(kOp, SErrIfNotExistsNotSupported, {TDialectHelper::ToString(SQLDialect())});

  const bool force = ACreateOptions.Contains(coForceQuotes);
  const std::string nl = ACreateOptions.Contains(coForceNewLine) ? "\n  " : "";
  std::string columns, pk;
  bool anyColumn = false;
  for (TDvFieldMap* f : AMap) {
    if (!f) continue;
    anyColumn = true;
    const std::string name = MaybeQuoteIdentifier(f->GetFieldName(), itField, force);
    // AddSep returns false for the first column, so the line break is written only between
    // columns; the one before the first is added when the statement is assembled.
    if (AddSep(columns, stComma)) columns += nl;
    if (IsAutoIncKey(f)) {
      columns += name + " " + GetAutoIncKeyDefSQL(f);
    } else {
      columns += name + " " + GetPropertyDefSQL(ATable, f);
      // Key columns are gathered in field map order, which becomes the column order of the key.
      // Auto-increment keys do not come here, as their definition already holds PRIMARY KEY.
      if (f->HasOption(foInKey)) {
        AddSep(pk, stComma);
        pk += name;
      }
    }
  }
  // Catches a map that is not empty but holds nothing except nil entries, which the check at the
  // top lets through.
  if (!anyColumn) RaiseError(kOp, SErrDDLEmptyFieldMap);
  if (!pk.empty()) {
    const std::string constraint = APKConstraintName.empty()
                                       ? GetConstraintName(ATable, std::string(), ctPrimaryKey)
                                       : MaybeQuoteIdentifier(APKConstraintName, itField, false);
    columns += ", " + nl + Keyword(kwConstraint) + " " + constraint + " " + Keyword(kwPrimaryKey) + "(" + pk + ")";
  }
  return Keyword(kwCreate) + " " + Keyword(kwTable) + (ifNotExists ? " IF NOT EXISTS " : " ") +
         MaybeQuoteIdentifier(ATable, itTable, force) + " (" + nl + columns + nl + ")";
}

// Runs one statement in a transaction of its own and commits it, opening the connection when
// necessary. Work in the connection's former transaction is not part of it. Since each call
// commits, a sequence of calls is not atomic: statements that succeeded stay when a later one
// fails.
void TDvDDLBuilder::ExecDDL(TSQLConnection* AConnection, const std::string& ASQL) {
  static const char* const kOp = "ExecDDL";
  if (!AConnection) RaiseError(kOp, std::string(kConnectionIsNil));
  if (!AConnection->Connected()) AConnection->Open();
  TDvOwnTransaction scope(AConnection, true);
  scope.Begin();
  std::string failure;
  bool failed = false;
  try {
    TSQLQuery* query = scope.NewQuery();
    query->SetSQL(ASQL);
    query->ExecSQL();
  } catch (const EDatabaseError& e) {
    failed = true;
    // Only the text is kept here, and the error is raised after the handler. That way the rollback
    // and the return of the former transaction are done before RaiseError leaves the method.
    failure = e.Message();
  }
  if (failed) {
    scope.Release();
    RaiseError(kOp, failure);
  }
  scope.Commit();
}

void TDvDDLBuilder::CreateTable(TSQLConnection* AConnection, const std::string& ATable,
                                const TDvFieldMapArray& AMap, TSQLCreateOptions ACreateOptions) {
  ExecDDL(AConnection, GetCreateSQL(ATable, AMap, ACreateOptions));
}

// ---------------------------------------------------------------------------------------------
// Foreign keys, junction tables, indexes

std::string TDvDDLBuilder::GetAddForeignKeySQL(const std::string& AChildTable, const std::string& AFKFieldName,
                                               const std::string& AParentTable, const std::string& APKFieldName,
                                               bool ADBCascade, const std::string& AConstraintName) {
  // A given constraint name is still checked and quoted; only an empty one is replaced by a name
  // made from the child and parent tables.
  const std::string constraint = AConstraintName.empty()
                                     ? GetConstraintName(AChildTable, AParentTable, ctForeignKey)
                                     : MaybeQuoteIdentifier(AConstraintName, itField, false);
  std::string result = Keyword(kwAlter) + " " + Keyword(kwTable) + " " +
                       MaybeQuoteIdentifier(AChildTable, itTable, false) + " " + Keyword(kwAdd) + " " +
                       Keyword(kwConstraint) + " " + constraint + " " + Keyword(kwForeign) + " " + Keyword(kwKey) +
                       " (" + MaybeQuoteIdentifier(AFKFieldName, itField, false) + ")" + " " +
                       Keyword(kwReferences) + " " + MaybeQuoteIdentifier(AParentTable, itTable, false) + "(" +
                       MaybeQuoteIdentifier(APKFieldName, itField, false) + ")";
  // Without ADBCascade no ON DELETE clause is written, and the database's own default applies.
  if (ADBCascade) result += " " + Keyword(kwOn) + " " + Keyword(kwDelete) + " " + Keyword(kwCascade);
  return result;
}

// Resolves both classes to their definitions, takes the parent's primary key as the target column
// and runs the statement. Missing registrations or a missing key raise before anything is sent to
// the database.
void TDvDDLBuilder::CreateForeignKey(TSQLConnection* AConnection, TDvRelationDef* ARelation,
                                     TDvRegistry* ARegistry) {
  static const char* const kOp = "CreateForeignKey";
  if (!ARelation) RaiseError(kOp, SErrNilArgument, {"ARelation"});
  if (!ARegistry) RaiseError(kOp, SErrNilArgument, {"ARegistry"});
  TPersisterDef* child = ARelation->ChildClass() ? ARegistry->FindPersister(ARelation->ChildClass()) : nullptr;
  if (!child) RaiseError(kOp, SErrFKChildNotRegistered, {NameOf(ARelation->ChildClass())});
  TPersisterDef* parent = ARelation->ParentClass() ? ARegistry->FindPersister(ARelation->ParentClass()) : nullptr;
  if (!parent) RaiseError(kOp, SErrFKParentNotRegistered, {NameOf(ARelation->ParentClass())});
  TDvFieldMap* key = KeyFieldOf(parent);
  if (!key) RaiseError(kOp, SErrFKParentNoPrimaryKey, {NameOf(ARelation->ParentClass())});
  // The relation keeps the column name as it was registered (matched without regard to case);
  // the statement spells it as the child's field map does.
  std::string fkColumn = ARelation->ForeignKeyFieldName();
  // If the child has no field map, or no field of that name, the registered spelling is used
  // unchanged.
  if (child->FieldMap())
    if (TDvFieldMap* fk = child->FieldMap()->FindByFieldName(fkColumn)) fkColumn = fk->GetFieldName();
  ExecDDL(AConnection, GetAddForeignKeySQL(child->GetTableName(), fkColumn, parent->GetTableName(),
                                           key->GetFieldName(), ARelation->DBCascade(),
                                           ARelation->ConstraintName()));
}

// Builds the table that links two classes: one column per side, both NOT NULL, with a primary key
// over the pair so that the same link cannot be stored twice. Both classes must be registered and
// have a primary key, from which the column types are taken.
std::string TDvDDLBuilder::GetCreateJunctionTableSQL(TDvManyToManyDef* ADef, TDvRegistry* ARegistry,
                                                     TSQLCreateOptions ACreateOptions) {
  static const char* const kOp = "GetCreateJunctionTableSQL";
  if (!ADef) RaiseError(kOp, SErrNilArgument, {"ADef"});
  if (!ARegistry) RaiseError(kOp, SErrNilArgument, {"ARegistry"});
  TPersisterDef* defA = ADef->ClassA() ? ARegistry->FindPersister(ADef->ClassA()) : nullptr;
  if (!defA) RaiseError(kOp, SErrJunctionClassANotRegistered, {NameOf(ADef->ClassA())});
  TPersisterDef* defB = ADef->ClassB() ? ARegistry->FindPersister(ADef->ClassB()) : nullptr;
  if (!defB) RaiseError(kOp, SErrJunctionClassBNotRegistered, {NameOf(ADef->ClassB())});
  TDvFieldMap* keyA = KeyFieldOf(defA);
  if (!keyA) RaiseError(kOp, SErrJunctionClassANoPrimaryKey, {NameOf(ADef->ClassA())});
  TDvFieldMap* keyB = KeyFieldOf(defB);
  if (!keyB) RaiseError(kOp, SErrJunctionClassBNoPrimaryKey, {NameOf(ADef->ClassB())});

  const std::string& table = ADef->JunctionTable();
  const std::string fkA = MaybeQuoteIdentifier(ADef->ForeignKeyA(), itField, false);
  const std::string fkB = MaybeQuoteIdentifier(ADef->ForeignKeyB(), itField, false);
  // Taken from GetPropertyDefSQL even for auto-increment keys: a link column needs the plain
  // integer type and must not generate values of its own.
  std::string typeA = GetPropertyDefSQL(table, keyA);
  std::string typeB = GetPropertyDefSQL(table, keyB);
  const std::string notNull = " " + Keyword(kwNot) + " " + Keyword(kwNull);
  // Leaves only the type by cutting at whichever of the three words comes first, so INT NOT NULL
  // DEFAULT 5 becomes INT. NOT NULL is then appended once for both columns. The words come from
  // Keyword and so have the same casing as the text searched.
  for (const std::string& part : {notNull, " " + Keyword(kwUnique), " " + Keyword(kwDefault)}) {
    CutBefore(typeA, part);
    CutBefore(typeB, part);
  }
  const bool ifNotExists = ACreateOptions.Contains(coIfNotExists);
  if (ifNotExists && !SupportsIfNotExists())
    RaiseError(kOp, SErrIfNotExistsNotSupported, {TDialectHelper::ToString(SQLDialect())});

  std::string body = fkA + " " + typeA + notNull + ", " + fkB + " " + typeB + notNull + ", " +
                     Keyword(kwConstraint) + " " + GetConstraintName(table, std::string(), ctPrimaryKey) + " " +
                     Keyword(kwPrimaryKey) + "(" + fkA + ", " + fkB + ")";
  // The references are written only for a cascading definition. In that case deleting a row on
  // either side also removes its links; otherwise the statement contains no foreign keys.
  if (ADef->DBCascade()) {
    const auto reference = [&](const std::string& aColumn, const TPersisterDef* aDef, const TDvFieldMap* aKey) {
      return ", " + Keyword(kwForeign) + " " + Keyword(kwKey) + " (" + aColumn + ") " + Keyword(kwReferences) +
             " " + MaybeQuoteIdentifier(aDef->GetTableName(), itTable, false) + "(" +
             MaybeQuoteIdentifier(aKey->GetFieldName(), itField, false) + ") " + Keyword(kwOn) + " " +
             Keyword(kwDelete) + " " + Keyword(kwCascade);
    };
    body += reference(fkA, defA, keyA);
    body += reference(fkB, defB, keyB);
  }
  return Keyword(kwCreate) + " " + Keyword(kwTable) + (ifNotExists ? " IF NOT EXISTS " : " ") +
         MaybeQuoteIdentifier(table, itTable, ACreateOptions.Contains(coForceQuotes)) + " (" + body + ")";
}

void TDvDDLBuilder::CreateJunctionTable(TSQLConnection* AConnection, TDvManyToManyDef* ADef, TDvRegistry* ARegistry,
                                        TSQLCreateOptions ACreateOptions) {
  ExecDDL(AConnection, GetCreateJunctionTableSQL(ADef, ARegistry, ACreateOptions));
}

// Splits FieldNames at commas, trims the pieces and skips empty ones, so "A, ,B" yields the
// columns A and B in that order. A list with no usable name raises, as an index needs at least one
// column.
std::string TDvDDLBuilder::GetCreateIndexSQL(const std::string& ATable, const TDvIndexDef& AIndex) {
  std::string columns;
  const std::string& names = AIndex.FieldNames;
  size_t start = 0;
  while (start <= names.size()) {
    size_t comma = names.find(',', start);
    if (comma == std::string::npos) comma = names.size();
    const std::string column = Trim(std::string_view(names).substr(start, comma - start));
    if (!column.empty()) {
      if (!columns.empty()) columns += ", ";
      columns += MaybeQuoteIdentifier(column, itField, false);
    }
    // After the last piece comma equals the length, so start moves one past it and the loop ends.
    // The condition with <= lets an empty list pass through once and reach the check below.
    start = comma + 1;
  }
  if (columns.empty()) RaiseError("GetCreateIndexSQL", SErrIndexNoColumns, {AIndex.IndexName, ATable});
  return "CREATE INDEX " + MaybeQuoteIdentifier(AIndex.IndexName, itField, false) + " ON " +
         MaybeQuoteIdentifier(ATable, itTable, false) + " (" + columns + ")";
}

void TDvDDLBuilder::CreateIndexes(TSQLConnection* AConnection, const std::string& ATable,
                                  const TDvIndexDefArray& AIndexes) {
  // Each index is committed by itself, so those made before a failing one remain.
  for (const TDvIndexDef& index : AIndexes) ExecDDL(AConnection, GetCreateIndexSQL(ATable, index));
}

// ---------------------------------------------------------------------------------------------
// Creation order and schema

TClassArray TDvDDLBuilder::GetCreationOrder(TDvRegistry* ARegistry, TDvRelationRegistry* ARelationRegistry) {
  static const char* const kOp = "GetCreationOrder";
  if (!ARegistry) RaiseError(kOp, SErrNilArgument, {"ARegistry"});
  // Positions in the registry serve as node numbers, so the registry must not change while this
  // runs.
  const int count = ARegistry->GetPersisterCount();
  TClassArray result;
  if (count == 0) return result;

  // Finds the first registered position of a class, or -1 for a nil or unregistered one.
  const auto nodeOf = [&](TClass aClass) {
    if (aClass)
      for (int i = 0; i < count; ++i)
        if (ARegistry->GetPersister(i)->InstanceClass() == aClass) return i;
    return -1;
  };
  std::vector<std::vector<int>> children(static_cast<size_t>(count));
  std::vector<int> openParents(static_cast<size_t>(count), 0);
  if (ARelationRegistry) {
    for (int r = 0; r < ARelationRegistry->GetRelationCount(); ++r) {
      const TDvRelationDef* rel = ARelationRegistry->GetRelation(r);
      // A class that refers to itself does not constrain the order; counted, it would wait for
      // itself and be reported as a cycle.
      if (rel->ParentClass() == rel->ChildClass()) continue;
      const int parent = nodeOf(rel->ParentClass());
      const int child = nodeOf(rel->ChildClass());
      // Relations with an unregistered side are ignored here, since there is no table to place in
      // the order.
      if (parent < 0 || child < 0) continue;
      children[static_cast<size_t>(parent)].push_back(child);
      // Two relations between the same pair add two entries and count twice. The loop below
      // subtracts once for each entry, so the count still reaches zero.
      ++openParents[static_cast<size_t>(child)];
    }
  }
  std::deque<int> queue;
  // Starts with the classes that have no parents, in registration order. With Orders at 0 as a
  // child of Customers at 1, the counts are 1 and 0: only 1 is queued, handling it brings 0 to
  // zero, and the result is Customers, Orders.
  for (int i = 0; i < count; ++i)
    if (openParents[static_cast<size_t>(i)] == 0) queue.push_back(i);
  while (!queue.empty()) {
    const int node = queue.front();
    queue.pop_front();
    result.push_back(ARegistry->GetPersister(node)->InstanceClass());
    for (int child : children[static_cast<size_t>(node)])
      if (--openParents[static_cast<size_t>(child)] == 0) queue.push_back(child);
  }
  // Classes in a cycle, and those that depend on them, never reach zero and are missing from the
  // result. A partial order is not returned; an error is raised.
  if (static_cast<int>(result.size()) < count) {
    result.clear();
    RaiseError(kOp, SErrCircularDependency);
  }
  return result;
}

// Creates all tables first, then indexes, foreign keys and junction tables as the schema options
// ask. Foreign keys come after the tables because both ends must exist. Each statement commits
// separately, so an error partway leaves the earlier objects in the database.
void TDvDDLBuilder::CreateSchema(TSQLConnection* AConnection, TDvRegistry* ARegistry,
                                 TDvRelationRegistry* ARelationRegistry, TDvManyToManyRegistry* AM2MRegistry,
                                 TSQLCreateOptions ACreateOptions, TSchemaCreateOptions ASchemaOptions) {
  if (!ARegistry) RaiseError("CreateSchema", SErrNilArgument, {"ARegistry"});
  // Computed before the first statement runs, so a circular dependency is reported while the
  // database is still untouched.
  const TClassArray order = GetCreationOrder(ARegistry, ARelationRegistry);
  std::vector<TPersisterDef*> defs;
  defs.reserve(order.size());
  for (TClass cls : order) defs.push_back(FirstDefOf(ARegistry, cls));

  // A definition without a field map passes an empty array, which GetCreateSQL rejects with an
  // error.
  for (TPersisterDef* def : defs)
    CreateTable(AConnection, def->GetTableName(), def->FieldMap() ? def->FieldMap()->AsArray() : TDvFieldMapArray(),
                ACreateOptions);
  if (ASchemaOptions.Contains(scoIndexes))
    for (TPersisterDef* def : defs)
      if (!def->Indexes().empty()) CreateIndexes(AConnection, def->GetTableName(), def->Indexes());
  // With no relation registry this step is skipped, as is the next one without a many-to-many
  // registry.
  if (ASchemaOptions.Contains(scoForeignKeys) && ARelationRegistry)
    for (int i = 0; i < ARelationRegistry->GetRelationCount(); ++i)
      CreateForeignKey(AConnection, ARelationRegistry->GetRelation(i), ARegistry);
  if (ASchemaOptions.Contains(scoJunctionTables) && AM2MRegistry)
    for (int i = 0; i < AM2MRegistry->GetDefCount(); ++i)
      CreateJunctionTable(AConnection, AM2MRegistry->GetDef(i), ARegistry, ACreateOptions);
}

// ---------------------------------------------------------------------------------------------
// ALTER and DROP statements

namespace {

// Letters, digits, "_" and "$" (ASCII), not starting with a digit or "$".
bool IsPlainIdentifier(const std::string& S) {
  if (S.empty()) return false;
  for (size_t i = 0; i < S.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(S[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool tail = (c >= '0' && c <= '9') || c == '$';
    // A digit or "$" is accepted from the second character on: A$1 passes, while 1A and $A fail.
    // Bytes outside ASCII match neither group and fail as well.
    if (!letter && !(i > 0 && tail)) return false;
  }
  return true;
}

}  // namespace

// Writes the name of an object that already exists in the database, where more spellings must be
// accepted than for mapped names. Names of letters, digits, "_" and "$" follow the normal quoting
// rules, other names that IsPlainSQLIdentifier accepts are always quoted, and the rest is quoted
// after the pattern check alone, because MaybeQuoteIdentifier would raise for it.
std::string TDvDDLBuilder::LiveIdentifier(const std::string& S, TIdentifierType AType) {
  if (IsPlainIdentifier(S)) return MaybeQuoteIdentifier(S, AType, false);
  if (IsPlainSQLIdentifier(S)) return MaybeQuoteIdentifier(S, AType, true);
  // A name of the catalog that no mapping could give: written quoted, never bare, and only
  // where no parameter is named after it.
  CheckUnsafePatterns(S);
  return DvQuoteWith(S, FQuoteChar);
}

// aLive is true for the statements that drop something, whose names may come from the database,
// and false where the name has to satisfy the stricter rules for mappings.
std::string TDvDDLBuilder::AlterTablePrefix(const std::string& ATable, bool aLive) {
  return Keyword(kwAlter) + " " + Keyword(kwTable) + " " +
         (aLive ? LiveIdentifier(ATable, itTable) : MaybeQuoteIdentifier(ATable, itTable, false));
}

// Uses the same column definitions as GetCreateSQL, so an added column matches the one a newly
// created table would get.
std::string TDvDDLBuilder::GetAddColumnSQL(const std::string& ATable, TDvFieldMap* AField) {
  if (!AField) RaiseError("GetAddColumnSQL", SErrNilArgument, {"AField"});
  const std::string prefix = AlterTablePrefix(ATable, false);
  const std::string column = MaybeQuoteIdentifier(AField->GetFieldName(), itField, false);
  return prefix + " " + Keyword(kwAdd) + ColumnWord() + column + " " +
         (IsAutoIncKey(AField) ? GetAutoIncKeyDefSQL(AField) : GetPropertyDefSQL(ATable, AField));
}

std::string TDvDDLBuilder::GetDropColumnSQL(const std::string& ATable, const std::string& AColumn) {
  const std::string prefix = AlterTablePrefix(ATable, true);
  return prefix + " " + Keyword(kwDrop) + ColumnWord() + LiveIdentifier(AColumn, itField);
}

// Firebird takes ADD and DROP directly followed by the column name, without the word COLUMN. The
// blanks on both sides are part of the result, so callers add none.
std::string TDvDDLBuilder::ColumnWord() {
  const TSQLDialect dialect = SQLDialect();
  return dialect == dFirebird || dialect == dFirebird3 ? " " : " " + Keyword(kwColumn) + " ";
}

// MySQL needs the whole column definition, while the other supported dialects change the type
// alone. SQLite cannot alter a column's type and raises before the arguments are looked at.
std::string TDvDDLBuilder::GetAlterColumnTypeSQL(const std::string& ATable, const std::string& AColumn,
                                                 TDvFieldMap* AField) {
  static const char* const kOp = "GetAlterColumnTypeSQL";
  const TSQLDialect dialect = SQLDialect();
  if (dialect == dSQLite) RaiseError(kOp, SErrAlterColumnNotSupported, {TDialectHelper::ToString(dialect)});
  if (!AField) RaiseError(kOp, SErrNilArgument, {"AField"});
  const std::string prefix = AlterTablePrefix(ATable, false);
  const std::string column = MaybeQuoteIdentifier(AColumn, itField, false);
  // An auto-increment key is repeated without PRIMARY KEY, because the table already has its key
  // and MySQL would refuse a second one.
  if (dialect == dMySQL) {
    // MODIFY defines the column anew: what is not repeated is dropped.
    std::string definition = IsAutoIncKey(AField) ? GetAutoIncKeyType(AField) + " " + Keyword(kwNot) + " " +
                                                        Keyword(kwNull) + " AUTO_INCREMENT"
                                                  : GetPropertyDefSQL(ATable, AField);
    // MySQL would add another unique index each time MODIFY mentions UNIQUE, so the word is
    // removed; 7 is the length of " UNIQUE" with its blank. The search runs on an upper-case copy
    // because keywords may be in lower case.
    const size_t unique = UpperCase(definition).find(" UNIQUE");
    if (unique != std::string::npos) definition.erase(unique, 7);
    return prefix + " MODIFY " + Keyword(kwColumn) + " " + column + " " + definition;
  }
  // For auto-increment keys the plain integer type is used, as PostgreSQL accepts SERIAL when a
  // column is created but not as the target of a type change.
  const std::string type =
      IsAutoIncKey(AField) ? GetAutoIncKeyType(AField) : ExtractBaseType(GetPropertyDefSQL(ATable, AField));
  return prefix + " " + Keyword(kwAlter) + " " + Keyword(kwColumn) + " " + column + " TYPE " + type;
}

std::string TDvDDLBuilder::GetAlterColumnNullableSQL(const std::string& ATable, const std::string& AColumn,
                                                     bool ANullable) {
  const TSQLDialect dialect = SQLDialect();
  // MySQL changes nullability through MODIFY, which needs the full definition, and only a column
  // name is at hand here. SQLite has no statement for it.
  if (dialect == dMySQL || dialect == dSQLite)
    RaiseError("GetAlterColumnNullableSQL", SErrAlterColumnNotSupported, {TDialectHelper::ToString(dialect)});
  const std::string prefix = AlterTablePrefix(ATable, false);
  std::string result = prefix + " " + Keyword(kwAlter) + " " + Keyword(kwColumn) + " " +
                       MaybeQuoteIdentifier(AColumn, itField, false);
  if (ANullable)
    result += " " + Keyword(kwDrop) + " " + Keyword(kwNot) + " " + Keyword(kwNull);
  else
    result += " SET " + Keyword(kwNot) + " " + Keyword(kwNull);
  return result;
}

std::string TDvDDLBuilder::GetDropTableSQL(const std::string& ATable) {
  return Keyword(kwDrop) + " " + Keyword(kwTable) + " " + LiveIdentifier(ATable, itTable);
}

std::string TDvDDLBuilder::GetDropIndexSQL(const std::string& AIndexName, const std::string& ATable) {
  std::string result = Keyword(kwDrop) + " " + Keyword(kwIndex) + " " + LiveIdentifier(AIndexName, itField);
  // MySQL index names belong to a table and need the ON part. In the other dialects ATable is
  // ignored.
  if (SQLDialect() == dMySQL && !ATable.empty()) result += " " + Keyword(kwOn) + " " + LiveIdentifier(ATable, itTable);
  return result;
}

std::string TDvDDLBuilder::GetDropForeignKeySQL(const std::string& ATable, const std::string& AConstraintName) {
  const std::string prefix = AlterTablePrefix(ATable, true);
  const std::string constraint = LiveIdentifier(AConstraintName, itField);
  // MySQL has its own DROP FOREIGN KEY form, while the other dialects drop the key as a named
  // constraint.
  if (SQLDialect() == dMySQL)
    return prefix + " " + Keyword(kwDrop) + " " + Keyword(kwForeign) + " " + Keyword(kwKey) + " " + constraint;
  return prefix + " " + Keyword(kwDrop) + " " + Keyword(kwConstraint) + " " + constraint;
}

// ---------------------------------------------------------------------------------------------
// Migration SQL and introspection

TUTF8StringArray TDvDDLBuilder::GenerateMigrationSQL(const TDvSchemaDiffArray& ADiffs, TDvRegistry* ARegistry,
                                                     TDvRelationRegistry* ARelationRegistry,
                                                     TDvManyToManyRegistry* AM2MRegistry) {
  // The statements are returned in the order of ADiffs and are not run here. The helpers below
  // look up the registered object a difference refers to and raise when there is none, so one
  // unresolved item means that no list is returned.
  static const char* const kOp = "GenerateMigrationSQL";
  if (!ARegistry) RaiseError(kOp, SErrNilArgument, {"ARegistry"});

  const auto definitionOf = [&](const TDvSchemaDiffItem& aItem) {
    TPersisterDef* found = nullptr;
    for (int i = 0; !found && i < ARegistry->GetPersisterCount(); ++i)
      if (SameText(ARegistry->GetPersister(i)->GetTableName(), aItem.TableName)) found = ARegistry->GetPersister(i);
    if (!found) RaiseError(kOp, SErrMigrationPersisterNotFound, {aItem.TableName});
    return found;
  };
  const auto fieldOf = [&](const TDvSchemaDiffItem& aItem, TPersisterDef* aDef) {
    TDvFieldMap* field = aDef->FieldMap() ? aDef->FieldMap()->FindByFieldName(aItem.ColumnName) : nullptr;
    if (!field) RaiseError(kOp, SErrMigrationFieldNotFound, {aItem.ColumnName, aItem.TableName});
    return field;
  };
  const auto indexOf = [&](const TDvSchemaDiffItem& aItem, TPersisterDef* aDef) {
    const TDvIndexDef* found = nullptr;
    for (const TDvIndexDef& index : aDef->Indexes())
      if (!found && SameText(index.IndexName, aItem.Detail)) found = &index;
    if (!found) RaiseError(kOp, SErrMigrationIndexNotFound, {aItem.Detail, aItem.TableName});
    return found;
  };
  // The first relation whose child class is registered, with the item's table as the child's
  // table and the item's column as its foreign key.
  const auto relationOf = [&](const TDvSchemaDiffItem& aItem) {
    // A nil registry counts as zero relations, so the item ends in the "not found" error instead
    // of a nil access.
    const int count = ARelationRegistry ? ARelationRegistry->GetRelationCount() : 0;
    TDvRelationDef* found = nullptr;
    for (int i = 0; !found && i < count; ++i) {
      TDvRelationDef* rel = ARelationRegistry->GetRelation(i);
      const TPersisterDef* child = rel->ChildClass() ? ARegistry->FindPersister(rel->ChildClass()) : nullptr;
      if (child && SameText(child->GetTableName(), aItem.TableName) &&
          SameText(rel->ForeignKeyFieldName(), aItem.ColumnName))
        found = rel;
    }
    if (!found) RaiseError(kOp, SErrMigrationRelationNotFound, {aItem.ColumnName, aItem.TableName});
    return found;
  };
  const auto junctionOf = [&](const TDvSchemaDiffItem& aItem) {
    const int count = AM2MRegistry ? AM2MRegistry->GetDefCount() : 0;
    TDvManyToManyDef* found = nullptr;
    for (int i = 0; !found && i < count; ++i)
      if (SameText(AM2MRegistry->GetDef(i)->JunctionTable(), aItem.TableName)) found = AM2MRegistry->GetDef(i);
    if (!found) RaiseError(kOp, SErrMigrationM2MNotFound, {aItem.TableName});
    return found;
  };

  // Sized in advance, so result[i] belongs to ADiffs[i] and can be filled through a reference.
  TUTF8StringArray result(ADiffs.size());
  for (size_t i = 0; i < ADiffs.size(); ++i) {
    const TDvSchemaDiffItem& item = ADiffs[i];
    std::string& sql = result[i];
    switch (item.Kind) {
      case sdkAddTable: {
        TPersisterDef* def = definitionOf(item);
        // The table name comes from the registered definition rather than from the item, which
        // keeps the mapping's spelling. Without options there is no IF NOT EXISTS, so the
        // statement fails if the table is already there.
        sql = GetCreateSQL(def->GetTableName(), def->FieldMap() ? def->FieldMap()->AsArray() : TDvFieldMapArray(),
                           TSQLCreateOptions{});
        break;
      }
      case sdkDropTable:
        // Drops use the names in the item directly, because the object may no longer have a
        // registered definition.
        sql = GetDropTableSQL(item.TableName);
        break;
      case sdkAddColumn: {
        TPersisterDef* def = definitionOf(item);
        sql = GetAddColumnSQL(def->GetTableName(), fieldOf(item, def));
        break;
      }
      case sdkDropColumn:
        sql = GetDropColumnSQL(item.TableName, item.ColumnName);
        break;
      case sdkAlterColumnType: {
        TPersisterDef* def = definitionOf(item);
        sql = GetAlterColumnTypeSQL(def->GetTableName(), item.ColumnName, fieldOf(item, def));
        break;
      }
      case sdkAlterColumnNullable:
        // Detail carries the wanted state here: exactly "NULL" makes the column nullable, and any
        // other text produces SET NOT NULL.
        sql = GetAlterColumnNullableSQL(item.TableName, item.ColumnName, item.Detail == "NULL");
        break;
      case sdkAddIndex: {
        TPersisterDef* def = definitionOf(item);
        sql = GetCreateIndexSQL(def->GetTableName(), *indexOf(item, def));
        break;
      }
      case sdkDropIndex:
        // For index and foreign key items Detail holds the name of the index or constraint, not a
        // state.
        sql = GetDropIndexSQL(item.Detail, item.TableName);
        break;
      case sdkAddForeignKey: {
        const TDvRelationDef* rel = relationOf(item);
        const TPersisterDef* parent = rel->ParentClass() ? ARegistry->FindPersister(rel->ParentClass()) : nullptr;
        if (!parent) RaiseError(kOp, SErrFKParentNotRegistered, {NameOf(rel->ParentClass())});
        const TPersisterDef* child = ARegistry->FindPersister(rel->ChildClass());
        if (!child) RaiseError(kOp, SErrFKChildNotRegistered, {NameOf(rel->ChildClass())});
        const TDvFieldMap* key = KeyFieldOf(parent);
        if (!key) RaiseError(kOp, SErrFKParentNoPrimaryKey, {NameOf(rel->ParentClass())});
        sql = GetAddForeignKeySQL(child->GetTableName(), rel->ForeignKeyFieldName(), parent->GetTableName(),
                                  key->GetFieldName(), rel->DBCascade(), rel->ConstraintName());
        break;
      }
      case sdkDropForeignKey:
        sql = GetDropForeignKeySQL(item.TableName, item.Detail);
        break;
      case sdkAddJunctionTable:
        sql = GetCreateJunctionTableSQL(junctionOf(item), ARegistry, TSQLCreateOptions{});
        break;
      default:
        // A kind without a case raises rather than leaving an empty statement in the result.
        RaiseError(kOp, "Unsupported schema diff kind: %d", {static_cast<int>(item.Kind)});
    }
  }
  return result;
}

TDvSchemaInfo* TDvDDLBuilder::IntrospectSchema(TSQLConnection* AConnection) {
  // Only nil is checked here. Unlike ExecDDL, this method does not open the connection itself but
  // hands it to the driver as it is.
  if (!AConnection) RaiseError("IntrospectSchema", std::string(kConnectionIsNil));
  return GetDriver()->IntrospectSchema(AConnection);
}
