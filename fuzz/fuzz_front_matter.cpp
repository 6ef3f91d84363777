// Skill front matter: any SKILL.md text yields its front matter (or none), settings, body and
// requirement texts without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "skills/skills.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovik::skills;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto front = parse_front_matter(text);
  const Settings settings = parse_settings(front);
  const std::string body = skill_body(text);
  FUZZ_CHECK(body.size() <= text.size());
  const SkillInfo info = inspect_content(std::string(text));
  FUZZ_CHECK(info.settings == settings);
  (void)escape_xml(body);
  // Requirement checks search PATH and the environment: only for short settings lists.
  if (settings.size() < 8) (void)missing_requirements(settings);
  return 0;
}
