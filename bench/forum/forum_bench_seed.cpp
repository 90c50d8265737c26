// The data of the forum page benchmark, in a whole kestrovasvr.
//
//   forum_bench_seed <out folder> [--set section.key=value ...]
//
// Starts `kestrovasvr run` in a temporary folder (SQLite), registers a chat
// user as clients do, adds one board, writes 20 posts into it through the
// forum's JSON API and 200 replies to the first of them. It then saves the
// board page and that thread's page as <out>/board.html and <out>/thread.html
// (the bytes nginx is to serve) and prints
//   board http://127.0.0.1:<port>/h/<hid>
//   thread http://127.0.0.1:<port>/post/<pid>
//   pid <server process id>
// and keeps the server running until it gets SIGTERM or SIGINT. --set adds
// a setting to the server's configuration (e.g. database.max_idle_conns=100).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/crypto/crypto.h"
#include "platform/httpclient/httpclient.h"
#include "tests/e2e/chat_user.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/test_server.h"

namespace {

namespace hc = platform::httpclient;
using namespace std::chrono_literals;

std::atomic<bool> gStop{false};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "forum_bench_seed: %s\n", what.c_str());
  std::exit(1);
}

struct Forum {
  int port = 0;
  std::string token;

  hc::Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    hc::Request req;
    req.method = method;
    req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.body = body;
    req.options.timeout = 30s;
    req.options.proxyFromEnv = false;
    auto r = hc::Do(req);
    if (!r) Fail(method + " " + path + ": " + r.error().message);
    return *r;
  }
  // A JSON call that must succeed; its reply.
  boost::json::object Call(const std::string& path, const boost::json::object& body) {
    auto r = Do("POST", path, boost::json::serialize(body));
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("success") || !v.at("success").as_bool()) {
      Fail(path + " answered " + std::to_string(r.status) + ": " + r.body);
    }
    return v.as_object();
  }
};

// Post and reply texts of a usual length, with the Markdown people write.
std::string PostText(int i) {
  return fmt::format(
      "## Notes {0}\n\nThis post explains **step {0}** of the setup, with `config` values and a "
      "[link](https://example.com/docs/{0}).\n\n- first point\n- second point\n- third point\n\n"
      "> Quoted advice from the handbook.\n\n```\nkey = value{0}\n```\n",
      i);
}
std::string ReplyText(int i) {
  return fmt::format("Reply {0}: thanks, *this* worked for me after changing `timeout` to {0} seconds.\n\nSee also "
                     "[the guide](https://example.com/guide#{0}).",
                     i);
}

void Save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) Fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  e2e::ServerOptions opts;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--set" && i + 1 < argc) {
      const std::string kv = argv[++i];
      const size_t dot = kv.find('.'), eq = kv.find('=');
      if (dot == std::string::npos || eq == std::string::npos || eq < dot) Fail("--set wants section.key=value");
      opts.ini[kv.substr(0, dot)][kv.substr(dot + 1, eq - dot - 1)] = kv.substr(eq + 1);
    } else if (out.empty()) {
      out = a;
    } else {
      out.clear();
      break;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: forum_bench_seed <out folder> [--set section.key=value ...]\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  e2e::TestServer server(std::move(opts));
  if (std::string err = server.Start(); !err.empty()) Fail("server: " + err);
  Forum f;
  f.port = server.Ports().tarnwick;
  if (!e2e::AcceptsWithin(f.port, 20s)) Fail("the forum does not accept connections");

  const std::string password = platform::crypto::Md5Hex("bench-secret");
  e2e::User user(server, "writer", password);
  if (std::string err = user.Register("Writer"); !err.empty()) Fail("register: " + err);
  f.token = std::string(f.Call("/api/signin", {{"account", "writer"}, {"password", password}}).at("token").as_string());

  // Boards are made by the administrator; the one board is written into
  // the database directly, so no administrator needs to be configured.
  auto db = server.OpenDatabase();
  if (auto r = db->Exec("INSERT INTO tw_help (name, summary, sort_order) VALUES (?, ?, ?)",
                        {std::string("Questions"), std::string("Setup and daily use"), int64_t{1}});
      !r) {
    Fail("insert board: " + r.error().Text());
  }
  auto hid = db->QueryI64("SELECT MAX(hid) FROM tw_help");
  if (!hid) Fail("board id: " + hid.error().Text());

  uint64_t thread = 0;
  for (int i = 1; i <= 20; ++i) {
    auto r = f.Call("/api/post/new", {{"hid", *hid}, {"title", fmt::format("How to configure part {}", i)},
                                      {"content", PostText(i)}});
    if (i == 1) thread = r.at("pid").to_number<uint64_t>();
  }
  for (int i = 1; i <= 200; ++i) f.Call("/api/reply/new", {{"pid", thread}, {"content", ReplyText(i)}});

  const std::string board = fmt::format("/h/{}", *hid);
  const std::string post = fmt::format("/post/{}", thread);
  f.token.clear();
  for (const auto& [path, file] : {std::pair{board, "board.html"}, std::pair{post, "thread.html"}}) {
    auto r = f.Do("GET", path);
    if (r.status != 200) Fail(fmt::format("GET {} answered {}: {}", path, r.status, r.body.substr(0, 300)));
    Save(out + "/" + file, r.body);
  }
  std::printf("board http://127.0.0.1:%d%s\nthread http://127.0.0.1:%d%s\npid %d\n", f.port, board.c_str(), f.port,
              post.c_str(), static_cast<int>(server.Pid()));
  std::fflush(stdout);
  while (!gStop) std::this_thread::sleep_for(100ms);
  return 0;
}
