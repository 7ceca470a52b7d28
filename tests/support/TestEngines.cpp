/*
 * Gives each test an isolated database on one of four engines, reached through a constant table
 * that maps an engine kind to its connection class. Every setting goes through EngineSetting,
 * which first merges the engine file into the process environment. TTestDatabase's constructor
 * turns those settings into a path, a server database or a file copy. NewConnection then hands out
 * closed connections to it, and the destructor undoes what FCreated records.
 */
#include "TestEngines.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "PQConn.h"
#include "SQLite3Conn.h"

namespace {

// Gives every connection class a plain function of the same signature, so that the table can hold
// it as a pointer. T has to derive from TSQLConnection for the returned pointer to convert.
template <class T>
std::unique_ptr<TSQLConnection> New() {
  return std::make_unique<T>();
}

// The row order is the order of TestEngines() and so of the suites' parameters. Rows have static
// storage, which keeps the pointers and references handed out valid for the whole run. Name ends
// up in test names, where gtest accepts only letters, digits and underscores.
const TTestEngine kEngines[] = {
    {TTestEngineKind::SQLite, "SQLite", dSQLite, "TSQLite3Connection", New<TSQLite3Connection>},
    {TTestEngineKind::PostgreSQL, "PostgreSQL", dPostGres, "TPQConnection", New<TPQConnection>},
    {TTestEngineKind::MariaDB, "MariaDB", dMySQL, "TMySQL80Connection", New<TMySQL80Connection>},
    {TTestEngineKind::Firebird3, "Firebird3", dFirebird3, "TIBConnection", New<TIBConnection>},
};

// The template database that scripts/test-engines leaves in DORV_FB_DIR; each test copies it.
constexpr const char* kFirebirdTemplate = "dorv-template.fdb";

// An empty variable counts as unset and falls back to the compiled-in path.
std::string EngineFilePath() {
  const char* f = std::getenv("DORV_ENGINES_FILE");
  return f && *f ? f : DORV_ENGINES_FILE;
}

// The engine file's assignments join the environment once, below what is set there already
// (the embedded Firebird engine reads its FIREBIRD_* variables from the environment).
bool LoadEngineFile() {
  // The static's initializer runs on the first call only, and its result is kept: a file that
  // appears after a failed first read is not picked up.
  static bool loaded = [] {
    std::ifstream in(EngineFilePath());
    if (!in) return false;
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      // Strips one pair of quotes, so 'a b' gives a b. The size check keeps a lone quote from
      // counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
      // The final 0 leaves existing variables alone, even empty ones. For the same reason the
      // first of two assignments to one name in the file wins.
      setenv(line.substr(0, eq).c_str(), value.c_str(), 0);
    }
    return true;
  }();
  return loaded;
}

std::string Setting(const char* aName, const std::string& aDefault) {
  const std::string v = EngineSetting(aName);
  return v.empty() ? aDefault : v;
}

// The variable prefix of an engine's settings.
const char* Prefix(TTestEngineKind aKind) {
  switch (aKind) {
    case TTestEngineKind::PostgreSQL: return "DORV_PG_";
    case TTestEngineKind::MariaDB: return "DORV_MYSQL_";
    case TTestEngineKind::Firebird3: return "DORV_FB_";
    case TTestEngineKind::SQLite: break;
  }
  return "";
}

// For example, PostgreSQL and "HOST" give DORV_PG_HOST. The result is a temporary, so callers use
// its c_str() within the same expression.
std::string Var(TTestEngineKind aKind, const char* aName) { return std::string(Prefix(aKind)) + aName; }

// Why an engine has no settings: the start script's reason, or how to give them.
[[noreturn]] void Unconfigured(const TTestEngine& aEngine, const char* aAddressVar) {
  // The recorded start error comes first, because it explains the missing settings better than the
  // general hint does.
  const std::string error = EngineSetting(Var(aEngine.Kind, "ERROR").c_str());
  if (!error.empty()) throw std::runtime_error(std::string(aEngine.Name) + " did not start for the tests: " + error);
  throw std::runtime_error(std::string(aEngine.Name) + ": no " + Var(aEngine.Kind, aAddressVar) +
                           " in the environment and no engine file " + EngineFilePath() +
                           " (ctest starts the engines with scripts/test-engines; or set " +
                           Prefix(aEngine.Kind) + "* to a server of your own)");
}

