#include "memory/notes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "common/fs.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unique_fd.hpp"

namespace tovik::memory {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kNoteSeparator = "\n\n---\n\n";

Error os_failure(std::string_view what, const Error& err) {
  return memory_error(Error::Kind::OS, what, err.text, err.errnum);
}

// A calendar date as a count of days since 1970-01-01, through timegm at noon (UTC has no
// daylight saving, so the division is exact). False when y-m-d is not a real date.
bool day_number(int year, int month, int day, int64_t& out) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  const time_t secs = timegm(&t);
  // timegm normalises out-of-range fields (Feb 30 becomes Mar 2): a real date comes back
  // unchanged.
  if (t.tm_year != year - 1900 || t.tm_mon != month - 1 || t.tm_mday != day) return false;
  out = (static_cast<int64_t>(secs) - 12 * 3600) / kSecondsPerDay;
  return true;
}

// "YYYY-MM-DD" of a day number; false when the year is outside 0..9999 (no 10-byte name).
bool format_day(int64_t day, std::string& out) {
  const time_t secs = static_cast<time_t>(day * kSecondsPerDay + 12 * 3600);
  tm t{};
  if (gmtime_r(&secs, &t) == nullptr) return false;
  const long year = static_cast<long>(t.tm_year) + 1900;
  if (year < 0 || year > 9999) return false;
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04ld-%02d-%02d", year, t.tm_mon + 1, t.tm_mday);
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

int64_t local_day_today() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  int64_t day = 0;
  day_number(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, day);
  return day;
}

int digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The day number of a note named exactly "YYYY-MM-DD.md" with a real date.
bool note_day(std::string_view name, int64_t& day) {
  if (name.size() != 13 || name.substr(10) != ".md" || name[4] != '-' || name[7] != '-') {
    return false;
  }
  const int y = digits(name.substr(0, 4));
  const int m = digits(name.substr(5, 2));
  const int d = digits(name.substr(8, 2));
  return y >= 0 && m >= 1 && d >= 1 && day_number(y, m, d, day);
}

// Daily-note shape: valid UTF-8, 13 bytes, ending ".md", '-' as 5th and 8th character.
bool has_note_shape(std::string_view name) {
  if (name.size() != 13 || name.substr(10) != ".md" || !text::is_valid_utf8(name)) return false;
  size_t index = 0;
  for (size_t pos = 0; pos < name.size(); ++index) {
    char32_t cp = 0;
    size_t len = 1;
    text::decode_utf8(reinterpret_cast<const unsigned char*>(name.data()) + pos, name.size() - pos,
                      cp, len);
    if ((index == 4 || index == 7) && cp != U'-') return false;
    if (index == 7) return true;
    pos += len;
  }
  return false;
}

// Names in a directory; false when it cannot be listed. Entries that fail are skipped.
bool list_names(const std::string& dir, std::vector<std::string>& names) {
  Result<fs::DirReader> listing = fs::DirReader::open(dir);
  if (!listing) return false;
  while (const auto entry = listing->next()) names.emplace_back(entry->name);
  return true;
}

// Exclusive advisory lock held for one read-then-replace of a daily note. It is taken on the
// memory directory, not on the note: the note is replaced by a rename, so a lock on the old
// note's inode would not exclude a writer that opened the new one. flock is released when the
// descriptor closes, also when the process dies. Whoever holds it must not wait for the
// interpreter lock: a binding that lets the interpreter run during an append releases it
// around the whole append (lock, read, replace), not around the write alone.
//
// The lock only adds safety: where the directory cannot be opened (no read permission) or
// its file system offers no locks, the append goes ahead unlocked, as it would without it,
// and any real failure shows up at the read or the write.
class DirectoryLock {
 public:
  explicit DirectoryLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

std::string read_or_empty(const std::string& path) {
  return fs::read_regular_file(path, true).value_or_none().value_or(std::string());
}

}  // namespace

MemoryNotes::MemoryNotes(std::string workspace)
    : workspace_(std::move(workspace)),
      memory_dir_(fs::join(workspace_, "memory")),
      memory_file_(fs::join(memory_dir_, "MEMORY.md")),
      index_file_(fs::join(memory_dir_, ".index.json")) {}

