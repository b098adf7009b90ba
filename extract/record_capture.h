// One rendered read of a transcript page becomes one Record here. Nothing is
// stored; callers decide what to save.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/record.h"
#include "core/result.h"

namespace tov {

// Layout name of a record whose lines came from the page structure rather
// than from the visible text.
inline constexpr std::string_view kLayoutDomLabels = "DOM上の可視JPラベル対応";

// Builds the record of one displayed state of a page: the JP lines of
// `pageText`, or, when the text yields none, those of `domJPLines` that are
// visible in it. Fails when no trustworthy JP text was found.
Result<Record> captureRecordWithDOM(std::string_view eventName, std::string_view url, std::string_view pageText,
                                    std::string_view pageTitle, const std::vector<std::string>& characterKeys,
                                    const std::vector<std::string>& characterNames,
                                    const std::vector<std::string>& sourceRefs,
                                    const std::vector<std::string>& domJPLines);

// What the page visibly displayed, read from its untrimmed text.
DisplayObservation observedDisplayContext(std::string_view pageText);

}  // namespace tov
