"""A process for the tests of reads cancelled while their data is on its way:
`python cancelled_reads_child.py SCENARIO ARGUMENT...`.

Each scenario reads a file or a stream to its end while cancelling many of its reads, gathers
every byte or line the awaiting code received, and reports as one JSON object on the last
line of standard output whether that is the data, whole and in order, and how many reads were
cancelled. The tests run it under a deadline, since a read that is never stopped keeps its
process waiting.
"""

import asyncio
import json
import os
import random
import sys
import threading
import time

import _torvane
import torvane
from support import drop_from_page_cache

SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def report(**facts):
    print(json.dumps(facts), flush=True)


async def cancel_while_pending(future, how, rng):
    """Cancels `future` (a read) unless it is done by the time `how` says; returns what it
    resolved with, or None when it was cancelled."""
    if how == "turn":
        await asyncio.sleep(0)
    elif how == "moment":
        await asyncio.sleep(rng.random() * 0.0002)
    elif how == "wait_for":
        try:
            return await asyncio.wait_for(future, rng.random() * 0.0002)
        except TimeoutError:
            return None
    if future.done():
        return await future
    future.cancel()
    try:
        await future
    except asyncio.CancelledError:
        return None
    raise AssertionError("a cancelled read resolved")


@scenario
async def file_reads(path, size, pattern, seed):
    """Sequential read(size) calls to the end, cancelled at random moments. Pattern "single":
    one read at a time, cancelled after a turn or a moment (its completion on its way), by
    wait_for, or awaited; before most the file leaves the page cache, so that they wait for
    the disk. Pattern "burst": a hundred reads of the cached file at a time, which outrun
    the loop's budget: those settled on the spot are received, the rest cancelled before their
    turn to be settled."""
    size, rng = int(size), random.Random(int(seed))
    ways = ["turn", "moment", "wait_for", "await"] if pattern == "single" else ["burst", "await"]
    f = _torvane.AsyncFile(path, "r")
    received = []
    cancels = 0
    while True:
        how = rng.choice(ways)
        if pattern == "single" and how != "await" and rng.random() < 0.7:
            drop_from_page_cache(path)
        futures = [f.read(size) for _ in range(100 if how == "burst" else 1)]
        data = []
        for future in futures:
            got = await (cancel_while_pending(future, how, rng) if how != "await" else future)
            cancels += got is None
            if got is not None:
                data.append(got)
        received.extend(data)
        # A read that met the end may have been issued before others were cancelled and gave
        # their bytes back: the end is where a read issued alone meets it.
        if b"" in data:
            rest = await f.read(size)
            if not rest:
                break
            received.append(rest)
    await f.close()
    with open(path, "rb") as reference:
        report(whole=b"".join(received) == reference.read(), cancels=cancels)


def write_slowly(fd, messages, pause):
    """Writes `messages` into `fd` one after the other, `pause` seconds apart, then closes it."""
    for message in messages:
        time.sleep(pause)
        os.write(fd, message)
    time.sleep(pause)
    os.close(fd)


def stream_messages(seed):
    """Five messages, each the end of a line and the start of the next, so that every line
    comes in two parts."""
    rng = random.Random(seed)
    lines = [b"".join(rng.choice([b"a", b"b", b"\xc3\xa9"]) for _ in range(rng.randrange(1, 40))) + b"\n"
             for _ in range(6)]
    data = b"".join(lines)
    cuts = sorted(rng.sample(range(1, len(data)), 4))
    return [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)])]


@scenario
async def stream_reads(kind, reader, seed):
    """A pipe or FIFO whose writer sends five messages 30 ms apart; the reader takes them with
    read(4), readline() of a binary file or readline() of a text file, each under a 5 ms
    wait_for, until the end."""
    messages = stream_messages(int(seed))
    if kind == "pipe":
        read_end, write_end = os.pipe()
        source = read_end
    else:
        source = os.path.join(os.environ["CANCELLED_READS_DIR"], "fifo")
        os.mkfifo(source)
        read_end = os.open(source, os.O_RDONLY | os.O_NONBLOCK)
        write_end = os.open(source, os.O_WRONLY)
        os.close(read_end)
    if reader == "read":
        f = _torvane.AsyncFile(source, "r", True) if kind == "pipe" else _torvane.AsyncFile(source, "r")
        take = lambda: f.read(4)  # noqa: E731
    else:
        f = await torvane.open(source, "rb" if reader == "readline" else "r", encoding="utf-8" if reader == "text" else None)
        take = f.readline
    writer = threading.Thread(target=write_slowly, args=(write_end, messages, 0.03))
    writer.start()
    received = []
    timeouts = 0
    while True:
        try:
            got = await asyncio.wait_for(take(), 0.005)
        except TimeoutError:
            timeouts += 1
            continue
        if not got:
            break
        received.append(got)
    writer.join()
    await f.close()
    expected = b"".join(messages)
    if reader == "text":
        whole = received == expected.decode().splitlines(keepends=True)
    elif reader == "readline":
        whole = received == expected.splitlines(keepends=True)
    else:
        whole = b"".join(received) == expected
    report(whole=whole, cancels=timeouts)


def main():
    name, *arguments = sys.argv[1:]
    asyncio.run(SCENARIOS[name](*arguments))


if __name__ == "__main__":
    main()
