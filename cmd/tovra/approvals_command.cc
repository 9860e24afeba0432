#include "cmd/tovra/approvals_command.h"

#include <algorithm>
#include <istream>
#include <map>
#include <ostream>
#include <variant>

#include <fmt/format.h>

#include "internal/approval/pipe/admin.h"
#include "internal/textfmt/ascii.h"
#include "internal/textfmt/duration.h"
#include "internal/textfmt/quote.h"

namespace tovra::cmd {

namespace {

namespace ap = approval::pipe;

// The flags these subcommands need: string, bool and
// duration flags, "-name" or "--name", "=value" or the next argument, and
// parsing that stops at the first argument that is not a flag.
struct Flag {
  std::string name, usage;
  enum Kind { kString, kBool, kDuration } kind;
  std::string def;  // printed default, empty for none
};

struct Parsed {
  std::map<std::string, std::string> strings;
  std::map<std::string, bool> bools;
  std::map<std::string, std::chrono::nanoseconds> durations;
  std::vector<std::string> rest;
};

std::string Usage(std::string_view set, std::vector<Flag> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
  std::string out = fmt::format("Usage of {}:\n", set);
  for (const Flag& f : flags) {
    std::string line = "  -" + f.name;
    if (f.kind == Flag::kString) line += " string";
    if (f.kind == Flag::kDuration) line += " duration";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    if (!f.def.empty()) line += fmt::format(" (default {})", f.def);
    out += line + "\n";
  }
  return out;
}

std::optional<Parsed> Parse(std::string_view set, const std::vector<Flag>& flags, const std::vector<std::string>& args,
                            std::ostream& err) {
  Parsed p;
  for (const Flag& f : flags) {
    if (f.kind == Flag::kDuration) p.durations[f.name] = *textfmt::ParseDuration(f.def);
  }
  auto fail = [&](const std::string& msg) -> std::optional<Parsed> {
    if (!msg.empty()) err << msg << "\n";
    err << Usage(set, flags);
    return std::nullopt;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {
      ++i;
      break;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags.end()) {
      if (name == "help" || name == "h") return fail("");
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (it->kind == Flag::kBool) {
      const std::string_view v = value.value_or("true");
      if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
        p.bools[it->name] = true;
      } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
        p.bools[it->name] = false;
      } else {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", textfmt::QuoteText(v), name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (it->kind == Flag::kString) {
      p.strings[it->name] = std::string(*value);
    } else {
      auto d = textfmt::ParseDuration(*value);
      if (!d) return fail(fmt::format("invalid value {} for flag -{}: parse error", textfmt::QuoteText(*value), name));
      p.durations[it->name] = *d;
    }
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

const std::vector<Flag>& PipeFlags() {
  static const std::vector<Flag> f = {
      {"user", "enroll: the user SID whose offered key to pin", Flag::kString, ""},
      {"fingerprint", "enroll: the key fingerprint the Tovra tray shows", Flag::kString, ""},
      {"yes", "enroll: do not ask for confirmation", Flag::kBool, ""},
  };
  return f;
}

std::vector<Flag> AdminFlags(std::chrono::nanoseconds def) {
  return {
      {"policy", "policy file or directory (default: the daemon's)", Flag::kString, ""},
      {"timeout", "how long to wait for the daemon's answer", Flag::kDuration, textfmt::FormatDuration(def)},
      {"json", "list: print JSON", Flag::kBool, ""},
  };
}

bool SameFold(std::string_view a, std::string_view b) { return textfmt::EqualFoldASCII(a, b); }

}  // namespace

bool ApprovalsPipeVerb(std::string_view w) { return w == "enroll" || w == "offers" || w == "launch-helpers"; }
bool ApprovalsAdminVerb(std::string_view w) { return w == "list" || w == "reset-key"; }

void PrintApprovalOffers(std::ostream& out, const std::vector<ap::Offer>& offers) {
  if (offers.empty()) {
    out << "(no keys waiting)\n";
    return;
  }
  for (const ap::Offer& o : offers) {
    out << fmt::format("  {}  {}  session={}  {}  {}  offered={}\n", o.fingerprint, o.alg, o.session, o.display_name,
                       o.user_sid, ap::FormatTimeAt(o.offered_at, o.offered_offset, false));
  }
}

Status ValidApprovalUser(std::string_view user) {
  std::string_view t = user;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r' ||
                        t.front() == '\v' || t.front() == '\f')) {
    t.remove_prefix(1);
  }
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r' ||
                        t.back() == '\v' || t.back() == '\f')) {
    t.remove_suffix(1);
  }
  if (t.empty()) return Fail(Error("empty user"));
  if (user.size() > 256 || user.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return Fail(Error("invalid user name"));
  }
  return {};
}

