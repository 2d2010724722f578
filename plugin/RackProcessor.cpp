/*
 * Builds, wires and takes down one rack, and decides whether a saved plug-in may load. The
 * constructor hands the parts to each other through pointers and callbacks, then starts the hub
 * registration, the chat and the timer once the chain has its crash guard and load gate. The
 * destructor stops the timer first and ends the chat before the hub registration and the chain's
 * hooks go. In between, the chain's callbacks come back to locateInstalledPlugin and loadVeto,
 * which read the catalogue's lists and the crash guard.
 */
#include "plugin/RackProcessor.h"

#include "catalogue/PluginPaths.h"
#include "catalogue/ScannerExecutable.h"
#include "catalogue/TerminateMarker.h"
#include "platform/ProcessLogger.h"
#include "surfaces/window/RackEditor.h"

namespace morlex
{
namespace
{
// The context keeps bare addresses, so each part passed by reference must outlive the dispatcher
// that receives it. RackProcessor declares them all ahead of tools and therefore destroys them
// after it; keep that order when adding a part.
RackContext makeContext (juce::AudioPluginFormatManager& formats, PluginScanner& catalogue, RackChain& chain,
                         UndoHistory& history, Meters& meters, SessionState& session, ActivityLog& activity,
                         CrashGuard& crashGuard, InputHistory& inputHistory, ShadowRender& shadowRender,
                         std::function<void()> onChanged, const Clock& clock)
{
    RackContext context;
    context.formatManager = &formats;
    context.catalogue = &catalogue;
    context.chain = &chain;
    context.history = &history;
    context.meters = &meters;
    context.scannerPath = scannerExecutable().getFullPathName();
    context.session = &session;
    context.onChanged = std::move (onChanged);
    context.activity = &activity;
    context.crashGuard = &crashGuard;
    context.inputHistory = &inputHistory;
    context.shadowRender = &shadowRender;
    context.clock = clock;
    return context;
}
} // namespace

RackProcessor::RackProcessor (Clock rackClock)
    : juce::AudioProcessor (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                             .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      clock (std::move (rackClock)),
      session (chain, history, sessionHooks()),
      tools (makeContext (formatManager, catalogue, chain, history, meters, session, activity, crashGuard, inputHistory,
                          shadowRender, [this] { notifyHost(); }, clock)),
      bridge (&tools, &chain, uiHooks())
{
    threadLog.log ("constructor", {});

    // Only the first rack of a process installs the log; later ones change nothing.
    ProcessLogger::installOnce (juce::String ("Halvardin ") + version + " " + getWrapperTypeDescription (wrapperType)
                                + " in " + juce::PluginHostType().getHostDescription() + " on "
                                + juce::SystemStats::getOperatingSystemName());

    // The manager takes ownership of the format.
    formatManager.addFormat (new juce::VST3PluginFormat());
    catalogue.loadLists();

    // Where the hub is not allowed, the instance also leaves the records of earlier sessions and
    // the terminate marker alone.
    if (hubAllowed())
    {
        crashGuard.examinePreviousSessions();
        installTerminateMarker (PluginScanner::defaultFolder());
    }

    chain.setCrashGuard (&crashGuard);
    shadowRender.setCrashGuard (&crashGuard);
    chain.setInstalledLocator ([this] (const juce::PluginDescription& saved) { return locateInstalledPlugin (saved); });
    chain.setLoadGate ([this] (const juce::PluginDescription& description) { return loadVeto (description); });

    // Registered after the guard and the gate are set, so a tool call from the hub finds them in
    // place. Without registration hubId stays empty, which the destructor checks.
    if (hubAllowed())
        hubId = SessionHub::instance().registerInstance (
            rackName, [this] (const juce::String& tool, const juce::var& args, std::function<void (const juce::var&)> reply,
                              std::function<bool()> stillWanted)
            { handleHubToolCall (tool, args, std::move (reply), std::move (stillWanted)); });

    reloadChatEngine();
    startTimer (250);
}

RackProcessor::~RackProcessor()
{
    // The timer must stop while the members still exist: the base class would stop it only after
    // they are destroyed.
    stopBackgroundWork ("destructor");

    // A capture render still running learns first that the rack goes.
    shadowRender.rackClosing();

    // The chat's engine stops and joins its turns before anything they call goes.
    auto closingChat = std::move (chat);
    // The move has already emptied the member, so getChat returns null while the engine shuts
    // down.
    closingChat.reset();

    if (hubId.isNotEmpty())
        SessionHub::instance().unregisterInstance (hubId);

    chain.setCrashGuard (nullptr);
    chain.setLoadGate ({});
    shadowRender.setCrashGuard (nullptr);
}

void RackProcessor::stopBackgroundWork (const char* event)
{
    threadLog.log (event, {});
    stopTimer();
    crashGuard.clearLoads();
}

void RackProcessor::memoryWarningReceived()
{
    // A memory-pressure notice, not a sign that the rack is going away: nothing to give back.
}

juce::AudioProcessorEditor* RackProcessor::createEditor()
{
    return new RackEditor (*this, *this);
}

// Looks for a replacement only when the saved VST3 file is missing; nullopt otherwise. Just the
// default folders of formats with the saved format's name go into the match.
std::optional<juce::PluginDescription> RackProcessor::locateInstalledPlugin (const juce::PluginDescription& saved)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! vst3FileMissing (saved))
        return std::nullopt;

    juce::StringArray folders;
    for (auto* format : formatManager.getFormats())
        if (format->getName() == saved.pluginFormatName)
        {
            const auto locations = format->getDefaultLocationsToSearch();
            for (int i = 0; i < locations.getNumPaths(); ++i)
                folders.add (locations[i].getFullPathName());
        }

    return matchKnownPlugin (saved, catalogue.getKnownList().getTypes(), folders);
}

// Returns the reason for refusing a load, or an empty string when nothing speaks against it. Safe
// mode is tested first, so no restore suspect is claimed while it is on.
juce::String RackProcessor::loadVeto (const juce::PluginDescription& description)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (safeMode.load())
        return "not loaded: safe mode";

    const auto& id = description.fileOrIdentifier;
    // A claim without a matching suspect doesn't refuse the load; the scan's blacklist still gets
    // its say.
    if (crashGuard.claimRestoreSuspect (id))
        if (const auto suspect = crashGuard.findSuspect (id))
            return CrashGuard::notLoadedText (*suspect);

    if (catalogue.getBlacklist().contains (id))
        return "not loaded: crashed the plugin scan";

    return {};
}
} // namespace morlex
