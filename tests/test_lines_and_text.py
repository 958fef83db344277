"""Line reading in binary files and text files against what Python's own files give for the
same bytes: encodings, newline settings, lines across the pieces read ahead, async for,
read(n) in characters, tell/seek positions, writes after reads."""

import asyncio
import os

import pytest

import torvane
from support import pattern, run

pytestmark = pytest.mark.timeout(120)

# Mixed line ends, characters of one to four bytes in UTF-8, a long line, and no line end at
# the very end.
TEXT = ("first line\nsecond\r\nthird\rfourth é ü\n\n\r\n" + "long " * 300 + "\n"
        + "€uro\r\n" + "😀 emoji\r" + "last without end")
# Pieces read ahead small enough that lines and characters straddle them.
BUFFERINGS = [2, 7, 64, -1]
ENCODINGS = ["utf-8", "utf-16", "utf-16-le", "latin-1", "utf-8-sig", "cp1252"]
NEWLINES = [None, "", "\n", "\r", "\r\n"]


def encodable(text, encoding):
    return text.encode(encoding, errors="replace").decode(encoding)


# Binary files.

@pytest.mark.parametrize("buffering", BUFFERINGS)
@pytest.mark.parametrize("data", [
    b"", b"\n", b"no newline", b"a\nb\n", b"\n\n\nx", pattern(5000) + b"\n" + pattern(300),
], ids=["empty", "newline", "no newline", "two lines", "empty lines", "binary data"])
def test_binary_lines_match_python(make_file, data, buffering):
    path = make_file(data)
    with open(path, "rb") as f:
        expected = f.readlines()

    async def main():
        async with torvane.open(path, "rb", buffering=buffering) as f:
            by_iteration = [line async for line in f]
            assert await f.readline() == b""
            await f.seek(0)
            assert await f.readlines() == expected
            await f.seek(0)
            return by_iteration

    assert run(main()) == expected


@pytest.mark.parametrize("mode", ["rb", "r+b"])
@pytest.mark.parametrize("buffering", [3, -1])
def test_native_reads_go_on_right_after_the_lines(make_file, mode, buffering):
    path = make_file(b"one\ntwo\nthree\nfour\n" + pattern(1000))

    async def main():
        async with torvane.open(path, mode, buffering=buffering) as f:
            assert await f.readline() == b"one\n"
            assert await f.tell() == 4
            assert await f.read(4) == b"two\n"
            assert await f.readline() == b"three\n"
            buf = bytearray(3)
            assert await f.readinto(buf) == 3 and buf == b"fou"
            assert await f.readline(1) == b"r"
            assert await f.readline() == b"\n"
            await f.seek(0)
            assert await f.readline() == b"one\n"
            assert await f.readall() == b"two\nthree\nfour\n" + pattern(1000)

    run(main())


def test_a_writable_binary_file_sees_its_own_writes_between_lines(make_file):
    path = make_file(b"aaa\nbbb\nccc\n")

    async def main():
        async with torvane.open(path, "r+b") as f:
            assert await f.readline() == b"aaa\n"
            await f.write_at(4, b"XYZ")
            assert await f.readline() == b"XYZ\n"
            await f.write(b"QQ")
            assert await f.readline() == b"c\n"

    run(main())


def mixed_operations(seed: int, writable: bool, count: int = 300) -> list[tuple]:
    """A random run of line reads mixed with every other operation that uses or moves the
    position, and positional reads beside them."""
    import random

    chooser = random.Random(seed)
    kinds = ["readline", "readline", "readline", "readline_limited", "read", "readinto", "tell", "seek",
             "seek_relative", "seek_end", "read_at", "readall"]  # fmt: skip
    if writable:
        kinds += ["write", "write", "write_at", "truncate"]
    operations = []
    for step in range(count):
        kind = chooser.choice(kinds)
        if kind in ("readline_limited", "read", "readinto", "seek_relative"):
            operations.append((kind, chooser.randint(-3 if kind == "seek_relative" else 1, 40)))
        elif kind == "seek":
            operations.append((kind, chooser.randint(0, 900)))
        elif kind == "read_at":
            operations.append((kind, chooser.randint(0, 900), chooser.randint(1, 50)))
        elif kind in ("write", "write_at"):
            data = f"<{step}>".encode() + (b"\n" if chooser.random() < 0.5 else b"")
            operations.append((kind, chooser.randint(0, 900), data))
        elif kind == "truncate":
            operations.append((kind, chooser.randint(700, 1200)))
        else:
            operations.append((kind,))
    return operations


