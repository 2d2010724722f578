#pragma once

namespace morlex
{
// any thread: stateless -------------------------------------------------------------------

/** True when both a Ctrl key and an Alt key are held down at this moment; false without a display. */
bool ctrlAltHeld();
} // namespace morlex
