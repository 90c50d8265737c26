// A kestrovasvr of its own for whole-process tests and load generators:
// `kestrovasvr run` in a private folder on reserved free ports, with its
// configuration written from the options, on SQLite or on a fresh database
// of the live MariaDB or PostgreSQL that the test script started
// (KV_TEST_MYSQL_* / KV_TEST_PG_*). It can be stopped and started again on
// the same data; a stop sends SIGTERM and checks that the process ended with
// status 0 after "All services stopped gracefully". The server's output is
// read all the time, so that a server that logs a lot never blocks on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/sql/sql.h"
#include "tests/e2e/child_process.h"

namespace e2e {

enum class DbEngine { SQLite, MariaDB, PostgreSQL };
const char* EngineName(DbEngine e);

struct ServerOptions {
  DbEngine engine = DbEngine::SQLite;
  int runMode = 0;                 // 0 office, 1 market
  bool selfRegistration = true;    // [register] enabled
  bool randomAvatar = false;       // [register] random_avatar
  // More settings by section and key (they win over the ones above).
  std::map<std::string, std::map<std::string, std::string>> ini;
  std::string program;             // empty: the kestrovasvr of this build
  std::map<std::string, std::string> env;
  std::chrono::milliseconds startLimit{60000};
};

class TestServer {
 public:
  explicit TestServer(ServerOptions opts);
  // Kills a server still running and drops the fresh database.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Why the engine cannot be used here (its settings are not in the
  // environment); nullopt when it can.
  static std::optional<std::string> Unavailable(DbEngine e);

  // Starts the server and waits until the Login service and the Kernel
  // accept connections; "" on success, else what went wrong.
  std::string Start();
  // SIGTERM, then the exit status and the last log line are checked; "" when
  // the server stopped cleanly, else what went wrong.
  std::string Stop();
  // Stop and Start on the same folder, ports and database.
  std::string Restart();
  // SIGKILL, as a crash or a power cut of the process would end it; "" once
  // it is gone, else what went wrong. Start runs it again on the same data.
  std::string Kill();
  // A connection pool to the server's database (its SQLite file or its
  // fresh database on the live server), for checking what it stored.
  std::shared_ptr<platform::sql::Handle> OpenDatabase() const;
  bool Running() const;
  pid_t Pid() const;

  // Everything the server wrote to standard error so far (all its runs).
  std::string Log() const;
  const ServerPorts& Ports() const { return ports_; }
  const std::string& Folder() const { return dir_.Path(); }
  const ServerOptions& Options() const { return opts_; }
  // The database the server uses (its file for SQLite).
  const std::string& DatabaseName() const { return dbName_; }

 private:
  void WriteConfig();
  void StopPump();

  ServerOptions opts_;
  TempDir dir_;
  ServerPorts ports_;
  std::string dbName_;
  std::string earlierLog_;
  mutable std::mutex mu_;  // guards child_ output while the pump reads it
  std::unique_ptr<ChildProcess> child_;
  std::thread pump_;
  bool pumping_ = false;
};

}  // namespace e2e
