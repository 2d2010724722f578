#include "platform/Platform.h"

#include "support/ScratchSpace.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace morlex
{
TEST (PlatformThreads, PriorityGoesBackToNormal)
{
    int policy = -1, priority = -1;
    bool changed = false, reset = false;

    std::thread worker ([&] {
        sched_param batch {};
        changed = ::pthread_setschedparam (::pthread_self(), SCHED_BATCH, &batch) == 0;
        reset = setThreadPriorityNormal();

        sched_param now {};
        ::pthread_getschedparam (::pthread_self(), &policy, &now);
        priority = now.sched_priority;
    });
    worker.join();

    ASSERT_TRUE (changed);
    EXPECT_TRUE (reset);
    EXPECT_EQ (policy, SCHED_OTHER);
    EXPECT_EQ (priority, 0);
}

TEST (PlatformThreads, ALowPriorityIsUndoneByTheNormalOne)
{
    struct Reading
    {
        int policy = -1, nice = 0;
    };
    auto read = []
    {
        Reading r;
        sched_param now {};
        ::pthread_getschedparam (::pthread_self(), &r.policy, &now);
        r.nice = ::getpriority (PRIO_PROCESS, (id_t) ::gettid());
        return r;
    };
    Reading before, low, normal;
    bool lowered = false, raised = false;

    std::thread worker ([&] {
        before = read();
        lowered = setThreadPriorityLow();
        low = read();
        raised = setThreadPriorityNormal();
        normal = read();
    });
    worker.join();

    ASSERT_TRUE (lowered);
    EXPECT_EQ (low.policy, SCHED_BATCH);
    EXPECT_GE (low.nice, before.nice);
    EXPECT_TRUE (raised);
    EXPECT_EQ (normal.policy, SCHED_OTHER);
    EXPECT_EQ (normal.nice, before.nice);
    EXPECT_EQ (::getpriority (PRIO_PROCESS, (id_t) ::getpid()), before.nice) << "only the thread changed";
}

TEST (PlatformModules, AModuleIsHeldByItsAddressAndTheMainProgramIsNot)
{
    // The C library is a shared object like the plug-in's own; the test program is not one.
    auto* inLibrary = ::dlsym (RTLD_DEFAULT, "strlen");
    ASSERT_NE (inLibrary, nullptr);
    auto* handle = holdModuleOf (inLibrary);
    ASSERT_NE (handle, nullptr);
    Dl_info info {};
    ASSERT_NE (::dladdr (inLibrary, &info), 0);
    EXPECT_EQ (::dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD), handle);
    ::dlclose (handle);
    dropModuleReference (handle);

    static int inProgram = 0;
    EXPECT_EQ (holdModuleOf (&inProgram), nullptr);
    EXPECT_EQ (holdModuleOf (nullptr), nullptr);
    dropModuleReference (nullptr);
}

TEST (PlatformFiles, ReplaceMovesTheFileOverTheTarget)
{
    test::TemporaryFolder folder;
    const auto from = folder / "new.txt";
    const auto to = folder / "target.txt";
    ASSERT_TRUE (from.replaceWithText ("new"));
    ASSERT_TRUE (to.replaceWithText ("old"));

    EXPECT_TRUE (replaceFile (from, to));
    EXPECT_EQ (test::readBytes (to), "new");
    EXPECT_FALSE (from.exists());

    // A missing source changes nothing; a target in a missing folder keeps the source.
    EXPECT_FALSE (replaceFile (folder / "missing.txt", to));
    EXPECT_EQ (test::readBytes (to), "new");
    ASSERT_TRUE (from.replaceWithText ("again"));
    EXPECT_FALSE (replaceFile (from, folder / "no-such-folder" / "target.txt"));
    EXPECT_EQ (test::readBytes (from), "again");
}

TEST (PlatformFiles, AtomicTextIsWrittenByteForByte)
{
    test::TemporaryFolder folder;
    const auto target = folder / "hub.json";
    const auto text = juce::String (juce::CharPointer_UTF8 ("{\"name\": \"K\xc3\xa4se\"}\r\nsecond\n"));

    ASSERT_TRUE (writeTextAtomically (target, "old"));
    ASSERT_TRUE (writeTextAtomically (target, text));

    juce::MemoryBlock bytes;
    ASSERT_TRUE (target.loadFileAsData (bytes));
    EXPECT_EQ (bytes.toString(), text);
    EXPECT_EQ (bytes.getSize(), text.getNumBytesAsUTF8()); // no byte-order mark, line ends as given
    EXPECT_EQ (test::namesIn (folder.get()), juce::StringArray ("hub.json"));
}

