/*
 * Decides which collected pages are due for a branch, text or combined recheck, and with what
 * priority and reason. The audits and legacy outcome numbers of a page are gathered into
 * PageAudits, by a scan for a single page or through AuditIndex when the whole queue is walked.
 * PageRules then tests eligibility and picks a Verdict, and display texts are built from that
 * last. The gathered audits are pointers into the archive, so its audit lists must stay unchanged
 * while these objects are in use.
 */
#include "archive/recheck_eligibility.h"

#include <algorithm>
#include <bit>
#include <charconv>

#include "archive/legacy_omissions.h"
#include "archive/status_texts.h"
#include "core/text.h"
#include "core/urls.h"

namespace tov {
namespace {

// Audit statuses are compared as whole strings, so these must equal the stored text byte for byte.
constexpr std::string_view kAllCaptured = kAllBranchesConfirmed;
constexpr std::string_view kContentDiff = "抽出差分・要確認";
constexpr std::string_view kUnverified = "分岐未検証";
constexpr std::string_view kNoControls = kNoVisibleBranches;
constexpr std::string_view kTextMatch = "本文一致";
constexpr std::string_view kTextDiff = "本文差分・要確認";
// Separates the URL from the outcome number in the keys of LegacyByBranch, as in "<url>|結果3".
constexpr std::string_view kLegacyKeyInfix = "|結果";

// The integer at the start of `s` (an optional sign, then digits).
std::optional<int> leadingInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text after the digits is ignored, so "3abc" gives 3; no digits or a number too large for int
  // gives nothing.
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// Adds the outcome number a legacy key names after "<url>|結果" at `at`.
void addLegacyNumber(std::string_view key, size_t at, PageAudits* p) {
  auto n = leadingInt(key.substr(at + kLegacyKeyInfix.size()));
  // Outcome n sets bit n: outcomes 1 and 3 give 2 + 8 = 10. A repeated number changes nothing, so
  // the mask counts distinct outcomes, and numbers outside 1..12 are dropped.
  if (n && *n >= 1 && *n <= 12) p->legacyOutcomes |= static_cast<uint16_t>(1u << *n);
}

// The outcome number of a branch label "結果N" with N positive.
std::optional<int> outcomeOfBranch(std::string_view branch) {
  static constexpr std::string_view kPrefix = "結果";
  if (!startsWith(branch, kPrefix)) return std::nullopt;
  auto n = leadingInt(branch.substr(kPrefix.size()));
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// Looks through the page's whole audit history, whereas evidenceOf judges by the latest audit
// alone. A page once fully captured therefore keeps that status here after a later, weaker audit.
bool hasStatus(const PageAudits& p, std::string_view status) {
  for (const BranchAuditDelta* a : p.branch) {
    if (a->status == status) return true;
  }
  return false;
}

// Marks inside notes record that a certain recheck has visited the page, which is how the
// eligibility rules avoid offering it again.
bool anyNoteContains(const PageAudits& p, std::string_view mark) {
  for (const BranchAuditDelta* a : p.branch) {
    if (contains(a->note, mark)) return true;
  }
  return false;
}

// True when at least one text audit of the page was made by one of the given parser versions.
bool anyParser(const PageAudits& p, std::initializer_list<std::string_view> versions) {
  for (const TextRecheckAudit* a : p.text) {
    for (std::string_view v : versions) {
      if (a->parserVersion == v) return true;
    }
  }
  return false;
}

// An old mismatch still counts after a later match, because every text audit is examined.
bool anyTextMismatch(const PageAudits& p) {
  for (const TextRecheckAudit* a : p.text) {
    if (a->status != kTextMatch) return true;
  }
  return false;
}

// The latest text audit reported lost lines of an older parser.
bool latestLostLines(const PageAudits& p) {
  if (p.text.empty()) return false;
  const TextRecheckAudit& a = *p.text.back();
  // A difference alone is not enough: 40 original lines and 35 observed qualify, 40 and 42 do not.
  return a.status == kTextDiff && a.observed && a.observedLines < a.originalLines;
}

// The numeric values are used as indexes into PageStanding's scores and are returned by
// recheckModeIndex, so reordering them changes what callers see.
enum class Mode { kBranch, kText, kCombined };

std::optional<Mode> parseMode(std::string_view mode) {
  if (mode == "branch") return Mode::kBranch;
  if (mode == "text") return Mode::kText;
  if (mode == "combined") return Mode::kCombined;
  return std::nullopt;
}

// The six evidence classes, in the order of kEvidenceText.
enum class Evidence { kUnexamined, kVerified, kContentDiff, kNoControls, kSingleControl, kControlIssue };

struct EvidenceText {
  std::string_view status, label;
};
// classifyBranchEvidence indexes this table with the enum value, so rows and enumerators must be
// moved together.
constexpr EvidenceText kEvidenceText[] = {
    {"unexamined", "可視分岐は未確認"},          {"verified", "可視分岐を取得済み"},
    {"content-diff", "分岐取得済み・本文差分あり"}, {"no-visible-controls", "結果ボタン0件・未検証"},
    {"single-control", "結果ボタン1件・未検証"},    {"control-issue", "操作・表示の確認が必要"},
};

// The class of the latest branch audit.
Evidence evidenceOf(const PageAudits& p) {
  if (p.branch.empty()) return Evidence::kUnexamined;
  // The last element is the latest audit because both ways of gathering append the document's
  // audits before the added ones.
  const BranchAuditDelta& a = *p.branch.back();
  if (a.status == kAllCaptured) return Evidence::kVerified;
  if (a.status == kContentDiff) return Evidence::kContentDiff;
  // Two forms mean that no control was seen: the dedicated status, or an unverified audit that
  // expected no outcomes and says so in its note.
  if (a.status == kNoControls ||
      (a.status == kUnverified && a.expectedOutcomes.empty() && contains(a.note, "可視Outcomeが見つかりません"))) {
    return Evidence::kNoControls;
  }
  // The count and the note must agree; an unverified audit with one expected outcome but another
  // note falls through to the control issue.
  if (a.status == kUnverified && a.expectedOutcomes.size() == 1 && contains(a.note, "結果ボタンが1件")) {
    return Evidence::kSingleControl;
  }
  // Catches every remaining status, including one unknown here, so an unfamiliar audit asks for a
  // check instead of passing as verified.
  return Evidence::kControlIssue;
}

// A page's priority, score and reason for one mode, without building texts.
struct Verdict {
  std::string_view priority;
  // Lower scores come first in the candidate list.
  int score = 0;
  std::string_view reason;
  bool counted = false;  // `reason` is a format of the number of legacy outcomes
};

// One page under the rules; the legacy comparison, the one costly test,
// runs at most once.
class PageRules {
 public:
  // Keeps a view of the URL and a reference to the audits without copying, so both must outlive
  // this object.
  PageRules(const Archive* arc, std::string_view url, const PageAudits& p) : arc_(arc), url_(url), p_(p) {}

  const PageAudits& audits() const { return p_; }

  // Eligibility and verdict both ask this question, so the first answer is kept for the life of
  // the object.
  bool legacyOmissions() {
    if (!omissions_) omissions_ = findOmissions();
    return *omissions_;
  }

  bool branchEligible() {
    // A batch mark closes the page for branch mode even when legacy omissions remain.
    if (anyNoteContains(p_, kBranchBatchMark)) return false;
    // Without a fully captured audit the page is due at once and the costly comparison is skipped;
    // with one, it is due only if that audit's text lacks something from the legacy record.
    return !hasStatus(p_, kAllCaptured) || legacyOmissions();
  }

  bool textEligible() const {
    // A page never text-audited is due. An audited one gets another turn only if its latest audit
    // lost lines and neither current parser has examined it yet, so that retry happens once.
    return p_.text.empty() || (!anyParser(p_, {kTextRecheckParser, kCombinedRecheckParser}) && latestLostLines(p_));
  }

  bool combinedAudited() const {
    // Both halves are required: a text audit by the combined parser and a branch note with the
    // combined mark. A page with just one of them stays open.
    return anyParser(p_, {kCombinedRecheckParser}) && anyNoteContains(p_, kCombinedMark);
  }

  // The review rules of the combined recheck, for a collected page.
  bool combinedReviewRules() {
    // The cheap mismatch test goes first, so a page that has one skips the legacy comparison.
    if (anyTextMismatch(p_) || legacyOmissions()) return true;
    Evidence e = evidenceOf(p_);
    if (e == Evidence::kContentDiff || e == Evidence::kControlIssue) return true;
    // Several known outcomes with no fully captured audit on record mean that the branches were
    // never confirmed. A single legacy outcome does not trigger this.
    return p_.legacyCount() > 1 && !hasStatus(p_, kAllCaptured);
  }

  bool eligible(Mode m) {
    switch (m) {
      case Mode::kBranch: return branchEligible();
      case Mode::kText: return textEligible();
      // The audited test comes first, so a finished page is ruled out before the costlier review
      // rules run.
      case Mode::kCombined: return !combinedAudited() && combinedReviewRules();
    }
    return false;
  }

  // Runs from the strongest reason to the weakest and returns the first that holds, so a page with
  // both omissions and a text mismatch scores 0, not 5. An eligible page reaches the last line
  // through the rule on several legacy outcomes.
  Verdict combinedVerdict() {
    if (legacyOmissions()) return {"最優先", 0, "既存分岐と新観測の本文・選択肢が不一致"};
    if (anyTextMismatch(p_)) return {"最優先", 5, "本文比較で差分または比較元不足を検出"};
    Evidence e = evidenceOf(p_);
    if (e == Evidence::kControlIssue) return {"高", 10, "前回の分岐操作・表示を確認できなかった"};
    if (e == Evidence::kContentDiff) return {"高", 12, "以前の分岐監査で抽出差分を記録"};
    return {"高", 20, "旧版に複数結果があり、分岐内容の監査が未完了"};
  }

  Verdict textVerdict() const {
    // Repeats the retry condition of textEligible, so an eligible page that misses it has no text
    // audit and gets the ordinary score.
    if (!anyParser(p_, {kTextRecheckParser, kCombinedRecheckParser}) && latestLostLines(p_)) {
      return {"最優先", 0, "旧解析で本文行が減ったため、新解析で1回再確認可能"};
    }
    return {"通常", 40, "初期本文の画面照合が未実施"};
  }

  Verdict branchVerdict() {
    if (legacyOmissions()) return {"最優先", 0, "新方式の保存本文に旧記録との差が残っています"};
    // The %d is filled in by candidate: legacy outcomes 1, 2 and 5 give a count of 3. This test
    // precedes the evidence classes, so known choices outrank whatever the latest audit saw.
    if (p_.legacyCount() > 1) return {"高", 10, "旧記録に%d種類の結果本文があります。可視切替を要検証", true};
    switch (evidenceOf(p_)) {
      case Evidence::kControlIssue: return {"高", 20, "前回は操作または表示条件を確認できませんでした"};
      case Evidence::kContentDiff: return {"高", 22, "以前の分岐監査で本文差分が確認されています"};
      case Evidence::kSingleControl: return {"低", 32, "結果ボタンを1件だけ観測。追加分岐の不存在は未証明"};
      case Evidence::kNoControls: return {"低", 35, "前回は可視結果ボタンが0件でした。分岐の不在は未証明"};
      // For an eligible page this means unexamined: a verified one is eligible only through
      // omissions, which returned above with score 0.
      default: return {"通常", 40, "可視分岐の初回監査が未実施"};
    }
  }

  Verdict verdict(Mode m) {
    switch (m) {
      case Mode::kCombined: return combinedVerdict();
      case Mode::kText: return textVerdict();
      case Mode::kBranch: break;
    }
    return branchVerdict();
  }

  // The scored page as the lists and the review plan show it.
  ReviewCandidate candidate(const Verdict& v, std::string_view title) const {
    ReviewCandidate c;
    c.URL = std::string(url_);
    c.Title = std::string(title);
    c.Priority = std::string(v.priority);
    c.Score = v.score;
    // Only a counted reason goes through format; the others are copied as they stand.
    c.Reason = v.counted ? format(v.reason, {p_.legacyCount()}) : std::string(v.reason);
    c.Coverage = classifyBranchEvidence(p_);
    return c;
  }

 private:
  bool findOmissions() const {
    std::string url;
    for (const BranchAuditDelta* a : p_.branch) {
      // Only fully captured audits are compared, since a partial one would lack text for other
      // reasons.
      if (a->status != kAllCaptured) continue;
      for (const Record& r : a->records) {
        auto n = outcomeOfBranch(r.branch);
        if (!n) continue;
        // The string is built once, when the first record with an outcome number needs it.
        if (url.empty()) url = std::string(url_);
        // The loader indexes every legacy record, so an outcome without an
        // index entry has nothing to compare with; skipping it spares the
        // comparison a scan of the document's records.
        if (!arc_->LegacyByBranch.count(url + std::string(kLegacyKeyInfix) + std::to_string(*n))) continue;
        // The first difference settles the answer. The tov:: prefix is needed because the member
        // function of the same name hides the free one.
        if (tov::legacyOmissions(arc_, url, *n, r).count > 0) return true;
      }
    }
    return false;
  }

  const Archive* arc_;
  std::string_view url_;
  const PageAudits& p_;
  // Empty until the comparison has run, which keeps "not asked yet" apart from "no omissions".
  std::optional<bool> omissions_;
};

const PageAudits& emptyPage() {
  // Static storage keeps the returned reference valid after the call, so a page without audits
  // needs no object of its own.
  static const PageAudits kEmpty;
  return kEmpty;
}

// Calls fn(item, canonical URL) for every queue item whose page is
// collected, in queue order. The loader makes one entry per distinct queue
// URL in first-seen order, so the walk follows the queue and the entries side
// by side and looks a URL up only when it is queued again; an entry's `saved`
// says whether its URL is collected.
template <class Fn>
void forEachCollectedItem(const Archive& arc, Fn&& fn) {
  // For a queue A, B, A, C and entries A, B, C, the second A differs from the expected C and is
  // looked up; next stays on C, which the fourth item then matches.
  size_t next = 0;
  std::string lookup;
  for (const Item& item : arc.Queue) {
    std::string_view canonical = canonicalURLView(item.url);
    const Entry* e = nullptr;
    if (next < arc.Entries.size() && arc.Entries[next].url == canonical) {
      e = &arc.Entries[next++];
    } else {
      lookup.assign(canonical);
      e = arc.entry(lookup);
    }
    // e can be null only after the lookup branch, so lookup then holds this item's URL.
    if (e ? e->saved : arc.Completed.count(lookup) > 0) fn(item, canonical);
  }
}

// The rules for one page found by scanning, with its storage.
struct ScannedPage {
  ScannedPage(const Archive* arc, std::string_view canonical)
      : audits(pageAudits(arc, canonical)), rules(arc, canonical, audits) {}
  // Must be declared before rules, which takes a reference to it during construction. A copied
  // ScannedPage would still refer to the audits of the original.
  PageAudits audits;
  PageRules rules;
};

}  // namespace

void toJson(JsonWriter& w, const ReviewCoverage& c) {
  w.beginObject()
      .field("status", c.Status)
      .field("label", c.Label)
      .field("reason", c.Reason)
      .field("expected", c.Expected)
      .field("captured", c.Captured);
  // The key is left out for a page without an audit time, such as one never audited.
  if (!c.AuditedAt.empty()) w.field("auditedAt", c.AuditedAt);
  w.endObject();
}

void toJson(JsonWriter& w, const ReviewCandidate& c) {
  w.beginObject()
      .field("url", c.URL)
      .field("title", c.Title)
      .field("priority", c.Priority)
      .field("score", c.Score)
      .field("reason", c.Reason)
      .key("coverage");
  toJson(w, c.Coverage);
  w.endObject();
}

std::vector<int> PageAudits::legacyNumbers() const {
  std::vector<int> out;
  // Walks the bits upwards, so the numbers come out ascending: a mask of 10 gives 1 and 3.
  for (int n = 1; n <= 12; ++n) {
    if (legacyOutcomes & (1u << n)) out.push_back(n);
  }
  return out;
}

int PageAudits::legacyCount() const { return std::popcount(legacyOutcomes); }

// Scans every audit and legacy key of the archive, which suits a question about one page; walks
// over the queue use AuditIndex to avoid repeating this for each URL.
PageAudits pageAudits(const Archive* arc, std::string_view canonical) {
  PageAudits p;
  if (!arc) return p;
  for (const auto* list : {&arc->BranchAudits, &arc->AddedBranchAudits}) {
    for (const BranchAuditDelta& a : *list) {
      if (canonicalURLView(a.url) == canonical) p.branch.push_back(&a);
    }
  }
  for (const auto* list : {&arc->TextRechecks, &arc->AddedTextRechecks}) {
    for (const TextRecheckAudit& a : *list) {
      if (canonicalURLView(a.url) == canonical) p.text.push_back(&a);
    }
  }
  for (const auto& [key, raw] : arc->LegacyByBranch) {
    // The infix must follow the URL directly, so a key for ".../12" does not count for ".../1".
    // The prefix test runs first and ensures that the compare position lies within the key.
    if (startsWith(key, canonical) && key.compare(canonical.size(), kLegacyKeyInfix.size(), kLegacyKeyInfix) == 0) {
      addLegacyNumber(key, canonical.size(), &p);
    }
  }
  return p;
}

AuditIndex::AuditIndex(const Archive* arc) {
  if (!arc) return;
  // Estimates the pages needed as one for each audit and legacy key; pages that share a URL need
  // fewer.
  size_t most = arc->BranchAudits.size() + arc->AddedBranchAudits.size() + arc->TextRechecks.size() +
                arc->AddedTextRechecks.size() + arc->LegacyByBranch.size();
  // The size stays a power of two so that a mask can replace the modulo, and at least twice the
  // estimate so that probes are short: 20 becomes 64.
  size_t size = 16;
  while (size < 2 * most) size *= 2;
  slots_.assign(size, Slot{});
  pages_.reserve(most);
  keys_.reserve(most);
  for (const auto* list : {&arc->BranchAudits, &arc->AddedBranchAudits}) {
    for (const BranchAuditDelta& a : *list) add(canonicalURLView(a.url)).branch.push_back(&a);
  }
  for (const auto* list : {&arc->TextRechecks, &arc->AddedTextRechecks}) {
    for (const TextRecheckAudit& a : *list) add(canonicalURLView(a.url)).text.push_back(&a);
  }
  // A key counts for every URL it begins with followed by "|結果".
  for (const auto& [key, raw] : arc->LegacyByBranch) {
    std::string_view k = key;
    // Each hit is tried as the end of a URL. For "u|結果2" the page is "u" and the outcome 2.
    for (size_t at = k.find(kLegacyKeyInfix); at != std::string_view::npos; at = k.find(kLegacyKeyInfix, at + 1)) {
      addLegacyNumber(k, at, &add(k.substr(0, at)));
    }
  }
}

// Linear probing from the low hash bits, ending at an empty slot, so the table must keep at least
// one. A slot stores the page number plus one, with 0 for empty. The tag from the upper hash bits
// rejects most other URLs cheaply, but the key comparison decides.
const PageAudits* AuditIndex::find(std::string_view canonical, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask; slots_[i].page != 0; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.tag == tag && keys_[s.page - 1] == canonical) return &pages_[s.page - 1];
  }
  return nullptr;
}

