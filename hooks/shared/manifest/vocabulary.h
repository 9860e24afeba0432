// The closed vocabularies of a hook manifest: confidences, statuses, capture
// lanes, and the four fixed sets (decision shapes, steer channels, notice
// channels, settings layouts with a writer). A new member of a set is a code
// change on purpose: each one needs a shape, a transport or a writer behind it.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace tovra::manifest {

// Confidence of a claim.
inline constexpr std::string_view kConfMeasured = "measured";
inline constexpr std::string_view kConfVendorDoc = "vendor-doc";
inline constexpr std::string_view kConfInferred = "inferred";
inline constexpr std::string_view kConfUnverified = "unverified";
// True for exactly the four confidences above; the empty text is not one.
bool ConfidenceValid(std::string_view confidence);

// Status of an app.
inline constexpr std::string_view kStatusImplemented = "implemented";
inline constexpr std::string_view kStatusDesigned = "designed";

// Capture lanes, the results of Manifest::Lane.
inline constexpr std::string_view kLaneDesigned = "DESIGNED";
inline constexpr std::string_view kLaneUnprobed = "UNPROBED";
inline constexpr std::string_view kLaneNotInstalled = "NOT-INSTALLED";
inline constexpr std::string_view kLaneDegraded = "DEGRADED";
inline constexpr std::string_view kLaneObserveOnly = "OBSERVE-ONLY";
inline constexpr std::string_view kLaneEnforcing = "ENFORCING";

// The one enforceability rating the code gives a meaning to.
inline constexpr std::string_view kRatingEnforceable = "enforceable";

// A channel of this form names one field of the agent's decision object; the
// remainder after the prefix must not be blank.
inline constexpr std::string_view kFieldChannelPrefix = "decision_object_field:";

// Members of the fixed sets in ascending byte order, as error texts print
// them; the two channel lists include the field form, written
// "decision_object_field:<field>".
std::span<const std::string_view> SortedShapes();
std::span<const std::string_view> SortedConfigSchemas();
std::span<const std::string_view> SortedSteerChannels();
std::span<const std::string_view> SortedNoticeChannels();

bool KnownShape(std::string_view shape);
bool KnownConfigSchema(std::string_view schema);

// Membership of the steer or notice set, or the field form.
bool ValidSteerChannel(std::string_view channel);
bool ValidNoticeChannel(std::string_view channel);

}  // namespace tovra::manifest
