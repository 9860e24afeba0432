#include "internal/pac/pac.h"

#include <set>

#include <fmt/format.h>

#include "internal/filemode/filemode.h"
#include "internal/json/document.h"
#include "internal/json/writer.h"
#include "internal/paths/filepath.h"
#include "internal/safeopen/safeopen.h"
#include "internal/safewrite/safewrite.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/quote.h"

namespace tovra::pac {
namespace {

constexpr std::int64_t kMaxCustomFile = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Dir(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

}  // namespace

const std::vector<std::string>& BuiltinDomains() {
  static const std::vector<std::string> domains = {
      "api.anthropic.com",
      "api.openai.com",
      "chatgpt.com",
      "chatgpt-staging.com",
      "*.openai.azure.com",
      "bedrock-runtime.*.amazonaws.com",
      "generativelanguage.googleapis.com",
      "aiplatform.googleapis.com",
      "cloudcode-pa.googleapis.com",
      "autopush-cloudcode-pa.sandbox.googleapis.com",
      "codeassist.google.com",
      "oauth2.googleapis.com",
      "api.mistral.ai",
      "api.deepseek.com",
      "api.cohere.com",
      "api.groq.com",
      "api.together.xyz",
      "api.fireworks.ai",
      "api.x.ai",
      "api.codeium.com",
      "api2.cursor.sh",
      "api3.cursor.sh",
      "api4.cursor.sh",
      "*.cursor.sh",
      "api.github.com",
      "*.githubcopilot.com",
      "slack.com",
      "api.notion.com",
      "api.linear.app",
      "api.atlassian.com",
      "*.atlassian.net",
  };
  return domains;
}

std::string GeneratePAC(int port, const std::vector<std::string>& domains) {
  const std::string answer = fmt::format("PROXY 127.0.0.1:{}; DIRECT", port);
  std::vector<std::string> exact, patterns;
  for (const auto& d : domains) (d.find('*') == std::string::npos ? exact : patterns).push_back(d);
  std::string out = "function FindProxyForURL(url, host) {\n";
  if (!exact.empty()) {
    out += "  // Exact match domains\n";
    for (const auto& h : exact)
      out += fmt::format("  if (host == {}) return {};\n", textfmt::QuoteText(h), textfmt::QuoteText(answer));
  }
  if (!patterns.empty()) {
    if (!exact.empty()) out += "\n";
    out += "  // Wildcard match domains\n";
    for (const auto& p : patterns)
      out += fmt::format("  if (shExpMatch(host, {})) return {};\n", textfmt::QuoteText(p), textfmt::QuoteText(answer));
  }
  out += "\n  return \"DIRECT\";\n}\n";
  return out;
}

Result<int> WritePACFile(std::string_view path, int port, const std::vector<std::string>& domains) {
  if (auto st = filemode::EnsureDataDir(Dir(path)); !st)
    return Fail(Wrap(st.error(), "create directory for PAC file"));
  if (auto st = safewrite::WriteFileAtomicSync(path, GeneratePAC(port, domains), 0644); !st)
    return Fail(Wrap(st.error(), fmt::format("write PAC file {}", path)));
  return static_cast<int>(domains.size());
}

Result<std::vector<std::string>> LoadCustomDomains(std::string_view data_dir) {
  const std::string path = paths::Join({std::string(data_dir), std::string(kCustomDomainsFileName)});
  auto raw = safeopen::ReadFile(path, kMaxCustomFile);
  if (!raw) {
    if (IsNotExist(raw.error())) return std::vector<std::string>{};
    return Fail(Wrap(raw.error(), "read custom domains"));
  }
  auto doc = json::Parse(*raw);
  if (!doc) return Fail(Wrap(doc.error(), fmt::format("parse custom domains {}", path)));
  std::vector<std::string> out;
  const json::Value root = doc->Root();
  if (!root.IsObject() && !root.IsNull())
    return Fail(Errorf("parse custom domains {}: json: cannot decode {} into a domain list", path,
                       json::KindName(root.kind())));
  if (root.IsNull()) return out;
  const auto list = root.Find("domains");
  if (!list || list->IsNull()) return out;
  if (!list->IsArray())
    return Fail(Errorf("parse custom domains {}: json: cannot decode {} into the domain list", path,
                       json::KindName(list->kind())));
  for (const auto& e : list->Elements()) {
    if (!e.IsString())
      return Fail(Errorf("parse custom domains {}: json: cannot decode {} into a domain", path,
                         json::KindName(e.kind())));
    out.emplace_back(e.String());
  }
  return out;
}

Status SaveCustomDomains(std::string_view data_dir, const std::vector<std::string>& domains) {
  if (auto st = filemode::EnsureDataDir(data_dir); !st)
    return Fail(Wrap(st.error(), fmt::format("create directory {}", data_dir)));
  json::WriterOptions o;
  o.indented = true;
  o.indent = "  ";
  json::Writer w(o);
  w.BeginObject();
  w.Key("domains");
  w.BeginArray();
  for (const auto& d : domains) w.String(d);
  w.EndArray();
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(Wrap(text.error(), "marshal custom domains"));
  const std::string path = paths::Join({std::string(data_dir), std::string(kCustomDomainsFileName)});
  if (auto st = safewrite::WriteFileAtomicSync(path, *text, 0644); !st)
    return Fail(Wrap(st.error(), fmt::format("write custom domains {}", path)));
  return {};
}

std::vector<std::string> MergeDomains(const std::vector<std::string>& builtin, const std::vector<std::string>& custom) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto* list : {&builtin, &custom}) {
    for (const auto& d : *list) {
      if (seen.insert(Lower(d)).second) out.push_back(d);
    }
  }
  return out;
}

}  // namespace tovra::pac
