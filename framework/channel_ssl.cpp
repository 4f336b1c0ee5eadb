// SSL connections of socket channels: the one context of the process, the
// local key and certificate, the trust check of peer certificates against
// the certificate files of the SSL directory, non-blocking reads and writes,
// and generation of the local identity.
//
// Everything here runs on the dispatch thread (or in a short-lived program
// before any thread exists), so OpenSSL's per-thread error queue is always
// the one of the call that failed.
#include "framework/channel_ssl.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/channel_tcp_internal.h"
#include "framework/errors.h"
#include "framework/fd.h"
#include "framework/protocol.h"
#include "framework/trace.h"

namespace {

constexpr char kConfigDir[] = "/etc/vyr";
constexpr char kSslDirFormat[] = "%s/ssl";
constexpr char kKeyFileFormat[] = "%s/ssl/local.priv";
constexpr char kCertFileFormat[] = "%s/ssl/local.cert";
constexpr char kCertSuffix[] = ".cert";
constexpr size_t kCertSuffixLen = sizeof(kCertSuffix) - 1;

constexpr int kRsaBits = 2048;
constexpr unsigned long kRsaExponent = 65537;
constexpr long kCertValiditySec = 315'360'000; // 3650 days
constexpr long kCertSerial = 1;
constexpr char kIssuerName[] = "VYR";
// Where the configuration directories are made; only the owner may change
// what they hold, since the SSL directory decides whom this host trusts.
constexpr mode_t kConfigDirMode = 0755;
constexpr mode_t kSslDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;

constexpr size_t kSessionIdMax = 32;
// Seeding from the clock stops here: after that many rounds a generator that
// still says it is not seeded is not used at all.
constexpr int kMaxSeedRounds = 1024;

struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

std::string path_of(const char* fmt) {
    char buf[256];
    std::snprintf(buf, sizeof(buf), fmt, kConfigDir);
    return buf;
}

// OpenSSL's text of the oldest queued error (the queue is emptied), or
// `fallback` when nothing is queued.
std::string openssl_error_text(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

// errno becomes "Unspecified failure" with OpenSSL's text of the error.
int set_ssl_errno(const char* fallback = "") {
    std::string text = openssl_error_text(fallback);
    errno = set_errno(ERR_OTHER, text.c_str());
    return errno;
}

// ---- OpenSSL start ----

bool openssl_started = false;

// False when the random generator cannot be seeded.
bool start_openssl() {
    if (!openssl_started) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                             OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                         nullptr);
        openssl_started = true;
    }
    for (int i = 0; i < kMaxSeedRounds && RAND_status() != 1; i++) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
        RAND_add(&ns, sizeof(ns), 0.1);
    }
    return RAND_status() == 1;
}

// ---- The trust check ----

