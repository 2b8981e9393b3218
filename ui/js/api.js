// The page's only way to the back end: the shell's bridge inside the
// application, the sample back end in a plain browser.

const bridge = globalThis.__BRIDGE__;

export const isApp = Boolean(bridge);

let mock = null;

async function loadMock() {
  if (!mock) mock = await import('./mock.js');
  return mock;
}

export function invoke(command, args = {}) {
  if (bridge) return bridge.core.invoke(command, args);
  return loadMock().then((m) => m.invoke(command, args));
}

// Gives the function that ends the subscription; its `ready` settles once
// the handler receives the events.
export function listen(event, handler) {
  const subscription = bridge
    ? Promise.resolve(bridge.event.listen(event, (record) => handler(record.payload)))
    : loadMock().then((m) => m.listen(event, handler));
  subscription.catch((err) => console.error(err));
  const unlisten = () => subscription.then((end) => end());
  unlisten.ready = subscription.then(
    () => undefined,
    () => undefined,
  );
  return unlisten;
}
