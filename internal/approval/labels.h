// The domain-separation labels and tags of approval hashes and signatures.
// Every signer outside the daemon (the tray helper, the control plane) and
// every test signer uses these same bytes, so they live in one header. Each
// is plain ASCII of a fixed length that the wire formats rely on.
#pragma once

#include <string_view>

namespace tovra::approval {

// Request identity hashes and the held-row record message.
inline constexpr std::string_view kGrantLabel = "tovra-approval-grant-v1";
inline constexpr std::string_view kDigestLabel = "tovra-approval-digest-v1";
inline constexpr std::string_view kChallengeLabel = "tovra-approval-challenge-v1";
inline constexpr std::string_view kRecordLabel = "tovra-approval-record-v1";

// The allow message that a presence proof signs (followed by one zero byte).
inline constexpr std::string_view kPresenceAllowTag = "tovra-presence-allow-v1";
// The signed remote decision (followed by one zero byte).
inline constexpr std::string_view kRemoteDecisionTag = "tovra-remote-decision-v001";
// The signed machine command and its payload digest (each followed by one zero byte).
inline constexpr std::string_view kCommandTag = "tovra-machine-command-v1";
inline constexpr std::string_view kCommandPayloadTag = "tovra-machine-command-payload-v1";

static_assert(kGrantLabel.size() == 23);
static_assert(kDigestLabel.size() == 24);
static_assert(kChallengeLabel.size() == 27);
static_assert(kRecordLabel.size() == 24);
static_assert(kPresenceAllowTag.size() == 23);
static_assert(kRemoteDecisionTag.size() == 26);
static_assert(kCommandTag.size() == 24);
static_assert(kCommandPayloadTag.size() == 32);

}  // namespace tovra::approval