PageAudits& AuditIndex::add(std::string_view canonical) {
  const size_t hash = std::hash<std::string_view>{}(canonical);
  // The cast only removes the const that find adds; the page belongs to this non-const index.
  if (const PageAudits* p = find(canonical, hash)) return const_cast<PageAudits&>(*p);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].page != 0) i = (i + 1) & mask;
  pages_.emplace_back();
  keys_.push_back(canonical);
  // The size after the append is the page number plus one: the first page stores 1 and is read
  // back at index 0. pages_ and keys_ must therefore grow together.
  slots_[i] = Slot{static_cast<uint32_t>(pages_.size()), static_cast<uint32_t>(hash >> 32)};
  return pages_.back();
}

const PageAudits& AuditIndex::page(std::string_view canonical) const {
  // An index built without an archive has no slots, and find would then compute its mask from a
  // size of zero.
  if (slots_.empty()) return emptyPage();
  const PageAudits* p = find(canonical, std::hash<std::string_view>{}(canonical));
  return p ? *p : emptyPage();
}

ReviewCoverage classifyBranchEvidence(const PageAudits& p) {
  ReviewCoverage c;
  const EvidenceText& text = kEvidenceText[static_cast<int>(evidenceOf(p))];
  c.Status = std::string(text.status);
  c.Label = std::string(text.label);
  // Without an audit the counts keep their defaults and a fixed reason says that this does not
  // prove the page has no branches.
  if (p.branch.empty()) {
    c.Reason = "まだ画面上の結果ボタンを監査した記録がありません。分岐なしとは判定しません。";
    return c;
  }
  const BranchAuditDelta& a = *p.branch.back();
  c.Reason = a.note;
  c.Expected = static_cast<int>(a.expectedOutcomes.size());
  c.Captured = static_cast<int>(a.capturedOutcomes.size());
  c.AuditedAt = a.at;
  return c;
}

