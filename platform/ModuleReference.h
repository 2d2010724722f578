#pragma once

#include <juce_core/juce_core.h>

namespace morlex
{
// any thread: stateless -------------------------------------------------------------------

/** Takes a reference on the shared object that holds the address, so that it stays loaded
    even when its last other user closes it; nullptr when the address lies in the main program
    (which is never unloaded) or no reference could be taken. */
void* holdModuleOf (const void* address) noexcept;

/** Takes a reference on the shared object at the path when it is loaded already; nullptr
    when it is not (it is never loaded here). Dropped with dropModuleReference. */
void* holdLoadedModule (const juce::File& file) noexcept;

/** The address of a symbol the held module exports, or nullptr. */
void* moduleSymbol (void* handle, const char* name) noexcept;

/** Drops a reference from holdModuleOf. The drop runs on a thread of its own that starts in
    the system's loader, so that unloading the module never returns into its code. */
void dropModuleReference (void* handle) noexcept;
} // namespace morlex
