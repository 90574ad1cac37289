// Pictures of the pages for a person to look at (tests/pages/out/); the only checks here are
// layout facts a picture would show wrong: the bar's parts fit and nothing overlaps.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridgeScript, browserAndServer, packagedRoutes } from './harness.js';

const OUT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'out');
const LONG_TITLE = 'Call detail records for trunk group "Frankfurt carrier interconnect 4" between 1 and 31 December, '
  + 'filtered by answered international calls with a duration above thirty seconds | Kestrava Zozavo';

describe('screenshots', () => {
  const shared = browserAndServer(packagedRoutes());

  before(() => {
    mkdirSync(OUT, { recursive: true });
  });

  async function titleBar(width, prepare) {
    const context = await shared.browser.newContext({ viewport: { width, height: 36 } });
    await context.addInitScript(bridgeScript('linux', 'reject'));
    const page = await context.newPage();
    await page.goto(shared.server.origin + '/titlebar.html');
    await prepare(page);
    return { page, close: () => context.close() };
  }
  const hook = (page, call) => page.evaluate('window.__kv && __kv.' + call);
  const box = (page, selector) => page.locator(selector).boundingBox();

  for (const width of [1440, 1024]) {
    test(`title bar at ${width} px`, async () => {
      const shots = [
        ['title', (p) => hook(p, 'title("Live calls | Kestrava Zozavo")')],
        ['long-title', (p) => hook(p, `title(${JSON.stringify(LONG_TITLE)})`)],
        ['find', async (p) => { await hook(p, 'title("Live calls")'); await hook(p, 'openFind()'); await p.keyboard.type('trunk'); }],
        ['find-miss', async (p) => { await hook(p, 'openFind()'); await p.keyboard.type('zzyzx'); await hook(p, 'findResult(false)'); }],
        ['maximized-hover-close', async (p) => {
          await hook(p, 'title("Settings")');
          await hook(p, 'state({maximized:true})');
          await p.getByRole('button', { name: 'Close', exact: true }).hover();
        }],
      ];
      for (const [name, prepare] of shots) {
        const { page, close } = await titleBar(width, prepare);
        await page.screenshot({ path: path.join(OUT, `titlebar-${width}-${name}.png`) });
        // The drag area never pushes the window buttons out of the bar, whatever it holds.
        const controls = await box(page, '.controls');
        const drag = await box(page, '.drag');
        assert.equal(Math.round(controls.x + controls.width), width, name);
        assert.ok(drag.x + drag.width <= controls.x + 0.5, name);
        const title = await box(page, '#title');
        if (title) assert.ok(title.x + title.width <= controls.x + 0.5, name);
        await close();
      }
    });
  }

  test('connecting screen, connecting and offline', async () => {
    const context = await shared.browser.newContext({
      viewport: { width: 1440, height: 864 },
      userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 ROVivozuZeriroz/0.1.1',
      reducedMotion: 'reduce',
    });
    const page = await context.newPage();
    await page.goto(shared.server.origin + '/index.html');
    await page.screenshot({ path: path.join(OUT, 'connecting-1440.png') });
    await page.evaluate('window.__kvHealth && window.__kvHealth(false)');
    await page.screenshot({ path: path.join(OUT, 'connecting-1440-offline.png') });
    await page.setViewportSize({ width: 640, height: 480 });
    await page.screenshot({ path: path.join(OUT, 'connecting-640-offline.png') });
    await context.close();
  });
});
