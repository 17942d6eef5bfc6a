// Placement of the tour's dialog beside its target, without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

require(path.join(__dirname, '..', '..', 'web', 'js', 'tour.js'));
const T = globalThis.MireloTour;

function rect(left, top, width, height) {
  return { left, top, width, height, right: left + width, bottom: top + height };
}

test('placement picks the first side that fits, then clamps', () => {
  // Dialog 320 x 180 in a 1280 x 800 viewport.
  const cases = [
    { name: 'right fits', r: rect(10, 100, 190, 40), side: 'right', want: { side: 'right', left: 212, top: 100 } },
    { name: 'right overflows: left', r: rect(1000, 100, 200, 40), side: 'right', want: { side: 'left', left: 668, top: 100 } },
    { name: 'bottom asked and fits', r: rect(300, 80, 600, 400), side: 'bottom', want: { side: 'bottom', left: 300, top: 492 } },
    { name: 'bottom overflows: right', r: rect(300, 500, 400, 290), side: 'bottom', want: { side: 'right', left: 712, top: 500 } },
    { name: 'nothing fits: own side, clamped', r: rect(0, 0, 1280, 800), side: 'bottom', want: { side: 'bottom', left: 8, top: 612 } },
  ];
  for (const c of cases) assert.deepEqual(T.pickPlacement(c.r, c.side, 320, 180, 1280, 800), c.want, c.name);
});

test('clamping keeps an 8 px margin and never goes below it', () => {
  const cases = [
    [[100, 100, 320, 180, 1280, 800], { left: 100, top: 100 }],
    [[-40, -5, 320, 180, 1280, 800], { left: 8, top: 8 }],
    [[2000, 2000, 320, 180, 1280, 800], { left: 952, top: 612 }],
    [[-50, 900, 320, 180, 300, 150], { left: 8, top: 8 }],
  ];
  for (const [args, want] of cases) assert.deepEqual(T.clampPopover(...args), want, JSON.stringify(args));
});

test('tour version of a user', () => {
  const cases = [
    [null, -1],
    [{ authenticated: false, onboarding_tour_version: 0 }, -1],
    [{ authenticated: true }, 0],
    [{ authenticated: true, onboarding_tour_version: null }, 0],
    [{ authenticated: true, onboarding_tour_version: '' }, 0],
    [{ authenticated: true, onboarding_tour_version: 'x' }, 0],
    [{ authenticated: true, onboarding_tour_version: 1 }, 1],
    [{ authenticated: true, onboarding_tour_version: '2' }, 2],
  ];
  for (const [user, want] of cases) assert.equal(T.userVersion(user), want, JSON.stringify(user));
  assert.equal(T.VERSION, 1);
  assert.equal(T.STEPS.length, 9);
});
