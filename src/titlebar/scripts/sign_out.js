// Signs out of the console from inside a console page. The shell runs this only while the page is
// on the console origin over https, so the token below never leaves that origin.
void (async function () {
  var token = null;
  try {
    token = window.localStorage.getItem("vorn_token");
  } catch (e) {
    token = null;
  }
  var headers = {};
  if (token) headers["Authorization"] = "Bearer " + token;
  try {
    await fetch("/api/v1/auth/logout", { method: "POST", credentials: "include", headers: headers });
  } catch (e) {
    // The console's own sign-in ends with the token below either way.
  }
  try {
    window.localStorage.removeItem("vorn_token");
  } catch (e) {
    // Storage refused: nothing more to remove.
  }
  window.location.replace("/desktop/login?next=/dashboard/vizizo");
})();
