"""Several tasks reading lines of one file, and a loop over lines sharing the event loop: each
line goes whole to exactly one reader, the union of what they read is what Python's file
reads, and other tasks keep running meanwhile."""

import asyncio
import collections
import os
import random
import threading

import pytest

import torvane
from support import run

pytestmark = pytest.mark.timeout(120)


def random_lines(seed, count):
    """Lines of random length (some empty, one long), of one- to four-byte characters, with a
    last line that has no end."""
    rng = random.Random(seed)
    alphabet = "ab é€😀"
    lines = ["".join(rng.choice(alphabet) for _ in range(rng.choice([0, 1, 5, 30, 200, 3000])))
             for _ in range(count)]
    return "\n".join(lines)


async def read_lines_together(f, readers, how):
    """`readers` tasks read lines of `f` at once, each with readline(), async for or readlines();
    returns each one's lines."""
    async def one_reader(index):
        way = how if how != "mixed" else ["readline", "async for", "readlines"][index % 3]
        if way == "readline":
            lines = []
            while line := await f.readline():
                lines.append(line)
            return lines
        if way == "async for":
            return [line async for line in f]
        lines = []
        while batch := await f.readlines(5000):
            lines.extend(batch)
        return lines

    return await asyncio.gather(*(one_reader(i) for i in range(readers)))


def assert_each_line_once(per_reader, expected):
    assert collections.Counter(line for lines in per_reader for line in lines) == collections.Counter(expected)
    assert sum(map(len, per_reader)) == len(expected)


@pytest.mark.parametrize("buffering", [7, 64, -1])
@pytest.mark.parametrize("how", ["readline", "async for", "mixed"])
@pytest.mark.parametrize("mode", ["rb", "r+b", "r"])
def test_readers_of_a_file_share_its_lines(make_file, mode, how, buffering):
    """Four tasks read lines of one file on disk: every line of Python's file, each once and whole."""
    text = random_lines(hash((mode, how, buffering)) & 0xFFFF, 3000)
    path = make_file(text.encode())
    with open(path, mode) as f:
        expected = f.readlines()

    async def main():
        async with torvane.open(path, mode, buffering) as f:
            return await read_lines_together(f, 4, how)

    assert_each_line_once(run(main()), expected)


def write_in_random_pieces(fd, data, seed):
    rng = random.Random(seed)
    start = 0
    while start < len(data):
        end = start + rng.choice([1, 3, 100, 5000])
        os.write(fd, data[start:end])
        start = end
    os.close(fd)


@pytest.mark.parametrize("how", ["readline", "mixed"])
@pytest.mark.parametrize("mode", ["rb", "r"])
def test_readers_of_a_pipe_share_its_lines(how, mode):
    """Four tasks read lines of a pipe whose writer sends random pieces: every line once, whole."""
    data = random_lines(len(how) + len(mode), 3000).encode()
    expected = (data.decode().splitlines(keepends=True) if mode == "r" else data.splitlines(keepends=True))

    async def main():
        read_end, write_end = os.pipe()
        writer = threading.Thread(target=write_in_random_pieces, args=(write_end, data, 3))
        writer.start()
        async with torvane.open(read_end, mode, 64) as f:
            per_reader = await read_lines_together(f, 4, how)
        writer.join()
        return per_reader

    assert_each_line_once(run(main()), expected)


@pytest.mark.parametrize("mode", ["rb", "r+b", "r"])
def test_a_loop_over_lines_lets_other_tasks_run(make_file, mode):
    """async for over 200,000 short lines already read ahead: a task that only yields (as a
    ticker would) keeps getting turns all along, not only when a piece is read."""
    path = make_file(b"".join(b"line %d\n" % i for i in range(200_000)))

    async def main():
        turns = 0
        reading = True

        async def ticker():
            nonlocal turns
            while reading:
                turns += 1
                await asyncio.sleep(0)

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0)
        counts = []
        lines = 0
        async with torvane.open(path, mode) as f:
            async for _ in f:
                lines += 1
                if lines % 10_000 == 0:
                    counts.append(turns)
        reading = False
        await ticking
        return lines, counts

    lines, counts = run(main())
    assert lines == 200_000
    # The ticker ran within every stretch of 10,000 lines.
    assert all(later > earlier for earlier, later in zip(counts, counts[1:])), counts
