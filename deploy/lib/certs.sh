# A private certificate authority made for the run, and certificates it
# signs for hosts and services. See deploy/README.md.
#
#   ca_make                      $run/ca/ca.crt (and its key, which never leaves $run/ca)
#   cert_issue NAME SAN...       $run/ca/NAME.crt and NAME.key; SAN is DNS:name or IP:address;
#                                the first DNS name is also the subject's CN

ca_dir=$run/ca
ca_cert=$ca_dir/ca.crt

ca_make() {
  mkdir -p "$ca_dir"
  chmod 755 "$ca_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=dalmorinweb layout CA $$" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$ca_dir/ca.key" -out "$ca_cert" 2>/dev/null
  chmod 600 "$ca_dir/ca.key"
}

cert_issue() {
  local name=$1 cn=
  shift
  local san
  san=$(join_by , "$@")
  for s in "$@"; do [[ -z $cn && $s == DNS:* ]] && cn=${s#DNS:}; done
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj "/CN=${cn:-$name}" -keyout "$ca_dir/$name.key" -out "$ca_dir/$name.csr" 2>/dev/null
  openssl x509 -req -in "$ca_dir/$name.csr" -CA "$ca_cert" -CAkey "$ca_dir/ca.key" -CAcreateserial \
    -days 2 -out "$ca_dir/$name.crt" -extfile <(
      printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san"
      printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\n'
    ) 2>/dev/null
  rm -f "$ca_dir/$name.csr"
  chmod 600 "$ca_dir/$name.key"
}

# cert_install NAME DIR OWNER: copies NAME's certificate, key and the CA's
# certificate into DIR as NAME.crt, NAME.key (mode 0600) and ca.crt, owned by OWNER.
cert_install() {
  local name=$1 dir=$2 owner=$3
  mkdir -p "$dir"
  install -o "$owner" -m 0644 "$ca_dir/$name.crt" "$dir/$name.crt"
  install -o "$owner" -m 0600 "$ca_dir/$name.key" "$dir/$name.key"
  install -o "$owner" -m 0644 "$ca_cert" "$dir/ca.crt"
}
