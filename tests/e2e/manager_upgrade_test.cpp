// The console's self-upgrade on a real kestrovasvr: the update document and
// the archives come from a local HTTPS server whose certificate the test
// makes with openssl and names in [manager] update_ca_file; systemd-run,
// systemctl and chown are stand-ins on PATH, so the installing script is
// captured and then run by the test against a copy of the program that
// lives in a folder whose path holds a blank and a quote.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/http/server.h"
#include "tests/e2e/console_test_util.h"
#include "tests/e2e/targz_test_util.h"

namespace {

using namespace std::chrono_literals;
using e2e::ConsoleServer;
using e2e::Reply;
namespace fs = std::filesystem;
namespace http = platform::http;
namespace json = boost::json;

// The update service: the document and the archives under /server/v13/.
class UpdateServer {
 public:
  explicit UpdateServer(const std::string& dir) {
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                      "subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    auto router = std::make_shared<http::Router>();
    router->Get("/server/v13/:file", [this](http::Request& q) {
      std::string file(q.Param("file"));
      std::string body;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mu_);
        if (file == "version.json") {
          if (documentStatus != 200) return http::Response::Text(documentStatus, "no");
          body = document;
        } else if (auto cut = cuts.find(file); cut != cuts.end()) {
          // The first bytes, then the connection breaks before the body ends.
          return http::Response::Stream(200, "application/octet-stream",
                                        [n = cut->second](std::shared_ptr<http::StreamWriter> w) {
                                          w->Write(std::string(n, 'x'));
                                          std::this_thread::sleep_for(200ms);
                                          w->Abort();
                                        });
        } else {
          auto it = files.find(file);
          if (it == files.end()) return http::Response::Text(404, "missing");
          body = it->second;
          delay = fileDelay;
        }
      }
      std::this_thread::sleep_for(delay);
      return http::Response::Text(200, body, "application/octet-stream");
    });
    http::ServerOptions o;
    o.certFile = cert;
    o.keyFile = key;
    srv_ = std::make_unique<http::Server>(router, o);
    auto ok = srv_->Listen("127.0.0.1:0");
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
  ~UpdateServer() { srv_->Shutdown(5s); }
  std::string Base() const { return fmt::format("https://127.0.0.1:{}/server/v13/", srv_->Port()); }
  // A document offering `version` for linux-amd64 from `url` with `sha`.
  void Offer(const std::string& version, const std::string& url, const std::string& sha) {
    std::lock_guard lock(mu_);
    document = fmt::format(
        R"({{"version":"{}","buildDate":"2026-12-01","releaseNotes":"notes","changeLog":["one","two"],)"
        R"("platforms":{{"linux-amd64":{{"downloadUrl":"{}","fileSize":123,"sha256":"{}"}}}}}})",
        version, url, sha);
  }
  void SetDocument(std::string text) {
    std::lock_guard lock(mu_);
    document = std::move(text);
  }
  void SetFile(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    files[name] = std::move(bytes);
  }
  // Serves `name` as a download that breaks off after `bytes` bytes.
  void SetCut(const std::string& name, std::size_t bytes) {
    std::lock_guard lock(mu_);
    cuts[name] = bytes;
  }
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    fileDelay = d;
  }

  std::string cert, key;
  std::atomic<int> documentStatus{200};

 private:
  std::mutex mu_;
  std::string document;
  std::map<std::string, std::string> files;
  std::map<std::string, std::size_t> cuts;
  std::chrono::milliseconds fileDelay{0};
  std::unique_ptr<http::Server> srv_;
};

class UpgradeConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.Path() + "/kv base'dir";
    fakebin_ = scratch_.Path() + "/fakebin";
    seen_ = scratch_.Path() + "/seen";
    fs::create_directories(base_);
    fs::create_directories(fakebin_);
    fs::create_directories(seen_);
    fs::copy_file(std::string(KV_BIN_DIR) + "/kestrovasvr", base_ + "/kestrovasvr");
    // systemd-run keeps the script it was handed (its fifth argument).
    e2e::WriteFile(fakebin_ + "/systemd-run",
                   "#!/bin/bash\nprintf '%s\\n' \"$1\" \"$2\" \"$3\" \"$4\" > '" + seen_ +
                       "/args'\nprintf '%s' \"$5\" > '" + seen_ + "/script.tmp' && mv '" + seen_ + "/script.tmp' '" +
                       seen_ + "/script'\n",
                   0755);
    update_ = std::make_unique<UpdateServer>(scratch_.Path());
    srv_.program = base_ + "/kestrovasvr";
    srv_.env["PATH"] = fakebin_ + ":" + std::getenv("PATH");
    srv_.WriteConfig(fmt::format("\n[manager]\nupdate_base = {}\nupdate_ca_file = {}\n", update_->Base(),
                                 update_->cert));
    ASSERT_NO_FATAL_FAILURE(srv_.Start());
    token_ = srv_.Login();
    ASSERT_EQ(token_.size(), 44u);
  }
  Reply Get(std::string_view path) { return srv_.Get(path, token_); }
  Reply Start() {
    return srv_.Post("/api/upgrade/start", R"({"versionInfo":{"version":"13.4.0","sha256":"ignored"}})", token_);
  }
  // Polls the status until it is final; every status seen, in order.
  std::vector<std::string> Follow(json::value* last) {
    std::vector<std::string> seen;
    for (int i = 0; i < 1500; ++i) {
      json::value s = Get("/api/upgrade/status").Json();
      std::string st(s.at("status").as_string());
      if (seen.empty() || seen.back() != st) seen.push_back(st);
      *last = s;
      if (st == "completed" || st == "failed") break;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
  std::vector<std::string> WorkFolders() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(srv_.dir / "imdata/temp")) {
      if (e.path().filename().string().starts_with("upgrade-")) out.push_back(e.path().string());
    }
    return out;
  }
  // Serves an archive of the entries under `name` and offers it with its
  // digest (or the one given).
  void OfferArchive(const std::vector<e2e::TarEntry>& entries, std::optional<std::string> sha = std::nullopt) {
    std::string path = scratch_.Path() + "/release.tar.gz";
    e2e::WriteTarGz(path, entries);
    std::string bytes = e2e::ReadFile(path);
    update_->SetFile("release.tar.gz", bytes);
    update_->Offer("13.4.0", update_->Base() + "release.tar.gz",
                   sha ? *sha : platform::crypto::Sha256Hex(bytes));
  }

  e2e::TempDir scratch_;
  std::string base_, fakebin_, seen_;
  std::unique_ptr<UpdateServer> update_;
  ConsoleServer srv_;
  std::string token_;
};

