// TolvaneArchiveStudio: the loopback server with its operator UI.
#include <cstdio>
#include <string>
#include <vector>

#include "app/memory_tuning.h"
#include "app/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
#ifdef TOLVANE_SIMD
  // The JSON reader was compiled for AVX2; on an older CPU it would die on
  // the first document with an illegal instruction.
  if (!__builtin_cpu_supports("avx2")) {
    std::fputs("このプログラムはAVX2に対応したCPUが必要です（TOLVANE_SIMDを無効にしてビルドしてください）\n",
               stderr);
    return 1;
  }
#endif
  tov::tuneAllocatorOrReexec(argv);
  tov::platform::useUtf8Console();
  return tov::runStudio(tov::platform::programArguments(argc, argv));
}
