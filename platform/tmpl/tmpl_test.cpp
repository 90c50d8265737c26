/*
 * Runs template texts through Set::Parse and Set::Execute and compares the output, or the text of
 * the Error, with what is expected. Most tests are tables of cases: texts that render go through
 * Render and are compared whole, while failing texts are matched by a fragment of the message.
 * TestFuncs and Data supply the functions and the record that the texts refer to, so a change to a
 * value there shifts the expected output of several tests. Sets are built afresh and share nothing
 * between cases; only the tests of define and template parse several texts into one Set.
 */
#include "platform/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform::tmpl;

namespace {

// The functions dereference the result of Get directly, so a test template must pass the kinds
// they expect: integers to add and avatarURL, texts to safeHTML and join.
FuncMap TestFuncs() {
  FuncMap m;
  m["add"] = [](std::span<const Value> a) -> Value {
    // A piped value counts as an argument, so {{.N | add 10}} arrives here as two values, 10 and
    // 3.
    if (a.size() != 2) throw Error("add wants two numbers");
    return *a[0].Get<std::int64_t>() + *a[1].Get<std::int64_t>();
  };
  // Returning Html instead of a string is what makes the engine print the markup as it stands; the
  // same text as a string would come out with &lt; and &gt;.
  m["safeHTML"] = [](std::span<const Value> a) -> Value { return Html{*a[0].Get<std::string>()}; };
  m["avatarURL"] = [](std::span<const Value> a) -> Value {
    // The bare & is deliberate input for the escaper: for ID 7 the src attribute must read
    // uid=7&amp;v=1.
    return "/api/avatar/user?uid=" + std::to_string(*a[0].Get<std::int64_t>()) + "&v=1";
  };
  // Throws whenever it is evaluated, so {{and false (fail)}} renders only if the second operand is
  // skipped. The execution error test also looks for its "boom".
  m["fail"] = [](std::span<const Value>) -> Value { throw Error("boom"); };
  m["join"] = [](std::span<const Value> a) -> Value {
    std::string s;
    // Ending each argument with ";" makes count and order visible: {{"b" | join "a"}} must give
    // "a;b;", with the piped value last.
    for (auto& v : a) s += *v.Get<std::string>() + ";";
    return s;
  };
  return m;
}

Value Data() {
  // Zero, Empty, Nil and None are the falsy values of four kinds, while Name, Title and User.Name
  // carry the characters that need escaping. U is the largest 64-bit unsigned number, which would
  // print as -1 if it passed through a signed type.
  return Record{
      {"Title", "<script>alert(1)</script>"},
      {"Name", "Ann & Bo"},
      {"N", 3},
      {"U", std::uint64_t{18446744073709551615ull}},
      {"Neg", -2},
      {"Zero", 0},
      {"Empty", ""},
      {"Yes", true},
      {"Nil", Value()},
      {"Html", Html{"<b>bold</b>"}},
      {"Items", List{"a", "<b>", "c"}},
      {"None", List{}},
      {"User", Record{{"Name", "it's"}, {"ID", 7}}},
      {"Posts", List{Record{{"T", "one"}}, Record{{"T", "two"}}}},
  };
}

// An Error from parsing and one from running both leave this function alike, so a caller cannot
// tell the two stages apart by type.
std::string Render(std::string_view text, const Value& data = Data()) {
  Set s(TestFuncs());
  s.Parse("t.html", text);
  // The name given to Parse is also the name under which the text outside any define can be
  // executed.
  return s.Execute("t.html", data);
}

// The meaning of want depends on the test: the whole output in ExpectRenders, but just a fragment
// of the message in the two error tables.
struct Case {
  std::string name, text, want;
};

void ExpectRenders(const std::vector<Case>& cases) {
  // A wrong output is recorded and the loop goes on, but an Error thrown by Render leaves the loop
  // and ends the test, so later cases do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.text), c.want);
  }
}

