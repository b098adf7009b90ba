/*
 * Drives the outcome buttons of a page in the browser: one probe script lists them or clicks one,
 * and after a click the page is polled until its Japanese text has changed and settled. The number
 * put into the script chooses between the two uses. Each poll first rules out a moved page and a
 * restriction screen, then compares the text with the one shown before, and accepts it only if the
 * controls and the labels in the text name the same outcomes.
 */
#include "browser/outcome_controls.h"

#include <algorithm>
#include <set>

#include "browser/page_capture.h"
#include "browser/tick_wait.h"
#include "browser/visual_browser.h"
#include "core/text.h"
#include "core/urls.h"
#include "extract/jp_extract.h"

namespace tov {
namespace {

// Words of access-restriction and bot-check screens, matched in lower case.
constexpr std::string_view kBlockWords[] = {"captcha", "too many requests", "access denied", "just a moment",
                                            "checking your browser"};

std::string outcomeScript(int n) { return std::string(browserProbe("outcome_probe.js")) + "(" + std::to_string(n) + ")"; }

}  // namespace

std::string outcomeControlsScript() { return outcomeScript(0); }

std::string outcomeClickScript(int n) { return outcomeScript(n); }

Error validOutcomeControls(std::vector<int>* numbers) {
  std::set<int> seen;
  bool ok = numbers->size() <= static_cast<size_t>(kMaxOutcomes);
  // `ok` is tested first, so after one bad entry nothing more is inserted; for {2, 2} the second
  // insert reports false and refuses the list.
  for (int n : *numbers) ok = ok && n >= 1 && n <= kMaxOutcomes && seen.insert(n).second;
  if (!ok) return Error::msg("可視結果ボタンの件数または番号が想定外です");
  std::sort(numbers->begin(), numbers->end());
  return Error();
}

Result<std::vector<int>> visualBrowser::outcomeControls(const Context& ctx) {
  List<int> list;
  TOV_RETURN_IF_ERROR(evalValue(ctx, outcomeControlsScript(), &list));
  std::vector<int> numbers = std::move(list.items());
  TOV_RETURN_IF_ERROR(validOutcomeControls(&numbers));
  return numbers;
}

Result<renderedState> visualBrowser::selectVisibleOutcome(const Context& ctx, std::string_view pageURL, int n,
                                                          std::string_view previousJP) {
  if (n < 1 || n > kMaxOutcomes) return Error::msg("結果番号が範囲外");
  bool clicked = false;
  TOV_RETURN_IF_ERROR(evalValue(ctx, outcomeClickScript(n), &clicked));
  if (!clicked) return errorf("結果%dの可視操作ボタンが一意に特定できません", {n});

  const std::string page = canonicalURL(pageURL);
  internal::TickWait ticker(timings.outcomeTick, timings.outcomeLimit);
  internal::Repeats repeats;
  for (;;) {
    switch (ticker.wait(ctx)) {
      case internal::TickWait::kEnded:
        return ctx.err();
      case internal::TickWait::kLimit:
        return errorf("結果%dのJP本文切替を確認できません（同一表示または未対応の操作部品）", {n});
      case internal::TickWait::kTick:
        break;
    }
    TOV_ASSIGN_OR_RETURN(renderedState state, readRendered(ctx));
    // Checked before the text is used, so lines from another page cannot be taken for the outcome;
    // an empty location counts as moved.
    if (pageAddressKey(state.Location) != page || state.Location.empty()) {
      return Error::msg("分岐操作で別ページに移動しました。安全停止");
    }
    for (auto w : kBlockWords) {
      if (contains(toLower(state.Text + "\n" + state.Title), w)) return Error::msg("アクセス制限を検知しました");
    }
    std::vector<std::string> lines = std::move(extractJPUtterances(state.Text).jpLines.items());
    if (lines.empty()) lines = state.DOMJPLines;
    const std::string shown = joinStrings(lines, "\n");
    // Old or missing text also clears the count, so sightings must follow one another to add up.
    if (lines.empty() || shown == previousJP) {
      repeats.reset();
      continue;
    }
    TOV_ASSIGN_OR_RETURN(std::vector<int> controls, outcomeControls(ctx));
    if (controls != outcomeNumbersFromText(state.Text)) {
      return Error::msg("分岐切替後の結果番号に不整合があります");
    }
    // One sighting could catch the text half drawn, so the same text must be counted twice.
    if (repeats.see(shown) >= 2) return state;
  }
}

}  // namespace tov
