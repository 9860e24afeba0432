#include "internal/harnessid/ids.h"

#include <vector>

#include "internal/drops/default.h"
#include "internal/drops/registry.h"
#include "internal/json/document.h"
#include "internal/json/fields.h"
#include "internal/textfmt/space.h"

namespace tovra::harnessid {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAgentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr std::string_view kSessionLine = "harness session id is not a 36-character hyphenated UUID";
constexpr std::string_view kAgentLine = "harness agent id is not 1-64 bytes of [A-Za-z0-9_-]";

std::string OneHeader(const outbound::Header& header, std::string_view name, bool (*valid)(std::string_view),
                      const drops::Reason& reason) {
  const std::vector<std::string> values = header.Values(name);
  if (values.empty() || (values.size() == 1 && values[0].empty())) return "";
  if (values.size() == 1 && valid(values[0])) return values[0];
  drops::Record(reason, kActionType);
  return "";
}

}  // namespace

bool ValidSessionID(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

bool ValidAgentID(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() > 64) return false;
  for (char c : s) {
    if (!IsAgentChar(c)) return false;
  }
  return true;
}

Result<IDs> New(std::string_view session, std::string_view agent) {
  std::string lines;
  if (!ValidSessionID(session)) lines += kSessionLine;
  if (!ValidAgentID(agent)) {
    if (!lines.empty()) lines += '\n';
    lines += kAgentLine;
  }
  if (!lines.empty()) return Fail(Error(std::move(lines)));
  IDs ids;
  ids.session_ = std::string(session);
  ids.agent_ = std::string(agent);
  return ids;
}

void IDs::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.StringField("session_id", session_, json::Omit::kEmpty);
  w.StringField("agent_id", agent_, json::Omit::kEmpty);
  w.EndObject();
}

Result<std::string> IDs::EncodeJSON() const {
  json::Writer w;
  WriteJSON(w);
  return w.Finish();
}

Status IDs::DecodeJSON(std::string_view bytes) {
  if (textfmt::TrimSpaceLatin1(bytes) == "null") return {};
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  std::string session, agent;
  json::Fields f("IDs");
  f.String("session_id", &session).String("agent_id", &agent);
  if (auto st = f.Decode(doc->Root()); !st) return st;
  auto ids = New(session, agent);
  if (!ids) return Fail(ids.error());
  *this = std::move(*ids);
  return {};
}

HeaderIDs FromHeader(const outbound::Header& header) {
  const Reasons& r = DropReasons();
  HeaderIDs out;
  out.session = OneHeader(header, kSessionHeader, ValidSessionID, r.session_refused);
  out.agent = OneHeader(header, kAgentHeader, ValidAgentID, r.agent_refused);
  return out;
}

const Reasons& DropReasons() {
  static const Reasons r{
      .session_refused = drops::Analysis("mitm_harness_header", "harness_session_id_refused"),
      .agent_refused = drops::Analysis("mitm_harness_header", "harness_agent_id_refused"),
  };
  return r;
}

}  // namespace tovra::harnessid
