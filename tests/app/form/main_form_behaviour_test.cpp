// The window's behaviour driven through a view that answers the dialogs from
// a queue and records the fields, the log, "Go!" and every box, with no
// toolkit; what the two windows draw is tested with each window.
#include "main_form_behaviour.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integer_text.h"
#include "temp_folder.h"

namespace tarvix::app {
namespace {

using testing::Bytes;
using testing::ReadBytes;
using testing::TempFolder;
using testing::WriteBytes;
using Field = MainFormView::Field;
using Lines = std::vector<std::string>;

// Runs the handlers of MainFormBehaviour against an in-memory view and compares what they leave
// there. A test queues the answers to the file dialogs, calls a button handler or a direct pick,
// and then looks at the fields, the log and the boxes. A queued answer has to be in place before
// the click, because the handler asks for the path while it runs. Where the sample program is
// available, the listing and the written file are held against a run of tarvix-cli with the same
// range.
class FakeView : public MainFormView {
public:
    // A box together with a copy of the log taken when the box is shown, so that a test can tell
    // lines written before the box from lines written after it.
    struct Box {
        std::string title;
        std::string text;
        Lines log_behind;
    };

    std::optional<std::string> ChooseFile(FileDialog dialog) override {
        asked.push_back(dialog);
        // With no answer queued the dialog counts as cancelled, so a step that means "cancel"
        // simply queues nothing. The request is recorded in `asked` before that.
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // `at` throws for a field missing from the map, which is why `fields` starts with an entry for
    // each field the tests use.
    std::string FieldText(Field field) const override { return fields.at(field); }
    void SetFieldText(Field field, const std::string& text) override { fields[field] = text; }
    void SetGoEnabled(bool enabled) override { go_enabled = enabled; }
    void EmptyLog() override { log.clear(); }
    void AppendToLog(const Lines& lines) override {
        log.insert(log.end(), lines.begin(), lines.end());
        // Counts calls, not lines, and EmptyLog does not reset it; a test that wants the calls of
        // one run sets it to 0 first.
        ++appends;
    }
    void LayOutHeaderValues(const Lines& lines) override { laid_out = lines; }
    void ShowMessageBox(const std::string& title, const std::string& text) override {
        boxes.push_back({title, text, log});
    }
    void CloseWindow() override { closed = true; }

    // The start state of the window.
    std::map<Field, std::string> fields{{Field::kInputFileName, ""},
                                        {Field::kOutputFileName, ""},
                                        {Field::kStart, "0"},
                                        {Field::kLength, "0"}};
    bool go_enabled = false;
    Lines log;
    int appends = 0;
    Lines laid_out;
    std::deque<std::optional<std::string>> answers;
    std::vector<FileDialog> asked;
    std::vector<Box> boxes;
    bool closed = false;
};

// Adds nothing but a constructor, so the tests exercise the handlers of MainFormBehaviour
// themselves.
class Form : public MainFormBehaviour {
public:
    explicit Form(FakeView& view) : MainFormBehaviour(view) {}
};

// What `tarvix-cli ARGS` prints, line by line, and its exit status.
struct CliRun {
    Lines lines;
    // Stays -1 when the command could not be started. Otherwise it is the wait status from pclose,
    // not the plain exit code: on Linux an exit code of 1 appears as 256, so tests compare with 0
    // only.
    int status = -1;
};
CliRun RunCli(const std::string& args) {
    CliRun run;
    // The command goes through the shell, so paths and `$` numbers in `args` must be passed
    // through Quoted. Standard error is dropped and cannot mix with the compared lines.
    FILE* out = ::popen((std::string(TARVIX_CLI) + " " + args + " 2>/dev/null").c_str(), "r");
    if (out == nullptr) return run;
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        text.append(buffer, got);
    run.status = ::pclose(out);
    // Takes only text that ends in a line break: "a\nb\n" gives "a" and "b", while an unfinished
    // last line would be left out.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        run.lines.push_back(text.substr(start, end - start));
    return run;
}

// Single quotes stop the shell from expanding a number such as $00000400 or splitting a path at
// blanks. The text itself must hold no single quote.
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// GoogleTest builds a new fixture for each test, so the folder, the view and the form start fresh.
// form_ is declared after view_ because its initialiser uses it, and it is therefore destroyed
// first.
class MainFormBehaviourTest : public ::testing::Test {
protected:
    std::string PlainFile() {
        const std::string path = folder_.File("plain.exe");
        WriteBytes(path, Bytes{'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '\n'});
        return path;
    }
    static std::string SampleExe() {
#ifdef TARVIX_SAMPLE_EXE
        return TARVIX_SAMPLE_EXE;
#else
        return {};
#endif
    }
    void PickInput(const std::string& path) {
        view_.answers.push_back(path);
        form_.InputFileBtnClick();
    }
    void PickOutput(const std::string& path) {
        view_.answers.push_back(path);
        form_.OutputFileBtnClick();
    }

    TempFolder folder_;
    FakeView view_;
    Form form_{view_};
};

TEST_F(MainFormBehaviourTest, GoIsEnabledExactlyWhenBothPathsAreSet) {
    // Steps: "in"/"out" confirm a pick, "in-"/"out-" cancel it; after each
    // step the state of "Go!" (1 enabled).
    const struct {
        // Character i of `enabled` belongs to step i. In "0111" the output alone is not enough,
        // the input completes the pair, and the two later cancels take nothing away.
        Lines steps;
        std::string enabled;
    } cases[] = {
        {{"in-", "out-"}, "00"},
        {{"in", "out"}, "01"},
        {{"out", "in", "in-", "out-"}, "0111"},
        {{"out", "in-"}, "00"},
        {{"in", "out-", "out"}, "001"},
    };
    for (const auto& test : cases) {
        FakeView view;
        Form form(view);
        const std::string input = PlainFile();
        bool picked_input = false;
        for (size_t i = 0; i < test.steps.size(); ++i) {
            const std::string& step = test.steps[i];
            const bool input_step = step.rfind("in", 0) == 0;
            // A step with a trailing '-' queues nothing, which FakeView answers as a cancel.
            if (step.back() != '-') view.answers.push_back(input_step ? input : folder_.File("o"));
            picked_input |= step == "in";
            if (input_step)
                form.InputFileBtnClick();
            else
                form.OutputFileBtnClick();
            EXPECT_EQ(view.go_enabled, test.enabled[i] == '1') << "step " << i << " " << step;
        }
        // A leftover answer would mean that a click did not open its dialog.
        EXPECT_TRUE(view.answers.empty());
        EXPECT_TRUE(view.boxes.empty());
        // The output pick never touches the log, a cancelled input pick
        // leaves it as it was.
        EXPECT_EQ(view.log, picked_input ? Lines{"Not a PE File"} : Lines{});
    }
}

TEST_F(MainFormBehaviourTest, EachButtonOpensItsOwnDialog) {
    form_.InputFileBtnClick();
    form_.OutputFileBtnClick();
    EXPECT_EQ(view_.asked, (std::vector<MainFormView::FileDialog>{
                               MainFormView::FileDialog::kOpen, MainFormView::FileDialog::kSave}));
    EXPECT_EQ(view_.fields[Field::kInputFileName], "");
    EXPECT_TRUE(form_.InputFileName.empty() && form_.OutputFileName.empty());
}

TEST_F(MainFormBehaviourTest, InputPickListsTheHeadersAndPrefillsTheRange) {
    const std::string sample = SampleExe();
    if (sample.empty()) GTEST_SKIP() << "built without the sample program";
    // Stale values in both fields and in the log, so that the checks below prove replacement and
    // not just an untouched start state.
    view_.fields[Field::kStart] = "12";
    view_.fields[Field::kLength] = "junk";
    view_.log = {"old"};
    PickInput(sample);
    EXPECT_TRUE(view_.boxes.empty());
    EXPECT_EQ(view_.fields[Field::kInputFileName], sample);
    EXPECT_EQ(form_.InputFileName, sample);
    // What tarvix-cli --headers lists, handed to the view at once, and laid
    // out as header lines first.
    const CliRun headers = RunCli("--headers " + Quoted(sample));
    ASSERT_EQ(headers.status, 0);
    EXPECT_EQ(view_.log, headers.lines);
    EXPECT_EQ(view_.laid_out, headers.lines);
    EXPECT_EQ(view_.appends, 1);
    EXPECT_EQ(view_.log.front(), "Machine\tIntel 80386");
    // The range the command line scans by default: the sample's code starts
    // right after its headers, and is as long as the listed SizeOfCode.
    EXPECT_EQ(view_.fields[Field::kStart], "$00000400");
    const auto size_line =
        std::find_if(view_.log.begin(), view_.log.end(),
                     [](const std::string& line) { return line.starts_with("Size of Code\t"); });
    ASSERT_NE(size_line, view_.log.end());
    // The last eight hex digits of the header line are the 32-bit value; with `$` in front they
    // must be the field's text, so a line ending in 00000600 would call for $00000600.
    EXPECT_EQ(view_.fields[Field::kLength], "$" + size_line->substr(size_line->size() - 8));
}

TEST_F(MainFormBehaviourTest, NonPeInputListsNotAPeFile) {
    view_.fields[Field::kStart] = "123";
    PickInput(PlainFile());
    EXPECT_EQ(view_.log, Lines{"Not a PE File"});
    EXPECT_EQ(view_.fields[Field::kStart], "$00000000");
    EXPECT_EQ(view_.fields[Field::kLength], "$00000000");
    EXPECT_TRUE(view_.boxes.empty());
}

TEST_F(MainFormBehaviourTest, MissingInputGoesToTheGeneralErrorReport) {
    // Two good picks first, so that "Go!" is on and the log holds a line. Only then can the
    // failing pick show that it clears the log but leaves "Go!" and the numbers alone.
    PickOutput(folder_.File("out.exe"));
    PickInput(PlainFile());
    ASSERT_TRUE(view_.go_enabled);
    view_.fields[Field::kStart] = "123";
    view_.fields[Field::kLength] = "456";
    const std::string missing = folder_.File("missing.exe");
    PickInput(missing);
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].title, "Tarvix");
    EXPECT_EQ(view_.boxes[0].text, "Cannot open file " + missing + ".");
    EXPECT_EQ(view_.boxes[0].log_behind, Lines{});
    // The handler ended after showing the path: the rest stays as it was.
    EXPECT_EQ(view_.log, Lines{});
    EXPECT_EQ(view_.fields[Field::kInputFileName], missing);
    EXPECT_EQ(form_.InputFileName, missing);
    EXPECT_EQ(view_.fields[Field::kStart], "123");
    EXPECT_EQ(view_.fields[Field::kLength], "456");
    EXPECT_TRUE(view_.go_enabled);
    // The window goes on.
    PickInput(PlainFile());
    EXPECT_EQ(view_.log, Lines{"Not a PE File"});
}

TEST_F(MainFormBehaviourTest, MissingFirstInputLeavesGoDisabled) {
    // The same failure with no earlier good input: the output is set, but the failed pick must not
    // switch "Go!" on.
    PickOutput(folder_.File("out.exe"));
    PickInput(folder_.File("missing.exe"));
    EXPECT_EQ(view_.boxes.size(), 1u);
    EXPECT_FALSE(view_.go_enabled);
}

TEST_F(MainFormBehaviourTest, PathsFromElsewherePickLikeTheDialogs) {
    form_.PickOutputFile(folder_.File("out.exe"));
    EXPECT_FALSE(view_.go_enabled);
    form_.PickInputFile(PlainFile());
    EXPECT_TRUE(view_.go_enabled);
    EXPECT_EQ(view_.log, Lines{"Not a PE File"});
    EXPECT_EQ(view_.fields[Field::kOutputFileName], folder_.File("out.exe"));
    EXPECT_TRUE(view_.asked.empty());
    form_.PickInputFile(folder_.File("missing.exe"));
    ASSERT_EQ(view_.boxes.size(), 1u);
    EXPECT_EQ(view_.boxes[0].text, "Cannot open file " + folder_.File("missing.exe") + ".");
}

TEST_F(MainFormBehaviourTest, NumberFieldsAreReadEachAloneAndZeroWhenNotANumber) {
    // The rules behind the table: a leading blank is skipped but a trailing one spoils the number,
    // "012" is decimal, and a sign cannot stand before a hex prefix. Hex digits fill 32 bits, so
    // $FFFFFFFF is -1, whereas the decimal 2147483648 is out of range and gives 0.
    const struct {
        std::string text;
        std::int32_t value;
    } cases[] = {
        {"4096", 4096},      {"$1000", 4096},
        {"$00001000", 4096}, {" $1000", 4096},
        {"0x1000", 4096},    {"x1000", 4096},
        {"+4096", 4096},     {"012", 12},
        {"$1000 ", 0},       {"- 5", 0},
        {"-$10", 0},         {"$", 0},
        {"0x", 0},           {"", 0},
        {"12a", 0},          {"$100000000", 0},
        {"2147483648", 0},   {"-2147483648", INT32_MIN},
        {"$FFFFFFFF", -1},   {"$80000000", INT32_MIN},
    };
    // The input does not exist, yet the numbers must come out right: reading the fields does not
    // depend on a successful load.
    PickInput(folder_.File("missing.exe"));
    PickOutput(folder_.File("out.exe"));
    for (const auto& test : cases) {
        view_.fields[Field::kStart] = test.text;
        // The other field holds a valid 7, so text that does not read in one field is shown not to
        // disturb its neighbour.
        view_.fields[Field::kLength] = "7";
        form_.GoBtnClick();
        EXPECT_EQ(form_.StartOffset, test.value) << "'" << test.text << "'";
        EXPECT_EQ(form_.ScanLength, 7) << "'" << test.text << "'";
        view_.fields[Field::kStart] = "7";
        view_.fields[Field::kLength] = test.text;
        form_.GoBtnClick();
        EXPECT_EQ(form_.StartOffset, 7) << "'" << test.text << "'";
        EXPECT_EQ(form_.ScanLength, test.value) << "'" << test.text << "'";
    }
}

TEST_F(MainFormBehaviourTest, GoWritesWhatTheCliWritesAndLogsItInOnePiece) {
    const std::string sample = SampleExe();
    if (sample.empty()) GTEST_SKIP() << "built without the sample program";
    const std::string output = folder_.File("window.exe");
    PickInput(sample);
    PickOutput(output);
    // The input pick has already appended the header listing; from here only the run is counted.
    view_.appends = 0;
    form_.GoBtnClick();
    EXPECT_TRUE(view_.boxes.empty());
    EXPECT_EQ(view_.appends, 1);

    const std::string cli_output = folder_.File("cli.exe");
    CliRun cli = RunCli("--start " + Quoted(view_.fields[Field::kStart]) + " --length " +
                        Quoted(view_.fields[Field::kLength]) + " " + Quoted(sample) + " " +
                        Quoted(cli_output));
    ASSERT_EQ(cli.status, 0);
    // The two runs write to different paths, so this line is brought into agreement before the
    // logs are compared.
    for (std::string& line : cli.lines)
        if (line == "Writing output file: " + cli_output) line = "Writing output file: " + output;
    EXPECT_EQ(view_.log, cli.lines);
    EXPECT_EQ(view_.log.back(), "Done.");
    EXPECT_EQ(ReadBytes(output), ReadBytes(cli_output));
    // Without this, two runs that merely copied the sample would pass as well.
    EXPECT_NE(ReadBytes(output), ReadBytes(sample));
}

TEST_F(MainFormBehaviourTest, FailedLoadAndSaveShowTheirBoxesOverTheirLogLines) {
    const std::string missing = folder_.File("missing.exe");
    const std::string input = PlainFile();
    const std::string no_folder = folder_.File("no/such/folder/out.exe");
    const struct {
        std::string input;
        std::string output;
        std::string box;
        Lines log_behind;
    } cases[] = {
        {missing,
         folder_.File("out.exe"),
         "Cannot load " + missing + "!",
         {"Reading input file: " + missing}},
        {input,
         no_folder,
         "Cannot save " + no_folder + "!",
         {"Reading input file: " + input, "Removed 0 FWAITs.",
          "Writing output file: " + no_folder}},
    };
    for (const auto& test : cases) {
        FakeView view;
        Form form(view);
        form.PickOutputFile(test.output);
        // The input is set directly, in the field and in the form, instead of being picked:
        // picking the missing file would show a box of its own and spoil the count of one.
        view.fields[Field::kInputFileName] = test.input;
        form.InputFileName = test.input;
        form.GoBtnClick();
        ASSERT_EQ(view.boxes.size(), 1u) << test.box;
        EXPECT_EQ(view.boxes[0].title, "Error");
        EXPECT_EQ(view.boxes[0].text, test.box);
        EXPECT_EQ(view.boxes[0].log_behind, test.log_behind);
        EXPECT_FALSE(std::filesystem::exists(test.output));
    }
}

TEST(GeneralErrorReportText, AddsAFullStopAfterACharacterThatSortsAfterIt) {
    // The last character decides: '!' and '-' sort before the full stop and stay bare, while '/'
    // and the digits sort after it. The accented letter ends in byte A9, which counts as above the
    // full stop only if bytes are compared as unsigned; as a signed char it would be negative. An
    // empty text stays empty.
    const struct {
        std::string failure;
        std::string shown;
    } cases[] = {
        {"Stream read error", "Stream read error."},
        {"Done.", "Done."},
        {"Cannot save x!", "Cannot save x!"},
        {"a-", "a-"},
        {"a/", "a/."},
        {"error 5", "error 5."},
        {"", ""},
        {"Cannot open file C:\\caf\xC3\xA9", "Cannot open file C:\\caf\xC3\xA9."},
    };
    for (const auto& test : cases) EXPECT_EQ(GeneralErrorReportText(test.failure), test.shown);
}

TEST_F(MainFormBehaviourTest, ExitClosesTheWindow) {
    EXPECT_FALSE(view_.closed);
    form_.ExitBtnClick();
    EXPECT_TRUE(view_.closed);
}

// Crafted and malformed files as inputs: a pick and a run on each end in the
// log or a box, never in a crash (the asan flavour runs this too).
TEST_F(MainFormBehaviourTest, FuzzCorpusFilesArePickedAndRunSafely) {
    int files = 0;
    for (const char* harness : {"fuzz_pe_reader", "fuzz_check", "fuzz_pe_checksum"}) {
        const std::filesystem::path corpus = std::filesystem::path(TARVIX_FUZZ_CORPUS) / harness;
        for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
            FakeView view;
            Form form(view);
            form.PickOutputFile(folder_.File("out.exe"));
            form.PickInputFile(entry.path().string());
            form.GoBtnClick();
            // Stops here on an empty log, since `back()` on an empty vector is undefined.
            ASSERT_FALSE(view.log.empty()) << entry.path();
            EXPECT_EQ(view.log.back(), "Done.") << entry.path();
            ++files;
        }
    }
    // An empty corpus would otherwise let the test pass without trying a single file.
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tarvix::app
