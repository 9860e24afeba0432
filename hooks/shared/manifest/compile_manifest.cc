// manifest_compile <manifest.json> <folder> <symbol> <output.cc>
//
// Writes a C++ source whose function tovra::apps::compiled::<symbol>() gives
// the manifest as the registry's built-in load of that one file gives it
// (LoadBuiltInFrom): the decoded value, or that load's error, so a hook run
// that needs one manifest builds it from constants instead of decoding JSON.
// registry_test checks every compiled manifest against the JSON.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "hooks/shared/manifest/registry.h"

namespace {

using tovra::manifest::Manifest;

// A C++ string literal of any bytes: printable ASCII as it is, the rest as
// three-digit octal escapes (which never run into a following digit).
std::string Lit(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\%03o", c);
      out += b;
    }
  }
  out += '"';
  return out;
}

std::string Bool(bool b) { return b ? "true" : "false"; }

std::string List(const std::vector<std::string>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Lit(v[i]);
  return out + "}";
}

std::string ByOS(const tovra::manifest::PathsByOS& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "{" : ", {") + Lit(k) + ", " + List(v) + "}";
    first = false;
  }
  return out + "}";
}

void Field(std::ostringstream& o, std::string_view lhs, const std::string& value) {
  o << "  " << lhs << " = " << value << ";\n";
}

std::string Body(const Manifest& m) {
  std::ostringstream o;
  o << "  manifest::Manifest m;\n";
  Field(o, "m.schema_version", std::to_string(m.schema_version));
  Field(o, "m.app", Lit(m.app));
  Field(o, "m.display", Lit(m.display));
  Field(o, "m.vendor", Lit(m.vendor));
  Field(o, "m.runtime", Lit(m.runtime));
  Field(o, "m.language", Lit(m.language));
  Field(o, "m.status", Lit(m.status));
  Field(o, "m.daemon_platform", Lit(m.daemon_platform));
  Field(o, "m.daemon_platform_known", Bool(m.daemon_platform_known));
  Field(o, "m.shape", Lit(m.shape));
  o << "  m.events.reserve(" << m.events.size() << ");\n";
  for (const auto& e : m.events) {
    o << "  {\n    manifest::Event& e = m.events.emplace_back();\n";
    Field(o, "  e.name", Lit(e.name));
    Field(o, "  e.phase", Lit(e.phase));
    Field(o, "  e.can_block", Bool(e.can_block));
    Field(o, "  e.carry_decision", Bool(e.carry_decision));
    Field(o, "  e.kind", Lit(e.kind));
    Field(o, "  e.tool_name", Lit(e.tool_name));
    Field(o, "  e.can_notice", Bool(e.can_notice));
    Field(o, "  e.notice_channel", Lit(e.notice_channel));
    Field(o, "  e.can_hold", Bool(e.can_hold));
    Field(o, "  e.can_ask", Bool(e.can_ask));
    Field(o, "  e.hold_timeout_configurable", Bool(e.hold_timeout_configurable));
    Field(o, "  e.managed_settings_tier", Bool(e.managed_settings_tier));
    Field(o, "  e.steer_channel", Lit(e.steer_channel));
    Field(o, "  e.observed", Bool(e.observed));
    Field(o, "  e.fixture", Lit(e.fixture));
    Field(o, "  e.conf", Lit(e.conf));
    o << "  }\n";
  }
  for (const auto& [tool, ex] : m.extractors) o << "  m.extractors.emplace(" << Lit(tool) << ", " << Lit(ex) << ");\n";
  Field(o, "m.config.precedence", List(m.config.precedence));
  Field(o, "m.config.user", ByOS(m.config.user));
  Field(o, "m.config.project", List(m.config.project));
  Field(o, "m.config.managed", ByOS(m.config.managed));
  Field(o, "m.config.mdm_domain", Lit(m.config.mdm_domain));
  Field(o, "m.config.format", Lit(m.config.format));
  Field(o, "m.config.schema", Lit(m.config.schema));
  Field(o, "m.config.register_events", List(m.config.register_events));
  Field(o, "m.config.matcher", Lit(m.config.matcher));
  Field(o, "m.config.merge", Bool(m.config.merge));
  Field(o, "m.enforce.managed_path_wins", Bool(m.enforce.managed_path_wins));
  Field(o, "m.enforce.user_can_disable", Bool(m.enforce.user_can_disable));
  Field(o, "m.enforce.rating", Lit(m.enforce.rating));
  Field(o, "m.enforce.conf", Lit(m.enforce.conf));
  Field(o, "m.enforce.note", Lit(m.enforce.note));
  const std::pair<std::string_view, const tovra::manifest::JoinKey*> keys[] = {
      {"call_id", &m.join_keys.call_id},
      {"session_id", &m.join_keys.session_id},
      {"turn", &m.join_keys.turn},
      {"agent", &m.join_keys.agent}};
  for (const auto& [name, k] : keys) {
    std::string at = "m.join_keys." + std::string(name);
    Field(o, at + ".field", Lit(k->field));
    Field(o, at + ".quality", Lit(k->quality));
    Field(o, at + ".note", Lit(k->note));
  }
  Field(o, "m.probe.run", Bool(m.probe.run));
  Field(o, "m.probe.probed_against_version", Lit(m.probe.probed_against_version));
  Field(o, "m.probe.probed_at", Lit(m.probe.probed_at));
  Field(o, "m.probe.fixture_dir", Lit(m.probe.fixture_dir));
  Field(o, "m.probe.version_command", List(m.probe.version_command));
  Field(o, "m.probe.version_identity", Lit(m.probe.version_identity));
  Field(o, "m.probe.version_env", Lit(m.probe.version_env));
  Field(o, "m.probe.events_never_observed", List(m.probe.events_never_observed));
  Field(o, "m.fail_open.timeout_runs_tool", Bool(m.fail_open.timeout_runs_tool));
  Field(o, "m.fail_open.crash_runs_tool", Bool(m.fail_open.crash_runs_tool));
  Field(o, "m.fail_open.unknown_exit_runs_tool", Bool(m.fail_open.unknown_exit_runs_tool));
  Field(o, "m.fail_open.conf", Lit(m.fail_open.conf));
  Field(o, "m.fail_open.fail_closed_key", Lit(m.fail_open.fail_closed_key));
  Field(o, "m.fail_open.asymmetries", List(m.fail_open.asymmetries));
  Field(o, "m.confidence", Lit(m.confidence));
  for (const auto& s : m.sources) {
    o << "  m.sources.push_back({.claim = " << Lit(s.claim) << ", .conf = " << Lit(s.conf)
      << ", .ref = " << Lit(s.ref) << ", .date = " << Lit(s.date) << "});\n";
  }
  for (const auto& b : m.bypasses) {
    o << "  m.bypasses.push_back({.how = " << Lit(b.how) << ", .stopped_by_managed = " << Bool(b.stopped_by_managed)
      << ", .conf = " << Lit(b.conf) << "});\n";
  }
  Field(o, "m.notes", List(m.notes));
  o << "  return m;\n";
  return o.str();
}

}  // namespace

