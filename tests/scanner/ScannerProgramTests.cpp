// The scanner program as the plug-in runs it: the shipped binary in a child process.
#include "FixturePaths.h"
#include "catalogue/ChildProcessRunner.h"
#include "support/ScratchSpace.h"
#include "scanner/ScannerCommandLine.h"
#include "scanner/ScannerRun.h"
#include "support/BundledScanner.h"
#include "support/HostedPlugins.h"
#include "support/MemberNames.h"

#include <gtest/gtest.h>

#include <csignal>

namespace morlex
{
namespace
{
using Exit = ChildProcessRunner::Exit;

// How the scanner ended and what it wrote to each stream, so a test can tell an exit code from a
// signal.
struct ScannerRunResult
{
    Exit exit;
    juce::String out;
    juce::String err;
};

/** Runs the scanner in workingFolder with its standard output and error kept apart. */
ScannerRunResult runScannerProgram (const juce::StringArray& arguments,
                                    const juce::File& workingFolder = juce::File::getCurrentWorkingDirectory())
{
    // The files are deleted with these objects, so their text is read into the result before the
    // function returns.
    const juce::TemporaryFile out, err;
    // The word after the script becomes $0, the working folder; $1 and $2 are the two output
    // files. After "shift 2" the remaining words are the scanner and its arguments, so the scanner
    // gets each argument unsplit. exec puts the scanner in place of the shell, so an exit code or
    // signal seen by the runner is the scanner's own.
    juce::StringArray command { "/bin/sh", "-c", "cd \"$0\" && o=$1 && e=$2 && shift 2 && exec \"$@\" >\"$o\" 2>\"$e\"",
                                workingFolder.getFullPathName(), out.getFile().getFullPathName(),
                                err.getFile().getFullPathName(), test::bundledScanner().getFullPathName() };
    command.addArray (arguments);

    ChildProcessRunner runner;
    // -1 matches none of the exits the tests expect, so a scanner that did not start or was still
    // running after 60 seconds shows up as a wrong exit.
    ScannerRunResult result { { Exit::How::exited, -1 }, {}, {} };
    if (! runner.start (command).wasOk())
        return result;
    if (const auto exit = runner.waitForExit (60000))
        result.exit = *exit;
    result.out = out.getFile().loadFileAsString();
    result.err = err.getFile().loadFileAsString();
    return result;
}

Exit exitedWith (int code)
{
    return { Exit::How::exited, code };
}

// Compared with standard error as a whole, so the closing line break counts.
const juce::String kUsage = "usage: morlex_scanner <format> <fileOrIdentifier> [--no-hub] [--switches] [--out <file>]\n";

// Gives each test its own empty folder. TemporaryFile only picks the path, so SetUp creates the
// directory, and TearDown removes it along with whatever the scanner wrote there.
class ScannerProgram : public testing::Test
{
protected:
    juce::TemporaryFile folder;
    void SetUp() override { ASSERT_TRUE (folder.getFile().createDirectory()); }
    void TearDown() override { folder.getFile().deleteRecursively(); }
};
} // namespace

TEST_F (ScannerProgram, ShipsInsideThePluginBundle)
{
    EXPECT_TRUE (test::bundledScanner().existsAsFile());
    // Code 2 is the scanner's own answer to an empty command line. A shell that could not run the
    // binary would give 126 or 127.
    EXPECT_EQ (runScannerProgram ({}).exit, exitedWith (2));
}

TEST_F (ScannerProgram, AnswersBadCommandLinesWithCodeTwoAndNothingFoundWithCodeOne)
{
    struct Case
    {
        const char* name;
        juce::StringArray arguments;
        int code;
        juce::String err;
    };
    // Code 2 comes with a message on standard error, while code 1 leaves both streams empty. An
    // empty identifier still counts as given, so it ends as nothing found and not as a usage
    // error.
    const Case cases[] = {
        { "no arguments", {}, 2, kUsage },
        { "format only", { "VST3" }, 2, kUsage },
        { "format in lower case", { "vst3", fixtures::kFxGain }, 2, "unknown format\n" },
        { "no such file", { "VST3", "/nonexistent/Nothing.vst3" }, 1, {} },
        { "empty identifier", { "VST3", "" }, 1, {} },
        { "a folder that is no plug-in", { "VST3", folder.getFile().getFullPathName() }, 1, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = runScannerProgram (c.arguments);
        EXPECT_EQ (run.exit, exitedWith (c.code)) << run.exit.describe();
        EXPECT_EQ (run.out, "");
        EXPECT_EQ (run.err, c.err);
    }
}

TEST_F (ScannerProgram, WritesOneDescriptionLineThatReadsBackAsThePlugin)
{
    // "--out" as the last word is no option: the line goes to standard output.
    const auto run = runScannerProgram ({ "VST3", fixtures::kFxGain, "--no-hub", "--unknown", "--out" });
    ASSERT_EQ (run.exit, exitedWith (0)) << run.exit.describe();
    EXPECT_TRUE (run.out.endsWith ("\n"));
    EXPECT_FALSE (run.out.containsChar ('\r'));

    const auto lines = juce::StringArray::fromLines (run.out.trimEnd());
    // Asserted before lines[0] is used. The line break at the end was trimmed off first, so it
    // adds no empty line.
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <PLUGIN "));

    juce::PluginDescription readBack;
    const auto xml = juce::parseXML (lines[0]);
    ASSERT_NE (xml, nullptr);
    ASSERT_TRUE (readBack.loadFromXml (*xml));
    // The same bundle described inside the test process is the reference for what the child wrote.
    const auto inProcess = test::describePlugin (fixtures::kFxGain);
    ASSERT_TRUE (inProcess.has_value());
    EXPECT_TRUE (readBack.isDuplicateOf (*inProcess));
    EXPECT_EQ (readBack.name, "FxGain");
    EXPECT_EQ (readBack.fileOrIdentifier, juce::String (fixtures::kFxGain));
}

TEST_F (ScannerProgram, AppendsToTheLastOutFileOnlyAndCreatesNoneWhenNothingIsFound)
{
    const auto dir = folder.getFile();
    const auto first = dir.getChildFile ("first.txt");
    const auto last = dir.getChildFile ("last.txt");
    // Existing content shows whether the scanner appends or overwrites.
    ASSERT_TRUE (last.replaceWithText ("earlier\n", false, false, "\n"));

    // A relative --out is taken from the working folder.
    auto run = runScannerProgram ({ "VST3", fixtures::kFxGain, "--out", first.getFullPathName(), "--out", "last.txt" }, dir);
    ASSERT_EQ (run.exit, exitedWith (0));
    EXPECT_EQ (run.out, "");
    // Only the last --out is opened, so the file named first is not even created.
    EXPECT_FALSE (first.exists());
    const auto text = last.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("earlier\n<?xml ")) << text;
    // The earlier line plus one description.
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 2);

