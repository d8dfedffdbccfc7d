#!/usr/bin/env bash
# Keeps the daemon's folders layered one way: each folder may include, and call
# into, only the folders below it. With a build folder as argument it also checks
# the calls, from the symbols each object file uses. Also fails on the functions
# the daemon does not use (unbounded copies and number readers).
#
#   scripts/check-layers.sh            includes and banned functions
#   scripts/check-layers.sh build      the same, and the calls between folders
set -uo pipefail
cd "$(dirname "$0")/.."

# Folder and the folders it may use, lowest first. The engine (core to icap) is at
# the bottom; the daemon and the gate stand side by side on it and never use each
# other; parent/ (the daemon's pipes and status file, seen from outside) is below
# the gate, the tools and the test kit; the tools (operators' programs) may use the
# daemon's code; the test kit uses the parent side only.
layers=(
  "core:"
  "trace:"
  "base64:"
  "config:core trace base64"
  "parse:core trace base64 config"
  "icap:core trace base64 config parse"
  "daemon:core trace base64 config parse icap"
  "parent:core"
  "gate:core base64 config parent"
  "tests/kit:parent"
  "tools:trace parent"
  "tools/checkconf:trace config parse icap daemon parent"
)
status=0

folders=" "
for entry in "${layers[@]}"; do
  folders+="${entry%%:*} "
done

# The folder of the table a path lies in: the longest one that starts it.
folder_of() {
  local path=$1 best="" entry dir
  for entry in "${layers[@]}"; do
    dir=${entry%%:*}
    if [[ "$path" == "$dir/"* && ${#dir} -gt ${#best} ]]; then
      best=$dir
    fi
  done
  echo "$best"
}

# Includes: a quoted include of a project folder must be one the folder may use.
for entry in "${layers[@]}"; do
  dir=${entry%%:*}
  allowed=" $dir ${entry#*:} "
  [ -d "$dir" ] || continue
  while IFS=: read -r file line text; do
    target=$(folder_of "$(sed -E 's/^#include "([^"]+)".*/\1/' <<<"$text")")
    if [ -n "$target" ] && [[ "$allowed" != *" $target "* ]]; then
      echo "layers: $file:$line includes $target/, which $dir/ must not use"
      status=1
    fi
  done < <(grep -n -E '^#include "[a-z0-9_]+/' "$dir"/*.cpp "$dir"/*.h 2>/dev/null)
done

# Banned functions in the daemon's code: unbounded copies, formats and number readers.
banned='\b(sprintf|vsprintf|strcpy|strcat|gets|atoi|atol|atoll)[[:space:]]*\('
hits=$(grep -n -E "$banned" core/* trace/* base64/* config/* parse/* icap/* daemon/* 2>/dev/null)
if [ -n "$hits" ]; then
  echo "banned functions:"
  echo "$hits" | sed 's/^/  /'
  status=1
fi

# Calls: a symbol an object file of one folder uses must not be defined by a folder
# it may not use. The objects are those of every library and program of the top
# build folder (CMakeFiles/TARGET.dir/PATH.o, PATH a source of a folder above);
# only strong definitions name an owner (an inline function is defined weakly
# wherever it is used).
build=${1:-}
if [ -n "$build" ]; then
  if [ -z "$(find "$build/CMakeFiles/zz_core.dir" -name '*.o' 2>/dev/null | head -1)" ]; then
    echo "layers: no objects in $build/CMakeFiles/zz_core.dir"
    exit 1
  fi
  declare -A owner
  objects=()
  object_folders=()
  while read -r obj; do
    src=$(sed -E 's|^.*/CMakeFiles/[^/]+\.dir/||; s/\.o$//' <<<"$obj")
    # Objects of sources that no longer exist are left-overs of an older tree.
    [ -f "$src" ] || continue
    dir=$(folder_of "$src")
    [ -n "$dir" ] || continue
    objects+=("$obj")
    object_folders+=("$dir")
    while read -r sym; do
      owner[$sym]=$dir
    done < <(nm --defined-only -g "$obj" | awk 'NF == 3 && $2 ~ /^[TDBRG]$/ { print $3 }')
  done < <(find "$build/CMakeFiles" -path '*.dir/*' -name '*.o' | sort)
  for i in "${!objects[@]}"; do
    obj=${objects[$i]}
    dir=${object_folders[$i]}
    for entry in "${layers[@]}"; do
      [ "${entry%%:*}" = "$dir" ] && allowed=" $dir ${entry#*:} "
    done
    while read -r sym; do
      from=${owner[$sym]:-}
      if [ -n "$from" ] && [[ "$allowed" != *" $from "* ]]; then
        echo "layers: ${obj#"$build"/CMakeFiles/} uses $(c++filt "$sym") from $from/"
        status=1
      fi
    done < <(nm --undefined-only "$obj" | awk '{ print $2 }')
  done
fi

[ $status -eq 0 ] && echo "layers: every folder uses only the folders below it"
exit $status
