"""TextFile: a file open in a text mode, decoding and encoding over a BinaryFile as
io.TextIOWrapper does over a buffered binary file."""

from __future__ import annotations

import codecs
import io
import operator
import os
from collections.abc import Iterable
from typing import Any

from ._file import BinaryFile, File, LineReading, _open_files, size_argument
from ._modes import TextSettings, parse_mode

# A position that tell() gives: the byte offset where decoding can start again, the
# decoder's flags there, and how many characters to skip after it. A plain byte offset is a
# position whose two other parts are 0, so a position at a line start is usually one.
_FIELD_BITS = 64
_FIELD_MASK = (1 << _FIELD_BITS) - 1


def _pack_position(offset: int, flags: int, skip: int) -> int:
    return offset | (flags << _FIELD_BITS) | (skip << 2 * _FIELD_BITS)


def _unpack_position(cookie: int) -> tuple[int, int, int]:
    return cookie & _FIELD_MASK, (cookie >> _FIELD_BITS) & _FIELD_MASK, cookie >> 2 * _FIELD_BITS


class TextFile(File[str]):
    """A file open in a text mode: ``File[str]``.

    Reads decode with an incremental decoder of ``encoding`` and translate newlines as
    ``newline`` asks (None: "\\r\\n" and "\\r" become "\\n"; "": lines end at any of them,
    untranslated; "\\n", "\\r", "\\r\\n": lines end at that string only); ``read(n)`` counts
    characters. Writes encode into a buffer of ``buffering`` bytes that ``flush()``, a seek,
    a read and ``close()`` push to the file (with line buffering, every line does);
    "\\n" becomes ``newline`` (``os.linesep`` when it is None). ``tell()`` gives an opaque
    position that ``seek()`` takes back; ``seek(0, 2)`` goes to the end.
    """

    __slots__ = (
        "buffer", "name", "mode", "encoding", "errors", "line_buffering", "_newline", "_write_newline",
        "_decoder", "_encoder", "_encoder_placed", "_readable", "_writable", "_piece",
        "_decoded", "_decoded_used", "_snapshot", "_pending", "_pending_size", "_closed",
        "_line_reading", "_last_piece", "__weakref__",
    )  # fmt: skip

    buffer: BinaryFile
    encoding: str
    errors: str
    line_buffering: bool

    def __init__(self, binary: BinaryFile, mode: str, settings: TextSettings) -> None:
        parsed = parse_mode(mode)
        self.buffer = binary
        self.name = binary.name
        self.mode = mode
        self.encoding = settings.encoding
        self.errors = settings.errors
        self.line_buffering = settings.line_buffering
        self._newline = settings.newline
        # "\n" is written as this string; None writes it as it is.
        self._write_newline: str | None = os.linesep if settings.newline is None else settings.newline
        if self._write_newline in ("", "\n"):
            self._write_newline = None
        decoder: Any = codecs.getincrementaldecoder(settings.encoding)(settings.errors)
        if settings.newline is None or settings.newline == "":
            decoder = io.IncrementalNewlineDecoder(decoder, translate=settings.newline is None)
        self._decoder = decoder
        self._encoder = codecs.getincrementalencoder(settings.encoding)(settings.errors)
        # Whether the encoder knows if a byte order mark is due (only at offset 0).
        self._encoder_placed = False
        self._readable = parsed.readable
        self._writable = parsed.writable
        self._piece = settings.buffer_size
        # Text decoded ahead and how much of it was handed out.
        self._decoded = ""
        self._decoded_used = 0
        # Where `_decoded` came from: (byte offset, decoder flags there, the bytes decoded
        # from there), or None when nothing was read ahead.
        self._snapshot: tuple[int, int, bytes] | None = None
        # After _extend: where in `_decoded` its last piece begins, and that piece's snapshot.
        self._last_piece: tuple[int, tuple[int, int, bytes]] | None = None
        # Encoded text not yet written.
        self._pending: list[bytes] = []
        self._pending_size = 0
        self._closed = False
        _open_files.add(self)
        self._line_reading = LineReading()

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The kinds of line end seen so far, with universal newlines (newline None or "")."""
        found: str | tuple[str, ...] | None = getattr(self._decoder, "newlines", None)
        return found

    def fileno(self) -> int:
        """The descriptor of the binary file underneath, which owns it."""
        return self.buffer.fileno()

    def readable(self) -> bool:
        return self.buffer.readable()

    def writable(self) -> bool:
        return self.buffer.writable()

    def seekable(self) -> bool:
        return self.buffer.seekable()

    def isatty(self) -> bool:
        return self.buffer.isatty()

    # Reading.

    def _check_readable(self) -> None:
        if self._closed:
            raise ValueError("I/O operation on closed file.")
        if not self._readable:
            raise io.UnsupportedOperation("not readable")

    async def _refill(self) -> bool:
        """Decodes the next piece of the file into `_decoded`, which must be used up;
        returns False at the end of the file."""
        buffered, flags = self._decoder.getstate()
        start = await self.buffer.tell() - len(buffered)
        chunk = await self.buffer.read(self._piece)
        self._decoded = self._decoder.decode(chunk, final=not chunk)
        self._decoded_used = 0
        self._last_piece = None
        self._snapshot = (start, flags, buffered + chunk)
        return bool(chunk)

    async def _extend(self) -> bool:
        """Decodes the next piece of the file onto the end of `_decoded`, which keeps what it
        holds: a line that goes on past it is gathered there, so that a read cancelled
        meanwhile loses nothing of it. Returns False at the end of the file."""
        if self._snapshot is None:
            return await self._refill()
        chunk = await self.buffer.read(self._piece)
        start, flags, data = self._snapshot
        buffered, piece_flags = self._decoder.getstate()
        piece = (start + len(data) - len(buffered), piece_flags, buffered + chunk)
        self._last_piece = (len(self._decoded), piece)
        self._decoded += self._decoder.decode(chunk, final=not chunk)
        self._snapshot = (start, flags, data + chunk)
        return bool(chunk)

    def _drop_earlier_pieces(self) -> None:
        """Once what was handed out reaches the last piece _extend added, the text before
        that piece goes: `_decoded` and its snapshot are that piece's, as after _refill."""
        if self._last_piece is not None and self._decoded_used >= self._last_piece[0]:
            chars, self._snapshot = self._last_piece
            self._decoded, self._decoded_used = self._decoded[chars:], self._decoded_used - chars
            self._last_piece = None

    async def _before_reading(self) -> None:
        self._check_readable()
        if self._pending:
            await self._write_pending()

    async def read(self, size: int | None = -1, /) -> str:
        """Reads up to ``size`` characters, or to the end when ``size`` is negative or None."""
        limit = size_argument(size)
        await self._before_reading()
        pieces = [self._decoded[self._decoded_used :]]
        if limit < 0:
            rest = await self.buffer.readall()
            text: str = self._decoder.decode(rest, final=True)
            self._forget_read_ahead()
            # Not joined when nothing was decoded ahead: a long text is not copied again.
            return pieces[0] + text if pieces[0] else text
        taken = len(pieces[0])
        while taken < limit:
            more = await self._refill()
            pieces.append(self._decoded)  # at the end, what the decoder held back
            taken += len(self._decoded)
            if not more:
                break
        text = "".join(pieces)
        # What is beyond the limit came from the last piece decoded: it stays for later.
        surplus = max(0, len(text) - limit)
        self._decoded_used = len(self._decoded) - surplus if len(pieces) > 1 else self._decoded_used + len(text) - surplus
        return text[: len(text) - surplus]

    async def readall(self) -> str:
        return await self.read()

    def _line_end(self, text: str, start: int, final: bool) -> int:
        """The index just after the first line end in text[start:], or -1 when there is none
        yet (with newline "", a "\\r" at the very end waits to see whether "\\n" follows)."""
        newline = self._newline
        if newline is None or newline == "\n":
            found = text.find("\n", start)
            return found + 1 if found >= 0 else -1
        if newline == "":
            line_feed = text.find("\n", start)
            carriage = text.find("\r", start, line_feed if line_feed >= 0 else len(text))
            if carriage < 0:
                return line_feed + 1 if line_feed >= 0 else -1
            if carriage + 1 == len(text):
                return len(text) if final else -1
            return carriage + 2 if text[carriage + 1] == "\n" else carriage + 1
        found = text.find(newline, start)
        return found + len(newline) if found >= 0 else -1

    async def readline(self, size: int | None = -1, /) -> str:
        """Reads one line with its line end; at most ``size`` characters when ``size`` >= 0.
        Returns "" at the end."""
        limit = -1 if size is None else operator.index(size)
        if not self._line_reading.busy and not self._pending and not self._closed and self._readable:
            text, start = self._decoded, self._decoded_used
            end = self._line_end(text, start, False)
            if end >= 0 and (limit < 0 or end - start <= limit):
                self._decoded_used = end
                return text[start:end]
        return await self._line_in_turn(limit)

    async def _gather_line(self, limit: int) -> str:
        await self._before_reading()
        start = search_from = self._decoded_used
        while True:
            end = self._line_end(self._decoded, search_from, False)
            if end >= 0 or 0 <= limit <= len(self._decoded) - start:
                break
            # A line end may start at the last character ("\r" of "\r\n").
            search_from = max(start, len(self._decoded) - 1)
            if not await self._extend():
                end = self._line_end(self._decoded, search_from, True)
                break
        text = self._decoded
        if end < 0:
            end = len(text)
        if 0 <= limit < end - start:
            end = start + limit
        self._decoded_used = end
        self._drop_earlier_pieces()
        return text[start:end]

    # Writing.

    async def write(self, text: str, /) -> int:
        """Writes ``text`` (encoded, newlines translated) and returns its length in characters."""
        if self._closed:
            raise ValueError("I/O operation on closed file.")
        if not self._writable:
            raise io.UnsupportedOperation("not writable")
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        if self._snapshot is not None:
            # Read ahead: the write goes where the reader stands, not after what was read.
            start, flags, data = self._snapshot
            offset = start + self._bytes_handed_out(data, flags)
            await self.buffer.seek(offset)
            self._forget_read_ahead()
            self._place_encoder(offset)
        if not self._encoder_placed:
            if await self.buffer.tell() != 0:
                self._encoder.setstate(0)  # no byte order mark in the middle of a file
            self._encoder_placed = True
        translated = text.replace("\n", self._write_newline) if self._write_newline and "\n" in text else text
        data = self._encoder.encode(translated)
        if data:
            # Reading goes on after the written text, never at offset 0.
            self._restart_decoder(1)
        self._pending.append(data)
        self._pending_size += len(data)
        if self._pending_size >= self._piece or (self.line_buffering and ("\n" in text or "\r" in text)):
            await self._write_pending()
        return len(text)

    async def writelines(self, lines: Iterable[str], /) -> None:
        for line in lines:
            await self.write(line)

    async def _write_pending(self) -> None:
        from ._conveniences import write_all

        data = b"".join(self._pending)
        self._pending.clear()
        self._pending_size = 0
        await write_all(self.buffer, data)

    async def flush(self) -> None:
        """Writes what was encoded and held back; the file's own flush stays with the system."""
        if self._closed:
            raise ValueError("I/O operation on closed file.")
        if self._pending:
            await self._write_pending()

    async def fsync(self) -> None:
        """Writes what was held back, then makes the file's data and metadata durable
        (fsync) without blocking the event loop."""
        await self.flush()
        await self.buffer.fsync()

    async def fdatasync(self) -> None:
        """As ``fsync``, making durable the data and only the metadata needed to read it."""
        await self.flush()
        await self.buffer.fdatasync()

    # Positions.

    def _forget_read_ahead(self) -> None:
        self._decoded, self._decoded_used, self._snapshot, self._last_piece = "", 0, None, None

    async def tell(self) -> int:
        """An opaque position for seek(): a byte offset where it can be one."""
        if self._closed:
            raise ValueError("I/O operation on closed file.")
        if self._pending:
            await self._write_pending()
        if self._snapshot is None:
            return await self.buffer.tell()
        start, flags, data = self._snapshot
        wanted = self._decoded_used
        if wanted == 0:
            return _pack_position(start, flags, 0)
        low = self._bytes_handed_out(data, flags)
        decoder = self._fresh_decoder(flags)
        if len(decoder.decode(data[:low])) == wanted:
            buffered, after = decoder.getstate()
            if not buffered:
                return _pack_position(start + low, after, 0)
        return _pack_position(start, flags, wanted)

    def _bytes_handed_out(self, data: bytes, flags: int) -> int:
        """The shortest prefix of the bytes read ahead (decoded from `flags`) that decodes to
        at least the characters handed out: where the reader stands in them."""
        wanted = self._decoded_used
        low, high = 0, len(data) if wanted else 0
        while low < high:
            middle = (low + high) // 2
            if self._decoded_length(data[:middle], flags) < wanted:
                low = middle + 1
            else:
                high = middle
        return low

    def _fresh_decoder(self, flags: int) -> Any:
        decoder: Any = codecs.getincrementaldecoder(self.encoding)(self.errors)
        if self._newline is None or self._newline == "":
            decoder = io.IncrementalNewlineDecoder(decoder, translate=self._newline is None)
        decoder.setstate((b"", flags))
        return decoder

    def _decoded_length(self, data: bytes, flags: int) -> int:
        return len(self._fresh_decoder(flags).decode(data))

    async def seek(self, cookie: int, whence: int = 0, /) -> int:
        """Goes to a position tell() gave (whence 0), stays (0, 1) or goes to the end (0, 2)."""
        if self._closed:
            raise ValueError("I/O operation on closed file.")
        cookie = cookie.__index__()
        if whence == 1:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            return await self.tell()
        if self._pending:
            await self._write_pending()
        if whence == 2:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            self._forget_read_ahead()
            end = await self.buffer.seek(0, 2)
            self._restart_decoder(end)
            self._place_encoder(end)
            return end
        if whence != 0:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie}")
        start, flags, skip = _unpack_position(cookie)
        self._forget_read_ahead()
        await self.buffer.seek(start)
        self._decoder.reset()
        if cookie != 0:
            # Also flags 0 say something: a UTF-16 decoder then knows the byte order.
            self._decoder.setstate((b"", flags))
        self._place_encoder(start)
        # tell() right after this gives the same decoder state back.
        self._snapshot = (start, flags, b"")
        while skip > 0:
            more = await self._refill()
            # At the end, what the decoder held back (a "\r") is the last piece.
            taken = min(skip, len(self._decoded))
            self._decoded_used = taken
            skip -= taken
            if not more:
                break
        return cookie

    def _restart_decoder(self, offset: int) -> None:
        """Readies the decoder to read from byte `offset`, with no state carried over: after
        offset 0 a UTF-16 or UTF-32 decoder takes the byte order of this machine, as the
        encoder writes there, and wants no byte order mark."""
        self._decoder.reset()
        if offset != 0:
            self._decoder.setstate((b"", 0))

    def _place_encoder(self, offset: int) -> None:
        if offset == 0:
            self._encoder.reset()
        else:
            self._encoder.setstate(0)
        self._encoder_placed = True

    async def truncate(self, size: int | None = None, /) -> int:
        """Cuts or extends the file to ``size`` bytes (at the binary file's position when None),
        after writing what is held back; returns the new size."""
        await self.flush()
        return await self.buffer.truncate(size)

    def _close_now(self) -> bool:
        if getattr(self, "_closed", True):
            return False  # closed, or its construction failed before it had a file
        self._closed = True
        data = b"".join(self._pending)
        self._pending.clear()
        self._pending_size = 0
        try:
            if data:
                # Issued now and left to the close, which lets the writes in flight land first.
                self.buffer.write(data)
        finally:
            self.buffer._close_now()
        return True

    async def close(self) -> None:
        """Writes what is held back and closes the file; closing again does nothing."""
        if self._closed:
            return
        try:
            if self._pending:
                await self._write_pending()
        finally:
            self._closed = True
            await self.buffer.close()
