"""torvane.os against os, os.path and shutil: the same results and the same errors (class,
errno, strerror, file names) on a table of cases, each run by both on twin directory trees."""

import asyncio
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

import torvane
import torvane.os as tos
from support import run

pytestmark = pytest.mark.timeout(120)


def make_tree(root: pathlib.Path) -> pathlib.Path:
    """A small tree: a file, an empty and a full directory, links good and broken, a FIFO."""
    root.mkdir()
    (root / "f").write_bytes(b"data" * 1000)
    (root / "g").write_bytes(b"other")
    (root / "empty").mkdir()
    (root / "d").mkdir()
    for name in ("a", "b", "c"):
        (root / "d" / name).write_bytes(name.encode())
    (root / "d" / "sub").mkdir()
    (root / "nest" / "inner").mkdir(parents=True)
    os.symlink("f", root / "link")
    os.symlink("missing", root / "broken")
    os.symlink("d", root / "dirlink")
    os.mkfifo(root / "fifo")
    return root


def snapshot(root: pathlib.Path) -> list:
    """What a tree holds: every path with its kind, permissions and data or link target."""
    found = []
    for directory, names, files in os.walk(root):
        for name in sorted(names + files):
            path = pathlib.Path(directory, name)
            info = os.lstat(path)
            kind = stat.S_IFMT(info.st_mode)
            content = None
            if stat.S_ISLNK(info.st_mode):
                content = os.readlink(path)
            elif stat.S_ISREG(info.st_mode):
                content = path.read_bytes()
            found.append((str(path.relative_to(root)), kind, stat.S_IMODE(info.st_mode), content))
    return sorted(found)


class Descriptors:
    """Descriptors a case opens on its tree, closed after it. Each tree's are numbered apart, so
    an error that names one is compared by what it was opened on."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.labels = {}

    def __call__(self, name: str, flags: int = os.O_RDONLY) -> int:
        fd = os.open(self.root / name, flags | os.O_CLOEXEC)
        self.labels[fd] = (name, flags)
        return fd

    def close(self):
        for fd in self.labels:
            os.close(fd)


# Not open in any test (the soft limit is 1024 here).
NOT_OPEN = 4000


class Index:
    """A descriptor that is no int, as os takes anything with __index__."""

    def __init__(self, value: int):
        self.value = value

    def __index__(self) -> int:
        return self.value


def relative(value, root: pathlib.Path, descriptors: Descriptors | None = None):
    """`value` with the tree's root replaced, so that twin trees compare equal."""
    if descriptors is not None and type(value) is int and value in descriptors.labels:
        return ("fd", descriptors.labels[value])
    if isinstance(value, pathlib.PurePath):
        return ("path", relative(str(value), root))
    if isinstance(value, str):
        return value.replace(str(root), "<root>")
    if isinstance(value, bytes):
        return value.replace(os.fsencode(root), b"<root>")
    return value


def normalized(result, root: pathlib.Path):
    if isinstance(result, os.stat_result):
        extra = ("st_atime", "st_mtime", "st_ctime", "st_atime_ns", "st_mtime_ns", "st_ctime_ns",
                 "st_blksize", "st_blocks", "st_rdev")  # fmt: skip
        return ("stat", tuple(result), tuple(getattr(result, name) for name in extra))
    if isinstance(result, os.statvfs_result):
        # What is free changes with every file anybody writes meanwhile.
        return ("statvfs", result.f_bsize, result.f_frsize, result.f_blocks, result.f_files, result.f_flag,
                result.f_namemax, result.f_fsid)  # fmt: skip
    if isinstance(result, list):
        return sorted(relative(item, root) for item in result)
    return relative(result, root)


def outcome(call, root: pathlib.Path, descriptors: Descriptors | None = None):
    try:
        return ("returned", normalized(call(), root))
    except Exception as error:  # the comparison is the test
        if not isinstance(error, OSError) or type(error) in (shutil.SameFileError, shutil.SpecialFileError):
            return ("raised", type(error), relative(str(error), root))
        return (
            "raised",
            type(error),
            error.errno,
            error.strerror,
            relative(error.filename, root, descriptors),
            relative(error.filename2, root, descriptors),
        )


