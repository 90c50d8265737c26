// Writes the console's reply texts (messages.h) and the fixed texts of
// operation-log records (server/db/oplog_texts.h) as JSON for the web
// application's translation tables, one file each:
//   [{"name": "kUnauthorized", "text": "Unauthorized", "match": "exact"}, ...]
// A file is rewritten only when its contents change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "server/comm/comm_json.h"
#include "server/db/oplog_texts.h"
#include "server/manager/messages.h"

namespace {

comm::Any Entry(std::string_view name, std::string_view text, const char* match) {
  return comm::Any::Record({{"name", name}, {"text", text}, {"match", match}});
}

// Writes list to path unless the file already holds exactly that.
bool Write(const comm::Any& list, const std::filesystem::path& out) {
  auto text = comm::json::EncodeIndent(list);
  if (!text) return false;
  *text += "\n";
  {
    std::ifstream in(out, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == *text) return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(out.parent_path(), ec);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << *text;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_server_texts <server-texts.json> <oplog-texts.json>\n");
    return 2;
  }
  comm::Any replies = comm::Any::Array();
  for (const auto& t : manager::msg::kAll) {
    const char* match = t.match == manager::msg::Match::exact    ? "exact"
                        : t.match == manager::msg::Match::prefix ? "prefix"
                        : t.match == manager::msg::Match::suffix ? "suffix"
                                                                 : "format";
    replies.push_back(Entry(t.name, t.text, match));
  }
  comm::Any oplog = comm::Any::Array();
  for (const auto& t : db::oplog::kAllTexts) {
    oplog.push_back(Entry(t.name, t.text, t.match == db::oplog::TextMatch::exact ? "exact" : "format"));
  }
  return Write(replies, argv[1]) && Write(oplog, argv[2]) ? 0 : 1;
}
