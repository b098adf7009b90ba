// The file helpers' promises on every system; files_posix_test.cc and
// files_windows_test.cc add what only one system can show.
#include "core/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/files_test_util.h"

namespace tov {
namespace {

using testutil::listDir;
using testutil::tempDir;

TEST(AtomicFileTest, CreatesFoldersReplacesAndLeavesNoTemporary) {
  std::string dir = tempDir() + "/a/b";
  std::string path = dir + "/x.json";
  ASSERT_TRUE(atomicFile(path, "old").ok());
  ASSERT_TRUE(atomicFile(path, "new").ok());
  EXPECT_EQ(*readFile(path), "new");
  // Comparing the whole listing also catches a temporary left beside the file.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"x.json"});
}

TEST(AtomicFileTest, FailedRenameKeepsOldContentAndRemovesTemporary) {
  std::string dir = tempDir();
  ASSERT_TRUE(makeDirs(dir + "/target/inner").ok());  // a non-empty folder cannot be replaced
  // The content can be written, but the final rename onto a non-empty folder fails, so this
  // exercises the cleanup after a late error.
  Error e = atomicFile(dir + "/target", "x");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"target"});
}

TEST(FilesTest, ReadMissingIsNotFoundAndLargeFilesArePaddedMappings) {
  EXPECT_TRUE(isNotFound(readFile("/nonexistent/x").error()));
  std::string dir = tempDir();
  // 3 << 20 is 3145728 bytes, above the 1 << 20 mapping threshold and exactly 768 pages of 4096.
  // The last file page then has no spare tail: on POSIX the padding must come from the extra
  // reserved page, while the Windows mapFile declines and the file is read into memory.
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
  // One odd byte makes a page read back from the wrong offset visible, which a uniform fill would
  // hide.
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
  // An empty file is below the mapping threshold, so this covers the read loop ending at its first
  // read.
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
  // Only the first and last names have both the prefix and the suffix. The last has nothing
  // between them, the shortest form that still matches.
  for (const char* name : {".tov-a1b2c3.tmp", ".tov-x.json", "snapshot-1.json", ".tov-.tmp"}) {
    ASSERT_TRUE(appendLine(dir + "/" + name, "x\n", false).ok());
  }
  // The name matches, but a folder must survive, so the count below stays at 2.
  ASSERT_TRUE(makeDirs(dir + "/.tov-folder.tmp").ok());
  EXPECT_EQ(removeTempFiles(dir), 2);
  auto left = listDir(dir);
  // listDir promises no order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tov-folder.tmp", ".tov-x.json", "snapshot-1.json"}));
}

TEST(FilesTest, AppendLineAddsLines) {
  std::string path = tempDir() + "/log.ndjson";
  ASSERT_TRUE(appendLine(path, "a\n", true).ok());
  ASSERT_TRUE(appendLine(path, "b\n", false).ok());
  EXPECT_EQ(*readFile(path), "a\nb\n");
}

TEST(FilesTest, ReaderReadsAtOffsetsAndNamesTakeNoReplacement) {
  std::string dir = tempDir();
  ASSERT_TRUE(atomicFile(dir + "/a", "0123456789").ok());
  auto reader = FileReader::open(dir + "/a");
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_EQ(reader->size(), 10u);
  char buf[4];
  // Offset 6 plus 4 bytes ends exactly at the file's size of 10; the read at offset 10 below shows
  // that the end is a count of 0, not an error.
  auto n = reader->readAt(6, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "6789");
  EXPECT_EQ(*reader->readAt(10, buf, sizeof buf), 0u);
  EXPECT_TRUE(isNotFound(FileReader::open(dir + "/missing").error()));
  // On POSIX a folder can be opened read-only, so it is the check after opening that refuses it.
  EXPECT_FALSE(FileReader::open(dir).ok());

  ASSERT_TRUE(atomicFile(dir + "/b", "b").ok());
  EXPECT_TRUE(is(linkNew(dir + "/a", dir + "/b"), kAlreadyExists));
  ASSERT_TRUE(linkNew(dir + "/a", dir + "/c").ok());
  EXPECT_EQ(*readFile(dir + "/c"), "0123456789");

  auto tmp = TempFile::create(dir, ".tov-payload-");
  ASSERT_TRUE(tmp.ok());
  EXPECT_EQ(baseName(tmp->path()).rfind(".tov-payload-", 0), 0u);
  ASSERT_TRUE(tmp->write("new").ok());
  // commitNew does not flush, so sync comes first; the failure expected next is then due to the
  // taken name alone.
  ASSERT_TRUE(tmp->sync().ok());
  EXPECT_TRUE(is(tmp->commitNew(dir + "/b"), kAlreadyExists));
  EXPECT_EQ(*readFile(dir + "/b"), "b");
}

TEST(LifetimeLockTest, OneHolderAtATimeAndTheNoteStaysReadable) {
  const std::string folder = makeUniqueFolder(systemTempDir(), "tov-lock-").value();
  const std::string path = joinPath(folder, "studio.lock");
  {
    auto held = LifetimeLock::take(path);
    ASSERT_TRUE(held.ok()) << held.error().message();
    // An Error is true when it holds a failure, so ASSERT_FALSE means the note was written.
    ASSERT_FALSE(held->note("http://127.0.0.1:8080/"));
    // This text is three characters shorter than the first, so without the truncation "80/" would
    // remain at its end.
    ASSERT_FALSE(held->note("http://127.0.0.1:9/"));  // replaces, never appends
    // The first lock is still in scope, and the same process is refused because take opens the
    // file anew.
    auto second = LifetimeLock::take(path);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(is(second.error(), kLockHeld));
    EXPECT_EQ(second.error().message(), path + ": 別のプロセスが使用中です");
    // Reads through a separate opening while the lock is held, so the lock must not block readers.
    EXPECT_EQ(*readFile(path), "http://127.0.0.1:9/");
  }
  // Released with its holder; the file left behind is taken over.
  EXPECT_TRUE(LifetimeLock::take(path).ok());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tov
