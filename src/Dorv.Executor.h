// The executor: runs the row-level statements and queries of mapped objects on a connection's
// current transaction, binding parameters from objects, generating values before an INSERT,
// reading generated keys back, and mapping result rows into objects and lists.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DB.h"
#include "Dorv.Factory.h"
#include "Dorv.Fields.h"
#include "Dorv.ListReg.h"
#include "Dorv.Registry.h"
#include "Dorv.Types.h"
#include "SQLDB.h"

class TDvExecutor : public TDvBaseComponent {
public:
  explicit TDvExecutor(TComponent* aOwner = nullptr);
  ~TDvExecutor() override;

  EDorvClass GetExceptionClass() const override { return EDorvExecutor::StaticClass(); }

  // Generated UUID text in upper case instead of lower case.
  bool UpperCaseUUID() const { return FUpperCaseUUID; }
  void SetUpperCaseUUID(bool aValue) { FUpperCaseUUID = aValue; }

  // Binds the statement's parameters from the object and runs it. A field map written by INSERT
  // or UPDATE without a parameter of its name is reported as a warning.
  virtual void ExecuteSQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                          const std::string& ASQL, TSQLConnection* AConnection);
  // Fills UUID fields, then sequence fields, then fields with a generator event, and runs the
  // statement through ExecuteSQL.
  virtual void ExecuteSQLWithGeneration(TObject* AInstance, TDvPersister* APersister,
                                        TDvFieldMapList* AFieldMap, const std::string& ASQL,
                                        TSQLConnection* AConnection);
  // Runs an INSERT whose key the database generates and reads the key back, by the statement's
  // RETURNING clause or by the dialect's post-insert query.
  virtual void ExecuteSQLAutoInc(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                                 const std::string& ASQL, TSQLConnection* AConnection);
  // Maps the first row into the object; false (object untouched) when there is none.
  virtual bool QuerySQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                        const std::string& ASQL, TSQLConnection* AConnection);
  // Appends one new object of AClass per row to AList; the list is not cleared.
  virtual void QuerySQLList(TObject* AList, TDvListManipulator* AManipulator, TClass AClass,
                            TDvPersister* APersister, TDvFieldMapList* AFieldMap, const std::string& ASQL,
                            TSQLConnection* AConnection);
  // As QuerySQL, with the parameters taken from AParams (names, types and values) instead of the
  // object; without AParams they are bound from the object.
  virtual bool QueryCustomSQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                              const std::string& ASQL, TSQLConnection* AConnection, TParams* AParams);
  // As QuerySQLList, with the parameters taken from AParams when given.
  virtual void QueryCustomSQLList(TObject* AList, TDvListManipulator* AManipulator, TClass AClass,
                                  TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                                  const std::string& ASQL, TSQLConnection* AConnection, TParams* AParams);

  DV_SERVICE_SINGLETON(TDvExecutor)
  DV_PUBLISH(TDvExecutor, TDvBaseComponent, DV_PROP_RW(UpperCaseUUID, UpperCaseUUID, SetUpperCaseUUID));

protected:
  // A column of the result per selected field map, in field-map order.
  using TColumnMap = std::vector<std::pair<TDvFieldMap*, TField*>>;

  void ValidateExecArgs(const char* aOperation, TObject* AInstance, TDvPersister* APersister,
                        TDvFieldMapList* AFieldMap, const std::string& ASQL, TSQLConnection* AConnection);
  void ValidateListArgs(const char* aOperation, TObject* AList, TDvListManipulator* AManipulator,
                        TClass AClass);
  // Every field map with foInSelect must have its column in the open result.
  TColumnMap CheckColumns(const char* aOperation, TSQLQuery* AQuery, TDvFieldMapList* AFieldMap);
  void MapRowToObject(const TColumnMap& AColumns, TObject* AInstance, TDvPersister* APersister);
  // Creates one object per remaining row through the factory, maps it and appends it. A context
  // handed in is used as it is and not freed; without one a list-item context is made.
  void MapRowsToList(TSQLQuery* AQuery, const TColumnMap& AColumns, TObject* AList,
                     TDvListManipulator* AManipulator, TClass AClass, TDvPersister* APersister,
                     TDvFactoryContext* AContext = nullptr);
  bool DoQuerySQL(TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                  const std::string& ASQL, TSQLConnection* AConnection, TParams* AParams);
  void DoQuerySQLList(TObject* AList, TDvListManipulator* AManipulator, TClass AClass,
                      TDvPersister* APersister, TDvFieldMapList* AFieldMap, const std::string& ASQL,
                      TSQLConnection* AConnection, TParams* AParams);

private:
  class TQueryPool;
  class TCallQuery;

  // The UUID pass, then the sequence pass, then the generator events, reported under aOperation;
  // an unsafe sequence name is refused before any of them.
  void GenerateValues(const char* aOperation, TObject* AInstance, TDvFieldMapList* AFieldMap,
                      TSQLConnection* AConnection);
  // Binds the parameters named like field maps from the object (skipping foAutoInc maps when
  // asked); aWarn reports the insert and update maps that have no parameter.
  void BindFromObject(TCallQuery& aQuery, TObject* AInstance, TDvPersister* APersister, TDvFieldMapList* AFieldMap,
                      bool aSkipAutoInc, bool aWarn);
  // CheckColumns then MapRowToObject, with the columns of the query's last run kept.
  void MapFirstRow(const char* aOperation, TCallQuery& aQuery, TObject* AInstance, TDvPersister* APersister,
                   TDvFieldMapList* AFieldMap, bool aMap);

  bool FUpperCaseUUID = false;
  // The queries of finished calls, kept per connection and text for the next call.
  std::unique_ptr<TQueryPool> FPool;
};

TDvExecutor* DvExecutor();
