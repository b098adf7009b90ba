// Where a JSON text goes wrong: the offset of its first syntax error and
// that offset as a line and column an operator can find in an editor. Used
// only after the parser refused a text, so its cost is paid on failure only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tov::json {

// The offset of the first byte at which `text` stops being one JSON value
// with optional white space around it (the end of the text when it ends
// early; the opening quote of a string that is never closed); nothing when
// the text is valid JSON. Nesting deeper than `maxDepth` is an error at the
// bracket that goes too deep.
std::optional<size_t> firstSyntaxErrorOffset(std::string_view text, int maxDepth);

// "<line>行<column>列" for `offset` in `text`, both counted from 1; columns
// count characters (UTF-8 code points), not bytes.
std::string lineColumn(std::string_view text, size_t offset);

}  // namespace tov::json
