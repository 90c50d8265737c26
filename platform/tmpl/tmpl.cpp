/*
 * Parses templates with {{...}} actions into trees and runs them against a Value to build HTML
 * text. Set::Parse hands the source to a Parser, which builds Nodes while a Ctx follows the HTML
 * state of the literal text, so a value in an unsupported place is refused before anything runs.
 * Set::Execute lets Exec walk the stored tree, evaluating each pipeline with a dot value and a
 * Frame of variables and appending to one string. Templates call each other by name at run time,
 * so a callee may be parsed after its caller but must be there before execution.
 */
#include "platform/tmpl/tmpl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace platform::tmpl {

// Lists and records sit behind a shared pointer to const, so copying a Value shares the items
// instead of copying them. The pointers from AsList and AsRecord are borrowed: they stay valid
// only while some Value still holds the same list or record.
Value::Value(List l) : data_(std::make_shared<const List>(std::move(l))) {}
Value::Value(Record r) : data_(std::make_shared<const Record>(std::move(r))) {}

const List* Value::AsList() const {
  auto p = std::get_if<std::shared_ptr<const List>>(&data_);
  return p ? p->get() : nullptr;
}

const Record* Value::AsRecord() const {
  auto p = std::get_if<std::shared_ptr<const Record>>(&data_);
  return p ? p->get() : nullptr;
}

