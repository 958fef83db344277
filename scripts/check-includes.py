#!/usr/bin/env python3
"""Keeps torvane's source tree in floors: every #include under src/ points to its own floor or
a lower one.

The floors, lowest first (a folder's subfolders are on its floor):
  platform  the Windows-shaped API headers; their Linux implementation in platform/linux/,
            which only platform/linux/ itself includes
  core      native pieces without Python (configuration, modes, handle keys and pool, buffer
            pool, block cache, retire list, batch policy, clock)
  pyglue    the bottom of the Python tier: cached objects, error mapping, interpreter lock
            helpers, making and settling futures
  dispatch  what hands results to an event loop (LoopDispatcher, CooperativeBudget)
  engine    operation records, sessions, IOCPManager, transfer futures, path calls
  ops       the file and path operations
  backend   IOBackendBase and WindowsIOBackend: opening, adopting, the slots
  module    the nanobind bindings and the module's wiring

Offences, one line each: an include of a higher floor; an include of platform/linux/ from
outside it; a cycle between folders; Python.h or nanobind reached from platform/ or core/
(directly or through the headers they include); a .cpp at the root of platform/ (its
implementations live in platform/linux/); a source in a folder no floor names, or an include
that names no file under src/. Exits 1 when there is any, 0 otherwise.

  usage: scripts/check-includes.py [SRC]   (default: the src/ next to scripts/)
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

FLOORS = ["platform", "core", "pyglue", "dispatch", "engine", "ops", "backend", "module"]
# Folders whose headers only files inside them may include: the implementation behind the
# headers of the folder above.
PRIVATE = {"platform/linux"}
# Floors that must build and run without the interpreter.
PYTHON_FREE = {"platform", "core"}
# Folders that hold only headers: their implementation lives in a subfolder.
HEADERS_ONLY = {"platform"}

SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def is_python_header(name: str) -> bool:
    return name == "Python.h" or name.startswith("nanobind/")


def floor_of(path: str) -> str | None:
    """The floor of a path relative to SRC (its first folder), or None."""
    first = path.split("/", 1)[0]
    return first if "/" in path and first in FLOORS else None


def folder_of(path: str) -> str:
    return path.rsplit("/", 1)[0] if "/" in path else "."


def read_includes(root: Path, relative: str) -> list[tuple[int, str, str]]:
    """(line, form, name) of every #include in a file; form is '"' or '<'."""
    found = []
    text = (root / relative).read_text(encoding="utf-8", errors="replace")
    for number, line in enumerate(text.splitlines(), 1):
        match = INCLUDE.match(line)
        if match:
            found.append((number, match.group(1), match.group(2)))
    return found


def resolve(root: Path, relative: str, form: str, name: str) -> str | None:
    """The file under SRC an include names, relative to SRC; None when it names none (a system
    or library header)."""
    candidates = [name]
    if form == '"':
        candidates.insert(0, f"{folder_of(relative)}/{name}")
    for candidate in candidates:
        path = (root / candidate).resolve()
        if path.is_file() and path.is_relative_to(root):
            return path.relative_to(root).as_posix()
    return None


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected groups of more than one folder (Tarjan's algorithm)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    groups: list[list[str]] = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for successor in sorted(edges.get(node, ())):
            if successor not in index:
                visit(successor)
                low[node] = min(low[node], low[successor])
            elif successor in on_stack:
                low[node] = min(low[node], index[successor])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return groups


def check(root: Path) -> list[str]:
    root = root.resolve()
    sources = sorted(
        path.relative_to(root).as_posix()
        for path in root.rglob("*")
        if path.is_file() and path.suffix in SOURCE_SUFFIXES
    )
    offences: list[str] = []
    graph: dict[str, list[tuple[int, str]]] = {}  # file -> (line, included file under SRC)
    python_direct: dict[str, tuple[int, str]] = {}  # file -> (line, Python header) it includes
    folder_edges: dict[str, set[str]] = {}
    folder_witness: dict[tuple[str, str], str] = {}

    for source in sources:
        floor = floor_of(source)
        if floor is None:
            offences.append(f"src/{source}: in a folder no floor names (floors: {', '.join(FLOORS)})")
            continue
        if folder_of(source) in HEADERS_ONLY and not source.endswith((".h", ".hpp")):
            offences.append(
                f"src/{source}: an implementation at the root of {folder_of(source)}/, "
                f"which keeps only the API headers; it belongs in a subfolder"
            )
        graph[source] = []
        for line, form, name in read_includes(root, source):
            where = f'src/{source}:{line}: #include {form}{name}{">" if form == "<" else chr(34)}'
            if is_python_header(name):
                python_direct.setdefault(source, (line, name))
                continue
            target = resolve(root, source, form, name)
            if target is None:
                if form == '"' or floor_of(name) is not None:
                    offences.append(f"{where}: names no file under src/")
                continue
            graph[source].append((line, target))
            target_floor = floor_of(target)
            if target_floor is None:
                continue  # reported as a file of its own
            if FLOORS.index(target_floor) > FLOORS.index(floor):
                offences.append(
                    f"{where}: points up, from {floor} (floor {FLOORS.index(floor) + 1}) "
                    f"to {target_floor} (floor {FLOORS.index(target_floor) + 1})"
                )
            for private in PRIVATE:
                inside = target.startswith(private + "/")
                if inside and not source.startswith(private + "/"):
                    offences.append(f"{where}: {private}/ is included only from inside it")
            source_folder, target_folder = folder_of(source), folder_of(target)
            if source_folder != target_folder:
                folder_edges.setdefault(source_folder, set()).add(target_folder)
                folder_witness.setdefault((source_folder, target_folder), f"src/{source}:{line}")

    for group in cycles(folder_edges):
        links = [
            f"{a} -> {b} ({folder_witness[(a, b)]})"
            for a in group
            for b in sorted(folder_edges.get(a, ()))
            if b in group
        ]
        offences.append(f"folder cycle between {', '.join(group)}: " + "; ".join(links))

    # Python reached from a Python-free floor, directly or through the headers it includes.
    for source in sources:
        if floor_of(source) not in PYTHON_FREE:
            continue
        chain = python_chain(source, graph, python_direct)
        if chain is not None:
            offences.append(
                f"src/{source}: reaches {chain[-1]} ({' -> '.join(chain[:-1])}), "
                f"but {floor_of(source)}/ must build without Python"
            )
    return offences


def python_chain(start: str, graph: dict[str, list[tuple[int, str]]], python_direct: dict[str, tuple[int, str]]):
    """The include path from `start` to a Python header, as file names ending with the header;
    None when there is none. Breadth first, so the path is a shortest one."""
    previous: dict[str, str | None] = {start: None}
    queue = [start]
    for node in queue:
        if node in python_direct:
            chain = [python_direct[node][1]]
            while node is not None:
                chain.insert(0, f"src/{node}")
                node = previous[node]
            return chain
        for _, target in graph.get(node, ()):
            if target not in previous:
                previous[target] = node
                queue.append(target)
    return None


def main(argv: list[str]) -> int:
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    if not root.is_dir():
        print(f"check-includes: {root} is not a directory", file=sys.stderr)
        return 2
    offences = check(root)
    for offence in offences:
        print(offence)
    if offences:
        print(f"check-includes: {len(offences)} offence(s) against the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
