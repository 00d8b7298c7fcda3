// The list of recent transfers under the cards, and the move of a finished card into it: the
// card collapses, a new row opens at the top and the card's thumbnail flies to its place.

import { age } from './format.js';
import { EASE, calm, collapseOut, expandIn, flyThumb, icon, refit, thumbHtml } from './views.js';
import { RECENT_MAX } from './store.js';
import { byId as $, esc } from './util.js';

export function createRecent(app) {
  const { t, store, locale } = app;
  let drawn = false;

  function rowHtml(e, now) {
    const badge = !e.ok ? 'fail' : e.dir === 'in' ? 'in' : 'ok';
    const badgeIcon = badge === 'fail' ? 'i-x' : badge === 'in' ? 'i-down' : 'i-check';
    return (
      `<div class="r-thumb">${thumbHtml(e.kind, e.ext, e.thumb)}<span class="badge ${badge}">${icon(badgeIcon)}</span></div>` +
      `<div class="r-text"><div class="r-title fit"></div><div class="r-sub muted">${esc(e.sub || '')}</div></div>` +
      `<div class="r-age muted tiny">${esc(age(e.at, now, t, locale))}</div>`
    );
  }
  function buildRow(e, now) {
    const li = document.createElement('li');
    li.className = 'r-row';
    li.innerHTML = rowHtml(e, now);
    li.querySelector('.r-title').dataset.full = e.title || '';
    li.querySelector('.r-title').title = e.title || '';
    li.querySelector('.r-title').textContent = e.title || '';
    return li;
  }

  // The rows enter in cascade the first time the list is drawn.
  function render(cascade) {
    const list = store.recent;
    const section = $('recent');
    const ul = $('recent-list');
    ul.innerHTML = '';
    section.hidden = !list.length;
    const now = Date.now();
    list.forEach((e, i) => {
      const li = buildRow(e, now);
      if (cascade && !drawn && !calm()) {
        li.classList.add('enter');
        li.style.animationDelay = i * 45 + 'ms';
      }
      ul.appendChild(li);
    });
    drawn = true;
    ul.querySelectorAll('.fit').forEach(refit);
  }

  // `lead`: the card's leading thumbnail, which flies to the row when `fly` is set.
  async function moveIn(entry, fly, card, lead) {
    const section = $('recent');
    const ul = $('recent-list');
    const row = buildRow(entry, Date.now());
    row.classList.add('landing');
    row.hidden = true;
    ul.prepend(row);
    const surplus = [...ul.children].slice(RECENT_MAX).filter((r) => r !== row);
    const sectionWasHidden = section.hidden;

    const leadThumb = lead.querySelector('.th');
    const from = leadThumb && leadThumb.getBoundingClientRect();
    // Lay out the final state, measure where the row's thumbnail lands, put things back.
    card.hidden = true;
    section.hidden = false;
    row.hidden = false;
    surplus.forEach((r) => (r.hidden = true));
    refit(row.querySelector('.r-title'));
    const to = row.querySelector('.r-thumb .th').getBoundingClientRect();
    card.hidden = false;
    section.hidden = sectionWasHidden;
    row.hidden = !sectionWasHidden;
    surplus.forEach((r) => (r.hidden = false));

    const jobs = [collapseOut(card)];
    jobs.push(sectionWasHidden ? expandIn(section) : expandIn(row));
    for (const r of surplus) jobs.push(collapseOut(r).then(() => r.remove()));
    if (fly && from && from.width && !calm()) jobs.push(flyThumb(leadThumb, from, to));
    await Promise.all(jobs);
    row.classList.remove('landing');
    const badge = row.querySelector('.badge');
    if (!calm()) badge.animate([{ transform: 'scale(0)' }, { transform: 'scale(1.25)' }, { transform: 'scale(1)' }], { duration: 320, easing: EASE });
  }

  return { render, moveIn };
}
