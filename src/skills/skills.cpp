#include "skills/skills.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/regular_file.hpp"
#include "common/text.hpp"

namespace tovik::skills {

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

// Strips every leading and trailing `c`.
std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Calls `each` with every comma-separated, trimmed, non-empty piece of `list`.
template <class F>
void for_each_listed(std::string_view list, F each) {
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view piece = text::trim(list.substr(0, comma));
    if (!piece.empty()) each(piece);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// Set, and holding valid UTF-8 (an empty value counts as set).
bool env_is_set(std::string_view name) {
  // A name with '=' or NUL cannot name a variable (getenv would look up a different one).
  if (name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return false;
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr && text::is_valid_utf8(value);
}

// Lazily inspected skills, for operations that consult one skill several times: each file is
// read, and its requirements checked, once per operation.
class InfoCache {
 public:
  explicit InfoCache(const SkillsLoader& loader) : loader_(loader) {}
  const SkillInfo& get(const std::string& name) { return entry(name).info; }
  bool available(const std::string& name) {
    Entry& e = entry(name);
    if (!e.available) e.available = check_requirements(e.info.settings);
    return *e.available;
  }

 private:
  struct Entry {
    std::string name;
    SkillInfo info;
    std::optional<bool> available;
  };
  Entry& entry(const std::string& name) {
    for (Entry& e : items_) {
      if (e.name == name) return e;
    }
    return items_.emplace_back(Entry{name, inspect_content(loader_.load_skill(name)), {}});
  }

  const SkillsLoader& loader_;
  // Few skills per workspace: a linear search beats hashing here. A deque keeps handed-out
  // references valid while more skills are added.
  std::deque<Entry> items_;
};

// Lists the skills in the workspace directory, then the built-in one; `keep(name)` decides
// whether a found skill is listed. A built-in skill whose name a listed workspace skill took
// is skipped.
template <class Keep>
std::vector<SkillEntry> collect(const std::string& workspace_dir, const std::string& builtin_dir,
                                Keep keep) {
  std::vector<SkillEntry> out;
  std::vector<std::string> taken;
  const std::pair<const std::string*, const char*> dirs[] = {{&workspace_dir, "workspace"},
                                                             {&builtin_dir, "builtin"}};
  for (const auto& [dir, source] : dirs) {
    if (dir->empty()) continue;
    Result<fs::DirReader> listing = fs::DirReader::open(*dir);
    if (!listing) continue;
    const bool builtin = source[0] == 'b';
    while (const auto ent = listing->next()) {
      const std::string_view name = ent->name;
      // Only a directory or a link (or an entry of unknown type) can hold a skill.
      if (ent->type != DT_DIR && ent->type != DT_LNK && ent->type != DT_UNKNOWN) continue;
      if (!text::is_valid_utf8(name)) continue;
      // SKILL.md can only be found under the entry when the entry is, or links to, a
      // directory: one stat answers both questions.
      std::string file = fs::join(fs::join(*dir, name), kSkillFile);
      if (!fs::exists(file)) continue;
      if (builtin && std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
      std::string skill_name(name);
      if (!keep(skill_name)) continue;
      taken.push_back(skill_name);
      out.push_back(SkillEntry{std::move(skill_name), text::decode_lossy(file), source});
    }
  }
  return out;
}

std::string context_texts(const std::vector<std::string>& names, InfoCache& cache) {
  std::string out;
  bool first = true;
  for (const std::string& name : names) {
    const SkillInfo& info = cache.get(name);
    if (!info.content) continue;
    if (!first) out += "\n\n---\n\n";
    first = false;
    out += "### Skill: ";
    out += name;
    out += "\n\n";
    out += skill_body(*info.content);
  }
  return out;
}

bool is_always(const SkillInfo& info) {
  if (!info.front_matter) return false;
  if (const std::string* v = find_setting(info.settings, "always"); v != nullptr && *v == "true") {
    return true;
  }
  const std::string* v = info.front_matter->find("always");
  return v != nullptr && *v == "true";
}

}  // namespace

void FrontMatter::set(std::string key, std::string value) {
  for (auto& [k, v] : items_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(key), std::move(value));
}

const std::string* FrontMatter::find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::string* find_setting(const Settings& settings, std::string_view key) {
  for (const auto& [k, v] : settings) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<FrontMatter> parse_front_matter(std::string_view content) {
  // The block runs from an opening "---" line to the first "\n---" after it.
  if (content.substr(0, 4) != "---\n") return std::nullopt;
  const size_t close = content.find("\n---", 4);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view block = content.substr(4, close - 4);
  FrontMatter out;
  for (;;) {
    const size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view key = text::trim(line.substr(0, colon));
      std::string_view value = text::trim(line.substr(colon + 1));
      value = strip_char(strip_char(value, '"'), '\'');
      out.set(std::string(key), std::string(value));
    }
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  return out;
}

Settings parse_settings(const std::optional<FrontMatter>& front_matter) {
  Settings out;
  if (!front_matter) return out;
  const std::string* metadata = front_matter->find("metadata");
  if (metadata == nullptr) return out;
  Result<json::Value> parsed = json::parse(*metadata);
  if (!parsed) return out;
  const json::Value& root = *parsed;
  const json::Value* tovik = root.find("tovik");
  if (tovik == nullptr || !tovik->is_object()) return out;
  for (const auto& [key, value] : tovik->as_object()) {  // key order
    if (const std::string* s = value.if_string()) {
      out.emplace_back(key, *s);
    } else if (const bool* b = value.if_bool()) {
      out.emplace_back(key, *b ? "true" : "false");
    }
  }
  return out;
}

std::string skill_body(std::string_view content) {
  // Front matter closed by a "---" line that itself ends in a line feed.
  if (content.substr(0, 4) == "---\n") {
    const size_t close = content.find("\n---\n", 4);
    if (close != std::string_view::npos) return std::string(text::trim(content.substr(close + 5)));
  }
  return std::string(content);
}

SkillInfo inspect_content(std::optional<std::string> content) {
  SkillInfo info;
  if (content) info.front_matter = parse_front_matter(*content);
  info.settings = parse_settings(info.front_matter);
  info.content = std::move(content);
  return info;
}

bool command_exists(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || !text::is_valid_utf8(path)) return false;
  std::string_view entries = path;
  for (;;) {
    const size_t colon = entries.find(':');
    // An empty entry is the current directory: the name alone, relative to it.
    if (fs::is_file(fs::join(entries.substr(0, colon), name))) return true;
    if (colon == std::string_view::npos) return false;
    entries.remove_prefix(colon + 1);
  }
}

bool check_requirements(const Settings& settings) {
  bool ok = true;
  if (const std::string* bins = find_setting(settings, "requires.bins")) {
    for_each_listed(*bins, [&](std::string_view bin) { ok = ok && command_exists(bin); });
  }
  if (const std::string* env = find_setting(settings, "requires.env"); ok && env != nullptr) {
    for_each_listed(*env, [&](std::string_view var) { ok = ok && env_is_set(var); });
  }
  return ok;
}

std::string missing_requirements(const Settings& settings) {
  std::string out;
  auto add = [&](const char* kind, std::string_view what) {
    if (!out.empty()) out += ", ";
    out += kind;
    out += what;
  };
  if (const std::string* bins = find_setting(settings, "requires.bins")) {
    for_each_listed(*bins, [&](std::string_view bin) {
      if (!command_exists(bin)) add("CLI: ", bin);
    });
  }
  if (const std::string* env = find_setting(settings, "requires.env")) {
    for_each_listed(*env, [&](std::string_view var) {
      if (!env_is_set(var)) add("ENV: ", var);
    });
  }
  return out;
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_unsafe_skill_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos;
}

SkillsLoader::SkillsLoader(std::string workspace, std::string builtin_dir)
    : workspace_(std::move(workspace)),
      workspace_skills_(fs::join(workspace_, "skills")),
      builtin_skills_(std::move(builtin_dir)) {}

std::optional<std::string> SkillsLoader::load_skill(std::string_view name) const {
  if (is_unsafe_skill_name(name)) return std::nullopt;
  // The workspace copy wins whenever it exists, even when it cannot be read.
  const std::string own = fs::join(fs::join(workspace_skills_, name), kSkillFile);
  Result<std::string> content = fs::read_regular_file(own, true);
  if (content || builtin_skills_.empty() || fs::exists(own)) {
    return std::move(content).value_or_none();
  }
  return fs::read_regular_file(fs::join(fs::join(builtin_skills_, name), kSkillFile), true)
      .value_or_none();
}

std::optional<FrontMatter> SkillsLoader::get_skill_metadata(std::string_view name) const {
  std::optional<std::string> content = load_skill(name);
  if (!content) return std::nullopt;
  return parse_front_matter(*content);
}

Settings SkillsLoader::get_skill_meta(std::string_view name) const {
  return parse_settings(get_skill_metadata(name));
}

std::vector<SkillEntry> SkillsLoader::list_skills(bool filter_unavailable) const {
  if (!filter_unavailable) {
    return collect(workspace_skills_, builtin_skills_, [](const std::string&) { return true; });
  }
  InfoCache cache(*this);
  return collect(workspace_skills_, builtin_skills_,
                 [&](const std::string& name) { return cache.available(name); });
}

std::string SkillsLoader::load_skills_for_context(const std::vector<std::string>& names) const {
  InfoCache cache(*this);
  return context_texts(names, cache);
}

namespace {

// The always skills among `all` (the unfiltered listing), in its order.
//
// The filtered listing is the unfiltered one without the skills whose requirements fail: a
// workspace skill left out frees its name for a built-in one, but that one is checked through
// load_skill(name), which reads the same workspace file, so it is left out too.
std::vector<std::string> always_names(const std::vector<SkillEntry>& all, InfoCache& cache) {
  std::vector<std::string> out;
  for (const SkillEntry& e : all) {
    if (cache.available(e.name) && is_always(cache.get(e.name))) out.push_back(e.name);
  }
  return out;
}

}  // namespace

std::vector<std::string> SkillsLoader::get_always_skills() const {
  InfoCache cache(*this);
  return always_names(list_skills(false), cache);
}

namespace {

std::string summary_of(const std::vector<SkillEntry>& entries, InfoCache& cache) {
  if (entries.empty()) return "";
  std::string out = "<skills>";
  for (const SkillEntry& e : entries) {
    const SkillInfo& info = cache.get(e.name);
    const std::string* description =
        info.front_matter ? info.front_matter->find("description") : nullptr;
    const bool available = cache.available(e.name);
    out += available ? "\n  <skill available=\"true\">" : "\n  <skill available=\"false\">";
    out += "\n    <name>" + escape_xml(e.name) + "</name>";
    out +=
        "\n    <description>" + escape_xml(description ? *description : e.name) + "</description>";
    out += "\n    <location>" + e.path + "</location>";
    if (!available) {
      const std::string missing = missing_requirements(info.settings);
      if (!missing.empty()) out += "\n    <requires>" + escape_xml(missing) + "</requires>";
    }
    out += "\n  </skill>";
  }
  out += "\n</skills>";
  return out;
}

}  // namespace

std::string SkillsLoader::build_skills_summary() const {
  InfoCache cache(*this);
  return summary_of(list_skills(false), cache);
}

SkillsLoader::PromptTexts SkillsLoader::prompt_texts(
    const std::vector<std::string>& extra_names) const {
  InfoCache cache(*this);
  const std::vector<SkillEntry> all = list_skills(false);
  std::vector<std::string> active = always_names(all, cache);
  for (const std::string& name : extra_names) {
    if (std::find(active.begin(), active.end(), name) == active.end()) active.push_back(name);
  }
  PromptTexts out;
  out.active = context_texts(active, cache);
  out.summary = summary_of(all, cache);
  return out;
}

}  // namespace tovik::skills
