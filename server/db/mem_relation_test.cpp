#include "server/db/mem_relation.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include "platform/brotli/brotli.h"
#include "server/comm/comm_clock.h"
#include "server/db/dao_dept.h"
#include "server/db/dao_login.h"
#include "server/db/dao_permission.h"
#include "server/db/dao_reg_pending.h"
#include "server/db/directory_test_env.h"

namespace db {
namespace {

// Little-endian bytes typed from the snapshot format.
struct B {
  Bytes b;
  B& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  B& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  B& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  B& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  B& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return u8(0);
  }
  B& raw(std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v);
    return *this;
  }
};

// The library's one-shot decoder over a snapshot's final form: the raw
// bytes when the stream decodes to exactly the length in front, else a
// marker that matches no snapshot.
Bytes DecodeFinalForm(const Bytes& data) {
  if (data.size() < 4) return Bytes{0xEE};
  uint32_t rawLen = 0;
  std::memcpy(&rawLen, data.data(), 4);
  Bytes raw(size_t{rawLen} + 1);
  size_t size = raw.size();
  if (BrotliDecoderDecompress(data.size() - 4, data.data() + 4, &size, raw.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != rawLen)
    return Bytes{0xEE};
  raw.resize(size);
  return raw;
}

std::string Hex(const Bytes& b) {
  std::string out;
  for (uint8_t c : b) out += fmt::format("{:02X} ", c);
  return out;
}

class DirectorySnapshotTest : public testenv::DirectoryDB {
 protected:
  // Builds the snapshot and returns its raw bytes, checking the final form:
  // both decoders yield exactly the snapshot built afresh.
  Bytes Build(uint32_t uid, bool diskRights = true) {
    RelationCache rc = NewRelationCache();
    auto err = rc.CreateCacheFile(uid, diskRights);
    EXPECT_FALSE(err) << err.Text();
    const Bytes& data = rc.Data();
    EXPECT_EQ(rc.GetLength(), data.size());
    if (data.size() < 4) return {};
    uint32_t rawLen = 0;
    std::memcpy(&rawLen, data.data(), 4);
    auto raw = platform::brotli::Decompress(std::string_view(reinterpret_cast<const char*>(data.data()) + 4,
                                                             data.size() - 4));
    EXPECT_TRUE(raw) << raw.error();
    if (!raw) return {};
    EXPECT_EQ(raw->size(), rawLen);
    Bytes out(raw->begin(), raw->end());
    EXPECT_EQ(DecodeFinalForm(data), out);
    auto fresh = RawSnapshot(uid, diskRights);
    EXPECT_TRUE(fresh) << fresh.error().Text();
    if (fresh) {
      EXPECT_EQ(Hex(out), Hex(*fresh)) << "decoded vs built afresh";
    }
    return out;
  }
  static B Header(std::string_view name, std::string_view shows = "") {
    B h;
    h.str("Kestrova").str("").str(name).str(shows);
    return h;
  }
  static bool EndsWith(const Bytes& b, const Bytes& tail) {
    return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
  }
};

TEST_P(DirectorySnapshotTest, OneUserOfficeDatabaseByteForByte) {
  uint32_t uid = AddUser("a", "A");
  ASSERT_EQ(uid, 1000u);
  RelationCache rc;
  ASSERT_FALSE(rc.CreateCacheFile(uid, true));
  ASSERT_GE(rc.GetLength(), 4u);
  EXPECT_EQ(Bytes(rc.Data().begin(), rc.Data().begin() + 4), (Bytes{0x24, 0x00, 0x00, 0x00}));

  B want;
  want.str("Kestrova").raw({0x00, 0x41, 0x00, 0x00, 0x00, 0x00});
  want.raw({0x01, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x61, 0x00, 0x41, 0x00, 0x01, 0x00});
  want.raw({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  Bytes raw = Build(uid);
  ASSERT_EQ(raw.size(), 36u);
  EXPECT_EQ(Hex(raw), Hex(want.b));
}

TEST_P(DirectorySnapshotTest, OfficeListsHeaderAndRules) {
  LoadConfig("[runtime]\norganization = 凯斯\n[version]\nsticker_url = http://s/x\n");
  uint32_t a = AddUser("a", "Alice", "hi"), b = AddUser("b", "Bob");
  Exec("UPDATE vorn_user SET aver = 65537, permission = ? WHERE uid = ?", {"2,1001", a});
  int64_t top = AddDept("Top", 0, 2, "1,7");
  int64_t mid = AddDept("Mid", top, -1);
  int64_t leaf = AddDept("Leaf", mid, 2);
  AddDeptUser(a, leaf, 3);
  AddDeptUser(a, top, 4);  // a later membership does not choose the rule
  uint32_t g = AddGroup(b, "G", {a});
  uint32_t gone = AddGroup(a, "Gone");
  ASSERT_FALSE(DeleteGroupSoft(gone));
  ASSERT_FALSE(UpdateGroupUserSyncFields(g, a, 9));
  ASSERT_FALSE(UpdateRemark(a, 0, b, "bobby"));
  ASSERT_FALSE(UpdateRemark(a, 1, 0, "no id: left out"));
  ASSERT_FALSE(UpdateRemark(b, 0, a, "someone else's"));

  B want;
  want.str("凯斯").str("http://s/x").str("Alice").str("hi");
  // Departments by rorder, then did: Mid (-1 as FF FF), then Top and Leaf (2).
  want.u16(3);
  want.u32(static_cast<uint32_t>(mid)).u32(static_cast<uint32_t>(top)).str("Mid").u16(0xFFFF).u8(0);
  want.u32(static_cast<uint32_t>(top)).u32(0).str("Top").u16(2).u8(0);
  want.u32(static_cast<uint32_t>(leaf)).u32(static_cast<uint32_t>(mid)).str("Leaf").u16(2).u8(0);
  Bytes raw = Build(a);
  ASSERT_GT(raw.size(), want.b.size());
  ASSERT_EQ(Hex(Bytes(raw.begin(), raw.begin() + want.b.size())), Hex(want.b));

  // The lists read without an order are checked by their parts.
  B users1, users2;
  users1.u32(a).str("a").str("Alice").u16(1);  // 65537 travels as 1
  users2.u32(b).str("b").str("Bob").u16(1);
  B group;
  group.u16(1).u32(g).u32(b).str("G").str("").u16(1).u64(0).u64(9);
  B remarks;
  remarks.u16(1).u8(0).u32(b).str("bobby");
  auto contains = [&](const Bytes& part) {
    return std::search(raw.begin(), raw.end(), part.begin(), part.end()) != raw.end();
  };
  EXPECT_TRUE(contains(users1.b));
  EXPECT_TRUE(contains(users2.b));
  EXPECT_TRUE(contains(group.b));
  EXPECT_TRUE(contains(remarks.b));
  // No rights row, the grandparent's rule, the user's own rule.
  B tail;
  tail.u8(0).str("1,7").str("2,1001");
  EXPECT_TRUE(EndsWith(raw, tail.b)) << Hex(raw);

  // The rule texts alone: none for an empty text, not-found without a row.
  EXPECT_EQ(GetUserVisiblePermission(a).value_or(Bytes{}), B().str("2,1001").b);
  EXPECT_EQ(GetUserVisiblePermission(b).value_or(Bytes{1}), Bytes{});
  EXPECT_TRUE(GetUserVisiblePermission(4242).error().Is(comm::ErrorKind::NotFound));
  EXPECT_EQ(GetDeptVisiblePermission(static_cast<uint32_t>(top)).value_or(Bytes{}), B().str("1,7").b);
  EXPECT_EQ(GetParentDeptID(static_cast<uint32_t>(leaf)).value_or(0), static_cast<uint32_t>(mid));
  EXPECT_EQ(GetUserCount().value_or(0), 2);
}

TEST_P(DirectorySnapshotTest, RightsBlockPerFlag) {
  uint32_t uid = AddUser("r");
  EXPECT_EQ(GenerateUserPermissionBuffer(uid, true), Bytes{0});
  ASSERT_FALSE(SaveUserLimit(uid));
  ASSERT_FALSE(UpdateUserLimitFields(uid, {{"send_file", 0}, {"disk_user", 0}, {"linux_pc_only", 1}}));
  struct Case {
    bool disk;
    size_t size;
    size_t diskUser;  // position of disk_user, or 0 when absent
  };
  for (const Case& k : {Case{false, 26, 0}, Case{true, 34, 1 + 21 + 6}}) {
    Bytes block = GenerateUserPermissionBuffer(uid, k.disk);
    ASSERT_EQ(block.size(), k.size) << k.disk;
    EXPECT_EQ(block[0], 1);
    EXPECT_EQ(block[1 + 11], 0) << "send_file";
    EXPECT_EQ(block.back(), 1) << "linux_pc_only";
    if (k.diskUser) {
      EXPECT_EQ(block[k.diskUser], 0) << "disk_user";
    }
    size_t zeros = std::count(block.begin() + 1, block.end(), 0);
    EXPECT_EQ(zeros, k.disk ? 2u : 1u);
    // The snapshot carries the same block before the two rule texts.
    B tail;
    tail.b = block;
    tail.u8(0).u8(0);
    EXPECT_TRUE(EndsWith(Build(uid, k.disk), tail.b));
  }
}

TEST_P(DirectorySnapshotTest, DepartmentRuleWalkEndsOnCycles) {
  uint32_t uid = AddUser("w");
  int64_t loop = AddDept("Loop");
  Exec("UPDATE vorn_dept SET pdid = did WHERE did = ?", {loop});
  AddDeptUser(uid, loop);
  B none;
  none.u8(0).u8(0).u8(0);
  EXPECT_TRUE(EndsWith(Build(uid), none.b));
  // A longer cycle above the user's department, with no rule anywhere.
  int64_t x = AddDept("X"), y = AddDept("Y", x);
  Exec("UPDATE vorn_dept SET pdid = ? WHERE did = ?", {y, x});
  Exec("UPDATE vorn_deptuser SET did = ? WHERE uid = ?", {y, uid});
  EXPECT_TRUE(EndsWith(Build(uid), none.b));
  // A missing parent ends the walk too.
  Exec("UPDATE vorn_dept SET pdid = 999999 WHERE did = ?", {x});
  EXPECT_TRUE(EndsWith(Build(uid), none.b));
}

TEST_P(DirectorySnapshotTest, SeventyThousandDepartmentsAreCutAt65535) {
  std::vector<platform::sql::Args> rows;
  rows.reserve(70000);
  // Descending rorder, so that the cut keeps the 65535 with the lowest order.
  for (int i = 0; i < 70000; ++i) rows.push_back({0, fmt::format("d{}", i), 70000 - i});
  auto c = Conn();
  ASSERT_TRUE(c.InsertRows("vorn_dept", {"pdid", "name", "rorder"}, rows, 1000));
  auto list = GenerateDeptListBuffer(&c);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_GE(list->size(), 2u);
  const Bytes& l = *list;
  const size_t n = l[0] | (l[1] << 8);
  EXPECT_EQ(n, 65535u);
  // Walk every entry: u32 did, u32 pdid, name, u16 rorder, byte regswitch.
  size_t at = 2;
  std::vector<std::pair<std::string, int>> seen;
  for (size_t i = 0; i < n && at < l.size(); ++i) {
    at += 8;
    std::string name(reinterpret_cast<const char*>(l.data()) + at);
    at += name.size() + 1;
    seen.emplace_back(name, l[at] | (l[at + 1] << 8));
    at += 3;
  }
  EXPECT_EQ(at, l.size());
  ASSERT_EQ(seen.size(), 65535u);
  // The lowest orders come first: the last inserted department has order 1.
  EXPECT_EQ(seen.front(), std::make_pair(std::string("d69999"), 1));
  EXPECT_EQ(seen.back(), std::make_pair(fmt::format("d{}", 70000 - 65535), 65535));
}

TEST_P(DirectorySnapshotTest, AFailedReadFailsTheWholeBuild) {
  uint32_t uid = AddUser("f");
  AddDept("D");
  // A table the build reads midway is gone.
  Exec("DROP TABLE vorn_deptuser");
  RelationCache rc;
  EXPECT_TRUE(rc.CreateCacheFile(uid, true));
  EXPECT_EQ(rc.GetLength(), 0u);

  // A closed handle: nothing can be read at all.
  h_->Close();
  RelationCache closed;
  EXPECT_TRUE(closed.CreateCacheFile(uid, true));
  EXPECT_EQ(closed.GetLength(), 0u);
  EXPECT_EQ(GenerateUserPermissionBuffer(uid, true), Bytes{0});
}

// The kept lists against lists read afresh, after each kind of change a
// directory sees through the paths that make it: each change must reach the
// next login's snapshot, and a write the lists do not carry must not cost a
// new read.
TEST_P(DirectorySnapshotTest, KeptListsMatchAFreshReadAfterEveryKindOfChange) {
  uint32_t a = AddUser("a", "Alice"), b = AddUser("b", "Bob");
  int64_t top = AddDept("Top", 0, 1, "1");
  AddDeptUser(a, top, 1);

  auto lists = [&] {
    auto l = Conn();
    auto kept = SharedDirectoryLists(l);
    EXPECT_TRUE(kept) << kept.error().Text();
    return kept.value_or(nullptr);
  };
  // The snapshot as a client decodes it.
  auto snapshot = [&] {
    RelationCache rc;
    auto err = rc.CreateCacheFile(a, true);
    EXPECT_FALSE(err) << err.Text();
    return DecodeFinalForm(rc.Data());
  };
  // What the lists show afterwards: the change, the same bytes read again
  // (a write undone, or only a name colour changed), or the same kept lists
  // (nothing they carry written).
  enum Effect { kListed, kUndone, kUnlisted };
  auto colours = [](const std::vector<NameColor>& list) {
    std::string out;
    for (const NameColor& c : list) out += fmt::format("{}:{} ", c.uid, c.color);
    return out;
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
    Effect effect;
  };
  uint32_t c = 0;
  int64_t sub = 0;
  const std::vector<Change> changes = {
      {"user created", [&] { c = AddUser("c", "Carol"); }, kListed},
      {"user renamed", [&] { ASSERT_FALSE(UserUpdateName(b, "Robert")); }, kListed},
      {"profile edited", [&] { ASSERT_FALSE(UpdateUserBasicInfo(b, "Bobby", 1, "", "", "", "", "", "", "", "")); }, kListed},
      {"avatar raised", [&] { ASSERT_TRUE(IncrementUserAver(a)); }, kListed},
      {"account renamed by statement", [&] { Exec("UPDATE vorn_user SET account = ? WHERE uid = ?", {"cc", c}); },
       kListed},
      {"login stamped", [&] { ASSERT_FALSE(UpdateUserLoginInfo(a, "pc")); }, kUnlisted},
      {"signature edited", [&] { ASSERT_FALSE(UserUpdateShow(a, "hello")); }, kUnlisted},
      {"name colour set", [&] { Exec("UPDATE vorn_user SET namecolor = 3 WHERE uid = ?", {b}); }, kUndone},
      {"name colour cleared", [&] { Exec("UPDATE vorn_user SET namecolor = 0 WHERE uid = ?", {b}); }, kUndone},
      {"department created", [&] { sub = AddDept("Sub", top, 2); }, kListed},
      {"department moved and renamed",
       [&] { Exec("UPDATE vorn_dept SET pdid = 0, name = ?, rorder = 0 WHERE did = ?", {"Side", sub}); }, kListed},
      {"registration switch", [&] { ASSERT_FALSE(UpdateDeptRegSwitch(sub, 1)); }, kListed},
      {"member added", [&] { ASSERT_FALSE(AddUserToDept(b, sub, 5)); }, kListed},
      {"member reordered", [&] { Exec("UPDATE vorn_deptuser SET rorder = 9 WHERE uid = ?", {b}); }, kListed},
      {"change committed in a transaction",
       [&] {
         ASSERT_FALSE(h_->Transact([&](platform::sql::Transaction& tx) -> comm::Error {
           if (auto r = tx.Exec("DELETE FROM vorn_deptuser WHERE uid = ?", {b}); !r) return r.error();
           // Read inside the transaction: its own view, not kept.
           auto own = SharedDirectoryLists(tx);
           if (!own) return own.error();
           EXPECT_EQ(ReadDirectoryLists(tx).value()->bytes, (*own)->bytes);
           return {};
         }));
       },
       kListed},
      {"change rolled back",
       [&] {
         (void)h_->Transact([&](platform::sql::Transaction& tx) -> comm::Error {
           (void)tx.Exec("DELETE FROM vorn_dept WHERE did = ?", {top});
           return comm::Error::Internal("undo");
         });
       },
       kUndone},
      {"account deleted", [&] { ASSERT_FALSE(DeleteAccount(c)); }, kListed},
      {"department deleted", [&] { Exec("DELETE FROM vorn_dept WHERE did = ?", {sub}); }, kListed},
  };
  auto before = lists();
  ASSERT_TRUE(before);
  EXPECT_EQ(lists(), before) << "kept between logins";
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.what);
    ch.apply();
    if (HasFatalFailure()) return;
    const Bytes kept = snapshot();
    auto fromScratch = RawSnapshot(a, true);
    ASSERT_TRUE(fromScratch) << fromScratch.error().Text();
    EXPECT_EQ(Hex(kept), Hex(*fromScratch)) << "decoded from kept lists vs built afresh";
    auto now = lists();
    ASSERT_TRUE(now);
    if (ch.effect == kListed) {
      EXPECT_NE(now->bytes, before->bytes) << "the change reached the lists";
    } else if (ch.effect == kUndone) {
      EXPECT_EQ(now->bytes, before->bytes);
    } else {
      EXPECT_EQ(now, before) << "nothing listed changed: no new read";
    }
    EXPECT_EQ(colours(now->nameColors), colours(GetUserNameColors()));
    EXPECT_EQ(colours(KeptUserNameColors()), colours(GetUserNameColors()));
    ForgetDirectoryLists();
    auto l = Conn();
    auto fresh = ReadDirectoryLists(l);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Hex(now->bytes), Hex((*fresh)->bytes));
    EXPECT_EQ(Hex(kept), Hex(snapshot())) << "snapshot from kept lists vs read afresh";
    before = lists();
  }

  // Without a change seen here, the lists are read again once 30 s old (a
  // change made outside the process).
  const comm::SteadyTime start = comm::SteadyNow();
  std::chrono::seconds later{0};
  comm::SetClockForTest({}, [&] { return start + later; });
  ForgetDirectoryLists();
  before = lists();
  later = std::chrono::seconds(29);
  EXPECT_EQ(lists(), before);
  later = std::chrono::seconds(31);
  EXPECT_NE(lists(), before);
  comm::SetClockForTest({}, {});
}

