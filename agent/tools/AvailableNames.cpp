/*
 * Words the list of known names that ends a refusal, cut to a fixed number so the message stays
 * short.
 */
#include "agent/tools/AvailableNames.h"

namespace morlex
{
namespace
{
constexpr int namesShown = 20;
} // namespace

juce::String availableNamesTail (const juce::StringArray& names)
{
    if (names.isEmpty())
        return {};
    juce::StringArray shown;
    for (int i = 0; i < names.size() && i < namesShown; ++i)
        shown.add (names[i]);
    // The dots appear from the 21st name on.
    return " (available: " + shown.joinIntoString (", ") + (names.size() > namesShown ? ", ..." : "") + ")";
}
} // namespace morlex
