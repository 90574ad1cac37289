// The content security policy as the build delivers it with each packaged page.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { asset, browserAndServer, consoleOrigin, packagedRoutes, serve } from './harness.js';

const PAGES = ['index.html', 'titlebar.html'];

// The title-bar page with a change, served with the title-bar page's own policy.
function variant(change) {
  const page = asset('titlebar.html');
  return { ...page, body: Buffer.from(change(page.body.toString('utf8')), 'utf8') };
}

describe('content security policy', () => {
  let foreign, context, page;

  const shared = browserAndServer({
    ...packagedRoutes(),
    '/variant/extra-script.html': variant((t) => t.replace('</body>', '<script>window.__extra = 1;</script></body>')),
    '/variant/changed-script.html': variant((t) => t.replace("'use strict';", "'use strict'; ")),
  });
  before(async () => {
    // Another origin, which the pages must not reach.
    foreign = await serve({ '/x.png': asset('logo.png'), '/x.js': { body: 'window.__foreign = 1;', mime: 'text/javascript' } });
  });
  after(async () => {
    await foreign.close();
  });
  afterEach(async () => {
    await context?.close();
    context = undefined;
  });

  async function open(path) {
    context = await shared.browser.newContext();
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective));
    });
    // The console origin answers (and allows the page to read it), standing in for the console.
    await context.route(consoleOrigin + '/**', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: '{"success":true}',
      headers: { 'Access-Control-Allow-Origin': '*' },
    }));
    page = await context.newPage();
    await page.goto(shared.server.origin + path);
  }
  const violated = (directive) => page.waitForFunction((d) => window.__violations.includes(d), directive);

  test('the build wrote the console origin into the connecting screen', () => {
    assert.equal(asset('index.html').body.includes('__KV_CONSOLE_ORIGIN__'), false);
    assert.equal(asset('index.html').body.includes(`'${consoleOrigin}'`), true);
  });

  for (const [name, hook] of [['index.html', '__kvHealth'], ['titlebar.html', '__kv']]) {
    test(`${name} carries one inline script, which runs under its hash`, async () => {
      await open('/' + name);
      assert.deepEqual(await page.evaluate(() => [...document.scripts].map((s) => s.src)), ['']);
      assert.notEqual(await page.evaluate((h) => typeof window[h], hook), 'undefined');
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
    });
  }

  test('an inline script without its hash is blocked', async () => {
    await open('/variant/extra-script.html');
    await violated('script-src-elem');
    assert.equal(await page.evaluate(() => window.__extra), undefined);
    assert.equal(await page.evaluate(() => typeof window.__kv), 'object');
    await context.close();
    await open('/variant/changed-script.html');
    await violated('script-src-elem');
    assert.equal(await page.evaluate(() => typeof window.__kv), 'undefined');
  });

  for (const name of PAGES) {
    test(`${name}: inline styles apply; foreign scripts, base, forms, frames and objects are refused`, async () => {
      await open('/' + name);
      assert.deepEqual(await page.evaluate(() => {
        const probe = document.createElement('span');
        probe.id = 'kv-probe';
        probe.setAttribute('style', 'color: rgb(1, 2, 3)');
        const sheet = document.createElement('style');
        sheet.textContent = '#kv-probe { background-color: rgb(4, 5, 6); }';
        document.head.append(sheet);
        document.body.append(probe);
        const style = getComputedStyle(probe);
        return [style.color, style.backgroundColor];
      }), ['rgb(1, 2, 3)', 'rgb(4, 5, 6)']);
      assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');

      await page.evaluate((origin) => {
        const script = document.createElement('script');
        script.src = origin + '/x.js';
        document.head.append(script);
      }, foreign.origin);
      await violated('script-src-elem');

      await page.evaluate(() => {
        const base = document.createElement('base');
        base.href = 'https://evil.example/';
        document.head.append(base);
      });
      await violated('base-uri');

      await page.evaluate((origin) => {
        const form = document.createElement('form');
        form.method = 'post';
        form.action = origin + '/submitted';
        document.body.append(form);
        form.submit();
      }, shared.server.origin);
      await violated('form-action');

      await page.evaluate(() => {
        const frame = document.createElement('iframe');
        frame.src = '/logo.png';
        document.body.append(frame);
      });
      await violated('frame-src');

      await page.evaluate(() => {
        const object = document.createElement('object');
        object.type = 'image/png';
        object.data = '/logo.png';
        document.body.append(object);
      });
      await violated('object-src');

      assert.equal(shared.server.log.some((r) => r.path === '/submitted'), false);
      assert.equal(foreign.log.length, 0);
      assert.equal(await page.evaluate(() => window.__foreign), undefined);
    });

    test(`${name} does not show inside a frame of another page`, async () => {
      const outer = await serve({ '/outer.html': { body: `<iframe src="${shared.server.origin}/${name}"></iframe>`, mime: 'text/html' } });
      try {
        context = await shared.browser.newContext();
        page = await context.newPage();
        await page.goto(outer.origin + '/outer.html');
        await page.waitForFunction(() => document.querySelector('iframe').contentWindow !== null);
        await page.waitForTimeout(500);
        const framed = page.frames().find((f) => f !== page.mainFrame());
        assert.notEqual(framed, undefined);
        // The engine shows its own error document instead of the page.
        assert.notEqual(framed.url(), `${shared.server.origin}/${name}`);
      } finally {
        await outer.close();
      }
    });

    test(`${name}: images only from the page's origin and data:, connections only to its origin and the console`, async () => {
      await open('/' + name);
      const load = (src) => page.evaluate((s) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('refused');
        img.src = s;
      }), src);
      assert.equal(await load('/logo.png'), 'loaded');
      assert.equal(await load('data:image/png;base64,' + asset('logo.png').body.toString('base64')), 'loaded');
      assert.equal(await load(foreign.origin + '/x.png'), 'refused');
      await violated('img-src');

      const connect = (url) => page.evaluate((u) => fetch(u).then((r) => r.status, (e) => e.name), url);
      assert.equal(await connect('/logo.png'), 200);
      assert.equal(await connect(consoleOrigin + '/api/v1/health'), 200);
      assert.equal(await connect(foreign.origin + '/x.png'), 'TypeError');
      assert.equal(await page.evaluate((origin) => new Promise((resolve) => {
        try {
          const socket = new WebSocket(origin.replace('http', 'ws') + '/socket');
          socket.onerror = () => resolve('refused');
          socket.onopen = () => resolve('open');
        } catch (e) {
          resolve('refused');
        }
      }), foreign.origin), 'refused');
      assert.deepEqual(await page.evaluate(() => window.__violations.filter((d) => d !== 'connect-src')), ['img-src']);
      assert.equal(foreign.log.length, 0);
    });
  }
});
