// Message texts of the framework. Each is a template with "%s" and "%d" placeholders, read at the
// moment an error is raised and handed to RaiseError or DorvRaiseError with its arguments.
#pragma once

#include <cstddef>

// Field maps and field-map lists
inline constexpr const char* SDuplicateFieldName = "Duplicate field name : \"%s\"";
// A field map entry carries two names: criteria rendering looks it up by the property name and
// writes its field name. Two messages tell which of the two was repeated. As inline constexpr
// values, the constants can sit in a header included by many source files, and they are ready
// before any dynamic initialization runs.
inline constexpr const char* SDuplicatePropertyName = "Duplicate property name : \"%s\"";
inline constexpr const char* SErrConflictingFieldOptions = "foRequired and foNullable cannot be set simultaneously";
inline constexpr const char* SErrDuplicateSoftDeleteField = "Only one field per class may have the foSoftDelete option";
// The argument is the field name. A deletion can be recorded as a flag or as a moment, hence the
// two kinds; a DateTime appears as tkFloat because TDateTime is a floating-point type in Object
// Pascal.
inline constexpr const char* SErrSoftDeleteFieldType = "foSoftDelete field \"%s\" must be Boolean (tkBool) or DateTime (tkFloat)";
inline constexpr const char* SErrDuplicateVersionField = "Only one field per class may have the foVersion option";
// The argument is the field name. The integer kinds can run out of values, which
// SErrVersionAtMaximum reports; a UUID text is not counted up, so it has no such end.
inline constexpr const char* SErrVersionFieldType = "foVersion field \"%s\" must be Integer (tkInteger/tkInt64) or String (tkAString) for UUID";
// A key field identifies the row, while a version tells one state of that row from another, so one
// field cannot serve as both.
inline constexpr const char* SErrVersionFieldInKey = "foVersion field \"%s\" must not have foInKey - the version WHERE clause is managed automatically";
// The argument is the class that was offered. The required base class is fixed in the text.
inline constexpr const char* SErrNotAFieldMapClass = "Item class \"%s\" does not descend from TDvFieldMap";

// Class registry and persister definitions
inline constexpr const char* SErrRegistryCreated = "a registry instance was already created";
// Takes no argument, since a nil class has no name that could be filled in. The same holds for the
// other nil messages of the registries.
inline constexpr const char* SErrNeedClass = "InstanceClass may not be Nil when registering a class";
inline constexpr const char* SErrDuplicatePersister = "Duplicate persister for class \"%s\"";
// Takes two arguments: the class name, then the text that stands directly before "ID". With
// "TOrder" and "Order" the advice reads "name a property ID or OrderID". Passing the class name
// twice would suggest "TOrderID" instead.
inline constexpr const char* SErrNoPrimaryKey = "No primary key identified for class \"%s\". Add foInKey to a field, name a property ID or %sID, or implement IDvPrimaryKey";
inline constexpr const char* SErrNotAPersisterClass = "Class \"%s\" does not descend from TDvPersister";

// RTTI persister (also the DDL builder)
inline constexpr const char* SErrUnsupportedPropertyType = "Unsupported object property type: \"%s\"";
// The value comes first and the property second. The value is in quotes so that an empty text or
// one with blanks stays visible.
inline constexpr const char* SErrUnknownEnumValue = "Unknown enumeration value \"%s\" for property %s";
inline constexpr const char* SErrPropertyValueOutOfRange = "Value %d is out of range for property %s";
// Same argument order as SErrPropertyValueOutOfRange, but the value is a "%s" here: a
// floating-point number has to arrive as text, while the integer message takes the number itself
// through "%d".
inline constexpr const char* SErrPropertyFloatOutOfRange = "Value %s is out of range for property %s";
// The class comes first and the property second, unlike the value messages above, which end with
// the property.
inline constexpr const char* SErrUnknownProperty = "Class \"%s\" has no published property \"%s\"";
// The argument is the name of the parameter, without quotes: "aStream" gives "aStream must not be
// nil", the same words that SErrConnectionNilStream holds ready-made.
inline constexpr const char* SErrNilArgument = "%s must not be nil";

// Nullable values
inline constexpr const char* SErrNullableConvert = "Cannot convert Null to type %s";

