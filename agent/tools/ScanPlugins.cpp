// scan_plugins: the listing of the plug-ins the rack can host, and the background scan.
#include "agent/tools/ScanPlugins.h"

#include "agent/ToolArgs.h"
#include "agent/ToolPaging.h"
#include "agent/ToolResult.h"
#include "agent/ToolSchema.h"
#include "agent/tools/PluginCategory.h"
#include "agent/tools/ScanJob.h"
#include "catalogue/CrashGuard.h"
#include "catalogue/PluginScanner.h"

namespace morlex
{
namespace
{
// Handed to checkScannerRuns in milliseconds. That check runs inside call, on the message thread.
constexpr int scannerCheckMs = 5000;

// Leaves out instruments and plug-ins whose first category part names something that is no effect.
// Only that first part counts: "Mixer|Stereo" is turned down, while "Fx|Mixer" stays because its
// first part is "Fx".
bool isHostable (const juce::PluginDescription& description)
{
    if (description.isInstrument)
        return false;
    // Without a "|" the whole text comes back, so a plain "Generator" is compared too. An empty
    // category matches none of the names and counts as hostable.
    const auto first = description.category.upToFirstOccurrenceOf ("|", false, false).trim();
    for (const auto* left : { "Mixer", "Panner", "Generator", "MidiEffects" })
        if (first.equalsIgnoreCase (left))
            return false;
    return true;
}

/** The categories the schema offers scan_plugins, in its order. */
juce::StringArray schemaCategories()
{
    // Reading the names from the schema keeps the check in call and the offered values the same.
    // When a level of the JSON is missing the list stays empty, and call then refuses every
    // category it is given.
    juce::StringArray categories;
    if (const auto* tools = ToolSchema::json().getProperty ("tools", {}).getArray())
        for (const auto& tool : *tools)
            if (tool.getProperty ("name", {}).toString() == "scan_plugins")
                if (const auto* names = tool["input_schema"]["properties"]["category"]["enum"].getArray())
                    for (const auto& name : *names)
                        categories.add (name.toString());
    return categories;
}

juce::String cannotScanText (const juce::String& format)
{
    return "this build cannot scan " + format + " plugins; it hosts VST3 plugins only";
}

// A file at any depth below a folder counts, the folder itself does not. With no folders the
// answer is false.
bool insideAny (const juce::File& file, const juce::FileSearchPath& folders)
{
    for (int i = 0; i < folders.getNumPaths(); ++i)
        if (file.isAChildOf (folders[i]))
            return true;
    return false;
}
} // namespace

ScanPlugins::ScanPlugins (const RackContext& context) : rack (context) {}

// Defined here because the header only forward-declares ScanJob, and the unique_ptr needs the
// complete type to delete it.
ScanPlugins::~ScanPlugins() = default;

void ScanPlugins::refreshCatalogue()
{
    JUCE_ASSERT_MESSAGE_THREAD
    // While this rack's scan writes the lists, they are its own and need no reload.
    if (rack.catalogue != nullptr && ! isScanning())
        rack.catalogue->reloadIfChanged();
}

// A job that has ended stays in scanJob until the next scan replaces it, so the pointer alone does
// not mean that a scan runs.
bool ScanPlugins::isScanning() const { return scanJob != nullptr && scanJob->isThreadRunning(); }

// After a scan has ended this still gives its last figures, since the finished job is kept.
juce::var ScanPlugins::progress() const
{
    auto* figures = new juce::DynamicObject();
    const int done = scanJob != nullptr ? scanJob->getDone() : 0;
    figures->setProperty ("done", done);
    figures->setProperty ("total", scanJob != nullptr ? scanJob->getTotal() : 0);
    return juce::var (figures);
}

juce::var ScanPlugins::state() const
{
    // The object made by progress is extended in place. done and total remain this rack's own
    // figures even when running is true because of another rack.
    auto answer = progress();
    const bool running = isScanning()
                         || (rack.catalogue != nullptr && rack.catalogue->isScanRunning());
    answer.getDynamicObject()->setProperty ("running", running);
    return answer;
}

// Checks the arguments first, then starts a scan if one is wanted, and last builds the listing
// from the catalogue. The scan goes on in the background, so the answer that starts it does not
// wait for its results.
juce::var ScanPlugins::call (const juce::var& args)
{
    juce::String format;
    getStringArg (args, "format", format);
    if (format.isNotEmpty() && format != "AudioUnit" && format != "VST3")
        return ToolResult::error ("format must be AudioUnit or VST3");
    // Presence is kept apart from content: once ids is given, it alone decides about scanning,
    // rescan is ignored and the answer carries rejected_ids.
    const bool hasIds = args.hasProperty ("ids");
    const auto ids = args.getProperty ("ids", {});
    if (hasIds && ! ids.isArray())
        return ToolResult::error ("ids must be an array of plugin ids");
    ToolPage page;
    if (const auto pageError = page.read (args); pageError.isNotEmpty())
        return ToolResult::error (pageError);
    juce::String category;
    getStringArg (args, "category", category);
    // Tests for presence, not for text, so an empty category given outright is refused too unless
    // the schema lists it.
    if (args.hasProperty ("category"))
        if (const auto categories = schemaCategories(); ! categories.contains (category))
            return ToolResult::error ("category must be one of " + categories.joinIntoString (", "));
    const auto query = queryArg (args);
    if (rack.catalogue == nullptr)
        return ToolResult::error ("this rack has no plugin catalogue");
    auto& catalogue = *rack.catalogue;

    // The VST3 format's default folders bound which paths may be named in ids. Without a format
    // manager the list is empty and every path is rejected.
    juce::FileSearchPath vst3Folders;
    if (rack.formatManager != nullptr)
        for (auto* f : rack.formatManager->getFormats())
            if (f != nullptr && f->getName() == "VST3")
                vst3Folders.addPath (f->getDefaultLocationsToSearch());

    ScanJob::Lists lists;
    juce::Array<juce::var> rejected;
    if (hasIds)
    {
        for (const auto& value : *ids.getArray())
        {
            // An Audio Unit id is taken by its prefix alone. A VST3 id must pass all the path
            // tests, and isAbsolutePath comes before juce::File because that constructor expects
            // an absolute path. exists() accepts folders as well, which VST3 bundles are.
            const auto id = value.toString();
            if (id.startsWith ("AudioUnit:"))
                lists.audioUnitIds.add (id);
            else if (id.endsWith (".vst3") && juce::File::isAbsolutePath (id) && juce::File (id).exists()
                     && insideAny (juce::File (id), vst3Folders))
                lists.vst3Ids.add (id);
            else
                rejected.add (value);
        }
        // Each value lands in one of the three lists, so all three are empty only for an empty
        // array. If every id was rejected there is no error: nothing is scanned and the listing
        // comes back with rejected_ids.
        if (lists.audioUnitIds.isEmpty() && lists.vst3Ids.isEmpty() && rejected.isEmpty())
            return ToolResult::error ("ids must be a non-empty array of plugin ids");
        // Ids of a format this build lacks can never be scanned: alone they refuse the scan,
        // beside others they are rejected.
        if (! lists.audioUnitIds.isEmpty() && catalogue.findFormat ("AudioUnit") == nullptr)
        {
            if (lists.vst3Ids.isEmpty())
                return ToolResult::error (cannotScanText ("AudioUnit"));
            for (const auto& id : lists.audioUnitIds)
                rejected.add (id);
            lists.audioUnitIds.clear();
        }
    }

    const bool wantScan = hasIds ? ! (lists.audioUnitIds.isEmpty() && lists.vst3Ids.isEmpty()) : argIsTrue (args, "rescan");
    // Read once, so that the choice below rests on a single answer even if the thread ends
    // meanwhile.
    const bool jobRunning = isScanning();
    bool started = false;

    if (! wantScan)
    {
        if (! jobRunning)
            catalogue.reloadIfChanged();
    }
    else
    {
        if (jobRunning)
        {
            const auto done = progress();
            return ToolResult::error ("scan already running (" + done["done"].toString() + "/" + done["total"].toString()
                          + " done); call scan_plugins without arguments to see progress");
        }
        const auto scanner = ScanJob::findScanner (rack);
        if (! scanner.existsAsFile())
            return ToolResult::error ("scanner executable not found");
        // Matters only for a rescan. Beside ids, format merely filters the listing.
        if (! hasIds && format.isNotEmpty() && catalogue.findFormat (format) == nullptr)
            return ToolResult::error (cannotScanText (format));

        // The id lists hold what is to be scanned, the Present lists what was found on disk; both
        // start out equal.
        if (! hasIds)
        {
            lists.rescanAll = true;
            if (format.isEmpty() || format == "AudioUnit")
                lists.audioUnitIds = lists.audioUnitPresent = catalogue.findPluginFiles ("AudioUnit");
            if (format.isEmpty() || format == "VST3")
                lists.vst3Ids = lists.vst3Present = catalogue.findPluginFiles ("VST3");
        }
        // The job holds the scan lock as a member. A return before the job is moved into scanJob
        // destroys it and its lock, and leaves the previous job with its progress in place.
        auto job = std::make_unique<ScanJob> (rack, std::move (lists));
        if (! job->lockAcquired())
            return ToolResult::error ("another Halvardin in this project is already scanning; its results appear here when it is done - "
                          "call scan_plugins without arguments until scan_in_progress is false");
        // A scanner that cannot run would make the scan end at once with nothing scanned; only
        // the rack that holds the scan tries it.
        if (const auto check = PluginScanner::checkScannerRuns (scanner, scannerCheckMs); check.failed())
            return ToolResult::error ("the scanner program cannot run: " + check.getErrorMessage());
        // Comes after the lock is held and before the thread starts, so the lists are renewed
        // before this job narrows its files or writes anything.
        catalogue.reloadIfChanged();
        // Named ids are scanned even when their files are unchanged, and so is everything with
        // full.
        if (! hasIds && ! argIsTrue (args, "full"))
            job->narrowToChangedFiles();
        scanJob = std::move (job); // the previous job's thread has ended
        scanJob->startThread();
        started = true;
    }

    const auto blacklist = catalogue.getBlacklist();
    const auto quarantined = catalogue.getQuarantined();
    const auto timedOut = catalogue.getTimedOut();
    const auto missing = catalogue.getMissing();
    // readSuspects reads its file afresh at each call, so it is called once here and not per
    // plug-in. Without a crash guard nobody is a suspect.
    const auto suspects = rack.crashGuard != nullptr ? rack.crashGuard->readSuspects() : CrashGuard::Entries {};

    juce::Array<juce::var> plugins;
    for (const auto& type : catalogue.getKnownList().getTypes())
    {
        if (! isHostable (type) || (format.isNotEmpty() && type.pluginFormatName != format))
            continue;
        const auto guess = categoryGuess (type);
        if (category.isNotEmpty() && guess != category)
            continue;
        // One hit in either the name or the manufacturer is enough. Both are lower-cased before
        // the comparison, the query is used as queryArg gave it.
        if (query.isNotEmpty() && ! type.name.toLowerCase().contains (query)
            && ! type.manufacturerName.toLowerCase().contains (query))
            continue;

        const auto& id = type.fileOrIdentifier;
        const auto suspect = suspects.find (id);
        // The first match wins: an id that is both quarantined and timed out shows "quarantined".
        // The suspect entry below is added whatever the status says, so a blacklisted plug-in can
        // carry one too.
        juce::String status = "ok";
        if (quarantined.contains (id))
            status = "quarantined";
        else if (blacklist.contains (id))
            status = "blacklisted";
        else if (timedOut.contains (id))
            status = "timeout";
        else if (missing.contains (id))
            status = "missing";
        else if (suspect != suspects.end())
            status = "suspect";

        auto* plugin = new juce::DynamicObject();
        plugin->setProperty ("id", id);
        plugin->setProperty ("name", type.name);
        plugin->setProperty ("manufacturer", type.manufacturerName);
        plugin->setProperty ("format", type.pluginFormatName);
        plugin->setProperty ("category_guess", guess);
        plugin->setProperty ("status", status);
        if (suspect != suspects.end())
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("count", suspect->second.count);
            entry->setProperty ("last_at", suspect->second.lastAt);
            if (suspect->second.restoreOnly)
                entry->setProperty ("restore_only", true);
            plugin->setProperty ("suspect", juce::var (entry));
        }
        plugins.add (juce::var (plugin));
    }

    auto* result = new juce::DynamicObject();
    // The page is taken after filtering, so it covers matching plug-ins only.
    page.answer (*result, "plugins", plugins);
    // These four counts are those of the whole catalogue, whatever format, category, query or page
    // was asked for.
    result->setProperty ("blacklisted", blacklist.size());
    result->setProperty ("quarantined", quarantined.size());
    result->setProperty ("timed_out", timedOut.size());
    result->setProperty ("missing", missing.size());
    if (hasIds)
        result->setProperty ("rejected_ids", rejected);
    // Asked again instead of using jobRunning, which was read before this call could start a job.
    result->setProperty ("scan_in_progress", isScanning() || catalogue.isScanRunning());
    result->setProperty ("progress", progress());
    if (started)
        result->setProperty ("scan_started", true);
    return ToolResult::ok (juce::var (result));
}
} // namespace morlex
