// tests/native/core/open_mode_test.cpp: mode strings: every valid letter set, every refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/open_mode.h"

namespace torvane {
namespace {

using namespace torvane::win;

constexpr DWORD R = GENERIC_READ;
constexpr DWORD W = GENERIC_WRITE;

struct ValidRow {
    const char* letters;
    bool readable, writable, append;
    DWORD access, by_path, for_reopen;
};

void PrintTo(const ValidRow& row, std::ostream* os) { *os << '"' << row.letters << '"'; }

// Every valid letter set. 'x' alone grants write access; beside 'r' it adds none, so 'rx'
// creates the file for reading only.
const ValidRow valid_rows[] = {
    {"r",    true,  false, false, R,     OPEN_EXISTING, OPEN_EXISTING},
    {"w",    false, true,  false, W,     CREATE_ALWAYS, CREATE_ALWAYS},
    {"a",    false, true,  true,  W,     OPEN_ALWAYS,   OPEN_ALWAYS},
    {"x",    false, true,  false, W,     CREATE_NEW,    CREATE_NEW},
    {"rw",   true,  true,  false, R | W, CREATE_ALWAYS, CREATE_ALWAYS},
    {"ra",   true,  true,  true,  R | W, OPEN_ALWAYS,   OPEN_ALWAYS},
    {"rx",   true,  false, false, R,     CREATE_NEW,    CREATE_NEW},
    {"wa",   false, true,  true,  W,     OPEN_ALWAYS,   CREATE_ALWAYS},
    {"ax",   false, true,  true,  W,     CREATE_NEW,    OPEN_ALWAYS},
    {"rwa",  true,  true,  true,  R | W, OPEN_ALWAYS,   CREATE_ALWAYS},
    {"rax",  true,  true,  true,  R | W, CREATE_NEW,    OPEN_ALWAYS},
    {"r+",   true,  true,  false, R | W, OPEN_EXISTING, OPEN_EXISTING},
    {"w+",   true,  true,  false, R | W, CREATE_ALWAYS, CREATE_ALWAYS},
    {"a+",   true,  true,  true,  R | W, OPEN_ALWAYS,   OPEN_ALWAYS},
    {"x+",   true,  true,  false, R | W, CREATE_NEW,    CREATE_NEW},
    {"rw+",  true,  true,  false, R | W, CREATE_ALWAYS, CREATE_ALWAYS},
    {"ra+",  true,  true,  true,  R | W, OPEN_ALWAYS,   OPEN_ALWAYS},
    {"rx+",  true,  true,  false, R | W, CREATE_NEW,    CREATE_NEW},
    {"wa+",  true,  true,  true,  R | W, OPEN_ALWAYS,   CREATE_ALWAYS},
    {"ax+",  true,  true,  true,  R | W, CREATE_NEW,    OPEN_ALWAYS},
    {"rwa+", true,  true,  true,  R | W, OPEN_ALWAYS,   CREATE_ALWAYS},
    {"rax+", true,  true,  true,  R | W, CREATE_NEW,    OPEN_ALWAYS},
};

// Spellings of one letter set that must all parse alike: reordered, repeated, and mixed
// with characters that are not searched for.
std::vector<std::string> spellings(const std::string& letters) {
    std::string reversed(letters.rbegin(), letters.rend());
    std::string doubled;
    for (char c : letters) doubled += std::string(2, c);
    return {letters, reversed, doubled, "b" + letters + "t", letters + "bzz\xc3\xa9"};
}

class ValidModeTest : public testing::TestWithParam<ValidRow> {};

TEST_P(ValidModeTest, FlagsAccessAndDispositionsFollowTheLetters) {
    const ValidRow& row = GetParam();
    const std::string letters = row.letters;
    for (const std::string& mode : spellings(letters)) {
        SCOPED_TRACE("mode \"" + mode + "\"");
        const OpenMode m = parse_mode(mode);
        EXPECT_EQ(m.readable, row.readable);
        EXPECT_EQ(m.writable, row.writable);
        EXPECT_EQ(m.append, row.append);
        EXPECT_EQ(m.plus, letters.find('+') != std::string::npos);
        EXPECT_EQ(m.has_r, letters.find('r') != std::string::npos);
        EXPECT_EQ(m.has_w, letters.find('w') != std::string::npos);
        EXPECT_EQ(m.has_a, letters.find('a') != std::string::npos);
        EXPECT_EQ(m.has_x, letters.find('x') != std::string::npos);
        EXPECT_EQ(desired_access_by_path(m), row.access);
        EXPECT_EQ(disposition_by_path(m), row.by_path);
        EXPECT_EQ(disposition_for_reopen(m), row.for_reopen);
    }
}

INSTANTIATE_TEST_SUITE_P(AllLetterSets, ValidModeTest, testing::ValuesIn(valid_rows));

struct InvalidRow {
    std::string mode;
    const char* message;
};

// Bytes outside printable ASCII are shown as \xNN so that every row has a readable name.
void PrintTo(const InvalidRow& row, std::ostream* os) {
    *os << '"';
    for (unsigned char c : row.mode) {
        if (c >= 0x20 && c < 0x7f) {
            *os << c;
        } else {
            static const char hex[] = "0123456789abcdef";
            *os << "\\x" << hex[c >> 4] << hex[c & 15];
        }
    }
    *os << '"';
}

constexpr const char* combine = "Invalid mode: cannot combine x and w";
constexpr const char* missing = "Invalid mode: missing mode character";

const InvalidRow invalid_rows[] = {
    // Every set holding both w and x, with and without '+'; this test comes first.
    {"wx", combine}, {"xw", combine}, {"wx+", combine}, {"rwx", combine}, {"rwx+", combine},
    {"wax", combine}, {"wax+", combine}, {"rwax", combine}, {"rwax+", combine},
    {"bxbw", combine},
    // No r, w, a or x at all; letters are case-sensitive and bytes of other characters never
    // count.
    {"", missing}, {"b", missing}, {"t", missing}, {"+", missing}, {"b+", missing},
    {"RB", missing}, {"WAX+", missing}, {"\xc3\xa9\xe2\x82\xac", missing},
    {std::string(1, '\0'), missing},
};

class InvalidModeTest : public testing::TestWithParam<InvalidRow> {};

TEST_P(InvalidModeTest, IsRefusedWithItsMessage) {
    const InvalidRow& row = GetParam();
    try {
        parse_mode(row.mode);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), row.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, InvalidModeTest, testing::ValuesIn(invalid_rows));

TEST(OpenModeTest, CommonModesReadAsTheirLetterSets) {
    // "rb" is the default mode of both constructors.
    EXPECT_EQ(parse_mode("rb"), parse_mode("r"));
    EXPECT_EQ(parse_mode("rt"), parse_mode("r"));
    EXPECT_EQ(parse_mode("r+b"), parse_mode("r+"));
    EXPECT_EQ(parse_mode("x+b"), parse_mode("x+"));
    // A NUL inside the string does not end it: the letters after it still count.
    EXPECT_EQ(parse_mode(std::string("b\0w", 3)), parse_mode("w"));
}

}  // namespace
}  // namespace torvane
