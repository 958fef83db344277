"""A process for the cancellation tests: `python cancel_child.py SCENARIO DATA_FILE HOW [LOOP]`.

Each scenario cancels a pending operation the way HOW names (`future`: cancel() on its future;
`task`: cancel() on the task awaiting it; `wait_for`: asyncio.wait_for's timeout), on an
asyncio event loop or, when LOOP is "uvloop", on uvloop's, then reports what it saw as one
JSON object on the last line of standard output. The tests run it under a deadline, since a
transfer that is never stopped keeps its process waiting.
"""

import asyncio
import json
import os
import sys

SCENARIOS = {}
CALLERS_BYTE = 0xAB
ISSUE_TO_CANCEL = 0.002  # seconds: the transfer is under way, and far from done, when cancelled


def run(main):
    """Runs the coroutine `main` on the loop the command line names."""
    if sys.argv[4:] == ["uvloop"]:
        import uvloop

        uvloop.run(main)
    else:
        asyncio.run(main)


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def report(**facts):
    print(json.dumps(facts), flush=True)


def drop_from_page_cache(path):
    """Makes the next read of `path` go to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


async def cancelled(start, how):
    """Starts an operation with `start()` (which returns its future), cancels it `how`, and
    returns the name of the exception its awaiter got ("none" when it got a result)."""
    try:
        if how == "future":
            future = start()
            await asyncio.sleep(ISSUE_TO_CANCEL)
            future.cancel()
            await future
        elif how == "task":
            async def awaiter():
                return await start()
            task = asyncio.create_task(awaiter())
            await asyncio.sleep(ISSUE_TO_CANCEL)
            task.cancel()
            await task
        else:
            await asyncio.wait_for(start(), ISSUE_TO_CANCEL)
    except (asyncio.CancelledError, TimeoutError) as error:
        return type(error).__name__
    return "none"


def callers_buffer(size):
    """A zeroed buffer of `size` bytes with its pages in memory, and the caller's own bytes for
    it: copying them in is then quick, well within the time the disk takes to fill it."""
    buffer = bytearray(size)
    buffer[:] = bytes(size)
    return buffer, bytes([CALLERS_BYTE]) * size


async def caller_keeps_buffer(buffer, own, settle=1.0):
    """Copies the caller's own bytes into `buffer`, as code that resumed after the cancel may,
    and tells whether they are all still there `settle` seconds later. The copy goes from the
    end backwards, so that a transfer that went on, filling the buffer from its start, meets
    the caller's bytes however slowly the copy runs on a busy machine."""
    step = 1 << 20
    for start in reversed(range(0, len(buffer), step)):
        buffer[start:start + step] = own[start:start + step]
    await asyncio.sleep(settle)
    return buffer == own


async def usable_after(f, path):
    """What the file `f` (of `path`) does after a read of the whole of it was cancelled: whether
    the read stopped short (the position, past the bytes it moved, is before the end), and
    whether a sequential read from there and a read at an offset get the file's data."""
    with open(path, "rb") as plain:
        position = await f.tell()
        plain.seek(position)
        follows = await f.read(4096) == plain.read(4096)
        plain.seek(12345)
        at_offset = await f.read_at(12345, 4096) == plain.read(4096)
    return {"stopped": position < os.path.getsize(path), "follows": follows, "at_offset": at_offset}


@scenario
def readinto_of_disk(path, how):
    """A readinto of the whole file, which is not in the page cache."""
    import _torvane

    async def main():
        size = os.path.getsize(path)
        drop_from_page_cache(path)
        f = _torvane.AsyncFile(path, "rb")
        buffer, own = callers_buffer(size)
        raised = await cancelled(lambda: f.readinto(buffer), how)
        kept = await caller_keeps_buffer(buffer, own)
        facts = await usable_after(f, path)
        await f.close()
        report(raised=raised, kept=kept, **facts)

    run(main())


@scenario
def read_of_disk(path, how):
    """A read of the whole file into torvane's own bytes; the file is not in the page cache."""
    import _torvane

    async def main():
        drop_from_page_cache(path)
        f = _torvane.AsyncFile(path, "rb")
        raised = await cancelled(lambda: f.read(), how)
        facts = await usable_after(f, path)
        await f.close()
        report(raised=raised, kept=True, **facts)

    run(main())


async def pipe_read_cancelled(start_read, how):
    """Cancels `start_read(f, buffer)` on a pipe that has no data yet; the data written after
    the cancel must stay out of the buffer and go to the next read."""
    import _torvane

    read_end, write_end = os.pipe()
    f = _torvane.AsyncFile(read_end, "rb", owns_fd=True)
    buffer, own = callers_buffer(64)
    raised = await cancelled(lambda: start_read(f, buffer), how)
    os.write(write_end, b"after the cancel")
    kept = await caller_keeps_buffer(buffer, own, settle=0.2)
    try:
        follows = await asyncio.wait_for(f.read(64), 5) == b"after the cancel"
    except TimeoutError:
        follows = False  # the cancelled read took the data
    await f.close()
    os.close(write_end)
    report(raised=raised, kept=kept, stopped=True, follows=follows, at_offset=True)


@scenario
def readinto_of_pipe(path, how):
    run(pipe_read_cancelled(lambda f, buffer: f.readinto(buffer), how))


@scenario
def read_of_pipe(path, how):
    """A read larger than the inline limit: its transfer is cancelled like a readinto's."""
    run(pipe_read_cancelled(lambda f, buffer: f.read(1 << 20), how))


if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2], sys.argv[3])
