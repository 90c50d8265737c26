// The forum's server-rendered pages, their htmx forms and search-engine
// mode inside a running kestrovasvr, read as a browser reads them: the HTML
// is parsed and queried, the fragment routes are posted as htmx posts them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_textfmt.h"
#include "tests/e2e/html_doc.h"
#include "tests/e2e/tarnwick_forum.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the forum's HTML pages, form fragments, cookies and search-engine output by sending HTTP
// requests to a started server and querying the answers with XPath. Pages are fetched through
// Forum into HtmlDoc, forms are posted through Form, and stored counters are read straight from
// SQLite. Tests on the Pages fixture share two registered users and their session tokens, while
// the others start a Forum of their own because they need options or change the server's files.
// Each test follows the same order: start the server, register users and take their tokens, make a
// board, then posts, then replies or votes.
std::string Enc(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned char because std::isalnum is undefined for negative values and
  // a signed byte would be printed with a minus sign. Each byte of a UTF-8 character is escaped
  // alone, so 名 becomes %E5%90%8D, and a space becomes %20, not a plus sign.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A URL-encoded form as htmx posts it.
Reply Form(Forum& f, std::string_view path, const std::vector<std::pair<std::string, std::string>>& fields,
           const std::string& token = "") {
  std::string body;
  // The separator is chosen by whether body is still empty, so the first field gets none. The
  // fields pid=7 and content="a b" give pid=7&content=a%20b. Names and values are both encoded,
  // which keeps an & or = inside a value from splitting it.
  for (const auto& [k, v] : fields) body += (body.empty() ? "" : "&") + Enc(k) + "=" + Enc(v);
  hc::Headers h{{"Content-Type", "application/x-www-form-urlencoded"}, {"HX-Request", "true"}};
  // With no token the header is left out altogether, so the request is an anonymous one and not
  // one with a bad session.
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return f.Do("POST", path, body, h);
}

// Every script element of a page is one of ours, loaded from the site, or
// structured data: text of users never becomes a script.
void ExpectOnlyOurScripts(const HtmlDoc& doc) {
  for (xmlNodePtr n : doc.All("//script")) {
    xmlChar* src = xmlGetProp(n, reinterpret_cast<const xmlChar*>("src"));
    xmlChar* type = xmlGetProp(n, reinterpret_cast<const xmlChar*>("type"));
    // xmlGetProp gives null for an absent attribute and otherwise a string that the caller must
    // free, so both are copied before they are released. An inline script with neither attribute
    // ends as two empty strings and fails the check.
    std::string s = src ? reinterpret_cast<const char*>(src) : "";
    std::string t = type ? reinterpret_cast<const char*>(type) : "";
    xmlFree(src);
    xmlFree(type);
    EXPECT_TRUE(s.starts_with("/assets/js/") || t == "application/ld+json") << s << " " << t;
  }
}

// GoogleTest builds a new fixture object for each TEST_F, so each test starts its own Forum and
// registers both users again. Posts, votes or a changed password in one test are not carried over
// in the fixture's members to the next.
class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside Start returns from Start alone. The wrapper turns that into a return from
    // SetUp too, so no user is registered against a server that did not come up, and GoogleTest
    // then skips the test body.
    ASSERT_NO_FATAL_FAILURE(f.Start());
    alice = f.NewUser("alice");
    bob = f.NewUser("bob");
    // Tokens come after registration because Token signs in over the API. Both calls rely on the
    // same default plain password, secret-1, which later tests also type into the forms.
    a = f.Token("alice");
    b = f.Token("bob");
    // Get, Post and Form treat an empty token as no session, so a failed sign-in would otherwise
    // let the tests run as an anonymous visitor and fail in confusing places.
    ASSERT_FALSE(a.empty());
  }
  Forum f;
  // The uids that NewUser returned. They build the /u/ addresses and the JSON bodies, and NewUser
  // gives 0 when the sign-in answer has no user.
  uint64_t alice = 0, bob = 0;
  // The session tokens: a belongs to alice, who writes the posts, and b to bob, who writes the
  // replies.
  std::string a, b;
};

constexpr std::string_view kEvil = "<script>alert(1)</script>";

