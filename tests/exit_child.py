"""A process for the exit tests: `python exit_child.py SCENARIO PATH`.

Each scenario ends the process its own way (files left open, writes in flight, daemon threads
busy, a subinterpreter, descriptors exhausted at load); the tests judge the file at PATH,
the exit status and what stderr holds."""

import asyncio
import gc
import os
import sys
import threading
import time

SCENARIOS = {}
PIECES = 16
PIECE = 1 << 20


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


def pieces():
    return [bytes([65 + i]) * PIECE for i in range(PIECES)]


@scenario
def text_left_open(path):
    # Held back in the text file when the interpreter exits.
    import torvane

    async def main():
        global kept
        kept = await torvane.open(path, "w")
        await kept.write("left open\n")

    asyncio.run(main())


@scenario
def binary_left_open_with_writes_in_flight(path):
    import torvane

    async def main():
        global kept
        f = await torvane.open(path, "wb")
        kept = (f, [f.write(piece) for piece in pieces()])  # never awaited

    asyncio.run(main())


@scenario
def cleanup_with_writes_in_flight(path):
    # Into a FIFO whose reader starts late, so that the writes still wait when cleanup()
    # runs; the reader copies what comes to PATH.
    import torvane

    fifo = f"{path}.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)

    def copy_late():
        time.sleep(0.3)
        os.set_blocking(reader, True)
        with open(path, "wb") as out:
            while data := os.read(reader, 1 << 16):
                out.write(data)

    copier = threading.Thread(target=copy_late)
    copier.start()

    async def main():
        f = await torvane.open(fifo, "r+b")
        # One write: several in flight on a pipe would interleave their pieces.
        write = f.write(b"".join(pieces()))
        torvane.cleanup()
        # It settles with its count, not cancelled.
        count = await asyncio.wait_for(write, 30)
        assert count == PIECES * PIECE, count

    asyncio.run(main())
    copier.join(30)


@scenario
def subinterpreter_import(path):
    import _torvane

    outcome = run_in_legacy_subinterpreter("import _torvane")
    print(f"subinterpreter: {outcome}", file=sys.stderr)

    async def main():
        f = _torvane.AsyncFile(path, "w")
        await f.write(b"main interpreter")
        await f.close()

    asyncio.run(main())


def run_in_legacy_subinterpreter(code):
    """Runs `code` in a subinterpreter that shares the main interpreter's way of loading
    extensions (the legacy configuration); what it raised, as text, or "ok"."""
    try:
        import _interpreters  # 3.13

        interpreter = _interpreters.create("legacy")
        try:
            failure = _interpreters.exec(interpreter, code)
        finally:
            _interpreters.destroy(interpreter)
        return "ok" if failure is None else f"{failure.type.__name__}: {failure.msg}"
    except ImportError:
        pass
    try:
        import _xxsubinterpreters  # 3.12

        interpreter = _xxsubinterpreters.create(isolated=False)
        try:
            _xxsubinterpreters.run_string(interpreter, code)
        except _xxsubinterpreters.RunFailedError as error:
            return str(error)
        finally:
            _xxsubinterpreters.destroy(interpreter)
        return "ok"
    except ImportError:
        pass
    import _testcapi  # Py_NewInterpreter: a legacy subinterpreter

    return "ok" if _testcapi.run_in_subinterp(code) == 0 else "failed"


@scenario
def descriptors_short_at_load(path):
    # Every descriptor taken but one, which loading the module itself uses: the engine finds
    # none when it starts.
    taken = []
    try:
        while True:
            taken.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    os.close(taken.pop())
    import _torvane

    for fd in taken:
        os.close(fd)

    async def main():
        f = _torvane.AsyncFile(path, "w")
        await f.write(b"started on the next open")
        await f.close()

    asyncio.run(main())


@scenario
def daemon_threads_busy_at_exit(path):
    import torvane

    async def churn(index):
        name = f"{path}.{index}"
        while True:
            async with torvane.open(name, "wb") as f:
                await f.write(b"x" * 100_000)
            async with torvane.open(name, "rb") as f:
                await f.read()

    for index in range(3):
        threading.Thread(target=asyncio.run, args=(churn(index),), daemon=True).start()
    time.sleep(0.3)


async def read_a_fifo(path):
    # PATH is a FIFO nobody writes: the read never ends by itself.
    import torvane

    f = await torvane.open(path, "r+b")
    print("reading", flush=True)
    await f.read(100)


@scenario
def read_pending_at_exit(path):
    # The task that awaits the read is left pending on a loop that is never closed.
    loop = asyncio.new_event_loop()
    loop.create_task(read_a_fifo(path))
    loop.run_until_complete(asyncio.sleep(0.1))


@scenario
def interrupted_during_a_read(path):
    # The test sends SIGINT once the read waits; KeyboardInterrupt ends the program.
    asyncio.new_event_loop().run_until_complete(read_a_fifo(path))


if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2])
    gc.collect()
