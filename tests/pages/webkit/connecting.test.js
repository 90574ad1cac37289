// The connecting screen in the engine that ships it: where a good verdict leads, decided by the
// engine's own URL parser, for every address of the table the native address test and the page
// test in Chromium judge too (tests/data/hostile_urls.json), one page load each (the progress
// kept in the session's storage across the loads). Leaving the page is held by the runner,
// which names the address the page went to.
// run: /index.html
// data: ../../data/hostile_urls.json
'use strict';
{
  const { test, deepEqual } = kvtest;
  const origin = window.__kvtest_console;
  const startAddress = origin + '/desktop/login?next=/dashboard/vizizo';
  const host = new URL(origin).hostname;
  const port = new URL(origin).port;
  const hostPort = host + (port ? ':' + port : '');
  const consolePort = port || '443';
  const fullwidth = (s) => s.replace(/[!-~]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 0xfee0));
  const escapedHost = '%' + host.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0') + host.slice(1);
  const expand = (url) => url
    .replaceAll('{hostport}', hostPort)
    .replaceAll('{HOSTPORT}', hostPort.toUpperCase())
    .replaceAll('{other_port}', String(Number(consolePort) + 1))
    .replaceAll('{port}', consolePort)
    .replaceAll('{host%}', escapedHost)
    .replaceAll('{host_fw}', fullwidth(host))
    .replaceAll('{HOST}', host.toUpperCase())
    .replaceAll('{host}', host)
    .replaceAll('{long}', 'a'.repeat(100000));
  const cases = window.__kvtest_data.hostile_urls.cases;
  const key = 'kvtest-connecting';

  test('the page accepts exactly the addresses the native side takes for the console', () => new Promise((resolve, reject) => {
    const progress = JSON.parse(sessionStorage.getItem(key) || '{"at":-1,"wrong":[]}');
    const open = (at) => {
      progress.at = at;
      sessionStorage.setItem(key, JSON.stringify(progress));
      location.replace('/index.html?next=' + encodeURIComponent(expand(cases[at].url)));
    };
    if (progress.at < 0) {
      open(0);
      return;
    }
    const row = cases[progress.at];
    const next = expand(row.url);
    // "port 443": a console address only where the console uses the standard port.
    const isConsole = row.console === 'port 443' ? consolePort === '443' : row.console;
    const expected = isConsole ? new URL(next).href : startAddress;
    window.__kvtest_navigated = (reached) => {
      if (reached !== expected) progress.wrong.push(`${row.url} (${row.why}): ${reached.slice(0, 120)}`);
      if (progress.at + 1 < cases.length) {
        open(progress.at + 1);
        return;
      }
      sessionStorage.removeItem(key);
      try {
        deepEqual(progress.wrong, [], `${cases.length} addresses`);
        resolve();
      } catch (e) {
        reject(e);
      }
    };
    window.__kvHealth(true);
  }));
}
