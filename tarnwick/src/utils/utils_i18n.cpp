/*
 * Holds one translation table behind an atomic shared pointer and fills texts from it. LoadLang
 * builds a new table aside and stores it once the whole file has passed, while T and TF work on
 * text copied out by lookup, so a reload can run beside readers.
 */
#include "tarnwick/src/utils/utils_i18n.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "server/comm/comm_json.h"
#include "server/comm/comm_log.h"

namespace tarnwick::utils {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;
std::atomic<std::shared_ptr<const Table>> gTable{std::make_shared<const Table>()};

// Returns a copy, since a reload may free the table once t is gone.
std::optional<std::string> lookup(std::string_view key) {
  auto t = gTable.load();
  auto it = t->find(key);
  if (it == t->end()) return std::nullopt;
  return it->second;
}

}  // namespace

void LoadLang(const std::string& publicDir, const std::string& lang) {
  const std::string path = publicDir + "/langs/" + lang + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    comm::Logf("[i18n] failed to load lang \"{}\" from {}: open {}: no such file or directory", lang, path, path);
    return;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = comm::json::Decode(ss.str());
  if (!v || !v->IsObject()) {
    comm::Logf("[i18n] failed to parse lang \"{}\": {}", lang, v ? "not an object" : v.error().Text());
    return;
  }
  auto table = std::make_shared<Table>();
  for (const auto& f : v->Fields()) {
    // This check precedes the skip below, so a non-text member rejects the file even if its name
    // begins with "_".
    if (!f.value.IsString()) {
      comm::Logf("[i18n] failed to parse lang \"{}\": member \"{}\" is not a text", lang, f.key);
      return;
    }
    if (f.key.starts_with("_")) continue;
    (*table)[f.key] = f.value.AsString();
  }
  gTable.store(std::move(table));
}

std::string T(std::string_view key, const std::map<std::string, std::string>& params) {
  auto text = lookup(key);
  if (!text) return std::string(key);
  std::string out = *text;
  for (const auto& [name, value] : params) {
    const std::string mark = "{" + name + "}";
    // The search goes on behind the inserted value; a value that holds its own mark, such as "{n}"
    // for n, would otherwise be replaced without end.
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

std::string TF(std::string_view key, const std::vector<std::string>& values) {
  std::string format = lookup(key).value_or(std::string(key));
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "%" at the very end has no verb and is copied.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < values.size()) {
      out += values[next++];
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace tarnwick::utils
