// The "Write a CD" page: chooses files, a folder, audio tracks or an ISO
// image, uploads them into a project on the server through its JSON API
// (/api/), starts the burn and follows the job's events. Plain JavaScript,
// no library: nothing is fetched from anywhere but this server.
//
// The state of the page is kept in document.body.dataset.state (choosing,
// uploading, waiting, reserved, working, done, verified, cancelled, failed)
// and announced with a "burnstate" event on the document, so that a test
// can wait for it. A wrong name or password goes back to "choosing" with
// the reason beside the password field.
(function () {
  "use strict";

  var texts = {};
  document.querySelectorAll("#texts [data-t]").forEach(function (span) {
    texts[span.dataset.t] = span.textContent;
  });
  function $(id) { return document.getElementById(id); }

  // ---- what the user chose: [{file, path}] in burn order
  var chosen = [];
  var server = null;
  var startedAt = 0;

  function kind() { return document.querySelector("input[name=kind]:checked").value; }

  function setState(state, detail) {
    window.burnDetail = detail || state;
    document.body.dataset.state = state;
    document.dispatchEvent(new CustomEvent("burnstate", { detail: detail || state }));
  }

  function size(bytes) {
    if (bytes < 1024) return Math.round(bytes) + " B";
    if (bytes < 1048576) return (bytes / 1024).toFixed(1) + " KB";
    if (bytes < 1073741824) return (bytes / 1048576).toFixed(1) + " MB";
    return (bytes / 1073741824).toFixed(2) + " GB";
  }

  function duration(seconds) {
    seconds = Math.max(0, Math.round(seconds));
    var m = Math.floor(seconds / 60), s = seconds % 60;
    return m + ":" + (s < 10 ? "0" : "") + s;
  }

  // "1 file", "2 files": the singular and plural texts of the page.
  function count(n, one, many) { return n + " " + (n === 1 ? texts[one] : texts[many]); }

  function countChosen() {
    return kind() === "audio" ? count(chosen.length, "track", "tracks")
                              : count(chosen.length, "file", "files");
  }

  // The playing time of an audio file, read by the browser's own decoder
  // (a detached audio element); NaN when it cannot tell.
  function playingTime(file) {
    return new Promise(function (resolve) {
      var audio = document.createElement("audio"), url = URL.createObjectURL(file);
      var done = function (seconds) { URL.revokeObjectURL(url); resolve(seconds); };
      audio.preload = "metadata";
      audio.onloadedmetadata = function () { done(isFinite(audio.duration) ? audio.duration : NaN); };
      audio.onerror = function () { done(NaN); };
      audio.src = url;
    });
  }

  // Audio tracks: their playing times in the list and the total against the
  // 80 minutes a CD holds.
  function measure() {
    if (kind() !== "audio") return;
    chosen.forEach(function (entry) {
      if (entry.seconds !== undefined) return;
      entry.seconds = null;  // being measured
      playingTime(entry.file).then(function (seconds) {
        entry.seconds = seconds;
        show();
      });
    });
  }

  function playingTotal() {
    var total = 0, known = true;
    chosen.forEach(function (c) {
      if (typeof c.seconds === "number" && !isNaN(c.seconds)) total += c.seconds; else known = false;
    });
    return known ? total : NaN;
  }

  // ---- the list of chosen files
  function accepts(entry) {
    var name = entry.path.toLowerCase();
    if (kind() === "audio") return /\.(wav|mp3|ogg)$/.test(name);
    if (kind() === "image") return /\.iso$/.test(name);
    return true;
  }

  // An image is written byte for byte: the file must be an ISO 9660 image
  // (a primary volume descriptor at sector 16) or a UDF image (the volume
  // recognition sequence from sector 16 on). The server checks the same
  // rule (core/DiscImage) before it takes a writer; here it saves the upload.
  function isImage(file) {
    return file.slice(0, 32 * 2048).arrayBuffer().then(function (buffer) {
      var b = new Uint8Array(buffer);
      var id = function (sector) {
        var at = sector * 2048;
        return b.length < at + 7 ? "" : String.fromCharCode.apply(null, b.subarray(at + 1, at + 6));
      };
      var pvd = 16 * 2048;
      if (b.length >= pvd + 2048 && b[pvd] === 1 && id(16) === "CD001" && b[pvd + 6] === 1) return true;
      var known = ["CD001", "CDW02", "BEA01", "NSR02", "NSR03", "TEA01", "BOOT2"], extended = false;
      for (var sector = 16; sector * 2048 < b.length; sector++) {
        var name = id(sector);
        if (known.indexOf(name) < 0) break;
        if (name === "BEA01") extended = true;
        if (name === "TEA01") extended = false;
        if (extended && (name === "NSR02" || name === "NSR03")) return true;
      }
      return false;
    }, function () { return false; });
  }

  function warnChoice(text) {
    $("chooseWarning").textContent = text || "";
    $("chooseWarning").hidden = !text;
  }

  function add(entries) {
    // What the chosen kind cannot take is named, never dropped in silence.
    var refused = entries.filter(function (entry) { return !accepts(entry); })
      .map(function (entry) { return entry.path; });
    warnChoice(refused.length === 0 || kind() === "data" ? "" :
      (kind() === "audio" ? texts.notAudio : texts.notIso).replace("{names}", refused.join(", ")));
    if (kind() === "image") {
      var image = entries.filter(accepts)[0];
      if (!image) return;
      isImage(image.file).then(function (ok) {
        if (ok) {
          chosen = [image];
        } else {
          warnChoice(texts.notImage.replace("{name}", image.path));
        }
        show();
        if (chosen.length && server) project().catch(function () { });
      });
      return;
    }
    entries.forEach(function (entry) {
      if (!accepts(entry)) return;
      chosen = chosen.filter(function (c) { return c.path !== entry.path; });
      chosen.push(entry);
    });
    if (kind() === "audio") {
      // Tracks keep the order they came in; the user drags them afterwards.
    } else {
      chosen.sort(function (a, b) { return a.path < b.path ? -1 : a.path > b.path ? 1 : 0; });
    }
    show();
    if (chosen.length && server) project().catch(function () { });
  }

  // ---- the project on the server, made when the first files are chosen
  // (it may have to wait for a place meanwhile). Until its upload begins it
  // holds no file, and the server closes such a project after a short idle
  // time: a light request keeps it while the user goes on choosing. A tab
  // that is closed sends none, and its place is free again soon.
  var made = null;  // {id: a promise of the id, user: the account it was made for}
  var keepTimer = null;
  function project() {
    var user = $("user").value;
    if (made && made.user !== user) {
      // Made for another account (or anonymously): given up.
      var old = made;
      made = null;
      old.id.then(function (id) { call("POST", "/api/sessions/" + id + "/close", {}); })
        .catch(function () { });
    }
    if (made) return made.id;
    var mine = { user: user };
    mine.id = call("POST", "/api/sessions", {}).then(function (data) { return data.id; });
    mine.id.catch(function () { if (made === mine) made = null; });
    made = mine;
    if (keepTimer === null) {
      var every = Math.max(200, Math.min(30000, (server.emptyProjectMillis || 120000) / 4));
      keepTimer = setInterval(keepAlive, every);
    }
    return mine.id;
  }
  // A tab closed (or left) while still choosing gives its project up at
  // once; a keepalive fetch may carry the API's header and outlive the page.
  window.addEventListener("pagehide", function () {
    if (!made || document.body.dataset.state !== "choosing") return;
    made.id.then(function (id) {
      fetch("/api/sessions/" + id + "/close", {
        method: "POST", keepalive: true, headers: headers("application/json"), body: "{}"
      });
    });
  });

  var keeping = false;  // one keep-alive at a time (the project may still wait for a place)
  // Only while choosing: from Burn on, the uploads keep the project.
  function keepAlive() {
    if (!made || keeping || document.body.dataset.state !== "choosing") return;
    var mine = made;
    keeping = true;
    mine.id.then(function (id) {
      return call("POST", "/api/sessions/" + id + "/keepalive", {});
    }).then(function () {
      keeping = false;
      document.body.dataset.keepAlives = Number(document.body.dataset.keepAlives || 0) + 1;
      document.dispatchEvent(new CustomEvent("burnstate", { detail: "keepalive" }));
    }, function () {
      keeping = false;
      // The project has ended (or never came): the next choice or Burn
      // makes a new one.
      if (made === mine) made = null;
    });
  }

  function show() {
    var list = $("list");
    list.innerHTML = "";
    list.className = "list" + (kind() === "audio" ? " sortable" : "");
    var total = 0;
    chosen.forEach(function (entry, index) {
      total += entry.file.size;
      var li = document.createElement("li");
      li.dataset.index = index;
      li.appendChild(document.createTextNode(entry.path));
      var s = document.createElement("span");
      s.className = "size";
      s.textContent = size(entry.file.size);
      li.appendChild(s);
      if (kind() === "audio" && typeof entry.seconds === "number" && !isNaN(entry.seconds)) {
        var t = document.createElement("span");
        t.className = "time";
        t.textContent = duration(entry.seconds);
        li.appendChild(t);
      }
      var remove = document.createElement("button");
      remove.type = "button";
      remove.textContent = texts.remove;
      remove.onclick = function () { chosen.splice(index, 1); show(); };
      li.appendChild(remove);
      if (kind() === "audio") sortable(li);
      list.appendChild(li);
    });
    var playing = kind() === "audio" ? playingTotal() : NaN;
    $("totals").textContent = chosen.length ?
      countChosen() + ", " + size(total) +
      (isNaN(playing) ? "" : " \u00b7 " + duration(playing) + " " + texts.ofMinutes) : "";
    measure();
    $("clear").hidden = chosen.length === 0;
    var fits = checkSize();
    $("burn").disabled = chosen.length === 0 || server === null || !fits;
    document.dispatchEvent(new CustomEvent("burnstate", { detail: "list" }));
  }

  // ---- what fits, known before anything is uploaded: the least the disc
  // takes, counted as lumbrin counts it (every file in whole 2048-byte
  // blocks, a block per folder; an image as it is; audio is known only once
  // the server has decoded it), against the server's capacity of the chosen
  // medium type. The server checks the measured project again.
  function leastBytes() {
    var k = kind(), bytes = 0, folders = {};
    if (k === "audio") return 0;
    chosen.forEach(function (c) {
      bytes += k === "image" ? c.file.size : Math.ceil(c.file.size / 2048) * 2048;
      var parts = c.path.split("/");
      for (var i = 1; i < parts.length; i++) folders[parts.slice(0, i).join("/")] = true;
    });
    return bytes + 2048 * Object.keys(folders).length;
  }

  function megabytes(bytes, up) {
    var n = bytes / 1048576;
    return (up ? Math.ceil(n) : Math.floor(n)) + " MB";
  }

  // True when the project fits on the chosen medium; else the warning says
  // by how much, and offers the first larger medium this server writes.
  function checkSize() {
    var box = $("sizeWarning");
    box.textContent = "";
    box.hidden = true;
    if (!server || !server.capacity) return true;
    var medium = $("medium").value, limit = server.capacity[medium], need = leastBytes();
    if (!limit || need <= limit.bytes) return true;
    var dvd = function (m) { return m.indexOf("DVD") === 0; };
    box.appendChild(document.createTextNode(texts.tooLarge
      .replace("{need}", megabytes(need, true))
      .replace("{medium}", dvd(medium) ? texts.aDVD : texts.aCD)
      .replace("{limit}", megabytes(limit.bytes, false)) + " "));
    var larger = Array.prototype.slice.call($("medium").options).map(function (o) { return o.value; })
      .filter(function (m) { return server.capacity[m] && server.capacity[m].bytes >= need; })[0];
    if (larger) {
      var use = document.createElement("button");
      use.type = "button";
      use.id = "useLarger";
      use.textContent = texts.useMedium.replace("{medium}", larger);
      use.onclick = function () { $("medium").value = larger; show(); };
      box.appendChild(use);
    }
    box.hidden = false;
    return false;
  }

  // The media the chosen kind can go on: audio tracks on CDs only.
  function fillMedia() {
    if (!server) return;
    var medium = $("medium"), was = medium.value;
    medium.innerHTML = "";
    server.media.forEach(function (m) {
      if (kind() === "audio" && m.indexOf("DVD") === 0) return;
      var o = document.createElement("option");
      o.value = o.textContent = m;
      medium.appendChild(o);
    });
    if (Array.prototype.some.call(medium.options, function (o) { return o.value === was; }))
      medium.value = was;
  }

  // Audio tracks are put in order by dragging them in the list.
  var dragged = null;
  function sortable(li) {
    li.draggable = true;
    li.addEventListener("dragstart", function (e) {
      dragged = Number(li.dataset.index);
      li.classList.add("dragging");
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", String(dragged));
    });
    li.addEventListener("dragend", function () { li.classList.remove("dragging"); });
    li.addEventListener("dragover", function (e) { if (dragged !== null) e.preventDefault(); });
    li.addEventListener("drop", function (e) {
      if (dragged === null) return;
      e.preventDefault();
      e.stopPropagation();
      var to = Number(li.dataset.index);
      var moved = chosen.splice(dragged, 1)[0];
      chosen.splice(to, 0, moved);
      dragged = null;
      show();
    });
  }

  function fromInput(input) {
    var entries = [];
    for (var i = 0; i < input.files.length; i++) {
      var f = input.files[i], path = f.webkitRelativePath || f.name;
      // A chosen folder's contents go to the top of the disc.
      if (input.id === "folder" && path.indexOf("/") > 0) path = path.slice(path.indexOf("/") + 1);
      entries.push({ file: f, path: path });
    }
    input.value = "";
    add(entries);
  }

  // A dropped folder is walked with the file system entries of the drop.
  function walk(entry, prefix, out) {
    return new Promise(function (resolve) {
      if (entry.isFile) {
        entry.file(function (f) { out.push({ file: f, path: prefix + f.name }); resolve(); },
                   function () { resolve(); });
      } else if (entry.isDirectory) {
        var reader = entry.createReader(), all = [];
        var more = function () {
          reader.readEntries(function (batch) {
            if (batch.length === 0) {
              Promise.all(all.map(function (child) {
                return walk(child, prefix + entry.name + "/", out);
              })).then(resolve);
            } else {
              all = all.concat(Array.prototype.slice.call(batch));
              more();
            }
          }, function () { resolve(); });
        };
        more();
      } else {
        resolve();
      }
    });
  }

  function setUpChoosing() {
    $("pickFiles").onclick = function () {
      $(kind() === "audio" ? "audioFiles" : kind() === "image" ? "imageFile" : "files").click();
    };
    $("pickFolder").onclick = function () { $("folder").click(); };
    ["files", "folder", "audioFiles", "imageFile"].forEach(function (id) {
      $(id).addEventListener("change", function () { fromInput($(id)); });
    });
    $("clear").onclick = function () { chosen = []; show(); };
    document.querySelectorAll("input[name=kind]").forEach(function (radio) {
      radio.addEventListener("change", function () {
        chosen = [];
        var k = kind();
        $("pickFolder").hidden = k !== "data";
        $("audioHint").hidden = k !== "audio";
        $("rowVolume").hidden = k !== "data";
        warnChoice("");
        // An audio CD is not verified (the server compares files and images).
        $("rowVerify").hidden = !(server && server.verify) || k === "audio";
        $("dropText").textContent =
          k === "audio" ? texts.dropAudio : k === "image" ? texts.dropImage : texts.dropData;
        warnChoice("");
        fillMedia();
        show();
      });
    });
    var drop = $("drop");
    drop.addEventListener("dragover", function (e) {
      if (dragged !== null) return;
      e.preventDefault();
      drop.classList.add("over");
    });
    drop.addEventListener("dragleave", function () { drop.classList.remove("over"); });
    drop.addEventListener("drop", function (e) {
      if (dragged !== null) return;
      e.preventDefault();
      drop.classList.remove("over");
      var items = e.dataTransfer.items, out = [], walks = [];
      if (items && items.length && items[0].webkitGetAsEntry) {
        for (var i = 0; i < items.length; i++) {
          var entry = items[i].webkitGetAsEntry();
          if (entry) walks.push(walk(entry, "", out));
        }
        Promise.all(walks).then(function () { add(out); });
      } else {
        for (var j = 0; j < e.dataTransfer.files.length; j++)
          out.push({ file: e.dataTransfer.files[j], path: e.dataTransfer.files[j].name });
        add(out);
      }
    });
  }

  // ---- talking to the server
  function headers(type) {
    var h = { "X-REDodorud": "1" };
    if (type) h["Content-Type"] = type;
    var user = $("user").value;
    if (user) {
      var pair = new TextEncoder().encode(user + ":" + $("password").value), binary = "";
      for (var i = 0; i < pair.length; i++) binary += String.fromCharCode(pair[i]);
      h.Authorization = "Basic " + btoa(binary);
    }
    return h;
  }

  function call(method, path, body) {
    return fetch(path, {
      method: method, headers: headers(body === undefined ? null : "application/json"),
      body: body === undefined ? undefined : JSON.stringify(body)
    }).then(function (response) {
      return response.json().then(function (data) {
        if (!response.ok) {
          var error = new Error(data.error || response.statusText);
          error.status = response.status;
          throw error;
        }
        return data;
      });
    });
  }

  // One file as the request body, with progress through XMLHttpRequest
  // (fetch cannot report an upload's progress).
  function send(url, file, progress) {
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      xhr.open("POST", url);
      var h = headers("application/octet-stream");
      Object.keys(h).forEach(function (k) { xhr.setRequestHeader(k, h[k]); });
      xhr.upload.onprogress = function (e) { progress(e.loaded); };
      xhr.onload = function () {
        var data = {};
        try { data = JSON.parse(xhr.responseText); } catch (ignored) { }
        if (xhr.status === 200) resolve(data); else reject(new Error(data.error || xhr.statusText));
      };
      xhr.onerror = function () { reject(new Error(xhr.statusText || "network error")); };
      xhr.send(file);
    });
  }

  function showBar(percent, text) {
    $("bar").style.width = Math.max(0, Math.min(100, percent)) + "%";
    $("barText").textContent = text || "";
  }

  function logLine(text) {
    var li = document.createElement("li");
    li.textContent = text;
    $("log").appendChild(li);
  }

  function upload(id) {
    var total = 0, done = 0, began = Date.now();
    chosen.forEach(function (c) { total += c.file.size; });
    setState("uploading");
    $("stateText").textContent = texts.uploading;
    var report = function (now) {
      var seconds = (Date.now() - began) / 1000, rate = seconds > 0 ? now / seconds : 0;
      showBar(total ? 100 * now / total : 100,
              size(now) + " " + texts.uploadOf + " " + size(total) +
              (rate > 0 ? " \u00b7 " + size(rate) + "/s \u00b7 " +
               duration((total - now) / rate) + " " + texts.timeLeft : ""));
    };
    var chain = Promise.resolve();
    chosen.forEach(function (c) {
      chain = chain.then(function () {
        var url, k = kind();
        if (k === "data") {
          url = "/api/sessions/" + id + "/files?path=" + encodeURIComponent(c.path) +
                "&size=" + c.file.size + "&mtime=" + Math.floor(c.file.lastModified / 1000);
        } else {
          var type = k === "image" ? "iso" : c.path.toLowerCase().split(".").pop();
          url = "/api/sessions/" + id + "/tracks?type=" + type + "&size=" + c.file.size;
        }
        return send(url, c.file, function (loaded) { report(done + loaded); })
          .then(function () { done += c.file.size; report(done); });
      });
    });
    return chain.then(function () {
      var seconds = (Date.now() - began) / 1000;
      logLine(texts.uploaded + " " + size(total) + " \u00b7 " + duration(seconds) +
              (seconds > 0 ? " \u00b7 " + size(total / seconds) + "/s" : ""));
    });
  }

  var copies = 1, copy = 0, verifications = 0, verifyAsked = false;

  // The reservation box: the page's own request in its language, naming
  // the medium; the server's message (its configuration's text, in the
  // server's language) below it when the page is not in English, else in
  // its place, as it says the same.
  function reservationBox(message) {
    var box = $("reservation");
    box.textContent = "";
    var medium = $("medium").value || "CD-R";
    var own = texts.insertMedium.replace("{medium}", medium);
    if (texts.pageLanguage === "en" && message) {
      box.textContent = message;
    } else {
      var b = document.createElement("b");
      b.textContent = own;
      box.appendChild(b);
      if (message) {
        var p = document.createElement("div");
        p.className = "note";
        p.textContent = message;
        box.appendChild(p);
      }
    }
    box.hidden = false;
  }

  // The written-with tool for the summary, by the medium (the protocol's
  // own reply says "cdrecord success" for every job).
  function tool() { return /^DVD/.test($("medium").value) ? "growisofs" : "cdrecord"; }

  function follow(id, from) {
    return fetch("/api/jobs/" + id + "/events?from=" + from, { headers: headers(null) })
      .then(function (response) {
        if (!response.ok) throw new Error(response.statusText);
        var reader = response.body.getReader(), decoder = new TextDecoder(), buffer = "", seen = from;
        return new Promise(function (resolve, reject) {
          var pump = function () {
            reader.read().then(function (part) {
              if (part.done) {
                resolve(seen);
                return;
              }
              buffer += decoder.decode(part.value, { stream: true });
              var end;
              while ((end = buffer.indexOf("\n\n")) >= 0) {
                var block = buffer.slice(0, end);
                buffer = buffer.slice(end + 2);
                block.split("\n").forEach(function (line) {
                  if (line.indexOf("data: ") === 0) {
                    seen++;
                    handle(JSON.parse(line.slice(6)));
                  }
                });
              }
              pump();
            }, reject);
          };
          pump();
        });
      });
  }

  var finished = false;
  function handle(e) {
    var prefix = copies > 1 && copy > 0 ? texts.copy + " " + copy + "/" + copies + ": " : "";
    if (e.type === "rank") {
      $("stateText").textContent = texts.waiting + ": " + count(e.ahead, "jobAhead", "ahead");
      $("cancel").hidden = false;
      setState("waiting", e);
    } else if (e.type === "reserved") {
      copy = e.copy;
      prefix = copies > 1 ? texts.copy + " " + copy + "/" + copies + ": " : "";
      reservationBox(e.message);
      $("reservation").hidden = false;
      $("stateText").textContent = prefix + texts.reserved;
      $("cancel").hidden = false;
      showBar(0, "");
      setState("reserved", e);
    } else if (e.type === "medium") {
      $("reservation").hidden = true;
      $("cancel").hidden = true;
      $("stateText").textContent = prefix + texts.medium;
      setState("working", e);
    } else if (e.type === "step") {
      if (e.step === "verify") verifications++;
      $("cancel").hidden = true;
      $("stateText").textContent = prefix + (texts[e.step] || e.step);
      showBar(0, "");
      setState("working", e);
    } else if (e.type === "progress") {
      var detail = e.total ? e.written + " " + texts.uploadOf + " " + e.total + " MB" : "";
      $("stateText").textContent = prefix + (texts[e.step] || e.step);
      showBar(e.percent, Math.round(e.percent) + " %" + (detail ? " \u00b7 " + detail : ""));
      // The highest percentage each step reached (the tests read them).
      var key = e.step + "Percent";
      document.body.dataset[key] = Math.max(Number(document.body.dataset[key] || 0), e.percent);
      setState("working", e);
    } else if (e.type === "hint") {
      // The server's fixed texts in the page's language; others as they come.
      logLine(texts["hint:" + e.text] || e.text);
    } else if (e.type === "result") {
      finished = true;
      summary(e.ok, e.text);
    }
  }

  // The end of a job: done (and verified when every copy was), cancelled
  // by the user, or failed with the server's reason.
  function summary(ok, text) {
    $("cancel").hidden = true;
    $("reservation").hidden = true;
    var s = $("summary");
    var cancelled = !ok && /cancelled/.test(text);
    var verified = ok && verifyAsked && verifications >= copies;
    var state = ok ? (verified ? "verified" : "done") : cancelled ? "cancelled" : "failed";
    var heads = { done: texts.done, verified: texts.doneVerified, cancelled: texts.cancelled,
                  failed: texts.failed };
    s.hidden = false;
    s.className = "summary " + (ok ? "ok" : cancelled ? "cancelled" : "failed");
    var total = 0;
    chosen.forEach(function (c) { total += c.file.size; });
    s.textContent = "";
    var head = document.createElement("b");
    head.textContent = heads[state];
    s.appendChild(head);
    s.appendChild(document.createElement("br"));
    var playing = kind() === "audio" ? playingTotal() : NaN;
    s.appendChild(document.createTextNode(
      countChosen() + ", " + size(total) +
      (isNaN(playing) ? "" : ", " + duration(playing)) +
      (ok ? " \u00b7 " + count(copies, "disc", "discs") + " " +
            (verified ? texts.writtenVerified : texts.written) : "") +
      " \u00b7 " + texts.took + " " + duration((Date.now() - startedAt) / 1000)));
    if (!cancelled) {
      s.appendChild(document.createElement("br"));
      s.appendChild(document.createTextNode(
        ok ? texts.writtenWith + " " + tool() : texts.server + ": " + text));
    }
    if (ok) showBar(100, "100 %");
    $("stateText").textContent = heads[state];
    $("again").hidden = false;
    setState(state, text);
  }

  // A wrong name or password belongs at the password field: the page goes
  // back to choosing, with everything the user chose still there.
  function loginRefused(error) {
    $("passwordError").textContent = texts["login:" + error.message] || error.message;
    $("passwordError").hidden = false;
    document.querySelectorAll("#choose button, #choose input, #settings input, #settings select")
      .forEach(function (e) { e.disabled = false; });
    $("progress").hidden = true;
    show();
    $("password").focus();
    setState("choosing", "login: " + error.message);
  }

  function fail(error) {
    if (error.status === 401) {
      loginRefused(error);
      return;
    }
    summary(false, error.message);
  }

  function burn() {
    if (!checkSize()) return;
    var id = null;
    copies = Number($("copies").value) || 1;
    verifications = 0;
    verifyAsked = !$("rowVerify").hidden && $("verify").checked;
    $("passwordError").hidden = true;
    startedAt = Date.now();
    $("burn").disabled = true;
    document.querySelectorAll("#choose button, #choose input, #settings input, #settings select")
      .forEach(function (e) { e.disabled = true; });
    $("progress").hidden = false;
    project()
      .then(function (projectId) {
        id = projectId;
        return upload(id);
      })
      .then(function () {
        var options = { copies: copies, medium: $("medium").value, speed: Number($("speed").value) };
        if (kind() === "data") options.volumeID = $("volumeID").value;
        if (!$("rowVerify").hidden && $("verify").checked) options.verify = true;
        // Closed unless asked, as lumbrin leaves a disc open only with --multi.
        if ($("multi").checked) options.multi = true;
        return call("POST", "/api/sessions/" + id + "/options", options);
      })
      .then(function () {
        $("stateText").textContent = texts.starting;
        showBar(0, "");
        return call("POST", "/api/sessions/" + id + "/burn", {});
      })
      .then(function () {
        $("cancel").onclick = function () { call("POST", "/api/jobs/" + id + "/cancel", {}).catch(logError); };
        var again = function (from) {
          return follow(id, from).then(function (seen) { if (!finished) return again(seen); });
        };
        return again(0);
      })
      .catch(function (error) {
        if (id !== null) call("POST", "/api/sessions/" + id + "/close", {}).catch(function () { });
        made = null;  // the next Burn (after a refused login, say) makes a new project
        fail(error);
      });
  }

  function logError(error) { logLine(error.message); }

  // ---- start: what the server offers
  function start() {
    setUpChoosing();
    var local = /^(localhost|127\.[0-9.]+|\[::1\])$/.test(location.hostname);
    $("clearText").hidden = local;
    $("burn").onclick = burn;
    call("GET", "/api/server").then(function (info) {
      server = info;
      $("account").hidden = false;
      $("accountNeeded").hidden = info.anonymousUse;
      $("accountOptional").hidden = !info.anonymousUse;
      $("kindAudio").hidden = !info.audio;
      $("copies").max = info.maxCopies;
      fillMedia();
      $("medium").addEventListener("change", show);
      var speed = $("speed");
      [1, 2, 4, 8, 10, 12, 16, 20, 24, 32, 40, 48, 52].forEach(function (s) {
        if (s > info.maxSpeed) return;
        var o = document.createElement("option");
        o.value = s;
        o.textContent = s + "x";
        speed.appendChild(o);
      });
      $("rowVerify").hidden = !info.verify;
      show();
      setState("choosing");
    }).catch(function (error) {
      $("stateText").textContent = error.message;
      $("progress").hidden = false;
      setState("failed", error.message);
    });
  }

  start();
})();
