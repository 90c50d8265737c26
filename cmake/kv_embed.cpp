// Build-time generator of an embedded file tree (platform/http/embedded.h).
//
//   kv_embed [--compress] <folder> <out-stem> <symbol> <function>
//
// Writes <out-stem>.bin, every regular file below <folder> concatenated in
// path-byte order, and <out-stem>.cpp, which pulls the blob in with one
// .incbin and defines `const platform::http::EmbeddedTree& <function>()`
// (<function> may carry a namespace: "manager::WebDist") over the sorted
// index, with a digest of each file's bytes. With --compress, each file
// that shrinks also gets a Brotli and a gzip form at the strongest levels,
// so that the server sends them without compressing anything while it
// runs. Files are rewritten only when their contents change, so an
// unchanged tree rebuilds nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/archive/gzip.h"
#include "platform/brotli/brotli.h"

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteIfChanged(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(p, ec) && fs::file_size(p, ec) == bytes.size() && ReadAll(p) == bytes) return true;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

// A C++ string literal holding any bytes (octal escapes never swallow the
// next character, unlike hexadecimal ones).
std::string Literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Formats whose bytes are compressed already: not worth a second try.
bool Precompressed(const std::string& path) {
  static constexpr const char* kEndings[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".avif", ".woff",
                                             ".woff2", ".gz", ".br", ".zip", ".mp3", ".mp4", ".ogg", ".opus"};
  for (const char* e : kEndings) {
    if (path.ends_with(e)) return true;
  }
  return false;
}

// A compressed form is kept only when it saves at least a twentieth.
bool WorthKeeping(const std::string& packed, std::size_t size) {
  return !packed.empty() && packed.size() < size - size / 20;
}

}  // namespace

int main(int argc, char** argv) {
  bool compress = false;
  if (argc > 1 && std::string(argv[1]) == "--compress") {
    compress = true;
    --argc;
    ++argv;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: kv_embed [--compress] <folder> <out-stem> <symbol> <function>\n");
    return 2;
  }
  const fs::path root = argv[1];
  const std::string stem = argv[2];
  const std::string symbol = std::string("kv_embed_") + argv[3];
  std::string function = argv[4];

  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      files.emplace_back(fs::relative(it->path(), root).generic_string(), it->path());
    }
  }
  if (ec) {
    std::fprintf(stderr, "kv_embed: %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string blob;
  std::ostringstream index;
  for (const auto& [rel, path] : files) {
    std::string data = ReadAll(path);
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(Fnv1a(data)));
    index << "    {" << Literal(rel) << ", " << blob.size() << "u, " << data.size() << "u, ";
    blob += data;
    for (int form = 0; form < 2; ++form) {
      std::string packed;
      if (compress && !Precompressed(rel) && !data.empty()) {
        if (form == 0) {
          auto br = platform::brotli::Compress(data, 11);
          if (!br) {
            std::fprintf(stderr, "kv_embed: %s: %s\n", rel.c_str(), br.error().c_str());
            return 1;
          }
          packed = std::move(*br);
        } else {
          auto gz = platform::archive::GzipCompress(data, 9);
          if (!gz) {
            std::fprintf(stderr, "kv_embed: %s: %s\n", rel.c_str(), gz.error().Text().c_str());
            return 1;
          }
          packed = std::move(*gz);
        }
      }
      if (!WorthKeeping(packed, data.size())) packed.clear();
      index << (packed.empty() ? 0 : blob.size()) << "u, " << packed.size() << "u, ";
      blob += packed;
    }
    index << "\"" << digest << "\"},\n";
  }

  const fs::path binPath = fs::absolute(stem + ".bin");
  std::string ns, name = function;
  if (auto p = function.rfind("::"); p != std::string::npos) {
    ns = function.substr(0, p);
    name = function.substr(p + 2);
  }
  std::string incbinPath;
  for (char c : binPath.string()) {
    if (c == '"' || c == '\\') incbinPath += "\\\\\\";
    incbinPath += c;
  }
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(Fnv1a(blob)));

  std::ostringstream cpp;
  cpp << "// Generated by kv_embed from " << root.generic_string() << "; do not edit.\n"
      << "#include \"platform/http/embedded.h\"\n\n"
      << "__asm__(\".section .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
      << "        \".balign 16\\n\"\n"
      << "        \".globl " << symbol << "\\n\"\n"
      << "        \".hidden " << symbol << "\\n\"\n"
      << "        \"" << symbol << ":\\n\"\n"
      << "        \".incbin \\\"" << incbinPath << "\\\"\\n\"\n"
      << "        \".byte 0\\n\"\n"
      << "        \".previous\\n\");\n\n"
      << "extern \"C\" const char " << symbol << "[];\n\n"
      << "namespace {\n"
      << "// Changes with the blob, so that this file is compiled again with it.\n"
      << "[[maybe_unused]] constexpr const char* kBlobDigest = \"" << digest << "\";\n"
      << "constexpr platform::http::EmbeddedEntry kEntries[] = {\n"
      << index.str() << "    {\"\", 0u, 0u, 0u, 0u, 0u, 0u, \"\"},  // end mark, not counted\n"
      << "};\n"
      << "}  // namespace\n\n";
  if (!ns.empty()) cpp << "namespace " << ns << " {\n\n";
  cpp << "const platform::http::EmbeddedTree& " << name << "() {\n"
      << "  static const platform::http::EmbeddedTree tree(kEntries, " << files.size() << "u, " << symbol << ");\n"
      << "  return tree;\n"
      << "}\n";
  if (!ns.empty()) cpp << "\n}  // namespace " << ns << "\n";

  if (!WriteIfChanged(binPath, blob) || !WriteIfChanged(stem + ".cpp", cpp.str())) {
    std::fprintf(stderr, "kv_embed: cannot write %s.*\n", stem.c_str());
    return 1;
  }
  return 0;
}
