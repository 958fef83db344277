#!/usr/bin/env bash
# Checks what `make dist` put into DIST: for each interpreter given, its wheel carries no
# dependence on liburing's shared library and, installed into a fresh venv, imports and reads
# and writes a file on both providers; the sdist, unpacked read-only, installs into a fresh
# venv of the first interpreter (building the extension), leaves its tree untouched, and works.
#   usage: scripts/check-dist.sh DIST PYTHON...
set -euo pipefail

dist=$(realpath "$1")
shift
work=$(realpath -m build/dist-check)
# The unpacked sdist is made read-only below: writable again on the way out, for the next run.
trap 'chmod -R u+w "$work" 2>/dev/null || true' EXIT
[ -d "$work" ] && chmod -R u+w "$work"
rm -rf "$work"
mkdir -p "$work"

# Run from $work, away from the source tree, so only the installed package can be imported.
smoke='
import asyncio, os, sys, tempfile
import torvane

async def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "data")
        data = bytes(range(256)) * 1000
        assert await torvane.write_file(path, data) == len(data)
        assert await torvane.read_file(path) == data
        async with torvane.open(path, "rb") as f:
            assert await f.read_at(1000, 24) == data[1000:1024]

asyncio.run(main())
print("  python", sys.version.split()[0], "backend", torvane.get_backend_info()["backend"], "ok")
'

smoke_test() {  # smoke_test VENV
  for provider in io_uring thread_pool; do
    (cd "$work" && TORVANE_PROVIDER=$provider "$1/bin/python" -c "$smoke")
  done
}

fresh_venv() {  # fresh_venv PYTHON DIR
  "$1" -m venv "$2"
}

for python in "$@"; do
  tag=$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  wheels=("$dist"/torvane-*-"$tag"-"$tag"-*.whl)
  [ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "no single $tag wheel in $dist"; exit 1; }
  wheel=${wheels[0]}
  echo "== $(basename "$wheel")"
  case $wheel in *manylinux*) ;; *) echo "  not tagged manylinux"; exit 1 ;; esac

  unpacked="$work/unpacked-$tag"
  "$python" -m zipfile -e "$wheel" "$unpacked"
  extension=$(find "$unpacked" -name '_torvane*.so')
  if readelf -d "$extension" | grep NEEDED | grep -qi uring; then
    echo "  $extension needs liburing's shared library:"; readelf -d "$extension" | grep NEEDED; exit 1
  fi
  if ldd "$extension" | grep -qi uring; then
    echo "  $extension loads liburing's shared library:"; ldd "$extension"; exit 1
  fi

  venv="$work/venv-$tag"
  fresh_venv "$python" "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-index --no-deps "$wheel"
  smoke_test "$venv"
done

sdists=("$dist"/torvane-*.tar.gz)
[ ${#sdists[@]} -eq 1 ] && [ -f "${sdists[0]}" ] || { echo "no single sdist in $dist"; exit 1; }
echo "== $(basename "${sdists[0]}"), unpacked read-only, built with $("$1" --version)"
tar -xzf "${sdists[0]}" -C "$work"
tree=$(echo "$work"/torvane-*/)
chmod -R a-w "$tree"
listing() { (cd "$tree" && find . -printf '%p %s %T@\n' | sort); }
before=$(listing)
venv="$work/venv-sdist"
fresh_venv "$1" "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check "$tree"
# As root the permissions bind nothing, so the tree is also compared file by file.
if [ "$(listing)" != "$before" ]; then
  echo "  installing the sdist wrote into its tree:"; diff <(echo "$before") <(listing) || true; exit 1
fi
smoke_test "$venv"
echo "dist: all checks passed"
