// The connecting screen: where a good verdict leads, the status texts, the version line, the
// offline state and its retries, and the one decision per load.
import { beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { browserAndServer, consoleOrigin, packagedRoutes, startAddress, watchErrors } from './harness.js';

const HEALTH_OK = 'window.__kvHealth && window.__kvHealth(true)';
const HEALTH_DOWN = 'window.__kvHealth && window.__kvHealth(false)';
const OFFLINE_TEXT = 'Can\u2019t reach Kestrava. Check your internet connection. Trying again shortly.';
const ERROR_TEXT = 'Kestrava answers with an error. Trying again shortly.';
const UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) ROVivozuZeriroz/0.1.1';

const host = new URL(consoleOrigin).hostname;
const port = new URL(consoleOrigin).port;
const hostPort = host + (port ? ':' + port : '');
const fullwidth = (s) => s.replace(/[!-~]/g, (c) => String.fromCharCode(c.charCodeAt(0) + 0xfee0));
const homoglyph = host.replace(/[aeo]/, (c) => ({ a: '\u0430', e: '\u0435', o: '\u043e' })[c]);
const longPath = 'a'.repeat(20000);

// [case, next, where a good verdict leads]
const TARGETS = [
  ['console page', `${consoleOrigin}/dashboard/vizizo/live?tab=2#top`, `${consoleOrigin}/dashboard/vizizo/live?tab=2#top`],
  ['www variant', `https://www.${hostPort}/cdr`, `https://www.${hostPort}/cdr`],
  ['another port of the console host', `https://${host}:${Number(port || 443) + 1}/x`, null],
  ['the console host without a port', `https://${host}/x`, port ? null : `https://${host}/x`],
  ['upper-case scheme and host', `HTTPS://${hostPort.toUpperCase()}/Trunks`, `https://${hostPort}/Trunks`],
  ['full-width form of the console host', `https://${fullwidth(host)}${port ? ':' + port : ''}/x`, null],
  ['user info before the console host', `https://user:pw@${hostPort}/x`, `https://user:pw@${hostPort}/x`],
  ['very long console address', `${consoleOrigin}/${longPath}`, `${consoleOrigin}/${longPath}`],
  ['the start address itself', startAddress, startAddress],
  ['plain http on the console host', `http://${hostPort}/x`, null],
  ['suffix look-alike', `https://${host}.evil.example/x`, null],
  ['prefix look-alike', `https://evil${host}/x`, null],
  ['hyphenated look-alike', `https://evil-${host}/x`, null],
  ['other subdomain', `https://api.${host}/x`, null],
  ['doubled www', `https://www.www.${host}/x`, null],
  ['console host as user info', `https://${host}@evil.example/x`, null],
  ['console host and port as user info', `https://${hostPort}@evil.example/x`, null],
  ['backslash before the console host', `https://evil.example\\@${host}/x`, null],
  ['trailing dot', `https://${host}./x`, null],
  ['percent-encoded dot', `https://${host}%2eevil.example/x`, null],
  ['IDN homoglyph', `https://${homoglyph}/x`, null],
  ['javascript:', 'javascript:alert(1)', null],
  ['javascript: naming the host', `javascript://${host}/%0aalert(1)`, null],
  ['data:', 'data:text/html,<script>alert(1)</script>', null],
  ['file:', `file://${host}/etc/passwd`, null],
  ['wss:', `wss://${hostPort}/x`, null],
  ['relative path', '/dashboard/vizizo', null],
  ['not a URL', 'not a url', null],
  ['empty', '', null],
  ['very long foreign address', `https://${longPath}.example/`, null],
  ['loopback address', 'https://127.0.0.1/x', null],
];

// The addresses the native address test judges too, with the same placeholders filled in.
const hostile = JSON.parse(readFileSync(new URL('../data/hostile_urls.json', import.meta.url), 'utf8'));
const escapedHost = '%' + host.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0') + host.slice(1);
const consolePort = port || '443';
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

