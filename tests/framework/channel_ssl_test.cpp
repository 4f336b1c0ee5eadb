// SSL channels and certificates inside one process, on 127.0.0.1: the
// generated key and certificate and their file modes, a server and a client
// channel that trust each other through the local certificate, long
// messages and the orderly close over SSL, a client without a certificate,
// and local key and certificate files that are missing or bad.
//
// These tests write /etc/vyr. They run only where /etc is the private
// overlay that tests/support/isolate.sh puts over it, and skip elsewhere.
#include "framework/channel_ssl.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "framework/channel.h"
#include "framework/channel_tcp.h"
#include "framework/channel_tcp_internal.h"
#include "framework/errors.h"
#include "framework/errors_json.h"
#include "framework/events.h"
#include "framework/fd.h"
#include "framework/json.h"
#include "framework/mdep.h"
#include "framework/myalloc.h"
#include "framework/peer.h"
#include "framework/protocol.h"
#include "framework/streams.h"
#include "framework/trace.h"
#include "tests/support/test_framework.h"
#include "tests/support/test_log.h"

namespace {

inline constexpr char kTest[] = "Test";
inline constexpr char kEcho[] = "echo";

const std::string kSslDir = "/etc/vyr/ssl";
const std::string kKeyFile = kSslDir + "/local.priv";
const std::string kCertFile = kSslDir + "/local.cert";

// /etc is the overlay of this test program's own mount namespace.
bool etc_is_private() {
    const char* flag = getenv("VYR_ETC_OVERLAY");
    if (flag == nullptr || std::strcmp(flag, "1") != 0)
        return false;
    FILE* f = std::fopen("/proc/self/mountinfo", "re");
    if (f == nullptr)
        return false;
    bool found = false;
    char line[4096];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strstr(line, " /etc ") != nullptr && std::strstr(line, " - overlay ") != nullptr &&
            std::strstr(line, "vyr-etc-") != nullptr)
            found = true;
    }
    std::fclose(f);
    return found;
}

#define REQUIRE_PRIVATE_ETC()                                                                                          \
    do {                                                                                                               \
        if (!etc_is_private()) {                                                                                       \
            GTEST_SKIP() << "/etc is not a private overlay here";                                                      \
        }                                                                                                              \
    } while (0)

