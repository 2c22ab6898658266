# Sourced by the benchmark scripts that start an engine.
# engine_address OUT MODULE TENTHS: the address the engine says on the file OUT in the line
# "MODULE: listening at ADDRESS", waiting for it up to TENTHS tenths of a second; empty if none.
engine_address() {
  for i in $(seq 1 "$3"); do
    a=$(sed -n "s/^$2: listening at //p" "$1")
    [ -n "$a" ] && { echo "$a"; return 0; }
    sleep 0.1
  done
}
