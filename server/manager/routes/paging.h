// Paging of the console's list routes: "page" (missing, not a number or
// below 1 gives 1) and "pageSize" (outside 1..100 gives 20), as used.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/http/request.h"
#include "server/comm/comm_textfmt.h"

namespace manager {

struct Paging {
  int64_t page = 1;
  int64_t pageSize = 20;
};

inline Paging ReadPaging(const platform::http::Request& req) {
  Paging p;
  p.page = std::max<int64_t>(1, comm::Atoi(req.Query("page")).value_or(1));
  p.pageSize = comm::Atoi(req.Query("pageSize")).value_or(20);
  if (p.pageSize < 1 || p.pageSize > 100) p.pageSize = 20;
  // A page so far out that its offset would not fit is the last one that does.
  p.page = std::min<int64_t>(p.page, std::numeric_limits<int64_t>::max() / p.pageSize);
  return p;
}

}  // namespace manager
