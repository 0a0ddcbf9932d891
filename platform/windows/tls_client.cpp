#include "platform/tls_client.hpp"

#define SECURITY_WIN32
#include <windows.h>
// The newer credentials (SCH_CREDENTIALS) are declared only with this.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <cstdio>

#include "platform/windows/win_text.hpp"

namespace tarvolin::platform {

namespace {

// The SSL policy's flag to accept a root outside the system store (wininet.h).
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

constexpr std::uint8_t kAlertRecord = 0x15;
constexpr std::uint8_t kHandshakeRecord = 0x16;

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

std::string status_text(const char* step, SECURITY_STATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    return std::string(step) + " failed: " + win::error_text(static_cast<DWORD>(status)) + " (" + code + ")";
}

[[noreturn]] void fail(TlsFailure kind, const std::string& what) { throw TlsClientError(kind, what); }


// What a certificate store, a chain and a context buffer need closed.
struct StoreCloser {
    void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;
struct CertFree {
    void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};

Store memory_store() {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!store) win::throw_last_error("cannot open a certificate store");
    return Store(store);
}

// Every "BEGIN CERTIFICATE" block of `pem` in a memory store.
Store load_pem(const std::string& pem) {
    Store store = memory_store();
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::size_t at = 0;
    int added = 0;
    while ((at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
        const std::size_t end = pem.find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string block = pem.substr(at, end + kEnd.size() - at);
        at = end + kEnd.size();
        DWORD size = 0;
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                    &size, nullptr, nullptr)) {
            continue;
        }
        std::vector<BYTE> der(size);
        if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                    der.data(), &size, nullptr, nullptr)) {
            continue;
        }
        if (::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            ++added;
        }
    }
    if (added == 0) throw std::runtime_error("no certificate in the trusted authorities file");
    return store;
}

bool parse_address(const std::string& host, std::vector<BYTE>& bytes) {
    IN_ADDR v4{};
    IN6_ADDR v6{};
    if (::InetPtonA(AF_INET, host.c_str(), &v4) == 1) {
        const auto* p = reinterpret_cast<const BYTE*>(&v4);
        bytes.assign(p, p + sizeof v4);
        return true;
    }
    if (::InetPtonA(AF_INET6, host.c_str(), &v6) == 1) {
        const auto* p = reinterpret_cast<const BYTE*>(&v6);
        bytes.assign(p, p + sizeof v6);
        return true;
    }
    return false;
}

bool is_address(const std::string& host) {
    std::vector<BYTE> bytes;
    return parse_address(host, bytes);
}

// Whether the certificate's subject alternative names hold the address `host`.
bool names_address(const CERT_CONTEXT* cert, const std::string& host) {
    std::vector<BYTE> wanted;
    if (!parse_address(host, wanted)) return false;
    const CERT_EXTENSION* ext = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                                    cert->pCertInfo->rgExtension);
    if (!ext) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                               CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
        return false;
    }
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == wanted.size() &&
                std::memcmp(entry.IPAddress.pbData, wanted.data(), wanted.size()) == 0;
    }
    ::LocalFree(names);
    return found;
}

}  // namespace

struct TlsClient::Impl {
    std::string host;
    std::wstring wide_host;
    Store trusted;  // null: the system's roots
    CredHandle credentials{};
    CtxtHandle context{};
    bool have_credentials = false;
    bool have_context = false;
    bool done = false;           // a handshake completed and records flow
    bool verified = false;       // the first handshake completed, its certificate passed
    bool certificate_checked = false;  // passed while the handshake still ran
    bool closed = false;         // close_notify received
    bool seen_record = false;    // the peer's first bytes were checked
    SecPkgContext_StreamSizes sizes{};
    std::vector<std::uint8_t> in;       // received, not yet consumed
    std::vector<std::uint8_t> out;      // to send
    std::vector<std::uint8_t> plain;    // decrypted, not yet read
    std::size_t plain_at = 0;
    std::vector<std::uint8_t> held;     // written during a renegotiation

    ~Impl() {
        if (have_context) ::DeleteSecurityContext(&context);
        if (have_credentials) ::FreeCredentialsHandle(&credentials);
    }