// The same script text goes into a board name, a title and a post body, with a similar one in a
// reply. The parser turns entities back into characters, so finding the literal text in a node
// shows that the page escaped it, and ExpectOnlyOurScripts fails if it became an element instead.
TEST_F(Pages, EveryPageRendersUserTextAsText) {
  const uint64_t hid = NewBoard(f, std::string("General ") + std::string(kEvil), "Board <b>summary</b>");
  const uint64_t pid = NewPost(f, a, hid, "Title " + std::string(kEvil), "**bold** and " + std::string(kEvil));
  ASSERT_NE(pid, 0u);
  // The reply text is put into the JSON without escaping, which works because it holds no quote or
  // backslash. The doubled braces are fmt's way to write a single one.
  Reply rep = f.Post("/api/reply/new", fmt::format(R"({{"pid":{},"content":"reply {}"}})", pid, "<script>r()</script>"), b);
  ASSERT_EQ(rep.Text("error_code"), "") << rep.body;

  // An empty token stands for an anonymous visitor, which also decides the header link expected
  // further down. The title is the text after the parser has decoded it.
  struct Page {
    std::string path, token, title;
  } pages[] = {
      {"/", "", "Tarnwick"},
      {fmt::format("/h/{}", hid), "", "General <script>alert(1)</script> - Tarnwick"},
      {fmt::format("/post/{}", pid), "", "Title <script>alert(1)</script> - Tarnwick"},
      {fmt::format("/u/{}", alice), "", "alice-name - Tarnwick"},
      {"/search?q=script", "", "script - 搜索 - Tarnwick"},
      {"/settings", a, "设置 - Tarnwick"},
      {"/signin", "", "登录 - Tarnwick"},
      {"/post/new", a, "发布新帖 - Tarnwick"},
      {fmt::format("/post/edit/{}", pid), a, "编辑帖子 - Tarnwick"},
  };
  for (const auto& p : pages) {
    // Adds the address to any failure message inside this round, since all pages share the same
    // checks.
    SCOPED_TRACE(p.path);
    Reply r = f.Get(p.path, p.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    HtmlDoc doc(r.body);
    ASSERT_TRUE(doc.Ok());
    EXPECT_EQ(doc.Text("//title"), p.title);
    EXPECT_EQ(doc.Attr("//html", "lang"), "zh-CN");
    EXPECT_EQ(doc.Attr("//link[@id='tw-theme-css']", "href"), "/themes/light/theme.css");
    EXPECT_EQ(doc.Count("//script[@src='/assets/js/htmx.min.js']"), 1u);
    ExpectOnlyOurScripts(doc);
    // No site address: no canonical link, no structured data.
    EXPECT_EQ(doc.Count("//link[@rel='canonical']"), 0u);
    EXPECT_EQ(doc.Count("//script[@type='application/ld+json']"), 0u);
    // The signed-in viewer is shown in the header, an anonymous one gets the sign-in link.
    EXPECT_EQ(doc.Count("//a[@id='tw-nav-user']"), p.token.empty() ? 0u : 1u);
    EXPECT_EQ(doc.Count("//a[@id='tw-signin-link']"), p.token.empty() ? 1u : 0u);
  }

  HtmlDoc home(f.Get("/").body);
  // Comparing @class with = needs the whole attribute to match, so a board link that also carries
  // "active" would be missed here. The board page below uses contains() because there one link is
  // expected to have both classes.
  EXPECT_EQ(home.Text("//a[@class='tw-board-link' and @data-hid]/span[1]"), "General <script>alert(1)</script>");
  EXPECT_EQ(home.Text(fmt::format("//li[@data-pid='{}']//a[@class='tw-post-title']", pid)),
            "Title <script>alert(1)</script>");
  EXPECT_EQ(home.Attr("//meta[@name='description']", "content"), "知识分享平台");

  HtmlDoc board(f.Get(fmt::format("/h/{}", hid)).body);
  EXPECT_EQ(board.Text("//div[contains(@class,'tw-board-head')]/h1"), "General <script>alert(1)</script>");
  // The summary comes back with its tags as text: it is escaped once and neither stripped nor
  // rendered.
  EXPECT_EQ(board.Attr("//meta[@name='description']", "content"), "Board <b>summary</b>");
  EXPECT_EQ(board.Count("//a[contains(@class,'tw-board-link') and contains(@class,'active')]"), 1u);

  // Fetched as bob, who wrote the reply but not the post, so one answer can show both what he may
  // do and what he may not.
  Reply postReply = f.Get(fmt::format("/post/{}", pid), b);
  HtmlDoc post(postReply.body);
  EXPECT_EQ(post.Text("//h1[@class='tw-post-heading']"), "Title <script>alert(1)</script>");
  EXPECT_EQ(post.Text("//div[@id='post-content']//strong"), "bold");
  EXPECT_NE(post.Text("//div[@id='post-content']").find("<script>alert(1)</script>"), std::string::npos);
  EXPECT_EQ(post.Count("//div[@id='reply-list']/div[contains(@class,'tw-reply')]"), 1u);
  EXPECT_EQ(post.Text("//div[@id='reply-list']//div[@class='tw-md']"), "reply <script>r()</script>");
  // bob wrote the reply: his card offers the delete button; alice's edit link is not his.
  EXPECT_EQ(post.Count("//button[contains(@class,'tw-reply-delete')]"), 1u);
  EXPECT_EQ(post.Count("//a[@id='post-edit-link']"), 0u);
  EXPECT_EQ(post.Count("//form[@id='reply-form' and @hx-post='/api/htmx/reply/new']//textarea[@name='content']"), 1u);
  EXPECT_EQ(post.Count("//form[@id='reply-form']//input[@name='pid']"), 1u);
  // The excerpt of the rendered HTML keeps its entities.
  EXPECT_EQ(post.Attr("//meta[@name='description']", "content"), "bold and &lt;script&gt;alert(1)&lt;/script&gt;");

  HtmlDoc profile(f.Get(fmt::format("/u/{}?tab=posts", alice)).body);
  EXPECT_EQ(profile.Text("//div[@id='profile']//h1"), "alice-name");
  EXPECT_EQ(profile.Count(fmt::format("//ul[@id='profile-posts']/li[@data-pid='{}']", pid)), 1u);
  HtmlDoc replies(f.Get(fmt::format("/u/{}?tab=replies", bob)).body);
  EXPECT_EQ(replies.Text("//ul[@id='profile-replies']//a[@class='tw-post-title']"), "Title <script>alert(1)</script>");

  HtmlDoc settings(f.Get("/settings", a).body);
  EXPECT_EQ(settings.Attr("//form[@id='profile-form']//input[@name='name']", "value"), "alice-name");
  // These ids are the ones the profile and password forms name in HX-Retarget, as the fragment
  // test checks. Each must be there exactly once, or htmx has no clear element to put the message
  // in.
  for (const char* id : {"profile-success", "profile-error", "password-success", "password-error"}) {
    EXPECT_EQ(settings.Count(fmt::format("//*[@id='{}']", id)), 1u) << id;
  }
  HtmlDoc edit(f.Get(fmt::format("/post/edit/{}", pid), a).body);
  EXPECT_EQ(edit.Attr("//input[@id='post-title']", "value"), "Title <script>alert(1)</script>");
  // The edit form must hold the Markdown source. If it held the rendered HTML, the asterisks would
  // be gone and saving would replace what the author wrote.
  EXPECT_EQ(edit.Text("//textarea[@id='post-content']"), "**bold** and <script>alert(1)</script>");
  EXPECT_EQ(edit.Attr(fmt::format("//select[@id='post-hid']/option[@value='{}']", hid), "selected"), "selected");
}

// Every attribute inside rendered Markdown (the elements under nodes that
// xpath selects) is one the renderer writes; returns how many such nodes.
size_t ExpectOnlyRendererAttributes(const HtmlDoc& doc, const std::string& xpath) {
  // libxml2 reads attribute names in lower case.
  constexpr std::string_view kOurs =
      " href target rel class download src alt width height data-video-src data-thumb-src viewbox fill cx cy r points ";
  for (xmlNodePtr n : doc.All(xpath + "//*")) {
    // libxml2 keeps the attributes of an element as a linked list, and the pointer is null for an
    // element without any, so the loop then does nothing.
    for (xmlAttrPtr at = n->properties; at; at = at->next) {
      const std::string name = reinterpret_cast<const char*>(at->name);
      // The list has a space around each name and the search adds them too, so only whole names
      // match: "re" is not accepted because "href" contains it.
      EXPECT_NE(kOurs.find(" " + name + " "), std::string_view::npos)
          << "attribute " << name << " on " << reinterpret_cast<const char*>(n->name);
    }
  }
  // A path that matches nothing would pass the loop without a single check. Callers compare this
  // count with the number of rendered blocks they expect, which rules that out.
  return doc.Count(xpath);
}

// Posts and replies written to break out of the renderer's tags reach the
// pages that show them, and the JSON API, as the one renderer's HTML: only
// its own attributes, and the file card named by its link's plain text.
TEST_F(Pages, HostileMarkdownGetsNoAttributesOfItsOwn) {
  const uint64_t hid = NewBoard(f, "General", "");
  const uint64_t pid = NewPost(f, a, hid, "Files", std::string(kHostileMarkdown));
  ASSERT_NE(pid, 0u);
  Reply rep = f.Post("/api/reply/new",
                     boost::json::serialize(boost::json::object{{"pid", pid}, {"content", kHostileMarkdown}}), b);
  ASSERT_EQ(rep.Text("error_code"), "") << rep.body;

  HtmlDoc post(f.Get(fmt::format("/post/{}", pid)).body);
  // Two blocks: alice's post body and bob's one reply, both made from the same Markdown.
  EXPECT_EQ(ExpectOnlyRendererAttributes(post, "//div[contains(@class,'tw-md')]"), 2u);
  // Only the first piece of the Markdown links to a file under /uploads/, so one card is expected.
  // In XPath @download='' is false when the attribute is absent, so this asks for the attribute to
  // be present and empty.
  EXPECT_EQ(post.Count("//div[@id='post-content']//a[@class='file-card' and @download='']"), 1u);
  HtmlDoc replies(f.Get(fmt::format("/u/{}?tab=replies", bob)).body);
  EXPECT_EQ(ExpectOnlyRendererAttributes(replies, "//div[contains(@class,'tw-md')]"), 1u);

  // J returns a temporary value that lives until the end of the whole statement, so the text must
  // be copied into a std::string here. Keeping the pointer from c_str() would leave it dangling. A
  // missing member makes at() throw, which fails the test.
  const std::string detail = J(f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", pid)))
                                 .at("post").at("content_html").as_string().c_str();
  const std::string listed = J(f.Post("/api/list/reply", fmt::format(R"({{"pid":{}}})", pid)))
                                 .at("items").at(0).at("content_html").as_string().c_str();
  const std::string mine = J(f.Post("/api/user/replies", fmt::format(R"({{"uid":{}}})", bob)))
                               .at("items").at(0).at("content_html").as_string().c_str();
  // The post, the reply list and the user's replies were given identical Markdown, so equal
  // strings show that the three routes render alike.
  EXPECT_EQ(listed, detail);
  EXPECT_EQ(mine, detail);
  // The API gives bare HTML without a container, so it is wrapped in an element with an id that
  // the XPath can start from.
  HtmlDoc api("<div id='api'>" + detail + "</div>");
  EXPECT_EQ(ExpectOnlyRendererAttributes(api, "//div[@id='api']"), 1u);
  EXPECT_EQ(api.Count("//a[@class='file-card' and @download='']"), 1u);
}

// The table sets ids that are zero or not numbers, which lead home, against well-formed ids that
// do not exist, which give 404. For editing, an anonymous visitor is sent to sign in while a
// signed-in stranger gets 403. A redirect of //evil.example must become "/", because a browser
// reads two leading slashes as another host.
TEST_F(Pages, RedirectsAndPlainTextAnswers) {
  const uint64_t hid = NewBoard(f, "B", "");
  const uint64_t pid = NewPost(f, a, hid, "T", "c");
  // An empty location or body means that it is not compared. The 302 itself can be seen because
  // Forum::Do sets maxRedirects to 0 and so does not follow it.
  struct Case {
    std::string path, token;
    int status;
    std::string location, body;
  } cases[] = {
      {"/post/0", "", 302, "/", ""},
      {"/post/abc", "", 302, "/", ""},
      {"/post/99999", "", 404, "", "帖子不存在"},
      {"/u/0", "", 302, "/", ""},
      {"/u/x", "", 302, "/", ""},
      {"/u/99999", "", 404, "", "用户不存在"},
      {"/post/new", "", 302, "/signin?redirect=/post/new", ""},
      {"/settings", "", 302, "/signin?redirect=/settings", ""},
      {fmt::format("/post/edit/{}", pid), "", 302, fmt::format("/signin?redirect=/post/edit/{}", pid), ""},
      {fmt::format("/post/edit/{}", pid), b, 403, "", "无权编辑此帖子"},
      {"/post/edit/0", a, 302, "/", ""},
      {"/post/edit/99999", a, 404, "", "帖子不存在"},
      {fmt::format("/signin?redirect=/post/{}", pid), a, 302, fmt::format("/post/{}", pid), ""},
      {"/signin?redirect=//evil.example", a, 302, "/", ""},
      {"/signin?redirect=https://evil.example", a, 302, "/", ""},
      {"/signin", a, 302, "/", ""},
      // No sign-up inside the server.
      {"/signup", "", 302, "/signin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = f.Get(c.path, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.location.empty()) EXPECT_EQ(r.Header("Location"), c.location);
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
  }
  // The sign-in page: the target and "registered" are carried to the form.
  HtmlDoc signin(f.Get("/signin?redirect=/post/7&registered=1").body);
  EXPECT_EQ(signin.Attr("//form[@id='signin-form']//input[@name='redirect']", "value"), "/post/7");
  EXPECT_EQ(signin.Count("//*[@id='signin-registered']"), 1u);
  EXPECT_EQ(signin.Count("//*[@id='signin-error']"), 1u);
  EXPECT_EQ(signin.Count("//a[@href='/signup']"), 0u);
  HtmlDoc plain(f.Get("/signin?registered=true").body);
  // The notice appears for registered=1 above but not for registered=true, so the value is
  // compared and not just the presence of the parameter.
  EXPECT_EQ(plain.Count("//*[@id='signin-registered']"), 0u);
  EXPECT_EQ(plain.Attr("//input[@name='redirect']", "value"), "/");
}

// Forty-one posts are the smallest number that fills two pages of twenty and leaves one post on a
// third. Page numbers below 1 show the first page, while 99 is kept as asked and gives an empty
// list with the pager "99 / 3".
TEST_F(Pages, ListsPageByTwenty) {
  const uint64_t hid = NewBoard(f, "Many", "");
  // Each title contains "post", so the search cases find all 41 and page just like the home list.
  for (int i = 1; i <= 41; ++i) ASSERT_NE(NewPost(f, a, hid, fmt::format("post {}", i), "x"), 0u);
  struct Case {
    std::string path;
    size_t items;
    std::string pager;
  } cases[] = {
      {"/", 20, "1 / 3"},
      {"/?page=2", 20, "2 / 3"},
      {"/?page=3", 1, "3 / 3"},
      {"/?page=0", 20, "1 / 3"},
      {"/?page=-4", 20, "1 / 3"},
      {"/?page=99", 0, "99 / 3"},
      {fmt::format("/h/{}?page=3", hid), 1, "3 / 3"},
      {"/h/12345", 0, ""},
      {"/search?q=post", 20, "1 / 3"},
      {"/search?q=post&page=3", 1, "3 / 3"},
      {"/search?q=%20%20", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = f.Get(c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    HtmlDoc doc(r.body);
    EXPECT_EQ(doc.Count("//li[@data-pid]"), c.items);
    // An empty expected pager means that the page has no pager text, which is the case when the
    // list has no entries at all: an unknown board or a search for blanks only.
    EXPECT_EQ(doc.Text("//*[@class='tw-page-info']"), c.pager);
  }
  // The newest first; a board that no board has still answers, titled by the site.
  HtmlDoc first(f.Get("/").body);
  // The parentheses make [1] pick the first match in the whole document. Without them it would
  // mean the first such link within each parent and match every post.
  EXPECT_EQ(first.Text("(//li[@data-pid]//a[@class='tw-post-title'])[1]"), "post 41");
  HtmlDoc none(f.Get("/h/12345").body);
  EXPECT_EQ(none.Text("//title"), "Tarnwick");
  // A board id that is not a number shows the home page.
  HtmlDoc letters(f.Get("/h/abc").body);
  EXPECT_EQ(letters.Count("//li[@data-pid]"), 20u);
}

TEST_F(Pages, SearchAnswersTheFragmentToHtmx) {
  const uint64_t hid = NewBoard(f, "B", "");
  NewPost(f, a, hid, "Hello World", "the hello body");
  NewPost(f, a, hid, "other", "nothing");
  Reply whole = f.Get("/search?q=hello");
  HtmlDoc page(whole.body);
  EXPECT_EQ(page.Count("//div[@id='search-results']//li[@data-pid]"), 1u);
  EXPECT_EQ(page.Attr("//input[@id='search-q']", "value"), "hello");
  // The query is in lower case and the title is not, so the mark shows both that the search
  // ignores case and that the title keeps its own spelling.
  EXPECT_EQ(page.Text("//li[@data-pid]//a[@class='tw-post-title']/mark[@class='search-mark']"), "Hello");

  Reply frag = f.Do("GET", "/search?q=hello", "", {{"HX-Request", "true"}});
  ASSERT_EQ(frag.status, 200);
  // Looked for in the raw body because an HTML parser may add html and body elements that the
  // server never sent.
  EXPECT_EQ(frag.body.find("<html"), std::string::npos) << frag.body;
  // This text is also the start of "<header", so the site header must be absent from the fragment
  // as well.
  EXPECT_EQ(frag.body.find("<head"), std::string::npos);
  HtmlDoc inner(frag.body);
  EXPECT_EQ(inner.Count("//li[@data-pid]"), 1u);
  EXPECT_EQ(inner.Count("//*[@id='search-total']"), 1u);
  // Only exactly "true" asks for the fragment.
  EXPECT_NE(f.Do("GET", "/search?q=hello", "", {{"HX-Request", "True"}}).body.find("<html"), std::string::npos);
}

TEST_F(Pages, PostPageCountsViewsAndShowsThePoll) {
  const uint64_t hid = NewBoard(f, "B", "");
  const uint64_t pid =
      NewPost(f, a, hid, "Vote", "which?", R"("post_type":1,"poll_options":["x","y","z"],"poll_show_name":true)");
  ASSERT_NE(pid, 0u);
  // Each call opens the database again and reads the stored number, so it can be used to wait for
  // a change.
  const auto views = [&] { return f.SqlCount(fmt::format("SELECT view_count FROM tw_post WHERE pid = {}", pid)); };
  const int64_t before = views();
  HtmlDoc first(f.Get(fmt::format("/post/{}", pid)).body);
  // The page shows the number with this visit already counted, even though the stored one may
  // follow a moment later.
  EXPECT_EQ(first.Text("//span[@id='post-views']"), std::to_string(before + 1));
  // The raise runs beside the request.
  for (int i = 0; i < 100 && views() != before + 1; ++i) std::this_thread::sleep_for(20ms);
  // The loop above waits at most 100 times 20 ms, two seconds. It stops only on the exact value,
  // so a visit counted twice fails as well as one not counted. This must come before the next
  // fetch of the page, which would be a further view.
  EXPECT_EQ(views(), before + 1);

  // Three voters, one each: 33 per cent each; names shown, choices not.
  const uint64_t carol = f.NewUser("carol");
  ASSERT_NE(carol, 0u);
  const std::string c = f.Token("carol");
  HtmlDoc poll(f.Get(fmt::format("/post/{}", pid), a).body);
  std::vector<std::string> oids;
  for (xmlNodePtr n : poll.All("//button[@class='tw-poll-vote']")) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>("data-oid"));
    oids.emplace_back(reinterpret_cast<const char*>(v));
    xmlFree(v);
  }
  // Must hold before oids is indexed by voter below.
  ASSERT_EQ(oids.size(), 3u);
  const std::string tokens[] = {a, b, c};
  // Voter and option share the index, so alice takes x, bob y and carol z, and every option ends
  // with one vote of three.
  for (int i = 0; i < 3; ++i) {
    Reply v = f.Post("/api/poll/vote", fmt::format(R"({{"pid":{},"oid":{}}})", pid, oids[i]), tokens[i]);
    ASSERT_EQ(v.Text("error_code"), "") << v.body;
  }
  HtmlDoc voted(f.Get(fmt::format("/post/{}", pid), a).body);
  // One of three is 33.3 per cent, shown as 33 on each bar. The bars add up to 99, and no option
  // is raised to make up the rest.
  EXPECT_EQ(voted.Count("//progress[@value='33']"), 3u);
  EXPECT_EQ(voted.Count("//button[@class='tw-poll-vote' and @disabled]"), 3u) << "alice has voted";
  EXPECT_EQ(voted.Count("//div[contains(@class,'tw-poll-option') and contains(@class,'mine')]"), 1u);
  EXPECT_EQ(voted.Count("//div[@class='tw-poll-voters']/a"), 3u);
  EXPECT_EQ(voted.Count("//span[@class='tw-poll-choice']"), 0u) << "choices are not shown";
  HtmlDoc anon(f.Get(fmt::format("/post/{}", pid)).body);
  // The buttons are still there for an anonymous visitor, but disabled, since a vote needs an
  // account.
  EXPECT_EQ(anon.Count("//button[@class='tw-poll-vote' and @disabled]"), 3u);
  // With choices shown, each voter carries the option's text; with names
  // hidden no voters are listed, even with choices on.
  struct Flags {
    std::string json;
    size_t voters;
    std::string choice;
  } flags[] = {{R"("poll_show_name":true,"poll_show_choice":true)", 1, "(y)"},
               {R"("poll_show_name":false,"poll_show_choice":true)", 0, ""}};
  for (const auto& fl : flags) {
    SCOPED_TRACE(fl.json);
    // NewPost joins this text into the JSON body as further members, so it has no braces, and the
    // literal ends with a comma for the flags to follow.
    const uint64_t p2 = NewPost(f, a, hid, "Vote 2", "?", R"("post_type":1,"poll_options":["x","y"],)" + fl.json);
    HtmlDoc opts(f.Get(fmt::format("/post/{}", p2), b).body);
    // The second button belongs to "y", which is why the choice expected in the table reads "(y)".
    // The parentheses count buttons across the document, not within each option.
    const std::string oid = opts.Attr("(//button[@class='tw-poll-vote'])[2]", "data-oid");
    ASSERT_EQ(f.Post("/api/poll/vote", fmt::format(R"({{"pid":{},"oid":{}}})", p2, oid), b).Text("error_code"), "");
    // Fetched without a session: the voters' names depend on the poll's flags and not on who is
    // looking.
    HtmlDoc shown(f.Get(fmt::format("/post/{}", p2)).body);
    EXPECT_EQ(shown.Count("//div[@class='tw-poll-voters']/a"), fl.voters);
    EXPECT_EQ(shown.Text("//span[@class='tw-poll-choice']"), fl.choice);
  }
}

TEST_F(Pages, FragmentFormsTargetsAndCheckOrder) {
  const uint64_t hid = NewBoard(f, "B", "");
  const uint64_t pid = NewPost(f, a, hid, "T", "c");
  const std::string spid = std::to_string(pid);
  // The rows run in order against one server and share its state. The "profile saved" row really
  // renames alice, which is checked after the loop, while the refused rows must leave nothing
  // behind.
  struct Case {
    std::string name, path;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string token;
    std::string target, body;
  } cases[] = {
      {"reply anonymous", "/api/htmx/reply/new", {{"pid", spid}, {"content", "x"}}, "", "#reply-error", "<span>请先登录</span>"},
      {"reply blanks", "/api/htmx/reply/new", {{"pid", spid}, {"content", "   "}}, a, "#reply-error", "<span>回复内容不能为空</span>"},
      {"reply pid 0", "/api/htmx/reply/new", {{"pid", "0"}, {"content", "x"}}, a, "#reply-error", "<span>回复内容不能为空</span>"},
      {"reply no post", "/api/htmx/reply/new", {{"pid", "99999"}, {"content", "x"}}, a, "#reply-error", "<span>帖子不存在</span>"},
      {"signin empty", "/api/htmx/signin", {{"account", " "}, {"password", "x"}}, "", "#signin-error", "<span>请输入账号和密码</span>"},
      {"signin unknown", "/api/htmx/signin", {{"account", "nobody"}, {"password", "x"}}, "", "#signin-error", "<span>账号不存在</span>"},
      {"signin wrong", "/api/htmx/signin", {{"account", "alice"}, {"password", "wrong"}}, "", "#signin-error", "<span>密码错误</span>"},
      {"profile empty name", "/api/htmx/user/profile", {{"name", "  "}, {"shows", "s"}}, a, "#profile-error", "<span>名字不能为空</span>"},
      {"profile saved", "/api/htmx/user/profile", {{"name", "Alice <b>"}, {"shows", "hi"}}, a, "#profile-success", "<span>资料已保存</span>"},
      // The password checks run in the given order: the confirmation before the length.
      {"password missing", "/api/htmx/user/password", {{"current", "secret-1"}, {"new_password", "abcdef"}}, a, "#password-error", "<span>请填写所有必填项</span>"},
      {"password mismatch short", "/api/htmx/user/password", {{"current", "x"}, {"new_password", "abc"}, {"confirm_password", "abd"}}, a, "#password-error", "<span>两次输入的密码不一致</span>"},
      {"password short", "/api/htmx/user/password", {{"current", "x"}, {"new_password", "abcde"}, {"confirm_password", "abcde"}}, a, "#password-error", "<span>密码至少需要 6 个字符</span>"},
      {"password wrong current", "/api/htmx/user/password", {{"current", "nope"}, {"new_password", "abcdef"}, {"confirm_password", "abcdef"}}, a, "#password-error", "<span>当前密码错误</span>"},
  };
  // Some rows break several rules at once to fix the order of the checks. With current "x" and
  // "abc" against "abd", the answer is the mismatch. With "abcde" twice, the same wrong current
  // password gives the length message, so the length is checked before the stored password.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Form(f, c.path, c.fields, c.token);
    // Refusals also answer 200, because htmx by default does not swap in the body of an error
    // status and the message would not be shown.
    EXPECT_EQ(r.status, 200);
    // HX-Retarget makes htmx put the answer into this element in place of the target the form
    // names, so one form can show either a message or its normal result.
    EXPECT_EQ(r.Header("HX-Retarget"), c.target);
    EXPECT_EQ(r.Header("HX-Reswap"), "innerHTML");
    EXPECT_EQ(r.body, c.body);
  }
  // The stored hash did not change on a refusal; the signature was saved
  // with the name, which shows escaped.
  EXPECT_EQ(f.SignIn("alice", Md5("secret-1")).Text("error_code"), "");
  EXPECT_EQ(HtmlDoc(f.Get(fmt::format("/u/{}", alice)).body).Text("//div[@id='profile']//h1"), "Alice <b>");

  // A reply: the card fragment, with the post's counter raised.
  Reply card = Form(f, "/api/htmx/reply/new", {{"pid", spid}, {"content", "  **hi** <script>x()</script>  "}}, a);
  ASSERT_EQ(card.status, 200) << card.body;
  // No new target on success: the card goes where the form itself says.
  EXPECT_EQ(card.Header("HX-Retarget"), "");
  HtmlDoc cardDoc(card.body);
  EXPECT_EQ(cardDoc.Count("//div[contains(@class,'tw-reply')]//strong"), 1u);
  EXPECT_EQ(cardDoc.Count("//script"), 0u);
  EXPECT_EQ(cardDoc.Count("//button[contains(@class,'tw-reply-delete')]"), 1u);
  // The refused replies in the table must not have been counted, so the value is exactly this one
  // reply.
  EXPECT_EQ(f.SqlCount(fmt::format("SELECT reply_count FROM tw_post WHERE pid = {}", pid)), 1);
  // The stored text is the trimmed Markdown source with its script tag intact. Escaping happens
  // when it is rendered, not when it is saved.
  EXPECT_EQ(f.SqlCount(fmt::format("SELECT COUNT(*) FROM tw_reply WHERE pid = {} AND content = '**hi** <script>x()</script>'", pid)), 1);

  // Sign-in: a target of this site is followed, any other gives "/".
  struct Target {
    std::string sent, want;
  } targets[] = {{"/post/5", "/post/5"}, {"", "/"}, {"post/5", "/"}, {"//evil.example", "/"}, {"/\\evil", "/"}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.sent);
    Reply r = Form(f, "/api/htmx/signin", {{"account", "alice"}, {"password", "secret-1"}, {"redirect", t.sent}});
    EXPECT_EQ(r.status, 200);
    // The target travels in HX-Redirect with status 200, since the browser would follow a 302
    // inside the background request and the page itself would not move.
    EXPECT_EQ(r.Header("HX-Redirect"), t.want);
    EXPECT_NE(std::string(r.Header("Set-Cookie")).find("tw_session="), std::string::npos);
  }
  // A stored hash in capitals still matches.
  f.Sql("UPDATE vorn_user SET password = UPPER(password) WHERE uid = ?", {bob});
  EXPECT_EQ(Form(f, "/api/htmx/signin", {{"account", "bob"}, {"password", "secret-1"}}).Header("HX-Redirect"), "/");

  // The password form changes the hash; the old password stops working.
  Reply changed = Form(f, "/api/htmx/user/password",
                       {{"current", "secret-1"}, {"new_password", "secret-2"}, {"confirm_password", "secret-2"}}, a);
  EXPECT_EQ(changed.Header("HX-Retarget"), "#password-success");
  EXPECT_EQ(changed.body, "<span>密码已修改</span>");
  // The password change comes after the sign-in cases because those still use secret-1 for alice.
  EXPECT_EQ(f.SignIn("alice", Md5("secret-1")).Text("error_code"), "ERR_PASSWORD_WRONG");
  EXPECT_EQ(f.SignIn("alice", Md5("secret-2")).Text("error_code"), "");

  // Behind the account guard an anonymous caller gets the JSON 401.
  Reply anon = Form(f, "/api/htmx/user/profile", {{"name", "x"}});
  // Unlike the reply form, which answers an anonymous caller with a fragment and status 200, this
  // route is stopped before its own handling.
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, R"({"success":false,"error_code":"ERR_UNAUTHORIZED"})");
  // No sign-up inside the server.
  EXPECT_EQ(Form(f, "/api/htmx/signup", {{"account", "x"}}).status, 404);
  // Values may also come in the query.
  Reply query = f.Do("POST", "/api/htmx/signin?account=alice&password=bad", "", {{"HX-Request", "true"}});
  EXPECT_EQ(query.body, "<span>密码错误</span>");
}

