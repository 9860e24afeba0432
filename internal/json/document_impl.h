// The storage behind Document and Value, shared by the reader and the
// writer's re-encoding walk; no other code includes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/document.h"
#include "internal/json/scan.h"

namespace tovra::json {

namespace detail {

constexpr std::uint8_t kFlagTrue = 1;
constexpr std::uint8_t kFlagArena = 2;

struct Node {
  std::uint32_t begin;  // raw bytes [begin, end) of the input
  std::uint32_t end;
  std::uint32_t a;  // string: offset of the decoded text; container: first kid
  std::uint32_t b;  // string: length; container: element or member count
  Kind kind;
  std::uint8_t flags;
};

}  // namespace detail

struct Value::Impl {
  std::unique_ptr<std::string> owned;
  std::string_view input;
  std::vector<detail::Node> nodes;
  // Children of containers, each container's contiguous: element node
  // indexes, or (key node, value node) pairs for objects.
  std::vector<std::uint32_t> kids;
  scan::Arena arena;  // decoded strings that differ from their input bytes

  std::string_view Text(const detail::Node& n) const {
    const char* base = (n.flags & detail::kFlagArena) ? arena.data() : input.data();
    return std::string_view(base + n.a, n.b);
  }
  std::string_view Raw(const detail::Node& n) const { return input.substr(n.begin, n.end - n.begin); }
};

}  // namespace tovra::json
