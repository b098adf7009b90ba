// Registering character and source pages by hand, and listing what the
// registry holds. Every change goes through metadataEdit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/metadata_edit.h"
#include "core/json_writer.h"
#include "core/result.h"

namespace tov {

// Stored types a source page may be registered with.
bool validSourceKind(std::string_view kind);

struct CharacterRegistration {
  bool created = false;
  std::string key;     // "tov_character_" + page id
  std::string status;  // always "DB未照合・発話者未確定"
};
void toJson(JsonWriter& w, const CharacterRegistration& r);

// Adds a person for the character page `url` named `name` (2 to 90
// characters), and the page to the source list unless it is there. A person
// already registered under that page URL or page id changes nothing.
// REQUIRES: the server's lock held for writing.
Result<CharacterRegistration> registerCharacter(ArchiveSlot slot, std::string_view url, std::string_view name);

// Makes one registry edit: metadataEdit on a slot, or the same beside
// readers. The edit function may run more than once.
using RegistryEditor = std::function<Error(const MetadataEditFn& edit)>;
Result<CharacterRegistration> registerCharacter(const RegistryEditor& editor, std::string_view url,
                                                std::string_view name);

struct SourceRegistration {
  bool created = false;
  std::string url;  // canonical
};
void toJson(JsonWriter& w, const SourceRegistration& r);

// Adds the source page `url` titled `title` (2 to 150 characters) with the
// stored type `kind`, unless a page with that URL is registered.
// REQUIRES: the server's lock held for writing.
Result<SourceRegistration> registerSource(ArchiveSlot slot, std::string_view url, std::string_view title,
                                          std::string_view kind);
Result<SourceRegistration> registerSource(const RegistryEditor& editor, std::string_view url, std::string_view title,
                                          std::string_view kind);

// The registered source pages that match `query` (case-insensitive, against
// title + " " + URL) and the group `kind` (empty or "all": every group),
// with counts per group. Registry values that do not decode count as empty.
struct SourcePagesListing {
  struct Item {
    std::string url, title, type;  // type: the page's group
    bool scanned = false;
  };
  bool archive = false;  // false: only `total` and `items` are written
  int total = 0;
  std::vector<Item> items;
  int scanned = 0;  // entries in sourceScans, listed pages or not
  int queued = 0;   // registered pages
  // Per group, in the order character, other, scenario, support.
  std::vector<std::pair<std::string, int>> byType, scannedByType;
};
void toJson(JsonWriter& w, const SourcePagesListing& l);
// REQUIRES: the server's lock held (reading is enough).
SourcePagesListing sourcePages(const Archive* arc, std::string_view query, std::string_view kind, size_t limit);

}  // namespace tov
