"""The torvane package: open in both forms, paths and descriptors, whole-file reads and
writes, chunk iteration, error propagation, and the stub's agreement with the module."""

import array
import ast
import asyncio
import errno
import gc
import logging
import os
import pathlib
import re

import pytest
import _torvane
from _torvane import AsyncFile

import torvane
import torvane._conveniences as conveniences
from support import open_fds, pattern, run

pytestmark = pytest.mark.timeout(120)

STUB = pathlib.Path(__file__).resolve().parents[1] / "python" / "_torvane.pyi"


class BytesPath:
    """An os.PathLike whose __fspath__ gives bytes."""

    def __init__(self, path: str) -> None:
        self._path = os.fsencode(path)

    def __fspath__(self) -> bytes:
        return self._path


PATH_KINDS = {
    "str": str,
    "pathlib": pathlib.Path,
    "bytes": os.fsencode,
    "bytes PathLike": BytesPath,
}


async def open_in(form, source, mode="rb", **kwargs):
    """Opens through torvane.open awaited, or entered with async with and left at once
    with the file still usable: the two forms must give the same kind of object."""
    if form == "await":
        return await torvane.open(source, mode, **kwargs)
    opener = torvane.open(source, mode, **kwargs)
    return await opener.__aenter__()


# Re-exports: the package must hand out the native objects themselves, not copies.

NATIVE_NAMES = [
    "AsyncFile", "cleanup", "configure", "drain_buffer_pool", "drain_handle_pool",
    "get_backend_info", "get_config", "get_handle_pool_limits", "reset_config",
    "set_handle_pool_limits", "set_iocp_worker_count", "set_worker_count",
]


@pytest.mark.parametrize("name", NATIVE_NAMES)
def test_native_names_are_re_exported(name):
    assert getattr(torvane, name) is getattr(_torvane, name)
    assert name in torvane.__all__


def test_everything_in_all_exists():
    missing = [name for name in torvane.__all__ if not hasattr(torvane, name)]
    assert missing == []


# torvane.open: both forms, every kind of path.

@pytest.mark.parametrize("kind", PATH_KINDS)
@pytest.mark.parametrize("form", ["async with", "await"])
def test_open_reads_through_every_path_kind(make_file, form, kind):
    data = pattern(5000)
    source = PATH_KINDS[kind](make_file(data))

    async def main():
        before = open_fds()
        if form == "async with":
            async with torvane.open(source, "rb") as f:
                assert open_fds() != before
                got = await f.read()
        else:
            f = await torvane.open(source, "rb")
            got = await f.read()
            await f.close()
        assert isinstance(f, torvane.File) and isinstance(f, AsyncFile)
        assert got == data
        assert open_fds() == before
        with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
            await f.read()

    run(main())


@pytest.mark.parametrize("mode, initial, expected", [
    ("wb", b"old contents", b"new"),
    ("ab", b"old", b"oldnew"),
    ("r+b", b"old contents", b"new contents"),
    ("xb", None, b"new"),
    ("w+b", b"old", b"new"),
])
def test_open_passes_the_mode(tmp_path, mode, initial, expected):
    path = tmp_path / "f.bin"
    if initial is not None:
        path.write_bytes(initial)

    async def main():
        async with torvane.open(path, mode) as f:
            assert await f.write(b"new") == 3

    run(main())
    assert path.read_bytes() == expected


@pytest.mark.parametrize("form", ["opener", "file"])
def test_async_with_closes_when_the_body_raises(make_file, form):
    path = make_file(pattern(4 << 20))

    class Boom(Exception):
        pass

    async def main():
        before = open_fds()
        with pytest.raises(Boom):
            if form == "opener":
                async with torvane.open(path, "rb") as f:
                    in_flight = f.read_at(0, 4 << 20)
                    raise Boom
            else:
                f = await torvane.open(path, "rb")
                async with f:
                    in_flight = f.read_at(0, 4 << 20)
                    raise Boom
        assert open_fds() == before
        with pytest.raises(ValueError, match=r"^I/O operation on closed file\.$"):
            await f.read()
        # The read issued before the close settles one way or the other.
        await asyncio.wait_for(asyncio.gather(in_flight, return_exceptions=True), timeout=30)

    run(main())


