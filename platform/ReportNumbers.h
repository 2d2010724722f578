#pragma once

#include <cmath>

namespace morlex
{
/** Rounding of report figures: to 1 / step, halves away from zero, never a negative zero. */
inline double roundToStep (double value, double stepsPerUnit)
{
    return std::round (value * stepsPerUnit) / stepsPerUnit + 0.0;
}

inline double roundTo1 (double value) { return roundToStep (value, 10.0); }
inline double roundTo2 (double value) { return roundToStep (value, 100.0); }

/** A dB or LUFS figure that cannot be measured reads -120. */
inline double dbOrFloor (double value) { return std::isfinite (value) ? value : -120.0; }
} // namespace morlex
