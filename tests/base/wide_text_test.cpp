// The crossing between UTF-8 and the wide-character API on Windows, and the
// long form given to paths over the Win32 limit of 260 characters.
#include "wide_text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace tarvix {
namespace {

// Defined before kLong and the test cases because they are built from it during static
// initialisation, which runs in order of definition within a file.
const std::string kFolder(100, 'f');  // three of them and a name pass 300

TEST(WideText, Utf8RoundTripsAndInvalidUtf8IsRefused) {
    // The literal is split after \xA9 because a hex escape takes in every hex digit that follows,
    // and the next letter, e, is one.
    const std::string text =
        "entr\xC3\xA9"
        "e \xCE\xA9 \xE4\xB8\xAD";
    const auto wide = WideFromUtf8(text);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, L"entr\u00E9e \u03A9 \u4E2D");
    EXPECT_EQ(Utf8FromWide(*wide), text);
    // The byte 0xFF occurs in no valid UTF-8 text, so the conversion has to give no result rather
    // than a string with a replacement character.
    EXPECT_FALSE(WideFromUtf8("bad \xFF byte"));
}

struct LongPathCase {
    const char* name;
    std::string path;
    std::wstring expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the struct's bytes.
void PrintTo(const LongPathCase& c, std::ostream* os) {
    *os << c.name;
}

class WidePathTest : public ::testing::TestWithParam<LongPathCase> {};

TEST_P(WidePathTest, GivesTheFormTheSystemTakes) {
    const auto wide = WidePathFromUtf8(GetParam().path);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, GetParam().expected);
}

// Widens each char on its own, which is right for ASCII only; a multi-byte UTF-8 character would
// become several wide ones.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// 3 + 100 + 1 + 100 + 1 + 100 + 9 = 314 characters, so it is over the limit by itself.
const std::string kLong = "C:\\" + kFolder + "\\" + kFolder + "\\" + kFolder + "\\name.exe";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, WidePathTest, ::testing::Values(
    LongPathCase{"ShortPathAsItStands", "C:/short/./name.exe", L"C:/short/./name.exe"},
    LongPathCase{"ShortRelativePathAsItStands", "name.exe", L"name.exe"},
    LongPathCase{"LongAbsolutePathPrefixed", kLong, L"\\\\?\\" + Wide(kLong)},
    LongPathCase{"SlashesAndDotSegmentsResolvedFirst",
                 "C:/" + kFolder + "/x/../" + kFolder + "/./" + kFolder + "/name.exe",
                 L"\\\\?\\" + Wide(kLong)},
    LongPathCase{"LongUncPathPrefixed", "\\\\server\\share\\" + kFolder + "\\" + kFolder + "\\" + kFolder,
                 L"\\\\?\\UNC\\server\\share\\" + Wide(kFolder + "\\" + kFolder + "\\" + kFolder)},
    LongPathCase{"PrefixedPathAsItStands", "\\\\?\\" + kLong, L"\\\\?\\" + Wide(kLong)},
    LongPathCase{"PipeAsItStands", "\\\\.\\pipe\\" + kFolder + kFolder + kFolder,
                 L"\\\\.\\pipe\\" + Wide(kFolder + kFolder + kFolder)},
    LongPathCase{"DeviceNameAsItStands", "CON", L"CON"}),
    [](const ::testing::TestParamInfo<LongPathCase>& param_info) { return std::string(param_info.param.name); });
// clang-format on

TEST(WidePath, LongRelativePathIsMadeAbsolute) {
    wchar_t current[MAX_PATH];
    // On success the returned length leaves out the terminating null, as the wstring constructor
    // below needs; 0 means failure.
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
    ASSERT_GT(length, 0u);
    std::wstring folder(current, length);
    if (folder.back() != L'\\') folder += L'\\';
    const auto wide = WidePathFromUtf8(kFolder + "/" + kFolder + "/" + kFolder);
    ASSERT_TRUE(wide);
    EXPECT_EQ(*wide, L"\\\\?\\" + folder + Wide(kFolder + "\\" + kFolder + "\\" + kFolder));
}

}  // namespace
}  // namespace tarvix
