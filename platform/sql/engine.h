// The four SQL engines and the configured names that select them. Kept apart
// from sql.h so that configuration code can name an engine without the
// access layer.
#pragma once

#include <optional>
#include <string_view>

namespace platform::sql {

enum class Engine { SQLite, MySQL, Postgres, SQLServer };

// "sqlite", "mysql", "postgres", "sqlserver".
constexpr std::string_view EngineName(Engine engine) {
  switch (engine) {
    case Engine::SQLite: return "sqlite";
    case Engine::MySQL: return "mysql";
    case Engine::Postgres: return "postgres";
    case Engine::SQLServer: return "sqlserver";
  }
  return "sqlite";
}

// The configured type, compared exactly: "sqlite", "mysql", "postgres",
// "postgresql", "sqlserver", "mssql". Anything else: nullopt.
constexpr std::optional<Engine> ParseEngine(std::string_view type) {
  if (type == "sqlite") return Engine::SQLite;
  if (type == "mysql") return Engine::MySQL;
  if (type == "postgres" || type == "postgresql") return Engine::Postgres;
  if (type == "sqlserver" || type == "mssql") return Engine::SQLServer;
  return std::nullopt;
}

}  // namespace platform::sql