ReviewCoverage classifyBranchEvidence(const Archive* arc, std::string_view canonical) {
  return classifyBranchEvidence(pageAudits(arc, canonical));
}

std::vector<int> branchLegacyNumbers(const Archive* arc, std::string_view canonical) {
  return pageAudits(arc, canonical).legacyNumbers();
}

bool branchHasLegacyOmissions(const Archive* arc, std::string_view canonical) {
  return ScannedPage(arc, canonical).rules.legacyOmissions();
}

bool auditedByBatch(const Archive* arc, std::string_view canonical) {
  // Applies the same mark test that closes a page in branchEligible.
  return anyNoteContains(pageAudits(arc, canonical), kBranchBatchMark);
}

bool combinedAudited(const Archive* arc, std::string_view canonical) {
  return ScannedPage(arc, canonical).rules.combinedAudited();
}

bool combinedReviewNeeded(const Archive* arc, std::string_view canonical) {
  // A page not yet collected needs no review. A finished combined audit is not considered here, so
  // the answer can stay true after one.
  if (!arc || !arc->Completed.count(std::string(canonical))) return false;
  return ScannedPage(arc, canonical).rules.combinedReviewRules();
}

ReviewCandidate combinedPriority(const Archive* arc, std::string_view title, std::string_view url) {
  ScannedPage page(arc, canonicalURLView(url));
  return page.rules.candidate(page.rules.combinedVerdict(), title);
}

