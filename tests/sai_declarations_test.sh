#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Checks that the project's own SAI declarations include what the published headers include and nothing more, so that
# the build on them, which compiles every source that uses SAI, stands for a build on the published headers.
set -u
included=$(sed -n 's/^#include <\(.*\)>.*/\1/p' "$1" | sort | tr '\n' ' ')
published='stdbool.h stdint.h sys/types.h '
if [ "$included" != "$published" ]; then
  echo "$1 includes: $included"
  echo "the published headers include: $published"
  exit 1
fi
