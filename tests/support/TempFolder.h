#pragma once

#include <juce_core/juce_core.h>

namespace morlex::test
{
/** A fresh folder under the system's temporary folder, deleted with everything in it when this goes. */
class TempFolder final
{
public:
    TempFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("halvardin-test", ""))
    {
        folder.createDirectory();
    }
    ~TempFolder() { folder.deleteRecursively(); }

    const juce::File& path() const { return folder; }

    /** Writes the bytes to the file at the relative path, making its folders. */
    juce::File write (const juce::String& relativePath, const juce::MemoryBlock& bytes) const
    {
        const auto file = folder.getChildFile (relativePath);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }

    juce::File write (const juce::String& relativePath, const juce::String& text) const
    {
        return write (relativePath, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

private:
    juce::File folder;
};
} // namespace morlex::test
