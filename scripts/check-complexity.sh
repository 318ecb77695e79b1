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
# Usage: scripts/check-complexity.sh [--all]   (--all lists every function, highest first)
set -euo pipefail
cd "$(dirname "$0")/.."
limit=30
allow_file=scripts/complexity-allow.txt

command -v pmccabe >/dev/null || {
  echo "pmccabe is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sources=()
while IFS= read -r -d '' f; do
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
  python3 scripts/complexity-rewrite.py "$f" "$copy" >"$tmp/bodies"
  # pmccabe names the file as it was given; the copy keeps the original's path below $tmp/copy.
  if ! (cd "$tmp/copy" && pmccabe "$f") >"$tmp/out" 2>"$tmp/err" || [[ -s "$tmp/err" ]]; then
    unparsed+=("$f: $(head -n 3 "$tmp/err" | tr '\n' ' ')")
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

if [[ "${1:-}" == --all ]]; then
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
for entry in "${!allowed[@]}"; do
  if [[ -z "${allowed_hit["$entry"]:-}" ]]; then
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
