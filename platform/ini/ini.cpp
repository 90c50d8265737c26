/*
 * Reads INI text into ordered sections and entries, looks values up, and turns them back into
 * text. Parse fills the document through AddSection and AddEntry, which keep each vector and its
 * name-to-position index in step; the lookups rely on that pairing. Set and Write both get their
 * text from FormatEntry, which runs Parse on each candidate form, so a change to the read rules
 * also changes what can be stored and how it is quoted. Parse must therefore never come to depend
 * on FormatEntry, or the two would recurse.
 */
#include "platform/ini/ini.h"

#include <algorithm>
#include <array>

namespace platform::ini {
namespace {

// Trimming and HasOuterBlank share this set, so a value that trimming would shorten is the same
// one that gets quoted on writing.
constexpr std::string_view kBlanks = " \t\r\n\v\f";
constexpr std::string_view kTripleQuote = "\"\"\"";
constexpr std::string_view kBackquote = "`";
// A value that refers to itself never runs out of references; after this many replacements Get
// returns what it has, with the rest unexpanded.
constexpr int kMaxReferenceRounds = 99;

std::string_view TrimLeft(std::string_view s) {
  size_t p = s.find_first_not_of(kBlanks);
  return p == std::string_view::npos ? std::string_view() : s.substr(p);
}

std::string_view TrimRight(std::string_view s) {
  size_t p = s.find_last_not_of(kBlanks);
  return p == std::string_view::npos ? std::string_view() : s.substr(0, p + 1);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string LineError(size_t line, std::string_view what) {
  return "line " + std::to_string(line) + ": " + std::string(what);
}

// The lines are views into text, so text must outlive them. A final LF adds no empty line: "a\n"
// gives one line, "a\n\n" gives two.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Only one CR is dropped; a CR elsewhere in the line stays part of it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Drops one pair of ' or " around the value when those are its only quotes.
void RemoveQuotePair(std::string& v) {
  // The size check keeps a lone quote character from counting as both ends of a pair.
  if (v.size() < 2 || (v.front() != '"' && v.front() != '\'') || v.back() != v.front()) return;
  if (std::string_view(v).substr(1, v.size() - 2).find_first_of("\"'") != std::string_view::npos) return;
  v = v.substr(1, v.size() - 2);
}

// Brings a comment to one mark, one blank and trimmed text: ";port" becomes "; port", and text
// without a mark gets ";". Applying it to its own output changes nothing, which keeps repeated
// writes stable.
std::string FormatComment(std::string_view c) {
  c = Trim(c);
  char mark = ';';
  if (!c.empty() && (c.front() == '#' || c.front() == ';')) {
    mark = c.front();
    c = TrimLeft(c.substr(1));
  }
  std::string out(1, mark);
  if (!c.empty()) {
    out += ' ';
    out += c;
  }
  return out;
}

// Backquotes are needed where a bare key would be cut at its own "=" or ":", or a leading quote
// taken for a wrapper. A key that breaks even this form is caught by ReadsBack.
std::string KeyText(std::string_view key) {
  if (key.find_first_of("\"=:") == std::string_view::npos) return std::string(key);
  return "`" + std::string(key) + "`";
}

// True when a file holding just this entry parses back to exactly it.
bool ReadsBack(std::string_view section, std::string_view keyText, std::string_view valueText, std::string_view key,
               std::string_view value) {
  std::string text;
  // The unnamed section gets no header line, since Parse rejects "[]".
  if (!section.empty()) text = "[" + std::string(section) + "]\n";
  text += std::string(keyText) + " = " + std::string(valueText) + "\n";
  auto doc = Document::Parse(text);
  // A key such as "#k" turns the line into a comment and leaves no section at all, so the count is
  // checked before front() is used.
  if (!doc || doc->Sections().size() != 1) return false;
  const Section& s = doc->Sections().front();
  return s.name == section && s.entries.size() == 1 && s.entries[0].key == key && s.entries[0].value == value;
}

bool HasOuterBlank(std::string_view v) {
  return !v.empty() && (kBlanks.find(v.front()) != std::string_view::npos ||
                        kBlanks.find(v.back()) != std::string_view::npos);
}

struct WrittenEntry {
  std::string key;
  std::string value;
};

// The written form of an entry: the usual form first (triple quotes for a
// line feed or a backquote, double quotes for outer blanks, else bare), then
// the wrappings that survive what the usual form cannot (a trailing "\", own
// quote pairs, quotes next to outer blanks).
std::optional<WrittenEntry> FormatEntry(std::string_view section, std::string_view key, std::string_view value) {
  std::string keyText = KeyText(key);
  std::string v(value);
  std::string usual;
  if (value.find_first_of("\n`") != std::string_view::npos) {
    usual = std::string(kTripleQuote) + v + std::string(kTripleQuote);
  } else if (HasOuterBlank(value)) {
    usual = "\"" + v + "\"";
  } else {
    usual = v;
  }
  // The order decides the form. A value ending in "\" fails bare, because Parse takes the
  // backslash as a continuation, and then passes in backquotes. The bare form at the end serves a
  // value like a`b""", which closes both kinds of wrapping too early but reads back unwrapped.
  const std::array<std::string, 4> candidates = {usual, "`" + v + "`",
                                                 std::string(kTripleQuote) + v + std::string(kTripleQuote), v};
  for (const std::string& c : candidates) {
    if (ReadsBack(section, keyText, c, key, value)) return WrittenEntry{keyText, c};
  }
  return std::nullopt;
}

// The first "%(name)s" reference in v: the positions of "%(" and of its ")".
std::optional<std::pair<size_t, size_t>> FindReference(std::string_view v) {
  // A "%(" whose ")" is not followed by "s" is passed over and the search goes on behind it, so
  // "%(base) and %(base)x" holds no reference.
  for (size_t from = 0, start; (start = v.find("%(", from)) != std::string_view::npos; from = start + 2) {
    size_t close = v.find(')', start + 2);
    // With no ")" after this point, no later "%(" can be closed either.
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < v.size() && v[close + 1] == 's') return std::pair{start, close};
  }
  return std::nullopt;
}

}  // namespace

// The index holds positions rather than pointers, because entries may move when the vector grows.
const Entry* Section::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries[it->second];
}