std::string read_file(const std::string& path) {
    std::string text;
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

bool write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
    Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    return fd.get() >= 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// Removes what the tests made under /etc/vyr.
void clear_etc_vyr() {
    for (const char* f : {"local.priv", "local.cert", "other.cert"}) unlink((kSslDir + "/" + f).c_str());
    rmdir(kSslDir.c_str());
    rmdir("/etc/vyr");
}

// ---- Running the loop ----

// Runs the event loop until `done` holds; the bound only keeps a broken test
// from hanging.
bool run_until(const std::function<bool()>& done) { return test_run_until(done, 60'000); }

int count_channels() {
    int n = 0;
    for (LINK* l = channel_root.next; l != &channel_root; l = l->next) n++;
    return n;
}

// ---- A server that echoes, and a client of it ----

struct LocFree {
    void operator()(char* p) const { loc_free(p); }
};

void command_echo(const char* token, Channel* c) {
    std::unique_ptr<char, LocFree> text(json_read_alloc_string(&c->inp));
    json_test_char(&c->inp, 0);
    json_test_char(&c->inp, MARKER_EOM);
    write_stringz(&c->out, "R");
    write_stringz(&c->out, token);
    write_errno(&c->out, 0);
    json_write_string(&c->out, text.get());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

Protocol* server_protocol = nullptr;
std::vector<Channel*> accepted;

void server_new_conn(ChannelServer*, Channel* c) {
    protocol_reference(server_protocol);
    c->protocol = server_protocol;
    accepted.push_back(c);
    channel_start(c);
}

struct Server {
    ChannelServer* server = nullptr;
    int port = 0;
};

Server start_ssl_server() {
    Server s;
    if (server_protocol == nullptr) {
        server_protocol = protocol_alloc();
        add_command_handler(server_protocol, kTest, kEcho, command_echo);
    }
    PeerServer* ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup(PEER_PROP_TRANSPORT_NAME), loc_strdup("SSL"));
    peer_server_addprop(ps, loc_strdup(PEER_PROP_HOST), loc_strdup("127.0.0.1"));
    peer_server_addprop(ps, loc_strdup(PEER_PROP_PORT), loc_strdup("0"));
    s.server = channel_server(ps);
    if (s.server == nullptr) {
        peer_server_free(ps);
        return s;
    }
    s.server->new_conn = server_new_conn;
    s.port = std::atoi(peer_server_getprop(s.server->ps, PEER_PROP_PORT, "0"));
    return s;
}

struct Client {
    Protocol* protocol = nullptr;
    Channel* c = nullptr;
    int connect_error = -1;
    bool connected = false;
    std::string text; // what the echo command sends
    int replies = 0;
    int reply_error = -1;
    std::string reply;
};

void client_reply(Channel* c, void* arg, int error) {
    auto* cl = static_cast<Client*>(arg);
    cl->reply_error = error;
    if (error == 0) {
        cl->reply_error = read_errno(&c->inp);
        std::unique_ptr<char, LocFree> text(json_read_alloc_string(&c->inp));
        json_test_char(&c->inp, 0);
        json_test_char(&c->inp, MARKER_EOM);
        cl->reply = text.get();
    }
    cl->replies++;
}

void client_connected(Channel* c) {
    auto* cl = static_cast<Client*>(c->client_data);
    cl->connected = true;
    protocol_send_command(c, kTest, kEcho, client_reply, cl);
    json_write_string(&c->out, cl->text.c_str());
    write_stream(&c->out, 0);
    write_stream(&c->out, MARKER_EOM);
}

void client_connect_done(void* arg, int error, Channel* c) {
    auto* cl = static_cast<Client*>(arg);
    cl->connect_error = error;
    if (c == nullptr)
        return;
    cl->c = c;
    c->client_data = cl;
    protocol_reference(cl->protocol);
    c->protocol = cl->protocol;
    c->connected = client_connected;
    channel_start(c);
}

void connect_ssl(Client* cl, int port) {
    PeerServer* ps = peer_server_alloc();
    peer_server_addprop(ps, loc_strdup(PEER_PROP_TRANSPORT_NAME), loc_strdup("SSL"));
    peer_server_addprop(ps, loc_strdup(PEER_PROP_HOST), loc_strdup("127.0.0.1"));
    peer_server_addprop(ps, loc_strdup(PEER_PROP_PORT), loc_strdup(std::to_string(port).c_str()));
    cl->protocol = protocol_alloc();
    channel_connect(ps, client_connect_done, cl);
    peer_server_free(ps);
}

class ChannelSslTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_ETC();
        test_ini_framework();
        clear_etc_vyr();
    }
    void TearDown() override {
        if (!etc_is_private())
            return;
        clear_etc_vyr();
    }
};

// ---- The session ID context ----

TEST(SslSessionIdContext, IsTheAgentIdWithoutDashesAtMost32Characters) {
    struct Case {
        const char* agent_id;
        const char* expected;
    };
    const Case cases[] = {
        {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", "1b4e28ba2fa141d2883f0016d3cca427"},
        {"0123456789abcdef0123456789abcdef0123456789", "0123456789abcdef0123456789abcdef"},
        {"a-b--c", "abc"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent_id);
        EXPECT_EQ(ssl_session_id_context(c.agent_id), c.expected);
    }
}

// ---- Generation ----

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

std::unique_ptr<X509, X509Free> read_cert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return nullptr;
    std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

std::unique_ptr<EVP_PKEY, PkeyFree> read_key(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

std::string common_name(X509_NAME* name) {
    char buf[256] = "";
    X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof(buf));
    return buf;
}

TEST_F(ChannelSslTest, GeneratedKeyAndCertificateAreStrongAndOwnerOnly) {
    // A mask that would let anyone read what is made must not matter.
    mode_t old_mask = umask(0);
    ASSERT_EQ(generate_ssl_certificate(), 0);
    umask(old_mask);

    EXPECT_EQ(mode_of("/etc/vyr"), 0755u);
    EXPECT_EQ(mode_of(kSslDir), 0700u);
    EXPECT_EQ(mode_of(kKeyFile), 0600u);
    EXPECT_EQ(mode_of(kCertFile), 0600u);
    EXPECT_NE(read_file(kKeyFile).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

    auto key = read_key(kKeyFile);
    auto cert = read_cert(kCertFile);
    ASSERT_TRUE(key != nullptr);
    ASSERT_TRUE(cert != nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);

    EXPECT_EQ(X509_get_version(cert.get()), 2); // version 3
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert.get())), 1);
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
    char host[256] = "";
    gethostname(host, sizeof(host));
    EXPECT_EQ(common_name(X509_get_subject_name(cert.get())), host);
    EXPECT_EQ(common_name(X509_get_issuer_name(cert.get())), "VYR");
    int days = 0;
    int secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(secs, 0);
}

