/*
 * Measures how the text last observed on a page branch differs from the old saved text, and serves
 * the results as a filtered, limited report. Data runs from the latest audits of a page, through
 * BaselineIndex lookups of the old record, to diffProfile, which counts differing rows by kind and
 * derives a category. allDiffProfiles does this from scratch, while indexedDiffProfiles keeps the
 * sorted profiles with the archive and redoes just the touched pages. Both must give the same
 * answer, so they share sortedProfiles and reportOf.
 */
#include "reports/diff_profile.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "archive/text_recheck.h"
#include "core/text.h"
#include "core/urls.h"
#include "extract/record_capture.h"
#include "reports/compare.h"

namespace tov {
namespace {

struct CategoryText {
  std::string_view category, label;
};
// The table both labels a profile and decides which filters are accepted, so a category that
// diffProfile can assign needs an entry with a non-empty label here.
constexpr CategoryText kCategories[] = {
    {"truncated", "比較範囲超過・要確認"}, {"same", "保存本文が一致"},
    {"choice", "選択肢候補のみ差分"},       {"mixed", "選択肢と他本文の複合差分"},
    {"speech", "会話・地の文等の差分"},
};
// Kept out of the table because its label varies with what is missing, an outcome branch or the
// initial display.
constexpr std::string_view kNoBaseline = "no-baseline";
constexpr std::string_view kNoBranchBaseline = "同じ分岐の旧本文なし（比較対象外）";
constexpr std::string_view kNoInitialBaseline = "初期表示の旧本文なし（比較対象外）";

std::string_view labelOf(std::string_view category) {
  for (const CategoryText& c : kCategories) {
    if (c.category == category) return c.label;
  }
  return {};
}

// Page U and branch 結果1 give "U|結果1". Filing and lookup must pass the same spelling of both parts.
std::string baselineKey(std::string_view canonical, std::string_view branch) {
  std::string key(canonical);
  key += '|';
  key += branch;
  return key;
}

// The counters stay 0 and the display warning stays empty; the caller sets the status.
DiffProfile noBaseline(std::string_view url, std::string_view branch, std::string_view title, std::string_view at,
                       std::string_view label) {
  DiffProfile p;
  p.url = std::string(url);
  p.title = std::string(title);
  p.branch = std::string(branch);
  p.at = std::string(at);
  p.category = std::string(kNoBaseline);
  p.label = std::string(label);
  return p;
}

// For each canonical URL, its audit with the greatest time (on equal times
// the later one in list order).
template <class Audit>
std::unordered_map<std::string_view, const Audit*> latestPerPage(const std::vector<Audit>& loaded,
                                                                  const std::vector<Audit>& added) {
  std::unordered_map<std::string_view, const Audit*> out;
  for (const auto* list : {&loaded, &added}) {
    for (const Audit& a : *list) {
      // Looking up a new page inserts a null pointer, which the next test replaces. The pointers
      // lead into the two vectors, so the result must not outlive a change to them.
      const Audit*& latest = out[canonicalURLView(a.url)];
      if (!latest || a.at >= latest->at) latest = &a;
    }
  }
  return out;
}

}  // namespace

BaselineIndex::BaselineIndex(const Archive* arc, const std::unordered_set<std::string_view>* only) : arc_(arc) {
  if (!arc) return;
  std::string branch;
  auto readBranch = [&](json::od::value& v) {
    return json::forEachField(v, [&](std::string_view key, json::od::value& field) {
      return key == "branch" ? json::decode(field, &branch) : json::validate(field);
    });
  };
  for (size_t i = 0; i < arc->Records.size(); ++i) {
    // RecordURLs runs parallel to Records and is used as it stands, so it must already hold
    // canonical URLs to match `only` and the keys.
    const std::string& url = arc->RecordURLs[i];
    if (only && !only->count(url)) continue;
    // A record without a branch field would otherwise inherit the branch of the record before it.
    branch.clear();
    if (json::parseWithin(parser_, arc->Records[i], arc->buffers, readBranch)) continue;
    // A branch spelled like the query name of the initial display is not the
    // initial display, so it never stands in for it.
    if (branch == kInitialQuery) continue;
    keys_[baselineKey(url, isInitialBranch(branch) ? kInitialQuery : std::string_view(branch))].push_back(
        static_cast<int64_t>(i));
  }
  for (size_t n = 0; n < arc->DeltaRecords.size(); ++n) {
    const Record& r = arc->DeltaRecords[n];
    // Collected records serve as old text for the initial display only, never for an outcome
    // branch.
    if (r.branch != kBranchInitial) continue;
    std::string_view url = canonicalURLView(r.url);
    if (only && !only->count(url)) continue;
    // Negative numbers mark collected records: record 0 becomes -1 and record 4 becomes -5, so
    // neither clashes with document record 0.
    keys_[baselineKey(url, kInitialQuery)].push_back(-1 - static_cast<int64_t>(n));
  }
}

std::optional<Record> BaselineIndex::find(std::string_view canonical, std::string_view branch) {
  auto it = keys_.find(baselineKey(canonical, branch));
  if (it == keys_.end()) return std::nullopt;
  // Filing checked only the branch, so a document record may still fail to decode here; the next
  // candidate is then tried.
  for (int64_t at : it->second) {
    if (at < 0) return arc_->DeltaRecords[static_cast<size_t>(-1 - at)];
    // A new record for each attempt keeps the fields of a failed decode out of the next.
    Record r;
    auto decodeInto = [&r](json::od::value& v) { return decode(v, &r); };
    if (!json::parseWithin(parser_, arc_->Records[static_cast<size_t>(at)], arc_->buffers, decodeInto)) return r;
  }
  return std::nullopt;
}

std::string displayWarningFor(const Record& r) {
  if (r.displayContext) return r.displayContext->preferenceNotice;
  if (r.text.empty()) return "unknown";
  return observedDisplayContext(r.text).preferenceNotice + " (履歴本文より照合)";
}

// Aligns the JP lines of both records and counts the rows that differ. URL and title come from the
// old record, the branch from the new one; the status is left to the caller.
DiffProfile diffProfile(std::string_view at, const Record& old, const Record& current) {
  DiffProfile p;
  p.url = canonicalURL(old.url);
  p.title = old.event;
  p.branch = current.branch;
  p.at = std::string(at);
  p.oldLines = static_cast<int>(old.jpLines.size());
  p.newLines = static_cast<int>(current.jpLines.size());
  p.displayWarning = "旧: " + displayWarningFor(old) + " / 新: " + displayWarningFor(current);
  Alignment aligned = alignedJP(old, current);
  p.truncated = aligned.truncated;
  for (const CompareLine& row : aligned.rows) {
    if (row.kind == "same") continue;
    // A row matches a kind if either side has it, and the chain below stops at the first match. A
    // dialogue line that became a choice in one row counts once, under choice.
    auto typed = [&](std::initializer_list<std::string_view> types) {
      return std::any_of(types.begin(), types.end(),
                         [&](std::string_view t) { return row.oldType == t || row.newType == t; });
    };
    if (typed({"choice"})) {
      ++p.choice;
    } else if (typed({"dialogue"})) {
      ++p.dialogue;
    } else if (typed({"monologue", "unattributed"})) {
      ++p.narration;
    } else if (typed({"notification", "system"})) {
      ++p.system;
    } else {
      ++p.unknown;
    }
  }
  const bool others = p.dialogue > 0 || p.narration > 0 || p.system > 0 || p.unknown > 0;
  // Truncation is tested first because zero counters do not prove equal texts when the comparison
  // was cut short.
  if (p.truncated) {
    p.category = "truncated";
  } else if (p.choice == 0 && !others) {
    p.category = "same";
  } else if (!others) {
    p.category = "choice";
  } else if (p.choice > 0) {
    p.category = "mixed";
  } else {
    p.category = "speech";
  }
  p.label = std::string(labelOf(p.category));
  return p;
}

bool validDiffCategory(std::string_view category) {
  if (category.empty() || category == "all" || category == kNoBaseline) return true;
  return !labelOf(category).empty();
}

int profileLimit(std::string_view s) {
  int64_t v = 0;
  // std::from_chars does not accept a leading plus, so one is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters, overflow and empty text all become 0, which is out of range and so
  // selects the default. "7x" stops before the x and gives 125, not 7.
  if (ec != std::errc() || end != s.data() + s.size()) v = 0;
  return v >= 1 && v <= 250 ? static_cast<int>(v) : kDefaultProfileLimit;
}

namespace {

// Newest first, equal times by URL.
bool newerFirst(const DiffProfile& a, const DiffProfile& b) {
  // Times compare as text, which follows time order only while they share one format, such as
  // 2024-01-03T00:00:00Z.
  if (a.at != b.at) return a.at > b.at;
  return a.url < b.url;
}

// The profiles of one page: those of its latest branch audit's outcome
// records in their order, then that of its latest text recheck.
void addPageProfiles(std::string_view url, const BranchAuditDelta* branch, const TextRecheckAudit* text,
                     BaselineIndex& baselines, std::vector<DiffProfile>* out) {
  if (branch) {
    for (const Record& r : branch->records) {
      // Only outcome branches are taken from a branch audit; the initial display is profiled from
      // the text recheck below.
      if (!startsWith(r.branch, "結果")) continue;
      std::optional<Record> old = baselines.find(url, r.branch);
      DiffProfile p =
          old ? diffProfile(branch->at, *old, r) : noBaseline(url, r.branch, r.event, branch->at, kNoBranchBaseline);
      p.status = branch->status;
      // diffProfile took the title from the old record, which may have no event.
      if (p.title.empty()) p.title = r.event;
      out->push_back(std::move(p));
    }
  }
  if (text && text->observed) {
    std::optional<Record> old = baselines.find(url, kInitialQuery);
    DiffProfile p;
    if (old) {
      p = diffProfile(text->at, *old, *text->observed);
      // diffProfile copied the record's own spelling of the branch, such as 表示中; the report uses
      // the query name instead.
      p.branch = std::string(kInitialQuery);
    } else {
      p = noBaseline(url, kInitialQuery, text->observed->event, text->at, kNoInitialBaseline);
    }
    p.status = text->status;
    out->push_back(std::move(p));
  }
}

// Every profile of the archive, in report order. Pages are profiled one
// after another; profiles of one page that share a time keep the order they
// were made in, which is all a stable sort by time and URL leaves open.
std::vector<DiffProfile> sortedProfiles(const Archive& arc, const std::unordered_set<std::string_view>* only) {
  const auto branchAudits = latestPerPage(arc.BranchAudits, arc.AddedBranchAudits);
  const auto textRechecks = latestPerPage(arc.TextRechecks, arc.AddedTextRechecks);

  // Only the document records of observed pages are decoded.
  std::unordered_set<std::string_view> observed;
  for (const auto& [url, a] : branchAudits) {
    if (!only || only->count(url)) observed.insert(url);
  }
  // The latest recheck alone decides: if it holds no observation, an older one that does is not
  // used in its place.
  for (const auto& [url, a] : textRechecks) {
    if (a->observed && (!only || only->count(url))) observed.insert(url);
  }
  BaselineIndex baselines(&arc, &observed);

  std::vector<DiffProfile> profiles;
  for (std::string_view url : observed) {
    auto b = branchAudits.find(url);
    auto t = textRechecks.find(url);
    addPageProfiles(url, b == branchAudits.end() ? nullptr : b->second,
                    t == textRechecks.end() ? nullptr : t->second, baselines, &profiles);
  }
  std::stable_sort(profiles.begin(), profiles.end(), newerFirst);
  return profiles;
}

// The report's answer from every profile in report order.
DiffReport reportOf(const std::vector<DiffProfile>& sorted, const std::map<std::string, int64_t>& categories,
                  int limit, std::string_view category) {
  DiffReport report;
  report.archiveLoaded = true;
  report.categories = categories;
  const bool all = category.empty() || category == "all";
  for (const DiffProfile& p : sorted) {
    if (!all && p.category != category) continue;
    // The total counts every match, while only the first `limit` are copied. With limit 1 and two
    // matches the report holds one item and a total of 2.
    if (report.total++ < limit) report.items.push_back(p);
  }
  return report;
}

std::map<std::string, int64_t> countCategories(const std::vector<DiffProfile>& profiles) {
  std::map<std::string, int64_t> out;
  for (const DiffProfile& p : profiles) ++out[p.category];
  return out;
}

// Every profile of one archive in report order, kept beside it. Profiles
// depend only on their own page's audits and records, so what the archive
// observed since (collected pages, audits) is filed by profiling the pages
// it touched again.
class DiffProfileIndex {
 public:
  // Guards the kept profiles, since callers holding the server's read lock may arrive together.
  // Hold it across both update and answer, so that nobody changes the profiles in between.
  std::mutex mu;

