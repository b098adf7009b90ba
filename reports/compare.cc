/*
 * Finds page branches whose audits asked for review and compares the old transcript of one branch
 * with its newest observation. A comparison checks the URL and branch, picks the old record, then
 * the observed one, and aligns their Japanese lines through a longest common subsequence table.
 * Either record may be missing, which is an ordinary answer with its own status and not an error.
 * The JSON writers use that status to decide which keys appear. The archive is only read, and
 * results own copies of their text, so they can outlive it.
 */
#include "reports/compare.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "archive/legacy_omissions.h"
#include "archive/recheck_eligibility.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {
namespace {

constexpr std::string_view kOutcomePrefix = "結果";

// The value of the decimal digits at the start of `s`; nothing when `s`
// starts otherwise or the value needs more than 9 digits (leading zeros do
// not count), which keeps it in range.
std::optional<int> leadingNumber(std::string_view s, size_t* digits = nullptr) {
  // Two counts are kept: all digits read, and those from the first nonzero one on. "0012" has four
  // digits, two of them significant, and gives 12.
  size_t n = 0, significant = 0;
  int value = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    if (value > 0 || s[n] != '0') ++significant;
    // Nine digits reach at most 999,999,999, which fits an int. Later digits are still counted but
    // no longer added, so the caller learns the full length of the run without an overflow.
    if (significant <= 9) value = value * 10 + (s[n] - '0');
    ++n;
  }
  if (digits) *digits = n;
  if (n == 0 || significant > 9) return std::nullopt;
  return value;
}

// The utterance types of a record's lines: known only when it has exactly
// one utterance per JP line.
std::vector<std::string_view> lineTypes(const Record& r, size_t lines) {
  // The views point into the record, which must outlive them. `lines` may not exceed the record's
  // JP line count. When the counts differ, the types stay empty, because pairing by index could
  // give a line the type of another.
  std::vector<std::string_view> types(lines);
  if (r.utterances.size() != r.jpLines.size()) return types;
  for (size_t k = 0; k < lines; ++k) types[k] = r.utterances[k].type;
  return types;
}

int choiceCount(const Record& r) {
  return static_cast<int>(
      std::count_if(r.utterances.begin(), r.utterances.end(), [](const Utterance& u) { return u.type == "choice"; }));
}

// The branch to compare for a branch audit that asked for review: the first
// record whose outcome misses lines of the page's legacy record of that
// outcome, else its first record, else outcome 1.
std::string candidateBranch(const Archive* arc, const BranchAuditDelta& a) {
  if (a.records.empty()) return std::string(kOutcomePrefix) + "1";
  for (const Record& r : a.records) {
    std::optional<int> n = outcomeNumber(r.branch);
    // The label must carry a number of at least 1 before the legacy record is consulted, so
    // records with other branch names are passed over here. They can still be chosen by the
    // fallback to the first record.
    if (n && *n >= 1 && legacyOmissions(arc, a.url, *n, r).count > 0) return r.branch;
  }
  return a.records[0].branch;
}

bool asksForReview(std::string_view status) { return contains(status, "差分") || contains(status, "要確認"); }

}  // namespace

std::optional<int> outcomeNumber(std::string_view branch) {
  if (!startsWith(branch, kOutcomePrefix)) return std::nullopt;
  std::string_view rest = branch.substr(kOutcomePrefix.size());
  size_t digits = 0;
  std::optional<int> n = leadingNumber(rest, &digits);
  // Requiring the digits to fill the rest rejects "結果3x". For a bare "結果" both lengths are 0, and
  // the empty result of leadingNumber is returned.
  if (digits != rest.size()) return std::nullopt;
  return n;
}

Alignment alignedJP(const Record& old, const Record& current) {
  Alignment out;
  const auto& a = old.jpLines.items();
  const auto& b = current.jpLines.items();
  // The cut bounds the work and memory: at most 351 × 351 = 123,201 table cells. It also keeps
  // lengths at 350 or less, well within uint16_t.
  const size_t n = std::min(a.size(), kCompareLineCut);
  const size_t m = std::min(b.size(), kCompareLineCut);
  out.truncated = a.size() > kCompareLineCut || b.size() > kCompareLineCut;
  const std::vector<std::string_view> oldTypes = lineTypes(old, n);
  const std::vector<std::string_view> newTypes = lineTypes(current, m);

  // L(i, j): the longest common subsequence of a[i..n) and b[j..m).
  const size_t width = m + 1;
  // The extra row and column stay 0 and stand for an exhausted side, so the recurrence needs no
  // bounds checks.
  std::vector<uint16_t> table((n + 1) * width, 0);
  auto L = [&](size_t i, size_t j) -> uint16_t& { return table[i * width + j]; };
  // Each cell needs its neighbours below and to the right, so both loops run from the end towards
  // the start.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L(i, j) = a[i] == b[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
    }
  }

  size_t i = 0, j = 0;
  out.rows.reserve(n + m);
  while (i < n || j < m) {
    // Taking two equal heads as a match never shortens the common subsequence, so no table lookup
    // is needed. Otherwise a new line is added only if that keeps a strictly longer rest. For "AB"
    // against "BA" both choices leave 1, so A is removed, B matches and A is added.
    if (i < n && j < m && a[i] == b[j]) {
      out.rows.push_back({"same", a[i], b[j], std::string(oldTypes[i]), std::string(newTypes[j])});
      ++i, ++j;
    } else if (i >= n || (j < m && L(i, j + 1) > L(i + 1, j))) {
      out.rows.push_back({"added", "", b[j], "", std::string(newTypes[j])});
      ++j;
    } else {
      out.rows.push_back({"removed", a[i], "", std::string(oldTypes[i]), ""});
      ++i;
    }
  }
  return out;
}

