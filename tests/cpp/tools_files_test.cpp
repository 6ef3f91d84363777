// The file tools' C++ entry points (the Python layer decodes read_file's bytes itself, so
// the validated path is checked here).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/task.hpp"
#include "tools/filesystem/file_tools.hpp"

namespace {

namespace tools = tovik::tools;
namespace rt = tovik::rt;

std::string temp_file(const std::string& contents) {
  char name[] = "/tmp/tovik_tools_XXXXXX";
  int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  std::ofstream(name, std::ios::binary) << contents;
  return name;
}

TEST(FileToolsCore, ReadFileChecksUtf8) {
  const std::string good = temp_file("h\xC3\xA9llo");
  const std::string bad = temp_file("ok\xFF");
  EXPECT_EQ(rt::block_on(tools::read_file({{"path", good}}, std::nullopt)), "h\xC3\xA9llo");
  EXPECT_EQ(rt::block_on(tools::read_file({{"path", bad}}, std::nullopt)),
            "Error reading file: stream did not contain valid UTF-8");
  EXPECT_EQ(rt::block_on(tools::read_file({}, std::nullopt)),
            "Error: Missing required parameter 'path'");
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

TEST(FileToolsCore, ReadsFilesWhoseSizeIsNotKnownAhead) {
  // /proc files report a size of 0; the whole contents must still come back.
  const std::string status =
      rt::block_on(tools::read_file({{"path", "/proc/self/status"}}, std::nullopt));
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_NE(status.find("VmPeak"), std::string::npos);
}

// "~/" expands against the home handed in with the call, never against the environment as
// it is when the pool thread runs: the host may have changed it since.
TEST(FileToolsCore, HomePathsUseTheHomeGivenWithTheCall) {
  char dir_name[] = "/tmp/tovik_tools_home_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_name), nullptr);
  const std::string home = dir_name;
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", "/dev/null/not-a-home", 1);

  EXPECT_EQ(rt::block_on(tools::write_file({{"path", "~/n.txt"}, {"content", "one"}}, home)),
            "Successfully wrote 3 bytes to ~/n.txt");
  EXPECT_EQ(rt::block_on(tools::edit_file(
                {{"path", "~/n.txt"}, {"old_text", "one"}, {"new_text", "two"}}, home)),
            "Successfully edited ~/n.txt");
  EXPECT_EQ(rt::block_on(tools::read_file({{"path", "~/n.txt"}}, home)), "two");
  EXPECT_EQ(rt::block_on(tools::list_dir({{"path", "~/"}}, home)), "\xF0\x9F\x93\x84 n.txt");

  if (old_home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::remove((home + "/n.txt").c_str());
  ::rmdir(home.c_str());
}

TEST(FileToolsCore, ListingSortsByNameWithKinds) {
  EXPECT_EQ(tools::format_listing({{"b", false}, {".h", false}, {"a", true}}),
            "\xF0\x9F\x93\x84 .h\n\xF0\x9F\x93\x81 a\n\xF0\x9F\x93\x84 b");
}

}  // namespace
