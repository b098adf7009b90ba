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
  std::string url;
  std::string at;
  std::string status;
  std::string originalHash;
  std::string observedHash;
  int originalLines = 0;
  int observedLines = 0;
  std::string note;
  std::optional<Record> observed;  // omitted when absent
  int originalChoices = 0;         // omitted when 0
  int observedChoices = 0;         // omitted when 0
  List<ChoiceChange> choiceChanges;  // omitted when empty
  std::string parserVersion;       // omitted when empty

  bool operator==(const TextRecheckAudit&) const = default;
};

void toJson(JsonWriter& w, const ChoiceChange& c);
void toJson(JsonWriter& w, const TextRecheckAudit& a);
Error decode(json::od::value& v, ChoiceChange* out);
Error decode(json::od::value& v, TextRecheckAudit* out);
Error decode(json::od::value& v, List<TextRecheckAudit>* out);

// Checks the URL, time, status and observed record of an audit.
Error validTextRecheck(const TextRecheckAudit& a);

}  // namespace tov
