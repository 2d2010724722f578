#pragma once

#include <array>
#include <cstdint>

namespace morlex
{
/**
    The integrated loudness of BS.1770 over 400 ms gating blocks, with the absolute gate at
    -70 LUFS and the relative gate 10 LU below the mean of what passes it. The blocks are kept
    as the count and the summed energy of each 0.1 LU bin, so the memory stays fixed however
    long the measurement runs, yet the figure is that of the blocks' own energies: only blocks
    in the bin of the relative gate are taken or left together. Owned by a loudness queue,
    which touches it under its lock.
*/
class GatedLoudness final
{
public:
    GatedLoudness() { clear(); }

    void clear() noexcept;
    /** One gating block, by its loudness in LUFS (its momentary loudness as it closes). */
    void add (double blockLoudness) noexcept;
    /** LUFS; -infinity while no block passes both gates. */
    double integrated() const noexcept;

private:
    static constexpr int binCount = 1000; // -70 to +30 LUFS; louder blocks share the top bin
    std::array<double, binCount> energies;
    std::array<std::int64_t, binCount> counts;
};
} // namespace morlex
