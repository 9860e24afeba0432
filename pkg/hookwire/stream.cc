#include "pkg/hookwire/stream.h"

namespace tovra::hookwire {

Status ByteWriter::WritePair(std::span<const char> head, std::span<const char> body, bool* head_written) {
  *head_written = false;
  if (auto st = Write(head); !st) return st;
  *head_written = true;
  return Write(body);
}

Status ReadFull(ByteReader& r, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error(got == 0 ? kErrEOF : kErrUnexpectedEOF));
    got += *n;
  }
  return {};
}

}  // namespace tovra::hookwire