Result<MemoryNotes> MemoryNotes::open(std::string workspace) {
  MemoryNotes notes(std::move(workspace));
  if (Result<void> made = fs::create_dir_all(notes.memory_dir_); !made) {
    return os_failure("Failed to create memory directory", made.error());
  }
  return notes;
}

std::string MemoryNotes::day_file(std::string_view date) const {
  std::string name(date);
  name += ".md";
  return fs::join(memory_dir_, name);
}

std::string MemoryNotes::today_file() const {
  return day_file(timefmt::local_date_today());
}

std::string MemoryNotes::read_today() const {
  return read_or_empty(today_file());
}

Result<> MemoryNotes::append_today(std::string_view content) const {
  const std::string date = timefmt::local_date_today();
  const std::string path = day_file(date);
  const DirectoryLock lock(memory_dir_);
  std::string text;
  if (!fs::exists(path)) {
    text = "# ";
    text += date;
    text += "\n\n";
  } else {
    Result<std::string> old = fs::read_regular_file(path, true);
    if (!old) return os_failure("Failed to read today's file", old.error());
    text = std::move(*old);
    text += '\n';
  }
  text += content;
  // The one place a daily note is written: replaced whole, so a failure keeps the old note.
  if (Result<void> written = fs::write_file_atomic(path, text); !written) {
    return os_failure("Failed to write today's file", written.error());
  }
  return {};
}

std::string MemoryNotes::read_long_term() const {
  return read_or_empty(memory_file_);
}

Result<> MemoryNotes::write_long_term(std::string_view content) const {
  if (Result<void> written = fs::write_file_atomic(memory_file_, content); !written) {
    return os_failure("Failed to write long-term memory", written.error());
  }
  return {};
}

std::string MemoryNotes::get_recent_memories(int64_t days) const {
  if (days <= 0) return {};
  const int64_t today = local_day_today();
  // Notes of the wanted days in order, today's first. The walk is bounded by the notes that
  // exist: one listing of the directory finds the dated names in the window, so a huge
  // `days` costs no more than a small one.
  std::vector<std::pair<int64_t, std::string>> found;  // (days back, path)
  std::vector<std::string> names;
  if (list_names(memory_dir_, names)) {
    for (const std::string& name : names) {
      int64_t day = 0;
      if (!note_day(name, day)) continue;
      const int64_t back = today - day;
      if (back >= 0 && back < days) found.emplace_back(back, fs::join(memory_dir_, name));
    }
    std::sort(found.begin(), found.end());
  } else if (fs::is_dir(memory_dir_)) {
    // A directory that cannot be listed but can be searched: look the names up day by day,
    // back to the first day that has a four-digit year.
    std::string date;
    for (int64_t back = 0; back < days && format_day(today - back, date); ++back) {
      found.emplace_back(back, day_file(date));
    }
  }
  std::string out;
  bool first = true;
  for (const auto& [back, path] : found) {
    Result<std::string> text = fs::read_regular_file(path, true);
    if (!text) continue;
    if (!first) out += kNoteSeparator;
    out += *text;
    first = false;
  }
  return out;
}

std::vector<std::string> MemoryNotes::list_memory_files() const {
  std::vector<std::string> names;
  if (!list_names(memory_dir_, names)) return {};
  std::erase_if(names, [](const std::string& n) { return !has_note_shape(n); });
  std::sort(names.begin(), names.end(), std::greater<>());
  for (std::string& name : names) name = fs::join(memory_dir_, name);
  return names;
}

std::string MemoryNotes::get_memory_context() const {
  std::string out;
  if (fs::exists(memory_file_)) {
    const std::string long_term = read_long_term();
    if (!long_term.empty()) {
      out += "## Long-term Memory\n";
      out += long_term;
    }
  }
  const std::string today = read_today();
  if (!today.empty()) {
    if (!out.empty()) out += "\n\n";
    out += "## Today's Notes\n";
    out += today;
  }
  return out;
}

}  // namespace tovik::memory
