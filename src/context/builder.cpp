/*
 * Assembles the system prompt from up to five parts in a fixed order: the identity text with the
 * current local time and the resolved workspace, the bootstrap files, memory, active skills and
 * the skills summary. Parts that come out empty are left out, and join_parts puts the separator
 * between the rest.
 */
#include "context/builder.hpp"

#include "common/time.hpp"
#include "context/prompt.hpp"

namespace tovik::context {

ContextBuilder::ContextBuilder(memory::MemoryNotes memory)
    : memory_(std::move(memory)), skills_(memory_.workspace(), std::string()) {}

Result<ContextBuilder> ContextBuilder::open(std::string workspace) {
  Result<memory::MemoryNotes> notes = memory::MemoryNotes::open(std::move(workspace));
  if (!notes) return std::move(notes).error();
  return ContextBuilder(std::move(notes).value());
}

std::string ContextBuilder::build_system_prompt(const std::vector<std::string>& skill_names) const {
  std::vector<std::string> parts;
  parts.reserve(5);
  parts.push_back(identity_text(timefmt::local_datetime_with_weekday_now(),
                                resolved_workspace_text(workspace())));
  if (std::string boot = bootstrap_text(workspace()); !boot.empty()) {
    parts.push_back(std::move(boot));
  }
  if (std::string memory = memory_.get_memory_context(); !memory.empty()) {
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
