#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace morlex::test
{
/**
    A VST3 bundle of its own in the folder, whose module files are links to the built
    bundle's: a test can add files to it or change its folders without copying the module.
    Its path.
*/
inline juce::String linkedBundle (const juce::File& folder, const juce::String& builtBundle)
{
    const juce::File built (builtBundle);
    const auto bundle = folder.getChildFile (built.getFileName());
    for (const auto& entry : juce::RangedDirectoryIterator (built.getChildFile ("Contents"), false, "*",
                                                             juce::File::findDirectories))
    {
        const auto moduleFolder = bundle.getChildFile ("Contents").getChildFile (entry.getFile().getFileName());
        EXPECT_TRUE (moduleFolder.createDirectory());
        for (const auto& module : juce::RangedDirectoryIterator (entry.getFile(), false, "*", juce::File::findFiles))
            EXPECT_TRUE (module.getFile().createSymbolicLink (moduleFolder.getChildFile (module.getFile().getFileName()), true));
    }
    return bundle.getFullPathName();
}
} // namespace morlex::test