TEST_F(UpgradeConsole, Check) {
  const std::string base = update_->Base();
  struct Case {
    std::string document;
    int status;
    std::string message;  // error text, or the offered download address
  } cases[] = {
      {R"({"version":"13.4.0","platforms":{"linux-arm64":{"downloadUrl":"https://x/y"}}})", 500,
       "Update check failed: no update available for current platform linux-amd64"},
      {R"({"version":"13.4.0","platforms":{"linux-amd64":{"downloadUrl":"","sha256":"ab"}}})", 200,
       base + "kestrovasvr-linux-amd64.tar.gz"},
      {R"({"version":"13.4.0","platforms":{"linux-amd64":{"downloadUrl":"http://127.0.0.1:1/x.tar.gz"}}})", 500,
       "Update check failed: the download address must use https"},
      {R"({"version":13})", 500, "Update check failed: failed to parse version info: "},
      {"not json", 500, "Update check failed: failed to parse version info: "},
  };
  for (const auto& c : cases) {
    update_->SetDocument(c.document);
    Reply r = Get("/api/upgrade/check");
    EXPECT_EQ(r.status, c.status) << c.document << " " << r.body;
    if (c.status == 200) {
      json::value v = r.Json();
      EXPECT_EQ(v.at("currentVersion"), "13.3.4");
      EXPECT_EQ(v.at("latestVersion"), "13.4.0");
      EXPECT_EQ(v.at("hasUpdate"), true);
      EXPECT_EQ(v.at("versionInfo").at("downloadUrl"), c.message.c_str());
      EXPECT_FALSE(v.at("versionInfo").as_object().contains("changeLog"));
    } else {
      EXPECT_TRUE(r.Text("message").starts_with(c.message)) << r.body;
    }
  }
  update_->Offer("13.3.4", base + "x.tar.gz", "ab");
  Reply same = Get("/api/upgrade/check");
  EXPECT_EQ(same.Json().at("hasUpdate"), false);
  EXPECT_EQ(same.Json().at("versionInfo").at("changeLog"), json::parse(R"(["one","two"])"));
  update_->documentStatus = 404;
  EXPECT_EQ(Get("/api/upgrade/check").Text("message"), "Update check failed: server returned status code: 404");
  update_->documentStatus = 200;
  // A start whose own check fails answers like the check.
  update_->SetDocument("{}");
  Reply start = Start();
  EXPECT_EQ(start.status, 500);
  EXPECT_TRUE(start.Text("message").starts_with("Update check failed: no update available")) << start.body;
  EXPECT_EQ(srv_.Post("/api/upgrade/start", "{\"versionInfo\":7}", token_).body,
            R"({"message":"Invalid request","status":"error"})"
            "\n");
  // manager.log holds the check lines.
  std::string log = e2e::ReadFile(srv_.dir / "imdata/logs/manager.log");
  EXPECT_NE(log.find("[INFO] [upgrade] Current platform: linux-amd64"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] [upgrade] Update check failed: "), std::string::npos) << log;
}

TEST_F(UpgradeConsole, RefusedArchives) {
  const std::string outside = scratch_.Path() + "/escaped";
  struct Case {
    std::string what;
    std::vector<e2e::TarEntry> entries;
    std::optional<std::string> sha;
    std::string error;  // beginning of the status error
    std::string progress;
  } cases[] = {
      {"wrong digest", {{"kestrovasvr", "NEW"}}, std::string(64, 'a'), "File verification failed: hash mismatch", "50"},
      {"no digest", {{"kestrovasvr", "NEW"}}, std::string(), "File verification failed: ", "50"},
      {"climbs out", {{"kestrovasvr", "NEW"}, {"../../escaped", "x"}}, std::nullopt, "Extraction failed: ", "55"},
      {"deep climb", {{"kestrovasvr", "NEW"}, {"a/../../escaped", "x"}}, std::nullopt, "Extraction failed: ", "55"},
      {"absolute", {{outside, "x"}}, std::nullopt, "Extraction failed: ", "55"},
      {"no program", {{"bin/kvupdater", "U"}, {"README", "r"}}, std::nullopt,
       "Executable file not found in upgrade package", "70"},
  };
  for (const auto& c : cases) {
    OfferArchive(c.entries, c.sha);
    Reply r = Start();
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    json::value last;
    Follow(&last);
    EXPECT_EQ(last.at("status"), "failed") << c.what;
    EXPECT_EQ(last.at("message"), "Upgrade failed") << c.what;
    EXPECT_TRUE(std::string(last.at("error").as_string()).starts_with(c.error)) << c.what << " " << last;
    EXPECT_EQ(json::serialize(last.at("progress")), c.progress) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    EXPECT_FALSE(fs::exists(srv_.dir / "imdata/temp/escaped")) << c.what;
    // The failed start's work folder went with its archive.
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_FALSE(fs::exists(seen_ + "/script"));
}

// Failed starts in a row leave no work folder and no partial archive: each
// takes its own folder with it, and the first also removes what a start cut
// short by a stop of the server had left.
TEST_F(UpgradeConsole, FailedStartsLeaveNoFiles) {
  const fs::path left = srv_.dir / "imdata/temp/upgrade-Q7x2Lm";
  fs::create_directories(left / "extract");
  e2e::WriteFile((left / "kestrovasvr_release.tar.gz").string(), std::string(4096, 'x'));
  update_->SetCut("cut.tar.gz", 256 << 10);
  const std::string garbage = "not a gzip archive";
  update_->SetFile("bad.tar.gz", garbage);
  struct Case {
    std::string what;
    std::function<void()> offer;
    std::string error;  // beginning of the status error
  } cases[] = {
      {"cut download", [&] { update_->Offer("13.4.0", update_->Base() + "cut.tar.gz", std::string(64, 'a')); },
       "Download failed: "},
      {"wrong digest", [&] { OfferArchive({{"kestrovasvr", "NEW"}}, std::string(64, 'a')); },
       "File verification failed: hash mismatch"},
      {"bad archive",
       [&] { update_->Offer("13.4.0", update_->Base() + "bad.tar.gz", platform::crypto::Sha256Hex(garbage)); },
       "Extraction failed: "},
  };
  for (const auto& c : cases) {
    c.offer();
    Reply r = Start();
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    json::value last;
    Follow(&last);
    EXPECT_EQ(last.at("status"), "failed") << c.what;
    EXPECT_TRUE(std::string(last.at("error").as_string()).starts_with(c.error)) << c.what << " " << last;
    EXPECT_EQ(WorkFolders(), std::vector<std::string>{}) << c.what;
  }
}

// Stand-ins for the script's run: systemctl logs its calls and answers
// is-active with $ACTIVE (default 0); chown fails when $CHOWN_FAILS is set.
void WriteScriptStandIns(const std::string& bin, const std::string& log) {
  e2e::WriteFile(bin + "/systemctl",
                 "#!/bin/bash\necho \"$@\" >> '" + log +
                     "'\nif [ \"$1\" = is-active ]; then exit ${ACTIVE:-0}; fi\nexit 0\n",
                 0755);
  e2e::WriteFile(bin + "/chown", "#!/bin/bash\n[ -z \"${CHOWN_FAILS:-}\" ]\n", 0755);
  e2e::WriteFile(bin + "/sleep", "#!/bin/bash\nexit 0\n", 0755);
}

TEST_F(UpgradeConsole, InstallsThroughTheScript) {
  // Slow enough to be seen downloading, and to refuse a second start.
  update_->SetDelay(700ms);
  OfferArchive({{"kestrovasvr", "NEW PROGRAM", '0', 0755},
                {"kvupdater", "UPDATER", '0', 0700},
                {"docs", "", '5', 0755},
                {"docs/link", "", '2', 0777, "/etc/passwd"}},
               std::nullopt);
  // The digest in upper case still matches.
  {
    std::string bytes = e2e::ReadFile(scratch_.Path() + "/release.tar.gz");
    std::string sha = platform::crypto::Sha256Hex(bytes);
    for (auto& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    update_->Offer("13.4.0", update_->Base() + "release.tar.gz", sha);
  }
  ASSERT_EQ(Start().body, R"({"message":"Upgrade started","status":"ok"})"
                          "\n");
  Reply again = Start();
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"message":"Upgrade already in progress","status":"error"})"
                        "\n");
  json::value last;
  std::vector<std::string> seen = Follow(&last);
  ASSERT_EQ(last.at("status"), "completed") << last;
  EXPECT_EQ(last, json::parse(R"({"status":"completed","progress":100,"message":"Upgrade successful"})"));
  // In their order, from downloading to completed.
  const std::vector<std::string> order = {"downloading", "verifying", "extracting", "installing", "completed"};
  std::size_t at = 0;
  for (const auto& s : seen) {
    while (at < order.size() && order[at] != s) ++at;
    ASSERT_LT(at, order.size()) << "status out of order: " << s;
  }
  EXPECT_EQ(seen.front(), "downloading");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "installing"), seen.end());

  ASSERT_TRUE(fs::exists(seen_ + "/script"));
  EXPECT_EQ(e2e::ReadFile(seen_ + "/args"), "--scope\n--unit=kestrovasvr-upgrade-temp\nbash\n-c\n");
  const std::string script = e2e::ReadFile(seen_ + "/script");
  // Every path single-quoted, the quote in the folder name escaped.
  EXPECT_NE(script.find("exe='" + scratch_.Path() + "/kv base'\\''dir/kestrovasvr'"), std::string::npos) << script;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(backup='[^\n]*/kestrovasvr\.backup\.(\d{8}-\d{6})'\n)")))
      << script;
  const std::string stamp = m[1];
  auto work = WorkFolders();
  ASSERT_EQ(work.size(), 1u);
  // A private work folder.
  struct stat workStat {};
  ASSERT_EQ(::stat(work[0].c_str(), &workStat), 0);
  EXPECT_EQ(workStat.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(work[0] + "/extract/kestrovasvr"));
  EXPECT_FALSE(fs::exists(work[0] + "/extract/docs/link"));  // links are skipped
  EXPECT_EQ(srv_.Stop(), 0);

  // The service manager stops the server before the script swaps anything;
  // stand in for the installed program with a small file.
  const std::string exe = base_ + "/kestrovasvr", backup = exe + ".backup." + stamp, log = seen_ + "/systemctl";
  e2e::WriteFile(exe, "OLD PROGRAM", 0755);
  WriteScriptStandIns(fakebin_, log);
  auto run = [&](const std::string& env) {
    ::unlink(log.c_str());
    std::string cmd = "env PATH='" + fakebin_ + "':\"$PATH\" " + env + " bash '" + seen_ + "/script' > /dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  struct RunCase {
    std::string what, env;
    int code;
    std::string program, calls;
    bool workLeft;
  } runs[] = {
      // A step after the stop fails before the swap: the old program stays
      // and the service is started again.
      {"failing copy", "CHOWN_FAILS=1", 1, "OLD PROGRAM", "stop kestrovasvr\nstart kestrovasvr\n", true},
      // The new program does not stay up: the backup goes back and starts.
      {"not active", "ACTIVE=3", 1, "OLD PROGRAM",
       "stop kestrovasvr\nstart kestrovasvr\nis-active --quiet kestrovasvr\nstart kestrovasvr\n", true},
      {"success", "", 0, "NEW PROGRAM",
       "stop kestrovasvr\nstart kestrovasvr\nis-active --quiet kestrovasvr\n", false},
  };
  for (const auto& r : runs) {
    EXPECT_EQ(run(r.env), r.code) << r.what;
    EXPECT_EQ(e2e::ReadFile(exe), r.program) << r.what;
    EXPECT_EQ(e2e::ReadFile(log), r.calls) << r.what;
    EXPECT_EQ(e2e::ReadFile(backup), "OLD PROGRAM") << r.what;
    EXPECT_EQ(fs::exists(work[0]), r.workLeft) << r.what;
  }
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // kvupdater from the top of the archive, installed into bin/.
  EXPECT_EQ(e2e::ReadFile(base_ + "/bin/kvupdater"), "UPDATER");
  ASSERT_EQ(::stat((base_ + "/bin/kvupdater").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(exe + ".new"));
}

}  // namespace
