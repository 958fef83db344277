import _torvane
def test_doc():
    assert _torvane.__doc__ == "Cross-platform async file I/O module"
