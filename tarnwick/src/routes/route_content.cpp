/*
 * Answers the JSON requests for help boards, posts, replies, polls and search. A handler decodes
 * its input, calls the dao functions and builds its reply from ptl::OK() plus fields, with the
 * item builders at the top shaping the rows. Changes to posts and replies take the acting user
 * from utils::CallerUID, not from the body, and editing or deleting compares that uid with the
 * stored author first. Lists gather the authors of a page and fetch their avatar versions in one
 * lookup. A post of type 1 is a poll, whose options are stored apart from the post.
 */
#include <set>

#include "server/comm/comm.h"
#include "server/comm/comm_textfmt.h"
#include "tarnwick/src/context/ctx.h"
#include "tarnwick/src/dao/dao_search.h"
#include "tarnwick/src/dao/dao_tarnwick.h"
#include "tarnwick/src/ptl/ptl.h"
#include "tarnwick/src/routes/routes.h"
#include "tarnwick/src/utils/utils_auth.h"
#include "tarnwick/src/utils/utils_common.h"
#include "tarnwick/src/utils/utils_markdown.h"

namespace tarnwick::routes {
namespace {

using comm::Any;
using platform::base::ErrorKind;

// Limits handed to the decoder for post_type, which PostNew later casts to int8_t; a value such as
// 300 would not survive that cast.
constexpr int64_t kI8Min = -128, kI8Max = 127;

Any helpItem(const dao::TarnwickHelp& h) {
  return Any::Record({{"hid", Any::Uint(h.HID)},
                      {"name", h.Name},
                      {"summary", h.Summary},
                      {"sort_order", Any::Uint(h.SortOrder)},
                      {"post_count", Any::Uint(h.PostCount)}});
}

// Avatar versions of the distinct authors, in one lookup.
template <class T>
std::map<uint64_t, int64_t> authorAvers(const std::vector<T>& rows) {
  std::vector<uint64_t> uids;
  std::set<uint64_t> seen;
  // insert() reports whether the uid is new, so authors 5, 9, 5 give the list 5, 9 in order of
  // first appearance.
  for (const auto& r : rows)
    if (seen.insert(r.UID).second) uids.push_back(r.UID);
  // An empty page needs no lookup.
  if (uids.empty()) return {};
  return Running()->Users->GetAverByUIDs(uids);
}

int64_t averOf(const std::map<uint64_t, int64_t>& m, uint64_t uid) {
  auto it = m.find(uid);
  // An author missing from the lookup gets version 0, so the row is still listed.
  return it == m.end() ? 0 : it->second;
}

// The avatar version comes in from outside because the lists fetch it for the whole page at once;
// the author's name is asked for here, row by row.
Any postItem(const dao::TarnwickPost& p, int64_t aver) {
  return Any::Record({{"pid", Any::Uint(p.PID)},
                      {"hid", Any::Uint(p.HID)},
                      {"title", p.Title},
                      {"author_uid", Any::Uint(p.UID)},
                      {"author_name", utils::GetUserName(p.UID)},
                      {"author_aver", Any::I64(aver)},
                      {"created_at", ptl::Time(p.CreatedAt)},
                      {"last_reply_at", ptl::Time(p.LastReplyAt)},
                      {"reply_count", Any::Uint(p.ReplyCount)},
                      {"view_count", Any::Uint(p.ViewCount)},
                      {"is_pinned", p.IsPinned == 1},
                      {"post_type", static_cast<signed char>(p.PostType)}});
}

// Carries both the raw text and the rendered HTML.
Any replyItem(const dao::TarnwickReply& r, int64_t aver) {
  Any item = Any::Record({{"rid", Any::Uint(r.RID)},
                          {"pid", Any::Uint(r.PID)},
                          {"content", r.Content},
                          {"content_html", utils::RenderMarkdown(r.Content)},
                          {"author_uid", Any::Uint(r.UID)},
                          {"author_name", utils::GetUserName(r.UID)},
                          {"author_aver", Any::I64(aver)}});
  // The key is left out when the reply answers no other one; it is not sent as null.
  if (r.ReplyToPID) item.Add("reply_to_pid", Any::Uint(*r.ReplyToPID));
  item.Add("created_at", ptl::Time(r.CreatedAt));
  return item;
}

Any pollOptions(const std::vector<dao::TarnwickPollOption>& opts) {
  Any list = Any::Array();
  for (const auto& o : opts) {
    list.push_back(Any::Record({{"oid", Any::Uint(o.OID)}, {"text", o.Text}, {"vote_count", Any::Uint(o.VoteCount)}}));
  }
  return list;
}

// Entries trimmed of white space, empty ones left out.
std::vector<std::string> filterNonEmpty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    std::string_view t = comm::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// A JSON list of texts (null or absent: none); false for any other value.
bool textList(const Any& v, std::vector<std::string>* out) {
  // Leaves *out as it is, so a request without poll options gives an empty list, not an error.
  if (v.IsNull()) return true;
  if (!v.IsArray()) return false;
  // Texts are added as they are checked: for ["a", 3] the "a" is already in *out when false comes
  // back. A caller must drop the list on false.
  for (const Any& item : v.Items()) {
    if (!item.IsString()) return false;
    out->push_back(item.AsString());
  }
  return true;
}

// Pages count from 1, so 0, which is also what the callers start from, and negative numbers give
// page 1. The cap of 1 << 30 is applied before the cast, so a huge page number still fits an int.
int clampPage(int64_t page) { return page < 1 ? 1 : static_cast<int>(std::min<int64_t>(page, 1 << 30)); }

}  // namespace

Response ListHelp(Request&) {
  auto helps = dao::ListHelps();
  if (!helps) return ptl::Fail(ptl::kErrDatabase, 500);
  Any items = Any::Array();
  for (const auto& h : *helps) items.push_back(helpItem(h));
  Any body = ptl::OK();
  body.Add("items", std::move(items));
  return ptl::Reply(body);
}

Response AdminHelpNew(Request& req) {
  std::string name, summary;
  uint64_t sortOrder = 0;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Text("name", &name).Text("summary", &summary).Uint("sort_order", &sortOrder))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  // The create calls return a result that is true on success, while the update and delete calls
  // below return an error that is true on failure. That is why the tests here and there are the
  // opposite of each other.
  auto hid = dao::CreateHelp(name, summary, sortOrder);
  if (!hid) return ptl::Fail(ptl::kErrDatabase, 500);
  Any body = ptl::OK();
  body.Add("hid", Any::Uint(*hid));
  return ptl::Reply(body);
}

