// Finds the next match of the title bar's find field in the console page. The shell appends the
// call's arguments, as JSON: the query, whether to search backwards, whether to start again from
// the top. Gives true when there is a match.
(function (query, backwards, restart) {
  try {
    if (restart) {
      var selection = window.getSelection();
      if (selection) selection.removeAllRanges();
    }
    return window.find(query, false, backwards, true, false, false, false) === true;
  } catch (e) {
    return false;
  }
})
