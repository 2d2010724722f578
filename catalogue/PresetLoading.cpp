#include "catalogue/PresetLoading.h"
#include "catalogue/BankChunk.h"
#include "catalogue/EmbeddedState.h"
#include "catalogue/FfpPreset.h"
#include "catalogue/ParamAccess.h"
#include "catalogue/ParamKinds.h"
#include "catalogue/PresetBytes.h"
#include "catalogue/PresetFolderScan.h"
#include "catalogue/PresetProbe.h"
#include "catalogue/PresetRoots.h"
#include "catalogue/WavesPreset.h"
#include "catalogue/XmlPreset.h"
#include "platform/FileReading.h"

#include <cmath>

namespace morlex
{
namespace
{
const juce::String cannotRead ("cannot read preset file");
const juce::String cannotWrite ("the plugin's state cannot be written");
const juce::String noSettings ("this file holds no settings of this plugin");

juce::String extensionOf (const juce::File& file)
{
    return file.getFileExtension().substring (1).toLowerCase();
}

juce::String changedNothing (const juce::File& file)
{
    return "loading " + file.getFileName() + " changed nothing: the plugin refused it or it equals the current settings";
}

bool sameValues (const std::vector<ParamAccess::ParamInfo>& before, const std::vector<ParamAccess::ParamInfo>& after)
{
    if (before.size() != after.size())
        return false;
    for (size_t i = 0; i < before.size(); ++i)
        if (! (std::abs (before[i].normalized - after[i].normalized) <= 0.000001f))
            return false;
    return true;
}

const StateChunk* chunkNamed (const std::vector<StateChunk>& chunks, const juce::String& name)
{
    for (const auto& chunk : chunks)
        if (chunk.name == name)
            return &chunk;
    return nullptr;
}

/** The instance's whole state and parameter values before a load, and the way back to them. */
class SavedState final
{
public:
    explicit SavedState (juce::AudioPluginInstance& i) : instance (i), parameters (ParamAccess::describeAll (i, nullptr))
    {
        instance.getStateInformation (state);
    }

    /** Hands the saved state back and passes the message on. */
    juce::String restore (const juce::String& message) const
    {
        instance.setStateInformation (state.getData(), (int) state.getSize());
        return message;
    }

    bool stateUnchanged() const
    {
        juce::MemoryBlock now;
        instance.getStateInformation (now);
        return now == state && sameValues (parameters, ParamAccess::describeAll (instance, nullptr));
    }

    /** Whether the state taken before the load is exactly these bytes. */
    bool stateIs (const juce::MemoryBlock& bytes) const { return state == bytes; }

    const std::vector<ParamAccess::ParamInfo>& values() const { return parameters; }

private:
    juce::AudioPluginInstance& instance;
    juce::MemoryBlock state;
    std::vector<ParamAccess::ParamInfo> parameters;
};

/** Sees whether the instance is a hosted VST3 one and, given bytes, hands them to its preset loader. */
class Vst3PresetLoader final : public juce::ExtensionsVisitor
{
public:
    explicit Vst3PresetLoader (const juce::MemoryBlock* presetBytes) : bytes (presetBytes) {}

    void visitVST3Client (const VST3Client& client) override
    {
        isVst3 = true;
        if (bytes != nullptr)
            accepted = client.setPreset (*bytes);
    }

