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
#include <thread>
#include <utility>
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
    tovik::Result<std::string> out = fs::read_file(p, false);
    EXPECT_TRUE(out.ok()) << out.error().text;
    return out.ok() ? *out : std::string();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    tovik::Result<fs::DirReader> d = fs::DirReader::open(dir_);
    EXPECT_TRUE(d.ok());
    while (d.ok()) {
      const auto e = d->next();
      if (!e) break;
      names.emplace_back(e->name);
    }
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
  EXPECT_EQ(fs::error_fixed(fs::kInvalidUtf8).kind, tovik::Error::Kind::OS);
}

TEST_F(FsTest, HomeDirAndExpansion) {
  {
    ScopedHome home(dir_.c_str());
    EXPECT_EQ(fs::home_dir(), dir_);
    EXPECT_EQ(fs::expand_home("~/a/b", fs::home_variable()), dir_ + "/a/b");
    EXPECT_EQ(fs::expand_home("~/", fs::home_variable()), dir_ + "/");
    EXPECT_EQ(fs::expand_home("~//etc", fs::home_variable()),
              "/etc");  // an absolute rest replaces home
    for (const char* unchanged : {"~", "~user/x", "a/~/b", "", "/abs", "rel"}) {
      EXPECT_EQ(fs::expand_home(unchanged, fs::home_variable()), unchanged);
    }
  }
  {
    ScopedHome home((dir_ + "/").c_str());
    EXPECT_EQ(fs::expand_home("~/x", fs::home_variable()), dir_ + "/x");
  }
  {
    // An empty HOME falls back to the user database.
    ScopedHome home("");
    auto h = fs::home_dir();
    EXPECT_TRUE(!h || !h->empty());
  }
  {
    // A home taken earlier wins over the environment as it is now.
    ScopedHome home("/elsewhere");
    EXPECT_EQ(fs::expand_home("~/a", dir_), dir_ + "/a");
    EXPECT_EQ(fs::home_variable(), "/elsewhere");
    EXPECT_EQ(fs::expand_home("~/a", std::nullopt), fs::expand_home("~/a", ""));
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

// The text of a failed result ("" when it succeeded).
template <class T>
std::string error_text(const tovik::Result<T>& r) {
  return r.ok() ? std::string() : r.error().text;
}

TEST_F(FsTest, ReadFile) {
  put(path("ok"), "h\xC3\xA9llo\0x"s);
  EXPECT_EQ(*fs::read_file(path("ok")), "h\xC3\xA9llo\0x"s);

  put(path("empty"), "");
  EXPECT_EQ(*fs::read_file(path("empty")), "");

  put(path("bin"), "a\xFF");
  const auto bin = fs::read_file(path("bin"));
  EXPECT_EQ(error_text(bin), "stream did not contain valid UTF-8");
  EXPECT_EQ(bin.ok() ? -1 : bin.error().errnum, 0);
  EXPECT_EQ(*fs::read_file(path("bin"), false), "a\xFF");

  EXPECT_EQ(error_text(fs::read_file(path("missing"))), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(fs::read_file(dir_)), "Is a directory (os error 21)");
  // Never cut short at the NUL: "ok\0zzz" must not read "ok".
  EXPECT_EQ(error_text(fs::read_file(path("ok") + "\0zzz"s)),
            "file name contained an unexpected NUL byte");
}

// Larger than the first buffer and than one grow step: the loop must keep what it read
// across every reallocation.
TEST_F(FsTest, ReadLoopKeepsEverythingAcrossGrowth) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + ",";
  put(path("big"), big);
  EXPECT_EQ(*fs::read_file(path("big")), big);
  // A size hint far below the real size (as a file that grew while read would give).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string piped = big.substr(0, 60000);  // fits the pipe buffer
  ASSERT_TRUE(fs::write_all(fds[1], piped).ok());
  close(fds[1]);
  EXPECT_EQ(*fs::read_all(fds[0], 3), piped);
  close(fds[0]);
}

// A pipe takes a write in pieces once its buffer is full: every byte must still arrive, in
// order, and a closed reading end is an error with its errno.
TEST(FsWriteAll, ShortWritesAndFailures) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data;
  for (int i = 0; data.size() < 1024 * 1024; ++i) data += std::to_string(i) + "\n";
  std::string received;
  std::thread reader([&] {
    char buf[4096];  // small reads, so the writer sees partial writes
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
  });
  const tovik::Result<void> written = fs::write_all(fds[1], data);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(received, data);

  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  auto old_handler = signal(SIGPIPE, SIG_IGN);
  const tovik::Result<void> broken = fs::write_all(fds[1], "x");
  signal(SIGPIPE, old_handler);
  close(fds[1]);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().errnum, EPIPE);
  EXPECT_EQ(broken.error().text, "Broken pipe (os error 32)");
}