TEST(Tmpl, ParseAndExecute) {
  // The expected text of the NUL case is split before "b" because a C++ hex escape takes every hex
  // digit that follows, and b is one. The bytes EF BF BD are U+FFFD in UTF-8. The conditional
  // attribute cases show that a branch may sit inside a tag as long as both ways out leave the
  // parser in the same place.
  const std::vector<Case> cases = {
      {"text only", "hello", "hello"},
      {"field escaped", "<h1>{{.Title}}</h1>", "<h1>&lt;script&gt;alert(1)&lt;/script&gt;</h1>"},
      {"amp and quotes", "{{.Name}} {{.User.Name}}", "Ann &amp; Bo it&#39;s"},
      {"numbers", "{{.N}} {{.U}} {{.Neg}} {{-5}} {{42}}", "3 18446744073709551615 -2 -5 42"},
      {"bools and nil", "{{.Yes}} {{false}}[{{.Nil}}]", "true false[]"},
      {"trusted html", "{{.Html}}|{{safeHTML \"<i>x</i>\"}}", "<b>bold</b>|<i>x</i>"},
      {"string escapes", "{{\"a\\tb\\n\\u00e9\\x41\\\"\"}}", "a\tb\né" "A&#34;"},
      {"raw string", "{{`a\\n<b>`}}", "a\\n&lt;b&gt;"},
      {"nul becomes replacement", "{{\"a\\x00b\"}}", "a\xEF\xBF\xBD" "b"},
      {"dot and root", "{{with .User}}{{.ID}} {{$.N}}{{end}}", "7 3"},
      {"variables", "{{$x := .N}}{{$y := \"v\"}}{{$x}}{{$y}}{{$x = 9}}{{$x}}", "3v9"},
      {"variable field", "{{$u := .User}}{{$u.Name}}", "it&#39;s"},
      {"call with args", "{{add .N 4}}", "7"},
      {"pipe is last argument", "{{.N | add 10}} {{\"b\" | join \"a\"}}", "13 a;b;"},
      {"parenthesised call", "{{add (add 1 2) .N}}", "6"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"attribute value escaped", "<a title=\"{{.Title}}\" class='{{.User.Name}}'>x</a>",
       "<a title=\"&lt;script&gt;alert(1)&lt;/script&gt;\" class='it&#39;s'>x</a>"},
      {"url attribute after literal", "<a href=\"/u/{{.User.ID}}\">x</a>", "<a href=\"/u/7\">x</a>"},
      {"url attribute from avatarURL", "<img src=\"{{avatarURL .User.ID}}\">",
       "<img src=\"/api/avatar/user?uid=7&amp;v=1\">"},
      {"title element text", "<title>{{.Name}}</title>", "<title>Ann &amp; Bo</title>"},
      {"textarea text", "<textarea name=\"b\">{{.Title}}</textarea>",
       "<textarea name=\"b\">&lt;script&gt;alert(1)&lt;/script&gt;</textarea>"},
      {"after script closes", "<script>var a=1;</script>{{.N}}", "<script>var a=1;</script>3"},
      {"after comment closes", "<!-- c -->{{.N}}<!DOCTYPE html>{{.N}}", "<!-- c -->3<!DOCTYPE html>3"},
      {"conditional attribute", "<option value=\"1\" {{if .Yes}}selected{{end}}>x</option>",
       "<option value=\"1\" selected>x</option>"},
      {"conditional attribute value", "<input {{if .Yes}}value=\"{{.N}}\"{{end}} name=\"q\">",
       "<input value=\"3\" name=\"q\">"},
  };
  ExpectRenders(cases);
}

