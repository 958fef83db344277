"""The files torvane.open gives against Python's own files on the same inputs: their attributes
(closed, mode, name, readable(), writable(), seekable(), isatty(), the text settings), the
binary reads io has (read(None), peek, read1, readinto1), truncate, fileno(), and what each
says once the file is closed."""

import asyncio
import gc
import inspect
import os
import pathlib
import warnings

import pytest

import torvane
from support import open_fds, run

pytestmark = pytest.mark.timeout(120)

MODES = ["rb", "wb", "r+b", "w+b", "ab", "a+b", "xb", "x+b", "br", "r", "w", "r+", "w+", "a", "a+", "x", "rt", "tw+"]
ATTRIBUTES = ["mode", "closed", "readable", "writable", "seekable", "isatty", "fileno-type",
              "encoding", "errors", "newlines", "line_buffering"]  # fmt: skip


def answer(call):
    """What `call` gives: its value, awaited when it is awaitable, or its error's class and words."""
    try:
        value = call()
        if inspect.isawaitable(value):
            value = run_now(value)
        return ("returned", value)
    except Exception as error:  # the comparison is the test
        return ("raised", type(error).__name__, str(error))


def run_now(awaitable):
    return asyncio.get_event_loop().run_until_complete(awaitable)


def described(f, binary: bool) -> dict:
    """Each attribute of ATTRIBUTES as `f` answers it (those of text files only for text)."""
    found = {}
    for name in ATTRIBUTES:
        if binary and name in ("encoding", "errors", "newlines", "line_buffering"):
            continue
        if name == "fileno-type":
            found[name] = answer(lambda: type(f.fileno()).__name__)
        else:
            found[name] = answer(lambda: getattr(f, name)() if callable(getattr(f, name)) else getattr(f, name))
    return found


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path], ids=["str", "bytes", "pathlib"])
def test_attributes_as_io(tmp_path, loop, mode, form):
    """Open, and once closed: every attribute and answer as open()'s file gives it."""
    binary = "b" in mode
    seen = {}
    for who in ("io", "torvane"):
        path = tmp_path / who
        if "x" not in mode:
            path.write_bytes(b"line\r\nnext\n")
        text = {} if binary else {"encoding": "utf-8"}
        if who == "io":
            f = open(form(path), mode, **text)
        else:
            f = run_now(torvane.open(form(path), mode, **text))
        name = f.name
        opened = described(f, binary)
        if f.readable():
            answer(f.readline)
        after_reading = described(f, binary)
        answer(f.close)
        seen[who] = (name.replace(os.fsencode(tmp_path / who), b"<path>") if isinstance(name, bytes)
                     else name.replace(str(tmp_path / who), "<path>"), opened, after_reading, described(f, binary))  # fmt: skip
    assert seen["torvane"] == seen["io"]


def test_attributes_of_a_pipe_as_io(loop):
    """A pipe has no positions: seekable() is False for both."""
    read_end, write_end = os.pipe()
    try:
        with open(os.dup(read_end), "rb") as expected:
            f = run_now(torvane.open(read_end, "rb", closefd=False))
            try:
                assert (f.seekable(), f.isatty(), f.readable(), f.writable(), f.mode) == (
                    expected.seekable(), expected.isatty(), expected.readable(), expected.writable(), expected.mode)
            finally:
                run_now(f.close())
    finally:
        os.close(read_end)
        os.close(write_end)


# Steps run on a file of DATA opened in a binary read-write mode by open() and by torvane.open:
# (method, arguments). Every step's outcome and the file's data after all of them must agree.
DATA = bytes(range(256)) * 300  # longer than a buffer's worth
SCRIPTS = {
    "read-none": [("read", (None,)), ("tell", ())],
    "read-none-after-a-seek": [("seek", (1000,)), ("read", (None,)), ("read", (None,))],
    "read1-sizes": [("read1", (10,)), ("read1", (0,)), ("tell", ()), ("seek", (-5, 2)), ("read1", (100,)), ("read1", (5,))],
    "readinto1": [("seek", (7,)), ("readinto1", (bytearray(33),)), ("tell", ()), ("seek", (0, 2)), ("readinto1", (bytearray(3),))],
    "truncate-at-the-position": [("seek", (500,)), ("truncate", ()), ("tell", ()), ("read", ())],
    "truncate-to-a-size": [("truncate", (100,)), ("tell", ()), ("seek", (0, 2)), ("truncate", (None,))],
    "truncate-before-the-position": [("seek", (300,)), ("truncate", (100,)), ("tell", ()), ("write", (b"x",))],
    "truncate-extends": [("seek", (10,)), ("truncate", (len(DATA) + 50,)), ("tell", ()), ("seek", (0, 2))],
    "truncate-negative": [("truncate", (-1,))],
    "peek-keeps-the-position": [("seek", (3,)), ("peek-prefix", (5,)), ("tell", ()), ("read", (2,))],
    "peek-at-the-end": [("seek", (0, 2)), ("peek", (1,)), ("tell", ())],
}