ReviewCandidate reviewPriority(const Archive* arc, std::string_view title, std::string_view url,
                               std::string_view mode) {
  ScannedPage page(arc, canonicalURLView(url));
  // Every mode other than "text" gets the branch verdict; the combined one comes from
  // combinedPriority. Neither function tests eligibility.
  return page.rules.candidate(mode == "text" ? page.rules.textVerdict() : page.rules.branchVerdict(), title);
}

EligibleList recheckCandidates(const Archive* arc, std::string_view mode, size_t limit) {
  EligibleList out;
  std::optional<Mode> m = parseMode(mode);
  // A null archive or an unknown mode gives an empty list with a total of 0.
  if (!arc || !m) return out;
  // Every eligible page is scored; texts are built only for those returned.
  struct Scored {
    const Item* item;
    std::string_view url;
    const PageAudits* audits;
    Verdict verdict;
  };
  std::vector<Scored> scored;
  // Scored entries point into this index, so it has to live until the texts are built below.
  AuditIndex index(arc);
  forEachCollectedItem(*arc, [&](const Item& item, std::string_view url) {
    const PageAudits& audits = index.page(url);
    PageRules rules(arc, url, audits);
    if (rules.eligible(*m)) scored.push_back({&item, url, &audits, rules.verdict(*m)});
  });
  // Stability keeps queue order among pages with equal scores.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.verdict.score < b.verdict.score; });
  // Taken before the cut, so with 30 eligible pages and a limit of 10 the total is still 30.
  out.total = scored.size();
  scored.resize(std::min(limit, scored.size()));
  for (const Scored& s : scored) {
    // The fresh rules object does not repeat the legacy comparison, because candidate works from
    // the stored verdict.
    out.pages.push_back({*s.item, PageRules(arc, s.url, *s.audits).candidate(s.verdict, s.item->title)});
  }
  return out;
}

