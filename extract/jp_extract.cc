#include "extract/jp_extract.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace tov {
namespace {

constexpr std::string_view kBadge = "JP";
constexpr std::string_view kChoiceConfidence = "可視本文のJP会話間にある独立行（選択肢候補・未独立監査）";
constexpr std::string_view kUnattributedConfidence = "話者未特定（独立監査待ち）";
constexpr std::string_view kSpeakerConfidence = "JP近傍に表示された話者名（未監査）";
constexpr std::string_view kUnattributedFlag = "話者未特定: ";
constexpr size_t kFlagExcerptRunes = 35;
constexpr size_t kMaxChoiceRun = 8;
constexpr size_t kMinChoiceRunes = 3;
constexpr size_t kMaxChoiceRunes = 240;
constexpr size_t kMinLineRunes = 3;
constexpr size_t kSpeakerRuneLimit = 17;

struct Patterns {
  RE2 inlineJP{R"(^JP\s*[:：]\s*(.+)$)"};
  RE2 outcomeLabel{R"(^(?:Outcome\s*|結果\s*)([0-9０-９]+)$)"};
  RE2 siteChrome{
      R"(^(?:JP|MTL|Outcome\s*[0-9]+|結果\s*[0-9０-９]+|Event\s*[:：]|Tolvane|settings|Lobby|Characters|Cards|Events|Comics)$)"};
  RE2 speakerPunctuation{R"([。！？!?、，,：:～~\s―…（）()])"};
  // Hiragana, katakana and the CJK ideographs up to U+9FA0.
  RE2 japanese{R"([\x{3041}-\x{309F}\x{30A0}-\x{30FF}\x{4E00}-\x{9FA0}])"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool isSiteChrome(std::string_view s) {
  // Every interface row begins with one of these; most transcript rows are
  // turned away here without a trip through the matcher.
  if (s.empty()) return false;
  switch (s[0]) {
    case 'J': case 'M': case 'O': case 'E': case 'T': case 's': case 'L': case 'C':
      break;
    default:
      if (!startsWith(s, "結果")) return false;
  }
  return RE2::FullMatch(s, patterns().siteChrome);
}

bool hasJapanese(std::string_view s) { return RE2::PartialMatch(s, patterns().japanese); }

// runeCount(s) >= n without walking past the n-th character.
bool hasAtLeastRunes(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  if (s.size() >= 4 * n) return true;  // a character never takes more than four bytes
  size_t i = 0;
  for (size_t count = 0; count < n; ++count) {
    if (i >= s.size()) return false;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      int32_t cp;
      i += decodeRune(s.substr(i), &cp);
    }
  }
  return true;
}

// jpValidText for a text that is already trimmed.
bool validTrimmed(std::string_view t) {
  if (t.empty() || isSiteChrome(t)) return false;
  if (startsWith(t, "Event :") || startsWith(t, "イベント：") || startsWith(t, "Your current preferences") ||
      startsWith(t, "Chapter ")) {
    return false;
  }
  return !contains(t, "http://") && !contains(t, "https://");
}

// Per-row tests that every pass consults, computed once.
struct RowFacts {
  bool badge = false;  // exactly "JP"
  bool valid = false;
  bool speaker = false;
};

std::vector<RowFacts> rowFacts(std::span<const std::string_view> rows) {
  std::vector<RowFacts> facts(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    facts[i].badge = rows[i] == kBadge;
    facts[i].valid = !facts[i].badge && validTrimmed(rows[i]);
    facts[i].speaker = !facts[i].badge && jpLooksSpeaker(rows[i]);
  }
  return facts;
}

// Missing neighbours count as the empty text, which is neither valid nor a speaker.
struct Neighbours {
  std::span<const RowFacts> facts;
  bool valid(size_t i) const { return i < facts.size() && facts[i].valid; }
  bool speaker(size_t i) const { return i < facts.size() && facts[i].speaker; }
  bool badge(size_t i) const { return i < facts.size() && facts[i].badge; }
};

std::string_view scoreLayout(std::span<const std::string_view> rows, std::span<const RowFacts> facts) {
  Neighbours at{facts};
  constexpr size_t kNone = static_cast<size_t>(-1);
  int before = 0;
  int after = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!facts[i].badge) continue;
    size_t prev = i >= 1 ? i - 1 : kNone;
    size_t prev2 = i >= 2 ? i - 2 : kNone;
    size_t next = i + 1;
    if (at.speaker(prev) && at.valid(next)) before += 3;
    if (at.speaker(prev2) && at.valid(prev)) after += 3;
    if (at.speaker(next) && at.valid(prev)) after += 2;
    // A badge at the very end, or right before the next event's heading, can
    // only belong to the line above it.
    bool endOfEvent = next >= rows.size() || (rows[next].size() >= 6 && startsWith(rows[next], "Event "));
    if (endOfEvent && at.valid(prev)) after += 1;
  }
  return after > before && after >= 2 ? kLayoutBadgeAfter : kLayoutBadgeBefore;
}

