#!/bin/bash
# Instructions per request of a hotpath shape under callgrind: the difference between a run of 2N and
# a run of N requests, divided by N, so start-up and connection set-up cancel out.
#   callgrind_per_request.sh HOTPATH PORT ka N
#   callgrind_per_request.sh HOTPATH PORT conc C R     (R and 2R requests per transfer)
set -eu
bin=$1 port=$2 shape=$3
ir() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" "$shape" "$port" "$@" 2>&1 |
        sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
}
case $shape in
ka) n=$4; a=$(ir "$n"); b=$(ir $((2 * n))); echo "ka: $(( (b - a) / n )) instructions per request" ;;
conc) c=$4 r=$5; a=$(ir "$c" "$r"); b=$(ir "$c" $((2 * r))); echo "conc $c: $(( (b - a) / (c * r) )) instructions per request" ;;
esac
