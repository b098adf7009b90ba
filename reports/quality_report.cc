#include "reports/quality_report.h"

#include <algorithm>
#include <array>
#include <functional>

#include "archive/recheck_eligibility.h"
#include "archive/text_recheck.h"
#include "core/text.h"
#include "core/urls.h"
#include "reports/stored_records.h"

namespace tov {

namespace {

constexpr std::string_view kQualityNote =
    "保存済み全件についてローカル形式・本文・監査履歴を検査。合格は抽出記録の検査であり、"
    "原典サイトとの独立照合、分岐網羅、話者の正確性を保証しません。";
constexpr std::string_view kEvidenceNote =
    "話者欄はページ近傍からの未監査候補。本文の掲載と本人発言・ゲーム本体との一致は別検証です。読み取り専用。";
constexpr std::string_view kMissingInitial = "missing-initial";
constexpr std::string_view kAttention = "attention";
constexpr std::string_view kLocalPass = "local-pass";
constexpr std::string_view kTextMatch = "本文一致";
constexpr size_t kFlagCutRunes = 90;

int64_t pageLimit(int64_t limit) { return limit >= 1 && limit <= kReportMaxLimit ? limit : kReportDefaultLimit; }

// Calls fn(record, canonical URL) for the initial-display record of each
// saved page, in stored order (document records, then collected ones).
void forEachPrimaryRecord(const Archive& arc, const std::function<void(const Record&, const std::string&)>& fn) {
  std::unordered_set<std::string> taken;
  std::string key;
  RecordWalk walk;
  walk.branchLog = false;
  // Once a page has its record, its later records need no decoding.
  walk.wanted = [&](std::string_view canonical) {
    key.assign(canonical);
    return !key.empty() && arc.Completed.count(key) && !taken.count(key);
  };
  forEachStoredRecord(arc, walk, [&](const Record& r, std::string_view canonical, RecordOrigin) {
    if (!isInitialBranch(r.branch)) return;
    key.assign(canonical);
    if (key.empty() || !arc.Completed.count(key) || !taken.insert(key).second) return;
    fn(r, key);
  });
}

// What the report reads of an initial-display record.
struct PrimarySummary {
  int64_t jpLines = 0;
  std::string capturedAt;
  std::string event;
  std::vector<std::string> flags;
};

PrimarySummary summarize(const Record& r) {
  PrimarySummary s;
  s.jpLines = static_cast<int64_t>(r.jpLines.size());
  s.capturedAt = r.capturedAt;
  s.event = r.event;
  if (r.jpLines.empty()) s.flags.emplace_back("JP本文0行");
  if (r.event.empty()) s.flags.emplace_back("イベント名が空欄");
  for (const std::string& w : r.parseWarnings) {
    if (contains(w, "失敗") || contains(w, "欠落") || contains(w, "エラー")) {
      s.flags.push_back("本文解析警告: " + std::string(firstRunes(w, kFlagCutRunes)));
      break;
    }
  }
  if (!r.reviewFlags.empty()) s.flags.emplace_back("話者などの未解決フラグあり");
  return s;
}

int gradeRank(std::string_view grade) {
  if (grade == kMissingInitial) return 0;
  if (grade == kAttention) return 1;
  return 2;
}

}  // namespace

std::unordered_map<std::string, Record> primaryRecords(const Archive& arc) {
  std::unordered_map<std::string, Record> out;
  forEachPrimaryRecord(arc, [&](const Record& r, const std::string& canonical) { out.emplace(canonical, r); });
  return out;
}

void toJson(JsonWriter& w, const QualityItem& i) {
  w.beginObject().field("url", i.URL).field("title", i.Title).field("saved", i.Saved).field("grade", i.Grade);
  w.key("flags").beginArray();
  for (const std::string& f : i.Flags) w.string(f);
  w.endArray()
      .field("jpLines", i.JPLines)
      .field("branch", i.Branch)
      .field("textRechecked", i.TextRechecked)
      .field("sourceCount", i.SourceCount);
  if (!i.CapturedAt.empty()) w.field("capturedAt", i.CapturedAt);
  w.endObject();
}

void toJson(JsonWriter& w, const QualityReport& r) {
  w.beginObject().field("total", r.Total).field("checked", r.Checked).key("counts").beginObject();
  for (const auto& [grade, n] : r.Counts) w.field(grade, n);
  w.endObject().key("items").beginArray();
  for (const QualityItem& i : r.Items) toJson(w, i);
  w.endArray().field("note", r.Note).endObject();
}

Result<QualityReport> qualityReport(const Archive* arc, const std::string& grade, int64_t offset, int64_t limit) {
  static constexpr std::array<std::string_view, 4> kGrades = {"all", kAttention, kLocalPass, kMissingInitial};
  if (!grade.empty() && std::find(kGrades.begin(), kGrades.end(), grade) == kGrades.end()) {
    return Error::msg("不正な品質分類です");
  }
  QualityReport report;
  report.Note = kQualityNote;
  for (std::string_view g : {kAttention, kLocalPass, kMissingInitial}) report.Counts[std::string(g)] = 0;
  if (!arc) return report;

  std::unordered_map<std::string, PrimarySummary> primary;
  forEachPrimaryRecord(*arc, [&](const Record& r, const std::string& canonical) {
    primary.emplace(canonical, summarize(r));
  });
  // The latest text recheck of each page: greatest time, the later one on a tie.
  std::unordered_map<std::string, const TextRecheckAudit*> latestRecheck;
  for (const auto* list : {&arc->TextRechecks, &arc->AddedTextRechecks}) {
    for (const TextRecheckAudit& a : *list) {
      const TextRecheckAudit*& slot = latestRecheck[canonicalURL(a.url)];
      if (!slot || a.at >= slot->at) slot = &a;
    }
  }
  AuditIndex audits(arc);

  std::vector<QualityItem> items;
  items.reserve(arc->Completed.size());
  for (const std::string& url : arc->Completed) {
    QualityItem item;
    item.URL = url;
    auto sources = arc->SourceEvents().find(url);
    item.SourceCount = sources == arc->SourceEvents().end() ? 0 : static_cast<int64_t>(sources->second.size());
    item.Branch = classifyBranchEvidence(audits.page(url)).Status;
    if (const Entry* e = arc->entry(url)) item.Title = e->title;
    if (auto p = primary.find(url); p != primary.end()) {
      PrimarySummary& s = p->second;
      item.JPLines = s.jpLines;
      item.CapturedAt = std::move(s.capturedAt);
      if (item.Title.empty()) item.Title = std::move(s.event);
      item.Flags = std::move(s.flags);
      item.Grade = item.Flags.empty() ? kLocalPass : kAttention;
    } else {
      item.Grade = kMissingInitial;
      item.Flags.emplace_back("初期表示の本文レコードを確認できません");
    }
    auto flag = [&](std::string text) {
      item.Flags.push_back(std::move(text));
      if (item.Grade == kLocalPass) item.Grade = kAttention;
    };
    if (item.SourceCount == 0) flag("掲載元の対応が未確認");
    if (auto t = latestRecheck.find(url); t != latestRecheck.end()) {
      item.TextRechecked = true;
      if (t->second->status != kTextMatch) flag("本文再確認: " + std::string(firstRunes(t->second->status, kFlagCutRunes)));
    }
    if (item.Branch == "control-issue" || item.Branch == "content-diff") flag("分岐監査: " + item.Branch);
    report.Counts[item.Grade] += 1;
    items.push_back(std::move(item));
  }
  report.Total = report.Checked = static_cast<int64_t>(items.size());
  std::sort(items.begin(), items.end(), [](const QualityItem& a, const QualityItem& b) {
    int ra = gradeRank(a.Grade), rb = gradeRank(b.Grade);
    return ra != rb ? ra < rb : a.URL < b.URL;
  });
  if (!grade.empty() && grade != "all") {
    std::erase_if(items, [&](const QualityItem& i) { return i.Grade != grade; });
  }
  size_t from = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(items.size())));
  size_t to = std::min(items.size(), from + static_cast<size_t>(pageLimit(limit)));
  report.Items.assign(std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(from)),
                      std::make_move_iterator(items.begin() + static_cast<ptrdiff_t>(to)));
  return report;
}

