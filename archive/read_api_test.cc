/*
 * Checks the read functions against a five-page archive that goes through the real loader, so
 * parsing and indexing are exercised as well. Queries pass through parseEventsQuery before they
 * reach eventsFiltered, which ties the fallback rules to the windows they produce. Each test loads
 * its own archive, so the record that one of them adds with applyDelta does not reach the others.
 */
#include "archive/read_api.h"

#include <gtest/gtest.h>

#include <map>

#include "archive/audit_log.h"
#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/testing/archive_doc.h"

namespace tov {
namespace {

using testing::transcriptURL;

std::shared_ptr<Archive> sample() {
  // Pages 1..5; 2 and 4 collected; page 3 owned by 花子.
  testing::ArchiveDoc doc;
  // The blank first title lets titles[i] belong to page i.
  const char* titles[] = {"", "Alpha ABC", "beta", "gamma", "delta", "epsilon"};
  // Queued from 5 down to 1, so ascending results must come from sorting and not from queue order.
  for (int i = 5; i >= 1; --i) doc.queue(i, titles[i]);
  doc.completed(2).completed(4);
  // Spaced as another writer may leave it: the record body comes out compact.
  doc.record(testing::verbatim("{\"url\":\"" + transcriptURL(2) + "/\",\"jpLines\":[\"x\"], \"branch\":\"表示中\"}"));
  // The key with an empty name counts among the people but must be missing from the character
  // names.
  doc.character("k", "花子").character("z", "").character("y", "Bob").owners(transcriptURL(3), {"k"});
  return *loadArchive(std::make_shared<const Bytes>(std::string_view(doc.str())));
}

EventsQuery query(std::map<std::string, std::string> params) {
  // A missing parameter gives null, while an empty one gives a pointer to an empty string; the
  // parser treats them differently.
  return parseEventsQuery([&](std::string_view name) -> const std::string* {
    auto it = params.find(std::string(name));
    return it == params.end() ? nullptr : &it->second;
  });
}

// Reduces each URL to the text after its last slash, here the page number.
std::vector<std::string> urls(const EventsPage& page) {
  std::vector<std::string> out;
  for (const auto& e : page.items) out.push_back(e.url.substr(e.url.rfind('/') + 1));
  return out;
}

TEST(ReadApiTest, FilteringPagingAndOrder) {
  auto arc = sample();
  using V = std::vector<std::string>;
  // total is the number of matches before the window is cut, so offset 9 still expects 5 with no
  // items.
  struct Case {
    std::map<std::string, std::string> params;
    int64_t total;
    V items;
  } cases[] = {
      {{}, 5, {"1", "3", "5", "2", "4"}},  // uncollected first, then by URL
      {{{"pending", "true"}}, 3, {"1", "3", "5"}},
      {{{"q", "abc"}}, 1, {"1"}},
      {{{"q", " 花子 "}}, 1, {"3"}},
      {{{"event", ""}, {"q", "abc"}}, 5, {"1", "3", "5", "2", "4"}},  // event given: q is ignored
      {{{"character", "花"}}, 1, {"3"}},
      {{{"event", "transcript/4"}}, 1, {"4"}},
      {{{"offset", "-5"}, {"limit", "2"}}, 5, {"1", "3"}},
      {{{"offset", "4"}, {"limit", "abc"}}, 5, {"4"}},
      {{{"offset", "9"}}, 5, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.params) trace += k + "=" + v + "&";
    SCOPED_TRACE(trace);
    EventsPage page = eventsFiltered(arc.get(), query(c.params));
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(urls(page), c.items);
  }
  EXPECT_EQ(eventsFiltered(nullptr, query({})).total, 0);
}

TEST(ReadApiTest, LimitBounds) {
  // Both sides of each bound are covered: 0 and 201 fall back to 80, while 1 and 200 are kept.
  for (auto [given, want] : std::vector<std::pair<std::string, int64_t>>{
           {"0", 80}, {"201", 80}, {"abc", 80}, {"200", 200}, {"1", 1}, {"", 80}}) {
    EXPECT_EQ(query({{"limit", given}}).limit, want) << given;
  }
}

TEST(ReadApiTest, RecordBodyListsDocumentThenCollectedRecords) {
  auto arc = sample();
  // Must run before applyDelta below, while page 1 still has no record and "records" is null.
  EXPECT_EQ(recordBody(*arc, transcriptURL(1)),
            "{\"branchAudits\":null,\"records\":null,\"textRechecks\":[],\"url\":\"" + transcriptURL(1) + "\"}");
  Record r;
  r.url = transcriptURL(1);
  r.jpLines = {"あいうえおかきくけこ"};
  ASSERT_TRUE(applyDelta(*arc, transcriptURL(1), {r}, "t").ok());
  std::string body = recordBody(*arc, transcriptURL(2));
  // The stored URL ends in a slash, yet the record is found under the canonical URL and keeps its
  // own spelling in the output.
  EXPECT_EQ(body.substr(0, body.find(",\"textRechecks\"")),
            "{\"branchAudits\":null,\"records\":[{\"url\":\"" + transcriptURL(2) +
                "/\",\"jpLines\":[\"x\"],\"branch\":\"表示中\"}]");
  EXPECT_NE(recordBody(*arc, transcriptURL(1)).find("\"jpLines\":[\"あいうえおかきくけこ\"]"), std::string::npos);
}

TEST(ReadApiTest, CountsAndNames) {
  auto arc = sample();
  ArchiveCounts c = archiveCounts(arc.get());
  EXPECT_EQ(c.queue, 5);
  EXPECT_EQ(c.done, 2);
  EXPECT_EQ(c.pending, 3);
  // One record comes from the document; nothing has been added to this archive.
  EXPECT_EQ(c.records, 1);
  EXPECT_EQ(c.people, 3);
  EXPECT_EQ(characterNames(arc.get()), (std::vector<std::string>{"Bob", "花子"}));
}

}  // namespace
}  // namespace tov
