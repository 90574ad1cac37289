// The command bridge on the engine's own script-message handler with reply: the program's
// bridge script posts {cmd, args}, the native reply settles the promise, a refusal rejects with
// the native error text itself; without the handler every call is refused. The title bar's
// clicks and keys go through it and its refusals stay quiet.
// run: /titlebar.html bridge
// run: /titlebar.html script-only
'use strict';
{
  const { test, equal, deepEqual, until, settle } = kvtest;
  const ipc = () => window.__KV_IPC;
  const received = () => ipc().invoke('kvtest_received');

  test('the page cannot replace or change the bridge', async () => {
    const before = ipc();
    try { window.__KV_IPC = { invoke: () => 'fake' }; } catch { /* strict code throws */ }
    try { window.__KV_IPC.invoke = () => 'fake'; } catch { /* frozen */ }
    equal(ipc(), before);
    const result = ipc().invoke('quit');
    result.catch(() => {});
    equal(result instanceof Promise, true);
  });

  if (window.__kvtest_mode === 'bridge') {
    test('a call posts {cmd, args} and resolves with the native reply', async () => {
      const cases = [
        [['kvtest_echo', { menu: 'file', x: 4 }], { cmd: 'kvtest_echo', args: { menu: 'file', x: 4 } }],
        [['kvtest_echo'], { cmd: 'kvtest_echo', args: {} }],
        [['kvtest_echo', { a: [1, { b: 'ü\u2028' }] }], { cmd: 'kvtest_echo', args: { a: [1, { b: 'ü\u2028' }] } }],
      ];
      for (const [args, reply] of cases) {
        deepEqual(await ipc().invoke(...args), reply, JSON.stringify(args));
      }
    });

    test('a refusal rejects with the native error text itself', async () => {
      await received();
      equal(await settle(ipc().invoke('quit')), 'rejected: "command quit not allowed"');
      // The name is sent as text whatever the page passed.
      equal(await settle(ipc().invoke(7, { a: [1] })), 'rejected: "command 7 not allowed"');
      deepEqual(await received(), [{ cmd: 'quit', args: {} }, { cmd: '7', args: { a: [1] } }]);
    });

    test("the title bar's clicks and keys send their calls, and the refusals stay quiet", async () => {
      await received();
      const label = document.querySelector('#menus button[data-menu="file"]');
      const box = label.getBoundingClientRect();
      await kvtest.click(box.x + box.width / 2, box.y + box.height / 2);
      const menu = { cmd: 'titlebar_menu', args: { menu: 'file', x: box.x, y: box.y + box.height + 4, viewportWidth: window.innerWidth } };
      const calls = [];
      await until(async () => { calls.push(...await received()); return calls.length > 0; }, 'the menu call');
      // Every title's rectangle goes along, so that the native menus behave as a menu bar's.
      const titles = calls.map((c) => c.args.titles);
      deepEqual(calls.map((c) => { const { titles: _, ...args } = c.args; return { cmd: c.cmd, args }; }), [menu]);
      deepEqual(titles[0].map((t) => t.menu), ['file', 'edit', 'view', 'go', 'help']);

      window.__kv.focusMenus();
      await kvtest.key('Escape');
      const keys = [];
      await until(async () => { keys.push(...await received()); return keys.length > 0; }, 'the call of Escape');
      deepEqual(keys, [{ cmd: 'titlebar_action', args: { id: 'focus_main' } }]);
    });
  } else {
    test('without the handler every call is refused as unavailable', async () => {
      equal(await settle(ipc().invoke('quit')), 'rejected: "the command bridge is unavailable"');
    });

    test('the title bar works on without the handler', async () => {
      const label = document.querySelector('#menus button[data-menu="view"]');
      const box = label.getBoundingClientRect();
      await kvtest.click(box.x + box.width / 2, box.y + box.height / 2);
      // The refused menu call leaves no title marked as open.
      await until(() => !label.classList.contains('open'), 'no title left marked after the refused call');
      window.__kv.title('Trunks | Kestrava');
      equal(document.querySelector('#title').textContent, 'Trunks');
    });
  }
}
