#!/usr/bin/env bash
# Rewrites constraints.txt with the newest versions that the requirement files allow: a
# scratch venv installs them unconstrained and its `pip freeze` becomes the new pins. Then
# `make test` runs on fresh venvs, so an upgrade is a tested change, committed deliberately.
#   usage: scripts/upgrade-tools.sh        (make upgrade-tools)
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python3 -m venv "$scratch/venv"
# The requirement files without their constraints line, so that pip takes the newest.
for file in requirements-dev.txt requirements-dist.txt bench/requirements.txt; do
  grep -v -e '^-c ' -e '^#' -e '^$' "$file"
done > "$scratch/requirements.txt"
"$scratch/venv/bin/python" -m pip install -q --disable-pip-version-check -r "$scratch/requirements.txt"

{
  sed -n '/^#/p' constraints.txt
  "$scratch/venv/bin/python" -m pip freeze --disable-pip-version-check | sort -f
} > "$scratch/constraints.txt"
mv "$scratch/constraints.txt" constraints.txt
git --no-pager diff --stat -- constraints.txt || true

# The venvs depend on constraints.txt, so make installs the new pins into each before the
# suites run.
make test
