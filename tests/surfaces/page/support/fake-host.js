// Stands in for the plug-in's web view: window.__JUCE__ with the framework's native-function
// protocol, answering every native from window.__host, a table the test fills.
(() => {
  const listeners = new Map();
  const host = {
    state: null,          // the WindowState the rack would build now
    tools: {},            // tool name -> an envelope, or a list of envelopes answered in turn
    natives: {},          // native name -> an answer, or a list of answers answered in turn
    held: new Set(),      // native names whose answers never come
    hold: null,           // (name, params) => true for a call whose answer waits for release()
    waiting: [],          // the calls hold kept back, answered by release()
    calls: [],            // every native the page invoked, in order: {name, params}
    release(which = () => true) {
      const now = host.waiting.filter((p) => which(p.name, p.params));
      host.waiting = host.waiting.filter((p) => !now.includes(p));
      now.forEach(reply);
    },
  };
  const take = (table, name, otherwise) => {
    if (!(name in table)) return otherwise;
    const entry = table[name];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  };
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  function answer(name, params) {
    if (name === 'state') {
      if ('state' in host.natives) return take(host.natives, 'state');
      const doc = copy(host.state);
      if (doc && doc.chat && typeof params[0] === 'number' && doc.chat.rev !== undefined && doc.chat.rev === params[0]) {
        doc.chat = { rev: doc.chat.rev, unchanged: true };
      }
      return doc;
    }
    if (name === 'call') {
      const tool = String(params[0]);
      return copy(take(host.tools, tool, { ok: true, result: {} }));
    }
    return copy(take(host.natives, name, { ok: true }));
  }
  function reply(payload) {
    const result = answer(payload.name, payload.params);
    setTimeout(() => {
      for (const fn of listeners.get('__juce__complete') || []) fn({ promiseId: payload.resultId, result });
    }, 0);
  }
  window.__host = host;
  window.__JUCE__ = {
    backend: {
      addEventListener(name, fn) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(fn);
      },
      emitEvent(name, payload) {
        if (name !== '__juce__invoke') return;
        host.calls.push({ name: payload.name, params: copy(payload.params) });
        if (host.held.has(payload.name)) return;
        if (host.hold && host.hold(payload.name, payload.params)) { host.waiting.push(payload); return; }
        reply(payload);
      },
    },
  };
})();