// Decides if, with, and, or and not. Zero, empty text, an empty list and null are false. A time is
// true whatever its value, a record is true even without fields, and the text "0" is true because
// it is not empty.
bool Value::Truth() const {
  struct V {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(std::uint64_t u) const { return u != 0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
    bool operator()(const Html& h) const { return !h.text.empty(); }
    bool operator()(Time) const { return true; }
    bool operator()(const std::shared_ptr<const List>& l) const { return l && !l->empty(); }
    bool operator()(const std::shared_ptr<const Record>& r) const { return r != nullptr; }
  };
  return std::visit(V{}, data_);
}

// Linear search; the result points into fields and is invalidated when fields grows. Null means
// that there is no such field, which differs from a field that holds a null Value.
const Value* Record::Find(std::string_view name) const {
  for (auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

// An existing name keeps its position and gets the new value, so names stay unique as long as
// fields is filled through this method. Returning the record allows calls to be chained.
Record& Record::Set(std::string name, Value v) {
  for (auto& [k, old] : fields) {
    if (k == name) {
      old = std::move(v);
      return *this;
    }
  }
  fields.emplace_back(std::move(name), std::move(v));
  return *this;
}

// Both kinds of quote are escaped, so the result fits in text and in attribute values quoted
// either way. Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;". A zero
// byte becomes the UTF-8 form of U+FFFD.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- syntax tree ----

struct Pipe;

// One operand of a command; kind says which of the other members count. "$x.a.b" is a Var with
// name "$x" and path {"a", "b"}, while ".a.b" is a Field with the same path and no name. The word
// nil is a Lit whose lit stays null.
struct Arg {
  enum Kind { Dot, Field, Var, Func, Lit, Sub } kind = Dot;
  std::string name;               // variable or function name
  std::vector<std::string> path;  // field chain after ".", "$x" or "$"
  Value lit;
  // Held by pointer because Pipe is still an incomplete type here. Set for a parenthesised Sub and
  // otherwise empty.
  std::shared_ptr<Pipe> sub;
};

struct Cmd {
  std::vector<Arg> args;
};

// Commands joined by "|", the value of each passed on to the next. ParsePipe ensures at least one
// command with at least one argument, and the execution code reads cmds[0] and args[0] relying on
// that.
struct Pipe {
  // Empty for a plain pipeline. Two names occur only in range, first the index and then the item.
  std::vector<std::string> vars;  // declared or assigned variables
  bool declare = false;
  std::vector<Cmd> cmds;
};

// A piece of a template. list is the body of a block and elseList its else part; "else if" is
// stored as an elseList with a single nested If node.
struct Node {
  enum Kind { Text, Print, If, Range, With, Call, Assign } kind = Text;
  std::string text;  // Text: the literal; Call: the template name
  Pipe pipe;
  bool hasPipe = false;
  bool inAttr = false;
  bool urlStart = false;  // the value opens a URL attribute: its scheme is checked when printed
  int line = 0;
  std::vector<Node> list, elseList;
};

using Tree = std::shared_ptr<const std::vector<Node>>;

struct Set::Impl {
  FuncMap funcs;
  std::map<std::string, Tree, std::less<>> trees;
};

namespace {

// Shared limit for three kinds of nesting: parentheses in an expression, blocks in the source and
// template calls at run time. It bounds the recursion of the parser and stops templates that call
// themselves without end.
constexpr int kMaxDepth = 100;

bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as identifier characters, so names in UTF-8 work without being decoded.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

const char* const kBuiltins[] = {"and", "or", "not", "len", "index", "eq", "ne", "lt", "le", "gt", "ge"};

bool IsBuiltin(std::string_view n) {
  return std::find(std::begin(kBuiltins), std::end(kBuiltins), n) != std::end(kBuiltins);
}

// ---- HTML state of the literal text ----

struct Ctx {
  // Where the literal text read so far leaves an HTML parser. RawText is the content of script and
  // style, RCData that of title and textarea; inside both only the matching end tag is markup.
  enum State {
    Text, TagOpen, TagName, InTag, AttrName, AfterAttrName, BeforeValue, ValueDQ, ValueSQ, ValueUnq,
    Comment, Bogus, EndTag, RawText, RCData
  } state = Text;
  std::string tag;   // element of the open tag, or of raw text / RCDATA
  std::string attr;  // attribute being read
  bool endTag = false;
  bool valueEmpty = true;  // no literal yet in the attribute value
  bool boundary = false;   // an attribute name ended at a branch end
  int count = 0;           // dashes in comments, matched bytes of "</tag"

  // Tells whether two places in the HTML are interchangeable, which JoinBranch needs for the ends
  // of branches. The blank after an attribute name makes no difference, so AfterAttrName counts as
  // InTag and its attr is dropped. Inside a quoted value both sides must also agree on whether it
  // is still empty, because CheckPrint bases the URL check on that.
  bool SameAs(const Ctx& o) const {
    auto norm = [](const Ctx& c) {
      Ctx n = c;
      if (n.state == AfterAttrName) n.state = InTag;
      if (n.state == InTag) n.attr.clear();
      n.boundary = false;
      return n;
    };
    Ctx a = norm(*this), b = norm(o);
    return a.state == b.state && a.tag == b.tag && a.attr == b.attr && a.endTag == b.endTag &&
           a.count == b.count && ((a.state != ValueDQ && a.state != ValueSQ) || a.valueEmpty == b.valueEmpty);
  }
};

const char* StateName(Ctx::State s) {
  switch (s) {
    case Ctx::Text: return "text";
    case Ctx::TagOpen: case Ctx::TagName: return "a tag name";
    case Ctx::InTag: case Ctx::AfterAttrName: return "a tag";
    case Ctx::BeforeValue: return "an unquoted attribute value";
    case Ctx::AttrName: return "an attribute name";
    case Ctx::ValueDQ: case Ctx::ValueSQ: return "an attribute value";
    case Ctx::ValueUnq: return "an unquoted attribute value";
    case Ctx::Comment: return "an HTML comment";
    case Ctx::Bogus: return "a markup declaration";
    case Ctx::EndTag: return "an end tag";
    case Ctx::RawText: return "a script or style element";
    case Ctx::RCData: return "a title or textarea element";
  }
  return "?";
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Called at the ">" of a start tag. For the four special elements tag is kept, because Advance
// needs it to recognise the matching end tag; for all others it is cleared so that the state
// equals a fresh Ctx again.
void CloseTag(Ctx& c) {
  if (!c.endTag && (c.tag == "script" || c.tag == "style")) {
    c.state = Ctx::RawText;
  } else if (!c.endTag && (c.tag == "title" || c.tag == "textarea")) {
    c.state = Ctx::RCData;
  } else {
    c.state = Ctx::Text;
    c.tag.clear();
  }
  c.attr.clear();
  c.count = 0;
}

// Advances over literal text; returns an error text or "".
std::string Advance(Ctx& c, std::string_view text) {
  for (char ch : text) {
    // The flag concerns only the first character after a block, so it is read and cleared before
    // that character is handled.
    bool boundary = c.boundary;
    c.boundary = false;
    bool space = IsSpaceChar(ch) || ch == '\f';
    switch (c.state) {
      case Ctx::Text:
        if (ch == '<') c.state = Ctx::TagOpen;
        break;
      case Ctx::TagOpen:
        if (std::isalpha(static_cast<unsigned char>(ch))) {
          c.state = Ctx::TagName;
          c.tag = std::string(1, Lower(ch));
          c.endTag = false;
        } else if (ch == '/') {
          // The name and anything else in an end tag are skipped up to the next ">".
          c.state = Ctx::EndTag;
        } else if (ch == '!') {
          c.state = Ctx::Bogus;
          c.count = 0;
        } else if (ch == '?') {
          c.state = Ctx::Bogus;
          c.count = 3;
        } else {
          c.state = Ctx::Text;
          // This "<" may itself open a tag: in "<<b>" the first one is text and the second starts
          // the tag b.
          if (ch == '<') c.state = Ctx::TagOpen;
        }
        break;
      case Ctx::TagName:
        if (space || ch == '/') {
          c.state = Ctx::InTag;
        } else if (ch == '>') {
          CloseTag(c);
        } else {
          c.tag += Lower(ch);
        }
        break;
      case Ctx::InTag:
      case Ctx::AfterAttrName:
        if (space || ch == '/') {
          if (ch == '/') c.state = Ctx::InTag;
        } else if (ch == '>') {
          CloseTag(c);
        } else if (ch == '=' && c.state == Ctx::AfterAttrName) {
          c.state = Ctx::BeforeValue;
        } else {
          // After "<input {{if .X}}checked{{end}}" a following letter would extend the name in one
          // branch and start a new one in the other. A blank, "/" or ">" ends the name either way
          // and is accepted.
          if (boundary) return "an attribute name runs on from a conditional part";
          c.state = Ctx::AttrName;
          c.attr = std::string(1, Lower(ch));
        }
        break;
      case Ctx::AttrName:
        if (space) {
          c.state = Ctx::AfterAttrName;
        } else if (ch == '=') {
          c.state = Ctx::BeforeValue;
        } else if (ch == '>') {
          CloseTag(c);
        } else if (ch == '/') {
          c.state = Ctx::InTag;
        } else {
          c.attr += Lower(ch);
        }
        break;
      case Ctx::BeforeValue:
        if (space) break;
        // Marks the start of a new value, so that a value printed directly after the opening quote
        // is seen as the one that sets the URL's scheme.
        c.valueEmpty = true;
        if (ch == '"') {
          c.state = Ctx::ValueDQ;
        } else if (ch == '\'') {
          c.state = Ctx::ValueSQ;
        } else if (ch == '>') {
          CloseTag(c);
        } else {
          c.state = Ctx::ValueUnq;
        }
        break;
      case Ctx::ValueDQ:
      case Ctx::ValueSQ:
        if (ch == (c.state == Ctx::ValueDQ ? '"' : '\'')) {
          c.state = Ctx::InTag;
          c.attr.clear();
        } else {
          c.valueEmpty = false;
        }
        break;
      case Ctx::ValueUnq:
        if (space) {
          c.state = Ctx::InTag;
          c.attr.clear();
        } else if (ch == '>') {
          CloseTag(c);
        }
        break;
      case Ctx::Bogus:
        // count: 0 and 1 = dashes of "<!--" seen so far, 3 = no comment
        if (c.count < 2 && ch == '-') {
          if (++c.count == 2) {
            c.state = Ctx::Comment;
            c.count = 0;
          }
        } else if (ch == '>') {
          c.state = Ctx::Text;
          c.count = 0;
        } else {
          c.count = 3;
        }
        break;
      case Ctx::Comment:
        if (ch == '-') {
          // Further dashes keep counting, so "--->" closes a comment as "-->" does, while any
          // other character sets the count back to 0.
          ++c.count;
        } else if (ch == '>' && c.count >= 2) {
          c.state = Ctx::Text;
          c.count = 0;
        } else {
          c.count = 0;
        }
        break;
      case Ctx::EndTag:
        if (ch == '>') {
          c.state = Ctx::Text;
          c.tag.clear();
        }
        break;
      case Ctx::RawText:
      case Ctx::RCData: {
        // count = bytes of "</" + tag matched so far
        std::string want = "</" + c.tag;
        // All of "</script" has matched, but it is an end tag only when a blank, "/" or ">"
        // follows; "</scripts" remains content. On such a mismatch the character is examined again
        // below, as it may be a new "<".
        if (c.count == static_cast<int>(want.size())) {
          if (space || ch == '/' || ch == '>') {
            c.state = ch == '>' ? Ctx::Text : Ctx::EndTag;
            c.tag.clear();
            c.count = 0;
            break;
          }
          c.count = 0;
        }
        if (c.count < static_cast<int>(want.size()) && Lower(ch) == want[c.count]) {
          ++c.count;
        } else {
          // A "<" that breaks one match is already the first byte of the next, so "<</style>"
          // still closes the element.
          c.count = ch == '<' ? 1 : 0;
        }
        break;
      }
    }
  }
  return "";
}

// A value that opens a URL attribute may only be a relative reference or
// an http, https or mailto address; anything else (javascript:, data:...)
// prints as an inert address instead.
constexpr std::string_view kUnsafeURL = "about:invalid#unsafe-url";

// Drops blanks and control characters before looking for the scheme, because browsers ignore some
// of them: "java\nscript:x" is judged as "javascript:x" and refused. A colon counts only when it
// comes before any "/", "?" or "#", so "/a:b" and "page?t=1:2" pass as relative references.
bool SafeURLStart(std::string_view u) {
  std::string clean;
  for (char c : u) {
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) clean += c;
  }
  size_t at = clean.find_first_of(":/?#");
  if (at == std::string::npos || clean[at] != ':') return true;
  std::string scheme = clean.substr(0, at);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool IsURLAttr(std::string_view a) {
  return a == "href" || a == "src" || a == "action" || a == "formaction" || a == "poster";
}

// ---- lexer and parser ----

struct Tok {
  // Var and Field tokens already carry their whole field chain in path, so the parser has no
  // separate token for a "." between names. Str and Int carry their value in lit.
  enum Kind { End, Ident, Dot, Field, Var, Str, Int, LParen, RParen, Pipe, Declare, Assign, Comma } kind = End;
  std::string text;
  std::vector<std::string> path;
  Value lit;
};

// Recursive-descent parser for one source text, used for a single Run. Text and actions share
// pos_, line_ and trimNext_, and vars_ holds the variables in scope at the current point. src_ is
// a view, so the source must outlive the parser.
class Parser {
 public:
  Parser(const Set::Impl& impl, std::string_view name, std::string_view src)
      : impl_(impl), name_(name), src_(src) {}

  std::map<std::string, Tree, std::less<>> Run() {
    Ctx ctx;
    std::vector<Node> top;
    std::string endKw = ParseList(top, ctx, 0, true);
    if (!endKw.empty()) Fail("unexpected {{" + endKw + "}}");
    // A template has to start and end in plain text, which is what lets {{template}} be allowed in
    // text without looking at the callee.
    if (!ctx.SameAs(Ctx{})) Fail(std::string("template ends inside ") + StateName(ctx.state));
    // Stored after the whole text has been parsed, so the main body wins over a {{define}} that
    // uses the same name.
    out_[name_] = std::make_shared<const std::vector<Node>>(std::move(top));
    return std::move(out_);
  }

 private:
  [[noreturn]] void Fail(const std::string& msg) const {
    throw Error(name_ + ":" + std::to_string(line_) + ": " + msg);
  }

  // Reads text up to the next action; handles trim markers and comments.
  // Returns false at the end of the input.
  bool NextAction(std::string& text) {
    text.clear();
    for (;;) {
      // Each turn handles the literal up to the next "{{". The loop repeats only after a comment,
      // so the text on both sides of a comment ends up in one literal.
      size_t open = src_.find("{{", pos_);
      std::string_view lit = src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      if (trimNext_) {
        size_t k = 0;
        while (k < lit.size() && IsSpaceChar(lit[k])) ++k;
        // Blanks cut from the output are still counted, because line_ refers to the source and not
        // to the result.
        CountLines(lit.substr(0, k));
        lit.remove_prefix(k);
        trimNext_ = false;
      }
      if (open == std::string_view::npos) {
        CountLines(lit);
        text += lit;
        pos_ = src_.size();
        return false;
      }
      pos_ = open + 2;
      // The "-" is a trim marker only with a blank after it; "{{-3}}" is the number -3.
      bool trimLeft = pos_ + 1 < src_.size() && src_[pos_] == '-' && IsSpaceChar(src_[pos_ + 1]);
      std::string_view kept = lit;
      if (trimLeft) {
        while (!kept.empty() && IsSpaceChar(kept.back())) kept.remove_suffix(1);
        pos_ += 2;
      }
      CountLines(lit);
      text += kept;
      // skip blanks, then a comment
      size_t p = pos_;
      while (p < src_.size() && IsSpaceChar(src_[p])) ++p;
      if (src_.compare(p, 2, "/*") == 0) {
        if (p != pos_ && !trimLeft) Fail("unexpected blank before a comment");
        size_t close = src_.find("*/", p + 2);
        if (close == std::string_view::npos) Fail("unclosed comment");
        CountLines(src_.substr(pos_, close + 2 - pos_));
        size_t q = close + 2;
        if (src_.compare(q, 4, " -}}") == 0) {
          trimNext_ = true;
          pos_ = q + 4;
        } else if (src_.compare(q, 2, "}}") == 0) {
          pos_ = q + 2;
        } else {
          Fail("comment ends before closing delimiter");
        }
        continue;
      }
      return true;
    }
  }

  void CountLines(std::string_view s) { line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

  // Lexes one action's tokens (pos_ is just past "{{" and a trim marker).
  std::vector<Tok> LexAction() {
    std::vector<Tok> toks;
    // An action may span lines. When it is not closed, the error names the line where it began and
    // not the end of the input.
    const int start = line_;
    for (;;) {
      while (pos_ < src_.size() && IsSpaceChar(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= src_.size()) {
        line_ = start;
        Fail("unclosed action");
      }
      if (src_.compare(pos_, 2, "}}") == 0) {
        pos_ += 2;
        return toks;
      }
      // The closing trim marker needs a blank before it. The trimming itself happens in the next
      // NextAction call, which is told through trimNext_.
      if (src_.compare(pos_, 3, "-}}") == 0 && pos_ > 0 && IsSpaceChar(src_[pos_ - 1])) {
        pos_ += 3;
        trimNext_ = true;
        return toks;
      }
      char c = src_[pos_];
      Tok t;
      if (c == '(') {
        t.kind = Tok::LParen, ++pos_;
      } else if (c == ')') {
        t.kind = Tok::RParen, ++pos_;
      } else if (c == '|') {
        t.kind = Tok::Pipe, ++pos_;
      } else if (c == ',') {
        t.kind = Tok::Comma, ++pos_;
      } else if (c == ':' && src_.compare(pos_, 2, ":=") == 0) {
        t.kind = Tok::Declare, pos_ += 2;
      } else if (c == '=') {
        t.kind = Tok::Assign, ++pos_;
      } else if (c == '"' || c == '`') {
        t.kind = Tok::Str;
        t.lit = LexString();
      } else if (c == '.' || c == '$') {
        size_t start = pos_;
        if (c == '$') {
          ++pos_;
          while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
          t.kind = Tok::Var;
          t.text = std::string(src_.substr(start, pos_ - start));
        } else {
          t.kind = Tok::Dot;
        }
        // Collects the field chain. A lone "." ends the loop with an empty path and stays a Dot,
        // whereas a "." with no name after an earlier name or a variable, as in ".a." or "$x.", is
        // an error.
        while (pos_ < src_.size() && src_[pos_] == '.') {
          size_t s = ++pos_;
          while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
          if (pos_ == s) {
            if (t.kind == Tok::Dot && t.path.empty()) break;  // "." alone
            Fail("bad field name");
          }
          t.path.emplace_back(src_.substr(s, pos_ - s));
        }
        if (t.kind == Tok::Dot && !t.path.empty()) t.kind = Tok::Field;
      } else if (std::isdigit(static_cast<unsigned char>(c)) || ((c == '-' || c == '+') && pos_ + 1 < src_.size() &&
                                                                  std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
        size_t start = pos_;
        // Takes in letters too, so that "12ab" is read as one bad number and not as 12 followed by
        // a name.
        ++pos_;
        while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
        std::string_view num = src_.substr(start, pos_ - start);
        // std::from_chars accepts a leading "-" for signed types but no "+", so the plus sign is
        // removed first.
        if (num[0] == '+') num.remove_prefix(1);
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        if (ec == std::errc() && p == num.data() + num.size()) {
          t.lit = v;
        } else {
          // Values above the signed range are tried as unsigned: 18446744073709551615 ends up as
          // uint64. A negative number out of range fails here as well, since the unsigned parse
          // takes no minus sign.
          std::uint64_t u = 0;
          auto [p2, ec2] = std::from_chars(num.data(), num.data() + num.size(), u);
          if (ec2 != std::errc() || p2 != num.data() + num.size()) Fail("bad number syntax: " + std::string(num));
          t.lit = u;
        }
        t.kind = Tok::Int;
      } else if (IsIdentChar(c)) {
        size_t start = pos_;
        while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
        t.kind = Tok::Ident;
        t.text = std::string(src_.substr(start, pos_ - start));
      } else {
        Fail(std::string("unexpected character in action: ") + c);
      }
      toks.push_back(std::move(t));
    }
  }

  // pos_ stands on the opening quote and ends just past the closing one. Between backquotes
  // everything is literal, including backslashes and line breaks; between double quotes a line
  // break is an error and escapes are decoded.
  Value LexString() {
    char q = src_[pos_++];
    std::string s;
    for (;;) {
      if (pos_ >= src_.size()) Fail("unterminated string");
      char c = src_[pos_++];
      if (c == q) return s;
      if (q == '`') {
        if (c == '\n') ++line_;
        s += c;
        continue;
      }
      if (c == '\n') Fail("newline in string");
      if (c != '\\') {
        s += c;
        continue;
      }
      if (pos_ >= src_.size()) Fail("unterminated string");
      char e = src_[pos_++];
      auto hex = [&](int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
          if (pos_ >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[pos_]))) Fail("bad escape in string");
          char h = src_[pos_++];
          v = v * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : Lower(h) - 'a' + 10);
        }
        return v;
      };
      switch (e) {
        case 'n': s += '\n'; break;
        case 't': s += '\t'; break;
        case 'r': s += '\r'; break;
        case '\\': s += '\\'; break;
        case '"': s += '"'; break;
        case 'x': s += static_cast<char>(hex(2)); break;
        case 'u': {
          std::uint32_t cp = hex(4);
          if (cp >= 0xD800 && cp <= 0xDFFF) Fail("bad escape in string");
          if (cp < 0x80) {
            s += static_cast<char>(cp);
          } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: Fail("bad escape in string");
      }
    }
  }

  // ---- pipelines ----

  bool VarKnown(std::string_view v) const {
    return v == "$" || std::find(vars_.begin(), vars_.end(), v) != vars_.end();
  }

  // Parses from t[i] and leaves i at the first token it does not consume, which is either end or a
  // ")". The caller has to check which one it got: a parenthesised pipeline needs the ")", and the
  // others treat it as an error.
  Pipe ParsePipe(const std::vector<Tok>& t, size_t& i, size_t end, bool allowDecl, int depth, bool rangeDecl = false) {
    if (depth > kMaxDepth) Fail("expression nested too deeply");
    Pipe p;
    if (allowDecl && i < end && t[i].kind == Tok::Var && t[i].path.empty()) {
      size_t j = i + 1;
      std::vector<std::string> names{t[i].text};
      if (rangeDecl && j + 1 < end && t[j].kind == Tok::Comma && t[j + 1].kind == Tok::Var && t[j + 1].path.empty()) {
        names.push_back(t[j + 1].text);
        j += 2;
      }
      // Without ":=" or "=" the names were only a guess; i has not moved, so the variable is read
      // again below as an ordinary operand.
      if (j < end && (t[j].kind == Tok::Declare || t[j].kind == Tok::Assign)) {
        p.declare = t[j].kind == Tok::Declare;
        if (!p.declare) {
          // A declared name is not added to vars_ here. The caller does that after the pipeline is
          // parsed, so in "$x := $x" the right side refers to an earlier $x or fails.
          if (names.size() > 1) Fail("cannot assign two variables");
          if (!VarKnown(names[0])) Fail("undefined variable: " + names[0]);
        }
        p.vars = std::move(names);
        i = j + 1;
      }
    }
    for (;;) {
      Cmd cmd;
      while (i < end && t[i].kind != Tok::Pipe && t[i].kind != Tok::RParen) {
        cmd.args.push_back(ParseArg(t, i, end, depth));
      }
      // Catches an empty action part, such as "()" or a "|" with nothing after it.
      if (cmd.args.empty()) Fail("missing value for command");
      if (cmd.args.size() > 1 && cmd.args[0].kind != Arg::Func) Fail("can't give argument to non-function");
      p.cmds.push_back(std::move(cmd));
      if (i < end && t[i].kind == Tok::Pipe) {
        ++i;
        if (p.cmds.back().args[0].kind == Arg::Lit && p.cmds.size() > 1) Fail("can't give argument to non-function");
        continue;
      }
      break;
    }
    // A command after "|" receives the previous value as its last argument, so it has to be a
    // function.
    for (size_t k = 1; k < p.cmds.size(); ++k) {
      if (p.cmds[k].args[0].kind != Arg::Func) Fail("can't give argument to non-function");
    }
    return p;
  }

  Arg ParseArg(const std::vector<Tok>& t, size_t& i, size_t end, int depth) {
    const Tok& k = t[i++];
    Arg a;
    switch (k.kind) {
      case Tok::Dot: a.kind = Arg::Dot; break;
      case Tok::Field: a.kind = Arg::Field, a.path = k.path; break;
      case Tok::Var:
        if (!VarKnown(k.text)) Fail("undefined variable: " + k.text);
        a.kind = Arg::Var, a.name = k.text, a.path = k.path;
        break;
      case Tok::Str: case Tok::Int: a.kind = Arg::Lit, a.lit = k.lit; break;
      case Tok::Ident:
        if (k.text == "true" || k.text == "false") {
          a.kind = Arg::Lit, a.lit = k.text == "true";
        } else if (k.text == "nil") {
          a.kind = Arg::Lit;
        } else {
          // Functions are resolved while parsing, so they must be in the set's function map before
          // Parse is called. A misspelt name is found here, even in a branch that would not run.
          if (!IsBuiltin(k.text) && !impl_.funcs.contains(k.text)) Fail("function \"" + k.text + "\" not defined");
          a.kind = Arg::Func, a.name = k.text;
        }
        break;
      case Tok::LParen: {
        a.kind = Arg::Sub;
        // The nested call stops at the ")" and leaves it to the check below. depth grows by one
        // per parenthesis on top of the block nesting.
        a.sub = std::make_shared<Pipe>(ParsePipe(t, i, end, false, depth + 1));
        if (i >= end || t[i].kind != Tok::RParen) Fail("unclosed left paren");
        ++i;
        break;
      }
      default: Fail("unexpected token in operand");
    }
    return a;
  }

  // ---- lists of nodes ----

  // Parses nodes until {{end}}, {{else}} (returned as "end", "else", or
  // "else <tokens>" for else-if) or, at the top, the end of input ("").
  std::string ParseList(std::vector<Node>& out, Ctx& ctx, int depth, bool top) {
    if (depth > kMaxDepth) Fail("actions nested too deeply");
    for (;;) {
      std::string text;
      bool more = NextAction(text);
      if (!text.empty()) {
        // ctx carries over from one literal to the next, so a tag opened before an action is still
        // open after it.
        std::string err = Advance(ctx, text);
        if (!err.empty()) Fail(err);
        Node n;
        n.kind = Node::Text;
        n.text = std::move(text);
        out.push_back(std::move(n));
      }
      if (!more) {
        if (!top) Fail("unexpected EOF");
        return "";
      }
      // Taken before the tokens are read, so that a node in a multi-line action reports its first
      // line.
      int line = line_;
      std::vector<Tok> t = LexAction();
      if (t.empty()) Fail("missing value for command");
      if (t[0].kind == Tok::Ident) {
        const std::string& kw = t[0].text;
        if (kw == "end") {
          if (t.size() != 1) Fail("unexpected tokens in end");
          if (top) Fail("unexpected {{end}}");
          return "end";
        }
        if (kw == "else") {
          if (top) Fail("unexpected {{else}}");
          if (t.size() == 1) return "else";
          if (t[1].kind != Tok::Ident || t[1].text != "if") Fail("unexpected tokens in else");
          // The condition after "else if" has already been read, but the block it belongs to is
          // built by ParseBlock. The tokens wait in pendingElse_ and must be taken out before
          // another list is parsed.
          pendingElse_ = std::vector<Tok>(t.begin() + 2, t.end());
          return "else if";
        }
        if (kw == "if" || kw == "range" || kw == "with") {
          out.push_back(ParseBlock(kw, std::vector<Tok>(t.begin() + 1, t.end()), ctx, depth, line));
          continue;
        }
        if (kw == "define") {
          if (!top || depth != 0) Fail("define inside a block");
          if (t.size() != 2 || t[1].kind != Tok::Str) Fail("define needs one quoted name");
          std::string name = *t[1].lit.Get<std::string>();
          Ctx inner;
          std::vector<Node> body;
          auto saved = vars_;
          // A defined template runs in a frame of its own and sees none of the variables around
          // it, so they are hidden while its body is parsed and put back afterwards.
          vars_.clear();
          std::string e = ParseList(body, inner, depth + 1, false);
          vars_ = saved;
          if (e != "end") Fail("unexpected {{else}} in define");
          if (!inner.SameAs(Ctx{})) Fail("template \"" + name + "\" ends inside " + StateName(inner.state));
          out_[name] = std::make_shared<const std::vector<Node>>(std::move(body));
          continue;
        }
        if (kw == "template") {
          if (t.size() < 2 || t[1].kind != Tok::Str) Fail("template needs a quoted name");
          // A called template begins and ends in plain text, so the call is accepted only there.
          // Whether the callee exists is checked when the call runs.
          if (ctx.state != Ctx::Text) Fail(std::string("{{template}} inside ") + StateName(ctx.state));
          Node n;
          n.kind = Node::Call;
          n.line = line;
          n.text = *t[1].lit.Get<std::string>();
          if (t.size() > 2) {
            size_t i = 2;
            n.pipe = ParsePipe(t, i, t.size(), false, depth);
            if (i != t.size()) Fail("unexpected token in template call");
            n.hasPipe = true;
          }
          out.push_back(std::move(n));
          continue;
        }
        if (kw == "block" || kw == "break" || kw == "continue") Fail("{{" + kw + "}} is not supported");
      }
      size_t i = 0;
      Node n;
      n.line = line;
      n.pipe = ParsePipe(t, i, t.size(), true, depth);
      if (i != t.size()) Fail("unexpected \")\"");
      if (!n.pipe.vars.empty()) {
        n.kind = Node::Assign;
        // The name becomes visible from the next action on, until the enclosing ParseBlock shrinks
        // vars_ again.
        if (n.pipe.declare) vars_.push_back(n.pipe.vars[0]);
      } else {
        n.kind = Node::Print;
        CheckPrint(ctx, n);
      }
      out.push_back(std::move(n));
    }
  }

  // Decides from the HTML state whether a value may be printed here, and notes on the node how it
  // must be printed. Besides plain text, title and textarea, only quoted attribute values are
  // allowed; script, style, comments, tag names and unquoted values are parse errors.
  void CheckPrint(Ctx& ctx, Node& n) const {
    switch (ctx.state) {
      case Ctx::Text:
      case Ctx::RCData:
        return;
      case Ctx::ValueDQ:
      case Ctx::ValueSQ: {
        // Event handlers and style hold code of another language, for which HTML escaping is not
        // enough, so values are refused there.
        if (ctx.attr.starts_with("on") || ctx.attr == "style") {
          Fail("a value inside the " + ctx.attr + " attribute");
        }
        // Only the value that comes first can set the scheme: in href="{{.A}}{{.B}}" the node for
        // .A gets urlStart and the one for .B does not. A pipeline that is a single avatarURL call
        // is left out of the check.
        if (IsURLAttr(ctx.attr) && ctx.valueEmpty) {
          const Cmd& first = n.pipe.cmds[0];
          if (n.pipe.cmds.size() != 1 || first.args[0].kind != Arg::Func || first.args[0].name != "avatarURL") {
            n.urlStart = true;
          }
        }
        // The printed value counts as content even if it turns out empty at run time.
        ctx.valueEmpty = false;
        n.inAttr = true;
        return;
      }
      default:
        Fail(std::string("a value inside ") + StateName(ctx.state));
    }
  }

  // A branch must end in the HTML state it began in.
  void JoinBranch(const Ctx& start, Ctx& end, const char* kw) const {
    // A branch that ends in an attribute name, like "checked" in "<input {{if
    // .X}}checked{{end}}>", is treated as having finished it. The boundary flag then makes Advance
    // reject text that would continue the name.
    if (end.state == Ctx::AttrName) {
      end.state = Ctx::AfterAttrName;
      end.boundary = true;
    }
    if (!end.SameAs(start)) {
      Fail(std::string("{{") + kw + "}} branch ends inside " + StateName(end.state) + ", begun in " +
           StateName(start.state));
    }
  }

  Node ParseBlock(const std::string& kw, std::vector<Tok> t, Ctx& ctx, int depth, int line) {
    Node n;
    n.kind = kw == "if" ? Node::If : kw == "range" ? Node::Range : Node::With;
    n.line = line;
    // Names declared by the block or inside a branch are pushed above this mark and dropped by
    // shrinking vars_ back to it. This is done before the else part as well, so it cannot use a
    // variable of the main branch.
    size_t mark = vars_.size();
    size_t i = 0;
    n.pipe = ParsePipe(t, i, t.size(), kw != "if", depth, kw == "range");
    if (i != t.size()) Fail("unexpected \")\" in " + kw);
    if (kw == "if" && !n.pipe.vars.empty()) Fail("declaration in if");
    if (!n.pipe.declare && !n.pipe.vars.empty()) Fail("assignment in " + kw);
    for (auto& v : n.pipe.vars) vars_.push_back(v);
    Ctx start = ctx;
    // Both branches start from copies of the same state, since only one of them runs. Each must
    // return to it, so the text after the block can be checked once for both outcomes.
    Ctx c1 = ctx;
    std::string e = ParseList(n.list, c1, depth + 1, false);
    JoinBranch(start, c1, kw.c_str());
    bool boundary = c1.boundary;
    if (e == "else" || e == "else if") {
      vars_.resize(mark);
      Ctx c2 = ctx;
      if (e == "else if") {
        if (kw != "if") Fail("else if after " + kw);
        // Emptied before the recursive call, which may itself meet another "else if" and fill it
        // again. That call also consumes the {{end}}, so one {{end}} closes the whole chain.
        std::vector<Tok> rest = std::move(*pendingElse_);
        pendingElse_.reset();
        n.elseList.push_back(ParseBlock("if", std::move(rest), c2, depth + 1, line_));
      } else {
        std::string e2 = ParseList(n.elseList, c2, depth + 1, false);
        if (e2 != "end") Fail("more than one {{else}}");
      }
      JoinBranch(start, c2, kw.c_str());
      boundary = boundary || c2.boundary;
    }
    vars_.resize(mark);
    ctx = start;
    // An "=" after the block must not attach to a name that stood before it, since a branch may
    // have added another attribute in between.
    if (ctx.state == Ctx::AfterAttrName) ctx.state = Ctx::InTag;
    ctx.boundary = boundary || start.boundary;
    return n;
  }

  const Set::Impl& impl_;
  std::string name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  bool trimNext_ = false;
  std::vector<std::string> vars_;
  std::optional<std::vector<Tok>> pendingElse_;
  std::map<std::string, Tree, std::less<>> out_;
};

// ---- execution ----

std::string KindName(const Value& v) {
  // These are variant indices, so the cases must follow the order of the alternatives behind
  // Value::data().
  switch (v.data().index()) {
    case 0: return "nil";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint";
    case 4: return "string";
    case 5: return "HTML";
    case 6: return "time";
    case 7: return "list";
    default: return "record";
  }
}

const std::string* TextOf(const Value& v) {
  if (auto s = v.Get<std::string>()) return s;
  if (auto h = v.Get<Html>()) return &h->text;
  return nullptr;
}

// -1, 0, 1; nullopt when the two cannot be compared.
std::optional<int> Compare(const Value& a, const Value& b) {
  // Splitting into sign and magnitude lets signed and unsigned numbers be compared without a lossy
  // cast: -1 is less than 18446744073709551615. Negating in unsigned arithmetic also covers the
  // smallest int64, whose magnitude is 2^63.
  auto num = [](const Value& v) -> std::optional<std::pair<bool, std::uint64_t>> {  // negative?, magnitude
    if (auto i = v.Get<std::int64_t>()) {
      return std::pair{*i < 0, *i < 0 ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i)};
    }
    if (auto u = v.Get<std::uint64_t>()) return std::pair{false, *u};
    return std::nullopt;
  };
  auto na = num(a), nb = num(b);
  if (na && nb) {
    if (na->first != nb->first) return na->first ? -1 : 1;
    int c = na->second < nb->second ? -1 : na->second > nb->second ? 1 : 0;
    // For two negative numbers the larger magnitude is the smaller value: for -5 and -3 the
    // magnitudes give 1, so the answer is -1.
    return na->first ? -c : c;
  }
  auto sa = TextOf(a), sb = TextOf(b);
  if (sa && sb) return sa->compare(*sb) < 0 ? -1 : sa->compare(*sb) > 0 ? 1 : 0;
  return std::nullopt;
}

// Covers what Compare leaves open: booleans, times and two nulls. Any other mix throws instead of
// answering false, so comparing null with a text is an error.
bool Equal(const Value& a, const Value& b) {
  if (auto c = Compare(a, b)) return *c == 0;
  auto ba = a.Get<bool>(), bb = b.Get<bool>();
  if (ba && bb) return *ba == *bb;
  if (a.IsNull() && b.IsNull()) return true;
  if (auto ta = a.Get<Time>(); ta && b.Get<Time>()) return *ta == *b.Get<Time>();
  throw Error("incompatible types for comparison: " + KindName(a) + " and " + KindName(b));
}

// The variables of one template call, used as a stack. Both methods search from the back, so an
// inner declaration hides an outer one of the same name, and blocks end their scopes by cutting
// the vector back to a remembered size.
struct Frame {
  std::vector<std::pair<std::string, Value>> vars;
  Value Lookup(std::string_view n) const {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      if (it->first == n) return it->second;
    }
    throw Error("undefined variable: " + std::string(n));
  }
  void Set(const std::string& n, Value v) {
    for (auto it = vars.rbegin(); it != vars.rend(); ++it) {
      if (it->first == n) {
        it->second = std::move(v);
        return;
      }
    }
    vars.emplace_back(n, std::move(v));
  }
};

// Runs parsed trees and appends to a string owned by the caller. If an error is thrown midway,
// that string already holds the output up to then.
class Exec {
 public:
  Exec(const Set::Impl& impl, std::string& out) : impl_(impl), out_(out) {}

  void Run(std::string_view name, const Value& dot, int depth) {
    if (depth > kMaxDepth) throw Error("exceeded maximum template depth");
    auto it = impl_.trees.find(name);
    if (it == impl_.trees.end()) throw Error("no such template \"" + std::string(name) + "\"");
    Frame f;
    // "$" is the value passed to this template and keeps it, while dot changes inside with and
    // range.
    f.vars.emplace_back("$", dot);
    Walk(*it->second, dot, f, depth, std::string(name));
  }

 private:
  void Walk(const std::vector<Node>& list, const Value& dot, Frame& f, int depth, const std::string& tname) {
    for (const Node& n : list) {
      try {
        WalkOne(n, dot, f, depth, tname);
      } catch (const Error& e) {
        std::string m = e.what();
        // The innermost Walk adds the template name and line, and the enclosing ones pass the
        // message on unchanged. Without this test each level of nesting would add its own prefix.
        if (m.starts_with("template: ")) throw;
        throw Error("template: " + tname + ":" + std::to_string(n.line) + ": " + m);
      }
    }
  }

  void WalkOne(const Node& n, const Value& dot, Frame& f, int depth, const std::string& tname) {
    switch (n.kind) {
      case Node::Text:
        out_ += n.text;
        return;
      case Node::Print: {
        Value v = EvalPipe(n.pipe, dot, f, depth);
        if (n.urlStart) {
          // Only text can carry a scheme, so other kinds go straight to Print, which writes
          // numbers and booleans as they are and rejects HTML in an attribute.
          if (auto s = v.Get<std::string>(); s && !SafeURLStart(*s)) v = Value(std::string(kUnsafeURL));
        }
        Print(v, n.inAttr);
        return;
      }
      case Node::Assign: {
        Value v = EvalPipe(n.pipe, dot, f, depth);
        // A declaration pushes a new entry, even over an existing name, and vanishes with its
        // block. An assignment changes the nearest existing entry, so its effect outlasts the
        // block.
        if (n.pipe.declare) {
          f.vars.emplace_back(n.pipe.vars[0], std::move(v));
        } else {
          f.Set(n.pipe.vars[0], std::move(v));
        }
        return;
      }
      case Node::If:
      case Node::With: {
        Value v = EvalPipe(n.pipe, dot, f, depth);
        size_t mark = f.vars.size();
        if (v.Truth()) {
          // Inside with, both the declared variable and dot stand for the tested value; in an if
          // and in the else part dot stays as it was.
          if (n.kind == Node::With && !n.pipe.vars.empty()) f.vars.emplace_back(n.pipe.vars[0], v);
          Walk(n.list, n.kind == Node::With ? v : dot, f, depth, tname);
        } else {
          Walk(n.elseList, dot, f, depth, tname);
        }
        f.vars.resize(mark);
        return;
      }
      case Node::Range: {
        Value v = EvalPipe(n.pipe, dot, f, depth);
        size_t mark = f.vars.size();
        const List* l = v.AsList();
        if (!l && !v.IsNull()) {
          if (auto i = v.Get<std::int64_t>(); i && *i >= 0) {
            // A count n is turned into the list 0..n-1, so "range 3" visits 0, 1 and 2. At most
            // 1,000,000 items are made. The list is stored in v, which keeps l valid during the
            // loop.
            List seq;
            for (std::int64_t k = 0; k < *i && k < 1000000; ++k) seq.emplace_back(k);
            v = Value(std::move(seq));
            l = v.AsList();
          } else {
            throw Error("range can't iterate over " + KindName(v));
          }
        }
        // Null and the number 0 arrive here too and run the else part, just as an empty list does.
        if (!l || l->empty()) {
          Walk(n.elseList, dot, f, depth, tname);
          return;
        }
        for (size_t k = 0; k < l->size(); ++k) {
          const Value& item = (*l)[k];
          if (n.pipe.vars.size() == 1) f.vars.emplace_back(n.pipe.vars[0], item);
          if (n.pipe.vars.size() == 2) {
            f.vars.emplace_back(n.pipe.vars[0], Value(static_cast<std::int64_t>(k)));
            f.vars.emplace_back(n.pipe.vars[1], item);
          }
          Walk(n.list, item, f, depth, tname);
          // Drops the loop variables and whatever the body declared, so each item starts with the
          // same variables.
          f.vars.resize(mark);
        }
        return;
      }
      case Node::Call: {
        Value v = n.hasPipe ? EvalPipe(n.pipe, dot, f, depth) : Value();
        // Without a pipeline the callee gets null as its dot, not the caller's value. Run builds a
        // new frame, and the raised depth ends unbounded recursion.
        Run(n.text, v, depth + 1);
        return;
      }
    }
  }

  // Writes a value according to its kind. Text is escaped and null prints nothing; Html goes out
  // as it is, but only outside attributes, where its quotes could end the value. Times, lists and
  // records have no text form here and throw.
  void Print(const Value& v, bool inAttr) {
    struct P {
      std::string& out;
      bool inAttr;
      void operator()(std::monostate) const {}
      void operator()(bool b) const { out += b ? "true" : "false"; }
      void operator()(std::int64_t i) const { out += std::to_string(i); }
      void operator()(std::uint64_t u) const { out += std::to_string(u); }
      void operator()(const std::string& s) const { out += EscapeHTML(s); }
      void operator()(const Html& h) const {
        if (inAttr) throw Error("trusted HTML inside an attribute value");
        out += h.text;
      }
      void operator()(Time) const { throw Error("can't print a time; format it first"); }
      void operator()(const std::shared_ptr<const List>&) const { throw Error("can't print a list"); }
      void operator()(const std::shared_ptr<const Record>&) const { throw Error("can't print a record"); }
    };
    std::visit(P{out_, inAttr}, v.data());
  }

  // Follows a chain of names, so "$x.a.b" looks up a in $x and then b in the result. A missing
  // field is an error, unlike in index, where a missing key gives null.
  static Value Field(Value v, const std::vector<std::string>& path) {
    for (const auto& name : path) {
      if (v.IsNull()) throw Error("nil pointer evaluating field " + name);
      const Record* r = v.AsRecord();
      if (!r) throw Error("can't evaluate field " + name + " in type " + KindName(v));
      const Value* f = r->Find(name);
      if (!f) throw Error("can't evaluate field " + name + " in record");
      // f points into the record that v holds. Assigning to v could free that record, so the value
      // is copied out first.
      Value next = *f;
      v = std::move(next);
    }
    return v;
  }

  Value EvalPipe(const Pipe& p, const Value& dot, Frame& f, int depth) {
    std::optional<Value> piped;
    // The earlier result stays in piped until the call that reads it has returned, and only then
    // is it replaced.
    for (const Cmd& c : p.cmds) piped = EvalCmd(c, dot, f, depth, piped ? &*piped : nullptr);
    return std::move(*piped);
  }

  Value EvalArg(const Arg& a, const Value& dot, Frame& f, int depth) {
    switch (a.kind) {
      case Arg::Dot: return dot;
      case Arg::Field: return Field(dot, a.path);
      case Arg::Var: return Field(f.Lookup(a.name), a.path);
      case Arg::Lit: return a.lit;
      case Arg::Sub: return EvalPipe(*a.sub, dot, f, depth);
      case Arg::Func: return Call(a.name, {}, dot, f, depth, nullptr);
    }
    return {};
  }

  Value EvalCmd(const Cmd& c, const Value& dot, Frame& f, int depth, const Value* piped) {
    const Arg& head = c.args[0];
    if (head.kind != Arg::Func) {
      if (piped) throw Error("can't give argument to non-function");
      return EvalArg(head, dot, f, depth);
    }
    return Call(head.name, std::span(c.args).subspan(1), dot, f, depth, piped);
  }

  // Evaluates a builtin or a registered function, with the piped value as the last argument: ".A |
  // eq 1" is the call "eq 1 .A". Builtins are tested first, so a registered function with the same
  // name is not reached.
  Value Call(const std::string& name, std::span<const Arg> args, const Value& dot, Frame& f, int depth,
             const Value* piped) {
    size_t argc = args.size() + (piped ? 1 : 0);
    auto arg = [&](size_t k) -> Value {
      if (k < args.size()) return EvalArg(args[k], dot, f, depth);
      return *piped;
    };
    // Handled before the arguments are evaluated, because these two stop early. "and" returns the
    // first false value and "or" the first true one, or else the last argument; the result is that
    // value itself, not a boolean. "and 0 (index .L 5)" gives 0 without touching .L.
    if (name == "and" || name == "or") {
      if (argc < 1) throw Error(name + ": wrong number of args");
      Value v;
      for (size_t k = 0; k < argc; ++k) {
        v = arg(k);
        if (v.Truth() != (name == "and")) return v;
      }
      return v;
    }
    std::vector<Value> vals;
    vals.reserve(argc);
    for (size_t k = 0; k < argc; ++k) vals.push_back(arg(k));
    if (name == "not") {
      if (argc != 1) throw Error("not: wrong number of args");
      return !vals[0].Truth();
    }
    if (name == "len") {
      if (argc != 1) throw Error("len: wrong number of args");
      // Text is measured in bytes, so "é" in UTF-8 has length 2.
      if (auto s = TextOf(vals[0])) return static_cast<std::int64_t>(s->size());
      if (auto l = vals[0].AsList()) return static_cast<std::int64_t>(l->size());
      if (auto r = vals[0].AsRecord()) return static_cast<std::int64_t>(r->fields.size());
      throw Error("len of " + KindName(vals[0]));
    }
    if (name == "index") {
      if (argc < 1) throw Error("index: wrong number of args");
      Value v = vals[0];
      // Each further argument goes one level deeper: "index .M "k" 2" takes the field k of .M and
      // then the third item of that list.
      for (size_t k = 1; k < argc; ++k) {
        if (auto l = v.AsList()) {
          auto c = Compare(vals[k], Value(0));
          if (!c || vals[k].Get<bool>()) throw Error("index of list needs an integer");
          if (*c < 0 || !Compare(vals[k], Value(static_cast<std::uint64_t>(l->size()))) ||
              *Compare(vals[k], Value(static_cast<std::uint64_t>(l->size()))) >= 0) {
            throw Error("index out of range");
          }
          // The checks above have shown that the index is a number from 0 to size - 1, so it is
          // held as int64 or as uint64 and the cast loses nothing.
          std::uint64_t i = vals[k].Get<std::int64_t>() ? static_cast<std::uint64_t>(*vals[k].Get<std::int64_t>())
                                                         : *vals[k].Get<std::uint64_t>();
          Value next = (*l)[i];
          v = std::move(next);
        } else if (auto r = v.AsRecord()) {
          auto key = vals[k].Get<std::string>();
          if (!key) throw Error("index of record needs a string");
          const Value* fv = r->Find(*key);
          Value next = fv ? *fv : Value();
          v = std::move(next);
        } else if (v.IsNull()) {
          throw Error("index of untyped nil");
        } else {
          throw Error("can't index item of type " + KindName(v));
        }
      }
      return v;
    }
    if (name == "eq") {
      if (argc < 2) throw Error("eq: missing argument for comparison");
      // True when the first argument equals any of the others: "eq .N 1 2" tests for 1 or 2. A
      // match ends the loop, so later arguments are not compared, though they have been evaluated.
      for (size_t k = 1; k < argc; ++k) {
        if (Equal(vals[0], vals[k])) return true;
      }
      return false;
    }
    if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
      if (argc != 2) throw Error(name + ": wrong number of args");
      if (name == "ne") return !Equal(vals[0], vals[1]);
      auto c = Compare(vals[0], vals[1]);
      if (!c) throw Error("incompatible types for comparison: " + KindName(vals[0]) + " and " + KindName(vals[1]));
      if (name == "lt") return *c < 0;
      if (name == "le") return *c <= 0;
      if (name == "gt") return *c > 0;
      return *c >= 0;
    }
    auto it = impl_.funcs.find(name);
    if (it == impl_.funcs.end()) throw Error("function \"" + name + "\" not defined");
    try {
      return it->second(std::span<const Value>(vals));
    } catch (const Error& e) {
      // Adds the function's name to its own Error; Walk then puts the template and line in front.
      // Exceptions of other types pass through unchanged.
      throw Error("error calling " + name + ": " + e.what());
    }
  }

  const Set::Impl& impl_;
  std::string& out_;
};

}  // namespace

Set::Set(FuncMap funcs) : impl_(std::make_unique<Impl>()) { impl_->funcs = std::move(funcs); }
// The destructor and the moves are defined here because Impl is a complete type only in this file.
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

// The trees are stored only after the whole text has parsed, so a text with an error leaves the
// set as it was. A template with an existing name replaces the earlier one.
void Set::Parse(std::string_view name, std::string_view text) {
  auto trees = Parser(*impl_, name, text).Run();
  for (auto& [k, v] : trees) impl_->trees[k] = std::move(v);
}

bool Set::Has(std::string_view name) const { return impl_->trees.contains(name); }

std::vector<std::string> Set::Names() const {
  std::vector<std::string> out;
  for (auto& [k, v] : impl_->trees) out.push_back(k);
  return out;
}

// The output is local, so when an Error is thrown the caller gets no partial text.
std::string Set::Execute(std::string_view name, const Value& data) const {
  std::string out;
  Exec(*impl_, out).Run(name, data, 0);
  return out;
}

}  // namespace platform::tmpl