const Section* Document::FindSection(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &sections_[it->second];
}

// Returns the existing section or appends a new one. The reference is good only until another
// section is added, as the vector may then reallocate; Parse therefore remembers the current
// section by name.
Section& Document::AddSection(std::string_view name) {
  auto it = index_.find(name);
  if (it != index_.end()) return sections_[it->second];
  // Taken before the append, the size is the position the new section will get.
  index_.emplace(std::string(name), sections_.size());
  Section& s = sections_.emplace_back();
  s.name = std::string(name);
  return s;
}

// A known key gives back its old entry, so the caller's assignment replaces the value while the
// entry keeps its place and comments.
Entry& Document::AddEntry(Section& s, std::string_view key) {
  auto it = s.index_.find(key);
  if (it != s.index_.end()) return s.entries[it->second];
  s.index_.emplace(std::string(key), s.entries.size());
  Entry& e = s.entries.emplace_back();
  e.key = std::string(key);
  return e;
}

std::expected<Document, std::string> Document::Parse(std::string_view text) {
  // Left in place, the mark would become part of the first key or hide the "[" of a first header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::vector<std::string_view> lines = SplitLines(text);
  Document doc;
  // Comments wait here until a header or an entry claims them; whatever is left at the end becomes
  // the trailing comments.
  std::vector<std::string> pending;
  std::string section;  // the unnamed section until the first header

  for (size_t i = 0; i < lines.size();) {
    const size_t lineNo = i + 1;
    // The index moves on as soon as a line is taken, and multi-line values below take more lines
    // from it; lineNo keeps pointing at the line where the entry began.
    std::string_view t = Trim(lines[i++]);
    if (t.empty()) continue;
    if (t.front() == '#' || t.front() == ';') {
      pending.emplace_back(t);
      continue;
    }
    if (t.front() == '[') {
      size_t close = t.find(']');
      if (close == std::string_view::npos) return std::unexpected(LineError(lineNo, "unclosed section header"));
      std::string_view name = Trim(t.substr(1, close - 1));
      if (name.empty()) return std::unexpected(LineError(lineNo, "empty section name"));
      Section& s = doc.AddSection(name);
      // Appended, not assigned, so a section named again keeps the comments of its earlier header.
      s.comments.insert(s.comments.end(), pending.begin(), pending.end());
      pending.clear();
      section = std::string(name);
      continue;
    }

    // Key, optionally wrapped in backquotes or double quotes; a quote that is
    // not followed by the delimiter is part of a plain key.
    std::string_view key;
    std::string_view rest;
    size_t closeQuote = std::string_view::npos;
    if (t.front() == '`' || t.front() == '"') closeQuote = t.find(t.front(), 1);
    std::string_view afterQuote =
        closeQuote == std::string_view::npos ? std::string_view() : TrimLeft(t.substr(closeQuote + 1));
    // In "half" quoted = 3 the text after the closing quote starts with "q", so the line falls to
    // the plain rule and the key keeps its quotes.
    if (!afterQuote.empty() && (afterQuote.front() == '=' || afterQuote.front() == ':')) {
      // The wrapped key is not trimmed, so blanks inside the quotes belong to it.
      key = t.substr(1, closeQuote - 1);
      rest = afterQuote.substr(1);
    } else {
      size_t delim = t.find_first_of("=:");
      if (delim == std::string_view::npos) return std::unexpected(LineError(lineNo, "key-value delimiter not found"));
      key = TrimRight(t.substr(0, delim));
      rest = t.substr(delim + 1);
    }
    rest = TrimLeft(rest);

    std::string value;
    std::string_view mark;
    if (rest.starts_with(kTripleQuote)) {
      mark = kTripleQuote;
    } else if (rest.starts_with(kBackquote)) {
      mark = kBackquote;
    }
    if (!mark.empty()) {
      // Verbatim up to the closing mark, across lines; text after it is ignored.
      std::string_view body = rest.substr(mark.size());
      size_t end = body.find(mark);
      if (end != std::string_view::npos) {
        value = std::string(body.substr(0, end));
      } else {
        value = std::string(body);
        for (;;) {
          if (i >= lines.size()) return std::unexpected(LineError(lineNo, "unclosed multi-line value"));
          std::string_view next = lines[i++];
          end = next.find(mark);
          // SplitLines removed the line end, so it is put back before each further line, which is
          // added untrimmed.
          value += '\n';
          value += next.substr(0, end);
          if (end != std::string_view::npos) break;
        }
      }
    } else {
      value = std::string(TrimRight(rest));
      // "first \", "second\", "third" become "first secondthird": the blank before a backslash
      // stays, while each continuation line is trimmed. A backslash on the last line is just
      // dropped.
      while (!value.empty() && value.back() == '\\') {
        value.pop_back();
        if (i >= lines.size()) break;
        value += Trim(lines[i++]);
      }
      // Done after joining, so a quote pair may open on one line and close on a continuation line.
      RemoveQuotePair(value);
    }

    // Looking the section up per entry creates the unnamed one only when a key really precedes the
    // first header.
    Entry& e = doc.AddEntry(doc.AddSection(section), key);
    e.value = std::move(value);
    e.comments.insert(e.comments.end(), pending.begin(), pending.end());
    pending.clear();
  }
  doc.trailingComments_ = std::move(pending);
  return doc;
}

