/*
 * Keeps a list of named connection definitions and moves it to and from INI or JSON text, with the
 * file name's extension choosing the form. Every save first runs CheckForFile, which refuses what
 * could not be read back and works out each password as the file will hold it; only then is
 * anything written. Loads read and decipher everything before they touch the list, so a failure
 * leaves it unchanged. The list's cipher is shared by both directions, and a default one is
 * created on first need. A definition merely refers to a live connection, and its notifier
 * component clears that reference when the connection is freed.
 */
#include "Dorv.Connections.h"

#include <memory>
#include <vector>

#include "Dorv.Consts.h"
#include "Dorv.Json.h"
#include "IniFiles.h"

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// ".ini" in any case as the extension of the file name itself (not of a directory).
bool IsIniFileName(const std::string& aFileName) {
  // The last dot counts only after the last slash: "conf.ini/list" has its dot at 4 and its slash
  // at 8, so it is not an INI name, while "conf/list.INI" is.
  const size_t slash = aFileName.find_last_of('/');
  const size_t dot = aFileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return LowerCase(std::string_view(aFileName).substr(dot)) == ".ini";
}

// Raises under the list's own class name, so errors from a descendant carry the descendant's name.
// It never returns, and the checks rely on that to stop at the first refusal.
[[noreturn]] void RaiseFileError(const TObject* aList, const std::string& aOperation, std::string_view aFmt,
                                 TVarRecs aArgs) {
  DorvRaiseError(EDorv::StaticClass(), aList->ClassName(), aOperation, aFmt, aArgs);
}