// The lists' segment is compressed once per header length and joined after
// every header of that length: each join must decode to the snapshot's raw
// bytes. The signature sets the header's length (it is not in the kept
// lists, so they stay the same); names, signatures and departments repeat
// one another and dictionary words, and runs of one byte meet at the seams,
// inviting references across them. More lengths than are kept: the rest
// are compressed per build.
TEST_P(DirectorySnapshotTest, EveryHeaderLengthDecodesToTheRawSnapshot) {
  const std::string words = "the information about which government department should be responsible ";
  auto text = [&](size_t n) {
    std::string t;
    while (t.size() < n) t += words;
    return t.substr(0, n);
  };
  const uint32_t a = AddUser("the", "information about which");
  for (int i = 0; i < 40; ++i) {
    const uint32_t u = AddUser("user" + std::to_string(i), i % 2 ? text(20 + i) : std::string(30, 'x'));
    AddDeptUser(u, AddDept(i % 3 ? text(12 + i) : std::string(12, 'x'), 0, i), i);
  }
  for (size_t len = 0; len <= 288; ++len) {
    SCOPED_TRACE(testing::Message() << "signature length " << len);
    const std::string shows = len % 3 == 0 ? text(len) : len % 3 == 1 ? std::string(len, 'x') : std::string(len, '\1');
    ASSERT_FALSE(UserUpdateShow(a, shows));
    const Bytes raw = Build(a);  // checks the decoded bytes against a fresh build
    ASSERT_EQ(raw.size() > 0 ? raw[0] : 0, 'K');
    if (HasFailure()) return;
  }
}

