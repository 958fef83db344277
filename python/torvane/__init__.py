"""torvane: asynchronous file I/O for asyncio."""

from _torvane import *  # noqa: F401,F403
from _torvane import __doc__ as _native_doc  # noqa: F401
