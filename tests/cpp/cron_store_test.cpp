// The scheduler's store file: exact bytes written, strict reading of known members, lenient
// reading of unknown ones, and a damaged file kept aside before a save replaces it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cron/store.hpp"

namespace tovik::cron {
namespace {

// The exact output for morning_brief(): two-space indentation, members in a fixed order, unset
// optional values written as null, and no newline after the closing brace.
const char* const kOneJob = R"({
  "version": 1,
  "jobs": [
    {
      "id": "3f2a9c01",
      "name": "morning brief",
      "enabled": true,
      "schedule": {
        "kind": "cron",
        "atMs": null,
        "everyMs": null,
        "expr": "0 0 7 * * *",
        "tz": null
      },
      "payload": {
        "kind": "agent_turn",
        "message": "Summarise today's calendar",
        "deliver": true,
        "channel": "chat",
        "to": "1234"
      },
      "state": {
        "nextRunAtMs": 1767250800000,
        "lastRunAtMs": null,
        "lastStatus": null,
        "lastError": null
      },
      "createdAtMs": 1767200000000,
      "updatedAtMs": 1767200000000,
      "deleteAfterRun": false
    }
  ]
})";

// Relies on CronJob defaults for the members it leaves alone, which kOneJob shows as enabled true,
// payload kind agent_turn and deleteAfterRun false.
CronJob morning_brief() {
  CronJob j;
  j.id = "3f2a9c01";
  j.name = "morning brief";
  j.schedule.kind = "cron";
  j.schedule.expr = "0 0 7 * * *";
  j.payload.message = "Summarise today's calendar";
  j.payload.deliver = true;
  j.payload.channel = "chat";
  j.payload.to = "1234";
  j.state.next_run_at_ms = 1767250800000;
  j.created_at_ms = j.updated_at_ms = 1767200000000;
  return j;
}

// Compares each member separately, so a failure names the field that differs.
void expect_same(const CronJob& a, const CronJob& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.schedule.kind, b.schedule.kind);
  EXPECT_EQ(a.schedule.at_ms, b.schedule.at_ms);
  EXPECT_EQ(a.schedule.every_ms, b.schedule.every_ms);
  EXPECT_EQ(a.schedule.expr, b.schedule.expr);
  EXPECT_EQ(a.schedule.tz, b.schedule.tz);
  EXPECT_EQ(a.payload.kind, b.payload.kind);
  EXPECT_EQ(a.payload.message, b.payload.message);
  EXPECT_EQ(a.payload.deliver, b.payload.deliver);
  EXPECT_EQ(a.payload.channel, b.payload.channel);
  EXPECT_EQ(a.payload.to, b.payload.to);
  EXPECT_EQ(a.state.next_run_at_ms, b.state.next_run_at_ms);
  EXPECT_EQ(a.state.last_run_at_ms, b.state.last_run_at_ms);
  EXPECT_EQ(a.state.last_status, b.state.last_status);
  EXPECT_EQ(a.state.last_error, b.state.last_error);
  EXPECT_EQ(a.created_at_ms, b.created_at_ms);
  EXPECT_EQ(a.updated_at_ms, b.updated_at_ms);
  EXPECT_EQ(a.delete_after_run, b.delete_after_run);
}

TEST(CronStoreLayout, WritesTheDocumentedBytes) {
  EXPECT_EQ(serialize_store({morning_brief()}), kOneJob);
  // An empty job list is written as [] on the same line as its key.
  EXPECT_EQ(serialize_store({}), "{\n  \"version\": 1,\n  \"jobs\": []\n}");
}

TEST(CronStoreLayout, RoundTripsEveryFieldAndText) {
  CronJob a = morning_brief();
  a.name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \"q\" \\ \n\t\x01 \xf0\x9f\x98\x80";
  a.schedule = CronSchedule{"at", INT64_MIN, INT64_MAX, std::nullopt, "Europe/Paris"};
  a.state = CronJobState{std::nullopt, 5, "error", "ValueError: bad\ninput"};
  a.delete_after_run = true;
  a.enabled = false;
  CronJob b;
  b.id = "";
  // The explicit length keeps the embedded NUL, which must survive the round trip.
  b.name = std::string("nul\0inside", 10);
  b.payload.kind = "other";
  std::vector<CronJob> back;
  const std::string text = serialize_store({a, b});
  EXPECT_NE(
      text.find("\"name\": \"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \\\"q\\\" \\\\ \\n\\t\\u0001 "
                "\xf0\x9f\x98\x80\""),
      std::string::npos);
  // b has no channel, and it must be written as null rather than left out.
  EXPECT_NE(text.find("\"channel\": null"), std::string::npos);
  ASSERT_TRUE(parse_store(text, back));
  ASSERT_EQ(back.size(), 2u);
  expect_same(back[0], a);
  expect_same(back[1], b);
}

