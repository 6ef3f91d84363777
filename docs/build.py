"""Builds the HTML reference of tovik_core from the built module, its typed stubs and their
docstrings, and the guide page (docs/guide.md), into the directory given as argument.

Run with the built module importable (PYTHONPATH=build/release)."""
import importlib.machinery
import importlib.util
import inspect
import sys
from pathlib import Path

import pdoc
import pdoc.render

DOCS = Path(__file__).resolve().parent
STUB = DOCS.parent / "stubs" / "tovik_core.pyi"

# The stubs' private aliases, spelled out where a signature is shown as written.
ALIASES = {
    "_StrPath": "str | os.PathLike[str]",
    "_JsonDict": "dict[str, Any]",
    "_HeartbeatCallback": "Callable[[str], Awaitable[str]]",
    "_JobCallback": "Callable[[CronJob], Awaitable[object]]",
}


def load_stub():
    loader = importlib.machinery.SourceFileLoader("tovik_core_stub", str(STUB))
    spec = importlib.util.spec_from_file_location("tovik_core_stub", STUB, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def main(out_dir: str) -> None:
    out = Path(out_dir)
    stub = load_stub()

    def constructor_signature(cls) -> str:
        stub_cls = getattr(stub, cls.qualname, None)
        if stub_cls is None or "__new__" not in vars(stub_cls):
            return ""
        params = list(inspect.signature(stub_cls.__new__).parameters.values())[1:]  # no cls
        shown = []
        for p in params:
            # The stubs' annotations are strings: show them as written.
            text = p.name if p.annotation is p.empty else f"{p.name}: {p.annotation}"
            if p.kind is p.VAR_KEYWORD:
                text = "**" + text
            if p.default is not p.empty:
                text += f" = {p.default!r}"
            shown.append(text)
        text = "(" + ", ".join(shown) + ")"
        for alias, spelled in ALIASES.items():
            text = text.replace(alias, spelled)
        return text

    def property_access(var) -> str:
        owner, _, name = var.qualname.rpartition(".")
        prop = vars(getattr(stub, owner, object)).get(name)
        if not isinstance(prop, property):
            return ""
        return "read-write" if prop.fset is not None else "read-only"

    # The stubs sit beside the guide on the path, where pdoc looks for them.
    sys.path[:0] = [str(STUB.parent), str(DOCS)]
    pdoc.render.configure(docformat="markdown", template_directory=DOCS / "templates",
                          footer_text="tovik_core", show_source=False)
    pdoc.render.env.globals["constructor_signature"] = constructor_signature
    pdoc.render.env.globals["property_access"] = property_access
    pdoc.pdoc("tovik_core", "guide", output_directory=out)
    # asyncio.Future is defined in the C accelerator module; show the name a user imports.
    for page in out.rglob("*"):
        if page.suffix in (".html", ".js"):
            text = page.read_text()
            text = text.replace("_asyncio.Future", "asyncio.Future")
            text = text.replace(">_asyncio<", ">asyncio<")
            page.write_text(text)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/docs")
