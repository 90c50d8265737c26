// Hand-made tar.gz archives for tests, with the entries a normal archiver
// refuses to write: names that climb out with "..", absolute names and links.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace e2e {

struct TarEntry {
  std::string name;
  std::string body;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link
  int mode = 0644;
  std::string link;
};

// The ustar bytes of the entries, with the two zero blocks at the end.
inline std::string TarBytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    std::snprintf(h + 100, 8, "%07o", e.mode);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(e.type == '0' ? e.body.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 1700000000);
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    out.append(h, 512);
    if (e.type == '0') {
      out += e.body;
      out.append((512 - e.body.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// The entries as a gzip-compressed tar file at path.
inline void WriteTarGz(const std::string& path, const std::vector<TarEntry>& entries) {
  {
    std::ofstream f(path + ".tar", std::ios::binary | std::ios::trunc);
    f << TarBytes(entries);
  }
  std::string cmd = "gzip -n -c '" + path + ".tar' > '" + path + "' && rm -f '" + path + ".tar'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace e2e