// Marks the choice candidates; see choiceRowsFromVisibleText.
std::vector<bool> choiceMask(std::span<const std::string_view> rows, std::span<const RowFacts> facts) {
  const size_t n = rows.size();
  Neighbours at{facts};
  std::vector<bool> mask(n, false);
  auto collectable = [&](size_t j) {
    // A row right above a badge belongs to that badge, as its line or its speaker.
    if (!facts[j].valid || at.badge(j + 1)) return false;
    if (!hasAtLeastRunes(rows[j], kMinChoiceRunes) || hasAtLeastRunes(rows[j], kMaxChoiceRunes + 1)) return false;
    return hasJapanese(rows[j]);
  };
  for (size_t i = 0; i + 2 < n; ++i) {
    if (!facts[i].badge || !facts[i + 1].valid || facts[i + 1].speaker || !hasJapanese(rows[i + 1])) continue;
    size_t j = i + 2;
    while (j - (i + 2) < kMaxChoiceRun && j < n && collectable(j)) ++j;
    if (j == i + 2 || j >= n) continue;
    // The run must end where the next JP utterance begins: its badge, its
    // speaker or line right above a badge, or an event heading whose line
    // follows under a badge.
    bool closed = facts[j].badge || at.badge(j + 1) ||
                  (rows[j].size() >= 7 && startsWith(rows[j], "Event :") && at.badge(j + 2));
    if (!closed) continue;
    for (size_t k = i + 2; k < j; ++k) mask[k] = true;
  }
  return mask;
}

std::string_view typeForSpeaker(std::string_view speaker) {
  // ナレーション is filed with the monologues on purpose; only the live
  // commentary voice (実況) counts as narration.
  if (speaker == "モノローグ" || speaker == "ナレーション") return "monologue";
  if (speaker == "実況") return "narration";
  return "dialogue";
}

