# cmake -DIN=<rules.toml> -DOUT=<file.cc> -P embed_rules.cmake
# Writes the rule set as a byte array, so no delimiter or escaping of the text
# can go wrong.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.
#include <cstddef>
#include <string_view>

namespace tovra::classify {
namespace {
const unsigned char kRules[] = {
${bytes}
};
}  // namespace

std::string_view EmbeddedSecretRules() {
  return std::string_view(reinterpret_cast<const char*>(kRules), ${size});
}

}  // namespace tovra::classify
")
file(RENAME "${OUT}.tmp" "${OUT}")
