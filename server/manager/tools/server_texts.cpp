// Writes the console's reply texts (messages.h) as JSON for the web
// application's translation table:
//   [{"name": "kUnauthorized", "text": "Unauthorized", "match": "exact"}, ...]
// The file is rewritten only when its contents change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "server/comm/comm_json.h"
#include "server/manager/messages.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv_server_texts <out.json>\n");
    return 2;
  }
  comm::Any list = comm::Any::Array();
  for (const auto& t : manager::msg::kAll) {
    const char* match = t.match == manager::msg::Match::exact    ? "exact"
                        : t.match == manager::msg::Match::prefix ? "prefix"
                        : t.match == manager::msg::Match::suffix ? "suffix"
                                                                 : "format";
    list.push_back(comm::Any::Record({{"name", t.name}, {"text", t.text}, {"match", match}}));
  }
  auto text = comm::json::EncodeIndent(list);
  if (!text) return 1;
  *text += "\n";

  const std::filesystem::path out = argv[1];
  {
    std::ifstream in(out, std::ios::binary);
    if (in && std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == *text) return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(out.parent_path(), ec);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << *text;
  return f ? 0 : 1;
}
