// Small recognisers of credential shapes shared by the structural rules, the
// shell-line pass and the brace check: quote runs around a value, option and
// program names, sensitive names and headers, user:password forms, key-value
// forms and URL credentials. Pure functions over constant tables; every byte
// they do not replace is kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::argvmask {

struct QuoteSplit {
  std::string_view open;   // leading ' " ( { [ `
  std::string_view core;
  std::string_view close;  // trailing ' " ; ) , } ] `
};
QuoteSplit SplitQuotes(std::string_view s);

// Unicode white space (the blanks that separate words).
bool IsUnicodeSpace(char32_t c);
// A blank for any Unicode white space, else c.
char32_t BlankToSpace(char32_t c);
// Decodes one UTF-8 sequence at i; an invalid byte decodes as itself with
// length 1 (and is never white space).
char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t* len);
// Length of the white-space character at i, or 0.
std::size_t SpaceLenAt(std::string_view s, std::size_t i);

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

std::string NormFlag(std::string_view s);
bool IsWinSwitch(std::string_view s);
std::string ProgName(std::string_view word);
bool IsEnvName(std::string_view s);
bool IsShellName(std::string_view s);
bool IsSensitiveKey(std::string_view name);
bool IsAuthScheme(std::string_view lower_word);
bool IsSensitiveHeader(std::string_view lower_name);
// Position of the ':' or '=' after a sensitive header name, or -1.
long HeaderAt(std::string_view s);
// Position of the user-password colon, or -1 when there is none.
long UserPassColon(std::string_view s);
// s with its password replaced by the userpass marker.
std::pair<std::string, bool> MaskUserPass(std::string_view s);
std::string CamelToSnake(std::string_view s);
// Position of the '=' after a sensitive key, or -1.
long PrefixedKVAt(std::string_view s);
std::pair<std::string, bool> MaskKVColon(std::string_view s);
long ColonOutsideTok(std::string_view s);
bool IsQueryCredKey(std::string_view key);
// Every name in the tables above (sensitive names and suffixes, headers,
// query keys, authorisation schemes), for checks that must know them all.
std::vector<std::string_view> ShapeNames();

// s with URL user information and credential query values masked, and the
// number of values masked (0 gives s unchanged).
std::pair<std::string, int> MaskURLs(std::string_view s);

}  // namespace tovra::argvmask
