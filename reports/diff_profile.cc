#include "reports/diff_profile.h"

#include <algorithm>
#include <charconv>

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
constexpr CategoryText kCategories[] = {
    {"truncated", "比較範囲超過・要確認"}, {"same", "保存本文が一致"},
    {"choice", "選択肢候補のみ差分"},       {"mixed", "選択肢と他本文の複合差分"},
    {"speech", "会話・地の文等の差分"},
};
constexpr std::string_view kNoBaseline = "no-baseline";
constexpr std::string_view kNoBranchBaseline = "同じ分岐の旧本文なし（比較対象外）";
constexpr std::string_view kNoInitialBaseline = "初期表示の旧本文なし（比較対象外）";

std::string_view labelOf(std::string_view category) {
  for (const CategoryText& c : kCategories) {
    if (c.category == category) return c.label;
  }
  return {};
}

std::string baselineKey(std::string_view canonical, std::string_view branch) {
  std::string key(canonical);
  key += '|';
  key += branch;
  return key;
}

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
    const std::string& url = arc->RecordURLs[i];
    if (only && !only->count(url)) continue;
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
    if (r.branch != kBranchInitial) continue;
    std::string_view url = canonicalURLView(r.url);
    if (only && !only->count(url)) continue;
    keys_[baselineKey(url, kInitialQuery)].push_back(-1 - static_cast<int64_t>(n));
  }
}

std::optional<Record> BaselineIndex::find(std::string_view canonical, std::string_view branch) {
  auto it = keys_.find(baselineKey(canonical, branch));
  if (it == keys_.end()) return std::nullopt;
  for (int64_t at : it->second) {
    if (at < 0) return arc_->DeltaRecords[static_cast<size_t>(-1 - at)];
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
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) v = 0;
  return v >= 1 && v <= 250 ? static_cast<int>(v) : kDefaultProfileLimit;
}

Result<DiffReport> allDiffProfiles(const Archive* arc, int limit, std::string_view category) {
  if (!validDiffCategory(category)) return Error::msg("不正な差分分類です");
  if (limit < 1 || limit > 250) limit = kDefaultProfileLimit;
  DiffReport report;
  if (!arc) return report;
  report.archiveLoaded = true;
  const auto branchAudits = latestPerPage(arc->BranchAudits, arc->AddedBranchAudits);
  const auto textRechecks = latestPerPage(arc->TextRechecks, arc->AddedTextRechecks);

  // Only the document records of observed pages are decoded.
  std::unordered_set<std::string_view> observed;
  for (const auto& [url, a] : branchAudits) observed.insert(url);
  for (const auto& [url, a] : textRechecks) {
    if (a->observed) observed.insert(url);
  }
  BaselineIndex baselines(arc, &observed);

  std::vector<DiffProfile> profiles;
  size_t expected = textRechecks.size();
  for (const auto& [url, a] : branchAudits) expected += a->records.size();
  profiles.reserve(expected);
  for (const auto& [url, a] : branchAudits) {
    for (const Record& r : a->records) {
      if (!startsWith(r.branch, "結果")) continue;
      std::optional<Record> old = baselines.find(url, r.branch);
      DiffProfile p = old ? diffProfile(a->at, *old, r) : noBaseline(url, r.branch, r.event, a->at, kNoBranchBaseline);
      p.status = a->status;
      if (p.title.empty()) p.title = r.event;
      profiles.push_back(std::move(p));
    }
  }
  for (const auto& [url, a] : textRechecks) {
    if (!a->observed) continue;
    std::optional<Record> old = baselines.find(url, kInitialQuery);
    DiffProfile p;
    if (old) {
      p = diffProfile(a->at, *old, *a->observed);
      p.branch = std::string(kInitialQuery);
    } else {
      p = noBaseline(url, kInitialQuery, a->observed->event, a->at, kNoInitialBaseline);
    }
    p.status = a->status;
    profiles.push_back(std::move(p));
  }

  // Positions are sorted and filtered; only the profiles answered are moved.
  std::vector<uint32_t> order;
  order.reserve(profiles.size());
  for (uint32_t i = 0; i < profiles.size(); ++i) {
    ++report.categories[profiles[i].category];
    if (category.empty() || category == "all" || profiles[i].category == category) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const DiffProfile& a = profiles[x];
    const DiffProfile& b = profiles[y];
    if (a.at != b.at) return a.at > b.at;
    return a.url < b.url;
  });
  report.total = static_cast<int64_t>(order.size());
  if (order.size() > static_cast<size_t>(limit)) order.resize(limit);
  report.items.reserve(order.size());
  for (uint32_t i : order) report.items.push_back(std::move(profiles[i]));
  return report;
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
  if (r.archiveLoaded) {
    w.field("note",
            "旧記録と同じURL・同じ分岐の観測本文を比較。差分は表示状態の違いであり、欠落・正誤・ゲーム原本との一致を断定しません。"
            "監査履歴は変更しません。");
  }
  w.endObject();
}

}  // namespace tov
