/*
 * Compares the compiled-in probes with their source files, read at run time from
 * TOV_BROWSER_SOURCE_DIR, and checks that other names yield nothing.
 */
#include <gtest/gtest.h>

#include "browser/page_capture.h"
#include "core/files.h"

namespace tov {
namespace {

TEST(BrowserProbe, ServesTheProbeFilesByteForByte) {
  for (const char* name : {"rendered_probe.js", "link_probe.js", "outcome_probe.js"}) {
    SCOPED_TRACE(name);
    auto source = readFile(std::string(TOV_BROWSER_SOURCE_DIR) + "/" + name);
    ASSERT_TRUE(source.ok()) << source.error().message();
    // Without this an empty file would equal the empty view of an unknown name.
    ASSERT_FALSE(source->empty());
    EXPECT_EQ(browserProbe(name), *source);
  }
}

TEST(BrowserProbe, UnknownNamesAreEmpty) {
  for (const char* name : {"", "browser/rendered_probe.js", "index.html", "CMakeLists.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(browserProbe(name).empty());
  }
}

}  // namespace
}  // namespace tov
