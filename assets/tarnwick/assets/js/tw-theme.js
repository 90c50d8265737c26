// Applies the viewer's theme (cookie tw_theme) before the page is drawn.
// The server renders every page with the site theme; this swaps only the
// style sheet, so the choice lives in this browser.
(function () {
  var m = document.cookie.match(/(?:^|;\s*)tw_theme=([A-Za-z0-9_-]+)/);
  var link = document.getElementById("tw-theme-css");
  if (!m || !link) return;
  if (m[1] !== link.getAttribute("data-site-theme")) link.href = "/themes/" + m[1] + "/theme.css";
  document.documentElement.setAttribute("data-theme", m[1]);
})();
