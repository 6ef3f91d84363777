"""Runs every bench_*.py in this directory, each in its own process, and prints its lines."""
import pathlib
import subprocess
import sys

here = pathlib.Path(__file__).parent
failed = False
for script in sorted(here.glob("bench_*.py")):
    print(f"== {script.stem}", flush=True)
    result = subprocess.run([sys.executable, str(script)])
    failed |= result.returncode != 0
sys.exit(1 if failed else 0)
