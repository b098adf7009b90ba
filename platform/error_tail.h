// The end of what a started program wrote to its standard error, kept while
// it runs so that a program that fails at once can be reported with its own
// last words.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace tov::platform {

// THREAD-SAFETY: any thread; the reader of the program's output adds to it
// while others look.
class ErrorTail {
 public:
  // Bytes kept; older output is dropped.
  static constexpr size_t kKeep = 8192;

  // Appends output as it arrives.
  void add(std::string_view bytes);
  // The kept output split into its non-empty lines (trailing CR removed),
  // oldest first; a line cut by the size limit is left out.
  std::vector<std::string> lines() const;
  // Called by the reader once no one holds the other end of the pipe any more.
  void finish() { finished_.notify(); }
  // True when all output has been read, waiting at most `timeout` for it.
  bool waitFinished(std::chrono::milliseconds timeout) const { return finished_.waitFor(timeout); }

 private:
  mutable std::mutex mu_;
  std::string kept_;
  bool cut_ = false;  // the first kept line lost its beginning
  DoneSignal finished_;
};

}  // namespace tov::platform
