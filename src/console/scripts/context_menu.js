
window.addEventListener('contextmenu', function (e) {
  if (e.defaultPrevented) return;
  var t = e.target;
  var editable = t && t.closest && t.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]');
  var sel = window.getSelection && String(window.getSelection()).trim();
  if (editable || sel) return;
  e.preventDefault();
}, false);