// JSON serializer (also the variant conversion and the manager)
inline constexpr const char* SErrSerializeNilObject = "aObject must not be nil";
// Same text as SErrSerializeNilObject. The two stay apart by name, so either can be reworded
// without touching the other, but the text alone does not tell which direction failed.
inline constexpr const char* SErrDeserializeNilObject = "aObject must not be nil";
inline constexpr const char* SErrDeserializeInvalidJSON = "Failed to parse JSON: %s";
// The expected type comes first and the type found second. Both are plain strings, so a swapped
// pair would still format and would state the opposite.
inline constexpr const char* SErrDeserializeTypeMismatch = "JSON type mismatch: expected %s but got %s";

// Object factory (plain exceptions, raised with these texts as they stand or filled)
inline constexpr const char* SErrFactoryInstanceCreated = "TDvClassFactory.SetInstanceClass: instance already created";
// The argument is the class that was offered; the class it must descend from is part of the text.
inline constexpr const char* SErrFactoryInstanceClass = "TDvClassFactory.SetInstanceClass: class \"%s\" does not descend from TDvClassFactory";
// The argument is the name of the member called, not a class: "CreateInstance" gives
// "TDvClassFactory.CreateInstance: class is nil". The other factory texts have their member name
// written in.
inline constexpr const char* SErrFactoryNilClass = "TDvClassFactory.%s: class is nil";
inline constexpr const char* SErrFactoryEmptyRoutine = "TDvClassFactory.RegisterFactory: empty factory routine for class \"%s\"";
inline constexpr const char* SErrFactoryNilResult = "TDvClassFactory.CreateInstance: factory routine for class \"%s\" returned nil";
// The class that was asked for comes first, the class of the object actually returned second.
inline constexpr const char* SErrFactoryWrongResult = "TDvClassFactory.CreateInstance: factory routine for class \"%s\" returned an object of class \"%s\"";

// List registry
inline constexpr const char* SErrListRegCreated = "an instance was already created";
inline constexpr const char* SErrDuplicateListClass = "Duplicate list class \"%s\"";
// ListClass is the parameter's name as a caller knows it, so renaming that parameter calls for a
// change of this text as well.
inline constexpr const char* SErrNeedListClass = "ListClass may not be Nil when registering a list class";
inline constexpr const char* SErrNeedManipulator = "Manipulator may not be Nil when registering a list class";
inline constexpr const char* SErrManipulatorNilList = "list object is nil";
// The class of the list that was passed comes first and the required one second, which is the
// reverse of SErrDeserializeTypeMismatch, where the expected type leads.
inline constexpr const char* SErrManipulatorWrongList = "list object of class \"%s\" is not a %s";
// The argument is the class of the manipulator, whereas SErrDuplicateListClass names the list
// class.
inline constexpr const char* SErrManipulatorInUse = "Manipulator of class \"%s\" is registered already";

// Relation registry
inline constexpr const char* SErrRelationRegistryCreated = "An instance was already created";
inline constexpr const char* SErrRelationParentNotRegistered = "Parent class \"%s\" is not registered in DvRegistry";
// Separate texts for parent and child show which end of the relation still has to be registered.
inline constexpr const char* SErrRelationChildNotRegistered = "Child class \"%s\" is not registered in DvRegistry";
inline constexpr const char* SErrDuplicateRelationship = "Duplicate relationship for parent \"%s\" and child \"%s\"";
// The foreign key field comes first, then the child class, because the field is looked for in the
// child's field map and not in the parent's.
inline constexpr const char* SErrRelationForeignKeyNotFound = "Foreign key field \"%s\" not found in child class \"%s\" field map";

// Many-to-many registry
inline constexpr const char* SErrM2MRegistryCreated = "An instance was already created";
// ClassA and ClassB are the two ends of the association. The texts keep these labels beside the
// class name, so that the caller can see which of its arguments is meant.
inline constexpr const char* SErrM2MClassANotRegistered = "ClassA \"%s\" is not registered in DvRegistry";
inline constexpr const char* SErrM2MClassBNotRegistered = "ClassB \"%s\" is not registered in DvRegistry";
inline constexpr const char* SErrDuplicateM2M = "Duplicate M2M relationship for classes \"%s\" and \"%s\"";
// One argument is enough although two classes are involved, since the message applies when they
// are the same.
inline constexpr const char* SErrM2MSelfRelation = "ClassA and ClassB cannot be the same class \"%s\"";
inline constexpr const char* SErrM2MEmptyJunctionTable = "Junction table name cannot be empty";
inline constexpr const char* SErrM2MEmptyForeignKeyA = "ForeignKeyA cannot be empty";
inline constexpr const char* SErrM2MEmptyForeignKeyB = "ForeignKeyB cannot be empty";
inline constexpr const char* SErrM2MNilClassA = "ClassA may not be Nil";
inline constexpr const char* SErrM2MNilClassB = "ClassB may not be Nil";

