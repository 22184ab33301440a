// The scan over CodeImage: which FWAITs go, what the log says, and that no
// range, however crafted, reaches outside the image.
#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

#include "code_image.h"
#include "run_engine.h"
#include "test_support.h"

namespace tarvix {
namespace {

using testing::Bytes;
using testing::RecordingReporter;

// Runs the FWAIT scan over small crafted images with known results, then over generated images
// where a slow reference scan supplies the answer. The engine and the reference both work on the
// global CodeImage and change it in place, so each run has to load the image again first. The
// generated images and ranges aim at the edges of the blocks and stretches that the scan handles
// as a unit.
struct ScanCase {
    const char* name;
    Bytes image;
    std::int32_t start;
    std::int32_t length;
    Bytes expected;
    // One entry for each FWAIT replaced, in scan order; the test derives the expected count from
    // the size of this list.
    std::vector<std::string> found;  // "Found" lines, then the count line follows
};

// GoogleTest calls this to print a parameter; a failure then shows the case's name instead of its
// raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class ScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, ReplacesAndLogs) {
    const ScanCase& c = GetParam();
    // Replaces both the contents and the size of the shared image, so nothing is left over from an
    // earlier case.
    CodeImage.assign(c.image.begin(), c.image.end());
    RecordingReporter reporter;
    TRunEngine engine(reporter);
    engine.StartOffset = c.start;
    engine.ScanLength = c.length;
    engine.RemoveFWaits();

