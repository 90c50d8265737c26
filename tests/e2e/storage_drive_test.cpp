// The file service as a whole process on SQLite, beyond file transfers: the
// cloud drive (folders, names, lists, changes, thumbnails), bulletins, user
// and group avatars, and the one-time copy of cloud contents out of the chat
// store.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "platform/image/image.h"
#include "platform/sql/sql.h"
#include "server/comm/comm.h"
#include "server/comm/comm_avatar.h"
#include "tests/e2e/storage_test_util.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Polls every 20 ms until the predicate holds or the limit has passed. The last call, after the
// loop, counts a condition that came true during the final sleep, and it also means that a limit
// of zero still asks once.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A cloud route with a JSON body; the reply.
Reply CloudPost(StorageServer& srv, std::string_view route, const std::string& body) {
  return srv.Post(fmt::format("/api/v12/cloud/{}", route), body);
}

// An owner's keys as the start of a JSON object: {"dtype":..,"uid":..,"did":..,"gid":..
std::string Scope(int dtype, uint32_t uid, uint32_t did = 0, uint32_t gid = 0) {
  // The object is left open on purpose: Scope(0, 1001) gives {"dtype":0,"uid":1001,"did":0,"gid":0
  // and the caller adds its own keys and the closing brace. In a tail that goes through
  // fmt::format that brace is written }}, in a plain literal it is a single }.
  return fmt::format(R"({{"dtype":{},"uid":{},"did":{},"gid":{})", dtype, uid, did, gid);
}

// A duplicate or error reply carries no "id". It is then recorded as a non-fatal failure with the
// body shown, and -1 goes back, so the test runs on and later checks may fail as a result.
int64_t IdOf(const Reply& r) {
  auto v = r.Json();
  if (!v.is_object() || !v.as_object().contains("id")) {
    ADD_FAILURE() << r.body;
    return -1;
  }
  return v.at("id").to_number<int64_t>();
}

// The ids of a list of entries, in order.
std::vector<int64_t> Ids(const json::value& list, std::string_view key = "id") {
  std::vector<int64_t> out;
  // A null list gives an empty vector just as [] does. Checks that must tell the two apart compare
  // the raw body or the serialized value instead.
  if (list.is_array()) {
    for (const auto& e : list.as_array()) out.push_back(e.at(key).to_number<int64_t>());
  }
  return out;
}

// The whole body of a refusal, final newline included, so it can be compared as it stands. The
// type is that of the item already holding the name, not of the one being made. The name goes in
// unescaped, so it must need no JSON escaping.
std::string Dup(std::string_view name, std::string_view type) {
  return fmt::format(R"({{"error":"duplicate","name":"{}","type":"{}"}})", name, type) + "\n";
}

