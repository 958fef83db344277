"""torvane.tempfile: temporary files and directories made on entry and gone on exit, in
binary and text modes, with the standard library's arguments."""

import asyncio
import concurrent.futures
import locale
import os
import pathlib
import shutil
import stat
import tempfile

import pytest

import torvane
from support import open_fds, run

pytestmark = pytest.mark.timeout(120)


def test_a_temporary_file_has_no_name_on_disk_and_is_gone_after_the_block(tmp_path):
    async def main():
        before = open_fds()
        async with torvane.tempfile.TemporaryFile(dir=tmp_path) as f:
            assert isinstance(f, torvane.BinaryFile)
            assert list(tmp_path.iterdir()) == []
            await f.write(b"one\ntwo\n")
            await f.seek(0)
            assert [line async for line in f] == [b"one\n", b"two\n"]
        assert open_fds() == before

    run(main())


@pytest.mark.parametrize("mode, data", [("w+b", b"bytes\n"), ("w+", "text é\n"), ("w+t", "€\n")])
@pytest.mark.parametrize("delete", [True, False])
def test_a_named_temporary_file_is_named_and_removed_unless_kept(tmp_path, mode, data, delete):
    async def main():
        async with torvane.tempfile.NamedTemporaryFile(mode, suffix=".tmp", prefix="pre-", dir=tmp_path,
                                                       delete=delete, encoding=None) as f:
            name = pathlib.Path(f.name)
            assert name.parent == tmp_path and name.name.startswith("pre-") and name.suffix == ".tmp"
            await f.write(data)
            await f.seek(0)
            assert await f.read() == data
            assert isinstance(f, torvane.TextFile if "b" not in mode else torvane.BinaryFile)
        return name

    name = run(main())
    assert name.exists() == (not delete)
    if not delete:
        expected = data if isinstance(data, bytes) else data.encode(locale.getencoding())
        assert name.read_bytes() == expected


def test_a_named_file_removed_inside_the_block_is_no_error(tmp_path):
    async def main():
        async with torvane.tempfile.NamedTemporaryFile(dir=tmp_path) as f:
            os.unlink(f.name)

    run(main())


def test_temporary_files_refuse_bad_arguments_before_making_anything(tmp_path):
    with pytest.raises(ValueError, match="invalid mode"):
        torvane.tempfile.TemporaryFile("w+q", dir=tmp_path)
    with pytest.raises(ValueError, match="binary mode doesn't take an encoding argument"):
        torvane.tempfile.NamedTemporaryFile("w+b", encoding="utf-8", dir=tmp_path)
    assert list(tmp_path.iterdir()) == []


def test_a_temporary_directory_is_removed_with_its_contents(tmp_path):
    async def main():
        async with torvane.tempfile.TemporaryDirectory(prefix="d-", dir=tmp_path) as folder:
            assert os.path.isdir(folder) and os.path.basename(folder).startswith("d-")
            async with torvane.open(os.path.join(folder, "inner"), "w") as f:
                await f.write("x")
            os.mkdir(os.path.join(folder, "sub"))
        return folder

    folder = run(main())
    assert not os.path.exists(folder)
    assert list(tmp_path.iterdir()) == []


def test_a_missing_directory_for_temporary_files_raises_file_not_found(tmp_path):
    async def main():
        with pytest.raises(FileNotFoundError):
            async with torvane.tempfile.TemporaryFile(dir=tmp_path / "missing"):
                pass

    run(main())


