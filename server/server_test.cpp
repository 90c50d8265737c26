/*
 * Drives KestrovaServer with fake services that append text to one event list, so a whole start or
 * stop can be compared as a sequence of strings. The fakes also act where a test needs it: they
 * keep the registered modules and callbacks, return a chosen error, or report that tasks did not
 * end. No port is opened and no database is used. The tests cover the full order, zero ports, a
 * failing folder step and a stop that arrives during start-up.
 */
#include "server/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/comm/comm_log.h"

namespace {

using namespace std::chrono_literals;

// Fake services that record every call in order.
class Fakes {
 public:
  // Locked because one test runs Start and Stop on two threads while a third reads the list.
  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // The functions capture this, so the Fakes object must outlive the server built from them.
  // isShuttingDown stays unset, which leaves the server's own stopping flag as the one thing that
  // can cut Start short.
  server::ServerDeps Deps() {
    server::ServerDeps d;
    auto rec = [this](std::string e) { return [this, e] { Record(e); }; };
    d.loadConfig = rec("loadConfig");
    d.setVersion = [this](std::string_view v) { Record(fmt::format("setVersion {}", v)); };
    d.applyDataDirs = rec("applyDataDirs");
    d.ensureAllDirs = [this] {
      Record("ensureAllDirs");
      return dirsError;
    };
    // Reads the member at call time, so a test can change a port after Start and see the new
    // address.
    d.readPorts = [this] { return ports; };
    d.checkPort = [this](const std::string& addr, std::string_view name) { Record(fmt::format("probe {} {}", name, addr)); };
    d.initDB = rec("initDB");
    d.initStats = rec("initStats");
    d.initOperLog = rec("initOperLog");
    d.initIPRegion = rec("initIPRegion");
    d.initUserActivity = rec("initUserActivity");
    d.initWebhook = rec("initWebhook");
    d.stopOperLog = rec("stopOperLog");
    d.stopUserActivity = rec("stopUserActivity");
    d.flushStats = rec("flushStats");
    d.closeDB = rec("closeDB");
    for (auto [ops, name] : {std::pair{&d.login, "login"}, {&d.kernel, "kernel"}, {&d.storage, "storage"},
                             {&d.tarnwick, "tarnwick"}, {&d.repeater, "repeater"}, {&d.manager, "manager"}}) {
      // Each pair of lambdas gets its own copy of the name, since they run long after this loop
      // has ended.
      std::string n = name;
      ops->start = [this, n](const std::string& addr) { Record(fmt::format("{}.start {}", n, addr)); };
      ops->stop = rec(n + ".stop");
    }
    d.disconnectAllClients = rec("disconnectAll");
    d.initKernelCallbacks = rec("initKernelCallbacks");
    d.initManager = [this](std::function<void()> stopServer) {
      Record("initManager");
      stopManaged = std::move(stopServer);
    };
    d.registerModule = [this](std::string name, std::function<void(const std::string&)> start,
                              std::function<void()> stop, std::function<std::string()> addr) {
      // Asks for the address during registration, which puts the port of that moment into the
      // event text.
      Record(fmt::format("register {} {}", name, addr()));
      modules[name] = {std::move(start), std::move(stop), std::move(addr)};
    };
    // Runs the module's start on the calling thread, which works because the fake start returns at
    // once. at() throws when a module is started before it was registered.
    d.startModule = [this](std::string_view name) {
      Record(fmt::format("startModule {}", name));
      auto& m = modules.at(std::string(name));
      m.start(m.addr());
    };
    // Records the request without starting anything, so no tarnwick.start or repeater.start
    // appears in the expected start sequence.
    d.startModuleIfEnabled = [this](std::string_view name) { Record(fmt::format("startModuleIfEnabled {}", name)); };
    d.safeGoForever = [this](std::string name, std::function<void()> body) {
      Record("safeGo " + name);
      // The body runs once and inline, so manager.start follows safeGo Manager at a fixed place in
      // the list.
      body();
    };
    d.registerMaintenanceCallback = [this](std::function<void()> cb) {
      Record("maintenanceCallback");
      maintenance = std::move(cb);
    };
    d.shutdown = rec("shutdown");
    d.waitForShutdown = [this](std::chrono::milliseconds t) {
      Record(fmt::format("wait {}ms", t.count()));
      return tasksEnded;
    };
    // Start really sleeps for this long before the banner, so a short pause keeps the tests quick.
    d.settle = 1ms;
    d.printBanner = [this](const server::BannerPorts& p) {
      Record(fmt::format("banner {} {} {} {} {} {}", p.Login, p.Kernel, p.Storage, p.Tarnwick, p.Repeater, p.Manager));
    };
    return d;
  }

