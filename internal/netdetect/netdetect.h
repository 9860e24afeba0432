// The machine's address and name as the cloud control plane should know it:
// the Tailscale address and name when the machine is on a tailnet, otherwise
// the LAN address and the operating system's host name. Called once at
// start-up; nothing here fails, an unknown value is an empty text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netdetect/run.h"

namespace tovra::netdetect {

// One network interface: its name and the IP addresses bound to it, each as
// raw bytes (4 for IPv4, 16 for IPv6), in the order the system lists them.
struct Interface {
  std::string name;
  std::vector<std::vector<std::uint8_t>> addrs;
};

// The machine facilities detection reads. Default() is the real machine;
// tests replace every member so no real program runs and nothing is sent.
struct System {
  // "linux", "darwin", or another word; decides which interface names count.
  std::string os;
  std::function<Result<std::vector<Interface>>()> interfaces;
  // The operating system's host name, "" when it cannot be read.
  std::function<std::string()> hostname;
  // Runs a program without a shell; see run.h.
  std::function<Result<std::string>(const Command&)> run;
  // Absolute path of the Tailscale command-line program; "" when not found.
  std::function<std::string()> tailscale_path;
  // The local address the system picks to reach the probe; "" on failure.
  std::function<std::string()> lan_address;
};

System Default();

struct Tailscale {
  std::string ip;    // dotted decimal
  std::string name;  // "" when the status command gave none
};

// The address (and then the host name) when use_tailscale is absent or true
// and Tailscale is found; otherwise the LAN address and the OS host name.
struct HostAddress {
  std::string ip;
  std::string hostname;
};
HostAddress HostNetwork(std::optional<bool> use_tailscale);
HostAddress HostNetwork(std::optional<bool> use_tailscale, const System& sys);

// The Tailscale part alone: nullopt when no counting interface holds an
// address in 100.64.0.0/10.
std::optional<Tailscale> DetectTailscale();
std::optional<Tailscale> DetectTailscale(const System& sys);

// True for an IPv4 address (4 bytes, or 16 bytes in the IPv4-mapped form)
// inside 100.64.0.0/10.
bool IsTailscaleCGNAT(std::span<const std::uint8_t> ip);

// Whether an interface of this name can be Tailscale's on the system os.
bool CountsAsTailscale(std::string_view name, std::string_view os);

// The DNSName of a "tailscale status --json" output without one trailing
// dot; "" when the output is not a JSON object of that shape.
std::string DNSNameFromStatus(std::string_view json);

// The local IPv4 address of a UDP socket connected to ip:port (no packet is
// sent); "" on any failure.
std::string LocalAddressToward(std::string_view ip, std::uint16_t port);

// The address the LAN probe of Default() is connected to.
inline constexpr std::string_view kLanProbeIP = "8.8.8.8";
inline constexpr std::uint16_t kLanProbePort = 53;
// Time limit of the Tailscale status command.
inline constexpr std::chrono::seconds kStatusTimeLimit{1};

}  // namespace tovra::netdetect