def test_the_opener_opens_only_when_awaited_or_entered(make_file, tmp_path):
    path = make_file(b"abc")

    async def main():
        before = open_fds()
        missing = torvane.open(tmp_path / "missing")
        existing = torvane.open(path, "rb")
        assert open_fds() == before
        with pytest.raises(FileNotFoundError):
            await missing
        with pytest.raises(FileNotFoundError):
            async with missing:
                pass
        # Each await opens the file anew.
        first, second = await existing, await existing
        assert first is not second
        assert await first.read() == await second.read() == b"abc"
        await first.close()
        await second.close()
        # An opener runs one async with block at a time; it can run another afterwards.
        async with existing:
            with pytest.raises(RuntimeError, match="already in an async with block"):
                async with existing:
                    pass
        async with existing as again:
            assert await again.read() == b"abc"
        assert open_fds() == before

    run(main())


def test_a_path_with_a_nul_opens_nothing(tmp_path):
    # Cut at the NUL, the path would name a different file that exists.
    (tmp_path / "a").write_bytes(b"wrong file")
    with pytest.raises(ValueError, match="null character"):
        torvane.open(str(tmp_path / "a") + "\0b")
    with pytest.raises(ValueError, match="null character"):
        run(torvane.read_file(str(tmp_path / "a") + "\0b"))


@pytest.mark.parametrize("source, kwargs, error, message", [
    (1.5, {}, TypeError, "float"),
    (None, {}, TypeError, "NoneType"),
    (True, {}, TypeError, "bool"),
    ("name", {"closefd": False}, ValueError, "Cannot use closefd=False with file name"),
    ("name", {"owns_fd": False}, ValueError, "Cannot use closefd=False with file name"),
    ("name", {"opener": 3}, TypeError, "not callable"),
])
def test_open_refuses_bad_arguments_at_the_call(source, kwargs, error, message):
    with pytest.raises(error, match=message):
        torvane.open(source, **kwargs)


# A name whose bytes are no UTF-8, as bytes, as os.fsdecode's str (surrogateescape) and as a
# Path, in each kind of mode: (mode, whether the file is there first).
NOT_UTF8 = b"caf\xe9-\xff"
NOT_UTF8_CASES = [("rb", True), ("r", True), ("r+b", True), ("wb", True), ("w", False), ("ab", True), ("a+", True),
                  ("xb", False), ("x+", True), ("rb", False)]  # fmt: skip


@pytest.mark.parametrize("mode, there", NOT_UTF8_CASES, ids=[f"{m}-{'there' if t else 'missing'}" for m, t in NOT_UTF8_CASES])
@pytest.mark.parametrize("form", [lambda p: p, os.fsdecode, lambda p: pathlib.Path(os.fsdecode(p))],
                         ids=["bytes", "str", "pathlib"])  # fmt: skip
def test_a_name_with_no_utf8_form_opens_as_open_opens_it(tmp_path, mode, there, form):
    """Read, write and fail as open() does on the same name: the data, the name the file shows
    and the error with its file name."""

    def by(opener, folder):
        os.mkdir(folder)
        path = os.path.join(os.fsencode(folder), NOT_UTF8)
        if there:
            with open(path, "wb") as f:
                f.write(b"old\n")
        try:
            return opener(form(path), mode), sorted(os.listdir(os.fsencode(folder)))
        except OSError as error:
            return (type(error), error.errno, error.filename == form(path)), None

    def with_open(path, mode):
        text = {} if "b" in mode else {"encoding": "ascii"}
        with open(path, mode, **text) as f:
            if f.readable():
                return f.read(), f.name == path, f.mode
            return f.write(b"new" if "b" in mode else "new"), f.name == path, f.mode

    async def with_torvane(path, mode):
        text = {} if "b" in mode else {"encoding": "ascii"}
        async with torvane.open(path, mode, **text) as f:
            if f.readable():
                return await f.read(), f.name == path, f.mode
            return await f.write(b"new" if "b" in mode else "new"), f.name == path, f.mode

    expected = by(with_open, tmp_path / "by-open")
    actual = by(lambda path, mode: run(with_torvane(path, mode)), tmp_path / "by-torvane")
    assert actual == expected
    assert [(p.name, p.read_bytes()) for p in (tmp_path / "by-torvane").iterdir()] == [
        (p.name, p.read_bytes()) for p in (tmp_path / "by-open").iterdir()]


def test_a_directory_with_no_utf8_name_is_refused_as_open_refuses_it(tmp_path):
    path = os.path.join(os.fsencode(tmp_path), NOT_UTF8)
    os.mkdir(path)
    with pytest.raises(IsADirectoryError) as expected:
        open(path, "rb")
    with pytest.raises(IsADirectoryError) as actual:
        run(torvane.open(path, "rb").__aenter__())
    assert (actual.value.errno, actual.value.filename) == (expected.value.errno, expected.value.filename)


