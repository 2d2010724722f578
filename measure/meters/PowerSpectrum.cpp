#include "measure/meters/PowerSpectrum.h"

#include <juce_dsp/juce_dsp.h>

#include <fftw3.h>

#include <mutex>
#include <vector>

namespace morlex
{
namespace
{
/** FFTW's planner is one per process and not reentrant: every plan made or freed here takes
    this lock, and the planner is told to lock itself too for any other user in the process. */
std::mutex& plannerLock()
{
    static std::mutex lock;
    static std::once_flag safe;
    std::call_once (safe, [] { fftwf_make_planner_thread_safe(); });
    return lock;
}
} // namespace

struct PowerSpectrum::Transform
{
    explicit Transform (int order) : size (1 << order)
    {
        const std::lock_guard<std::mutex> guard (plannerLock());
        input = fftwf_alloc_real ((size_t) size);
        output = fftwf_alloc_complex ((size_t) size / 2 + 1);
        // Estimated, not measured: the same plan, and so the same figures, on every run.
        if (input != nullptr && output != nullptr)
            plan = fftwf_plan_dft_r2c_1d (size, input, output, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
        if (plan == nullptr)
        {
            freeLocked();
            fallback = std::make_unique<juce::dsp::FFT> (order);
            fallbackData.assign ((size_t) size * 2, 0.0f);
        }
    }

    ~Transform()
    {
        if (fallback != nullptr)
            return;
        const std::lock_guard<std::mutex> guard (plannerLock());
        freeLocked();
    }

    void freeLocked() noexcept
    {
        if (plan != nullptr)
            fftwf_destroy_plan (plan);
        fftwf_free (input);
        fftwf_free (output);
        plan = nullptr;
        input = nullptr;
        output = nullptr;
    }

    float* frame() noexcept { return fallback != nullptr ? fallbackData.data() : input; }

    void perform (float* power, float scale) noexcept
    {
        const int bins = size / 2 + 1;
        if (fallback != nullptr)
        {
            // Interleaved real and imaginary parts of bins 0..size/2.
            fallback->performRealOnlyForwardTransform (fallbackData.data(), true);
            const auto* z = fallbackData.data();
            for (int k = 0; k < bins; ++k)
                power[k] = (z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1]) * scale;
            return;
        }
        fftwf_execute (plan);
        const auto* z = reinterpret_cast<const float*> (output);
        for (int k = 0; k < bins; ++k)
            power[k] = (z[2 * k] * z[2 * k] + z[2 * k + 1] * z[2 * k + 1]) * scale;
    }

    const int size;
    float* input = nullptr;
    fftwf_complex* output = nullptr;
    fftwf_plan plan = nullptr;
    std::unique_ptr<juce::dsp::FFT> fallback;
    std::vector<float> fallbackData;
};

PowerSpectrum::PowerSpectrum (int order)
    : size (1 << juce::jmax (2, order)),
      transform (std::make_unique<Transform> (juce::jmax (2, order)))
{
}

PowerSpectrum::~PowerSpectrum() = default;

float* PowerSpectrum::frame() noexcept { return transform->frame(); }

void PowerSpectrum::perform (float* power, float scale) noexcept { transform->perform (power, scale); }
} // namespace morlex
