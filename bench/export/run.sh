#!/usr/bin/env bash
# The whole export of a large customer from the dev server, in one run, for
# both shapes of users (lean, about 240 bytes a user; rich, about 500):
#
#  - the floor: curl fetching the users reply alone, plus simdjson's DOM parse
#    and the TSV rows of that same reply in a process of their own
#    (bench_export_floor);
#  - zelv-export over the REST gateway and over the WebSocket;
#  - a curl + jq pipeline that makes the same rows;
#
# each with its wall time and peak memory (max RSS), set against the floor
# and the size of the users reply; and then the large row: zelv-export of
# ZQ_BENCH_BIG lean users (default 2,000,000) over both roads, against 11
# times the lean time of the same run. The files of every road are compared
# byte for byte. Each zelv-export figure is the median of three runs, with
# the range beside it.
#
#   bench/export/run.sh [USERS] [GROUPS]     (default 200000 5000)
#
# Environment: ZQ_BENCH_SHAPES (default "lean rich"), ZQ_BENCH_BIG (0 leaves
# the large row out), ZQ_BENCH_JQ=0 leaves the jq pipeline out, ZQ_BENCH_KEEP
# keeps the work folder. Needs a build (ZQ_BUILD_DIR or build/) with
# talvik-devserver, zelv-export and bench_export_floor.
#
# zelv-export runs without SSL_CERT_FILE: the servers here are plain http, and
# with it set every start reads that file's certificates beside the system's
# (about 0.25 s for the system bundle on this machine kind).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZQ_BUILD_DIR:-$root/build}
users=${1:-200000}
groups=${2:-5000}
shapes=${ZQ_BENCH_SHAPES:-lean rich}
big=${ZQ_BENCH_BIG:-2000000}
server=$build/tools/devserver/talvik-devserver
export_bin=$build/src/app/zelv-export
floor_bin=$build/bench/export/bench_export_floor
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "${ZQ_BENCH_KEEP:-}" ] || rm -rf "$work"' EXIT
password=zelv-demo-2024

start_server() { # data set
  [ -n "$pid" ] && kill $pid 2>/dev/null && wait $pid 2>/dev/null || true
  rm -f "$work/out"
  "$server" --data "$1" --rest-port 0 --stomp-port 0 --quiet >"$work/out" 2>"$work/log" &
  pid=$!
  for _ in $(seq 1 3000); do grep -q ready "$work/out" 2>/dev/null && break; sleep 0.1; done
  local ready
  ready=$(grep ready "$work/out")
  rest=http://127.0.0.1:$(sed -n 's/.*rest=[^ ]*:\([0-9]*\).*/\1/p' <<<"$ready")
  socket=ws://127.0.0.1:$(sed -n 's/.*stomp=[^ ]*:\([0-9]*\).*/\1/p' <<<"$ready")/stomp
}

# Runs a command under /usr/bin/time; sets secs and mb.
measure() { # name command...
  local name=$1
  shift
  if ! /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    echo "$name failed:" >&2
    tail -3 "$work/$name.err" >&2
    secs=nan mb=nan
    return
  fi
  read -r secs kb <"$work/time"
  mb=$(awk -v k="$kb" 'BEGIN { printf "%.1f", k / 1024 }')
}

b64() { printf '%s' "$1" | base64 -w0; }
login() {
  local enc_user enc_pw
  enc_user=$(printf demo | base64 -w0)
  enc_pw=$(printf '%s' "$(printf '%s' "$password" | jq -sRr @uri)" | base64 -w0)
  session=$(curl -sS "$rest/authentication/login/$enc_user/$enc_pw" | jq -r .result.sessionId)
}
post() { # address json -> reply on stdout
  curl -sS --data-urlencode "address=$1" --data-urlencode "data=base64:$(b64 "$2")" \
    "$rest/rest/$session"
}
logout() { post zq.authentication.logout "{\"sessionId\":\"$session\"}" >/dev/null; }