    // With nothing found, the out file is left uncreated and not merely empty.
    const auto none = dir.getChildFile ("none.txt");
    run = runScannerProgram ({ "VST3", "/nonexistent/Nothing.vst3", "--out", none.getFullPathName() });
    EXPECT_EQ (run.exit, exitedWith (1));
    EXPECT_FALSE (none.exists());

    const auto unknown = dir.getChildFile ("unknown.txt");
    run = runScannerProgram ({ "AudioUnit", fixtures::kFxGain, "--out", unknown.getFullPathName() });
    EXPECT_EQ (run.exit, exitedWith (2));
    // An unknown format is written to the out file as well as to standard error, unlike nothing
    // found, which writes to neither.
    EXPECT_EQ (unknown.loadFileAsString(), "unknown format\n");
    EXPECT_EQ (run.err, "unknown format\n");

    // A file that cannot be opened is not reported: the run still counts as found.
    run = runScannerProgram ({ "VST3", fixtures::kFxGain, "--out", dir.getChildFile ("no/such/folder/x.txt").getFullPathName() });
    EXPECT_EQ (run.exit, exitedWith (0));
    EXPECT_EQ (run.out, "");
}

TEST_F (ScannerProgram, APluginThatCrashesOrThrowsTakesDownOnlyTheScanner)
{
    struct Case
    {
        const char* bundle;
        int signal;
    };
    // The first bundle ends in a segmentation fault. An exception nobody catches leads to
    // std::terminate, which aborts, so the throwing and the terminating bundle both end in
    // SIGABRT.
    const Case cases[] = {
        { fixtures::kFxCrashConstruct, SIGSEGV },
        { fixtures::kFxThrowConstruct, SIGABRT },
        { fixtures::kFxTerminateConstruct, SIGABRT },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        const auto out = folder.getFile().getChildFile ("crash.txt");
        const auto run = runScannerProgram ({ "VST3", c.bundle, "--no-hub", "--out", out.getFullPathName() });
        // The brackets around Exit are needed: the macro would otherwise take the comma inside the
        // braces as the start of another argument.
        EXPECT_EQ (run.exit, (Exit { Exit::How::signalled, c.signal })) << run.exit.describe();
        // Holds both for a missing file and for an empty one, since loadFileAsString returns an
        // empty text for either. The path is the same in each row, so a line left by one would
        // also fail the next.
        EXPECT_EQ (out.loadFileAsString(), "");
    }
}

