/*
 * Other threads queue connections in incoming_ under mu_ and send a wake byte; the poller thread
 * moves them into entries_, which it alone touches and so reads without the lock. Each pass of the
 * loop drops entries past their deadline, hands on or refuses those with a head to judge, waits
 * until a socket is readable or the nearest deadline comes, then reads once from each ready
 * socket. A socket has one owner at a time: whoever passes it on overwrites its own copy with
 * kNoSocket, which closeNow ignores.
 */
#include "app/connection_poller.h"

#include <algorithm>
#include <array>

namespace tov {
namespace {

using Clock = ConnectionPoller::Clock;

// A closing connection's input is dropped up to this much, then it is closed
// whatever the peer still sends.
constexpr size_t kMaxDropped = 4 << 20;
// Without a wake socket new connections are taken up this often.
constexpr int kPollWithoutWakeMs = 20;

// Rounds up, so 0.4 ms left gives 1; rounding down would give 0 and make the loop spin until the
// deadline. A time already past gives 0.
int msUntil(Clock::time_point t, Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Marks an entry whose connection went elsewhere (or was never there).
constexpr net::Socket kNoSocket = static_cast<net::Socket>(-1);

void closeNow(net::Socket s) {
  if (s != kNoSocket) net::closeSocket(s);
}

}  // namespace

ConnectionPoller::ConnectionPoller(const ConnectionLimits& limits, Dispatch dispatch)
    : limits_(limits), dispatch_(std::move(dispatch)) {
  if (auto w = net::openWakeSocket(); w.ok()) {
    wake_ = *w;
    haveWake_ = true;
  }
  // Started last, because loop() reads wake_ and haveWake_ without a lock.
  thread_ = std::thread([this] { loop(); });
}

ConnectionPoller::~ConnectionPoller() {
  // Joins the thread first, as the loop still waits on wake_ until it ends.
  stop();
  if (haveWake_) net::closeSocket(wake_);
}

void ConnectionPoller::park(Connection conn) {
  Entry e;
  e.conn = std::move(conn);
  e.since = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      incoming_.push_back(std::move(e));
      e.conn.sock = kNoSocket;
    }
  }
  if (e.conn.sock != kNoSocket) return closeNow(e.conn.sock);
  wake();
}

void ConnectionPoller::retire(net::Socket sock) {
  net::shutdownSend(sock);
  Entry e;
  e.conn.sock = sock;
  e.retiring = true;
  e.since = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      incoming_.push_back(std::move(e));
      sock = kNoSocket;
    }
  }
  if (sock != kNoSocket) return closeNow(sock);
  wake();
}

void ConnectionPoller::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

// The entry or flag is stored before the byte is sent, and an unread byte keeps wake_ readable, so
// a wake-up sent before the loop waits is not lost.
void ConnectionPoller::wake() {
  if (!haveWake_) return;
  char byte = 0;
  (void)net::sendSome(wake_, &byte, 1);
}

Clock::time_point ConnectionPoller::deadline(const Entry& e) const {
  using std::chrono::milliseconds;
  // Tested before `started`, which stays true on a refused entry. With the default limits, a
  // connection parked at 0 ms whose first byte comes at 4000 ms has until 9000 ms for its head;
  // later bytes do not extend that.
  if (e.retiring) return e.since + milliseconds(limits_.lingerMs.load());
  if (e.started) return e.since + milliseconds(limits_.headMs.load());
  return e.since + milliseconds(limits_.idleMs.load());
}

void ConnectionPoller::refuse(Entry& e, const HeadRefusal& refusal, Clock::time_point now) {
  // One send that cannot block this thread: the answer is small, and a peer
  // that left earlier answers unread loses what does not fit.
  std::string answer = refusalAnswer(refusal);
  net::setNonBlocking(e.conn.sock);
  (void)net::sendSome(e.conn.sock, answer.data(), answer.size());
  net::shutdownSend(e.conn.sock);
  e.conn.unread.clear();
  e.retiring = true;
  e.since = now;
}

