// Private to the GTK backend: the dialog that asks the user for a secret (a password or a PIN,
// with a user name beside it if need be), answered through one callback. Main loop only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform::gtk {

// One entry of the dialog, under the question, with its label on its left. A secret entry shows
// no text and is emptied once it is read.
struct SecretField {
  std::string label;  // with its mnemonic ("_Password")
  bool secret = false;
  GtkInputPurpose purpose = GTK_INPUT_PURPOSE_FREE_FORM;
};

struct SecretDialogSpec {
  std::string title;
  std::string icon = "dialog-password";
  std::string question;
  int question_width = -1;  // the question's widest line in characters; -1 for the toolkit's own
  std::vector<SecretField> fields;
  std::optional<std::string> remember =
      std::nullopt;  // the "Remember …" check's text, with its mnemonic; none for no check
  std::string cancel = "_Cancel";
  std::string accept;
  std::string place;  // what the log names when the answer throws ("the PIN dialog's answer")
};

// What the user entered: the fields' texts in their order, and whether the check was ticked.
struct SecretAnswer {
  std::vector<std::string> values = {};
  bool remember = false;
};

// Shows a modal dialog on `parent` (none: a dialog of its own) and calls `answered` exactly once:
// with the answer when the user accepts, with none when the user cancels or closes the dialog or
// it goes away with its parent. Returns the dialog.
GtkWidget* secret_dialog(GtkWindow* parent, SecretDialogSpec spec,
                         std::function<void(std::optional<SecretAnswer>)> answered);

}  // namespace kv::platform::gtk
