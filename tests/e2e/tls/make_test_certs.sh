#!/bin/sh
# Writes a throw-away certificate authority and the certificates the TLS
# tests use into the directory $1, with Debian's openssl:
#   ca.pem                   the authority that signs everything below
#   server.pem, server.key   the daemon's, for localhost and 127.0.0.1
#   client.pem, client.key   a client's, for mutual TLS
#   other_ca.pem             a second authority
#   rotated.pem, rotated.key a second server pair, signed by other_ca, as a
#                            renewal would bring: a client that trusts only
#                            other_ca.pem reaches the daemon once it serves
#                            this pair, and not before
# Keys are unencrypted P-256 keys; everything is valid for one day.
set -eu
dir=$1
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { "$@"; exit 1; }; }

authority() {  # name subject
  quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$1.key" -out "$1.pem" -days 1 -subj "$2" \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
}

signed() {  # name authority subject extensions
  quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$1.key" -out "$1.csr" -subj "$3"
  printf '%s\n' "$4" > "$1.ext"
  quiet openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" \
    -CAcreateserial -out "$1.pem" -days 1 -extfile "$1.ext"
  rm -f "$1.csr" "$1.ext"
}

server_extensions='subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth'
authority ca "/CN=quarvel test authority"
authority other_ca "/CN=quarvel unrelated authority"
signed server ca "/CN=quarvel test server" "$server_extensions"
signed rotated other_ca "/CN=quarvel rotated server" "$server_extensions"
signed client ca "/CN=quarvel test client" "extendedKeyUsage=clientAuth"
rm -f ca.key other_ca.key ca.srl other_ca.srl
