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