    EXPECT_EQ(Bytes(CodeImage.begin(), CodeImage.end()), c.expected);
    std::vector<std::string> expected_log;
    for (const auto& text : c.found) expected_log.push_back("Found " + text);
    expected_log.push_back("Removed " + std::to_string(c.found.size()) + " FWAITs.");
    // The whole log is compared, so an extra line fails the case just as a missing one does.
    EXPECT_EQ(reporter.log, expected_log);
}

// With these limits start + length + 1 can leave the 32-bit range, as kMax + kMax does. kMin with
// kMax does not run to the end: the last position is kMin + kMax + 1 = 0, so the FWAIT at offset 2
// stays.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, ScanTest, ::testing::Values(
    ScanCase{"RegisterForm", {0xD9, 0xC0, 0x9B}, 0, 0, {0xD9, 0xC0, 0x90}, {"FLD ST(0),ST(0)"}},
    ScanCase{"NearestCandidateIsNoEscape", {0xDD, 0x5D, 0xF8, 0x9B}, 0, 0, {0xDD, 0x5D, 0xF8, 0x90}, {"FSTP [EBP-8]"}},
    ScanCase{"MemoryFormDisp8", {0xDC, 0x4E, 0x08, 0x9B}, 0, 0, {0xDC, 0x4E, 0x08, 0x90}, {"FMUL [ESI+8]"}},
    ScanCase{"SecondFWaitStays", {0xD9, 0xC0, 0x9B, 0x9B}, 0, 0, {0xD9, 0xC0, 0x90, 0x9B}, {"FLD ST(0),ST(0)"}},
    ScanCase{"NoX87Before", {0x8B, 0xC0, 0x9B}, 0, 0, {0x8B, 0xC0, 0x9B}, {}},
    ScanCase{"FWaitAtOffsetsZeroAndOne", {0x9B, 0x9B, 0x00}, -1, 0, {0x9B, 0x9B, 0x00}, {}},
    ScanCase{"StartOffsetItselfIsNotTested", {0xD9, 0xC0, 0x9B}, 2, 0, {0xD9, 0xC0, 0x9B}, {}},
    ScanCase{"CandidateBeforeTheStart", {0xD9, 0xC0, 0x9B}, 1, 0, {0xD9, 0xC0, 0x90}, {"FLD ST(0),ST(0)"}},
    ScanCase{"LengthOneTestsTwoPositions",
             {0xD9, 0xC0, 0x9B, 0xD9, 0xC0, 0x9B, 0xD9, 0xC0, 0x9B}, 1, 1,
             {0xD9, 0xC0, 0x90, 0xD9, 0xC0, 0x9B, 0xD9, 0xC0, 0x9B}, {"FLD ST(0),ST(0)"}},
    ScanCase{"LastPositionIsStartPlusLengthPlusOne",
             {0xD9, 0xC0, 0x9B, 0xD9, 0xC0, 0x9B, 0xD9, 0xC0, 0x9B}, 0, 4,
             {0xD9, 0xC0, 0x90, 0xD9, 0xC0, 0x90, 0xD9, 0xC0, 0x9B},
             {"FLD ST(0),ST(0)", "FLD ST(0),ST(0)"}},
    ScanCase{"NegativeLengthTestsNothing", {0xD9, 0xC0, 0x9B}, 0, -1, {0xD9, 0xC0, 0x9B}, {}},
    ScanCase{"NegativeStartScansAll", {0xD9, 0xC0, 0x9B}, -100, 0, {0xD9, 0xC0, 0x90}, {"FLD ST(0),ST(0)"}},
    ScanCase{"RangePastTheEndIsCut", {0xD9, 0xC0, 0x9B}, 0, 1000, {0xD9, 0xC0, 0x90}, {"FLD ST(0),ST(0)"}},
    ScanCase{"LargestLengthFromZeroRunsToTheEnd", {0xD9, 0xC0, 0x9B}, 0, kMax, {0xD9, 0xC0, 0x90}, {"FLD ST(0),ST(0)"}},
    ScanCase{"LargestStartTestsNothing", {0xD9, 0xC0, 0x9B}, kMax, 0, {0xD9, 0xC0, 0x9B}, {}},
    ScanCase{"LargestStartAndLength", {0xD9, 0xC0, 0x9B}, kMax, kMax, {0xD9, 0xC0, 0x9B}, {}},
    ScanCase{"SmallestStartWithLargestLength", {0xD9, 0xC0, 0x9B}, kMin, kMax, {0xD9, 0xC0, 0x9B}, {}},
    ScanCase{"SmallestStartScansAll", {0xD9, 0xC0, 0x9B}, kMin, 0, {0xD9, 0xC0, 0x90}, {"FLD ST(0),ST(0)"}},
    ScanCase{"EmptyImage", {}, 0, 0, {}, {}},
    // D9 44 D9 C0 is FLD [EBX*8 +ECX-64] and ends at the FWAIT too.
    ScanCase{"NearestMatchWins", {0xD9, 0x44, 0xD9, 0xC0, 0x9B}, 0, 0, {0xD9, 0x44, 0xD9, 0xC0, 0x90}, {"FLD ST(0),ST(0)"}},
    ScanCase{"LongerCandidateWhenNearerOnesFail",
             {0xD9, 0x84, 0x88, 0xF8, 0xFF, 0xFF, 0xFF, 0x9B}, 0, 0,
             {0xD9, 0x84, 0x88, 0xF8, 0xFF, 0xFF, 0xFF, 0x90}, {"FLD [ECX*4 +EAX+-8]"}},
    ScanCase{"TrueAnswerOfAnotherLengthDoesNotMatch", {0xD9, 0x45, 0x00, 0x00, 0x9B}, 0, 0,
             {0xD9, 0x45, 0x00, 0x00, 0x9B}, {}},
    // The first FWAIT is the second byte of the later instruction's disp32:
    // replaced at once, the later text reads C0 90 00 00, not C0 9B 00 00.
    ScanCase{"ReplacementsActAtOnce", {0xD9, 0x84, 0xD9, 0xC0, 0x9B, 0x00, 0x00, 0x9B}, 0, 0,
             {0xD9, 0x84, 0xD9, 0xC0, 0x90, 0x00, 0x00, 0x90},
             {"FLD ST(0),ST(0)", "FLD [EBX*8 +ECX+37056]"}},
    ScanCase{"FWaitInsideAnotherInstruction", {0xD8, 0xC1, 0x9B, 0xC0, 0x9B}, 0, 0,
             {0xD8, 0xC1, 0x90, 0xC0, 0x9B}, {"FADD ST(0),ST(1)"}}), ::tarvix::testing::CaseName());
// clang-format on

TEST(RemoveFWaits, DecoderStateHoldsTheMatchedInstruction) {
    const Bytes image = {0xDD, 0x5D, 0xF8, 0x9B};
    CodeImage.assign(image.begin(), image.end());
    RecordingReporter reporter;
    TRunEngine engine(reporter);
    engine.RemoveFWaits();
    // The candidate two bytes back, 5D, is no x87 escape; the one three bytes back decodes as DD
    // 5D F8. The decoder's fields must describe that match when the scan returns.
    EXPECT_EQ(engine.InstructionText, "FSTP [EBP-8]");
    EXPECT_EQ(engine.InstructionLength, 3);
}

