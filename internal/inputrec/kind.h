// The kinds of raw input a recorder can be handed, and which of them carry
// content (as opposed to records about the recording itself).
#pragma once

#include <array>
#include <string_view>

namespace tovra::inputrec {

// A record kind. It only views its text: the kinds below are static; a Kind
// made from other text must not outlive that text. Kinds are case-sensitive.
class Kind {
 public:
  constexpr Kind() = default;
  constexpr explicit Kind(std::string_view text) : text_(text) {}

  constexpr std::string_view text() const { return text_; }
  // True for the twelve content kinds; false for the framing kinds and for
  // any text that is not a known kind, the empty text among them.
  bool IsContent() const;

  friend constexpr bool operator==(Kind, Kind) = default;

 private:
  std::string_view text_;
};

// Content kinds.
inline constexpr Kind kHook{"hook"};
inline constexpr Kind kLoss{"loss"};
inline constexpr Kind kFrame{"frame"};
inline constexpr Kind kProbe{"probe"};
inline constexpr Kind kStats{"stats"};
inline constexpr Kind kFinding{"finding"};
inline constexpr Kind kScanTick{"scan_tick"};
inline constexpr Kind kToolCall{"tool_call"};
inline constexpr Kind kScanAgents{"scan_agents"};
inline constexpr Kind kToolAdvert{"tool_advert"};
inline constexpr Kind kHookCommands{"hook_commands"};
inline constexpr Kind kRegistrySweep{"registry_sweep"};

// Framing kinds.
inline constexpr Kind kSegment{"segment"};
inline constexpr Kind kHeader{"header"};

inline constexpr std::array<Kind, 12> kContentKinds = {
    kHook,     kLoss,     kFrame,       kProbe,       kStats,         kFinding,
    kScanTick, kToolCall, kScanAgents,  kToolAdvert,  kHookCommands,  kRegistrySweep,
};
inline constexpr std::array<Kind, 2> kFramingKinds = {kSegment, kHeader};

}  // namespace tovra::inputrec
