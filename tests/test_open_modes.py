"""torvane.open takes open()'s arguments by open()'s rules: the same modes are accepted,
the same ones refused with the same errors, and an accepted mode does to the file what
open() does (create, truncate, refuse an existing file, read, write)."""

import io
import itertools
import subprocess
import sys
import warnings

import pytest

import torvane
from support import run

pytestmark = pytest.mark.timeout(120)


def every_valid_mode():
    modes = set()
    for kind in "rwax":
        for extra in ("", "+", "t", "b", "+t", "+b"):
            modes.update("".join(order) for order in itertools.permutations(kind + extra))
    return sorted(modes)


VALID_MODES = every_valid_mode()

INVALID_MODES = [
    "rw", "r+w", "wa", "xr", "rr", "rq", "r++", "rbb", "U", "rU", "R", " r", "r ", "",
    "+", "b", "t", "bt", "rbt", "tb+", "r\0", 5, None, b"r",
]  # fmt: skip

INVALID_ARGUMENTS = [
    ("rb", {"encoding": "utf-8"}),
    ("rb", {"errors": "strict"}),
    ("rb", {"newline": ""}),
    ("r", {"newline": "x"}),
    ("r", {"newline": "\n\r"}),
    ("r", {"buffering": 0}),
    ("r", {"buffering": "1"}),
    ("r", {"encoding": 1}),
    ("r", {"errors": b"strict"}),
    ("r", {"newline": 0}),
    ("r", {"encoding": "no-such-codec"}),
    ("r", {"encoding": "hex"}),
    ("b", {"encoding": "utf-8"}),
    ("rw", {"encoding": "utf-8"}),
]


def python_error(path, mode, **kwargs):
    try:
        open(path, mode, **kwargs).close()
    except Exception as error:  # noqa: BLE001 - whatever open() raises is the expectation
        return type(error), str(error)
    return None


def torvane_error(path, mode, **kwargs):
    async def main():
        async with torvane.open(path, mode, **kwargs):
            pass

    try:
        run(main())
    except Exception as error:  # noqa: BLE001
        return type(error), str(error)
    return None


@pytest.mark.parametrize("mode", INVALID_MODES, ids=repr)
def test_a_mode_open_refuses_is_refused_the_same_way_and_touches_nothing(tmp_path, mode):
    path = tmp_path / "f"
    path.write_bytes(b"precious")
    expected = python_error(path, mode)
    assert expected is not None
    assert torvane_error(path, mode) == expected
    assert path.read_bytes() == b"precious"


@pytest.mark.parametrize("mode, kwargs", INVALID_ARGUMENTS, ids=repr)
def test_arguments_open_refuses_are_refused_the_same_way(tmp_path, mode, kwargs):
    path = tmp_path / "f"
    path.write_bytes(b"precious")
    expected = python_error(path, mode, **kwargs)
    assert expected is not None
    assert torvane_error(path, mode, **kwargs) == expected
    assert path.read_bytes() == b"precious"


def test_line_buffering_in_a_binary_mode_warns_as_open_does(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"abc")
    with pytest.warns(RuntimeWarning, match=r"line buffering \(buffering=1\) isn't supported in binary mode"):
        opener = torvane.open(path, "rb", buffering=1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        open(path, "rb", buffering=1).close()
    assert [str(w.message) for w in caught] == [
        "line buffering (buffering=1) isn't supported in binary mode, the default buffer size will be used"]
    del opener


WARNING_PLACES = r"""
import asyncio, sys, warnings
import torvane, torvane.tempfile

path = sys.argv[1]

async def main():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        open(path).close()  # line 10
        await (await torvane.open(path)).close()  # line 11
        torvane.open(path, "rb", buffering=1)  # line 12
        async with torvane.tempfile.NamedTemporaryFile("w+"):  # line 13
            pass
    for warning in caught:
        print(warning.category.__name__, warning.filename == __file__, warning.lineno)

asyncio.run(main())
"""


def test_warnings_point_at_the_caller_as_open_does(tmp_path):
    """The EncodingWarning of a text mode without an encoding (-X warn_default_encoding) and
    the RuntimeWarning of line buffering in a binary mode name the line that called
    torvane.open or NamedTemporaryFile, as open()'s name the line that called open()."""
    script, path = tmp_path / "script.py", tmp_path / "f"
    script.write_text(WARNING_PLACES)
    path.write_bytes(b"abc")
    done = subprocess.run([sys.executable, "-X", "warn_default_encoding", str(script), str(path)],
                          capture_output=True, text=True, timeout=60)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:-1] == [
        "EncodingWarning True 10", "EncodingWarning True 11", "RuntimeWarning True 12", "EncodingWarning True 13"]


async def outcome(file, data):
    """What a file opened in some mode allows: (kind, read result, write result)."""
    text = isinstance(data, str)
    try:
        read = await file.read()
    except io.UnsupportedOperation:
        read = "unreadable"
    except OSError:
        read = "unreadable"
    try:
        written = await file.write(data)
    except io.UnsupportedOperation:
        written = "unwritable"
    except OSError:
        written = "unwritable"
    return ("text" if text else "binary"), read, written


@pytest.mark.parametrize("exists", [True, False], ids=["existing file", "new file"])
@pytest.mark.parametrize("mode", VALID_MODES)
def test_a_valid_mode_does_what_open_does(tmp_path, mode, exists):
    data = "new" if "b" not in mode else b"new"
    mine, theirs = tmp_path / "mine", tmp_path / "theirs"
    if exists:
        mine.write_bytes(b"old")
        theirs.write_bytes(b"old")

    def python_side():
        try:
            with open(theirs, mode) as f:
                read = f.read() if f.readable() else "unreadable"
                written = f.write(data) if f.writable() else "unwritable"
                return ("text" if isinstance(f, io.TextIOBase) else "binary"), read, written
        except OSError as error:
            return type(error)

    async def torvane_side():
        try:
            opener = torvane.open(mine, mode)
        except ValueError as error:
            return error
        try:
            async with opener as f:
                assert isinstance(f, torvane.TextFile if "b" not in mode else torvane.BinaryFile)
                assert isinstance(f, torvane.File)
                return await outcome(f, data)
        except OSError as error:
            return type(error)

    assert run(torvane_side()) == python_side()
    assert mine.exists() == theirs.exists()
    if theirs.exists():
        assert mine.read_bytes() == theirs.read_bytes()