// A name no other test process or test uses at the same time.
std::string UniqueName() {
  // The process id separates processes running at once, the counter separates calls within one,
  // and the salt makes a clash with leftovers of a reused id unlikely. A result such as
  // dorv_4711_52113_1 needs no quoting in SQL.
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}() & 0xffff;
  return "dorv_" + std::to_string(getpid()) + "_" + std::to_string(salt) + "_" + std::to_string(++counter);
}

// Host, user, password, port (and MariaDB's socket) of an engine's server.
void ServerSettings(TSQLConnection& aConnection, TTestEngineKind aKind) {
  aConnection.SetHostName(EngineSetting(Var(aKind, "HOST").c_str()));
  aConnection.SetUserName(Setting(Var(aKind, "USER").c_str(), aKind == TTestEngineKind::PostgreSQL ? "postgres"
                                                              : aKind == TTestEngineKind::MariaDB  ? "root"
                                                                                                   : "SYSDBA"));
  aConnection.SetPassword(EngineSetting(Var(aKind, "PASSWORD").c_str()));
  const std::string port = EngineSetting(Var(aKind, "PORT").c_str());
  if (!port.empty()) aConnection.Params()->Add("port=" + port);
  // The socket matters only without a host; TTestDatabase's constructor has made sure that one of
  // the two is set.
  if (aKind == TTestEngineKind::MariaDB && aConnection.HostName().empty())
    aConnection.Params()->Add("socket=" + EngineSetting("DORV_MYSQL_SOCKET"));
}

// A connection to the server's administration database, open.
std::unique_ptr<TSQLConnection> AdminConnection(const TTestEngine& aEngine) {
  auto c = aEngine.NewConnection();
  ServerSettings(*c, aEngine.Kind);
  // A PostgreSQL session must belong to an existing database, hence the default; the test's own
  // database does not exist yet at this point.
  c->SetDatabaseName(
      Setting(Var(aEngine.Kind, "DATABASE").c_str(), aEngine.Kind == TTestEngineKind::PostgreSQL ? "postgres" : ""));
  c->Open();
  return c;
}

// Runs one administration statement on its own (outside any transaction).
void Administer(const TTestEngine& aEngine, const std::vector<std::string>& aSQL) {
  // PostgreSQL refuses CREATE DATABASE and DROP DATABASE inside a transaction block. All
  // statements share one session, so a SET SESSION applies to those after it; the first that
  // throws ends the run.
  auto c = AdminConnection(aEngine);
  for (const std::string& s : aSQL) c->ExecuteDirect(s);
  c->Close();
}

}  // namespace

const std::vector<const TTestEngine*>& TestEngines() {
  static const std::vector<const TTestEngine*> all = [] {
    std::vector<const TTestEngine*> v;
    for (const TTestEngine& e : kEngines) v.push_back(&e);
    return v;
  }();
  return all;
}

const TTestEngine& TestEngine(TTestEngineKind aKind) {
  for (const TTestEngine& e : kEngines)
    if (e.Kind == aKind) return e;
  throw std::logic_error("unknown engine");
}

std::string EngineSetting(const char* aName) {
  // Loading here, before the lookup, lets callers read settings in any order.
  LoadEngineFile();
  const char* v = std::getenv(aName);
  return v ? v : "";
}

std::string TestEngineName(const ::testing::TestParamInfo<const TTestEngine*>& aInfo) { return aInfo.param->Name; }

