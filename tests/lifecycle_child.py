"""A process for the lifecycle tests: `python lifecycle_child.py SCENARIO DATA_FILE`.

Each scenario drives _torvane through one way of letting go of its resources (cleanup(), a
console event, the end of the process) and reports what it saw as one JSON object on the last
line of standard output; the exit scenarios are judged by their exit status and stderr.
"""

import asyncio
import json
import os
import signal
import sys
import threading
import time

from support import descriptor_numbers, descriptors_of, is_open, open_fds

SCENARIOS = {}
DATA_SIZE = 8 << 20  # the size of DATA_FILE, which the tests make


def scenario(function):
    SCENARIOS[function.__name__] = function
    return function


async def outcome(awaitable):
    """What awaiting gives, as text: the result's type and length, or the exception and args."""
    try:
        value = await awaitable
    except BaseException as error:  # KeyboardInterrupt included: it is an expected outcome here
        return f"{type(error).__name__}{error.args!r}"
    if isinstance(value, bytes):
        return f"bytes {len(value)}"
    return repr(value)


async def every_operation(f):
    """The outcome of each AsyncFile operation on `f`, by name."""
    return {
        "read": await outcome(f.read(4)),
        "read_at": await outcome(f.read_at(0, 4)),
        "readinto": await outcome(f.readinto(bytearray(4))),
        "write": await outcome(f.write(b"w")),
        "write_at": await outcome(f.write_at(0, b"w")),
        "seek": await outcome(f.seek(1)),
        "tell": await outcome(f.tell()),
        "truncate": await outcome(f.truncate(DATA_SIZE)),  # the size it has: changes nothing
        "flush": await outcome(f.flush()),
        "fileno": f.fileno(),
    }


def in_flight(f, count=8):
    """`count` reads of 1 MiB each, issued and left in flight."""
    return [f.read_at(i << 20, 1 << 20) for i in range(count)]


def report(**facts):
    print(json.dumps(facts), flush=True)


def make_fifo():
    import tempfile
    fifo = os.path.join(tempfile.mkdtemp(), "fifo")
    os.mkfifo(fifo)
    return fifo


def waiting_fifo_write(module):
    """Opens a new FIFO and starts a write of more than it holds, which nobody reads, so that
    it waits inside the provider (in a pool worker's system call) until something stops it.
    Returns the file and the write's future once the FIFO has taken the first bytes."""
    import fcntl
    import termios
    import time
    fifo = make_fifo()
    f = module.AsyncFile(fifo, "r+")
    write = f.write(b"x" * (1 << 20))
    watcher = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    held = bytearray(4)
    while fcntl.ioctl(watcher, termios.FIONREAD, held) == 0 and held == bytes(4):
        time.sleep(0.001)
    os.close(watcher)
    return f, write


# ---- cleanup() -----------------------------------------------------------------------------

@scenario
def cleanup_twice(path):
    import _torvane

    async def main():
        f = _torvane.AsyncFile(path, "r+")
        first = _torvane.cleanup()
        second = _torvane.cleanup()
        report(first=repr(first), second=repr(second), close=await outcome(f.close()),
               operations=await every_operation(f), config=_torvane.get_config()["buffer_size"])

    asyncio.run(main())


@scenario
def cleanup_before_any_file(path):
    import _torvane
    report(result=repr(_torvane.cleanup()), again=repr(_torvane.cleanup()))


@scenario
def cleanup_in_flight(path):
    import _torvane

    async def main():
        f = _torvane.AsyncFile(path, "r+")
        reads = in_flight(f)
        _torvane.cleanup()
        settled = await asyncio.wait_for(asyncio.gather(*(outcome(r) for r in reads)), timeout=10)
        report(reads=sorted(set(settled)), close=await outcome(f.close()),
               operations=await every_operation(f), descriptors_left=descriptors_of(path))

    asyncio.run(main())


@scenario
def let_go_of_a_waiting_fifo_write(path):
    """close() of the file (LET_GO=close) or cleanup() (LET_GO=cleanup) while a FIFO write
    waits for a reader that never comes."""
    import _torvane

    async def main():
        f, write = waiting_fifo_write(_torvane)
        let_go = await outcome(f.close()) if os.environ["LET_GO"] == "close" else repr(_torvane.cleanup())
        done, _ = await asyncio.wait([asyncio.ensure_future(outcome(write))], timeout=10)
        report(let_go=let_go, write=done.pop().result() if done else "unsettled")

    asyncio.run(main())