    bool isVst3 = false;
    bool accepted = false;

private:
    const juce::MemoryBlock* bytes;
};

/**
    A VST3 program change reaches the plug-in's edit controller, which loads the program's
    values and has the framework take them into its cache without telling the processor: the
    parameters read the program while the sound stays as it was. Every setting is handed over
    again, and one short silent block delivers them at once, so that a state read right after
    holds the program too. The caller keeps the instance out of the audio path.
*/
void handProgramToProcessor (juce::AudioPluginInstance& instance)
{
    Vst3PresetLoader check (nullptr);
    instance.getExtensions (check);
    if (! check.isVst3)
        return;

    const auto kinds = ParamKinds::of (instance);
    const auto& parameters = instance.getParameters();
    for (int i = 0; i < parameters.size(); ++i)
        if (const auto kind = ParamKinds::at (kinds, i); kind == ParamKinds::Kind::setting || kind == ParamKinds::Kind::bypass)
            parameters[i]->setValue (parameters[i]->getValue()); // not notifying: nothing changed for the host

    // An instance that is not prepared processes nothing; it takes the values with its first block.
    const int channels = juce::jmax (2, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    const int samples = juce::jlimit (1, 32, instance.getBlockSize());
    juce::AudioBuffer<float> silence (channels, samples);
    silence.clear();
    juce::MidiBuffer noMidi;
    instance.processBlock (silence, noMidi);
}

std::uint64_t le64 (const juce::MemoryBlock& bytes, std::uint64_t offset)
{
    return (std::uint64_t) PresetBytes::le32 (bytes, offset) | ((std::uint64_t) PresetBytes::le32 (bytes, offset + 4) << 32);
}

/**
    The component state that a .vstpreset file holds: its "Comp" entry, found through the
    chunk list whose offset the 48-byte header gives. Empty when the file has none.
*/
juce::MemoryBlock vstPresetComponent (const juce::MemoryBlock& bytes)
{
    constexpr std::uint64_t headerSize = 48, entrySize = 20;
    if (! PresetBytes::tagAt (bytes, 0, "VST3") || ! PresetBytes::has (bytes, 0, headerSize))
        return {};
    const auto list = le64 (bytes, 40);
    if (! PresetBytes::tagAt (bytes, list, "List"))
        return {};
    const std::uint64_t count = PresetBytes::le32 (bytes, list + 4);
    for (std::uint64_t n = 0; n < count && PresetBytes::has (bytes, list + 8 + n * entrySize, entrySize); ++n)
    {
        const auto entry = list + 8 + n * entrySize;
        if (! PresetBytes::tagAt (bytes, entry, "Comp"))
            continue;
        const auto offset = le64 (bytes, entry + 4), size = le64 (bytes, entry + 12);
        return PresetBytes::has (bytes, offset, size) ? PresetBytes::slice (bytes, offset, size) : juce::MemoryBlock();
    }
    return {};
}

/** The instance's component state, the part of its state that a .vstpreset file carries. */
juce::MemoryBlock componentStateOf (juce::AudioPluginInstance& instance)
{
    const auto chunks = stateChunks (instance);
    return chunks.empty() ? juce::MemoryBlock() : chunks.front().data;
}

juce::String loadVstPreset (juce::AudioPluginInstance& instance, const juce::File& file)
{
    Vst3PresetLoader check (nullptr);
    instance.getExtensions (check);
    if (! check.isVst3)
        return "not a VST3 instance";
    const auto bytes = readPresetBytes (file, maxStateFileBytes);
    if (bytes.isEmpty())
        return cannotRead;

    const SavedState saved (instance);
    Vst3PresetLoader loader (&bytes);
    instance.getExtensions (loader);
    if (! loader.accepted)
        return saved.restore ("failed to load vstpreset");
    // Reloading the settings the plug-in already has is a success; only a file whose
    // settings the plug-in did not take is a failure.
    if (saved.stateUnchanged())
        if (const auto held = vstPresetComponent (bytes); held.isEmpty() || held != componentStateOf (instance))
            return saved.restore (changedNothing (file));
    return {};
}

juce::String loadXmlPreset (juce::AudioPluginInstance& instance, const juce::File& file)
{
    juce::String error;
    const auto values = readXmlPreset (file, error);
    if (error.isNotEmpty())
        return error;
    int set = 0;
    for (const auto& [name, value] : values) // in name order
        if (auto* parameter = ParamAccess::findParameterByName (instance, name))
        {
            parameter->setValueNotifyingHost (value);
            ++set;
        }
    return set > 0 ? juce::String() : "no parameter of this plugin matches any value in " + file.getFileName();
}

juce::String loadRawState (juce::AudioPluginInstance& instance, const juce::File& file)
{
    const auto bytes = readPresetBytes (file, maxStateFileBytes);
    if (bytes.isEmpty())
        return cannotRead;
    const SavedState saved (instance);
    instance.setStateInformation (bytes.getData(), (int) bytes.getSize());
    // A file that holds the very state the plug-in has is taken, though nothing changes.
    if (saved.stateUnchanged() && ! saved.stateIs (bytes))
        return saved.restore (changedNothing (file));
    return {};
}

juce::String applyFfp (juce::AudioPluginInstance& instance, const juce::MemoryBlock& bytes, const PresetEntry& entry,
                       const PresetProbe& probe, const SavedState& saved)
{
    FfpPreset preset;
    if (! preset.parse (bytes))
        return "not a preset file this plugin reads";
    if (hasPresetMap (probe.getBundles(), preset.id, preset.version))
        return "this preset was saved by an older version of the plugin; load it from the plugin's own editor";
    const auto* blob = findFfbsBlob (probe.getChunks(), preset.id);
    if (blob == nullptr)
        return "this preset belongs to another plugin (" + preset.id + ")";

    const auto rebuilt = makeStateBlob (*blob, preset, entry.name);
    if (rebuilt.isEmpty() || ! setStateChunk (instance, blob->name, rebuilt))
        return saved.restore (cannotWrite);
    if (blobHoldsValues (stateChunks (instance), blob->name, preset))
        return {};
    return saved.restore ("the plugin did not take the preset's values; its earlier settings are back");
}
} // namespace

void selectProgram (juce::AudioPluginInstance& instance, int program)
{
    instance.setCurrentProgram (program);
    handProgramToProcessor (instance);
}

void selectSavedProgram (juce::AudioPluginInstance& instance, const std::vector<std::pair<int, float>>& savedValues)
{
    const int programs = instance.getNumPrograms();
    if (programs < 2)
        return;
    const auto kinds = ParamKinds::of (instance);
    const auto& parameters = instance.getParameters();
    for (const auto& [index, value] : savedValues)
    {
        if (ParamKinds::at (kinds, index) != ParamKinds::Kind::program || index >= parameters.size())
            continue;
        const auto saved = juce::jlimit (0, programs - 1, juce::roundToInt (value * (float) (programs - 1)));
        if (saved != instance.getCurrentProgram())
            selectProgram (instance, saved);
        return;
    }
}

juce::String loadPreset (juce::AudioPluginInstance& instance, const PresetEntry& entry)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (entry.source == "factory")
    {
        if (entry.program_index < 0 || entry.program_index >= instance.getNumPrograms())
            return "program index out of range";
        selectProgram (instance, entry.program_index);
        return {};
    }

