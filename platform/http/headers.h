// Header lists with case-insensitive names, kept in arrival order.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/ascii.h"

namespace platform::http {

// Header and token names compare without regard to ASCII case.
inline bool EqualFold(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  // The first value of the name, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  // Replaces every value of the name. Values are cleaned first: CR and LF
  // become blanks and other control bytes are dropped, so no caller can
  // split a response through a header built from request input.
  void Set(std::string name, std::string_view value);
  void Add(std::string name, std::string_view value);
  void Remove(std::string_view name);

  const std::vector<Item>& Items() const { return items_; }
  bool Empty() const { return items_.empty(); }

  // Adds without cleaning (headers received from a peer).
  void AddRaw(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The same from views; after Clear() it reuses the strings of the
  // cleared items, so a list refilled for every request of a connection
  // allocates nothing once it has seen headers of those sizes.
  void AddReceived(std::string_view name, std::string_view value);
  // Removes every item, keeping their (small) strings for AddReceived.
  void Clear();

 private:
  std::vector<Item> items_;
  std::vector<Item> spare_;
};

// CR and LF become blanks; other bytes below 0x20 (except tab) and 0x7F are dropped.
std::string CleanHeaderValue(std::string_view value);

}  // namespace platform::http
