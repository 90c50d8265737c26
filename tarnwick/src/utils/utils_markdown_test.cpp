/*
 * Pins the renderer's output and checks that awkward input keeps it well formed. Fixed cases
 * compare whole outputs and the results of the helpers, generated and hand-written inputs go
 * through MarkdownSafetyProblem, whose empty result means no problem, and the last test checks
 * that repeated renders equal the first ones. The tests share the process-wide cache behind
 * RenderMarkdown, so a text used twice may be answered from it.
 */
#include "tarnwick/src/utils/utils_markdown.h"

#include <atomic>
#include <random>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tarnwick/src/utils/markdown_safety.h"

namespace tarnwick::utils {
namespace {

// One fixed case: name labels a failure, in is the Markdown and want the complete HTML. The texts
// are std::string because several cases join them from the pieces built below.
struct Golden {
  const char* name;
  std::string in;
  std::string want;
};

// Cases run through the full chain, so an expectation includes what later passes add. "a\n\nb" is
// three lines: "a" gets a break, the empty one becomes a paragraph and "b" gets a break, joined by
// the original line ends.
TEST(RenderMarkdown, GoldenOutput) {
  const std::string video =
      "<div class=\"md-video-wrap\" data-video-src=\"/api/file?p=L3VwbG9hZHMvYS5tcDQ=\" "
      "data-thumb-src=\"/api/file?p=L3VwbG9hZHMvYS5tcDQudGh1bWIuanBn\"><img "
      "src=\"/api/file?p=L3VwbG9hZHMvYS5tcDQudGh1bWIuanBn\" class=\"md-video-thumb\" /><div "
      "class=\"md-video-overlay\"><svg width=\"64\" height=\"64\" viewBox=\"0 0 64 64\" fill=\"none\"><circle cx=\"32\" "
      "cy=\"32\" r=\"30\" fill=\"rgba&#40;0,0,0,0.5&#41;\"/><polygon points=\"26,20 26,44 46,32\" "
      "fill=\"white\"/></svg></div></div>";
  // An image in a run of its own; the class is what sets it apart from item.
  auto single = [](const std::string& src, const std::string& alt) {
    return "<a href=\"" + src + "\" target=\"_blank\" rel=\"noopener\"><img src=\"" + src + "\" alt=\"" + alt +
           "\" class=\"md-img-single\"></a>";
  };
  auto item = [](const std::string& src, const std::string& alt) {
    return "<a href=\"" + src + "\" target=\"_blank\" rel=\"noopener\"><img src=\"" + src + "\" alt=\"" + alt +
           "\" class=\"md-img-item\"></a>";
  };
  const std::string empty = "<p class=\"md-empty-line\">&nbsp;</p>";
  // The start of a card, left open: the cases append the label, with or without meta text, and the
  // closing tag.
  const std::string card =
      "<a href=\"/api/dl?p=L3VwbG9hZHMvZi9yZXBvcnQucGRm&n=report.pdf\" download=\"report.pdf\" rel=\"noopener\" "
      "class=\"file-card\"><img src=\"/api/icon/pdf\" width=\"48\" height=\"48\" class=\"file-card-icon\" />";
  // Fenced text shows how the passes meet: in "```\na\nb\n```" the line with "a" begins with the
  // pre tag and gets no break, "b" gets one, and the closing tags stand on a line of their own.
  // Marks that stay text have still been escaped, so the "&" of a refused link comes out as
  // "&amp;".
  const Golden cases[] = {
      {"empty", "", ""},
      {"plain line", "hello", "hello<br>"},
      {"blank line between", "a\n\nb", "a<br>\n" + empty + "\nb<br>"},
      {"carriage return stays", "a\r\nb", "a\r<br>\nb<br>"},
      {"heading", "# Title", "<h1 class=\"md-h1\">Title</h1>"},
      {"heading six", "###### x", "<h6 class=\"md-h6\">x</h6>"},
      {"seven hashes", "####### x", "####### x<br>"},
      {"hash without space", "#Title", "#Title<br>"},
      {"escape", "a < b & 'c' \"d\"", "a &lt; b &amp; &#39;c&#39; &#34;d&#34;<br>"},
      {"script as text", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;<br>"},
      {"fenced with language", "```sql\nSELECT 1\n```",
       "<pre class=\"md-code-block\"><code class=\"language-sql\">SELECT 1\n</code></pre>"},
      {"fenced lines get breaks", "```\na\n**b**\n```",
       "<pre class=\"md-code-block\"><code>a\n<strong>b</strong>\n</code></pre>"},
      {"fenced plain line", "```\na\nb\n```", "<pre class=\"md-code-block\"><code>a\nb<br>\n</code></pre>"},
      {"inline code", "`x` y", "<code class=\"md-inline-code\">x</code> y"},
      {"two image lines group", "![a](/x.png)\n![b](/y.png)",
       "<div class=\"md-img-group\">" + item("/x.png", "a") + item("/y.png", "b") + "</div>"},
      {"two images one line", "![a](/x.png) ![b](/y.png)", single("/x.png", "a") + " " + single("/y.png", "b")},
      {"images apart", "![a](/x.png)\n\n![b](/y.png)", single("/x.png", "a") + "\n" + empty + "\n" + single("/y.png", "b")},
      {"uploaded image", "![p](/uploads/x.png)", single("/api/file?p=L3VwbG9hZHMveC5wbmc=", "p")},
      {"video", "![v](/uploads/a.mp4)", video},
      {"capital extension is an image", "![v](/v.MP4)", single("/v.MP4", "v")},
      {"file card with size", "[report.pdf (1.5 MB)](/uploads/f/report.pdf)",
       card +
           "<div class=\"file-card-info\"><span class=\"file-card-name\">report.pdf</span><span "
           "class=\"file-card-meta\">1.5 MB</span></div></a>"},
      {"file card plain", "[report.pdf](/uploads/f/report.pdf)",
       card + "<span class=\"file-card-name\">report.pdf</span></a>"},
      {"file card without extension", "[r](/uploads/f/README)",
       "<a href=\"/api/dl?p=L3VwbG9hZHMvZi9SRUFETUU=&n=r\" download=\"r\" rel=\"noopener\" class=\"file-card\"><img "
       "src=\"/api/icon/default\" width=\"48\" height=\"48\" class=\"file-card-icon\" /><span "
       "class=\"file-card-name\">r</span></a>"},
      {"file card with title", "[my file](/uploads/a.zip \"2 KB\")",
       "<a href=\"/api/dl?p=L3VwbG9hZHMvYS56aXA=&n=my&#43;file\" download=\"my file\" rel=\"noopener\" "
       "class=\"file-card\"><img src=\"/api/icon/zip\" width=\"48\" height=\"48\" class=\"file-card-icon\" /><div "
       "class=\"file-card-info\"><span class=\"file-card-name\">my file</span><span class=\"file-card-meta\">2 "
       "KB</span></div></a>"},
      // Marks that later passes react to are references inside attributes.
      {"underscores in a card name", "[a_b_c.pdf](/uploads/f/report.pdf)",
       "<a href=\"/api/dl?p=L3VwbG9hZHMvZi9yZXBvcnQucGRm&n=a&#95;b&#95;c.pdf\" download=\"a&#95;b&#95;c.pdf\" "
       "rel=\"noopener\" class=\"file-card\"><img src=\"/api/icon/pdf\" width=\"48\" height=\"48\" "
       "class=\"file-card-icon\" /><span class=\"file-card-name\">a&#95;b&#95;c.pdf</span></a>"},
      {"quote and ampersand in a card name", "[Q&A \"1\".pdf](/uploads/f/report.pdf)",
       "<a href=\"/api/dl?p=L3VwbG9hZHMvZi9yZXBvcnQucGRm&n=Q%26A&#43;%221%22.pdf\" download=\"Q&amp;A &#34;1&#34;.pdf\" "
       "rel=\"noopener\" class=\"file-card\"><img src=\"/api/icon/pdf\" width=\"48\" height=\"48\" "
       "class=\"file-card-icon\" /><span class=\"file-card-name\">Q&amp;A &#34;1&#34;.pdf</span></a>"},
      {"underscores in a link", "[x](https://a.example/a_b_c)",
       "<a href=\"https://a.example/a&#95;b&#95;c\" class=\"md-link\" target=\"_blank\" rel=\"noopener\">x</a>"},
      {"link", "[x](https://a.example/b)",
       "<a href=\"https://a.example/b\" class=\"md-link\" target=\"_blank\" rel=\"noopener\">x</a>"},
      {"mailto link", "[m](mailto:a@b.example)",
       "<a href=\"mailto:a@b.example\" class=\"md-link\" target=\"_blank\" rel=\"noopener\">m</a>"},
      {"link with ampersand stays", "[a](http://x/?a=1&b=2)", "[a](http://x/?a=1&amp;b=2)<br>"},
      {"link with number sign stays", "[a](/p#x)", "[a](/p#x)<br>"},
      {"script link stays", "[a](javascript:alert(1))", "[a](javascript:alert(1))<br>"},
      {"script link any case", "[a](JavaScript:x)", "[a](JavaScript:x)<br>"},
      {"data link stays", "[a](data:text/html,x)", "[a](data:text/html,x)<br>"},
      {"script image stays", "![a](javascript:x)", "![a](javascript:x)<br>"},
      {"tab inside script image", "![a](java\tscript:x)", "![a](java\tscript:x)<br>"},
      {"blank before script image", "![a]( javascript:x)", "![a]( javascript:x)<br>"},
      {"script video stays", "![v](javascript:x.mp4)", "![v](javascript:x.mp4)<br>"},
      {"bold starts line", "**b** x", "<strong>b</strong> x"},
      {"emphasis kinds", "a *i* __s__ _e_ ++u++",
       "a <em>i</em> <strong>s</strong> <em>e</em> <u>u</u><br>"},
      {"ordered then unordered", "1. a\n2. b\n- x",
       "<ol class=\"md-ol\">\n<li class=\"md-li\">a</li>\n<li class=\"md-li\">b</li>\n</ol>\n<ul class=\"md-ul\">\n<li "
       "class=\"md-li\">x</li>\n</ul>"},
      {"quote then text", "> q\nn", "<blockquote class=\"md-blockquote\">\nq<br>\n</blockquote>\nn<br>"},
      {"table", "a|b\n-|-\n1|2\n3|4",
       "<table class=\"md-table\"><thead><tr><th class=\"md-th\">a</th><th class=\"md-th\">b</th></tr></thead><tbody><tr><td "
       "class=\"md-td\">1</td><td class=\"md-td\">2</td></tr><tr><td class=\"md-td\">3</td><td "
       "class=\"md-td\">4</td></tr></tbody></table>"},
      {"row without separator", "a|b\nc", "a|b<br>\nc<br>"},
      {"rule", "x\n---", "x<br>\n<hr class=\"md-hr\">"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(RenderMarkdown(c.in), c.want) << c.name;
}

// The rule has two modes: links also take mailto, images do not. That is the single address below
// where the two columns differ.
TEST(RenderMarkdown, AddressRule) {
  struct Case {
    const char* addr;
    bool link, image;
  };
  // Several refused spellings hide a scheme behind characters that AddressAllowed removes first: a
  // tab, a line end, the control byte 0x01, or C2 A0, the UTF-8 form of a no-break space.
  // "/p?q=a:b" passes because its slash comes before the colon.
  for (auto c : {Case{"/a/b.png", true, true}, Case{"a.png", true, true}, Case{"https://x/y", true, true},
                 Case{"HTTP://x", true, true}, Case{"mailto:a@b", true, false}, Case{"javascript:x", false, false},
                 Case{"java\tscript:x", false, false}, Case{"java\nscript:x", false, false},
                 Case{"\x01javascript:x", false, false}, Case{"vbscript:x", false, false}, Case{"data:x", false, false},
                 Case{"/p?q=a:b", true, true}, Case{"#top", true, true}, Case{"\xc2\xa0javascript:x", false, false}}) {
    EXPECT_EQ(AddressAllowed(c.addr, true), c.link) << c.addr;
    EXPECT_EQ(AddressAllowed(c.addr, false), c.image) << c.addr;
  }
}

TEST(RenderMarkdown, PiecesOfThePasses) {
  // The query is cut off before the last dot is sought, and the result is lowered.
  EXPECT_EQ(extractFileExt("/uploads/a/B.PDF?x=1"), "pdf");
  EXPECT_EQ(extractFileExt("/uploads/a.b/c"), "default");
  EXPECT_EQ(extractFileExt("/uploads/a."), "default");
  EXPECT_EQ(encodeFileURL("/other/x.png"), "/other/x.png");
  EXPECT_EQ(escapeMarkdownChars("a_b*c~d`e"), "a&#95;b&#42;c&#126;d&#96;e");
  // Outer blanks and bars go first, so no empty cells appear at the ends.
  EXPECT_EQ(parseTableCells(" | a | b | "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(isTableSeparator(" |:-:| --- |"));
  EXPECT_FALSE(isTableSeparator("---"));
}

// Inputs built from the pieces the passes react to, so that the patterns
// meet each other; every output must pass the safety check.
TEST(RenderMarkdown, MixedInputsStaySafe) {
  // Holds half marks such as "![" and "](" that form a construct when neighbours happen to fit,
  // whole endings such as "](/uploads/f.pdf)" that make one likelier, and ready-made references
  // such as "&#34;", which the escape keeps as text.
  const std::vector<std::string> pieces = {
      "![", "](", ")", "[", "]", "`", "```", "\n", " ", "\t", "javascript:", "java\tscript:", "/uploads/x", ".mp4",
      ".png", "?a=1", "\"", "'", "<", ">", "&", "#", "*", "_", "++", "|", "-", "> ", "1. ", "onerror=", "x",
      "&#34;", " \"t\"", "http://h/", "data:", "mailto:", "(1.5 MB)", "/", "//",
      "](/uploads/f.pdf)", "](/uploads/v.mp4)", " autofocus onfocus=top.x=1 ", "`a b`", "\n# ", "\n-|-\n", "\n\n",
      "__", "~",
  };
  // A fixed seed repeats the same sequence, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(1, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    for (size_t n = len(rng); n > 0; --n) in += pieces[pick(rng)];
    std::string out = RenderMarkdown(in);
    // ASSERT stops at the first bad input, which is printed with its output; going on could print
    // thousands.
    ASSERT_EQ(MarkdownSafetyProblem(out), "") << "input: " << in << "\noutput: " << out;
  }
}

// Texts written to break out of the renderer's tags: markup of an earlier
// pass inside a link text, an alternative text or an address, and marks that
// later passes react to inside attribute values. The output is parsed, and
// must hold only the elements and attributes the renderer writes, each value
// ended by its own quote.
TEST(RenderMarkdown, HostileInputsKeepTheirStructure) {
  // In the first input the image pass runs before the link pass, so the link's text already holds
  // a written image tag when the card is built. Others cut an address or a name with a code span,
  // whose tag carries quotes, or place "[", "|", "*" and "_" in values where the link, table and
  // emphasis passes would find them.
  const char* inputs[] = {
      "[![p](x autofocus onfocus=top.xssran=1 y)](/uploads/f.pdf)",
      "[![p](x autofocus onfocus=top.xssran=1 y) (1.5 MB)](/uploads/f.pdf)",
      "[f](/uploads/f.pdf \"![p](x autofocus onfocus=top.xssran=1 y)\")",
      "[![p](/uploads/a.mp4)](/uploads/f.pdf)",
      "[`a\" onfocus=x `](/uploads/f.pdf)",
      "![`a\" onerror=x`](/x.png)",
      "![a](x `y onerror=top.xssran=1 z`)",
      "![a](x `y onerror=top.xssran=1 z`)\n![b](/y.png)",
      "![a](/x[)](onmouseover=top.xssran=1//)",
      "![a](/x[) ![b](/y[)](autofocus//)",
      "![v](/a.mp4?x `y onerror=z`)",
      "![v](/a.mp4?[)](onmouseover=top.xssran=1//)",
      "![a](/x|onerror=top.xssran=1 |y.png)|b\n-|-\n|c|d|",
      "[x](/a|b)|c\n-|-",
      "![a](/x\n# y)",
      "![a](/x\n> q\n- l\n1. o\n---\n\nz)",
      "![a\n# h](/x.png)",
      "[x](https://a.example/a_b_c) _d_",
      "![a](/x*y*.png) **z**",
      "[a  b](/uploads/x.pdf) ++u++ ++v++",
      "[a_b_c.pdf](/uploads/a_b_c.pdf) _x_",
      "[f](/uploads/a.p_d_f) _x_",
      "[a\"b&c'd<e>.pdf](/uploads/x.pdf)",
      "[`x](/uploads/y`)",
      "[`x](/y`)",
      "[[a](/uploads/x.pdf)](/uploads/y.pdf)",
      "```_a_\nx\n``` _b_",
      "![a](java`script:x`)",
      "[a](java`script:x`)",
      "![a](/x.png \"t\" onerror=x)",
      "* ![a](/x*.png) *",
      "![a](b ![v](/uploads/v.mp4) onerror=x)",
      "[a](/uploads/b.pdf \"x ![q](/c.png) y\")",
      "[a](/uploads/b.pdf \"x ![q](/c\".png) y\")",
  };
  for (const char* in : inputs) {
    const std::string out = RenderMarkdown(in);
    EXPECT_EQ(MarkdownSafetyProblem(out), "") << "input: " << in << "\noutput: " << out;
  }
}

// A file card whose link text holds an image gets the text's words as its
// name (none here): the image's address reaches no attribute of the card.
TEST(RenderMarkdown, CardNameIsThePlainTextOfItsLink) {
  // The link's text is nothing but the image, so stripping its tags leaves an empty name; the icon
  // still follows the link's own address and is pdf.
  EXPECT_EQ(RenderMarkdown("[![p](x autofocus onfocus=top.xssran=1 y)](/uploads/f.pdf)"),
            "<a href=\"/api/dl?p=L3VwbG9hZHMvZi5wZGY=&n=\" download=\"\" rel=\"noopener\" class=\"file-card\"><img "
            "src=\"/api/icon/pdf\" width=\"48\" height=\"48\" class=\"file-card-icon\" /><span "
            "class=\"file-card-name\"></span></a>");
  // Words around inline code stay; the name is written plain everywhere.
  EXPECT_EQ(RenderMarkdown("[my `a_b` & c.pdf](/uploads/f.pdf)"),
            "<a href=\"/api/dl?p=L3VwbG9hZHMvZi5wZGY=&n=my&#43;a&#95;b&#43;%26&#43;c.pdf\" download=\"my a&#95;b &amp; "
            "c.pdf\" rel=\"noopener\" class=\"file-card\"><img src=\"/api/icon/pdf\" width=\"48\" height=\"48\" "
            "class=\"file-card-icon\" /><span class=\"file-card-name\">my a&#95;b &amp; c.pdf</span></a>");
}

// Rendered texts are kept: the same text gives the same HTML whether it is
// rendered, read back, pushed out by many others, or asked for from many
// threads at once.
TEST(RenderMarkdown, KeptRendersMatchFreshOnes) {
  // The last text is 307200 bytes, above the quarter-shard limit of 262144, so Put returns without
  // storing it. It must stay last, because the threads below leave out the final entry.
  const std::vector<std::string> texts = {
      "**bold** and `code`",
      "# Title\n\n- a\n- b\n\n> quote",
      "![pic](/uploads/2026/01/02/7_1.png)\n![pic2](/uploads/2026/01/02/7_2.png)",
      "| a | b |\n|---|---|\n| 1 | 2 |",
      std::string(300 * 1024, 'x'),  // too large to keep: rendered every time
  };
  std::vector<std::string> first;
  for (const auto& t : texts) first.push_back(RenderMarkdown(t));
  // Small texts can now come from the cache, while the large one is rendered anew.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(RenderMarkdown(texts[i]), first[i]) << i;
  // Checks one reference against a literal, since the other comparisons would also hold if the
  // renderer gave the same wrong answer each time.
  EXPECT_EQ(first[0], "<strong>bold</strong> and <code class=\"md-inline-code\">code</code>");

  // Far more than the cache holds.
  const std::string filler(4000, 'y');
  // A text with a four-digit number is 4004 bytes and its HTML 4008 with the break, so it counts 2
  // * 4004 + 4008 + 96 = 12112. Six thousand such texts come to about 72 million bytes, against 16
  // MiB in all, so old entries have to leave.
  for (int i = 0; i < 6000; ++i) RenderMarkdown(std::to_string(i) + filler);
  // Whether an entry survived or was evicted and rendered again, the answer must be the same.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(RenderMarkdown(texts[i]), first[i]) << i;

  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int n = 0; n < 8; ++n) {
    // n is captured by value, as the loop changes it while the thread runs; the rest is captured
    // by reference and lives until after the join.
    threads.emplace_back([&, n] {
      for (int round = 0; round < 200; ++round) {
        // The offset n starts neighbouring threads at different texts; with four texts in use,
        // thread 1 reads 1, 2, 3, 0 and so on.
        const size_t i = static_cast<size_t>(n + round) % (texts.size() - 1);
        if (RenderMarkdown(texts[i]) != first[i]) ++wrong;
        // The numbers make a text not used before, so entries are added and evicted beside the
        // reads: 8 * 200 = 1600 new ones.
        RenderMarkdown(fmt::format("{} {} {}", n, round, filler));
      }
    });
  }
  // Joining comes before reading wrong and before texts and first are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarnwick::utils
