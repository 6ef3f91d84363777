// ContextBuilder: the system prompt and the pieces of the message list for one workspace.
//
// It owns the workspace's memory notes and a skills loader without a built-in directory, and
// keeps nothing else: every prompt reads the bootstrap files, memory and skills afresh and
// takes the time anew. No lock and no Python object is held.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "memory/notes.hpp"
#include "skills/skills.hpp"

namespace tovik::context {

class ContextBuilder {
 public:
  // Creates the workspace's memory directory. Error (OS):
  // "Failed to create memory directory: ...".
  static Result<ContextBuilder> open(std::string workspace);

  const std::string& workspace() const { return memory_.workspace(); }

  // `skill_names` are loaded into the active skills part after the always skills (names
  // already there are not repeated); an empty list gives the prompt of the always skills.
  std::string build_system_prompt(const std::vector<std::string>& skill_names) const;

 private:
  explicit ContextBuilder(memory::MemoryNotes memory);

  memory::MemoryNotes memory_;
  skills::SkillsLoader skills_;
};

}  // namespace tovik::context