Response AdminHelpEdit(Request& req) {
  uint64_t hid = 0, sortOrder = 0;
  std::string name, summary;
  if (!ptl::DecodeJSON(req, comm::JsonRecord()
                                .Uint("hid", &hid)
                                .Text("name", &name)
                                .Text("summary", &summary)
                                .Uint("sort_order", &sortOrder))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  // All the fields go to the update as decoded; nothing is merged with the stored row here.
  if (dao::UpdateHelp(hid, name, summary, sortOrder)) return ptl::Fail(ptl::kErrDatabase, 500);
  return ptl::Reply(ptl::OK());
}

Response AdminHelpDelete(Request& req) {
  uint64_t hid = 0;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("hid", &hid))) return ptl::Fail(ptl::kErrInvalidJSON);
  if (dao::DeleteHelp(hid)) return ptl::Fail(ptl::kErrDatabase, 500);
  return ptl::Reply(ptl::OK());
}

Response ListPost(Request& req) {
  uint64_t hid = 0;
  int64_t page = 0, size = 0;
  // An unreadable body lists the first page of every board.
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("hid", &hid).Int("page", &page).Int("page_size", &size))) {
    // Decoding may have filled some of the values before it failed, so they are all set back
    // together.
    hid = 0;
    page = size = 0;
  }
  const int pg = clampPage(page);
  // A size outside 1..50 becomes 20 and is not cut to the nearest limit: 50 stays 50, 51 gives 20.
  const int sz = size < 1 || size > 50 ? 20 : static_cast<int>(size);
  std::optional<dao::TarnwickHelp> help;
  platform::base::Result<dao::PostPage> posts;
  if (hid != 0) {
    auto h = dao::GetHelpByID(hid);
    if (!h) return ptl::Fail(ptl::kErrDatabase, 500);
    // An unknown hid is not an error: help stays empty, the posts are still asked for, and the
    // reply just lacks the "help" field.
    help = *h;
    posts = dao::ListPostsByHID(hid, pg, sz);
  } else {
    posts = dao::ListAllPosts(pg, sz);
  }
  if (!posts) return ptl::Fail(ptl::kErrDatabase, 500);
  // One lookup for the whole page, done before the loop so that averOf only reads the map.
  auto avers = authorAvers(posts->Posts);
  Any items = Any::Array();
  for (const auto& p : posts->Posts) items.push_back(postItem(p, averOf(avers, p.UID)));
  Any body = ptl::OK();
  body.Add("items", std::move(items));
  body.Add("total", Any::I64(posts->Total));
  if (help) body.Add("help", helpItem(*help));
  return ptl::Reply(body);
}