// DML statement builder (also the DDL builder)
inline constexpr const char* SErrSQLBuilderCreated = "a SQL builder instance was already created";
// The key fields form the WHERE clause that picks the row. A DELETE without any would apply to the
// whole table, so the lack of a key is an error and not an empty condition. SErrUpdateNoKeyFields
// guards UPDATE for the same reason.
inline constexpr const char* SErrDeleteNoKeyFields = "DELETE requires at least one key field (foInKey) in the field map";
inline constexpr const char* SErrUpdateNoKeyFields = "UPDATE requires at least one key field (foInKey) in the field map";
inline constexpr const char* SErrEmptyTableName = "Table name must not be empty";
// Criteria rendering fills this with the column name after mapping, not with the property name the
// caller wrote, when the column contains one of the patterns of the SQL builder.
// SErrCriteriaUnsafeFieldName is its counterpart for unmapped names that are not plain
// identifiers.
inline constexpr const char* SErrUnsafeIdentifier = "SQL identifier \"%s\" contains unsafe characters";

// Transaction handler (also the manager)
inline constexpr const char* SErrNoActiveTransaction = "No active transaction - call BeginTransaction first";
inline constexpr const char* SErrTransactionDoomedRollback = "Transaction was previously rolled back";

// Executor
inline constexpr const char* SErrExecutorCreated = "An instance was already created";
inline constexpr const char* SErrExecutorNilConnection = "Connection is nil";
inline constexpr const char* SErrExecutorNilPersister = "Persister is nil";
inline constexpr const char* SErrExecutorNilFieldMap = "FieldMap is nil or empty";
inline constexpr const char* SErrExecutorNilObject = "Object instance is nil";
// Same words as SErrLoadSQLEmptySQL of the manager. SErrExecutorNilList and SErrExecutorNilClass
// likewise share their texts with SErrLoadNilList and SErrLoadNilClass, so a message read in a log
// does not say which layer raised it.
inline constexpr const char* SErrExecutorEmptySQL = "SQL statement is empty";
inline constexpr const char* SErrExecutorExecFailed = "SQL execution failed: %s";
// The column missing from the result set comes first, the mapped field that needs it second.
inline constexpr const char* SErrExecutorMissingColumn = "Result set missing column \"%s\" for mapped field \"%s\"";
inline constexpr const char* SErrExecutorQueryFailed = "Query execution failed: %s";
inline constexpr const char* SErrExecutorNilList = "List object is nil";
inline constexpr const char* SErrExecutorNilManipulator = "List manipulator is nil";
inline constexpr const char* SErrExecutorNilClass = "Object class is nil";
inline constexpr const char* SErrExecutorAutoIncRetrieval = "Failed to retrieve auto-increment value for class \"%s\"";
inline constexpr const char* SErrExecutorUUIDGenFailed = "Failed to generate UUID for field \"%s\" of class \"%s\"";
// Takes three arguments: the sequence, the class and the detail of the failure. The field messages
// around it begin with the field instead.
inline constexpr const char* SErrExecutorSequenceRetrieval = "Failed to retrieve sequence value for \"%s\" on class \"%s\": %s";
inline constexpr const char* SErrExecutorSequenceNotSupported = "Sequence-based generation not supported for dialect \"%s\"";
// Takes the field, the class and then the detail of the failure. SErrExecutorUUIDGenFailed has the
// same first two arguments but no detail.
inline constexpr const char* SErrExecutorCustomGenFailed = "Custom value generator failed for field \"%s\" of class \"%s\": %s";

