#!/bin/bash
# Makes a throwaway certificate authority and the certificates the TLS tests use, in DIR:
#   ca.pem/ca.key            the test CA
#   other-ca.pem             a second CA that signed nothing the servers use (an unknown CA)
#   server.pem/.key          for localhost, 127.0.0.1 and ::1
#   wrongname.pem/.key       for other.test only
#   expired.pem/.key         for localhost, valid in 2020 only
#   cnonly.pem/.key          no subjectAltName, common name localhost
#   client.pem/.key          a client certificate (CN testuser), also as client.der/client-key.der,
#                            client-enc.key (pass phrase "secret"), client.p12 (pass phrase "secret")
#                            and client-combined.pem (certificate and key in one file)
#   server-pub.pem/.der      the server's public key, for pinning, and server-pub.sha256 its
#                            base64 SHA-256 hash; client-pub.pem another key
#   capath/                  a hashed directory holding the CA
#   ocsp.der                 a stapled OCSP response saying the server certificate is good
# Keys stay in DIR, are made fresh on every run and are never kept.
set -eu
D=$(realpath -m "$1")
mkdir -p "$D"
cd "$D"
days=3650
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days $days -subj "/CN=Telk Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
key other-ca.key
openssl req -x509 -new -key other-ca.key -out other-ca.pem -days $days -subj "/CN=Other CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# The CA database for "openssl ca" (the expired certificate needs explicit dates) and the OCSP answer.
mkdir -p ca.db
: > ca.db/index.txt
echo 1000 > ca.db/serial
cat > ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = $D/ca.db
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
certificate = $D/ca.pem
private_key = $D/ca.key
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
[ server_ext ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = \$ENV::SAN
[ cn_only_ext ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
[ client_ext ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = clientAuth
[ ocsp_ext ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = OCSPSigning
CNF

# sign NAME CN EXT [extra openssl-ca arguments]
sign() {
    local name=$1 cn=$2 ext=$3
    shift 3
    key "$name.key"
    openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
    openssl ca -batch -config ca.cnf -extensions "$ext" -in "$name.csr" -out "$name.pem" -notext "$@" 2>/dev/null
    rm -f "$name.csr"
}
SAN="DNS:localhost,IP:127.0.0.1,IP:::1" sign server localhost server_ext -days $days
SAN="DNS:other.test" sign wrongname other.test server_ext -days $days
SAN="DNS:localhost,IP:127.0.0.1,IP:::1" sign expired localhost server_ext -startdate 20200101000000Z -enddate 20200201000000Z
SAN="DNS:unused" sign cnonly localhost cn_only_ext -days $days
SAN="DNS:unused" sign client testuser client_ext -days $days
SAN="DNS:unused" sign ocsp-signer "OCSP signer" ocsp_ext -days $days

openssl x509 -in client.pem -outform DER -out client.der
openssl pkey -in client.key -outform DER -out client-key.der
openssl pkey -in client.key -aes256 -passout pass:secret -out client-enc.key
openssl pkcs12 -export -in client.pem -inkey client.key -out client.p12 -passout pass:secret
cat client.pem client.key > client-combined.pem
openssl pkey -in server.key -pubout -out server-pub.pem
openssl pkey -in server.key -pubout -outform DER -out server-pub.der
openssl dgst -sha256 -binary server-pub.der | openssl base64 -A > server-pub.sha256
openssl pkey -in client.key -pubout -out client-pub.pem

mkdir -p capath
cp ca.pem capath/
openssl rehash capath 2>/dev/null || ln -sf ca.pem "capath/$(openssl x509 -hash -noout -in ca.pem).0"

# The OCSP response nginx staples for the server certificate.
openssl ocsp -issuer ca.pem -cert server.pem -reqout ocsp-req.der -no_nonce 2>/dev/null
openssl ocsp -index ca.db/index.txt -rsigner ocsp-signer.pem -rkey ocsp-signer.key -CA ca.pem \
    -reqin ocsp-req.der -respout ocsp.der -ndays 2 2>/dev/null >/dev/null
cat ca.pem ocsp-signer.pem > ca-and-signer.pem
chmod 644 ./*.pem ./*.key ./*.der ./*.p12 ./*.sha256
