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

# Folder and the folders it may use, lowest first.
layers=(
  "core:"
  "trace:"
  "base64:"
  "config:core trace base64"
  "parse:core trace base64 config"
  "icap:core trace base64 config parse"
  "main:core trace base64 config parse icap"
)
status=0

folders=" "
for entry in "${layers[@]}"; do
  folders+="${entry%%:*} "
done

# Includes: a quoted include of a project folder must be one the folder may use.
for entry in "${layers[@]}"; do
  dir=${entry%%:*}
  allowed=" $dir ${entry#*:} "
  [ -d "$dir" ] || continue
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^#include "([a-z0-9_]+)\/.*/\1/' <<<"$text")
    if [[ "$folders" == *" $target "* && "$allowed" != *" $target "* ]]; then
      echo "layers: $file:$line includes $target/, which $dir/ must not use"
      status=1
    fi
  done < <(grep -n -E '^#include "[a-z0-9_]+/' "$dir"/*.cpp "$dir"/*.h 2>/dev/null)
done

# Banned functions: unbounded copies, formats and number readers.
banned='\b(sprintf|vsprintf|strcpy|strcat|gets|atoi|atol|atoll)[[:space:]]*\('
hits=$(grep -n -E "$banned" core/* trace/* base64/* config/* parse/* icap/* main/* 2>/dev/null)
if [ -n "$hits" ]; then
  echo "banned functions:"
  echo "$hits" | sed 's/^/  /'
  status=1
fi

# Calls: a symbol an object file of one folder uses must not be defined by a folder
# it may not use.
build=${1:-}
if [ -n "$build" ]; then
  objdir="$build/CMakeFiles/zz_core.dir"
  if [ ! -d "$objdir" ]; then
    echo "layers: no objects in $objdir"
    exit 1
  fi
  declare -A owner
  for entry in "${layers[@]}"; do
    dir=${entry%%:*}
    [ -d "$objdir/$dir" ] || continue
    for obj in "$objdir/$dir"/*.o; do
      [ -f "$(sed -E 's/\.o$//' <<<"${obj#"$objdir"/}")" ] || continue
      while read -r sym; do
        owner[$sym]=$dir
      done < <(nm --defined-only -g "$obj" | awk 'NF == 3 { print $3 }')
    done
  done
  for entry in "${layers[@]}"; do
    dir=${entry%%:*}
    allowed=" $dir ${entry#*:} "
    [ -d "$objdir/$dir" ] || continue
    for obj in "$objdir/$dir"/*.o; do
      # Objects of sources that no longer exist are left-overs of an older tree.
      [ -f "$(sed -E 's/\.o$//' <<<"${obj#"$objdir"/}")" ] || continue
      while read -r sym; do
        from=${owner[$sym]:-}
        if [ -n "$from" ] && [[ "$allowed" != *" $from "* ]]; then
          echo "layers: ${obj#"$objdir"/} uses $(c++filt "$sym") from $from/"
          status=1
        fi
      done < <(nm --undefined-only "$obj" | awk '{ print $2 }')
    done
  done
fi

[ $status -eq 0 ] && echo "layers: every folder uses only the folders below it"
exit $status
