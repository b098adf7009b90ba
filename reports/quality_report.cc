/*
 * Grades saved pages from stored data and lists the stored transcript lines of one page. The
 * quality report numbers the saved pages in URL order, finds each page's initial-display record,
 * and keeps everything else it needs in vectors indexed by that page number. It grades all pages
 * from compact facts first and decodes records only for the items of the requested page, so the
 * quick grading and the item building must apply the same rules. The evidence lines come from a
 * single walk over the stored records, filtered and paged as they are met. Page numbers and string
 * views point into the archive, which must stay unchanged while a report runs.
 */
#include "reports/quality_report.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <thread>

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
constexpr std::string_view kUnexamined = "unexamined";
// Applies to the quoted warning or status alone, not to the label put in front of it.
constexpr size_t kFlagCutRunes = 90;
// From this many saved pages on, the grades are worked out on two threads.
constexpr size_t kParallelPages = 20000;

// A limit outside 1 to kReportMaxLimit becomes the default and is not cut to the maximum: 200
// stays 200, but 201 and 0 both give 80.
int64_t pageLimit(int64_t limit) { return limit >= 1 && limit <= kReportMaxLimit ? limit : kReportDefaultLimit; }

// The saved pages, numbered: views into the archive's completed set.
struct CompletedIndex {
  explicit CompletedIndex(const Archive& arc) {
    urls.reserve(arc.Completed.size());
    slot.reserve(arc.Completed.size());
    for (const std::string& url : arc.Completed) {
      // The number is the vector's size before the push, so urls[slot[u]] is u again. The key is a
      // view of the set's own string, so the index is valid only while the archive's completed set
      // is unchanged.
      slot.emplace(url, static_cast<uint32_t>(urls.size()));
      urls.push_back(&url);
    }
  }
  // The number of a saved page; -1 for any other URL.
  int64_t find(std::string_view canonical) const {
    auto it = slot.find(canonical);
    return it == slot.end() ? -1 : static_cast<int64_t>(it->second);
  }
  std::vector<const std::string*> urls;
  std::unordered_map<std::string_view, uint32_t> slot;
};

// Calls fn(record, page number) for the initial-display record of each saved
// page, in stored order (document records, then collected ones).
void forEachPrimaryRecord(const Archive& arc, const CompletedIndex& pages,
                          const std::function<void(const Record&, uint32_t)>& fn) {
  std::vector<bool> taken(pages.urls.size());
  // The visitor below receives the record but no page number, so `wanted` leaves the number here
  // for it. This relies on the walk asking `wanted` about a record right before handing that
  // record over.
  size_t page = 0;  // the page of the record just chosen
  RecordWalk walk;
  // A branch log record never counts as the initial display, even when its label says so.
  walk.branchLog = false;
  // Once a page has its record, its later records need no decoding.
  walk.wanted = [&](std::string_view canonical) {
    int64_t n = pages.find(canonical);
    if (n < 0 || taken[static_cast<size_t>(n)]) return false;
    page = static_cast<size_t>(n);
    return true;
  };
  forEachStoredRecord(arc, walk, [&](const Record& r, std::string_view, RecordOrigin) {
    // The page is not marked as taken here, so a later record can still serve: with "結果1" followed
    // by "初期表示", the second one is chosen.
    if (!isInitialBranch(r.branch)) return;
    taken[page] = true;
    fn(r, static_cast<uint32_t>(page));
  });
}

// What the report reads of an initial-display record.
struct PrimarySummary {
  int64_t jpLines = 0;
  std::string capturedAt;
  std::string event;
  std::vector<std::string> flags;
};

