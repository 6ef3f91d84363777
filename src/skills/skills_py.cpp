// Python class SkillsLoader over skills::SkillsLoader.
//
// The loader holds only two paths and no Python object; every method converts its arguments
// and delegates. Methods run on the caller's thread with the interpreter lock held.
#include "skills/skills_py.hpp"

#include "py/args.hpp"
#include "py/containers.hpp"
#include "py/convert.hpp"
#include "py/entry.hpp"
#include "py/members.hpp"
#include "py/types.hpp"
#include "skills/skills.hpp"

namespace tovik::skills {
namespace {

using py::Ref;

// Every method reaches the boxed SkillsLoader through this one accessor, so argument conversion
// and delegation stay the only work each wrapper does.
SkillsLoader& loader(PyObject* self) {
  return py::unbox<SkillsLoader>(self);
}

// The trailing count is how many leading parameters must be given: here `workspace` only, so
// `builtin_skills_dir` may be left out.
const py::ParamList<2> kNewParams{"SkillsLoader.__new__", {"workspace", "builtin_skills_dir"}, 1};

Ref loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<2> a(kNewParams, args, kwargs);
  std::string workspace = py::as_path(a[0], "workspace");
  // An omitted `builtin_skills_dir` becomes the empty string, which the loader reads as having no
  // built-in skills at all.
  std::string builtin = a.given(1) ? py::as_path(a[1], "builtin_skills_dir") : std::string();
  return Ref::steal(py::box(type, SkillsLoader(std::move(workspace), std::move(builtin))));
}

const py::ParamList<1> kListParams{"SkillsLoader.list_skills", {"filter_unavailable"}, 0};

Ref loader_list_skills(PyObject* self, py::Call call) {
  py::Args<1> a(kListParams, call);
  // An omitted flag counts as true, matching the docstring default, so by default only skills
  // whose requirements are met are listed.
  const bool filter = a[0] == nullptr || py::as_bool(a[0], "filter_unavailable");
  // Each entry becomes a dict with the keys name, path and source, in the order the loader
  // returned the entries.
  return py::list_of(loader(self).list_skills(filter), [](const SkillEntry& entry) {
    return py::dict_of({
        {"name", py::str(entry.name)},
        {"path", py::str(entry.path)},
        {"source", py::str(entry.source)},
    });
  });
}

const py::ParamList<1> kLoadParams{"SkillsLoader.load_skill", {"name"}, 1};

Ref loader_load_skill(PyObject* self, py::Call call) {
  py::Args<1> a(kLoadParams, call);
  // A skill that is missing or unreadable comes back as None rather than raising.
  return py::optional_str(loader(self).load_skill(py::as_str_view(a[0], "name")));
}

const py::ParamList<1> kContextParams{"SkillsLoader.load_skills_for_context", {"skill_names"}, 1};

Ref loader_load_skills_for_context(PyObject* self, py::Call call) {
  py::Args<1> a(kContextParams, call);
  // The whole list is converted before the loader is called, so a bad item raises before any skill
  // file is read.
  const std::vector<std::string> names = py::as_str_list(a[0], "skill_names");
  return py::str(loader(self).load_skills_for_context(names));
}

const py::ParamList<1> kMetadataParams{"SkillsLoader.get_skill_metadata", {"name"}, 1};

Ref loader_get_skill_metadata(PyObject* self, py::Call call) {
  py::Args<1> a(kMetadataParams, call);
  const std::optional<FrontMatter> fm =
      loader(self).get_skill_metadata(py::as_str_view(a[0], "name"));
  // No front matter gives None, which callers can tell apart from an empty dict for front matter
  // without keys.
  if (!fm) return py::none();
  Ref d = py::new_dict();
  // Keys go in the order FrontMatter keeps them (first appearance, with a repeated key replaced in
  // place), and a Python dict keeps insertion order, so the dict lists keys as the file first
  // names them.
  for (const auto& [key, value] : fm->items()) {
    Ref k = py::str(key);
    py::set_item(d.get(), k.get(), py::str(value).get());
  }
  return d;
}

// An argument-less method returning what a SkillsLoader member returns.
#define LOADER_CALL(name) py::call_no_args<SkillsLoader, &SkillsLoader::name, "SkillsLoader." #name>

// Each docstring starts with "name($self, ...)\n--\n\n", the form CPython reads as the method's
// text signature; the table must end with the kEndMethods sentinel.
PyMethodDef g_methods[] = {
    py::method<loader_list_skills>(
        "list_skills",
        "list_skills($self, filter_unavailable=True)\n--\n\nList all available skills."),
    py::method<loader_load_skill>("load_skill",
                                  "load_skill($self, name)\n--\n\nLoad a skill by name."),
    py::method<loader_load_skills_for_context>(
        "load_skills_for_context",
        "load_skills_for_context($self, skill_names)\n--\n\n"
        "Load specific skills for inclusion in agent context."),
    py::method<LOADER_CALL(build_skills_summary)>(
        "build_skills_summary",
        "build_skills_summary($self)\n--\n\n"
        "Build a summary of all skills (name, description, path, availability)."),
    py::method<LOADER_CALL(get_always_skills)>(
        "get_always_skills",
        "get_always_skills($self)\n--\n\n"
        "Get skills marked as always=true that meet requirements."),
    py::method<loader_get_skill_metadata>(
        "get_skill_metadata",
        "get_skill_metadata($self, name)\n--\n\nGet metadata from a skill's frontmatter."),
    py::kEndMethods};

#undef LOADER_CALL

}  // namespace

// The spec makes SkillsLoader the boxed value and loader_new the constructor; the class gets
// methods only, no properties.
Ref make_skills_loader_type() {
  auto spec = py::class_spec<SkillsLoader>(
      "SkillsLoader",
      "SkillsLoader(workspace, builtin_skills_dir=None)\n--\n\n"
      "Loader for agent skills.\n\n"
      "Skills are markdown files (SKILL.md) that teach the agent how to use\n"
      "specific tools or perform certain tasks.",
      &py::new_entry<loader_new>);
  spec.methods = g_methods;
  return py::make_class(spec);
}

}  // namespace tovik::skills