pipeline() {
  login
  local customer defs groups_ids
  customer=$(post zq.customer.persister.get.customer.by.name '{"name":"ZELV"}' | jq -r '.result["@rid"]')
  post zq.user.persister.get.users "{\"customer\":\"$customer\",\"_lazy\":false}" >"$work/jq-users.json"
  # De-duplicate in order of first appearance: an object keeps its keys in
  # insertion order, and setting a key again keeps its place.
  defs=$(jq -c 'reduce (.result.objects[].metadataDefinitions // [] | .[]) as $i ({}; .[$i] = true) | keys_unsorted' "$work/jq-users.json")
  groups_ids=$(jq -c 'reduce (.result.objects[].userGroups // [] | .[]) as $i ({}; .[$i] = true) | keys_unsorted' "$work/jq-users.json")
  post zq.metadata.definition.persister.get.metadatadefinitions.by.ids "{\"metadataDefinitions\":$defs}" >"$work/jq-defs.json"
  curl -sS --data-urlencode "address=zq.user.group.persister.get.user.groups.by.ids" \
    --data-urlencode "data=base64:$(printf '{"userGroups":%s}' "$groups_ids" | base64 -w0)" \
    "$rest/rest/$session" >"$work/jq-groups.json"
  # One row per line; the last line end is dropped, as the exporter writes none.
  jq -r --slurpfile d "$work/jq-defs.json" --slurpfile g "$work/jq-groups.json" '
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
    "$work/jq-users.json" | head -c -1 >"$work/pipeline.tsv"
  logout
}
export -f pipeline post b64 login logout
export password work

# zelv-export three times over one road; sets median, range and mb (largest).
export_runs() { # road runs
  local road=$1 runs=$2 times=() peak=0 args=()
  [ "$road" = rest ] && args=(--rest-only)
  mkdir -p "$work/$road"
  for _ in $(seq 1 "$runs"); do
    measure "zelv-$road" env -u SSL_CERT_FILE sh -c "printf '%s\n' $password | '$export_bin' --rest $rest --socket $socket ${args[*]} --label $road --output-dir $work/$road --username demo --quiet"
    times+=("$secs")
    peak=$(awk -v a="$mb" -v b="$peak" 'BEGIN { print (a > b ? a : b) }')
  done
  mapfile -t sorted < <(printf '%s\n' "${times[@]}" | sort -g)
  median=${sorted[$(((runs - 1) / 2))]}
  range="${sorted[0]}–${sorted[$((runs - 1))]}"
  mb=$peak
}