KV_DIRECTORY_ENGINES(DirectorySnapshotTest);

// The store keeps a value per key for the first keys and while the byte
// budget lasts; past either bound a key's value is made on every call, and
// a failed make is not kept.
TEST(KeptPerKeyStore, KeepsWithinItsCountAndByteBudget) {
  auto budget = std::make_shared<std::atomic<int64_t>>(250);
  KeptPerKey<std::string> store(3, budget);
  std::map<uint64_t, int> makes;
  auto get = [&](uint64_t key, size_t size) {
    auto v = store.Get(key, [&]() -> comm::Result<std::shared_ptr<const std::string>> {
      ++makes[key];
      return std::make_shared<const std::string>(size, static_cast<char>('a' + key));
    });
    return v ? **v : std::string("(failed)");
  };
  struct Step {
    uint64_t key;
    size_t size;
    int makesAfter;  // of that key, after the call
  };
  const Step steps[] = {
      {1, 100, 1}, {1, 100, 1},  // kept
      {2, 100, 1}, {2, 100, 1},  // kept: 200 of 250 taken
      {3, 100, 1}, {3, 100, 2},  // over budget: made each time
      {4, 10, 1},  {4, 10, 1},   // fits the rest: kept (third key)
      {5, 10, 1},  {5, 10, 2},   // a fourth key: made each time
  };
  for (const Step& st : steps) {
    EXPECT_EQ(get(st.key, st.size), std::string(st.size, static_cast<char>('a' + st.key)));
    EXPECT_EQ(makes[st.key], st.makesAfter) << "key " << st.key;
  }
  EXPECT_EQ(budget->load(), 40);
  int failures = 0;
  for (int i = 0; i < 2; ++i) {
    auto v = store.Get(9, [&]() -> comm::Result<std::shared_ptr<const std::string>> {
      ++failures;
      return std::unexpected(comm::Error::Internal("no"));
    });
    EXPECT_FALSE(v);
  }
  EXPECT_EQ(failures, 2);
}

