#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <optional>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>

namespace morlex
{
/** Test shorthand: folder / "name" for a child path. */
inline juce::File operator/ (const juce::File& folder, const juce::String& child)
{
    return folder.getChildFile (child);
}
} // namespace morlex

namespace morlex::test
{
/** A fresh folder below the system's temporary folder, removed with all it holds. */
class TemporaryFolder final
{
public:
    TemporaryFolder()
    {
        // mkdtemp makes the name and the folder in one step: tests run side by side.
        auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                           .getChildFile ("halvardin-test-XXXXXX").getFullPathName().toStdString();

        if (::mkdtemp (pattern.data()) != nullptr)
            folder = juce::File (pattern);
    }

    ~TemporaryFolder() { folder.deleteRecursively (false); }

    const juce::File& get() const noexcept { return folder; }
    juce::File operator/ (const juce::String& child) const { return folder.getChildFile (child); }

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

    JUCE_DECLARE_NON_COPYABLE (TemporaryFolder)
};

/** Sets (or, with nullopt, unsets) an environment variable and puts the old value back. */
class ScopedEnvironment final
{
public:
    ScopedEnvironment (const char* variableName, std::optional<juce::String> value) : name (variableName)
    {
        if (const char* old = std::getenv (name))
            previous = std::string (old);

        if (value.has_value())
            ::setenv (name, value->toRawUTF8(), 1);
        else
            ::unsetenv (name);
    }

    ~ScopedEnvironment()
    {
        if (previous.has_value())
            ::setenv (name, previous->c_str(), 1);
        else
            ::unsetenv (name);
    }

private:
    const char* name;
    std::optional<std::string> previous;

    JUCE_DECLARE_NON_COPYABLE (ScopedEnvironment)
};

/** A file's bytes as they are, line ends included. */
inline juce::String readBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes.toString();
}

/** The permission bits of the path itself (a link is not followed). */
inline mode_t permissionsOf (const juce::File& file)
{
    struct stat info {};
    ::lstat (file.getFullPathName().toRawUTF8(), &info);
    return info.st_mode & 0777;
}

/** The names in a folder, sorted, so a test sees what was left behind. */
inline juce::StringArray namesIn (const juce::File& folder)
{
    juce::StringArray names;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
        names.add (entry.getFile().getFileName());

    names.sort (false);
    return names;
}

/** The files below the folder, except one, whose bytes hold the text: where a secret leaked to. */
inline juce::StringArray filesHolding (const juce::File& folder, const juce::String& text, const juce::File& except)
{
    juce::StringArray found;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
    {
        juce::MemoryBlock bytes;
        entry.getFile().loadFileAsData (bytes);
        if (entry.getFile() != except && bytes.toString().contains (text))
            found.add (entry.getFile().getFullPathName());
    }
    return found;
}
} // namespace morlex::test
