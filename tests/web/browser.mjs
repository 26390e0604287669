// Headless Chromium driven over the DevTools protocol on a pipe (no WebSocket, no npm package):
// the browser reads commands from fd 3 and writes answers and events to fd 4, each message
// JSON followed by a NUL byte.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function launchBrowser({ executable = process.env.CHROMIUM || '/usr/bin/chromium' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'dotw-chromium-'));
  const args = [
    '--headless', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-extensions', '--mute-audio', '--disable-dev-shm-usage', '--remote-debugging-pipe',
    `--user-data-dir=${profile}`, 'about:blank',
  ];
  // The sandbox cannot start as root; everyone else keeps it.
  if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
  const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
  const toBrowser = child.stdio[3];
  const fromBrowser = child.stdio[4];

  let nextId = 1;
  const pending = new Map();
  const listeners = new Set();
  let buffered = Buffer.alloc(0);
  let exited = null;
  const exitPromise = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = `chromium exited (${code ?? signal}): ${stderr.trim().split('\n').slice(-3).join(' | ')}`;
    for (const { reject } of pending.values()) reject(new Error(exited));
    pending.clear();
    resolve();
  }));
  fromBrowser.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    let end;
    while ((end = buffered.indexOf(0)) >= 0) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      if (message.id !== undefined && pending.has(message.id)) {
        const { resolve, reject, method } = pending.get(message.id);
        pending.delete(message.id);
        if (message.error) reject(new Error(`${method}: ${message.error.message}`));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of listeners) listener(message);
      }
    }
  });

  function send(method, params = {}, sessionId) {
    if (exited) return Promise.reject(new Error(exited));
    const id = nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject, method });
      toBrowser.write(JSON.stringify(message) + '\0');
    });
  }

  // Resolves with the first event of `method` (in `sessionId`) that `accept` takes.
  function waitForEvent(method, { sessionId, accept = () => true, timeoutMs = 30000 } = {}) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        listeners.delete(listener);
        reject(new Error(`no ${method} within ${timeoutMs} ms`));
      }, timeoutMs);
      const listener = (m) => {
        if (m.method === method && (!sessionId || m.sessionId === sessionId) && accept(m.params)) {
          clearTimeout(timer);
          listeners.delete(listener);
          resolve(m.params);
        }
      };
      listeners.add(listener);
    });
  }

  async function newPage() {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const page = {
      sessionId,
      send: (method, params) => send(method, params, sessionId),
      waitForEvent: (method, options = {}) => waitForEvent(method, { ...options, sessionId }),
      // Evaluates an expression (awaiting a promise) and returns its JSON value.
      async evaluate(expression) {
        const r = await send('Runtime.evaluate',
          { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (r.exceptionDetails) {
          const d = r.exceptionDetails;
          throw new Error(`in page: ${d.exception?.description || d.text}`);
        }
        return r.result.value;
      },
      // Polls `expression` until it is truthy; returns its value.
      async waitFor(expression, { timeoutMs = 30000, what = expression } = {}) {
        const until = Date.now() + timeoutMs;
        for (;;) {
          const v = await page.evaluate(expression);
          if (v) return v;
          if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
          await new Promise((r) => setTimeout(r, 50));
        }
      },
      async goto(url) {
        const loaded = page.waitForEvent('Page.loadEventFired');
        const r = await page.send('Page.navigate', { url });
        if (r.errorText) throw new Error(`cannot open ${url}: ${r.errorText}`);
        await loaded;
      },
    };
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    return page;
  }

  async function close() {
    if (!exited) {
      send('Browser.close').catch(() => {});
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exitPromise;
      clearTimeout(timer);
    }
    rmSync(profile, { recursive: true, force: true });
  }

  await send('Browser.getVersion');
  const onEvent = (listener) => listeners.add(listener);
  const offEvent = (listener) => listeners.delete(listener);
  return { send, waitForEvent, onEvent, offEvent, newPage, close, get stderr() { return stderr; } };
}
