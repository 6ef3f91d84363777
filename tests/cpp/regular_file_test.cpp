// Whole-file reads that refuse anything but a regular file without blocking, and the removal
// of stale temporaries that killed atomic writes leave behind.
#include "common/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/fs.hpp"
#include "common/stale_temps.hpp"
#include "common/unique_fd.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace tovik;

// Makes a fresh, uniquely named directory under the system temporary directory and removes it with
// all its contents when destroyed. operator/ joins a child name onto the path.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (stdfs::temp_directory_path() / "tovik_regular_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs the string's writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { stdfs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets both access and modification times to `seconds` before now, so the file looks old to the
// staleness check.
void age(const std::string& path, long seconds) {
  struct utimbuf times {};
  times.actime = times.modtime = ::time(nullptr) - seconds;
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A fifo is refused by its type (kNotRegularFile) instead of hanging in open, a socket fails at
// open itself, and a directory reports EISDIR. A missing path gives ENOENT as an OS error.
TEST(RegularFile, ReadsRegularFilesAndRefusesTheRestWithoutBlocking) {
  TempDir dir;
  write_text(dir / "note.md", "caf\xc3\xa9");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody writes: a blocking open hangs
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} zeroes the whole path, and strncpy leaves the last byte untouched, so the name stays
  // terminated.
  std::strncpy(addr.sun_path, (dir / "sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const tovik::Result<std::string> note = fs::read_regular_file(dir / "note.md", true);
  ASSERT_TRUE(note.ok());
  EXPECT_EQ(*note, "caf\xc3\xa9");

  const tovik::Result<std::string> fifo = fs::read_regular_file(dir / "fifo", true);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text, fs::kNotRegularFile);
  EXPECT_FALSE(fs::read_regular_file(dir / "sock", true).ok());  // open() refuses it
  const tovik::Result<std::string> directory = fs::read_regular_file(dir.path(), true);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().errnum, EISDIR);
  const tovik::Result<std::string> missing = fs::read_regular_file(dir / "missing", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().errnum, ENOENT);
  EXPECT_EQ(missing.error().kind, tovik::Error::Kind::OS);
}

// The cases accept a hidden name followed by ".tmp-" and twelve lowercase characters. They reject
// a name that is not hidden, an uppercase letter, ten characters, or nothing before ".tmp-".
TEST(StaleTemps, NamesOfTemporaryFiles) {
  EXPECT_TRUE(fs::is_temp_name(".MEMORY.md.tmp-0123456789ab"));
  EXPECT_FALSE(fs::is_temp_name("MEMORY.md.tmp-0123456789ab"));   // not hidden
  EXPECT_FALSE(fs::is_temp_name(".MEMORY.md.tmp-0123456789aB"));  // not our digits
  EXPECT_FALSE(fs::is_temp_name(".MEMORY.md.tmp-0123456789"));
  EXPECT_FALSE(fs::is_temp_name(".tmp-0123456789ab"));
}

// Of the four leftovers, only one is both older than kStaleTempSeconds and unlocked. "fresh" is
// too new, "locked" is held by a writer, and "user" does not match the temporary-name pattern.
TEST(StaleTemps, AWriteRemovesOnlyStaleUnlockedTemporaries) {
  TempDir dir;
  const std::string stale = dir / ".jobs.json.tmp-00000000000a";
  const std::string fresh = dir / ".jobs.json.tmp-00000000000b";
  const std::string locked = dir / ".jobs.json.tmp-00000000000c";
  const std::string user = dir / ".jobs.json.tmp-mine";
  for (const auto& p : {stale, fresh, locked, user}) write_text(p, "partial");
  age(stale, 2 * fs::kStaleTempSeconds);
  age(locked, 2 * fs::kStaleTempSeconds);
  age(user, 2 * fs::kStaleTempSeconds);
  // An exclusive flock stands for a write still in progress; its temporary must survive the sweep.
  UniqueFd writer(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));  // a write still in progress
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  ASSERT_TRUE(fs::write_file_atomic(dir / "jobs.json", "{}").ok());
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(stdfs::exists(fresh));
  EXPECT_TRUE(stdfs::exists(locked));
  EXPECT_TRUE(stdfs::exists(user));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
  // Only jobs.json, fresh, locked and user remain, so the write's own temporary has been renamed
  // away.
  EXPECT_EQ(entries, 4u);  // jobs.json and the three kept; no temporary of its own
}

}  // namespace

namespace {

// A link to a fifo is replaced by a regular file instead of written through; opening a fifo for
// writing with no reader would block.
TEST(AtomicWrite, ALinkToSomethingNotRegularIsReplacedItselfNeverTheNode) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "session.jsonl").c_str()), 0);
  write_text(dir / "real.md", "old");
  ASSERT_EQ(::symlink((dir / "real.md").c_str(), (dir / "MEMORY.md").c_str()), 0);

  ASSERT_TRUE(fs::write_file_atomic(dir / "session.jsonl", "new").ok());
  EXPECT_EQ(stdfs::status(dir / "fifo").type(), stdfs::file_type::fifo);
  EXPECT_EQ(stdfs::symlink_status(dir / "session.jsonl").type(), stdfs::file_type::regular);
  // A link to a regular file still has that file replaced and stays a link.
  ASSERT_TRUE(fs::write_file_atomic(dir / "MEMORY.md", "new").ok());
  // A link to a regular file stays a link, and only its target gets the new content.
  EXPECT_EQ(stdfs::symlink_status(dir / "MEMORY.md").type(), stdfs::file_type::symlink);
  EXPECT_EQ(fs::read_regular_file(dir / "real.md", true).value_or_none(), "new");
}

}  // namespace
