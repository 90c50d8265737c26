// The Login service's failure envelope: the code of each error kind and the
// reply bytes of each route family's text key.
#include "server/login/utils/utils_reply.h"

#include <gtest/gtest.h>

namespace login {
namespace {

using comm::Error;
using comm::ErrorKind;

TEST(FailureReplies, CodesByKindWithRouteRowsFirst) {
  struct Case {
    Error err;
    int want;
    int wantWithRow;  // with the route row {NotFound, 200}
  } cases[] = {
      {Error::Invalid("bad"), 400, 400},
      {Error::NotFound("gone"), 404, 200},
      {Error::Duplicate("taken"), 409, 409},
      {Error::Unavailable("down"), 500, 500},
      {Error::Internal("disk"), 500, 500},
      {Error("plain"), 500, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(FailureCode(c.err), c.want);
    EXPECT_EQ(FailureCode(c.err, {{ErrorKind::NotFound, 200}}), c.wantWithRow);
  }
}

TEST(FailureReplies, EnvelopeBytes) {
  struct Case {
    comm::Any reply;
    const char* want;
  } cases[] = {
      {FailureReply(403, 7, TextKey::kError, "group is full"), R"({"action":7,"code":403,"error":"group is full"})"},
      {FailureReply(400, std::nullopt, TextKey::kMsg, "invalid json"), R"({"code":400,"msg":"invalid json"})"},
      {FailureReply(404, 0, TextKey::kMessage, "User not found"), R"({"action":0,"code":404,"message":"User not found"})"},
      {FailureReply(Error::Duplicate("exists <x>"), 3, TextKey::kError),
       R"({"action":3,"code":409,"error":"exists \u003cx\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*EncodeReply(c.reply), c.want);
}

}  // namespace
}  // namespace login