int RunApprovalsPipe(const std::vector<std::string>& args, Streams& io) {
  const std::string sub = args.empty() ? "" : args[0];
  auto p = Parse("tovra approvals " + sub, PipeFlags(), std::vector<std::string>(args.begin() + 1, args.end()), io.err);
  if (!p) return 2;
  auto client = ap::DialAdmin(ap::kAdminPipe, ap::kServiceName, std::chrono::seconds(3));
  if (!client) {
    io.err << fmt::format("tovra approvals {}: {}\n", sub, client.error().Text());
    return 1;
  }
  struct Closer {
    ap::AdminClient& c;
    ~Closer() { c.Close(); }
  } closer{**client};
  if (sub == "offers") {
    auto r = (*client)->Call("list");
    if (!r) {
      io.err << fmt::format("tovra approvals offers: {}\n", r.error().Text());
      return 1;
    }
    PrintApprovalOffers(io.out, r->offers);
    return 0;
  }
  if (sub == "launch-helpers") {
    auto r = (*client)->Call("launch_sessions");
    if (!r) {
      io.err << fmt::format("tovra approvals launch-helpers: {}\n", r.error().Text());
      return 1;
    }
    io.out << fmt::format("started {} helper(s)\n", r->launched);
    return 0;
  }
  // enroll
  auto r = (*client)->Call("list");
  if (!r) {
    io.err << fmt::format("tovra approvals enroll: {}\n", r.error().Text());
    return 1;
  }
  const std::string user = p->strings["user"], fp = p->strings["fingerprint"];
  std::vector<ap::Offer> match;
  for (const ap::Offer& o : r->offers) {
    if ((user.empty() || SameFold(o.user_sid, user)) && (fp.empty() || SameFold(o.fingerprint, fp))) match.push_back(o);
  }
  if (match.empty()) {
    io.err << "No Tovra tray has offered a key that matches. Open the Tovra tray in the user's session (it offers its "
              "key when it connects), then run this again.\n";
    return 1;
  }
  if (match.size() > 1) {
    io.err << "More than one key is waiting. Choose one with --fingerprint:\n";
    PrintApprovalOffers(io.err, match);
    return 2;
  }
  const ap::Offer& o = match[0];
  io.out << fmt::format(
      "User:        {} ({})\nSession:     {}\nKey:         {}\nFingerprint: {}\n\nCompare the fingerprint with the one "
      "the Tovra tray shows for this user.\n",
      o.display_name, o.user_sid, o.session, o.alg, o.fingerprint);
  if (!p->bools["yes"]) {
    io.out << "Pin this key so this user can approve held actions with Windows Hello? [y/N] ";
    io.out.flush();
    std::string answer;
    std::getline(io.in, answer);
    answer = textfmt::LowerASCII(answer);
    const auto first = answer.find_first_not_of(" \t\r\n\v\f");
    const auto last = answer.find_last_not_of(" \t\r\n\v\f");
    answer = first == std::string::npos ? "" : answer.substr(first, last - first + 1);
    if (answer != "y" && answer != "yes") {
      io.out << "Not pinned.\n";
      return 1;
    }
  }
  auto a = (*client)->Call("approve", o.user_sid, o.fingerprint);
  if (!a) {
    io.err << fmt::format("tovra approvals enroll: {}\n", a.error().Text());
    return 1;
  }
  io.out << "Approved. The tray reconnects and the key is pinned on its next hello (the daemon logs "
            "APPROVAL_KEY_ENROLLED).\n";
  return 0;
}

int RunApprovalsAdmin(const std::vector<std::string>& args, Streams& io, std::chrono::nanoseconds default_timeout) {
  const std::string sub = args.empty() ? "" : args[0];
  auto p = Parse("tovra approvals " + sub, AdminFlags(default_timeout),
                 std::vector<std::string>(args.begin() + 1, args.end()), io.err);
  if (!p) return 2;
  if (sub == "list" && !p->rest.empty()) {
    io.err << "usage: tovra approvals list [--json]\n";
    return 2;
  }
  if (sub == "reset-key") {
    if (p->rest.size() != 1) {
      io.err << "usage: tovra approvals reset-key [--timeout 10s] <console-user>\n";
      return 2;
    }
    if (auto st = ValidApprovalUser(p->rest[0]); !st) {
      io.err << fmt::format("tovra approvals reset-key: {}\n", st.error().Text());
      return 2;
    }
  }
  io.err << fmt::format(
      "tovra approvals {}: not available on Windows yet \u2014 the daemon cannot verify who wrote a request file "
      "there, so it refuses them. Use `tovra approvals offers|enroll` for Windows keys.\n",
      sub);
  return 1;
}

}  // namespace tovra::cmd
