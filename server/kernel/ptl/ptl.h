// Every body of the Kernel's client TCP protocol.
#pragma once

#include "server/kernel/ptl/ptl_imp_cmd.h"
#include "server/kernel/ptl/ptl_imp_data.h"
#include "server/kernel/ptl/ptl_imp_login.h"
#include "server/kernel/ptl/ptl_imp_market.h"
#include "server/kernel/ptl/ptl_imp_state.h"
#include "server/kernel/ptl/ptl_imp_status.h"
#include "server/kernel/ptl/ptl_imp_sync_group.h"
#include "server/kernel/ptl/ptl_imp_sync_user.h"
#include "server/kernel/ptl/ptl_imp_tesst.h"
