#include "internal/forwardproxy/word_name.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>

namespace tovra::forwardproxy {

namespace {

constexpr std::array<std::string_view, 100> kAdjectives = {
    "bold", "brave", "bright", "brisk", "calm", "clear", "clever", "cool", "crisp", "curious", "daring",
    "deep", "eager", "fair", "fast", "fierce", "firm", "fleet", "fond", "free", "fresh", "glad", "grand",
    "great", "happy", "hardy", "hazy", "hearty", "honest", "humble", "keen", "kind", "lively", "loyal",
    "lucky", "merry", "mighty", "mild", "neat", "nimble", "noble", "odd", "open", "pale", "patient", "plain",
    "plucky", "polite", "proud", "pure", "quick", "quiet", "rapid", "rare", "ready", "rich", "robust",
    "rough", "round", "royal", "sharp", "shy", "silent", "sleek", "slim", "smart", "smooth", "snappy", "soft",
    "solid", "sound", "spare", "spry", "stark", "steady", "steep", "stern", "stiff", "still", "stout",
    "strong", "sunny", "super", "sure", "sweet", "swift", "tall", "tame", "thin", "tidy", "tight", "tough",
    "true", "vast", "vivid", "warm", "wary", "wide", "wild", "wise",
};

constexpr std::array<std::string_view, 95> kColours = {
    "amber", "aqua", "azure", "beige", "black", "blue", "brass", "bronze", "brown", "cedar", "charcoal",
    "cherry", "cobalt", "copper", "coral", "cream", "crimson", "cyan", "dusk", "ebony", "ember", "fern",
    "flint", "frost", "garnet", "gilt", "gold", "granite", "grape", "green", "grey", "hazel", "honey",
    "indigo", "iron", "ivory", "jade", "jet", "khaki", "lava", "lemon", "lilac", "lime", "linen", "maple",
    "maroon", "mauve", "mint", "mocha", "moss", "navy", "ochre", "olive", "onyx", "opal", "orange", "orchid",
    "pearl", "peach", "pewter", "pine", "pink", "plum", "quartz", "red", "rose", "ruby", "rust", "sage",
    "sand", "scarlet", "shadow", "shell", "silver", "slate", "smoke", "snow", "steel", "stone", "storm",
    "sunset", "tan", "tawny", "teal", "terra", "thistle", "topaz", "umber", "velvet", "violet", "walnut",
    "wheat", "white", "wine", "zinc",
};

constexpr std::array<std::string_view, 95> kAnimals = {
    "ant", "ape", "asp", "bat", "bear", "bee", "bird", "boar", "buck", "bull", "cat", "clam", "cod", "colt",
    "crab", "crow", "deer", "doe", "dove", "duck", "eagle", "eel", "elk", "emu", "ewe", "falcon", "fawn",
    "finch", "fish", "fly", "fox", "frog", "goat", "goose", "grouse", "gull", "hare", "hawk", "hen", "heron",
    "horse", "hound", "ibis", "jay", "kite", "lark", "lion", "llama", "lynx", "mare", "mink", "mole", "moose",
    "moth", "mouse", "mule", "newt", "owl", "ox", "panda", "pike", "pony", "pug", "quail", "ram", "rat",
    "raven", "robin", "roost", "seal", "shrew", "skunk", "slug", "snail", "snake", "snipe", "squid", "stag",
    "stoat", "stork", "swan", "tern", "toad", "trout", "viper", "vole", "wasp", "whale", "wolf", "wren",
    "yak", "zebra", "crane", "otter", "puma",
};

}  // namespace

std::string GenerateWordName(std::string_view prefix, std::string_view key) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  const std::uint64_t h2 = h / kAdjectives.size();
  return fmt::format("{}:{}-{}-{}", prefix.empty() ? std::string_view("agent") : prefix, kAdjectives[h % kAdjectives.size()],
                     kColours[h2 % kColours.size()], kAnimals[(h2 / kColours.size()) % kAnimals.size()]);
}

std::string DeriveChildName(std::string_view parent_name, std::string_view parent_id, std::int64_t n) {
  const std::string input = fmt::format("{}:{}", parent_id, n);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  return fmt::format("derived_{}_{:02x}{:02x}", parent_name, md[0], md[1]);
}

}  // namespace tovra::forwardproxy