def python_does(f, operation):
    kind, *arguments = operation
    if kind == "readline":
        return f.readline()
    if kind == "readline_limited":
        return f.readline(arguments[0])
    if kind == "read":
        return f.read(arguments[0])
    if kind == "readinto":
        buf = bytearray(arguments[0])
        return f.readinto(buf), bytes(buf)
    if kind == "tell":
        return f.tell()
    if kind == "seek":
        return f.seek(arguments[0])
    if kind == "seek_relative":
        return f.seek(max(arguments[0], -f.tell()), 1)
    if kind == "seek_end":
        return f.seek(0, 2)
    if kind == "readall":
        return f.read()
    if kind == "read_at":
        f.flush()
        return os.pread(f.fileno(), arguments[1], arguments[0])
    if kind == "write":
        return f.write(arguments[1])
    if kind == "write_at":
        f.flush()
        return os.pwrite(f.fileno(), arguments[1], arguments[0])
    if kind == "truncate":
        return f.truncate(arguments[0])
    raise AssertionError(kind)


async def torvane_does(f, operation):
    kind, *arguments = operation
    if kind == "readline":
        return await f.readline()
    if kind == "readline_limited":
        return await f.readline(arguments[0])
    if kind == "read":
        return await f.read(arguments[0])
    if kind == "readinto":
        buf = bytearray(arguments[0])
        return await f.readinto(buf), bytes(buf)
    if kind == "tell":
        return await f.tell()
    if kind == "seek":
        return await f.seek(arguments[0])
    if kind == "seek_relative":
        return await f.seek(max(arguments[0], -(await f.tell())), 1)
    if kind == "seek_end":
        return await f.seek(0, 2)
    if kind == "readall":
        return await f.readall()
    if kind == "read_at":
        return await f.read_at(arguments[0], arguments[1])
    if kind == "write":
        return await f.write(arguments[1])
    if kind == "write_at":
        return await f.write_at(arguments[0], arguments[1])
    if kind == "truncate":
        return await f.truncate(arguments[0])
    raise AssertionError(kind)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("buffering", [5, 64, -1])
@pytest.mark.parametrize("mode", ["rb", "r+b"])
def test_lines_mixed_with_every_position_operation_match_python(make_file, mode, buffering, seed):
    """Hunts a position left behind by line reads (kept here, handed to the native file late)
    that a read, write, tell, seek or truncate would then use wrongly."""
    data = b"".join(b"line %d %s\n" % (i, b"x" * (i * 7 % 23)) for i in range(60))
    expected_path, actual_path = make_file(data), make_file(data)
    operations = mixed_operations(seed, writable="+" in mode)
    with open(expected_path, mode) as f:
        expected = [python_does(f, operation) for operation in operations] + [f.tell()]

    async def main():
        async with torvane.open(actual_path, mode, buffering=buffering) as f:
            return [await torvane_does(f, operation) for operation in operations] + [await f.tell()]

    actual = run(main())
    for operation, want, got in zip(operations, expected, actual):
        assert (operation, got) == (operation, want)
    assert actual[-1] == expected[-1]
    with open(expected_path, "rb") as f, open(actual_path, "rb") as g:
        assert g.read() == f.read()


@pytest.mark.parametrize("size", [None, 0, 1, 5, 100])
def test_readline_size_limits_match_python(make_file, size):
    path = make_file(b"hello world\nbye\n")
    with open(path, "rb") as f:
        expected = [f.readline(size) for _ in range(4)]

    async def main():
        async with torvane.open(path, "rb", buffering=4) as f:
            return [await f.readline(size) for _ in range(4)]

    assert run(main()) == expected


