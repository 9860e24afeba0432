#include "internal/cloud/file_telemetry_config.h"

#include <array>
#include <functional>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "internal/cloud/config_names.h"
#include "internal/cloud/config_nodes.h"
#include "internal/configtext/show.h"
#include "internal/textutil/cut.h"
#include "internal/yaml/resolve.h"

namespace tovra::cloud {
namespace {

namespace ft = filetelemetry;

constexpr std::string_view kModeAccepts = R"(must be exactly "off", "shadow" or "enforce")";
constexpr std::string_view kNumberAccepts =
    "must be a whole number in plain decimal digits (no leading +, zero, _ or 0x; no fraction or "
    "exponent)";
constexpr std::string_view kExecConfirmAccepts = R"(must be "on" or "off")";

// One row of the knob table: how the value decodes, what the field becomes
// when it is refused, and the texts a refusal shows.
struct Knob {
  std::string_view key;
  // Decodes a non-null value (aliases followed) into the block; false when
  // the value is refused.
  std::function<bool(const yaml::Node&, FileTelemetryConfig&)> decode;
  std::function<void(FileTelemetryConfig&)> refuse;
  std::string runs_as;
  std::string_view accepts;
};

bool DecodeMode(const yaml::Node& n, ft::Mode& out) {
  if (!n.IsScalar() || n.tag != "!!str") return false;
  Result<ft::Mode> m = ft::ParseMode(n.value);
  if (!m) return false;
  out = *m;
  return true;
}

bool DecodeKernelMute(const yaml::Node& n, std::string& out) {
  if (!n.IsScalar() || n.tag != "!!str" || !ft::ParseMode(n.value)) return false;
  out = n.value;
  return true;
}

bool PlainDecimal(std::string_view s) {
  if (s == "0") return true;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

bool DecodeNumber(const yaml::Node& n, std::optional<int64_t>& out) {
  if (!n.IsScalar() || n.tag != "!!int" || !PlainDecimal(n.value)) return false;
  std::optional<int64_t> v = yaml::ParseInt(n.value);
  if (!v) return false;
  out = *v;
  return true;
}

bool DecodeExecConfirm(const yaml::Node& n, std::string& out) {
  if (!n.IsScalar()) return false;
  if (n.value == "on" || n.value == "true") {
    out = "on";
    return true;
  }
  if (n.value == "off" || n.value == "false" || n.value.empty()) {
    out = "off";
    return true;
  }
  return false;
}

std::string Decimal(int64_t v) { return fmt::format("{}", v); }

const std::vector<Knob>& Knobs() {
  static const std::vector<Knob> knobs = [] {
    const ft::Config d = ft::DefaultConfig();
    auto mode = [](ft::Mode FileTelemetryConfig::*field) {
      return Knob{.decode = [field](const yaml::Node& n,
                                    FileTelemetryConfig& b) { return DecodeMode(n, b.*field); },
                  .refuse = [field](FileTelemetryConfig& b) { b.*field = ft::Mode(ft::kShadow); },
                  .runs_as = std::string(ft::kShadow),
                  .accepts = kModeAccepts};
    };
    auto number = [](std::optional<int64_t> FileTelemetryConfig::*field, int64_t def) {
      return Knob{.decode = [field](const yaml::Node& n,
                                    FileTelemetryConfig& b) { return DecodeNumber(n, b.*field); },
                  .refuse = [field](FileTelemetryConfig& b) { (b.*field).reset(); },
                  .runs_as = Decimal(def),
                  .accepts = kNumberAccepts};
    };
    std::vector<Knob> k;
    k.push_back(mode(&FileTelemetryConfig::noise_filter));
    k.back().key = "noise_filter";
    k.push_back(mode(&FileTelemetryConfig::aggregation));
    k.back().key = "aggregation";
    k.push_back(Knob{.key = "kernel_mute",
                     .decode = [](const yaml::Node& n,
                                  FileTelemetryConfig& b) { return DecodeKernelMute(n, b.kernel_mute); },
                     .refuse = [](FileTelemetryConfig& b) { b.kernel_mute = ft::Mode(ft::kShadow); },
                     .runs_as = std::string(ft::kShadow),
                     .accepts = kModeAccepts});
    k.push_back(number(&FileTelemetryConfig::aggregation_prefix_depth, d.prefix_depth));
    k.back().key = "aggregation_prefix_depth";
    k.push_back(number(&FileTelemetryConfig::aggregation_window_seconds,
                       std::chrono::duration_cast<std::chrono::seconds>(d.window).count()));
    k.back().key = "aggregation_window_seconds";
    k.push_back(number(&FileTelemetryConfig::aggregation_max_prefixes, d.max_prefixes));
    k.back().key = "aggregation_max_prefixes";
    k.push_back(number(&FileTelemetryConfig::sample_paths, d.sample_paths));
    k.back().key = "sample_paths";
    k.push_back(Knob{.key = "exec_confirm",
                     .decode = [](const yaml::Node& n,
                                  FileTelemetryConfig& b) { return DecodeExecConfirm(n, b.exec_confirm); },
                     .refuse =
                         [](FileTelemetryConfig& b) {
                           b.exec_confirm = "off";
                           b.exec_confirm_refused = true;
                         },
                     .runs_as = "off",
                     .accepts = kExecConfirmAccepts});
    return k;
  }();
  return knobs;
}

const Knob* FindKnob(std::string_view key) {
  for (const Knob& k : Knobs()) {
    if (k.key == key) return &k;
  }
  return nullptr;
}

// The flow form of a node, for the length of a key that is not a scalar.
void WriteFlow(const yaml::Node* n, std::string& out, int depth) {
  if (n == nullptr || depth > 64) return;
  switch (n->kind) {
    case yaml::Kind::kScalar:
      out += n->value;
      return;
    case yaml::Kind::kAlias:
      out += "*" + n->value;
      return;
    case yaml::Kind::kSequence:
      out += "[";
      for (size_t i = 0; i < n->children.size(); ++i) {
        if (i > 0) out += ", ";
        WriteFlow(n->children[i], out, depth + 1);
      }
      out += "]";
      return;
    case yaml::Kind::kMapping:
      out += "{";
      for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
        if (i > 0) out += ", ";
        WriteFlow(n->children[i], out, depth + 1);
        out += ": ";
        WriteFlow(n->children[i + 1], out, depth + 1);
      }
      out += "}";
      return;
  }
}

void RefuseKnob(FileTelemetryConfig& b, std::string_view key, const yaml::Node* value,
                std::string resolved, std::string error) {
  const std::string shown = FindKnob(key) != nullptr ? std::string(key) : configtext::Show(key);
  b.refused.Add(ConfigError{.source = "file",
                            .key = "file_telemetry." + shown,
                            .value = ShownValue(value),
                            .resolved = std::move(resolved),
                            .error = std::move(error)});
}

void RefuseBlock(FileTelemetryConfig& b, const yaml::Node* offending, std::string error) {
  for (const Knob& k : Knobs()) k.refuse(b);
  b.refused.Add(ConfigError{.source = "file",
                            .key = "file_telemetry",
                            .value = ShownValue(offending),
                            .resolved = "every knob at its default, modes shadow",
                            .error = std::move(error)});
}

// The validation error's text up to ", got ", on one line, at most 512 bytes.
std::string RangeReason(const Error& err) {
  std::string text = err.Text();
  if (size_t at = text.find(", got "); at != std::string::npos) text.resize(at);
  std::string line;
  line.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      line.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    // A well-formed sequence is kept; C1 controls become a space; any other
    // byte becomes U+FFFD.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (size_t j = 1; ok && j < len; ++j) {
      ok = (static_cast<unsigned char>(text[i + j]) & 0xc0) == 0x80;
    }
    if (ok && len == 3) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (ok && len == 4) {
      const unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      ok = c <= 0xf4 && !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (!ok) {
      line += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      line.push_back(' ');
    } else {
      line.append(text, i, len);
    }
    i += len;
  }
  return textutil::TruncateWithEllipsis(line, 512);
}

std::chrono::nanoseconds SecondsToDuration(int64_t s) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (s > kMax / kPerSecond) return std::chrono::nanoseconds(kMax);
  if (s < kMin / kPerSecond) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(s * kPerSecond);
}

}  // namespace

