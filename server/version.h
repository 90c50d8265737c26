// Program version, help text and the start-up banner with its logo.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/comm/comm_error.h"
#include "server/compat/compat_standard.h"

namespace server {

inline constexpr std::string_view kVersion = "13.3.4";

// The command line after the program name: the boolean options version/v and
// help/h in single- or double-dash form (with an optional "=true"/"=false"),
// up to "--" or the first word that is not an option.
struct CommandLine {
  bool Version = false;
  bool Help = false;
  std::vector<std::string> Positional;
  std::string Error;  // set when an option is unknown or badly formed
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);
// "Usage of <program>:" and the option list, as shown after an option error.
std::string OptionUsage(std::string_view program);

// The help text, with `name` in both places.
std::string HelpText(std::string_view name);
void printHelp(std::string_view name);

// One column of the banner's table.
struct serviceInfo {
  std::string Name;
  std::string Protocol;
  int Port = 0;
};

// Ports in the order the banner takes them.
struct BannerPorts {
  int Login = 0;
  int Kernel = 0;
  int Storage = 0;
  int Tarnwick = 0;
  int Repeater = 0;
  int Manager = 0;
};

// Everything the banner shows, gathered beforehand so that its text depends
// on nothing else.
struct BannerInput {
  std::string Version;
  std::vector<serviceInfo> Services;  // 3 to 5 columns
  int ManagerPort = 0;
  bool ManagerTLS = false;
  std::vector<std::string> LocalIPs;
  bool Hyperlinks = false;
  comm::Result<compat::HostInfoStat> Host = comm::Fail("not read");
};

// Where the banner learns which modules serve TLS and the machine's addresses.
struct BannerSources {
  std::function<bool(std::string_view module)> ModuleSSL;
  std::function<std::vector<std::string>()> LocalIPs;
};

// The logo: 9 lines of letters in bold blue and the web-address line.
std::string LogoText();
void displayLogo();

// The columns: Login, Kernel, Storage, then Tarnwick and Repeater when their
// ports are not 0.
std::vector<serviceInfo> BannerServices(const BannerPorts& ports, bool loginTLS, bool storageTLS);
// The banner below the logo.
std::string FormatBanner(const BannerInput& in);
// The system line's text: "Debian 12 / x86_64", or "Unknown".
std::string SystemText(const comm::Result<compat::HostInfoStat>& host);

// Prints the logo, then the banner, each in one write to standard output.
void printStartupBanner(std::string_view version, const BannerPorts& ports, const BannerSources& sources);

}  // namespace server
