#!/usr/bin/env python3
"""Every QYX_ environment variable the programs read is named in README.md.

A variable counts as read when its name is a text of the programs' sources (server/src,
client/src, common and index-core, their tests left out) other than where the programs only
hand it to a child process: a key of an environment map (`env["QYX_X"] = ...`) or the name given
to `env_set`. A name ending in "_" is a prefix, not a variable. The tests' and benchmarks' own
variables live under tests/ and bench/ and are not scanned.

usage: readme_settings.py SOURCE_ROOT"""
import re
import sys
from pathlib import Path

SOURCES = ["server/src", "client/src", "common", "index-core"]
NAME = re.compile(r'"(QYX_[A-Z0-9_]+)"')
HANDED_ON = re.compile(r'(?:\[\s*"(QYX_[A-Z0-9_]+)"\s*\]\s*=[^=])|(?:env_set\s*\(\s*"(QYX_[A-Z0-9_]+)")')


def source_files(root):
    for top in SOURCES:
        for p in sorted((root / top).rglob("*")):
            if p.suffix not in (".cpp", ".hpp", ".h", ".cc") or "tests" in p.relative_to(root).parts:
                continue
            yield p


def read_names(root):
    """name -> the first file that reads it."""
    seen, handed = {}, set()
    for p in source_files(root):
        text = p.read_text(encoding="utf-8", errors="replace")
        for m in HANDED_ON.finditer(text):
            handed.add(m.group(1) or m.group(2))
        reads = NAME.findall(HANDED_ON.sub("", text))
        for name in reads:
            if not name.endswith("_"):
                seen.setdefault(name, p.relative_to(root).as_posix())
    return seen


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = Path(sys.argv[1])
    readme = set(re.findall(r"QYX_[A-Z0-9_]+", (root / "README.md").read_text(encoding="utf-8")))
    missing = {n: f for n, f in read_names(root).items() if n not in readme}
    for name, where in sorted(missing.items()):
        print(f"README.md: {name} (read in {where}) is not in the settings list")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
