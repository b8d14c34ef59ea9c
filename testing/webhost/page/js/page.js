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
