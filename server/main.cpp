#include <cstdio>

#include "server/comm/comm_log.h"

int main(int argc, char** argv) {
  std::fputs("13.3.4\n", stdout);
  comm::Exit(0);
}
