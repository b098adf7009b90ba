/*
 * Keeps the last kKeep bytes of a stream that arrives in pieces and splits them into lines only on
 * request, both under one mutex.
 */
#include "platform/error_tail.h"

namespace tov::platform {

void ErrorTail::add(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_.append(bytes);
  if (kept_.size() > kKeep) {
    kept_.erase(0, kept_.size() - kKeep);
    cut_ = true;
  }
}

std::vector<std::string> ErrorTail::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  bool first = true;
  while (start <= kept_.size()) {
    size_t end = kept_.find('\n', start);
    if (end == std::string::npos) end = kept_.size();
    std::string line = kept_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Once cut_ is set the first piece goes, even if the cut fell exactly between two lines.
    if (!line.empty() && !(first && cut_)) out.push_back(std::move(line));
    first = false;
    start = end + 1;
  }
  return out;
}

}  // namespace tov::platform