// Flags are added in a fixed order that the report shows as is. Each test here has a matching bit
// in kFlaggedFacts; a condition added in one place and not the other would make a page's listed
// grade differ from its counted one.
PrimarySummary summarize(const Record& r) {
  PrimarySummary s;
  s.jpLines = static_cast<int64_t>(r.jpLines.size());
  s.capturedAt = r.capturedAt;
  s.event = r.event;
  if (r.jpLines.empty()) s.flags.emplace_back("JP本文0行");
  if (r.event.empty()) s.flags.emplace_back("イベント名が空欄");
  for (const std::string& w : r.parseWarnings) {
    if (isFailureWarning(w)) {
      s.flags.push_back("本文解析警告: " + std::string(firstRunes(w, kFlagCutRunes)));
      // Only the first failure warning is quoted, however many follow.
      break;
    }
  }
  if (!r.reviewFlags.empty()) s.flags.emplace_back("話者などの未解決フラグあり");
  return s;
}


// Where the initial-display record of a saved page is stored, and its facts.
struct PrimaryRef {
  RecordOrigin origin = RecordOrigin::Document;
  // Index within the list that origin names, as storedRecord expects it.
  size_t number = 0;
  uint8_t facts = 0;
};

// The facts that make an initial-display record worth another look.
constexpr uint8_t kFlaggedFacts = kRecordNoJPLines | kRecordNoEvent | kRecordFailureWarning | kRecordReviewFlags;

// The saved pages numbered in ascending URL order: the saved entries (an
// entry is saved exactly when its URL is in the completed set) and the
// completed URLs without an entry. Answers what CompletedIndex answers
// without hashing every URL.
struct SavedPages {
  explicit SavedPages(const Archive& arc) : pageOfEntry(arc.Entries.size(), -1) {
    const std::vector<uint32_t>& rank = arc.search().rank;
    std::vector<uint32_t> byURL(arc.Entries.size());
    // Inverts the ranking: rank[e] is entry e's position in URL order, byURL[p] the entry at
    // position p. Ranks {2, 0, 1} give byURL {1, 2, 0}. This yields sorted entries without
    // comparing URLs.
    for (size_t e = 0; e < byURL.size(); ++e) byURL[rank[e]] = static_cast<uint32_t>(e);
    std::vector<const std::string*> others;
    // When the counts agree, every completed URL has an entry and the lookups below can be
    // skipped.
    if (arc.Completed.size() > static_cast<size_t>(arc.CompletedEntries)) {
      for (const std::string& url : arc.Completed) {
        if (!arc.EntryIndex.count(url)) others.push_back(&url);
      }
      std::sort(others.begin(), others.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    }
    urls.reserve(arc.Completed.size());
    entryOf.reserve(arc.Completed.size());
    size_t next = 0;  // the next URL of `others`
    // Merge step of two sorted lists: appends the URLs without an entry that sort before `url`, or
    // all that remain for null. With entries a, d and others b, e, the calls produce a, b, d, e.
    // `next` keeps its place between calls, so the entries must be visited in ascending order.
    auto addOthersBefore = [&](const std::string* url) {
      for (; next < others.size() && (!url || *others[next] < *url); ++next) {
        withoutEntry.emplace(*others[next], static_cast<uint32_t>(urls.size()));
        urls.push_back(others[next]);
        entryOf.push_back(-1);
      }
    };
    for (uint32_t e : byURL) {
      const Entry& entry = arc.Entries[e];
      // Pending entries keep -1 in pageOfEntry and get no page number.
      if (!entry.saved) continue;
      addOthersBefore(&entry.url);
      pageOfEntry[e] = static_cast<int64_t>(urls.size());
      urls.push_back(&entry.url);
      entryOf.push_back(e);
    }
    // Flushes the URLs that sort after the last saved entry; without it they would be missing from
    // the totals.
    addOthersBefore(nullptr);
  }
  // The number of a saved page by its entry (-1 for none) and URL; -1 for another URL.
  int64_t find(int64_t entry, std::string_view canonical) const {
    // An entry number settles the answer alone, including -1 for a pending entry; the URL is
    // looked at only for pages without an entry.
    if (entry >= 0) return pageOfEntry[static_cast<size_t>(entry)];
    if (withoutEntry.empty()) return -1;
    auto it = withoutEntry.find(canonical);
    return it == withoutEntry.end() ? -1 : static_cast<int64_t>(it->second);
  }
  int64_t find(const Archive& arc, std::string_view canonical) const {
    auto it = arc.EntryIndex.find(std::string(canonical));
    return find(it == arc.EntryIndex.end() ? -1 : static_cast<int64_t>(it->second), canonical);
  }
  std::vector<int64_t> pageOfEntry;
  std::unordered_map<std::string_view, uint32_t> withoutEntry;
  std::vector<const std::string*> urls;  // ascending
  std::vector<int64_t> entryOf;
};

// The initial-display record of each saved page, from the facts the records'
// text index keeps: the same choice as forEachPrimaryRecord without decoding.
std::vector<std::optional<PrimaryRef>> primaryRefs(const Archive& arc, const SavedPages& pages) {
  std::vector<std::optional<PrimaryRef>> out(pages.urls.size());
  // Holding the shared pointer keeps this index alive for the whole loop.
  std::shared_ptr<const RecordTextIndex> document = arc.textIndexes().document;
  const std::vector<int32_t>& entries = arc.RecordEntries();
  for (size_t i = 0; i < document->records(); ++i) {
    uint8_t f = document->facts(i);
    // Both bits are needed: the record must be decodable and be an initial display. Skipping it
    // leaves the page open for a later record.
    if (!(f & kRecordDecodes) || !(f & kRecordInitial)) continue;
    // A record beyond the end of RecordURLs has no URL to offer, but its entry number can still
    // place it.
    std::string_view url = i < arc.RecordURLs.size() ? std::string_view(arc.RecordURLs[i]) : std::string_view();
    int64_t n = pages.find(entries[i], url);
    // The first match wins, so later records of the same page are passed over.
    if (n < 0 || out[static_cast<size_t>(n)]) continue;
    out[static_cast<size_t>(n)] = PrimaryRef{RecordOrigin::Document, i, f};
  }
  // Runs after the document records, so a collected record serves only pages that have none there.
  // These records are already in memory and their facts are computed on the spot. Branch log
  // records are not consulted.
  for (size_t i = 0; i < arc.DeltaRecords.size(); ++i) {
    const Record& r = arc.DeltaRecords[i];
    if (!isInitialBranch(r.branch)) continue;
    int64_t n = pages.find(arc, canonicalURLView(r.url));
    if (n < 0 || out[static_cast<size_t>(n)]) continue;
    out[static_cast<size_t>(n)] = PrimaryRef{RecordOrigin::Collected, i, recordFacts(r)};
  }
  return out;
}

// The rank is used as the listing order, as the index into the counts array and as the filter
// value, so the three uses must change together. Any other text ranks as local-pass, which is why
// qualityReport validates the grade first.
int gradeRank(std::string_view grade) {
  if (grade == kMissingInitial) return 0;
  if (grade == kAttention) return 1;
  return 2;
}

}  // namespace

