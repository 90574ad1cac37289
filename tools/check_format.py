#!/usr/bin/env python3
"""Checks that the C and C++ sources keep the tree's style (.clang-format at the root).

Usage: check_format.py [ROOT]; names each file clang-format would change and exits 1 when there
is any. `clang-format -i FILE` puts one right. The style is that of Debian 12's clang-format
(14); another major version may lay some lines out differently, so it is the one looked for first.
"""
import pathlib
import shutil
import subprocess
import sys

FOLDERS = ("src", "platform", "tests", "tools")
SUFFIXES = {".c", ".cpp", ".h", ".hpp"}


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    tool = shutil.which("clang-format-14") or shutil.which("clang-format")
    if tool is None:
        print("check_format: clang-format is missing (bash .ci/deps.sh)")
        return 1
    files = sorted(p for folder in FOLDERS for p in (root / folder).rglob("*")
                   if p.suffix in SUFFIXES and p.is_file() and "node_modules" not in p.parts)
    result = subprocess.run([tool, "--style=file", "--dry-run", "-Werror", *map(str, files)],
                            cwd=root, capture_output=True, text=True)
    # One "FILE:LINE:COL: error: code should be clang-formatted" line per place.
    named = {line.split(":", 1)[0] for line in result.stderr.splitlines() if ": error: " in line}
    faults = sorted(pathlib.Path(name).resolve().relative_to(root) for name in named)
    if result.returncode != 0 and not faults:
        print(f"check_format: clang-format failed: {result.stderr.strip()[:500]}")
        return 1
    for path in faults:
        print(f"{path}: not in the tree's style (clang-format -i {path})")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
