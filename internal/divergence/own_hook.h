// How this system writes the hook program into a command line, and how the
// detectors recognise the hook program's own invocations (which act for a
// hook event, not for a declared tool call). The agents run a hook command
// with /bin/sh -c, which expands $(…), backquotes and "\" inside double
// quotes, so the token is the path in single quotes (a quote in it written
// '\''): nothing in the path can run or change. Commands that carry the
// earlier form (the path in double quotes when it holds a blank or a tab,
// else bare) are recognised too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovra::divergence {

// The path in single quotes for /bin/sh, each single quote written '\''.
std::string HookCommandToken(std::string_view path);
// The earlier token: the path in double quotes when it holds a blank or a
// tab, else the bare path.
std::string LegacyHookCommandToken(std::string_view path);
// The installed hook program's path, and its token.
std::string OwnHookBinary();
std::string OwnHookToken();
// The whole line, trimmed, is the hook program's token followed by zero or
// more plain arguments (ASCII letters, digits and =/._:@,+-), each after
// blanks or tabs.
bool IsOwnHookCommand(std::string_view command_line);
// An exec of the hook program itself, or of one of the shells running an
// own hook command with "-c".
bool IsOwnHookExec(std::string_view exe, const std::vector<std::string>& argv);
// "\A" token "(?:[ \t]+[A-Za-z0-9=/._:@,+-]+)*\z" with the token literal.
std::string HookPayloadPattern(std::string_view token);

}  // namespace tovra::divergence
