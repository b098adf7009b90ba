// Connection load on a running studio: keep-alive readers polling
// /api/stats as fast as they get answers, beside peers that misbehave (idle
// connections, heads that trickle in a byte at a time, bodies that trickle in
// a byte at a time). Prints the readers' answer times; another benchmark can
// run it beside an import or a merge.
//
// Usage: connection_load --port P --token T [--seconds 10] [--readers 200]
//          [--idle 40] [--trickle-heads 40] [--trickle-bodies 40]
//          [--body-token] [--body-path /api/import] [--trickle-ms 1000]
// --body-token sends the trickling bodies to --body-path with the token
// (accepted uploads); without it they are refused requests. Misbehaving peers that the studio
// closes reconnect at their next tick, so their number stays the same.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string token;
  int seconds = 10;
  int readers = 200, idle = 40, trickleHeads = 40, trickleBodies = 40;
  bool bodyToken = false;
  std::string bodyPath = "/api/import";
  int trickleMs = 1000;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

enum class Read { kAnswer, kClosed, kTimedOut };

// Receives more bytes into `buf`, waiting no later than `until`.
Read receive(int fd, std::string& buf, Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd pf{fd, POLLIN, 0};
  if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0) return Read::kTimedOut;
  char chunk[8192];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return Read::kClosed;
  buf.append(chunk, static_cast<size_t>(n));
  return Read::kAnswer;
}

// Reads one answer with a Content-Length body. Keeps bytes of a following
// answer in `buf`.
Read readAnswer(int fd, std::string& buf, int& status, Clock::time_point until) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (Read r = receive(fd, buf, until); r != Read::kAnswer) return r;
  }
  status = std::atoi(buf.c_str() + 9);
  size_t length = 0;
  if (auto at = buf.find("\r\nContent-Length: "); at != std::string::npos && at < end) {
    length = std::strtoul(buf.c_str() + at + 18, nullptr, 10);
  }
  while (buf.size() < end + 4 + length) {
    if (Read r = receive(fd, buf, until); r != Read::kAnswer) return r;
  }
  buf.erase(0, end + 4 + length);
  return Read::kAnswer;
}

struct ReaderResult {
  std::vector<double> ms;
  long errors = 0, reconnects = 0, unanswered = 0;
};

void reader(const Options& o, Clock::time_point measureFrom, Clock::time_point until, ReaderResult& out) {
  const std::string request = "GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                              "\r\nX-Tov-Token: " + o.token + "\r\n\r\n";
  int fd = -1;
  std::string buf;
  while (Clock::now() < until) {
    if (fd < 0) {
      fd = connectTo(o.port);
      buf.clear();
      if (fd < 0) {
        out.errors++;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
    }
    auto start = Clock::now();
    int status = 0;
    Read r = sendAll(fd, request) ? readAnswer(fd, buf, status, until) : Read::kClosed;
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r == Read::kTimedOut) {
      // Still waiting when the run ends: its time so far counts, as a floor.
      out.unanswered++;
      out.ms.push_back(took);
      break;
    }
    if (r == Read::kClosed) {
      // A keep-alive connection the studio closed between requests: count
      // it and ask again on a new one, as a browser does.
      ::close(fd);
      fd = -1;
      out.reconnects++;
      continue;
    }
    if (status != 200) out.errors++;
    if (start >= measureFrom) out.ms.push_back(took);
  }
  if (fd >= 0) ::close(fd);
}

// One misbehaving peer: its connection and what it sends at each tick.
struct Nuisance {
  enum Kind { kIdle, kHead, kBody } kind;
  int fd = -1;
};

