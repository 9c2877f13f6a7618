#!/usr/bin/env bash
# Makes SQLite's one-file source for a build whose system has no SQLite
# package (the Windows cross build): from Debian's source package of the
# version the installed libsqlite3-dev has, with Debian's patches, so both
# systems run the same SQLite. apt checks what it fetches against Debian's
# signed index; a folder that has the version already is left as it is.
#   sqlite-source.sh FOLDER   makes FOLDER/sqlite3.c and FOLDER/sqlite3.h
set -euo pipefail
folder=${1:?folder}
version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
if [ -f "$folder/sqlite3.c" ] && [ "$(cat "$folder/made-from.txt" 2>/dev/null)" = "$version" ]; then
  exit 0
fi
work=$folder/work
rm -rf "$work"
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/get"

# The machine's own package sources, for source packages too.
for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$list" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
done >"$work/parts/sources.list"
for sources in /etc/apt/sources.list.d/*.sources; do
  [ -f "$sources" ] && sed 's/^Types:.*/Types: deb-src/' "$sources" >"$work/parts/$(basename "$sources")"
done
apt=(apt-get -qq -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
     -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache")
"${apt[@]}" update
(cd "$work/get" && "${apt[@]}" source --download-only "sqlite3=$version" 2>&1 |
   grep -v 'unsandboxed' || true)
dsc=$(ls "$work"/get/sqlite3_*.dsc)
# apt has checked the files; the maintainer's key, which dpkg-source
# would look for too, is in no keyring here.
dpkg-source -q -x "$dsc" "$work/tree" >"$work/unpack.log" 2>&1 || {
  cat "$work/unpack.log" >&2
  exit 1
}

(cd "$work/tree" && ./configure >configure.log 2>&1 && make sqlite3.c >make.log 2>&1) || {
  echo "sqlite-source.sh: cannot make sqlite3.c; see $work/tree/*.log" >&2
  exit 1
}
cp "$work/tree/sqlite3.c" "$work/tree/sqlite3.h" "$folder/"
echo "$version" >"$folder/made-from.txt"
rm -rf "$work"
echo "sqlite-source.sh: SQLite $version made in $folder"
