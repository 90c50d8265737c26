/*
 * Builds the channel list reply from the database rows, as one JSON map keyed by channel id that
 * goes out inside a FormReply.
 */
#include "server/login/utils/utils_channel.h"

#include <string>

#include "server/comm/comm_convert.h"
#include "server/db/dao_channel.h"

namespace login {

FormReply ProcessChannelList(const comm::Any& body) {
  // Made as a map up front, so the reply holds an object here even when the loop adds nothing.
  comm::Any channels = comm::Any::Map();
  if (auto list = db::GetChannelList()) {
    for (const db::Channel& c : *list) {
      // Map keys are text, so rid 7 is stored under "7" while the entry's own "rid" field keeps
      // the number.
      channels.Set(std::to_string(c.RID), comm::Any::Map({{"rid", c.RID},
                                                          {"rname", c.RName},
                                                          {"rurl", c.RUrl},
                                                          {"ricon", c.RIcon},
                                                          {"rorder", c.ROrder},
                                                          {"rpswd", c.RPswd},
                                                          {"ruid", c.RUid},
                                                          {"routlink", c.ROutLink}}));
    }
  }
  comm::Any reply = comm::Any::Map(
      {{"code", 200}, {"action", comm::GetIntValue(body, "action")}, {"channels", std::move(channels)}});
  return FormReply{std::move(reply)};
}

}  // namespace login
