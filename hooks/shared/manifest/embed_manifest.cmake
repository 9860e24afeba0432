# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DPATH=<path in the tree> -DSYMBOL=<name> -P embed_manifest.cmake
#
# Writes a C++ source that holds the input file's bytes as a constant array
# and returns them as one tovra::apps::EmbeddedFile from tovra::apps::embedded::<SYMBOL>().
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line (CMake's expressions have no counted repetition).
string(REPEAT "0x..," 20 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
set(text "// Generated from hooks/apps/${PATH} by embed_manifest.cmake; do not edit.
#include \"hooks/shared/manifest/embedded.h\"

namespace tovra::apps::embedded {
namespace {

// One byte more than the file: a zero, so that an empty file still makes an array.
constexpr unsigned char kData[] = {
    ${bytes}0x00};

}  // namespace

const EmbeddedFile& ${SYMBOL}() {
  static constexpr EmbeddedFile kFile{\"${PATH}\", kData, ${size}};
  return kFile;
}

}  // namespace tovra::apps::embedded
")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
