// Python class SkillsLoader over skills::SkillsLoader.
//
// The loader holds only two paths and no Python object; every method converts its arguments
// and delegates. Methods run on the caller's thread with the interpreter lock held.
#include "skills/skills_py.hpp"

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/types.hpp"
#include "skills/skills.hpp"

namespace tovik::skills {
namespace {

using py::Ref;

SkillsLoader& loader(PyObject* self) {
  return py::unbox<SkillsLoader>(self);
}

void set_item(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw py::ErrorAlreadySet{};
}

const py::ParamList<2> kNewParams{"SkillsLoader.__new__", {"workspace", "builtin_skills_dir"}, 1};

PyObject* loader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guarded([&]() -> PyObject* {
    py::Args<2> a(kNewParams, args, kwargs);
    std::string workspace = py::as_path(a[0], "workspace");
    std::string builtin = a.given(1) ? py::as_path(a[1], "builtin_skills_dir") : std::string();
    return py::box(type, SkillsLoader(std::move(workspace), std::move(builtin)));
  });
}

const py::ParamList<1> kListParams{"SkillsLoader.list_skills", {"filter_unavailable"}, 0};

TOVIK_METHOD(loader_list_skills, {
  py::Args<1> a(kListParams, args, nargs, kwnames);
  const bool filter = a[0] == nullptr || py::as_bool(a[0], "filter_unavailable");
  const std::vector<SkillEntry> entries = loader(self).list_skills(filter);
  Ref list = Ref::steal(py::check(PyList_New(Py_ssize_t(entries.size()))));
  for (size_t i = 0; i < entries.size(); ++i) {
    Ref d = Ref::steal(py::check(PyDict_New()));
    set_item(d.get(), "name", py::str(entries[i].name));
    set_item(d.get(), "path", py::str(entries[i].path));
    set_item(d.get(), "source", py::str(entries[i].source));
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), d.release());
  }
  return list.release();
})

const py::ParamList<1> kLoadParams{"SkillsLoader.load_skill", {"name"}, 1};

TOVIK_METHOD(loader_load_skill, {
  py::Args<1> a(kLoadParams, args, nargs, kwnames);
  return py::optional_str(loader(self).load_skill(py::as_str_view(a[0], "name"))).release();
})

const py::ParamList<1> kContextParams{"SkillsLoader.load_skills_for_context", {"skill_names"}, 1};

TOVIK_METHOD(loader_load_skills_for_context, {
  py::Args<1> a(kContextParams, args, nargs, kwnames);
  const std::vector<std::string> names = py::as_str_list(a[0], "skill_names");
  return py::str(loader(self).load_skills_for_context(names)).release();
})

TOVIK_METHOD(loader_build_skills_summary, {
  (void)args;
  py::parse_no_args("SkillsLoader.build_skills_summary", nargs, kwnames);
  return py::str(loader(self).build_skills_summary()).release();
})

TOVIK_METHOD(loader_get_always_skills, {
  (void)args;
  py::parse_no_args("SkillsLoader.get_always_skills", nargs, kwnames);
  return py::str_list(loader(self).get_always_skills()).release();
})

const py::ParamList<1> kMetadataParams{"SkillsLoader.get_skill_metadata", {"name"}, 1};

TOVIK_METHOD(loader_get_skill_metadata, {
  py::Args<1> a(kMetadataParams, args, nargs, kwnames);
  const std::optional<FrontMatter> fm =
      loader(self).get_skill_metadata(py::as_str_view(a[0], "name"));
  if (!fm) return py::none().release();
  Ref d = Ref::steal(py::check(PyDict_New()));
  for (const auto& [key, value] : fm->items()) {
    Ref k = py::str(key);
    Ref v = py::str(value);
    if (PyDict_SetItem(d.get(), k.get(), v.get()) < 0) throw py::ErrorAlreadySet{};
  }
  return d.release();
})

PyMethodDef g_methods[] = {
    {"list_skills", TOVIK_FASTCALL(loader_list_skills), METH_FASTCALL | METH_KEYWORDS,
     "list_skills($self, filter_unavailable=True)\n--\n\nList all available skills."},
    {"load_skill", TOVIK_FASTCALL(loader_load_skill), METH_FASTCALL | METH_KEYWORDS,
     "load_skill($self, name)\n--\n\nLoad a skill by name."},
    {"load_skills_for_context", TOVIK_FASTCALL(loader_load_skills_for_context),
     METH_FASTCALL | METH_KEYWORDS,
     "load_skills_for_context($self, skill_names)\n--\n\n"
     "Load specific skills for inclusion in agent context."},
    {"build_skills_summary", TOVIK_FASTCALL(loader_build_skills_summary),
     METH_FASTCALL | METH_KEYWORDS,
     "build_skills_summary($self)\n--\n\n"
     "Build a summary of all skills (name, description, path, availability)."},
    {"get_always_skills", TOVIK_FASTCALL(loader_get_always_skills), METH_FASTCALL | METH_KEYWORDS,
     "get_always_skills($self)\n--\n\n"
     "Get skills marked as always=true that meet requirements."},
    {"get_skill_metadata", TOVIK_FASTCALL(loader_get_skill_metadata), METH_FASTCALL | METH_KEYWORDS,
     "get_skill_metadata($self, name)\n--\n\nGet metadata from a skill's frontmatter."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

Ref make_skills_loader_type() {
  auto spec = py::class_spec<SkillsLoader>(
      "SkillsLoader",
      "SkillsLoader(workspace, builtin_skills_dir=None)\n--\n\n"
      "Loader for agent skills.\n\n"
      "Skills are markdown files (SKILL.md) that teach the agent how to use\n"
      "specific tools or perform certain tasks.",
      loader_new);
  spec.methods = g_methods;
  return py::make_class(spec);
}

}  // namespace tovik::skills