@scenario
def open_after_cleanup(path):
    import _torvane

    async def main():
        _torvane.cleanup()
        before = open_fds()
        facts = {"by_path": await opening(lambda: _torvane.AsyncFile(path, "r"))}
        for owns_fd in (False, True):
            fd = os.open(path, os.O_RDONLY)
            facts[f"owns_fd={owns_fd}"] = await opening(lambda: _torvane.AsyncFile(fd, "r", owns_fd))
            facts[f"owns_fd={owns_fd} closed"] = not is_open(fd)
            if is_open(fd):
                os.close(fd)
        facts["fds_unchanged"] = open_fds() == before
        # A refused open creates and truncates nothing, by path or by descriptor.
        fresh = path + ".fresh"
        for mode in ("x+b", "wb"):
            facts[f"{mode} new"] = await opening(lambda: _torvane.AsyncFile(fresh, mode))
        facts["wb existing"] = await opening(lambda: _torvane.AsyncFile(path, "wb"))
        fd = os.open(path, os.O_RDWR)
        facts["wb adopted"] = await opening(lambda: _torvane.AsyncFile(fd, "wb"))
        os.close(fd)
        facts["created"] = os.path.exists(fresh)
        facts["size"] = os.path.getsize(path)
        report(**facts)

    async def opening(make):
        try:
            make()
        except RuntimeError as error:
            return f"RuntimeError{error.args!r}"
        return "opened"

    asyncio.run(main())


# ---- console events ------------------------------------------------------------------------
# The signal scenarios print "ready" when the test may send the signal, unless they send it
# themselves.

def restore_default_before(how):
    """Lets the program take SIGINT and give it back to the default, as `how` says."""
    if how == "asyncio.run":
        asyncio.run(asyncio.sleep(0))  # its SIGINT handler comes and goes
    elif how == "add_signal_handler":
        async def take_and_give_back():
            loop = asyncio.get_running_loop()
            loop.add_signal_handler(signal.SIGINT, lambda: None)
            loop.remove_signal_handler(signal.SIGINT)
        asyncio.run(take_and_give_back())
    elif how == "signal.signal":
        signal.signal(signal.SIGINT, lambda number, frame: None)
        signal.signal(signal.SIGINT, signal.default_int_handler)


@scenario
def interrupt(path):
    """SIGINT sent to itself while its disposition is the default one, after the program took
    it and gave it back as BEFORE says (nothing, asyncio.run, add_signal_handler or
    signal.signal)."""
    import _torvane
    restore_default_before(os.environ.get("BEFORE", ""))

    loop = asyncio.new_event_loop()
    before = loop.run_until_complete(open_file(_torvane, path))
    main_thread_saw = None
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(100):  # KeyboardInterrupt comes within this second
            threading.Event().wait(0.01)
    except KeyboardInterrupt:
        main_thread_saw = "KeyboardInterrupt"

    async def after():
        opened_after = await open_file(_torvane, path)
        return {"opened before": await every_operation(before),
                "opened after": await every_operation(opened_after)}

    report(main_thread_saw=main_thread_saw, **loop.run_until_complete(after()))
    loop.close()


async def open_file(module, path):
    return module.AsyncFile(path, "r+")


async def still_working(module, path, files, reads):
    """What a program's own shutdown sees after the signal: the reads that were in flight, the
    descriptors of `files`, every operation on the first of them, and a file opened now."""
    settled = await asyncio.wait_for(asyncio.gather(*(outcome(r) for r in reads)), timeout=10)
    facts = {"reads": sorted(set(settled)), "descriptors": descriptors_of(path),
             "operations": await every_operation(files[0])}
    opened_now = module.AsyncFile(path, "r+")
    facts["new_file"] = [await outcome(opened_now.read_at(0, 4)), await outcome(opened_now.write_at(0, b"w"))]
    for f in files + [opened_now]:
        await f.close()
    return facts


