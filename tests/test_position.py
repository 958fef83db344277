"""seek, tell, truncate, flush and fileno."""

import os

import pytest
from _torvane import AsyncFile

from support import run

TEN = b"0123456789"


def test_seek_arithmetic_and_wrap(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path, "r+")
        assert await f.seek(0, 2) == 10
        assert await f.seek(-3, 2) == 7
        assert await f.seek(2, 1) == 9
        with pytest.raises(ValueError, match="^Invalid whence value$"):
            await f.seek(5, 3)
        assert await f.tell() == 9
        # Positions wrap in 64 bits and are reported unsigned.
        assert await f.seek(-1) == 2**64 - 1
        assert await f.tell() == 2**64 - 1
        assert await f.seek(100) == 100
        assert await f.read() == b""
        assert await f.write(b"x") == 1
        assert await f.seek(0, 2) == 101
        await f.close()

    run(main())
    assert os.path.getsize(path) == 101


def test_tell_reports_the_position_of_issued_reads(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        pending = f.read(4)
        assert await f.tell() == 4
        assert await pending == b"0123"
        await f.close()

    run(main())


@pytest.mark.parametrize("position, size, size_after, position_after", [
    (8, 4, 4, 4),     # shrinking pulls the position back
    (3, 4, 4, 3),
    (8, 20, 20, 8),   # growing leaves it
    (0, 0, 0, 0),
])
def test_truncate(make_file, position, size, size_after, position_after):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path, "r+")
        await f.seek(position)
        assert await f.truncate(size) is None
        assert await f.tell() == position_after
        assert await f.seek(0, 2) == size_after
        await f.close()

    run(main())
    assert os.path.getsize(path) == size_after


def test_truncate_failures(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path, "r+")
        with pytest.raises(ValueError, match="^negative size not allowed$"):
            await f.truncate(-1)
        with pytest.raises(TypeError):
            f.truncate()
        await f.close()

        reader = AsyncFile(path, "r")
        with pytest.raises(OSError) as info:
            await reader.truncate(2)
        assert type(info.value) is OSError
        assert info.value.args == (5, "SetEndOfFile failed")
        assert await reader.seek(0, 2) == 10
        await reader.close()

    run(main())
    assert os.path.getsize(path) == 10


def test_flush(make_file):
    path = make_file(TEN)

    async def main():
        writer = AsyncFile(path, "r+")
        await writer.write(b"ab")
        assert await writer.flush() is None
        await writer.close()

        reader = AsyncFile(path, "r")
        with pytest.raises(OSError) as info:
            await reader.flush()
        assert type(info.value) is OSError
        assert info.value.args == (5, "FlushFileBuffers failed")
        await reader.close()

    run(main())


def test_fileno_hands_out_descriptors_the_caller_owns(make_file):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path)
        first, second = f.fileno(), f.fileno()
        assert first >= 0 and second >= 0 and first != second
        assert os.pread(first, 3, 2) == b"234"
        os.close(first)
        os.close(second)
        # Closing them never breaks the file.
        assert await f.read_at(0, 4) == b"0123"
        await f.close()
        assert f.fileno() == -1

    run(main())


def test_truncate_where_the_file_pointer_cannot_move(tmp_path):
    # A FIFO has no file pointer: truncate fails at its first SetFilePointerEx and changes
    # neither the size nor the position the file keeps.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    async def main():
        f = AsyncFile(str(fifo), "r+")
        assert await f.seek(3) == 3
        with pytest.raises(OSError) as info:
            await f.truncate(0)
        assert type(info.value) is OSError
        assert info.value.args == (31, "SetFilePointerEx failed")
        assert await f.tell() == 3
        assert await f.seek(0, 2) == 0
        await f.close()

    run(main())


@pytest.mark.parametrize("position, operation", [
    # Before the start of the file: a seek from the end past its start.
    ((-200, 2), lambda f: f.write(b"x")),
    ((-200, 2), lambda f: f.read(4)),
    ((-200, 2), lambda f: f.read()),
    ((-200, 2), lambda f: f.readinto(bytearray(4))),
    # A write whose end would pass the largest offset a file can have (write_at refuses
    # such an offset with OverflowError when it is called).
    ((2**63 - 1, 0), lambda f: f.write(b"x")),
    ((2**63 - 3, 0), lambda f: f.write(b"xyz")),
])
def test_impossible_positions_fail_and_change_nothing(make_file, position, operation):
    path = make_file(TEN)

    async def main():
        f = AsyncFile(path, "r+")
        where = await f.seek(*position)
        with pytest.raises(OSError) as info:
            await operation(f)
        assert type(info.value) is OSError and info.value.errno == 131
        # The position, the known size and the data are as they were.
        assert await f.tell() == where
        assert await f.read_at(0, 100) == TEN
        assert await f.seek(0, 2) == 10
        assert await f.read_at(0) == TEN
        await f.close()

    run(main())
    with open(path, "rb") as f:
        assert f.read() == TEN
