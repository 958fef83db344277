"""A read cancelled while its data is on its way loses none of it: on a file the position ends
after exactly the bytes the awaiting code received, and a stream keeps what a cancelled read
took from it for the next read. The cases run in a child process (reads_child.py) under a
deadline."""

import os

import pytest

from support import child_report


@pytest.mark.parametrize("pattern", ["single", "burst"])
@pytest.mark.parametrize("size", [4096, 65536, 1 << 20])
def test_cancelled_file_reads_leave_the_position_after_what_was_received(tmp_path, size, pattern):
    """Reads of 4 KiB to 1 MiB of a 4 MiB file on disk, hundreds of them cancelled: one at a
    time at random moments (with their completion on its way, waiting for the disk, by
    wait_for), or a hundred at a time, those that outran the loop's budget cancelled before
    their turn to be settled. What the reads that were not cancelled received is the file."""
    path = tmp_path / "data.bin"
    path.write_bytes(os.urandom(4 << 20))
    seen = child_report(tmp_path, "file_reads", path, size, pattern, size)
    assert seen["whole"], seen
    assert seen["cancels"] > 0


@pytest.mark.parametrize("reader", ["read", "read_to_end", "readline", "text"])
@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_cancelled_stream_reads_keep_the_data_for_the_next_read(tmp_path, kind, reader):
    """A writer sends six lines in five messages 30 ms apart, each message ending inside a
    line; the reader takes them with read(4), read() to the end, a binary readline() or a text
    readline(), each under a 5 ms wait_for that times out between messages: every byte, every
    line whole, arrives once and in order."""
    seen = child_report(tmp_path, "stream_reads", kind, reader, 7)
    assert seen["whole"], seen
    assert seen["cancels"] > 0


@pytest.mark.parametrize("how", ["at_once", "waiting"])
@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_a_cancelled_read_to_the_end_of_a_stream_stops_and_keeps_its_bytes(tmp_path, kind, how):
    """A read to the end cancelled before the loop's next turn, or by wait_for while it waits
    for more, issues no further transfer (its cancel() returns without waiting for the end of
    the stream, which would warn) and keeps what it took: the next read to the end receives
    it, followed by what the writer sent after."""
    seen = child_report(tmp_path, "stream_read_to_end_cancelled", kind, how)
    assert seen == {"cancelled": True, "rest": "first second"}


@pytest.mark.parametrize("kind", ["pipe", "fifo"])
def test_cancelled_reads_to_the_end_of_a_stream_keep_what_they_gathered(tmp_path, kind):
    """A writer sends about 1 MiB in 300 chunks in quick succession; reads to the end are
    cancelled one after another at random moments, some while a transfer's completion is on
    its way, until the writer closes: the read that meets the end receives the whole data,
    in order."""
    seen = child_report(tmp_path, "stream_reads_to_end", kind, 11)
    assert seen["whole"], seen
    assert seen["cancels"] > 0