# (id, function name, arguments built from the tree's root, keyword arguments). Every case runs
# on its own pair of fresh trees, so those that change the tree are compared by what they leave.
CASES = [
    ("stat-file", "stat", lambda r: (str(r / "f"),), {}),
    ("stat-dir-bytes", "stat", lambda r: (os.fsencode(r / "d"),), {}),
    ("stat-pathlib", "stat", lambda r: (r / "g",), {}),
    ("stat-follows-link", "stat", lambda r: (str(r / "link"),), {}),
    ("stat-no-follow", "stat", lambda r: (str(r / "link"),), {"follow_symlinks": False}),
    ("stat-fifo", "stat", lambda r: (str(r / "fifo"),), {}),
    ("stat-missing", "stat", lambda r: (str(r / "missing"),), {}),
    ("stat-broken-link", "stat", lambda r: (str(r / "broken"),), {}),
    ("stat-through-a-file", "stat", lambda r: (str(r / "f" / "x"),), {}),
    ("stat-empty-path", "stat", lambda r: ("",), {}),
    ("stat-null-byte", "stat", lambda r: (str(r / "f") + "\0",), {}),
    ("lstat-link", "lstat", lambda r: (str(r / "link"),), {}),
    ("lstat-missing", "lstat", lambda r: (r / "missing",), {}),
    ("exists-file", "exists", lambda r: (str(r / "f"),), {}),
    ("exists-missing", "exists", lambda r: (str(r / "missing"),), {}),
    ("exists-broken-link", "exists", lambda r: (str(r / "broken"),), {}),
    ("exists-null-byte", "exists", lambda r: (str(r / "f") + "\0",), {}),
    ("isfile-file", "isfile", lambda r: (str(r / "f"),), {}),
    ("isfile-link", "isfile", lambda r: (str(r / "link"),), {}),
    ("isfile-dir", "isfile", lambda r: (str(r / "d"),), {}),
    ("isfile-missing", "isfile", lambda r: (str(r / "missing"),), {}),
    ("isdir-dir", "isdir", lambda r: (r / "d",), {}),
    ("isdir-dirlink", "isdir", lambda r: (str(r / "dirlink"),), {}),
    ("isdir-file", "isdir", lambda r: (str(r / "f"),), {}),
    ("getsize-file", "getsize", lambda r: (str(r / "f"),), {}),
    ("getsize-missing", "getsize", lambda r: (str(r / "missing"),), {}),
    ("remove-file", "remove", lambda r: (str(r / "f"),), {}),
    ("remove-link", "remove", lambda r: (str(r / "link"),), {}),
    ("remove-dir", "remove", lambda r: (str(r / "d"),), {}),
    ("remove-missing", "remove", lambda r: (r / "missing",), {}),
    ("unlink-file-bytes", "unlink", lambda r: (os.fsencode(r / "g"),), {}),
    ("rmdir-empty", "rmdir", lambda r: (str(r / "empty"),), {}),
    ("rmdir-full", "rmdir", lambda r: (str(r / "d"),), {}),
    ("rmdir-file", "rmdir", lambda r: (str(r / "f"),), {}),
    ("rename-file", "rename", lambda r: (str(r / "f"), str(r / "new")), {}),
    ("rename-over-a-file", "rename", lambda r: (str(r / "f"), str(r / "g")), {}),
    ("rename-dir-over-a-full-dir", "rename", lambda r: (str(r / "empty"), str(r / "d")), {}),
    ("rename-missing", "rename", lambda r: (str(r / "missing"), r / "new"), {}),
    ("rename-into-a-missing-dir", "rename", lambda r: (str(r / "f"), str(r / "nowhere" / "f")), {}),
    ("replace-file", "replace", lambda r: (r / "g", r / "f"), {}),
    ("replace-file-over-a-dir", "replace", lambda r: (str(r / "f"), str(r / "empty")), {}),
    ("mkdir-new", "mkdir", lambda r: (str(r / "new"),), {}),
    ("mkdir-mode", "mkdir", lambda r: (str(r / "new"), 0o700), {}),
    ("mkdir-existing", "mkdir", lambda r: (str(r / "d"),), {}),
    ("mkdir-missing-parent", "mkdir", lambda r: (str(r / "x" / "y"),), {}),
    ("makedirs-deep", "makedirs", lambda r: (str(r / "x" / "y" / "z"),), {}),
    ("makedirs-bytes-mode", "makedirs", lambda r: (os.fsencode(r / "x" / "y"), 0o750), {}),
    ("makedirs-existing", "makedirs", lambda r: (str(r / "d"),), {}),
    ("makedirs-existing-ok", "makedirs", lambda r: (str(r / "d"),), {"exist_ok": True}),
    ("makedirs-over-a-file", "makedirs", lambda r: (str(r / "f"),), {"exist_ok": True}),
    ("makedirs-under-a-file", "makedirs", lambda r: (str(r / "f" / "x"),), {}),
    ("link-file", "link", lambda r: (str(r / "f"), str(r / "hard")), {}),
    ("link-existing", "link", lambda r: (str(r / "f"), str(r / "g")), {}),
    ("link-missing", "link", lambda r: (str(r / "missing"), str(r / "hard")), {}),
    ("symlink-new", "symlink", lambda r: ("f", str(r / "soft")), {}),
    ("symlink-existing", "symlink", lambda r: ("f", str(r / "g")), {}),
    ("readlink-str", "readlink", lambda r: (str(r / "link"),), {}),
    ("readlink-bytes", "readlink", lambda r: (os.fsencode(r / "broken"),), {}),
    ("readlink-pathlib", "readlink", lambda r: (r / "dirlink",), {}),
    ("readlink-a-file", "readlink", lambda r: (str(r / "f"),), {}),
    ("readlink-missing", "readlink", lambda r: (str(r / "missing"),), {}),
    ("listdir-str", "listdir", lambda r: (str(r / "d"),), {}),
    ("listdir-bytes", "listdir", lambda r: (os.fsencode(r),), {}),
    ("listdir-empty", "listdir", lambda r: (r / "empty",), {}),
    ("listdir-file", "listdir", lambda r: (str(r / "f"),), {}),
    ("listdir-missing", "listdir", lambda r: (str(r / "missing"),), {}),
    ("copyfile-new", "copyfile", lambda r: (str(r / "f"), str(r / "copy")), {}),
    ("copyfile-over-a-file", "copyfile", lambda r: (r / "f", r / "g"), {}),
    ("copyfile-same", "copyfile", lambda r: (str(r / "f"), str(r / "link")), {}),
    ("copyfile-missing", "copyfile", lambda r: (str(r / "missing"), str(r / "copy")), {}),
    ("copyfile-into-a-dir", "copyfile", lambda r: (str(r / "f"), str(r / "d")), {}),
    ("copyfile-a-dir", "copyfile", lambda r: (str(r / "d"), str(r / "copy")), {}),
    ("copyfile-fifo", "copyfile", lambda r: (str(r / "fifo"), str(r / "copy")), {}),
    ("copyfile-link-as-link", "copyfile", lambda r: (str(r / "link"), str(r / "copy")), {"follow_symlinks": False}),
    ("lexists-broken-link", "path.lexists", lambda r: (str(r / "broken"),), {}),
    ("lexists-missing", "path.lexists", lambda r: (r / "missing",), {}),
    ("islink-link", "path.islink", lambda r: (str(r / "link"),), {}),
    ("islink-broken-link-bytes", "path.islink", lambda r: (os.fsencode(r / "broken"),), {}),
    ("islink-file", "path.islink", lambda r: (r / "f",), {}),
    ("islink-missing", "path.islink", lambda r: (str(r / "missing"),), {}),
    ("islink-null-byte", "path.islink", lambda r: (str(r / "link") + "\0",), {}),
    ("ismount-root", "path.ismount", lambda r: ("/",), {}),
    ("ismount-root-bytes", "path.ismount", lambda r: (b"/",), {}),
    ("ismount-proc", "path.ismount", lambda r: ("/proc",), {}),
    ("ismount-a-dir", "path.ismount", lambda r: (r / "d",), {}),
    ("ismount-dirlink", "path.ismount", lambda r: (str(r / "dirlink"),), {}),
    ("ismount-file", "path.ismount", lambda r: (str(r / "f"),), {}),
    ("ismount-missing", "path.ismount", lambda r: (str(r / "missing"),), {}),
    ("getmtime-file", "path.getmtime", lambda r: (str(r / "f"),), {}),
    ("getatime-link", "path.getatime", lambda r: (r / "link",), {}),
    ("getctime-dir-bytes", "path.getctime", lambda r: (os.fsencode(r / "d"),), {}),
    ("getmtime-missing", "path.getmtime", lambda r: (str(r / "missing"),), {}),
    ("getctime-broken-link", "path.getctime", lambda r: (str(r / "broken"),), {}),
    ("samefile-through-a-link", "path.samefile", lambda r: (str(r / "f"), r / "link"), {}),
    ("samefile-two-files", "path.samefile", lambda r: (str(r / "f"), str(r / "g")), {}),
    ("samefile-missing", "path.samefile", lambda r: (str(r / "f"), str(r / "missing")), {}),
    ("abspath-relative", "path.abspath", lambda r: ("x/../y",), {}),
    ("abspath-bytes", "path.abspath", lambda r: (b"./x",), {}),
    ("abspath-pathlib", "path.abspath", lambda r: (pathlib.Path("x"),), {}),
    ("abspath-absolute", "path.abspath", lambda r: (str(r) + "//d/./a",), {}),
    ("access-exists", "access", lambda r: (str(r / "f"), os.F_OK), {}),
    ("access-read-write", "access", lambda r: (r / "f", os.R_OK | os.W_OK), {}),
    ("access-execute-bytes", "access", lambda r: (os.fsencode(r / "f"), os.X_OK), {}),
    ("access-missing", "access", lambda r: (str(r / "missing"), os.F_OK), {}),
    ("access-broken-link", "access", lambda r: (str(r / "broken"), os.F_OK), {}),
    ("access-broken-link-itself", "access", lambda r: (str(r / "broken"), os.F_OK), {"follow_symlinks": False}),
    ("access-effective-ids", "access", lambda r: (str(r / "d"), os.W_OK), {"effective_ids": True}),
    ("access-bad-mode", "access", lambda r: (str(r / "f"), 0o777), {}),
    ("access-mode-a-str", "access", lambda r: (str(r / "f"), "r"), {}),
    ("access-mode-too-big", "access", lambda r: (str(r / "f"), 2**40), {}),
    ("access-null-byte", "access", lambda r: (str(r / "f") + "\0", os.F_OK), {}),
    ("access-empty-path", "access", lambda r: ("", os.F_OK), {}),
    ("statvfs-dir", "statvfs", lambda r: (str(r),), {}),
    ("statvfs-bytes", "statvfs", lambda r: (os.fsencode(r / "f"),), {}),
    ("statvfs-proc", "statvfs", lambda r: ("/proc",), {}),
    ("statvfs-missing", "statvfs", lambda r: (r / "missing",), {}),
    ("statvfs-through-a-file", "statvfs", lambda r: (str(r / "f" / "x"),), {}),
    ("statvfs-null-byte", "statvfs", lambda r: (str(r) + "\0",), {}),
    ("statvfs-a-float", "statvfs", lambda r: (1.5,), {}),
    ("removedirs-up-to-a-full-dir", "removedirs", lambda r: (str(r / "nest" / "inner"),), {}),
    ("removedirs-trailing-slash", "removedirs", lambda r: (str(r / "nest" / "inner") + "/",), {}),
    ("removedirs-bytes", "removedirs", lambda r: (os.fsencode(r / "d" / "sub"),), {}),
    ("removedirs-full", "removedirs", lambda r: (str(r / "d"),), {}),
    ("removedirs-missing", "removedirs", lambda r: (str(r / "missing"),), {}),
    ("renames-into-new-dirs", "renames", lambda r: (str(r / "d" / "a"), str(r / "x" / "y" / "a")), {}),
    ("renames-removes-the-emptied-dirs", "renames", lambda r: (str(r / "nest" / "inner"), str(r / "moved")), {}),
    ("renames-missing", "renames", lambda r: (str(r / "missing"), str(r / "x" / "y" / "z")), {}),
    ("renames-pathlib", "renames", lambda r: (r / "f", r / "e" / "f"), {}),
]

