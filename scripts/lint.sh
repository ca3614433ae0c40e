#!/usr/bin/env bash
# Checks that the code follows .clang-format and passes .clang-tidy.
# Installs what is missing (clang-tidy 16 is needed; Debian's clang-format 14 is enough)
# and configures the dev build for its compile_commands.json when there is none.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# git lists the sources; the formatter and clang-tidy 16 besides what the build needs.
scripts/install-deps.sh git clang-format clang-tidy-16
[[ -f build/dev/compile_commands.json ]] || cmake --preset dev >/dev/null

mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')
clang-format --dry-run --Werror "${sources[@]}"

tidy=$(command -v clang-tidy-16)
# clang 16 parses libstdc++ 12's C++23 headers only as c++2b, and its <expected> only
# when concepts report the C++20 level that GCC reports.
mapfile -t units < <(git ls-files 'src/*.cpp' | grep -v '_windows\.cpp$')
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 "$tidy" -p build/dev --quiet \
  --warnings-as-errors='*' --extra-arg=-std=c++2b --extra-arg=-U__cpp_concepts \
  --extra-arg=-D__cpp_concepts=202002L
echo "lint: clean"