// One server and one user's drive serve the whole test, and later steps lean on earlier ones: the
// folders A, B and C from the first step hold the files that are paged, shared and listed further
// down.
TEST(StorageDrive, FoldersNamesAndLists) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string me = Scope(0, 1001);

  // Whole paths: A is made once, and the second call finds the same folders.
  auto prepare = [&] {
    // The list splits at ";" and then at "/", and empty pieces are dropped: "A/B" gives A and A/B,
    // "/A//C" gives A again and A/C. That makes three different folders out of four named steps.
    Reply r = CloudPost(srv, "dir/prepare", me + R"(,"pid":0,"create_uid":1001,"pathlist":"A/B;;/A//C"})");
    std::map<std::string, int64_t> paths;
    auto v = r.Json();
    for (const auto& rec : v.at("paths").as_array()) {
      paths[std::string(rec.at("path").as_string())] = rec.at("id").to_number<int64_t>();
    }
    return paths;
  };
  auto first = prepare();
  EXPECT_EQ(first.size(), 3u);
  for (const char* p : {"A/", "A/B/", "A/C/"}) EXPECT_TRUE(first.count(p)) << p;
  // The maps hold ids as well as paths, so equality shows that the second call made no new folders
  // under the same names.
  EXPECT_EQ(prepare(), first);
  const int64_t a = first["A/"], b = first["A/B/"];
  // With nothing to prepare the reply has null for the paths, not an empty array.
  EXPECT_EQ(CloudPost(srv, "dir/prepare", me + R"(,"pid":0,"pathlist":""})").body, "{\"paths\":null}\n");

  // One name per folder across folders and files; dir/new asks about
  // folders first, file/new about files first.
  EXPECT_EQ(CloudPost(srv, "dir/new", me + R"(,"pid":0,"name":"A"})").body, Dup("A", "dir"));
  // The entry is made without any upload before it: file/new registers a name, hash and size, and
  // does not ask for the content to be in the store.
  const int64_t note =
      IdOf(CloudPost(srv, "file/new", me + R"(,"pid":0,"name":"note.txt","hash":")" + Hash("n") + R"(","size":5})"));
  EXPECT_GE(note, 500000);
  // From here on the name is taken by an item of the other kind or of the same kind, and the
  // reply's type follows the holder: a new folder "note.txt" meets a file, a new file "A" meets a
  // folder.
  EXPECT_EQ(CloudPost(srv, "dir/new", me + R"(,"pid":0,"name":"note.txt"})").body, Dup("note.txt", "file"));
  EXPECT_EQ(CloudPost(srv, "file/new", me + R"(,"pid":0,"name":"A","hash":"x","size":1})").body, Dup("A", "dir"));
  EXPECT_EQ(CloudPost(srv, "file/new", me + R"(,"pid":0,"name":"note.txt","hash":"x","size":1})").body,
            Dup("note.txt", "file"));

  // Twenty at once for one name: one folder, nineteen duplicates.
  std::vector<std::string> bodies(20);
  {
    std::vector<std::thread> ts;
    // Each thread writes to its own element of a vector that already has its full size, so no lock
    // is needed. The lambda refers to the element itself, not to the loop's variable; resizing the
    // vector while the threads run would break that.
    for (auto& out : bodies) {
      ts.emplace_back([&] { out = CloudPost(srv, "dir/new", me + R"(,"pid":0,"name":"P","create_uid":1001})").body; });
    }
    for (auto& t : ts) t.join();
  }
  // Read after the joins, when all the replies are in. Nineteen bodies equal to the refusal leave
  // exactly one request that was answered differently, the one that made P.
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), Dup("P", "dir")), 19);

  // Pages of 20: a page past the end lists the last one but echoes the asked index.
  std::vector<int64_t> inA;
  // Files f0 to f20, one more than a page holds: 21 files at 20 a page make 2 pages, and the
  // second has f20 alone. That is why page 7 lists just inA.back().
  for (int i = 0; i < 21; ++i) {
    inA.push_back(IdOf(CloudPost(
        srv, "file/new", me + fmt::format(R"(,"pid":{},"name":"f{}","hash":"{}","size":{}}})", a, i, Hash("f"), i))));
  }
  Reply page = CloudPost(srv, "file/list", me + fmt::format(R"(,"pid":{},"page_index":7}})", a));
  auto pv = page.Json();
  EXPECT_EQ(pv.at("page_index").to_number<int>(), 7);
  EXPECT_EQ(pv.at("page_count").to_number<int>(), 2);
  EXPECT_EQ(Ids(pv.at("filelist")), std::vector<int64_t>{inA.back()});
  EXPECT_EQ(Ids(pv.at("dirlist")).size(), 2u);  // B and C
  // The route starts at the listed folder and climbs to the root: A gives A alone, while B,
  // checked next, gives B and then A.
  EXPECT_EQ(json::serialize(pv.at("routepath")), fmt::format(R"([{{"id":{},"name":"A"}}])", a));
  // No files: an empty page and [] lists; a simple list has no folders and no route.
  EXPECT_EQ(CloudPost(srv, "file/list", me + fmt::format(R"(,"pid":{}}})", b)).body,
            fmt::format(R"({{"dirlist":[],"filelist":[],"page_count":0,"page_index":0,"pid":{},"routepath":)", b) +
                fmt::format(R"([{{"id":{},"name":"B"}},{{"id":{},"name":"A"}}]}})", b, a) + "\n");
  // The flag is sent as the text "1". Paging still applies to a simple list: 20 of the 21 files in
  // A come back.
  auto simple = CloudPost(srv, "file/list", me + fmt::format(R"(,"pid":{},"simple":"1"}})", a)).Json();
  EXPECT_EQ(json::serialize(simple.at("dirlist")), "[]");
  EXPECT_TRUE(simple.at("routepath").is_null());
  EXPECT_EQ(Ids(simple.at("filelist")).size(), 20u);

  // Kinds across folders: the user's shared files from anywhere, no folders.
  Reply shared = CloudPost(srv, "share", me + fmt::format(R"(,"share":true,"ids":[{},"{}","x1"]}})", note, inA[3]));
  // Ids may be numbers or decimal texts. The text "x1" is neither, yet it still gets a record of
  // its own, with id 0 and result true, so the reply has as many records as the request had ids.
  EXPECT_EQ(shared.body, fmt::format(R"([{{"id":{},"result":true,"share":true}},{{"id":{},"result":true,"share":true}},)"
                                     R"({{"id":0,"result":true,"share":true}}])",
                                     note, inA[3]) +
                             "\n");
  // The request names the root, but the list also brings inA[3], which lies in A. For this kind
  // the folder does not narrow the search; the share flags set just above do.
  auto kinds = CloudPost(srv, "file/list", me + R"(,"pid":0,"ftype":1})").Json();
  EXPECT_EQ(Ids(kinds.at("filelist")), (std::vector<int64_t>{note, inA[3]}));
  EXPECT_EQ(json::serialize(kinds.at("dirlist")), "[]");
  // A group's kinds: ordinary files in the folder, every send-box file, or
  // the send-box files of one member.
  const std::string group = Scope(3, 1001, 0, 9);
  // Adds a file to group 9 in the name of the given creator. The creator goes in twice, as the uid
  // of the scope and as "create_uid", and the file's own name serves as the seed of its hash.
  auto gfile = [&](int ftype, uint32_t creator, const char* name) {
    return IdOf(CloudPost(srv, "file/new",
                          Scope(3, creator, 0, 9) + fmt::format(R"(,"pid":0,"name":"{}","hash":"{}","size":1,)"
                                                                R"("ftype":{},"create_uid":{}}})",
                                                                name, Hash(name), ftype, creator)));
  };
  const int64_t g0 = gfile(0, 1001, "plain"), g1 = gfile(3, 1001, "sent by 1001"), g2 = gfile(3, 1002, "sent by 1002");
  // The "ftype" asked for is a kind of list, not the stored value: asking for 2 returns both files
  // stored with ftype 3. Asking for 3 narrows them to the uid of the request, here 1001, so g2
  // drops out.
  for (auto [ftype, want] : std::vector<std::pair<int, std::vector<int64_t>>>{
           {0, {g0}}, {2, {g1, g2}}, {3, {g1}}}) {
    auto l = CloudPost(srv, "file/list", group + fmt::format(R"(,"pid":0,"ftype":{}}})", ftype)).Json();
    EXPECT_EQ(Ids(l.at("filelist")), want) << ftype;
  }

  // Lists of nothing: null where the drive's clients expect null.
  EXPECT_EQ(CloudPost(srv, "dir/list", Scope(0, 4242) + R"(,"pid":0})").body,
            "{\"dirlist\":null,\"disksize\":0,\"usedsize\":0}\n");
  // The drive of dtype 2 is asked for with all owner ids zero. It too has null for its folders,
  // but a "disksize" of 8192 where the user's drive above has 0.
  EXPECT_EQ(CloudPost(srv, "dir/list", Scope(2, 0) + R"(,"pid":0})").body,
            "{\"dirlist\":null,\"disksize\":8192,\"usedsize\":0}\n");
  // These requests carry no "ids" or "src_items" at all. The answer is a bare null with its
  // newline, whereas file/info without an id list answers an object with an empty array.
  for (const char* route : {"delete", "drop", "share"}) EXPECT_EQ(CloudPost(srv, route, me + "}").body, "null\n");
  EXPECT_EQ(CloudPost(srv, "file/info", R"({"dtype":0})").body, "{\"file_list\":[]}\n");
  // An expanded folder lists its sub-folders in turn.
  auto tree = CloudPost(srv, "dir/list", me + fmt::format(R"(,"pid":0,"expands":" {} ,x"}})", a)).Json();
  // The "expands" text holds A's id between blanks and then "x", which is no id. The blanks and
  // the stray piece do not keep A from being expanded, and its two sub-folders are B and C.
  for (const auto& d : tree.at("dirlist").as_array()) {
    if (d.at("id").to_number<int64_t>() == a) {
      EXPECT_EQ(d.at("sublist").as_array().size(), 2u);
    }
  }

  // Bad bodies and methods.
  EXPECT_EQ(CloudPost(srv, "dir/new", "[1]").body, "{\"error\":\"参数解析失败\"}\n");
  EXPECT_EQ(srv.Get("/api/v12/cloud/dir/list").status, 405);
}