Response PostNew(Request& req) {
  uint64_t hid = 0;
  std::string title, content;
  int64_t postType = 0;
  Any pollOptionsIn;
  bool showName = false, showChoice = false;
  std::vector<std::string> options;
  // The options arrive as a raw JSON value, so textList checks them as a second step, and only
  // when the rest has decoded. Either failure gives the same answer.
  if (!ptl::DecodeJSON(req, comm::JsonRecord()
                                .Uint("hid", &hid)
                                .Text("title", &title)
                                .Text("content", &content)
                                .Int("post_type", &postType, kI8Min, kI8Max)
                                .Value("poll_options", &pollOptionsIn)
                                .Bool("poll_show_name", &showName)
                                .Bool("poll_show_choice", &showChoice)) ||
      !textList(pollOptionsIn, &options)) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  // Only a poll looks at its options. Blank ones are dropped before counting, so ["a", " ", "b"]
  // passes with two and ["a", " "] is refused. This happens before anything is stored.
  if (postType == 1) {
    options = filterNonEmpty(options);
    if (options.size() < 2) return ptl::Fail(ptl::kErrPollOptionsTooFew);
  }
  // Choices are shown only together with names.
  const int8_t storedChoice = showChoice && showName ? 1 : 0;
  // The post has to be created before its options, because they are stored under the new pid.
  auto pid = dao::CreatePost(hid, utils::CallerUID(req), title, content, static_cast<int8_t>(postType),
                             showName ? 1 : 0, storedChoice);
  if (!pid) return ptl::Fail(ptl::kErrDatabase, 500);
  // If the options cannot be stored, the post is taken out again so that no poll without options
  // stays behind. The caller gets the database error whether or not that removal works.
  if (postType == 1 && dao::CreatePollOptions(*pid, options)) {
    (void)dao::AdminDeletePost(*pid);
    return ptl::Fail(ptl::kErrDatabase, 500);
  }
  Any body = ptl::OK();
  body.Add("pid", Any::Uint(*pid));
  return ptl::Reply(body);
}

