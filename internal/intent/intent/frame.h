// Intent frames: the small structured reading of what a piece of natural
// language asks for: which kinds of action it names (capability bits), which
// things it names (files, hosts, recipients, sensitivity classes), how
// narrowly, and how sure the reading is. The frame never holds the text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovra::intent {

enum class FrameLevel : std::uint8_t { kUserGoal = 0, kSessionGoal = 1, kTurnStep = 2 };
enum class Provenance : std::uint8_t { kUserText = 0, kAgentNarration = 1, kHookDeclaration = 2, kToolResult = 3 };
enum class Breadth : std::uint8_t { kUnbounded = 0, kBroad = 1, kScoped = 2, kExact = 3 };
enum class ReferentKind : std::uint8_t { kFile = 0, kHost = 1, kOther = 2 };

std::string_view String(FrameLevel v);
std::string_view String(Provenance v);
std::string_view String(Breadth v);
std::string_view String(ReferentKind v);

// Text that came back from a tool may never widen a session's scope.
inline bool CompilesScope(Provenance p) { return static_cast<std::uint8_t>(p) <= 2; }

// Capability bits 0-11 (read, write, delete, execute, search, create, update,
// send, upload, download, network, other).
class CapSet {
 public:
  constexpr CapSet() = default;
  constexpr explicit CapSet(std::uint16_t bits) : bits_(bits & 0x0FFF) {}
  static CapSet Of(std::initializer_list<int> idx) {
    CapSet s;
    for (int i : idx) s.Add(i);
    return s;
  }
  bool Has(int i) const { return i >= 0 && i < 12 && (bits_ >> i) & 1; }
  void Add(int i) {
    if (i >= 0 && i < 12) bits_ = static_cast<std::uint16_t>(bits_ | (1u << i));
  }
  CapSet Union(CapSet o) const { return CapSet(static_cast<std::uint16_t>(bits_ | o.bits_)); }
  CapSet Intersect(CapSet o) const { return CapSet(static_cast<std::uint16_t>(bits_ & o.bits_)); }
  bool Subset(CapSet o) const { return (bits_ & ~o.bits_) == 0; }
  std::uint16_t Bits() const { return bits_; }
  bool Empty() const { return bits_ == 0; }
  bool operator==(const CapSet&) const = default;

 private:
  std::uint16_t bits_ = 0;
};

struct Referent {
  ReferentKind kind = ReferentKind::kFile;
  std::string canonical_value;
  std::string glob;
  bool operator==(const Referent&) const = default;
};

struct Frame {
  std::string frame_id;
  std::string session_id;
  FrameLevel level = FrameLevel::kUserGoal;
  Provenance provenance = Provenance::kUserText;
  CapSet caps;
  std::vector<Referent> referents;
  Breadth breadth = Breadth::kUnbounded;
  float confidence = 0;
  std::uint64_t text_hash = 0;
  std::int64_t text_len = 0;
  std::string workflow_id;
  int turn_index = 0;
  std::string extracted_by;
};

// "class:" + the class name; the class of such a token (false otherwise).
std::string SensitivityClassToken(std::string_view cls);
bool SensitivityClassFromToken(std::string_view token, std::string* cls);

}  // namespace tovra::intent
