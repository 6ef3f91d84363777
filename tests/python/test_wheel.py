"""`pip wheel .` builds a wheel that installs into a fresh virtual environment, imports there,
runs, and brings its typed stubs, which mypy finds through that environment.

Building the wheel compiles the module (Release, without the C++ tests) in `build/wheel`,
which is kept between runs, so only the first run in a clone pays the whole compile."""
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.slow


def run(args, timeout, **kwargs):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env,
                          **kwargs)
    assert proc.returncode == 0, f"{args}\n{proc.stdout}\n{proc.stderr}"
    return proc


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The wheel, and a fresh venv (no pip, no site packages) with it installed."""
    pytest.importorskip("scikit_build_core", reason="scikit-build-core builds the wheel")
    out = tmp_path_factory.mktemp("wheel")
    # No build isolation: the development environment already has the build backend, and
    # the build then needs no network.
    run([sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-q",
         "-w", str(out), str(ROOT)], timeout=3000, cwd=ROOT)
    wheels = list(out.glob("tovik_core-*.whl"))
    assert len(wheels) == 1, wheels
    venv = tmp_path_factory.mktemp("venv") / "fresh"
    run([sys.executable, "-m", "venv", "--without-pip", str(venv)], timeout=120)
    python = venv / "bin" / "python"
    run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-index",
         "--no-deps", str(wheels[0])], timeout=300)
    return wheels[0], python


def test_wheel_holds_the_module_and_its_stub_package(installed):
    wheel, _ = installed
    names = zipfile.ZipFile(wheel).namelist()
    assert any(n.startswith("tovik_core.") and n.endswith(".so") for n in names), names
    assert "tovik_core-stubs/__init__.pyi" in names
    stub = zipfile.ZipFile(wheel).read("tovik_core-stubs/__init__.pyi").decode()
    assert stub == (ROOT / "stubs" / "tovik_core.pyi").read_text()


def test_installed_module_imports_and_runs_a_bus_round_trip(installed, tmp_path):
    _, python = installed
    code = """
        import asyncio, sys, tovik_core
        assert tovik_core.__file__.startswith(sys.prefix), tovik_core.__file__
        async def main():
            bus = tovik_core.MessageBus()
            await bus.publish_inbound(tovik_core.InboundMessage("cli", "u", "c", "hello"))
            return (await bus.consume_inbound()).content
        print(len(tovik_core.__all__), asyncio.run(main()))
    """
    proc = run([str(python), "-c", textwrap.dedent(code)], timeout=120, cwd=tmp_path)
    assert proc.stdout.split() == ["34", "hello"]


def test_mypy_finds_the_installed_stubs(installed, tmp_path):
    pytest.importorskip("mypy", reason="mypy comes with scripts/requirements-dev.txt")
    _, python = installed
    host = tmp_path / "host.py"
    host.write_text(textwrap.dedent("""
        import asyncio
        from typing_extensions import assert_type
        import tovik_core

        def consume(bus: tovik_core.MessageBus) -> None:
            assert_type(bus.consume_inbound(), asyncio.Future[tovik_core.InboundMessage])
    """))
    # Run from the temporary directory so that the repository's own configuration (which
    # points mypy at stubs/) is not used: the stubs must come from the venv.
    run([sys.executable, "-m", "mypy", "--strict", "--python-executable", str(python),
         "--cache-dir", str(tmp_path / "cache"), str(host)], timeout=300, cwd=tmp_path)


def test_pyright_finds_the_installed_stubs(installed, tmp_path):
    pyright = Path(sys.executable).with_name("basedpyright")
    if not pyright.exists():
        pytest.skip("basedpyright comes with scripts/requirements-dev.txt")
    _, python = installed
    host = tmp_path / "host.py"
    host.write_text(textwrap.dedent("""
        import asyncio
        import tovik_core

        def consume(bus: tovik_core.MessageBus) -> None:
            ok: asyncio.Future[tovik_core.InboundMessage] = bus.consume_inbound()
            bad: asyncio.Future[str] = bus.consume_inbound()  # refused
            bus.publish_inbound(tovik_core.OutboundMessage("c", "c", "x"))  # refused
    """))
    proc = subprocess.run([str(pyright), "--level", "error", "--pythonpath", str(python),
                           str(host)], capture_output=True, text=True, timeout=300,
                          cwd=tmp_path)
    errors = [line for line in proc.stdout.splitlines() if " - error:" in line]
    # Exactly the two misuses are reported: the stubs were found and typed everything else.
    assert [e.split(":")[1] for e in errors] == ["7", "8"], proc.stdout