def outcome_of(value):
    if isinstance(value, bytearray):
        return bytes(value)
    return value


def step(f, method, arguments):
    if method == "peek-prefix":
        # Beyond the bytes asked for, peek gives a buffer's worth, which differs.
        kind, *rest = answer(lambda: f.peek(*arguments))
        return (kind, rest[0][: arguments[0]]) if kind == "returned" else (kind, *rest)
    result = answer(lambda: getattr(f, method)(*arguments))
    # readinto1 is also compared by what it stored.
    return result + ((bytes(arguments[0]),) if method == "readinto1" else ())


@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
def test_binary_reads_and_truncate_as_io(tmp_path, loop, script):
    results = {}
    for who in ("io", "torvane"):
        path = tmp_path / who
        path.write_bytes(DATA)
        f = open(path, "r+b") if who == "io" else run_now(torvane.open(path, "r+b"))
        try:
            results[who] = [step(f, method, arguments) for method, arguments in script]
        finally:
            answer(f.close)
        results[who].append(path.read_bytes())
    assert results["torvane"] == results["io"]


@pytest.mark.parametrize("mode", ["r+", "w"])
def test_text_truncate_as_io(tmp_path, loop, mode):
    """Held-back text is written first; truncate() cuts at the position and returns it."""
    results = {}
    for who in ("io", "torvane"):
        path = tmp_path / who
        path.write_bytes(b"0123456789")
        f = open(path, mode, encoding="utf-8") if who == "io" else run_now(torvane.open(path, mode, encoding="utf-8"))
        steps = [lambda: f.write("abc"), f.truncate, lambda: f.write("de"), lambda: f.truncate(1), f.truncate]
        results[who] = [answer(call) for call in steps]
        answer(f.close)
        results[who].append(path.read_bytes())
    assert results["torvane"] == results["io"]


def test_fileno_is_one_descriptor_owned_by_the_file(tmp_path):
    """fileno() hands out the same descriptor on every call, owned by the file: the usual
    os.fstat(f.fileno()) leaks nothing, and the descriptor goes with the file."""
    path = tmp_path / "f"
    path.write_bytes(b"data")

    async def main():
        before = open_fds()
        for mode in ("rb", "r"):
            f = await torvane.open(path, mode)
            numbers = {f.fileno() for _ in range(2000)}
            assert len(numbers) == 1
            assert os.fstat(numbers.pop()).st_size == 4
            assert f.buffer.fileno() == f.fileno() if mode == "r" else True
            await f.close()
            with pytest.raises(ValueError, match="^I/O operation on closed file$"):
                f.fileno()
            assert open_fds() == before

    run(main())


def test_fileno_descriptor_goes_when_the_file_is_collected(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"data")

    async def main():
        before = open_fds()
        f = await torvane.open(path, "rb")
        f.fileno()
        assert open_fds() != before
        del f
        gc.collect()
        assert open_fds() == before

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)  # the file itself was left unclosed
        run(main())


# Calls on a closed binary file that io refuses with "I/O operation on closed file.": the
# package's refuse with the same words.
CLOSED_CALLS = {
    "readlines": lambda f: f.readlines(),
    "writelines": lambda f: f.writelines([b"x"]),
    "iteration": lambda f: f.__anext__() if hasattr(f, "__anext__") else next(iter(f)),
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_closed_binary_file_refuses_as_io(tmp_path, loop, call):
    path = tmp_path / "f"
    path.write_bytes(b"a\nb\n")
    expected = open(path, "r+b")
    expected.close()
    actual = run_now(torvane.open(path, "r+b"))
    run_now(actual.close())
    assert answer(lambda: call(actual)) == answer(lambda: call(expected))


# Arguments of the wrong type, refused with io's TypeError and its words: (mode, method, arguments).
WRONG_ARGUMENTS = [
    ("r+b", "readline", ("x",)),
    ("r+b", "readlines", ("x",)),
    ("r+b", "truncate", ("x",)),
    ("r+b", "truncate", (1.5,)),
    ("r+b", "peek", ("x",)),
    ("r+b", "read1", ("x",)),
    ("r+", "read", ("x",)),
    ("r+", "readline", ("x",)),
    ("r+", "readlines", ("x",)),
    ("r+", "truncate", ("x",)),
]


@pytest.mark.parametrize(("mode", "method", "arguments"), WRONG_ARGUMENTS,
                         ids=[f"{m}-{name}-{type(a[0]).__name__}" for m, name, a in WRONG_ARGUMENTS])  # fmt: skip
def test_wrong_argument_types_refused_as_io(tmp_path, loop, mode, method, arguments):
    path = tmp_path / "f"
    path.write_bytes(b"line\n")
    text = {} if "b" in mode else {"encoding": "utf-8"}
    with open(path, mode, **text) as f:
        expected = answer(lambda: getattr(f, method)(*arguments))
    g = run_now(torvane.open(path, mode, **text))
    try:
        actual = answer(lambda: getattr(g, method)(*arguments))
    finally:
        run_now(g.close())
    assert actual == expected
