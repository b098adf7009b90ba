// The page operations of visualBrowser: evaluating the page probes, and
// capturing a transcript page or a source page until what it shows is stable.
#include "browser/visual_browser.h"

#include "browser/page_capture.h"
#include "browser/tick_wait.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/url_classes.h"
#include "core/urls.h"
#include "extract/record_capture.h"

namespace tov {
namespace {

using Clock = std::chrono::steady_clock;

// Words of access-restriction and bot-check screens, matched in lower case.
constexpr std::string_view kCaptureBlockWords[] = {"just a moment", "checking your browser", "captcha",
                                                   "access denied", "too many requests", "429 too many"};
// Unlike the list above, this one has no plain "too many requests"; of the two rate-limit phrases
// only "429 too many" stops a source page.
constexpr std::string_view kSourceBlockWords[] = {"access denied", "429 too many", "captcha",
                                                  "checking your browser", "just a moment"};

template <size_t N>
bool containsAny(std::string_view haystack, const std::string_view (&words)[N]) {
  // The words are lower case and nothing is folded here, so callers pass text that has already
  // been through toLower.
  for (auto w : words) {
    if (contains(haystack, w)) return true;
  }
  return false;
}

// The parts of a Runtime.evaluate answer that the studio reads.
struct Evaluation {
  // Stays false when the expression gave no value at all. A JSON null still sets it, with `value`
  // holding the text "null".
  bool hasValue = false;
  std::string value;  // raw JSON
  bool threw = false;
};

// Walks the answer once and picks out result.value and exceptionDetails. Fields that are not
// needed still go through json::validate, so malformed JSON in them fails the decode as well.
Error decodeEvaluation(std::string_view answer, Evaluation* out) {
  json::od::parser parser;
  return json::parseText(parser, answer, [&](json::od::value& root) {
    return json::forEachField(root, [&](std::string_view key, json::od::value& v) -> Error {
      if (key == "result") {
        return json::forEachField(v, [&](std::string_view k, json::od::value& f) -> Error {
          if (k != "value") return json::validate(f);
          std::string_view raw;
          TOV_RETURN_IF_ERROR(json::raw(f, &raw));
          out->hasValue = true;
          // `raw` is only a view, so the text is copied to outlive the parser, which is local to
          // this function.
          out->value = std::string(raw);
          return Error();
        });
      }
      if (key == "exceptionDetails") {
        bool isNull = false;
        // An explicit null counts as no exception; anything else under this key marks the probe as
        // thrown.
        if (!v.is_null().get(isNull) && isNull) return Error();
        out->threw = true;
      }
      return json::validate(v);
    });
  });
}

// Decodes a probe's answer into `out`; `threwMessage` when the probe threw.
template <class T>
Result<T> probeValue(const Result<std::string>& answer, std::string_view threwMessage) {
  if (!answer.ok()) return answer.error();
  Evaluation e;
  TOV_RETURN_IF_ERROR(decodeEvaluation(*answer, &e));
  // Without a value in the answer, `value` is returned as constructed and the call still succeeds;
  // evalValue treats the same answer as an error.
  T value;
  if (e.hasValue) TOV_RETURN_IF_ERROR(json::decodeRaw(e.value, &value));
  if (e.threw) return Error::msg(std::string(threwMessage));
  return value;
}

}  // namespace

Result<std::string> visualBrowser::evaluate(const Context& ctx, std::string_view expression) {
  // `ws` is null until a launch has connected and again after Close().
  if (!ws) return Error::msg("DevToolsの接続がありません");
  JsonWriter params;
  // returnByValue makes the browser send the result itself as JSON instead of a handle to a remote
  // object. With awaitPromise false, a promise is not waited for, so expressions must finish
  // synchronously.
  params.beginObject()
      .field("expression", expression)
      .field("returnByValue", true)
      .field("awaitPromise", false)
      .endObject();
  return ws->call(ctx, "Runtime.evaluate", params.str());
}

// Success means only that the browser answered the command. A refused navigation arrives inside
// that answer as "errorText", and the callers poll for the page content.
Result<std::string> visualBrowser::navigate(const Context& ctx, std::string_view url) {
  if (!ws) return Error::msg("DevToolsの接続がありません");
  JsonWriter params;
  params.beginObject().field("url", url).endObject();
  return ws->call(ctx, "Page.navigate", params.str());
}

Result<renderedState> visualBrowser::readRendered(const Context& ctx) {
  return probeValue<renderedState>(evaluate(ctx, renderedProbeScript()),
                                   "ページ本文の読み取り時にブラウザーで例外が発生しました");
}

Result<sourceObservation> visualBrowser::readSource(const Context& ctx) {
  return probeValue<sourceObservation>(evaluate(ctx, linkProbeScript()), "DOM走査時にエラー");
}

Result<std::string> visualBrowser::evalValue(const Context& ctx, std::string_view expression) {
  TOV_ASSIGN_OR_RETURN(std::string answer, evaluate(ctx, expression));
  Evaluation e;
  TOV_RETURN_IF_ERROR(decodeEvaluation(answer, &e));
  if (e.threw || !e.hasValue) return Error::msg("表示ページでDOM検査を実行できませんでした");
  return std::move(e.value);
}

Result<renderedState> visualBrowser::capture(const Context& ctx, std::string_view url) {
  if (!normalizeURL(url)) return Error::msg("許可されていないURL");
  auto answer = navigate(ctx, url);
  if (!answer.ok()) {
    // A context that has ended reports its own error, so a cancelled task is not mistaken for a
    // failed navigation.
    if (ctx.done()) return ctx.err();
    return errorf("通常画面の移動に失敗: %w", {answer.error()});
  }
  std::string errorText;
  {
    const Bytes bytes(*answer);
    auto parsed = json::parseRawObject(bytes);
    if (!parsed.ok()) return errorf("通常画面の移動に失敗: %w", {parsed.error()});
    if (Error e = json::readField(*parsed, "errorText", &errorText)) {
      return errorf("通常画面の移動に失敗: %w", {e});
    }
  }
  if (!errorText.empty()) return errorf("Chromeページ移動エラー: %s", {firstRunes(errorText, 180)});

  const auto navigatedAt = Clock::now();
  const std::string requested = canonicalURL(url);
  internal::TickWait ticker(timings.captureTick, timings.captureLimit);
  internal::Repeats repeats;
  // Kept across ticks so that the time-limit message can describe the latest read; it has its
  // initial values if the limit fires before the first one.
  renderedState last;
  for (;;) {
    switch (ticker.wait(ctx)) {
      case internal::TickWait::kEnded:
        return ctx.err();
      case internal::TickWait::kLimit:
        return errorf(
            "日本語JP本文が描画されませんでした（画面タイトル: %q、表示文字数: %d、読込状態: %s）。JP標識（本文中%d・DOM上%"
            "d）、DOM本文候補%d件）。Chromeの表示内容を確認してください",
            {firstRunes(last.Title, 70), runeCount(last.Text), last.Ready, last.TextJPMarkers, last.DOMJPMarkers,
             last.DOMJPLines.size()});
      case internal::TickWait::kTick:
        break;
    }
    auto read = readRendered(ctx);
    if (!read.ok()) {
      if (ctx.done()) return ctx.err();
      return errorf("描画状態の読み取り失敗: %w", {read.error()});
    }
    last = std::move(read).value();

    // Must come before the address check: an error page's address differs from the requested one
    // and would otherwise be handled as a page that is elsewhere.
    if (startsWith(last.Location, "chrome-error:")) {
      return errorf(
          "Chromeがイベントページを表示できませんでした（画面タイトル: %q）。ネットワーク・サイト表示制限を確認してください",
          {firstRunes(last.Title, 70)});
    }
    if (!last.Location.empty() && pageAddressKey(last.Location) != requested) {
      // A different address is tolerated while the tab is blank or loading, and until
      // elsewhereAfter has passed, which leaves time for redirects. Only a fully loaded page
      // beyond that ends the capture.
      if (last.Location != "about:blank" && last.Ready == "complete" &&
          Clock::now() - navigatedAt > timings.elsewhereAfter) {
        return Error::msg("ページが要求したイベントURL以外に移動しました。安全停止します");
      }
      continue;
    }
    // Tested before the ready state, so a restriction screen stops the capture even while it is
    // still loading.
    if (containsAny(toLower(last.Title + "\n" + last.Text), kCaptureBlockWords)) {
      return Error::msg("アクセス制限・確認画面を検出しました。保存せず停止します");
    }
    if (last.Ready != "complete" && last.Ready != "interactive") continue;
    // The record is built only to extract the JP lines that decide stability; the caller gets the
    // rendered state.
    auto record = captureRecordWithDOM("検査", url, last.Text, last.Title, {}, {}, {}, last.DOMJPLines);
    if (!record.ok() || record->jpLines.empty()) {
      // A read without JP lines breaks the run, so an empty page never counts as stable.
      repeats.reset();
      continue;
    }
    // Reads showing A, B, B count 1, 1, 2, and the third is returned.
    if (repeats.see(joinStrings(record->jpLines.items(), "\n")) >= 2) return last;
  }
}

Result<sourceObservation> visualBrowser::captureSource(const Context& ctx, std::string_view url) {
  if (!validSourceURL(url)) return Error::msg("資料ページURLが不正です");
  TOV_RETURN_IF_ERROR(navigate(ctx, url).error());
  const std::string requested = canonicalURL(url);
  internal::TickWait ticker(timings.sourceTick, std::nullopt);
  internal::Repeats repeats;
  for (;;) {
    // The ticker has no limit and so never gives kLimit; whatever is not kEnded is a tick.
    if (ticker.wait(ctx) == internal::TickWait::kEnded) return ctx.err();
    TOV_ASSIGN_OR_RETURN(sourceObservation seen, readSource(ctx));
    // The page's query is cut off before comparing, so "/a?x=1" is compared as "/a"; without a "?"
    // the whole address is used. A page elsewhere is waited out until the context ends.
    if (canonicalURL(std::string_view(seen.URL).substr(0, seen.URL.find('?'))) != requested) continue;
    if (containsAny(toLower(seen.Title + " " + seen.Body), kSourceBlockWords)) {
      return Error::msg("アクセス制限を検出、保存せず安全停止");
    }
    if (seen.Ready != "complete" && seen.Ready != "interactive") continue;
    // Also guards the front() and back() calls below, which need at least one link.
    if (seen.Links.empty()) {
      repeats.reset();
      continue;
    }
    // The signature is the link count with the first and last address: links a, b, c give "3:a:c".
    // A list that grows between reads changes the count and starts a new run.
    if (repeats.see(format("%d:%s:%s", {seen.Links.size(), seen.Links.front().URL, seen.Links.back().URL})) >= 2) {
      return seen;
    }
  }
}

}  // namespace tov
