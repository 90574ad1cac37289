// Lints the scripts that run inside pages: the inline scripts of the packaged pages and the
// scripts the shell injects or evaluates. Run from tests/pages/run.sh.
import js from "@eslint/js";
import html from "eslint-plugin-html";
import globals from "globals";

export default [
  {
    // Patterns below are relative to the top of the checkout.
    basePath: "../..",
  },
  {
    files: ["dist/*.html", "src/console/scripts/*.js", "src/titlebar/scripts/*.js", "platform/gtk/scripts/*.js"],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: "latest",
      // Each script runs whole in a page's global scope (a classic <script>, a user script
      // injected at document start, or a string evaluated in the page), never as a module.
      sourceType: "script",
      globals: { ...globals.browser },
    },
    rules: {
      ...js.configs.recommended.rules,
      "no-undef": "error",
      // A caught error that is deliberately not looked at is not a fault.
      "no-unused-vars": ["error", { caughtErrors: "none" }],
      // Redundant escapes inside regular expressions are style; the patterns match as written.
      "no-useless-escape": "off",
      // A variable given a safe default before a try that may overwrite it is deliberate.
      "no-useless-assignment": "off",
    },
  },
  {
    files: ["dist/*.html"],
    plugins: { html },
    rules: {
      // The start page trims C0 controls from addresses exactly as the URL parser does.
      "no-control-regex": "off",
    },
  },
];