// Returns whatever parse_store left in jobs and reports success through ok.
std::vector<CronJob> parsed(const std::string& text, bool& ok) {
  std::vector<CronJob> jobs;
  ok = parse_store(text, jobs);
  return jobs;
}

// The one-job store with `from` replaced by `to` (which must occur once).
std::string edited(std::string_view from, std::string_view to) {
  std::string text = kOneJob;
  const size_t at = text.find(from);
  // These checks make a typo in a case fail the test instead of editing nothing or the wrong
  // occurrence.
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Members may come in any order. Unknown members of any JSON type are skipped at every level,
// version 7 is accepted, and optional members default to null, even when state is an empty object.
TEST(CronStoreRead, IsLenientAboutOrderUnknownMembersAndOptionalOnes) {
  bool ok;
  auto jobs = parsed(
      R"(  {"jobs": [{"deleteAfterRun": true, "updatedAtMs": -3, "createdAtMs": 0, "extra": [1, {"a": null}],
           "state": {}, "payload": {"deliver": false, "message": "m", "kind": "k", "comment": "x"},
           "schedule": {"everyMs": 60000, "kind": "every", "note": {"deep": [true]}},
           "enabled": false, "name": "n", "id": "i"}],
          "version": 7, "comment": "kept by hand"}
)",
      ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(jobs.size(), 1u);
  const CronJob& j = jobs[0];
  EXPECT_EQ(j.schedule.kind, "every");
  EXPECT_EQ(j.schedule.every_ms, 60000);
  EXPECT_EQ(j.schedule.at_ms, std::nullopt);
  EXPECT_EQ(j.schedule.expr, std::nullopt);
  EXPECT_EQ(j.schedule.tz, std::nullopt);
  EXPECT_EQ(j.payload.kind, "k");
  EXPECT_EQ(j.payload.channel, std::nullopt);
  EXPECT_EQ(j.state.next_run_at_ms, std::nullopt);
  EXPECT_EQ(j.state.last_error, std::nullopt);
  EXPECT_EQ(j.updated_at_ms, -3);
  EXPECT_TRUE(j.delete_after_run);
  EXPECT_FALSE(j.enabled);

  EXPECT_TRUE(parse_store(R"({"version": 1, "jobs": []})", jobs));
  EXPECT_TRUE(jobs.empty());
  // Duplicate ids, past times and unknown kinds are kept as they are.
  auto two =
      parsed(std::string(R"({"version":1,"jobs":[)") +
                 R"({"id":"a","name":"x","enabled":true,"schedule":{"kind":"weekly","atMs":1},)"
                 R"("payload":{"kind":"agent_turn","message":"","deliver":false},"state":{},)"
                 R"("createdAtMs":0,"updatedAtMs":0,"deleteAfterRun":false},)"
                 R"({"id":"a","name":"y","enabled":true,"schedule":{"kind":"at","atMs":1},)"
                 R"("payload":{"kind":"agent_turn","message":"","deliver":false},"state":{},)"
                 R"("createdAtMs":0,"updatedAtMs":0,"deleteAfterRun":false}]})",
             ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].name, "x");
  EXPECT_EQ(two[1].name, "y");
}