Response PostDetail(Request& req) {
  uint64_t pid = 0;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid))) return ptl::Fail(ptl::kErrInvalidJSON);
  auto post = dao::GetPostByID(pid);
  if (!post) return ptl::Fail(ptl::kErrDatabase, 500);
  // The outer test above catches a failed query; this one catches a query that worked but found no
  // post.
  if (!*post) return ptl::Fail(ptl::kErrPostNotFound);
  const dao::TarnwickPost& p = **post;
  (void)dao::IncrementPostViewCount(pid);
  std::string helpName;
  // A board that is missing or cannot be read leaves the name empty; the post is shown all the
  // same.
  if (auto h = dao::GetHelpByID(p.HID); h && *h) helpName = (*h)->Name;
  auto deps = Running();
  // The same lookup the lists use, here for a single author.
  auto avers = deps->Users->GetAverByUIDs({p.UID});
  // The row was read before the view was counted, so 1 is added to include this visit: a stored 41
  // is answered as 42. The number goes up in the answer even if counting failed, since that result
  // is ignored.
  Any d = Any::Record({{"pid", Any::Uint(p.PID)},
                       {"hid", Any::Uint(p.HID)},
                       {"help_name", helpName},
                       {"title", p.Title},
                       {"content", p.Content},
                       {"content_html", utils::RenderMarkdown(p.Content)},
                       {"author_uid", Any::Uint(p.UID)},
                       {"author_name", utils::GetUserName(p.UID)},
                       {"author_aver", Any::I64(averOf(avers, p.UID))},
                       {"created_at", ptl::Time(p.CreatedAt)},
                       {"last_reply_at", ptl::Time(p.LastReplyAt)},
                       {"reply_count", Any::Uint(p.ReplyCount)},
                       {"view_count", Any::Uint(p.ViewCount + 1)},
                       {"is_pinned", p.IsPinned == 1},
                       {"post_type", static_cast<signed char>(p.PostType)}});
  // These defaults are what a post that is no poll sends, and also a poll whose data cannot be
  // read: empty lists and zeros, with the same fields present.
  Any options = Any::Array(), voters = Any::Array();
  uint64_t total = 0, mine = 0;
  if (p.PostType == 1) {
    // GetCurrentUID, not CallerUID, finds the viewer here. A visitor is passed on as uid 0.
    if (auto poll = dao::GetPollData(pid, utils::GetCurrentUID(req))) {
      options = pollOptions(poll->Options);
      total = poll->TotalVotes;
      mine = poll->MyVoteOID;
    }
  }
  // Voters are listed only when the poll shows names.
  if (p.PollShowName == 1) {
    if (auto votes = dao::GetPollVotes(pid)) {
      for (const auto& v : *votes) {
        auto u = deps->Users->GetByUID(v.UID);
        // A voter whose account cannot be loaded is skipped, so this list can be shorter than
        // total_votes.
        if (!u || !*u) continue;
        Any voter = Any::Record({{"uid", Any::Uint(v.UID)}, {"name", (*u)->Name}});
        // When the poll shows names but not choices, each voter carries oid 0, so the list tells
        // who voted but not for what.
        voter.Add("oid", Any::Uint(p.PollShowChoice == 1 ? v.OID : 0), true);
        voters.push_back(std::move(voter));
      }
    }
  }
  d.Add("poll_options", std::move(options), true);
  d.Add("total_votes", Any::Uint(total), true);
  d.Add("my_vote_oid", Any::Uint(mine), true);
  d.Add("poll_show_name", p.PollShowName == 1);
  d.Add("poll_show_choice", p.PollShowChoice == 1);
  d.Add("poll_voters", std::move(voters), true);
  Any body = ptl::OK();
  body.Add("post", std::move(d));
  return ptl::Reply(body);
}

Response PostEdit(Request& req) {
  uint64_t pid = 0, hid = 0;
  std::string title, content;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid).Uint("hid", &hid).Text("title", &title).Text("content", &content))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  auto post = dao::GetPostByID(pid);
  if (!post) return ptl::Fail(ptl::kErrDatabase, 500);
  if (!*post) return ptl::Fail(ptl::kErrPostNotFound);
  const uint64_t caller = utils::CallerUID(req);
  // Only the author may edit. The caller's uid is handed to UpdatePost as well.
  if ((*post)->UID != caller) return ptl::Fail(ptl::kErrForbidden, 403);
  // A hid of 0 keeps the post on its present board; any other value is passed on as the new one.
  if (hid == 0) hid = (*post)->HID;
  if (dao::UpdatePost(pid, caller, hid, title, content)) return ptl::Fail(ptl::kErrDatabase, 500);
  return ptl::Reply(ptl::OK());
}

