// The recheck eligibility of every queued page, kept beside the archive so
// that the counts, the review plan and a recheck start do not walk the whole
// queue again. It answers exactly what recheckCandidates, recheckCounts and
// savedCoverage (the plain walks) answer on the same archive: it is built by
// the same rules once per archive and, when the archive has gained collected
// pages or audits since, re-judges only the pages they touched.
// Callers hold the server's lock, for reading at least.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "archive/archive.h"
#include "archive/recheck_eligibility.h"

namespace tov {

// recheckCandidates(arc, mode, limit), from the index.
EligibleList indexedCandidates(const Archive* arc, std::string_view mode, size_t limit = SIZE_MAX);
// recheckEligible(arc, mode, limit), from the index.
std::vector<Item> indexedEligible(const Archive* arc, std::string_view mode, size_t limit = SIZE_MAX);
// recheckCounts(arc), from the index.
RecheckCounts indexedCounts(const Archive* arc);

// Every evidence class → how many saved URLs are in it (all six present).
using CoverageCounts = std::map<std::string, int64_t>;
// The plain walk: the class of every saved URL's latest branch audit.
CoverageCounts savedCoverage(const Archive* arc);
// savedCoverage(arc), from the index.
CoverageCounts indexedCoverage(const Archive* arc);

}  // namespace tov