TEST_F(ChannelSslTest, RegeneratingKeepsSafeDirectoryModesAndReplacesBothFiles) {
    struct Case {
        const char* name;
        mode_t etc_mode; // of /etc/vyr before
        mode_t ssl_mode; // of its ssl directory before
        mode_t etc_after;
        mode_t ssl_after;
    };
    const Case cases[] = {
        {"modes of existing directories stay", 0750, 0711, 0750, 0711},
        {"write access of group and others is taken away", 0777, 0773, 0755, 0751},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_etc_vyr();
        ASSERT_EQ(mkdir("/etc/vyr", 0700), 0);
        ASSERT_EQ(mkdir(kSslDir.c_str(), 0700), 0);
        ASSERT_EQ(chmod("/etc/vyr", c.etc_mode), 0);
        ASSERT_EQ(chmod(kSslDir.c_str(), c.ssl_mode), 0);
        // Old files, the key readable by everyone: both are replaced and the
        // key is closed to others before its new bytes are written.
        ASSERT_TRUE(write_file(kKeyFile, "old key\n", 0644));
        ASSERT_EQ(chmod(kKeyFile.c_str(), 0644), 0);
        ASSERT_TRUE(write_file(kCertFile, "old cert\n", 0644));
        ASSERT_EQ(generate_ssl_certificate(), 0);
        EXPECT_EQ(mode_of("/etc/vyr"), c.etc_after);
        EXPECT_EQ(mode_of(kSslDir), c.ssl_after);
        EXPECT_EQ(mode_of(kKeyFile), 0600u);
        EXPECT_EQ(mode_of(kCertFile), 0600u);
        EXPECT_TRUE(read_key(kKeyFile) != nullptr);
        EXPECT_TRUE(read_cert(kCertFile) != nullptr);
    }
    // Each run makes a new key.
    std::string first = read_file(kKeyFile);
    ASSERT_EQ(generate_ssl_certificate(), 0);
    EXPECT_NE(read_file(kKeyFile), first);
}

// ---- Channels ----

