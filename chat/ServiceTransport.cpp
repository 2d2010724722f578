/*
 * Sends one JSON body by POST through libcurl and gives back the status with the JSON object or an
 * error text. Each request has its own easy and multi handle and is driven on the calling thread
 * by a loop of perform and poll, which ends when the transfer is done, a libcurl call fails or the
 * cancel flag is seen. Meanwhile the request is listed in a process-wide table under the address
 * of its flag, where wakeServiceRequests() finds it to end the wait early. The flag has to be set
 * before that call, as waking alone cancels nothing.
 */
#include "chat/ServiceTransport.h"

#include "chat/ServiceReply.h"
#include "platform/JsonText.h"
#include "platform/Utf8Text.h"

#include <curl/curl.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#if LIBCURL_VERSION_NUM < 0x075700
 #error "the service transport needs libcurl 7.87 or later"
#endif

namespace morlex
{
namespace
{
    struct EasyDeleter
    {
        void operator() (CURL* easy) const { curl_easy_cleanup (easy); }
    };
    struct MultiDeleter
    {
        void operator() (CURLM* multi) const { curl_multi_cleanup (multi); }
    };
    struct ListDeleter
    {
        void operator() (curl_slist* list) const { curl_slist_free_all (list); }
    };
    struct UrlDeleter
    {
        void operator() (CURLU* url) const { curl_url_cleanup (url); }
    };

    void initialiseCurl()
    {
        // Thread-safe from libcurl 7.84 on; done once so that no request pays for it.
        static std::once_flag once;
        std::call_once (once, [] { curl_global_init (CURL_GLOBAL_DEFAULT); });
    }

    /** The reply as it arrives, refused past the cap. */
    struct Reply
    {
        juce::MemoryBlock bytes;
        bool tooLarge = false;

        // libcurl calls this for each piece of the body, on the thread that runs
        // curl_multi_perform(). With 520000 bytes held, a piece of 5000 would make 525000, over
        // the 524288 allowed, so the piece is dropped whole and the transfer ends.
        static size_t write (char* data, size_t size, size_t count, void* user)
        {
            auto& reply = *static_cast<Reply*> (user);
            const auto length = size * count;
            if (reply.bytes.getSize() + length > (size_t) ServiceLimits::maxReplyBytes)
            {
                reply.tooLarge = true;
                return 0; // any other count than the one given aborts the transfer
            }
            reply.bytes.append (data, length);
            return length;
        }
    };

    /** The requests in flight by their cancel flag, so that a cancel can wake their waits. */
    struct Waiting
    {
        std::mutex mutex;
        // Keyed by the flag's address, not its value. A multimap, since several requests may share
        // one flag and a cancel has to wake them all.
        std::multimap<const std::atomic<bool>*, CURLM*> requests;

        static Waiting& all()
        {
            // Never destroyed: the process-wide cancel sender wakes requests as the library unloads.
            static auto* waiting = new Waiting();
            return *waiting;
        }
    };

    /** Keeps one request findable by its cancel flag while it waits; goes before its handle. */
    class WakeRegistration final
    {
    public:
        WakeRegistration (const std::atomic<bool>& cancel, CURLM* multi)
        {
            const std::lock_guard<std::mutex> lock (Waiting::all().mutex);
            entry = Waiting::all().requests.emplace (&cancel, multi);
        }

        // Takes the mutex that wakeServiceRequests() holds while it wakes, so the multi handle
        // cannot be cleaned up in the middle of a wake-up.
        ~WakeRegistration()
        {
            const std::lock_guard<std::mutex> lock (Waiting::all().mutex);
            Waiting::all().requests.erase (entry);
        }

    private:
        std::multimap<const std::atomic<bool>*, CURLM*>::iterator entry;

        JUCE_DECLARE_NON_COPYABLE (WakeRegistration)
    };

