#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/fakecloud/fakecloud.h"

namespace tovra::fakecloud {
namespace {

struct Question {
  std::uint16_t id = 0;
  std::string name;
  std::uint16_t qtype = 0;
  std::string raw;  // the question section as received
};

bool ParseQuery(const unsigned char* p, std::size_t n, Question* q) {
  if (n < 12) return false;
  q->id = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  std::size_t i = 12;
  while (i < n && p[i] != 0) {
    const std::size_t len = p[i];
    if (i + 1 + len > n) return false;
    if (!q->name.empty()) q->name += '.';
    q->name.append(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
  }
  if (i + 5 > n) return false;
  q->qtype = static_cast<std::uint16_t>(p[i + 1] << 8 | p[i + 2]);
  q->raw.assign(reinterpret_cast<const char*>(p + 12), i + 5 - 12);
  return true;
}

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

std::string Encode(std::uint16_t id, const std::string& question, std::uint16_t qtype,
                   const std::vector<std::string>& addrs) {
  std::vector<std::string> rdata;
  for (const auto& a : addrs) {
    unsigned char b[16];
    if (qtype == 1 && inet_pton(AF_INET, a.c_str(), b) == 1) rdata.emplace_back(reinterpret_cast<char*>(b), 4);
    if (qtype == 28 && inet_pton(AF_INET6, a.c_str(), b) == 1) rdata.emplace_back(reinterpret_cast<char*>(b), 16);
  }
  std::string out;
  Put16(out, id);
  Put16(out, 0x8180);  // response, recursion desired and available, no error
  Put16(out, 1);
  Put16(out, static_cast<std::uint16_t>(rdata.size()));
  Put16(out, 0);
  Put16(out, 0);
  out += question;
  for (const auto& r : rdata) {
    Put16(out, 0xC00C);
    Put16(out, qtype);
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 60);
    Put16(out, static_cast<std::uint16_t>(r.size()));
    out += r;
  }
  return out;
}

std::string QuestionFor(const std::string& name, std::uint16_t qtype) {
  std::string q;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q.push_back('\0');
  Put16(q, qtype);
  Put16(q, 1);
  return q;
}

}  // namespace

Result<std::unique_ptr<DNSResponder>> DNSResponder::Start(std::map<std::string, std::vector<std::string>> answers,
                                                          bool decoys) {
  std::unique_ptr<DNSResponder> d(new DNSResponder());
  d->answers_ = std::move(answers);
  d->decoys_ = decoys;
  d->fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (d->fd_ < 0) return Fail(Error::FromErrno(errno, "fakecloud dns: socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(d->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(Error::FromErrno(errno, "fakecloud dns: bind"));
  }
  socklen_t len = sizeof sa;
  getsockname(d->fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  d->port_ = ntohs(sa.sin_port);
  DNSResponder* self = d.get();
  d->thread_ = std::make_unique<std::thread>([self] { self->Loop(); });
  return d;
}

DNSResponder::~DNSResponder() { Stop(); }

std::string DNSResponder::Address() const { return fmt::format("127.0.0.1:{}", port_); }

void DNSResponder::Stop() {
  if (stop_.exchange(true)) return;
  if (thread_ && thread_->joinable()) thread_->join();
  if (fd_ >= 0) close(fd_);
}

void DNSResponder::Loop() {
  unsigned char buf[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    Question q;
    if (!ParseQuery(buf, static_cast<std::size_t>(n), &q)) continue;
    ++queries_;
    std::string name = q.name;
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = answers_.find(name);
    const std::vector<std::string> none;
    const std::vector<std::string>& addrs = it == answers_.end() ? none : it->second;
    auto send = [&](const std::string& bytes) {
      sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    };
    if (decoys_) {
      // A forged answer would carry another id, or answer another question.
      send(Encode(static_cast<std::uint16_t>(q.id ^ 0x5a5a), q.raw, q.qtype, {"192.0.2.66", "2001:db8::66"}));
      send(Encode(q.id, QuestionFor("decoy.invalid", q.qtype), q.qtype, {"192.0.2.67", "2001:db8::67"}));
    }
    send(Encode(q.id, q.raw, q.qtype, addrs));
  }
}

}  // namespace tovra::fakecloud
