#include "platform/Keyboard.h"

#include "platform/X11Connection.h"

// X11 last: its macros (None, Bool, Status...) must not meet the framework's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace morlex
{
namespace
{
bool keyDown (Display* display, const char keys[32], KeySym symbol)
{
    const auto code = XKeysymToKeycode (display, symbol);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
}
} // namespace

bool ctrlAltHeld()
{
    X11Connection connection;
    auto* display = connection.display;

    if (display == nullptr)
        return false;

    char keys[32] = {};
    XQueryKeymap (display, keys);

    const bool ctrl = keyDown (display, keys, XK_Control_L) || keyDown (display, keys, XK_Control_R);
    const bool alt = keyDown (display, keys, XK_Alt_L) || keyDown (display, keys, XK_Alt_R);
    return ctrl && alt;
}
} // namespace morlex
