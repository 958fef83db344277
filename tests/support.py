"""Helpers shared by the test modules."""

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest


def run(coro):
    """Runs `coro` to completion on a new event loop."""
    return asyncio.run(coro)


def pattern(size: int, seed: int = 0) -> bytes:
    """`size` bytes that differ along a 251-byte cycle, so data from a wrong offset shows."""
    cycle = bytes((i * 7 + seed) % 251 for i in range(251))
    return (cycle * (size // 251 + 1))[:size]


def drop_from_page_cache(path: str) -> bool:
    """Syncs the file and asks the kernel to drop its pages from the page cache; returns
    whether its last 4 KiB block then really has to come from the device (a file system in
    memory keeps everything). That block is read to find out: leave it out of measurements."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        last = max(0, os.fstat(fd).st_size - 4096)
        try:
            os.preadv(fd, [bytearray(4096)], last, os.RWF_NOWAIT)
        except BlockingIOError:
            return True
        return False
    finally:
        os.close(fd)


def read_syscalls() -> int:
    """Read system calls this process has made so far (read, pread, preadv...; io_uring's
    reads are not among them)."""
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("syscr:"))


def open_fds() -> set[int]:
    """The descriptors this process has open."""
    return {int(fd) for fd in os.listdir("/proc/self/fd")}


def is_open(fd: int) -> bool:
    """Whether `fd` is an open descriptor of this process."""
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def descriptor_numbers(path) -> list[int]:
    """This process's descriptors that refer to the file at `path`."""
    target = os.path.realpath(path)
    numbers = []
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == target:
                numbers.append(int(name))
        except OSError:
            pass  # the listing's own descriptor, gone by now
    return numbers


def descriptors_of(path) -> int:
    """How many of this process's descriptors refer to the file at `path`."""
    return len(descriptor_numbers(path))


def child_report(directory, scenario, *arguments, timeout=120):
    """Runs reads_child.py SCENARIO ARGUMENTS... in a new process, its files in `directory`,
    and returns the JSON object it printed last; fails the test when it does not end within
    `timeout` seconds or writes to its standard error."""
    here = Path(__file__).parent
    environment = dict(os.environ, READS_CHILD_DIR=str(directory))
    try:
        done = subprocess.run([sys.executable, str(here / "reads_child.py"), scenario, *map(str, arguments)],
                              capture_output=True, text=True, timeout=timeout, cwd=here, env=environment)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{scenario} {arguments} did not end within {timeout} s")
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    return json.loads(done.stdout.splitlines()[-1])
