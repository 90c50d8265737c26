/*
 * Checks how the service wrapper tells a systemd start from a console start, and what it logs and
 * which exit status it gives when something fails. One table test feeds cgroup texts to the
 * classifier. The death tests run the wrapper in a child process with small stub runners and a
 * stub facility in place of systemd, then match the child's exit status and its stderr. Managed
 * builds the facility, whose Run drives the handler's Start and Stop in turn.
 */
#include "server/comm/service.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/comm/comm_log.h"

namespace {

using namespace std::chrono_literals;

TEST(Service, InteractiveUnlessOurUnitStartedUs) {
  struct Case {
    const char* cgroup;
    bool interactive;
  };
  // The unit name must be a whole last path component: "other-kestrovasvr.service" has no slash
  // right before the name, and "/extra" or "X" after it also breaks the match. The third row has
  // no final newline, so the last line must count without one.
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/session-3.scope\n", true},
      {"0::/system.slice/kestrovasvr.service\n", false},
      {"12:pids:/system.slice/kestrovasvr.service\n0::/system.slice/kestrovasvr.service", false},
      {"0::/system.slice/other-kestrovasvr.service\n", true},
      {"0::/system.slice/kestrovasvr.service/extra\n", true},
      {"0::/system.slice/kestrovasvr.serviceX\n", true},
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(comm::CgroupIsInteractive(c.cgroup, "kestrovasvr"), c.interactive) << c.cgroup;
}

class FailingRunner : public comm::ServiceRunner {
 public:
  comm::Error Start() override { return comm::Error("port table broken"); }
  comm::Error Stop() override { return {}; }
};

class QuietRunner : public comm::ServiceRunner {
 public:
  comm::Error Start() override { return {}; }
  comm::Error Stop() override { return {}; }
};

// A facility that reports the process as started by the service manager and
// runs the handler as systemd would, without waiting for a signal.
class ManagedFacility : public comm::ServiceFacility {
 public:
  ManagedFacility(comm::ServiceHandler& h, comm::Error runResult) : handler_(h), runResult_(std::move(runResult)) {}
  comm::Error Install() override { return {}; }
  comm::Error Uninstall() override { return {}; }
  comm::Error Start() override { return {}; }
  comm::Error Stop() override { return {}; }
  comm::Error Restart() override { return {}; }
  comm::Result<comm::ServiceStatus> Status() override { return comm::ServiceStatus::Unknown; }
  comm::Error Run() override {
    // An Error converts to true when it holds a failure, so a handler that fails to start is never
    // stopped.
    if (comm::Error err = handler_.Start()) return err;
    std::this_thread::sleep_for(200ms);  // the runner's Start runs meanwhile
    handler_.Stop();
    return runResult_;
  }
  bool Interactive() override { return false; }

 private:
  // Held by reference, so the handler must outlive the facility.
  comm::ServiceHandler& handler_;
  // Injected by the test and returned only after a full start and stop.
  comm::Error runResult_;
};

comm::FacilityMaker Managed(comm::Error runResult = {}) {
  // The error is captured by value, since the maker runs after Managed has returned.
  return [runResult](const comm::ServiceDescription&, comm::ServiceHandler& h)
             -> comm::Result<std::unique_ptr<comm::ServiceFacility>> {
    return std::make_unique<ManagedFacility>(h, runResult);
  };
}

const comm::ServiceConfig kConfig{"kestrovasvr", "Kestrova Server 13", "Kestrova Enterprise Messaging Server",
                                  "13.3.4"};

// A server that cannot start must not look healthy to the service manager:
// the process ends with status 1 so that the unit's restart policy applies.
TEST(ServiceDeathTest, FailedStartEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork, which matters where code under test uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit(0) is the trap: if the wrapper returned after the failed start, the child would end with
  // 0 and the expected status 1 would not match.
  EXPECT_EXIT(
      {
        FailingRunner runner;
        comm::RunServiceWith(kConfig, runner, {}, Managed());
        comm::Exit(0);
      },
      testing::ExitedWithCode(1),
      "\\[service\\] INFO: Working directory: /.*\\[service\\] INFO: kestrovasvr starting\\.\\.\\..*"
      "\\[service\\] ERROR: Failed to start: port table broken");
  // The foreground path uses no facility, yet has to end the same way.
  EXPECT_EXIT(
      {
        FailingRunner runner;
        comm::runInteractive(kConfig, runner);
        comm::Exit(0);
      },
      testing::ExitedWithCode(1), "\\[service\\] ERROR: Failed to start: port table broken");
}

TEST(ServiceDeathTest, ManagedRunStopsAndReportsRunErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An error from Run is only logged, so the status stays 0.
  EXPECT_EXIT(
      {
        QuietRunner runner;
        comm::RunServiceWith(kConfig, runner, {}, Managed(comm::Error("lost the manager")));
        comm::Exit(0);
      },
      testing::ExitedWithCode(0),
      "kestrovasvr starting\\.\\.\\..*kestrovasvr stopping\\.\\.\\..*"
      "\\[service\\] ERROR: Service run error: lost the manager");
  // Not being able to describe the service ends before any verb.
  EXPECT_EXIT(
      {
        QuietRunner runner;
        comm::RunServiceWith(kConfig, runner, {"start"},
                             [](const comm::ServiceDescription&,
                                comm::ServiceHandler&) -> comm::Result<std::unique_ptr<comm::ServiceFacility>> {
                               return comm::Fail("no such manager");
                             });
        comm::Exit(0);
      },
      testing::ExitedWithCode(1), "\\[service\\] ERROR: Failed to create service: no such manager");
}

}  // namespace