TEST_F(ChannelSslTest, ChannelsTrustingTheLocalCertificateExchangeAndCloseInOrder) {
    ASSERT_EQ(generate_ssl_certificate(), 0);
    Server s = start_ssl_server();
    ASSERT_NE(s.server, nullptr) << errno_to_str(errno);
    struct Case {
        const char* name;
        size_t size; // of the echoed text
    };
    // A long text leaves in many buffers and arrives as a long message.
    const Case cases[] = {{"short", 4}, {"long", 1 << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl;
        cl.text.assign(c.size, 'x');
        if (c.size > 4) {
            for (size_t i = 0; i < c.size; i++) cl.text[i] = static_cast<char>('a' + i % 26);
        }
        connect_ssl(&cl, s.port);
        ASSERT_TRUE(run_until([&] { return cl.replies > 0 || cl.connect_error > 0; }));
        ASSERT_EQ(cl.connect_error, 0) << errno_to_str(cl.connect_error);
        EXPECT_TRUE(cl.connected);
        EXPECT_EQ(cl.reply_error, 0);
        EXPECT_TRUE(cl.reply == cl.text) << cl.reply.size();
        EXPECT_EQ(std::string(cl.c->peer_name), "SSL:127.0.0.1:" + std::to_string(s.port));
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(std::string(accepted[0]->peer_name).rfind("SSL:127.0.0.1:", 0), 0u);
        EXPECT_EQ(count_channels(), 2);

        // Our end reaches the server as the end of the stream; it closes too,
        // and both channels go once each has seen the other's end.
        channel_close(cl.c);
        EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
        accepted.clear();
        protocol_release(cl.protocol);
    }
    s.server->close(s.server);
}

// The raw client below runs OpenSSL on a thread of its own, blocking.
struct RawClientResult {
    bool done = false;
    int connect_rval = 0;
    std::string received; // up to the end of the first message
};

// Connects with or without the local certificate and key, at most at
// protocol version `max_version` (0: any), and reads the server's first message.
void raw_client(int port, bool with_certificate, int max_version, RawClientResult* res) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Our own library's defaults must not be what refuses an old version.
    SSL_CTX_set_security_level(ctx, 0);
    if (max_version != 0) {
        SSL_CTX_set_min_proto_version(ctx, 0);
        SSL_CTX_set_max_proto_version(ctx, max_version);
    }
    if (with_certificate) {
        SSL_CTX_use_certificate_file(ctx, kCertFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, kKeyFile.c_str(), SSL_FILETYPE_PEM);
    }
    SSL* ssl = SSL_new(ctx);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0) {
        SSL_set_fd(ssl, fd);
        res->connect_rval = SSL_connect(ssl);
        char buf[256];
        int n = 0;
        while (res->connect_rval == 1 && res->received.find("\3\1") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
            res->received.append(buf, static_cast<size_t>(n));
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    ERR_clear_error();
}

TEST_F(ChannelSslTest, ServerSpeaksOnlyToClientsWithACertificateOverTls12OrLater) {
    ASSERT_EQ(generate_ssl_certificate(), 0);
    Server s = start_ssl_server();
    ASSERT_NE(s.server, nullptr) << errno_to_str(errno);
    struct Case {
        const char* name;
        bool with_certificate;
        int max_version;
        bool served; // the server's Hello arrives
    };
    const Case cases[] = {
        {"trusted certificate", true, 0, true},
        {"trusted certificate, TLS 1.2", true, TLS1_2_VERSION, true},
        {"no certificate", false, 0, false},
        {"trusted certificate, TLS 1.1 at most", true, TLS1_1_VERSION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClientResult res;
        std::thread client([&] {
            raw_client(s.port, c.with_certificate, c.max_version, &res);
            post_event([](void* arg) { static_cast<RawClientResult*>(arg)->done = true; }, &res);
        });
        bool ended = run_until([&] { return res.done; });
        client.join();
        ASSERT_TRUE(ended);
        // A refused client never hears the server: the session ends in the
        // handshake (or, with TLS 1.3, at the client's first read).
        if (c.served) {
            EXPECT_EQ(res.connect_rval, 1);
            EXPECT_EQ(res.received.rfind(std::string("E\0Locator\0Hello\0", 16), 0), 0u) << res.received;
        } else {
            EXPECT_EQ(res.received, "");
        }
        EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
        accepted.clear();
    }
    s.server->close(s.server);
}

// A connection that stops before its SSL handshake or its Hello is done is
// cut at the start limit, so half-open connections cannot pile up.
TEST_F(ChannelSslTest, ConnectionsThatDoNotFinishTheirHandshakeAndHelloAreCut) {
    ASSERT_EQ(generate_ssl_certificate(), 0);
    ChannelTcpTestHooks h{};
    h.start_limit_us = 300'000;
    channel_tcp_set_test_hooks(&h);
    Server s = start_ssl_server();
    ASSERT_NE(s.server, nullptr) << errno_to_str(errno);
    struct Case {
        const char* name;
        int stage; // 0: sends nothing, 1: part of a ClientHello, 2: the handshake but no Hello
    };
    const Case cases[] = {{"no handshake", 0}, {"half a handshake", 1}, {"handshake, no Hello", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Outcome {
            bool done = false;
            bool cut = false;
        } out;
        std::thread client([&] {
            Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(static_cast<uint16_t>(s.port));
            sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval tv{20, 0};
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0) {
                if (c.stage == 2) {
                    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
                    SSL_CTX_use_certificate_file(ctx, kCertFile.c_str(), SSL_FILETYPE_PEM);
                    SSL_CTX_use_PrivateKey_file(ctx, kKeyFile.c_str(), SSL_FILETYPE_PEM);
                    SSL* ssl = SSL_new(ctx);
                    SSL_set_fd(ssl, fd.get());
                    if (SSL_connect(ssl) == 1) {
                        // The server's Hello comes, then the end: never our Hello.
                        char buf[4096];
                        while (SSL_read(ssl, buf, sizeof(buf)) > 0) {
                        }
                        out.cut = errno != EAGAIN && errno != EWOULDBLOCK;
                    }
                    SSL_free(ssl);
                    SSL_CTX_free(ctx);
                    ERR_clear_error();
                } else {
                    if (c.stage == 1)
                        send(fd.get(), "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);
                    char buf[4096];
                    ssize_t n = 0;
                    while ((n = recv(fd.get(), buf, sizeof(buf), 0)) > 0) {
                    }
                    out.cut = n == 0 || errno == ECONNRESET;
                }
            }
            post_event([](void* arg) { static_cast<Outcome*>(arg)->done = true; }, &out);
        });
        bool ended = run_until([&] { return out.done; });
        client.join();
        ASSERT_TRUE(ended);
        EXPECT_TRUE(out.cut);
        EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
        accepted.clear();
    }
    s.server->close(s.server);
    channel_tcp_set_test_hooks(nullptr);
}

TEST_F(ChannelSslTest, MissingOrBadLocalFilesFailEveryChannelUntilTheyAreGood) {
    ASSERT_EQ(generate_ssl_certificate(), 0);
    const std::string good_key = read_file(kKeyFile);
    const std::string good_cert = read_file(kCertFile);
    ASSERT_EQ(generate_ssl_certificate(), 0);
    const std::string other_cert = read_file(kCertFile);

    // Any listening socket will do: the channel fails before a byte is sent.
    Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_EQ(listen(listener.get(), 16), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
    const int port = ntohs(sin.sin_port);

    struct Case {
        const char* name;
        const char* key;  // text of local.priv, or null for none
        const char* cert; // text of local.cert, or null for none
        const char* path; // the file the log names
    };
    const std::string garbage = "not a PEM file\n";
    const Case cases[] = {
        {"no key file", nullptr, good_cert.c_str(), "/etc/vyr/ssl/local.priv"},
        {"key file that is no key", garbage.c_str(), good_cert.c_str(), "/etc/vyr/ssl/local.priv"},
        {"no certificate file", good_key.c_str(), nullptr, "/etc/vyr/ssl/local.cert"},
        {"certificate file that is no certificate", good_key.c_str(), garbage.c_str(), "/etc/vyr/ssl/local.cert"},
        {"certificate of another key", good_key.c_str(), other_cert.c_str(), "/etc/vyr/ssl/local.cert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kKeyFile.c_str());
        unlink(kCertFile.c_str());
        if (c.key != nullptr) {
            ASSERT_TRUE(write_file(kKeyFile, c.key));
        }
        if (c.cert != nullptr) {
            ASSERT_TRUE(write_file(kCertFile, c.cert));
        }
        CapturedLog log(LOG_ALWAYS);
        Client cl;
        connect_ssl(&cl, port);
        ASSERT_TRUE(run_until([&] { return cl.connect_error >= 0; }));
        EXPECT_EQ(cl.c, nullptr);
        ASSERT_NE(cl.connect_error, 0);
        EXPECT_EQ(std::string(errno_to_str(cl.connect_error)).rfind("Cannot read SSL certificate", 0), 0u)
            << errno_to_str(cl.connect_error);
        std::string expected = std::string("Cannot read SSL certificate ") + c.path + ": ";
        bool logged = false;
        for (const std::string& line : log.lines()) logged |= log_message(line).rfind(expected, 0) == 0;
        EXPECT_TRUE(logged) << expected;
        protocol_release(cl.protocol);
        EXPECT_EQ(count_channels(), 0);
    }

    // Good files are read by the next channel.
    ASSERT_TRUE(write_file(kKeyFile, good_key));
    ASSERT_TRUE(write_file(kCertFile, good_cert));
    Client cl;
    connect_ssl(&cl, port);
    ASSERT_TRUE(run_until([&] { return cl.connect_error >= 0; }));
    EXPECT_EQ(cl.connect_error, 0) << errno_to_str(cl.connect_error);
    ASSERT_NE(cl.c, nullptr);
    // The listener never answers: closing our side and then the socket under
    // it ends the channel.
    channel_close(cl.c);
    listener.reset();
    EXPECT_TRUE(run_until([] { return count_channels() == 0; }));
    protocol_release(cl.protocol);
}

} // namespace
