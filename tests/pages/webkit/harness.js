// The in-page side of the WebKitGTK page-test runner (runner.cpp): injected at document start
// before the test file, it collects the file's tests, runs them one after another once the page
// has loaded, and reports each result, then "done", to the runner's message handler.
(function () {
  'use strict';
  const post = (message) => window.webkit.messageHandlers.kvtest.postMessage(JSON.stringify(message));
  const tests = [];
  const errors = [];
  const violations = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled rejection: ' + String(e.reason)));
  document.addEventListener('securitypolicyviolation', (e) => violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI }));

  const show = (v) => { try { return JSON.stringify(v); } catch { return String(v); } };
  // Objects compare by their entries whatever their order (the native side sorts keys).
  const sorted = (v) => Array.isArray(v) ? v.map(sorted)
    : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
  const canonical = (v) => { try { return JSON.stringify(sorted(v)); } catch { return String(v); } };
  function fail(text, what) { throw new Error((what ? what + ': ' : '') + text); }
  window.kvtest = {
    test: (name, body) => tests.push([name, body]),
    // Every violation of the page's policy so far: [{directive, blocked}].
    violations: () => violations.slice(),
    equal(actual, expected, what) {
      if (!Object.is(actual, expected)) fail(`${show(actual)} is not ${show(expected)}`, what);
    },
    deepEqual(actual, expected, what) {
      if (canonical(actual) !== canonical(expected)) fail(`${show(actual)} is not ${show(expected)}`, what);
    },
    ok(value, what) {
      if (!value) fail(`${show(value)} is not true`, what);
    },
    // Waits until `predicate` returns something truthy (polled every 20 ms); fails after `ms`.
    async until(predicate, what, ms = 5000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const value = await predicate();
        if (value) return value;
        if (Date.now() > deadline) fail(`timed out after ${ms} ms`, what);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
    // One test that runs each of `bodies` in a fresh load of the page (the progress kept in the
    // session's storage), for pages that decide once per load; it fails with every body's
    // failure once the last has run. A file with such a test holds no other.
    eachDocument(name, bodies) {
      const key = 'kvtest-each:' + name;
      tests.push([name, async () => {
        const progress = JSON.parse(sessionStorage.getItem(key) || '{"at":0,"failed":[]}');
        try {
          await bodies[progress.at]();
        } catch (e) {
          progress.failed.push(`#${progress.at}: ${String(e && e.message || e)}`);
        }
        progress.at += 1;
        if (progress.at < bodies.length) {
          sessionStorage.setItem(key, JSON.stringify(progress));
          location.reload();
          await new Promise(() => {});  // this document ends here
        }
        sessionStorage.removeItem(key);
        if (progress.failed.length) throw new Error(progress.failed.join('; '));
      }]);
    },
    // Real input through GDK: a click of the primary button at (x, y) of the page, a key by its
    // GDK name ('Escape', 'Return', 'Left', 'a') with { shift, alt }.
    click: (x, y) => window.webkit.messageHandlers.kvinput.postMessage({ type: 'click', x, y }),
    key: (name, modifiers = {}) => window.webkit.messageHandlers.kvinput.postMessage({ type: 'key', name, ...modifiers }),
    // Resolves with 'fulfilled: <value>' or 'rejected: <reason>' without ever rejecting.
    settle: (promise) => Promise.resolve(promise).then((v) => 'fulfilled: ' + show(v), (e) => 'rejected: ' + show(e)),
  };

  async function run() {
    // A file that failed to parse or names no test would otherwise pass unnoticed.
    if (tests.length === 0) post({ type: 'result', name: 'the file has tests', ok: false, message: 'no test registered' });
    for (const [name, body] of tests) {
      try {
        await body();
        post({ type: 'result', name, ok: true });
      } catch (e) {
        post({ type: 'result', name, ok: false, message: String(e && e.message || e) });
      }
    }
    post({ type: 'result', name: 'no uncaught errors or unhandled rejections', ok: errors.length === 0, message: errors.join('; ') });
    post({ type: 'done' });
  }
  if (document.readyState === 'complete') setTimeout(run, 0);
  else window.addEventListener('load', () => setTimeout(run, 0));
})();
