#!/usr/bin/env bash
# Builds _native for every CPython 3.13 or later found on this machine that has
# its C headers (besides the distribution's interpreter, which the main build
# uses) and runs the import-and-surface smoke check under each. Finding none
# is not a failure. Usage: tests/python/smoke_other_interpreters.sh [build-root]
set -euo pipefail
cd "$(dirname "$0")/../.."
build_root=${1:-build-other-python}

candidates=()
for interpreter in $(compgen -c python3.1 | grep -E "^python3\.[1-9][0-9]t?$" | sort -u) /root/.pyenv/versions/3.*/bin/python3.*; do
  [[ "$interpreter" =~ python3\.[0-9]+t?$ ]] || continue
  path=$(command -v "$interpreter" 2>/dev/null || true)
  [[ -x "$path" ]] || continue
  "$path" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 13) else 1)' 2>/dev/null || continue
  include=$("$path" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  [[ -f "$include/Python.h" ]] || continue
  candidates+=("$(readlink -f "$path")")
done
mapfile -t candidates < <(printf '%s\n' "${candidates[@]}" | sort -u | sed '/^$/d')

if [[ ${#candidates[@]} -eq 0 ]]; then
  echo "smoke: no CPython 3.13+ with headers found; skipped"
  exit 0
fi
for path in "${candidates[@]}"; do
  tag=$("$path" -c 'import sys, sysconfig; print(f"py{sys.version_info[0]}{sys.version_info[1]}" + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
  build="$build_root/$tag"
  mkdir -p "$build"
  log="$build/build.log"
  started=$SECONDS
  echo "smoke: building _native for $path in $build (about a minute from scratch; log: $log)"
  if ! { cmake -S . -B "$build" -G Ninja -DCDW_PYTHON_EXECUTABLE="$path" -DCDW_BUILD_TESTS=OFF \
           -DCDW_WERROR="${CDW_WERROR:-OFF}" &&
         cmake --build "$build" --target _native -j "${CDW_JOBS:-4}"; } >"$log" 2>&1; then
    echo "smoke: the build for $path failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  echo "smoke: built in $((SECONDS - started)) s; importing under $path"
  PYTHONPATH="$build/python" "$path" -W error tests/python/smoke_import_surface.py
done