// The requests carry no session, so an anonymous visitor can keep a theme too. A name is judged by
// its characters and not by whether the theme exists, as "nosuch" is accepted. The \r\n in the raw
// string is turned into real line breaks by JSON decoding, which in a cookie would start a new
// header line. Max-Age is 365 days of 86400 seconds.
TEST_F(Pages, ThemePreferenceCookie) {
  struct Case {
    std::string body, want, cookie;
  } cases[] = {
      {R"({"theme":"dark"})", R"({"success":true})", "tw_theme=dark; Path=/; Max-Age=31536000; SameSite=Lax"},
      {R"({"theme":"nosuch"})", R"({"success":true})", "tw_theme=nosuch; Path=/; Max-Age=31536000; SameSite=Lax"},
      {R"({"theme":"a.b"})", R"({"success":false,"error_code":"ERR_INVALID_THEME"})", ""},
      {R"({"theme":"a/b"})", R"({"success":false,"error_code":"ERR_INVALID_THEME"})", ""},
      {R"({"theme":""})", R"({"success":false,"error_code":"ERR_INVALID_THEME"})", ""},
      {R"({"theme":"x;y"})", R"({"success":false,"error_code":"ERR_INVALID_THEME"})", ""},
      {R"({"theme":"x\r\nSet-Cookie: a=b"})", R"({"success":false,"error_code":"ERR_INVALID_THEME"})", ""},
      {"not json", R"({"success":false})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = f.Post("/api/user/theme", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.want);
    // The refused rows expect an empty string here, so a refusal must not set a cookie at all.
    EXPECT_EQ(r.Header("Set-Cookie"), c.cookie);
  }
}

TEST(PagesFrame, MissingTemplatesAnswerTheExact500UntilRestored) {
  Forum f;
  ASSERT_NO_FATAL_FAILURE(f.Start());
  const fs::path html = fs::path(f.server.Folder()) / "public/tarnwick/themes/light/html";
  const fs::path away = fs::path(f.server.Folder()) / "html-away";
  // The folder is moved while the server runs, with no restart, so the 500 must come from the next
  // request. The new place is inside the server's own folder, which lets the rename below put it
  // back.
  fs::rename(html, away);
  Reply r = f.Get("/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "模板加载失败，请确认主题目录 themes/light/html/ 已存在");
  Reply frag = f.Do("GET", "/search?q=x", "", {{"HX-Request", "true"}});
  EXPECT_EQ(frag.status, 500);
  // A fragment request gets a short text of its own in place of the full page's message.
  EXPECT_EQ(frag.body, "template error");
  fs::rename(away, html);
  EXPECT_EQ(f.Get("/").status, 200);

  // A template that names a field its record lacks: the page is not sent.
  std::ofstream(html / "zz_broken.html") << R"({{define "settings-page"}}<p>{{.Nope}}</p>{{end}})";
  // The stream above is a temporary, closed at the end of its statement, so the file is complete
  // on disk before the server starts again and reads its templates.
  ASSERT_EQ(f.server.Restart(), "");
  ASSERT_TRUE(AcceptsWithin(f.server.Ports().tarnwick, 20s));
  // The settings page sends anonymous visitors to sign in, so a user is needed to reach the broken
  // template at all.
  f.NewUser("alice");
  Reply broken = f.Get("/settings", f.Token("alice"));
  EXPECT_EQ(broken.status, 500);
  EXPECT_TRUE(broken.body.starts_with("模板渲染失败: ")) << broken.body;
  // The <p> stands before the missing field in the template. If output were sent while rendering,
  // it would already be in the body, so the page must be finished before anything is sent.
  EXPECT_EQ(broken.body.find("<p>"), std::string::npos);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// "2006-01-02T15:04:05Z" of an RFC 3339 text with any offset.
std::string UtcText(const std::string& rfc3339) {
  // The fraction of a second is cut and the offset removed, so 2024-05-01T08:00:00.5+08:00 gives
  // 2024-05-01T00:00:00Z. A text that cannot be parsed is recorded as a failure and gives an empty
  // string, so the test goes on.
  auto t = comm::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? comm::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t), true) : "";
}

std::string UtcDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 mean May 2024.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TEST(PagesSearchEngine, CanonicalStructuredDataSitemapAndRobots) {
  ServerOptions opts;
  opts.ini["tarnwick"]["site_url"] = "https://forum.example//";
  opts.env["KESTROVA_TEST_SEAMS"] = "forumseo";
  Forum f(opts);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  f.NewUser("alice");
  const std::string a = f.Token("alice");
  const uint64_t hid = NewBoard(f, "B&B", "");
  // The title gathers what can break a JSON string or a script element: a quote, a backslash, a
  // closing script tag and the start of an HTML comment followed by a script tag.
  const std::string title = "A \"q\" \\ </script> <!--<script> x";
  const uint64_t pid = NewPost(f, a, hid, title, "hello **world**");
  ASSERT_NE(pid, 0u);
  // The reply gives the post a last reply time and a comment count of one, both of which appear in
  // the structured data.
  ASSERT_EQ(f.Post("/api/reply/new", fmt::format(R"({{"pid":{},"content":"r"}})", pid), a).Text("error_code"), "");
  Reply detail = f.Post("/api/post/detail", fmt::format(R"({{"pid":{}}})", pid));
  const boost::json::value detailJson = J(detail);
  // stored refers into detailJson, which therefore has to be a named variable that outlives it.
  const auto& stored = detailJson.at("post");
  // The times are taken from the API and not from the clock, so the expected documents can be
  // compared to the second. They are turned into UTC because that is how the pages write them.
  const std::string created = UtcText(std::string(stored.at("created_at").as_string()));
  const std::string replied = UtcText(std::string(stored.at("last_reply_at").as_string()));

  // Home page: the site address with its trailing "/" removed, then one "/".
  HtmlDoc home(f.Get("/").body);
  EXPECT_EQ(home.Attr("//link[@rel='canonical']", "href"), "https://forum.example/");
  ASSERT_EQ(home.Count("//script[@type='application/ld+json']"), 1u);
  // The whole text is compared, line breaks and spaces included, so a change in the template's
  // layout fails here too.
  EXPECT_EQ(home.Text("//script[@type='application/ld+json']"),
            "{\n"
            "  \"@context\":\"https://schema.org\",\n"
            "  \"@type\":\"WebSite\",\n"
            "  \"name\":\"Tarnwick\",\n"
            "  \"url\":\"https://forum.example\",\"description\":\"知识分享平台\",\n"
            "  \"potentialAction\":{\n"
            "    \"@type\":\"SearchAction\",\n"
            "    \"target\":{\"@type\":\"EntryPoint\",\"urlTemplate\":\"https://forum.example/?q={search_term_string}\"},\n"
            "    \"query-input\":\"required name=search_term_string\"\n"
            "  }\n"
            "}");

  // A board page: its address, never structured data; letters in the id
  // give the home page's.
  HtmlDoc board(f.Get(fmt::format("/h/{}", hid)).body);
  EXPECT_EQ(board.Attr("//link[@rel='canonical']", "href"), fmt::format("https://forum.example/h/{}", hid));
  EXPECT_EQ(board.Count("//script[@type='application/ld+json']"), 0u);
  EXPECT_EQ(HtmlDoc(f.Get("/h/abc").body).Attr("//link[@rel='canonical']", "href"), "https://forum.example/");

  // A post page: the title's quote, backslash, "</script>" and "<!--" are
  // escaped, so each document stays inside its own element.
  const std::string escaped = "A \\\"q\\\" \\\\ <\\/script> \\u003c!--<script> x";
  const std::string postURL = fmt::format("https://forum.example/post/{}", pid);
  Reply page = f.Get(fmt::format("/post/{}", pid));
  HtmlDoc post(page.body);
  EXPECT_EQ(post.Attr("//link[@rel='canonical']", "href"), postURL);
  ASSERT_EQ(post.Count("//script[@type='application/ld+json']"), 2u) << page.body;
  EXPECT_EQ(post.Text("(//script[@type='application/ld+json'])[1]"),
            "{\n"
            "  \"@context\":\"https://schema.org\",\n"
            "  \"@type\":\"DiscussionForumPosting\",\n"
            "  \"headline\":\"" + escaped + "\",\"description\":\"hello world\",\n"
            "  \"url\":\"" + postURL + "\",\n"
            "  \"datePublished\":\"" + created + "\",\n"
            "  \"dateModified\":\"" + replied + "\",\n"
            "  \"author\":{\n"
            "    \"@type\":\"Person\",\n"
            "    \"name\":\"alice-name\"\n"
            "  },\n"
            "  \"publisher\":{\n"
            "    \"@type\":\"Organization\",\n"
            "    \"name\":\"Tarnwick\",\n"
            "    \"url\":\"https://forum.example\"\n"
            "  },\n"
            "  \"commentCount\":1,\n"
            "  \"interactionStatistic\":{\n"
            "    \"@type\":\"InteractionCounter\",\n"
            "    \"interactionType\":\"https://schema.org/CommentAction\",\n"
            "    \"userInteractionCount\":1\n"
            "  }\n"
            "}");
  // The board name keeps its plain & because HTML does not decode entities inside a script
  // element, so &amp; would become part of the name.
  EXPECT_EQ(post.Text("(//script[@type='application/ld+json'])[2]"),
            "{\n"
            "  \"@context\":\"https://schema.org\",\n"
            "  \"@type\":\"BreadcrumbList\",\n"
            "  \"itemListElement\":[{\"@type\":\"ListItem\",\"position\":1,\"name\":\"首页\",\"item\":\"https://forum.example/\"},"
            "{\"@type\":\"ListItem\",\"position\":2,\"name\":\"B&B\",\"item\":\"https://forum.example/h/" +
                std::to_string(hid) +
                "\"},"
                "{\"@type\":\"ListItem\",\"position\":3,\"name\":\"" + escaped + "\",\"item\":\"" + postURL +
                "\"}]\n"
                "}");
  // The rest of the page is still there after the documents.
  EXPECT_EQ(post.Text("//h1[@class='tw-post-heading']"), title);
  EXPECT_EQ(post.Count("//footer"), 1u);
  ExpectOnlyOurScripts(post);

  // The sitemap: home, every board, the posts.
  Reply map = f.Get("/sitemap.xml");
  ASSERT_EQ(map.status, 200) << map.body;
  EXPECT_EQ(map.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(map.Header("Cache-Control"), "public, max-age=3600");
  const std::string today = UtcDate(std::chrono::system_clock::now());
  // Builds one url element with the exact indentation of the sitemap, so the complete body can be
  // compared below.
  auto entry = [](const std::string& loc, const std::string& date, const char* freq, const char* prio) {
    return fmt::format("  <url>\n    <loc>{}</loc>\n    <lastmod>{}</lastmod>\n    <changefreq>{}</changefreq>\n"
                       "    <priority>{}</priority>\n  </url>\n",
                       loc, date, freq, prio);
  };
  // Home and the boards carry today's date, while a post carries the date of its last reply. The
  // first ten characters of 2024-05-01T00:00:00Z are the date alone.
  EXPECT_EQ(map.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n" +
                          entry("https://forum.example/", today, "daily", "1.0") +
                          entry(fmt::format("https://forum.example/h/{}", hid), today, "daily", "0.8") +
                          entry(postURL, replied.substr(0, 10), "weekly", "0.6") + "</urlset>");

  Reply robots = f.Get("/robots.txt");
  // The Sitemap line uses the configured address without its trailing slashes, as the canonical
  // links do.
  EXPECT_EQ(robots.body,
            "User-agent: *\nAllow: /\nAllow: /h/\nAllow: /post/\n\nDisallow: /admin\nDisallow: /admin/\n"
            "Disallow: /api/\nDisallow: /signin\nDisallow: /signup\nDisallow: /settings\nDisallow: /sso/\n"
            "Disallow: /uploads/\n\nSitemap: https://forum.example/sitemap.xml\n");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The dark theme ships with templates of its own, so the administrators can
// make it the site theme; pages then link its style sheet.
TEST(PagesFrame, DarkSiteTheme) {
  ServerOptions opts;
  opts.ini["tarnwick"]["admin_uid"] = "1000";
  Forum f(opts);
  ASSERT_NO_FATAL_FAILURE(f.Start());
  // The administrator's uid has to be in the configuration before the server starts, so the test
  // relies on the first registered user getting 1000 and checks it here.
  ASSERT_EQ(f.NewUser("alice"), 1000u);
  const std::string a = f.Token("alice");
  EXPECT_EQ(f.Post("/api/admin/site/theme", R"({"theme":"dark"})", a).body, R"({"success":true})");
  for (const char* path : {"/", "/search?q=x", "/signin"}) {
    SCOPED_TRACE(path);
    // Fetched with neither a session nor a theme cookie, so the dark style sheet can only come
    // from the site setting made above.
    Reply r = f.Get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    HtmlDoc doc(r.body);
    EXPECT_EQ(doc.Attr("//link[@id='tw-theme-css']", "href"), "/themes/dark/theme.css");
    EXPECT_EQ(doc.Attr("//link[@id='tw-theme-css']", "data-site-theme"), "dark");
  }
  Reply css = f.Get("/themes/dark/theme.css");
  EXPECT_EQ(css.status, 200);
  // Looks for a colour and a rule in the sheet itself, so that an error page or an empty file sent
  // with status 200 does not pass.
  EXPECT_NE(css.body.find("--tw-bg: #15181d"), std::string::npos);
  EXPECT_NE(css.body.find(".md-code-block"), std::string::npos);
}

}  // namespace
}  // namespace e2e
