# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DSYMBOL=<name> -P embed_index.cmake
#
# Writes a C++ source returning the input file's bytes, unchanged, from
# tovra::taxonomy::embedded::<SYMBOL>(): the file goes into a raw string
# literal whose delimiter the index files never contain (checked here).
file(READ "${INPUT}" text)
string(FIND "${text}" ")tovra_index\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter of embed_index.cmake")
endif()
file(SIZE "${INPUT}" size)
set(out "// Generated from ${INPUT} by embed_index.cmake; do not edit.
#include \"platform/packages/taxonomy/embedded_index.h\"

namespace tovra::taxonomy::embedded {

std::string_view ${SYMBOL}() {
  static constexpr char kData[] = R\"tovra_index(${text})tovra_index\";
  return std::string_view(kData, ${size});
}

}  // namespace tovra::taxonomy::embedded
")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
