#include "context/builder.hpp"

#include "common/fs.hpp"
#include "common/time.hpp"
#include "context/prompt.hpp"

namespace tovik::context {

ContextBuilder::ContextBuilder(std::string workspace)
    : workspace_(std::move(workspace)), skills_(workspace_, std::string()) {}

std::optional<ContextBuilder> ContextBuilder::open(std::string workspace, std::string& error) {
  // Memory store construction is wired in when the memory notes core is merged.
  fs::Error err;
  if (!fs::create_dir_all(fs::join(workspace, "memory"), err)) {
    error = "Failed to create memory directory: " + err.text;
    return std::nullopt;
  }
  return ContextBuilder(std::move(workspace));
}

std::string ContextBuilder::memory_context() const {
  return "";
}

std::string ContextBuilder::build_system_prompt(const std::vector<std::string>& skill_names) const {
  std::vector<std::string> parts;
  parts.reserve(5);
  parts.push_back(identity_text(timefmt::local_datetime_with_weekday_now(),
                                resolved_workspace_text(workspace_)));
  if (std::string boot = bootstrap_text(workspace_); !boot.empty()) {
    parts.push_back(std::move(boot));
  }
  if (std::string memory = memory_context(); !memory.empty()) {
    parts.push_back("# Memory\n\n" + memory);
  }
  skills::SkillsLoader::PromptTexts skills = skills_.prompt_texts(skill_names);
  if (!skills.active.empty()) parts.push_back("# Active Skills\n\n" + skills.active);
  if (!skills.summary.empty()) {
    parts.push_back(
        "# Skills\n\n"
        "The following skills extend your capabilities. To use a skill, read its SKILL.md file "
        "using the read_file tool.\n"
        "Skills with available=\"false\" need dependencies installed first - you can try "
        "installing them with apt/brew.\n\n" +
        skills.summary);
  }
  return join_parts(parts);
}

}  // namespace tovik::context