// Whether `cert` is byte for byte one of the ".cert" files of the SSL
// directory. Logs why when it is not.
bool is_trusted_certificate(X509* cert) {
    std::string dir_path = path_of(kSslDirFormat);
    std::string last_path = dir_path;
    std::string error;
    bool found = false;
    std::unique_ptr<DIR, DirClose> dir(opendir(dir_path.c_str()));
    if (dir == nullptr) {
        error = errno_to_str(errno);
    } else {
        while (dirent* e = readdir(dir.get())) {
            size_t len = std::strlen(e->d_name);
            if (len < kCertSuffixLen || std::strcmp(e->d_name + len - kCertSuffixLen, kCertSuffix) != 0)
                continue;
            last_path = dir_path + "/" + e->d_name;
            FilePtr f(std::fopen(last_path.c_str(), "re"));
            if (f == nullptr) {
                error = errno_to_str(errno);
                break;
            }
            X509Ptr local(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
            if (local == nullptr) {
                error = openssl_error_text("not a PEM certificate");
                break;
            }
            if (cert != nullptr && X509_cmp(cert, local.get()) == 0) {
                found = true;
                break;
            }
        }
    }
    if (!error.empty()) {
        trace(LOG_ALWAYS, "Cannot read certificate %s: %s", last_path.c_str(), error.c_str());
        return false;
    }
    if (!found)
        trace(LOG_ALWAYS, "Authentication failure: invalid certificate");
    return found;
}

// The verify callback: OpenSSL's own verdict on the chain is not asked; the
// peer is trusted only by its certificate being one of ours.
int verify_callback(int preverify_ok, X509_STORE_CTX* store) noexcept {
    (void)preverify_ok;
    try {
        return is_trusted_certificate(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// ---- Context and local identity ----

SSL_CTX* ssl_context = nullptr;
EVP_PKEY* local_key = nullptr;
X509* local_cert = nullptr;

// The context of the process, made on first use; null with errno set.
SSL_CTX* get_context() {
    if (ssl_context != nullptr)
        return ssl_context;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
    int error = 0;
    if (!start_openssl()) {
        error = set_errno(ERR_OTHER, "the random generator is not seeded");
    } else {
        ERR_clear_error();
        ctx.reset(SSL_CTX_new(TLS_method()));
        std::string sid = ssl_session_id_context(get_agent_id());
        if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_session_id_context(ctx.get(), reinterpret_cast<const unsigned char*>(sid.data()),
                                           static_cast<unsigned>(sid.size())) != 1) {
            error = set_ssl_errno();
        } else {
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
        }
    }
    if (error != 0) {
        trace(LOG_ALWAYS, "Cannot create SSL context: %s", errno_to_str(error));
        errno = set_errno(error, "Cannot create SSL context");
        return nullptr;
    }
    ssl_context = ctx.release();
    return ssl_context;
}

// Reads one PEM file with `read`; null with `*error` set.
template <typename T, typename Read> T* read_pem_file(const std::string& path, Read read, int* error) {
    FilePtr f(std::fopen(path.c_str(), "re"));
    if (f == nullptr) {
        *error = errno;
        return nullptr;
    }
    ERR_clear_error();
    T* obj = read(f.get());
    if (obj == nullptr) {
        *error = set_ssl_errno("not a PEM file");
        return nullptr;
    }
    FILE* raw = f.release();
    if (std::fclose(raw) != 0) {
        *error = errno;
        return obj; // freed by the caller
    }
    return obj;
}

// The local key and certificate, read on first use and again after a failed
// read; false with errno set.
bool get_local_identity() {
    if (local_key != nullptr && local_cert != nullptr)
        return true;
    std::string key_path = path_of(kKeyFileFormat);
    std::string cert_path = path_of(kCertFileFormat);
    int error = 0;
    const std::string* failed = &key_path;
    PkeyPtr key(read_pem_file<EVP_PKEY>(
        key_path, [](FILE* f) { return PEM_read_PrivateKey(f, nullptr, nullptr, nullptr); }, &error));
    X509Ptr cert;
    if (error == 0) {
        failed = &cert_path;
        cert.reset(read_pem_file<X509>(
            cert_path, [](FILE* f) { return PEM_read_X509(f, nullptr, nullptr, nullptr); }, &error));
    }
    if (error == 0 && X509_check_private_key(cert.get(), key.get()) != 1) {
        error = set_ssl_errno("the key does not match the certificate");
    }
    if (error != 0) {
        trace(LOG_ALWAYS, "Cannot read SSL certificate %s: %s", failed->c_str(), errno_to_str(error));
        errno = set_errno(error, "Cannot read SSL certificate");
        return false;
    }
    local_key = key.release();
    local_cert = cert.release();
    return true;
}

SslIoResult io_result(SSL* ssl, int rval, size_t* count, int* error) {
    if (rval > 0) {
        *count = static_cast<size_t>(rval);
        return SslIoDone;
    }
    int saved_errno = errno;
    switch (SSL_get_error(ssl, rval)) {
    case SSL_ERROR_WANT_READ:
        return SslIoWantRead;
    case SSL_ERROR_WANT_WRITE:
        return SslIoWantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return SslIoEnd;
    case SSL_ERROR_SYSCALL:
        if (ERR_peek_error() == 0) {
            *error = saved_errno != 0 ? saved_errno : set_errno(ERR_OTHER, "unexpected end of file");
            return SslIoFailed;
        }
        break;
    default:
        break;
    }
    *error = set_ssl_errno();
    return SslIoFailed;
}

} // namespace

std::string ssl_session_id_context(const char* agent_id) {
    std::string sid;
    for (const char* p = agent_id; *p != 0 && sid.size() < kSessionIdMax; p++) {
        if (*p != '-')
            sid += *p;
    }
    return sid;
}

// ---- Connections ----

void* ssl_connection_create(int sock, bool server) {
    SSL_CTX* ctx = get_context();
    if (ctx == nullptr)
        return nullptr;
    if (!get_local_identity())
        return nullptr;
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return nullptr;
    ERR_clear_error();
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (ssl == nullptr || SSL_set_fd(ssl.get(), sock) != 1 || SSL_use_certificate(ssl.get(), local_cert) != 1 ||
        SSL_use_PrivateKey(ssl.get(), local_key) != 1) {
        set_ssl_errno();
        return nullptr;
    }
    // A write may take part of a buffer; the rest goes with the next request.
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (server)
        SSL_set_accept_state(ssl.get());
    else
        SSL_set_connect_state(ssl.get());
    return ssl.release();
}

void ssl_connection_free(void* ssl) { SSL_free(static_cast<SSL*>(ssl)); }

SslIoResult ssl_connection_read(void* p, void* buf, size_t size, size_t* count, int* error) {
    auto* ssl = static_cast<SSL*>(p);
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl, buf, size > INT32_MAX ? INT32_MAX : static_cast<int>(size));
    return io_result(ssl, n, count, error);
}

SslIoResult ssl_connection_write(void* p, const void* buf, size_t size, size_t* count, int* error) {
    auto* ssl = static_cast<SSL*>(p);
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl, buf, size > INT32_MAX ? INT32_MAX : static_cast<int>(size));
    return io_result(ssl, n, count, error);
}

