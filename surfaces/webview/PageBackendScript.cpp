#include "surfaces/webview/PageBackendScript.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace morlex
{
namespace
{
// Kept small and dependency-free: it must run before the page's own script and in any engine.
const char* const script = R"JS(<script>
(function () {
  'use strict';
  if (window.__JUCE__) return;
  var base = location.pathname.replace(/[^\/]*$/, '');
  var listeners = new Map();
  var nextListener = 0;
  function dispatch(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set.values()).forEach(function (fn) {
      try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }
  function pause(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  var backend = {
    addEventListener: function (name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Map());
      var id = nextListener++;
      listeners.get(name).set(id, fn);
      return [name, id];
    },
    removeEventListener: function (token) {
      var set = listeners.get(token[0]);
      if (set) set.delete(token[1]);
    },
    emitEvent: function (name, payload) {
      if (name !== '__juce__invoke') return;
      fetch(base + '__juce__/invoke', {
        method: 'POST', cache: 'no-store', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload)
      }).catch(function () {});
    }
  };
  async function receive() {
    for (;;) {
      try {
        var answer = await fetch(base + '__juce__/events', { cache: 'no-store', credentials: 'same-origin' });
        if (answer.status === 200) {
          var events = await answer.json();
          events.forEach(function (e) { dispatch(e.name, e.payload); });
        } else if (answer.status === 403 || answer.status === 404) {
          return;
        } else {
          await pause(250);
        }
      } catch (e) {
        await pause(250);
      }
    }
  }
  window.__JUCE__ = { backend: backend, initialisationData: {} };
  receive();
})();
</script>
)JS";
} // namespace

const char* PageBackendScript::element() noexcept { return script; }

std::vector<std::byte> PageBackendScript::injectInto (const std::vector<std::byte>& html)
{
    const auto* begin = reinterpret_cast<const char*> (html.data());
    const auto* end = begin + html.size();
    static const char head[] = "<head";
    const auto* found = std::search (begin, end, head, head + 5, [] (char a, char b)
                                     { return std::tolower ((unsigned char) a) == b; });
    std::size_t at = 0;
    if (found != end && found + 5 < end && (found[5] == '>' || std::isspace ((unsigned char) found[5])))
        if (const auto* close = std::find (found, end, '>'); close != end)
            at = (std::size_t) (close + 1 - begin);

    const auto length = std::strlen (script);
    std::vector<std::byte> out;
    out.reserve (html.size() + length);
    out.insert (out.end(), html.begin(), html.begin() + (std::ptrdiff_t) at);
    const auto* bytes = reinterpret_cast<const std::byte*> (script);
    out.insert (out.end(), bytes, bytes + length);
    out.insert (out.end(), html.begin() + (std::ptrdiff_t) at, html.end());
    return out;
}
} // namespace morlex
