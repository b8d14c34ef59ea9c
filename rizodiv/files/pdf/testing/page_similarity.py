#!/usr/bin/python3
"""Per-page similarity of two texts whose pages are separated by form feeds,
white space removed: prints the mean and the lowest page ratio (0..1)."""
import difflib
import re
import sys


def pages(path):
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    parts = text.split("\f")
    if parts and parts[-1].strip() == "":
        parts = parts[:-1]
    return [re.sub(r"\s+", "", p) for p in parts]


ours, theirs = pages(sys.argv[1]), pages(sys.argv[2])
n = max(len(ours), len(theirs))
if n == 0:
    print("no-text")
    sys.exit(0)
ratios = []
for i in range(n):
    a = ours[i] if i < len(ours) else ""
    b = theirs[i] if i < len(theirs) else ""
    if not a and not b:
        ratios.append(1.0)
        continue
    m = difflib.SequenceMatcher(None, a, b, autojunk=False)
    ratios.append(m.ratio() if len(a) + len(b) < 20000 else m.quick_ratio())
print(f"mean={sum(ratios) / n:.3f} min={min(ratios):.3f} pages={n}")
