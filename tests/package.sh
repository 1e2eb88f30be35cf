#!/usr/bin/env bash
# The Debian package round trip: make the .deb from a build tree, look inside
# it, check it with lintian, install it, file a copy of the sample inbox with
# the installed program, remove it again. It installs into this machine, so
# it is run by hand or by CI as root, never from ctest:
#   bash tests/package.sh <build dir>
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: bash tests/package.sh <build dir>" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

if dpkg -s postroom >/dev/null 2>&1; then
  fail "a postroom package is installed already; remove it first (dpkg -r postroom)"
fi

tmp=$(mktemp -d)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then dpkg -r postroom >/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

cmake --build "$build" --target postroom -j2
(cd "$build" && cpack -G DEB -B "$tmp/pkg")
debs=("$tmp"/pkg/postroom_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single postroom_*.deb"
deb=${debs[0]}

# The contents: the binary, the compressed manual page, the copyright file
# and the compressed changelog, nothing else.
dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$' | LC_ALL=C sort >"$tmp/files"
printf '%s\n' ./usr/bin/postroom ./usr/share/doc/postroom/changelog.gz \
  ./usr/share/doc/postroom/copyright ./usr/share/man/man1/postroom.1.gz >"$tmp/want"
diff -u "$tmp/want" "$tmp/files" || fail "unexpected files in $deb"

dpkg-deb -x "$deb" "$tmp/x"
gzip -dc "$tmp/x/usr/share/man/man1/postroom.1.gz" | cmp - "$src/man/postroom.1" ||
  fail "the packaged manual page is not man/postroom.1"
doc=$tmp/x/usr/share/doc/postroom
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
gzip -dc "$doc/changelog.gz" | sed -n 1p | grep -q '^postroom (1\.0\.0) ' ||
  fail "the changelog does not start with version 1.0.0"

# Debian's own checker: any error fails the package (warnings are shown).
command -v lintian >/dev/null || fail "lintian not found (apt-get install -y lintian)"
lintian --fail-on error "$deb" || fail "lintian found errors in $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = postroom ] || fail "Package: $(field Package)"
[ "$(field Section)" = mail ] || fail "Section: $(field Section)"
[ "$(field Priority)" = optional ] || fail "Priority: $(field Priority)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
field Depends | grep -q 'libc6' || fail "Depends: $(field Depends)"
[ "$(field Description | wc -l)" -gt 2 ] || fail "no long description"

dpkg -i "$deb"
installed=yes
[ "$(/usr/bin/postroom --version)" = "postroom 1.0.0" ] ||
  fail "/usr/bin/postroom --version: $(/usr/bin/postroom --version)"
[ -f /usr/share/man/man1/postroom.1.gz ] || fail "no /usr/share/man/man1/postroom.1.gz"

# A real run of the installed program on a copy of the sample inbox.
mkdir "$tmp/inbox"
cp "$src"/examples/inbox/*.eml "$tmp/inbox/"
day=$(date +%F)
status=0
(cd "$tmp/inbox" && /usr/bin/postroom) 2>"$tmp/notes" || status=$?
[ "$status" -eq 0 ] || fail "postroom exited $status: $(cat "$tmp/notes")"
if [ "$(date +%F)" != "$day" ]; then
  day=$(cd "$tmp/inbox" && ls -d '~MovedEmails '* | sed 's/^~MovedEmails //')
fi
b="~MovedEmails $day"

cat >"$tmp/want" <<EOF
$b/
$b/2015-01-08 lunch.eml
$b/2015-01-09 re lunch.eml
$b/invoice 0042 reminder.eml
$b/invoice 0042.eml
$b/note to self.eml
ann.kay@example.org/
ann.kay@example.org/2015-01-08-181028-S.eml
ann.kay@example.org/2015-01-09-080211-R.eml
ann.kay@example.org/2015-02-02-091500-R-2.eml
ann.kay@example.org/2015-02-02-091500-R.eml
billing@example.net/
billing@example.net/2015-02-02-091500-S-2.eml
billing@example.net/2015-02-02-091500-S.eml
bo.lund@example.org/
bo.lund@example.org/2015-01-08-181028-R.eml
bo.lund@example.org/2015-01-09-080211-S.eml
cy.moss@example.org/
cy.moss@example.org/2015-03-14-235959-R.eml
cy.moss@example.org/2015-03-14-235959-S.eml
EOF
(cd "$tmp/inbox" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%P\n') |
  LC_ALL=C sort >"$tmp/tree"
LC_ALL=C sort -o "$tmp/want" "$tmp/want"
diff -u "$tmp/want" "$tmp/tree" || fail "the filed tree differs"

cat >"$tmp/want" <<EOF
Make Folder: bo.lund@example.org
Make Folder: ann.kay@example.org
Make Backup Folder: $b
Make Folder: billing@example.net
Make Folder: cy.moss@example.org

All Emails Moved: 5
EOF
diff -u "$tmp/want" "$tmp/notes" || fail "the notes differ"

# Each copy holds its message's bytes: the reminder came first, so it has
# the plain names and the invoice the "-2" ones.
same() { cmp "$tmp/inbox/$b/$1" "$tmp/inbox/$2" || fail "$2 is not a copy of $1"; }
same "2015-01-08 lunch.eml" bo.lund@example.org/2015-01-08-181028-R.eml
same "2015-01-08 lunch.eml" ann.kay@example.org/2015-01-08-181028-S.eml
same "2015-01-09 re lunch.eml" ann.kay@example.org/2015-01-09-080211-R.eml
same "2015-01-09 re lunch.eml" bo.lund@example.org/2015-01-09-080211-S.eml
same "invoice 0042 reminder.eml" ann.kay@example.org/2015-02-02-091500-R.eml
same "invoice 0042 reminder.eml" billing@example.net/2015-02-02-091500-S.eml
same "invoice 0042.eml" ann.kay@example.org/2015-02-02-091500-R-2.eml
same "invoice 0042.eml" billing@example.net/2015-02-02-091500-S-2.eml
same "note to self.eml" cy.moss@example.org/2015-03-14-235959-R.eml
same "note to self.eml" cy.moss@example.org/2015-03-14-235959-S.eml
for m in "$src"/examples/inbox/*.eml; do
  cmp "$m" "$tmp/inbox/$b/$(basename "$m")" || fail "$(basename "$m") changed in the move"
done

dpkg -r postroom
installed=no
[ ! -e /usr/bin/postroom ] || fail "/usr/bin/postroom is still there after dpkg -r"
echo "package.sh: $(basename "$deb") passed"
