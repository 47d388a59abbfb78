#!/usr/bin/env python3
"""Every character the page's own files draw has an installed font: each non-ASCII code point of
the files client/assets/asset_table.tsv lists (the vendor libraries left out: they bring their own
fonts or draw nothing) is asked of fontconfig, which Chromium and WebKitGTK both pick fallback
fonts through. A symbol no font has shows as an empty box, so it fails here with the file and
line it is in.

usage: asset_glyphs.py ASSETS_DIR [--list]
  --list  prints each code point checked with the families that have it"""
import pathlib
import subprocess
import sys
import unicodedata

# Marks and format characters draw nothing of their own (the variation selector after an emoji,
# a joiner): no font is asked for them.
SILENT_CATEGORIES = {"Mn", "Me", "Cf", "Cc"}


def own_files(assets: pathlib.Path):
    for line in (assets / "asset_table.tsv").read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        rel = line.split("\t")[1]
        if rel.startswith("node_modules/") or not rel.endswith((".html", ".js", ".css", ".svg")):
            continue
        yield rel, assets / rel


def first_uses(assets: pathlib.Path):
    """code point -> (file, line) of its first use, in table order."""
    seen = {}
    for rel, path in own_files(assets):
        for n, text in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for ch in text:
                if ord(ch) > 0x7F and ch not in seen and unicodedata.category(ch) not in SILENT_CATEGORIES:
                    seen[ch] = (rel, n)
    return seen


def families(cp: int):
    out = subprocess.run(["fc-list", f":charset={cp:x}", "family"], capture_output=True, text=True, check=True).stdout
    return sorted({f.strip() for line in out.splitlines() for f in line.split(",")[:1] if f.strip()})


def main() -> int:
    assets = pathlib.Path(sys.argv[1])
    listing = "--list" in sys.argv[2:]
    uses = first_uses(assets)
    if not uses:
        print(f"no non-ASCII character found under {assets}: the asset table or the path is wrong")
        return 1
    faults = []
    for ch in sorted(uses):
        cp = ord(ch)
        fams = families(cp)
        name = unicodedata.name(ch, "?")
        if listing:
            print(f"U+{cp:04X} {ch} {name}: {', '.join(fams) or '-'}")
        if not fams:
            rel, n = uses[ch]
            faults.append(f"U+{cp:04X} {ch} ({name}) in {rel}:{n}: no installed font has it "
                          f"(fc-list ':charset={cp:x}' is empty); add a Debian font that has it to deps/debian.txt")
    for f in faults:
        print(f)
    print(f"{len(uses)} characters checked, {len(faults)} without a font")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
