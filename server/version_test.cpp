/*
 * Compares the banner, the system line and the logo with exact expected text. Host details are
 * mostly fixed records, so results do not depend on the machine; the architecture fallback is
 * checked only in x86-64 builds, and the system's own platform name only loosely. A change to
 * widths, padding or line breaks in FormatBanner has to be matched in the strings here.
 */
#include "server/version.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

compat::HostInfoStat Host(std::string platform, std::string version, std::string arch) {
  compat::HostInfoStat h;
  h.Platform = std::move(platform);
  h.PlatformVersion = std::move(version);
  h.KernelArch = std::move(arch);
  return h;
}

// Three columns (forum and repeater off), plain addresses as when standard
// output is redirected.
TEST(Banner, ThreeColumnsGolden) {
  server::BannerInput in;
  in.Version = "13.3.4";
  // The two zero ports leave Tarnwick and Repeater out, and the differing TLS flags show that
  // Login and Storage each follow their own.
  in.Services = server::BannerServices({6800, 6866, 6888, 0, 0, 6980}, /*loginTLS=*/true, /*storageTLS=*/false);
  in.ManagerPort = 6980;
  in.LocalIPs = {"127.0.0.1", "192.168.1.20"};
  in.Host = Host("debian", "12", "x86_64");
  // Three columns make the box 35 wide inside. The title has 22 bytes and leaves 13, so 6 spaces
  // go in front and 7 behind; the URLs of 21 and 24 bytes get 14 and 12 spaces in front.
  EXPECT_EQ(server::FormatBanner(in),
            "       ┌───────────────────────────────────┐\n"
            "       │      Kestrova Server 13.3.4       │\n"
            "       ├───────────┬───────────┬───────────┤\n"
            "       │   Login   │  Kernel   │  Storage  │\n"
            "       │   HTTPS   │    TCP    │   HTTP    │\n"
            "       ├───────────┼───────────┼───────────┤\n"
            "       │   6800    │   6866    │   6888    │\n"
            "       └───────────┴───────────┴───────────┘\n"
            "\n"
            "\n"
            "                    Manager URL            \n"
            "\n"
            "              http://127.0.0.1:6980\n"
            "            http://192.168.1.20:6980\n"
            "\n"
            "\n"
            "               Debian 12 / x86_64         \n"
            "\n");
}

// Five columns, console over TLS shown as a terminal hyperlink, and a
// platform version whose build number is cut off.
TEST(Banner, FiveColumnsGoldenWithHyperlink) {
  server::BannerInput in;
  in.Version = "13.3.4";
  in.Services = server::BannerServices({6800, 6866, 6888, 6816, 6898, 443}, false, true);
  // The port is written out in the URL even though 443 is the default for https.
  in.ManagerPort = 443;
  in.ManagerTLS = true;
  in.LocalIPs = {"127.0.0.1"};
  in.Hyperlinks = true;
  // The system text becomes "Ubuntu 22.04 / aarch64", 22 bytes in a width of 59: 18 spaces in
  // front after the indent, and 19 behind.
  in.Host = Host("ubuntu", "22.04 Build 7", "aarch64");
  // The address gets 26 spaces in front: 7 of indent and (59 - 21) / 2 = 19, counted from the
  // visible address without its escape bytes.
  EXPECT_EQ(server::FormatBanner(in),
            "       ┌───────────────────────────────────────────────────────────┐\n"
            "       │                  Kestrova Server 13.3.4                   │\n"
            "       ├───────────┬───────────┬───────────┬───────────┬───────────┤\n"
            "       │   Login   │  Kernel   │  Storage  │ Tarnwick  │ Repeater  │\n"
            "       │   HTTP    │    TCP    │   HTTPS   │   HTTP    │   HTTP    │\n"
            "       ├───────────┼───────────┼───────────┼───────────┼───────────┤\n"
            "       │   6800    │   6866    │   6888    │   6816    │   6898    │\n"
            "       └───────────┴───────────┴───────────┴───────────┴───────────┘\n"
            "\n"
            "\n"
            "                                Manager URL                        \n"
            "\n"
            "                          \033]8;;https://127.0.0.1:443\033\\https://127.0.0.1:443\033]8;;\033\\\n"
            "\n"
            "\n"
            "                         Ubuntu 22.04 / aarch64                   \n"
            "\n");
}

// The system line's text, and where it sits when it does not fit the box.
TEST(Banner, SystemLine) {
  struct Case {
    comm::Result<compat::HostInfoStat> host;
    std::string text;
  };
  // Besides the usual form, the cases cover a failed reading, a missing version that must leave no
  // double space, a cut at the first of two " Build" parts, and a one-letter platform name.
  const Case cases[] = {
      {comm::Fail("no /proc"), "Unknown"},
      {Host("debian", "12", "x86_64"), "Debian 12 / x86_64"},
      {Host("rhel", "", "x86_64"), "Rhel / x86_64"},
      {Host("x", "10.0 Build 1 Build 2", "riscv64"), "X 10.0 / riscv64"},
#if defined(__x86_64__)
      {Host("debian", "12", ""), "Debian 12 / AMD64"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(server::SystemText(c.host), c.text);

  // An empty platform name still gives a line.
  std::string fallback = server::SystemText(Host("", "", "x86_64"));
  // The ending " / x86_64" is 9 bytes long, so a longer text shows that some platform name stands
  // in front of it.
  EXPECT_TRUE(fallback.ends_with(" / x86_64") && fallback.size() > 9) << fallback;

  server::BannerInput in;
  in.Version = "13.3.4";
  in.Services = server::BannerServices({1, 2, 3, 0, 0, 4}, false, false);
  in.Host = Host("averyveryverylongplatformname", "2024.10", "x86_64");
  std::string text = server::SystemText(in.Host);
  // 35 is the table's width for three columns, the size from which the line is no longer centred.
  // This text has 46 bytes and must come out whole after two spaces.
  ASSERT_GE(text.size(), 35u);
  EXPECT_TRUE(server::FormatBanner(in).ends_with("\n\n  " + text + "\n\n"));
}

TEST(Logo, NineLinesWithinEightyColumns) {
  std::string logo = server::LogoText();
  ASSERT_TRUE(logo.starts_with("\033[1;34m\n\n"));
  auto end = logo.find("\033[0m");
  ASSERT_NE(end, std::string::npos);
  // The art starts after 9 bytes: 7 of colour sequence and 2 line feeds. Its last line has no line
  // feed of its own, but getline still returns it, so the count reaches 9.
  std::istringstream art(logo.substr(9, end - 9));
  int lines = 0;
  for (std::string line; std::getline(art, line); ++lines) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_EQ(lines, 9);
  EXPECT_EQ(logo.substr(end), "\033[0m\n" + std::string(25, ' ') + "kestrova.example\n\n");
}

}  // namespace