// The generator runs before the table of built-in files exists; it loads
// only the file it is given.
std::span<const tovra::apps::EmbeddedFile> tovra::apps::BuiltinFiles() { return {}; }

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: manifest_compile <manifest.json> <folder> <symbol> <output.cc>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "manifest_compile: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string folder = argv[2];
  const std::string path = folder + "/manifest.json";
  const tovra::apps::EmbeddedFile file{path, reinterpret_cast<const unsigned char*>(data.data()), data.size()};
  auto reg = tovra::apps::LoadBuiltInFrom(std::span<const tovra::apps::EmbeddedFile>(&file, 1));
  std::string body;
  if (!reg) {
    body = "  return Fail(Error(" + Lit(reg.error().Text()) + "));\n";
  } else if (const Manifest* m = reg->Find(folder)) {
    body = Body(*m);
  } else {
    std::fprintf(stderr, "manifest_compile: %s holds no manifest\n", argv[1]);
    return 1;
  }
  std::ostringstream o;
  o << "// Generated from hooks/apps/" << path << " by manifest_compile; do not edit.\n"
    << "#include \"hooks/shared/manifest/compiled.h\"\n\n"
    << "namespace tovra::apps::compiled {\n\n"
    << "Result<manifest::Manifest> " << argv[3] << "() {\n"
    << body << "}\n\n"
    << "}  // namespace tovra::apps::compiled\n";
  const std::string out = argv[4];
  {
    std::ofstream f(out + ".tmp", std::ios::binary | std::ios::trunc);
    f << o.str();
    if (!f.flush()) {
      std::fprintf(stderr, "manifest_compile: cannot write %s.tmp\n", out.c_str());
      return 1;
    }
  }
  if (std::rename((out + ".tmp").c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "manifest_compile: cannot rename into %s\n", out.c_str());
    return 1;
  }
  return 0;
}
