// gen_assets <out folder> <file-type SVG template>: writes the shipped
// pictures (see gen_assets.h). Run by the build.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "assets/gen/gen_assets.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <out folder> <svg template>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream svg;
  svg << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "gen_assets: cannot read %s\n", argv[2]);
    return 1;
  }
  std::string err = assetsgen::GenerateAll(argv[1], svg.str());
  if (!err.empty()) {
    std::fprintf(stderr, "gen_assets: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
