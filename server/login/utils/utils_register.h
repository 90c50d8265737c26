// Self-registration: whether sign-up is open (with the departments a new
// user may choose in office mode), and the sign-up itself.
#pragma once

#include "server/comm/comm_json.h"
#include "server/login/utils/utils_reply.h"

namespace login {

// Registration results ("result").
inline constexpr int kRegisterFailed = 0;
inline constexpr int kRegisterOK = 1;
inline constexpr int kRegisterBadDept = 97;
inline constexpr int kRegisterClosed = 98;
inline constexpr int kRegisterTaken = 99;

// Body: action. Closed: {"code":200, "action", "switch":0}. Open: {"code":
// 200, "action", "switch":1, "config", "base64Data": the department list in
// office mode} compressed.
WorkerReply ProcessRegisterInit(const comm::Any& body);
// Body: action, account, nickname, password, deptid. {"code":200, "action",
// "result", "account"} compressed; missing fields (while sign-up is open)
// answer {"code":400, "msg"}.
//
// A new account needing approval is created with its rights (login right
// off) and its pending row in one transaction: any failure leaves no user
// and answers result 0. Otherwise market mode gives it the automatic
// friends, and office mode places it in its department and tells every
// connected client.
WorkerReply ProcessRegisterNew(const comm::Any& body);

}  // namespace login
