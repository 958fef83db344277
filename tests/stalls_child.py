"""Child of test_stalls.py: runs one operation that makes the kernel work long (freeing a big
file's blocks, copying a big buffer) on a package file while a 1 ms ticker runs on the loop,
and prints the ticker's worst lag and what the operation left, as JSON.

Usage: stalls_child.py SCENARIO DIRECTORY
"""

import asyncio
import json
import os
import sys

import torvane

MiB = 1 << 20
TICK = 0.001


def written(path: str, size: int) -> None:
    """A file of `size` bytes really written (fallocate or holes leave the page cache empty, and
    freeing those blocks is quick): dropping its cached pages and blocks is the slow part."""
    chunk = b"\x01" * (16 * MiB)
    fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC)
    try:
        for _ in range(size // len(chunk)):
            os.write(fd, chunk)
    finally:
        os.close(fd)


async def worst_lag(action) -> float:
    """The longest a 1 ms ticker waited beyond its tick while `action()` was awaited, less the
    longest it waited in the 200 ms just before (the machine's own lag: a busy machine delays
    a tick by several milliseconds whatever the loop does), in ms."""
    loop = asyncio.get_running_loop()
    worst = 0.0
    running = True

    async def tick():
        nonlocal worst
        while running:
            before = loop.time()
            await asyncio.sleep(TICK)
            worst = max(worst, loop.time() - before - TICK)

    ticker = asyncio.create_task(tick())
    await asyncio.sleep(20 * TICK)
    worst = 0.0
    await asyncio.sleep(200 * TICK)
    idle, worst = worst, 0.0
    await action()
    await asyncio.sleep(20 * TICK)
    running = False
    await ticker
    return max(0.0, worst - idle) * 1000


async def open_truncating(path: str) -> dict:
    written(path, 1024 * MiB)
    opened = []

    async def action():
        opened.append(await torvane.open(path, "wb"))

    lag = await worst_lag(action)
    f = opened[0]
    await f.write(b"new")
    await f.close()
    with open(path, "rb") as check:
        return {"lag_ms": lag, "contents": check.read(16).decode()}


async def truncate(path: str) -> dict:
    written(path, 1024 * MiB)
    f = await torvane.open(path, "r+b")
    await f.seek(0, 2)

    async def action():
        await f.truncate(5)

    lag = await worst_lag(action)
    outcome = {"lag_ms": lag, "position": await f.tell(), "size": os.path.getsize(path)}
    await f.close()
    return outcome


async def close_unlinked(path: str) -> dict:
    written(path, 1024 * MiB)
    f = await torvane.open(path, "rb")
    os.unlink(path)
    before = len(os.listdir("/proc/self/fd"))

    async def action():
        await f.close()

    lag = await worst_lag(action)
    return {"lag_ms": lag, "descriptors_closed": before - len(os.listdir("/proc/self/fd"))}


async def large_write(path: str) -> dict:
    data = b"\x02" * (256 * MiB)
    f = await torvane.open(path, "wb")

    async def action():
        assert await f.write(data) == len(data)

    lag = await worst_lag(action)
    await f.close()
    with open(path, "rb") as check:
        same = check.read() == data
    return {"lag_ms": lag, "size": os.path.getsize(path), "same": same}


async def large_write_file(path: str) -> dict:
    written(path, 1024 * MiB)
    data = b"\x03" * (256 * MiB)

    async def action():
        assert await torvane.write_file(path, data) == len(data)

    lag = await worst_lag(action)
    with open(path, "rb") as check:
        same = check.read() == data
    return {"lag_ms": lag, "size": os.path.getsize(path), "same": same}


SCENARIOS = {
    "open_truncating": open_truncating,
    "truncate": truncate,
    "close_unlinked": close_unlinked,
    "large_write": large_write,
    "large_write_file": large_write_file,
}


def main() -> None:
    scenario, directory = sys.argv[1], sys.argv[2]
    path = os.path.join(directory, "big.bin")
    try:
        print(json.dumps(asyncio.run(SCENARIOS[scenario](path))))
    finally:
        if os.path.exists(path):
            os.unlink(path)


if __name__ == "__main__":
    main()
