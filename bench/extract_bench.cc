// Extraction and record capture of generated transcript pages shaped like the
// site's: speaker, badge, Japanese line, machine translation, with a choice
// block now and then and the outcome buttons at the end.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "extract/jp_extract.h"
#include "extract/record_capture.h"

namespace {

// Builds a page of exactly `rowCount` rows, which must be at least 3 because `rowCount - 3` is
// unsigned. Six header rows come first, then turns of five rows, or six for a choice. The loop may
// overshoot, so the rows are cut to leave room for the three outcome rows. For 400 the loop stops
// at 401 rows, the cut leaves 397, and the last turn keeps only its speaker.
std::string makePage(size_t rowCount) {
  static const char* const kSpeakers[] = {"トレーナー", "佐藤", "ナレーション", "モノローグ", "実況", "？？？"};
  static const char* const kLines[] = {
      "今日はいい天気ですね。練習を始めましょうか！",
      "えっ、本当にそれでいいの？",
      "……まあ、仕方ないか。次は負けないからね！",
      "春の風が吹いて、桜の花びらがゆっくりと舞い落ちた。",
      "さあ、最後の直線です！先頭は誰だ！",
  };
  static const char* const kEnglish[] = {
      "The weather is nice today. Shall we start practice?",
      "Huh, are you really fine with that?",
      "... Well, it can't be helped. I won't lose next time!",
      "The spring wind blew, and cherry petals slowly fell.",
      "Here comes the final stretch! Who is in the lead!",
  };
  std::vector<std::string> rows = {"Tolvane", "Lobby", "Characters", "Events", "Event : 春の物語",
                                   "Your current preferences is not configured."};
  for (size_t g = 0; rows.size() < rowCount; ++g) {
    rows.push_back(kSpeakers[g % 6]);
    rows.push_back("JP");
    // Turns 7, 22, 37 and so on become a choice block: speaker and badge, then a question and
    // three options, with no "MTL" row or translation.
    if (g % 15 == 7) {
      rows.insert(rows.end(), {"どこへ行こうか？", "海に行こう", "山に行こう", "家でゆっくり休もう"});
      continue;
    }
    rows.push_back(kLines[g % 5]);
    rows.push_back("MTL");
    rows.push_back(kEnglish[g % 5]);
  }
  rows.resize(rowCount - 3);
  rows.insert(rows.end(), {"Outcome 1", "Outcome 2", "結果３"});
  std::string text;
  for (const auto& r : rows) text += r + "\n";
  return text;
}

void BM_ExtractJPUtterances(benchmark::State& state) {
  // Built before the loop, so generating the page is not part of the measured time.
  const std::string page = makePage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    tov::JPExtraction got = tov::extractJPUtterances(page);
    benchmark::DoNotOptimize(got);
  }
  // Throughput counts UTF-8 bytes, not characters or rows.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ExtractJPUtterances)->Arg(400)->Arg(3000)->Unit(benchmark::kMicrosecond);

void BM_CaptureRecordWithDOM(benchmark::State& state) {
  const std::string page = makePage(static_cast<size_t>(state.range(0)));
  // 佐藤 is also one of the speakers makePage writes, and the title passed below matches its "Event
  // : 春の物語" row.
  const std::vector<std::string> keys = {"chara-1"}, names = {"佐藤"}, refs = {"https://example.org/c/1"};
  for (auto _ : state) {
    auto rec = tov::captureRecordWithDOM("春の物語", "https://source.tolvane.example/jp/transcript/1/", page,
                                         "春の物語", keys, names, refs, {});
    if (!rec.ok()) state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_CaptureRecordWithDOM)->Arg(400)->Arg(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
