"""Checks the built reference in headless Chromium: the pages render, the search box finds a
method, every class and function is listed in the navigation; saves screenshots.

Usage: python docs/check.py build/docs   (the module importable, for the list of names)"""
import re
import shutil
import subprocess
import sys
from pathlib import Path

import tovik_core

BROWSER_FLAGS = [
    "--headless", "--disable-gpu", "--no-sandbox", "--hide-scrollbars", "--no-first-run",
    "--virtual-time-budget=15000", "--window-size=1280,1600",
]


def browser() -> str:
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("docs-check: chromium is not installed (docs/install-chromium.sh installs it)")


def chromium(*args: str) -> str:
    proc = subprocess.run([browser(), *BROWSER_FLAGS, *args], capture_output=True, text=True,
                          timeout=180)
    if proc.returncode != 0:
        sys.exit(f"docs-check: chromium failed ({proc.returncode}):\n{proc.stderr[-2000:]}")
    return proc.stdout


def dom(url: str) -> str:
    """The page's DOM after its scripts have run."""
    return chromium("--dump-dom", url)


def screenshot(url: str, path: Path) -> None:
    chromium(f"--screenshot={path}", url)
    if not path.exists() or path.stat().st_size < 10_000:
        sys.exit(f"docs-check: no usable screenshot at {path}")


def nav_names(page: str) -> set[str]:
    nav = page.split("<nav", 1)[1].split("</nav>", 1)[0]
    return set(re.findall(r'href="#([A-Za-z_][\w.]*)"', nav))


def main(out_dir: str) -> None:
    out = Path(out_dir).resolve()
    reference = (out / "tovik_core.html").as_uri()
    failures = []

    page = dom(reference)
    if "<main" not in page or "MessageBus" not in page:
        failures.append("the reference page did not render")
    listed = nav_names(page)
    missing = [name for name in tovik_core.__all__ if name not in listed]
    if missing:
        failures.append(f"not listed in the navigation: {missing}")
    screenshot(reference, out / "screenshot-reference.png")

    # The search box reads its term from the address, loads the index and lists the hits.
    term = "consume_inbound"
    results = dom(f"{reference}?search={term}")
    hits = re.findall(r'<section class="search-result">', results)
    if not hits or "MessageBus.consume_inbound" not in results:
        failures.append(f"searching for {term!r} found nothing")
    if 'type="search"' not in results:
        failures.append("the page has no search box")
    screenshot(f"{reference}?search={term}", out / "screenshot-search.png")

    guide = dom((out / "guide.html").as_uri())
    if "A typical turn" not in guide or "Threads" not in guide:
        failures.append("the guide page did not render")
    screenshot((out / "guide.html").as_uri(), out / "screenshot-guide.png")

    if failures:
        sys.exit("docs-check failed:\n  " + "\n  ".join(failures))
    print(f"docs-check: {len(tovik_core.__all__)} names listed, {len(hits)} search results for "
          f"{term!r}; screenshots in {out}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build/docs")
