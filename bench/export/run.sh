#!/usr/bin/env bash
# The whole export of a large customer from the dev server: zelv-export over
# the WebSocket and over the REST gateway, beside a curl + jq pipeline that
# makes the same rows from the REST gateway, all in one run. Prints wall time
# and peak memory (max RSS) of each, and the size of the users reply.
#
#   bench/export/run.sh [USERS] [GROUPS]     (default 200000 5000)
#
# Needs a build (ZQ_BUILD_DIR or build/) with talvik-devserver and zelv-export.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZQ_BUILD_DIR:-$root/build}
users=${1:-200000}
groups=${2:-5000}
server=$build/tools/devserver/talvik-devserver
export_bin=$build/src/app/zelv-export
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "${ZQ_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT

"$server" generate --out "$work/data.json" --users "$users" --groups "$groups" >&2
"$server" --data "$work/data.json" --rest-port 0 --stomp-port 0 --quiet >"$work/out" 2>"$work/log" &
pid=$!
for _ in $(seq 1 600); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.1; done
ready=$(grep ready "$work/out")
rest=http://127.0.0.1:$(sed -n 's/.*rest=[^ ]*:\([0-9]*\).*/\1/p' <<<"$ready")
socket=ws://127.0.0.1:$(sed -n 's/.*stomp=[^ ]*:\([0-9]*\).*/\1/p' <<<"$ready")/stomp
password=zelv-demo-2024

measure() { # name command...
  local name=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/$name.path" 2>"$work/$name.err" ||
    { echo "$name failed:"; tail -3 "$work/$name.err"; return; }
  read -r secs kb <"$work/time"
  printf '%-22s wall %7.2f s   peak RSS %7.1f MB\n' "$name" "$secs" "$(echo "$kb/1024" | bc -l)"
}

b64() { printf '%s' "$1" | base64 -w0; }
post() { # address json -> reply on stdout
  curl -sS --data-urlencode "address=$1" --data-urlencode "data=base64:$(b64 "$2")" "$rest/rest/$session"
}
pipeline() {
  local enc_user enc_pw login
  enc_user=$(printf demo | base64 -w0)
  enc_pw=$(printf '%s' "$(printf '%s' "$password" | jq -sRr @uri)" | base64 -w0)
  login=$(curl -sS "$rest/authentication/login/$enc_user/$enc_pw")
  session=$(jq -r .result.sessionId <<<"$login")
  local customer
  customer=$(post zq.customer.persister.get.customer.by.name '{"name":"ZELV"}' | jq -r '.result["@rid"]')
  post zq.user.persister.get.users "{\"customer\":\"$customer\",\"_lazy\":false}" >"$work/users.json"
  local defs groups_ids
  # De-duplicate in order of first appearance: an object keeps its keys in
  # insertion order, and setting a key again keeps its place.
  defs=$(jq -c 'reduce (.result.objects[].metadataDefinitions // [] | .[]) as $i ({}; .[$i] = true) | keys_unsorted' "$work/users.json")
  groups_ids=$(jq -c 'reduce (.result.objects[].userGroups // [] | .[]) as $i ({}; .[$i] = true) | keys_unsorted' "$work/users.json")
  post zq.metadata.definition.persister.get.metadatadefinitions.by.ids "{\"metadataDefinitions\":$defs}" >"$work/defs.json"
  curl -sS --data-urlencode "address=zq.user.group.persister.get.user.groups.by.ids" \
    --data-urlencode "data=base64:$(printf '{"userGroups":%s}' "$groups_ids" | base64 -w0)" \
    "$rest/rest/$session" >"$work/groups.json"
  # One row per line; the last line end is dropped, as the exporter writes none.
  jq -r --slurpfile d "$work/defs.json" --slurpfile g "$work/groups.json" '
    ($d[0].result.objects | map(select(.name=="regio"))[0]["@rid"]) as $regio |
    ($d[0].result.objects | map(select(.name=="email"))[0]["@rid"]) as $email |
    ($g[0].result.objects | reduce .[] as $x ({}; if has($x["@rid"]) then . else .[$x["@rid"]] = ($x.name // "") end)) as $names |
    .result.objects[] |
      ((.metadataDefinitions // []) as $md |
       ([.name // "",
         (if ($md | index($regio)) then ((.regio // "hq") | tostring | ascii_upcase) else "HQ" end
          | if . == "" or . == "N_V_T" then "HQ" else . end),
         (if ($md | index($email)) then (.email // "--") else "--" end),
         ([(.userGroups // [])[] | $names[.]] | join(", ")),
         (if (.active | type) == "number" and .active > 0 then "actief" else "inactief" end)]
        | map(tostring | gsub("[\t\r\n]"; " ")) | join("\t")))' \
    "$work/users.json" | head -c -1 >"$work/pipeline.tsv"
  post zq.authentication.logout "{\"sessionId\":\"$session\"}" >/dev/null
  echo "$work/pipeline.tsv"
}
export -f pipeline post b64; export rest password work

mkdir -p "$work/ws" "$work/rest"
measure zelv-export-websocket sh -c "printf '%s\n' $password | '$export_bin' --rest $rest --socket $socket --label ws --output-dir $work/ws --username demo"
measure zelv-export-rest sh -c "printf '%s\n' $password | '$export_bin' --rest $rest --socket $socket --rest-only --label rest --output-dir $work/rest --username demo"
measure curl-jq bash -c pipeline

echo "users reply: $(wc -c <"$work/users.json" | awk '{printf "%.1f MB", $1/1048576}')"
ws=$(cat "$work/zelv-export-websocket.path"); rs=$(cat "$work/zelv-export-rest.path")
cmp -s "$ws" "$rs" && echo "websocket and REST files identical" || echo "websocket and REST files DIFFER"
cmp -s "$rs" "$work/pipeline.tsv" && echo "pipeline rows identical" || echo "pipeline rows DIFFER ($(wc -c <"$rs") vs $(wc -c <"$work/pipeline.tsv") bytes)"
