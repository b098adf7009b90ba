// The server's archive operations: loading the active snapshot at start-up,
// importing a document, and appending collected pages.
#include "app/server.h"

#include <thread>

#include "archive/delta_log.h"
#include "archive/store.h"

namespace tov {
namespace {

// Builds the page-list search index and the records' text index off the
// request path, so the first page list or library search after a load does
// not wait for them.
void warmSearchIndex(const std::shared_ptr<Archive>& arc) {
  if (!arc) return;
  std::thread([arc] {
    (void)arc->search();
    (void)arc->documentTextIndex();
  }).detach();
}

}  // namespace

Error Server::loadActive() {
  auto loaded = ::tov::loadActive(folder);
  if (!loaded.ok()) return loaded.error();
  arc = std::move(loaded->arc);
  active = std::move(loaded->active);
  warmSearchIndex(arc);
  return Error();
}

Result<ImportSummary> Server::importBytes(std::string_view fileName, std::shared_ptr<const Bytes> bytes) {
  auto imported = ::tov::importBytes(folder, fileName, std::move(bytes));
  if (!imported.ok()) return imported.error();
  arc = std::move(imported->arc);
  active = imported->active;
  warmSearchIndex(arc);
  return std::move(imported->summary);
}

Result<ImportSummary> Server::importSpooled(std::string_view fileName, TempFile file, std::string digest) {
  auto imported = ::tov::importSpooled(folder, fileName, std::move(file), std::move(digest));
  if (!imported.ok()) return imported.error();
  arc = std::move(imported->arc);
  active = imported->active;
  warmSearchIndex(arc);
  return std::move(imported->summary);
}

Error Server::appendDelta(const std::string& url, const List<Record>& records, const std::string& at) {
  return ::tov::appendDelta(folder, active, url, records, at);
}

}  // namespace tov
