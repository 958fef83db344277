"""The configuration store through configure, get_config, reset_config and the worker counts."""

import os
import subprocess
import sys
from collections import OrderedDict

import pytest

import _torvane

DEFAULTS = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "iocp_batch_size": 64,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
    "adaptive_batch": True,
    "adaptive_target_latency_us": 1000,
}


pytestmark = pytest.mark.usefixtures("default_configuration")


def state():
    return _torvane.get_config(), _torvane.get_handle_pool_limits()


def test_get_config_reports_the_defaults_in_order():
    config = _torvane.get_config()
    assert list(config.items()) == list(DEFAULTS.items())
    assert all(type(config[k]) is type(v) for k, v in DEFAULTS.items())
    assert _torvane.get_config() is not config  # a new dict each time


@pytest.mark.parametrize("key, value", [
    ("handle_pool_max_per_key", 1),
    ("handle_pool_max_per_key", 2048),
    ("handle_pool_max_total", 64),
    ("handle_pool_max_total", 2**31),
    ("io_worker_count", 0),
    ("io_worker_count", 128),
    ("buffer_pool_max", 1),
    ("buffer_pool_max", 2**32 - 1),
    ("buffer_size", 131072),
    ("buffer_size", 2**32 - 1),  # values from 2^31 up stay positive
    ("close_timeout_ms", 1),
    ("close_timeout_ms", 30000),
    ("iocp_batch_size", 1),
    ("iocp_batch_size", 256),
    ("io_uring_queue_depth", 1),
    ("io_uring_queue_depth", 4096),
    ("io_uring_sqpoll", True),
    ("adaptive_batch", False),
    ("adaptive_target_latency_us", 1),
    ("adaptive_target_latency_us", 10000),
])
def test_configure_changes_only_the_given_option(key, value):
    _torvane.configure({key: value})
    assert _torvane.get_config() == {**DEFAULTS, key: value}


def test_configure_pushes_the_handle_limits_into_the_pool():
    _torvane.configure({"handle_pool_max_per_key": 5, "handle_pool_max_total": 7})
    assert _torvane.get_handle_pool_limits() == (5, 7)


@pytest.mark.parametrize("options", [
    {},
    {"enable_debug_log": True, "unknown": 1},
    {"buffer_size": 65536},
], ids=["empty", "unknown keys", "same value"])
def test_configure_without_a_change_changes_nothing(options):
    _torvane.set_handle_pool_limits(3, 5)
    before = state()
    _torvane.configure(options)
    assert state() == before


def test_configure_accepts_dict_subclasses():
    _torvane.configure(OrderedDict(buffer_size=4096, adaptive_batch=False))
    assert _torvane.get_config() == {**DEFAULTS, "buffer_size": 4096, "adaptive_batch": False}


class RefusingDict(dict):
    def __getitem__(self, key):
        raise LookupError(f"no {key} today")


VALUE_ERROR, CAST = ValueError, RuntimeError
BAD_CAST = "std::bad_cast"

# options, exception class, exact message. Every row leaves the store, the handle pool and
# the buffer pool as they were.
REFUSED = [
    ({"io_worker_count": 129}, VALUE_ERROR, "io_worker_count must be 0-128"),
    ({"io_worker_count": 2**32 - 1}, VALUE_ERROR, "io_worker_count must be 0-128"),
    ({"iocp_batch_size": 0}, VALUE_ERROR, "iocp_batch_size must be 1-256"),
    ({"iocp_batch_size": 257}, VALUE_ERROR, "iocp_batch_size must be 1-256"),
    ({"adaptive_target_latency_us": 0}, VALUE_ERROR, "adaptive_target_latency_us must be 1-10000"),
    ({"adaptive_target_latency_us": 10001}, VALUE_ERROR, "adaptive_target_latency_us must be 1-10000"),
    ({"buffer_pool_max": 0}, VALUE_ERROR, "Invalid configuration"),
    ({"buffer_size": 0}, VALUE_ERROR, "Invalid configuration"),
    ({"close_timeout_ms": 0}, VALUE_ERROR, "Invalid configuration"),
    ({"close_timeout_ms": 30001}, VALUE_ERROR, "Invalid configuration"),
    ({"handle_pool_max_per_key": 0}, VALUE_ERROR, "Invalid configuration"),
    ({"handle_pool_max_total": 0}, VALUE_ERROR, "Invalid configuration"),
    ({"handle_pool_max_per_key": 100, "handle_pool_max_total": 50}, VALUE_ERROR, "Invalid configuration"),
    ({"handle_pool_max_per_key": 2049}, VALUE_ERROR, "Invalid configuration"),
    ({"io_uring_queue_depth": 0}, VALUE_ERROR, "Invalid configuration"),
    ({"io_uring_queue_depth": 4097}, VALUE_ERROR, "Invalid configuration"),
    # Values that do not convert: nanobind's cast failure.
    ({"buffer_size": "x"}, CAST, BAD_CAST),
    ({"buffer_size": -1}, CAST, BAD_CAST),
    ({"buffer_size": 2**32}, CAST, BAD_CAST),
    ({"buffer_size": 1.0}, CAST, BAD_CAST),
    ({"close_timeout_ms": None}, CAST, BAD_CAST),
    ({"adaptive_batch": 1}, CAST, BAD_CAST),  # only True and False are bools
    ({"io_uring_sqpoll": "yes"}, CAST, BAD_CAST),
    # The first failing key in visiting order decides.
    ({"io_worker_count": 500, "buffer_size": "x"}, VALUE_ERROR, "io_worker_count must be 0-128"),
    ({"buffer_size": "x", "iocp_batch_size": 0}, CAST, BAD_CAST),
    ({"adaptive_batch": 0, "io_worker_count": 129}, VALUE_ERROR, "io_worker_count must be 0-128"),
    # Whole-record rules are checked only after every key converted.
    ({"io_uring_queue_depth": 0, "iocp_batch_size": 0}, VALUE_ERROR, "iocp_batch_size must be 1-256"),
    ({"buffer_pool_max": 0, "adaptive_batch": 1}, CAST, BAD_CAST),
    # A lookup that fails raises its own error unchanged.
    (RefusingDict(buffer_size=1), LookupError, "no buffer_size today"),
]


