// Text rechecks: a saved page read again and compared with its baseline.
#pragma once

#include <optional>
#include <string>

#include "archive/record.h"

namespace tov {

// One differing choice position.
struct ChoiceChange {
  int position = 0;
  std::string previous;
  std::string current;

  bool operator==(const ChoiceChange&) const = default;
};

struct TextRecheckAudit {
  std::string url{};
  std::string at{};
  std::string status{};
  std::string originalHash{};
  std::string observedHash{};
  int originalLines = 0;
  int observedLines = 0;
  std::string note{};
  std::optional<Record> observed{};  // omitted when absent
  int originalChoices = 0;             // omitted when 0
  int observedChoices = 0;             // omitted when 0
  List<ChoiceChange> choiceChanges{};  // omitted when empty
  std::string parserVersion{};         // omitted when empty

  bool operator==(const TextRecheckAudit&) const = default;
};

void toJson(JsonWriter& w, const ChoiceChange& c);
void toJson(JsonWriter& w, const TextRecheckAudit& a);
Error decode(json::od::value& v, ChoiceChange* out);
Error decode(json::od::value& v, TextRecheckAudit* out);
Error decode(json::od::value& v, List<TextRecheckAudit>* out);

// Checks the URL, time, status and observed record of an audit.
Error validTextRecheck(const TextRecheckAudit& a);

// SHA-256 (64 lower-case hex digits) of the lines joined by single line
// feeds, without one after the last line; no lines hash the empty text.
std::string jpHash(const List<std::string>& lines);

// The choice utterances of a baseline and an observed record, compared
// position by position.
struct ChoiceComparison {
  int baselineChoices = 0;
  int observedChoices = 0;
  List<ChoiceChange> changes;  // the positions whose texts differ; a missing text is empty
};
ChoiceComparison compareChoiceRecords(const Record& baseline, const Record& observed);

// The branch labels that stand for the page as first displayed: "",
// "表示中" and "初期表示".
bool isInitialBranch(std::string_view branch);

}  // namespace tov