std::unordered_map<std::string, Record> primaryRecords(const Archive& arc) {
  std::unordered_map<std::string, Record> out;
  CompletedIndex pages(arc);
  // Copies each record, so the result does not depend on the archive's lifetime. The walk yields
  // at most one record per page, so no emplace meets an existing key.
  forEachPrimaryRecord(arc, pages, [&](const Record& r, uint32_t n) { out.emplace(*pages.urls[n], r); });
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
  // Checked before the null archive, so a bad grade is refused in either case.
  if (!grade.empty() && std::find(kGrades.begin(), kGrades.end(), grade) == kGrades.end()) {
    return Error::msg("不正な品質分類です");
  }
  QualityReport report;
  report.Note = kQualityNote;
  // Puts all three grades into the map up front, so the JSON lists them with zeros even when there
  // is no archive.
  for (std::string_view g : {kAttention, kLocalPass, kMissingInitial}) report.Counts[std::string(g)] = 0;
  if (!arc) return report;

  SavedPages pages(*arc);
  std::vector<std::optional<PrimaryRef>> primary = primaryRefs(*arc, pages);
  // The latest text recheck of each page: greatest time, the later one on a tie.
  std::vector<const TextRecheckAudit*> latestRecheck(pages.urls.size());
  for (const auto* list : {&arc->TextRechecks, &arc->AddedTextRechecks}) {
    for (const TextRecheckAudit& a : *list) {
      // Audits may be stored under another spelling of the URL, such as one with a trailing slash,
      // hence the canonical form.
      int64_t n = pages.find(*arc, canonicalURLView(a.url));
      if (n < 0) continue;
      // A reference to the vector's slot, so the assignment below updates the page's entry.
      const TextRecheckAudit*& latest = latestRecheck[static_cast<size_t>(n)];
      if (!latest || a.at >= latest->at) latest = &a;
    }
  }
  AuditIndex audits(arc);

  // The linking source pages of each saved page, in one pass over them.
  std::vector<int64_t> sourceCounts(pages.urls.size());
  for (const auto& [url, sources] : arc->SourceEvents()) {
    auto it = arc->EntryIndex.find(url);
    int64_t n = pages.find(it == arc->EntryIndex.end() ? -1 : static_cast<int64_t>(it->second), url);
    if (n >= 0) sourceCounts[static_cast<size_t>(n)] = static_cast<int64_t>(sources.size());
  }
  // With many pages this runs on two threads at once, so whatever it calls must tolerate
  // concurrent use.
  auto branchClass = [&](const std::string& url) -> std::string {
    const PageAudits& p = audits.page(url);
    // A page without branch audits is unexamined; classifying it would build its explanation too.
    return p.branch.empty() ? std::string(kUnexamined) : classifyBranchEvidence(p).Status;
  };
  auto branchFlagged = [](std::string_view c) { return c == "control-issue" || c == "content-diff"; };
  auto recheckFlagged = [&](size_t n) { return latestRecheck[n] && latestRecheck[n]->status != kTextMatch; };

  // The grade of every page from what decides it, on both cores for many
  // pages; the items themselves are built only for the requested page.
  std::vector<uint8_t> rank(pages.urls.size());
  // Covers the half-open range from..to and writes only rank[n] within it. The two threads
  // therefore touch separate elements; rank must stay a vector of bytes, as vector<bool> would
  // pack neighbouring pages into shared storage.
  auto gradePages = [&](size_t from, size_t to) {
    for (size_t n = from; n < to; ++n) {
      const std::string& url = *pages.urls[n];
      // Without a primary record the page is missing-initial whatever else is wrong with it. The
      // branch class comes last so that it is worked out only when nothing cheaper has already
      // decided the grade.
      bool attention = primary[n] && ((primary[n]->facts & kFlaggedFacts) || sourceCounts[n] == 0 ||
                                      recheckFlagged(n) || branchFlagged(branchClass(url)));
      rank[n] = static_cast<uint8_t>(gradeRank(!primary[n] ? kMissingInitial : attention ? kAttention : kLocalPass));
    }
  };
  if (pages.urls.size() < kParallelPages) {
    gradePages(0, pages.urls.size());
  } else {
    std::thread second(gradePages, pages.urls.size() / 2, pages.urls.size());
    gradePages(0, pages.urls.size() / 2);
    // The counts below read what the second thread wrote, so the join has to come first.
    second.join();
  }
  std::array<int64_t, 3> counts{};
  for (uint8_t r : rank) counts[r] += 1;
  report.Counts[std::string(kMissingInitial)] = counts[0];
  report.Counts[std::string(kAttention)] = counts[1];
  report.Counts[std::string(kLocalPass)] = counts[2];
  report.Total = report.Checked = static_cast<int64_t>(pages.urls.size());

  auto item = [&](size_t n) {
    QualityItem item;
    const std::string& url = *pages.urls[n];
    item.URL = url;
    item.SourceCount = sourceCounts[n];
    item.Branch = branchClass(url);
    if (const Entry* e = arc->entry(url)) item.Title = e->title;
    std::optional<Record> record;
    // The only place where the report decodes a record, once per listed item.
    if (primary[n]) record = storedRecord(*arc, primary[n]->origin, primary[n]->number);
    if (record) {
      const PrimarySummary s = summarize(*record);
      item.JPLines = s.jpLines;
      item.CapturedAt = s.capturedAt;
      // The record's event name stands in for a page without an entry or with an empty entry
      // title.
      if (item.Title.empty()) item.Title = s.event;
      item.Flags = s.flags;
      item.Grade = item.Flags.empty() ? kLocalPass : kAttention;
    } else {
      item.Grade = kMissingInitial;
      item.Flags.emplace_back("初期表示の本文レコードを確認できません");
    }
    auto flag = [&](std::string text) {
      item.Flags.push_back(std::move(text));
      // Only a pass is lowered. A missing-initial page keeps its grade however many flags it
      // collects.
      if (item.Grade == kLocalPass) item.Grade = kAttention;
    };
    if (item.SourceCount == 0) flag("掲載元の対応が未確認");
    if (const TextRecheckAudit* t = latestRecheck[n]) {
      item.TextRechecked = true;
      if (recheckFlagged(n)) flag("本文再確認: " + std::string(firstRunes(t->status, kFlagCutRunes)));
    }
    if (branchFlagged(item.Branch)) flag("分岐監査: " + item.Branch);
    return item;
  };

  // Grade by grade, each in URL order (the pages' numbering).
  std::vector<uint32_t> order;
  order.reserve(pages.urls.size());
  // -1 stands for no filter; otherwise the rank of the one grade to list.
  int wanted = grade.empty() || grade == "all" ? -1 : gradeRank(grade);
  // One pass per rank over pages already in URL order gives the grouped order without a sort.
  for (int g = 0; g < 3; ++g) {
    if (wanted >= 0 && g != wanted) continue;
    for (size_t n = 0; n < pages.urls.size(); ++n) {
      if (rank[n] == g) order.push_back(static_cast<uint32_t>(n));
    }
  }
  // Clamped while still signed, since a negative offset would become a huge index after the cast.
  // An offset past the end gives an empty page, not an error.
  size_t from = static_cast<size_t>(std::clamp<int64_t>(offset, 0, static_cast<int64_t>(order.size())));
  size_t to = std::min(order.size(), from + static_cast<size_t>(pageLimit(limit)));
  for (size_t k = from; k < to; ++k) report.Items.push_back(item(order[k]));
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
  // For offset INT64_MAX the remaining room is 0, so `to` equals `from` and nothing is listed,
  // while the total is still counted.
  int64_t to = from + std::min<int64_t>(pageLimit(limit), INT64_MAX - from);  // no overflow at the top
  auto branchPasses = [&](const std::string& b) {
    if (branch.empty() || branch == "all") return true;
    // The "表示中" filter takes in all initial-display labels, the empty one included, whereas "初期表示"
    // goes on to the exact comparison and matches only itself.
    if (branch == kBranchInitial) return isInitialBranch(b);
    return b == branch;
  };

  RecordWalk walk;
  walk.wanted = [&](std::string_view c) { return c == canonical; };
  forEachStoredRecord(*arc, walk, [&](const Record& r, std::string_view, RecordOrigin origin) {
    if (!branchPasses(r.branch)) return;
    // Filters first, then counts, then pages. The walk must therefore run to the end even after
    // the page is full, because total covers all passing lines.
    auto list = [&](const std::string& line, std::string_view who, std::string_view confidence, std::string_view kind) {
      if (line.empty()) return;
      if (!speakerFilter.empty() && !lowerContains(who, speakerFilter)) return;
      if (!textFilter.empty() && !lowerContains(line, textFilter)) return;
      // The zero-based position among the passing lines; empty and filtered lines use up no
      // position.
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
    // Raw lines are used only when the record has no utterances, so no line is listed from both.
    // Their speaker is empty, so any speaker filter drops them.
    if (r.utterances.empty()) {
      for (const std::string& line : r.jpLines) list(line, "", "話者未特定（独立監査待ち）", "unattributed");
      return;
    }
    // The fallback string is a temporary that lives until the call returns, long enough because
    // the line copies the speaker.
    for (const Utterance& u : r.utterances) list(u.text, u.speaker.value_or(""), u.confidence, u.type);
  });
  return out;
}

}  // namespace tov