  // REQUIRES: mu held; the server's lock held.
  void update(const Archive& arc) {
    // The three sizes record how much has been filed. The lists must only grow at the end, because
    // extend reads from the old size onward.
    if (!built_) {
      sorted_ = sortedProfiles(arc, nullptr);
      categories_ = countCategories(sorted_);
      built_ = true;
    } else if (arc.Added.size() != added_ || arc.AddedBranchAudits.size() != branch_ ||
               arc.AddedTextRechecks.size() != text_) {
      extend(arc);
    }
    added_ = arc.Added.size();
    branch_ = arc.AddedBranchAudits.size();
    text_ = arc.AddedTextRechecks.size();
  }

  DiffReport answer(int limit, std::string_view category) const {
    return reportOf(sorted_, categories_, limit, category);
  }

 private:
  // Drops the kept profiles of the pages named by new entries and makes them again. With 3 entries
  // filed and 5 present, entries 3 and 4 are new.
  void extend(const Archive& arc) {
    std::unordered_set<std::string> touched;
    for (size_t i = added_; i < arc.Added.size(); ++i) {
      touched.insert(canonicalURL(arc.Added[i].url));
      for (const Record& r : arc.Added[i].records) touched.insert(canonicalURL(r.url));
    }
    for (size_t i = branch_; i < arc.AddedBranchAudits.size(); ++i) {
      touched.insert(canonicalURL(arc.AddedBranchAudits[i].url));
    }
    for (size_t i = text_; i < arc.AddedTextRechecks.size(); ++i) {
      touched.insert(canonicalURL(arc.AddedTextRechecks[i].url));
    }
    std::unordered_set<std::string_view> only(touched.begin(), touched.end());
    std::erase_if(sorted_, [&](const DiffProfile& p) {
      if (!only.count(p.url)) return false;
      // A count that falls to 0 is removed, since countCategories would have no entry for it and
      // both reports must match.
      if (--categories_[p.category] == 0) categories_.erase(p.category);
      return true;
    });
    for (DiffProfile& p : sortedProfiles(arc, &only)) {
      ++categories_[p.category];
      // upper_bound inserts after equal entries, so profiles of one page and time keep the order
      // sortedProfiles gave them. This needs the page's old profiles to be gone already.
      sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), p, newerFirst), std::move(p));
    }
  }

  bool built_ = false;
  size_t added_ = 0, branch_ = 0, text_ = 0;
  std::vector<DiffProfile> sorted_;
  std::map<std::string, int64_t> categories_;
};

}  // namespace

