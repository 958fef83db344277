"""Files whose size tells nothing of their data, read as streams to their real end: kernel
files (procfs), devices, FIFOs and pipes. Whatever waits for a writer runs under a deadline."""

import asyncio
import io
import os
import subprocess
import sys
import textwrap
import threading

import pytest
import _torvane
from _torvane import AsyncFile

from support import pattern, run

DEADLINE = 10  # seconds for anything that waits for data: a hang fails the test


def read_by_python(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        pytest.skip(f"{path} cannot be read here: {error}")
    if not data:
        pytest.skip(f"{path} is empty here")
    return data


def names(data):
    """The names of a "name: value" listing, in order: what two reads of a kernel file whose
    values change (this process's status, clock speeds) have in common."""
    return [line.split(b":")[0].strip() for line in data.splitlines()]


def whole(data):
    return data


@pytest.mark.parametrize("path, view", [
    ("/proc/self/status", names),  # the same process reads it both times
    ("/proc/cpuinfo", names),
    ("/proc/kallsyms", whole),  # megabytes that do not change: read in many transfers
])
def test_procfs_files_are_read_whole(path, view):
    expected = read_by_python(path)

    async def main():
        f = AsyncFile(path, "rb")
        data = await asyncio.wait_for(f.read(), DEADLINE)
        position = await f.tell()
        at_end = await f.read()
        await f.close()
        return data, position, at_end

    data, position, at_end = run(main())
    assert view(data) == view(expected)
    assert position == len(data)
    assert at_end == b""


@pytest.fixture(scope="module")
def kallsyms():
    return read_by_python("/proc/kallsyms")


@pytest.mark.parametrize("offset, size", [(0, 100), (70_000, 5), (1000, -1), (None, -1), (None, 10)])
def test_procfs_read_at_reads_from_the_offset_and_keeps_the_position(kallsyms, offset, size):
    # None: at the end of the data.
    offset = len(kallsyms) if offset is None else offset
    expected = kallsyms[offset:] if size < 0 else kallsyms[offset:offset + size]

    async def main():
        f = AsyncFile("/proc/kallsyms", "rb")
        data = await asyncio.wait_for(f.read_at(offset, size), DEADLINE)
        position = await f.tell()
        await f.close()
        return data, position

    assert run(main()) == (expected, 0)


@pytest.mark.parametrize("size", [1, 4096, 65537, 3 << 20])
def test_dev_zero_gives_as_many_zero_bytes_as_asked(size):
    async def main():
        f = AsyncFile("/dev/zero", "rb")
        assert await f.read(size) == bytes(size)
        buffer = bytearray(b"x" * size)
        assert await f.readinto(buffer) == size
        assert buffer == bytes(size)
        assert await f.read_at(1 << 40, size) == bytes(size)
        assert await f.tell() == 2 * size
        await f.close()

    run(main())


# ---- FIFOs and pipes: a reader from torvane and the descriptor of their writing end ----------

def open_fifo(tmp_path):
    path = str(tmp_path / "fifo")
    os.mkfifo(path)
    reader = AsyncFile(path, "rb")  # opening for reading does not wait for a writer
    return reader, os.open(path, os.O_WRONLY)  # with a reader there, neither does this


def adopt_pipe(tmp_path):
    read_end, write_end = os.pipe()
    return AsyncFile(read_end, "rb", True), write_end


STREAMS = [open_fifo, adopt_pipe]


def write_slowly(fd, data, pieces):
    """Writes `data` to `fd` in `pieces` parts of varying sizes, a moment apart, then closes it.
    Stops early when the reader has gone."""
    try:
        cuts = sorted({len(data) * k * k // (pieces * pieces) for k in range(pieces)} | {len(data)})
        for start, end in zip(cuts, cuts[1:]):
            view = memoryview(data)[start:end]
            while view:
                view = view[os.write(fd, view):]
            threading.Event().wait(0.005)
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


@pytest.mark.parametrize("open_stream", STREAMS)
def test_read_returns_what_the_stream_has_as_it_comes(tmp_path, open_stream):
    async def main():
        f, writer = open_stream(tmp_path)
        try:
            os.write(writer, b"hello")
            assert await asyncio.wait_for(f.read(100), DEADLINE) == b"hello"
            # Nothing there yet: the read waits for the writer.
            waiting = f.read(100)
            await asyncio.sleep(0.02)
            assert not waiting.done()
            os.write(writer, b"later")
            assert await asyncio.wait_for(waiting, DEADLINE) == b"later"
            os.write(writer, b"abc")
            buffer = bytearray(10)
            assert await asyncio.wait_for(f.readinto(buffer), DEADLINE) == 3
            assert buffer[:3] == b"abc"
            assert await f.tell() == 13
        finally:
            os.close(writer)
            await f.close()

    run(main())


@pytest.mark.parametrize("open_stream", STREAMS)
@pytest.mark.parametrize("size", [0, 10, 65536, 3 << 20])
def test_read_to_the_end_gathers_everything_until_the_writer_closes(tmp_path, open_stream, size):
    data = pattern(size, seed=9)

    async def main():
        f, writer = open_stream(tmp_path)
        thread = threading.Thread(target=write_slowly, args=(writer, data, 12))
        thread.start()
        try:
            gathered = await asyncio.wait_for(f.read(), DEADLINE)
            position = await f.tell()
            # At the end for good: every writer has gone.
            assert await asyncio.wait_for(f.read(), DEADLINE) == b""
            assert await asyncio.wait_for(f.read(10), DEADLINE) == b""
            assert await asyncio.wait_for(f.readinto(bytearray(10)), DEADLINE) == 0
        finally:
            # Closed first: a writer still blocked on a full pipe then stops.
            await f.close()
            thread.join(DEADLINE)
        return gathered, position

    gathered, position = run(main())
    assert len(gathered) == len(data)
    assert gathered == data
    assert position == len(data)


@pytest.mark.parametrize("open_stream", STREAMS)
def test_read_at_is_refused_without_taking_data(tmp_path, open_stream):
    # A pipe has no offsets: a read there would take the next data whatever the offset.
    async def main():
        f, writer = open_stream(tmp_path)
        try:
            os.write(writer, b"kept")
            for size in (4, -1):
                with pytest.raises(io.UnsupportedOperation):
                    await f.read_at(0, size)
            assert await asyncio.wait_for(f.read(10), DEADLINE) == b"kept"
        finally:
            os.close(writer)
            await f.close()

    run(main())


@pytest.fixture
def short_close_timeout():
    # A transfer the provider cannot cancel holds a close for the whole close timeout.
    _torvane.configure({"close_timeout_ms": 50})
    yield
    _torvane.reset_config()


@pytest.mark.parametrize("open_stream", STREAMS)
def test_close_during_a_read_to_the_end_resolves_it_with_what_it_gathered(tmp_path, open_stream,
                                                                           short_close_timeout):
    async def main():
        f, writer = open_stream(tmp_path)
        try:
            os.write(writer, b"gathered")
            reading = f.read()
            await asyncio.sleep(0.05)  # it takes what is there, then waits for more
            assert not reading.done()
            await f.close()
        finally:
            # Ends a transfer that the provider could not cancel (a thread-pool worker's).
            os.close(writer)
        return await asyncio.wait_for(reading, DEADLINE)

    assert run(main()) == b"gathered"


# Every read of a stream is counted out of the file's operations in flight exactly once: a close
# that still found one would wait for it the whole close timeout, longer than the deadline.
LEAVES_NOTHING_PENDING = textwrap.dedent("""
    import asyncio, os, _torvane
    from _torvane import AsyncFile
    _torvane.configure({"close_timeout_ms": 30_000})

    async def main():
        f = AsyncFile("/proc/self/status", "rb")
        assert (await f.read()).startswith(b"Name:")
        assert await f.read_at(0, 5) == b"Name:"
        assert await f.read_at(10_000_000) == b""
        await f.close()

        f = AsyncFile("/dev/zero", "rb")
        assert await f.read(100_000) == bytes(100_000)
        await f.close()

        read_end, write_end = os.pipe()
        f = AsyncFile(read_end, "rb", True)
        os.write(write_end, b"x" * 60_000)
        assert await f.readinto(bytearray(10)) == 10
        assert await f.read(10) == b"x" * 10
        os.close(write_end)
        assert len(await f.read()) == 60_000 - 20
        assert await f.read() == b""
        await f.close()
        print("closed")

    asyncio.run(main())
""")


def test_reads_of_streams_leave_nothing_pending_for_close():
    try:
        child = subprocess.run([sys.executable, "-c", LEAVES_NOTHING_PENDING], capture_output=True, text=True,
                               timeout=20)
    except subprocess.TimeoutExpired:
        pytest.fail("a close waited for an operation that was no longer in flight")
    assert child.returncode == 0, child.stderr
    assert child.stdout == "closed\n"
