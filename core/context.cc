/*
 * Implements cancellation as a tree of shared states: a parent holds weak references to its
 * children, and cancelling walks down from it. A child copies its parent's deadline and error when
 * created, so it never looks upwards afterwards. No timer runs; a passed deadline becomes an error
 * only when err() is asked, directly or at the end of sleepFor(). Each state has its own mutex.
 */
#include "core/context.h"

namespace tov {

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::notify() const {
  // The flag changes under the mutex, so a waiter cannot check it, miss the notification and then
  // sleep.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->done = true;
  state_->cv.notify_all();
}

bool DoneSignal::notified() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

void DoneSignal::wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool DoneSignal::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
};

namespace {
const Error& canceledError() {
  static const Error e = Error::of(kCanceled, "context canceled");
  return e;
}
const Error& deadlineError() {
  static const Error e = Error::of(kDeadlineExceeded, "context deadline exceeded");
  return e;
}
}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  Error parentErr;
  {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    child->deadline = parent.state_->deadline;
    parentErr = parent.state_->err;
    // Reading the error and registering under one lock leaves no gap: a concurrent cancel either
    // finds the child in the list or has already left its error to copy.
    if (!parentErr) parent.state_->children.push_back(child);
  }
  // The parent's deadline may have passed without anyone asking its err(), so the child checks for
  // itself and starts out ended.
  if (!parentErr && child->deadline && Clock::now() >= *child->deadline) parentErr = deadlineError();
  if (parentErr) child->err = parentErr;
  return Context(child);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = withCancel(parent);
  std::lock_guard<std::mutex> lock(c.state_->mu);
  // A deadline can only move earlier: under a parent ending in 5 s, asking for 10 s keeps 5 s.
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

void Context::cancelState(const std::shared_ptr<State>& s, const Error& reason) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // The first reason stays; a later cancel neither replaces it nor walks the children again.
    if (s->err) return;
    s->err = reason;
    // Taking the list out lets the recursion run without holding this state's lock.
    children.swap(s->children);
    s->cv.notify_all();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, reason);
  }
}

void Context::cancel() const { cancelState(state_, canceledError()); }

Error Context::err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->err || !state_->deadline || Clock::now() < *state_->deadline) return state_->err;
  }
  // The lock is released first because cancelState() takes the same mutex. Asking again returns
  // the stored reason, which is "context canceled" if a cancel() got in between.
  cancelState(state_, deadlineError());
  return err();
}

Error Context::sleepFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    auto limit = state_->deadline && *state_->deadline < until ? *state_->deadline : until;
    // The predicate ignores spurious wake-ups and returns at once when the context is already
    // canceled.
    state_->cv.wait_until(lock, limit, [&] { return !state_->err.ok(); });
    if (state_->err) return state_->err;
  }
  return err();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

}  // namespace tov
