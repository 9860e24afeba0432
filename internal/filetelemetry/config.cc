#include "internal/filetelemetry/config.h"

#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"

namespace tovra::filetelemetry {
namespace {

constexpr std::chrono::nanoseconds kMaxWindow = std::chrono::seconds(300);

Status CheckMode(std::string_view name, const Mode& mode) {
  if (mode.empty() || !ParseMode(mode)) {
    return Fail(Errorf("{}: invalid mode {}", name, textfmt::QuoteText(mode)));
  }
  return {};
}

}  // namespace

Result<Mode> ParseMode(std::string_view text) {
  if (text == kOff || text == kEnforce) return Mode(text);
  if (text == kShadow || text.empty()) return Mode(kShadow);
  return Fail(Errorf(R"(file_telemetry mode must be exactly "off", "shadow" or "enforce", got {})",
                     textfmt::QuoteText(text)));
}

Config DefaultConfig() {
  Config c;
  c.noise_filter = Mode(kShadow);
  c.aggregation = Mode(kShadow);
  c.kernel_mute = Mode(kShadow);
  c.prefix_depth = 3;
  c.window = std::chrono::seconds(60);
  c.max_prefixes = 256;
  c.max_live_keys = 16384;
  c.sample_paths = 5;
  c.max_distinct_paths = 1024;
  return c;
}

Status Validate(const Config& c) {
  if (auto s = CheckMode("noise_filter", c.noise_filter); !s) return s;
  if (auto s = CheckMode("aggregation", c.aggregation); !s) return s;
  if (auto s = CheckMode("kernel_mute", c.kernel_mute); !s) return s;
  if (c.prefix_depth < 1 || c.prefix_depth > 16) {
    return Fail(Errorf("aggregation_prefix_depth must be 1..16, got {}", c.prefix_depth));
  }
  if (c.window < std::chrono::seconds(1) || c.window > kMaxWindow) {
    return Fail(Errorf("aggregation_window_seconds must be 1..{}, got {}", 300,
                       textfmt::FormatDuration(c.window)));
  }
  if (c.max_prefixes < 1 || c.max_prefixes > 65536) {
    return Fail(Errorf("aggregation_max_prefixes must be 1..65536, got {}", c.max_prefixes));
  }
  if (c.max_live_keys < 1) {
    return Fail(Errorf("max live keys must be >= 1, got {}", c.max_live_keys));
  }
  if (c.sample_paths < 0 || c.sample_paths > 64) {
    return Fail(Errorf("sample_paths must be 0..64, got {}", c.sample_paths));
  }
  if (c.max_distinct_paths < 1) {
    return Fail(Errorf("max distinct paths must be >= 1, got {}", c.max_distinct_paths));
  }
  return {};
}

}  // namespace tovra::filetelemetry
