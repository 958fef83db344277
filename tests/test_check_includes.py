"""scripts/check-includes.py: a tree whose includes point down passes, and each kind of offence
against the floors fails it with a line that names the file, the include and the floors."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "scripts" / "check-includes.py"

# Includes that all point down or stay on their floor.
CLEAN = {
    "platform/win32.h": "",
    "platform/linux/files.cpp": '#include "platform/win32.h"\n',
    "core/handle_key.h": '#include "platform/win32.h"\n',
    "pyglue/py_globals.h": "#include <Python.h>\n",
    "dispatch/loop_dispatcher.h": '#include "core/handle_key.h"\n#include "pyglue/py_globals.h"\n',
    "engine/session.h": '#include "dispatch/loop_dispatcher.h"\n#include <nanobind/nanobind.h>\n',
    "ops/read.cpp": '#include "engine/session.h"\n',
    "backend/io_backend.cpp": '#include "ops/read.cpp"\n',
    "module/module.cpp": '#include "backend/io_backend.cpp"\n#include <vector>\n',
}


def check(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path / "src")], capture_output=True, text=True,
                          timeout=60)


def test_a_tree_in_floors_passes(tmp_path):
    done = check(tmp_path, CLEAN)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize(
    "planted, expected",
    [
        pytest.param({"core/handle_key.h": '#include "engine/session.h"\n'},
                     'src/core/handle_key.h:1: #include "engine/session.h": points up, from core (floor 2) '
                     "to engine (floor 5)", id="upward"),
        pytest.param({"dispatch/loop_dispatcher.h": '#include "engine/session.h"\n'},
                     "folder cycle between dispatch, engine: dispatch -> engine "
                     "(src/dispatch/loop_dispatcher.h:1); engine -> dispatch (src/engine/session.h:1)", id="cycle"),
        pytest.param({"core/handle_key.h": "#include <Python.h>\n"},
                     "src/core/handle_key.h: reaches Python.h (src/core/handle_key.h)", id="python-in-core"),
        pytest.param({"platform/win32.h": "#include <nanobind/nanobind.h>\n"},
                     "src/core/handle_key.h: reaches nanobind/nanobind.h "
                     "(src/core/handle_key.h -> src/platform/win32.h)", id="python-through-platform"),
        pytest.param({"platform/files.cpp": '#include "platform/win32.h"\n'},
                     "src/platform/files.cpp: an implementation at the root of platform/", id="platform-root-cpp"),
        pytest.param({"core/handle_key.h": '#include "platform/linux/files.cpp"\n'},
                     'src/core/handle_key.h:1: #include "platform/linux/files.cpp": platform/linux/ is included '
                     "only from inside it", id="platform-private"),
        pytest.param({"bridge/glue.h": ""}, "src/bridge/glue.h: in a folder no floor names", id="unplaced-folder"),
        pytest.param({"ops/read.cpp": '#include "engine/gone.h"\n'},
                     'src/ops/read.cpp:1: #include "engine/gone.h": names no file under src/', id="missing-file"),
    ],
)
def test_an_offence_fails_the_check(tmp_path, planted, expected):
    done = check(tmp_path, {**CLEAN, **planted})
    assert done.returncode == 1
    assert expected in done.stdout, done.stdout