// Criteria builder (plain exceptions; a leading "%s" is the name of the member called)
inline constexpr const char* SErrCriteriaBetweenCount = "%s requires exactly 2 values";
// Also built from prefix and form: WhereNotIn with an empty list gives "WhereNotIn requires at
// least 1 value". SQL has no portable form for an empty IN list, so it is turned down when the
// condition is built.
inline constexpr const char* SErrCriteriaEmptyValueList = "%s requires at least 1 value";
// Covers a null sub-criteria as well as one on which no condition was ever set.
inline constexpr const char* SErrCriteriaEmptySub = "%s requires a sub-criteria with a condition";
inline constexpr const char* SErrCriteriaSelfMerge = "%s cannot merge a criteria into itself";
// The number is the type tag of the TConstArg, the value that its VType returns.
inline constexpr const char* SErrCriteriaUnsupportedArg = "Unsupported array of const element type: %d";
// Raised for a name that no field map entry resolves and that is not of the form "col" or
// "tbl.col".
inline constexpr const char* SErrCriteriaUnsafeFieldName = "Unsafe criteria field name \"%s\"";
// The suffix is what follows the first blank of an ORDER BY item, trimmed for the message: "Name
// FOO" reports "FOO".
inline constexpr const char* SErrCriteriaUnsafeOrderSuffix = "Unsafe criteria order suffix \"%s\"";

// DDL builder: column definitions and CREATE TABLE
inline constexpr const char* SErrUnableToGetStringLength = "Unable to determine string length for field \"%s.%s\"";
// The first two arguments form one dotted name and the third is the bound itself, an integer.
inline constexpr const char* SErrUnsupportedIntegerBound = "Unsupported integer field length bound for field \"%s.%s\": %d";
inline constexpr const char* SErrUnsupportedFloatBound = "Unsupported float field length bound for field \"%s.%s\": %d";
inline constexpr const char* SErrNoFieldsForClassRefPersister = "Cannot determine primary key fields from property %s of class %s, table %s: no persister";
// Like SErrNoFieldsForClassRefPersister it takes property, class and table in this order, and then
// adds the referenced field as a fourth argument.
inline constexpr const char* SErrNoFieldsForClassRefField = "Cannot determine primary key fields from property %s of class %s, table %s: no referenced field %s";
inline constexpr const char* SErrDDLEmptyFieldMap = "CREATE TABLE requires at least one field in the field map";
inline constexpr const char* SErrUnsupportedConstraintType = "Unsupported constraint type: %d";
inline constexpr const char* SErrIfNotExistsNotSupported = "IF NOT EXISTS is not supported by %s dialect";
// Resolving a key through a class reference can lead to another class reference. This text is for
// a chain that returns to its start and so never reaches a plain field.
inline constexpr const char* SErrClassRefCycle = "Cannot determine primary key fields from property %s of class %s, table %s: circular reference";

// DDL builder: foreign keys, junction tables, creation order
inline constexpr const char* SErrFKParentNotRegistered = "Cannot create foreign key: parent class \"%s\" not registered";
inline constexpr const char* SErrFKChildNotRegistered = "Cannot create foreign key: child class \"%s\" not registered";
inline constexpr const char* SErrFKParentNoPrimaryKey = "Cannot create foreign key: parent class \"%s\" has no primary key field";
inline constexpr const char* SErrJunctionClassANotRegistered = "Cannot create junction table: ClassA \"%s\" not registered";
inline constexpr const char* SErrJunctionClassBNotRegistered = "Cannot create junction table: ClassB \"%s\" not registered";
inline constexpr const char* SErrJunctionClassANoPrimaryKey = "Cannot create junction table: ClassA \"%s\" has no primary key field";
inline constexpr const char* SErrJunctionClassBNoPrimaryKey = "Cannot create junction table: ClassB \"%s\" has no primary key field";
// Names no class, since a cycle has no first member that could be singled out.
inline constexpr const char* SErrCircularDependency = "Circular dependency detected among registered classes";
inline constexpr const char* SErrIndexNoColumns = "Index \"%s\" on table \"%s\" has no columns";

// DDL builder: ALTER, DROP and migration SQL
inline constexpr const char* SErrAlterColumnNotSupported = "ALTER COLUMN is not supported by %s dialect - use recreate-table pattern";
inline constexpr const char* SErrMigrationPersisterNotFound = "No persister registered for table \"%s\"";
// In the messages of this group with two arguments the missing item comes first and the table
// second.
inline constexpr const char* SErrMigrationFieldNotFound = "Field \"%s\" not found in persister for table \"%s\"";
inline constexpr const char* SErrMigrationRelationNotFound = "No relation found for FK column \"%s\" on table \"%s\"";
inline constexpr const char* SErrMigrationM2MNotFound = "No M2M definition found for junction table \"%s\"";
inline constexpr const char* SErrMigrationIndexNotFound = "Index \"%s\" not found in persister for table \"%s\"";

