// A check of the page's layout as it stands, run inside the page: the source
// of one function expression, evaluated by the browser tests and by the tests
// of the real window alike. It gives
//   problems: texts naming each label, button or status text that overflows
//     its box, takes a second line where it must keep to one, or breaks
//     between two letters of a word;
//   cut: for each text cut with an ellipsis, the part of it that shows.
(function layoutProbe() {
  // Texts that keep to one line: the bar, the status, labels and buttons.
  const ONE_LINE = [
    '#preset-bar label',
    '#preset-bar button',
    '#preset-bar summary',
    '#preset-dirty',
    '#status-text',
    '#problems-summary',
    'button',
    '.row > label:not(.check)',
    '.row > .label',
    'h2',
  ];
  // Texts that may wrap, but only where a phrase ends: after a comma, a colon
  // or a space, or where the page marks a break between two text nodes.
  const PHRASES = ['.check', '.unit', 'h3', '#status-detail'];
  const PHRASE_END = /[、。，：\s）]/;

  const problems = [];
  const cut = {};
  // WebKit keeps boxes for the content of a closed disclosure; it is not shown.
  const shown = (el) => {
    const shut = el.closest('details:not([open])');
    return el.getClientRects().length > 0 && (!shut || shut.querySelector(':scope > summary').contains(el));
  };
  const describe = (el) => `${el.id ? `#${el.id}` : el.tagName.toLowerCase()} 「${el.textContent.trim().slice(0, 24)}」`;

  // Each character of the element's own text with its box, in order.
  function letters(el) {
    const out = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        if (/\s/.test(node.data[i]) && out.length === 0) continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getBoundingClientRect();
        if (rect.width === 0 && rect.height === 0) continue;
        out.push({ ch: node.data[i], node, rect });
      }
    }
    return out;
  }

  const lineOf = (a, b) => Math.abs(a.rect.top - b.rect.top) < a.rect.height / 2;

  function check(el, oneLine) {
    if (!shown(el)) return;
    const style = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    const chars = letters(el);
    if (chars.length === 0) return;
    const ellipsis = style.textOverflow === 'ellipsis' && style.overflowX !== 'visible';
    if (ellipsis) {
      const right = box.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth);
      cut[el.id || describe(el)] = chars
        .filter((c) => c.rect.right <= right + 0.5)
        .map((c) => c.ch)
        .join('');
    } else {
      const outside = chars.find(
        (c) =>
          c.rect.left < box.left - 1 || c.rect.right > box.right + 1 || c.rect.top < box.top - 1 || c.rect.bottom > box.bottom + 1,
      );
      if (outside) problems.push(`${describe(el)} overflows its box at 「${outside.ch}」`);
    }
    if (box.right > innerWidth + 0.5 || box.left < -0.5) problems.push(`${describe(el)} lies outside the window`);
    for (let i = 1; i < chars.length; i++) {
      if (lineOf(chars[i - 1], chars[i])) continue;
      const before = chars[i - 1];
      const marked = before.node !== chars[i].node;
      if (oneLine) problems.push(`${describe(el)} takes a second line at 「${before.ch}${chars[i].ch}」`);
      else if (!marked && !PHRASE_END.test(before.ch)) problems.push(`${describe(el)} breaks inside a word at 「${before.ch}/${chars[i].ch}」`);
    }
  }

  const seen = new Set();
  for (const [selectors, oneLine] of [
    [ONE_LINE, true],
    [PHRASES, false],
  ]) {
    for (const el of document.querySelectorAll(selectors.join(','))) {
      if (seen.has(el)) continue;
      seen.add(el);
      check(el, oneLine);
    }
  }

  const bar = document.getElementById('preset-bar');
  for (const el of bar.querySelectorAll(':scope > *')) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    const b = bar.getBoundingClientRect();
    if (r.top < b.top || r.bottom > b.bottom || r.right > b.right) problems.push(`${describe(el)} leaves the preset bar's line`);
  }
  if (bar.getBoundingClientRect().height > 60) problems.push(`the preset bar is ${bar.getBoundingClientRect().height} px high`);
  if (document.documentElement.scrollWidth > innerWidth) problems.push('the page is wider than the window');
  return { problems, cut };
})