TEST(CronStoreRead, MissingDuplicatedOrMistypedMembersMakeTheFileUnreadable) {
  // Each pair edits one spot in the valid kOneJob, and the result must then fail as a whole.
  // version must be a 32-bit integer and timestamps 64-bit integers, with no fraction or exponent
  // allowed.
  const std::pair<const char*, const char*> cases[] = {
      // required members missing
      {R"("deleteAfterRun": false)", R"("other": false)"},
      {R"("createdAtMs": 1767200000000,)", ""},
      {R"("updatedAtMs": 1767200000000,)", ""},
      {R"("enabled": true,)", ""},
      {R"("name": "morning brief",)", ""},
      {R"("id": "3f2a9c01",)", ""},
      {R"("kind": "cron",)", ""},
      {R"("message": "Summarise today's calendar",)", ""},
      {R"("deliver": true,)", ""},
      {R"("version": 1,)", ""},
      // nested records must be objects
      {R"("state": {)", R"("state": null, "x": {)"},
      {R"("schedule": {)", R"("schedule": null, "x": {)"},
      {R"("payload": {)", R"("payload": [], "x": {)"},
      {R"("jobs": [)", R"("jobs": {"a": )"},
      // a known member twice, at every level
      {R"("version": 1,)", R"("version": 1, "version": 1,)"},
      {R"("id": "3f2a9c01",)", R"("id": "3f2a9c01", "id": "3f2a9c01",)"},
      {R"("tz": null)", R"("tz": null, "tz": null)"},
      {R"("to": "1234")", R"("to": "1234", "to": "1234")"},
      {R"("lastError": null)", R"("lastError": null, "lastError": null)"},
      // wrong JSON types
      {R"("version": 1,)", R"("version": "1",)"},
      {R"("version": 1,)", R"("version": 1.0,)"},
      {R"("version": 1,)", R"("version": 2147483648,)"},
      {R"("id": "3f2a9c01",)", R"("id": 3,)"},
      {R"("enabled": true,)", R"("enabled": 1,)"},
      {R"("enabled": true,)", R"("enabled": null,)"},
      {R"("createdAtMs": 1767200000000,)", R"("createdAtMs": 1767200000000.5,)"},
      {R"("createdAtMs": 1767200000000,)", R"("createdAtMs": 1e12,)"},
      {R"("createdAtMs": 1767200000000,)", R"("createdAtMs": 9223372036854775808,)"},
      {R"("createdAtMs": 1767200000000,)", R"("createdAtMs": null,)"},
      {R"("atMs": null,)", R"("atMs": "5",)"},
      {R"("everyMs": null,)", R"("everyMs": false,)"},
      {R"("expr": "0 0 7 * * *",)", R"("expr": ["0 0 7 * * *"],)"},
      {R"("deliver": true,)", R"("deliver": "true",)"},
      {R"("channel": "chat",)", R"("channel": 5,)"},
      {R"("nextRunAtMs": 1767250800000,)", R"("nextRunAtMs": 1.7e12,)"},
      {R"("lastStatus": null,)", R"("lastStatus": true,)"},
      // not one JSON object
      {"\n}", "\n} x"},
      {"\n}", "\n}{}"},
      {"\n}", "\n"},
      {"\"Summarise", "\"\xff Summarise"},
  };
  bool ok;
  // Baseline: the unedited store must parse, or every failure below would prove nothing.
  parsed(kOneJob, ok);
  ASSERT_TRUE(ok);
  for (const auto& [from, to] : cases) {
    parsed(edited(from, to), ok);
    EXPECT_FALSE(ok) << from << " -> " << to;
  }
  // The top-level object must hold both version and jobs.
  for (const char* text : {"", " ", "[]", "null", "{}", R"({"version": 1})", R"({"jobs": []})"}) {
    parsed(text, ok);
    EXPECT_FALSE(ok) << text;
  }
  // Allowed: the ends of the integer ranges and white space around the object.
  parsed(edited(R"("createdAtMs": 1767200000000,)", R"("createdAtMs": -9223372036854775808,)") +
             " \n\t",
         ok);
  EXPECT_TRUE(ok);
  // -2147483648 is the lowest 32-bit value. An unknown member may hold a number no known member
  // would accept, such as 1e300.
  parsed(edited(R"("version": 1,)", R"("version": -2147483648, "n": 1e300,)"), ok);
  EXPECT_TRUE(ok);
}

// Each test gets a fresh directory from mkdtemp, which is removed with its contents afterwards.
class CronStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/cron_store_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void put(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // Sorting keeps the comparisons independent of the order in which the directory lists its
    // entries.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(CronStoreFile, MissingFileIsAnEmptyStoreAndASaveCreatesItsDirectories) {
  const std::string path = dir_ + "/a/b/jobs.json";
  // A missing file is status Missing with nothing to keep aside, and load gives an empty list.
  StoreLoad load = read_store(path);
  EXPECT_EQ(load.status, StoreStatus::Missing);
  EXPECT_FALSE(load.keep_aside);
  StoreFile store(path);
  EXPECT_TRUE(store.load().empty());
  // The first save creates the missing parent directories a and b. Each save takes a fresh ticket,
  // for the reason shown in AnOlderSnapshotNeverReplacesANewerOne.
  EXPECT_TRUE(store.save({}, store.snapshot_ticket()));
  EXPECT_EQ(slurp(path), serialize_store({}));
  EXPECT_TRUE(store.save({morning_brief()}, store.snapshot_ticket()));
  EXPECT_EQ(slurp(path), kOneJob);
  load = read_store(path);
  EXPECT_EQ(load.status, StoreStatus::Loaded);
  ASSERT_EQ(load.jobs.size(), 1u);
  expect_same(load.jobs[0], morning_brief());
  EXPECT_EQ(entries(), std::vector<std::string>{"a"});  // no temporary file left behind
}

// A file that exists but fails parse_store loads as empty. The first save afterwards keeps its
// bytes under the name jobs.json.corrupt- plus a run of digits, then writes the new store.
TEST_F(CronStoreFile, DamagedFileIsKeptAsideBeforeTheFirstSave) {
  const std::string path = dir_ + "/jobs.json";
  const std::string damaged = edited("\"version\": 1,", "\"version\": \"1\",");
  put(path, damaged);
  StoreFile store(path);
  EXPECT_TRUE(store.load().empty());
  EXPECT_TRUE(store.save({}, store.snapshot_ticket()));
  std::vector<std::string> names = entries();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "jobs.json");
  EXPECT_EQ(names[1].rfind("jobs.json.corrupt-", 0), 0u) << names[1];
  const std::string ms = names[1].substr(std::string("jobs.json.corrupt-").size());
  EXPECT_FALSE(ms.empty());
  EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(slurp(dir_ + "/" + names[1]), damaged);
  EXPECT_EQ(slurp(path), serialize_store({}));
  // Only once: later saves replace the store they wrote themselves.
  EXPECT_TRUE(store.save({morning_brief()}, store.snapshot_ticket()));
  EXPECT_EQ(entries().size(), 2u);
  // A second damaged load keeps a second copy, never overwriting the first.
  put(path, "not json");
  EXPECT_TRUE(store.load().empty());
  EXPECT_TRUE(store.save({}, store.snapshot_ticket()));
  EXPECT_EQ(entries().size(), 3u);
}

