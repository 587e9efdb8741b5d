// The page's side of the bridge, put into the top frame of our page before its own scripts:
//   orvy.call(op, ...args)  -> Promise of the result; a failure is an Error whose message is
//                              the error's text and whose cause holds the service's fields
//   orvy.on(name, fn)       -> subscribes fn(value) to an event; returns the unsubscribe
// Events arrive in batches, as JSON text (data, never code), each the answer to the page's
// request for the next.
namespace orvy::platform::gtk {

extern const char kBridgeScript[];
const char kBridgeScript[] = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.orvy;
  if (!handler || window.orvy) return;
  const listeners = new Map();

  // The native side answers through the reply's error message, marked (see PageAsk); any
  // other outcome is a failure of the message itself.
  const mark = 'orvy:';
  const ask = (target, message) => target.postMessage(message).then(
    () => { throw new Error('the native side answered without text'); },
    (e) => {
      const m = e && e.message;
      if (typeof m === 'string' && m.startsWith(mark)) return m.slice(mark.length);
      throw e;
    });

  const call = (op, ...args) =>
    ask(handler, JSON.stringify({ op, args })).then((text) => {
      const reply = JSON.parse(text);
      if (reply.error) {
        const err = new Error(reply.error.message);
        if (reply.error.cause) err.cause = reply.error.cause;
        throw err;
      }
      return reply.result;
    });

  const on = (name, fn) => {
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    set.add(fn);
    return () => { set.delete(fn); };
  };

  const dispatch = (batch) => {
    for (const [name, value] of JSON.parse(batch)) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const fn of [...set]) {
        try { fn(value); } catch (e) { console.error(e); }
      }
    }
  };

  Object.defineProperty(window, 'orvy', { value: Object.freeze({ call, on }) });

  // The next batch is asked for once the last one is handed out. A failed request (the page
  // is going away) is tried again later, in case the page stays.
  const events = handlers.orvyEvents;
  const next = () => ask(events, 'next').then((batch) => {
    try { dispatch(batch); } finally { next(); }
  }, () => { setTimeout(next, 1000); });
  if (events) next();
})();
)js";

}  // namespace orvy::platform::gtk