bool IsFileTelemetryKnob(std::string_view key) { return FindKnob(key) != nullptr; }

void DecodeFileTelemetry(const yaml::Node& given, FileTelemetryConfig& b) {
  const yaml::Node* node = FollowConfigAlias(&given);
  if (!node->IsMapping()) {
    RefuseBlock(b, node, "file_telemetry must be a block of knobs (a mapping)");
    return;
  }
  std::map<std::string, int, std::less<>> count;
  const auto& pairs = node->children;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const yaml::Node* key = FollowConfigAlias(pairs[i]);
    if (IsMergeKey(key)) {
      RefuseBlock(b, pairs[i + 1],
                  "file_telemetry uses a YAML merge key (<<), which this block does not read; "
                  "write each knob in the block itself");
      return;
    }
    if (key->IsScalar()) ++count[key->value];
  }
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const yaml::Node* key = FollowConfigAlias(pairs[i]);
    const yaml::Node* value = pairs[i + 1];
    if (!key->IsScalar()) {
      std::string flow;
      WriteFlow(key, flow, 0);
      const std::string_view trimmed = [&] {
        std::string_view v = flow;
        while (!v.empty() && (v.front() == ' ' || v.front() == '\n' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\t')) v.remove_suffix(1);
        return v;
      }();
      b.refused.Add(ConfigError{.source = "file",
                                .key = fmt::format("file_telemetry.<{} bytes, not shown>", trimmed.size()),
                                .value = ShownValue(value),
                                .resolved = "ignored",
                                .error = "unknown file_telemetry key, ignored"});
      continue;
    }
    int& n = count[key->value];
    const Knob* knob = FindKnob(key->value);
    if (knob == nullptr) {
      if (n > 0) {
        std::string error = "unknown file_telemetry key, ignored";
        if (n > 1) error += fmt::format(" (written {} times)", n);
        RefuseKnob(b, key->value, value, "ignored", std::move(error));
      }
      n = -1;
      continue;
    }
    const yaml::Node* v = FollowConfigAlias(value);
    const bool ok = v == nullptr || v->IsNull() || knob->decode(*v, b);
    if (n > 1) {
      const int times = n;
      n = -1;
      knob->refuse(b);
      RefuseKnob(b, knob->key, value, knob->runs_as,
                 fmt::format("the key is written {} times in the block", times));
    } else if (n == -1) {
      knob->refuse(b);
    } else if (!ok) {
      knob->refuse(b);
      RefuseKnob(b, knob->key, value, knob->runs_as, std::string(knob->accepts));
    }
  }
}

