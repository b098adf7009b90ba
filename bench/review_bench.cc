// The line alignment of a comparison at its largest: two records longer than
// the cut, compared on their first 350 lines each.
#include <benchmark/benchmark.h>

#include <string>

#include "reports/compare.h"

namespace {

// A record of `count` lines; every `shared`-th line is also in the other
// record of the pair (0: no line in common).
tov::Record record(const std::string& tag, int count, int shared) {
  tov::Record r;
  for (int i = 0; i < count; ++i) {
    bool common = shared > 0 && i % shared == 0;
    std::string line = (common ? std::string("共通") : tag) + "の行です。番号" + std::to_string(i);
    r.jpLines.push_back(line);
    r.utterances.push_back({i % 7 == 0 ? "choice" : "dialogue", std::nullopt, line, ""});
  }
  return r;
}

void BM_AlignedJP(benchmark::State& state) {
  const int shared = static_cast<int>(state.range(0));
  tov::Record old = record("旧", 400, shared), current = record("新", 400, shared);
  size_t rows = 0;
  for (auto _ : state) {
    tov::Alignment a = tov::alignedJP(old, current);
    rows = a.rows.size();
    benchmark::DoNotOptimize(a);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
// No line in common, every second line in common, every line in common.
BENCHMARK(BM_AlignedJP)->Arg(0)->Arg(2)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
