// tests/native/core/handle_key_test.cpp: lexical path normalisation, folding, strict
// decoding, and key equality and hashing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>

#include "core/handle_key.h"
#include "platform/win32.h"

namespace torvane {
namespace {

std::string narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) out += static_cast<char>(c);
        else out += "\\u{" + std::to_string(static_cast<unsigned>(c)) + "}";
    }
    return out;
}

struct NormalRow {
    std::u16string path;
    std::u16string normal;
};

void PrintTo(const NormalRow& row, std::ostream* os) { *os << '"' << narrow(row.path) << '"'; }

class NormalizePathTest : public testing::TestWithParam<NormalRow> {};

TEST_P(NormalizePathTest, GivesTheLexicalForm) {
    EXPECT_EQ(narrow(normalize_path(GetParam().path)), narrow(GetParam().normal));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, NormalizePathTest,
    testing::Values(
        // "." steps, "name\.." pairs and slashes.
        NormalRow{u"C:/Data/./Logs/../A.TXT", u"C:\\Data\\A.TXT"},
        NormalRow{u"a//b///c", u"a\\b\\c"},
        NormalRow{u"a\\.", u"a\\"},
        NormalRow{u"a\\b\\", u"a\\b\\"},  // a trailing separator stays
        NormalRow{u"./a/./b/.", u"a\\b\\"},
        NormalRow{u"\u00c4/../b", u"b"},
        // Empty and vanishing paths.
        NormalRow{u"", u""},
        NormalRow{u".", u"."},
        NormalRow{u"./", u"."},
        NormalRow{u"a\\..", u"."},
        // Relative "..": kept when nothing precedes it, without a trailing separator.
        NormalRow{u"..\\a", u"..\\a"},
        NormalRow{u"../", u".."},
        NormalRow{u"..\\..\\", u"..\\.."},
        NormalRow{u"a/b/../../..", u".."},
        NormalRow{u"../a/..", u".."},
        // Root directories: ".." at the root goes.
        NormalRow{u"\\..\\a", u"\\a"},
        NormalRow{u"/", u"\\"},
        NormalRow{u"///x", u"\\x"},
        NormalRow{u"\\\\", u"\\"},
        // Drive roots.
        NormalRow{u"C:", u"C:"},
        NormalRow{u"C:/", u"C:\\"},
        NormalRow{u"c:\\..\\x", u"c:\\x"},
        NormalRow{u"C:foo\\..\\..", u"C:.."},  // drive-relative: no root directory
        NormalRow{u"1:\\x", u"1:\\x"},         // not a drive letter: "1:" is a name
        // UNC roots.
        NormalRow{u"\\\\server\\share\\..\\x", u"\\\\server\\x"},
        NormalRow{u"//server/share/", u"\\\\server\\share\\"},
        NormalRow{u"\\\\server", u"\\\\server"},
        NormalRow{u"\\\\server\\..", u"\\\\server\\"},
        // Device and namespace prefixes.
        NormalRow{u"\\\\?\\C:\\x\\..\\y", u"\\\\?\\C:\\y"},
        NormalRow{u"//./pipe/x", u"\\\\.\\pipe\\x"},
        NormalRow{u"\\??\\C:\\x", u"\\??\\C:\\x"},
        NormalRow{u"\\\\?\\", u"\\\\?\\"}));

TEST(FoldPathTest, FoldsOnlyAsciiLettersAndSlashes) {
    EXPECT_EQ(narrow(fold_path(u"C:/Data/./Logs/../A.TXT")), "c:\\data\\a.txt");
    EXPECT_EQ(narrow(fold_path(u"//SERVER/Share")), "\\\\server\\share");
    // Non-ASCII letters keep their case: only A-Z fold.
    EXPECT_EQ(fold_path(u"\u00c4B\u0416"), u"\u00c4b\u0416");
    EXPECT_EQ(fold_path(u""), u"");
}

TEST(HandleKeyTest, EqualityNeedsTextAccessAndDisposition) {
    const HandleKey base{u"c:\\data\\a.txt", win::GENERIC_READ, win::OPEN_EXISTING};
    HandleKey same = base;
    EXPECT_EQ(base, same);
    EXPECT_EQ(HandleKeyHash{}(base), HandleKeyHash{}(same));

    HandleKey other_access = base;
    other_access.desired_access |= win::GENERIC_WRITE;
    HandleKey other_disposition = base;
    other_disposition.creation_disposition = win::OPEN_ALWAYS;
    HandleKey other_text = base;
    other_text.key_text = u"c:\\data\\b.txt";
    for (const HandleKey& other : {other_access, other_disposition, other_text}) {
        EXPECT_NE(base, other);
    }
    std::unordered_set<HandleKey, HandleKeyHash> keys{base, same, other_access, other_disposition,
                                                      other_text};
    EXPECT_EQ(keys.size(), 4u);
}

TEST(HandleKeyTest, HashIsFnv1aCombinedWithBothNumbers) {
    // Values worked out by hand from the FNV-1a / hash-combine recipe.
    EXPECT_EQ(HandleKeyHash{}(HandleKey{u"", 0, 0}), 0xf5dcd946u);
    EXPECT_EQ(HandleKeyHash{}(HandleKey{u"c:\\data\\a.txt", 0x80000000u, 3}), 0x0d6945abu);
    EXPECT_EQ(HandleKeyHash{}(HandleKey{u"\u00c4", 0xC0000000u, 4}), 0xead270dbu);
}

TEST(BuildHandleKeyTest, SpellingsOfOneFileShareAKey) {
    const auto key = [](const char* path) {
        return build_handle_key(path, win::GENERIC_READ, win::OPEN_EXISTING);
    };
    EXPECT_EQ(key("C:/Data/./Logs/../A.TXT"), key("c:\\data\\a.txt"));
    EXPECT_EQ(key("C:/Data/./Logs/../A.TXT").key_text, u"c:\\data\\a.txt");
    EXPECT_EQ(key("/tmp//x/../Y"), key("\\tmp\\y"));
    // A relative and an absolute path of the same file do not.
    EXPECT_NE(key("a.txt"), key("/home/a.txt"));
    EXPECT_EQ(key("").key_text, u"");

    const HandleKey k = build_handle_key("/x", 0xC0000000u, win::OPEN_ALWAYS);
    EXPECT_EQ(k.desired_access, 0xC0000000u);
    EXPECT_EQ(k.creation_disposition, win::OPEN_ALWAYS);
}

TEST(BuildHandleKeyTest, DecodesUtf8Strictly) {
    // Two- to four-byte sequences, the last one a surrogate pair.
    EXPECT_EQ(build_handle_key("/\xc3\x84/\xe2\x82\xac/\xf0\x9f\x98\x80", 0, 0).key_text,
              u"\\\u00c4\\\u20ac\\\U0001F600");
    for (const char* invalid : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(invalid)));
        EXPECT_THROW(build_handle_key(invalid, 0, 0), std::invalid_argument);
    }
}

}  // namespace
}  // namespace torvane
