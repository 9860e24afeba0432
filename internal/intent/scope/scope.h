// A session's scope: what its declared intent allows: the capability bits its
// frames name, the files and hosts the user's own words name, and the highest
// sensitivity those reach. Permits checks one action against it and, when the
// action falls outside, answers a violation with reasons and a suggested
// response. Nothing here denies anything: a response is advice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/intent/axr/record.h"
#include "internal/intent/intent/frame.h"

namespace tovra::scope {

class Catalog;

struct Grant {
  std::string value;
  std::string glob;
  auto operator<=>(const Grant&) const = default;
};

struct Scope {
  intent::CapSet caps;
  std::vector<Grant> files;
  std::vector<Grant> hosts;
  int max_sensitivity = 0;
  intent::Breadth breadth = intent::Breadth::kUnbounded;
  int frame_count = 0;
  std::vector<std::string> signals;

  bool PermitsPath(std::string_view path) const;
  bool PermitsHost(std::string_view host) const;
};

struct Action {
  axr::Record record;
  std::string path;
  std::string host;
  bool inherited = false;
  bool descendant = false;
};

enum class Response : std::uint8_t { kAllow = 0, kSoftBlock = 1, kReDeclare = 2, kHardBlock = 3 };
std::string_view String(Response r);

struct Violation {
  std::string capability;
  std::string sensitivity;
  std::string resource;
  std::vector<std::string> reasons;
  Response response = Response::kAllow;
  // "cap on sens (\"resource\") — reason, reason".
  std::string Summary() const;
};

// The capability bits that license a record capability; nullopt when the
// capability is not in the table.
std::optional<intent::CapSet> LicensingBits(std::string_view capability);
bool OnSurface(const axr::Record& r);

Scope Compile(const std::vector<intent::Frame>& frames, const Catalog* catalog);
// (permitted, violation when not).
std::pair<bool, std::optional<Violation>> Permits(const Scope& s, const Action& a);
std::vector<Violation> Diff(const Scope& s, const std::vector<Action>& actions);

bool IsLoopbackHost(std::string_view host);

}  // namespace tovra::scope
