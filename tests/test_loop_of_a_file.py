"""A file belongs to the event loop it was opened on: a call from the thread of another loop
fails at once with RuntimeError, before anything is issued, so that nothing is done that its
caller is never told of."""

import asyncio
import os
import threading

import pytest
from _torvane import AsyncFile

import torvane
from support import pattern, run

DEADLINE = 30.0  # seconds for the other loop's thread

SIZE = 4096

CALLS = {
    "read": lambda f: f.read(10),
    "read_at": lambda f: f.read_at(0, 10),
    "readinto": lambda f: f.readinto(bytearray(10)),
    "write": lambda f: f.write(b"other loop"),
    "write_at": lambda f: f.write_at(100, b"other loop"),
    "seek": lambda f: f.seek(7),
    "tell": lambda f: f.tell(),
    "truncate": lambda f: f.truncate(1),
    "flush": lambda f: f.flush(),
    "readline": lambda f: f.readline(),
    "fsync": lambda f: f.fsync(),
    "fdatasync": lambda f: f.fdatasync(),
    "close": lambda f: f.close(),
}


def on_another_loop(coroutine_function):
    """Runs `coroutine_function()` on a new loop in a thread of its own; returns its result."""
    outcome = {}

    def thread_main():
        try:
            outcome["value"] = asyncio.run(coroutine_function())
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=thread_main)
    thread.start()
    thread.join(DEADLINE)
    assert not thread.is_alive(), "the other loop's thread did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_call_from_another_loop_fails_at_once_and_changes_nothing(make_file, name):
    data = pattern(SIZE)
    path = make_file(data)

    async def main():
        f = await torvane.open(path, "r+b")
        await f.seek(3)

        async def call_there():
            with pytest.raises(RuntimeError, match="another event loop"):
                result = CALLS[name](f)
                # The package's own methods are coroutines: refused at their first native call.
                if asyncio.iscoroutine(result):
                    await result

        await asyncio.to_thread(on_another_loop, call_there)
        # Still open, at the same position, and usable from its own loop.
        assert await f.tell() == 3
        assert await f.read(4) == data[3:7]
        await f.close()

    run(main())
    with open(path, "rb") as plain:
        assert plain.read() == data


def test_many_writes_from_another_loop_all_fail_and_none_lands(make_file):
    # More than one loop turn may settle on the spot: every call is refused, not only those
    # whose future would have waited.
    path = make_file(b"")

    async def main():
        f = AsyncFile(path, "r+")

        async def write_there():
            refused = 0
            for i in range(200):
                try:
                    await f.write_at(i * 8, b"12345678")
                except RuntimeError:
                    refused += 1
            return refused

        assert await asyncio.to_thread(on_another_loop, write_there) == 200
        await f.close()

    run(main())
    assert os.path.getsize(path) == 0


def test_a_thread_without_a_loop_may_still_issue_on_the_file_loop(make_file):
    # No loop runs there, so no loop is the wrong one: the future is the file's, as before.
    path = make_file(b"abcdef")

    async def main():
        f = AsyncFile(path)
        future = await asyncio.to_thread(f.read_at, 2, 3)
        assert await future == b"cde"
        await f.close()

    run(main())
