// main() of every unit-test executable.
//
// The server never runs static destructors: every end of the process goes
// through _exit, because detached supervised threads may still wait on
// process-wide mutexes and condition variables. The tests end the same way,
// so a background thread left by a test cannot hang the exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(rc);
}
