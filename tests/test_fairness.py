"""Operations that finish on the spot must not starve the rest of the loop."""

import asyncio
import json
import subprocess
import sys
from pathlib import Path

import pytest

from _torvane import AsyncFile

from support import pattern, run

TWO_LOOPS_CHILD = str(Path(__file__).with_name("two_loops_child.py"))


def test_a_loop_of_cached_reads_lets_other_tasks_run(make_file):
    data = pattern(1 << 20)
    path = make_file(data)

    async def main():
        f = AsyncFile(path)
        await f.read()  # cached from here on
        other_turns = 0
        stop = False

        async def other():
            nonlocal other_turns
            while not stop:
                other_turns += 1
                await asyncio.sleep(0)

        task = asyncio.create_task(other())
        await asyncio.sleep(0)
        turns_before = other_turns
        for i in range(2000):
            offset = (i * 4096) % len(data)
            assert await f.read_at(offset, 4096) == data[offset:offset + 4096]
        turns_during = other_turns - turns_before
        stop = True
        await task
        await f.close()
        return turns_during

    # Without a budget the reading coroutine never yields and the other task runs 0 times.
    assert run(main()) >= 20


def test_deferred_results_skip_futures_cancelled_meanwhile(make_file):
    path = make_file(pattern(1 << 16))

    async def main():
        f = AsyncFile(path)
        await f.read()
        futures = [f.read_at(0, 4096) for _ in range(200)]
        pending = [fut for fut in futures if not fut.done()]
        assert pending, "past the budget, results are settled on the next turn"
        for fut in pending:
            fut.cancel()
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        for fut in futures:
            assert fut.cancelled() or fut.result() == pattern(1 << 16)[:4096]
        await f.close()

    loop_errors = []

    async def checked():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: loop_errors.append(ctx))
        await main()

    run(checked())
    assert loop_errors == []


@pytest.mark.parametrize("count", [1, 300, 2000])
def test_every_result_arrives_once_and_in_issue_order(make_file, count):
    data = pattern(1 << 16)
    path = make_file(data)

    async def main():
        f = AsyncFile(path)
        await f.read()
        settled = []
        futures = []
        for i in range(count):
            offset = (i * 4096) % len(data)
            fut = f.read_at(offset, 4096)
            fut.add_done_callback(lambda _, i=i: settled.append(i))
            futures.append((offset, fut))
        for offset, fut in futures:
            assert await fut == data[offset:offset + 4096]
        await asyncio.sleep(0)  # the last done callbacks
        await f.close()
        return settled

    assert run(main()) == list(range(count))


@pytest.mark.parametrize("operation", ["large write", "large read"])
def test_completions_reach_a_loop_kept_busy_by_cached_reads(make_file, operation):
    # Writes and reads above buffer_size complete on the completion thread, which needs the
    # interpreter lock to hand their results over. A loop busy with cached reads holds that
    # lock nearly all the time; without a hand-over each such result waited for as long as
    # the readers kept going (up to seconds). The deadline only catches that starvation.
    data = pattern(4 << 20)
    path = make_file(data)
    out = make_file(name="out.bin")

    async def main():
        f = AsyncFile(path)
        await f.read()  # cached from here on
        g = AsyncFile(out, "wb")
        done = False

        async def reader(k):
            offset = k * 4096
            while not done:
                assert await f.read_at(offset, 4096) == data[offset:offset + 4096]
                offset = (offset + 7 * 65536) % (len(data) - 4096)

        readers = [asyncio.create_task(reader(k)) for k in range(16)]
        await asyncio.sleep(0)
        finished = 0
        deadline = asyncio.get_running_loop().time() + 10
        while finished < 50 and asyncio.get_running_loop().time() < deadline:
            if operation == "large write":
                assert await g.write(b"w" * (128 << 10)) == 128 << 10
            else:
                assert await f.read_at(1 << 20, 1 << 20) == data[1 << 20:2 << 20]
            finished += 1
        done = True
        await asyncio.gather(*readers)
        await f.close()
        await g.close()
        return finished

    assert run(main()) == 50


@pytest.mark.parametrize("operation", [
    lambda f: f.read(),                   # at the end of the file
    lambda f: f.read_at(100, 10),         # past the end
    lambda f: f.readinto(bytearray(8)),   # at the end
    lambda f: f.write(b""),
    lambda f: f.seek(0, 2),
    lambda f: f.tell(),
    lambda f: f.truncate(10),
    lambda f: f.flush(),
    lambda f: f.read_at(-1, 1),           # refused
    lambda f: f.seek(0, 7),               # refused
], ids=["read_at_eof", "read_at_past_end", "readinto_at_eof", "empty_write", "seek", "tell", "truncate",
        "flush", "negative_offset", "bad_whence"])
def test_awaiting_futures_that_are_already_done_lets_timeouts_fire(make_file, operation):
    # A coroutine polling at the end of a file never suspends on its own: each future is done
    # when it is returned. The loop must still get its turns, so that wait_for's timeout fires.
    path = make_file(pattern(10))
    polls = 0

    async def poll(f):
        nonlocal polls
        for polls in range(1, 2_000_000):
            try:
                await operation(f)
            except (ValueError, OSError):
                pass

    async def main():
        f = AsyncFile(path, "r+")
        await f.seek(0, 2)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(poll(f), 0.05)
        await f.close()

    run(main())
    assert polls < 2_000_000


def test_loops_of_two_threads_both_read_while_the_other_does(make_file):
    # Each loop thread finishes its cached reads on the spot and lets go of the interpreter
    # lock only for an instant per turn. The other thread, woken each time to find the lock
    # taken again, used to start its wait over and go without a turn for hundreds of
    # milliseconds: one loop read at full speed and the other almost nothing (a thousandth of
    # it, seen on an otherwise idle machine). Each round gets fresh loops; every round must
    # share out the reads. The child runs with a deadline: a hang fails the test.
    path = make_file(pattern(8 << 20))
    done = subprocess.run([sys.executable, TWO_LOOPS_CHILD, path, "4", "0.3"], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    for slower, faster in (sorted(counts) for counts in json.loads(done.stdout.splitlines()[-1])):
        assert slower >= faster / 5, f"one loop read {slower} blocks while the other read {faster}"
