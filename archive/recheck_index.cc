#include "archive/recheck_index.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/urls.h"

namespace tov {
namespace {

constexpr std::string_view kEvidenceClasses[] = {"content-diff", "control-issue", "no-visible-controls",
                                                 "single-control", "unexamined",   "verified"};
constexpr int kModes = 3;
constexpr int kScores = 128;  // scores fit in int8_t
constexpr uint32_t kNoEntry = UINT32_MAX;

CoverageCounts zeroCoverage() {
  CoverageCounts c;
  for (std::string_view k : kEvidenceClasses) c[std::string(k)] = 0;
  return c;
}

// The class a page has when `a` is its latest branch audit.
std::string classOf(const BranchAuditDelta& a) {
  PageAudits p;
  p.branch.push_back(&a);
  return classifyBranchEvidence(p).Status;
}

// A page's audits by position (branch audits and text rechecks numbered
// document first, then added), so they survive the growth of the lists.
struct PageRefs {
  std::vector<uint32_t> branch, text;
  uint16_t legacyOutcomes = 0;
};

class RecheckIndex {
 public:
  std::mutex mu;

  // Brings the index up to `arc`. REQUIRES: mu held.
  void update(const Archive& arc) {
    if (!built_) return build(arc);
    if (!usable_) return;
    if (arc.Added.size() == added_ && arc.AddedBranchAudits.size() == branch_ &&
        arc.AddedTextRechecks.size() == text_) {
      return;
    }
    extend(arc);
  }

  bool usable() const { return usable_; }

  RecheckCounts counts(const Archive& arc) const {
    RecheckCounts c;
    c.completed = static_cast<int64_t>(arc.Completed.size());
    c.branchPending = pending_[0];
    c.textPending = pending_[1];
    c.combinedPending = pending_[2];
    c.branchKnownChoices = knownChoices_;
    return c;
  }

  const CoverageCounts& coverage() const { return coverage_; }

  EligibleList candidates(const Archive& arc, int mode, size_t limit) const {
    EligibleList out;
    out.total = static_cast<size_t>(pending_[mode]);
    // Plan order is by score, then queue order: each score's items are
    // found by one walk of the queue that stops once all are found.
    for (int s = 0; s < kScores && out.pages.size() < limit; ++s) {
      int64_t left = scoreCount_[mode][s];
      for (size_t pos = 0; left > 0 && pos < itemEntry_.size() && out.pages.size() < limit; ++pos) {
        uint32_t e = itemEntry_[pos];
        if (standing_[e].score[mode] != s) continue;
        --left;
        const Item& item = arc.Queue[pos];
        const std::string& url = arc.Entries[e].url;
        out.pages.push_back({item, pageCandidate(&arc, url, audits(arc, e), mode, item.title)});
      }
    }
    return out;
  }

 private:
  void build(const Archive& arc) {
    built_ = true;
    const size_t entries = arc.Entries.size();
    // Queue positions → entries: the loader makes the entries in first-seen
    // queue order, so only a URL queued again needs a lookup.
    itemEntry_.reserve(arc.Queue.size());
    entryItems_.assign(entries, 0);
    size_t next = 0;
    std::string lookup;
    for (const Item& item : arc.Queue) {
      std::string_view canonical = canonicalURLView(item.url);
      uint32_t e = kNoEntry;
      if (next < entries && arc.Entries[next].url == canonical) {
        e = static_cast<uint32_t>(next++);
      } else {
        lookup.assign(canonical);
        auto it = arc.EntryIndex.find(lookup);
        if (it != arc.EntryIndex.end()) e = static_cast<uint32_t>(it->second);
      }
      // Every queue URL has an entry; should one not, the plain walks answer.
      if (e == kNoEntry) {
        usable_ = false;
        return;
      }
      itemEntry_.push_back(e);
      ++entryItems_[e];
    }

    AuditIndex index(&arc);
    standing_.assign(entries, PageStanding{});
    for (uint32_t e = 0; e < entries; ++e) {
      const PageAudits& p = index.page(arc.Entries[e].url);
      if (!p.branch.empty() || !p.text.empty() || p.legacyOutcomes) {
        PageRefs& r = refs_[e];
        for (const BranchAuditDelta* a : p.branch) r.branch.push_back(branchPosition(arc, a));
        for (const TextRecheckAudit* a : p.text) r.text.push_back(textPosition(arc, a));
        r.legacyOutcomes = p.legacyOutcomes;
      }
      if (entryItems_[e] > 0 && arc.Entries[e].saved) count(e, pageStanding(&arc, arc.Entries[e].url, p), +1);
    }
    for (const auto* list : {&arc.BranchAudits, &arc.AddedBranchAudits}) {
      for (const BranchAuditDelta& a : *list) latestClass_[canonicalURL(a.url)] = classOf(a);
    }
    mark(arc);
    countCoverage(arc);
  }

