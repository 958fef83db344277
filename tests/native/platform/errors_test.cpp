// tests/native/platform/errors_test.cpp: the errno table, the per-thread last error and the
// strict UTF-8 / UTF-16 conversions.
#include <cerrno>
#include <string>
#include <thread>

#include "platform/linux/errors.h"
#include "platform/linux/unicode.h"
#include "platform_test_util.h"

namespace platform_test {
namespace {

using torvane::platform::error_from_errno;

// One row of the table: `err` is written without a sign, since the test negates it itself, and
// `code` is what both signs must give.
struct ErrnoCase {
    int err;
    DWORD code;
};

class ErrnoTable : public ::testing::TestWithParam<ErrnoCase> {};

// Hunts a row of the table that maps to the wrong code, or a sign that is handled one way only.
TEST_P(ErrnoTable, MapsBothSigns) {
    EXPECT_EQ(error_from_errno(GetParam().err), GetParam().code) << "errno " << GetParam().err;
    // A negated errno is how raw Linux system calls report failure. ENOENT is 2, so 2 and -2 must
    // both give ERROR_FILE_NOT_FOUND; the row for 0 checks the same value twice.
    EXPECT_EQ(error_from_errno(-GetParam().err), GetParam().code) << "errno -" << GetParam().err;
}

// Several errnos may share one code, as EACCES, EPERM and EISDIR do, so the mapping cannot be
// reversed. The rows have no name generator and are known by index: a row inserted in the middle
// renumbers the tests after it.
INSTANTIATE_TEST_SUITE_P(Rows, ErrnoTable,
                         ::testing::Values(ErrnoCase{ENOENT, ERROR_FILE_NOT_FOUND}, ErrnoCase{ENOTDIR, ERROR_PATH_NOT_FOUND},
                                           ErrnoCase{EACCES, ERROR_ACCESS_DENIED}, ErrnoCase{EPERM, ERROR_ACCESS_DENIED},
                                           ErrnoCase{EISDIR, ERROR_ACCESS_DENIED}, ErrnoCase{EBADF, ERROR_INVALID_HANDLE},
                                           ErrnoCase{ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, ErrnoCase{EROFS, ERROR_WRITE_PROTECT},
                                           ErrnoCase{ETXTBSY, ERROR_SHARING_VIOLATION}, ErrnoCase{EEXIST, ERROR_FILE_EXISTS},
                                           ErrnoCase{EINVAL, ERROR_INVALID_PARAMETER}, ErrnoCase{ENOSPC, ERROR_DISK_FULL},
                                           ErrnoCase{EDQUOT, ERROR_DISK_FULL}, ErrnoCase{EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                                           ErrnoCase{ENFILE, ERROR_TOO_MANY_OPEN_FILES},
                                           ErrnoCase{ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
                                           ErrnoCase{EFBIG, ERROR_FILE_TOO_LARGE}, ErrnoCase{ECANCELED, ERROR_OPERATION_ABORTED},
                                           ErrnoCase{EIO, ERROR_IO_DEVICE}, ErrnoCase{EXDEV, ERROR_GEN_FAILURE},
                                           ErrnoCase{ESPIPE, ERROR_GEN_FAILURE}, ErrnoCase{0, ERROR_SUCCESS}));

// Hunts a last error shared between threads.
TEST(LastError, IsPerThread) {
    // Set before the thread starts, so that a shared value would already be there for the other
    // thread to read.
    SetLastError(ERROR_DISK_FULL);
    // Starts as something other than ERROR_SUCCESS, so the check below passes only if the thread
    // really stored what it read.
    DWORD seen_by_other = 12345;
    std::thread other([&] {
        // Read before this thread sets its own error, which would otherwise hide the initial
        // value.
        seen_by_other = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
    });
    // The join makes `seen_by_other` readable without a race and guarantees that the other
    // thread's SetLastError has happened before this thread's value is checked.
    other.join();
    EXPECT_EQ(seen_by_other, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

// `name` also becomes the test's name, and `utf16` stays empty in invalid rows, where nothing
// compares it.
struct Utf8Case {
    const char* name;
    std::string utf8;
    bool valid;
    std::u16string utf16;  // when valid
};

class Utf8Conversion : public ::testing::TestWithParam<Utf8Case> {};

// Hunts a decoder that lets through what strict UTF-8 forbids, or garbles what it allows.
TEST_P(Utf8Conversion, StrictDecoding) {
    const Utf8Case& c = GetParam();
    std::u16string out;
    EXPECT_EQ(torvane::platform::utf8_to_utf16(c.utf8, out), c.valid) << c.name;
    if (c.valid) {
        EXPECT_EQ(out, c.utf16) << c.name;
    }

    // The same through MultiByteToWideChar, sizing first and then converting.
    int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(), static_cast<int>(c.utf8.size()),
                                     nullptr, 0);
    // An invalid row ends here: it has no UTF-16 form to convert or to turn back into bytes.
    if (!c.valid) {
        EXPECT_EQ(needed, 0) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION) << c.name;
        return;
    }
    // The source length is explicit, so no terminator is counted: the five bytes of "caf\xC3\xA9"
    // need 4 units, and the four-byte sequence F0 9F 98 80 needs 2, a surrogate pair. Fatal on
    // mismatch because the count sizes the next buffer.
    ASSERT_EQ(needed, static_cast<int>(c.utf16.size())) << c.name;
    std::u16string converted(static_cast<std::size_t>(needed), u'\0');
    // The buffer has exactly the size asked for, so this also checks that a completely filled
    // buffer is accepted.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.utf8.data(), static_cast<int>(c.utf8.size()),
                                  converted.data(), needed),
              needed);
    EXPECT_EQ(converted, c.utf16) << c.name;

    // And back: the reverse conversion restores the bytes.
    std::string back;
    EXPECT_TRUE(torvane::platform::utf16_to_utf8(c.utf16, back)) << c.name;
    EXPECT_EQ(back, c.utf8) << c.name;
}

// The overlong rows all carry the bits of 0x2F, a slash: C0 AF gives (0 << 6) | 0x2F, and the
// longer forms only add zero bits. ED A0 80 and ED BF BF would decode to D800 and DFFF, the two
// ends of the surrogate range, and F4 90 80 80 to 0x110000, one past the last valid row.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Conversion,
    ::testing::Values(Utf8Case{"ascii", "plain/path.txt", true, u"plain/path.txt"},
                      Utf8Case{"two bytes", "caf\xC3\xA9", true, u"caf\u00E9"},
                      Utf8Case{"three bytes", "\xE2\x82\xAC", true, u"\u20AC"},
                      Utf8Case{"four bytes", "\xF0\x9F\x98\x80", true, u"\U0001F600"},
                      Utf8Case{"last code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF"},
                      Utf8Case{"lone continuation", "a\x80", false, u""},
                      Utf8Case{"overlong slash", "\xC0\xAF", false, u""},
                      Utf8Case{"overlong three", "\xE0\x80\xAF", false, u""},
                      Utf8Case{"overlong four", "\xF0\x80\x80\xAF", false, u""},
                      Utf8Case{"encoded high surrogate", "\xED\xA0\x80", false, u""},
                      Utf8Case{"encoded low surrogate", "\xED\xBF\xBF", false, u""},
                      Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", false, u""},
                      Utf8Case{"F5 lead", "\xF5\x80\x80\x80", false, u""},
                      Utf8Case{"truncated", "ab\xE2\x82", false, u""},
                      Utf8Case{"FF byte", "\xFF", false, u""}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores here, so "above U+10FFFF"
        // becomes "above_U_10FFFF". Names must still differ after this replacement. The cast keeps
        // isalnum defined for negative char values.
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// Hunts an encoder that writes unpaired surrogates as if they were characters.
TEST(Utf16Conversion, RefusesUnpairedSurrogates) {
    for (std::u16string bad : {std::u16string(1, u'\xD800'), std::u16string(u"a") + char16_t(0xDC00),
                               std::u16string(1, u'\xD83D') + u"x"}) {
        std::string out;
        EXPECT_FALSE(torvane::platform::utf16_to_utf8(bad, out));
    }
}

// Hunts the edges of MultiByteToWideChar: the counted null, a short buffer, bad arguments,
// and the replacement of invalid bytes when strictness is not asked for.
TEST(MultiByteToWideChar, SizesNullsAndArguments) {
    // A length of -1 means null-terminated input, and the terminator is converted and counted too:
    // 2 letters + 1 = 3.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "ab", -1, nullptr, 0), 3);
    // Filled with a visible character, so that the null checked below must have been written by
    // the call.
    WCHAR out[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "ab", -1, out, 4), 3);
    EXPECT_EQ(std::u16string(out, 3), std::u16string(u"ab\0", 3));

    // Three units do not fit in two: the call fails rather than reporting a shortened result.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "abc", 3, out, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A length of zero is an invalid argument, not an empty string that converts to nothing.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "abc", 0, out, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The other arguments are usable, so the refusal comes from the code page.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, out, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The literal is split because \xFFb would be read as a single hex escape. The bad byte
    // becomes one U+FFFD and its neighbours survive, so 3 bytes give 3 units.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b", 3, out, 4), 3);
    EXPECT_EQ(std::u16string(out, 3), u"a\uFFFDb");
}

}  // namespace
}  // namespace platform_test
