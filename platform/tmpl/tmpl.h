// A small HTML template engine: named templates parsed into an immutable set,
// executed into memory with every inserted value escaped for HTML.
//
// Actions: {{pipeline}}, {{if}}/{{else if}}/{{else}}/{{end}}, {{range p}} and
// {{range $i, $v := p}} with an optional {{else}}, {{with p}} with an optional
// {{else}}, {{define "name"}}, {{template "name" p}}, {{$x := p}}, {{$x = p}},
// comments {{/* */}} and the trim markers "{{- " and " -}}".
// Operands: ".", ".A.B", "$", "$x.A", quoted and raw strings, integers, true,
// false, nil, calls with arguments, parenthesised pipelines and "|" (the
// piped value is the last argument). Builtins: eq ne lt le gt ge and or not
// len index.
//
// The parser follows the HTML state of the literal text: a value may be
// inserted only in text content or inside a quoted attribute value (not an
// on* or style value). A value that opens a URL attribute (href, src,
// action, formaction, poster) must be a relative reference or an http,
// https or mailto address when printed, else it prints as an inert address.
// Control actions may stand anywhere, but each branch must end in the HTML
// state it began in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::tmpl {

// A parse or execution failure; the message is meant for logs and 500 pages.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Markup inserted as it is (only in text content).
struct Html {
  std::string text;
};

using Time = std::chrono::system_clock::time_point;

class Value;
using List = std::vector<Value>;
struct Record;

class Value {
 public:
  using Data = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, std::string, Html, Time,
                            std::shared_ptr<const List>, std::shared_ptr<const Record>>;

  Value() = default;
  template <typename T>
    requires std::is_integral_v<T>
  Value(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_same_v<T, bool>) {
      data_ = v;
    } else if constexpr (std::is_signed_v<T>) {
      data_ = static_cast<std::int64_t>(v);
    } else {
      data_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(const char* s) : data_(std::string(s)) {}      // NOLINT
  Value(std::string s) : data_(std::move(s)) {}        // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}  // NOLINT
  Value(Html h) : data_(std::move(h)) {}               // NOLINT
  Value(Time t) : data_(t) {}                           // NOLINT
  Value(List l);                                        // NOLINT
  Value(Record r);                                      // NOLINT

  const Data& data() const { return data_; }
  bool IsNull() const { return data_.index() == 0; }
  template <typename T>
  const T* Get() const { return std::get_if<T>(&data_); }
  const List* AsList() const;
  const Record* AsRecord() const;
  // false, 0, "", an empty list and null are false.
  bool Truth() const;

 private:
  Data data_;
};

// Named fields in order.
struct Record {
  std::vector<std::pair<std::string, Value>> fields;

  Record() = default;
  Record(std::initializer_list<std::pair<std::string, Value>> f) : fields(f) {}
  const Value* Find(std::string_view name) const;
  Record& Set(std::string name, Value v);
};

// A function offered to templates. It throws Error to stop the execution.
using Func = std::function<Value(std::span<const Value>)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// &, <, >, " and ' as references, NUL as U+FFFD.
std::string EscapeHTML(std::string_view s);

struct Node;

class Set {
 public:
  // The functions must be installed before parsing: a call to an unknown
  // name is a parse error.
  explicit Set(FuncMap funcs = {});
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;

  // Parses one file: a template named `name` plus every {{define}} in it;
  // a later definition replaces an earlier one. Errors read "name:line: ...";
  // on error the set is left as it was.
  void Parse(std::string_view name, std::string_view text);
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

  // Runs the named template with `data` into memory.
  std::string Execute(std::string_view name, const Value& data) const;

  struct Impl;  // defined in tmpl.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::tmpl
