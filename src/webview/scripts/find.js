// Find in page: marks every case-insensitive match of the query in the text nodes under the body,
// highlights the current one and reports (current, total). "__QUERY__" becomes the query
// as a JSON string literal.
(function () {
  'use strict';
  try {
    var bridge = window.__kesBridge || null;
    var report = function (current, total) {
      if (!bridge) return;
      try {
        var pending = bridge.post('page_report_find', {current: current, total: total});
        if (pending && pending.catch) pending.catch(function () {});
      } catch (_) {}
    };
    var clear = function () {
      var marks = document.querySelectorAll('mark.__keshl');
      for (var i = 0; i < marks.length; i++) {
        var mark = marks[i];
        var parent = mark.parentNode;
        if (!parent) continue;
        parent.replaceChild(document.createTextNode(mark.textContent || ''), mark);
        parent.normalize();
      }
    };
    var nothing = function () {};

    clear();
    window.__kesfind = {next: nothing, prev: nothing, clear: clear, count: 0};
    var query = __QUERY__;
    if (query === '') return;
    var needle = query.toLowerCase();

    var nodes = [];
    if (document.body) {
      var skipped = {SCRIPT: true, STYLE: true, MARK: true, NOSCRIPT: true};
      var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
        acceptNode: function (node) {
          if (!node.nodeValue || !node.nodeValue.trim()) return NodeFilter.FILTER_REJECT;
          var parent = node.parentElement;
          if (!parent || skipped[String(parent.tagName).toUpperCase()])
            return NodeFilter.FILTER_REJECT;
          return NodeFilter.FILTER_ACCEPT;
        }
      });
      while (walker.nextNode()) nodes.push(walker.currentNode);
    }

    var matches = [];
    for (var i = 0; i < nodes.length; i++) {
      // Matches are wrapped from the end of the node backwards, so the offsets of the earlier
      // ones stay valid; each node's marks are then added in reading order.
      var text = nodes[i].nodeValue.toLowerCase();
      // Lower-casing a few letters changes the length; such a node is searched as it stands.
      if (text.length !== nodes[i].nodeValue.length) text = nodes[i].nodeValue;
      var offsets = [];
      for (var at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + needle.length))
        offsets.push(at);
      var marks = [];
      for (var j = offsets.length - 1; j >= 0; j--) {
        try {
          var range = document.createRange();
          range.setStart(nodes[i], offsets[j]);
          range.setEnd(nodes[i], offsets[j] + needle.length);
          var mark = document.createElement('mark');
          mark.className = '__keshl';
          mark.style.background = 'yellow';
          mark.style.color = 'black';
          range.surroundContents(mark);
          marks.unshift(mark);
        } catch (_) {}
      }
      for (var m = 0; m < marks.length; m++) matches.push(marks[m]);
    }

    var current = -1;
    var highlight = function (index) {
      for (var k = 0; k < matches.length; k++)
        matches[k].style.background = k === index ? 'orange' : 'yellow';
      try {
        matches[index].scrollIntoView({block: 'center'});
      } catch (_) {}
      report(index + 1, matches.length);
    };
    window.__kesfind = {
      clear: clear,
      next: function () {
        if (!matches.length) return;
        current = (current + 1) % matches.length;
        highlight(current);
      },
      prev: function () {
        if (!matches.length) return;
        current = (current - 1 + matches.length) % matches.length;
        highlight(current);
      },
      count: matches.length
    };
    if (matches.length) {
      current = 0;
      highlight(0);
    } else {
      report(0, 0);
    }
  } catch (_) {}
})();
