#!/usr/bin/env bash
# Every link between the documents resolves: a link to a file of the checkout names one
# that exists, and a link to `#anchor`, in the same document or another one
# (`docs/manual.md#anchor`, `../README.md#anchor`), names a heading of that document.
# Anchors are made from headings as GitHub makes them: lower case, punctuation dropped,
# spaces turned into hyphens, a repeated one numbered -1, -2, ...
#   tests/scripts/doc_links_test.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
documents=(README.md docs/*.md)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The anchors of a document's headings, one a line (fenced blocks left out).
anchors() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced || !/^#+ / { next }
    {
      text = tolower($0)
      sub(/^#+ +/, "", text)
      gsub(/[^a-z0-9 _-]/, "", text)
      gsub(/ /, "-", text)
      anchor = seen[text]++ ? text "-" (seen[text] - 1) : text
      print anchor
    }
  ' "$1"
}

# The links of a document, as "line<TAB>target" (fenced blocks and code spans left out).
links() {
  awk '
    /^```/ { fenced = !fenced; next }
    fenced { next }
    {
      line = $0
      gsub(/`[^`]*`/, "", line)
      while (match(line, /\]\([^) ]+\)/)) {
        print NR "\t" substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
      }
    }
  ' "$1"
}

checked=0
for document in "${documents[@]}"; do
  while IFS=$'\t' read -r line target; do
    checked=$((checked + 1))
    case $target in http://* | https://* | mailto:*) continue ;; esac
    file=${target%%#*}
    anchor=
    [[ $target == *'#'* ]] && anchor=${target#*#}
    if [[ -z $file ]]; then
      file=$document
    else
      file=$(dirname "$document")/$file
      [[ -e $file ]] || { fail "$document:$line: $target: no file $file"; continue; }
    fi
    [[ -z $anchor ]] && continue
    [[ -f $file && $file == *.md ]] || { fail "$document:$line: $target: an anchor into a file that is no document"; continue; }
    anchors "$file" | grep -qxF -- "$anchor" || fail "$document:$line: $target: $file has no heading for #$anchor"
  done < <(links "$document")
done

[[ $failures -eq 0 ]] || exit 1
echo "documents: $checked link(s) in ${#documents[@]} file(s) resolve"
