// Judging alone, against code maps made by hand: what each state of the bytes
// of a candidate makes of it, whatever traversal built the map.
#include "judge.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "code_map.h"
#include "test_support.h"

namespace tarvix::check {
namespace {

using namespace byte_state;

// How a byte of the map is marked, one letter each: '.' executable and
// nothing else, 's' instruction start, 'i' inside, 'S'/'I' the same in
// speculative code, 'd' read as data, 'r' relocated, 'R' a relocated field's
// start, 't'/'T' inside an instruction and relocated, ' ' not executable.
ByteState StateOf(char mark) {
    switch (mark) {
        case 's':
            return kExecutable | kStart;
        case 'i':
            return kExecutable | kInside;
        case 'S':
            return kExecutable | kStart | kSpeculative;
        case 'I':
            return kExecutable | kInside | kSpeculative;
        case 'd':
            return kExecutable | kData;
        case 'r':
            return kExecutable | kRelocated;
        case 'R':
            return kExecutable | kRelocated | kRelocStart;
        case 't':
            return kExecutable | kInside | kRelocated;
        case 'T':
            return kExecutable | kInside | kRelocated | kRelocStart;
        case ' ':
            return 0;
        default:
            return kExecutable;
    }
}

struct JudgeCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string marks;  // one per byte
    std::int64_t x87;
    std::int64_t fwait;
    Verdict verdict;
    std::int64_t other = -1;
    std::string other_text = {};
    std::vector<DataRead> reads = {};
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

// FLD [EAX]; FWAIT; RET.
const std::vector<std::uint8_t> kFld = {0xD9, 0x00, 0x9B, 0xC3};
// MOV EAX,$C39B00D9: the same bytes inside an immediate.
const std::vector<std::uint8_t> kMov = {0xB8, 0xD9, 0x00, 0x9B, 0xC3};

const JudgeCase kCases[] = {
    {"InReachedCode", kFld, "siss", 0, 2, Verdict::kConfirmed},
    {"InSpeculativeCode", kFld, "SISS", 0, 2, Verdict::kSpeculative},
    {"FWaitInSpeculativeCode", kFld, "siSs", 0, 2, Verdict::kSpeculative},
    {"InsideAnImmediate", kMov, "siiii", 1, 3, Verdict::kContradicted, 0, "MOV EAX,$C39B00D9"},
    {"InsideSpeculativeCode", kMov, "SIIII", 1, 3, Verdict::kContradicted, 0, "MOV EAX,$C39B00D9"},
    {"BoundaryInsideTheX87Bytes", kFld, "sss.", 0, 2, Verdict::kContradicted, 1},
    {"ReadAsData",
     {0xD9, 0x00, 0x9B, 0x00, 0xA1, 0x00, 0x10, 0x40, 0x00},
     "ddddsiiii",
     0,
     2,
     Verdict::kReadAsData,
     4,
     "MOV EAX,[$00401000]",
     {{0, 4, 4}}},
    // A map should never hold both; if it did, data wins.
    {"CodeReadAsData",
     {0xD9, 0x00, 0x9B, 0xC3, 0xA1, 0x00, 0x10, 0x40, 0x00},
     "siss",
     0,
     2,
     Verdict::kReadAsData,
     4,
     "MOV EAX,[$00401000]",
     {{0, 4, 4}}},
    {"FWaitRelocated", kFld, "siRr", 0, 2, Verdict::kRelocated},
    {"RelocatedOwnDisplacement",
     {0xD9, 0x05, 0x00, 0x10, 0x40, 0x00, 0x9B},
     "siTttts",
     0,
     6,
     Verdict::kConfirmed},
    {"RelocatedOtherField",
     {0xD9, 0x05, 0x00, 0x10, 0x40, 0x00, 0x9B},
     "sRrrris",
     0,
     6,
     Verdict::kRelocated},
    {"NotExecutable", kFld, "  ..", 0, 2, Verdict::kOutsideCode},
    {"PrefixedX87Instruction", {0x2E, 0xD9, 0x00, 0x9B}, "siis", 1, 3, Verdict::kConfirmed},
    {"Unreached",
     {0xC3, 0x90, 0x90, 0x90, 0x90, 0xD9, 0x00, 0x9B},
     "........",
     5,
     7,
     Verdict::kLocallySupported},
    {"UnreachedInsideAnImmediate", kMov, ".....", 1, 3, Verdict::kLocallyDisputed},
};

class CandidateJudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(CandidateJudgeTest, JudgesAgainstTheMap) {
    const JudgeCase& c = GetParam();
    std::vector<ByteState> states;
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
        states.push_back(StateOf(i < c.marks.size() ? c.marks[i] : '.'));
    for (const DataRead& read : c.reads) {
        for (std::int64_t i = read.start; i < read.start + read.width; ++i)
            states[static_cast<std::size_t>(i)] |= kData;
    }
    const CodeMap map(0, std::move(states), c.reads);
    const CandidateJudge judge(c.bytes, map, false);
    const Judgement judgement = judge.Judge(c.x87, c.fwait);
    EXPECT_EQ(judgement.verdict, c.verdict);
    EXPECT_EQ(judgement.other, c.other);
    if (!c.other_text.empty()) {
        EXPECT_EQ(judgement.other_text, c.other_text);
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, CandidateJudgeTest, ::testing::ValuesIn(kCases),
                         ::tarvix::testing::CaseName());

TEST(CodeMap, FindsTheReadCoveringAByte) {
    const CodeMap map(100, std::vector<ByteState>(64, kExecutable),
                      {{110, 1, 4}, {120, 2, 108}, {104, 3, 2}});
    EXPECT_EQ(map.DataReadAt(111, 111)->reader, 1);
    EXPECT_EQ(map.DataReadAt(227, 228)->reader, 2);
    EXPECT_FALSE(map.DataReadAt(114, 119).has_value());
    EXPECT_FALSE(map.DataReadAt(228, 230).has_value());
    EXPECT_EQ(map.State(99), 0);
    EXPECT_EQ(map.State(164), 0);
}

}  // namespace
}  // namespace tarvix::check
