import asyncio
import os

import pytest

# No test may reach a real outside service: every base URL points at a closed local port
# unless a test starts its own server and says otherwise.
for _var in ("TOVIK_BRAVE_BASE_URL", "TOVIK_OPENROUTER_BASE_URL", "OPENAI_API_BASE"):
    os.environ[_var] = "http://127.0.0.1:9"


@pytest.fixture(autouse=True)
def temp_home(tmp_path_factory, monkeypatch):
    """Every test runs with HOME in a fresh temporary directory."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    return home


def run(coro):
    """Runs a coroutine on a fresh event loop (pytest-asyncio is not used)."""
    return asyncio.run(coro)
