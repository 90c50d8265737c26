#!/usr/bin/env bash
# Test database servers on loopback for the test run.
#   test-services.sh start   start them (no-op where a piece is not installed yet)
#   test-services.sh stop    stop them
#   . test-services.sh env   export the DSNs the tests read
# Filled in by the database layer; until then it only exports nothing.
case "${1:-}" in
  start|stop) exit 0 ;;
  env) ;;
esac
