/*
 * Adapts a launched browser to the BrowserPage interface by passing each operation on to the
 * browser it owns and returning the result as it is.
 */
#include "runs/browser_page.h"

namespace tov {
namespace {

class VisualPage final : public BrowserPage {
 public:
  explicit VisualPage(BrowserPtr b) : b_(std::move(b)) {}
  // Covers a page dropped without Close(). After an explicit Close() this is a second call, so the
  // browser's Close must tolerate repetition.
  ~VisualPage() override { Close(); }

  Result<renderedState> capture(const Context& ctx, std::string_view url) override {
    return b_->capture(ctx, url);
  }
  Result<sourceObservation> captureSource(const Context& ctx, std::string_view url) override {
    return b_->captureSource(ctx, url);
  }
  Result<std::vector<int>> outcomeControls(const Context& ctx) override { return b_->outcomeControls(ctx); }
  Result<renderedState> selectVisibleOutcome(const Context& ctx, std::string_view pageURL, int n,
                                             std::string_view previousJP) override {
    return b_->selectVisibleOutcome(ctx, pageURL, n, previousJP);
  }
  void Close() override { b_->Close(); }

 private:
  BrowserPtr b_;
};

}  // namespace

std::unique_ptr<BrowserPage> visualPage(BrowserPtr browser) {
  return std::make_unique<VisualPage>(std::move(browser));
}

}  // namespace tov
