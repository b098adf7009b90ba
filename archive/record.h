// The transcript record types shared by capture, logs, audits and reports.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace tov {

// The branch label of a record of the page as first displayed.
inline constexpr std::string_view kBranchInitial = "表示中";

// One classified JP line.
struct Utterance {
  std::string type;                    // "dialogue", "monologue", "narration", "choice", "unattributed", ...
  std::optional<std::string> speaker;  // null when no speaker is known
  std::string text;
  std::string confidence;

  bool operator==(const Utterance&) const = default;
};

// How the page was displayed when it was read.
struct DisplayObservation {
  std::string preferenceNotice;
  bool jpMarkersVisible = false;
  int outcomeLabelsVisible = 0;
  std::string evidence;

  bool operator==(const DisplayObservation&) const = default;
};

// One captured view of one transcript page.
struct Record {
  std::string url{};
  std::string event{};
  std::string text{};
  List<std::string> jpLines{};
  List<Utterance> utterances{};
  std::string branch{};
  std::string capturedAt{};
  std::string branchCoverage{};  // raw JSON; empty is written as null
  std::string parseVersion{};
  List<std::string> parseWarnings{};
  List<std::string> reviewFlags{};
  List<std::string> characterKeys{};
  List<std::string> characterNames{};
  List<std::string> sourceRefs{};    // omitted when empty
  std::string sourceAttribution{};  // omitted when empty
  std::string pageTitle{};
  std::string choiceCoverage{};  // raw JSON; omitted when empty
  std::optional<DisplayObservation> displayContext{};  // omitted when absent

  bool operator==(const Record&) const = default;
};

void toJson(JsonWriter& w, const Utterance& u);
void toJson(JsonWriter& w, const DisplayObservation& d);
void toJson(JsonWriter& w, const Record& r);
// Record as one compact JSON text.
std::string recordJson(const Record& r);

Error decode(json::od::value& v, Utterance* out);
Error decode(json::od::value& v, DisplayObservation* out);
Error decode(json::od::value& v, Record* out);
Error decode(json::od::value& v, List<Record>* out);

}  // namespace tov
