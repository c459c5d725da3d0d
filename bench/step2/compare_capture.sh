#!/bin/bash
# Compares the capture folder of compare_suite.sh: per run, exit statuses and
# every file but the log, with the run's output prefix replaced.
set -uo pipefail
cap=${1:?capture folder}
runs=0; files=0; bad=0
for r in "$cap"/run.*; do
  [ -f "$r/cmd" ] || continue
  runs=$((runs + 1))
  read -r st rst out < <(sed -n 3p "$r/cmd")
  base=$(basename "$out")
  if [ "$st" != "$rst" ]; then echo "status $st vs $rst: $(sed -n 2p "$r/cmd")"; bad=$((bad + 1)); fi
  for f in "$r"/new/* "$r"/ref/*; do
    [ -e "$f" ] || continue
    n=$(basename "$f")
    case "$n" in *.log) continue ;; esac
    [ "$(dirname "$f")" = "$r/ref" ] && [ -e "$r/new/$n" ] && continue
    files=$((files + 1))
    a="$r/new/$n"; b="$r/ref/$n"
    if [ ! -e "$a" ] || [ ! -e "$b" ]; then echo "only one run wrote $n: $(sed -n 2p "$r/cmd")"; bad=$((bad + 1)); continue; fi
    cat_any() { case "$1" in *.gz) zcat -f "$1" ;; *) cat "$1" ;; esac; }
    if ! cmp -s <(cat_any "$a" | sed "s#$out#@OUT@#g") <(cat_any "$b" | sed "s#$r/ref/$base#@OUT@#g"); then
      echo "differs: $n  ($(sed -n 2p "$r/cmd" | cut -c1-300))"; bad=$((bad + 1))
    fi
  done
done
echo "runs: $runs  files compared: $files  differences: $bad"