  struct Module {
    std::function<void(const std::string&)> start;
    std::function<void()> stop;
    std::function<std::string()> addr;
  };
  server::BannerPorts ports{6800, 6866, 6888, 6816, 6898, 6980};
  comm::Error dirsError;
  bool tasksEnded = true;
  std::map<std::string, Module> modules;
  std::function<void()> maintenance;
  std::function<void()> stopManaged;  // what initManager was handed

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Captures log lines written while it lives.
class LogCapture {
 public:
  // Log lines go into the pipe and stay there until Take reads them, so what is logged meanwhile
  // has to fit in the pipe's buffer.
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    comm::SetLogFdForTest(fds_[1]);
  }
  // The logger is taken off the pipe before the descriptors close, so it is not left with a closed
  // number.
  ~LogCapture() {
    comm::SetLogFdForTest(-1);
    ::close(fds_[1]);
    ::close(fds_[0]);
  }
  std::string Take() {
    // The write end has to be closed before reading: read reports the end of the data once no
    // writer is left, and would otherwise block after the last line.
    comm::SetLogFdForTest(-1);
    ::close(fds_[1]);
    // Gives the destructor a valid descriptor to close in place of the one closed above.
    fds_[1] = ::dup(STDERR_FILENO);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(KestrovaServer, StartsAndStopsInOrder) {
  // The two rounds differ in what waitForShutdown returns, which changes the closing log line but
  // not the order of the steps.
  for (bool tasksEnded : {true, false}) {
    SCOPED_TRACE(tasksEnded);
    Fakes fakes;
    fakes.tasksEnded = tasksEnded;
    server::KestrovaServer srv(fakes.Deps());
    // An empty Error counts as false, so this asserts success.
    ASSERT_FALSE(srv.Start());
    EXPECT_EQ(fakes.Events(), (std::vector<std::string>{
                                  "loadConfig", "setVersion 13.3.4", "applyDataDirs", "ensureAllDirs",
                                  "probe Manager :6980", "probe Kernel :6866", "probe Storage :6888",
                                  "probe Login :6800", "probe Tarnwick :6816", "probe Repeater :6898",
                                  "initDB", "initStats", "initOperLog", "initIPRegion", "initUserActivity",
                                  "initWebhook", "register Login :6800", "register Kernel :6866",
                                  "register Storage :6888", "register Tarnwick :6816", "register Repeater :6898",
                                  "initManager", "safeGo Manager", "manager.start :6980", "initKernelCallbacks",
                                  "maintenanceCallback", "startModule Kernel", "kernel.start :6866",
                                  "startModule Storage", "storage.start :6888", "startModule Login",
                                  "login.start :6800", "startModuleIfEnabled Tarnwick",
                                  "startModuleIfEnabled Repeater", "banner 6800 6866 6888 6816 6898 6980"}));

    // The Kernel module's stop and the maintenance switch both drop every
    // client first; a module's address follows a changed port.
    fakes.Clear();
    // This is the wrapper that Start registered, hence disconnectAll ahead of kernel.stop.
    fakes.modules.at("Kernel").stop();
    fakes.maintenance();
    // The registered address function calls readPorts again, so it yields :7000 although :6898 was
    // recorded at registration.
    fakes.ports.Repeater = 7000;
    fakes.Record(fakes.modules.at("Repeater").addr());
    fakes.modules.at("Tarnwick").start(fakes.modules.at("Tarnwick").addr());
    EXPECT_EQ(fakes.Events(), (std::vector<std::string>{"disconnectAll", "kernel.stop", "disconnectAll", ":7000",
                                                        "tarnwick.start :6816"}));

    // The console's in-place restart runs the same stop sequence through
    // what initManager was handed.
    fakes.Clear();
    LogCapture log;
    if (tasksEnded) {
      ASSERT_FALSE(srv.Stop());
    } else {
      // Goes through the lambda that Start gave to initManager. Start has returned and released
      // its mutex, so Stop can take it on this same thread.
      fakes.stopManaged();
    }
    EXPECT_EQ(fakes.Events(),
              (std::vector<std::string>{"shutdown", "login.stop", "storage.stop", "manager.stop", "kernel.stop",
                                        "tarnwick.stop", "repeater.stop", "stopOperLog", "stopUserActivity",
                                        "flushStats", "closeDB", "wait 5000ms"}));
    std::string lines = log.Take();
    // Compares the end of the captured text, so whatever comes before the module tag does not
    // matter.
    EXPECT_TRUE(lines.ends_with(tasksEnded ? "[Kestrova Server] INFO: All services stopped gracefully\n"
                                           : "[Kestrova Server] INFO: Shutdown timeout, forcing exit\n"))
        << lines;
  }
}

TEST(KestrovaServer, PortZeroIsNotProbed) {
  Fakes fakes;
  // Login, Tarnwick and Repeater are 0 here. The expected login.start :0 shows that a zero port
  // skips the probe and not the module start.
  fakes.ports = {0, 6866, 6888, 0, 0, 6980};
  server::KestrovaServer srv(fakes.Deps());
  ASSERT_FALSE(srv.Start());
  std::vector<std::string> probes;
  for (const auto& e : fakes.Events())
    if (e.starts_with("probe ") || e.starts_with("login.start") || e.starts_with("banner")) probes.push_back(e);
  EXPECT_EQ(probes, (std::vector<std::string>{"probe Manager :6980", "probe Kernel :6866", "probe Storage :6888",
                                              "login.start :0", "banner 0 6866 6888 0 0 6980"}));
}

TEST(KestrovaServer, FolderFailureEndsStartBeforeThePortCheck) {
  Fakes fakes;
  fakes.dirsError = comm::Error("mkdir imdata: permission denied");
  server::KestrovaServer srv(fakes.Deps());
  comm::Error err = srv.Start();
  EXPECT_EQ(err, comm::Error("failed to create directories: mkdir imdata: permission denied"));
  // The list ends at ensureAllDirs, which proves that neither a probe nor initDB ran after the
  // error.
  EXPECT_EQ(fakes.Events(),
            (std::vector<std::string>{"loadConfig", "setVersion 13.3.4", "applyDataDirs", "ensureAllDirs"}));
}

// A stop request that arrives while Start is opening the database waits for
// that step, then Start goes no further and Stop tears down.
TEST(KestrovaServer, StopDuringStartWaitsForTheStepInProgress) {
  Fakes fakes;
  server::ServerDeps deps = fakes.Deps();
  std::mutex mu;
  std::condition_variable cv;
  bool inDB = false, release = false;
  // Replaces the recording fake with one that holds Start inside initDB, and so inside the
  // lifecycle mutex, until the test sets release. The wait gives up after 10 seconds so that a
  // failure cannot hang the run.
  deps.initDB = [&] {
    std::unique_lock lock(mu);
    inDB = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
    fakes.Record("initDB done");
  };
  server::KestrovaServer srv(std::move(deps));
  std::thread starter([&] { EXPECT_FALSE(srv.Start()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inDB; }));
  }
  LogCapture log;
  std::thread stopper([&] { srv.Stop(); });
  // Stop raises the shutdown signal at once but runs no step yet.
  for (int i = 0; i < 500 && fakes.Events().back() != "shutdown"; ++i) std::this_thread::sleep_for(2ms);
  // Gives Stop time to run on if it did not wait for the mutex; login.stop would then be the last
  // event in place of shutdown.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fakes.Events().back(), "shutdown");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  starter.join();
  stopper.join();
  auto events = fakes.Events();
  // Returns the position of an event, or the size of the list when it is absent. The two
  // comparisons with events.size() below therefore assert that initStats and the banner did not
  // happen.
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  EXPECT_LT(at("initDB done"), at("login.stop"));
  EXPECT_EQ(at("initStats"), static_cast<long>(events.size()));
  EXPECT_EQ(at("banner 6800 6866 6888 6816 6898 6980"), static_cast<long>(events.size()));
  EXPECT_EQ(events.back(), "wait 5000ms");
}

}  // namespace
