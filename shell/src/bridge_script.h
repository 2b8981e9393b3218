/*
 * Installs a frozen window.__BRIDGE__ with core.invoke and event.listen, unless one is already
 * there or the pixmill message handler is absent. invoke JSON-encodes {cmd, args}, posts it, and
 * parses the reply as JSON; a failure rejects with plain text. listen registers with the back end
 * first and keeps the handler locally only once that resolves, so events delivered earlier reach
 * it not. The back end pushes batches of [event, payload] pairs through
 * window.__PIXMILL_DELIVER__.
 */
#pragma once

// The page side of the bridge, injected at document start into every page.

namespace pixmill::shell {

// Delivery walks a copy of the listener map, so a handler may unlisten during delivery; a handler
// that throws is logged and the rest still run. Listener ids grow from 1, and an id is used up
// even when listen fails.
inline constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__BRIDGE__ || !window.webkit || !window.webkit.messageHandlers.pixmill) return;
  const channel = window.webkit.messageHandlers.pixmill;

  function invoke(command, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    // Failures reach the caller as the plain text the back end sent.
    return channel.postMessage(message).then(
      (answer) => JSON.parse(answer),
      (error) => { throw error && typeof error.message === "string" ? error.message : String(error); });
  }

  const listeners = new Map();
  let nextId = 1;

  function listen(event, handler) {
    const name = String(event);
    const id = nextId++;
    return invoke("plugin:event|listen", { event: name, handler: id }).then(() => {
      listeners.set(id, { event: name, handler });
      return () => {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: name, eventId: id });
      };
    });
  }

  function deliver(batch) {
    for (const [event, payload] of batch) {
      for (const [id, entry] of Array.from(listeners)) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, id, payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  }

  Object.defineProperty(window, "__PIXMILL_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__BRIDGE__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
    }),
  });
})();
)JS";

}  // namespace pixmill::shell
