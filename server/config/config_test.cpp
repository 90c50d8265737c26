/*
 * Runs the configuration store against real files: a test writes INI text, loads it, reads or sets
 * values through the store, then checks what memory and the file hold. Because reads also store
 * defaults, checks of the file parse it separately instead of asking the store. The store is
 * process-wide, so the fixture drops it after each test, and the unloaded case drops it before
 * starting. A comm::Error that tests false means success, which is why successful writes stand
 * inside ASSERT_FALSE. Failures that end the process are tested in child processes.
 */
#include "server/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini/ini.h"
#include "server/comm/comm_dir.h"
#include "server/comm/comm_json.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the bytes exact for the layout comparisons. A file that cannot be opened gives
// an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the old content. The stream closes on return, so a Load that follows sees the whole
// text.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets a private folder with its own configuration file, loaded
// into the (process-wide) store.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in tmpl itself, so dir_ must be copied from it afterwards. The
  // configuration file does not exist until a test writes it.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "kvconfig.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kestrovasvr.ini";
  }
  // Drops the store first, so the next test does not start with this one's settings. The
  // error_code form of remove_all reports a failed clean-up without throwing.
  void TearDown() override {
    ResetForTest();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // May be called several times in one test: each call overwrites the file and loads it anew. Text
  // that does not parse ends the whole test process, because Load exits on failure.
  void LoadText(std::string_view text) {
    WriteText(path_, text);
    Load(path_);
  }
  // The file as written, parsed (reads through the store would create keys).
  platform::ini::Document OnDisk() {
    // A parse failure is recorded as a test failure, and an empty document is returned in place of
    // the parsed one.
    auto doc = platform::ini::Document::Parse(ReadText(path_));
    EXPECT_TRUE(doc) << doc.error();
    return doc ? *doc : platform::ini::Document();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ConfigTest, GoldenFileAfterDefaultedReadsAndOneSet) {
  const std::string src = std::string(KV_SOURCE_DIR) + "/server/config/testdata/";
  LoadText(ReadText(src + "store_in.ini"));
  ::chmod(path_.c_str(), 0644);

  // These reads are part of the setup as well as checks: each default they store must appear in
  // the golden file, so adding or removing a read can change the expected bytes.
  EXPECT_EQ(LoginPort(), 6800);    // missing: default stored
  EXPECT_EQ(KernelPort(), 7000);   // ":" delimiter
  EXPECT_EQ(StoragePort(), 6888);  // "abc": default replaces it
  EXPECT_EQ(ServerID(), "market-1");
  DBParams db = GetDBParams();  // market mode still creates db_office
  EXPECT_EQ(db.name, "kestrova_market");
  EXPECT_EQ(db.password, "p#ss;w@rd # and more");
  EXPECT_EQ(db.charset, "utf8mb4");  // empty value: default stored
  EXPECT_EQ(Organization(), " Acme Ltd ");
  // The leading 0 makes the value octal, and 8 is no octal digit, so the default 120 is used.
  EXPECT_EQ(RevokeSeconds(), 120);      // "08" is no integer
  EXPECT_EQ(TransferMaxSizeMB(), 16);   // falls back to max_file_size_mb = 0x10
  EXPECT_TRUE(FeatureGroup());          // "Y" is no boolean: default stored
  EXPECT_TRUE(FeatureCloud());          // "On"
  EXPECT_EQ(GetString("paths", "logs"), "/srv/kv/logs");
  EXPECT_EQ(KernelAddr(), "");
  // The only save in this test. It writes the new attr_ver together with the defaults that the
  // reads above left in memory.
  ASSERT_FALSE(Set("version", "attr_ver", 7));

  EXPECT_EQ(ReadText(path_), ReadText(src + "store_golden.ini"));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file was set to 0644 after loading, so 0600 here shows that the save sets the mode and
  // does not carry the old one over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, ShippedDefaultHoldsItsKeysInStoreLayout) {
  const std::string shipped = ReadText(std::string(KV_SOURCE_DIR) + "/assets/config/kestrovasvr.ini");
  LoadText(shipped);
  EXPECT_EQ(LoginPort(), 6800);
  EXPECT_EQ(KernelPort(), 6866);
  EXPECT_EQ(StoragePort(), 6888);
  EXPECT_EQ(TarnwickPort(), 6816);
  EXPECT_EQ(RepeaterPort(), 6898);
  EXPECT_EQ(ManagerPort(), 6980);
  EXPECT_EQ(DBType(), "sqlite");
  EXPECT_TRUE(IsOfficeMode());
  for (auto [section, key] : {std::pair{"network", "kernel_addr"}, {"network", "data_addr"},
                              {"network", "trusted_proxies"}, {"ssl", "cert_file"}, {"ssl", "key_file"},
                              {"message", "content_secret"}}) {
    // A missing key would also read as empty, but the read would create it, and the byte
    // comparison after the save would then fail.
    EXPECT_EQ(GetString(section, key), "") << key;
  }
  // Every key read above was present: a save rewrites the same bytes.
  ASSERT_FALSE(Save());
  EXPECT_EQ(ReadText(path_), shipped);
}

// Each row gives a raw value, the result of reading it and the text held afterwards. A usable
// value keeps its spelling: 0x1F reads as 31 and stays 0x1F. An unusable one is replaced by the
// default: 9223372036854775808 is one above the int64_t maximum, so 99 is returned and stored.
TEST_F(ConfigTest, TypedReadsAndWhatTheyStore) {
  struct Case {
    const char* raw;     // as written in the file
    bool isInt;          // read with GetIntDefault(.., 99), else GetBoolDefault(.., false)
    int64_t want;        // integer result, or 0/1 for booleans
    const char* stored;  // the value held afterwards
  } cases[] = {
      {"010", true, 8, "010"},
      {"08", true, 99, "99"},
      {"0x1F", true, 31, "0x1F"},
      {"0o17", true, 15, "0o17"},
      {"-0b11", true, -3, "-0b11"},
      {"1_000", true, 1000, "1_000"},
      {"1__0", true, 99, "99"},
      {"9223372036854775808", true, 99, "99"},
      {"\" 5\"", true, 99, "99"},
      {"", true, 99, "99"},
      {"On", false, 1, "On"},
      {"yes", false, 1, "yes"},
      {"Y", false, 0, "false"},
      {"OFF", false, 0, "OFF"},
      {"T", false, 1, "T"},
      {"2", false, 0, "false"},
  };
  std::string text = "[t]\n";
  // The key is the row's index, so the loop below finds row 3 under k3.
  for (size_t i = 0; i < std::size(cases); ++i) text += "k" + std::to_string(i) + " = " + cases[i].raw + "\n";
  LoadText(text);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string key = "k" + std::to_string(i);
    if (c.isInt) {
      EXPECT_EQ(GetIntDefault("t", key, 99), c.want) << c.raw;
    } else {
      EXPECT_EQ(GetBoolDefault("t", key, false), c.want == 1) << c.raw;
    }
    // Must follow the typed read, since that read is what replaces an unusable value.
    EXPECT_EQ(GetString("t", key), c.stored) << c.raw;
  }
  // Asking whether a key exists creates nothing; a read does.
  EXPECT_TRUE(HasKey("t", "k0"));
  EXPECT_FALSE(HasKey("t", "missing_int"));
  // Asked twice on purpose: had the first call created the key, this one would return true.
  EXPECT_FALSE(HasKey("t", "missing_int"));
  EXPECT_FALSE(HasKey("absent", "k0"));
  // The plain readers store their zero values.
  EXPECT_EQ(GetInt("t", "missing_int"), 0);
  EXPECT_TRUE(HasKey("t", "missing_int"));
  EXPECT_FALSE(GetBool("t", "missing_bool"));
  EXPECT_EQ(GetStringDefault("t", "missing_text", "d"), "d");
  // Reads change memory only, so the stored zero values and the default reach the file through
  // this save.
  ASSERT_FALSE(Save());
  auto disk = OnDisk();
  EXPECT_EQ(*disk.Raw("t", "missing_int"), "0");
  EXPECT_EQ(*disk.Raw("t", "missing_bool"), "false");
  EXPECT_EQ(*disk.Raw("t", "missing_text"), "d");
}

