// Where a secret chunk really ends: a fixed end can fall inside a token or a
// PEM private-key block, which the detector would then see only in part, so
// the end moves forward past the token run or the key's footer. Starts stay
// at multiples of the chunk stride.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovra::classify {

// A token run is followed for at most this many bytes.
inline constexpr std::size_t kTokenRunCap = 65'536;

// The nominal end when it is at or beyond the text's end, else the larger of
// TokenRunEnd and PrivateKeyEnd.
std::size_t SecretChunkEnd(std::string_view text, std::size_t start, std::size_t nominal_end);

// End of the token run the cut at p lies in, or p when the cut lies between
// runs or the run is longer than kTokenRunCap.
std::size_t TokenRunEnd(std::string_view text, std::size_t p);

// End of the footer of a private-key block whose header begins in [start,
// end - 4096), or end.
std::size_t PrivateKeyEnd(std::string_view text, std::size_t start, std::size_t end);

// Position after the closing dashes of a private-key header, given the
// position right after the word BEGIN; -1 when it is no private-key header.
long PrivateKeyHeaderEnd(std::string_view text, std::size_t p);

// Position after the first five closing dashes of a footer ("...KEY-----" or
// "...KEY BLOCK-----") in [from, limit); -1 when there is none.
long PrivateKeyFooterEnd(std::string_view text, std::size_t from, std::size_t limit);

// The position n code points after pos (an invalid byte counts as one),
// stopping at the text's end.
std::size_t RunesPast(std::string_view text, std::size_t pos, std::size_t n);

// A token byte that is not part of an escaped \n, \r or \t.
bool TokenByteAt(std::string_view text, std::size_t k);

}  // namespace tovra::classify
