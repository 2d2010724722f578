#include "platform/JsonText.h"
#include "surfaces/hub/HubRequest.h"

#include <gtest/gtest.h>

namespace morlex
{
TEST (HubRequest, AReplyBuiltAroundAResultsTextIsTheLineTheWriterPutsOut)
{
    // A tool's result is written out on the message thread and the line is put together around
    // it on the client's: both must give a peer the bytes the writer gives for the whole reply.
    struct Case
    {
        const char* name;
        const char* request;
        const char* result;
    };
    const Case cases[] = {
        { "a whole id and an object", R"({"id": 12, "tool": "chain_state"})", R"({"slots": [{"slot": 0, "name": "Gain"}], "revision": 3})" },
        { "no id", R"({"tool": "chain_state"})", R"({"slots": []})" },
        { "a text id with a quote and an accent", R"({"id": "a\"b\u00e9", "tool": "x"})", R"("text")" },
        { "a fractional id", R"({"id": -2.5, "tool": "x"})", "null" },
        { "an object as the id", R"({"id": {"n": [1, true]}, "tool": "x"})", R"(["a\nb", 0.1])" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const std::string text = c.request;
        const auto request = HubRequest::read (text.data(), text.size());
        ASSERT_EQ (request.kind, HubRequest::Kind::request);
        const auto result = juce::JSON::parse (c.result);
        const auto whole = toJsonText (request.reply (true, result)).toStdString();
        EXPECT_EQ (request.replyLine (toJsonBytes (result)), whole);
        EXPECT_EQ (request.replyLine (true, result), whole);
    }
}
} // namespace morlex
