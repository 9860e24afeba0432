// The single entry point that turns one tool call of an agent (its name and
// input object) into action records: built-in file tools one file record
// each, web tools one network record, the shell tool one record per command
// segment, MCP tools per path and destination, the agent's own bookkeeping
// tools an "agent-internal" record, and anything else one "unmapped" record.
// The result is never empty. Safe for concurrent use.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/axrmap/mapped.h"
#include "internal/errors/error.h"
#include "internal/json/document.h"

namespace tovra::axrmap {

// input: the tool's input object (any other kind, or a default Value, reads
// as an empty object). Empty cwd, home and tmp take their defaults.
std::vector<Mapped> MapToolUse(std::string_view name, json::Value input, std::string_view cwd, std::string_view home,
                               std::string_view tmp);
// The same over the input's JSON text (empty or unparsable: an empty object).
std::vector<Mapped> MapToolUseJSON(std::string_view name, std::string_view input_json, std::string_view cwd,
                                   std::string_view home, std::string_view tmp);

// The record of one action on one path, against canonical cwd, home and tmp.
Result<Mapped> FsRecord(std::string_view capability, std::string_view path, std::string_view cwd,
                        std::string_view home, std::string_view tmp, std::string_view tool,
                        const std::vector<std::string>& flags);

// A string value of input[key]: a non-empty string, "true" for true, the
// JSON text of a number, list or object; none for missing, null, false and "".
std::optional<std::string> GetStr(json::Value input, std::string_view key);
// The lowered text when it is a valid token, else the fallback (second: the
// fallback was used).
std::pair<std::string, bool> SafeToken(std::string_view text, std::string_view fallback);
// The host of a URL-like text ("//" is put in front when it holds none), port
// and IPv6 brackets removed, letters as they were.
Result<std::string> URLHost(std::string_view text);
Mapped UnmappedRecord(std::string_view name);
// "mcp-<server>" with '_' as '-', or "mcp" when that is no token.
std::string MCPToolToken(std::string_view server);
// localhost, ::1 and the loopback addresses (brackets and one trailing dot
// allowed).
bool IsLoopbackDest(std::string_view host);

// The shell mapper (the "Bash" tool), and the MCP mapper.
Result<std::vector<Mapped>> MapBash(std::string_view command, std::string_view cwd, std::string_view home,
                                    std::string_view tmp);
std::optional<std::vector<Mapped>> MapMCP(std::string_view name, json::Value input, std::string_view cwd,
                                          std::string_view home, std::string_view tmp);

}  // namespace tovra::axrmap