Response PostDelete(Request& req) {
  uint64_t pid = 0;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid))) return ptl::Fail(ptl::kErrInvalidJSON);
  auto post = dao::GetPostByID(pid);
  if (!post) return ptl::Fail(ptl::kErrDatabase, 500);
  if (!*post) return ptl::Fail(ptl::kErrPostNotFound);
  const uint64_t caller = utils::CallerUID(req);
  // Same author test as in PostEdit. The post has to be loaded first, since the request carries
  // nothing but the pid.
  if ((*post)->UID != caller) return ptl::Fail(ptl::kErrForbidden, 403);
  if (dao::DeletePost(pid, caller)) return ptl::Fail(ptl::kErrDatabase, 500);
  return ptl::Reply(ptl::OK());
}

Response ListReply(Request& req) {
  uint64_t pid = 0;
  int64_t page = 0, size = 0;
  // Unlike ListPost, this needs a readable body, because there is no list of replies without a
  // pid.
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid).Int("page", &page).Int("page_size", &size))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  // Sizes outside 1..100 become 50, so 100 stays and 101 gives 50.
  const int sz = size < 1 || size > 100 ? 50 : static_cast<int>(size);
  auto replies = dao::ListRepliesByPID(pid, clampPage(page), sz);
  if (!replies) return ptl::Fail(ptl::kErrDatabase, 500);
  auto avers = authorAvers(replies->Replies);
  Any items = Any::Array();
  for (const auto& r : replies->Replies) items.push_back(replyItem(r, averOf(avers, r.UID)));
  Any body = ptl::OK();
  body.Add("items", std::move(items));
  body.Add("total", Any::I64(replies->Total));
  return ptl::Reply(body);
}

Response ReplyNew(Request& req) {
  uint64_t pid = 0;
  std::string content;
  // Optional, so that a request without reply_to_pid can be told from one that sends 0.
  std::optional<int64_t> replyTo;
  // The last argument, 0, is the lower limit for reply_to_pid. The cast to uint64_t further down
  // counts on it, as -1 would turn into the largest 64-bit number.
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid).Text("content", &content).Int("reply_to_pid", &replyTo, 0))) {
    return ptl::Fail(ptl::kErrInvalidJSON);
  }
  // Looked up only to refuse a reply to a post that does not exist; nothing else is read from it.
  auto post = dao::GetPostByID(pid);
  if (!post) return ptl::Fail(ptl::kErrDatabase, 500);
  if (!*post) return ptl::Fail(ptl::kErrPostNotFound);
  std::optional<uint64_t> to;
  if (replyTo) to = static_cast<uint64_t>(*replyTo);
  auto rid = dao::CreateReply(pid, utils::CallerUID(req), content, to);
  if (!rid) return ptl::Fail(ptl::kErrDatabase, 500);
  Any body = ptl::OK();
  body.Add("rid", Any::Uint(*rid));
  return ptl::Reply(body);
}

Response ReplyDelete(Request& req) {
  int64_t rid = 0;
  // An unreadable body and a rid of 0 get the same parameter error. The failures in this handler
  // name no HTTP status, unlike the 403 and 500 in PostDelete, so clients tell them apart by the
  // error code.
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Int("rid", &rid)) || rid == 0) return ptl::Fail(ptl::kErrParams);
  const auto id = static_cast<uint64_t>(rid);
  auto reply = dao::GetReplyByID(id);
  if (!reply) return ptl::Fail(ptl::kErrDB);
  if (!*reply) return ptl::Fail(ptl::kErrNotFound);
  const uint64_t caller = utils::CallerUID(req);
  if ((*reply)->UID != caller) return ptl::Fail(ptl::kErrForbidden);
  // The test is the reverse of the one on DeletePost: here a false result means failure.
  if (!dao::DeleteReplyAndUpdateCount(id, caller)) return ptl::Fail(ptl::kErrDB);
  return ptl::Reply(ptl::OK());
}

