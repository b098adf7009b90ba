/*
 * Converts recheck audits to and from JSON, decides whether an audit is well formed, and computes
 * what an audit reports: a hash over the JP lines and the differences between two records'
 * choices. Decoding goes field by field, so a key that is absent leaves its member as it was,
 * which for a fresh struct is the same default that the writer leaves out. Nothing here keeps
 * state between calls or touches an archive, so whether a page was collected has to be settled by
 * the caller.
 */
#include "archive/text_recheck.h"

#include <algorithm>

#include "core/hash.h"
#include "core/urls.h"

namespace tov {

namespace od = json::od;

void toJson(JsonWriter& w, const ChoiceChange& c) {
  w.beginObject()
      .field("position", c.position)
      .field("previous", c.previous)
      .field("current", c.current)
      .endObject();
}

// The first eight keys are written even when empty or 0; the rest appear only when they carry
// something. Key order is part of the log line's exact text, which the tests compare as a string.
void toJson(JsonWriter& w, const TextRecheckAudit& a) {
  w.beginObject()
      .field("url", a.url)
      .field("at", a.at)
      .field("status", a.status)
      .field("originalHash", a.originalHash)
      .field("observedHash", a.observedHash)
      .field("originalLines", a.originalLines)
      .field("observedLines", a.observedLines)
      .field("note", a.note);
  if (a.observed) {
    w.key("observed");
    toJson(w, *a.observed);
  }
  if (a.originalChoices != 0) w.field("originalChoices", a.originalChoices);
  if (a.observedChoices != 0) w.field("observedChoices", a.observedChoices);
  if (!a.choiceChanges.empty()) {
    w.key("choiceChanges").beginArray();
    for (const auto& c : a.choiceChanges) toJson(w, c);
    w.endArray();
  }
  if (!a.parserVersion.empty()) w.field("parserVersion", a.parserVersion);
  w.endObject();
}

// An unknown key is not refused for its name: its value goes to json::validate, and only that
// result can fail the object.
Error decode(od::value& v, ChoiceChange* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "position") return json::decode(val, &out->position);
    if (key == "previous") return json::decode(val, &out->previous);
    if (key == "current") return json::decode(val, &out->current);
    return json::validate(val);
  });
}

Error decode(od::value& v, TextRecheckAudit* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "url") return json::decode(val, &out->url);
    if (key == "at") return json::decode(val, &out->at);
    if (key == "status") return json::decode(val, &out->status);
    if (key == "originalHash") return json::decode(val, &out->originalHash);
    if (key == "observedHash") return json::decode(val, &out->observedHash);
    if (key == "originalLines") return json::decode(val, &out->originalLines);
    if (key == "observedLines") return json::decode(val, &out->observedLines);
    if (key == "note") return json::decode(val, &out->note);
    if (key == "observed") {
      bool isNull = false;
      // An explicit null counts as absent and leaves `observed` unset. If the null test itself
      // fails, control goes on to the record decoder.
      if (!val.is_null().get(isNull) && isNull) return Error();
      // Decoded into a local first, so a record that fails halfway never lands in the audit.
      Record r;
      TOV_RETURN_IF_ERROR(decode(val, &r));
      out->observed = std::move(r);
      return Error();
    }
    if (key == "originalChoices") return json::decode(val, &out->originalChoices);
    if (key == "observedChoices") return json::decode(val, &out->observedChoices);
    if (key == "choiceChanges") return json::decodeList(val, &out->choiceChanges);
    if (key == "parserVersion") return json::decode(val, &out->parserVersion);
    return json::validate(val);
  });
}

Error decode(od::value& v, List<TextRecheckAudit>* out) { return json::decodeList(v, out); }

Error validTextRecheck(const TextRecheckAudit& a) {
  // The time only has to be non-empty; its format is not checked, so "t" passes.
  if (!normalizeURL(a.url) || a.at.empty() || a.status.empty()) {
    return Error::msg("本文再確認の記録が不正です");
  }
  // Both URLs are compared in canonical form, so a trailing slash on one side alone does not make
  // them differ.
  if (a.observed && (canonicalURL(a.observed->url) != canonicalURL(a.url) || a.observed->jpLines.empty())) {
    return Error::msg("本文再確認の観測本文が不正です");
  }
  return Error();
}

std::string jpHash(const List<std::string>& lines) {
  Sha256 h;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before each line but the first, so one empty line hashes the same as no
    // lines.
    if (i > 0) h.update("\n");
    h.update(lines[i]);
  }
  return h.hex();
}

namespace {

// The views refer to text held by `r`, so the record must outlive the returned list.
std::vector<std::string_view> choiceTexts(const Record& r) {
  std::vector<std::string_view> out;
  for (const Utterance& u : r.utterances) {
    if (u.type == "choice") out.push_back(u.text);
  }
  return out;
}

}  // namespace

ChoiceComparison compareChoiceRecords(const Record& baseline, const Record& observed) {
  std::vector<std::string_view> before = choiceTexts(baseline), after = choiceTexts(observed);
  ChoiceComparison c;
  c.baselineChoices = static_cast<int>(before.size());
  c.observedChoices = static_cast<int>(after.size());
  // Runs to the longer list, with a missing side read as empty. Matching is by position, not by
  // content: {A, B} against {X, A, B} gives three changes, A to X, B to A and empty to B.
  for (size_t k = 0; k < std::max(before.size(), after.size()); ++k) {
    std::string_view previous = k < before.size() ? before[k] : std::string_view();
    std::string_view current = k < after.size() ? after[k] : std::string_view();
    if (previous != current) {
      // Positions are reported from 1, and the views are copied into strings because the result
      // may outlive both records.
      c.changes.push_back({static_cast<int>(k + 1), std::string(previous), std::string(current)});
    }
  }
  return c;
}

bool isInitialBranch(std::string_view branch) {
  return branch.empty() || branch == kBranchInitial || branch == "初期表示";
}

}  // namespace tov