    bool isLoopbackHost (juce::String host)
    {
        host = host.toLowerCase().removeCharacters ("[]");
        if (host == "localhost" || host == "::1")
            return true;
        if (host.startsWith ("::ffff:"))
            host = host.substring (7);
        juce::StringArray parts;
        parts.addTokens (host, ".", {});
        // A name that merely begins with 127 does not count: "127.example.com" has three parts,
        // and "127.a.b.c" fails the digit test below.
        if (parts.size() != 4 || parts[0] != "127")
            return false;
        for (const auto& part : parts)
            if (part.isEmpty() || part.length() > 3 || ! part.containsOnly ("0123456789"))
                return false;
        return true;
    }

    ServiceResponse failure (const char* error)
    {
        ServiceResponse response;
        response.error = error;
        return response;
    }

    ServiceResponse post (const ChatConfig& config, int ownTimeoutMs, const juce::String& path,
                          const juce::var& body, std::atomic<bool>& cancel)
    {
        if (cancel.load())
            return failure ("cancelled");

        const auto text = toJsonText (body);
        // libcurl does not copy POSTFIELDS, so this has to outlive the transfer; it is declared
        // ahead of the handles and goes after them.
        const std::string data (text.toRawUTF8(), text.getNumBytesAsUTF8());
        if (data.size() > (size_t) ServiceLimits::maxBodyBytes)
            return failure ("request too large");

        initialiseCurl();
        const std::unique_ptr<CURL, EasyDeleter> easy (curl_easy_init());
        const std::unique_ptr<CURLM, MultiDeleter> multi (curl_multi_init());
        std::unique_ptr<curl_slist, ListDeleter> headers;
        for (const auto& line : serviceRequestHeaders (config))
        {
            auto* appended = curl_slist_append (headers.get(), line.toRawUTF8());
            if (appended == nullptr)
                return failure ("hosted service could not be reached");
            // Appending to a list gives back its same head, so ownership is dropped before it is
            // taken again; reset() alone would free the list now in use. After a failed append the
            // old list is still owned and gets freed.
            headers.release();
            headers.reset (appended);
        }
        if (easy == nullptr || multi == nullptr)
            return failure ("hosted service could not be reached");

        const auto url = config.endpoint + path;
        const long timeoutMs = path.endsWith ("/cancel") ? ServiceLimits::cancelTimeoutMs : ownTimeoutMs;
        const auto userAgent = juce::String ("curl/") + curl_version_info (CURLVERSION_NOW)->version;
        Reply reply;

        auto* handle = easy.get();
        // The chain stops at the first option refused, and then no request is made: going on could
        // mean one without certificate checks. The time-out covers the whole request, connecting
        // included. A redirect comes back as a plain status.
        bool set = curl_easy_setopt (handle, CURLOPT_URL, url.toRawUTF8()) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
                // A resolver thread still running is left behind rather than waited for.
                && curl_easy_setopt (handle, CURLOPT_QUICK_EXIT, 1L) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_POST, 1L) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_POSTFIELDS, data.data()) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) data.size()) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK
                // The headers, the token's among them, go to the service only, never to a proxy.
                && curl_easy_setopt (handle, CURLOPT_HEADEROPT, (long) CURLHEADER_SEPARATE) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_USERAGENT, userAgent.toRawUTF8()) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_MAXREDIRS, 0L) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, &Reply::write) == CURLE_OK
                && curl_easy_setopt (handle, CURLOPT_WRITEDATA, &reply) == CURLE_OK;
        // A request to this computer never goes through a proxy: plain HTTP would hand it the
        // token. Elsewhere a proxy only ever carries the encrypted tunnel.
        if (isLoopbackUrl (config.endpoint))
            set = set && curl_easy_setopt (handle, CURLOPT_PROXY, "") == CURLE_OK;
        else
            set = set && curl_easy_setopt (handle, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK;
        if (! set || curl_multi_add_handle (multi.get(), handle) != CURLM_OK)
            return failure ("hosted service could not be reached");

        // Registered before the loop's first look at the flag, so no cancel slips between: one set
        // earlier is seen by the check, a later one can wake the poll. Declared after the handles,
        // so it is gone before the multi handle is cleaned up.
        const WakeRegistration wakeable (cancel, multi.get());
        bool aborted = false;
        for (;;)
        {
            if (cancel.load())
            {
                aborted = true;
                break;
            }
            int running = 0;
            if (curl_multi_perform (multi.get(), &running) != CURLM_OK || running == 0)
                break;
            // Returns on network activity, on a wake-up or after 25 ms, so a flag set without
            // wakeServiceRequests() is noticed too, only a little later.
            if (curl_multi_poll (multi.get(), nullptr, 0, ServiceLimits::cancelCheckMs, nullptr) != CURLM_OK)
                break;
        }

        // Stays a failure unless libcurl reports the transfer as done, which it does not after a
        // cancel or a failed multi call.
        CURLcode result = CURLE_FAILED_INIT;
        int left = 0;
        while (auto* message = curl_multi_info_read (multi.get(), &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle)
                result = message->data.result;

        long status = 0;
        curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &status);
        // Removing the handle closes the connection at once: the service sees the request end.
        curl_multi_remove_handle (multi.get(), handle);

        ServiceResponse response;
        response.status = (int) status;
        // The order matters. A reply over the cap also ends with a failed result, so tooLarge is
        // asked before the general cases. Then the status decides: 0 means no answer came, while a
        // 200 cut off by the time-out is an invalid response. A cancel during the last perform
        // changes nothing, as the loop ends there and the whole reply is kept.
        if (aborted && result != CURLE_OK)
            response.error = "cancelled";
        else if (reply.tooLarge)
            response.error = "response too large";
        else if (result != CURLE_OK && response.status == 0)
            response.error = "hosted service could not be reached";
        else if (result != CURLE_OK)
            response.error = "invalid hosted response"; // the reply broke off

        if (response.error.isNotEmpty())
            return response;

        // JSON never holds a raw zero byte; the text would end there and hide the rest.
        const auto* bytes = static_cast<const char*> (reply.bytes.getData());
        const auto read = reply.bytes.getSize() > 0 && std::memchr (bytes, 0, reply.bytes.getSize()) != nullptr
                              ? juce::Result::fail ("the reply holds a zero byte")
                              : ServiceReply::read (utf8Text (bytes, reply.bytes.getSize()), response.json);
        if (read.failed())
        {
            response.error = "invalid hosted response";
            // Set only here, after the reply came in whole, which tells unreadable bytes from a
            // reply that broke off under the same error text.
            response.unreadable = read.getErrorMessage();
        }
        return response;
    }
} // namespace

