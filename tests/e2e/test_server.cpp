/*
 * Keeps one real server process under test control, from its written configuration to its checked
 * shutdown. Start launches the child, waits for its banner, hands its output to a pump thread and
 * then probes two ports. From then on child_ is shared with that thread, so Stop, Kill and the
 * destructor first end the pump and only then signal and wait for the child. Each finished run
 * adds its standard error to earlierLog_ before child_ is dropped, which lets Log() span restarts.
 * Folder, ports and database name are fixed per object, so a later Start finds the same data.
 */
#include "tests/e2e/test_server.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "platform/sql/sql.h"
#include "platform/sql/schema.h"
#include "platform/sql/sql_test_env.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace sqltest = platform::sql::testenv;

// Gives nullopt for SQLite, so callers also use the result as the test for whether a live database
// server is involved.
std::optional<platform::sql::ConnParams> LiveParams(DbEngine e) {
  switch (e) {
    case DbEngine::MariaDB: return sqltest::FromEnv("KV_TEST_MYSQL", platform::sql::Engine::MySQL);
    case DbEngine::PostgreSQL: return sqltest::FromEnv("KV_TEST_PG", platform::sql::Engine::Postgres);
    default: return std::nullopt;
  }
}

// The newline is part of the match: Stop compares the end of the log with this text, so even one
// more line logged after it fails the stop.
constexpr std::string_view kStopped = "[Kestrova Server] INFO: All services stopped gracefully\n";

}  // namespace

const char* EngineName(DbEngine e) {
  switch (e) {
    case DbEngine::SQLite: return "SQLite";
    case DbEngine::MariaDB: return "MariaDB";
    case DbEngine::PostgreSQL: return "PostgreSQL";
  }
  return "?";
}

std::optional<std::string> TestServer::Unavailable(DbEngine e) {
  if (e == DbEngine::SQLite || LiveParams(e)) return std::nullopt;
  return fmt::format("{} settings ({}_*) not in the environment: run scripts/test-services.sh start and source its env",
                     EngineName(e), e == DbEngine::MariaDB ? "KV_TEST_MYSQL" : "KV_TEST_PG");
}

TestServer::TestServer(ServerOptions opts) : opts_(std::move(opts)), ports_(FreeServerPorts()) {
  if (opts_.program.empty()) opts_.program = std::string(KV_BIN_DIR) + "/kestrovasvr";
  if (opts_.engine != DbEngine::SQLite) {
    static std::atomic<int> serial{0};
    // The process id separates test programs running side by side, the counter separates servers
    // within one program: the second such server of process 812 gets kvmsg_812_2. SQLite leaves
    // the name empty.
    dbName_ = fmt::format("kvmsg_{}_{}", ::getpid(), ++serial);
  }
}

TestServer::~TestServer() {
  StopPump();
  if (child_) {
    child_->Signal(SIGKILL);
    child_->Wait(10s);
  }
  // The admin connection uses the parameters from the environment, not dbName_, because a database
  // cannot be dropped through a PostgreSQL session connected to it. FORCE ends sessions that are
  // still open there, which would otherwise make the drop fail.
  if (auto p = LiveParams(opts_.engine); p && !dbName_.empty()) {
    auto admin = platform::sql::Handle::Open(*p, {.limits = {}, .silent = true});
    if (admin) {
      auto q = platform::sql::QuoteIdent(dbName_, p->engine);
      (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + q +
                           (p->engine == platform::sql::Engine::Postgres ? " WITH (FORCE)" : ""));
      (*admin)->Close();
    }
  }
}

void TestServer::WriteConfig() {
  std::map<std::string, std::map<std::string, std::string>> ini;
  auto& server = ini["server"];
  server["login_port"] = std::to_string(ports_.login);
  server["kernel_port"] = std::to_string(ports_.kernel);
  server["storage_port"] = std::to_string(ports_.storage);
  server["tarnwick_port"] = std::to_string(ports_.tarnwick);
  server["repeater_port"] = std::to_string(ports_.repeater);
  server["manager_port"] = std::to_string(ports_.manager);
  auto& db = ini["database"];
  if (auto p = LiveParams(opts_.engine)) {
    db["type"] = opts_.engine == DbEngine::MariaDB ? "mysql" : "postgres";
    db["host"] = p->host;
    db["port"] = std::to_string(p->port);
    db["user"] = p->user;
    db["password"] = p->password;
    // Both keys name the same database, so the server lands in it whichever run mode is set.
    db["db_office"] = dbName_;
    db["db_market"] = dbName_;
  } else {
    db["type"] = "sqlite";
  }
  ini["runtime"]["run_mode"] = std::to_string(opts_.runMode);
  ini["register"]["enabled"] = opts_.selfRegistration ? "true" : "false";
  ini["register"]["random_avatar"] = opts_.randomAvatar ? "true" : "false";
  // Merged last so that a test's own keys replace the defaults written above, even ports or
  // database settings.
  for (const auto& [section, keys] : opts_.ini) {
    for (const auto& [k, v] : keys) ini[section][k] = v;
  }
  std::ostringstream text;
  for (const auto& [section, keys] : ini) {
    text << "[" << section << "]\n";
    for (const auto& [k, v] : keys) text << k << " = " << v << "\n";
    text << "\n";
  }
  std::filesystem::create_directories(dir_ / "config");
  // Readable by the owner only, since the text can hold the live database's password.
  WriteFile(dir_ / "config/kestrovasvr.ini", text.str(), 0600);
}

