#!/usr/bin/env python3
"""Holds the includes of server/src to the order of its README: a file may include headers of
its own folder and of folders earlier in the list. Every folder must be listed once.

usage: include_order.py SERVER_SRC"""
import pathlib
import re
import sys

ORDER_LINE = re.compile(r"^\d+\.\s+`([A-Za-z0-9_]+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')


def main() -> int:
    src = pathlib.Path(sys.argv[1])
    order = [m.group(1) for line in (src / "README.md").read_text(encoding="utf-8").splitlines()
             if (m := ORDER_LINE.match(line))]
    faults = []
    rank = {}
    for i, area in enumerate(order):
        if area in rank:
            faults.append(f"README.md: `{area}/` is listed twice")
        rank.setdefault(area, i)
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    faults += [f"README.md: folder `{f}/` has no place in the order" for f in folders if f not in rank]
    faults += [f"README.md: `{a}/` is listed but is no folder" for a in order if a not in folders]

    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(src)
        own = rel.parts[0]
        if own not in rank:
            continue
        for n, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or m.group(1) not in rank or m.group(1) == own:
                continue
            if rank[m.group(1)] > rank[own]:
                faults.append(f"{rel}:{n}: `{own}/` includes `{m.group(1)}/`, which comes later in the order: {line.strip()}")

    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} fault(s) against the order in {src / 'README.md'}")
        return 1
    print(f"{len(order)} folders; every include follows the order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
