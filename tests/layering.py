#!/usr/bin/env python3
"""Fails when a source file includes a floor above its own (the layers of src/, top to bottom)."""
import pathlib
import re
import sys

FLOORS = ["plugin", "bridge", "selection", "capture", "game", "il2cpp|store", "host", "platform", "support"]
RANK = {name: len(FLOORS) - i for i, floor in enumerate(FLOORS) for name in floor.split("|")}
# The bridge thread never touches the runtime, so the bridge stays clear of everything that does.
FORBIDDEN = {"bridge": {"il2cpp", "capture", "game"}}

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in {".h", ".cpp"}:
        continue
    layer = path.relative_to(src).parts[0]
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = re.match(r'\s*#\s*include\s+"([a-z0-9_]+)/', line)
        if not match or match.group(1) not in RANK or match.group(1) == layer:
            continue
        included = match.group(1)
        if RANK[included] >= RANK[layer] or included in FORBIDDEN.get(layer, set()):
            faults.append(f"{path}:{number}: {layer}/ includes {included}/")
print("\n".join(faults) or "layers respected")
sys.exit(1 if faults else 0)
