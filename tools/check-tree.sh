#!/usr/bin/env bash
# Checks the rules of the tree that a build does not: the engine's services
# reach the back ends only through their own headers, replies and events
# begin through the protocol layer's writer, the DWARF readers name their
# codes, and (once the tree is reformatted) every source file is formatted.
# Prints each breach and exits 1 when there is one.
set -uo pipefail
cd "$(dirname "$0")/.."

# The clang-format check waits for the one commit that reformats the tree;
# set this to 1 (or VYR_CHECK_FORMAT=1 in the environment) to enable it.
FORMAT_CHECK_ENABLED=${VYR_CHECK_FORMAT:-1}

# Files under services/ that wire the back end in at start-up and so may
# include its headers. None so far: main/ does the wiring.
STARTUP_WIRING=()

status=0
fail() {
  echo "check-tree: $*" >&2
  status=1
}

product_sources() { git ls-files -- 'framework/*.cpp' 'framework/*.h' 'services/*.cpp' 'services/*.h' \
  'linux/*.cpp' 'linux/*.h' 'x86_64/*.cpp' 'x86_64/*.h' 'main/*.cpp' 'main/*.h'; }

# 1. No service includes a header of linux/, x86_64/ or main/.
while IFS= read -r line; do
  file=${line%%:*}
  allowed=0
  for w in "${STARTUP_WIRING[@]}"; do [ "$file" = "$w" ] && allowed=1; done
  [ $allowed = 1 ] || fail "$line: a service includes a back-end or program header"
done < <(git grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"(linux|x86_64|main)/' -- 'services/*' || true)

# 2. Reply and event heads are written by protocol_begin_reply and
#    protocol_begin_event only (framework/protocol.cpp implements them).
while IFS= read -r line; do
  fail "$line: a reply or event head written by hand"
done < <(product_sources | grep -v '^framework/protocol\.cpp$' |
  xargs git grep -n -E 'write_stringz\([^,]+, *"[RPNE]"\)' -- 2>/dev/null || true)

# 3. The DWARF readers switch on named codes (services/dwarf_codes.h).
while IFS= read -r line; do
  fail "$line: a raw DWARF code as a case label"
done < <(git grep -n -E 'case 0x[0-9a-fA-F]+:' -- 'services/*dwarf_*.cpp' || true)

# 4. Formatting.
if [ "$FORMAT_CHECK_ENABLED" = 1 ]; then
  format=${CLANG_FORMAT:-clang-format}
  if ! command -v "$format" >/dev/null; then
    fail "$format not found"
  else
    while IFS= read -r file; do
      "$format" --dry-run --Werror "$file" >/dev/null 2>&1 || fail "$file: not formatted ($format -i $file)"
    # Debuggees keep their own layout: tests check their lines and columns.
    done < <(product_sources; git ls-files -- 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' ':!tests/debuggees')
  fi
fi

exit $status