COUNTERPARTS = {
    "stat": os.stat,
    "lstat": os.lstat,
    "exists": os.path.exists,
    "isfile": os.path.isfile,
    "isdir": os.path.isdir,
    "getsize": os.path.getsize,
    "remove": os.remove,
    "unlink": os.unlink,
    "rmdir": os.rmdir,
    "rename": os.rename,
    "replace": os.replace,
    "mkdir": os.mkdir,
    "makedirs": os.makedirs,
    "link": os.link,
    "symlink": os.symlink,
    "readlink": os.readlink,
    "listdir": os.listdir,
    "scandir": os.scandir,
    "copyfile": shutil.copyfile,
    "fstat": os.fstat,
    "access": os.access,
    "statvfs": os.statvfs,
    "removedirs": os.removedirs,
    "renames": os.renames,
    "path.lexists": os.path.lexists,
    "path.islink": os.path.islink,
    "path.ismount": os.path.ismount,
    "path.getmtime": os.path.getmtime,
    "path.getatime": os.path.getatime,
    "path.getctime": os.path.getctime,
    "path.samefile": os.path.samefile,
    "path.sameopenfile": os.path.sameopenfile,
    "path.abspath": os.path.abspath,
}

# Results that belong to one file, its times or its file system: twin trees differ in them, so
# these are compared on the same tree.
SAME_TREE = {"stat", "lstat", "fstat", "statvfs", "path.getmtime", "path.getatime", "path.getctime"}


