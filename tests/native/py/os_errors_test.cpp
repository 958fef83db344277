// tests/native/py/os_errors_test.cpp: the cached Python objects, the code-to-class mapping,
// and the exceptions raise_windows_error builds, including texts cut inside a character.
#include <Python.h>
#include <gtest/gtest.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "pyglue/os_errors.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace torvane {
namespace {

// Looks the name up afresh and returns an owning reference, so what the tests compare against does
// not come from py_globals, the cache under test.
nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

class OsErrorsTest : public testing::Test {
protected:
    // GoogleTest runs this once per suite, and the parameterised fixtures below inherit it, so
    // cache_python_globals is called several times in one process and has to tolerate that. The
    // check after it also gives the suite a clean error indicator to start from, which the later
    // PyErr_Occurred checks rely on.
    static void SetUpTestSuite() {
        cache_python_globals();
        ASSERT_FALSE(PyErr_Occurred());
    }
};

TEST_F(OsErrorsTest, CacheHoldsTheInterpretersObjects) {
    const nb::object asyncio = nb::module_::import_("asyncio");
    // The cached pointers are copied when this array is built, so the cache must be filled by
    // then. The expected objects own a reference and keep their addresses valid for the
    // comparison.
    const struct {
        const char* name;
        PyObject* cached;
        nb::object expected;
    } slots[] = {
        {"OSError", py_globals.os_error, builtin("OSError")},
        {"FileNotFoundError", py_globals.file_not_found_error, builtin("FileNotFoundError")},
        {"PermissionError", py_globals.permission_error, builtin("PermissionError")},
        {"ValueError", py_globals.value_error, builtin("ValueError")},
        {"KeyboardInterrupt", py_globals.keyboard_interrupt, builtin("KeyboardInterrupt")},
        {"FileExistsError", py_globals.file_exists_error, builtin("FileExistsError")},
        {"InvalidStateError", py_globals.invalid_state_error,
         nb::module_::import_("asyncio.exceptions").attr("InvalidStateError")},
        {"get_running_loop", py_globals.get_running_loop, asyncio.attr("get_running_loop")},
    };
    for (const auto& slot : slots) {
        // Identity is what counts here: an equal but distinct object in the cache would fail.
        EXPECT_EQ(slot.cached, slot.expected.ptr()) << slot.name;
    }
    const struct {
        const char* text;
        PyObject* cached;
    } names[] = {
        {"set_result", py_globals.str_set_result},
        {"set_exception", py_globals.str_set_exception},
        {"create_future", py_globals.str_create_future},
        {"call_soon_threadsafe", py_globals.str_call_soon_threadsafe},
    };
    for (const auto& name : names) {
        // This has to stop the test on null, because the two checks after it read the string
        // object itself.
        ASSERT_NE(name.cached, nullptr) << name.text;
        // An interned name lets attribute lookup match by pointer before it falls back on
        // comparing characters.
        EXPECT_TRUE(PyUnicode_CHECK_INTERNED(name.cached)) << name.text;
        EXPECT_EQ(PyUnicode_CompareWithASCIIString(name.cached, name.text), 0) << name.text;
    }
}

struct ClassRow {
    std::int32_t code;
    const char* class_name;
};

// GoogleTest finds this overload through the row's namespace, so it has to stay beside the type;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const ClassRow& row, std::ostream* os) { *os << "code " << row.code; }

// Deriving from OsErrorsTest brings in its suite set-up, so the cache is filled before the rows
// run.
class ExceptionClassTest : public OsErrorsTest, public testing::WithParamInterface<ClassRow> {};

TEST_P(ExceptionClassTest, CodeMapsToItsClass) {
    EXPECT_EQ(exception_class_for_error(GetParam().code), builtin(GetParam().class_name).ptr());
}

// This table covers the mapping alone, before an exception is built. Code 13 therefore gives
// OSError here, while the raising table further down expects PermissionError for 13, since
// OSError's constructor narrows by errno. The rows -1 and INT32_MAX check that codes far outside
// the known ones also end at OSError.
INSTANTIATE_TEST_SUITE_P(
    Codes, ExceptionClassTest,
    testing::Values(ClassRow{2, "FileNotFoundError"}, ClassRow{3, "FileNotFoundError"},
                    ClassRow{5, "PermissionError"}, ClassRow{19, "PermissionError"},
                    ClassRow{32, "PermissionError"}, ClassRow{80, "FileExistsError"},
                    ClassRow{0, "OSError"}, ClassRow{4, "OSError"}, ClassRow{13, "OSError"},
                    ClassRow{87, "OSError"}, ClassRow{995, "OSError"}, ClassRow{-1, "OSError"},
                    ClassRow{INT32_MAX, "OSError"}));

TEST_F(OsErrorsTest, EmptyCacheFallsBackOnTheBuiltinClasses) {
    // py_globals is shared by the whole process, so its contents are put back at the end for the
    // tests that follow. The checks in between are EXPECT rather than ASSERT because an early
    // return would skip that restore.
    const PyGlobals saved = py_globals;
    py_globals = PyGlobals{};
    EXPECT_EQ(exception_class_for_error(2), PyExc_FileNotFoundError);
    EXPECT_EQ(exception_class_for_error(32), PyExc_PermissionError);
    EXPECT_EQ(exception_class_for_error(80), PyExc_FileExistsError);
    EXPECT_EQ(exception_class_for_error(87), PyExc_OSError);
    py_globals = saved;
}

// What a raise_windows_error call raised.
struct Raised {
    // An owning reference, since the exception it was read from is gone by the time the caller
    // looks at it.
    nb::object type;
    int errno_value;
    std::string strerror;
    nb::object args;
};

// Turns the raise into plain values. nanobind's python_error takes the pending error out of the
// interpreter when it is thrown, so the caller can expect a clear indicator afterwards. The handle
// to the value is borrowed from the caught exception, which is why everything needed is copied or
// referenced before the catch block ends.
Raised raise_and_catch(std::int32_t code, const char* message, const char* path) {
    try {
        raise_windows_error(code, message, path);
    } catch (nb::python_error& e) {
        nb::handle value = e.value();
        return {nb::borrow(value.type()), nb::cast<int>(value.attr("errno")),
                nb::cast<std::string>(value.attr("strerror")), value.attr("args")};
    }
    // ADD_FAILURE records the failure without returning; the fatal macros need a function
    // returning void, and this one returns a value.
    ADD_FAILURE() << "raise_windows_error returned";
    return {};
}

struct RaiseRow {
    std::int32_t code;
    const char* message;
    // Optional keeps an absent path apart from an empty one: an empty string still produces a
    // quoted '' in the text, while nullopt leaves the message alone.
    std::optional<std::string> path;
    const char* raised_class;  // what Python ends up with, errno narrowing included
    // The complete expected strerror, path and quotes included.
    std::string text;
};

void PrintTo(const RaiseRow& row, std::ostream* os) {
    *os << "code " << row.code << (row.path ? " with path" : " without path");
}

class RaiseWindowsErrorTest : public OsErrorsTest, public testing::WithParamInterface<RaiseRow> {};

// In this style the path travels inside the text, so strerror and the second element of args are
// both compared with the finished string.
TEST_P(RaiseWindowsErrorTest, RaisesTheClassWithCodeAndText) {
    const RaiseRow& row = GetParam();
    const Raised raised =
        raise_and_catch(row.code, row.message, row.path ? row.path->c_str() : nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(raised.type.is(builtin(row.raised_class)))
        << nb::cast<std::string>(nb::str(raised.type));
    EXPECT_EQ(raised.errno_value, row.code);
    EXPECT_EQ(raised.strerror, row.text);
    EXPECT_TRUE(raised.args.equal(nb::make_tuple(row.code, row.text)));
}

// The "./" segment, the space and the two-byte é would each show it if the path were normalised or
// re-encoded on its way into the text.
const std::string path = "C:/Data/./missing \xc3\xa9.txt";

// With a path, codes 2, 3, 5 and 80 replace the caller's message with a fixed text, and the others
// keep it. So 5 and 19 share PermissionError, yet 5 reads "Permission denied: '...'" and 19 reads
// "Failed to open file: '...'".
INSTANTIATE_TEST_SUITE_P(
    Callers, RaiseWindowsErrorTest,
    testing::Values(
        // Opening by path: the path exactly as the caller wrote it.
        RaiseRow{2, "Failed to open file", path, "FileNotFoundError",
                 "No such file or directory: '" + path + "'"},
        RaiseRow{3, "Failed to open file", path, "FileNotFoundError",
                 "No such file or directory: '" + path + "'"},
        RaiseRow{5, "Failed to open file", path, "PermissionError",
                 "Permission denied: '" + path + "'"},
        RaiseRow{19, "Failed to open file", path, "PermissionError",
                 "Failed to open file: '" + path + "'"},
        RaiseRow{32, "Failed to open file", path, "PermissionError",
                 "Failed to open file: '" + path + "'"},
        RaiseRow{80, "Failed to open file", path, "FileExistsError", "File exists: '" + path + "'"},
        RaiseRow{87, "Failed to open file", path, "OSError", "Failed to open file: '" + path + "'"},
        // Codes outside the table reach OSError, which narrows by errno on its own.
        RaiseRow{13, "Failed to open file", path, "PermissionError",
                 "Failed to open file: '" + path + "'"},
        RaiseRow{4, "Failed to open file", path, "InterruptedError",
                 "Failed to open file: '" + path + "'"},
        RaiseRow{2, "Failed to open file", std::string(), "FileNotFoundError",
                 "No such file or directory: ''"},
        // Without a path the message stands alone, whatever the code.
        RaiseRow{6, "Failed to get handle from fd", std::nullopt, "OSError",
                 "Failed to get handle from fd"},
        RaiseRow{5, "Failed to duplicate handle from fd", std::nullopt, "PermissionError",
                 "Failed to duplicate handle from fd"},
        RaiseRow{2, "Failed to reopen fd with OVERLAPPED flag", std::nullopt, "FileNotFoundError",
                 "Failed to reopen fd with OVERLAPPED flag"},
        RaiseRow{87, "Failed to associate handle with IOCP", std::nullopt, "OSError",
                 "Failed to associate handle with IOCP"},
        RaiseRow{80, "Failed to associate handle with IOCP", std::nullopt, "FileExistsError",
                 "Failed to associate handle with IOCP"}));

// A long path whose text reaches the 511-byte limit with a character of `width` bytes of
// which `inside` bytes lie within the limit.
struct CutRow {
    std::int32_t code;
    // Doubles as the index into the test's character list, so it must lie between 1 and 4.
    int width;
    // Runs from 1 to width; when it equals width the character ends exactly on the limit and is
    // kept.
    int inside;
};

void PrintTo(const CutRow& row, std::ostream* os) {
    *os << "code " << row.code << ", " << row.width << "-byte character, " << row.inside
        << " byte(s) inside";
}

class CutTextTest : public OsErrorsTest, public testing::WithParamInterface<CutRow> {};

// Pads the path with one-byte characters so that a chosen character starts at a known offset, then
// repeats it well past the limit. For {2, 3, 1} the head is 28 bytes and the character starts at
// 510, so 482 bytes of padding are needed; one of its three bytes fits, and the text must stop at
// 510. For {2, 3, 3} it starts at 508, ends at 511, and all 511 bytes stay.
TEST_P(CutTextTest, TextIsTheLongestWholeCharacterPrefix) {
    const CutRow& row = GetParam();
    static const char* const characters[] = {nullptr, "q", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80"};
    const std::string character = characters[row.width];
    const std::string message = "Failed to open file";
    // Must match the text the raising code puts before the path. It knows the fixed wording for
    // code 2 alone; a row with 5 or 80 would need its own branch.
    const std::string head = row.code == 2 ? "No such file or directory: '" : message + ": '";

    constexpr std::size_t limit = 511;
    const std::size_t character_start = limit - static_cast<std::size_t>(row.inside);
    std::string long_path(character_start - head.size(), 'p');
    while (long_path.size() < 600) long_path += character;

    const std::string full = head + long_path + "'";
    // If the character fits, the cut falls on the boundary after it; if not, its leading bytes go
    // too and the text ends where it began.
    const std::size_t kept = row.inside == row.width ? limit : character_start;
    const Raised raised = raise_and_catch(row.code, message.c_str(), long_path.c_str());
    EXPECT_EQ(raised.strerror, full.substr(0, kept));
    EXPECT_EQ(raised.errno_value, row.code);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, CutTextTest,
                         testing::Values(CutRow{2, 2, 1}, CutRow{2, 2, 2}, CutRow{2, 3, 1},
                                         CutRow{2, 3, 2}, CutRow{2, 3, 3}, CutRow{87, 4, 1},
                                         CutRow{87, 4, 2}, CutRow{87, 4, 3}, CutRow{87, 4, 4},
                                         CutRow{87, 1, 1}));

TEST_F(OsErrorsTest, TextOfExactly511BytesIsKeptWhole) {
    const std::string head = "File exists: '";
    // The head takes 14 bytes and the closing quote 1, which leaves 496 for the path: 14 + 496 + 1
    // = 511.
    const std::string fits(511 - head.size() - 1, 'f');
    EXPECT_EQ(raise_and_catch(80, "m", fits.c_str()).strerror, head + fits + "'");
    // One byte more and the closing quote is the byte that goes.
    const std::string over = fits + "g";
    EXPECT_EQ(raise_and_catch(80, "m", over.c_str()).strerror, head + over);
}

// Bytes that are invalid in the input are not trimmed as a cut character is: the
// UnicodeDecodeError replaces the OSError. The first pass puts a bad byte in the path, the second
// passes no path and ends the message on a lone lead byte.
TEST_F(OsErrorsTest, TextThatCannotBeDecodedRaisesTheDecodingError) {
    // The cast gives both elements one type; a bare nullptr would leave the list's type
    // undeducible.
    for (const char* path : {"bad \xff byte", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(path ? "invalid path" : "invalid message");
        try {
            raise_windows_error(2, path ? "Failed to open file" : "broken \xc3", path);
            ADD_FAILURE() << "raise_windows_error returned";
        } catch (nb::python_error& e) {
            EXPECT_TRUE(e.matches(PyExc_UnicodeDecodeError)) << e.what();
        }
        EXPECT_FALSE(PyErr_Occurred());
    }
}

// The POSIX style: the errno kept beside the code wins; without one the code's usual errno
// stands in; the class is the one OSError picks for that errno, the text os.strerror's.
struct PosixRow {
    std::int32_t code;
    // Zero means that no errno was kept.
    int err;
    const char* path;
    const char* raised_class;
    int expected_errno;
};

void PrintTo(const PosixRow& row, std::ostream* os) {
    *os << "code " << row.code << ", errno " << row.err << (row.path ? " with path" : " without path");
}

class PosixErrorTest : public OsErrorsTest, public testing::WithParamInterface<PosixRow> {};

// Unlike the windows style, the caller's message does not appear in the result and the path goes
// into filename rather than the text. Code 112 shows how the errno is chosen: with EDQUOT kept it
// stays EDQUOT, with 0 it becomes ENOSPC.
TEST_P(PosixErrorTest, RaisesWhatOpenRaises) {
    const PosixRow& row = GetParam();
    try {
        raise_os_error(ErrorStyle::posix, row.code, row.err, "Failed to open file", row.path);
        ADD_FAILURE() << "raise_os_error returned";
    } catch (nb::python_error& e) {
        nb::handle value = e.value();
        EXPECT_TRUE(value.type().is(builtin(row.raised_class))) << nb::cast<std::string>(nb::str(value.type()));
        EXPECT_EQ(nb::cast<int>(value.attr("errno")), row.expected_errno);
        EXPECT_EQ(nb::cast<std::string>(value.attr("strerror")), std::strerror(row.expected_errno));
        if (row.path != nullptr) {
            EXPECT_EQ(nb::cast<std::string>(value.attr("filename")), row.path);
        } else {
            EXPECT_TRUE(value.attr("filename").is_none());
        }
    }
    EXPECT_FALSE(PyErr_Occurred());
}

// The class follows the errno, not the code: code 5 yields IsADirectoryError with EISDIR but
// PermissionError with EACCES. EMFILE, EDQUOT and EIO have no subclass of their own, so those rows
// stay OSError.
INSTANTIATE_TEST_SUITE_P(
    Table, PosixErrorTest,
    testing::Values(PosixRow{3, ENOENT, "/a/b", "FileNotFoundError", ENOENT},
                    PosixRow{3, ENOTDIR, "/a/b", "NotADirectoryError", ENOTDIR},
                    PosixRow{5, EISDIR, "/a", "IsADirectoryError", EISDIR},
                    PosixRow{5, EACCES, "/a", "PermissionError", EACCES},
                    PosixRow{5, EPERM, "/a", "PermissionError", EPERM},
                    PosixRow{80, EEXIST, "/a", "FileExistsError", EEXIST},
                    PosixRow{4, EMFILE, "/a", "OSError", EMFILE},
                    PosixRow{112, EDQUOT, nullptr, "OSError", EDQUOT},
                    // No errno kept: the code's usual one.
                    PosixRow{112, 0, nullptr, "OSError", ENOSPC},
                    PosixRow{5, 0, nullptr, "PermissionError", EACCES},
                    PosixRow{131, 0, nullptr, "OSError", EINVAL},
                    PosixRow{995, 0, nullptr, "OSError", ECANCELED},
                    PosixRow{31, 0, nullptr, "OSError", EIO}));

// A refused transfer, flush, seek or truncate in the windows style: OSError(code, message),
// not the class the code maps to for an open (PermissionError for 5, FileExistsError for
// 80); only OSError itself picks a subclass, for a code that is also an errno it knows.
TEST_F(OsErrorsTest, PlainOsErrorIsOsErrorCalledWithTheCode) {
    const struct {
        std::int32_t code;
        const char* raised_class;
    } rows[] = {{5, "OSError"}, {19, "OSError"}, {80, "OSError"}, {131, "OSError"}, {2, "FileNotFoundError"}};
    for (const auto& row : rows) {
        // The function hands back a new reference instead of raising, so steal takes it over
        // without adding a count. The validity check must come before the attribute reads, which
        // need a real object.
        nb::object value = nb::steal(new_plain_os_error(row.code, "WriteFile failed"));
        ASSERT_TRUE(value.is_valid());
        EXPECT_TRUE(value.type().is(builtin(row.raised_class))) << "code " << row.code;
        EXPECT_EQ(nb::cast<int>(value.attr("errno")), row.code);
        EXPECT_EQ(nb::cast<std::string>(value.attr("strerror")), "WriteFile failed");
    }
    // Building the exception object must not leave an error pending, since nothing has been raised
    // yet.
    EXPECT_FALSE(PyErr_Occurred());
}

// A path request's failure as os raises it: the errno's class, os.strerror's text, and the
// file names in os's places (a second name after a None winerror).
struct ErrnoRow {
    const char* filename;   // null: none
    // Given only together with filename in the rows below.
    const char* filename2;  // null: none
};

void PrintTo(const ErrnoRow& row, std::ostream* os) {
    *os << (row.filename ? row.filename : "-") << ", " << (row.filename2 ? row.filename2 : "-");
}

class ErrnoErrorTest : public OsErrorsTest, public testing::WithParamInterface<ErrnoRow> {};

// An absent name is passed as a null pointer but read back from the exception as None, so the None
// objects built here serve as expected values and are not handed to the call.
TEST_P(ErrnoErrorTest, NamesTheFilesWhereOsDoes) {
    const ErrnoRow& row = GetParam();
    // Wrapping the string in nb::object gives both arms of the conditional a common type.
    auto name_or_none = [](const char* name) { return name ? nb::object(nb::str(name)) : nb::none(); };
    nb::object filename = name_or_none(row.filename);
    nb::object filename2 = name_or_none(row.filename2);
    nb::object value = nb::steal(new_errno_error(ENOENT, row.filename ? filename.ptr() : nullptr,
                                                 row.filename2 ? filename2.ptr() : nullptr));
    ASSERT_TRUE(value.is_valid());
    EXPECT_TRUE(value.type().is(builtin("FileNotFoundError")));
    EXPECT_EQ(nb::cast<int>(value.attr("errno")), ENOENT);
    EXPECT_EQ(nb::cast<std::string>(value.attr("strerror")), std::strerror(ENOENT));
    EXPECT_TRUE(value.attr("filename").equal(filename)) << nb::cast<std::string>(nb::repr(value));
    EXPECT_TRUE(value.attr("filename2").equal(filename2)) << nb::cast<std::string>(nb::repr(value));
    EXPECT_FALSE(PyErr_Occurred());
}

INSTANTIATE_TEST_SUITE_P(Table, ErrnoErrorTest,
                         testing::Values(ErrnoRow{nullptr, nullptr}, ErrnoRow{"a", nullptr}, ErrnoRow{"a", "b"}));

}  // namespace
}  // namespace torvane