bool ConnectionPoller::checkHead(Entry& e, Clock::time_point now) {
  if (e.retiring || e.conn.unread.empty()) return true;
  if (!e.started) {
    e.started = true;
    e.since = now;
  }
  size_t size = headSize(e.conn.unread);
  if (size == 0) {
    if (HeadRefusal r = checkPartialHead(e.conn.unread)) refuse(e, r, now);
    return true;
  }
  RequestHead head;
  if (HeadRefusal r = readRequestHead(std::string_view(e.conn.unread).substr(0, size), head)) {
    refuse(e, r, now);
    return true;
  }
  // Bytes beyond `size` stay in `unread` and travel with the connection.
  dispatch_(std::move(e.conn), std::move(head), size, e.since);
  e.conn.sock = kNoSocket;
  return false;
}

bool ConnectionPoller::readFrom(Entry& e, Clock::time_point now) {
  std::array<char, 16384> buf;
  auto n = net::receiveSome(e.conn.sock, buf.data(), buf.size());
  if (n <= 0) return false;  // the peer closed, or the connection failed
  if (e.retiring) {
    e.dropped += static_cast<size_t>(n);
    // Full reads of 16384 bytes reach the 4194304-byte limit on the 256th, which ends the entry.
    return e.dropped < kMaxDropped;
  }
  e.conn.unread.append(buf.data(), static_cast<size_t>(n));
  return checkHead(e, now);
}

void ConnectionPoller::loop() {
  std::vector<net::PollItem> items;
  std::array<char, 64> drain;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) break;
      for (auto& e : incoming_) entries_.push_back(std::move(e));
      incoming_.clear();
    }
    auto now = Clock::now();
    // Newly parked connections may hold a whole head already (read ahead
    // with the previous request); a closed or handed-on entry leaves.
    for (size_t i = 0; i < entries_.size();) {
      bool keep = now < deadline(entries_[i]) && checkHead(entries_[i], now);
      if (!keep) closeNow(entries_[i].conn.sock);
      if (keep) {
        ++i;
      } else {
        // The last entry fills the gap and `i` stays put, so the moved entry is examined next.
        entries_[i] = std::move(entries_.back());
        entries_.pop_back();
      }
    }

    items.clear();
    int timeout = haveWake_ ? INT32_MAX : kPollWithoutWakeMs;
    if (haveWake_) items.push_back({wake_, net::kReadable, 0});
    for (const auto& e : entries_) {
      items.push_back({e.conn.sock, net::kReadable, 0});
      timeout = std::min(timeout, msUntil(deadline(e), now));
    }
    if (items.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollWithoutWakeMs));
      continue;
    }
    if (net::waitAny(items.data(), items.size(), timeout) < 0) continue;

    size_t first = 0;
    if (haveWake_) {
      first = 1;
      if (items[0].got) {
        while (net::receiveSome(wake_, drain.data(), drain.size()) > 0) {
        }
      }
    }
    now = Clock::now();
    // Entries only leave below; items[first + i] is entries_[i] until then.
    std::vector<bool> done(entries_.size(), false);
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (items[first + i].got && !readFrom(entries_[i], now)) done[i] = true;
    }
    // Runs backwards so that the entry moved into slot i has already had its flag checked. With
    // flags set for 0 and 2 of three, slot 2 goes first, then entry 1 moves into slot 0.
    for (size_t i = entries_.size(); i-- > 0;) {
      if (!done[i]) continue;
      closeNow(entries_[i].conn.sock);
      entries_[i] = std::move(entries_.back());
      entries_.pop_back();
    }
  }
  // stopping_ was set under mu_, so nothing can join incoming_ after this sweep.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& e : entries_) closeNow(e.conn.sock);
  for (auto& e : incoming_) closeNow(e.conn.sock);
  entries_.clear();
  incoming_.clear();
}

}  // namespace tov
