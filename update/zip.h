// The release archive: a ZIP of stored (uncompressed) files, written by the
// release tool and read back by the updater. Only what the tool writes is
// read: stored entries without encryption, sizes and CRC-32 checked.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tov::update {

struct ZipEntry {
  std::string name;
  std::string bytes;
  bool executable = false;  // Unix mode 0755 instead of 0644
};

// A ZIP holding `entries` in their order, each stored with its CRC-32 and a
// fixed time (1980-01-01), so the same files always give the same bytes.
std::string writeStoredZip(const std::vector<ZipEntry>& entries);

// The files of a ZIP written by writeStoredZip, by name. Refuses compressed,
// encrypted or damaged entries, duplicate names, and archives of another form.
Result<std::map<std::string, std::string>> readStoredZip(std::string_view zip);

}  // namespace tov::update
