#!/usr/bin/env bash
# The toolkit knows nothing of the application: no include of an app folder inside src/toolkit.
set -euo pipefail
src=$1
hits=$(grep -rnE '#\s*include\s*[<"](host|app|store|displaysets|imaging|tools|ui|i18n|analytics|cli)/' "$src/toolkit" || true)
if [[ -n "$hits" ]]; then
  echo "the toolkit includes application code:"
  echo "$hits"
  exit 1
fi
echo "toolkit layering ok"
