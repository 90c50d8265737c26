/*
 * Links two connections that give the same ID from opposite sides, and counts each session from
 * registration until it is unregistered, replaced or cleaned out. Register looks for a session to
 * replace and for a partner under one lock, so two newcomers can't miss each other. Close only
 * shuts the socket down; Release, called later by the strand that drives it, closes the
 * descriptor.
 */
#include "server/repeater/node.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace repeater {

Session::Session(int64_t id, tcp::socket conn, Strand strand, bool isServer)
    : ID(id), IsServer(isServer), Conn(std::move(conn)), strand(std::move(strand)), fd_(Conn.native_handle()) {}

std::shared_ptr<Session> NewSession(int64_t id, tcp::socket conn, Strand strand, bool isServer) {
  return std::make_shared<Session>(id, std::move(conn), std::move(strand), isServer);
}

void Session::AddPrePair(std::span<const uint8_t> chunk) {
  // With 1000 bytes stored, 24 more still fit into the 1024, while a chunk of 30 is dropped whole.
  if (BufferLen + chunk.size() > Buffer.size()) return;
  std::copy(chunk.begin(), chunk.end(), Buffer.begin() + static_cast<std::ptrdiff_t>(BufferLen));
  BufferLen += chunk.size();
}

void Session::Close() {
  if (closed_.exchange(true)) return;
  std::lock_guard lock(fdMu_);
  // After Release the system may give the same number to another connection, so released_ is
  // checked under the lock.
  if (!released_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Session::Release() {
  Close();
  std::lock_guard lock(fdMu_);
  if (released_) return;
  released_ = true;
  boost::system::error_code ignored;
  Conn.close(ignored);
}

std::shared_ptr<SessionManager> NewSessionManager() { return std::make_shared<SessionManager>(); }

std::shared_ptr<Session> SessionManager::Register(const std::shared_ptr<Session>& s, WaitMap& own, WaitMap& other) {
  std::shared_ptr<Session> replaced;
  std::shared_ptr<Session> partner;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // After Clean nobody could ever pair with it: a handshake that finishes
    // after the stop must not leave a session waiting in a dead registry.
    refused = cleaned_;
    if (!refused) {
      if (auto it = own.find(s->ID); it != own.end()) {
        replaced = std::move(it->second);
        own.erase(it);
        if (registered_.erase(replaced.get()) != 0) activeCount_.fetch_sub(1);
      }
      registered_.emplace(s.get(), s);
      activeCount_.fetch_add(1);
      if (auto it = other.find(s->ID); it != other.end()) {
        // Linked sessions leave the waiting maps: a later newcomer with this
        // ID waits for a partner of its own instead of breaking the pair.
        partner = std::move(it->second);
        other.erase(it);
        partner->Peer = s;
        s->Peer = partner;
      } else {
        own.emplace(s->ID, s);
      }
    }
  }
  // The closing waits until mu_ is free, so no socket call runs under the registry's lock.
  if (replaced) replaced->Close();
  if (refused) s->Close();
  return partner;
}

std::shared_ptr<Session> SessionManager::RegisterServer(const std::shared_ptr<Session>& s) {
  return Register(s, servers_, clients_);
}

std::shared_ptr<Session> SessionManager::RegisterClient(const std::shared_ptr<Session>& s) {
  return Register(s, clients_, servers_);
}

void SessionManager::Unregister(const Session* s) {
  if (s == nullptr) return;
  std::lock_guard lock(mu_);
  if (registered_.erase(s) == 0) return;
  activeCount_.fetch_sub(1);
  WaitMap& side = s->IsServer ? servers_ : clients_;
  // The ID alone is not enough: when a linked session ends, a newcomer may be waiting under the
  // same ID and must stay.
  if (auto it = side.find(s->ID); it != side.end() && it->second.get() == s) side.erase(it);
}

void SessionManager::Clean() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    cleaned_ = true;
    for (auto& [ptr, weak] : registered_) {
      // These references keep the sessions alive for the closing below, after the maps have
      // dropped theirs.
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    registered_.clear();
    servers_.clear();
    clients_.clear();
    activeCount_.store(0);
  }
  for (auto& s : all) s->Close();
}

bool SessionManager::IsWaiting(int64_t id, bool serverSide) const {
  std::lock_guard lock(mu_);
  const WaitMap& side = serverSide ? servers_ : clients_;
  return side.contains(id);
}

}  // namespace repeater
