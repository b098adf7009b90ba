#include "core/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

namespace tov {
namespace {

std::string tempDir() {
  char tmpl[] = "/tmp/tov-files-XXXXXX";
  return mkdtemp(tmpl);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

TEST(AtomicFileTest, CreatesFoldersReplacesAndLeavesNoTemporary) {
  std::string dir = tempDir() + "/a/b";
  std::string path = dir + "/x.json";
  ASSERT_TRUE(atomicFile(path, "old").ok());
  ASSERT_TRUE(atomicFile(path, "new").ok());
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"x.json"});
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(AtomicFileTest, FailedRenameKeepsOldContentAndRemovesTemporary) {
  std::string dir = tempDir();
  ASSERT_EQ(mkdir((dir + "/target").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/target/inner").c_str(), 0700), 0);  // a non-empty folder cannot be replaced
  Error e = atomicFile(dir + "/target", "x");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"target"});
}

TEST(FilesTest, ReadMissingIsNotFoundAndLargeFilesArePaddedMappings) {
  EXPECT_TRUE(isNotFound(readFile("/nonexistent/x").error()));
  std::string dir = tempDir();
  std::string big(3 << 20, 'a');
  ASSERT_TRUE(atomicFile(dir + "/big", big).ok());
  auto bytes = readFileBytes(dir + "/big");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->view(), big);
  ASSERT_GE(bytes->capacity(), big.size() + kJsonPadding);
  for (size_t i = 0; i < kJsonPadding; ++i) ASSERT_EQ(bytes->data()[big.size() + i], 0);
}

// Dropping pages must never change what a buffer reads: a mapping reads its
// file again, and heap memory (which has no file behind it) is left alone.
TEST(FilesTest, DroppedPagesReadTheSameBytes) {
  std::string dir = tempDir();
  std::string big(3 << 20, 'b');
  big[12345] = 'x';
  ASSERT_TRUE(atomicFile(dir + "/big", big).ok());
  auto mapped = readFileBytes(dir + "/big");
  ASSERT_TRUE(mapped.ok());
  Bytes heap{std::string_view(big)};
  for (const Bytes* b : {&*mapped, &heap}) {
    b->dropFilePages();
    EXPECT_EQ(b->view(), big);
    for (size_t i = 0; i < kJsonPadding; ++i) ASSERT_EQ(b->data()[big.size() + i], 0);
  }
}

TEST(FilesTest, EmptyFileAndEmptyTextAreStillPadded) {
  std::string dir = tempDir();
  ASSERT_TRUE(atomicFile(dir + "/empty", "").ok());
  auto file = readFileBytes(dir + "/empty");
  ASSERT_TRUE(file.ok());
  Bytes text{std::string_view()};
  for (const Bytes* b : {&*file, &text}) {
    EXPECT_EQ(b->size(), 0u);
    ASSERT_GE(b->capacity(), kJsonPadding);
    EXPECT_EQ(b->data()[0], 0);
  }
}

TEST(FilesTest, RemoveTempFilesTakesOnlyLeftoverTemporaries) {
  std::string dir = tempDir();
  for (const char* name : {".tov-a1b2c3.tmp", ".tov-x.json", "snapshot-1.json", ".tov-.tmp"}) {
    ASSERT_TRUE(appendLine(dir + "/" + name, "x\n", false).ok());
  }
  ASSERT_EQ(mkdir((dir + "/.tov-folder.tmp").c_str(), 0700), 0);
  EXPECT_EQ(removeTempFiles(dir), 2);
  auto left = listDir(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tov-folder.tmp", ".tov-x.json", "snapshot-1.json"}));
}

TEST(FilesTest, AppendLineCreatesOwnerOnlyFile) {
  std::string path = tempDir() + "/log.ndjson";
  ASSERT_TRUE(appendLine(path, "a\n", true).ok());
  ASSERT_TRUE(appendLine(path, "b\n", false).ok());
  EXPECT_EQ(*readFile(path), "a\nb\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FilesTest, FailedAppendLeavesTheLogAsItWas) {
  std::string path = tempDir() + "/log.ndjson";
  ASSERT_TRUE(appendLine(path, "a\n", true).ok());
  // A file size limit makes the write stop part-way, as a full disk would.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = appendLine(path, std::string(100, 'x') + "\n", true);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(*readFile(path), "a\n");
}

}  // namespace
}  // namespace tov