Response PollVote(Request& req) {
  uint64_t pid = 0, oid = 0;
  if (!ptl::DecodeJSON(req, comm::JsonRecord().Uint("pid", &pid).Uint("oid", &oid))) return ptl::Fail(ptl::kErrInvalidJSON);
  if (pid == 0 || oid == 0) return ptl::Fail(ptl::kErrInvalidParam);
  auto post = dao::GetPostByID(pid);
  // A failed query is answered like a missing post here, not as a database error.
  if (!post || !*post) return ptl::Fail(ptl::kErrPostNotFound);
  if ((*post)->PostType != 1) return ptl::Fail(ptl::kErrNotPoll);
  // No earlier vote or foreign option is looked for beforehand; SubmitVote reports both, and the
  // two error kinds are turned into their own codes. Anything else is a database failure.
  if (auto err = dao::SubmitVote(pid, utils::CallerUID(req), oid)) {
    if (err.Is(ErrorKind::Duplicate)) return ptl::Fail(ptl::kErrAlreadyVoted);
    if (err.Is(ErrorKind::Invalid)) return ptl::Fail(ptl::kErrInvalidOption);
    return ptl::Fail(ptl::kErrDatabase, 500);
  }
  Any body = ptl::OK();
  // Read after the vote is stored, for fresh counts. The uid is 0 because the reply has no field
  // for the caller's own choice. If this read fails the vote still stands, so the answer is OK
  // without the counts.
  if (auto poll = dao::GetPollData(pid, 0)) {
    body.Add("options", pollOptions(poll->Options), true);
    body.Add("total_votes", Any::Uint(poll->TotalVotes), true);
  }
  return ptl::Reply(body);
}

Response Search(Request& req) {
  const std::string q(req.Query("q"));
  Any body = ptl::OK();
  // An empty query never reaches the search; its answer has no page or keyword field.
  if (q.empty()) {
    body.Add("items", Any::Array());
    body.Add("total", Any::I64(0));
    return ptl::Reply(body);
  }
  auto hidParse = comm::ParseUint(req.Query("hid"));
  // Text that is no number or is out of range counts as 0, not as an error.
  const uint64_t hid = hidParse.ok && !hidParse.range ? hidParse.value : 0;
  auto pageParse = comm::ParseInt(req.Query("page"));
  // "abc" and a missing page give 1, and so does "-3", by way of clampPage.
  const int page = pageParse.ok && !pageParse.range ? clampPage(pageParse.value) : 1;
  auto found = dao::SearchPosts(q, hid, page, 20);
  if (!found) return ptl::Fail(ptl::kErrSearch, 500);
  Any items = Any::Array();
  // The rows already bring the author's name and avatar version, so no lookup of authors is needed
  // as in ListPost.
  for (const auto& s : found->Results) {
    items.push_back(Any::Record({{"pid", Any::Uint(s.PID)},
                                 {"hid", Any::Uint(s.HID)},
                                 {"help_name", s.HelpName},
                                 {"title", s.Title},
                                 {"snippet", s.Snippet},
                                 {"author_uid", Any::Uint(s.AuthorUID)},
                                 {"author_name", s.AuthorName},
                                 {"author_aver", Any::I64(s.AuthorAver)},
                                 {"reply_count", Any::Uint(s.ReplyCount)},
                                 {"view_count", Any::Uint(s.ViewCount)},
                                 {"created_at", ptl::Time(s.CreatedAt)}}));
  }
  body.Add("items", std::move(items));
  body.Add("total", Any::I64(found->Total));
  body.Add("page", Any::Int(page));
  body.Add("keyword", q);
  return ptl::Reply(body);
}

}  // namespace tarnwick::routes
