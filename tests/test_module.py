"""The module surface: load-time behaviour, functions and docstrings, argument conversion."""

import os
import pydoc
import re
import subprocess
import sys

import pytest

import _torvane

CONFIGURE_DOC = (
    "Configure torvane with a dictionary of options.\n\nOptions:\n"
    "    handle_pool_max_per_key (int): Max cached handles per file (Windows, default 64)\n"
    "    handle_pool_max_total (int): Max total cached handles (Windows, default 2048)\n"
    "    io_worker_count (int): IO worker threads, 0=auto (default 0, max 128)\n"
    "    buffer_pool_max (int): Max cached buffers (default 512)\n"
    "    buffer_size (int): Buffer size in bytes (default 65536)\n"
    "    close_timeout_ms (int): Close timeout in ms (default 4000)\n"
    "    io_uring_queue_depth (int): io_uring queue depth (Linux, default 256)\n"
    "    io_uring_sqpoll (bool): Enable SQPOLL mode (Linux, default False)\n"
    "    enable_debug_log (bool): Enable debug logging (default False)\n\nExample:\n"
    "    >>> torvane.configure({\n"
    '    ...     "io_worker_count": 8,\n'
    '    ...     "buffer_size": 131072,\n'
    '    ...     "close_timeout_ms": 2000,\n'
    "    ... })\n"
)

GET_BACKEND_INFO_DOC = (
    "Get current backend information.\n\nReturns:\n    Dictionary with keys:\n"
    '        - platform: str ("windows", "linux", "macos", "posix")\n'
    '        - backend: str ("iocp", "io_uring", "thread_pool")\n'
    "        - is_truly_async: bool\n        - description: str\n\nExample:\n"
    "    >>> info = torvane.get_backend_info()\n    >>> print(info)\n"
    "    {'platform': 'windows', 'backend': 'iocp', 'is_truly_async': True, 'description': '...'}\n"
)

# Module functions in the order they are registered, with their docstrings.
FUNCTIONS = [
    ("cleanup", "Perform native cleanup (safe to call from Python atexit)"),
    ("set_handle_pool_limits", "Set handle pool max_per_key and max_total"),
    ("drain_handle_pool", "Drain all cached handles from the pool (useful between benchmark rounds)"),
    ("drain_buffer_pool", "Drain all cached I/O buffers from the buffer pool"),
    ("get_handle_pool_limits", "Get current handle pool limits as (max_per_key, max_total)"),
    ("set_iocp_worker_count", "set iocp worker count"),
    ("set_worker_count", "Set global IO worker count (cross-platform)"),
    ("configure", CONFIGURE_DOC),
    ("get_config", "Get current configuration as a dictionary"),
    ("reset_config", "Reset configuration to defaults"),
    ("get_backend_info", GET_BACKEND_INFO_DOC),
]