  // Files what the archive observed since the last update and judges the
  // pages it touched again.
  void extend(const Archive& arc) {
    std::unordered_set<uint32_t> touched;
    auto entryOf = [&](const std::string& url) {
      auto it = arc.EntryIndex.find(canonicalURL(url));
      return it == arc.EntryIndex.end() ? kNoEntry : static_cast<uint32_t>(it->second);
    };
    for (size_t i = added_; i < arc.Added.size(); ++i) {
      if (uint32_t e = entryOf(arc.Added[i].url); e != kNoEntry) touched.insert(e);
    }
    for (size_t i = branch_; i < arc.AddedBranchAudits.size(); ++i) {
      const BranchAuditDelta& a = arc.AddedBranchAudits[i];
      latestClass_[canonicalURL(a.url)] = classOf(a);
      if (uint32_t e = entryOf(a.url); e != kNoEntry) {
        refs_[e].branch.push_back(static_cast<uint32_t>(arc.BranchAudits.size() + i));
        touched.insert(e);
      }
    }
    for (size_t i = text_; i < arc.AddedTextRechecks.size(); ++i) {
      if (uint32_t e = entryOf(arc.AddedTextRechecks[i].url); e != kNoEntry) {
        refs_[e].text.push_back(static_cast<uint32_t>(arc.TextRechecks.size() + i));
        touched.insert(e);
      }
    }
    for (uint32_t e : touched) {
      if (entryItems_[e] == 0) continue;
      count(e, standing_[e], -1);
      PageStanding now;
      if (arc.Entries[e].saved) now = pageStanding(&arc, arc.Entries[e].url, audits(arc, e));
      count(e, now, +1);
    }
    mark(arc);
    countCoverage(arc);
  }

  // Adds (sign +1) or takes away (-1) an entry's standing, once per queue
  // item that names it; +1 also stores it.
  void count(uint32_t e, const PageStanding& s, int sign) {
    const int64_t n = sign * static_cast<int64_t>(entryItems_[e]);
    for (int m = 0; m < kModes; ++m) {
      if (s.score[m] < 0) continue;
      pending_[m] += n;
      scoreCount_[m][s.score[m]] += n;
    }
    if (s.score[0] >= 0 && s.knownChoices) knownChoices_ += n;
    if (sign > 0) standing_[e] = s;
  }

  void countCoverage(const Archive& arc) {
    coverage_ = zeroCoverage();
    int64_t audited = 0;
    for (const auto& [url, status] : latestClass_) {
      if (!arc.Completed.count(url)) continue;
      ++coverage_[status];
      ++audited;
    }
    coverage_["unexamined"] += static_cast<int64_t>(arc.Completed.size()) - audited;
  }

  void mark(const Archive& arc) {
    added_ = arc.Added.size();
    branch_ = arc.AddedBranchAudits.size();
    text_ = arc.AddedTextRechecks.size();
  }

  static uint32_t branchPosition(const Archive& arc, const BranchAuditDelta* a) {
    if (!arc.BranchAudits.empty() && a >= arc.BranchAudits.data() && a < arc.BranchAudits.data() + arc.BranchAudits.size()) {
      return static_cast<uint32_t>(a - arc.BranchAudits.data());
    }
    return static_cast<uint32_t>(arc.BranchAudits.size() + (a - arc.AddedBranchAudits.data()));
  }
  static uint32_t textPosition(const Archive& arc, const TextRecheckAudit* a) {
    if (!arc.TextRechecks.empty() && a >= arc.TextRechecks.data() && a < arc.TextRechecks.data() + arc.TextRechecks.size()) {
      return static_cast<uint32_t>(a - arc.TextRechecks.data());
    }
    return static_cast<uint32_t>(arc.TextRechecks.size() + (a - arc.AddedTextRechecks.data()));
  }

