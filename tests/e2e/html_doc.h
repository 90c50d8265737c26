// An HTML page parsed by libxml2's HTML parser, queried with XPath: the
// whole-process tests read rendered pages as a browser's DOM would hold them.
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

class HtmlDoc {
 public:
  explicit HtmlDoc(std::string_view html)
      : doc_(htmlReadMemory(html.data(), static_cast<int>(html.size()), "page.html", "UTF-8",
                            HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET),
             xmlFreeDoc) {}

  bool Ok() const { return doc_ != nullptr; }

  // The nodes an XPath expression selects.
  std::vector<xmlNodePtr> All(const std::string& xpath) const {
    std::vector<xmlNodePtr> out;
    if (!doc_) return out;
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc_.get()),
                                                                         xmlXPathFreeContext);
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> res(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx.get()), xmlXPathFreeObject);
    if (!res || !res->nodesetval) return out;
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) out.push_back(res->nodesetval->nodeTab[i]);
    return out;
  }
  size_t Count(const std::string& xpath) const { return All(xpath).size(); }
  // The text content of the first node selected ("" when none).
  std::string Text(const std::string& xpath) const {
    auto nodes = All(xpath);
    return nodes.empty() ? "" : TextOf(nodes[0]);
  }
  // An attribute of the first node selected ("" when none).
  std::string Attr(const std::string& xpath, const char* name) const {
    auto nodes = All(xpath);
    if (nodes.empty()) return "";
    xmlChar* v = xmlGetProp(nodes[0], reinterpret_cast<const xmlChar*>(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
  }
  static std::string TextOf(xmlNodePtr n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
  }

 private:
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc_;
};

}  // namespace e2e
