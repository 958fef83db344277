"""Fixtures shared by the test modules."""

import os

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


def running_delivery() -> str:
    """How results reach their loops in this run: "loop_thread" (io_uring, each loop reaps its
    thread's port itself) unless TORVANE_DELIVERY=dispatcher or the thread pool runs, which
    hand them over through the completion workers ("dispatcher")."""
    if running_provider() == "io_uring" and os.environ.get("TORVANE_DELIVERY") != "dispatcher":
        return "loop_thread"
    return "dispatcher"


def pytest_collection_modifyitems(config, items):
    """Skips the tests marked for the provider or the delivery that is not running."""
    provider = running_provider()
    delivery = running_delivery()
    for item in items:
        for marker, wanted in (("io_uring_only", "io_uring"), ("thread_pool_only", "thread_pool")):
            if item.get_closest_marker(marker) and provider != wanted:
                item.add_marker(pytest.mark.skip(reason=f"runs on the {wanted} provider; this run is on {provider}"))
        for marker, wanted in (("dispatcher_delivery_only", "dispatcher"), ("loop_thread_delivery_only", "loop_thread")):
            if item.get_closest_marker(marker) and delivery != wanted:
                item.add_marker(pytest.mark.skip(reason=f"runs with {wanted} delivery; this run has {delivery}"))
