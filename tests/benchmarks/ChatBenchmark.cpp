// The page polls the chat state over and over: a full conversation answered from its cache and
// rebuilt after a change, and the saved form the rack stores with every change.
#include "agent/ActivityLog.h"
#include "chat/ChatSession.h"

#include <benchmark/benchmark.h>

namespace
{
/** A conversation at its limits: 200 messages of 500 characters and 20 archived conversations. */
std::unique_ptr<morlex::ChatSession> fullConversation (morlex::ActivityLog& activity)
{
    auto chat = std::make_unique<morlex::ChatSession> (nullptr, &activity, [] {});
    juce::Array<juce::var> messages;
    for (int i = 0; i < 200; ++i)
    {
        auto* message = new juce::DynamicObject();
        message->setProperty ("role", i % 2 == 0 ? "user" : "ai");
        message->setProperty ("text", juce::String::repeatedString ("w", 500));
        message->setProperty ("ts", (juce::int64) 1700000000000 + i);
        // The var takes shared ownership of the raw DynamicObject, so nothing here deletes it.
        messages.add (juce::var (message));
    }
    juce::Array<juce::var> conversations;
    for (int i = 0; i < 20; ++i)
    {
        auto* conversation = new juce::DynamicObject();
        conversation->setProperty ("title", "topic " + juce::String (i));
        // The conversations refer to the same 200 message objects: 20 x 200 x 500 = 2,000,000
        // characters of archived text go in without being copied here.
        conversation->setProperty ("messages", messages);
        conversations.add (juce::var (conversation));
    }
    auto* saved = new juce::DynamicObject();
    saved->setProperty ("version", 1);
    saved->setProperty ("messages", juce::Array<juce::var> (messages.begin(), 120)); // within the saved budget
    saved->setProperty ("conversations", conversations);
    chat->restore (juce::var (saved));
    return chat;
}

// The call before the loop fills the cache, so building the state is not timed. The activity log
// is declared before the chat, which is given its address, and so outlives it.
void cachedState (benchmark::State& state)
{
    morlex::ActivityLog activity;
    auto chat = fullConversation (activity);
    chat->state();
    for (auto _ : state)
        benchmark::DoNotOptimize (chat->state());
}

// The note is added inside the timed loop to make the last answer out of date, so the figure
// covers addNote as well as the rebuild.
void rebuiltState (benchmark::State& state)
{
    morlex::ActivityLog activity;
    auto chat = fullConversation (activity);
    for (auto _ : state)
    {
        chat->addNote ("Latency changed - stop and start playback to realign.");
        benchmark::DoNotOptimize (chat->state());
    }
}

// The conversation is not changed between passes, so each one saves the same restored content.
void savedForm (benchmark::State& state)
{
    morlex::ActivityLog activity;
    auto chat = fullConversation (activity);
    for (auto _ : state)
        benchmark::DoNotOptimize (chat->save());
}
} // namespace

int main (int argc, char** argv)
{
    // Declared first so that JUCE is running before a benchmark builds a session, and shuts down
    // after everything else in main.
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    // Takes the library's own flags out of argv; a name filter given there takes effect in
    // RunSpecifiedBenchmarks.
    benchmark::Initialize (&argc, argv);
    benchmark::RegisterBenchmark ("chat state/200 messages, 20 archived, cached", cachedState)->Unit (benchmark::kMicrosecond);
    benchmark::RegisterBenchmark ("chat state/200 messages, 20 archived, rebuilt after a note", rebuiltState)
        ->Unit (benchmark::kMicrosecond);
    benchmark::RegisterBenchmark ("chat saved form/200 messages, 20 archived", savedForm)->Unit (benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Deletes JUCE's remaining shutdown-managed objects while juceRuntime is still alive.
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