# Descriptors: adopted as open() adopts them, and closed with the file unless closefd is false.

@pytest.mark.parametrize("closefd", [{}, {"closefd": True}, {"closefd": False}, {"owns_fd": False}])
@pytest.mark.parametrize("form", ["async with", "await"])
def test_descriptors(make_file, form, closefd):
    data = pattern(3000)
    path = make_file(data)
    closes = closefd.get("closefd", closefd.get("owns_fd", True))

    def python_reads():
        fd = os.open(path, os.O_RDONLY)
        os.lseek(fd, 100, os.SEEK_SET)
        # Unbuffered: a buffered reader would leave the offset after what it read ahead.
        with open(fd, "rb", buffering=0, closefd=closes) as f:
            read = f.read(50), f.tell()
        offset = None if closes else os.lseek(fd, 0, os.SEEK_CUR)
        if not closes:
            os.close(fd)
        return read, offset

    async def main():
        before = open_fds()
        fd = os.open(path, os.O_RDONLY)
        os.lseek(fd, 100, os.SEEK_SET)
        f = await open_in(form, fd, "rb", **closefd)
        # Read from the descriptor's offset, which stays after what was read.
        read = await f.read(50), await f.tell()
        await f.close()
        if closes:
            with pytest.raises(OSError) as caught:
                os.fstat(fd)
            assert caught.value.errno == errno.EBADF
            offset = None
        else:
            # Still the caller's and usable.
            assert os.pread(fd, 4, 0) == data[:4]
            offset = os.lseek(fd, 0, os.SEEK_CUR)
            os.close(fd)
        assert open_fds() == before
        return read, offset

    assert run(main()) == python_reads() == ((data[100:150], 150), None if closes else 150)


# Whole files.

@pytest.mark.parametrize("size", [0, 1, 4095, 65536, 65537, (1 << 20) + 3])
def test_write_file_and_read_file_round_trip(tmp_path, size):
    path = tmp_path / "f.bin"
    data = pattern(size, seed=size % 11)

    async def main():
        before = open_fds()
        assert await torvane.write_file(path, data) == size
        assert path.read_bytes() == data
        assert await torvane.read_file(path) == data
        assert open_fds() == before

    run(main())


@pytest.mark.parametrize("data", [
    bytearray(b"bytearray"),
    memoryview(b"--memoryview--")[2:-2],
    array.array("i", [1, 2, 3, -4]),
    memoryview(array.array("d", [1.5, -2.25])),
], ids=["bytearray", "memoryview slice", "int array", "double memoryview"])
def test_write_file_takes_any_contiguous_buffer(tmp_path, data):
    path = tmp_path / "f.bin"
    expected = memoryview(data).tobytes()

    async def main():
        assert await torvane.write_file(path, data) == len(expected)

    run(main())
    assert path.read_bytes() == expected


@pytest.mark.parametrize("mode, initial, expected", [
    ("wb", b"old contents", b"new"),
    ("ab", b"old", b"oldnew"),
    ("a+b", b"old", b"oldnew"),
    ("xb", None, b"new"),
    ("w", b"old", b"new"),
])
def test_write_file_modes(tmp_path, mode, initial, expected):
    path = tmp_path / "f.bin"
    if initial is not None:
        path.write_bytes(initial)

    async def main():
        assert await torvane.write_file(path, b"new", mode=mode) == 3

    run(main())
    assert path.read_bytes() == expected


@pytest.mark.parametrize("data, mode, error", [
    ("text", "wb", TypeError),
    (memoryview(b"abcdef")[::2], "wb", TypeError),
    (b"new", "rb", ValueError),
    (b"new", "r+b", ValueError),
])
def test_write_file_refuses_before_touching_the_file(tmp_path, data, mode, error):
    path = tmp_path / "f.bin"
    path.write_bytes(b"precious")

    async def main():
        with pytest.raises(error):
            await torvane.write_file(path, data, mode=mode)

    run(main())
    assert path.read_bytes() == b"precious"


@pytest.mark.parametrize("size", [0, 999, 1000, 1001, 3500])
def test_files_above_the_transfer_limit_take_several_transfers(tmp_path, monkeypatch, size):
    # A small limit makes the several-transfer paths run without gigabytes of data.
    monkeypatch.setattr(conveniences, "MAX_TRANSFER", 1000)
    path = tmp_path / "f.bin"
    data = pattern(size, seed=3)

    async def main():
        assert await torvane.write_file(path, data) == size
        assert path.read_bytes() == data
        assert await torvane.read_file(path) == data
        async with torvane.open(path, "ab") as f:
            assert await torvane.write_all(f, data) == size
        assert path.read_bytes() == data + data

    run(main())


