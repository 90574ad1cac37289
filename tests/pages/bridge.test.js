// The GTK backend's page-side command bridge, against a fake of WebKit's script-message
// handler: what it posts, how it hands back replies and refusals, and the title bar's calls
// going through it.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { browserAndServer, packagedRoutes, watchErrors } from './harness.js';

const bridgeJs = readFileSync(new URL('../../platform/gtk/scripts/bridge.js', import.meta.url), 'utf8');

// WebKit's handler with reply: postMessage returns a promise of the native reply. Each message
// is recorded; `window.__reply(message)` decides the outcome ({ value } or { error }).
const fakeHandler = `
  window.__posted = [];
  window.__reply = function () { return { value: null }; };
  window.webkit = { messageHandlers: { kvipc: { postMessage: function (message) {
    window.__posted.push(JSON.parse(JSON.stringify(message)));
    var reply = window.__reply(message);
    return 'error' in reply ? Promise.reject(reply.error) : Promise.resolve(reply.value);
  } } } };`;

describe('command bridge', () => {
  let context, page, errors;

  const shared = browserAndServer({ ...packagedRoutes(), '/blank.html': { body: '<!doctype html><title>blank</title>', mime: 'text/html' } });
  afterEach(async () => {
    assert.deepEqual(errors, []);
    await context.close();
  });

  async function open(pagePath, { handler = true } = {}) {
    context = await shared.browser.newContext({ viewport: { width: 1440, height: 36 } });
    if (handler) await context.addInitScript(fakeHandler);
    await context.addInitScript(bridgeJs);
    page = await context.newPage();
    errors = watchErrors(page);
    await page.goto(shared.server.origin + pagePath);
  }
  // One call, settled: { value } or { error }, plus what reached the handler.
  const call = (reply, ...args) => page.evaluate(([replyJs, callArgs]) => {
    window.__posted = [];
    window.__reply = new Function('message', replyJs);
    return window.__KV_IPC.invoke(...callArgs).then(
      (value) => ({ value, posted: window.__posted }),
      (error) => ({ error, posted: window.__posted }));
  }, [reply, args]);

  test('a call posts {cmd, args} and resolves with the reply', async () => {
    await open('/blank.html');
    const cases = [
      [['titlebar_menu', { menu: 'file', x: 4 }], { cmd: 'titlebar_menu', args: { menu: 'file', x: 4 } }],
      [['window|start_dragging'], { cmd: 'window|start_dragging', args: {} }],
      [['find', undefined], { cmd: 'find', args: {} }],
      [[7, { a: [1] }], { cmd: '7', args: { a: [1] } }],
    ];
    for (const [args, posted] of cases) {
      const result = await call('return { value: { echo: message.cmd, n: 3 } };', ...args);
      assert.deepEqual(result, { value: { echo: posted.cmd, n: 3 }, posted: [posted] }, String(args[0]));
    }
  });

  test('a refusal rejects with the native error text itself', async () => {
    await open('/blank.html');
    assert.deepEqual(await call("return { error: new Error('command ' + message.cmd + ' not allowed') };", 'quit'),
      { error: 'command quit not allowed', posted: [{ cmd: 'quit', args: {} }] });
    // Anything other than an Error is handed on unchanged.
    assert.deepEqual(await call("return { error: 'plain text' };", 'quit'),
      { error: 'plain text', posted: [{ cmd: 'quit', args: {} }] });
  });

  test('without the message handler every call is refused; the page cannot replace the bridge', async () => {
    await open('/blank.html', { handler: false });
    assert.deepEqual(await page.evaluate(() => window.__KV_IPC.invoke('quit').catch((e) => e)),
      'the command bridge is unavailable');
    const replaced = await page.evaluate(() => {
      const before = window.__KV_IPC;
      try { window.__KV_IPC = { invoke: () => 'fake' }; } catch { /* strict pages throw */ }
      try { window.__KV_IPC.invoke = () => 'fake'; } catch { /* frozen */ }
      const result = window.__KV_IPC.invoke('quit');
      result.catch(() => {});
      return window.__KV_IPC === before && result !== 'fake';
    });
    assert.equal(replaced, true);
  });

  test("the title bar's calls go through the bridge, and refusals stay quiet", async () => {
    await open('/titlebar.html');
    await page.evaluate(() => {
      window.__reply = (m) => ({ error: new Error('command ' + m.cmd + ' not allowed') });
    });
    const file = page.locator('#menus button[data-menu="file"]');
    const box = await file.boundingBox();
    await file.click();
    const drag = await page.locator('.drag').boundingBox();
    await page.mouse.click(drag.x + drag.width - 20, drag.y + drag.height / 2);
    const posted = await page.evaluate(() => window.__posted);
    assert.equal(posted.length, 2);
    const { titles, ...menu } = posted[0].args;
    assert.deepEqual({ cmd: posted[0].cmd, args: menu },
                     { cmd: 'titlebar_menu', args: { menu: 'file', x: box.x, y: box.y + box.height + 4, viewportWidth: 1440 } });
    assert.deepEqual(titles.map((t) => t.menu), ['file', 'edit', 'view', 'go', 'help']);
    assert.deepEqual(posted[1], { cmd: 'window|start_dragging', args: {} });
  });
});
