// The registry records kept in root keys of the archive document:
// `sourceQueue` (SourcePage list), `characters` (CharacterRow list) and
// `sourceScans` (canonical source URL -> ScanEntry). Lists are rewritten from
// these records on every edit, so members a record does not know are lost.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_writer.h"

namespace tov {

// One registered source page.
struct SourcePage {
  std::string url;    // canonical source URL; the page's identity
  std::string title;
  std::string type;   // "character", "support", "scenario", "event" or "other"
  std::string originPage;  // omitted when empty
  std::string queuedAt;    // omitted when empty

  bool operator==(const SourcePage&) const = default;
};

// One person that transcripts are attributed to.
struct CharacterRow {
  std::string key;
  std::string name;
  std::string pageId;
  std::string pageUrl;
  std::string siteCharacterId;   // omitted when empty
  std::string source;            // omitted when empty
  std::string dbKeyStatus;       // omitted when empty
  std::string keyKind;           // omitted when empty
  std::string autoRegisteredAt;  // omitted when empty

  bool operator==(const CharacterRow&) const = default;
};

// The result of scanning one source page.
struct ScanEntry {
  int newTranscriptUrls = 0;      // omitted when 0
  int existingTranscriptUrls = 0; // omitted when 0
  int newSourcePages = 0;         // omitted when 0
  int existingSourcePages = 0;    // omitted when 0
  int recognizedSourceLinks = 0;  // omitted when 0
  int ignoredLinks = 0;           // omitted when 0
  std::string at;
  std::string method;
  std::string note;
  int scanned = 0;
  int transcriptLinks = 0;
  int sourceLinks = 0;

  bool operator==(const ScanEntry&) const = default;
};

// A list of JSON objects kept as their texts: the run and recheck histories
// (`sourceRunHistory`, `sourceScanHistory`).
struct RawObjectList {
  std::vector<std::string> items;
};

void toJson(JsonWriter& w, const SourcePage& p);
void toJson(JsonWriter& w, const CharacterRow& c);
void toJson(JsonWriter& w, const ScanEntry& s);
// Arrays and an object keyed in ascending byte order.
void toJson(JsonWriter& w, const std::vector<SourcePage>& pages);
void toJson(JsonWriter& w, const std::vector<CharacterRow>& rows);
void toJson(JsonWriter& w, const std::map<std::string, ScanEntry>& scans);
void toJson(JsonWriter& w, const RawObjectList& list);

// Unknown members are checked for syntax and dropped; a JSON null (the
// record or a member) leaves the zero values.
Error decode(json::od::value& v, SourcePage* out);
Error decode(json::od::value& v, CharacterRow* out);
Error decode(json::od::value& v, ScanEntry* out);
// A JSON null gives the empty container. On an error the container holds
// what was decoded up to it, the failing element included, because several
// readers carry on with a partly readable registry.
Error decode(json::od::value& v, std::vector<SourcePage>* out);
Error decode(json::od::value& v, std::vector<CharacterRow>* out);
Error decode(json::od::value& v, std::map<std::string, ScanEntry>* out);
// A JSON null gives the empty list; an element that is not an object fails.
Error decode(json::od::value& v, RawObjectList* out);

}  // namespace tov