TEST_F(ConfigTest, AwkwardValuesSurviveSaveAndReload) {
  const std::string values[] = {
      " both ", "trail ", "a\nb", "back`quote", "ends\\", "\"x\"", "'x'", "p#ss;word", "  'x'  ", "\"\"\"", "",
  };
  LoadText("[s]\n");
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_FALSE(Set("s", "k" + std::to_string(i), values[i])) << values[i];
  }
  // Reloading makes the checks below test the written and parsed form, not the values still in
  // memory.
  Load(path_);
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(GetString("s", "k" + std::to_string(i)), values[i]) << ReadText(path_);
  }
  // Typed writes give the default text forms.
  ASSERT_FALSE(Set("s", "b", true));
  ASSERT_FALSE(Set("s", "n", -42));
  // The largest uint64_t does not fit int64_t. The integer template turns it into decimal text
  // directly, so no digits are lost.
  ASSERT_FALSE(Set("s", "u", uint64_t{18446744073709551615u}));
  // Uses the const char* overload. Without it the literal would convert to bool, which C++ prefers
  // over the conversion to string_view.
  ASSERT_FALSE(Set("s", "lit", "text"));
  auto disk = OnDisk();
  EXPECT_EQ(*disk.Raw("s", "b"), "true");
  EXPECT_EQ(*disk.Raw("s", "n"), "-42");
  EXPECT_EQ(*disk.Raw("s", "u"), "18446744073709551615");
  EXPECT_EQ(*disk.Raw("s", "lit"), "text");

  // A value no form can hold is refused and nothing changes.
  const std::string before = ReadText(path_);
  // The first value mixes a backtick, triple quotes and a line break. The second contains %(k0)s,
  // which a read would expand. Both Set and SetNoSave must leave k0 at " both ", the first entry
  // of values.
  for (const std::string v : {"a`b\"\"\"c\n", "Zx%(k0)s9"}) {
    EXPECT_EQ(Set("s", "k0", v), comm::Error("value cannot be stored")) << v;
    SetNoSave("s", "k0", v);
    EXPECT_EQ(GetString("s", "k0"), " both ");
    EXPECT_EQ(ReadText(path_), before);
  }
}

