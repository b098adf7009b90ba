/*
 * Runs the source scan against scripted pages in place of a browser and checks the registry,
 * counters, history lines and diagnostics it leaves. The fixture installs a factory whose page
 * object takes its answers from a shared SourceSite and logs its calls there, so a test fills the
 * site before it starts a run. A started run is followed by finished, which waits for the done
 * signal before it reads the state. Helpers that touch the archive directly take s->mu themselves,
 * so a test must not hold it when it calls them.
 */
#include "runs/source_scan.h"

#include <gtest/gtest.h>

#include <map>

#include "core/files.h"
#include "registry/registration.h"
#include "runs/source_registry.h"
#include "runs/testing/task_fixture.h"

namespace tov {
namespace {

using testing::ArchiveDoc;
using testing::characterURL;
using testing::obj;
using testing::sourceURL;
using testing::transcriptURL;

// Material pages by URL, as the link probe would report them.
struct SourceSite {
  // A URL missing here makes the visit fail, which is how a test ends a run early. Lookup is by
  // exact string.
  std::map<std::string, sourceObservation> pages;
  // Kept in call order, so one comparison shows both which pages were visited and that the browser
  // was closed last.
  std::vector<std::string> calls;  // "launch", "source <url>", "close"
};

// Only captureSource gives page content. The transcript calls, capture and selectVisibleOutcome,
// return errors, so a scan that used them would not pass unnoticed.
class SourceSitePage final : public BrowserPage {
 public:
  explicit SourceSitePage(std::shared_ptr<SourceSite> site) : site_(std::move(site)) {}
  Result<renderedState> capture(const Context&, std::string_view) override { return Error::msg("not here"); }
  Result<sourceObservation> captureSource(const Context& ctx, std::string_view url) override {
    // Logged before the checks below, so a cancelled or failed visit shows up in the calls too.
    site_->calls.push_back("source " + std::string(url));
    if (Error e = ctx.err()) return e;
    auto it = site_->pages.find(std::string(url));
    if (it == site_->pages.end()) return Error::msg("no such page");
    return it->second;
  }
  Result<std::vector<int>> outcomeControls(const Context&) override { return std::vector<int>{}; }
  Result<renderedState> selectVisibleOutcome(const Context&, std::string_view, int, std::string_view) override {
    return Error::msg("not here");
  }
  void Close() override {
    // A second Close adds no second entry, which keeps the expected call list exact.
    if (!closed_) site_->calls.push_back("close");
    closed_ = true;
  }

 private:
  // Shared with the fixture, so the log can still be read after the run has destroyed the page.
  std::shared_ptr<SourceSite> site_;
  bool closed_ = false;
};

sourceObservation observed(std::vector<foundLink> links) {
  sourceObservation o;
  // A placeholder: scanPageEdit takes the address from the registry's page record, not from the
  // observation.
  o.URL = "u";
  o.Title = "一覧ページ";
  o.Ready = "complete";
  o.Links = std::move(links);
  return o;
}

class SourceScanTest : public testing::TaskFixture {
 protected:
  void SetUp() override {
    // The base goes first, as the hook and the import below act on its server state.
    TaskFixture::SetUp();
    // A new site for each SetUp, so a test that calls SetUp again starts with no pages and no
    // calls.
    pages = std::make_shared<SourceSite>();
    // The "launch" entry lets a test tell a run that never asked for a browser from one that
    // visited nothing.
    s->browserForTest = [this](const Context&) -> Result<std::unique_ptr<BrowserPage>> {
      pages->calls.push_back("launch");
      return std::unique_ptr<BrowserPage>(std::make_unique<SourceSitePage>(pages));
    };
    // One queued transcript and one person. The pageUrl "x" cannot match a real page, so k7 can be
    // found only by its page id 7.
    importDoc(ArchiveDoc::empty().queue(1, "既存").character("k7", "七", obj({{"pageId", "7"}, {"pageUrl", "x"}})));
  }