std::vector<Item> recheckEligible(const Archive* arc, std::string_view mode, size_t limit) {
  std::vector<Item> out;
  // Binding the loop to the member keeps the temporary list alive, so its items can be moved out.
  for (EligiblePage& p : recheckCandidates(arc, mode, limit).pages) out.push_back(std::move(p.item));
  return out;
}

RecheckCounts recheckCounts(const Archive* arc) {
  RecheckCounts c;
  if (!arc) return c;
  c.completed = static_cast<int64_t>(arc->Completed.size());
  // The lengths of the three lists, without scoring or sorting them.
  AuditIndex index(arc);
  // Counts queue items, so a collected URL queued twice adds twice here, while completed counts
  // the entries of Completed.
  forEachCollectedItem(*arc, [&](const Item&, std::string_view url) {
    // One rules object serves all the tests, so the branch and combined checks share a single
    // legacy comparison.
    PageRules rules(arc, url, index.page(url));
    if (rules.branchEligible()) {
      ++c.branchPending;
      if (rules.audits().legacyCount() > 1) ++c.branchKnownChoices;
    }
    if (rules.textEligible()) ++c.textPending;
    if (rules.eligible(Mode::kCombined)) ++c.combinedPending;
  });
  return c;
}

int recheckModeIndex(std::string_view mode) {
  std::optional<Mode> m = parseMode(mode);
  // -1 marks an unknown mode and must be ruled out before the result is used as an index.
  return m ? static_cast<int>(*m) : -1;
}

