#include "cmd/tovra/config_command.h"

#include <ostream>

#include <fmt/format.h>

#include "internal/cloud/daemon_config.h"
#include "internal/paths/filepath.h"
#include "internal/paths/paths.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::cmd {
namespace {

struct ConfigKey {
  std::string_view key;
  // Empty: the key takes "on" or "off".
  std::vector<std::string_view> values;
};

const std::vector<ConfigKey>& AllowedKeys() {
  static const std::vector<ConfigKey> keys = {
      {"agentident.track_root", {}},
      {"execwarden.auth", {}},
      {"script_read.mode", {"off", "shadow", "raise"}},
  };
  return keys;
}

const ConfigKey* FindKey(std::string_view key) {
  for (const ConfigKey& k : AllowedKeys()) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

std::vector<std::string_view> ValuesOf(const ConfigKey& k) {
  if (k.values.empty()) return {"on", "off"};
  return k.values;
}

// Lower case as far as it can decide the match: ASCII letters, and the two
// non-ASCII letters whose lower case is an ASCII letter (dotted capital I and
// the Kelvin sign). Other bytes stay as they are and never match a value.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (s.substr(i).starts_with("\xC4\xB0")) {  // U+0130
      out.push_back('i');
      i += 1;
    } else if (s.substr(i).starts_with("\xE2\x84\xAA")) {  // U+212A
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string JoinValues(const std::vector<std::string_view>& values) {
  return fmt::format("{}", fmt::join(values, "|"));
}

void PrintConfigUsage(std::ostream& err) {
  err << "usage: sudo tovra config get <key>\n       sudo tovra config set <key> <value>\nkeys: " << ConfigUsageKeys()
      << "\n";
}

void PrintUnknownKey(std::ostream& err, std::string_view key) {
  err << "tovra config: unknown key " << textfmt::QuoteText(key) << " (allowed: " << ConfigUsageKeys() << ")\n";
}

}  // namespace

Result<bool> ParseOnOff(std::string_view raw) {
  std::string v = FoldCase(textfmt::TrimSpace(raw));
  if (v == "on") return true;
  if (v == "off") return false;
  return Fail(Errorf("value must be on or off, got {}", textfmt::QuoteText(raw)));
}

Result<std::string> ParseConfigValue(std::string_view key, std::string_view raw) {
  const ConfigKey* k = FindKey(key);
  if (k != nullptr && !k->values.empty()) {
    std::string v = FoldCase(textfmt::TrimSpace(raw));
    for (std::string_view allowed : k->values) {
      if (v == allowed) return v;
    }
    return Fail(Errorf("value for {} must be one of {}, got {}", key, JoinValues(k->values), textfmt::QuoteText(raw)));
  }
  Result<bool> on = ParseOnOff(raw);
  if (!on) return Fail(on.error());
  return std::string(*on ? "on" : "off");
}

std::string ConfigUsageKeys() {
  std::string out;
  for (const ConfigKey& k : AllowedKeys()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", k.key, JoinValues(ValuesOf(k)));
  }
  return out;
}

std::string ConfigFallbackHelpValue(std::string_view key, std::string_view value) {
  std::string_view section = key;
  std::string_view field;
  if (size_t dot = key.find('.'); dot != std::string_view::npos) {
    section = key.substr(0, dot);
    field = key.substr(dot + 1);
  }
  return fmt::format(
      "edit {} and set:\n  {}:\n    {}: {}\nthen restart the daemon "
      "(on macOS: sudo launchctl kickstart -k system/{})",
      cloud::DefaultConfigPath(), section, field, value, cloud::kManagedPrefDomain);
}

int ConfigCommandPlatform(std::string_view /*verb*/, std::string_view key, std::string_view value,
                          std::ostream& /*out*/, std::ostream& err) {
  err << "tovra config is not supported on Windows yet; " << ConfigFallbackHelpValue(key, value) << "\n";
  return 1;
}

std::string AdminSocketPath() { return paths::Join({paths::SystemDataDir(), "admin.sock"}); }

int RunConfigCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) {
    PrintConfigUsage(err);
    return 2;
  }
  const std::string& verb = args[0];
  const std::string& key = args[1];
  if (verb == "get") {
    if (args.size() != 2) {
      PrintConfigUsage(err);
      return 2;
    }
    if (FindKey(key) == nullptr) {
      PrintUnknownKey(err, key);
      return 2;
    }
    return ConfigCommandPlatform(verb, key, "", out, err);
  }
  if (verb == "set") {
    if (args.size() != 3) {
      PrintConfigUsage(err);
      return 2;
    }
    if (FindKey(key) == nullptr) {
      PrintUnknownKey(err, key);
      return 2;
    }
    Result<std::string> value = ParseConfigValue(key, args[2]);
    if (!value) {
      err << "tovra config: " << value.error().Text() << "\n";
      return 2;
    }
    return ConfigCommandPlatform(verb, key, *value, out, err);
  }
  PrintConfigUsage(err);
  return 2;
}

}  // namespace tovra::cmd
