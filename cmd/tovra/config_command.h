// The `tovra config` command: a short list of root-only switches, read or set
// by key. This build has no administration socket to apply them through, so
// after checking the key and normalising the value the command prints how to
// make the same change in the configuration file and fails (exit 1); it never
// writes the file itself.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace tovra::cmd {

// Runs the command with the arguments after "config". Usage errors, unknown
// keys and invalid values go to err and answer 2; every valid request answers
// the platform step's code (1 on this build).
int RunConfigCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The normalised value for an allowed key: a key with a list of values takes
// one of them (trimmed, case-folded); any other key takes on or off. The
// error text quotes the raw value as given.
Result<std::string> ParseConfigValue(std::string_view key, std::string_view raw);

// "on" is true and "off" false, after trimming and case folding.
Result<bool> ParseOnOff(std::string_view raw);

// The allowed keys with their values, as the usage and the unknown-key
// message show them: "agentident.track_root (on|off), ...".
std::string ConfigUsageKeys();

// How to make the change by hand: the default configuration file, the key's
// section and field with the value, and the restart advice.
std::string ConfigFallbackHelpValue(std::string_view key, std::string_view value);

// The step that would apply the request. On this build it ignores the verb,
// prints the fallback advice on err and answers 1.
int ConfigCommandPlatform(std::string_view verb, std::string_view key, std::string_view value, std::ostream& out,
                          std::ostream& err);

// Where the daemon's administration socket would live: admin.sock in the
// machine-wide data folder. Nothing on this build listens there.
std::string AdminSocketPath();

}  // namespace tovra::cmd
