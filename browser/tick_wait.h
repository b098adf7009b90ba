// The polling loops of the browser module: a ticker, an optional time limit
// and the caller's context, whichever comes first. Internal.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/context.h"

namespace tov::internal {

class TickWait {
 public:
  using Clock = std::chrono::steady_clock;
  enum Event { kTick, kLimit, kEnded };

  // Ticks every `tick` from now; with `limit`, the limit fires once it has passed.
  TickWait(std::chrono::milliseconds tick, std::optional<std::chrono::milliseconds> limit)
      : tick_(tick), next_(Clock::now() + tick) {
    if (limit) limitAt_ = Clock::now() + *limit;
  }

  // Waits for the next tick, the limit or the end of `ctx` (checked in that
  // order of precedence: context, limit, tick). A tick that a slow caller
  // missed fires at once, like a ticker's single buffered tick.
  Event wait(const Context& ctx) {
    auto until = limitAt_ ? std::min(next_, *limitAt_) : next_;
    if (ctx.sleepFor(until - Clock::now())) return kEnded;
    auto now = Clock::now();
    if (limitAt_ && now >= *limitAt_) return kLimit;
    next_ = std::max(next_ + tick_, now);
    return kTick;
  }

 private:
  std::chrono::milliseconds tick_;
  Clock::time_point next_;
  std::optional<Clock::time_point> limitAt_;
};

// The stability rule of the capture loops: how many reads in a row showed the
// same signature.
class Repeats {
 public:
  // Counts one read; returns how many reads in a row showed `signature`.
  int see(std::string signature) {
    if (count_ > 0 && signature == previous_) return ++count_;
    previous_ = std::move(signature);
    return count_ = 1;
  }
  // A read that shows nothing usable: the next read starts a new run.
  void reset() { count_ = 0; }

 private:
  std::string previous_;
  int count_ = 0;
};

}  // namespace tov::internal
