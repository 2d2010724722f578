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
  // A call the server turned away for now (503), or whose connection went before it was
  // answered, is sent again for this long; then its promise is answered with the error. Once
  // the server hands a call on it always answers the POST (with the answer, or 202 when the
  // answer comes later), so one it let go unanswered was never handed on and sending it again
  // does not run a call twice.
  var RETRY_MS = 10000;
  function answerWith(payload, error) {
    dispatch('__juce__complete', { promiseId: payload.resultId, result: { ok: false, error: error } });
  }
  function post(payload, since, wait) {
    var again = function () {
      if (Date.now() - since + wait > RETRY_MS) return answerWith(payload, 'the rack could not be reached');
      setTimeout(function () { post(payload, since, Math.min(wait * 2, 1000)); }, wait);
    };
    fetch(base + '__juce__/invoke', {
      method: 'POST', cache: 'no-store', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(payload)
    }).then(function (answer) {
      // A call answered at once comes back in its own answer; a later one by the long poll.
      if (answer.status === 200) {
        return answer.json().then(function (events) {
          events.forEach(function (e) { dispatch(e.name, e.payload); });
        }, function () { answerWith(payload, 'the rack\'s answer was cut off'); });
      }
      if (answer.status === 202) return;
      if (answer.status === 503) return again();
      answerWith(payload, answer.status === 403 ? 'the rack window has closed' : 'the rack refused the call (' + answer.status + ')');
    }, again);
  }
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
      post(payload, Date.now(), 100);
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
