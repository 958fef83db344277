"""fsync() and fdatasync(): the native methods and the package's files, resolved through the
file's port while the event loop keeps running, failing as os.fsync and os.fdatasync do."""

import asyncio
import os

import pytest
from _torvane import AsyncFile

import torvane
from support import pattern, run

pytestmark = pytest.mark.timeout(120)

METHODS = ["fsync", "fdatasync"]
SYSTEM_CALLS = {"fsync": os.fsync, "fdatasync": os.fdatasync}


async def open_kind(kind: str, path: str):
    if kind == "native":
        return AsyncFile(path, "r+b")
    if kind == "binary":
        return await torvane.open(path, "r+b")
    return await torvane.open(path, "r+", encoding="latin-1", newline="")


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kind", ["native", "binary", "text"])
def test_resolves_with_none_and_the_data_is_there(make_file, kind, method):
    path = make_file(b"")
    data = pattern(1 << 20)

    async def main():
        f = await open_kind(kind, path)
        try:
            await f.write(data if kind != "text" else data.decode("latin-1"))
            assert await getattr(f, method)() is None
        finally:
            await f.close()

    run(main())
    with open(path, "rb") as check:
        assert check.read() == data


@pytest.mark.parametrize("method", METHODS)
def test_text_file_writes_what_it_held_back_first(make_file, method):
    """A text file's fsync covers the text it was still holding: it is written before the
    flush, so a reader of the file finds it without a close."""
    path = make_file(b"")

    async def main():
        async with torvane.open(path, "w", encoding="utf-8") as f:
            await f.write("held back")
            await getattr(f, method)()
            with open(path, encoding="utf-8") as check:
                assert check.read() == "held back"

    run(main())


@pytest.mark.parametrize("method", METHODS)
def test_loop_keeps_running_while_the_flush_is_pending(make_file, method):
    """A ticker task counts its turns; the turns it gets between the call and the end of the
    await are the loop's proof that it was not blocked by the flush. A flush made on the
    loop's thread is over when the call returns and its future is already done: the ticker
    then gets no turn at all."""
    path = make_file(b"")
    data = pattern(16 << 20)

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        async with torvane.open(path, "r+b") as f:
            await f.write(data)
            task = asyncio.create_task(ticker())
            await asyncio.sleep(0)
            before = ticks
            await getattr(f, method)()
            during = ticks - before
            task.cancel()
        return during

    assert run(main()) > 0


@pytest.mark.parametrize("method", METHODS)
def test_failure_is_the_system_calls(method):
    """A pipe cannot be flushed: the future fails with the OSError os.fsync raises there."""
    read_end, write_end = os.pipe()
    try:
        with pytest.raises(OSError) as expected:
            SYSTEM_CALLS[method](read_end)

        async def main():
            async with torvane.open(read_end, "rb", closefd=False) as f:
                with pytest.raises(OSError) as raised:
                    await getattr(f, method)()
                return raised.value

        error = run(main())
        assert type(error) is type(expected.value)
        assert error.errno == expected.value.errno
        assert error.strerror == expected.value.strerror
    finally:
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("kind", ["native", "binary", "text"])
def test_closed_file_is_refused(make_file, kind, method):
    path = make_file(b"x")

    async def main():
        f = await open_kind(kind, path)
        await f.close()
        with pytest.raises(ValueError):
            await getattr(f, method)()

    run(main())
