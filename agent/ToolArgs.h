#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace morlex
{
/*
    The argument readers every tool handler reads its arguments with. Each reads one named
    member of the argument object and returns false, leaving out untouched, when the member
    is absent or unusable. Numbers may also come as numeric texts, since the AI and the page
    do not always send numbers as numbers. Stateless; any thread.
*/

/**
    A whole number within -1e9..1e9: an int as is, an int64 in range, a double within 1e-9 of
    a whole number, or a text of one optional sign and 1 to 9 digits. Booleans, objects,
    arrays and void are refused.
*/
bool getIntArg (const juce::var& args, const juce::Identifier& name, int& out);

/** Any int, int64 or double, or a non-empty text made only of "+-.0123456789eE" that converts. */
bool getNumberArg (const juce::var& args, const juce::Identifier& name, double& out);

/**
    The one reading of a yes/no argument (such as force), shared by the tools and the chat's tool
    policy: the framework's truth value of the member (true, a non-zero number, or a text that is
    a non-zero number, "true" or "yes"); absent is false.
*/
bool argIsTrue (const juce::var& args, const juce::Identifier& name);

/** A string, number or boolean as text (jsonScalarText); false when that text is empty. */
bool getStringArg (const juce::var& args, const juce::Identifier& name, juce::String& out);

/**
    What reading a counter argument (a revision or a history step) gave: absent, refused (not
    a number, negative, fractional, or beyond the signed 64-bit range) or a value.
*/
struct CounterArg
{
    enum class Kind
    {
        absent,
        refused,
        given
    };

    Kind kind = Kind::absent;
    std::int64_t value = 0;
};

/** Reads a counter through getNumberArg; a value outside the 64-bit range is refused, never converted. */
CounterArg getCounterArg (const juce::var& args, const juce::Identifier& name);
} // namespace morlex