// Connection definitions and their files
inline constexpr const char* SErrConnectionNameUnusable = "Connection name \"%s\" holds a line break or blanks at either end";
// Two INI sections of one name could not be told apart on reading, so the name has to be unique
// among the definitions.
inline constexpr const char* SErrConnectionDuplicateName = "Connection name \"%s\" is used by more than one definition; an INI file holds one section per name";
// An INI file holds one entry per line, so a value with a line break would be cut off and its rest
// read as a line of its own. The second argument names the setting concerned.
inline constexpr const char* SErrConnectionValueLineBreak = "Connection \"%s\": %s holds a line break";
inline constexpr const char* SErrConnectionParamLineBreak = "Connection \"%s\": parameter line %d holds a line break";
inline constexpr const char* SErrConnectionParamName = "Connection \"%s\": parameter name \"%s\" is empty, holds \",\" or cannot be an INI key";
// The parameters share their section with the connection's own keys, so a clash with either kind
// is reported by this one text.
inline constexpr const char* SErrConnectionParamKeyTaken = "Connection \"%s\": parameter name \"%s\" is taken by another parameter or a key of the section; an INI file holds one value per key";
inline constexpr const char* SErrConnectionNilStream = "aStream must not be nil";

// Manager: singleton and connections
inline constexpr const char* SErrManagerCreated = "a manager instance was already created";
inline constexpr const char* SErrNoDefaultConnection = "No default connection configured";
inline constexpr const char* SErrDefaultConnectionNil = "Default connection has no SingleConnection assigned";
inline constexpr const char* SErrSchemaInTransaction = "Schema operations cannot run while a transaction is open on the connection - call Commit or Rollback first";

// Manager: saving
inline constexpr const char* SErrNoStateSupport = "Class \"%s\" does not have persistent state support";
inline constexpr const char* SErrNoPersisterForClass = "No persister registered for class \"%s\"";
inline constexpr const char* SErrUnsupportedPersistenceState = "Unsupported persistence state for Save: %d";
// Takes the field and then the option that asks for the audit user. The option has no quotes
// because it is one of the framework's own names.
inline constexpr const char* SErrAuditUserNotSet = "Audit user not configured (UserIDKind=ukNone) but field \"%s\" has %s option";
inline constexpr const char* SErrAuditUserConversion = "Cannot convert audit user value to field type for field \"%s\": %s";
// The class comes first here, while SErrAuditUserConversion begins with the field.
inline constexpr const char* SErrAuditUserNoPrimaryKey = "Cannot extract primary key from audit ObjectID (class \"%s\") for field \"%s\"";
inline constexpr const char* SErrConcurrencyConflict = "Optimistic concurrency conflict on class \"%s\": the record was modified or deleted by another user since it was loaded";
// Counting up from the largest value would overflow, and a version that wraps round could equal an
// older one and hide a conflict.
inline constexpr const char* SErrVersionAtMaximum = "Version property \"%s\" of class \"%s\" holds the largest value of its type and cannot be incremented";

// Manager: loading
inline constexpr const char* SErrLoadNotFound = "No record found for class \"%s\" with the given primary key";
inline constexpr const char* SErrLoadNoKeyFields = "Load requires at least one key field (foInKey) for class \"%s\"";
inline constexpr const char* SErrLoadNilList = "List object is nil";
inline constexpr const char* SErrLoadNilClass = "Object class is nil";
inline constexpr const char* SErrLoadNoManipulator = "No list manipulator registered for class \"%s\"";
// Names and values alternate, so "id", 5, "name" are three elements and leave the last name
// without a value.
inline constexpr const char* SErrLoadSQLOddParamCount = "LoadSQL array of const requires an even number of elements (alternating name/value pairs)";
inline constexpr const char* SErrLoadSQLParamNameNotString = "LoadSQL parameter name must be a string type";
inline constexpr const char* SErrLoadSQLEmptySQL = "SQL statement is empty";
// The argument is the pattern that was found, not the whole criteria text.
inline constexpr const char* SErrUnsafeCriteria = "SQL criteria contains unsafe pattern \"%s\" - use parameterized queries";

