// Decoding of HTTP bodies sent with a content coding, so that the forward
// proxy can preview, capture and judge them: gzip (several members read as
// one stream), deflate in its zlib wrapper, and zstd. Every other coding is
// unsupported. The output cap bounds memory and work alike: the decoder
// stops after cap + 1 output bytes, so a small bomb costs no more than a
// body of the cap's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::bodycodec {

// The proxy's cap for every caller.
inline constexpr std::int64_t kMaxDecoded = 16 * 1024 * 1024;

struct Decoded {
  std::string bytes;
  bool ok = false;  // false: nothing usable came out (bytes empty)
};

// Gives up on any decoding error.
Decoded Decompress(std::string_view body, std::string_view content_encoding, std::int64_t max_out);
// Keeps what decoded before an error (bodies cut short by the relay's copy).
Decoded DecompressBestEffort(std::string_view body, std::string_view content_encoding, std::int64_t max_out);

}  // namespace tovra::bodycodec
