// The forum pages' own script, for what htmx does not do: the new-post and
// edit forms (JSON to /api/post/new and /api/post/edit), uploads into the
// editor, the avatar, poll votes, deleting posts and replies, the forum
// administrator's actions on a post, the video player and the theme picker.
// Every request stays on this site.
(function () {
  "use strict";

  var texts = null;
  function loadTexts() {
    if (texts) return Promise.resolve(texts);
    var lang = document.documentElement.lang || "zh-CN";
    return fetch("/langs/" + encodeURIComponent(lang) + ".json", { credentials: "same-origin" })
      .then(function (r) { return r.ok ? r.json() : {}; })
      .catch(function () { return {}; })
      .then(function (t) { texts = t || {}; return texts; });
  }
  function say(el, key, fallback) {
    if (!el) return;
    loadTexts().then(function (t) { el.textContent = t[key] || fallback || key; });
  }

  function signInAgain() {
    location.href = "/signin?redirect=" + location.pathname;
  }

  // A JSON request to the forum API; a 401 sends the browser to sign in.
  function api(path, body) {
    return fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {})
    }).then(function (r) {
      if (r.status === 401) { signInAgain(); throw new Error("unauthorized"); }
      return r.json().catch(function () { return { success: false }; });
    });
  }

  function upload(path, file) {
    var fd = new FormData();
    fd.append("file", file);
    return fetch(path, { method: "POST", credentials: "same-origin", body: fd }).then(function (r) {
      if (r.status === 401) { signInAgain(); throw new Error("unauthorized"); }
      if (r.status === 413) return { success: false, error_code: "ERR_FILE_TOO_LARGE" };
      return r.json().catch(function () { return { success: false }; });
    });
  }

  function sizeText(n) {
    var units = ["B", "KB", "MB", "GB"];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(n) : n.toFixed(1)) + " " + units[i];
  }

  var pictureExt = /\.(png|jpe?g|gif|webp|bmp|svg)$/i;
  var videoExt = /\.(mp4|webm|mov|avi|mkv|ogg|wmv|flv|m4v)$/;

  // The Markdown of an uploaded file: pictures and videos inline, anything
  // else as a file card with its size.
  function markdownOf(name, url, size) {
    var label = name.replace(/[\[\]()]/g, "_");
    if (pictureExt.test(url) || videoExt.test(url)) return "![" + label + "](" + url + ")";
    return "[" + label + " (" + sizeText(size) + ")](" + url + ")";
  }

  function insertAtCursor(area, text) {
    var start = area.selectionStart || 0, end = area.selectionEnd || 0;
    var before = area.value.slice(0, start), after = area.value.slice(end);
    var pad = before && !/\n$/.test(before) ? "\n" : "";
    area.value = before + pad + text + "\n" + after;
    var at = (before + pad + text + "\n").length;
    area.setSelectionRange(at, at);
    area.focus();
  }

  function bindUploads(root) {
    root.querySelectorAll(".tw-upload-input").forEach(function (input) {
      input.addEventListener("change", function () {
        var area = document.getElementById(input.getAttribute("data-editor"));
        var status = document.getElementById("post-upload-status") || document.getElementById("reply-error");
        var files = Array.prototype.slice.call(input.files || []);
        input.value = "";
        files.reduce(function (done, file) {
          return done.then(function () {
            say(status, "js.uploading", "…");
            return upload("/api/upload", file).then(function (res) {
              if (!res.success) {
                say(status, res.error_code === "ERR_FILE_TOO_LARGE" ? "js.file_too_large" : "js.upload_failed");
                return;
              }
              if (status) status.textContent = "";
              insertAtCursor(area, markdownOf(res.filename || file.name, res.url, file.size));
            });
          });
        }, Promise.resolve()).catch(function () { say(status, "js.network_error"); });
      });
    });
  }

  function bindPostForm() {
    var form = document.getElementById("post-form");
    if (!form) return;
    var poll = document.getElementById("post-is-poll");
    var pollFields = document.getElementById("post-poll-fields");
    if (poll && pollFields) {
      poll.addEventListener("change", function () { pollFields.hidden = !poll.checked; });
    }
    var error = document.getElementById("post-error");
    form.addEventListener("submit", function (ev) {
      ev.preventDefault();
      var edit = form.getAttribute("data-edit") === "true";
      var hid = Number(form.querySelector("[name=hid]").value || 0);
      var title = form.querySelector("[name=title]").value.trim();
      var content = form.querySelector("[name=content]").value;
      if (!hid) { say(error, "js.board_required"); return; }
      if (!title) { say(error, "js.title_required"); return; }
      var body = { hid: hid, title: title, content: content };
      var path = "/api/post/new";
      if (edit) {
        path = "/api/post/edit";
        body.pid = Number(form.getAttribute("data-pid"));
      } else if (poll && poll.checked) {
        var options = document.getElementById("post-poll-options").value.split("\n")
          .map(function (s) { return s.trim(); }).filter(function (s) { return s; });
        if (options.length < 2) { say(error, "js.poll_too_few"); return; }
        body.post_type = 1;
        body.poll_options = options;
        body.poll_show_name = document.getElementById("post-poll-show-name").checked;
        body.poll_show_choice = document.getElementById("post-poll-show-choice").checked;
      }
      var submit = document.getElementById("post-submit");
      if (submit) submit.disabled = true;
      api(path, body).then(function (res) {
        if (res.success) {
          location.href = "/post/" + (edit ? body.pid : res.pid);
          return;
        }
        say(error, res.error_code === "ERR_POLL_OPTIONS_TOO_FEW" ? "js.poll_too_few" : "js.save_failed");
      }).catch(function () { say(error, "js.network_error"); })
        .then(function () { if (submit) submit.disabled = false; });
    });
  }

  function bindAvatar() {
    var input = document.getElementById("avatar-input");
    if (!input) return;
    var error = document.getElementById("avatar-error");
    input.addEventListener("change", function () {
      var file = input.files && input.files[0];
      input.value = "";
      if (!file) return;
      upload("/api/upload/avatar", file).then(function (res) {
        if (!res.success) { say(error, "js.upload_failed"); return; }
        if (error) error.textContent = "";
        var v = "&v=" + (res.aver || Date.now());
        document.querySelectorAll("#settings-avatar-img, #tw-nav-user img").forEach(function (img) {
          img.src = res.url + v;
        });
      }).catch(function () { say(error, "js.network_error"); });
    });
  }

  function bindPoll() {
    var poll = document.getElementById("poll");
    if (!poll) return;
    var error = document.getElementById("poll-error");
    poll.addEventListener("click", function (ev) {
      var btn = ev.target.closest(".tw-poll-vote");
      if (!btn || btn.disabled) return;
      var body = { pid: Number(poll.getAttribute("data-pid")), oid: Number(btn.getAttribute("data-oid")) };
      poll.querySelectorAll(".tw-poll-vote").forEach(function (b) { b.disabled = true; });
      api("/api/poll/vote", body).then(function (res) {
        if (res.success) { location.reload(); return; }
        say(error, res.error_code === "ERR_ALREADY_VOTED" ? "js.already_voted" : "js.vote_failed");
      }).catch(function () { say(error, "js.network_error"); });
    });
  }

  function bindDeletes() {
    var post = document.getElementById("post-delete");
    if (post) {
      post.addEventListener("click", function () {
        if (!confirm(post.getAttribute("data-confirm"))) return;
        api("/api/post/delete", { pid: Number(post.getAttribute("data-pid")) }).then(function (res) {
          if (res.success) location.href = "/";
          else alert(res.error_code || "");
        });
      });
    }
    document.addEventListener("click", function (ev) {
      var btn = ev.target.closest(".tw-reply-delete");
      if (!btn || !confirm(btn.getAttribute("data-confirm"))) return;
      var rid = Number(btn.getAttribute("data-rid"));
      api("/api/reply/delete", { rid: rid }).then(function (res) {
        if (!res.success) return;
        var card = document.getElementById("reply-" + rid);
        if (card) card.remove();
      });
    });
  }

  // The forum administrator pins, unpins and deletes a post through the
  // admin API; the page is then loaded anew (a deleted post leads to its
  // board).
  function bindModeration() {
    var box = document.getElementById("post-mod");
    if (!box) return;
    var pid = Number(box.getAttribute("data-pid"));
    var error = document.getElementById("mod-error");
    function act(btn, path, body, then) {
      btn.disabled = true;
      api(path, body).then(function (res) {
        if (res.success) { then(); return; }
        btn.disabled = false;
        say(error, "js.mod_failed");
      }).catch(function () {
        btn.disabled = false;
        say(error, "js.network_error");
      });
    }
    var pin = document.getElementById("mod-pin");
    if (pin) {
      pin.addEventListener("click", function () {
        var pinned = pin.getAttribute("data-pinned") === "true";
        act(pin, "/api/admin/post/pin", { pid: pid, is_pinned: !pinned }, function () { location.reload(); });
      });
    }
    var del = document.getElementById("mod-delete");
    if (del) {
      del.addEventListener("click", function () {
        if (!confirm(del.getAttribute("data-confirm"))) return;
        act(del, "/api/admin/post/delete", { pid: pid }, function () {
          location.href = "/h/" + box.getAttribute("data-hid");
        });
      });
    }
  }

  // Videos show their thumbnail until clicked.
  function bindVideos() {
    document.addEventListener("click", function (ev) {
      var box = ev.target.closest(".md-video-wrap");
      if (!box || box.querySelector("video")) return;
      var video = document.createElement("video");
      video.src = box.getAttribute("data-video-src");
      video.poster = box.getAttribute("data-thumb-src");
      video.controls = true;
      video.autoplay = true;
      video.className = "md-video-player";
      box.replaceChildren(video);
    });
  }

  function applyTheme(name) {
    var link = document.getElementById("tw-theme-css");
    if (!link) return;
    var site = link.getAttribute("data-site-theme");
    link.href = "/themes/" + (name || site) + "/theme.css";
    document.documentElement.setAttribute("data-theme", name || site);
  }

  function chooseTheme(name) {
    if (!name) {
      document.cookie = "tw_theme=; Path=/; Max-Age=0; SameSite=Lax";
      applyTheme("");
      return Promise.resolve(true);
    }
    return api("/api/user/theme", { theme: name }).then(function (res) {
      if (res.success) applyTheme(name);
      return res.success;
    });
  }

  function currentTheme() {
    var m = document.cookie.match(/(?:^|;\s*)tw_theme=([A-Za-z0-9_-]+)/);
    return m ? m[1] : "";
  }

  function bindThemes() {
    var picker = document.getElementById("tw-theme-picker");
    var list = document.getElementById("theme-list");
    if (!picker && !list) return;
    fetch("/api/themes", { credentials: "same-origin" }).then(function (r) { return r.json(); }).then(function (res) {
      var themes = (res && res.themes) || [];
      var mine = currentTheme();
      if (picker) {
        themes.forEach(function (t) {
          var o = document.createElement("option");
          o.value = t.value;
          o.textContent = t.name || t.value;
          if (t.value === mine) o.selected = true;
          picker.appendChild(o);
        });
        picker.addEventListener("change", function () { chooseTheme(picker.value); });
      }
      if (list) {
        themes.forEach(function (t) {
          var b = document.createElement("button");
          b.type = "button";
          b.className = "tw-theme-choice" + (t.value === mine ? " active" : "");
          b.setAttribute("data-theme", t.value);
          var swatch = document.createElement("span");
          swatch.className = "tw-theme-swatch";
          var p = t.palette || {};
          swatch.style.background = p.bg || "";
          swatch.style.borderColor = p.accent || "";
          b.appendChild(swatch);
          b.appendChild(document.createTextNode(t.name || t.value));
          b.addEventListener("click", function () {
            chooseTheme(t.value).then(function (ok) {
              if (!ok) return;
              list.querySelectorAll(".tw-theme-choice").forEach(function (x) {
                x.classList.toggle("active", x === b);
              });
              if (picker) picker.value = t.value;
            });
          });
          list.appendChild(b);
        });
      }
    }).catch(function () {});
  }

  // htmx forms: a new request clears the form's old messages; a reply that
  // was added clears the editor.
  function bindHtmx() {
    document.body.addEventListener("htmx:beforeRequest", function (ev) {
      var form = ev.target.closest && ev.target.closest("form");
      if (!form) return;
      form.querySelectorAll(".tw-form-error, .tw-form-success").forEach(function (el) { el.textContent = ""; });
    });
    document.body.addEventListener("htmx:afterRequest", function (ev) {
      var form = ev.target;
      if (!form || form.id !== "reply-form" || !ev.detail.successful) return;
      var xhr = ev.detail.xhr;
      if (xhr && xhr.getResponseHeader("HX-Retarget")) return;
      form.reset();
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    bindUploads(document);
    bindPostForm();
    bindAvatar();
    bindPoll();
    bindDeletes();
    bindModeration();
    bindVideos();
    bindThemes();
    bindHtmx();
  });
})();
