// The server's archive operations: loading the active snapshot at start-up,
// importing and merging uploads beside readers, and appending collected pages.
#include "app/server.h"

#include "archive/delta_log.h"
#include "archive/load_archive.h"
#include "archive/store.h"
#include "backup/export.h"

namespace tov {

const ErrorKind kArchiveBusy{"archive busy"};

namespace {

// True when `arc` holds exactly what `view` saw: the same archive with no
// observation appended since.
bool unchangedSince(const std::shared_ptr<Archive>& arc, const ExportView& view) {
  return arc.get() == view.arc.get() && arc->Added.size() == view.addedURLs.size() &&
         arc->AddedBranchAudits.size() == view.addedBranchAudits.size() &&
         arc->AddedTextRechecks.size() == view.addedTextRechecks.size();
}

}  // namespace

Error Server::loadActive() {
  auto loaded = ::tov::loadActive(folder);
  if (!loaded.ok()) return loaded.error();
  arc = std::move(loaded->arc);
  active = std::move(loaded->active);
  warmArchive(arc);
  return Error();
}

void Server::warmArchive(std::shared_ptr<Archive> arc) { warmer.warm(std::move(arc)); }

std::shared_ptr<Archive> swapArchiveLocked(Server& s, std::shared_ptr<Archive> neu, std::string name) {
  std::shared_ptr<Archive> previous = std::exchange(s.arc, std::move(neu));
  s.active = std::move(name);
  s.warmArchive(s.arc);
  return previous;
}

// The import of importUpload. REQUIRES: changeMu held, mu not.
static Result<ImportSummary> importHoldingChange(Server& s, std::string_view fileName, TempFile file,
                                                 std::string digest) {
  TOV_ASSIGN_OR_RETURN(PreparedImport prepared,
                       prepareImport(s.folder, fileName, std::move(file), std::move(digest)));
  if (s.beforeArchiveSwapForTest) s.beforeArchiveSwapForTest();
  std::shared_ptr<Archive> previous;
  std::unique_lock lock(s.mu);
  if (busyLocked(s)) return Error::of(kArchiveBusy, "busy");
  TOV_ASSIGN_OR_RETURN(ImportResult imported, commitImport(s.folder, std::move(prepared)));
  previous = swapArchiveLocked(s, std::move(imported.arc), std::move(imported.active));
  lock.unlock();
  return std::move(imported.summary);
}

Result<ImportSummary> Server::importUpload(std::string_view fileName, TempFile file, std::string digest) {
  std::lock_guard change(changeMu);
  return importHoldingChange(*this, fileName, std::move(file), std::move(digest));
}

Result<MergeAnswer> Server::mergeUpload(std::string_view fileName, TempFile file, std::string digest) {
  std::lock_guard change(changeMu);
  // Only an import or a merge puts an archive where there was none, and
  // both hold changeMu: without one now, there is none at the swap either.
  bool empty;
  {
    std::shared_lock lock(mu);
    empty = !arc;
  }
  if (empty) {
    TOV_ASSIGN_OR_RETURN(ImportSummary imported,
                         importHoldingChange(*this, fileName, std::move(file), std::move(digest)));
    std::shared_lock lock(mu);
    return MergeAnswer{std::nullopt, std::move(imported), arc, active};
  }
  TOV_RETURN_IF_ERROR(file.flush());
  TOV_ASSIGN_OR_RETURN(Bytes bytes, readFileBytes(file.path()));
  TOV_ASSIGN_OR_RETURN(std::shared_ptr<Archive> incoming, loadArchive(std::make_shared<const Bytes>(std::move(bytes))));
  // Made beside readers from a view of the archive; when a registry edit or
  // an observation changed the archive before the swap, made again on the
  // new state, and after two such misses under the write lock throughout.
  for (int attempt = 0;; ++attempt) {
    ExportView view;
    std::unique_lock lock(mu, std::defer_lock);
    if (attempt == 2) {
      lock.lock();
      view = exportView(arc);
    } else {
      view = exportViewLocked(mu, arc);
    }
    TOV_ASSIGN_OR_RETURN(PreparedMerge prepared, prepareMerge(folder, view, *incoming, fileName));
    if (!lock.owns_lock()) {
      if (beforeArchiveSwapForTest) beforeArchiveSwapForTest();
      lock.lock();
    }
    if (busyLocked(*this)) return Error::of(kArchiveBusy, "busy");
    if (!unchangedSince(arc, view)) {
      lock.unlock();  // the view may hold the last reference to a replaced archive
      continue;
    }
    TOV_ASSIGN_OR_RETURN(MergeAnswer answer, commitMerge(folder, std::move(prepared)));
    std::shared_ptr<Archive> previous = swapArchiveLocked(*this, answer.arc, answer.active);
    lock.unlock();
    return answer;
  }
}

Error Server::appendDelta(const std::string& url, const List<Record>& records, const std::string& at) {
  return ::tov::appendDelta(folder, active, url, records, at);
}

}  // namespace tov
