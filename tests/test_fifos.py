"""FIFOs opened before their other end, on both providers, as Python's own files meet them:
a read waits for the writer and its data, and an open for writing waits for a reader without
holding up the event loop. Each case runs in a child process (reads_child.py) under a
deadline, since a FIFO that is never met keeps its process waiting."""

import pytest

from support import child_report


@pytest.mark.parametrize("opener", ["_torvane", "package"])
def test_a_read_of_a_fifo_waits_for_its_writer(tmp_path, opener):
    seen = child_report(tmp_path, "fifo_read_before_writer", opener, timeout=60)
    assert seen == {"first": "after a while", "rest": ""}


def test_an_open_for_writing_waits_for_the_reader_with_the_loop_running(tmp_path):
    seen = child_report(tmp_path, "fifo_write_before_reader", "wait", timeout=60)
    assert seen["received"] == "through the fifo"
    # The reader came after 100 ms: a 1 ms ticker ran meanwhile.
    assert seen["ticks"] >= 20


def test_a_cancelled_open_for_writing_leaves_no_writer_behind(tmp_path):
    seen = child_report(tmp_path, "fifo_write_before_reader", "cancel", timeout=60)
    assert seen == {"cancelled": True, "writer_appeared": False}
