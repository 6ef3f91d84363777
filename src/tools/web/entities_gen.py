"""Writes the table of HTML named character references as a C++ include file.

The data comes from the interpreter's own copy of the HTML named references, so the table
is complete and never typed by hand. Only the forms ending in ";" are kept (the decoder
accepts nothing else). Rows are sorted by name in byte order for binary search; values are
UTF-8 written as octal escapes so no byte can be misread by the C++ compiler.
"""

import html.entities
import sys


def c_string(text: str) -> str:
    return '"' + "".join("\\%03o" % b for b in text.encode("utf-8")) + '"'


def main(out_path: str) -> None:
    rows = sorted(
        (name[:-1].encode("ascii"), value)
        for name, value in html.entities.html5.items()
        if name.endswith(";")
    )
    lines = ["// Generated at build time; do not edit.\n"]
    for name, value in rows:
        lines.append('{"%s", %s},\n' % (name.decode("ascii"), c_string(value)))
    with open(out_path, "w", encoding="ascii") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main(sys.argv[1])