const std::string* Document::Raw(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (s == nullptr) return nullptr;
  const Entry* e = s->Find(key);
  return e == nullptr ? nullptr : &e->value;
}

std::optional<std::string> Document::Get(std::string_view section, std::string_view key) const {
  const std::string* raw = Raw(section, key);
  if (raw == nullptr) return std::nullopt;
  std::string v = *raw;
  // One reference per round, so a value naming itself grows linearly, not
  // exponentially, over the bounded rounds.
  for (int round = 0; round < kMaxReferenceRounds; ++round) {
    auto ref = FindReference(v);
    if (!ref) break;
    auto [start, close] = *ref;
    // For "%(base)s/data" start is 0 and close is 6, so the name is the 4 characters from 2; the
    // replacement below covers 8 characters, including ")s".
    const std::string name = v.substr(start + 2, close - start - 2);
    const std::string* target = Raw(section, name);
    if (target == nullptr && !section.empty()) target = Raw("", name);
    // An unknown name ends the expansion, so references behind it stay as text even when their
    // names exist.
    if (target == nullptr) break;
    // The next round searches from the start again, so references brought in by the target are
    // expanded too.
    v.replace(start, close + 2 - start, *target);
  }
  return v;
}

bool Document::CanStore(std::string_view section, std::string_view key, std::string_view value) {
  // A stored reference would come back expanded (or change meaning once the
  // key it names appears), so the value would not read back as given.
  return !FindReference(value) && FormatEntry(section, key, value).has_value();
}

std::expected<void, std::string> Document::Set(std::string_view section, std::string_view key,
                                               std::string_view value) {
  // Checked before anything is added, so a refusal leaves no empty section or entry behind.
  if (!CanStore(section, key, value)) return std::unexpected(std::string(kErrNotStorable));
  AddEntry(AddSection(section), key).value = std::string(value);
  return {};
}

std::expected<std::string, std::string> Document::Write() const {
  std::vector<const Section*> order;
  for (const Section& s : sections_) {
    // Keys of the unnamed section have no header, so written after another section they would join
    // it. An empty one is left out.
    if (s.name.empty() && !s.entries.empty()) order.insert(order.begin(), &s);
    if (!s.name.empty()) order.push_back(&s);
  }
  std::string out;
  for (const Section* s : order) {
    if (s != order.front()) out += '\n';
    for (const std::string& c : s->comments) out += FormatComment(c) + '\n';
    if (!s->name.empty()) out += "[" + s->name + "]\n";

    // All entries are formatted before any is printed, because the padding depends on the widest
    // written key, backquotes included.
    std::vector<WrittenEntry> written;
    size_t width = 0;
    for (const Entry& e : s->entries) {
      auto w = FormatEntry(s->name, e.key, e.value);
      // One entry without a written form fails the whole call, so the caller never gets partial
      // text.
      if (!w) return std::unexpected(std::string(kErrNotStorable));
      width = std::max(width, w->key.size());
      written.push_back(std::move(*w));
    }
    for (size_t k = 0; k < written.size(); ++k) {
      for (const std::string& c : s->entries[k].comments) out += FormatComment(c) + '\n';
      out += written[k].key;
      out.append(width - written[k].key.size(), ' ');
      out += " = ";
      out += written[k].value;
      out += '\n';
    }
  }
  for (const std::string& c : trailingComments_) out += FormatComment(c) + '\n';
  return out;
}

}  // namespace platform::ini
