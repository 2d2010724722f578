#pragma once

#include "platform/NativeWindow.h"

#include <memory>

namespace morlex
{
/**
    Where the keyboard focus is, as seen by a view that embeds a window of another program
    (the web-view helper's) into a window that a host made: whether it is inside the top-level
    window that holds the embedded window, and whether it is in the embedded window itself.
    A connection of its own to the X server watches the focus of every window that holds the
    embedded one, as it is now (a host may move the view, a window manager adds its frame);
    whoever owns this reads update() whenever handle() is readable. X errors about windows
    that went meanwhile are caught on this connection and never reach the host's handler.
    Without a display it reports no focus and does nothing. Message thread.
*/
class TopLevelFocus final
{
public:
    struct State
    {
        bool inTopLevel = false; // the focus is in the top-level window that holds the embedded one
        bool inEmbedded = false; // the focus is on the embedded window or on a window inside it

        bool operator== (const State& other) const noexcept
        {
            return inTopLevel == other.inTopLevel && inEmbedded == other.inEmbedded;
        }
    };

    /** The messages of the XEmbed protocol that an embedder sends about the focus. */
    enum class Tell
    {
        windowActivate = 1,
        windowDeactivate = 2,
        focusIn = 4, // with the embedded window's own focus where it was
        focusOut = 5
    };

    explicit TopLevelFocus (NativeWindow embedded);
    ~TopLevelFocus();

    /** The connection's descriptor, readable when the focus may have moved; -1 without a display. */
    int handle() const noexcept;

    /** Takes what arrived, watches the windows that hold the embedded one now, and says where
        the focus is. */
    State update();

    /** Gives the keyboard focus to the embedded window; nothing when it is not shown. */
    void focusEmbedded();

    /** Sends the embedded window one XEmbed message. */
    void tell (Tell message);

private:
    struct Connection;
    std::unique_ptr<Connection> connection;

    TopLevelFocus (const TopLevelFocus&) = delete;
    TopLevelFocus& operator= (const TopLevelFocus&) = delete;
};
} // namespace morlex
