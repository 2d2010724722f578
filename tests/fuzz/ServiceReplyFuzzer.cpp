// The AI service's replies (start, poll and result) are outside bytes: no reply may make their
// reading misbehave, nor put anything but text where text is read.
#include "FuzzInput.h"
#include "chat/ServiceReply.h"
#include "platform/JsonText.h"
#include "platform/Utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        const auto reply = ServiceReply::parse (utf8Text (data, size));
        if (reply.isVoid())
            return;

        for (const char* name : { "runId", "state", "phase", "text", "status", "verification", "sessionId", "changed", "reason" })
            ServiceReply::isValidId (ServiceReply::text (reply, name));
        toJsonText (ServiceReply::measured (reply));
        const auto changes = ServiceReply::changes (reply);
        if (changes.size() > ServiceReply::maxChanges)
            __builtin_trap();
        toJsonText (changes);

        // The same reply twice, as a run that polls again meets it: the second time adds nothing.
        ServiceReply::NoteCursor cursor;
        const auto first = ServiceReply::newNotes (reply, cursor);
        if (first.size() > ServiceReply::maxNotesPerReply || ! ServiceReply::newNotes (reply, cursor).isEmpty())
            __builtin_trap();
        for (const auto& note : first)
            if (note.isEmpty() || note.length() > ServiceReply::maxNoteLength)
                __builtin_trap();

        if (const auto command = ServiceReply::command (reply.getProperty ("command", {})))
            if (! ServiceReply::isValidId (command->id) || command->args.getDynamicObject() == nullptr)
                __builtin_trap();
    });
    return 0;
}
