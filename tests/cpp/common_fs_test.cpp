#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"

namespace {

namespace fs = tovik::fs;
using namespace std::string_literals;

// A fresh temporary directory per test, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovik-fs-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static void put(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string get(const std::string& p) {
    std::string out;
    fs::Error err;
    EXPECT_TRUE(fs::read_file(p, out, err, false)) << err.text;
    return out;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// Sets HOME for the scope of one test and restores it afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value != nullptr) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(FsErrorText, OsErrorAndFixedTexts) {
  EXPECT_EQ(fs::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(fs::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(fs::error_from_errno(EISDIR).text, "Is a directory (os error 21)");
  EXPECT_EQ(fs::error_from_errno(EISDIR).errnum, EISDIR);
  EXPECT_EQ(fs::error_fixed(fs::kInvalidUtf8).errnum, 0);
}

TEST_F(FsTest, HomeDirAndExpansion) {
  {
    ScopedHome home(dir_.c_str());
    EXPECT_EQ(fs::home_dir(), dir_);
    EXPECT_EQ(fs::expand_home("~/a/b"), dir_ + "/a/b");
    EXPECT_EQ(fs::expand_home("~/"), dir_ + "/");
    EXPECT_EQ(fs::expand_home("~//etc"), "/etc");  // an absolute rest replaces home
    for (const char* unchanged : {"~", "~user/x", "a/~/b", "", "/abs", "rel"}) {
      EXPECT_EQ(fs::expand_home(unchanged), unchanged);
    }
  }
  {
    ScopedHome home((dir_ + "/").c_str());
    EXPECT_EQ(fs::expand_home("~/x"), dir_ + "/x");
  }
  {
    // An empty HOME falls back to the user database.
    ScopedHome home("");
    auto h = fs::home_dir();
    EXPECT_TRUE(!h || !h->empty());
  }
}

TEST(FsPaths, JoinAndParent) {
  EXPECT_EQ(fs::join("/a", "b"), "/a/b");
  EXPECT_EQ(fs::join("/a/", "b"), "/a/b");
  EXPECT_EQ(fs::join("/a", "/b"), "/b");
  EXPECT_EQ(fs::join("", "b"), "b");
  EXPECT_EQ(fs::parent_dir("/a/b"), "/a");
  EXPECT_EQ(fs::parent_dir("/a/b/"), "/a");
  EXPECT_EQ(fs::parent_dir("/a"), "/");
  EXPECT_EQ(fs::parent_dir("a//b"), "a");
  EXPECT_EQ(fs::parent_dir("b"), "");
  EXPECT_EQ(fs::parent_dir("/"), "");
  EXPECT_TRUE(fs::contains_nul("a\0b"s));
  EXPECT_FALSE(fs::contains_nul("ab"));
}

TEST_F(FsTest, ReadFile) {
  std::string out;
  fs::Error err;
  put(path("ok"), "h\xC3\xA9llo\0x"s);
  ASSERT_TRUE(fs::read_file(path("ok"), out, err));
  EXPECT_EQ(out, "h\xC3\xA9llo\0x"s);

  put(path("empty"), "");
  ASSERT_TRUE(fs::read_file(path("empty"), out, err));
  EXPECT_EQ(out, "");

  put(path("bin"), "a\xFF");
  EXPECT_FALSE(fs::read_file(path("bin"), out, err));
  EXPECT_EQ(err.text, "stream did not contain valid UTF-8");
  EXPECT_EQ(err.errnum, 0);
  EXPECT_TRUE(fs::read_file(path("bin"), out, err, false));
  EXPECT_EQ(out, "a\xFF");

  EXPECT_FALSE(fs::read_file(path("missing"), out, err));
  EXPECT_EQ(err.text, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::read_file(dir_, out, err));
  EXPECT_EQ(err.text, "Is a directory (os error 21)");
  // Never cut short at the NUL: "ok\0zzz" must not read "ok".
  EXPECT_FALSE(fs::read_file(path("ok") + "\0zzz"s, out, err));
  EXPECT_EQ(err.text, "file name contained an unexpected NUL byte");
}

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
  const mode_t old_umask = umask(022);
  fs::Error err;
  ASSERT_TRUE(fs::write_file_atomic(path("f"), "first", err)) << err.text;
  EXPECT_EQ(get(path("f")), "first");
  struct stat st {};
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask

  // A replaced file keeps its mode.
  ASSERT_EQ(chmod(path("f").c_str(), 0600), 0);
  ASSERT_TRUE(fs::write_file_atomic(path("f"), "second, longer", err)) << err.text;
  EXPECT_EQ(get(path("f")), "second, longer");
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(fs::write_file_atomic(path("f"), "", err));
  EXPECT_EQ(get(path("f")), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});  // no temporary file left behind
  umask(old_umask);
}

