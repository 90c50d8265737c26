// The relation snapshot: the compact binary picture of one user's world that
// a client receives at login, built anew on every call.
//
// Office mode (run_mode 0): header, departments, users, department
// memberships, the user's live groups, remarks, rights block, department
// rule, user rule. Market mode: header, then friends, groups and remarks
// (exactly four 0x00 bytes when the user has neither friend rows nor live
// groups), then the rights block. Header: organisation, sticker address, the
// user's name and signature. Every integer is little-endian, every text its
// UTF-8 bytes and 0x00, every list a u16 count (cut at 65535) and entries.
//
// Final form: the raw length as u32, then the raw bytes as one Brotli stream
// at quality 6 with the default window.
//
// A database error other than a missing row fails the whole build, so a
// client gets an empty snapshot rather than one whose lists are shifted or
// wrongly empty; a missing user row gives empty texts and a missing rights
// row the one-byte block.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sql/sql.h"
#include "server/comm/comm_error.h"
#include "server/db/mem_dept.h"
#include "server/protocol/ptl_protocol.h"

namespace db {

class RelationCache {
 public:
  // Builds the snapshot of the configured run mode for the user. diskRights:
  // send the eight cloud-drive rights (newer clients). On error the cache
  // stays empty.
  comm::Error CreateCacheFile(uint32_t uid, bool diskRights, Conn* conn = nullptr);
  // The number of bytes held (0 until a build succeeded).
  size_t GetLength() const { return data_.size(); }
  const Bytes& Data() const { return data_; }

 private:
  comm::Error createOfficeModeCache(uint32_t uid, bool diskRights, Conn& conn);
  comm::Error createMarketModeCache(uint32_t uid, bool diskRights, Conn& conn);
  // Compresses raw bytes into the final form; an empty input or output
  // leaves the cache as it was.
  comm::Error compressAndFinalize(const Bytes& raw, size_t rawLength);
  // The rule of the department or of its nearest ancestor with one, over
  // the departments read for the list; empty when there is none.
  static std::string getDeptPermission(int64_t did, const std::vector<Dept>& depts);

  Bytes data_;
};

RelationCache NewRelationCache();

// The parts of the snapshot alone.
comm::Result<Bytes> GenerateGroupListBuffer(uint32_t uid, Conn* conn = nullptr);
comm::Result<Bytes> GenerateUserListBuffer(Conn* conn = nullptr);
comm::Result<Bytes> GenerateDeptUserListBuffer(Conn* conn = nullptr);
comm::Result<Bytes> GenerateRemarkListBuffer(uint32_t uid, Conn* conn = nullptr);
comm::Result<Bytes> GenerateFriendListBuffer(uint32_t uid, Conn* conn = nullptr);
// 0x00 without a readable rights row; else 0x01 and 25 or 33 rights bytes.
Bytes GenerateUserPermissionBuffer(uint32_t uid, bool diskRights, Conn* conn = nullptr);
// The user's own rule as a text; no bytes when empty (no error) or when the
// user row is missing (not-found).
comm::Result<Bytes> GetUserVisiblePermission(uint32_t uid, Conn* conn = nullptr);
comm::Result<int64_t> GetUserCount(Conn* conn = nullptr);

}  // namespace db
