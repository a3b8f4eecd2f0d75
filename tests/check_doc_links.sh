#!/usr/bin/env bash
# check_doc_links.sh FILE.md...: every relative link of the documents names a
# file that exists (relative to the document that links it) and, where it
# gives an anchor (#part) of a markdown file, a heading of that file, with
# the anchors GitHub makes: lower case, punctuation dropped, blanks turned
# into hyphens, "-1", "-2" ... after repeated headings. Links with a scheme
# (https:, mailto:) are not followed. Code blocks and code spans are skipped.
# Prints each broken link as FILE:LINE: target (reason) and exits 1 if any.
#
# check_doc_links.sh --self-test: runs the check on documents made for the
# purpose and fails unless it finds exactly their broken links.
set -euo pipefail
export LC_ALL=C.UTF-8

# The lines of a document outside fenced code blocks, each prefixed with its
# number: "N<TAB>text".
outside_blocks() {
  awk '/^[ \t]*(```|~~~)/ { fence = !fence; next } !fence { print NR "\t" $0 }' "$1"
}

# The same without code spans.
prose() {
  outside_blocks "$1" | sed -E 's/`[^`]*`//g'
}

# The anchors of a markdown file's headings, one a line.
anchors() {
  outside_blocks "$1" | cut -f2- | sed -n -E 's/^#{1,6}[ \t]+(.*[^ \t#])[ \t#]*$/\1/p' |
    sed -E 's/\[([^]]*)\]\([^)]*\)/\1/g; s/.*/\L&/; s/[^[:alnum:] _-]//g; s/ /-/g' |
    awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

check() {
  local broken=0 doc dir line target path anchor file
  for doc in "$@"; do
    dir=$(dirname "$doc")
    while IFS=$'\t' read -r line target; do
      case $target in [a-zA-Z]*:*) continue ;; esac
      path=${target%%#*}
      anchor=
      [[ $target == *"#"* ]] && anchor=${target#*#}
      if [ -z "$path" ]; then file=$doc; else file=$dir/$path; fi
      if [ ! -e "$file" ]; then
        echo "$doc:$line: $target (no file $file)"
        broken=$((broken + 1))
      elif [ -n "$anchor" ] && [[ $file == *.md ]] && ! grep -qxF -- "$anchor" <<<"$(anchors "$file")"; then
        echo "$doc:$line: $target (no heading with the anchor #$anchor in $file)"
        broken=$((broken + 1))
      fi
    done < <(prose "$doc" | awk -F'\t' '{
        text = $0; sub(/^[0-9]+\t/, "", text)
        while (match(text, /\]\([^) \t]+( "[^"]*")?\)/)) {
          t = substr(text, RSTART + 2, RLENGTH - 3); sub(/ ".*$/, "", t)
          print $1 "\t" t
          text = substr(text, RSTART + RLENGTH)
        }
      }')
  done
  if ((broken)); then
    echo "$broken broken links"
    return 1
  fi
  echo "links: every relative link of $# documents resolves"
}

self_test() {
  local tmp out
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  mkdir "$tmp/docs"
  cat >"$tmp/README.md" <<'EOF'
# Top

[fine](docs/a.md), [fine too](docs/a.md#the-burst-gap-reads-native_read), [here](#top),
[web](https://example.org/x), [image](docs/pic.png) and `[code](nothing.md)`.
[gone](docs/missing.md) and [no anchor](docs/a.md#nowhere).

```
[in a block](block.md)
```
EOF
  cat >"$tmp/docs/a.md" <<'EOF'
# A

## The burst gap: reads (`native_read`)

## Twice
## Twice

[back](../README.md#top), [second](#twice-1), [third](#twice-2).
EOF
  : >"$tmp/docs/pic.png"
  out=$(check "$tmp/README.md" "$tmp/docs/a.md" 2>&1) && { echo "self-test: broken links not found"; return 1; }
  out=$(sed "s#$tmp/##g" <<<"$out")
  local want="README.md:5: docs/missing.md (no file docs/missing.md)
README.md:5: docs/a.md#nowhere (no heading with the anchor #nowhere in docs/a.md)
docs/a.md:8: #twice-2 (no heading with the anchor #twice-2 in docs/a.md)
3 broken links"
  if [ "$out" != "$want" ]; then
    printf 'self-test: expected\n%s\ngot\n%s\n' "$want" "$out"
    return 1
  fi
  echo "self-test: the check finds exactly the 3 broken links"
}

if [ "${1:-}" = --self-test ]; then
  self_test
else
  [ $# -gt 0 ] || { echo "usage: $0 FILE.md... | --self-test" >&2; exit 2; }
  check "$@"
fi
