// The title bar's hooks as the native side calls them: titles, the window state, opening a
// menu, the find bar with typed keys.
// run: /titlebar.html bridge
'use strict';
{
  const { test, equal, deepEqual, until } = kvtest;
  const $ = (selector) => document.querySelector(selector);
  const shown = (selector) => { const e = $(selector); return !!e && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0; };
  const received = () => window.__KV_IPC.invoke('kvtest_received');
  async function calls(count, what) {
    const got = [];
    await until(async () => { got.push(...await received()); return got.length >= count; }, what);
    return got;
  }

  test('titles lose the site suffix and the bare brand, and are shown as text', async () => {
    const cases = [
      ['Live calls | Kestrava Zozavo', 'Live calls'],
      ['Kestrava', ''],
      ['KESTRAVA zozavo', ''],
      ['Trunks - kestrava anything at all', 'Trunks'],
      ['Routing \u2013 Kestrava', 'Routing'],
      ['Billing \u2014 Kestrava Zozavo', 'Billing'],
      ['Support \u00b7 Kestrava', 'Support'],
      ['Kestrava Zozavo Marketplace', 'Kestrava Zozavo Marketplace'],
      ['  Settings  ', 'Settings'],
      ['<img src=x onerror=alert(1)> | Kestrava', '<img src=x onerror=alert(1)>'],
      ['', ''],
    ];
    for (const [title, text] of cases) {
      window.__kv.title(title);
      equal($('#title').textContent, text, title);
    }
    equal(document.querySelectorAll('#title *').length, 0, 'elements in the title');
  });

  test('the state hook swaps the maximise icon and the button name', async () => {
    const state = () => [shown('.max-i'), shown('.restore-i'), $('#max').getAttribute('title'), $('#max').getAttribute('aria-label')];
    deepEqual(state(), [true, false, 'Maximise', 'Maximise']);
    window.__kv.state({ maximized: true });
    deepEqual(state(), [false, true, 'Restore', 'Restore']);
    window.__kv.state({ maximized: false });
    deepEqual(state(), [true, false, 'Maximise', 'Maximise']);
  });

  test('openMenu opens a known menu like a click and ignores other names', async () => {
    await received();
    const box = $('#menus button[data-menu="go"]').getBoundingClientRect();
    for (const name of ['Go', 'quit', '', null]) window.__kv.openMenu(name);
    window.__kv.openMenu('go');
    const sent = await calls(1, 'the menu call');
    deepEqual(sent.map((c) => { const { titles: _, ...args } = c.args; return { cmd: c.cmd, args }; }), [{ cmd: 'titlebar_menu',
      args: { menu: 'go', x: box.x, y: box.y + box.height + 4, viewportWidth: window.innerWidth } }]);
    deepEqual(sent[0].args.titles.map((t) => t.menu), ['file', 'edit', 'view', 'go', 'help']);
  });

  test('find: typed keys restart the search, Return moves on, results mark the field, Escape closes', async () => {
    await received();
    window.__kv.openFind();
    equal(document.documentElement.classList.contains('finding'), true);
    await until(() => document.activeElement && document.activeElement.id === 'find-q', 'the find field focused');
    await kvtest.key('a');
    await kvtest.key('b');
    const find = (query, backwards, restart) => ({ cmd: 'titlebar_find', args: { query, backwards, restart } });
    deepEqual(await calls(2, 'two searches'), [find('a', false, true), find('ab', false, true)]);
    await kvtest.key('Return');
    await kvtest.key('Return', { shift: true });
    deepEqual(await calls(2, 'next and previous'), [find('ab', false, false), find('ab', true, false)]);
    window.__kv.findResult(false);
    equal($('#find-q').classList.contains('miss'), true);
    equal($('#find-status').textContent, 'No matches');
    window.__kv.findResult(true, '2 of 5');
    equal($('#find-status').textContent, '2 of 5');
    await kvtest.key('Escape');
    deepEqual(await calls(1, 'the call of Escape'), [{ cmd: 'titlebar_action', args: { id: 'focus_main' } }]);
    equal(document.documentElement.classList.contains('finding'), false);
  });
}
