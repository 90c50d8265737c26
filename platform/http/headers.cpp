/*
 * Keeps headers as a flat list of name and value strings that lookups scan from the front, so
 * duplicates stay in order and Get finds the earliest. Set and Add pass name and value through
 * CleanHeaderValue, while AddReceived stores them as given. Clear and AddReceived share spare_:
 * the former parks used strings there and the latter takes them back.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace platform::http {

// The two bytes of a CRLF are replaced separately, so "a\r\nb" comes out with two blanks between a
// and b.
std::string CleanHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') {
      out.push_back(' ');
    } else if ((u < 0x20 && c != '\t') || u == 0x7F) {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The view points into items_, so a later change to the list can leave it dangling.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return EqualFold(i.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string_view value) {
  // Remove must come first, while name still holds its text; a replaced header moves to the end of
  // the list.
  Remove(name);
  Add(std::move(name), value);
}

void Headers::Add(std::string name, std::string_view value) {
  items_.emplace_back(CleanHeaderValue(name), CleanHeaderValue(value));
}

void Headers::AddReceived(std::string_view name, std::string_view value) {
  if (spare_.empty()) {
    items_.emplace_back(name, value);
    return;
  }
  Item& it = items_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  it.first.assign(name);
  it.second.assign(value);
}

void Headers::Clear() {
  // What one request's headers need stays; an unusually large header or
  // list is not kept by an idle connection.
  constexpr std::size_t kKeepItems = 32, kKeepBytes = 512;
  for (auto& it : items_) {
    // Capacity counts here, not length: a short value in a 600-byte buffer is dropped.
    if (spare_.size() < kKeepItems && it.first.capacity() + it.second.capacity() <= kKeepBytes) {
      spare_.push_back(std::move(it));
    }
  }
  items_.clear();
  if (items_.capacity() > kKeepItems) items_.shrink_to_fit();
}

void Headers::Remove(std::string_view name) {
  std::erase_if(items_, [&](const Item& i) { return EqualFold(i.first, name); });
}

}  // namespace platform::http
