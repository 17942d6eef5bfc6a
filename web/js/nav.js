// Closes the console's open drop-down and row menus.
(function () {
  'use strict';
  var SELECTOR = 'details.mirelo-nav-dropdown[open], details.app-row-menu[open]';

  function closeMenus(except) {
    document.querySelectorAll(SELECTOR).forEach(function (d) {
      if (d !== except) d.removeAttribute('open');
    });
  }

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    var inside = t && t.closest ? t.closest('details.mirelo-nav-dropdown, details.app-row-menu') : null;
    closeMenus(inside);
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key === 'Escape') closeMenus(null);
  });
})();
