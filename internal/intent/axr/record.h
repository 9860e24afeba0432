// The action record: one agent action (a tool call, an MCP call, a shell
// segment, an endpoint event) reduced to a comparable value: what kind of
// thing was done, how sensitive the resource is, where it lives, what shape
// it has, which tool did it, and qualifying flags.
//
//   auto r = axr::New("fs:read", "s1-project", "project-tree", {}, "read", {"unmapped"});
//   r->Serialize();  // "axr1 cap=fs:read sens=s1-project root=project-tree tool=read flag=unmapped"
//
// Pure: no input or output, no clock. Records are immutable values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::axr {

inline constexpr Sentinel kErrInvalid{"invalid AXR"};

// The 12 capability classes and the 6 sensitivity classes (lowest first; a
// class's rank is its index), as fresh copies.
std::vector<std::string> Capabilities();
std::vector<std::string> Sensitivities();

// Index of a capability class, or -1; rank of a sensitivity class, or -1.
int CapabilityIndex(std::string_view cap);
int SensitivityRank(std::string_view sens);

struct PolicyKey {
  std::string capability;
  std::string sensitivity;
  bool operator==(const PolicyKey&) const = default;
};

class Record {
 public:
  Record() = default;  // the all-empty zero value

  const std::string& Capability() const { return capability_; }
  const std::string& Sensitivity() const { return sensitivity_; }
  const std::string& ResourceRoot() const { return resource_root_; }
  const std::string& Tool() const { return tool_; }
  // Copies; empty when the record has none.
  std::vector<std::string> ResourceShape() const { return shapes_; }
  std::vector<std::string> Flags() const { return flags_; }
  // Views of the stored lists, for callers that only read.
  std::span<const std::string> ShapeView() const { return shapes_; }
  std::span<const std::string> FlagView() const { return flags_; }
  bool HasFlag(std::string_view flag) const;

  PolicyKey Key() const { return {capability_, sensitivity_}; }
  // "axr1 cap=... sens=... root=... [shape=...]... tool=... [flag=...]...".
  std::string Serialize() const;
  // FNV1a64 of Serialize().
  std::string RecordHash() const;
  // "capability %s; sensitivity %s; resource %s %s; tool %s; flags %s".
  std::string EmbedText() const;

  bool operator==(const Record&) const = default;

 private:
  friend Result<Record> New(std::string_view, std::string_view, std::string_view,
                            std::span<const std::string>, std::string_view, std::span<const std::string>);
  std::string capability_;
  std::string sensitivity_;
  std::string resource_root_;
  std::vector<std::string> shapes_;
  std::string tool_;
  std::vector<std::string> flags_;
};

// Validates and normalises the six parts (tokens lowered; shapes and flags
// sorted and unique). Every error wraps kErrInvalid.
Result<Record> New(std::string_view capability, std::string_view sensitivity, std::string_view resource_root,
                   std::span<const std::string> shapes, std::string_view tool, std::span<const std::string> flags);

// Whether text, once A-Z are lowered, follows the token syntax; the lowered
// form goes to out when it does.
bool NormalizeToken(std::string_view text, std::string* out);

// The 64-bit FNV-1a hash of the bytes as 16 lowercase hexadecimal digits.
std::string FNV1a64(std::string_view bytes);
std::uint64_t FNV1a64Value(std::string_view bytes);

}  // namespace tovra::axr
