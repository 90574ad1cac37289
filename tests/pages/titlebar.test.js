// The title-bar page: what it sends for each click and key, the drag area, the resize strips,
// the find bar, and the hooks the native side calls.
import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bridgeScript, browserAndServer, packagedRoutes, watchErrors } from './harness.js';

const MENUS = [['file', 'File'], ['edit', 'Edit'], ['view', 'View'], ['go', 'Go'], ['help', 'Help']];
const WIDTH = 1440;

describe('title bar', () => {
  let context, page, errors;

  const shared = browserAndServer(packagedRoutes());
  afterEach(async () => {
    // Every call was refused by the fake bridge: none of the refusals may surface.
    assert.deepEqual(errors, []);
    await context.close();
  });

  async function open({ os = 'linux', bridge = 'reject', frozen = false } = {}) {
    context = await shared.browser.newContext({ viewport: { width: WIDTH, height: 36 } });
    await context.addInitScript(bridgeScript(os, bridge));
    page = await context.newPage();
    errors = watchErrors(page);
    if (frozen) {
      const t = new Date('2026-12-18T09:00:00Z');
      await page.clock.install({ time: t });
      await page.clock.pauseAt(new Date(t.getTime() + 1000));
    }
    await page.goto(shared.server.origin + '/titlebar.html');
  }
  // The calls sent since the last look.
  const sent = () => page.evaluate(() => window.__calls.splice(0));
  // A hook call exactly as the native side evaluates it.
  const hook = (call) => page.evaluate('window.__kv && __kv.' + call);
  const label = (name) => page.locator(`#menus button[data-menu="${name}"]`);
  const focusedMenu = () => page.evaluate(() => document.activeElement.getAttribute('data-menu'));
  // Every title's rectangle goes along, so that the native menus can behave as a menu bar's.
  const menuCall = async (name) => {
    const box = await label(name).boundingBox();
    const titles = [];
    for (const [menu] of MENUS) {
      const b = await label(menu).boundingBox();
      titles.push({ menu, x: b.x, y: b.y, width: b.width, height: b.height });
    }
    return { command: 'titlebar_menu', args: { menu: name, x: box.x, y: box.y + box.height + 4, viewportWidth: WIDTH, titles } };
  };
  const marked = () => page.evaluate(() =>
    Array.from(document.querySelectorAll('#menus button.open'), (e) => e.getAttribute('data-menu')));

  test('a click on each label opens its menu just under it, without taking the focus', async () => {
    await open({ bridge: 'accept' });
    for (const [name, text] of MENUS) {
      assert.equal(await label(name).textContent(), text);
      const expected = await menuCall(name);
      await label(name).click();
      assert.deepEqual(await sent(), [expected], name);
      assert.notEqual(await focusedMenu(), name);
      assert.deepEqual(await marked(), [name]);
    }
  });

  test('the open title stays marked until the menus close, and follows the menu shown', async () => {
    await open({ bridge: 'accept' });
    await label('file').click();
    assert.deepEqual(await marked(), ['file']);
    await hook('menuShown("edit")');
    assert.deepEqual(await marked(), ['edit']);
    for (const closed of ['""', 'null', '"tools"']) {
      await hook('menuShown("view")');
      await hook(`menuShown(${closed})`);
      assert.deepEqual(await marked(), [], closed);
    }
  });

  test('a menu the native side refuses leaves no title marked', async () => {
    for (const bridge of ['reject', 'throw', 'none']) {
      await open({ bridge });
      await label('go').click();
      await page.waitForFunction(() => document.querySelectorAll('#menus button.open').length === 0);
      assert.deepEqual(await marked(), [], bridge);
      assert.deepEqual(errors, []);
      await context.close();
    }
    await open();
  });

  test('the access keys are underlined while Alt is held, and not once a menu opens', async () => {
    await open({ bridge: 'accept' });
    const underlined = () => page.evaluate(() =>
      Array.from(document.querySelectorAll('#menus .mn'), (e) => getComputedStyle(e).textDecorationLine));
    const letters = () => page.evaluate(() => Array.from(document.querySelectorAll('#menus .mn'), (e) => e.textContent));
    assert.deepEqual(await letters(), ['F', 'E', 'V', 'G', 'H']);
    assert.deepEqual(await underlined(), ['none', 'none', 'none', 'none', 'none']);
    await hook('mnemonics(true)');
    assert.deepEqual(await underlined(), ['underline', 'underline', 'underline', 'underline', 'underline']);
    await hook('mnemonics(false)');
    assert.deepEqual(await underlined(), ['none', 'none', 'none', 'none', 'none']);
    await hook('mnemonics("yes")');
    assert.deepEqual(await underlined(), ['none', 'none', 'none', 'none', 'none']);
    await hook('mnemonics(true)');
    await hook('menuShown("file")');
    assert.deepEqual(await underlined(), ['none', 'none', 'none', 'none', 'none']);
  });

  test('the labels walk with the arrow keys, wrap around, open with Enter, Space and ArrowDown', async () => {
    await open();
    await hook('focusMenus()');
    assert.equal(await focusedMenu(), 'file');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focusedMenu(), 'help');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focusedMenu(), 'file');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focusedMenu(), 'edit');
    for (const key of ['Enter', 'Space', 'ArrowDown']) {
      await page.keyboard.press(key);
      assert.deepEqual(await sent(), [await menuCall('edit')], key);
    }
    await page.keyboard.press('Escape');
    assert.deepEqual(await sent(), [{ command: 'titlebar_action', args: { id: 'focus_main' } }]);
  });

  test('Alt with a menu letter opens that menu; Ctrl or Meta with it, or other letters, do nothing', async () => {
    await open();
    const cases = [
      ['Alt+f', 'file'], ['Alt+e', 'edit'], ['Alt+v', 'view'], ['Alt+g', 'go'], ['Alt+h', 'help'],
      ['Alt+Shift+V', 'view'],
      ['Control+Alt+v', null], ['Meta+Alt+v', null], ['v', null], ['Alt+x', null], ['Shift+V', null],
    ];
    for (const [keys, menu] of cases) {
      await page.keyboard.press(keys);
      assert.deepEqual(await sent(), menu ? [await menuCall(menu)] : [], keys);
    }
  });

  test('the window buttons send their actions and never start a drag', async () => {
    await open();
    const buttons = [['Minimise', 'minimize'], ['Maximise', 'toggle_maximize'], ['Close', 'close_tray']];
    for (const [name, id] of buttons) {
      await page.getByRole('button', { name, exact: true }).click();
      assert.deepEqual(await sent(), [{ command: 'titlebar_action', args: { id } }], name);
    }
  });

  test('a press on the bar, the mark, the drag area or the title moves the window; a double press maximises', async () => {
    await open();
    await hook('title("Live calls")');
    const dragBox = await page.locator('.drag').boundingBox();
    const titleBox = await page.locator('#title').boundingBox();
    const markBox = await page.locator('.mark').boundingBox();
    const points = [
      ['drag area', dragBox.x + dragBox.width - 20, 18],
      ['title text', titleBox.x + titleBox.width / 2, titleBox.y + titleBox.height / 2],
      ['mark', markBox.x + markBox.width / 2, 18],
      ['bar edge below the labels', markBox.x + markBox.width + 10, 34],
    ];
    for (const [name, x, y] of points) {
      await page.mouse.click(x, y);
      assert.deepEqual(await sent(), [{ command: 'window|start_dragging', args: {} }], name);
    }
    await page.mouse.click(dragBox.x + 200, 18, { button: 'right' });
    await page.mouse.click(dragBox.x + 200, 18, { button: 'middle' });
    assert.deepEqual(await sent(), []);
    await page.mouse.dblclick(dragBox.x + 200, 18);
    assert.deepEqual(await sent(), [
      { command: 'window|start_dragging', args: {} },
      { command: 'window|internal_toggle_maximize', args: {} },
    ]);
    await hook('openFind()');
    await page.locator('#find-q').click();
    assert.deepEqual(await sent(), []);
  });

  test('resize strips stay hidden on Linux', async () => {
    await open();
    for (const strip of ['.edge.n', '.edge.nw', '.edge.ne']) {
      assert.equal(await page.locator(strip).isVisible(), false, strip);
    }
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('os-linux')), true);
  });

  test('on Windows the top strips resize with the primary button and hide while maximised', async () => {
    await open({ os: 'windows' });
    const strips = [['North', 300, 1], ['NorthWest', 2, 2], ['NorthEast', WIDTH - 2, 2]];
    for (const [direction, x, y] of strips) {
      await page.mouse.move(x, y);
      await page.mouse.down({ button: 'right' });
      await page.mouse.up({ button: 'right' });
      assert.deepEqual(await sent(), [], direction + ' right button');
      await page.mouse.down();
      await page.mouse.up();
      assert.deepEqual(await sent(), [{ command: 'titlebar_resize', args: { direction } }], direction);
    }
    await hook('state({maximized:true})');
    assert.equal(await page.locator('.edge.n').isVisible(), false);
  });

  test('find: typing restarts, Enter and Shift+Enter move on, results mark the field', async () => {
    await open();
    const find = (query, backwards, restart) => ({ command: 'titlebar_find', args: { query, backwards, restart } });
    const field = page.locator('#find-q');
    const missMarked = () => field.evaluate((e) => e.classList.contains('miss'));

    await hook('title("Live calls")');
    await hook('openFind()');
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('finding')), true);
    assert.equal(await page.locator('#title').isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'find-q');
    // The arrow cursor holds over the field too, like everywhere else in the bar.
    assert.equal(await field.evaluate((e) => getComputedStyle(e).cursor), 'default');

    await page.keyboard.type('abc');
    assert.deepEqual(await sent(), [find('a', false, true), find('ab', false, true), find('abc', false, true)]);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Shift+Enter');
    await page.locator('#find-next').click();
    await page.locator('#find-prev').click();
    assert.deepEqual(await sent(), [find('abc', false, false), find('abc', true, false),
      find('abc', false, false), find('abc', true, false)]);

    await hook('findResult(false)');
    assert.equal(await missMarked(), true);
    assert.equal(await page.locator('#find-status').textContent(), 'No matches');
    await hook('findResult(true)');
    assert.equal(await missMarked(), false);
    assert.equal(await page.locator('#find-status').textContent(), '');
    // Where the match stands, as the native side words it; a miss still says so.
    await hook('findResult(true, "2 of 5")');
    assert.equal(await page.locator('#find-status').textContent(), '2 of 5');
    await hook('findResult(false, "2 of 5")');
    assert.equal(await page.locator('#find-status').textContent(), 'No matches');
    await hook('findResult(true, 7)');
    assert.equal(await page.locator('#find-status').textContent(), '');

    // Emptying the field clears the marking and sends nothing; the same query then restarts.
    await hook('findResult(false)');
    await field.fill('');
    assert.deepEqual(await sent(), []);
    assert.equal(await missMarked(), false);
    assert.equal(await page.locator('#find-status').textContent(), '');
    await field.fill('abc');
    assert.deepEqual(await sent(), [find('abc', false, true)]);

    // Escape closes, hands the keyboard back and forgets the last query.
    await hook('findResult(false)');
    await page.keyboard.press('Escape');
    assert.deepEqual(await sent(), [{ command: 'titlebar_action', args: { id: 'focus_main' } }]);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('finding')), false);
    assert.equal(await page.locator('#title').isVisible(), true);
    assert.equal(await missMarked(), false);
    assert.equal(await page.locator('#find-status').textContent(), '');

    await hook('openFind()');
    assert.deepEqual(await field.evaluate((e) => [e.value, e.selectionStart, e.selectionEnd]), ['abc', 0, 3]);
    await page.keyboard.press('Enter');
    assert.deepEqual(await sent(), [find('abc', false, true)]);

    await page.locator('#find-close').click();
    assert.deepEqual(await sent(), [{ command: 'titlebar_action', args: { id: 'focus_main' } }]);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('finding')), false);
  });

  test('the zoom level shows for a moment, each change starting its time again', async () => {
    await open({ frozen: true });
    const level = page.locator('#zoom-level');
    assert.equal(await level.isVisible(), false);
    await hook('zoomLevel("110%")');
    assert.equal(await level.isVisible(), true);
    assert.equal(await level.textContent(), '110%');
    await page.clock.runFor(1000);
    await hook('zoomLevel("<b>125%</b>")');
    assert.equal(await level.textContent(), '<b>125%</b>');
    await page.clock.runFor(1000);
    assert.equal(await level.isVisible(), true);
    await page.clock.runFor(500);
    assert.equal(await level.isVisible(), false);
  });

  test('the downloads indicator shows the running count and progress as text, and opens the list under it', async () => {
    await open();
    const button = page.locator('#downloads');
    const seen = async () => [await button.isVisible(), await page.locator('#downloads-count').isVisible(),
      await page.locator('#downloads-count').textContent(), await page.locator('#downloads-progress').textContent(),
      await button.getAttribute('aria-label')];
    assert.deepEqual(await seen(), [false, false, '', '', 'Downloads']);
    await hook('downloads({"shown":true,"active":2,"progress":"45%","label":"2 downloads running, 45%"})');
    assert.deepEqual(await seen(), [true, true, '2', '45%', '2 downloads running, 45%']);
    const box = await button.boundingBox();
    await button.click();
    assert.deepEqual(await sent(), [{ command: 'titlebar_menu',
      args: { menu: 'downloads', x: box.x, y: box.y + box.height + 4, viewportWidth: WIDTH } }]);
    // None running: the button stays for the finished ones, without count or progress.
    await hook('downloads({"shown":true,"active":0,"progress":"","label":"Downloads"})');
    assert.deepEqual(await seen(), [true, false, '', '', 'Downloads']);
    // Whatever arrives is shown as text, or not at all.
    await hook('downloads({"shown":true,"active":1,"progress":"<b>1.2 MB</b>","label":"x"})');
    assert.deepEqual(await seen(), [true, true, '1', '<b>1.2 MB</b>', 'x']);
    assert.equal(await page.locator('#downloads b').count(), 0);
    for (const call of ['downloads()', 'downloads(null)', 'downloads({"shown":"yes","active":3})']) {
      await hook(call);
      assert.deepEqual(await seen(), [false, false, '', '', 'Downloads'], call);
    }
  });

  test('a query is sent as typed, quotes, backslashes and markup included', async () => {
    await open();
    await hook('openFind()');
    const query = 'say "hi" \\ <b>x</b> \u2028 ok';
    await page.locator('#find-q').fill(query);
    assert.deepEqual(await sent(), [{ command: 'titlebar_find', args: { query, backwards: false, restart: true } }]);
  });

  test('titles lose the site suffix and the bare brand, and are shown as text', async () => {
    await open();
    const cases = [
      ['Live calls | Kestrava Zozavo', 'Live calls'],
      ['Kestrava', ''],
      ['KESTRAVA zozavo', ''],
      ['Trunks - kestrava anything at all', 'Trunks'],
      ['Routing \u2013 Kestrava', 'Routing'],
      ['Billing \u2014 Kestrava Zozavo', 'Billing'],
      ['Support \u00b7 Kestrava', 'Support'],
      ['Call-detail records', 'Call-detail records'],
      ['Kestrava Zozavo Marketplace', 'Kestrava Zozavo Marketplace'],
      ['  Settings  ', 'Settings'],
      ['<img src=x onerror=alert(1)> | Kestrava', '<img src=x onerror=alert(1)>'],
      ['', ''],
    ];
    for (const [title, shown] of cases) {
      await hook(`title(${JSON.stringify(title)})`);
      assert.equal(await page.locator('#title').textContent(), shown, title);
    }
    assert.equal(await page.locator('#title *').count(), 0);
    await hook('title()');
    assert.equal(await page.locator('#title').textContent(), '');
    await hook('title(42)');
    assert.equal(await page.locator('#title').textContent(), '42');
  });

  test('the state hook swaps the maximise icon and the button name', async () => {
    await open();
    const max = page.locator('#max');
    const shown = async () => [await page.locator('.max-i').isVisible(), await page.locator('.restore-i').isVisible(),
      await max.getAttribute('title'), await max.getAttribute('aria-label')];
    assert.deepEqual(await shown(), [true, false, 'Maximise', 'Maximise']);
    await hook('state({maximized:true})');
    assert.deepEqual(await shown(), [false, true, 'Restore', 'Restore']);
    await hook('state({maximized:false})');
    assert.deepEqual(await shown(), [true, false, 'Maximise', 'Maximise']);
  });

  test('openMenu opens a known menu like a click and ignores other names', async () => {
    await open();
    await hook('openMenu("go")');
    assert.deepEqual(await sent(), [await menuCall('go')]);
    for (const name of ['"Go"', '"quit"', '""', 'null']) {
      await hook(`openMenu(${name})`);
      assert.deepEqual(await sent(), [], name);
    }
  });

  for (const bridge of ['throw', 'none']) {
    test(`with a bridge that ${bridge === 'throw' ? 'throws' : 'is missing'} the page still works`, async () => {
      await open({ bridge });
      await label('view').click();
      await page.getByRole('button', { name: 'Close', exact: true }).click();
      await page.mouse.click(WIDTH / 2, 18);
      await hook('openFind()');
      await page.keyboard.type('x');
      await hook('title("Trunks | Kestrava")');
      assert.equal(await page.locator('#title').textContent(), 'Trunks');
    });
  }
});