// Needs no folder, as nothing is loaded or written.
TEST(ConfigUnloaded, WritesFailAndReadsGiveDefaults) {
  ResetForTest();
  const comm::Error notLoaded{std::string(kErrNotLoaded)};
  EXPECT_EQ(Set("a", "b", "c"), notLoaded);
  EXPECT_EQ(Save(), notLoaded);
  EXPECT_EQ(IncrAttrVer(), notLoaded);
  EXPECT_EQ(UpdateDatabaseConfig("mysql", "h", 1, "u", "p", "n"), notLoaded);
  SetNoSave("a", "b", "c");
  EXPECT_EQ(GetString("a", "b"), "");
  EXPECT_EQ(GetIntDefault("a", "b", 5), 5);
  // Gives 0 although the read before it returned its default 5 for the same key: without a loaded
  // document, defaults are returned but not kept.
  EXPECT_EQ(GetInt64("a", "b"), 0);
  EXPECT_TRUE(GetBoolDefault("a", "b", true));
  EXPECT_EQ(GetStringDefault("a", "b", "d"), "d");
  EXPECT_EQ(LoginPort(), 6800);
}

TEST_F(ConfigTest, ConcurrentAttrVerRaisesAreAllKept) {
  LoadText("[version]\nattr_ver = 5\n");
  std::vector<std::thread> threads;
  // Each thread raises the version once, so 5 + 100 must give 105. A raise that read and wrote in
  // two separate steps could lose some.
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([] { EXPECT_FALSE(IncrAttrVer()); });
  }
  // Readers that create keys run beside the writers.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([r] {
      for (int i = 0; i < 50; ++i) {
        // Each reader uses its own 50 keys, r0_0 to r3_49, with the loop index as default, so the
        // expected result does not depend on thread timing.
        EXPECT_EQ(GetIntDefault("readers", "r" + std::to_string(r) + "_" + std::to_string(i), i), i);
        (void)AttrVer();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(AttrVer(), 105);
  // A reader may create keys after the last raise has saved, so one more save is needed before
  // reloading.
  ASSERT_FALSE(Save());
  Load(path_);
  EXPECT_EQ(AttrVer(), 105);
  EXPECT_EQ(GetString("readers", "r3_49"), "49");
}