def test_write_all_writes_at_the_position(make_file):
    path = make_file(b"0123456789")

    async def main():
        async with torvane.open(path, "r+b") as f:
            await f.seek(4)
            assert await torvane.write_all(f, bytearray(b"ab")) == 2
            assert await f.tell() == 6

    run(main())
    assert pathlib.Path(path).read_bytes() == b"0123ab6789"


# Chunk iteration.

CHUNK = 4096


def expected_lengths(size, chunk):
    return [chunk] * (size // chunk) + ([size % chunk] if size % chunk else [])


@pytest.mark.parametrize("read_ahead", [0, 2])
@pytest.mark.parametrize("size", [0, 1, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK])
def test_iter_chunks_at_sizes_around_the_chunk_boundary(make_file, size, read_ahead):
    data = pattern(size, seed=5)
    path = make_file(data)

    async def main():
        before = open_fds()
        chunks = [chunk async for chunk in torvane.iter_chunks(path, CHUNK, read_ahead=read_ahead)]
        assert [len(chunk) for chunk in chunks] == expected_lengths(size, CHUNK)
        assert b"".join(chunks) == data
        assert open_fds() == before

    run(main())


@pytest.mark.parametrize("start", [0, 1, CHUNK, 3 * CHUNK + 5])
def test_iter_chunks_over_an_open_file_starts_at_its_position_and_leaves_it_open(make_file, start):
    data = pattern(3 * CHUNK + 5, seed=7)
    path = make_file(data)

    async def main():
        async with torvane.open(path, "rb") as f:
            await f.seek(start)
            chunks = [chunk async for chunk in torvane.iter_chunks(f, CHUNK)]
            assert [len(chunk) for chunk in chunks] == expected_lengths(len(data) - start, CHUNK)
            assert b"".join(chunks) == data[start:]
            assert await f.tell() == len(data)
            assert await f.read_at(0, 3) == data[:3]

    run(main())


def test_stopping_early_leaves_an_open_file_just_after_the_last_chunk(make_file):
    data = pattern(10 * CHUNK)
    path = make_file(data)

    async def main():
        async with torvane.open(path, "rb") as f:
            seen = []
            async for chunk in torvane.iter_chunks(f, CHUNK, read_ahead=4):
                seen.append(chunk)
                if len(seen) == 2:
                    break
            # Reading ahead must not move the position past what was handed out.
            assert await f.tell() == 2 * CHUNK
            assert await f.read(CHUNK) == data[2 * CHUNK : 3 * CHUNK]

    run(main())


def test_stopping_early_through_async_with_or_aclose_closes_the_file(make_file):
    path = make_file(pattern(10 * CHUNK))

    async def main():
        before = open_fds()
        async with torvane.iter_chunks(path, CHUNK) as chunks:
            assert len(await anext(chunks)) == CHUNK
            assert open_fds() != before
        assert open_fds() == before
        with pytest.raises(StopAsyncIteration):
            await anext(chunks)

        chunks = torvane.iter_chunks(path, CHUNK)
        await anext(chunks)
        await chunks.aclose()
        await chunks.aclose()
        assert open_fds() == before
        with pytest.raises(StopAsyncIteration):
            await anext(chunks)

    run(main())


def test_an_abandoned_iteration_closes_its_file_and_logs_nothing(make_file, caplog):
    path = make_file(pattern(64 * CHUNK))

    async def main():
        before = open_fds()
        chunks = torvane.iter_chunks(path, CHUNK, read_ahead=8)
        await anext(chunks)
        del chunks
        gc.collect()
        assert open_fds() == before
        await asyncio.sleep(0.05)
        gc.collect()

    with caplog.at_level(logging.ERROR, logger="asyncio"):
        run(main())
    assert [record.getMessage() for record in caplog.records] == []


def test_cancelling_the_consumer_leaves_no_file_open(make_file):
    path = make_file(pattern(16 << 20))

    async def consume():
        async for _ in torvane.iter_chunks(path, 1 << 20, read_ahead=4):
            await asyncio.sleep(0)

    async def main():
        before = open_fds()
        task = asyncio.create_task(consume())
        for _ in range(3):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        del task
        gc.collect()
        assert open_fds() == before

    run(main())


def test_an_iterator_that_is_never_started_opens_nothing(make_file, tmp_path):
    async def main():
        before = open_fds()
        torvane.iter_chunks(make_file(b"abc"))
        unused = torvane.iter_chunks(tmp_path / "missing")
        await unused.aclose()
        assert open_fds() == before

    run(main())


@pytest.mark.parametrize("kwargs, message", [
    ({"chunk_size": 0}, "chunk_size"),
    ({"chunk_size": -1}, "chunk_size"),
    ({"read_ahead": -1}, "read_ahead"),
])
def test_iter_chunks_refuses_bad_sizes(make_file, kwargs, message):
    with pytest.raises(ValueError, match=message):
        torvane.iter_chunks(make_file(b"abc"), **kwargs)


# Errors reach the caller with the class Python's open() gives them.

async def consume(chunks):
    return [chunk async for chunk in chunks]


ERROR_CASES = [
    ("open a missing file", lambda d: torvane.open(d / "missing"), FileNotFoundError),
    ("open with a bad mode", lambda d: torvane.open(d / "exists", "q"), ValueError),
    ("open an existing file with x", lambda d: torvane.open(d / "exists", "xb"), FileExistsError),
    ("open a directory", lambda d: torvane.open(d, "rb"), IsADirectoryError),
    ("read_file a missing file", lambda d: torvane.read_file(d / "missing"), FileNotFoundError),
    ("read_file a directory", lambda d: torvane.read_file(d), IsADirectoryError),
    ("write_file an existing file with x", lambda d: torvane.write_file(d / "exists", b"x", "xb"), FileExistsError),
    ("write_file into a missing directory", lambda d: torvane.write_file(d / "no" / "f", b"x"), FileNotFoundError),
    ("write_file to a full device", lambda d: torvane.write_file("/dev/full", b"abc"), OSError),
    ("iter_chunks a missing file", lambda d: consume(torvane.iter_chunks(d / "missing")), FileNotFoundError),
]


@pytest.mark.parametrize("make_call, error", [case[1:] for case in ERROR_CASES],
                         ids=[case[0] for case in ERROR_CASES])
def test_errors_propagate_with_their_classes(tmp_path, make_call, error):
    (tmp_path / "exists").write_bytes(b"abc")

    async def main():
        before = open_fds()
        with pytest.raises(error) as caught:
            await make_call(tmp_path)
        assert type(caught.value) is error
        assert open_fds() == before

    run(main())


@pytest.mark.parametrize("use", ["iter_chunks", "write_all"])
def test_failing_native_operations_raise_what_the_native_call_raises(make_file, use):
    # A file opened for appending only cannot be read; /dev/full refuses every write.
    path = make_file(b"contents")

    async def native_error():
        if use == "iter_chunks":
            async with torvane.open(path, "ab") as f:
                with pytest.raises(OSError) as caught:
                    await f.read_at(0, 4)
        else:
            async with torvane.open("/dev/full", "wb") as f:
                with pytest.raises(OSError) as caught:
                    await f.write(b"abc")
        return caught.value

    async def package_error():
        if use == "iter_chunks":
            async with torvane.open(path, "ab") as f:
                await f.seek(0)
                with pytest.raises(OSError) as caught:
                    await consume(torvane.iter_chunks(f))
        else:
            async with torvane.open("/dev/full", "wb") as f:
                with pytest.raises(OSError) as caught:
                    await torvane.write_all(f, b"abc")
        return caught.value

    expected = run(native_error())
    got = run(package_error())
    assert (type(got), got.args) == (type(expected), expected.args)


# The stub: every function and method of the module, with the runtime's parameters.

def runtime_signatures(function):
    """The parameters of each overload of a nanobind function, as the stub writes them."""
    overloads = []
    for text, _doc, defaults in function.__nb_signature__:
        text = re.sub(r"\\(\d+)", lambda m: repr(defaults[int(m.group(1))]), text)
        node = ast.parse(text + ": ...").body[0]
        overloads.append(parameters(node))
    return overloads


def parameters(node):
    """(name, default) pairs; positional-only parameters are unnamed, so only their kind counts."""
    args = node.args
    positional = [(None, a) for a in args.posonlyargs] + [(a.arg, a) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    described = [(name if name is not None else "/", default) for (name, _), default in zip(positional, defaults)]
    described += [("*" + a.arg, None if d is None else ast.literal_eval(d))
                  for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return described


def stub_signatures():
    """{qualified name: [parameters of each overload]} for the stub's functions and methods.
    Overloads with the same parameters are one function of the module whose result's type
    the stub gives per argument value (_path_request's per operation), so they count once."""
    found = {}

    def add(name, node):
        overloads = found.setdefault(name, [])
        if parameters(node) not in overloads:
            overloads.append(parameters(node))

    tree = ast.parse(STUB.read_text())
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add(node.name, node)
        elif isinstance(node, ast.ClassDef) and not any(
                isinstance(d, ast.Name) and d.id == "type_check_only" for d in node.decorator_list):
            found.setdefault(node.name, [])
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    add(f"{node.name}.{member.name}", member)
    return found


def test_the_stub_matches_the_module():
    runtime = {}
    for name in dir(_torvane):
        value = getattr(_torvane, name)
        if name.startswith("__"):
            continue
        if isinstance(value, type):
            runtime[name] = []
            for member in vars(value):
                method = getattr(value, member)
                if hasattr(method, "__nb_signature__"):
                    runtime[f"{name}.{member}"] = runtime_signatures(method)
        else:
            runtime[name] = runtime_signatures(value)
    assert stub_signatures() == runtime


# Streams without offsets: pipes, FIFOs, /dev/stdin.

def fed_pipe(data: bytes):
    """A pipe whose write end a thread fills with `data` and closes; returns the read end."""
    import threading

    read_end, write_end = os.pipe()

    def feed():
        with open(write_end, "wb") as out:
            out.write(data)

    threading.Thread(target=feed, daemon=True).start()
    return read_end


STREAM_DATA = pattern(300_000)


@pytest.mark.parametrize("how", ["read_file", "iter_chunks"])
def test_a_pipe_by_its_dev_fd_name_is_read_to_its_end(how):
    read_end = fed_pipe(STREAM_DATA)

    async def main():
        name = f"/dev/fd/{read_end}"
        if how == "read_file":
            return [await torvane.read_file(name)]
        return [chunk async for chunk in torvane.iter_chunks(name, 100_000)]

    try:
        pieces = run(main())
    finally:
        os.close(read_end)
    assert b"".join(pieces) == STREAM_DATA
    assert [len(piece) for piece in pieces] == ([len(STREAM_DATA)] if how == "read_file" else [100_000] * 3)


@pytest.mark.parametrize("how", ["read_file", "iter_chunks", "iter_chunks of an open file"])
def test_a_fifo_is_read_to_its_end(tmp_path, how):
    import threading

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as out:
            out.write(STREAM_DATA)

    threading.Thread(target=feed, daemon=True).start()

    async def main():
        if how == "read_file":
            return [await torvane.read_file(fifo)]
        if how == "iter_chunks":
            return [chunk async for chunk in torvane.iter_chunks(fifo, 70_000)]
        async with torvane.open(fifo, "rb") as f:
            return [chunk async for chunk in torvane.iter_chunks(f, 70_000)]

    pieces = run(main())
    assert b"".join(pieces) == STREAM_DATA
    if how != "read_file":
        assert [len(piece) for piece in pieces] == [70_000] * 4 + [20_000]


def test_read_file_of_dev_stdin_reads_the_pipe_it_is(tmp_path):
    """In a child with a deadline: its stdin is a pipe."""
    import subprocess
    import sys

    code = "import asyncio, sys, torvane; sys.stdout.buffer.write(asyncio.run(torvane.read_file('/dev/stdin')))"
    child = subprocess.run([sys.executable, "-c", code], input=STREAM_DATA, capture_output=True, timeout=30)
    assert child.returncode == 0, child.stderr
    assert child.stdout == STREAM_DATA


def test_version_is_the_distributions():
    import importlib.metadata

    assert torvane.__version__ == importlib.metadata.version("torvane")
    assert "__version__" in torvane.__all__


def test_help_names_the_errors_package_files_raise():
    """help() on a package file shows the native methods' texts: they name ECANCELED and
    EINVAL, what a package file raises, beside the Windows numbers of AsyncFile used alone."""
    import pydoc

    text = pydoc.render_doc(torvane.BinaryFile, renderer=pydoc.plaintext)
    assert "ECANCELED for torvane.open's files" in text
    assert "EINVAL and ECANCELED" in text
    for method in ("read", "read_at", "readinto", "write", "write_at", "close"):
        doc = getattr(torvane.BinaryFile, method).__doc__
        assert "995" not in doc or "ECANCELED" in doc, method
