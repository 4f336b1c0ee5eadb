// SSL for socket channels: one context per process, mutual certificate checks
// against the certificate files of the local SSL directory, and generation of
// the local key and self-signed certificate.
#pragma once

// Makes a new RSA key and a self-signed certificate for this host and writes
// them as "local.priv" and "local.cert" in the SSL directory under "/etc/vyr"
// (made where missing), both readable by the owner only. Failures are printed
// to standard error as "Cannot create SSL certificate: %s"; nothing is returned.
void generate_ssl_certificate();
