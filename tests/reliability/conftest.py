import os

import pytest

# No test may reach a real outside service.
for _var in ("TOVIK_BRAVE_BASE_URL", "TOVIK_OPENROUTER_BASE_URL", "OPENAI_API_BASE"):
    os.environ[_var] = "http://127.0.0.1:9"
os.environ.pop("OPENAI_API_KEY", None)


@pytest.fixture(autouse=True)
def temp_home(tmp_path_factory, monkeypatch):
    """Every test runs with HOME in a fresh temporary directory (children inherit it)."""
    home = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(home))
    return home