def torvane_function(name: str):
    """torvane.os's function of a COUNTERPARTS name ("path.islink": torvane.os.path.islink)."""
    module = tos
    *modules, function = name.split(".")
    for part in modules:
        module = getattr(module, part)
    return getattr(module, function)


def compare_with_os(tmp_path, name, call_arguments):
    """Runs `name` by os and by torvane.os on twin trees, with the arguments
    `call_arguments(root, descriptors)` gives as (arguments, keywords); both must return and
    raise alike and leave their trees alike."""
    expected_root = make_tree(tmp_path / "by-os")
    actual_root = make_tree(tmp_path / "by-torvane")
    expected_fds, actual_fds = Descriptors(expected_root), Descriptors(actual_root)
    try:
        arguments, keywords = call_arguments(expected_root, expected_fds)
        expected = outcome(lambda: COUNTERPARTS[name](*arguments, **keywords), expected_root, expected_fds)
        function = torvane_function(name)
        if name in SAME_TREE and expected[0] == "returned":
            # Twin trees differ in inode numbers and times: stat the same file both ways instead.
            actual = outcome(lambda: run(function(*arguments, **keywords)), expected_root, expected_fds)
            expected = outcome(lambda: COUNTERPARTS[name](*arguments, **keywords), expected_root, expected_fds)
        else:
            arguments, keywords = call_arguments(actual_root, actual_fds)
            actual = outcome(lambda: run(function(*arguments, **keywords)), actual_root, actual_fds)
        assert actual == expected
        assert snapshot(actual_root) == snapshot(expected_root)
    finally:
        expected_fds.close()
        actual_fds.close()


