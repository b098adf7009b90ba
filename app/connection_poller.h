// Connections between requests. One thread waits on all of them at once,
// reads each request head as its bytes come in and hands a connection on
// only when a whole head has arrived and passed the framing checks; a head
// that fails them is answered and the connection closed from here. Idle,
// trickling and refused peers therefore never hold a handler thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/request_head.h"
#include "core/socket.h"

namespace tov {

// One accepted connection with the bytes read from it but not yet used.
struct Connection {
  net::Socket sock{};
  std::string unread;  // the start of its next request, read ahead
  size_t answered = 0;  // requests answered on it
};

// How long a peer may take; read at every wait, so changes apply at once.
struct ConnectionLimits {
  // From a request's first byte to the end of its head.
  std::atomic<int64_t> headMs{5000};
  // How long a connection may wait for its next request.
  std::atomic<int64_t> idleMs{5000};
  // How long a closing connection's input is still read and dropped, so its
  // peer reads the answer before a reset could discard it.
  std::atomic<int64_t> lingerMs{1000};
};

// THREAD-SAFETY: park, retire and stop may be called from any thread.
class ConnectionPoller {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes a connection whose next request has a checked head of `headBytes`
  // bytes at the start of `conn.unread`; its first byte came at `start`.
  using Dispatch = std::function<void(Connection conn, RequestHead head, size_t headBytes, Clock::time_point start)>;

  ConnectionPoller(const ConnectionLimits& limits, Dispatch dispatch);
  ~ConnectionPoller();

  // Takes a connection that waits for its next request (a new one, or one
  // whose answer was sent).
  void park(Connection conn);
  // Takes a connection whose last answer is sent: its sending side is shut
  // at once, its input read and dropped until the peer closes or the linger
  // time passes, then it is closed.
  void retire(net::Socket sock);
  // Closes every connection held and ends the thread; park and retire close
  // at once afterwards. Idempotent.
  void stop();

 private:
  struct Entry {
    Connection conn;
    bool retiring = false;
    bool started = false;  // a byte of the next request has come
    Clock::time_point since;  // parked, started or retired at
    size_t dropped = 0;  // bytes read and dropped while retiring
  };

  void loop();
  // Reads what `e` has to give; false when it is done with here.
  bool readFrom(Entry& e, Clock::time_point now);
  // Hands `e` on or refuses it when a whole head is in; false when it left.
  bool checkHead(Entry& e, Clock::time_point now);
  void refuse(Entry& e, const HeadRefusal& refusal, Clock::time_point now);
  Clock::time_point deadline(const Entry& e) const;
  void wake();

  const ConnectionLimits& limits_;
  Dispatch dispatch_;
  net::Socket wake_{};
  bool haveWake_ = false;

  std::mutex mu_;
  std::vector<Entry> incoming_;  // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  std::vector<Entry> entries_;   // the poller thread's own
  std::thread thread_;
};

}  // namespace tov
