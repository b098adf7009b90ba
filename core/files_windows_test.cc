// What only Windows shows of the file helpers: Japanese names through the
// UTF-16 calls, a replacement that waits for another program's reader, and
// the mapped snapshot.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/files.h"
#include "core/files_test_util.h"
#include "core/wide_text.h"

namespace tov {
namespace {

using testutil::listDir;
using testutil::tempDir;

TEST(WindowsFilesTest, JapaneseNamesRoundTrip) {
  const std::string dir = tempDir() + "/保存先フォルダー";
  const std::string path = dir + "/資料.json";
  ASSERT_TRUE(atomicFile(path, "本文").ok());
  ASSERT_TRUE(appendLine(dir + "/記録.ndjson", "行\n", true).ok());
  EXPECT_EQ(*readFile(path), "本文");
  EXPECT_EQ(*readFile(dir + "/記録.ndjson"), "行\n");
  // The name on disk is the UTF-16 form of the UTF-8 text.
  EXPECT_NE(::GetFileAttributesW(widen(path).c_str()), INVALID_FILE_ATTRIBUTES);
  auto names = listDir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"記録.ndjson", "資料.json"}));
}

TEST(WindowsFilesTest, ReplacementWaitsForAReaderThatForbidsIt) {
  const std::string path = tempDir() + "/active.json";
  ASSERT_TRUE(atomicFile(path, "old").ok());
  // Another program reads the file without letting it be replaced, and
  // closes it a moment later.
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread reader([h] {
    ::Sleep(150);
    ::CloseHandle(h);
  });
  Error e = atomicFile(path, "new");
  reader.join();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(*readFile(path), "new");
}

TEST(WindowsFilesTest, LargeFilesAreMappedWithZeroPadding) {
  const std::string path = tempDir() + "/big";
  std::string big((3 << 20) + 100, 'c');
  big[4097] = 'x';
  ASSERT_TRUE(atomicFile(path, big).ok());
  auto bytes = readFileBytes(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->view(), big);
  for (size_t i = 0; i < kJsonPadding; ++i) ASSERT_EQ(bytes->data()[big.size() + i], 0);
  bytes->dropFilePages();
  EXPECT_EQ(bytes->view(), big);
  // Windows keeps a mapped file from being replaced (the studio maps only
  // snapshots, which are never rewritten); once unmapped it can be.
  *bytes = Bytes();
  EXPECT_TRUE(atomicFile(path, "small").ok());
  EXPECT_EQ(*readFile(path), "small");
}

}  // namespace
}  // namespace tov
