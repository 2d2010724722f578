#pragma once

#include "rack/ScratchSpace.h"

#include <juce_core/juce_core.h>

namespace morlex::test
{
/** A fresh folder under the system's temporary folder that writes whole files by relative path. */
class TempFolder final
{
public:
    const juce::File& path() const { return folder.get(); }

    /** Writes the bytes to the file at the relative path, making its folders. */
    juce::File write (const juce::String& relativePath, const juce::MemoryBlock& bytes) const
    {
        const auto file = path().getChildFile (relativePath);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (bytes.getData(), bytes.getSize());
        return file;
    }

    juce::File write (const juce::String& relativePath, const juce::String& text) const
    {
        return write (relativePath, juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()));
    }

private:
    // Its name is made with the folder in one step: tests run side by side in many processes.
    TemporaryFolder folder;
};
} // namespace morlex::test
