// The byte streams the frame readers and writers work on. A hook connection
// (internal/hookpipe) is one; tests use in-memory ones.
#pragma once

#include <cstddef>
#include <span>

#include "internal/errors/error.h"

namespace tovra::hookwire {

// The stream ended before any byte of a read that needed some.
inline constexpr Sentinel kErrEOF{"EOF"};
// The stream ended inside a read that needed more bytes than it gave.
inline constexpr Sentinel kErrUnexpectedEOF{"unexpected EOF"};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes (buf is not empty). 0 means end of stream;
  // an error means nothing more can be read.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of buf or fails; on failure some prefix may have been written.
  virtual Status Write(std::span<const char> buf) = 0;
  // Writes head, then body, or fails; *head_written tells whether all of
  // head went out before the failure. A stream that can write both at once
  // does (a connection then wakes its reader once); the default is two
  // Writes.
  virtual Status WritePair(std::span<const char> head, std::span<const char> body, bool* head_written);
};

// Fills buf completely. End of stream before the first byte is kErrEOF,
// after some bytes kErrUnexpectedEOF; any other read error is returned as is.
Status ReadFull(ByteReader& r, std::span<char> buf);

}  // namespace tovra::hookwire
