#include "internal/platformops/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/platformops/registry_key.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/quote.h"
#include "internal/textfmt/space.h"

namespace tovra::platformops {
namespace {

constexpr std::string_view kStateNames[] = {"stopped", "start_pending", "stop_pending", "running"};

// Event types of a registered source: error | warning | information.
constexpr uint32_t kEventTypesSupported = 0x1 | 0x2 | 0x4;

struct ServiceRecord {
  std::string name;
  ServiceConfig config;
  RecoveryActions recovery;
  bool recovery_on_non_crash_failures = false;
  ServiceState state = ServiceState::kStopped;
};

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name.front() == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string EncodeRecord(const ServiceRecord& r) {
  json::Writer w({.escape_html = false, .indented = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  w.StringField("name", r.name);
  w.StringField("display_name", r.config.display_name);
  w.StringField("description", r.config.description);
  w.StringField("command_line", r.config.command_line);
  w.StringField("service_type", r.config.service_type);
  w.StringField("start_type", r.config.start_type);
  w.StringField("error_control", r.config.error_control);
  w.StringField("account", r.config.account);
  w.Key("dependencies");
  w.BeginArray();
  for (const std::string& d : r.config.dependencies) w.String(d);
  w.EndArray();
  w.BoolField("delayed_auto_start", r.config.delayed_auto_start);
  w.Key("recovery_actions");
  w.BeginArray();
  for (auto delay : r.recovery.restart_delays) {
    w.BeginObject();
    w.StringField("type", "restart");
    w.IntField("delay_ms", delay.count());
    w.EndObject();
  }
  w.EndArray();
  w.IntField("recovery_reset_period_seconds", r.recovery.reset_period.count());
  w.BoolField("recovery_on_non_crash_failures", r.recovery_on_non_crash_failures);
  w.StringField("state", ServiceStateName(r.state));
  w.EndObject();
  auto text = w.Finish();
  return text ? *text + "\n" : std::string();
}

Error BadRecord(std::string_view path, std::string_view why) {
  return WrapAs(Error(kErrBadServiceRecord), fmt::format("{}: {}: {}", kErrBadServiceRecord.text, path, why));
}

Result<ServiceRecord> DecodeRecord(std::string_view path, std::string_view name, std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(BadRecord(path, doc.error().Text()));
  ServiceRecord r;
  std::string state;
  int64_t reset_seconds = 0;
  json::Fields restart("RecoveryAction");
  json::Fields f("ServiceRecord");
  f.String("name", &r.name)
      .String("display_name", &r.config.display_name)
      .String("description", &r.config.description)
      .String("command_line", &r.config.command_line)
      .String("service_type", &r.config.service_type)
      .String("start_type", &r.config.start_type)
      .String("error_control", &r.config.error_control)
      .String("account", &r.config.account)
      .StringList("dependencies", &r.config.dependencies)
      .Bool("delayed_auto_start", &r.config.delayed_auto_start)
      .Custom("recovery_actions",
              [&r](const json::Value& v, const std::string& field) -> Status {
                if (!v.IsArray()) return Fail(json::MismatchError(v, field, "list of recovery actions"));
                for (const json::Value& action : v.Elements()) {
                  std::string type;
                  int64_t delay_ms = -1;
                  json::Fields a("RecoveryAction");
                  a.String("type", &type).Int("delay_ms", &delay_ms);
                  if (auto st = a.DecodeAt(action, field); !st) return st;
                  if (type != "restart" || delay_ms < 0) return Fail("recovery action is not a restart with a delay");
                  r.recovery.restart_delays.emplace_back(delay_ms);
                }
                return {};
              })
      .Int("recovery_reset_period_seconds", &reset_seconds)
      .Bool("recovery_on_non_crash_failures", &r.recovery_on_non_crash_failures)
      .String("state", &state);
  if (auto st = f.Decode(doc->Root()); !st) return Fail(BadRecord(path, st.error().Text()));
  if (r.name != name) return Fail(BadRecord(path, fmt::format("names service {}", textfmt::QuoteText(r.name))));
  if (reset_seconds < 0) return Fail(BadRecord(path, "negative reset period"));
  r.recovery.reset_period = std::chrono::seconds(reset_seconds);
  bool known = false;
  for (size_t i = 0; i < std::size(kStateNames); ++i) {
    if (state == kStateNames[i]) {
      r.state = static_cast<ServiceState>(i);
      known = true;
    }
  }
  if (!known) return Fail(BadRecord(path, fmt::format("unknown state {}", textfmt::QuoteText(state))));
  return r;
}

Status CheckProgram(const std::string& program) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, program));
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) {
    return Fail(Error::FromErrno(EACCES, program));
  }
  return {};
}

