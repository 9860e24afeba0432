#!/bin/bash
# Link launcher of the hook program: runs the link command it is given with
# the shared forms of libraries dropped. The build's package targets carry
# the shared libraries for every other program; the hook program links as
# one static position-independent image and brings the static forms itself
# (CMakeLists.txt), so a shared path on its line would only make the link
# fail.
args=()
for a in "$@"; do
  case "$a" in
    /*.so | /*.so.*) ;;
    *) args+=("$a") ;;
  esac
done
exec "${args[@]}"
