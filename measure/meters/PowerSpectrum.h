#pragma once

#include <juce_dsp/juce_dsp.h>

#include <complex>
#include <vector>

namespace morlex
{
/**
    The power spectrum of a real frame through a complex FFT of half its size: the frame's even
    and odd samples become the real and imaginary parts of one complex signal, and one pass of
    twiddles separates the two halves again. Half the work of transforming the real frame as a
    complex one. Immutable after construction; any thread, as long as each caller has its own
    buffers.
*/
class PowerSpectrum final
{
public:
    /** For frames of 2^order samples (order at least 2). Allocates. */
    explicit PowerSpectrum (int order);

    int getSize() const noexcept { return size; }

    /** data holds getSize() samples; on return data[k] is |X[k]|^2 x scale for k = 0..getSize()/2.
        scratch takes getSize() floats. Never allocates. */
    void perform (float* data, float* scratch, float scale) const noexcept;

private:
    const int size;
    juce::dsp::FFT half;
    std::vector<std::complex<float>> twiddles; // e^(-2 pi i k / size), k = 0..size/2
};
} // namespace morlex
