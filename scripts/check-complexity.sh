#!/usr/bin/env bash
# Fails when a function of the program has a cyclomatic complexity over the limit, as pmccabe
# counts it (its first column: 1 + each if, for, while, switch, &&, || and ?), and lists them.
#
# The program is the C++ of the library folders, app/ and tools/; tests, fuzz targets,
# benchmarks and the test support libraries are left out. pmccabe reads older C++ only, so it
# is fed a copy of each file that scripts/complexity-rewrite.py spelled in the C++ it reads
# (same lines, same branches). A file it still cannot parse, or in which it finds fewer
# function bodies than the file has, fails the check: every file is measured.
#
# scripts/complexity-allow.txt names functions (file:function) that may stay over the limit for
# now, each with its reason.
#
# Usage: scripts/check-complexity.sh [--all] [FILE...]
#   --all  lists every function measured, highest first
#   FILE   measures these files instead of the program's (paths as seen from the repository)
# COMPLEXITY_ALLOW names another allow-list file.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=30
allow_file=${COMPLEXITY_ALLOW:-scripts/complexity-allow.txt}
list_all=false
if [[ "${1:-}" == --all ]]; then
  list_all=true
  shift
fi

command -v pmccabe >/dev/null || {
  echo "pmccabe is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sources=("$@")
measure_all=$( (($#)) || echo yes)
(($#)) || while IFS= read -r -d '' f; do
  case "$f" in
    tests/* | */tests/* | */fuzz/* | */bench/* | */testing/*) continue ;;
    platform/fake/* | platform/xserver/* | platform/wlserver/*) continue ;;
    tools/meeting-point/fixture.*) continue ;;
  esac
  sources+=("$f")
done < <(git ls-files -z -- '*.cpp' '*.h')

unparsed=()
: >"$tmp/figures"
for f in "${sources[@]}"; do
  copy="$tmp/copy/$f"
  mkdir -p "$(dirname "$copy")"
  if ! python3 scripts/complexity-rewrite.py "$f" "$copy" >"$tmp/bodies" 2>"$tmp/err"; then
    unparsed+=("$(tail -n 1 "$tmp/err")")
    continue
  fi
  # pmccabe names the file as it was given: the copy's name loses its folder in $tmp.
  if ! pmccabe "$copy" 2>"$tmp/err" | sed "s|$tmp/copy/||" >"$tmp/out" ||
    [[ -s "$tmp/err" ]]; then
    unparsed+=("$f: $(head -n 3 "$tmp/err" | sed "s|$tmp/copy/||" | tr '\n' ' ')")
    continue
  fi
  # Every function body the rewrite saw must be one pmccabe measured (or inside one).
  missing=$(awk -v f="$f" '
    NR == FNR { first[NR] = $4; last[NR] = $4 + $5 - 1; n = NR; next }
    { for (i = 1; i <= n; i++) if (first[i] <= $1 && $1 <= last[i]) next; print f ":" $1 }
  ' "$tmp/out" "$tmp/bodies")
  if [[ -n "$missing" ]]; then
    unparsed+=("$f: pmccabe measured no function at line(s) $(echo "$missing" | cut -d: -f2 |
      tr '\n' ' ')")
    continue
  fi
  cat "$tmp/out" >>"$tmp/figures"
done

if $list_all; then
  sort -t$'\t' -k1,1nr "$tmp/figures" | awk -F'\t' '{ print $1 "\t" $6 }'
fi

# file:function -> allowed
declare -A allowed=()
if [[ -f "$allow_file" ]]; then
  while IFS= read -r line; do
    line=${line%%#*}
    read -r entry _ <<<"$line" || true
    [[ -n "${entry:-}" ]] && allowed["$entry"]=1
  done <"$allow_file"
fi

over=()
allowed_over=()
declare -A allowed_hit=()
while IFS=$'\t' read -r modified _ _ _ _ where; do
  ((modified > limit)) || continue
  # where: file(line): function
  file=${where%%(*}
  fn=${where#*: }
  if [[ -n "${allowed["$file:$fn"]:-}" ]]; then
    allowed_over+=("$modified  $where")
    allowed_hit["$file:$fn"]=1
  else
    over+=("$modified  $where")
  fi
done <"$tmp/figures"

# An entry whose function is no longer over the limit (or gone) should leave the list.
# Only when the whole program was measured.
for entry in "${!allowed[@]}"; do
  if ((${#measure_all})) && [[ -z "${allowed_hit["$entry"]:-}" ]]; then
    echo "note: $entry is no longer over $limit: take it off $allow_file"
  fi
done

status=0
if ((${#unparsed[@]})); then
  echo "pmccabe could not measure these files:"
  printf '  %s\n' "${unparsed[@]}"
  status=1
fi
if ((${#over[@]})); then
  echo "These functions have a cyclomatic complexity over $limit (split them):"
  printf '  %s\n' "${over[@]}" | sort -k1,1nr
  status=1
fi
if ((${#allowed_over[@]})); then
  echo "Over $limit for now ($allow_file gives the reasons):"
  printf '  %s\n' "${allowed_over[@]}" | sort -k1,1nr
fi
if ((status == 0)); then
  echo "Complexity: ${#sources[@]} files measured, no function over $limit"
fi
exit "$status"