    void acquire() {
        // Certificates are checked here (verify), with the host name and the chosen roots.
        const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        // Every version the system offers from TLS 1.2 up (1.3 included)
        // through the newer credentials; systems without them take the older
        // form, limited to TLS 1.2.
        TLS_PARAMETERS parameters{};
        parameters.grbitDisabledProtocols = ~DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
        SCH_CREDENTIALS modern{};
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.dwFlags = flags;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &parameters;
        SCHANNEL_CRED older{};
        older.dwVersion = SCHANNEL_CRED_VERSION;
        older.dwFlags = flags;
        older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
        for (void* cred : {static_cast<void*>(&modern), static_cast<void*>(&older)}) {
            status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                                 nullptr, cred, nullptr, nullptr, &credentials, nullptr);
            if (status == SEC_E_OK) {
                have_credentials = true;
                return;
            }
        }
        fail(TlsFailure::failed, status_text("AcquireCredentialsHandle", status));
    }

    void take_buffer(const SecBuffer& buffer) {
        if (buffer.pvBuffer && buffer.cbBuffer > 0) {
            const auto* p = static_cast<const std::uint8_t*>(buffer.pvBuffer);
            out.insert(out.end(), p, p + buffer.cbBuffer);
        }
    }

    // Keeps only the last `extra` bytes of the input (those the call did not use).
    void keep_extra(std::size_t extra) {
        if (extra == 0 || extra > in.size()) {
            in.clear();
        } else {
            in.erase(in.begin(), in.end() - static_cast<std::ptrdiff_t>(extra));
        }
    }

    // One or more handshake steps with the input at hand; returns when the
    // step needs more input or the handshake is complete.
    void handshake() {
        for (;;) {
            SecBuffer in_buffers[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()},
                                       {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
            SecBuffer out_buffers[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
            SecBufferDesc out_desc{SECBUFFER_VERSION, 2, out_buffers};
            ULONG attributes = 0;
            const bool first = !have_context;
            const SECURITY_STATUS status = ::InitializeSecurityContextW(
                &credentials, first ? nullptr : &context, wide_host.data(), kContextFlags, 0, 0,
                first ? nullptr : &in_desc, 0, &context, &out_desc, &attributes, nullptr);
            if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) have_context = true;
            struct Free {
                SecBuffer* buffers;
                ~Free() {
                    for (int i = 0; i < 2; ++i)
                        if (buffers[i].pvBuffer) ::FreeContextBuffer(buffers[i].pvBuffer);
                }
            } free_output{out_buffers};
            // The certificate is checked as soon as it has arrived, before
            // this step's answer (our Finished) goes out: a refused server
            // never sees the handshake complete.
            if (!certificate_checked && !verified && !FAILED(status)) verify_when_received();
            // A failing step may still leave an alert for the peer.
            take_buffer(out_buffers[0]);
            if (status == SEC_E_INCOMPLETE_MESSAGE) return;
            if (FAILED(status)) fail(TlsFailure::failed, status_text("TLS handshake", status));
            if (!first) keep_extra(in_buffers[1].BufferType == SECBUFFER_EXTRA ? in_buffers[1].cbBuffer : 0);
            if (status == SEC_E_OK) {
                finish_handshake();
                return;
            }
            // SEC_I_CONTINUE_NEEDED or SEC_I_INCOMPLETE_CREDENTIALS (no client
            // certificate is offered): go on while input is left.
            if (status != SEC_I_INCOMPLETE_CREDENTIALS && in.empty()) return;
        }
    }

    void verify_when_received() {
        const CERT_CONTEXT* cert = nullptr;
        if (::QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert) return;
        verify(std::unique_ptr<const CERT_CONTEXT, CertFree>(cert));
        certificate_checked = true;
    }

    void finish_handshake() {
        if (!verified) {
            check_protocol();
            if (!certificate_checked) {
                const CERT_CONTEXT* cert = nullptr;
                if (::QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert) {
                    fail(TlsFailure::not_trusted, "the server sent no certificate");
                }
                verify(std::unique_ptr<const CERT_CONTEXT, CertFree>(cert));
            }
            verified = true;
        }
        const SECURITY_STATUS status = ::QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes);
        if (status != SEC_E_OK) fail(TlsFailure::failed, status_text("QueryContextAttributes", status));
        done = true;
        if (!held.empty()) {
            std::vector<std::uint8_t> waiting;
            waiting.swap(held);
            encrypt(waiting);
        }
    }

    void check_protocol() {
        SecPkgContext_ConnectionInfo info{};
        if (::QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return;
        if ((info.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
            fail(TlsFailure::old_protocol, "the server agreed only to a TLS version below 1.2");
        }
    }

    // The server's chain up to a trusted root, then the SSL policy for the
    // host name, validity and usage.
    void verify(std::unique_ptr<const CERT_CONTEXT, CertFree> cert) {

        // The certificates the server sent, and the given authorities.
        Store extra;
        HCERTSTORE additional = cert->hCertStore;
        if (trusted) {
            extra.reset(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
            if (!extra) win::throw_last_error("cannot open a certificate store");
            ::CertAddStoreToCollection(extra.get(), cert->hCertStore, 0, 0);
            ::CertAddStoreToCollection(extra.get(), trusted.get(), 0, 0);
            additional = extra.get();
        }
        LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
        CERT_CHAIN_PARA chain_para{};
        chain_para.cbSize = sizeof chain_para;
        chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
        chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
        chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
        if (!::CertGetCertificateChain(nullptr, cert.get(), nullptr, additional, &chain_para, 0, nullptr, &raw_chain)) {
            fail(TlsFailure::not_trusted, "no certificate chain: " + win::error_text(::GetLastError()));
        }
        std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw_chain);

        // With authorities of its own, the chain must end at one of them.
        bool own_root = false;
        if (trusted) {
            const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
            if (simple && simple->cElement > 0) {
                const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
                const CERT_CONTEXT* found = ::CertFindCertificateInStore(trusted.get(), X509_ASN_ENCODING, 0,
                                                                         CERT_FIND_EXISTING, root, nullptr);
                if (found) {
                    own_root = true;
                    ::CertFreeCertificateContext(found);
                }
            }
            if (!own_root) fail(TlsFailure::not_trusted, "the chain ends at no trusted authority");
        }

        // Some policies (wine's) pass a chain that ends short of any root;
        // the chain's own status says so.
        const DWORD allowed = own_root ? CERT_TRUST_IS_UNTRUSTED_ROOT : 0;
        if ((chain->TrustStatus.dwErrorStatus & ~allowed) != 0) {
            char status[16];
            std::snprintf(status, sizeof status, "0x%08lx", static_cast<unsigned long>(chain->TrustStatus.dwErrorStatus));
            fail(TlsFailure::not_trusted, std::string("certificate chain refused (trust status ") + status + ")");
        }
        // An address is checked against the certificate's IP entries here:
        // not every SSL policy (wine's) matches them.
        const bool address = is_address(host);
        if (address && !names_address(cert.get(), host)) {
            fail(TlsFailure::not_trusted, "the certificate does not name " + host);
        }

        HTTPSPolicyCallbackData ssl{};
        ssl.cbStruct = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = own_root ? kIgnoreUnknownCa : 0;
        ssl.pwszServerName = address ? nullptr : wide_host.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.dwFlags = own_root ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS result{};
        result.cbSize = sizeof result;
        if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result)) {
            fail(TlsFailure::not_trusted, "SSL policy check failed: " + win::error_text(::GetLastError()));
        }
        DWORD error = result.dwError;
        if (own_root && static_cast<HRESULT>(error) == CERT_E_UNTRUSTEDROOT) error = 0;
        if (error != 0) fail(TlsFailure::not_trusted, "certificate refused: " + win::error_text(error));
    }

    // The first bytes of a TLS server are a handshake or alert record of
    // version 3.x; anything else (a plain RTMP server's reply) is no TLS.
    void check_first_record() {
        if (seen_record || in.size() < 3) return;
        seen_record = true;
        const bool record_type = in[0] == kAlertRecord || in[0] == kHandshakeRecord;
        if (!record_type || in[1] != 0x03) fail(TlsFailure::not_tls, "the server's reply is no TLS record");
    }

    void decrypt() {
        while (!in.empty() && !closed && done) {
            SecBuffer buffers[4] = {{static_cast<ULONG>(in.size()), SECBUFFER_DATA, in.data()},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = ::DecryptMessage(&context, &desc, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) return;
            if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
                fail(TlsFailure::failed, status_text("DecryptMessage", status));
            }
            // The record's type is in clear before TLS 1.3 (decryption works in place).
            const bool alert_record = in[0] == kAlertRecord;
            std::size_t extra = 0;
            std::size_t data = 0;
            for (const SecBuffer& b : buffers) {
                if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                    const auto* p = static_cast<const std::uint8_t*>(b.pvBuffer);
                    plain.insert(plain.end(), p, p + b.cbBuffer);
                    data += b.cbBuffer;
                } else if (b.BufferType == SECBUFFER_EXTRA) {
                    extra = b.cbBuffer;
                }
            }
            keep_extra(extra);
            // Some SChannels (wine's) report the peer's close_notify as an
            // empty record instead of an expired context.
            if (status == SEC_I_CONTEXT_EXPIRED || (status == SEC_E_OK && data == 0 && alert_record)) {
                closed = true;
                return;
            }
            if (status == SEC_I_RENEGOTIATE) {
                // The server renegotiates (or, in TLS 1.3, sends a
                // post-handshake message): the rest of the input goes to the
                // handshake; writes wait until it is complete.
                done = false;
                handshake();
            }
        }
    }

    void encrypt(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), sizes.cbMaximumMessage);
            const std::size_t at = out.size();
            out.resize(at + sizes.cbHeader + n + sizes.cbTrailer);
            std::uint8_t* record = out.data() + at;
            std::memcpy(record + sizes.cbHeader, bytes.data(), n);
            SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
                                    {static_cast<ULONG>(n), SECBUFFER_DATA, record + sizes.cbHeader},
                                    {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + sizes.cbHeader + n},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = ::EncryptMessage(&context, 0, &desc, 0);
            if (status != SEC_E_OK) {
                out.resize(at);
                fail(TlsFailure::failed, status_text("EncryptMessage", status));
            }
            // The trailer may come out shorter than the most it can be.
            out.resize(at + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
            bytes = bytes.subspan(n);
        }
    }
};

