/*
 * Checks the stored ZIP writer and reader against each other, the writer against Python's zipfile,
 * and the reader against archives that are each wrong in one way. The tests share one set of
 * entries, so the sizes, modes and offsets expected below follow from it.
 */
#include "update/zip.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#endif

#include <filesystem>

#include "core/files.h"

namespace tov::update {
namespace {

// Covers a file with a NUL and a 0xff byte, both modes and an empty file. The explicit length 2 is
// needed because the NUL would otherwise end the string.
const std::vector<ZipEntry> kEntries = {{"TolvaneArchiveStudio", std::string(3000, 'a') + std::string("\x00\xff", 2), true},
                                        {"TolvaneUpdater", "updater", true},
                                        {"notes.txt", "", false}};

TEST(StoredZip, ReadsBackWhatItWrote) {
  auto files = readStoredZip(writeStoredZip(kEntries));
  ASSERT_TRUE(files.ok()) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  for (const ZipEntry& e : kEntries) EXPECT_EQ(files->at(e.name), e.bytes);
}

// Another reader sees the same files and the executable modes (a Python
// on the build machine, so not under Wine).
#ifndef _WIN32
// Another reader sees the same files and the executable modes.
TEST(StoredZip, IsAnOrdinaryZip) {
  // mkdtemp writes the chosen name over the X's, so it needs this modifiable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tov-zip-XXXXXX").string();
  const std::string folder = ::mkdtemp(tmpl.data());
  const std::string zip = joinPath(folder, "r.zip");
  ASSERT_TRUE(atomicFile(zip, writeStoredZip(kEntries)).ok());
  // z.read checks the CRC and raises on a mismatch, so a bad entry makes the command's exit status
  // non-zero.
  const std::string cmd = "cd " + folder +
                          " && python3 -c 'import zipfile,sys; z=zipfile.ZipFile(\"r.zip\"); z.testzip(); "
                          "[print(i.filename, len(z.read(i)), oct(i.external_attr >> 16)) for i in z.infolist()]'"
                          " > out.txt";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(*readFile(joinPath(folder, "out.txt")),
            "TolvaneArchiveStudio 3002 0o100755\nTolvaneUpdater 7 0o100755\nnotes.txt 0 0o100644\n");
  std::filesystem::remove_all(folder);
}
#endif

TEST(StoredZip, RefusesDamagedArchives) {
  const std::string good = writeStoredZip(kEntries);
  std::string flipped = good;
  flipped[60] ^= 1;  // a byte of the first file (after its 50-byte header)
  std::string central = good;
  // Offset 10 in a directory entry is the low byte of the method. The reader tests the method
  // before it reads the data, so the CRC, still valid, does not matter.
  central[central.find("PK\x01\x02", 0) + 10] = 8;  // the directory says deflate
  struct Case {
    std::string name, zip, error;
  } cases[] = {
      {"empty", "", "更新ZIPが壊れています: 終端がありません"},
      {"cut short", good.substr(0, good.size() - 1), "更新ZIPが壊れています: 終端がありません"},
      {"flipped byte", flipped, "更新ZIPが壊れています: CRCが一致しません: TolvaneArchiveStudio"},
      {"compressed", central, "更新ZIPが壊れています: 圧縮・暗号化された項目は扱えません: TolvaneArchiveStudio"},
      {"duplicate", writeStoredZip({kEntries[1], kEntries[1]}), "更新ZIPが壊れています: 同じ名前の項目があります: TolvaneUpdater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readStoredZip(c.zip);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tov::update
