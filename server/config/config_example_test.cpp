// The documented example configuration against the settings the server
// reads. The reads are found in the program's own sources: every call of the
// store's reads (config::GetString ... config::GetBoolDefault) with its
// section, key and default. Each key read must be in the example, set to its
// default (empty where the default is worked out at run time), every key of
// the example must be read somewhere, and all reads of one key must agree
// on its default. A read this scan cannot follow fails the test, so no read
// slips past it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ini/ini.h"

namespace {

namespace fs = std::filesystem;

const std::string kRoot = KV_SOURCE_DIR;
const std::string kExample = kRoot + "/assets/config/kestrovasvr.example.ini";
const std::string kShipped = kRoot + "/assets/config/kestrovasvr.ini";
const std::string kStore = "server/config/config.cpp";

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A quote at i that opens a literal, not a digit separator (1'000).
bool OpensLiteral(const std::string& s, size_t i) {
  if (s[i] == '"') return true;
  if (s[i] != '\'') return false;
  return !(i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])) && i + 1 < s.size() &&
           std::isalnum(static_cast<unsigned char>(s[i + 1])));
}

// The source with comments blanked (line breaks kept, so positions keep
// their line numbers); string, character and raw string literals stay.
std::string WithoutComments(const std::string& s) {
  std::string out = s;
  size_t i = 0;
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < out.size(); ++k) {
      if (out[k] != '\n') out[k] = ' ';
    }
  };
  while (i < s.size()) {
    if (s.compare(i, 2, "//") == 0) {
      size_t end = s.find('\n', i);
      if (end == std::string::npos) end = s.size();
      blank(i, end);
      i = end;
    } else if (s.compare(i, 2, "/*") == 0) {
      size_t end = s.find("*/", i + 2);
      end = end == std::string::npos ? s.size() : end + 2;
      blank(i, end);
      i = end;
    } else if (s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !IsIdentChar(s[i - 1]) ||
                                                                       s[i - 1] == '8' || s[i - 1] == 'u' ||
                                                                       s[i - 1] == 'U' || s[i - 1] == 'L')) {
      size_t open = s.find('(', i + 2);
      if (open == std::string::npos) break;
      std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      size_t end = s.find(close, open);
      i = end == std::string::npos ? s.size() : end + close.size();
    } else if (OpensLiteral(s, i)) {
      const char q = s[i++];
      while (i < s.size() && s[i] != q) i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The arguments of the call whose "(" is at open, split at top-level commas;
// *end gets the position after ")".
std::vector<std::string> Arguments(const std::string& s, size_t open, size_t* end) {
  std::vector<std::string> args;
  std::string cur;
  int depth = 0;
  size_t i = open + 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (OpensLiteral(s, i)) {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      cur.append(s, i, j + 1 - i);
      i = j;
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) {
      args.push_back(Trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!Trim(cur).empty() || !args.empty()) args.push_back(Trim(cur));
  *end = i + 1;
  return args;
}

// The text of a plain string literal ("..." with simple escapes); nullopt
// for anything else.
std::optional<std::string> StringLiteral(std::string_view a) {
  if (a.size() < 2 || a.front() != '"' || a.back() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i + 1 < a.size(); ++i) {
    if (a[i] == '"') return std::nullopt;  // two literals in a row
    if (a[i] == '\\') {
      ++i;
      if (a[i] != '"' && a[i] != '\\') return std::nullopt;
    }
    out += a[i];
  }
  return out;
}

bool IsIntLiteral(std::string_view a) {
  if (!a.empty() && a.front() == '-') a.remove_prefix(1);
  if (a.empty()) return false;
  for (char c : a) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The two literals of `cond ? "a" : "b"`, or nullopt.
std::optional<std::pair<std::string, std::string>> ChoiceOfLiterals(const std::string& a) {
  size_t q = a.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string rest = a.substr(q + 1);
  for (size_t c = 0; c < rest.size(); ++c) {
    if (rest[c] != ':' || (c + 1 < rest.size() && rest[c + 1] == ':') || (c > 0 && rest[c - 1] == ':')) continue;
    auto x = StringLiteral(Trim(rest.substr(0, c))), y = StringLiteral(Trim(rest.substr(c + 1)));
    if (x && y) return std::pair{*x, *y};
    return std::nullopt;
  }
  return std::nullopt;
}

enum class Kind { Text, Int, Bool };

struct Read {
  std::string section, key;
  Kind kind = Kind::Text;
  std::optional<std::string> def;  // nullopt: worked out at run time
  std::string where;
};

struct Reader {
  std::string_view name;
  Kind kind;
  const char* impliedDefault;  // nullptr: the third argument
};
constexpr Reader kReaders[] = {
    {"GetString", Kind::Text, ""},          {"GetInt", Kind::Int, "0"},
    {"GetInt64", Kind::Int, "0"},           {"GetBool", Kind::Bool, "false"},
    {"GetStringDefault", Kind::Text, nullptr}, {"GetIntDefault", Kind::Int, nullptr},
    {"GetBoolDefault", Kind::Bool, nullptr},
};

struct Scan {
  std::vector<Read> reads;
  std::vector<std::string> problems;
};

// Named text constants of the sources ("constexpr std::string_view kX =
// "...";" and the like), for reads that name their section or default so;
// a name given two values is left out.
std::map<std::string, std::string> TextConstants(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  std::set<std::string> twice;
  for (const auto& [path, text] : files) {
    for (size_t at = text.find("constexpr"); at != std::string::npos; at = text.find("constexpr", at + 9)) {
      size_t eq = text.find('=', at), semi = text.find(';', at);
      if (eq == std::string::npos || semi == std::string::npos || semi < eq) continue;
      std::string decl = Trim(std::string_view(text).substr(at, eq - at));
      auto value = StringLiteral(Trim(std::string_view(text).substr(eq + 1, semi - eq - 1)));
      if (!value) continue;
      if (decl.ends_with("[]")) decl.resize(decl.size() - 2);
      size_t b = decl.size();
      while (b > 0 && IsIdentChar(decl[b - 1])) --b;
      std::string name = decl.substr(b);
      if (auto it = out.find(name); it != out.end() && it->second != *value) twice.insert(name);
      out[name] = *value;
    }
  }
  for (const auto& n : twice) out.erase(n);
  return out;
}

Scan ScanSources() {
  std::map<std::string, std::string> files;
  for (const char* dir : {"server", "tarnwick", "updater"}) {
    for (const auto& e : fs::recursive_directory_iterator(kRoot + "/" + dir)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || !(name.ends_with(".cpp") || name.ends_with(".h"))) continue;
      if (name.find("_test") != std::string::npos || name.ends_with("_fuzz.cpp") || name.ends_with("_bench.cpp")) continue;
      if (e.path().string().find("/node_modules/") != std::string::npos) continue;
      files[fs::relative(e.path(), kRoot).string()] = WithoutComments(ReadText(e.path().string()));
    }
  }
  const auto constants = TextConstants(files);
  auto textOf = [&](const std::string& a) -> std::optional<std::string> {
    if (auto s = StringLiteral(a)) return s;
    if (auto it = constants.find(a); it != constants.end()) return it->second;
    return std::nullopt;
  };

  Scan scan;
  for (const auto& [path, text] : files) {
    const bool store = path == kStore;
    if (!store && (text.find("using namespace config") != std::string::npos ||
                   text.find("using config::Get") != std::string::npos)) {
      scan.problems.push_back(path + ": write reads as config::Get..., so that they can be found");
    }
    for (const Reader& r : kReaders) {
      for (size_t at = text.find(r.name); at != std::string::npos; at = text.find(r.name, at + 1)) {
        const size_t after = at + r.name.size();
        if (after < text.size() && IsIdentChar(text[after])) continue;
        if (at > 0 && IsIdentChar(text[at - 1])) continue;
        const bool qualified = at >= 8 && text.compare(at - 8, 8, "config::") == 0;
        if (!qualified && (!store || (at > 0 && (text[at - 1] == ':' || text[at - 1] == '.' || text[at - 1] == '>')))) {
          continue;
        }
        size_t open = after;
        while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
        if (open >= text.size() || text[open] != '(') continue;
        size_t end = 0;
        std::vector<std::string> args = Arguments(text, open, &end);
        const std::string where = fmt::format("{}:{}", path, 1 + std::count(text.begin(), text.begin() + at, '\n'));
        // The store's own definitions and its generic reads passing their
        // parameters on.
        if (store && !args.empty() && (args[0].starts_with("std::") || args[0] == "section")) continue;
        const size_t want = r.impliedDefault ? 2 : 3;
        auto section = args.size() == want ? textOf(args[0]) : std::nullopt;
        std::vector<std::string> keys;
        if (args.size() == want) {
          if (auto k = textOf(args[1])) {
            keys.push_back(*k);
          } else if (auto both = ChoiceOfLiterals(args[1])) {
            keys = {both->first, both->second};
          }
        }
        if (!section || keys.empty()) {
          scan.problems.push_back(where + ": a read whose section or key is not written out");
          continue;
        }
        std::optional<std::string> def;
        if (r.impliedDefault) {
          def = r.impliedDefault;
        } else if (r.kind == Kind::Text) {
          def = textOf(args[2]);
        } else if (r.kind == Kind::Int && IsIntLiteral(args[2])) {
          def = args[2];
        } else if (r.kind == Kind::Bool && (args[2] == "true" || args[2] == "false")) {
          def = args[2];
        }
        for (const auto& k : keys) scan.reads.push_back({*section, k, r.kind, def, where});
      }
    }
  }
  return scan;
}

struct Setting {
  Kind kind = Kind::Text;
  std::optional<std::string> def;  // nullopt: worked out at run time
  std::vector<std::string> where;
};

// Keys written as ";key = ..." lines: documented, meant to stay unset.
std::set<std::pair<std::string, std::string>> DisabledKeys(const std::string& text) {
  std::set<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.starts_with("[") && line.find(']') != std::string::npos) section = Trim(line.substr(1, line.find(']') - 1));
    if (line.starts_with(";") && line.find('=') != std::string::npos) {
      out.insert({section, Trim(line.substr(1, line.find('=') - 1))});
    }
  }
  return out;
}

