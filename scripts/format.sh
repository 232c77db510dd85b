#!/usr/bin/env bash
# Applies .clang-format to every tracked C++ file (clang-format-16, from scripts/setup-debian.sh).
cd "$(dirname "${BASH_SOURCE[0]}")/.." && git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format-16 -i
