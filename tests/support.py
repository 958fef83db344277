"""Helpers shared by the test modules."""

import asyncio
import os


def run(coro):
    """Runs `coro` to completion on a new event loop."""
    return asyncio.run(coro)


def pattern(size: int, seed: int = 0) -> bytes:
    """`size` bytes that differ along a 251-byte cycle, so data from a wrong offset shows."""
    cycle = bytes((i * 7 + seed) % 251 for i in range(251))
    return (cycle * (size // 251 + 1))[:size]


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
