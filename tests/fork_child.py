"""A process that forks while torvane runs: `python fork_child.py SCENARIO DATA_FILE`.

The process (the parent) opens DATA_FILE with _torvane, forks or starts a fork-based
multiprocessing pool as the scenario says, then reads again itself, and prints what the parent
and its children saw as one JSON object on its last line. DATA_FILE holds support.pattern().
"""

import asyncio
import json
import multiprocessing
import os
import signal
import sys
import time
import warnings

import _torvane

from support import pattern

SCENARIOS = {}


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


async def read_at(path, offset, size):
    f = _torvane.AsyncFile(path, "rb")
    try:
        return await f.read_at(offset, size)
    finally:
        await f.close()


def correct_read(path, offset, size):
    """Whether a fresh file's read at `offset` returns the file's bytes there."""
    return asyncio.run(read_at(path, offset, size)) == pattern(offset + size)[offset:]


def in_child(path, body):
    """Forks; the child runs body(path) and ends with status 0 when it returns True (1 when
    False, 2 when it raised), through sys.exit so that exit hooks run (and so does the
    caller's code on the way out: callers clean up after in_child returns, never in a
    `finally` around it). Returns the status."""
    # Python 3.12 and later warn on stderr that forking a multi-threaded process may deadlock
    # the child; forking while the engine's threads run is what these scenarios test.
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        try:
            ok = body(path)
        except BaseException as error:  # reported through the status and stderr
            print(f"child: {error!r}", file=sys.stderr, flush=True)
            sys.exit(2)
        sys.exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


@scenario
def idle_child(path):
    return {"child": in_child(path, lambda _: True)}


@scenario
def child_reads(path):
    def body(path):
        return correct_read(path, 4096, 4096) and correct_read(path, 1 << 20, 1 << 20)
    return {"child": in_child(path, body)}


@scenario
def child_writes_and_reads_back(path):
    copy = path + ".child"

    async def write_then_read(path):
        f = _torvane.AsyncFile(copy, "w+b")
        data = pattern(256 << 10, seed=3)
        written = await f.write(data)
        back = await f.read_at(0, len(data))
        await f.close()
        return written == len(data) and back == data

    status = in_child(path, lambda p: asyncio.run(write_then_read(p)))
    os.unlink(copy)
    return {"child": status}


@scenario
def inherited_file_in_child(path):
    async def parent():
        f = _torvane.AsyncFile(path, "rb")

        def body(_):
            # The parent's file object, copied into the child: not open there.
            async def use():
                try:
                    await f.read_at(0, 16)
                except ValueError as error:
                    refused = str(error)
                else:
                    refused = None
                return refused == "File not open." and await f.close() is None
            return asyncio.run(use())

        status = in_child(path, body)
        still_reads = await f.read_at(0, 16) == pattern(16)
        await f.close()
        return {"child": status, "parent_file_still_reads": still_reads}
    return asyncio.run(parent())


@scenario
def fork_with_reads_in_flight(path):
    async def parent():
        f = _torvane.AsyncFile(path, "rb")
        pending = [f.read_at(i << 20, 1 << 20) for i in range(8)]
        status = in_child(path, lambda p: correct_read(p, 0, 1 << 20))
        results = await asyncio.gather(*pending)
        await f.close()
        whole = all(data == pattern((i + 1) << 20)[i << 20:] for i, data in enumerate(results))
        return {"child": status, "parent_reads_whole": whole}
    return asyncio.run(parent())


@scenario
def child_gets_console_events_of_its_own(path):
    def body(path):
        correct_read(path, 0, 4096)  # the child's engine starts, and takes the signals again
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            pass
        try:
            asyncio.run(read_at(path, 0, 16))
        except KeyboardInterrupt as error:
            return error.args == ("interrupted",)
        return False
    return {"child": in_child(path, body)}


def pool_task(args):
    path, offset = args
    return correct_read(path, offset, 4096)


@scenario
def multiprocessing_pool(path):
    async def parent():
        f = _torvane.AsyncFile(path, "rb")
        pending = f.read_at(0, 1 << 20)
        with multiprocessing.get_context("fork").Pool(4) as pool:
            answers = pool.map(pool_task, [(path, i * 4096) for i in range(64)])
        whole = await pending == pattern(1 << 20)
        await f.close()
        return {"workers_read": sum(answers), "parent_read_in_flight": whole}
    return asyncio.run(parent())


if __name__ == "__main__":
    name, data_file = sys.argv[1:]
    assert correct_read(data_file, 0, 4096)  # the engine runs before the fork
    facts = SCENARIOS[name](data_file)
    # The parent's engine is untouched by whatever the children did.
    facts["parent_after"] = correct_read(data_file, 12345, 1 << 20)
    print(json.dumps(facts), flush=True)
