// The server's archive operations: loading the active snapshot at start-up,
// importing a document, and appending collected pages.
#include "app/server.h"
#include "archive/delta_log.h"
#include "archive/store.h"

namespace tov {

Error Server::loadActive() {
  auto loaded = ::tov::loadActive(folder);
  if (!loaded.ok()) return loaded.error();
  arc = std::move(loaded->arc);
  active = std::move(loaded->active);
  return Error();
}

Result<ImportSummary> Server::importBytes(std::string_view fileName, std::shared_ptr<const Bytes> bytes) {
  auto imported = ::tov::importBytes(folder, fileName, std::move(bytes));
  if (!imported.ok()) return imported.error();
  arc = std::move(imported->arc);
  active = imported->active;
  return std::move(imported->summary);
}

Error Server::appendDelta(const std::string& url, const List<Record>& records, const std::string& at) {
  return ::tov::appendDelta(folder, active, url, records, at);
}

}  // namespace tov
