/*
 * Parses the server's command line and builds the text it prints: usage, help, logo and start-up
 * banner. The text comes from functions that return strings, and thin print functions write it
 * out, so tests can compare it byte by byte. For the banner, printStartupBanner first collects
 * services, addresses, TLS flags, terminal ability and host details in a BannerInput, which
 * FormatBanner then lays out. Widths are counted in bytes, so text placed in the table lines up
 * only while it is ASCII.
 */
#include "server/version.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "server/comm/comm_log.h"

namespace server {
namespace {

constexpr size_t kIndent = 7;
// Text bytes in one column. The 12 in FormatBanner is this width plus one border, so the two have
// to change together.
constexpr size_t kCell = 11;

// Centres t in w bytes: the shorter half of the padding goes in front; a text
// that does not fit is cut to w bytes.
std::string Centre(std::string_view t, size_t w) {
  if (t.size() >= w) return std::string(t.substr(0, w));
  // The division rounds down: "Kernel" in 11 bytes leaves 5, so 2 spaces go in front and 3 behind.
  size_t before = (w - t.size()) / 2;
  return std::string(before, ' ') + std::string(t) + std::string(w - t.size() - before, ' ');
}

// Takes a string, not a char, because the box-drawing dash is several bytes long in UTF-8.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The architecture the program was built for, fixed at compile time. It can differ from the
// kernel's, as with a 386 build on a 64-bit system, so SystemText uses it only when the host
// reports none.
std::string_view OwnArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, and a plain char above 0x7f may be
  // negative, hence the cast.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Hyperlinks only where a terminal shows them; one terminal that mangles the
// sequence is left out.
bool HyperlinksOn() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  const char* te = std::getenv("TERMINAL_EMULATOR");
  return te == nullptr || std::string_view(te) != "JetBrains-JediTerm";
}

// A value as option errors show it: double-quoted, with backslash escapes
// for quotes, backslashes and control bytes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as
  // negative chars they would satisfy the test for control bytes.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control bytes without a short form become two hex digits: the escape byte is shown as
        // \x1b.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The words a boolean option accepts.
std::optional<bool> ParseBool(std::string_view s) {
  // Matches are exact: "tRUE", "yes" and an empty value all give nullopt, which the caller turns
  // into an error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace

// An error returns at once: options read before it stay set and Positional stays empty, so callers
// have to look at Error first. When an option is repeated, the last one wins.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // An empty argument or a lone "-" counts as a positional word; i stays on it, so it is kept.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      // A bare "--" ends the options and is itself dropped, because i steps past it before the
      // loop ends.
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    // Refuses forms such as "---v" and "-=true", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      cl.Error = fmt::format("bad flag syntax: {}", s);
      return cl;
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-v=a=b" has the value "a=b". "-v=" has an empty value, which
    // is not the same as none: ParseBool refuses it, while plain "-v" is accepted.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = nullptr;
    if (name == "version" || name == "v") target = &cl.Version;
    if (name == "help" || name == "h") target = &cl.Help;
    if (target == nullptr) {
      cl.Error = fmt::format("flag provided but not defined: -{}", name);
      return cl;
    }
    // An option without "=" means true and never takes the next argument: "-v false" sets Version
    // and leaves "false" as the first positional word.
    bool on = true;
    if (value) {
      auto b = ParseBool(*value);
      if (!b) {
        cl.Error = fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name);
        return cl;
      }
      on = *b;
    }
    *target = on;
  }
  // i is at the first word not consumed, or at the end, which gives an empty list.
  cl.Positional.assign(args.begin() + static_cast<long>(i), args.end());
  return cl;
}

std::string OptionUsage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -h\tShow help information (short)\n"
      "  -help\n    \tShow help information\n"
      "  -v\tShow version information (short)\n"
      "  -version\n    \tShow version information\n",
      program);
}

