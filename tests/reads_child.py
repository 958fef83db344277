"""A process for the tests of reads that may wait for ever when they go wrong:
`python reads_child.py SCENARIO ARGUMENT...`, run under a deadline (support.child_report).

The cancellation scenarios read a file or a stream to its end while cancelling many of its
reads, gather every byte or line the awaiting code received, and report whether that is the
data, whole and in order, and how many reads were cancelled. The FIFO scenarios open a FIFO
before its other end. Each reports as one JSON object on the last line of standard output;
files go to the directory in the environment variable READS_CHILD_DIR.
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


def new_stream(kind):
    """A pipe or a FIFO: what opens its reading end (the pipe's descriptor, the FIFO's path)
    and the descriptor of its writing end."""
    if kind == "pipe":
        read_end, write_end = os.pipe()
        return read_end, write_end
    source = os.path.join(os.environ["READS_CHILD_DIR"], "fifo")
    os.mkfifo(source)
    read_end = os.open(source, os.O_RDONLY | os.O_NONBLOCK)
    write_end = os.open(source, os.O_WRONLY)
    os.close(read_end)
    return source, write_end


@scenario
async def stream_reads(kind, reader, seed):
    """A pipe or FIFO whose writer sends five messages 30 ms apart; the reader takes them with
    read(4), read() to the end, readline() of a binary file or readline() of a text file, each
    under a 5 ms wait_for, until the end."""
    messages = stream_messages(int(seed))
    source, write_end = new_stream(kind)
    if reader == "read":
        f = _torvane.AsyncFile(source, "r", True) if kind == "pipe" else _torvane.AsyncFile(source, "r")
        take = lambda: f.read(4)  # noqa: E731
    elif reader == "read_to_end":
        f = await torvane.open(source, "rb")
        take = f.read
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


@scenario
async def stream_read_to_end_cancelled(kind, how):
    """A read to the end of a pipe or FIFO that holds b"first ", cancelled before the loop's
    next turn (`how` "at_once": the completion of its first transfer may still be on its way)
    or by a 100 ms wait_for while it waits for more ("waiting"); then the writer sends
    b"second" and closes, and the next read to the end follows."""
    source, write_end = new_stream(kind)
    f = _torvane.AsyncFile(source, "r", True) if kind == "pipe" else _torvane.AsyncFile(source, "r")
    os.write(write_end, b"first ")
    reading = f.read()
    if how == "at_once":
        reading.cancel()
    try:
        await asyncio.wait_for(reading, 0.1)
    except (asyncio.CancelledError, TimeoutError):
        pass
    cancelled = reading.cancelled()
    os.write(write_end, b"second")
    os.close(write_end)
    rest = await asyncio.wait_for(f.read(), 10)
    await f.close()
    report(cancelled=cancelled, rest=rest.decode())


def write_in_bursts(fd, chunks, seed):
    """Writes `chunks` into `fd`, pausing up to half a millisecond between them, then closes it."""
    rng = random.Random(seed)
    for chunk in chunks:
        time.sleep(rng.random() * 0.0005)
        os.write(fd, chunk)
    os.close(fd)


@scenario
async def stream_reads_to_end(kind, seed):
    """A pipe or FIFO whose writer sends 300 chunks of up to 8 KiB in quick succession; the
    reader reads it to the end with read(), cancelling each read after a turn, after a moment
    or by wait_for (while it waits for data, or with a transfer's completion on its way) for
    as long as the writer writes, then awaits the reads. What the reads that were not
    cancelled received is the data, whole and in order."""
    rng = random.Random(int(seed))
    chunks = [rng.randbytes(rng.randrange(1, 8192)) for _ in range(300)]
    source, write_end = new_stream(kind)
    f = _torvane.AsyncFile(source, "r", True) if kind == "pipe" else _torvane.AsyncFile(source, "r")
    writer = threading.Thread(target=write_in_bursts, args=(write_end, chunks, int(seed)))
    writer.start()
    received = []
    cancels = 0
    while True:
        how = rng.choice(["turn", "moment", "wait_for"]) if writer.is_alive() else "await"
        future = f.read()
        got = await (cancel_while_pending(future, how, rng) if how != "await" else future)
        if got is None:
            cancels += 1
            continue
        if not got:
            break
        received.append(got)
    writer.join()
    await f.close()
    report(whole=b"".join(received) == b"".join(chunks), cancels=cancels)


async def ticking_while(awaitable):
    """Awaits `awaitable` while a ticker sleeps 1 ms at a time; returns its result and the
    ticks counted meanwhile."""
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.001)
            ticks += 1

    ticking = asyncio.create_task(ticker())
    try:
        result = await awaitable
    finally:
        ticking.cancel()
    return result, ticks


def make_fifo():
    path = os.path.join(os.environ["READS_CHILD_DIR"], "fifo")
    os.mkfifo(path)
    return path


@scenario
async def fifo_read_before_writer(opener):
    """A FIFO opened for reading before any writer: a read waits for the writer, which opens
    100 ms later and writes, instead of finding the end at once."""
    path = make_fifo()
    f = _torvane.AsyncFile(path, "r") if opener == "_torvane" else await torvane.open(path, "rb")

    def writer():
        time.sleep(0.1)
        with open(path, "wb") as w:
            w.write(b"after a while")

    thread = threading.Thread(target=writer)
    thread.start()
    first = await f.read(100)
    rest = await f.read()
    thread.join()
    await f.close()
    report(first=first.decode(), rest=rest.decode())


@scenario
async def fifo_write_before_reader(how):
    """A FIFO opened for writing before any reader: the open waits, with the loop running,
    for the reader that comes 100 ms later, and the reader gets what is written. With `how`
    "cancel", the waiting open is cancelled instead: the reader that comes then is handed no
    writer (its non-blocking open for reading sees no data and no writer)."""
    path = make_fifo()
    received = []

    def reader():
        time.sleep(0.1)
        with open(path, "rb") as r:
            received.append(r.read())

    if how == "cancel":
        opening = asyncio.ensure_future(torvane.open(path, "wb"))
        await asyncio.sleep(0.05)
        opening.cancel()
        try:
            await opening
        except asyncio.CancelledError:
            pass
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        time.sleep(0.05)
        try:
            report(cancelled=opening.cancelled(), writer_appeared=os.read(fd, 100) != b"")
        finally:
            os.close(fd)
        return
    thread = threading.Thread(target=reader)
    thread.start()

    async def open_and_write():
        async with torvane.open(path, "w", encoding="utf-8") as f:
            await f.write("through the fifo")

    _, ticks = await ticking_while(open_and_write())
    thread.join()
    report(received=received[0].decode(), ticks=ticks)


def main():
    name, *arguments = sys.argv[1:]
    asyncio.run(SCENARIOS[name](*arguments))


if __name__ == "__main__":
    main()
