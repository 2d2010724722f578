#pragma once

#include "platform/Clock.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace juce
{
class AudioPluginFormatManager;
}

namespace morlex
{
class ActivityLog;
class CrashGuard;
class InputHistory;
class Meters;
class PluginScanner;
class RackChain;
class SessionState;
class ShadowRender;
class UndoHistory;

/** What the tool dispatcher works on: the rack's parts, owned by RackProcessor. */
struct RackContext
{
    juce::AudioPluginFormatManager* formatManager = nullptr;
    PluginScanner* catalogue = nullptr;
    RackChain* chain = nullptr;
    UndoHistory* history = nullptr;
    Meters* meters = nullptr;
    juce::String scannerPath;
    SessionState* session = nullptr;
    std::function<void()> onChanged; // after every completed call
    ActivityLog* activity = nullptr;
    CrashGuard* crashGuard = nullptr;
    InputHistory* inputHistory = nullptr;
    ShadowRender* shadowRender = nullptr;
    Clock clock = Clock::system(); // the capture queue's waiting limits
};
} // namespace morlex
