// Loads a document and prints what the records' text index holds and how
// long its build took: the memory figure of the library searches.
// Usage: text_index_memory DOCUMENT
#include <chrono>
#include <cstdio>

#include "archive/load_archive.h"
#include "core/files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DOCUMENT\n", argv[0]);
    return 2;
  }
  auto bytes = tov::readFileBytes(argv[1]);
  if (!bytes.ok()) return std::fprintf(stderr, "%s\n", bytes.error().message().c_str()), 1;
  auto arc = tov::loadArchive(std::make_shared<const tov::Bytes>(std::move(bytes).value()));
  if (!arc.ok()) return std::fprintf(stderr, "%s\n", arc.error().message().c_str()), 1;
  auto start = std::chrono::steady_clock::now();
  auto index = (*arc)->documentTextIndex();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("records: %zu; text index: %.1f MiB; built in %.2f s wall on two threads\n", index->records(),
              static_cast<double>(index->memoryBytes()) / (1 << 20), seconds);
  return 0;
}