// Manager: deleting
inline constexpr const char* SErrCascadeDeleteFailed = "Cascade delete failed for child class \"%s\" of parent \"%s\": %s";
inline constexpr const char* SErrCascadeCycleDetected = "Circular relationship detected during cascade delete at class \"%s\"";
// The rows below this class are found through its primary key. Without one they cannot be reached,
// and deleting the class's own rows would leave them behind.
inline constexpr const char* SErrCascadeChildNoPK = "Cannot cascade delete through class \"%s\": no primary key field defined but child relations exist";

// Manager: child relations and many-to-many associations
inline constexpr const char* SErrLoadChildrenNoRelations = "No child relations registered for class \"%s\"";
inline constexpr const char* SErrLoadChildrenAmbiguous = "Multiple child relations for class \"%s\" - specify child class explicitly";
inline constexpr const char* SErrLoadChildrenPropertyNotFound = "List property \"%s\" not found on class \"%s\"";
// The class searched comes first, then the child class; SErrLoadChildrenPropertyNotFound starts
// with the property and ends with the class.
inline constexpr const char* SErrLoadChildrenNoMatchingProperty = "No matching list property found on class \"%s\" for child class \"%s\"";
inline constexpr const char* SErrLoadChildrenRelationNotFound = "No child relation for class \"%s\" with child class \"%s\"";
inline constexpr const char* SErrM2MRelationNotFound = "No many-to-many relation found for %s and %s";
inline constexpr const char* SErrM2MAmbiguousProperty = "Ambiguous M2M property name \"%s\" for class %s - multiple relations match";
inline constexpr const char* SErrM2MPropertyNotFound = "No M2M relation with property name \"%s\" found for class %s";
// Takes five arguments in text order: one class and its key value, the other class and its key
// value, then the junction table.
inline constexpr const char* SErrM2MDuplicateAssociation = "Association already exists between %s (PK=%s) and %s (PK=%s) in junction table \"%s\"";

// Mementos
inline constexpr const char* SErrMementoNilSubject = "Memento subject may not be Nil";
inline constexpr const char* SErrMementoClassMismatch = "Memento declares class \"%s\" but the subject is of class \"%s\"";
// The argument is the name of the memento, as there is no class to show; SErrMementoClassMismatch
// instead takes the declared class and then the actual one.
inline constexpr const char* SErrMementoNoClass = "Memento \"%s\" has no declared class";

// Every message by name, in the order above.
struct TDvMessageEntry {
  // Points to a string literal made from the constant's identifier. Literals live as long as the
  // program, so an entry owns nothing and can be copied freely.
  const char* Name;
  // The same pointer that the constant holds, so the text is not stored a second time.
  const char* Text;
};