// Builds the folders T/U/V and K with one content registered in three places, then renames, moves
// and deletes. The steps change the same tree, so their order matters: names and parents checked
// late depend on what ran before.
TEST(StorageDrive, ChangesAndThumbnails) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string me = Scope(0, 1001);
  auto paths = CloudPost(srv, "dir/prepare", me + R"(,"pid":0,"pathlist":"T/U/V;K"})").Json();
  std::map<std::string, int64_t> dir;
  for (const auto& rec : paths.at("paths").as_array()) {
    dir[std::string(rec.at("path").as_string())] = rec.at("id").to_number<int64_t>();
  }
  const int64_t t = dir["T/"], u = dir["T/U/"], v = dir["T/U/V/"], k = dir["K/"];

  // Content uploaded to the cloud store, registered twice.
  const std::string h = Hash("cloud content");
  const std::string src = srv.dir / "c.bin";
  WriteBytes(src, Pattern(3000));
  ASSERT_EQ(srv.Upload("?ftype=0&cloud=1&fname=" + h, src), kUploadOK);
  // Makes an entry for the uploaded content in the given folder and returns its id. The three
  // entries share one hash, so removing one of them must leave the stored bytes to the others.
  auto file = [&](int64_t pid, const char* name) {
    return IdOf(CloudPost(srv, "file/new", me + fmt::format(R"(,"pid":{},"name":"{}","hash":"{}","size":3000}})", pid,
                                                            name, h)));
  };
  const int64_t deep = file(v, "deep.bin"), top = file(0, "top.bin"), other = file(k, "other.bin");

  // file/info reads ids given as decimal texts only.
  EXPECT_EQ(CloudPost(srv, "file/info", fmt::format(R"({{"dtype":0,"id_list":[{}]}})", top)).body,
            "{\"file_list\":[]}\n");
  // The list mixes one decimal text with a boolean and a word. The last two are skipped without an
  // error, so a single record comes back.
  auto info = CloudPost(srv, "file/info", fmt::format(R"({{"dtype":0,"id_list":["{}",true,"zz"]}})", top)).Json();
  ASSERT_EQ(info.at("file_list").as_array().size(), 1u);
  EXPECT_EQ(info.at("file_list").at(0).at("hash").as_string(), h);

  // The table runs from top to bottom against one tree. The second case needs a folder named K in
  // the root to collide with, and the third renames that folder to K2, so the two cannot be
  // swapped.
  struct Case {
    const char* what;
    const char* route;
    std::string body;
    // The expected body without its final newline, which the loop adds.
    std::string reply;
  } cases[] = {
      {"a file renamed to its own name", "rename", me + fmt::format(R"(,"id":{},"name":"top.bin"}})", top),
       fmt::format(R"({{"id":{},"name":"top.bin","result":true,"uid":1001}})", top)},
      {"a file renamed to a sibling folder's name", "rename", me + fmt::format(R"(,"id":{},"name":"K"}})", top),
       R"({"error":"duplicate","name":"K","type":"dir"})"},
      {"a folder renamed", "rename", me + fmt::format(R"(,"isdir":1,"id":{},"name":"K2"}})", k),
       fmt::format(R"({{"id":{},"name":"K2","result":true,"uid":1001}})", k)},
      {"an unknown item renamed", "rename", me + R"(,"id":999999999,"name":"x"})",
       R"({"id":999999999,"name":"x","result":false,"uid":1001})"},
      {"a file dropped into its own folder", "drop",
       me + fmt::format(R"(,"dest_id":{},"src_items":[{{"isdir":false,"id":{}}}]}})", k, other),
       fmt::format(R"([{{"id":{},"isdir":false,"result":true}}])", other)},
      {"a folder moved below itself", "drop",
       me + fmt::format(R"(,"dest_id":{},"src_items":[{{"isdir":true,"id":{}}},7]}})", v, t),
       fmt::format(R"([{{"id":{},"isdir":true,"result":false}}])", t)},
      {"a folder moved into a folder that does not exist", "drop",
       me + fmt::format(R"(,"dest_id":999999,"src_items":[{{"isdir":"true","id":{}}}]}})", k),
       fmt::format(R"([{{"id":{},"isdir":true,"result":false}}])", k)},
      {"a file dropped onto a name its new folder holds", "drop",
       me + fmt::format(R"(,"dest_id":{},"src_items":[{{"isdir":false,"id":{}}}]}})", k, top),
       R"([{"error":"duplicate","name":"top.bin","type":"file"}])"},
  };
  // Puts a second top.bin into K before the table runs. Without it the last case would simply move
  // the root's top.bin instead of finding its name taken.
  file(k, "top.bin");
  // T dropped into V would become its own ancestor, as V lies in U and U in T, so that move gets
  // result false. The number 7 in the same list is no item object and leaves no record in the
  // reply. A file dropped where it already lies counts as done.
  for (const auto& c : cases) EXPECT_EQ(CloudPost(srv, c.route, c.body).body, c.reply + "\n") << c.what;

  // A folder goes with its subtree; the content stays in the store.
  Reply del = CloudPost(srv, "delete", me + fmt::format(R"(,"ids":[{{"isdir":true,"id":{}}},"x"]}})", t));
  // The reply has one record for the folder that was named, with the owner's keys in it. The
  // sub-folders that went along are not listed, and the text "x" is passed over.
  EXPECT_EQ(del.body, fmt::format(R"([{{"did":0,"dtype":0,"gid":0,"id":{},"isdir":true,"result":true,"uid":1001}}])", t) +
                          "\n");
  // Listing a folder by the id of a deleted one is not an error: it answers as a folder without
  // pages.
  for (int64_t gone : {t, u, v}) {
    EXPECT_EQ(CloudPost(srv, "file/list", me + fmt::format(R"(,"pid":{}}})", gone)).Json().at("page_count"), 0);
  }
  auto top_dirs = Ids(CloudPost(srv, "dir/list", me + R"(,"pid":0})").Json().at("dirlist"));
  EXPECT_EQ(top_dirs, (std::vector<int64_t>{k}));
  // deep.bin lay in V and went with it, so asking for both ids returns top.bin alone.
  auto left = CloudPost(srv, "file/info", fmt::format(R"({{"dtype":0,"id_list":["{}","{}"]}})", deep, top)).Json();
  EXPECT_EQ(Ids(left.at("file_list")), std::vector<int64_t>{top});
  EXPECT_EQ(ReadFile(srv.Cloud(h)), Pattern(3000));

  // Thumbnails of cloud files, else the icon of the extension.
  const std::string icons = srv.base + "/public/assets/ext/";
  // No thumbnail lies beside the content while this table runs, so valid hashes fall back to an
  // icon. An unknown extension, or one with a path in it, gets default.svg. A text of 64 z's
  // passes the hash check and gets its icon too, while the five characters of "abc12" are refused.
  struct Thumb {
    std::string query;
    int status;
    std::string type;
    std::string body;
  } thumbs[] = {
      {"?hash=abc12&ext=png", 400, "text/plain; charset=utf-8", "invalid hash\n"},
      {"?hash=" + h + "&ext=csv", 200, "image/svg+xml", ReadFile(icons + "csv.svg")},
      {"?hash=" + h + "&ext=nosuchkind", 200, "image/svg+xml", ReadFile(icons + "default.svg")},
      {"?hash=" + h + "&ext=..%2fdefault", 200, "image/svg+xml", ReadFile(icons + "default.svg")},
      {"?hash=" + std::string(64, 'z') + "&ext=csv", 200, "image/svg+xml", ReadFile(icons + "csv.svg")},
  };
  for (const auto& c : thumbs) {
    Reply r = srv.Get("/api/v12/cloud/thumbnail" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.query;
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole files into the log. The
    // query is enough to find the case.
    EXPECT_TRUE(r.body == c.body) << c.query;
  }
  // The thumbnail is placed by hand next to the stored content, under the same name with
  // ".thumbnail" added. It must come after the table, since from now on this hash answers with
  // image/png, even when the request says ext=csv.
  WriteBytes(srv.Cloud(h) + ".thumbnail", "thumbnail bytes");
  Reply thumb = srv.Get("/api/v12/cloud/thumbnail?id=1&ext=csv&hash=" + h);
  EXPECT_EQ(thumb.Header("Content-Type"), "image/png");
  EXPECT_EQ(thumb.Header("Cache-Control"), "no-store, no-cache");
  EXPECT_EQ(thumb.body, "thumbnail bytes");
  EXPECT_EQ(srv.Post("/api/v12/cloud/thumbnail?hash=" + h, "").status, 405);
}

