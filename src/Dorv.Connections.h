// Connection definitions by name, and lists of them stored as INI or JSON files.
#pragma once

#include <cstdint>
#include <string>

#include "Classes.h"
#include "Dorv.Types.h"
#include "SQLDB.h"
#include "Streams.h"

class TSQLDBConnectionDef;

// Lets a definition, which is no component, hear when its connection is freed.
class TConnectionFreeNotifier : public TComponent {
public:
  using TComponent::TComponent;
  TSQLDBConnectionDef* FRef = nullptr;  // not owned

  DV_CLASS(TConnectionFreeNotifier, TComponent);

protected:
  void Notification(TComponent* aComponent, TOperation aOperation) override;
};

// The settings of one connection. Password holds the plain password in memory (except between
// EncryptPasswords and DecryptPasswords of the list).
class TSQLDBConnectionDef : public TCollectionItem {
public:
  TSQLDBConnectionDef();
  ~TSQLDBConnectionDef() override;

  bool Enabled = true;
  std::string ConnectionType;
  std::string Password;
  std::string UserName;
  std::string CharSet;
  std::string HostName;
  std::string Role;
  std::string DatabaseName;
  uint16_t Port = 0;

  // The own name when set; else the name of the connection referred to, when it has one; else
  // "Connection" followed by the collection ID.
  std::string GetName() const;
  void SetName(const std::string& aName) { FName = aName; }

  // The live connection this definition refers to; not owned, forgotten when it is freed.
  TSQLConnection* GetSingleConnection() const { return FConnection; }
  void SetConnection(TSQLConnection* aValue);

  // "name=value" lines; owned. The setter copies.
  TStrings* GetParams() const { return FParams; }
  void SetParams(TStrings* aValue);

  // Copies every setting and the name (as the source's GetName), not the connection.
  void Assign(TPersistent* aSource) override;

  std::string DisplayName() const override { return GetDisplayName(); }
  virtual std::string GetDisplayName() const { return GetName(); }
  virtual void SetDisplayName(const std::string& aValue) { FName = aValue; }

  // Copies CharSet, HostName, DatabaseName, UserName, Password and the parameters into aConn,
  // and ConnectionType into a TSQLConnector's ConnectorType. Role and Port are not copied.
  virtual void ConfigConnection(TSQLConnection* aConn);

  DV_PUBLISH(TSQLDBConnectionDef, TCollectionItem,
             DV_PROP_RW(SingleConnection, GetSingleConnection, SetConnection),
             DV_PROP(Enabled),
             DV_PROP(ConnectionType),
             DV_PROP_RW(Name, GetName, SetName),
             DV_PROP(Password),
             DV_PROP(UserName),
             DV_PROP(CharSet),
             DV_PROP(HostName),
             DV_PROP(Role),
             DV_PROP(DatabaseName),
             DV_PROP_RW(Params, GetParams, SetParams),
             DV_PROP(Port));

private:
  std::string FName;
  TSQLConnection* FConnection = nullptr;
  TStringList* FParams = nullptr;
  TConnectionFreeNotifier* FNotifier = nullptr;
};

// A collection of connection definitions, with lookup by name, a password cipher and storage in
// a file: INI when the file name ends in ".ini" (any case), JSON otherwise.
//
// Passwords in files: while no cipher has been set, every definition is written with an empty
// password; with a cipher set, the cipher's Encrypt of the password is written. Readers pass
// what the file holds through the cipher's Decrypt (the default cipher keeps it as it is). This
// holds for the file, INI and stream operations alike; the definitions keep their plain
// passwords in memory throughout.
//
// Saving checks every definition before anything is written and refuses (EDorv) what the file
// could not give back: a line break in a parameter line (both forms); in the INI form also a
// name with a line break or blanks at either end, a line break in a value, a parameter line
// without a name, a parameter name holding "," or not usable as a key, a parameter name that
// another parameter of the definition or a fixed key of the section ("Host", ..., "Params")
// takes already (compared without regard to case), and two definitions of the same name. Each definition's INI section is rewritten whole; other sections stay. Files
// are replaced atomically. A load that fails (unreadable file, JSON that is not an array of
// definitions, a cipher that refuses a password) leaves the list as it was. An INI "Port"
// outside 0..65535 reads as 0, like one that is not a number.
class TSQLDBConnectionList : public TCollection {
public:
  explicit TSQLDBConnectionList(TClass aItemClass = TSQLDBConnectionDef::StaticClass());
  ~TSQLDBConnectionList() override;

  TSQLDBConnectionDef* GetConn(int aIndex) const;
  void SetConn(int aIndex, TSQLDBConnectionDef* aValue);
  TSQLDBConnectionDef* Connections(int aIndex) const { return GetConn(aIndex); }

  // Scans from the last definition to the first; names compared ignoring ASCII case.
  int IndexOfConnection(const std::string& aName) const;
  TSQLDBConnectionDef* FindConnection(const std::string& aName) const;
  // A new definition named with the first free "Connection" + n, n counting from its ID.
  TSQLDBConnectionDef* AddConnection(const std::string& aType, const std::string& aHostName,
                                     const std::string& aDatabaseName, const std::string& aUserName,
                                     const std::string& aPassword);

  // The cipher in use: the one set, or a default that leaves passwords unchanged.
  IDvPasswordCipher* GetCipher();
  // Not owned; must outlive its use by the list. nullptr returns to the default.
  void SetCipher(IDvPasswordCipher* aValue);
  IDvPasswordCipher* Cipher() { return GetCipher(); }

  void EncryptPasswords();
  void DecryptPasswords();

  void SaveToFile(const std::string& aFileName);
  void LoadFromFile(const std::string& aFileName);
  void SaveToIniFile(const std::string& aFileName);
  // A missing file gives an empty list.
  void LoadFromIniFile(const std::string& aFileName);
  // The JSON array of the definitions at the stream's position.
  void SaveToStream(TStream* aStream);
  // From the stream's position to its end; nothing there empties the list.
  void LoadFromStream(TStream* aStream);

  DV_CLASS(TSQLDBConnectionList, TCollection);

private:
  bool HasAppCipher() const;
  // The password as a file holds it.
  std::string FilePassword(TSQLDBConnectionDef* aDef);
  std::string BuildJSON();
  void CheckForFile(bool aIni, std::vector<std::string>& aPasswords);

  IDvPasswordCipher* FCipher = nullptr;
  TDvNoCipher* FDefaultCipher = nullptr;
};
