#include "ui/embedded.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/files.h"

namespace tov::ui {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedFile, ServesTheSourceFilesByteForByte) {
  for (std::string_view name : embeddedNames()) {
    SCOPED_TRACE(name);
    auto source = readFile(std::string(TOV_UI_SOURCE_DIR) + "/" + std::string(name));
    ASSERT_TRUE(source.ok()) << source.error().message();
    ASSERT_FALSE(source->empty());
    EXPECT_EQ(embeddedFile(name), *source);
  }
}

// A page file left out of the list would be missing from the studio (a
// module that fails to import), one listed twice would be served twice.
TEST(EmbeddedFile, ListsEveryPageFileOfTheFolderOnce) {
  std::set<std::string> onDisk;
  for (const auto& entry : fs::recursive_directory_iterator(TOV_UI_SOURCE_DIR)) {
    const auto ext = entry.path().extension();
    if (ext == ".html" || ext == ".js" || ext == ".css") {
      onDisk.insert(entry.path().lexically_relative(TOV_UI_SOURCE_DIR).generic_string());
    }
  }
  std::set<std::string> listed;
  for (std::string_view name : embeddedNames()) {
    EXPECT_TRUE(listed.emplace(name).second) << name << " is listed twice";
  }
  EXPECT_EQ(listed, onDisk);
  for (const char* name : {"index.html", "app.js", "app.css"}) EXPECT_TRUE(listed.contains(name)) << name;
}

TEST(EmbeddedFile, UnknownNamesAreEmpty) {
  for (const char* name : {"", "ui/index.html", "../index.html", "embed.cmake", "CMakeLists.txt", "shell", "/app.js"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(embeddedFile(name).empty());
  }
}

}  // namespace
}  // namespace tov::ui
