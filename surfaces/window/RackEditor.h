#pragma once

#include "surfaces/window/CompareHold.h"
#include "surfaces/window/EditorHost.h"
#include "surfaces/webview/PageOptions.h"
#include "surfaces/webview/PageView.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <memory>
#include <optional>

namespace morlex
{
/**
    The rack's window, made by the processor each time the host opens it and deleted by the
    host when it closes. Its one child is the web view showing the embedded page, through
    which the page calls the native functions; where the web view cannot be used, a label
    that says what to install. The rack works the same with or without a window; the window
    adds the page and the comparison switches, which last only as long as it does.
*/
class RackEditor final : public juce::AudioProcessorEditor,
                         private EditorHost::Comparison
{
public:
    /** The arguments the page passed, in order. */
    using Arguments = juce::Array<juce::var>;

    // message thread
    RackEditor (juce::AudioProcessor& processor, EditorHost& host);
    ~RackEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    PageOptions webOptions();

    // any thread
    /** A file of the window's page by its path under the page's address ("/" is index.html);
        nothing for any name that is not one of the page's files. */
    static std::optional<PageResource> serveResource (const juce::String& path);
    static juce::String mimeTypeFor (const juce::String& fileName);

    /** Shared by every rack in the process, never saved; true when the library loads. */
    static std::atomic<bool>& matchLoudnessPreference() noexcept;

    /** The window's size for a primary display's user area; none: no main display. */
    static juce::Rectangle<int> initialBounds (std::optional<juce::Rectangle<int>> userArea);

    static int slotArgument (const Arguments& args);
    static int countLines (const juce::String& text);

    /** The fallback label's text, by what keeps the page from showing. */
    static juce::String fallbackText (PageView::Cause cause);

    // message thread: the page's own natives, also for tests
    juce::var compareTrim (const Arguments& args);
    juce::var compareDuck (const Arguments& args);
    juce::var matchLoudness (const Arguments& args);
    juce::var copyDiagnostics();
    float setCompareTrim (float dB, bool keepWhileRackOff);
    /** The composer's draft, kept by the rack: a text keeps it; the answer's result is what is kept. */
    static juce::var draft (EditorHost& rack, const Arguments& args);

    /** The web view of the page (it shows no address but the page's own); null once the label shows. */
    PageView* page() const noexcept { return singlePage.get(); }
    juce::Label* label() const noexcept { return fallback.get(); }
    /** The fallback's "Try again", which starts the web view anew; null while the page shows. */
    juce::Button* tryAgainButton() const noexcept { return tryAgain.get(); }

private:
    using Body = std::function<juce::var (const Arguments&)>;
    using EditorBody = std::function<juce::var (RackEditor&, const Arguments&)>;
    using LaterBody = std::function<void (RackEditor&, const Arguments&, PageOptions::NativeFunctionCompletion,
                                          std::function<bool()>)>;

    /** A body that needs only the rack: it runs even after the window has gone. */
    PageOptions::NativeFunction fromPage (Body body);
    /** A body of the window's own: it runs only while the window exists. */
    PageOptions::NativeFunction fromEditor (EditorBody body);
    PageOptions::NativeFunction fromPageLater (LaterBody body);
    void openPage();
    void showFallback (PageView::Cause cause, const juce::String& problem);
    void callFromPage (const Arguments& args, PageOptions::NativeFunctionCompletion completion,
                       std::function<bool()> stillWanted);
    void typing (const Arguments& args, const PageOptions::NativeFunctionCompletion& completion);
    void putComparedStepsBack();

    // EditorHost::Comparison, message thread
    bool holdsSteps() override;
    void putStepsBack() override;

    EditorHost& host;
    std::unique_ptr<PageView> singlePage;
    std::unique_ptr<juce::Label> fallback;
    std::unique_ptr<juce::TextButton> tryAgain;
    CompareHold compareHold;

    JUCE_DECLARE_NON_COPYABLE (RackEditor)
};
} // namespace morlex