  // The audits of entry `e` as the rules read them; valid while the lock is held.
  PageAudits audits(const Archive& arc, uint32_t e) const {
    PageAudits p;
    auto it = refs_.find(e);
    if (it == refs_.end()) return p;
    const size_t docBranch = arc.BranchAudits.size(), docText = arc.TextRechecks.size();
    for (uint32_t i : it->second.branch) {
      p.branch.push_back(i < docBranch ? &arc.BranchAudits[i] : &arc.AddedBranchAudits[i - docBranch]);
    }
    for (uint32_t i : it->second.text) {
      p.text.push_back(i < docText ? &arc.TextRechecks[i] : &arc.AddedTextRechecks[i - docText]);
    }
    p.legacyOutcomes = it->second.legacyOutcomes;
    return p;
  }

  bool built_ = false;
  bool usable_ = true;
  size_t added_ = 0, branch_ = 0, text_ = 0;   // the archive's observations when last updated
  std::vector<uint32_t> itemEntry_;            // queue position → entry
  std::vector<uint32_t> entryItems_;           // entry → queue items naming it
  std::vector<PageStanding> standing_;         // entry → standing (all -1 unless saved and queued)
  std::unordered_map<uint32_t, PageRefs> refs_;  // entries with audits or legacy records
  int64_t pending_[kModes] = {};
  int64_t knownChoices_ = 0;
  std::array<std::array<int64_t, kScores>, kModes> scoreCount_{};  // weighted items per score
  std::unordered_map<std::string, std::string> latestClass_;     // audited URL → class of its latest audit
  CoverageCounts coverage_;
};

// The index of `arc`, up to date, with its lock held; null when the plain
// walks must answer.
struct LockedIndex {
  std::unique_lock<std::mutex> lock;
  RecheckIndex* index = nullptr;
};
LockedIndex lockedIndex(const Archive& arc) {
  RecheckIndex& index = arc.derived.get<RecheckIndex>();
  LockedIndex out{std::unique_lock(index.mu), &index};
  index.update(arc);
  if (!index.usable()) out.index = nullptr;
  return out;
}

}  // namespace

CoverageCounts savedCoverage(const Archive* arc) {
  CoverageCounts c = zeroCoverage();
  if (!arc) return c;
  // A saved page without branch audits is unexamined; the others are
  // classified by their latest audit, so only the audited pages are visited.
  std::unordered_map<std::string_view, const BranchAuditDelta*> latest;
  for (const auto* list : {&arc->BranchAudits, &arc->AddedBranchAudits}) {
    for (const BranchAuditDelta& a : *list) latest[canonicalURLView(a.url)] = &a;
  }
  int64_t audited = 0;
  std::string lookup;
  for (const auto& [url, a] : latest) {
    lookup.assign(url);
    if (!arc->Completed.count(lookup)) continue;
    ++c[classOf(*a)];
    ++audited;
  }
  c["unexamined"] += static_cast<int64_t>(arc->Completed.size()) - audited;
  return c;
}

EligibleList indexedCandidates(const Archive* arc, std::string_view mode, size_t limit) {
  int m = recheckModeIndex(mode);
  if (!arc || m < 0) return {};
  LockedIndex li = lockedIndex(*arc);
  if (!li.index) return recheckCandidates(arc, mode, limit);
  return li.index->candidates(*arc, m, limit);
}

std::vector<Item> indexedEligible(const Archive* arc, std::string_view mode, size_t limit) {
  std::vector<Item> out;
  for (EligiblePage& p : indexedCandidates(arc, mode, limit).pages) out.push_back(std::move(p.item));
  return out;
}

RecheckCounts indexedCounts(const Archive* arc) {
  if (!arc) return {};
  LockedIndex li = lockedIndex(*arc);
  if (!li.index) return recheckCounts(arc);
  return li.index->counts(*arc);
}

CoverageCounts indexedCoverage(const Archive* arc) {
  if (!arc) return zeroCoverage();
  LockedIndex li = lockedIndex(*arc);
  if (!li.index) return savedCoverage(arc);
  return li.index->coverage();
}

}  // namespace tov