void toJson(JsonWriter& w, const EvidenceLine& l) {
  w.beginObject().field("url", l.URL).field("event", l.Event).field("branch", l.Branch);
  if (!l.Speaker.empty()) w.field("speaker", l.Speaker);
  w.field("speakerConfidence", l.SpeakerConfidence).field("kind", l.Kind).field("text", l.Text);
  if (!l.CapturedAt.empty()) w.field("capturedAt", l.CapturedAt);
  w.key("sourceRefs");
  if (l.SourceRefs.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const std::string& s : l.SourceRefs) w.string(s);
    w.endArray();
  }
  w.field("recordOrigin", l.RecordOrigin).endObject();
}

void toJson(JsonWriter& w, const EvidenceLines& e) {
  w.beginObject().key("items").beginArray();
  for (const EvidenceLine& l : e.items) toJson(w, l);
  w.endArray();
  if (!e.note.empty()) w.field("note", e.note);
  w.field("total", e.total).endObject();
}

Result<EvidenceLines> evidenceLines(const Archive* arc, const std::string& url, const std::string& branch,
                                    const std::string& speaker, const std::string& text, int64_t offset,
                                    int64_t limit) {
  if (!normalizeURL(url)) return Error::msg("原典URLが不正です");
  std::string canonical = canonicalURL(url);
  EvidenceLines out;
  if (!arc) return out;
  out.note = kEvidenceNote;
  std::string speakerFilter = toLower(trimSpace(speaker));
  std::string textFilter = toLower(trimSpace(text));
  int64_t from = std::max<int64_t>(offset, 0);
  int64_t to = from + pageLimit(limit);
  auto branchPasses = [&](const std::string& b) {
    if (branch.empty()) return true;
    if (branch == kBranchInitial) return isInitialBranch(b);
    return b == branch;
  };

  RecordWalk walk;
  walk.wanted = [&](std::string_view c) { return c == canonical; };
  forEachStoredRecord(*arc, walk, [&](const Record& r, std::string_view, RecordOrigin origin) {
    if (!branchPasses(r.branch)) return;
    auto list = [&](const std::string& line, std::string_view who, std::string_view confidence, std::string_view kind) {
      if (line.empty()) return;
      if (!speakerFilter.empty() && !contains(toLower(who), speakerFilter)) return;
      if (!textFilter.empty() && !contains(toLower(line), textFilter)) return;
      int64_t at = out.total++;
      if (at < from || at >= to) return;
      EvidenceLine l;
      l.URL = canonical;
      l.Event = r.event;
      l.Branch = r.branch;
      l.Speaker = who;
      l.SpeakerConfidence = confidence;
      l.Kind = kind;
      l.Text = line;
      l.CapturedAt = r.capturedAt;
      l.SourceRefs = r.sourceRefs.items();
      l.RecordOrigin = recordOriginLabel(origin);
      out.items.push_back(std::move(l));
    };
    if (r.utterances.empty()) {
      for (const std::string& line : r.jpLines) list(line, "", "話者未特定（独立監査待ち）", "unattributed");
      return;
    }
    for (const Utterance& u : r.utterances) list(u.text, u.speaker.value_or(""), u.confidence, u.type);
  });
  return out;
}

}  // namespace tov