TEST_F(FsTest, DirReaderListsEntriesWithTypes) {
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  put(path("file"), "x");
  put(path("\xFF-not-utf8"), "");
  std::vector<std::pair<std::string, bool>> seen;  // name, is a directory
  {
    tovik::Result<fs::DirReader> d = fs::DirReader::open(dir_);
    ASSERT_TRUE(d.ok());
    // Moved owners close the directory once, at the end of the last one.
    fs::DirReader listing = std::move(*d);
    while (const auto e = listing.next()) {
      struct stat st {};
      ASSERT_EQ(fstatat(listing.fd(), std::string(e->name).c_str(), &st, 0), 0);
      if (e->type != DT_UNKNOWN) {
        EXPECT_EQ(e->type == DT_DIR, S_ISDIR(st.st_mode));
      }
      seen.emplace_back(e->name, S_ISDIR(st.st_mode));
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"file", false}, {"sub", true}, {"\xFF-not-utf8", false}}));

  EXPECT_EQ(error_text(fs::DirReader::open(path("missing"))),
            "No such file or directory (os error 2)");
  EXPECT_EQ(error_text(fs::DirReader::open(path("file"))), "Not a directory (os error 20)");
  EXPECT_EQ(error_text(fs::DirReader::open(dir_ + "\0x"s)),
            "file name contained an unexpected NUL byte");
}

// Every listing closes its directory: many more listings than descriptors a process may hold.
TEST_F(FsTest, DirReaderClosesWhatItOpens) {
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  bool all_opened = true;
  for (int i = 0; i < 500 && all_opened; ++i) {
    tovik::Result<fs::DirReader> d = fs::DirReader::open(dir_);
    all_opened = d.ok();
    if (all_opened) {
      fs::DirReader moved = std::move(*d);
      (void)moved.next();
    }
  }
  setrlimit(RLIMIT_NOFILE, &old_limit);
  EXPECT_TRUE(all_opened);
}

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
  const mode_t old_umask = umask(022);
  ASSERT_EQ(error_text(fs::write_file_atomic(path("f"), "first")), "");
  EXPECT_EQ(get(path("f")), "first");
  struct stat st {};
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 less the umask

  // A replaced file keeps its mode.
  ASSERT_EQ(chmod(path("f").c_str(), 0600), 0);
  ASSERT_EQ(error_text(fs::write_file_atomic(path("f"), "second, longer")), "");
  EXPECT_EQ(get(path("f")), "second, longer");
  ASSERT_EQ(stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(fs::write_file_atomic(path("f"), "").ok());
  EXPECT_EQ(get(path("f")), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});  // no temporary file left behind
  umask(old_umask);
}

// The temporary name must not be longer than the target's: a name at the file-name limit
// (255 bytes) is still written.
TEST_F(FsTest, AtomicWriteOfATargetNameAtTheLengthLimit) {
  const std::string name(255, 'n');
  ASSERT_EQ(error_text(fs::write_file_atomic(path(name), "data")), "");
  ASSERT_EQ(error_text(fs::write_file_atomic(path(name), "again")), "");
  EXPECT_EQ(get(path(name)), "again");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
}

TEST_F(FsTest, AtomicWriteThroughSymlinkUpdatesTheTarget) {
  put(path("real"), "old");
  ASSERT_EQ(symlink("real", path("link").c_str()), 0);
  ASSERT_EQ(error_text(fs::write_file_atomic(path("link"), "new")), "");
  struct stat st {};
  ASSERT_EQ(lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get(path("real")), "new");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link", "real"}));
}

TEST_F(FsTest, AtomicWriteFailuresLeaveNoTrace) {
  fs::WriteStage stage{};

  // Missing directory: the temporary file cannot be created.
  EXPECT_EQ(error_text(fs::write_file_atomic(path("nodir/f"), "x", &stage)),
            "No such file or directory (os error 2)");
  EXPECT_EQ(stage, fs::WriteStage::Create);

  // The target is a directory: the rename fails and the directory is untouched.
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  put(path("d/inner"), "keep");
  const tovik::Result<void> onto_dir = fs::write_file_atomic(path("d"), "x", &stage);
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(stage, fs::WriteStage::Rename);
  EXPECT_EQ(onto_dir.error().errnum, EISDIR);
  EXPECT_EQ(get(path("d/inner")), "keep");

  // A NUL in the path is refused before anything is created.
  EXPECT_EQ(error_text(fs::write_file_atomic(path("f") + "\0x"s, "x", &stage)),
            "file name contained an unexpected NUL byte");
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

  fs::WriteStage stage{};
  const tovik::Result<void> written =
      fs::write_file_atomic(path("f"), std::string(100, 'x'), &stage);

  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(stage, fs::WriteStage::Write);
  EXPECT_EQ(error_text(written), "File too large (os error 27)");
  EXPECT_EQ(get(path("f")), "old");
  EXPECT_EQ(entries(), std::vector<std::string>{"f"});
}

TEST_F(FsTest, CreateDirAll) {
  const mode_t old_umask = umask(022);
  ASSERT_EQ(error_text(fs::create_dir_all(path("a/b/c"))), "");
  EXPECT_TRUE(fs::is_dir(path("a/b/c")));
  struct stat st {};
  ASSERT_EQ(stat(path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::create_dir_all(path("a/b/c")).ok());  // already there
  EXPECT_TRUE(fs::create_dir_all(path("a/b/c/")).ok());

  put(path("file"), "x");
  EXPECT_EQ(error_text(fs::create_dir_all(path("file"))), "File exists (os error 17)");
  EXPECT_EQ(error_text(fs::create_dir_all(path("file/sub"))), "Not a directory (os error 20)");
  EXPECT_EQ(error_text(fs::create_dir_all(path("x\0y"s))),
            "file name contained an unexpected NUL byte");

  EXPECT_TRUE(fs::is_file(path("file")));
  EXPECT_FALSE(fs::is_dir(path("file")));
  EXPECT_TRUE(fs::exists(path("file")));
  EXPECT_FALSE(fs::exists(path("nope")));
  umask(old_umask);
}

}  // namespace
