// A declared drop reason: a layer (the component or stage), a name (what
// happened) and a class. Reasons come from the declaration functions of
// registry.h; a default-constructed Reason is the invalid zero value.
#pragma once

#include <string>
#include <string_view>

#include "internal/drops/class.h"

namespace tovra::drops {

class Reason;

namespace detail {
// Builds a reason without declaring it. Only the declarations and tests call it.
Reason MakeReason(std::string_view layer, std::string_view name, ::tovra::drops::Class c);
}  // namespace detail

// Longest run-time name Named keeps unchanged, and the byte at which a longer
// one is cut before its hash suffix is appended.
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kNameCutBytes = 116;

class Reason {
 public:
  Reason() = default;

  std::string_view Layer() const { return layer_; }
  std::string_view Name() const { return name_; }
  ::tovra::drops::Class Class() const { return class_; }
  // Non-empty layer and name and a valid class.
  bool Valid() const;

  // The same layer and class with a run-time name: an empty name gives this
  // reason unchanged; a name of at most 128 bytes is used as it is; a longer
  // one is cut at the last character boundary at or before byte 116 and gets
  // "…#" and the first 8 hex digits of the SHA-256 of the full name (at most
  // 128 bytes in all). Declares nothing: call sites substitute names that
  // their package declared as further names of this reason.
  Reason Named(std::string_view name) const;

 private:
  friend Reason detail::MakeReason(std::string_view, std::string_view, ::tovra::drops::Class);
  std::string layer_;
  std::string name_;
  ::tovra::drops::Class class_ = ::tovra::drops::Class::kUnclassified;
};

}  // namespace tovra::drops