// Two senders create three bulletins, and the lists are then read from both sides. The ids b1 to
// b3 rise in the order of creation in the expected lists.
TEST(StorageBulletins, CreateReadAndList) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  auto create = [&](uint32_t from, const std::string& range) {
    json::object body{{"senduid", from},
                      {"title", "T<" + std::to_string(from)},
                      {"msgbuff", "hello <b> & you"},
                      {"msgtime", "2026-12-17 10:00:00"},
                      {"range", range}};
    Reply r = srv.Post("/api/broadcast/create", json::serialize(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().at("bid").to_number<int64_t>();
  };
  // The range is JSON inside a JSON string. Of its pieces 1001 and 1002 are usable; the others are
  // a word, a zero, an empty piece and 4294967296, one past the largest 32-bit uid. They do not
  // make the request fail.
  const int64_t b1 = create(1000, R"({"users":"1001;1002;abc;0;;4294967296"})");
  // A range that does not parse is still accepted. The bulletin shows up in the list of what 1000
  // has sent, and in none of the received lists read below.
  const int64_t b2 = create(1000, "not json");
  const int64_t b3 = create(1001, R"({"users":"1002"})");

  // Box 0 holds what the user received, 1 what the user sent, and 2 both: user 1001 received b1
  // and sent b3, so box 2 gives the two together. A null list comes out as an empty vector here.
  auto list = [&](uint32_t uid, int box) {
    Reply r = srv.Post("/api/broadcast/getlist", fmt::format(R"({{"uid":{},"box":{}}})", uid, box));
    return Ids(r.Json().at("bdlist"), "bid");
  };
  // Wraps the expected ids in a call. A bare {b1, b3} inside EXPECT_EQ would be split at its comma
  // by the preprocessor, as braces do not protect macro arguments.
  auto ids = [](std::initializer_list<int64_t> l) { return std::vector<int64_t>(l); };
  EXPECT_EQ(list(1001, 0), ids({b1}));
  EXPECT_EQ(list(1002, 0), ids({b1, b3}));
  EXPECT_EQ(list(1000, 1), ids({b1, b2}));
  EXPECT_EQ(list(1001, 2), ids({b1, b3}));
  EXPECT_EQ(list(1000, 0), ids({}));
  EXPECT_EQ(srv.Post("/api/broadcast/getlist", R"({"uid":4242,"box":0})").body, "{\"bdlist\":null,\"uid\":4242}\n");
  auto entry = srv.Post("/api/broadcast/getlist", R"({"uid":1001,"box":0})").Json().at("bdlist").at(0);
  EXPECT_EQ(entry.at("bdtitle").as_string(), "T<1000");
  EXPECT_EQ(entry.at("state"), 0);
  EXPECT_EQ(entry.at("senduid"), 1000);

  Reply one = srv.Post("/api/broadcast/getone", fmt::format(R"({{"bid":{}}})", b1));
  EXPECT_EQ(one.body.substr(0, one.body.find("\"msgtime\"")),
            fmt::format(R"({{"bid":{},"msgbuff":"hello \u003cb\u003e \u0026 you",)", b1));
  EXPECT_TRUE(one.Json().at("msgtime").is_number()) << one.body;
  // The database reads a bulletin nobody sent as an empty one, not as an error.
  EXPECT_EQ(srv.Post("/api/broadcast/getone", R"({"bid":99999})").body,
            "{\"bid\":99999,\"msgbuff\":\"\",\"msgtime\":0,\"senduid\":0}\n");

  // Strictly typed bodies.
  const std::string parseFailed = "{\"error\":\"参数解析失败\"}\n";
  // A number sent as text, a time sent as a number, an empty body, an array, a negative uid and a
  // fraction: each is turned down with 400 instead of being converted or read as zero.
  for (const char* bad : {R"({"senduid":"1000","title":"t"})", R"({"senduid":1,"msgtime":5})", "", "[]",
                          R"({"senduid":-1})", R"({"senduid":1.5})"}) {
    Reply r = srv.Post("/api/broadcast/create", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, parseFailed) << bad;
  }
  EXPECT_EQ(srv.Post("/api/broadcast/getlist", R"({"uid":"1"})").status, 400);
  EXPECT_EQ(srv.Get("/api/broadcast/getone").status, 405);
}

// A square PNG of one colour.
std::string SolidPng(platform::image::Color c, int side = 64) {
  // A failed encode is recorded and yields an empty string, so the caller goes on without reading
  // an empty optional.
  auto png = platform::image::EncodePNG(platform::image::Filled(side, side, c));
  EXPECT_TRUE(png.has_value());
  return png ? *png : std::string();
}

// The product wraps at 2^32, and its top three bytes become the first three channels, with 255 as
// the last. Neighbouring uids so get colours far apart: 1000 gives 0x08B35B68, thus 8, 179, 91,
// and 1001 gives 166, 234, 213.
platform::image::Color ColourOf(uint32_t uid) {
  uint32_t x = uid * 2654435761u;
  return {static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16), static_cast<uint8_t>(x >> 8), 255};
}

