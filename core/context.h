// Cancellation contexts and one-shot done signals shared by background tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"

namespace tov {

// A one-shot notification that any number of threads can wait on.
// THREAD-SAFETY: all methods may be called from any thread.
class DoneSignal {
 public:
  DoneSignal();
  // Signals all current and future waiters; later calls do nothing.
  void notify() const;
  bool notified() const;
  void wait() const;
  // True when signalled within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

// A cancellation context: canceled by its cancel function, by its parent, or
// by its deadline. Copies share one state.
// THREAD-SAFETY: all methods may be called from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never canceled.
  static Context background();
  // A child of `parent` with its own cancel().
  static Context withCancel(const Context& parent);
  // A child of `parent` canceled at `deadline` at the latest.
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
  }

  // Cancels this context and its children with "context canceled".
  void cancel() const;
  // The reason once canceled ("context canceled" / "context deadline exceeded"), else success.
  Error err() const;
  bool done() const { return !err().ok(); }
  // Waits up to `timeout`; returns the context's error when it ended first.
  Error sleepFor(Clock::duration timeout) const;
  std::optional<Clock::time_point> deadline() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void cancelState(const std::shared_ptr<State>& s, const Error& reason);
  std::shared_ptr<State> state_;
};

// A cancel function as kept by the server for each task.
using CancelFunc = std::function<void()>;

}  // namespace tov
