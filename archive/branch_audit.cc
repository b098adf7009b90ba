/*
 * Converts branch audits to and from JSON and decides whether an audit is consistent with itself.
 * Validation works from the outside in: first the URL, status and outcome lists, then how the
 * captured outcomes relate to the expected ones and to the records, and last the claim that all
 * branches were confirmed. Later checks build on earlier ones, and the first that fails decides
 * the message. The archive is not consulted here.
 */
#include "archive/branch_audit.h"

#include <set>

#include "archive/status_texts.h"
#include "core/urls.h"

namespace tov {

namespace od = json::od;

void toJson(JsonWriter& w, const BranchAuditDelta& a) {
  w.beginObject()
      .field("url", a.url)
      .field("at", a.at)
      .field("status", a.status)
      .intList("expectedOutcomes", a.expectedOutcomes)
      .intList("capturedOutcomes", a.capturedOutcomes)
      .field("note", a.note);
  if (!a.records.empty()) {
    w.key("records").beginArray();
    for (const auto& r : a.records) toJson(w, r);
    w.endArray();
  }
  w.endObject();
}

Error decode(od::value& v, BranchAuditDelta* out) {
  return json::forEachField(v, [&](std::string_view key, od::value& val) -> Error {
    if (key == "url") return json::decode(val, &out->url);
    if (key == "at") return json::decode(val, &out->at);
    if (key == "status") return json::decode(val, &out->status);
    if (key == "expectedOutcomes") return json::decode(val, &out->expectedOutcomes);
    if (key == "capturedOutcomes") return json::decode(val, &out->capturedOutcomes);
    if (key == "note") return json::decode(val, &out->note);
    if (key == "records") return decode(val, &out->records);
    // An unknown key is checked for well-formed JSON and then dropped. A key that is absent leaves
    // its field as the caller passed it.
    return json::validate(val);
  });
}

Error decode(od::value& v, List<BranchAuditDelta>* out) { return json::decodeList(v, out); }

bool validOutcomeList(const std::vector<int>& list) {
  if (list.size() > 12) return false;
  std::set<int> seen;
  for (int n : list) {
    // insert reports false for a number already seen. Order is free, so {3, 1} is valid while {1,
    // 1} is not.
    if (n < 1 || n > 12 || !seen.insert(n).second) return false;
  }
  return true;
}

namespace {

// The outcome number a record's branch names: "結果3" or "3".
bool branchOutcome(std::string_view branch, int* out) {
  static constexpr std::string_view kPrefix = "結果";
  if (branch.substr(0, kPrefix.size()) == kPrefix) branch.remove_prefix(kPrefix.size());
  if (branch.empty()) return false;
  // Leading zeros do not count against the nine digits that keep n in range.
  size_t zeros = branch.find_first_not_of('0');
  // "結果0000000001" has one digit after its zeros and gives 1, while "結果1000000001" has ten and is
  // refused. A branch of zeros alone gives 0, which no valid outcome list contains.
  if (zeros != std::string_view::npos && branch.size() - zeros > 9) return false;
  int n = 0;
  for (char c : branch) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

}  // namespace

Error validateBranchDelta(const BranchAuditDelta& a) {
  static const char* kInvalid = "分岐監査のURL・結果番号・状態が不正です";
  if (!normalizeURL(a.url) || a.status.empty() || !validOutcomeList(a.expectedOutcomes.items())) {
    return Error::msg(kInvalid);
  }
  if (!validOutcomeList(a.capturedOutcomes.items())) return Error::msg(kInvalid);
  std::set<int> expected(a.expectedOutcomes.begin(), a.expectedOutcomes.end());
  std::set<int> captured(a.capturedOutcomes.begin(), a.capturedOutcomes.end());
  for (int n : a.capturedOutcomes) {
    if (!expected.count(n)) return Error::msg("存在しない分岐番号が収集済みとして登録されています");
  }
  // With the counts equal, and each record later required to name a different captured outcome,
  // records and captured outcomes pair off one to one, in any order.
  if (a.records.size() != a.capturedOutcomes.size()) {
    return Error::msg("取得結果数とJPレコード数が一致しません");
  }
  std::string url = canonicalURL(a.url);
  for (const auto& r : a.records) {
    if (canonicalURL(r.url) != url || r.jpLines.empty()) {
      return Error::msg("分岐レコードのURLまたはJP本文が不正");
    }
  }
  std::set<int> seen;
  for (const auto& r : a.records) {
    int n = 0;
    if (!branchOutcome(r.branch, &n) || !captured.count(n) || !seen.insert(n).second) {
      return Error::msg("結果番号とレコードが一致しません");
    }
  }
  // The captured numbers are distinct and all expected by now, so equal sizes mean equal sets. An
  // audit that expects nothing cannot claim this status.
  if (a.status == kAllBranchesConfirmed &&
      (a.expectedOutcomes.empty() || a.capturedOutcomes.size() != a.expectedOutcomes.size())) {
    return Error::msg("結果未取得なのに全分岐成功扱いされています");
  }
  return Error();
}

}  // namespace tov