std::string HelpText(std::string_view name) {
  return fmt::format(
      "{0} - Kestrova Server\n\nUsage:\n  {0} [command]\n\nCommands:\n"
      "  install     Install as system service\n"
      "  uninstall   Uninstall system service\n"
      "  start       Start service\n"
      "  stop        Stop service\n"
      "  restart     Restart service\n"
      "  status      Show service status\n"
      "  run         Run in console mode\n"
      "  version     Show version\n"
      "  help        Show help information\n\n"
      "Run directly (no arguments):\n"
      "  - If installed as service, controlled by service manager\n"
      "  - Otherwise run in console mode\n\n",
      name);
}

void printHelp(std::string_view name) { comm::WriteStdout(HelpText(name)); }

std::string LogoText() {
  std::string out = "\033[1;34m\n\n";
  out +=
      " _     _   _ _ _ _     _ _ _   _ _ _   _ _ _       _ _     _       _     _ _\n"
      "| |   | | |  _ _ _|  _|_ _ _| |_   _| |  _ _|_   _|_ _|_  | |     | |  _|_ _|_\n"
      "| |  _|_| | |       | |         | |   | |   | | | |   | | | |     | | | |   | |\n"
      "| |_|_|   | |_ _    |_|_ _      | |   | |_ _|_| | |   | | | |     | | | |_ _| |\n"
      "|   |     |  _ _|     |_ _|_    | |   |    _|   | |   | | | |     | | |  _ _  |\n"
      "|  _|_    | |             | |   | |   |  _|_    | |   | | |_|_   _|_| | |   | |\n"
      "| | |_|_  | |             | |   | |   | | |_|_  | |   | |   | | | |   | |   | |\n"
      "| |   | | | |_ _ _   _ _ _|_|   | |   | |   | | |_|_ _|_|   |_|_|_|   | |   | |\n"
      "|_|   |_| |_ _ _ _| |_ _ _|     |_|   |_|   |_|   |_ _|       |_|     |_|   |_|";
  // Resets the terminal's colour; without it, everything printed after the logo would stay bold
  // blue.
  out += "\033[0m\n";
  out.append(25, ' ');
  out += "kestrova.example\n\n";
  return out;
}

void displayLogo() { comm::WriteStdout(LogoText()); }

std::vector<serviceInfo> BannerServices(const BannerPorts& ports, bool loginTLS, bool storageTLS) {
  std::vector<serviceInfo> out = {
      {"Login", loginTLS ? "HTTPS" : "HTTP", ports.Login},
      {"Kernel", "TCP", ports.Kernel},
      {"Storage", storageTLS ? "HTTPS" : "HTTP", ports.Storage},
  };
  // The optional services come last, so the first three columns keep their places whichever of
  // them is switched off.
  if (ports.Tarnwick != 0) out.push_back({"Tarnwick", "HTTP", ports.Tarnwick});
  if (ports.Repeater != 0) out.push_back({"Repeater", "HTTP", ports.Repeater});
  return out;
}

std::string SystemText(const comm::Result<compat::HostInfoStat>& host) {
  if (!host) return "Unknown";
  std::string platform = host->Platform;
  // The name has to be filled in before its first letter is raised below, since that step writes
  // to byte 0. The fixed word covers a failing uname.
  if (platform.empty()) {
    struct utsname u{};
    platform = ::uname(&u) == 0 ? u.sysname : "Linux";
  }
  platform[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(platform[0])));
  std::string text = platform;
  if (!host->PlatformVersion.empty()) {
    std::string_view v = host->PlatformVersion;
    // Cuts at the first " Build", so "10.0 Build 1 Build 2" becomes "10.0".
    if (auto pos = v.find(" Build"); pos != std::string_view::npos) v = v.substr(0, pos);
    text += " ";
    text += v;
  }
  text += " / ";
  // The kernel's own spelling is kept; only the built-in fallback is put in upper case, as in
  // AMD64.
  text += host->KernelArch.empty() ? Upper(OwnArch()) : host->KernelArch;
  return text;
}