@pytest.mark.parametrize("options, error, message", REFUSED,
                         ids=[repr(dict(o)) for o, _, _ in REFUSED])
def test_refused_configure_stores_nothing(options, error, message):
    _torvane.configure({"buffer_size": 8192, "handle_pool_max_per_key": 8})
    before = state()
    with pytest.raises(error) as raised:
        _torvane.configure(options)
    assert type(raised.value) is error
    assert str(raised.value) == message
    assert state() == before


def test_too_large_handle_limits_are_stored_but_not_pushed():
    _torvane.set_handle_pool_limits(10, 20)
    with pytest.raises(ValueError, match="^handle pool limits are too large$"):
        _torvane.configure({"handle_pool_max_per_key": 2**31 + 1,
                            "handle_pool_max_total": 2**31 + 1, "buffer_size": 4096})
    config = _torvane.get_config()
    assert (config["handle_pool_max_per_key"], config["handle_pool_max_total"]) == (2**31 + 1, 2**31 + 1)
    assert config["buffer_size"] == 4096
    assert _torvane.get_handle_pool_limits() == (10, 20)


def test_reset_config_restores_the_defaults_everywhere():
    _torvane.configure({"buffer_size": 131072, "adaptive_batch": False, "io_worker_count": 4,
                        "handle_pool_max_per_key": 2, "handle_pool_max_total": 3})
    _torvane.reset_config()
    assert _torvane.get_config() == DEFAULTS
    assert _torvane.get_handle_pool_limits() == (64, 2048)


@pytest.mark.parametrize("count", [0, 1, 128])
def test_set_iocp_worker_count_stores_the_count(count):
    _torvane.configure({"io_worker_count": 5})
    assert _torvane.set_iocp_worker_count(count) is None
    assert _torvane.get_config() == {**DEFAULTS, "io_worker_count": count}


@pytest.mark.parametrize("setter, error", [
    (_torvane.set_iocp_worker_count, ValueError),
    (_torvane.set_worker_count, RuntimeError),
])
@pytest.mark.parametrize("count", [129, 2**32 - 1])
def test_worker_count_above_128_is_refused(setter, error, count):
    _torvane.set_iocp_worker_count(3)
    with pytest.raises(error) as raised:
        setter(count)
    assert type(raised.value) is error
    assert str(raised.value) == "worker count must be 0 (auto) or 1-128"
    assert _torvane.get_config()["io_worker_count"] == 3


def test_set_worker_count_never_touches_the_store():
    _torvane.set_iocp_worker_count(3)
    for count in (0, 1, 128):
        assert _torvane.set_worker_count(count) is None
    assert _torvane.get_config() == {**DEFAULTS, "io_worker_count": 3}


def test_backend_info_names_the_running_provider():
    info = _torvane.get_backend_info()
    assert list(info) == ["platform", "backend", "is_truly_async", "description"]
    assert info["platform"] == "linux"
    assert info["backend"] in ("io_uring", "thread_pool")
    assert info["is_truly_async"] is (info["backend"] == "io_uring")
    assert isinstance(info["description"], str) and info["description"]
    assert _torvane.get_backend_info() == info
    # It reads no configuration.
    _torvane.configure({"io_uring_sqpoll": True, "io_uring_queue_depth": 1})
    assert _torvane.get_backend_info() == info



def backend_in_child(provider):
    env = {k: v for k, v in os.environ.items() if k != "TORVANE_PROVIDER"}
    if provider is not None:
        env["TORVANE_PROVIDER"] = provider
    code = "import _torvane; print(_torvane.get_backend_info()['backend'])"
    shown = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    return shown.stdout.strip()


def test_provider_chosen_by_the_environment():
    assert backend_in_child("thread_pool") == "thread_pool"
    # io_uring where the kernel has it, the pool otherwise: asking for it changes nothing.
    assert backend_in_child("io_uring") == backend_in_child(None) in ("io_uring", "thread_pool")
