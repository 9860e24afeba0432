// RE2 options for matching text byte by byte (Latin-1: every byte is one
// character), so that text which is not valid UTF-8 is still matched, and
// refused or redacted, by the same rules as valid text. Pattern errors are not
// logged (the patterns are fixed and covered by tests).
#pragma once

#include <re2/re2.h>

namespace tovra::configtext {

inline RE2::Options ByteRegexOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace tovra::configtext