std::vector<CompareCandidate> compareCandidates(const Archive* arc) {
  std::vector<CompareCandidate> out;
  if (!arc) return out;
  std::unordered_map<std::string, size_t> byKey;  // url|branch → index in out
  // The map holds positions in `out`, so a later audit of the same page and branch replaces the
  // earlier entry in place. What counts as later is the order of filing, with the added lists
  // after the base lists, and not the time in `at`.
  auto file = [&](CompareCandidate c) {
    std::string key = c.url + "|" + c.branch;
    auto [it, added] = byKey.try_emplace(std::move(key), out.size());
    if (added) {
      out.push_back(std::move(c));
    } else {
      out[it->second] = std::move(c);
    }
  };
  for (const auto* list : {&arc->BranchAudits, &arc->AddedBranchAudits}) {
    for (const BranchAuditDelta& a : *list) {
      // A skipped audit files nothing, so it does not withdraw a candidate that an earlier audit
      // put on the list.
      if (!asksForReview(a.status)) continue;
      file({canonicalURL(a.url), "", candidateBranch(arc, a), a.status, a.at});
    }
  }
  for (const auto* list : {&arc->TextRechecks, &arc->AddedTextRechecks}) {
    for (const TextRecheckAudit& a : *list) {
      if (!asksForReview(a.status)) continue;
      file({canonicalURL(a.url), "", std::string(kInitialQuery), a.status, a.at});
    }
  }
  // Titles from the queue, only for the URLs listed (a later item wins).
  std::unordered_map<std::string_view, std::string_view> titles;
  // The keys are views into the URL strings of `out`. That vector must not be reordered or resized
  // until the titles have been copied back, which is why sorting comes afterwards.
  for (const CompareCandidate& c : out) titles.emplace(c.url, std::string_view());
  for (const Item& item : arc->Queue) {
    auto it = titles.find(canonicalURLView(item.url));
    if (it != titles.end()) it->second = item.title;
  }
  // A page that is not in the queue keeps the empty title it was entered with.
  for (CompareCandidate& c : out) c.title = std::string(titles[c.url]);

  // Times are compared as text, which follows time order as long as they share one format. Equal
  // times keep their filing order.
  std::stable_sort(out.begin(), out.end(), [](const CompareCandidate& x, const CompareCandidate& y) { return x.at > y.at; });
  // The cut has to follow the sort, so that the oldest candidates are the ones dropped.
  if (out.size() > 100) out.resize(100);
  return out;
}

std::optional<Record> compareRecordBase(const Archive* arc, const std::string& canonical, std::string_view branch) {
  if (!arc) return std::nullopt;
  const bool initial = branch == kInitialQuery;
  for (size_t i = 0; i < arc->Records.size(); ++i) {
    // RecordURLs runs parallel to Records, index by index. Testing the URL first means that only
    // records of this page are decoded from JSON.
    if (arc->RecordURLs[i] != canonical) continue;
    Record r;
    // A record that cannot be decoded is passed over, and the search goes on with the next one.
    if (json::decodeRaw(arc->Records[i], &r)) continue;
    if (initial ? isInitialBranch(r.branch) : r.branch == branch) return r;
  }
  if (initial) {
    for (const Record& r : arc->DeltaRecords) {
      if (r.branch == kBranchInitial && canonicalURL(r.url) == canonical) return r;
    }
  }
  return std::nullopt;
}

std::optional<ObservedRecord> latestComparedRecord(const Archive* arc, const std::string& canonical,
                                                   std::string_view branch) {
  if (!arc) return std::nullopt;
  PageAudits audits = pageAudits(arc, canonical);
  if (branch == kInitialQuery) {
    // The search runs from the back, so its result is the newest as long as pageAudits lists older
    // audits first. Audits without an observed record are passed over, so a later one that stored
    // nothing does not hide an earlier observation.
    for (auto it = audits.text.rbegin(); it != audits.text.rend(); ++it) {
      if ((*it)->observed) return ObservedRecord{*(*it)->observed, (*it)->at};
    }
    return std::nullopt;
  }
  for (auto it = audits.branch.rbegin(); it != audits.branch.rend(); ++it) {
    for (const Record& r : (*it)->records) {
      if (r.branch == branch) return ObservedRecord{r, (*it)->at};
    }
  }
  return std::nullopt;
}