TEST(Tmpl, ControlFlow) {
  // Scope rests on := against =. In {{$x := 1}}{{if .Yes}}{{$x := 2}}{{$x}}{{end}}{{$x}} the inner
  // := makes a second variable that ends with the block, so the output is 21. A plain = inside
  // range changes the outer variable, so 5 is still there after the loop. Negative numbers are
  // truthy; only 0 is falsy among the integers tried.
  const std::vector<Case> cases = {
      {"if true", "{{if .Yes}}y{{end}}", "y"},
      {"if else", "{{if .Zero}}y{{else}}n{{end}}", "n"},
      {"else if chain", "{{if .Zero}}a{{else if .Empty}}b{{else if .N}}c{{else}}d{{end}}", "c"},
      {"else if falls to else", "{{if .Zero}}a{{else if .Nil}}b{{else}}d{{end}}", "d"},
      {"falsy values", "{{if .Zero}}1{{end}}{{if .Empty}}2{{end}}{{if .None}}3{{end}}{{if .Nil}}4{{end}}{{if false}}5{{end}}",
       ""},
      {"truthy values", "{{if .User}}r{{end}}{{if .Items}}l{{end}}{{if .Neg}}i{{end}}{{if .Html}}h{{end}}", "rlih"},
      {"range items", "{{range .Items}}[{{.}}]{{end}}", "[a][&lt;b&gt;][c]"},
      {"range index and value", "{{range $i, $v := .Items}}{{$i}}={{$v}} {{end}}", "0=a 1=&lt;b&gt; 2=c "},
      {"range one variable", "{{range $p := .Posts}}{{$p.T}}{{end}}", "onetwo"},
      {"range records", "{{range .Posts}}<li>{{.T}} of {{$.N}}</li>{{end}}", "<li>one of 3</li><li>two of 3</li>"},
      {"range else on empty", "{{range .None}}x{{else}}empty{{end}}", "empty"},
      {"range else on nil", "{{range .Nil}}x{{else}}empty{{end}}", "empty"},
      {"with else", "{{with .Nil}}has{{else}}none{{end}}|{{with .User}}{{.Name}}{{else}}none{{end}}",
       "none|it&#39;s"},
      {"with variable", "{{with $u := .User}}{{$u.ID}}{{end}}", "7"},
      {"variable scope ends with block", "{{$x := 1}}{{if .Yes}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"assignment reaches outer variable", "{{$x := 1}}{{range .Items}}{{$x = 5}}{{end}}{{$x}}", "5"},
      {"nested range", "{{range .Posts}}{{range $.Items}}{{.}}{{end}};{{end}}", "a&lt;b&gt;c;a&lt;b&gt;c;"},
  };
  ExpectRenders(cases);
}

TEST(Tmpl, Builtins) {
  // eq compares its first argument with each of the rest: with N = 3, {{eq .N 1 2 3}} is true and
  // {{eq .N 1 2}} false. and yields the first falsy operand or else the last one, so {{and 1 ""
  // 3}} prints nothing and {{and 1 2 3}} prints 3; or mirrors this with the first truthy one. len
  // of a text counts bytes, which makes "é" 2.
  const std::vector<Case> cases = {
      {"eq many", "{{eq .N 1 2 3}} {{eq .N 1 2}}", "true false"},
      {"eq texts", "{{eq .Empty \"\"}} {{eq \"a\" \"b\"}}", "true false"},
      {"eq signed and unsigned", "{{eq .U 5}} {{eq 3 .N}}", "false true"},
      {"ne", "{{ne .N 3}} {{ne .N 4}}", "false true"},
      {"lt le gt ge", "{{lt 1 2}}{{le 2 2}}{{gt 1 2}}{{ge 1 2}}", "truetruefalsefalse"},
      {"negative below unsigned", "{{lt .Neg .U}} {{gt .U .Neg}}", "true true"},
      {"compare texts", "{{lt \"a\" \"b\"}} {{gt \"a\" \"b\"}}", "true false"},
      {"and returns deciding value", "{{and 1 \"\" 3}}|{{and 1 2 3}}", "|3"},
      {"or returns deciding value", "{{or .Empty .Zero \"x\"}}|{{or 0 \"\"}}", "x|"},
      {"and short-circuits", "{{and false (fail)}}{{or true (fail)}}", "falsetrue"},
      {"not", "{{not .Yes}} {{not .Empty}}", "false true"},
      {"len", "{{len .Items}} {{len .Name}} {{len \"é\"}}", "3 8 2"},
      {"index list and record", "{{index .Items 1}} {{index .User \"ID\"}}", "&lt;b&gt; 7"},
      {"if with builtin", "{{if and .Yes (gt .N 2)}}big{{end}}", "big"},
  };
  ExpectRenders(cases);
}

TEST(Tmpl, TrimMarkers) {
  // A trim marker is a minus sign set off by a space on its inner side, and it removes spaces,
  // tabs and newlines up to the nearest text. Without the space, {{-3}} is the number -3. A
  // trimmed comment prints nothing yet still trims, so both its neighbours join into "ab".
  const std::vector<Case> cases = {
      {"both sides", "a  \n {{- .N -}} \n\t b", "a3b"},
      {"left only", "a \n{{- .N }} b", "a3 b"},
      {"right only", "a {{ .N -}}\n  b", "a 3b"},
      {"around control actions", "<ul>\n  {{- range .Items}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>",
       "<ul>\n  <li>a</li>\n  <li>&lt;b&gt;</li>\n  <li>c</li>\n</ul>"},
      {"trimmed comment", "a {{- /* c */ -}} b", "ab"},
      {"minus number is not a marker", "{{-3}}", "-3"},
  };
  ExpectRenders(cases);
}

TEST(Tmpl, DefineAndTemplate) {
  Set s(TestFuncs());
  // The template "list" does not exist yet when this text is parsed. Calls are therefore looked up
  // by name when they run, which lets files be parsed in any order.
  s.Parse("base.html", "{{define \"head\"}}<h1>{{.}}</h1>{{end}}<body>{{template \"head\" .Name}}{{template \"list\" .}}</body>");
  // Here "none" is called ahead of its definition in the same text and without a data argument.
  s.Parse("list.html", "{{define \"list\"}}{{range .Items}}<i>{{.}}</i>{{end}}{{template \"none\"}}{{end}}"
                       "{{define \"none\"}}-{{end}}");
  EXPECT_TRUE(s.Has("base.html"));
  // The file name is registered as a template even though this text consists of nothing but
  // defines.
  EXPECT_TRUE(s.Has("list.html"));
  EXPECT_TRUE(s.Has("head"));
  EXPECT_EQ(s.Execute("base.html", Data()), "<body><h1>Ann &amp; Bo</h1><i>a</i><i>&lt;b&gt;</i><i>c</i>-</body>");
  // A defined template can be run directly, and the value passed becomes its dot.
  EXPECT_EQ(s.Execute("head", Value("x")), "<h1>x</h1>");

  // A later definition replaces an earlier one.
  s.Parse("override.html", "{{define \"head\"}}<h2>{{.}}</h2>{{end}}");
  EXPECT_EQ(s.Execute("head", Value("y")), "<h2>y</h2>");

  // A failed parse leaves the set as it was.
  EXPECT_THROW(s.Parse("bad.html", "{{define \"head\"}}{{.X{{end}}"), Error);
  // bad.html opens a new definition of "head" before its syntax fails, so the old output here
  // shows that definitions take effect only once the whole text has parsed.
  EXPECT_EQ(s.Execute("head", Value("y")), "<h2>y</h2>");
  EXPECT_FALSE(s.Has("bad.html"));

  // Variables do not cross into a called template; $ is its own data.
  Set v(TestFuncs());
  // Inside "in", $ is the post handed over by the call, so $.T gives "one" and then "two". If $
  // were still the page's record, the lookup of T would fail.
  v.Parse("a.html", "{{define \"in\"}}{{$.T}}{{end}}{{range .Posts}}{{template \"in\" .}}{{end}}");
  EXPECT_EQ(v.Execute("a.html", Data()), "onetwo");
  // The body of a define does not see variables of the surrounding text, and this is found while
  // parsing, before any data exists.
  EXPECT_THROW(v.Parse("b.html", "{{$x := 1}}{{define \"z\"}}{{$x}}{{end}}"), Error);

  Set r(TestFuncs());
  // A template that calls itself is valid to parse, since recursion may end depending on the data.
  r.Parse("loop.html", "{{define \"loop\"}}{{template \"loop\" .}}{{end}}");
  // This recursion has no end, so execution has to stop it with an Error instead of running out of
  // stack.
  EXPECT_THROW(r.Execute("loop", Value()), Error);
  EXPECT_THROW(r.Execute("missing", Value()), Error);
}

TEST(Tmpl, ParseErrors) {
  // The first group fails because of where the action stands in the HTML, whatever its value would
  // be. "branches end apart" fails since one path leaves the parser inside a script and the other
  // in plain text, so the context of {{.N}} is undecided. In "name runs on from branch" the pieces
  // would join into onclick when .Yes holds, so the attribute's kind cannot be known from the
  // text.
  const std::vector<Case> cases = {
      // contexts where a value may not go
      {"script element", "<script>var x = {{.N}};</script>", "script"},
      {"script element upper case", "<SCRIPT type=\"module\">{{.N}}</SCRIPT>", "script"},
      {"style element", "<style>a{color:{{.N}}}</style>", "script or style"},
      {"onclick value", "<a onclick=\"go({{.N}})\">x</a>", "onclick"},
      {"onclick after literal", "<button type=\"button\" onClick='x{{.N}}'>", "onclick"},
      {"style attribute", "<p style=\"color: {{.N}}\">", "style"},
      {"html comment", "<!-- {{.N}} -->", "comment"},
      {"tag name", "<{{.N}}>", "tag name"},
      {"attribute name", "<a {{.N}}=\"x\">", "tag"},
      {"unquoted value", "<a class={{.N}}>", "unquoted"},
      {"template call in attribute", "<a title=\"{{template \"x\"}}\">", "template"},
      {"branches end apart", "{{if .Yes}}<script>{{end}}{{.N}}", "branch"},
      {"else branch apart", "{{if .Yes}}<b>{{else}}<a href=\"{{end}}", "branch"},
      {"name runs on from branch", "<a {{if .Yes}}on{{end}}click=\"{{.N}}\">", "attribute name"},
      {"template ends in tag", "<a href=\"/x", "ends inside"},
      // syntax
      {"unclosed action", "{{.N", "unclosed action"},
      {"unclosed if", "{{if .Yes}}x", "unexpected EOF"},
      {"stray end", "x{{end}}", "end"},
      {"stray else", "{{else}}", "else"},
      {"two else", "{{if 1}}a{{else}}b{{else}}c{{end}}", "else"},
      {"unknown function", "{{nosuch 1}}", "not defined"},
      {"undefined variable", "{{$y}}", "undefined variable"},
      {"variable out of scope", "{{if 1}}{{$z := 1}}{{end}}{{$z}}", "undefined variable"},
      {"argument to non-function", "{{.N 1}}", "non-function"},
      {"pipe into non-function", "{{.N | .N}}", "non-function"},
      {"bad string escape", "{{\"\\q\"}}", "escape"},
      {"unterminated string", "{{\"abc}}", "string"},
      {"unclosed paren", "{{add (add 1 2}}", "paren"},
      {"stray paren", "{{add 1 2)}}", ")"},
      {"empty action", "{{}}", "missing value"},
      {"unclosed comment", "{{/* x }}", "comment"},
      {"define in block", "{{if 1}}{{define \"x\"}}{{end}}{{end}}", "define"},
      {"bad number", "{{12ab}}", "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set s(TestFuncs());
    try {
      // Returning normally from Parse is the failure here; the next line records it and the loop
      // moves on to the next case.
      s.Parse("p.html", c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const Error& e) {
      // Matching a fragment leaves the rest of the wording free to change, but the words in the
      // table are part of what Parse must report.
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
      // Messages have to start with the name given to Parse and a colon, so that an error can be
      // traced to its template.
      EXPECT_TRUE(std::string(e.what()).starts_with("p.html:")) << e.what();
    }
  }
}

// A value that opens a URL attribute is checked when printed: addresses of
// this site and of the web pass, script and data addresses do not.
TEST(Tmpl, URLAttributeStart) {
  struct U {
    std::string url, want;
  };
  // Schemes are compared without regard to case, and the colon in "post/7?q=a:b" is no scheme
  // since it follows a "?". Browsers drop tabs inside an address and spaces before it, so
  // "java\tscript:" and " data:" must be refused like the plain forms.
  const std::vector<U> cases = {
      {"https://forum.example/post/1", "https://forum.example/post/1"},
      {"HTTP://x.example/?a=1&b=2", "HTTP://x.example/?a=1&amp;b=2"},
      {"mailto:a@b.example", "mailto:a@b.example"},
      {"/post/7", "/post/7"},
      {"post/7?q=a:b", "post/7?q=a:b"},
      {"#top", "#top"},
      {"javascript:alert(1)", "about:invalid#unsafe-url"},
      {"JavaScript:alert(1)", "about:invalid#unsafe-url"},
      {"java\tscript:alert(1)", "about:invalid#unsafe-url"},
      {" data:text/html,x", "about:invalid#unsafe-url"},
      {"vbscript:x", "about:invalid#unsafe-url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Value d = Record{{"U", c.url}};
    // A refused value is replaced by a fixed harmless address and does not raise an Error, so the
    // page still renders.
    EXPECT_EQ(Render("<a href=\"{{.U}}\">x</a>", d), "<a href=\"" + c.want + "\">x</a>");
    EXPECT_EQ(Render("<link rel=\"canonical\" href=\"{{.U}}\">", d), "<link rel=\"canonical\" href=\"" + c.want + "\">");
  }
  // Only the opening value is checked; later values of the address are
  // escaped text inside it.
  Value d = Record{{"U", "javascript:x"}};
  // The literal /s?q= has already fixed the kind of address, so the same text that is refused at
  // the start is printed here.
  EXPECT_EQ(Render("<a href=\"/s?q={{.U}}\">x</a>", d), "<a href=\"/s?q=javascript:x\">x</a>");
  // Only the value itself is replaced; the literal "/x" after it stays, which gives
  // about:invalid#unsafe-url/x.
  EXPECT_EQ(Render("<form action=\"{{.U}}/x\"></form>", d), "<form action=\"about:invalid#unsafe-url/x\"></form>");
  // A number can open the address too; it is printed as its digits.
  EXPECT_EQ(Render("<img src=\"{{add 1 2}}\">"), "<img src=\"3\">");
}

TEST(Tmpl, ParseErrorLine) {
  Set s(TestFuncs());
  try {
    s.Parse("f.html", "a\n{{/* one\ntwo */}}\n<b>\n{{.N\n");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("f.html:5:")) << e.what();
  }
}

TEST(Tmpl, ExecutionErrors) {
  // These depend on the kind or presence of a value. An Html value, for instance, is accepted in
  // text but refused inside an attribute, where raw markup could end the quoted value.
  const std::vector<Case> cases = {
      {"missing field", "{{.Nope}}", "Nope"},
      {"missing nested field", "{{.User.Nope}}", "Nope"},
      {"field through nil", "{{.Nil.X}}", "nil"},
      {"field of text", "{{.Name.X}}", "X"},
      {"missing field in false branch is not evaluated", "", ""},
      {"print list", "{{.Items}}", "list"},
      {"print record", "{{.User}}", "record"},
      {"trusted html in attribute", "<p title=\"{{.Html}}\">", "attribute"},
      {"function error", "{{fail}}", "boom"},
      {"compare text with number", "{{lt .N \"a\"}}", "incompatible"},
      {"eq of list", "{{eq .Items .Items}}", "incompatible"},
      {"index out of range", "{{index .Items 3}}", "out of range"},
      {"range over text", "{{range .Name}}{{end}}", "range"},
      {"no such template", "{{template \"gone\"}}", "gone"},
  };
  for (const auto& c : cases) {
    // The entry with an empty text only names a case; the check itself stands after the loop,
    // since it expects output and not an Error.
    if (c.text.empty()) continue;
    SCOPED_TRACE(c.name);
    try {
      Render(c.text);
      ADD_FAILURE() << "executed: " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  // A field that is never reached is no error.
  EXPECT_EQ(Render("{{if .Zero}}{{.Nope}}{{end}}ok"), "ok");
}

TEST(Tmpl, ScriptInDataPrintsAsText) {
  // Title begins with a quote and ">", which would close the attribute and then the tag if the
  // quote were printed raw. Post needs no script element to run code, hence the separate search
  // for "<img".
  Value d = Record{{"Board", "<script>x()</script>"},
                   {"Title", "\"><script>y()</script>"},
                   {"Post", "<img src=x onerror=alert(1)>"}};
  // Title is printed twice, in a plain attribute and inside an address after a literal start,
  // because the two places are handled differently.
  std::string out = Render("<h2>{{.Board}}</h2><a title=\"{{.Title}}\" href=\"/p?t={{.Title}}\">{{.Post}}</a>", d);
  EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
  EXPECT_EQ(out.find("<img"), std::string::npos) << out;
  // The word onerror= remains in the output, which is fine: with "<" escaped it is text and not an
  // attribute.
  EXPECT_EQ(out,
            "<h2>&lt;script&gt;x()&lt;/script&gt;</h2>"
            "<a title=\"&#34;&gt;&lt;script&gt;y()&lt;/script&gt;\" href=\"/p?t=&#34;&gt;&lt;script&gt;y()&lt;/script&gt;\">"
            "&lt;img src=x onerror=alert(1)&gt;</a>");
}

TEST(Tmpl, EscapeHTML) {
  // The length 7 is given because a string built from the bare literal would stop at the NUL and
  // lose both it and the "x".
  EXPECT_EQ(EscapeHTML(std::string("&<>\"'\0x", 7)), "&amp;&lt;&gt;&#34;&#39;\xEF\xBF\xBDx");
  // Bytes beyond ASCII pass through unchanged, so UTF-8 text stays readable in the page source.
  EXPECT_EQ(EscapeHTML("中文"), "中文");
}

}  // namespace