// Covers defaults and overrides for each engine in both run modes. The port 0xCEB is 12*256 +
// 14*16 + 11 = 3307, and the connection text shows it in decimal.
TEST_F(ConfigTest, DatabaseParamsForEveryEngineAndMode) {
  struct Case {
    const char* type;
    int mode;
    const char* extra;  // further [database] lines
    std::string dsn;    // empty: the SQLite file
  } cases[] = {
      {"mysql", 0, "", "kv:pw@tcp(127.0.0.1:3306)/kestrova_office?charset=utf8mb4&parseTime=True&loc=Local"},
      {"mysql", 1, "host = db.example\nport = 0xCEB\ncharset = latin1\n",
       "kv:pw@tcp(db.example:3307)/kestrova_market?charset=latin1&parseTime=True&loc=Local"},
      {"mssql", 0, "", "sqlserver://kv:pw@localhost:1433?database=kestrova_office"},
      {"sqlserver", 1, "db_market = m\n", "sqlserver://kv:pw@localhost:1433?database=m"},
      {"postgres", 0, "db_office = o\n",
       "host=127.0.0.1 port=5432 user=kv password=pw dbname=o sslmode=disable"},
      {"postgresql", 1, "sslmode = require\n",
       "host=127.0.0.1 port=5432 user=kv password=pw dbname=kestrova_market sslmode=require"},
      {"sqlite", 0, "", ""},
      {"sqlite", 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " mode " + std::to_string(c.mode));
    // [database] comes last, so the extra lines appended at the end belong to it.
    LoadText(fmt::format("[runtime]\nrun_mode = {}\n[database]\ntype = {}\nuser = kv\npassword = pw\n{}", c.mode,
                         c.type, c.extra));
    DBParams p = GetDBParams();
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.engine, platform::sql::ParseEngine(c.type));
    // The file sets a password in each case, but for sqlite the field stays empty.
    EXPECT_EQ(p.password, std::string(c.type) == "sqlite" ? "" : "pw");
    if (c.dsn.empty()) {
      EXPECT_EQ(p.path, comm::GetDatabasePath(p.name));
      EXPECT_THAT(p.path, HasSubstr("/imdata/kestrova_"));
      EXPECT_EQ(GetDSN(), p.path);
    } else {
      EXPECT_EQ(GetDSN(), c.dsn);
    }
    ASSERT_FALSE(Save());
    auto disk = OnDisk();
    ASSERT_NE(disk.Raw("database", "db_office"), nullptr);  // read in every mode
    // db_market is created by the read in market mode only, so after an office-mode save it must
    // be absent unless the case configured it.
    EXPECT_EQ(disk.Raw("database", "db_market") != nullptr, c.mode == 1 || std::string(c.extra).find("db_market") == 0);
  }
}

TEST_F(ConfigTest, UnsupportedDatabaseTypeEndsTheProcess) {
  // The fast style forks without running the test again from the start, so the child keeps the
  // loaded store and the same dir_. A fresh run would make another folder.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  // Type names are case-sensitive: "mysql" is supported, "MySQL" is not. The password is there to
  // show that it stays out of the message.
  LoadText("[database]\ntype = MySQL\npassword = hunter2\n");
  EXPECT_EXIT(GetDSN(), ::testing::ExitedWithCode(1),
              AllOf(HasSubstr("不支持的数据库类型: MySQL"), Not(HasSubstr("hunter2"))));
  EXPECT_EXIT(GetDBParams(), ::testing::ExitedWithCode(1), HasSubstr("不支持的数据库类型: MySQL"));
}

TEST_F(ConfigTest, LoadFailuresEndTheProcessWithoutShowingTheLine) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  const std::string missing = dir_ + "/none.ini";
  EXPECT_EXIT(Load(missing), ::testing::ExitedWithCode(1),
              HasSubstr("加载配置文件失败 [" + missing + "]: open " + missing + ": no such file or directory"));
  // The third line has no delimiter. The error may give its number but not its text, which holds
  // the password.
  WriteText(path_, "[database]\ntype = mysql\npassword hunter2\n");
  EXPECT_EXIT(Load(path_), ::testing::ExitedWithCode(1),
              AllOf(HasSubstr("加载配置文件失败 [" + path_ + "]: line 3: key-value delimiter not found"),
                    Not(HasSubstr("hunter2"))));
}

