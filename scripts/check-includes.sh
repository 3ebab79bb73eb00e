#!/usr/bin/env bash
# Fails when a file includes from a folder above its own. The floors are read
# from the table in docs/architecture.md: a numbered folder may include from
# itself and every folder with a lower number; a folder without a number (the
# programs that stand alone) from itself and the folders in its last column.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 - "$@" <<'PY'
import re, subprocess, sys

floors, extra = {}, {}
for line in open("docs/architecture.md", encoding="utf-8"):
    m = re.match(r"\|\s*(\d+|-)\s*\|\s*`([a-z]+)/`\s*\|.*\|([^|]*)\|\s*$", line)
    if not m:
        continue
    number, folder, includes = m.groups()
    floors[folder] = int(number) if number != "-" else None
    extra[folder] = set(re.findall(r"`([a-z]+)/`", includes))
if not floors:
    sys.exit("check-includes: no floor table in docs/architecture.md")

def allowed(src, dst):
    if src == dst:
        return True
    if floors[src] is None:
        return dst in extra[src]
    return floors.get(dst) is not None and floors[dst] <= floors[src]

files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "*.h", "*.cpp"],
                       capture_output=True, text=True, check=True).stdout.split()
faults = []
for path in files:
    folder = path.split("/")[0]
    if "/" not in path:
        continue
    if folder not in floors:
        faults.append(f"{path}: folder {folder}/ has no row in docs/architecture.md")
        continue
    for number, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
        m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
        if not m:
            continue
        target = m.group(1)
        if "/" not in target:
            faults.append(f"{path}:{number}: include \"{target}\" is not written from the source root")
            continue
        dst = target.split("/")[0]
        if dst not in floors:
            faults.append(f"{path}:{number}: \"{target}\": folder {dst}/ has no row in docs/architecture.md")
        elif not allowed(folder, dst):
            faults.append(f"{path}:{number}: {folder}/ includes \"{target}\" from a floor above")
for fault in faults:
    print(fault)
if faults:
    sys.exit(f"check-includes: {len(faults)} include(s) against the floor plan")
print(f"check-includes: {len(files)} files follow the floor plan")
PY
