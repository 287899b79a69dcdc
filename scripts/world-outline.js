#!/usr/bin/env node
// Writes the C++ source that holds the world's land outline as one SVG path,
// made at build time from the pinned npm packages world-atlas (land-110m, the
// Natural Earth 1:110m land, public domain) and topojson-client:
//
//   node scripts/world-outline.js NODE_MODULES OUT.cpp
//
// The outline is in the plate carrée projection on a 1000 × 500 frame:
// x = (longitude + 180) × 1000 / 360, y = (90 − latitude) × 500 / 180, each
// number with at most one decimal. Every ring is "M x y L x y … Z" and repeats
// its first point at the end. A ring that crosses the 180° meridian is cut
// there into one ring on each side (closed along the frame's edge), and the
// ring around a pole is closed along that pole's edge of the frame, so the
// land can be filled by the even-odd rule on the flat frame.
'use strict';

const fs = require('fs');
const path = require('path');

const [modules, out] = process.argv.slice(2);
if (!modules || !out) {
  process.stderr.write('usage: world-outline.js NODE_MODULES OUT.cpp\n');
  process.exit(2);
}
const topojson = require(path.join(modules, 'topojson-client'));
const atlasVersion = require(path.join(modules, 'world-atlas', 'package.json')).version;
const clientVersion = require(path.join(modules, 'topojson-client', 'package.json')).version;
const topology = JSON.parse(fs.readFileSync(path.join(modules, 'world-atlas', 'land-110m.json'), 'utf8'));

const land = topojson.feature(topology, topology.objects.land);
const geometries = land.type === 'FeatureCollection' ? land.features.map((f) => f.geometry) : [land.geometry];
const rings = [];
for (const g of geometries) {
  const polygons = g.type === 'MultiPolygon' ? g.coordinates : g.type === 'Polygon' ? [g.coordinates] : [];
  for (const polygon of polygons) for (const ring of polygon) rings.push(ring);
}

// Longitudes made continuous along the ring (no step of more than 180°).
function unwrapped(ring) {
  const points = [ring[0].slice()];
  for (let i = 1; i < ring.length; ++i) {
    let lon = ring[i][0];
    const previous = points[points.length - 1][0];
    while (lon - previous > 180) lon -= 360;
    while (lon - previous < -180) lon += 360;
    points.push([lon, ring[i][1]]);
  }
  return points;
}

// One side of the ring kept (Sutherland–Hodgman against the line lon = edge).
function clipSide(points, edge, keepBelow) {
  const inside = (p) => (keepBelow ? p[0] <= edge : p[0] >= edge);
  const kept = [];
  for (let i = 0; i < points.length; ++i) {
    const a = points[i];
    const b = points[(i + 1) % points.length];
    if (inside(a)) kept.push(a);
    if (inside(a) !== inside(b)) {
      const t = (edge - a[0]) / (b[0] - a[0]);
      kept.push([edge, a[1] + (b[1] - a[1]) * t]);
    }
  }
  return kept;
}

function oneDecimal(v) {
  const s = (Math.round(v * 10) / 10).toFixed(1);
  return s.endsWith('.0') ? s.slice(0, -2) : s;
}

const pieces = [];
let points = 0;
for (const ring of rings) {
  let open = unwrapped(ring);
  // The ring's first point is repeated at its end; work on the open ring.
  const turn = open[open.length - 1][0] - open[0][0];
  open = open.slice(0, -1);
  if (Math.abs(turn) > 180) {
    // Around a pole: close the ring along the pole's edge.
    const pole = open.reduce((sum, p) => sum + p[1], 0) < 0 ? -90 : 90;
    const [lon0, lat0] = open[0];
    open.push([lon0 + turn, lat0], [lon0 + turn, pole], [lon0, pole]);
  }
  const lons = open.map((p) => p[0]);
  const west = Math.min(...lons);
  const east = Math.max(...lons);
  for (const shift of [-720, -360, 0, 360, 720]) {
    if (east + shift <= -180 || west + shift >= 180) continue;
    let moved = open.map((p) => [p[0] + shift, p[1]]);
    moved = clipSide(clipSide(moved, -180, false), 180, true);
    const text = [];
    for (const p of moved) {
      const xy = `${oneDecimal(((p[0] + 180) * 1000) / 360)} ${oneDecimal(((90 - p[1]) * 500) / 180)}`;
      if (text.length === 0 || text[text.length - 1] !== xy) text.push(xy);
    }
    while (text.length > 1 && text[text.length - 1] === text[0]) text.pop();
    if (text.length < 3) continue;
    text.push(text[0]);
    points += text.length;
    pieces.push('M' + text.join('L') + 'Z');
  }
}

const svg =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1000 500">' +
  `<!-- Natural Earth 1:110m land (public domain), from world-atlas ${atlasVersion} land-110m ` +
  `through topojson-client ${clientVersion}; plate carree; ${pieces.length} rings, ${points} points -->` +
  `<path id="land" d="${pieces.join('')}"/></svg>`;

const source = `// Made by scripts/world-outline.js at build time from the pinned npm packages
// world-atlas ${atlasVersion} (land-110m) and topojson-client ${clientVersion}.
#include "cli/tui/draw/world_map.hpp"

namespace tovrin::tui {

std::string_view world_outline_svg() {
  static constexpr std::string_view kSvg = R"WORLD_OUTLINE(${svg})WORLD_OUTLINE";
  return kSvg;
}

}  // namespace tovrin::tui
`;
const staged = `${out}.new`;
fs.writeFileSync(staged, source);
if (fs.existsSync(out) && fs.readFileSync(out, 'utf8') === source) fs.unlinkSync(staged);
else fs.renameSync(staged, out);