// The colours at the centres of the n cells of a group avatar.
std::vector<platform::image::Color> CellColours(const std::string& png, int n) {
  std::vector<platform::image::Color> out;
  auto img = platform::image::Decode(png, comm::kMaxImagePixels);
  // An unreadable picture returns no colours, so the comparison in the caller fails as well,
  // without reading pixels that are not there.
  if (!img) {
    ADD_FAILURE() << "group avatar does not decode";
    return out;
  }
  EXPECT_EQ(img->width, 512);
  EXPECT_EQ(img->height, 512);
  for (int i = 0; i < n; ++i) {
    // The cell comes from the server's own layout function, so the test follows the layout and
    // checks who sits in which cell. The centre is sampled to stay clear of the cell's edges.
    comm::ImageLayout cell = comm::GetImageLayoutInfo(i, n);
    out.push_back(platform::image::PixelAt(*img, cell.x + cell.width / 2, cell.y + cell.height / 2));
  }
  return out;
}

// Covers the group picture from its making to its removal, and then the plain user avatar. Twelve
// users, 1000 to 1011, get a one-coloured picture each, so a cell's colour tells whose avatar was
// drawn there.
TEST(StorageAvatars, GroupAndUserAvatars) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string users = srv.base + "/public/users/", groups = srv.base + "/public/groups/";
  fs::create_directories(users);
  for (uint32_t uid = 1000; uid < 1012; ++uid) WriteBytes(users + std::to_string(uid) + ".png", SolidPng(ColourOf(uid)));

  auto group = [&](const std::string& body) {
    Reply r = srv.Post("/api/v12/group/avatar", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), "br");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // The body is Brotli, so it must be unpacked before any comparison. If that fails, the text
    // "not brotli" goes back and shows up in the failed check.
    auto plain = comm::BrotliDecompress(r.body);
    return plain ? *plain : std::string("not brotli");
  };
  auto colours = [](std::vector<uint32_t> uids) {
    std::vector<platform::image::Color> out;
    for (uint32_t u : uids) out.push_back(ColourOf(u));
    return out;
  };
  struct Case {
    std::string members;
    // Raw JSON, put into the body without added quotes. The case with "1000" in quotes therefore
    // sends a text and the others send a number, and both must work.
    std::string root;
    // The users expected from the first cell on. An owner missing from the members is put in
    // front, "x" and 0 are dropped, and a member named twice gets two cells. Twelve members are
    // cut to nine, 1000 to 1008.
    std::vector<uint32_t> cells;
  } cases[] = {
      {"1001+1002+1003", "1002", {1001, 1002, 1003}},
      {"1001+1002+x+0+1003", "\"1000\"", {1000, 1001, 1002, 1003}},
      {"1000+1001+1002+1003+1004+1005+1006+1007+1008+1009+1010+1011", "1005",
       {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}},
      {"1001+1001+1003", "1003", {1001, 1001, 1003}},
  };
  for (const auto& c : cases) {
    std::string reply = group(fmt::format(R"({{"action":"5","root_uid":{},"group_gid":"77","group_member":"{}"}})",
                                          c.root, c.members));
    EXPECT_EQ(reply, R"({"action":5,"code":200,"gid":77})") << c.members;
    // The picture is read right after the reply, so it must be in place by then. All cases write
    // group 77, each replacing the picture before it. The thumbnail gets no such promise and is
    // waited for below.
    EXPECT_EQ(CellColours(ReadFile(groups + "77.png"), static_cast<int>(c.cells.size())), colours(c.cells))
        << c.members;
  }
  ASSERT_TRUE(WaitFor([&] { return fs::exists(groups + "77.thumbnail"); }));

  // Parallel requests for one group leave a whole picture and its thumbnail.
  {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      // The number i is captured by value because the loop changes it while the threads run. Odd
      // threads send two members and even ones four, so the writers compete with different
      // pictures.
      ts.emplace_back([&, i] {
        group(fmt::format(R"({{"action":1,"root_uid":1000,"group_gid":78,"group_member":"{}"}})",
                          i % 2 ? "1001+1002" : "1003+1004+1005+1006"));
      });
    }
    for (auto& t : ts) t.join();
  }
  ChildOptions check;
  check.argv = {"/usr/bin/pngcheck", groups + "78.png"};
  // pngcheck exits with an error on a damaged or cut file, so code 0 means that one writer's
  // picture is there in full. Which of the two member lists won does not matter.
  EXPECT_EQ(RunChild(check).code, 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(groups + "78.thumbnail"); }));

  // A group down to its owner (the only member row) loses its picture and
  // thumbnail; downloads fall back to the default group picture.
  {
    platform::sql::ConnParams p;
    p.engine = platform::sql::Engine::SQLite;
    p.path = srv.base + "/imdata/kestrova_office.db";
    // A second connection to the database file while the server is running. It is closed again
    // before the request that depends on the new row.
    auto h = platform::sql::Handle::Open(p);
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE((*h)->Exec("INSERT INTO vorn_groupuser (gid, uid) VALUES (77, 1000)").has_value());
    (*h)->Close();
  }
  EXPECT_EQ(group(R"({"action":0,"root_uid":1000,"group_gid":77,"group_member":""})"),
            R"({"action":0,"code":200,"gid":77})");
  // The files are checked without waiting, so both must be gone by the time the reply is sent.
  EXPECT_FALSE(fs::exists(groups + "77.png"));
  EXPECT_FALSE(fs::exists(groups + "77.thumbnail"));
  EXPECT_TRUE(srv.Get("/api/v12/file/load?ftype=102&flagid=77").body ==
              ReadFile(srv.base + "/public/assets/def_group.png"));

  // Bodies of the wrong shape.
  for (const char* bad : {R"({"root_uid":true})", R"({"group_member":5})", "nope"}) {
    Reply r = srv.Post("/api/v12/group/avatar", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "{\"error\":\"参数解析失败\"}\n") << bad;
  }
  // Three bad bodies, three log lines. The server's stderr is printed with a failure, as it shows
  // which of them was not logged.
  EXPECT_EQ(srv.LogCount("[group] ERROR: Failed to parse request body: "), 3u) << srv.Stderr();
  EXPECT_EQ(srv.Get("/api/v12/group/avatar").status, 405);

  // User avatars by id.
  const std::string defUser = ReadFile(srv.base + "/public/assets/def_user.png");
  // A missing uid and a malformed one get different texts, both with 400. A well-formed uid
  // without a picture is no error and gets the default avatar.
  struct User {
    std::string query;
    int status;
    std::string body;
  } userCases[] = {
      {"", 400, "missing uid\n"},
      {"?uid=12a", 400, "invalid uid\n"},
      {"?uid=-1", 400, "invalid uid\n"},
      {"?uid=1003", 200, ReadFile(users + "1003.png")},
      {"?uid=5555", 200, defUser},
  };
  for (const auto& c : userCases) {
    Reply r = srv.Get("/api/v12/user/avatar" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_TRUE(r.body == c.body) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "image/png");
      EXPECT_EQ(r.Header("Cache-Control"), "no-store, no-cache");
    }
  }
  EXPECT_EQ(srv.Post("/api/v12/user/avatar?uid=1003", "").status, 405);
  // Taking the default picture away leaves nothing to fall back on, which is the one way to the
  // 404 here. It comes last because the table above needs that file.
  fs::remove(srv.base + "/public/assets/def_user.png");
  Reply none = srv.Get("/api/v12/user/avatar?uid=5555");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "avatar not found\n");
}