@pytest.mark.parametrize(("name", "arguments", "keywords"), [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_same_as_os(tmp_path, name, arguments, keywords):
    compare_with_os(tmp_path, name, lambda root, fd: (arguments(root), keywords))


# As CASES, with open descriptors for paths and directories: (id, function name, a function of
# the tree's root and its Descriptors giving (arguments, keyword arguments)).
DESCRIPTOR_CASES = [
    ("stat-fd-file", "stat", lambda r, fd: ((fd("f"),), {})),
    ("stat-fd-dir", "stat", lambda r, fd: ((fd("d"),), {})),
    ("stat-fd-opath-link", "stat", lambda r, fd: ((fd("link", os.O_PATH | os.O_NOFOLLOW),), {})),
    ("stat-fd-not-open", "stat", lambda r, fd: ((NOT_OPEN,), {})),
    ("stat-fd-an-index", "stat", lambda r, fd: ((Index(fd("f")),), {})),
    ("stat-fd-minus-one", "stat", lambda r, fd: ((-1,), {})),
    ("stat-fd-minus-two", "stat", lambda r, fd: ((-2,), {})),
    ("stat-fd-at-cwd-value", "stat", lambda r, fd: ((-100,), {})),
    ("stat-fd-too-big", "stat", lambda r, fd: ((2**40,), {})),
    ("stat-fd-with-dir_fd", "stat", lambda r, fd: ((fd("f"),), {"dir_fd": fd("d")})),
    ("stat-fd-no-follow", "stat", lambda r, fd: ((fd("f"),), {"follow_symlinks": False})),
    ("stat-a-float", "stat", lambda r, fd: ((1.5,), {})),
    ("stat-dir_fd", "stat", lambda r, fd: (("a",), {"dir_fd": fd("d")})),
    ("stat-dir_fd-bytes", "stat", lambda r, fd: ((b"sub",), {"dir_fd": fd("d")})),
    ("stat-dir_fd-no-follow", "stat", lambda r, fd: (("link",), {"dir_fd": fd("."), "follow_symlinks": False})),
    ("stat-dir_fd-opath", "stat", lambda r, fd: (("a",), {"dir_fd": fd("d", os.O_PATH)})),
    ("stat-dir_fd-a-file", "stat", lambda r, fd: (("a",), {"dir_fd": fd("f")})),
    ("stat-dir_fd-not-open", "stat", lambda r, fd: (("a",), {"dir_fd": NOT_OPEN})),
    ("stat-dir_fd-minus-one", "stat", lambda r, fd: (("a",), {"dir_fd": -1})),
    ("stat-dir_fd-absolute", "stat", lambda r, fd: ((str(r / "f"),), {"dir_fd": NOT_OPEN})),
    ("stat-dir_fd-empty-path", "stat", lambda r, fd: (("",), {"dir_fd": fd("d")})),
    ("stat-dir_fd-a-str", "stat", lambda r, fd: (("a",), {"dir_fd": "3"})),
    ("stat-dir_fd-too-big", "stat", lambda r, fd: (("a",), {"dir_fd": 2**40})),
    ("lstat-dir_fd", "lstat", lambda r, fd: (("dirlink",), {"dir_fd": fd(".")})),
    ("lstat-dir_fd-missing", "lstat", lambda r, fd: (("missing",), {"dir_fd": fd("d")})),
    ("lstat-fd", "lstat", lambda r, fd: ((fd("f"),), {})),
    ("exists-fd", "exists", lambda r, fd: ((fd("f"),), {})),
    ("exists-fd-not-open", "exists", lambda r, fd: ((NOT_OPEN,), {})),
    ("exists-fd-minus-one", "exists", lambda r, fd: ((-1,), {})),
    ("exists-fd-too-big", "exists", lambda r, fd: ((2**70,), {})),
    ("isdir-fd", "isdir", lambda r, fd: ((fd("d"),), {})),
    ("isfile-fd-of-a-dir", "isfile", lambda r, fd: ((fd("d"),), {})),
    ("isfile-fd", "isfile", lambda r, fd: ((fd("f"),), {})),
    ("getsize-fd", "getsize", lambda r, fd: ((fd("f"),), {})),
    ("getsize-fd-not-open", "getsize", lambda r, fd: ((NOT_OPEN,), {})),
    ("remove-dir_fd", "remove", lambda r, fd: (("a",), {"dir_fd": fd("d")})),
    ("remove-dir_fd-missing", "remove", lambda r, fd: (("missing",), {"dir_fd": fd("d")})),
    ("remove-dir_fd-a-file", "remove", lambda r, fd: (("a",), {"dir_fd": fd("f")})),
    ("remove-dir_fd-absolute", "remove", lambda r, fd: ((str(r / "g"),), {"dir_fd": fd("f")})),
    ("remove-fd", "remove", lambda r, fd: ((fd("f"),), {})),
    ("unlink-dir_fd-bytes", "unlink", lambda r, fd: ((b"b",), {"dir_fd": fd("d")})),
    ("unlink-dir_fd-a-float", "unlink", lambda r, fd: (("b",), {"dir_fd": 1.5})),
    ("rmdir-dir_fd", "rmdir", lambda r, fd: (("sub",), {"dir_fd": fd("d")})),
    ("rmdir-dir_fd-not-open", "rmdir", lambda r, fd: (("sub",), {"dir_fd": NOT_OPEN})),
    ("mkdir-dir_fd", "mkdir", lambda r, fd: (("new", 0o701), {"dir_fd": fd("d")})),
    ("mkdir-dir_fd-existing", "mkdir", lambda r, fd: (("a",), {"dir_fd": fd("d")})),
    ("mkdir-dir_fd-a-file", "mkdir", lambda r, fd: (("new",), {"dir_fd": fd("g")})),
    ("mkdir-mode-all-bits", "mkdir", lambda r, fd: ((str(r / "new"), -1), {})),
    ("mkdir-mode-a-str", "mkdir", lambda r, fd: ((str(r / "new"), "0o700"), {})),
    ("mkdir-mode-too-big", "mkdir", lambda r, fd: ((str(r / "new"), 2**40), {})),
    ("rename-dir_fds", "rename", lambda r, fd: (("a", "moved"), {"src_dir_fd": fd("d"), "dst_dir_fd": fd("empty")})),
    ("rename-src_dir_fd-only", "rename", lambda r, fd: (("a", str(r / "moved")), {"src_dir_fd": fd("d")})),
    ("rename-src_dir_fd-a-file", "rename", lambda r, fd: (("a", str(r / "moved")), {"src_dir_fd": fd("f")})),
    ("rename-dst_dir_fd-not-open", "rename", lambda r, fd: ((str(r / "f"), "moved"), {"dst_dir_fd": NOT_OPEN})),
    ("rename-dst-an-int", "rename", lambda r, fd: ((str(r / "f"), 5), {})),
    ("replace-dir_fds", "replace", lambda r, fd: (("a", "b"), {"src_dir_fd": fd("d"), "dst_dir_fd": fd("d")})),
    ("replace-dir_fd-a-str", "replace", lambda r, fd: (("a", "b"), {"src_dir_fd": "d"})),
    ("link-a-symlink", "link", lambda r, fd: ((str(r / "link"), str(r / "hard")), {})),
    ("link-a-symlink-no-follow", "link", lambda r, fd: ((str(r / "link"), str(r / "hard")), {"follow_symlinks": False})),
    ("link-dir_fds-follow", "link", lambda r, fd: (("link", "hard"), {"src_dir_fd": fd("."), "dst_dir_fd": fd("d")})),
    ("link-dst_dir_fd-follows", "link", lambda r, fd: ((str(r / "link"), "hard"), {"dst_dir_fd": fd(".")})),
    ("link-dir_fd-no-follow", "link", lambda r, fd: (("link", str(r / "hard")), {"src_dir_fd": fd("."),
                                                                                 "follow_symlinks": False})),  # fmt: skip
    ("link-dir_fd-broken-link", "link", lambda r, fd: (("broken", str(r / "hard")), {"src_dir_fd": fd(".")})),
    ("link-src_dir_fd-not-open", "link", lambda r, fd: (("f", str(r / "hard")), {"src_dir_fd": NOT_OPEN})),
    ("symlink-dir_fd", "symlink", lambda r, fd: (("a", "soft"), {"dir_fd": fd("d")})),
    ("symlink-dir_fd-existing", "symlink", lambda r, fd: (("x", "a"), {"dir_fd": fd("d")})),
    ("symlink-dir_fd-a-file", "symlink", lambda r, fd: (("x", "soft"), {"dir_fd": fd("f")})),
    ("symlink-src-an-int", "symlink", lambda r, fd: ((3, "soft"), {"dir_fd": fd("d")})),
    ("readlink-dir_fd", "readlink", lambda r, fd: (("link",), {"dir_fd": fd(".")})),
    ("readlink-dir_fd-bytes", "readlink", lambda r, fd: ((b"broken",), {"dir_fd": fd(".")})),
    ("readlink-dir_fd-not-a-link", "readlink", lambda r, fd: (("a",), {"dir_fd": fd("d")})),
    ("readlink-fd", "readlink", lambda r, fd: ((fd("f"),), {})),
    ("listdir-fd", "listdir", lambda r, fd: ((fd("d"),), {})),
    ("listdir-fd-an-index", "listdir", lambda r, fd: ((Index(fd("d")),), {})),
    ("listdir-fd-of-a-file", "listdir", lambda r, fd: ((fd("f"),), {})),
    ("listdir-fd-opath", "listdir", lambda r, fd: ((fd("d", os.O_PATH),), {})),
    ("listdir-fd-not-open", "listdir", lambda r, fd: ((NOT_OPEN,), {})),
    ("listdir-fd-minus-two", "listdir", lambda r, fd: ((-2,), {})),
    ("listdir-a-float", "listdir", lambda r, fd: ((1.5,), {})),
    # Scans that succeed are compared entry by entry below.
    ("scandir-fd-of-a-file", "scandir", lambda r, fd: ((fd("f"),), {})),
    ("scandir-fd-not-open", "scandir", lambda r, fd: ((NOT_OPEN,), {})),
    ("fstat-file", "fstat", lambda r, fd: ((fd("f"),), {})),
    ("fstat-an-index", "fstat", lambda r, fd: ((Index(fd("d")),), {})),
    ("fstat-not-open", "fstat", lambda r, fd: ((NOT_OPEN,), {})),
    ("fstat-minus-one", "fstat", lambda r, fd: ((-1,), {})),
    ("fstat-a-str", "fstat", lambda r, fd: (("f",), {})),
    ("statvfs-fd", "statvfs", lambda r, fd: ((fd("d"),), {})),
    ("statvfs-fd-not-open", "statvfs", lambda r, fd: ((NOT_OPEN,), {})),
    ("statvfs-fd-minus-one", "statvfs", lambda r, fd: ((-1,), {})),
    ("access-dir_fd", "access", lambda r, fd: (("a", os.R_OK), {"dir_fd": fd("d")})),
    ("access-dir_fd-missing", "access", lambda r, fd: (("missing", os.F_OK), {"dir_fd": fd("d")})),
    ("access-dir_fd-a-file", "access", lambda r, fd: (("a", os.F_OK), {"dir_fd": fd("f")})),
    ("access-dir_fd-a-str", "access", lambda r, fd: (("a", os.F_OK), {"dir_fd": "3"})),
    ("access-a-descriptor", "access", lambda r, fd: ((fd("f"), os.F_OK), {})),
    ("samefile-descriptors", "path.samefile", lambda r, fd: ((fd("f"), fd("link")), {})),
    ("sameopenfile-one-file", "path.sameopenfile", lambda r, fd: ((fd("f"), fd("link")), {})),
    ("sameopenfile-two-files", "path.sameopenfile", lambda r, fd: ((fd("f"), fd("g")), {})),
    ("sameopenfile-not-open", "path.sameopenfile", lambda r, fd: ((fd("f"), NOT_OPEN), {})),
    ("getmtime-fd", "path.getmtime", lambda r, fd: ((fd("f"),), {})),
    ("lexists-fd", "path.lexists", lambda r, fd: ((fd("f"),), {})),
    ("islink-fd", "path.islink", lambda r, fd: ((fd("f"),), {})),
]


@pytest.mark.parametrize(("name", "call_arguments"), [case[1:] for case in DESCRIPTOR_CASES],
                         ids=[case[0] for case in DESCRIPTOR_CASES])  # fmt: skip
def test_descriptors_same_as_os(tmp_path, monkeypatch, name, call_arguments):
    monkeypatch.chdir(tmp_path)  # where a relative path without its dir_fd would land
    compare_with_os(tmp_path, name, call_arguments)


@pytest.mark.parametrize("lister", ["os", "torvane"])
def test_listing_a_descriptor_rewinds_it(tmp_path, lister):
    """os reads a duplicate of the descriptor, whose position is the caller's too, and rewinds
    it after: the second listing sees every name again, and the descriptor stays open."""
    root = make_tree(tmp_path / "tree")
    listdir = os.listdir if lister == "os" else lambda fd: run(tos.listdir(fd))
    fd = os.open(root, os.O_RDONLY)
    try:
        first, second = listdir(fd), listdir(fd)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
        os.fstat(fd)
    finally:
        os.close(fd)
    assert sorted(first) == sorted(second) == sorted(os.listdir(root))


@pytest.mark.skipif(sys.version_info < (3, 13), reason="3.13's os warns of a bool as a descriptor")
def test_a_bool_descriptor_warns_as_os_does(tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    with pytest.warns(RuntimeWarning, match="bool is used as a file descriptor"):
        expected = os.stat(str(tmp_path / "f"), dir_fd=True)
    with pytest.warns(RuntimeWarning, match="bool is used as a file descriptor"):
        actual = run(tos.stat(str(tmp_path / "f"), dir_fd=True))
    assert tuple(actual)[:7] == tuple(expected)[:7]


def test_listdir_defaults_to_the_current_directory(tmp_path, monkeypatch):
    make_tree(tmp_path / "tree")
    monkeypatch.chdir(tmp_path / "tree")
    assert sorted(run(tos.listdir())) == sorted(os.listdir())


@pytest.mark.parametrize("offset", [None, 0, 100])
def test_sendfile_as_os(tmp_path, offset):
    """Both send from the same source into files of their own; the bytes sent, the data and
    the source's position after it agree."""
    source = tmp_path / "source"
    source.write_bytes(bytes(range(256)) * 64)

    def send(target_name, sender):
        with open(source, "rb") as src, open(tmp_path / target_name, "wb") as dst:
            src.seek(7)
            sent = sender(dst.fileno(), src.fileno(), offset, 5000)
            return sent, src.tell()

    expected = send("by-os", os.sendfile)
    actual = send("by-torvane", lambda *arguments: run(tos.sendfile(*arguments)))
    assert actual == expected
    assert (tmp_path / "by-torvane").read_bytes() == (tmp_path / "by-os").read_bytes()


def test_sendfile_error_as_os(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    with open(path, "rb") as src:
        with pytest.raises(OSError) as expected:
            os.sendfile(src.fileno(), src.fileno(), 0, 1)  # a read-only target
        with pytest.raises(OSError) as actual:
            run(tos.sendfile(src.fileno(), src.fileno(), 0, 1))
    assert (type(actual.value), actual.value.errno) == (type(expected.value), expected.value.errno)


@pytest.mark.parametrize("arguments", [("x", 1, None, 3), (1, 2, "a", 3), (1, 2, None, "3"), (1.5, 2, 0, 3)],
                         ids=["out_fd", "offset", "count", "a-float"])  # fmt: skip
def test_sendfile_argument_errors_as_os(arguments):
    with pytest.raises(TypeError) as expected:
        os.sendfile(*arguments)
    with pytest.raises(TypeError) as actual:
        run(tos.sendfile(*arguments))
    assert str(actual.value) == str(expected.value)


def test_many_at_once_each_get_their_own_result(tmp_path):
    """Requests in flight together (more than the ring holds at the default depth's share of
    one batch) each resolve with their own file's result."""
    for i in range(300):
        (tmp_path / f"f{i}").write_bytes(b"x" * i)

    async def main():
        return await asyncio.gather(*(tos.getsize(tmp_path / f"f{i}") for i in range(300)))

    assert run(main()) == list(range(300))


# Each in a process of its own, under a deadline: cleanup() stops the engine for good, and a
# request left pending would hang the awaiting code.
ENGINE_EDGES = r"""
import asyncio, os, sys
import _torvane, torvane.os as tos

async def requests_across_cleanup(root):
    pending = [asyncio.ensure_future(tos.getsize(os.path.join(root, name))) for name in os.listdir(root)]
    await asyncio.sleep(0)  # issued
    _torvane.cleanup()
    outcomes = await asyncio.gather(*pending, return_exceptions=True)
    print(sorted(type(o).__name__ for o in outcomes)[0], len(outcomes))

async def exists(root):
    return await tos.exists(root)

root = sys.argv[2]
if sys.argv[1] == "cleanup":
    asyncio.run(requests_across_cleanup(root))
else:
    assert asyncio.run(exists(root))
    pid = os.fork()
    if pid == 0:
        os._exit(0 if asyncio.run(exists(root)) else 1)
    print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.parametrize("scenario, expected", [
    ("cleanup", "int 3000"),  # every request issued before cleanup() resolves
    ("fork", "child 0"),      # a fork child's first path request starts its own engine
])
def test_path_requests_at_the_engine_edges(tmp_path, scenario, expected):
    for i in range(3000):
        (tmp_path / f"f{i}").write_bytes(b"x" * i)
    done = subprocess.run([sys.executable, "-W", "ignore::DeprecationWarning", "-c", ENGINE_EDGES, scenario,
                           str(tmp_path)], capture_output=True, text=True, timeout=60, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[-2] == expected


def test_package_exports_it():
    assert torvane.os is tos


def test_os_path_imports_as_aiofiles_ospath_does():
    import torvane.os.path
    from torvane.os import path

    assert torvane.os.path is path
    assert all(callable(getattr(path, name)) for name in path.__all__)


def test_getcwd_as_os(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert run(tos.getcwd()) == os.getcwd() == str(tmp_path)


def test_status_of_a_descriptor_is_answered_at_once(tmp_path):
    """The status of an open descriptor needs no round trip: its coroutine ends at the first
    step, without waiting for the loop."""
    (tmp_path / "f").write_bytes(b"x" * 5)

    async def main():
        with open(tmp_path / "f", "rb") as f:
            fd = f.fileno()
            for call, expected in ((tos.fstat, os.fstat(fd)), (tos.stat, os.stat(fd)), (tos.path.getsize, 5),
                                   (tos.path.isfile, True)):  # fmt: skip
                with pytest.raises(StopIteration) as done:
                    call(fd).send(None)
                assert done.value.value == expected

    run(main())


# scandir against os.scandir: the same entries, each answering the same way.

def add_links_that_fail(root: pathlib.Path) -> None:
    """A link to itself (ELOOP when followed) besides make_tree's broken link."""
    os.symlink("loop", root / "loop")


def answer(call):
    try:
        return ("returned", call())
    except OSError as error:
        return ("raised", type(error), error.errno, error.strerror, error.filename)


def described(entry, stat_of) -> tuple:
    """Everything an entry tells, each answer or the error it raises; `stat_of(follow)` gives
    its status, its times left out."""
    methods = [("inode", {}), ("is_symlink", {})] + [
        (name, {"follow_symlinks": follow}) for name in ("is_dir", "is_file") for follow in (True, False)
    ]
    if sys.version_info >= (3, 12):
        methods.append(("is_junction", {}))
    answers = [answer(lambda: getattr(entry, name)(**keywords)) for name, keywords in methods]
    statuses = [answer(lambda: tuple(stat_of(follow))[:7]) for follow in (True, False)]
    return (entry.name, entry.path, os.fspath(entry), repr(entry), *answers, *statuses)


def scan_both(directory):
    with os.scandir(directory) as expected_entries:
        expected = sorted(described(e, lambda follow, e=e: e.stat(follow_symlinks=follow)) for e in expected_entries)

    async def scan():
        with await tos.scandir(directory) as entries:
            found = []
            for entry in entries:
                statuses = {}
                for follow in (True, False):
                    try:
                        statuses[follow] = await entry.stat(follow_symlinks=follow)
                    except OSError as error:
                        statuses[follow] = error

                def stat_of(follow, statuses=statuses):
                    if isinstance(statuses[follow], OSError):
                        raise statuses[follow]
                    return statuses[follow]

                found.append(described(entry, stat_of))
            return sorted(found)

    return run(scan()), expected


@pytest.mark.parametrize("form", [str, os.fsencode, pathlib.Path, lambda p: f"{p}/", lambda p: os.fsencode(p) + b"/"],
                         ids=["str", "bytes", "pathlib", "trailing-slash", "bytes-trailing-slash"])
def test_scandir_same_as_os(tmp_path, form):
    root = make_tree(tmp_path / "tree")
    add_links_that_fail(root)
    actual, expected = scan_both(form(root))
    assert actual == expected
    assert [os.fsdecode(entry[0]) for entry in actual] == sorted(os.listdir(root))


def test_scandir_of_a_descriptor_same_as_os(tmp_path):
    """Entries named without a directory, whose stat looks them up in the descriptor's
    directory; the descriptor rewound after."""
    root = make_tree(tmp_path / "tree")
    add_links_that_fail(root)
    fd = os.open(root, os.O_RDONLY)
    try:
        actual, expected = scan_both(fd)
        assert os.lseek(fd, 0, os.SEEK_CUR) == 0
    finally:
        os.close(fd)
    assert actual == expected
    assert [entry[1] for entry in actual] == sorted(os.listdir(root))


def test_scandir_takes_a_bytes_path_like(tmp_path):
    class BytesPath:
        def __init__(self, path):
            self.path = os.fsencode(path)

        def __fspath__(self):
            return self.path

    root = make_tree(tmp_path / "tree")
    actual, expected = scan_both(BytesPath(root / "d"))
    assert actual == expected
    assert {entry[1] for entry in actual} == {os.fsencode(root / "d" / name) for name in ("a", "b", "c", "sub")}


@pytest.mark.parametrize("argument", [None, "."], ids=["default", "dot"])
def test_scandir_of_the_current_directory(tmp_path, monkeypatch, argument):
    make_tree(tmp_path / "tree")
    monkeypatch.chdir(tmp_path / "tree")
    arguments = () if argument is None else (argument,)
    with os.scandir(*arguments) as entries:
        expected = sorted((e.name, e.path) for e in entries)

    async def scan():
        return sorted((e.name, e.path) for e in await tos.scandir(*arguments))

    assert run(scan()) == expected


@pytest.mark.parametrize("path", ["missing", "f", "", "f\0"], ids=["missing", "a-file", "empty", "null-byte"])
def test_scandir_errors_as_os(tmp_path, path):
    root = make_tree(tmp_path / "tree")
    target = str(root / path) if path else path
    expected = outcome(lambda: os.scandir(target), root)
    actual = outcome(lambda: run(tos.scandir(target)), root)
    assert actual == expected
    assert expected[0] == "raised"


def test_scandir_iteration_ends_with_close_and_with_the_block(tmp_path):
    root = make_tree(tmp_path / "tree")

    async def main():
        entries = await tos.scandir(root)
        first = next(entries)
        entries.close()
        after_close = list(entries)
        with await tos.scandir(root) as scan:
            inside = [entry.name for entry in scan]
        return first, after_close, inside, list(scan)

    first, after_close, inside, after_block = run(main())
    assert isinstance(first, tos.DirEntry)
    assert after_close == [] and after_block == []
    assert sorted(inside) == sorted(os.listdir(root))


# A directory the process may read but not search: its links cannot be followed (EACCES), and
# one it may not read at all cannot be scanned. Root may do both, so the child gives it up.
UNPRIVILEGED_SCAN = r"""
import asyncio, json, os, sys
import torvane.os as tos

if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)

def answer(call):
    try:
        return ["returned", call()]
    except OSError as error:
        return ["raised", type(error).__name__, error.errno, error.filename]

def describe(entry):
    return [entry.name, answer(entry.is_symlink), answer(entry.is_dir), answer(entry.is_file),
            answer(lambda: entry.is_dir(follow_symlinks=False))]

async def scanned(path):
    return sorted(describe(entry) for entry in await tos.scandir(path))

def listed(path):
    with os.scandir(path) as entries:
        return sorted(describe(entry) for entry in entries)

unsearchable, unreadable = sys.argv[1], sys.argv[2]
print(json.dumps({
    "os": [answer(lambda: listed(unsearchable)), answer(lambda: listed(unreadable))],
    "torvane": [answer(lambda: asyncio.run(scanned(unsearchable))), answer(lambda: asyncio.run(scanned(unreadable)))],
}))
"""


def test_scandir_permission_errors_as_os():
    # Under a directory of its own that the unprivileged child may enter (tmp_path's are 0700).
    with tempfile.TemporaryDirectory() as top:
        os.chmod(top, 0o755)
        unsearchable = pathlib.Path(top, "unsearchable")
        unsearchable.mkdir()
        (unsearchable / "f").write_bytes(b"x")
        os.symlink("f", unsearchable / "link")
        unsearchable.chmod(0o444)
        unreadable = pathlib.Path(top, "unreadable")
        unreadable.mkdir(mode=0o000)
        try:
            child = subprocess.run([sys.executable, "-c", UNPRIVILEGED_SCAN, str(unsearchable), str(unreadable)],
                                   capture_output=True, text=True, timeout=60)
        finally:
            unsearchable.chmod(0o755)
            unreadable.chmod(0o755)
    assert child.returncode == 0, child.stderr
    facts = json.loads(child.stdout)
    assert facts["torvane"] == facts["os"]
    if facts["os"][1][0] == "returned":
        pytest.skip("the child may read a 0000 directory without root (CAP_DAC_READ_SEARCH)")
    assert facts["os"][1][1:3] == ["PermissionError", 13]
    link = next(entry for entry in facts["os"][0][1] if entry[0] == "link")
    assert link[1] == ["returned", True]
    assert link[2][:3] == ["raised", "PermissionError", 13]


@pytest.mark.parametrize("source", ["/proc/version", "/proc/self/status", "/dev/null", "/sys/kernel/mm/transparent_hugepage/enabled"])
def test_copyfile_copies_files_whose_size_tells_nothing_as_shutil(tmp_path, source):
    """procfs and sysfs files report a size of 0 or a page whatever they hold, and /dev/null
    refuses copy_file_range and sendfile: their data is copied all the same."""
    if not os.path.exists(source):
        pytest.skip(f"{source} does not exist here")
    expected, actual = tmp_path / "expected", tmp_path / "actual"
    shutil.copyfile(source, expected)
    assert run(tos.copyfile(source, actual)) == actual
    if source == "/proc/self/status":
        # Another process's status: the same fields, and this process's name.
        def fields(path):
            return [line.split(":")[0] for line in path.read_text().splitlines()]
        assert fields(actual) == fields(expected)
        assert actual.read_text().splitlines()[0] == expected.read_text().splitlines()[0]
    else:
        assert actual.read_bytes() == expected.read_bytes()