TEST_F (ScannerProgram, SwitchesReportCoversTheFirstPluginOnOneLine)
{
    const auto run = runScannerProgram ({ "VST3", fixtures::kFxSwitches, "--switches" });
    ASSERT_EQ (run.exit, exitedWith (0)) << run.err;
    ASSERT_TRUE (run.out.endsWith ("}\n"));
    EXPECT_EQ (juce::StringArray::fromLines (run.out.trimEnd()).size(), 1);

    const auto report = juce::JSON::parse (run.out);
    ASSERT_TRUE (report.isObject());
    // Joining the names checks their order as well as their presence.
    EXPECT_EQ (test::memberNames (report).joinIntoString (","), "plugin_id,name,manufacturer,format,param_count,switches");
    EXPECT_EQ (report["plugin_id"].toString(), juce::String (fixtures::kFxSwitches));
    EXPECT_EQ (report["name"].toString(), "FxSwitches");
    EXPECT_EQ (report["format"].toString(), "VST3");

    // Gain, Power, Mode, Stage, Bypass: the gain and the stepless stage are counted but not listed.
    EXPECT_EQ ((int) report["param_count"], 5);
    const auto* switches = report["switches"].getArray();
    ASSERT_NE (switches, nullptr);
    // The entries are read by position below, so a wrong count has to stop the test here.
    ASSERT_EQ (switches->size(), 3);

    const auto& power = (*switches)[0];
    EXPECT_EQ (test::memberNames (power).joinIntoString (","), "index,id,name,label,steps,automatable,texts,named,value_strings");
    // index is the parameter's place in the whole plug-in, counted from 0. Gain takes 0, so the
    // first switch has 1.
    EXPECT_EQ ((int) power["index"], 1);
    EXPECT_EQ (power["name"].toString(), "Power");
    EXPECT_EQ ((int) power["steps"], 2);
    EXPECT_TRUE ((bool) power["automatable"]);
    EXPECT_EQ (juce::JSON::toString (power["texts"], true), "[\"Off\", \"On\"]");
    EXPECT_TRUE ((bool) power["named"]);
    EXPECT_FALSE (power["id"].toString().isEmpty());

    const auto& mode = (*switches)[1];
    EXPECT_EQ ((int) mode["index"], 2);
    EXPECT_EQ ((int) mode["steps"], 3);
    // One text for each of the three steps, in the order of their values.
    EXPECT_EQ (juce::JSON::toString (mode["texts"], true), "[\"Clean\", \"Warm\", \"Hot\"]");

    // Positions of parameters that are no switches are skipped, not renumbered.
    EXPECT_EQ ((int) (*switches)[2]["index"], 4);
    EXPECT_EQ ((*switches)[2]["name"].toString(), "Bypass");
}

TEST (ScannerCommandLine, ReadsOptionsFromThirdPositionOnLastOutWinning)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    struct Case
    {
        const char* name;
        juce::StringArray arguments;
        juce::File out;
        bool switches, noHub;
    };
    // Word 0 is the program, 1 the format and 2 the identifier, so options are read from word 3.
    // --out takes the next word whatever it looks like: "--out --switches" names a file and leaves
    // the switches flag off. With no word after it, --out has no effect and outFile stays empty.
    const Case cases[] = {
        { "positions 1 and 2 are never options", { "s", "--switches", "--no-hub" }, {}, false, false },
        { "options in any order", { "s", "VST3", "x", "--switches", "--no-hub" }, {}, true, true },
        { "last --out wins, relative to cwd", { "s", "VST3", "x", "--out", "/tmp/a", "--out", "b" }, cwd.getChildFile ("b"), false, false },
        { "--out as last word is ignored", { "s", "VST3", "x", "--switches", "--out" }, {}, true, false },
        { "the word after --out is a path", { "s", "VST3", "x", "--out", "--switches" }, cwd.getChildFile ("--switches"), false, false },
        { "case counts", { "s", "VST3", "x", "--Switches", "--NO-HUB" }, {}, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto parsed = ScannerCommandLine::parse (c.arguments);
        // Even "--switches" is taken as the format when it stands in position 1.
        EXPECT_EQ (parsed.formatName, c.arguments[1]);
        EXPECT_EQ (parsed.outFile, c.out);
        EXPECT_EQ (parsed.switches, c.switches);
        EXPECT_EQ (parsed.noHub, c.noHub);
    }
}
TEST (ScannerRun, NoHubKeepsPluginCodeInTheScannerAwayFromTheHub)
{
    // The variable has to start out unset, or a value from outside would hide what runScanner
    // does.
    const test::ScopedEnvironment cleared ("MORLEX_NO_HUB", std::nullopt);
    // runScanner is called inside the test process, so its effect on the environment can be read
    // here. The run without the option comes first because the one with it leaves the variable
    // set.
    EXPECT_EQ (runScanner ({ "morlex_scanner", "VST3", "/nonexistent/Nothing.vst3" }), scannerFoundNothing);
    EXPECT_EQ (std::getenv ("MORLEX_NO_HUB"), nullptr);
    EXPECT_EQ (runScanner ({ "morlex_scanner", "VST3", "/nonexistent/Nothing.vst3", "--no-hub" }), scannerFoundNothing);
    // The option is passed on through the environment of the process, where plug-in code loaded
    // into it can read it. It is set even though no plug-in was found.
    EXPECT_STREQ (std::getenv ("MORLEX_NO_HUB"), "1");
}
} // namespace morlex