std::string FormatBanner(const BannerInput& in) {
  const size_t n = in.Services.size();
  // n columns of 11 bytes with n - 1 borders between them need 12n - 1: 35 for three services, 59
  // for five. Without services the unsigned subtraction would wrap, so 0 is chosen separately.
  const size_t width = n == 0 ? 0 : 12 * n - 1;
  const std::string indent(kIndent, ' ');
  const std::string dash = Repeat("─", kCell);

  // Draws one horizontal border; the joint stands only between neighbouring columns, the other two
  // strings at the ends.
  auto rule = [&](std::string_view left, std::string_view joint, std::string_view right) {
    std::string line = indent + std::string(left);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) line += joint;
      line += dash;
    }
    return line + std::string(right) + "\n";
  };
  // `field` picks each column's text, so names, protocols and ports share one layout. Centre cuts
  // text over 11 bytes, which keeps the borders in line.
  auto cells = [&](auto field) {
    std::string line = indent + "│";
    for (const auto& s : in.Services) line += Centre(field(s), kCell) + "│";
    return line + "\n";
  };

  std::string out;
  out += indent + "┌" + Repeat("─", width) + "┐\n";
  out += indent + "│" + Centre(fmt::format("Kestrova Server {}", in.Version), width) + "│\n";
  out += rule("├", "┬", "┤");
  out += cells([](const serviceInfo& s) { return s.Name; });
  out += cells([](const serviceInfo& s) { return s.Protocol; });
  out += rule("├", "┼", "┤");
  out += cells([](const serviceInfo& s) { return std::to_string(s.Port); });
  out += rule("└", "┴", "┘");

  // Eight spaces are the indent of 7 plus the box's left border, so the heading is centred on the
  // inside of the box.
  out += "\n\n" + std::string(8, ' ') + Centre("Manager URL", width) + "\n\n";

  for (const auto& ip : in.LocalIPs) {
    std::string url = fmt::format("{}://{}:{}", in.ManagerTLS ? "https" : "http", ip, in.ManagerPort);
    // Signed, because a URL wider than the table would wrap an unsigned difference. A 21-byte URL
    // under a width of 35 gets 7 extra spaces, 14 in all; a wider one starts at the plain indent.
    long half = (static_cast<long>(width) - static_cast<long>(url.size())) / 2;
    out += std::string(kIndent + (half > 0 ? static_cast<size_t>(half) : 0), ' ');
    if (in.Hyperlinks) {
      // A terminal hyperlink: the first sequence names the target, the visible text follows, and
      // the sequence with an empty target ends the link. The padding above counts only the visible
      // text, since the escape bytes take up no columns.
      out += "\033]8;;" + url + "\033\\" + url + "\033]8;;\033\\";
    } else {
      out += url;
    }
    out += "\n";
  }

  out += "\n\n";
  std::string sys = SystemText(in.Host);
  // Text as wide as the table or wider is printed uncentred, two spaces in, because Centre would
  // cut off what does not fit.
  if (sys.size() < width) {
    out += indent + Centre(sys, width);
  } else {
    out += "  " + sys;
  }
  out += "\n\n";
  return out;
}

void printStartupBanner(std::string_view version, const BannerPorts& ports, const BannerSources& sources) {
  // Calling an empty std::function throws, so a missing ModuleSSL counts as no TLS; likewise,
  // without LocalIPs the banner lists no addresses.
  auto ssl = [&](std::string_view module) { return sources.ModuleSSL ? sources.ModuleSSL(module) : false; };
  BannerInput in;
  in.Version = std::string(version);
  in.Services = BannerServices(ports, ssl("Login"), ssl("Storage"));
  in.ManagerPort = ports.Manager;
  in.ManagerTLS = ssl("Manager");
  if (sources.LocalIPs) in.LocalIPs = sources.LocalIPs();
  in.Hyperlinks = HyperlinksOn();
  in.Host = compat::HostInfo();
  displayLogo();
  comm::WriteStdout(FormatBanner(in));
}

}  // namespace server
