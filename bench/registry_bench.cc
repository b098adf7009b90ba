// Registry edits on a large archive: how long a registration and a scanned
// page take and how long each holds the write lock (medians of five),
// against rebuilding and re-checking the whole document the plain way, and
// whether both give the same archive.
// Usage: registry_bench <document.json>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "archive/load_archive.h"
#include "archive/metadata_edit.h"
#include "archive/store.h"
#include "core/files.h"
#include "core/rw_mutex.h"
#include "core/urls.h"
#include "registry/registration.h"
#include "runs/source_scan_edit.h"

namespace tov {
namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The plain way: the combined document encoded, loaded and checked again in
// full, then the observations since the load replayed.
Result<std::shared_ptr<Archive>> fullRebuild(const Archive& old, const json::RawMap& overlay) {
  TOV_ASSIGN_OR_RETURN(json::RawMap root, combineMetadata(old.Root, overlay));
  JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : root) w.key(k).raw(v);
  w.endObject();
  TOV_ASSIGN_OR_RETURN(auto arc, loadArchive(std::make_shared<const Bytes>(w.take())));
  arc->Overlay = overlay;
  TOV_RETURN_IF_ERROR(replayCurrent(old, *arc));
  return arc;
}

// The members that differ between two archives (empty: none).
std::string differences(const Archive& a, const Archive& b) {
  std::string out;
  auto check = [&](bool same, const char* what) {
    if (!same) out += std::string(out.empty() ? "" : ", ") + what;
  };
  check(a.Root.size() == b.Root.size(), "root keys");
  for (const auto& [k, v] : a.Root) {
    // Overlay members read back from the file are indented.
    auto it = b.Root.find(k);
    std::string x, y;
    if (it != b.Root.end() && it->second != v) {
      appendRawJson(x, v, false, 0);
      appendRawJson(y, it->second, false, 0);
    }
    check(it != b.Root.end() && x == y, "a root member");
  }
  check(a.Queue.size() == b.Queue.size(), "queue");
  check(a.Completed == b.Completed && a.CompletedEntries == b.CompletedEntries, "completed");
  bool entries = a.Entries.size() == b.Entries.size();
  for (size_t i = 0; entries && i < a.Entries.size(); ++i) {
    const Entry &x = a.Entries[i], &y = b.Entries[i];
    entries = x.url == y.url && x.title == y.title && x.name == y.name && x.saved == y.saved;
  }
  check(entries && a.EntryIndex == b.EntryIndex, "entries");
  check(a.Records == b.Records && a.RecordURLs == b.RecordURLs, "records");
  check(a.LegacyByBranch == b.LegacyByBranch, "legacy branch records");
  check(a.BranchAudits == b.BranchAudits && a.TextRechecks == b.TextRechecks, "document audits");
  check(a.DeltaRecords == b.DeltaRecords && a.BranchRecords == b.BranchRecords, "observed records");
  check(a.Names == b.Names && a.People == b.People, "names");
  check(a.Owners() == b.Owners() && a.SourceEvents() == b.SourceEvents(), "owners and sources");
  return out;
}

int run(const std::string& docPath) {
  namespace fs = std::filesystem;
  std::string folder = fs::temp_directory_path() / ("tov-registry-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string active = "snapshot-bench";
  fs::create_symlink(fs::absolute(docPath), joinPath(folder, active + ".json"));
  if (Error e = atomicFile(joinPath(folder, "active.json"), "{\"active\":\"" + active + "\"}")) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  auto t = Clock::now();
  auto loaded = loadActive(folder);
  if (!loaded.ok()) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    return 1;
  }
  std::shared_ptr<Archive> arc = std::move(loaded->arc);
  std::printf("load:                         %.2f s (%zu entries, %zu records)\n", seconds(t), arc->Entries.size(),
              arc->Records.size());
  ArchiveSlot slot{folder, active, arc};
  int failures = 0;

  // Each kind of edit is made five times, as the program makes it: worked
  // out beside readers, then put in place under the write lock. The first is
  // compared with the plain rebuild from the archive before it, loaded
  // separately so that the edits own their archive alone, as in the program.
  RwMutex mu;
  double lockHeld = 0;  // of the last edit
  RegistryEditor besideReaders = [&](const MetadataEditFn& edit) {
    Clock::time_point prepared = Clock::now();
    Error e = metadataEditBesideReaders(slot, mu, edit, [&] { prepared = Clock::now(); });
    lockHeld = seconds(prepared);
    return e;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto measure = [&](const char* what, const std::function<Error(int round)>& edit) {
    std::vector<double> totals, held;
    std::string compared;
    for (int round = 0; round < 5; ++round) {
      std::shared_ptr<Archive> before;
      if (round == 0) {
        auto reloaded = loadActive(folder);
        if (!reloaded.ok()) {
          std::printf("%-29s reload failed: %s\n", what, reloaded.error().message().c_str());
          ++failures;
          return;
        }
        before = std::move(reloaded->arc);
      }
      auto start = Clock::now();
      Error e = edit(round);
      totals.push_back(seconds(start));
      held.push_back(lockHeld);
      if (e) {
        std::printf("%-29s failed: %s\n", what, e.message().c_str());
        ++failures;
        return;
      }
      if (round == 0) {
        start = Clock::now();
        auto full = fullRebuild(*before, arc->Overlay);
        double slow = seconds(start);
        std::string diff = full.ok() ? differences(*arc, **full) : full.error().message();
        if (!diff.empty()) ++failures;
        char line[200];
        std::snprintf(line, sizeof line, "full rebuild %.2f s, same archive: %s", slow,
                      diff.empty() ? "yes" : diff.c_str());
        compared = line;
      }
    }
    std::string all;
    for (double t : totals) all += (all.empty() ? "" : " ") + std::to_string(static_cast<int>(1000 * t));
    std::printf("%-29s median %.0f ms (%s ms), write lock median %.1f ms, max %.1f ms; %s\n", what,
                1000 * median(totals), all.c_str(), 1000 * median(held),
                1000 * *std::max_element(held.begin(), held.end()), compared.c_str());
  };

  measure("registerSource:", [&](int round) {
    std::string n = std::to_string(round);
    return registerSource(besideReaders, sourceOrigin() + "/jp/support-cards/bench-" + n, "ベンチ用カード" + n,
                          "support")
        .error();
  });
  measure("registerCharacter:", [&](int round) {
    return registerCharacter(besideReaders, sourceOrigin() + "/jp/character/99999" + std::to_string(round),
                             "ベンチ太郎" + std::to_string(round))
        .error();
  });
  measure("scanned page (50 links):", [&](int round) {
    // The document's queue is full, so the page links to queued pages only.
    SourcePage page{sourceOrigin() + "/jp/character/88888" + std::to_string(round), "ベンチ花子", "character", "",
                    ""};
    sourceObservation seen;
    for (size_t i = 0; i < 50 && i < arc->Queue.size(); ++i) {
      const Item& item = arc->Queue[(i * 7 + 1000 * round) % arc->Queue.size()];
      seen.Links.push_back({item.url, item.title});
    }
    ScanEntry entry;
    return besideReaders([&](EditableRoot& root) { return scanPageEdit(root, page, seen, &entry); });
  });
  measure("registerSource (after scan):", [&](int round) {
    std::string n = std::to_string(round);
    return registerSource(besideReaders, sourceOrigin() + "/jp/support-cards/after-" + n, "ベンチ用カード後" + n,
                          "support")
        .error();
  });
  fs::remove_all(folder);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tov

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: registry_bench <document.json>\n");
    return 2;
  }
  return tov::run(argv[1]);
}
