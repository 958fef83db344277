"""Package files dropped while open, or still open when the interpreter exits: what they held
back is written, they are closed, and a ResourceWarning says so, as io's files do."""

import asyncio
import gc
import warnings

import pytest

import torvane
from support import run


@pytest.mark.parametrize(
    "mode, data, expected",
    [
        ("w", "held back\n", b"held back\n"),
        ("a", "appended", b"startappended"),
        ("w", "é" * 10, "é".encode() * 10),
        ("wb", b"binary", b"binary"),
    ],
)
def test_a_file_dropped_while_open_writes_what_it_held_and_warns(make_file, mode, data, expected):
    path = make_file(b"start")

    async def main():
        files = [await torvane.open(path, mode)]
        await files[0].write(data)
        with pytest.warns(ResourceWarning, match="unclosed file") as caught:
            files.clear()
            gc.collect()
        assert len([w for w in caught if issubclass(w.category, ResourceWarning)]) == 1

    run(main())
    with open(path, "rb") as plain:
        assert plain.read() == expected


def test_a_closed_file_dropped_gives_no_warning(make_file):
    path = make_file(b"")

    async def main():
        for mode in ("w", "wb"):
            files = [await torvane.open(path, mode)]
            await files[0].close()
            with warnings.catch_warnings():
                warnings.simplefilter("error", ResourceWarning)
                files.clear()
                gc.collect()

    run(main())
