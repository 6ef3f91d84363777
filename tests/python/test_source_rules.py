"""Mechanical checks on the C++ sources."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# g++ 12 destroys a lambda temporary that lives in a co_await expression twice (a double
# free). Lambdas must be named locals before the co_await (see src/runtime/runtime.hpp).
LAMBDA_IN_CO_AWAIT = re.compile(r"co_await[^;{}]*?\[[^\]]*\]\s*(\([^)]*\))?\s*(mutable\s*)?(->[^{]*)?\{", re.S)


def test_no_lambda_temporary_inside_co_await():
    offenders = []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        text = path.read_text()
        for match in LAMBDA_IN_CO_AWAIT.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            offenders.append(f"{path.relative_to(SRC)}:{line}")
    assert offenders == []
