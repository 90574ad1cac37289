// The dialog that asks for a secret, on an X server of the test's own (Xvfb): the answer is given
// exactly once however the dialog ends, what was typed reaches it, and the secret entries are
// empty once the dialog answered.
#include "platform/gtk/secret_dialog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/glib_util.hpp"
#include "platform/log.hpp"

namespace kv::platform::gtk {
namespace {

// One process per test (gtest_discover_tests): each starts its own X server and ends it.
class SecretDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test, even when the test is killed
      close(pipe_fds[0]);
      // Quiet: it tells of each display it finds taken while it looks for a free one.
      const int quiet = ::open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      const std::string fd = std::to_string(pipe_fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "800x600x24", nullptr);
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string display;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(pipe_fds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }

  void SetUp() override {
    log::install_sink(log::Level::info,
                      [this](log::Level, std::string_view, std::string_view message) { logged.emplace_back(message); });
    parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  }
  void TearDown() override {
    if (parent != nullptr) gtk_widget_destroy(parent);
    log::uninstall_sink();
  }

  static SecretDialogSpec sign_in(std::optional<std::string> remember) {
    return {.title = "Sign in",
            .question = "Who are you?",
            .fields = {{.label = "_User name"},
                       {.label = "_Password", .secret = true, .purpose = GTK_INPUT_PURPOSE_PASSWORD}},
            .remember = std::move(remember),
            .accept = "_Sign in",
            .place = "the test's answer"};
  }

  // Opens the dialog; each answer is kept in `answers`.
  GtkWidget* open(SecretDialogSpec spec, std::function<void()> also = {}) {
    GtkWidget* dialog =
        secret_dialog(GTK_WINDOW(parent), std::move(spec), [this, also](std::optional<SecretAnswer> answer) {
          answers.push_back(std::move(answer));
          if (watched != nullptr) secret_at_answer = gtk_entry_buffer_get_text(watched);
          if (also) also();
        });
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog_alive));
    dialog_alive = dialog;
    return dialog;
  }

  // Runs the main loop until `done` (at most a few seconds: a dialog that never answers fails).
  static void run_until(const std::function<bool()>& done) {
    bool late = false;
    const guint timer = g_timeout_add_seconds(
        10, [](gpointer data) { return *static_cast<bool*>(data) = true, G_SOURCE_REMOVE; }, &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
  }

  static void collect(GtkWidget* widget, std::vector<GtkWidget*>& into) {
    into.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* child = children; child != nullptr; child = child->next) collect(GTK_WIDGET(child->data), into);
      g_list_free(children);
    }
  }
  // The entry the label with `text` names (as a screen reader finds it).
  static GtkWidget* entry_labelled(GtkWidget* dialog, std::string_view text) {
    std::vector<GtkWidget*> widgets;
    collect(gtk_dialog_get_content_area(GTK_DIALOG(dialog)), widgets);
    for (GtkWidget* widget : widgets) {
      if (GTK_IS_LABEL(widget) && gtk_label_get_label(GTK_LABEL(widget)) == text) {
        return gtk_label_get_mnemonic_widget(GTK_LABEL(widget));
      }
    }
    return nullptr;
  }
  static GtkWidget* check_of(GtkWidget* dialog) {
    std::vector<GtkWidget*> widgets;
    collect(gtk_dialog_get_content_area(GTK_DIALOG(dialog)), widgets);
    for (GtkWidget* widget : widgets) {
      if (GTK_IS_CHECK_BUTTON(widget)) return widget;
    }
    return nullptr;
  }

  static inline pid_t server = 0;
  GtkWidget* parent = nullptr;
  GtkWidget* dialog_alive = nullptr;  // cleared when the dialog is finalized
  std::vector<std::optional<SecretAnswer>> answers;
  std::vector<std::string> logged;
  GtkEntryBuffer* watched = nullptr;  // a secret entry's text, read when the answer comes
  std::string secret_at_answer;
};