  void add(const std::string& url, const std::string& title, const std::string& kind) {
    std::unique_lock lock(s->mu);
    ASSERT_TRUE(registerSource(*s, url, title, kind).ok());
  }
  Error start(int limit, int interval, const std::string& target, const std::string& kind) {
    return startSourceScan(*s, limit, std::chrono::seconds(interval), target, {kind});
  }
  // Waits for the run to end and returns its state.
  SourceState finished() {
    std::optional<DoneSignal> done;
    {
      std::shared_lock lock(s->mu);
      // The signal is copied under the lock and waited on after the lock is released; waiting with
      // it held would keep the run from taking it.
      done = s->sourceDone;
    }
    // When no run has set a signal there is nothing to wait for, and the current state is returned
    // at once.
    if (done) done->wait();
    return sourceStatus(*s);
  }
  // Returns a decoded copy, so the caller can inspect it after the lock is gone. A member that
  // does not decode fails the test but still yields what was read.
  template <class T>
  T rootValue(std::string_view key) {
    std::shared_lock lock(s->mu);
    T out;
    EXPECT_TRUE(json::readField(s->arc->Root, key, &out).ok());
    return out;
  }
  std::map<std::string, List<std::string>> lists(std::string_view key) {
    std::map<std::string, List<std::string>> out;
    std::shared_lock lock(s->mu);
    auto it = s->arc->Root.find(key);
    // A missing member counts as no lists, so a test can check for emptiness whether or not the
    // member was ever written.
    if (it == s->arc->Root.end()) return out;
    EXPECT_TRUE(json::parseText(parser, it->second, [&](json::od::value& v) {
                  return json::forEachField(v, [&](std::string_view k, json::od::value& val) {
                    return json::decode(val, &out[std::string(k)]);
                  });
                }).ok());
    return out;
  }
  std::string diagnostics() { return *readFile(folder + "/diagnostics.jsonl"); }

