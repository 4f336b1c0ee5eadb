// SSL for socket channels: one context per process, mutual certificate checks
// against the certificate files of the local SSL directory, and generation of
// the local key and self-signed certificate.
#pragma once

#include <string>

// Makes a new RSA key (2048 bits, exponent 65537) and a self-signed
// certificate for this host (SHA-256) and writes them as "local.priv" and
// "local.cert" in the SSL directory under "/etc/vyr" (made where missing, and
// never left writable by group or others), both readable by the owner only.
// Failures are printed to standard error as "Cannot create SSL certificate: %s".
// 0, or -1 after a failure.
int generate_ssl_certificate();

// The session ID context of the process's SSL context for an agent ID: the
// ID without its '-' characters, at most 32 characters.
std::string ssl_session_id_context(const char* agent_id);
