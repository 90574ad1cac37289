/* What the title bar's web process keeps of each page title it is given: a WebKitGTK view with a
 * small page that shows a title, N title updates one every 2 ms, given as
 *   unique  a script of its own each (as kv-switch's title bar gets them: __kv.title("Trunks, page K"));
 *   same    one script, always the same (the page's work without new script texts);
 *   call    one function body with the title as its argument (call_async_javascript_function);
 * and the web process's anonymous memory (smaps_rollup) before, every N/5 updates and 20 s after.
 *
 *     cc -O2 -o bar_evals tools/bench/bar_evals.c $(pkg-config --cflags --libs webkit2gtk-4.1)
 *     xvfb-run -a ./bar_evals unique|same|call N */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;
static const char* mode;
static int total, done_n;

static long anon_of_children(void) {
  DIR* d = opendir("/proc");
  if (d == NULL) return -1;
  struct dirent* e;
  long sum = 0;
  char path[256], line[256];
  int me = getpid();
  while ((e = readdir(d))) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    char comm[64];
    int ppid = 0;
    char st;
    if (fscanf(f, "%*d (%63[^)]) %c %d", comm, &st, &ppid) != 3 || ppid != me || strncmp(comm, "WebKitWebProc", 13)) {
      fclose(f);
      continue;
    }
    fclose(f);
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
    f = fopen(path, "r");
    if (!f) continue;
    while (fgets(line, sizeof line, f))
      if (!strncmp(line, "Anonymous:", 10)) sum += atol(line + 10);
    fclose(f);
  }
  closedir(d);
  return sum;
}

static gboolean report_end(gpointer data) {
  (void)data;
  printf("%s: after %d updates + 20 s: web process Anonymous %ld kB\n", mode, done_n, anon_of_children());
  fflush(stdout);
  exit(0);
}

static gboolean step(gpointer data) {
  (void)data;
  char script[256], title[128];
  done_n++;
  snprintf(title, sizeof title, "Trunks, page %d \xe2\x80\x94 Vizizo", done_n);
  if (!strcmp(mode, "unique")) {
    snprintf(script, sizeof script, "window.__kv && __kv.title(\"%s\")", title);
    webkit_web_view_evaluate_javascript(view, script, -1, NULL, NULL, NULL, NULL, NULL);
  } else if (!strcmp(mode, "same")) {
    webkit_web_view_evaluate_javascript(view, "window.__kv && __kv.title(\"Trunks, page 1\")", -1, NULL, NULL, NULL,
                                        NULL, NULL);
  } else {
    GVariantDict dict;
    g_variant_dict_init(&dict, NULL);
    g_variant_dict_insert(&dict, "t", "s", title);
    webkit_web_view_call_async_javascript_function(view, "return window.__kv && __kv.title(t)", -1,
                                                   g_variant_dict_end(&dict), NULL, NULL, NULL, NULL, NULL);
  }
  if (done_n % (total / 5) == 0) {
    printf("%s: %d updates: web process Anonymous %ld kB\n", mode, done_n, anon_of_children());
    fflush(stdout);
  }
  if (done_n >= total) {
    g_timeout_add_seconds(20, report_end, NULL);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

static gboolean start(gpointer data) {
  (void)data;
  printf("%s: before: web process Anonymous %ld kB\n", mode, anon_of_children());
  fflush(stdout);
  g_timeout_add(2, step, NULL);
  return G_SOURCE_REMOVE;
}

static void loaded(WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
  (void)v;
  (void)data;
  if (ev == WEBKIT_LOAD_FINISHED) g_timeout_add_seconds(3, start, NULL);
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[2]) < 5 ||
      (strcmp(argv[1], "unique") && strcmp(argv[1], "same") && strcmp(argv[1], "call"))) {
    fprintf(stderr, "usage: bar_evals unique|same|call N (N >= 5)\n");
    return 2;
  }
  mode = argv[1];
  total = atoi(argv[2]);
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 800, 40);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  webkit_web_view_load_html(
      view,
      "<!doctype html><html><body><span id=title></span><script>"
      "var el = document.getElementById('title'); window.__kv = {title: function (t) { el.textContent = t; }};"
      "</script></body></html>",
      "https://bar.invalid/");
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
