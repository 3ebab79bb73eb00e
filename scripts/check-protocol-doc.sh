#!/usr/bin/env bash
# docs/protocol.md must name every command the server's dispatcher knows.
# The commands are read from the dispatcher's code: the words it compares the
# command with (command == "...", and the word lists it matches against).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
doc="${1:-$root/docs/protocol.md}"
sources=("$root"/protocol/ServerCommands.cpp)

commands=$(
  {
    grep -ho 'command == "[A-Za-z+-]*"' "${sources[@]}" | sed 's/.*"\(.*\)"/\1/'
    # Word lists: isAnyOf(command, {...}) and the table of file commands.
    tr '\n' ' ' <"${sources[@]}" |
      grep -o -e 'isAnyOf(command, {[^}]*}' -e 'kFileCommands\[\] = {[^}]*}' |
      grep -o '"[A-Za-z+-]*"' | tr -d '"'
  } | sort -u
)
if [ -z "$commands" ]; then
  echo "check-protocol-doc: no command found in ${sources[*]}: the reader of the dispatcher is broken" >&2
  exit 1
fi
missing=0
for command in $commands; do
  if ! grep -qF "\`$command\`" "$doc"; then
    echo "check-protocol-doc: $doc does not describe the command $command" >&2
    missing=1
  fi
done
[ "$missing" = 0 ] && echo "check-protocol-doc: $(wc -w <<<"$commands") commands, all in $(basename "$doc")"
exit "$missing"