PageStanding pageStanding(const Archive* arc, std::string_view canonical, const PageAudits& p) {
  PageStanding s;
  PageRules rules(arc, canonical, p);
  for (Mode m : {Mode::kBranch, Mode::kText, Mode::kCombined}) {
    // A mode the page is not due for keeps the default score. The verdicts go no higher than 40,
    // which fits int8_t.
    if (rules.eligible(m)) s.score[static_cast<int>(m)] = static_cast<int8_t>(rules.verdict(m).score);
  }
  s.knownChoices = p.legacyCount() > 1;
  return s;
}

ReviewCandidate pageCandidate(const Archive* arc, std::string_view canonical, const PageAudits& p, int modeIndex,
                              std::string_view title) {
  PageRules rules(arc, canonical, p);
  // modeIndex is cast unchecked, so it must be 0, 1 or 2 as recheckModeIndex returns for a known
  // mode. Eligibility is left to the caller.
  return rules.candidate(rules.verdict(static_cast<Mode>(modeIndex)), title);
}

void toJson(JsonWriter& w, const RecheckCounts& c) {
  w.beginObject()
      .field("branchKnownChoices", c.branchKnownChoices)
      .field("branchPending", c.branchPending)
      .field("combinedPending", c.combinedPending)
      .field("completed", c.completed)
      .field("note", "旧方式での分岐記録を優先。見えない分岐は『なし』と断定しません。各URLはバッチでは一度だけ確認します。")
      .field("textPending", c.textPending);
  w.endObject();
}

}  // namespace tov
