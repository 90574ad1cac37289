// The content security policy of each packaged page, as WebKitGTK enforces the header the
// program sends with it: the page's own inline script runs under its hash, nothing else runs
// inline, and scripts, images, connections, base, forms, frames and objects reach only what the
// policy names.
// run: /index.html
// run: /titlebar.html
'use strict';
{
  const { test, equal, deepEqual, ok, until, violations } = kvtest;
  const foreign = 'https://foreign.invalid';
  const violated = (directive) =>
    until(() => violations().some((v) => v.directive === directive), `a ${directive} violation`);
  const hook = location.pathname === '/index.html' ? '__kvHealth' : '__kv';

  test("the page's one inline script ran under its hash, without a violation", async () => {
    deepEqual([...document.scripts].map((s) => s.src), ['']);
    equal(typeof window[hook] === 'undefined', false, hook);
    deepEqual(violations(), []);
  });

  test('an inline script the page did not carry does not run', async () => {
    const script = document.createElement('script');
    script.textContent = 'window.__injected = 1;';
    document.head.append(script);
    await violated('script-src-elem');
    equal(window.__injected, undefined);
  });

  test('inline styles apply', async () => {
    const probe = document.createElement('span');
    probe.id = 'kv-probe';
    probe.setAttribute('style', 'color: rgb(1, 2, 3)');
    const sheet = document.createElement('style');
    sheet.textContent = '#kv-probe { background-color: rgb(4, 5, 6); }';
    document.head.append(sheet);
    document.body.append(probe);
    const style = getComputedStyle(probe);
    deepEqual([style.color, style.backgroundColor], ['rgb(1, 2, 3)', 'rgb(4, 5, 6)']);
    probe.remove();
    sheet.remove();
  });

  test('foreign scripts, base, forms, frames and objects are refused', async () => {
    const script = document.createElement('script');
    script.src = foreign + '/x.js';
    document.head.append(script);
    await violated('script-src-elem');

    const base = document.createElement('base');
    base.href = 'https://evil.example/';
    document.head.append(base);
    await violated('base-uri');
    equal(document.baseURI.startsWith('https://evil.example'), false, 'the base address');

    const form = document.createElement('form');
    form.method = 'post';
    form.action = foreign + '/submitted';
    document.body.append(form);
    form.submit();
    await violated('form-action');

    const frame = document.createElement('iframe');
    frame.src = '/logo.png';
    document.body.append(frame);
    await violated('frame-src');

    const object = document.createElement('object');
    object.type = 'image/png';
    object.data = '/logo.png';
    document.body.append(object);
    await violated('object-src');
  });

  test("images only from the page's origin and data:", async () => {
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('loaded');
      img.onerror = () => resolve('refused');
      img.src = src;
    });
    equal(await load('/logo.png'), 'loaded', 'the page origin');
    const bytes = new Uint8Array(await (await fetch('/logo.png')).arrayBuffer());
    const data = 'data:image/png;base64,' + btoa(String.fromCharCode(...bytes));
    equal(await load(data), 'loaded', 'data:');
    equal(await load(foreign + '/x.png'), 'refused', 'another origin');
    await violated('img-src');
  });

  test("connections only to the page's origin and the console", async () => {
    equal(await fetch('/logo.png').then((r) => r.status), 200, 'the page origin');
    equal(await fetch(foreign + '/x').then(() => 'answered', (e) => e.name), 'TypeError', 'another origin');
    await violated('connect-src');
    // Nothing answers for the console here: the request fails, but the policy lets it go.
    await fetch(window.__kvtest_console + '/api/v1/health').catch(() => {});
    const refused = violations().filter((v) => v.directive === 'connect-src').map((v) => v.blocked);
    equal(refused.some((b) => b.startsWith(window.__kvtest_console)), false, refused.join(', '));
    ok(refused.some((b) => b.startsWith(foreign)), refused.join(', '));
    const socket = await new Promise((resolve) => {
      try {
        const ws = new WebSocket('wss://foreign.invalid/socket');
        ws.onerror = () => resolve('refused');
        ws.onopen = () => resolve('open');
      } catch {
        resolve('refused');
      }
    });
    equal(socket, 'refused', 'a socket to another origin');
  });
}