// The temporary name must not be longer than the target's: a name at the file-name limit
// (255 bytes) is still written.
TEST_F(FsTest, AtomicWriteOfATargetNameAtTheLengthLimit) {
  const std::string name(255, 'n');
  fs::Error err;
  ASSERT_TRUE(fs::write_file_atomic(path(name), "data", err)) << err.text;
  ASSERT_TRUE(fs::write_file_atomic(path(name), "again", err)) << err.text;
  EXPECT_EQ(get(path(name)), "again");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(FsTest, AtomicWriteThroughSymlinkUpdatesTheTarget) {
  put(path("real"), "old");
  ASSERT_EQ(symlink("real", path("link").c_str()), 0);
  fs::Error err;
  ASSERT_TRUE(fs::write_file_atomic(path("link"), "new", err)) << err.text;
  struct stat st {};
  ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get(path("real")), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link", "real"}));
}

TEST_F(FsTest, AtomicWriteFailuresLeaveNoTrace) {
  fs::Error err;
  fs::WriteStage stage{};

  // Missing directory: the temporary file cannot be created.
  EXPECT_FALSE(fs::write_file_atomic(path("nodir/f"), "x", err, &stage));
  EXPECT_EQ(stage, fs::WriteStage::Create);
  EXPECT_EQ(err.text, "No such file or directory (os error 2)");

  // The target is a directory: the rename fails and the directory is untouched.
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  put(path("d/inner"), "keep");
  EXPECT_FALSE(fs::write_file_atomic(path("d"), "x", err, &stage));
  EXPECT_EQ(stage, fs::WriteStage::Rename);
  EXPECT_EQ(err.errnum, EISDIR);
  EXPECT_EQ(get(path("d/inner")), "keep");

  // A NUL in the path is refused before anything is created.
  EXPECT_FALSE(fs::write_file_atomic(path("f") + "\0x"s, "x", err, &stage));
  EXPECT_EQ(err.text, "file name contained an unexpected NUL byte");
  EXPECT_EQ(stage, fs::WriteStage::Create);

  EXPECT_EQ(entries(), std::vector<std::string>{"d"});
}

TEST_F(FsTest, AtomicWriteFailingWriteKeepsOldContents) {
  // A file-size limit makes the data write fail (EFBIG), also for root.
  put(path("f"), "old");
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  fs::Error err;
  fs::WriteStage stage{};
  const bool ok = fs::write_file_atomic(path("f"), std::string(100, 'x'), err, &stage);

  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(stage, fs::WriteStage::Write);
  EXPECT_EQ(err.text, "File too large (os error 27)");
  EXPECT_EQ(get(path("f")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, CreateDirAll) {
  const mode_t old_umask = umask(022);
  fs::Error err;
  ASSERT_TRUE(fs::create_dir_all(path("a/b/c"), err)) << err.text;
  EXPECT_TRUE(fs::is_dir(path("a/b/c")));
  struct stat st {};
  ASSERT_EQ(stat(path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::create_dir_all(path("a/b/c"), err));  // already there
  EXPECT_TRUE(fs::create_dir_all(path("a/b/c/"), err));

  put(path("file"), "x");
  EXPECT_FALSE(fs::create_dir_all(path("file"), err));
  EXPECT_EQ(err.text, "File exists (os error 17)");
  EXPECT_FALSE(fs::create_dir_all(path("file/sub"), err));
  EXPECT_EQ(err.text, "Not a directory (os error 20)");
  EXPECT_FALSE(fs::create_dir_all(path("x\0y"s), err));
  EXPECT_EQ(err.text, "file name contained an unexpected NUL byte");

  EXPECT_TRUE(fs::is_file(path("file")));
  EXPECT_FALSE(fs::is_dir(path("file")));
  EXPECT_TRUE(fs::exists(path("file")));
  EXPECT_FALSE(fs::exists(path("nope")));
  umask(old_umask);
}

}  // namespace
