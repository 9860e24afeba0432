// One row of the harness registry: an AI agent (or a program near one) that
// the system knows, how it is found on a machine, how its telemetry names
// itself and which capture lanes exist for it.
//
// Rows of the registry live for the whole process and point into static
// text; every std::string_view below stays valid for as long as the row does.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

namespace tovra::harness {

// What sort of program a row names.
enum class Kind : std::uint8_t {
  kAgent = 0,         // acts on its own
  kHost = 1,          // hosts extensions; never credited as the agent
  kRuntime = 2,       // serves local models to agents; does not act itself
  kRemoteWorker = 3,  // the agent loop runs on the vendor's servers
};

// A capture lane: one of the kLane* words.
using Lane = std::string_view;
inline constexpr Lane kLaneIntentProxy = "intent_proxy";
inline constexpr Lane kLaneIntentHook = "intent_hook";
inline constexpr Lane kLaneIntentOTel = "intent_otel";
inline constexpr Lane kLaneObservedES = "observed_es";
inline constexpr Lane kLaneTranscript = "transcript";

// How far a lane has been measured: one of the kStatus* words.
using Status = std::string_view;
inline constexpr Status kStatusVerified = "verified";      // measured delivering events
inline constexpr Status kStatusConfigured = "configured";  // set up, delivery not measured
inline constexpr Status kStatusUntested = "untested";      // may exist, nothing measured
inline constexpr Status kStatusImpossible = "impossible";  // cannot exist for this agent

struct LaneState {
  Status status;
  std::string_view evidence;  // maintainers' note; nothing reads it
};

struct Harness {
  std::string_view platform;  // unique key of the registry, lower case with hyphens
  std::string_view display_name;
  std::string_view short_name;  // the name used in prompts
  // Executable and process names. A name with a blank or "/" is a process
  // name only and is never looked up on the search path.
  std::vector<std::string_view> binaries;
  std::vector<std::string_view> bundle_ids;  // macOS application bundle identifiers
  std::string_view ca_env_var;               // carried as data only
  // Absent lanes are not in the map; an empty map means the row has no lane data.
  std::map<Lane, LaneState> lanes;
  std::string_view notes;
  // A search-path hit for one of the binaries proves nothing; detection must
  // not count it.
  bool no_path_evidence = false;
  std::vector<std::string_view> path_suffixes;  // carried as data only
  std::string_view version_pattern;             // a regular expression; carried as data only
  // Further OpenTelemetry service.name values (lower case) besides the platform word.
  std::vector<std::string_view> otel_service_names;
  Kind kind = Kind::kAgent;

  bool IsHost() const { return kind == Kind::kHost; }
};

}  // namespace tovra::harness
