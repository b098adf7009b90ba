// BrowserPage: what a background task does with its browser, as one small
// interface. The program's implementation drives a visualBrowser; tests hand
// the tasks a scripted page instead (ServerState::browserForTest), so task
// logic runs without a browser and without waiting.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "browser/page_capture.h"
#include "browser/visual_browser.h"
#include "core/context.h"
#include "core/result.h"

namespace tov {

// THREAD-SAFETY: owned and used by one task thread.
class BrowserPage {
 public:
  virtual ~BrowserPage() = default;
  // The operations of visualBrowser, with the same contracts.
  virtual Result<renderedState> capture(const Context& ctx, std::string_view url) = 0;
  virtual Result<sourceObservation> captureSource(const Context& ctx, std::string_view url) = 0;
  virtual Result<std::vector<int>> outcomeControls(const Context& ctx) = 0;
  virtual Result<renderedState> selectVisibleOutcome(const Context& ctx, std::string_view pageURL, int n,
                                                     std::string_view previousJP) = 0;
  // Tears the browser down; idempotent.
  virtual void Close() = 0;
};

// The page of a launched browser; closing it closes the browser.
std::unique_ptr<BrowserPage> visualPage(BrowserPtr browser);

}  // namespace tov