// Calls `fn` with each row of `text` (see jpRows) without collecting them.
template <class Fn>
void forEachRow(std::string_view text, std::string& storage, Fn&& fn) {
  if (text.find('\r') != std::string_view::npos) {
    storage.clear();
    storage.reserve(text.size());
    for (char c : text) {
      if (c != '\r') storage += c;
    }
    text = storage;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = trimSpace(text.substr(start, end - start));
    if (!row.empty()) fn(row);
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string_view> jpRows(std::string_view text, std::string& storage) {
  std::vector<std::string_view> rows;
  rows.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  forEachRow(text, storage, [&](std::string_view row) { rows.push_back(row); });
  return rows;
}

bool jpValidText(std::string_view s) { return validTrimmed(trimSpace(s)); }

bool jpLooksSpeaker(std::string_view row) {
  if (row == "モノローグ" || row == "実況" || row == "ナレーション" || row == "トレーナー" || row == "???" ||
      row == "？？？") {
    return true;
  }
  if (row.empty() || hasAtLeastRunes(row, kSpeakerRuneLimit)) return false;
  return !RE2::PartialMatch(row, patterns().speakerPunctuation) && !isSiteChrome(row);
}

std::vector<int> outcomeNumbersFromText(std::string_view text) {
  std::string storage;
  std::vector<int> numbers;
  forEachRow(text, storage, [&](std::string_view row) {
    if (!startsWith(row, "Outcome") && !startsWith(row, "結果")) return;
    re2::StringPiece digits;
    if (!RE2::FullMatch(row, patterns().outcomeLabel, &digits)) return;
    // Saturates above the range so that any length of digits stays harmless.
    int value = 0;
    size_t i = 0;
    while (i < digits.size()) {
      int d;
      if (digits[i] >= '0' && digits[i] <= '9') {
        d = digits[i] - '0';
        i += 1;
      } else {  // full-width digit U+FF10–U+FF19: EF BC 90–99
        d = static_cast<unsigned char>(digits[i + 2]) - 0x90;
        i += 3;
      }
      value = std::min(value * 10 + d, 1000);
    }
    if (value >= 1 && value <= 99) numbers.push_back(value);
  });
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

std::vector<size_t> choiceRowsFromVisibleText(std::span<const std::string_view> rows) {
  std::vector<RowFacts> facts = rowFacts(rows);
  std::vector<bool> mask = choiceMask(rows, facts);
  std::vector<size_t> out;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i]) out.push_back(i);
  }
  return out;
}

JPExtraction extractJPUtterances(std::string_view text) {
  std::string storage;
  const std::vector<std::string_view> rows = jpRows(text, storage);
  const std::vector<RowFacts> facts = rowFacts(rows);
  JPExtraction out;
  out.layout = std::string(scoreLayout(rows, facts));
  const bool badgeAfter = out.layout == kLayoutBadgeAfter;
  const std::vector<bool> choice = choiceMask(rows, facts);
  Neighbours at{facts};

  for (size_t j = 0; j < rows.size(); ++j) {
    if (choice[j]) {
      out.jpLines.push_back(std::string(rows[j]));
      out.utterances.push_back(
          Utterance{"choice", std::nullopt, std::string(rows[j]), std::string(kChoiceConfidence)});
      continue;
    }
    std::string_view line;
    std::optional<size_t> speakerRow;
    if (facts[j].badge) {
      size_t next = j + 1;
      bool nextUsable = at.valid(next) && !at.speaker(next);
      bool prevIsLine = j >= 1 && facts[j - 1].valid && !facts[j - 1].speaker;
      if (prevIsLine && (badgeAfter || !nextUsable)) {
        line = rows[j - 1];
        if (j >= 2 && facts[j - 2].speaker) speakerRow = j - 2;
      } else if (nextUsable) {
        line = rows[next];
        if (j >= 1 && facts[j - 1].speaker) speakerRow = j - 1;
      } else {
        continue;
      }
    } else if (startsWith(rows[j], kBadge)) {
      re2::StringPiece group;
      if (!RE2::FullMatch(rows[j], patterns().inlineJP, &group)) continue;
      line = trimSpace(std::string_view(group.data(), group.size()));
      if (j >= 1 && facts[j - 1].speaker) speakerRow = j - 1;
    } else {
      continue;
    }

    if (!validTrimmed(line) || !hasAtLeastRunes(line, kMinLineRunes)) continue;
    out.jpLines.push_back(std::string(line));
    if (speakerRow) {
      std::string_view speaker = rows[*speakerRow];
      out.utterances.push_back(Utterance{std::string(typeForSpeaker(speaker)), std::string(speaker),
                                         std::string(line), std::string(kSpeakerConfidence)});
    } else {
      out.utterances.push_back(
          Utterance{"unattributed", std::nullopt, std::string(line), std::string(kUnattributedConfidence)});
      std::string flag(kUnattributedFlag);
      flag += firstRunes(line, kFlagExcerptRunes);
      out.reviewFlags.push_back(std::move(flag));
    }
  }
  return out;
}

}  // namespace tov