void wakeServiceRequests (const std::atomic<bool>& cancel)
{
    auto& waiting = Waiting::all();
    // Held through the loop: each request removes its entry under this mutex before its handle
    // goes, so every handle found is still alive.
    const std::lock_guard<std::mutex> lock (waiting.mutex);
    const auto [first, last] = waiting.requests.equal_range (&cancel);
    for (auto it = first; it != last; ++it)
        curl_multi_wakeup (it->second);
}

juce::StringArray serviceRequestHeaders (const ChatConfig& config)
{
    return { "Content-Type: application/json",
             "Authorization: Bearer " + config.accessToken,
             juce::String ("X-Halvardin-Version: ") + HALVARDIN_VERSION,
             "X-Halvardin-Platform: linux",
             // No waiting for "100 Continue" before a larger body goes out.
             "Expect:" };
}

bool isLoopbackUrl (const juce::String& url)
{
    initialiseCurl();
    const std::unique_ptr<CURLU, UrlDeleter> parsed (curl_url());
    // Parsed by libcurl, which also makes the connection, so both read the same host. With no
    // flags given, a URL without a scheme is refused and counts as not loopback.
    if (parsed == nullptr || curl_url_set (parsed.get(), CURLUPART_URL, url.toRawUTF8(), 0) != CURLUE_OK)
        return false;
    char* host = nullptr;
    if (curl_url_get (parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
        return false;
    const auto loopback = isLoopbackHost (juce::String::fromUTF8 (host));
    // The host text belongs to libcurl's allocator and is freed only after it has been compared.
    curl_free (host);
    return loopback;
}

ServiceTransport httpRequest (const ChatConfig& config, int timeoutMs)
{
    return [config, timeoutMs] (const juce::String& path, const juce::var& body, std::atomic<bool>& cancel)
    {
        return post (config, timeoutMs, path, body, cancel);
    };
}
} // namespace morlex