// The category is checked before the archive, so an unknown filter fails even when no archive is
// loaded.
Result<DiffReport> allDiffProfiles(const Archive* arc, int limit, std::string_view category) {
  if (!validDiffCategory(category)) return Error::msg("不正な差分分類です");
  if (limit < 1 || limit > 250) limit = kDefaultProfileLimit;
  if (!arc) return DiffReport{};
  std::vector<DiffProfile> sorted = sortedProfiles(*arc, nullptr);
  return reportOf(sorted, countCategories(sorted), limit, category);
}

Result<DiffReport> indexedDiffProfiles(const Archive* arc, int limit, std::string_view category) {
  if (!validDiffCategory(category)) return Error::msg("不正な差分分類です");
  if (limit < 1 || limit > 250) limit = kDefaultProfileLimit;
  if (!arc) return DiffReport{};
  DiffProfileIndex& index = arc->derived.get<DiffProfileIndex>();
  std::lock_guard lock(index.mu);
  index.update(*arc);
  return index.answer(limit, category);
}

void toJson(JsonWriter& w, const DiffProfile& p) {
  w.beginObject()
      .field("url", p.url)
      .field("title", p.title)
      .field("branch", p.branch)
      .field("at", p.at)
      .field("status", p.status)
      .field("category", p.category)
      .field("label", p.label)
      .field("choice", p.choice)
      .field("dialogue", p.dialogue)
      .field("narration", p.narration)
      .field("system", p.system)
      .field("unknown", p.unknown)
      .field("oldLines", p.oldLines)
      .field("newLines", p.newLines)
      .field("displayWarning", p.displayWarning);
  if (p.truncated) w.field("truncated", true);
  w.endObject();
}

void toJson(JsonWriter& w, const DiffReport& r) {
  w.beginObject().key("items").beginArray();
  for (const DiffProfile& p : r.items) toJson(w, p);
  w.endArray().field("total", r.total).key("categories").beginObject();
  for (const auto& [category, n] : r.categories) w.field(category, n);
  w.endObject();
  // Tests the flag and not the items, so a loaded archive without profiles still carries the note.
  if (r.archiveLoaded) {
    w.field("note",
            "旧記録と同じURL・同じ分岐の観測本文を比較。差分は表示状態の違いであり、欠落・正誤・ゲーム原本との一致を断定しません。"
            "監査履歴は変更しません。");
  }
  w.endObject();
}

}  // namespace tov
