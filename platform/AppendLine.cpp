#include "platform/AppendLine.h"

#include "platform/FileWriting.h"

namespace morlex
{
bool appendLine (const juce::File& file, const juce::String& line)
{
    auto* stream = openForAppend (file);

    if (stream == nullptr)
        return false;

    // Unbuffered: the stream hands the whole line to one write.
    std::setvbuf (stream, nullptr, _IONBF, 0);
    const auto size = line.getNumBytesAsUTF8();
    const bool written = std::fwrite (line.toRawUTF8(), 1, size, stream) == size;
    return (std::fclose (stream) == 0) && written;
}
} // namespace morlex
