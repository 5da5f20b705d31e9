# Certificates for the benchmark scripts' TLS servers, made at run time with
# the openssl tool. Sourced by those scripts (bash, under set -euo pipefail).

# make_certificates DIR: a CA, and a certificate for 127.0.0.1 that it
# signed, both with P-256 keys, into DIR (made mode 700, every file mode 600):
# DIR/ca.pem (what clients trust), DIR/server.pem and DIR/server.key (what
# the servers present). The CA's key is deleted once it has signed. The
# caller removes DIR. False, with openssl's words on standard error, when a
# step fails.
make_certificates() {
  local dir=$1
  (
    umask 077
    mkdir -p "$dir"
    chmod 700 "$dir"
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 1 -subj "/CN=chathub bench CA" 2>"$dir/openssl.log" &&
      openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=127.0.0.1" 2>>"$dir/openssl.log" &&
      printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$dir/server.ext" &&
      openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
        -CAcreateserial -out "$dir/server.pem" -days 1 -extfile "$dir/server.ext" 2>>"$dir/openssl.log"
  ) || { cat "$dir/openssl.log" >&2; rm -f "$dir/ca.key"; return 1; }
  rm -f "$dir/ca.key" "$dir/server.csr" "$dir/ca.srl" "$dir/server.ext" "$dir/openssl.log"
}
