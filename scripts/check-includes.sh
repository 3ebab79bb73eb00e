#!/usr/bin/env bash
# Fails when a file includes from a folder above its own. The floors are read
# from the table in docs/architecture.md: a numbered folder may include from
# itself and every folder with a lower number; a folder without a number (the
# programs that stand alone) from itself and the folders in its last column.
# Needs only git and awk, so CI can run it before anything is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files -co --exclude-standard '*.h' '*.cpp' |
  awk -v plan=docs/architecture.md '
    BEGIN {
      while ((getline line < plan) > 0) {
        # | 2 | `os/` | holds ... | includes from |
        if (line !~ /^\|[ ]*([0-9]+|-)[ ]*\|[ ]*`[a-z]+\/`[ ]*\|/) continue
        n = split(line, cell, "|")
        number = cell[2]; gsub(/[ ]/, "", number)
        folder = cell[3]; gsub(/[ `\/]/, "", folder)
        floor[folder] = number
        rest = cell[n - 1]
        while (match(rest, /`[a-z]+\/`/)) {
          extra[folder, substr(rest, RSTART + 1, RLENGTH - 3)] = 1
          rest = substr(rest, RSTART + RLENGTH)
        }
        ++rows
      }
      if (rows == 0) { print "check-includes: no floor table in " plan; failed = 1; exit 1 }
    }
    function allowed(src, dst) {
      if (src == dst) return 1
      if (floor[src] == "-") return (src, dst) in extra
      return (dst in floor) && floor[dst] != "-" && floor[dst] + 0 <= floor[src] + 0
    }
    {
      path = $0
      if (index(path, "/") == 0) next
      ++files
      src = substr(path, 1, index(path, "/") - 1)
      if (!(src in floor)) { print path ": folder " src "/ has no row in " plan; ++faults; next }
      number = 0
      while ((getline text < path) > 0) {
        ++number
        if (text !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
        target = text
        sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
        if (index(target, "/") == 0) {
          print path ":" number ": include \"" target "\" is not written from the source root"
          ++faults; continue
        }
        dst = substr(target, 1, index(target, "/") - 1)
        if (!(dst in floor)) {
          print path ":" number ": \"" target "\": folder " dst "/ has no row in " plan; ++faults
        } else if (!allowed(src, dst)) {
          print path ":" number ": " src "/ includes \"" target "\" from a floor above"; ++faults
        }
      }
      close(path)
    }
    END {
      if (failed) exit 1
      if (faults) { print "check-includes: " faults " include(s) against the floor plan"; exit 1 }
      print "check-includes: " files " files follow the floor plan"
    }'
