// An application on Dorv: one mapped class, an object saved to a SQLite file and loaded back.
#include <cstdio>
#include <dorv/Dorv.Manager.h>
#include <dorv/Dorv.Persister.RTTI.h>
#include <dorv/Dorv.Registry.h>
#include <dorv/SQLite3Conn.h>

class TCustomer : public TObject, public IDvPersistenceState {
public:
  int32_t ID = 0;
  std::string Name;
  TObjectPersistenceState State = opsNew;
  TObjectPersistenceState GetPersistenceState() override { return State; }
  void SetPersistenceState(TObjectPersistenceState aValue) override { State = aValue; }
  DV_PUBLISH(TCustomer, TObject, DV_PROP(ID), DV_PROP(Name));
};

int main() {
  std::remove("customers.db");
  TSQLite3Connection conn;
  conn.SetDatabaseName("customers.db");
  DvRegistry()->RegisterPersister(TCustomer::StaticClass(), TRTTIPersister::StaticClass());
  TDvConnection* def = DvManager()->Connections()->AddDefinition();
  def->SetConnection(&conn);
  def->SetDefault(true);
  DvManager()->CreateSchema(&conn, {}, {});  // the table of every registered class

  TCustomer saved;
  saved.ID = 1;
  saved.Name = "Ada";
  DvManager()->Save(&saved);  // INSERT, as the state is new

  TCustomer loaded;
  loaded.ID = 1;
  DvManager()->Load(&loaded);  // by key
  std::printf("Customer %d: %s\n", loaded.ID, loaded.Name.c_str());
  return loaded.Name == "Ada" ? 0 : 1;
}
