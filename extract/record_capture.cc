/*
 * Turns one read of a page into a Record, or into an error when the JP text found is too little or
 * too much to keep. The visible text is extracted first, and lines from the page structure are
 * used only if that gives nothing. The size checks run next, and only then are the record's fields
 * filled, partly by moving the extracted lists into it. The outcome numbers and the choice count
 * are worked out once and passed to the small JSON builders, so the parts of a record agree with
 * each other. Nothing is kept between calls, and the time of capture comes from the shared clock.
 */
#include "extract/record_capture.h"

#include <algorithm>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/urls.h"
#include "extract/jp_extract.h"

namespace tov {
namespace {

constexpr std::string_view kParseVersion = "desktop-0.2.6-visible-choices";
constexpr std::string_view kSourceAttribution = "原典収集・人物ページ掲載は本人発言の証拠ではありません";
constexpr std::string_view kDomConfidence = "画面上のJPラベルと同一容器の可視本文（話者未監査）";
constexpr std::string_view kDomFlag = "話者未特定・DOMから取得: ";
constexpr std::string_view kNoJPText =
    "日本語JP本文を特定できませんでした。画面にJP表示があっても読み取り結果の構造が不明なため保存しません";
constexpr std::string_view kTooManyLines = "異常なJP件数のため保存しません";
constexpr std::string_view kDisplayEvidence =
    "可視ページ本文に現れた表示要素のみ。サイト設定値・トレーナー属性・言語設定値は推定していません。";
constexpr size_t kFlagExcerptRunes = 35;
// Inclusive minimum in characters after trimming: a structure line of five is skipped, one of six
// is taken.
constexpr size_t kMinDomLineRunes = 6;
// Applies to all lines together, so two lines of five characters pass while lines of four and five
// do not.
constexpr size_t kMinJoinedRunes = 10;
constexpr size_t kMaxJPLines = 3000;

// Where `lowerNeedle` (lower-case ASCII) occurs in `text` from `from` on,
// ignoring the case of ASCII letters; npos when it does not.
size_t findAsciiFolded(std::string_view text, std::string_view lowerNeedle, size_t from) {
  // `from` must not be greater than the size of `text`, or the start iterator would lie beyond the
  // end. When it equals the size, a non-empty needle gives npos.
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), lowerNeedle.begin(),
                        lowerNeedle.end(), [](char a, char b) {
                          // Only the page side is folded, so an upper-case letter in the needle
                          // could never match. Bytes of multi-byte UTF-8 characters lie outside
                          // A–Z and are compared as they are.
                          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
                        });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

bool showsPreferenceNotice(std::string_view pageText) {
  constexpr std::string_view kNotice = "your current preferences is not configured";
  // Lower-casing a whole page costs a copy of it, so only the lines that can
  // hold the notice are lower-cased. Of all non-ASCII characters only U+0130
  // and U+212A lower-case to ASCII letters ("i" and "k"), so the stretch of
  // the notice before its first "i" must stand in the page in ASCII letters.
  // Lower-casing keeps line feeds where they are, and the notice has none.
  const std::string_view head = kNotice.substr(0, kNotice.find('i'));
  size_t at = 0;
  while ((at = findAsciiFolded(pageText, head, at)) != std::string_view::npos) {
    size_t lineStart = pageText.rfind('\n', at);
    // No line feed before the hit means it is on the first line, which starts at 0; otherwise the
    // line starts just after the line feed.
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    size_t lineEnd = pageText.find('\n', at);
    if (lineEnd == std::string_view::npos) lineEnd = pageText.size();
    if (contains(toLower(pageText.substr(lineStart, lineEnd - lineStart)), kNotice)) return true;
    // The whole line has been searched, so the scan resumes at its end. This always moves forward,
    // because the hit holds no line feed and lies before `lineEnd`; on the last line the next
    // search starts at the end of the text and finishes the loop.
    at = lineEnd;
  }
  return false;
}

DisplayObservation displayContext(std::string_view pageText, const std::vector<int>& outcomes) {
  DisplayObservation d;
  d.preferenceNotice = showsPreferenceNotice(pageText) ? "unconfigured-warning-visible" : "not-observed";
  // Needs a line feed directly on both sides, so a badge on the first line, an indented one or one
  // with CRLF line ends does not count here, although the extractor, which trims its rows, can
  // still use it.
  d.jpMarkersVisible = contains(pageText, "\nJP\n");
  // Counts different numbers, not labels: Outcome 1, 結果１ and Outcome 2 give 2.
  d.outcomeLabelsVisible = static_cast<int>(outcomes.size());
  d.evidence = std::string(kDisplayEvidence);
  return d;
}

std::string branchCoverageJson(const std::vector<int>& outcomes) {
  const bool none = outcomes.empty();
  JsonWriter w;
  w.beginObject().field("auditVersion", "desktop-0.1.2");
  // Stays empty whatever was detected, because one capture holds only the state on display; the
  // numbers seen go into expectedOutcomes.
  w.key("capturedOutcomes").beginArray().endArray();
  w.key("expectedOutcomes").beginArray();
  for (int n : outcomes) w.integer(n);
  w.endArray();
  w.field("note", none ? "初期表示のみ収集。分岐が存在しないことは保証しません。"
                       : "結果番号を検出。初期表示のみ保存し、他の分岐は未収集です。");
  w.field("status", none ? "分岐表示なし・未検証" : "分岐要確認");
  w.endObject();
  return w.take();
}

std::string choiceCoverageJson(int choices) {
  JsonWriter w;
  w.beginObject()
      .field("candidateCount", choices)
      .field("evidence", "JP付き会話の間にある独立した日本語行。表示外選択肢の不在は保証しません。")
      .field("status", "可視テキストにある選択肢候補のみを分類・未独立監査")
      .endObject();
  return w.take();
}

// A list written as [] even when `items` is empty.
List<std::string> nonNullList(const std::vector<std::string>& items) { return List<std::string>(items); }

}  // namespace

