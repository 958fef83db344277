"""A process for the fairness test of loops on two threads: `python two_loops_child.py DATA_FILE
ROUNDS SECONDS`.

Each round starts two threads, each running an event loop whose 64 tasks read 4 KiB blocks
of DATA_FILE (in the page cache) at random offsets through a file of their own. Once both
loops have warmed up they count the reads they finish from the same moment until the same
deadline, SECONDS later. The
last line of standard output is a JSON list of the two loops' read counts for each round.
"""

import asyncio
import json
import random
import sys
import threading
import time

from _torvane import AsyncFile

BLOCK = 4096
TASKS = 64


def run_round(path, seconds):
    counts = [0, 0]
    deadline = None

    def set_deadline():
        nonlocal deadline
        deadline = time.monotonic() + seconds

    # Its action runs once both loops are there, before either goes on: one deadline for both.
    started = threading.Barrier(2, action=set_deadline, timeout=60)

    async def one_loop(k):
        f = AsyncFile(path)
        size = len(await f.read())  # cached from here on
        last = size // BLOCK - 1

        async def reader(seed):
            rng = random.Random(seed)
            while deadline is None or time.monotonic() < deadline:
                offset = rng.randint(0, last) * BLOCK
                assert len(await f.read_at(offset, BLOCK)) == BLOCK
                if deadline is not None and time.monotonic() < deadline:
                    counts[k] += 1

        tasks = [asyncio.create_task(reader(k * TASKS + i)) for i in range(TASKS)]
        await asyncio.sleep(0.05)  # warm up, as far as the other loop lets this one
        started.wait()  # blocks this loop, as a harness would
        await asyncio.gather(*tasks)
        await f.close()

    threads = [threading.Thread(target=asyncio.run, args=(one_loop(k),)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return counts


def main():
    path, rounds, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    print(json.dumps([run_round(path, seconds) for _ in range(rounds)]))


if __name__ == "__main__":
    main()
