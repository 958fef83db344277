"""Fixtures shared by the test modules."""

import pytest


@pytest.fixture
def make_file(tmp_path):
    """Creates a file under tmp_path holding `data` and returns its path as str."""
    counter = iter(range(1_000_000))

    def make(data: bytes = b"", name: str | None = None) -> str:
        path = tmp_path / (name or f"file{next(counter)}.bin")
        path.write_bytes(data)
        return str(path)

    return make
