// Imports the window's figure module (as the window serves it) in node and
// prints, as one JSON object, its grid for canvas sizes, its cell for pixels
// of the figure and of the glow, and the faces' table it gives the page.
//
//   node window_figure_cases.mjs FIGURE.js
import "./stand_in_life.cjs"; // first: the script ends with the process that started it
import { pathToFileURL } from "node:url";
import { copyFileSync } from "node:fs";

const [file] = process.argv.slice(2);
copyFileSync(file, file + ".mjs");
const { artGrid, artHue, artFrame, artExposure, FACES, MOVING_FACES, STILL_FACES, facePaint, faceBlink } =
  await import(pathToFileURL(file + ".mjs").href);

// Made-up renders of cols by rows cells (rows given top-down, as seen): the
// figure's and the glow's pixel for each cell.
function frameOf(cols, rows, bodyAt, glowAt, exposure) {
  const body = new Uint8Array(cols * rows * 4), glow = new Uint8Array(cols * rows * 4);
  for (let r = 0; r < rows; r++)
    for (let c = 0; c < cols; c++) {
      const i = ((rows - 1 - r) * cols + c) * 4;  // the pixels' rows run bottom-up
      body.set(bodyAt(c, r), i);
      glow.set(glowAt(c, r), i);
    }
  const ex = exposure || artExposure();
  const art = artFrame(body, glow, cols, rows, ex);
  return { rows: art.map((row) => row.cells.map((cell) => (cell ? cell.ch : " ")).join("")), art, exposure: ex };
}
const none = [0, 0, 0, 0], grey = [150, 150, 150, 255];
const cell = (f, c, r) => f.art[r].cells[c];

// A square of even grey: its rim drawn along the outline, its inside shaded.
const square = frameOf(8, 8, () => grey, () => none);
// Black on the left, white on the right: the change of light drawn as an edge.
const split = frameOf(8, 8, (c) => (c < 4 ? [0, 0, 0, 255] : [255, 255, 255, 255]), () => none);
// The screen: one glowing cell in each of four hues, white, and glass around them.
const glows = [[2, 2, [0, 242, 0, 255]], [3, 2, [0, 204, 0, 255]], [4, 2, [0, 166, 0, 255]], [5, 2, [0, 128, 0, 255]],
               [2, 3, [250, 250, 250, 255]], [3, 3, [20, 20, 20, 255]], [4, 3, [8, 8, 8, 255]], [5, 3, [1, 1, 1, 255]],
               [5, 4, [1, 1, 1, 255]], [2, 5, [40, 230, 120, 255]], [3, 5, [120, 180, 240, 255]], [4, 5, [240, 90, 80, 255]],
               [5, 5, [250, 200, 90, 255]]];
const screen = frameOf(8, 8, () => grey, (c, r) => { const g = glows.find((x) => x[0] === c && x[1] === r); return g ? g[2] : none; });

const out = {
  grids: [[200, 100], [219, 300], [220, 300], [329, 300], [330, 300], [600, 400]].map(([w, h]) => artGrid(w, h)),
  hues: [[250, 250, 250], [130, 130, 250], [40, 230, 120], [120, 180, 240], [240, 90, 80], [250, 200, 90], [200, 60, 230]]
    .map((p) => artHue(p[0], p[1], p[2])),
  square: square.rows,
  squareRim: [cell(square, 0, 0), cell(square, 3, 0), cell(square, 0, 3)].map((x) => [x.ch, x.alpha, x.ink]),
  squareInside: cell(square, 3, 3),
  exposure: square.exposure,
  split: split.rows,
  splitEdge: cell(split, 3, 3),
  screen: screen.rows.slice(2, 6),
  inks: [[2, 2], [2, 3], [2, 5], [3, 5], [4, 5], [5, 5], [3, 3]].map(([c, r]) => cell(screen, c, r).ink),
  glowing: cell(screen, 2, 2).glow,
  outside: frameOf(4, 4, () => none, () => none).rows,
  faces: FACES, moving: MOVING_FACES, still: STILL_FACES, painter: typeof facePaint, blink: typeof faceBlink,
};
process.stdout.write(JSON.stringify(out) + "\n");