void nuisances(const Options& o, Clock::time_point until, std::atomic<long>& opened) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(o.port) + "\r\n";
  const std::string headStart = "GET /api/stats HTTP/1.1\r\n" + host;
  const std::string bodyHead = "POST " + o.bodyPath + " HTTP/1.1\r\n" + host +
                               (o.bodyToken ? "X-Tov-Token: " + o.token + "\r\n" : std::string()) +
                               "Content-Type: application/octet-stream\r\nContent-Length: 100000000\r\n\r\n";
  std::vector<Nuisance> peers;
  for (int i = 0; i < o.idle; ++i) peers.push_back({Nuisance::kIdle});
  for (int i = 0; i < o.trickleHeads; ++i) peers.push_back({Nuisance::kHead});
  for (int i = 0; i < o.trickleBodies; ++i) peers.push_back({Nuisance::kBody});
  auto open = [&](Nuisance& p) {
    p.fd = connectTo(o.port);
    if (p.fd < 0) return;
    opened++;
    if (p.kind == Nuisance::kHead) sendAll(p.fd, headStart);
    if (p.kind == Nuisance::kBody) sendAll(p.fd, bodyHead);
  };
  while (Clock::now() < until) {
    auto tick = Clock::now();
    for (auto& p : peers) {
      if (p.fd >= 0) {
        // Whatever the studio sent (a refusal) is read; a closed connection
        // is opened again.
        pollfd pf{p.fd, POLLIN, 0};
        char drop[4096];
        if (::poll(&pf, 1, 0) > 0 && ::recv(p.fd, drop, sizeof drop, MSG_DONTWAIT) <= 0) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
      if (p.fd < 0) {
        open(p);
        continue;
      }
      bool ok = true;
      if (p.kind == Nuisance::kHead) ok = sendAll(p.fd, "X");
      if (p.kind == Nuisance::kBody) ok = sendAll(p.fd, "b");
      if (!ok) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
    std::this_thread::sleep_until(tick + std::chrono::milliseconds(o.trickleMs));
  }
  for (auto& p : peers) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return v[at];
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") o.port = std::atoi(next());
    else if (a == "--token") o.token = next();
    else if (a == "--seconds") o.seconds = std::atoi(next());
    else if (a == "--readers") o.readers = std::atoi(next());
    else if (a == "--idle") o.idle = std::atoi(next());
    else if (a == "--trickle-heads") o.trickleHeads = std::atoi(next());
    else if (a == "--trickle-bodies") o.trickleBodies = std::atoi(next());
    else if (a == "--trickle-ms") o.trickleMs = std::atoi(next());
    else if (a == "--body-token") o.bodyToken = true;
    else if (a == "--body-path") o.bodyPath = next();
    else return false;
  }
  return o.port > 0 && !o.token.empty() && o.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: connection_load --port P --token T [--seconds N] [--readers N] [--idle N]\n"
                         "         [--trickle-heads N] [--trickle-bodies N] [--trickle-ms MS]\n"
                         "         [--body-token] [--body-path PATH]\n");
    return 2;
  }
  // The misbehaving peers settle in for a second before answers count.
  auto start = Clock::now();
  auto measureFrom = start + std::chrono::seconds(1);
  auto until = measureFrom + std::chrono::seconds(o.seconds);
  std::atomic<long> opened{0};
  std::thread bad([&] { nuisances(o, until, opened); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<ReaderResult> results(static_cast<size_t>(o.readers));
  std::vector<std::thread> readers;
  for (auto& r : results) readers.emplace_back([&, until] { reader(o, measureFrom, until, r); });
  for (auto& t : readers) t.join();
  bad.join();

  std::vector<double> all;
  long errors = 0, reconnects = 0, unanswered = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.ms.begin(), r.ms.end());
    errors += r.errors;
    reconnects += r.reconnects;
    unanswered += r.unanswered;
  }
  size_t answered = all.size() - static_cast<size_t>(unanswered);
  double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  std::printf("load: %d keep-alive readers, %d idle, %d trickling heads, %d trickling bodies (%s), a byte every %d ms\n",
              o.readers, o.idle, o.trickleHeads, o.trickleBodies, o.bodyToken ? "with the token" : "refused",
              o.trickleMs);
  std::printf("/api/stats over %d s: %zu answers (%.0f/s), p50 %.2f ms, p99 %.2f ms, max %.2f ms; "
              "%ld not 200, %ld still unanswered at the end (counted with their wait so far), %ld reconnects; "
              "%ld misbehaving connections opened\n",
              o.seconds, answered, static_cast<double>(answered) / o.seconds,
              percentile(all, 0.50), percentile(all, 0.99), max, errors, unanswered, reconnects, opened.load());
  return 0;
}