// When this throws, the destructor does not run, so FCreated is set only once there is something
// to remove. SQLite leaves it false, since FDir removes its own directory.
TTestDatabase::TTestDatabase(const TTestEngine& aEngine) : FEngine(aEngine) {
  switch (aEngine.Kind) {
    case TTestEngineKind::SQLite:
      FDir = std::make_unique<TTempDir>();
      FDatabaseName = FDir->File("test.db");
      return;
    case TTestEngineKind::PostgreSQL:
    case TTestEngineKind::MariaDB: {
      // PostgreSQL needs a host, while MariaDB can do with a socket: with HOST empty and the
      // socket set, the second half is false and the setup goes on.
      if (EngineSetting(Var(aEngine.Kind, "HOST").c_str()).empty() &&
          (aEngine.Kind != TTestEngineKind::MariaDB || EngineSetting("DORV_MYSQL_SOCKET").empty()))
        Unconfigured(aEngine, "HOST");
      FDatabaseName = UniqueName();
      try {
        Administer(aEngine, {aEngine.Kind == TTestEngineKind::PostgreSQL
                                 ? "CREATE DATABASE " + FDatabaseName + " ENCODING 'UTF8'"
                                 : "CREATE DATABASE " + FDatabaseName + " CHARACTER SET utf8mb4"});
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(aEngine.Name) + ": cannot create the test database on " +
                                 Setting(Var(aEngine.Kind, "HOST").c_str(), EngineSetting("DORV_MYSQL_SOCKET")) +
                                 ": " + e.what());
      }
      FCreated = true;
      return;
    }
    case TTestEngineKind::Firebird3: {
      // The copy is made by this process through the file system, so the directory is needed even
      // when DORV_FB_HOST names a server.
      const std::string dir = EngineSetting("DORV_FB_DIR");
      if (dir.empty()) Unconfigured(aEngine, "DIR");
      const std::filesystem::path from = std::filesystem::path(dir) / kFirebirdTemplate;
      FDatabaseName = (std::filesystem::path(dir) / (UniqueName() + ".fdb")).string();
      std::error_code ec;
      // Without copy options an existing target is an error, so another test's database is not
      // overwritten.
      std::filesystem::copy_file(from, FDatabaseName, ec);
      if (ec)
        throw std::runtime_error("Firebird3: cannot copy the template database " + from.string() + " (made by " +
                                 "scripts/test-engines) to " + FDatabaseName + ": " + ec.message());
      FCreated = true;
      return;
    }
  }
}

// An exception leaving a destructor would end the whole test program, so a failed removal is
// reported as a test failure instead.
TTestDatabase::~TTestDatabase() {
  if (!FCreated) return;
  try {
    switch (FEngine.Kind) {
      case TTestEngineKind::PostgreSQL:
        // FORCE ends sessions that are still connected, which would otherwise block the drop.
        Administer(FEngine, {"DROP DATABASE IF EXISTS " + FDatabaseName + " WITH (FORCE)"});
        break;
      case TTestEngineKind::MariaDB:
        // A connection left open in a transaction would hold the drop: wait a little only.
        Administer(FEngine, {"SET SESSION lock_wait_timeout = 10", "DROP DATABASE IF EXISTS " + FDatabaseName});
        break;
      case TTestEngineKind::Firebird3:
        // A file that is already gone is no error here; remove just returns false.
        std::filesystem::remove(FDatabaseName);
        break;
      case TTestEngineKind::SQLite:
        break;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << FEngine.Name << ": the test database " << FDatabaseName << " was not removed: " << e.what();
  }
}

void TTestDatabase::Configure(TSQLConnection& aConnection) const {
  // SQLite needs nothing but the file path. For the others the name set below is the test's own
  // database, not the administration one.
  if (FEngine.Kind != TTestEngineKind::SQLite) ServerSettings(aConnection, FEngine.Kind);
  aConnection.SetDatabaseName(FDatabaseName);
}

std::unique_ptr<TSQLConnection> TTestDatabase::NewConnection() const {
  auto c = FEngine.NewConnection();
  Configure(*c);
  return c;
}

std::vector<std::string> TTestDatabase::QueryRows(const std::string& aSQL) const {
  auto c = NewConnection();
  // The :: is needed because the member of the same name hides the free function.
  return ::QueryRows(*c, aSQL);
}
