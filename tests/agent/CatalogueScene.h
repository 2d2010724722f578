#pragma once

#include "AgentScene.h"
#include "catalogue/CrashGuard.h"
#include "catalogue/CrashTime.h"
#include "catalogue/PluginScanner.h"
#include "support/ChainTestSupport.h"
#include "support/ManualClock.h"
#include "support/ScratchSpace.h"

namespace morlex::test
{
/** An agent scene whose dispatcher has a catalogue and a crash guard in a data folder of its own. */
struct CatalogueScene : AgentScene
{
    TemporaryFolder data;
    ManualClock clock;
    PluginScanner catalogue { formatManager(), data.get() };
    CrashGuard guard { data.get(), clock.function() };

    explicit CatalogueScene (Session withSession = Session::none) : AgentScene (withSession)
    {
        chain.setCrashGuard (&guard);
        auto context = tools->context();
        context.catalogue = &catalogue;
        context.crashGuard = &guard;
        context.scannerPath = {};
        tools.reset();
        tools = std::make_unique<ToolDispatcher> (context);
    }

    ~CatalogueScene()
    {
        tools.reset();
        guard.clearLoads();
    }

    /** Puts the bundle's description into the catalogue; its plug-in id. */
    juce::String know (const juce::String& bundle)
    {
        const auto found = describeSpared (bundle); // also fixtures that throw when they are built
        EXPECT_TRUE (found.has_value()) << bundle;
        if (! found)
            return {};
        catalogue.getKnownList().addType (*found);
        return found->fileOrIdentifier;
    }

    /** Writes a side list file (blacklist.txt and the rest) and has the catalogue read it. */
    void writeList (const char* fileName, const juce::StringArray& ids)
    {
        ASSERT_TRUE ((data / fileName).replaceWithText (ids.joinIntoString ("\n") + "\n"));
        catalogue.loadLists();
    }

    void makeSuspect (const juce::String& pluginId, bool restoreOnly = false)
    {
        CrashGuard::Entries suspects = guard.readSuspects();
        suspects[pluginId] = { 2, CrashTime::toText (clock.ms), "suspect name", restoreOnly, {} };
        guard.writeSuspects (suspects);
    }

    /** Whether the guard has forgiven the plug-in once 30 s of its load have passed. */
    bool forgivenLater (const juce::String& pluginId)
    {
        clock.ms += 31'000;
        guard.tick (clock.ms, 0.0);
        return ! guard.findSuspect (pluginId).has_value();
    }
};
} // namespace morlex::test
