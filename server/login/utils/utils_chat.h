// Messages: sending (POST /api/v12/kernel/data) and actions on sent messages
// (recall, edit, delete; POST /api/v12/kernel/message/action and its content
// sync). Messages enter the system only here: each is stored, then its
// packet is handed to the Kernel's push operations for the receivers' live
// connections and the sender's other connections; receivers without a
// connection get a push notification, and the message web hook is told.
//
// Status values of an action: 64 recall, 128 edit, 256 delete, 512 content
// update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_json.h"
#include "server/kernel/group_list.h"
#include "server/protocol/ptl_protocol.h"

namespace login {

inline constexpr uint32_t kActionRecall = 64;
inline constexpr uint32_t kActionEdit = 128;
inline constexpr uint32_t kActionDelete = 256;
inline constexpr uint32_t kActionContentSync = 512;

// ---- sending ----

// The whole send of one message; the reply object.
comm::Any ProcessKernelData(const comm::Any& body);

// The new-message packet (20230605); null when it would pass the frame limit.
protocol::Frame BuildDataClientPacket(uint32_t clientMID, uint32_t groupGID, uint32_t sendUID, uint32_t recvUID,
                                      uint64_t refMID, uint64_t serverMID, uint32_t sendTime, uint32_t sendPost,
                                      uint32_t recvPost, std::string_view content, std::string_view mention);

// Every connection of the receiver and the sender's connections except
// socketID; an offline receiver gets a push notification.
void forwardUserMessage(uint32_t sendUID, uint32_t recvUID, uint32_t socketID, uint64_t serverMID,
                        const protocol::Frame& packet, const std::string& pushtext, uint32_t dataAction);
// Every unmuted member's connections and the sender's except socketID.
void forwardGroupMessage(uint32_t groupGID, uint32_t sendUID, uint32_t socketID, const protocol::Frame& packet,
                         const std::string& mention, const std::string& pushtext);
// The group's members and muted members from the Kernel's cache, loaded from
// the database (and cached) when the cache has none; nullopt when there are
// none or they cannot be read.
std::optional<kernel::GroupMembers> getGroupMembersWithLoad(uint32_t groupGID);

// One notification through the push-relay client.
void SendPushNotification(uint32_t sendUID, uint32_t recvUID, std::string text, bool mute);
// Notifications for the mentioned members without a connection.
void ProcessMentionPush(uint32_t groupGID, uint32_t sendUID, const std::string& mention, const std::string& pushtext);

// The uids of a mention text: fields split at "+" and ",", trimmed; empty
// fields, "all", "4294967295", non-numbers and 0 skipped; order and
// repetitions kept.
std::vector<uint32_t> splitMentionUIDs(std::string_view text);
// "all" when the first everyone-field may stand (the switch
// [feature] mention_all_manager_only is off, or the sender is the owner or a
// manager), else the uids joined by "+".
std::string normalizeMention(uint32_t groupGID, uint32_t sendUID, std::string_view text);
// A plain member of a live group whose speaking ban is on.
bool isGroupBanSpeakFor(uint32_t groupGID, uint32_t uid);

// ---- actions ----

comm::Any ProcessMessageAction(const comm::Any& body);
// Status 512 updates a one-to-one message's content in the background; any
// status answers {"code":200,"action"} at once.
comm::Any ProcessMessageActionSync(const comm::Any& body);

// The action packet (20230609); null when it would pass the frame limit.
protocol::Frame BuildMessageActionPacket(uint32_t userUID, uint32_t groupGID, uint64_t serverMID, uint32_t sendUID,
                                         uint32_t recvUID, uint32_t sendPost, uint32_t recvPost, uint32_t status,
                                         bool bothSides, std::string_view content);

}  // namespace login
