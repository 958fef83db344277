"""The loop thread never waits for the file system's long work on package files: cutting a big
file (open with w, truncate), the last close of a big file without a name, and the copy of a
large write. Each runs in a child (stalls_child.py) with a deadline, while a 1 ms ticker runs."""

import gc
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import torvane
from _torvane import AsyncFile
from support import open_fds, pattern, run

CHILD = str(Path(__file__).with_name("stalls_child.py"))
TIMEOUT = 60  # seconds per child: writing the big file takes a second or two
# Each of these keeps the loop thread 35 to 130 ms when it runs there; a loaded machine may
# delay a tick by a few milliseconds anyway.
MOST_LAG_MS = 20


@pytest.mark.parametrize("scenario, left", [
    ("open_truncating", {"contents": "new"}),
    ("truncate", {"position": 1 << 30, "size": 5}),  # the position stays, as io's truncate leaves it
    ("close_unlinked", {"descriptors_closed": 1}),
    ("large_write", {"size": 256 << 20, "same": True}),
    ("large_write_file", {"size": 256 << 20, "same": True}),  # over a big file: cut, then written
])
def test_long_kernel_work_leaves_the_loop_thread(tmp_path, scenario, left):
    # Hunts blocking work done on the loop thread: the ticker's worst lag shows it.
    child = subprocess.run([sys.executable, CHILD, scenario, str(tmp_path)], capture_output=True, text=True,
                           timeout=TIMEOUT)
    assert child.returncode == 0, child.stderr
    outcome = json.loads(child.stdout)
    lag = outcome.pop("lag_ms")
    assert outcome == left
    assert lag < MOST_LAG_MS, f"{scenario}: the loop waited {lag:.1f} ms"


# What the work that left the loop thread still does as before, compared with io's files.

# Cuts of a MiB or more run on a worker, smaller ones at once.
BIG = 3 << 20


@pytest.mark.parametrize("mode, contents, steps", [
    ("wb", pattern(BIG), [("write", b"abc")]),
    ("w+b", pattern(BIG), [("read",), ("write", b"abc"), ("seek", 0), ("read",)]),
    ("w", b"old text\n" * (BIG // 9), [("write", "new \u00e9")]),
    ("w+b", pattern(300_000), [("read",), ("write", b"abc"), ("seek", 0), ("read",)]),
    ("wb", b"", [("write", b"abc")]),
    ("wb", b"", []),
])
def test_opening_with_w_cuts_the_file_as_open_does(make_file, mode, contents, steps):
    # Hunts a cut left undone, done late (after the open resolved) or done to a file that was
    # just written.
    theirs, ours = make_file(contents), make_file(contents)

    def io_does():
        with open(theirs, mode) as f:
            return [getattr(f, name)(*arguments) for name, *arguments in steps]

    async def torvane_does():
        async with torvane.open(ours, mode) as f:
            return [await getattr(f, name)(*arguments) for name, *arguments in steps]

    assert run(torvane_does()) == io_does()
    assert Path(ours).read_bytes() == Path(theirs).read_bytes()


@pytest.mark.parametrize("path", ["/dev/null", "/dev/full"])
def test_opening_a_device_with_w_cuts_nothing(path):
    async def main():
        async with torvane.open(path, "wb") as f:
            assert await f.tell() == 0

    run(main())


def test_a_cut_changes_the_size_and_position_when_issued_and_lands_before_close(make_file):
    # Hunts a truncation off the loop that tell(), seek() or close() do not see; transfers
    # issued before it resolves run beside it, as they do beside any operation in flight.
    path = make_file(pattern(BIG))

    async def main():
        f = await torvane.open(path, "r+b")
        await f.seek(BIG - 10)
        cutting = f.truncate(1000)
        assert await f.tell() == BIG - 10  # as io's truncate, which leaves the position
        assert await f.seek(0, 2) == 1000
        await f.close()
        assert await cutting == 1000
        assert os.path.getsize(path) == 1000
        assert Path(path).read_bytes() == pattern(1000)

    run(main())


def test_a_write_issued_while_a_cut_runs_lands_after_it(tmp_path):
    # Hunts a write that lands before a truncation still running on a worker and is then cut
    # away: the truncation is not awaited before the write past its new end.
    path = tmp_path / "big.bin"
    size = 256 << 20
    with open(path, "wb") as f:
        for _ in range(size >> 24):
            f.write(b"\x01" * (1 << 24))

    async def main():
        async with torvane.open(path, "r+b") as f:
            cutting = f.truncate(1000)
            writing = f.write_at(4096, b"tail")  # issued before the worker can have begun
            assert await cutting == 1000
            return await writing

    assert run(main()) == 4
    data = path.read_bytes()
    assert data == b"\x01" * 1000 + bytes(4096 - 1000) + b"tail"


def test_a_cut_that_fails_gives_the_size_back(make_file):
    # A file opened for reading cannot be cut: the error is the one of the cut made at once,
    # and the size the file knows is the size it has. (The package's truncate refuses such a
    # file at the call, as io's does; the native one under it issues the cut.)
    path = make_file(pattern(BIG))

    async def main():
        async with torvane.open(path, "rb") as f:
            with pytest.raises(PermissionError):
                await AsyncFile.truncate(f, 2)
            assert await f.seek(0, 2) == BIG
            assert await f.read_at(BIG - 10) == pattern(BIG)[-10:]

    run(main())


def test_a_large_write_of_bytes_lands_whole_after_its_object_is_gone(make_file):
    # The write keeps the bytes object it writes from: dropped by the caller at once, its
    # memory must not be reused before the transfer is over.
    path = make_file()
    size = 4 << 20

    async def main():
        async with torvane.open(path, "wb") as f:
            writes = [f.write(pattern(size, seed)) for seed in range(3)]
            gc.collect()
            filler = [bytes([seed]) * size for seed in range(3)]
            assert [await w for w in writes] == [size] * 3
            del filler

    run(main())
    assert Path(path).read_bytes() == b"".join(pattern(size, seed) for seed in range(3))


@pytest.mark.parametrize("removed", [False, True])
def test_closing_a_big_file_closes_it_before_close_resolves(tmp_path, removed):
    # A big file's handle is closed on a worker: the future must not resolve before it is.
    path = tmp_path / "big.bin"
    path.write_bytes(pattern(BIG))

    async def main():
        before = open_fds()
        f = await torvane.open(path, "r+b")
        await f.write_at(0, b"still writable")
        if removed:
            path.unlink()
        closing = f.close()
        assert await closing is None
        assert open_fds() == before
        with pytest.raises(ValueError):
            await f.read_at(0, 1)

    run(main())
