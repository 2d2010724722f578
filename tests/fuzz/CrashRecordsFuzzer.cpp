// Crash-guard records are read at every start of the host from a folder others may write to:
// no file may make their reading misbehave, however deep or large.
#include "FuzzInput.h"
#include "catalogue/CrashGuard.h"
#include "platform/JsonLimits.h"
#include "platform/Utf8Text.h"

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    using namespace morlex;
    fuzz::onSmallStack ([&]
    {
        juce::var parsed;
        if (parseJsonLimited (utf8Text (data, size), parsed).failed() || ! parsed.isObject())
            return;
        for (const auto& load : CrashGuard::readLoads (parsed))
            load["token"].toString();
        CrashGuard::entriesFrom (parsed);
    });
    return 0;
}