TEST(ConfigExample, MatchesTheSettingsTheServerReads) {
  Scan scan = ScanSources();
  for (const auto& p : scan.problems) ADD_FAILURE() << p;
  ASSERT_GT(scan.reads.size(), 50u) << "the scan found too few reads to be looking at the sources";

  // One setting per key; all its reads must agree.
  std::map<std::pair<std::string, std::string>, Setting> settings;
  for (const Read& r : scan.reads) {
    auto [it, fresh] = settings.try_emplace({r.section, r.key});
    Setting& s = it->second;
    if (fresh) {
      s.kind = r.kind;
      s.def = r.def;
    } else {
      EXPECT_EQ(s.kind, r.kind) << "[" << r.section << "] " << r.key << " is read as two kinds: " << r.where;
      if (!r.def || !s.def) {
        s.def.reset();  // one run-time default makes the key's default a run-time one
      } else {
        EXPECT_EQ(*s.def, *r.def) << "[" << r.section << "] " << r.key << " has two defaults: " << r.where << " and "
                                  << s.where.front();
      }
    }
    s.where.push_back(r.where);
  }

  const std::string text = ReadText(kExample);
  auto doc = platform::ini::Document::Parse(text);
  ASSERT_TRUE(doc) << doc.error();
  const auto disabled = DisabledKeys(text);
  for (const auto& [id, s] : settings) {
    const auto& [section, key] = id;
    SCOPED_TRACE(fmt::format("[{}] {} (read at {})", section, key, s.where.front()));
    auto value = doc->Get(section, key);
    if (disabled.contains(id)) {
      EXPECT_FALSE(value) << "documented as unset, but also set";
      continue;
    }
    ASSERT_TRUE(value) << "missing from " << kExample;
    if (!s.def) {
      EXPECT_EQ(*value, "") << "its default is worked out at run time: leave it empty and describe it";
    } else {
      EXPECT_EQ(*value, *s.def) << "the example's value is not the default the server reads";
    }
  }
  // Nothing documented that the server does not read.
  std::set<std::pair<std::string, std::string>> documented = disabled;
  for (const auto& sec : doc->Sections()) {
    for (const auto& e : sec.entries) documented.insert({sec.name, e.key});
  }
  for (const auto& id : documented) {
    EXPECT_TRUE(settings.contains(id)) << "[" << id.first << "] " << id.second << " is in the example but never read";
  }
  // The configuration `make run` starts with uses documented keys only.
  auto shipped = platform::ini::Document::Parse(ReadText(kShipped));
  ASSERT_TRUE(shipped) << shipped.error();
  for (const auto& sec : shipped->Sections()) {
    for (const auto& e : sec.entries) {
      EXPECT_TRUE(documented.contains({sec.name, e.key})) << "[" << sec.name << "] " << e.key << " of " << kShipped;
    }
  }
}

// The example is laid out as the server writes the file, so a copy that the
// server saves again keeps its shape.
TEST(ConfigExample, IsInTheLayoutTheServerWrites) {
  const std::string text = ReadText(kExample);
  auto doc = platform::ini::Document::Parse(text);
  ASSERT_TRUE(doc) << doc.error();
  auto written = doc->Write();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, text);
}

}  // namespace
