/*
 * Sends one JSON body by POST through JUCE's WebInputStream and gives back the status with the
 * parsed object or an error text. The calling thread connects and reads, both blocking, while a
 * second thread watches the cancel flag and the clock and breaks the stream off from outside. That
 * second thread is joined before the reply is parsed and before the stream goes.
 */
#include "chat/HttpRequest.h"

#include "platform/Utf8Text.h"
#include "platform/JsonLimits.h"
#include "platform/JsonText.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace morlex
{
namespace
{
    /** Aborts the stream when the cancel flag is set or the time-out passes, which makes a
        pending connect or read return at once. Stopped and joined before the stream goes. */
    class Watchdog final
    {
    public:
        Watchdog (juce::WebInputStream& streamToWatch, std::atomic<bool>& cancelFlag, int timeoutMs)
            : stream (streamToWatch), cancel (cancelFlag), timeout (timeoutMs),
              thread ([this] { watch(); })
        {
        }

        ~Watchdog() { stop(); }

        // May run twice, first from post() and then from the destructor: after the first join the
        // thread is no longer joinable, so the second call skips it.
        void stop()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                stopped = true;
            }
            wake.notify_all();
            if (thread.joinable())
                thread.join();
        }

    private:
        void watch()
        {
            // Taken once, so connecting and reading share one allowance: with 2500 ms, a connect
            // that takes 2000 leaves 500 for the reply.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeout);
            std::unique_lock<std::mutex> lock (mutex);
            while (! stopped)
            {
                if (cancel.load() || std::chrono::steady_clock::now() >= deadline)
                {
                    // The stream is aborted outside the lock, so stop() can set its flag
                    // meanwhile; it still waits in join() until this call is over.
                    lock.unlock();
                    stream.cancel();
                    return;
                }
                // Nothing notifies this condition when the cancel flag is set, so the wait is cut
                // into steps and the flag is read after each; stop() does notify and ends it
                // early.
                wake.wait_for (lock, std::chrono::milliseconds (ServiceLimits::watchdogStepMs));
            }
        }

        juce::WebInputStream& stream;
        std::atomic<bool>& cancel;
        const int timeout;
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
        // Declared last because members are initialised in this order: watch() starts at once and
        // uses the mutex, the condition and stopped.
        std::thread thread;
    };

    ServiceResponse post (const ChatConfig& config, int ownTimeoutMs, const juce::String& path,
                          const juce::var& body, std::atomic<bool>& cancel)
    {
        ServiceResponse response;
        if (cancel.load())
        {
            response.error = "cancelled";
            return response;
        }

        const auto text = toJsonText (body);
        const auto bytes = text.getNumBytesAsUTF8();
        // Counts UTF-8 bytes, not characters: 524288 still go out, 524289 are refused before
        // anything is sent.
        if (bytes > (size_t) ServiceLimits::maxBodyBytes)
        {
            response.error = "request too large";
            return response;
        }

        const int timeoutMs = path.endsWith ("/cancel") ? ServiceLimits::cancelTimeoutMs : ownTimeoutMs;
        const auto url = juce::URL (config.endpoint + path).withPOSTData (juce::MemoryBlock (text.toRawUTF8(), bytes));

        juce::WebInputStream stream (url, true);
        // With no redirects followed, a 3xx answer comes back as its own status and the
        // Authorization header is not sent on to another address.
        stream.withExtraHeaders (serviceRequestHeaders (config))
            .withConnectionTimeout (timeoutMs)
            .withNumRedirectsToFollow (0);

        Watchdog watchdog (stream, cancel, timeoutMs);
        // The framework's client reports a connection that failed during the TLS handshake as
        // made, with no status: no HTTP answer came, so it counts as not reached.
        if (! stream.connect (nullptr) || stream.getStatusCode() == 0)
        {
            watchdog.stop();
            response.error = cancel.load() ? "cancelled" : "hosted service could not be reached";
            return response;
        }

        response.status = stream.getStatusCode();
        juce::MemoryBlock reply;
        char piece[ServiceLimits::readPieceBytes];
        while (! stream.isExhausted() && ! cancel.load())
        {
            const int got = stream.read (piece, (int) sizeof (piece));
            if (got <= 0)
                break;
            // Tested before appending, so the buffer stays within the cap: 128 full pieces of 4096
            // make exactly 524288 bytes and are kept, one byte more ends the reading.
            if (reply.getSize() + (size_t) got > (size_t) ServiceLimits::maxReplyBytes)
            {
                response.error = "response too large";
                break;
            }
            reply.append (piece, (size_t) got);
        }
        watchdog.stop();

        if (cancel.load())
            response.error = "cancelled";
        if (response.error.isNotEmpty())
            return response;

        // Parsed whatever the status is, so an HTTP error that carries a JSON object gives both
        // status and json, with an empty error text.
        response.json = parseServiceReply (utf8Text (reply.getData(), reply.getSize()));
        if (response.json.isVoid())
        {
            response.json = juce::var();
            response.error = "invalid hosted response";
        }
        return response;
    }
} // namespace

juce::String serviceRequestHeaders (const ChatConfig& config)
{
    juce::String headers;
    headers << "Content-Type: application/json\r\n"
            << "Authorization: Bearer " << config.accessToken << "\r\n"
            << "X-Halvardin-Version: " << HALVARDIN_VERSION << "\r\n"
            << "X-Halvardin-Platform: linux\r\n";
    return headers;
}

juce::var parseServiceReply (const juce::String& text)
{
    juce::var parsed;
    // The framework counts arrays as objects; a reply must be a JSON object proper.
    if (parseJsonLimited (text, parsed).failed() || parsed.getDynamicObject() == nullptr)
        return {};
    return parsed;
}

ServiceTransport httpRequest (const ChatConfig& config, int timeoutMs)
{
    return [config, timeoutMs] (const juce::String& path, const juce::var& body, std::atomic<bool>& cancel)
    {
        return post (config, timeoutMs, path, body, cancel);
    };
}
} // namespace morlex