def test_made_as_tempfile_makes_them(tmp_path, monkeypatch):
    """Names, places and permissions as tempfile's own: prefix, eight letters of tempfile's,
    suffix; an absolute path for a relative dir; 0o600 files and 0o700 directories."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "sub").mkdir()

    def described(path):
        name = os.path.basename(path)
        middle = name[len("pre-"): -len(".x")]
        return (os.path.isabs(path), os.path.dirname(path), name.startswith("pre-"), name.endswith(".x"),
                len(middle), set(middle) <= set("abcdefghijklmnopqrstuvwxyz0123456789_"),
                stat.S_IMODE(os.lstat(path).st_mode))  # fmt: skip

    with tempfile.NamedTemporaryFile(prefix="pre-", suffix=".x", dir="sub") as f:
        expected_file = described(f.name)
    with tempfile.TemporaryDirectory(prefix="pre-", suffix=".x", dir="sub") as folder:
        expected_folder = described(folder)

    async def main():
        async with torvane.tempfile.NamedTemporaryFile(prefix="pre-", suffix=".x", dir="sub") as f:
            actual_file = described(f.name)
        async with torvane.tempfile.TemporaryDirectory(prefix="pre-", suffix=".x", dir="sub") as folder:
            actual_folder = described(folder)
        return actual_file, actual_folder

    assert run(main()) == (expected_file, expected_folder)
    assert os.listdir(tmp_path / "sub") == []


class NoExecutor(concurrent.futures.ThreadPoolExecutor):
    def submit(self, *arguments, **keywords):
        raise AssertionError("the loop's executor was used")


def test_made_and_removed_without_the_loops_executor_or_blocking_calls(tmp_path, monkeypatch):
    """Files and directories are made and removed through torvane.os's path: neither
    tempfile.mkstemp and mkdtemp, os.unlink and shutil.rmtree on the loop's thread, nor the
    loop's executor."""
    tempfile.gettempdir()  # its first call probes the directory; not under test

    def refused(*arguments, **keywords):
        raise AssertionError("a blocking call on the loop's thread")

    for module, name in ((tempfile, "mkstemp"), (tempfile, "mkdtemp"), (os, "unlink"), (os, "remove"),
                         (os, "rmdir"), (shutil, "rmtree"), (os, "open"), (os, "mkdir")):  # fmt: skip
        monkeypatch.setattr(module, name, refused)

    async def main():
        asyncio.get_running_loop().set_default_executor(NoExecutor())
        async with torvane.tempfile.TemporaryDirectory(dir=tmp_path) as folder:
            async with torvane.tempfile.NamedTemporaryFile(dir=folder, delete=False) as f:
                await f.write(b"kept until the directory goes")
            async with torvane.tempfile.NamedTemporaryFile("w+", dir=folder, encoding="utf-8") as g:
                await g.write("gone with the block")
            async with torvane.tempfile.TemporaryFile(dir=folder) as h:
                await h.write(b"no name")
            async with torvane.tempfile.SpooledTemporaryFile(4, dir=folder) as s:
                await s.write(b"rolled over")
                assert s._rolled
            await torvane.os.mkdir(os.path.join(folder, "sub"))
            async with torvane.open(os.path.join(folder, "sub", "inner"), "wb") as inner:
                await inner.write(b"x")
            assert sorted(await torvane.os.listdir(folder)) == sorted([os.path.basename(f.name), "sub"])

    run(main())
    monkeypatch.undo()
    assert os.listdir(tmp_path) == []


def test_a_creation_cancelled_leaves_nothing_behind(tmp_path):
    """Cancelled while its file is being made (the worker's open still runs), an entry leaves
    no file and no descriptor, whenever the cancellation lands."""

    async def enter(make):
        async with make(dir=tmp_path):
            await asyncio.sleep(10)

    async def main():
        before = open_fds()
        for make in (torvane.tempfile.NamedTemporaryFile, torvane.tempfile.TemporaryFile) * 20:
            task = asyncio.ensure_future(enter(make))
            await asyncio.sleep(0)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        for _ in range(100):  # the late creations are closed and removed as they come
            if not os.listdir(tmp_path) and open_fds() == before:
                break
            await asyncio.sleep(0.01)
        assert os.listdir(tmp_path) == []
        assert open_fds() == before

    run(main())


def test_delete_false_and_delete_on_close_false(tmp_path):
    async def main():
        async with torvane.tempfile.TemporaryDirectory(dir=tmp_path, delete=False) as kept:
            pass
        async with torvane.tempfile.NamedTemporaryFile(dir=tmp_path, delete_on_close=False) as f:
            await f.write(b"reopened")
            await f.close()
            # Closed inside the block, the file stays there to be opened again by its name.
            assert await torvane.read_file(f.name) == b"reopened"
        return kept, f.name

    kept, name = run(main())
    assert os.path.isdir(kept)
    assert not os.path.exists(name)


