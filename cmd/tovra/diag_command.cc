#include "cmd/tovra/diag_command.h"

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "cmd/tovra/leading_int.h"
#include "internal/dashboard/loopback_get.h"
#include "internal/dashboard/token_file.h"
#include "internal/paths/paths.h"
#include "internal/textfmt/quote.h"

namespace tovra::cmd {
namespace {

// The daemon's report is copied as it comes; a larger one is not the daemon's.
constexpr std::size_t kDiagRouteCap = 64 << 20;

}  // namespace

int RunDiag(const std::vector<std::string>& args, Streams& io, const DiagCommandSources& sources) {
  int port = kDiagDefaultPort;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--api-port" || i + 1 >= args.size()) continue;
    auto n = LeadingInt(args[i + 1]);
    if (!n) {
      io.err << fmt::format("tovra diag: --api-port {} is not a number: {}\n", textfmt::QuoteText(args[i + 1]),
                            n.error());
      return 1;
    }
    port = *n;
    ++i;
  }

  const std::string token_file =
      sources.token_file.empty() ? dashboard::TokenFilePath(paths::SystemDataDir()) : sources.token_file;
  if (auto token = dashboard::ReadTokenFile(token_file); token && !token->empty()) {
    auto got = dashboard::LoopbackGet(port, "/api/diag", "Bearer " + *token, kDiagRouteTimeout, kDiagRouteCap);
    if (got && got->status == 200 && !got->over_cap) {
      io.out << got->body;
      io.out.flush();
      return io.out.good() ? 0 : 1;
    }
  }

  auto text = dashboard::EncodeDiagReport(dashboard::CollectDiag(port, true, sources.collect));
  if (!text) {
    io.err << fmt::format("tovra diag: writing the report failed: {}\n", text.error());
    return 1;
  }
  io.out << *text << "\n";
  io.out.flush();
  if (!io.out.good()) {
    io.err << "tovra diag: writing the report failed: standard output is not writable\n";
    return 1;
  }
  return 0;
}

}  // namespace tovra::cmd
