#include "ui/embedded.h"

#include <gtest/gtest.h>

#include "core/files.h"

namespace tov::ui {
namespace {

TEST(EmbeddedFile, ServesTheSourceFilesByteForByte) {
  for (const char* name : {"index.html", "app.js", "app.css"}) {
    SCOPED_TRACE(name);
    auto source = readFile(std::string(TOV_UI_SOURCE_DIR) + "/" + name);
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_FALSE(source->empty());
    EXPECT_EQ(embeddedFile(name), *source);
  }
}

TEST(EmbeddedFile, UnknownNamesAreEmpty) {
  for (const char* name : {"", "ui/index.html", "../index.html", "embed.cmake", "CMakeLists.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(embeddedFile(name).empty());
  }
}

}  // namespace
}  // namespace tov::ui