def test_cleanup_removes_links_not_what_they_lead_to(tmp_path):
    """As shutil.rmtree: a directory's tree goes, links themselves and not what they lead to."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "precious").write_bytes(b"x")

    def fill(folder):
        os.makedirs(os.path.join(folder, "a", "b", "c"))
        os.symlink(outside, os.path.join(folder, "a", "to-outside"))
        os.symlink(outside / "precious", os.path.join(folder, "to-precious"))
        os.mkfifo(os.path.join(folder, "a", "b", "fifo"))
        pathlib.Path(folder, "a", "b", "c", "file").write_bytes(b"y")

    async def main():
        async with torvane.tempfile.TemporaryDirectory(dir=tmp_path) as folder:
            fill(folder)
        return folder

    folder = run(main())
    assert not os.path.lexists(folder)
    assert os.listdir(tmp_path) == ["outside"] and os.listdir(outside) == ["precious"]


# Steps on a spooled file of max_size 16, run by tempfile.SpooledTemporaryFile and by
# torvane's: (method, arguments); "rolled" asks whether the data is on disk yet.
SPOOLED_SCRIPTS = {
    "stays-in-memory": ("w+b", [("write", (b"0123456789",)), ("rolled", ()), ("seek", (2,)), ("read", (3,)),
                                ("tell", ()), ("truncate", ()), ("seek", (0,)), ("read", ())]),
    "rolls-over-past-max_size": ("w+b", [("write", (b"0123456789",)), ("seek", (4,)), ("write", (b"x" * 13,)),
                                         ("rolled", ()), ("tell", ()), ("seek", (0,)), ("read", ()), ("name-type", ())]),
    "truncate-past-max_size-rolls-over": ("w+b", [("write", (b"abc",)), ("truncate", (40,)), ("rolled", ()),
                                                  ("seek", (0, 2)), ("seek", (0,)), ("read", ())]),
    "rollover-keeps-the-position": ("w+b", [("write", (b"abcdef",)), ("seek", (2,)), ("rollover", ()), ("rolled", ()),
                                            ("tell", ()), ("read", ()), ("mode", ())]),
    "lines": ("w+b", [("writelines", ([b"a\n", b"b\n", b"c"],)), ("seek", (0,)), ("readline", ()),
                      ("readlines", ())]),
    "text-in-memory": ("w+", [("write", ("é\nline\n",)), ("seek", (0,)), ("readline", ()), ("read", ()),
                              ("mode", ()), ("encoding", ()), ("rolled", ())]),
    "text-rolls-over-after-a-read": ("w+", [("write", ("éé\nnext\n",)), ("seek", (0,)), ("read", (1,)),
                                            ("rollover", ()), ("read", ()), ("seek", (0,)), ("read", ())]),
    "text-past-max_size": ("w+", [("write", ("x" * 20 + "\n",)), ("rolled", ()), ("seek", (0,)), ("read", ()),
                                  ("newlines", ())]),
    "closed": ("w+b", [("write", (b"x",)), ("close", ()), ("closed", ()), ("write", (b"y",))]),
}


def spooled_step(f, method, arguments):
    try:
        if method == "rolled":
            return ("returned", f._rolled)
        if method == "name-type":
            return ("returned", type(f.name).__name__)
        if method in ("mode", "encoding", "newlines", "closed"):
            return ("returned", getattr(f, method))
        value = getattr(f, method)(*arguments)
        if asyncio.iscoroutine(value):
            value = asyncio.get_event_loop().run_until_complete(value)
        return ("returned", value)
    except Exception as error:  # the comparison is the test
        return ("raised", type(error).__name__)


@pytest.mark.parametrize(("mode", "script"), SPOOLED_SCRIPTS.values(), ids=SPOOLED_SCRIPTS.keys())
def test_spooled_file_as_tempfile(tmp_path, mode, script):
    text = {} if "b" in mode else {"encoding": "utf-8"}
    with tempfile.SpooledTemporaryFile(16, mode, dir=tmp_path, **text) as f:
        expected = [spooled_step(f, method, arguments) for method, arguments in script]
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        entered = torvane.tempfile.SpooledTemporaryFile(16, mode, dir=tmp_path, **text)
        g = loop.run_until_complete(entered.__aenter__())
        actual = [spooled_step(g, method, arguments) for method, arguments in script]
        loop.run_until_complete(entered.__aexit__(None, None, None))
    finally:
        asyncio.set_event_loop(None)
        loop.close()
    assert actual == expected
    assert os.listdir(tmp_path) == []