struct Ending {
  const char* name;
  std::function<void(GtkWidget* dialog, GtkWidget* parent)> end;
  bool accepted;
};

TEST_F(SecretDialogTest, EachWayOfEndingAnswersOnceAndLeavesNoSecretInTheEntry) {
  const std::vector<Ending> endings = {
      {"the accept button", [](GtkWidget* d, GtkWidget*) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK); },
       true},
      {"Enter in the secret entry",
       [](GtkWidget* d, GtkWidget*) {
         // The default button answers once the dialog is on screen, after its press is shown.
         gtk_widget_show_now(d);
         gtk_widget_activate(entry_labelled(d, "_Password"));
       },
       true},
      {"the cancel button", [](GtkWidget* d, GtkWidget*) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); },
       false},
      {"closing the dialog",
       [](GtkWidget* d, GtkWidget*) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT); }, false},
      {"the dialog destroyed", [](GtkWidget* d, GtkWidget*) { gtk_widget_destroy(d); }, false},
      {"its window destroyed", [](GtkWidget*, GtkWidget* p) { gtk_widget_destroy(p); }, false},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    answers.clear();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    std::swap(parent, window);
    GtkWidget* dialog = open(sign_in("_Remember"));
    std::swap(parent, window);
    GtkWidget* user = entry_labelled(dialog, "_User name");
    GtkWidget* password = entry_labelled(dialog, "_Password");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(password, nullptr);
    EXPECT_TRUE(gtk_entry_get_visibility(GTK_ENTRY(user)));
    EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(password)));
    gtk_entry_set_text(GTK_ENTRY(user), "ada");
    gtk_entry_set_text(GTK_ENTRY(password), "s3cret");
    // The password's text as the entry holds it, looked at after the entry went.
    auto secret = ObjectRef<GtkEntryBuffer>::share(gtk_entry_get_buffer(GTK_ENTRY(password)));
    watched = secret.get();
    secret_at_answer = "unanswered";
    ending.end(dialog, window);
    run_until([&] { return !answers.empty(); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].has_value(), ending.accepted);
    if (answers[0]) {
      EXPECT_EQ(answers[0]->values, (std::vector<std::string>{"ada", "s3cret"}));
    }
    EXPECT_EQ(dialog_alive, nullptr) << "the dialog and its record stay after the answer";
    EXPECT_EQ(secret_at_answer, "") << "the secret is still in its entry when the answer goes out";
    EXPECT_STREQ(gtk_entry_buffer_get_text(secret.get()), "");
    watched = nullptr;
    // What goes after the answer answers nothing more.
    if (window != nullptr) gtk_widget_destroy(window);
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(answers.size(), 1u);
  }
}

TEST_F(SecretDialogTest, TheRememberChoiceIsAnsweredAndAbsentWithoutTheCheck) {
  struct Case {
    std::optional<std::string> remember;
    bool tick;
    bool expected;
  };
  for (const Case& c :
       {Case{"_Remember", true, true}, Case{"_Remember", false, false}, Case{std::nullopt, false, false}}) {
    SCOPED_TRACE(c.remember.value_or("no check") + (c.tick ? ", ticked" : ""));
    answers.clear();
    GtkWidget* dialog = open(sign_in(c.remember));
    GtkWidget* check = check_of(dialog);
    ASSERT_EQ(check != nullptr, c.remember.has_value());
    if (check != nullptr) {
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(check)), c.remember->c_str());
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), c.tick);
    }
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value());
    EXPECT_EQ(answers[0]->remember, c.expected);
  }
}

TEST_F(SecretDialogTest, AnAnswerThatThrowsIsLoggedAndTheDialogStillGoesWithoutAnsweringAgain) {
  GtkWidget* dialog = open(sign_in(std::nullopt), [] { throw std::runtime_error("the caller broke"); });
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  EXPECT_EQ(answers.size(), 1u);
  EXPECT_EQ(dialog_alive, nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "the test's answer threw: the caller broke");
}

}  // namespace
}  // namespace kv::platform::gtk