# The floor of the served data set: the users reply alone fetched by curl
# (sets fetch_secs, fetch_mb, reply_mb), then turned into rows by the simdjson
# program (sets secs and mb), which is given every definition and group: the
# rows only look them up by identifier.
floor_run() {
  login
  customer=$(post zq.customer.persister.get.customer.by.name '{"name":"ZELV"}' | jq -r '.result["@rid"]')
  measure fetch curl -sS -o "$work/users.json" --data-urlencode "address=zq.user.persister.get.users" \
    --data-urlencode "data=base64:$(b64 "{\"customer\":\"$customer\",\"_lazy\":false}")" "$rest/rest/$session"
  fetch_secs=$secs fetch_mb=$mb
  reply_mb=$(mib "$(wc -c <"$work/users.json")")
  post zq.metadata.definition.persister.get.metadatadefinitions.by.ids \
    '{"metadataDefinitions":["#20:0","#20:1","#20:2","#20:3"]}' >"$work/defs.json"
  ids=$(seq 0 $((groups - 1)) | sed 's/.*/"#30:&"/' | paste -sd,)
  printf '{"userGroups":[%s]}' "$ids" >"$work/group-ids.json"
  curl -sS --data-urlencode "address=zq.user.group.persister.get.user.groups.by.ids" \
    --data-urlencode "data=base64:$(base64 -w0 <"$work/group-ids.json")" "$rest/rest/$session" >"$work/groups.json"
  logout
  measure floor "$floor_bin" "$work/users.json" "$work/defs.json" "$work/groups.json" "$work/floor.tsv"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
row() { printf '%-34s %16s %10s %14s %12s\n' "$@"; }

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for shape in $shapes; do
  "$server" generate --out "$work/$shape.json" --users "$users" --groups "$groups" --shape "$shape" 2>/dev/null
  start_server "$work/$shape.json"
  floor_run
  parse_secs=$secs parse_mb=$mb
  floor=$(awk -v a="$fetch_secs" -v b="$parse_secs" 'BEGIN { printf "%.2f", a + b }')

  echo
  echo "== $shape users: $users users, $groups groups, users reply $reply_mb MiB"
  row "what" "wall s" "peak MiB" "× floor" "peak × reply"
  row "curl fetching the users reply" "$fetch_secs" "$fetch_mb" "" ""
  row "simdjson DOM + TSV, own process" "$parse_secs" "$parse_mb" "" "$(ratio "$parse_mb" "$reply_mb")"
  row "floor (the two above)" "$floor" "" "1.00" ""
  export_runs rest 3
  rest_median=$median
  [ "$shape" = lean ] && lean_rest=$median
  row "zelv-export --rest-only" "$median ($range)" "$mb" "$(ratio "$median" "$floor")" "$(ratio "$mb" "$reply_mb")"
  export_runs websocket 3
  row "zelv-export over the WebSocket" "$median ($range)" "$mb" "$(ratio "$median" "$floor")" "$(ratio "$mb" "$reply_mb")"
  echo "WebSocket / REST: $(ratio "$median" "$rest_median")"
  [ "$shape" = lean ] && lean_websocket=$median
  if [ "${ZQ_BENCH_JQ:-1}" != 0 ]; then
    measure curl-jq bash -c "rest=$rest pipeline"
    row "curl + jq pipeline" "$secs" "$mb" "$(ratio "$secs" "$floor")" ""
  fi
  rs=$(ls "$work"/rest/*.tsv) ws=$(ls "$work"/websocket/*.tsv)
  cmp -s "$ws" "$rs" && echo "websocket and REST files identical" || echo "websocket and REST files DIFFER"
  cmp -s "$rs" "$work/floor.tsv" && echo "floor rows identical" || echo "floor rows DIFFER"
  if [ -f "$work/pipeline.tsv" ]; then
    cmp -s "$rs" "$work/pipeline.tsv" && echo "pipeline rows identical" || echo "pipeline rows DIFFER"
    rm -f "$work/pipeline.tsv"
  fi
  rm -rf "$work/rest" "$work/websocket" "$work/$shape.json" "$work/users.json" "$work/floor.tsv" "$work"/jq-*.json
done

if [ "$big" != 0 ] && [ -n "${lean_rest:-}" ]; then
  "$server" generate --out "$work/big.json" --users "$big" --groups "$groups" --shape lean 2>/dev/null
  start_server "$work/big.json"
  floor_run
  big_mb=$reply_mb
  rm -f "$work/users.json"
  echo
  echo "== $big lean users, users reply $big_mb MiB; set against the lean $users-user time of the same road"
  row "what" "wall s" "peak MiB" "× $users time" "peak × reply"
  row "floor: curl fetch + simdjson" "$fetch_secs + $secs" "$mb" "" "$(ratio "$mb" "$big_mb")"
  export_runs rest 1
  row "zelv-export --rest-only" "$median" "$mb" "$(ratio "$median" "$lean_rest")" "$(ratio "$mb" "$big_mb")"
  export_runs websocket 1
  row "zelv-export over the WebSocket" "$median" "$mb" "$(ratio "$median" "$lean_websocket")" "$(ratio "$mb" "$big_mb")"
  rs=$(ls "$work"/rest/*.tsv) ws=$(ls "$work"/websocket/*.tsv)
  cmp -s "$ws" "$rs" && echo "websocket and REST files identical ($(wc -l <"$rs") line ends)" || echo "websocket and REST files DIFFER"
  cmp -s "$rs" "$work/floor.tsv" && echo "floor rows identical" || echo "floor rows DIFFER"
fi
echo
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