void ssl_connection_shutdown(void* p) {
    auto* ssl = static_cast<SSL*>(p);
    // Only a session that got through its handshake has an end to send.
    if (!SSL_is_init_finished(ssl))
        return;
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
}

// ---- Certificate generation ----

namespace {

// A new RSA key of kRsaBits bits and exponent kRsaExponent, checked.
PkeyPtr make_key() {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    std::unique_ptr<BIGNUM, BnFree> exp(BN_new());
    if (kctx == nullptr || exp == nullptr || BN_set_word(exp.get(), kRsaExponent) != 1 ||
        EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), kRsaBits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kctx.get(), exp.get()) != 1) {
        return nullptr;
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_generate(kctx.get(), &raw) != 1)
        return nullptr;
    PkeyPtr key(raw);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (check == nullptr || EVP_PKEY_check(check.get()) != 1)
        return nullptr;
    return key;
}

bool add_common_name(X509_NAME* name, const char* cn) {
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                                      0) == 1;
}

// A self-signed certificate for `host` on `key`.
X509Ptr make_certificate(EVP_PKEY* key, const char* host) {
    X509Ptr cert(X509_new());
    if (cert == nullptr)
        return nullptr;
    X509* x = cert.get();
    if (X509_set_version(x, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), kCertSerial) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(x), kCertValiditySec) == nullptr ||
        !add_common_name(X509_get_subject_name(x), host) || !add_common_name(X509_get_issuer_name(x), kIssuerName) ||
        X509_set_pubkey(x, key) != 1 || X509_sign(x, key, EVP_sha256()) <= 0 || X509_verify(x, key) != 1) {
        return nullptr;
    }
    return cert;
}

// Makes the directory where it is missing; one already there keeps its mode
// unless group or others could write to it, which is taken away. 0 or errno.
int make_private_dir(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0)
        return 0;
    if (errno != EEXIST)
        return errno;
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    if ((st.st_mode & kGroupOtherWrite) != 0 && chmod(path.c_str(), st.st_mode & 07777 & ~kGroupOtherWrite) < 0) {
        return errno;
    }
    return 0;
}

// Writes a PEM file readable by its owner only from its first byte: an
// existing file is truncated and its mode set before anything is written.
// 0 or an error code.
template <typename Write> int write_private_file(const std::string& path, Write write) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (fd.get() < 0)
        return errno;
    if (fchmod(fd.get(), kFileMode) < 0)
        return errno;
    FilePtr f(fdopen(fd.get(), "w"));
    if (f == nullptr)
        return errno;
    fd.release();
    ERR_clear_error();
    if (write(f.get()) != 1)
        return set_ssl_errno("cannot write the file");
    FILE* raw = f.release();
    if (std::fclose(raw) != 0)
        return errno;
    return 0;
}

int generate() {
    if (!start_openssl())
        return set_errno(ERR_OTHER, "the random generator is not seeded");
    ERR_clear_error();
    PkeyPtr key = make_key();
    if (key == nullptr)
        return set_ssl_errno("cannot make the RSA key");
    char host[256];
    if (gethostname(host, sizeof(host)) < 0)
        return errno;
    host[sizeof(host) - 1] = 0;
    X509Ptr cert = make_certificate(key.get(), host);
    if (cert == nullptr)
        return set_ssl_errno("cannot make the certificate");
    if (int error = make_private_dir(kConfigDir, kConfigDirMode))
        return error;
    if (int error = make_private_dir(path_of(kSslDirFormat), kSslDirMode))
        return error;
    if (int error = write_private_file(path_of(kKeyFileFormat), [&](FILE* f) {
            return PEM_write_PKCS8PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        })) {
        return error;
    }
    if (int error =
            write_private_file(path_of(kCertFileFormat), [&](FILE* f) { return PEM_write_X509(f, cert.get()); })) {
        return error;
    }
    return 0;
}

} // namespace

int generate_ssl_certificate() {
    int error = generate();
    if (error == 0)
        return 0;
    std::fprintf(stderr, "Cannot create SSL certificate: %s\n", errno_to_str(error));
    return -1;
}