TEST_F(ConfigTest, UpdateDatabaseConfig) {
  // The {} takes the run mode. As the format is a variable and not a literal, fmt::runtime is
  // needed to use it.
  const char* base =
      "[runtime]\nrun_mode = {}\n[database]\ntype = mysql\nhost = h0\nport = 1\nuser = u0\npassword = p0\n"
      "db_office = o0\ndb_market = m0\n";
  const std::string awkward = "p w'\"@/?#;\\ `x` ";

  // SQLite changes only the type.
  LoadText(fmt::format(fmt::runtime(base), 0));
  ASSERT_FALSE(UpdateDatabaseConfig("sqlite", "h1", 2, "u1", "p1", "o1"));
  auto disk = OnDisk();
  EXPECT_EQ(*disk.Raw("database", "type"), "sqlite");
  for (auto [key, want] : {std::pair{"host", "h0"}, {"port", "1"}, {"user", "u0"}, {"password", "p0"},
                           {"db_office", "o0"}, {"db_market", "m0"}}) {
    EXPECT_EQ(*disk.Raw("database", key), want) << key;
  }

  // Another engine takes every field; the name goes to the current mode's key.
  LoadText(fmt::format(fmt::runtime(base), 1));
  ASSERT_FALSE(UpdateDatabaseConfig("postgres", "h1", 5433, "u1", awkward, "m1"));
  Load(path_);
  DBParams p = GetDBParams();
  EXPECT_EQ(p.host, "h1");
  EXPECT_EQ(p.port, 5433);
  EXPECT_EQ(p.user, "u1");
  EXPECT_EQ(p.password, awkward);
  EXPECT_EQ(p.name, "m1");
  EXPECT_EQ(GetString("database", "db_office"), "o0");

  // An unreadable run mode counts as office and is stored as 0; an empty name
  // keeps the configured one.
  LoadText(fmt::format(fmt::runtime(base), "x"));
  // The first call stores the name under db_office, since the mode counts as office. The second
  // passes an empty name, so o2 must remain.
  ASSERT_FALSE(UpdateDatabaseConfig("mysql", "h2", 3306, "u2", "p2", "o2"));
  ASSERT_FALSE(UpdateDatabaseConfig("mysql", "h2", 3306, "u2", "p2", ""));
  disk = OnDisk();
  EXPECT_EQ(*disk.Raw("database", "db_office"), "o2");
  EXPECT_EQ(*disk.Raw("database", "db_market"), "m0");
  EXPECT_EQ(*disk.Raw("runtime", "run_mode"), "0");

  // A password no form can hold changes nothing at all.
  const std::string before = ReadText(path_);
  // Nor does one that reads would expand (the host is configured).
  for (const std::string pw : {"a`b\"\"\"c\n", "Zx%(host)s9"}) {
    EXPECT_EQ(UpdateDatabaseConfig("mysql", "h3", 1, "u3", pw, "o3"), comm::Error("value cannot be stored")) << pw;
    // Host h3 came with the refused password. Finding h2 still in memory shows that no field is
    // changed before all values are known to be storable.
    EXPECT_EQ(GetString("database", "host"), "h2");
    EXPECT_EQ(ReadText(path_), before);
  }
}

// Makes every write past `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write return EFBIG, which the save can report.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Lowers only the soft limit. The hard limit stays, so the destructor can raise the soft one
    // again without special rights.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is lifted before the old signal handler returns, so no write can meet the limit with
  // the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(ConfigTest, FailedSaveKeepsOldFileAndNewValueInMemory) {
  LoadText("[s]\nk = old\n");
  const std::string before = ReadText(path_);
  SetNoSave("s", "k", "a new value longer than the limit");
  {
    // Eight bytes are too few for the section line and the long value, so the save fails partway.
    FileSizeLimit limit(8);
    comm::Error err = Save();
    EXPECT_TRUE(err);
    // Set reports the failed save but keeps k2 in memory, and the later save writes it.
    EXPECT_TRUE(Set("s", "k2", "v"));
  }
  EXPECT_EQ(ReadText(path_), before);
  EXPECT_EQ(GetString("s", "k"), "a new value longer than the limit");
  // The one remaining entry is the configuration file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temporary left
  // The next successful save writes every change made meanwhile.
  ASSERT_FALSE(Save());
  auto disk = OnDisk();
  EXPECT_EQ(*disk.Raw("s", "k"), "a new value longer than the limit");
  EXPECT_EQ(*disk.Raw("s", "k2"), "v");
}

TEST_F(ConfigTest, BasicConfigForClients) {
  LoadText("[server]\nkernel_port = 7000\n[network]\ndata_addr = files.example\n");
  // The text loaded above has no ssl setting, so the true in the result can only come from this
  // flag.
  SetActualSSLEnabled(true);
  auto json = comm::json::Encode(GetBasicConfig());
  ASSERT_TRUE(json);
  // Comparing the whole text fixes the set of keys and their types: ports are numbers, and the
  // unset kernel_addr is an empty string instead of being left out.
  EXPECT_EQ(*json,
            R"({"data_addr":"files.example","data_port":6888,"kernel_addr":"","kernel_port":7000,)"
            R"("run_mode":0,"ssl":true})");
}

}  // namespace
}  // namespace config
