// An INI document held in memory: parse, query, change and write back.
//
// Read rules:
//   - a leading UTF-8 byte-order mark is skipped; lines end at LF (CRLF too);
//   - "[name]" opens a section (text up to the first "]", trimmed); a section
//     named again continues the first one; "[]" is an error;
//   - lines starting with "#" or ";" are comments, kept and attached to the
//     next section or key (comments after the last entry stay at the end);
//     there are no inline comments: "#" or ";" after a value is part of it;
//   - an entry is key, "=" or ":" and value, blanks around both dropped; a key
//     may be wrapped in backquotes or double quotes; a repeated key keeps its
//     place and takes the last value;
//   - a value starting with `"""` or a backquote runs verbatim, across lines,
//     up to the matching closing mark; otherwise a value ending in "\" is
//     continued with the next line (trimmed), and then a value whose only
//     quote characters are one enclosing pair of ' or " loses that pair;
//   - keys before any section header belong to the unnamed section "".
// Parse errors name the line number only, never the line's text (it may hold
// a password).
//
// Values are text; Get expands "%(name)s" references from the same section or
// the unnamed one. Write only ever emits a form that parses back to the same
// document; Set refuses a value that has no such form, and a value holding a
// reference, since Get would not give it back as it was set.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ini {

// The error of Set and Write for a value (or key) without a written form that
// reads back unchanged.
inline constexpr std::string_view kErrNotStorable = "value cannot be stored";

struct Entry {
  std::string key;
  std::string value;                  // raw text, references not expanded
  std::vector<std::string> comments;  // comment lines written before the key
};

struct Section {
  std::string name;
  std::vector<std::string> comments;  // comment lines written before "[name]"
  std::vector<Entry> entries;         // in file order

  const Entry* Find(std::string_view key) const;

 private:
  friend class Document;
  std::map<std::string, size_t, std::less<>> index_;
};

class Document {
 public:
  static std::expected<Document, std::string> Parse(std::string_view text);

  // Sections in file order (the unnamed one, when present, is written first).
  const std::vector<Section>& Sections() const { return sections_; }
  const Section* FindSection(std::string_view name) const;

  // The stored text; nullptr when the section or the key is missing. The
  // pointer lives until the next change of the document.
  const std::string* Raw(std::string_view section, std::string_view key) const;
  // The value with references replaced; nullopt when missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // Stores the value, creating section and key as needed. Fails with
  // kErrNotStorable, changing nothing, when Get could not give it back.
  std::expected<void, std::string> Set(std::string_view section, std::string_view key, std::string_view value);
  // Whether Set would accept the value.
  static bool CanStore(std::string_view section, std::string_view key, std::string_view value);

  // The whole file: sections in order, "[name]" then aligned "key = value"
  // lines, comments before their entry, one empty line between sections.
  std::expected<std::string, std::string> Write() const;

 private:
  Section& AddSection(std::string_view name);
  Entry& AddEntry(Section& s, std::string_view key);

  std::vector<Section> sections_;
  std::map<std::string, size_t, std::less<>> index_;
  std::vector<std::string> trailingComments_;
};

}  // namespace platform::ini
