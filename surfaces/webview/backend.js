// The bridge of a page the page server serves: window.__JUCE__.backend over the server's own
// address. The server puts it into each page ahead of the page's own scripts; kept small and
// dependency-free, it must run first and in any engine.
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
