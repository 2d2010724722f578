#include "surfaces/webview/WebViewAvailability.h"

#include "surfaces/webview/WebViewLibraries.h"

#include <initializer_list>

#include <dlfcn.h>

namespace morlex
{
namespace
{
/** Empty when the library opens and has every symbol; the handle stays open, as the helper uses it. */
std::string missingFrom (const char* library, std::initializer_list<const char*> symbols)
{
    void* handle = ::dlopen (library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* reason = ::dlerror();
        return std::string (library) + " cannot be loaded" + (reason != nullptr ? ": " + std::string (reason) : "");
    }
    for (const auto* symbol : symbols)
        if (::dlsym (handle, symbol) == nullptr)
            return std::string (library) + " lacks " + symbol;
    return {};
}
} // namespace

std::string WebViewAvailability::problem()
{
    // One function of each part the helper uses.
    auto missing = missingFrom (WebViewLibraries::webKit,
                                { "webkit_settings_new", "webkit_web_view_new_with_settings", "webkit_web_view_load_uri",
                                  "webkit_policy_decision_use", "webkit_navigation_action_get_request",
                                  "webkit_uri_request_get_uri" });
    if (missing.empty())
        missing = missingFrom (WebViewLibraries::gtk, { "gtk_init_check", "gtk_plug_new", "gtk_main", "gtk_plug_get_id" });
    return missing;
}
} // namespace morlex
