// The report's JSON writer: nesting, commas and the escapes of any bytes.
#include "json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace tarvix::cli {
namespace {

// Checks the JSON text the writer builds from a sequence of calls, first for structure and then
// for string escapes. The caller never writes a comma: the writer places one before a second or
// later item at each level, and none after a key or an opening bracket.
TEST(JsonWriter, NestsWithCommasBetweenItemsOnly) {
    JsonWriter json;
    json.BeginObject();
    json.Key("a");
    json.Number(-1);
    json.Key("b");
    json.BeginArray();
    json.Bool(true);
    json.Null();
    // The line break lands after the comma that the next item brings, giving "null,\n{}".
    json.Break();
    json.BeginObject();
    json.EndObject();
    json.EndArray();
    json.Key("c");
    json.BeginArray();
    json.EndArray();
    json.EndObject();
    EXPECT_EQ(json.Text(), "{\"a\":-1,\"b\":[true,null,\n{}],\"c\":[]}");
}

struct EscapeCase {
    const char* name;
    // A std::string rather than a C string, so that a case can hold a zero byte.
    std::string text;
    std::string written;  // between the quotes
};

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, WritesEveryByteSoThatItReadsBack) {
    JsonWriter json;
    json.String(GetParam().text);
    EXPECT_EQ(json.Text(), "\"" + GetParam().written + "\"");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, JsonEscapeTest, ::testing::Values(
    EscapeCase{"Plain", "C:/Program Files/a.dll", "C:/Program Files/a.dll"},
    EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
    EscapeCase{"ControlBytes", std::string("\t\n\x01\x7f", 4) + std::string(1, '\0'),
               "\\u0009\\u000a\\u0001\\u007f\\u0000"},
    EscapeCase{"ValidUtf8StaysAsItIs", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    EscapeCase{"Latin1ByteIsASurrogateEscape", "caf\xE9.dll", "caf\\udce9.dll"},
    EscapeCase{"StrayContinuationByte", "\x80", "\\udc80"},
    EscapeCase{"SequenceCutShort", "a\xE2\x82", "a\\udce2\\udc82"},
    EscapeCase{"OverlongSlash", "\xC0\xAF", "\\udcc0\\udcaf"},
    EscapeCase{"EncodedSurrogate", "\xED\xA0\x80", "\\udced\\udca0\\udc80"},
    EscapeCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"}),
    ::tarvix::testing::CaseName());
// clang-format on

}  // namespace
}  // namespace tarvix::cli