TEST(DirectoryStatements, WhichOnesTouchTheLists) {
  struct Case {
    const char* sql;
    bool touches;
  };
  const Case cases[] = {
      {"SELECT uid, account, name, aver FROM vorn_user", false},
      {"INSERT INTO vorn_user (account, name) VALUES (?, ?)", true},
      {"INSERT INTO `vorn_user` (`account`) VALUES (?)", true},
      {"DELETE FROM vorn_user WHERE uid = ?", true},
      {"UPDATE vorn_user SET name = ? WHERE uid = ?", true},
      {"UPDATE \"vorn_user\" SET \"aver\" = \"aver\" + 1 WHERE uid = ?", true},
      {"update VORN_USER set Account = ? where uid = ?", true},
      {"UPDATE vorn_user SET lastlogin = ?, pcinfo = ? WHERE uid = ?", false},
      {"UPDATE vorn_user SET namecolor = ? WHERE uid = ?", true},
      {"UPDATE vorn_user SET mobile = ? WHERE namecolor = 3", false},
      {"UPDATE vorn_user SET attrver = attrver + 1 WHERE uid IN (?, ?)", false},
      {"UPDATE vorn_user SET shows = 'name' WHERE name = ?", false},
      {"UPDATE vorn_user SET job = (SELECT name FROM vorn_dept WHERE did = ?) WHERE uid = ?", true},
      {"UPDATE vorn_user SET x = (SELECT 1 WHERE 1 = 1), name = ? WHERE uid = ?", true},
      {"UPDATE vorn_dept SET disksize = ? WHERE did = ?", true},
      {"DELETE FROM vorn_deptuser WHERE uid = ?", true},
      {"INSERT INTO vorn_deptuser (uid, did, rorder) VALUES (?, ?, ?)", true},
      {"INSERT INTO vorn_user_limit (uid) VALUES (?)", false},
      {"UPDATE vorn_users SET name = ?", false},
      {"INSERT INTO vorn_msg_user (send_uid) VALUES (?)", false},
      {"DROP TABLE vorn_deptuser", true},
      {"DELETE FROM vorn_remark WHERE uid = ?", false},
      {"BEGIN IMMEDIATE", false},
      {"COMMIT", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TouchesDirectory(c.sql), c.touches) << c.sql;
}

class DirectoryMarketSnapshotTest : public DirectorySnapshotTest {
 protected:
  int RunMode() const override { return 1; }
};

TEST_P(DirectoryMarketSnapshotTest, ListsOrFourZeroBytes) {
  uint32_t me = AddUser("me", "Me"), f = AddUser("f", "F"), gone = AddUser("gone");
  ASSERT_FALSE(UpdateRemark(me, 0, f, "ff"));

  // Remarks alone: the header, four zero bytes and the rights block.
  B want = Header("Me");
  want.u32(0).u8(0);
  EXPECT_EQ(Hex(Build(me)), Hex(want.b));

  // One live group and no friend row: an empty friend list, then the lists.
  uint32_t g = AddGroup(f, "G", {me});
  want = Header("Me");
  want.u16(0);
  want.u16(1).u32(g).u32(f).str("G").str("").u16(1).u64(0).u64(0);
  want.u16(1).u8(0).u32(f).str("ff");
  want.u8(0);
  EXPECT_EQ(Hex(Build(me)), Hex(want.b));

  // A friend whose user row was deleted is left out and not counted.
  ASSERT_FALSE(AddFriendRelation(me, f));
  ASSERT_FALSE(AddFriendRelation(me, gone));
  ASSERT_FALSE(DeleteAccount(gone));
  ASSERT_FALSE(DeleteGroupSoft(g));
  want = Header("Me");
  want.u16(1).u32(f).str("f").str("F").u16(1);
  want.u16(0);
  want.u16(1).u8(0).u32(f).str("ff");
  want.u8(0);
  EXPECT_EQ(Hex(Build(me)), Hex(want.b));
}

KV_DIRECTORY_ENGINES(DirectoryMarketSnapshotTest);

}  // namespace
}  // namespace db
