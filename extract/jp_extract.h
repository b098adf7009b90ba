// Turning the visible text of a transcript page into JP lines and classified
// utterances. Pure text processing: no browser, no archive, no lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/record.h"
#include "core/json_writer.h"

namespace tov {

// Layout names: which side of its line the page puts the "JP" badge.
inline constexpr std::string_view kLayoutBadgeAfter = "JP後置";
inline constexpr std::string_view kLayoutBadgeBefore = "JP前置/インライン";

// What one page text yields; the lists are never null.
struct JPExtraction {
  List<std::string> jpLines = List<std::string>::emptyList();
  List<Utterance> utterances = List<Utterance>::emptyList();  // one per JP line, same order
  List<std::string> reviewFlags = List<std::string>::emptyList();
  std::string layout;
};

// The rows of a page text: carriage returns removed, split at line feeds, each
// line trimmed of Unicode white space, empty lines dropped. The rows point into
// `text`, or into `storage` when carriage returns had to be removed, so both
// must outlive them.
std::vector<std::string_view> jpRows(std::string_view text, std::string& storage);

// Could this text be a transcript line (not the site's own interface)?
bool jpValidText(std::string_view s);

// Could this row be a speaker name? Expects a trimmed row.
bool jpLooksSpeaker(std::string_view row);

// The outcome numbers (1–99) labelled on the page, ascending, without repeats.
std::vector<int> outcomeNumbersFromText(std::string_view text);

// Indexes (ascending) of the rows that are choice candidates: runs of short
// Japanese rows standing between two JP utterances.
std::vector<size_t> choiceRowsFromVisibleText(std::span<const std::string_view> rows);

// The JP lines of a page text with one utterance each, the review flags and
// the name of the layout recognised.
JPExtraction extractJPUtterances(std::string_view text);

}  // namespace tov
