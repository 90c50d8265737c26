// Connection parameters of the test databases: a temporary SQLite file
// always; MariaDB and PostgreSQL when the test script started them and
// exported KV_TEST_MYSQL_* / KV_TEST_PG_*.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/sql.h"

namespace platform::sql::testenv {

inline std::optional<ConnParams> FromEnv(const char* prefix, Engine engine) {
  auto get = [&](const char* key) -> const char* { return std::getenv(fmt::format("{}_{}", prefix, key).c_str()); };
  if (!get("HOST") || !get("PORT")) return std::nullopt;
  ConnParams p;
  p.engine = engine;
  p.host = get("HOST");
  p.port = std::atoi(get("PORT"));
  p.user = get("USER") ? get("USER") : "";
  p.password = get("PASSWORD") ? get("PASSWORD") : "";
  p.database = get("DB") ? get("DB") : "";
  return p;
}

// A fresh temporary folder, removed by the caller. Made by mkdtemp: a name
// made from the pid can meet a folder (and database file) left by a killed
// earlier process with the same pid.
inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kvsql-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    throw std::filesystem::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
  return tmpl;
}

// The engines to run a live suite on; the name is the test-parameter suffix.
struct EngineCase {
  std::string name;
  Engine engine;
};
inline void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<EngineCase> AllEngines() {
  return {{"SQLite", Engine::SQLite}, {"MariaDB", Engine::MySQL}, {"PostgreSQL", Engine::Postgres}};
}

// Parameters for an engine, or nullopt with the reason it is not available.
inline std::optional<ConnParams> ParamsFor(Engine e, const std::string& sqliteDir, std::string* why) {
  switch (e) {
    case Engine::SQLite: {
      ConnParams p;
      p.engine = Engine::SQLite;
      p.path = sqliteDir + "/test.db";
      return p;
    }
    case Engine::MySQL:
      if (auto p = FromEnv("KV_TEST_MYSQL", Engine::MySQL)) return p;
      *why = "KV_TEST_MYSQL_* not set (run scripts/test-services.sh start and source its env)";
      return std::nullopt;
    case Engine::Postgres:
      if (auto p = FromEnv("KV_TEST_PG", Engine::Postgres)) return p;
      *why = "KV_TEST_PG_* not set (run scripts/test-services.sh start and source its env)";
      return std::nullopt;
    default:
      *why = "no server for this engine here";
      return std::nullopt;
  }
}

}  // namespace platform::sql::testenv