@scenario
def own_handler(path):
    """SIGNAL taken by the program (HOW: signal.signal before or after the import, or
    loop.add_signal_handler); the test sends it after "ready". The handler starts a graceful
    shutdown that reads, writes and opens files."""
    signum = getattr(signal, os.environ["SIGNAL"])
    how = os.environ["HOW"]
    heard = threading.Event()
    if how == "signal before import":
        signal.signal(signum, lambda number, frame: heard.set())
    import _torvane

    async def main():
        if how == "signal after import":
            signal.signal(signum, lambda number, frame: heard.set())
        elif how == "add_signal_handler":
            asyncio.get_running_loop().add_signal_handler(signum, heard.set)
        files = [_torvane.AsyncFile(path, "r+") for _ in range(4)]
        reads = [r for f in files for r in in_flight(f, 2)]
        print("ready", flush=True)
        while not heard.is_set():
            await asyncio.sleep(0.01)
        report(**await still_working(_torvane, path, files, reads))

    asyncio.run(main())


@scenario
def interrupt_in_asyncio_run(path):
    """Ctrl+C (SIGINT from the test, after "ready") inside asyncio.run(): asyncio's own handler
    cancels the main task, whose finally block still uses its files."""
    import _torvane
    facts = {}

    async def main():
        files = [_torvane.AsyncFile(path, "r+")]
        reads = in_flight(files[0], 2)
        print("ready", flush=True)
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            facts["main_task"] = "cancelled"
            raise
        finally:
            facts.update(await still_working(_torvane, path, files, reads))

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        facts["asyncio.run"] = "KeyboardInterrupt"
    report(**facts)


@scenario
def close_event(path):
    """Files open, and reads in flight on others, when the test sends a signal after "ready".
    `path` is a directory: each of watched0 to watched3 is open in one AsyncFile, and around
    them, opened without torvane and kept open until the end, first_marker has a lower
    descriptor than theirs and last_marker a higher one. The reads go to IN_FLIGHT_FILE."""
    import resource

    import _torvane
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT's default action would dump one

    async def main():
        first = open(os.path.join(path, "first_marker"), "rb")
        watched = [_torvane.AsyncFile(os.path.join(path, f"watched{i}"), "r+") for i in range(4)]
        busy = [_torvane.AsyncFile(os.environ["IN_FLIGHT_FILE"], "r") for _ in range(2)]
        reads = [r for f in busy for r in in_flight(f, 4)]
        last = open(os.path.join(path, "last_marker"), "rb")
        theirs = [n for i in range(4) for n in descriptor_numbers(os.path.join(path, f"watched{i}"))]
        assert len(theirs) == 4 and first.fileno() < min(theirs) and max(theirs) < last.fileno()
        print("ready", flush=True)
        await asyncio.sleep(20)  # the signal ends the process in here
        print("survived", watched, reads, first, last)

    asyncio.run(main())


@scenario
def busy_until_signalled(path):
    """Two loops (the main thread's and another thread's) open, read, write and close files
    without pause, letting every error escape, until the test's signal ends the process."""
    import _torvane
    started = threading.Barrier(2)

    async def churn():
        files = [_torvane.AsyncFile(path, "r+") for _ in range(3)]
        started.wait()
        while True:
            extra = _torvane.AsyncFile(path, "r")
            await asyncio.gather(*(f.read_at(i << 20, 256 << 10) for i, f in enumerate(files)),
                                 files[0].write_at(DATA_SIZE - 4096, b"b" * 4096), extra.read(65536))
            await extra.close()

    threading.Thread(target=lambda: asyncio.run(churn())).start()

    async def main():
        task = asyncio.ensure_future(churn())
        await asyncio.sleep(0)
        print("ready", flush=True)
        await task

    asyncio.run(main())


