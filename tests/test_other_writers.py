"""Another writer appends to a file that is open here: the end is the file's real end, and
every kind of read sees the appended data, as Python's files and os.pread do."""

import os
import random

import pytest
from _torvane import AsyncFile

import torvane
from support import run

pytestmark = pytest.mark.timeout(120)


def append(path, data):
    """Appends `data` as another writer would: through a descriptor of its own."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


async def open_native(path):
    return AsyncFile(path, "r+")


async def open_binary(path):
    return await torvane.open(path, "r+b")


async def open_text(path):
    return await torvane.open(path, "r+", encoding="utf-8")


OPENERS = {"_torvane": open_native, "package binary": open_binary, "package text": open_text}


@pytest.mark.parametrize("opener", OPENERS)
def test_seek_to_the_end_goes_to_the_real_end(make_file, opener):
    """After another writer appended, seek(0, 2) returns the file's size, and a write there
    comes after the appended data instead of overwriting it: as with Python's own file."""
    path = make_file(b"written at first\n")
    reference = make_file(b"written at first\n")
    text = opener == "package text"

    async def main():
        f = await OPENERS[opener](path)
        append(path, b"appended by another\n")
        end = await f.seek(0, 2)
        await f.write("ours\n" if text else b"ours\n")
        await f.close()
        return end

    end = run(main())
    with open(reference, "r+" if text else "r+b") as f:
        append(reference, b"appended by another\n")
        assert end == f.seek(0, 2)
        f.write("ours\n" if text else b"ours\n")
    with open(path, "rb") as ours, open(reference, "rb") as theirs:
        assert ours.read() == theirs.read() == b"written at first\nappended by another\nours\n"


@pytest.mark.parametrize("seed", range(3))
def test_reads_at_offsets_see_appended_data_as_pread_does(make_file, seed):
    """read_at at, across and past the size known at open, after appends of random sizes:
    what os.pread returns for the same offset and size."""
    rng = random.Random(seed)
    path = make_file(rng.randbytes(rng.randrange(0, 5000)))

    async def main():
        f = AsyncFile(path, "r")
        seen = []
        for _ in range(20):
            append(path, rng.randbytes(rng.randrange(0, 3000)))
            size = os.path.getsize(path)
            offset, count = rng.randrange(0, size + 100), rng.choice([1, 100, 4096, 65536])
            fd = os.open(path, os.O_RDONLY)
            expected = os.pread(fd, count, offset)
            os.close(fd)
            seen.append((await f.read_at(offset, count), expected))
        whole = await f.read_at(0, -1)
        await f.close()
        return seen, whole

    seen, whole = run(main())
    assert all(ours == theirs for ours, theirs in seen)
    with open(path, "rb") as f:
        assert whole == f.read()


@pytest.mark.parametrize(("follower", "mode"), [
    ("readline", "rb"), ("async for", "rb"), ("iter_chunks", "rb"), ("readline", "r"), ("async for", "r"),
])
def test_a_follower_sees_every_line_appended_after_open(make_file, follower, mode):
    """A follower (tail -f) reads to the end, another writer appends a line, the follower
    reads on from where it stopped: it gets all five lines, as a Python file read the same
    way does."""
    path = make_file(b"")
    lines = [f"line {i} of the log\n".encode() for i in range(5)]

    async def read_on(f):
        if follower == "readline":
            got = []
            while line := await f.readline():
                got.append(line)
            return got
        if follower == "async for":
            return [line async for line in f]
        return [chunk async for chunk in torvane.iter_chunks(f, 7)]

    async def main():
        got = []
        async with torvane.open(path, mode) as f:
            for line in lines:
                append(path, line)
                got.extend(await read_on(f))
        return got

    got = run(main())
    expected = b"".join(lines)
    if mode == "r":
        with open(path) as f:
            reference = []
            for _ in lines:
                reference.extend(f.readlines())
        assert got == reference == expected.decode().splitlines(keepends=True)
    elif follower == "iter_chunks":
        assert b"".join(got) == expected
    else:
        assert got == expected.splitlines(keepends=True)
