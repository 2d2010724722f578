/*
 * Decides whether a preset file fits a plug-in by searching the plug-in's state chunks for what
 * the file refers to. The constructor captures those chunks once, and each later test reads only
 * the file, choosing its match by extension. A probe therefore answers for the state at
 * construction, not for later changes.
 */
#include "catalogue/PresetProbe.h"
#include "catalogue/BankChunk.h"
#include "catalogue/EmbeddedState.h"
#include "catalogue/FfpPreset.h"
#include "catalogue/PresetBytes.h"
#include "catalogue/WavesPreset.h"
#include "platform/FileReading.h"

namespace morlex
{
PresetProbe::PresetProbe (juce::AudioPluginInstance& instance, std::vector<juce::File> pluginBundles)
    : chunks (stateChunks (instance)), bundles (std::move (pluginBundles))
{
}

bool PresetProbe::holdsSettings (const juce::File& file) const
{
    const auto extension = file.getFileExtension().toLowerCase();
    if (extension == ".ffp")
    {
        // The header says enough; the file itself may be large.
        juce::MemoryBlock header;
        // A file shorter than 12 bytes is refused here, so the header reads below stay inside the
        // block.
        if (readRegularFile (file, 12, header, Oversize::takeStart) != FileRead::ok || header.getSize() < 12)
            return false;
        const auto id = PresetBytes::tagText (header, 0);
        // An .ffp file passes only when the bundles have no preset map for its tag and number and
        // the state holds a blob with that tag.
        return ! hasPresetMap (bundles, id, (std::int32_t) PresetBytes::le32 (header, 4)) && findFfbsBlob (chunks, id) != nullptr;
    }

    const auto bytes = readPresetBytes (file);
    if (extension == ".xps")
    {
        const auto text = PresetBytes::asText (bytes);
        return realWorldParameters (text).isNotEmpty() && findXpstChunk (chunks, text) != nullptr;
    }

    if (findBankChunk (chunks, PresetBytes::upToFirstZero (bytes)))
        return true;
    return findEmbeddedState (chunks, nksPluginChunk (bytes)).has_value();
}
} // namespace morlex
