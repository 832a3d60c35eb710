# SPDX-License-Identifier: MIT
# For the shell tests: each failed check says what is wrong and the test
# goes on, so that one run shows every fault; it ends with `exit $failed`.
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}
