// The window host's test page: buttons that call the bound methods, a record of what
// came back and in which order, and the UI events received after subscribing.
(function () {
  'use strict';
  var App = window.go.main.App;
  window.results = [];
  window.ticks = [];
  window.messages = [];
  window.addEventListener('message', function (e) {
    window.messages.push({ origin: e.origin, data: e.data });
  });
  function record(text) {
    window.results.push(text);
    var li = document.createElement('li');
    li.textContent = text;
    document.getElementById('out').appendChild(li);
  }
  window.runtime.EventsOn('test:tick', function (n) { window.ticks.push(n); });
  // Activity rows as the program's page takes them: the last 200 are kept, the
  // rest become garbage. The row marked last is reported.
  var rows = document.createElement('ul');
  document.body.appendChild(rows);
  window.runtime.EventsOn('log', function (row) {
    var li = document.createElement('li');
    li.textContent = JSON.stringify(row);
    rows.appendChild(li);
    while (rows.children.length > 200) rows.firstElementChild.remove();
    if (row.last) App.Record('row:' + row.id);
  });
  // An object only a weak reference holds: gone after the next full collection
  // of the page's garbage.
  var probe = null;
  window.runtime.EventsOn('test:probe-new', function () {
    probe = new WeakRef({ garbage: new Array(4096).fill('x') });
  });
  window.runtime.EventsOn('test:probe', function () {
    App.Record(probe && probe.deref() === undefined ? 'probe:collected' : 'probe:alive');
  });
  document.getElementById('edition').addEventListener('click', function () {
    App.Edition().then(function (v) { record('edition:' + v); });
  });
  document.getElementById('both').addEventListener('click', function () {
    App.Slow(600).then(function (v) { record('slow:' + v); });
    App.Quick().then(function (v) { record('quick:' + v); });
  });
  App.Record('loaded');
  if (window.parent === window) {
    document.getElementById('same').src = '/frame.html';
  }
})();