ft::Config FileTelemetryConfig::Resolve() const {
  ft::Config out = ft::DefaultConfig();
  ConfigRefusals work = refused;

  auto resolve_mode = [&](std::string_view knob, const std::string& value, ft::Mode& target) {
    Result<ft::Mode> m = ft::ParseMode(value);
    if (m) {
      target = *m;
      return;
    }
    work.Add(ConfigError{.source = "file",
                         .key = "file_telemetry." + std::string(knob),
                         .value = configtext::Show(value),
                         .resolved = std::string(ft::kShadow),
                         .error = std::string(kModeAccepts)});
    target = ft::Mode(ft::kShadow);
  };
  resolve_mode("noise_filter", noise_filter, out.noise_filter);
  resolve_mode("aggregation", aggregation, out.aggregation);
  if (!kernel_mute.empty()) resolve_mode("kernel_mute", kernel_mute, out.kernel_mute);

  struct Numeric {
    std::string_view knob;
    const std::optional<int64_t>& value;
    std::function<void(ft::Config&, int64_t)> apply;
  };
  const Numeric numerics[] = {
      {"aggregation_prefix_depth", aggregation_prefix_depth,
       [](ft::Config& c, int64_t v) { c.prefix_depth = v; }},
      {"aggregation_window_seconds", aggregation_window_seconds,
       [](ft::Config& c, int64_t v) { c.window = SecondsToDuration(v); }},
      {"aggregation_max_prefixes", aggregation_max_prefixes,
       [](ft::Config& c, int64_t v) { c.max_prefixes = v; }},
      {"sample_paths", sample_paths, [](ft::Config& c, int64_t v) { c.sample_paths = v; }},
  };
  for (const Numeric& n : numerics) {
    if (!n.value) continue;
    ft::Config probe = ft::DefaultConfig();
    n.apply(probe, *n.value);
    if (Status s = ft::Validate(probe); !s) {
      work.Add(ConfigError{.source = "file",
                           .key = "file_telemetry." + std::string(n.knob),
                           .value = configtext::Show(Decimal(*n.value)),
                           .resolved = FindKnob(n.knob)->runs_as,
                           .error = RangeReason(s.error())});
      continue;
    }
    n.apply(out, *n.value);
  }
  out.config_errors = work.Final();
  return out;
}

std::pair<bool, bool> FileTelemetryConfig::ExecConfirmEnabled() const {
  return {exec_confirm == "on", exec_confirm_refused};
}

}  // namespace tovra::cloud