Result<Record> captureRecordWithDOM(std::string_view eventName, std::string_view url, std::string_view pageText,
                                    std::string_view pageTitle, const std::vector<std::string>& characterKeys,
                                    const std::vector<std::string>& characterNames,
                                    const std::vector<std::string>& sourceRefs,
                                    const std::vector<std::string>& domJPLines) {
  JPExtraction found = extractJPUtterances(pageText);

  // The page structure is only a fallback: when the text reading works it is
  // the better evidence, even if the structure offers more lines.
  if (found.jpLines.empty()) {
    bool tookAny = false;
    for (const std::string& dom : domJPLines) {
      std::string_view line = trimSpace(dom);
      // The line must occur in the visible text as it stands after trimming, so structure text
      // that the page did not show is never recorded.
      if (runeCount(line) < kMinDomLineRunes || !contains(pageText, line)) continue;
      // Line, utterance and flag are added together to keep one utterance per line in the same
      // order.
      found.jpLines.push_back(std::string(line));
      found.utterances.push_back(
          Utterance{"unattributed", std::nullopt, std::string(line), std::string(kDomConfidence)});
      std::string flag(kDomFlag);
      flag += firstRunes(line, kFlagExcerptRunes);
      found.reviewFlags.push_back(std::move(flag));
      tookAny = true;
    }
    if (tookAny) found.layout = std::string(kLayoutDomLabels);
  }

  size_t joinedRunes = 0;
  for (const std::string& line : found.jpLines) joinedRunes += runeCount(line);
  if (found.jpLines.empty() || joinedRunes < kMinJoinedRunes) return Error::msg(std::string(kNoJPText));
  // The limit is inclusive: 3000 lines are stored and 3001 are refused as a whole, not cut down.
  if (found.jpLines.size() > kMaxJPLines) return Error::msg(std::string(kTooManyLines));

  const std::vector<int> outcomes = outcomeNumbersFromText(pageText);
  // Has to be counted before the utterances are moved into the record. Lines from the page
  // structure are all unattributed, so this stays 0 for them.
  int choices = 0;
  for (const Utterance& u : found.utterances) {
    if (u.type == "choice") ++choices;
  }

  Record r;
  r.url = canonicalURL(url);
  r.event = collapseSpace(eventName);
  // Stored untrimmed, as received, because the badge check in displayContext depends on the exact
  // line feeds.
  r.text = std::string(pageText);
  r.jpLines = std::move(found.jpLines);
  r.utterances = std::move(found.utterances);
  r.branch = std::string(kBranchInitial);
  r.capturedAt = now();
  r.branchCoverage = branchCoverageJson(outcomes);
  r.parseVersion = std::string(kParseVersion);
  r.parseWarnings.push_back("話者帰属は独立監査待ち。各分岐の切替結果は別記録で管理。");
  // `layout` is still intact here, since only the lists have been moved out of `found`. The tests
  // expect this warning second, with the optional choice note after it.
  r.parseWarnings.push_back("JP認識方式: " + found.layout);
  if (choices > 0) {
    r.parseWarnings.push_back(
        format("選択肢候補%d件を可視本文から分類。サイト表示に依存し、ゲーム本体との同一性は未確認。", {choices}));
  }
  r.reviewFlags = std::move(found.reviewFlags);
  r.characterKeys = nonNullList(characterKeys);
  r.characterNames = nonNullList(characterNames);
  r.sourceRefs = nonNullList(sourceRefs);
  r.sourceAttribution = std::string(kSourceAttribution);
  r.pageTitle = std::string(pageTitle);
  r.choiceCoverage = choiceCoverageJson(choices);
  r.displayContext = displayContext(pageText, outcomes);
  return r;
}

DisplayObservation observedDisplayContext(std::string_view pageText) {
  return displayContext(pageText, outcomeNumbersFromText(pageText));
}

}  // namespace tov
