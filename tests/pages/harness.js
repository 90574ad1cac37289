// Shared set-up of the page tests: the pages served as the program serves them (bytes and
// Content-Security-Policy from the build's kv_served_pages), Debian's Chromium driven by
// playwright-core, and a fake command bridge that records every call.
import { chromium } from 'playwright-core';
import { after, before } from 'node:test';
import { accessSync, constants, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';

const servedDir = process.env.KV_SERVED_PAGES;
if (!servedDir) throw new Error('KV_SERVED_PAGES is not set: run the page tests through run.sh');

export const manifest = JSON.parse(readFileSync(path.join(servedDir, 'manifest.json'), 'utf8'));
export const consoleOrigin = manifest.console_origin;
export const startAddress = consoleOrigin + '/desktop/login?next=/dashboard/vizizo';

export function asset(name) {
  const entry = manifest.assets.find((a) => a.path === '/' + name);
  if (!entry) throw new Error(`the build serves no ${name}`);
  return { ...entry, body: readFileSync(path.join(servedDir, entry.file)) };
}

function findChromium() {
  const dirs = (process.env.PATH || '').split(path.delimiter).filter(Boolean);
  for (const name of ['chromium', 'chromium-browser']) {
    for (const dir of dirs) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  return '/usr/bin/chromium';
}

export async function launch() {
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// A local HTTP server. `routes` maps a path to { body, mime, csp }; every request is logged.
export async function serve(routes) {
  const log = [];
  // Long addresses in `next` must reach the page, so headers may be large.
  const server = createServer({ maxHeaderSize: 1 << 20 }, (req, res) => {
    const url = new URL(req.url, 'http://x');
    log.push({ method: req.method, path: url.pathname });
    const route = routes[url.pathname];
    if (!route) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = { 'Content-Type': route.mime, 'Cache-Control': 'no-store' };
    if (route.csp) headers['Content-Security-Policy'] = route.csp;
    res.writeHead(200, headers);
    res.end(route.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, log, close: () => new Promise((resolve) => server.close(resolve)) };
}

// For the enclosing describe: one browser and one server of `routes` for all its tests, both
// closed after them. Read `.browser` and `.server` of the result inside hooks and tests.
export function browserAndServer(routes) {
  const shared = {};
  before(async () => {
    shared.browser = await launch();
    shared.server = await serve(routes);
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// The packaged pages under their own paths, as the program serves them.
export function packagedRoutes() {
  const routes = {};
  for (const entry of manifest.assets) routes[entry.path] = asset(entry.path.slice(1));
  return routes;
}

// The bridge as the framework offers it to the title-bar page, recording each call. `mode`:
// "reject" (every call refused, as the native side may), "throw" (invoke throws) or "none".
export function bridgeScript(os, mode) {
  return `
    window.__KV_OS = ${JSON.stringify(os)};
    window.__calls = [];
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', function (e) {
      window.__violations.push(e.effectiveDirective);
    });
    if (${JSON.stringify(mode)} !== 'none') {
      window.__KV_IPC = {
        invoke: function (command, args) {
          window.__calls.push({ command: command, args: JSON.parse(JSON.stringify(args)) });
          if (${JSON.stringify(mode)} === 'throw') throw new Error('bridge unavailable');
          if (${JSON.stringify(mode)} === 'accept') return Promise.resolve(null);
          return Promise.reject(new Error('command ' + command + ' not allowed'));
        }
      };
    }`;
}

// Collects page errors (an unhandled rejection of a bridge call shows up here too).
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}