std::string TestServer::Start() {
  if (child_) return "already running";
  // An existing file is kept, so a restart runs with the same configuration, including changes a
  // test made to it in between.
  if (!std::filesystem::exists(dir_ / "config/kestrovasvr.ini")) WriteConfig();
  ChildOptions o;
  o.argv = {opts_.program, "run"};
  o.cwd = dir_.Path();
  o.env = opts_.env;
  try {
    child_ = std::make_unique<ChildProcess>(o);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (!child_->WaitForStdout("Manager URL", opts_.startLimit)) {
    child_->Drain();
    std::string why = fmt::format("no start-up banner within {} ms\nstdout:\n{}\nstderr:\n{}",
                                  opts_.startLimit.count(), child_->Stdout(), child_->Stderr());
    // Saved before the child is dropped, so that Log() still shows the failed run.
    earlierLog_ += child_->Stderr();
    child_->Signal(SIGKILL);
    child_->Wait(10s);
    child_.reset();
    return why;
  }
  pumping_ = true;
  pump_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // The lock is taken anew for each turn of up to 20 ms, so Log(), Pid() and Running() may
        // wait that long but are not shut out for the whole run.
        if (!pumping_ || !child_ || !child_->Pump(20ms)) break;
      }
      std::this_thread::yield();  // lets a reader of the log in
    }
  });
  // The banner alone does not show that connections are accepted. When this check fails, the child
  // and its pump stay in place until Stop, Kill or the destructor ends them.
  for (int port : {ports_.login, ports_.kernel}) {
    if (!AcceptsWithin(port, opts_.startLimit)) {
      return fmt::format("nothing accepts on port {} within {} ms\n{}", port, opts_.startLimit.count(), Log());
    }
  }
  return "";
}

void TestServer::StopPump() {
  {
    std::lock_guard lock(mu_);
    pumping_ = false;
  }
  // Joined after the lock is released: the pump needs mu_ to see that pumping_ is false, so
  // joining while holding it would deadlock.
  if (pump_.joinable()) pump_.join();
}

std::string TestServer::Stop() {
  if (!child_) return "not running";
  StopPump();
  child_->Signal(SIGTERM);
  int code = child_->Wait(30s);
  std::string log = child_->Stderr();
  earlierLog_ += log;
  child_.reset();
  if (code != 0) return fmt::format("exit status {} after SIGTERM\n{}", code, log);
  if (!log.ends_with(kStopped)) return "the log does not end with \"All services stopped gracefully\"\n" + log;
  return "";
}

std::string TestServer::Restart() {
  if (auto err = Stop(); !err.empty()) return err;
  return Start();
}

std::string TestServer::Kill() {
  if (!child_) return "not running";
  StopPump();
  child_->Signal(SIGKILL);
  int code = child_->Wait(30s);
  earlierLog_ += child_->Stderr();
  child_.reset();
  // Here -1 is the wanted result; an actual exit status means that the process ended by itself
  // before the kill took effect.
  return code == -1 ? "" : fmt::format("exit status {} instead of the kill", code);
}

std::shared_ptr<platform::sql::Handle> TestServer::OpenDatabase() const {
  platform::sql::ConnParams p;
  if (auto live = LiveParams(opts_.engine)) {
    p = *live;
    p.database = dbName_;
  } else {
    p.engine = platform::sql::Engine::SQLite;
    p.path = (std::filesystem::path(dir_.Path()) / "imdata" /
              (opts_.runMode == 1 ? "kestrova_market.db" : "kestrova_office.db")).string();
  }
  auto h = platform::sql::Handle::Open(p, {.limits = {}, .silent = true});
  return h ? *h : nullptr;
}

bool TestServer::Running() const {
  std::lock_guard lock(mu_);
  return child_ != nullptr;
}

pid_t TestServer::Pid() const {
  std::lock_guard lock(mu_);
  return child_ ? child_->Pid() : -1;
}

std::string TestServer::Log() const {
  std::lock_guard lock(mu_);
  return child_ ? earlierLog_ + child_->Stderr() : earlierLog_;
}

}  // namespace e2e
