#include "surfaces/webview/WebViewAvailability.h"

#include "platform/WebViewLibraries.h"

#include <dlfcn.h>

namespace morlex
{
namespace
{
/** Empty when the library opens and has every symbol; the handle stays open, as the framework keeps it. */
juce::String missingFrom (const char* library, std::initializer_list<const char*> symbols)
{
    void* handle = ::dlopen (library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* reason = ::dlerror();
        return juce::String (library) + " cannot be loaded" + (reason != nullptr ? ": " + juce::String (reason) : "");
    }
    for (const auto* symbol : symbols)
        if (::dlsym (handle, symbol) == nullptr)
            return juce::String (library) + " lacks " + symbol;
    return {};
}
} // namespace

juce::String WebViewAvailability::problem()
{
    // A subset of what the framework binds: one function of each part it uses.
    auto missing = missingFrom (WebViewLibraries::webKit,
                                { "webkit_settings_new", "webkit_web_view_new_with_settings", "webkit_web_view_load_uri",
                                  "webkit_policy_decision_use", "webkit_navigation_action_get_request",
                                  "webkit_uri_request_get_uri" });
    if (missing.isEmpty())
        missing = missingFrom (WebViewLibraries::gtk, { "gtk_init", "gtk_plug_new", "gtk_main", "gtk_plug_get_id" });
    return missing;
}
} // namespace morlex
