#!/usr/bin/env bash
# Prints the table of figures from the logs of benchmark runs (the "figure" lines that the programs
# print): for each figure, the run whose compared value (the ratio, or the figure itself when it has
# no baseline) is the median of its runs, with its target and whether it is met.
# usage: scripts/bench-table.sh LOG...
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 LOG..." >&2; exit 2; }
awk -F '\t' '
# The console colours of the benchmark output come off first.
{ if (gsub(/\033\[[0-9;]*m/, "")) $0 = $0 }
function fmt(x,   a) {
  a = x < 0 ? -x : x
  if (a >= 1000) return sprintf("%.0f", x)
  if (a >= 100) return sprintf("%.1f", x)
  if (a >= 0.1) return sprintf("%.2f", x)
  return sprintf("%.3g", x)
}
function add(key) {
  if (!(key in seen)) { seen[key] = 1; order[++n] = key }
}
$1 == "figure" {
  k = $2; add(k); c = ++count[k]
  ours[k, c] = $3; base[k, c] = $4; unit[k] = $5; ratio[k, c] = $6; op[k] = $7; target[k] = $8
  value[k, c] = $4 > 0 ? $6 : $3
  runs[FILENAME] = 1
}
$1 == "figure-skipped" { k = $2; add(k); why[k] = $3; op[k] = $4; target[k] = $5 }
END {
  head[1] = "figure"; head[2] = "ours"; head[3] = "baseline"; head[4] = "ratio"; head[5] = "target"; head[6] = "met"
  for (i = 1; i <= n; i++) {
    k = order[i]; c = count[k]
    cell[i, 1] = k
    t = op[k] == "-" ? "-" : op[k] " " fmt(target[k])
    if (c == 0) {
      for (j = 2; j <= 4; j++) cell[i, j] = "-"
      cell[i, 5] = t; cell[i, 6] = "not run: " why[k]
      continue
    }
    # The run with the median value (the lower middle one of an even number).
    for (a = 1; a <= c; a++) idx[a] = a
    for (a = 2; a <= c; a++)
      for (b = a; b > 1 && value[k, idx[b - 1]] + 0 > value[k, idx[b]] + 0; b--) { s = idx[b]; idx[b] = idx[b - 1]; idx[b - 1] = s }
    m = idx[int((c + 1) / 2)]
    u = unit[k] == "-" ? "" : " " unit[k]
    cell[i, 2] = fmt(ours[k, m]) u
    cell[i, 3] = base[k, m] > 0 ? fmt(base[k, m]) u : "-"
    cell[i, 4] = base[k, m] > 0 ? fmt(ratio[k, m]) : "-"
    if (op[k] != "-" && base[k, m] <= 0) t = t u
    cell[i, 5] = t
    v = value[k, m] + 0
    cell[i, 6] = op[k] == "-" ? "-" : (op[k] == "<=" ? (v <= target[k] + 0) : (v >= target[k] + 0)) ? "yes" : "no"
  }
  for (j = 1; j <= 6; j++) { w[j] = length(head[j]); for (i = 1; i <= n; i++) if (length(cell[i, j]) > w[j]) w[j] = length(cell[i, j]) }
  print "Benchmark figures: each row is the run with the median value; the ratio is ours / baseline."
  line = ""
  for (j = 1; j <= 6; j++) line = line (j == 6 ? head[j] : sprintf("%-" w[j] "s", head[j]) " | ")
  print line
  line = ""
  for (j = 1; j <= 6; j++) { d = sprintf("%" w[j] "s", ""); gsub(/ /, "-", d); line = line d (j < 6 ? "-+-" : "") }
  print line
  for (i = 1; i <= n; i++) {
    line = ""
    for (j = 1; j <= 6; j++) line = line (j == 6 ? cell[i, j] : sprintf(j == 1 || j == 5 ? "%-" w[j] "s" : "%" w[j] "s", cell[i, j]) " | ")
    print line
  }
  if (n == 0) print "(no figures were reported)"
}' "$@"