def run_python(code):
    """Runs `code` in a fresh interpreter that finds the module as this one does."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ))


pytestmark = pytest.mark.usefixtures("default_configuration")


def test_module_docstring():
    assert _torvane.__doc__ == "Cross-platform async file I/O module"


@pytest.mark.parametrize("name, doc", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
def test_function_has_its_docstring(name, doc):
    # nanobind puts the rendered signature and a blank line in front of the docstring.
    signature, _, text = getattr(_torvane, name).__doc__.partition("\n\n")
    assert signature.startswith(name + "(")
    assert text == doc


def test_functions_are_registered_in_order():
    names = [name for name, _ in FUNCTIONS]
    assert [n for n in vars(_torvane) if n in names] == names


# (function, positional arguments, keyword arguments) that argument conversion refuses.
REFUSED_CALLS = [
    ("set_iocp_worker_count", (-1,), {}),
    ("set_iocp_worker_count", (2**32,), {}),
    ("set_iocp_worker_count", (1.0,), {}),
    ("set_iocp_worker_count", ("1",), {}),
    ("set_iocp_worker_count", (None,), {}),
    ("set_iocp_worker_count", (), {}),
    ("set_iocp_worker_count", (), {"count": 1}),  # positional only
    ("set_worker_count", (-1,), {}),
    ("set_worker_count", (2**32,), {}),
    ("set_worker_count", (b"1",), {}),
    ("set_handle_pool_limits", (-1, 10), {}),
    ("set_handle_pool_limits", (10, -1), {}),
    ("set_handle_pool_limits", (2**32, 1), {}),
    ("set_handle_pool_limits", (1.5, 2), {}),
    ("set_handle_pool_limits", (1,), {}),
    ("configure", (1,), {}),
    ("configure", ([("buffer_size", 1)],), {}),
    ("configure", (None,), {}),
    ("get_config", (1,), {}),
]


@pytest.mark.parametrize("name, args, kwargs", REFUSED_CALLS,
                         ids=[f"{n}{a}{k or ''}" for n, a, k in REFUSED_CALLS])
def test_argument_conversion_refuses_with_type_error(name, args, kwargs):
    before = (_torvane.get_config(), _torvane.get_handle_pool_limits())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(_torvane, name)(*args, **kwargs)
    assert (_torvane.get_config(), _torvane.get_handle_pool_limits()) == before


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_integer_parameters_take_index_objects_and_keywords():
    _torvane.set_iocp_worker_count(Index(7))
    assert _torvane.get_config()["io_worker_count"] == 7
    _torvane.set_handle_pool_limits(max_total=Index(9), max_per_key=3)
    assert _torvane.get_handle_pool_limits() == (3, 9)
    _torvane.set_worker_count(count=128)
    _torvane.configure(options={"buffer_size": Index(2**32 - 1)})
    assert _torvane.get_config()["buffer_size"] == 2**32 - 1


def test_clean_import_prints_nothing():
    result = run_python("import _torvane; print('loaded', _torvane.get_config()['buffer_size'])")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "loaded 65536\n"


def test_failed_caching_prints_a_warning_and_the_module_still_loads():
    # With asyncio unimportable the cache cannot be filled: the error text is printed on the
    # C runtime's stdout, the error is cleared, and loading goes on.
    result = run_python(
        "import sys; sys.modules['asyncio'] = None\n"
        "import _torvane\n"
        "print('loaded', _torvane.get_handle_pool_limits())\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        "Warning: Failed to cache globals: import of asyncio halted; None in sys.modules\n")
    assert result.stdout.endswith("loaded (64, 2048)\n")


def test_fresh_module_reports_the_defaults():
    result = run_python(
        "import _torvane\n"
        "print(_torvane.get_handle_pool_limits())\n"
        "print(list(_torvane.get_config().values()))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "(64, 2048)", "[64, 2048, 0, 512, 65536, 4000, 64, 256, False, True, 1000]"]


ASYNC_FILE_DOC = (
    "A file open for asynchronous I/O on the event loop that was running when it opened.\n\n"
    "Every method except fileno() returns an asyncio future of that loop."
)

# AsyncFile's public methods with the return type help() must show for them.
METHOD_RETURNS = [
    ("read", "asyncio.Future[bytes]"),
    ("read_at", "asyncio.Future[bytes]"),
    ("readinto", "asyncio.Future[int]"),
    ("write", "asyncio.Future[int]"),
    ("write_at", "asyncio.Future[int]"),
    ("seek", "asyncio.Future[int]"),
    ("tell", "asyncio.Future[int]"),
    ("truncate", "asyncio.Future[None]"),
    ("flush", "asyncio.Future[None]"),
    ("close", "asyncio.Future[None]"),
    ("fileno", "int"),
]


def test_async_file_docstring():
    assert _torvane.AsyncFile.__doc__ == ASYNC_FILE_DOC


@pytest.mark.parametrize("name, returns", METHOD_RETURNS, ids=[name for name, _ in METHOD_RETURNS])
def test_help_shows_what_each_method_returns(name, returns):
    text = pydoc.render_doc(getattr(_torvane.AsyncFile, name), renderer=pydoc.plaintext)
    signature = next(line.strip() for line in text.splitlines() if line.strip().startswith(name + "(self"))
    assert signature.endswith(") -> " + returns)
    # Below the signature, the text says what the future resolves to (fileno: what it returns).
    doc = getattr(_torvane.AsyncFile, name).__doc__.partition("\n\n")[2]
    assert re.search(r"\b(Resolves|Return)\b", doc)