// The copy of cloud contents out of the chat store runs once per data tree.
TEST(StorageMigration, CopiesOncePerDataTree) {
  StorageServer srv;
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  const std::string marker = srv.base + "/imdata/cloud/.migrated";
  // regex_match must cover the whole text, so an extra line or a missing final newline fails too.
  // The two groups capture the total and the copied count, which counts() returns as
  // "total/copied".
  const std::regex markerText(R"(migrated_at=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\ntotal=(\d+)\ncopied=(\d+)\n)");
  auto counts = [&] {
    std::smatch m;
    std::string text = ReadFile(marker);
    if (!std::regex_match(text, m, markerText)) return std::string("bad marker: " + text);
    return m[1].str() + "/" + m[2].str();
  };
  // A tree without cloud entries.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }));
  // The marker is written even when there was nothing to copy.
  EXPECT_EQ(counts(), "0/0");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Entries of several drives naming contents that sit in the chat store.
  const std::string chatOnly = Hash("chat only"), missing = Hash("missing"), same = Hash("same size"),
                    differ = Hash("other size"), bad = std::string(8, 'z');
  // Names the entry after its hash, so that two entries in one drive do not collide over their
  // name.
  auto entry = [&](const std::string& scope, const std::string& hash) {
    Reply r = CloudPost(srv, "file/new", scope + fmt::format(R"(,"pid":0,"name":"{}","hash":"{}","size":1}})", hash, hash));
    EXPECT_EQ(r.status, 200) << r.body;
  };
  entry(Scope(0, 1001), chatOnly);
  entry(Scope(1, 0, 5), missing);
  entry(Scope(2, 0), same);
  entry(Scope(3, 0, 0, 9), differ);
  entry(Scope(0, 1002), differ);  // one hash, two entries
  entry(Scope(0, 1001), bad);
  // The server is stopped before files are planted and the marker is removed, so the next start
  // finds the finished set-up.
  ASSERT_EQ(srv.Stop(), 0);

  auto put = [](const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteBytes(path, bytes);
  };
  put(srv.Chat(chatOnly), Pattern(100, 1));
  put(srv.Chat(chatOnly) + ".thumbnail", "thumb");
  put(srv.Chat(same), Pattern(50, 2));
  // Same length as the chat copy but other bytes. It must survive, which shows that a cloud file
  // of equal size is taken as already copied; the pair "differ", with 70 bytes against 10, is
  // replaced.
  put(srv.Cloud(same), Pattern(50, 3));
  put(srv.Chat(differ), Pattern(70, 4));
  put(srv.Cloud(differ), Pattern(10, 5));
  put(srv.HashPath(srv.base + "/imdata/data", bad), "not a hash");
  // Without its marker the tree counts as not yet copied, and the next start runs the copy again.
  fs::remove(marker);
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }));
  // Six entries name five different hashes, as "differ" appears twice, so the total is 5. The
  // missing content and the one with the malformed hash are in that total. Copied are two:
  // chatOnly, and differ because of its size.
  EXPECT_EQ(counts(), "5/2");
  EXPECT_EQ(ReadFile(srv.Cloud(chatOnly)), Pattern(100, 1));
  EXPECT_EQ(ReadFile(srv.Cloud(chatOnly) + ".thumbnail"), "thumb");
  EXPECT_FALSE(fs::exists(srv.Cloud(missing)));
  EXPECT_EQ(ReadFile(srv.Cloud(same)), Pattern(50, 3));
  EXPECT_EQ(ReadFile(srv.Cloud(differ)), Pattern(70, 4));
  EXPECT_FALSE(fs::exists(srv.HashPath(srv.base + "/imdata/cloud", bad)));
  EXPECT_TRUE(fs::exists(srv.Chat(chatOnly)));  // nothing leaves the chat store
  // The copies left no temporary files behind.
  for (const auto& [path, size] : TreeFiles(srv.base + "/imdata/cloud")) {
    EXPECT_EQ(path.find("tmp"), std::string::npos) << path;
  }

  // With the marker in place a later start touches nothing.
  ASSERT_EQ(srv.Stop(), 0);
  // The chat copy now has 90 bytes against 70 in the cloud store. A second pass would replace the
  // cloud copy, so an unchanged one shows that no pass ran.
  put(srv.Chat(differ), Pattern(90, 6));
  const std::string before = ReadFile(marker);
  ASSERT_NO_FATAL_FAILURE(srv.Start());
  // There is no event to wait for when nothing should happen, so the test gives a possible copy
  // some time to show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadFile(srv.Cloud(differ)), Pattern(70, 4));
  // The marker holds the time of the copy, so equal text also means that it was not written anew.
  EXPECT_EQ(ReadFile(marker), before);
}

}  // namespace
}  // namespace e2e
