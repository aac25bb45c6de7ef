// The recording's file: written under a temporary name beside the target,
// put in place only when kept; a run that is not kept leaves the target as
// it was; what cannot be replaced is written in place.
#include "tools/record/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/scoped_temp_dir.h"

namespace {

using record::OutputFile;

// A file that cannot be opened reads as "".
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Counts hidden entries too, so a live temporary file shows as a second entry.
size_t Entries(const std::string& dir) {
  return size_t(
      std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

TEST(OutputFile, TheTargetChangesOnlyWhenTheRecordingIsKept) {
  tvb::testing::ScopedTempDir dir("output_file");
  const std::string target = dir.File("rec.mpg");
  Put(target, "old");
  // An unusual mode, so the test can see that the replacement copies it.
  chmod(target.c_str(), 0640);
  {
    OutputFile f;
    ASSERT_TRUE(f.Open(target)) << f.Reason();
    EXPECT_NE(f.Path(), target);
    // rfind(x, 0) == 0 checks that the path starts with the folder's ".rec.mpg.".
    EXPECT_EQ(f.Path().rfind(dir.File(".rec.mpg."), 0), 0u) << f.Path();
    ASSERT_TRUE(f.Write("new bytes", 9));
    EXPECT_EQ(f.Bytes(), 9);
    EXPECT_EQ(Read(target), "old");
    // The target plus the temporary file; leaving the scope without Keep removes the temporary
    // file.
    EXPECT_EQ(Entries(dir.path().string()), 2u);
    // Not kept: the temporary file goes, the target stays.
  }
  EXPECT_EQ(Read(target), "old");
  EXPECT_EQ(Entries(dir.path().string()), 1u);
  {
    OutputFile f;
    ASSERT_TRUE(f.Open(target));
    ASSERT_TRUE(f.Write("new bytes", 9));
    // Cuts the 9 bytes back to "new", which is what Keep then puts in place.
    ASSERT_TRUE(f.Truncate(3));
    ASSERT_TRUE(f.Keep()) << f.Reason();
  }
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Entries(dir.path().string()), 1u);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the target's mode stays";
  // A new name appears only when kept.
  {
    OutputFile f;
    ASSERT_TRUE(f.Open(dir.File("fresh.mpg")));
    // Discard closes and unlinks at once; the destructor then finds fd_ at -1 and does nothing.
    f.Discard();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("fresh.mpg")));
}

TEST(OutputFile, ALinkKeepsPointingAtTheReplacedFile) {
  tvb::testing::ScopedTempDir dir("output_file");
  Put(dir.File("real.mpg"), "old");
  // The target is the link; Keep must replace real.mpg and leave the link as a link.
  std::filesystem::create_symlink(dir.File("real.mpg"), dir.File("link.mpg"));
  OutputFile f;
  ASSERT_TRUE(f.Open(dir.File("link.mpg")));
  ASSERT_TRUE(f.Write("new", 3));
  ASSERT_TRUE(f.Keep());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.mpg")));
  EXPECT_EQ(Read(dir.File("real.mpg")), "new");
}

TEST(OutputFile, WhatCannotBeReplacedIsWrittenInPlaceAndErrorsSayWhy) {
  OutputFile null;
  // A character device is written in place, so Path is the device and Keep renames nothing.
  ASSERT_TRUE(null.Open("/dev/null"));
  EXPECT_EQ(null.Path(), "/dev/null");
  ASSERT_TRUE(null.Write("x", 1));
  EXPECT_TRUE(null.Keep());
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));

  OutputFile full;
  ASSERT_TRUE(full.Open("/dev/full"));
  // /dev/full refuses every write with ENOSPC, which Write reports.
  EXPECT_FALSE(full.Write("x", 1));
  EXPECT_EQ(full.ErrorNumber(), ENOSPC);
  EXPECT_EQ(full.Reason(), "No space left on device");
  full.Discard();

  tvb::testing::ScopedTempDir dir("output_file");
  OutputFile missing;
  // mkostemp in a folder that does not exist fails with ENOENT.
  EXPECT_FALSE(missing.Open(dir.File("no/such/x.mpg")));
  EXPECT_EQ(missing.ErrorNumber(), ENOENT);
  OutputFile folder;
  // A directory is refused with EISDIR before any temporary file is made.
  EXPECT_FALSE(folder.Open(dir.path().string()));
  EXPECT_EQ(folder.ErrorNumber(), EISDIR);
}

}  // namespace
