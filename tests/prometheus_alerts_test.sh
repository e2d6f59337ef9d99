#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The alert rules as the package ships them, checked and tested by promtool; skipped (77) without it.
set -eu
rules=$1
tests=$2
command -v promtool >/dev/null || { echo "skipped: promtool is not installed (Debian package prometheus)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$rules" "$work/prometheus-alerts.yml"
cp "$tests" "$work/tests.yml"
promtool check rules "$work/prometheus-alerts.yml"
cd "$work" && promtool test rules tests.yml
