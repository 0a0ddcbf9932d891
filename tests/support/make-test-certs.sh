#!/usr/bin/env bash
# Makes the certificates of the TLS tests in folder $1 with the openssl command:
#   ca.pem, ca.key           a private certificate authority
#   server.pem, server.key   signed by it for "localhost" and 127.0.0.1
#   expired.pem              the same names and key, signed by it, no longer valid
#   other-host.pem           signed by it for another name only (other.invalid)
#   self-signed.pem          for localhost and 127.0.0.1, signed by its own key
set -euo pipefail
dir="${1:?folder}"
mkdir -p "$dir"
cd "$dir"
names="subjectAltName=DNS:localhost,IP:127.0.0.1"
leaf="basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth"
q() { openssl "$@" 2>/dev/null; }

q req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Tarvolin Test CA" -keyout ca.key -out ca.pem
q req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" -keyout server.key -out server.csr
printf '%s\n%s\n' "$names" "$leaf" > server.ext
q x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 -extfile server.ext -out server.pem
printf '%s\n%s\n' "subjectAltName=DNS:other.invalid" "$leaf" > other.ext
q x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 -extfile other.ext -out other-host.pem
q req -x509 -key server.key -sha256 -days 2 -subj "/CN=localhost" -addext "$names" -out self-signed.pem

# A validity in the past needs the ca command (x509 cannot set the start date).
: > index.txt
echo 01 > serial
cat > ca.conf <<CONF
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
[any]
commonName = supplied
CONF
q ca -batch -config ca.conf -cert ca.pem -keyfile ca.key -startdate 20200101000000Z -enddate 20200201000000Z \
  -extfile server.ext -notext -in server.csr -out expired.pem
