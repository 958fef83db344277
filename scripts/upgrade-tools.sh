#!/usr/bin/env bash
# Moves every pin to the newest version: a scratch venv installs the tools the requirement
# files name, unconstrained (nanobind only within its minor release, which the stub check
# holds), and its `pip freeze` gives the new pins: the tools' go back into the requirement
# files that name them, their dependencies' into constraints.txt. Then `make test` runs, so
# an upgrade is a tested change, committed deliberately.
#   usage: scripts/upgrade-tools.sh        (make upgrade-tools)
set -euo pipefail
cd "$(dirname "$0")/.."

files=(requirements-dev.txt requirements-dist.txt bench/requirements.txt)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 -m venv "$scratch/venv"
python3 - "$scratch/wanted.txt" "${files[@]}" <<'PY'
import re, sys
out, files = sys.argv[1], sys.argv[2:]
wanted = []
for name in files:
    for line in open(name):
        line = line.strip()
        if not line or line.startswith(("#", "-c")):
            continue
        tool, version = line.split("==")
        # nanobind stays on its minor release; every other tool takes the newest.
        wanted.append(f"{tool}=={'.'.join(version.split('.')[:2])}.*" if tool == "nanobind" else tool)
open(out, "w").write("\n".join(wanted) + "\n")
PY
"$scratch/venv/bin/python" -m pip install -q --disable-pip-version-check -r "$scratch/wanted.txt"
"$scratch/venv/bin/python" -m pip freeze --disable-pip-version-check > "$scratch/frozen.txt"
python3 - "$scratch/frozen.txt" "${files[@]}" <<'PY'
import re, sys
frozen, files = sys.argv[1], sys.argv[2:]
key = lambda name: re.sub(r"[-_.]+", "-", name).lower()
versions = {key(n): (n, v) for n, v in (line.strip().split("==") for line in open(frozen) if "==" in line)}
named = set()
for name in files:
    lines = []
    for line in open(name):
        text = line.rstrip("\n")
        if text and not text.startswith(("#", "-c")):
            tool = text.split("==")[0]
            named.add(key(tool))
            text = f"{tool}=={versions[key(tool)][1]}"
        lines.append(text)
    open(name, "w").write("\n".join(lines) + "\n")
header = [line.rstrip("\n") for line in open("constraints.txt") if line.startswith("#")]
rest = sorted((f"{n}=={v}" for k, (n, v) in versions.items() if k not in named), key=str.lower)
open("constraints.txt", "w").write("\n".join(header + rest) + "\n")
PY
git --no-pager diff --stat -- constraints.txt "${files[@]}" || true

# The venvs depend on the requirement files and constraints.txt, so make installs the new
# pins into each before the suites run.
make test
