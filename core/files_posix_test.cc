// What only POSIX systems show of the file helpers: owner-only modes, and a
// write cut short by a file size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/files.h"
#include "core/files_test_util.h"

namespace tov {
namespace {

using testutil::tempDir;

TEST(AtomicFileTest, FilesAndFoldersAreOwnerOnly) {
  std::string dir = tempDir() + "/a/b";
  std::string path = dir + "/x.json";
  ASSERT_TRUE(atomicFile(path, "x").ok());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FilesTest, AppendLineCreatesOwnerOnlyFile) {
  std::string path = tempDir() + "/log.ndjson";
  ASSERT_TRUE(appendLine(path, "a\n", true).ok());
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
