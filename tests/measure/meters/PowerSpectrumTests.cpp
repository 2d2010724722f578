/*
 * Checks the power spectrum of a real frame against the squared magnitudes that JUCE's general
 * transform gives for the same samples, at three sizes, over the bins from DC to Nyquist and with
 * a scale factor applied.
 */
#include "measure/meters/PowerSpectrum.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

namespace morlex
{
TEST (PowerSpectrum, MatchesTheSquaredMagnitudesOfAFullSizeTransform)
{
    for (int order : { 2, 5, 12 })
    {
        SCOPED_TRACE (order);
        const int n = 1 << order;
        juce::Random random (order);
        std::vector<float> samples ((size_t) n);
        for (auto& x : samples)
            x = random.nextFloat() * 2.0f - 1.0f;
        samples[1] += 3.0f; // a DC and a Nyquist part too

        // The JUCE transform works in place and needs room for 2n floats, though only the first n
        // carry samples.
        std::vector<float> reference ((size_t) n * 2, 0.0f);
        std::copy (samples.begin(), samples.end(), reference.begin());
        juce::dsp::FFT (order).performFrequencyOnlyForwardTransform (reference.data(), true);

        PowerSpectrum spectrum (order);
        ASSERT_EQ (spectrum.getSize(), n);
        std::copy (samples.begin(), samples.end(), spectrum.frame());
        std::vector<float> data ((size_t) n / 2 + 1);
        spectrum.perform (data.data(), 0.25f);

        double largest = 0.0;
        for (int k = 0; k <= n / 2; ++k)
            largest = juce::jmax (largest, (double) reference[(size_t) k] * reference[(size_t) k]);
        for (int k = 0; k <= n / 2; ++k)
        {
            const auto expected = 0.25 * reference[(size_t) k] * reference[(size_t) k];
            // The tolerance follows the largest bin, because float rounding from strong bins also
            // reaches weak ones.
            EXPECT_NEAR (data[(size_t) k], expected, 1.0e-5 * largest) << "bin " << k;
        }
    }
}
} // namespace morlex
