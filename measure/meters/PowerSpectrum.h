#pragma once

#include <memory>

namespace morlex
{
/**
    The power spectrum of a real frame through FFTW's real-input transform, planned once per
    object on aligned buffers of its own so the vector code paths apply. Each object belongs to
    one caller at a time (its buffers are written by every transform); planning and freeing are
    safe from any thread. Without FFTW's buffers or plan it falls back to the framework's FFT.
*/
class PowerSpectrum final
{
public:
    /** For frames of 2^order samples (order at least 2). Allocates and plans. */
    explicit PowerSpectrum (int order);
    ~PowerSpectrum();

    int getSize() const noexcept { return size; }

    /** The frame to transform: getSize() floats, written by the caller before perform. */
    float* frame() noexcept;

    /** power[k] = |X[k]|^2 x scale for k = 0..getSize()/2, X the transform of frame(). Never
        allocates; the frame's contents are not kept. */
    void perform (float* power, float scale) noexcept;

    PowerSpectrum (const PowerSpectrum&) = delete;
    PowerSpectrum& operator= (const PowerSpectrum&) = delete;

private:
    struct Transform;

    const int size;
    std::unique_ptr<Transform> transform;
};
} // namespace morlex
