// The parameter fingerprint: the revision mixed with every writable parameter value, so that
// snapshots can tell cheaply whether anything in the rack changed.
#include "rack/chain/RackChain.h"

#include "catalogue/ParamAccess.h"

#include <cstring>

namespace morlex
{
std::uint64_t RackChain::parameterFingerprint() const
{
    constexpr std::uint64_t fnvPrime = 0x100000001b3ull;
    auto h = revision();
    for (const auto& slot : slots)
    {
        if (slot->instance == nullptr)
            continue;
        const auto& parameters = slot->instance->getParameters();
        for (int i = 0; i < parameters.size(); ++i)
        {
            auto& parameter = *parameters.getUnchecked (i);
            if (ParamAccess::isReadOnly (parameter, &slot->valueStrings, i))
                continue;
            const float value = parameter.getValue();
            std::uint32_t bits;
            std::memcpy (&bits, &value, sizeof (bits));
            h = (h ^ bits) * fnvPrime;
        }
    }
    return h;
}
} // namespace morlex
