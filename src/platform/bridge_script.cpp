// The page's side of the bridge, put into the top frame of our page before its own scripts:
//   orvy.call(op, ...args)  -> Promise of the result; a failure is an Error whose message is
//                              the error's text and whose cause holds the service's fields
//   orvy.on(name, fn)       -> subscribes fn(value) to an event; returns the unsubscribe
// Events arrive in batches through __orvyDispatch, as JSON text (data, never code).
namespace orvy::platform::gtk {

extern const char kBridgeScript[];
const char kBridgeScript[] = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.orvy;
  if (!handler || window.orvy) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();

  const call = (op, ...args) =>
    post(JSON.stringify({ op, args })).then((text) => {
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
  Object.defineProperty(window, '__orvyDispatch', { value: dispatch });
})();
)js";

}  // namespace orvy::platform::gtk
