# The guide page of the reference: pdoc renders this module's docstring, read from guide.md.
from pathlib import Path

__doc__ = Path(__file__).with_name("guide.md").read_text(encoding="utf-8")
