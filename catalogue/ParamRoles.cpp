/*
 * Reduces a parameter's name and unit to one role by matching whole lower-case words against fixed
 * lists. Candidates are gathered first, then two rules drop the weaker of an overlapping pair, and
 * what remains counts only if it is a single role.
 */
#include "catalogue/ParamRoles.h"

#include <initializer_list>

namespace morlex
{
juce::String parameterRole (const juce::String& name, const juce::String& unitText)
{
    juce::StringArray tokens;
    tokens.addTokens (name.toLowerCase().replace ("{n}", " "), " _-/:.()", "");
    // Neighbouring separators leave empty tokens; going backwards keeps the indices still to visit
    // valid after a removal.
    for (int i = tokens.size(); --i >= 0;)
        if (tokens[i].trim().isEmpty())
            tokens.remove (i);

    const auto has = [&tokens] (std::initializer_list<const char*> words)
    {
        for (const auto* word : words)
            if (tokens.contains (word))
                return true;
        return false;
    };
    const auto unit = unitText.toLowerCase();
    const bool hz = unit.contains ("hz");
    const bool db = unit.contains ("db");
    const bool namesFrequency = has ({ "frequency", "freq", "cutoff" });

    juce::StringArray roles;
    const auto add = [&roles] (bool applies, const char* role)
    {
        if (applies)
            roles.addIfNotAlreadyThere (role);
    };
    add (has ({ "attack" }), "attack");
    add (has ({ "release" }), "release");
    add (has ({ "threshold", "thresh" }), "threshold");
    add (has ({ "ratio" }), "ratio");
    // "Output" alone is too vague, so it needs a gain or level word or a dB unit.
    add (has ({ "makeup" }) || (has ({ "output", "out" }) && (has ({ "gain", "level" }) || db)), "output_gain");
    add (has ({ "mix", "wet", "dry", "blend" }), "mix");
    add (has ({ "predelay" }) || (has ({ "pre" }) && has ({ "delay" })), "predelay");
    add (has ({ "decay" }), "decay");
    add (has ({ "size" }), "size");
    add (has ({ "drive" }), "drive");
    add (has ({ "q", "bandwidth" }), "q");
    add (has ({ "bypass" }), "bypass");
    add (has ({ "enable", "enabled" }), "enable");
    add (has ({ "oversampling", "oversample" }), "oversampling");
    add (hz || namesFrequency, "frequency");
    add (db && has ({ "gain" }), "gain");

    // "Output Gain" in dB earns both roles; keeping the general one would make two and so yield
    // none.
    if (roles.contains ("output_gain"))
        roles.removeString ("gain");
    // A unit alone says less than a name: beside another role, Hz is no frequency role.
    if (roles.size() >= 2 && roles.contains ("frequency") && ! namesFrequency)
        roles.removeString ("frequency");

    // "Filter Freq Q" names two roles and gives the empty text.
    return roles.size() == 1 ? roles[0] : juce::String();
}
} // namespace morlex