TlsClient::TlsClient(std::string host, const std::string& trusted_pem) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->wide_host = win::widen(impl_->host);
    if (!trusted_pem.empty()) impl_->trusted = load_pem(trusted_pem);
    impl_->acquire();
    impl_->handshake();
}

TlsClient::~TlsClient() = default;

void TlsClient::receive(std::span<const std::uint8_t> bytes) {
    auto& d = *impl_;
    if (d.closed) return;
    d.in.insert(d.in.end(), bytes.begin(), bytes.end());
    d.check_first_record();
    if (!d.done) d.handshake();
    d.decrypt();
}

void TlsClient::peer_ended() const {
    if (!impl_->verified) fail(TlsFailure::closed_in_handshake, "the server closed the connection during the TLS handshake");
}

bool TlsClient::handshake_done() const { return impl_->verified; }

bool TlsClient::peer_closed() const { return impl_->closed; }

std::size_t TlsClient::read(std::span<std::uint8_t> out) {
    auto& d = *impl_;
    const std::size_t n = std::min(out.size(), d.plain.size() - d.plain_at);
    std::memcpy(out.data(), d.plain.data() + d.plain_at, n);
    d.plain_at += n;
    if (d.plain_at == d.plain.size()) {
        d.plain.clear();
        d.plain_at = 0;
    }
    return n;
}

std::size_t TlsClient::readable() const { return impl_->plain.size() - impl_->plain_at; }

void TlsClient::write(std::span<const std::uint8_t> bytes) {
    auto& d = *impl_;
    if (!d.done) {
        d.held.insert(d.held.end(), bytes.begin(), bytes.end());
        return;
    }
    d.encrypt(bytes);
}

std::vector<std::uint8_t>& TlsClient::output() { return impl_->out; }

}  // namespace tarvolin::platform