Result<Comparison> compareSavedRecords(const Archive* arc, std::string_view url, std::string_view branch) {
  std::string canonical = canonicalURL(url);
  if (!normalizeURL(canonical) || !arc || !arc->Completed.count(canonical)) {
    return Error::msg("収集済みの有効な本文URLを指定してください");
  }
  if (branch.empty()) branch = kInitialQuery;
  if (branch != kInitialQuery) {
    std::optional<int> n;
    // Only the leading number is checked here, so "結果3x" passes as 3. The record lookup then uses
    // the whole text, and such a label ends as "baseline-missing" unless a record carries exactly
    // that name.
    if (startsWith(branch, kOutcomePrefix)) n = leadingNumber(branch.substr(kOutcomePrefix.size()));
    if (!n || *n < 1 || *n > 12) return Error::msg("不正な分岐番号");
  }
  Comparison c;
  c.url = canonical;
  c.branch = std::string(branch);
  // The old record is looked up first, so "baseline-missing" is the answer when both sides are
  // missing.
  std::optional<Record> old = compareRecordBase(arc, canonical, branch);
  if (!old) {
    c.status = "baseline-missing";
    return c;
  }
  // Line and choice counts cover the whole records, while the rows stop at the cut. A record of
  // 400 lines reports 400 here beside at most 350 aligned lines.
  c.oldLines = static_cast<int>(old->jpLines.size());
  std::optional<ObservedRecord> observed = latestComparedRecord(arc, canonical, branch);
  if (!observed) {
    c.status = "observation-missing";
    return c;
  }
  c.status = "ready";
  c.at = observed->at;
  c.newLines = static_cast<int>(observed->record.jpLines.size());
  c.oldChoices = choiceCount(*old);
  c.newChoices = choiceCount(observed->record);
  Alignment aligned = alignedJP(*old, observed->record);
  c.truncated = aligned.truncated;
  for (const CompareLine& row : aligned.rows) {
    if (row.kind == "same") continue;
    // A line that was reworded counts twice, once as removed and once as added. Rows with unknown
    // types cannot count as choice changes.
    ++c.differentRows;
    if (row.oldType == "choice" || row.newType == "choice") ++c.choiceChangeRows;
  }
  // The rows are moved only after the loop above has read them.
  c.rows = std::move(aligned.rows);
  return c;
}

void toJson(JsonWriter& w, const CompareLine& l) {
  w.beginObject().field("kind", l.kind);
  // Absent keys stand for empty text, so an added row has no "previous" and a line of unknown type
  // has no type key.
  if (!l.previous.empty()) w.field("previous", l.previous);
  if (!l.current.empty()) w.field("current", l.current);
  if (!l.oldType.empty()) w.field("oldType", l.oldType);
  if (!l.newType.empty()) w.field("newType", l.newType);
  w.endObject();
}

void toJson(JsonWriter& w, const CompareCandidate& c) {
  w.beginObject()
      .field("url", c.url)
      .field("title", c.title)
      .field("branch", c.branch)
      .field("status", c.status)
      .field("at", c.at)
      .endObject();
}

void toJson(JsonWriter& w, const Comparison& c) {
  w.beginObject().field("url", c.url).field("branch", c.branch).field("status", c.status);
  const bool ready = c.status == "ready";
  if (ready) w.field("at", c.at);
  if (ready || c.status == "observation-missing") w.field("oldLines", c.oldLines);
  if (ready) {
    w.field("newLines", c.newLines)
        .field("oldChoices", c.oldChoices)
        .field("newChoices", c.newChoices)
        .field("differentRows", c.differentRows)
        .field("choiceChangeRows", c.choiceChangeRows)
        .field("truncated", c.truncated);
  }
  // The array is written for every status and is empty unless the comparison is ready, so readers
  // can rely on the key.
  w.key("rows").beginArray();
  for (const CompareLine& row : c.rows) toJson(w, row);
  w.endArray();
  if (ready) {
    w.field("note", "同じURL・同じ分岐の保存観測だけを比較。追加／欠落は表示差を示し、ゲーム正本との同一性や取得漏れを断定しません。");
  } else if (c.status == "baseline-missing") {
    w.field("note", "旧本文の同じ分岐に比較元がありません。異なる結果本文で代用しません。");
  } else {
    w.field("note", "再確認時の本文観測記録がまだありません。原文は保持しています。");
  }
  w.endObject();
}

}  // namespace tov
