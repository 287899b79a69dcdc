// Imports the window's figure module (as the window serves it) in node and
// prints, as one JSON object, its grid for canvas sizes and its cell for
// pixels of the figure and of the glow.
//
//   node window_figure_cases.mjs FIGURE.js
import { pathToFileURL } from "node:url";
import { copyFileSync } from "node:fs";

const [file] = process.argv.slice(2);
copyFileSync(file, file + ".mjs");
const { artGrid, artCell } = await import(pathToFileURL(file + ".mjs").href);
const none = [0, 0, 0, 0];
const out = {
  grids: [[200, 100], [219, 300], [220, 300], [329, 300], [330, 300], [600, 400]].map(([w, h]) => artGrid(w, h)),
  cells: {
    empty: artCell(none, none),
    dark: artCell([5, 5, 5, 255], none),
    light: artCell([255, 255, 255, 255], none),
    mid: artCell([128, 128, 128, 255], none),
    whiteGlow: artCell(none, [250, 250, 250, 255]),
    whiteDim: artCell(none, [100, 100, 100, 255]),
    green: artCell(none, [40, 230, 120, 255]),
    blue: artCell(none, [120, 180, 240, 255]),
    red: artCell(none, [240, 90, 80, 255]),
    amber: artCell(none, [250, 200, 90, 255]),
    steps: [0.95, 0.8, 0.65, 0.5].map((v) => artCell(none, [0, Math.round(v * 255), 0, 255]).ch),
  },
};
process.stdout.write(JSON.stringify(out) + "\n");
