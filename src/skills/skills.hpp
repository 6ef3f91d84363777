// Skills: markdown instruction files `<skills dir>/<name>/SKILL.md` in the workspace and in
// an optional built-in directory (the workspace copy of a name wins). Front matter, the
// "tovik" settings inside its `metadata` JSON, requirement checks against PATH and the
// environment, and the texts put into the system prompt.
//
// A loader holds only paths: every call reads directories, files, PATH and the environment
// afresh. It holds no lock and no Python object; one loader may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::skills {

// Front matter keys and values in the order their keys first appear; a repeated key
// replaces the value in place.
class FrontMatter {
 public:
  void set(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The string and boolean members of the "tovik" object, in key order.
using Settings = std::vector<std::pair<std::string, std::string>>;
const std::string* find_setting(const Settings& settings, std::string_view key);

struct SkillEntry {
  std::string name;
  std::string path;    // skills directory / name / SKILL.md (bytes; may not be UTF-8)
  const char* source;  // "workspace" or "builtin"
};

// What one skill file says, read once.
struct SkillInfo {
  std::optional<std::string> content;  // none when missing or unreadable
  std::optional<FrontMatter> front_matter;
  Settings settings;
};

// Parsing, exposed for tests and for callers that already hold the file's text.
std::optional<FrontMatter> parse_front_matter(std::string_view content);
Settings parse_settings(const std::optional<FrontMatter>& front_matter);
// The text a skill contributes to the context: the content without its front matter and
// trimmed, or the whole content unchanged when there is no closed front matter.
std::string skill_body(std::string_view content);
SkillInfo inspect_content(std::optional<std::string> content);

bool command_exists(std::string_view name);
bool check_requirements(const Settings& settings);
// "CLI: x" for each missing program, then "ENV: Y" for each unset variable, joined by ", ".
std::string missing_requirements(const Settings& settings);
std::string escape_xml(std::string_view text);
// A name that could reach outside a skills directory (empty, ".", "..", with '/' or NUL).
bool is_unsafe_skill_name(std::string_view name);

class SkillsLoader {
 public:
  // No file access happens here. An empty `builtin_dir` means there are no built-in skills.
  SkillsLoader(std::string workspace, std::string builtin_dir);

  const std::string& workspace() const { return workspace_; }

  std::vector<SkillEntry> list_skills(bool filter_unavailable) const;
  std::optional<std::string> load_skill(std::string_view name) const;
  std::string load_skills_for_context(const std::vector<std::string>& names) const;
  std::string build_skills_summary() const;
  std::vector<std::string> get_always_skills() const;
  std::optional<FrontMatter> get_skill_metadata(std::string_view name) const;
  Settings get_skill_meta(std::string_view name) const;

  // The two skills texts of the system prompt from one pass over the skills: the always
  // skills' bodies (with `extra_names` after them, see context builder) and the summary.
  struct PromptTexts {
    std::string active;   // load_skills_for_context of the always skills (+ extra names)
    std::string summary;  // build_skills_summary()
  };
  PromptTexts prompt_texts(const std::vector<std::string>& extra_names) const;

 private:
  // Every skill directory, workspace ones first, built-in ones whose name is not taken.
  std::vector<SkillEntry> scan() const;
  SkillInfo inspect(std::string_view name) const;

  std::string workspace_;
  std::string workspace_skills_;
  std::string builtin_skills_;
};

}  // namespace tovik::skills