  std::shared_ptr<SourceSite> pages;
  json::od::parser parser;
};

TEST_F(SourceScanTest, StartRefusalsLeaveTheStateAlone) {
  add(sourceURL("/jp/cards"), "カード一覧", "support");
  // The limits 0 and 21 lie just outside 1 to 20, and the intervals 29 and 19 are one second below
  // the minimums of 30 and 20; an empty kind is held to the minimum of "all". In the last two rows
  // the arguments are well formed but match nothing: the only registered page is a support
  // listing, and /jp/events is not registered.
  struct Case {
    int limit, interval;
    std::string target, kind, want;
  } cases[] = {
      {0, 30, "", "", "資料走査は1～20件です"},
      {21, 30, "", "", "資料走査は1～20件です"},
      {1, 30, sourceURL("/jp/cards?x=1"), "", "資料URLが不正です"},
      {1, 30, transcriptURL(1), "", "資料URLが不正です"},
      {1, 30, "", "event", "資料種別が不正です"},
      {1, 29, "", "materials", "materials分類の資料走査は30秒以上間隔です"},
      {1, 19, "", "support", "support分類の資料走査は20秒以上間隔です"},
      {1, 29, "", "", "all分類の資料走査は30秒以上間隔です"},
      {1, 30, "", "character",
       "選択した分類に未走査の資料ページがありません。一覧入口URLを先に登録するか、別の分類を選んでください"},
      {1, 30, sourceURL("/jp/events"), "",
       "選択した分類に未走査の資料ページがありません。一覧入口URLを先に登録するか、別の分類を選んでください"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(start(c.limit, c.interval, c.target, c.kind).message(), c.want);
  }
  {
    std::unique_lock lock(s->mu);
    // The arguments used next would otherwise find the registered listing, so the refusal comes
    // from this flag alone.
    s->recheckRun.Running = true;
  }
  EXPECT_EQ(start(1, 30, "", "").message(), "ほかの処理が実行中、またはアプリ終了中です");
  // Eleven refused starts have gone by, and none has set a status or added a history line.
  EXPECT_EQ(sourceStatus(*s).Status, "");
  EXPECT_TRUE(sourceStatus(*s).History.isNull());

  ServerState noBrowser(folder, "");
  // Shares the loaded archive, so the empty browser path is the only thing lacking; the next state
  // has a path but no archive.
  noBrowser.arc = s->arc;
  EXPECT_EQ(startSourceScan(noBrowser, 1, std::chrono::seconds(30), "", {}).message(), "Chrome/Edgeがありません");
  ServerState noArchive(folder, "/usr/bin/chromium-fake");
  EXPECT_EQ(startSourceScan(noArchive, 1, std::chrono::seconds(30), "", {}).message(),
            "先に原典JSONを取り込んでください");
}

TEST_F(SourceScanTest, ASupportListingRegistersItsCardsAndQueuesItsTranscripts) {
  // Registered before the card page, so the scan takes the listing first.
  add(sourceURL("/jp/gallery"), "カード置き場", "support");
  add(sourceURL("/jp/cards/3"), "登録済みカード", "support");
  // The 11 links split into 3 transcripts, 3 recognized cards, 1 character page, 2 ignored links,
  // and 2 that no counter takes: the untitled card and the index link.
  pages->pages[sourceURL("/jp/gallery")] = observed({
      {transcriptURL(2) + "/", "  新しい\n  話  "},         // new transcript
      {transcriptURL(2), "同じ話"},                         // the same again: existing
      {transcriptURL(1), "既存の話"},                       // queued before
      {sourceURL("/jp/gallery/5"), "カード五"},            // below the listing: takes its group
      {sourceURL("/jp/cards/3"), "登録済み"},              // registered already
      {sourceURL("/jp/cards/9"), "x"},                     // one ASCII letter: not titled
      {sourceURL("/jp/cards/10"), "札"},                   // one kanji is enough
      {characterURL(8), "八"},                // another group: registered, not recognised
      {sourceURL("/jp/cards"), "カード一覧"},              // an index link: nothing at all
      {sourceURL("/jp/gallery"), "自分"},                  // the page itself
      {sourceURL("/jp/news/1"), "お知らせ"},               // ignored
  });
  ASSERT_TRUE(start(5, 20, "", "support").ok());
  SourceState st = finished();
  // The next page, /jp/cards/3, shows nothing the probe can read: the run
  // stops there and the page stays unscanned.
  EXPECT_EQ(st.Status, "安全停止：no such page");
  EXPECT_EQ(st.LastError, "no such page");
  // Counts saved pages, not visits: two pages were tried and one was saved.
  EXPECT_EQ(st.Done, 1);
  EXPECT_EQ(st.LastURL, sourceURL("/jp/cards/3"));
  EXPECT_EQ(st.MinSeconds, 20);
  EXPECT_EQ(st.Kind, "support");
  EXPECT_EQ(pages->calls, (std::vector<std::string>{"launch", "source " + sourceURL("/jp/gallery"),
                                                    "source " + sourceURL("/jp/cards/3"), "close"}));

  auto queue = rootValue<RawObjectList>("queue");
  ASSERT_EQ(queue.items.size(), 2u);
  // The title's line break and runs of spaces became single spaces, and the URL lost its trailing
  // slash, which is why the second link to it counted as existing.
  EXPECT_EQ(queue.items[1], "{\"title\":\"新しい 話\",\"url\":\"" + transcriptURL(2) + "\"}");
  auto sources = lists("sourceEvents");
  EXPECT_EQ(sources[transcriptURL(2)], (List<std::string>{sourceURL("/jp/gallery")}));
  // A transcript that was queued before the scan remembers the page as well.
  EXPECT_EQ(sources[transcriptURL(1)], (List<std::string>{sourceURL("/jp/gallery")}));
  // A listing has no person, so the scan adds no owners.
  EXPECT_TRUE(lists("eventOwners").empty());

  auto registry = rootValue<std::vector<SourcePage>>("sourceQueue");
  std::vector<std::string> added;
  // The first two rows are those registered above; what follows was added by the scan, in link
  // order.
  for (size_t i = 2; i < registry.size(); ++i) added.push_back(registry[i].type + " " + registry[i].url + " " + registry[i].title);
  EXPECT_EQ(added, (std::vector<std::string>{"support " + sourceURL("/jp/gallery/5") + " カード五",
                                             "support " + sourceURL("/jp/cards/10") + " 札",
                                             "character " + characterURL(8) + " 八"}));
  EXPECT_EQ(registry[2].originPage, sourceURL("/jp/gallery"));

  auto scans = rootValue<std::map<std::string, ScanEntry>>("sourceScans");
  // The page whose visit failed has no entry, so a later run can choose it again.
  ASSERT_EQ(scans.size(), 1u);
  ScanEntry e = scans[sourceURL("/jp/gallery")];
  EXPECT_EQ(e.transcriptLinks, 3);
  EXPECT_EQ(e.newTranscriptUrls, 1);
  EXPECT_EQ(e.existingTranscriptUrls, 2);
  // Cards 5, 3 and 10. The next count is also 3 but covers other links: it leaves out card 3,
  // which was registered already, and includes the character page.
  EXPECT_EQ(e.recognizedSourceLinks, 3);
  EXPECT_EQ(e.newSourcePages, 3);
  EXPECT_EQ(e.sourceLinks, 3);
  EXPECT_EQ(e.existingSourcePages, 1);
  EXPECT_EQ(e.ignoredLinks, 2) << "the page's own link has no class either";
  EXPECT_EQ(e.scanned, 11);
  EXPECT_EQ(e.method, "a[href]");
  EXPECT_EQ(e.note, "表示済みの通常リンクのみ。隠れたリンク・分岐の網羅は未検証");

  ASSERT_GE(st.History.size(), 4u);
  EXPECT_TRUE(st.History[0].ends_with(" 資料走査開始：support / 最大5ページ / 最低20秒間隔")) << st.History[0];
  EXPECT_TRUE(st.History[1].ends_with(" 確認開始：" + sourceURL("/jp/gallery")));
  EXPECT_TRUE(st.History[2].ends_with(
      " 資料保存 1/5：表示リンク11・本文URL候補3（新規1/登録済2）・個別資料リンク3（新規資料3/登録済資料1）・分類外リンク2"))
      << st.History[2];
  std::string diag = diagnostics();
  // The sample keeps the title as the page gave it, line break included, unlike the collapsed
  // title in the queue. A transcript has no source class, hence the empty kind.
  EXPECT_NE(diag.find("\"category\":\"source-page-observation\",\"details\":{\"category\":\"support\",\"linkSample\":[{"
                      "\"kind\":\"\",\"title\":\"  新しい\\n  話  \",\"url\":\"" + transcriptURL(2) + "\"}"),
            std::string::npos)
      << diag;
  EXPECT_NE(diag.find("\"category\":\"source-scan-summary\",\"details\":{\"existingSourcePages\":1,"
                      "\"existingTranscriptURLs\":2,\"ignoredLinks\":2,\"kind\":\"support\",\"newSourcePages\":3,"
                      "\"newTranscriptURLs\":1,\"recognizedSourceLinks\":3,\"transcriptLinks\":3,\"url\":\"" +
                      sourceURL("/jp/gallery") + "\",\"visibleLinks\":11}"),
            std::string::npos)
      << diag;
  EXPECT_TRUE(st.History.back().ends_with(" 資料走査終了：安全停止：no such page")) << st.History.back();
  auto runs = rootValue<RawObjectList>("sourceRunHistory");
  ASSERT_EQ(runs.items.size(), 1u);
  // The run's record holds both the five pages asked for and the one saved, so an early stop stays
  // visible.
  EXPECT_TRUE(runs.items[0].ends_with(
      "\",\"mode\":\"Windows-visible-DOM\",\"reason\":\"安全停止：no such page\",\"requested\":5,\"saved\":1}"))
      << runs.items[0];
}

TEST_F(SourceScanTest, ACharacterPageGetsItsOwnerRowAndEveryTranscriptOnIt) {
  // Page 12 has no row yet and gets one named after its title; page 7 belongs to the imported k7.
  add(characterURL(12), "十二", "character");
  add(sourceURL("/jp/character/7/"), "七のページ", "character");
  pages->pages[characterURL(12)] =
      observed({{transcriptURL(3), "話三"}, {transcriptURL(1), "既存"}, {sourceURL("/jp/events/4"), "夏祭り"}});
  // The site matches exact strings, so the address registered with a trailing slash has to arrive
  // in this form.
  pages->pages[characterURL(7)] = observed({{transcriptURL(3), "話三"}});
  ASSERT_TRUE(start(2, 30, "", "character").ok());
  SourceState st = finished();
  EXPECT_EQ(st.Status, "正常終了");
  EXPECT_EQ(st.Done, 2);

  auto rows = rootValue<std::vector<CharacterRow>>("characters");
  ASSERT_EQ(rows.size(), 2u) << "the row known by its page id is reused";
  EXPECT_EQ(rows[1].key, "tov_character_12");
  EXPECT_EQ(rows[1].name, "十二");
  EXPECT_EQ(rows[1].pageUrl, characterURL(12));
  EXPECT_EQ(rows[1].siteCharacterId, "12");
  EXPECT_EQ(rows[1].source, "Windows版人物ページ走査");
  EXPECT_EQ(rows[1].keyKind, "local-provisional");
  auto owners = lists("eventOwners");
  // Owners stand in the order the pages were scanned: page 12 first, then page 7.
  EXPECT_EQ(owners[transcriptURL(3)], (List<std::string>{"tov_character_12", "k7"}));
  EXPECT_EQ(owners[transcriptURL(1)], (List<std::string>{"tov_character_12"}));
  // The event link is a source page, and only transcripts get owners.
  EXPECT_EQ(owners.count(sourceURL("/jp/events/4")), 0u);
  EXPECT_EQ(lists("sourceEvents")[transcriptURL(3)], (List<std::string>{characterURL(12), characterURL(7)}));
  // Taken after the last call of rootValue and lists, which lock s->mu themselves.
  std::shared_lock lock(s->mu);
  // The entry's name joins the names of both owners in list order, so the archive in memory
  // already reflects the edit.
  EXPECT_EQ(s->arc->entry(transcriptURL(3))->name, "十二・七");
  EXPECT_EQ(s->arc->People, 2);
}

TEST_F(SourceScanTest, APageWithNothingUsableStopsTheRunAndStaysUnscanned) {
  // The scenario page shows an unclassified link and a card of another group, so it has neither a
  // transcript nor a recognized link. The character page does recognize its event link and so
  // passes that check, but it fails the separate demand for a transcript.
  struct Case {
    std::string page, type;
    sourceObservation seen;
    std::string want;
  } cases[] = {
      {sourceURL("/jp/events"), "scenario",
       observed({{sourceURL("/jp/news/1"), "お知らせ"}, {sourceURL("/jp/cards/1"), "カード"}}),
       "安全停止：有効な本文リンク・対象分類の個別資料リンクが0件です。ページ構造を確認してください"},
      {characterURL(5), "character", observed({{sourceURL("/jp/events/2"), "イベント"}}),
       "安全停止：人物ページのイベントURLが0件のため保存しません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Each case needs a fresh archive and site, or the single counts checked below would include
    // the case before.
    SetUp();
    add(c.page, "資料ページ", c.type);
    pages->pages[c.page] = c.seen;
    std::string overlay = *readFile(folder + "/" + s->active + ".metadata.json");
    ASSERT_TRUE(start(3, 30, c.page, "").ok());
    SourceState st = finished();
    EXPECT_EQ(st.Status, c.want);
    EXPECT_EQ(st.Done, 0);
    // The run is recorded even though it saved no page.
    EXPECT_EQ(rootValue<RawObjectList>("sourceRunHistory").items.size(), 1u);
    using Scans = std::map<std::string, ScanEntry>;
    EXPECT_TRUE(rootValue<Scans>("sourceScans").empty());
    // In the first case the card link had already joined the edit's local page list; a size of one
    // shows that the failed edit wrote none of it.
    EXPECT_EQ(rootValue<std::vector<SourcePage>>("sourceQueue").size(), 1u);
    EXPECT_EQ(rootValue<RawObjectList>("queue").items.size(), 1u);
  }
}

TEST_F(SourceScanTest, AStopDuringThePacingWaitEndsTheRunAsStopped) {
  add(sourceURL("/jp/cards"), "カード一覧", "support");
  {
    std::unique_lock lock(s->mu);
    // With the last request set to this moment, nearly the whole 20 second interval is still to be
    // waited.
    s->lastRequest = currentTime();
  }
  // Requests the stop from inside the wait and returns the context's error, so the run sees its
  // wait cut short.
  onPaceWait = [this](const Context& ctx) {
    stopSourceScan(*s);
    return ctx.err();
  };
  ASSERT_TRUE(start(1, 20, "", "support").ok());
  SourceState st = finished();
  EXPECT_EQ(st.Status, "停止しました");
  ASSERT_EQ(waits.size(), 1u);
  // The bound is below 20 seconds because some time passes between setting the last request and
  // computing the wait.
  EXPECT_GT(waits[0], std::chrono::seconds(18));
  EXPECT_TRUE(pages->calls.empty()) << "no browser was started";
  // Start, stop request and end; there is no line for a page, since none was opened.
  ASSERT_EQ(st.History.size(), 3u);
  EXPECT_TRUE(st.History[1].ends_with(" 資料走査の停止要求")) << st.History[1];
  auto runs = rootValue<RawObjectList>("sourceRunHistory");
  ASSERT_EQ(runs.items.size(), 1u);
  EXPECT_TRUE(runs.items[0].ends_with("\"reason\":\"停止しました\",\"requested\":1,\"saved\":0}")) << runs.items[0];
  // No visit took place, so no visit time was stored.
  EXPECT_FALSE(fileExists(folder + "/last-visit.txt"));
}

TEST_F(SourceScanTest, AnInvalidStoredPageIsSkippedAndTheRunEndsNormally) {
  {
    std::unique_lock lock(s->mu);
    ASSERT_TRUE(metadataEdit(*s, [](EditableRoot& root) {
                  // Written straight into the member, so the address with a query gets in without
                  // going through registerSource.
                  root.set("sourceQueue",
                           testing::arr({testing::sourcePageRow(sourceURL("/jp/cards?page=2"), "x", "support")}).str());
                  return Error();
                }).ok());
  }
  // The stored page is enough for the start to be accepted, but the run finds no page it may visit
  // and ends normally with nothing done.
  ASSERT_TRUE(start(1, 30, "", "").ok());
  SourceState st = finished();
  EXPECT_EQ(st.Status, "正常終了");
  EXPECT_EQ(st.Done, 0);
  // Not even "launch" was logged: with no page to visit, no browser is asked for.
  EXPECT_TRUE(pages->calls.empty());
}

}  // namespace
}  // namespace tov
