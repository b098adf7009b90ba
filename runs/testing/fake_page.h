// A scripted browser page for task tests: pages by URL, each with an initial
// display and the displays its outcome buttons switch to. Records every call
// so a test can read off what the task did.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/testing/test_urls.h"
#include "core/text.h"
#include "runs/browser_page.h"

namespace tov::testing {

// The visible text of a transcript page with one speaker line per entry of
// `lines`, followed by the outcome labels `outcomes`.
inline std::string transcriptText(const std::vector<std::string>& lines, const std::vector<int>& outcomes = {}) {
  std::string t;
  for (const std::string& l : lines) t += "トレーナー\nJP\n" + l + "\n";
  for (int n : outcomes) t += "Outcome " + std::to_string(n) + "\n";
  return t;
}


struct FakePageSpec {
  std::string text{};                        // the initial display's text
  std::vector<int> buttons{};                 // visible outcome buttons
  std::map<int, std::string> outcomeText{};  // display text after clicking n
  Error captureError{};                       // capture fails with this
  std::map<int, Error> selectErrors{};        // clicking n fails with this
};

// The script and the record of calls, shared by every page "launched" from it.
struct FakeBrowser {
  std::map<std::string, FakePageSpec> pages;  // by URL as the task passes it
  std::vector<std::string> calls;  // "launch", "capture <url>", "select <n>", "controls", "close"
  std::function<void(const std::string& call)> onCall;  // e.g. to cancel a task mid-way
  Error launchError;
};

class FakePage final : public BrowserPage {
 public:
  explicit FakePage(std::shared_ptr<FakeBrowser> b) : b_(std::move(b)) {}
  ~FakePage() override { Close(); }

  // A ServerState::browserForTest that launches pages of `b`.
  static auto launcher(std::shared_ptr<FakeBrowser> b) {
    return [b](const Context&) -> Result<std::unique_ptr<BrowserPage>> {
      b->calls.push_back("launch");
      if (b->launchError) return b->launchError;
      return std::unique_ptr<BrowserPage>(std::make_unique<FakePage>(b));
    };
  }

  static renderedState display(const std::string& text) {
    renderedState r;
    r.Text = text;
    r.Title = "題";
    r.Ready = "complete";
    return r;
  }

  Result<renderedState> capture(const Context& ctx, std::string_view url) override {
    note("capture " + std::string(url));
    if (Error e = ctx.err()) return e;
    auto it = b_->pages.find(std::string(url));
    if (it == b_->pages.end()) return Error::msg("no fake page for " + std::string(url));
    current_ = &it->second;
    if (current_->captureError) return current_->captureError;
    return display(current_->text);
  }
  Result<sourceObservation> captureSource(const Context& ctx, std::string_view url) override {
    note("source " + std::string(url));
    return Error::msg("no source pages in this fake");
  }
  Result<std::vector<int>> outcomeControls(const Context& ctx) override {
    note("controls");
    if (!current_) return Error::msg("no page open");
    return current_->buttons;
  }
  Result<renderedState> selectVisibleOutcome(const Context& ctx, std::string_view pageURL, int n,
                                             std::string_view previousJP) override {
    note("select " + std::to_string(n));
    if (Error e = ctx.err()) return e;
    if (!current_) return Error::msg("no page open");
    if (auto e = current_->selectErrors.find(n); e != current_->selectErrors.end()) return e->second;
    auto t = current_->outcomeText.find(n);
    if (t == current_->outcomeText.end()) return Error::msg("no outcome " + std::to_string(n));
    return display(t->second);
  }
  void Close() override {
    if (!closed_) b_->calls.push_back("close");
    closed_ = true;
  }

 private:
  void note(const std::string& call) {
    b_->calls.push_back(call);
    if (b_->onCall) b_->onCall(call);
  }
  std::shared_ptr<FakeBrowser> b_;
  const FakePageSpec* current_ = nullptr;
  bool closed_ = false;
};

}  // namespace tov::testing
