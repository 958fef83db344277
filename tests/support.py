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