// Passwords of the definitions replaced for the life of the object, then put back as they were.
class TPasswordSwap {
public:
  // Needs one value per definition, in list order. The list must keep its items and their order
  // while this object lives, because the destructor restores by index.
  TPasswordSwap(TSQLDBConnectionList* aList, const std::vector<std::string>& aValues) : FList(aList) {
    for (int i = 0; i < aList->Count(); ++i) {
      TSQLDBConnectionDef* d = aList->GetConn(i);
      FSaved.push_back(d->Password);
      d->Password = aValues[static_cast<size_t>(i)];
    }
  }
  // Runs on an exception too, so a failing serializer still leaves the plain passwords in memory.
  ~TPasswordSwap() {
    for (size_t i = 0; i < FSaved.size(); ++i) FList->GetConn(static_cast<int>(i))->Password = FSaved[i];
  }
  // A copy would put the passwords back a second time, possibly over later changes.
  TPasswordSwap(const TPasswordSwap&) = delete;
  TPasswordSwap& operator=(const TPasswordSwap&) = delete;

private:
  TSQLDBConnectionList* FList;
  std::vector<std::string> FSaved;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TConnectionFreeNotifier

void TConnectionFreeNotifier::Notification(TComponent* aComponent, TOperation aOperation) {
  inherited::Notification(aComponent, aOperation);
  // Other components may be announced here as well, so the one being removed is compared with the
  // connection referred to. FRef is nil while the definition is being destroyed.
  if (aOperation == opRemove && FRef && FRef->GetSingleConnection() &&
      static_cast<TComponent*>(FRef->GetSingleConnection()) == aComponent)
    FRef->SetConnection(nullptr);
}

// ---------------------------------------------------------------------------------------------
// TSQLDBConnectionDef

TSQLDBConnectionDef::TSQLDBConnectionDef() {
  FParams = new TStringList();
  FNotifier = new TConnectionFreeNotifier(nullptr);
  FNotifier->FRef = this;
  Enabled = true;
}

TSQLDBConnectionDef::~TSQLDBConnectionDef() {
  // Cleared first, so that a notification arriving while the notifier is deleted no longer reaches
  // the half-destroyed definition.
  FNotifier->FRef = nullptr;
  delete FNotifier;  // also ends the connection's free notification
  FConnection = nullptr;
  delete FParams;
}

std::string TSQLDBConnectionDef::GetName() const {
  // The fallbacks are worked out on each call and not stored, so an unnamed definition's name
  // changes when its connection is set, renamed or freed.
  if (!FName.empty()) return FName;
  if (FConnection && !FConnection->Name().empty()) return FConnection->Name();
  return "Connection" + IntToStr(ID());
}

void TSQLDBConnectionDef::SetConnection(TSQLConnection* aValue) {
  if (aValue == FConnection) return;
  // The old connection is released from the notifier before the new one is registered, so only the
  // connection currently referred to is watched.
  if (FConnection) FConnection->RemoveFreeNotification(FNotifier);
  FConnection = aValue;
  if (FConnection) FConnection->FreeNotification(FNotifier);
}

void TSQLDBConnectionDef::SetParams(TStrings* aValue) {
  // Copies the lines and keeps the definition's own list object; the caller still owns aValue.
  if (aValue != FParams) FParams->Assign(aValue);
}

void TSQLDBConnectionDef::Assign(TPersistent* aSource) {
  // A nil source or one of another class fails the cast and is left to the inherited method.
  auto* src = dynamic_cast<TSQLDBConnectionDef*>(aSource);
  if (!src) {
    inherited::Assign(aSource);
    return;
  }
  // Going on with itself as source would turn a derived name into a fixed one through the GetName
  // call below.
  if (src == this) return;
  Password = src->Password;
  UserName = src->UserName;
  CharSet = src->CharSet;
  HostName = src->HostName;
  Role = src->Role;
  DatabaseName = src->DatabaseName;
  ConnectionType = src->ConnectionType;
  Port = src->Port;
  // Takes the effective name: a copy of an unnamed definition shown as "Connection3" is itself
  // named "Connection3", whatever its own ID is.
  FName = src->GetName();
  Enabled = src->Enabled;
  FParams->Assign(src->FParams);
}

void TSQLDBConnectionDef::ConfigConnection(TSQLConnection* aConn) {
  if (!aConn) return;
  aConn->SetCharSet(CharSet);
  aConn->SetHostName(HostName);
  aConn->SetDatabaseName(DatabaseName);
  aConn->SetUserName(UserName);
  aConn->SetPassword(Password);
  aConn->Params()->Assign(FParams);
  // Only a TSQLConnector chooses its database type at run time; for other connection classes
  // ConnectionType is left out.
  if (auto* connector = dynamic_cast<TSQLConnector*>(aConn)) connector->SetConnectorType(ConnectionType);
}

// ---------------------------------------------------------------------------------------------
// TSQLDBConnectionList

TSQLDBConnectionList::TSQLDBConnectionList(TClass aItemClass) : TCollection(aItemClass) {
  // The unchecked static_casts in GetConn, AddConnection and the INI load depend on this test.
  if (!aItemClass->InheritsFrom(TSQLDBConnectionDef::StaticClass()))
    throw EInvalidCast("A connection list needs a TSQLDBConnectionDef class, not " + aItemClass->ClassName());
}

TSQLDBConnectionList::~TSQLDBConnectionList() {
  // Only the default cipher belongs to the list; one passed to SetCipher is left to its owner.
  delete FDefaultCipher;
  FDefaultCipher = nullptr;
  FCipher = nullptr;
}

TSQLDBConnectionDef* TSQLDBConnectionList::GetConn(int aIndex) const {
  // The constructor admits definition classes only.
  return static_cast<TSQLDBConnectionDef*>(Items(aIndex));
}

// Copies the settings into the item already at aIndex; the item itself stays in place and aValue
// remains the caller's.
void TSQLDBConnectionList::SetConn(int aIndex, TSQLDBConnectionDef* aValue) { Items(aIndex)->Assign(aValue); }

int TSQLDBConnectionList::IndexOfConnection(const std::string& aName) const {
  // Searching backwards means that among definitions of the same name the one added last is found.
  for (int i = Count() - 1; i >= 0; --i)
    if (SameText(GetConn(i)->GetName(), aName)) return i;
  return -1;
}

TSQLDBConnectionDef* TSQLDBConnectionList::FindConnection(const std::string& aName) const {
  const int i = IndexOfConnection(aName);
  return i < 0 ? nullptr : GetConn(i);
}

TSQLDBConnectionDef* TSQLDBConnectionList::AddConnection(const std::string& aType, const std::string& aHostName,
                                                         const std::string& aDatabaseName,
                                                         const std::string& aUserName,
                                                         const std::string& aPassword) {
  auto* def = static_cast<TSQLDBConnectionDef*>(Add());
  int64_t n = def->ID();
  std::string name = "Connection" + IntToStr(n);
  while (IndexOfConnection(name) != -1) name = "Connection" + IntToStr(++n);
  def->SetName(name);
  def->ConnectionType = aType;
  def->HostName = aHostName;
  def->DatabaseName = aDatabaseName;
  def->UserName = aUserName;
  def->Password = aPassword;
  return def;
}

IDvPasswordCipher* TSQLDBConnectionList::GetCipher() {
  // FCipher is nil both at the start and after SetCipher(nullptr); either way the default is put
  // in use, and it is created only once.
  if (!FCipher) {
    if (!FDefaultCipher) FDefaultCipher = new TDvNoCipher();
    FCipher = FDefaultCipher;
  }
  return FCipher;
}

// The default cipher stays until the list goes: a caller may hand back what GetCipher gave.
void TSQLDBConnectionList::SetCipher(IDvPasswordCipher* aValue) { FCipher = aValue; }

bool TSQLDBConnectionList::HasAppCipher() const {
  // The default cipher does not count even after GetCipher has stored it in FCipher, or after a
  // caller has handed it back to SetCipher. Otherwise a mere call of GetCipher would change what a
  // save writes for passwords.
  return FCipher && FCipher != static_cast<IDvPasswordCipher*>(FDefaultCipher);
}

// Works in place and keeps no mark of having run, so a second call enciphers the enciphered text
// again and needs a second DecryptPasswords to undo it.
void TSQLDBConnectionList::EncryptPasswords() {
  IDvPasswordCipher* c = GetCipher();
  for (int i = 0; i < Count(); ++i) GetConn(i)->Password = c->Encrypt(GetConn(i)->Password);
}

void TSQLDBConnectionList::DecryptPasswords() {
  IDvPasswordCipher* c = GetCipher();
  for (int i = 0; i < Count(); ++i) GetConn(i)->Password = c->Decrypt(GetConn(i)->Password);
}

std::string TSQLDBConnectionList::FilePassword(TSQLDBConnectionDef* aDef) {
  // Does not go through GetCipher, because the default cipher would return the plain password and
  // put it in the file.
  return HasAppCipher() ? FCipher->Encrypt(aDef->Password) : std::string();
}

// Refuses what the file could not give back; aPasswords receives the passwords to write. Values
// are named in messages, never shown.
void TSQLDBConnectionList::CheckForFile(bool aIni, std::vector<std::string>& aPasswords) {
  const char* op = aIni ? "SaveToIniFile" : "SaveToStream";
  aPasswords.clear();
  for (int i = 0; i < Count(); ++i) {
    TSQLDBConnectionDef* d = GetConn(i);
    const std::string name = d->GetName();
    // Element i belongs to definition i. Each password is enciphered once, here, so the text
    // checked below is exactly the text the save writes.
    aPasswords.push_back(FilePassword(d));
    if (aIni) {
      if (!TIniFile::IsValidSectionName(name)) RaiseFileError(this, op, SErrConnectionNameUnusable, {name});
      // Comparing with earlier definitions only is enough to meet each pair once. Two equal names
      // would share one section, and the second would erase the first.
      for (int j = 0; j < i; ++j)
        if (SameText(GetConn(j)->GetName(), name)) RaiseFileError(this, op, SErrConnectionDuplicateName, {name});
      // Port and Enabled are absent because a number and a boolean cannot hold a line break. The
      // password is tested in its file form, since a cipher may produce breaks that the plain text
      // lacks.
      const std::pair<const char*, const std::string*> values[] = {
          {"Host", &d->HostName},
          {"DatabaseName", &d->DatabaseName},
          {"UserName", &d->UserName},
          {"Password", &aPasswords.back()},
          {"Charset", &d->CharSet},
          {"Role", &d->Role},
          {"ConnectionType", &d->ConnectionType}};
      for (const auto& [key, value] : values)
        if (HasLineBreak(*value)) RaiseFileError(this, op, SErrConnectionValueLineBreak, {name, key});
    }
    TStrings* params = d->GetParams();
    // An INI section holds one value per key, found without regard to case: a parameter may
    // share its key neither with another parameter nor with a key of the section's own.
    std::vector<std::string> taken = {"Host", "DatabaseName", "UserName", "Password", "Port",
                                      "Charset", "Role", "ConnectionType", "Enabled", "Params"};
    for (int j = 0; j < params->Count(); ++j) {
      // The message gives the parameter's position counted from 1, not its text, which may be
      // confidential.
      if (HasLineBreak(params->Get(j))) RaiseFileError(this, op, SErrConnectionParamLineBreak, {name, j + 1});
      if (!aIni) continue;
      const std::string pname = params->Names(j);
      // A comma is refused because the section's "Params" value joins the names with commas, and
      // the load would split such a name in two.
      if (pname.find(',') != std::string::npos || !TIniFile::IsValidKeyName(pname))
        RaiseFileError(this, op, SErrConnectionParamName, {name, pname});
      for (const std::string& key : taken)
        if (SameText(key, pname)) RaiseFileError(this, op, SErrConnectionParamKeyTaken, {name, pname});
      // Later parameters are compared with this one too: after "Timeout=5", a line "timeout=9" is
      // refused, just as "port=1" is for the fixed key "Port".
      taken.push_back(pname);
    }
  }
}

void TSQLDBConnectionList::SaveToFile(const std::string& aFileName) {
  if (IsIniFileName(aFileName)) {
    SaveToIniFile(aFileName);
    return;
  }
  // The whole text is built before the file is touched, so a refused definition leaves the
  // existing file as it was.
  SaveFileAtomic(aFileName, BuildJSON());
}

void TSQLDBConnectionList::LoadFromFile(const std::string& aFileName) {
  if (IsIniFileName(aFileName)) {
    LoadFromIniFile(aFileName);
    return;
  }
  TFileStream stream(aFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(&stream);
}

void TSQLDBConnectionList::SaveToIniFile(const std::string& aFileName) {
  std::vector<std::string> passwords;
  // Must come before the first EraseSection, so that a refusal cannot leave some sections
  // rewritten and others not.
  CheckForFile(true, passwords);
  TIniFile ini(aFileName);
  for (int i = 0; i < Count(); ++i) {
    TSQLDBConnectionDef* d = GetConn(i);
    const std::string section = d->GetName();
    // Rewritten whole: nothing of an earlier save survives in the section.
    ini.EraseSection(section);
    ini.WriteString(section, "Host", d->HostName);
    ini.WriteString(section, "DatabaseName", d->DatabaseName);
    ini.WriteString(section, "UserName", d->UserName);
    ini.WriteString(section, "Password", passwords[static_cast<size_t>(i)]);
    ini.WriteInteger(section, "Port", d->Port);
    ini.WriteString(section, "Charset", d->CharSet);
    ini.WriteString(section, "Role", d->Role);
    ini.WriteString(section, "ConnectionType", d->ConnectionType);
    ini.WriteBool(section, "Enabled", d->Enabled);
    TStrings* params = d->GetParams();
    // Collects the parameter names in order, such as "a,b". The load needs this list to tell
    // parameters from the fixed keys in the same section and to restore their order.
    std::string names;
    for (int j = 0; j < params->Count(); ++j) {
      const std::string pname = params->Names(j);
      ini.WriteString(section, pname, params->ValueFromIndex(j));
      if (j > 0) names += ",";
      names += pname;
    }
    if (params->Count() > 0) ini.WriteString(section, "Params", names);
  }
  ini.UpdateFile();
}

void TSQLDBConnectionList::LoadFromIniFile(const std::string& aFileName) {
  struct TRead {
    std::string Name, Host, DatabaseName, UserName, Password, CharSet, Role, ConnectionType;
    uint16_t Port = 0;
    bool Enabled = true;
    std::vector<std::string> Params;
  };
  // Everything is read and deciphered first: a failure leaves the list as it was.
  TIniFile ini(aFileName);
  TStringList sections;
  ini.ReadSections(&sections);
  // Fetched once for all sections; with no cipher set this is the default, which keeps the file's
  // text as the password.
  IDvPasswordCipher* cipher = GetCipher();
  std::vector<TRead> read;
  for (int i = 0; i < sections.Count(); ++i) {
    const std::string& s = sections[i];
    TRead r;
    r.Name = s;
    r.Host = ini.ReadString(s, "Host", "");
    r.DatabaseName = ini.ReadString(s, "DatabaseName", "");
    r.UserName = ini.ReadString(s, "UserName", "");
    r.Password = cipher->Decrypt(ini.ReadString(s, "Password", ""));
    r.CharSet = ini.ReadString(s, "Charset", "");
    r.Role = ini.ReadString(s, "Role", "");
    r.ConnectionType = ini.ReadString(s, "ConnectionType", "");
    const int64_t port = ini.ReadInteger(s, "Port", 0);
    // The range is tested before the cast, which would otherwise wrap: 70000 would become port
    // 4464 and not 0.
    r.Port = port >= 0 && port <= UINT16_MAX ? static_cast<uint16_t>(port) : 0;
    r.Enabled = ini.ReadBool(s, "Enabled", true);
    const std::string names = ini.ReadString(s, "Params", "");
    size_t start = 0;
    // Splits at commas and skips empty pieces. With "a,,b" start goes 0, 2, 3 and then 5, which is
    // past the size of 4 and ends the loop, giving "a" and "b".
    while (!names.empty() && start <= names.size()) {
      size_t comma = names.find(',', start);
      if (comma == std::string::npos) comma = names.size();
      const std::string piece = Trim(std::string_view(names).substr(start, comma - start));
      // A name listed in "Params" without a key of its own still yields a line, "name=", with an
      // empty value.
      if (!piece.empty()) r.Params.push_back(piece + "=" + ini.ReadString(s, piece, ""));
      start = comma + 1;
    }
    read.push_back(std::move(r));
  }
  // From here on nothing is read from the file or deciphered; the list is only refilled from the
  // collected values.
  Clear();
  for (const TRead& r : read) {
    auto* d = static_cast<TSQLDBConnectionDef*>(Add());
    d->SetName(r.Name);
    d->HostName = r.Host;
    d->DatabaseName = r.DatabaseName;
    d->UserName = r.UserName;
    d->Password = r.Password;
    d->CharSet = r.CharSet;
    d->Role = r.Role;
    d->ConnectionType = r.ConnectionType;
    d->Port = r.Port;
    d->Enabled = r.Enabled;
    for (const std::string& p : r.Params) d->GetParams()->Add(p);
  }
}

std::string TSQLDBConnectionList::BuildJSON() {
  std::vector<std::string> passwords;
  CheckForFile(false, passwords);
  // The serializer reads the Password property directly, so the file forms stand in for the plain
  // passwords while it runs. The returned text is complete before the swap's destructor puts them
  // back.
  TPasswordSwap swap(this, passwords);
  return DvSerializer()->Serialize(this);
}

void TSQLDBConnectionList::SaveToStream(TStream* aStream) {
  if (!aStream) RaiseFileError(this, "SaveToStream", SErrConnectionNilStream, {});
  // Built in full before the first write, so a refused definition leaves the stream untouched.
  const std::string text = BuildJSON();
  if (!text.empty()) aStream->WriteString(text);
}

void TSQLDBConnectionList::LoadFromStream(TStream* aStream) {
  if (!aStream) RaiseFileError(this, "LoadFromStream", SErrConnectionNilStream, {});
  const std::string text = aStream->ReadToEnd();
  if (text.empty()) {
    Clear();
    return;
  }
  IDvPasswordCipher* cipher = GetCipher();
  // A trial run into a scratch list: bad text, a JSON value that is not an array, a value that
  // does not fit and a cipher that refuses a password all fail here, before the list changes.
  {
    // Uses the same item class as this list, so that properties added by a descendant definition
    // are tried as well.
    TSQLDBConnectionList scratch(ItemClass());
    DvSerializer()->Deserialize(text, &scratch);
    // The results are thrown away; the call matters only for the exception a refusing cipher
    // raises. The cipher is this list's, as the scratch list has none set.
    for (int i = 0; i < scratch.Count(); ++i) cipher->Decrypt(scratch.GetConn(i)->Password);
  }
  DvSerializer()->Deserialize(text, this);
  // Until this call the definitions hold the passwords as the file gave them. Each password thus
  // passes through Decrypt twice per load, once in the trial and once here.
  DecryptPasswords();
}
