// The one URL reader of outbound requests. The checks of rules.h and the
// request builder of request.h both see the URL through this reader, so a
// destination is judged on exactly the parse that the request will use.
//
// The reader is RFC 3986 generic syntax, strict: it refuses every text that
// parsers commonly disagree on instead of guessing. Refused outright:
//   - bytes outside the RFC character set anywhere (white space, control
//     characters, backslashes, non-ASCII bytes, "<>\"{}|^`"), and malformed
//     percent escapes;
//   - a second "@" in the authority, or any byte in the user information
//     outside the RFC set;
//   - host names with percent escapes, sub-delimiters or empty labels;
//   - hosts that other readers take for an IPv4 address but that are not
//     four dotted decimal parts without leading zeros ("127.1", "0x7f.1",
//     "2130706433", "010.0.0.1");
//   - IPv6 zone identifiers and IPvFuture literals in brackets;
//   - ports above 65535 or written with a leading zero.
// Accepted and normalised: the scheme and a host name are lower-cased, an IPv6
// literal is written in its RFC 5952 form, an empty port ("host:") is dropped.
// User information is kept (it is a rule's business to refuse it), and so is
// an empty host, which the base check refuses as "no host".
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace tovra::outbound {

enum class HostKind { kName, kIPv4, kIPv6 };

struct URL {
  std::string scheme;  // lower case; empty for a relative reference
  bool has_authority = false;
  bool has_userinfo = false;  // true even for an empty one ("http://@h/")
  std::string userinfo;
  std::string host;  // without brackets; names lower case; may be empty
  HostKind host_kind = HostKind::kName;
  std::string port;  // decimal text, empty when none was written
  std::string path;  // as written (percent escapes kept)
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // The host name: the host without port and brackets.
  const std::string& Hostname() const { return host; }
  // The explicit port, else "80" for http and "443" for every other scheme.
  std::string EffectivePort() const;
  // The host as it goes into a Host header: brackets around an IPv6 literal,
  // ":port" when a port was written.
  std::string HostPort() const;
  // The origin-form request target: the path ("/" when empty) and the query.
  std::string RequestTarget() const;
  // The whole normalised URL text.
  std::string String() const;
};

// Reads a URL text. The error names the byte offset of the fault, never the
// text itself.
Result<URL> ParseURL(std::string_view text);

// Parses a strict dotted-decimal IPv4 address into four bytes.
bool ParseIPv4(std::string_view text, unsigned char out[4]);
// Parses an IPv6 address (without brackets or zone) into sixteen bytes.
bool ParseIPv6(std::string_view text, unsigned char out[16]);

}  // namespace tovra::outbound
