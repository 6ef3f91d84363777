#include "cron/store.hpp"

#include <simdjson.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/regular_file.hpp"
#include "common/time.hpp"

namespace tovik::cron {
namespace {

namespace dom = simdjson::dom;
using dom::element_type;

// Typed reading of one object's known members. Each reader walks the members once: a known
// member seen twice or holding the wrong JSON type fails the whole store; unknown members are
// skipped without looking at their values.
class Members {
 public:
  explicit Members(dom::element el) : ok_(el.get_object().get(obj_) == simdjson::SUCCESS) {}
  bool ok() const { return ok_; }
  dom::object& object() { return obj_; }

  // Records member number `index` as seen; false when it was already seen.
  bool first_time(int index) {
    const unsigned bit = 1u << index;
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }
  // Every member whose bit is in `required` was seen.
  bool has_all(unsigned required) const { return (seen_ & required) == required; }

 private:
  dom::object obj_;
  bool ok_;
  unsigned seen_ = 0;
};

bool read_string(dom::element el, std::string& out) {
  std::string_view s;
  if (el.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool read_bool(dom::element el, bool& out) {
  return el.type() == element_type::BOOL && el.get_bool().get(out) == simdjson::SUCCESS;
}

// Only a JSON integer in the signed 64-bit range: no fractions, exponents or larger values.
bool read_i64(dom::element el, int64_t& out) {
  return el.type() == element_type::INT64 && el.get_int64().get(out) == simdjson::SUCCESS;
}

bool read_opt_i64(dom::element el, std::optional<int64_t>& out) {
  if (el.is_null()) {
    out.reset();
    return true;
  }
  int64_t v;
  if (!read_i64(el, v)) return false;
  out = v;
  return true;
}

bool read_opt_string(dom::element el, std::optional<std::string>& out) {
  if (el.is_null()) {
    out.reset();
    return true;
  }
  std::string v;
  if (!read_string(el, v)) return false;
  out = std::move(v);
  return true;
}

// Reads the members listed in `names` with `read(index, value)`; `required` holds the bits of
// the names that must be present.
template <size_t N, class Read>
bool read_record(dom::element el, const std::array<std::string_view, N>& names, unsigned required,
                 Read&& read) {
  Members m(el);
  if (!m.ok()) return false;
  for (dom::key_value_pair kv : m.object()) {
    for (size_t i = 0; i < N; ++i) {
      if (kv.key != names[i]) continue;
      if (!m.first_time(int(i)) || !read(i, kv.value)) return false;
      break;
    }
  }
  return m.has_all(required);
}

bool read_schedule(dom::element el, CronSchedule& s) {
  static constexpr std::array<std::string_view, 5> kNames = {"kind", "atMs", "everyMs", "expr",
                                                             "tz"};
  return read_record(el, kNames, 0b1, [&](size_t i, dom::element v) {
    switch (i) {
      case 0:
        return read_string(v, s.kind);
      case 1:
        return read_opt_i64(v, s.at_ms);
      case 2:
        return read_opt_i64(v, s.every_ms);
      case 3:
        return read_opt_string(v, s.expr);
      default:
        return read_opt_string(v, s.tz);
    }
  });
}

bool read_payload(dom::element el, CronPayload& p) {
  static constexpr std::array<std::string_view, 5> kNames = {"kind", "message", "deliver",
                                                             "channel", "to"};
  return read_record(el, kNames, 0b111, [&](size_t i, dom::element v) {
    switch (i) {
      case 0:
        return read_string(v, p.kind);
      case 1:
        return read_string(v, p.message);
      case 2:
        return read_bool(v, p.deliver);
      case 3:
        return read_opt_string(v, p.channel);
      default:
        return read_opt_string(v, p.to);
    }
  });
}

bool read_state(dom::element el, CronJobState& st) {
  static constexpr std::array<std::string_view, 4> kNames = {"nextRunAtMs", "lastRunAtMs",
                                                             "lastStatus", "lastError"};
  return read_record(el, kNames, 0, [&](size_t i, dom::element v) {
    switch (i) {
      case 0:
        return read_opt_i64(v, st.next_run_at_ms);
      case 1:
        return read_opt_i64(v, st.last_run_at_ms);
      case 2:
        return read_opt_string(v, st.last_status);
      default:
        return read_opt_string(v, st.last_error);
    }
  });
}

bool read_job(dom::element el, CronJob& job) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "id",    "name",        "enabled",     "schedule",      "payload",
      "state", "createdAtMs", "updatedAtMs", "deleteAfterRun"};
  return read_record(el, kNames, 0b111111111, [&](size_t i, dom::element v) {
    switch (i) {
      case 0:
        return read_string(v, job.id);
      case 1:
        return read_string(v, job.name);
      case 2:
        return read_bool(v, job.enabled);
      case 3:
        return read_schedule(v, job.schedule);
      case 4:
        return read_payload(v, job.payload);
      case 5:
        return read_state(v, job.state);
      case 6:
        return read_i64(v, job.created_at_ms);
      case 7:
        return read_i64(v, job.updated_at_ms);
      default:
        return read_bool(v, job.delete_after_run);
    }
  });
}

void write_opt_i64(json::Writer& w, const std::optional<int64_t>& v) {
  if (v) {
    w.int64(*v);
  } else {
    w.null();
  }
}

void write_opt_string(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

bool parse_store(std::string_view text, std::vector<CronJob>& jobs) {
  jobs.clear();
  if (text.empty()) return false;
  dom::parser parser;
  dom::element root;
  if (parser.parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return false;
  static constexpr std::array<std::string_view, 2> kNames = {"version", "jobs"};
  return read_record(root, kNames, 0b11, [&](size_t i, dom::element v) {
    if (i == 0) {
      int64_t version;
      return read_i64(v, version) && version >= std::numeric_limits<int32_t>::min() &&
             version <= std::numeric_limits<int32_t>::max();
    }
    dom::array arr;
    if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
    jobs.clear();  // a "jobs" member read before a failure elsewhere does not count
    jobs.reserve(arr.size());
    for (dom::element item : arr) {
      if (!read_job(item, jobs.emplace_back())) return false;
    }
    return true;
  });
}

std::string serialize_store(const std::vector<CronJob>& jobs) {
  std::string out;
  out.reserve(128 + jobs.size() * 640);
  json::Writer w(out, true);
  w.begin_object();
  w.key("version");
  w.int64(1);
  w.key("jobs");
  w.begin_array();
  for (const CronJob& job : jobs) {
    w.begin_object();
    w.key("id");
    w.string(job.id);
    w.key("name");
    w.string(job.name);
    w.key("enabled");
    w.boolean(job.enabled);
    w.key("schedule");
    w.begin_object();
    w.key("kind");
    w.string(job.schedule.kind);
    w.key("atMs");
    write_opt_i64(w, job.schedule.at_ms);
    w.key("everyMs");
    write_opt_i64(w, job.schedule.every_ms);
    w.key("expr");
    write_opt_string(w, job.schedule.expr);
    w.key("tz");
    write_opt_string(w, job.schedule.tz);
    w.end_object();
    w.key("payload");
    w.begin_object();
    w.key("kind");
    w.string(job.payload.kind);
    w.key("message");
    w.string(job.payload.message);
    w.key("deliver");
    w.boolean(job.payload.deliver);
    w.key("channel");
    write_opt_string(w, job.payload.channel);
    w.key("to");
    write_opt_string(w, job.payload.to);
    w.end_object();
    w.key("state");
    w.begin_object();
    w.key("nextRunAtMs");
    write_opt_i64(w, job.state.next_run_at_ms);
    w.key("lastRunAtMs");
    write_opt_i64(w, job.state.last_run_at_ms);
    w.key("lastStatus");
    write_opt_string(w, job.state.last_status);
    w.key("lastError");
    write_opt_string(w, job.state.last_error);
    w.end_object();
    w.key("createdAtMs");
    w.int64(job.created_at_ms);
    w.key("updatedAtMs");
    w.int64(job.updated_at_ms);
    w.key("deleteAfterRun");
    w.boolean(job.delete_after_run);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

StoreLoad read_store(const std::string& path) {
  StoreLoad result;
  struct stat st {};
  if (fs::contains_nul(path) || ::stat(path.c_str(), &st) != 0) return result;
  result.status = StoreStatus::Unreadable;
  const bool regular = S_ISREG(st.st_mode);
  if (regular) {
    Result<std::string> text = fs::read_regular_file(path, true);
    if (text && parse_store(*text, result.jobs)) {
      result.status = StoreStatus::Loaded;
      return result;
    }
  }
  result.jobs.clear();
  // A damaged or unreadable file is the only copy of the user's jobs: keep it. Something
  // that is not a regular file (a directory, say) is left where it is.
  result.keep_aside = regular;
  return result;
}

bool move_store_aside(const std::string& path) {
  struct stat st {};
  if (fs::contains_nul(path) || ::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  // Never replace a copy kept aside earlier in the same millisecond.
  int64_t ms = timefmt::now_ms();
  std::string aside;
  do {
    aside = path + ".corrupt-" + std::to_string(ms++);
  } while (::lstat(aside.c_str(), &st) == 0);
  return ::rename(path.c_str(), aside.c_str()) == 0 || errno == ENOENT;
}

bool write_store(const std::string& path, const std::vector<CronJob>& jobs) {
  if (fs::contains_nul(path)) return false;
  const std::string text = serialize_store(jobs);
  if (const std::string parent = fs::parent_dir(path); !parent.empty()) {
    (void)fs::create_dir_all(parent);  // errors show up as a failed write below
  }
  return fs::write_file_atomic(path, text).ok();
}

std::vector<CronJob> StoreFile::load() {
  StoreLoad loaded = read_store(path_);
  std::lock_guard lock(save_mutex_);
  keep_aside_ = loaded.keep_aside;
  file_jobs_ = loaded.jobs;
  looked_ = true;
  loaded_at_ticket_ = tickets_.load();
  loaded_ = true;
  return std::move(loaded.jobs);
}

bool StoreFile::save(const std::vector<CronJob>& jobs, uint64_t ticket) {
  std::lock_guard lock(save_mutex_);
  if (ticket < written_ticket_) return false;  // a newer list is already in the file
  if (!looked_) {
    // First save before the service loaded the store: learn what the file holds, so that a
    // damaged file is kept and stored jobs are not wiped by a list that never held them.
    StoreLoad existing = read_store(path_);
    keep_aside_ = existing.keep_aside;
    file_jobs_ = std::move(existing.jobs);
    looked_ = true;
  }
  if (keep_aside_) {
    if (!move_store_aside(path_)) return false;  // overwriting would destroy the only copy
    keep_aside_ = false;
  }
  // A list copied before the store was loaded lacks the stored jobs: write them first,
  // followed by the list (a stored job whose id the list holds is the list's).
  const bool before_load = !loaded_ || ticket <= loaded_at_ticket_;
  std::vector<CronJob> merged;
  if (before_load && !file_jobs_.empty()) {
    for (const CronJob& stored : file_jobs_) {
      bool in_list = false;
      for (const CronJob& job : jobs) in_list = in_list || job.id == stored.id;
      if (!in_list) merged.push_back(stored);
    }
    merged.insert(merged.end(), jobs.begin(), jobs.end());
  }
  if (!write_store(path_, merged.empty() ? jobs : merged)) return false;
  written_ticket_ = ticket;
  return true;
}

}  // namespace tovik::cron
