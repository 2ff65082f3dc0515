# The check lines the Wine tests print, sourced by each of them: check NAME
# ACTUAL EXPECTED prints "ok: NAME" or "FAILED: NAME: got [...], expected
# [...]" and counts it in $passed or $failed, which the test reports at its
# end.
passed=0
failed=0
check() {
  local name=$1 actual=$2 expected=$3
  if [ "$actual" = "$expected" ]; then
    passed=$((passed + 1))
    echo "ok: $name"
  else
    failed=$((failed + 1))
    echo "FAILED: $name: got [$actual], expected [$expected]"
  fi
}

# For a state that comes some time after the action that causes it (output
# written, a window sized, a port released): settled EXPECTED LIMIT
# COMMAND... runs the command until it prints EXPECTED, at most LIMIT
# seconds, and prints what it printed last. check_settled NAME EXPECTED
# COMMAND... checks that with settle_limit_seconds; check_settled_match
# takes a glob pattern instead. Under load the state may take long, so the
# limit is generous: only a failing check waits it out.
settle_limit_seconds=120
# matches KIND ACTUAL WANT: KIND "is" compares exactly, "like" as a glob.
matches() {
  case $1 in
    is) [ "$2" = "$3" ] ;;
    # shellcheck disable=SC2053 # the pattern is a glob on purpose
    like) [[ "$2" == $3 ]] ;;
  esac
}
settled_by() {
  local kind=$1 want=$2 limit=$3 out deadline
  shift 3
  deadline=$((SECONDS + limit))
  while :; do
    out=$("$@")
    if matches "$kind" "$out" "$want" || [ "$SECONDS" -ge "$deadline" ]; then break; fi
    sleep 0.2
  done
  printf '%s' "$out"
}
settled() { settled_by is "$@"; }
settled_match() { settled_by like "$@"; }
check_settled() {
  local name=$1 expected=$2
  shift 2
  check "$name" "$(settled "$expected" "$settle_limit_seconds" "$@")" "$expected"
}
check_settled_match() {
  local name=$1 pattern=$2 out
  shift 2
  out=$(settled_match "$pattern" "$settle_limit_seconds" "$@")
  if matches like "$out" "$pattern"; then check "$name" yes yes; else check "$name" "$out" "$pattern"; fi
}