    // A FIFO or a device put where the preset was is no preset file, and reading one can block.
    const auto& file = entry.file;
    if (! isRegularFile (file))
        return "preset file not found";
    if (! entry.loadable)
        return "this preset format (" + file.getFileExtension() + ") can only be listed; load it from the plugin's own editor";

    const auto extension = extensionOf (file);
    const bool ownFormat = extension == "vpreset" || extension == "aupreset" || extension == "vstpreset";
    if (hasVendorPresetExtension (file) || (entry.source == "vendor" && ! ownFormat && isPresetCandidate (file)))
        return applyPresetFile (instance, file, entry, pluginFilesOf (instance.getPluginDescription()));
    if (extension == "vstpreset")
        return loadVstPreset (instance, file);
    if (extension == "vpreset")
        return loadXmlPreset (instance, file);
    return loadRawState (instance, file);
}

juce::String applyPresetFile (juce::AudioPluginInstance& instance, const juce::File& file, const PresetEntry& entry,
                              const std::vector<juce::File>& bundles)
{
    const auto bytes = readPresetBytes (file);
    if (bytes.isEmpty())
        return cannotRead;

    const PresetProbe probe (instance, bundles);
    const SavedState saved (instance);
    const auto extension = extensionOf (file);
    if (extension == "ffp")
        return applyFfp (instance, bytes, entry, probe, saved);

    // The chunk the preset was written into, for the check that it changed anything.
    juce::String written;
    if (extension == "xps")
    {
        const auto text = PresetBytes::asText (bytes);
        const auto parameters = realWorldParameters (text);
        const auto* chunk = parameters.isNotEmpty() ? findXpstChunk (probe.getChunks(), text) : nullptr;
        if (chunk == nullptr)
            return noSettings;
        if (! setStateChunk (instance, chunk->name, replaceRealWorldParameters (*chunk, parameters)))
            return saved.restore (cannotWrite);
        written = chunk->name;
    }
    else if (const auto text = PresetBytes::upToFirstZero (bytes); const auto bank = findBankChunk (probe.getChunks(), text))
    {
        if (! setStateChunk (instance, bank->chunk->name, rebuildBankChunk (*bank->chunk, bank->offset, text)))
            return saved.restore (cannotWrite);
        written = bank->chunk->name;
    }
    else
    {
        const auto payload = nksPluginChunk (bytes);
        const auto embedded = findEmbeddedState (probe.getChunks(), payload);
        if (! embedded)
            return noSettings;
        if (! setStateChunk (instance, embedded->chunk->name, PresetBytes::slice (payload, embedded->offset, embedded->length)))
            return saved.restore (cannotWrite);
        written = embedded->chunk->name;
    }

    const auto now = stateChunks (instance);
    const auto* after = chunkNamed (now, written);
    const auto* before = chunkNamed (probe.getChunks(), written);
    if (after != nullptr && before != nullptr && after->data == before->data
        && sameValues (saved.values(), ParamAccess::describeAll (instance, nullptr)))
        return saved.restore (changedNothing (file));
    return {};
}

} // namespace morlex
