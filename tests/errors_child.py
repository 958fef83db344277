"""Child process of test_posix_errors.py: one failure that needs a process of its own, met by
Python's open() and by torvane.open on the same path, printed as one JSON line
{"python": [class, errno, filename], "torvane": [...]}.

    python errors_child.py too-many-open-files <path>
    python errors_child.py permission-denied <path>

too-many-open-files lowers RLIMIT_NOFILE and fills every free descriptor first;
permission-denied drops root's privileges (to nobody) when it has them, so that the file's
mode (no access at all) applies.
"""

import asyncio
import json
import os
import resource
import sys

import torvane


def describe(error):
    return [type(error).__name__, error.errno, error.filename]


async def torvane_side(path, mode):
    try:
        async with torvane.open(path, mode):
            pass
    except OSError as error:
        return describe(error)
    return None


def python_side(path, mode):
    try:
        open(path, mode).close()
    except OSError as error:
        return describe(error)
    return None


async def too_many_open_files(path):
    # The engine is started (and its descriptors made) before the limit bites.
    async with torvane.open(path, "rb"):
        pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    hoard = []
    try:
        while True:
            hoard.append(os.open(path, os.O_RDONLY))
    except OSError:
        pass
    mine = await torvane_side(path, "rb")
    theirs = python_side(path, "rb")
    for fd in hoard:
        os.close(fd)
    return {"python": theirs, "torvane": mine}


async def permission_denied(path):
    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    return {"python": python_side(path, "rb"), "torvane": await torvane_side(path, "rb")}


SCENARIOS = {"too-many-open-files": too_many_open_files, "permission-denied": permission_denied}

if __name__ == "__main__":
    print(json.dumps(asyncio.run(SCENARIOS[sys.argv[1]](sys.argv[2]))))
