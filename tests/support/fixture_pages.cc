/*
 * Builds complete HTML documents by joining strings. Every page starts with the same head and
 * style sheet, and both the shared lines and the outcome branches of a transcript go through the
 * same line builder. Titles, spoken text and links are escaped, while the extra head and body
 * parameters and the plain page's body go in as raw markup, so a test can add scripts there. The
 * ready-made pages return only data, which a test can alter before it is rendered.
 */
#include "tests/support/fixture_pages.h"

namespace tov::testsupport {
namespace {

// Works in one pass, so an ampersand it has written is not escaped again: a<b&c becomes
// a&lt;b&amp;c. Quotes are covered because links put the result inside a double-quoted attribute.
// UTF-8 Japanese passes through unchanged, as its bytes never equal these ASCII characters.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The class names must match those written by lineHTML; .jp-drawn::before is what draws the badge
// for kStyleBadge.
const char* kStyle = R"(<style>
body { font-family: sans-serif; margin: 16px; }
.line { margin: 8px 0; }
.badge { display: block; font-size: 10px; color: #666; }
.jp-drawn::before { content: "JP"; margin-right: 6px; font-size: 10px; color: #666; }
.controls div { margin: 2px 0; }
</style>)";

// An empty speaker or translation drops its whole row, badge included, instead of leaving an empty
// element.
std::string lineHTML(const TranscriptLine& l, TranscriptPage::Badge badge) {
  std::string out = "<div class=\"line\">";
  if (!l.speaker.empty()) out += "<div class=\"speaker\">" + escape(l.speaker) + "</div>";
  if (badge == TranscriptPage::kElementBadge) {
    out += "<div class=\"jp\"><div class=\"badge\">JP</div><div class=\"jp-text\">" + escape(l.jp) + "</div></div>";
  } else {
    out += "<div class=\"jp-drawn\">" + escape(l.jp) + "</div>";
  }
  if (!l.mtl.empty()) {
    out += "<div class=\"mtl\"><div class=\"badge\">MTL</div><div class=\"mtl-text\">" + escape(l.mtl) + "</div></div>";
  }
  return out + "</div>\n";
}

// `extra` comes after the shared style, so its rules win over equally specific ones there. The
// caller opens the body and closes the document.
std::string head(const std::string& title, const std::string& extra) {
  return "<!DOCTYPE html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><title>" + escape(title) + "</title>" +
         kStyle + extra + "</head>\n";
}

}  // namespace

std::string transcriptHTML(const TranscriptPage& page) {
  std::string content;
  for (const auto& l : page.lines) content += lineHTML(l, page.badge);
  if (!page.outcomes.empty()) {
    content += "<div class=\"controls\">";
    // Buttons and sections both count from 1, so button 2 calls showOutcome(2), which shows the
    // section built from outcomes[1].
    for (size_t i = 1; i <= page.outcomes.size(); ++i) {
      content += "<div><button type=\"button\" onclick=\"showOutcome(" + std::to_string(i) + ")\">Outcome " +
                 std::to_string(i) + "</button></div>";
    }
    content += "</div>\n";
    for (size_t i = 1; i <= page.outcomes.size(); ++i) {
      // All branches are in the document from the start; the ones after the first are only hidden
      // by an inline style, which showOutcome later clears or sets.
      content += "<section class=\"outcome\" data-outcome=\"" + std::to_string(i) + "\"" +
                 (i == 1 ? "" : " style=\"display:none\"") + ">\n";
      for (const auto& l : page.outcomes[i - 1]) content += lineHTML(l, page.badge);
      content += "</section>\n";
    }
  }
  std::string html = head(page.title, page.extraHead) + "<body>\n<header><h1>" + escape(page.title) +
                     "</h1></header>\n<main id=\"transcript\">";
  if (page.renderDelayMs <= 0) {
    html += content + "</main>\n";
  } else {
    // Markup inside a template is neither rendered nor found by document queries, so the
    // transcript is absent until the timer clones it into main. The timer starts when the parser
    // reaches this script.
    html += "</main>\n<template id=\"later\">" + content + "</template>\n<script>setTimeout(function () {\n"
            "  var main = document.getElementById('transcript');\n"
            "  main.appendChild(document.getElementById('later').content.cloneNode(true));\n}, " +
            std::to_string(page.renderDelayMs) + ");</script>\n";
  }
  // Sections are looked up on each call, so the switch also works for a transcript inserted late.
  // String(n) is needed because the attribute is text and === does not convert.
  html +=
      "<script>function showOutcome(n) {\n"
      "  document.querySelectorAll('section.outcome').forEach(function (s) {\n"
      "    s.style.display = s.getAttribute('data-outcome') === String(n) ? '' : 'none';\n"
      "  });\n}</script>\n";
  return html + page.extraBody + "</body></html>\n";
}

std::string listingHTML(const std::string& title, const std::vector<std::pair<std::string, std::string>>& links,
                        const std::string& extraBody) {
  std::string html = head(title, "") + "<body>\n<h1>" + escape(title) + "</h1>\n<ul>\n";
  for (const auto& [href, text] : links) {
    html += "<li><a href=\"" + escape(href) + "\">" + escape(text) + "</a></li>\n";
  }
  return html + "</ul>\n" + extraBody + "</body></html>\n";
}

std::string plainHTML(const std::string& title, const std::string& body) {
  return head(title, "") + "<body>\n" + body + "\n</body></html>\n";
}

TranscriptPage simplePage() {
  TranscriptPage p;
  p.title = "Spring Event";
  p.lines = {{"トレーナー", "よろしくお願いします！", "Nice to meet you!"},
             {"ナレーション", "春の風が吹いた。", "The spring wind blew."}};
  return p;
}

// The line in `lines` stays visible above the buttons whichever of the three branches is selected.
TranscriptPage threeOutcomePage() {
  TranscriptPage p;
  p.title = "Branching Event";
  p.lines = {{"トレーナー", "今日はどこへ行こうか？", "Where shall we go today?"}};
  p.outcomes = {{{"トレーナー", "海に行こう！きっと楽しいよ。", "Let's go to the sea!"}},
                {{"トレーナー", "山に行こう！空気がきれいだよ。", "Let's go to the mountains!"}},
                {{"トレーナー", "家でゆっくり休もうか。", "Let's rest at home."}}};
  return p;
}

}  // namespace tov::testsupport
