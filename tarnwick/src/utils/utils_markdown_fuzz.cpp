/*
 * Renders arbitrary bytes and aborts, with the problem and the HTML on stderr, when
 * MarkdownSafetyProblem reports one, so that the fuzzer records the input as a crash.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarnwick/src/utils/markdown_safety.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string html = tarnwick::utils::RenderMarkdown(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string problem = tarnwick::utils::MarkdownSafetyProblem(html);
  if (!problem.empty()) {
    std::fprintf(stderr, "unsafe output (%s): %s\n", problem.c_str(), html.c_str());
    std::abort();
  }
  return 0;
}