// Writes the identifier once and uses it twice: #Name turns it into text, the plain Name reads the
// constant. DV_MESSAGE_ENTRY(SErrNeedClass) becomes TDvMessageEntry{"SErrNeedClass",
// SErrNeedClass}. A misspelt or removed constant therefore fails to compile. The macro is
// undefined after the table, so that it does not reach the including files.
#define DV_MESSAGE_ENTRY(Name) TDvMessageEntry{#Name, Name}
// Built at compile time from the constants above, so a changed text shows up here by itself, while
// a row for a new constant has to be added by hand.
inline constexpr TDvMessageEntry DvAllMessages[] = {
    DV_MESSAGE_ENTRY(SDuplicateFieldName),
    DV_MESSAGE_ENTRY(SDuplicatePropertyName),
    DV_MESSAGE_ENTRY(SErrConflictingFieldOptions),
    DV_MESSAGE_ENTRY(SErrDuplicateSoftDeleteField),
    DV_MESSAGE_ENTRY(SErrSoftDeleteFieldType),
    DV_MESSAGE_ENTRY(SErrDuplicateVersionField),
    DV_MESSAGE_ENTRY(SErrVersionFieldType),
    DV_MESSAGE_ENTRY(SErrVersionFieldInKey),
    DV_MESSAGE_ENTRY(SErrRegistryCreated),
    DV_MESSAGE_ENTRY(SErrNeedClass),
    DV_MESSAGE_ENTRY(SErrDuplicatePersister),
    DV_MESSAGE_ENTRY(SErrNoPrimaryKey),
    DV_MESSAGE_ENTRY(SErrUnsupportedPropertyType),
    DV_MESSAGE_ENTRY(SErrSerializeNilObject),
    DV_MESSAGE_ENTRY(SErrDeserializeNilObject),
    DV_MESSAGE_ENTRY(SErrDeserializeInvalidJSON),
    DV_MESSAGE_ENTRY(SErrDeserializeTypeMismatch),
    DV_MESSAGE_ENTRY(SErrListRegCreated),
    DV_MESSAGE_ENTRY(SErrDuplicateListClass),
    DV_MESSAGE_ENTRY(SErrNeedListClass),
    DV_MESSAGE_ENTRY(SErrNeedManipulator),
    DV_MESSAGE_ENTRY(SErrRelationRegistryCreated),
    DV_MESSAGE_ENTRY(SErrRelationParentNotRegistered),
    DV_MESSAGE_ENTRY(SErrRelationChildNotRegistered),
    DV_MESSAGE_ENTRY(SErrDuplicateRelationship),
    DV_MESSAGE_ENTRY(SErrRelationForeignKeyNotFound),
    DV_MESSAGE_ENTRY(SErrM2MRegistryCreated),
    DV_MESSAGE_ENTRY(SErrM2MClassANotRegistered),
    DV_MESSAGE_ENTRY(SErrM2MClassBNotRegistered),
    DV_MESSAGE_ENTRY(SErrDuplicateM2M),
    DV_MESSAGE_ENTRY(SErrM2MSelfRelation),
    DV_MESSAGE_ENTRY(SErrM2MEmptyJunctionTable),
    DV_MESSAGE_ENTRY(SErrM2MEmptyForeignKeyA),
    DV_MESSAGE_ENTRY(SErrM2MEmptyForeignKeyB),
    DV_MESSAGE_ENTRY(SErrM2MNilClassA),
    DV_MESSAGE_ENTRY(SErrM2MNilClassB),
    DV_MESSAGE_ENTRY(SErrSQLBuilderCreated),
    DV_MESSAGE_ENTRY(SErrDeleteNoKeyFields),
    DV_MESSAGE_ENTRY(SErrUpdateNoKeyFields),
    DV_MESSAGE_ENTRY(SErrEmptyTableName),
    DV_MESSAGE_ENTRY(SErrUnsafeIdentifier),
    DV_MESSAGE_ENTRY(SErrNoActiveTransaction),
    DV_MESSAGE_ENTRY(SErrTransactionDoomedRollback),
    DV_MESSAGE_ENTRY(SErrExecutorCreated),
    DV_MESSAGE_ENTRY(SErrExecutorNilConnection),
    DV_MESSAGE_ENTRY(SErrExecutorNilPersister),
    DV_MESSAGE_ENTRY(SErrExecutorNilFieldMap),
    DV_MESSAGE_ENTRY(SErrExecutorNilObject),
    DV_MESSAGE_ENTRY(SErrExecutorEmptySQL),
    DV_MESSAGE_ENTRY(SErrExecutorExecFailed),
    DV_MESSAGE_ENTRY(SErrExecutorMissingColumn),
    DV_MESSAGE_ENTRY(SErrExecutorQueryFailed),
    DV_MESSAGE_ENTRY(SErrExecutorNilList),
    DV_MESSAGE_ENTRY(SErrExecutorNilManipulator),
    DV_MESSAGE_ENTRY(SErrExecutorNilClass),
    DV_MESSAGE_ENTRY(SErrExecutorAutoIncRetrieval),
    DV_MESSAGE_ENTRY(SErrExecutorUUIDGenFailed),
    DV_MESSAGE_ENTRY(SErrExecutorSequenceRetrieval),
    DV_MESSAGE_ENTRY(SErrExecutorSequenceNotSupported),
    DV_MESSAGE_ENTRY(SErrExecutorCustomGenFailed),
    DV_MESSAGE_ENTRY(SErrUnableToGetStringLength),
    DV_MESSAGE_ENTRY(SErrUnsupportedIntegerBound),
    DV_MESSAGE_ENTRY(SErrUnsupportedFloatBound),
    DV_MESSAGE_ENTRY(SErrNoFieldsForClassRefPersister),
    DV_MESSAGE_ENTRY(SErrNoFieldsForClassRefField),
    DV_MESSAGE_ENTRY(SErrDDLEmptyFieldMap),
    DV_MESSAGE_ENTRY(SErrUnsupportedConstraintType),
    DV_MESSAGE_ENTRY(SErrIfNotExistsNotSupported),
    DV_MESSAGE_ENTRY(SErrFKParentNotRegistered),
    DV_MESSAGE_ENTRY(SErrFKChildNotRegistered),
    DV_MESSAGE_ENTRY(SErrFKParentNoPrimaryKey),
    DV_MESSAGE_ENTRY(SErrJunctionClassANotRegistered),
    DV_MESSAGE_ENTRY(SErrJunctionClassBNotRegistered),
    DV_MESSAGE_ENTRY(SErrJunctionClassANoPrimaryKey),
    DV_MESSAGE_ENTRY(SErrJunctionClassBNoPrimaryKey),
    DV_MESSAGE_ENTRY(SErrCircularDependency),
    DV_MESSAGE_ENTRY(SErrAlterColumnNotSupported),
    DV_MESSAGE_ENTRY(SErrMigrationPersisterNotFound),
    DV_MESSAGE_ENTRY(SErrMigrationFieldNotFound),
    DV_MESSAGE_ENTRY(SErrMigrationRelationNotFound),
    DV_MESSAGE_ENTRY(SErrMigrationM2MNotFound),
    DV_MESSAGE_ENTRY(SErrMigrationIndexNotFound),
    DV_MESSAGE_ENTRY(SErrManagerCreated),
    DV_MESSAGE_ENTRY(SErrNoDefaultConnection),
    DV_MESSAGE_ENTRY(SErrDefaultConnectionNil),
    DV_MESSAGE_ENTRY(SErrNoStateSupport),
    DV_MESSAGE_ENTRY(SErrNoPersisterForClass),
    DV_MESSAGE_ENTRY(SErrUnsupportedPersistenceState),
    DV_MESSAGE_ENTRY(SErrAuditUserNotSet),
    DV_MESSAGE_ENTRY(SErrAuditUserConversion),
    DV_MESSAGE_ENTRY(SErrAuditUserNoPrimaryKey),
    DV_MESSAGE_ENTRY(SErrConcurrencyConflict),
    DV_MESSAGE_ENTRY(SErrLoadNotFound),
    DV_MESSAGE_ENTRY(SErrLoadNoKeyFields),
    DV_MESSAGE_ENTRY(SErrLoadNilList),
    DV_MESSAGE_ENTRY(SErrLoadNilClass),
    DV_MESSAGE_ENTRY(SErrLoadNoManipulator),
    DV_MESSAGE_ENTRY(SErrLoadSQLOddParamCount),
    DV_MESSAGE_ENTRY(SErrLoadSQLParamNameNotString),
    DV_MESSAGE_ENTRY(SErrLoadSQLEmptySQL),
    DV_MESSAGE_ENTRY(SErrUnsafeCriteria),
    DV_MESSAGE_ENTRY(SErrCascadeDeleteFailed),
    DV_MESSAGE_ENTRY(SErrCascadeCycleDetected),
    DV_MESSAGE_ENTRY(SErrCascadeChildNoPK),
    DV_MESSAGE_ENTRY(SErrLoadChildrenNoRelations),
    DV_MESSAGE_ENTRY(SErrLoadChildrenAmbiguous),
    DV_MESSAGE_ENTRY(SErrLoadChildrenPropertyNotFound),
    DV_MESSAGE_ENTRY(SErrLoadChildrenNoMatchingProperty),
    DV_MESSAGE_ENTRY(SErrLoadChildrenRelationNotFound),
    DV_MESSAGE_ENTRY(SErrM2MRelationNotFound),
    DV_MESSAGE_ENTRY(SErrM2MAmbiguousProperty),
    DV_MESSAGE_ENTRY(SErrM2MPropertyNotFound),
    DV_MESSAGE_ENTRY(SErrM2MDuplicateAssociation),
    DV_MESSAGE_ENTRY(SErrMementoNilSubject),
    DV_MESSAGE_ENTRY(SErrMementoClassMismatch),
    DV_MESSAGE_ENTRY(SErrMementoNoClass),
};
#undef DV_MESSAGE_ENTRY
// The compiler derives the count from the array's size, so it follows the table when rows are
// added. This works on the array itself; a pointer to its first row would give a wrong result.
inline constexpr std::size_t DvMessageCount = sizeof(DvAllMessages) / sizeof(DvAllMessages[0]);