describe('connecting screen', () => {
  let context, page, errors;

  const shared = browserAndServer(packagedRoutes());
  beforeEach(async () => {
    context = await shared.browser.newContext({ userAgent: UA });
    // Whatever https address the page continues to answers with a stand-in page.
    await context.route(/^https:\/\//, (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<title>console</title>' }));
    // A navigation the page starts announces itself at once, before the document goes away.
    await context.addInitScript(() => {
      window.addEventListener('beforeunload', () => { window.__leaving = true; });
    });
    page = await context.newPage();
    errors = watchErrors(page);
  });
  afterEach(async () => {
    assert.deepEqual(errors, []);
    await context.close();
  });

  const open = (next) =>
    page.goto(shared.server.origin + '/index.html' + (next === undefined ? '' : '?next=' + encodeURIComponent(next)));
  const text = (selector) => page.locator(selector).textContent();
  // Fake timers that move only when the test moves them, across reloads too.
  async function freezeClock() {
    const t = new Date('2026-12-18T09:00:00Z');
    await page.clock.install({ time: t });
    await page.clock.pauseAt(new Date(t.getTime() + 1000));
  }
  const indexLoads = () => shared.server.log.filter((r) => r.path === '/index.html').length;

  // Marks the document, so that a later check can tell that it is still the same one and
  // that it has not started to leave.
  const markDocument = () => page.evaluate(() => { window.__same = true; });
  const stayed = () => page.evaluate(() => window.__same === true && !window.__leaving);

  async function continueTo() {
    await Promise.all([
      page.waitForURL((u) => u.protocol === 'https:'),
      page.evaluate(HEALTH_OK),
    ]);
    return page.url();
  }

  test('a fresh start says "Connecting" and continues to the sign-in without a history entry', async () => {
    await open();
    assert.equal(await text('#status'), 'Connecting');
    const entries = await page.evaluate(() => history.length);
    assert.equal(await continueTo(), startAddress);
    assert.equal(await page.evaluate(() => history.length), entries);
  });

  for (const [name, next, expected] of TARGETS) {
    test(`next: ${name}`, async () => {
      await open(next);
      assert.equal(await text('#status'), expected && expected !== startAddress ? 'Reconnecting' : 'Connecting');
      assert.equal(await continueTo(), expected ?? startAddress);
    });
  }

  test('next: the page accepts exactly the addresses the native side takes for the console', async () => {
    const wrong = [];
    for (const row of hostile.cases) {
      const next = expand(row.url);
      // "port 443": a console address only where the console uses the standard port.
      const isConsole = row.console === 'port 443' ? consolePort === '443' : row.console;
      const expected = isConsole ? new URL(next).href : startAddress;
      await open(next);
      const reached = await continueTo();
      if (reached !== expected) wrong.push(`${row.url} (${row.why}): ${reached.slice(0, 120)}`);
    }
    assert.deepEqual(wrong, []);
  });

  test('the version line reads the token from the user agent', async () => {
    const cases = [
      [UA, 'Version 0.1.1'],
      ['Mozilla/5.0 ROVivozuZeriroz/2.0.0-rc_1+build (X11)', 'Version 2.0.0-rc_1'],
      ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', ''],
      ['Mozilla/5.0 ROVivozuZeriroz/ (X11)', ''],
    ];
    for (const [userAgent, expected] of cases) {
      const other = await shared.browser.newContext({ userAgent });
      const p = await other.newPage();
      await p.goto(shared.server.origin + '/index.html');
      assert.equal(await p.locator('#version').textContent(), expected, userAgent);
      await other.close();
    }
  });

  test('verdict false shows the offline state with the button focused and the bar hidden in place', async () => {
    await open(`${consoleOrigin}/dashboard/vizizo`);
    assert.equal(await page.locator('#retry').isVisible(), false);
    await page.evaluate(HEALTH_DOWN);
    assert.equal(await text('#status'), OFFLINE_TEXT);
    assert.equal(await page.locator('#retry').isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'retry');
    assert.equal(await page.evaluate(() => document.body.classList.contains('offline')), true);
    assert.equal(await page.locator('.progress').evaluate((e) => getComputedStyle(e).visibility), 'hidden');
    const bar = await page.locator('.progress').boundingBox();
    assert.deepEqual([bar.width, bar.height], [168, 2]);
  });

  test('a verdict that ended at the proxy names the proxy instead of the user\'s connection', async () => {
    const cases = [
      ['{proxy: "proxy.corp.example"}', 'Can\u2019t reach Kestrava: the proxy proxy.corp.example does not answer. Trying again shortly.'],
      ['{proxy: ""}', 'Can\u2019t reach Kestrava: the proxy does not answer. Trying again shortly.'],
      ['{proxy: "<b>x</b>"}', 'Can\u2019t reach Kestrava: the proxy <b>x</b> does not answer. Trying again shortly.'],
      ['{proxy: 7}', OFFLINE_TEXT],
      ['{certificate: "missing"}', 'The console asks for a certificate that this computer does not have.'],
      ['{certificate: "missing", proxy: "proxy.corp.example"}', 'The console asks for a certificate that this computer does not have.'],
      ['{certificate: "missing", card: "Operator card"}', 'The console asks for the certificate on the card \u201cOperator card\u201d, which is no longer there. Insert the card and press \u201cTry again\u201d; if the console still asks for it, restart Kestrava.'],
      ['{certificate: "missing", card: "<b>x</b>"}', 'The console asks for the certificate on the card \u201c<b>x</b>\u201d, which is no longer there. Insert the card and press \u201cTry again\u201d; if the console still asks for it, restart Kestrava.'],
      ['{certificate: "missing", card: ""}', 'The console asks for a certificate that this computer does not have.'],
      ['{certificate: "missing", card: 7}', 'The console asks for a certificate that this computer does not have.'],
      ['{certificate: "other"}', OFFLINE_TEXT],
      ['{}', OFFLINE_TEXT],
      ['null', OFFLINE_TEXT],
    ];
    for (const [detail, expected] of cases) {
      await open();
      await page.evaluate(`window.__kvHealth && window.__kvHealth(false, ${detail})`);
      assert.equal(await text('#status'), expected, detail);
      assert.equal(await page.locator('#status b').count(), 0, detail);
      assert.equal(await page.locator('#retry').isVisible(), true, detail);
    }
  });

  // A declined question (the proxy's sign-in, the card's PIN): only "Try again" asks again.
  async function onlyTryAgainAsksAgain(declined, shown) {
    await freezeClock();
    await open(`${consoleOrigin}/calls`);
    await page.evaluate(declined);
    assert.equal(await text('#status'), shown);
    await Promise.all([page.waitForEvent('load'), page.clock.runFor(10000)]);
    let query = new URL(page.url()).searchParams;
    assert.equal(query.get('signin'), null);
    assert.equal(query.get('next'), `${consoleOrigin}/calls`);

    await page.evaluate(declined);
    await Promise.all([page.waitForEvent('load'), page.click('#retry')]);
    query = new URL(page.url()).searchParams;
    assert.equal(query.get('signin'), 'ask');
    assert.equal(query.get('next'), `${consoleOrigin}/calls`);

    // A screen that asked and is declined again goes back to not asking on its own retry.
    await page.evaluate(declined);
    await Promise.all([page.waitForEvent('load'), page.clock.runFor(10000)]);
    assert.equal(new URL(page.url()).searchParams.get('signin'), null);
  }

  test('a declined proxy sign-in: only "Try again" asks again, the screen\'s own retry does not', () =>
    onlyTryAgainAsksAgain('window.__kvHealth && window.__kvHealth(false, {"proxy": "proxy.corp.example", "sign_in": true})',
      'Can\u2019t reach Kestrava: the proxy proxy.corp.example asks for a sign-in. Press \u201cTry again\u201d to sign in.'));

  test('a declined card PIN: only "Try again" asks again, the screen\'s own retry does not', () =>
    onlyTryAgainAsksAgain('window.__kvHealth && window.__kvHealth(false, {"certificate": "pin"})',
      'Kestrava asks for the PIN of your card. Press \u201cTry again\u201d to enter it.'));

  test('no certificate chosen of several: only "Try again" asks again, the screen\'s own retry does not', () =>
    onlyTryAgainAsksAgain('window.__kvHealth && window.__kvHealth(false, {"certificate": "choose"})',
      'Several certificates fit the console. Press \u201cTry again\u201d to choose one.'));

  test('a declined certificate file password: only "Try again" asks again, the screen\'s own retry does not', () =>
    onlyTryAgainAsksAgain('window.__kvHealth && window.__kvHealth(false, {"certificate": "password"})',
      'Kestrava asks for the password of your certificate file. Press \u201cTry again\u201d to enter it.'));

  // Every verdict about the client certificate offers a certificate file; no other does.
  test('"Choose a certificate file" shows with the certificate verdicts, each told as it is', async () => {
    const FILE = 'The certificate file chosen for the console ';
    const cases = [
      ['{certificate: "missing"}', 'The console asks for a certificate that this computer does not have.', true],
      ['{certificate: "pin"}', 'Kestrava asks for the PIN of your card. Press \u201cTry again\u201d to enter it.', true],
      ['{certificate: "choose"}', 'Several certificates fit the console. Press \u201cTry again\u201d to choose one.', true],
      ['{certificate: "file", problem: "missing"}', FILE + 'is no longer there.', true],
      ['{certificate: "file", problem: "refused"}', FILE + 'is not a regular file.', true],
      ['{certificate: "file", problem: "large"}', FILE + 'is too large to be a certificate file.', true],
      ['{certificate: "file", problem: "unreadable"}', FILE + 'cannot be read.', true],
      ['{certificate: "file", problem: "invalid"}', 'The file chosen for the console holds no certificate with its key.', true],
      ['{certificate: "file", problem: "unaccepted"}', 'The certificate in the file chosen is not one the console accepts.', true],
      ['{certificate: "file", problem: "toString"}', FILE + 'cannot be used.', true],
      ['{certificate: "file", problem: "<b>x</b>"}', FILE + 'cannot be used.', true],
      ['{certificate: "file"}', FILE + 'cannot be used.', true],
      ['{proxy: "proxy.corp.example"}', 'Can\u2019t reach Kestrava: the proxy proxy.corp.example does not answer. Trying again shortly.', false],
      ['{}', OFFLINE_TEXT, false],
    ];
    for (const [detail, expected, offered] of cases) {
      await open();
      assert.equal(await page.locator('#certificate-file').isVisible(), false, detail);
      await page.evaluate(`window.__kvHealth && window.__kvHealth(false, ${detail})`);
      assert.equal(await text('#status'), expected, detail);
      assert.equal(await page.locator('#status b').count(), 0, detail);
      assert.equal(await page.locator('#certificate-file').isVisible(), offered, detail);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'retry', detail);
    }
  });

  test('"Choose a certificate file" loads the screen asking for the file chooser; its own retry does not ask', async () => {
    await freezeClock();
    await open(`${consoleOrigin}/calls`);
    await page.evaluate('window.__kvHealth && window.__kvHealth(false, {"certificate": "missing"})');
    await Promise.all([page.waitForEvent('load'), page.click('#certificate-file')]);
    let query = new URL(page.url()).searchParams;
    assert.equal(query.get('certificate'), 'file');
    assert.equal(query.get('signin'), null);
    assert.equal(query.get('next'), `${consoleOrigin}/calls`);
    assert.equal(await page.locator('#certificate-file').isVisible(), false);

    // The user chose no file: the screen's own retry and "Try again" load it without asking.
    await page.evaluate('window.__kvHealth && window.__kvHealth(false, {"certificate": "missing"})');
    await Promise.all([page.waitForEvent('load'), page.clock.runFor(10000)]);
    query = new URL(page.url()).searchParams;
    assert.equal(query.get('certificate'), null);
    assert.equal(query.get('next'), `${consoleOrigin}/calls`);
    await page.evaluate('window.__kvHealth && window.__kvHealth(false, {"certificate": "password"})');
    await Promise.all([page.waitForEvent('load'), page.click('#certificate-file')]);
    await page.evaluate('window.__kvHealth && window.__kvHealth(false, {"certificate": "password"})');
    await Promise.all([page.waitForEvent('load'), page.click('#retry')]);
    query = new URL(page.url()).searchParams;
    assert.equal(query.get('certificate'), null);
    assert.equal(query.get('signin'), 'ask');
  });

  test('offline: the page reloads by itself after 10 s and starts over with its next', async () => {
    await freezeClock();
    await open(`${consoleOrigin}/calls`);
    await page.evaluate(HEALTH_DOWN);
    await markDocument();
    await page.clock.runFor(9999);
    assert.equal(await stayed(), true);
    assert.equal(await text('#status'), OFFLINE_TEXT);
    const loads = indexLoads();
    await Promise.all([page.waitForEvent('load'), page.clock.runFor(1)]);
    assert.equal(indexLoads(), loads + 1);
    assert.equal(await text('#status'), 'Reconnecting');
    assert.equal(await page.locator('#retry').isVisible(), false);
    assert.equal(await continueTo(), `${consoleOrigin}/calls`);
  });

  test('offline: "Try again" reloads at once', async () => {
    await open();
    await page.evaluate(HEALTH_DOWN);
    const loads = indexLoads();
    await Promise.all([page.waitForEvent('load'), page.click('#retry')]);
    assert.equal(indexLoads(), loads + 1);
    assert.equal(await text('#status'), 'Connecting');
  });

  test('the "online" event reloads only while the button shows', async () => {
    await open();
    await markDocument();
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    assert.equal(await stayed(), true);
    await page.evaluate(HEALTH_DOWN);
    const loads = indexLoads();
    await Promise.all([page.waitForEvent('load'), page.evaluate(() => window.dispatchEvent(new Event('online')))]);
    assert.equal(indexLoads(), loads + 1);
  });

  test('no verdict within 20 s: offline, and a late verdict is ignored', async () => {
    await freezeClock();
    await open();
    await page.clock.runFor(19999);
    assert.equal(await text('#status'), 'Connecting');
    await page.clock.runFor(1);
    assert.equal(await text('#status'), OFFLINE_TEXT);
    await markDocument();
    await page.evaluate(HEALTH_OK);
    assert.equal(await stayed(), true);
    assert.equal(await text('#status'), OFFLINE_TEXT);
  });

  test('a target that never answers: 20 s after the verdict the screen stops and goes offline', async () => {
    // Real time: while a navigation is pending the browser answers no page script, the fake
    // clock's included, so the test only sees the screen once the limit has stopped it.
    let held;
    const asked = new Promise((resolve) => context.route(`${consoleOrigin}/never`, (route) => { held = route; resolve(); }));
    await open(`${consoleOrigin}/never`);
    await page.evaluate(HEALTH_OK);
    await asked;
    await page.waitForFunction((t) => document.getElementById('status').textContent === t, OFFLINE_TEXT,
      { timeout: 30000, polling: 200 });
    assert.equal(await page.locator('#retry').isVisible(), true);
    assert.equal(new URL(page.url()).pathname, '/index.html');
    await held.abort().catch(() => {});
  });

  // [retry and answer as the shell sends them, the status text, the wait before the retry]
  const WAITS = [
    ['retry=10&answer=error', ERROR_TEXT, 10000],
    ['retry=40&answer=error', ERROR_TEXT, 40000],
    ['retry=20', OFFLINE_TEXT, 20000],
    ['retry=10&answer=certificate', 'The console asks for a certificate that this computer does not have.', 10000],
    ['retry=600&answer=error', ERROR_TEXT, 60000],
    ['retry=1&answer=error', ERROR_TEXT, 10000],
  ];
  for (const [wait, status, ms] of WAITS) {
    test(`a screen sent with ${wait} waits offline, ignores verdicts and then loads without the wait`, async () => {
      await freezeClock();
      const next = `${consoleOrigin}/calls?x=1`;
      await page.goto(shared.server.origin + '/index.html?next=' + encodeURIComponent(next) + '&' + wait);
      assert.equal(await text('#status'), status);
      assert.equal(await page.locator('#retry').isVisible(), true);
      assert.equal(await page.locator('#certificate-file').isVisible(), wait.includes('answer=certificate'));
      await markDocument();
      await page.evaluate(HEALTH_OK);
      await page.clock.runFor(ms - 1);
      assert.equal(await stayed(), true);
      await Promise.all([page.waitForEvent('load'), page.clock.runFor(1)]);
      const url = new URL(page.url());
      assert.deepEqual([url.pathname, [...url.searchParams.keys()], url.searchParams.get('next')],
        ['/index.html', ['next'], next]);
      assert.equal(await text('#status'), 'Reconnecting');
    });
  }

  test('a certificate file chosen on a screen waiting for want of a certificate loads it without the wait', async () => {
    await page.goto(shared.server.origin + '/index.html?next=' + encodeURIComponent(`${consoleOrigin}/calls`) +
      '&retry=10&answer=certificate');
    await Promise.all([page.waitForEvent('load'), page.click('#certificate-file')]);
    const url = new URL(page.url());
    assert.deepEqual([...url.searchParams.keys()].sort(), ['certificate', 'next']);
    assert.equal(url.searchParams.get('certificate'), 'file');
  });

  test('a waiting screen\'s "Try again" loads without the wait at once', async () => {
    await page.goto(shared.server.origin + '/index.html?retry=60&answer=error');
    await Promise.all([page.waitForEvent('load'), page.click('#retry')]);
    assert.equal(new URL(page.url()).search, '');
    assert.equal(await text('#status'), 'Connecting');
  });

  test('only the first verdict counts', async () => {
    await open();
    await page.evaluate(HEALTH_DOWN);
    await markDocument();
    await page.evaluate(HEALTH_OK);
    assert.equal(await stayed(), true);
    assert.equal(await text('#status'), OFFLINE_TEXT);
  });

  test('with reduced motion the stage does not fade and the bar slides slower', async () => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await open();
    assert.equal(await page.locator('.stage').evaluate((e) => getComputedStyle(e).animationName), 'none');
    assert.equal(await page.locator('.progress .seg').evaluate((e) => getComputedStyle(e).animationDuration), '3s');
  });
});