// A straightforward reading of the rule, with no shortcuts: every 9B in the
// range, every candidate start, nearest first.
std::pair<Bytes, std::size_t> ReferenceScan(const Bytes& image, std::int64_t first,
                                            std::int64_t last) {
    // The decoder reads from CodeImage, so the reference has to work there too. It leaves its
    // patched copy behind, and callers must reload the image before they run the engine.
    CodeImage.assign(image.begin(), image.end());
    RecordingReporter ignored;
    // This engine serves only as a decoder here; its own scan is never called, which keeps the
    // reference independent of the code under test.
    TRunEngine decoder(ignored);
    std::size_t count = 0;
    // Both ends are cut to the image in 64-bit arithmetic, so a negative first or a last past the
    // end needs no care from the caller. An empty image gives a last of -1 and no pass at all.
    for (std::int64_t i = std::max<std::int64_t>(first, 0);
         i <= std::min<std::int64_t>(last, static_cast<std::int64_t>(image.size()) - 1); ++i) {
        if (CodeImage[i] != 0x9B) continue;
        // Two bytes are an opcode and its ModR/M byte; seven add a SIB byte and a 32-bit
        // displacement. The test against i keeps the candidate start from going below zero.
        for (std::int64_t distance = 2; distance <= 7 && distance <= i; ++distance) {
            // Decoding is not enough: the instruction must end exactly at the FWAIT. In D9 45 00
            // 00 9B the candidate four bytes back decodes, but its length is 3, so it does not
            // count.
            if (decoder.DecodeFPUInstruction(static_cast<std::int32_t>(i - distance)) &&
                decoder.InstructionLength == distance) {
                // Written at once, because a later candidate may span this byte and must decode
                // with 90 in it, as it does in the engine's scan.
                CodeImage[i] = 0x90;
                ++count;
                // The nearest match settles this FWAIT; going on could count it twice.
                break;
            }
        }
    }
    return {Bytes(CodeImage.begin(), CodeImage.end()), count};
}

using ScanRange = std::pair<std::int32_t, std::int32_t>;  // StartOffset, ScanLength

// Each range scanned by the engine must change exactly what the reference
// changes; a whole-image range must find at least `fewest_whole` FWAITs, so
// that the image really exercises the scan.
void ExpectScansAgreeWithTheReference(const Bytes& image, const std::vector<ScanRange>& ranges,
                                      std::size_t fewest_whole) {
    const std::int32_t size = static_cast<std::int32_t>(image.size());
    for (const auto& [start, length] : ranges) {
        SCOPED_TRACE(::testing::Message() << "start " << start << ", length " << length);
        // A length of 0 means up to the end of the image. Otherwise the sum is made in 64 bits, so
        // it cannot overflow: start 5 and length 100 give a last position of 106.
        const std::int64_t last = length == 0 ? size - 1 : std::int64_t{start} + length + 1;
        // The start offset itself is not tested, hence the + 1; a start of -1 therefore covers the
        // image from offset 0.
        const auto [expected, expected_count] = ReferenceScan(image, std::int64_t{start} + 1, last);

        // Needed because the reference has just patched the shared image; without it the engine
        // would find those FWAITs already gone.
        CodeImage.assign(image.begin(), image.end());
        RecordingReporter reporter;
        TRunEngine engine(reporter);
        engine.StartOffset = start;
        engine.ScanLength = length;
        engine.RemoveFWaits();
        EXPECT_EQ(Bytes(CodeImage.begin(), CodeImage.end()), expected);
        // Only the closing count is compared here; the texts of the "Found" lines are left to the
        // table of cases above.
        EXPECT_EQ(reporter.log.back(), "Removed " + std::to_string(expected_count) + " FWAITs.");
        // Short ranges may well hold no match, so the minimum applies only to ranges that cover
        // the whole image. A start of 0 qualifies too, as an FWAIT at offset 0 has nothing before
        // it to match.
        if (length == 0 && start <= 0) {
            EXPECT_GE(expected_count, fewest_whole);
        }
    }
}

// Dense in escapes, FWAITs and SIB-heavy ModR/M bytes, so that candidates
// fall on every offset of the scan's 16-byte blocks.
Bytes X87HeavyRandomImage(std::size_t size) {
    static constexpr std::uint8_t kInteresting[] = {0x9B, 0xD8, 0xD9, 0xDD, 0xDF, 0x04,
                                                    0x44, 0x84, 0x05, 0x45, 0xC0, 0xE9};
    Bytes image(size);
    // A fixed seed gives the same image on every run, so a failure can be repeated.
    std::uint32_t state = 12345;
    for (auto& byte : image) {
        state = state * 1103515245 + 12345;
        // The top byte is used because the low bits of this kind of generator repeat after short
        // cycles.
        const std::uint8_t pick = static_cast<std::uint8_t>(state >> 24);
        // Values from 80 up pick from the table, and smaller ones are kept as they are. For
        // example, 80 is 128, and 128 % 12 = 8 selects 05. Half of the possible values thus yield
        // a table byte.
        byte = (pick & 0x80) ? kInteresting[pick % std::size(kInteresting)] : pick;
    }
    return image;
}

