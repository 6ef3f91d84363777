// Python class SkillsLoader.
#pragma once

#include "py/ref.hpp"

namespace tovik::skills {

py::Ref make_skills_loader_type();

}  // namespace tovik::skills