TEST (PlatformFiles, AFailedAtomicWriteLeavesTheOldFileWholeAndNoTemporaryFile)
{
    test::TemporaryFolder folder;
    const auto target = folder / "state.json";
    ASSERT_TRUE (target.replaceWithText ("the old contents"));

    EXPECT_FALSE (writeTextAtomically (folder / "missing" / "state.json", "x"));

    // A file-size limit makes the write itself fail part way, as a full disk would.
    const auto previousSignal = std::signal (SIGXFSZ, SIG_IGN);
    rlimit previousLimit {};
    ::getrlimit (RLIMIT_FSIZE, &previousLimit);
    rlimit small = previousLimit;
    small.rlim_cur = 1024;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &small), 0);

    const bool written = writeTextAtomically (target, juce::String::repeatedString ("x", 8192));

    ::setrlimit (RLIMIT_FSIZE, &previousLimit);
    std::signal (SIGXFSZ, previousSignal);

    EXPECT_FALSE (written);
    EXPECT_EQ (test::readBytes (target), "the old contents");
    EXPECT_EQ (test::namesIn (folder.get()), juce::StringArray ("state.json"));
}

TEST (PlatformFiles, AtomicWritesKeepOrRestrictWhoMayReadTheFile)
{
    test::TemporaryFolder folder;

    const auto secret = folder / "token.json";
    ASSERT_TRUE (writeTextAtomically (secret, "token", FileAccess::ownerOnly));
    EXPECT_EQ (test::permissionsOf (secret), 0600u);

    // Replacing a file does not widen the permissions its user gave it.
    const auto kept = folder / "kept.json";
    ASSERT_TRUE (kept.replaceWithText ("one"));
    ASSERT_EQ (::chmod (kept.getFullPathName().toRawUTF8(), 0640), 0);
    ASSERT_TRUE (writeTextAtomically (kept, "two"));
    EXPECT_EQ (test::permissionsOf (kept), 0640u);
    EXPECT_EQ (test::readBytes (kept), "two");
}

TEST (PlatformFiles, ExistingFilesAndAppending)
{
    test::TemporaryFolder folder;
    const auto file = folder / "log.txt";
    ASSERT_TRUE (file.replaceWithText ("first\n", false, false, nullptr));
    ASSERT_TRUE ((folder / "sub").createDirectory());

    EXPECT_TRUE (isExistingFile (file));
    EXPECT_FALSE (isExistingFile (folder / "sub"));
    EXPECT_FALSE (isExistingFile (folder / "missing"));

    for (const auto* line : { "second\r\n", "third\n" })
    {
        auto* stream = openForAppend (file);
        ASSERT_NE (stream, nullptr);
        std::fputs (line, stream);
        std::fclose (stream);
    }

    EXPECT_EQ (test::readBytes (file), "first\nsecond\r\nthird\n");

    auto* created = openForAppend (folder / "new.txt");
    ASSERT_NE (created, nullptr);
    std::fclose (created);
    EXPECT_TRUE (isExistingFile (folder / "new.txt"));
    EXPECT_EQ (openForAppend (folder / "missing" / "x.txt"), nullptr);
}

TEST (PlatformRandom, FillsTheBufferWithFreshBytes)
{
    EXPECT_TRUE (fillRandomBytes (nullptr, 0));
    EXPECT_FALSE (fillRandomBytes (nullptr, 16));

    unsigned char untouched[4] = { 7, 7, 7, 7 };
    EXPECT_FALSE (fillRandomBytes (untouched, -1));
    EXPECT_EQ (untouched[0], 7);

    std::vector<unsigned char> first (1 << 20), second (1 << 20);
    ASSERT_TRUE (fillRandomBytes (first.data(), (juce::int32) first.size()));
    ASSERT_TRUE (fillRandomBytes (second.data(), (juce::int32) second.size()));
    EXPECT_NE (first, second);

    // A whole MiB drawn in one call: every byte value turns up, so no tail was left unfilled.
    std::array<int, 256> counts {};

    for (auto byte : first)
        ++counts[byte];

    EXPECT_EQ (std::count (counts.begin(), counts.end(), 0), 0);
    EXPECT_NE (std::vector<unsigned char> (first.end() - 64, first.end()), std::vector<unsigned char> (64, 0));
}

TEST (PlatformSockets, PeekTellsAClosedPeerFromDataOrSilence)
{
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));

    juce::StreamingSocket client;
    ASSERT_TRUE (client.connect ("127.0.0.1", listener.getBoundPort(), 2000));
    std::unique_ptr<juce::StreamingSocket> server (listener.waitForNextConnection());
    ASSERT_NE (server, nullptr);

    EXPECT_FALSE (isPeerClosed (server->getRawSocketHandle())); // open, nothing sent

    ASSERT_EQ (client.write ("hi", 2), 2);
    ASSERT_EQ (server->waitUntilReady (true, 2000), 1);
    EXPECT_FALSE (isPeerClosed (server->getRawSocketHandle()));

    char received[3] = {};
    ASSERT_EQ (server->read (received, 2, true), 2); // the peek took nothing
    EXPECT_STREQ (received, "hi");

    client.close();
    ASSERT_EQ (server->waitUntilReady (true, 2000), 1);
    EXPECT_TRUE (isPeerClosed (server->getRawSocketHandle()));

    EXPECT_TRUE (isPeerClosed (-1)); // no connection at all
}
} // namespace morlex