@scenario
def set_signal_unchanged(path):
    """What signal.signal and _signal.signal say and do, before and after the import."""
    import _signal
    import inspect
    import traceback

    def noted(call):
        try:
            result = call()
        except BaseException as error:
            frames = len(traceback.extract_tb(error.__traceback__))
            return f"{type(error).__name__}{error.args!r} frames={frames}"
        return repr(result)

    def off_main_thread():
        seen = []
        thread = threading.Thread(target=lambda: seen.append(noted(lambda: signal.signal(signal.SIGTERM, handler))))
        thread.start()
        thread.join()
        return seen[0]

    def handler(number, frame):
        pass

    def facts():
        function = _signal.signal
        return {
            "repr": repr(function), "type": type(function).__name__, "name": function.__name__,
            "qualname": function.__qualname__, "module": function.__module__, "self": repr(function.__self__),
            "doc": function.__doc__, "text_signature": function.__text_signature__,
            "signature": str(inspect.signature(function)), "public_signature": str(inspect.signature(signal.signal)),
            "set": noted(lambda: signal.signal(signal.SIGTERM, handler)),
            "back": noted(lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL)),
            "raw_previous": noted(lambda: _signal.signal(signal.SIGINT, _signal.default_int_handler)),
            "enum_number": noted(lambda: signal.signal(signal.Signals.SIGHUP, signal.Handlers.SIG_DFL)),
            "kill": noted(lambda: signal.signal(signal.SIGKILL, handler)),
            "zero": noted(lambda: signal.signal(0, handler)),
            "not_callable": noted(lambda: signal.signal(signal.SIGTERM, 42)),
            "text_number": noted(lambda: signal.signal("15", signal.SIG_DFL)),
            "one_argument": noted(lambda: _signal.signal(signal.SIGTERM)),
            "three_arguments": noted(lambda: _signal.signal(signal.SIGTERM, handler, None)),
            "keyword": noted(lambda: _signal.signal(signalnum=signal.SIGTERM, handler=handler)),
            "off_main_thread": off_main_thread(),
        }

    original = _signal.signal
    before = facts()
    import _torvane
    after = facts()
    report(before=before, after=after, wrapped=_signal.signal is not original,
           engine=_torvane.get_backend_info()["backend"])


@scenario
def cleanup_after_a_loop_closed_with_deferred_results(path):
    """A loop ends with cached reads past its per-turn budget still unsettled; a second loop
    then reads on, and cleanup() lets go of what the first one left."""
    import _torvane
    left = []

    async def first():
        f = _torvane.AsyncFile(path, "r")
        await f.read_at(0, 4096)  # cached from here on
        left.extend(f.read_at(0, 4096) for _ in range(1000))
        f._close_impl()

    async def second():
        f = _torvane.AsyncFile(path, "r")
        data = await asyncio.gather(*(f.read_at(i * 4096, 4096) for i in range(1000)))
        await f.close()
        return data

    asyncio.run(first())
    unsettled = sum(not fut.done() for fut in left)
    data = asyncio.run(second())
    left.clear()
    report(unsettled_after_first_loop=unsettled > 0, second_loop_reads=sorted({len(d) for d in data}),
           cleanup=repr(_torvane.cleanup()))


# ---- the end of the process without cleanup() -----------------------------------------------

KEEP = []  # what start_io() started, alive until the interpreter clears this module


def start_io(module, path):
    """Opens a file and leaves reads and writes in flight on it."""
    f = module.AsyncFile(path, "r+")
    KEEP.append([f, in_flight(f, 4), [f.write_at(i << 20, b"x" * (1 << 20)) for i in range(4, 8)]])


@scenario
def exit_in_flight(path):
    import _torvane

    async def main():
        start_io(_torvane, path)
        sys.exit(7)

    asyncio.run(main())


@scenario
def exit_several_loops(path):
    import _torvane
    ready = threading.Barrier(4)

    def loop_thread():
        async def main():
            start_io(_torvane, path)
            ready.wait()
            await asyncio.sleep(0)

        asyncio.run(main())

    threads = [threading.Thread(target=loop_thread) for _ in range(3)]
    for t in threads:
        t.start()
    ready.wait()
    for t in threads:
        t.join()
    sys.exit(7)


@scenario
def exit_daemon_loop(path):
    """A loop in a daemon thread keeps opening, reading, writing and closing while the main
    thread exits."""
    import _torvane
    busy = threading.Event()

    async def churn():
        try:
            while True:
                f = _torvane.AsyncFile(path, "r+")
                operations = in_flight(f, 4) + [f.write_at(5 << 20, b"y" * 70000)]
                busy.set()
                await asyncio.gather(*operations, return_exceptions=True)
                await f.close()
        except RuntimeError:
            pass  # opening once the exit hook has stopped the engine

    threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()
    busy.wait()
    sys.exit(7)