// A readable file is simply replaced. A directory at the path reads as Unreadable with no
// keep_aside, so save fails and the directory stays.
TEST_F(CronStoreFile, ReadableOrMissingFilesAreNotMovedAside) {
  const std::string path = dir_ + "/jobs.json";
  put(path, kOneJob);
  StoreFile store(path);
  EXPECT_EQ(store.load().size(), 1u);
  EXPECT_TRUE(store.save({}, store.snapshot_ticket()));
  EXPECT_EQ(entries(), std::vector<std::string>{"jobs.json"});
  // A directory in the store's place is not a damaged store: left alone, and unwritable.
  const std::string dir_path = dir_ + "/sub";
  std::filesystem::create_directory(dir_path);
  const StoreLoad load = read_store(dir_path);
  EXPECT_EQ(load.status, StoreStatus::Unreadable);
  EXPECT_FALSE(load.keep_aside);
  StoreFile odd(dir_path);
  odd.load();
  EXPECT_FALSE(odd.save({}, odd.snapshot_ticket()));
  EXPECT_TRUE(std::filesystem::is_directory(dir_path));
}

// Tickets are taken in order. A save with a ticket older than one already written returns false,
// so a writer holding an earlier snapshot cannot replace newer jobs.
TEST_F(CronStoreFile, AnOlderSnapshotNeverReplacesANewerOne) {
  const std::string path = dir_ + "/jobs.json";
  StoreFile store(path);
  const uint64_t older = store.snapshot_ticket();
  const uint64_t newer = store.snapshot_ticket();
  EXPECT_TRUE(store.save({morning_brief()}, newer));
  EXPECT_FALSE(store.save({}, older));
  EXPECT_EQ(slurp(path), kOneJob);
}

// A parent that is a regular file cannot become a directory: load gives an empty list and save
// returns false without throwing. write_store also returns false for a path with an embedded NUL.
TEST_F(CronStoreFile, UnwritablePlaceFailsSilently) {
  put(dir_ + "/file", "x");
  StoreFile store(dir_ + "/file/jobs.json");  // a parent that is a file
  EXPECT_TRUE(store.load().empty());
  EXPECT_FALSE(store.save({morning_brief()}, store.snapshot_ticket()));
  EXPECT_FALSE(write_store(std::string("/tmp/a\0b", 8), {}));
}

}  // namespace
}  // namespace tovik::cron
