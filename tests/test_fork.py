"""fork() while torvane runs: children start an engine of their own and leave the parent's
alone. Each case runs in a process of its own (fork_child.py) with a deadline."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from support import pattern

CHILD = str(Path(__file__).with_name("fork_child.py"))
DEADLINE = 60  # seconds; a hang in the parent or a child fails the test


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("fork") / "data.bin"
    path.write_bytes(pattern(12 << 20))
    return str(path)


def run_scenario(name, data_file):
    try:
        done = subprocess.run([sys.executable, CHILD, name, data_file], capture_output=True, text=True,
                              timeout=DEADLINE, cwd=Path(__file__).parent)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{name} did not end within {DEADLINE} s")
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("name, expected", [
    ("idle_child", {"child": 0}),
    ("child_reads", {"child": 0}),
    ("child_writes_and_reads_back", {"child": 0}),
    ("inherited_file_in_child", {"child": 0, "parent_file_still_reads": True}),
    ("fork_with_reads_in_flight", {"child": 0, "parent_reads_whole": True}),
    ("child_gets_console_events_of_its_own", {"child": 0}),  # and the parent's stay its own
    ("multiprocessing_pool", {"workers_read": 64, "parent_read_in_flight": True}),
])
def test_fork_leaves_the_parent_alone_and_the_child_works(data_file, name, expected):
    assert run_scenario(name, data_file) == {**expected, "parent_after": True}
