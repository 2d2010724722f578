#include "measure/meters/PowerSpectrum.h"

#include <cmath>

namespace morlex
{
PowerSpectrum::PowerSpectrum (int order)
    : size (1 << juce::jmax (2, order)),
      half (juce::jmax (2, order) - 1)
{
    twiddles.resize ((size_t) (size / 2 + 1));
    for (int k = 0; k <= size / 2; ++k)
    {
        const auto angle = -2.0 * juce::MathConstants<double>::pi * k / size;
        twiddles[(size_t) k] = { (float) std::cos (angle), (float) std::sin (angle) };
    }
}

void PowerSpectrum::perform (float* data, float* scratch, float scale) const noexcept
{
    using Complex = std::complex<float>;
    const int m = size / 2;
    // Interleaved samples already are m complex values: even samples real, odd imaginary.
    half.perform (reinterpret_cast<const Complex*> (data), reinterpret_cast<Complex*> (scratch), false);
    const auto* z = scratch; // re, im pairs

    // Written out in real arithmetic: std::complex multiplication guards against infinities
    // through a library call per product, which would cost more than the transform's savings.
    for (int k = 0; k <= m; ++k)
    {
        const int a = 2 * (k == m ? 0 : k), b = 2 * (k == 0 ? 0 : m - k);
        const float ar = z[a], ai = z[a + 1], br = z[b], bi = -z[b + 1]; // b conjugated
        const float evenR = (ar + br) * 0.5f, evenI = (ai + bi) * 0.5f;
        // (a - b) / 2i = (im, -re) / 2
        const float oddR = (ai - bi) * 0.5f, oddI = (br - ar) * 0.5f;
        const auto& w = twiddles[(size_t) k];
        const float xr = evenR + w.real() * oddR - w.imag() * oddI;
        const float xi = evenI + w.real() * oddI + w.imag() * oddR;
        data[k] = (xr * xr + xi * xi) * scale;
    }
}
} // namespace morlex