@scenario
def exit_daemon_closing(path):
    """A loop in a daemon thread keeps closing files that have a write in flight, so that the
    interpreter often finalises while the thread waits inside close()."""
    import _torvane
    fifo = make_fifo()
    busy = threading.Event()

    async def churn():
        try:
            while True:
                f = _torvane.AsyncFile(fifo, "r+")
                write = f.write(b"x" * (1 << 20))  # more than the FIFO holds: in flight
                busy.set()
                await f.close()
                await asyncio.gather(write, return_exceptions=True)
        except RuntimeError:
            pass  # opening once the exit hook has stopped the engine

    threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()
    busy.wait()
    sys.exit(7)


class WakesWhileFinalising:
    """Sets `event` when the interpreter frees it, and gives the woken thread a moment to come
    back meanwhile."""

    def __init__(self, event):
        self.event = event

    def __del__(self):
        self.event.set()
        time.sleep(0.3)


def wake_while_finalising(event):
    """Sets `event` once the interpreter finalises: from a module of its own, freed when the
    interpreter takes the modules out of sys.modules. (This module's globals may never be
    freed: a daemon thread's frames still hold them.)"""
    import types
    module = types.ModuleType("_wakes_while_finalising")
    module.guest = WakesWhileFinalising(event)
    sys.modules[module.__name__] = module


@scenario
def exit_while_a_daemon_loop_waits_inside_a_call(path):
    """A daemon thread's loop is inside a native call or callback of _torvane that runs the
    loop's own Python code (WAIT_IN: create_future, called to make a read's future; call_soon,
    called to schedule the task's wake-up when the loop is handed the read's result), and that
    code waits, without the interpreter lock, until the interpreter finalises. Coming back,
    the thread is ended by the interpreter from inside that call."""
    import _torvane
    wait_in = os.environ["WAIT_IN"]
    inside = threading.Event()
    finalising = threading.Event()

    class WaitingLoop(asyncio.SelectorEventLoop):
        watched = None  # the future whose wait is to happen

        def create_future(self):
            if wait_in == "create_future" and self.watched == "next future":
                inside.set()
                finalising.wait()
            return super().create_future()

        def call_soon(self, callback, *args, **kwargs):
            if wait_in == "call_soon" and args and args[0] is self.watched:
                inside.set()
                finalising.wait()
            return super().call_soon(callback, *args, **kwargs)

    async def main():
        loop = asyncio.get_running_loop()
        f = _torvane.AsyncFile(path, "r")
        if wait_in == "create_future":
            loop.watched = "next future"
            await f.read_at(0, 4)
        else:
            read = f.read_at(0, 1 << 20)  # beyond the file's inline limit: through the port
            loop.watched = read
            await read

    loop = WaitingLoop()
    threading.Thread(target=lambda: loop.run_until_complete(main()), daemon=True).start()
    if not inside.wait(10):
        sys.exit("the daemon thread never got inside the call")
    wake_while_finalising(finalising)
    sys.exit(7)


@scenario
def exit_during_a_waiting_fifo_write(path):
    import _torvane

    async def main():
        KEEP.append(waiting_fifo_write(_torvane))
        sys.exit(7)

    asyncio.run(main())


@scenario
def exit_os_exit(path):
    import _torvane

    async def main():
        start_io(_torvane, path)
        sys.stdout.flush()
        os._exit(7)

    asyncio.run(main())


@scenario
def exit_by_exception(path):
    import _torvane

    async def main():
        start_io(_torvane, path)
        raise LookupError("escaped from main")

    asyncio.run(main())


@scenario
def exit_after_loop_closed(path):
    """Results arriving for a loop that was closed with reads in flight."""
    import _torvane

    async def main():
        start_io(_torvane, path)

    asyncio.run(main())
    threading.Event().wait(0.2)  # the results arrive for the closed loop meanwhile
    sys.exit(7)


@scenario
def exit_with_cleanup_at_exit(path):
    """The program registers cleanup() itself; the module's own exit hook then finds the
    engine stopped."""
    import atexit

    import _torvane
    atexit.register(_torvane.cleanup)

    async def main():
        start_io(_torvane, path)
        sys.exit(7)

    asyncio.run(main())


if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2])