class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(StoreLayout layout) : layout_(std::move(layout)) {}

  Status Open(std::string_view name) override {
    auto file = RecordPath(name);
    if (!file) return Fail(file.error());
    auto exists = safewrite::ExistsNoFollow(*file);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(Error(kErrServiceDoesNotExist));
    return {};
  }

  Result<ServiceConfig> QueryConfig(std::string_view name) override {
    auto r = Read(name);
    if (!r) return Fail(r.error());
    return r->config;
  }

  Status Create(std::string_view name, const ServiceConfig& config) override {
    auto open = Open(name);
    if (open) return Fail(Error(kErrServiceExists));
    if (!Is(open.error(), kErrServiceDoesNotExist)) return open;
    ServiceRecord r;
    r.name = std::string(name);
    r.config = config;
    return Write(r);
  }

  Status SetRecoveryActions(std::string_view name, const RecoveryActions& actions) override {
    return Change(name, [&](ServiceRecord& r) -> Status {
      r.recovery = actions;
      return {};
    });
  }

  Status SetRecoveryActionsOnNonCrashFailures(std::string_view name, bool on) override {
    return Change(name, [&](ServiceRecord& r) -> Status {
      r.recovery_on_non_crash_failures = on;
      return {};
    });
  }

  Status Delete(std::string_view name) override {
    auto file = RecordPath(name);
    if (!file) return Fail(file.error());
    if (auto st = safewrite::RemoveFileNoFollow(*file); !st) {
      if (IsNotExist(st.error())) return Fail(Error(kErrServiceDoesNotExist));
      return st;
    }
    return {};
  }

  Status Start(std::string_view name) override {
    return Change(name, [](ServiceRecord& r) -> Status {
      if (r.state != ServiceState::kStopped) return Fail(Error(kErrServiceAlreadyRunning));
      if (auto st = CheckProgram(CommandLineProgram(r.config.command_line)); !st) return st;
      r.state = ServiceState::kRunning;
      return {};
    });
  }

  Result<ServiceState> Stop(std::string_view name) override {
    auto st = Change(name, [](ServiceRecord& r) -> Status {
      if (r.state == ServiceState::kStopped) return Fail(Error(kErrServiceNotActive));
      r.state = ServiceState::kStopped;
      return {};
    });
    if (!st) return Fail(st.error());
    return ServiceState::kStopped;
  }

  Result<ServiceState> Query(std::string_view name) override {
    auto r = Read(name);
    if (!r) return Fail(r.error());
    return r->state;
  }

  Status RegisterEventSource(std::string_view source, std::string_view message_file) override {
    auto file = SourcePath(source);
    if (!file) return Fail(file.error());
    std::map<std::string, RegistryValue> values{{"EventMessageFile", std::string(message_file)},
                                                {"TypesSupported", kEventTypesSupported}};
    return safewrite::WriteFileAtomicSync(*file, EncodeRegistryKey(values), kStoreFileMode);
  }

  Status RemoveEventSource(std::string_view source) override {
    auto file = SourcePath(source);
    if (!file) return Fail(file.error());
    if (auto st = DeleteRegistryKey(*file); !st && !IsNotExist(st.error())) return st;
    return {};
  }

 private:
  Result<std::string> RecordPath(std::string_view name) const {
    if (!ValidName(name)) return Fail(Errorf("invalid service name {}", textfmt::QuoteText(name)));
    return paths::Join({layout_.ServicesDir(), std::string(name) + ".json"});
  }
  Result<std::string> SourcePath(std::string_view source) const {
    if (!ValidName(source)) return Fail(Errorf("invalid event-log source name {}", textfmt::QuoteText(source)));
    return paths::Join({layout_.EventLogSourcesDir(), std::string(source) + ".json"});
  }

  Result<ServiceRecord> Read(std::string_view name) const {
    auto file = RecordPath(name);
    if (!file) return Fail(file.error());
    auto text = safeopen::ReadFileNoFollow(*file, kMaxStoreFileBytes);
    if (!text) {
      if (IsNotExist(text.error())) return Fail(Error(kErrServiceDoesNotExist));
      return Fail(text.error());
    }
    return DecodeRecord(*file, name, *text);
  }

  Status Write(const ServiceRecord& r) const {
    auto file = RecordPath(r.name);
    if (!file) return Fail(file.error());
    return safewrite::WriteFileAtomicSync(*file, EncodeRecord(r), kStoreFileMode);
  }

  template <class F>
  Status Change(std::string_view name, F&& change) {
    auto r = Read(name);
    if (!r) return Fail(r.error());
    if (auto st = change(*r); !st) return st;
    return Write(*r);
  }

  StoreLayout layout_;
};

}  // namespace

std::string_view ServiceStateName(ServiceState state) { return kStateNames[static_cast<size_t>(state)]; }

Result<std::unique_ptr<ServiceManager>> ConnectFileServiceManager(const StoreLayout& layout) {
  if (auto st = safewrite::PrecheckOverwrite(layout.root); !st) return Fail(st.error());
  return std::unique_ptr<ServiceManager>(std::make_unique<FileServiceManager>(layout));
}

std::string EscapeArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool needs_backslash = arg.find_first_of("\"\\") != std::string_view::npos;
  const bool has_space = arg.find_first_of(" \t") != std::string_view::npos;
  if (!needs_backslash && !has_space) return std::string(arg);
  if (!needs_backslash) return "\"" + std::string(arg) + "\"";
  std::string out;
  if (has_space) out.push_back('"');
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out.push_back(c);
  }
  if (has_space) {
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string CommandLineProgram(std::string_view command_line) {
  const std::string_view s = textfmt::TrimSpaceASCII(command_line);
  if (s.empty()) return {};
  if (s.front() == '"') {
    size_t close = s.find('"', 1);
    if (close != std::string_view::npos) return std::string(s.substr(1, close - 1));
    size_t first = s.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of('"');
    return std::string(s.substr(first, last - first + 1));
  }
  return std::string(s.substr(0, s.find(' ')));
}

}  // namespace tovra::platformops
