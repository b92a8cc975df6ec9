// The two file-system queries, on real objects.
#include "serving/core/util/file_system_operation.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "test_support.h"

namespace quarvel {
namespace serving {
namespace {

// A fresh folder holding a regular file, a subfolder and a dangling link.
class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(symlink((root_.path() + "/missing").c_str(), dangling_.c_str()),
              0);
  }

  const testutil::TempDirectory root_;
  const std::string file_ = root_.WriteFile("model", "weights");
  const std::string dir_ = root_.MakeDirectories("3");
  const std::string dangling_ = root_.path() + "/dangling";
};

TEST_F(FileSystemTest, DirOrFileExistForAnyKindButFollowsLinks) {
  EXPECT_TRUE(DirOrFileExist(file_));
  EXPECT_TRUE(DirOrFileExist(dir_));
  EXPECT_TRUE(DirOrFileExist(dir_ + "/"));
  EXPECT_FALSE(DirOrFileExist(dangling_));
  EXPECT_FALSE(DirOrFileExist(root_.path() + "/missing"));
  EXPECT_FALSE(DirOrFileExist(""));
}

TEST_F(FileSystemTest, GetModifyTimeIsWholeSecondsOfTheTarget) {
  // A time with a fraction of a second, far from now, so the value cannot
  // come from anywhere but the object itself.
  const struct timeval times[2] = {{1000000000, 0}, {1234567890, 750000}};
  ASSERT_EQ(utimes(dir_.c_str(), times), 0);
  EXPECT_EQ(GetModifyTime(dir_), 1234567890);

  const std::string link = root_.path() + "/link";
  ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
  EXPECT_EQ(GetModifyTime(link), 1234567890);

  struct stat status;
  ASSERT_EQ(stat(file_.c_str(), &status), 0);
  EXPECT_EQ(GetModifyTime(file_), status.st_mtime);
}

TEST_F(FileSystemTest, GetModifyTimeIsZeroWhenStatFails) {
  EXPECT_EQ(GetModifyTime(root_.path() + "/missing"), 0);
  EXPECT_EQ(GetModifyTime(dangling_), 0);
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