TEST(RemoveFWaits, RandomImagesAgreeWithTheDefinitionOverManyRanges) {
    const Bytes image = X87HeavyRandomImage(1 << 16);
    const std::int32_t size = static_cast<std::int32_t>(image.size());
    // The ranges include ones that run past the end ({100, size}), that cover only the last two
    // bytes ({size - 3, 0}), and that lie wholly before the image: {-100, 40} ends at -59 and
    // tests nothing.
    ExpectScansAgreeWithTheReference(image,
                                     {{-1, 0},
                                      {0, 0},
                                      {5, 100},
                                      {1000, 17},
                                      {1001, 15},
                                      {7, 1},
                                      {size - 40, 0},
                                      {size - 30, 20},
                                      {size - 3, 0},
                                      {100, size},
                                      {-100, 40}},
                                     101);
}

// Uniform bytes, like data: a 9B in about every fourth 64-byte stretch, which
// the scan otherwise skips whole.
Bytes UniformRandomImage(std::size_t size) {
    Bytes image(size);
    std::uint32_t state = 777;
    for (auto& byte : image) {
        state = state * 1103515245 + 12345;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

TEST(RemoveFWaits, DataLikeImagesAgreeWithTheDefinition) {
    const Bytes image = UniformRandomImage(1 << 18);
    const std::int32_t size = static_cast<std::int32_t>(image.size());
    // The ranges begin and end around multiples of 64: {63, 64} tests offsets 64 to 128, and {64,
    // 63} tests 65 to 128. {size - 65, 62} ends at size - 2, leaving out the final byte.
    ExpectScansAgreeWithTheReference(
        image,
        {{-1, 0}, {63, 64}, {64, 63}, {1000, 100}, {size - 70, 0}, {size - 65, 62}, {3, size}}, 21);
}

// One FWAIT after an instruction in zeros, at every offset of the stretches
// the scan skips, with the range ending on it, right after it, or at the end.
TEST(RemoveFWaits, LoneFWaitAtEveryOffsetOfASkippedStretch) {
    // The FWAIT moves from offset 2 to 141, which takes it and its instruction across both the 64
    // and the 128 boundary.
    for (std::size_t at = 0; at < 140; ++at) {
        Bytes image(256, 0);
        image[at] = 0xD9;
        image[at + 1] = 0xC0;
        image[at + 2] = 0x9B;
        // With the instruction at 0 the FWAIT is at 2, and the ranges end at 1, 2 and 255: one
        // byte short of it, on it, and at the end of the image.
        for (const std::int64_t last :
             {std::int64_t(at) + 1, std::int64_t(at) + 2, std::int64_t{255}}) {
            const auto [expected, expected_count] = ReferenceScan(image, 0, last);
            CodeImage.assign(image.begin(), image.end());
            RecordingReporter reporter;
            TRunEngine engine(reporter);
            engine.StartOffset = -1;
            // With a start of -1 the last tested position, start + length + 1, equals the length
            // itself. The smallest value here is 1, so it never becomes the 0 that means "to the
            // end".
            engine.ScanLength = static_cast<std::int32_t>(last);
            engine.RemoveFWaits();
            EXPECT_EQ(Bytes(CodeImage.begin(), CodeImage.end()), expected)
                << "instruction at " << at << ", last " << last;
            // Checks the reference against a known answer, so that an error shared by both scans
            // cannot pass unseen.
            EXPECT_EQ(expected_count, last >= std::int64_t(at) + 2 ? 1u : 0u);
        }
    }
}

// Only the FWAIT directly after D9 C0 may go. The later ones see the same escape at a greater
// distance, where the two-byte length no longer fits, so the count is 1 at every placement.
TEST(RemoveFWaits, FWaitRunsWithEscapesAtEveryDistance) {
    // A long run of 9B with one instruction, placed at each offset of a block.
    for (int at = 0; at < 40; ++at) {
        Bytes image(96, 0x9B);
        image[static_cast<std::size_t>(at)] = 0xD9;
        image[static_cast<std::size_t>(at) + 1] = 0xC0;
        const auto [expected, expected_count] = ReferenceScan(image, 0, 95);
        ASSERT_EQ(expected_count, 1u);
        CodeImage.assign(image.begin(), image.end());
        RecordingReporter reporter;
        TRunEngine engine(reporter);
        engine.RemoveFWaits();
        EXPECT_EQ(Bytes(CodeImage.begin(), CodeImage.end()), expected) << "instruction at " << at;
    }
}

}  // namespace
}  // namespace tarvix
