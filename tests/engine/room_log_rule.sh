#!/usr/bin/env bash
# tests/engine/room_log_rule.sh SOURCE_DIR — holds the log rule at the room
# boundary: rooms (device, model, window, shader, text) hand back notes and
# never write log lines or name an API operation; only engine/ does.
set -euo pipefail
src=${1:?usage: room_log_rule.sh SOURCE_DIR}
names=$(grep -oE '^(LANTERN_API )?[A-Za-z_0-9]+ \**[A-Z][A-Za-z0-9]+\(' "$src/platform/lantern.h" | sed -E 's/.* \**//; s/\($//' | sort -u)
count=$(wc -w <<<"$names")
[ "$count" -ge 20 ] || { echo "FAIL: found only $count operation names in lantern.h"; exit 1; }
status=0
for room in device model window shader text; do
  mapfile -t files < <(find "$src/platform/$room" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \))
  for name in $names; do
    if grep -n "\"$name\"" "${files[@]}"; then
      echo "FAIL: platform/$room spells the operation \"$name\" (rooms add log::Notes; engine/ names the operation)"
      status=1
    fi
  done
  if grep -n '#include "log/log.h"' "${files[@]}"; then
    echo "FAIL: platform/$room includes log/log.h (rooms include log/notes.h; engine/ writes the lines)"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "PASS: no room names an operation or writes log lines ($count operations checked)"
exit "$status"
