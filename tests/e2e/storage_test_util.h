// A running kestrovasvr for the file service's whole-process tests: a data
// tree below a folder whose path holds a blank and a quote, the shipped
// pictures laid into it, requests over loopback (the project's HTTP client
// and curl), and views of the files the service writes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/console_test_util.h"

namespace e2e {

namespace fs = std::filesystem;

inline const std::string kCurl = "/usr/bin/curl";

// Every regular file below root as "relative path -> size", for checking
// that a refused request left the tree as it was.
inline std::map<std::string, uintmax_t> TreeFiles(const std::string& root) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = it->file_size();
  }
  return out;
}

// A file of these bytes, its folders made as needed.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The peak resident memory (VmHWM) of a process in KiB; -1 when unknown.
inline long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class StorageServer {
 public:
  StorageServer() : ports(FreeServerPorts()), base(dir / "data o'k") {
    ports.repeater = 0;
    fs::create_directories(base);
    // The default pictures and file-type icons the build draws.
    fs::copy(std::string(KV_ASSETS_OUT) + "/public", base + "/public",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    env["KESTROVA_TEST_SEAMS"] = "routes";
  }
  ~StorageServer() {
    if (child_) {
      child_->Signal(SIGKILL);
      child_->Wait(std::chrono::seconds(10));
    }
  }

  // Writes the configuration once (extra lines appended) and starts the
  // server; returns when the file service accepts connections.
  void Start(const std::string& extra = "") {
    if (!fs::exists(base + "/config/kestrovasvr.ini")) {
      WriteServerConfig(base, ports);
      if (!extra.empty()) WriteFile(base + "/config/kestrovasvr.ini", Ini() + extra, 0600);
    }
    ChildOptions o;
    o.argv = {std::string(KV_BIN_DIR) + "/kestrovasvr", "run"};
    o.cwd = base;
    o.env = env;
    child_ = std::make_unique<ChildProcess>(o);
    ASSERT_TRUE(child_->WaitForStdout("Manager URL", std::chrono::seconds(20))) << child_->Stdout() << child_->Stderr();
    ASSERT_TRUE(AcceptsWithin(ports.storage, std::chrono::seconds(5))) << child_->Stderr();
  }

  int Stop() {
    child_->Signal(SIGTERM);
    int code = child_->Wait(std::chrono::seconds(20));
    stderr_ = child_->Stderr();
    child_.reset();
    return code;
  }

  pid_t Pid() const { return child_ ? child_->Pid() : -1; }
  std::string Stderr() {
    if (!child_) return stderr_;
    child_->Drain();
    return child_->Stderr();
  }
  // Occurrences of text in the log so far.
  std::size_t LogCount(std::string_view text) {
    std::string err = Stderr();
    std::size_t n = 0;
    for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + text.size())) ++n;
    return n;
  }
  std::string Ini() { return ReadFile(base + "/config/kestrovasvr.ini"); }

  std::string Url(std::string_view path, int port = 0) const {
    return fmt::format("http://127.0.0.1:{}{}", port ? port : ports.storage, path);
  }

  Reply Do(std::string method, std::string_view path, std::string body = "", hc::Headers headers = {}, int port = 0) {
    if (child_) child_->Drain();
    return HttpDo(std::move(method), Url(path, port), std::move(body), std::move(headers), std::chrono::seconds(60));
  }
  Reply Get(std::string_view path, hc::Headers headers = {}) { return Do("GET", path, "", std::move(headers)); }
  Reply Post(std::string_view path, std::string body) { return Do("POST", path, std::move(body)); }

  // curl with these arguments (no shell); its standard output.
  std::string Curl(std::vector<std::string> args) {
    if (child_) child_->Drain();
    ChildOptions o;
    o.argv = {kCurl, "-s", "--max-time", "300"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return RunChild(o, std::chrono::seconds(300)).out;
  }
  // An upload of a file through curl -F; the reply body.
  std::string Upload(std::string_view query, const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = std::move(extra);
    args.push_back("-F");
    args.push_back("Kestrova_File_List=@" + file);
    args.push_back(Url(fmt::format("/api/v12/file/save{}", query)));
    return Curl(std::move(args));
  }

  std::string Chat(std::string_view hash) const { return HashPath(base + "/imdata/data", hash); }
  std::string Cloud(std::string_view hash) const { return HashPath(base + "/imdata/cloud", hash); }
  static std::string HashPath(const std::string& root, std::string_view h) {
    return fmt::format("{}/{}/{}/{}/{}", root, h.substr(0, 2), h.substr(2, 2), h.substr(4, 2), h);
  }

  TempDir dir;
  ServerPorts ports;
  std::string base;
  std::map<std::string, std::string> env;

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string stderr_;
};

inline constexpr std::string_view kUploadOK = "{\"success\":\"OK_KESTROVA\"}\n";
inline constexpr std::string_view kUploadError = "{\"success\":\"error\"}\n";

// Bytes that differ from position to position (a pattern of n bytes).
inline std::string Pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A content hash of 64 hexadecimal digits made from a label.
inline std::string Hash(std::string_view label) {
  std::string h;
  for (unsigned char c : label) h += fmt::format("{:02x}", c);
  while (h.size() < 64) h += "0";
  return h.substr(0, 64);
}

}  // namespace e2e