def test_lines_from_a_pipe(tmp_path):
    read_end, write_end = os.pipe()

    async def writer():
        for piece in (b"par", b"tial\nwhole\n", b"", b"tail"):
            await asyncio.sleep(0.01)
            os.write(write_end, piece)
        os.close(write_end)

    async def main():
        async with torvane.open(read_end, "rb", owns_fd=True, buffering=4) as f:
            task = asyncio.create_task(writer())
            first = await f.readline()
            rest = await f.readall()
            await task
            return first, rest

    assert run(main()) == (b"partial\n", b"whole\ntail")


def test_writelines_takes_any_buffers(tmp_path):
    path = tmp_path / "f"

    async def main():
        async with torvane.open(path, "wb") as f:
            await f.writelines([b"a\n", bytearray(b"b\n"), memoryview(b"c\n")])
            await f.flush()

    run(main())
    assert path.read_bytes() == b"a\nb\nc\n"


# Text files.

@pytest.mark.parametrize("newline", NEWLINES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_text_written_is_what_python_writes(tmp_path, encoding, newline):
    text = encodable(TEXT, encoding)

    async def main():
        async with torvane.open(tmp_path / "mine", "w", encoding=encoding, newline=newline, buffering=16) as f:
            for piece in (text[:10], text[10:200], text[200:]):
                assert await f.write(piece) == len(piece)

    run(main())
    with open(tmp_path / "theirs", "w", encoding=encoding, newline=newline) as f:
        f.write(text)
    assert (tmp_path / "mine").read_bytes() == (tmp_path / "theirs").read_bytes()


@pytest.mark.parametrize("buffering", BUFFERINGS)
@pytest.mark.parametrize("newline", NEWLINES)
@pytest.mark.parametrize("encoding", ENCODINGS)
def test_text_lines_are_what_python_reads(tmp_path, encoding, newline, buffering):
    path = tmp_path / "f"
    with open(path, "w", encoding=encoding, newline="") as f:
        f.write(encodable(TEXT, encoding))
    with open(path, encoding=encoding, newline=newline) as f:
        expected_lines = f.readlines()
    with open(path, encoding=encoding, newline=newline) as f:
        expected_pieces = [f.read(n) for n in (1, 5, 0, 17, 300, 2, 10_000, 1)]

    async def main():
        async with torvane.open(path, encoding=encoding, newline=newline, buffering=buffering) as f:
            lines = [line async for line in f]
        async with torvane.open(path, encoding=encoding, newline=newline, buffering=buffering) as f:
            pieces = [await f.read(n) for n in (1, 5, 0, 17, 300, 2, 10_000, 1)]
        async with torvane.open(path, encoding=encoding, newline=newline, buffering=buffering) as f:
            whole = await f.read()
        return lines, pieces, whole

    lines, pieces, whole = run(main())
    assert lines == expected_lines
    assert pieces == expected_pieces
    assert whole == "".join(expected_lines)


@pytest.mark.parametrize("buffering", [3, -1])
@pytest.mark.parametrize("newline", [None, ""])
@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-8-sig"])
def test_every_position_tell_gives_seek_takes_back(tmp_path, encoding, newline, buffering):
    path = tmp_path / "f"
    with open(path, "w", encoding=encoding, newline="") as f:
        f.write(TEXT[:400])

    async def main():
        async with torvane.open(path, encoding=encoding, newline=newline, buffering=buffering) as f:
            marks = []
            while True:
                position = await f.tell()
                line = await f.readline()
                if not line:
                    break
                marks.append((position, line, await f.read(3)))
            for position, line, after in reversed(marks):
                assert await f.seek(position) == position
                assert await f.readline() == line
                assert await f.read(3) == after
            return [line for _, line, _ in marks]

    with open(path, encoding=encoding, newline=newline) as f:
        lines = []
        while line := f.readline():
            lines.append(line)
            f.read(3)
    assert run(main()) == lines


def test_text_seek_rules_match_python(make_file):
    path = make_file(b"abc\ndef\n")

    async def main():
        async with torvane.open(path) as f:
            assert await f.read(2) == "ab"
            assert await f.seek(0, 1) == 2
            assert await f.seek(0, 2) == 8
            assert await f.read() == ""
            errors = []
            for args in ((1, 1), (-1, 2), (-1, 0)):
                try:
                    await f.seek(*args)
                except (ValueError, OSError) as error:
                    errors.append((type(error), str(error)))
            return errors

    expected = []
    with open(path) as f:
        for args in ((1, 1), (-1, 2), (-1, 0)):
            try:
                f.seek(*args)
            except (ValueError, OSError) as error:
                expected.append((type(error), str(error)))
    assert run(main()) == expected


def test_a_write_after_reading_lands_where_the_reader_stands(make_file):
    path = make_file(b"line one\nline two\nline three\n")

    async def main():
        async with torvane.open(path, "r+", buffering=1 << 16) as f:
            assert await f.readline() == "line one\n"
            await f.write("LINE TWO\n")
            assert await f.readline() == "line three\n"

    run(main())
    with open(path, "rb") as f:
        assert f.read() == b"line one\nLINE TWO\nline three\n"


@pytest.mark.parametrize("encoding", ["utf-16", "utf-8-sig"])
def test_appending_adds_no_second_byte_order_mark(tmp_path, encoding):
    path = tmp_path / "f"

    async def main():
        for piece in ("one\n", "two\n"):
            async with torvane.open(path, "a", encoding=encoding) as f:
                await f.write(piece)

    run(main())
    assert path.read_text(encoding=encoding) == "one\ntwo\n"


def test_written_text_waits_for_flush_and_line_buffering_pushes_lines(tmp_path):
    path = tmp_path / "f"

    async def main():
        async with torvane.open(path, "w") as f:
            await f.write("held back")
            assert path.read_bytes() == b""
            await f.flush()
            assert path.read_bytes() == b"held back"
        async with torvane.open(path, "w", buffering=1) as f:
            await f.write("no end yet")
            assert path.read_bytes() == b""
            await f.write(" and now\n")
            assert path.read_bytes() == b"no end yet and now\n"
        async with torvane.open(path, "a") as f:
            await f.writelines(["x\n", "y\n"])
        # close() wrote what was held back.
        assert path.read_bytes() == b"no end yet and now\nx\ny\n"

    run(main())


@pytest.mark.parametrize("errors, expected", [("replace", "a\ufffdb"), ("ignore", "ab"), ("surrogateescape", "a\udcffb")])
def test_decoding_errors_follow_the_errors_argument(make_file, errors, expected):
    path = make_file(b"a\xffb")

    async def main():
        async with torvane.open(path, encoding="utf-8", errors=errors) as f:
            return await f.read()

    assert run(main()) == expected


def test_a_decoding_error_is_raised_by_default(make_file):
    path = make_file(b"a\xffb")

    async def main():
        async with torvane.open(path, encoding="utf-8") as f:
            with pytest.raises(UnicodeDecodeError):
                await f.read()

    run(main())


def test_write_refuses_bytes_in_text_mode(tmp_path):
    async def main():
        async with torvane.open(tmp_path / "f", "w") as f:
            with pytest.raises(TypeError, match="write\\(\\) argument must be str, not bytes"):
                await f.write(b"x")

    run(main())


# Random runs of text operations against io.open on the same bytes.

# Line ends of every kind (a "\r\n" split by a piece boundary, a lone "\r" before a letter and
# at the very end), characters of one to four bytes, and a byte order mark's character.
DIFFERENTIAL_PIECES = ["abc", "\n", "\r", "\r\n", "é", "€", "😀", "\ufeff", "long line " * 5, "x"]
DIFFERENTIAL_ENCODINGS = ["utf-8", "utf-16", "utf-16-be", "utf-16-le", "utf-32", "utf-32-be", "utf-8-sig", "latin-1"]


def random_text(chooser, length: int, encoding: str, written: bool = False) -> str:
    """Random pieces; in `written` text no U+FEFF, which io's decoder, reset by its writes,
    would take for a byte order mark where it meets one."""
    pieces = [p for p in DIFFERENTIAL_PIECES if (encoding != "latin-1" or p.isascii()) and not (written and p == "\ufeff")]
    return "".join(chooser.choice(pieces) for _ in range(length))


def text_operations(chooser, count: int, writable: bool, encoding: str) -> list[tuple]:
    """Reads, line reads, tell() and seeks to the positions it gave (also right after a seek),
    and with `writable` writes at the end."""
    kinds = ["read", "readline", "readline_limited", "tell", "tell", "seek_told", "seek_told", "readlines",
             "seek_start", "seek_end", "read_all"]  # fmt: skip
    if writable:
        kinds += ["write", "write"]
    operations = []
    for _ in range(count):
        kind = chooser.choice(kinds)
        if kind in ("read", "readline_limited"):
            operations.append((kind, chooser.randint(0, 12)))
        elif kind == "seek_told":
            operations.append((kind, chooser.randint(0, 10_000)))
        elif kind == "readlines":
            operations.append((kind, chooser.randint(-1, 30)))
        elif kind == "write":
            operations.append((kind, random_text(chooser, chooser.randint(1, 4), encoding, written=True)))
        else:
            operations.append((kind,))
    return operations


def python_text_does(f, operation, told):
    kind, *arguments = operation
    if kind == "read":
        return f.read(arguments[0])
    if kind == "read_all":
        return f.read()
    if kind == "readline":
        return f.readline()
    if kind == "readline_limited":
        return f.readline(arguments[0])
    if kind == "readlines":
        # io's readlines() iterates, which leaves its tell() disabled after a hint stopped it;
        # the same rule with readline(): stop once the lines hold more than the hint.
        lines, total = [], 0
        while line := f.readline():
            lines.append(line)
            total += len(line)
            if 0 < arguments[0] < total:
                break
        return lines
    if kind == "tell":
        told.append(f.tell())
        return None
    if kind == "seek_told":
        if told:
            f.seek(told[arguments[0] % len(told)])
        return None
    if kind == "seek_start":
        return f.seek(0)
    if kind == "seek_end":
        return f.seek(0, 2)
    if kind == "write":
        # At the end: io.TextIOWrapper would write after what it read ahead, and its read
        # buffer can go stale after a write that it has not flushed.
        f.seek(0, 2)
        written = f.write(arguments[0])
        f.flush()
        return written
    raise AssertionError(kind)


async def torvane_text_does(f, operation, told):
    kind, *arguments = operation
    if kind == "read":
        return await f.read(arguments[0])
    if kind == "read_all":
        return await f.read()
    if kind == "readline":
        return await f.readline()
    if kind == "readline_limited":
        return await f.readline(arguments[0])
    if kind == "readlines":
        return await f.readlines(arguments[0])
    if kind == "tell":
        told.append(await f.tell())
        return None
    if kind == "seek_told":
        if told:
            await f.seek(told[arguments[0] % len(told)])
        return None
    if kind == "seek_start":
        return await f.seek(0)
    if kind == "seek_end":
        return await f.seek(0, 2)
    if kind == "write":
        await f.seek(0, 2)
        return await f.write(arguments[0])
    raise AssertionError(kind)


def outcome(action):
    """What an operation gave, or the class and words of what it raised."""
    try:
        return action()
    except (UnicodeError, ValueError, OSError) as error:
        return type(error), str(error)


async def async_outcome(action):
    try:
        return await action()
    except (UnicodeError, ValueError, OSError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("mode", ["r", "r+", "w+"])
@pytest.mark.parametrize("newline", NEWLINES)
@pytest.mark.parametrize("encoding", DIFFERENTIAL_ENCODINGS)
def test_random_text_operations_match_io(tmp_path, encoding, newline, mode, seed):
    """Decoder state kept across tell() and seek() (a byte order, a "\\r" waiting for its
    "\\n"), reads after writes in the encodings with a byte order mark, readlines' hint."""
    import random

    chooser = random.Random(f"{encoding} {newline!r} {mode} {seed}")
    text = random_text(chooser, chooser.randint(0, 60), encoding)
    buffering = chooser.choice([2, 5, 16, -1])
    operations = text_operations(chooser, 60, mode != "r", encoding)
    expected_path, actual_path = tmp_path / "expected", tmp_path / "actual"
    for path in (expected_path, actual_path):
        with open(path, "w", encoding=encoding, newline="") as f:
            f.write(text)

    told: list[int] = []
    with open(expected_path, mode, encoding=encoding, newline=newline) as f:
        expected = []
        for operation in operations:
            result = outcome(lambda: python_text_does(f, operation, told))
            if isinstance(result, tuple) and isinstance(result[0], type):
                # io raised: its decoder of UTF-16 or UTF-32, reset by a write, wants a byte
                # order mark in the middle of the file. torvane reads on; the rest of the run is
                # not comparable.
                break
            expected.append(result)

    async def main():
        told: list[int] = []
        async with torvane.open(actual_path, mode, buffering, encoding=encoding, newline=newline) as f:
            actual = []
            for operation in operations[: len(expected)]:
                actual.append(await async_outcome(lambda: torvane_text_does(f, operation, told)))
            return actual

    actual = run(main())
    for operation, want, got in zip(operations, expected, actual):
        assert (operation, got) == (operation, want)
    if len(expected) == len(operations):
        assert expected_path.read_bytes() == actual_path.read_bytes()


@pytest.mark.parametrize("encoding, data", [
    # A byte order mark the other way round from this machine's: the decoder's state says so.
    ("utf-16", "\ufeffone\ntwo\nthree\n".encode("utf-16-be")),
    ("utf-32", "\ufeffone\ntwo\nthree\n".encode("utf-32-be")),
    # A "\r" at the end of a piece read ahead waits to see whether "\n" follows.
    ("utf-8", b"ab\r\ncd\r\nef\r"),
    ("utf-8", b"a\rb\r"),
], ids=["utf-16 big-endian", "utf-32 big-endian", "crlf", "cr at the end"])
@pytest.mark.parametrize("buffering", [2, 3, 5, -1])
def test_tell_right_after_seek_keeps_the_decoder_state(make_file, encoding, data, buffering):
    path = make_file(data)

    def python_reads():
        with open(path, encoding=encoding) as f:
            out = []
            while len(out) <= len(data):
                cookie = f.tell()
                f.seek(cookie)
                again = f.tell()
                f.seek(again)
                piece = f.read(1)
                if not piece:
                    return out + [f.read()]
                out.append(piece)
            return out  # a character read again and again

    async def torvane_reads():
        async with torvane.open(path, encoding=encoding, buffering=buffering) as f:
            out = []
            while len(out) <= len(data):
                cookie = await f.tell()
                await f.seek(cookie)
                again = await f.tell()
                await f.seek(again)
                piece = await f.read(1)
                if not piece:
                    return out + [await f.read()]
                out.append(piece)
            return out  # a character read again and again

    assert run(torvane_reads()) == python_reads()


@pytest.mark.parametrize("encoding", ["utf-16", "utf-32", "utf-16-be", "utf-8-sig"])
@pytest.mark.parametrize("mode", ["r+", "w+"])
def test_reading_after_a_write_needs_no_byte_order_mark(tmp_path, encoding, mode):
    """A decoder of UTF-16 or UTF-32 that has not read yet, or was reset by seek(0, 2), reads
    on after a write in the middle of the file without asking for a byte order mark there."""
    path = tmp_path / "f"
    with open(path, "w", encoding=encoding) as f:
        f.write("hello\nworld\n")

    async def main():
        async with torvane.open(path, mode, encoding=encoding) as f:
            await f.write("HELLO\n")
            rest = await f.read()
            await f.seek(0, 2)
            at_end = await f.read(1)
            cookie = await f.tell()
            await f.write("tail\n")
            await f.seek(cookie)
            return rest, at_end, await f.read()

    expected_rest = "world\n" if mode == "r+" else ""
    assert run(main()) == (expected_rest, "", "tail\n")
    with open(path, encoding=encoding) as f:
        assert f.read() == "HELLO\n" + expected_rest + "tail\n"


@pytest.mark.parametrize("mode", ["rb", "r"])
def test_readlines_hint_stops_where_ios_does(make_file, mode):
    """Once the lines hold more than `hint` bytes or characters; a total equal to the hint
    reads on."""
    path = make_file(b"ab\ncd\nef\n\nlast")
    hints = list(range(-1, 16))
    with open(path, mode) as f:
        expected = []
        for hint in hints:
            f.seek(0)
            expected.append(f.readlines(hint))

    async def main():
        async with torvane.open(path, mode) as f:
            got = []
            for hint in hints:
                await f.seek(0)
                got.append(await f.readlines(hint))
            return got

    assert run(main()) == expected
