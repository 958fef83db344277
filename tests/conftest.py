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


@pytest.fixture
def default_configuration():
    """The engine's configuration at its defaults for the test, and again after it."""
    import _torvane

    _torvane.reset_config()
    yield
    _torvane.reset_config()


def running_provider() -> str:
    import _torvane

    return _torvane.get_backend_info()["backend"]


def pytest_collection_modifyitems(config, items):
    """Skips the tests marked for the provider that is not running."""
    provider = running_provider()
    for item in items:
        for marker, wanted in (("io_uring_only", "io_uring"), ("thread_pool_only", "thread_pool")):
            if item.get_closest_marker(marker) and provider != wanted:
                item.add_marker(pytest.mark.skip(reason=f"runs on the {wanted} provider; this run is on {provider}"))
