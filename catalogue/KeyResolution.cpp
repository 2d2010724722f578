/*
 * Turns a written parameter key into an index. resolveKey tries the full name ignoring case, then
 * a "#" index, then normalised names in three passes from strict to loose, and stops at the first
 * step that decides. An ambiguous pass ends the search with an error, and a key that fits nothing
 * gets suggestions ranked by shared words and edit distance. The error text is written only when
 * the result is -1.
 */
#include "catalogue/KeyResolution.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

namespace morlex
{
namespace
{
constexpr int nameLength = 128;
// Both markers are negative, so they cannot be mistaken for an index.
constexpr int noMatch = -1;
constexpr int severalMatches = -2;

// Whole code points instead of bytes, so that "é" counts as one edit and not two.
std::u32string codePoints (const juce::String& text)
{
    std::u32string result;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
        result.push_back ((char32_t) p.getAndAdvance());
    return result;
}

bool isQuoteMark (juce::juce_wchar c)
{
    return c == '"' || c == '\'' || c == '`' || c == 0x2018 || c == 0x2019 || c == 0x201c || c == 0x201d;
}

juce::StringArray wordsOf (const juce::String& normalised)
{
    juce::StringArray words;
    words.addTokens (normalised, " ", "");
    words.removeEmptyStrings();
    return words;
}

/**
    One pass over the normalised names. Several parameters that share one normalised
    name count as one fit (the first of them wins); two different fitting names are
    ambiguous and get the message that lists them.
*/
int matchUnique (const juce::StringArray& normalised, const juce::Array<juce::AudioProcessorParameter*>& parameters,
                 const std::function<bool (const juce::String&)>& predicate, const juce::String& verb,
                 juce::String& error)
{
    juce::StringArray distinct;
    int first = noMatch;
    for (int i = 0; i < normalised.size(); ++i)
    {
        if (! predicate (normalised[i]))
            continue;
        if (first == noMatch)
            first = i;
        distinct.addIfNotAlreadyThere (normalised[i]);
    }

    // For the key "gain", two parameters named "Gain" leave one distinct name, and the first index
    // is returned. A prefix pass for "gai" over "Gain" and "Gain 2" finds two and is ambiguous.
    if (distinct.size() == 1)
        return first;
    if (distinct.isEmpty())
        return noMatch;

    constexpr int maxListed = 5;
    juce::StringArray names;
    // Walks again to collect the names as the plug-in writes them, since the normalised forms are
    // only for comparing.
    for (int i = 0; i < normalised.size() && names.size() < maxListed; ++i)
        if (predicate (normalised[i]))
            names.addIfNotAlreadyThere (parameters[i]->getName (nameLength));

    auto list = names.joinIntoString (", ");
    if (names.size() < distinct.size())
        list << ", ...";
    error = verb + " " + juce::String (distinct.size()) + " parameters (" + list + "); write the full name";
    return severalMatches;
}

/** Up to three close names for a key that fits nothing; never resolves. */
juce::String suggestionFor (const juce::String& key, const juce::StringArray& normalised,
                            const juce::Array<juce::AudioProcessorParameter*>& parameters)
{
    const auto keyTokens = wordsOf (key);
    const auto keyLength = (int) codePoints (key).size();
    // Longer keys may contain more typos: up to 8 code points allow two edits, 12 allow four.
    const int distanceLimit = std::max (2, keyLength / 3);

    struct Candidate
    {
        int score;
        int index;
    };
    std::vector<Candidate> candidates;
    juce::StringArray walked;
    for (int j = 0; j < normalised.size(); ++j)
    {
        // Parameters sharing a name would otherwise fill several of the three places.
        if (walked.contains (normalised[j]))
            continue;
        walked.add (normalised[j]);

        const auto words = wordsOf (normalised[j]);
        int shared = 0;
        for (const auto& token : keyTokens)
            if (words.contains (token))
                ++shared;

        const int distance = levenshtein (key, normalised[j]);
        if (shared == 0 && distance > distanceLimit)
            continue;
        // The lowest score is best, and a shared word makes up for four edits. For "filter cutof",
        // "filter cutoff" scores 1 - 4 = -3, while "cutoff" shares no word, is more than four
        // edits away and was dropped above.
        candidates.push_back ({ distance - 4 * shared, j });
    }

    // Equal scores keep the plug-in's parameter order.
    std::stable_sort (candidates.begin(), candidates.end(),
                      [] (const Candidate& a, const Candidate& b) { return a.score < b.score; });

    juce::StringArray names;
    for (size_t i = 0; i < candidates.size() && i < 3; ++i)
        names.add (parameters[candidates[i].index]->getName (nameLength));

    if (names.isEmpty())
        return "unknown parameter";
    return "unknown parameter; did you mean " + names.joinIntoString (", ") + "?";
}
} // namespace

int resolveKey (juce::AudioProcessor& instance, const juce::String& key, juce::String& error)
{
    const auto& parameters = instance.getParameters();

    // Real names come before the "#" rule, so a parameter actually called "#1" can be reached by
    // its name.
    for (int i = 0; i < parameters.size(); ++i)
        if (parameters[i]->getName (nameLength).equalsIgnoreCase (key))
            return i;

    // A "#" key is an index and nothing else, so a typo never falls through to a name.
    if (key.startsWithChar ('#'))
    {
        const int index = parseIndexKey (key);
        if (index < 0)
        {
            error = "\"" + key + "\" is not a valid parameter index (expected #0, #1, ... as get_params reports)";
            return -1;
        }
        if (index < parameters.size())
            return index;
        error = parameters.isEmpty() ? juce::String ("this plugin has no parameters")
                                     : "no parameter at that index (0.." + juce::String (parameters.size() - 1) + ")";
        return -1;
    }

    const auto wanted = normaliseName (key);
    // An empty text would be a prefix of every name. Keys made only of quotes, dashes or spaces
    // end here.
    if (wanted.isEmpty())
    {
        error = "unknown parameter";
        return -1;
    }

    // Keeps one entry per parameter in the same order, because matchUnique returns positions in
    // this list as parameter indexes.
    juce::StringArray normalised;
    for (auto* parameter : parameters)
        normalised.add (normaliseName (parameter->getName (nameLength)));

    // Strict before loose: "gain" must find "Gain" before "Gain Reduction" can make it ambiguous.
    // The second member of each pair is the verb of the error message.
    const std::pair<std::function<bool (const juce::String&)>, const char*> passes[] = {
        { [&] (const juce::String& name) { return name == wanted; }, "names" },
        { [&] (const juce::String& name) { return name.startsWith (wanted); }, "starts" },
        { [&] (const juce::String& name) { return name.contains (wanted); }, "is part of" },
    };
    for (const auto& [predicate, verb] : passes)
    {
        juce::String message;
        const int found = matchUnique (normalised, parameters, predicate, verb, message);
        if (found >= 0)
            return found;
        // Each later pass accepts everything this one did, so going on could not make the key
        // unique.
        if (found == severalMatches)
        {
            error = "\"" + key + "\" " + message;
            return -1;
        }
    }

    error = suggestionFor (wanted, normalised, parameters);
    return -1;
}

int parseIndexKey (const juce::String& key)
{
    if (! key.startsWithChar ('#'))
        return -1;
    // Spaces around the digits are allowed, so "# 12" is 12; a sign is not, so "#-1" is refused.
    const auto digits = key.substring (1).trim();
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789"))
        return -1;

    // Too many digits for an int read as the largest int, beyond every parameter count.
    juce::int64 value = 0;
    for (auto p = digits.getCharPointer(); ! p.isEmpty();)
    {
        value = value * 10 + (p.getAndAdvance() - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the key is.
        if (value > std::numeric_limits<int>::max())
            return std::numeric_limits<int>::max();
    }
    return (int) value;
}

juce::String normaliseName (const juce::String& text)
{
    juce::String kept;
    kept.preallocateBytes (text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // A quote mark vanishes without leaving a gap, while dashes and underscores separate
        // words: "Osc's Low-Cut_Freq" becomes "oscs low cut freq".
        if (isQuoteMark (c))
            continue;
        kept += (c == '_' || c == '-') ? juce::juce_wchar (' ') : c;
    }

    juce::StringArray words;
    words.addTokens (kept.toLowerCase(), " \t", "");
    // Runs of spaces yield empty words. Going backwards keeps the indexes still to be visited
    // valid after a removal.
    for (int i = words.size(); --i >= 0;)
        if (words[i].trim().isEmpty())
            words.remove (i);
    return words.joinIntoString (" ");
}

int levenshtein (const juce::String& a, const juce::String& b)
{
    const auto s = codePoints (a);
    const auto t = codePoints (b);
    // A single row of the distance table is enough: after round i, row[j] is the distance between
    // the first i code points of s and the first j of t. It starts as the cost of inserting j code
    // points into nothing.
    std::vector<int> row (t.size() + 1);
    for (size_t j = 0; j <= t.size(); ++j)
        row[j] = (int) j;

    for (size_t i = 1; i <= s.size(); ++i)
    {
        // Holds the previous round's value at j - 1, which the loop has already overwritten in
        // row.
        int diagonal = row[0];
        row[0] = (int) i;
        for (size_t j = 1; j <= t.size(); ++j)
        {
            const int above = row[j];
            // The cheapest of dropping a code point of s, inserting one of t, or pairing the two,
            // which is free when they are equal. "cutof" against "cutoff" ends at 1.
            row[j] = std::min ({ above + 1, row[j - 1] + 1, diagonal + (s[i - 1] == t[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[t.size()];
}
} // namespace morlex
